// The gate's decision for one signal: feature vector in the model's order, probability, threshold.
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "signals/ml_booster.hpp"
#include "signals/ml_labels.hpp"
#include "signals/ml_manager.hpp"
#include "signals/ml_manager_detail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qb {

// One row: a signal-frame row or a mapping of column to value.
struct MLManager::Row {
  // The row has two possible sources and get() tries the frame first. With neither pointer set, a
  // lookup returns nullopt, so an empty Row behaves like data without columns.
  const frame::Frame* frame = nullptr;
  std::size_t row = 0;
  const Json* map = nullptr;

  // nullopt: no such column; NaN: the column has no usable value here.
  std::optional<double> get(const std::string& col) const {
    if (frame) {
      const frame::Column* c = frame->find(col);
      if (!c) return std::nullopt;
      return (*c)[row];
    }
    if (!map || !map->is_object()) return std::nullopt;
    auto it = map->find(col);
    if (it == map->end()) return std::nullopt;
    // A value that can't be read as a number becomes NaN, not nullopt. predict_row relies on the
    // difference: a NaN lowers the coverage, while a missing column can open the gate by itself.
    return json_to_double(*it).value_or(frame::NaN);
  }
};

using ml_detail::join_first;

bool MLManager::predict(const std::string& symbol, const frame::Frame& frame, std::size_t row,
                        const Json* config_override, const std::string& tf, const Json& threshold_override) {
  Row r;
  // An index past the end leaves the Row empty instead of reading outside the frame. The features
  // then count as absent and predict_row ends in one of its fail-open branches.
  if (row < frame.size()) {
    r.frame = &frame;
    r.row = row;
  }
  return predict_row(symbol, r, config_override, tf, threshold_override);
}

bool MLManager::predict(const std::string& symbol, const Json& last_row, const Json* config_override,
                        const std::string& tf, const Json& threshold_override) {
  Row r;
  r.map = &last_row;
  return predict_row(symbol, r, config_override, tf, threshold_override);
}

// Lets the signal through and still leaves a full record. The probability is set equal to the
// threshold, which agrees with the proba >= thr rule, and the reason marks it as no real
// prediction. The prediction counters stay untouched.
bool MLManager::fail_open(const std::string& rec_key, const std::string& sym, const std::string& tf,
                          const std::string& reason, int present, int total) {
  const double thr = last_threshold.value_or(0.6);
  last_proba = thr;
  last_passed = true;
  store_record(rec_key, PredMeta{now_iso(), sym, tf, thr, thr, last_threshold_source.value_or(""), true, present, total,
                                 true, reason});
  return true;
}

void MLManager::store_record(const std::string& rec_key, PredMeta m) {
  // Training writes its maps under the same mutex from a worker thread. The record replaces the
  // previous one for this symbol and timeframe, so just the latest decision is kept.
  std::lock_guard lk(mu_);
  pred_meta_[rec_key] = std::move(m);
}

bool MLManager::predict_row(const std::string& symbol, const Row& row, const Json* config_override,
                            const std::string& tf_in, const Json& threshold_override) {
  const Json& cfg = config_override ? *config_override : *config_;
  const std::string tf = ml_norm_tf(tf_in);
  const std::string sym = text::to_upper(symbol);
  const std::string rec_key = sym + "|" + tf;
  const Key key{sym, tf};
  // Cleared before the first early return, so a fail-open for this signal can't show the
  // probability or feature counts of the one before.
  last_proba.reset();
  last_threshold.reset();
  last_threshold_source.reset();
  last_features_present = last_features_total = 0;

  // Resolved before the model is looked up, because fail_open copies last_threshold and its source
  // into the record.
  auto [thr, src] = _resolve_pred_threshold(cfg, sym, tf, threshold_override);
  last_threshold = thr;
  last_threshold_source = src;

  std::shared_ptr<ml::Booster> model = _load_model_if_needed(sym, tf);
  if (!model) {
    QB_LOG_WARNING(logger, "[ML] Модель не найдена для {}/{}. Пропускаю ML-фильтр (fail-open).", sym, tf);
    return fail_open(rec_key, sym, tf, "no-model", 0, 0);
  }

  // The vector follows the model's own feature order; the configuration only stands in for a
  // model that carries none.
  std::vector<std::string> used;
  {
    // Copied out under the lock, since a training that ends meanwhile may replace the list.
    std::lock_guard lk(mu_);
    if (auto it = model_features_.find(key); it != model_features_.end()) used = it->second;
  }
  const bool model_order = !used.empty();
  const std::vector<std::string> enabled = _get_enabled_features_for_tf(tf, &cfg);
  if (!model_order) used = enabled;
  if (used.empty()) {
    QB_LOG_WARNING(logger, "[ML] Нет включённых фич (tf={}). Пропускаю ML-фильтр.", tf);
    last_threshold_source = "no-features";
    return fail_open(rec_key, sym, tf, "no-features", 0, 0);
  }
  // The vectors also differ when only the order does; the set comparison filters that out. Model
  // order a, b against configured b, a gives no warning, as the model's order is used anyway.
  if (model_order && !enabled.empty() && enabled != used) {
    const std::set<std::string> a(used.begin(), used.end()), b(enabled.begin(), enabled.end());
    bool first_time = false;
    if (a != b) {
      std::lock_guard lk(mu_);
      // operator[] creates the entry as false, so the first mismatch for a key reads false and
      // logs. Later signals find true and stay quiet.
      first_time = !mismatch_logged_[key];
      mismatch_logged_[key] = true;
    }
    if (first_time) {
      std::vector<std::string> not_in_model, not_enabled;
      for (const auto& n : enabled)
        if (!a.count(n)) not_in_model.push_back(n);
      for (const auto& n : used)
        if (!b.count(n)) not_enabled.push_back(n);
      QB_LOG_WARNING(logger,
                     "[ML] {}/{}: рассинхрон набора фичей с обученной моделью; missing_from_used={} "
                     "missing_from_cached={}",
                     sym, tf, join_first(not_enabled, 10, ""), join_first(not_in_model, 10, ""));
    }
  }

  // Values: the column itself, its aliases, then the suffix swaps; the first usable value wins.
  // A missing value goes to the booster as missing (NaN), as the model never saw made-up zeros.
  const int total = static_cast<int>(used.size());
  std::vector<float> vec(used.size(), std::numeric_limits<float>::quiet_NaN());
  std::vector<std::string> missing, absent;
  for (std::size_t i = 0; i < used.size(); ++i) {
    bool seen = false;
    double v = frame::NaN;
    // A NaN candidate marks the feature as seen, but the search goes on, so an alias can still
    // supply the value.
    for (const auto& col : ml::feature_column_candidates(used[i])) {
      const auto got = row.get(col);
      if (!got) continue;
      seen = true;
      if (!std::isnan(*got)) {
        v = *got;
        break;
      }
    }
    // An absent feature also lands in missing below, because v is still NaN. The absent list is
    // thus a subset of the missing one.
    if (!seen) absent.push_back(used[i]);
    if (!std::isfinite(v)) {
      missing.push_back(used[i]);
      continue;
    }
    vec[i] = static_cast<float>(v);
  }
  const int present = total - static_cast<int>(missing.size());
  last_features_total = total;
  last_features_present = present;
  // With the model's own order one absent column is enough to skip the model. With the configured
  // order an absent column just lowers the ratio tested below.
  if (model_order && !absent.empty()) {
    QB_LOG_WARNING(logger, "[ML] {}/{}: в данных нет колонок фичей модели ({}/{}): {}. Fail-open (пропускаю сигнал).",
                   sym, tf, absent.size(), total, join_first(absent, 10, "..."));
    return fail_open(rec_key, sym, tf, "missing-features", present, total);
  }
  const double ratio = static_cast<double>(present) / std::max(total, 1);
  // Constant vector: all values equal, a missing one counting as 0.
  auto value_or_zero = [](float x) { return std::isnan(x) ? 0.0f : x; };
  // A single feature counts as degenerate, and so does a vector such as 0, NaN, 0, where nothing
  // tells this signal from another. Reading vec[0] is valid because an empty feature list has
  // already returned.
  const bool degenerate = total < 2 || std::all_of(vec.begin(), vec.end(), [&](float x) {
                            return value_or_zero(x) == value_or_zero(vec[0]);
                          });
  const double min_ratio = cfg_get<double>(cfg, "ml_params.min_present_features_ratio", 0.4);
  // With the default of 0.4, 3 usable features of 10 give 0.3 and skip the model, while 4 of 10
  // give exactly 0.4 and go on.
  if (ratio < min_ratio || degenerate) {
    QB_LOG_WARNING(logger,
                   "[ML] {}/{}: недостаточно валидных фич ({}/{}, {}%); constant={}. Fail-open (пропускаю сигнал). "
                   "Отсутствуют: {}",
                   sym, tf, present, total, text::fmt_fixed(ratio * 100.0, 0), text::py_bool(degenerate),
                   join_first(missing, 10, "..."));
    return fail_open(rec_key, sym, tf, "low-feature-coverage", present, total);
  }

  double proba = frame::NaN;
  try {
    proba = model->predict_one(vec.data(), vec.size());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[ML] Ошибка предсказания {}/{}: {}", sym, tf, e.what());
    return fail_open(rec_key, sym, tf, "predict-error", 0, 0);
  }
  if (!std::isfinite(proba)) {
    QB_LOG_ERROR(logger, "[ML] Не удалось получить валидную вероятность для {}/{}.", sym, tf);
    return fail_open(rec_key, sym, tf, "invalid-proba", present, total);
  }

  // Equality passes: with a threshold of 0.6, a probability of 0.6 is let through and 0.59 is
  // rejected. The counters below cover just decisions made by the model, so a rejection rate built
  // on them leaves fail-open passes out.
  const bool passed = proba >= thr;
  ++total_predictions;
  if (!passed) ++rejected_predictions;
  if (logger->should_log(spdlog::level::debug))
    QB_LOG_DEBUG(logger, "[ML] {}/{}: proba={} thr={} (src={}) -> {}; features={}; present={}/{}", sym, tf,
                 text::fmt_fixed(proba, 4), text::fmt_fixed(thr, 4), src, passed ? "PASS" : "REJECT", total, present,
                 total);
  last_proba = proba;
  last_passed = passed;
  store_record(rec_key, PredMeta{now_iso(), sym, tf, proba, thr, src, passed, present, total, false, std::nullopt});
  return passed;
}

}  // namespace qb
