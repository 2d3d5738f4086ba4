#include "trading/order_manager.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace qb {

namespace {

// Top-level whole number: absent or null gives the default; anything unreadable stops construction.
int64_t top_level_int(const Json& cfg, const char* key, int64_t fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  auto v = json_to_int(*it);
  if (!v) throw std::invalid_argument(fmt::format("invalid literal for int() for '{}': {}", key, it->dump()));
  return *v;
}

const Json& section(const Json& parent, const char* key) {
  static const Json empty = Json::object();
  if (!parent.is_object()) return empty;
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty;
  return *it;
}

// A whole-number setting: a fraction truncated, an unreadable value giving the default, then the floor.
int64_t bounded_int(const Json& node, const char* key, int64_t fallback, int64_t floor) {
  int64_t v = fallback;
  auto it = node.find(key);
  if (it != node.end() && !it->is_null()) {
    if (auto x = json_to_int(*it)) v = *x;
  }
  return std::max(v, floor);
}

std::mutex& throttle_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, double>& throttled_log_ts() {
  static std::map<std::string, double> m;  // _THROTTLED_LOG_TS
  return m;
}

}  // namespace

OrderManager::OrderManager(DataHandler* data_handler_, PositionTracker* position_tracker_, Json* config_,
                           std::shared_ptr<spdlog::logger> logger_adapter, bool is_backtest_,
                           ManagePositionCallback manage_position_callback_, telegram::Application* telegram_app_,
                           SymbolPerformanceManager* symbol_perf_manager_)
    : data_handler(data_handler_),
      position_tracker(position_tracker_),
      logger(logger_adapter ? std::move(logger_adapter) : get_logger("OrderManager")),
      telegram_app(telegram_app_),
      symbol_perf_manager(symbol_perf_manager_),
      manage_position_callback(std::move(manage_position_callback_)),
      is_backtest(is_backtest_) {
  // 1. Configuration: the given mapping, else CONFIG; an empty one becomes a mapping of our own.
  Json* chosen = config_;
  if (!chosen) {
    try {
      chosen = &CONFIG();
    } catch (...) {
      chosen = nullptr;
    }
  }
  if (!chosen || !chosen->is_object() || chosen->empty()) chosen = &own_config_;
  config = chosen;
  const Json& cfg = *config;

  // 2. Intent journal (live only: a backtest never touches the live journal's files).
  if (!is_backtest) {
    try {
      std::string path = cfg_get<std::string>(cfg, "runtime.intent_db_path", TradeIntentStore::DEFAULT_PATH);
      if (path.empty()) path = TradeIntentStore::DEFAULT_PATH;
      intent_store = std::make_unique<TradeIntentStore>(path, logger);
    } catch (const std::exception& e) {
      logger->warn("[INTENT] init failed: {}", e.what());
      intent_store.reset();
    }
  }

  // 3. Limits, timers, client fields, maps.
  max_open_orders_global = top_level_int(cfg, "max_open_orders_global", 20);
  max_orders_per_coin = top_level_int(cfg, "max_orders_per_coin", 10);
  closeall_concurrency = top_level_int(cfg, "closeall_concurrency", 3);
  order_price_validation = section(cfg, "order_price_validation");

  // 4. Section orders: the open guard.
  const Json& orders = section(cfg, "orders");
  OpenGuard::Settings gs;
  if (!orders.contains("symbol_open_cooldown_sec")) {
    logger->debug("[CONFIG] orders.symbol_open_cooldown_sec is missing; using default=20");
    gs.symbol_open_cooldown_sec = 20;
  } else {
    gs.symbol_open_cooldown_sec = bounded_int(orders, "symbol_open_cooldown_sec", 20, 0);
  }
  if (!orders.contains("allow_pyramiding")) {
    logger->debug("[CONFIG] orders.allow_pyramiding is missing; using default=False");
    gs.allow_pyramiding = false;
  } else {
    gs.allow_pyramiding = json_to_bool(orders["allow_pyramiding"]).value_or(false);
  }
  OpenGuard::Deps gd;
  gd.config = [this]() -> const Json& { return this->cfg(); };
  gd.clock = [this]() -> Clock& { return clock(); };
  gd.tracker = [this] { return position_tracker; };
  gd.logger = logger;
  open_guard_ = std::make_unique<OpenGuard>(std::move(gd), gs);

  // 5. Exchange session, operator notices and the rejected-signal observer.
  ExchangeSession::Deps sd;
  sd.config = [this]() -> const Json& { return this->cfg(); };
  sd.clock = [this]() -> Clock& { return clock(); };
  sd.logger = logger;
  ExchangeSession::Settings ss;
  ss.default_recv_window_ms = top_level_int(cfg, "default_recv_window_ms", 5000);
  session_ = std::make_unique<ExchangeSession>(std::move(sd), ss);
  OperatorNotices::Deps nd;
  nd.config = [this]() -> const Json& { return this->cfg(); };
  nd.clock = [this]() -> Clock& { return clock(); };
  nd.logger = logger;
  notices_ = std::make_unique<OperatorNotices>(std::move(nd));
  voice_ = std::make_unique<VoiceAnnouncer>(VoiceAnnouncer::Deps{[this]() -> const Json& { return this->cfg(); },
                                                                 [this]() -> Clock& { return clock(); }});

  RejectedSignalObserver::Deps obs;
  obs.rest_call = [this](std::string name, Json params) {
    return session_->_rest_call_by_name(std::move(name), std::move(params));
  };
  obs.send_notice = [this](std::string text, std::string level) {
    return notices_->_tg_send_text(std::move(text), std::move(level));
  };
  obs.clock = [this]() -> Clock& { return clock(); };
  obs.code_dir = [] { return get_writable_code_dir(); };
  obs.logger = logger;
  obs.is_backtest = is_backtest;
  rejected_signal_observer =
      std::make_unique<RejectedSignalObserver>(std::move(obs), RejectedSignalObserverSettings::from_config(cfg));

  // 6. The entry routine's own closes are booked by the close finalization, as manual exits.
  entry_close_booking = [this](EntryCloseBooking b) {
    return _finalize_position_from_order_fill(b.position_key, b.symbol, b.filled_qty, b.exit_price, b.when, b.reason,
                                              b.order_id, b.full_close, std::nullopt, "manual");
  };
}

OrderManager::~OrderManager() = default;

AsyncMutex& OrderManager::_symbol_lock(const std::string& symbol) {
  auto& slot = _symbol_locks[symbol];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return *slot;
}

boost::asio::awaitable<void> OrderManager::_close_shared_client() { return session_->_close_shared_client(); }

bool OrderManager::_should_emit_throttled_log(const std::string& key, const Json& interval_sec, const Clock& clock) {
  double interval = 0.0;
  if (auto v = json_to_double(interval_sec)) interval = *v;
  return _should_emit_throttled_log(key, interval, clock);
}

bool OrderManager::_should_emit_throttled_log(const std::string& key, double interval_sec, const Clock& clock) {
  if (!(interval_sec > 0)) return true;
  const double now =
      std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
  std::lock_guard lk(throttle_mutex());
  auto& map = throttled_log_ts();
  auto it = map.find(key);
  // A key never logged before is due, whatever the clock reads.
  if (it != map.end() && now - it->second < interval_sec) return false;
  map[key] = now;
  return true;
}

boost::asio::awaitable<std::optional<std::string>> OrderManager::_intent_create(TradeIntentPlan plan) {
  if (is_backtest || !intent_store) co_return std::nullopt;
  std::optional<std::string> id;
  std::string error;
  auto aw = intent_store->create_intent(std::move(plan));
  try {
    id = co_await std::move(aw);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!id) logger->debug("[INTENT] create_intent skipped: {}", error);
  co_return id;
}

boost::asio::awaitable<bool> OrderManager::_intent_op(const char* what,
                                                      std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op) {
  if (is_backtest || !intent_store || !op) co_return false;
  bool ok = false;
  std::string error;
  boost::asio::awaitable<void> aw;
  try {
    aw = op(*intent_store);
  } catch (const std::exception& e) {
    error = e.what();
  }
  try {
    if (aw.valid()) {
      co_await std::move(aw);
      ok = true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) logger->debug("[INTENT] {} skipped: {}", what, error);
  co_return ok;
}

}  // namespace qb
