// One symbol's backtest inside a run.
#include "backtest/engine/run_single_backtest.hpp"

#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_ml.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"
#include "trading/entry/trade_planner.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <set>

namespace qb {

// Runs one symbol's backtest from raw configuration to a result or an error document. The run
// works on its own configuration copies, fetches exchange filters and candles, settles the entry
// timeframe, merges the symbol's tuned parameters, rebuilds the effective context, prepares an ML
// model if the filter is on, and then runs the engine on the backtest pool while progress returns
// to the caller's loop. The helpers edit the JSON in place, so their order matters. Cancellation
// leaves as an exception; other standard exceptions during the run become an error document, whose
// empty optional fields are left out.
Json BacktestErrorDoc::to_json() const {
  Json j = {{"symbol", symbol}, {"error", error}};
  if (!error_reason.empty()) j["error_reason"] = error_reason;
  if (!message.empty()) j["message"] = message;
  if (!ml_model_diag.is_null()) j["ml_model_diag"] = ml_model_diag;
  return j;
}

// Creates each missing level and replaces one that is not an object, so the caller can write
// through the reference at once. The reference is lost when run_config is assigned anew.
Json& _get_pb_root(Json& run_config) {
  if (!run_config.is_object()) run_config = Json::object();
  Json& sc = run_config["strategies_config"];
  if (!sc.is_object()) sc = Json::object();
  Json& root = sc["pivot_breakout"];
  if (!root.is_object()) root = Json::object();
  return root;
}

// Without a node for the timeframe the root itself is returned, which lets a flat configuration
// work; writes through the result then land in the root.
Json& _get_pb_tf_node(Json& root, const std::string& tf) {
  for (const std::string& key : {tf, text::to_lower(tf), text::to_upper(tf)}) {
    auto it = root.find(key);
    if (it != root.end() && it->is_object()) return *it;
  }
  return root;
}

namespace {

// The first key holding an object wins; a key with another kind of value is passed over. The
// pointer is good only while m is unchanged.
const Json* find_mapping(const Json& m, const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string& key : {a, b, c}) {
    auto it = m.find(key);
    if (it != m.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Looks up the card by symbol, then by timeframe, each in several letter cases. No map, symbol or
// card leaves run_config as it is; an exception midway is logged and keeps what was already
// merged.
void _apply_optimal_params_for_symbol(const std::string& symbol, const std::string& tf, Json& run_config) {
  if (!run_config.is_object()) return;
  auto map_it = run_config.find("optimal_params_map");
  if (map_it == run_config.end() || !map_it->is_object() || map_it->empty()) return;
  const Json* by_tf = find_mapping(*map_it, symbol, text::to_upper(symbol), text::to_lower(symbol));
  if (!by_tf) return;
  const Json* card = find_mapping(*by_tf, text::to_lower(tf), text::to_upper(tf), tf);
  if (!card) return;
  const Json card_copy = *card;  // the map lives in run_config, which is changed below
  try {
    // The short key wins over the long one; it is given twice because the helper takes three.
    const Json* pb = find_mapping(card_copy, "pb", "pb", "pivot_breakout");
    if (pb) _deep_update(_get_pb_root(run_config), *pb);
    auto ml_it = card_copy.find("ml");
    if (ml_it == card_copy.end() || !ml_it->is_object()) return;
    const Json& ml = *ml_it;
    Json& params = run_config["ml_params"];
    if (!params.is_object()) params = Json::object();
    // Builds ml_params.runtime.pivot_breakout.by_tf.<tf> on demand. It is called only when there
    // is a value to store, so a card without ML values leaves no empty nodes.
    auto node_for_tf = [&]() -> Json& {
      Json* n = &params;
      for (const char* k : {"runtime", "pivot_breakout", "by_tf"}) {
        Json& next = (*n)[k];
        if (!next.is_object()) next = Json::object();
        n = &next;
      }
      Json& t = (*n)[text::to_lower(tf)];
      if (!t.is_object()) t = Json::object();
      return t;
    };
    if (auto it = ml.find("threshold"); it != ml.end() && it->is_number()) {
      node_for_tf()["threshold"] = *it;
      // The card always sets the timeframe's own threshold, but the general one only when it is
      // absent or null, so an explicit setting survives.
      if (!params.contains("prediction_threshold") || params["prediction_threshold"].is_null())
        params["prediction_threshold"] = *it;
    }
    if (auto it = ml.find("calibrated_threshold"); it != ml.end() && it->is_number())
      node_for_tf()["calibrated_threshold"] = *it;
    if (auto it = ml.find("use_calibrated"); it != ml.end()) {
      const Json& v = *it;
      // Any JSON kind is reduced to a flag: a nonzero number, a non-empty text and a non-empty
      // container are true; null is false.
      bool b = v.is_boolean() ? v.get<bool>()
               : v.is_number() ? v.get<double>() != 0.0
               : v.is_string() ? !v.get<std::string>().empty()
                               : !(v.is_null() || v.empty());
      node_for_tf()["use_calibrated"] = b;
    }
  } catch (const std::exception& e) {
    spdlog::debug("[{}] Ошибка применения optimal_params_map: {}", symbol, e.what());
  }
}

Json single_backtest_to_json(const SingleBacktestOutcome& outcome) {
  // An outcome that is not a result must hold the error document, otherwise std::get throws.
  if (const auto* r = std::get_if<BacktestResult>(&outcome)) return r->to_json();
  return std::get<BacktestErrorDoc>(outcome).to_json();
}

// Brings both spellings to number then unit: " M15 " gives "15m", "h4" gives "4h", and "15m"
// stays. Empty input gives "1m"; unknown forms come back only trimmed and in lower case.
std::string _norm_tf(const std::string& tf_in) {
  std::string tf = text::to_lower(text::trim(tf_in));
  if (tf.empty()) return "1m";
  if ((tf[0] == 'm' || tf[0] == 'h') && tf.size() > 1 &&
      std::all_of(tf.begin() + 1, tf.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return tf.substr(1) + tf[0];
  return tf;
}

namespace {

// Asio reports a cancelled operation as a system_error with this code. The catch blocks ask here
// so that they do not swallow a cancellation as an ordinary failure.
bool rsb_is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// The entry timeframe of a strategy root: active_tf, entry_logic.timeframe, level_finding.timeframe, "1m".
std::string rsb_entry_tf(const Json& root) {
  // A null or blank value does not end the search: a blank active_tf with entry_logic.timeframe
  // "M5" gives "5m".
  for (const char* path : {"active_tf", "entry_logic.timeframe", "level_finding.timeframe"})
    if (const Json* v = cfg_find(root, path); v && !v->is_null()) {
      const std::string t = text::trim(json_scalar_text(*v));
      if (!t.empty()) return _norm_tf(t);
    }
  return "1m";
}

// The root's active_tf and entry_logic.timeframe of the symbol's strategy node.
void rsb_set_tf(Json& config, const std::string& tf) {
  Json& root = _get_pb_root(config);
  root["active_tf"] = tf;
  // May be the root itself when the timeframe has no node; the entry timeframe is then written
  // there.
  Json& node = _get_pb_tf_node(root, tf);
  Json& el = node["entry_logic"];
  if (!el.is_object()) el = Json::object();
  el["timeframe"] = tf;
}

// Replaces the whole symbol_info with what the handler holds, for all its symbols and not just the
// current one.
void rsb_put_symbol_info(Json& config, const DataHandler& dh) {
  Json info = Json::object();
  for (const auto& [sym, f] : dh.symbol_info) info[sym] = f.to_json();
  config["symbol_info"] = std::move(info);
}

// The configured choice goes from the timeframe's map entry to stop_tf to atr_timeframe. Without
// one, short entries get a wider stop timeframe: 5m gives 15m, 15m gives 1h, and others use their
// own. Configured texts are returned without normalising.
std::string rsb_stop_tf(const Json& config, const std::string& tf) {
  const Json* ss = cfg_find(config, "advanced_settings.smart_stop_loss");
  if (ss && ss->is_object()) {
    if (const Json* map = cfg_child_obj(*ss, "stop_tf_map"))
      for (const std::string& k : {text::to_lower(tf), text::to_upper(tf)})
        if (const Json* v = cfg_child(*map, k); v && !v->is_null() && !json_scalar_text(*v).empty())
          return json_scalar_text(*v);
    for (const char* k : {"stop_tf", "atr_timeframe"})
      if (const Json* v = cfg_child(*ss, k); v && !v->is_null() && !json_scalar_text(*v).empty())
        return json_scalar_text(*v);
  }
  if (tf == "1m" || tf == "3m" || tf == "5m") return "15m";
  if (tf == "15m") return "1h";
  return tf;
}

// The engine's run on the pool; the engine is freed there as well, where its memory was taken.
boost::asio::awaitable<BacktestResult> rsb_run_and_free(std::unique_ptr<BacktesterEngine>& engine) {
  // If the run throws, the reset below is not reached and the engine stays with the caller, which
  // frees it.
  BacktestResult result = co_await engine->run_backtest();
  engine.reset();
  co_return result;
}

}  // namespace

bool _ml_filter_on(const Json& run_config, const std::string& symbol) {
  // The switches the strategy composes for its gate, read by the same test.
  Json probe_cfg = run_config.is_object() ? run_config : Json::object();
  try {
    // A throwaway strategy that only answers the switch question. It works on the local copy, so
    // the caller's configuration cannot be changed through it.
    PivotBreakoutStrategy probe(probe_cfg, nullptr, false, get_logger("backtest_ml_probe"));
    probe.process_config = &probe_cfg;
    return PivotBreakoutStrategy::ml_filter_switch_on(probe._filter_switches(text::to_upper(symbol), probe_cfg));
  } catch (const std::exception&) {
    // If the probe fails, the plain filters_enabled object decides; without one the filter counts
    // as off.
    const Json* fe = cfg_child_obj(probe_cfg, "filters_enabled");
    return fe && PivotBreakoutStrategy::ml_filter_switch_on(*fe);
  }
}

// Wider than the filter test: the optimizer settings can ask for a manager while the filter is
// off. That alone does not start the ML step, which depends on the filter.
bool _should_initialize_ml_manager(const Json& run_config, const std::string& symbol) {
  if (_ml_filter_on(run_config, symbol)) return true;
  if (cfg_get<bool>(run_config, "optimizer_runtime.use_existing_model_only", false)) return true;
  if (cfg_get<bool>(run_config, "optimizer_runtime.train_if_missing_once", false)) return true;
  const std::string mode = text::to_lower(text::trim(cfg_get<std::string>(run_config, "optimizer_runtime.mode", "")));
  return mode == "with_ml_existing" || mode == "with_ml_train_if_missing";
}

// The result is stored inside the run's own report_meta; with the configurations left in, the
// configuration would carry copies of itself.
Json _bt_effective_context_diagnostics_only(const Json& context) {
  Json out = Json::object();
  if (!context.is_object()) return out;
  static const std::set<std::string> kLeftOut = {"run_config", "training_config", "risk_management_node",
                                                 "effective_strategy_node", "effective_strategy_root"};
  for (const auto& [k, v] : context.items())
    if (!kLeftOut.count(k)) out[k] = v;
  return out;
}

// Does nothing without a callback. The percentage is held within 0 to 100 and a blank detail
// becomes "symbol_prepare".
boost::asio::awaitable<void> _emit_symbol_progress(const BacktesterEngine::ProgressCallback& cb, spdlog::logger& log,
                                                   int symbol_progress, std::string detail,
                                                   const std::string& current_symbol,
                                                   std::optional<long long> detail_current,
                                                   std::optional<long long> detail_total,
                                                   std::optional<std::string> detail_unit) {
  if (!cb) co_return;
  SymbolProgress p;
  p.symbol = text::to_upper(current_symbol);
  p.symbol_progress = std::clamp(symbol_progress, 0, 100);
  p.detail = text::to_lower(text::trim(detail));
  if (p.detail.empty()) p.detail = "symbol_prepare";
  p.detail_current = detail_current;
  p.detail_total = detail_total;
  if (detail_unit) p.detail_unit = text::to_lower(*detail_unit);
  try {
    co_await cb(std::move(p));
  } catch (const std::exception& e) {
    // Progress is only information, so a failing callback does not end the backtest, but a
    // cancellation must still get through.
    if (rsb_is_cancellation(e)) throw;
    log.debug("[BT][PROGRESS] symbol callback failed: {}", e.what());
  }
}

// The form without a signal observer. The data handler and both configurations are passed by
// reference and must live until the awaited run ends.
boost::asio::awaitable<SingleBacktestOutcome> run_single_backtest(std::string symbol, std::string start_date_str,
                                                                  std::string end_date_str, DataHandler& dh,
                                                                  const Json& run_config, const Json& training_config,
                                                                  std::shared_ptr<spdlog::logger> logger_adapter,
                                                                  BacktesterEngine::ProgressCallback progress_cb) {
  BacktesterEngine::SignalObserver none;
  auto run = run_single_backtest(std::move(symbol), std::move(start_date_str), std::move(end_date_str), dh, run_config,
                                 training_config, std::move(logger_adapter), std::move(progress_cb), std::move(none));
  co_return co_await std::move(run);
}

boost::asio::awaitable<SingleBacktestOutcome> run_single_backtest(std::string symbol, std::string start_date_str,
                                                                  std::string end_date_str, DataHandler& dh,
                                                                  const Json& run_config, const Json& training_config,
                                                                  std::shared_ptr<spdlog::logger> logger_adapter,
                                                                  BacktesterEngine::ProgressCallback progress_cb,
                                                                  BacktesterEngine::SignalObserver on_signal) {
  auto log = logger_adapter ? logger_adapter : get_logger("run_single_backtest");
  // Captures locals by reference, so each call must be awaited within this function.
  auto emit = [&](int pct, const char* detail) -> boost::asio::awaitable<void> {
    std::string d = detail;
    co_await _emit_symbol_progress(progress_cb, *log, pct, std::move(d), symbol);
  };

  // 1-4. The symbol's own configurations.
  log->info("--- Запуск бэктеста для {} с {} по {} ---", symbol, start_date_str, end_date_str);
  // All later edits go to these copies; the caller's configurations stay unchanged for other
  // symbols.
  Json run_cfg = run_config.is_object() ? run_config : Json::object();
  Json train_cfg = training_config.is_object() ? training_config : Json::object();
  const std::string models_dir = _apply_backtest_ml_models_dir(run_cfg);
  _apply_backtest_ml_models_dir(train_cfg);
  (void)_get_backtest_ml_reuse_tolerance_hours(run_cfg);
  co_await emit(5, "symbol_prepare");

  // Asked when the caller is cancelled: training and the engine stop on the pool within moments.
  std::stop_source stop;
  // A catch block cannot contain co_await, so the text is carried out of it and reported after the
  // try.
  std::string failure;
  try {
    // 5-6. Exchange filters and minute candles.
    std::vector<std::string> just_this{symbol};
    co_await dh.initialize_symbol_info(std::move(just_this));
    rsb_put_symbol_info(run_cfg, dh);
    rsb_put_symbol_info(train_cfg, dh);
    auto m1 = dh.symbol_data_m1.find(symbol);
    // Missing and empty candle data are treated alike, and end the run before any model work or
    // engine is started.
    if (m1 == dh.symbol_data_m1.end() || m1->second.empty()) {
      log->warn("[{}] Нет данных M1 для периода — пропуск символа.", symbol);
      co_return BacktestErrorDoc{symbol, "no_m1_data", "", "", nullptr};
    }
    // Sorted here, on the loop: the pool's threads only read the store.
    dh._ensure_datetime_index(m1->second);

    // 7-9. Entry timeframe, the symbol's card, the timeframe again.
    std::string tf = rsb_entry_tf(_get_pb_root(run_cfg));
    // Written before the card is merged, so that the root and node already agree on the timeframe
    // used for the lookup.
    rsb_set_tf(run_cfg, tf);
    _apply_optimal_params_for_symbol(symbol, tf, run_cfg);
    // The card may bring its own active_tf or entry timeframe; the second write keeps the one
    // under which the card was found.
    rsb_set_tf(run_cfg, tf);

    // 10-11. The symbol's effective context.
    const Json* apply = cfg_find(run_cfg, "report_meta.apply_symbol_cards");
    // Cards apply unless the setting is present and false; absent or null means yes.
    const bool apply_cards = apply && !apply->is_null() ? cfg_truthy(*apply) : true;
    const Json ctx = build_bt_effective_context(run_cfg, Json::object(), apply_cards);
    // The context may supply rebuilt configurations. A missing one leaves the current copy in
    // place.
    if (const Json* rc = cfg_child_obj(ctx, "run_config")) run_cfg = *rc;
    if (const Json* tc = cfg_child_obj(ctx, "training_config")) train_cfg = *tc;
    // A replaced configuration need not contain what was put in earlier, so the symbol info and
    // the models folder are set again.
    rsb_put_symbol_info(run_cfg, dh);
    rsb_put_symbol_info(train_cfg, dh);
    _apply_backtest_ml_models_dir(run_cfg);
    _apply_backtest_ml_models_dir(train_cfg);
    // The context has the last word on the timeframe. It is normalised first because it serves as
    // a lookup key from here on.
    if (const Json* a = cfg_child(ctx, "active_tf"); a && !a->is_null() && !json_scalar_text(*a).empty())
      tf = _norm_tf(json_scalar_text(*a));
    rsb_set_tf(run_cfg, tf);
    const Json ctx_diag = _bt_effective_context_diagnostics_only(ctx);
    // Both copies get the same diagnostics, so training and the engine read one description of the
    // context.
    for (Json* c : {&run_cfg, &train_cfg}) {
      Json& rm = (*c)["report_meta"];
      if (!rm.is_object()) rm = Json::object();
      rm["bt_effective_context"] = ctx_diag;
    }

    // 12. Level and stop timeframes (for the consistency line).
    const Json& node = _get_pb_tf_node(_get_pb_root(run_cfg), tf);
    std::string level_tf = tf;
    if (const Json* l = cfg_find(node, "level_finding.timeframe"); l && !l->is_null() && !json_scalar_text(*l).empty())
      level_tf = json_scalar_text(*l);
    const std::string stop_tf = rsb_stop_tf(run_cfg, tf);
    log->info("[{}] Активный TF: {}", symbol, tf);

    // 13. The ML switches: one test, the strategy gate's own.
    const bool ml_on = _ml_filter_on(run_cfg, symbol);
    std::unique_ptr<MLManager> ml_manager;
    // The manager keeps a pointer to run_cfg, which is declared outside the try block and
    // therefore outlives it. When no manager is needed, the engine receives a null pointer.
    if (_should_initialize_ml_manager(run_cfg, symbol)) {
      EffectiveContextHooks hooks;
      hooks.build_context = [](const Json& c, bool cards) { return build_bt_effective_context(c, nullptr, cards); };
      hooks.build_fingerprint = [](const Json& c, const std::string& s) { return build_bt_model_fingerprint(c, s); };
      // The manager holds the run's configuration itself: what training records reaches the engine.
      ml_manager = std::make_unique<MLManager>(&run_cfg, log, std::move(hooks));
    }
    Json diag = _initial_ml_model_diag(ml_on, ml_manager != nullptr, models_dir, ctx_diag);

    // 14. The ML step.
    if (ml_on) {
      // The step carries pointers to this function's locals. They hold because it is awaited here,
      // and through them its changes to diag and the configurations are seen below.
      BacktestMlStep step;
      step.symbol = symbol;
      step.tf = tf;
      step.start_date_str = start_date_str;
      step.end_date_str = end_date_str;
      step.data_handler = &dh;
      step.ml_manager = ml_manager.get();
      step.run_config = &run_cfg;
      step.training_config = &train_cfg;
      step.diag = &diag;
      step.logger = log;
      // A copied stop_source shares its state, so a stop asked for on either one reaches both.
      step.stop = stop;
      step.progress = [&emit](int pct, std::string detail) -> boost::asio::awaitable<void> {
        co_await emit(pct, detail.c_str());
      };
      std::optional<BacktestErrorDoc> refused = co_await _prepare_backtest_ml_model(std::move(step));
      // A refusal ends the symbol with the step's own error document, before an engine is built.
      if (refused) co_return std::move(*refused);
    } else {
      // Moves the progress past the ML stage, so the bar continues from the same region with or
      // without a model.
      co_await emit(65, "ml_skipped");
    }

    // 15. The model's record in the context.
    {
      // Must come before the engine is built from run_cfg, so that its configuration holds the
      // model's record.
      Json& c = run_cfg["report_meta"]["bt_effective_context"];
      c["model_reuse_action"] = diag["action"];
      c["model_reuse_reason"] = diag["reason"];
      // The key is written only for a real hash; its absence means there was no fingerprint.
      if (!diag["fingerprint_hash"].is_null()) c["model_fingerprint_hash"] = diag["fingerprint_hash"];
    }

    // 16. The consistency line.
    {
      const Json* thr = cfg_find(run_cfg, "report_meta.ml_runtime.by_tf." + tf + ".threshold_effective");
      // Shown with two decimals, so 0.6 reads "0.60"; a missing or non-numeric threshold reads
      // "N/A".
      const std::string thr_text = thr && thr->is_number() ? text::fmt_fixed(thr->get<double>(), 2) : "N/A";
      std::vector<std::string> on;
      if (const Json* fe = cfg_child_obj(run_cfg, "filters_enabled"))
        for (const auto& [k, v] : fe->items())
          if (cfg_truthy(v)) on.push_back(k);
      // A fixed order makes the lines of different runs comparable, whatever the key order of the
      // configuration.
      std::sort(on.begin(), on.end());
      std::string joined;
      for (const auto& n : on) joined += (joined.empty() ? "" : ", ") + n;
      log->info("[CONSISTENCY] entry_tf={} | level_tf={} | stop_tf={} | ml_thr={} | filters_on=[{}]", tf, level_tf,
                stop_tf, thr_text, joined);
    }

    // 17. The engine: built here, run on the backtest pool; its bar events come back to this loop.
    co_await emit(80, "backtester_running");
    // Taken while still on the caller's loop; progress from the pool is sent back through it.
    auto loop = co_await boost::asio::this_coro::executor;
    BacktesterEngine::ProgressCallback forward;
    // Stays empty without a callback. The callback is captured by reference and belongs to this
    // coroutine, which waits for the engine to finish.
    if (progress_cb)
      forward = [&progress_cb, log, symbol](SymbolProgress p) -> boost::asio::awaitable<void> {
        co_await _emit_symbol_progress(progress_cb, *log, p.symbol_progress, p.detail, p.symbol.empty() ? symbol : p.symbol,
                                       p.detail_current, p.detail_total, p.detail_unit);
      };
    auto engine = std::make_unique<BacktesterEngine>(symbol, start_date_str, end_date_str, run_cfg, dh, ml_manager.get(),
                                                     log, progress_on_loop(loop, std::move(forward)));
    // No candle inside the engine's window: a skipped symbol, not a result without trades.
    if (m1->second.lower_bound(engine->end_date_dt + 1) <= m1->second.lower_bound(engine->start_date_dt)) {
      // Both searches stopped at the same place: candles at 100 and 160 with a window from 101 to
      // 159 both lead to 160. The +1 makes the end inclusive.
      engine.reset();
      co_await emit(95, "symbol_completed");
      log->warn("[{}] После обрезки по датам данных нет.", symbol);
      co_return BacktestErrorDoc{symbol, "no_window_data", "", "После обрезки по датам данных нет.", nullptr};
    }
    // These settings are made before the engine is handed over, while no pool thread is using it.
    engine->order_manager->planner().set_guard_executor(loop);
    engine->stop_token = stop.get_token();
    engine->signal_observer = std::move(on_signal);
    // The pool works through a reference to this pointer, so engine must not be touched here until
    // the wait is over.
    auto on_pool = run_on_backtest_pool(rsb_run_and_free(engine), stop);
    BacktestResult result = co_await std::move(on_pool);
    engine.reset();  // already freed unless its run failed

    // 18. The result.
    co_await emit(95, "symbol_completed");
    if (result.symbol.empty()) result.symbol = symbol;
    // Taken after the ML step, so it holds what that step recorded and not just the initial
    // values.
    result.ml_model_diag = diag;
    co_return result;
  } catch (const std::exception& e) {
    // Rethrown so that the caller sees a cancelled run and not a failed symbol.
    if (rsb_is_cancellation(e)) throw;
    failure = e.what();
  }
  // Reached only with a stored failure, since the other paths return or throw. The percentage
  // matches that of a completed symbol, and the detail text tells them apart.
  co_await emit(95, "symbol_failed");
  log->error("Ошибка в run_single_backtest() для {}: {}", symbol, failure);
  co_return BacktestErrorDoc{symbol, "Ошибка в run_single_backtest(): " + failure, "", "", nullptr};
}

}  // namespace qb
