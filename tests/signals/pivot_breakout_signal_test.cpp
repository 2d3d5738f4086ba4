// Signal check of the pivot-breakout strategy: breakout scan, epsilon gate.
#include "signals/pivot_breakout_strategy.hpp"

#include "signals/ml_booster.hpp"
#include "signals/ml_manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>

using qb::FrameRows;
using qb::Json;
using qb::LevelRecord;
using qb::PivotBreakoutStrategy;
using qb::frame::Frame;
using qb::frame::MINUTE_MS;

namespace {

// Runs the strategy on small hand-made frames and JSON settings, then compares the returned
// records, the state maps and the log text with worked numbers. Prices mostly sit near 100, so a
// fraction such as 0.001 reads directly as a distance of 0.1. A scan turns a crossed level into a
// setup per symbol, the retest step reads that setup, and check_signal joins both with the epsilon
// gate, the filters and the ML gate into one record. Setups, cooldowns, counters and snapshots
// live on in the strategy object between calls, so the order of calls inside a test matters, and a
// separate case usually gets a new object. Tests that go through check_signal and need levels must
// put them into the level cache first.
constexpr int64_t kT0 = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

// The defaults let a case give four prices only. An ATR of 0 means the adaptive epsilon has
// nothing to work with, so cases that need it give a fifth value.
struct Bar {
  double open, high, low, close, atr = 0, volume = 10;
};

// The suffix and the step are independent: the suffix names the columns, the step spaces the rows.
// Minute rows that carry 5m columns, as minute_rows_of_5m makes them, depend on this. Row i stands
// at kT0 + i * step, so adding a bar to the vector and building the frame again keeps the times of
// the earlier rows.
Frame bars(const std::vector<Bar>& bs, const std::string& suf = "m1", int64_t step = MINUTE_MS) {
  std::vector<int64_t> idx;
  for (std::size_t i = 0; i < bs.size(); ++i) idx.push_back(kT0 + static_cast<int64_t>(i) * step);
  Frame f(idx);
  std::vector<double> o, h, l, c, a, v;
  // The commas make all six pushes one loop body, so the columns keep the same length as the
  // index.
  for (const Bar& b : bs) o.push_back(b.open), h.push_back(b.high), l.push_back(b.low), c.push_back(b.close),
      a.push_back(b.atr), v.push_back(b.volume);
  f.set("open_" + suf, o), f.set("high_" + suf, h), f.set("low_" + suf, l), f.set("close_" + suf, c);
  f.set("atr_" + suf, a), f.set("volume_" + suf, v);
  return f;
}

// Only the price is set. The other fields of the record keep their defaults, so a result in these
// tests depends on nothing but the price of a level.
LevelRecord lvl(double p) {
  LevelRecord r;
  r.price = p;
  return r;
}

std::vector<LevelRecord> levels(std::initializer_list<double> ps) {
  std::vector<LevelRecord> out;
  for (double p : ps) out.push_back(lvl(p));
  return out;
}

// The epsilon is a fraction, not a percentage: 0.001 at a level of 100 asks for an overshoot of
// 0.1. Without a tick size the overshoot cannot be counted in ticks, and the notice shows it as
// n/a.
Json scan_cfg(double eps = 0.001, bool tick = true) {
  Json c = Json::object();
  // Indexing a JSON object by a missing key creates the nested objects on the way, so the path
  // needs no preparation. A mistyped key would also be created silently and the strategy would
  // fall back to its own setting.
  c["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"]["breakout_epsilon_pct"] = eps;
  if (tick) c["symbol_info"]["ABCUSDT"] = {{"tickSize", "0.01"}, {"pricePrecision", 2}};
  return c;
}

// Gives an empty string when the symbol has no setup, and looks it up with find so that the check
// itself adds none. The setup must come from the scan, since the setups written by hand further
// down carry no breakout_msg.
std::string msg_of(const PivotBreakoutStrategy& s) {
  auto it = s._active_setups.find("ABCUSDT");
  return it == s._active_setups.end() ? std::string() : it->second["breakout_msg"].get<std::string>();
}

// The bar opens at 99.90 below the level and its high of 100.25 passes 100 * 1.001 = 100.1, so the
// breakout counts. The overshoot in the notice is measured from the level and not from the
// threshold: 0.25 / 0.01 = 25 ticks.
TEST(BreakoutScan, NoticeOfTheWorkedExample) {
  Json cfg = scan_cfg();
  PivotBreakoutStrategy s(cfg);
  Frame f = bars({{99.8, 99.95, 99.7, 99.9}, {99.90, 100.25, 99.85, 100.2}});
  // Supports come before resistances in the arguments. Swapping the two lists still compiles,
  // because they have the same type.
  s._check_for_breakouts(f, {}, levels({100.0}), "ABCUSDT", "1m", &cfg);
  EXPECT_EQ(msg_of(s), "📈 [ABCUSDT] ПРОБОЙ ВВЕРХ уровня 100.00 (src=strict, eps=0.1000%/base, Δ=25t, distATR=disabled).");
  const Json& st = s._active_setups.at("ABCUSDT");
  EXPECT_EQ(st["side"], "BUY");
  // The key holds the symbol, the side, the level with eight decimals and the time of the breakout
  // bar, which is the second row and so 10:01. The same level broken on another bar therefore gets
  // another key.
  EXPECT_EQ(st["signal_key"], "ABCUSDT|BUY|100.00000000|2025-03-01T10:01:00+00:00");
  // There is only one level, so nothing lies beyond the broken one. The field is present and null
  // rather than left out.
  EXPECT_TRUE(st["next_target_level"].is_null());
  EXPECT_EQ(s._last_retest_diag_reason.at("ABCUSDT"), "wait_started");
  // The alert cooldown: 180 s on 1m is 3 bars from the breakout bar.
  EXPECT_DOUBLE_EQ(s._cooldown_until.at("ABCUSDT"), (kT0 + MINUTE_MS) / 1000.0 + 180);
}

// Each row isolates one rule of the scan with two bars: the first gives the previous close, the
// second is the bar that may break the level. A row with an empty side expects that no setup
// appears at all.
TEST(BreakoutScan, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<Bar> bars;
    std::vector<double> res, sup;
    bool by_close;
    double eps;
    bool tick;
    const char* side;  // "" for no setup
    double level;
    const char* msg_part;
  };
  // The two rows at 100.1 belong together. The previous close of 100.5 is already above the level,
  // so close mode sees no crossing, while wick mode accepts the bar that opens below at 99.9 and
  // reaches 100.4. For the epsilon, 0.1% of 100 needs a high of 100.1, so 100.09 falls short,
  // while with epsilon 0 touching the level exactly is enough.
  const std::vector<Case> cases = {
      {"two resistances crossed: the lower wins", {{99, 99.5, 98.9, 99.4}, {99.5, 103, 99.4, 102.8}}, {102, 100}, {}, false, 0, true, "BUY", 100, "Δ=300t"},
      {"outside bar: resistance wins", {{100, 100.1, 99.9, 100}, {100, 101.5, 98.5, 100}}, {101}, {99}, false, 0, true, "BUY", 101, ""},
      {"wick mode, prev close above, open below", {{100, 100.6, 100, 100.5}, {99.9, 100.4, 99.8, 100.2}}, {100.1}, {}, false, 0, true, "BUY", 100.1, ""},
      {"close mode, prev close above: none", {{100, 100.6, 100, 100.5}, {100.5, 102, 100.4, 101.9}}, {100.1}, {}, true, 0, true, "", 0, ""},
      {"epsilon 0: high exactly at the level", {{99, 99.5, 98.9, 99.4}, {99.4, 100.0, 99.3, 99.8}}, {100}, {}, false, 0, true, "BUY", 100, "Δ=0t"},
      {"epsilon 0.1%: high 100.09 is short", {{99, 99.5, 98.9, 99.4}, {99.4, 100.09, 99.3, 99.8}}, {100}, {}, false, 0.001, true, "", 0, ""},
      {"support broken downwards", {{101, 101.2, 100.5, 100.6}, {100.6, 100.7, 99.6, 99.7}}, {}, {100, 95}, false, 0, true, "SELL", 100, "ПРОБОЙ ВНИЗ"},
      {"no tick size: overshoot n/a", {{99, 99.5, 98.9, 99.4}, {99.5, 100.3, 99.4, 100.2}}, {100}, {}, false, 0, false, "BUY", 100, "Δ=n/a"},
      {"one row: nothing", {{99.5, 100.3, 99.4, 100.2}}, {100}, {}, false, 0, true, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = scan_cfg(c.eps, c.tick);
    cfg["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"]["breakout_confirm_by_close"] = c.by_close;
    // A new strategy for each row, because a setup or a cooldown left by the row before would
    // block the next breakout of the same symbol.
    PivotBreakoutStrategy s(cfg);
    Frame f = bars(c.bars);
    std::vector<LevelRecord> r, sp;
    for (double p : c.res) r.push_back(lvl(p));
    for (double p : c.sup) sp.push_back(lvl(p));
    s._check_for_breakouts(f, sp, r, "ABCUSDT", "1m", &cfg);
    if (std::string(c.side).empty()) {
      // count does not insert, whereas indexing the map would create the very entry whose absence
      // is checked.
      EXPECT_FALSE(s._active_setups.count("ABCUSDT"));
      continue;
    }
    ASSERT_TRUE(s._active_setups.count("ABCUSDT"));
    const Json& st = s._active_setups.at("ABCUSDT");
    EXPECT_EQ(st["side"], c.side);
    EXPECT_DOUBLE_EQ(st["level"]["price"].get<double>(), c.level);
    EXPECT_NE(msg_of(s).find(c.msg_part), std::string::npos) << msg_of(s);
  }
}

// The impulse check needs the close, not just the high, to lie beyond the level by a fraction of
// it: 99.5 * 1.004 = 99.898. The levels are given out of order to show that the choice of the
// broken level and of the next one does not depend on their order in the list.
TEST(BreakoutScan, NextLevelAndImpulseCheck) {
  Json cfg = scan_cfg(0);
  cfg["advanced_settings"]["breakout_impulse_check"] = {{"enabled", true}, {"min_close_over_level_pct", 0.004}};
  // Close 100.4: 99.5 needs a close of 99.898 and passes; the next level is the one above.
  PivotBreakoutStrategy s(cfg);
  Frame f = bars({{99, 99.3, 98.9, 99.2}, {99.2, 100.5, 99.1, 100.4}});
  s._check_for_breakouts(f, {}, levels({100.1, 99.5, 101}), "ABCUSDT", "1m", &cfg);
  ASSERT_TRUE(s._active_setups.count("ABCUSDT"));
  EXPECT_DOUBLE_EQ(s._active_setups["ABCUSDT"]["level"]["price"].get<double>(), 99.5);
  // The next target is the nearest level above the broken one, even though this bar's high of
  // 100.5 has already passed 100.1.
  EXPECT_DOUBLE_EQ(s._active_setups["ABCUSDT"]["next_target_level"].get<double>(), 100.1);
  // Close 99.75: both crossings fail the impulse check (99.898 and 100.099 needed).
  PivotBreakoutStrategy w(cfg);
  Frame k = bars({{99, 99.3, 98.9, 99.0}, {99.0, 100.5, 98.9, 99.75}});
  w._check_for_breakouts(k, {}, levels({99.5, 99.7}), "ABCUSDT", "1m", &cfg);
  EXPECT_FALSE(w._active_setups.count("ABCUSDT"));
}

// Three separate guards can stop a breakout: an existing setup, the cooldown, and the memory of
// the last bar that broke out. The test clears the first two by hand to see the third alone, then
// puts in an old setup to see the first alone.
TEST(BreakoutScan, LifetimeCooldownAndOneBreakoutPerBar) {
  Json cfg = scan_cfg(0);
  cfg["advanced_settings"]["notifications"]["breakout_alert_cooldown_sec"] = 0;
  PivotBreakoutStrategy s(cfg);
  std::vector<Bar> bs = {{99, 99.5, 98.9, 99.4}, {99.4, 100.3, 99.3, 100.2}};
  Frame f = bars(bs);
  s._check_for_breakouts(f, {}, levels({100}), "ABCUSDT", "1m", &cfg);
  ASSERT_TRUE(s._active_setups.count("ABCUSDT"));
  // Cooldown 0 still lasts one bar.
  EXPECT_DOUBLE_EQ(s._cooldown_until.at("ABCUSDT"), (kT0 + MINUTE_MS) / 1000.0 + 60);
  // Same bar again, setup removed: no second breakout.
  s._active_setups.clear();
  // Both maps have to be emptied. With either one left in place, the missing second breakout would
  // not prove that the bar itself is remembered.
  s._cooldown_until.clear();
  s._check_for_breakouts(f, {}, levels({100}), "ABCUSDT", "1m", &cfg);
  EXPECT_FALSE(s._active_setups.count("ABCUSDT"));
  // A younger setup blocks a new breakout; one older than 2 bars is dropped and replaced.
  s._check_for_breakouts(f, {}, levels({100}), "ABCUSDT", "1m", &cfg);
  // The hand-made setup dates from the first row and is a SELL, so the side alone tells whether it
  // is still there or has been replaced by the BUY.
  Json old = Json::object();
  old["side"] = "SELL", old["breakout_time"] = kT0, old["level"]["price"] = 50;
  s._active_setups["ABCUSDT"] = old;
  bs.push_back({100.2, 101.3, 100.1, 101.2});
  // The new bar closes over 101 from 100.2 and would be a breakout by itself, so the SELL that
  // stays shows the block. The age is (120000 - 0) / 60000 = 2 bars, and only an age above 2 drops
  // the setup.
  Frame g = bars(bs);  // current bar at +2 min: age 2 bars, not beyond the lifetime
  s._check_for_breakouts(g, {}, levels({101}), "ABCUSDT", "1m", &cfg);
  EXPECT_EQ(s._active_setups["ABCUSDT"]["side"], "SELL");
  bs.push_back({101.2, 102.3, 101.1, 102.2});
  // At an age of 3 bars the old setup is dropped and the same call goes on to scan, so no bar is
  // lost between the expiry and the new breakout.
  Frame h = bars(bs);  // +3 min: expired, and a new breakout of 102
  s._check_for_breakouts(h, {}, levels({102}), "ABCUSDT", "1m", &cfg);
  EXPECT_EQ(s._active_setups["ABCUSDT"]["side"], "BUY");
  EXPECT_DOUBLE_EQ(s._active_setups["ABCUSDT"]["level"]["price"].get<double>(), 102);
}

// ---- epsilon gate ----

struct EpsCase {
  const char* name;
  // The ATR goes into the single row of the frame as a price distance, not a percentage.
  double close, level, atr;
  // These three go to different places in the configuration: the entry logic of the timeframe, the
  // adaptive epsilon settings, and further keys that the loop below places.
  Json entry_logic, adaptive, extra;
  bool passed;
  // The epsilon in price units, before the runtime slack: with a slack of 1.5 the gate accepts
  // 0.06 but still reports 0.05.
  double eps;
  const char* src;
};

// The gate passes when the close is no further from the level than epsilon times the slack.
TEST(EpsilonGate, Table) {
  const Json none = Json::object();
  // The base is 0.0005 * 100 = 0.05. The slack is held between 1 and 2, so 3 gives 0.10 and lets
  // 0.099 through. Adaptive takes 0.5 * 0.4 = 0.2, inside its bounds of 0.1 and 0.3. The fallback
  // multiplier 0.8 is cut to 0.5 and also gives 0.2. A clamp may go below one tick: 0.2 * 0.04 =
  // 0.008, so a distance of 0.009 is refused. Three nudge ticks of 0.01 set a floor of 0.03 under
  // a zero base.
  const std::vector<EpsCase> cases = {
      {"base pass 100.04", 100.04, 100, 0, none, none, none, true, 0.05, "base"},
      {"base reject 100.06", 100.06, 100, 0, none, none, none, false, 0.05, "base"},
      {"equality passes", 100.05, 100, 0, none, none, none, true, 0.05, "base"},
      {"slack 1.5 passes 100.06", 100.06, 100, 0, none, {{"runtime_slack_mult", 1.5}}, none, true, 0.05, "base"},
      {"slack 3 counts as 2", 100.099, 100, 0, none, {{"runtime_slack_mult", 3}}, none, true, 0.05, "base"},
      {"slack 0.5 counts as 1", 100.06, 100, 0, none, {{"runtime_slack_mult", 0.5}}, none, false, 0.05, "base"},
      {"adaptive", 100.1, 100, 0.4, none, {{"enabled", true}, {"k_atr", 0.5}, {"min_pct", 0.001}, {"max_pct", 0.003}}, none, true, 0.2, "atr(k=0.5)"},
      {"adaptive without ATR: base", 100.1, 100, 0, none, {{"enabled", true}, {"k_atr", 0.5}}, none, false, 0.05, "base"},
      {"fallback multiplier capped", 100.1, 100, 0.4, {{"epsilon_atr_mult_max", 0.5}}, none, {{"atr_epsilon_multiplier", 0.8}}, true, 0.2, "atr_fallback(k=0.5)"},
      {"base clamped k_max 1.0", 100.04, 100, 0.04, {{"epsilon_atr_mult_max", 1.0}}, none, none, true, 0.04, "base_clamped(k_min=0.0,k_max=1.0)"},
      {"base clamped below the tick floor", 100.009, 100, 0.04, {{"epsilon_atr_mult_max", 0.2}}, none, none, false, 0.008, "base_clamped(k_min=0.0,k_max=0.2)"},
      {"abs_min as a fraction of the level", 100.09, 100, 0, {{"epsilon_abs_min", 0.001}}, none, none, true, 0.1, "base"},
      {"nudge 3 ticks floor", 100.03, 100, 0, {{"retest_epsilon_pct", 0}}, none, {{"order_price_validation", {{"nudge_ticks_towards_market", 3}}}}, true, 0.03, "base"},
  };
  for (const EpsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = Json::object();
    cfg["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"] = c.entry_logic;
    cfg["advanced_settings"]["adaptive_epsilon"] = c.adaptive;
    cfg["symbol_info"]["ABCUSDT"]["tickSize"] = 0.01;
    // The multiplier belongs to the block of the timeframe, next to entry_logic, while the other
    // extra keys sit at the top of the configuration. The loop adds to what was set above and
    // replaces none of it.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
      if (it.key() == "atr_epsilon_multiplier")
        cfg["strategies_config"]["pivot_breakout"]["1m"][it.key()] = it.value();
      else
        cfg[it.key()] = it.value();
    PivotBreakoutStrategy s(cfg);
    // One row is enough, because the gate looks at the last close and ATR and needs no history.
    Frame f = bars({{c.close, c.close, c.close, c.close, c.atr}});
    EXPECT_EQ(s._apply_adaptive_epsilon_filter(f, c.level, "BUY", "ABCUSDT", "1m", cfg), c.passed);
    const auto& d = s._last_epsilon_diag_by_symbol.at("ABCUSDT");
    // The value comes from products such as 0.0005 * 100, so it is compared with a small
    // tolerance. The source text must match exactly, including the format of the k values.
    EXPECT_NEAR(d.epsilon_val, c.eps, 1e-12);
    EXPECT_EQ(d.eps_src, c.src);
    // Under a frozen configuration the settings are read once and kept: the same verdicts and
    // diagnostics, also for other levels on later calls.
    PivotBreakoutStrategy fz(cfg);
    // The scope object must stay alive while fz is used, and it ends with the loop body. It is
    // declared after fz and so is destroyed before it.
    const PivotBreakoutStrategy::FrozenConfigScope frozen(fz, cfg);
    // The first level comes back after a different one, so a kept setting that had wrongly
    // absorbed the level or the last epsilon would show up as a difference.
    for (const double level : {c.level, c.level * 1.0004, c.level, c.level * 0.999}) {
      // The plain strategy has to run first for the same level: its call rewrites the diagnostics
      // that the frozen one is compared with two lines below.
      const bool plain = s._apply_adaptive_epsilon_filter(f, level, "BUY", "ABCUSDT", "1m", cfg);
      EXPECT_EQ(fz._apply_adaptive_epsilon_filter(f, level, "BUY", "ABCUSDT", "1m", cfg), plain) << level;
      EXPECT_EQ(fz._last_epsilon_diag_by_symbol.at("ABCUSDT").to_json(),
                s._last_epsilon_diag_by_symbol.at("ABCUSDT").to_json())
          << level;
    }
  }
}

// Settings for a symbol override the GLOBAL ones, and both override the entry logic. The expected
// epsilon of 0.001 * 100 = 0.1 tells the sources apart, as GLOBAL would give 0.2 and the base
// 0.05. The frame has no ATR, so the adaptive settings from the card leave the value at the base
// rule.
TEST(EpsilonGate, BadCloseKeepsDiagnosticsAndCardsWin) {
  Json cfg = Json::object();
  cfg["symbol_info"]["ABCUSDT"]["tickSize"] = 0.01;
  cfg["advanced_settings"]["adaptive_epsilon"] = {{"per_tf_overrides", {{"1m", {{"enabled", false}}}}}};
  cfg["optimal_params_map"]["GLOBAL"]["1m"]["pb"]["entry_logic"]["retest_epsilon_pct"] = 0.002;
  cfg["optimal_params_map"]["ABCUSDT"]["1m"]["pb"]["entry_logic"]["retest_epsilon_pct"] = 0.001;
  cfg["optimal_params_map"]["ABCUSDT"]["1m"]["pb"]["advanced_settings"]["adaptive_epsilon"] = {{"enabled", true},
                                                                                                 {"k_atr", 5}};
  // The settings are merged for the call only. Comparing with this copy afterwards shows that the
  // merge did not write the card's values into the shared configuration.
  const Json before = cfg["advanced_settings"];
  PivotBreakoutStrategy s(cfg);
  Frame ok = bars({{100.09, 100.09, 100.09, 100.09}});
  EXPECT_TRUE(s._apply_adaptive_epsilon_filter(ok, 100, "SELL", "ABCUSDT", "1m", cfg));
  EXPECT_NEAR(s._last_epsilon_diag_by_symbol.at("ABCUSDT").epsilon_val, 0.1, 1e-12);
  EXPECT_EQ(cfg["advanced_settings"], before);
  Frame bad = bars({{0, 0, 0, 0}});
  EXPECT_FALSE(s._apply_adaptive_epsilon_filter(bad, 100, "SELL", "ABCUSDT", "1m", cfg));
  // A close of 0 is refused before the diagnostics are written, so they still describe the last
  // usable bar. Whoever reads them after a rejection must not assume that they belong to the
  // current bar.
  EXPECT_DOUBLE_EQ(s._last_epsilon_diag_by_symbol.at("ABCUSDT").close_price, 100.09);
  // The cards' settings kept under a frozen configuration give the same.
  PivotBreakoutStrategy fz(cfg);
  const PivotBreakoutStrategy::FrozenConfigScope frozen(fz, cfg);
  // The bad frame sits between two good ones, so the frozen strategy must both keep its old
  // diagnostics through it and return to the same verdict afterwards.
  for (const Frame* f : {&ok, &bad, &ok}) {
    const bool plain = s._apply_adaptive_epsilon_filter(*f, 100, "SELL", "ABCUSDT", "1m", cfg);
    EXPECT_EQ(fz._apply_adaptive_epsilon_filter(*f, 100, "SELL", "ABCUSDT", "1m", cfg), plain);
    EXPECT_EQ(fz._last_epsilon_diag_by_symbol.at("ABCUSDT").to_json(), s._last_epsilon_diag_by_symbol.at("ABCUSDT").to_json());
  }
}

}  // namespace

// ---- classic filter chain and summaries ----

namespace {

// The names of the columns come from the JSON keys, so a case chooses by itself which spelling of
// a metric is present. The single row is also the last one, which is the row the filters read.
Frame metric_row(const Json& cols) {
  Frame f(std::vector<int64_t>{kT0});
  for (auto it = cols.begin(); it != cols.end(); ++it) f.set(it.key(), std::vector<double>{it.value().get<double>()});
  return f;
}

// Each case switches on one filter and gives just the metric it needs. The bounds are inclusive:
// ADX of exactly 25 passes, and an hourly change of 0.25 is enough for BUY. SELL mirrors it and
// needs -0.25 or less. A missing hourly change or EMA lets the signal through instead of blocking
// it.
TEST(FilterChain, EachFilterPassesAndBlocks) {
  struct Case {
    const char* name;
    Json flags, cols;
    const char* side;
    bool passed;
    const char* reason;
  };
  // The EMA H1 filter is switched on here by the number 1, not by true. The chain accepts both,
  // while the details further down treat only an exact true as on.
  const Json on_adx = {{"adx_filter", true}}, on_m5 = {{"adx_m5_filter", true}}, on_h = {{"hourly_trend_filter", true}},
             on_d = {{"daily_trend_filter", true}}, on_e1 = {{"multi_tf_trend", 1}}, on_e4 = {{"h4_trend_filter", true}};
  const std::vector<Case> cases = {
      {"adx h1 24.99 blocks", on_adx, {{"adx_1h", 24.99}}, "BUY", false, "adx_h1<25.00"},
      {"adx h1 25 passes", on_adx, {{"adx_1h", 25.0}}, "BUY", true, ""},
      {"adx h1 from adx_h1", on_adx, {{"adx_h1", 26.0}}, "BUY", true, ""},
      {"adx h1 threshold from switches", {{"adx_filter", true}, {"adx_threshold_h1", 30}}, {{"adx_1h", 29.0}}, "BUY", false, "adx_h1<30.00"},
      {"adx h1 boolean threshold ignored", {{"adx_filter", true}, {"adx_threshold_h1", true}}, {{"adx_1h", 25.0}}, "BUY", true, ""},
      {"adx m5 19 blocks", on_m5, {{"adx_m5", 19.0}}, "BUY", false, "adx_m5<20.00"},
      {"adx m5 20 passes", on_m5, {{"adx_5m", 20.0}}, "BUY", true, ""},
      {"hourly 0.25 BUY passes", on_h, {{"hourly_pct_change", 0.25}}, "BUY", true, ""},
      {"hourly 0.24 BUY blocks", on_h, {{"hourly_pct_change", 0.24}}, "BUY", false, "hourly_trend"},
      {"hourly 0.25 SELL blocks", on_h, {{"hourly_pct_change", 0.25}}, "SELL", false, "hourly_trend"},
      {"hourly -0.25 SELL passes", on_h, {{"pct_change_1h", -0.25}}, "SELL", true, ""},
      {"hourly missing passes", on_h, Json::object(), "BUY", true, ""},
      {"daily -0.5 SELL blocks", on_d, {{"daily_pct_change", -0.5}}, "SELL", false, "daily_trend"},
      {"daily 1.0 BUY passes", on_d, {{"daily_pct_change", 1.0}}, "BUY", true, ""},
      {"ema h1 short<long BUY blocks (switch 1)", on_e1, {{"h1_ema_short", 99.0}, {"h1_ema_long", 100.0}}, "BUY", false, "ema_h1_misaligned"},
      {"ema h1 equal passes", on_e1, {{"h1_ema_short", 100.0}, {"h1_ema_long", 100.0}}, "SELL", true, ""},
      {"ema h1 short missing passes", on_e1, {{"h1_ema_long", 100.0}}, "BUY", true, ""},
      {"ema h4 short>long SELL blocks", on_e4, {{"h4_ema_short", 101.0}, {"h4_ema_long", 100.0}}, "SELL", false, "ema_h4_misaligned"},
      {"ema h4 side 'long' is BUY", on_e4, {{"ema_short_4h", 101.0}, {"ema_long_4h", 100.0}}, "long", true, ""},
      {"switch off: no filter", {{"adx_filter", false}}, {{"adx_1h", 1.0}}, "BUY", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = Json::object();
    cfg["filters_enabled"] = c.flags;
    cfg["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"] = Json::object();
    // The rejection counter belongs to the strategy object, so a new one per case is what makes
    // the expected count 0 or 1.
    PivotBreakoutStrategy s(cfg);
    Frame f = metric_row(c.cols);
    EXPECT_EQ(s._apply_filters(f, c.side, "ABCUSDT", &cfg), c.passed);
    // The snapshot is written for a pass as well as for a rejection. A pass leaves the reason
    // null, so a reader can tell it from a rejection without parsing text.
    const Json& snap = s._filters_snapshot.at("ABCUSDT");
    EXPECT_EQ(snap["passed"], c.passed);
    if (c.passed)
      EXPECT_TRUE(snap["reason"].is_null());
    else
      EXPECT_EQ(snap["reason"], c.reason);
    EXPECT_EQ(s.rejected_by_classic_filters, c.passed ? 0 : 1);
  }
}

// The low frame fails both filters, ADX 10 < 28 and EMA 1 < 2 for BUY, but the reason names ADX:
// the chain stops at its first failure, and ADX is examined before the EMA trend.
TEST(FilterChain, ImpulseFirstAndCounterAndDetailsThresholds) {
  Json cfg = Json::object();
  cfg["filters_enabled"] = {{"adx_filter", true}, {"multi_tf_trend", 1}};
  cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "1m";
  // The chain takes the threshold from the block that active_tf names, here 28. The details take
  // the timeframe as an argument, so asking for 5m gives 22 from the same configuration.
  cfg["strategies_config"]["pivot_breakout"]["1m"]["adx_threshold_h1"] = 28;
  cfg["strategies_config"]["pivot_breakout"]["5m"]["adx_threshold_h1"] = 22;
  PivotBreakoutStrategy s(cfg);
  Frame low = metric_row({{"adx_1h", 10.0}, {"h1_ema_short", 1.0}, {"h1_ema_long", 2.0}});
  Frame ok = metric_row({{"adx_1h", 30.0}});
  EXPECT_FALSE(s._apply_filters(low, "BUY", "ABCUSDT", &cfg));
  EXPECT_EQ(s._filters_snapshot["ABCUSDT"]["reason"], "adx_h1<28.00");
  EXPECT_FALSE(s._apply_filters(low, "BUY", "ABCUSDT", &cfg));
  EXPECT_TRUE(s._apply_filters(ok, "BUY", "ABCUSDT", &cfg));
  EXPECT_EQ(s.rejected_by_classic_filters, 2);
  // The later pass replaces the snapshot of the earlier rejection, but the counter keeps its two
  // rejections.
  EXPECT_EQ(s._filters_snapshot["ABCUSDT"]["passed"], true);
  const Json d = s._collect_filter_details(low, "5m", "BUY", cfg, "ABCUSDT");
  EXPECT_EQ(d["adx_h1_thr"], 22);
  EXPECT_FALSE(d.contains("ema_h1_short"));  // switch 1 is not exactly true
}

// The text is compared in full because its order and number formats are part of the result: ML
// first, then the classic filters, then the advanced ones. A filter whose switch is off is shown
// as off even when other metrics are present.
TEST(FilterSummary, WorkedExampleDedupeAndRejection) {
  Json cfg = Json::object();
  cfg["filters_enabled"] = {{"adx_filter", true}, {"hourly_trend_filter", true}, {"multi_tf_trend", true},
                            {"ml_signal_filter", true}};
  cfg["advanced_settings"]["breakout_impulse_check"]["enabled"] = false;
  cfg["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"] = Json::object();
  PivotBreakoutStrategy s(cfg);
  Json d = {{"ml_proba", 0.712}, {"ml_thr", 0.60},       {"ml_thr_src", "runtime"}, {"ml_features_present", 18},
            {"ml_features_total", 20}, {"adx_h1", 27.4}, {"adx_h1_thr", 25},        {"hourly_pct", 0.41},
            {"hourly_thr", 0.25},      {"ema_h1_short", 2.0}, {"ema_h1_long", 1.0}, {"signal_key", "k1"}};
  // The call also writes to its details argument, which is why d is not const. The finished text
  // goes both there and into the snapshot of the symbol.
  const auto text = s._log_filter_summary("ABCUSDT", "BUY", d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "🧰 Фильтры по сигналу ABCUSDT (лонг): ML: ML=0.712>=0.60✅ (источник=runtime, признаков 18/20) | "
            "Классические фильтры: ADX H1=27.4>=25.0✅ ; ADX M5: ВЫКЛ ; EMA H1 тренд=✅ ; EMA H4 тренд: ВЫКЛ ; "
            "Часовой тренд=0.41 vs 0.25(BUY)✅ ; Дневной тренд: ВЫКЛ | Продвинутые фильтры: Импульсный фильтр пробоя: ВЫКЛ");
  EXPECT_EQ(d["filters_msg_post_ml"], *text);
  EXPECT_EQ(s._filters_snapshot["ABCUSDT"]["summary_msg"], *text);
  EXPECT_EQ(s._logged_filter_signals.size(), 1u);
  // The same signal key a second time adds nothing to the remembered keys, so repeated checks of
  // one signal count as one.
  s._log_filter_summary("ABCUSDT", "BUY", d);
  EXPECT_EQ(s._logged_filter_signals.size(), 1u);

  // Rejected by the chain: suffix; ML off reads "ML: ML: ВЫКЛ"; a filter on without values is N/A.
  Json off = cfg;
  off["filters_enabled"] = {{"adx_filter", true}, {"adx_m5_filter", true}};
  PivotBreakoutStrategy r(off);
  Frame low = metric_row({{"adx_1h", 10.0}});
  r._apply_filters(low, "SELL", "ABCUSDT", &off);
  Json det = r._collect_filter_details(low, "1m", "SELL", off, "ABCUSDT");
  // The value is removed from the details and from the snapshot, so neither can supply it. The
  // filter is switched on but has nothing to show, which must read as N/A and not as a failure.
  det.erase("adx_m5");
  r._filters_snapshot["ABCUSDT"].erase("adx_m5");
  const auto rt = r._log_filter_summary("ABCUSDT", "SELL", det);
  ASSERT_TRUE(rt);
  EXPECT_NE(rt->find("(шорт): ML: ML: ВЫКЛ | "), std::string::npos) << *rt;
  EXPECT_NE(rt->find("ADX M5: N/A"), std::string::npos) << *rt;
  EXPECT_TRUE(rt->ends_with(" | ОТКАЗ: adx_h1<25.00")) << *rt;
}

// The set of remembered keys drops its oldest entries once it is full. With ten keys more than the
// cap, k0 to k9 are gone and k10 is the oldest one left. Without the bound, a long run would
// gather a key for each signal.
TEST(FilterSummary, DedupeKeysAreBounded) {
  Json cfg = Json::object();
  cfg["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"] = Json::object();
  PivotBreakoutStrategy s(cfg);
  for (std::size_t i = 0; i < PivotBreakoutStrategy::kLoggedFilterSignalsCap + 10; ++i) {
    Json d = {{"signal_key", "k" + std::to_string(i)}};
    s._log_filter_summary("ABCUSDT", "BUY", d);
  }
  EXPECT_EQ(s._logged_filter_signals.size(), PivotBreakoutStrategy::kLoggedFilterSignalsCap);
  EXPECT_FALSE(s._logged_filter_signals.count("explicit|k0"));
  EXPECT_TRUE(s._logged_filter_signals.count("explicit|k10"));
}

// The metric the chain reads, found by name: the first of the names whose last value is a number.
double filter_metric_by_name(const Frame& f, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const auto* c = f.find(n); c && std::isfinite(c->back())) return c->back();
  return 0;
}

// The chain's snapshot taken in place (and its settings kept under a frozen configuration) is the
// one made anew, call by call, while the frames' layouts and values, the sides, the switches and
// the keys added to the snapshot change.
TEST(FilterChain, SnapshotInPlaceAndFrozenSettingsMatchAFreshBuild) {
  // Four strategies form two pairs. fresh and reused get changing switches, and fresh loses its
  // snapshot before each call so that it must build a new one. frozen_fresh does the same for
  // frozen_s, but keeps its initial switches and reads its settings without a frozen scope.
  Json cfg = Json::object();
  cfg["filters_enabled"] = {{"adx_filter", true}, {"hourly_trend_filter", true}, {"multi_tf_trend", true},
                            {"h4_trend_filter", true}};
  cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "1m";
  cfg["strategies_config"]["pivot_breakout"]["1m"]["adx_threshold_h1"] = 20;
  cfg["strategies_config"]["pivot_breakout"]["1m"]["hourly_change_min_pct"] = 0.1;
  cfg["advanced_settings"]["quality_floor"] = {{"enabled", true}, {"atr_floor_abs", 0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Layouts differ from frame to frame: other alternatives of a metric, other column orders.
  std::vector<Frame> frames;
  frames.push_back(metric_row({{"adx_1h", 25.0}, {"hourly_pct_change", 0.3}, {"h1_ema_short", 2.0}, {"h1_ema_long", 1.0}}));
  frames.push_back(metric_row({{"ema_1h_long", 3.0}, {"adx_h1", 30.0}, {"pct_change_h1", -0.5}, {"ema_short_1h", 1.0}}));
  frames.push_back(metric_row({{"adx_1h", nan}, {"adx_h1", 10.0}, {"daily_pct_change", 2.0}, {"h4_ema_short", 5.0},
                               {"ema_long_4h", 6.0}}));
  frames.push_back(metric_row({{"pct_change_1h", -0.2}, {"adx_1h", 22.0}, {"ema_4h_short", 7.0}, {"h4_ema_long", 6.0},
                               {"adx_m5", 3.0}, {"pct_change_d1", -1.5}}));
  frames.push_back(metric_row(Json::object()));
  const char* sides[] = {"BUY", "sell", " SELL ", "long"};
  // The switches as the live path may set them between calls: equal as numbers, not as text.
  const Json switches[] = {cfg["filters_enabled"], {{"adx_filter", 1}, {"hourly_trend_filter", true}},
                           {{"adx_filter", 1.0}, {"hourly_trend_filter", true}}, {{"adx_filter", -0.0}}, {{"adx_filter", 0.0}}};

  PivotBreakoutStrategy fresh(cfg), reused(cfg), frozen_s(cfg), frozen_fresh(cfg);
  const PivotBreakoutStrategy::FrozenConfigScope scope(frozen_s, cfg);
  const std::vector<std::string> keys = {"side", "eff_flags", "flags", "adx_h1", "adx_h1_thr", "adx_m5", "adx_m5_thr",
                                         "ema_h1_short", "ema_h1_long", "ema_h4_short", "ema_h4_long", "hourly_pct",
                                         "hourly_thr", "daily_pct", "daily_thr", "impulse_checked", "impulse_ok",
                                         "quality_checked", "quality_ok", "reason", "passed"};
  // The indexes for frame, side and switches repeat after 5, 4 and 15 calls, and 60 is the first
  // number where all three start again. Multiplying by 7 makes the frames jump (0, 2, 4, 1, 3), so
  // neighbouring calls differ in layout.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[static_cast<std::size_t>(i * 7 % 5)];
    const char* side = sides[i % 4];
    // Live: the switches change between calls; the snapshot is taken in place.
    fresh.filters_enabled_runtime = reused.filters_enabled_runtime = switches[i / 3 % 5];
    // Only the two reference strategies lose their snapshot. Erasing it in the others as well
    // would remove the case under test, the rewriting of an existing snapshot.
    fresh._filters_snapshot.erase("ABCUSDT");
    frozen_fresh._filters_snapshot.erase("ABCUSDT");
    const bool want = fresh._apply_filters(f, side, "ABCUSDT", &cfg);
    EXPECT_EQ(reused._apply_filters(f, side, "ABCUSDT", &cfg), want);
    const bool want_frozen = frozen_fresh._apply_filters(f, side, "ABCUSDT", &cfg);
    EXPECT_EQ(frozen_s._apply_filters(f, side, "ABCUSDT", &cfg), want_frozen);
    const Json& a = fresh._filters_snapshot.at("ABCUSDT");
    // The dumped text is compared instead of the JSON values, because equality of JSON treats 1
    // and 1.0 as the same and the text does not. It also shows a change in the order of the keys.
    EXPECT_EQ(reused._filters_snapshot.at("ABCUSDT").dump(), a.dump());
    EXPECT_EQ(frozen_s._filters_snapshot.at("ABCUSDT").dump(), frozen_fresh._filters_snapshot.at("ABCUSDT").dump());
    EXPECT_EQ(frozen_s.rejected_by_classic_filters, frozen_fresh.rejected_by_classic_filters);
    EXPECT_EQ(reused.rejected_by_classic_filters, fresh.rejected_by_classic_filters);
    // The fresh one: its keys in order, the metrics as found by name.
    std::vector<std::string> got;
    for (auto it = a.begin(); it != a.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(a["adx_h1"].get<double>(), filter_metric_by_name(f, {"adx_1h", "adx_h1"}));
    EXPECT_EQ(a["ema_h1_long"].get<double>(), filter_metric_by_name(f, {"h1_ema_long", "ema_long_1h", "ema_1h_long"}));
    EXPECT_EQ(a["ema_h4_short"].get<double>(), filter_metric_by_name(f, {"h4_ema_short", "ema_short_4h", "ema_4h_short"}));
    // A missing hourly change is null in the snapshot, whereas a missing ADX is 0. Treating 0 as
    // missing works here because no frame has a real hourly change of zero.
    EXPECT_EQ(a["hourly_pct"].is_null(), filter_metric_by_name(f, {"hourly_pct_change", "pct_change_1h", "pct_change_h1"}) == 0);
    // The details of the same frame read the first names.
    const Json d = frozen_s._collect_filter_details(f, "1m", side, cfg, "ABCUSDT");
    EXPECT_EQ(d.dump(), frozen_fresh._collect_filter_details(f, "1m", side, cfg, "ABCUSDT").dump());
    // The details do not try the other names. For the frame with adx_h1 30 and no adx_1h the chain
    // sees 30, but the details show 0.
    EXPECT_EQ(d["adx_h1"].get<double>(), filter_metric_by_name(f, {"adx_1h"}));
    EXPECT_EQ(d["ema_h4_short"].get<double>(), filter_metric_by_name(f, {"h4_ema_short"}));
    // What the summary and the check add to the snapshot between candidates.
    for (PivotBreakoutStrategy* s : {&reused, &frozen_s}) {
      // These extra keys must be gone after the next call, because the fresh snapshot never has
      // them. An update in place that only overwrote the known keys would leave an old summary on
      // a new candidate.
      Json& snap = s->_filters_snapshot["ABCUSDT"];
      if (i % 3 == 0) snap["summary_msg"] = "m" + std::to_string(i);
      if (i % 4 == 1) snap["filters_msg_post_ml"] = "p", snap["summary_msg_pre_ml"] = "q";
    }
  }
  // A snapshot whose keys were changed is made anew.
  reused._filters_snapshot["ABCUSDT"].erase("adx_m5");
  fresh._filters_snapshot.erase("ABCUSDT");
  fresh._apply_filters(frames[0], "BUY", "ABCUSDT", &cfg);
  reused._apply_filters(frames[0], "BUY", "ABCUSDT", &cfg);
  EXPECT_EQ(reused._filters_snapshot.at("ABCUSDT").dump(), fresh._filters_snapshot.at("ABCUSDT").dump());
}

}  // namespace

// ---- retest ----

namespace {

// Walks one setup through its whole life. The breakout is on the second row, and the age counts
// from there. Accepting a retest does not remove the setup, so the caller may refuse the candidate
// and ask again; here the timeout is what removes it.
TEST(Retest, BreakoutWaitsThenConfirmsOrExpires) {
  Json cfg = scan_cfg(0);
  cfg["strategies_config"]["pivot_breakout"]["1m"]["retest"]["within_bars"] = 3;
  PivotBreakoutStrategy s(cfg);
  std::vector<Bar> bs = {{99, 99.5, 98.9, 99.4}, {99.4, 100.3, 99.3, 100.2}};
  Frame f = bars(bs);
  s._check_for_breakouts(f, {}, levels({100, 101}), "ABCUSDT", "1m", &cfg);
  ASSERT_TRUE(s._active_setups.count("ABCUSDT"));
  EXPECT_EQ(s._last_retest_diag_reason["ABCUSDT"], "wait_started");
  // A bar that stays above the band: no touch.
  bs.push_back({100.2, 100.6, 100.3, 100.5});
  Frame g = bars(bs);
  EXPECT_TRUE(s._check_for_retests(g, "ABCUSDT", "1m", &cfg).is_null());
  EXPECT_EQ(s._last_retest_diag_reason["ABCUSDT"], "close_reject");
  // The pull-back to the level that closes above it confirms.
  bs.push_back({100.5, 100.6, 99.98, 100.3});
  // The low of 99.98 reaches the level of 100 and the close of 100.3 is back above it. Both are
  // needed: the bar before closed above as well but had its low at 100.3 and never came near the
  // level.
  Frame h = bars(bs);
  const Json cand = s._check_for_retests(h, "ABCUSDT", "1m", &cfg);
  ASSERT_TRUE(cand.is_object());
  EXPECT_EQ(cand["side"], "BUY");
  EXPECT_DOUBLE_EQ(cand["price"].get<double>(), 100.3);
  EXPECT_DOUBLE_EQ(cand["pivot_level_for_sl"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(cand["next_target_level"].get<double>(), 101);
  EXPECT_EQ(cand["retest_time"], kT0 + 3 * MINUTE_MS);
  EXPECT_EQ(s._last_retest_diag_reason["ABCUSDT"], "accepted");
  // Three bars after the breakout are still examined; four with a limit of 3 expire the setup.
  bs.push_back({100.3, 100.4, 99.99, 100.2});
  Frame j = bars(bs);
  EXPECT_TRUE(s._check_for_retests(j, "ABCUSDT", "1m", &cfg).is_object());
  // The same prices as the accepted bar before, so only the age differs: 4 bars since the breakout
  // against a limit of 3. The timeout therefore comes before any look at the prices.
  bs.push_back({100.3, 100.4, 99.99, 100.2});
  Frame k = bars(bs);
  EXPECT_TRUE(s._check_for_retests(k, "ABCUSDT", "1m", &cfg).is_null());
  EXPECT_EQ(s._last_retest_diag_reason["ABCUSDT"], "timeout");
  EXPECT_FALSE(s._active_setups.count("ABCUSDT"));
}

}  // namespace

// ---- the signal check ----

namespace {

// The entry runs on 1m and the levels come from 5m, which is why the levels are stored under 5m
// below. The retest epsilon of 0.0005 gives 0.05 at a level of 100, so a close of 100.04 passes
// and 100.2 does not.
Json check_cfg(bool retest) {
  Json c = scan_cfg(0);
  Json& b = c["strategies_config"]["pivot_breakout"]["1m"];
  b["entry_logic"]["timeframe"] = "1m";
  b["entry_logic"]["confirm_on_retest"] = retest;
  b["entry_logic"]["retest_epsilon_pct"] = 0.0005;
  b["level_finding"]["timeframe"] = "5m";
  c["strategies_config"]["pivot_breakout"]["active_tf"] = "1m";
  return c;
}

// The timeframe has to equal level_finding.timeframe of the configuration. Under another one, the
// check would not find these levels and would have nothing to break.
void seed_levels(PivotBreakoutStrategy& s, std::initializer_list<double> res, std::initializer_list<double> sup) {
  qb::LevelLists l;
  for (double p : res) l.resistance.push_back(lvl(p));
  for (double p : sup) l.support.push_back(lvl(p));
  s._commit_levels_to_cache("ABCUSDT", "5m", l);
}

// Both halves have the same breakout and differ in the last close only. The symbol is given in
// lower case and with spaces, and the record must carry it trimmed and in upper case, since the
// caches are keyed that way.
TEST(CheckSignal, BreakoutCloseRecordAndEpsilonBlock) {
  Json cfg = check_cfg(false);
  PivotBreakoutStrategy s(cfg);
  seed_levels(s, {100, 105}, {95});
  Frame far = bars({{99.8, 99.95, 99.7, 99.9}, {99.9, 100.25, 99.85, 100.2}});
  EXPECT_FALSE(s.check_signal(far, "abcusdt", &cfg, true));  // close 0.20 from the level: epsilon blocks
  EXPECT_EQ(s._runtime_skip_reasons["epsilon_reject"], 1);

  // A second strategy is needed because the first has already seen a breakout on this bar and
  // would not report it again.
  PivotBreakoutStrategy t(cfg);
  seed_levels(t, {100, 105}, {95});
  Frame f = bars({{99.8, 99.95, 99.7, 99.9}, {99.9, 100.25, 99.85, 100.04}});
  const auto rec = t.check_signal(f, " abcusdt ", &cfg, true);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->symbol, "ABCUSDT");
  EXPECT_EQ(rec->side, "BUY");
  EXPECT_DOUBLE_EQ(rec->price, 100.04);
  EXPECT_DOUBLE_EQ(rec->pivot_level_for_sl, 100);
  EXPECT_DOUBLE_EQ(rec->stop_loss_price, 100);
  EXPECT_EQ(rec->sl_reason, "Pivot Level");
  EXPECT_DOUBLE_EQ(*rec->next_target_level, 105);
  EXPECT_EQ(rec->entry_tf, "1m");
  EXPECT_EQ(rec->timestamp, kT0 + MINUTE_MS);
  // Tests whether the optional holds a value, not whether the value is false. No verdict at all is
  // how a record says that the gate did not run.
  EXPECT_FALSE(rec->ml_passed);  // ML off
  EXPECT_TRUE(rec->breakout_msg);
  EXPECT_TRUE(rec->filters_msg && rec->filters_msg->starts_with("🧰 Фильтры по сигналу ABCUSDT (лонг): ML: ML: ВЫКЛ"));
  // In this mode the signal comes from the breakout bar itself, so no setup may stay behind to
  // wait for a retest.
  EXPECT_FALSE(t._active_setups.count("ABCUSDT"));
  const Json j = rec->to_json();
  EXPECT_TRUE(j.contains("next_target_level") && j.contains("filters_snapshot") && !j.contains("retest_time"));
}

// A model over two features whose probability follows f_a (0 low, 1 high), saved where the
// manager finds the model of ABCUSDT on 1m.
struct MlFixture {
  // The process id is in the name so that test processes running at the same time do not share a
  // directory. Fixtures within one process do share the name, so each one clears it at the start
  // and at the end.
  std::filesystem::path dir;
  // The manager receives a pointer to this object and not a copy. It is declared before the
  // manager so that it outlives it.
  Json mcfg = Json::object();
  std::unique_ptr<qb::MLManager> mgr;
  // The log sink writes into this stream by reference, so a strategy that uses the logger must not
  // outlive the fixture. The text of several strategies gathers here, and a search sees what any
  // of them wrote.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> log;

  // Without a model the manager still exists but finds nothing, which is a different case from
  // having no manager at all. The level is set to debug and the pattern to the bare message, so
  // that tests can search for exact text.
  explicit MlFixture(bool with_model) {
    dir = std::filesystem::temp_directory_path() / ("qb_sigml_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    mcfg["ml_params"]["models_dir"] = dir.string();
    log = std::make_shared<spdlog::logger>("sig_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    log->set_level(spdlog::level::debug);
    log->set_pattern("%v");
    mgr = std::make_unique<qb::MLManager>(&mcfg, log);
    if (!with_model) return;
    std::vector<float> x, y;
    // Rows alternate between f_a 0 with label 0 and f_a 1 with label 1, so the first feature
    // decides the label completely. The two values per row are pushed one after the other, in the
    // order of the feature names.
    for (int i = 0; i < 200; ++i) {
      x.push_back(static_cast<float>(i % 2)), x.push_back(static_cast<float>(i % 7) / 7.0f);
      y.push_back(static_cast<float>(i % 2));
    }
    auto b = qb::ml::Booster::train(x, y, {"f_a", "f_b"}, {{"objective", "binary:logistic"}, {"max_depth", "2"}}, 10);
    const auto paths = *mgr->_model_paths("ABCUSDT", "1m");
    b->save(paths.model);
    // The names must be the ones the model was trained with, in the same order. They also give the
    // total of 2 features that a record reports.
    std::ofstream(paths.meta) << R"({"features_used": ["f_a", "f_b"]})";
  }
  ~MlFixture() { std::filesystem::remove_all(dir); }
  bool logged(const std::string& part) const { return out.str().find(part) != std::string::npos; }
};

// Both columns are constant over the frame, so fa alone steers the model whichever row is read.
// The frame is taken by value, so the caller's bars stay as they were.
Frame with_features(Frame f, double fa) {
  f.set("f_a", std::vector<double>(f.size(), fa));
  f.set("f_b", std::vector<double>(f.size(), 0.3));
  return f;
}

// Takes one setup through three calls: the breakout, a retest that the model refuses, and the same
// retest accepted. A refusal by the model must leave the setup alive, otherwise the third call
// would have nothing to confirm.
TEST(CheckSignal, RetestModeWaitsCoolsDownAndConfirms) {
  Json cfg = check_cfg(true);
  cfg["advanced_settings"]["notifications"]["breakout_alert_cooldown_sec"] = 60;
  cfg["filters_enabled"]["ml_signal_filter"] = true;
  MlFixture ml(true);
  PivotBreakoutStrategy s(cfg, ml.mgr.get(), false, ml.log);
  // The switch is set in the configuration and in the runtime flags, because the strategy has its
  // own set of switches that may differ from the configuration.
  s.filters_enabled_runtime["ml_signal_filter"] = true;
  seed_levels(s, {100, 105}, {95});
  std::vector<Bar> bs = {{99.8, 99.95, 99.7, 99.9}, {99.9, 100.25, 99.85, 100.2}};
  EXPECT_FALSE(s.check_signal(with_features(bars(bs), 1), "ABCUSDT", &cfg, true));
  ASSERT_TRUE(s._active_setups.count("ABCUSDT"));
  // The bracket counts the levels on offer, here the two resistances and the one support that were
  // seeded. The reason is also given on the breakout bar itself, since a new setup is not yet a
  // signal.
  EXPECT_EQ(s._runtime_skip_reasons["no_breakout_or_retest[R=2,S=1]"], 1);
  // The pull-back bar retests; the model rejects it (f_a 0), the same bar is examined again and passes (f_a 1).
  bs.push_back({100.2, 100.3, 99.99, 100.03});
  EXPECT_FALSE(s.check_signal(with_features(bars(bs), 0), "ABCUSDT", &cfg, true));
  EXPECT_EQ(s._runtime_skip_reasons["ml_reject_hard"], 1);
  EXPECT_TRUE(ml.logged("[ML_DECISION] этап=retest_candidate | ABCUSDT@1m | сторона=BUY | proba=— | порог=0.6000"));
  EXPECT_TRUE(ml.logged("решение=❌ ОТКЛОНЁН"));
  EXPECT_TRUE(ml.logged("— блокировано [ml_reject_hard]. ML proba=0."));
  const auto rec = s.check_signal(with_features(bars(bs), 1), "ABCUSDT", &cfg, true);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->retest_time, kT0 + 2 * MINUTE_MS);
  EXPECT_DOUBLE_EQ(rec->price, 100.03);
  EXPECT_TRUE(*rec->ml_passed);
  EXPECT_GT(*rec->ml_proba, 0.6);
  EXPECT_EQ(*rec->ml_features_present, 2);
  EXPECT_EQ(*rec->ml_features_total, 2);
  EXPECT_TRUE(rec->filters_msg && rec->filters_msg->find("(источник=") != std::string::npos) << *rec->filters_msg;
  // The refused retest is not counted. The counter goes up only for the one that became a signal.
  EXPECT_EQ(s._runtime_signals_from_retest, 1);
}

TEST(CheckSignal, MlGateFailsOpen) {
  // No manager: the gate is off and says so. A manager without a model: the prediction passes.
  Json cfg = check_cfg(false);
  cfg["filters_enabled"]["ml_signal_filter"] = true;
  // f_a is 0, which a trained model would refuse. A signal that comes out anyway shows that the
  // gate let it through for lack of a model and not by a good prediction.
  Frame f = with_features(bars({{99.8, 99.95, 99.7, 99.9}, {99.9, 100.25, 99.85, 100.04}}), 0);
  MlFixture none(false);
  {
    PivotBreakoutStrategy s(cfg, nullptr, false, none.log);
    seed_levels(s, {100, 105}, {95});
    const auto rec = s.check_signal(f, "ABCUSDT", &cfg, true);
    ASSERT_TRUE(rec);
    // The two open cases stay distinguishable in the record: without a manager there is no
    // verdict, while a manager without a model gives a verdict of true.
    EXPECT_FALSE(rec->ml_passed);
    EXPECT_TRUE(none.logged("[ML_DECISION] breakout_close ABCUSDT@1m side=BUY ML=disabled thr=0.6000"));
  }
  PivotBreakoutStrategy s(cfg, none.mgr.get(), false, none.log);
  s.filters_enabled_runtime["ml_signal_filter"] = true;
  seed_levels(s, {100, 105}, {95});
  const auto rec = s.check_signal(f, "ABCUSDT", &cfg, true);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(*rec->ml_passed);
  EXPECT_TRUE(none.logged("[ML] Модель не найдена для ABCUSDT/1m. Пропускаю ML-фильтр (fail-open)."));
  EXPECT_TRUE(none.logged("[ML_DECISION] этап=breakout_close | ABCUSDT@1m | сторона=BUY"));
  EXPECT_TRUE(none.logged("решение=✅ ПРОЙДЕН"));
}

}  // namespace

// ---- entry rows and the column check ----

namespace {

// Minute rows carrying the 5m bar seen so far (as a history frame does), bars rising by 1.
Frame minute_rows_of_5m(std::size_t rows) {
  std::vector<Bar> bs;
  for (std::size_t i = 0; i < rows; ++i) {
    const double base = 110 + static_cast<double>(i / 5), part = static_cast<double>(i % 5) * 0.1;
    bs.push_back({base, base + 0.5 + part, base - 0.5, base + part, 1});
  }
  return bars(bs, "m5");
}

// The entry frame keeps the last row seen of each bar, so a bar still forming is represented by
// its latest minute, but its time is the opening time of the bar.
TEST(EntryRows, OneRowPerEntryBarAlsoAlongACut) {
  Json cfg = check_cfg(true);
  PivotBreakoutStrategy s(cfg);
  const Frame f = minute_rows_of_5m(12);
  const FrameRows same = s._normalize_runtime_entry_frame(f, " 1M ", "ABCUSDT");
  // When the rows already have the entry timeframe, the same frame comes back without a copy. The
  // result then only points to f, which must stay alive as long as the result is used.
  EXPECT_EQ(same.frame, &f);
  const FrameRows e = s._normalize_runtime_entry_frame(f, "5m", "ABCUSDT");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e.time(2), kT0 + 10 * MINUTE_MS);
  const auto c = e.col("close_m5");
  EXPECT_EQ(std::vector<double>(c.begin(), c.end()), (std::vector<double>{110.4, 111.4, 112.1}));
  // A backtest's growing cut extends the bars made before and ends with the same rows.
  PivotBreakoutStrategy t(cfg);
  // The first cut ends in row 6, in the middle of the second bar, whose close is then 111.1. The
  // longer cut must correct it to 111.4 and not just append the third bar.
  t._normalize_runtime_entry_frame(FrameRows(f, 0, 7), "5m", "ABCUSDT", true);
  const FrameRows g = t._normalize_runtime_entry_frame(FrameRows(f, 0, 12), "5m", "ABCUSDT", true);
  const auto gc = g.col("close_m5");
  EXPECT_EQ(std::vector<double>(gc.begin(), gc.end()), (std::vector<double>{110.4, 111.4, 112.1}));
  EXPECT_EQ(g.col("atr_m5").size(), 3u);
}

// The block is named x while its timeframe is 5m, so the timeframe must come from the settings and
// not from the name of the block.
TEST(EntryRows, RetestOnceAnEntryBarAndColumnCheck) {
  Json cfg = Json::parse(R"({"symbol_info": {"ABCUSDT": {"tickSize": "0.01"}},
    "strategies_config": {"pivot_breakout": {"active_tf": "x", "x": {
      "entry_logic": {"timeframe": "5m", "confirm_on_retest": true}, "level_finding": {"timeframe": "5m"}}}}})");
  MlFixture lg(false);
  PivotBreakoutStrategy s(cfg, nullptr, false, lg.log);
  Json setup = {{"side", "BUY"}, {"level", {{"price", 100.0}}}, {"breakout_time", kT0}};
  s._active_setups["ABCUSDT"] = setup;
  const Frame f = minute_rows_of_5m(14);  // far above the level: no retest
  EXPECT_FALSE(s.check_signal(FrameRows(f, 0, 12), "ABCUSDT", &cfg, true));
  // Row 12 belongs to the 5m bar that opened at +10 minutes, as row 11 did. A bar without a retest
  // is examined once, so the second call gives its own reason and leaves no_retest_yet at 1.
  EXPECT_FALSE(s.check_signal(FrameRows(f, 0, 13), "ABCUSDT", &cfg, true));
  EXPECT_EQ(s._runtime_skip_reasons["no_retest_yet"], 1);
  EXPECT_EQ(s._runtime_skip_reasons["retest_already_checked_this_bar"], 1);
  EXPECT_TRUE(lg.logged("[SETUP_SNAPSHOT] ABCUSDT@5m side=BUY lvl=100.000000"));
  EXPECT_TRUE(lg.logged("[RETEST_CHECK] ABCUSDT@5m: bars_since=2 lvl=100.000000 side=BUY"));
  // The column check ran once, on the first call.
  EXPECT_TRUE(lg.logged("[DF_CHECK] level_tf=5m entry_tf=5m | missing: levels=[] | entry=[] | opt=['adx_1h', 'adx_m5', "
                        "'h1_ema_short', 'h1_ema_long', 'h4_ema_short', 'h4_ema_long', 'hourly_pct_change', "
                        "'daily_pct_change'] | ml=[]"));
  // The first and the last place found are the same, so the text occurs once. This has to be
  // checked before m is made, because m writes to the same log.
  EXPECT_EQ(lg.out.str().find("[DF_CHECK]"), lg.out.str().rfind("[DF_CHECK]"));
  // Entry columns missing.
  PivotBreakoutStrategy m(cfg, nullptr, false, lg.log);
  m._active_setups["ABCUSDT"] = setup;
  // These rows have columns ending in m1, while the settings ask for m5. Missing entry columns
  // stop the check with a reason that names them, unlike the optional columns above, which are
  // only logged.
  Frame plain = bars({{1, 2, 0.5, 1.5}, {1.5, 2, 1, 1.8}, {1, 2, 0.5, 1.5}, {1, 2, 0.5, 1.5}, {1, 2, 0.5, 1.5},
                      {1, 2, 0.5, 1.5}, {1, 2, 0.5, 1.5}});
  EXPECT_FALSE(m.check_signal(plain, "ABCUSDT", &cfg, true));
  EXPECT_EQ(m._runtime_skip_reasons["entry_cols_missing(high_m5,low_m5,close_m5,open_m5)"], 1);
}

}  // namespace

namespace {

// Without a prediction of its own, the summary falls back to the last one kept by the manager. The
// fields are filled by hand, as no prediction runs in this test.
TEST(FilterSummary, RejectedBeforeAnyPredictionShowsTheManagersLast) {
  Json cfg = scan_cfg();
  cfg["filters_enabled"] = {{"ml_signal_filter", true}};
  MlFixture ml(false);
  PivotBreakoutStrategy s(cfg, ml.mgr.get(), false, ml.log);
  Json details = {{"ml_enabled", true}};
  auto text = s._log_filter_summary("ABCUSDT", "BUY", details);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ML: ML=—>=N/A❔ |"), std::string::npos) << *text;
  EXPECT_TRUE(s._filters_snapshot["ABCUSDT"].contains("summary_msg_pre_ml"));
  ml.mgr->last_proba = 0.42, ml.mgr->last_threshold = 0.6, ml.mgr->last_threshold_source = "override";
  ml.mgr->last_features_present = 3, ml.mgr->last_features_total = 4;
  // New details are used because the first call wrote its texts into the others. With 0.42 against
  // 0.60 the line shows a refusal, with the source and the feature counts also taken from the
  // manager.
  Json again = {{"ml_enabled", true}};
  text = s._log_filter_summary("ABCUSDT", "BUY", again);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ML: ML=0.420>=0.60❌ (источник=override, признаков 3/4) |"), std::string::npos) << *text;
}

}  // namespace

namespace {

// Three edge cases of the same entry point: no rows, a setup that grows too old, and a setup that
// does not know its next target.
TEST(CheckSignal, EmptyFrameTimeoutAndNextTargetSearch) {
  Json cfg = check_cfg(true);
  {  // An empty frame: nothing, and no state.
    PivotBreakoutStrategy s(cfg);
    const Frame none;
    EXPECT_FALSE(s.check_signal(none, "ABCUSDT", &cfg, true));
    // An empty frame is not counted as a skip, and the one-time column check stays open so that it
    // can still run on the first real frame.
    EXPECT_EQ(s._runtime_skip_total, 0);
    EXPECT_FALSE(s._df_schema_checked);
  }
  {  // within_bars 12: 12 bars after the breakout are examined, 13 drop the setup.
    Json c = cfg;
    c["strategies_config"]["pivot_breakout"]["1m"]["retest"]["within_bars"] = 12;
    PivotBreakoutStrategy s(c);
    s._active_setups["ABCUSDT"] = {{"side", "BUY"}, {"level", {{"price", 100.0}}}, {"breakout_time", kT0}};
    // All bars are the same and lie far above the level, so no retest can happen and only the
    // number of rows changes the result. With 13 rows the current bar is 12 bars after the
    // breakout, with 14 it is 13.
    const Frame f = bars(std::vector<Bar>(14, Bar{110, 110.5, 109.5, 110.2}));
    EXPECT_FALSE(s.check_signal(FrameRows(f, 0, 13), "ABCUSDT", &c, true));
    EXPECT_EQ(s._runtime_skip_reasons["no_retest_yet"], 1);
    EXPECT_FALSE(s.check_signal(FrameRows(f, 0, 14), "ABCUSDT", &c, true));
    EXPECT_EQ(s._runtime_skip_reasons["retest_timeout(13>12)"], 1);
    EXPECT_FALSE(s._active_setups.count("ABCUSDT"));
    EXPECT_EQ(s._runtime_retest_timeout_reject, 1);
  }
  // A retest whose setup has no next target searches the level cache beyond the level.
  struct Case {
    const char* side;
    double level;
    std::vector<Bar> bars;
    double target;
  };
  // The last bar is a valid retest one bar after the breakout. For BUY its low of 103.99 touches
  // 104 and it closes at 104.03, within 104 * 0.0005 = 0.052. SELL mirrors this at 96 with a close
  // of 95.97.
  const std::vector<Case> cases = {
      {"BUY", 104, {{103.8, 103.95, 103.7, 103.9}, {103.9, 104.25, 103.85, 104.2}, {104.2, 104.3, 103.99, 104.03}}, 105},
      {"SELL", 96, {{96.2, 96.3, 96.05, 96.1}, {96.1, 96.15, 95.75, 95.8}, {95.8, 96.01, 95.7, 95.97}}, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    PivotBreakoutStrategy s(cfg);
    // The first entry of each list is the wrong answer: 100 lies below the BUY level of 104, and
    // 90 is further from the SELL level of 96 than 95. The search must take the nearest level
    // beyond the broken one, not the first.
    seed_levels(s, {100, 105, 110}, {90, 95, 99});
    // No next_target_level is given, which is what sends the check to the level cache. A setup
    // made by the scan would already carry that field.
    s._active_setups["ABCUSDT"] = {{"side", c.side}, {"level", {{"price", c.level}}}, {"breakout_time", kT0 + MINUTE_MS}};
    const auto rec = s.check_signal(bars(c.bars), "ABCUSDT", &cfg, true);
    ASSERT_TRUE(rec) << s._last_retest_diag_reason["ABCUSDT"];
    EXPECT_DOUBLE_EQ(*rec->next_target_level, c.target);
    EXPECT_EQ(rec->sl_reason, "Pivot Level");
    EXPECT_DOUBLE_EQ(rec->stop_loss_price, c.level);
  }
}

}  // namespace
