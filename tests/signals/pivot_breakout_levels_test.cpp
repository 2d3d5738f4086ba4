// Timeframe columns, significant levels and the level cache of the pivot-breakout strategy.
#include "signals/pivot_breakout_strategy.hpp"

#include "market/data_handler.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

using qb::FrameRows;
using qb::Json;
using qb::LevelLists;
using qb::PivotBreakoutStrategy;
using qb::TfColumns;
using qb::frame::Frame;
using qb::frame::MINUTE_MS;
using qb::frame::NaN;

namespace {

constexpr int64_t kLevelsT0 = 1'700'000'100'000 / (5 * MINUTE_MS) * (5 * MINUTE_MS);  // a 5-minute boundary

// One row per 5-minute bar with the m5 columns; open and close default to the bar's middle.
Frame bars(const std::vector<double>& h, const std::vector<double>& l, std::vector<double> o = {},
           std::vector<double> c = {}) {
  std::vector<int64_t> idx;
  for (std::size_t i = 0; i < h.size(); ++i) idx.push_back(kLevelsT0 + static_cast<int64_t>(i) * 5 * MINUTE_MS);
  Frame f(idx);
  if (o.empty())
    for (std::size_t i = 0; i < h.size(); ++i) o.push_back((h[i] + l[i]) / 2);
  if (c.empty()) c = o;
  f.set("open_m5", o);
  f.set("high_m5", h);
  f.set("low_m5", l);
  f.set("close_m5", c);
  return f;
}

// A level configuration without the wick test and with a small price prominence.
Json level_cfg(Json extra = Json::object()) {
  Json lf = Json::parse(R"({"timeframe": "5m", "prominence_price_pct": 0.001, "wick_filter": {"enabled": false},
                            "relax_levels": false})");
  for (auto it = extra.begin(); it != extra.end(); ++it) lf[it.key()] = *it;
  Json c = Json::object();
  c["strategies_config"]["pivot_breakout"]["level_finding"] = lf;
  return c;
}

std::vector<double> flat(std::size_t n, double v) { return std::vector<double>(n, v); }

std::vector<double> prices(const std::vector<qb::LevelRecord>& side) {
  std::vector<double> out;
  for (const auto& l : side) out.push_back(l.price);
  return out;
}

LevelLists find(PivotBreakoutStrategy& s, const Frame& f) {
  return s._find_significant_levels(TfColumns::of(FrameRows(f), "m5"), "BTCUSDT", "5m");
}

// Minute candles with plain columns.
Frame minutes(std::size_t n, int64_t start = kLevelsT0) {
  std::vector<int64_t> idx;
  for (std::size_t i = 0; i < n; ++i) idx.push_back(start + static_cast<int64_t>(i) * MINUTE_MS);
  Frame f(idx);
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < n; ++i) {
    const double base = 100 + 3 * std::sin(static_cast<double>(i) / 7.0) + 0.01 * static_cast<double>(i % 13);
    o.push_back(base);
    c.push_back(base + 0.2 * std::cos(static_cast<double>(i)));
    h.push_back(std::max(o.back(), c.back()) + 0.3 + 0.1 * static_cast<double>(i % 3));
    l.push_back(std::min(o.back(), c.back()) - 0.25 - 0.1 * static_cast<double>(i % 4));
    v.push_back(10 + static_cast<double>(i % 17));
  }
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
  return f;
}

}  // namespace

// ---------------------------------------------------------------- timeframe columns

TEST(TfColumns, OtherSuffixFormIsUsedAndAtrAdded) {
  Frame f = bars({2, 3, 4}, {1, 1, 2});
  for (const char* k : {"open", "high", "low", "close"}) f.rename(std::string(k) + "_m5", std::string(k) + "_5m");
  f.set("volume_5m", {7, 8, 9});
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  auto v = s._ensure_tf_columns_with_atr(f, "5m");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->high.data(), f["high_5m"].data());  // a view, not a copy
  EXPECT_EQ(std::vector<double>(v->volume.begin(), v->volume.end()), (std::vector<double>{7, 8, 9}));
  ASSERT_EQ(v->atr.size(), 3u);
  EXPECT_TRUE(std::isnan(v->atr[0]));
  EXPECT_DOUBLE_EQ(v->atr[1], 2.0);  // max(3-1, |3-1.5|, |1-1.5|)
}

TEST(TfColumns, ResampledRightClosedAndFilledForward) {
  Frame f = minutes(15);  // 10 minutes past kLevelsT0 .. : kLevelsT0 is a 5-minute boundary
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  auto v = s._ensure_tf_columns_with_atr(f, "5m");
  ASSERT_TRUE(v);
  const auto& o = f["open"];
  const auto& h = f["high"];
  EXPECT_TRUE(std::isnan(v->open[0]) == false);  // row kLevelsT0 closes the bin (kLevelsT0-5m, kLevelsT0]
  EXPECT_EQ(v->open[0], o[0]);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(v->open[i], o[0]) << i;  // carried forward
  // Row 5 (kLevelsT0 + 5 min) carries the minutes after kLevelsT0 up to it: rows 1..5.
  EXPECT_EQ(v->open[5], o[1]);
  EXPECT_EQ(v->high[5], *std::max_element(h.begin() + 1, h.begin() + 6));
  EXPECT_EQ(v->close[5], f["close"][5]);
  EXPECT_EQ(v->volume[5], f["volume"][1] + f["volume"][2] + f["volume"][3] + f["volume"][4] + f["volume"][5]);
  for (std::size_t i = 6; i < 10; ++i) EXPECT_EQ(v->open[i], o[1]);

  Frame bare(std::vector<int64_t>{kLevelsT0});
  bare.set("x", {1.0});
  EXPECT_FALSE(s._ensure_tf_columns_with_atr(bare, "5m"));
}

TEST(TfColumns, AtrWindowOfFourteen) {
  Frame f = minutes(30);
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  for (const char* k : {"open", "high", "low", "close"}) f.rename(k, std::string(k) + "_m1");
  auto v = s._ensure_tf_columns_with_atr(f, "1m");
  ASSERT_TRUE(v);
  const auto &h = f["high_m1"], &l = f["low_m1"], &c = f["close_m1"];
  auto tr = [&](std::size_t i) { return std::max({h[i] - l[i], std::fabs(h[i] - c[i - 1]), std::fabs(l[i] - c[i - 1])}); };
  EXPECT_TRUE(std::isnan(v->atr[0]));
  EXPECT_DOUBLE_EQ(v->atr[1], tr(1));
  EXPECT_DOUBLE_EQ(v->atr[5], (tr(1) + tr(2) + tr(3) + tr(4) + tr(5)) / 5);
  double sum = 0;
  for (std::size_t i = 7; i <= 20; ++i) sum += tr(i);
  EXPECT_DOUBLE_EQ(v->atr[20], sum / 14);
}

TEST(TfColumns, AtrIsTheInOrderWindowMeanOnEveryRow) {
  // Long runs and a row without high and low (no true range) in the middle: every row to the bit.
  Frame f = minutes(70);
  for (const char* k : {"open", "high", "low", "close"}) f.rename(k, std::string(k) + "_m1");
  f["high_m1"][33] = f["low_m1"][33] = NaN;
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  auto v = s._ensure_tf_columns_with_atr(f, "1m");
  ASSERT_TRUE(v);
  const auto &h = f["high_m1"], &l = f["low_m1"], &c = f["close_m1"];
  for (std::size_t i = 0; i < f.size(); ++i) {
    double sum = 0;
    std::size_t cnt = 0;
    for (std::size_t j = i >= 13 ? i - 13 : 0; j <= i; ++j) {
      if (j == 0 || std::isnan(h[j])) continue;
      sum += std::max({h[j] - l[j], std::fabs(h[j] - c[j - 1]), std::fabs(l[j] - c[j - 1])});
      ++cnt;
    }
    if (cnt == 0)
      EXPECT_TRUE(std::isnan(v->atr[i])) << i;
    else
      EXPECT_EQ(v->atr[i], sum / static_cast<double>(cnt)) << i;
  }
}

TEST(TfColumns, HeldAtrKeptUnlessCollapsed) {
  Frame f = bars({2, 3, 4, 5}, {1, 2, 3, 4});
  f.set("atr_m5", {NaN, 9, 9, 9});
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  auto kept = s._ensure_tf_columns_with_atr(f, "5m");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->atr.data(), f["atr_m5"].data());
  auto collapsed = s._ensure_tf_columns_with_atr(f, "5m", true);
  ASSERT_TRUE(collapsed);
  EXPECT_DOUBLE_EQ(collapsed->atr[1], 1.5);  // max(3-2, |3-1.5|, |2-1.5|)
}

TEST(TfColumns, CollapseKeepsEachBucketsLastRow) {
  Frame f = minutes(15);
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  auto v = s._ensure_tf_columns_with_atr(f, "5m", true, "BTCUSDT@5m");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->time[0], kLevelsT0);
  EXPECT_EQ(v->time[1], kLevelsT0 + 5 * MINUTE_MS);
  EXPECT_EQ(v->time[2], kLevelsT0 + 10 * MINUTE_MS);
  // Bucket [kLevelsT0+5, kLevelsT0+10) ends at row 9, which carries the bar labelled kLevelsT0+5 (rows 1..5).
  EXPECT_EQ(v->open[1], f["open"][1]);
  EXPECT_EQ(v->close[2], f["close"][10]);
}

// A range of rows gives what a copy of those rows would, and the last bars of a collapse are
// those of the whole collapse, ATR included: a rebuild reads only the bars it looks back over.
TEST(TfColumns, RowRangesAndBarLimitMatchWholeCollapse) {
  Frame f = minutes(3000);
  for (const char* k : {"open", "high", "low", "close", "volume"}) f.rename(k, std::string(k) + "_m1");
  f.set("high_m5", f["high_m1"]), f.set("low_m5", f["low_m1"]), f.set("close_m5", f["close_m1"]);
  f.set("open_m5", f["open_m1"]);
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  const std::size_t b = 123, e = 2777;
  Frame copy = f.slice(b, e);
  auto whole = s._ensure_tf_columns_with_atr(copy, "5m", true);
  for (std::size_t limit : {0u, 30u, 96u, 600u}) {
    auto part = s._ensure_tf_columns_with_atr(FrameRows(f, b, e), "5m", true, {}, limit);
    ASSERT_TRUE(whole && part);
    const std::size_t n = limit ? std::min<std::size_t>(limit, whole->size()) : whole->size();
    ASSERT_EQ(part->size(), n) << limit;
    const std::size_t off = whole->size() - n;
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(part->time[k], whole->time[off + k]);
      ASSERT_EQ(part->high[k], whole->high[off + k]);
      ASSERT_EQ(part->close[k], whole->close[off + k]);
      if (std::isnan(whole->atr[off + k]))
        ASSERT_TRUE(std::isnan(part->atr[k]));
      else
        ASSERT_DOUBLE_EQ(part->atr[k], whole->atr[off + k]) << limit << " " << k;
    }
  }
}

// ---------------------------------------------------------------- level finding

TEST(SignificantLevels, TooFewRowsOrNoCompleteRow) {
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  EXPECT_TRUE(find(s, bars(flat(19, 100), flat(19, 99))).empty());
  std::vector<double> h = flat(30, 100), l = flat(30, NaN);
  EXPECT_TRUE(find(s, bars(h, l, flat(30, 99), flat(30, 99))).empty());
  Json none = Json::object();
  PivotBreakoutStrategy n(none);
  EXPECT_TRUE(find(n, bars(flat(30, 100), flat(30, 99))).empty());  // no level_finding node
}

TEST(SignificantLevels, AllEqualPricesGiveNothing) {
  Json cfg = level_cfg({{"relax_levels", true}});
  PivotBreakoutStrategy s(cfg);
  EXPECT_TRUE(find(s, bars(flat(40, 100), flat(40, 100))).empty());
}

TEST(SignificantLevels, FlatTopsCountOnceAtTheirMiddle) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  for (std::size_t i : {10u, 11u, 12u}) h[i] = 100;  // plateau of 3: pivot at 11
  for (std::size_t i : {25u, 26u}) h[i] = 100;       // plateau of 2: pivot at 25 (lower middle)
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_DOUBLE_EQ(r.resistance[0].price, 100);
  EXPECT_EQ(r.resistance[0].touches, 2);
  ASSERT_EQ(r.resistance[0].pivots.size(), 2u);
  EXPECT_EQ(r.resistance[0].pivots[0].timestamp, kLevelsT0 + 11 * 5 * MINUTE_MS);
  EXPECT_EQ(r.resistance[0].pivots[1].timestamp, kLevelsT0 + 25 * 5 * MINUTE_MS);
  EXPECT_EQ(r.resistance[0].src, "strict");
  EXPECT_TRUE(r.support.empty());
}

TEST(SignificantLevels, PeaksCloserThanTheDistanceKeepTheHigher) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[10] = 100.05, h[13] = 100.02, h[30] = 100.04;  // 10 and 13 are 3 bars apart (< 5)
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_EQ(r.resistance[0].touches, 2);
  EXPECT_DOUBLE_EQ(r.resistance[0].price, 100.05);
  EXPECT_EQ(r.resistance[0].pivots[0].timestamp, kLevelsT0 + 10 * 5 * MINUTE_MS);
  // With a distance of 1 all three count.
  Json near = level_cfg({{"min_bar_distance", 1}});
  PivotBreakoutStrategy n(near);
  EXPECT_EQ(find(n, bars(h, l)).resistance.at(0).touches, 3);
}

TEST(SignificantLevels, PeakAtTheFrameEdgeIsNoPivot) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[0] = 100, h[20] = 100, h[39] = 100;  // first and last samples never count
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  EXPECT_TRUE(find(s, bars(h, l)).empty());
  h[30] = 100;
  EXPECT_EQ(find(s, bars(h, l)).resistance.at(0).touches, 2);
}

TEST(SignificantLevels, ProximityZone) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[10] = 100.00, h[30] = 100.09;
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_DOUBLE_EQ(r.resistance[0].price, 100.09);
  EXPECT_EQ(r.resistance[0].touches, 2);
  h[30] = 100.11;  // the zone of 100.11 starts at 100.00989, that of 100.00 ends at 100.1
  EXPECT_TRUE(find(s, bars(h, l)).empty());
}

TEST(SignificantLevels, SupportFromLowsAndTickRounding) {
  std::vector<double> h = flat(40, 1.3), l = flat(40, 1.25);
  l[8] = 1.23456, l[28] = 1.2347;
  Json cfg = level_cfg();
  cfg["symbol_info"]["BTCUSDT"] = {{"tickSize", 0.01}, {"pricePrecision", 2}};
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.support.size(), 1u);
  EXPECT_DOUBLE_EQ(r.support[0].price, 1.23);
  Json raw = level_cfg();
  PivotBreakoutStrategy u(raw);
  EXPECT_DOUBLE_EQ(find(u, bars(h, l)).support.at(0).price, 1.23456);
}

TEST(SignificantLevels, WickTestDropsOnePivotOfACluster) {
  std::vector<double> h = flat(50, 95), l = flat(50, 90), o = flat(50, 92), c = flat(50, 93);
  h[10] = 100, h[25] = 100, h[40] = 100;
  c[40] = 99.99;  // a wick of 0.01 < 0.15 ATR
  o[10] = o[25] = o[40] = 92;
  Frame f = bars(h, l, o, c);
  f.set("atr_m5", flat(50, 1.0));
  Json cfg = level_cfg({{"wick_filter", {{"enabled", true}}}, {"merge_close_levels", false}});
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, f);
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_EQ(r.resistance[0].touches, 2);
  EXPECT_EQ(r.resistance[0].pivots.back().timestamp, kLevelsT0 + 25 * 5 * MINUTE_MS);
}

TEST(SignificantLevels, RelaxedPassWhenStrictFindsNothing) {
  std::vector<double> h = flat(60, 95), l = flat(60, 90);
  h[10] = 100.00, h[25] = 100.12, h[40] = 100.13;
  Json cfg = level_cfg({{"min_touches", 3}, {"relax_levels", true}});
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_EQ(r.resistance[0].src, "relax1");
  EXPECT_EQ(r.resistance[0].touches, 3);
  cfg["strategies_config"]["pivot_breakout"]["level_finding"]["relax_levels"] = false;
  EXPECT_TRUE(find(s, bars(h, l)).empty());
}

TEST(SignificantLevels, FreshnessScoreCountsTimeUnits) {
  // Two resistances; top_k 1 keeps the better score. The older one has more touches, but on 5m
  // bars time counts in minutes: its latest pivot 34 bars back (170 minutes > lookback 96) has
  // no freshness left, while the newer one's 7 bars (35 minutes) leave 1 - 35/96.
  std::vector<double> h = flat(60, 95), l = flat(60, 90);
  h[5] = 110, h[15] = 110, h[25] = 110;  // three touches, latest 34 bars back
  h[40] = 120, h[52] = 120;              // two touches, latest 7 bars back
  Json cfg = level_cfg({{"top_k_per_side", 1}});
  PivotBreakoutStrategy s(cfg);
  LevelLists r = find(s, bars(h, l));
  ASSERT_EQ(r.resistance.size(), 1u);
  EXPECT_DOUBLE_EQ(r.resistance[0].price, 120);  // 2 × (1 + 1 - 35/96) beats 3 × 1
  Json longer = level_cfg({{"top_k_per_side", 1}, {"lookback_period", 1000}});
  PivotBreakoutStrategy f2(longer);
  EXPECT_DOUBLE_EQ(find(f2, bars(h, l)).resistance.at(0).price, 110);  // 3 × 1.83 beats 2 × 1.965
}

TEST(SignificantLevels, UnconvertibleSettingRaises) {
  Json cfg = level_cfg({{"proximity_pct", "wide"}});
  PivotBreakoutStrategy s(cfg);
  EXPECT_THROW(find(s, bars(flat(30, 100), flat(30, 99))), std::exception);
}

// ---------------------------------------------------------------- level cache

namespace {

qb::LevelRecord levels_lvl(double p) {
  qb::LevelRecord r;
  r.price = p;
  return r;
}

LevelLists lists(std::vector<double> sup, std::vector<double> res) {
  LevelLists l;
  for (double p : sup) l.support.push_back(levels_lvl(p));
  for (double p : res) l.resistance.push_back(levels_lvl(p));
  return l;
}

}  // namespace

TEST(LevelCache, CommitKeepsLevelsAndMirrorsTheLatestBuild) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  s._commit_levels_to_cache("btcusdt", "5M", LevelLists{}, std::nullopt);
  EXPECT_EQ(s._levels_cache["BTCUSDT"]["5m"].source, "init_empty");
  s._commit_levels_to_cache("btcusdt", "5m", lists({99}, {101}), std::string("primary"));
  s._commit_levels_to_cache("BTCUSDT", "5m", LevelLists{}, std::string("primary"));  // empty: kept
  EXPECT_EQ(s._levels_cache["BTCUSDT"]["5m"].source, "primary");
  EXPECT_EQ(prices(s._get_levels_for_symbol("BTCUSDT", "5m").resistance), std::vector<double>{101});
  // A timeframe never built reads the mirror: the latest build of any timeframe.
  s._commit_levels_to_cache("BTCUSDT", "15m", lists({95}, {}), std::nullopt);
  EXPECT_EQ(s._levels_cache["BTCUSDT"]["15m"].source, "runtime");
  EXPECT_EQ(prices(s._get_levels_for_symbol("btcusdt", "1h").support), std::vector<double>{95});
  EXPECT_TRUE(s._get_levels_for_symbol("ETHUSDT", "5m").empty());
}

TEST(LevelCache, LevelListsFromMappingsAndNumbers) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  s._commit_levels_to_cache("X", "5m", Json::parse(R"({"support": [1.5, "2,5", {"level": 3}, {"value": 4},
      {"px": 5, "note": "a"}, {"only": 6}, {"price": "bad"}, "junk", null],
      "resistance": [{"price": 7, "touches": 2, "src": "strict"}], "source": "runtime"})"));
  const LevelLists got = s._get_levels_for_symbol("X", "5m");
  EXPECT_EQ(prices(got.support), (std::vector<double>{1.5, 2.5, 3, 4, 5, 6}));
  EXPECT_EQ(got.support[4].extra["note"], "a");
  EXPECT_EQ(got.resistance.at(0).to_json(), Json::parse(R"({"price": 7.0, "touches": 2, "pivots": [], "src": "strict"})"));
}

TEST(LevelCache, MirrorOfAnotherTimeframeIsCopiedWithoutReadingTheFrame) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  s._commit_levels_to_cache("BTCUSDT", "15m", lists({90}, {110}), std::string("primary"));
  EXPECT_TRUE(s._ensure_levels_cached("BTCUSDT", FrameRows(), "5m"));
  EXPECT_EQ(s._levels_cache["BTCUSDT"]["5m"].source, "legacy");
  EXPECT_EQ(prices(s._levels_cache["BTCUSDT"]["5m"].resistance), std::vector<double>{110});
}

TEST(LevelCache, ForcedBuildWithoutColumnsKeepsLevels) {
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  Frame bare(std::vector<int64_t>{kLevelsT0, kLevelsT0 + MINUTE_MS});
  bare.set("x", {1.0, 2.0});
  EXPECT_FALSE(s._ensure_levels_cached("BTCUSDT", bare, "5m", true));
  EXPECT_EQ(s._runtime_skip_reasons["no_htf_columns_for_levels"], 1);
  s._commit_levels_to_cache("BTCUSDT", "5m", lists({99}, {}), std::string("primary"));
  EXPECT_TRUE(s._ensure_levels_cached("BTCUSDT", bare, "5m", true));
  EXPECT_EQ(prices(s._get_levels_for_symbol("BTCUSDT", "5m").support), std::vector<double>{99});
  EXPECT_EQ(s._runtime_skip_reasons["no_htf_columns_for_levels"], 2);
  EXPECT_TRUE(s._ensure_levels_cached("BTCUSDT", bare, "5m"));  // cached, not forced: at once
  EXPECT_EQ(s._runtime_skip_reasons["no_htf_columns_for_levels"], 2);
}

TEST(LevelCache, PrimaryResultWithOneSideIsCommittedAsItIs) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[10] = 100, h[30] = 100;
  Json cfg = level_cfg();
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", bars(h, l), "5m"));
  const auto& e = s._levels_cache["BTCUSDT"]["5m"];
  EXPECT_EQ(e.source, "primary");
  EXPECT_TRUE(e.support.empty());
  EXPECT_EQ(prices(e.resistance), std::vector<double>{100});
  EXPECT_EQ(s._runtime_skip_total, 0);
}

TEST(LevelCache, FallbackSwingsWhenTheFinderFindsNothing) {
  // No level_finding node: the finder gives nothing and the swing fallback builds the levels.
  std::vector<double> h, l;
  for (int i = 0; i < 40; ++i) {
    const double wave = (i % 8 < 4 ? i % 8 : 8 - i % 8);
    h.push_back(101 + wave + (i == 12 ? 3 : 0));
    l.push_back(99 - wave);
  }
  Frame f = bars(h, l);
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", f, "5m"));
  const auto& e = s._levels_cache["BTCUSDT"]["5m"];
  EXPECT_EQ(e.source, "fallback");
  ASSERT_FALSE(e.resistance.empty());
  EXPECT_EQ(e.resistance[0].source, "fallback");
  EXPECT_EQ(e.resistance[0].touches, 1);
  EXPECT_TRUE(std::is_sorted(e.resistance.begin(), e.resistance.end(),
                             [](const auto& a, const auto& b) { return a.price < b.price; }));
  EXPECT_TRUE(std::is_sorted(e.support.begin(), e.support.end(),
                             [](const auto& a, const auto& b) { return a.price > b.price; }));
  EXPECT_EQ(s._runtime_skip_reasons["levels_empty_after_calc"], 1);
  EXPECT_EQ(s._runtime_skip_reasons["levels_fallback_used"], 1);
}

TEST(LevelCache, FinderErrorFallsBack) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[10] = 100, h[20] = 98, h[30] = 100;
  Json cfg = level_cfg({{"proximity_pct", "wide"}});
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", bars(h, l), "5m"));
  EXPECT_EQ(s._levels_cache["BTCUSDT"]["5m"].source, "fallback");
}

TEST(LevelCache, FailsafeOnFewBars) {
  // Six bars: too few for swings of 3, the failsafe takes the extremes; equal highs give one level.
  Json cfg = Json::object();
  cfg["strategies_config"]["pivot_breakout"]["fallback_settings"] = {{"failsafe_top_n", 2}};
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", bars(flat(6, 105), {99, 98, 97, 96, 97, 98}), "5m"));
  const auto& e = s._levels_cache["BTCUSDT"]["5m"];
  EXPECT_EQ(e.source, "failsafe");
  EXPECT_EQ(prices(e.resistance), std::vector<double>{105});
  EXPECT_EQ(prices(e.support), std::vector<double>{96});  // 97 lies within half the median ATR
  EXPECT_EQ(e.support[0].to_json(), Json({{"price", 96.0}}));
}

TEST(LevelCache, FailsafeThinsByHalfTheMedianAtr) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  Frame f = bars({105, 104.9, 104, 103}, {90, 90.1, 91, 92});
  f.set("atr_m5", {1, 1, 1, 1});
  auto v = TfColumns::of(FrameRows(f), "m5");
  const LevelLists got = s._build_failsafe_levels(v);
  EXPECT_EQ(prices(got.resistance), (std::vector<double>{104, 104.9}));  // 105 is within 0.5 of 104.9
  EXPECT_EQ(prices(got.support), (std::vector<double>{90, 91}));
}

TEST(LevelCache, AllEqualPricesFallBackToOneLevelPerSide) {
  Json cfg = level_cfg({{"relax_levels", true}});
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", bars(flat(40, 100), flat(40, 100)), "5m"));
  const auto& e = s._levels_cache["BTCUSDT"]["5m"];
  EXPECT_EQ(e.source, "fallback");
  EXPECT_EQ(prices(e.resistance), std::vector<double>{100});
  EXPECT_EQ(prices(e.support), std::vector<double>{100});
}

TEST(LevelCache, MinuteFrameBuildsFromItsLevelBars) {
  Frame m = minutes(3000);
  Json cfg = level_cfg({{"prominence_price_pct", 0.0005}});
  PivotBreakoutStrategy s(cfg);
  ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", FrameRows(m, 0, 2500), "5m", true));
  EXPECT_TRUE(s._levels_cache["BTCUSDT"]["5m"].has_levels());
  EXPECT_GT(s._levels_cache["BTCUSDT"]["5m"].updated_at, 0);
}

namespace {

// Random-walk minutes.
Frame walk_minutes(std::size_t rows, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int64_t> t(rows);
  for (std::size_t i = 0; i < rows; ++i) t[i] = kLevelsT0 + static_cast<int64_t>(i) * MINUTE_MS;
  Frame f(t);
  std::vector<double> o(rows), h(rows), l(rows), c(rows), v(rows);
  double p = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    o[i] = p;
    p *= std::exp((u(rng) - 0.5) * 0.004);
    c[i] = p;
    h[i] = std::max(o[i], c[i]) * (1 + u(rng) * 0.001);
    l[i] = std::min(o[i], c[i]) * (1 - u(rng) * 0.001);
    v[i] = u(rng) * 100;
  }
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
  return f;
}

std::shared_ptr<spdlog::logger> silent(spdlog::level::level_enum lvl) {
  auto l = std::make_shared<spdlog::logger>("levels_test", std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(lvl);
  return l;
}

}  // namespace

// The level bars kept from call to call equal a collapse of the rows each time: rows added one at
// a time, the same rows again, rows skipped, rows removed, another start, another frame whose
// last row differs, and rows added one at a time while the oldest bars drop out.
TEST(TfColumns, KeptLevelBarsEqualTheCollapseOfTheRows) {
  Frame f = minutes(1500);
  for (const char* k : {"open", "high", "low", "close", "volume"}) f.rename(k, std::string(k) + "_m5");
  Frame g = f;
  g["close_m5"][999] += 0.5;
  Json cfg = Json::object();
  PivotBreakoutStrategy kept(cfg, nullptr, false, silent(spdlog::level::info));
  PivotBreakoutStrategy full(cfg, nullptr, false, silent(spdlog::level::info));
  std::vector<FrameRows> calls;
  for (std::size_t e = 1; e <= 40; ++e) calls.emplace_back(f, 0, e);
  for (std::size_t e = 560; e <= 640; ++e) calls.emplace_back(f, 0, e);
  calls.emplace_back(f, 0, 640);
  calls.emplace_back(f, 0, 700);
  calls.emplace_back(f, 0, 650);
  calls.emplace_back(f, 5, 651);
  calls.emplace_back(f, 5, 652);
  calls.emplace_back(f, 0, 1000);
  calls.emplace_back(g, 0, 1001);
  calls.emplace_back(g, 0, 1000);
  calls.emplace_back(f, 0, 1001);
  for (std::size_t e = 1002; e <= 1500; ++e) calls.emplace_back(f, 0, e);  // a hundred bars dropped one by one
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FrameRows& r = calls[i];
    std::unique_ptr<TfColumns> store;
    const TfColumns* a = kept._level_bars(r, "5m", "X@5m", 30, store);
    const auto b = full._ensure_tf_columns_with_atr(r, "5m", true, {}, 30);
    ASSERT_TRUE(a && b) << i;
    ASSERT_EQ(a->size(), b->size()) << i;
    for (std::size_t k = 0; k < a->size(); ++k) {
      ASSERT_EQ(a->time[k], b->time[k]) << i << " " << k;
      for (auto m : {&TfColumns::open, &TfColumns::high, &TfColumns::low, &TfColumns::close, &TfColumns::volume, &TfColumns::atr})
        ASSERT_EQ(std::bit_cast<uint64_t>(((*a).*m)[k]), std::bit_cast<uint64_t>(((*b).*m)[k])) << i << " " << k;
    }
  }
  EXPECT_TRUE(kept._level_bar_tracks);
}

// A frozen configuration serves only the configuration object it froze, and only while open.
TEST(LevelCache, FrozenConfigurationServesItsOwnObjectWhileOpen) {
  Json cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
      "entry_logic": {"timeframe": "1m"}, "level_finding": {"timeframe": "5m"}}}})");
  Json other = cfg;
  other["strategies_config"]["pivot_breakout"]["entry_logic"]["timeframe"] = "5m";
  const Frame f = minutes(3);
  PivotBreakoutStrategy s(cfg, nullptr, false, silent(spdlog::level::info));
  {
    const PivotBreakoutStrategy::FrozenConfigScope frozen(s, cfg);
    s.check_signal(f, "ABCUSDT", &cfg, true);
    EXPECT_EQ(s.entry_tf, "1m");
    s.check_signal(f, "ABCUSDT", &other, true);
    EXPECT_EQ(s.entry_tf, "5m");
    s.check_signal(f, "ABCUSDT", &cfg, true);
    EXPECT_EQ(s.entry_tf, "1m");
  }
  cfg["strategies_config"]["pivot_breakout"]["entry_logic"]["timeframe"] = "15m";
  s.check_signal(f, "ABCUSDT", &cfg, true);
  EXPECT_EQ(s.entry_tf, "15m");
}

// Under a frozen configuration each symbol keeps its own settings: two symbols checked in turn on
// every row, one of them with its own card (another level timeframe and retest window), give the
// records, timeframes and branch of a strategy that reads the configuration on every call.
TEST(LevelCache, FrozenConfigurationKeepsEachSymbolsSettingsInTurn) {
  const auto dir = std::filesystem::temp_directory_path() / ("qb_levels_turn_" + std::to_string(::getpid()));
  Json cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
      "entry_logic": {"timeframe": "1m", "confirm_on_retest": true}, "level_finding": {"timeframe": "5m"},
      "retest": {"enabled": true, "within_bars": 12}}},
      "optimal_params_map": {"BBBUSDT": {"1m": {"pb": {"level_finding": {"timeframe": "15m"}, "retest": {"within_bars": 3}}}}},
      "symbol_info": {"AAAUSDT": {"tickSize": 0.001, "pricePrecision": 3}, "BBBUSDT": {"tickSize": 0.01, "pricePrecision": 2}}})");
  Frame hist;
  {
    qb::DataHandler dh(cfg, silent(spdlog::level::info), qb::system_clock(), dir);
    const Frame m1 = walk_minutes(900, 5);
    hist = *dh.get_history_signal_frame("AAAUSDT", &m1, &cfg);
  }
  PivotBreakoutStrategy frozen_s(cfg, nullptr, false, silent(spdlog::level::info));
  PivotBreakoutStrategy plain_s(cfg, nullptr, false, silent(spdlog::level::info));
  const PivotBreakoutStrategy::FrozenConfigScope frozen(frozen_s, cfg);
  long long records = 0;
  for (std::size_t end = 50; end <= hist.size(); ++end) {
    const FrameRows rows(hist, 0, end);
    for (const char* sym : {" aaausdt", "BBBUSDT"}) {
      const auto a = frozen_s.check_signal(rows, sym, &cfg, true);
      const auto b = plain_s.check_signal(rows, sym, &cfg, true);
      ASSERT_EQ(a.has_value(), b.has_value()) << end << " " << sym;
      if (a) {
        ++records;
        ASSERT_EQ(a->to_json(), b->to_json()) << end << " " << sym;
      }
      ASSERT_EQ(frozen_s.entry_tf, plain_s.entry_tf) << end << " " << sym;
      ASSERT_EQ(frozen_s.level_tf, plain_s.level_tf) << end << " " << sym;
      ASSERT_EQ(frozen_s._pb, plain_s._pb) << end << " " << sym;
    }
  }
  EXPECT_EQ(plain_s.level_tf, "15m");
  EXPECT_GT(records, 0);
  EXPECT_EQ(frozen_s._runtime_skip_reasons, plain_s._runtime_skip_reasons);
  EXPECT_EQ(frozen_s._runtime_skip_symbol_reasons, plain_s._runtime_skip_symbol_reasons);
  std::filesystem::remove_all(dir);
}

TEST(LevelCache, ReplayWithReusedFinderResultsEqualsThePerRowComputation) {
  // With debug lines off the finder reuses its last result when a call repeats its pivots and
  // other inputs, and its clusters when only the last bar's time moved (freshness and scores are
  // redone); with them on it computes every call. Walking a history frame row by row, both give
  // the same levels after every rebuild and the same signal records, with and without the
  // freshness filter and with one or several levels kept per side; the frozen configuration is
  // the check's own object or the strategy's (whose level cache then skips committing a held
  // result it already holds).
  const auto dir = std::filesystem::temp_directory_path() / ("qb_levels_walk_" + std::to_string(::getpid()));
  struct Case {
    bool retest;
    const char* level_finding;
  };
  for (const Case& c : {Case{false, R"({"timeframe": "5m", "top_k_near_price": 2})"},
                        Case{true, R"({"timeframe": "5m", "top_k_near_price": 2})"},
                        Case{false, R"({"timeframe": "5m", "fresh_touch_max_bars": 30, "top_k_per_side": 2})"},
                        Case{true, R"({"timeframe": "5m", "fresh_touch_max_bars": 60, "top_k_per_side": 1,
                                       "min_level_sep_atr_mult": 0})"}}) {
    const bool retest = c.retest;
    SCOPED_TRACE(std::string(retest ? "retest " : "close ") + c.level_finding);
    Json cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
        "entry_logic": {"timeframe": "1m"}}},
        "symbol_info": {"ABCUSDT": {"tickSize": 0.001, "pricePrecision": 3}}})");
    cfg["strategies_config"]["pivot_breakout"]["level_finding"] = Json::parse(c.level_finding);
    cfg["strategies_config"]["pivot_breakout"]["entry_logic"]["confirm_on_retest"] = retest;
    Frame hist;
    {
      qb::DataHandler dh(cfg, silent(spdlog::level::info), qb::system_clock(), dir);
      const Frame m1 = walk_minutes(900, retest ? 5 : 6);
      hist = *dh.get_history_signal_frame("ABCUSDT", &m1, &cfg);
    }
    for (bool strategy_cfg : {false, true}) {
      SCOPED_TRACE(strategy_cfg ? "frozen: the strategy's configuration" : "frozen: the check's configuration");
      Json cfg_a = cfg, cfg_b = cfg;
      PivotBreakoutStrategy reuse(cfg_a, nullptr, false, silent(spdlog::level::info));
      PivotBreakoutStrategy every(cfg_b, nullptr, false, silent(spdlog::level::trace));
      const Json& frozen_cfg = strategy_cfg ? cfg_a : cfg;
      const PivotBreakoutStrategy::FrozenConfigScope frozen(reuse, frozen_cfg);
      long long records = 0, levels_seen = 0;
      for (std::size_t end = 50; end <= hist.size(); ++end) {
        const FrameRows rows(hist, 0, end);
        const auto a = reuse.check_signal(rows, "ABCUSDT", &frozen_cfg, true);
        const auto b = every.check_signal(rows, "ABCUSDT", &cfg, true);
        ASSERT_EQ(a.has_value(), b.has_value()) << end;
        if (a) {
          ++records;
          ASSERT_EQ(a->to_json(), b->to_json()) << end;
        }
        const LevelLists la = reuse._get_levels_for_symbol("ABCUSDT", "5m"), lb = every._get_levels_for_symbol("ABCUSDT", "5m");
        ASSERT_EQ(la.to_json(), lb.to_json()) << end;
        // The look-up kept under the scope answers as the plain one does.
        const auto in_a = reuse._levels_in_place("ABCUSDT", "5m"), in_b = every._levels_in_place("ABCUSDT", "5m");
        ASSERT_EQ(in_a.has_value(), in_b.has_value()) << end;
        if (in_a) {
          ASSERT_EQ((LevelLists{*in_a->first, *in_a->second}.to_json()), la.to_json()) << end;
        }
        auto stage = [](const PivotBreakoutStrategy& st) -> std::string {
          const auto it = st._levels_cache.find("ABCUSDT");
          if (it == st._levels_cache.end()) return {};
          const auto jt = it->second.find("5m");
          return jt == it->second.end() ? std::string() : jt->second.source;
        };
        ASSERT_EQ(stage(reuse), stage(every)) << end;
        levels_seen += !la.empty();
      }
      EXPECT_GT(records, 0);
      EXPECT_GT(levels_seen, 700);
      EXPECT_TRUE(reuse._level_finder_memo);
      EXPECT_FALSE(every._level_finder_memo);
    }
  }
  std::filesystem::remove_all(dir);
}

// The fallback's swings kept from call to call (debug lines off) equal the swings computed from
// the level bars alone (debug lines on): rows added one at a time past the bar limit, the same rows
// again, rows skipped and removed, another start, a frame changed in the middle, a missing high.
TEST(LevelCache, KeptFallbackSwingsEqualTheSwingsOfTheBars) {
  Frame f = walk_minutes(1200, 11);
  for (const char* k : {"open", "high", "low", "close", "volume"}) f.rename(k, std::string(k) + "_m5");
  Frame g = f;  // one bar deep inside the window made the highest and the lowest
  g["high_m5"][700] *= 1.02;
  g["low_m5"][700] *= 0.98;
  Frame gap = f;
  gap["high_m5"][720] = NaN;
  Json cfg = Json::object();
  PivotBreakoutStrategy kept(cfg, nullptr, false, silent(spdlog::level::info));
  PivotBreakoutStrategy full(cfg, nullptr, false, silent(spdlog::level::trace));
  std::vector<FrameRows> calls;
  for (std::size_t e = 1; e <= 60; ++e) calls.emplace_back(f, 0, e);
  for (std::size_t e = 300; e <= 420; ++e) calls.emplace_back(f, 0, e);
  calls.emplace_back(f, 0, 420);
  calls.emplace_back(f, 0, 500);
  calls.emplace_back(f, 0, 450);
  calls.emplace_back(f, 5, 451);
  for (std::size_t e = 690; e <= 760; e += 3) calls.emplace_back(f, 0, e);
  for (std::size_t e = 690; e <= 760; e += 3) calls.emplace_back(g, 0, e);
  for (std::size_t e = 715; e <= 730; ++e) calls.emplace_back(gap, 0, e);
  calls.emplace_back(f, 0, 731);
  calls.emplace_back(f, 0, 1200);
  std::size_t built = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto a = kept._build_fallback_levels(calls[i], "5m", 40, 3, 0.5, 8);
    const auto b = full._build_fallback_levels(calls[i], "5m", 40, 3, 0.5, 8);
    ASSERT_EQ(a.has_value(), b.has_value()) << i;
    if (!a) continue;
    ++built;
    ASSERT_EQ(a->to_json(), b->to_json()) << i;
    for (auto side : {&LevelLists::support, &LevelLists::resistance})
      for (std::size_t k = 0; k < ((*a).*side).size(); ++k)
        ASSERT_EQ(std::bit_cast<uint64_t>(((*a).*side)[k].price), std::bit_cast<uint64_t>(((*b).*side)[k].price)) << i;
  }
  EXPECT_GT(built, 150u);
  EXPECT_TRUE(kept._fallback_swing_tracks);
  EXPECT_FALSE(full._fallback_swing_tracks);
}

// The settings written flat, flat with the active timeframe a backtest adds, or in a timeframe
// branch: the finder reads the same level_finding and the cache gets the same primary levels.
TEST(LevelCache, FlatAndBranchSettingsGiveTheSameLevels) {
  std::vector<double> h = flat(40, 95), l = flat(40, 90);
  h[10] = 100, h[30] = 100;
  l[5] = 85, l[25] = 85;
  const Json lf = level_cfg()["strategies_config"]["pivot_breakout"]["level_finding"];
  const Json entry = {{"timeframe", "5m"}};
  auto with_pb = [](Json pb) {
    Json c = Json::object();
    c["strategies_config"]["pivot_breakout"] = std::move(pb);
    return c;
  };
  struct Case {
    const char* name;
    Json cfg;
  } cases[] = {
      {"flat", with_pb({{"entry_logic", entry}, {"level_finding", lf}})},
      {"flat with active_tf", with_pb({{"active_tf", "5m"}, {"entry_logic", entry}, {"level_finding", lf}})},
      {"branch", with_pb({{"active_tf", "5m"}, {"5m", {{"entry_logic", entry}, {"level_finding", lf}}}})},
      {"branch without level_finding", with_pb({{"active_tf", "5m"}, {"level_finding", lf}, {"5m", {{"entry_logic", entry}}}})},
      {"branch before the root's",
       with_pb({{"active_tf", "5m"}, {"level_finding", {{"timeframe", "5m"}, {"min_touches", 9}}},
                {"5m", {{"entry_logic", entry}, {"level_finding", lf}}}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PivotBreakoutStrategy s(c.cfg);
    const LevelLists found = find(s, bars(h, l));
    EXPECT_EQ(prices(found.resistance), std::vector<double>{100});
    EXPECT_EQ(prices(found.support), std::vector<double>{85});
    ASSERT_TRUE(s._ensure_levels_cached("BTCUSDT", bars(h, l), "5m"));
    const auto& e = s._levels_cache["BTCUSDT"]["5m"];
    EXPECT_EQ(e.source, "primary");
    EXPECT_EQ(prices(e.resistance), std::vector<double>{100});
    EXPECT_EQ(prices(e.support), std::vector<double>{85});
  }
}

namespace {

// 5-minute bars of a random walk with plateaus (prices on a coarse grid), their ATR missing now
// and then (the wick test of such a pivot then reads the mean ATR, which the forming bar moves
// across its wicks' limits): windows of them, the last bar forming.
struct LevelsSideWalk {
  std::vector<int64_t> t;
  std::vector<double> o, h, l, c, a;
  explicit LevelsSideWalk(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-3, 3), wick(0, 3);
    double p = 100;
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back(kLevelsT0 + static_cast<int64_t>(i) * 5 * MINUTE_MS);
      o.push_back(p);
      p += 0.05 * step(rng);
      c.push_back(p);
      h.push_back(std::max(o.back(), c.back()) + 0.05 * wick(rng));
      l.push_back(std::min(o.back(), c.back()) - 0.05 * wick(rng));
      a.push_back(i % 11 == 4 ? NaN : 0.2 + 0.02 * static_cast<double>(i % 5));
    }
  }
  Frame window(std::size_t begin, std::size_t end) const {
    auto cut = [&](const auto& v) { return std::vector(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end)); };
    Frame f(cut(t));
    f.set("open_m5", cut(o)), f.set("high_m5", cut(h)), f.set("low_m5", cut(l)), f.set("close_m5", cut(c));
    f.set("atr_m5", cut(a));
    return f;
  }
};

}  // namespace

// With debug lines off the finder keeps each side's merged clusters and reuses them when that
// side's pivots (and the bars they stand on), the settings, the tick and precision and, for pivots
// without an ATR, the mean ATR are the ones they were made from. A window that moves on or has
// its last bar change, a bar changed inside it, and calls that alternate between settings, ticks
// and precisions give the levels that debug lines on (every call computed whole) give.
TEST(SignificantLevels, SideClustersReusedOnlyForTheirOwnPivotsAndInputs) {
  LevelsSideWalk w(700, 21);
  Json base = level_cfg({{"wick_filter", {{"enabled", true}, {"min_wick_atr_mult", 0.2}}}, {"relax_levels", true},
                         {"lookback_period", 60}, {"min_touches", 2}, {"proximity_pct", 0.0015}});
  Json wide = base, ticked = base, few = base;
  wide["strategies_config"]["pivot_breakout"]["level_finding"]["proximity_pct"] = 0.003;
  ticked["symbol_info"]["BTCUSDT"] = {{"tickSize", 0.1}, {"pricePrecision", 1}};
  few["strategies_config"]["pivot_breakout"]["level_finding"]["min_touches"] = 3;
  const Json* cfgs[] = {&base, &wide, &ticked, &few};
  Json own_a = base, own_b = base;
  PivotBreakoutStrategy reuse(own_a, nullptr, false, silent(spdlog::level::info));
  PivotBreakoutStrategy every(own_b, nullptr, false, silent(spdlog::level::trace));
  std::mt19937 rng(4);
  std::size_t end = 70, cfg_at = 0, found = 0, steps = 0;
  while (end < w.t.size()) {
    const int m = static_cast<int>(rng() % 20);
    if (m < 8) {
      ++end;
    } else if (m < 16) {
      // The last bar forms: its high, low, close and ATR move.
      const std::size_t i = end - 1;
      w.c[i] += 0.05 * static_cast<double>(static_cast<int>(rng() % 5) - 2);
      w.h[i] = std::max({w.h[i], w.c[i], w.o[i]}) + (rng() % 3 == 0 ? 0.05 : 0.0);
      w.l[i] = std::min({w.l[i], w.c[i], w.o[i]}) - (rng() % 3 == 0 ? 0.05 : 0.0);
      w.a[i] = rng() % 4 == 0 ? NaN : 0.1 + 0.1 * static_cast<double>(rng() % 9);
    } else if (m < 17) {
      w.h[end - 1 - rng() % 40] += 0.05;  // a bar inside the window
    } else {
      cfg_at = rng() % 4;
    }
    const Frame f = w.window(end - 70, end);
    const TfColumns bars = TfColumns::of(FrameRows(f), "m5");
    const LevelLists a = reuse._find_significant_levels(bars, "BTCUSDT", "5m", cfgs[cfg_at]);
    const LevelLists b = every._find_significant_levels(bars, "BTCUSDT", "5m", cfgs[cfg_at]);
    ASSERT_EQ(a.to_json(), b.to_json()) << end << " " << cfg_at;
    found += !a.empty();
    ++steps;
  }
  EXPECT_GT(found, steps / 2);
  EXPECT_TRUE(reuse._level_finder_memo);
}

// The kept level bars name their series, so the finder takes the closed bars of its window as the
// last call's without comparing them (its row-completeness count and peak scans). Rows added one
// at a time (the forming bar's high sometimes missing and then present, some closed bars without a
// high, some bars' last minute not looked at), rows skipped, another frame, and untagged bars of
// the same symbol in between: the levels equal those of every call computed whole (debug lines on).
TEST(SignificantLevels, TaggedLevelBarsGiveTheLevelsOfTheWholeComputation) {
  Frame f = walk_minutes(2400, 17);
  for (const char* k : {"open", "high", "low", "close", "volume"}) f.rename(k, std::string(k) + "_m5");
  for (std::size_t i = 0; i < f.size(); ++i) {
    if ((i < 900 && (i % 97 == 3 || i % 131 == 2)) || i % 350 == 294) f["high_m5"][i] = NaN;  // some a bar's last minute
    if (i >= 1200 && i < 1400 && i % 60 == 4) f["low_m5"][i] = NaN;       // a bar's last minute
  }
  Frame g = f;
  g["close_m5"][1500] += 0.05;
  for (const char* kind : {"wicks", "closes"}) {
    SCOPED_TRACE(kind);
    Json cfg = level_cfg({{"lookback_period", 60}, {"relax_levels", true}, {"use_wicks_only", std::string(kind) == "wicks"}});
    Json cfg_a = cfg, cfg_b = cfg;
    PivotBreakoutStrategy reuse(cfg_a, nullptr, false, silent(spdlog::level::info));
    PivotBreakoutStrategy every(cfg_b, nullptr, false, silent(spdlog::level::trace));
    std::size_t found = 0, calls = 0;
    for (std::size_t e = 100; e <= f.size(); e += e % 400 == 0 ? 7 : 1) {
      const Frame& src = e > 1500 && e < 1700 ? g : f;
      const FrameRows rows(src, 0, e);
      std::unique_ptr<TfColumns> a_store, b_store;
      const TfColumns* a = reuse._level_bars(rows, "5m", "BTCUSDT@5m", 60, a_store);
      const TfColumns* b = every._level_bars(rows, "5m", "BTCUSDT@5m", 60, b_store);
      ASSERT_TRUE(a && b) << e;
      ASSERT_NE(a->bars_id, 0u);
      // Now and then no look at a bar's last minute: the next call finds the bar closed as unseen.
      if ((e - 1) % 5 == 4 && (e / 5) % 3 != 0) continue;
      const LevelLists la = reuse._find_significant_levels(*a, "BTCUSDT", "5m");
      const LevelLists lb = every._find_significant_levels(*b, "BTCUSDT", "5m");
      ASSERT_EQ(la.to_json(), lb.to_json()) << e;
      found += !la.empty(), ++calls;
      if (e % 50 == 0) {
        // Untagged bars of another window.
        const Frame w = bars(std::vector<double>(a->high.begin(), a->high.end() - 1),
                             std::vector<double>(a->low.begin(), a->low.end() - 1));
        const TfColumns other = TfColumns::of(FrameRows(w), "m5");
        ASSERT_EQ(reuse._find_significant_levels(other, "BTCUSDT", "5m").to_json(),
                  every._find_significant_levels(other, "BTCUSDT", "5m").to_json())
            << e;
      }
    }
    EXPECT_GT(found, calls / 2);
  }
}

// With debug lines off the spacing's choice is kept while the spacing stays between the same two
// distances of levels of a side (0 among them): the forming bar moving the ATR, and with it the
// mean ATR and the spacing, to either side of those distances, the window moving on and settings
// that keep several levels per side give the levels every call computed whole gives.
TEST(SignificantLevels, SpacingChoiceKeptOnlyBetweenTheSameLevelDistances) {
  LevelsSideWalk w(400, 33);
  struct Case {
    double sep_mult;
    long long near;
  };
  for (const Case& c : {Case{0.2, 0}, Case{0.4, 0}, Case{0.8, 0}, Case{0.4, 2}}) {
    SCOPED_TRACE(c.sep_mult);
    Json cfg = level_cfg({{"lookback_period", 60}, {"top_k_per_side", 4}, {"min_touches", 2},
                          {"proximity_pct", 0.002}, {"merge_close_levels", false},
                          {"min_level_sep_atr_mult", c.sep_mult}, {"top_k_near_price", c.near}});
    Json cfg_a = cfg, cfg_b = cfg;
    PivotBreakoutStrategy reuse(cfg_a, nullptr, false, silent(spdlog::level::info));
    PivotBreakoutStrategy every(cfg_b, nullptr, false, silent(spdlog::level::trace));
    std::mt19937 rng(7);
    std::size_t rechosen = 0;  // calls that moved only the ATR and changed the levels kept
    Json last;
    for (std::size_t end = 70; end < w.t.size();) {
      const bool moved = rng() % 6 == 0;
      end += moved;
      // The forming bar's ATR: from a tenth of the bars' ATR to several times it.
      w.a[end - 1] = 0.02 + 0.15 * static_cast<double>(rng() % 20);
      const Frame f = w.window(end - 70, end);
      const TfColumns bars = TfColumns::of(FrameRows(f), "m5");
      const LevelLists a = reuse._find_significant_levels(bars, "BTCUSDT", "5m");
      const LevelLists b = every._find_significant_levels(bars, "BTCUSDT", "5m");
      ASSERT_EQ(a.to_json(), b.to_json()) << end;
      rechosen += !moved && a.to_json() != last;
      last = a.to_json();
    }
    EXPECT_GT(rechosen, 8u);
  }
}
