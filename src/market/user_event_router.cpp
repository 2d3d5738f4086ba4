#include "market/user_event_router.hpp"

#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>

namespace qb {

namespace {

std::string trim_upper(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && sp(s[b])) ++b;
  s.erase(0, b);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Stream text as JSON: invalid UTF-8 bytes dropped, nesting bounded.
std::optional<Json> decode_user_text(std::string_view text) {
  JsonParseOptions o;
  o.drop_invalid_utf8 = true;
  return try_parse_json(text, nullptr, o);
}

Json unwrap(Json j) {
  if (!j.is_object()) return nullptr;
  if (j.contains("data") && j["data"].is_object()) j = j["data"];
  if (j.empty()) return nullptr;
  return j;
}

}  // namespace

UserStreamEvent UserStreamEvent::from_text(std::string text) {
  auto j = decode_user_text(text);
  if (!j) return UserStreamEvent{std::nullopt, std::move(text)};
  return UserStreamEvent{std::move(*j), {}};
}

Json normalize_user_event(const Json& item) {
  if (item.is_string()) {
    auto j = decode_user_text(item.get_ref<const std::string&>());
    if (!j) return nullptr;
    return unwrap(std::move(*j));
  }
  return unwrap(item);
}

boost::asio::awaitable<void> OrderEventSink::user_stream_connected() { co_return; }

Json normalize_user_event(const UserStreamEvent& item) {
  if (item.json) return normalize_user_event(*item.json);
  auto j = decode_user_text(item.raw);
  if (!j) return nullptr;
  return unwrap(std::move(*j));
}

std::string user_event_type(const Json& event) {
  if (!event.is_object()) return {};
  for (const char* key : {"e", "eventType", "event_type"}) {
    auto it = event.find(key);
    if (it != event.end() && !it->is_null()) {
      if (it->is_string()) return trim_upper(it->get<std::string>());
      return trim_upper(it->dump());
    }
  }
  auto o = event.find("o");
  if (o != event.end() && o->is_object() && o->contains("i")) return "ORDER_TRADE_UPDATE";
  return {};
}

bool is_order_event_type(const std::string& type) {
  return type == "ORDER_TRADE_UPDATE" || type == "ALGO_UPDATE" || type == "CONDITIONAL_ORDER_TRIGGER_REJECT";
}

std::string user_loop_event_type(const Json& event) {
  if (!event.is_object()) return {};
  auto e = event.find("e");
  if (e != event.end() && !e->is_null()) return trim_upper(e->is_string() ? e->get<std::string>() : e->dump());
  auto t = event.find("eventType");
  if (t != event.end() && t->is_string()) return trim_upper(t->get<std::string>());
  return {};
}

bool is_ws_delegated_event(const Json& message) {
  return is_order_event_type(user_loop_event_type(normalize_user_event(message)));
}

bool is_ws_delegated_event(const UserStreamEvent& item) {
  return item.json && is_ws_delegated_event(*item.json);
}

boost::asio::awaitable<void> route_user_update(const Json& item, const OrderEventHandler& handler,
                                               std::shared_ptr<spdlog::logger> logger) {
  Json event = normalize_user_event(item);
  if (event.is_null()) co_return;
  const std::string type = user_event_type(event);
  if (!is_order_event_type(type) || !handler) co_return;
  try {
    co_await handler(event);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    if (!logger) logger = get_logger("OrderManager");
    QB_LOG_ERROR(logger, "[HANDLE_UPDATE] error in {} (etype={})\n{}", "_handle_order_trade_update", type, e.what());
  } catch (const std::exception& e) {
    if (!logger) logger = get_logger("OrderManager");
    QB_LOG_ERROR(logger, "[HANDLE_UPDATE] error in {} (etype={})\n{}", "_handle_order_trade_update", type, e.what());
  }
}

boost::asio::awaitable<void> route_user_update(const UserStreamEvent& item, const OrderEventHandler& handler,
                                               std::shared_ptr<spdlog::logger> logger) {
  Json j = item.json ? *item.json : Json(item.raw);
  co_await route_user_update(j, handler, std::move(logger));
}

}  // namespace qb
