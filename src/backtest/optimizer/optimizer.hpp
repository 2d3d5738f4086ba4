#pragma once
// The parameter optimiser: per symbol, a base parameter set and then one coordinate at a time a few
// candidate values around it, each candidate one backtest run; the best set becomes the symbol's card.
// Trials run through an injected backtest runner on an injected executor (the backtest pool);
// candidates of one coordinate and the searches of different symbols run at once, and leaders,
// run ids, cards and cache keys are those of the one-after-another search.
#include "backtest/backtest_runner.hpp"
#include "backtest/engine/backtester_engine.hpp"
#include "backtest/engine/run_single_backtest.hpp"
#include "backtest/optimizer/optimizer_cache.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::optimizer {

// Receives each progress text; a failure is logged at debug level and ignored.
using ProgressTextCallback = std::function<boost::asio::awaitable<void>(std::string)>;

struct OptimizerEnv {
  BacktestRunner runner;  // required
  // Where trials run (each on a strand of it); empty: the executor of the optimiser's caller.
  boost::asio::any_io_executor trial_executor;
  Clock* clock = nullptr;                // elapsed time, run dates and heartbeat; null: the system clock
  std::function<void()> reload_config;  // empty: a quiet load_config
};

// The environment main() uses when none is given; the main routine installs the real runner.
void set_default_optimizer_env(OptimizerEnv env);
OptimizerEnv default_optimizer_env();

// Result mapping {ok, message, payload}. Throws when the card file cannot be written and when
// cancelled (operation_aborted; no card is written then, finished cache entries stay).
boost::asio::awaitable<Json> main(std::vector<std::string> symbols, std::string entry_tf = "15m",
                                  Json lookback_days = 90, ProgressTextCallback progress_cb = {}, bool dry_run = false,
                                  std::string optimizer_mode = "strategy_only", OptimizerEnv env = default_optimizer_env());

// ---- pieces of the search ----
// "strategy_only", "with_ml_existing" or "with_ml_train_if_missing" (anything else: the first).
std::string _normalize_optimizer_mode(std::string_view mode);
bool _optimizer_uses_ml(std::string_view mode);

using SearchSpace = std::vector<std::pair<std::string, std::vector<Json>>>;
// The explicit grid of the settings, else the default space around the base strategy node.
SearchSpace _build_search_space(std::string_view tf, const Json& settings, const Json& config);
long long runs_per_symbol(const SearchSpace& space);

// A coordinate's value in a parameter set ("ml.x": the ml part; "pb.x.y" and "x.y": the pb node);
// null when absent.
Json _get_param(const Json& params, const std::string& key);
void _set_param(Json& params, const std::string& key, const Json& value);

Json _build_overrides(std::string_view tf, const Json& params, const Json& settings, std::string_view mode,
                      const Json& config);
Metrics metrics_of(const BacktestResult& r);
std::string _summarize_result(const EvalResult& r);

}  // namespace qb::optimizer
