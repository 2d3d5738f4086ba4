#pragma once
// The runtime store: what the running bot's parts find by key (components, control functions,
// queues, tasks, session flags, loop stamps). It lives in the Telegram application's bot data.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Keys are added by assignment; absent means "not set" and each reader applies its own default.
// A key can also be present with null (set_null), which differs from absent. A value that equals
// nullptr (an empty component pointer or function) is stored as null, so it never counts as set.
class RuntimeStore : public telegram::DataMap {
 public:
  template <class T>
  void set(const std::string& key, T value) {
    if constexpr (requires { value == nullptr; }) {
      if (value == nullptr) {
        set_null(key);
        return;
      }
    }
    DataMap::set(key, std::move(value));
  }
};

inline constexpr const char* APP_RUNTIME_KEY = "app";

// Keys of the store.
namespace store_keys {
// components
inline constexpr const char* TELEGRAM_APP = "telegram_app";
inline constexpr const char* EXCHANGE = "exchange";
inline constexpr const char* BINANCE_FUTURES = "binance_futures";
inline constexpr const char* BINANCE_CLIENT = "binance_client";
inline constexpr const char* DATA_HANDLER = "data_handler";
inline constexpr const char* POSITION_TRACKER = "position_tracker";
inline constexpr const char* ORDER_MANAGER = "order_manager";
inline constexpr const char* ML_MANAGER = "ml_manager";
inline constexpr const char* STRATEGY = "strategy";
inline constexpr const char* WEBSOCKET_MANAGER = "websocket_manager";
inline constexpr const char* SYMBOL_PERF_MANAGER = "symbol_perf_manager";
inline constexpr const char* LLM_AUTOTUNER = "llm_autotuner";
inline constexpr const char* LLM_AUTOTUNER_LAST_RUN = "llm_autotuner_last_run";
inline constexpr const char* AI_PREFLIGHT = "ai_preflight";
inline constexpr const char* AI_SERVICE_CLIENT = "ai_service_client";  // std::shared_ptr<AIServiceClient>
inline constexpr const char* RUNTIME_CONTRACT = "runtime_contract";
// control functions
inline constexpr const char* START_TRADING_FUNC = "start_trading_func";
inline constexpr const char* STOP_TRADING_FUNC = "stop_trading_func";
inline constexpr const char* ADD_SYMBOLS_FUNC = "add_symbols_func";
inline constexpr const char* STOP_ONE_SYMBOL_FUNC = "stop_one_symbol_func";
inline constexpr const char* RESTART_WS_MANAGER = "restart_ws_manager";
inline constexpr const char* SET_RUNTIME_CARDS_MODE_FUNC = "set_runtime_cards_mode_func";
inline constexpr const char* CLOSE_ONE_POSITION_FUNC = "close_one_position_func";
// queues, tasks and the lock
inline constexpr const char* KLINE_QUEUE = "kline_queue";
inline constexpr const char* USER_QUEUE = "user_queue";
inline constexpr const char* BACKGROUND_TASKS = "background_tasks";
inline constexpr const char* WS_WATCHDOG_TASK = "ws_watchdog_task";
inline constexpr const char* WEBSOCKET_TASK = "websocket_task";
inline constexpr const char* WS_RESTART_LOCK = "ws_restart_lock";
inline constexpr const char* START_TASK = "start_task";
inline constexpr const char* START_IN_PROGRESS = "start_in_progress";
inline constexpr const char* START_STARTED_AT = "start_started_at";
// trading session state
inline constexpr const char* IS_TRADING = "is_trading";
inline constexpr const char* STOP_IN_PROGRESS = "stop_in_progress";
inline constexpr const char* ACTIVE_TRADING_SYMBOLS = "active_trading_symbols";
inline constexpr const char* ENTRY_TF = "entry_tf";
inline constexpr const char* DATA_BASE_TF = "data_base_tf";
inline constexpr const char* RUNTIME_BASE_CONFIG = "runtime_base_config";
inline constexpr const char* RUNTIME_CONFIG = "runtime_config";
inline constexpr const char* RUNTIME_APPLY_SYMBOL_CARDS = "runtime_apply_symbol_cards";
inline constexpr const char* ML_MISSING_RUNTIME_SYMBOLS = "ml_missing_runtime_symbols";
// loop stamps and counters
inline constexpr const char* LAST_KLINE_DT = "last_kline_dt";
inline constexpr const char* LAST_USER_EVENT_TS = "last_user_event_ts";
inline constexpr const char* KLINE_EVENTS_COUNT = "kline_events_count";
inline constexpr const char* USER_EVENTS_COUNT = "user_events_count";
inline constexpr const char* KLINE_RUNTIME_HB_TS = "kline_runtime_hb_ts";
inline constexpr const char* WS_WATCHDOG_LAST_RESTART_TS = "ws_watchdog_last_restart_ts";
// AI dialog caches
inline constexpr const char* UNIVERSE_MARKET_SNAPSHOT = "universe_market_snapshot";
inline constexpr const char* MARKET_SNAPSHOT = "market_snapshot";
inline constexpr const char* UNIVERSE_MARKET_SNAPSHOT_RAW = "universe_market_snapshot_raw";
inline constexpr const char* UNIVERSE_MARKET_SNAPSHOT_TS = "universe_market_snapshot_ts";
inline constexpr const char* UNIVERSE_MARKET_STATS_PORT = "universe_market_stats_port";
inline constexpr const char* UNIVERSE_MARKET_STATS_LAST = "universe_market_stats_last";
inline constexpr const char* SYMBOL_RUNTIME_CACHE = "symbol_runtime_cache";
}  // namespace store_keys

// Every key of the store, in table order.
const std::vector<std::string>& RUNTIME_STORE_KEYS();
// The keys a complete start must have filled (16, in order).
const std::vector<std::string>& RUNTIME_REQUIRED_KEYS();

struct RuntimeContractReport {
  std::vector<std::string> present_keys;  // sorted
  std::vector<std::string> missing_keys;  // sorted
  int total_keys = 0;                     // distinct required keys
  bool is_ready() const { return missing_keys.empty(); }
  // {"present_keys": [...], "missing_keys": [...], "total_keys": n, "is_ready": b}
  Json as_dict() const;
};

// Keys are trimmed, blank ones dropped, repeats dropped; present = held with a non-null value.
RuntimeContractReport build_runtime_contract_report(const telegram::DataMap& store,
                                                    const std::vector<std::string>& required_keys);
RuntimeContractReport build_runtime_contract_report(const telegram::DataMap& store);

// The store under `store_key` of the bot data, created (replacing a value of another kind) when
// missing. A null bot data throws std::invalid_argument.
std::shared_ptr<RuntimeStore> ensure_app_store(telegram::DataMap* bot_data, const std::string& store_key = APP_RUNTIME_KEY);
std::shared_ptr<RuntimeStore> ensure_app_store(telegram::Application& app, const std::string& store_key = APP_RUNTIME_KEY);
std::shared_ptr<RuntimeStore> ensure_app_store(telegram::Context& ctx, const std::string& store_key = APP_RUNTIME_KEY);

// The store when the bot data holds one, else null (nothing is created).
std::shared_ptr<RuntimeStore> find_app_store(const telegram::DataMap& bot_data,
                                             const std::string& store_key = APP_RUNTIME_KEY);

}  // namespace qb
