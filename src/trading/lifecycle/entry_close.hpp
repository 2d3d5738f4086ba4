#pragma once
// The close of an executed entry that has no protection: the alarm, the reduce-only MARKET close
// with its -2027 ladder and the booking of the close; a close that is not booked leaves the
// position marked unprotected for the entry routine to protect again.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry/entry_work.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class ExchangeSession;
class OperatorNotices;
class PositionTracker;
class TradeJournal;

class EntryClose {
 public:
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<PositionTracker*()> tracker;  // null: no positions
    ExchangeSession* session = nullptr;
    TradeJournal* journal = nullptr;
    OperatorNotices* notices = nullptr;
    // The booking installed for the entry routine's closes (empty: the position is removed unbooked).
    std::function<const EntryCloseBookingFn&()> booking;
    // A position whose close was not booked: kept to be protected again (entry cid, what is missing).
    std::function<void(const std::string& position_key, const EntryWork& w, const std::string& entry_cid,
                       const std::string& what)>
        keep_unprotected;
  };
  explicit EntryClose(Deps deps) : deps_(std::move(deps)) {}
  EntryClose(const EntryClose&) = delete;
  EntryClose& operator=(const EntryClose&) = delete;

  // Alarm, reduce-only close and booking of an executed entry that has no protection. False when
  // the close is not booked (it failed, or nothing showed it happened): the position then stays in
  // the book, marked unprotected, and is handed to keep_unprotected.
  boost::asio::awaitable<bool> close_unprotected(const EntryWork& w, std::string position_key, std::string entry_cid,
                                                 std::string what, double qty, double avg);
  // Reduce-only MARKET close of the entry's position (the exchange's amount, else `filled_qty`)
  // with the -2027 ladder; the close order id, and its average price in `close_avg_price`.
  boost::asio::awaitable<std::optional<int64_t>> emergency_close(const EntryWork& w, double filled_qty,
                                                                 double* close_avg_price);

 private:
  Deps deps_;
};

}  // namespace qb
