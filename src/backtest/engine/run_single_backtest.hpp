#pragma once
// One symbol's backtest inside a run: the symbol's own configuration, its ML model, the engine on
// the backtest pool, and the document of a skipped symbol.
#include "backtest/engine/backtester_engine.hpp"
#include "config/config.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace spdlog {
class logger;
}

namespace qb {

class DataHandler;

// Why a symbol of a run produced no result; the runner recognises it by `error`.
struct BacktestErrorDoc {
  std::string symbol;
  std::string error;         // "no_m1_data", "no_window_data", "ml_model_missing", "invalid_result_from_backtester"
                             // or a failure text
  std::string error_reason;  // with "ml_model_missing"
  std::string message;       // with "ml_model_missing" and "no_window_data"
  Json ml_model_diag;        // with "ml_model_missing" (null: none)

  Json to_json() const;
};

// strategies_config.pivot_breakout, both created empty when missing.
Json& _get_pb_root(Json& run_config);
// The root's branch named tf (as given, lower-cased, upper-cased), else the root itself.
Json& _get_pb_tf_node(Json& root, const std::string& tf);
// Applies the symbol's card of optimal_params_map for the entry timeframe to run_config: its strategy
// node into the strategy root, its ML values into the timeframe's runtime threshold node.
void _apply_optimal_params_for_symbol(const std::string& symbol, const std::string& tf, Json& run_config);

// What one symbol's run gives: the engine's result (symbol and ml_model_diag set) or why it was skipped.
using SingleBacktestOutcome = std::variant<BacktestResult, BacktestErrorDoc>;
// The outcome as the runner's mapping.
Json single_backtest_to_json(const SingleBacktestOutcome& outcome);

// The backtest of one symbol inside a run, started on the event loop that owns `dh_instance`:
//   run_single_backtest(symbol, start_date_str, end_date_str, dh_instance, run_config, training_config,
//                       logger_adapter = null, progress_cb = null) -> BacktestResult or BacktestErrorDoc
// `symbol` as the runner has it; dates "YYYY-MM-DD" (the end day is tested up to 23:59:59 UTC);
// `dh_instance` the run's loaded candle store, shared by the run's symbols; `run_config` and
// `training_config` the run-wide configurations, never changed here (deep copies; a non-mapping
// counts as empty); `logger_adapter` the run's logger (null: this module's own); `progress_cb` gets
// every SymbolProgress of the symbol on the caller's loop, one after another, the engine's bar
// events included. Never throws for a failure inside the symbol's run (only a cancellation passes).
// Model training and the engine run on the backtest pool, never on the loop or the default worker
// pool; they read only this run's copies and the candle store. A cancelled caller gets
// operation_aborted within moments: training and the engine are asked to stop and end at their next
// stage, fitting round or few hundred bars; no result, no model written.
boost::asio::awaitable<SingleBacktestOutcome> run_single_backtest(std::string symbol, std::string start_date_str,
                                                                  std::string end_date_str, DataHandler& dh_instance,
                                                                  const Json& run_config, const Json& training_config,
                                                                  std::shared_ptr<spdlog::logger> logger_adapter = nullptr,
                                                                  BacktesterEngine::ProgressCallback progress_cb = nullptr);
// The same, with `on_signal` given to the engine: every signal its strategy hands to the entry
// calculation, on the engine's thread.
boost::asio::awaitable<SingleBacktestOutcome> run_single_backtest(std::string symbol, std::string start_date_str,
                                                                  std::string end_date_str, DataHandler& dh_instance,
                                                                  const Json& run_config, const Json& training_config,
                                                                  std::shared_ptr<spdlog::logger> logger_adapter,
                                                                  BacktesterEngine::ProgressCallback progress_cb,
                                                                  BacktesterEngine::SignalObserver on_signal);

// One SymbolProgress to `cb` (symbol upper-cased, progress clamped to 0..100, detail trimmed and
// lower-cased, "symbol_prepare" when empty, unit lower-cased); a failing callback is logged at debug
// and ignored. Nothing without a callback.
boost::asio::awaitable<void> _emit_symbol_progress(const BacktesterEngine::ProgressCallback& cb,
                                                   spdlog::logger& log, int symbol_progress, std::string detail,
                                                   const std::string& current_symbol,
                                                   std::optional<long long> detail_current = std::nullopt,
                                                   std::optional<long long> detail_total = std::nullopt,
                                                   std::optional<std::string> detail_unit = std::nullopt);
// Trimmed, lower-cased; empty gives "1m"; "m15" gives "15m", "h1" gives "1h".
std::string _norm_tf(const std::string& tf);
// The ML filter switch of a run configuration as the strategy's gate reads it (one test decides
// both whether the filter is on and whether an ML manager is needed).
bool _ml_filter_on(const Json& run_config, const std::string& symbol);
// An ML manager is needed: the ML filter is on, or an optimiser setting asks for models.
bool _should_initialize_ml_manager(const Json& run_config, const std::string& symbol);
// The context's members without its configurations and strategy nodes.
Json _bt_effective_context_diagnostics_only(const Json& context);

}  // namespace qb
