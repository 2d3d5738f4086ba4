#pragma once
// Working values of one entry, from the gates and sizing to the execution and its notices.
#include "platform/base/json.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class FuturesClient;

// What the gates and sizing hand to the execution: filters, plan, texts and the guard's key.
struct EntryWork {
  std::string symbol;
  std::string side;
  std::optional<int64_t> signal_bar_ts;  // epoch seconds
  std::optional<double> level_price;
  std::string idem_key;
  std::shared_ptr<FuturesClient> client;
  Json* signal = nullptr;
  TradeParameters params;
  std::string guard_mode;  // normalised trade-guard mode
  double tick = 0.0001;
  double step = 1.0;
  int precision = 6;
  double min_qty_cap = 0.0;
  double entry_price = 0.0;  // the signal's planned entry (re-read after a late AI answer)
  std::string qty_str;
  std::string sl_str;
  std::string tp_str;
  std::optional<std::string> intent_id;
  bool success = false;
};

// A close the entry routine made itself (the emergency close of an unprotected position), handed
// to the close finalization. `order_id` is the closing order, so its real fills and fees are booked.
struct EntryCloseBooking {
  std::string position_key;
  std::string symbol;
  double filled_qty = 0.0;
  double exit_price = 0.0;
  std::chrono::system_clock::time_point when{};
  std::string reason;
  std::optional<int64_t> order_id;
  bool full_close = true;
};

// Books a close the entry routine made (the close finalization, as a manual exit).
using EntryCloseBookingFn = std::function<boost::asio::awaitable<void>(EntryCloseBooking)>;

}  // namespace qb
