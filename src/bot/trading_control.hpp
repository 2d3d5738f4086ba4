#pragma once
// Switching trading on and off: the trading start (history, ML models, active symbols, streams,
// start report), the full stop, adding symbols to a running session and stopping one symbol.
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class RuntimeStore;
class DataHandler;
class PivotBreakoutStrategy;
class OrderManager;
class WebSocketManager;
class PositionTracker;
namespace telegram {
class Bot;
}

// Value types of the session keys in the runtime store.
using ActiveSymbols = std::set<std::string>;  // active_trading_symbols
using RestartStreamsFn = std::function<boost::asio::awaitable<void>(std::vector<std::string> symbols)>;
// Control functions stored under start_trading_func, stop_trading_func, add_symbols_func,
// stop_one_symbol_func and set_runtime_cards_mode_func.
struct StartTradingArgs {
  int64_t chat_id = 0;
  bool force_retrain = false;
  std::optional<std::string> tf_override;
  std::optional<std::vector<std::string>> symbols_override;  // nullopt: the selected list
  bool apply_symbol_cards = true;
};
using StartTradingFn = std::function<boost::asio::awaitable<void>(StartTradingArgs)>;
using StopTradingFn = std::function<boost::asio::awaitable<void>(bool close_all_positions)>;
using AddSymbolsFn =
    std::function<boost::asio::awaitable<void>(std::vector<std::string> symbols, std::vector<std::string> retrain)>;
using StopOneSymbolFn = std::function<boost::asio::awaitable<void>(std::string symbol)>;
using SetRuntimeCardsModeFn = std::function<std::shared_ptr<Json>(bool apply_symbol_cards, std::optional<Json> base)>;

// What trading control works with; the orchestrator fills it once and keeps it for the process.
// Null components count as absent.
struct TradingServices {
  RuntimeStore& store;
  Json& config;                                 // CONFIG
  std::vector<std::string>& selected_symbols;  // SELECTED_SYMBOLS
  const Json& auto_sides_map;                   // AUTO_SIDES_MAP
  std::function<void()> reload_config;          // load_config(); null: no reload
  DataHandler* data_handler = nullptr;
  MLManager* ml_manager = nullptr;
  PivotBreakoutStrategy* strategy = nullptr;
  OrderManager* order_manager = nullptr;
  WebSocketManager* websocket_manager = nullptr;
  PositionTracker* position_tracker = nullptr;
  // Builds the strategy object of one training run.
  TrainingSignalSourceFactory strategy_class;
  // The Telegram application's bot (null: no application) and the long-report sender (chat, HTML).
  telegram::Bot* bot = nullptr;
  std::function<boost::asio::awaitable<void>(int64_t chat_id, std::string html)> send_long_report;
  // The log channel: (message, level).
  std::function<void(std::string_view, std::string_view)> send_log;
  // The stream restart (serialised by the store's restart lock); null: none installed.
  RestartStreamsFn restart_streams;
  // Closes every bot position: (reason, allow charts).
  std::function<boost::asio::awaitable<void>(std::string reason, bool allow_charts)> close_all_positions;
  // The stream watchdog's body; spawned as "ws_watchdog".
  std::function<boost::asio::awaitable<void>()> ws_watchdog;
  // Trainings of one add that run at once (the worker pool's size).
  std::size_t worker_pool_size = 0;  // 0: the pool's default size
  Clock* clock = nullptr;            // null: the system clock

  // Runtime configurations handed out before: kept alive, since a component in the middle of a
  // wait may still read the one it had.
  std::vector<std::shared_ptr<Json>> retired_runtime_configs;

  TradingServices(RuntimeStore& store, Json& config, std::vector<std::string>& selected_symbols,
                  const Json& auto_sides_map);
  Clock& clk() const { return clock ? *clock : system_clock(); }
};

// The trading run: a number in the store raised by every activation and every stop. A start or an
// add activates only in the run it began in.
uint64_t trading_run(const RuntimeStore& store);
void next_trading_run(RuntimeStore& store);

// Symbol preparations (history loads and model trainings of an add) running now. A stop cancels
// every one; a preparation cancelled so ends its wait at once.
class SymbolPreparations {
 public:
  struct Entry {
    TaskHandle task;
    std::shared_ptr<boost::asio::steady_timer> stopped;  // woken by cancel_all()
  };
  uint64_t add(Entry e);
  void remove(uint64_t id);
  std::size_t running() const { return entries_.size(); }
  void cancel_all();

 private:
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> entries_;
};
// The store's preparations (made on first use).
std::shared_ptr<SymbolPreparations> symbol_preparations(RuntimeStore& store);
// Runs `work` as a task registered as a preparation: true when it finished (its error rethrown),
// false when a stop cancelled it (at once: work waiting on a worker thread ends there by itself).
// A cancellation of the caller cancels the work as well.
boost::asio::awaitable<bool> run_preparation(RuntimeStore& store, boost::asio::awaitable<void> work, std::string name);

// The process-wide containers of the configuration component and load_config as the reload.
std::unique_ptr<TradingServices> make_trading_services(RuntimeStore& store);

// ML failure reason as shown in the notices (Russian in both languages).
std::string _ml_reason_human(std::string_view reason);

// An exchange symbol: upper-case Latin letters and digits, listed in the configuration's
// symbol_info. Symbols from outside input reach folder and file names only after this check.
bool is_listed_symbol(const Json& config, std::string_view symbol);

boost::asio::awaitable<void> start_trading(TradingServices& s, StartTradingArgs args);
boost::asio::awaitable<void> stop_trading(TradingServices& s, bool close_all_positions = true);
boost::asio::awaitable<void> add_symbols_to_trade(TradingServices& s, std::vector<std::string> symbols,
                                                  std::vector<std::string> retrain = {});
boost::asio::awaitable<void> stop_trade_for_symbol(TradingServices& s, std::string symbol);

// Puts the five control functions into the store; `s` must outlive the store's use of them.
void install_trading_control(TradingServices& s);

}  // namespace qb
