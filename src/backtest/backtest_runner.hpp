#pragma once
// The single entry of every backtest run: reload, one effective run configuration, its snapshot,
// one candle store for the run, every symbol's run at once, the summaries and the report pages in
// the run's own log. The Telegram run and the optimiser's trials both call it through
// `BacktestRunner`.
#include "backtest/engine/backtester_engine.hpp"
#include "backtest/engine/run_single_backtest.hpp"
#include "config/config.hpp"
#include "market/data_handler.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class FuturesClient;
class DataHandler;

// Read-only minute candles of many runs (an optimiser run's trials): one set per symbol and
// download window, loaded once, and one history frame per frame configuration, built once on the
// pool thread that first needs it. The runner fills and reads `slots` on its loop only.
class BacktestCandleShare {
 public:
  struct Entry {
    std::shared_ptr<const frame::Frame> m1;  // sorted by time
    std::map<std::string, SymbolFilters> symbol_info;  // the store's map after the load
    std::mutex mu;
    std::size_t builds = 0;  // history frames built (under mu)
    std::map<std::string, std::shared_future<std::shared_ptr<const frame::Frame>>> frames;
    // The history frame of `config` over these candles; `dh` builds it (its logger is used).
    std::shared_ptr<const frame::Frame> history_frame(DataHandler& dh, const std::string& symbol, const Json& config);
  };
  struct Slot {
    AsyncMutex lock;  // held while the set is loaded
    std::shared_ptr<Entry> entry;
  };
  std::map<std::string, std::shared_ptr<Slot>> slots;  // by "SYMBOL|first day|last day"
  std::size_t loads = 0;                               // candle loads made through the store
};

// The runner's arguments.
struct BacktestRunRequest {
  std::vector<std::string> symbols;  // as given (not upper-cased here)
  std::string start_date_str;        // "YYYY-MM-DD"
  std::string end_date_str;
  Json temp_config_overrides;  // null: none
  std::optional<std::string> run_id_for_log;
  bool apply_symbol_cards = true;
  // Receives each BacktestProgress record on the runner's loop and is awaited; a failure is
  // logged at debug level and ignored. Empty: no progress reporting.
  std::function<boost::asio::awaitable<void>(Json)> progress_cb;
  // Candles shared with other runs; null: the run loads its own.
  std::shared_ptr<BacktestCandleShare> candle_share;
};

// What a run gives back: the results of the symbols that succeeded (symbol order, de-duplicated),
// the final run configuration, and the documents of the symbols it skipped.
struct BacktestRunOutput {
  std::vector<BacktestResult> results;
  Json run_config = Json::object();
  std::vector<BacktestErrorDoc> skipped;
};

using BacktestRunner = std::function<boost::asio::awaitable<BacktestRunOutput>(BacktestRunRequest)>;
// Report pages of a run (result mappings, run configuration, start, end).
using BacktestReportBuilder = std::function<std::vector<std::string>(
    const Json& results, const Json& run_config, const std::string& start, const std::string& end)>;

// What the runner needs from its host.
struct BacktestRunnerEnv {
  // The loop that owns the run (store, exchange client, CONFIG); a call from another executor
  // (a trial strand of the backtest pool) is driven there. Empty: the caller's executor.
  boost::asio::any_io_executor loop;
  Clock* clock = nullptr;  // run ids, snapshot time and the store's pauses; null: the system clock
  // The exchange client of the run's store; empty: the shared client of the configuration.
  std::function<boost::asio::awaitable<std::shared_ptr<FuturesClient>>()> client_provider;
  std::optional<std::filesystem::path> cache_dir;  // candle cache; empty: the store's default
  std::function<double()> request_delay;           // the store's pause before a request; empty: its own
  std::function<void(const QuietConfigLogs&)> reload_config;  // empty: load_config
};

// main_backtest_runner(symbols, start, end, overrides, run id, apply cards, progress) as a request.
// Throws on a failed reload, context, store, download or report; a cancellation passes on.
boost::asio::awaitable<BacktestRunOutput> main_backtest_runner(BacktestRunRequest req, BacktestRunnerEnv env = {});

// A runner bound to `env`.
BacktestRunner make_backtest_runner(BacktestRunnerEnv env);

// The runner and report builder of the process (installed by the main routine). Without an
// installed runner, calling `installed_backtest_runner()` throws "backtest runner is not available".
void set_backtest_runner(BacktestRunner runner);
const BacktestRunner& installed_backtest_runner();
void set_backtest_report_builder(BacktestReportBuilder builder);
// The installed builder, else generate_final_report.
BacktestReportBuilder backtest_report_builder();

// ---- pieces ----
// First day to download: S − D days; when models are prepared, the earlier of that and S − W weeks.
std::string _resolve_prefetch_start_date(const std::string& start_date_str, long long backtest_warmup_days,
                                         long long training_weeks, bool prepares_models);
// Warm-up days D of a strategy node: max(20, floor(lookback_period / 2)), lookback 192 by default.
long long _backtest_warmup_days(const Json& strategy_node);
// Keeps the first result of each (symbol, level timeframe).
std::vector<BacktestResult> _dedup_results_by_symbol_tf(std::vector<BacktestResult> results,
                                                        const std::string& default_tf);
// Strict flag test of the enabled-filter list.
bool _flag_on(const Json& value);

}  // namespace qb
