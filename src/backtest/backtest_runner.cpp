#include "backtest/backtest_runner.hpp"

#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_ml.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/engine/backtest_report.hpp"
#include "backtest/engine/run_backtest_overlay.hpp"
#include "market/client.hpp"
#include "market/data_handler.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/logging_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

namespace qb {

namespace asio = boost::asio;

namespace {

// A logger whose records carry the run id, so they reach the run's own log file only.
class BtRunStampedLogger : public spdlog::logger {
 public:
  BtRunStampedLogger(std::string name, std::string run_id)
      : spdlog::logger(std::move(name), shared_log_sink()), run_id_(std::move(run_id)) {
    set_level(spdlog::level::trace);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    ScopedLogRunId scope(run_id_);
    spdlog::logger::sink_it_(msg);
  }

 private:
  std::string run_id_;
};

// Detaches the run log however the run ends.
struct BtRunLogGuard {
  LogSinkPtr sink;
  ~BtRunLogGuard() { remove_backtest_run_logging(sink); }
};

BacktestRunner& btrun_installed() {
  static BacktestRunner r;
  return r;
}
BacktestReportBuilder& btrun_report_builder() {
  static BacktestReportBuilder b;
  return b;
}

std::string btrun_utc_stamp(int64_t ms, const char* fmt) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A value as the run log shows it: True/False, None, texts as they are.
std::string btrun_text(const Json* v) {
  if (!v || v->is_null()) return "None";
  if (v->is_boolean()) return text::py_bool(v->get<bool>());
  return json_scalar_text(*v);
}

double btrun_num(const Json& ctx, const char* key, double fallback) {
  const Json* v = cfg_child(ctx, key);
  if (!v || v->is_null()) return fallback;
  return json_to_double(*v).value_or(fallback);
}

std::string btrun_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::vector<std::string> btrun_keys(const Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& k : *list) out.push_back(json_scalar_text(k));
  return out;
}

Json& btrun_report_meta(Json& cfg) {
  if (!cfg.is_object()) cfg = Json::object();
  if (!cfg["report_meta"].is_object()) cfg["report_meta"] = Json::object();
  return cfg["report_meta"];
}

void btrun_put_symbol_info(Json& config, const DataHandler& dh) {
  Json info = Json::object();
  for (const auto& [sym, f] : dh.symbol_info) info[sym] = f.to_json();
  config["symbol_info"] = std::move(info);
}

struct BtRunProgress {
  std::function<asio::awaitable<void>(Json)> cb;
  std::shared_ptr<spdlog::logger> log;

  // `phase` is a literal (a text parameter here trips GCC 12's coroutine lowering).
  asio::awaitable<void> emit(int percent, const char* phase_name, Json extra = Json::object()) const {
    if (!cb) co_return;
    Json p = Json::object();
    p["percent"] = std::clamp(percent, 0, 100);
    const std::string phase = text::to_lower(text::trim(phase_name));
    p["phase"] = phase.empty() ? "running_symbols" : phase;
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!it.value().is_null()) p[it.key()] = it.value();
    try {
      co_await cb(std::move(p));
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      QB_LOG_DEBUG(log, "[BT][PROGRESS] callback failed: {}", e.what());
    }
  }
};

// The configuration lines of the run log.
void btrun_log_config_lines(spdlog::logger& log, const Json& ctx, const std::string& strategy, const std::string& tf,
                            const Json& training_config, const std::optional<std::string>& snapshot) {
  log.info("[BT][CFG] strategy={} | tf={} | tf_source={}", strategy, tf, btrun_text(cfg_child(ctx, "active_tf_source")));
  const std::pair<const char*, const char*> warn_lines[] = {
      {"active_tf_conflict_keys", "[BT][CFG] TF conflicts: {}"},
      {"strategy_override_conflict_keys", "[BT][CFG] strategy conflicts: {}"},
      {"strategy_override_skipped_keys", "[BT][CFG] skipped strategy overrides: {}"}};
  for (const auto& [key, fmt_text] : warn_lines) {
    const auto keys = btrun_keys(cfg_child(ctx, key));
    if (!keys.empty()) log.warn(fmt::runtime(fmt_text), btrun_join(keys));
  }
  {
    std::vector<std::string> names;
    if (const Json* fe = cfg_child_obj(ctx, "effective_filters"))
      for (auto it = fe->begin(); it != fe->end(); ++it) {
        if (!_flag_on(it.value())) continue;
        const Json* display = cfg_child(FILTER_NAMES_DISPLAY(), it.key());
        names.push_back(display && display->is_string() && !display->get<std::string>().empty()
                            ? display->get<std::string>()
                            : it.key());
      }
    log.info("[PB] Итоговые классические фильтры: {}", names.empty() ? std::string("—") : btrun_join(names));
  }
  log.info("[BT][ML] threshold={:.4f} | source={} | use_calibrated={} | canonical={}",
           btrun_num(ctx, "effective_ml_threshold", 0.0), btrun_text(cfg_child(ctx, "effective_ml_threshold_source")),
           btrun_text(cfg_child(ctx, "effective_use_calibrated")), btrun_text(cfg_child(ctx, "canonical_threshold_path")));
  auto f = [&ctx](const char* key) { return btrun_text(cfg_child(ctx, key)); };
  log.info(
      "[BT][RISK] report_source={} | qty_source={} | mode={} | amount={} | qty_amount={} | percent={} | "
      "qty_percent={} | basis={} | materialized_locked={} | reason={}",
      f("bt_risk_source"), f("risk_source_used_for_qty"), f("effective_risk_mode"), f("effective_risk_amount"),
      f("risk_amount_used_for_qty"), f("effective_risk_percent"), f("risk_percent_used_for_qty"),
      f("risk_sizing_basis"), f("risk_materialized_locked"), f("chosen_risk_priority_reason"));
  log.info("[BT][TRAIN] runtime_hash={} | training_hash={} | match={}", f("runtime_strategy_hash"),
           f("training_strategy_hash"), f("training_runtime_hash_match"));
  log.info("[BT][AI_GUARD] mode={}", f("ai_trade_guard_bt_mode"));
  log.info(
      "[BT][EXEC] intrabar={} | busy_gate={} | stop_model={} | stop_slippage={:.4f} | slip_mult={:.2f} | "
      "cfg_hash={} | snapshot={}",
      f("intrabar_fill_model"), f("mirror_live_symbol_busy_gate"), f("stop_fill_model_mode"),
      btrun_num(ctx, "stop_slippage_pct", 0.0), btrun_num(ctx, "backtest_slippage_multiplier", 1.0),
      f("effective_config_hash"), snapshot ? *snapshot : std::string("n/a"));
  try {
    const Json* ml = cfg_child_obj(training_config, "ml_params");
    const Json* fs = ml ? cfg_child_obj(*ml, "feature_sets") : nullptr;
    const Json* pb = fs ? cfg_child_obj(*fs, "pivot_breakout") : nullptr;
    const Json* tf_set = pb ? cfg_child_obj(*pb, text::to_lower(tf)) : nullptr;
    const Json* weeks = tf_set ? cfg_child(*tf_set, "training_data_weeks") : nullptr;
    if (!weeks || weeks->is_null()) weeks = ml ? cfg_child(*ml, "training_data_weeks") : nullptr;
    const Json* features = tf_set ? cfg_child(*tf_set, "features") : nullptr;
    if (!features || !features->is_array()) features = ml ? cfg_child(*ml, "features") : nullptr;
    const Json* flags = ml ? cfg_child_obj(*ml, "feature_flags") : nullptr;
    std::vector<std::string> names;
    if (features && features->is_array())
      for (const auto& name : *features) {
        const std::string n = json_scalar_text(name);
        const Json* flag = flags ? cfg_child(*flags, n) : nullptr;
        if (flag && flag->is_boolean() && !flag->get<bool>()) continue;
        names.push_back(n);
      }
    std::vector<std::string> top(names.begin(), names.begin() + std::min<std::size_t>(10, names.size()));
    log.info("[TRAIN][ML] weeks={} | features={} | top10=[{}]",
             weeks && !weeks->is_null() ? json_scalar_text(*weeks) : std::string("N/A"), names.size(),
             top.empty() ? std::string("—") : btrun_join(top));
  } catch (const std::exception&) {
    log.debug("[TRAIN][ML] log failed");
  }
}

long long btrun_positive_int(const Json& cfg, const char* key, long long fallback) {
  const Json* v = cfg_child(cfg, key);
  if (!v || v->is_null()) return fallback;
  const auto n = json_to_int(*v);
  return n && *n != 0 ? *n : fallback;
}

struct BtRunShared {
  AsyncMutex lock;
  long long completed = 0;
  long long total = 1;
  BtRunProgress progress;
};

// One symbol's run with its progress mapping and its completion event.
asio::awaitable<SingleBacktestOutcome> btrun_symbol(std::shared_ptr<BtRunShared> sh, std::string symbol,
                                                    std::string start, std::string end, DataHandler* dh,
                                                    const Json* run_config, const Json* training_config,
                                                    std::shared_ptr<spdlog::logger> log) {
  BacktesterEngine::ProgressCallback on_symbol;
  if (sh->progress.cb)
    on_symbol = [sh, symbol](SymbolProgress p) -> asio::awaitable<void> {
      std::string detail = text::to_lower(text::trim(p.detail));
      if (detail.empty()) detail = "running_symbols";
      const std::string sym = text::to_upper(p.symbol.empty() ? symbol : p.symbol);
      const int s = std::clamp(p.symbol_progress, 0, 100);
      long long c = 0;
      {
        auto g = co_await sh->lock.lock();
        c = sh->completed;
      }
      const double n = static_cast<double>(std::max<long long>(1, sh->total));
      const int pct = std::min(90, 35 + static_cast<int>(std::nearbyint((static_cast<double>(c) + s / 100.0) / n * 55.0)));
      Json extra{{"completed", c}, {"total", sh->total}, {"symbol", sym}, {"detail", detail}};
      if (p.detail_current) extra["detail_current"] = *p.detail_current;
      if (p.detail_total) extra["detail_total"] = *p.detail_total;
      if (p.detail_unit) extra["detail_unit"] = *p.detail_unit;
      co_await sh->progress.emit(pct, "running_symbols", std::move(extra));
    };
  SingleBacktestOutcome out =
      co_await run_single_backtest(symbol, start, end, *dh, *run_config, *training_config, log, std::move(on_symbol));
  {
    auto g = co_await sh->lock.lock();
    const long long c = ++sh->completed;
    const long long n = std::max<long long>(1, sh->total);
    const int pct = std::min(90, 35 + static_cast<int>(std::floor(static_cast<double>(c) / n * 55.0)));
    Json extra{{"completed", c}, {"total", sh->total}, {"symbol", symbol}, {"detail", "symbol_completed"}};
    co_await sh->progress.emit(pct, "running_symbols", std::move(extra));
  }
  co_return out;
}

asio::awaitable<BacktestRunOutput> btrun_main(BacktestRunRequest req, BacktestRunnerEnv env) {
  Clock& clock = env.clock ? *env.clock : system_clock();
  // 1. Run id, run log and the run's logger.
  const std::string run_id = req.run_id_for_log && !req.run_id_for_log->empty()
                                 ? *req.run_id_for_log
                                 : "run_" + btrun_utc_stamp(clock.now_ms(), "%Y%m%d%H%M%S");
  // The log folder is pruned and the file opened off the loop.
  auto open_log = [&run_id] { return setup_backtest_run_logging(run_id); };
  LogSinkPtr run_sink = co_await run_blocking(std::move(open_log));  // a local first (g++ 12)
  BtRunLogGuard guard{std::move(run_sink)};
  std::shared_ptr<spdlog::logger> log = std::make_shared<BtRunStampedLogger>("backtest.run", run_id);
  // Records below what the run's file keeps are not formatted at all (an optimiser trial keeps
  // warnings only), and the strategy's debug-only work stays off.
  if (guard.sink) log->set_level(guard.sink->level());
  BtRunProgress progress{req.progress_cb, log};
  BacktestRunOutput out;

  // 2-3. Reload, then a deep copy of CONFIG as the base.
  co_await progress.emit(3, "preparing_config");
  const Json overrides = req.temp_config_overrides.is_object() ? req.temp_config_overrides : Json::object();
  const Json* quiet_flag = cfg_find(overrides, "optimizer_runtime.quiet_logging");
  QuietConfigLogs quiet;
  if (quiet_flag && cfg_truthy(*quiet_flag)) quiet = quiet_config_logs();
  if (env.reload_config) env.reload_config(quiet);
  else load_config(false, quiet);
  const Json base = CONFIG();

  // 4. The effective context.
  Json ctx = build_bt_effective_context(base, overrides, req.apply_symbol_cards);
  const std::string strategy = cfg_get_nonblank(ctx, "active_strategy", "pivot_breakout");
  const std::string tf = cfg_get_nonblank(ctx, "active_tf", "5m");
  const Json strategy_node = ctx.value("effective_strategy_node", Json::object());
  Json run_config = ctx.value("run_config", Json::object());
  Json training_config = ctx.value("training_config", Json::object());
  if (!run_config.is_object()) run_config = Json::object();
  if (!training_config.is_object()) training_config = Json::object();

  // 5.
  btrun_report_meta(run_config)["filters_enabled"] = ctx.value("effective_filters", Json::object());
  btrun_report_meta(run_config)["apply_symbol_cards"] = req.apply_symbol_cards;

  // 6. The snapshot, dumped and written off the loop (nothing touches the context meanwhile).
  // The folder is asked there too: its lock is held while a run's log folder is pruned.
  auto write_snapshot = [&ctx, &req, now = clock.now_ms()] {
    return _write_bt_effective_snapshot(ctx, backtest_logs_dir(), req.start_date_str, req.end_date_str, req.symbols,
                                        now);
  };
  const std::optional<std::string> snapshot = co_await run_blocking(std::move(write_snapshot));
  if (snapshot) {
    for (Json* cfg : {&run_config, &training_config}) {
      Json& meta = btrun_report_meta(*cfg);
      if (!meta["bt_effective_context"].is_object()) meta["bt_effective_context"] = Json::object();
      meta["bt_effective_context"]["effective_config_snapshot_file"] = *snapshot;
    }
    ctx["effective_config_snapshot_file"] = *snapshot;
  }

  // 7. Cards off.
  if (!req.apply_symbol_cards) {
    run_config["optimal_params_map"] = Json::object();
    training_config["optimal_params_map"] = Json::object();
    log->info("[CARDS] Символьные карты отключены для этого прогона БТ.");
  }

  // 8.
  {
    Json extra{{"strategy", strategy}, {"active_tf", tf}};
    co_await progress.emit(10, "preparing_config", std::move(extra));
  }
  btrun_log_config_lines(*log, ctx, strategy, tf, training_config, snapshot);

  // 9-10. The run's own candle store.
  DataHandler dh(run_config, log, clock, env.cache_dir);
  if (env.client_provider) dh.client_provider = env.client_provider;
  else dh.client_provider = []() { return get_binance_client(CONFIG()); };
  dh.request_delay = env.request_delay;
  dh.cache_executor = backtest_pool().executor();  // cache files are read and written off the loop
  {
    Json extra{{"total_symbols", req.symbols.size()}};
    co_await progress.emit(18, "loading_data", std::move(extra));
  }
  {
    const Json* timeout = cfg_child(run_config, "backtest_history_download_timeout_sec");
    const double limit = timeout && !timeout->is_null() ? json_to_double(*timeout).value_or(0.0) : 0.0;
    dh.history_download_timeout_sec = limit > 0 ? limit : 0.0;
    dh.history_segment_retries = static_cast<int>(btrun_positive_int(run_config, "backtest_history_segment_retries", 10));
    dh.history_segment_error_retries =
        static_cast<int>(btrun_positive_int(run_config, "backtest_history_segment_error_retries", 12));
    const int permits = static_cast<int>(
        std::max<long long>(1, btrun_positive_int(run_config, "backtest_data_handler_max_api_concurrency", 2)));
    dh.semaphore = std::make_shared<AsyncSemaphore>(permits);
    log->info("[BT][DATA] timeout_per_job={}, segment_retries={}, segment_error_retries={}, max_api_concurrency={}",
              limit > 0 ? json_scalar_text(*timeout) : std::string("off"), dh.history_segment_retries,
              dh.history_segment_error_retries, permits);
  }

  // 11. De-duplicated symbols.
  std::vector<std::string> symbols;
  {
    std::set<std::string> seen;
    for (const auto& s : req.symbols)
      if (!s.empty() && seen.insert(s).second) symbols.push_back(s);
  }
  if (symbols.empty()) {
    log->warn("[ABORT] Пустой список символов.");
    out.run_config = std::move(run_config);
    co_return out;
  }

  // 12. Prefetch start: warm-up days, and the training window whenever a symbol prepares a model.
  const long long warmup = _backtest_warmup_days(strategy_node);
  bool prepares_models = false;
  for (const auto& s : symbols)
    if (_should_initialize_ml_manager(run_config, s)) {
      prepares_models = true;
      break;
    }
  const long long weeks = _bt_ml_training_window(req.start_date_str, training_config, tf).weeks;
  const std::string prefetch = _resolve_prefetch_start_date(req.start_date_str, warmup, weeks, prepares_models);
  log->info("Загрузка данных: {} -> {}", prefetch, req.end_date_str);

  // 13-14. Symbols whose candles the share holds take them; the others load through the store
  // (and go into the share). The share is used on the run's loop only.
  std::shared_ptr<BacktestCandleShare> share = env.loop ? req.candle_share : nullptr;
  std::vector<std::string> to_load = symbols;
  std::map<std::string, std::shared_ptr<BacktestCandleShare::Entry>> shared_sets;
  std::vector<std::pair<std::string, std::shared_ptr<BacktestCandleShare::Slot>>> loading;
  std::vector<AsyncMutex::Guard> held;
  if (share) {
    std::vector<std::pair<std::string, std::string>> keys;  // key, symbol; locked in key order
    for (const auto& s : symbols) keys.emplace_back(s + "|" + prefetch + "|" + req.end_date_str, s);
    std::sort(keys.begin(), keys.end());
    std::set<std::string> load_now;
    for (const auto& [key, s] : keys) {
      std::shared_ptr<BacktestCandleShare::Slot>& slot = share->slots[key];
      if (!slot) slot = std::make_shared<BacktestCandleShare::Slot>();
      auto kept = slot;
      AsyncMutex::Guard g = co_await kept->lock.lock();
      if (kept->entry) {
        shared_sets[s] = kept->entry;
        continue;
      }
      held.push_back(std::move(g));
      loading.emplace_back(s, kept);
      load_now.insert(s);
    }
    to_load.clear();
    for (const auto& s : symbols)
      if (load_now.count(s)) to_load.push_back(s);
    for (const auto& [s, e] : shared_sets) {
      // The run's own copy is made on the pool (the shared frame is read-only).
      std::shared_ptr<const frame::Frame> from = e->m1;
      auto copy_frame = [from] { return frame::Frame(*from); };
      frame::Frame own = co_await run_blocking_on(backtest_pool().executor(), std::move(copy_frame));
      dh.symbol_data_m1[s] = std::move(own);
      for (const auto& [sym, f] : e->symbol_info) dh.symbol_info.try_emplace(sym, f);
    }
  }
  if (!to_load.empty()) {
    co_await dh.initialize_data(to_load, "1m", prefetch, req.end_date_str);
    // A load that outran the download time limit is left out of this run; the store is the run's own.
    co_await dh.stop_background_downloads();
  }
  if (share) {
    if (!to_load.empty()) ++share->loads;
    for (const auto& [s, slot] : loading) {
      auto it = dh.symbol_data_m1.find(s);
      if (it == dh.symbol_data_m1.end() || it->second.empty()) continue;
      dh._ensure_datetime_index(it->second);
      auto e = std::make_shared<BacktestCandleShare::Entry>();
      const frame::Frame* loaded = &it->second;  // the run's own store: untouched while the copy runs
      auto share_frame = [loaded] { return std::make_shared<const frame::Frame>(*loaded); };
      e->m1 = co_await run_blocking_on(backtest_pool().executor(), std::move(share_frame));
      e->symbol_info = dh.symbol_info;
      slot->entry = e;
      shared_sets[s] = e;
    }
    held.clear();
    if (!shared_sets.empty()) {
      DataHandler* store = &dh;
      dh.shared_history_frame = [shared_sets, store](const std::string& symbol,
                                                     const Json& config) -> std::shared_ptr<const frame::Frame> {
        auto it = shared_sets.find(symbol);
        return it == shared_sets.end() ? nullptr : it->second->history_frame(*store, symbol, config);
      };
    }
  }
  {
    Json extra{{"total_symbols", symbols.size()}};
    co_await progress.emit(30, "loading_data_completed", std::move(extra));
  }
  btrun_put_symbol_info(run_config, dh);
  btrun_put_symbol_info(training_config, dh);

  // 15. Symbols with candles.
  std::vector<std::string> testable;
  for (const auto& s : symbols) {
    auto it = dh.symbol_data_m1.find(s);
    if (it != dh.symbol_data_m1.end() && !it->second.empty()) testable.push_back(s);
  }
  if (testable.empty()) {
    log->warn("[ABORT] Нет доступных данных для выбранных символов.");
    out.run_config = std::move(run_config);
    co_return out;
  }

  // 16-17. Every symbol at once.
  auto sh = std::make_shared<BtRunShared>();
  sh->total = static_cast<long long>(testable.size());
  sh->progress = progress;
  {
    Json extra{{"completed", 0}, {"total", sh->total}, {"detail", "symbol_prepare"}};
    co_await progress.emit(35, "running_symbols", std::move(extra));
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, btrun_symbol(sh, std::string(), std::string(), std::string(), &dh,
                                                      &run_config, &training_config, log),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(testable.size());
  for (const auto& s : testable)
    ops.push_back(asio::co_spawn(
        ex, btrun_symbol(sh, s, req.start_date_str, req.end_date_str, &dh, &run_config, &training_config, log),
        asio::deferred));
  auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  // 18. Skipped symbols and the results.
  std::vector<BacktestResult> results;
  for (auto& o : outcomes) {
    if (auto* doc = std::get_if<BacktestErrorDoc>(&o)) {
      const std::string what = !doc->message.empty() ? doc->message : !doc->error.empty() ? doc->error : "error";
      log->warn("[BT][SKIP] {}: {}{}", doc->symbol.empty() ? std::string("?") : doc->symbol, what,
                doc->error_reason.empty() ? std::string() : " (reason=" + doc->error_reason + ")");
      out.skipped.push_back(std::move(*doc));
    } else {
      results.push_back(std::move(std::get<BacktestResult>(o)));
    }
  }
  results = _dedup_results_by_symbol_tf(std::move(results), tf);

  // 19-21. Summaries.
  btrun_report_meta(run_config)["independent_summary"] = _build_independent_summary(results);
  {
    Json extra{{"completed", results.size()}, {"total", sh->total}};
    co_await progress.emit(92, "building_report", std::move(extra));
  }
  std::string mode = text::to_lower(text::trim(json_scalar_text(ctx.value("execution_mode", Json()))));
  if (mode.empty()) mode = text::to_lower(text::trim(cfg_get<std::string>(run_config, "backtest_settings.execution_mode", "")));
  if (mode.empty()) mode = "independent";
  if (mode == "portfolio_overlay_fixed") {
    double capital = cfg_get<double>(run_config, "backtest_initial_capital", 0.0);
    if (!(capital != 0.0)) capital = 1000.0;
    double leverage = cfg_get<double>(run_config, "leverage", 0.0);
    if (!(leverage != 0.0)) leverage = 1.0;
    btrun_report_meta(run_config)["portfolio_overlay"] =
        _build_portfolio_overlay_fixed(results, capital, leverage, req.start_date_str, run_config);
  } else {
    btrun_report_meta(run_config).erase("portfolio_overlay");
  }

  // 22.
  {
    const Json* thr = cfg_child(ctx, "effective_ml_threshold");
    if (thr && thr->is_number())
      log->info("[PB][ML][{}] Runtime threshold: {:.2f}{}", tf, thr->get<double>(),
                cfg_truthy(ctx.value("effective_use_calibrated", Json(false))) ? " (cal.)" : "");
    else
      log->info("[PB][ML][{}] Runtime threshold: N/A", tf);
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(r.symbol);
    log->info("[COLLECT][{}] Собрано результатов: {} / {} — {}", tf, results.size(), sh->total, btrun_join(names));
  }

  // 23. The report pages into the run log.
  if (!results.empty() && log->should_log(spdlog::level::info)) {
    Json docs = Json::array();
    for (const auto& r : results) docs.push_back(r.to_json());
    const std::vector<std::string> pages = generate_final_report(docs, run_config, req.start_date_str, req.end_date_str);
    for (std::size_t i = 0; i < pages.size(); ++i) log->info("{}{}", i == 0 ? "\n" : "", pages[i]);
  }

  // 24-25.
  {
    Json extra{{"completed", results.size()}, {"total", sh->total}};
    co_await progress.emit(97, "runner_completed", std::move(extra));
  }
  out.results = std::move(results);
  out.run_config = std::move(run_config);
  // The run's own candles are freed on the pool; the run log is detached off the loop (its lock
  // may be held by another run's setup meanwhile).
  destroy_on(backtest_pool().executor(), std::make_pair(std::move(dh.symbol_data_m1), std::move(dh.symbol_data_by_tf)));
  auto close_log = [&guard] {
    remove_backtest_run_logging(guard.sink);
    guard.sink = nullptr;
  };
  co_await run_blocking(std::move(close_log));
  co_return out;
}

}  // namespace

std::shared_ptr<const frame::Frame> BacktestCandleShare::Entry::history_frame(DataHandler& dh, const std::string& symbol,
                                                                              const Json& config) {
  const std::string key = dh.history_frame_key(&config);
  std::promise<std::shared_ptr<const frame::Frame>> mine;
  std::shared_future<std::shared_ptr<const frame::Frame>> ready;
  bool build = false;
  {
    std::lock_guard lk(mu);
    auto it = frames.find(key);
    if (it == frames.end()) {
      ready = mine.get_future().share();
      frames.emplace(key, ready);
      build = true;
      ++builds;
    } else {
      ready = it->second;
    }
  }
  if (!build) {
    try {
      return ready.get();
    } catch (...) {
      return nullptr;  // its build failed or was stopped: the caller builds its own
    }
  }
  try {
    std::optional<frame::Frame> f = dh.get_history_signal_frame(symbol, m1.get(), &config);
    std::shared_ptr<const frame::Frame> out = f ? std::make_shared<const frame::Frame>(std::move(*f)) : nullptr;
    mine.set_value(out);
    return out;
  } catch (...) {
    {
      std::lock_guard lk(mu);
      frames.erase(key);
    }
    mine.set_exception(std::current_exception());
    throw;
  }
}

bool _flag_on(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    static const std::set<std::string> on = {"true", "on", "yes", "1", "enabled", "enable"};
    return on.count(text::to_lower(text::trim(v.get<std::string>()))) > 0;
  }
  return false;
}

long long _backtest_warmup_days(const Json& strategy_node) {
  const Json* lookback = cfg_find(strategy_node, "level_finding.lookback_period");
  if (!lookback) return 96;
  const auto l = json_to_double(*lookback);
  if (!l || !std::isfinite(*l)) return 20;
  const double bars = *l == 0 ? 192.0 : *l;
  return std::max<long long>(20, static_cast<long long>(std::floor(bars / 2.0)));
}

std::string _resolve_prefetch_start_date(const std::string& start_date_str, long long backtest_warmup_days,
                                         long long training_weeks, bool prepares_models) {
  const auto s = frame::parse_utc(text::trim(start_date_str));
  if (!s) throw std::invalid_argument("bad start date '" + start_date_str + "'");
  const int64_t day = frame::floor_to_day(*s);
  int64_t first = day - backtest_warmup_days * frame::DAY_MS;
  if (prepares_models) first = std::min<int64_t>(first, day - training_weeks * 7 * frame::DAY_MS);
  return frame::format_utc(first, false).substr(0, 10);
}

std::vector<BacktestResult> _dedup_results_by_symbol_tf(std::vector<BacktestResult> results,
                                                        const std::string& default_tf) {
  std::vector<BacktestResult> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& r : results) {
    const Json* level_tf = cfg_find(r.parameters, "level_finding.timeframe");
    std::string t = level_tf && !level_tf->is_null() ? json_scalar_text(*level_tf) : std::string();
    if (t.empty()) t = default_tf;
    if (seen.insert({r.symbol, t}).second) out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<BacktestRunOutput> main_backtest_runner(BacktestRunRequest req, BacktestRunnerEnv env) {
  auto here = co_await asio::this_coro::executor;
  if (env.loop && env.loop != here) {
    // Driven on the loop that owns the store, the exchange client and CONFIG.
    auto loop = env.loop;
    BacktestRunOutput out = co_await asio::co_spawn(loop, btrun_main(std::move(req), std::move(env)), asio::use_awaitable);
    co_return out;
  }
  BacktestRunOutput out = co_await btrun_main(std::move(req), std::move(env));
  co_return out;
}

BacktestRunner make_backtest_runner(BacktestRunnerEnv env) {
  return [env](BacktestRunRequest req) { return main_backtest_runner(std::move(req), env); };
}

void set_backtest_runner(BacktestRunner runner) { btrun_installed() = std::move(runner); }

const BacktestRunner& installed_backtest_runner() {
  if (!btrun_installed()) throw std::runtime_error("backtest runner is not available");
  return btrun_installed();
}

void set_backtest_report_builder(BacktestReportBuilder builder) { btrun_report_builder() = std::move(builder); }

BacktestReportBuilder backtest_report_builder() {
  if (btrun_report_builder()) return btrun_report_builder();
  return [](const Json& results, const Json& cfg, const std::string& s, const std::string& e) {
    return generate_final_report(results, cfg, s, e);
  };
}

}  // namespace qb
