#pragma once
// The entry: one strategy signal to at most one filled, registered and protected position (the
// gates, the plan, the market order with its ladders, the fill confirmation, the registration and
// the protection; an entry that cannot be protected is closed at market and booked).
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry/entry_executor_types.hpp"
#include "trading/entry/entry_work.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class ExchangeSession;
class FuturesClient;
class OperatorNotices;
class PositionBook;
class PositionTracker;
class TradeJournal;
namespace frame {
class Frame;
}

class EntryExecutor {
 public:
  struct Settings {
    int64_t max_open_orders_global = 20;  // max_open_orders_global
    int64_t max_orders_per_coin = 10;     // max_orders_per_coin
  };
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using Deps = EntryExecutorDeps;  // what it calls, in entry_executor_types.hpp
  EntryExecutor(Deps deps, Settings settings) : settings(settings), deps_(std::move(deps)) {}
  EntryExecutor(const EntryExecutor&) = delete;
  EntryExecutor& operator=(const EntryExecutor&) = delete;

  Settings settings;

  // One strategy signal to at most one filled, registered and protected position. Never throws
  // after the symbol lock is taken; every refusal is logged (and noticed where it matters).
  Task<void> place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                         std::shared_ptr<const frame::Frame> df_slice = nullptr);
  // After a late AI answer: the current price when the stop is still on its side and at least two
  // ticks away, 0 when the price cannot be read (the plan stands), none to refuse the entry.
  Task<std::optional<double>> _recheck_after_late_ai(std::string symbol, std::string side, double sl_price, double tick);
  // A position whose emergency close was not booked: protected again by resolve_pending_entries.
  void keep_unprotected(const std::string& position_key, const EntryWork& w, const std::string& entry_cid,
                        const std::string& what);
  // Polls the order until FILLED, CANCELED, REJECTED or EXPIRED (a partial fill keeps waiting);
  // -2013 ends as EXPIRED; at the deadline PARTIALLY_FILLED when something executed, else TIMEOUT.
  Task<Json> _await_entry_fill_via_rest(std::string symbol, int64_t order_id, double timeout_s = 20.0,
                                        double poll_interval_s = 0.25);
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
  Task<void> resolve_pending_entries(bool now = false);
  // The stop: no new entry starts and none is sent; the bot's own entry orders that the exchange
  // still shows open are cancelled (their unfilled part), and the routines in flight settle and
  // protect what executed; waits up to `limit` (on the injected clock). What is still unsettled is
  // named in the log chat and the main chat; returns those names.
  Task<std::vector<std::string>> settle_for_stop(std::chrono::milliseconds limit);
  // Entries running, of unknown outcome, or positions left without protection.
  bool has_unsettled() const { return !_inflight.empty() || !_unresolved.empty() || !_unprotected.empty(); }
  std::size_t unresolved_count() const { return _unresolved.size(); }
  std::size_t unprotected_count() const { return _unprotected.size(); }
  // The position's protection failed and resolve_pending_entries places it again.
  bool awaits_reprotection(const std::string& position_key) const { return _unprotected.count(position_key) != 0; }
  bool stopping() const { return _stopping; }

  // Books a close made by the entry routine (the facade installs the close finalization; when
  // empty the position is removed from the tracker with a warning).
  using CloseBookingFn = EntryCloseBookingFn;
  void set_close_booking(CloseBookingFn fn) { entry_close_booking_ = std::move(fn); }
  const CloseBookingFn& close_booking() const { return entry_close_booking_; }

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  ExchangeSession& session() const { return *deps_.session; }
  PositionBook& book() const { return *deps_.book; }
  TradeJournal& journal() const { return *deps_.journal; }
  OperatorNotices& notices() const { return *deps_.notices; }
  PositionTracker* tracker() const { return deps_.tracker ? deps_.tracker() : nullptr; }

  // The guarded body from the per-coin limit to the sized texts; then _execute_entry.
  Task<void> _place_trade_guarded(EntryWork& w, const frame::Frame* df_slice);
  // Client ids, reuse, intent, market order with the -2019 ladder, fill, registration, protection.
  Task<void> _execute_entry(EntryWork& w);
  Task<UnknownEntry> _resolve_unknown_entry(const EntryWork& w, std::string entry_cid);
  // From the fill values on: registration, protection (or the emergency close), monitor, notices.
  Task<void> _register_and_protect(EntryWork& w, SentEntry e, double executed, double avg);
  void _keep_unresolved(const EntryWork& w, const SentEntry& e);
  // At the stop: cancels the bot's pending entry orders (by the ids it sent) that the exchange
  // still shows open; `done` holds the client ids dealt with, `named` gets the entries with a part
  // executed that no routine or look-up will protect.
  Task<void> _cancel_open_entries_for_stop(std::set<std::string>& done, std::vector<std::string>& named);
  // The stop's notice to the main chat (one attempt; the log chat has its own route).
  Task<void> _notify_main_chat(std::string text);
  // True when the entry is settled (registered, or known not executed).
  Task<bool> _resolve_one(std::shared_ptr<UnresolvedEntry> u);
  // True when the position is protected again or no longer held (flat, or gone from the book).
  Task<bool> _reprotect_one(std::string position_key, UnprotectedPosition& u);
  std::string _guard_mode_from_config() const;
  static Json _fill_result(const Json& raw, const std::string& status, int64_t order_id);

  Deps deps_;
  std::shared_ptr<spdlog::logger>& logger = deps_.logger;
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
