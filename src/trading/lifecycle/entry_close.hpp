#pragma once
// The close of an executed entry that has no protection: the alarm, the reduce-only MARKET close
// with its -2027 ladder and the booking of the close; a close that is not booked leaves the
// position marked unprotected for the entry routine to protect again.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/lifecycle/close_order.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class ExchangeSession;
class OperatorNotices;
class PositionBook;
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
    PositionBook* book = nullptr;  // learns the close orders sent (null: none)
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
  // Reduce-only MARKET close of the entry's own quantity `filled_qty` (never more than the
  // exchange holds on the position's side; what a person holds beside it stays), under a client id
  // of the bot's, with the -2027 ladder. The order is followed until it ends (a working one is
  // cancelled after `follow_bound`): the close order id when it filled (in part or whole), and its
  // average price in `close_avg_price`; none when nothing of it filled.
  boost::asio::awaitable<std::optional<int64_t>> emergency_close(const EntryWork& w, double filled_qty,
                                                                 double* close_avg_price);

  std::chrono::milliseconds follow_bound{25000};
  std::chrono::milliseconds follow_every{250};

 private:
  Deps deps_;
  CloseClientIds ids_;
};

}  // namespace qb
