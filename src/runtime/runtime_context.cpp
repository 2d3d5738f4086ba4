/*
 * Finds or creates the shared runtime store inside the Telegram bot data and reports how
 * completely a start has filled it. The Application and Context overloads of ensure_app_store hand
 * their bot data to the pointer overload, which does the work, while find_app_store only looks.
 * The report takes a store and a key list, by default the required keys, and sorts each distinct
 * key into present or missing.
 */
#include "runtime/runtime_context.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qb {

const std::vector<std::string>& RUNTIME_STORE_KEYS() {
  namespace k = store_keys;
  // Built on the first call and kept until exit, so callers may hold the reference. The list is
  // kept by hand: a key added to store_keys has to be added here too.
  static const std::vector<std::string> keys = {
      k::TELEGRAM_APP, k::EXCHANGE, k::BINANCE_FUTURES, k::BINANCE_CLIENT, k::DATA_HANDLER, k::POSITION_TRACKER,
      k::ORDER_MANAGER, k::ML_MANAGER, k::STRATEGY, k::WEBSOCKET_MANAGER, k::SYMBOL_PERF_MANAGER, k::LLM_AUTOTUNER,
      k::LLM_AUTOTUNER_LAST_RUN, k::AI_PREFLIGHT, k::AI_SERVICE_CLIENT, k::RUNTIME_CONTRACT, k::START_TRADING_FUNC, k::STOP_TRADING_FUNC,
      k::ADD_SYMBOLS_FUNC, k::STOP_ONE_SYMBOL_FUNC, k::RESTART_WS_MANAGER, k::SET_RUNTIME_CARDS_MODE_FUNC,
      k::CLOSE_ONE_POSITION_FUNC, k::KLINE_QUEUE, k::USER_QUEUE, k::BACKGROUND_TASKS, k::WS_WATCHDOG_TASK,
      k::WEBSOCKET_TASK, k::WS_RESTART_LOCK, k::START_TASK, k::START_IN_PROGRESS, k::START_STARTED_AT, k::IS_TRADING,
      k::STOP_IN_PROGRESS, k::ACTIVE_TRADING_SYMBOLS, k::ENTRY_TF, k::DATA_BASE_TF, k::RUNTIME_BASE_CONFIG,
      k::RUNTIME_CONFIG, k::RUNTIME_APPLY_SYMBOL_CARDS, k::ML_MISSING_RUNTIME_SYMBOLS, k::LAST_KLINE_DT,
      k::LAST_USER_EVENT_TS, k::KLINE_EVENTS_COUNT, k::USER_EVENTS_COUNT, k::KLINE_RUNTIME_HB_TS,
      k::WS_WATCHDOG_LAST_RESTART_TS, k::UNIVERSE_MARKET_SNAPSHOT, k::MARKET_SNAPSHOT,
      k::UNIVERSE_MARKET_SNAPSHOT_RAW, k::UNIVERSE_MARKET_SNAPSHOT_TS, k::UNIVERSE_MARKET_STATS_PORT,
      k::UNIVERSE_MARKET_STATS_LAST, k::SYMBOL_RUNTIME_CACHE};
  return keys;
}

const std::vector<std::string>& RUNTIME_REQUIRED_KEYS() {
  // These are literal texts rather than store_keys constants, so changing a constant's text means
  // changing it here as well, or the report looks for the old key.
  static const std::vector<std::string> keys = {
      "telegram_app",        "data_handler",      "position_tracker",  "order_manager",
      "ml_manager",          "strategy",          "websocket_manager", "symbol_perf_manager",
      "start_trading_func",  "stop_trading_func", "add_symbols_func",  "stop_one_symbol_func",
      "restart_ws_manager",  "kline_queue",       "user_queue",        "background_tasks"};
  return keys;
}

Json RuntimeContractReport::as_dict() const {
  return Json{{"present_keys", present_keys},
              {"missing_keys", missing_keys},
              {"total_keys", total_keys},
              {"is_ready", is_ready()}};
}

namespace {
using text::trim;
}  // namespace

RuntimeContractReport build_runtime_contract_report(const telegram::DataMap& store,
                                                    const std::vector<std::string>& required_keys) {
  RuntimeContractReport r;
  std::set<std::string> seen;
  for (const auto& raw : required_keys) {
    const std::string key = trim(raw);
    // Trimming comes before the duplicate check: "strategy", " strategy " and "" count as one key.
    if (key.empty() || !seen.insert(key).second) continue;
    // A key stored as null lands in missing, just like an absent one.
    if (store.has_value(key)) r.present_keys.push_back(key);
    else r.missing_keys.push_back(key);
  }
  std::sort(r.present_keys.begin(), r.present_keys.end());
  std::sort(r.missing_keys.begin(), r.missing_keys.end());
  // Equals present plus missing. An empty key list gives 0, and the report then counts as ready.
  r.total_keys = static_cast<int>(seen.size());
  return r;
}

RuntimeContractReport build_runtime_contract_report(const telegram::DataMap& store) {
  return build_runtime_contract_report(store, RUNTIME_REQUIRED_KEYS());
}

std::shared_ptr<RuntimeStore> ensure_app_store(telegram::DataMap* bot_data, const std::string& store_key) {
  if (!bot_data) throw std::invalid_argument("Runtime store requires an object with bot_data mapping");
  // An entry that holds a null pointer is treated as no store and replaced below.
  if (auto* existing = bot_data->get<std::shared_ptr<RuntimeStore>>(store_key))
    if (*existing) return *existing;
  // The bot data keeps its own reference, so the store outlives the caller's pointer.
  return bot_data->set(store_key, std::make_shared<RuntimeStore>());
}

std::shared_ptr<RuntimeStore> ensure_app_store(telegram::Application& app, const std::string& store_key) {
  return ensure_app_store(&app.bot_data(), store_key);
}

std::shared_ptr<RuntimeStore> ensure_app_store(telegram::Context& ctx, const std::string& store_key) {
  return ensure_app_store(&ctx.bot_data, store_key);
}

std::shared_ptr<RuntimeStore> find_app_store(const telegram::DataMap& bot_data, const std::string& store_key) {
  // Null can also mean that the entry exists but holds an empty pointer.
  if (const auto* existing = bot_data.get<std::shared_ptr<RuntimeStore>>(store_key)) return *existing;
  return nullptr;
}

}  // namespace qb
