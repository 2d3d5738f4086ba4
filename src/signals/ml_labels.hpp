#pragma once
// Training labels of raw signals (take-profit before stop within a horizon of minute rows), the
// feature columns attached to them, and the column look-up shared with prediction.
#include "platform/base/json.hpp"
#include "platform/frame/frame.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb::ml {

// Columns tried for a feature, in order: the name, its aliases, then the suffix swaps.
const std::vector<std::string>& feature_column_candidates(const std::string& feature);

// Minutes of a normalised timeframe ("5m" 5, "1h" 60, "1d" 1440); 1 for anything else.
int64_t tf_minutes(const std::string& tf_norm);

// Signal time in epoch ms: `timestamp` as a number of ms or as ISO text; nullopt otherwise.
std::optional<int64_t> signal_time_ms(const Json& signal);

// The last minute of the entry bar that starts at `signal_ms`: the signal was decided there.
inline int64_t decision_time_ms(int64_t signal_ms, int64_t entry_bar_minutes) {
  return signal_ms + (entry_bar_minutes > 1 ? (entry_bar_minutes - 1) * frame::MINUTE_MS : 0);
}

struct LabelCounters {
  long long raw = 0, lookahead = 0, valid = 0, labeled_tp = 0, labeled_sl = 0, no_hit_in_lookahead = 0,
            no_future = 0, invalid_entry = 0, invalid_sl = 0, invalid_side = 0, non_positive_risk = 0,
            fallback_horizon = 0;
  Json to_json() const;
};

struct LabelParams {
  double rr = 2.0;                             // take-profit at rr times the risk
  int lookahead = 72;                          // horizon in minute rows
  std::string no_hit_policy = "horizon_close";
  double horizon_min_rr = 0.0;                 // the horizon close must move more than this (in R)
  int64_t entry_bar_minutes = 1;               // the future starts after the entry bar closes
  std::string suffix = "m5";                   // high_<suffix>, low_<suffix>, close_<suffix>
};

// Stop price of a signal on history rows [0, end_row); nullopt when it cannot be computed.
using StopFn = std::function<std::optional<double>(std::size_t end_row, const Json& signal)>;

struct LabelResult {
  std::vector<std::size_t> signals;  // indices of the labelled signals, in order
  std::vector<int> labels;           // 1: take-profit first, 0 otherwise
  LabelCounters counters;
  bool missing_columns = false;      // the history has no high or low column of the suffix
};

// Labels every signal: stop from `stop` (the entry price stands in when it fails), risk, target,
// then the first `lookahead` rows after the entry bar; the target is tested before the stop.
LabelResult label_signals(const std::vector<Json>& signals, const frame::Frame& history, const LabelParams& p,
                          const StopFn& stop);

// Feature values of the signals: a signal field of the feature's name wins; otherwise the
// history column found through feature_column_candidates, at the latest row at or before each
// decision time. Names without a column are left out.
struct FeatureTable {
  std::vector<std::string> names;           // found features, in the order asked
  std::vector<std::vector<double>> values;  // per name, one value per signal (NaN when missing)
};
FeatureTable attach_features_from_history(const std::vector<Json>& signals, const std::vector<int64_t>& decision_ms,
                                          const frame::Frame& history, const std::vector<std::string>& features);

}  // namespace qb::ml
