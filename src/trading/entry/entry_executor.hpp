#pragma once
// The entry: one strategy signal to at most one filled, registered and protected position (the
// gates, the plan, the market order with its ladders, the fill confirmation, the registration and
// the protection; an entry that cannot be protected is closed at market and booked).
#include "platform/base/json.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/trading_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class FuturesClient;
namespace frame {
class Frame;
}

class EntryExecutor : public TradingPart {
 public:
  struct Settings {
    int64_t max_open_orders_global = 20;  // max_open_orders_global
    int64_t max_orders_per_coin = 10;     // max_orders_per_coin
  };
  EntryExecutor(TradingContext& ctx, Settings settings) : TradingPart(ctx), settings(settings) {}

  Settings settings;

  // One strategy signal to at most one filled, registered and protected position. Never throws
  // after the symbol lock is taken; every refusal is logged (and noticed where it matters).
  boost::asio::awaitable<void> place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                                           std::shared_ptr<const frame::Frame> df_slice = nullptr);
  // After a late AI answer: the current price when the stop is still on its side and at least two
  // ticks away, 0 when the price cannot be read (the plan stands), none to refuse the entry.
  boost::asio::awaitable<std::optional<double>> _recheck_after_late_ai(std::string symbol, std::string side,
                                                                       double sl_price, double tick);
  // Alarm, reduce-only close and booking of an executed entry that has no protection. False when
  // the close is not booked (it failed, or nothing showed it happened): the position then stays in
  // the book, marked unprotected, and resolve_pending_entries places its protection again.
  boost::asio::awaitable<bool> _close_unprotected_entry(EntryWork& w, std::string position_key, std::string entry_cid,
                                                        std::string what, double qty, double avg);
  // Polls the order until FILLED, CANCELED, REJECTED or EXPIRED (a partial fill keeps waiting);
  // -2013 ends as EXPIRED; at the deadline PARTIALLY_FILLED when something executed, else TIMEOUT.
  boost::asio::awaitable<Json> _await_entry_fill_via_rest(std::string symbol, int64_t order_id, double timeout_s = 20.0,
                                                          double poll_interval_s = 0.25);
  // avgPrice when above 0, else cumQuote / executedQty, else 0.
  static double _order_avg_price(const Json& order);
  // "advisory", "strict", "corrector" or the lower-cased text as it is.
  static std::string _normalize_guard_mode(const std::string& mode);
  // The open-orders gate's text, or empty when the symbol has no open order.
  static std::string _open_orders_block_text(const std::string& symbol, const Json& regular, const Json& algo);

  // A fill of a pending entry seen on the user stream (the order part "o" of the event): recorded
  // on the pending entry (its filled quantity, average price and status), never dropped; the fill
  // wait and the look-up use it. True when the entry's routine has already given its wait up
  // (an entry of unknown outcome): the caller then resolves it.
  bool record_stream_fill(int64_t order_id, const std::string& client_id, const Json& order, int64_t event_ms);
  // What the stream recorded for a pending entry, as an order answer (status, executedQty,
  // avgPrice, updateTime); null when nothing was recorded.
  Json _stream_fill(int64_t order_id, const std::string& client_id) const;

  // Settles what an entry left open: an entry whose outcome is unknown (its fill wait timed out and
  // the order could not be read) is looked up by its client id once it is overdue (at once with
  // `now`), and a fill found gets the intent's protection and is registered; a position whose
  // protection or emergency close failed gets its protection placed again (or is closed at market
  // when its stop is already crossed) until the exchange shows it protected or flat. The periodic
  // checks call it on their loop. Never throws (cancellation passes).
  boost::asio::awaitable<void> resolve_pending_entries(bool now = false);
  // The stop: no new entry starts; waits up to `limit` (on the injected clock) for the entries in
  // flight to settle and be protected. Returns the texts naming what is still unsettled.
  boost::asio::awaitable<std::vector<std::string>> settle_for_stop(std::chrono::milliseconds limit);
  // Entries running, of unknown outcome, or positions left without protection.
  bool has_unsettled() const { return !_inflight.empty() || !_unresolved.empty() || !_unprotected.empty(); }
  std::size_t unresolved_count() const { return _unresolved.size(); }
  std::size_t unprotected_count() const { return _unprotected.size(); }
  bool stopping() const { return _stopping; }

  // Books a close made by the entry routine (the facade installs the close finalization; when
  // empty the position is removed from the tracker with a warning).
  using CloseBookingFn = std::function<boost::asio::awaitable<void>(EntryCloseBooking)>;
  void set_close_booking(CloseBookingFn fn) { entry_close_booking_ = std::move(fn); }
  const CloseBookingFn& close_booking() const { return entry_close_booking_; }

 private:
  // The guarded body from the per-coin limit to the sized texts; then _execute_entry.
  boost::asio::awaitable<void> _place_trade_guarded(EntryWork& w, const frame::Frame* df_slice);
  // Client ids, reuse, intent, market order with the -2019 ladder, fill, registration, protection.
  boost::asio::awaitable<void> _execute_entry(EntryWork& w);
  // Reduce-only MARKET close of an unprotected entry with the -2027 ladder; the close order id.
  boost::asio::awaitable<std::optional<int64_t>> _emergency_close(EntryWork& w, double filled_qty,
                                                                  double* close_avg_price);
  // What the exchange shows for an entry whose outcome is unknown (its create answer was lost, or
  // the first fill query did not know it): the order found by its client id, else the position
  // amount in the entry's direction that no tracked position accounts for.
  struct UnknownEntry {
    Json order;              // null when not found
    double exposure = 0.0;   // floored to the step
    double exposure_price = 0.0;
  };
  boost::asio::awaitable<UnknownEntry> _resolve_unknown_entry(const EntryWork& w, std::string entry_cid);
  // What registration needs of a sent entry.
  struct SentEntry {
    int64_t order_id = 0;
    std::string entry_cid, sl_cid, tp_cid;
    int64_t entry_ms = 0;
    double submitted_qty = 0.0;
    double sig_price = 0.0;
  };
  // From the fill values on: registration, protection (or the emergency close), monitor, notices.
  boost::asio::awaitable<void> _register_and_protect(EntryWork& w, SentEntry e, double executed, double avg);
  // An entry of unknown outcome, kept until the exchange tells what became of it.
  struct UnresolvedEntry {
    EntryWork w;
    std::shared_ptr<Json> signal;  // w.signal points here
    SentEntry e;
    double since_s = 0.0;        // when its wait gave up
    double last_lookup_s = 0.0;  // its last look-up (0: none yet)
  };
  void _keep_unresolved(const EntryWork& w, const SentEntry& e);
  // True when the entry is settled (registered, or known not executed).
  boost::asio::awaitable<bool> _resolve_one(std::shared_ptr<UnresolvedEntry> u);
  // A registered position left without (part of) its protection.
  struct UnprotectedPosition {
    std::string symbol, side, entry_cid, what;
    std::optional<std::string> intent_id;
    std::shared_ptr<FuturesClient> client;
    double last_try_s = 0.0;
    int64_t seq = 0;  // replacement client ids sent so far
  };
  // True when the position is protected again or no longer held (flat, or gone from the book).
  boost::asio::awaitable<bool> _reprotect_one(std::string position_key, UnprotectedPosition& u);
  std::string _guard_mode_from_config() const;
  static Json _fill_result(const Json& raw, const std::string& status, int64_t order_id);

  CloseBookingFn entry_close_booking_;
  std::map<std::string, std::shared_ptr<UnresolvedEntry>> _unresolved;  // entry client id ->
  std::map<std::string, UnprotectedPosition> _unprotected;             // position key ->
  std::map<std::string, int> _inflight;                                // symbol -> entry routines running
  bool _stopping = false;
  bool _resolving = false;
  double _last_limit_warning_ts = 0.0;
  std::map<std::string, double> _last_open_orders_block_warn_ts;  // symbol -> last open-orders notice
};

}  // namespace qb
