// Recovery from the trade intent journal: each unfinished intent matched with the exchange,
// registered and protected when open, booked once when it closed while the bot was away.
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

// One order's trades of a symbol, in time order.
struct OrderTrades {
  int64_t order_id = 0;
  int64_t last_ms = 0;
  double qty = 0, quote = 0, fee = 0;
  double avg() const { return qty > 0 ? quote / qty : 0.0; }
};

using IntentFn = std::function<boost::asio::awaitable<void>(TradeIntentStore&)>;

std::string closing_side_of(const std::string& side) { return side == "BUY" ? "SELL" : "BUY"; }

// One of the bot's live reduce-only orders of a symbol (regular or algo).
struct LiveOrder {
  int64_t id = 0;
  bool algo = false;
  std::string cid;
  double price = 0;
};

// The bot's live reduce-only stops (stops = true) or take-profits on the symbol's closing side.
std::vector<LiveOrder> own_live_orders(const std::vector<ExchangeOrder>& open_orders, const std::string& sym,
                                       const std::string& close_side, const std::string& prefix, bool stops) {
  std::vector<LiveOrder> out;
  for (const auto& o : open_orders) {
    if (o.symbol != sym || !o.reduce_only || !has_own_prefix(o.client_id, prefix)) continue;
    if (!o.side.empty() && o.side != close_side) continue;
    const std::string& type = o.type;
    const bool stop = type == "STOP" || type == "STOP_MARKET";
    const bool take = type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET" || type == "LIMIT";
    if (stops ? !stop : !take) continue;
    LiveOrder l;
    l.id = o.id;
    l.algo = o.algo;
    l.cid = o.client_id;
    l.price = type == "LIMIT" ? o.price : o.stop_price;
    if (l.id) out.push_back(std::move(l));
  }
  return out;
}

// The stop a position keeps among its live stops: the journal's current one, unless a live stop is
// more protective (the highest for a long, the lowest for a short): stops only ever move forward,
// so that one is a move the journal did not get to record.
std::optional<std::size_t> stop_to_keep(const std::vector<LiveOrder>& stops, const std::string& current_cid,
                                        int64_t current_id, bool lng) {
  std::optional<std::size_t> best, current;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (!current && ((!current_cid.empty() && _cid_equiv(stops[i].cid, current_cid)) || (current_id && stops[i].id == current_id)))
      current = i;
    if (!best || (lng ? stops[i].price > stops[*best].price : stops[i].price < stops[*best].price)) best = i;
  }
  if (current && best && !(lng ? stops[*best].price > stops[*current].price : stops[*best].price < stops[*current].price))
    return current;
  return best;
}

// The intent's planned price: the planned text of the meta, else the number column.
std::string planned_text(const Json& intent, const Json& meta, const char* meta_key, const char* column) {
  std::string s = json_field_text(meta, meta_key);
  if (s.empty()) {
    if (auto v = json_field_finite(intent, column); v && *v > 0) s = lc::plain(*v);
  }
  return s;
}

}  // namespace

boost::asio::awaitable<std::set<std::string>> Reconciler::Impl::_recover_journal_intents(
    Positions positions, std::vector<ExchangeOrder> open_orders) {
  std::set<std::string> adopted;
  if (!journal().store() || !tracker()) co_return adopted;  // no store in a backtest
  std::vector<Json> intents;
  try {
    intents = co_await journal().store()->read_unfinished();
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[RECOVERY] trade intent journal unreadable: {}", e.what());
    co_return adopted;
  }
  // Every stop an unfinished intent names: no intent's recovery cancels another's stop.
  recovery_stop_cids_.clear();
  for (const auto& intent : intents) {
    if (auto c = json_field_text(intent, "current_sl_client_id"); !c.empty()) recovery_stop_cids_.insert(c);
    Json meta;
    try {
      if (intent.contains("meta_json") && intent["meta_json"].is_string()) meta = Json::parse(intent["meta_json"].get<std::string>());
    } catch (const std::exception&) {
    }
    std::string c = json_field_text(meta, "sl_cid");
    if (c.empty() && !json_field_text(intent, "entry_client_id").empty()) c = _child_cid(json_field_text(intent, "entry_client_id"), "S");
    if (!c.empty()) recovery_stop_cids_.insert(c);
  }
  for (auto& intent : intents) {
    const std::string id = json_field_text(intent, "intent_id");
    try {
      co_await _recover_one_intent(std::move(intent), positions, open_orders, &adopted);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECOVERY] intent {}: {}", id, e.what());
    }
  }
  // What the exchange held when the recovery ran: no entry goes where it holds a position that
  // the book does not.
  if (deps_.note_exchange_positions) {
    std::map<std::string, double> amounts;
    for (const auto& [sym, p] : positions) amounts[sym] = p.amount;
    deps_.note_exchange_positions(std::move(amounts));
  }
  co_return adopted;
}

boost::asio::awaitable<void> Reconciler::Impl::_recover_one_intent(Json intent, Positions positions,
                                                                   std::vector<ExchangeOrder> open_orders,
                                                                   std::set<std::string>* adopted) {
  const std::string id = json_field_text(intent, "intent_id");
  const std::string sym = lc::upper(intent, "symbol");
  const std::string side = lc::upper(intent, "side");
  const std::string status = json_field_text(intent, "status");
  const std::string cid = json_field_text(intent, "entry_client_id");
  const int64_t journal_oid = json_field_whole(intent, "entry_order_id");
  Json meta = Json::object();
  try {
    if (intent["meta_json"].is_string()) meta = Json::parse(intent["meta_json"].get<std::string>());
  } catch (const std::exception&) {
  }
  if (!meta.is_object()) meta = Json::object();
  if (sym.empty() || (side != "BUY" && side != "SELL") || (cid.empty() && !journal_oid)) co_return;
  // (Journal operations are named before they are awaited: g++ 12 destroys a lambda temporary
  // inside co_await twice.)
  auto mark = [this, id](std::string what, std::string error) -> boost::asio::awaitable<void> {
    IntentFn op;
    if (what == "closed") op = [id](TradeIntentStore& s) { return s.set_closed(id); };
    else if (what == "failed") op = [id, error](TradeIntentStore& s) { return s.set_failed(id, error); };
    else op = [id, error](TradeIntentStore& s) { return s.set_needs_attention(id, error); };
    co_await journal()._intent_op("recovery", std::move(op));
  };

  // 1. The entry order, by its client id (the journal's order id when there is no client id).
  Json entry;
  bool not_found = false;
  // (No temporaries of a conditional inside co_await: g++ 12 destroys them twice.)
  Json query = lc::kv("symbol", sym);
  if (journal_oid && cid.empty()) query["orderId"] = journal_oid;
  else query["origClientOrderId"] = cid;
  try {
    entry = co_await session()._rest_call_by_name("futures_get_order", std::move(query));
  } catch (const ExchangeApiError& e) {
    not_found = e.code_or_zero() == -2013;
    if (!not_found) QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry lookup failed: {}", sym, id, e.what());
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry lookup failed: {}", sym, id, e.what());
  }
  if (not_found) {
    QB_LOG_INFO(logger, "[RECOVERY] {} intent {} ({}): the exchange has no entry order {}", sym, id, status, cid);
    co_await mark("failed", "entry order not found on the exchange at restart");
    co_return;
  }
  const std::optional<OrderReport> report = order_report_of(entry);
  if (!report || report->status.empty()) co_return;  // unknown now: left for the next start
  const std::string entry_status = report->status;
  const double executed = report->executed_qty;
  const int64_t order_id = report->order_id;
  const lc::Grid grid = lc::grid_of(cfg(), sym);
  const double step = std::max(grid.step, 1e-12);
  if (!(executed > step / 2)) {
    if (entry_status == "NEW" || entry_status == "PARTIALLY_FILLED") {
      // Still open: the bot's pending entry again, watched until its outcome is known.
      if (order_id && !book().is_pending(order_id) && !book().is_pending_cid(cid)) {
        PendingOrder pm;
        pm.symbol = sym;
        pm.side = side;
        pm.type = "ENTRY";
        pm.order_id = order_id;
        pm.client_order_id = cid;
        pm.ts = clock().now_seconds();
        pm.intent_id = id;
        pm.recovered = true;
        pm.planned_sl = json_field_finite(intent, "planned_sl");
        pm.planned_tp = json_field_finite(intent, "planned_tp");
        book().add_pending(order_id, pm);
        if (!cid.empty()) book().add_pending_cid(cid, pm);
        QB_LOG_WARNING(logger, "[RECOVERY] {} intent {} ({}): entry {} still {} at restart: pending again", sym, id, status,
                       cid, entry_status);
        auto ex = co_await boost::asio::this_coro::executor;
        book().set_monitor("entry:" + (cid.empty() ? std::to_string(order_id) : cid),
                           spawn_task(ex, _watch_recovered_entry(intent, order_id, cid), "entry:" + cid));
      }
      co_return;
    }
    co_await mark("failed", "entry ended " + entry_status + " without a fill (found at restart)");
    co_return;
  }
  const double avg = report->avg_price > 0 ? report->avg_price : json_field_number(intent, "entry_avg_price");
  int64_t entry_ms = report->update_ms;
  if (entry_ms <= 0) entry_ms = report->time_ms;
  if (entry_ms <= 0) entry_ms = json_field_whole(intent, "created_ts") * 1000;
  const std::string key = sym + "_" + std::to_string(entry_ms / 1000) + "_" + std::to_string(order_id);
  if (tracker()->get_position(key)) co_return;
  const double qty = round_step_size(executed, grid.step > 0 ? grid.step : 0.0);

  // 2. The trades since the entry: the entry's own fees, and the reductions made since.
  Json answer = co_await session()._rest_call_quiet(
      "futures_user_trades", lc::kv("symbol", sym, "startTime", std::max<int64_t>(entry_ms - 60'000, 0), "limit", 1000));
  if (!answer.is_array()) co_return;  // unknown now: nothing is assumed
  std::vector<UserTrade> tv = user_trades_of(answer);
  std::stable_sort(tv.begin(), tv.end(), [](const UserTrade& a, const UserTrade& b) { return a.time_ms < b.time_ms; });
  double entry_fee = 0;
  bool entry_fee_known = false;
  std::vector<OrderTrades> reductions;
  double reduced = 0;
  for (const UserTrade& t : tv) {
    const double q = std::fabs(t.qty);
    const double fee = std::fabs(t.commission);
    const int64_t oid = t.order_id.value_or(0);
    if (oid == order_id) {
      if (fee > 0) entry_fee += co_await deps_.fee_to_usdt(fee, t.commission_asset, t.price);
      entry_fee_known = true;
      continue;
    }
    if (t.time_ms < entry_ms || t.side != closing_side_of(side) || !(q > 0)) continue;
    if (reduced >= qty - step / 2) break;  // what follows belongs to later positions
    if (reductions.empty() || reductions.back().order_id != oid) reductions.push_back(OrderTrades{oid});
    OrderTrades& r = reductions.back();
    r.qty = dec_add(r.qty, q);
    r.quote += q * t.price;
    r.last_ms = t.time_ms;
    if (fee > 0) r.fee += co_await deps_.fee_to_usdt(fee, t.commission_asset, t.price);
    reduced = dec_add(reduced, q);
  }
  const double rate = cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
  if (!entry_fee_known) entry_fee = avg * qty * rate;

  double amt = 0;
  if (auto it = positions.find(sym); it != positions.end()) amt = it->second.amount;
  const double held = side == "BUY" ? amt : -amt;  // > 0: open on the intent's side
  // Closing trades since the entry that cover the bot's quantity close the bot's position, whatever
  // else the exchange holds on the symbol: that rest is a person's.
  const bool covered = !reductions.empty() && reduced >= qty - step / 2;
  const bool open_now = held > step / 2 && !covered;
  const bool closed_now = covered || (!(held > step / 2) && !reductions.empty());
  if (closed_now || !open_now) closed_entries_.insert(cid.empty() ? std::to_string(order_id) : cid);
  if (!open_now && !closed_now) {
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry {} filled {}, but the symbol is flat without closing trades",
                   sym, id, order_id, lc::plain(qty));
    co_await mark("attention", "flat at restart without closing trades");
    co_return;
  }
  // A closed position is already booked when its row is in the history.
  if (closed_now) {
    bool booked = false;
    try {
      const auto path = settings.trade_history_path ? *settings.trade_history_path : history_file();
      std::vector<TradeHistoryRow> history;
      if (std::filesystem::exists(path)) history = co_await robust_read_history_async(path);
      for (const auto& row : history)
        if (row.symbol && text::to_upper(*row.symbol) == sym && row.entry_time &&
            std::fabs(to_epoch_seconds(*row.entry_time) - entry_ms / 1000.0) < 1.0)
          booked = true;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
    }
    if (booked) {
      co_await mark("closed", "");
      co_return;
    }
  }

  // 3. Registration with the reductions before the last close booked as partial closes.
  const std::string sl_cid = json_field_text(meta, "sl_cid").empty() ? _child_cid(cid, "S") : json_field_text(meta, "sl_cid");
  const std::string tp_cid = json_field_text(meta, "tp_cid").empty() ? _child_cid(cid, "T") : json_field_text(meta, "tp_cid");
  // The position's current stop as the journal knows it (the original child on older rows).
  std::string cur_sl_cid = json_field_text(intent, "current_sl_client_id");
  int64_t cur_sl_oid = json_field_whole(intent, "current_sl_order_id");
  const double cur_sl_price = json_field_number(intent, "current_sl_price");
  if (cur_sl_cid.empty()) {
    cur_sl_cid = sl_cid;
    if (!cur_sl_oid) cur_sl_oid = json_field_whole(intent, "sl_order_id");
  }
  const std::string sl_str = cur_sl_price > 0 ? lc::plain(cur_sl_price) : planned_text(intent, meta, "planned_sl_str", "planned_sl");
  const std::string tp_str = planned_text(intent, meta, "planned_tp_str", "planned_tp");
  const double sign = side == "BUY" ? 1.0 : -1.0;
  std::size_t partial_count = closed_now ? reductions.size() - 1 : reductions.size();
  double partial_qty = 0, partial_gross = 0, partial_net = 0;
  for (std::size_t i = 0; i < partial_count; ++i) {
    const OrderTrades& r = reductions[i];
    const double g = sign * (r.avg() - avg) * r.qty;
    partial_qty = dec_add(partial_qty, r.qty);
    partial_gross += g;
    partial_net += g - r.fee;
  }
  // In decimals: 1.326 - 1.092 is 0.234, not one step less.
  double local_qty = std::max(0.0, step_difference(qty, partial_qty, grid.step > 0 ? grid.step : 0.0));
  if (open_now) local_qty = std::min(local_qty, round_step_size(held, grid.step > 0 ? grid.step : 0.0));
  if (!(local_qty > 0)) co_return;
  PositionOpenArgs a;
  a.entry_id = order_id;
  a.entry_time = static_cast<double>(entry_ms) / 1000.0;
  a.commission_entry = entry_fee;
  if (auto v = json_to_double(Json(sl_str))) a.sl_price_for_check = *v;
  if (auto v = json_to_double(Json(tp_str))) a.tp_price_for_check = *v;
  if (closed_now) {
    if (auto v = json_field_whole(intent, "sl_order_id")) a.sl_id = v;
    if (auto v = json_field_whole(intent, "tp_order_id")) a.tp_id = v;
  }
  if (!tracker()->add_position(key, Json(side), Json(local_qty), Json(avg), a)) co_return;
  // An entry still open: what fills later grows the position (the stream's fills of its order).
  if (entry_status == "NEW" || entry_status == "PARTIALLY_FILLED")
    tracker()->modify(key, [&](PositionRecord& p) { p.extra["open_entry_filled_qty"] = qty; });
  book().set_intent(key, id);
  if (order_id) tracker()->link_order_id(key, order_id);
  const std::string tf = json_field_text(meta, "entry_tf");
  tracker()->modify(key, [&](PositionRecord& p) {
    p.sl_cid = sl_cid;
    p.tp_cid = tp_cid;
    if (!tf.empty()) p.entry_tf = tf;
    if (partial_count > 0) {
      p.realized_partial_pnl = rd::finite_or_zero(partial_net);
      p.realized_partial_gross = rd::finite_or_zero(partial_gross);
    }
  });
  if (partial_count > 0) {
    QB_LOG_INFO(logger, "[RECOVERY] {} {}: {} reduced by {} before the restart (net {:.4f} USDT)", sym, key,
                lc::plain(qty), lc::plain(partial_qty), partial_net);
  }

  // 4a. Closed while the bot was away: booked once from the closing order's fills.
  if (closed_now) {
    const OrderTrades& last = reductions.back();
    std::string reason = "manual/market_exit", kind = "manual";
    // The stop the journal names now (a moved one), the original stop, the take-profit.
    std::vector<std::tuple<std::string, const char*, const char*>> candidates;
    if (cur_sl_cid != sl_cid) candidates.emplace_back(cur_sl_cid, "SL hit", "sl");
    candidates.emplace_back(sl_cid, "SL hit", "sl");
    candidates.emplace_back(tp_cid, "TP hit", "tp");
    for (const auto& [ccid, r, k] : candidates) {
      std::optional<ExchangeOrder> o = exchange_algo_order_of(
          co_await session()._rest_call_quiet("futures_get_algo_order", lc::kv("symbol", sym, "clientAlgoId", ccid)));
      int64_t child = o ? o->actual_order_id : 0;
      if (!child && k == std::string("sl") && ccid == cur_sl_cid && cur_sl_oid) {
        o = exchange_algo_order_of(
            co_await session()._rest_call_quiet("futures_get_algo_order", lc::kv("symbol", sym, "algoId", cur_sl_oid)));
        child = o ? o->actual_order_id : 0;
      }
      if (!child) {
        const std::optional<OrderReport> plain = order_report_of(
            co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", sym, "origClientOrderId", ccid)));
        child = plain ? plain->order_id : 0;
      }
      if (child && child == last.order_id) {
        reason = r;
        kind = k;
        if (o) {
          const int64_t aid = o->id;
          book().link_algo(aid, key);
          if (k == std::string("sl")) tracker()->update_sl_tp_ids(key, aid, nullptr);
          else tracker()->update_sl_tp_ids(key, nullptr, aid);
        }
        break;
      }
    }
    if (kind == "manual" && last.order_id) {
      // A stop the journal did not get to name (killed between a move and its record): the
      // closing order is what a stop or take-profit of the symbol turned into.
      const std::optional<OrderReport> co =
          order_report_of(co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", sym, "orderId", last.order_id)));
      const std::string ot = co ? co->orig_type : std::string();
      if (ot == "STOP" || ot == "STOP_MARKET" || ot == "TRAILING_STOP_MARKET") reason = "SL hit", kind = "sl";
      else if (ot == "TAKE_PROFIT" || ot == "TAKE_PROFIT_MARKET") reason = "TP hit", kind = "tp";
    }
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: closed by order {} ({}) while the bot was away: booking it", sym, key,
                   last.order_id, reason);
    if (held > step / 2) {
      // What the exchange still holds there is not the bot's: booked as none of its close.
      const double rest = round_step_size(held, grid.step > 0 ? grid.step : 0.0);
      tracker()->modify(key, [&](PositionRecord& p) { p.extra["external_qty"] = rest; });
      QB_LOG_WARNING(logger, "[RECOVERY] {} {}: {} {} held beside the bot's closed position is not the bot's: left as it is",
                     sym, key, side, lc::plain(rest));
    }
    co_await deps_.finalize_close(key, sym, local_qty, last.avg(), lc::from_ms(last.last_ms), reason, last.order_id, true,
                                  kind, kind == "tp", std::nullopt);
    if (!tracker()->get_position(key)) {
      book().drop_intent(key);
      co_await mark("closed", "");
    } else {
      tracker()->remove_position(key);
      book().drop_intent(key);
    }
    co_return;
  }

  // 4b. Open: the bot's position. Its stop and take-profit, placed when missing.
  adopted->insert(sym);
  QB_LOG_WARNING(logger, "[RECOVERY] {} intent {} ({}): open position {} {} @ {} taken as the bot's", sym, id, status,
                 side, lc::plain(local_qty), lc::plain(avg));
  // The position's live stops are all the bot's reduce-only stops on the symbol, whatever their
  // id: one is kept (the journal's current one, else the most protective), the others cancelled.
  const std::string prefix = client_order_id_prefix(cfg());
  const bool lng = side == "BUY";
  std::vector<LiveOrder> stops, others;
  for (auto& l : own_live_orders(open_orders, sym, closing_side_of(side), prefix, true)) {
    const bool foreign_intent = recovery_stop_cids_.count(l.cid) && !_cid_equiv(l.cid, cur_sl_cid) && !_cid_equiv(l.cid, sl_cid);
    (foreign_intent ? others : stops).push_back(std::move(l));
  }
  const std::vector<LiveOrder> targets = own_live_orders(open_orders, sym, closing_side_of(side), prefix, false);
  std::optional<LiveOrder> kept;
  if (auto i = stop_to_keep(stops, cur_sl_cid, cur_sl_oid, lng)) kept = stops[*i];
  for (const auto& l : stops) {
    if (kept && l.id == kept->id) continue;
    const bool cancelled = co_await _cancel_order(sym, l.id, l.algo);
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: a second stop of the bot {} ({}) at {}: {}", sym, key, l.id, l.cid,
                   lc::plain(l.price), cancelled ? "cancelled" : "cancel failed");
  }
  const double stop = json_to_double(Json(sl_str)).value_or(0.0);
  EntryWork w;
  w.symbol = sym;
  w.side = side;
  w.step = grid.step > 0 ? grid.step : 1.0;
  w.intent_id = id;
  if (!kept && stop > 0) {
    const double mark_px = co_await deps_.mark_price(sym);
    if (mark_px > 0 && (side == "BUY" ? mark_px <= stop : mark_px >= stop)) {
      QB_LOG_WARNING(logger, "[RECOVERY] {} {}: stop {} already crossed (mark {}): closing at market", sym, key,
                     lc::plain(stop), lc::plain(mark_px));
      co_await deps_.close_unprotected(w, key, cid, "SL", local_qty, avg);
      if (!tracker()->get_position(key)) co_await mark("closed", "");
      co_return;
    }
  }
  // A client id is never sent twice: one the exchange already knows gives way to a fresh one.
  auto unused_or_fresh = [this, sym, prefix](std::string c, std::string kind) -> boost::asio::awaitable<std::string> {
    bool known = c.empty();
    for (const auto& [op, field] : {std::pair{"futures_get_algo_order", "clientAlgoId"}, std::pair{"futures_get_order", "origClientOrderId"}}) {
      if (known) break;
      try {
        Json o = co_await session()._rest_call_by_name(op, lc::kv("symbol", sym, field, c));
        known = o.is_object() && !o.empty();
      } catch (const ExchangeApiError& e) {
        known = e.code_or_zero() != -2013;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        known = true;
      }
    }
    co_return known ? make_replacement_client_id(prefix, sym, kind, clock().now_ms()) : c;
  };
  const bool trailing = cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false);
  ProtectiveOrderIds ids;
  std::string used_sl_cid, used_tp_cid = tp_cid;
  double used_sl_price = stop;
  std::optional<std::string> tp_text;
  if (!tp_str.empty()) tp_text = tp_str;
  if (!targets.empty()) {
    ids.tp_id = targets.front().id;
    used_tp_cid = targets.front().cid;
    if (targets.front().algo) book().link_algo(targets.front().id, key);
  }
  if (kept) {
    QB_LOG_INFO(logger, "[RECOVERY] {} {}: its stop {} ({}) at {} is live: kept", sym, key, kept->id, kept->cid,
                lc::plain(kept->price));
    ids.sl_id = kept->id;
    used_sl_cid = kept->cid;
    if (kept->price > 0) used_sl_price = kept->price;
    if (kept->algo) book().link_algo(kept->id, key);
    // Its take-profit when it is missing (the live algo stop is found again, not sent).
    if (targets.empty() && !trailing && tp_text && kept->algo) {
      std::string tcid = co_await unused_or_fresh(tp_cid, "T");
      std::string err;
      try {
        ProtectiveOrderIds t = co_await deps_.place_protection(sym, side, lc::plain(local_qty),
                                                                         lc::plain(used_sl_price), tp_text, cid,
                                                                         kept->cid, tcid, key);
        ids.tp_id = t.tp_id;
        used_tp_cid = t.tp_cid.empty() ? tcid : t.tp_cid;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        err = e.what();
      }
      if (!err.empty()) QB_LOG_ERROR(logger, "[RECOVERY] {} take-profit: {}", sym, err);
    }
  } else if (stop > 0) {
    used_sl_cid = co_await unused_or_fresh(cur_sl_cid, "S");
    if (targets.empty()) used_tp_cid = co_await unused_or_fresh(tp_cid, "T");
    std::string err;
    try {
      ProtectiveOrderIds placed = co_await deps_.place_protection(sym, side, lc::plain(local_qty), sl_str,
                                                                            tp_text, cid, used_sl_cid, used_tp_cid, key);
      ids.sl_id = placed.sl_id;
      if (!placed.sl_cid.empty()) used_sl_cid = placed.sl_cid;
      if (placed.tp_id) ids.tp_id = placed.tp_id;
      if (placed.tp_id && !placed.tp_cid.empty()) used_tp_cid = placed.tp_cid;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      err = e.what();
    }
    if (!err.empty()) QB_LOG_ERROR(logger, "[RECOVERY] {} protection: {}", sym, err);
  }
  tracker()->update_sl_tp_ids(key, ids.sl_id ? Json(*ids.sl_id) : Json(nullptr),
                                     ids.tp_id ? Json(*ids.tp_id) : Json(nullptr));
  if (ids.sl_id) {
    tracker()->modify(key, [&](PositionRecord& p) {
      p.sl_cid = used_sl_cid;
      if (used_sl_price > 0) p.sl_price_for_check = rd::finite_or_zero(used_sl_price);
    });
  }
  if (ids.tp_id) tracker()->modify(key, [&](PositionRecord& p) { p.tp_cid = used_tp_cid; });
  {
    const auto sl_id = ids.sl_id, tp_id = ids.tp_id;
    std::optional<std::string> named;
    std::optional<double> named_price;
    if (sl_id) {
      named = used_sl_cid;
      if (used_sl_price > 0) named_price = used_sl_price;
    }
    IntentFn op = [id, sl_id, tp_id, named, named_price](TradeIntentStore& s) {
      return s.set_protection_sent(id, sl_id, tp_id, named, named_price);
    };
    co_await journal()._intent_op("set_protection_sent", std::move(op));
  }
  if (!ids.sl_id) {
    co_await deps_.close_unprotected(w, key, cid, "SL", local_qty, avg);
    if (!tracker()->get_position(key)) co_await mark("closed", "");
    co_return;
  }
  co_await deps_.start_monitor(key);
  if (!ids.tp_id && !trailing && !tp_str.empty()) {
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: take-profit could not be placed", sym, key);
    co_await mark("attention", "take-profit missing after restart");
    co_return;
  }
  IntentFn done = [id](TradeIntentStore& s) { return s.set_done(id); };
  co_await journal()._intent_op("set_done", std::move(done));
}

boost::asio::awaitable<void> Reconciler::Impl::_watch_recovered_entry(Json intent, int64_t order_id, std::string cid) {
  using namespace std::chrono;
  const std::string id = json_field_text(intent, "intent_id");
  const std::string sym = lc::upper(intent, "symbol");
  // Every second for half a minute, every 5 s for ten minutes, then every 30 s; at once when the
  // stream recorded its end on the pending entry.
  int looks = 0;
  double since_look = 0;
  for (;;) {
    co_await clock().sleep(seconds(1));
    since_look += 1;
    if (tracker())
      for (const auto& [k, r] : tracker()->get_all_positions())
        if (r.entry_id == order_id) co_return;  // registered meanwhile
    const PendingOrder* pm = book().pending(order_id, cid);
    const std::string streamed = pm ? text::to_upper(text::trim(pm->stream_status.value_or(""))) : std::string();
    const bool ended = streamed == "FILLED" || streamed == "CANCELED" || streamed == "EXPIRED" || streamed == "REJECTED";
    const double every = looks < 30 ? 1 : looks < 150 ? 5 : 30;
    if (!ended && since_look < every) continue;
    ++looks;
    since_look = 0;
    Json q = lc::kv("symbol", sym);
    if (!cid.empty()) q["origClientOrderId"] = cid;
    else q["orderId"] = order_id;
    const std::optional<OrderReport> o = order_report_of(co_await session()._rest_call_quiet("futures_get_order", std::move(q)));
    const std::string st = o ? o->status : std::string();
    if (st.empty() || st == "NEW" || st == "PARTIALLY_FILLED") continue;
    // Its outcome is known: the recovery of the intent runs again on what the exchange holds now.
    Json info = co_await session()._rest_call_quiet("futures_position_information", lc::kv("symbol", sym));
    if (!info.is_array()) continue;
    Positions positions;
    for (const auto& p : info)
      if (auto e = exchange_position_of(p); e && e->symbol == sym) positions[sym] = *e;
    std::vector<ExchangeOrder> orders;
    Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", lc::kv("symbol", sym));
    Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", lc::kv("symbol", sym)));
    if (!regular.is_array() || !algos.is_array()) continue;
    rd::add_open_orders(regular, algos, orders);
    book().drop_pending(order_id, cid);
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: the entry {} pending since the restart ended {}", sym, id, cid, st);
    Json fresh = intent;
    if (journal().store())
      if (auto row = journal().store()->read_intent(id)) fresh = *row;
    std::set<std::string> adopted;
    try {
      co_await _recover_one_intent(std::move(fresh), std::move(positions), std::move(orders), &adopted);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECOVERY] intent {}: {}", id, e.what());
    }
    co_return;
  }
}

}  // namespace qb
