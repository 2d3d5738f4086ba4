#pragma once
// Effective backtest configuration: the live configuration with one run's overrides laid over it,
// with the source of every contested value and the hashes that tie trained models to it.
// Plain stateless functions; no function changes the mappings it is given (except deep_merge's dst).
#include "platform/base/json.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

// A section of the wrong kind where a mapping belongs, or a non-numeric risk amount or percent.
struct BtEffectiveConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::array<std::string_view, 7> TF_BRANCHES = {"1m", "3m", "5m", "15m", "1h", "4h", "1d"};
inline constexpr std::array<std::string_view, 3> ROOT_ALLOWED_KEYS = {"common", "active_tf", "filters_logging"};
inline constexpr std::array<std::string_view, 11> BRANCH_ALLOWED_SECTIONS = {
    "retest",        "scoring",       "breakout",       "ml_infer",       "entry_logic",      "confirmation",
    "entry_filters", "level_finding", "retest_counter", "signal_filters", "fallback_settings"};
inline constexpr std::array<std::string_view, 19> BRANCH_ALLOWED_SCALARS = {
    "adx_period_1h",       "adx_period_m5",        "atr_period_h1",          "atr_period_h4",
    "atr_period_m1",       "atr_period_m5",        "atr_period_m15",         "rsi_period_1h",
    "adx_threshold_h1",    "adx_threshold_m5",     "atr_period_for_tp",      "h1_ema_long_period",
    "h1_ema_short_period", "h4_ema_long_period",   "h4_ema_short_period",    "daily_change_min_pct",
    "hourly_change_min_pct", "atr_epsilon_multiplier", "impulse_feature_lookback"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FILTER_ALIAS_TO_CANONICAL = {{
    {"adx_h1", "adx_filter"},
    {"adx_m5", "adx_m5_filter"},
    {"hourly_change", "hourly_trend_filter"},
    {"daily_change", "daily_trend_filter"},
    {"epsilon", "adaptive_epsilon"},
}};
inline constexpr std::array<std::string_view, 8> KNOWN_CLASSIC_FILTERS = {
    "adx_filter",       "adx_m5_filter",    "multi_tf_trend",     "h4_trend_filter",
    "adaptive_epsilon", "ml_signal_filter", "daily_trend_filter", "hourly_trend_filter"};
inline constexpr std::array<std::string_view, 8> SYNCED_TRAINING_SECTIONS = {
    "level_finding", "entry_logic", "ml_infer", "retest", "entry_filters", "signal_filters", "breakout", "confirmation"};

// ---- resolution ----

// Any value to a TF key: "m5" -> "5m", "H4" -> "4h", absent or empty -> "5m", others lowered as they are.
std::string normalize_tf_key(const Json& tf);
// Spellings under which a TF branch may be keyed: "5m" -> "5m", "5M", "m5", "M5".
std::vector<std::string> tf_key_variants(std::string_view tf);

std::string normalize_bt_execution_mode(const Json& value);
std::string normalize_bt_equity_output_mode(const Json& value, std::string_view execution_mode);

// SHA-256 (lower-case hex) of the value's canonical JSON text; never throws.
std::string stable_hash(const Json& value);
// The canonical JSON text that stable_hash digests.
std::string canonical_json(const Json& value);

// Merges src into dst (mappings key by key, everything else replaced by a copy) and returns dst.
Json& deep_merge(Json& dst, const Json& src);

Json _get_nested(const Json& data, std::initializer_list<std::string_view> path, const Json& dflt = nullptr);
std::optional<bool> _coerce_explicit_bool(const Json& value);
Json _strategy_root(const Json& config, std::string_view strategy);
// (copy of the TF branch, key it was found under), or (copy of the whole root, nullopt) when flat.
std::pair<Json, std::optional<std::string>> _branch_from_root(const Json& strategy_root, std::string_view tf);

// {training_weeks, source}
Json resolve_effective_bt_training_weeks(const Json& base, const Json& overrides, std::string_view active_strategy,
                                         std::string_view active_tf);
std::string resolve_bt_active_strategy(const Json& config, const Json& overrides);
// {active_tf, source, conflict_keys, candidates}
Json resolve_bt_active_tf(const Json& base, const Json& overrides,
                          const std::optional<std::string>& active_strategy = std::nullopt,
                          std::string_view fallback = "5m");

struct OverrideBranch {
  Json branch = Json::object();
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
};
OverrideBranch _extract_override_branch(const Json& override_root, std::string_view active_tf);

// {effective_strategy_root, effective_strategy_node, applied_keys, skipped_keys, conflict_keys,
//  effective_strategy_hash, effective_retest_enabled, effective_retest_source}
Json merge_bt_strategy_overrides(const Json& base, const Json& overrides, std::string_view active_strategy,
                                 std::string_view active_tf);
// {active_tf, common, filters_logging, branch}: the value hashed for every strategy hash.
Json _sanitize_branch_for_hash(const Json& strategy_root, const Json& node, std::string_view tf);
// {effective_branch, retest_enabled, source, conflict_keys}
Json _sync_retest_materialization(const Json& node, const Json& override_branch);
// Classic filter key -> whether the strategy settings themselves imply it.
Json _strategy_filter_hints(const Json& node, const Json& strategy_root);
std::string describe_bt_retest_state(const Json& node, std::string_view language = "ru");

// ---- filters, ML threshold, risk, training ----

// {filters, sources, filters_hash}
Json resolve_effective_bt_filters(const Json& base, const Json& overrides, const Json& node,
                                  const Json& strategy_root);
// {threshold, use_calibrated, source, canonical_path}. node null: the base root's branch of the TF stands in.
Json resolve_effective_bt_ml_threshold(const Json& base, const Json& overrides, std::string_view active_strategy,
                                       std::string_view active_tf, const Json& node = nullptr);
std::pair<std::optional<double>, std::optional<bool>> _extract_strategy_ml_threshold(const Json& strategy_root,
                                                                                     std::string_view tf);
// The fifteen risk fields (risk_management_node, source, ...).
Json resolve_effective_bt_risk(const Json& base, const Json& overrides);
// {training_config, runtime_strategy_hash, training_strategy_hash, synced_sections_hash, training_runtime_hash_match}
Json resolve_effective_bt_training_config(const Json& run_config, std::string_view active_strategy,
                                          std::string_view active_tf, const Json& effective_root,
                                          const Json& effective_node);

// ---- context ----

Json build_bt_effective_context(const Json& base, const Json& overrides = nullptr, bool apply_symbol_cards = true);
Json build_bt_model_fingerprint(const Json& context, std::string_view symbol = "");
// (compatible, reason)
std::pair<bool, std::string> is_model_fingerprint_compatible(const Json& model_meta, const Json& context,
                                                             bool legacy_window_only = false);

}  // namespace qb
