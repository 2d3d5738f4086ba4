// Closes the user stream did not deliver, booked from what the exchange shows: the filled
// protective order (a triggered algo order's actual order), else the symbol's closing trades, else
// the mark price; a reduction of a symbol that stays open from its newest closing trades.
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

struct FilledClose {
  int64_t order_id = 0;
  double qty = 0, price = 0;
  int64_t time_ms = 0;
};

std::optional<FilledClose> filled_of(const Json& answer) {
  const std::optional<OrderReport> o = order_report_of(answer);
  if (!o || !(o->executed_qty > 0) || !o->order_id) return std::nullopt;
  return FilledClose{o->order_id, o->executed_qty, o->avg_price, o->update_ms};
}

}  // namespace

boost::asio::awaitable<bool> Reconciler::Impl::_book_closes_of_symbol(std::string symbol_in) {
  if (!tracker()) co_return true;
  bool resolved = false;
  std::vector<std::string> keys;
  for (auto& [k, r] : tracker()->get_all_positions())
    if (rd::symbol_of(k, r) == symbol_in) keys.push_back(k);
  std::vector<std::string> symbols(1, symbol_in);
  for (const auto& symbol : symbols) {
    try {
      Json info = co_await session()._rest_call_quiet("futures_position_information", lc::kv("symbol", symbol));
      if (!info.is_array()) continue;  // unknown: nothing is assumed, tried again
      // An entry whose size cannot be read leaves the symbol unknown.
      double amt = 0;
      bool readable = true;
      for (const auto& e : info) {
        auto v = json_field_finite(e, "positionAmt");
        if (!v) readable = false;
        else if (std::fabs(*v) > 1e-12) {
          amt = std::fabs(*v);
          break;
        }
      }
      if (!readable) continue;
      // What the exchange holds for the bot's positions plus what a person added to them by hand.
      double tracked = 0;
      for (const auto& k : keys)
        if (const PositionRecord* r = tracker()->get_position(k))
          tracked += r->quantity + std::max(0.0, json_field_number(r->extra, "external_qty"));
      double step = lc::grid_of(cfg(), symbol).step;
      if (amt >= tracked - std::max(step, 1e-12) / 2) {
        resolved = true;
        continue;
      }
      session().request_user_stream_restart(symbol + ": a close the user stream did not deliver");
      for (const auto& k : keys) {
        const PositionRecord* live = tracker()->get_position(k);
        if (!live) continue;
        const PositionRecord rec = *live;
        std::optional<FilledClose> fill;
        std::string reason, kind;
        // A take-profit placed as an algo order is found through its actual order below.
        if (rec.tp_id && !book().is_algo(*rec.tp_id)) {
          Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", *rec.tp_id));
          if ((fill = filled_of(o))) reason = "TP hit", kind = "tp";
        }
        if (!fill) {
          // The stop, or a take-profit placed as an algo order: its actual order carries the fill.
          std::vector<Json> queries;
          for (const auto& [aid, key] : book().algo_links())
            if (key == k) queries.push_back(lc::kv("symbol", symbol, "algoId", aid));
          if (rec.sl_id) queries.push_back(lc::kv("symbol", symbol, "algoId", *rec.sl_id));
          if (!rec.sl_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.sl_cid));
          if (!rec.tp_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.tp_cid));
          for (const auto& q : queries) {
            const std::optional<ExchangeOrder> a =
                exchange_algo_order_of(co_await session()._rest_call_quiet("futures_get_algo_order", q));
            const int64_t actual = a ? a->actual_order_id : 0;
            if (!actual) continue;
            Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", actual));
            if (!(fill = filled_of(o))) continue;
            const bool take = a->type.rfind("TAKE_PROFIT", 0) == 0;
            reason = take ? "TP hit" : "SL hit";
            kind = take ? "tp" : "sl";
            book().link_algo(a->id, k);
            tracker()->link_order_id(k, actual);
            break;
          }
        }
        if (fill) {
          QB_LOG_INFO(logger, "[RECONCILE] {} {}: order {} filled {} @ {} while the stream was away", symbol, k,
                      fill->order_id, lc::plain(fill->qty), lc::plain(fill->price));
          const UtcTime when = fill->time_ms > 0 ? lc::from_ms(fill->time_ms) : clock().now();
          co_await deps_.finalize_close(k, symbol, std::min(fill->qty, rec.quantity), fill->price, when, reason,
                                        fill->order_id, fill->qty >= rec.quantity - 1e-12, kind, false, std::nullopt);
        } else if (amt <= 1e-12) {
          // Closed by an order the bot does not know (a close on the exchange's site): its trades
          // since the entry name it, so its real fills and fees are booked.
          const int64_t since_ms = static_cast<int64_t>(to_epoch_seconds(rec.entry_time) * 1000.0);
          const std::vector<UserTrade> trades = user_trades_of(co_await session()._rest_call_quiet(
              "futures_user_trades", lc::kv("symbol", symbol, "startTime", std::max<int64_t>(since_ms, 0))));
          int64_t close_id = 0, close_ms = 0;
          double close_qty = 0, close_quote = 0;
          for (const auto& t : trades) {
            if (t.side == text::to_upper(rec.side) || t.time_ms < close_ms) continue;
            if (t.order_id.value_or(0) != close_id) close_qty = close_quote = 0;
            close_id = t.order_id.value_or(0);
            close_ms = t.time_ms;
            close_qty += std::fabs(t.qty);
            close_quote += std::fabs(t.qty) * t.price;
          }
          if (close_id && close_qty > 0) {
            QB_LOG_WARNING(logger, "[RECONCILE] {} {}: closed by order {} @ {} while the stream was away", symbol, k,
                           close_id, lc::plain(close_quote / close_qty));
            co_await deps_.finalize_close(k, symbol, rec.quantity, close_quote / close_qty, lc::from_ms(close_ms),
                                          "manual/market_exit", close_id, true, "manual", false, std::nullopt);
            continue;
          }
          Json m = co_await session()._rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
          if (m.is_array() && !m.empty()) m = m[0];
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: flat on the exchange without a known closing order", symbol, k);
          co_await deps_.finalize_close(k, symbol, rec.quantity, json_field_number(m, "markPrice"), clock().now(),
                                        "manual/market_exit", std::nullopt, true, "manual", false, std::nullopt);
        }
      }
      resolved = true;
      if (amt > 1e-12) resolved = co_await _book_reduction(symbol, amt);
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] {}: {}", symbol, e.what());
    }
  }
  co_return resolved;
}

boost::asio::awaitable<bool> Reconciler::Impl::_book_reduction(std::string symbol, double amt) {
  // The bot's positions of the symbol, in the book's order: a reduction takes the later ones first.
  std::vector<std::string> keys;
  double bot = 0, external = 0;
  int64_t since_ms = 0;
  std::string side;
  for (auto& [k, r] : tracker()->get_all_positions())
    if (rd::symbol_of(k, r) == symbol) {
      keys.push_back(k);
      bot = dec_add(bot, r.quantity);
      external = dec_add(external, std::max(0.0, json_field_number(r.extra, "external_qty")));
      const int64_t entry_ms = static_cast<int64_t>(to_epoch_seconds(r.entry_time) * 1000.0);
      if (!since_ms || entry_ms < since_ms) since_ms = entry_ms;
      side = text::to_upper(r.side) == "SELL" ? "SELL" : "BUY";
    }
  const double step = std::max(lc::grid_of(cfg(), symbol).step, 1e-12);
  const double gone = dec_sub(dec_add(bot, external), amt);
  if (keys.empty() || gone <= step / 2) co_return true;
  // What a person added by hand goes first: it is theirs, the bot books none of it.
  const double theirs = std::min(external, gone);
  const double mine = std::max(0.0, dec_sub(gone, theirs));
  if (theirs > 0) {
    double take = theirs;
    for (const auto& k : keys) {
      const PositionRecord* r = tracker()->get_position(k);
      const double ext = r ? std::max(0.0, json_field_number(r->extra, "external_qty")) : 0.0;
      const double part = std::min(ext, take);
      if (!(part > 0)) continue;
      tracker()->modify(k, [&](PositionRecord& p) { p.extra["external_qty"] = dec_sub(ext, part); });
      take = dec_sub(take, part);
    }
    QB_LOG_WARNING(logger, "[RECONCILE] {}: {} of the quantity a person added was closed on the exchange: theirs, not booked",
                   symbol, lc::plain(theirs));
  }
  if (!(mine > step / 2)) co_return true;

  // The bot's part: the symbol's newest closing trades since its entry, as the exchange booked
  // them (realized PnL and fees), never one the book already holds (those are older). The newest
  // trades are asked for: a start time would give the oldest of a long-held position.
  const Json answer = co_await session()._rest_call_quiet("futures_user_trades", lc::kv("symbol", symbol, "limit", 1000));
  if (!answer.is_array()) co_return false;  // unknown now: tried again
  std::vector<UserTrade> trades = user_trades_of(answer);
  std::erase_if(trades, [&](const UserTrade& t) { return t.time_ms && t.time_ms < since_ms - 1000; });
  std::stable_sort(trades.begin(), trades.end(), [](const UserTrade& a, const UserTrade& b) { return a.time_ms < b.time_ms; });
  const std::string closing = side == "SELL" ? "BUY" : "SELL";
  double qty = 0, quote = 0, realized = 0, fees = 0;
  int64_t last_ms = 0, order_id = 0;
  for (auto it = trades.rbegin(); it != trades.rend() && qty < mine - step / 2; ++it) {
    const UserTrade& t = *it;
    const double q = std::fabs(t.qty);
    if (t.side != closing || !(q > 0)) continue;
    const double take = std::min(q, dec_sub(mine, qty));
    const double share = take / q;
    qty = dec_add(qty, take);
    quote += take * t.price;
    realized += t.realized_pnl * share;
    if (const double fee = std::fabs(t.commission); fee > 0)
      fees += co_await deps_.fee_to_usdt(fee * share, t.commission_asset, t.price);
    if (!last_ms) {
      last_ms = t.time_ms;
      order_id = t.order_id.value_or(0);
    }
  }
  if (qty < mine - step / 2) {
    QB_LOG_WARNING(logger, "[RECONCILE] {}: reduced by {} on the exchange, but its trades show only {}: not booked yet",
                   symbol, lc::plain(mine), lc::plain(qty));
    co_return false;
  }
  const double avg = quote / qty;
  QB_LOG_WARNING(logger,
                 "[RECONCILE] {}: reduced by {} @ {} on the exchange while the stream was away (realized {:.4f}, fees "
                 "{:.4f} USDT): booked as a partial close",
                 symbol, lc::plain(mine), lc::plain(avg), realized, fees);
  double left = mine;
  for (auto k = keys.rbegin(); k != keys.rend() && left > step / 2; ++k) {
    const PositionRecord* r = tracker()->get_position(*k);
    if (!r) continue;
    const double part = std::min(r->quantity, left);
    if (!(part > 0)) continue;
    left = dec_sub(left, part);
    const double share = part / mine;
    std::optional<int64_t> oid;
    if (order_id) oid = order_id;
    co_await deps_.finalize_close(*k, symbol, part, avg, lc::from_ms(last_ms), "manual/market_exit", oid, false, "manual",
                                  false, (realized - fees) * share);
  }
  co_return true;
}

}  // namespace qb
