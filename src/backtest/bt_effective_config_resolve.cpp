// Effective backtest configuration: TF keys, readers, active strategy and TF, the whitelisted
// strategy merge, the retest switch, training weeks, filter hints and the retest description.
#include "backtest/bt_config_detail.hpp"
#include "backtest/bt_effective_config.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qb {

using namespace bt_detail;

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

// Empty text does not count as digits, so a lone "m" passes through norm_tf_text unchanged and a
// lone "+" is refused by positive_whole. The lambda takes unsigned char because std::isdigit is
// undefined for negative char values.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Gives a TF one canonical spelling, lower case with the unit last: " H1 " and "1h" both become
// "1h", "M15" becomes "15m". Blank text becomes "5m"; text of another shape is returned trimmed
// and lowered, not rejected.
std::string norm_tf_text(std::string_view raw) {
  std::string s = text::to_lower(text::trim(raw));
  if (s.empty()) return "5m";
  if ((s[0] == 'm' || s[0] == 'h' || s[0] == 'd') && all_digits(std::string_view(s).substr(1)))
    return s.substr(1) + s[0];
  return s;
}

// Normalizes before the lookup, so a key spelled "H1" is tested against the table as "1h".
bool is_tf_branch_key(std::string_view key) { return in_table(TF_BRANCHES, norm_tf_text(key)); }

// The sort has to come first, because std::unique drops only neighbouring duplicates.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Json to_json_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Whole number > 0: numbers cut toward zero, texts must be whole numbers; booleans never.
std::optional<long long> positive_whole(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Values above INT64_MAX would not fit the signed result, so they count as unreadable
      // instead of wrapping to a negative number.
      if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<long long>(u);
    }
    auto i = v.get<std::int64_t>();
    return i > 0 ? std::optional<long long>(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The limit 9.0e18 lies below 2^63, which keeps the cast in range. After the cut 2.9 gives 2,
    // while 0.9 gives 0 and is refused.
    if (!std::isfinite(d) || d < 1.0 || d > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = text::trim(v.get_ref<const std::string&>());
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Eighteen digits stay below 2^63, so std::stoll cannot throw for range. "+12" gives 12; "-5"
    // passes this test and is refused by the sign check below; "4.0" fails here because of the
    // dot.
    if (!all_digits(digits) || digits.size() > 18) return std::nullopt;
    long long n = std::stoll(s);
    return n > 0 ? std::optional<long long>(n) : std::nullopt;
  }
  return std::nullopt;
}

// Whole number for display, unreadable as 0.
long long whole_or_zero(const Json* v) {
  if (!v) return 0;
  auto d = lenient_finite(*v);
  if (!d) return 0;
  double t = std::trunc(*d);
  // The range test must precede the cast, since converting a double outside the range of long long
  // is undefined.
  if (t > 9.0e18 || t < -9.0e18) return 0;
  return static_cast<long long>(t);
}

}  // namespace

std::string normalize_tf_key(const Json& tf) { return norm_tf_text(json_scalar_text(tf)); }

// Lists the spellings under which a TF branch may be stored, canonical one first: "1h" gives "1h",
// "1H", "h1", "H1". Callers take the first spelling they find, so the order decides which branch
// wins when a config holds two of them.
std::vector<std::string> tf_key_variants(std::string_view tf) {
  const std::string key = norm_tf_text(tf);
  std::vector<std::string> out;
  // The key is already lower case, so some additions repeat an earlier entry; the search keeps the
  // list free of duplicates without disturbing its order.
  auto add = [&out](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(key);
  add(text::to_lower(key));
  add(text::to_upper(key));
  if (key.size() >= 2) {
    char unit = key.back();
    std::string_view num = std::string_view(key).substr(0, key.size() - 1);
    if ((unit == 'd' || unit == 'h' || unit == 'm') && all_digits(num)) {
      std::string letter_first = std::string(1, unit) + std::string(num);
      add(text::to_lower(letter_first));
      add(text::to_upper(letter_first));
    }
  }
  return out;
}

// Unknown text falls back to "independent" without an error, the same result as null.
std::string normalize_bt_execution_mode(const Json& value) {
  std::string s = value.is_null() ? std::string("independent") : norm_text(value);
  return s == "portfolio_overlay_fixed" ? s : "independent";
}

// An output mode is accepted only with its matching execution mode: "per_symbol" with
// "independent", "portfolio" with the other one. A mismatch gives "off". The execution mode is
// compared literally, so pass it through normalize_bt_execution_mode first.
std::string normalize_bt_equity_output_mode(const Json& value, std::string_view execution_mode) {
  std::string s = value.is_null() ? std::string("off") : norm_text(value);
  if (s == "off") return s;
  if (execution_mode == "independent") return s == "per_symbol" ? s : "off";
  return s == "portfolio" ? s : "off";
}

// Merges src into dst in place and returns dst. Objects merge key by key; arrays, scalars and null
// replace the old value whole. For example {"a":{"x":1,"y":2}} merged with {"a":{"y":3}} gives
// {"a":{"x":1,"y":3}}. A src that is not an object changes nothing, while a dst that is not an
// object is replaced by an empty one.
Json& deep_merge(Json& dst, const Json& src) {
  if (!src.is_object()) return dst;
  if (!dst.is_object()) dst = Json::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    const Json& sv = it.value();
    auto dit = dst.find(it.key());
    if (sv.is_object() && dit != dst.end() && dit->is_object()) {
      deep_merge(*dit, sv);
    } else if (dit != dst.end()) {
      *dit = sv;
    } else {
      dst[it.key()] = sv;
    }
  }
  return dst;
}

// A stored null counts as missing and yields the default. The result is a copy, so changing it
// leaves data untouched.
Json _get_nested(const Json& data, std::initializer_list<std::string_view> path, const Json& dflt) {
  const Json* v = find_path(data, path);
  if (!v || v->is_null()) return dflt;
  return *v;
}

// Reads only clear switches: 1 and "on" are true, 0 and "off" are false, while 2 or "maybe" gives
// no value. The empty result lets callers move on to their next source instead of taking a wrong
// guess as false.
std::optional<bool> _coerce_explicit_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    double d = value.get<double>();
    if (d == 0.0) return false;
    if (d == 1.0) return true;
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string s = text::to_lower(text::trim(value.get_ref<const std::string&>()));
    if (s == "1" || s == "on" || s == "yes" || s == "true" || s == "enable" || s == "enabled") return true;
    if (s == "0" || s == "no" || s == "off" || s == "false" || s == "disable" || s == "disabled") return false;
  }
  return std::nullopt;
}

// Returns a copy, and an empty object when a level is missing or is not an object.
// merge_bt_strategy_overrides relies on the copy when it edits the base root.
Json _strategy_root(const Json& config, std::string_view strategy) {
  const Json* sc = cfg_child_obj(config, "strategies_config");
  if (!sc) return Json::object();
  const Json* root = cfg_child_obj(*sc, strategy);
  return root ? *root : Json::object();
}

// The second value is the spelling under which the branch was found. When it is empty, the first
// value is the whole root: a flat strategy keeps its settings there without TF branches.
std::pair<Json, std::optional<std::string>> _branch_from_root(const Json& strategy_root, std::string_view tf) {
  if (!strategy_root.is_object()) return {Json::object(), std::nullopt};
  for (const auto& key : tf_key_variants(tf)) {
    if (const Json* b = cfg_child_obj(strategy_root, key)) return {*b, key};
  }
  return {strategy_root, std::nullopt};
}

// Tries four places in order, overrides before base and the feature set before the ml_params root.
// The source name in the result tells which one supplied the number.
Json resolve_effective_bt_training_weeks(const Json& base, const Json& overrides, std::string_view active_strategy,
                                         std::string_view active_tf) {
  const std::string tf = norm_tf_text(active_tf);
  const std::string strategy(active_strategy);
  struct Candidate {
    const Json* cfg;
    bool feature_set;
    const char* source;
  };
  const Candidate candidates[] = {{&overrides, true, "launcher_override_feature_sets"},
                                  {&overrides, false, "launcher_override_root"},
                                  {&base, true, "feature_sets"},
                                  {&base, false, "ml_params_root"}};
  for (const auto& c : candidates) {
    const Json* ml = cfg_child_obj(*c.cfg, "ml_params");
    if (!ml) continue;
    // The feature set is looked up under the canonical TF spelling alone, so "1h" is found here
    // but "H1" is not.
    const Json* v = c.feature_set ? find_path(*ml, {"feature_sets", strategy, tf, "training_data_weeks"})
                                  : cfg_child(*ml, "training_data_weeks");
    if (!v) continue;
    // A value that is not a positive whole number does not end the search. With "abc" in the
    // override feature set and 8 in the override root, the result is 8 from
    // launcher_override_root.
    if (auto w = positive_whole(*v)) return Json{{"training_weeks", *w}, {"source", c.source}};
  }
  return Json{{"training_weeks", nullptr}, {"source", "default"}};
}

// Overrides win over the config. A blank or non-string name is passed over, so an empty override
// does not hide the name in the config.
std::string resolve_bt_active_strategy(const Json& config, const Json& overrides) {
  for (const Json* cfg : {&overrides, &config}) {
    const Json* v = cfg_child(*cfg, "active_strategy");
    if (v && v->is_string()) {
      std::string s = text::trim(v->get_ref<const std::string&>());
      if (!s.empty()) return s;
    }
  }
  return "pivot_breakout";
}

// Picks the first non-blank TF from the override root, then the base root, then the fallback.
// Within a root, active_tf comes before entry_logic.timeframe. The result also carries the other
// candidates and the disagreements, so a caller can show why this TF was chosen.
Json resolve_bt_active_tf(const Json& base, const Json& overrides, const std::optional<std::string>& active_strategy,
                          std::string_view fallback) {
  const std::string strategy = active_strategy ? *active_strategy : resolve_bt_active_strategy(base, overrides);
  const Json ov_root = _strategy_root(overrides, strategy);
  const Json base_root = _strategy_root(base, strategy);
  const std::string path = "strategies_config." + strategy + ".";

  struct Candidate {
    std::string text;  // trimmed raw text, empty when no value
    std::string source;
  };
  auto read = [](const Json& root, bool from_entry_logic) {
    const Json* v = from_entry_logic ? find_path(root, {"entry_logic", "timeframe"}) : cfg_child(root, "active_tf");
    return v ? text::trim(json_scalar_text(*v)) : std::string();
  };
  const Candidate candidates[] = {
      {read(ov_root, false), "temp_config." + path + "active_tf"},
      {read(ov_root, true), "temp_config." + path + "entry_logic.timeframe"},
      {read(base_root, false), "config." + path + "active_tf"},
      {read(base_root, true), "config." + path + "entry_logic.timeframe"},
      {text::trim(fallback), "fallback"},
  };

  Json listed = Json::array();
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    // Blank candidates are left out of the list and cannot be chosen. The loop goes on after the
    // choice so that lower-ranked values are listed too.
    if (candidates[i].text.empty()) continue;
    listed.push_back(Json{{"value", norm_tf_text(candidates[i].text)}, {"source", candidates[i].source}});
    if (!chosen) chosen = i;
  }
  Json conflicts = Json::array();
  // Indexes 0 and 2 start the override pair and the base pair. Two keys of one root are compared
  // with each other; an override that differs from the base is normal and is not reported.
  // Comparing normalized text means "H1" and "1h" agree.
  for (std::size_t i : {0u, 2u}) {
    const auto& a = candidates[i];
    const auto& b = candidates[i + 1];
    if (!a.text.empty() && !b.text.empty() && norm_tf_text(a.text) != norm_tf_text(b.text))
      conflicts.push_back(a.source + " != " + b.source);
  }
  std::string tf = chosen ? norm_tf_text(candidates[*chosen].text) : std::string("5m");
  std::string source = chosen ? candidates[*chosen].source : std::string("fallback");
  return Json{{"active_tf", tf}, {"source", source}, {"conflict_keys", conflicts}, {"candidates", listed}};
}

// Collects the override settings meant for the active TF, both from its own branch and from
// whitelisted keys written directly at the override root. What it passes over is named in skipped,
// with a reason for TF branches. The content of the TF branch is not filtered here;
// merge_bt_strategy_overrides does that.
OverrideBranch _extract_override_branch(const Json& override_root, std::string_view active_tf) {
  OverrideBranch out;
  if (!override_root.is_object()) return out;
  const std::string tf = norm_tf_text(active_tf);
  for (auto it = override_root.begin(); it != override_root.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    const std::string code = norm_tf_text(key);
    if (in_table(TF_BRANCHES, code)) {
      if (code == tf && value.is_object()) {
        // Merging instead of assigning lets two spellings of the same TF, such as "h1" and "1h",
        // both contribute.
        deep_merge(out.branch, value);
        out.applied.push_back(code + ".*");
      } else if (code == tf) {
        out.skipped.push_back(code + " (non-dict tf override)");
      } else {
        // An override for another TF must not leak into this run, so it is recorded and left out.
        out.skipped.push_back(code + " (inactive_tf_branch)");
      }
    } else if (in_table(ROOT_ALLOWED_KEYS, key)) {
      // merged by the caller
    } else if (in_table(BRANCH_ALLOWED_SECTIONS, key) || in_table(BRANCH_ALLOWED_SCALARS, key)) {
      out.branch[key] = value;
      out.applied.push_back(key);
    } else {
      out.skipped.push_back(key);
    }
  }
  return out;
}

// Builds as a Json value the same four-key object that strategy_profile_hash writes directly as
// text. A change to the keys or to the empty-object defaults of one needs the same change in the
// other.
Json _sanitize_branch_for_hash(const Json& strategy_root, const Json& node, std::string_view tf) {
  const Json* common = cfg_child_obj(strategy_root, "common");
  const Json* logging = cfg_child_obj(strategy_root, "filters_logging");
  return Json{{"active_tf", norm_tf_text(tf)},
              {"common", common ? *common : Json::object()},
              {"filters_logging", logging ? *logging : Json::object()},
              {"branch", node.is_object() ? node : Json::object()}};
}

// Brings two switches for the same behaviour, retest.enabled and entry_logic.confirm_on_retest, to
// one value and writes it to both. The override is passed apart from the node because a merged
// node no longer shows where a value came from. With both true in the base and an override that
// sets only confirm_on_retest to false, the node alone would yield true through retest.enabled;
// the override check yields false.
Json _sync_retest_materialization(const Json& node, const Json& override_branch) {
  Json branch = node.is_object() ? node : Json::object();
  // Both sections are created before pointers into the branch are taken, so the later lookups add
  // no keys while those pointers are in use.
  if (!branch.contains("entry_logic") || !branch["entry_logic"].is_object()) branch["entry_logic"] = Json::object();
  if (!branch.contains("retest") || !branch["retest"].is_object()) branch["retest"] = Json::object();

  const Json& ob = override_branch.is_object() ? override_branch : empty_object();
  const Json* ob_el = cfg_child_obj(ob, "entry_logic");
  const Json* ob_rt = cfg_child_obj(ob, "retest");
  const Json* ov_confirm_raw = ob_el ? cfg_child(*ob_el, "confirm_on_retest") : nullptr;
  const Json* ov_enabled_raw = ob_rt ? cfg_child(*ob_rt, "enabled") : nullptr;
  // -1: absent or not a clear boolean, else 0 or 1 (plain ints: gcc 12 misreads optional<bool> here).
  auto tri = [](const Json* raw) {
    if (!raw) return -1;
    const auto b = _coerce_explicit_bool(*raw);
    return b ? static_cast<int>(*b) : -1;
  };
  const int ov_confirm = tri(ov_confirm_raw);
  const int ov_enabled = tri(ov_enabled_raw);

  const Json* n_confirm_raw = cfg_child(branch["entry_logic"], "confirm_on_retest");
  const Json* n_enabled_raw = cfg_child(branch["retest"], "enabled");
  const int n_confirm = tri(n_confirm_raw);
  const int n_enabled = tri(n_enabled_raw);

  Json conflicts = Json::array();
  bool conflict = false;
  // When the override sets both switches, that pair alone is judged; otherwise the merged node is.
  // An override of one switch that contradicts the other one in the base is therefore reported
  // too.
  if (ov_confirm >= 0 && ov_enabled >= 0)
    conflict = ov_confirm != ov_enabled;
  else if (n_confirm >= 0 && n_enabled >= 0)
    conflict = n_confirm != n_enabled;
  if (conflict) conflicts.push_back("entry_logic.confirm_on_retest_vs_retest.enabled");

  bool enabled = true;
  std::string source = "default_true";
  // The override outranks the node, and within each of them retest.enabled outranks
  // confirm_on_retest. With no readable switch at all, retest stays enabled.
  if (ov_enabled >= 0) {
    enabled = ov_enabled == 1;
    source = "override.retest.enabled";
  } else if (ov_confirm >= 0) {
    enabled = ov_confirm == 1;
    source = "override.entry_logic.confirm_on_retest";
  } else if (n_enabled >= 0) {
    enabled = n_enabled == 1;
    source = "branch.retest.enabled";
  } else if (n_confirm >= 0) {
    enabled = n_confirm == 1;
    source = "branch.entry_logic.confirm_on_retest";
  }
  branch["entry_logic"]["confirm_on_retest"] = enabled;
  branch["retest"]["enabled"] = enabled;
  return Json{{"effective_branch", std::move(branch)},
              {"retest_enabled", enabled},
              {"source", source},
              {"conflict_keys", std::move(conflicts)}};
}

// Applies the whitelisted overrides to a copy of the base strategy and returns the effective root,
// the active branch, the hash and the lists of applied, skipped and conflicting keys. The work
// runs in a fixed order: find the branch, merge the shared sections, merge the branch settings,
// settle timeframe and retest, write the branch back, hash.
Json merge_bt_strategy_overrides(const Json& base, const Json& overrides, std::string_view active_strategy,
                                 std::string_view active_tf) {
  const std::string strategy(active_strategy);
  const std::string tf = norm_tf_text(active_tf);
  const Json ov_root = _strategy_root(overrides, strategy);
  Json root = _strategy_root(base, strategy);

  std::vector<std::string> applied, skipped, conflicts;

  std::optional<std::string> branch_key;
  for (const auto& key : tf_key_variants(tf)) {
    if (cfg_child_obj(root, key)) {
      branch_key = key;
      break;
    }
  }
  // No branch exists for this TF. If the root holds a branch key for some TF, it is not flat, so
  // an empty branch is added: a root with only "15m" and an active "5m" gains an empty "5m". The
  // loop stops right after the insertion, because adding a key may invalidate its iterator.
  if (!branch_key) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (is_tf_branch_key(it.key())) {
        root[tf] = Json::object();
        branch_key = tf;
        break;
      }
    }
  }
  const bool flat = !branch_key;
  // node is a copy in both layouts, so the changes below reach the root only through the
  // write-back near the end.
  Json node = flat ? root : root[*branch_key];

  root["active_tf"] = tf;
  applied.push_back("active_tf");

  for (const char* key : {"common", "filters_logging"}) {
    const Json* ov = cfg_child(ov_root, key);
    if (!ov) continue;
    if (!ov->is_object()) {
      skipped.push_back(key);
      continue;
    }
    // In a flat strategy the root is later replaced by node, so a section merged into root would
    // be lost.
    Json& target_parent = flat ? node : root;
    const Json* existing = cfg_child_obj(target_parent, key);
    // The merge works on a copy, which is finished before the entry that existing points to is
    // overwritten.
    Json merged = existing ? *existing : Json::object();
    deep_merge(merged, *ov);
    target_parent[key] = std::move(merged);
    applied.push_back(key);
  }

  OverrideBranch gathered = _extract_override_branch(ov_root, tf);
  applied.insert(applied.end(), gathered.applied.begin(), gathered.applied.end());
  skipped.insert(skipped.end(), gathered.skipped.begin(), gathered.skipped.end());

  // Second whitelist pass. A TF branch override was gathered whole, so its keys are checked here
  // one by one before they reach the node. Sections merge into what the base has; scalars replace
  // it.
  for (auto it = gathered.branch.begin(); it != gathered.branch.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (in_table(BRANCH_ALLOWED_SECTIONS, key) && value.is_object()) {
      const Json* existing = cfg_child_obj(node, key);
      Json merged = existing ? *existing : Json::object();
      deep_merge(merged, value);
      node[key] = std::move(merged);
      applied.push_back(key);
    } else if (in_table(BRANCH_ALLOWED_SCALARS, key)) {
      node[key] = value;
      applied.push_back(key);
    } else if (in_table(ROOT_ALLOWED_KEYS, key)) {
      // root keys inside a branch are not branch settings
    } else {
      skipped.push_back(key);
    }
  }

  if (!node.contains("entry_logic") || !node["entry_logic"].is_object()) node["entry_logic"] = Json::object();
  {
    Json& el = node["entry_logic"];
    const Json* named = cfg_child(el, "timeframe");
    // Checked after the merge, so it sees the override's timeframe if there is one. A blank value
    // or another spelling of the same TF is no conflict. The active TF is then written in either
    // case.
    if (named && !text::trim(json_scalar_text(*named)).empty() && normalize_tf_key(*named) != tf)
      conflicts.push_back("entry_logic.timeframe");
    el["timeframe"] = tf;
  }

  // Runs on the merged node, with the gathered override beside it to decide precedence. Only
  // effective_branch is moved out of the result; its other keys are still read below.
  Json retest = _sync_retest_materialization(node, gathered.branch);
  node = std::move(retest["effective_branch"]);
  for (const auto& c : retest["conflict_keys"]) conflicts.push_back(c.get<std::string>());

  // A flat root takes over the whole node, which also overwrites the active_tf set earlier, so it
  // is set again.
  if (flat) {
    root = node;
    root["active_tf"] = tf;
  } else {
    root[*branch_key] = node;
  }

  // Must follow the write-back, because the hash reads common and filters_logging from root and a
  // flat strategy merged them into node. It must also precede the moves below, which empty root
  // and node.
  std::string hash = strategy_profile_hash(root, node, tf);
  // A section written at the override root is recorded by _extract_override_branch and again by
  // the merge loop, so duplicates are expected here.
  sort_unique(applied);
  sort_unique(skipped);
  sort_unique(conflicts);

  Json out = object_with_room(8);
  out["effective_strategy_root"] = std::move(root);
  out["effective_strategy_node"] = std::move(node);
  out["applied_keys"] = to_json_list(applied);
  out["skipped_keys"] = to_json_list(skipped);
  out["conflict_keys"] = to_json_list(conflicts);
  out["effective_strategy_hash"] = std::move(hash);
  out["effective_retest_enabled"] = retest["retest_enabled"];
  out["effective_retest_source"] = retest["source"];
  return out;
}

// Reduces the filter settings to one flag per filter. A flag is true if one of its places says so:
// a signal_filters entry, a setting of the node itself or common.filters. A false value in one
// place does not cancel a true one in another.
Json _strategy_filter_hints(const Json& node_in, const Json& strategy_root) {
  const Json& node = node_in.is_object() ? node_in : empty_object();
  const Json* sf = cfg_child_obj(node, "signal_filters");
  const Json* common = find_path(strategy_root, {"common", "filters"});
  if (common && !common->is_object()) common = nullptr;

  // The entry has to be an object with a truthy enabled; its mere presence does not switch the
  // filter on.
  auto on = [sf](std::string_view name) {
    if (!sf) return false;
    const Json* f = cfg_child_obj(*sf, name);
    if (!f) return false;
    const Json* en = cfg_child(*f, "enabled");
    return en && py_truthy(*en);
  };
  auto common_true = [common](std::string_view name) {
    if (!common) return false;
    const Json* v = cfg_child(*common, name);
    return v && py_truthy(*v);
  };
  // Tests presence, not truth: a threshold of 0 still counts as set, while null does not.
  auto holds = [&node](std::string_view key) {
    const Json* v = cfg_child(node, key);
    return v && !v->is_null();
  };
  auto node_true = [&node](std::string_view section, std::string_view key) {
    const Json* v = find_path(node, {section, key});
    return v && py_truthy(*v);
  };

  Json hints = Json::object();
  hints["adaptive_epsilon"] = node_true("entry_logic", "use_adaptive_epsilon") || common_true("adaptive_epsilon");
  hints["multi_tf_trend"] = on("h1_trend_ema") || on("multi_tf_trend") || common_true("multi_tf_trend");
  hints["adx_filter"] = on("adx_h1") || holds("adx_threshold_h1") || common_true("adx_filter");
  hints["adx_m5_filter"] = on("adx_m5") || holds("adx_threshold_m5") || common_true("adx_m5_filter");
  hints["hourly_trend_filter"] = on("hourly_trend_pct") || on("hourly_change") || holds("hourly_change_min_pct") ||
                                 common_true("hourly_trend_filter");
  hints["daily_trend_filter"] = on("daily_trend_pct") || on("daily_change") || holds("daily_change_min_pct") ||
                                common_true("daily_trend_filter");
  hints["h4_trend_filter"] = on("h4_trend") || common_true("h4_trend_filter");
  hints["ml_signal_filter"] = on("ml_gate") || node_true("ml_infer", "enabled") || common_true("ml_signal_filter");
  return hints;
}

// Builds the display text in English for "en", in whatever case, and in Russian for other
// languages. Twelve bars and a deviation of 0.5 give "enabled (entry after retest); within 12
// bars, max deviation 0.50 ATR, impulse after retest: yes".
std::string describe_bt_retest_state(const Json& node_in, std::string_view language) {
  const bool en = text::to_lower(text::trim(language)) == "en";
  const Json& node = node_in.is_object() ? node_in : empty_object();
  const Json* el = cfg_child_obj(node, "entry_logic");
  const Json* rt = cfg_child_obj(node, "retest");
  const Json& entry_logic = el ? *el : empty_object();
  const Json& retest = rt ? *rt : empty_object();

  std::optional<bool> sw;
  if (const Json* v = cfg_child(retest, "enabled")) sw = _coerce_explicit_bool(*v);
  if (!sw) {
    if (const Json* v = cfg_child(entry_logic, "confirm_on_retest")) sw = _coerce_explicit_bool(*v);
  }
  // With no readable switch the text says disabled, whereas _sync_retest_materialization defaults
  // to enabled. A node that went through that function has both switches set, so the two agree.
  if (!sw.value_or(false)) return en ? "disabled (entry on breakout)" : "выкл. (вход на пробое)";

  std::vector<std::string> details;
  const Json* bars_raw = cfg_child(retest, "within_bars");
  if (!bars_raw) bars_raw = cfg_child(entry_logic, "retest_timeout_bars");
  long long bars = whole_or_zero(bars_raw);
  if (bars > 0)
    details.push_back(en ? "within " + std::to_string(bars) + " bars" : "в пределах " + std::to_string(bars) + " баров");

  double deviation = 0.0;
  if (const Json* v = cfg_child(retest, "max_deviation_atr")) deviation = lenient_finite(*v).value_or(0.0);
  if (deviation > 0.0)
    details.push_back((en ? "max deviation " : "макс. отклонение ") + text::fmt_fixed(deviation, 2) + " ATR");

  bool impulse = true;
  // A missing or null setting means yes. Values that are not a clear boolean fall back to
  // truthiness, so 2 also reads as yes.
  if (const Json* v = cfg_child(retest, "need_impulse_after"); v && !v->is_null())
    impulse = _coerce_explicit_bool(*v).value_or(py_truthy(*v));
  details.push_back(en ? std::string("impulse after retest: ") + (impulse ? "yes" : "no")
                       : std::string("импульс после ретеста: ") + (impulse ? "да" : "нет"));

  std::string out = en ? "enabled (entry after retest)" : "вкл. (вход после ретеста)";
  // The impulse detail is added in both cases, so the list is not empty and text always follows
  // this separator.
  out += "; ";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i) out += ", ";
    out += details[i];
  }
  return out;
}

}  // namespace qb
