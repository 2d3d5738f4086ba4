// Trade entry, second half: client ids, reuse of an existing entry, the intent journal, the
// MARKET entry with its -2019 downscale, fill confirmation, registration and protection.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/trading_util.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_executor.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trade_parameters.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

namespace {

using ex_IntentFn = std::function<boost::asio::awaitable<void>(TradeIntentStore&)>;

double ex_epoch_seconds(const Clock& c) { return static_cast<double>(c.now_ms()) / 1000.0; }

Json ex_order_params(const std::string& symbol, const std::string& side, const std::string& qty, const std::string& cid) {
  Json p = Json::object();
  p["symbol"] = symbol;
  p["side"] = side;
  p["type"] = "MARKET";
  p["quantity"] = qty;
  p["newClientOrderId"] = cid;
  return p;
}

Json ex_by_id(const std::string& symbol, int64_t id) {
  Json p = Json::object();
  p["symbol"] = symbol;
  p["orderId"] = id;
  return p;
}

Json ex_by_cid(const std::string& symbol, const std::string& cid) {
  Json p = Json::object();
  p["symbol"] = symbol;
  p["origClientOrderId"] = cid;
  return p;
}

ex_IntentFn ex_failed_fn(std::string id, std::string msg) {
  return [id, msg](TradeIntentStore& s) { return s.set_failed(id, msg); };
}

UtcTime ex_utc_from_ms(int64_t ms) { return UtcTime{std::chrono::milliseconds(ms)}; }

bool ex_final_status(const std::string& s) {
  return s == "FILLED" || s == "CANCELED" || s == "REJECTED" || s == "EXPIRED";
}

// An order answer standing for a position found on the exchange without its order.
Json ex_position_as_order(const std::string& cid, double qty, double price, int64_t now_ms) {
  Json o = Json::object();
  o["orderId"] = 0;
  o["clientOrderId"] = cid;
  o["status"] = "FILLED";
  o["executedQty"] = qty;
  o["avgPrice"] = price;
  o["updateTime"] = now_ms;
  return o;
}

}  // namespace

boost::asio::awaitable<UnknownEntry> EntryExecutor::_resolve_unknown_entry(const EntryWork& w,
                                                                                       std::string entry_cid) {
  UnknownEntry u;
  const std::string& sym = w.symbol;
  // The exchange may need a moment before an accepted order can be queried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await clock().sleep(std::chrono::milliseconds(500 * attempt));
    std::string err;
    try {
      Json o = co_await session()._rest_call_by_name("futures_get_order", ex_by_cid(sym, entry_cid));
      if (o.is_object() && json_field_text(o, "clientOrderId") == entry_cid) {
        u.order = std::move(o);
        co_return u;
      }
    } catch (const ExchangeApiError& e) {
      if (e.code_or_zero() != -2013) err = e.what();
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] get_order by CID error: {}", sym, err);
  }
  std::string err;
  try {
    Json pi = co_await session()._rest_call_by_name("futures_position_information", trading_util::symbol_params(sym));
    if (pi.is_array())
      for (const auto& e : pi) {
        const std::string es = json_field_text(e, "symbol");
        if (!es.empty() && text::to_upper(es) != sym) continue;
        const double amt = json_field_finite(e, "positionAmt").value_or(0.0);
        double tracked = 0.0;
        if (tracker())
          for (auto& [k, r] : tracker()->get_all_positions())
            if (position_key_symbol(k) == sym && text::to_upper(r.side) == w.side) tracked += r.quantity;
        const double untracked = round_step_size((w.side == "BUY" ? amt : -amt) - tracked, w.step);
        if (untracked > 0) {
          u.exposure = untracked;
          u.exposure_price = json_field_finite(e, "entryPrice").value_or(0.0);
        }
        break;
      }
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    err = e.what();
  }
  if (!err.empty()) logger->warn("[{}] position read for the unknown entry failed: {}", sym, err);
  co_return u;
}

void EntryExecutor::keep_unprotected(const std::string& position_key, const EntryWork& w, const std::string& entry_cid,
                                     const std::string& what) {
  UnprotectedPosition u;
  u.symbol = w.symbol;
  u.side = w.side;
  u.entry_cid = entry_cid;
  u.what = what;
  u.intent_id = w.intent_id;
  u.client = w.client;
  u.last_try_s = clock().now_seconds();
  _unprotected[position_key] = std::move(u);
}

boost::asio::awaitable<void> EntryExecutor::_execute_entry(EntryWork& w) {
  const Json& C = cfg();
  Json& signal = *w.signal;
  const std::string sym = w.symbol;
  const std::string side = w.side;

  // 1. Client order ids.
  const std::string prefix = client_order_id_prefix(C);
  const int64_t now_s = clock().now_ms() / 1000;
  double sig_price = json_field_finite(signal, "price").value_or(0.0);
  if (!(sig_price > 0)) sig_price = json_field_finite(signal, "entry_price").value_or(w.entry_price);
  const int64_t sig_ms = entry_signal_time_ms(signal, w.signal_bar_ts, now_s);
  const std::string entry_cid = make_entry_client_id(prefix, sym, side, sig_ms, sig_price);
  const std::string sl_cid = _child_cid(entry_cid, "S");
  const std::string tp_cid = _child_cid(entry_cid, "T");

  // 2. Reuse by id.
  Json reused = nullptr;
  {
    bool api = false, other = false;
    int code = 0;
    std::string err;
    try {
      Json o = co_await session()._rest_call_by_name("futures_get_order", ex_by_cid(sym, entry_cid));
      if (o.is_object() && json_field_text(o, "clientOrderId") == entry_cid) reused = o;
    } catch (const ExchangeApiError& e) {
      api = true;
      code = e.code_or_zero();
      err = e.what();
    } catch (const std::exception& e) {
      other = true;
      err = e.what();
    }
    if (other) throw std::runtime_error(err);
    if (api && code != -2013) logger->debug("[{}] get_order by CID error: {}", sym, err);
    if (reused.is_object())
      logger->debug("[{}] REUSE entry by CID={}, orderId={}", sym, entry_cid, json_field_int(reused, "orderId"));
  }
  const bool is_reused = reused.is_object();

  // 3. Intent and the phase-one notice.
  {
    std::string err;
    try {
      co_await journal()._intent_op("init", [](TradeIntentStore& s) { return s.init(); });
      TradeIntentPlan plan;
      plan.symbol = sym;
      plan.side = side;
      plan.qty = w.params.quantity;
      plan.planned_sl = json_to_double(Json(w.sl_str));
      plan.planned_tp = json_to_double(Json(w.tp_str));
      plan.entry_client_id = entry_cid;
      Json meta = Json::object();
      meta["strategy"] = cfg_get<std::string>(C, "active_strategy", "pivot_breakout");
      meta["entry_tf"] = signal.value("entry_tf", Json(nullptr));
      meta["idem_key"] = w.idem_key;
      meta["signal_bar_ts"] = nullptr;
      if (w.signal_bar_ts) meta["signal_bar_ts"] = *w.signal_bar_ts;
      meta["level_price"] = nullptr;
      if (w.level_price) meta["level_price"] = *w.level_price;
      meta["reused_existing_entry"] = is_reused;
      meta["planned_qty_str"] = w.qty_str;
      meta["planned_sl_str"] = w.sl_str;
      meta["planned_tp_str"] = w.tp_str;
      meta["sl_cid"] = sl_cid;
      meta["tp_cid"] = tp_cid;
      plan.meta = std::move(meta);
      w.intent_id = co_await journal()._intent_create(std::move(plan));
      co_await deps_.notify_phase_one(w, entry_cid, is_reused);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->warn("[{}] intent/phase-1 failed: {}", sym, err);
  }
  const std::string intent = w.intent_id.value_or("");
  auto fail = [&](std::string msg) -> boost::asio::awaitable<void> {
    if (!w.intent_id) co_return;
    ex_IntentFn op = ex_failed_fn(intent, msg);
    co_await journal()._intent_op("set_failed", std::move(op));
  };

  // 4. Submission with the -2019 downscale ladder.
  Json resp = reused;
  double submitted_qty = w.params.quantity;
  if (!is_reused && _stopping) {
    // The stop began while this entry was being prepared: nothing is sent after it.
    logger->info("[{}] Пропуск входа: бот останавливается.", sym);
    co_await fail("entry not sent: the bot is stopping");
    co_return;
  }
  if (!is_reused) {
    // Known before it is sent: a fill event that beats the answer belongs to this routine.
    {
      PendingOrder meta;
      meta.symbol = sym;
      meta.side = side;
      meta.type = "ENTRY";
      meta.ts = ex_epoch_seconds(clock());
      book().add_pending_cid(entry_cid, meta);
    }
    auto refused = [&] { book().drop_pending_cid(entry_cid); };
    bool sent = false;
    for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
      bool api = false, unknown = false;
      int code = 0;
      std::string err;
      try {
        resp = co_await session()._rest_call_by_name("futures_create_order", ex_order_params(sym, side, w.qty_str, entry_cid));
        sent = true;
        submitted_qty = w.params.quantity;
      } catch (const ExchangeApiError& e) {
        api = true;
        unknown = ExchangeSession::outcome_unknown(std::current_exception());
        code = e.code_or_zero();
        err = e.what();
      } catch (const std::exception& e) {
        if (is_operation_aborted(std::current_exception())) throw;
        err = e.what();
      }
      if (sent) break;
      // No answer, or one that leaves the outcome unknown (-1007, 5xx), is no refusal: the order
      // may have been placed and filled.
      if (!api || unknown) {
        logger->error("[{}] create entry {}: {}", sym, api ? "outcome unknown" : "unexpected", err);
        UnknownEntry u = co_await _resolve_unknown_entry(w, entry_cid);
        if (u.order.is_object()) {
          logger->warn("[{}] entry answer lost; the exchange holds it: CID={}, orderId={}", sym, entry_cid,
                       json_field_int(u.order, "orderId"));
          resp = u.order;
          sent = true;
          break;
        }
        if (u.exposure > 0) {
          logger->warn("[{}] entry answer lost; CID={} not found, but an untracked position of {} is open: taking it "
                       "as the entry",
                       sym, entry_cid, decimal_text(u.exposure));
          resp = ex_position_as_order(entry_cid, u.exposure, u.exposure_price, clock().now_ms());
          sent = true;
          break;
        }
        // Nothing found: a fill that still arrives under this id is recovered from the stream.
        if (PendingOrder* m = book().pending_cid(entry_cid)) m->abandoned = true;
        co_await fail("create entry unexpected: " + err);
        co_return;
      }
      if (code != -2019) {
        refused();
        logger->error("[{}] create entry error: {}", sym, err);
        co_await fail("create entry error: " + err);
        co_return;
      }
      const double next = scale_to_step(json_to_double(Json(w.qty_str)).value_or(0.0), 0.85, w.step);
      if (!(next > 0) || (w.min_qty_cap > 0 && next < w.min_qty_cap)) {
        refused();
        co_await notices()._notify("⚠️ `" + sym + "`: Недостаточно маржи даже после даунскейла. Вход отменён.");
        logger->warn("[{}] entry aborted: -2019 & qty->0", sym);
        co_await fail("entry aborted: -2019 and qty->0 after downscale");
        co_return;
      }
      const std::string next_str = decimal_text(next);
      logger->warn("[{}] -2019 on entry → qty 0.85x retry: {} → {}", sym, w.qty_str, next_str);
      w.qty_str = next_str;
      w.params.quantity = next;
      if (w.intent_id) {
        Json fields = Json::object();
        fields["qty"] = next;
        const std::string id = intent;
        ex_IntentFn op = [id, fields](TradeIntentStore& s) { return s._update(id, "created", fields); };
        co_await journal()._intent_op("_update", std::move(op));
      }
    }
    if (!sent) {
      refused();
      logger->warn("[{}] entry failed: no response after retries.", sym);
      co_await fail("entry failed: no response after retries");
      co_return;
    }
  }

  // 5. Entry sent.
  const int64_t order_id = json_field_int(resp, "orderId");
  std::string entry_client_id = json_field_text(resp, "clientOrderId");
  if (entry_client_id.empty()) entry_client_id = entry_cid;
  if (w.intent_id) {
    const std::string id = intent;
    const std::optional<int64_t> oid = order_id;
    const std::string cid = entry_client_id;
    ex_IntentFn op = [id, oid, cid](TradeIntentStore& s) { return s.set_entry_sent(id, oid, cid); };
    co_await journal()._intent_op("set_entry_sent", std::move(op));
  }
  {
    const double ts = ex_epoch_seconds(clock());
    PendingOrder meta;
    // A fill the stream delivered before this answer stays recorded.
    if (const PendingOrder* before = book().pending_cid(entry_client_id)) {
      meta.stream_status = before->stream_status;
      meta.stream_executed_qty = before->stream_executed_qty;
      meta.stream_avg_price = before->stream_avg_price;
      meta.stream_update_ms = before->stream_update_ms;
      meta.stream_order_id = before->stream_order_id;
    }
    meta.symbol = sym;
    meta.side = side;
    meta.type = "ENTRY";
    meta.ts = ts;
    PendingOrder by_c = meta;
    meta.client_order_id = entry_client_id;
    by_c.order_id = order_id;
    if (order_id != 0) book().add_pending(order_id, meta);
    book().add_pending_cid(entry_client_id, by_c);
  }
  int64_t entry_ms = json_field_int(resp, "updateTime");
  if (entry_ms <= 0) entry_ms = json_field_int(resp, "transactTime");
  if (entry_ms <= 0) entry_ms = clock().now_ms();
  const UtcTime entry_time = ex_utc_from_ms(entry_ms);
  try {
    if (tracker()) tracker()->set_last_trade_timestamp(sym, entry_time);
  } catch (const std::exception&) {
  }

  // An abandoned entry leaves its pending entries marked: a late fill is recovered, not skipped.
  auto abandon = [&] {
    if (PendingOrder* m = order_id != 0 ? book().pending_of(order_id) : nullptr) m->abandoned = true;
    if (PendingOrder* m = book().pending_cid(entry_client_id)) m->abandoned = true;
  };

  auto sent_entry = [&] {
    SentEntry e;
    e.order_id = order_id;
    e.entry_cid = entry_client_id;
    e.sl_cid = sl_cid;
    e.tp_cid = tp_cid;
    e.entry_ms = entry_ms;
    e.submitted_qty = submitted_qty;
    e.sig_price = sig_price;
    return e;
  };

  // 6. Fill confirmation. The first answer of a MARKET order can still be NEW: always query.
  Json fill;
  if (order_id == 0 && resp.contains("executedQty")) fill = _fill_result(resp, "FILLED", 0);
  else fill = co_await _await_entry_fill_via_rest(sym, order_id, 20.0, 0.25);
  if (json_field_text(fill, "status") == "EXPIRED" && fill["raw"].is_null()) {
    // Unknown right after the exchange accepted it: look again before giving the entry up.
    UnknownEntry u = co_await _resolve_unknown_entry(w, entry_client_id);
    if (u.order.is_object()) {
      const std::string st = text::to_upper(json_field_text(u.order, "status"));
      logger->warn("[{}] entry order {} unknown at the fill query, found by CID={} with status={}", sym, order_id,
                   entry_client_id, st);
      if (ex_final_status(st)) fill = _fill_result(u.order, st, order_id);
      else fill = co_await _await_entry_fill_via_rest(sym, order_id, 20.0, 0.25);
    } else if (u.exposure > 0) {
      logger->warn("[{}] entry order {} unknown at the fill query, but an untracked position of {} is open: taking "
                   "it as the entry",
                   sym, order_id, decimal_text(u.exposure));
      fill = _fill_result(ex_position_as_order(entry_client_id, u.exposure, u.exposure_price, clock().now_ms()),
                          "FILLED", order_id);
    }
  }
  std::string status = json_field_text(fill, "status");
  double executed = json_field_finite(fill, "executedQty").value_or(0.0);
  double avg = json_field_finite(fill, "avgPrice").value_or(0.0);
  if (status == "TIMEOUT" || status == "PARTIALLY_FILLED") {
    // The rest of the order must not fill later unprotected: cancel it, then re-read what executed.
    if (status == "TIMEOUT")
      logger->warn("[ENTRY_TIMEOUT] {} order {}: timeout; executed={}", sym, order_id, decimal_text(executed));
    try {
      co_await session()._rest_call_by_name("futures_cancel_order", ex_by_id(sym, order_id));
    } catch (const std::exception&) {
    }
    std::string err;
    try {
      Json o = co_await session()._rest_call_by_name("futures_get_order", ex_by_id(sym, order_id));
      const double ex = json_field_finite(o, "executedQty").value_or(0.0);
      if (ex > 0) {
        executed = ex;
        if (double a = order_avg_price(o); a > 0) avg = a;
      }
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] entry re-query after cancel failed: {}", sym, err);
    // What the stream delivered meanwhile counts as well.
    if (Json sf = _stream_fill(order_id, entry_client_id); json_field_finite(sf, "executedQty").value_or(0.0) > executed) {
      executed = json_field_finite(sf, "executedQty").value_or(0.0);
      if (double a = order_avg_price(sf); a > 0) avg = a;
    }
    if (executed > 0) {
      logger->warn("[{}] entry order {} partly executed ({}) before the cancel: protecting the executed part", sym,
                   order_id, decimal_text(executed));
      status = "PARTIALLY_FILLED";
    } else if (!err.empty()) {
      // Neither the wait nor the re-query could read the order: its outcome is unknown, not "not
      // executed". The entry stays pending and is looked up by its client id until it is known.
      logger->warn("[ENTRY_UNKNOWN] {} order {} (CID={}): outcome unknown after the fill wait; looked up again later",
                   sym, order_id, entry_client_id);
      _keep_unresolved(w, sent_entry());
      if (w.intent_id) {
        const std::string id = intent;
        ex_IntentFn op = [id](TradeIntentStore& s) {
          return s._update(id, "entry_sent", Json{{"last_error", "entry outcome unknown: order could not be read"}});
        };
        co_await journal()._intent_op("_update", std::move(op));
      }
      co_return;
    } else {
      abandon();
      co_await fail("entry await fill timeout");
      co_return;
    }
  } else if (status == "EXPIRED" || status == "CANCELED" || status == "REJECTED") {
    if (executed > 0) {
      // Part of it executed: that part is a live position and gets protected.
      logger->warn("[{}] entry order {} ended with {} after executing {}: protecting the executed part", sym, order_id,
                   status, decimal_text(executed));
    } else {
      logger->info("[ENTRY_ABORT] {} entry order {} ended with {}", sym, order_id, status);
      abandon();
      co_await fail("entry ended with terminal status=" + status);
      co_return;
    }
  }
  if ((status != "FILLED" && status != "PARTIALLY_FILLED" && status != "EXPIRED" && status != "CANCELED" &&
       status != "REJECTED") ||
      !(executed > 0)) {
    logger->warn("[ENTRY_UNUSUAL] {} order {} status={}, executed={}", sym, order_id, status, decimal_text(executed));
    abandon();
    co_await fail("entry unusual status=" + status + ", executed=" + decimal_text(executed));
    co_return;
  }

  co_await _register_and_protect(w, sent_entry(), executed, avg);
}

boost::asio::awaitable<void> EntryExecutor::_register_and_protect(EntryWork& w, SentEntry e, double executed, double avg) {
  const Json& C = cfg();
  Json& signal = *w.signal;
  const std::string sym = w.symbol;
  const std::string side = w.side;
  const std::string intent = w.intent_id.value_or("");
  auto fail = [&](std::string msg) -> boost::asio::awaitable<void> {
    if (!w.intent_id) co_return;
    ex_IntentFn op = ex_failed_fn(intent, msg);
    co_await journal()._intent_op("set_failed", std::move(op));
  };
  const int64_t order_id = e.order_id;
  const std::string& entry_client_id = e.entry_cid;
  const std::string& sl_cid = e.sl_cid;
  const std::string& tp_cid = e.tp_cid;
  const int64_t entry_ms = e.entry_ms;
  const UtcTime entry_time = ex_utc_from_ms(entry_ms);
  const double submitted_qty = e.submitted_qty;
  const double sig_price = e.sig_price;

  // 7. Fill values.
  if (!(avg > 0)) avg = sig_price;
  const double qty = round_step_size(executed, w.step);
  if (!(qty > 0)) {
    logger->warn("[{}] executedQty округлилось в ноль по stepSize={}. Прерываю.", sym, decimal_text(w.step));
    co_await fail("executedQty rounded to 0 by stepSize=" + decimal_text(w.step));
    co_return;
  }
  const std::string qty_str = decimal_text(qty);
  if (w.intent_id) {
    const std::string id = intent;
    ex_IntentFn op = [id, avg, qty](TradeIntentStore& s) { return s.set_entry_filled(id, avg, qty); };
    co_await journal()._intent_op("set_entry_filled", std::move(op));
  }
  co_await deps_.notify_filled(w, order_id, qty, avg, entry_client_id);

  // 8. Re-anchor stop and target to the fill.
  try {
    const ProtectivePriceTexts pt = reanchor_protective_prices(side, w.entry_price, avg, w.params.sl_price,
                                                               w.params.tp_price, w.tick, w.precision);
    w.sl_str = pt.sl;
    w.tp_str = pt.tp;
  } catch (const std::exception&) {
  }
  const double sl_num = json_to_double(Json(w.sl_str)).value_or(w.params.sl_price);
  const double tp_num = json_to_double(Json(w.tp_str)).value_or(w.params.tp_price);

  // 9. Registration.
  const std::string position_key = sym + "_" + std::to_string(entry_ms / 1000) + "_" + std::to_string(order_id);
  const double fee_rate = cfg_get<double>(C, "transaction_costs.commission_rate", 0.0004);
  const double fill_scale = submitted_qty > 0 ? qty / submitted_qty : 1.0;
  book().drop_pending(order_id, entry_client_id);
  if (w.intent_id) book().set_intent(position_key, intent);
  if (tracker()) {
    PositionOpenArgs a;
    a.entry_id = order_id;
    a.entry_time = static_cast<double>(entry_ms) / 1000.0;
    a.commission_entry = avg * qty * fee_rate;
    a.risk_usd = w.params.risk_usd * fill_scale;
    a.margin_used = w.params.margin_used * fill_scale;
    a.sl_price_for_check = sl_num;
    a.tp_price_for_check = tp_num;
    tracker()->add_position(position_key, Json(side), Json(qty), Json(avg), a);
    tracker()->modify(position_key, [&](PositionRecord& r) {
      r.sl_cid = sl_cid;
      r.tp_cid = tp_cid;
    });
  }
  for (const auto& [cid, kind] : {std::pair{sl_cid, "SL"}, std::pair{tp_cid, "TP"}}) {
    PendingOrder m;
    m.symbol = sym;
    m.side = side;
    m.type = kind;
    m.position_key = position_key;
    m.base_cid = entry_client_id;
    m.ts = ex_epoch_seconds(clock());
    book().add_pending_cid(cid, m);
  }

  // 10. Protection.
  ProtectiveOrderIds ids;
  {
    std::string err;
    try {
      ids = co_await deps_.place_protection(w.client, sym, side, qty_str, w.sl_str, std::optional<std::string>(w.tp_str),
                                         entry_client_id, sl_cid, tp_cid, position_key);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->error("[{}] _place_tp_sl_orders error: {}", sym, err);
  }
  if (ids.sl_id) {
    if (tracker()) tracker()->link_order_id(position_key, *ids.sl_id);
    book().drop_pending_cid(sl_cid);
  }
  if (ids.tp_id) {
    if (tracker()) tracker()->link_order_id(position_key, *ids.tp_id);
    book().drop_pending_cid(tp_cid);
  }
  // An order placed under a fresh id (its child id had been used): the record names the live one.
  std::optional<std::string> fresh_sl_cid;
  if (ids.sl_id && !ids.sl_cid.empty() && ids.sl_cid != sl_cid) fresh_sl_cid = ids.sl_cid;
  if (tracker()) {
    const bool fresh_tp_cid = ids.tp_id && !ids.tp_cid.empty() && ids.tp_cid != tp_cid;
    if (fresh_sl_cid || fresh_tp_cid)
      tracker()->modify(position_key, [&](PositionRecord& r) {
        if (fresh_sl_cid) r.sl_cid = *fresh_sl_cid;
        if (fresh_tp_cid) r.tp_cid = ids.tp_cid;
      });
  }
  if (w.intent_id) {
    const std::string id = intent;
    const auto sl_id = ids.sl_id, tp_id = ids.tp_id;
    ex_IntentFn op = [id, sl_id, tp_id, fresh_sl_cid](TradeIntentStore& s) {
      return s.set_protection_sent(id, sl_id, tp_id, fresh_sl_cid);
    };
    co_await journal()._intent_op("set_protection_sent", std::move(op));
  }

  // 11. Missing protection: close at market and book it.
  const bool trailing = cfg_get<bool>(C, "position_management.trailing_stop_enabled", false);
  const bool sl_missing = !ids.sl_id;
  const bool tp_missing = !ids.tp_id && !trailing;
  if (sl_missing || tp_missing) {
    std::string what = sl_missing && tp_missing ? "SL+TP" : (sl_missing ? "SL" : "TP");
    if (w.intent_id) {
      const std::string id = intent;
      const std::string msg = "protection missing after placement: " + what;
      ex_IntentFn op = [id, msg](TradeIntentStore& s) { return s.set_needs_attention(id, msg); };
      co_await journal()._intent_op("set_needs_attention", std::move(op));
    }
    // What was placed is the position's, whatever becomes of the close.
    if (tracker() && (ids.sl_id || ids.tp_id)) {
      Json sl_j = nullptr, tp_j = nullptr;
      if (ids.sl_id) sl_j = *ids.sl_id;
      if (ids.tp_id) tp_j = *ids.tp_id;
      tracker()->update_sl_tp_ids(position_key, sl_j, tp_j);
    }
    if (co_await deps_.close_unprotected(w, position_key, entry_client_id, what, qty, avg))
      co_await fail("emergency close due to missing " + what);
    co_return;
  }

  // 12. Protected.
  if (tracker()) {
    Json sl_j = nullptr, tp_j = nullptr;
    if (ids.sl_id) sl_j = *ids.sl_id;
    if (ids.tp_id) tp_j = *ids.tp_id;
    tracker()->update_sl_tp_ids(position_key, sl_j, tp_j);
  }
  if (w.intent_id) {
    const std::string id = intent;
    ex_IntentFn op = [id](TradeIntentStore& s) { return s.set_done(id); };
    co_await journal()._intent_op("set_done", std::move(op));
  }
  if (tracker()) {
    try {
      const Json tf = signal.value("entry_tf", Json(""));
      const std::string entry_tf = tf.is_null() ? std::string() : json_to_string(tf).value_or(tf.dump());
      tracker()->modify(position_key, [&](PositionRecord& r) { r.entry_tf = entry_tf; });
    } catch (const std::exception& e) {
      logger->debug("[{}] Не удалось записать entry_tf в позицию: {}", sym, e.what());
    }
    try {
      std::string mode = w.params.tp_mode_used;
      if (mode.empty()) mode = json_field_text(signal, "tp_mode_used");
      std::string det = w.params.tp_details;
      if (det.empty()) det = json_field_text(signal, "tp_details");
      if (!mode.empty() || !det.empty())
        tracker()->modify(position_key, [&](PositionRecord& r) {
          if (!mode.empty()) r.tp_mode_used = mode;
          if (!det.empty()) r.tp_details = det;
        });
    } catch (const std::exception& e) {
      logger->debug("[{}] Не удалось записать TP-метаданные в позицию: {}", sym, e.what());
    }
  }

  // 13. Monitor.
  co_await deps_.start_monitor(position_key);

  // 14. Banner, voice and chart.
  co_await deps_.notify_opened(w, position_key, order_id, qty, avg, fill_scale, entry_client_id);
  co_await deps_.draw_entry_chart(w, entry_time, avg);

  // 15. Success.
  w.success = true;
}

}  // namespace qb
