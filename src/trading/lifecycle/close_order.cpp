// The bot's reduce-only MARKET closes, followed by their client ids until their outcome is known.
#include "trading/lifecycle/close_order.hpp"

#include "platform/base/cfg.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <algorithm>

namespace qb {

namespace lc = trading_util;
using namespace std::chrono_literals;

// An empty status counts as not ended, so an order never read keeps being followed. The comparison
// is exact and relies on close_order_state upper-casing the status.
bool CloseOrderState::ended() const {
  return status == "FILLED" || status == "CANCELED" || status == "EXPIRED" || status == "REJECTED";
}

CloseOrderState close_order_state(const Json& order, const std::string& client_id) {
  CloseOrderState s;
  s.client_id = client_id;
  // An answer that is not an object yields order_id 0 and an empty status, which callers see as an
  // order not known.
  if (!order.is_object()) return s;
  s.order_id = json_field_whole(order, "orderId");
  s.status = lc::upper(order, "status");
  s.executed = std::max(0.0, json_field_number(order, "executedQty"));
  s.avg_price = order_avg_price(order);
  s.update_ms = json_field_whole(order, "updateTime");
  if (!s.update_ms) s.update_ms = json_field_whole(order, "transactTime");
  return s;
}

std::string CloseClientIds::next(const std::string& prefix, const std::string& symbol, const std::string& kind,
                                 int64_t now_ms) {
  // Strictly increasing even if the clock stalls or steps back: with last_ at 1000, a now_ms of
  // 1000 gives 1001, and a following 990 gives 1002.
  last_ = std::max(now_ms, last_ + 1);
  return make_replacement_client_id(prefix, symbol, kind, last_);
}

boost::asio::awaitable<std::optional<CloseOrderState>> look_up_close_order(ExchangeSession& session, std::string symbol,
                                                                           std::string client_id) {
  try {
    Json o = co_await session._rest_call_by_name("futures_get_order",
                                                 lc::kv("symbol", symbol, "origClientOrderId", client_id));
    if (!o.is_object() || o.empty()) co_return std::nullopt;
    co_return close_order_state(o, client_id);
  } catch (const ExchangeApiError& e) {
    // Only this code yields a state with order_id 0; other API errors fall through to nullopt,
    // meaning the read itself told nothing.
    if (e.code_or_zero() == -2013) {
      CloseOrderState unknown;
      unknown.client_id = client_id;
      co_return unknown;
    }
  } catch (const std::exception& e) {
    // An abort must reach the caller rather than pass for a failed read, or the follow loop would
    // carry on.
    if (lc::is_aborted(e)) throw;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<CloseOrderState> follow_close_order(ExchangeSession& session, Clock& clock, std::string symbol,
                                                           CloseOrderState sent, std::chrono::milliseconds bound,
                                                           std::chrono::milliseconds every) {
  CloseOrderState st = sent;
  // A read that fails or does not know the order yet keeps what was known.
  auto read = [&]() -> boost::asio::awaitable<void> {
    auto now = co_await look_up_close_order(session, symbol, st.client_id);
    if (now && now->order_id) st = *now;
  };
  // The deadline is tested before each sleep, so the wait can overrun it: with bound 1000 ms,
  // every 300 ms and instant reads, the fourth read comes at 1200 ms.
  const auto deadline = clock.monotonic() + bound;
  while (!st.ended() && clock.monotonic() < deadline) {
    co_await clock.sleep(every);
    co_await read();
  }
  if (st.ended()) co_return st;
  // Still working after the bound: cancelled, then read until its end (and what it filled) is known.
  try {
    // The cancel can fail because the order has just filled, so its error is dropped and the reads
    // below decide the outcome.
    co_await session._rest_call_by_name("futures_cancel_order",
                                        lc::kv("symbol", symbol, "origClientOrderId", st.client_id));
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
  // The first read follows the cancel at once; at most eight are made, each that finds no end
  // being followed by a sleep.
  for (int i = 0; i < 8 && !st.ended(); ++i) {
    co_await read();
    if (!st.ended()) co_await clock.sleep(every);
  }
  co_return st;
}

}  // namespace qb
