// Services of a position's end: cancelling the bot's orders of a symbol, commissions in USDT,
// collecting a closing order's fills and the net result of a closing order from the account's
// trades.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/lifecycle/close_manager.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <vector>

namespace qb {

namespace {

namespace lc = trading_util;
using namespace std::chrono_literals;

// Statuses after which no further fills are expected; both spellings of a cancelled order are
// accepted. The comparison is case-sensitive, and an empty status (the order was never read)
// counts as not ended, so the fill collector keeps polling until another of its limits stops it.
bool terminal_status(const std::string& s) {
  return s == "FILLED" || s == "EXPIRED" || s == "CANCELED" || s == "REJECTED" || s == "CANCELLED";
}

// The quantity step serves as slack when fills are compared with a target. A positive grid step
// wins; otherwise it is derived from the precision, so a precision of 3 gives 10^-3 = 0.001. Zero
// means neither is known, and the tolerance then rests on its other terms.
double step_for_fills(const Json& cfg, const std::string& symbol) {
  lc::Grid g = lc::grid_of(cfg, symbol);
  if (g.step > 0) return g.step;
  if (g.qty_precision >= 0) return std::pow(10.0, -g.qty_precision);
  return 0.0;
}

// A call whose failure only means "not done".
boost::asio::awaitable<bool> quiet_call(const CloseManager::Deps& om, Json p, const char* op) {
  try {
    co_await om.session->_rest_call_by_name(op, std::move(p));
    co_return true;
  } catch (const std::exception& e) {
    // An abort has to travel on: taken for an ordinary failure, it would let a stopped coroutine
    // go on to its next exchange call.
    if (lc::is_aborted(e)) throw;
    co_return false;
  }
}

// What is known of a closing order so far. It is updated in place across polls, so a failed read
// leaves the previous values standing; `order_time` stays empty until a positive time has been
// read.
struct OrderSnapshot {
  std::optional<int64_t> order_time;
  double executed = 0, orig = 0;
  std::string status;
};

// Nothing is written to `st` before the exchange has answered, so a failure costs one refresh and
// no knowledge. The caller polls anyway, which is why the failure is only logged at debug level.
boost::asio::awaitable<void> refresh_order(const CloseManager::Deps& om, std::string symbol, int64_t oid, OrderSnapshot& st) {
  try {
    const Json answer =
        co_await om.session->_rest_call_by_name("futures_get_order", lc::kv("symbol", symbol, "orderId", oid));
    const OrderReport o = order_report_of(answer).value_or(OrderReport{});
    // The earliest positive time wins, because the fallback search for trades is centred on it:
    // after 1500, a report of 1000 replaces it, while one of 2000 does not.
    if (const int64_t t = o.first_time_ms; t > 0 && (!st.order_time || t < *st.order_time)) st.order_time = t;
    st.executed = o.executed_qty;
    st.orig = o.size;
    // An empty status must not erase a known one, or an order already seen as ended would look
    // like a working one again.
    if (!o.status.empty()) st.status = o.status;
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_DEBUG(om.logger, "[{}] get_order refresh fail: {}", symbol, e.what());
  }
}

}  // namespace

// Regular and algo orders are merged into one list. An empty list means no orders, while nullopt
// means not known, and callers must keep the two apart. Both requests have to succeed: half a list
// could make the cancelling report that nothing of the bot's is left.
boost::asio::awaitable<std::optional<std::vector<CloseManager::SymbolOrder>>> CloseManager::_open_orders_of_symbol(
    std::string symbol) {
  std::vector<SymbolOrder> out;
  const Json sym = lc::kv("symbol", symbol);
  try {
    const Json regular = co_await session()._rest_call_by_name("futures_get_open_orders", sym);
    // Thrown into the catch below, so that an answer of the wrong shape ends as "not known" and
    // not as "no orders".
    if (!regular.is_array()) throw std::runtime_error("open orders: not a list");
    // Entries without a usable id are dropped, since a cancel is addressed by id. The raw JSON
    // travels along for the log line of a failed cancel.
    for (const auto& od : regular)
      if (auto o = exchange_order_of(od); o && o->id) out.push_back(SymbolOrder{std::move(*o), od});
    const Json algos = lc::unwrap_list(co_await session()._rest_call_by_name("futures_open_algo_orders", sym));
    for (const auto& od : algos)
      if (auto o = exchange_algo_order_of(od); o && o->id) out.push_back(SymbolOrder{std::move(*o), od});
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[{}] Не удалось получить открытые ордера: {}", symbol, e.what());
    co_return std::nullopt;
  }
  // The cancel request takes its symbol from the order itself, so a blank one is filled in here.
  for (auto& o : out)
    if (o.order.symbol.empty()) o.order.symbol = symbol;
  co_return out;
}

// The client id prefix decides first, then the links from ids to positions. Algo and regular ids
// are looked up in different places, because the same number may occur in both. Without a tracker,
// a regular order lacking the prefix counts as not the bot's and is left alone.
bool CloseManager::_is_bots_order(const ExchangeOrder& o) const {
  if (has_own_client_id_prefix(o.client_id, client_order_id_prefix(cfg()))) return true;
  if (o.algo) return book().position_of_algo(o.id).has_value();
  return tracker() && tracker()->position_of_order(o.id).has_value();
}

// True only when the exchange accepted the cancel. False covers both an order already gone and a
// failed request, so callers that need certainty must list the orders again, as
// cancel_own_orders_for_symbol does.
boost::asio::awaitable<bool> CloseManager::_cancel_one_order(const SymbolOrder& o) {
  const std::string& symbol = o.order.symbol;
  try {
    if (o.order.algo)
      co_await session()._rest_call_by_name("futures_cancel_algo_order", lc::kv("symbol", symbol, "algoId", o.order.id));
    else
      co_await session()._rest_call_by_name("futures_cancel_order", lc::kv("symbol", symbol, "orderId", o.order.id));
    co_return true;
  } catch (const ExchangeApiError& e) {
    // Unknown order: gone already (filled, or cancelled meanwhile).
    if (e.code_or_zero() == -2011 || e.code_or_zero() == -2013) co_return false;
    if (o.order.algo) QB_LOG_WARNING(logger, "[{}] Ошибка отмены algo ордера {}: {}", symbol, o.raw.dump(), e.what());
    else QB_LOG_WARNING(logger, "[{}] Ошибка отмены ордера {}: {}", symbol, o.raw.dump(), e.what());
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    if (o.order.algo) QB_LOG_WARNING(logger, "[{}] Ошибка отмены algo ордера {}: {}", symbol, o.raw.dump(), e.what());
    else QB_LOG_WARNING(logger, "[{}] Ошибка отмены ордера {}: {}", symbol, o.raw.dump(), e.what());
  }
  co_return false;
}

// Success is proved by a listing, not by the cancel answers: true is returned only after a listing
// arrived and showed none of the bot's orders. A failed listing uses up one of the five checks
// without proving anything.
boost::asio::awaitable<bool> CloseManager::cancel_own_orders_for_symbol(std::string symbol_in) {
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  // The failure leaves the catch as a flag because C++ does not allow co_await inside a handler,
  // and the notice has to be awaited.
  bool no_client = false;
  try {
    auto c = co_await session()._ensure_client();
    if (!c) throw std::runtime_error("client unavailable");
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] cancel_own_orders_for_symbol: нет REST-клиента: {}", symbol, e.what());
    no_client = true;
  }
  if (no_client) {
    co_await notices()._tg_send_text(fmt::format("🔥 `{}`: не удалось инициализировать REST-клиент для отмены ордеров.", symbol),
                           "ERROR");
    co_return false;
  }
  auto describe = [](const ExchangeOrder& o) {
    return fmt::format("{} `{}`", o.type.empty() ? std::string("ORDER") : o.type,
                       o.client_id.empty() ? std::to_string(o.id) : o.client_id);
  };
  auto joined = [](const std::vector<std::string>& items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    return s.empty() ? std::string("—") : s;
  };
  std::vector<std::string> cancelled;
  // The lambda is a coroutine that captures locals by reference and takes the list by reference,
  // so it must be awaited while both are alive. Only accepted cancels are recorded; orders that
  // were already gone do not appear in the final message.
  auto cancel_mine = [&](const std::vector<SymbolOrder>& listed) -> boost::asio::awaitable<void> {
    for (const SymbolOrder& o : listed) {
      if (!_is_bots_order(o.order)) continue;
      const bool done = co_await _cancel_one_order(o);
      if (done) cancelled.push_back(describe(o.order));
    }
  };
  // The bot's orders one by one: by client id under its prefix, or by an id the book links to a
  // position. Everything else on the symbol (a person's orders) stays as it is.
  const std::optional<std::vector<SymbolOrder>> listed = co_await _open_orders_of_symbol(symbol);
  if (listed) {
    co_await cancel_mine(*listed);
  } else if (tracker()) {
    // Not listed: the protective orders the book knows of the symbol's positions.
    std::vector<PositionRecord> held;
    // The matching records are copied before the first cancel, so no walk over the positions spans
    // a suspension. A record without a symbol is matched by the symbol in its key.
    for (auto& [k, r] : tracker()->get_all_positions())
      if ((!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k)) == symbol) held.push_back(r);
    for (const PositionRecord& rec : held) co_await _cancel_position_protection(rec);
  }
  // Each round lists, cancels what is still there and waits 400 ms, which gives the exchange time
  // to drop the orders before the next look.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<std::vector<SymbolOrder>> now = co_await _open_orders_of_symbol(symbol);
    if (now) {
      std::vector<SymbolOrder> mine;
      std::vector<std::string> others;
      for (const SymbolOrder& o : *now) {
        if (_is_bots_order(o.order)) mine.push_back(o);
        else others.push_back(describe(o.order));
      }
      if (mine.empty()) {
        const std::string done = joined(cancelled), left = joined(others);
        QB_LOG_INFO(logger, "[{}] the bot's orders cancelled: {}; left (not the bot's): {}", symbol, done, left);
        // Built before the call: g++ 12 destroys temporaries of a co_await argument list twice.
        std::string msg;
        // The message says that all orders are gone only when nothing else was listed; otherwise
        // the operator is told how many orders remain and which.
        if (others.empty()) msg = fmt::format("✅ Отменены все активные ордера для `{}` (regular+algo).", symbol);
        else
          msg = fmt::format("✅ Отменены ордера бота для `{}`: {}. Ордера, не принадлежащие боту, оставлены ({}): {}.",
                            symbol, cancelled.empty() ? std::string("ордеров бота не было") : done, others.size(), left);
        co_await notices()._tg_send_text(msg, "IMPORTANT");
        co_return true;
      }
      // Still there: asked once more.
      co_await cancel_mine(mine);
    }
    co_await clock().sleep(400ms);
  }
  const std::string warning =
      fmt::format("⚠️ После отмены по `{}` остались активные ордера бота (regular и/или algo).", symbol);
  co_await notices()._tg_send_text(warning, "WARNING");
  co_return false;
}

// Needs no listing from the exchange: the ids come from the record and the book's algo links, and
// the client ids follow. Each cancel may fail quietly, since the order can be gone or of the other
// kind. The count logged at the end is of ids tried, not of cancels confirmed.
boost::asio::awaitable<void> CloseManager::_cancel_position_protection(const PositionRecord& rec) {
  const std::string symbol = !rec.symbol.empty() ? rec.symbol : position_key_symbol(rec.position_key);
  // A set, because the same id can stand in the record and among the algo links, and should be
  // sent once.
  std::set<int64_t> ids;
  for (const auto& id : {rec.sl_id, rec.tp_id})
    if (id) ids.insert(*id);
  for (const auto& [aid, key] : book().algo_links())
    if (key == rec.position_key) ids.insert(aid);
  for (int64_t id : ids) {
    // An algo id is cancelled as an algo order only: a regular order may carry the same number.
    if (!book().is_algo(id)) {
      // An id not known as algo is tried as a regular order first, and an accepted cancel ends its
      // turn. If that fails, the same number is tried as an algo id: 501 goes out as orderId, then
      // as algoId.
      if (co_await quiet_call(deps_, lc::kv("symbol", symbol, "orderId", id), "futures_cancel_order")) continue;
    }
    co_await quiet_call(deps_, lc::kv("symbol", symbol, "algoId", id), "futures_cancel_algo_order");
  }
  // Client ids also reach an order whose numeric id was not recorded. The record does not say
  // which kind of order they name, so both cancels are sent whatever the first one returned.
  for (const std::string& cid : {rec.sl_cid, rec.tp_cid}) {
    if (cid.empty()) continue;
    co_await quiet_call(deps_, lc::kv("symbol", symbol, "clientAlgoId", cid), "futures_cancel_algo_order");
    co_await quiet_call(deps_, lc::kv("symbol", symbol, "origClientOrderId", cid), "futures_cancel_order");
  }
  QB_LOG_DEBUG(logger, "[{}] own protective orders of {} cancelled ({} ids)", symbol, rec.position_key, ids.size());
}

// False tells the caller that the row is not written now; the operator has then been sent a
// notice, if sending worked. The error text and the kept count are copied out of the handlers
// because the notice is awaited after them.
boost::asio::awaitable<bool> CloseManager::_append_history_row(std::string symbol, TradeHistoryRow row) {
  std::string error;
  std::size_t kept = 0;
  try {
    append_trade_stat(row, settings.trade_history_path);
    co_return true;
  } catch (const TradeHistoryWriteError& e) {
    error = e.what();
    kept = e.kept_rows();
  } catch (const std::exception& e) {
    error = e.what();
  }
  QB_LOG_ERROR(logger, "[{}] Ошибка записи статистики: {}", symbol, error);
  try {
    std::string msg = fmt::format("⚠️ `{}`: сделка не записана в историю сделок ({}).", symbol, error);
    if (kept > 0)
      msg += fmt::format(" Строка сохранена и будет дописана при следующей записи (ожидают записи: {}).", kept);
    co_await notices()._tg_send_text(msg, "ERROR");
  } catch (const std::exception& e) {
    // A notice that cannot be sent must not turn a history failure into an exception for the
    // close; only an abort goes further.
    if (lc::is_aborted(e)) throw;
  }
  co_return false;
}

// Polls the order's trades and sums them until they cover the executed or expected quantity, the
// order has ended without new trades, or time runs out. On a timeout the result holds what was
// found so far, possibly only a part. A blank symbol or a missing or non-positive id returns an
// empty result without any request.
boost::asio::awaitable<CloseManager::CloseFills> CloseManager::_wait_and_collect_close_fills(
    std::string symbol_in, std::optional<int64_t> close_order_id, double expected, double timeout_sec,
    double poll_interval_sec) {
  CloseFills out;
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  if (symbol.empty() || !close_order_id || *close_order_id <= 0) co_return out;
  const int64_t oid = *close_order_id;
  const double step = step_for_fills(cfg(), symbol);
  // Written as a negated comparison so that NaN is caught along with negative values.
  if (!(expected > 0)) expected = 0;
  OrderSnapshot st;
  // The largest of a tiny floor, 0.1% of the expected quantity and one step. With step 0.001,
  // expecting 2 gives 0.002, while expecting 0.5 gives 0.001, because 0.0005 is below the step.
  auto tolerance = [&] { return std::max({1e-12, expected > 0 ? expected * 0.001 : 0.0, step}); };
  co_await refresh_order(deps_, symbol, oid, st);
  // Without a usable expectation, the executed quantity is the target, then the order's size. If
  // neither is known it stays 0, and the loop tries again after later refreshes.
  if (!(expected > 0)) expected = st.executed > 0 ? st.executed : (st.orig > 0 ? st.orig : 0);
  double tol = tolerance();
  // Measured on the monotonic clock, so a change of the wall clock does not move the deadline.
  const auto deadline = clock().monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(timeout_sec));
  double interval = poll_interval_sec > 0 ? std::max(0.05, poll_interval_sec) : 0.2;
  // Lives across passes: each pass may fetch the same trades again, and without the keys they
  // would be summed twice.
  std::set<std::string> seen;
  double qty = 0, quote = 0, fee = 0;
  int empty_passes = 0;
  for (int pass = 1;; ++pass) {
    // The order is read again on every third pass, or once two passes in a row brought nothing
    // new. The first pass uses the read made before the loop.
    if (pass == 1 || pass % 3 == 0 || empty_passes >= 2) {
      if (pass != 1) co_await refresh_order(deps_, symbol, oid, st);
      if (!(expected > 0)) {
        expected = st.executed > 0 ? st.executed : (st.orig > 0 ? st.orig : 0);
        tol = tolerance();
      }
    }
    Json trades = Json::array();
    try {
      trades = co_await session()._rest_call_by_name("futures_user_trades", lc::kv("symbol", symbol, "orderId", oid));
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_DEBUG(logger, "[{}] trades-by-order error: {}", symbol, e.what());
    }
    // Fallback when the query by order failed or found nothing: the symbol's trades within two
    // minutes either side of the order's time, or without a time window if that time is unknown.
    if (!trades.is_array() || trades.empty()) {
      try {
        Json p = lc::kv("symbol", symbol, "limit", 1000);
        if (st.order_time) {
          p["startTime"] = std::max<int64_t>(0, *st.order_time - 120000);
          p["endTime"] = *st.order_time + 120000;
        }
        trades = co_await session()._rest_call_by_name("futures_user_trades", p);
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        QB_LOG_DEBUG(logger, "[{}] recent-trades error: {}", symbol, e.what());
        trades = Json::array();
      }
    }
    bool added = false;
    const std::vector<UserTrade> got = user_trades_of(trades);
    for (const UserTrade& t : got) {
      if (!t.symbol.empty() && t.symbol != symbol) continue;
      // The fallback also returns trades of other orders. A trade without an order id becomes 0
      // here and cannot match, because `oid` is positive.
      if (t.order_id.value_or(0) != oid) continue;
      if (seen.count(t.dedupe_key)) continue;
      // An incomplete trade is skipped before its key is stored, so a later pass can still count
      // it once its fields are there.
      if (!t.qty_given || !t.price_given || !t.commission_given || t.qty == 0 || !(t.price > 0)) continue;
      seen.insert(t.dedupe_key);
      qty = dec_add(qty, std::fabs(t.qty));
      // The reported quote amount is preferred; otherwise it is quantity times price, so 0.5 at
      // 200 adds 100.
      quote = dec_add(quote, t.quote_qty > 0 ? t.quote_qty : dec_mul(std::fabs(t.qty), t.price));
      if (std::fabs(t.commission) > 0)
        fee += co_await session()._convert_fee_to_usdt(std::fabs(t.commission), t.commission_asset, t.price, &out.fee_approximate);
      added = true;
    }
    // From the third pass in a row without new trades the pause grows by a quarter, up to 0.8 s:
    // 0.2, 0.25, 0.3125 and so on. A new trade resets the count but not the pause.
    if (added) empty_passes = 0;
    else if (++empty_passes >= 3) interval = std::min(0.8, interval * 1.25);
    const bool term = terminal_status(st.status);
    // Covers an order that filled less than expected: with 1.0 expected, 0.4 executed and step
    // 0.001, trades of 0.399 are enough.
    if (st.executed > 0 && qty >= st.executed - std::max({tol, st.executed * 0.001, step})) break;
    if (expected > 0 && qty >= expected - tol) break;
    if (!(expected > 0) && term && qty > 0 && empty_passes >= 2) break;
    // Checked after the pass, so even a zero timeout queries the trades once.
    if (clock().monotonic() >= deadline) break;
    if (term && empty_passes >= 4) break;
    co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval)));
  }
  out.qty = qty;
  // Weighted by quantity: 1 at 100 and 3 at 104 give 412 / 4 = 103. It stays unset when nothing
  // was found, so there is no division by zero.
  if (qty > 0) out.avg_price = dec_div(quote, qty);
  out.fee = fee;
  co_return out;
}

// Realized profit of the order's trades minus their commissions in USDT. Invalid input and an
// order without matching trades both give 0.0, so a zero does not prove that the close broke even.
boost::asio::awaitable<double> CloseManager::_net_close_from_trades(std::string symbol_in, int64_t order_id,
                                                                  int64_t around_ms, bool* approximate) {
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  if (symbol.empty() || order_id <= 0) co_return 0.0;
  if (around_ms <= 0) around_ms = session()._now_ts_ms();
  // Two minutes before to three minutes after the given moment: around 1000000 the window is
  // 880000 to 1180000. The start is kept from going below zero.
  const int64_t start = std::max<int64_t>(0, around_ms - 120000), end = around_ms + 180000;
  // Tried in this order, the query by order id first; the first non-empty list ends the search.
  // The other two cover a time window, which is why the trades are filtered by order id below.
  std::vector<std::pair<std::string, Json>> requests;
  requests.emplace_back("futures_user_trades", lc::kv("symbol", symbol, "orderId", order_id, "limit", 1000));
  requests.emplace_back("futures_account_trades", lc::kv("symbol", symbol, "startTime", start, "endTime", end));
  requests.emplace_back("futures_user_trades", lc::kv("symbol", symbol, "startTime", start, "endTime", end, "limit", 1000));
  Json trades = Json::array();
  for (const auto& [op, p] : requests) {
    try {
      Json a = co_await session()._rest_call_by_name(op, p);
      if (a.is_array() && !a.empty()) {
        trades = a;
        break;
      }
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
    }
  }
  double realized = 0, fees = 0;
  std::set<std::string> seen;
  const std::vector<UserTrade> got = user_trades_of(trades);
  for (const UserTrade& t : got) {
    try {
      if (t.order_id != order_id) continue;
      if (!seen.insert(t.dedupe_key).second) continue;
      realized += t.realized_pnl;
      const double com = std::fabs(t.commission);
      const std::optional<double> price = t.price_given ? std::optional<double>(t.price) : std::nullopt;
      if (com > 0) fees += co_await session()._convert_fee_to_usdt(com, t.commission_asset, price, approximate);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
    }
  }
  co_return realized - fees;
}

}  // namespace qb
