// Training: raw signals from the strategy, features and labels, the booster, its files and passport.
#include "market/data_handler.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "signals/ml_booster.hpp"
#include "signals/ml_labels.hpp"
#include "signals/ml_manager.hpp"
#include "signals/ml_manager_detail.hpp"
#include "signals/training_replay_source.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <system_error>
#include <thread>

namespace qb {

using ml_detail::join_first;

namespace {

// Null, a non-object and {} are treated alike, so an empty section in the configuration falls
// through to the next source instead of hiding it.
bool non_empty_object(const Json* j) { return j && j->is_object() && !j->empty(); }

// The last resort, used when neither the training nor the manager section has a non-empty
// lgbm_params. It has no min_data_in_leaf; the leaf size check in training supplies one when the
// sample is small.
Json default_lgbm_params() {
  return Json{{"objective", "binary"},
              {"metric", Json::array({"binary_logloss", "auc", "aucpr"})},
              {"learning_rate", 0.05},
              {"num_leaves", 31},
              {"max_depth", 6},
              {"feature_fraction", 0.8},
              {"bagging_fraction", 0.8},
              {"bagging_freq", 1},
              {"lambda_l2", 5.0},
              {"is_unbalance", true},
              {"verbosity", -1},
              {"seed", 42}};
}

// Position 10 is the separator between date and time, which becomes the ISO "T". The fixed +00:00
// is right because the text is formatted in UTC.
std::string iso_ms(int64_t ms) { return frame::format_utc(ms, false).replace(10, 1, "T") + "+00:00"; }
std::string ymd(int64_t ms) { return frame::format_utc(ms, false).substr(0, 10); }
std::string ymd_hm(int64_t ms) { return frame::format_utc(ms, false).substr(0, 16); }

std::string num_text(double v) { return text::py_float(v); }

}  // namespace

namespace ml {

// Builds two parallel results: params, the string pairs handed to the booster, and effective, the
// typed JSON copy stored in the model's meta. A LightGBM key that is absent or not numeric is left
// out, so XGBoost's default holds. The counts pos and neg only feed the class weight.
XgbSetup xgb_params_from_lgbm(const Json& lgbm, long long pos, long long neg, int nthread) {
  XgbSetup s;
  auto num = [&](std::string_view k) -> std::optional<double> {
    const Json* v = cfg_child(&lgbm, k);
    return v ? json_to_double(*v) : std::nullopt;
  };
  auto put = [&](const std::string& k, const std::string& v) { s.params.emplace_back(k, v); };
  // Writes the string and the JSON copy together; a parameter added with put alone would be
  // missing from the meta.
  auto put_num = [&](const std::string& k, double v) {
    put(k, num_text(v));
    s.effective[k] = v;
  };
  // XGBoost expects a whole number here, so the value is converted first; one that checked_int
  // refuses becomes 0.
  auto put_int = [&](const std::string& k, double v) {
    const long long i = checked_int<long long>(v).value_or(0);
    put(k, std::to_string(i));
    s.effective[k] = i;
  };
  put("objective", "binary:logistic");
  s.effective["objective"] = "binary:logistic";
  // Leaf-wise growth on histograms, as LightGBM grows its trees.
  put("tree_method", "hist");
  put("grow_policy", "lossguide");
  s.effective["tree_method"] = "hist";
  s.effective["grow_policy"] = "lossguide";
  if (const Json* m = cfg_child(&lgbm, "metric")) {
    // The metric may be a single string or a list; wrapping the single one lets one loop handle
    // both.
    const Json list = m->is_array() ? *m : Json::array({*m});
    Json used = Json::array();
    for (const auto& x : list) {
      if (!x.is_string()) continue;
      const std::string t = x.get<std::string>();
      const std::string mapped = t == "binary_logloss" ? "logloss"
                                 : t == "auc"          ? "auc"
                                 : (t == "aucpr" || t == "average_precision") ? "aucpr"
                                 : t == "binary_error" ? "error"
                                                       : "";
      // Names without a counterpart are dropped rather than passed on to XGBoost. The kept ones
      // become repeated eval_metric pairs, which works because params is a list of pairs and not a
      // map.
      if (mapped.empty()) continue;
      put("eval_metric", mapped);
      used.push_back(mapped);
    }
    if (!used.empty()) s.effective["eval_metric"] = used;
  }
  if (auto v = num("learning_rate")) put_num("eta", *v);
  // Negative values are raised to 0, which XGBoost reads as no limit on leaves.
  if (auto v = num("num_leaves")) put_int("max_leaves", std::max(0.0, *v));
  if (auto v = num("max_depth")) put_int("max_depth", *v > 0 ? *v : 0.0);  // LightGBM's -1: no limit
  if (auto v = num("feature_fraction")) put_num("colsample_bytree", *v);
  const auto bag = num("bagging_fraction");
  const auto freq = num("bagging_freq");
  if (bag && freq && *freq > 0) put_num("subsample", *bag);  // LightGBM bags only with a positive frequency
  if (auto v = num("lambda_l2")) put_num("lambda", *v);
  if (auto v = num("lambda_l1")) put_num("alpha", *v);
  // Approximation: LightGBM bounds the rows of a leaf, XGBoost its hessian sum. A logistic row
  // weighs p(1-p) <= 0.25, so m rows weigh at most m / 4.
  if (auto v = num("min_data_in_leaf")) put_num("min_child_weight", *v * 0.25);
  // Weighs the positive class by the ratio of the classes: 20 wins and 80 losses give 80 / 20 = 4.
  // Without a positive row the weight is left out, which also avoids dividing by zero.
  const Json* unb = cfg_child(&lgbm, "is_unbalance");
  if (unb && json_to_bool(*unb).value_or(false) && pos > 0)
    put_num("scale_pos_weight", static_cast<double>(neg) / static_cast<double>(pos));
  if (auto v = num("seed")) put_int("seed", *v);
  // The first of the three keys with a value from 1 to 100000 wins. With num_boost_round = 0 and
  // n_estimators = 300 the result is 300; if none fits, the rounds keep the default of XgbSetup.
  for (const char* k : {"num_boost_round", "n_estimators", "num_iterations"})
    if (auto v = num(k); v && *v >= 1 && *v <= 100000) {
      s.rounds = static_cast<int>(*v);
      break;
    }
  put("verbosity", "0");
  s.effective["verbosity"] = 0;
  put("nthread", std::to_string(std::max(1, nthread)));
  s.effective["nthread"] = std::max(1, nthread);
  s.effective["num_boost_round"] = s.rounds;
  return s;
}

}  // namespace ml

int MLManager::training_nthread() {
  // The worker pool runs as many trainings at once as there are cores: one XGBoost thread each
  // never oversubscribes them (OpenMP threads that share a core spin and slow down badly).
  return 1;
}

// Replaces the whole passport, so a failure after a good training leaves none of the earlier
// fields behind. The lock is needed because both the worker thread and the coroutine come through
// here.
void MLManager::set_passport(const std::string& symbol, const std::string& tf, Json passport) {
  std::lock_guard lk(mu_);
  train_meta_[symbol + "|" + ml_norm_tf(tf)] = std::move(passport);
}

// Every failure passport has the same base fields, and extra is merged over them last, so an extra
// key with the same name wins. An extra that is not an object adds nothing.
void MLManager::record_train_failure(const std::string& symbol, const std::string& tf, const std::string& reason,
                                     Json extra) {
  Json p{{"ok", false},
         {"ts", now_iso()},
         {"symbol", text::to_upper(symbol)},
         {"tf", ml_norm_tf(tf)},
         {"failure_reason", reason}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  set_passport(symbol, tf, std::move(p));
}

// Walks down ml_params.runtime.pivot_breakout.by_tf.<tf>, creating what is missing, and changes
// the mapping in place. It must therefore run where the live configuration may be changed, not on
// the training worker.
void MLManager::write_runtime_threshold(Json& config, const std::string& tf, const Json& node) {
  if (!config.is_object()) config = Json::object();
  Json* n = &config;
  for (const std::string& k : {std::string("ml_params"), std::string("runtime"), std::string("pivot_breakout"),
                               std::string("by_tf"), ml_norm_tf(tf)}) {
    // A scalar or null found on the path is replaced by an object, since the next step could not
    // descend into it.
    Json& c = (*n)[k];
    if (!c.is_object()) c = Json::object();
    n = &c;
  }
  (*n)["threshold_effective"] = node.value("threshold_effective", Json(nullptr));
  // A threshold set by hand survives training. If the configuration has 0.7 and training selects
  // 0.62, threshold stays 0.7 and threshold_effective becomes 0.62; an absent or null threshold
  // takes 0.62 as well.
  if (!n->contains("threshold") || (*n)["threshold"].is_null()) (*n)["threshold"] = node.value("threshold_effective", Json(nullptr));
  if (!n->contains("use_calibrated")) (*n)["use_calibrated"] = false;
  (*n)["trained_range"] = node.value("trained_range", Json::array());
  (*n)["threshold_source"] = node.value("threshold_source", Json(nullptr));
}

// Prepares the data on the loop, trains on a worker and writes the configuration back on the loop.
// Strings are taken by value because the coroutine outlives the call expression. The mapping
// behind config_override must stay alive until the end, as it is written after the co_await, while
// data_handler is used only before it.
boost::asio::awaitable<bool> MLManager::train_for_symbol(std::string symbol, DataHandler& data_handler,
                                                         int64_t start_ms, int64_t end_ms, std::string tf_in,
                                                         TrainingSignalSourceFactory strategy_class,
                                                         Json* config_override) {
  const std::string tf = ml_norm_tf(tf_in);
  Json* train_cfg = config_override ? config_override : config_;
  std::optional<std::string> wrapper_error;
  try {
    // Checked before the costly history load. The exception is caught below and becomes a
    // train_wrapper_exception passport.
    if (!_model_paths(symbol, tf)) throw std::invalid_argument("symbol and timeframe must be letters and digits");
    std::optional<SignalFrame> hist;
    {
      // Puts the history load under the training's stop signal. The scope ends here, before the
      // coroutine suspends, and the worker opens one of its own.
      StopScope stop_scope(training_stop);
      hist = data_handler.get_history_signal_frame(text::to_upper(symbol), nullptr, train_cfg);
    }
    throw_if_stop_requested(training_stop);
    if (!hist || hist->empty()) {
      QB_LOG_ERROR(logger, "[{}] Не удалось получить данные для обучения.", symbol);
      record_train_failure(symbol, tf, "no_history", Json::object());
      co_return false;
    }
    // The binary searches below need ascending times. Where a time occurs twice, the later row is
    // kept.
    if (!hist->index_is_sorted_unique()) hist->sort_index_keep_last();
    const auto& idx = hist->index();
    // Both ends of the window are inclusive, and a and b form a half-open range. For times 10, 20,
    // 30, 40 with start 20 and end 30, a is 1 and b is 3, which gives two rows.
    const std::size_t a = static_cast<std::size_t>(std::lower_bound(idx.begin(), idx.end(), start_ms) - idx.begin());
    const std::size_t b = static_cast<std::size_t>(std::upper_bound(idx.begin(), idx.end(), end_ms) - idx.begin());
    // Also catches a start later than the end, so the slice and the subtraction below have at
    // least one row.
    if (a >= b) {
      QB_LOG_WARNING(logger, "[{}] Нет данных в окне обучения ({} → {}).", symbol, ymd(start_ms), ymd(end_ms));
      record_train_failure(symbol, tf, "empty_train_window", Json{{"train_start", iso_ms(start_ms)}, {"train_end", iso_ms(end_ms)}});
      co_return false;
    }
    const std::size_t rows = b - a;
    QB_LOG_INFO(logger, "[ML] Окно обучения {}/{}: {} → {}, баров={}", symbol, tf, ymd_hm(idx[a]), ymd_hm(idx[b - 1]),
                rows);
    auto window = std::make_shared<frame::Frame>(hist->slice(a, b));
    // Drops the full history before the long training, as the worker needs just the window. The
    // reference idx points into it and must not be used past this line.
    hist.reset();
    // The worker reads copies only: the loop goes on using (and changing) the live mappings.
    auto train_copy = std::make_shared<Json>(*train_cfg);
    // The manager's section is copied as well, because it serves as the fallback when train_cfg
    // has no ml_params of its own.
    auto mgr_ml = std::make_shared<Json>(config_->value("ml_params", Json::object()));
    const double tp_rr = cfg_get<double>(*config_, "tp_management.tp_rr_ratio", 2.0);
    // The captures are copies or shared pointers, so the job doesn't depend on the coroutine's
    // locals. The exception is this: the manager must outlive the job.
    auto work = [this, symbol, tf, window, train_copy, mgr_ml, tp_rr, strategy_class, stop = training_stop] {
      StopScope stop_scope(stop);
      return _run_training_sync(symbol, *window, tf, strategy_class, *train_copy, *mgr_ml, tp_rr);
    };
    TrainOutcome out;
    if (training_executor) out = co_await run_blocking_on(*training_executor, std::move(work));
    else out = co_await run_blocking(std::move(work));
    // A stop that arrives during training ends the coroutine here, before either configuration is
    // changed.
    throw_if_stop_requested(training_stop);
    // No passport is written here because the worker has already recorded the exact reason.
    if (!out.ok) co_return false;
    // Back on the loop: the runtime threshold goes into both configurations here.
    write_runtime_threshold(*config_, tf, out.runtime_node);
    // Without an override both pointers name the same mapping, and one write is enough.
    if (train_cfg != config_) write_runtime_threshold(*train_cfg, tf, out.runtime_node);
    const Json pass = get_last_train_meta(symbol, tf);
    const auto ts = frame::parse_utc(pass.value("train_start", std::string()));
    const auto te = frame::parse_utc(pass.value("train_end", std::string()));
    QB_LOG_INFO(logger, "[ML] Паспорт обучения сохранён: {}/{} ({} → {}, samples={}, features={}, thr={} (src={}))",
                symbol, tf, ts ? ymd(*ts) : "?", te ? ymd(*te) : "?", rows, pass.value("features_count", 0),
                num_text(pass.value("threshold", 0.0)), pass.value("threshold_source", std::string()));
    co_return true;
  } catch (const std::exception& e) {
    // Cancellation is not a failed training: it goes on to the caller and leaves no failure
    // passport.
    if (is_operation_aborted(std::current_exception())) throw;
    // The text is copied because it is used after the handler has ended, when the exception object
    // may be gone.
    wrapper_error = e.what();
  }
  QB_LOG_ERROR(logger, "[ML] Критическая ошибка train_for_symbol для {}/{}: {}", symbol, tf, *wrapper_error);
  record_train_failure(symbol, tf, "train_wrapper_exception", Json{{"error", *wrapper_error}});
  co_return false;
}

// Runs on the worker thread from raw signals to saved model. Expected dead ends record a passport
// with their reason and return an outcome whose ok is not set; other exceptions do the same in the
// handler at the end. The history must not be empty, which train_for_symbol has checked. Shared
// maps are written under mu_.
MLManager::TrainOutcome MLManager::_run_training_sync(const std::string& symbol, const frame::Frame& history,
                                                      const std::string& tf_in,
                                                      const TrainingSignalSourceFactory& strategy_class,
                                                      const Json& train_cfg, const Json& manager_ml_params,
                                                      double tp_rr_ratio) {
  const std::string tf = ml_norm_tf(tf_in);
  const std::string tag = symbol + "/" + tf;
  // Declared outside the try block so that the handler can still report how many signals had been
  // produced.
  long long n_raw = 0;
  TrainOutcome outcome;
  try {
    const Json* train_ml = cfg_child(&train_cfg, "ml_params");
    // Keys read from the training section, else the manager's section as a whole.
    const Json& ml = non_empty_object(train_ml) ? *train_ml : manager_ml_params;
    // The labelling horizon, no-hit policy and minimum RR are read from this one, with no fallback
    // to the manager's section. The retry list and quality limits go through ml, which has that
    // fallback.
    const Json train_ml_or_empty = train_ml && train_ml->is_object() ? *train_ml : Json::object();

    // Without a source of its own, training replays the pivot-breakout strategy.
    const TrainingSignalSourceFactory make = strategy_class ? strategy_class : pivot_breakout_training_source();
    auto strategy = make(train_cfg, logger);
    // Throwing leads to the handler below, so a factory that returns null ends as a
    // training_exception passport.
    if (!strategy) throw std::invalid_argument("no training signal source");

    std::vector<Json> signals = strategy->generate_all_signals_for_training(history, symbol, train_cfg);
    // Generating signals can take long, so a stop request is checked right after it and once more
    // before the boosting.
    stop_point();
    n_raw = static_cast<long long>(signals.size());
    if (signals.empty()) {
      QB_LOG_WARNING(logger, "[{}] Нет сигналов для обучения на TF={}.", tag, tf);
      record_train_failure(symbol, tf, "no_raw_signals", Json{{"n_raw_signals", 0}});
      return outcome;
    }
    QB_LOG_INFO(logger, "[ML] Сырых сигналов для {}: {}", tag, n_raw);

    const std::vector<std::string> enabled = _get_enabled_features_for_tf(tf, &train_cfg);
    if (enabled.empty()) {
      QB_LOG_ERROR(logger, "[{}] Нет активных признаков для TF={}.", tag, tf);
      record_train_failure(symbol, tf, "no_enabled_features", Json{{"n_raw_signals", n_raw}});
      return outcome;
    }

    // Entry bar of the signals: a signal is decided on the last minute of its entry bar.
    const std::string entry_tf = ml_norm_tf(_active_tf(train_cfg));
    const int64_t bar_minutes = ml::tf_minutes(entry_tf);
    // Runs parallel to signals, index by index. The feature table and the labels refer to signals
    // by the same index, so signals must not be reordered or filtered from here on.
    std::vector<int64_t> decided(signals.size(), 0);
    for (std::size_t i = 0; i < signals.size(); ++i)
      decided[i] = ml::decision_time_ms(ml::signal_time_ms(signals[i]).value_or(0), bar_minutes);
    const ml::FeatureTable table = ml::attach_features_from_history(signals, decided, history, enabled);

    // Labels, with the longer horizons when the configured one labels nothing.
    ml::LabelParams lp;
    lp.rr = tp_rr_ratio;
    lp.entry_bar_minutes = bar_minutes;
    // The suffix selects the high_ and low_ columns the labels are read from; a timeframe without
    // a known suffix uses m5.
    lp.suffix = ml_tf_suffix(entry_tf).value_or("m5");
    // cfg_child accepts the null of a missing parent, so the chain needs no checks between. If the
    // node for the entry timeframe exists, the horizon is looked up there alone: a node without
    // the key gives 72, not the section's value.
    const Json* fs_node = cfg_child(cfg_child(cfg_child(&train_ml_or_empty, "feature_sets"), "pivot_breakout"), entry_tf);
    const Json& la_src = fs_node ? *fs_node : train_ml_or_empty;
    int base_h = 72;
    for (const char* k : {"labeling_lookahead_bars", "labeling_lookahead_candles"})
      if (const Json* v = cfg_child(&la_src, k)) {
        // The first key that exists ends the search even if its value is unusable. With
        // labeling_lookahead_bars = 0 the horizon stays 72 and labeling_lookahead_candles is not
        // read.
        if (auto h = checked_int<int>(*v); h && *h > 0) base_h = *h;
        break;
      }
    lp.no_hit_policy = cfg_get<std::string>(train_ml_or_empty, "labeling_no_hit_policy", "horizon_close");
    lp.horizon_min_rr = cfg_get<double>(train_ml_or_empty, "labeling_horizon_min_rr", 0.0);
    std::vector<int> horizons{base_h};
    const Json* retry = cfg_child(&ml, "labeling_retry_lookahead_bars");
    // Retries must be longer than the base and not repeat. A base of 72 gives 72, 96, 192, 288,
    // and a base of 192 gives 192, 288. An empty list in the configuration turns the retries off.
    const Json retry_list = retry && retry->is_array() ? *retry : Json::array({96, 192, 288});
    for (const auto& v : retry_list)
      if (auto h = checked_int<int>(v); h && *h > base_h && std::find(horizons.begin(), horizons.end(), *h) == horizons.end())
        horizons.push_back(*h);

    const std::string rec_key = text::to_upper(symbol) + "|" + entry_tf;
    // The stop comes from the same strategy object that produced the signals. An exception for one
    // signal becomes "no stop" instead of ending the labelling. The lambda captures by reference,
    // so it must not outlive this function.
    ml::StopFn stop = [&](std::size_t end_row, const Json& sig) -> std::optional<double> {
      try {
        return strategy->smart_stop_loss(history, end_row, sig, entry_tf, train_cfg);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    ml::LabelResult lab;
    // Tries the horizons in turn and keeps the first that labels at least one signal; a longer one
    // is not tried for the sake of more labels. Each attempt overwrites lab and the stored
    // diagnostics, so both describe the last horizon tried.
    for (std::size_t k = 0; k < horizons.size(); ++k) {
      if (k > 0)
        QB_LOG_WARNING(logger, "[{}] Разметка пустая на lookahead={}. Повторяем с lookahead={}.", tag, base_h, horizons[k]);
      lp.lookahead = horizons[k];
      lab = ml::label_signals(signals, history, lp, stop);
      const auto& c = lab.counters;
      {
        std::lock_guard lk(mu_);
        label_diag_[rec_key] = c.to_json();
      }
      // A longer horizon can't bring back missing columns, so the retries end here.
      if (lab.missing_columns) {
        QB_LOG_WARNING(logger, "[{}] Для разметки нет колонок high_{}/low_{}.", symbol, lp.suffix, lp.suffix);
        break;
      }
      QB_LOG_INFO(logger,
                  "[ML][LABEL_DIAG] {}: lookahead={} raw={} valid={} tp={} sl={} no_hit={} no_future={} "
                  "invalid_entry={} invalid_sl={} invalid_side={} risk_nonpos={} fallback_horizon={}",
                  symbol, c.lookahead, c.raw, c.valid, c.labeled_tp, c.labeled_sl, c.no_hit_in_lookahead, c.no_future,
                  c.invalid_entry, c.invalid_sl, c.invalid_side, c.non_positive_risk, c.fallback_horizon);
      if (!lab.signals.empty()) {
        const double wins = static_cast<double>(std::count(lab.labels.begin(), lab.labels.end(), 1));
        QB_LOG_DEBUG(logger, "[{}] Разметка завершена. Найдено {} размеченных сигналов. Винрейт: {}%", symbol,
                     lab.signals.size(), text::fmt_fixed(100.0 * wins / static_cast<double>(lab.signals.size()), 2));
        break;
      }
      QB_LOG_WARNING(logger, "[{}] Разметка завершена. Не найдено ни одного размеченного сигнала.", symbol);
    }
    if (lab.signals.empty()) {
      QB_LOG_WARNING(logger, "[{}] После разметки ничего не осталось.", tag);
      record_train_failure(symbol, tf, "empty_after_labeling",
                           Json{{"n_raw_signals", n_raw}, {"n_train_rows", 0}, {"label_diag", lab.counters.to_json()}});
      return outcome;
    }

    // Present features: the enabled ones found as columns, in configuration order.
    std::vector<std::string> present, missing;
    // Parallel to present: cols[i] holds the values of present[i]. The pointers stay valid because
    // table is const and lives until the function returns.
    std::vector<const std::vector<double>*> cols;
    for (const auto& f : enabled) {
      auto it = std::find(table.names.begin(), table.names.end(), f);
      if (it == table.names.end()) {
        missing.push_back(f);
        continue;
      }
      present.push_back(f);
      cols.push_back(&table.values[static_cast<std::size_t>(it - table.names.begin())]);
    }
    if (!missing.empty()) QB_LOG_WARNING(logger, "[{}] В истории отсутствуют фичи: {}", tag, join_first(missing, 8, "…"));
    const double min_ratio = cfg_get<double>(ml, "min_present_features_ratio", 0.3);
    // With the default limit of 0.3, 3 features of 10 are enough and 2 are not. Missing features
    // are left out of the model instead of being filled in.
    const double ratio = static_cast<double>(present.size()) / static_cast<double>(std::max<std::size_t>(1, enabled.size()));
    if (present.empty() || ratio < min_ratio) {
      QB_LOG_ERROR(logger, "[{}] Недостаточно признаков для обучения: {}/{} (min_ratio={}%).", tag, present.size(),
                   enabled.size(), text::fmt_fixed(min_ratio * 100.0, 0));
      record_train_failure(symbol, tf, "insufficient_features",
                           Json{{"n_raw_signals", n_raw},
                                {"features_present", present.size()},
                                {"features_total", enabled.size()},
                                {"min_present_features_ratio", min_ratio}});
      return outcome;
    }

    // Rows with every present feature.
    std::vector<float> x, y;
    // lab.signals[r] is the index of the signal behind label r, and the same index selects its
    // feature values. One NaN or infinity drops the row before anything is pushed, so x stays
    // row-major with exactly present.size() values for each entry of y.
    for (std::size_t r = 0; r < lab.signals.size(); ++r) {
      const std::size_t s = lab.signals[r];
      bool ok = true;
      for (const auto* c : cols) ok = ok && std::isfinite((*c)[s]);
      if (!ok) continue;
      for (const auto* c : cols) x.push_back(static_cast<float>((*c)[s]));
      y.push_back(static_cast<float>(lab.labels[r]));
    }
    if (y.empty()) {
      QB_LOG_ERROR(logger, "[{}] После dropna по фичам/метке не осталось строк.", tag);
      record_train_failure(symbol, tf, "empty_after_dropna", Json{{"n_raw_signals", n_raw}, {"n_train_rows", 0}});
      return outcome;
    }
    const long long n = static_cast<long long>(y.size());
    // Comparing floats for equality is exact here, since y holds whole-number labels converted to
    // float.
    const long long pos = static_cast<long long>(std::count(y.begin(), y.end(), 1.0f));
    const long long neg = n - pos;
    const double baseline = static_cast<double>(pos) / static_cast<double>(n);
    QB_LOG_INFO(logger, "[ML] {}: после label/dropna train_rows={}, class_dist: pos={}, neg={}, winrate={}%", tag, n, pos,
                neg, text::fmt_fixed(baseline * 100.0, 2));

    // The flags describe weak data but don't stop the training. They end up in the meta as
    // train_quality_flags; 42 rows against the default of 80 give low_signals(42<80).
    Json flags = Json::array();
    const long long min_warn = cfg_get<long long>(ml, "min_train_signals_warn", 80);
    if (n < min_warn) {
      flags.push_back("low_signals(" + std::to_string(n) + "<" + std::to_string(min_warn) + ")");
      QB_LOG_WARNING(logger, "[ML][WARN] {}: мало обучающих сигналов (n={}, порог предупреждения={}). Модель может быть нестабильной.",
                     tag, n, min_warn);
    }
    // The limits themselves are still normal: a win rate of 0.15 is not flagged by default, while
    // 0.10 gives extreme_winrate(0.100).
    const double lo = cfg_get<double>(ml, "extreme_winrate_lo", 0.15), hi = cfg_get<double>(ml, "extreme_winrate_hi", 0.85);
    if (baseline < lo || baseline > hi) {
      flags.push_back("extreme_winrate(" + text::fmt_fixed(baseline, 3) + ")");
      QB_LOG_WARNING(logger, "[ML][WARN] {}: перекошенный базовый винрейт (p={}). Возможен оверфит или нестабильность модели.",
                     tag, text::fmt_fixed(baseline, 3));
    }
    if (n < 10)
      QB_LOG_WARNING(logger, "[ML] {}: очень мало обучающих примеров (n={}). Качество модели почти наверняка будет низким.",
                     tag, n);

    // Parameters: the training section's, else the manager's, else the defaults; then the leaf size.
    const Json* lg = cfg_child(train_ml, "lgbm_params");
    if (!non_empty_object(lg)) lg = cfg_child(&manager_ml_params, "lgbm_params");
    Json params = non_empty_object(lg) ? *lg : default_lgbm_params();
    const Json* mdl = cfg_child(&params, "min_data_in_leaf");
    const long long m = mdl ? json_to_int(*mdl).value_or(100) : 100;
    // A leaf that needs more than half of the rows leaves no room for a split. With m = 100 and n
    // = 150, 200 > 150 holds and the size becomes 15; with n = 30 a tenth is 3, so the floor of 5
    // applies. If the key is absent, 100 is assumed for this test only and is not written.
    if (2 * m > n) {
      const long long fixed = std::max<long long>(5, static_cast<long long>(std::floor(0.1 * static_cast<double>(std::max<long long>(1, n)))));
      QB_LOG_WARNING(logger, "[ML] min_data_in_leaf={} > n_train/2={} → используем {}", m, n / 2, fixed);
      params["min_data_in_leaf"] = fixed;
    }
    stop_point();
    // pos and neg are counted after incomplete rows were dropped, so the class weight matches the
    // rows the booster gets.
    const ml::XgbSetup setup = ml::xgb_params_from_lgbm(params, pos, neg, training_nthread());
    // The columns of x follow present. The same order is cached with the model below, and
    // predict_row builds its vector from it.
    auto booster = ml::Booster::train(x, y, present, setup.params, setup.rounds);

    const Key key{text::to_upper(symbol), tf};

    Json importance = Json::array();
    // The importances are extra information, so a failure here leaves an empty list and the model
    // is kept. The limit takes the first 50 features in configuration order, not the 50 with the
    // highest gain.
    try {
      const auto gains = booster->gain_importance(present);
      for (std::size_t i = 0; i < present.size() && i < 50; ++i)
        importance.push_back(Json{{"feature", present[i]}, {"gain", gains[i]}});
    } catch (const std::exception&) {
      importance = Json::array();
    }
    // These are the times of the first and last bar in the window, which may lie inside the
    // requested range. An empty history would make size() - 1 wrap around.
    const std::string first = iso_ms(history.time_at(0)), last = iso_ms(history.time_at(history.size() - 1));
    Json trees = nullptr;
    try {
      trees = booster->num_trees();
    } catch (const std::exception&) {
    }

    double thr = 0.6;
    std::string thr_src;
    try {
      std::tie(thr, thr_src) = _get_pred_threshold_with_source(train_cfg, tf);
    } catch (const std::exception&) {
      thr = _get_pred_threshold(train_cfg, tf);
      thr_src = "auto";
    }
    // Tested before the clamp because std::clamp would hand a NaN back unchanged. Finite values
    // are then limited to the range of a probability, so 1.3 becomes 1.0.
    if (!std::isfinite(thr)) {
      thr = 0.6;
      thr_src = "default";
    }
    thr = std::clamp(thr, 0.0, 1.0);
    QB_LOG_INFO(logger, "[ML] Runtime threshold selected for {}: {} (src={})", tag, text::fmt_fixed(thr, 2), thr_src);

    const Json ctx = _bt_effective_context(train_cfg);
    Json fingerprint = Json::object();
    // The fingerprint needs both a context and the hook; without either the meta stores an empty
    // object.
    if (!ctx.empty() && hooks_.build_fingerprint) fingerprint = hooks_.build_fingerprint(ctx, text::to_upper(symbol));
    // On a const JSON object operator[] must not be given a missing key, hence the contains test.
    // A missing field is stored as null.
    auto ctx_field = [&](const char* k) { return ctx.contains(k) ? ctx[k] : Json(nullptr); };

    // Describes the model as it was trained: params already has the adjusted leaf size, and
    // features_used keeps the column order.
    Json meta{{"symbol", symbol},
              {"tf", tf},
              {"features_used", present},
              {"train_raw_signals", n_raw},
              {"train_signals", n},
              {"baseline_winrate", baseline},
              {"class_distribution", Json{{"pos", pos}, {"neg", neg}}},
              {"num_trees", trees},
              {"trained_window", Json{{"start", first}, {"end", last}}},
              {"lgbm_params_effective", params},
              {"xgb_params_effective", setup.effective},
              {"feature_importance_gain", importance},
              {"threshold_effective", thr},
              {"threshold_source", thr_src},
              {"active_strategy", ctx_field("active_strategy")},
              {"effective_runtime_strategy_hash", ctx_field("runtime_strategy_hash")},
              {"effective_training_strategy_hash", ctx_field("training_strategy_hash")},
              {"effective_feature_set_hash", ctx_field("effective_feature_set_hash")},
              {"effective_filters_hash", ctx_field("effective_filters_hash")},
              {"use_calibrated", ctx_field("effective_use_calibrated")},
              {"model_fingerprint", fingerprint},
              {"model_fingerprint_hash", ctx_field("model_fingerprint_hash")}};
    if (!flags.empty()) meta["train_quality_flags"] = flags;

    // Both files are written under temporary names first and then moved over the old pair, so a
    // failed save keeps the previous model whole.
    const auto paths = _model_paths(symbol, tf);
    // Declared outside the try block so the handler can remove them. An empty path means the
    // failure came before that name was chosen.
    std::filesystem::path tmp_model, tmp_meta;
    bool saved = false;
    try {
      if (!paths) throw std::invalid_argument("no model file name");
      std::random_device rd;
      // The random suffix keeps saves that run at the same time off each other's files. The
      // temporary files stay in the target's directory, because a rename can't cross file systems,
      // and the model's name keeps the .json ending from which XGBoost picks its format.
      const std::string tag_tmp = ".tmp-" + std::to_string(rd());
      tmp_model = paths->model.parent_path() / (paths->model.stem().string() + tag_tmp + ".json");
      tmp_meta = paths->meta.parent_path() / (paths->meta.filename().string() + tag_tmp);
      booster->save(tmp_model);
      // The replace handler substitutes invalid UTF-8, where the default handler would throw and
      // fail the save.
      atomic_write_file(tmp_meta, meta.dump(2, ' ', false, Json::error_handler_t::replace));
      std::filesystem::rename(tmp_model, paths->model);
      try {
        std::filesystem::rename(tmp_meta, paths->meta);
      } catch (...) {
        // A stale meta must not describe the new model: it carries its feature names itself.
        std::error_code ec;
        // The error code overload doesn't throw, so the exception rethrown next is still the one
        // from the rename.
        std::filesystem::remove(paths->meta, ec);
        throw;
      }
      saved = true;
      QB_LOG_INFO(logger, "✅ ML-модель для {} ({}) обучена и сохранена: {} (trees={}, raw_signals={}, train_rows={})",
                  symbol, tf, paths->model.filename().string(), trees.is_null() ? "None" : trees.dump(), n_raw, n);
    } catch (const std::exception& e) {
      // A file that has already been moved no longer exists under its temporary name, and removing
      // it does nothing. The handler doesn't rethrow: a model that could not be saved still goes
      // into the cache and the training counts as successful.
      std::error_code ec;
      if (!tmp_model.empty()) std::filesystem::remove(tmp_model, ec);
      if (!tmp_meta.empty()) std::filesystem::remove(tmp_meta, ec);
      QB_LOG_ERROR(logger, "[{}] Ошибка сохранения модели/меты: {}", tag, e.what());
    }

    // Into the cache only now: the loop may predict with it at once, and this thread is done with it.
    {
      // One lock covers the three maps, so booster, feature order and meta change together for
      // whoever holds mu_.
      std::lock_guard lk(mu_);
      models_[key] = booster;
      model_features_[key] = present;
      // After a failed save the cached meta would still describe the previous model, so it is
      // erased.
      if (saved)
        model_meta_[key] = meta;
      else
        model_meta_.erase(key);
    }
    // Handed back instead of written, because the live configuration belongs to the loop;
    // train_for_symbol passes this node to write_runtime_threshold.
    outcome.runtime_node = Json{{"threshold_effective", thr},
                                {"trained_range", Json::array({first, last})},
                                {"threshold_source", thr_src}};
    // Must be in place before the function returns, since train_for_symbol reads the passport back
    // for its closing log line.
    set_passport(symbol, tf,
                 Json{{"ok", true},
                      {"train_start", first},
                      {"train_end", last},
                      {"n_raw_signals", n_raw},
                      {"n_train_rows", n},
                      {"features_used", present},
                      {"features_count", present.size()},
                      {"threshold", thr},
                      {"threshold_source", thr_src},
                      {"class_pos", pos},
                      {"class_neg", neg}});
    outcome.ok = true;
    return outcome;
  } catch (const std::exception& e) {
    // A cancelled training passes through without a failure passport; the coroutine receives the
    // exception from its co_await and rethrows it too.
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_ERROR(logger, "[ML] Критическая ошибка обучения для {}: {}", tag, e.what());
    record_train_failure(symbol, tf, "training_exception", Json{{"error", e.what()}, {"n_raw_signals", n_raw}});
    // A fresh outcome, so nothing filled in before the exception reaches the caller.
    return TrainOutcome{};
  }
}

}  // namespace qb
