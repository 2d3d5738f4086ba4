#include "signals/ml_labels.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace qb::ml {

namespace {

const std::map<std::string, std::vector<std::string>, std::less<>>& alias_table() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {"hourly_pct_change", {"pct_change_1h", "pct_change_h1"}},
      {"daily_pct_change", {"pct_change_1d", "pct_change_d1"}},
      {"rvol_m5", {"rvol_5m"}},
      {"rvol_h1", {"rvol_1h", "rvol_h1"}},
      {"rtrades_m5", {"rtrades_5m"}},
      {"rtrades_h1", {"rtrades_1h", "rtrades_h1"}},
      {"adx_1h", {"adx_h1"}},
      {"adx_m5", {"adx_5m"}},
      {"h1_ema_short", {"ema_short_1h", "ema_1h_short"}},
      {"h1_ema_long", {"ema_long_1h", "ema_1h_long"}},
  };
  return t;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> SUFFIX_SWAPS = {{
    {"_1m", "_m1"}, {"_m1", "_1m"}, {"_5m", "_m5"}, {"_m5", "_5m"}, {"_15m", "_m15"}, {"_m15", "_15m"},
    {"_30m", "_m30"}, {"_m30", "_30m"}, {"_1h", "_h1"}, {"_h1", "_1h"}, {"_4h", "_h4"}, {"_h4", "_4h"},
    {"_1d", "_d1"}, {"_d1", "_1d"},
}};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

const std::vector<std::string>& feature_column_candidates(const std::string& feature) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>, std::less<>> cache;
  std::lock_guard lk(mu);
  auto it = cache.find(feature);
  if (it != cache.end()) return it->second;
  std::vector<std::string> out{feature};
  if (auto a = alias_table().find(feature); a != alias_table().end())
    out.insert(out.end(), a->second.begin(), a->second.end());
  for (const auto& [from, to] : SUFFIX_SWAPS)
    if (feature.find(from) != std::string::npos) out.push_back(replace_all(feature, from, to));
  return cache.emplace(feature, std::move(out)).first->second;
}

int64_t tf_minutes(const std::string& tf) {
  if (tf.size() < 2) return 1;
  const char unit = tf.back();
  const std::string digits = tf.substr(0, tf.size() - 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 4)
    return 1;
  const int64_t n = std::stoll(digits);
  if (n <= 0) return 1;
  switch (unit) {
    case 'm': return n;
    case 'h': return n * 60;
    case 'd': return n * 1440;
    default: return 1;
  }
}

std::optional<int64_t> signal_time_ms(const Json& signal) {
  if (!signal.is_object()) return std::nullopt;
  auto it = signal.find("timestamp");
  if (it == signal.end()) return std::nullopt;
  if (it->is_number()) return checked_int<int64_t>(it->get<double>());
  if (it->is_string()) return frame::parse_utc(it->get<std::string>());
  return std::nullopt;
}

Json LabelCounters::to_json() const {
  return Json{{"raw", raw},
              {"lookahead", lookahead},
              {"valid", valid},
              {"labeled_tp", labeled_tp},
              {"labeled_sl", labeled_sl},
              {"no_hit_in_lookahead", no_hit_in_lookahead},
              {"no_future", no_future},
              {"invalid_entry", invalid_entry},
              {"invalid_sl", invalid_sl},
              {"invalid_side", invalid_side},
              {"non_positive_risk", non_positive_risk},
              {"fallback_horizon", fallback_horizon}};
}

LabelResult label_signals(const std::vector<Json>& signals, const frame::Frame& history, const LabelParams& p,
                          const StopFn& stop) {
  LabelResult out;
  auto& c = out.counters;
  c.raw = static_cast<long long>(signals.size());
  c.lookahead = p.lookahead;
  const frame::Column* high = history.find("high_" + p.suffix);
  const frame::Column* low = history.find("low_" + p.suffix);
  const frame::Column* close = history.find("close_" + p.suffix);
  if (!high || !low) {
    out.missing_columns = true;
    return out;
  }
  const auto& idx = history.index();
  const std::string policy = text::to_lower(text::trim(p.no_hit_policy));
  const std::size_t horizon = static_cast<std::size_t>(std::max(1, p.lookahead));

  for (std::size_t s = 0; s < signals.size(); ++s) {
    const Json& sig = signals[s];
    const auto t = signal_time_ms(sig);
    const int64_t decided = t ? decision_time_ms(*t, p.entry_bar_minutes) : 0;
    // Rows up to and including the decision minute; the future starts right after it.
    const std::size_t end_row = t ? static_cast<std::size_t>(std::upper_bound(idx.begin(), idx.end(), decided) - idx.begin()) : 0;
    const double price = sig.contains("price") ? json_to_double(sig["price"]).value_or(frame::NaN) : frame::NaN;

    std::optional<double> sl = t && stop ? stop(end_row, sig) : std::nullopt;
    if (!sl || !finite(*sl)) {
      if (!finite(price)) {
        ++c.invalid_sl;
        continue;
      }
      sl = price;  // a failed stop ends as a zero risk below
    }
    const std::string side = text::to_upper(sig.contains("side") ? json_to_string(sig["side"]).value_or("") : "");
    if (side != "BUY" && side != "SELL") {
      ++c.invalid_side;
      continue;
    }
    if (!finite(price)) {
      ++c.invalid_entry;
      continue;
    }
    const double risk = std::fabs(price - *sl);
    if (!finite(risk) || !(risk > 0)) {
      ++c.non_positive_risk;
      continue;
    }
    const bool buy = side == "BUY";
    const double target = buy ? price + p.rr * risk : price - p.rr * risk;
    if (!t || end_row >= idx.size()) {
      ++c.no_future;
      continue;
    }
    const std::size_t stop_row = std::min(idx.size(), end_row + horizon);
    std::optional<int> label;
    for (std::size_t r = end_row; r < stop_row && !label; ++r) {
      const double h = (*high)[r], l = (*low)[r];
      if (std::isnan(h) || std::isnan(l)) continue;
      if (buy) {
        if (h >= target) label = 1;
        else if (l <= *sl) label = 0;
      } else {
        if (l <= target) label = 1;
        else if (h >= *sl) label = 0;
      }
    }
    if (label) {
      ++(*label == 1 ? c.labeled_tp : c.labeled_sl);
    } else {
      ++c.no_hit_in_lookahead;
      if (policy != "horizon_close" || !close) continue;
      double last = frame::NaN;
      for (std::size_t r = stop_row; r-- > end_row;)
        if (!std::isnan((*close)[r])) {
          last = (*close)[r];
          break;
        }
      if (std::isnan(last)) continue;
      const double move = buy ? (last - price) / risk : (price - last) / risk;
      label = move > p.horizon_min_rr ? 1 : 0;
      ++c.fallback_horizon;
    }
    out.signals.push_back(s);
    out.labels.push_back(*label);
  }
  c.valid = static_cast<long long>(out.signals.size());
  return out;
}

FeatureTable attach_features_from_history(const std::vector<Json>& signals, const std::vector<int64_t>& decision_ms,
                                          const frame::Frame& history, const std::vector<std::string>& features) {
  FeatureTable out;
  if (signals.empty() || history.empty()) return out;
  const auto& idx = history.index();
  // Latest history row at or before each decision time (-1: none).
  std::vector<std::ptrdiff_t> at(signals.size(), -1);
  for (std::size_t s = 0; s < signals.size(); ++s) {
    const auto it = std::upper_bound(idx.begin(), idx.end(), decision_ms[s]);
    at[s] = (it - idx.begin()) - 1;
  }
  for (const auto& name : features) {
    const bool in_signals = std::any_of(signals.begin(), signals.end(),
                                        [&](const Json& j) { return j.is_object() && j.contains(name); });
    std::vector<double> vals(signals.size(), frame::NaN);
    if (in_signals) {
      for (std::size_t s = 0; s < signals.size(); ++s)
        if (signals[s].contains(name)) vals[s] = json_to_double(signals[s][name]).value_or(frame::NaN);
    } else {
      const frame::Column* col = nullptr;
      for (const auto& cand : feature_column_candidates(name))
        if ((col = history.find(cand))) break;
      if (!col) continue;
      for (std::size_t s = 0; s < signals.size(); ++s)
        if (at[s] >= 0) vals[s] = (*col)[static_cast<std::size_t>(at[s])];
    }
    out.names.push_back(name);
    out.values.push_back(std::move(vals));
  }
  return out;
}

}  // namespace qb::ml
