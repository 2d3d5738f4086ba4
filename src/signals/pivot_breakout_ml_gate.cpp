// The ML gate of the signal check through the ML manager, and the retest candidate's preview line.
#include "platform/base/log.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

namespace qb {

using namespace pb_detail;

PivotBreakoutStrategy::MlGateVerdict PivotBreakoutStrategy::_ml_gate_verdict(const std::string& symbol,
                                                                             const FrameRows& frame, const Json& cfg,
                                                                             const std::string& entry_tf,
                                                                             double threshold) {
  MlGateVerdict v;
  if (!ml_manager || !frame.frame || frame.empty()) return v;
  // The strategy's threshold is passed as the override: the manager's own resolution never applies.
  v.passed = ml_manager->predict(symbol, *frame.frame, frame.begin + frame.size() - 1, &cfg, entry_tf, Json(threshold));
  const Json meta = ml_manager->get_last_pred_meta(symbol, entry_tf);
  if (auto p = number_at(meta, "proba"); p && std::isfinite(*p)) v.proba = *p;
  if (const Json* s = child(meta, "threshold_source"); s && s->is_string() && !s->get_ref<const std::string&>().empty())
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
      const auto [t, cal] = _effective_ml_threshold(tf, &cfg);
      thr = t, use_cal = cal;
    } catch (const std::exception&) {
      src = "resolve_local";
      const Json* g = cfg_find(_pb, "signal_filters.ml_gate.threshold");
      const Json* p = cfg_find(cfg, "ml_params.prediction_threshold");
      thr = g && number(*g) ? *g : p && number(*p) ? *p : Json(0.5);
    }
    _log_ml_decision("retest_candidate", symbol, tf, side, thr, std::nullopt, std::nullopt, src, use_cal);
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(logger, "[ML_DECISION_PREVIEW_LOG_ERROR] {}", e.what());
  }
}

}  // namespace qb
