#pragma once
// The entry's AI trade guard step: the finished trade plan in, the guard's outcome out.
#include "platform/base/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class FuturesClient;

struct AIGuardPlan {
  std::string symbol;
  std::string side;  // BUY or SELL
  double entry_price = 0.0;
  double sl_price = 0.0;
  double tp_price = 0.0;
  double rr = 0.0;      // gross R of the chosen take profit
  double rr_net = 0.0;  // net R of the final take profit
  double position_size_usd = 0.0;
  double leverage = 0.0;
  double margin_used = 0.0;
  double risk_usd = 0.0;  // lost at the stop with the final quantity, fees included
  std::string entry_tf;
  std::string stop_tf;
  std::string tp_mode_used;
  std::string sl_reason;
  // The signal's fields by name: its ML fields (ml_proba, ml_threshold_used, ml_passed, ...) and
  // filters_snapshot (else filter_snapshot).
  Json signal = Json::object();
  std::shared_ptr<FuturesClient> client;  // the live REST client; null in a backtest
  bool is_backtest = false;
};

// An answer that held the entry at least this long is late: the market may have moved.
inline constexpr std::chrono::milliseconds kAIGuardLateAfter{1000};

struct AIGuardOutcome {
  // The effective decision was reject: the calculation returns no trade parameters.
  bool veto = false;
  // The guard was asked (its model may still have been skipped by the guard's own gate).
  bool asked = false;
  // The guard held the entry for kAIGuardLateAfter or more: before sending the market order the
  // entry re-reads the price and re-checks its stop distance.
  bool late = false;
  std::chrono::steady_clock::duration waited{};
  Json ml_info = Json::object();       // built on every calculation
  std::optional<double> ml_thr;        // to write as the signal's ml_thr when it has none
  Json ai_fields = Json::object();     // the ai_* values of the TradeParameters (null when not asked)
  Json signal_updates = Json::object();  // fields to write into the signal (AI fields, contexts, reject text, tp_price)
  Json stats_ctx = nullptr;
  Json orderbook_ctx = nullptr;
};

}  // namespace qb
