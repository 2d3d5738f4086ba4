#include "backtest/engine/run_single_backtest.hpp"

#include <gtest/gtest.h>

using namespace qb;

namespace {

Json card_map() {
  return Json::parse(R"J({"BTCUSDT": {"5m": {
      "pb": {"level_finding": {"min_touches": 4}, "entry_logic": {"retest_confirmation_bars": 2}},
      "ml": {"threshold": 0.61, "calibrated_threshold": 0.58, "use_calibrated": 1}}}})J");
}

}  // namespace

TEST(RunSingleBacktest, SymbolCardApplication) {
  struct Case {
    const char* name;
    std::string symbol, tf;
    bool branch;  // the strategy root has a branch for the tf
    bool applied;
  };
  const Case cases[] = {
      {"plain root", "BTCUSDT", "5m", false, true},
      {"lower-case symbol, upper-case tf", "btcusdt", "5M", false, true},
      {"branch keeps its own value", "BTCUSDT", "5m", true, true},
      {"card for another tf", "BTCUSDT", "15m", false, false},
      {"no card for the symbol", "ETHUSDT", "5m", false, false},
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(R"J({"strategies_config": {"pivot_breakout": {
        "level_finding": {"min_touches": 2, "min_bar_distance": 5}, "entry_logic": {"epsilon_pct": 0.001}}},
        "ml_params": {"prediction_threshold": 0.5}})J");
    if (c.branch) cfg["strategies_config"]["pivot_breakout"]["5m"] = {{"level_finding", {{"min_touches", 3}}}};
    cfg["optimal_params_map"] = card_map();
    _apply_optimal_params_for_symbol(c.symbol, c.tf, cfg);
    const Json& root = cfg["strategies_config"]["pivot_breakout"];
    EXPECT_EQ(root["level_finding"]["min_touches"], c.applied ? 4 : 2) << c.name;
    EXPECT_EQ(root["level_finding"]["min_bar_distance"], 5) << c.name;  // merged, not replaced
    EXPECT_EQ(root["entry_logic"]["epsilon_pct"], 0.001) << c.name;
    if (c.branch) {
      EXPECT_EQ(root["5m"]["level_finding"]["min_touches"], 3) << c.name;
    }
    EXPECT_EQ(cfg["ml_params"]["prediction_threshold"], 0.5) << c.name;  // already set: kept
    if (c.applied) {
      const Json& node = cfg["ml_params"]["runtime"]["pivot_breakout"]["by_tf"]["5m"];
      EXPECT_EQ(node["threshold"], 0.61) << c.name;
      EXPECT_EQ(node["calibrated_threshold"], 0.58) << c.name;
      EXPECT_EQ(node["use_calibrated"], true) << c.name;
    } else {
      EXPECT_FALSE(cfg["ml_params"].contains("runtime")) << c.name;
    }
  }
  // A card threshold fills an unset prediction threshold; the "pivot_breakout" spelling of the node.
  Json cfg = {{"optimal_params_map",
               {{"XRPUSDT", {{"1m", {{"pivot_breakout", {{"active_tf", "1m"}}}, {"ml", {{"threshold", 0.7}}}}}}}}}};
  _apply_optimal_params_for_symbol("XRPUSDT", "1m", cfg);
  EXPECT_EQ(cfg["ml_params"]["prediction_threshold"], 0.7);
  EXPECT_EQ(cfg["strategies_config"]["pivot_breakout"]["active_tf"], "1m");
}

TEST(RunSingleBacktest, ErrorDocumentAndStrategyNodes) {
  BacktestErrorDoc plain{"BTCUSDT", "no_m1_data", "", "", Json()};
  EXPECT_EQ(plain.to_json(), (Json{{"symbol", "BTCUSDT"}, {"error", "no_m1_data"}}));
  BacktestErrorDoc ml{"BTCUSDT", "ml_model_missing", "optimizer_ml_model_missing", "ML-модель отсутствует: x",
                      Json{{"action", "error"}}};
  const Json j = ml.to_json();
  EXPECT_EQ(j["error_reason"], "optimizer_ml_model_missing");
  EXPECT_EQ(j["message"], "ML-модель отсутствует: x");
  EXPECT_EQ(j["ml_model_diag"]["action"], "error");

  Json cfg = Json::array();
  Json& root = _get_pb_root(cfg);
  EXPECT_TRUE(root.is_object());
  root["15M"] = {{"x", 1}};
  root["5m"] = "not a mapping";
  EXPECT_EQ(&_get_pb_tf_node(root, "15m"), &root["15M"]);
  EXPECT_EQ(&_get_pb_tf_node(root, "5m"), &root);
  EXPECT_TRUE(cfg["strategies_config"]["pivot_breakout"].contains("15M"));
}
