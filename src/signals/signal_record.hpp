#pragma once
// The entry signal that the strategy's signal check hands to the trade entry and to the backtest.
#include "platform/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct SignalRecord {
  std::string symbol;                       // upper case
  std::string side;                         // "BUY" or "SELL"
  double price = 0;                         // entry reference close (retest bar or last row)
  double pivot_level_for_sl = 0;            // price of the broken level
  std::optional<double> next_target_level;  // written as null when none was found
  std::optional<int64_t> retest_time;       // epoch ms; retest records only
  double stop_loss_price = 0;
  std::string sl_reason;
  int64_t timestamp = 0;  // epoch ms of the frame's last row
  std::string entry_tf;   // "1m", "5m", ...

  std::optional<double> ml_proba;
  double ml_threshold_used = 0.6;
  std::optional<std::string> ml_threshold_source;
  std::optional<bool> ml_passed;
  std::optional<int> ml_features_present, ml_features_total;

  std::optional<std::string> filters_msg, filters_msg_post_ml;
  Json filters_snapshot = Json::object();  // copy of the symbol's filter snapshot at the signal
  std::optional<std::string> breakout_msg;

  // Fields later steps add (trade parameters, AI verdict, ...), written after the ones above.
  Json extra = Json::object();

  // The record as a mapping; absent optionals are left out except next_target_level (null).
  Json to_json() const {
    Json j = Json::object();
    j["symbol"] = symbol;
    j["side"] = side;
    j["price"] = price;
    j["pivot_level_for_sl"] = pivot_level_for_sl;
    j["next_target_level"] = next_target_level ? Json(*next_target_level) : Json(nullptr);
    if (retest_time) j["retest_time"] = *retest_time;
    if (filters_msg) j["filters_msg"] = *filters_msg;
    j["stop_loss_price"] = stop_loss_price;
    j["sl_reason"] = sl_reason;
    j["timestamp"] = timestamp;
    j["entry_tf"] = entry_tf;
    if (ml_proba) j["ml_proba"] = *ml_proba;
    j["ml_threshold_used"] = ml_threshold_used;
    if (ml_threshold_source) j["ml_threshold_source"] = *ml_threshold_source;
    if (ml_passed) j["ml_passed"] = *ml_passed;
    if (ml_features_present) j["ml_features_present"] = *ml_features_present;
    if (ml_features_total) j["ml_features_total"] = *ml_features_total;
    if (filters_msg_post_ml) j["filters_msg_post_ml"] = *filters_msg_post_ml;
    j["filters_snapshot"] = filters_snapshot;
    if (breakout_msg) j["breakout_msg"] = *breakout_msg;
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }
};

}  // namespace qb
