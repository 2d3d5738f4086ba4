// What an entry leaves open: entries of unknown outcome looked up until known, positions whose
// protection (and emergency close) failed protected again, and the bounded settle at the stop.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_executor.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace qb {

namespace {

using st_IntentFn = std::function<boost::asio::awaitable<void>(TradeIntentStore&)>;

// Seconds between two look-ups of one entry of unknown outcome (the first one when it is overdue:
// its wait gave up 20 s after the send, so 30 s after it).
constexpr double kLookupEverySec = 10.0;
// Seconds between two attempts to protect a position again.
constexpr double kReprotectEverySec = 5.0;

// Compares upper-case text exactly, so callers raise the case first. Empty text, NEW or
// PARTIALLY_FILLED counts as still open.
bool st_final(const std::string& s) { return s == "FILLED" || s == "CANCELED" || s == "REJECTED" || s == "EXPIRED"; }

bool st_stop_type(const std::string& t) { return t == "STOP_MARKET" || t == "STOP"; }
bool st_tp_type(const std::string& t) { return t == "TAKE_PROFIT_MARKET" || t == "TAKE_PROFIT"; }

// Brings an answer down to a plain array: an array as it stands, or the first of the three keys
// that holds one. Other answers give an empty array, so callers loop without a check of their own.
Json st_list(const Json& v) {
  if (v.is_array()) return v;
  if (v.is_object())
    for (const char* k : {"orders", "data", "rows"})
      if (v.contains(k) && v[k].is_array()) return v[k];
  return Json::array();
}

}  // namespace

// Stores an entry whose outcome is not known, so that resolve_pending_entries can look it up
// later. The work and its signal are copied, because the record outlives the call that sent the
// entry.
void EntryExecutor::_keep_unresolved(const EntryWork& w, const SentEntry& e) {
  auto u = std::make_shared<UnresolvedEntry>();
  u->w = w;
  u->signal = std::make_shared<Json>(w.signal ? *w.signal : Json::object());
  // The copied work still points at the caller's signal; it is turned to the record's own copy so
  // the pointer stays valid as long as the record.
  u->w.signal = u->signal.get();
  u->e = e;
  u->since_s = clock().now_seconds();
  // The book may hold the order under its exchange id, its client id or both. An order id of 0
  // means the exchange's id is not known, and then only the client id is tried.
  for (PendingOrder* m : {e.order_id ? book().pending_of(e.order_id) : nullptr, book().pending_cid(e.entry_cid)})
    if (m) m->unresolved = true;
  _unresolved[e.entry_cid] = std::move(u);
}

// One pass over both lists: entries of unknown outcome first, then unprotected positions. With now
// set, the waiting times are ignored. Only one pass runs at a time; a call made while another is
// suspended returns at once.
boost::asio::awaitable<void> EntryExecutor::resolve_pending_entries(bool now) {
  if (_resolving || (_unresolved.empty() && _unprotected.empty())) co_return;
  _resolving = true;
  // Clears the flag on every way out, a rethrown cancellation included; a flag left set would make
  // each later pass return at once.
  struct Reset {
    bool& f;
    ~Reset() { f = false; }
  } reset{_resolving};
  const double t = clock().now_seconds();
  // The due records are collected first, since _unresolved can change while a look-up is
  // suspended. The shared pointers keep each record alive even after it is erased from the map.
  std::vector<std::shared_ptr<UnresolvedEntry>> entries;
  for (const auto& [cid, u] : _unresolved) {
    const bool streamed = !_stream_fill(u->e.order_id, cid).is_null();
    // Before the first look-up the wait counts from when the entry was stored. Stored at 100 s, it
    // is due at 110 s; looked up at 111 s, it is due again at 121 s. A fill seen on the stream
    // makes it due at once.
    const double last = u->last_lookup_s > 0 ? u->last_lookup_s : u->since_s;
    if (now || streamed || t - last >= kLookupEverySec) entries.push_back(u);
  }
  for (auto& u : entries) {
    bool settled = false;
    try {
      settled = co_await _resolve_one(u);
    } catch (const std::exception& e) {
      // Cancellation must end the whole pass and so goes up to the caller, while other errors are
      // logged and the next entry still gets its turn.
      if (is_operation_aborted(std::current_exception())) throw;
      logger->error("[{}] look-up of the entry {} failed: {}", u->w.symbol, u->e.entry_cid, e.what());
    }
    // _resolve_one may have erased the entry itself before registering it; erasing by key a second
    // time does nothing.
    if (settled) _unresolved.erase(u->e.entry_cid);
  }
  // Keys are kept instead of iterators, and each one is searched again below, because an earlier
  // attempt's suspension leaves time for the map to change.
  std::vector<std::string> keys;
  for (const auto& [k, u] : _unprotected)
    if (now || t - u.last_try_s >= kReprotectEverySec) keys.push_back(k);
  for (const auto& k : keys) {
    auto it = _unprotected.find(k);
    if (it == _unprotected.end()) continue;
    bool done = false;
    try {
      // The record goes in by reference and is written to during the attempt, so it must stay in
      // _unprotected until the attempt ends. It is erased only afterwards.
      done = co_await _reprotect_one(k, it->second);
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      logger->error("[{}] protecting {} again failed: {}", it->second.symbol, k, e.what());
    }
    if (done) _unprotected.erase(k);
  }
}

// Returns true when the entry needs no further look-up and false to keep it for a later pass. The
// steps are the stream's report, a query by client id, a cancel if the order is still open, and
// then either a failed intent or registration with protection.
boost::asio::awaitable<bool> EntryExecutor::_resolve_one(std::shared_ptr<UnresolvedEntry> u) {
  EntryWork& w = u->w;
  const std::string sym = w.symbol;
  const std::string cid = u->e.entry_cid;
  AsyncMutex& lock = book().symbol_lock(sym);
  if (!lock.try_lock_now()) co_return false;  // an entry or close of the symbol is running
  // Held to the end of the function across all the requests, so _register_and_protect below also
  // runs under the symbol's lock.
  AsyncMutex::Guard guard(&lock);
  // Set only once the lock is held: a pass that found the symbol busy does not restart the
  // 10-second wait.
  u->last_lookup_s = clock().now_seconds();
  Json o = _stream_fill(u->e.order_id, cid);
  // A complete fill reported by the stream spares the query. A partial one does not, as the order
  // may have gone further since.
  if (json_field_text(o, "status") != "FILLED") {
    Json found = nullptr;
    bool missing = false;
    try {
      Json p = Json::object();
      p["symbol"] = sym;
      p["origClientOrderId"] = cid;
      found = co_await session()._rest_call_by_name("futures_get_order", std::move(p));
    } catch (const ExchangeApiError& e) {
      // Only this code is taken as the exchange saying it has no such order. Other errors, such as
      // a time-out, leave the outcome unknown.
      missing = e.code_or_zero() == -2013;
      if (!missing) logger->warn("[{}] look-up of the entry {} by CID failed: {}", sym, cid, e.what());
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      logger->warn("[{}] look-up of the entry {} by CID failed: {}", sym, cid, e.what());
    }
    if (found.is_object() && !json_field_text(found, "status").empty()) {
      // The report with more executed wins, so an answer that lags behind the stream cannot shrink
      // the fill. With 0.5 from the stream, an answer of 0.3 is ignored and one of 0.5 is taken;
      // the 1e-12 absorbs rounding.
      if (json_field_finite(found, "executedQty").value_or(0.0) + 1e-12 >= json_field_finite(o, "executedQty").value_or(0.0))
        o = found;
    } else if (!missing) {
      co_return false;  // still unknown: looked up again at the next check
    }
    // The entry is written off only if the stream has no report of it either. With a stream report
    // the order did exist, and the code goes on with that report.
    if (missing && !o.is_object()) {
      logger->warn("[ENTRY_UNKNOWN] {} entry {} is not on the exchange: not executed", sym, cid);
      book().drop_pending(u->e.order_id, cid);
      if (w.intent_id) {
        st_IntentFn op = [id = *w.intent_id](TradeIntentStore& s) { return s.set_failed(id, "entry not found on the exchange"); };
        co_await journal()._intent_op("set_failed", std::move(op));
      }
      co_return true;
    }
  }
  std::string status = text::to_upper(json_field_text(o, "status"));
  if (!st_final(status)) {
    // Still open: the rest must not fill later unprotected; what the cancel leaves is read next time.
    try {
      Json p = Json::object();
      p["symbol"] = sym;
      p["origClientOrderId"] = cid;
      Json c = co_await session()._rest_call_by_name("futures_cancel_order", std::move(p));
      // A cancel answer counts only if it shows a final status itself. CANCELED with 0.2 executed,
      // for example, goes straight on to protect the 0.2 without another look-up.
      if (c.is_object() && st_final(text::to_upper(json_field_text(c, "status")))) {
        o = c;
        status = text::to_upper(json_field_text(c, "status"));
      }
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      logger->debug("[{}] cancel of the entry {} left open failed: {}", sym, cid, e.what());
    }
    if (!st_final(status)) co_return false;
  }
  const double executed = json_field_finite(o, "executedQty").value_or(0.0);
  const double avg = order_avg_price(o);
  // The executed quantity decides here, not the status: a CANCELED or EXPIRED order with a partial
  // fill passes this check and is registered as a position.
  if (!(executed > 0)) {
    logger->info("[ENTRY_ABORT] {} entry order {} ended with {}", sym, u->e.order_id, status);
    for (PendingOrder* m : {u->e.order_id ? book().pending_of(u->e.order_id) : nullptr, book().pending_cid(cid)})
      if (m) m->abandoned = true;
    if (w.intent_id) {
      st_IntentFn op = [id = *w.intent_id, status](TradeIntentStore& s) {
        return s.set_failed(id, "entry ended with terminal status=" + status);
      };
      co_await journal()._intent_op("set_failed", std::move(op));
    }
    co_return true;
  }
  // The order id is still 0 if the answer to the send never arrived; the report found supplies it.
  if (!u->e.order_id) u->e.order_id = json_field_whole(o, "orderId");
  logger->warn("[ENTRY_UNKNOWN] {} entry {} (order {}) found {} with {} executed: registering and protecting it", sym,
               cid, u->e.order_id, status, decimal_text(executed));
  // Erased before the suspension, so an error while registering cannot lead to a second look-up
  // that registers the same fill again. The shared pointer passed by value keeps w and u->e alive.
  _unresolved.erase(cid);
  co_await _register_and_protect(w, u->e, executed, avg);
  co_return true;
}

// Returns true when the key can leave the unprotected list and false to try again later. It first
// reads what the exchange holds, then takes over a live stop, closes at market if the stop price
// is crossed or unknown, or places new protection.
boost::asio::awaitable<bool> EntryExecutor::_reprotect_one(std::string key, UnprotectedPosition& u) {
  // A position that is no longer tracked has nothing left to protect.
  if (!tracker() || !tracker()->get_position(key)) co_return true;
  const std::string sym = u.symbol;
  AsyncMutex& lock = book().symbol_lock(sym);
  if (!lock.try_lock_now()) co_return false;
  AsyncMutex::Guard guard(&lock);
  u.last_try_s = clock().now_seconds();
  // A copy, so the quantity and prices stay the same through the requests below even if the
  // tracker changes its record.
  const PositionRecord rec = *tracker()->get_position(key);
  const bool buy = u.side == "BUY";
  const std::string close_side = buy ? "SELL" : "BUY";
  const double step = trading_util::grid_of(cfg(), sym).step;
  const std::string prefix = client_order_id_prefix(cfg());

  // The exchange as it is now: the position, then the bot's live orders on the symbol.
  Json pi, algos, regular;
  // All three reads must succeed before anything is placed or closed. An unread order list would
  // look like a missing stop, and a second one would be sent beside the live one.
  try {
    pi = co_await session()._rest_call_by_name("futures_position_information", trading_util::symbol_params(sym));
    algos = st_list(co_await session()._rest_call_by_name("futures_open_algo_orders", trading_util::symbol_params(sym)));
    regular = st_list(co_await session()._rest_call_by_name("futures_get_open_orders", trading_util::symbol_params(sym)));
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    logger->warn("[{}] {} still unprotected: the exchange cannot be read ({})", sym, key, e.what());
    co_return false;
  }
  double amt = 0.0, mark = 0.0;
  if (pi.is_array())
    for (const auto& p : pi)
      if (text::to_upper(json_field_text(p, "symbol")) == sym || json_field_text(p, "symbol").empty()) {
        amt = json_field_finite(p, "positionAmt").value_or(0.0);
        mark = json_field_finite(p, "markPrice").value_or(0.0);
        break;
      }
  // Turned so that the tracked side is positive: a long of 0.3 and a short of -0.3 both give 0.3.
  // A position on the opposite side comes out negative and is treated as flat.
  const double held = buy ? amt : -amt;
  // Half a quantity step separates a position from a rounding remainder: with a step of 0.001,
  // anything up to 0.0005 is flat. The 1e-12 keeps the limit above zero when the step is 0.
  if (!(held > std::max(step, 1e-12) / 2)) {
    // Flat: the check books the close from the exchange's own orders and trades.
    logger->warn("[{}] {} is flat on the exchange: nothing to protect, the check books the close", sym, key);
    co_return true;
  }
  // Protection already live on the exchange, for instance from an attempt whose answer was lost.
  // The first match of each kind is taken over and not placed again.
  std::optional<std::pair<int64_t, std::string>> stop, target;
  for (const auto& a : algos) {
    // Only orders that would reduce this position and that pass the own-order check with the bot's
    // prefix are taken over; other stops on the symbol are left out of account.
    if (text::to_upper(json_field_text(a, "side")) != close_side || !is_own_order(a, prefix, {})) continue;
    const std::string status = text::to_upper(json_field_text(a, "algoStatus"));
    // An order without a status is accepted as live, because it came from the list of open orders.
    if (!status.empty() && status != "NEW") continue;
    const std::string type = text::to_upper(json_field_text(a, "orderType"));
    const std::pair<int64_t, std::string> id{json_field_whole(a, "algoId"), json_field_text(a, "clientAlgoId")};
    if (st_stop_type(type) && !stop) stop = id;
    if (st_tp_type(type) && !target) target = id;
  }
  // A target can also be a plain LIMIT order on the closing side. It is considered only when the
  // algo orders gave none.
  for (const auto& o : regular)
    if (!target && text::to_upper(json_field_text(o, "side")) == close_side &&
        text::to_upper(json_field_text(o, "type")) == "LIMIT" && is_own_order(o, prefix, {}))
      target = std::pair<int64_t, std::string>{json_field_whole(o, "orderId"), json_field_text(o, "clientOrderId")};
  const bool trailing = cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false);
  // With the trailing stop enabled no target is asked for, though one already live is still
  // recorded below.
  const bool want_tp = !trailing && rec.tp_price_for_check > 0;

  EntryWork w;
  w.symbol = sym;
  w.side = u.side;
  w.step = step;
  w.intent_id = u.intent_id;
  w.client = u.client;
  const double stop_px = rec.sl_price_for_check;
  // For a long with its stop at 95, a mark of 94.9 or exactly 95 is crossed; for a short with its
  // stop at 105, a mark of 105.1 is. An unknown mark of 0 never counts as crossed, so the stop is
  // placed instead.
  const bool crossed = !stop && stop_px > 0 && mark > 0 && (buy ? mark <= stop_px : mark >= stop_px);
  if (crossed || (!stop && !(stop_px > 0))) {
    // Its stop is already crossed (or unknown): closed at market, booked by the close order.
    logger->warn("[{}] {}: stop {} crossed at mark {}: closing at market", sym, key, decimal_text(stop_px), decimal_text(mark));
    double close_avg = 0.0;
    // No order id means the close did not go through; the position stays on the list for the next
    // attempt.
    const std::optional<int64_t> id = co_await deps_.emergency_close(w, rec.quantity, &close_avg);
    if (!id) co_return false;
    EntryCloseBooking b;
    b.position_key = key;
    b.symbol = sym;
    b.filled_qty = rec.quantity;
    // The best price known is booked: the close's own average, else the mark read above, else the
    // entry price, which books no price difference.
    b.exit_price = close_avg > 0 ? close_avg : (mark > 0 ? mark : rec.entry_price);
    b.when = clock().now();
    b.reason = "Аварийное закрытие (нет SL/TP)";
    b.order_id = id;
    b.full_close = true;
    if (entry_close_booking_) co_await entry_close_booking_(b);
    // The tracker decides, not the order sent. If the booking did not remove the position, it
    // stays listed and a later attempt reads the exchange again.
    co_return !tracker()->get_position(key);
  }
  ProtectiveOrderIds ids;
  std::string sl_cid = stop ? stop->second : std::string(), tp_cid = target ? target->second : std::string();
  if (!stop) {
    // Fresh client ids: an id already sent (its answer may have been lost) is never sent again.
    const int64_t seq = clock().now_ms() + u.seq++;
    // Both ids share one sequence number and differ by S and T. The counter is added to the time,
    // so two attempts within the same millisecond, say 1000, still get 1000 and 1001.
    sl_cid = make_replacement_client_id(prefix, sym, "S", seq);
    const bool with_tp = want_tp && !target;
    if (with_tp) tp_cid = make_replacement_client_id(prefix, sym, "T", seq);
    std::optional<std::string> tp_text;
    if (with_tp) tp_text = decimal_text(rec.tp_price_for_check);
    // (named values: g++ 12 frees a conditional's temporary inside a co_await twice)
    const std::string qty_text = decimal_text(rec.quantity), sl_text = decimal_text(stop_px);
    // Stays empty when no target is to be sent, so a taken-over target's id is not passed as one
    // to send.
    std::string tp_send_cid;
    if (with_tp) tp_send_cid = tp_cid;
    try {
      ids = co_await deps_.place_protection(u.client, sym, u.side, qty_text, sl_text, tp_text, u.entry_cid,
                                                      sl_cid, tp_send_cid, key);
    } catch (const std::exception& e) {
      // Other errors leave ids without a stop, which the check below turns into a retry. If the
      // exchange did accept the stop, the next attempt finds it among the open algo orders.
      if (is_operation_aborted(std::current_exception())) throw;
      logger->error("[{}] _place_tp_sl_orders error: {}", sym, e.what());
    }
    // Only the stop decides success. A target that could not be placed does not keep the position
    // on the list; the notice mentions it instead.
    if (!ids.sl_id) {
      logger->warn("[{}] {} still unprotected: the stop could not be placed", sym, key);
      co_return false;
    }
    // The ids reported back take precedence over the ones generated here, since the tracker must
    // hold what the exchange knows.
    if (!ids.sl_cid.empty()) sl_cid = ids.sl_cid;
    if (ids.tp_id && !ids.tp_cid.empty()) tp_cid = ids.tp_cid;
  } else {
    // With a live stop no orders are sent, not even a missing target.
    ids.sl_id = stop->first;
  }
  if (!ids.tp_id && target) ids.tp_id = target->first;
  {
    Json sl_j = nullptr, tp_j = nullptr;
    if (ids.sl_id) sl_j = *ids.sl_id;
    if (ids.tp_id) tp_j = *ids.tp_id;
    tracker()->update_sl_tp_ids(key, sl_j, tp_j);
    tracker()->modify(key, [&](PositionRecord& r) {
      if (!sl_cid.empty()) r.sl_cid = sl_cid;
      // The client id is recorded only along with an order id, so the tracker never points at a
      // target that was not placed.
      if (ids.tp_id && !tp_cid.empty()) r.tp_cid = tp_cid;
      r.extra["protection_missing"] = nullptr;
      r.extra["protection_close_failed"] = false;
    });
  }
  if (u.intent_id) {
    // The values are captured by copy, so the operation does not depend on locals of this
    // coroutine. The intent is marked done only after the protection ids are stored.
    st_IntentFn op = [id = *u.intent_id, sl = ids.sl_id, tp = ids.tp_id](TradeIntentStore& s) {
      return s.set_protection_sent(id, sl, tp);
    };
    co_await journal()._intent_op("set_protection_sent", std::move(op));
    st_IntentFn done = [id = *u.intent_id](TradeIntentStore& s) { return s.set_done(id); };
    co_await journal()._intent_op("set_done", std::move(done));
    book().set_intent(key, *u.intent_id);
  }
  const bool en = get_ui_language(&cfg()) == "en";
  std::string text;
  if (en) text = "✅ Protection of `" + sym + "` restored: SL `" + trading_util::plain(stop_px) + "`";
  else text = "✅ Защита `" + sym + "` восстановлена: SL `" + trading_util::plain(stop_px) + "`";
  if (want_tp && !ids.tp_id) text += en ? ", no TP" : ", без TP";
  else if (ids.tp_id && rec.tp_price_for_check > 0) text += ", TP `" + trading_util::plain(rec.tp_price_for_check) + "`";
  text += ".\nCID: `" + u.entry_cid + "`";
  logger->warn("[{}] {} protected again: SL id={} TP id={}", sym, key, ids.sl_id.value_or(0), ids.tp_id.value_or(0));
  co_await notices()._tg_send_text(text, "IMPORTANT");
  // Started last, when the tracker already holds the stop and target ids.
  co_await deps_.start_monitor(key);
  co_return true;
}

// One pass of cancelling the bot's open entries. Both arguments carry over between passes: done
// holds the client ids already dealt with, named collects entries with an executed part that
// neither a running routine nor the look-up will handle.
boost::asio::awaitable<void> EntryExecutor::_cancel_open_entries_for_stop(std::set<std::string>& done,
                                                                          std::vector<std::string>& named) {
  // symbol -> the bot's entry client id -> the order id the exchange gave it (0: not known yet)
  std::map<std::string, std::map<std::string, int64_t>> own;
  // Copied out of the book grouped by symbol, because the book can change during the requests and
  // one read of open orders then serves all entries of a symbol.
  for (const auto& [cid, m] : book().pending_by_cid())
    if (m.type == "ENTRY" && !cid.empty() && !m.symbol.empty() && !done.count(cid))
      own[text::to_upper(m.symbol)][cid] = m.order_id;
  for (const auto& [sym, cids] : own) {
    Json open = Json::array();
    bool read = false;
    try {
      open = st_list(co_await session()._rest_call_by_name("futures_get_open_orders", trading_util::symbol_params(sym)));
      read = true;
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      logger->warn("[SHUTDOWN] {}: open orders not read ({}); the bot's entries are cancelled by their client ids", sym,
                   e.what());
    }
    // Only the orders the bot sent: its client id, and its order id once known.
    std::vector<std::pair<std::string, int64_t>> targets;
    if (read) {
      for (const auto& o : open) {
        auto it = cids.find(json_field_text(o, "clientOrderId"));
        if (it == cids.end()) continue;
        const int64_t id = json_field_whole(o, "orderId");
        // When the book knows the order id, both ids must agree; with 0 in the book the client id
        // alone is enough.
        if (it->second != 0 && id != it->second) continue;
        targets.emplace_back(it->first, id);
      }
    } else {
      // The 0 makes the cancel below go by client id, without relying on an order list that could
      // not be read.
      for (const auto& [cid, id] : cids) targets.emplace_back(cid, 0);
    }
    for (const auto& [cid, id] : targets) {
      Json p = Json::object();
      p["symbol"] = sym;
      if (id != 0) p["orderId"] = id;
      else p["origClientOrderId"] = cid;
      Json c = nullptr;
      bool gone = false;
      try {
        c = co_await session()._rest_call_by_name("futures_cancel_order", std::move(p));
      } catch (const ExchangeApiError& e) {
        gone = e.code_or_zero() == -2011;  // filled or ended meanwhile: its routine reads it
        if (!gone) logger->warn("[SHUTDOWN] {} entry {}: cancel failed: {}", sym, cid, e.what());
      } catch (const std::exception& e) {
        if (is_operation_aborted(std::current_exception())) throw;
        logger->warn("[SHUTDOWN] {} entry {}: cancel failed: {}", sym, cid, e.what());
      }
      if (gone) {
        logger->info("[SHUTDOWN] {} entry {} is no longer open: nothing to cancel", sym, cid);
        // After an unread list the refusal is weaker evidence, since the order was never seen
        // open. The entry is then left out of done and tried again at the next pass.
        if (read) done.insert(cid);
        continue;
      }
      // Without a proper answer the cancel is not confirmed, so the entry stays open for the next
      // pass.
      if (!c.is_object()) continue;
      done.insert(cid);
      const double executed = json_field_finite(c, "executedQty").value_or(0.0);
      logger->warn("[SHUTDOWN] {} entry {} (order {}) cancelled at the stop: executed {} of {}", sym, cid,
                   json_field_whole(c, "orderId"), decimal_text(executed), json_field_text(c, "origQty"));
      // The executed part: the routine in flight or the look-up protects it; else it is named.
      if (executed > 0 && !_inflight.count(sym) && !_unresolved.count(cid)) named.push_back(sym + " `" + cid + "`");
    }
  }
}

// Failures other than cancellation end here in the log, so a broken main chat does not disturb the
// notice sent beside it.
boost::asio::awaitable<void> EntryExecutor::_notify_main_chat(std::string text) {
  try {
    auto [bot, chat] = co_await notices()._get_tg_bot("main");
    if (!bot || !chat) co_return;
    telegram::SendMessageOptions o;
    o.parse_mode = "HTML";
    co_await bot->send_message(*chat, OperatorNotices::_to_html(text), o);
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    logger->warn("[SHUTDOWN] main chat notice not sent: {}", e.what());
  }
}

// Cancels open entries, then waits for routines in flight and repeats look-ups until all is
// settled or the limit is reached. Returns the names of what is still open, empty if nothing is.
boost::asio::awaitable<std::vector<std::string>> EntryExecutor::settle_for_stop(std::chrono::milliseconds limit) {
  using namespace std::chrono;
  using namespace boost::asio::experimental::awaitable_operators;
  _stopping = true;
  const auto deadline = clock().monotonic() + limit;
  // Requests of the stop never run past its deadline, an exchange that does not answer included
  // (an I/O time-out, on real time like the HTTP client's own).
  auto within = [&](boost::asio::awaitable<void> work) -> boost::asio::awaitable<void> {
    // Each request gets only the time left: with a limit of 8 s and 3 s used, the timer runs 5 s.
    // Past the deadline the work is not started at all.
    const auto left = deadline - clock().monotonic();
    if (left <= steady_clock::duration::zero()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, left);
    // When the timer ends first, the work is cancelled and sees operation_aborted. The handlers
    // rethrow that error so that the work really stops instead of going on to its next request.
    co_await (std::move(work) || timer.async_wait(boost::asio::use_awaitable));
  };
  if (has_unsettled())
    logger->warn("[SHUTDOWN] waiting up to {:.1f} s for {} entr(ies) in flight, {} of unknown outcome, {} unprotected",
                 duration<double>(limit).count(), _inflight.size(), _unresolved.size(), _unprotected.size());
  // The bot's entries still open on the exchange are cancelled at once: nothing of them fills after
  // the stop, and what executed is protected while the clients still work.
  std::set<std::string> cancelled;
  std::vector<std::string> named;
  co_await within(_cancel_open_entries_for_stop(cancelled, named));
  // Set back in time so the first look-up need not wait a second.
  auto last_try = clock().monotonic() - seconds(10);
  auto last_cancel = clock().monotonic();
  while (has_unsettled() && clock().monotonic() < deadline) {
    // An entry whose send was under way is cancelled at the next pass.
    if (clock().monotonic() - last_cancel >= seconds(1)) {
      // Stamped before the request, so the time it takes counts towards the second between passes.
      last_cancel = clock().monotonic();
      co_await within(_cancel_open_entries_for_stop(cancelled, named));
    }
    // The routines in flight settle by themselves; the rest is looked up about once a second.
    if (_inflight.empty() && clock().monotonic() - last_try >= seconds(1)) {
      last_try = clock().monotonic();
      // Passing true skips the 10 and 5 second waits, which could use up the whole limit. It runs
      // only with no routine in flight, as those hold their own entries.
      co_await within(resolve_pending_entries(true));
      if (!has_unsettled()) break;
    }
    if (clock().monotonic() < deadline) co_await clock().sleep(milliseconds(100));
  }
  std::vector<std::string> left;
  for (const auto& [sym, n] : _inflight) left.push_back(sym);
  for (const auto& [cid, u] : _unresolved) left.push_back(u->w.symbol + " `" + cid + "`");
  for (const auto& [key, u] : _unprotected) left.push_back(u.symbol + " `" + u.entry_cid + "`");
  // An entry can be named by the cancel pass and also still be on a list; identical texts are
  // added once.
  for (const auto& n : named)
    if (std::find(left.begin(), left.end(), n) == left.end()) left.push_back(n);
  if (left.empty()) co_return left;
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  std::string text;
  if (get_ui_language(&cfg()) == "en") text = "⚠️ Stopping with entries not settled: " + names + ". They will be protected at the next start.";
  else text = "⚠️ Остановка с незавершёнными входами: " + names + ". Будут защищены при следующем запуске.";
  logger->warn("[SHUTDOWN] {}", text);
  // The main chat and the log chat at the same time: the stop's time is short.
  auto to_log_chat = [this](std::string t) -> boost::asio::awaitable<void> {
    try {
      co_await notices()._tg_send_text(std::move(t), "CRITICAL");
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      logger->warn("[SHUTDOWN] notice not sent: {}", e.what());
    }
  };
  // Both sides catch their own errors, because an exception from one would cancel the other. They
  // run outside the deadline wrapper, which would start nothing once the limit is used up.
  co_await (_notify_main_chat(text) && to_log_chat(text));
  co_return left;
}

}  // namespace qb
