#include "backtest/optimizer/optimizer_progress.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qb::optimizer {

std::string _format_elapsed_short(double seconds) {
  const long long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char buf[48];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%lldh %02lldm", s / 3600, (s % 3600) / 60);
  else std::snprintf(buf, sizeof buf, "%lldm %02llds", s / 60, s % 60);
  return buf;
}

std::string _format_progress_text(const ProgressView& v) {
  const long long T = std::max(1LL, v.total);
  const long long c = std::clamp(v.completed, 0LL, T);
  const long long k = v.run_index;
  std::optional<double> p;
  if (v.run_percent && k > 0 && c < T) p = std::clamp(*v.run_percent, 0.0, 100.0);
  const double done = (p && *p < 100) ? c + *p / 100.0 : static_cast<double>(c);
  const long long percent = static_cast<long long>(text::round_half_even(done / T * 100.0));

  std::string out = "⏳ Оптимизатор\n";
  if (v.symbol)
    out += "Символ: " + std::to_string(v.symbol_index) + "/" + std::to_string(v.symbol_count) + " • " + *v.symbol + "\n";
  else
    out += "Символы: " + std::to_string(v.symbol_count) + "\n";
  out += "TF: " + v.tf + " • Окно: " + std::to_string(v.days) + " дн.\n";
  if (v.total_estimate_sec) out += "Расчетное время: ~" + _format_elapsed_short(*v.total_estimate_sec) + "\n";
  else out += "Расчетное время: уточняется после первого прогона\n";
  out += "Общий прогресс: " + std::to_string(percent) + "% (" + std::to_string(c) + "/" + std::to_string(T) + " завершено)\n";
  if (k > 0 && p)
    out += "Прогон: " + std::to_string(k) + "/" + std::to_string(v.runs_per_symbol) + " (~" +
           std::to_string(static_cast<long long>(*p)) + "%)\n";
  else if (k > 0)
    out += "Прогон: " + std::to_string(k) + "/" + std::to_string(v.runs_per_symbol) + "\n";
  else
    out += "Прогонов на символ: " + std::to_string(v.runs_per_symbol) + "\n";
  out += "Прошло: " + _format_elapsed_short(v.elapsed_sec) + "\n";
  if (v.remaining_sec) out += "Осталось: ~" + _format_elapsed_short(*v.remaining_sec) + "\n";
  else out += "Осталось: уточняется\n";
  out += "Статус: " + v.status;
  if (v.best_score) out += "\nЛучший score: " + text::fmt_fixed(*v.best_score, 2);
  return out;
}

double _estimate_run_seconds(std::string_view tf, long long days, std::optional<long long> training_weeks,
                             std::optional<double> average, std::string_view mode) {
  if (average && *average > 0) return *average;
  const double scale = std::clamp(static_cast<double>(days) / 30.0, 0.75, 1.5);
  if (mode == "strategy_only") {
    const double per_day = tf == "1m" ? 140 : tf == "5m" ? 32 : tf == "15m" ? 12 : 10;
    return std::max(45.0, per_day * static_cast<double>(std::max(1LL, days)) * scale);
  }
  const double per_week = tf == "1m" ? 420 : tf == "5m" ? 150 : tf == "15m" ? 55 : 180;
  const long long weeks =
      training_weeks ? *training_weeks
                     : std::max(1LL, static_cast<long long>(text::round_half_even(std::max<double>(static_cast<double>(days), 7) / 7.0)));
  return std::max(60.0, per_week * static_cast<double>(weeks) * scale);
}

std::optional<double> _estimate_remaining_seconds(long long completed, long long total, std::optional<double> average,
                                                  double run_elapsed, std::optional<double> run_estimate,
                                                  bool run_active) {
  if (!average || !(*average > 0)) return std::nullopt;
  const long long t = std::max(1LL, total);
  const long long c = std::clamp(completed, 0LL, t);
  double remaining = static_cast<double>(t - c) * *average;
  if (run_active) {
    remaining = std::max(0.0, remaining - *average);
    if (run_estimate) remaining += std::max(0.0, *run_estimate - run_elapsed);
  }
  return std::max(0.0, remaining);
}

double _run_percent(double run_elapsed, double run_estimate) {
  if (!(run_estimate > 0)) return 0;
  return std::clamp(std::floor(run_elapsed / run_estimate * 100.0), 0.0, 99.0);
}

}  // namespace qb::optimizer
