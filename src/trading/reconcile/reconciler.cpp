// The reconciler: its entry points, the loop that runs the check, the checks on stream events and
// the helpers its sources share.
#include "trading/reconcile/reconciler.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "runtime/runtime_context.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/reconcile/reconcile_internal.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qb {

// Forwards the public calls to Impl and decides when the account is compared with the exchange.
// Stream events run a check themselves, while request_check only raises check_requested_, which
// the loop picks up at its next look. Each look also resolves pending entries and notes the held
// symbols; then the loop runs the startup sync while recovery is pending, and the plain check
// otherwise. The held, dirty and unresolved symbols live in Impl and are shared by these paths.
// Here settings is initialized before impl_, so Impl is built from the member and not from the
// moved-from argument.
Reconciler::Reconciler(Deps deps, Settings s)
    : settings(std::move(s)), impl_(std::make_unique<Impl>(std::move(deps), settings)) {}
Reconciler::~Reconciler() = default;

boost::asio::awaitable<void> Reconciler::sync_open_positions() { return impl_->sync_open_positions(); }
boost::asio::awaitable<void> Reconciler::reconcile_positions_with_exchange() {
  return impl_->reconcile_positions_with_exchange();
}
boost::asio::awaitable<void> Reconciler::user_stream_connected() { return impl_->user_stream_connected(); }
boost::asio::awaitable<void> Reconciler::reconcile_loop() { return impl_->reconcile_loop(); }
void Reconciler::request_check(std::string reason) { impl_->request_check(std::move(reason)); }
boost::asio::awaitable<void> Reconciler::stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                                      std::string status) {
  return impl_->stop_removed(std::move(position_key), std::move(client_id), algo_id, std::move(status));
}
boost::asio::awaitable<void> Reconciler::position_grew(std::string position_key) {
  return impl_->position_grew(std::move(position_key));
}
bool Reconciler::entries_blocked(const std::string& symbol) const { return impl_->entries_blocked(symbol); }

namespace reconcile_detail {

namespace lc = trading_util;

// Appends to out without clearing it, so both kinds of orders, or several reads, can be gathered
// in one list. An answer that is no array adds nothing, and entries the parsers reject are
// skipped; a caller that must tell a failed read from an empty one has to look at the answers
// themselves.
void add_open_orders(const Json& regular, const Json& algos, std::vector<ExchangeOrder>& out) {
  if (regular.is_array())
    for (const auto& o : regular)
      if (auto n = exchange_order_of(o)) out.push_back(std::move(*n));
  if (algos.is_array())
    for (const auto& o : algos)
      if (auto n = exchange_algo_order_of(o)) out.push_back(std::move(*n));
}

// An empty setting counts as unset, so the search goes from the prefix to the tag to the fixed
// "QK" and the result is never empty.
std::string bot_prefix(const Json& C) {
  std::string prefix = cfg_get<std::string>(C, "mode.client_order_id_prefix", "");
  if (prefix.empty()) prefix = cfg_get<std::string>(C, "mode.tag", "");
  if (prefix.empty()) prefix = "QK";
  return prefix;
}

// The record's own symbol wins and is upper-cased, so "btcusdt" gives "BTCUSDT"; the position key
// is parsed only when the record has none.
std::string symbol_of(const std::string& key, const PositionRecord& r) {
  return !r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(key);
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Zero and negative ids stand for no order, so they become an empty optional instead of being
// stored as an id.
std::optional<int64_t> positive_id(int64_t id) { return id > 0 ? std::optional<int64_t>(id) : std::nullopt; }

}  // namespace reconcile_detail

namespace rd = reconcile_detail;

namespace lc = trading_util;

// Compares the symbols held now with those of the previous look. With BTCUSDT and ETHUSDT held
// last time and only BTCUSDT now, the missing ETHUSDT requests a check.
void Reconciler::Impl::_note_held_symbols() {
  if (!tracker()) return;
  std::set<std::string> held;
  for (auto& [k, r] : tracker()->get_all_positions())
    held.insert(rd::symbol_of(k, r));
  // A position closed since: checked at once, its orders may not all be cancelled.
  for (const auto& s : held_last_)
    if (!held.count(s)) check_requested_ = true;
  // Symbols are only added here. One whose position has closed stays from an earlier look until
  // other code removes it, and a non-empty dirty_ keeps the loop active even with nothing held.
  dirty_.insert(held.begin(), held.end());
  held_last_ = std::move(held);
}

void Reconciler::Impl::request_check(std::string reason) {
  // Requests made before the loop takes the flag merge into one check, and only the first reason
  // is logged.
  if (!check_requested_) QB_LOG_INFO(logger, "[RECONCILE] check requested: {}", reason);
  check_requested_ = true;
}

bool Reconciler::Impl::_retry_due() const {
  const int64_t now = clock().now_ms();
  for (const auto& [sym, u] : unresolved_)
    if (u.next_ms <= now) return true;
  return false;
}

// The symbol is ignored: the block covers the whole account. It is off before recovery starts, on
// while it is unfinished, and off again once it is done.
bool Reconciler::Impl::entries_blocked(const std::string&) const { return recovery_started_ && !recovery_done_; }

boost::asio::awaitable<void> Reconciler::Impl::stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                                      std::string status) {
  // No suspension lies between this lookup and the last use of rec below, so the reference into
  // the tracker is not held across a co_await.
  if (deps_.is_backtest || !tracker() || !tracker()->get_position(position_key)) co_return;
  // A position being closed gets no stop back; a stop the bot cancelled itself is not missing.
  const PositionRecord& rec = *tracker()->get_position(position_key);
  if (rec.finalize_inflight || book().in_flight(PositionBook::Move::Closing, position_key) ||
      book().in_flight(PositionBook::Move::ManualClose, position_key))
    co_return;
  if (book().cancel_asked(rd::symbol_of(position_key, rec), 0, algo_id, client_id, clock().now_ms())) co_return;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: stop {} ({}) {} without the bot: checking its protection", position_key,
                 client_id, algo_id, status);
  // Recorded before the checking_ test, so the removal is noted whether the check runs now or
  // later. Without a client id the algo id's text is used, for example "812" for 812.
  removed_stops_[position_key] = client_id.empty() ? std::to_string(algo_id) : client_id;
  // A second check is not started on top of a running one; the flag makes the loop run another
  // afterwards, since the running one may have read the orders before this stop went.
  if (checking_) {
    check_requested_ = true;
    co_return;
  }
  co_await reconcile_positions_with_exchange();
}

boost::asio::awaitable<void> Reconciler::Impl::position_grew(std::string position_key) {
  if (deps_.is_backtest || !tracker() || !tracker()->get_position(position_key)) co_return;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: grown by a later fill of its entry: checking its protection", position_key);
  co_await reconcile_positions_with_exchange();
  // Set only after the first check returns: set earlier, the flag could be cleared by the loop
  // while that check was still running, and the follow-up would be lost.
  check_requested_ = true;
  co_await _grow_take_profit(std::move(position_key));
}

boost::asio::awaitable<void> Reconciler::Impl::_grow_take_profit(std::string position_key) {
  // One for the whole size (the live stop is found again, not sent), then the smaller one
  // cancelled.
  const PositionRecord* live = tracker()->get_position(position_key);
  // The stop's client id is needed because passing it again is what lets the placement find the
  // live stop. If the take-profit, its price or the stop is lacking, nothing is changed.
  if (!live || !live->tp_id || !(live->tp_price_for_check > 0) || !live->sl_id || live->sl_cid.empty()) co_return;
  // Copied because the tracker may change or drop the record during the awaits below; live is not
  // used after this line.
  const PositionRecord rec = *live;
  const std::string sym = rd::symbol_of(position_key, rec);
  const std::string tcid = make_replacement_client_id(client_order_id_prefix(cfg()), sym, "T", clock().now_ms());
  std::optional<std::string> tp_text = lc::plain(rec.tp_price_for_check);
  const std::string qty = lc::plain(rec.quantity), sl = lc::plain(rec.sl_price_for_check);
  ProtectiveOrderIds t;
  try {
    t = co_await deps_.place_protection(sym, rec.side, qty, sl, tp_text, std::string(), rec.sl_cid,
                                                  tcid, position_key);
  } catch (const std::exception& e) {
    // Cancellation must leave the coroutine. Other errors are logged and leave t without a
    // take-profit id, so the method returns below with the old order still in place.
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[RECONCILE] {}: take-profit for the grown size: {}", position_key, e.what());
  }
  // The same id coming back means no new order exists, and cancelling the old one would remove the
  // only take-profit.
  if (!t.tp_id || *t.tp_id == *rec.tp_id || !tracker()->get_position(position_key)) co_return;
  const int64_t old = *rec.tp_id;
  bool gone = false;
  // An id the book knows as an algo order is cancelled as one first; a null answer falls through
  // to the regular cancel, which is also the only path for other ids.
  if (book().is_algo(old))
    gone = !(co_await session()._rest_call_quiet("futures_cancel_algo_order", lc::kv("symbol", sym, "algoId", old))).is_null();
  if (!gone) co_await session()._rest_call_quiet("futures_cancel_order", lc::kv("symbol", sym, "orderId", old));
  // Only a regular order's id is linked to the position here; an algo id is kept just in the
  // record's tp_id.
  if (!book().is_algo(*t.tp_id)) tracker()->link_order_id(position_key, *t.tp_id);
  tracker()->modify(position_key, [&](PositionRecord& p) {
    p.tp_id = rd::positive_id(*t.tp_id);
    p.tp_cid = t.tp_cid.empty() ? tcid : t.tp_cid;
  });
}

boost::asio::awaitable<void> Reconciler::Impl::_tell(std::string ru, std::string en) {
  // The log gets the first text whatever the interface language, and must come before the move
  // below, which may empty it.
  QB_LOG_WARNING(logger, "{}", ru);
  std::string text = get_ui_language(&cfg()) == "en" ? std::move(en) : std::move(ru);
  co_await notices()._tg_send_text(std::move(text), "IMPORTANT");
}

namespace {

// The journal's current stop, where the journal keeps one (older journals: nothing to write).
template <class S>
auto current_stop_op(S& s, const std::string& id, const std::string& cid, std::optional<int64_t> oid, double px, int)
    -> decltype(s.set_current_stop(id, cid, oid, px)) {
  return s.set_current_stop(id, cid, oid, px);
}
// Chosen when S has no set_current_stop. The literal 0 in the call is an int, so the overload
// above wins whenever its return type is valid; otherwise it drops out and this one matches
// through int to long.
template <class S>
boost::asio::awaitable<void> current_stop_op(S&, const std::string&, const std::string&, std::optional<int64_t>, double,
                                             long) {
  co_return;
}

}  // namespace

boost::asio::awaitable<bool> Reconciler::Impl::_cancel_order(std::string symbol, int64_t id, bool algo) {
  Json params = lc::kv("symbol", symbol);
  // The id must go under the key its endpoint expects: 812 becomes algoId=812 for an algo order
  // and orderId=812 for a regular one.
  params[algo ? "algoId" : "orderId"] = id;
  const std::string op = algo ? "futures_cancel_algo_order" : "futures_cancel_order";
  const Json r = co_await session()._rest_call_quiet(op, std::move(params));
  co_return !r.is_null();
}

boost::asio::awaitable<void> Reconciler::Impl::_journal_current_stop(std::string intent_id, std::string client_id,
                                                               std::optional<int64_t> order_id, double price) {
  if (intent_id.empty() || !journal().store()) co_return;
  // The values are captured by copy and then handed on by reference, so op has to stay alive while
  // the awaitable it returns runs.
  std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op = [intent_id, client_id, order_id,
                                                                        price](TradeIntentStore& s) {
    return current_stop_op(s, intent_id, client_id, order_id, price, 0);
  };
  co_await journal()._intent_op("set_current_stop", std::move(op));
}

boost::asio::awaitable<void> Reconciler::Impl::reconcile_loop() {
  using namespace std::chrono;
  if (deps_.is_backtest) co_return;
  double since_last = 0;
  for (;;) {
    co_await clock().sleep(duration_cast<steady_clock::duration>(duration<double>(settings.look_every_sec)));
    // Adds the nominal sleep, not measured time, so the time spent inside checks does not count
    // towards the interval.
    since_last += settings.look_every_sec;
    // Runs at each look, before the tracker and activity tests, so pending entries are resolved
    // even when no check follows.
    if (deps_.resolve_pending_entries) co_await deps_.resolve_pending_entries();
    if (!tracker()) continue;
    _note_held_symbols();
    const bool trading = app_data() && app_data()->get_or<bool>(store_keys::IS_TRADING, false);
    const bool recovery_pending = recovery_started_ && !recovery_done_;
    // While trading, and whenever something of the bot's is held, awaited or left to clean up.
    const bool active = trading || recovery_pending || check_requested_ || !dirty_.empty() || !unresolved_.empty() ||
                        !tracker()->get_all_positions().empty() || !book().pending_by_cid().empty();
    if (!active) {
      // Idle time does not count: once something becomes active, a full interval passes before the
      // first periodic check.
      since_last = 0;
      continue;
    }
    double every = cfg_get<double>(cfg(), "position_management.reconcile_interval_sec", 60.0);
    // An interval of 0 turns the periodic check off, but an unfinished recovery still has to be
    // retried, so it falls back to 60 s.
    if (recovery_pending && !(every > 0)) every = 60.0;
    const double now_s = clock().now_seconds();
    bool overdue = false;
    // With the default 30 s, an order sent at 1000 is overdue at 1031 but not at 1030. Orders
    // without a finite send time and abandoned ones do not count.
    for (const auto& [cid, m] : book().pending_by_cid())
      if (m.ts && std::isfinite(*m.ts) && now_s - *m.ts > settings.overdue_sec && !m.abandoned)
        overdue = true;
    // The small tolerance absorbs rounding in the summed sleeps. With looks of 5 s and an interval
    // of 60 s, the twelfth look is due.
    const bool due = (std::isfinite(every) && every > 0 && since_last >= every - 1e-9) || _retry_due();
    // An overdue order is checked at most once per overdue period; a requested check at once.
    if (!due && !(overdue && since_last >= settings.overdue_sec) && !check_requested_) continue;
    since_last = 0;
    const bool requested = check_requested_;
    // Cleared before the check starts, so a request raised while it runs survives to the next
    // look.
    check_requested_ = false;
    QB_LOG_DEBUG(logger, "[RECONCILE] {}: checking {} tracked position(s) with the exchange",
                 recovery_pending ? "startup recovery pending"
                 : requested      ? "a check was requested"
                 : overdue        ? "an order's outcome is overdue"
                                  : "periodic check",
                 tracker()->get_all_positions().size());
    try {
      if (recovery_pending) co_await sync_open_positions();
      else co_await reconcile_positions_with_exchange();
    } catch (const std::exception& e) {
      // An abort ends the loop; after other exceptions it goes on, and the next attempt waits for
      // its usual trigger.
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] periodic check: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> Reconciler::Impl::user_stream_connected() {
  if (!tracker()) co_return;
  QB_LOG_INFO(logger, "[RECONCILE] user stream connected: checking {} tracked position(s) with the exchange",
              tracker()->get_all_positions().size());
  if (recovery_started_ && !recovery_done_) co_return;  // the startup recovery's retry comes first
  co_await reconcile_positions_with_exchange();
}

}  // namespace qb
