#pragma once
// Working values of one entry, and the close the entry routine hands to the close finalization.
#include "trading/entry_work.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qb {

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
