#pragma once
// The order manager: turns strategy signals into sized, protected positions and accounts for
// their closes. A facade and the trading layer's composition root: it owns the trading components
// (trading/<component>/), builds each from its own Deps (what it calls of the others, wired here)
// and keeps the entry points the bot, the backtest, the stream and the Telegram layer call.
#include "accounting/position_record.hpp"
#include "market/user_event_router.hpp"
#include "market/user_stream_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "signals/signal_record.hpp"
#include "trading/lifecycle/close_types.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <memory>
#include <optional>
#include <string>

namespace qb {

class FuturesClient;
class GPTGuard;
class DataHandler;
class PositionTracker;
class RuntimeStore;
class SymbolPerformanceManager;
namespace frame {
class Frame;
}
namespace telegram {
class Application;
}

class PositionBook;
class TradeJournal;
class ExchangeSession;
class OperatorNotices;
class VoiceAnnouncer;
class OpenGuard;
class RejectedSignalObserver;
class TradePlanner;
class EntryExecutor;
class EntryClose;
class EntryNotices;
class ProtectionManager;
class OrderEvents;
class CloseManager;
class Reconciler;

class OrderManager : public OrderEventSink {
 public:
  // `config` null: the process-wide CONFIG; an empty chosen mapping: a mapping of the manager's own.
  // `manage_position_callback` (tests): what a started position monitor runs instead of its task.
  // Throws when a top-level whole-number setting (max_open_orders_global, max_orders_per_coin,
  // closeall_concurrency, default_recv_window_ms) cannot be read as a number.
  OrderManager(DataHandler* data_handler, PositionTracker* position_tracker, Json* config = nullptr,
               std::shared_ptr<spdlog::logger> logger_adapter = nullptr, bool is_backtest = false,
               ManagePositionCallback manage_position_callback = nullptr,
               telegram::Application* telegram_app = nullptr, SymbolPerformanceManager* symbol_perf_manager = nullptr);
  ~OrderManager() override;
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  // ---- the program's entry points ----------------------------------------------------------------
  // One strategy signal to at most one filled, registered and protected position.
  boost::asio::awaitable<void> place_trade(std::shared_ptr<FuturesClient> client, const SignalRecord& signal,
                                           std::shared_ptr<const frame::Frame> df_slice = nullptr);
  // A signal given as a mapping of the record's fields (tools and tests).
  boost::asio::awaitable<void> place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                                           std::shared_ptr<const frame::Frame> df_slice = nullptr);
  // The sized trade plan of one signal (live and backtest), or the rule that refused it (neither:
  // the guard vetoed it).
  boost::asio::awaitable<PlanOutcome> _calculate_trade_parameters(
      std::shared_ptr<FuturesClient> client, Json& signal, const frame::Frame* df_slice, bool is_backtest = false);
  // User-data stream events (a queue item, a mapping, JSON text). Never throws.
  boost::asio::awaitable<void> handle_user_update(const UserStreamEvent& item);
  boost::asio::awaitable<void> handle_user_update(const Json& item);
  boost::asio::awaitable<void> _handle_order_trade_update(const Json& event) override;
  std::string order_state(const std::string& symbol, int64_t order_id,
                          const std::string& client_order_id) const override;
  boost::asio::awaitable<void> user_stream_connected() override;
  // The per-position monitor (break-even, trailing, take-profit removal).
  boost::asio::awaitable<void> manage_position_task(std::string position_key);
  // The bot's own quantity of the symbol; `scope` WholeSymbol: everything the exchange holds on it
  // (an operator's explicit close), the bot's part booked.
  boost::asio::awaitable<bool> close_position_by_symbol(std::string symbol, std::string reason = "Остановка торговли",
                                                        std::shared_ptr<FuturesClient> client = nullptr,
                                                        CloseScope scope = CloseScope::BotQuantity);
  boost::asio::awaitable<void> close_all_open_positions(std::string reason = "Закрытие всех позиций",
                                                        std::optional<bool> allow_charts = std::nullopt);
  // Startup sync with the exchange account, the check after a stream gap, and its periodic loop.
  boost::asio::awaitable<void> sync_open_positions();
  boost::asio::awaitable<void> reconcile_positions_with_exchange();
  boost::asio::awaitable<void> reconcile_loop();
  // Closes the session's clients (the bot's stop). Never throws.
  boost::asio::awaitable<void> _close_shared_client();
  // The bot's stop, before the clients close: no new entry, and up to `limit` for the entries in
  // flight to settle and be protected; what could not be is named in the log and the log chat.
  boost::asio::awaitable<void> settle_entries_for_stop(std::chrono::milliseconds limit);

  // ---- what the owner sets -----------------------------------------------------------------------
  const Json& cfg() const { return *given_.config; }
  // The running configuration (a reload); the settings read at construction stay in force.
  void set_config(Json* config);
  // Time source for sleeps, wall-clock milliseconds and the throttled-log gate (tests: ManualClock).
  void set_clock(Clock& clock) { given_.clock = &clock; }
  Clock& clock() const { return *given_.clock; }
  void set_app_data(RuntimeStore* store) { given_.app_data = store; }
  void set_data_handler(DataHandler* data_handler) { given_.data_handler = data_handler; }
  void set_symbol_perf_manager(SymbolPerformanceManager* m) { given_.symbol_perf_manager = m; }
  // Tests: what a started position monitor runs instead of manage_position_task.
  void set_manage_position_callback(ManagePositionCallback cb);
  // The guard the trade plan asks (null: none); `follow_installs` false keeps it (backtests).
  void set_gpt_guard(GPTGuard* guard, bool follow_installs = true);
  // The stop-fill model of backtest sizing.
  void set_stop_fill_sizing(StopFillSizing sizing);
  bool is_backtest() const { return given_.is_backtest; }
  PositionTracker* position_tracker() const { return given_.position_tracker; }
  DataHandler* data_handler() const { return given_.data_handler; }
  const std::shared_ptr<spdlog::logger>& logger() const { return given_.logger; }

  // ---- the components ----------------------------------------------------------------------------
  PositionBook& book() const { return *book_; }
  TradeJournal& journal() const { return *journal_; }
  ExchangeSession& session() const { return *session_; }
  OperatorNotices& notices() const { return *notices_; }
  VoiceAnnouncer& voice() const { return *voice_; }
  OpenGuard& open_guard() const { return *open_guard_; }
  RejectedSignalObserver& rejected_signal_observer() const { return *observer_; }
  TradePlanner& planner() const { return *planner_; }
  EntryExecutor& entry() const { return *entry_; }
  EntryClose& entry_close() const { return *entry_close_; }
  EntryNotices& entry_notices() const { return *entry_notices_; }
  ProtectionManager& protection() const { return *protection_; }
  OrderEvents& events() const { return *events_; }
  CloseManager& closes() const { return *closes_; }
  Reconciler& reconciler() const { return *reconciler_; }

 private:
  // One per component: builds it from what it is given and its settings read from `cfg`.
  template <class D>
  void give_common(D& d);
  void wire_journal(const Json& cfg);
  void wire_open_guard(const Json& cfg);
  void wire_session(const Json& cfg);
  void wire_notices(const Json& cfg);
  void wire_observer(const Json& cfg);
  void wire_planner(const Json& cfg);
  void wire_entry(const Json& cfg);
  void wire_entry_notices(const Json& cfg);
  void wire_protection(const Json& cfg);
  void wire_events(const Json& cfg);
  void wire_closes(const Json& cfg);
  void wire_reconciler(const Json& cfg);

  // What the manager was built with or given later; the components read it through their Deps.
  struct Given {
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
  };
  Given given_;
  Json own_config_ = Json::object();
  std::unique_ptr<PositionBook> book_;
  std::unique_ptr<TradeJournal> journal_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  std::unique_ptr<VoiceAnnouncer> voice_;
  std::unique_ptr<OpenGuard> open_guard_;
  std::unique_ptr<RejectedSignalObserver> observer_;
  std::unique_ptr<TradePlanner> planner_;
  std::unique_ptr<EntryExecutor> entry_;
  std::unique_ptr<EntryClose> entry_close_;
  std::unique_ptr<EntryNotices> entry_notices_;
  std::unique_ptr<ProtectionManager> protection_;
  std::unique_ptr<OrderEvents> events_;
  std::unique_ptr<CloseManager> closes_;
  std::unique_ptr<Reconciler> reconciler_;
};

}  // namespace qb
