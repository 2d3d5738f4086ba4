// The ML step of a single-symbol backtest.
#include "backtest/engine/backtest_ml.hpp"

#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/engine/backtest_report.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <deque>
#include <map>

namespace qb {

namespace bt_ml_impl {

// Decides whether a backtest run can reuse the ML model stored on disk or has to train one, then
// writes the outcome into the run's configuration. The step derives the training window from the
// test's start date, takes the per-model lock, compares the stored meta with that window and
// context, and reuses, trains or refuses. The lock spans the check, the training and the load, so
// runs sharing a model take turns. Diagnostics are filled along the way and copied into a refusal
// document. The ML gate is written last, once a model has been loaded.
constexpr const char* kDefaultDir = "models/backtest";
constexpr int64_t kHourMs = 3600LL * 1000;
constexpr int64_t kWeekMs = 7LL * 24 * kHourMs;

// Null becomes the word "None", so the summary log line keeps a value in every position.
std::string text_or_none(const Json& v) {
  if (v.is_null()) return "None";
  return json_scalar_text(v);
}

// The stored window of a meta file: trained_window, else trained_range, else an empty mapping.
Json stored_window(const Json& meta) {
  // A trained_window key wins over trained_range even when its value is null. With neither key the
  // result is an empty mapping, which the reuse decision reports as invalid_trained_window;
  // missing_trained_window is left for a value that is not a mapping.
  if (!meta.is_object()) return Json::object();
  if (auto it = meta.find("trained_window"); it != meta.end()) return *it;
  if (auto it = meta.find("trained_range"); it != meta.end()) return *it;
  return Json::object();
}

// A key that is present but null counts as not set. Callers index a const Json right after this
// check, and on a const object that needs the key to exist.
bool has_set(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && !it->is_null();
}

// trained_window and fingerprint_hash of the diagnostics from a model's meta file.
void fill_from_meta(Json& diag, const Json& meta) {
  // Fields the meta lacks are left alone, so a fingerprint hash taken earlier from the context
  // survives a meta without one.
  if (!meta.is_object()) return;
  const Json* fp = cfg_child_obj(meta, "model_fingerprint");
  // The hash nested in model_fingerprint has priority over the flat model_fingerprint_hash field.
  if (fp && has_set(*fp, "effective_runtime_strategy_hash"))
    diag["fingerprint_hash"] = (*fp)["effective_runtime_strategy_hash"];
  else if (has_set(meta, "model_fingerprint_hash"))
    diag["fingerprint_hash"] = meta["model_fingerprint_hash"];
  const Json w = stored_window(meta);
  // One known bound is enough to record the window; the other is then stored as null.
  if (w.is_object() && (has_set(w, "start") || has_set(w, "end")))
    diag["trained_window"] = Json{{"start", w.value("start", Json(nullptr))}, {"end", w.value("end", Json(nullptr))}};
}

// Asio reports a cancelled operation as a system_error carrying operation_aborted. The step needs
// to tell this apart from real failures, because it swallows those and must let a cancellation
// through.
bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

}  // namespace bt_ml_impl
using namespace bt_ml_impl;

std::string _resolve_backtest_ml_models_dir(const Json& config) {
  const Json* v = cfg_find(config, "backtest_settings.ml_models_dir");
  if (!v || v->is_null()) return kDefaultDir;
  const std::string s = text::trim(json_scalar_text(*v));
  return s.empty() ? kDefaultDir : s;
}

// The non-mapping check comes first because indexing such a value by key would throw. An ml_params
// that is not a mapping is replaced by an empty one, losing its old value.
std::string _apply_backtest_ml_models_dir(Json& config) {
  if (!config.is_object()) return kDefaultDir;
  const std::string dir = _resolve_backtest_ml_models_dir(config);
  Json& ml = config["ml_params"];
  if (!ml.is_object()) ml = Json::object();
  ml["models_dir"] = dir;
  return dir;
}

long long _get_backtest_ml_reuse_tolerance_hours(const Json& config) {
  const Json* v = cfg_find(config, "backtest_settings.ml_model_reuse_tolerance_hours");
  if (!v || v->is_null()) return 10;
  const auto d = json_to_double(*v);
  if (!d || !std::isfinite(*d)) return 10;
  // The cast drops the fraction before the zero test: 12.9 gives 12, 0.5 becomes 0 and so gives
  // the default 10, and -3 gives 0, which demands an exact window match.
  const long long h = static_cast<long long>(*d);
  if (h == 0) return 10;
  return h < 0 ? 0 : h;
}

// Numbers are not taken as epoch values; anything but a string yields nullopt.
std::optional<int64_t> _parse_utc_ts(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::nullopt;
  const std::string s = text::trim(value.get<std::string>());
  if (s.empty()) return std::nullopt;
  return frame::parse_utc(s);
}

// Checks run from cheap to specific: window present, window readable, window close enough, then
// the fingerprint. The first failure supplies the reason code, so a model with both a wrong window
// and a changed strategy is reported as incompatible_window.
std::pair<bool, std::string> _backtest_model_reuse_decision(const Json& meta, int64_t want_start, int64_t want_end,
                                                            long long tolerance_hours, const Json* context,
                                                            bool legacy_window_only) {
  const Json w = stored_window(meta);
  if (!w.is_object()) return {false, "missing_trained_window"};
  const auto s = _parse_utc_ts(w.value("start", Json(nullptr)));
  const auto e = _parse_utc_ts(w.value("end", Json(nullptr)));
  if (!s || !e) return {false, "invalid_trained_window"};
  // Start and end are tested separately and a difference equal to the tolerance passes. With 10
  // hours the limit is 36,000,000 ms: a start 9 hours off and an end 10 hours off are accepted,
  // while 11 hours on either side is refused.
  const int64_t tol = std::max(0LL, tolerance_hours) * kHourMs;
  if (std::llabs(*s - want_start) > tol || std::llabs(*e - want_end) > tol) return {false, "incompatible_window"};
  // Without a context there is nothing to compare a fingerprint with, so the window alone decides.
  if (!context || !context->is_object() || context->empty()) return {true, "compatible_window"};
  return is_model_fingerprint_compatible(meta, *context, legacy_window_only);
}

std::string _ml_reason_human(const std::string& code_in) {
  // Built once, on the first call, and only read afterwards, so concurrent runs can share it.
  static const std::map<std::string, std::string> kTexts = {
      {"no_raw_signals", "не хватило сырых сигналов"},
      {"empty_after_labeling", "после разметки не осталось примеров"},
      {"empty_after_dropna", "после очистки признаков не осталось примеров"},
      {"insufficient_features", "недостаточно признаков для обучения"},
      {"no_history", "нет исторических данных для обучения"},
      {"empty_train_window", "пустое окно обучения"},
      {"model_not_saved", "модель не была сохранена на диск"},
      {"missing_model_meta", "отсутствует meta модели"},
      {"missing_trained_window", "в meta модели нет trained window"},
      {"invalid_trained_window", "в meta модели некорректное окно обучения"},
      {"legacy_model_no_fingerprint", "у legacy-модели нет compatibility fingerprint"},
      {"runtime_strategy_hash_changed", "изменилась runtime-стратегия"},
      {"training_strategy_hash_changed", "изменилась training-стратегия"},
      {"feature_set_hash_changed", "изменилась feature set"},
      {"threshold_changed", "изменился ML threshold"},
      {"threshold_source_changed", "изменился источник ML threshold"},
      {"use_calibrated_changed", "изменился use_calibrated"},
      {"filters_hash_changed", "изменились классические фильтры"},
      {"launcher_overrides_hash_changed", "изменились expert overrides launcher"},
      {"train_wrapper_exception", "внутренняя ошибка обучения"},
      {"training_exception", "внутренняя ошибка обучения"},
      {"training_failed", "обучение завершилось без результата"},
  };
  const std::string code = text::to_lower(text::trim(code_in));
  if (code.empty()) return "обучение завершилось без результата";
  auto it = kTexts.find(code);
  // An unknown code comes back trimmed and lower-cased, so a new reason still shows up in messages
  // before it has a text here.
  return it == kTexts.end() ? code : it->second;
}

// Ends the window one minute before midnight of the test's first day, so training data does not
// reach into the test. For a start of 2024-03-15 and 8 weeks, the end is 2024-03-14 23:59 and the
// start 2024-01-18 23:59. An unreadable date throws, which the step catches and logs.
BacktestTrainWindow _bt_ml_training_window(const std::string& start_date_str, const Json& training_config,
                                           const std::string& tf) {
  auto day = frame::parse_utc(text::trim(start_date_str));
  if (!day) throw std::invalid_argument("date does not read: " + start_date_str);
  BacktestTrainWindow w;
  w.end = frame::floor_to_day(*day) - 60 * 1000;
  // The weeks set for this timeframe under feature_sets.pivot_breakout come first. The general
  // ml_params value is used when that entry is absent or null, but not when it is 0: a 0 here
  // leads to the default of 8 even if the general value is 12.
  const Json* fs_weeks = cfg_child(
      cfg_child(cfg_child(cfg_child(cfg_child(&training_config, "ml_params"), "feature_sets"), "pivot_breakout"),
                text::to_lower(tf)),
      "training_data_weeks");
  const Json* weeks = fs_weeks && !fs_weeks->is_null() ? fs_weeks
                                                       : cfg_child(cfg_child(&training_config, "ml_params"),
                                                                   "training_data_weeks");
  // Stays at 8 unless the configured number is finite and at least 1 after its fraction is
  // dropped, which keeps the start before the end.
  long long n = 8;
  if (weeks && !weeks->is_null())
    if (auto d = json_to_double(*weeks); d && std::isfinite(*d) && static_cast<long long>(*d) > 0)
      n = static_cast<long long>(*d);
  w.weeks = n;
  w.start = w.end - n * kWeekMs;
  return w;
}

Json _initial_ml_model_diag(bool ml_filter_on, bool have_manager, const std::string& models_dir,
                            const Json& context_diagnostics) {
  // With the filter off, the presence of a manager makes no difference. "unknown" is a placeholder
  // that the step replaces once it has chosen a branch.
  const char* action = !ml_filter_on ? "disabled" : have_manager ? "unknown" : "disabled";
  const char* reason = !ml_filter_on ? "disabled" : have_manager ? "unknown" : "not_initialized";
  auto ctx = [&](const char* k) {
    return context_diagnostics.is_object() ? context_diagnostics.value(k, Json(nullptr)) : Json(nullptr);
  };
  // The fingerprint and threshold come from the context at first; the step may later replace the
  // fingerprint with the one in the model's meta.
  return Json{{"action", action},
              {"reason", reason},
              {"models_dir", models_dir},
              {"requested_window", nullptr},
              {"trained_window", nullptr},
              {"fingerprint_hash", ctx("model_fingerprint_hash")},
              {"threshold", ctx("effective_ml_threshold")},
              {"threshold_source", ctx("effective_ml_threshold_source")}};
}

// ---- the model file lock ----

std::string BacktestModelLocks::key_of(const std::string& folder, const std::string& symbol, const std::string& tf) {
  // Different spellings of one model must give one key, or two runs could write the same files at
  // once. The path is made absolute and normalised, so "models/backtest" and "./models/backtest"
  // match, as do " btcusdt " and "BTCUSDT". If the absolute path cannot be formed, the folder is
  // used as given.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) p = folder;
  return p.lexically_normal().string() + "|" + text::to_upper(text::trim(symbol)) + "|" + ml_norm_tf(tf);
}

// Suspends the coroutine without blocking its thread until the key is free, then hands back a
// Guard whose destruction releases it. The mutex protects just the table and is not held while
// waiting.
boost::asio::awaitable<BacktestModelLocks::Guard> BacktestModelLocks::lock(std::string key) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, &key](auto handler) {
        std::lock_guard lk(mu_);
        Entry& e = entries_[key];
        // Counts the holder together with the waiters, so the entry cannot be erased while
        // somebody still needs it.
        ++e.refs;
        // The completion handler can only be moved, while std::function requires something
        // copyable; the shared pointer bridges the two.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
          auto ex = boost::asio::get_associated_executor(*h);
          // Resuming through post means the coroutine does not continue inside this call, where
          // the mutex is still locked, and runs on its own executor whichever thread released the
          // lock.
          boost::asio::post(ex, [h] { std::move (*h)(); });
        };
        if (!e.held) {
          e.held = true;
          resume();
        } else {
          e.waiters.push_back(std::move(resume));
        }
      },
      boost::asio::use_awaitable);
  co_return Guard(this, key);
}

// Hands the lock to the longest-waiting run, or frees it when nobody waits. On a handover held
// stays true, so a newcomer arriving in between joins the queue instead of overtaking.
void BacktestModelLocks::release(const std::string& key) {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.refs > 0) --e.refs;
    if (!e.waiters.empty()) {
      next = std::move(e.waiters.front());  // the lock passes on, still held
      e.waiters.pop_front();
    } else {
      e.held = false;
      // Drops idle entries, so the table does not grow with each model ever used.
      if (e.refs == 0) entries_.erase(it);
    }
  }
  // Called after the mutex is released, to keep the critical section down to the table update.
  if (next) next();
}

// A snapshot: the state may change as soon as the mutex is released, so it cannot replace taking
// the lock.
bool BacktestModelLocks::held(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.held;
}

BacktestModelLocks& backtest_model_locks() {
  static BacktestModelLocks locks;
  return locks;
}

// ---- the step ----

boost::asio::awaitable<std::optional<BacktestErrorDoc>> _prepare_backtest_ml_model(BacktestMlStep step) {
  // The step is passed by value and lives in the coroutine frame, but the objects behind its
  // pointers must outlive the whole run. diag, run_config and training_config are dereferenced
  // without a null check.
  auto log = step.logger ? step.logger : get_logger("backtest_ml");
  Json& diag = *step.diag;
  Json& run_config = *step.run_config;
  const std::string& symbol = step.symbol;
  const std::string tf = text::to_lower(step.tf);
  auto progress = [&](int pct, const char* detail) -> boost::asio::awaitable<void> {
    if (step.progress) co_await step.progress(pct, detail);
  };
  // Copies diag as it stands, so each branch sets action and reason before calling this.
  auto refuse = [&](const std::string& code, const std::string& message) {
    BacktestErrorDoc doc;
    doc.symbol = symbol;
    doc.error = "ml_model_missing";
    doc.error_reason = code;
    doc.message = message;
    doc.ml_model_diag = diag;
    return doc;
  };
  try {
    // 1. Training window and the requested window.
    const BacktestTrainWindow win = _bt_ml_training_window(step.start_date_str, *step.training_config, tf);
    // Set before the manager check, so the diagnostics carry the requested window even when the
    // step ends early.
    diag["requested_window"] = _bt_requested_window_for_period(step.start_date_str, step.end_date_str);
    log->info("[{}] Период для обучения ML: {} → {} | TF={}", symbol, frame::format_utc(win.start).substr(0, 10),
              frame::format_utc(win.end).substr(0, 10), tf);
    co_await progress(30, "ml_prepare");
    co_await progress(40, "ml_reuse_check");

    // 2. No manager: nothing to prepare.
    MLManager* mgr = step.ml_manager;
    if (!mgr) {
      log->error("[{}] Ошибка обучения ML: {}", symbol, "ML manager is not initialized (ml_manager is None)");
      co_return std::nullopt;
    }
    const std::string dir = diag.value("models_dir", std::string(kDefaultDir));
    const long long tolerance = _get_backtest_ml_reuse_tolerance_hours(run_config);
    const bool legacy_only = cfg_get<bool>(run_config, "backtest_settings.ml_legacy_window_only_reuse", false);
    const bool existing_only = cfg_get<bool>(run_config, "optimizer_runtime.use_existing_model_only", false);
    const Json* ctx_at = cfg_find(run_config, "report_meta.bt_effective_context");
    // A copy, so that the context used for the decision and for the final threshold stays the same
    // across the suspensions below.
    const Json ctx_copy = ctx_at && ctx_at->is_object() ? *ctx_at : Json(nullptr);
    const Json* ctx = ctx_copy.is_object() ? &ctx_copy : nullptr;
    const std::string tag = symbol + "/" + tf;

    // Check, training, the model pair on disk and its load into this run's manager happen under
    // the lock of the pair; a run that waited finds the model the other one left.
    BacktestModelLocks::Guard guard =
        co_await backtest_model_locks().lock(BacktestModelLocks::key_of(dir, symbol, tf));

    // 3-4. The stored model and the decision.
    const bool stored = mgr->check_model_exists(symbol, tf);
    std::pair<bool, std::string> decision{false, "missing_model"};
    if (stored) {
      const Json meta = _load_model_meta_from_dir(dir, text::to_upper(symbol), tf);
      const Json w = stored_window(meta);
      // Recorded before the decision, so a refusal also shows the window of the model that was
      // turned down.
      if (w.is_object() && (has_set(w, "start") || has_set(w, "end")))
        diag["trained_window"] = Json{{"start", w.value("start", Json(nullptr))}, {"end", w.value("end", Json(nullptr))}};
      decision = _backtest_model_reuse_decision(meta, win.start, win.end, tolerance, ctx, legacy_only);
    }

    // 5. Branches.
    bool train = false;
    // In this mode the step does not train: it either reuses a compatible model or refuses the
    // symbol, with separate codes for a stale model and a missing one.
    if (existing_only) {
      if (stored && decision.first) {
        diag["action"] = "reuse";
        diag["reason"] = decision.second;
        log->info("[ML] {}/{}: optimizer mode uses compatible BT model only, training skipped.", symbol, tf);
      } else if (stored) {
        diag["action"] = "error";
        diag["reason"] = decision.second;
        const std::string text =
            "существующая BT-модель несовместима с текущим effective BT context: " + _ml_reason_human(decision.second);
        log->warn("[ML] {}/{}: {}, символ пропущен.", symbol, tf, text);
        co_return refuse("optimizer_ml_model_stale", text);
      } else {
        diag["action"] = "error";
        diag["reason"] = "optimizer_existing_only_missing";
        const std::string text = "готовая ML-модель не найдена для режима оптимизатора";
        log->warn("[ML] {}/{}: {}, символ пропущен.", symbol, tf, text);
        co_return refuse("optimizer_ml_model_missing", text);
      }
    } else if (stored && decision.first) {
      diag["action"] = "reuse";
      diag["reason"] = decision.second;
      co_await progress(60, "ml_reuse");
      log->info("[ML] {}/{}: compatible BT model found in {}, retraining skipped.", symbol, tf, dir);
    } else {
      diag["action"] = "retrain";
      // The prefix keeps the cause of the retraining visible, for example
      // train_incompatible_window.
      diag["reason"] = stored ? "train_" + decision.second : std::string("train_missing_model");
      co_await progress(60, "ml_training");
      train = true;
    }

    // 6-7. Training on the backtest pool, then what it left.
    if (train) {
      BacktestPool& pool = step.pool ? *step.pool : backtest_pool();
      // The executor and the stop token are handed to the manager before the training coroutine is
      // created, so both are in place when it starts.
      mgr->training_executor = pool.executor();
      mgr->training_stop = step.stop.get_token();
      auto training = mgr->train_for_symbol(symbol, *step.data_handler, win.start, win.end, tf, {}, step.training_config);
      auto on_pool = run_on_backtest_pool(std::move(training), step.stop, pool);
      // The result of training and the file on disk are judged separately. Neither: refused with
      // the training's own reason. Failed but a file exists: the run goes on with that file.
      // Succeeded but no file: refused as model_not_saved. Both: the run goes on with the new
      // model.
      const bool ok = co_await std::move(on_pool);
      const bool exists = mgr->check_model_exists(symbol, tf);
      if (exists) fill_from_meta(diag, _load_model_meta_from_dir(dir, text::to_upper(symbol), tf));
      if (!ok && !exists) {
        const Json pass = mgr->get_last_train_meta(symbol, tf);
        // Fallback code for when the last training record gives no failure reason as non-empty
        // text.
        std::string code = "train_failed_no_model";
        if (const Json* r = cfg_child(pass, "failure_reason"); r && r->is_string() && !r->get<std::string>().empty())
          code = r->get<std::string>();
        diag["action"] = "error";
        diag["reason"] = code;
        std::string raw;
        if (const Json* n = cfg_child(pass, "n_raw_signals"); n && n->is_number_integer())
          raw = ", raw_signals=" + std::to_string(n->get<long long>());
        log->warn("[ML] {}/{}: модель отсутствует, символ пропущен. Причина: {}{}", symbol, tf, _ml_reason_human(code), raw);
        co_return refuse(code, "ML-модель отсутствует: " + _ml_reason_human(code));
      }
      if (!ok) {
        diag["action"] = "reuse";
        diag["reason"] = "existing_after_failed_train";
        log->warn("[ML] {}/{}: обучение неуспешно, но найдена существующая модель. Использую сохранённую модель.", symbol, tf);
      } else if (!exists) {
        diag["action"] = "error";
        diag["reason"] = "model_not_saved";
        log->warn("[ML] {}/{}: модель отсутствует после обучения, символ пропущен. Причина: {}", symbol, tf,
                  _ml_reason_human("model_not_saved"));
        co_return refuse("model_not_saved", "ML-модель отсутствует: " + _ml_reason_human("model_not_saved"));
      }
    }

    // 8. The model in use: its window and fingerprint when not known yet; loaded while the pair is ours.
    if (diag["trained_window"].is_null()) fill_from_meta(diag, _load_model_meta_from_dir(dir, text::to_upper(symbol), tf));
    // Loading before the lock is released keeps another run from replacing the files between the
    // check and the load. The guard is then moved into a short scope that ends at once; the
    // emptied guard releases nothing later, and waiting runs need not sit through the reporting
    // below.
    mgr->_load_model_if_needed(symbol, tf);
    { BacktestModelLocks::Guard done = std::move(guard); }

    // 9. The record of the step.
    const Json& tw = diag["trained_window"];
    const Json& rw = diag["requested_window"];
    auto bound = [](const Json& w, const char* k) { return w.is_object() ? text_or_none(w.value(k, Json(nullptr))) : "None"; };
    log->info("[ML][BT-MODEL] {}/{} | action={} | reason={} | dir={} | fingerprint={} | trained_window={} -> {} | "
              "requested_window={} -> {}",
              symbol, tf, text_or_none(diag["action"]), text_or_none(diag["reason"]), dir,
              text_or_none(diag["fingerprint_hash"]), bound(tw, "start"), bound(tw, "end"), bound(rw, "start"),
              bound(rw, "end"));
    co_await progress(72, "ml_ready");

    // 10. The ML gate of the symbol's strategy node, with the context's threshold.
    const Json* t = ctx ? cfg_child(*ctx, "effective_ml_threshold") : nullptr;
    // A numeric threshold in the context wins, so the gate uses the value the context was built
    // with; otherwise the manager supplies one for this timeframe.
    const double thr = t && t->is_number() ? t->get<double>() : mgr->_get_pred_threshold(run_config, tf);
    const Json* c = ctx ? cfg_child(*ctx, "effective_use_calibrated") : nullptr;
    const bool use_cal = c && cfg_truthy(*c);
    Json& node = _get_pb_tf_node(_get_pb_root(run_config), tf);
    Json& sf = node["signal_filters"];
    // Values that are not mappings are replaced here and below, since writing a named key into a
    // plain value would throw.
    if (!sf.is_object()) sf = Json::object();
    Json& gate = sf["ml_gate"];
    if (!gate.is_object()) gate = Json::object();
    gate["enabled"] = true;
    gate["threshold"] = thr;
    Json& rm = run_config["report_meta"];
    if (!rm.is_object()) rm = Json::object();
    Json& mlr = rm["ml_runtime"];
    if (!mlr.is_object()) mlr = Json::object();
    mlr["training_weeks"] = win.weeks;
    mlr["threshold_effective"] = thr;
    Json& by_tf = mlr["by_tf"];
    if (!by_tf.is_object()) by_tf = Json::object();
    // Replaces the whole record of this timeframe; entries for other timeframes stay.
    by_tf[tf] = Json{{"training_weeks", win.weeks}, {"threshold_effective", thr}, {"threshold", thr}, {"use_calibrated", use_cal}};
    Json& mp = run_config["ml_params"];
    if (!mp.is_object()) mp = Json::object();
    // Overwrites the general setting with the weeks actually used, so a value that came from the
    // timeframe's own entry or from the default is visible in the run configuration.
    mp["training_data_weeks"] = win.weeks;
    log->info("[ML][inject-live] ml_gate.enabled := True, threshold := {}", text::fmt_fixed(thr, 2));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    // Cancellation must reach the caller, or a cancelled run would carry on as if the step had
    // finished.
    if (is_cancellation(e)) throw;
    // Other failures are logged and end in nullopt, the same return as success. Changes already
    // made to diag and run_config stay, and the guard releases the lock during unwinding if it was
    // still held.
    log->error("[{}] Ошибка обучения ML: {}", symbol, e.what());
  }
  co_return std::nullopt;
}

}  // namespace qb
