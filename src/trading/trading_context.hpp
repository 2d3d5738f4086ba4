#pragma once
// What the trading components share: the collaborators the order manager was built with and the
// components themselves, wired by the order manager. A component reaches the others through
// TradingPart's accessors; none keeps a copy of another's state.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <functional>
#include <memory>
#include <string>

namespace qb {

class DataHandler;
class PositionTracker;
class SymbolPerformanceManager;
class RuntimeStore;
namespace telegram {
class Application;
}

class ExchangeSession;
class OperatorNotices;
class VoiceAnnouncer;
class OpenGuard;
class RejectedSignalObserver;
class PositionBook;
class TradeJournal;
class TradePlanner;
class EntryExecutor;
class EntryNotices;
class ProtectionManager;
class OrderEvents;
class CloseManager;
class Reconciler;

// The per-position monitor started once per opened position.
using ManagePositionCallback = std::function<boost::asio::awaitable<void>(std::string position_key)>;

struct TradingContext {
  Json* config = nullptr;  // the running configuration (replaced on reload)
  DataHandler* data_handler = nullptr;
  PositionTracker* position_tracker = nullptr;
  std::shared_ptr<spdlog::logger> logger;
  telegram::Application* telegram_app = nullptr;
  SymbolPerformanceManager* symbol_perf_manager = nullptr;
  RuntimeStore* app_data = nullptr;
  ManagePositionCallback manage_position_callback;
  bool is_backtest = false;
  Clock* clock = &system_clock();

  ExchangeSession* session = nullptr;
  OperatorNotices* notices = nullptr;
  VoiceAnnouncer* voice = nullptr;
  OpenGuard* open_guard = nullptr;
  RejectedSignalObserver* observer = nullptr;
  PositionBook* book = nullptr;
  TradeJournal* journal = nullptr;
  TradePlanner* planner = nullptr;
  EntryExecutor* entry = nullptr;
  EntryNotices* entry_notices = nullptr;
  ProtectionManager* protection = nullptr;
  OrderEvents* events = nullptr;
  CloseManager* closes = nullptr;
  Reconciler* reconciler = nullptr;
};

// Base of the trading components: the shared collaborators under the names the trading code uses.
class TradingPart {
 protected:
  explicit TradingPart(TradingContext& ctx)
      : ctx_(ctx),
        logger(ctx.logger),
        position_tracker(ctx.position_tracker),
        data_handler(ctx.data_handler),
        telegram_app(ctx.telegram_app),
        symbol_perf_manager(ctx.symbol_perf_manager),
        app_data(ctx.app_data),
        manage_position_callback(ctx.manage_position_callback),
        is_backtest(ctx.is_backtest) {}
  TradingPart(const TradingPart&) = delete;
  TradingPart& operator=(const TradingPart&) = delete;
  ~TradingPart() = default;

  TradingContext& ctx_;
  std::shared_ptr<spdlog::logger>& logger;
  PositionTracker*& position_tracker;
  DataHandler*& data_handler;
  telegram::Application*& telegram_app;
  SymbolPerformanceManager*& symbol_perf_manager;
  RuntimeStore*& app_data;
  ManagePositionCallback& manage_position_callback;
  const bool& is_backtest;

  const Json& cfg() const { return *ctx_.config; }
  Clock& clock() const { return *ctx_.clock; }
  ExchangeSession& session() const { return *ctx_.session; }
  OperatorNotices& notices() const { return *ctx_.notices; }
  VoiceAnnouncer& voice() const { return *ctx_.voice; }
  OpenGuard& open_guard() const { return *ctx_.open_guard; }
  RejectedSignalObserver& observer() const { return *ctx_.observer; }
  PositionBook& book() const { return *ctx_.book; }
  TradeJournal& journal() const { return *ctx_.journal; }
  TradePlanner& planner() const { return *ctx_.planner; }
  EntryExecutor& entry() const { return *ctx_.entry; }
  EntryNotices& entry_notices() const { return *ctx_.entry_notices; }
  ProtectionManager& protection() const { return *ctx_.protection; }
  OrderEvents& events() const { return *ctx_.events; }
  CloseManager& closes() const { return *ctx_.closes; }
  Reconciler& reconciler() const { return *ctx_.reconciler; }
};

// True when a line under `key` may be logged now (at most once per interval on the monotonic
// clock; process-wide).
bool _should_emit_throttled_log(const std::string& key, const Json& interval_sec, const Clock& clock = system_clock());
bool _should_emit_throttled_log(const std::string& key, double interval_sec, const Clock& clock = system_clock());

}  // namespace qb
