// Impulse and quality gates of the pivot-breakout strategy.
#include "signals/pivot_breakout_strategy.hpp"

#include <gtest/gtest.h>

using qb::FrameRows;
using qb::Json;
using qb::PivotBreakoutStrategy;
using qb::frame::Frame;
using qb::frame::MINUTE_MS;
using qb::frame::NaN;

namespace {

struct GatesBar {
  double open, close, atr = 100, volume = 10;
};

// One row per bar, `step_ms` apart (5-minute bars by default).
Frame candles(const std::vector<GatesBar>& bars, const std::string& suf = "m5", int64_t step_ms = 5 * MINUTE_MS) {
  std::vector<int64_t> idx;
  for (std::size_t i = 0; i < bars.size(); ++i) idx.push_back(static_cast<int64_t>(i) * step_ms);
  Frame f(idx);
  std::vector<double> o, c, h, l, a, v;
  for (const GatesBar& b : bars) {
    o.push_back(b.open), c.push_back(b.close), a.push_back(b.atr), v.push_back(b.volume);
    h.push_back(std::max(b.open, b.close)), l.push_back(std::min(b.open, b.close));
  }
  f.set("open_" + suf, o), f.set("close_" + suf, c), f.set("high_" + suf, h), f.set("low_" + suf, l);
  f.set("atr_" + suf, a), f.set("volume_" + suf, v);
  return f;
}

std::vector<GatesBar> quiet(std::size_t n) { return std::vector<GatesBar>(n, GatesBar{100, 100.1}); }

// Minute rows as the signal frame has them: each bar's values repeated over its `per_bar`
// minutes; the last bar may be in progress (`current_rows` of its minutes so far).
Frame minute_rows(const std::vector<GatesBar>& bars, std::size_t per_bar, std::size_t current_rows) {
  std::vector<GatesBar> rows;
  for (std::size_t i = 0; i < bars.size(); ++i)
    for (std::size_t k = 0; k < (i + 1 == bars.size() ? current_rows : per_bar); ++k) rows.push_back(bars[i]);
  return candles(rows, "m5", MINUTE_MS);
}

Json impulse_cfg(Json node) {
  node["enabled"] = true;
  Json c = Json::object();
  c["advanced_settings"]["impulse_filter"] = node;
  return c;
}

}  // namespace

// ---------------------------------------------------------------- anti-chase

TEST(ImpulseFilter, NeedsLookbackPlusOneRows) {
  Json cfg = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 3}});
  PivotBreakoutStrategy s(cfg);
  std::vector<GatesBar> b = quiet(5);
  b[3] = {100, 120, 5};  // an impulse
  EXPECT_TRUE(s._apply_impulse_filter(candles(b), "BUY", "BTCUSDT", "5m"));
  b.push_back({100, 100.1});
  EXPECT_FALSE(s._apply_impulse_filter(candles(b), "BUY", "BTCUSDT", "5m"));
  EXPECT_EQ(s.rejected_by_impulse, 1);
  Json off = Json::object();
  PivotBreakoutStrategy o(off);
  EXPECT_TRUE(o._apply_impulse_filter(candles(b), "BUY", "BTCUSDT", "5m"));
}

TEST(ImpulseFilter, SameColourRunFailsItsOwnSide) {
  Json cfg = impulse_cfg({{"lookback_bars", 5}, {"consec_same_color", 3}});
  PivotBreakoutStrategy s(cfg);
  std::vector<GatesBar> b = {{100, 99}, {100, 101}, {101, 102}, {102, 103}, {103, 102}, {102, 102}};
  EXPECT_FALSE(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
  EXPECT_TRUE(s._apply_impulse_filter(candles(b), "SELL", "X", "5m"));
  b[2] = {101, 101};  // a doji breaks the run
  EXPECT_TRUE(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
}

// On the signal frame's minute rows a 5-minute bar is one bar however many rows repeat it, and
// the current bar's own earlier minutes are not "before" it.
TEST(ImpulseFilter, EntryBarsNotMinuteRows) {
  const std::vector<GatesBar> one_green = {{100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 105}, {105, 106}};
  const std::vector<GatesBar> two_green = {{100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 104}, {104, 105}, {105, 106}};
  std::vector<GatesBar> breakout = quiet(7);
  breakout.back() = {100, 120, 5};  // the current bar is the impulse
  std::vector<GatesBar> prior = quiet(7);
  prior[5] = {100, 120, 5};  // the bar just before the current one
  std::vector<GatesBar> older = quiet(7);
  older[3] = {100, 120, 5};  // two bars between it and the current one
  struct Case {
    const char* name;
    Json node;
    std::vector<GatesBar> bars;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"one green candle is no run of 2", {{"consec_same_color", 2}}, one_green, true},
      {"two green candles are", {{"consec_same_color", 2}}, two_green, false},
      {"the breakout bar is not its own prior impulse", {{"cooldown_bars", 1}}, breakout, true},
      {"an impulse on the bar before", {{"cooldown_bars", 1}}, prior, false},
      {"an impulse older than the cooldown", {{"cooldown_bars", 1}}, older, true},
  };
  for (const auto& c : cases) {
    Json node = c.node;
    node["lookback_bars"] = 5;
    Json cfg = impulse_cfg(node);
    PivotBreakoutStrategy s(cfg);
    for (std::size_t current_rows : {1u, 3u, 5u}) {
      EXPECT_EQ(s._apply_impulse_filter(minute_rows(c.bars, 5, current_rows), "BUY", "X", "5m"), c.pass)
          << c.name << ", current bar rows " << current_rows;
    }
    // One row per bar gives the same verdict.
    EXPECT_EQ(s._apply_impulse_filter(candles(c.bars), "BUY", "X", "5m"), c.pass) << c.name;
  }
  // Five whole bars and the first minute of the next: six bars, enough for a look-back of 5.
  Json cfg = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 1}});
  PivotBreakoutStrategy s(cfg);
  std::vector<GatesBar> five = quiet(5);
  five[4] = {100, 120, 5};
  EXPECT_TRUE(s._apply_impulse_filter(minute_rows(five, 5, 5), "BUY", "X", "5m"));  // 5 bars: too few
  five.push_back({100, 100.1});
  EXPECT_FALSE(s._apply_impulse_filter(minute_rows(five, 5, 1), "BUY", "X", "5m"));
}

TEST(ImpulseFilter, CooldownAfterTheLatestImpulse) {
  std::vector<GatesBar> b = quiet(6);
  b[4] = {100, 110, 5};  // just before the current row: age 0
  Json one = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 1}});
  PivotBreakoutStrategy s(one);
  EXPECT_FALSE(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
  Json none = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 0}});
  PivotBreakoutStrategy n(none);
  EXPECT_TRUE(n._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
  // A body of 1.49 ATR is no impulse, 1.5 is.
  b[4] = {100, 107.45, 5};
  EXPECT_TRUE(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
  b[4] = {100, 107.5, 5};
  EXPECT_FALSE(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"));
}

TEST(ImpulseFilter, PullbackFraction) {
  std::vector<GatesBar> b = quiet(7);
  b[4] = {100, 110, 5};      // bullish impulse, body 10
  b[5] = {107.1, 107, 100};  // the row before the current one closes at 107: pullback 0.3
  for (const auto& [frac, pass] : {std::pair{0.3, true}, std::pair{0.31, false}}) {
    Json cfg = impulse_cfg({{"lookback_bars", 5}, {"min_pullback_frac", frac}});
    PivotBreakoutStrategy s(cfg);
    EXPECT_EQ(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"), pass) << frac;
  }
}

TEST(ImpulseFilter, RelativeVolumeMakesTheImpulse) {
  std::vector<GatesBar> b = quiet(10);
  for (auto& x : b) x.volume = 19;
  b[8] = {100, 110, 5, 24};  // 24 / mean(19, 19, 19, 19, 24) = 1.2
  for (const auto& [min_rvol, pass] : {std::pair{1.5, true}, std::pair{1.2, false}}) {
    Json cfg = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 1}, {"rvol_period", 5}, {"min_rvol", min_rvol}});
    PivotBreakoutStrategy s(cfg);
    EXPECT_EQ(s._apply_impulse_filter(candles(b), "BUY", "X", "5m"), pass) << min_rvol;
  }
}

TEST(ImpulseFilter, ColumnsMadeFromTheOtherSuffixOrMissing) {
  std::vector<GatesBar> b = quiet(6);
  b[4] = {100, 110, 5};
  Frame f = candles(b, "5m");  // only the "5m" spelling
  f.drop("atr_5m");            // ATR computed from the bars
  Json cfg = impulse_cfg({{"lookback_bars", 5}, {"cooldown_bars", 1}});
  PivotBreakoutStrategy s(cfg);
  EXPECT_FALSE(s._apply_impulse_filter(f, "BUY", "X", "5m"));
  Frame none(std::vector<int64_t>{0, 1, 2, 3, 4, 5});
  EXPECT_TRUE(s._apply_impulse_filter(none, "BUY", "X", "5m"));
}

// ---------------------------------------------------------------- quality floor

TEST(QualityFloor, AtrFloorAndRelativeVolume) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  Frame f = candles({{50000, 50000, 49.99}});
  EXPECT_FALSE(s._quality_floor_ok(f, "m5", 0, 0.001, 0, 0));
  f["atr_m5"][0] = 50;
  EXPECT_TRUE(s._quality_floor_ok(f, "m5", 0, 0.001, 0, 0));
  EXPECT_FALSE(s._quality_floor_ok(f, "m5", 50.5, 0.001, 0, 0));
  EXPECT_TRUE(s._quality_floor_ok(f, "m5", 0, 0, 1.5, 1.5));  // no relative volume: passes
  f.set("rvol_m5", {1.4});
  f.set("rvol_h1", {2.0});
  EXPECT_FALSE(s._quality_floor_ok(f, "m5", 0, 0, 1.5, 0));
  EXPECT_TRUE(s._quality_floor_ok(f, "m5", 0, 0, 1.4, 2.0));
  EXPECT_FALSE(s._quality_floor_ok(f, "m5", 0, 0, 0, 2.1));
  f["atr_m5"][0] = NaN;
  EXPECT_TRUE(s._quality_floor_ok(f, "m5", 1e9, 0, 0, 0));
  EXPECT_TRUE(s._quality_floor_ok(Frame(), "m5", 1e9, 0, 0, 0));
}

TEST(QualityFloor, SymbolCardsOverrideThresholds) {
  Json cfg = Json::object();
  cfg["optimal_params_map"] = Json::parse(R"({
      "GLOBAL": {"pivot_breakout": {"5m": {"quality_filters": {"min_rvol_m5": 1.2}}}},
      "BTCUSDT": {"pb": {"M5": {"pb": {"quality_filters": {"min_rvol_m5": "0,8"}}}}}})");
  PivotBreakoutStrategy s(cfg);
  Frame f = candles({{100, 100, 1}});
  f.set("rvol_m5", {1.0});
  EXPECT_FALSE(s._quality_floor_ok(f, "m5", 0, 0, 0, 0));                                          // the filter chain
  EXPECT_TRUE(s._quality_floor_ok(f, "m5", 0, 0, 0, 0, std::string("btcusdt"), std::string("5m")));  // training
}

// ---------------------------------------------------------------- pre-breakout exhaustion

TEST(PreImpulse, RunOfStrongSameColourBodies) {
  Json cfg = Json::object();
  cfg["advanced_settings"]["prebreak_exhaustion_filter"] = {{"enabled", true}};
  PivotBreakoutStrategy s(cfg);
  EXPECT_FALSE(s._pre_impulse_ok(candles({{100, 101, 1}, {100, 100.95, 1}, {100, 100.9, 1}}), "m5", 1.0));
  EXPECT_TRUE(s._pre_impulse_ok(candles({{100, 101, 1}, {100, 100.9, 1}, {100, 100.89, 1}}), "m5", 1.0));
  // An opposite colour ends the run.
  EXPECT_TRUE(s._pre_impulse_ok(candles({{100, 101.5, 1}, {100, 98.5, 1}, {100, 101, 1}}), "m5", 1.0));
  EXPECT_TRUE(s._pre_impulse_ok(Frame(), "m5", 1.0));
}

TEST(PreImpulse, SimpleRuleWhenOff) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  EXPECT_FALSE(s._pre_impulse_ok(candles({{100, 102.4, 9}, {100, 100, 2}}), "m5", 1.2));
  EXPECT_TRUE(s._pre_impulse_ok(candles({{100, 102.3, 9}, {100, 100, 2}}), "m5", 1.2));
  EXPECT_TRUE(s._pre_impulse_ok(candles({{100, 110, 9}, {100, 100, 0}}), "m5", 1.2));  // ATR not positive
}

// ---------------------------------------------------------------- breakout bar

TEST(BarImpulse, SimpleRuleWhenOff) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  EXPECT_TRUE(s._bar_impulse_ok(candles({{10, 12.4, 2}}), "m5", 1.2));
  EXPECT_FALSE(s._bar_impulse_ok(candles({{10, 12.39, 2}}), "m5", 1.2));
  EXPECT_TRUE(s._bar_impulse_ok(candles({{10, 10, NaN}}), "m5", 1.2));
}

TEST(BarImpulse, BodyWickAtrAndVolumeWhenOn) {
  Json cfg = Json::object();
  cfg["advanced_settings"]["breakout_impulse_check"] = {{"enabled", true}};
  PivotBreakoutStrategy s(cfg);
  Frame f = candles({{100, 107, 5}});
  f["high_m5"][0] = 110;  // range 10, body 7, upper wick 3
  EXPECT_TRUE(s._bar_impulse_ok(f, "m5", 99));
  f["atr_m5"][0] = 6;  // 7 / 6 < 1.2
  EXPECT_FALSE(s._bar_impulse_ok(f, "m5", 99));
  f["atr_m5"][0] = 5;
  f["high_m5"][0] = 111;  // wick 4 / 11 > 0.35, body 7 / 11 still above 0.6
  EXPECT_FALSE(s._bar_impulse_ok(f, "m5", 99));
  f["high_m5"][0] = 110;
  f["low_m5"][0] = 95;  // body 7 / 15 < 0.6
  EXPECT_FALSE(s._bar_impulse_ok(f, "m5", 99));
  f["low_m5"][0] = 100;
  f.set("rvol_m5", {1.0});
  EXPECT_FALSE(s._bar_impulse_ok(f, "m5", 99));  // rvol_tf defaults to the entry suffix
  cfg["advanced_settings"]["breakout_impulse_check"]["rvol_tf"] = "5m";
  EXPECT_TRUE(s._bar_impulse_ok(f, "m5", 99));  // no column rvol_5m: skipped
  EXPECT_TRUE(s._bar_impulse_ok(candles({{100, 100, 5}}), "m5", 99));  // zero range
}
