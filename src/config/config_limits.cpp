#include "config/config_limits.hpp"

#include "config/config_internal.hpp"
#include "platform/base/cfg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qb {
namespace {

constexpr SettingRange kRanges[] = {
    {"risk_management.risk_amount", false, 0.01, 100000.0},
    {"risk_management.risk_percent", false, 0.0, 1.0},
    {"risk_management.max_open_positions", true, 1, 50},
    {"risk_management.trade_cooldown_minutes", true, 0, 1440},
    {"risk_management.max_total_risk_exposure_percent", false, 0.0, 1.0},
    {"risk_management.max_margin_allocation_percent", false, 0.0, 1.0},
    {"risk_management.risk_per_trade_pct", false, 0.0, 1.0},
    {"leverage", true, 1, 200},
};

constexpr std::string_view kRiskKeys[] = {
    "risk_mode",
    "risk_amount",
    "risk_percent",
    "risk_per_trade_pct",
    "max_open_positions",
    "max_positions_per_symbol",
    "trade_cooldown_minutes",
    "max_total_risk_exposure_percent",
    "max_margin_allocation_percent",
    "max_total_risk_usd",
};

constexpr std::string_view kOnWhenAbsent[] = {
    "position_management.sync_block_entries_on_external",
    "position_management.sync_notify_external",
    "ai_assistant.trade_guard.reject_on_high_news_risk",
    "ai_assistant.providers.openai_enabled",
    "ai_assistant.providers.gemini_enabled",
    "ai_assistant.providers.cryptoquant_enabled",
};

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string bound_text(double v, bool integer) {
  if (integer) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

}  // namespace

std::span<const SettingRange> setting_ranges() { return kRanges; }

const SettingRange* find_setting_range(std::string_view path) {
  for (const SettingRange& r : kRanges)
    if (r.path == path) return &r;
  return nullptr;
}

std::span<const std::string_view> known_section_keys(std::string_view section) {
  if (section == "risk_management") return kRiskKeys;
  return {};
}

std::optional<bool> bool_default_when_absent(std::string_view path) {
  for (std::string_view p : kOnWhenAbsent)
    if (p == path) return true;
  return std::nullopt;
}

std::string_view nearest_known_key(std::string_view key, std::span<const std::string_view> known) {
  std::string_view best;
  std::size_t best_d = static_cast<std::size_t>(-1);
  for (std::string_view k : known) {
    const std::size_t d = edit_distance(key, k);
    if (d < best_d) best = k, best_d = d;
  }
  return best;
}

SettingsCheck check_setting_ranges(const Json& cfg) {
  SettingsCheck out;
  for (const SettingRange& r : kRanges) {
    const Json* v = cfg_find(cfg, r.path);
    if (!v || v->is_null() || v->is_boolean()) continue;
    // Blank text reads as not set, as null does (the launcher shows the default for it).
    if (v->is_string() && v->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::optional<double> d = json_to_double(*v);
    if (!d && v->is_number()) d = v->get<double>();  // inf and nan are outside every range
    const std::string shown = v->is_string() ? v->get<std::string>() : config_detail::py_str(*v);
    const std::string range = bound_text(r.min, r.integer) + ".." + bound_text(r.max, r.integer);
    // Text that does not read as a number (a comma decimal does), a list or a mapping: the
    // readers would fall back to their built-in defaults without a word.
    if (!d) {
      out.errors.push_back(fmt::format("[CONFIG] '{}'={} is not a number; expected {} in {}", r.path, shown,
                                       r.integer ? "a whole number" : "a number", range));
      continue;
    }
    double x = r.integer && std::isfinite(*d) ? std::trunc(*d) : *d;
    if (x >= r.min && x <= r.max) continue;
    // A risk amount of 0 reads as "not set": sizing and the backtest overlay take their own defaults.
    if (x == 0.0 && r.path == "risk_management.risk_amount") continue;
    out.errors.push_back(fmt::format("[CONFIG] '{}'={} is out of range {}", r.path, shown, range));
  }
  for (std::string_view section : {std::string_view("risk_management")}) {
    const Json* node = cfg_find(cfg, section);
    if (!node || !node->is_object()) continue;
    const auto known = known_section_keys(section);
    for (auto it = node->begin(); it != node->end(); ++it) {
      const std::string& key = it.key();
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      out.warnings.push_back(fmt::format("[CONFIG] Unknown key '{}.{}'; nearest known key: '{}'.", section, key,
                                         nearest_known_key(key, known)));
    }
  }
  return out;
}

}  // namespace qb
