// User-data stream events: order, algo and trigger-reject events mapped to the bot's positions,
// closing fills handed to the close finalization.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/lifecycle/order_events.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace qb {

namespace asio = boost::asio;

namespace {

namespace lc = trading_util;

// The comparison is exact, so callers pass text already upper-cased by lc::upper. It is applied
// both to an order's current type and to its original type ("ot").
bool conditional_type(const std::string& t) {
  return t == "STOP" || t == "STOP_MARKET" || t == "TAKE_PROFIT" || t == "TAKE_PROFIT_MARKET";
}
// Decides when a pending entry in the book can be dropped. PARTIALLY_FILLED is left out because
// such an order may fill further and its pending data is still needed.
bool terminal(const std::string& s) { return s == "FILLED" || s == "EXPIRED" || s == "CANCELED" || s == "REJECTED"; }
// Either field is enough: execution type TRADE counts whatever the status says, and a filled
// status counts whatever the execution type says.
bool is_fill(const std::string& exec, const std::string& status) {
  return exec == "TRADE" || status == "FILLED" || status == "PARTIALLY_FILLED";
}
// Symbol and id together form the key, for example "BTCUSDT:42". The deferred events and the
// cumulative-fill marks both use it, and an algo update builds it from "ai", so it finds the order
// event stored under that same order id.
std::string otu_key(const std::string& symbol, int64_t id) { return symbol + ":" + std::to_string(id); }

// A missing timestamp reads as 0 here, and the clock's current time stands in for it.
UtcTime ms_time(int64_t ms, const Clock& clock) { return ms > 0 ? lc::from_ms(ms) : clock.now(); }

}  // namespace

// The logger is taken from deps_ because the parameter has been moved from by then. This needs
// deps_ to be declared before logger in the class, since members are initialized in declaration
// order.
OrderEvents::OrderEvents(Deps deps) : deps_(std::move(deps)), logger(deps_.logger) {}

// The handler is a local of this coroutine and captures this, so both the frame and the object
// have to outlive the awaited routing call.
asio::awaitable<void> OrderEvents::handle_user_update(const UserStreamEvent& item) {
  OrderEventHandler handler = [this](const Json& ev) { return _handle_order_trade_update(ev); };
  co_await route_user_update(item, handler, logger);
}

asio::awaitable<void> OrderEvents::handle_user_update(const Json& item) {
  OrderEventHandler handler = [this](const Json& ev) { return _handle_order_trade_update(ev); };
  co_await route_user_update(item, handler, logger);
}

// Reads the exit leg from the last two characters, ignoring case and surrounding blanks: "abc_s"
// gives "sl" and "abc-T" gives "tp". Ids shorter than two characters, or with another ending, give
// no hint.
std::optional<std::string> OrderEvents::_infer_exit_kind_from_child_cid(const std::string& cid) {
  const std::string c = text::to_upper(text::trim(cid));
  auto ends = [&](const char* s) { return c.size() >= 2 && c.compare(c.size() - 2, 2, s) == 0; };
  if (ends("_S") || ends("-S")) return "sl";
  if (ends("_T") || ends("-T")) return "tp";
  return std::nullopt;
}

// Returns the first position whose stop or take-profit client id is equivalent to the given one.
// The lookup also writes: when the stored id is equivalent but spelled differently, it is replaced
// by the normalized incoming id, so later exact comparisons succeed.
std::optional<std::string> OrderEvents::_find_position_by_cid(const std::string& cid_in) {
  if (!tracker()) return std::nullopt;
  const std::string cid = normalize_client_id(std::string_view(cid_in));
  if (cid.empty()) return std::nullopt;
  for (auto& [key, rec] : tracker()->get_all_positions()) {
    if (!_cid_equiv(cid, rec.sl_cid) && !_cid_equiv(cid, rec.tp_cid)) continue;
    // Both ids are copied before modify runs, so the second check still compares against the
    // values as they were found.
    const std::string sl = rec.sl_cid, tp = rec.tp_cid;
    // The last condition keeps the two legs apart: an id that is exactly the take-profit's is not
    // written into the stop's field, even if it also counts as equivalent to the stop's id. The
    // next line mirrors this.
    if (_cid_equiv(cid, sl) && sl != cid && cid != tp) tracker()->modify(key, [&](PositionRecord& r) { r.sl_cid = cid; });
    if (_cid_equiv(cid, tp) && tp != cid && cid != sl) tracker()->modify(key, [&](PositionRecord& r) { r.tp_cid = cid; });
    return key;
  }
  return std::nullopt;
}

// Last resort when no id matches. A single live position on the symbol is returned without looking
// at either side, which is how a same-side order from outside reaches the position and gets
// counted as an external add. With several positions, the position side decides first, then the
// order side, and an ambiguous case gives no result.
std::optional<std::string> OrderEvents::_pick_position_by_symbol_strict(const std::string& symbol_in,
                                                                       const std::string& order_side,
                                                                       const std::string& position_side) {
  if (!tracker()) return std::nullopt;
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  std::vector<std::string> cands;
  cands = tracker()->position_keys_for_symbol(symbol);
  // When the symbol index has nothing, position keys are scanned by prefix. The underscore is part
  // of the prefix, so "ABC" does not pick up a key such as "ABCD_1700000000_42".
  if (cands.empty())
    for (const auto& k : tracker()->get_all_positions().keys())
      if (k.rfind(symbol + "_", 0) == 0) cands.push_back(k);
  // Keys without a live record are dropped here, and the loops below rely on that when they
  // dereference get_position without a null check.
  cands.erase(std::remove_if(cands.begin(), cands.end(),
                             [&](const std::string& k) { return !tracker()->get_position(k); }),
              cands.end());
  if (cands.empty()) return std::nullopt;
  if (cands.size() == 1) return cands[0];
  const std::string ps = text::to_upper(text::trim(position_side));
  // An explicit LONG or SHORT is binding: if no candidate has that side, the result is empty
  // instead of a guess from the order side. Other values, such as BOTH, go on to the order side.
  if (ps == "LONG" || ps == "SHORT") {
    for (const auto& k : cands) {
      const PositionRecord* r = tracker()->get_position(k);
      std::string rps = text::to_upper(json_field_text(r->extra, "positionSide"));
      // Records without a stored positionSide get it from their entry side, BUY meaning LONG and
      // SELL meaning SHORT.
      if (rps.empty()) rps = text::to_upper(r->side) == "BUY" ? "LONG" : text::to_upper(r->side) == "SELL" ? "SHORT" : "";
      if (rps == ps) return k;
    }
    return std::nullopt;
  }
  const std::string os = text::to_upper(text::trim(order_side));
  if (os == "BUY" || os == "SELL") {
    std::optional<std::string> found;
    int n = 0;
    // A closing order has the side opposite to its position, so a SELL looks for a BUY position.
    // Exactly one such candidate is accepted; with two BUY positions n is 2 and the order stays
    // unmapped.
    for (const auto& k : cands) {
      const std::string s = text::to_upper(tracker()->get_position(k)->side);
      if (!s.empty() && s != os) {
        found = k;
        ++n;
      }
    }
    if (n == 1) return found;
  }
  return std::nullopt;
}

asio::awaitable<void> OrderEvents::_handle_order_trade_update(const Json& event) {
  if (!event.is_object()) co_return;
  const std::string etype = user_loop_event_type(event);
  if (!is_order_event_type(etype)) co_return;
  if (order_trade_update_target_) {
    try {
      co_await order_trade_update_target_(event);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[USER_EVENT] error in _handle_order_trade_update (etype={}): {}", etype, e.what());
    }
  }
  std::string symbol = "?";
  try {
    if (event.contains("o") && event["o"].is_object() && !json_field_text(event["o"], "s").empty()) symbol = json_field_text(event["o"], "s");
    else if (event.contains("or") && event["or"].is_object() && !json_field_text(event["or"], "s").empty()) symbol = json_field_text(event["or"], "s");
    else symbol = etype;
    const double now = clock().now_seconds();
    // Deferred fills older than 90 seconds are discarded on each order event, before it is
    // dispatched, so an algo update arriving later than that cannot replay them. One stored at
    // second 100 is kept at 190 and gone at 191.
    for (auto it = _ws_deferred_otu.begin(); it != _ws_deferred_otu.end();)
      it = now - it->second.second > 90.0 ? _ws_deferred_otu.erase(it) : std::next(it);
    // The three handlers below use the tracker without checking it, so they must not be entered
    // while there is none.
    if (!tracker()) co_return;
    if (etype == "CONDITIONAL_ORDER_TRIGGER_REJECT") co_await _handle_trigger_reject(event);
    else if (etype == "ALGO_UPDATE") co_await _handle_algo_update(event);
    else co_await _handle_otu(event);
  } catch (const std::exception& e) {
    // Cancellation travels as an exception and has to go on to the caller. Other errors are logged
    // and end the handling of this one event.
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] _handle_order_trade_update error: {}", symbol, e.what());
  }
}

// Records a refused protective trigger on the position and tells the operator. The message goes
// out even when no position is found, with "n/a" as its key.
asio::awaitable<void> OrderEvents::_handle_trigger_reject(const Json& event) {
  auto it = event.find("or");
  if (it == event.end() || !it->is_object()) co_return;
  const Json& o = *it;
  const std::string symbol = lc::upper(o, "s");
  const int64_t order_id = json_field_whole(o, "i");
  const std::string reason = json_field_text(o, "r");
  std::string caid = normalize_client_id(o.contains("caid") ? o["caid"] : o.value("clientAlgoId", Json(nullptr)));
  if (symbol.empty() || !order_id) co_return;
  std::optional<std::string> pos;
  // The symbol lookup runs only when the event has no client id. With a client id that matches
  // nothing, the position stays unknown instead of being guessed from the symbol.
  if (auto f = tracker()->position_of_order(order_id)) pos = *f;
  else if (!caid.empty())
    pos = _find_position_by_cid(caid);
  else
    pos = _pick_position_by_symbol_strict(symbol);
  const std::string pk = pos.value_or("n/a");
  QB_LOG_WARNING(logger, "[WS-REJECT] CONDITIONAL_ORDER_TRIGGER_REJECT symbol={} order_id={} caid={} reason={} pos_key={}",
                 symbol, order_id, caid, reason, pos ? *pos : "None");
  // An index can name a position whose record is gone, so the record is checked before it is
  // changed.
  if (pos && tracker()->get_position(*pos)) {
    tracker()->modify(*pos, [&](PositionRecord& r) {
      r.protection_trigger_reject = true;
      r.protection_trigger_reject_reason = reason;
    });
  }
  std::string msg = fmt::format("⚠️ TP/SL trigger rejected\nSymbol: `{}`\nOrderId: `{}`\nPos: `{}`", symbol, order_id, pk);
  if (!caid.empty()) msg += fmt::format("\nclientAlgoId: `{}`", caid);
  msg += fmt::format("\nReason: `{}`", text::utf8_truncate(reason, 300));
  co_await notices()._tg_send_text(msg, "IMPORTANT");
}

// Ties an algo order to its position and to the ordinary order it created, whose id arrives as
// "ai". The steps depend on their order: ids are linked and stored first, then a deferred fill is
// replayed against them, then the removed-stop check runs, and failure is reported last.
asio::awaitable<void> OrderEvents::_handle_algo_update(const Json& event) {
  auto it = event.find("o");
  if (it == event.end() || !it->is_object()) co_return;
  const Json o = *it;
  const std::string symbol = lc::upper(o, "s");
  const int64_t algo_id = json_field_whole(o, "aid");
  const std::string caid = normalize_client_id(o.value("caid", Json(nullptr)));
  const std::string status = lc::upper(o, "X");
  const std::string type = lc::upper(o, "o");
  const std::string side = lc::upper(o, "S");
  const std::string pside = lc::upper(o, "ps");
  const int64_t ai = json_field_whole(o, "ai");
  const bool reduce_only = cfg_get_as(o, "R", false, json_word_bool);
  const std::string rm = json_field_text(o, "rm");
  // The symbol alone is not enough to go on: at least one of the algo id, the client id and the
  // actual order id has to be present.
  if (symbol.empty() || (!algo_id && caid.empty() && !ai)) co_return;
  auto tracked = [&](const std::string& k) { return tracker()->get_position(k) != nullptr; };
  std::optional<std::string> pos;
  // Lookups run from strongest evidence to weakest: actual order id, algo id, client id, then the
  // symbol. The symbol is used only for reduce-only or conditional orders, since a plain order
  // says nothing about protecting a position.
  if (ai)
    if (auto f = tracker()->position_of_order(ai); f && tracked(*f)) pos = *f;
  if (!pos && algo_id)
    if (auto f = book().position_of_algo(algo_id); f && tracked(*f)) pos = *f;
  if (!pos && !caid.empty()) pos = _find_position_by_cid(caid);
  if (!pos && (reduce_only || conditional_type(type))) pos = _pick_position_by_symbol_strict(symbol, side, pside);
  if (!pos) {
    QB_LOG_DEBUG(logger, "[WS-ALGO] symbol={} algo_id={} caid={} status={} ai={} not mapped", symbol, algo_id, caid, status,
                 ai);
    co_return;
  }
  const std::string key = *pos;
  try {
    // Both ids are linked so that later events resolve by id directly. A failure here is
    // swallowed, because the position is already known and the remaining steps can go on.
    if (algo_id) book().link_algo(algo_id, key);
    if (ai) tracker()->_index_order(key, ai);
  } catch (const std::exception&) {
  }
  try {
    if (const PositionRecord* r = tracker()->get_position(key)) {
      // An id equivalent to both legs is not taken for the stop when it is exactly the
      // take-profit's id, and the other way round on the next line.
      bool is_sl = !caid.empty() && _cid_equiv(caid, r->sl_cid) && caid != r->tp_cid;
      bool is_tp = !caid.empty() && _cid_equiv(caid, r->tp_cid) && caid != r->sl_cid;
      // Known by algo id even when the client id is the exchange's own.
      if (!is_sl && !is_tp && algo_id) {
        if (r->sl_id == algo_id) is_sl = true;
        else if (r->tp_id == algo_id) is_tp = true;
      }
      // A position with no stored client id for a leg adopts this order as that leg, judged by its
      // type. A leg that already has an id is not overwritten here.
      if (!is_sl && !is_tp && r->sl_cid.empty() && (type == "STOP" || type == "STOP_MARKET")) {
        tracker()->modify(key, [&](PositionRecord& rec) { rec.sl_cid = caid; });
        is_sl = true;
      } else if (!is_sl && !is_tp && r->tp_cid.empty() && (type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET")) {
        tracker()->modify(key, [&](PositionRecord& rec) { rec.tp_cid = caid; });
        is_tp = true;
      }
      // The record may have been modified just above, so it is read again before its ids are
      // compared.
      r = tracker()->get_position(key);
      if (ai && r) {
        const std::optional<int64_t> id = ai > 0 ? std::optional<int64_t>(ai) : std::nullopt;
        // The leg's id moves from the algo order to the order it created. With sl_id 900 and "ai"
        // 5001, sl_id becomes 5001, and a fill of order 5001 is then recognized as the stop by its
        // id.
        if (is_sl && r->sl_id != ai) tracker()->modify(key, [&](PositionRecord& rec) { rec.sl_id = id; });
        if (is_tp && r->tp_id != ai) tracker()->modify(key, [&](PositionRecord& rec) { rec.tp_id = id; });
      }
    }
  } catch (const std::exception&) {
  }
  if (ai) {
    auto d = _ws_deferred_otu.find(otu_key(symbol, ai));
    if (d != _ws_deferred_otu.end()) {
      // The event is moved out and its entry erased before the co_await. Other handlers may change
      // the map while this one is suspended, which could invalidate the iterator, and the same
      // fill must not be replayed twice.
      Json stored = std::move(d->second.first);
      _ws_deferred_otu.erase(d);
      QB_LOG_INFO(logger, "[WS-ALGO] replay deferred OTU for {} ai={} -> pos={}", symbol, ai, key);
      try {
        co_await _process_otu_with_pos(stored, key);
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
      }
    }
  }
  co_await _stop_removed_by_someone_else(key, status, caid, algo_id);
  // CANCELED is not reported as a failure; for a stop it is dealt with by the check above. The
  // record is looked up again below because the position may have gone during the awaits.
  if (status == "EXPIRED" || status == "REJECTED") {
    QB_LOG_WARNING(logger, "[WS-ALGO-FAIL] symbol={} pos={} status={} type={} side={} caid={} aid={} ai={} rm={}", symbol, key,
                   status, type, side, caid, algo_id, ai, rm);
    if (tracker()->get_position(key)) {
      tracker()->modify(key, [&](PositionRecord& r) {
        r.protection_algo_failed = true;
        r.protection_algo_status = status;
        r.protection_algo_reason = rm;
      });
    }
    co_await notices()._tg_send_text(
        fmt::format("⚠️ Algo protection failed ({})\nSymbol: `{}`\nPos: `{}`\nType: `{}` Side: `{}` ReduceOnly: `{}`\n"
                    "clientAlgoId: `{}` algoId: `{}` actualOrderId: `{}`\nReason: `{}`",
                    status, symbol, key, type, side, reduce_only ? "True" : "False", caid, algo_id, ai,
                    text::utf8_truncate(rm, 300)),
        "IMPORTANT");
  }
}

// The position's live stop cancelled or expired while no path of the bot was moving it or closing
// the position: someone else removed it. The check puts the protection back at once.
asio::awaitable<void> OrderEvents::_stop_removed_by_someone_else(const std::string& key, const std::string& status,
                                                                 const std::string& caid, int64_t algo_id) {
  if (status != "CANCELED" && status != "EXPIRED") co_return;
  const PositionRecord* r = tracker()->get_position(key);
  if (!r || r->finalize_inflight) co_return;
  // The order must still be the stop stored in the record. An old stop that has already been
  // replaced matches neither the stored id nor the stored client id, so its cancellation is
  // ignored.
  const bool current = (algo_id && r->sl_id == algo_id) || (!caid.empty() && _cid_equiv(caid, r->sl_cid) && caid != r->tp_cid);
  if (!current) co_return;
  // Each of these operations may take the stop away itself, so while one is in flight a missing
  // stop is expected.
  for (auto m : {PositionBook::Move::BreakEven, PositionBook::Move::StopMove, PositionBook::Move::ManualClose,
                 PositionBook::Move::Closing})
    if (book().in_flight(m, key)) co_return;
  const std::string symbol = !r->symbol.empty() ? text::to_upper(r->symbol) : position_key_symbol(key);
  // Catches the bot's own cancel when no operation is marked as in flight any more. The order id
  // is passed as 0 because the stop is identified by its algo id and client id.
  if (book().cancel_asked(symbol, 0, algo_id, caid, clock().now_ms())) {
    QB_LOG_INFO(logger, "[WS-ALGO] {}: stop {} ({}) {} by the bot's own cancel", key, caid, algo_id, status);
    co_return;
  }
  if (deps_.stop_removed) co_await deps_.stop_removed(key, caid, algo_id, status);
}

// Maps a fill to a position and passes it on for booking. A fill that maps to none is left with
// its pending entry, deferred until an algo update names its position, recovered as the bot's own
// entry, or reported as external.
asio::awaitable<void> OrderEvents::_handle_otu(const Json& event) {
  auto it = event.find("o");
  if (it == event.end() || !it->is_object()) co_return;
  const Json& o = *it;
  const std::string symbol = lc::upper(o, "s");
  const int64_t order_id = json_field_whole(o, "i");
  if (symbol.empty() || !order_id) co_return;
  const std::string c = text::trim(json_field_text(o, "c")), C = text::trim(json_field_text(o, "C"));
  std::optional<PendingOrder> pending;
  // The pending order is copied out of the book because its data is still read after drop_pending
  // may have removed the original.
  if (const PendingOrder* p = book().pending(order_id, c, C)) pending = *p;
  const std::string status = lc::upper(o, "X"), exec = lc::upper(o, "x"), type = lc::upper(o, "o"), side = lc::upper(o, "S");
  const std::string orig_type = lc::upper(o, "ot");
  const std::string pside = lc::upper(o, "ps");
  const bool reduce_only = cfg_get_as(o, "R", false, json_word_bool);
  if (!is_fill(exec, status)) co_return;
  // A close of the bot's followed by its sender: the sender books it from its own order.
  if (const PositionBook::BotClose* bc = book().bot_close(c, C); bc && bc->followed) {
    QB_LOG_INFO(logger, "[WS-OTU] the bot's close {} of {} (order {}): booked by its sender", !c.empty() ? c : C, symbol,
                order_id);
    co_return;
  }
  const std::string ptype = pending ? text::to_upper(pending->type) : std::string();

  auto tracked = [&](const std::string& k) { return tracker()->get_position(k) != nullptr; };
  std::optional<std::string> pos;
  // The mapping goes from certain to weak: linked order id, position named by the pending order,
  // stored leg ids, client ids, and last the symbol. Index and pending results count only while
  // their position is still tracked.
  if (auto f = tracker()->position_of_order(order_id); f && tracked(*f)) pos = *f;
  if (!pos && pending && !pending->position_key.empty() && tracked(pending->position_key)) {
    pos = pending->position_key;
    QB_LOG_INFO(logger, "[WS-OTU] mapped via pending meta: symbol={} order_id={} pending_type={} pos={}", symbol, order_id,
                ptype.empty() ? "UNKNOWN" : ptype, *pos);
  }
  if (!pos)
    for (auto& [k, r] : tracker()->get_all_positions())
      if (r.tp_id == order_id || r.sl_id == order_id) {
        pos = k;
        break;
      }
  if (!pos && !c.empty()) pos = _find_position_by_cid(c);
  if (!pos && !C.empty()) pos = _find_position_by_cid(C);
  const bool protective = reduce_only || conditional_type(type) || conditional_type(orig_type);
  // Plain LIMIT and MARKET orders are included so that manual closes and adds on a bot symbol
  // reach the position. Whether the fill reduces or adds to it is decided later in
  // _process_otu_with_pos.
  const bool looks_close = protective || type == "LIMIT" || type == "MARKET";
  if (!pos && looks_close) pos = _pick_position_by_symbol_strict(symbol, side, pside);

  auto drop_pending = [&] { book().drop_pending(order_id, c, C); };

  // An entry the entry routine gave up on (its outcome was unknown) that fills after all.
  const bool abandoned_entry = ptype == "ENTRY" && pending->abandoned;
  if (!pos) {
    if (ptype == "ENTRY" && !abandoned_entry) {
      QB_LOG_DEBUG(logger, "[WS-OTU] internal entry pending (skip external): symbol={} order_id={} status={} exec={}", symbol,
                   order_id, status, exec);
      // The fill stays with the pending entry: the entry routine (or the look-up of an entry of
      // unknown outcome) registers and protects it from there.
      if (deps_.record_stream_fill(order_id, !c.empty() ? c : C, o, json_field_whole(event, "E")))
        co_await deps_.resolve_pending_entries(true);
      co_return;
    }
    if (protective || ptype == "SL" || ptype == "TP") {
      // The fill of a triggered order can arrive before the algo update that ties its id to a
      // position. A later event of the same order replaces the stored one, and nothing is lost
      // because "z" is cumulative: after 0.3 and then 0.7, replaying the second alone books 0.7.
      _ws_deferred_otu[otu_key(symbol, order_id)] = {event, clock().now_seconds()};
      QB_LOG_INFO(logger,
                  "[WS-OTU] deferred: symbol={} order_id={} type={} side={} status={} exec={} (await ALGO_UPDATE mapping)",
                  symbol, order_id, type, side, status, exec);
      co_return;
    }
    // The bot knows this order but has no position for it yet, so it must not be reported as
    // external.
    if (pending && !abandoned_entry) {
      QB_LOG_DEBUG(logger, "[WS-OTU] internal pending not mapped yet: symbol={} order_id={} type={} side={}", symbol,
                   order_id, type, side);
      if (terminal(status)) drop_pending();
      co_return;
    }
    QB_LOG_DEBUG(logger, "[WS-OTU] not mapped: symbol={} order_id={} type={} side={}", symbol, order_id, type, side);
    // An order under the bot's own client-id prefix (an entry whose position is not registered
    // yet) is no foreign order: the symbol is not blocked for it.
    const std::string prefix = client_order_id_prefix(cfg());
    Json ids = Json::object();
    ids["clientOrderId"] = !c.empty() ? c : C;
    if (abandoned_entry || is_own_order(ids, prefix, {})) {
      if (abandoned_entry && terminal(status)) drop_pending();
      co_await _recover_own_entry_fill(event);
      co_return;
    }
    co_await _notify_external_fill(symbol, order_id, type, side, status, exec);
    co_return;
  }
  // Indexing the order now lets its next fills resolve by id at the first lookup.
  tracker()->_index_order(*pos, order_id);
  if (terminal(status)) drop_pending();
  co_await _process_otu_with_pos(event, *pos);
}

// Alerts at most once per symbol in 300 seconds. A fill inside that window returns before
// mark_external as well as before the message.
asio::awaitable<void> OrderEvents::_notify_external_fill(std::string symbol, int64_t order_id, std::string type,
                                                         std::string side, std::string status, std::string exec) {
  const double now = clock().now_seconds();
  auto last = _external_runtime_alert_ts.find(symbol);
  if (last != _external_runtime_alert_ts.end() && now - last->second < 300.0) co_return;
  // The time is stored before the co_await, so another fill arriving while the message is being
  // sent is already held back.
  _external_runtime_alert_ts[symbol] = now;
  tracker()->mark_external(symbol);
  const std::string msg = fmt::format(
      "⚠️ Внешний ордер/исполнение обнаружен: {} (orderId={}, {}/{}, status={}, exec={}). Событие не связано с "
      "локальными позициями бота и будет проигнорировано.",
      symbol, order_id, type, side, status, exec);
  QB_LOG_WARNING(logger, "{}", msg);
  co_await notices()._tg_send_text(msg, "WARNING");
}

// Turns a cumulative fill report into the newly filled quantity, decides why the order filled, and
// then books a close, grows the entry or counts an external quantity. It is reached directly from
// an order event and from the replay of a deferred one.
asio::awaitable<void> OrderEvents::_process_otu_with_pos(const Json& event, std::string key) {
  auto it = event.find("o");
  if (it == event.end() || !it->is_object()) co_return;
  const Json o = *it;
  const std::string symbol = lc::upper(o, "s");
  const int64_t order_id = json_field_whole(o, "i");
  if (symbol.empty() || !order_id) co_return;
  const std::string status = lc::upper(o, "X"), exec = lc::upper(o, "x"), type = lc::upper(o, "o"), side = lc::upper(o, "S");
  const std::string orig_type = lc::upper(o, "ot");
  const bool reduce_only = cfg_get_as(o, "R", false, json_word_bool);
  const std::string c = text::trim(json_field_text(o, "c")), C = text::trim(json_field_text(o, "C"));
  const double z = json_field_number(o, "z"), l = json_field_number(o, "l"), q = json_field_number(o, "q");
  double exit_price = 0;
  // The first non-zero field wins, with the order's average price preferred. With "ap" 0 and "L"
  // 101.5 the exit price is 101.5; with all four missing it stays 0.
  for (const char* k : {"ap", "L", "p", "sp"})
    if (double v = json_field_number(o, k); v != 0) {
      exit_price = v;
      break;
    }
  int64_t t_ms = json_field_whole(event, "E");
  if (!t_ms) t_ms = json_field_whole(o, "T");
  const UtcTime when = ms_time(t_ms, clock());
  if (!is_fill(exec, status)) co_return;

  const std::string fkey = otu_key(symbol, order_id);
  double prev = 0;
  if (auto f = _ws_cum_filled_seen.find(fkey); f != _ws_cum_filled_seen.end()) prev = f->second;
  const double z_new = dec_sub(z, prev);  // exact: 0.7 - 0.3 is 0.4
  double delta = z_new > 0 ? z_new : (l > 0 ? l : 0.0);
  // Taking the maximum keeps the mark from moving back when an older report arrives after a newer
  // one.
  if (z >= 0) _ws_cum_filled_seen[fkey] = std::max(prev, z);
  if (_ws_cum_filled_seen.size() > 20000) _ws_cum_filled_seen.clear();
  if (!(delta > 0)) co_return;

  const PositionRecord* r = tracker()->get_position(key);
  if (!r || r->quantity <= 0) co_return;
  const std::string pos_side = text::to_upper(r->side);
  std::string reason, source, exit_kind;
  auto set = [&](const char* rs, const char* src) {
    reason = rs;
    source = src;
  };
  // The first match wins, from exact ids down to the bare order type. source records which
  // evidence was used, and the external-quantity and take-profit checks below depend on its exact
  // text.
  if (r->tp_id == order_id) set("TP hit", "tp_id");
  else if (r->sl_id == order_id) set("SL hit", "sl_id");
  else if (!r->tp_cid.empty() && (c == r->tp_cid || C == r->tp_cid)) set("TP hit", "tp_cid");
  else if (!r->sl_cid.empty() && (c == r->sl_cid || C == r->sl_cid)) set("SL hit", "sl_cid");
  // The order a triggered conditional order created carries that order's type in "ot": a
  // protective fill, never a manual one.
  else if (conditional_type(orig_type) && !pos_side.empty() && side != pos_side)
    set(orig_type.rfind("TAKE_PROFIT", 0) == 0 ? "TP hit" : "SL hit", orig_type.rfind("TAKE_PROFIT", 0) == 0 ? "ot_tp" : "ot_stop");
  else if (const PositionBook::BotClose* bc = book().bot_close(c, C)) {
    // A close of the bot's whose fill comes after its sender stopped following it: its own reason.
    reason = bc->reason;
    source = "bot_close";
  } else if (reduce_only) set("manual/market_exit", "reduce_only");
  else if (!pos_side.empty() && !side.empty() && side != pos_side && conditional_type(type))
    set(type.rfind("TAKE_PROFIT", 0) == 0 ? "TP hit" : "SL hit",
        type.rfind("TAKE_PROFIT", 0) == 0 ? "order_type_tp" : "order_type_stop");
  const auto hint = _infer_exit_kind_from_child_cid(!c.empty() ? c : C);
  // When the match and the client id suffix disagree, the suffix decides. The text appended to
  // source also makes the exact comparisons for tp_linked fail, so a corrected fill is not passed
  // on as a linked take-profit.
  if (reason == "TP hit" && hint == std::optional<std::string>("sl")) {
    QB_LOG_WARNING(logger, "[WS-CLOSE CID_FIX] symbol={} order_id={} clientOid={} match_source={} raw_reason={} -> SL hit",
                   symbol, order_id, c, source, reason);
    reason = "SL hit";
    source += "|cid_hint_sl";
  } else if (reason == "SL hit" && hint == std::optional<std::string>("tp")) {
    QB_LOG_WARNING(logger, "[WS-CLOSE CID_FIX] symbol={} order_id={} clientOid={} match_source={} raw_reason={} -> TP hit",
                   symbol, order_id, c, source, reason);
    reason = "TP hit";
    source += "|cid_hint_tp";
  }
  // An order of someone else on the bot's symbol (a manual add): its quantity is not the bot's.
  const bool own_order = _own_order_fill(*r, order_id, c, C);
  const bool foreign = !reduce_only && !own_order;
  const double external_qty = std::max(0.0, json_field_number(r->extra, "external_qty"));
  const bool plain_close = !pos_side.empty() && !side.empty() && side != pos_side && (type == "LIMIT" || type == "MARKET");
  // Someone else's close, reduce-only or not, takes back what was added from outside first; only
  // what goes beyond it is the bot's.
  if (!own_order && external_qty > 0 && (source == "reduce_only" || (reason.empty() && plain_close))) {
    // With 0.3 added from outside and a closing fill of 0.5, 0.3 is taken from the external
    // quantity and 0.2 goes on as the bot's close. A fill of 0.2 would be absorbed whole and end
    // here.
    const double taken = std::min(delta, external_qty);
    tracker()->modify(key, [&](PositionRecord& rec) { rec.extra["external_qty"] = dec_sub(external_qty, taken); });
    QB_LOG_INFO(logger, "[WS-OTU] external reduce: symbol={} order_id={} qty={} external_left={}", symbol, order_id,
                text::py_float(taken), text::py_float(dec_sub(external_qty, taken)));
    delta = dec_sub(delta, taken);
    if (!(delta > 0)) co_return;
    // The record was just modified, so the pointer is fetched again before further use.
    r = tracker()->get_position(key);
    if (!r) co_return;
  }
  if (reason.empty()) {
    if (plain_close) {
      set(type == "MARKET" ? "manual/market_exit" : "limit_exit", "order_type_exit");
    } else {
      // A later fill of the position's own entry order, still open when the position was
      // registered: the position grows to what the order has filled, and its stop with it.
      if (auto filled = json_field_finite(r->extra, "open_entry_filled_qty");
          filled && r->entry_id == order_id && !pos_side.empty() && side == pos_side) {
        const double step = lc::grid_of(cfg(), symbol).step;
        // Half a grid step of tolerance keeps rounding differences from counting as growth. Growth
        // is measured from the quantity already registered, not from delta: with 0.3 registered
        // and "z" at 0.5 the position gains 0.2, even if this is the first event seen for the
        // order.
        if (z > *filled + std::max(step / 2, 1e-12)) {
          const double growth = dec_sub(z, *filled);
          const double qty = dec_add(r->quantity, growth);
          double fee = json_field_number(o, "n");
          const std::string fee_asset = lc::upper(o, "N");
          // The reported fee is used only when it is positive and in USDT or without a named
          // asset. Otherwise it is estimated: growth 0.2 at price 100 with the default rate 0.0004
          // gives 0.008.
          if (!(fee > 0) || (!fee_asset.empty() && fee_asset != "USDT"))
            fee = growth * (exit_price > 0 ? exit_price : r->entry_price) *
                  cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
          const double ap = json_field_number(o, "ap");
          const double commission = r->commission_entry + fee;
          tracker()->modify(key, [&](PositionRecord& rec) {
            rec.quantity = std::isfinite(qty) ? qty : 0.0;
            if (std::isfinite(commission)) rec.commission_entry = commission;
            // "ap" is the average over the whole order, so it replaces the entry price instead of
            // being blended with the old one.
            if (ap > 0) rec.entry_price = std::isfinite(ap) ? ap : 0.0;
            rec.extra["open_entry_filled_qty"] = z;
          });
          QB_LOG_WARNING(logger, "[WS-OTU] entry {} of {} filled further: {} -> {} (status {})", order_id, key,
                         text::py_float(*filled), text::py_float(z), status);
          // Called after the record is updated, so the callback sees the new quantity.
          if (deps_.position_grew) co_await deps_.position_grew(key);
        }
        // Returns even without growth, so a fill of the position's own entry is not counted as an
        // external add below.
        co_return;
      }
      if (foreign && !pos_side.empty() && side == pos_side) {
        // The bot's own quantity stays as it is. The outside quantity is summed separately, so 0.1
        // already noted plus a fill of 0.2 gives 0.3 for later outside closes to use up first.
        const double ext = dec_add(external_qty, delta);
        tracker()->modify(key, [&](PositionRecord& rec) { rec.extra["external_qty"] = ext; });
        QB_LOG_WARNING(logger, "[WS-OTU] external add on a bot symbol: symbol={} order_id={} type={} side={} qty={} "
                       "bot_qty={} external_qty={}",
                       symbol, order_id, type, side, text::py_float(delta), text::py_float(r->quantity),
                       text::py_float(ext));
        co_await _notify_external_fill(symbol, order_id, type, side, status, exec);
      }
      co_return;
    }
  }
  // Reasons other than these three, including those supplied by a bot close, are booked as
  // "manual".
  exit_kind = reason == "TP hit" ? "tp" : reason == "SL hit" ? "sl" : reason == "limit_exit" ? "order" : "manual";
  double tol = lc::grid_of(cfg(), symbol).step;
  if (!(tol > 0)) tol = 1e-8;
  const double pos_qty = r->quantity;
  if (!(pos_qty > 0)) co_return;
  // An order can fill more than the position holds, and the close is capped at what is there.
  delta = std::min(delta, pos_qty);
  // A remainder of up to one grid step counts as closed: with quantity 0.500, a fill of 0.499 and
  // step 0.001 the close is full.
  const bool full = std::fabs(dec_sub(pos_qty, delta)) <= std::max(tol, 1e-12);
  QB_LOG_INFO(logger,
              "[WS-CLOSE] symbol={} order_id={} clientOid={} side={} order_type={} status={} exec_type={} orig_qty={} "
              "cum_filled={} prev_cum={} delta={} pos_qty={} is_full_close={} reason={} reduce_only={} match_source={} "
              "cid_hint={}",
              symbol, order_id, c, side, type, status, exec, text::py_float(q), text::py_float(z), text::py_float(prev),
              text::py_float(delta), text::py_float(pos_qty), full ? "True" : "False", reason,
              reduce_only ? "True" : "False", source, hint.value_or("None"));
  // A fill of the position's take-profit child (its order or client id, the algo order's
  // actual order, or a take-profit order type), with no id hint against it.
  const bool tp_linked = reason == "TP hit" && (source == "tp_id" || source == "tp_cid" || source == "ot_tp" ||
                                                source == "order_type_tp");
  co_await deps_.finalize_close(key, symbol, delta, exit_price, when, reason, order_id, full, std::nullopt,
                                              exit_kind, tp_linked);
  // A partly filled order keeps its link, because its next fill still has to find this position.
  if (full || status == "FILLED") {
    tracker()->unlink_order_id(key, order_id);
  }
  // After a partial close the mark stays, since the next report of the same order is measured
  // against it.
  if (full) _ws_cum_filled_seen.erase(fkey);
}

// Registers a position for the bot's own entry that filled without one, then hands it to
// close_unprotected_entry. It waits until the order can fill no further, so the position is
// created once with the final quantity.
asio::awaitable<void> OrderEvents::_recover_own_entry_fill(const Json& event) {
  const Json o = event.value("o", Json::object());
  const std::string symbol = lc::upper(o, "s");
  const int64_t order_id = json_field_whole(o, "i");
  const std::string side = lc::upper(o, "S");
  std::string cid = text::trim(json_field_text(o, "c"));
  if (cid.empty()) cid = text::trim(json_field_text(o, "C"));
  if (book().entry_recovered(order_id)) {
    QB_LOG_DEBUG(logger, "[WS-OTU] own entry {} of {} already recovered", order_id, symbol);
    co_return;
  }
  QB_LOG_WARNING(logger, "[WS-OTU] own order filled without a position: symbol={} order_id={} cid={} side={} status={}",
                 symbol, order_id, cid, side, lc::upper(o, "X"));
  // A close of a position already booked.
  if (cfg_get_as(o, "R", false, json_word_bool) || (side != "BUY" && side != "SELL")) co_return;
  // The order as the exchange has it now; the event when it cannot be read.
  const Json answer = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", order_id));
  const std::optional<OrderReport> q = order_report_of(answer);
  std::string st;
  double executed = json_field_number(o, "z"), avg = json_field_number(o, "ap");
  int64_t t_ms = json_field_whole(o, "T");
  if (!t_ms) t_ms = json_field_whole(event, "E");
  // A readable answer replaces status and quantity together, while the average price and the time
  // are replaced only when the answer has them. Otherwise the event's own values stand.
  if (q && !q->status.empty()) {
    st = q->status;
    executed = q->executed_qty;
    if (q->avg_price > 0) avg = q->avg_price;
    if (q->update_ms) t_ms = q->update_ms;
  } else {
    st = lc::upper(o, "X");
  }
  // Nothing has been marked yet at this point, so a later event of the same order comes through
  // here again and can complete the recovery.
  if (st != "FILLED" && st != "CANCELED" && st != "EXPIRED" && st != "REJECTED") {
    QB_LOG_INFO(logger, "[WS-OTU] own entry {} of {} still {}: waiting for its last fill", order_id, symbol, st);
    co_return;
  }
  if (!(avg > 0)) avg = json_field_number(o, "L");
  EntryWork w;
  w.symbol = symbol;
  w.side = side;
  w.step = lc::grid_of(cfg(), symbol).step;
  // An order that ended with less than one usable step filled leaves no position to register.
  const double qty = round_step_size(executed, w.step);
  if (!(qty > 0) || !tracker()) co_return;
  // Marked before the position is built and before the next await, so further events of this order
  // stop at the check at the top.
  book().mark_entry_recovered(order_id);
  if (!t_ms) t_ms = clock().now_ms();
  // The key is symbol, seconds and order id, such as "BTCUSDT_1700000000_42". It starts with the
  // symbol and an underscore, as the prefix scan in _pick_position_by_symbol_strict expects.
  const std::string key = symbol + "_" + std::to_string(t_ms / 1000) + "_" + std::to_string(order_id);
  PositionOpenArgs a;
  a.entry_id = order_id;
  a.entry_time = static_cast<double>(t_ms) / 1000.0;
  // The fee is estimated from the rate: quantity 0.5 at price 100 with the default 0.0004 gives
  // 0.02.
  a.commission_entry = avg * qty * cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
  if (!tracker()->add_position(key, Json(side), Json(qty), Json(avg), a)) co_return;
  tracker()->link_order_id(key, order_id);
  const std::string what = "SL+TP";
  co_await deps_.close_unprotected_entry(w, key, cid, what, qty, avg);
}

// Tells the bot's orders from outside ones by the position's own ids, the book's recovered and
// pending orders, and last the client id prefix. The answer decides whether a fill may use up or
// add to the external quantity.
bool OrderEvents::_own_order_fill(const PositionRecord& rec, int64_t order_id, const std::string& c,
                                   const std::string& C) const {
  if (rec.entry_id == order_id || rec.sl_id == order_id || rec.tp_id == order_id) return true;
  if (book().entry_recovered(order_id) || book().is_pending(order_id)) return true;
  for (const std::string* id : {&c, &C}) {
    if (id->empty()) continue;
    if (book().is_pending_cid(*id)) return true;
    Json ids = Json::object();
    ids["clientOrderId"] = *id;
    if (is_own_order(ids, client_order_id_prefix(cfg()), {})) return true;
  }
  return false;
}

// A link to a position or algo order wins over a pending entry. With order id 0 the id checks are
// skipped, so only a pending client id can give an answer other than "unknown".
std::string OrderEvents::order_state(const std::string&, int64_t order_id, const std::string& client_order_id) const {
  const bool in_tracker = tracker() && order_id && tracker()->order_linked(order_id);
  if (order_id && (in_tracker || book().is_algo(order_id))) return "bound";
  if ((order_id && book().is_pending(order_id)) ||
      (!client_order_id.empty() && book().is_pending_cid(client_order_id)))
    return "pending";
  return "unknown";
}

}  // namespace qb
