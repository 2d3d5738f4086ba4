// Closes the user stream did not deliver, booked from what the exchange shows: the filled
// protective order (a triggered algo order's actual order), else the symbol's closing trades, else
// the mark price.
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

boost::asio::awaitable<void> Reconciler::Impl::_book_closes_of_symbol(std::string symbol_in) {
  if (!tracker()) co_return;
  std::vector<std::string> keys;
  for (auto& [k, r] : tracker()->get_all_positions())
    if (rd::symbol_of(k, r) == symbol_in) keys.push_back(k);
  std::vector<std::string> symbols(1, symbol_in);
  for (const auto& symbol : symbols) {
    try {
      Json info = co_await session()._rest_call_quiet("futures_position_information", lc::kv("symbol", symbol));
      if (!info.is_array()) continue;  // unknown: nothing is assumed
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
      if (amt >= tracked - std::max(step, 1e-12) / 2) continue;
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
                                        fill->order_id, fill->qty >= rec.quantity - 1e-12, kind, false);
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
                                          "manual/market_exit", close_id, true, "manual", false);
            continue;
          }
          Json m = co_await session()._rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
          if (m.is_array() && !m.empty()) m = m[0];
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: flat on the exchange without a known closing order", symbol, k);
          co_await deps_.finalize_close(k, symbol, rec.quantity, json_field_number(m, "markPrice"), clock().now(),
                                        "manual/market_exit", std::nullopt, true, "manual", false);
        }
      }
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] {}: {}", symbol, e.what());
    }
  }
}

}  // namespace qb
