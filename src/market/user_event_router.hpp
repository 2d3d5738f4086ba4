#pragma once
// Routes user-data stream events to the order manager's order-event handler.
#include "market/user_stream_event.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace spdlog { class logger; }

namespace qb {

// The order-event handler (the order manager's _handle_order_trade_update).
using OrderEventHandler = std::function<boost::asio::awaitable<void>(const Json&)>;

// What the stream manager hands order events to when delegation is on (the order manager, which
// installs itself; this layer knows only the interface).
class OrderEventSink {
 public:
  virtual ~OrderEventSink() = default;
  // "bound", "pending" or "unknown" for an order (symbol, order id, client order id).
  virtual std::string order_state(const std::string& symbol, int64_t order_id,
                                  const std::string& client_order_id) const = 0;
  virtual boost::asio::awaitable<void> _handle_order_trade_update(const Json& event) = 0;
  // After every (re)connect of the user-data stream: events of the gap may be lost.
  virtual boost::asio::awaitable<void> user_stream_connected();
};

// The event of a queue item as a mapping (unwrapped from "data"); null when there is none.
Json normalize_user_event(const UserStreamEvent& item);
Json normalize_user_event(const Json& item);
// Type of an event: "e", else "eventType", else "event_type", trimmed and upper-cased; an event
// with none of them whose "o" holds an order id "i" counts as ORDER_TRADE_UPDATE.
std::string user_event_type(const Json& event);
// True for ORDER_TRADE_UPDATE, ALGO_UPDATE and CONDITIONAL_ORDER_TRIGGER_REJECT.
bool is_order_event_type(const std::string& type);
// Type as the user-event loop and the order-event handler read it: "e", else a text
// "eventType", trimmed and upper-cased.
std::string user_loop_event_type(const Json& event);
// True for a message that the stream manager hands to the order manager itself when delegation
// is on, and that the user-event loop then skips: an order, algo or trigger-reject event (the
// event unwrapped from "data"). One rule for both sides, so each event reaches the handler once.
bool is_ws_delegated_event(const Json& message);
bool is_ws_delegated_event(const UserStreamEvent& item);

// handle_user_update: hands order, algo and trigger-reject events, unchanged, to `handler` and
// awaits it; ignores everything else. Never throws; a handler error is logged.
boost::asio::awaitable<void> route_user_update(const UserStreamEvent& item, const OrderEventHandler& handler,
                                               std::shared_ptr<spdlog::logger> logger = nullptr);
boost::asio::awaitable<void> route_user_update(const Json& item, const OrderEventHandler& handler,
                                               std::shared_ptr<spdlog::logger> logger = nullptr);

}  // namespace qb
