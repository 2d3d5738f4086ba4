#pragma once
// The order manager: turns strategy signals into sized, protected positions and accounts for
// their closes. One class; its methods live in order_manager_*.cpp files grouped by concern.
#include "accounting/position_record.hpp"
#include "market/user_event_router.hpp"
#include "market/user_stream_event.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"
#include "trading/ai_guard_call.hpp"
#include "trading/entry/open_guard.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/notices/voice_announcer.hpp"
#include "trading/observer/rejected_signal_observer.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/journal/trade_intent_store.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qb {

class DataHandler;
class GPTGuard;
class PositionTracker;
class SymbolPerformanceManager;
class RuntimeStore;
struct ProtectiveCtx;
struct TradeHistoryRow;
namespace frame {
class Frame;
}
namespace telegram {
class Application;
class Bot;
}

// ---- trade entry: working values of one place_trade call (order_manager_entry*.cpp) ----------
// What the gates and sizing hand to the execution: filters, plan, texts and the guard's key.
struct EntryWork {
  std::string symbol;
  std::string side;
  std::optional<int64_t> signal_bar_ts;  // epoch seconds
  std::optional<double> level_price;
  std::string idem_key;
  std::shared_ptr<FuturesClient> client;
  Json* signal = nullptr;
  TradeParameters params;
  std::string guard_mode;  // normalised trade-guard mode
  double tick = 0.0001;
  double step = 1.0;
  int precision = 6;
  double min_qty_cap = 0.0;
  double entry_price = 0.0;  // the signal's planned entry (re-read after a late AI answer)
  std::string qty_str;
  std::string sl_str;
  std::string tp_str;
  std::optional<std::string> intent_id;
  bool success = false;
};

// A close the entry routine made itself (the emergency close of an unprotected position), handed
// to the close finalization. `order_id` is the closing order, so its real fills and fees are booked.
struct EntryCloseBooking {
  std::string position_key;
  std::string symbol;
  double filled_qty = 0.0;
  double exit_price = 0.0;
  std::chrono::system_clock::time_point when{};
  std::string reason;
  std::optional<int64_t> order_id;
  bool full_close = true;
};

// The per-position monitor started once per opened position.
using ManagePositionCallback = std::function<boost::asio::awaitable<void>(std::string position_key)>;

class OrderManager : public OrderEventSink {
 public:
  // `config` null: the process-wide CONFIG; an empty chosen mapping: a mapping of the manager's own.
  // Throws when a top-level whole-number setting (max_open_orders_global, max_orders_per_coin,
  // closeall_concurrency, default_recv_window_ms) cannot be read as a number.
  OrderManager(DataHandler* data_handler, PositionTracker* position_tracker, Json* config = nullptr,
               std::shared_ptr<spdlog::logger> logger_adapter = nullptr, bool is_backtest = false,
               ManagePositionCallback manage_position_callback = nullptr,
               telegram::Application* telegram_app = nullptr, SymbolPerformanceManager* symbol_perf_manager = nullptr);
  ~OrderManager();
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  // ---- collaborators and configuration -------------------------------------------------------
  DataHandler* data_handler = nullptr;
  PositionTracker* position_tracker = nullptr;
  Json* config = nullptr;  // replaced by the orchestrator (runtime configuration, CONFIG)
  std::shared_ptr<spdlog::logger> logger;
  telegram::Application* telegram_app = nullptr;
  SymbolPerformanceManager* symbol_perf_manager = nullptr;
  RuntimeStore* app_data = nullptr;
  ManagePositionCallback manage_position_callback;
  bool is_backtest = false;
  std::unique_ptr<TradeIntentStore> intent_store;  // null in backtests and when the journal could not be built

  const Json& cfg() const { return *config; }
  // Time source for sleeps, wall-clock milliseconds and the throttled-log gate (tests: ManualClock).
  void set_clock(Clock& clock) { clock_ = &clock; }
  Clock& clock() const { return *clock_; }

  // ---- limits and timers -------------------------------------------------------------------------
  std::map<std::string, std::shared_ptr<AsyncMutex>> _symbol_locks;
  AsyncMutex& _symbol_lock(const std::string& symbol);  // made on first use
  int64_t max_open_orders_global = 20;
  int64_t max_orders_per_coin = 10;
  int64_t closeall_concurrency = 3;
  double _last_limit_warning_ts = 0.0;
  double _external_block_warning_interval_sec = 300.0;
  std::set<std::string> _close_text_sent_runtime;
  std::set<std::string> _close_chart_sent;
  std::set<std::string> _entry_chart_sent;
  Json order_price_validation = Json::object();

  // ---- tasks, orders and pending orders -------------------------------------------------------------
  std::map<std::string, TaskHandle> _manage_tasks;                 // position_key -> monitor task
  std::unordered_map<int64_t, std::string> _order_to_position;     // exchange order id -> position_key
  std::unordered_map<int64_t, std::string> _algo_to_position;      // algo order id -> position_key
  std::map<int64_t, Json> _pending_orders_by_id;                   // order id -> metadata (incl. "side")
  std::map<std::string, Json> _pending_orders_by_cid;              // client order id -> same metadata
  bool _mass_close_in_progress = false;
  bool _mass_close_allow_charts_runtime = false;

  // ---- open guard ------------------------------------------------------------------------------------
  std::set<std::string> _open_banners_sent;
  std::set<std::string> _entry_filled_sent;
  std::map<std::string, double> _last_open_orders_block_warn_ts;  // symbol -> last open-orders notice

  // ---- in-flight sets of the position lifecycle ----------------------------------------------------------
  std::set<std::string> _be_move_inflight;
  std::set<std::string> _sl_move_inflight;
  std::set<std::string> _sl_move_note_keys;
  std::set<std::string> _tp_cancel_inflight;
  std::set<std::string> _tp_cancel_note;
  std::set<std::string> _tp_cancel_once;
  std::set<std::string> _manual_close_inflight;
  std::set<std::string> _manual_close_done;

  // ---- rejected-signal observer (trading/observer/) ----------------------------------------------------------
  std::unique_ptr<RejectedSignalObserver> rejected_signal_observer;

  // ---- exchange session (trading/session/) -------------------------------------------------------------------
  ExchangeSession& session() const { return *session_; }
  // Closes the session's clients (the bot's stop). Never throws.
  boost::asio::awaitable<void> _close_shared_client();

  // ---- trade intent journal helpers (order_manager.cpp) --------------------------------------------------------
  // Run one journal operation; errors are logged at debug and swallowed. Nothing runs in a
  // backtest or without a store. create returns the intent id, the others whether it ran.
  boost::asio::awaitable<std::optional<std::string>> _intent_create(TradeIntentPlan plan);
  boost::asio::awaitable<bool> _intent_op(const char* what, std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op);

  // ---- module-level gate -----------------------------------------------------------------------------------------
  // True when a line under `key` may be logged now (at most once per interval on the monotonic clock).
  static bool _should_emit_throttled_log(const std::string& key, const Json& interval_sec,
                                         const Clock& clock = system_clock());
  static bool _should_emit_throttled_log(const std::string& key, double interval_sec,
                                         const Clock& clock = system_clock());

  // ---- user-data stream events (order_manager_events.cpp) ---------------------------------------------------------
  // Observer of every order, algo and trigger-reject event the handler receives (diagnostics,
  // tests); its errors are logged and never stop the handling.
  OrderEventHandler order_trade_update_target;
  // The single entry point of user-data stream events (a queue item, a mapping, JSON text): order,
  // algo and trigger-reject events go to _handle_order_trade_update, the rest is ignored. Never throws.
  boost::asio::awaitable<void> handle_user_update(const UserStreamEvent& item);
  boost::asio::awaitable<void> handle_user_update(const Json& item);
  // One user-data event mapping; acts on ORDER_TRADE_UPDATE, ALGO_UPDATE and
  // CONDITIONAL_ORDER_TRIGGER_REJECT (type from "e", else "eventType"). Logs its own errors.
  boost::asio::awaitable<void> _handle_order_trade_update(const Json& event) override;
  // "bound" for an order of a registered position, "pending" for an entry awaiting its fill, else
  // "unknown" (the stream manager's delegation debug line).
  std::string order_state(const std::string& symbol, int64_t order_id,
                          const std::string& client_order_id) const override;

  // ---- AI trade guard (order_manager_ai_guard.cpp) ------------------------------------------------------------------
  // The process-wide guard, taken once on first use unless set before (null: no guard calls).
  GPTGuard* gpt_guard = nullptr;
  bool gpt_guard_taken = false;
  // Where the guard lives; set when this manager runs elsewhere (a backtest on its pool): the
  // guard is then asked on that executor.
  std::optional<boost::asio::any_io_executor> guard_executor;
  uint64_t gpt_guard_installs_seen = 0;  // a guard installed later replaces a null one
  bool gpt_guard_follows_installs = true;  // false: the guard set by the owner stays (backtests)
  GPTGuard* _gpt_guard();
  // The last step of the trade parameter calculation: the ML summary, the guard gate, the
  // statistics and order-book contexts, the guard's verdict and the veto. Never throws; a failure
  // leaves the plan as it is (no veto, AI fields as far as they were read).
  boost::asio::awaitable<AIGuardOutcome> _ai_trade_guard_step(AIGuardPlan plan);
  // ml_info from the signal's ML fields.
  static Json _build_ml_info(const Json& signal);
  // stats_ctx from the symbol performance manager (null without one).
  Json _build_stats_ctx(const std::string& symbol, const std::string& entry_tf) const;
  // The symbol's 24-hour ticker from the client (an empty object without one or on an error).
  boost::asio::awaitable<Json> _ticker_24h_of(const std::string& symbol, std::shared_ptr<FuturesClient> client);
  // orderbook_ctx from one depth snapshot (null when the snapshot is off or in a backtest).
  boost::asio::awaitable<Json> _build_orderbook_ctx(const std::string& symbol, const std::string& side,
                                                    double entry_price, std::shared_ptr<FuturesClient> client);
  // The context of one depth answer of the futures ("fut") or spot ("spot") book.
  static Json _orderbook_ctx_from_depth(const Json& depth, const std::string& kind, const std::string& side,
                                        double entry_price, const Json& settings);

  // ---- trade entry (order_manager_entry.cpp) -------------------------------------------------------------------------
  // One signal (a mapping of the signal record's fields) to a sized trade plan, or none when a risk
  // rule or the AI guard rejects it; writes sl_reason, reject fields, ml_thr and AI fields into the
  // signal. Only the frame's last row is read (ATR columns). Throws on a signal without symbol,
  // side or a numeric price.
  boost::asio::awaitable<std::optional<TradeParameters>> _calculate_trade_parameters(
      std::shared_ptr<FuturesClient> client, Json& signal, const frame::Frame* df_slice, bool is_backtest = false);
  // Stop-fill figures of one stop on a bar (the backtest's stop-fill model).
  struct StopFillFigures {
    double fill_price = 0, slippage_pct = 0, bar_quote_volume = 0, participation_ratio = 0;
    std::string mode;
  };
  // The stop-fill model for backtest sizing, installed by the backtest layer: the quantity whose
  // modelled stop loss with both fees meets the risk (risk, entry, stop, side, bar, commission,
  // step), and the expected fill of a stop for the log (stop, side, quantity, bar, open).
  struct StopFillSizing {
    std::function<double(double, double, double, const std::string&, const frame::Frame*, double, double)> solve_qty;
    std::function<StopFillFigures(double, const std::string&, double, const frame::Frame*, double)> estimate;
  };
  StopFillSizing stop_fill_sizing;

  // ---- structure stop (order_manager_ob_stop.cpp) --------------------------------------------------------------
  // (stop, stop metadata) behind the nearest swing or an order block of section ob_stop, with
  // candles fetched now through futures_klines; the default stop when none qualifies.
  boost::asio::awaitable<std::pair<double, Json>> _compute_ob_stop_sl(std::string symbol, std::string side,
                                                                      double entry_price, double default_sl);

  // ---- operator notices (trading/notices/) ----------------------------------------------------------------------
  OperatorNotices& notices() const { return *notices_; }

  // ---- entry fill confirmation (order_manager_fill.cpp) ---------------------------------------------------------
  // Polls the order until FILLED, CANCELED, REJECTED or EXPIRED (a partial fill keeps waiting);
  // -2013 ends as EXPIRED; at the deadline PARTIALLY_FILLED when something executed, else TIMEOUT.
  boost::asio::awaitable<Json> _await_entry_fill_via_rest(std::string symbol, int64_t order_id, double timeout_s = 20.0,
                                                          double poll_interval_s = 0.25);
  // avgPrice when above 0, else cumQuote / executedQty, else 0.
  static double _order_avg_price(const Json& order);
  static Json _fill_result(const Json& raw, const std::string& status, int64_t order_id);

  // ---- open guard (trading/entry/) ---------------------------------------------------------------------------
  OpenGuard& open_guard() const { return *open_guard_; }

  // ---- sizing (order_manager_min_notional.cpp) ---------------------------------------------------------------
  // Raises the quantity to the minimum notional; refuses (with a logged reason and the notice)
  // when the raise would exceed the lot or bracket limits, or the risk or margin caps.
  MinNotionalRaise _raise_to_min_notional(const std::string& symbol, const MinNotionalInputs& in) const;

  // ---- protective orders (order_manager_protection.cpp) -------------------------------------------------------------
  // The reduce-only stop-loss (conditional algo order) and take-profit (LIMIT, or a conditional
  // algo order) of a fresh position, reusing live orders under the same client ids. Never throws.
  // With `position_key`, a reduced quantity marks the registered position needs_attention.
  boost::asio::awaitable<ProtectiveOrderIds> _place_tp_sl_orders(
      std::shared_ptr<FuturesClient> client, std::string symbol, std::string side, std::string quantity_str,
      std::string sl_price, std::optional<std::string> tp_price, std::string base_cid = {}, std::string sl_cid = {},
      std::string tp_cid = {}, std::string position_key = {});
  boost::asio::awaitable<std::optional<int64_t>> _place_protective_algo(const ProtectiveCtx& ctx, std::string kind,
                                                                       std::string cid, std::string type,
                                                                       double trigger, bool* reduced);
  // An algo order still waiting for its trigger (status NEW).
  static bool _algo_order_is_live(const Json& order);

  // ==== position lifecycle: order events, closes, stop moves, startup sync, monitor ====
  // (order_manager_events.cpp, order_manager_close*.cpp, order_manager_stops.cpp,
  // order_manager_sync.cpp, order_manager_monitor.cpp)

  // Where close rows go (null: the default trade history file).
  std::optional<std::filesystem::path> trade_history_path;
  // Replace the voice announcement and the photo delivery of a close (empty: _say_trade_close and
  // _tg_send_photo_main).
  std::function<boost::asio::awaitable<void>(std::string symbol, double pnl_net)> close_voice_hook;
  std::function<boost::asio::awaitable<void>(std::string path, std::string caption)> close_photo_hook;

  // Commission asset pair -> (stored at, epoch seconds; price).
  std::map<std::string, std::pair<double, double>> _fee_price_cache;
  // "SYMBOL:orderId" -> (ORDER_TRADE_UPDATE, deferred at epoch seconds).
  std::map<std::string, std::pair<Json, double>> _ws_deferred_otu;
  std::unordered_map<std::string, double> _ws_cum_filled_seen;
  std::map<std::string, double> _external_runtime_alert_ts;
  std::map<std::string, std::shared_ptr<AsyncMutex>> _finalize_locks;
  // Positions whose exit fees were estimated because a commission asset had no USDT price.
  std::set<std::string> _fees_approximate;

  // markPrice of the symbol; 0 when it cannot be read.
  boost::asio::awaitable<double> _mark_price(std::string symbol);
  // Cancels every open plain and algo order of the symbol and checks that none is left.
  boost::asio::awaitable<bool> cancel_all_orders_for_symbol(std::string symbol);
  // Cancels the position's own protective orders (ids, algo ids and client ids). Never throws.
  boost::asio::awaitable<void> _cancel_position_protection(const PositionRecord& rec);
  // Commission in USDT; 0 when no price is found (then *approximate is set). Never throws.
  boost::asio::awaitable<double> _convert_fee_to_usdt(double amount, std::string asset,
                                                      std::optional<double> price_hint = std::nullopt,
                                                      bool* approximate = nullptr);
  struct CloseFills {
    double qty = 0.0;
    std::optional<double> avg_price;
    double fee = 0.0;
    bool fee_approximate = false;
  };
  // The closing order's trades so far: cumulative quantity, average price, fees in USDT.
  boost::asio::awaitable<CloseFills> _wait_and_collect_close_fills(std::string symbol, std::optional<int64_t> close_order_id,
                                                                   double expected_abs_qty, double timeout_sec = 2.0,
                                                                   double poll_interval_sec = 0.2);
  // Realized PnL minus commissions of one closing order's trades.
  boost::asio::awaitable<double> _net_close_from_trades(std::string symbol, int64_t order_id, int64_t around_ms,
                                                        bool* approximate = nullptr);

  // The single close path. `exit_kind` empty: read from the reason. Never throws.
  boost::asio::awaitable<void> _finalize_position_from_order_fill(
      std::string position_key, std::string symbol, double filled_delta_qty, double exit_price, UtcTime when_dt,
      std::string reason, std::optional<int64_t> order_id, bool is_full_close,
      std::optional<double> pnl_close_override = std::nullopt, std::string exit_kind = {}, bool tp_linked = false);
  struct ResolvedReason {
    std::string reason, exit_kind;
    std::optional<std::string> detail;
  };
  static ResolvedReason _resolve_close_reason(const std::string& reason, const std::string& side,
                                              std::optional<double> entry_px, std::optional<double> exit_px,
                                              std::optional<double> sl_price, std::optional<double> tp_price,
                                              std::optional<double> pnl_total_net, std::string exit_kind = {});
  static std::string _classify_exit_kind_from_reason(const std::string& reason);
  static std::optional<double> _safe_float_or_none(const Json& v);
  struct CloseChartInput {
    std::string symbol, side, exit_kind, reason;
    std::optional<UtcTime> entry_time;
    UtcTime exit_time{};
    double entry_price = 0, exit_price = 0, sl_price = 0, tp_price = 0, pnl_net = 0;
    std::optional<double> breakout_level;
    double gross_close = 0, fee_entry = 0, fee_exit = 0, gross_total = 0;
  };
  // The close chart step of a full close (writes close_chart_sent). Never throws.
  boost::asio::awaitable<void> _close_chart_step(std::string position_key, CloseChartInput in);
  boost::asio::awaitable<void> _close_voice(std::string symbol, double pnl_net);
  // Appends a closed trade's history row; a failed write (the store keeps the row for its next
  // write) is one operator notice. Never throws; false when the row is not written yet.
  boost::asio::awaitable<bool> _append_history_row(std::string symbol, TradeHistoryRow row);

  // User-data events.
  boost::asio::awaitable<void> _process_otu_with_pos(const Json& event, std::string position_key);
  static std::optional<std::string> _infer_exit_kind_from_child_cid(const std::string& cid);
  std::optional<std::string> _pick_position_by_symbol_strict(const std::string& symbol, const std::string& order_side = {},
                                                             const std::string& position_side = {});
  std::optional<std::string> _find_position_by_cid(const std::string& cid);
  boost::asio::awaitable<void> _handle_trigger_reject(const Json& event);
  // The unmapped-fill notice (at most once per symbol in 300 s) and the entry block of the symbol.
  boost::asio::awaitable<void> _notify_external_fill(std::string symbol, int64_t order_id, std::string type,
                                                     std::string side, std::string status, std::string exec);
  // The fill is of one of the bot's own orders (the position's, a pending or recovered entry, or
  // one under the bot's client-id prefix).
  bool _own_order_fill(const PositionRecord& rec, int64_t order_id, const std::string& c, const std::string& C) const;
  boost::asio::awaitable<void> _handle_algo_update(const Json& event);
  boost::asio::awaitable<void> _handle_otu(const Json& event);

  // Stop moves.
  boost::asio::awaitable<bool> maybe_move_sl_to_breakeven(std::string position_key, double pad_ticks = 0,
                                                         bool notify = true);
  boost::asio::awaitable<bool> update_trailing_sl(std::string position_key, double new_sl_price,
                                                 std::string source = "TRAIL",
                                                 std::optional<std::string> notify_text = std::nullopt);
  boost::asio::awaitable<void> cancel_tp_if_trailing_on(std::string position_key, std::string reason = "trailing_on");

  // Manual close of one symbol, its finalization, and the close of all bot positions.
  boost::asio::awaitable<bool> close_position_by_symbol(std::string symbol, std::string reason = "Остановка торговли",
                                                        std::shared_ptr<FuturesClient> client = nullptr);
  boost::asio::awaitable<void> _finalize_manual_close(std::string position_key, PositionRecord snapshot, double exit_price,
                                                      std::optional<UtcTime> exit_time,
                                                      std::string reason = "Остановка торговли",
                                                      std::optional<double> pnl_close_override = std::nullopt);
  boost::asio::awaitable<void> close_all_open_positions(std::string reason = "Закрытие всех позиций",
                                                        std::optional<bool> allow_charts = std::nullopt);
  boost::asio::awaitable<void> close_all_worker(std::shared_ptr<std::vector<std::string>> list,
                                                std::shared_ptr<std::size_t> next,
                                                std::shared_ptr<std::map<std::string, bool>> results, std::string reason,
                                                std::chrono::milliseconds delay);
  // After a failed close: the positions still open get their protection again, else a CRITICAL notice.
  boost::asio::awaitable<void> _restore_protection_after_failed_close(
      std::string symbol, std::vector<std::pair<std::string, PositionRecord>> snapshots);

  // The REST check after a user-stream gap: positions the exchange shows closed or reduced are
  // finalized from their filled protective order (a triggered algo order's actual order), else,
  // when the symbol is flat, as a manual exit at the mark price. Never throws.
  boost::asio::awaitable<void> reconcile_positions_with_exchange();
  // The user-data stream (re)connected: the same check, since events of the gap may be lost.
  boost::asio::awaitable<void> user_stream_connected() override;
  // The same check while any position is tracked: every position_management.reconcile_interval_sec
  // (60 s; 0 turns it off) and whenever an order sent by the bot is overdue. Runs until cancelled.
  boost::asio::awaitable<void> reconcile_loop();

  // Startup recovery from the trade intent journal: every unfinished intent is matched with the
  // exchange (its entry order by client id, the position, the trades since the entry). An open
  // match is registered as the bot's and gets its missing protection (or is closed at market when
  // its stop is already crossed); one that closed while the bot was away is booked once. Returns
  // the symbols registered.
  boost::asio::awaitable<std::set<std::string>> _recover_journal_intents(std::map<std::string, Json> positions,
                                                                         std::vector<Json> open_orders);
  boost::asio::awaitable<void> _recover_one_intent(Json intent, std::map<std::string, Json> positions,
                                                   std::vector<Json> open_orders, std::set<std::string>* adopted);
  // The bot's own reduce-only orders left on symbols where neither the exchange nor the tracker
  // holds a position are cancelled.
  boost::asio::awaitable<void> _cancel_leftover_own_orders(std::set<std::string> open_symbols, std::string prefix);
  // Marks the journal intent of a fully closed position (once its close is booked).
  boost::asio::awaitable<void> _intent_position_closed(std::string position_key);
  std::map<std::string, std::string> _intent_of_position;  // position_key -> intent id

  // Startup sync of the tracker with the exchange account, and linking of adopted protection.
  boost::asio::awaitable<void> sync_open_positions();
  void link_open_orders(const std::string& symbol, const std::vector<Json>& orders);
  // Entry time and fee (USDT) of an adopted position, from the account's trades of the symbol
  // that built its open quantity; time 0 when they cannot be read.
  struct AdoptedEntry {
    int64_t time_ms = 0;
    double fee = 0.0;
  };
  boost::asio::awaitable<AdoptedEntry> _adopted_entry_from_trades(std::string symbol, std::string side, double qty);
  // Client ids (and algo ids) of the linked protective orders of an adopted position of the bot.
  void _link_own_client_ids(const std::string& key, const std::vector<Json>& orders);
  // The client id of the newest filled order that opened on `side` among the symbol's recent
  // orders when it carries the bot's prefix (the bot's entry, journal or not), else empty.
  boost::asio::awaitable<std::string> _own_entry_among_recent_orders(std::string symbol, std::string side,
                                                                     std::string prefix);

  // The per-position monitor (break-even, trailing, take-profit removal).
  boost::asio::awaitable<void> manage_position_task(std::string position_key);
  struct PriceSample {
    std::chrono::steady_clock::time_point at{};
    std::optional<double> mark, last;
  };
  // Mark and last price of a symbol, read at most once per second for all monitors.
  boost::asio::awaitable<PriceSample> _monitor_prices(std::string symbol);
  std::map<std::string, PriceSample> _monitor_price_cache;
  std::map<std::string, std::shared_ptr<AsyncMutex>> _monitor_price_locks;
  // ==== end of the position lifecycle block ====

  // ==== trade entry: place_trade, entry notices, rejected-signal observer, voice ====================
  // (order_manager_entry_place.cpp, order_manager_entry_exec.cpp, order_manager_entry_notices.cpp,
  //  order_manager_voice.cpp; the observer in trading/observer/)
  // One strategy signal to at most one filled, registered and protected position. Never throws
  // after the symbol lock is taken; every refusal is logged (and noticed where it matters).
  boost::asio::awaitable<void> place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                                           std::shared_ptr<const frame::Frame> df_slice = nullptr);
  // The guarded body from the per-coin limit to the sized texts; then _execute_entry.
  boost::asio::awaitable<void> _place_trade_guarded(EntryWork& w, const frame::Frame* df_slice);
  // After a late AI answer: the current price when the stop is still on its side and at least two
  // ticks away, 0 when the price cannot be read (the plan stands), none to refuse the entry.
  boost::asio::awaitable<std::optional<double>> _recheck_after_late_ai(std::string symbol, std::string side,
                                                                       double sl_price, double tick);
  // Client ids, reuse, intent, market order with the -2019 ladder, fill, registration, protection.
  boost::asio::awaitable<void> _execute_entry(EntryWork& w);
  // Reduce-only MARKET close of an unprotected entry with the -2027 ladder; the close order id.
  boost::asio::awaitable<std::optional<int64_t>> _emergency_close(EntryWork& w, double filled_qty,
                                                                  double* close_avg_price);
  // What the exchange shows for an entry whose outcome is unknown (its create answer was lost, or
  // the first fill query did not know it): the order found by its client id, else the position
  // amount in the entry's direction that no tracked position accounts for.
  struct UnknownEntry {
    Json order;              // null when not found
    double exposure = 0.0;   // floored to the step
    double exposure_price = 0.0;
  };
  boost::asio::awaitable<UnknownEntry> _resolve_unknown_entry(const EntryWork& w, std::string entry_cid);
  // The per-position monitor of a registered position (a running one is replaced).
  boost::asio::awaitable<void> _start_position_monitor(std::string position_key);
  // Alarm, reduce-only close and booking of an executed entry that has no protection.
  boost::asio::awaitable<void> _close_unprotected_entry(EntryWork& w, std::string position_key, std::string entry_cid,
                                                        std::string what, double qty, double avg);
  // A fill of the bot's own entry order that no position and no running entry owns: registered,
  // announced, closed and booked once per order.
  boost::asio::awaitable<void> _recover_own_entry_fill(const Json& event);
  std::set<int64_t> _recovered_entry_orders;
  // Books a close made by the entry routine (installed by the close finalization; when empty the
  // position is removed from the tracker with a warning).
  std::function<boost::asio::awaitable<void>(EntryCloseBooking)> entry_close_booking;
  // "advisory", "strict", "corrector" or the lower-cased text as it is.
  static std::string _normalize_guard_mode(const std::string& mode);
  std::string _guard_mode_from_config() const;
  // The open-orders gate's text, or empty when the symbol has no open order.
  static std::string _open_orders_block_text(const std::string& symbol, const Json& regular, const Json& algo);

  // Entry notices and chart.
  boost::asio::awaitable<void> _send_entry_refusal_notice(const Json& signal, const std::string& symbol,
                                                          const std::string& side, const std::string& mode);
  std::string _entry_refusal_text(const Json& signal, const std::string& symbol, const std::string& side,
                                  const std::string& mode, bool& prepared);
  std::string _open_banner_text(const EntryWork& w, double qty, double avg_price, double fill_scale,
                                const std::string& entry_cid) const;
  boost::asio::awaitable<void> _send_phase_one_notice(const EntryWork& w, const std::string& entry_cid, bool reused);
  boost::asio::awaitable<void> _send_entry_filled_notice(const EntryWork& w, int64_t order_id, double qty,
                                                         double avg_price, const std::string& entry_cid);
  boost::asio::awaitable<void> _send_open_banner(const EntryWork& w, const std::string& position_key, int64_t order_id,
                                                 double qty, double avg_price, double fill_scale,
                                                 const std::string& entry_cid);
  boost::asio::awaitable<void> _draw_entry_chart(const EntryWork& w, std::chrono::system_clock::time_point entry_time,
                                                 double avg_price);
  std::string _entry_extra_blocks(const EntryWork& w) const;
  static std::string _entry_filter_summary(const Json& signal);
  static std::string _ml_filter_line(const Json& signal);
  // Chart photo to the main chat, once per canonical file path.
  boost::asio::awaitable<void> _tg_send_photo_main(std::string photo_path, std::string caption = {});
  static std::string _to_html_safe(const std::string& text);

  // Voice announcements (trading/notices/).
  VoiceAnnouncer& voice() const { return *voice_; }
  // ==== end of trade entry ======================================================================

  // Methods of the entry, protection, close and user-event Parts are added here by their sources
  // (order_manager_entry.cpp, order_manager_protect.cpp, order_manager_close.cpp,
  // order_manager_events.cpp, ...), among them handle_user_update and _handle_order_trade_update.

 private:
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OpenGuard> open_guard_;
  std::unique_ptr<OperatorNotices> notices_;
  std::unique_ptr<VoiceAnnouncer> voice_;
  Json own_config_ = Json::object();
  Clock* clock_ = &system_clock();
};

}  // namespace qb
