// The ML gate of the signal check through the ML manager, the retest candidate's preview line and
// the check's line of effective filter switches.
#include "platform/base/log.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

namespace qb {

using namespace pb_detail;

// Asks the ML manager for a pass or fail on the last row of the frame and turns its metadata into
// a verdict; two further methods write debug lines about thresholds and filters. The metadata is
// looked up by symbol and timeframe after the prediction, so predict has to run first. The preview
// resolves a threshold without making a prediction.
PivotBreakoutStrategy::MlGateVerdict PivotBreakoutStrategy::_ml_gate_verdict(const std::string& symbol,
                                                                             const FrameRows& frame, const Json& cfg,
                                                                             const std::string& entry_tf,
                                                                             double threshold) {
  MlGateVerdict v;
  // Without a manager or rows, the verdict goes back with the defaults of its type.
  if (!ml_manager || !frame.frame || frame.empty()) return v;
  // The strategy's threshold is passed as the override: the manager's own resolution never applies.
  v.passed = ml_manager->predict(symbol, *frame.frame, frame.begin + frame.size() - 1, &cfg, entry_tf, Json(threshold));
  const Json meta = ml_manager->get_last_pred_meta(symbol, entry_tf);
  // Metadata is optional: a missing or non-finite number leaves the verdict's default in place.
  if (auto p = number_at(meta, "proba"); p && std::isfinite(*p)) v.proba = *p;
  if (const Json* s = cfg_child(meta, "threshold_source"); s && s->is_string() && !s->get_ref<const std::string&>().empty())
    v.source = s->get<std::string>();
  for (auto [key, out] : {std::pair{"features_present", &v.features_present}, std::pair{"features_total", &v.features_total}})
    if (auto n = number_at(meta, key); n && std::isfinite(*n)) *out = static_cast<int>(*n);
  return v;
}

void PivotBreakoutStrategy::_log_ml_preview(const std::string& symbol, const std::string& tf, const std::string& side,
                                            const Json& cfg) {
  try {
    Json thr;
    std::optional<bool> use_cal;
    std::string src = "resolve_effective";
    try {
      // This call also stores its result in _ml_thr_last_by_tf, so writing a preview updates that
      // record.
      const auto [t, cal] = _effective_ml_threshold(tf, &cfg);
      thr = t, use_cal = cal;
    } catch (const std::exception&) {
      src = "resolve_local";
      const Json* g = cfg_find(_pb, "signal_filters.ml_gate.threshold");
      const Json* p = cfg_find(cfg, "ml_params.prediction_threshold");
      // The strategy's own gate wins over ml_params, and 0.5 is the last resort. use_cal stays
      // empty on this path, since nothing was read about calibration.
      thr = g && number(*g) ? *g : p && number(*p) ? *p : Json(0.5);
    }
    _log_ml_decision("retest_candidate", symbol, tf, side, thr, std::nullopt, std::nullopt, src, use_cal);
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(logger, "[ML_DECISION_PREVIEW_LOG_ERROR] {}", e.what());
  }
}

void PivotBreakoutStrategy::_log_filters_effective(const Json& flags, const Json& branch, double ml_thr) const {
  auto on = [&](const char* k) {
    const Json* c = cfg_child(flags, k);
    return c && cfg_truthy(*c) ? "✅" : "❌";
  };
  // The first finite number wins, with the flags ahead of the branch: adx_threshold_h1 = 30 in the
  // branch alone prints 30, and in neither prints 25.
  auto thr = [&](const char* k, double fallback) {
    for (const Json* n : {&flags, &branch})
      if (const Json* c = cfg_child(*n, k))
        if (auto v = number(*c); v && std::isfinite(*v)) return *v;
    return fallback;
  };
  QB_LOG_DEBUG(logger,
               "[FILTERS_EFF] ADX_H1={}(thr={:.2f}) ADX_M5={}(thr={:.2f}) HOURLY={}(thr={:.2f}) DAILY={}(thr={:.2f}) "
               "EMA_MTF={} EMA_H4={} ML={}(thr={:.2f})",
               on("adx_filter"), thr("adx_threshold_h1", 25), on("adx_m5_filter"), thr("adx_threshold_m5", 20),
               on("hourly_trend_filter"), thr("hourly_change_min_pct", 0.25), on("daily_trend_filter"),
               thr("daily_change_min_pct", 1.0), on("multi_tf_trend"), on("h4_trend_filter"), on("ml_signal_filter"),
               ml_thr);
}

}  // namespace qb
