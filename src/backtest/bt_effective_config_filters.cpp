// Effective backtest configuration: classic filters, the ML threshold chain, the risk budget and
// the training configuration with its hashes.
#include "backtest/bt_config_detail.hpp"
#include "backtest/bt_effective_config.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <set>

namespace qb {

using namespace bt_detail;

namespace {

// Maps an override's short name to the filter's own key, such as "adx_h1" to "adx_filter"; other
// names come back unchanged. In that case the view still points into the caller's text, which must
// stay alive while it is used.
std::string_view canonical_filter_key(std::string_view key) {
  for (const auto& [alias, canonical] : FILTER_ALIAS_TO_CANONICAL)
    if (alias == key) return canonical;
  return key;
}

// Risk amount or percent as a real: missing or null is 0, numbers and numeric text are read,
// anything else is an error.
double risk_real(const Json& node, std::string_view key) {
  const Json* v = cfg_child(node, key);
  if (!v || v->is_null()) return 0.0;
  if (auto d = lenient_real(*v)) return *d;
  throw BtEffectiveConfigError("risk_management." + std::string(key) + " is not a number: " + v->dump());
}

// Key order is priority order, and a key holding something other than a number is passed over for
// the next one. The returned pointer signals success; on failure out keeps its old value.
const Json* first_number(const Json* node, std::initializer_list<std::string_view> keys, double& out) {
  if (!node || !node->is_object()) return nullptr;
  for (auto key : keys) {
    const Json* v = cfg_child(*node, key);
    if (v) {
      if (auto d = number_only(*v)) {
        out = *d;
        return v;
      }
    }
  }
  return nullptr;
}

// Accepts real booleans alone: 1 or "true" gives nullopt, so the caller goes on to its next source
// instead of reading such a value as a flag.
std::optional<bool> bool_at(const Json* node, std::string_view key) {
  if (!node || !node->is_object()) return std::nullopt;
  const Json* v = cfg_child(*node, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// The entry under key of deep_merge(copy of base, overrides), without copying the rest; nullopt when absent.
std::optional<Json> merged_section(const Json& base, const Json& overrides, std::string_view key) {
  // Must follow the rules of deep_merge: two mappings merge, while an override of any other kind,
  // null included, replaces the base entry whole.
  const Json* b = cfg_child(base, key);
  const Json* o = cfg_child(overrides, key);
  if (!o) return b ? std::optional<Json>(*b) : std::nullopt;
  if (b && b->is_object() && o->is_object()) {
    Json out = *b;
    deep_merge(out, *o);
    return out;
  }
  return *o;
}

}  // namespace

// Settles each filter on its own: an explicit override wins, then an explicit base value, then a
// hint from the strategy settings, then false. sources records which of these decided.
Json resolve_effective_bt_filters(const Json& base, const Json& overrides, const Json& node,
                                  const Json& strategy_root) {
  const Json* base_sw_p = cfg_child_obj(base, "filters_enabled");
  const Json& base_sw = base_sw_p ? *base_sw_p : empty_object();

  Json ui_sw = Json::object();
  if (const Json* ov = cfg_child_obj(overrides, "filters_enabled")) {
    // If the overrides name a filter by both its alias and its own key, both land on one entry and
    // the one visited later wins.
    for (auto it = ov->begin(); it != ov->end(); ++it) ui_sw[std::string(canonical_filter_key(it.key()))] = it.value();
  }
  const Json hints = _strategy_filter_hints(node, strategy_root);

  // Starting from the known filters gives each of them an entry even when no input mentions it. A
  // filter that is absent and not hinted then hashes the same as one set to false.
  std::set<std::string> keys(KNOWN_CLASSIC_FILTERS.begin(), KNOWN_CLASSIC_FILTERS.end());
  for (const Json* m : std::initializer_list<const Json*>{&base_sw, &ui_sw, &hints})
    for (auto it = m->begin(); it != m->end(); ++it) keys.insert(it.key());
  // Override entries called "epsilon" have already become "adaptive_epsilon", so this drops the
  // alias where base or the hints bring it in.
  keys.erase("epsilon");

  Json filters = Json::object();
  Json sources = Json::object();
  for (const auto& key : keys) {
    bool value = false;
    const char* source = "fallback_default";
    std::optional<bool> ui, b;
    // A value that cannot be read as a boolean leaves ui empty, so the decision passes to base
    // instead of counting as false.
    if (const Json* v = cfg_child(ui_sw, key)) ui = _coerce_explicit_bool(*v);
    if (const Json* v = cfg_child(base_sw, key)) b = _coerce_explicit_bool(*v);
    const Json* hint = cfg_child(hints, key);
    if (ui) {
      value = *ui;
      source = *ui ? "ui_true" : "ui_false";
    } else if (b) {
      value = *b;
      source = *b ? "base_true" : "base_false";
    } else if (hint && hint->is_boolean() && hint->get<bool>()) {
      // A hint can switch a filter on but not off; a false hint ends as "fallback_default".
      value = true;
      source = "auto_inferred";
    }
    filters[key] = value;
    sources[key] = source;
  }
  // Hashed before filters is moved into the result. Sources are left out, so the same switches
  // give the same hash whichever side set them.
  std::string hash = stable_hash(filters);
  return Json{{"filters", std::move(filters)}, {"sources", std::move(sources)}, {"filters_hash", std::move(hash)}};
}

std::pair<std::optional<double>, std::optional<bool>> _extract_strategy_ml_threshold(const Json& strategy_root,
                                                                                     std::string_view tf) {
  // For a flat root the branch is the whole root, so ml_infer is then read from the top level.
  // Threshold and flag are returned independently, and either may be missing.
  auto [branch, key] = _branch_from_root(strategy_root, tf);
  const Json* ml = cfg_child_obj(branch, "ml_infer");
  std::optional<double> threshold;
  if (ml) {
    if (const Json* v = cfg_child(*ml, "threshold")) threshold = number_only(*v);
  }
  return {threshold, bool_at(ml, "use_calibrated")};
}

// Walks the sources from strongest to weakest. Threshold and flag are settled separately and may
// come from different places; source names the origin of the threshold alone.
Json resolve_effective_bt_ml_threshold(const Json& base, const Json& overrides, std::string_view active_strategy,
                                       std::string_view active_tf, const Json& node) {
  const std::string strategy(active_strategy);
  // Feature sets, presets and runtime meta are looked up by this exact key, so "M5" must become
  // "5m" first.
  const std::string tf = normalize_tf_key(std::string(active_tf));

  std::optional<double> threshold;
  std::optional<bool> flag;
  std::string source;

  // 1. the overrides' strategy root
  {
    auto [t, f] = _extract_strategy_ml_threshold(_strategy_root(overrides, strategy), tf);
    if (t) {
      threshold = t;
      source = "launcher_override";
    }
    // The flag is kept even when this place has no threshold, so an override can change
    // use_calibrated alone.
    if (f) flag = f;
  }
  // 2. the overrides' feature set
  if (!threshold) {
    const Json* fs = find_path(overrides, {"ml_params", "feature_sets", strategy, tf});
    if (fs && fs->is_object()) {
      if (const Json* v = cfg_child(*fs, "prediction_threshold")) {
        if (auto d = number_only(*v)) {
          threshold = d;
          source = "launcher_override_feature_sets";
        }
      }
      // Within the overrides, a feature-set flag replaces the one from the strategy root. This is
      // reached only while the threshold is still open.
      if (auto f = bool_at(fs, "use_calibrated")) flag = f;
    }
  }
  // 3. the base strategy root
  if (!threshold) {
    // Skipped as a whole once an override gave the threshold. A flag that is still open is then
    // sought in the later steps and, last, in the node.
    auto [t, f] = _extract_strategy_ml_threshold(_strategy_root(base, strategy), tf);
    if (t) {
      threshold = t;
      source = "strategy_ml_infer";
    }
    if (!flag && f) flag = f;
  }
  // 4.-6. base feature set, training presets, runtime meta: the threshold when none yet, the flag when unset
  auto later_step = [&](const Json* at, std::initializer_list<std::string_view> keys, const char* step_source) {
    double d = 0.0;
    if (!threshold && first_number(at, keys, d)) {
      threshold = d;
      source = step_source;
    }
    // Runs even when the threshold is settled, so a weaker source may still supply the flag but
    // cannot replace one already found.
    if (!flag) flag = bool_at(at, "use_calibrated");
  };
  later_step(find_path(base, {"ml_params", "feature_sets", strategy, tf}), {"prediction_threshold"}, "feature_sets");
  later_step(find_path(base, {"ml_params", "training_presets", strategy, tf}),
             {"prediction_threshold", "calibrated_threshold", "threshold"}, "training_presets");
  later_step(find_path(base, {"report_meta", "ml_runtime", "by_tf", tf}),
             {"threshold_effective", "threshold", "prediction_threshold"}, "runtime_meta");
  // 7.-8. the global default
  if (!threshold) {
    // The configured global value and the built-in 0.6 are both reported as "default".
    if (const Json* v = find_path(base, {"ml_params", "prediction_threshold"})) threshold = number_only(*v);
    if (!threshold) threshold = 0.6;
    source = "default";
  }
  if (!flag) {
    if (node.is_object()) {
      // With a node given, the flag comes from the merged strategy, overrides included; without
      // one, from the base branch.
      flag = bool_at(cfg_child(node, "ml_infer"), "use_calibrated");
    } else {
      auto [branch, key] = _branch_from_root(_strategy_root(base, strategy), tf);
      flag = bool_at(cfg_child(branch, "ml_infer"), "use_calibrated");
    }
  }
  // Keeps the result within 0 to 1: 1.4 becomes 1.0 and -0.1 becomes 0.0, with the source
  // unchanged.
  const double value = std::clamp(*threshold, 0.0, 1.0);
  return Json{{"threshold", value},
              {"use_calibrated", flag.value_or(false)},
              {"source", source},
              {"canonical_path", "strategies_config." + strategy + "." + tf + ".ml_infer.threshold"}};
}

// Picks one whole risk node; nodes are not blended. The order is the overrides' root section, a
// node kept from an earlier composition, the backtest settings when their override flag is on,
// then the live root section.
Json resolve_effective_bt_risk(const Json& base, const Json& overrides) {
  // Only two sections of the merged configuration are read; merge just those.
  const std::optional<Json> merged_bs = merged_section(base, overrides, "backtest_settings");
  const std::optional<Json> merged_rm = merged_section(base, overrides, "risk_management");
  const Json& bs = (merged_bs && merged_bs->is_object()) ? *merged_bs : empty_object();
  const Json* launcher_root = cfg_child(overrides, "risk_management");
  const Json* prior = find_path(base, {"report_meta", "bt_effective_context"});
  if (prior && !prior->is_object()) prior = nullptr;

  const Json* bs_override_flag = cfg_child(bs, "override_risk_management");
  const bool bs_override = bs_override_flag && py_truthy(*bs_override_flag);
  // Null when the section is missing or not a mapping; the override flag then has no effect, and
  // the live root is used.
  const Json* bs_risk = cfg_child_obj(bs, "risk_management");

  Json node;
  std::string source, reason;
  Json conflicts = Json::array();
  bool locked = false;

  std::string prior_source;
  if (prior) {
    // The source used for sizing is preferred, and bt_risk_source stands in when that is absent or
    // blank.
    if (const Json* v = cfg_child(*prior, "risk_source_used_for_qty")) prior_source = text::trim(json_scalar_text(*v));
    if (prior_source.empty())
      if (const Json* v = cfg_child(*prior, "bt_risk_source")) prior_source = text::trim(json_scalar_text(*v));
  }
  const Json* merged_risk = merged_rm ? &*merged_rm : nullptr;

  if (launcher_root && launcher_root->is_object() && !launcher_root->empty()) {
    // Taken from the overrides as given, without base filling its gaps. An empty section does not
    // get here and counts as no override.
    node = *launcher_root;
    source = "launcher_root";
    reason = "launcher_root_temp_override";
    // The conflict is recorded for the report but does not change the choice: the overrides'
    // section wins either way.
    if (bs_override && bs_risk && stable_hash(*bs_risk) != stable_hash(*launcher_root))
      conflicts.push_back("launcher_root_vs_backtest_settings");
  } else if (!py_truthy(overrides) && (prior_source == "launcher_root" || prior_source == "backtest_settings_override") &&
             merged_risk && merged_risk->is_object() && !merged_risk->empty()) {
    // Keeps a repeated composition stable. Say the first run took amount 25 from the overrides
    // while the backtest settings hold 10 with their flag on. Composing its run configuration
    // again without overrides finds "launcher_root" in the prior context and keeps 25; without
    // this case the next branch would pick 10.
    node = *merged_risk;
    source = prior_source;
    reason = "preserved_materialized_root_from_prior_context:" + prior_source;
    locked = true;
  } else if (bs_override && bs_risk) {
    node = *bs_risk;
    source = "backtest_settings_override";
    reason = "backtest_settings_override_enabled";
  } else {
    // The wrong kind is an error only here, where the live section is really used. A null or
    // missing section becomes an empty mapping, which gives amount mode with 0.
    if (merged_risk && !merged_risk->is_null() && !merged_risk->is_object())
      throw BtEffectiveConfigError(std::string("risk_management must be a mapping, got ") + merged_risk->type_name());
    node = (merged_risk && merged_risk->is_object()) ? *merged_risk : Json::object();
    source = "live_base";
    reason = "live_base_root_risk";
  }

  std::string mode;
  if (const Json* v = cfg_child(node, "risk_mode")) mode = text::to_lower(json_scalar_text(*v));
  if (mode.empty()) mode = "amount";
  // Just one of the two is filled and the other stays null, which tells "does not apply" from a
  // real 0. Any mode other than "amount" reads the percent.
  Json amount = nullptr, percent = nullptr;
  if (mode == "amount")
    amount = risk_real(node, "risk_amount");
  else
    percent = risk_real(node, "risk_percent");

  // Read before conflicts is moved into the result, as the amounts were read before node is moved.
  const bool conflict = !conflicts.empty();
  Json out = object_with_room(15);
  out["risk_management_node"] = std::move(node);
  out["source"] = source;
  out["conflict_keys"] = std::move(conflicts);
  out["effective_risk_mode"] = mode;
  out["effective_risk_amount"] = amount;
  out["effective_risk_percent"] = percent;
  out["risk_source_reported"] = source;
  out["risk_source_used_for_qty"] = source;
  out["risk_amount_reported"] = amount;
  out["risk_amount_used_for_qty"] = amount;
  out["risk_percent_reported"] = percent;
  out["risk_percent_used_for_qty"] = percent;
  out["conflict_detected_between_launcher_and_backtest_settings"] = conflict;
  out["chosen_risk_priority_reason"] = reason;
  out["risk_materialized_locked"] = locked;
  return out;
}

Json resolve_effective_bt_training_config(const Json& run_config, std::string_view active_strategy,
                                          std::string_view active_tf, const Json& /*effective_root*/,
                                          const Json& effective_node) {
  // Computes both hashes by the same rule from a full configuration. A configuration without the
  // strategy is hashed as an empty root instead of failing.
  auto profile_hash = [&](const Json& cfg) {
    static const Json kEmpty = Json::object();
    const Json* root = strategy_root_ptr(cfg, active_strategy);
    return strategy_profile_hash(root ? *root : kEmpty, branch_ref(root, active_tf), active_tf);
  };
  // A full copy, so the two hashes agree as long as nothing between this line and the second hash
  // changes training.
  Json training = run_config;
  std::string runtime_hash = profile_hash(run_config);
  std::string training_hash = profile_hash(training);

  Json synced = Json::object();
  for (auto section : SYNCED_TRAINING_SECTIONS) {
    const Json* v = cfg_child(effective_node, section);
    // A missing section is hashed as null, so all eight section names are present. The scalars
    // below are added only when set, so setting one that was absent changes the hash.
    synced[std::string(section)] = v ? *v : Json(nullptr);
  }
  for (auto key : BRANCH_ALLOWED_SCALARS) {
    if (const Json* v = cfg_child(effective_node, key)) synced[std::string(key)] = *v;
  }
  // Compared before both strings are moved into the result.
  const bool match = runtime_hash == training_hash;
  Json out = object_with_room(5);
  out["training_config"] = std::move(training);
  out["runtime_strategy_hash"] = std::move(runtime_hash);
  out["training_strategy_hash"] = std::move(training_hash);
  out["synced_sections_hash"] = stable_hash(synced);
  out["training_runtime_hash_match"] = match;
  return out;
}

}  // namespace qb
