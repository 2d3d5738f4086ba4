#pragma once
// The optimiser's files: the symbol-card map ("optimal_params.json") and the evaluation cache
// ("eval_cache.json") with its keys, and the records both are built from.
#include "platform/base/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::optimizer {

// The five numbers a candidate is judged by.
struct Metrics {
  double pnl = 0;
  double profit_factor = 0;     // at least 0
  double winrate = 0;           // percent, at least 0
  double max_drawdown_pct = 0;  // percent, at least 0
  long long trades = 0;         // at least 0

  Json to_json() const;
};

// A metrics mapping (a cache entry's, or a result's JSON); each metric from the first of its keys
// present, 0 when none is or it does not convert.
Metrics _extract_metrics(const Json& m);
// The score of the metrics under `metric_to_optimize` (empty: "robust_score").
double _compute_score(const Metrics& m, std::string_view metric_name);

// One evaluated parameter set.
struct EvalResult {
  std::string symbol;
  std::string entry_tf;
  long long lookback_days = 0;
  Json params = Json::object();  // {pb, ml}
  Metrics metrics;
  double score = 0;
  std::string run_id;
  double duration_sec = 0;
  bool from_cache = false;
  // False when the backtest gave no result for the symbol (no candles, no usable model): such a
  // trial is not cached and never leads. `skip_message` is the runner's reason, when it gave one.
  bool has_result = true;
  std::string skip_message;

  Json to_json() const;  // the payload record: symbol, entry_tf, lookback_days, score, params, metrics, run_id, duration_sec, from_cache
};

// Timeframe key: trimmed, lower-cased, "5m" when empty.
std::string tf_key(std::string_view tf);
// "2026-01-02T03:04:05.123456+00:00".
std::string iso_utc_micro(std::chrono::system_clock::time_point t);

// ---- hashing ----
// Lower-case hex SHA-1 of the payload's compact JSON: keys sorted, reals rounded to 10 decimals and
// always written with a point or an exponent, non-ASCII escaped as \uXXXX.
std::string _stable_hash(const Json& payload);
// The compact JSON text _stable_hash digests.
std::string _stable_hash_text(const Json& payload);
std::string _build_eval_context_hash(std::string_view tf, const Json& days, const Json& settings, std::string_view mode,
                                     const Json& config);
std::string _build_eval_cache_key(std::string_view symbol, std::string_view tf, const Json& days, const Json& params,
                                  std::string_view context_hash);

// ---- the base parameter set of a timeframe ----
Json _base_strategy_node(const Json& config, std::string_view tf);
// {training_weeks (uncapped), threshold, enable_ml_filter}
Json _base_ml_part(const Json& config, std::string_view tf);
// min(requested, max_training_weeks), both at least 1.
long long _effective_training_weeks(std::string_view tf, const Json& settings, const Json& requested_weeks);

// ---- files ----
// A file that did not read: kept aside under "<name>.broken-<YYYYmmdd_HHMMSS>" before the next save.
struct LoadedFile {
  Json data = Json::object();
  bool broken = false;
};

std::filesystem::path optimal_map_path(const Json& settings);
std::filesystem::path eval_cache_path(const Json& settings);

LoadedFile _load_optimal_map(const Json& settings);
// Writes the whole map (indent 2) through a temporary file; a broken file found at load is kept aside
// first. Returns the path. Throws on failure.
std::filesystem::path _save_optimal_map(const Json& settings, const Json& cards, bool broken_at_load = false,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
LoadedFile _load_eval_cache(const Json& settings);
std::filesystem::path _save_eval_cache(const Json& settings, const Json& entries, bool broken_at_load = false,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Moves `path` aside as "<name>.broken-<YYYYmmdd_HHMMSS>" (UTC); nullopt when there was nothing to move.
std::optional<std::filesystem::path> keep_broken_file(const std::filesystem::path& path,
                                                      std::chrono::system_clock::time_point now);

// The card of the best result.
Json _build_saved_entry(const EvalResult& best, const Json& settings,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// A cache entry of a fresh result.
Json _build_cache_entry(const EvalResult& r, std::string_view context_hash, std::chrono::system_clock::time_point now);
// The result a cache entry gives for a candidate (see the fallbacks in the .cpp).
EvalResult _eval_result_from_cache(const Json& entry, const EvalResult& candidate, std::string_view metric_name);
// Mean duration_sec > 0 of the entries with this context, timeframe and days; nullopt when none.
std::optional<double> _average_cached_run_seconds(const Json& entries, std::string_view context_hash, std::string_view tf,
                                                  long long days);

}  // namespace qb::optimizer
