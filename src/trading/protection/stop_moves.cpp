// Stop moves of an open position: break-even, trailing (new stop before the old one is
// cancelled) and the take-profit cancel while trailing.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/protection/protection_manager.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace qb {

namespace {

namespace lc = trading_util;

// The defaults apply when the configuration has no usable grid. A step of 0 means that quantities
// are not rounded.
struct StopGrid {
  double tick = 0.0001, step = 0;
  int precision = 6;
};

StopGrid stop_grid(const Json& cfg, const std::string& symbol) {
  lc::Grid g = lc::grid_of(cfg, symbol);
  StopGrid s;
  if (g.tick > 0) s.tick = g.tick;
  s.step = g.step;
  if (g.price_precision > 0) s.precision = g.price_precision;
  return s;
}

// Decimals to write a price with: the precision, at least the tick's own decimals.
int price_decimals(const StopGrid& g) {
  // With a precision of 1 and a tick of 0.01 this gives 2 decimals; writing a price with only 1
  // would take it off the tick grid.
  std::string t = text::fmt_fixed(g.tick, 12);
  while (!t.empty() && t.back() == '0') t.pop_back();
  const auto dot = t.find('.');
  const int tick_dec = dot == std::string::npos ? 0 : static_cast<int>(t.size() - dot - 1);
  return std::max(g.precision, tick_dec);
}

// The record's own symbol wins; the one contained in the key is used only when the record has
// none.
std::string symbol_of(const PositionRecord& r, const std::string& key) {
  return !r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(key);
}

// An order answer, regular or algo, as a record (none when it names no order).
std::optional<ExchangeOrder> order_of(const Json& answer, bool algo) {
  return algo ? exchange_algo_order_of(answer) : exchange_order_of(answer);
}

// The stop price of an order (its trigger: stopPrice, an algo order's triggerPrice first; else
// its price); 0 when none.
double stop_of(const std::optional<ExchangeOrder>& o) {
  if (!o) return 0;
  return o->stop_price > 0 ? o->stop_price : o->price;
}

// A price of 0 means that no current stop is known, which switches off the comparison with it in
// update_trailing_sl.
struct CurrentStop {
  double price = 0;
  bool algo = false;  // the record's stop is an algo order
};

// Asks by order id first, then by client id, and falls back to the price in the record. The first
// lookup that yields a positive stop price decides, and also tells which kind of order it is.
// Symbol and record are taken by value because the tracker's record may change while the lookups
// are suspended.
boost::asio::awaitable<CurrentStop> current_stop(const ProtectionManager::Deps& om, std::string symbol, PositionRecord rec) {
  CurrentStop cs;
  // An id known as an algo order is never read as a regular order: the two id spaces differ.
  const bool known_algo = rec.sl_id && om.book->is_algo(*rec.sl_id);
  if (rec.sl_id) {
    if (!known_algo) {
      Json o = co_await om.session->_rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", *rec.sl_id));
      if (double v = stop_of(order_of(o, false)); v > 0) co_return CurrentStop{v, false};
    }
    // An id the book does not know as algo is tried here as well, after the regular lookup gave no
    // price.
    Json a = co_await om.session->_rest_call_quiet("futures_get_algo_order", lc::kv("symbol", symbol, "algoId", *rec.sl_id));
    if (double v = stop_of(order_of(a, true)); v > 0) co_return CurrentStop{v, true};
  }
  if (!rec.sl_cid.empty()) {
    Json o = co_await om.session->_rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "origClientOrderId", rec.sl_cid));
    if (double v = stop_of(order_of(o, false)); v > 0) co_return CurrentStop{v, false};
    Json a = co_await om.session->_rest_call_quiet("futures_get_algo_order", lc::kv("symbol", symbol, "clientAlgoId", rec.sl_cid));
    if (double v = stop_of(order_of(a, true)); v > 0) co_return CurrentStop{v, true};
  }
  // Without an answer from the exchange the price is the last one recorded, and the kind is what
  // the book knows of the id.
  cs.price = rec.sl_price_for_check > 0 ? rec.sl_price_for_check : 0;
  cs.algo = known_algo;
  co_return cs;
}

// The position's intent learns its new stop (client id, order id, price). Called before the old
// stop is cancelled, so a restart in between finds the stop that is live.
boost::asio::awaitable<void> journal_current_stop(const ProtectionManager::Deps& om, std::string key, std::string cid,
                                                  std::optional<int64_t> order_id, double price) {
  const std::optional<std::string> intent = om.book->intent_of(key);
  // A position without an intent, or a manager without a journal, has nothing to update, and the
  // move goes on regardless.
  if (!intent || !om.journal) co_return;
  const std::string id = *intent;
  // The values are captured by copy, so the operation does not depend on this frame's variables
  // when the journal runs it.
  std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op = [id, cid, order_id, price](TradeIntentStore& s) {
    return s.set_current_stop(id, cid, order_id, price);
  };
  co_await om.journal->_intent_op("set_current_stop", std::move(op));
}

// What the record keeps of a value: a finite number or 0; an order id above 0 or none; a time as
// its stored text reads back.
double stop_price_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }
std::optional<int64_t> order_id_or_none(int64_t id) { return id > 0 ? std::optional<int64_t>(id) : std::nullopt; }
UtcTime as_stored(UtcTime t) { return json_to_utc_time(Json(format_iso_utc(t))).value_or(t); }

// A key present in the symbol's override node wins over the break-even node's own.
const Json* be_value(const Json& be, const std::string& symbol, const char* key) {
  // The returned pointer points into the node passed in, so that node has to outlive its use.
  if (be.is_object() && be.contains("overrides") && be["overrides"].is_object() && be["overrides"].contains(symbol)) {
    const Json& o = be["overrides"][symbol];
    if (o.is_object() && o.contains(key)) return &o[key];
  }
  if (be.is_object() && be.contains(key)) return &be[key];
  return nullptr;
}

}  // namespace

// Runs only with trailing on and a recorded take-profit id. The record loses its take-profit only
// after the cancel is confirmed, by success or by the exchange no longer knowing the order.
boost::asio::awaitable<void> ProtectionManager::cancel_tp_if_trailing_on(std::string key, std::string reason) {
  const Json& C = cfg();
  if (!cfg_get<bool>(C, "position_management.trailing_stop_enabled", false) ||
      !cfg_get<bool>(C, "tp_management.disable_when_trailing", true))
    co_return;
  if (!tracker()) co_return;
  const PositionRecord* r = tracker()->get_position(key);
  if (!r || !r->tp_id) co_return;
  // There is no suspension between this test and begin, so a second coroutine on the same executor
  // thread cannot slip in between them.
  if (book().in_flight(PositionBook::Move::TakeProfitCancel, key)) co_return;
  book().begin(PositionBook::Move::TakeProfitCancel, key);
  // Symbol, id and client id are copied before the first co_await, because r points into the
  // tracker and may no longer be valid afterwards.
  const std::string symbol = symbol_of(*r, key);
  const int64_t tp_id = *r->tp_id;
  const std::string tp_cid = r->tp_cid;
  bool cancelled = false;
  try {
    // An id known as an algo order is cancelled as one first: a plain cancel of it would answer
    // "unknown order" while the algo take-profit stays live.
    bool try_algo = book().is_algo(tp_id) != 0;
    if (!try_algo) {
      try {
        co_await session()._rest_call_by_name("futures_cancel_order", lc::kv("symbol", symbol, "orderId", tp_id));
        cancelled = true;
      } catch (const ExchangeApiError& e) {
        // Code -2011 means the exchange does not know the order, so nothing is left to cancel and
        // it counts as done. Code -4120 switches to the algo cancel; other errors leave the client
        // id attempt below.
        if (e.code_or_zero() == -2011) cancelled = true;
        else if (e.code_or_zero() == -4120) try_algo = true;
        else QB_LOG_WARNING(logger, "[{}] cancel_tp_if_trailing_on: {}", symbol, e.what());
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        QB_LOG_DEBUG(logger, "[{}] cancel_tp_if_trailing_on: {}", symbol, e.what());
      }
    }
    if (try_algo && !cancelled) {
      try {
        co_await session()._rest_call_by_name("futures_cancel_algo_order", lc::kv("symbol", symbol, "algoId", tp_id));
        cancelled = true;
      } catch (const ExchangeApiError& e) {
        if (e.code_or_zero() == -2011) cancelled = true;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
      }
    }
    // Last attempt, by client id, for the case where neither cancel by number was confirmed.
    if (!cancelled && !tp_cid.empty()) {
      try {
        co_await session()._rest_call_by_name("futures_cancel_order", lc::kv("symbol", symbol, "origClientOrderId", tp_cid));
        cancelled = true;
      } catch (const ExchangeApiError& e) {
        if (e.code_or_zero() == -2011) cancelled = true;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
      }
    }
  } catch (...) {
    // The mark has to go on the error path too; left set, it would make every later cancel for
    // this position return at the in-flight test.
    book().end(PositionBook::Move::TakeProfitCancel, key);
    throw;
  }
  book().end(PositionBook::Move::TakeProfitCancel, key);
  // Keeping tp_id lets the next call try again; clearing it would make the order invisible to this
  // method while it may still be live.
  if (!cancelled) {
    QB_LOG_DEBUG(logger, "[{}] cancel_tp_if_trailing_on: TP cancel not confirmed; keeping local tp_id={}", symbol, tp_id);
    co_return;
  }
  // The position may have been closed while the cancel was under way, so it is looked up again
  // before being changed.
  if (tracker()->get_position(key)) {
    const UtcTime removed_at = as_stored(clock().now());
    tracker()->modify(key, [&](PositionRecord& r) {
      r.tp_id.reset();
      r.tp_price_for_check = 0.0;
      r.tp_removed_at = removed_at;
    });
  }
  if (reason.empty()) reason = "trailing_on";
  const std::string note_key = key + "|" + reason;
  // One notice per position and reason. The key is stored before the send, so a second call
  // arriving during the send stays silent.
  if (!_tp_cancel_note.count(note_key)) {
    _tp_cancel_note.insert(note_key);
    co_await notices()._tg_send_text(fmt::format("♻️ {}: TP снят (трейлинг активен; reason={}).", symbol, reason), "INFO");
  }
}

// Checks the new price against the current stop and the mark, places the new stop, records it and
// only then cancels the old one. True means that a stop of this move is in place and recorded;
// false means that nothing better could be placed or that another move is running.
boost::asio::awaitable<bool> ProtectionManager::update_trailing_sl(std::string key, double new_sl_price, std::string source,
                                                             std::optional<std::string> notify_text) {
  if (!tracker()) co_return false;
  const PositionRecord* live = tracker()->get_position(key);
  if (!live) co_return false;
  // A copy, for two reasons: the tracker's pointer may not survive a suspension, and rec.sl_id
  // must still name the old stop after the live record has been given the new one.
  const PositionRecord rec = *live;
  const std::string side = text::to_upper(rec.side);
  if (!(rec.quantity > 0) || !(rec.entry_price > 0) || (side != "BUY" && side != "SELL")) co_return false;
  const bool lng = side == "BUY";
  const std::string symbol = symbol_of(rec, key);
  const StopGrid g = stop_grid(cfg(), symbol);
  // Prices within half a tick count as equal, which absorbs floating-point noise without merging
  // neighbouring ticks.
  const double tol = std::max(g.tick / 2, 1e-12);
  const std::string close_side = lng ? "SELL" : "BUY";
  double price = adjust_price(new_sl_price, g.tick, lng ? "floor" : "ceil");
  if (!(price > 0)) co_return false;
  const CurrentStop cur = co_await current_stop(deps_, symbol, rec);
  // A stop may only tighten. For a long with a stop at 100 and a tick of 0.1, a candidate of 99.9
  // is worse because 100 > 99.95. With no known stop nothing counts as worse.
  auto worse_than_current = [&](double p) {
    if (!(cur.price > 0)) return false;
    return lng ? cur.price > p + tol : cur.price < p - tol;
  };
  // Example: a current stop of 100 and a request of 100.04 with a tick of 0.1 rounds down to 100,
  // equals the current stop and is not sent.
  if (cur.price > 0 && (std::fabs(price - cur.price) <= tol || worse_than_current(price))) co_return false;
  const double mark = co_await session()._mark_price(symbol);
  // When no mark price is available, this check is skipped and the exchange decides whether the
  // price would trigger at once.
  if (mark > 0) {
    // A long's stop at or above the mark would fire immediately, so it is put just below the mark
    // instead: a mark of 100 and a request of 100.2 with a tick of 0.1 give 99.9.
    if (lng && mark <= price + tol) {
      double p = adjust_price_by_ticks(mark, -1, g.tick, "ceil");
      // Rounding goes back towards the mark, so one tick may leave less than half a tick of room;
      // two ticks are tried then.
      if (!(p < mark - tol)) p = adjust_price_by_ticks(mark, -2, g.tick, "ceil");
      // The corrected price is compared with the current stop again, so avoiding the mark never
      // loosens the stop.
      if (!(p < mark - tol) || worse_than_current(p)) co_return false;
      price = p;
    } else if (!lng && mark >= price - tol) {
      double p = adjust_price_by_ticks(mark, 1, g.tick, "floor");
      if (!(p > mark + tol)) p = adjust_price_by_ticks(mark, 2, g.tick, "floor");
      if (!(p > mark + tol) || worse_than_current(p)) co_return false;
      price = p;
    }
  }
  // Several calls may reach this point after their lookups, but only one gets through. Test and
  // mark follow each other without a suspension.
  if (book().in_flight(PositionBook::Move::StopMove, key)) co_return false;
  book().begin(PositionBook::Move::StopMove, key);
  bool result = false;
  try {
    if (cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false)) {
      try {
        // The take-profit is removed before the stop is placed. If that fails, the stop move
        // continues; only a cancelled operation gets out.
        co_await cancel_tp_if_trailing_on(key, "trailing_on");
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
      }
    }
    std::string wt = text::to_upper(cfg_get<std::string>(cfg(), "orders.sl_working_type", "MARK_PRICE"));
    if (wt != "LAST_PRICE" && wt != "MARK_PRICE" && wt != "CONTRACT_PRICE") wt = "MARK_PRICE";
    const double qty = g.step > 0 ? round_step_size(rec.quantity, g.step) : rec.quantity;
    if (qty > 0) {
      // The id is built from the minute and the price, so a repeated move to the same price within
      // a minute finds its own earlier order. 119999 ms falls in minute 1 and 120000 ms in minute
      // 2.
      const std::string cid = make_stop_move_client_id(client_order_id_prefix(cfg()), symbol,
                                                       clock().now_ms() / 60000, price);
      const int dec = price_decimals(g);
      // An order of this id already at the price (a move cut off before it was recorded).
      std::optional<std::pair<int64_t, double>> reuse;
      {
        Json regular = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "origClientOrderId", cid));
        const auto o = order_of(regular, false);
        if (o && o->client_id == cid && std::fabs(stop_of(o) - price) <= tol) reuse = std::make_pair(o->id, stop_of(o));
        if (!reuse) {
          // The algo lookup follows only when no regular order matched, and it asks for a live
          // status besides the same client id and price.
          Json answer = co_await session()._rest_call_quiet("futures_get_algo_order", lc::kv("symbol", symbol, "clientAlgoId", cid));
          const auto a = order_of(answer, true);
          if (a && a->client_id == cid && ProtectionManager::_algo_order_is_live(answer) &&
              std::fabs(stop_of(a) - price) <= tol)
            reuse = std::make_pair(a->id, stop_of(a));
        }
      }
      if (reuse && reuse->first > 0) {
        co_await journal_current_stop(deps_, key, cid, reuse->first, reuse->second);
        tracker()->modify(key, [&](PositionRecord& r) {
          r.sl_id = order_id_or_none(reuse->first);
          r.sl_price_for_check = stop_price_or_zero(reuse->second);
          r.sl_cid = cid;
        });
        // co_return leaves the try block without passing through the handler, so the in-flight
        // mark is cleared here.
        book().end(PositionBook::Move::StopMove, key);
        co_return true;
      }
      Json ans;
      bool created = false;
      // A second send happens only after an immediate-trigger rejection of the first. The payload
      // is rebuilt with the new price, while the client id stays the one made from the first
      // price.
      for (int attempt = 0; attempt < 2 && !created; ++attempt) {
        Json p = lc::kv("symbol", symbol, "side", close_side, "type", "STOP_MARKET", "stopPrice",
                        text::fmt_fixed(price, dec), "quantity", lc::plain(qty), "reduceOnly", true, "workingType", wt,
                        "priceProtect", true, "newClientOrderId", cid);
        bool retry = false;
        try {
          ans = co_await session()._rest_call_by_name("futures_create_order", p);
          created = true;
        } catch (const ExchangeApiError& e) {
          const bool immediate = e.code_or_zero() == -2021 ||
                                 text::to_lower(e.message).find("immediately") != std::string::npos;
          if (!immediate) QB_LOG_ERROR(logger, "[{}] update_trailing_sl create error: {}", symbol, e.what());
          if (immediate && attempt == 0) {
            // One tick away from the market: down for a long, up for a short. The result must be
            // positive and at least half a tick from the old price, or the retry would repeat the
            // rejected order.
            const double away = adjust_price_by_ticks(price, lng ? -1 : 1, g.tick, lng ? "ceil" : "floor");
            if (away > 0 && std::fabs(away - price) >= tol) {
              price = away;
              retry = true;
            }
          }
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[{}] update_trailing_sl create error: {}", symbol, e.what());
        }
        if (!retry) break;
      }
      std::optional<int64_t> new_id;
      bool new_is_algo = false;
      if (created)
        for (const char* k : {"orderId", "algoId", "id"})
          if (int64_t v = json_field_whole(ans, k); v > 0) {
            new_id = v;
            // The key that held the id tells the kind of order: only algoId marks it as an algo
            // order.
            new_is_algo = std::string(k) == "algoId";
            break;
          }
      // Without an id there is no proof of a new stop, so the record and the old stop stay
      // untouched and the result remains false.
      if (new_id) {
        // Write-ahead: the journal and the record name the new stop before the old one goes.
        co_await journal_current_stop(deps_, key, cid, *new_id, price);
        // Linked before the old stop is cancelled, so the next move reads and cancels this id in
        // the right id space.
        if (new_is_algo) book().link_algo(*new_id, key);
        if (tracker()->get_position(key)) {
          tracker()->modify(key, [&](PositionRecord& r) {
            r.sl_id = order_id_or_none(*new_id);
            r.sl_price_for_check = stop_price_or_zero(price);
            r.sl_cid = cid;
          });
        }
        if (rec.sl_id) {
          // The old stop goes after the new one is in place; an algo stop is cancelled as one.
          const Json by_order = lc::kv("symbol", symbol, "orderId", *rec.sl_id);
          const Json by_algo = lc::kv("symbol", symbol, "algoId", *rec.sl_id);
          bool done = false;
          // A null answer means that the quiet cancel failed. The kind found by current_stop is
          // tried first and the other one after it, so each cancel is sent at most once.
          if (cur.algo) done = !(co_await session()._rest_call_quiet("futures_cancel_algo_order", by_algo)).is_null();
          if (!done) done = !(co_await session()._rest_call_quiet("futures_cancel_order", by_order)).is_null();
          if (!done && !cur.algo) co_await session()._rest_call_quiet("futures_cancel_algo_order", by_algo);
        }
        const UtcTime moved_at = as_stored(clock().now());
        tracker()->modify(key, [&](PositionRecord& r) {
          r.sl_move_source = source;
          r.sl_moved_at = moved_at;
        });
        result = true;
        const std::string note_key = key + "|" + text::fmt_fixed(price, 8);
        // The notice is tied to position and price, so a stop that comes back to the same price is
        // not announced twice. The key is stored only after the send has returned.
        if (notify_text && !_sl_move_note_keys.count(note_key)) {
          co_await notices()._tg_send_text(*notify_text, "IMPORTANT");
          _sl_move_note_keys.insert(note_key);
        }
      }
    }
  } catch (...) {
    book().end(PositionBook::Move::StopMove, key);
    throw;
  }
  book().end(PositionBook::Move::StopMove, key);
  co_return result;
}

// Works out the break-even level from the entry and a pad, makes sure the stop is not already
// there and the market is beyond it, and leaves the order work to update_trailing_sl. be_done ends
// all later attempts for the position.
boost::asio::awaitable<bool> ProtectionManager::maybe_move_sl_to_breakeven(std::string key, double pad_ticks, bool notify) {
  if (!tracker()) co_return false;
  const PositionRecord* live = tracker()->get_position(key);
  if (!live) co_return false;
  const PositionRecord rec = *live;
  const std::string side = text::to_upper(rec.side);
  if (!(rec.quantity > 0) || !(rec.entry_price > 0) || (side != "BUY" && side != "SELL") || rec.be_done) co_return false;
  const Json& C = cfg();
  const std::string symbol = symbol_of(rec, key);
  const Json* be_node = cfg_find(C, "position_management.breakeven");
  const Json be = be_node && be_node->is_object() ? *be_node : Json::object();
  const bool be_enabled = be.contains("enabled") ? json_to_bool(be["enabled"]).value_or(false) : true;
  const bool be_on = cfg_get<bool>(C, "position_management.break_even_enabled", false);
  const bool trail_on = cfg_get<bool>(C, "position_management.trailing_stop_enabled", false);
  // Either switch is enough, so trailing alone also brings the break-even move. A missing enabled
  // entry in the break-even node counts as true.
  if (!be_enabled || !(be_on || trail_on)) co_return false;
  const StopGrid g = stop_grid(C, symbol);
  const bool lng = side == "BUY";
  auto be_num = [&](const char* k, double dflt) {
    const Json* v = be_value(be, symbol, k);
    return v ? json_to_double(*v).value_or(dflt) : dflt;
  };
  const Json* cover_v = be_value(be, symbol, "cover_both_fees");
  const bool cover_both = cover_v ? json_to_bool(*cover_v).value_or(true) : true;
  const double rate = std::max(0.0, cfg_get<double>(C, "transaction_costs.commission_rate", 0.0));
  // A per-symbol override replaces the default even when it cannot be read, in which case it
  // counts as 0.
  auto cost = [&](const char* k) {
    const Json* ov = cfg_find(C, "transaction_costs.overrides");
    if (ov && ov->is_object() && ov->contains(symbol) && (*ov)[symbol].is_object() && (*ov)[symbol].contains(k))
      return json_to_double((*ov)[symbol][k]).value_or(0.0);
    return cfg_get<double>(C, std::string("transaction_costs.defaults.") + k, 0.0);
  };
  const double extra = std::max(0.0, cost("slippage_pct") + cost("spread_pct"));
  // The rates are used as fractions. With an entry of 100, a commission of 0.0004 on both sides
  // and 0.0002 for slippage plus spread, the pad is 100 * (0.0008 + 0.0002) = 0.1.
  const double cost_pad = rec.entry_price * (rate * (cover_both ? 2.0 : 1.0) + extra);
  // A nonzero argument beats the configured ticks, and its sign is dropped below, so the pad never
  // points into a loss.
  const double eff_ticks = pad_ticks != 0 ? pad_ticks : be_num("padding_ticks", 0.0);
  const double tick_pad = dec_mul(std::fabs(eff_ticks), g.tick);
  const double pct = std::max(0.0, be_num("padding_pct", 0.0));
  const double pct_pad = std::fabs(rec.entry_price) * pct;
  // The largest pad wins; they are not added up. Pads of 0.1 for costs, 0.03 for ticks and 0.05
  // for the percentage give 0.1.
  double pad = std::max({cost_pad, tick_pad, pct_pad});
  if (!(pad > 0)) pad = g.tick;
  // With an entry of 100 and a pad of 0.1, a long's level is 100.1 and a short's 99.9. Rounding
  // goes back towards the entry and may cost part of a tick of the pad.
  const double level =
      adjust_price(lng ? dec_add(rec.entry_price, pad) : dec_sub(rec.entry_price, pad), g.tick, lng ? "floor" : "ceil");
  if (!(level > 0)) co_return false;
  if (book().in_flight(PositionBook::Move::BreakEven, key)) co_return false;
  book().begin(PositionBook::Move::BreakEven, key);
  bool moved = false;
  try {
    const double tol = std::max(g.tick / 2, 1e-12);
    double current = 0;
    if (rec.sl_id) {
      Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", *rec.sl_id));
      current = stop_of(order_of(o, false));
    } else if (!rec.sl_cid.empty()) {
      Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "origClientOrderId", rec.sl_cid));
      current = stop_of(order_of(o, false));
    }
    // When the exchange gives no price, the recorded stop price stands in for it.
    if (!(current > 0)) current = rec.sl_price_for_check;
    bool done = false;
    // A stop already at or past the level needs no move: a long's stop at 100.2 with a level of
    // 100.1 just sets be_done. The method still returns false, since nothing was moved.
    if (current > 0 && (lng ? !(level > current + tol) : !(level < current - tol))) {
      tracker()->modify(key, [](PositionRecord& r) { r.be_done = true; });
      done = true;
    }
    bool guard_ok = !done;
    if (guard_ok) {
      const double mark = co_await session()._mark_price(symbol);
      // The mark has to be past the level by more than half a tick, otherwise the new stop could
      // fire at once. be_done stays unset, so a later call can try again. An unknown mark does not
      // block the move.
      if (mark > 0 && (lng ? mark <= level + tol : mark >= level - tol)) guard_ok = false;
    }
    if (guard_ok) {
      std::optional<std::string> note;
      if (notify)
        note = fmt::format("⚖️ {}: SL перенесён в безубыток на {}.", symbol, text::fmt_fixed(level, g.precision));
      // The called method takes its own StopMove mark, a different kind from the BreakEven one
      // held here, so the two do not block each other. A false result leaves be_done unset.
      moved = co_await update_trailing_sl(key, level, "BE", note);
      if (moved && tracker()->get_position(key)) {
        tracker()->modify(key, [&](PositionRecord& r) {
          r.be_done = true;
          r.sl_price_for_check = stop_price_or_zero(level);
        });
      }
    }
    QB_LOG_DEBUG(logger,
                 "[BE] {} side={} entry={} tick={} notional={} cost_pad={} pad_ticks={} padding_pct={} be={} "
                 "break_even_enabled={} trailing_stop_enabled={}",
                 symbol, side, text::py_float(rec.entry_price), text::py_float(g.tick),
                 text::py_float(rec.entry_price * rec.quantity), text::py_float(cost_pad), text::py_float(eff_ticks),
                 text::py_float(pct), text::py_float(level), text::py_bool(be_on), text::py_bool(trail_on));
  } catch (...) {
    book().end(PositionBook::Move::BreakEven, key);
    throw;
  }
  book().end(PositionBook::Move::BreakEven, key);
  co_return moved;
}

}  // namespace qb
