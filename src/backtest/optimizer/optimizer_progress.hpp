#pragma once
// The optimiser's progress text and its time estimates.
#include <optional>
#include <string>
#include <string_view>

namespace qb::optimizer {

struct ProgressView {
  std::optional<std::string> symbol;  // none: the first text of a run
  long long symbol_index = 0;
  long long symbol_count = 0;
  std::string tf;
  long long days = 0;
  long long run_index = 0;
  long long runs_per_symbol = 0;
  long long completed = 0;
  long long total = 0;
  double elapsed_sec = 0;
  std::optional<double> remaining_sec;
  std::string status;
  std::optional<double> best_score;
  std::optional<double> run_percent;
  std::optional<double> total_estimate_sec;
};

std::string _format_progress_text(const ProgressView& v);
// "0m 00s", "1m 15s", "1h 02m".
std::string _format_elapsed_short(double seconds);
// A run's estimated length: the average when above 0, else a figure by timeframe, days and mode.
double _estimate_run_seconds(std::string_view tf, long long days, std::optional<long long> training_weeks,
                             std::optional<double> average, std::string_view mode);
std::optional<double> _estimate_remaining_seconds(long long completed, long long total, std::optional<double> average,
                                                  double run_elapsed = 0, std::optional<double> run_estimate = std::nullopt,
                                                  bool run_active = false);
// Whole percent of a running run, 0..99; 0 without an estimate.
double _run_percent(double run_elapsed, double run_estimate);

}  // namespace qb::optimizer
