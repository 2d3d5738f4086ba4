#pragma once
// One symbol over one date window, simulated minute by minute with the live strategy and the
// live trade parameter calculation: rounding, costs, break-even, exits, margin gate, progress,
// the bar loop and the result record.
#include "backtest/bt_stop_fill.hpp"
#include "platform/base/json.hpp"
#include "platform/frame/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

class Clock;
class DataHandler;
class MLManager;
class OrderManager;
class PivotBreakoutStrategy;
class PositionTracker;
struct FrameRows;
struct SignalRecord;

// One closed simulated trade.
struct BacktestTrade {
  std::string symbol, side;
  std::string entry_time, exit_time;  // ISO 8601 with +00:00
  double entry_price = 0, exit_price = 0, quantity = 0;
  double margin_used_usd = 0, entry_notional_usd = 0, fees_usd = 0;
  double risk_amount_used_for_qty = 0;
  double leverage = 1;
  double pnl_usd = 0;
  std::string exit_reason;  // "Stop-Loss", "Take-Profit", "Time-Exit", "End-Of-Test"
  double duration_minutes = 0;
  std::string tp_mode_used, tp_details;
  Json to_json() const;
};

// One open simulated position.
struct BacktestPosition {
  std::string side;  // "BUY" or "SELL"
  int64_t entry_time = 0;  // epoch ms of the fill row
  double entry_price = 0, sl_price = 0, initial_sl_price = 0, tp_price = 0, quantity = 0;
  int trailing_step = 0;
  double margin_used_usd = 0, entry_notional_usd = 0;
  int leverage = 1;
  double risk_amount_used_for_qty = 0;
  std::string tp_mode_used = "RR", tp_details;
  std::string symbol;
};

// One open position valued at a mark price.
struct OpenPositionSnapshot {
  std::string side, entry_time;
  double entry_price = 0, mark_price = 0, sl_price = 0, tp_price = 0, quantity = 0, unrealized_pnl_usd = 0;
  Json to_json() const;
};

// Progress payload of an engine or a single-symbol run.
struct SymbolProgress {
  std::string symbol;  // upper case
  int symbol_progress = 0;
  std::string detail;
  std::optional<long long> detail_current, detail_total;
  std::optional<std::string> detail_unit;
  Json to_json() const;
  bool operator==(const SymbolProgress&) const = default;
};

// The per-symbol result of one engine run.
struct BacktestResult {
  std::string symbol;
  Json parameters = Json::object();
  Json runtime_diagnostics = Json::object();
  double initial_capital_usd = 0;
  double leverage = 1;
  std::vector<BacktestTrade> trades;  // closing order (trades_history is the same list)
  long long max_concurrent_positions = 0;
  std::string end_of_test_position_handling;
  long long ml_total_signals = 0, ml_rejected_count = 0;
  double ml_rejected_pct = 0;
  long long rejected_by_classic_filters = 0;
  double total_pnl_usd = 0, total_pnl_pct = 0, realized_pnl_usd = 0, unrealized_pnl_usd_end = 0, equity_end_usd = 0;
  long long open_positions_end = 0;
  std::vector<OpenPositionSnapshot> open_positions_snapshot_end;
  double max_drawdown_pct = 0;
  long long winning_trades = 0, losing_trades = 0;
  double win_rate_pct = 0, profit_factor = 0;
  long long long_trades_count = 0, long_wins_count = 0, short_trades_count = 0, short_wins_count = 0;
  double long_trades_pnl_usd = 0, short_trades_pnl_usd = 0;
  double peak_margin_usage_usd = 0, peak_margin_usage_pct = 0;
  double max_trade_duration_minutes = 0;
  std::vector<std::pair<std::string, long long>> tp_mode_dist, exit_reasons_count, mlt_used_dist;  // first-seen order
  std::optional<double> equity_recent_coeff;
  std::optional<std::string> equity_recent_zone;
  Json ml_model_diag;  // added by the single-symbol run (null: none)

  Json to_json() const;
};

// Recent-equity coefficient of closed trade PnLs (closing order) under a symbol_performance node.
struct EquityRecent {
  double coeff = 0;
  std::string zone;
};
EquityRecent equity_recent_coefficient(const std::vector<double>& pnls, const Json& symbol_performance);
// Take-profit mode tag (RR, HYB, ATRX, MLT) and the MLT tag of a trade.
std::string tp_mode_tag(const std::string& tp_mode_used);
std::string mlt_used_tag(const std::string& tp_mode_used, const std::string& tp_details);

// Backtest sizing on the modelled stop fill, for an order manager's trade parameters.
void install_modeled_stop_fill_sizing(OrderManager& om);

class BacktesterEngine {
 public:
  // Called with each progress payload; may throw (logged at debug and ignored).
  using ProgressCallback = std::function<boost::asio::awaitable<void>(SymbolProgress)>;
  // Called on the engine's thread with each signal handed to the entry calculation.
  using SignalObserver = std::function<void(const SignalRecord&)>;

  // Throws std::runtime_error when the data handler holds no symbol_info entry for the symbol,
  // std::invalid_argument for a date that does not read.
  BacktesterEngine(std::string symbol, const std::string& start_date_str, const std::string& end_date_str,
                   const Json& config, DataHandler& data_handler, MLManager* ml_manager = nullptr,
                   std::shared_ptr<spdlog::logger> logger_adapter = nullptr, ProgressCallback progress_cb = nullptr,
                   Clock* clock = nullptr);
  ~BacktesterEngine();
  BacktesterEngine(const BacktesterEngine&) = delete;
  BacktesterEngine& operator=(const BacktesterEngine&) = delete;

  // The bar loop over the symbol's history frame (built here from the data handler); the result
  // also on every early return.
  boost::asio::awaitable<BacktestResult> run_backtest();
  // The same over a history frame built elsewhere (it must outlive the call).
  boost::asio::awaitable<BacktestResult> run_backtest_on(const frame::Frame& history);
  BacktestResult get_results() const;

  // ---- fields ----
  // Asked to stop: the run ends with operation_aborted within a few hundred rows (or at the next
  // stage of the history frame build).
  std::stop_token stop_token;
  SignalObserver signal_observer;  // may be empty
  std::shared_ptr<spdlog::logger> logger;
  ProgressCallback progress_cb;
  std::chrono::steady_clock::time_point _progress_last_emit_monotonic{};
  std::optional<std::tuple<std::string, int, std::optional<long long>, std::optional<long long>,
                           std::optional<std::string>>>
      _progress_last_payload;
  std::string symbol;
  int64_t start_date_dt = 0, end_date_dt = 0;  // epoch ms, both included
  Json config;                                  // the run's copy, shared with strategy and order manager
  DataHandler* data_handler = nullptr;
  MLManager* ml_manager = nullptr;
  Json symbol_info = Json::object();
  double initial_capital = 1000.0;
  double current_capital = 1000.0;
  double peak_capital = 1000.0;
  double max_drawdown_pct = 0;  // fraction
  double peak_margin_usage_usd = 0;
  long long max_concurrent_positions = 0;
  double max_trade_duration_minutes = 0;
  int leverage = 10;
  std::vector<BacktestTrade> trades_history;
  std::vector<BacktestPosition> open_positions;
  std::unique_ptr<PositionTracker> position_tracker;
  std::unique_ptr<OrderManager> order_manager;
  std::unique_ptr<PivotBreakoutStrategy> strategy;
  bool enter_on_next_open = true;
  std::string intrabar_fill_model = "ohlc_path";
  std::string end_of_test_position_handling = "mark_to_market";
  bool mirror_live_symbol_busy_gate = false;
  double slippage_bps = 0, spread_bps = 0;
  std::optional<double> max_total_risk_usd;
  double backtest_slippage_multiplier = 1.0;
  double entry_slippage_pct = 0, exit_spread_pct = 0, stop_slippage_pct = 0;
  StopFillModel stop_fill_model;
  std::string tp_order_type = "LIMIT";
  double closed_pnl_usd_end = 0, unrealized_pnl_usd_end = 0, equity_end_usd = 1000.0;
  std::vector<OpenPositionSnapshot> open_positions_snapshot_end;

  // One row's prices. Every fill, exit, stop step and mark reads the minute columns.
  struct Bar {
    const frame::Frame* frame = nullptr;
    std::size_t row = 0;
    int64_t time = 0;
    std::optional<double> open, high, low, close;
    double get(std::string_view col) const;  // NaN when missing
    StopFillBar stop_fill_bar() const;
  };
  Bar bar_at(const frame::Frame& f, std::size_t row) const;
  // The price columns a Bar reads (the minute columns, else the plain ones), found once per frame.
  struct BarColumns {
    const frame::Frame* frame = nullptr;
    const frame::Column *open = nullptr, *high = nullptr, *low = nullptr, *close = nullptr;
  };
  static BarColumns bar_columns(const frame::Frame& f);
  static Bar bar_at(const BarColumns& cols, std::size_t row);

  // ---- arithmetic ----
  std::vector<std::string> _colnames_for_tf(const std::string& tf) const;  // high, low, open, close
  double _round_price_to_tick(double price, const std::string& side) const;
  double _round_qty_to_step(double qty) const;
  double _commission_rate() const;
  static double _bar_atr_value(const Bar& row);
  double _apply_price_adjustment(double price, const std::string& side, std::optional<double> slippage = std::nullopt,
                                 bool spread = false) const;
  double _market_exit_price(double base_price, const std::string& position_side, bool stop, const Bar& row,
                            std::optional<double> quantity, std::optional<double> open,
                            std::optional<double> stop_price) const;
  std::pair<double, double> _recalibrate_exit_levels(double fill_price, double sl, double tp, double signal_price) const;
  double _breakeven_price(const BacktestPosition& pos, const Bar& row) const;
  double _unrealized_pnl(const BacktestPosition& pos, double mark) const;
  std::tuple<double, double, std::vector<OpenPositionSnapshot>> _mark_to_market(const Bar& row) const;
  void _update_equity_metrics(const Bar& row);
  std::pair<std::optional<double>, std::optional<std::string>> _resolve_exit_fill(const BacktestPosition& pos,
                                                                                  const Bar& row) const;
  void _finalize_end_of_test(const Bar& last_row, double commission);
  bool _can_add_position_by_margin(double entry_price, double quantity) const;
  // Entry fill: the reference price with entry slippage (no spread), rounded with the entry side.
  double _entry_fill_price(double reference, const std::string& side) const;
  boost::asio::awaitable<void> _emit_progress(std::string detail, std::optional<int> percent,
                                              std::optional<long long> current, std::optional<long long> total,
                                              std::optional<std::string> unit, bool force = false);
  static std::string exit_side(const std::string& side) { return side == "BUY" ? "SELL" : "BUY"; }

  // ---- bar loop ----
  // Stop steps, time exits and exits of the open positions on one row.
  void _manage_open_positions(const Bar& row, double commission);
  void _finalize_close(const BacktestPosition& pos, const Bar& row, double exit_price, const std::string& reason,
                       double commission);

  // Settings of the loop, read when the run starts.
  struct LoopSettings {
    std::string entry_tf = "1m";
    bool break_even_enabled = false, trailing_stop_enabled = false, time_exit_enabled = false;
    double break_even_activation_rr = 1.0;
    long long time_exit_minutes = 0;
    long long max_orders_per_coin = 50;
    bool progress_friendly = false;
    std::optional<double> commission;  // the commission rate while the loop runs
  };
  LoopSettings loop;
  void read_loop_settings();

 private:
  Clock* clock_;
  double tick_size_ = 0.0001;
  int price_decimals_ = 4;
};

}  // namespace qb
