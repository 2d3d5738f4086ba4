#pragma once
// One position the bot opened itself, as kept by the position tracker.
#include "platform/base/json.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qb {

using UtcTime = std::chrono::system_clock::time_point;

// Cumulative fill figures of one closing order already accounted by the finalizer.
struct CloseFillSeen {
  double qty = 0.0;
  double fee = 0.0;
  double value = 0.0;
};

// Fields that are written later than registration read as empty, zero or false until written.
struct PositionRecord {
  // Registration fields.
  std::string position_key;
  std::string symbol_key;
  std::string symbol;
  std::string side = "BUY";
  double quantity = 0.0;
  double entry_price = 0.0;
  std::optional<int64_t> entry_id;
  std::optional<int64_t> sl_id;
  std::optional<int64_t> tp_id;
  UtcTime entry_time{};
  double commission_entry = 0.0;
  double risk_usd = 0.0;
  double margin_used = 0.0;
  double sl_price_for_check = 0.0;
  double tp_price_for_check = 0.0;

  // Written later.
  std::string sl_cid;
  std::string tp_cid;
  std::string entry_tf;  // readers default to "1m"
  std::string tp_mode_used;
  std::string tp_details;
  bool opened_notified = false;
  bool be_done = false;
  std::string sl_move_source;
  std::optional<UtcTime> sl_moved_at;
  std::optional<UtcTime> tp_removed_at;
  bool protection_algo_failed = false;
  std::string protection_algo_status;
  std::string protection_algo_reason;
  std::optional<UtcTime> protection_algo_failed_at;
  bool protection_trigger_reject = false;
  std::string protection_trigger_reject_reason;
  std::map<std::string, CloseFillSeen> close_fills_seen;  // closing order id as text
  double realized_partial_pnl = 0.0;
  double realized_partial_gross = 0.0;
  std::optional<UtcTime> last_partial_exit_time;
  double last_partial_exit_price = 0.0;
  bool finalize_inflight = false;
  bool close_text_sent = false;
  bool close_chart_sent = false;
  bool csv_written = false;
  bool finalized_full = false;

  // Any other field written by name, stored as given.
  Json extra = Json::object();

  // The record as a mapping with the field names above (times as ISO-8601 UTC text).
  Json to_json() const;
};

}  // namespace qb
