// The strategy object and its parameter resolution.
#include "signals/pivot_breakout_strategy.hpp"

#include "platform/base/cfg.hpp"

#include <gtest/gtest.h>

#include <cmath>

using qb::Json;
using qb::PivotBreakoutStrategy;

namespace {

Json cfg_with_pb(Json pb) {
  Json c = Json::object();
  c["strategies_config"]["pivot_breakout"] = std::move(pb);
  return c;
}

}  // namespace

// ---------------------------------------------------------------- construction

TEST(PivotBreakoutInit, MissingStrategiesConfigIsCreatedAndTimeframesDefault) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(cfg["strategies_config"]["pivot_breakout"].is_object());
  EXPECT_TRUE(cfg["strategies_config"]["pivot_breakout"].empty());
  EXPECT_EQ(s.entry_tf, "5m");
  EXPECT_EQ(s.level_tf, "5m");
  EXPECT_EQ(s.active_tf, "5m");
}

TEST(PivotBreakoutInit, PresetSelection) {
  Json both = cfg_with_pb(Json::parse(R"({"active_tf": "15m",
      "5m": {"entry_logic": {"timeframe": "5m"}},
      "15m": {"entry_logic": {"timeframe": "15m"}, "level_finding": {"timeframe": "1h"}}})"));
  PivotBreakoutStrategy a(both);
  EXPECT_EQ(a._pb["entry_logic"]["timeframe"], "15m");
  EXPECT_EQ(a.entry_tf, "15m");
  EXPECT_EQ(a.level_tf, "1h");

  // The named preset is missing: no preset, construction succeeds.
  Json only5 = cfg_with_pb(Json::parse(R"({"active_tf": "15m", "5m": {"entry_logic": {"timeframe": "5m"}}})"));
  only5["filters_enabled"] = {{"adx_filter", false}};
  PivotBreakoutStrategy b(only5);
  EXPECT_TRUE(b._pb.empty());
  EXPECT_EQ(b.entry_tf, "");
  EXPECT_EQ(only5["filters_enabled"], Json({{"adx_filter", false}}));

  Json flat = cfg_with_pb(Json::parse(R"({"entry_logic": {"timeframe": "1m"}, "level_finding": {"lookback_period": 50}})"));
  PivotBreakoutStrategy c(flat);
  EXPECT_EQ(c.entry_tf, "1m");
  EXPECT_EQ(c.level_tf, "1m");
  EXPECT_EQ(c._pb["level_finding"]["lookback_period"], 50);
}

TEST(PivotBreakoutInit, FilterLoggingMode) {
  const std::pair<Json, std::string> cases[] = {
      {" Passed_Only ", "passed_only"}, {"FAILED_ONLY", "failed_only"}, {"all", "all"}, {"loud", "all"}, {7, "all"}};
  for (const auto& [mode, want] : cases) {
    Json cfg = cfg_with_pb({{"filters_logging", {{"mode", mode}, {"dedupe_per_signal", false}}}});
    PivotBreakoutStrategy s(cfg);
    EXPECT_EQ(s._filters_logging_mode, want) << mode.dump();
    EXPECT_FALSE(s._filters_logging_dedupe);
    EXPECT_TRUE(s._filters_logging_enabled);
  }
}

// The derived switches stay in the strategy: the shared configuration keeps what the user set,
// so a later save cannot persist switches the user never turned on.
TEST(PivotBreakoutInit, EffectiveFiltersNeverWrittenIntoConfig) {
  Json cfg = cfg_with_pb(Json::parse(R"({"entry_logic": {"timeframe": "5m"}, "level_finding": {},
      "signal_filters": {"adx_h1": {"enabled": true}, "ml_gate": {"enabled": true}},
      "hourly_change_min_pct": 0.3})"));
  cfg["filters_enabled"] = {{"adx_filter", false}, {"epsilon", true}, {"h4_trend_filter", true}};
  const Json before = cfg;
  PivotBreakoutStrategy s(cfg);
  EXPECT_EQ(cfg, before);
  EXPECT_EQ(s.filters_enabled_runtime,
            Json::parse(R"({"adx_filter": false, "h4_trend_filter": true, "hourly_trend_filter": true,
                            "ml_signal_filter": true})"));
}

// ---------------------------------------------------------------- small functions

TEST(PivotBreakoutFunctions, TfSuffix) {
  const std::pair<Json, std::string> cases[] = {
      {"5m", "m5"}, {"m5", "m5"},  {"1h", "h1"},    {"15", "m15"}, {"1d", "d1"},  {"", "m1"},   {"1w", "m1"},
      {"15s", "s15"}, {" 05m ", "m5"}, {"m 5", "m5"}, {"5 M", "m5"}, {"   ", "m1"}, {5, "m1"}, {nullptr, "m1"}};
  for (const auto& [tf, want] : cases) EXPECT_EQ(qb::_get_tf_suffix(tf), want) << tf.dump();
}

TEST(PivotBreakoutFunctions, StopDistanceCap) {
  struct Case {
    std::optional<double> entry, atr;
    double pct, mult;
    std::optional<std::pair<std::string, double>> want;
  };
  const Case cases[] = {
      {100, 1.5, 0.02, 1, std::make_pair(std::string("atr"), 1.5)},
      {100, 1.5, 0.02, 2, std::make_pair(std::string("pct"), 2.0)},
      {100, 1.5, 0, 0, std::nullopt},
      {100, 2.0, 0.02, 1, std::make_pair(std::string("pct"), 2.0)},  // tie: pct first
      {std::nullopt, 2.0, 0.02, 1, std::make_pair(std::string("atr"), 2.0)},
      {-100, std::nullopt, 0.01, 3, std::make_pair(std::string("pct"), 1.0)},
  };
  for (const auto& c : cases) {
    auto got = qb::_pick_signal_sl_distance_cap(c.entry, c.atr, c.pct, c.mult);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_DOUBLE_EQ(got->second, c.want->second);
    }
  }
}

TEST(PivotBreakoutFunctions, GetParam) {
  Json cfg = Json::parse(R"({"Advanced_Settings": {"Smart_Stop": {"timeframe": "15m",
      "n": null, "bad": "x", "k": "0,5"}}})");
  PivotBreakoutStrategy s(cfg);
  EXPECT_EQ(s._get_param({"advanced_settings", "smart_stop", "timeframe"}, "1m"), "15m");
  EXPECT_EQ(s._get_param({"ADVANCED_SETTINGS.smart_stop.TIMEFRAME"}, "1m"), "15m");
  EXPECT_EQ(s._get_param({"missing.key"}, "1m"), "1m");
  // Alternatives: null and failed casts are skipped while coalescing.
  const std::string base = "advanced_settings.smart_stop.";
  auto as_num = [](const Json& v) -> std::optional<Json> {
    if (auto d = qb::json_to_double(v)) return Json(*d);
    return std::nullopt;
  };
  EXPECT_EQ(s._get_param({base + "n|" + base + "bad|" + base + "k"}, 1.0, nullptr, as_num), Json(0.5));
  EXPECT_EQ(s._get_param({base + "bad|" + base + "k"}, 1.0, nullptr, as_num, false), Json(1.0));
  EXPECT_TRUE(s._get_param({base + "n"}, 1.0, nullptr, nullptr, false).is_null());
  Json other = {{"a", {{"b", 3}}}};
  EXPECT_EQ(s._get_param({"a", "b"}, 0, &other), 3);
}

// ---------------------------------------------------------------- branch resolution

TEST(PivotBreakoutParams, ActiveBranchForms) {
  struct Case {
    const char* name;
    Json pb;
    Json want;  // the branch, or null for an empty one
  };
  const Json el5 = {{"entry_logic", {{"timeframe", "5m"}}}};
  const Case cases[] = {
      {"flat", Json::parse(R"({"entry_logic": {"timeframe": "5m"}, "level_finding": {"x": 1}})"),
       Json::parse(R"({"entry_logic": {"timeframe": "5m"}, "level_finding": {"x": 1}})")},
      {"active_tf", Json::parse(R"({"active_tf": "15m", "5m": {"a": 5}, "15m": {"a": 15}})"), Json({{"a", 15}})},
      {"entry_logic.timeframe", Json::parse(R"({"entry_logic": {"timeframe": "5m"}, "5m": {"a": 5}})"), Json({{"a", 5}})},
      {"first child with entry_logic", Json::parse(R"({"1m": {"a": 1}, "5m": {"entry_logic": {"timeframe": "5m"}}})"), el5},
      {"unrelated keys", Json::parse(R"({"foo": 1, "bar": {"x": 2}})"), Json::parse(R"({"foo": 1, "bar": {"x": 2}})")},
      {"missing", Json(nullptr), Json::object()},
  };
  for (const auto& c : cases) {
    Json cfg = Json::object();
    if (!c.pb.is_null()) cfg["strategies_config"]["pivot_breakout"] = c.pb;
    Json own = Json::object();
    PivotBreakoutStrategy s(own);
    EXPECT_EQ(s._get_strategy_params(&cfg), c.want) << c.name;
  }
}

TEST(PivotBreakoutParams, ActiveBranchTakesGlobalCardOfItsTimeframe) {
  Json cfg = cfg_with_pb(Json::parse(R"({"entry_logic": {"timeframe": "5m", "breakout_epsilon_pct": 0.001,
      "retest_timeout_bars": 12}, "level_finding": {"levels": [1, 2, 3]}})"));
  cfg["optimal_params_map"] = Json::parse(R"({"GLOBAL": {"pivot_breakout": {"5m": {"entry_logic":
      {"retest_timeout_bars": 6}, "level_finding": {"levels": [9]}}}}})");
  PivotBreakoutStrategy s(cfg);
  const Json b = s._get_strategy_params();
  EXPECT_EQ(b["entry_logic"], Json::parse(R"({"timeframe": "5m", "breakout_epsilon_pct": 0.001, "retest_timeout_bars": 6})"));
  EXPECT_EQ(b["level_finding"]["levels"], Json::array({9}));  // a list replaces whole
}

// Precedence of the sources of one value: strategy branch < explicit timeframe node < global
// card < symbol card. Each row lists which sources set entry_logic.x.
TEST(PivotBreakoutParams, BranchPrecedenceTable) {
  struct Case {
    bool tf_node, global_card, symbol_card;
    const char* card_form;  // "pb", "pivot_breakout", "whole"
    int want;
  };
  const Case cases[] = {
      {false, false, false, "pb", 1}, {true, false, false, "pb", 2},  {false, true, false, "pb", 3},
      {true, true, false, "pb", 3},   {true, true, true, "pb", 4},    {false, false, true, "pivot_breakout", 4},
      {true, false, true, "whole", 4}, {true, true, true, "whole", 4},
  };
  for (const auto& c : cases) {
    Json pb = Json::parse(R"({"active_tf": "5m", "5m": {"entry_logic": {"timeframe": "5m", "x": 1, "keep": true},
                                                     "level_finding": {}}})");
    if (c.tf_node) pb["15m"] = Json::parse(R"({"entry_logic": {"timeframe": "15m", "x": 2, "keep": true}})");
    Json cfg = cfg_with_pb(pb);
    Json opm = Json::object();
    if (c.global_card) opm["__GLOBAL__"]["pb"]["15M"] = {{"entry_logic", {{"x", 3}}}};
    if (c.symbol_card) {
      Json part = {{"entry_logic", {{"x", 4}}}};
      Json& node = opm["BTCUSDT"]["15m"];
      if (std::string(c.card_form) == "whole") node = part;
      else node[c.card_form] = part;
      node["other_node"] = {{"y", 1}};
    }
    cfg["optimal_params_map"] = opm;
    PivotBreakoutStrategy s(cfg);
    const Json b = s._resolve_active_pivot_breakout_branch("15m", nullptr, std::string("btcusdt"));
    EXPECT_EQ(b["entry_logic"]["x"], c.want) << c.tf_node << c.global_card << c.symbol_card << c.card_form;
    EXPECT_EQ(b["entry_logic"]["keep"], true);
    EXPECT_EQ(b.contains("other_node"), c.symbol_card && std::string(c.card_form) == "whole");
    EXPECT_TRUE(b["retest"].is_object());
    // Without the symbol the card does not apply.
    const Json g = s._resolve_active_pivot_breakout_branch("15m");
    EXPECT_EQ(g["entry_logic"]["x"], c.global_card ? 3 : (c.tf_node ? 2 : 1));
  }
}

TEST(PivotBreakoutParams, RetestSwitchAgreement) {
  struct Case {
    Json entry_logic, retest;
    Json want_confirm, want_enabled;  // null: absent
  };
  const Case cases[] = {
      {{{"confirm_on_retest", true}}, {{"enabled", false}}, false, false},
      {{{"confirm_on_retest", false}}, Json::object(), false, false},
      {Json::object(), {{"enabled", "yes"}}, true, "yes"},
      {{{"confirm_on_retest", 1}}, Json::object(), 1, true},
      {Json::object(), Json::object(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Json cfg = cfg_with_pb({{"entry_logic", c.entry_logic}, {"level_finding", Json::object()}, {"retest", c.retest}});
    PivotBreakoutStrategy s(cfg);
    const Json b = s._resolve_active_pivot_breakout_branch("5m");
    const Json& el = b["entry_logic"];
    const Json& rt = b["retest"];
    EXPECT_EQ(el.contains("confirm_on_retest") ? el["confirm_on_retest"] : Json(nullptr), c.want_confirm);
    EXPECT_EQ(rt.contains("enabled") ? rt["enabled"] : Json(nullptr), c.want_enabled);
  }
}

TEST(PivotBreakoutParams, EffectiveFilters) {
  Json cfg = cfg_with_pb(Json::parse(R"({"entry_logic": {}, "level_finding": {},
      "signal_filters": {"adx_h1": {"enabled": true}}, "adx_threshold_m5": 20})"));
  cfg["filters_enabled"] = {{"adx_filter", false}, {"epsilon", true}};
  PivotBreakoutStrategy s(cfg);
  EXPECT_EQ(s._compose_effective_filters_for_runtime("BTCUSDT"), Json::parse(R"({"adx_filter": false, "adx_m5_filter": true})"));

  // The branch named by active_tf; ml_infer of entry_logic switches the ML gate on.
  Json nested = cfg_with_pb(Json::parse(R"({"active_tf": "5m", "5m": {"entry_logic": {"ml_infer": {"enabled": true}},
      "signal_filters": {"h1_trend_ema": {"enabled": true}, "daily_trend_pct": {"enabled": false}}}})"));
  PivotBreakoutStrategy n(nested);
  n._pb = Json::object();
  EXPECT_EQ(n._compose_effective_filters_for_runtime(), Json::parse(R"({"multi_tf_trend": true, "ml_signal_filter": true})"));

  // A true entry that is not a mapping cannot be read; the constructor then keeps no switches.
  Json bad = cfg_with_pb(Json::parse(R"({"entry_logic": {}, "level_finding": {}, "signal_filters": {"adx_h1": true}})"));
  PivotBreakoutStrategy b(bad);
  EXPECT_THROW(b._compose_effective_filters_for_runtime(), std::exception);
  EXPECT_TRUE(b.filters_enabled_runtime.empty());
  EXPECT_FALSE(bad.contains("filters_enabled"));
}

// ---------------------------------------------------------------- ML threshold

TEST(PivotBreakoutParams, MlThresholdSourcesInOrder) {
  struct Case {
    const char* name;
    Json cfg;
    const char* tf;
    double thr;
    bool cal;
    const char* src;
  };
  const Json meta = Json::parse(R"({"report_meta": {"ml_runtime": {"by_tf": {"5m": {"calibrated_threshold": 0.58,
      "threshold": 0.5, "use_calibrated": true}}}}})");
  const Case cases[] = {
      {"nothing", Json::object(), "5m", 0.6, false, "default"},
      {"report_meta via m5", meta, "m5", 0.58, true, "report_meta"},
      {"report_meta wins", [&] {
         Json c = meta;
         c["filters_enabled"]["ml_threshold"] = 0.9;
         return c;
       }(), "5m", 0.58, true, "report_meta"},
      {"filters_enabled text with comma", Json::parse(R"({"filters_enabled": {"ml_threshold": "0,65"},
          "ml_params": {"threshold": 0.8}})"), "5m", 0.65, false, "filters_enabled"},
      {"ml_gate calibrated missing", Json::parse(R"({"strategies_config": {"pivot_breakout": {"signal_filters":
          {"ml_gate": {"use_calibrated": true, "threshold": 0.7}}}}})"), "5m", 0.7, true, "signal_filters"},
      {"ml_gate calibrated", Json::parse(R"({"strategies_config": {"pivot_breakout": {"active_tf": "5m", "5m":
          {"signal_filters": {"ml_gate": {"use_calibrated": true, "calibrated_threshold": 0.66, "threshold": 0.7}}}}}})"),
       "5m", 0.66, true, "signal_filters_calibrated"},
      {"feature_sets", Json::parse(R"({"ml_params": {"threshold": 0.8, "feature_sets": {"pivot_breakout": {"1h":
          {"prediction_threshold": 0.55}}}}})"), "h1", 0.55, false, "feature_sets"},
      {"global ml_params calibrated", Json::parse(R"({"ml_params": {"use_calibrated": "yes",
          "calibrated_threshold": 0.61, "prediction_threshold": 0.8}})"), "1m", 0.61, true, "global_ml_params_calibrated"},
      {"clamped", Json::parse(R"({"ml_params": {"threshold": 1.4}})"), "5m", 1.0, false, "global_ml_params"},
      {"malformed skipped", Json::parse(R"({"filters_enabled": {"ml_threshold": "high"},
          "ml_params": {"prediction_threshold": 0.52}})"), "5m", 0.52, false, "global_ml_params"},
  };
  for (const auto& c : cases) {
    Json own = Json::object();
    PivotBreakoutStrategy s(own);
    Json cfg = c.cfg;
    auto [thr, cal] = s._effective_ml_threshold(std::string(c.tf), &cfg);
    EXPECT_DOUBLE_EQ(thr, c.thr) << c.name;
    EXPECT_EQ(cal, c.cal) << c.name;
    const auto& last = s._ml_thr_last_by_tf.begin()->second;
    EXPECT_EQ(last.source, c.src) << c.name;
  }
}

// The AI override of a symbol is the last step of the threshold, read from the process configuration.
TEST(PivotBreakoutParams, MlThresholdAiOverride) {
  struct Case {
    Json entry;
    double thr;
    const char* src;
  };
  const Case cases[] = {
      {Json::parse(R"({"filters": {"ml_gate": {"mode": "soft"}}})"), 0.55, "global_ml_params+ai_weaker"},
      {Json::parse(R"({"filters": {"ml_gate": {"mode": "STRICT"}}})"), 0.65, "global_ml_params+ai_stronger"},
      {Json::parse(R"({"filters": {"ml_gate": {"mode": "absolute", "thr": "0,7"}}})"), 0.7, "global_ml_params+ai_absolute"},
      {Json::parse(R"({"filters": {"ml_gate": {"mode": "absolute"}}})"), 0.6, "global_ml_params"},
      {Json::parse(R"({"filters": {"ml_gate": {"mode": "off"}}})"), 0.6, "global_ml_params"},
      {Json::parse(R"({"filters": {"ml_gate": "soft"}})"), 0.6, "global_ml_params"},
  };
  for (const auto& c : cases) {
    Json process = {{"ai_bt_overrides", {{"symbols", {{"ETHUSDT", c.entry}}}}}};
    Json cfg = Json::parse(R"({"ml_params": {"threshold": 0.6}})");
    PivotBreakoutStrategy s(cfg);
    s.process_config = &process;
    auto [thr, cal] = s._effective_ml_threshold(std::string("5m"), nullptr, std::string("ethusdt"));
    EXPECT_NEAR(thr, c.thr, 1e-12) << c.entry.dump();
    EXPECT_EQ(s._ml_thr_last_by_tf["5m"].source, c.src);
    // Without a symbol no mode applies; the configuration may name the symbol.
    EXPECT_DOUBLE_EQ(s._effective_ml_threshold(std::string("5m")).first, 0.6);
    Json named = cfg;
    named["symbol"] = "ETHUSDT";
    EXPECT_NEAR(s._effective_ml_threshold(std::string("5m"), &named).first, c.thr, 1e-12);
  }
}

TEST(PivotBreakoutParams, AiOverridesNormalised) {
  Json process = Json::parse(R"({"ai_bt_overrides": {"symbols": {
      "BTCUSDT": {"group": "Caution", "risk_multiplier": 0.7, "filters": {"ml_gate": {"mode": "medium", "thr": null},
                  "smart_sl": {"enabled": false}, "adx": {"h1_min": 20, "m5_min": "x"}}},
      "XRPUSDT": {"group": "other", "risk_multiplier": "bad", "filters": {"ml_gate": {"mode": "weird", "thr": 0.4}}}}}})");
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  s.process_config = &process;
  EXPECT_EQ(s._get_ai_overrides_for_symbol("btcusdt").to_json(), Json::parse(R"({"group": "caution",
      "risk_multiplier": 0.7, "filters": {"ml_gate": {"mode": "inherit", "thr": null}, "smart_sl": {"enabled": false},
      "adx": {"h1_min": 20.0, "m5_min": null}}})"));
  const auto x = s._get_ai_overrides_for_symbol("XRPUSDT");
  EXPECT_EQ(x.group, "main");
  EXPECT_EQ(x.risk_multiplier, 1.0);
  EXPECT_EQ(x.ml_gate_mode, "inherit");
  EXPECT_EQ(x.ml_gate_thr, 0.4);
  EXPECT_EQ(s._get_ai_overrides_for_symbol("NOPE").to_json(), qb::AiSymbolOverrides{}.to_json());
}
