#include "bot/bot_loops.hpp"

#include "config/config.hpp"
#include "market/user_event_router.hpp"
#include "platform/base/cfg.hpp"
#include "bot/bot_detail.hpp"
#include "platform/base/log.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

using bot_detail::log;
using bot_detail::secs;

namespace {

struct UserSettings {
  std::size_t batch_max = 200;
  double idle_sleep = 0.01;
  bool delegate = false;
};

UserSettings read_user_settings(const Json& cfg) {
  const Json& ws = ws_settings_section(cfg);
  UserSettings s;
  if (const Json* v = cfg_find(ws, "user_batch_max"); v && !v->is_null()) {
    auto n = json_to_int(*v);
    if (!n && !(v->is_string() && v->get<std::string>().empty()))
      QB_LOG_WARNING(log(), "[USER_HANDLER] user_batch_max is not a number: {}; using 200", v->dump());
    long long b = n.value_or(0);
    if (b == 0) b = 200;
    s.batch_max = static_cast<std::size_t>(std::clamp<long long>(b, 1, 2000));
  }
  if (const Json* v = cfg_find(ws, "user_idle_sleep"); v && !v->is_null()) {
    auto d = json_to_double(*v);
    if (!d && !(v->is_string() && v->get<std::string>().empty()))
      QB_LOG_WARNING(log(), "[USER_HANDLER] user_idle_sleep is not a number: {}; using 0.01", v->dump());
    double x = d && std::isfinite(*d) ? *d : 0.0;
    if (x == 0) x = 0.01;
    s.idle_sleep = std::clamp(x, 0.0, 1.0);
  }
  s.delegate = cfg_get<bool>(ws, "delegate_order_trade_update_in_ws", false);
  return s;
}

}  // namespace

asio::awaitable<void> user_update_handler(std::shared_ptr<RuntimeStore> store, UserEventHandlerFn handle_user_update,
                                          Clock& clock) {
  QB_LOG_INFO(log(), "[USER_HANDLER] started");
  std::shared_ptr<UserQueue> queue;
  if (auto* q = store->get<std::shared_ptr<UserQueue>>(store_keys::USER_QUEUE)) queue = *q;
  if (!queue) {
    QB_LOG_ERROR(log(), "[USER_HANDLER] user_queue недоступна - обработчик не запущен.");
    co_return;
  }
  const UserSettings st = read_user_settings(CONFIG());
  if (!store->has_value(store_keys::USER_EVENTS_COUNT)) store->set<long long>(store_keys::USER_EVENTS_COUNT, 0);

  for (;;) {
    bool failed = false;
    try {
      auto batch = co_await queue->get_batch(st.batch_max);
      store->set<double>(store_keys::LAST_USER_EVENT_TS, clock.now_seconds());
      store->set<long long>(store_keys::USER_EVENTS_COUNT,
                            store->get_or<long long>(store_keys::USER_EVENTS_COUNT, 0) +
                                static_cast<long long>(batch.size()));
      if (!handle_user_update) continue;
      for (const auto& item : batch) {
        const Json event = normalize_user_event(item);
        if (!event.is_object()) continue;
        const std::string type = user_loop_event_type(event);
        if (st.delegate && is_order_event_type(type)) continue;
        try {
          co_await handle_user_update(event);
        } catch (const std::exception& e) {
          if (is_operation_aborted(std::current_exception())) throw;
          QB_LOG_ERROR(log(), "[USER_HANDLER] Ошибка обработки user-event (e={}): {}", type, e.what());
        }
      }
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) {
        QB_LOG_INFO(log(), "[WEBSOCKET_DEBUG] Обработчик User data handler отменен.");
        co_return;
      }
      QB_LOG_ERROR(log(), "[USER_HANDLER] Ошибка: {}", e.what());
      failed = true;
    }
    if (failed) {
      try {
        co_await clock.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(st.idle_sleep)));
      } catch (const std::exception&) {
        QB_LOG_INFO(log(), "[WEBSOCKET_DEBUG] Обработчик User data handler отменен.");
        co_return;
      }
    }
  }
}

}  // namespace qb
