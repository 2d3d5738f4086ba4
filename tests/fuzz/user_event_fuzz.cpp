// User-data stream event: any message decodes or stays raw text; the event type, the delegation
// rule, the router and the stream manager's order-event hand-over run on it without a fault.
#include "market/user_event_router.hpp"
#include "market/websocket.hpp"
#include "platform/base/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace qb;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> take_event(const Json& ev) {
  (void)ev.dump();
  co_return;
}

struct World {
  ManualClock clock;
  Json config = Json::object();
  WebSocketManager ws{std::make_shared<WebSocketManager::KlineQueue>(4), std::make_shared<WebSocketManager::UserQueue>(4),
                      &config, nullptr, &clock};
  World() {
    ws.order_event_handler = take_event;
    ws.order_state_probe = [](const std::string&, int64_t, const std::string&) { return std::string("unknown"); };
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  World& w = world();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (json_depth_exceeds(text, kMaxJsonDepth)) return 0;  // the stream skips these before decoding
  const UserStreamEvent item = UserStreamEvent::from_text(std::move(text));
  if (item.json) (void)item.json->dump();
  const Json event = normalize_user_event(item);
  if (!event.is_null() && !event.is_object()) std::abort();
  if (event.is_object()) {
    (void)user_event_type(event);
    (void)user_loop_event_type(event);
  }
  const bool delegated = is_ws_delegated_event(item);

  asio::io_context io;
  const OrderEventHandler handler = take_event;
  asio::co_spawn(io, route_user_update(item, handler), asio::detached);
  if (delegated) asio::co_spawn(io, w.ws._handle_order_trade_update(event), asio::detached);
  io.run();
  return 0;
}
