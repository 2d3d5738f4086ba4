/*
 * Checks how a base configuration and launcher overrides are resolved into the one configuration a
 * backtest runs with, and how its hashes decide whether a trained model still fits. The first
 * group tests the helpers for keys, merging and hashing and the resolvers for strategy and
 * timeframe; the second tests filters, threshold, risk and training. The context tests then run
 * build_bt_effective_context, which joins these steps and writes the results back into run_config.
 * Besides a value, most resolvers report the source it came from, and the tests check both, since
 * a change of source alone can make a model incompatible.
 */
#include "backtest/bt_effective_config.hpp"

#include <gtest/gtest.h>

#include <regex>

using qb::Json;

namespace {

// The common part of the source names that the resolver reports; the tests put config. or
// temp_config. before it.
const std::string kPb = "strategies_config.pivot_breakout.";

// Wraps a strategy's settings in the place where the resolvers look for them, so a case can show
// just the part it is about.
Json strategies(Json root, const std::string& name = "pivot_breakout") {
  Json cfg = Json::object();
  cfg["strategies_config"][name] = std::move(root);
  return cfg;
}

// Turns a JSON list into a plain vector, so that a failed comparison prints readable items. An
// item that is not a string throws and fails the test.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Tests the form of a digest, 64 lower-case hex digits, for places where the value itself does not
// matter. The kind is checked first, so null or a number gives false instead of throwing.
bool is_hex64(const Json& v) {
  static const std::regex re("^[0-9a-f]{64}$");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// A configuration with the sections a real run carries.
Json sample_config() {
  // The switches come as true, "off" and 1 on purpose, to send several spellings through the whole
  // build. The 15m branch is there to be inactive: its threshold of 0.7 must not show up in a 5m
  // run.
  return Json::parse(R"({
    "active_strategy": "pivot_breakout",
    "leverage": 10,
    "backtest_initial_capital": 1000,
    "filters_enabled": {"adx_filter": true, "multi_tf_trend": "off", "ml_signal_filter": 1},
    "risk_management": {"risk_mode": "amount", "risk_amount": 15, "risk_percent": 0.01},
    "transaction_costs": {"commission_rate": 0.0004, "stop_slippage_pct": 0.0003,
                          "backtest_slippage_multiplier": 1.5, "stop_fill_model": {"mode": "size_aware"}},
    "backtest_settings": {"execution_mode": "independent", "equity_output_mode": "per_symbol"},
    "ml_params": {"training_data_weeks": 24, "prediction_threshold": 0.55},
    "strategies_config": {"pivot_breakout": {
      "active_tf": "5m",
      "common": {"filters": {"h4_trend_filter": true}},
      "5m": {"entry_logic": {"timeframe": "5m", "confirm_on_retest": true},
             "retest": {"enabled": true, "within_bars": 4},
             "ml_infer": {"threshold": 0.62, "use_calibrated": false},
             "signal_filters": {"ml_gate": {"enabled": true}},
             "adx_threshold_h1": 22},
      "15m": {"entry_logic": {"timeframe": "15m"}, "ml_infer": {"threshold": 0.7}}
    }}
  })");
}

}  // namespace

// ---------------------------------------------------------------- resolution

TEST(BtConfigResolve, NormalizeTfKey) {
  // A letter and its number may come in either order and case, and are turned to number first,
  // lower case. Null and blank text give the default 5m. A bare number stays as it is, without a
  // guessed unit, and mx stays too, as no number follows the letter.
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "5m"}, {"", "5m"},   {"  ", "5m"}, {"M15", "15m"}, {"1H", "1h"}, {"15", "15"},
      {"m5", "5m"},    {" D1 ", "1d"}, {"h4", "4h"}, {"30m", "30m"}, {5, "5"},    {"mx", "mx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qb::normalize_tf_key(in), out) << in.dump();
}

// Lists the spellings under which a configuration may hold a branch, with the normal form first.
// That comes first even when the input was H1. A bare number has no letter to move or change, so
// it yields itself alone.
TEST(BtConfigResolve, TfKeyVariants) {
  EXPECT_EQ(qb::tf_key_variants("5m"), (std::vector<std::string>{"5m", "5M", "m5", "M5"}));
  EXPECT_EQ(qb::tf_key_variants("H1"), (std::vector<std::string>{"1h", "1H", "h1", "H1"}));
  EXPECT_EQ(qb::tf_key_variants("15"), (std::vector<std::string>{"15"}));
}

TEST(BtConfigResolve, ExplicitBool) {
  // The empty result means that no clear answer was given, which lets a caller go on to the next
  // source instead of reading it as off. Among numbers only 0 and 1 count, so 2 is no answer, and
  // neither are null or a list.
  const std::pair<Json, std::optional<bool>> cases[] = {
      {true, true},      {false, false},   {1, true},      {0, false},         {1.0, true},    {2, std::nullopt},
      {" Yes ", true},   {"enabled", true}, {"on", true},   {"OFF", false},     {"disable", false},
      {"0", false},      {"maybe", std::nullopt}, {nullptr, std::nullopt}, {Json::array(), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qb::_coerce_explicit_bool(in), out) << in.dump();
}

// Unknown and missing modes fall back to independent execution and to no equity output.
TEST(BtConfigResolve, ModeNormalisers) {
  EXPECT_EQ(qb::normalize_bt_execution_mode(nullptr), "independent");
  EXPECT_EQ(qb::normalize_bt_execution_mode(" Portfolio_Overlay_Fixed "), "portfolio_overlay_fixed");
  EXPECT_EQ(qb::normalize_bt_execution_mode("shared"), "independent");
  EXPECT_EQ(qb::normalize_bt_equity_output_mode("per_symbol", "independent"), "per_symbol");
  // A portfolio curve needs the overlay execution; under independent execution this helper turns
  // it off. The context build is milder with the same pair, as ExecutionAndEquityModes shows.
  EXPECT_EQ(qb::normalize_bt_equity_output_mode("portfolio", "independent"), "off");
  EXPECT_EQ(qb::normalize_bt_equity_output_mode("portfolio", "portfolio_overlay_fixed"), "portfolio");
  EXPECT_EQ(qb::normalize_bt_equity_output_mode(nullptr, "portfolio_overlay_fixed"), "off");
}

// The hash is taken over a canonical text, so two configurations with the same content agree
// whatever order their keys came in. The expected digests are fixed numbers: any change to the
// canonical text would make stored model fingerprints stop matching, and these lines show it
// first.
TEST(BtConfigResolve, StableHash) {
  const Json a = Json::parse(R"({"b": [1, 2.5, "ü", 1e-05], "a": {"z": null, "y": true}})");
  const Json b = Json::parse(R"({"a": {"y": true, "z": null}, "b": [1, 2.5, "ü", 1e-05]})");
  // Keys are sorted at each level, spaces are dropped, list order is kept, and letters outside
  // ASCII are written as they are rather than escaped.
  EXPECT_EQ(qb::canonical_json(a), R"({"a":{"y":true,"z":null},"b":[1,2.5,"ü",1e-05]})");
  EXPECT_EQ(qb::stable_hash(a), qb::stable_hash(b));
  // the digest of that canonical text, as any SHA-256 tool gives it
  EXPECT_EQ(qb::stable_hash(a), "c424d032400021fb0cde1eee20f7e157ae09442395c5d070983107d5eadc5f05");
  // The digest of the two characters {}, which stands for an empty set of overrides further down.
  EXPECT_EQ(qb::stable_hash(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  Json changed = b;
  changed["a"]["y"] = false;
  EXPECT_NE(qb::stable_hash(changed), qb::stable_hash(a));
  // The same value hashes alike whether it came as a real or an integer.
  EXPECT_EQ(qb::stable_hash(Json{{"x", 1.0}}), qb::stable_hash(Json{{"x", 1}}));
  EXPECT_NE(qb::stable_hash(Json{{"x", 1.5}}), qb::stable_hash(Json{{"x", 1}}));
  // Integral reals and integers are one value, but true is kept apart from 1, although the
  // switches elsewhere read both as on.
  EXPECT_NE(qb::stable_hash(Json{{"x", true}}), qb::stable_hash(Json{{"x", 1}}));
  EXPECT_EQ(qb::canonical_json(Json::array({0.6, -0.0, 1e16, 1e300, "a\"\n\x01"})),
            "[0.6,0,10000000000000000,1e+300,\"a\\\"\\n\\u0001\"]");
  // NaN has no JSON form of its own; what counts here is that it still yields a digest and does
  // not throw.
  EXPECT_TRUE(is_hex64(qb::stable_hash(Json(std::numeric_limits<double>::quiet_NaN()))));
}

// Two mappings are merged key by key; for other pairs the source's value replaces the target's
// whole. The list [1, 2] therefore becomes [3], the number b gives way to a mapping, and a null in
// the source is written like any other value.
TEST(BtConfigResolve, DeepMerge) {
  Json dst = Json::parse(R"({"a": {"x": 1, "y": [1, 2]}, "b": 1})");
  const Json src = Json::parse(R"({"a": {"y": [3], "z": {"k": 1}}, "b": {"n": 2}, "c": null})");
  const Json src_before = src;
  qb::deep_merge(dst, src);
  EXPECT_EQ(dst, Json::parse(R"({"a": {"x": 1, "y": [3], "z": {"k": 1}}, "b": {"n": 2}, "c": null})"));
  EXPECT_EQ(src, src_before);
  Json same = dst;
  // A missing source, given as null, changes nothing, so callers need not test for absent
  // overrides.
  qb::deep_merge(same, nullptr);
  EXPECT_EQ(same, dst);
}

// Covers the lookups the resolvers are built on, with their answers for values that are absent or
// of the wrong kind.
TEST(BtConfigResolve, GetNestedAndBranchFromRoot) {
  const Json cfg = Json::parse(R"({"a": {"b": {"c": 3, "n": null}}, "l": [1]})");
  EXPECT_EQ(qb::_get_nested(cfg, {"a", "b", "c"}, 0), 3);
  // A null at the end of the path counts as absent and gives the default of 7. A list on the way
  // is not walked into, and without a default the answer is null.
  EXPECT_EQ(qb::_get_nested(cfg, {"a", "b", "n"}, 7), 7);
  EXPECT_EQ(qb::_get_nested(cfg, {"l", "x"}, "d"), "d");
  EXPECT_EQ(qb::_get_nested(cfg, {"missing"}), nullptr);

  const Json root = Json::parse(R"({"M5": {"k": 1}, "1h": "not a branch", "common": {}})");
  // The branch is found under another spelling of the timeframe, and the key comes back as the
  // configuration spells it, so a writer can go back to the same place.
  auto [branch, key] = qb::_branch_from_root(root, "m5");
  EXPECT_EQ(key, "M5");
  EXPECT_EQ(branch, Json({{"k", 1}}));
  // The key exists but holds text, so it is no branch. The root itself is returned with an empty
  // key, which is how a flat configuration looks to the callers.
  auto [flat, none] = qb::_branch_from_root(root, "1h");
  EXPECT_FALSE(none);
  EXPECT_EQ(flat, root);
  // A list in place of the strategies gives an empty mapping here; the full build refuses the same
  // input, as WrongKindsFail shows.
  EXPECT_EQ(qb::_strategy_root(Json{{"strategies_config", Json::array()}}, "pivot_breakout"), Json::object());
}

// An override beats the base and names are trimmed. A blank override counts as not given, so the
// base name stands.
TEST(BtConfigResolve, ActiveStrategy) {
  EXPECT_EQ(qb::resolve_bt_active_strategy(Json::object(), nullptr), "pivot_breakout");
  EXPECT_EQ(qb::resolve_bt_active_strategy(Json{{"active_strategy", " base_s "}}, nullptr), "base_s");
  EXPECT_EQ(qb::resolve_bt_active_strategy(Json{{"active_strategy", "base_s"}}, Json{{"active_strategy", "ov"}}), "ov");
  EXPECT_EQ(qb::resolve_bt_active_strategy(Json{{"active_strategy", "base_s"}}, Json{{"active_strategy", "  "}}),
            "base_s");
}

TEST(BtConfigResolve, ActiveTfSourcesAndConflicts) {
  // The two source prefixes, one for the launcher's temporary configuration and one for the base.
  const std::string t = "temp_config." + kPb, c = "config." + kPb;
  struct Case {
    const char* name;
    Json base, overrides;
    std::string tf, source;
    std::vector<std::string> conflicts;
    // The number of places that held a value, plus one, as the fallback is listed last in every
    // case.
    std::size_t candidates;
  };
  // The override is asked before the base, and within each the root's active_tf before
  // entry_logic.timeframe. A conflict is noted when those two differ inside the same
  // configuration. An override of 1h over a base of 15m is no conflict, and neither are M15 and
  // 15m, which are equal once normalised.
  const Case cases[] = {
      {"override root wins over its entry_logic", Json::object(),
       strategies(Json{{"active_tf", "1m"}, {"entry_logic", {{"timeframe", "5m"}}}}), "1m", t + "active_tf",
       {t + "active_tf != " + t + "entry_logic.timeframe"}, 3},
      {"nothing anywhere", Json::object(), nullptr, "5m", "fallback", {}, 1},
      {"override entry_logic over base", strategies(Json{{"active_tf", "15m"}}),
       strategies(Json{{"entry_logic", {{"timeframe", "H1"}}}}), "1h", t + "entry_logic.timeframe", {}, 3},
      {"base root", strategies(Json{{"active_tf", "M15"}, {"entry_logic", {{"timeframe", "15m"}}}}), nullptr, "15m",
       c + "active_tf", {}, 3},
      {"base conflict", strategies(Json{{"active_tf", "1h"}, {"entry_logic", {{"timeframe", "m5"}}}}), nullptr, "1h",
       c + "active_tf", {c + "active_tf != " + c + "entry_logic.timeframe"}, 3},
      {"base entry_logic only, any text", strategies(Json{{"entry_logic", {{"timeframe", "30M"}}}}), nullptr, "30m",
       c + "entry_logic.timeframe", {}, 2},
      {"blank values hold nothing", strategies(Json{{"active_tf", "  "}}), nullptr, "5m", "fallback", {}, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Json r = qb::resolve_bt_active_tf(cs.base, cs.overrides);
    EXPECT_EQ(r["active_tf"], cs.tf);
    EXPECT_EQ(r["source"], cs.source);
    EXPECT_EQ(strings(r["conflict_keys"]), cs.conflicts);
    EXPECT_EQ(r["candidates"].size(), cs.candidates);
    EXPECT_EQ(r["candidates"].back(), Json({{"value", "5m"}, {"source", "fallback"}}));
  }
  // Another strategy's name stands in the sources.
  Json other = qb::resolve_bt_active_tf(strategies(Json{{"active_tf", "1h"}}, "mean_rev"),
                                        Json{{"active_strategy", "mean_rev"}});
  EXPECT_EQ(other["source"], "config.strategies_config.mean_rev.active_tf");
  // The last argument replaces 5m as the fallback.
  EXPECT_EQ(qb::resolve_bt_active_tf(Json::object(), nullptr, std::nullopt, "15m")["active_tf"], "15m");
}

TEST(BtConfigResolve, TrainingWeeks) {
  // Puts a week count at the place for one strategy and timeframe, which is more specific than the
  // general one under ml_params.
  auto fs_weeks = [](Json w) {
    Json cfg;
    cfg["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["training_data_weeks"] = std::move(w);
    return cfg;
  };
  struct Case {
    const char* name;
    Json base, overrides;
    Json weeks;
    std::string source;
  };
  // The feature set says "0", which is no usable count, so the search goes on to the 12 at the
  // root of the same overrides.
  Json ov_both = fs_weeks("0");
  ov_both["ml_params"]["training_data_weeks"] = 12;
  // The overrides are asked first, then the base, and in each the feature set before the root.
  // Only a positive count is taken: " 8 " is read as 8 and the real 24.7 is cut to 24, while the
  // text "12.5" is passed over in favour of the root's 48. When nothing is found the answer is
  // null, not a number.
  const Case cases[] = {
      {"override feature set '0' passed over", Json::object(), ov_both, 12, "launcher_override_root"},
      {"nothing", Json::object(), nullptr, nullptr, "default"},
      {"override feature set", fs_weeks(99), fs_weeks(" 8 "), 8, "launcher_override_feature_sets"},
      {"base feature set, fraction cut", fs_weeks(24.7), Json::object(), 24, "feature_sets"},
      {"base root after unreadable feature set", [] {
         Json b = Json{{"ml_params", {{"training_data_weeks", 48}, {"feature_sets", {{"pivot_breakout", {{"5m", {{"training_data_weeks", "12.5"}}}}}}}}}};
         return b;
       }(),
       nullptr, 48, "ml_params_root"},
      {"ml_params not a mapping", Json{{"ml_params", "x"}}, Json{{"ml_params", {{"training_data_weeks", -3}}}},
       nullptr, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeframe is given as m5 while the cases store it under 5m, so the lookup has to
    // normalise it too.
    Json r = qb::resolve_effective_bt_training_weeks(c.base, c.overrides, "pivot_breakout", "m5");
    EXPECT_EQ(r["training_weeks"], c.weeks);
    EXPECT_EQ(r["source"], c.source);
  }
}

// An override for a timeframe that is not running must not leak into the active settings. It is
// listed as skipped with the reason, as is a key the merge does not know.
TEST(BtConfigResolve, MergeKeepsInactiveBranchOut) {
  const Json base = strategies(Json{{"5m", {{"entry_logic", {{"timeframe", "5m"}}}, {"adx_threshold_h1", 20}}}});
  const Json ov = strategies(Json{{"15m", {{"adx_threshold_h1", 30}}}, {"unknown_key", 1}});
  Json m = qb::merge_bt_strategy_overrides(base, ov, "pivot_breakout", "5m");
  EXPECT_EQ(m["effective_strategy_node"]["adx_threshold_h1"], 20);
  EXPECT_EQ(strings(m["skipped_keys"]), (std::vector<std::string>{"15m (inactive_tf_branch)", "unknown_key"}));
  // active_tf is listed because the merge writes it itself, though no override touched it.
  EXPECT_EQ(strings(m["applied_keys"]), (std::vector<std::string>{"active_tf"}));
  EXPECT_TRUE(is_hex64(m["effective_strategy_hash"]));
  // The reported hash can be computed again from the returned root and node, so it covers what the
  // merge produced and not what went in.
  EXPECT_EQ(m["effective_strategy_hash"],
            qb::stable_hash(qb::_sanitize_branch_for_hash(m["effective_strategy_root"], m["effective_strategy_node"], "5m")));
}

// The root has branches, but none for 15m. A new one is made with just the defaults; the value x
// of the neighbouring branches is not copied, and those branches stay as they were.
TEST(BtConfigResolve, MergeCreatesMissingBranch) {
  const Json base = strategies(Json{{"1m", {{"x", 1}}}, {"5m", {{"x", 5}}}});
  Json m = qb::merge_bt_strategy_overrides(base, nullptr, "pivot_breakout", "15m");
  const Json expected_node = Json::parse(
      R"({"entry_logic": {"timeframe": "15m", "confirm_on_retest": true}, "retest": {"enabled": true}})");
  EXPECT_EQ(m["effective_strategy_node"], expected_node);
  EXPECT_EQ(m["effective_strategy_root"]["15m"], expected_node);
  EXPECT_EQ(m["effective_strategy_root"]["active_tf"], "15m");
  EXPECT_EQ(m["effective_strategy_root"]["1m"], Json({{"x", 1}}));
  // No source spoke about the retest, so it is on by default and the source says so.
  EXPECT_EQ(m["effective_retest_source"], "default_true");
  EXPECT_TRUE(m["effective_retest_enabled"].get<bool>());
}

// The branch's key and the timeframe written inside it may disagree. Only a readable timeframe
// that is still different after normalising is a conflict; a missing one, another spelling or a
// misplaced text is not.
TEST(BtConfigResolve, MergeTimeframeConflict) {
  struct Case {
    const char* name;
    Json branch;
    bool conflict;
  };
  const Case cases[] = {
      {"no timeframe", Json{{"entry_logic", {{"x", 1}}}}, false},
      {"m5 spelling", Json{{"entry_logic", {{"timeframe", "m5"}}}}, false},
      {"other timeframe", Json{{"entry_logic", {{"timeframe", "1m"}}}}, true},
      {"entry_logic not a mapping", Json{{"entry_logic", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = qb::merge_bt_strategy_overrides(strategies(Json{{"5m", c.branch}}), nullptr, "pivot_breakout", "5m");
    auto conflicts = strings(m["conflict_keys"]);
    EXPECT_EQ(std::count(conflicts.begin(), conflicts.end(), "entry_logic.timeframe"), c.conflict ? 1 : 0);
    // Whatever stood there, the node ends with the active timeframe, even where entry_logic was a
    // text and had to be replaced by a mapping.
    EXPECT_EQ(m["effective_strategy_node"]["entry_logic"]["timeframe"], "5m");
  }
}

// Two settings steer the same thing, entry_logic.confirm_on_retest and retest.enabled. Within one
// layer the second wins, and an override's enabled wins over the branch's. A value that gives no
// clear yes or no is passed over.
TEST(BtConfigResolve, RetestSwitch) {
  const std::string conflict = "entry_logic.confirm_on_retest_vs_retest.enabled";
  struct Case {
    const char* name;
    Json base_branch, override_branch;
    bool enabled;
    std::string source;
    bool conflict;
  };
  // A conflict is noted when both settings are given in the same layer and differ. An override
  // that turns a branch value round, as in the second case, is what overrides are for and is not a
  // conflict.
  const Case cases[] = {
      {"override confirm false alone", Json::object(), Json{{"entry_logic", {{"confirm_on_retest", false}}}}, false,
       "override.entry_logic.confirm_on_retest", false},
      {"override enabled yes", Json{{"retest", {{"enabled", false}}}}, Json{{"retest", {{"enabled", "yes"}}}}, true,
       "override.retest.enabled", false},
      {"override both, differing", Json::object(),
       Json{{"entry_logic", {{"confirm_on_retest", true}}}, {"retest", {{"enabled", false}}}}, false,
       "override.retest.enabled", true},
      {"branch values differ", Json{{"entry_logic", {{"confirm_on_retest", "on"}}}, {"retest", {{"enabled", 0}}}},
       Json::object(), false, "branch.retest.enabled", true},
      {"branch confirm only", Json{{"entry_logic", {{"confirm_on_retest", "disabled"}}}}, Json::object(), false,
       "branch.entry_logic.confirm_on_retest", false},
      {"no explicit value", Json{{"retest", {{"enabled", "perhaps"}}}}, Json::object(), true, "default_true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = qb::merge_bt_strategy_overrides(strategies(Json{{"5m", c.base_branch}}),
                                             strategies(Json{{"5m", c.override_branch}}), "pivot_breakout", "5m");
    EXPECT_EQ(m["effective_retest_enabled"], c.enabled);
    EXPECT_EQ(m["effective_retest_source"], c.source);
    auto conflicts = strings(m["conflict_keys"]);
    EXPECT_EQ(std::count(conflicts.begin(), conflicts.end(), conflict), c.conflict ? 1 : 0);
    // The outcome is written to both settings, so later readers agree whichever of the two they
    // use.
    EXPECT_EQ(m["effective_strategy_node"]["retest"]["enabled"], c.enabled);
    EXPECT_EQ(m["effective_strategy_node"]["entry_logic"]["confirm_on_retest"], c.enabled);
  }
}

// A root without timeframe branches is used directly as the active node, and its common part
// merges as a mapping. The second half checks what happens when the same section is overridden at
// the root and inside the branch.
TEST(BtConfigResolve, MergeCommonOnFlatRootAndOrderOfSections) {
  const Json base = strategies(Json{{"common", {{"a", 1}}}, {"retest", {{"within_bars", 2}}}});
  const Json ov = strategies(Json{{"common", {{"b", 2}}}, {"filters_logging", "no mapping"}});
  Json m = qb::merge_bt_strategy_overrides(base, ov, "pivot_breakout", "5m");
  EXPECT_EQ(m["effective_strategy_root"]["common"], Json({{"a", 1}, {"b", 2}}));
  // On a flat root the node carries the merged common part as well, so both views have to show the
  // same.
  EXPECT_EQ(m["effective_strategy_node"]["common"], Json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(m["effective_strategy_root"]["active_tf"], "5m");
  EXPECT_EQ(m["effective_strategy_root"]["retest"]["within_bars"], 2);
  // A known section with text where a mapping belongs is reported as skipped rather than written.
  EXPECT_EQ(strings(m["skipped_keys"]), (std::vector<std::string>{"filters_logging"}));

  // A TF branch merges into what was gathered before it; a later root-level section replaces it whole.
  Json ov_order = Json::parse(R"({"strategies_config": {"pivot_breakout": {
      "retest": {"within_bars": 3, "max_deviation_atr": 0.4},
      "5m": {"retest": {"within_bars": 6}, "mystery": 1},
      "breakout": {"k": 1},
      "m5": "text"}}})");
  // The key order of the override matters here, so the JSON must keep it. The base gives
  // need_impulse_after, the root-level section adds within_bars 3 and the deviation of 0.4, and
  // the 5m branch after it raises within_bars to 6.
  Json branched = qb::merge_bt_strategy_overrides(strategies(Json{{"5m", {{"retest", {{"need_impulse_after", false}}}}}}),
                                                  ov_order, "pivot_breakout", "5m");
  const Json& rt = branched["effective_strategy_node"]["retest"];
  EXPECT_EQ(rt["within_bars"], 6);
  EXPECT_EQ(rt["max_deviation_atr"], 0.4);
  EXPECT_EQ(rt["need_impulse_after"], false);
  EXPECT_EQ(branched["effective_strategy_node"]["breakout"], Json({{"k", 1}}));
  // The entry 5m.* stands for the branch as a whole; its single keys are not listed.
  EXPECT_EQ(strings(branched["applied_keys"]),
            (std::vector<std::string>{"5m.*", "active_tf", "breakout", "retest"}));
  // The spelling m5 is reported under its normal name 5m. The unknown key inside the branch is
  // reported by its bare name.
  EXPECT_EQ(strings(branched["skipped_keys"]), (std::vector<std::string>{"5m (non-dict tf override)", "mystery"}));
}

// Guesses which filters a strategy expects from its own settings, for use when neither overrides
// nor base say anything. The answer has an entry for each of the eight known filters, also for
// null input.
TEST(BtConfigResolve, FilterHints) {
  const Json node = Json::parse(R"({
    "entry_logic": {"use_adaptive_epsilon": true},
    "signal_filters": {"h4_trend": {"enabled": "yes"}, "adx_m5": {"enabled": false}, "ml_gate": true},
    "hourly_change_min_pct": 0.2, "daily_change_min_pct": null})");
  const Json root = Json::parse(R"({"common": {"filters": {"adx_m5_filter": 1}}})");
  Json h = qb::_strategy_filter_hints(node, root);
  EXPECT_EQ(h.size(), 8u);
  // A switch in the common part is enough, so adx_m5_filter is on although the node says false. A
  // percentage turns its trend filter on and null does not. ml_gate has to be a mapping with
  // enabled; the bare true does not count.
  EXPECT_EQ(h, Json::parse(R"({"adaptive_epsilon": true, "multi_tf_trend": false, "adx_filter": false,
      "adx_m5_filter": true, "hourly_trend_filter": true, "daily_trend_filter": false, "h4_trend_filter": true,
      "ml_signal_filter": false})"));
  EXPECT_EQ(qb::_strategy_filter_hints(nullptr, nullptr).size(), 8u);
}

// Produces the line a user reads about the retest. Without any setting it says disabled, unlike
// the merge, which turns the retest on by default, so it should be given a node that has been
// through the merge.
TEST(BtConfigResolve, DescribeRetest) {
  const Json on = Json::parse(R"({"retest": {"enabled": true, "within_bars": 3, "max_deviation_atr": 0.5}})");
  struct Case {
    Json node;
    const char* lang;
    std::string text;
  };
  // The language name is trimmed and its case ignored. The bar count falls back to
  // retest_timeout_bars only when within_bars is absent: in the last case within_bars is present
  // but unreadable, so the part is left out instead of showing 5. An unreadable deviation is left
  // out the same way, and the impulse is yes unless switched off.
  const Case cases[] = {
      {Json::object(), "ru", "выкл. (вход на пробое)"},
      {nullptr, " EN ", "disabled (entry on breakout)"},
      {on, "en", "enabled (entry after retest); within 3 bars, max deviation 0.50 ATR, impulse after retest: yes"},
      {on, "ru", "вкл. (вход после ретеста); в пределах 3 баров, макс. отклонение 0.50 ATR, импульс после ретеста: да"},
      {Json::parse(R"({"entry_logic": {"confirm_on_retest": "on", "retest_timeout_bars": "5"},
                       "retest": {"need_impulse_after": false}})"),
       "en", "enabled (entry after retest); within 5 bars, impulse after retest: no"},
      {Json::parse(R"({"entry_logic": {"confirm_on_retest": true, "retest_timeout_bars": 5},
                       "retest": {"within_bars": "x", "max_deviation_atr": "bad"}})"),
       "en", "enabled (entry after retest); impulse after retest: yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::describe_bt_retest_state(c.node, c.lang), c.text) << c.node.dump();
}

// ---------------------------------------------------------------- filters, threshold, risk, training

TEST(BtConfigFilters, Sources) {
  // Each filter is taken from the first source that gives a clear switch: the overrides, the base,
  // the hints from the strategy, and then off.
  struct Case {
    const char* name;
    Json base, overrides, node;
    std::string key;
    bool value;
    std::string source;
  };
  // Older names such as adx_h1 are turned into the current one before the comparison, and when
  // both stand in the overrides the later one counts. An explicit off in the base beats a hint
  // that says on. A number kept among the switches, such as 0.55, is no switch and ends as off by
  // default. Unknown names with a clear value are kept.
  const Case cases[] = {
      {"ui alias off beats base", Json{{"filters_enabled", {{"adx_filter", true}}}},
       Json{{"filters_enabled", {{"adx_h1", "off"}}}}, nullptr, "adx_filter", false, "ui_false"},
      {"base true", Json{{"filters_enabled", {{"h4_trend_filter", "yes"}}}}, nullptr, nullptr, "h4_trend_filter", true,
       "base_true"},
      {"base false beats hint", Json{{"filters_enabled", {{"ml_signal_filter", 0}}}}, nullptr,
       Json{{"signal_filters", {{"ml_gate", {{"enabled", true}}}}}}, "ml_signal_filter", false, "base_false"},
      {"hint", Json::object(), nullptr, Json{{"signal_filters", {{"ml_gate", {{"enabled", true}}}}}}, "ml_signal_filter",
       true, "auto_inferred"},
      {"threshold kept among switches", Json{{"filters_enabled", {{"ml_threshold", 0.55}}}}, nullptr, nullptr,
       "ml_threshold", false, "fallback_default"},
      {"later alias wins", Json::object(), Json{{"filters_enabled", {{"adx_filter", true}, {"adx_h1", false}}}}, nullptr,
       "adx_filter", false, "ui_false"},
      {"ui unknown key kept", Json::object(), Json{{"filters_enabled", {{"volume_spike", "enable"}}}}, nullptr,
       "volume_spike", true, "ui_true"},
      {"nothing", Json::object(), nullptr, nullptr, "daily_trend_filter", false, "fallback_default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = qb::resolve_effective_bt_filters(c.base, c.overrides, c.node, Json::object());
    EXPECT_EQ(r["filters"][c.key], c.value);
    EXPECT_EQ(r["sources"][c.key], c.source);
    // The known filters must come out as real booleans even if no source named them, since the
    // hash on the next line is taken over this mapping.
    for (auto k : qb::KNOWN_CLASSIC_FILTERS) EXPECT_TRUE(r["filters"][std::string(k)].is_boolean());
    EXPECT_EQ(r["filters_hash"], qb::stable_hash(r["filters"]));
  }
  Json eps = qb::resolve_effective_bt_filters(Json{{"filters_enabled", {{"epsilon", true}}}},
                                              Json{{"filters_enabled", {{"epsilon", "off"}}}}, nullptr, nullptr);
  EXPECT_FALSE(eps["filters"].contains("epsilon"));
  EXPECT_EQ(eps["filters"]["adaptive_epsilon"], false);
  EXPECT_EQ(eps["sources"]["adaptive_epsilon"], "ui_false");
  // The old name epsilon is replaced and not kept beside the new one, so the count stays at eight.
  EXPECT_EQ(eps["filters"].size(), 8u);
}

// The threshold may stand in seven places, asked in a fixed order. The test proves the order by
// removing the winner at each step and looking at who comes next.
TEST(BtConfigFilters, ThresholdChainEverySource) {
  // Each case lists every place; dropping the first present place in turn walks the chain.
  auto build = [](int from) {
    // With from = 3, for example, both overrides are left out and the 0.63 of the base strategy is
    // the first value present. With from = 8 nothing is set at all.
    Json base = Json::object(), ov = Json::object();
    if (from <= 1) ov["strategies_config"]["pivot_breakout"]["5m"]["ml_infer"]["threshold"] = 0.61;
    if (from <= 2) ov["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["prediction_threshold"] = 0.62;
    if (from <= 3) base["strategies_config"]["pivot_breakout"]["5m"]["ml_infer"]["threshold"] = 0.63;
    if (from <= 4) base["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["prediction_threshold"] = 0.64;
    if (from <= 5) base["ml_params"]["training_presets"]["pivot_breakout"]["5m"]["calibrated_threshold"] = 0.65;
    if (from <= 6) base["report_meta"]["ml_runtime"]["by_tf"]["5m"]["threshold"] = 0.66;
    if (from <= 7) base["ml_params"]["prediction_threshold"] = 0.67;
    return std::pair{base, ov};
  };
  // The last two rows share the source default, although 0.67 was configured and 0.6 is built in;
  // only the value tells them apart.
  const std::pair<double, std::string> expected[] = {
      {0.61, "launcher_override"}, {0.62, "launcher_override_feature_sets"}, {0.63, "strategy_ml_infer"},
      {0.64, "feature_sets"},      {0.65, "training_presets"},               {0.66, "runtime_meta"},
      {0.67, "default"},           {0.6, "default"},
  };
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE(step);
    auto [base, ov] = build(step);
    Json r = qb::resolve_effective_bt_ml_threshold(base, ov, "pivot_breakout", "5m");
    EXPECT_DOUBLE_EQ(r["threshold"].get<double>(), expected[step - 1].first);
    EXPECT_EQ(r["source"], expected[step - 1].second);
    EXPECT_EQ(r["use_calibrated"], false);
    // The path names where the threshold belongs, not where it was found, so it is the same at
    // each step.
    EXPECT_EQ(r["canonical_path"], "strategies_config.pivot_breakout.5m.ml_infer.threshold");
  }
}

// The threshold and the calibration flag are looked up separately, so they may come from different
// places. The threshold is held between 0 and 1.
TEST(BtConfigFilters, ThresholdClampAndFlag) {
  struct Case {
    const char* name;
    Json base, overrides, node;
    double threshold;
    std::string source;
    bool flag;
  };
  Json override_flag_only = strategies(Json{{"ml_infer", {{"use_calibrated", true}}}});
  // In the first case the flag comes from the override, while its threshold is missing there and
  // is taken from the base branch, whose own flag of false does not count. A value of 1.4 becomes
  // 1.0 and -0.3 becomes 0.0. The text "0.7" is not read as a number, so 0.6 stands. Where no
  // place in the chain has a flag, the node is asked, or the base branch if no node was given.
  const Case cases[] = {
      {"override flag, base branch threshold",
       strategies(Json{{"5m", {{"ml_infer", {{"threshold", 0.62}, {"use_calibrated", false}}}}}}), override_flag_only,
       nullptr, 0.62, "strategy_ml_infer", true},
      {"runtime meta above 1", Json::parse(R"({"report_meta": {"ml_runtime": {"by_tf": {"5m": {"threshold_effective": 1.4}}}}})"),
       nullptr, nullptr, 1.0, "runtime_meta", false},
      {"negative clamps to 0", Json{{"ml_params", {{"prediction_threshold", -0.3}}}}, nullptr, nullptr, 0.0, "default",
       false},
      {"text is no number", strategies(Json{{"ml_infer", {{"threshold", "0.7"}}}}), nullptr, nullptr, 0.6, "default",
       false},
      {"flag from a later step", Json::parse(R"({"ml_params": {"training_presets": {"pivot_breakout": {"5m":
          {"use_calibrated": true}}}}})"), strategies(Json{{"ml_infer", {{"threshold", 0.5}}}}), nullptr, 0.5,
       "launcher_override", true},
      {"flag from the node", Json::object(), nullptr, Json{{"ml_infer", {{"use_calibrated", true}}}}, 0.6, "default",
       true},
      {"flag from the base branch without a node", strategies(Json{{"5m", {{"ml_infer", {{"use_calibrated", true}}}}}}),
       nullptr, nullptr, 0.6, "default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = qb::resolve_effective_bt_ml_threshold(c.base, c.overrides, "pivot_breakout", "M5", c.node);
    EXPECT_DOUBLE_EQ(r["threshold"].get<double>(), c.threshold);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["use_calibrated"], c.flag);
  }
  // An integer is accepted as a threshold, but the text yes does not set the flag here, although
  // the switch reader above takes it as true.
  auto [t, f] = qb::_extract_strategy_ml_threshold(Json{{"ml_infer", {{"threshold", 1}, {"use_calibrated", "yes"}}}}, "5m");
  EXPECT_EQ(t, 1.0);
  EXPECT_FALSE(f);
}

// The risk settings come whole from one of four places, tried in the order A to D: the launcher's
// root, a root already fixed by an earlier pass, the backtest settings if their override is
// enabled, and the base. The result also says why the place was chosen.
TEST(BtConfigFilters, RiskCases) {
  Json prior_ctx = Json::object();
  // Stands for a configuration that has been through one pass already: the earlier source is read
  // from its report, trimmed of the blanks.
  prior_ctx["report_meta"]["bt_effective_context"]["risk_source_used_for_qty"] = " launcher_root ";
  prior_ctx["risk_management"] = {{"risk_mode", "amount"}, {"risk_amount", 7}};

  const Json bs_override = Json::parse(R"({"risk_management": {"risk_mode": "amount", "risk_amount": 20, "x": 1},
      "backtest_settings": {"override_risk_management": true,
                            "risk_management": {"risk_mode": "percent", "risk_percent": 0.01}}})");
  struct Case {
    const char* name;
    Json base, overrides;
    std::string source, reason, mode;
    Json amount, percent;
    bool locked;
    std::vector<std::string> conflicts;
  };
  // An amount without a mode means the mode amount, and numbers given as text are read. When
  // nothing is set, the risk is an amount of 0.0 and not an error. The conflict in the second case
  // A arises because enabled backtest settings ask for 1 percent while the launcher asks for 5;
  // the launcher still wins.
  const Case cases[] = {
      {"A: launcher root alone", Json{{"risk_management", {{"risk_mode", "percent"}, {"risk_percent", 0.02}}}},
       Json{{"risk_management", {{"risk_amount", 5}}}}, "launcher_root", "launcher_root_temp_override", "amount", 5.0,
       nullptr, false, {}},
      {"A: with differing backtest override", bs_override, Json{{"risk_management", {{"risk_amount", "5"}}}},
       "launcher_root", "launcher_root_temp_override", "amount", 5.0, nullptr, false,
       {"launcher_root_vs_backtest_settings"}},
      {"B: preserved from the prior context", prior_ctx, nullptr, "launcher_root",
       "preserved_materialized_root_from_prior_context:launcher_root", "amount", 7.0, nullptr, true, {}},
      {"C: backtest settings override", bs_override, Json::object(), "backtest_settings_override",
       "backtest_settings_override_enabled", "percent", nullptr, 0.01, false, {}},
      {"D: live base", Json{{"risk_management", {{"risk_mode", "PERCENT"}, {"risk_percent", "0.03"}}}}, nullptr,
       "live_base", "live_base_root_risk", "percent", nullptr, 0.03, false, {}},
      {"D: nothing", Json::object(), nullptr, "live_base", "live_base_root_risk", "amount", 0.0, nullptr, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = qb::resolve_effective_bt_risk(c.base, c.overrides);
    EXPECT_EQ(r.size(), 15u);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["risk_source_reported"], c.source);
    EXPECT_EQ(r["risk_source_used_for_qty"], c.source);
    EXPECT_EQ(r["chosen_risk_priority_reason"], c.reason);
    EXPECT_EQ(r["effective_risk_mode"], c.mode);
    // The figure that does not belong to the chosen mode is null, so a reader cannot size by the
    // wrong one.
    EXPECT_EQ(r["effective_risk_amount"], c.amount);
    EXPECT_EQ(r["risk_amount_used_for_qty"], c.amount);
    EXPECT_EQ(r["effective_risk_percent"], c.percent);
    EXPECT_EQ(r["risk_percent_used_for_qty"], c.percent);
    EXPECT_EQ(r["risk_materialized_locked"], c.locked);
    EXPECT_EQ(strings(r["conflict_keys"]), c.conflicts);
    EXPECT_EQ(r["conflict_detected_between_launcher_and_backtest_settings"], !c.conflicts.empty());
  }
  // Case A takes the launcher root alone, without the base's other keys.
  Json a = qb::resolve_effective_bt_risk(bs_override, Json{{"risk_management", {{"risk_amount", 5}}}});
  // Keys are not mixed between places: the base's risk_mode and x do not appear next to the
  // launcher's amount.
  EXPECT_EQ(a["risk_management_node"], Json({{"risk_amount", 5}}));
  // Non-numeric amounts fail the composition.
  EXPECT_THROW(qb::resolve_effective_bt_risk(Json{{"risk_management", {{"risk_amount", "lots"}}}}, nullptr),
               qb::BtEffectiveConfigError);
}

// The settings a model is trained with have to match those the backtest runs with. The comparison
// is made by hash, so it starts from a full context, whose run_config is already resolved.
TEST(BtConfigFilters, TrainingConfig) {
  Json ctx = qb::build_bt_effective_context(sample_config(), nullptr);
  const Json& run = ctx["run_config"];
  Json t = qb::resolve_effective_bt_training_config(run, "pivot_breakout", "5m", ctx["effective_strategy_root"],
                                                    ctx["effective_strategy_node"]);
  EXPECT_TRUE(t["training_runtime_hash_match"].get<bool>());
  EXPECT_EQ(t["runtime_strategy_hash"], t["training_strategy_hash"]);
  EXPECT_EQ(t["training_config"], run);
  EXPECT_TRUE(is_hex64(t["synced_sections_hash"]));
  const Json& root = run["strategies_config"]["pivot_breakout"];
  // The runtime hash is taken from the resolved run_config, with the root reduced to the active
  // branch.
  EXPECT_EQ(t["runtime_strategy_hash"], qb::stable_hash(qb::_sanitize_branch_for_hash(root, root["5m"], "5m")));
  Json other_node = ctx["effective_strategy_node"];
  // Only the node handed in is changed, from 22 to 30; the synced-sections hash has to notice it
  // although run_config is the same.
  other_node["adx_threshold_h1"] = 30;
  Json t2 = qb::resolve_effective_bt_training_config(run, "pivot_breakout", "5m", ctx["effective_strategy_root"],
                                                     other_node);
  EXPECT_NE(t2["synced_sections_hash"], t["synced_sections_hash"]);
}

// ---------------------------------------------------------------- context

TEST(BtConfigContext, EmptyBase) {
  // With no settings and no overrides the context must still be complete, so this test doubles as
  // the list of defaults.
  Json ctx = qb::build_bt_effective_context(Json::object(), nullptr);
  EXPECT_EQ(ctx["active_strategy"], "pivot_breakout");
  EXPECT_EQ(ctx["active_tf"], "5m");
  EXPECT_EQ(ctx["active_tf_source"], "fallback");
  // There were no branches, so the root is flat and the defaults are written straight into it. The
  // chosen threshold is written there too, which lets a second pass find it in the strategy
  // settings.
  const Json& root = ctx["run_config"]["strategies_config"]["pivot_breakout"];
  EXPECT_EQ(root["active_tf"], "5m");
  EXPECT_EQ(root["entry_logic"], Json({{"timeframe", "5m"}, {"confirm_on_retest", true}}));
  EXPECT_EQ(root["retest"], Json({{"enabled", true}}));
  EXPECT_EQ(root["ml_infer"], Json({{"threshold", 0.6}, {"use_calibrated", false}}));
  for (auto k : qb::KNOWN_CLASSIC_FILTERS) {
    EXPECT_EQ(ctx["effective_filters"][std::string(k)], false) << k;
    EXPECT_EQ(ctx["effective_filters_sources"][std::string(k)], "fallback_default") << k;
  }
  EXPECT_EQ(ctx["bt_risk_source"], "live_base");
  EXPECT_EQ(ctx["effective_risk_mode"], "amount");
  EXPECT_EQ(ctx["effective_risk_amount"], 0.0);
  EXPECT_EQ(ctx["execution_mode"], "independent");
  EXPECT_EQ(ctx["equity_output_mode"], "off");
  EXPECT_EQ(ctx["ai_trade_guard_bt_mode"], "off");
  EXPECT_EQ(ctx["intrabar_fill_model"], "ohlc_path");
  EXPECT_EQ(ctx["risk_sizing_basis"], "trigger_sl");
  EXPECT_EQ(ctx["stop_fill_model_mode"], "legacy_fixed");
  EXPECT_EQ(ctx["stop_slippage_pct"], 0.0);
  EXPECT_EQ(ctx["backtest_slippage_multiplier"], 1.0);
  EXPECT_EQ(ctx["stop_fill_model"]["base_stop_slippage_pct"], 0.0);
  EXPECT_EQ(ctx["effective_training_weeks"], nullptr);
  EXPECT_EQ(ctx["effective_training_weeks_source"], "default");
  EXPECT_EQ(ctx["effective_ml_threshold"], 0.6);
  EXPECT_EQ(ctx["effective_ml_threshold_source"], "default");
  // Absent overrides are hashed like an empty mapping, so null and {} count as the same launcher.
  EXPECT_EQ(ctx["launcher_overrides_hash"], qb::stable_hash(Json::object()));
  EXPECT_TRUE(ctx["expert_launcher_overrides_fully_applied"].get<bool>());
  EXPECT_TRUE(ctx["apply_symbol_cards"].get<bool>());
  EXPECT_TRUE(ctx["training_runtime_hash_match"].get<bool>());
  for (const char* h : {"effective_strategy_hash", "effective_filters_hash", "runtime_strategy_hash",
                        "training_strategy_hash", "synced_sections_hash", "effective_feature_set_hash",
                        "launcher_overrides_hash", "effective_config_hash", "model_fingerprint_hash"})
    EXPECT_TRUE(is_hex64(ctx[h])) << h;
  // Field order: the diagnostic fields, then the four mappings.
  std::vector<std::string> keys;
  // Iteration follows the order in which the keys were inserted, which is why the checks below can
  // pin the first field and the last six.
  for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 58u);
  EXPECT_EQ(keys.front(), "active_strategy");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"effective_config_hash", "model_fingerprint_hash", "effective_strategy_root",
                                      "effective_strategy_node", "run_config", "training_config"}));
  // Both configurations carry the diagnostic copy.
  const Json& diag = ctx["run_config"]["report_meta"]["bt_effective_context"];
  // The 58 fields less the four mappings at the end leave 54. The mappings have to stay out,
  // because this copy lives inside run_config and would otherwise contain itself.
  EXPECT_EQ(diag.size(), 54u);
  EXPECT_EQ(diag, ctx["training_config"]["report_meta"]["bt_effective_context"]);
  EXPECT_EQ(diag["model_fingerprint_hash"], ctx["model_fingerprint_hash"]);
  EXPECT_FALSE(diag.contains("run_config"));
}

// The build works on copies. The launcher may reuse its base and overrides, so neither may be
// altered, which is why both are copied here and compared afterwards.
TEST(BtConfigContext, InputsStayUnchanged) {
  const Json base = sample_config();
  Json ov = Json::parse(R"({"strategies_config": {"pivot_breakout": {"5m": {"ml_infer": {"threshold": 0.7}}},
                                                  "other": {"x": 1}},
                            "risk_management": {"risk_amount": 3},
                            "backtest_settings": {"execution_mode": "portfolio_overlay_fixed"},
                            "filters_enabled": {"adx_h1": false}})");
  const Json base_before = base, ov_before = ov;
  Json ctx = qb::build_bt_effective_context(base, ov);
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(ov, ov_before);
  EXPECT_EQ(ctx["effective_ml_threshold"], 0.7);
  EXPECT_EQ(ctx["effective_ml_threshold_source"], "launcher_override");
  // Another strategy's override merges as it is; the active one only through the merge.
  EXPECT_EQ(ctx["run_config"]["strategies_config"]["other"], Json({{"x", 1}}));
  EXPECT_EQ(ctx["run_config"]["strategies_config"]["pivot_breakout"]["5m"]["ml_infer"]["threshold"], 0.7);
  // The branch that is not running keeps its base settings, including its own threshold of 0.7.
  EXPECT_EQ(ctx["run_config"]["strategies_config"]["pivot_breakout"]["15m"],
            base["strategies_config"]["pivot_breakout"]["15m"]);
  // The override used the old name adx_h1, and the result is written under the current one.
  EXPECT_EQ(ctx["run_config"]["filters_enabled"]["adx_filter"], false);
  // The launcher's risk settings replace the base's whole, so neither the base's mode nor its
  // percentage is left. The overlay mode asked for here adds nothing, as the risk is already an
  // amount.
  EXPECT_EQ(ctx["run_config"]["risk_management"], Json({{"risk_amount", 3}}));
}

// Follows the sample configuration through the build and checks that what was resolved is also
// written into run_config, where the engine and the training read it.
TEST(BtConfigContext, SampleConfigWriteBack) {
  // The third argument switches the symbol cards off; by default they apply.
  Json ctx = qb::build_bt_effective_context(sample_config(), nullptr, false);
  const Json& run = ctx["run_config"];
  EXPECT_EQ(ctx["active_tf_source"], "config." + kPb + "active_tf");
  EXPECT_EQ(ctx["effective_ml_threshold"], 0.62);
  EXPECT_EQ(ctx["effective_ml_threshold_source"], "strategy_ml_infer");
  EXPECT_EQ(ctx["effective_filters"]["adx_filter"], true);
  // The text off and the number 1 count as clear answers of the base. h4_trend_filter is not among
  // its switches and is inferred from the strategy's common part.
  EXPECT_EQ(ctx["effective_filters_sources"]["multi_tf_trend"], "base_false");
  EXPECT_EQ(ctx["effective_filters_sources"]["h4_trend_filter"], "auto_inferred");
  EXPECT_EQ(ctx["effective_filters_sources"]["ml_signal_filter"], "base_true");
  // The count comes from the root of ml_params, as the sample has no feature sets.
  EXPECT_EQ(ctx["effective_training_weeks"], 24);
  EXPECT_EQ(ctx["effective_training_weeks_source"], "ml_params_root");
  EXPECT_EQ(ctx["effective_retest_config"], Json({{"enabled", true}, {"within_bars", 4}}));
  EXPECT_EQ(ctx["equity_output_mode"], "per_symbol");
  EXPECT_EQ(ctx["apply_symbol_cards"], false);
  EXPECT_EQ(ctx["stop_slippage_pct"], 0.0003);
  EXPECT_EQ(ctx["backtest_slippage_multiplier"], 1.5);
  EXPECT_EQ(ctx["stop_fill_model_mode"], "size_aware");
  // The sample's fill model names only its mode; the base slippage and the multiplier are filled
  // in from the neighbouring cost settings.
  EXPECT_EQ(ctx["stop_fill_model"]["base_stop_slippage_pct"], 0.0003);
  EXPECT_EQ(ctx["stop_fill_model"]["legacy_global_multiplier"], 1.5);
  EXPECT_EQ(run["transaction_costs"]["stop_fill_model"], ctx["stop_fill_model"]);
  const Json& fs = run["ml_params"]["feature_sets"]["pivot_breakout"]["5m"];
  // The feature set did not exist and is created with the resolved threshold, flag and weeks. The
  // presets get the same content and the runtime report its threshold and flag, so the lower
  // places in the threshold chain agree with the one that won.
  EXPECT_EQ(fs, Json({{"prediction_threshold", 0.62}, {"use_calibrated", false}, {"training_data_weeks", 24}}));
  EXPECT_EQ(ctx["effective_feature_set_hash"], qb::stable_hash(fs));
  EXPECT_EQ(run["ml_params"]["training_presets"]["pivot_breakout"]["5m"], fs);
  EXPECT_EQ(run["report_meta"]["ml_runtime"]["by_tf"]["5m"],
            Json({{"threshold_effective", 0.62}, {"threshold", 0.62}, {"use_calibrated", false}}));
  EXPECT_EQ(run["backtest_settings"]["trade_guard_mode"], "off");
  EXPECT_EQ(run["backtest_settings"]["risk_sizing_basis"], "trigger_sl");
  // The filters are written back complete, with real booleans in place of the sample's mixed
  // spellings.
  EXPECT_EQ(run["filters_enabled"], ctx["effective_filters"]);
}

// The equity output has to suit the execution mode, so a wish that does not fit is turned into the
// nearest one that does.
TEST(BtConfigContext, ExecutionAndEquityModes) {
  struct Case {
    Json execution, equity;
    std::string exec_out, equity_out;
  };
  // Under the overlay, on and per_symbol both become a portfolio curve; under independent
  // execution portfolio becomes per_symbol, while on gives no output. The names are read without
  // regard to case or blanks, and an unknown execution mode counts as independent before the
  // output is chosen.
  const Case cases[] = {
      {"portfolio_overlay_fixed", "on", "portfolio_overlay_fixed", "portfolio"},
      {"portfolio_overlay_fixed", "per_symbol", "portfolio_overlay_fixed", "portfolio"},
      {"portfolio_overlay_fixed", "weird", "portfolio_overlay_fixed", "off"},
      {"independent", "on", "independent", "off"},
      {" Independent ", "portfolio", "independent", "per_symbol"},
      {"bogus", "PER_SYMBOL", "independent", "per_symbol"},
      {nullptr, nullptr, "independent", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.execution.dump() + " " + c.equity.dump());
    Json base = Json::object();
    base["backtest_settings"] = {{"execution_mode", c.execution}, {"equity_output_mode", c.equity}};
    Json ctx = qb::build_bt_effective_context(base, nullptr);
    EXPECT_EQ(ctx["execution_mode"], c.exec_out);
    EXPECT_EQ(ctx["equity_output_mode"], c.equity_out);
    // The run's own settings must carry the adjusted mode and not the requested one, since this is
    // what the run reads.
    EXPECT_EQ(ctx["run_config"]["backtest_settings"]["equity_output_mode"], c.equity_out);
  }
}

// The overlay runs with a fixed amount per trade, so a risk given in percent is replaced by an
// amount in run_config.
TEST(BtConfigContext, OverlayFixesTheRiskAmount) {
  struct Case {
    const char* name;
    Json base, overrides;
    double amount;
  };
  const Json percent_base = Json::parse(R"({"backtest_settings": {"execution_mode": "portfolio_overlay_fixed"},
      "risk_management": {"risk_mode": "percent", "risk_percent": 0.01, "risk_amount": 25}})");
  // The variants are made from the same base by taking away the amount and then offering another,
  // as text, in the backtest settings. With neither, 10 is used.
  Json no_amount = percent_base;
  no_amount["risk_management"].erase("risk_amount");
  Json bs_amount = no_amount;
  bs_amount["backtest_settings"]["risk_management"] = {{"risk_amount", "40"}};
  const Case cases[] = {
      {"base amount", percent_base, nullptr, 25.0},
      {"default 10", no_amount, nullptr, 10.0},
      {"backtest settings amount", bs_amount, nullptr, 40.0},
      {"override amount", percent_base,
       Json{{"risk_management", {{"risk_mode", "percent"}, {"risk_percent", 0.02}, {"risk_amount", 8}}}}, 8.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ctx = qb::build_bt_effective_context(c.base, c.overrides);
    const Json& rm = ctx["run_config"]["risk_management"];
    EXPECT_EQ(rm["risk_mode"], "amount");
    EXPECT_EQ(rm["risk_amount"], c.amount);
    // JSON compares 25 and 25.0 as equal, so the kind is checked separately: the amount is to be a
    // real.
    EXPECT_TRUE(rm["risk_amount"].is_number_float());
    EXPECT_FALSE(rm.contains("risk_percent"));
    // The context goes on reporting the mode that was asked for, percent, although the run uses
    // the amount.
    EXPECT_EQ(ctx["effective_risk_mode"], "percent");
  }
}

// A resolved configuration may be passed through the build again, for example by a later stage
// that knows nothing of the overrides. That pass must reach the same sources and hashes, or a
// model trained after the first pass would be refused in the second.
TEST(BtConfigContext, SecondPassKeepsFirstPassSources) {
  const Json base = sample_config();
  const Json ov = Json::parse(R"({"risk_management": {"risk_amount": 5},
      "strategies_config": {"pivot_breakout": {"15m": {"x": 1}}}})");
  Json first = qb::build_bt_effective_context(base, ov);
  EXPECT_EQ(first["bt_risk_source"], "launcher_root");
  Json second = qb::build_bt_effective_context(first["run_config"], nullptr);
  // The second pass has no overrides of its own and takes the hash from the report kept in
  // run_config.
  EXPECT_EQ(second["launcher_overrides_hash"], first["launcher_overrides_hash"]);
  EXPECT_EQ(second["risk_source_used_for_qty"], "launcher_root");
  // This is case B of the risk rules: the launcher's amount now stands in the base, but it is
  // still credited to the launcher.
  EXPECT_TRUE(second["risk_materialized_locked"].get<bool>());
  EXPECT_EQ(second["effective_ml_threshold_source"], "strategy_ml_infer");
  EXPECT_EQ(second["effective_ml_threshold"], first["effective_ml_threshold"]);
  EXPECT_EQ(second["runtime_strategy_hash"], first["runtime_strategy_hash"]);
  EXPECT_EQ(second["effective_feature_set_hash"], first["effective_feature_set_hash"]);
  // The verdict compares the sources as well as the hashes, so it covers the single checks above
  // in one go.
  auto [ok, reason] = qb::is_model_fingerprint_compatible(
      Json{{"symbol", "BTCUSDT"}, {"model_fingerprint", qb::build_bt_model_fingerprint(first, "BTCUSDT")}}, second);
  EXPECT_TRUE(ok) << reason;
}

// Builds the context twice, from the sample and from a copy with its keys turned round, and
// expects the same hashes throughout.
TEST(BtConfigContext, HashesIgnoreKeyOrder) {
  const Json base = sample_config();
  // The same configuration with every mapping's keys reversed.
  std::function<Json(const Json&)> reversed = [&](const Json& v) -> Json {
    // Lists and plain values are returned as they are, because the order within a list has a
    // meaning.
    if (!v.is_object()) return v;
    Json out = Json::object();
    std::vector<std::pair<std::string, Json>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), reversed(it.value()));
    // Walking the pairs backwards and inserting them again reverses the keys, as the JSON keeps
    // insertion order. The values were reversed on the way in.
    for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = it->second;
    return out;
  };
  const Json ov = Json::parse(R"({"filters_enabled": {"adx_h1": true, "h4_trend_filter": false}, "leverage": 5})");
  Json a = qb::build_bt_effective_context(base, ov);
  Json b = qb::build_bt_effective_context(reversed(base), reversed(ov));
  for (const char* h : {"effective_strategy_hash", "effective_filters_hash", "runtime_strategy_hash",
                        "synced_sections_hash", "effective_feature_set_hash", "launcher_overrides_hash",
                        "effective_config_hash", "model_fingerprint_hash"})
    EXPECT_EQ(a[h], b[h]) << h;
  // An integral real from YAML and the integer hash alike.
  Json as_real = base;
  // The sample has the integer 22 here, so the two builds differ only in the kind of the number.
  as_real["strategies_config"]["pivot_breakout"]["5m"]["adx_threshold_h1"] = 22.0;
  EXPECT_EQ(qb::build_bt_effective_context(as_real, ov)["effective_config_hash"], a["effective_config_hash"]);
}

// The fingerprint is the short record stored with a trained model. It holds hashes and a few plain
// values copied from the context, so a later run can say what has changed.
TEST(BtConfigContext, Fingerprint) {
  Json ctx = qb::build_bt_effective_context(sample_config(), nullptr);
  Json fp = qb::build_bt_model_fingerprint(ctx, "ETHUSDT");
  EXPECT_EQ(fp["fingerprint_schema_version"], 1);
  EXPECT_EQ(fp["symbol"], "ETHUSDT");
  EXPECT_EQ(fp["active_strategy"], "pivot_breakout");
  EXPECT_EQ(fp["tf"], "5m");
  EXPECT_EQ(fp["effective_runtime_strategy_hash"], ctx["runtime_strategy_hash"]);
  EXPECT_EQ(fp["effective_training_strategy_hash"], ctx["training_strategy_hash"]);
  EXPECT_EQ(fp["effective_feature_set_hash"], ctx["effective_feature_set_hash"]);
  EXPECT_EQ(fp["effective_threshold"], 0.62);
  EXPECT_EQ(fp["threshold_source"], "strategy_ml_infer");
  EXPECT_EQ(fp["use_calibrated"], false);
  EXPECT_EQ(fp["effective_filters_hash"], ctx["effective_filters_hash"]);
  EXPECT_EQ(fp["launcher_overrides_hash"], ctx["launcher_overrides_hash"]);
  EXPECT_EQ(fp["config_schema_version"], 1);
  // The exact size makes an added or dropped field visible, as stored fingerprints would not have
  // followed the change.
  EXPECT_EQ(fp.size(), 13u);
  Json no_symbol = qb::build_bt_model_fingerprint(ctx);
  EXPECT_EQ(no_symbol["symbol"], "");
  // The hash in the context is taken from the fingerprint without a symbol, so it is the same for
  // each coin of a run.
  EXPECT_EQ(ctx["model_fingerprint_hash"], qb::stable_hash(no_symbol));
  // Fields missing from the context become null instead of failing, and a schema version found
  // there replaces the default of 1.
  Json sparse = qb::build_bt_model_fingerprint(Json{{"active_tf", "1h"}, {"config_schema_version", 3}}, "X");
  EXPECT_EQ(sparse["active_strategy"], nullptr);
  EXPECT_EQ(sparse["tf"], "1h");
  EXPECT_EQ(sparse["config_schema_version"], 3);
}

// Compares a model's stored fingerprint with the current context. The reason names the first
// difference in a fixed order, so just one is reported at a time.
TEST(BtConfigContext, CompatibilityVerdicts) {
  const Json ctx = qb::build_bt_effective_context(sample_config(), nullptr);
  const Json good = qb::build_bt_model_fingerprint(ctx, "BTCUSDT");
  // Starts from a matching fingerprint and lets the case spoil single fields, so each verdict can
  // be traced to its edit.
  auto with = [&](std::function<void(Json&)> edit) {
    Json fp = good;
    edit(fp);
    return Json{{"symbol", "BTCUSDT"}, {"model_fingerprint", fp}};
  };
  struct Case {
    const char* name;
    Json meta;
    bool legacy;
    bool ok;
    std::string reason;
  };
  // The symbol and the two schema versions are not compared. The legacy mode only forgives a
  // missing fingerprint: in the last case it is on, and a differing one is still refused. With two
  // differences, timeframe and threshold, the timeframe is named. The threshold must match
  // exactly, so even 1e-12 is a change.
  const Case cases[] = {
      {"matching", with([](Json&) {}), false, true, "compatible_fingerprint"},
      {"other symbol and schema are not compared", with([](Json& f) {
         f["symbol"] = "ETHUSDT";
         f["config_schema_version"] = 9;
         f["fingerprint_schema_version"] = 2;
       }),
       false, true, "compatible_fingerprint"},
      {"no fingerprint", Json{{"symbol", "BTCUSDT"}}, false, false, "legacy_model_no_fingerprint"},
      {"no fingerprint, legacy mode", Json{{"symbol", "BTCUSDT"}}, true, true, "legacy_window_only_mode"},
      {"empty fingerprint", Json{{"model_fingerprint", Json::object()}}, false, false, "legacy_model_no_fingerprint"},
      {"tf and threshold differ", with([](Json& f) {
         f["tf"] = "15m";
         f["effective_threshold"] = 0.7;
       }),
       false, false, "tf_changed"},
      {"strategy", with([](Json& f) { f["active_strategy"] = "x"; }), false, false, "active_strategy_changed"},
      {"runtime hash", with([](Json& f) { f["effective_runtime_strategy_hash"] = "0"; }), false, false,
       "runtime_strategy_hash_changed"},
      {"training hash", with([](Json& f) { f["effective_training_strategy_hash"] = "0"; }), false, false,
       "training_strategy_hash_changed"},
      {"feature set", with([](Json& f) { f["effective_feature_set_hash"] = "0"; }), false, false,
       "feature_set_hash_changed"},
      {"threshold exact", with([](Json& f) { f["effective_threshold"] = 0.62 + 1e-12; }), false, false,
       "threshold_changed"},
      {"threshold source", with([](Json& f) { f["threshold_source"] = "default"; }), false, false,
       "threshold_source_changed"},
      {"calibration", with([](Json& f) { f["use_calibrated"] = true; }), false, false, "use_calibrated_changed"},
      {"filters", with([](Json& f) { f["effective_filters_hash"] = "0"; }), false, false, "filters_hash_changed"},
      {"overrides", with([](Json& f) { f["launcher_overrides_hash"] = "0"; }), true, false,
       "launcher_overrides_hash_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, reason] = qb::is_model_fingerprint_compatible(c.meta, ctx, c.legacy);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reason, c.reason);
  }
}

// An override for an inactive timeframe does not alter the run, but it does alter what the
// launcher asked for, and the overrides hash covers the request. Both calls pass the same
// leverage, so the skipped branch is the sole difference between them.
TEST(BtConfigContext, SkippedOverrideStillChangesOverridesHash) {
  const Json base = sample_config();
  Json plain = qb::build_bt_effective_context(base, Json{{"leverage", 10}});
  Json skipped = qb::build_bt_effective_context(
      base, Json{{"leverage", 10}, {"strategies_config", {{"pivot_breakout", {{"1h", {{"x", 1}}}}}}}});
  EXPECT_EQ(skipped["strategy_override_skipped_keys"], Json::array({"1h (inactive_tf_branch)"}));
  EXPECT_FALSE(skipped["expert_launcher_overrides_fully_applied"].get<bool>());
  // The running settings are equal, so the refusal below rests on the overrides hash alone.
  EXPECT_EQ(skipped["runtime_strategy_hash"], plain["runtime_strategy_hash"]);
  EXPECT_NE(skipped["launcher_overrides_hash"], plain["launcher_overrides_hash"]);
  Json meta{{"symbol", "BTCUSDT"}, {"model_fingerprint", qb::build_bt_model_fingerprint(plain, "BTCUSDT")}};
  EXPECT_EQ(qb::is_model_fingerprint_compatible(meta, skipped), std::pair(false, std::string("launcher_overrides_hash_changed")));
}

// Input of the wrong kind ends with the module's own error type instead of a half-built context. A
// null base is not a wrong kind: it counts as an empty configuration, while a list in the same
// place is refused.
TEST(BtConfigContext, WrongKindsFail) {
  EXPECT_THROW(qb::build_bt_effective_context(Json{{"strategies_config", Json::array({1})}}, nullptr),
               qb::BtEffectiveConfigError);
  EXPECT_THROW(qb::build_bt_effective_context(Json{{"risk_management", {{"risk_amount", "a lot"}}}}, nullptr),
               qb::BtEffectiveConfigError);
  EXPECT_THROW(qb::build_bt_effective_context(Json::array(), nullptr), qb::BtEffectiveConfigError);
  EXPECT_NO_THROW(qb::build_bt_effective_context(nullptr, nullptr));
}
