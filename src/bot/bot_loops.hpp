#pragma once
// The bot's background loops: kline and user-event consumers, stream restart, stream watchdog and
// the auto-tuner loop. They share the runtime store; value types of the keys they use:
//   is_trading bool; active_trading_symbols std::set<std::string>; entry_tf std::string;
//   ml_missing_runtime_symbols std::set<std::string>; last_kline_dt, last_user_event_ts,
//   ws_watchdog_last_restart_ts, kline_runtime_hb_ts double (epoch seconds);
//   kline_events_count, user_events_count long long; kline_queue std::shared_ptr<KlineQueue>;
//   user_queue std::shared_ptr<UserQueue>; websocket_manager std::shared_ptr<WebSocketManager>;
//   websocket_task, ws_watchdog_task TaskHandle; ws_restart_lock std::shared_ptr<AsyncMutex>;
//   background_tasks BackgroundTasks; restart_ws_manager RestartWsFn;
//   llm_autotuner std::shared_ptr<AutoTunerPort>; llm_autotuner_last_run Json;
//   close_one_position_func CloseOnePositionFn.
#include "market/market_types.hpp"
#include "market/websocket.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "runtime/runtime_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qb {

class LLMAutoTuner;
using KlineQueue = WebSocketManager::KlineQueue;
using UserQueue = WebSocketManager::UserQueue;
using BackgroundTasks = std::map<std::string, TaskHandle>;
using RestartWsFn = std::function<boost::asio::awaitable<void>(std::vector<std::string>)>;
// close_one_position_func: closes the bot's position of a symbol with a reason; true when closed.
using CloseOnePositionFn = std::function<boost::asio::awaitable<bool>(std::string symbol, std::string reason)>;

// The section the loops read their settings from: websocket_settings, else (missing or empty) websocket.
const Json& ws_settings_section(const Json& cfg);

// Epoch seconds of a store stamp (0.0 when unset).
double store_stamp(const RuntimeStore& store, const char* key);
// Trading flag and the traded symbols as the loops read them.
bool store_is_trading(const RuntimeStore& store);
std::set<std::string> store_active_symbols(const RuntimeStore& store);

// ---- kline loop ----
using KlineGroup = std::vector<KlineEvent>;
struct KlineLoopHooks {
  // The candle store's ingest of one symbol's candles (empty: no candle store).
  std::function<void(const std::string&, const KlineGroup&)> ingest;
  // The strategy's live hook (empty: no strategy).
  std::function<boost::asio::awaitable<void>(const std::string&, const KlineGroup&)> strategy;
  // Whether a model exists for symbol and entry timeframe (empty: no ML manager).
  std::function<bool(const std::string&, const std::string&)> model_exists;
  // The strategy's runtime diagnostics with a top count (empty or failing: none).
  std::function<Json(int)> diagnostics;
  // Open positions of the tracker (empty: 0).
  std::function<std::size_t()> open_positions_count;
  // Stops trading one symbol (empty: the store's stop_one_symbol_func when it is a StopSymbolFn).
  std::function<boost::asio::awaitable<void>(std::string)> stop_symbol;
};
using StopSymbolFn = std::function<boost::asio::awaitable<void>(std::string)>;

// Groups one batch: items without a symbol or (with only_closed) not closed are skipped; groups in
// the order their symbols first appear, each sorted by open time, the first candle of each open
// time kept, open time 0 dropped; empty groups are left out.
std::vector<std::pair<std::string, KlineGroup>> group_kline_batch(std::vector<KlineEvent> batch, bool only_closed);

// The heartbeat text from the strategy's diagnostics.
std::string build_runtime_heartbeat(const Json& diag, const RuntimeStore& store, std::size_t open_positions,
                                    long long processed, double now_s);

boost::asio::awaitable<void> kline_data_handler(std::shared_ptr<RuntimeStore> store, KlineLoopHooks hooks,
                                                Clock& clock = system_clock());

// ---- user-event loop ----
using UserEventHandlerFn = std::function<boost::asio::awaitable<void>(const Json&)>;
// `handle_user_update` empty: batches are dropped.
boost::asio::awaitable<void> user_update_handler(std::shared_ptr<RuntimeStore> store,
                                                 UserEventHandlerFn handle_user_update, Clock& clock = system_clock());

// ---- stream restart ----
// How the restart drives the stream manager (default: the store's WebSocketManager).
struct StreamOps {
  std::function<boost::asio::awaitable<void>(std::vector<std::string>)> start;
  std::function<boost::asio::awaitable<void>(TaskHandle, double)> stop_and_await;
};
StreamOps stream_ops_of(std::shared_ptr<WebSocketManager> manager);
boost::asio::awaitable<void> _restart_websocket_manager(std::shared_ptr<RuntimeStore> store,
                                                        std::vector<std::string> symbols,
                                                        std::optional<StreamOps> ops = std::nullopt);

// ---- watchdog ----
struct WatchdogSettings {
  double max_lag = 60.0;
  double check_every = 20.0;
  double cooldown = 180.0;
};
WatchdogSettings read_watchdog_settings(const Json& cfg);
boost::asio::awaitable<void> ws_watchdog(std::shared_ptr<RuntimeStore> store, Clock& clock = system_clock());

// ---- auto-tuner loop ----
// What the loop needs of the configuration auto-tuner.
class AutoTunerPort {
 public:
  virtual ~AutoTunerPort() = default;
  virtual bool enabled() const = 0;
  virtual bool auto_apply() const = 0;
  virtual long long interval_sec() const = 0;
  // One cycle (synchronous): ok, mode, analysis{proposal}, apply{ok, applied{proposal_id}, error}.
  virtual Json run_cycle() = 0;
  // The tuner's state and settings as /status shows them (LLMAutoTuner::status_snapshot).
  virtual Json status_snapshot() {
    return Json{{"enabled", enabled()}, {"auto_apply", auto_apply()}, {"interval_sec", interval_sec()}};
  }
};
// The configuration auto-tuner behind the port: its settings, cycle and status snapshot.
std::shared_ptr<AutoTunerPort> make_autotuner_port(std::shared_ptr<LLMAutoTuner> tuner);
boost::asio::awaitable<void> autotuner_loop(std::shared_ptr<RuntimeStore> store, Clock& clock = system_clock());

}  // namespace qb
