// Smart stop-loss of the pivot-breakout strategy on stop-timeframe bars of a signal frame.
#include "signals/pivot_breakout_strategy.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using qb::Json;
using qb::PivotBreakoutStrategy;
using qb::frame::Frame;
using qb::frame::MINUTE_MS;

namespace {

constexpr int64_t kSmartStopT0 = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

struct StopBar {
  double open, high, low, close;
};

// A bullish bar whose low is `low` (no order block for a long).
StopBar up(double low) { return {low + 0.1, low + 0.7, low, low + 0.5}; }

// Lows with swing lows at index 2 (98.0) and index 5 (99.0) for swings of 2 + 2 bars.
std::vector<StopBar> two_swings() {
  std::vector<StopBar> b;
  for (double l : {100.5, 100.2, 98.0, 99.5, 99.6, 99.0, 99.4, 99.7, 99.9}) b.push_back(up(l));
  return b;
}

// One row per stop-timeframe bar (`rows_per_bar` minute rows repeating it), m15 columns, ATR 1.
Frame stop_frame(const std::vector<StopBar>& bs, std::size_t rows_per_bar = 1, bool with_atr = true) {
  std::vector<int64_t> idx;
  std::vector<double> o, h, l, c, a;
  for (std::size_t i = 0; i < bs.size(); ++i)
    for (std::size_t k = 0; k < rows_per_bar; ++k) {
      idx.push_back(kSmartStopT0 + static_cast<int64_t>(idx.size()) * MINUTE_MS);
      o.push_back(bs[i].open), h.push_back(bs[i].high), l.push_back(bs[i].low), c.push_back(bs[i].close);
      a.push_back(1.0);
    }
  Frame f(idx);
  f.set("open_m15", o), f.set("high_m15", h), f.set("low_m15", l), f.set("close_m15", c);
  if (with_atr) f.set("atr_m15", a);
  return f;
}

Json ss_cfg(Json smart = Json::object()) {
  Json c = Json::object();
  c["symbol_info"]["ABCUSDT"] = {{"tickSize", "0.01"}};
  Json ss = {{"enabled", true}, {"atr_buffer_k", 0.25}, {"prefer_ob_zone", false}};
  for (auto it = smart.begin(); it != smart.end(); ++it) ss[it.key()] = it.value();
  c["advanced_settings"]["smart_stop_loss"] = ss;
  return c;
}

Json signal(const char* side = "BUY", double price = 100.0, double pivot = 100.0) {
  return {{"symbol", "ABCUSDT"}, {"side", side}, {"price", price}, {"pivot_level_for_sl", pivot}};
}

struct Logged {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> log;
  Logged() {
    log = std::make_shared<spdlog::logger>("sl_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    log->set_level(spdlog::level::debug);
    log->set_pattern("%v");
  }
};

TEST(SmartStop, PivotLevelExits) {
  struct Case {
    const char* name;
    Json cfg;
    bool atr_column;
    double atr;
    const char* reason;
    double stop;
  };
  Json off = ss_cfg();
  off["advanced_settings"]["smart_stop_loss"]["enabled"] = false;
  Json mapped = ss_cfg({{"stop_tf_map", {{"1M", "1h"}}}});
  const std::vector<Case> cases = {
      {"off: the level, unrounded", off, true, 1.0, "Pivot Level", 100.0},
      {"no atr_m15", ss_cfg(), false, 1.0, "Pivot Level (Missing ATR/OHL @ 15m)", 100.0},
      {"map key in upper case names 1h", mapped, true, 1.0, "Pivot Level (Missing ATR/OHL @ 1h)", 100.0},
      {"ATR zero", ss_cfg(), true, 0.0, "Pivot Level (ATR Fallback @ 15m)", 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = c.cfg;
    PivotBreakoutStrategy s(cfg);
    Frame f = stop_frame(two_swings(), 1, c.atr_column);
    if (c.atr_column) f.set("atr_m15", std::vector<double>(f.size(), c.atr));
    Json sig = signal("BUY", 100.4, 100.0);
    s._calculate_smart_stop_loss(f, sig, "1m", cfg);
    EXPECT_EQ(sig["sl_reason"], c.reason);
    EXPECT_DOUBLE_EQ(sig["stop_loss_price"].get<double>(), c.stop);
  }
}

TEST(SmartStop, SwingMinimumAndMaximumDistance) {
  std::vector<StopBar> one = two_swings();
  one[2] = up(99.8);  // 99.8 is no swing: only 99.0 is left
  std::vector<StopBar> ob = two_swings();
  ob[7] = {100.3, 100.4, 99.7, 99.8};   // bearish, body 0.71 of the range
  ob[8] = {99.9, 101.0, 99.9, 100.9};   // closes 0.5 above its high: an order block
  Json capped = ss_cfg({{"k_atr", 3}});
  capped["position_management"]["initial_sl"]["max_atr_mult"] = 1.5;
  struct Case {
    const char* name;
    std::vector<StopBar> bars;
    Json cfg;
    const char* side;
    double price;
    double stop;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"2nd swing back", two_swings(), ss_cfg(), "BUY", 100, 97.75, "Smart SL: 2-swing @15m"},
      {"single swing: the oldest, nth named", one, ss_cfg(), "BUY", 100, 98.75, "Smart SL: 2-swing @15m"},
      {"nth 1: the latest", two_swings(), ss_cfg({{"nth_swing", 1}}), "BUY", 100, 98.75, "Smart SL: 1-swing @15m"},
      {"too close for k_atr 3", two_swings(), ss_cfg({{"k_atr", 3}}), "BUY", 100, 97.0,
       "Smart SL: 2-swing @15m | minDist(3)"},
      {"capped by ATR x 1.5", two_swings(), capped, "BUY", 100, 98.5,
       "Smart SL: 2-swing @15m | minDist(3) | maxDist(atr:1.5)"},
      {"order block zone", ob, ss_cfg({{"prefer_ob_zone", true}}), "BUY", 100, 99.55, "Smart SL: OB zone @15m"},
      {"order block too close: the swing", ob, ss_cfg({{"prefer_ob_zone", true}, {"min_dist_pct", 0.01}}), "BUY", 100,
       97.75, "Smart SL: 2-swing @15m"},
      {"whole range with wicks", ob, ss_cfg({{"prefer_ob_zone", true}, {"ob_use_wicks", true}}), "BUY", 100, 99.45,
       "Smart SL: OB zone @15m"},
      {"sell below the entry: sanity", two_swings(), ss_cfg(), "SELL", 101, 101.02,
       "Smart SL: 2-swing @15m | sanity"},
      {"override per symbol", two_swings(), ss_cfg({{"overrides", {{"abcusdt", {{"nth_swing", 1}}}}}}), "BUY", 100,
       98.75, "Smart SL: 1-swing @15m"},
      {"mid-volatility regime raises nth", two_swings(),
       ss_cfg({{"nth_swing", 1}, {"volatility_adaptive", {{"enabled", true}, {"mid", {{"nth_swing", 2}, {"atr_buffer_k", 0.5}}}}}}),
       "BUY", 100, 97.5, "Smart SL: 2-swing @15m"},
      {"no swings", {up(100), up(100.1), up(100.2), up(100.3)}, ss_cfg(), "BUY", 101, 99.75,
       "Smart SL: ATR 15M (no swings)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = c.cfg;
    PivotBreakoutStrategy s(cfg);
    Json sig = signal(c.side, c.price);
    s._calculate_smart_stop_loss(stop_frame(c.bars), sig, "1m", cfg);
    EXPECT_EQ(sig["sl_reason"], c.reason);
    EXPECT_NEAR(sig["stop_loss_price"].get<double>(), c.stop, 1e-9);
  }
}

TEST(SmartStop, StopTimeframeBarsFromMinuteRows) {
  // 40 minutes of 15m bars with three different opens: 3 bars, and the last row again.
  Logged lg;
  Json cfg = ss_cfg();
  PivotBreakoutStrategy s(cfg, nullptr, false, lg.log);
  std::vector<int64_t> idx;
  std::vector<double> o, h, l, c, a;
  for (int i = 0; i < 40; ++i) {
    const int bar = i / 15;
    idx.push_back(kSmartStopT0 + i * MINUTE_MS);
    o.push_back(100 + bar), h.push_back(101 + bar), l.push_back(99 + bar - (i % 15 == 14 ? 0.5 : 0)),
        c.push_back(100.5 + bar), a.push_back(1);
  }
  Frame f(idx);
  f.set("open_m15", o), f.set("high_m15", h), f.set("low_m15", l), f.set("close_m15", c), f.set("atr_m15", a);
  Json sig = signal("BUY", 103);
  s._calculate_smart_stop_loss(f, sig, "1m", cfg);
  EXPECT_NE(lg.out.str().find("[SL] ABCUSDT BUY@1m->15m"), std::string::npos) << lg.out.str();
  EXPECT_NE(lg.out.str().find("| n=4 "), std::string::npos) << lg.out.str();

  // Two bars in a row with the same open are one bar: one start plus the last row is a short window.
  Frame same = stop_frame({up(99), up(99)}, 15);
  same.set("open_m15", std::vector<double>(same.size(), 99.1));
  Json s2 = signal("BUY", 101);
  s._calculate_smart_stop_loss(same, s2, "1m", cfg);
  EXPECT_EQ(s2["sl_reason"], "Smart SL (ATR 15M / short-window)");
  EXPECT_DOUBLE_EQ(s2["stop_loss_price"].get<double>(), 98.75);

  // Rows before the first stop-timeframe bar carry zeros: they are no bar.
  Frame warm = stop_frame({up(100), up(100.1), up(100.2), up(100.3)});
  for (const char* c : {"open_m15", "high_m15", "low_m15", "close_m15"}) warm[c][0] = warm[c][1] = 0.0;
  Json s3 = signal("BUY", 101);
  s._calculate_smart_stop_loss(warm, s3, "1m", cfg);
  EXPECT_EQ(s3["sl_reason"], "Smart SL (ATR 15M / short-window)");
  EXPECT_DOUBLE_EQ(s3["stop_loss_price"].get<double>(), 99.95);

  // History form: a bar's earlier rows hold only the part of the bar seen so far; the bars (and
  // the stop) are the live frame's.
  Frame live = stop_frame(two_swings(), 3);
  Frame hist = live;
  for (std::size_t i = 0; i + 1 < hist.size(); ++i)
    if (i % 3 != 2) hist["high_m15"][i] = hist["low_m15"][i] = hist["close_m15"][i] = hist["open_m15"][i];
  Json sl_live = signal("BUY", 100), sl_hist = signal("BUY", 100);
  s._calculate_smart_stop_loss(live, sl_live, "1m", cfg);
  s._calculate_smart_stop_loss(hist, sl_hist, "1m", cfg);
  EXPECT_EQ(sl_live["sl_reason"], "Smart SL: 2-swing @15m");
  EXPECT_EQ(sl_hist["sl_reason"], sl_live["sl_reason"]);
  EXPECT_DOUBLE_EQ(sl_hist["stop_loss_price"].get<double>(), 97.75);
}

TEST(SmartStop, TickGridAndBadSettings) {
  // Buys land on the grid at or below, sells at or above; tick 0.05.
  Json cfg = ss_cfg({{"atr_buffer_k", 0.33}});
  cfg["symbol_info"]["ABCUSDT"] = {{"filters", Json::array({{{"filterType", "PRICE_FILTER"}, {"tickSize", "0.05"}}})}};
  PivotBreakoutStrategy s(cfg);
  Json buy = signal("BUY", 100);
  s._calculate_smart_stop_loss(stop_frame(two_swings()), buy, "1m", cfg);
  EXPECT_NEAR(buy["stop_loss_price"].get<double>(), 97.65, 1e-9);  // 97.67 floored
  std::vector<StopBar> sells;
  for (double l : {97.0, 97.5, 99.0, 97.6, 97.5, 98.4, 97.9, 97.4, 97.2}) sells.push_back(up(l));
  Json sell = signal("SELL", 97.5);
  s._calculate_smart_stop_loss(stop_frame(sells), sell, "1m", cfg);
  EXPECT_EQ(sell["sl_reason"], "Smart SL: 2-swing @15m");
  EXPECT_NEAR(sell["stop_loss_price"].get<double>(), 100.05, 1e-9);  // 99.7 + 0.33 = 100.03 ceiled

  Json bad = ss_cfg({{"k_atr", "lots"}});
  Json sig = signal();
  EXPECT_THROW(s._calculate_smart_stop_loss(stop_frame(two_swings()), sig, "1m", bad), std::invalid_argument);
  // A bad value in an override node is skipped.
  Json soft = ss_cfg({{"overrides", {{"ABCUSDT", {{"nth_swing", "x"}}}}}});
  s._calculate_smart_stop_loss(stop_frame(two_swings()), sig, "1m", soft);
  EXPECT_EQ(sig["sl_reason"], "Smart SL: 2-swing @15m");
}

}  // namespace
