#pragma once
// The training replay's own rules, apart from the strategy's checks: quotas and cooldowns
// (training_controls), training quality gates, the level gates, the row schedule and counters.
#include "platform/base/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::replay {

// ml_params.training_controls.
struct TrainingControls {
  long long per_bar_max_signals = 1;
  long long per_level_cooldown_bars = 12;
  long long per_symbol_cooldown_bars = 6;
  long long max_signals_per_day = 300;
};
TrainingControls read_training_controls(const Json& config);

struct TrainingQualityGates {
  bool require_impulse_pre = false;
  long long pre_lookback_period = 5;
  double pre_atr_multiplier = 1.2;
  bool require_breakout_impulse = false;
  double breakout_atr_multiplier = 1.2;
  double level_min_touches = 2;
  double level_min_quality_score = 0.0;
  long long fresh_contact_max_age_bars = 0;  // 0: off
  double atr_floor_abs = 0.0;
  double atr_floor_pct_of_price = 0.0;
  double min_rvol_m5 = 0.0;
  double min_rvol_h1 = 0.0;
};
// ml_params.training_quality_gates when a non-empty mapping, else the top-level one; a map keyed by
// timeframes ("default", "5m", "1h", ...) gives "default" overlaid with the entry timeframe's node.
TrainingQualityGates resolve_training_quality_gates(const Json& config, const std::string& entry_tf);

// Retest mode (true) or breakout-close mode, from the branch's entry_logic and retest nodes.
bool confirm_on_retest(const Json& branch);

// First visited replay row and the progress interval for n replay rows.
inline std::size_t first_visited_row(std::size_t n) { return std::max<std::size_t>(50, n / 100); }
inline std::size_t progress_every(std::size_t n) { return std::max<std::size_t>(250, n / 20); }

// Named counters of one replay.
class Counters {
 public:
  void add(const std::string& name, long long by = 1) { c_[name] += by; }
  long long get(const std::string& name) const;
  const std::map<std::string, long long>& all() const { return c_; }
  // "a=3, b=1, c=1": by value, largest first, then by name; "-" when empty.
  static std::string format_sorted(const std::map<std::string, long long>& m, std::size_t top = SIZE_MAX);

 private:
  std::map<std::string, long long> c_;
};

// Counter name of a level source: "rebuild_levels_source_" and the source lowered, with "-", "/",
// blanks and "." as "_".
std::string level_source_counter(const std::string& source);

// The quotas of one replay. Rows are replay-row indices, times epoch ms of the rows.
class Quotas {
 public:
  explicit Quotas(TrainingControls c) : c_(c) {}
  bool day_full(int64_t t) const;
  bool bar_full(int64_t t) const;
  bool symbol_cooling(std::size_t row) const;
  bool level_cooling(double level_price, std::size_t row) const;
  // An accepted signal: counted for its bar time, its day, its level (breakout-close signals) and
  // as the latest signal.
  void accept(int64_t t, std::size_t row, std::optional<double> level_price = std::nullopt);
  static std::string level_key(double price);  // the price to 6 decimals

 private:
  TrainingControls c_;
  std::map<int64_t, long long> per_bar_, per_day_;
  std::map<std::string, std::size_t> level_row_;
  std::optional<std::size_t> last_row_;
};

// The level gates over one side's levels (mappings of LevelRecord fields). `rebuild_source` is
// the level cache entry's source; `rows_since` counts the prefix rows from a time to the current
// row (nullopt when it cannot). Counters end in the side ("support" or "resistance").
Json filter_levels(const Json& levels, const std::string& side, const std::string& rebuild_source,
                   const TrainingQualityGates& gates, const std::function<std::optional<long long>(int64_t)>& rows_since,
                   Counters& counters);

}  // namespace qb::replay
