/*
 * Drives the start, stop, add and stop-one-symbol routines against a simulated exchange and bot,
 * with real model files in a temporary folder. The fixture wires one set of services whose
 * callbacks record messages, stream restarts and close requests, while the routines keep their
 * state in a shared store. A test prepares store, settings and failures, runs a routine on the
 * event loop, then checks store, messages, restarts and log together. Teardown has to end the
 * watchdog task before the services and the loop it runs on go away.
 */
#include "bot/trading_control.hpp"

#include "accounting/position_tracker.hpp"
#include "bot/startup_report.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/position_tracker_peer.hpp"
#include "fakes/runtime_folders.hpp"
#include "fakes/stepped_clock.hpp"
#include "market/data_handler.hpp"
#include "platform/base/log.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/runtime_context.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace qb;
namespace k = qb::store_keys;
namespace asio = boost::asio;
using frame::DAY_MS;
using frame::MINUTE_MS;

namespace {

constexpr int64_t CHAT = 777;
// These symbols are known both to the exchange and to symbol_info; a name outside the list, such
// as DOGEUSDT, is treated as unknown.
const std::vector<std::string> LISTED = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"};

// Raw training signals: a BUY/SELL every 9 rows, none for the symbols told to fail. Counts the
// replays running at once.
struct Source : TrainingSignalSource {
  std::set<std::string> fail;
  // The counters belong to the fixture and are shared through pointers, because each training gets
  // a new Source and overlap can only be seen across them.
  std::atomic<int>* in_flight;
  std::atomic<int>* max_in_flight;
  std::vector<Json> generate_all_signals_for_training(const frame::Frame& h, const std::string& symbol, const Json&) override {
    const int now = ++*in_flight;
    // Raises the maximum without a lock. A failed exchange reloads m, so if another thread has
    // meanwhile stored 3, a thread holding 2 leaves the loop and does not lower it.
    for (int m = *max_in_flight; now > m && !max_in_flight->compare_exchange_weak(m, now);) {}
    std::vector<Json> out;
    // A failing symbol returns an empty list and does not throw, which training reports as too few
    // raw signals.
    if (!fail.count(symbol)) {
      const auto& c = h["close_m1"];
      // The odd step flips the parity of i each time, so sides alternate: row 1500 is BUY, row
      // 1509 SELL. Stops lie 0.2% from the price, so a BUY at 100 has its stop at 99.8 and a SELL
      // at 100.2. A frame of 1500 rows or fewer yields nothing.
      for (std::size_t i = 1500; i < h.size(); i += 9)
        out.push_back(Json{{"timestamp", h.time_at(i)}, {"side", i % 2 ? "SELL" : "BUY"}, {"price", c[i]},
                           {"stop_loss_price", i % 2 ? c[i] * 1.002 : c[i] * 0.998}});
    }
    --*in_flight;
    return out;
  }
  // Hands back the stop the signal already carries and ignores the frame, so s must contain
  // stop_loss_price, as the signals made above do.
  std::optional<double> smart_stop_loss(const frame::Frame&, std::size_t, const Json& s, const std::string&, const Json&) override {
    return s["stop_loss_price"].get<double>();
  }
};

// Without symbols the start uses the selected list. A list that is given counts as an override
// even if it holds only blanks, and then does not fall back to the selection.
StartTradingArgs args(std::optional<std::vector<std::string>> symbols = std::nullopt, bool force = false,
                      std::optional<std::string> tf = std::nullopt) {
  StartTradingArgs a;
  a.chat_id = CHAT;
  a.force_retrain = force;
  a.tf_override = std::move(tf);
  a.symbols_override = std::move(symbols);
  return a;
}

struct Sent {
  std::string level, text;
};

// Parts that need one another are optionals, filled by SetUp in order of dependence and released
// in reverse by TearDown. Files and config are kept apart so that a test can tell what a start
// reloaded from what was already in memory.
class TradingControl : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's folders.
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("qb_trading_control_" + std::to_string(::getpid()));
  std::optional<qb::testing::ScopedRuntimeFolders> folders;
  ManualClock clock;
  std::optional<fakes::FakeExchange> fake;
  fakes::FakeBotApi bot_api;
  asio::io_context ioc;
  std::shared_ptr<FuturesClient> client;
  std::optional<telegram::Bot> bot;
  RuntimeStore store;
  Json config;
  Json files;  // what a reload reads
  std::vector<std::string> selected;
  Json sides = Json::object();
  std::optional<DataHandler> dh;
  std::optional<MLManager> ml;
  PositionTracker tracker{config};
  std::optional<TradingServices> s;
  std::vector<Sent> sent;
  std::vector<std::vector<std::string>> restarts;
  std::set<std::string> failing;
  // Atomic because replays run on worker threads while the test reads the result.
  std::atomic<int> in_flight{0}, max_in_flight{0};
  std::ostringstream log_text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;

  void SetUp() override {
    // Clears what an earlier process with the same id may have left, so no old model or cache is
    // reused.
    std::filesystem::remove_all(root);
    folders.emplace(root);
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    sink->set_pattern("%l|%v");
    // The sink writes into log_text, so it has to leave the shared sink before the fixture is
    // destroyed; TearDown does that.
    shared_log_sink()->add_sink(sink);
    fakes::FakeExchangeOptions o;
    o.clock = &clock;
    fake.emplace(o);
    fake->start();
    Json info = {{"symbols", Json::array()}};
    // Integer division cuts the start to a whole minute, which one-minute candles need as their
    // opening time.
    const int64_t first = (clock.now_ms() - 3 * DAY_MS) / MINUTE_MS * MINUTE_MS;
    double price = 100;
    for (const auto& sym : LISTED) {
      info["symbols"].push_back(Json::parse(R"({"pricePrecision":2,"quantityPrecision":3,"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},{"filterType":"LOT_SIZE","stepSize":"0.001"}]})"));
      info["symbols"].back()["symbol"] = sym;
      // Three days are 4320 minutes; the 10 extra candles carry the series past the clock's
      // present, so a request up to now finds no gap at its end.
      fake->set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", first, 3 * 1440 + 10, price));
      // The price handed on is 100, 300, 900 and 2700 in turn, giving each symbol a series of its
      // own.
      price *= 3;
    }
    fake->set_exchange_info(info);
    FuturesClientOptions co;
    co.futures_base_url = fake->http_base();
    co.spot_base_url = fake->http_base();
    co.clock = &clock;
    client = std::make_shared<FuturesClient>(ioc.get_executor(), co);
    telegram::BotOptions bo;
    bo.base_url = bot_api.base_url();
    bot.emplace(ioc.get_executor(), "123:TEST", bo);

    // The global switches and the "1m" node disagree in both directions: ML is false globally and
    // true in the node, ADX the reverse. A start that ignored the node would be visible in either
    // one. The training span of 0.4 weeks is 2.8 days and fits into the three days of candles.
    files = Json::parse(R"({
      "active_strategy": "pivot_breakout",
      "filters_enabled": {"ml_signal_filter": false, "adx_filter": true},
      "strategies_config": {"pivot_breakout": {"active_tf": "1m",
        "1m": {"signal_filters": {"ml_gate": {"enabled": true}, "adx_h1": false}}}},
      "data_handler_required_history_days": 3,
      "ml_params": {"training_data_weeks": 0.4,
                    "features": ["adx_m5", "rvol_m5", "hourly_pct_change", "atr_m5", "impulse_strength", "close_m5"]},
      "optimal_params_map": {"BTCUSDT": {"1m": {"risk": 1}}}
    })");
    files["ml_params"]["models_dir"] = (root / "models").string();
    // Being listed here is what makes a symbol acceptable to the start and add routines.
    for (const auto& sym : LISTED) files["symbol_info"][sym] = {{"tickSize", "0.10"}};
    config = files;
    dh.emplace(config, nullptr, clock, root / "cache");
    // The coroutine reads c through the closure object, so the provider must stay in place while a
    // call to it is running.
    dh->client_provider = [c = client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    ml.emplace(&config);
    // Tests assign to store, config and selected after this point and the routines see the new
    // values, so these members must outlive s.
    s.emplace(store, config, selected, sides);
    // Overwrites config in place, which keeps the address given to the ML manager valid. A start
    // loses edits made to config only, so tests change files before a start, and config before a
    // stop or an add.
    s->reload_config = [this] { config = files; };
    s->data_handler = &*dh;
    s->ml_manager = &*ml;
    s->position_tracker = &tracker;
    s->bot = &*bot;
    s->clock = &clock;
    s->send_log = [this](std::string_view m, std::string_view l) { sent.push_back({std::string(l), std::string(m)}); };
    // Records the list of each restart. An empty list is how a stop ends the streams, so it
    // differs from no call at all.
    s->restart_streams = [this](std::vector<std::string> syms) -> asio::awaitable<void> {
      restarts.push_back(std::move(syms));
      co_return;
    };
    // Waits an hour of real time, so within a test it ends only by being cancelled.
    s->ws_watchdog = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    s->strategy_class = [this](const Json&, std::shared_ptr<spdlog::logger>) {
      auto src = std::make_unique<Source>();
      // The set is copied when the strategy is created; a later change to failing affects the next
      // training, not one under way.
      src->fail = failing;
      src->in_flight = &in_flight;
      src->max_in_flight = &max_in_flight;
      return src;
    };
  }

  void TearDown() override {
    // Cancelling only asks the task to end. Waiting for it on the loop lets the coroutine unwind
    // while the timer's loop and the services still exist.
    if (auto* t = store.get<TaskHandle>(k::WS_WATCHDOG_TASK); t && t->valid()) {
      t->cancel();
      qb::testing::run(ioc, t->wait());
    }
    shared_log_sink()->remove_sink(sink);
    fake->stop();
    // The services point to the ML manager and the data handler, so they go first.
    s.reset();
    ml.reset();
    dh.reset();
    folders.reset();
    std::filesystem::remove_all(root);
  }

  void run(asio::awaitable<void> aw) { qb::testing::run(ioc, std::move(aw)); }
  // Searches everything logged since SetUp, as the buffer is never cleared. A check that a text is
  // absent must therefore stand before the step that may write it.
  bool logged(const std::string& t) const { return log_text.str().find(t) != std::string::npos; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.level + ": " + m.text);
    return out;
  }
  // Needs the complete message with its level, unlike logged, which accepts a fragment.
  bool notified(const std::string& level_and_text) const {
    const auto t = texts();
    return std::find(t.begin(), t.end(), level_and_text) != t.end();
  }
  // A missing key and an empty set look the same here.
  ActiveSymbols active() const { return store.get_or<ActiveSymbols>(k::ACTIVE_TRADING_SYMBOLS, {}); }
  // Needs the symbol's candles loaded first. A failed ASSERT leaves only this helper, and the
  // calling test carries on.
  void train_now(const std::string& sym) {
    const int64_t now = clock.now_ms();
    ASSERT_TRUE(qb::testing::run(ioc, ml->train_for_symbol(sym, *dh, now - 3 * DAY_MS, now, "1m", s->strategy_class)));
  }
  void load(std::vector<std::string> syms) { qb::testing::run(ioc, dh->initialize_data(std::move(syms))); }
};

// Three symbols: one trains, one reuses its model, one fails training; the ML switch comes from
// the timeframe node and reaches CONFIG; the report shows those settings.
TEST_F(TradingControl, StartWithThreeSymbols) {
  // Gives SOLUSDT a model on disk before the start, so that the start finds one to reuse.
  load({"SOLUSDT"});
  train_now("SOLUSDT");
  failing = {"ETHUSDT"};
  // Four entries stand for three symbols: spaces are trimmed, case is raised and the duplicate is
  // dropped. One has a model already, which is why the message below speaks of training for 2.
  selected = {"solusdt", "ETHUSDT", " btcusdt", "BTCUSDT"};
  // Even with should_block_new_trades set, the start goes ahead; the preflight only adds the two
  // warnings that head the expected messages.
  store.set(k::AI_PREFLIGHT, Json{{"should_block_new_trades", true}, {"news_risk", "high"}, {"ok", false}, {"result", "degraded"}});
  run(start_trading(*s, args()));

  EXPECT_TRUE(store.get_or<bool>(k::IS_TRADING, false));
  EXPECT_EQ(active(), (ActiveSymbols{"BTCUSDT", "SOLUSDT"}));
  EXPECT_EQ(store.get_or<std::string>(k::ENTRY_TF, ""), "1m");
  EXPECT_EQ(store.get_or<std::string>(k::DATA_BASE_TF, ""), "1m");
  // Both switches are the reverse of those in files, because the node's values were written back
  // into the live configuration.
  EXPECT_EQ(config["filters_enabled"], (Json{{"ml_signal_filter", true}, {"adx_filter", false}}));
  const auto rc = *store.get<std::shared_ptr<Json>>(k::RUNTIME_CONFIG);
  EXPECT_EQ((*rc)["filters_enabled"], config["filters_enabled"]);
  // The manager was built on config, so equality with the runtime configuration shows that the
  // start passed it on. The dump compares content, not identity.
  EXPECT_EQ(ml->config().dump(), rc->dump());
  // Names come in alphabetical order although SOLUSDT was selected first; ETHUSDT is left out
  // because its training failed.
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"BTCUSDT", "SOLUSDT"}}));
  ASSERT_NE(store.get<TaskHandle>(k::WS_WATCHDOG_TASK), nullptr);
  EXPECT_EQ(store.get<TaskHandle>(k::WS_WATCHDOG_TASK)->name(), "ws_watchdog");
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "WARNING: [AI_SERVICE] Preflight shows elevated news risk (high). Trading start is allowed; signal-level guards will block new entries.",
                         "WARNING: [AI_SERVICE] Preflight warning: degraded (no details).",
                         "IMPORTANT: ⏳ **Начинаю подготовку к запуску...**",
                         "INFO: 🔧 Режим: strategy=`pivot_breakout`, entry_tf=`1m`, data_base_tf=`1m`",
                         "INFO: Проверка и дозагрузка актуальных данных...",
                         "INFO: ✅ Данные актуализированы.",
                         "INFO: 🤖 Запуск последовательного обучения для 2 монет (TF: `1m`)…",
                         "CRITICAL: ⛔ [ML] Критично: монеты исключены из торговли из-за отсутствия модели:\n"
                         "• ETHUSDT: не хватило сырых сигналов для обучения",
                     }));
  EXPECT_TRUE(logged("[ML] Начинаю обучение для BTCUSDT / TF=1m ..."));
  EXPECT_TRUE(logged("[ML] Обучение для BTCUSDT завершено."));
  // The earlier training went straight to the manager and does not write this line, so its absence
  // shows that the start reused the model.
  EXPECT_FALSE(logged("[ML] Начинаю обучение для SOLUSDT"));
  EXPECT_TRUE(logged("error|[ML] Не удалось подготовить модель для ETHUSDT (1m): не хватило сырых сигналов для обучения"));
  EXPECT_TRUE(logged("[WS_WATCHDOG] Задача вотчдога запущена из start_trading()."));

  // The report goes through the bot and not through send_log, so it is looked up among the bot's
  // calls.
  ASSERT_TRUE(bot_api.wait_for_calls("sendMessage", 1));
  const auto call = bot_api.calls("sendMessage").at(0);
  EXPECT_EQ(call.param("chat_id"), std::to_string(CHAT));
  EXPECT_EQ(call.param("parse_mode"), "HTML");
  const std::string html = call.param("text");
  // Only BTCUSDT has a "1m" card, hence one symbol with and one without. ADX is missing from the
  // filters because the node turned it off, and the ampersand in the sides is escaped for HTML
  // mode.
  for (const char* line : {"✅ Торговля запущена с настройками (1M)\n", "\nКарты монет: применяются\n",
                           "\nКлассические фильтры: ML-гейт | Ретест уровня: ✅\n", "\n--- Монеты в работе (2) ---\n• BTCUSDT: Long &amp; Short\n• SOLUSDT: Long &amp; Short\n",
                           "\nС картами (1): BTCUSDT\nБез карты (1): SOLUSDT"})
    EXPECT_NE(html.find(line), std::string::npos) << line << "\n" << html;
}

TEST_F(TradingControl, StartRefusals) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    StartTradingArgs args;
    std::vector<std::string> texts;  // the last ones sent
  };
  // Covers refusals from the earliest check to the latest. Unknown names are reported upper-cased
  // and then leave an empty list, so two messages follow. The last case also passes the timeframe
  // as " M1 ", which must be accepted, and fails only once training yields no model.
  const std::vector<Case> cases = {
      {"stop running", [&] { store.set(k::STOP_IN_PROGRESS, true); }, args(),
       {"WARNING: ⏳ Остановка торговли еще выполняется. Повторите /start_trade через несколько секунд."}},
      {"already trading", [&] { store.set(k::IS_TRADING, true); }, args(), {"WARNING: ⚠️ Торговля уже запущена."}},
      {"empty override", [] {}, args(std::vector<std::string>{" ", ""}),
       {"WARNING: ⚠️ Список монет пуст. Запуск отменён."}},
      {"unknown symbols", [] {}, args(std::vector<std::string>{"../etc", "dogeusdt"}),
       {"WARNING: ⚠️ Неизвестные символы пропущены: `../ETC`, `DOGEUSDT`",
        "WARNING: ⚠️ Список монет пуст. Запуск отменён."}},
      {"english, empty selection", [&] { files["ui"] = {{"language", "en"}}; }, args(),
       {"WARNING: ⚠️ Symbol list is empty. Start cancelled."}},
      {"no symbol ready", [&] { failing = {"XRPUSDT"}; }, args(std::vector<std::string>{"xrpusdt"}, false, " M1 "),
       {"CRITICAL: ⛔ [ML] Критично: монеты исключены из торговли из-за отсутствия модели:\n"
        "• XRPUSDT: не хватило сырых сигналов для обучения",
        "CRITICAL: ❌ Нет монет для торговли (модели отсутствуют/обучение не удалось). Запуск отменён."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with an empty store and without the language setting, and prepare runs
    // after this so that its changes survive.
    store = RuntimeStore{};
    sent.clear();
    files.erase("ui");
    c.prepare();
    run(start_trading(*s, c.args));
    // Guards the iterator arithmetic below: with fewer messages, stepping back from the end would
    // pass the beginning.
    ASSERT_GE(sent.size(), c.texts.size());
    const auto t = texts();
    EXPECT_EQ(std::vector<std::string>(t.end() - c.texts.size(), t.end()), c.texts);
    // The flag may be true only where the case itself set it; a refused start must not switch
    // trading on.
    EXPECT_FALSE(store.get_or<bool>(k::IS_TRADING, false) && c.name != "already trading");
    EXPECT_TRUE(restarts.empty());
    // These two are turned away before any preparation, so the refusal is the only message.
    if (c.name == "stop running" || c.name == "already trading") {
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

// A stop while the start trains: the start gives up before it activates anything.
TEST_F(TradingControl, StopDuringStartWins) {
  selected = {"BTCUSDT"};
  s->send_log = [this](std::string_view m, std::string_view l) {
    sent.push_back({std::string(l), std::string(m)});
    // This sign occurs in the message that announces training, so the stop is launched at exactly
    // that stage, on the same loop as the start.
    if (m.find("🤖") != std::string_view::npos)
      asio::co_spawn(ioc, stop_trading(*s, false), asio::detached);
  };
  run(start_trading(*s, args()));
  EXPECT_TRUE(notified("IMPORTANT: 🔴 **Получена команда на полную остановку торговли!**"));
  // The stop does not interrupt a training in progress; it finishes, and the start then drops the
  // result.
  EXPECT_TRUE(logged("[ML] Обучение для BTCUSDT завершено."));
  // The fallback is true, so a key that was never written fails the check: the stop must have
  // stored false.
  EXPECT_FALSE(store.get_or<bool>(k::IS_TRADING, true));
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{}}));  // only the stop's
  EXPECT_EQ(store.get<TaskHandle>(k::WS_WATCHDOG_TASK), nullptr);
  EXPECT_EQ(bot_api.call_count("sendMessage"), 0u);
}

// A forced retrain never deletes the model first: a failed run keeps it, a good run replaces it.
TEST_F(TradingControl, ForcedRetrainKeepsModelUntilReplaced) {
  load({"SOLUSDT"});
  train_now("SOLUSDT");
  // Dereferencing requires that paths exist for this symbol and timeframe.
  const auto paths = *ml->_model_paths("SOLUSDT", "1m");
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read(paths.model);
  // Moving the file's time back by an hour makes any rewrite visible, even one that falls within
  // the file system's time resolution.
  std::filesystem::last_write_time(paths.model, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back from the disk because the file system may round the time that was set.
  const auto stamp = std::filesystem::last_write_time(paths.model);

  failing = {"SOLUSDT"};
  run(start_trading(*s, args(std::vector<std::string>{"SOLUSDT"}, true)));
  EXPECT_EQ(read(paths.model), before);
  EXPECT_EQ(std::filesystem::last_write_time(paths.model), stamp);
  // Has to come before the second run, which writes this very line to the same log.
  EXPECT_FALSE(logged("[ML] Очищено файлов моделей"));
  EXPECT_TRUE(notified("CRITICAL: ❌ Нет монет для торговли (модели отсутствуют/обучение не удалось). Запуск отменён."));

  failing.clear();
  // The failed run left trading off, so this start is not refused as a second one.
  run(start_trading(*s, args(std::vector<std::string>{"SOLUSDT"}, true)));
  EXPECT_NE(std::filesystem::last_write_time(paths.model), stamp);
  EXPECT_TRUE(logged("[ML] Очищено файлов моделей: 2"));
  EXPECT_EQ(active(), (ActiveSymbols{"SOLUSDT"}));
}

TEST_F(TradingControl, StopWithAndWithoutPositions) {
  s->clock = nullptr;  // the time limits of the stop on real time (never reached here)
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> positions;  // key, symbol
    // Decides whether the close callback empties the tracker or throws.
    bool close_succeeds;
    std::vector<std::string> texts;
    std::string lang = "ru";
  };
  // In the failing case three positions name two symbols: ETHUSDT appears twice and is listed
  // once, and the position without a symbol takes XRPUSDT from its key. Stopping when nothing runs
  // gives a warning first but still goes through the remaining steps.
  const std::vector<Case> cases = {
      {"none, English", {}, true,
       {"WARNING: ⚠️ Trading is already stopped.", "IMPORTANT: 🔴 **Received a command to stop trading completely!**",
        "INFO: ℹ️ No open positions were found in the local tracker, so bulk close was skipped.",
        "INFO: 🔌 Stopping WebSocket...",
        "IMPORTANT: 🛑 **Trading is fully stopped. No open positions remain according to the tracker.**"},
       "en"},
      {"none", {}, true,
       {"WARNING: ⚠️ Торговля уже остановлена.", "IMPORTANT: 🔴 **Получена команда на полную остановку торговли!**",
        "INFO: ℹ️ Открытых позиций в локальном трекере не обнаружено — массовое закрытие пропущено.",
        "INFO: 🔌 Останавливаю WebSocket...",
        "IMPORTANT: 🛑 **Торговля полностью остановлена. Открытых позиций не осталось (по данным трекера).**"}},
      {"closed by the mass close", {{"BTCUSDT_1", "BTCUSDT"}}, true,
       {"IMPORTANT: 🔴 **Получена команда на полную остановку торговли!**",
        "INFO: ⏳ Получен запрос на закрытие ВСЕХ открытых позиций...", "INFO: 🔌 Останавливаю WebSocket...",
        "IMPORTANT: 🛑 **Торговля полностью остановлена. Открытых позиций не осталось (по данным трекера).**"}},
      {"mass close fails", {{"ETHUSDT_2", "ETHUSDT"}, {"XRPUSDT_7", ""}, {"ETHUSDT_3", "ETHUSDT"}}, false,
       {"IMPORTANT: 🔴 **Получена команда на полную остановку торговли!**",
        "INFO: ⏳ Получен запрос на закрытие ВСЕХ открытых позиций...",
        "ERROR: ⚠️ Ошибка при массовом закрытии позиций: runtime_error", "INFO: 🔌 Останавливаю WebSocket...",
        "WARNING: 🛑 Торговля остановлена, но в локальном трекере ещё числятся незакрытые позиции: `ETHUSDT`, `XRPUSDT`.\n"
        "Проверь /status и логи."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = RuntimeStore{};
    sent.clear();
    restarts.clear();
    config["ui"] = {{"language", c.lang}};
    // The tracker outlives the loop, so positions left by the previous case are cleared first.
    qb::PositionTrackerPeer(tracker).positions = PositionMap{};
    for (const auto& [key, sym] : c.positions) {
      PositionRecord r;
      r.position_key = key;
      r.symbol = sym;
      qb::PositionTrackerPeer(tracker).positions.insert_or_assign(key, r);
    }
    std::vector<std::string> reasons;
    // Holds references to this pass's case and reasons, so it is replaced on every pass and must
    // not be called after one ends.
    s->close_all_positions = [&](std::string reason, bool charts) -> asio::awaitable<void> {
      reasons.push_back(reason + (charts ? "|charts" : ""));
      // The user is told only the kind of error, runtime_error, while the text "exchange down"
      // goes to the log.
      if (!c.close_succeeds) throw std::runtime_error("exchange down");
      qb::PositionTrackerPeer(tracker).positions = PositionMap{};
      co_return;
    };
    // Cases without positions start with trading off, which brings the already stopped warning.
    // The others get a running watchdog so that there is something to cancel.
    if (c.name.rfind("none", 0) != 0) {
      store.set(k::IS_TRADING, true);
      store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"BTCUSDT", "ETHUSDT"});
      store.set(k::WS_WATCHDOG_TASK, spawn_task(ioc.get_executor(), s->ws_watchdog(), "ws_watchdog"));
    }
    run(stop_trading(*s, true));
    EXPECT_EQ(texts(), c.texts);
    // With no positions the callback must not be called at all; otherwise it is called once, with
    // charts requested.
    EXPECT_EQ(reasons, c.positions.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{"Массовое закрытие через stop_trading()|charts"});
    EXPECT_FALSE(store.get_or<bool>(k::IS_TRADING, true));
    // Must be stored as false after a failed close too, or later starts would be refused as if a
    // stop were still running.
    EXPECT_FALSE(store.get_or<bool>(k::STOP_IN_PROGRESS, true));
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(store.get<TaskHandle>(k::WS_WATCHDOG_TASK), nullptr);
    // The braces mean one call with an empty list, not an empty record of calls.
    EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{}}));
  }
  EXPECT_TRUE(logged("[stop_trading] ws_watchdog_task отменен (global stop)."));
  EXPECT_TRUE(logged("error|[stop_trading] Ошибка при массовом закрытии позиций: 'exchange down'"));
  // Counts positions and not symbols, hence 3 here against two names in the message.
  EXPECT_TRUE(logged("[stop_trading] done. close_all_positions=True, former_active=BTCUSDT,ETHUSDT, remaining_positions=3"));
}

// A mass close that never ends is abandoned at its limit (virtual time) and the stop goes on.
TEST_F(TradingControl, MassCloseTimeout) {
  PositionRecord r;
  r.symbol = "BTCUSDT";
  qb::PositionTrackerPeer(tracker).positions.insert_or_assign("BTCUSDT_1", r);
  bool cancelled = false;
  s->close_all_positions = [&](std::string, bool) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Cancellation reaches the timer as a system_error. It is noted and thrown on, so the task
    // really ends and does not pass for a finished close.
    try {
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  };
  store.set(k::IS_TRADING, true);
  run(stop_trading(*s, true));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(notified("WARNING: ⚠️ Массовое закрытие позиций не уложилось в 180 секунд. Проверьте состояние позиций вручную через /status и терминал."));
  EXPECT_TRUE(logged("[stop_trading] Массовое закрытие позиций не уложилось в 180 секунд (Timeout). Продолжаю остановку."));
  EXPECT_TRUE(notified("INFO: 🔌 Останавливаю WebSocket..."));
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{}}));
  // An abandoned close leaves the tracker as it was, so the closing message is the warning and not
  // the confirmation.
  EXPECT_EQ(sent.back().level, "WARNING");  // the position is still there
}

// The HTML report refused by Telegram goes out as plain text, unescaped; the control functions
// in the store reach the same routines.
TEST_F(TradingControl, ReportFallbackAndStoreFunctions) {
  files["filters_enabled"]["ml_signal_filter"] = false;
  // Turning off the global switch alone is not enough, because the node's ml_gate would turn ML
  // back on and the start would train.
  files["strategies_config"]["pivot_breakout"]["1m"]["signal_filters"].erase("ml_gate");
  // Puts characters into the report that HTML mode must escape, so the two sent versions can be
  // told apart.
  files["trade_sides"] = "long<x>";
  bot_api.fail_next("sendMessage", fakes::FakeBotFailure::bad_request("Bad Request: can't parse entities"));
  install_trading_control(*s);
  // Copies the function out of the store, so the call does not depend on the entry staying there.
  auto start = *store.get<StartTradingFn>(k::START_TRADING_FUNC);
  run(start(args(std::vector<std::string>{"ETHUSDT"})));
  EXPECT_EQ(active(), (ActiveSymbols{"ETHUSDT"}));  // the ML gate is off: no model looked at
  ASSERT_TRUE(bot_api.wait_for_calls("sendMessage", 2));
  const auto calls = bot_api.calls("sendMessage");
  EXPECT_NE(calls[0].param("text").find("• ETHUSDT: Long&lt;X&gt;"), std::string::npos);
  // The retry has no parse mode and carries the original text: two-space bullets and bare angle
  // brackets.
  EXPECT_FALSE(calls[1].has("parse_mode"));
  EXPECT_NE(calls[1].param("text").find("  ∙ ETHUSDT: Long<X>"), std::string::npos);

  auto stop_one = *store.get<StopOneSymbolFn>(k::STOP_ONE_SYMBOL_FUNC);
  run(stop_one("ETHUSDT"));
  // ETHUSDT was the only active symbol, so stopping it ends trading altogether.
  EXPECT_FALSE(store.get_or<bool>(k::IS_TRADING, true));
  auto cards = *store.get<SetRuntimeCardsModeFn>(k::SET_RUNTIME_CARDS_MODE_FUNC);
  // Files still contains a card for BTCUSDT; turning cards off empties the map in the runtime
  // configuration that is returned.
  EXPECT_EQ((*cards(false, std::nullopt))["optimal_params_map"], Json::object());
}

// A report whose HTML form passes the message limit goes to the long-report sender.
TEST_F(TradingControl, LongReportGoesToTheLongSender) {
  // A Telegram message holds 4096 characters. The name takes 3900 of them, and the rest of the
  // report pushes it over.
  const std::string name(3900, 'q');
  files["active_strategy"] = name;
  // The name also needs a section of its own, with no "1m" node, so the global ML switch turned
  // off below is enough to avoid training.
  files["strategies_config"][name] = {{"active_tf", "1m"}};
  files["filters_enabled"]["ml_signal_filter"] = false;
  std::vector<std::pair<int64_t, std::string>> long_sends;
  s->send_long_report = [&](int64_t chat, std::string html) -> asio::awaitable<void> {
    long_sends.emplace_back(chat, std::move(html));
    co_return;
  };
  run(start_trading(*s, args(std::vector<std::string>{"BTCUSDT"})));
  ASSERT_EQ(long_sends.size(), 1u);
  EXPECT_EQ(long_sends[0].first, CHAT);
  EXPECT_NE(long_sends[0].second.find("Стратегия: " + name + "\n"), std::string::npos);
  EXPECT_NE(long_sends[0].second.find("\n• BTCUSDT: Long &amp; Short\n"), std::string::npos);
  // The long sender replaces the ordinary message; the report must not go out twice.
  EXPECT_EQ(bot_api.call_count("sendMessage"), 0u);
}

// Two symbols added while trading: both trained on the worker pool, never more at once than the
// pool holds; the streams restart with every active symbol.
TEST_F(TradingControl, AddSymbolsWhileTrading) {
  config["filters_enabled"]["ml_signal_filter"] = true;
  // With one worker and two symbols to train, any overlap would push the recorded maximum to 2.
  s->worker_pool_size = 1;
  store.set(k::IS_TRADING, true);
  store.set(k::ENTRY_TF, std::string("1m"));
  store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"BTCUSDT"});
  run(add_symbols_to_trade(*s, {"ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(active(), (ActiveSymbols{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"BTCUSDT", "ETHUSDT", "SOLUSDT"}}));
  // Exactly 1 also shows that the replays took place, since the maximum starts at 0.
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_TRUE(ml->check_model_exists("ETHUSDT", "1m") && ml->check_model_exists("SOLUSDT", "1m"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"IMPORTANT: ➕ **Добавление монет в торговлю:** `ETHUSDT`, `SOLUSDT`",
                                               "IMPORTANT: ✅ **Успешно добавлено 2 монет!**"}));

  // A retrain that fails excludes the symbol; an unknown one is refused before any file name.
  sent.clear();
  restarts.clear();
  failing = {"XRPUSDT"};
  // The last argument names the symbols to retrain. The announcement repeats both names as given,
  // and only afterwards is the unknown one dropped.
  run(add_symbols_to_trade(*s, {"XRPUSDT", "../X"}, {"XRPUSDT"}));
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "IMPORTANT: ➕ **Добавление монет в торговлю:** `XRPUSDT`, `../X`",
                         "WARNING: ⚠️ Неизвестные символы пропущены: `../X`",
                         "CRITICAL: ⛔ [ML] Критично: монеты не добавлены, модель недоступна:\n"
                         "• XRPUSDT: не хватило сырых сигналов для обучения",
                         "CRITICAL: ❌ Нет новых монет, готовых к торговле (модели отсутствуют/обучение не удалось)."}));
  // No symbol became ready, so the running streams are left alone.
  EXPECT_TRUE(restarts.empty());

  // Trading stopped meanwhile: nothing is added.
  sent.clear();
  store.set(k::IS_TRADING, false);
  // With ML off no model can be missing, which leaves the stopped trading as the reason nothing is
  // added.
  config["filters_enabled"]["ml_signal_filter"] = false;
  run(add_symbols_to_trade(*s, {"XRPUSDT"}));
  EXPECT_EQ(active(), (ActiveSymbols{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(logged("[add_symbols_to_trade] Торговля не запущена — монеты не добавлены: XRPUSDT"));
}

// A stop while an add retries the download of its symbol (the exchange failing every candle
// request, each retry pausing on the clock): the add ends with the stop, without another attempt,
// and adds nothing; an add begun before a stop and a new start adds nothing to the new run.
TEST_F(TradingControl, StopCancelsAnAddStillPreparingAndARunIsItsOwn) {
  qb::testing::SteppedClock pauses;
  // A cache folder of its own makes sure no stored candles spare this handler the download.
  DataHandler slow(config, nullptr, pauses, root / "cache_slow");
  slow.client_provider = [c = client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
  s->data_handler = &slow;
  // The count is far larger than the test can use up, so each candle request in this part fails.
  fake->script("/fapi/v1/klines", fakes::ScriptedReply::error(-1000, "An unknown error occurred"), 100000);
  store.set(k::IS_TRADING, true);
  store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"BTCUSDT"});
  TaskHandle add = spawn_task(ioc.get_executor(), add_symbols_to_trade(*s, {"SOLUSDT"}), "add");
  // Runs the loop at least once, then until `until` holds; the bound (60 s) only ends a wait for an
  // event that never comes. The first run lets a pause just advanced on the clock resume, so a
  // sleeper count that is still stale is not mistaken for the next pause.
  auto run_for_a_while = [&](const std::function<bool()>& until) {
    int i = 0;
    do {
      // An io_context that has run out of work returns at once from later runs until it is
      // restarted.
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(5));
    } while (++i < 12000 && !until());
    // Asks once more because the loop may also have ended at its bound, 12000 turns of 5 ms.
    return until();
  };
  // The pause clock moves on until the first attempt has failed and its retry pause waits.
  for (int second = 0; second < 120 && !(fake->count("/fapi/v1/klines") >= 1 && pauses.sleepers() > 0); ++second) {
    run_for_a_while([&] { return fake->count("/fapi/v1/klines") >= 1 || pauses.sleepers() > 0; });
    // The clock moves only while no request has been made, to pass pauses that come before the
    // first one. After that it stands still, so the retry pause cannot run out by itself.
    if (fake->count("/fapi/v1/klines") == 0 && pauses.sleepers() > 0) pauses.advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(fake->count("/fapi/v1/klines") >= 1 && pauses.sleepers() > 0);
  const std::size_t attempts = fake->count("/fapi/v1/klines");
  run(stop_trading(*s, false));
  // The clock has not been advanced since the pause began, so only the stop's cancellation can
  // have ended the add.
  EXPECT_TRUE(run_for_a_while([&] { return add.done(); })) << "the add still waits for its retry pause";
  EXPECT_EQ(fake->count("/fapi/v1/klines"), attempts);
  EXPECT_TRUE(logged("[add_symbols_to_trade] Торговля остановлена во время подготовки — монеты не добавлены: SOLUSDT"));
  EXPECT_TRUE(active().empty());
  // The add must also have signed off from the registry of running preparations.
  EXPECT_EQ(symbol_preparations(store)->running(), 0u);

  // Begun in one run, finished in the next: not added.
  fake->clear_scripts();
  // The local handler is destroyed at the end of this test while s lives on, so the pointer is
  // dropped.
  s->data_handler = nullptr;
  store.set(k::IS_TRADING, true);
  store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"BTCUSDT"});
  restarts.clear();
  s->send_log = [&](std::string_view m, std::string_view l) {
    sent.push_back({std::string(l), std::string(m)});
    if (m.find("Добавление монет") != std::string_view::npos) {
      // One step stands for the stop and one for the new start. The trading flag and the active
      // symbols stay as they were, so only the changed run can tell the add that it is out of
      // date.
      next_trading_run(store);  // a stop and a new start while the add runs
      next_trading_run(store);
    }
  };
  run(add_symbols_to_trade(*s, {"ETHUSDT"}));
  EXPECT_EQ(active(), ActiveSymbols{"BTCUSDT"});
  EXPECT_TRUE(restarts.empty());
}

TEST_F(TradingControl, StopOneSymbol) {
  store.set(k::IS_TRADING, true);
  store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"BTCUSDT", "ETHUSDT"});
  store.set(k::WS_WATCHDOG_TASK, spawn_task(ioc.get_executor(), s->ws_watchdog(), "ws_watchdog"));

  // A symbol that is not active changes nothing and is only logged, with its name upper-cased; no
  // message is sent.
  run(stop_trade_for_symbol(*s, "dogeusdt"));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logged("[stop_trade_for_symbol] Символ DOGEUSDT не найден в списке активных: BTCUSDT, ETHUSDT"));

  run(stop_trade_for_symbol(*s, " ethusdt "));
  EXPECT_EQ(active(), (ActiveSymbols{"BTCUSDT"}));
  EXPECT_TRUE(store.get_or<bool>(k::IS_TRADING, false));
  // One symbol is still trading, so the watchdog must keep running.
  EXPECT_FALSE(store.get<TaskHandle>(k::WS_WATCHDOG_TASK)->cancelled());

  run(stop_trade_for_symbol(*s, "BTCUSDT"));
  EXPECT_FALSE(store.get_or<bool>(k::IS_TRADING, true));
  // The handle stays in the store after being cancelled, whereas a full stop removes it. TearDown
  // still waits for the task.
  EXPECT_TRUE(store.get<TaskHandle>(k::WS_WATCHDOG_TASK)->cancelled());
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"BTCUSDT"}, {}}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"IMPORTANT: ✅ Торговля для `ETHUSDT` остановлена.",
                                               "IMPORTANT: ✅ Торговля для `BTCUSDT` остановлена."}));
  EXPECT_TRUE(logged("[stop_trade_for_symbol] ws_watchdog_task отменён (последний символ BTCUSDT остановлен)."));
}

TEST(TradingControlText, ReasonsAndSymbols) {
  // Codes are trimmed and lower-cased before the lookup. An unknown code is shown as it stands,
  // and an empty one gets the general wording.
  EXPECT_EQ(_ml_reason_human(" No_History "), "нет исторических данных для обучения");
  EXPECT_EQ(_ml_reason_human("train_wrapper_exception"), "внутренняя ошибка обучения");
  EXPECT_EQ(_ml_reason_human("odd_code"), "odd_code");
  EXPECT_EQ(_ml_reason_human(""), "модель недоступна");
  // The name ../X is listed on purpose and still refused, so the form of a name counts as well as
  // its presence. Matching is exact in case: btcusdt fails here, and callers raise the case
  // beforehand.
  const Json cfg = {{"symbol_info", {{"BTCUSDT", Json::object()}, {"../X", Json::object()}}}};
  for (const auto& [sym, ok] : std::vector<std::pair<std::string, bool>>{
           {"BTCUSDT", true}, {"ETHUSDT", false}, {"btcusdt", false}, {"../X", false}, {"", false}})
    EXPECT_EQ(is_listed_symbol(cfg, sym), ok) << sym;
}

}  // namespace
