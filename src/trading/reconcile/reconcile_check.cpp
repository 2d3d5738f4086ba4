// The convergence check: the account's snapshot and the bot's view read, compared (convergence.hpp),
// and each action applied under the symbol's lock.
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

namespace rd = reconcile_detail;
namespace lc = trading_util;

namespace {

// Names a stop for logs and notices: the client id first, then the exchange's numeric id, and "-"
// when the record carries neither.
std::string stop_text(const PositionRecord& r) {
  if (!r.sl_cid.empty()) return r.sl_cid;
  return r.sl_id ? std::to_string(*r.sl_id) : std::string("-");
}

}  // namespace

// Only an unreadable position list leaves ok false and ends the check. Failed order reads do not
// fail the snapshot: they are marked by all_orders_read staying false or by the symbol missing
// from orders_read, so the rest remains usable.
boost::asio::awaitable<Reconciler::Impl::Snapshot> Reconciler::Impl::_read_snapshot() {
  Snapshot out;
  Json info = co_await session()._rest_call_quiet("futures_position_information", Json::object());
  if (!info.is_array()) co_return out;  // unknown: nothing is assumed
  std::set<std::string> symbols;
  // Each readable position goes both into the map, for lookups by symbol, and into the list that
  // converge() works on. If an answer held two entries of one symbol, the map would keep the later
  // one and the list both.
  for (const auto& p : info)
    if (auto e = exchange_position_of(p)) {
      symbols.insert(e->symbol);
      out.positions[e->symbol] = *e;
      out.ex.positions.push_back(*e);
    }
  // Symbols the exchange shows no position for must be read too: a tracked position may have
  // closed, a pending entry may have orders, and a dirty symbol may have orders left over on it.
  for (auto& [k, r] : tracker()->get_all_positions())
    symbols.insert(rd::symbol_of(k, r));
  for (const auto& [cid, m] : book().pending_by_cid())
    if (auto s = text::to_upper(text::trim(m.symbol)); !s.empty()) symbols.insert(s);
  symbols.insert(dirty_.begin(), dirty_.end());
  auto take = [&](const Json& regular, const Json& algos) { rd::add_open_orders(regular, algos, out.ex.orders); };
  // Picks the cheaper way to read orders. With per_symbol_reads at 5, six symbols cost two
  // account-wide calls instead of twelve, while three symbols cost six calls, two for each.
  if (symbols.size() > settings.per_symbol_reads) {
    Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", Json::object());
    Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", Json::object()));
    // Both lists must arrive before either is used: with one of them missing, live orders of that
    // sort would look absent.
    out.ex.all_orders_read = regular.is_array() && algos.is_array();
    if (out.ex.all_orders_read) take(regular, algos);
  } else {
    for (const auto& s : symbols) {
      Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", lc::kv("symbol", s));
      if (!regular.is_array()) continue;
      Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", lc::kv("symbol", s)));
      if (!algos.is_array()) continue;
      take(regular, algos);
      // Reached only when both reads of the symbol gave a list. A symbol skipped above stays out
      // of orders_read, and the others are still read.
      out.ex.orders_read.insert(s);
    }
  }
  // An earlier ownership verdict is passed on only while the position has exactly the amount it
  // was judged at. Judged at 0.5 and now 0.7, the position gets no verdict from the memo.
  for (const auto& [sym, memo] : owner_memo_)
    if (auto it = out.positions.find(sym); it != out.positions.end() && it->second.amount == memo.first)
      out.ex.entry_owner[sym] = memo.second;
  out.ok = true;
  co_return out;
}

// The journal read is the only suspension point here. Tracker, book and locks are all read after
// it without a pause, so they describe one moment, which is later than the snapshot's.
boost::asio::awaitable<BotView> Reconciler::Impl::_bot_view() {
  BotView v;
  v.prefix = rd::bot_prefix(cfg());
  // A recovery that was never started counts as done; the flag is false only between its start and
  // its end.
  v.recovery_done = !recovery_started_ || recovery_done_;
  std::map<std::string, Json> intents;
  if (journal().store()) {  // none in a backtest
    try {
      for (auto& i : co_await journal().store()->read_unfinished()) {
        const std::string id = json_field_text(i, "intent_id");
        if (!id.empty()) intents[id] = std::move(i);
      }
    } catch (const std::exception& e) {
      // An abort has to reach the caller. After any other journal failure the view goes on with
      // the stops the tracker holds.
      if (lc::is_aborted(e)) throw;
    }
  }
  std::set<std::string> linked;
  // Intents the book already ties to a position key; they are left out of the open intents below.
  for (const auto& [k, id] : book().intents()) linked.insert(id);
  const bool trailing = cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false);
  for (auto& [k, r] : tracker()->get_all_positions()) {
    TrackedPosition p;
    p.key = k;
    p.symbol = rd::symbol_of(k, r);
    // Whatever is not SELL counts as BUY, so the view carries just these two spellings of a side.
    p.side = text::to_upper(r.side) == "SELL" ? "SELL" : "BUY";
    p.qty = r.quantity;
    p.external_qty = std::max(0.0, json_field_number(r.extra, "external_qty"));
    p.stop_price = r.sl_price_for_check;
    p.stop_client_id = r.sl_cid;
    p.stop_id = r.sl_id;
    // The presence of this field, not its value, marks an entry order that may still fill. Code
    // that ends or books the entry must erase it, or the order is looked up again whenever the
    // sizes differ.
    if (json_field_finite(r.extra, "open_entry_filled_qty")) {
      p.entry_open = true;
      p.entry_order_id = r.entry_id.value_or(0);
    }
    // The journal's current stop is written before a move cancels the old one: it wins.
    for (const auto& [ik, iid] : book().intents())
      if (ik == k) {
        p.intent_id = iid;
        if (auto it = intents.find(iid); it != intents.end()) {
          const Json& j = it->second;
          if (p.entry_open) p.entry_client_id = json_field_text(j, "entry_client_id");
          if (auto c = json_field_text(j, "current_sl_client_id"); !c.empty()) {
            p.stop_client_id = c;
            // The tracker's id belongs to the old stop and must not be paired with the journal's
            // client id. If the tracker holds id 11 and the journal names a new stop without an id
            // yet, the view carries the new client id and no id at all.
            p.stop_id.reset();
            if (auto id = json_field_whole(j, "current_sl_order_id"); id > 0) p.stop_id = id;
            if (auto px = json_field_finite(j, "current_sl_price"); px && *px > 0) p.stop_price = *px;
          }
        }
      }
    // The view names a take-profit price only when one is expected to exist: trailing is off, it
    // was not removed on record, and the position has an id or client id for it. Otherwise
    // tp_price keeps its default.
    if (!trailing && !r.tp_removed_at && (r.tp_id || !r.tp_cid.empty())) p.tp_price = r.tp_price_for_check;
    p.tp_id = r.tp_id;
    // Busy means that some other path is changing this position now: a close being booked, a stop
    // or take-profit move, or a pending re-protection. The re-protection hook is optional, so it
    // is tested before it is called.
    p.busy = r.finalize_inflight || (deps_.awaits_reprotection && deps_.awaits_reprotection(k)) || book().in_flight(PositionBook::Move::BreakEven, k) ||
             book().in_flight(PositionBook::Move::StopMove, k) || book().in_flight(PositionBook::Move::ManualClose, k) ||
             book().in_flight(PositionBook::Move::TakeProfitCancel, k);
    v.steps[p.symbol] = lc::grid_of(cfg(), p.symbol).step;
    v.positions.push_back(std::move(p));
  }
  const double now_s = clock().now_seconds();
  for (const auto& [cid, m] : book().pending_by_cid()) {
    if (text::to_upper(m.type) != "ENTRY") continue;
    PendingEntry e;
    e.client_id = cid;
    e.symbol = text::to_upper(text::trim(m.symbol));
    e.side = text::to_upper(text::trim(m.side));
    // A pending entry without a timestamp gets the whole epoch time as its age, so it looks very
    // old rather than just sent.
    e.age_sec = now_s - m.ts.value_or(0.0);
    e.unknown = m.abandoned;
    v.pending.push_back(std::move(e));
  }
  for (const auto& [id, j] : intents) {
    if (linked.count(id)) continue;
    v.intents.push_back(OpenIntent{id, lc::upper(j, "symbol"), json_field_text(j, "status")});
  }
  // This assignment replaces the whole set, so it has to come before the loops below that insert
  // into it.
  if (deps_.opening_symbols) v.busy_symbols = deps_.opening_symbols();
  // An entry or a close holds the symbol's lock: the symbol is left to it.
  std::set<std::string> symbols;
  for (const auto& p : v.positions) symbols.insert(p.symbol);
  for (const auto& e : v.pending) symbols.insert(e.symbol);
  for (const auto& i : v.intents) symbols.insert(i.symbol);
  // The lock is only looked at, not taken. It may be taken right after this, which is why
  // _converge_once tests it again before each action.
  for (const auto& sym : symbols)
    if (book().symbol_lock(sym).locked()) v.busy_symbols.insert(sym);
  // An entry recovered at the restart has its own watcher until its outcome is known, and one of
  // unknown outcome its sender's resolver.
  for (const auto& [cid, m] : book().pending_by_cid())
    if ((m.recovered && book().monitor_running("entry:" + cid)) || m.unresolved)
      v.busy_symbols.insert(text::to_upper(text::trim(m.symbol)));
  // An open intent's symbol may have no position in the book, and then the position loop gave it
  // no step.
  for (const auto& i : v.intents) v.steps[i.symbol] = lc::grid_of(cfg(), i.symbol).step;
  co_return v;
}

// Runs one check at a time. A call that arrives during a check returns at once and leaves only
// check_requested_ behind, so callers must not assume a finished check on return. Does nothing in
// a backtest.
boost::asio::awaitable<void> Reconciler::Impl::reconcile_positions_with_exchange() {
  if (!tracker() || deps_.is_backtest) co_return;
  if (checking_) {
    check_requested_ = true;
    co_return;
  }
  checking_ = true;
  // Clears checking_ on every way out, including an abort thrown through the coroutine. If the
  // flag stayed set, each later call would return early and no check would run again.
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{checking_};
  try {
    co_await _converge_once();
  } catch (const std::exception& e) {
    // Aborts pass through. Any other error ends this check, and the actions not yet applied are
    // dropped: the next check derives them anew from a fresh snapshot.
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[RECONCILE] check: {}", e.what());
  }
}

// Reads the account, then the bot's view, then the fills of open entries, has converge() decide on
// that picture, applies the actions in their order and finally tidies the memory of what was told
// or retried. The picture ages with every await, so each action looks up its position and the
// symbol's lock again.
boost::asio::awaitable<void> Reconciler::Impl::_converge_once() {
  Snapshot snap = co_await _read_snapshot();
  if (!snap.ok) {
    QB_LOG_WARNING(logger, "[RECONCILE] the account could not be read: checked again at the next look");
    check_requested_ = true;
    co_return;
  }
  BotView view = co_await _bot_view();
  // _bot_view tests the locks of symbols the bot knows. A position only the exchange shows has to
  // be tested here, or one whose entry is just being registered could be taken for an unknown
  // position.
  for (const auto& p : snap.ex.positions)
    if (book().symbol_lock(p.symbol).locked()) view.busy_symbols.insert(p.symbol);
  co_await _read_entry_fills(snap, view);
  for (const auto& [key, cid] : removed_stops_)
    if (view.busy_symbols.count(position_key_symbol(key))) check_requested_ = true;  // looked at once it is free
  ConvergeSettings st;
  st.now_ms = clock().now_ms();
  const std::vector<ConvergeAction> actions = converge(snap.ex, view, st);
  // Symbols looked at and found flat and clean need no extra look.
  _note_held_symbols();
  std::set<std::string> held;
  for (const auto& p : view.positions) held.insert(p.symbol);
  for (const auto& p : snap.ex.positions) held.insert(p.symbol);
  // A symbol stays dirty while either side holds it, an action concerns it, or its orders could
  // not be read, since unread orders may hide a leftover. This pruning runs before the actions, so
  // a symbol they mark dirty lasts until the next check.
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    bool pending = held.count(*it) != 0;
    for (const auto& a : actions) pending = pending || a.symbol == *it;
    if (!pending && snap.ex.orders_known(*it)) it = dirty_.erase(it);
    else ++it;
  }
  const std::string prefix = view.prefix;
  std::set<std::string> booked, grown;
  for (const auto& a : actions) {
    // The pointer is null when the action names no position or the position has gone since the
    // view was built. It is not to be used across an await, where the tracker can change; longer
    // branches copy the record first.
    const PositionRecord* live = a.position_key.empty() ? nullptr : tracker()->get_position(a.position_key);
    // Orders are placed and cancelled under the symbol's lock: an entry or a close started since
    // the snapshot has the symbol, and the next check looks again.
    AsyncMutex::Guard symbol_guard;
    // These kinds take the lock without waiting and hold it until this pass of the loop ends,
    // since the guard is declared in the loop's body. The other kinds only require the lock to be
    // free and run without holding it.
    if (a.kind == ConvergeKind::PlaceStop || a.kind == ConvergeKind::AdoptStop || a.kind == ConvergeKind::Cancel) {
      AsyncMutex& m = book().symbol_lock(a.symbol);
      if (!m.try_lock_now()) {
        check_requested_ = true;
        continue;
      }
      symbol_guard = AsyncMutex::Guard(&m);
    } else if (book().symbol_lock(a.symbol).locked()) {
      check_requested_ = true;
      continue;
    }
    switch (a.kind) {
      case ConvergeKind::BookClose: {
        // One call books the closes of all the symbol's positions, so further BookClose actions of
        // the same symbol in this check are skipped.
        if (!booked.insert(a.symbol).second) break;
        // One that could not be booked is tried again with back-off, not on every look.
        if (auto u = unresolved_.find(a.symbol); u != unresolved_.end() && clock().now_ms() < u->second.next_ms) break;
        const bool done = co_await _book_closes_of_symbol(a.symbol);
        // Marked dirty whether or not the booking worked, so that the symbol's orders are read
        // again even when no position is left on it.
        dirty_.insert(a.symbol);
        if (done) {
          unresolved_.erase(a.symbol);
          break;
        }
        Unresolved& u = unresolved_[a.symbol];
        ++u.tries;
        // The pause doubles with each try: 5 s, 10 s, 20 s and so on up to 160 s at the sixth. The
        // seventh would be 320 s and is cut to 300 s. Limiting the shift to 6 keeps a long row of
        // failures from overflowing.
        const int64_t wait_ms = std::min<int64_t>(int64_t(5000) << std::min(u.tries - 1, 6), 300'000);
        u.next_ms = clock().now_ms() + wait_ms;
        QB_LOG_WARNING(logger, "[RECONCILE] {}: the change on the exchange could not be booked yet (try {}): again in {} s",
                       a.symbol, u.tries, wait_ms / 1000);
        // The operator hears of a row of failures once. The flag goes with the entry, so a new row
        // after a success is told again.
        if (!u.told) {
          u.told = true;
          co_await _tell(fmt::format("⚠️ {}: позиция на бирже изменилась ({}), но записать это пока не удалось — "
                                     "повтор с паузой; защита позиции проверяется как обычно.",
                                     a.symbol, lc::plain(a.qty)),
                         fmt::format("⚠️ {}: the position changed on the exchange ({}), but it could not be booked yet — "
                                     "retried with back-off; the position's protection is checked as usual.",
                                     a.symbol, lc::plain(a.qty)));
        }
        break;
      }
      case ConvergeKind::GrowPosition: {
        if (!live) break;
        const PositionRecord rec = *live;
        const lc::Grid g = lc::grid_of(cfg(), a.symbol);
        const double qty = g.step > 0 ? round_step_size(a.qty, g.step) : a.qty;
        // Only growth is booked here. If the stream has delivered the fill meanwhile, the rounded
        // size is no longer above the book's and nothing changes; a size that is not a number is
        // refused by the same test.
        if (!(qty > rec.quantity)) break;
        const auto fill = snap.ex.entry_fills.find(a.position_key);
        // Without a fill report from this check the entry counts as still open, so its marker is
        // kept.
        const bool ended = fill != snap.ex.entry_fills.end() && !fill->second.open;
        // The entry's fee: its own trades, else the commission rate on what filled since.
        double fee = rec.commission_entry + dec_sub(qty, rec.quantity) * (a.price > 0 ? a.price : rec.entry_price) *
                                                cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
        // The estimate stands unless the entry's own trades replace it. Growing from 0.5 to 0.8 at
        // a price of 100 with a rate of 0.0004 adds 0.3 * 100 * 0.0004 = 0.012 to the fee already
        // booked.
        if (rec.entry_id) {
          const Json answer = co_await session()._rest_call_quiet(
              "futures_user_trades", lc::kv("symbol", a.symbol, "orderId", *rec.entry_id, "limit", 1000));
          if (answer.is_array()) {
            double own_fee = 0, own_qty = 0;
            const std::vector<UserTrade> trades = user_trades_of(answer);
            for (const UserTrade& t : trades) {
              own_qty = dec_add(own_qty, std::fabs(t.qty));
              if (const double f = std::fabs(t.commission); f > 0)
                own_fee += co_await deps_.fee_to_usdt(f, t.commission_asset, t.price);
            }
            // The summed fee is used only when the trades cover the whole size to within half a
            // step: for 0.8 with a step of 0.1 they must reach 0.75. An incomplete list would book
            // too small a fee.
            if (own_qty >= qty - std::max(g.step, 1e-12) / 2) fee = own_fee;
          }
        }
        // The position can be closed and removed during the reads above, so it is looked up again
        // before the change.
        if (!tracker()->get_position(a.position_key)) break;
        tracker()->modify(a.position_key, [&](PositionRecord& p) {
          p.quantity = rd::finite_or_zero(qty);
          if (std::isfinite(fee)) p.commission_entry = fee;
          if (a.price > 0 && std::isfinite(a.price)) p.entry_price = a.price;
          // An ended entry loses its marker, and later checks stop asking for its fills. One still
          // open keeps it with the new filled size.
          if (ended) p.extra.erase("open_entry_filled_qty");
          else p.extra["open_entry_filled_qty"] = a.qty;
        });
        grown.insert(a.position_key);
        QB_LOG_WARNING(logger, "[RECONCILE] {} {}: its entry filled further while the stream was away: {} -> {}", a.symbol,
                       a.position_key, lc::plain(rec.quantity), lc::plain(qty));
        break;
      }
      case ConvergeKind::PlaceStop: {
        if (!live) break;
        const PositionRecord rec = *live;
        // The count test matters: indexing alone would insert an empty entry for this position,
        // and _converge_once asks for another check whenever such an entry's symbol is busy.
        const std::string missing = removed_stops_.count(a.position_key) ? removed_stops_[a.position_key] : stop_text(rec);
        const lc::Grid g = lc::grid_of(cfg(), a.symbol);
        // The price goes to the nearest tick: with a tick of 0.5, 100.3 becomes 100.5. A grid
        // without a tick or step leaves the value as it came.
        const double px = g.tick > 0 ? adjust_price(a.price, g.tick, "nearest") : a.price;
        const double qty = g.step > 0 ? round_step_size(a.qty, g.step) : a.qty;
        // Written ahead: a restart in between finds the stop the journal names, sent or not.
        co_await _journal_current_stop(a.intent_id, a.client_id, std::nullopt, px);
        // Stays empty when the placement throws, so an error and an answer without a stop id end
        // in the same retry branch below, and the remaining actions still run.
        ProtectiveOrderIds ids;
        try {
          ids = co_await deps_.place_protection(a.symbol, a.side, lc::plain(qty), lc::plain(px),
                                                          std::nullopt, std::string(), a.client_id, std::string(),
                                                          a.position_key);
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[RECONCILE] {} {}: stop placement: {}", a.symbol, a.position_key, e.what());
        }
        if (ids.sl_id && tracker()->get_position(a.position_key)) {
          // The exchange's answer may lack a client id; then the one sent with the order is
          // recorded.
          const std::string placed_cid = ids.sl_cid.empty() ? a.client_id : ids.sl_cid;
          book().link_algo(*ids.sl_id, a.position_key);
          tracker()->update_sl_tp_ids(a.position_key, *ids.sl_id, nullptr);
          tracker()->modify(a.position_key, [&](PositionRecord& p) {
            p.sl_cid = placed_cid;
            p.sl_price_for_check = rd::finite_or_zero(px);
          });
          // The write before the placement had no order id. This one adds it, so the next view can
          // find the stop by its id as well as by its client id.
          co_await _journal_current_stop(a.intent_id, placed_cid, ids.sl_id, px);
          removed_stops_.erase(a.position_key);
          stop_failure_told_.erase(a.position_key);
          // The stop it replaces goes now that the new one is in the journal and on the exchange.
          if ((a.what == "stop_oversize" || a.what == "stop_short") && a.order && a.order->id != *ids.sl_id) {
            // With this order of steps a failed cancel leaves the position with two stops rather
            // than none.
            const bool cancelled = co_await _cancel_order(a.symbol, a.order->id, a.order->algo);
            if (!cancelled) check_requested_ = true;  // cancelled as a second stop at the next look
            QB_LOG_WARNING(logger, "[RECONCILE] {}: the replaced stop {} ({}): {}", a.symbol, a.order->id,
                           a.order->client_id, cancelled ? "cancelled" : "cancel failed");
          }
          if (a.what == "stop_oversize") {
            co_await _tell(fmt::format("🛡 {}: стоп {} был больше позиции бота — выставлен стоп на {} по {} ({}).", a.symbol,
                                       missing, lc::plain(qty), lc::plain(px), placed_cid),
                           fmt::format("🛡 {}: the stop {} was larger than the bot's position — a stop for {} placed at {} ({}).",
                                       a.symbol, missing, lc::plain(qty), lc::plain(px), placed_cid));
          } else if (a.what == "stop_short") {
            co_await _tell(fmt::format("🛡 {}: стоп {} покрывал меньше позиции — выставлен стоп на {} по {} ({}).",
                                       a.symbol, missing, lc::plain(qty), lc::plain(px), placed_cid),
                           fmt::format("🛡 {}: the stop {} covered less than the position — a stop for {} placed at {} ({}).",
                                       a.symbol, missing, lc::plain(qty), lc::plain(px), placed_cid));
          } else {
            co_await _tell(fmt::format("🛡 {}: стоп {} позиции пропал — выставлен заново по {} ({}).", a.symbol, missing,
                                       lc::plain(px), placed_cid),
                           fmt::format("🛡 {}: the position's stop {} went missing — placed again at {} ({}).", a.symbol,
                                       missing, lc::plain(px), placed_cid));
          }
        } else {
          // Tried again at every look (it is the position's protection), told once.
          check_requested_ = true;
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: the stop could not be placed: tried again at the next look", a.symbol,
                         a.position_key);
          // insert() reports true only for a position not yet in the set, so the notice goes out
          // once while the retries go on. A successful placement or the end of the position clears
          // the entry.
          if (stop_failure_told_.insert(a.position_key).second)
            co_await _tell(fmt::format("🔥 {}: стоп {} позиции пропал, новый выставить не удалось — повтор при следующей проверке.",
                                       a.symbol, missing),
                           fmt::format("🔥 {}: the position's stop {} went missing and could not be placed again — retried at "
                                       "the next check.",
                                       a.symbol, missing));
        }
        break;
      }
      case ConvergeKind::CloseAtMarket: {
        if (!live) break;
        const std::string missing = removed_stops_.count(a.position_key) ? removed_stops_[a.position_key] : stop_text(*live);
        QB_LOG_WARNING(logger, "[RECONCILE] {} {}: no live stop and the stop {} is already crossed (mark {}): closing at market",
                       a.symbol, a.position_key, lc::plain(a.price), lc::plain(a.mark));
        // Stays false both when the close is refused and when it throws; either way another check
        // is requested and the notice says that it is retried.
        bool closed = false;
        try {
          closed = co_await deps_.close_symbol(a.symbol, "SL missing");
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[RECONCILE] {}: close: {}", a.symbol, e.what());
        }
        if (!closed) check_requested_ = true;
        // Once the position is gone, this mark is what gets the symbol's remaining orders read at
        // the next check.
        dirty_.insert(a.symbol);
        removed_stops_.erase(a.position_key);
        const std::string done_ru = closed ? "позиция закрыта по рынку" : "закрыть не удалось, повтор";
        const std::string done_en = closed ? "closed at market" : "the close failed, retrying";
        std::string ru = fmt::format("🔥 {}: стоп {} позиции пропал, цена уже за стопом {} — {}.", a.symbol, missing,
                                     lc::plain(a.price), done_ru);
        std::string en = fmt::format("🔥 {}: the position's stop {} went missing and the price is past the stop {} — {}.",
                                     a.symbol, missing, lc::plain(a.price), done_en);
        co_await _tell(std::move(ru), std::move(en));
        break;
      }
      case ConvergeKind::AdoptStop: {
        if (!live || !a.order) break;
        // Logged before the updates below, which overwrite the old stop that stop_text reads from
        // the record.
        QB_LOG_WARNING(logger, "[RECONCILE] {} {}: the live stop is {} ({} @ {}), not {}: the book follows it", a.symbol,
                       a.position_key, a.order->id, a.order->client_id, lc::plain(a.order->stop_price), stop_text(*live));
        // Algo orders and regular orders are tied to a position in different places, the book and
        // the tracker. The order's own kind decides which link is made.
        if (a.order->algo) book().link_algo(a.order->id, a.position_key);
        else tracker()->link_order_id(a.position_key, a.order->id);
        tracker()->update_sl_tp_ids(a.position_key, a.order->id, nullptr);
        tracker()->modify(a.position_key, [&](PositionRecord& p) {
          p.sl_cid = a.order->client_id;
          p.sl_price_for_check = rd::finite_or_zero(a.order->stop_price);
        });
        // The order already exists on the exchange, so one journal write with its id is enough;
        // PlaceStop needs a write before and another after.
        co_await _journal_current_stop(a.intent_id, a.order->client_id, a.order->id, a.order->stop_price);
        break;
      }
      case ConvergeKind::Cancel: {
        if (!a.order) break;
        const bool cancelled = co_await _cancel_order(a.symbol, a.order->id, a.order->algo);
        // A flat symbol has nothing else that brings it into the next snapshot, so without this
        // mark a failed cancel could be forgotten.
        if (!cancelled) dirty_.insert(a.symbol);
        QB_LOG_WARNING(logger, "[RECONCILE] {}: the bot's {} order {} ({}) {}: {}", a.symbol, a.order->type, a.order->id,
                       a.order->client_id, a.what == "extra_stop" ? "is a second stop of the position" : "left on a flat symbol",
                       cancelled ? "cancelled" : "cancel failed");
        break;
      }
      case ConvergeKind::LookUpEntry:
        co_await _look_up_entry(a.symbol, a.client_id, snap);
        break;
      case ConvergeKind::RecoverIntent: {
        // An intent is recovered by one path at a time; _look_up_entry uses the same set. Every
        // way out after this insert has to erase the id, or the intent is skipped from then on.
        if (!recovering_.insert(a.intent_id).second) break;
        std::optional<Json> intent;
        try {
          // Read again because the intent may have changed since the view was built. A failed read
          // leaves it empty and the takeover waits for a later check.
          intent = journal().store()->read_intent(a.intent_id);
        } catch (const std::exception&) {
        }
        if (intent) {
          QB_LOG_WARNING(logger, "[RECONCILE] {}: position {} {} of intent {} is not in the book: taking it over", a.symbol,
                         a.side, lc::plain(a.qty), a.intent_id);
          std::set<std::string> adopted;
          try {
            co_await _recover_one_intent(*intent, snap.positions, snap.ex.orders, &adopted);
          } catch (const std::exception& e) {
            if (lc::is_aborted(e)) {
              // The erase after the block is not reached when an abort is rethrown, so the id is
              // released here.
              recovering_.erase(a.intent_id);
              throw;
            }
            QB_LOG_ERROR(logger, "[RECONCILE] intent {}: {}", a.intent_id, e.what());
          }
        }
        recovering_.erase(a.intent_id);
        break;
      }
      case ConvergeKind::CheckOwner: {
        const std::string own = co_await _own_entry_among_recent_orders(a.symbol, a.side, prefix);
        auto it = snap.positions.find(a.symbol);
        const double amt = it != snap.positions.end() ? it->second.amount : 0.0;
        // Remembers the verdict with the amount it was given for; _read_snapshot compares that
        // amount before handing the verdict to the next check.
        owner_memo_[a.symbol] = {amt, !own.empty()};
        if (own.empty()) {
          QB_LOG_INFO(logger, "[RECONCILE] {}: position {} {} is someone else's: left alone", a.symbol, a.side,
                      lc::plain(a.qty));
          break;
        }
        co_await _adopt_symbol(a, snap, prefix);
        break;
      }
      case ConvergeKind::Adopt:
        co_await _adopt_symbol(a, snap, prefix);
        break;
      case ConvergeKind::Alert: {
        // Told once for each pair of position and cause. The clean-up at the end of the check
        // rebuilds this same text to compare, so both places must change together.
        const std::string key = a.position_key + "|" + a.what;
        if (!alerted_.insert(key).second) break;
        // Any cause other than tp_missing gets the notice about a missing stop without a known
        // price, so a new kind of alert needs its own branch.
        if (a.what == "tp_missing")
          co_await _tell(fmt::format("⚠️ {}: тейк-профит позиции {} на бирже не найден (стоп на месте).", a.symbol,
                                     lc::plain(a.price)),
                         fmt::format("⚠️ {}: the position's take-profit {} is not on the exchange (the stop is in place).",
                                     a.symbol, lc::plain(a.price)));
        else
          co_await _tell(fmt::format("🔥 {}: у позиции {} нет стопа, и цена стопа неизвестна.", a.symbol, a.position_key),
                         fmt::format("🔥 {}: position {} has no stop and its stop price is not known.", a.symbol,
                                     a.position_key));
        break;
      }
    }
  }
  // A grown position's take-profit follows its stop to the whole size.
  for (const auto& key : grown) co_await _grow_take_profit(key);
  // A position that has gone takes its entry with it, so a later one under the same key is told of
  // a failure again.
  for (auto it = stop_failure_told_.begin(); it != stop_failure_told_.end();) {
    if (!tracker()->get_position(*it)) it = stop_failure_told_.erase(it);
    else ++it;
  }
  // A change booked meanwhile by another path (the stream came back) is no longer waited for.
  for (auto it = unresolved_.begin(); it != unresolved_.end();) {
    // Actions skipped for a busy symbol or for back-off are still in this list, so their try count
    // survives. Once converge() asks for no close of the symbol, the entry goes and a later
    // failure starts at 5 s again.
    bool still = false;
    for (const auto& a : actions) still = still || (a.kind == ConvergeKind::BookClose && a.symbol == it->first);
    if (!still) it = unresolved_.erase(it);
    else ++it;
  }
  // Alerts of what is whole again may be told again when it goes missing.
  for (auto it = alerted_.begin(); it != alerted_.end();) {
    bool still = false;
    for (const auto& a : actions)
      if (a.kind == ConvergeKind::Alert && a.position_key + "|" + a.what == *it) still = true;
    if (!still) it = alerted_.erase(it);
    else ++it;
  }
}

// Asks for an entry's fills only where the exchange and the book disagree on size, which saves a
// call for each open entry that is in step. It has to run before converge(), which receives the
// answers in entry_fills by position key.
boost::asio::awaitable<void> Reconciler::Impl::_read_entry_fills(Snapshot& snap, const BotView& view) {
  std::map<std::string, double> book_qty;
  // The exchange shows one amount for the symbol, so the book's side is summed over all its
  // positions and what was added by hand. Positions of 0.3 and 0.2 with 0.1 added make 0.6, and a
  // held amount of 0.8 then leads to a query.
  for (const auto& p : view.positions) book_qty[p.symbol] += p.qty + std::max(0.0, p.external_qty);
  for (const auto& p : view.positions) {
    if (!p.entry_open || (p.entry_client_id.empty() && !p.entry_order_id)) continue;
    auto it = snap.positions.find(p.symbol);
    const double held = it != snap.positions.end() ? std::fabs(it->second.amount) : 0.0;
    const double step = std::max(lc::grid_of(cfg(), p.symbol).step, 1e-12);
    // Differences up to half a step are rounding: with a step of 0.1, being off by 0.04 asks
    // nothing. The floor of 1e-12 keeps a margin when the step is zero.
    if (std::fabs(held - book_qty[p.symbol]) <= step / 2) continue;  // nothing to explain
    Json q = lc::kv("symbol", p.symbol);
    if (!p.entry_client_id.empty()) q["origClientOrderId"] = p.entry_client_id;
    else q["orderId"] = p.entry_order_id;
    const std::optional<OrderReport> r = order_report_of(co_await session()._rest_call_quiet("futures_get_order", std::move(q)));
    if (!r || r->status.empty()) continue;  // unknown now
    ExchangeSnapshot::EntryFill f;
    f.executed_qty = r->executed_qty;
    f.avg_price = r->avg_price;
    // Every status other than these two counts as ended, a full fill as well as a cancel.
    f.open = r->status == "NEW" || r->status == "PARTIALLY_FILLED";
    // If an ended entry did fill further, its marker stays for now: GrowPosition removes it
    // together with booking the larger size.
    snap.ex.entry_fills[p.key] = f;
    // Ended without filling further: nothing more of it can come.
    if (!f.open && !(f.executed_qty > p.qty + step / 2) && tracker()->get_position(p.key))
      tracker()->modify(p.key, [](PositionRecord& rec) { rec.extra.erase("open_entry_filled_qty"); });
  }
}

// The action and the prefix are copied into the coroutine, while the snapshot is a reference and
// must outlive it; _converge_once awaits the call with its own snapshot still in scope.
boost::asio::awaitable<void> Reconciler::Impl::_adopt_symbol(ConvergeAction a, const Snapshot& snap, std::string prefix) {
  auto it = snap.positions.find(a.symbol);
  if (it == snap.positions.end()) co_return;
  std::vector<ExchangeOrder> mine;
  for (const auto& o : snap.ex.orders)
    if (o.symbol == a.symbol) mine.push_back(o);
  std::vector<std::string> ignored;
  int added = 0;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: the bot's position {} {} is not in the book: taking it over", a.symbol, a.side,
                 lc::plain(a.qty));
  co_await _take_exchange_position(a.symbol, it->second, mine, prefix, false, &ignored, &added);
  // The verdict has served its purpose, so if the takeover added nothing, ownership is not assumed
  // from the memo at the next check. The notice is sent only when something was added.
  owner_memo_.erase(a.symbol);
  if (!added) co_return;
  std::string ru = fmt::format("⚠️ {}: позиция бота {} {} была вне учёта — взята под контроль.", a.symbol, a.side,
                               lc::plain(a.qty));
  std::string en =
      fmt::format("⚠️ {}: the bot's position {} {} was outside the book — taken over.", a.symbol, a.side, lc::plain(a.qty));
  co_await _tell(std::move(ru), std::move(en));
}

boost::asio::awaitable<void> Reconciler::Impl::_look_up_entry(std::string symbol, std::string cid, const Snapshot& snap) {
  // The order id is copied out at once, because the pointer into the book may not hold across the
  // awaits below and the id is needed to drop the entry at the end.
  const PendingOrder* m = book().pending(0, cid);
  const int64_t order_id = m ? m->order_id : 0;
  // With its intent: the journal's recovery registers and protects it, or ends the intent.
  std::optional<Json> intent;
  if (journal().store()) {
    try {
      for (auto& i : co_await journal().store()->read_unfinished())
        if (json_field_text(i, "entry_client_id") == cid) intent = std::move(i);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
    }
  }
  if (intent) {
    const std::string id = json_field_text(*intent, "intent_id");
    // The same intent may be in recovery through RecoverIntent; then this look-up leaves it alone
    // and the pending entry stays.
    if (!recovering_.insert(id).second) co_return;
    QB_LOG_WARNING(logger, "[RECONCILE] {}: entry {} of unknown outcome: looking it up", symbol, cid);
    try {
      std::set<std::string> adopted;
      co_await _recover_one_intent(*intent, snap.positions, snap.ex.orders, &adopted);
    } catch (const std::exception& e) {
      recovering_.erase(id);
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] intent {}: {}", id, e.what());
      co_return;
    }
    recovering_.erase(id);
    const auto now = journal().store()->read_intent(id);
    const std::string status = now ? json_field_text(*now, "status") : std::string("closed");
    // These two statuses mean that the outcome is still open, so the pending entry is kept for
    // another look. Any other status, or an intent no longer in the store, which is read as
    // closed, settles it.
    if (status != "created" && status != "entry_sent") {
      book().drop_pending(order_id, cid);
      book().drop_pending_cid(cid);
    }
    co_return;
  }
  // Without one: the order by its client id.
  Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "origClientOrderId", cid));
  const std::optional<OrderReport> r = order_report_of(o);
  if (!r || r->status.empty()) co_return;  // unknown still
  const std::string& st = r->status;
  // The order is still live and can fill, so its pending entry has to stay. Past this line it has
  // ended: cancelled after filling 0.2 of 0.5, it leaves 0.2 on the exchange for the next check to
  // find.
  if (st == "NEW" || st == "PARTIALLY_FILLED") co_return;
  book().drop_pending(order_id, cid);
  book().drop_pending_cid(cid);
  if (r->executed_qty > 0) dirty_.insert(symbol);  // adopted by the next check
}

}  // namespace qb
