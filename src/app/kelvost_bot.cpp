#include "app/kelvost_bot.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard.hpp"
#include "ai/llm_autotuner.hpp"
#include "backtest/backtest_runner.hpp"
#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/engine/backtest_report.hpp"
#include "backtest/optimizer/optimizer.hpp"
#include "bot/bot_loops.hpp"
#include "bot/long_report.hpp"
#include "bot/runtime_text.hpp"
#include "bot/startup_report.hpp"
#include "bot/trading_control.hpp"
#include "bot/start_message.hpp"
#include "config/config.hpp"
#include "market/client.hpp"
#include "market/data_handler.hpp"
#include "market/websocket.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/app_version.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_start.hpp"
#include "telegram_bot/telegram_app.hpp"
#include "trading/order_manager.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <exception>
#include <stop_token>

namespace qb {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("kelvost_bot"); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A value at a dotted path as text (numbers too); none when missing, null or blank.
std::optional<std::string> text_at(const Json& root, std::string_view path) {
  const Json* v = cfg_find(root, path);
  if (!v || v->is_null()) return std::nullopt;
  auto t = json_to_string(*v);
  if (!t || text::trim(*t).empty()) return std::nullopt;
  return t;
}

// Whole number text (trimmed); none otherwise.
std::optional<int64_t> int_text(const std::string& raw) {
  const std::string t = text::trim(raw);
  if (t.empty() || t.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
  auto v = checked_int64_json(Json(t), true);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::chrono::steady_clock::duration secs(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

asio::awaitable<void> _on_telegram_error(const telegram::Update* u, telegram::Context& ctx) {
  (void)u;
  try {
    if (ctx.error) std::rethrow_exception(ctx.error);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(log(), "Telegram error: {}", e.what());
  } catch (...) {
    QB_LOG_ERROR(log(), "Telegram error: {}", "unknown error");
  }
  co_return;
}

asio::awaitable<void> roll_back(telegram::Application& app) {
  try {
    if (app.polling()) co_await app.stop_polling();
  } catch (...) {
  }
  try {
    if (app.running()) co_await app.stop();
  } catch (...) {
  }
  try {
    co_await app.shutdown();
  } catch (...) {
  }
}

std::size_t queue_capacity(const Json& ws, const char* key, long long fallback) {
  long long v = fallback;
  if (const Json* n = cfg_find(ws, key); n && !n->is_null()) {
    auto i = json_to_int(*n);
    if (!i) throw std::invalid_argument(std::string(key) + " is not a whole number: " + n->dump());
    v = *i;
  }
  return v <= 0 ? static_cast<std::size_t>(-1) / 2 : static_cast<std::size_t>(v);
}

// The main coroutine's life steps share these.
struct Orchestrator {
  std::shared_ptr<telegram::Application> app;
  std::shared_ptr<RuntimeStore> store;
  std::shared_ptr<AIServiceClient> ai_client;
  std::shared_ptr<DataHandler> data_handler;
  std::shared_ptr<PositionTracker> position_tracker;
  std::shared_ptr<MLManager> ml_manager;
  std::shared_ptr<SymbolPerformanceManager> symbol_perf;
  std::shared_ptr<OrderManager> order_manager;
  std::shared_ptr<PivotBreakoutStrategy> strategy;
  std::shared_ptr<WebSocketManager> ws_manager;
  std::shared_ptr<telegram::Bot> log_bot;
  std::shared_ptr<TradingServices> trading;
  bool telegram_started = false;
  // Asked at the stop: a model training on a worker thread ends at its next stop point instead of
  // holding the process's end.
  std::stop_source training_stop;
};

asio::awaitable<void> restart_streams(std::weak_ptr<RuntimeStore> weak_store, std::vector<std::string> symbols) {
  if (auto s = weak_store.lock()) co_await _restart_websocket_manager(s, std::move(symbols));
}

asio::awaitable<void> send_html_report(std::shared_ptr<telegram::Application> app, int64_t chat, std::string html) {
  co_await _safe_send_long_report(app->bot(), chat, std::move(html), std::string("HTML"));
}

asio::awaitable<void> watchdog_of(std::weak_ptr<RuntimeStore> weak_store) {
  if (auto s = weak_store.lock()) co_await ws_watchdog(s);
}

asio::awaitable<void> place_trade_of(std::weak_ptr<OrderManager> weak_om, std::shared_ptr<FuturesClient> client,
                                     SignalRecord signal, std::shared_ptr<const frame::Frame> slice) {
  auto om = weak_om.lock();
  if (!om) co_return;
  co_await om->place_trade(std::move(client), std::move(signal), std::move(slice));
}

asio::awaitable<void> close_all_of(std::weak_ptr<OrderManager> weak_om, std::string reason, bool charts) {
  if (auto om = weak_om.lock()) co_await om->close_all_open_positions(std::move(reason), charts);
}

asio::awaitable<void> reconcile_of(std::shared_ptr<OrderManager> om) { co_await om->reconcile_loop(); }

asio::awaitable<bool> close_one_of(std::weak_ptr<OrderManager> weak_om, std::string symbol, std::string reason) {
  auto om = weak_om.lock();
  if (!om) co_return false;
  // The operator confirmed closing every position of the coin: the whole symbol, the bot's part booked.
  co_return co_await om->close_position_by_symbol(std::move(symbol), std::move(reason), nullptr, CloseScope::WholeSymbol);
}

asio::awaitable<void> handle_user_event(std::shared_ptr<OrderManager> om, Json e) { co_await om->handle_user_update(e); }

// The pauses after failed Telegram starts (a vector made outside the coroutine: g++ 12 cannot
// place an initializer list's array in a coroutine frame).
std::vector<double> telegram_start_pauses() { return {0.5, 2.0, 5.0, 10.0}; }

std::vector<std::string> command_lines_for(const std::string& lang) { return build_command_reference_lines("• ", lang); }

// The real backtest runner for the Telegram run and the optimiser: each run is driven on this loop,
// its engines and training run on the backtest pool, and so do the optimiser's trials.
void install_backtest_runner(asio::any_io_executor loop, Clock& clock) {
  BacktestRunnerEnv env;
  env.loop = loop;
  env.clock = &clock;
  BacktestRunner runner = make_backtest_runner(env);
  set_backtest_runner(runner);
  set_backtest_report_builder([](const Json& results, const Json& cfg, const std::string& start,
                                 const std::string& end) { return generate_final_report(results, cfg, start, end); });
  optimizer::OptimizerEnv opt;
  opt.runner = std::move(runner);
  opt.trial_executor = backtest_pool().executor();
  opt.clock = &clock;
  optimizer::set_default_optimizer_env(std::move(opt));
}

void uninstall_backtest_runner() {
  set_backtest_runner(nullptr);
  set_backtest_report_builder(nullptr);
  optimizer::set_default_optimizer_env({});
}

asio::awaitable<void> shutdown(Orchestrator& o) {
  o.training_stop.request_stop();
  StopSteps steps;
  steps.log_worker = [] { return stop_telegram_log_worker(); };
  if (o.app && (o.telegram_started || o.app->initialized() || o.app->running())) {
    auto app = o.app;
    const bool started = o.telegram_started;
    steps.telegram = [app, started]() -> asio::awaitable<void> {
      co_await roll_back(*app);  // updates still being handled are cancelled
      if (started) QB_LOG_INFO(log(), "Telegram приложение остановлено.");
    };
  }
  if (o.store) {
    auto store = o.store;
    auto ws = o.ws_manager;
    steps.streams = [store, ws](double limit) -> asio::awaitable<void> {
      try {
        TaskHandle task;
        if (auto* t = store->get<TaskHandle>(store_keys::WEBSOCKET_TASK)) task = *t;
        if (ws) co_await ws->stop_and_await(task, limit);
      } catch (const std::exception& e) {
        if (is_operation_aborted(std::current_exception())) throw;
        QB_LOG_DEBUG(log(), "[WS] final websocket cleanup finished with error: {}", e.what());
      }
      store->set_null(store_keys::WEBSOCKET_TASK);
    };
    steps.background_tasks = [store]() -> asio::awaitable<void> {
      BackgroundTasks tasks;
      if (auto* b = store->get<BackgroundTasks>(store_keys::BACKGROUND_TASKS)) tasks = *b;
      for (auto& [name, t] : tasks) t.cancel();
      for (auto& [name, t] : tasks) co_await t.wait();
    };
  }
  if (auto om = o.order_manager) {
    steps.entries = [om](std::chrono::milliseconds limit) { return om->settle_entries_for_stop(limit); };
    steps.exchange_session = [om] { return om->_close_shared_client(); };
  }
  steps.exchange_client = [] { return close_binance_client(); };
  co_await run_stop_steps(std::move(steps), o.app ? o.app->clock() : system_clock());
  if (o.store) o.store->set_null(store_keys::WEBSOCKET_TASK);
  uninstall_backtest_runner();
}

asio::awaitable<void> quietly(const std::function<asio::awaitable<void>()>& step) {
  try {
    co_await step();
  } catch (...) {
  }
}

// Runs one stop step for at most `limit`; its errors are ignored. False when it was cut off.
asio::awaitable<bool> bounded_step(Clock& clock, std::chrono::milliseconds limit,
                                   const std::function<asio::awaitable<void>()>& step) {
  auto work = quietly(step);
  auto timer = clock.sleep(limit);
  auto r = co_await (std::move(work) || std::move(timer));
  co_return r.index() == 0;
}

}  // namespace

asio::awaitable<void> run_stop_steps(StopSteps steps, Clock& clock) {
  using std::chrono::milliseconds;
  const auto deadline = clock.monotonic() + STOP_BUDGET;
  // Each step's share: its usual need, never past the budget's end.
  auto run = [&](const char* name, milliseconds share,
                 const std::function<asio::awaitable<void>()>& step) -> asio::awaitable<void> {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.monotonic());
    const milliseconds limit = std::min(share, left);
    if (limit <= milliseconds::zero()) {
      QB_LOG_WARNING(log(), "[SHUTDOWN] Время остановки ({} с) истекло — шаг {} пропущен.", STOP_BUDGET.count() / 1000.0, name);
      co_return;
    }
    if (!co_await bounded_step(clock, limit, step))
      QB_LOG_WARNING(log(), "[SHUTDOWN] Шаг {} не завершился за {} с — прерван.", name, limit.count() / 1000.0);
  };
  if (steps.entries) {
    const std::function<asio::awaitable<void>()> entries = [&steps] {
      return steps.entries(STOP_ENTRIES_SHARE - milliseconds(500));
    };
    co_await run("entries", STOP_ENTRIES_SHARE, entries);
  }
  if (steps.log_worker) co_await run("log_worker", milliseconds(1500), steps.log_worker);
  if (steps.telegram) co_await run("telegram", milliseconds(1500), steps.telegram);
  if (steps.streams) {
    const milliseconds share(2500);
    const std::function<asio::awaitable<void>()> streams = [&steps, share] { return steps.streams(share.count() / 1000.0); };
    co_await run("streams", share, streams);
  }
  if (steps.background_tasks) co_await run("background_tasks", milliseconds(1000), steps.background_tasks);
  if (steps.exchange_session) co_await run("exchange_session", milliseconds(500), steps.exchange_session);
  if (steps.exchange_client) co_await run("exchange_client", milliseconds(500), steps.exchange_client);
}

std::vector<std::any>& main_keepalive() {
  static std::vector<std::any> keep;
  return keep;
}

void release_main_keepalive() {
  auto& keep = main_keepalive();
  for (auto& a : keep)
    if (auto* s = std::any_cast<std::shared_ptr<RuntimeStore>>(&a); s && *s) (*s)->clear();
  while (!keep.empty()) keep.pop_back();
}

std::optional<int64_t> _resolve_main_tg_user_id() {
  std::optional<std::string> raw = text_at(get_env_secrets(), "telegram.chat_ids.main");
  if (!raw) raw = env_text("TELEGRAM_CHAT_ID");
  if (!raw) return std::nullopt;
  auto id = int_text(*raw);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

Json _get_ai_provider_flags_from_config(const Json* cfg) {
  const Json& c = cfg ? *cfg : CONFIG();
  const Json* p = cfg_find(c, "ai_assistant.providers");
  const Json& providers = p && p->is_object() ? *p : empty_object();
  return Json{{"openai_enabled", cfg_get<bool>(providers, "openai_enabled", true)},
              {"gemini_enabled", cfg_get<bool>(providers, "gemini_enabled", true)},
              {"cryptoquant_enabled", cfg_get<bool>(providers, "cryptoquant_enabled", true)}};
}

void use_shared_exchange_client(DataHandler& dh) {
  dh.client_provider = []() { return get_binance_client(CONFIG()); };
  dh.close_client = []() { return close_binance_client(); };
}

Json build_config_symbol_info(const Json& exchange_info) {
  Json out = Json::object();
  const Json& symbols = exchange_info.at("symbols");
  if (!symbols.is_array()) throw std::invalid_argument("exchange_info.symbols is not a list");
  for (const auto& s : symbols) {
    const std::string name = s.at("symbol").get<std::string>();
    const Json* price = nullptr;
    const Json* lot = nullptr;
    if (auto f = s.find("filters"); f != s.end() && f->is_array()) {
      for (const auto& flt : *f) {
        const std::string type = flt.value("filterType", std::string());
        if (type == "PRICE_FILTER" && !price) price = &flt;
        if (type == "LOT_SIZE" && !lot) lot = &flt;
      }
    }
    if (!price || !lot) continue;
    Json e = Json::object();
    e["tickSize"] = price->at("tickSize");
    e["stepSize"] = lot->at("stepSize");
    e["minQty"] = lot->at("minQty");
    e["pricePrecision"] = s.contains("pricePrecision") ? s["pricePrecision"] : Json(6);
    e["quantityPrecision"] = s.contains("quantityPrecision") ? s["quantityPrecision"] : Json(6);
    out[name] = std::move(e);
  }
  return out;
}

asio::awaitable<bool> safe_start_telegram_app(telegram::Application& app, std::shared_ptr<spdlog::logger> logger,
                                              std::vector<double> retries) {
  if (!logger) logger = log();
  const std::size_t n = retries.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string error;
    bool retry = false;
    try {
      co_await app.initialize();
      co_await app.start();
      co_await app.start_polling();
      QB_LOG_INFO(logger, "Telegram бот инициализирован и запущен (polling={}).", text::py_bool(app.polling()));
      std::optional<std::string> chat = text_at(CONFIG(), "telegram.logs_chat_id");
      if (!chat) chat = text_at(CONFIG(), "telegram.log_chat_id");
      if (!chat) chat = text_at(CONFIG(), "telegram.main_chat_id");
      if (chat) {
        try {
          auto id = int_text(*chat);
          if (!id) throw std::invalid_argument("invalid literal for int(): " + text::py_repr(*chat));
          auto bot = std::shared_ptr<telegram::Bot>(std::shared_ptr<void>{}, &app.bot());
          start_telegram_log_worker(bot, *id, 20, 1.0);
          QB_LOG_INFO(logger, "Telegram log worker запущен (chat_id={}).", *id);
        } catch (const std::exception& e) {
          QB_LOG_WARNING(logger, "Не удалось запустить Telegram log worker: {}", e.what());
        }
      }
      co_return true;
    } catch (const telegram::NetworkError& e) {  // time-outs are network errors
      retry = true;
      error = e.what();
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      error = e.what();
    }
    if (retry) {
      QB_LOG_WARNING(logger, "Telegram init timeout/network (try {}/{}): {}; retry in {}s", i + 1, n, error,
                     text::py_float(retries[i]));
      co_await roll_back(app);
      co_await system_clock().sleep(secs(retries[i]));
      continue;
    }
    QB_LOG_ERROR(logger, "Telegram init unexpected error: {}", error);
    co_await roll_back(app);
    break;
  }
  QB_LOG_ERROR(logger, "Telegram не инициализировался после ретраев — продолжаем без UI бота.");
  co_return false;
}

namespace {

// The shared client (pinged) in the store, and CONFIG's symbol filters from the exchange
// information. On a failure the client is closed, so that a next try starts afresh.
asio::awaitable<void> load_exchange_filters(RuntimeStore& store) {
  std::exception_ptr failure;
  try {
    auto client = co_await get_binance_client(CONFIG());
    store.set(store_keys::EXCHANGE, client);
    store.set(store_keys::BINANCE_CLIENT, client);
    store.set(store_keys::BINANCE_FUTURES, client);
    Json info = co_await client->futures_exchange_info();
    CONFIG()["symbol_info"] = build_config_symbol_info(info);
    QB_LOG_INFO(log(), "[SYMBOL_INFO] exchange filters loaded: {} symbols", CONFIG()["symbol_info"].size());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!is_operation_aborted(failure)) co_await close_binance_client();
  std::rethrow_exception(failure);
}

// One line on the console and in the log chat per wait for the exchange at start.
void say_exchange_wait(int retry, std::chrono::milliseconds pause, std::chrono::milliseconds total,
                       const std::string& error) {
  const std::string p = fmt::format("{:g}", static_cast<double>(pause.count()) / 1000.0);
  const std::string t = fmt::format("{:g}", static_cast<double>(total.count()) / 1000.0);
  const std::string n = std::to_string(retry);
  const std::string text =
      _rt("⏳ Биржа временно недоступна при запуске: " + error + ". Повтор " + n + " через " + p + " с (ждём не дольше " +
              t + " с).",
          "⏳ The exchange is temporarily unavailable at start: " + error + ". Retry " + n + " in " + p +
              " s (waiting at most " + t + " s).");
  QB_LOG_WARNING(log(), "[EXCHANGE] {}", text);
  try {
    send_telegram_log(text, "WARNING");
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(log(), "[EXCHANGE] log chat line not queued: {}", e.what());
  }
}

// Start steps 1 to 19; false when the start gives up.
asio::awaitable<bool> start_bot(Orchestrator& o) {
  auto ex = co_await asio::this_coro::executor;

  // 1-2
  QB_LOG_INFO(log(), "СТАРТ БОТА | version={}", get_display_app_version());
  load_config();
  init_local_tz(CONFIG());

  // 3
  o.app = setup_telegram_app(ex);
  if (!o.app) {
    QB_LOG_CRITICAL(log(), "Не удалось создать Telegram Application.");
    co_return false;
  }
  main_keepalive().emplace_back(o.app);
  // 4
  o.store = ensure_app_store(*o.app);
  main_keepalive().emplace_back(o.store);
  RuntimeStore& store = *o.store;
  // 5
  o.ai_client = std::make_shared<AIServiceClient>(CONFIG(), log());
  main_keepalive().emplace_back(o.ai_client);
  store.set(store_keys::AI_SERVICE_CLIENT, o.ai_client);
  store.set_null(store_keys::AI_PREFLIGHT);
  // 6
  store.set_null(store_keys::LLM_AUTOTUNER_LAST_RUN);
  try {
    auto tuner = make_autotuner_port(std::make_shared<LLMAutoTuner>(&CONFIG(), log()));
    store.set(store_keys::LLM_AUTOTUNER, tuner);
    QB_LOG_INFO(log(), "[AUTOTUNER] Initialized: enabled={} auto_apply={} interval_sec={}", text::py_bool(tuner->enabled()),
                text::py_bool(tuner->auto_apply()), tuner->interval_sec());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(log(), "[AUTOTUNER] Init failed: {}", e.what());
    store.set_null(store_keys::LLM_AUTOTUNER);
  }
  // 7
  try {
    if (GPTGuard* g = GPT_GUARD()) g->set_ai_service_client(o.ai_client.get());
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(log(), "[AI_SERVICE] set_ai_service_client failed: {}", e.what());
  }
  // 8-9
  if (const auto uid = _resolve_main_tg_user_id()) {
    try {
      Json snap = co_await o.ai_client->client_preflight(*uid, _get_ai_provider_flags_from_config(&CONFIG()));
      store.set(store_keys::AI_PREFLIGHT, snap);
      QB_LOG_INFO(log(), "[AI_SERVICE] preflight ok={} result={} news_risk={} should_block_new_trades={}",
                  snap.value("ok", false) ? "True" : "False", snap.value("result", std::string("unknown")),
                  snap.value("news_risk", std::string("unknown")),
                  snap.value("should_block_new_trades", false) ? "True" : "False");
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      QB_LOG_WARNING(log(), "[AI_SERVICE] preflight failed: {}", e.what());
    }
  }
  // 10
  o.app->add_error_handler(_on_telegram_error);
  // 11: the log channel with its own bot client
  {
    const Json& secrets = get_env_secrets();
    std::optional<std::string> chat_raw = text_at(secrets, "telegram.chat_ids.logs");
    if (!chat_raw) chat_raw = env_text("LOG_CHAT_ID");
    if (!chat_raw) chat_raw = text_at(CONFIG(), "secrets.LOG_CHAT_ID");
    if (!chat_raw) chat_raw = text_at(CONFIG(), "telegram.logs_chat_id");
    std::optional<int64_t> chat;
    if (chat_raw) {
      chat = int_text(*chat_raw);
      if (!chat)
        QB_LOG_ERROR(log(), "[TG_LOG] Некорректное значение LOG_CHAT_ID: {} — ожидаю целое число",
                     text::py_repr(*chat_raw));
    }
    const auto own_token = text_at(secrets, "telegram.log_bot_token");
    std::optional<std::string> token = own_token;
    if (!token) token = env_text("LOG_BOT_TOKEN");
    if (!token) token = text_at(secrets, "telegram.token");
    if (!token) token = text_at(CONFIG(), "secrets.TELEGRAM_TOKEN");
    if (chat && *chat != 0 && token) {
      try {
        o.log_bot = std::make_shared<telegram::Bot>(ex, *token);
        main_keepalive().emplace_back(o.log_bot);
        start_telegram_log_worker(o.log_bot, *chat, 20, 1.0);
        QB_LOG_INFO(log(), "[TG_LOG] Воркер Telegram-логов запущен для chat_id={} (отдельный бот={})", *chat,
                    text::py_bool(own_token.has_value()));
      } catch (const std::exception& e) {
        QB_LOG_ERROR(log(), "[TG_LOG] Не удалось запустить воркер телеграм-логов\n{}", e.what());
      }
    } else {
      QB_LOG_WARNING(log(), "[TG_LOG] Логи в Telegram отключены: logs_chat_id={}, log_bot_token задан={}",
                     chat_raw ? text::py_repr(*chat_raw) : std::string("None"), text::py_bool(token.has_value()));
    }
  }
  // 12: exchange client and symbol filters. A transient answer (5xx, a time-out, a rate limit) is no
  // failure of the start: it is waited out, for a bounded time, saying so on each wait.
  {
    bool failed = false;
    std::string error;
    try {
      const StartRetrySettings retry = StartRetrySettings::from_config(CONFIG());
      RuntimeStore* st = &store;
      std::function<asio::awaitable<void>()> step = [st] { return load_exchange_filters(*st); };
      StartWaitFn on_wait = [total = retry.total](int n, std::chrono::milliseconds pause, const std::string& err) {
        say_exchange_wait(n, pause, total, err);
      };
      co_await retry_transient_at_start(o.app->clock(), retry, std::move(step), std::move(on_wait));
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      failed = true;
      error = e.what();
    }
    if (failed) {
      QB_LOG_CRITICAL(log(), "Не удалось загрузить exchange_info: {}", error);
      co_await close_binance_client();
      co_return false;
    }
  }
  // 13: queues
  const Json& ws_cfg = ws_settings_section(CONFIG());
  const std::size_t kcap = queue_capacity(ws_cfg, "kline_queue_maxsize", static_cast<long long>(KLINE_QUEUE_MAXSIZE));
  const std::size_t ucap = queue_capacity(ws_cfg, "user_queue_maxsize", static_cast<long long>(USER_QUEUE_MAXSIZE));
  auto kq = std::make_shared<KlineQueue>(kcap);
  auto uq = std::make_shared<UserQueue>(ucap);
  store.set(store_keys::KLINE_QUEUE, kq);
  store.set(store_keys::USER_QUEUE, uq);
  QB_LOG_INFO(log(), "[WS] Очереди созданы: kline_queue_maxsize={}, user_queue_maxsize={}",
              cfg_get<long long>(ws_cfg, "kline_queue_maxsize", static_cast<long long>(KLINE_QUEUE_MAXSIZE)),
              cfg_get<long long>(ws_cfg, "user_queue_maxsize", static_cast<long long>(USER_QUEUE_MAXSIZE)));
  if (!store.has_value(store_keys::LAST_KLINE_DT)) store.set<double>(store_keys::LAST_KLINE_DT, 0.0);
  if (!store.has_value(store_keys::LAST_USER_EVENT_TS)) store.set<double>(store_keys::LAST_USER_EVENT_TS, 0.0);

  // 14: components
  o.data_handler = std::make_shared<DataHandler>(CONFIG());
  use_shared_exchange_client(*o.data_handler);
  o.position_tracker = std::make_shared<PositionTracker>(CONFIG());
  EffectiveContextHooks ml_hooks;
  ml_hooks.build_context = [](const Json& cfg, bool cards) { return build_bt_effective_context(cfg, nullptr, cards); };
  ml_hooks.build_fingerprint = [](const Json& ctx, const std::string& sym) { return build_bt_model_fingerprint(ctx, sym); };
  o.ml_manager = std::make_shared<MLManager>(&CONFIG(), nullptr, ml_hooks);
  o.ml_manager->training_stop = o.training_stop.get_token();
  o.symbol_perf = std::make_shared<SymbolPerformanceManager>(CONFIG(), log());
  o.order_manager = std::make_shared<OrderManager>(o.data_handler.get(), o.position_tracker.get(), &CONFIG(), nullptr,
                                                   false, nullptr, o.app.get());
  o.order_manager->set_symbol_perf_manager(o.symbol_perf.get());
  store.set(store_keys::SYMBOL_PERF_MANAGER, o.symbol_perf);
  o.strategy = std::make_shared<PivotBreakoutStrategy>(CONFIG(), o.ml_manager.get(), false, nullptr,
                                                       o.position_tracker.get());
  o.strategy->data_handler = o.data_handler.get();
  {
    std::weak_ptr<OrderManager> weak_om = o.order_manager;
    o.strategy->order_manager = [weak_om](std::shared_ptr<FuturesClient> client, SignalRecord signal,
                                          std::shared_ptr<const frame::Frame> slice) {
      return place_trade_of(weak_om, std::move(client), std::move(signal), std::move(slice));
    };
  }
  _log_active_pivot_breakout_config(CONFIG(), log());
  o.ws_manager = std::make_shared<WebSocketManager>(kq, uq, &CONFIG());
  if (const Json* v = cfg_find(ws_cfg, "only_closed_candles"); v && !v->is_null())
    o.ws_manager->only_closed_candles = cfg_get<bool>(ws_cfg, "only_closed_candles", true);
  o.ws_manager->order_manager = o.order_manager.get();
  {
    // A check that finds an event the user stream should have delivered renews its listen key.
    std::weak_ptr<WebSocketManager> weak_ws = o.ws_manager;
    o.order_manager->session().set_user_stream_restart([weak_ws](std::string reason) {
      if (auto ws = weak_ws.lock()) ws->request_user_stream_restart(std::move(reason));
    });
  }
  auto& keep = main_keepalive();
  keep.emplace_back(o.data_handler);
  keep.emplace_back(o.position_tracker);
  keep.emplace_back(o.ml_manager);
  keep.emplace_back(o.symbol_perf);
  keep.emplace_back(o.order_manager);
  keep.emplace_back(o.strategy);
  keep.emplace_back(o.ws_manager);

  // 15: the store
  store.set(store_keys::TELEGRAM_APP, o.app);
  store.set(store_keys::DATA_HANDLER, o.data_handler);
  store.set(store_keys::POSITION_TRACKER, o.position_tracker);
  store.set(store_keys::ORDER_MANAGER, o.order_manager);
  store.set(store_keys::ML_MANAGER, o.ml_manager);
  store.set(store_keys::STRATEGY, o.strategy);
  store.set(store_keys::WEBSOCKET_MANAGER, o.ws_manager);
  std::weak_ptr<RuntimeStore> weak_store = o.store;
  RestartWsFn restart = [weak_store](std::vector<std::string> symbols) { return restart_streams(weak_store, std::move(symbols)); };
  store.set(store_keys::RESTART_WS_MANAGER, restart);
  // Trading start, stop, symbol add and symbol stop.
  o.trading = make_trading_services(store);
  {
    TradingServices& t = *o.trading;
    t.data_handler = o.data_handler.get();
    t.ml_manager = o.ml_manager.get();
    t.strategy = o.strategy.get();
    t.order_manager = o.order_manager.get();
    t.websocket_manager = o.ws_manager.get();
    t.position_tracker = o.position_tracker.get();
    t.bot = &o.app->bot();
    auto app = o.app;
    t.send_long_report = [app](int64_t chat, std::string html) { return send_html_report(app, chat, std::move(html)); };
    t.restart_streams = restart;
    t.ws_watchdog = [weak_store]() { return watchdog_of(weak_store); };
    std::weak_ptr<OrderManager> weak_om = o.order_manager;
    t.close_all_positions = [weak_om](std::string reason, bool charts) { return close_all_of(weak_om, std::move(reason), charts); };
  }
  install_trading_control(*o.trading);
  {
    std::weak_ptr<OrderManager> weak_om = o.order_manager;
    CloseOnePositionFn close_one = [weak_om](std::string symbol, std::string reason) {
      return close_one_of(weak_om, std::move(symbol), std::move(reason));
    };
    store.set(store_keys::CLOSE_ONE_POSITION_FUNC, close_one);
  }
  main_keepalive().emplace_back(o.trading);
  o.order_manager->set_app_data(o.store.get());

  // 16
  co_await o.order_manager->sync_open_positions();
  QB_LOG_INFO(log(), "Модули инициализированы.");
  // 17
  register_handlers(*o.app);
  install_backtest_runner(ex, o.app->clock());
  // 18: background tasks
  {
    KlineLoopHooks hooks;
    auto dh = o.data_handler;
    hooks.ingest = [dh](const std::string& s, const KlineGroup& g) { dh->on_kline_batch(s, g); };
    auto ml = o.ml_manager;
    hooks.model_exists = [ml](const std::string& s, const std::string& tf) { return ml->check_model_exists(s, tf); };
    auto pt = o.position_tracker;
    hooks.open_positions_count = [pt] { return pt->get_open_positions_count(); };
    auto st = o.strategy;
    hooks.strategy = [st](const std::string& s, const KlineGroup& g) { return st->on_kline_batch(s, g); };
    hooks.diagnostics = [st](int top) { return st->get_runtime_diagnostics(Json(top)).to_json(); };
    auto om = o.order_manager;
    UserEventHandlerFn on_user = [om](const Json& e) { return handle_user_event(om, e); };
    BackgroundTasks tasks;
    tasks["kline_data_handler"] = spawn_task(ex, kline_data_handler(o.store, hooks), "kline_data_handler");
    tasks["user_update_handler"] = spawn_task(ex, user_update_handler(o.store, on_user), "user_update_handler");
    tasks["ws_watchdog"] = spawn_task(ex, ws_watchdog(o.store), "ws_watchdog");
    tasks["position_reconcile"] = spawn_task(ex, reconcile_of(o.order_manager), "position_reconcile");
    store.set(store_keys::WS_WATCHDOG_TASK, tasks["ws_watchdog"]);
    if (auto* t = store.get<std::shared_ptr<AutoTunerPort>>(store_keys::LLM_AUTOTUNER); t && *t)
      tasks["autotuner_loop"] = spawn_task(ex, autotuner_loop(o.store), "autotuner_loop");
    store.set(store_keys::BACKGROUND_TASKS, tasks);
  }
  // 19
  {
    const auto report = build_runtime_contract_report(store);
    store.set(store_keys::RUNTIME_CONTRACT, report.as_dict());
    if (report.is_ready()) {
      QB_LOG_INFO(log(), "[RUNTIME] Contract ready: {}/{} keys present", report.present_keys.size(), report.total_keys);
    } else {
      std::string missing;
      for (const auto& k : report.missing_keys) missing += (missing.empty() ? "" : ", ") + k;
      QB_LOG_WARNING(log(), "[RUNTIME] Contract incomplete: missing={}", missing);
    }
  }

  co_return true;
}

// Steps 20 to 22: Telegram with polling, the start message, then the wait until cancelled.
asio::awaitable<void> run_until_stopped(Orchestrator& o) {
  auto ex = co_await asio::this_coro::executor;
  RuntimeStore& store = *o.store;
  bool started = false;
  try {
    std::vector<double> pauses = telegram_start_pauses();
    started = co_await safe_start_telegram_app(*o.app, log(), std::move(pauses));
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_ERROR(log(), "Telegram не инициализировался из-за ошибки. Продолжаем без Telegram UI.\n{}", e.what());
    started = false;
  }
  o.telegram_started = started;
  if (!started) {
    QB_LOG_ERROR(log(),
                 "Telegram не инициализировался. Продолжаем без Telegram UI (прямые отправители все равно работают).");
  } else {
    Json pre;
    if (const Json* p = store.get<Json>(store_keys::AI_PREFLIGHT)) pre = *p;
    CommandLinesFn commands = command_lines_for;
    co_await send_startup_message(o.app->bot(), pre.is_null() ? nullptr : &pre, commands);
  }
  QB_LOG_INFO(log(), "Бот запущен и переходит в ожидание.");
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<MainOutcome> bot_main() {
  Orchestrator o;
  bool gave_up = false;
  std::exception_ptr escaped;
  try {
    if (co_await start_bot(o)) co_await run_until_stopped(o);
    else gave_up = true;
  } catch (...) {
    if (!is_operation_aborted(std::current_exception())) escaped = std::current_exception();
  }
  // Every way out (a stop, a start that gave up or failed) runs the stop sequence.
  co_await asio::this_coro::reset_cancellation_state();
  co_await shutdown(o);
  if (escaped) std::rethrow_exception(escaped);
  co_return gave_up ? MainOutcome::gave_up : MainOutcome::stopped;
}

}  // namespace qb
