/*
 * Checks how a stop order's fill is modelled, from reading the configuration to sizing a position
 * by it. Normalisation turns loose JSON into a bounded model, the estimate applies that model to a
 * stop, a quantity and a bar, and the solver searches for the quantity whose modelled loss meets a
 * target. The expected numbers build on each other: the fill of 99.9 for a long stopped at 100
 * returns in the solver's risk.
 */
#include "backtest/bt_stop_fill.hpp"

#include <gtest/gtest.h>

#include <cmath>

using qb::Json;
using qb::StopFillBar;
using qb::StopFillModel;

namespace {

// Sets just the mode and the base slippage, so the expected values in the estimate tests also rest
// on the model's default multipliers and bounds.
StopFillModel size_aware(double base) {
  return qb::normalize_stop_fill_model(Json{{"stop_fill_model", {{"mode", "size_aware"}, {"base_stop_slippage_pct", base}}}});
}

StopFillModel legacy(double base) {
  return qb::normalize_stop_fill_model(Json{{"stop_fill_model", {{"mode", "legacy_fixed"}, {"base_stop_slippage_pct", base}}}});
}

}  // namespace

TEST(StopFillNormalize, ModeAndDefaults) {
  struct Case {
    Json tx;
    std::string mode;
    double min, max;
  };
  // Mode names are trimmed and lower-cased, and an unknown one becomes legacy_fixed. The default
  // minimum of 0.0005 belongs to size_aware; the other modes start at 0. A maximum below the
  // minimum is raised to it, so 0.0001 ends as 0.0005. A model that is not an object, or a null
  // configuration, gives the defaults.
  const Case cases[] = {
      {Json{{"stop_fill_model", {{"mode", "  Size_Aware "}}}}, "size_aware", 0.0005, 0.03},
      {Json{{"stop_fill_model", {{"mode", "market"}}}}, "legacy_fixed", 0.0, 0.03},
      {Json{{"stop_fill_model", {{"mode", "FIXED"}}}}, "fixed", 0.0, 0.03},
      {Json{{"stop_fill_model", {{"mode", "size_aware"}, {"max_stop_slippage_pct", 0.0001}}}}, "size_aware", 0.0005,
       0.0005},
      {Json{{"stop_fill_model", "not a mapping"}}, "legacy_fixed", 0.0, 0.03},
      {Json(nullptr), "legacy_fixed", 0.0, 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx.dump());
    auto m = qb::normalize_stop_fill_model(c.tx);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_DOUBLE_EQ(m.min_stop_slippage_pct, c.min);
    EXPECT_DOUBLE_EQ(m.max_stop_slippage_pct, c.max);
  }
}

TEST(StopFillNormalize, BaseSlippageSourcesAndLenientNumbers) {
  struct Case {
    Json tx;
    double fallback, multiplier;
    double base, legacy_mult;
  };
  // The model's own base wins over the outer stop_slippage_pct (0.002 over 0.001), the outer one
  // wins over the fallback argument, and text such as "0.001" is read as a number. The unreadable
  // "abc" ends at the fallback 0.0005. A negative base ends at 0, and a multiplier inside the
  // model replaces the argument, 3 over 1.
  const Case cases[] = {
      {Json{{"stop_fill_model", {{"base_stop_slippage_pct", 0.002}}}, {"stop_slippage_pct", 0.001}}, 0.0005, 1.0, 0.002,
       1.0},
      {Json{{"stop_fill_model", Json::object()}, {"stop_slippage_pct", "0.001"}}, 0.0005, 2.0, 0.001, 2.0},
      {Json{{"stop_fill_model", {{"base_stop_slippage_pct", "abc"}}}}, 0.0005, 1.0, 0.0005, 1.0},
      {Json::object(), 0.0007, 1.5, 0.0007, 1.5},
      {Json{{"stop_fill_model", {{"base_stop_slippage_pct", -1}, {"legacy_global_multiplier", 3}}}}, 0.0, 1.0, 0.0, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx.dump());
    auto m = qb::normalize_stop_fill_model(c.tx, c.fallback, c.multiplier);
    EXPECT_DOUBLE_EQ(m.base_stop_slippage_pct, c.base);
    EXPECT_DOUBLE_EQ(m.legacy_global_multiplier, c.legacy_mult);
  }
  // The two references are kept strictly positive by a floor of 1e-9, while the exponent may be 0;
  // "-2" is first read as a number and then raised to 0.
  auto bounded = qb::normalize_stop_fill_model(
      Json{{"stop_fill_model", {{"participation_ref", 0}, {"atr_ref_pct", -5}, {"size_exponent", "-2"}}}});
  EXPECT_DOUBLE_EQ(bounded.participation_ref, 0.000000001);
  EXPECT_DOUBLE_EQ(bounded.atr_ref_pct, 0.000000001);
  EXPECT_DOUBLE_EQ(bounded.size_exponent, 0.0);
}

TEST(StopFillNormalize, NormalisingANormalisedModelKeepsIt) {
  auto first = qb::normalize_stop_fill_model(
      Json{{"stop_fill_model", {{"mode", "size_aware"}, {"max_size_mult", 5}}}, {"stop_slippage_pct", 0.0012}}, 0.0, 1.7);
  // The second call gets neither the outer slippage nor the 1.7 multiplier, so both must have been
  // carried over by to_json().
  auto again = qb::normalize_stop_fill_model(Json{{"stop_fill_model", first.to_json()}});
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.to_json(), again.to_json());
}

TEST(StopFillEstimate, WorkedExamples) {
  const Json bar{{"quote_volume", 1'000'000.0}, {"atr", 1.0}};
  struct Case {
    const char* name;
    std::string side;
    double stop, open, qty;
    StopFillModel model;
    double trigger, slippage, fill, participation, gap;
  };
  // The trigger is the worse of stop and open: a long with its stop at 100 that opens at 98
  // triggers at 98. The gap and the participation are measured against the larger of stop and
  // trigger, giving 2 / 100 = 0.02 and 10 * 100 / 1e6 = 0.001. Size-aware slippage grows with the
  // gap to 0.001 * 1.02 = 0.00102, so the fill is 98 * (1 - 0.00102) = 97.90004. The legacy short
  // keeps 0.001 despite its gap and fills above its trigger, at 103 * 1.001 = 103.103.
  const Case cases[] = {
      {"no gap", "BUY", 100, 101, 10, size_aware(0.001), 100, 0.001, 99.9, 0.001, 0.0},
      {"gap through the stop", "BUY", 100, 98, 10, size_aware(0.001), 98, 0.00102, 97.90004, 0.001, 0.02},
      {"short opening above its stop", "SELL", 100, 103, 10, legacy(0.001), 103, 0.001, 103.103, 10.0 * 103 / 1e6,
       3.0 / 103},
      {"short opening below its stop", "sell", 100, 99, 10, legacy(0.001), 100, 0.001, 100.1, 0.001, 0.0},
      {"legacy long", "buy", 50, 50, 3, legacy(0.001), 50, 0.001, 49.95, 3.0 * 50 / 1e6, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = qb::estimate_stop_fill_for_qty(c.stop, c.side, c.qty, StopFillBar(bar), c.model, c.open);
    EXPECT_NEAR(e.trigger_price, c.trigger, 1e-12);
    EXPECT_NEAR(e.slippage_pct, c.slippage, 1e-12);
    EXPECT_NEAR(e.fill_price, c.fill, 1e-9);
    EXPECT_NEAR(e.participation_ratio, c.participation, 1e-12);
    EXPECT_NEAR(e.gap_ratio, c.gap, 1e-12);
    EXPECT_EQ(e.mode, c.model.mode);
  }
}

TEST(StopFillEstimate, MultipliersAtTheirBounds) {
  const auto model = size_aware(0.001);
  // Volume only under a name the model does not know: participation 1.0, size multiplier at its cap.
  const Json odd_volume{{"volume_m1", 5000.0}};
  auto capped = qb::estimate_stop_fill_for_qty(100, "BUY", 0.01, StopFillBar(odd_volume), model);
  EXPECT_DOUBLE_EQ(capped.participation_ratio, 1.0);
  EXPECT_DOUBLE_EQ(capped.bar_quote_volume, 0.0);
  EXPECT_NEAR(capped.slippage_pct, 0.001 * 3.0 * 1.0, 1e-15);  // no ATR: volatility ratio 1

  // Quantity 0: participation 0, size multiplier at its floor.
  const Json bar{{"quote_volume", 1'000'000.0}};
  auto floor = qb::estimate_stop_fill_for_qty(100, "BUY", 0.0, StopFillBar(bar), model);
  EXPECT_DOUBLE_EQ(floor.participation_ratio, 0.0);
  EXPECT_NEAR(floor.slippage_pct, 0.0005, 1e-15);  // 0.001 * 0.5, also the default minimum

  // Base volume times the reference; the first positive volume field wins.
  const Json base_volume{{"quote_volume", 0.0}, {"volume", "2000"}, {"atr_5m", 2.0}};
  // The zero quote volume is passed over, the text "2000" is read as base volume and 2000 * 100
  // gives 200000. The ATR is found under its 5m name: 2 / 100 = 0.02.
  auto from_base = qb::estimate_stop_fill_for_qty(100, "BUY", 1.0, StopFillBar(base_volume), model);
  EXPECT_DOUBLE_EQ(from_base.bar_quote_volume, 200000.0);
  EXPECT_DOUBLE_EQ(from_base.atr_pct, 0.02);

  // No bar at all: legacy modes ignore it.
  auto no_bar = qb::estimate_stop_fill_for_qty(200, "SELL", 5.0, StopFillBar(), legacy(0.002));
  EXPECT_NEAR(no_bar.fill_price, 200.4, 1e-12);
  EXPECT_DOUBLE_EQ(no_bar.participation_ratio, 1.0);
}

TEST(StopFillEstimate, BarLookupCallback) {
  // The bar may also be a lookup function that returns nothing for a field it lacks; here the
  // volume and the ATR are found under their timeframe names.
  StopFillBar bar([](std::string_view f) -> std::optional<double> {
    if (f == "quote_volume_5m") return 1'000'000.0;
    if (f == "atr_15m") return 1.0;
    return std::nullopt;
  });
  auto e = qb::estimate_stop_fill_for_qty(100, "BUY", 10, bar, size_aware(0.001), 101.0);
  EXPECT_NEAR(e.fill_price, 99.9, 1e-9);
  EXPECT_DOUBLE_EQ(qb::estimate_bar_quote_volume(bar), 1'000'000.0);
}

TEST(StopFillSolve, MeetsTargetRisk) {
  const StopFillBar no_bar;
  // One unit loses 101 - 99.9 = 1.1 plus fees on both legs, 0.0004 * (101 + 99.9) = 0.08036,
  // together 1.18036. 10 / 1.18036 is just under 8.472, rounded down to the step as 8.471. The
  // trigger risk uses 100 instead of the fill: 8.471 * 1.0804 = 9.1521.
  auto s = qb::solve_qty_for_target_risk(10, 101, 100, "BUY", no_bar, legacy(0.001), 0.0004, 0.001, 101.0);
  EXPECT_NEAR(s.quantity, 8.471, 1e-9);
  EXPECT_NEAR(s.modeled_risk_usd, 9.9988, 1e-4);
  EXPECT_NEAR(s.trigger_risk_usd, 9.1521, 1e-4);
  EXPECT_NEAR(s.fill_meta.fill_price, 99.9, 1e-9);

  // Without a step the modelled risk meets the target to within the bisection's precision.
  auto exact = qb::solve_qty_for_target_risk(10, 101, 100, "BUY", no_bar, legacy(0.001), 0.0004, std::nullopt, 101.0);
  // The unrounded quantity comes from the side of the search that reaches the target, so its risk
  // is never short of 10.
  EXPECT_GE(exact.modeled_risk_usd, 10.0);
  EXPECT_NEAR(exact.modeled_risk_usd, 10.0, 1e-6);

  // Size-aware with a bar, a short: modelled risk still meets the target and exceeds the trigger risk.
  const Json bar{{"quote_volume", 50'000.0}, {"atr", 0.8}};
  auto ss = qb::solve_qty_for_target_risk(25, 100, 101, "SELL", StopFillBar(bar), size_aware(0.001), 0.0004);
  EXPECT_NEAR(ss.modeled_risk_usd, 25.0, 1e-6);
  EXPECT_LT(ss.trigger_risk_usd, ss.modeled_risk_usd);
  EXPECT_GT(ss.fill_meta.fill_price, 101.0);
}

TEST(StopFillSolve, DegenerateInputs) {
  struct Case {
    const char* name;
    double target, entry, stop;
    std::optional<double> step;
    double quantity;
  };
  // A target, entry or stop that is not positive gives quantity 0 and no risk. In the last row one
  // unit risks 1, so 0.004 units would do; that is less than a step and comes back as one whole
  // step, 0.01.
  const Case cases[] = {
      {"zero target", 0, 101, 100, std::nullopt, 0.0},
      {"negative target", -5, 101, 100, std::nullopt, 0.0},
      {"zero entry", 10, 0, 100, std::nullopt, 0.0},
      {"zero stop", 10, 101, 0, std::nullopt, 0.0},
      {"below one step", 0.004, 101, 100, 0.01, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = qb::solve_qty_for_target_risk(c.target, c.entry, c.stop, "BUY", StopFillBar(), legacy(0.0), 0.0, c.step);
    EXPECT_NEAR(s.quantity, c.quantity, 1e-12);
    if (c.quantity == 0.0) {
      EXPECT_EQ(s.modeled_risk_usd, 0.0);
      EXPECT_EQ(s.trigger_risk_usd, 0.0);
    }
  }
}

TEST(StopFillSolve, ToJsonCarriesEveryField) {
  Json j = qb::solve_qty_for_target_risk(10, 101, 100, "SELL", StopFillBar(), StopFillModel{}).to_json();
  for (const char* k : {"quantity", "trigger_risk_usd", "modeled_risk_usd", "fill_meta"}) EXPECT_TRUE(j.contains(k)) << k;
  for (const char* k : {"fill_price", "slippage_pct", "trigger_price", "bar_quote_volume", "participation_ratio",
                        "gap_ratio", "atr_pct", "mode"})
    EXPECT_TRUE(j["fill_meta"].contains(k)) << k;
}
