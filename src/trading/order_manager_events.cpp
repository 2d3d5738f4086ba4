/*
 * Passes user-data stream events to the installed order-event target and answers what is known of
 * an order. Both handle_user_update overloads give the router a lambda that comes back into
 * _handle_order_trade_update, which filters by event type and forwards to
 * order_trade_update_target. order_state reads the binding and pending maps in memory, with no
 * request to the exchange.
 */
#include "trading/order_manager.hpp"

#include "platform/base/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qb {

namespace asio = boost::asio;

asio::awaitable<void> OrderManager::handle_user_update(const UserStreamEvent& item) {
  OrderEventHandler handler = [this](const Json& ev) { return _handle_order_trade_update(ev); };
  co_await route_user_update(item, handler, logger);
}

asio::awaitable<void> OrderManager::handle_user_update(const Json& item) {
  OrderEventHandler handler = [this](const Json& ev) { return _handle_order_trade_update(ev); };
  co_await route_user_update(item, handler, logger);
}

asio::awaitable<void> OrderManager::_handle_order_trade_update(const Json& event) {
  const std::string etype = user_loop_event_type(event);
  if (!is_order_event_type(etype)) co_return;
  if (!order_trade_update_target) {
    QB_LOG_DEBUG(logger, "[USER_EVENT] {} dropped: no order-event handler", etype);
    co_return;
  }
  try {
    co_await order_trade_update_target(event);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the awaiting coroutine, so it is rethrown; other standard
    // exceptions are logged and end here.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(logger, "[USER_EVENT] error in _handle_order_trade_update (etype={}): {}", etype, e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[USER_EVENT] error in _handle_order_trade_update (etype={}): {}", etype, e.what());
  }
}

std::string OrderManager::order_state(const std::string&, int64_t order_id, const std::string& client_order_id) const {
  // A bound order wins over a pending one. An id of 0 counts as no id, so such an order can match
  // only by its client id.
  if (order_id && (_order_to_position.count(order_id) || _algo_to_position.count(order_id))) return "bound";
  if ((order_id && _pending_orders_by_id.count(order_id)) ||
      (!client_order_id.empty() && _pending_orders_by_cid.count(client_order_id)))
    return "pending";
  return "unknown";
}

}  // namespace qb
