#include "bot/bot_loops.hpp"

#include "bot/runtime_text.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "bot/bot_detail.hpp"
#include "platform/base/log.hpp"
#include "runtime/telegram_logger.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

namespace qb {

using bot_detail::log;
using bot_detail::secs;

namespace {

asio::awaitable<void> run_manager(std::shared_ptr<WebSocketManager> m, std::vector<std::string> symbols) {
  co_await m->start(std::move(symbols));
}

asio::awaitable<void> stop_manager(std::shared_ptr<WebSocketManager> m, TaskHandle task, double limit) {
  co_await m->stop_and_await(std::move(task), limit);
}

std::string hms(double epoch_s) {
  if (epoch_s <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(epoch_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

StreamOps stream_ops_of(std::shared_ptr<WebSocketManager> manager) {
  StreamOps ops;
  if (!manager) return ops;
  ops.start = [manager](std::vector<std::string> s) { return run_manager(manager, std::move(s)); };
  ops.stop_and_await = [manager](TaskHandle t, double limit) { return stop_manager(manager, std::move(t), limit); };
  return ops;
}

asio::awaitable<void> _restart_websocket_manager(std::shared_ptr<RuntimeStore> store, std::vector<std::string> symbols,
                                                 std::optional<StreamOps> ops) {
  QB_LOG_INFO(log(), "[WS] Безопасный перезапуск WebSocket Manager… ({} инструментов)", symbols.size());
  std::shared_ptr<AsyncMutex> lock;
  if (auto* l = store->get<std::shared_ptr<AsyncMutex>>(store_keys::WS_RESTART_LOCK); l && *l) lock = *l;
  if (!lock) {
    lock = std::make_shared<AsyncMutex>();
    store->set(store_keys::WS_RESTART_LOCK, lock);
  }
  auto guard = co_await lock->lock();

  if (!ops) {
    std::shared_ptr<WebSocketManager> manager;
    if (auto* m = store->get<std::shared_ptr<WebSocketManager>>(store_keys::WEBSOCKET_MANAGER)) manager = *m;
    ops = stream_ops_of(manager);
  }
  const bool have_manager = static_cast<bool>(ops->start);

  TaskHandle running;
  if (auto* t = store->get<TaskHandle>(store_keys::WEBSOCKET_TASK)) running = *t;
  if (have_manager && running.valid() && !running.done() && ops->stop_and_await) {
    try {
      co_await ops->stop_and_await(running, 8.0);
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      QB_LOG_DEBUG(log(), "[WS] websocket manager restart cleanup finished with error: {}", e.what());
    }
  }
  store->set_null(store_keys::WEBSOCKET_TASK);

  if (symbols.empty()) {
    send_telegram_log(_rt("⚠️ Список монет для отслеживания пуст. WebSocket остановлен.",
                          "⚠️ Symbol list for monitoring is empty. WebSocket has been stopped."),
                      "WARNING");
    co_return;
  }
  if (!have_manager) {
    QB_LOG_ERROR(log(), "[WS] WebSocketManager не инициализирован — перезапуск невозможен.");
    send_telegram_log(_rt("❌ Ошибка: WebSocketManager не инициализирован. Перезапуск невозможен.",
                          "❌ Error: WebSocketManager is not initialized. Restart is not possible."),
                      "CRITICAL");
    co_return;
  }
  try {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = symbols.size();
    TaskHandle task = spawn_task(ex, ops->start(std::move(symbols)), "websocket_manager");
    store->set(store_keys::WEBSOCKET_TASK, task);
    send_telegram_log(fmt::format(fmt::runtime(_rt("🔌 WS перезапущен. Подписки: {} инструментов.",
                                                   "🔌 WS restarted. Subscriptions: {} instruments.")),
                                  n),
                      "INFO");
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_ERROR(log(), "[WS] Ошибка при старте WebSocketManager: {}", e.what());
    send_telegram_log(fmt::format(fmt::runtime(_rt("❌ Ошибка старта WS: {}", "❌ WS start error: {}")), e.what()),
                      "CRITICAL");
  }
}

WatchdogSettings read_watchdog_settings(const Json& cfg) {
  const Json& ws = ws_settings_section(cfg);
  WatchdogSettings s;
  double lag = cfg_get<double>(ws, "max_processing_lag_sec", 60.0);
  if (!std::isfinite(lag) || lag <= 0) lag = 60.0;
  s.max_lag = lag;
  s.check_every = std::max(5.0, lag / 3.0);
  double cd = cfg_get<double>(ws, "watchdog_restart_cooldown_sec", 3.0 * lag);
  if (!std::isfinite(cd)) cd = 3.0 * lag;
  s.cooldown = std::max(90.0, cd);
  return s;
}

asio::awaitable<void> ws_watchdog(std::shared_ptr<RuntimeStore> store, Clock& clock) {
  const WatchdogSettings st = read_watchdog_settings(CONFIG());
  QB_LOG_INFO(log(), "[WS_WATCHDOG] Запущен (max_lag={:.1f}s, check_every={:.1f}s, restart_cooldown={:.1f}s).",
              st.max_lag, st.check_every, st.cooldown);
  for (;;) {
    bool failed = false;
    try {
      co_await clock.sleep(secs(st.check_every));
      const double now = clock.now_seconds();
      const auto active = store_active_symbols(*store);
      if (!store_is_trading(*store) || active.empty()) {
        store->set<double>(store_keys::LAST_KLINE_DT, now);
        store->set<double>(store_keys::LAST_USER_EVENT_TS, now);
        continue;
      }
      const double last_k = store_stamp(*store, store_keys::LAST_KLINE_DT);
      const double last_u = store_stamp(*store, store_keys::LAST_USER_EVENT_TS);
      double ref = 0;
      const char* src = nullptr;
      if (last_k > 0) {
        ref = last_k;
        src = "kline";
      } else if (last_u > 0) {
        ref = last_u;
        src = "user";
      } else {
        continue;
      }
      const double lag = now - ref;
      if (lag <= st.max_lag) continue;
      const double last_restart = store_stamp(*store, store_keys::WS_WATCHDOG_LAST_RESTART_TS);
      if (last_restart > 0 && now - last_restart < st.cooldown) {
        QB_LOG_DEBUG(log(), "[WS_WATCHDOG] Пропуск рестарта: cooldown {:.1f}s < {:.1f}s.", now - last_restart,
                     st.cooldown);
        continue;
      }
      QB_LOG_WARNING(log(), "[WS_WATCHDOG] Лаг {:.1f}s > допустимых {:.1f}s (src={}, last_k={}, last_u={}) — перезапуск WS.",
                     lag, st.max_lag, src, hms(last_k), hms(last_u));
      store->set<double>(store_keys::LAST_KLINE_DT, now);
      store->set<double>(store_keys::LAST_USER_EVENT_TS, now);
      store->set<double>(store_keys::WS_WATCHDOG_LAST_RESTART_TS, now);
      std::vector<std::string> symbols(active.begin(), active.end());  // a set: sorted by name
      if (auto* f = store->get<RestartWsFn>(store_keys::RESTART_WS_MANAGER); f && *f) co_await (*f)(std::move(symbols));
      else co_await _restart_websocket_manager(store, std::move(symbols));
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) {
        QB_LOG_INFO(log(), "[WS_WATCHDOG] Задача вотчдога отменена.");
        co_return;
      }
      QB_LOG_ERROR(log(), "[WS_WATCHDOG] Ошибка: {}", e.what());
      failed = true;
    }
    if (failed) {
      try {
        co_await clock.sleep(std::chrono::seconds(5));
      } catch (const std::exception&) {
        QB_LOG_INFO(log(), "[WS_WATCHDOG] Задача вотчдога отменена.");
        co_return;
      }
    }
  }
}

}  // namespace qb
