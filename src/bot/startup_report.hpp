#pragma once
// The strategy settings a trading start puts in force, the startup settings report built from
// them, and the pivot-breakout configuration log of the process start.
#include "platform/base/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

// Computed once per start from the runtime configuration; the start runs on it and the report
// shows it, so the two never disagree.
struct EffectiveStrategySettings {
  std::string strategy = "pivot_breakout";  // active_strategy
  std::string entry_tf = "1m";              // normalised
  Json branch = Json::object();             // strategies_config entry of the strategy
  Json params = Json::object();             // the branch deep-merged with its timeframe node
  Json filters_enabled = Json::object();    // filters_enabled with the signal filters folded in
  bool ml_configured = false;               // ml_infer.enabled of params or the effective ML switch
};

// Switch rule of the classic filters: booleans as they are, 1/0, the on/off words; else off.
bool strict_switch_on(const Json& v);

// Resolves the settings of a configuration; `tf_override` (trimmed, non-empty) beats the branch's
// active_tf and entry_logic.timeframe.
EffectiveStrategySettings resolve_effective_settings(const Json& config,
                                                     const std::optional<std::string>& tf_override = std::nullopt);

// The report for `symbols` (shown in the order given) on the settings in force. `lang` "en"
// gives English, anything else Russian. Never throws: a failure gives the failure text.
std::string generate_startup_report_text(const std::vector<std::string>& symbols, const EffectiveStrategySettings& eff,
                                         const Json& config, const Json& side_map, std::string_view lang);
// Without a configuration override the configuration files are reloaded and CONFIG is read.
std::string generate_startup_report_text(const std::vector<std::string>& symbols,
                                         const std::optional<std::string>& tf_override = std::nullopt,
                                         const Json* config_override = nullptr);

// The report as HTML for Telegram: escaped, item bullets "  ∙ " as "• ".
std::string startup_report_html(const std::string& plain);

// Three "[PB_CONFIG]" INFO lines with the pivot-breakout parameters of `config`. Never throws.
void _log_active_pivot_breakout_config(const Json& config, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace qb
