// The startup sync of the tracker with the exchange account: the journal's recovery first, then
// the bot's own positions taken over with their protective orders linked, foreign ones reported
// (and blocked), and the bot's orders left on flat symbols cancelled.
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

// Sorts its own copy of the list, so the caller's order stays as it was. At most ten names are
// printed and the rest become a count: 12 symbols give ten names and " (+2)".
std::string sample_of(std::vector<std::string> syms) {
  std::sort(syms.begin(), syms.end());
  std::string s;
  for (std::size_t i = 0; i < syms.size() && i < 10; ++i) s += (i ? ", " : "") + syms[i];
  if (syms.size() > 10) s += fmt::format(" (+{})", syms.size() - 10);
  return s;
}

}  // namespace

// Fills the empty stop and take-profit slots of the symbol's tracked positions from the
// reduce-only orders. A slot that already has an id is not overwritten, so earlier orders in the
// list win and a repeated call changes no existing link.
void Reconciler::Impl::link_open_orders(const std::string& symbol_in, const std::vector<ExchangeOrder>& orders) {
  if (!tracker()) return;
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  if (symbol.empty() || orders.empty()) return;
  std::vector<std::string> keys;
  // A record matches by its own symbol or by the one in its key. Quantities at or below 1e-12
  // count as flat and get no orders.
  for (auto& [k, r] : tracker()->get_all_positions())
    if ((r.symbol == symbol || position_key_symbol(k) == symbol) && r.quantity > 1e-12) keys.push_back(k);
  if (keys.empty()) return;
  const double tick = lc::grid_of(tracker()->config(), symbol).tick;
  std::set<int64_t> handled;
  for (const auto& o : orders) {
    if (o.symbol != symbol || !o.reduce_only) continue;
    // Orders without an id cannot be linked. An id listed twice is taken once, otherwise its
    // second copy could fill the slot of another position on the same symbol.
    if (!o.id || !handled.insert(o.id).second) continue;
    const bool stop = o.type == "STOP" || o.type == "STOP_MARKET";
    // A plain LIMIT can count as a take-profit here because orders that are not reduce-only were
    // dropped above.
    const bool take = o.type == "TAKE_PROFIT" || o.type == "TAKE_PROFIT_MARKET" || o.type == "LIMIT";
    if (!stop && !take) continue;
    // The trigger types carry their level in the stop price, a LIMIT order in its own price.
    const double price = o.type != "LIMIT" ? o.stop_price : o.price;
    for (const auto& k : keys) {
      // The record is looked up again for each order, since an earlier order of this loop may have
      // filled the slot.
      const PositionRecord* r = tracker()->get_position(k);
      if (!r || (stop ? r->sl_id.has_value() : r->tp_id.has_value())) continue;
      if (stop) tracker()->update_sl_tp_ids(k, o.id, nullptr);
      else tracker()->update_sl_tp_ids(k, nullptr, o.id);
      if (price > 0) {
        // The level is rounded to the symbol's tick when one is known and taken as it is when the
        // tick is 0.
        const double px = rd::finite_or_zero(tick > 0 ? adjust_price(price, tick, "nearest") : price);
        tracker()->modify(k, [&](PositionRecord& p) { (stop ? p.sl_price_for_check : p.tp_price_for_check) = px; });
      }
      // One order belongs to one position: the first with a free slot of that kind takes it, the
      // next order goes to the next position.
      break;
    }
  }
}

// Walks the trades backwards from the newest until the entry side covers the open quantity. With 3
// open after BUY 2, BUY 4, SELL 3, the sell raises the need to 6, both buys are counted, and the
// first buy gives the entry time. An unreadable answer or a quantity that is not positive returns
// the empty result.
boost::asio::awaitable<Reconciler::Impl::AdoptedEntry> Reconciler::Impl::_adopted_entry_from_trades(std::string symbol,
                                                                                        std::string side, double qty) {
  AdoptedEntry out;
  Json answer = co_await session()._rest_call_quiet("futures_user_trades", lc::kv("symbol", symbol, "limit", 1000));
  if (!answer.is_array() || !(qty > 0)) co_return out;
  std::vector<UserTrade> v = user_trades_of(answer);
  // The walk below relies on time order. The stable sort keeps trades of the same millisecond in
  // the order they were received.
  std::stable_sort(v.begin(), v.end(), [](const UserTrade& a, const UserTrade& b) { return a.time_ms < b.time_ms; });
  // Newest first: the trades of the entry side that built what is open now (a later reduction
  // means more of them were needed).
  const double step = std::max(lc::grid_of(cfg(), symbol).step, 1e-12);
  double need = qty, got = 0, fee = 0;
  int64_t first_ms = 0;
  // Half a step of tolerance ends the walk when floating-point sums fall just short of the need.
  // If the trades run out first, the oldest one counted still gives the time.
  for (auto it = v.rbegin(); it != v.rend() && got < need - step / 2; ++it) {
    const UserTrade& t = *it;
    const double q = std::fabs(t.qty);
    if (!(q > 0)) continue;
    // A trade on the other side reduced the position, so that much more had to be bought or sold
    // before it.
    if (t.side != side) {
      need += q;
      continue;
    }
    got += q;
    first_ms = t.time_ms;
    const double com = std::fabs(t.commission);
    if (com > 0) fee += co_await deps_.fee_to_usdt(com, t.commission_asset, t.price);
  }
  // No usable trade of the entry side leaves time 0, which tells the caller to keep its own entry
  // time and fee.
  if (!(got > 0) || first_ms <= 0) co_return out;
  out.time_ms = first_ms;
  // The summed fees cover everything counted, which can exceed what is open. With 3 open out of 6
  // counted, half of the fees is kept; the cap of 1 keeps the fee from being scaled up when fewer
  // trades were found.
  out.fee = fee * std::min(1.0, qty / got);
  co_return out;
}

// Works from the order ids already in the record, so link_open_orders has to run first; with both
// slots empty nothing matches.
void Reconciler::Impl::_link_own_client_ids(const std::string& key, const std::vector<ExchangeOrder>& orders) {
  const PositionRecord* r = tracker() ? tracker()->get_position(key) : nullptr;
  if (!r) return;
  // Copied before the loop, because modify changes the record while the orders are still being
  // matched.
  const std::optional<int64_t> sl = r->sl_id, tp = r->tp_id;
  for (const auto& o : orders) {
    const int64_t id = o.id;
    const std::string cid = normalize_client_id(std::string_view(o.client_id));
    const bool is_sl = sl && *sl == id, is_tp = tp && *tp == id;
    if (!id || (!is_sl && !is_tp)) continue;
    // The algo link depends on the id alone, so it is made even when the order has no client id to
    // store.
    if (o.algo) book().link_algo(id, key);
    if (!cid.empty()) tracker()->modify(key, [&](PositionRecord& p) { (is_sl ? p.sl_cid : p.tp_cid) = cid; });
  }
}

// Scans from the newest order and stops at the first one with the prefix. With own A, own B, then
// someone else's C, oldest first, the result is B with newest_foreign set. Without an own order
// the client id stays empty, as it does when the orders cannot be read.
boost::asio::awaitable<Reconciler::Impl::OwnEntry> Reconciler::Impl::_own_entry_of(std::string symbol, std::string side,
                                                                                   std::string prefix) {
  OwnEntry out;
  Json answer = co_await session()._rest_call_quiet("futures_get_all_orders", lc::kv("symbol", symbol, "limit", 100));
  if (!answer.is_array()) co_return out;
  std::vector<OrderReport> v;
  for (const auto& o : answer)
    if (auto r = order_report_of(o)) v.push_back(std::move(*r));
  // The last update decides the age, with the creation time used when no update time is given.
  // Equal times fall back to the order id, so the order is the same on each run.
  auto at = [](const OrderReport& o) { return o.update_ms > 0 ? o.update_ms : o.time_ms; };
  std::stable_sort(v.begin(), v.end(), [&](const OrderReport& a, const OrderReport& b) {
    return at(a) != at(b) ? at(a) < at(b) : a.order_id < b.order_id;
  });
  // Newest first: the filled orders that opened on `side`, the bot's newest among them.
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    const OrderReport& o = *it;
    // Any executed amount counts, so an entry that was filled only in part is still found.
    if (o.side != side || !(o.executed_qty > 0)) continue;
    // A reduce-only or close-position order on the same side closes the opposite position and
    // opens nothing here.
    if (o.reduce_only || o.close_position) continue;
    if (!has_own_prefix(o.client_id, prefix)) {
      out.newest_foreign = true;
      continue;
    }
    out.client_id = o.client_id;
    out.qty = o.executed_qty;
    // The set holds either kind of id, so both are looked up.
    out.closed = closed_entries_.count(o.client_id) || closed_entries_.count(std::to_string(o.order_id));
    co_return out;
  }
  co_return out;
}

boost::asio::awaitable<std::string> Reconciler::Impl::_own_entry_among_recent_orders(std::string symbol, std::string side,
                                                                                 std::string prefix) {
  // Stricter than _take_exchange_position, which accepts a newer foreign order when the bot's own
  // orders are still open on the symbol.
  const OwnEntry e = co_await _own_entry_of(symbol, side, prefix);
  co_return e.newest_foreign || e.closed ? std::string() : e.client_id;
}

// Decides whose the position is, registers it, links its orders, then either starts the monitor or
// closes it. A position not taken goes into `ignored`, a registered one raises `added`, and one
// the tracker refuses does neither.
boost::asio::awaitable<void> Reconciler::Impl::_take_exchange_position(std::string s, ExchangePosition p,
                                                                  std::vector<ExchangeOrder> mine,
                                                                  std::string prefix, bool adopt,
                                                                  std::vector<std::string>* ignored, int* added) {
  // Seconds, used for the position key and as the entry time when the trades give none.
  const int64_t now_s = clock().now_ms() / 1000;
  const double amt = p.amount;
  const std::string side = amt > 0 ? "BUY" : "SELL";
  // A position protected by the bot's own orders, or opened by the bot's own entry order, is the
  // bot's, whatever the adoption setting (and with or without its journal); of it the bot takes
  // only what its entry order filled, and none when the journal knows that entry closed.
  std::string own_cid;
  // For now the id only shows that own orders exist. Below it is cleared or replaced by the id of
  // the entry order.
  for (const auto& o : mine)
    if (own_cid.empty() && has_own_prefix(o.client_id, prefix)) own_cid = o.client_id;
  const bool own_orders = !own_cid.empty();
  const OwnEntry entry = co_await _own_entry_of(s, side, prefix);
  const double step = lc::grid_of(cfg(), s).step;
  double qty = std::fabs(amt);
  // Three cases reject ownership: no own entry, an entry known closed, or a newer foreign opening
  // order with none of the bot's orders left to back its claim.
  if (entry.client_id.empty() || entry.closed || (entry.newest_foreign && !own_orders)) {
    if (own_orders && entry.closed)
      QB_LOG_WARNING(logger, "[{}] the bot's entry {} is closed: {} {} held there is not the bot's, its open orders aside",
                     s, entry.client_id, side, lc::plain(qty));
    else if (own_orders)
      QB_LOG_WARNING(logger, "[{}] open orders carry the bot's client-id prefix, but no entry of the bot's explains {} {}: "
                     "not taken as the bot's", s, side, lc::plain(qty));
    // From here the position counts as foreign: ignored, or with `adopt` registered at its full
    // size.
    own_cid.clear();
  } else {
    if (own_orders)
      QB_LOG_INFO(logger, "[{}] open orders carry the bot's client-id prefix: position taken as the bot's", s);
    else
      QB_LOG_INFO(logger, "[{}] entry order {} carries the bot's client-id prefix: position taken as the bot's", s,
                  entry.client_id);
    own_cid = entry.client_id;
    // The size is only ever cut down, and only when the gap exceeds half a step. With 5 held, an
    // entry of 3 and step 1, 3 is below 4.5, so the bot takes 3 and 2 are left as the person's. An
    // entry larger than what is held keeps the held amount.
    if (entry.qty > 0 && entry.qty < qty - std::max(step, 1e-12) / 2)
      qty = round_step_size(entry.qty, step > 0 ? step : 0.0);
  }
  const bool own = !own_cid.empty();
  if (!adopt && !own) {
    ignored->push_back(s);
    co_return;
  }
  // What the exchange holds beyond the bot's entry is a person's.
  const double person = own ? std::max(0.0, step_difference(std::fabs(amt), qty, step > 0 ? step : 0.0)) : 0.0;
  const std::string key = fmt::format("{}_{}", s, now_s);
  PositionOpenArgs a;
  a.entry_time = Json(static_cast<double>(now_s));
  a.margin_used = p.initial_margin;
  a.risk_usd = 0.0;
  // Asked for the whole held amount, because the account's trades built all of it and do not tell
  // the two parts apart.
  const AdoptedEntry e = co_await _adopted_entry_from_trades(s, side, std::fabs(amt));
  if (e.time_ms > 0) {
    a.entry_time = Json(static_cast<double>(e.time_ms) / 1000.0);
    // The bot's part bears its share of the fee: 3 of 5 held takes 60% of it.
    a.commission_entry = e.fee * (qty / std::fabs(amt));
  }
  bool ok = false;
  try {
    // A refusal can come as false or as an exception. Both leave `ok` false and end the adoption
    // before any order is linked.
    ok = tracker()->add_position(key, side, qty, p.entry_price, a);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, e.what());
  }
  if (!ok) {
    QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, "add_position refused");
    co_return;
  }
  ++*added;
  if (person > 0) {
    tracker()->modify(key, [&](PositionRecord& r) { r.extra["external_qty"] = person; });
    QB_LOG_WARNING(logger, "[{}] {}: {} of the {} held there is beyond the bot's entry: a person's, left as it is", s, key,
                   lc::plain(person), lc::plain(std::fabs(amt)));
  }
  // The bot's position is linked to the bot's own orders only: a person's stop beside it is theirs.
  std::vector<ExchangeOrder> linkable;
  for (const auto& o : mine)
    if (!own || has_own_prefix(o.client_id, prefix)) linkable.push_back(o);
  if (!linkable.empty()) link_open_orders(s, linkable);
  // An adopted foreign position stops here: it is neither closed for want of a stop nor given a
  // monitor.
  if (!own) co_return;
  // Has to follow the linking above, which sets the ids it matches. Passing all the orders is
  // harmless, as only those with a linked id are used.
  _link_own_client_ids(key, mine);
  // Read again from the tracker, since the linking may just have set the stop.
  if (const PositionRecord* r = tracker()->get_position(key); r && !r->sl_id) {
    // The bot's position without a stop and without a plan to place one from: closed at market.
    QB_LOG_WARNING(logger, "[{}] {}: the bot's position has no stop and no journal plan: closing at market", s, key);
    EntryWork w;
    w.symbol = s;
    w.side = side;
    w.step = step > 0 ? step : 1.0;
    // Closes `qty`, the bot's part, and not the whole amount held. No monitor is started
    // afterwards.
    co_await deps_.close_unprotected(w, key, own_cid, "SL", qty, p.entry_price);
    co_return;
  }
  co_await deps_.start_monitor(key);
}

// Reads the account, recovers the journal, cancels leftovers, then takes the remaining positions
// one by one. recovery_done_ is set only at the two complete ends, so a failed client or read
// leaves it false.
boost::asio::awaitable<void> Reconciler::Impl::sync_open_positions() {
  auto note = [this](const std::string& text, const std::string& level) {
    if (level == "ERROR" || level == "WARNING" || level == "IMPORTANT") QB_LOG_WARNING(logger, "{}", text);
    else QB_LOG_INFO(logger, "{}", text);
  };
  QB_LOG_INFO(logger, "Синхронизация открытых позиций с биржей...");
  if (!tracker()) co_return;
  const Json& C = tracker()->config();
  const bool adopt = cfg_get<bool>(C, "position_management.sync_adopt_external_positions", false);
  const bool block = cfg_get<bool>(C, "position_management.sync_block_entries_on_external", true);
  const bool notify = cfg_get<bool>(C, "position_management.sync_notify_external", true);
  std::string prefix = cfg_get<std::string>(C, "mode.client_order_id_prefix", "");
  if (prefix.empty()) prefix = cfg_get<std::string>(C, "mode.tag", "");
  if (prefix.empty()) prefix = "QK";
  std::string client_error;
  try {
    auto c = co_await session()._ensure_shared_client();
    if (!c) c = co_await session()._ensure_client();
    if (!c) client_error = "client unavailable";
  } catch (const std::exception& e) {
    // An abort has to end the coroutine, so it is passed on and not recorded as a client error.
    if (trading_util::is_aborted(e)) throw;
    client_error = e.what();
  }
  // Until this sync has run once in full, no entry is sent and the loop runs it again.
  recovery_started_ = true;
  if (!client_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка: не удалось получить REST-клиент: {}", client_error);
    note("🔥 Синхронизация: не удалось получить REST-клиент.", "ERROR");
    co_return;
  }
  Json positions, open_orders, algo_orders = Json::array();
  std::string fetch_error;
  // The reads are retried with a bounded back-off: a failed one would leave the restart unrecovered.
  std::chrono::milliseconds delay = settings.sync_retry_first;
  for (int attempt = 1;; ++attempt) {
    // Cleared on each attempt, or a success after a failure would still look failed. All three
    // reads are repeated together, so the positions and orders used come from one attempt.
    fetch_error.clear();
    try {
      positions = co_await session()._rest_call_by_name("futures_position_information");
      open_orders = co_await session()._rest_call_by_name("futures_get_open_orders");
      algo_orders = lc::unwrap_list(co_await session()._rest_call_by_name("futures_open_algo_orders"));
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      fetch_error = e.what();
    }
    // The setting counts attempts, not retries, and the last failure is not followed by a wait. A
    // first delay of 500 ms would give waits of 500, 1000, 2000 and so on.
    if (fetch_error.empty() || attempt >= settings.sync_read_attempts) break;
    QB_LOG_WARNING(logger, "[SYNC] account read failed ({}): retry {} in {} ms", fetch_error, attempt, delay.count());
    co_await clock().sleep(delay);
    delay *= 2;
  }
  if (!fetch_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка при получении позиций/ордеров: {}", fetch_error);
    note("🔥 Синхронизация: не удалось получить позиции/ордера.", "ERROR");
    co_return;
  }
  if (!algo_orders.is_array()) algo_orders = Json::array();
  std::vector<std::string> order_of;
  std::map<std::string, ExchangePosition> by_symbol;
  if (positions.is_array())
    for (const auto& p : positions)
      if (auto e = exchange_position_of(p)) {
        // Keeps the order of the exchange's answer, which the sorted map would lose. A symbol
        // listed twice is visited once, with its last row.
        if (!by_symbol.count(e->symbol)) order_of.push_back(e->symbol);
        by_symbol[e->symbol] = *e;
      }
  std::vector<ExchangeOrder> merged;
  rd::add_open_orders(open_orders, algo_orders, merged);
  // The journal first: the bot's own unfinished entries are never taken for foreign positions.
  const std::size_t tracked_before = tracker()->get_open_positions_count();
  // The returned symbols are skipped in the loop below, otherwise their positions would be
  // registered a second time.
  const std::set<std::string> recovered = co_await _recover_journal_intents(by_symbol, merged);
  std::set<std::string> open_symbols;
  for (const auto& s : order_of) open_symbols.insert(s);
  if (by_symbol.empty()) {
    // An empty account has no foreign positions, so symbols set earlier are cleared.
    tracker()->set_external_symbols({});
    note("ℹ️ Синхронизация: открытых позиций не найдено.", "INFO");
    co_await _cancel_leftover_own_orders(open_symbols, prefix);
    recovery_done_ = true;
    _note_held_symbols();
    co_return;
  }
  co_await _cancel_leftover_own_orders(open_symbols, prefix);
  std::set<std::string> external_order_syms;
  // Gathered for the notice alone; it blocks no symbol.
  for (const auto& o : merged)
    if (!has_own_prefix(o.client_id, prefix)) external_order_syms.insert(o.symbol);
  std::vector<std::string> ignored;
  // The journal's positions count as added.
  int added = std::max(0, static_cast<int>(tracker()->get_open_positions_count()) - static_cast<int>(tracked_before));
  for (const auto& s : order_of) {
    if (recovered.count(s)) continue;
    std::vector<ExchangeOrder> mine;
    for (const auto& o : merged)
      if (o.symbol == s) mine.push_back(o);
    co_await _take_exchange_position(s, by_symbol[s], mine, prefix, adopt, &ignored, &added);
  }
  // Replaces the whole set on each sync, so a symbol whose foreign position is gone is released.
  // With blocking off the set is emptied.
  tracker()->set_external_symbols(block ? std::set<std::string>(ignored.begin(), ignored.end()) : std::set<std::string>{});
  if (notify) {
    if (!external_order_syms.empty()) {
      std::vector<std::string> v(external_order_syms.begin(), external_order_syms.end());
      note(fmt::format("⚠️ Обнаружены внешние открытые ордера: {} символ(ов): {}. Ордера не привязаны к локальному трекеру.",
                       v.size(), sample_of(v)),
           "INFO");
    }
    if (!ignored.empty())
      note(fmt::format("⚠️ Внешние позиции на бирже: {} символ(ов): {}. {}", ignored.size(), sample_of(ignored),
                       block ? "Новые входы по ним временно блокируются." : "Новые входы по ним не блокируются (по конфигу)."),
           "WARNING");
  }
  note(fmt::format("✅ Синхронизация завершена. Подхвачено {} открытых позиций (добавлено: {}, внешних проигнорировано: {}).",
                   tracker()->get_open_positions_count(), added, ignored.size()),
       "IMPORTANT");
  // Set only after each position has been handled, so a sync cut short by an exception does not
  // count as done.
  recovery_done_ = true;
  _note_held_symbols();
}

// Takes the symbols by value and adds to them, so the caller's set is unchanged.
boost::asio::awaitable<void> Reconciler::Impl::_cancel_leftover_own_orders(std::set<std::string> open_symbols,
                                                                       std::string prefix) {
  if (!tracker()) co_return;
  // Read again: the recovery may have closed positions and cancelled their orders.
  std::vector<ExchangeOrder> open_orders;
  Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", Json::object());
  Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", Json::object()));
  rd::add_open_orders(regular, algos, open_orders);
  // The tracker's symbols are added because the recovery may have registered positions that the
  // earlier account read did not show. Their protective orders must not be cancelled.
  for (auto& [k, r] : tracker()->get_all_positions())
    open_symbols.insert(rd::symbol_of(k, r));
  for (const auto& o : open_orders) {
    const std::string& sym = o.symbol;
    // All three conditions protect something: orders of open positions, other people's orders, and
    // the bot's own pending entries, which are not reduce-only.
    if (open_symbols.count(sym) || !has_own_prefix(o.client_id, prefix) || !o.reduce_only) continue;
    const int64_t oid = o.id;
    const bool algo = o.algo;
    // A failed cancel is only logged, and the loop goes on to the next order.
    const bool cancelled = co_await _cancel_order(sym, oid, algo);
    QB_LOG_WARNING(logger, "[SYNC] {}: the bot's {} order {} ({}) left on a flat symbol: {}", sym, o.type, oid, o.client_id,
                   cancelled ? "cancelled" : "cancel failed");
  }
}

}  // namespace qb
