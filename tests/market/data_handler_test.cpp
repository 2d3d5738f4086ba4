#include "market/data_handler.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace qb;
using frame::DAY_MS;
using frame::HOUR_MS;
using frame::MINUTE_MS;
using frame::NaN;

namespace {

constexpr int64_t DAY0 = 1704067200000;  // 2024-01-01 00:00:00 UTC

int64_t hm(int h, int m) { return DAY0 + h * HOUR_MS + m * MINUTE_MS; }

void expect_near_col(const Column& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " = " << got[i];
    else
      EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << what << " row " << i;
  }
}

std::filesystem::path temp_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("qb_dh_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Minute candles at the given times; close follows a small pattern.
Frame candles(const std::vector<int64_t>& times, std::function<double(std::size_t)> close) {
  Frame f(times);
  Column o, h, l, c, v, n;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double cl = close(i);
    const double op = i == 0 ? cl : close(i - 1);
    o.push_back(op);
    c.push_back(cl);
    h.push_back(std::max(op, cl) + 0.5);
    l.push_back(std::min(op, cl) - 0.5);
    v.push_back(1.0 + static_cast<double>(i % 7));
    n.push_back(static_cast<double>(i % 5));
  }
  f.set("open", o);
  f.set("high", h);
  f.set("low", l);
  f.set("close", c);
  f.set("volume", v);
  f.set("n_trades", n);
  return f;
}

std::vector<int64_t> minutes(int64_t from, int count) {
  std::vector<int64_t> t;
  for (int i = 0; i < count; ++i) t.push_back(from + i * MINUTE_MS);
  return t;
}

struct Store {
  Json cfg = Json::object();
  std::filesystem::path dir = temp_dir("store");
  DataHandler dh{cfg, nullptr, system_clock(), dir};
  ~Store() { std::filesystem::remove_all(dir); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Indicators. Expected values computed independently with a short script of the formulas
// (Wilder smoothing with alpha = 1/period, no warm-up), period 3.

struct IndicatorCase {
  const char* name;
  std::vector<double> high, low, close;
  std::vector<double> atr, rsi, adx;
};

TEST(Indicators, Table) {
  const std::vector<IndicatorCase> cases = {
      {"mixed",
       {10, 11.5, 11, 12.5, 12, 13.5, 12.5, 13, 14.5, 14},
       {9, 10.5, 10, 11, 11, 12, 11.5, 12, 13, 13},
       {9.5, 11, 10.5, 12, 11.5, 13, 12, 12.5, 14, 13.5},
       {1, 1.3333333333333335, 1.2222222222222223, 1.4814814814814816, 1.3209876543209877, 1.5473251028806585,
        1.5315500685871057, 1.3543667123914038, 1.569577808260936, 1.3797185388406241},
       {NaN, NaN, 85.71428571428571, 91.30434782608695, 76.36363636363637, 86.38743455497382, 60.661764705882355,
        67.84372652141246, 82.34687564446277, 67.19394194362641},
       {NaN, 100.0, 77.77777777777779, 76.2962962962963, 75.30864197530866, 79.7565887400403, 68.68988376976057,
        65.77949595658617, 70.91562356701705, 74.33970864063764}},
      {"leading missing rows",
       {NaN, NaN, 5, 6, 7, 6.5, 7.5},
       {NaN, NaN, 4, 5, 5.5, 5.5, 6},
       {NaN, NaN, 4.5, 5.5, 6.5, 6, 7},
       {NaN, NaN, 1, 1.1666666666666667, 1.277777777777778, 1.1851851851851853, 1.2901234567901236},
       {NaN, NaN, NaN, NaN, NaN, 80.0, 87.5},
       {NaN, NaN, NaN, 100.0, 100.0, 100.0, 100.0}},
      {"rising only",
       {2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5},
       {1.5, 2.5, 3.5, 4.5, 5.5},
       {1, 1.1666666666666667, 1.277777777777778, 1.351851851851852, 1.4012345679012348},
       {NaN, NaN, NaN, NaN, NaN},
       {NaN, 100.0, 100.0, 100.0, 100.0}},
      {"constant", {5, 5, 5, 5}, {5, 5, 5, 5}, {5, 5, 5, 5}, {0, 0, 0, 0}, {NaN, NaN, NaN, NaN}, {NaN, NaN, NaN, NaN}},
      {"one row", {5}, {4}, {4.5}, {1}, {NaN}, {NaN}},
  };
  for (const auto& c : cases) {
    expect_near_col(ATR(c.high, c.low, c.close, 3), c.atr, std::string(c.name) + " ATR");
    expect_near_col(RSI(c.close, 3), c.rsi, std::string(c.name) + " RSI");
    expect_near_col(ADX(c.high, c.low, c.close, 3), c.adx, std::string(c.name) + " ADX");
  }
}

TEST(Indicators, RsiStartsAtTheFirstFall) {
  // Period 14: NaN while the close only rises, values from the first fall on.
  expect_near_col(RSI({1, 2, 3, 4, 3.5, 4.5}, 14), {NaN, NaN, NaN, NaN, 96.29629629629629, 96.56992084432717}, "rsi");
  EXPECT_THROW(RSI({1, 2}, 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Aggregation and the signal frame.

TEST(Aggregate, CodesAndMidBinStartWithMissingBarStart) {
  Store s;
  // 10:17 .. 10:40 without 10:30.
  std::vector<int64_t> t;
  for (int m = 17; m <= 40; ++m)
    if (m != 30) t.push_back(hm(10, m));
  Frame f = candles(t, [](std::size_t i) { return 100.0 + static_cast<double>(i); });
  for (const char* code : {"m15", "15m", "15T", " 15min ", "15t"}) {
    auto a = s.dh._aggregate_to_timeframe(f, code);
    ASSERT_TRUE(a) << code;
    // Bins 10:15 (17..29), 10:30 (31..40; its start minute is missing but the bin has candles).
    EXPECT_EQ(a->index(), (std::vector<int64_t>{hm(10, 15), hm(10, 30)})) << code;
    EXPECT_DOUBLE_EQ((*a)["open"][0], f["open"][0]);
    EXPECT_DOUBLE_EQ((*a)["close"][0], f["close"][12]);
    EXPECT_DOUBLE_EQ((*a)["close"][1], f["close"].back());
    EXPECT_DOUBLE_EQ((*a)["volume"][1], [&] {
      double v = 0;
      for (std::size_t i = 13; i < f.size(); ++i) v += f["volume"][i];
      return v;
    }());
    EXPECT_EQ(a->columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "n_trades"}));
  }
  auto h = s.dh._aggregate_to_timeframe(f, "h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->index(), (std::vector<int64_t>{hm(10, 0)}));
  EXPECT_FALSE(s.dh._aggregate_to_timeframe(f, ""));
  EXPECT_FALSE(s.dh._aggregate_to_timeframe(f, "weird"));
  EXPECT_FALSE(s.dh._aggregate_to_timeframe(Frame{}, "m5"));
}

TEST(SignalFrame, ColumnsInOrderAndNoMissingValues) {
  Store s;
  s.dh.symbol_data_m1["BTCUSDT"] = candles(minutes(hm(0, 0), 600), [](std::size_t i) { return 100 + std::sin(i * 0.1); });
  auto f = s.dh.get_full_history_for_signal("BTCUSDT");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "BTCUSDT");
  std::vector<std::string> want = {"open_m1", "high_m1", "low_m1", "close_m1", "volume_m1", "n_trades_m1"};
  for (const char* k : {"m5", "m15", "m30", "h1", "h4"})
    for (const char* c : {"open", "high", "low", "close", "volume", "n_trades"}) want.push_back(std::string(c) + "_" + k);
  for (const char* c : {"atr_m1", "atr_m5", "atr_m15", "atr_h1", "atr_h4", "h1_ema_short", "h1_ema_long", "rsi_1h",
                        "adx_1h", "adx_m5", "h4_ema_short", "h4_ema_long", "impulse_strength", "hourly_pct_change",
                        "daily_pct_change", "rvol_m1", "rvol_m5", "rvol_m15", "rvol_h1", "rvol_h4", "rtrades_m1",
                        "rtrades_m5", "rtrades_m15", "rtrades_h1", "rtrades_h4"})
    want.push_back(c);
  EXPECT_EQ(f->columns(), want);
  for (std::size_t k = 0; k < f->num_columns(); ++k)
    for (double v : f->at(k)) ASSERT_FALSE(std::isnan(v)) << f->columns()[k];
  ASSERT_TRUE(s.dh.symbol_data_by_tf["m5"].count("BTCUSDT"));
  EXPECT_EQ(s.dh.symbol_data_by_tf["m5"]["BTCUSDT"].size(), 120u);
  // Warm-up zeros: 60 / 1440 rows of percentage change, rvol_period - 1 rows of rvol.
  EXPECT_EQ((*f)["hourly_pct_change"][59], 0.0);
  EXPECT_NE((*f)["hourly_pct_change"][60], 0.0);
  EXPECT_EQ((*f)["daily_pct_change"][599], 0.0);
  EXPECT_EQ((*f)["rvol_m1"][18], 0.0);
  EXPECT_NE((*f)["rvol_m1"][19], 0.0);
}

TEST(SignalFrame, HistoryStartingMidHour) {
  Store s;
  // 10:17 .. 12:59: no hourly bar starts before 11:00, no 4-hour bar before 12:00.
  s.dh.symbol_data_m1["ETHUSDT"] = candles(minutes(hm(10, 17), 163), [](std::size_t i) { return 50 + (i % 9) * 0.3; });
  auto f = s.dh.get_full_history_for_signal("ETHUSDT");
  ASSERT_TRUE(f);
  const auto r11 = static_cast<std::size_t>(f->row_of(hm(11, 0)));
  const auto r12 = static_cast<std::size_t>(f->row_of(hm(12, 0)));
  for (std::size_t i = 0; i < r11; ++i) {
    EXPECT_EQ((*f)["close_h1"][i], 0.0);
    EXPECT_EQ((*f)["rsi_1h"][i], 50.0);
    EXPECT_EQ((*f)["h1_ema_short"][i], 0.0);
  }
  EXPECT_NE((*f)["close_h1"][r11], 0.0);
  EXPECT_EQ((*f)["close_h4"][r12 - 1], 0.0);
  EXPECT_NE((*f)["close_h4"][r12], 0.0);
  EXPECT_DOUBLE_EQ((*f)["close_h1"][r11], (*f)["close_m1"][r12 - 1]);  // the 11:00 bar closes at 11:59
}

TEST(SignalFrame, LiveBarFollowsEachIngestedCandle) {
  Store s;
  Frame f = candles(minutes(hm(10, 0), 37), [](std::size_t i) { return 10.0 + static_cast<double>(i); });  // to 10:36
  s.dh.symbol_data_m1["XRPUSDT"] = f;
  auto a = s.dh.get_full_history_for_signal("XRPUSDT");
  ASSERT_TRUE(a);
  for (std::size_t i = 0; i < a->size(); ++i) EXPECT_DOUBLE_EQ((*a)["close_h1"][i], 46.0);
  s.dh.on_kline("XRPUSDT", Json{{"t", hm(10, 37)}, {"o", "46"}, {"h", "48"}, {"l", "45"}, {"c", "47.5"}, {"v", "3"},
                                {"n", 4}, {"x", true}});
  auto b = s.dh.get_full_history_for_signal("XRPUSDT");
  ASSERT_EQ(b->size(), 38u);
  for (std::size_t i = 0; i < b->size(); ++i) EXPECT_DOUBLE_EQ((*b)["close_h1"][i], 47.5);
  EXPECT_DOUBLE_EQ((*b)["high_h1"][0], 48.0);
}

TEST(SignalFrame, ZeroVolumeWindowKeepsThePreviousRvol) {
  Store s;
  Frame f = candles(minutes(hm(0, 0), 60), [](std::size_t i) { return 10.0 + (i % 3); });
  for (std::size_t i = 30; i < 60; ++i) f["volume"][i] = 0.0;
  auto out = s.dh.get_full_history_for_signal("ADAUSDT", &f);
  ASSERT_TRUE(out);
  const Column& r = (*out)["rvol_m1"];
  // Rows 30..48 still see volume in their window: 0 / mean = 0; from row 49 the window is empty
  // (0 / 0), which keeps the row before.
  EXPECT_EQ(r[48], 0.0);
  EXPECT_EQ(r[49], 0.0);
  EXPECT_EQ(r[59], 0.0);
  EXPECT_GT(r[29], 0.0);
  // Without any earlier value the fill is 0.
  Frame z = candles(minutes(hm(0, 0), 30), [](std::size_t) { return 5.0; });
  for (double& v : z["volume"]) v = 0.0;
  auto zo = s.dh.get_full_history_for_signal("ADAUSDT", &z);
  EXPECT_EQ((*zo)["rvol_m1"][29], 0.0);
  EXPECT_EQ((*zo)["atr_m1"][29], 0.5 + 0.5);  // constant 5 +- 0.5 wick
}

TEST(SignalFrame, NoCandlesGivesNothing) {
  Store s;
  EXPECT_FALSE(s.dh.get_full_history_for_signal("NONE"));
  Frame empty;
  EXPECT_FALSE(s.dh.get_full_history_for_signal("NONE", &empty));
  EXPECT_FALSE(s.dh.get_history_signal_frame("NONE"));
}

TEST(SignalFrame, StrategyBranchAndPeriods) {
  Store s;
  s.cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{"active_tf":"5m","atr_period_m1":3,
      "5m":{"atr_period_m1":2,"impulse_feature_lookback":1}}},"sl_management":{"atr_period":4}})");
  EXPECT_EQ(s.dh._get_strategy_params()["atr_period_m1"], 2);
  s.cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "15m";
  EXPECT_TRUE(s.dh._get_strategy_params().empty());
  s.cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "5m";
  Frame f = candles(minutes(hm(0, 0), 20), [](std::size_t i) { return 10.0 + (i % 4); });
  auto out = s.dh.get_full_history_for_signal("X", &f);
  EXPECT_EQ((*out)["atr_m1"], ATR(f["high"], f["low"], f["close"], 2));
  EXPECT_EQ((*out)["atr_m5"], ATR((*out)["high_m5"], (*out)["low_m5"], (*out)["close_m5"], 4));  // sl_management
}

// ---------------------------------------------------------------------------------------------
// Live ingest.

TEST(Ingest, UpsertSortTrimAndMalformedItems) {
  Store s;
  s.cfg["data_handler_required_history_days"] = 1;  // read at construction: build a new store
  DataHandler dh(s.cfg, nullptr, system_clock(), s.dir);
  auto k = [](int64_t t, double c, bool closed = true) {
    return Json{{"t", t}, {"o", "1"}, {"h", "2"}, {"l", "0.5"}, {"c", std::to_string(c)}, {"v", "10"}, {"n", 3}, {"x", closed}};
  };
  dh.on_kline_batch("BTCUSDT", {k(hm(0, 2), 3), Json{{"k", k(hm(0, 0), 1)}}, k(hm(0, 1), 2)});
  Frame& f = dh.symbol_data_m1["BTCUSDT"];
  EXPECT_EQ(f.index(), (std::vector<int64_t>{hm(0, 0), hm(0, 1), hm(0, 2)}));
  dh.on_kline("BTCUSDT", k(hm(0, 1), 9));  // replaces
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f["close"][1], 9.0);
  dh.on_kline("BTCUSDT", k(hm(0, 3), 4, false));  // not closed: dropped
  EXPECT_EQ(f.size(), 3u);
  Json no_o = k(hm(0, 4), 5);
  no_o.erase("o");
  dh.on_kline_batch("BTCUSDT", {no_o, k(hm(0, 5), 6)});  // dropped, the batch goes on
  EXPECT_EQ(f.index().back(), hm(0, 5));
  EXPECT_EQ(f.size(), 4u);
  Json upper = {{"T", hm(0, 6)}, {"t", 0}, {"O", 1}, {"H", 2}, {"L", 1}, {"C", 1.5}, {"o", 0}, {"x", true}};
  dh.on_kline("BTCUSDT", upper);  // zero lower-case values fall back to upper-case keys
  EXPECT_EQ(f.index().back(), hm(0, 6));
  EXPECT_EQ(f["open"].back(), 1.0);
  EXPECT_EQ(f["n_trades"].back(), 0.0);
  dh.on_kline("BTCUSDT", Json{{"t", hm(0, 7)}, {"o", "x"}, {"h", "1"}, {"l", "1"}, {"c", "1"}, {"x", true}});
  EXPECT_EQ(f.index().back(), hm(0, 6));  // unparsable: store unchanged
  // Trim: 1 day = 1440 rows kept once the frame passes 1640.
  for (int i = 0; i < 1700; ++i) dh.on_kline("BTCUSDT", KlineEvent{"BTCUSDT", hm(1, 0) + i * MINUTE_MS, 0, "1m", 0, 0, 1, 2, 0.5, 1, 1, 1, true});
  EXPECT_LE(f.size(), 1640u);
  EXPECT_GE(f.size(), 1440u);
  EXPECT_EQ(f.index().back(), hm(1, 0) + 1699 * MINUTE_MS);
}

TEST(Ingest, FormingCandlesWhenOnlyClosedIsOff) {
  Store s;
  s.cfg["websocket_settings"] = {{"only_closed_candles", false}};
  KlineEvent e{"SOLUSDT", hm(0, 0), hm(0, 1) - 1, "1m", 0, 0, 1, 2, 0.5, 1.5, 1, 1, false};
  s.dh.on_kline("SOLUSDT", e);
  e.c = 1.8;
  s.dh.on_kline("SOLUSDT", e);
  e.x = true;
  e.c = 1.9;
  s.dh.on_kline("SOLUSDT", e);
  const Frame& f = s.dh.symbol_data_m1["SOLUSDT"];
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f["close"][0], 1.9);
}

TEST(Ingest, TrimToTheLiveWindow) {
  Store s;  // 35 days: R = 50400
  Frame f = candles(minutes(hm(0, 0), 50600), [](std::size_t) { return 1.0; });
  s.dh.symbol_data_m1["BTCUSDT"] = f;
  s.dh.on_kline("BTCUSDT", KlineEvent{"BTCUSDT", hm(0, 0) + 50600 * MINUTE_MS, 0, "1m", 0, 0, 1, 1, 1, 1, 1, 1, true});
  EXPECT_EQ(s.dh.symbol_data_m1["BTCUSDT"].size(), 50400u);
}

// ---------------------------------------------------------------------------------------------
// History form: row t equals the last row of the live frame over the candles up to t.

namespace {

// Rough data for the history-frame property: missing values, flat prices, no trade counts.
struct Roughness {
  double nan_rate = 0;       // share of missing values in each candle column
  bool flat_stretch = false;  // a run of identical prices (true range 0)
  bool without_n_trades = false;
};

Frame random_minutes(std::mt19937_64& rng, int64_t start, int count, const Roughness& rough = {}) {
  // Uniform in [0, 1) from the engine's bits and a walk without exp: the same data on every
  // platform (the frame digests below depend on it).
  auto u = [](std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; };
  std::vector<int64_t> t;
  int64_t cur = start;
  for (int i = 0; i < count; ++i) {
    const double r = u(rng);
    if (r < 0.03) cur += MINUTE_MS * (1 + static_cast<int>(u(rng) * 3));  // short gap
    if (r > 0.998) cur += MINUTE_MS * (30 + static_cast<int>(u(rng) * 200));  // long gap
    t.push_back(cur);
    cur += MINUTE_MS;
  }
  Frame f(t);
  Column o, h, l, c, v, n;
  double price = 100;
  for (int i = 0; i < count; ++i) {
    const double op = price;
    price *= 1 + (u(rng) - 0.5) * 0.004;
    o.push_back(op);
    c.push_back(price);
    h.push_back(std::max(op, price) * (1 + u(rng) * 0.001));
    l.push_back(std::min(op, price) * (1 - u(rng) * 0.001));
    const bool quiet = (i / 40) % 17 == 3;  // stretches without trading
    v.push_back(quiet ? 0.0 : std::floor(u(rng) * 1000) / 10);
    n.push_back(quiet ? 0.0 : std::floor(u(rng) * 50));
  }
  if (rough.flat_stretch)
    for (int i = count / 3; i < count / 3 + 400 && i < count; ++i) o[i] = h[i] = l[i] = c[i] = o[count / 3];
  if (rough.nan_rate > 0) {
    std::mt19937_64 holes(99);
    for (Column* col : {&o, &h, &l, &c, &v, &n})
      for (double& x : *col)
        if (u(holes) < rough.nan_rate) x = frame::NaN;
  }
  f.set("open", o);
  f.set("high", h);
  f.set("low", l);
  f.set("close", c);
  f.set("volume", v);
  if (!rough.without_n_trades) f.set("n_trades", n);
  return f;
}

struct HistoryCase {
  const char* name;
  const char* config;
  Roughness rough;
};

class HistoryFrame : public ::testing::TestWithParam<HistoryCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryFrame,
    ::testing::Values(
        HistoryCase{"clean",
                    R"({"strategies_config":{"pivot_breakout":{"atr_period_m5":10,"rsi_period_1h":7,
                        "impulse_feature_lookback":7,"h4_ema_short_period":5}},"ml_params":{"rvol_period":15}})",
                    {}},
        HistoryCase{"rough",
                    R"({"strategies_config":{"pivot_breakout":{"impulse_feature_lookback":40,"adx_period_m5":2}},
                        "ml_params":{"rvol_period":1,"rtrades_period":1}})",
                    {0.01, true, false}},
        HistoryCase{"no_trade_counts", R"({"sl_management":{"atr_period":3}})", {0, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HistoryFrame, EachRowEqualsTheLiveFrameUpToIt) {
  Store s;
  s.cfg = Json::parse(GetParam().config);
  std::mt19937_64 rng(20240601);
  // Starts at 00:07 so the first bars of each timeframe are cut.
  Frame full = random_minutes(rng, DAY0 + 7 * MINUTE_MS, 2 * 1440 + 300, GetParam().rough);
  auto hist = s.dh.get_history_signal_frame("TESTUSDT", &full);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), full.size());
  auto full_live = s.dh.get_full_history_for_signal("TESTUSDT", &full);
  ASSERT_TRUE(full_live);
  EXPECT_EQ(hist->columns(), full_live->columns());

  std::vector<std::size_t> rows = {0, 1, 2, 5, 13, 59, 60, 61, 239, 240, full.size() - 1};
  std::uniform_int_distribution<std::size_t> pick(0, full.size() - 1);
  for (int i = 0; i < 50; ++i) rows.push_back(pick(rng));
  // Rows at and right after bar starts and gaps.
  for (std::size_t i = 1; i < full.size() && rows.size() < 90; ++i)
    if (full.time_at(i) - full.time_at(i - 1) > 2 * MINUTE_MS) {
      rows.push_back(i);
      if (i + 1 < full.size()) rows.push_back(i + 1);
    }
  std::size_t compared = 0;
  for (std::size_t t : rows) {
    Frame prefix = full.head(t + 1);
    auto live = s.dh.get_full_history_for_signal("TESTUSDT", &prefix);
    ASSERT_TRUE(live);
    for (std::size_t k = 0; k < hist->num_columns(); ++k) {
      const std::string& name = hist->columns()[k];
      const double h = hist->at(k)[t];
      const Column* lc = live->find(name);
      const double l = lc ? lc->back() : (name == "rsi_1h" ? 50.0 : 0.0);
      const double tol = 1e-9 * std::max(std::fabs(h), std::fabs(l));
      ASSERT_LE(std::fabs(h - l), tol) << name << " at row " << t << " (" << frame::format_utc(full.time_at(t))
                                       << "): history " << h << " live " << l;
      ++compared;
    }
    for (const auto& name : live->columns()) ASSERT_TRUE(hist->has(name)) << name;
  }
  EXPECT_GT(compared, 1000u);
}

// ---------------------------------------------------------------------------------------------
// The live frame is built on worker threads; every column (and the bar frames beside it) must
// come out bit for bit as the one-thread build, and as the frames recorded below.

namespace {

uint64_t fnv(uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

uint64_t digest(const Frame& f, uint64_t h = 1469598103934665603ull) {
  h = fnv(h, f.index().data(), f.size() * sizeof(int64_t));
  for (std::size_t k = 0; k < f.num_columns(); ++k) {
    h = fnv(h, f.columns()[k].data(), f.columns()[k].size() + 1);
    h = fnv(h, f.at(k).data(), f.at(k).size() * sizeof(double));
  }
  return h;
}

// The frame, the bar frames of the symbol and the log lines of the build.
uint64_t build_digest(DataHandler& dh, const Frame& m1, int threads) {
  std::ostringstream text;
  dh.logger = std::make_shared<spdlog::logger>("frame_build", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
  dh.logger->set_level(spdlog::level::debug);
  dh.logger->set_pattern("%l|%v");
  dh.signal_frame_threads = threads;
  dh.symbol_data_by_tf.clear();
  auto f = dh.get_full_history_for_signal("TESTUSDT", &m1);
  if (!f) return 0;
  uint64_t h = digest(*f);
  for (const auto& [tf, frames] : dh.symbol_data_by_tf) h = digest(frames.at("TESTUSDT"), fnv(h, tf.data(), tf.size()));
  const std::string lines = text.str();
  return fnv(h, lines.data(), lines.size());
}

struct FrameCase {
  const char* name;
  const char* config;
  Roughness rough;
  bool extra_columns;  // a foreign column, an indicator column already present, unsorted rows
  uint64_t want;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class SignalFrameBuild : public ::testing::TestWithParam<FrameCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalFrameBuild,
    ::testing::Values(
        FrameCase{"clean",
                  R"({"strategies_config":{"pivot_breakout":{"atr_period_m5":10,"rsi_period_1h":7,
                      "impulse_feature_lookback":7,"h4_ema_short_period":5}},"ml_params":{"rvol_period":15}})",
                  {}, false, 0xf26bac602d831d8aull},
        FrameCase{"rough",
                  R"({"strategies_config":{"pivot_breakout":{"impulse_feature_lookback":40,"adx_period_m5":2}},
                      "ml_params":{"rvol_period":1,"rtrades_period":1}})",
                  {0.01, true, false}, false, 0xd24a176ffb369bf1ull},
        FrameCase{"no_trade_counts", R"({"sl_management":{"atr_period":3}})", {0, true, true}, false,
                  0xd22834407dcac16bull},
        FrameCase{"failing_periods",
                  R"({"strategies_config":{"pivot_breakout":{"impulse_feature_lookback":0,"h1_ema_short_period":0,
                      "adx_period_m5":0.5,"atr_period_h1":0.5}},"ml_params":{"rvol_period":0}})",
                  {0.02, false, false}, false, 0x1200a767cbaa15a7ull},
        FrameCase{"extra_columns", R"({"strategies_config":{"pivot_breakout":{"atr_period_m5":0.5}}})",
                  {0.005, true, false}, true, 0x72f528c440006205ull}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignalFrameBuild, SameBitsOnAnyThreadCount) {
  Store s;
  s.cfg = Json::parse(GetParam().config);
  std::mt19937_64 rng(20251216);
  Frame m1 = random_minutes(rng, DAY0 + 7 * MINUTE_MS, 2 * 1440 + 300, GetParam().rough);
  if (GetParam().extra_columns) {
    Column funding(m1.size()), atr(m1.size(), 7.0);
    for (std::size_t i = 0; i < m1.size(); ++i) funding[i] = i % 11 == 0 ? NaN : 0.0001 * static_cast<double>(i % 13);
    m1.set("funding", funding);
    m1.set("atr_m5", atr);
    std::vector<int64_t> t = m1.index();
    std::swap(t[100], t[101]);
    t[200] = t[199];  // a repeated minute: the later row stays
    m1.set_index(t);
  }
  const uint64_t one = build_digest(s.dh, m1, 1);
  EXPECT_NE(one, 0u);
  for (int threads : {2, 4, 8}) EXPECT_EQ(build_digest(s.dh, m1, threads), one) << threads << " threads";
  EXPECT_EQ(one, GetParam().want) << std::hex << "0x" << one;
}

// ---------------------------------------------------------------------------------------------
// History download against the fake exchange.

#include "fakes/fake_exchange.hpp"
#include "platform/base/async.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace {

namespace asio = boost::asio;

Json filters_info() {
  return Json::parse(R"({"symbols":[
    {"symbol":"BTCUSDT","pricePrecision":2,"quantityPrecision":3,"filters":[
      {"filterType":"PRICE_FILTER","tickSize":"0.10"},{"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}]},
    {"symbol":"ETHUSDT","pricePrecision":2,"quantityPrecision":3,"filters":[
      {"filterType":"PRICE_FILTER","tickSize":"0.01"},{"filterType":"LOT_SIZE","stepSize":"0.001"}]},
    {"symbol":"NOPRICE","filters":[{"filterType":"LOT_SIZE","stepSize":"1"}]},
    {"symbol":"BADNUM","filters":[{"filterType":"PRICE_FILTER","tickSize":"x"},{"filterType":"LOT_SIZE","stepSize":"1"}]}
  ]})");
}

struct Net {
  ManualClock clock;
  fakes::FakeExchange fake{[this] {
    fakes::FakeExchangeOptions o;
    o.clock = &clock;
    return o;
  }()};
  asio::io_context ioc;
  std::shared_ptr<FuturesClient> client;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  Json cfg = Json::object();
  std::filesystem::path dir = temp_dir("net");

  Net() {
    fake.start();
    fake.set_exchange_info(filters_info());
    FuturesClientOptions o;
    o.futures_base_url = fake.http_base();
    o.spot_base_url = fake.http_base();
    o.clock = &clock;
    client = std::make_shared<FuturesClient>(ioc.get_executor(), o);
    log = std::make_shared<spdlog::logger>("dh_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    log->set_level(spdlog::level::trace);
    log->set_pattern("%l|%v");
  }
  ~Net() {
    fake.stop();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<DataHandler> store() {
    auto dh = std::make_unique<DataHandler>(cfg, log, clock, dir);
    auto c = client;
    dh->client_provider = [c]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    return dh;
  }
  template <class F>
  void run(F body) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        [&](std::exception_ptr e) { err = e; });
    ioc.run();
    ioc.restart();
    if (err) std::rethrow_exception(err);
    ASSERT_TRUE(done);
  }
  bool logged(const std::string& text) const { return log_text.str().find(text) != std::string::npos; }
  std::vector<std::pair<int64_t, int64_t>> kline_windows() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r : fake.requests_to("/fapi/v1/klines"))
      out.emplace_back(std::stoll(*r.param("startTime")), std::stoll(*r.param("endTime")));
    return out;
  }
};

}  // namespace

TEST(History, SymbolFiltersFromExchangeInfo) {
  Net net;
  auto dh = net.store();
  const std::vector<std::string> asked = {"BTCUSDT", " ethusdt", "NOPRICE", "BADNUM", "MISSING"};
  net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_symbol_info(asked); });
  ASSERT_EQ(dh->symbol_info.size(), 2u);
  const auto& b = dh->symbol_info["BTCUSDT"];
  EXPECT_EQ(b.tickSize, 0.1);
  EXPECT_EQ(b.stepSize, 0.001);
  EXPECT_EQ(b.minQty, 0.001);
  EXPECT_EQ(b.pricePrecision, 2);
  EXPECT_EQ(b.quantityPrecision, 3);
  EXPECT_EQ(dh->symbol_info["ETHUSDT"].minQty, 0.0);
  EXPECT_TRUE(net.logged("[NOPRICE] Некорректные фильтры: tickSize=0.0 stepSize=1.0 (filters keys=['LOT_SIZE'])"));
  EXPECT_TRUE(net.logged("[BADNUM] Некорректные фильтры: tickSize=0.0 stepSize=0.0"));
  EXPECT_TRUE(net.logged("[MISSING] нет в futures_exchange_info — возможно, неликвидный/нефьючерсный тикер."));
  // Every symbol known: no request.
  const auto before = net.fake.count("/fapi/v1/exchangeInfo");
  const std::vector<std::string> known = {"BTCUSDT", "ETHUSDT"};
  net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_symbol_info(known); });
  EXPECT_EQ(net.fake.count("/fapi/v1/exchangeInfo"), before);
}

TEST(History, ColdDownloadInSegmentsThenResumeFromCache) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 2;
  const int64_t now = net.clock.now_ms();
  const int64_t start = now - 2 * DAY_MS;
  const int64_t first_open = (start / MINUTE_MS + 1) * MINUTE_MS;
  for (const char* sym : {"BTCUSDT", "ETHUSDT"})
    net.fake.set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", first_open - 10 * MINUTE_MS, 2 * 1440 + 200, 100));
  auto dh = net.store();
  std::vector<std::string> loaded;
  const std::vector<std::string> three = {"BTCUSDT", "ETHUSDT", "NOSUCH"}, btc_only = {"BTCUSDT"};
  int max_in_flight = 0;
  bool stop = false;
  net.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (!stop) {
        max_in_flight = std::max(max_in_flight, dh->semaphore->size() - dh->semaphore->available());
        co_await asio::post(ex, asio::use_awaitable);
      }
    }, asio::detached);
    loaded = co_await dh->initialize_data(three);
    stop = true;
  });
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(net.logged("[NOSUCH] Нет в exchange_info и нет кэша -> пропуск символа."));
  EXPECT_LE(max_in_flight, 3);
  EXPECT_GE(max_in_flight, 2);
  // Segment arithmetic of one symbol: 990 bars from the cursor, then right after the last candle.
  std::vector<std::pair<int64_t, int64_t>> btc;
  for (const auto& r : net.fake.requests_to("/fapi/v1/klines"))
    if (r.param("symbol") == "BTCUSDT") btc.emplace_back(std::stoll(*r.param("startTime")), std::stoll(*r.param("endTime")));
  ASSERT_GE(btc.size(), 3u);
  EXPECT_EQ(btc[0].first, start);
  EXPECT_EQ(btc[0].second, start + 990 * MINUTE_MS - 1);
  const int64_t last1 = first_open + 989 * MINUTE_MS;  // 990 candles in the first segment
  EXPECT_EQ(btc[1].first, last1 + 1);
  EXPECT_EQ(btc[1].second, last1 + 1 + 990 * MINUTE_MS - 1);
  EXPECT_EQ(btc.back().second, dh->clock().now_ms() < now ? now : btc.back().second);
  const Frame& f = dh->symbol_data_m1["BTCUSDT"];
  EXPECT_EQ(f.index().front(), first_open);
  // Up to the last closed candle: the one opened at the window's end is still forming.
  EXPECT_EQ(f.size(), static_cast<std::size_t>((now - first_open) / MINUTE_MS));
  EXPECT_EQ(f.columns(), CANDLE_COLUMNS);
  auto path = dh->cache_path("BTCUSDT", "1m");
  ASSERT_TRUE(path && std::filesystem::exists(*path));
  auto cached = dh->read_cache(*path);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->index(), f.index());
  EXPECT_EQ((*cached)["close"], f["close"]);

  // Restart 30 minutes later: one request from the bar after the last cached candle.
  net.fake.clear_requests();
  net.clock.advance(std::chrono::minutes(30));
  auto dh2 = net.store();
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh2->initialize_data(btc_only); });
  auto w = net.kline_windows();
  ASSERT_GE(w.size(), 1u);  // a short answer is followed by one more request right after its last candle
  EXPECT_EQ(w[0].first, f.index().back() + MINUTE_MS);
  // The virtual clock also moves with the request pauses, so the window end is "now" at the load.
  EXPECT_GE(dh2->symbol_data_m1["BTCUSDT"].size(), f.size() + 30);
  EXPECT_EQ(dh2->read_cache(*path)->index(), dh2->symbol_data_m1["BTCUSDT"].index());
  EXPECT_EQ(dh2->symbol_data_m1["BTCUSDT"].index().front(), f.index().front());

  // Fresh cache: no request at all.
  net.fake.clear_requests();
  auto dh3 = net.store();
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh3->initialize_data(btc_only); });
  EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 0u);
  EXPECT_TRUE(net.logged("[CACHE_HIT] BTCUSDT 1m"));
  EXPECT_EQ(loaded, std::vector<std::string>{"BTCUSDT"});
}

TEST(History, TruncatedCacheIsReplaced) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t now = net.clock.now_ms();
  net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", (now - 2 * DAY_MS) / MINUTE_MS * MINUTE_MS, 2 * 1440 + 10, 100));
  auto dh = net.store();
  auto path = *dh->cache_path("BTCUSDT", "1m");
  {
    std::ofstream(path) << "open_time,open,high,low,close,volume,n_trades\n2023-11-14 00:00:00+00:00,1,2,0.5,1.5,3";
  }
  const std::vector<std::string> btc_only = {"BTCUSDT"};
  net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_data(btc_only); });
  EXPECT_TRUE(net.logged("[BTCUSDT] Ошибка чтения кэша BTCUSDT_1m.csv:"));
  EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].size(), 1439u);  // the day's closed candles: the last one is forming
  EXPECT_EQ(dh->read_cache(path)->size(), 1439u);
  bool quarantined = false;
  for (const auto& e : std::filesystem::directory_iterator(net.dir))
    if (e.path().filename().string().find("BTCUSDT_1m.csv.corrupt") == 0) quarantined = true;
  EXPECT_TRUE(quarantined);
  EXPECT_FALSE(dh->cache_path("../x", "1m"));
  EXPECT_FALSE(dh->cache_path("btcusdt", "1m"));
}

TEST(History, RateLimitGateAndRetryAfter) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t now = net.clock.now_ms();
  for (const char* sym : {"BTCUSDT", "ETHUSDT"})
    net.fake.set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", (now - 2 * DAY_MS) / MINUTE_MS * MINUTE_MS, 2 * 1440 + 10, 100));
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::rate_limit(std::nullopt, true), 1);
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::rate_limit(std::string("3"), true), 1);
  auto dh = net.store();
  std::vector<std::string> loaded;
  const std::vector<std::string> both = {"BTCUSDT", "ETHUSDT"};
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(both); });
  EXPECT_EQ(loaded.size(), 2u);
  const std::string text = net.log_text.str();
  const auto down = text.find("critical|🔥 RATE LIMIT! Опускаю общий шлагбаум на 65 сек.");
  const auto up = text.find("info|✅ Шлагбаум поднят, продолжаем.");
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(up, std::string::npos);
  EXPECT_LT(down, up);
  EXPECT_TRUE(net.logged("⛔ RATE LIMIT! Биржа просит подождать 3.0s — ждём."));
  auto sleeps = net.clock.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::steady_clock::duration(std::chrono::seconds(65))), sleeps.end());
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::steady_clock::duration(std::chrono::seconds(4))), sleeps.end());
  EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].size(), 1440u);
  EXPECT_EQ(dh->symbol_data_m1["ETHUSDT"].size(), 1440u);
  EXPECT_TRUE(dh->api_go());
}

// ---------------------------------------------------------------------------------------------
// Failure paths of the download.

#include "platform/base/files.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using std::chrono::seconds;
using Dur = std::chrono::steady_clock::duration;

std::size_t count_of(const std::vector<Dur>& v, Dur d) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), d)); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

fakes::ScriptedReply body_reply(std::string body, int status = 200) {
  fakes::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// One segment: each kind of failed attempt, its log line and pause, then a good second attempt.
TEST(HistoryFailures, SegmentAttemptFailuresTable) {
  struct Case {
    const char* name;
    fakes::ScriptedReply reply;
    std::string log;
    Dur pause;
  };
  const std::vector<Case> cases = {
      {"api error", fakes::ScriptedReply::error(-1000, "boom", 500),
       "warning|[BTCUSDT] Попытка 1/2: Ошибка API (code=-1000): boom. Пауза 6с.", seconds(6)},
      {"not json", body_reply("<html>busy</html>"), "warning|[BTCUSDT] Попытка 1/2: Ошибка API (code=0): Invalid JSON", seconds(6)},
      {"mapping answer", body_reply(R"({"unexpected":1})"), "warning|[BTCUSDT] Попытка 1/2: Ошибка invalid_argument: unexpected klines answer", seconds(6)},
      {"short row", body_reply("[[1700000000000,\"1\"]]"), "warning|[BTCUSDT] Попытка 1/2: Ошибка invalid_argument: short candle row", seconds(6)},
      {"bad number", body_reply(R"([[1700000000000,"1","x","1","1","1"]])"), "warning|[BTCUSDT] Попытка 1/2: Ошибка invalid_argument", seconds(6)},
      {"dropped", fakes::ScriptedReply::dropped(), "warning|[BTCUSDT] Попытка 1/2: Сетевая ошибка ConnectionError. Пауза 10с.", seconds(10)},
      {"retry-after", fakes::ScriptedReply::rate_limit(std::string("3"), true),
       "warning|⛔ RATE LIMIT! Биржа просит подождать 3.0s — ждём.", seconds(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    const int64_t t0 = DAY0;
    net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", t0, 20, 100));
    net.fake.script("/fapi/v1/klines", c.reply, 1);
    auto dh = net.store();
    std::pair<std::vector<CandleRow>, std::string> res;
    net.run([&]() -> asio::awaitable<void> {
      res = co_await dh->_fetch_historical_klines_segment(net.client, "BTCUSDT", "1m", t0, t0 + 10 * MINUTE_MS, 2);
    });
    EXPECT_EQ(res.second, "ok");
    EXPECT_EQ(res.first.size(), 11u);
    EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 2u);
    EXPECT_TRUE(net.logged(c.log)) << net.log_text.str();
    EXPECT_EQ(count_of(net.clock.sleeps(), c.pause), 1u);
  }
}

TEST(HistoryFailures, ClientTimeoutIsANetworkError) {
  Net net;
  FuturesClientOptions o;
  o.futures_base_url = net.fake.http_base();
  o.spot_base_url = net.fake.http_base();
  o.clock = &net.clock;
  o.http.timeouts.read = std::chrono::milliseconds(100);
  auto slow_client = std::make_shared<FuturesClient>(net.ioc.get_executor(), o);
  net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", DAY0, 5, 100));
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(400)), 1);
  auto dh = net.store();
  std::pair<std::vector<CandleRow>, std::string> res;
  net.run([&]() -> asio::awaitable<void> {
    res = co_await dh->_fetch_historical_klines_segment(slow_client, "BTCUSDT", "1m", DAY0, DAY0 + 4 * MINUTE_MS, 2);
  });
  EXPECT_EQ(res.second, "ok");
  EXPECT_TRUE(net.logged("[BTCUSDT] Попытка 1/2: Сетевая ошибка TimeoutError. Пауза 10с.")) << net.log_text.str();
}

TEST(HistoryFailures, SegmentGivesUpAfterItsAttempts) {
  {  // Four rate limits with Retry-After: 4 s each, then "error".
    Net net;
    net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", DAY0, 5, 100));
    net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::rate_limit(std::string("3"), true), 4);
    auto dh = net.store();
    std::pair<std::vector<CandleRow>, std::string> res;
    net.run([&]() -> asio::awaitable<void> {
      res = co_await dh->_fetch_historical_klines_segment(net.client, "BTCUSDT", "1m", DAY0, DAY0 + 4 * MINUTE_MS);
    });
    EXPECT_EQ(res.second, "error");
    EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 4u);
    EXPECT_EQ(count_of(net.clock.sleeps(), seconds(4)), 4u);  // the pause after the last attempt too
    EXPECT_TRUE(net.logged("error|[BTCUSDT] Не удалось загрузить сегмент после 4 попыток."));
  }
  {  // A client without any candle operation: no request, no second attempt.
    Net net;
    net.client->remove_operation("futures_klines");
    auto dh = net.store();
    std::pair<std::vector<CandleRow>, std::string> res;
    net.run([&]() -> asio::awaitable<void> {
      res = co_await dh->_fetch_historical_klines_segment(net.client, "BTCUSDT", "1m", DAY0, DAY0 + 4 * MINUTE_MS);
    });
    EXPECT_EQ(res.second, "error");
    EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 0u);
    EXPECT_EQ(occurrences(net.log_text.str(), "Клиент не поддерживает klines API"), 1u);
    EXPECT_TRUE(net.logged("error|[BTCUSDT] Клиент не поддерживает klines API: Client has no "
                           "futures_klines/get_klines/futures_historical_klines/get_historical_klines/klines"));
  }
}

// The segmented download: consecutive failed segments, their back-off and the stop.
TEST(HistoryFailures, SegmentErrorsTable) {
  struct Case {
    const char* name;
    int segment_retries, error_retries;
    int good_first, bad;         // good answers, then failing ones; then good again
    std::size_t rows;            // candles returned
    std::vector<int> backoffs;   // seconds, in order
    bool stopped;
  };
  // The failing segment: the first one, or the one right after the first answer's last candle.
  const int64_t second_start = DAY0 + 989 * MINUTE_MS + 1;
  const std::string first_text = "2024-01-01 00:00:00+00:00 -> 2024-01-01 16:29:59.999000+00:00";
  const std::string second_text = "2024-01-01 16:29:00.001000+00:00 -> 2024-01-02 08:59:00+00:00";
  // Window of three segments (2970 bars) fully covered by candles.
  const std::vector<Case> cases = {
      {"recovers", 1, 2, 1, 2, 2970, {5, 10}, false},
      {"stops after its retries", 1, 2, 1, 3, 990, {5, 10}, true},
      {"defaults: 8 retries", 1, 0, 0, 9, 0, {5, 10, 15, 20, 25, 30, 35, 40}, true},
      {"attempt retries inside a segment", 2, 1, 1, 3, 2970, {5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(DAY0 + 3 * DAY_MS)));  // all closed
    net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", DAY0, 3000, 100));
    if (c.good_first) net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(0)), c.good_first);
    net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::error(-1000, "boom", 500), c.bad);
    auto dh = net.store();
    dh->history_segment_retries = c.segment_retries;
    dh->history_segment_error_retries = c.error_retries;
    Frame f;
    net.run([&]() -> asio::awaitable<void> {
      f = co_await dh->_fetch_and_cache_history(net.client, "BTCUSDT", DAY0, DAY0 + 2970 * MINUTE_MS - 1);
    });
    EXPECT_EQ(f.size(), c.rows);
    std::vector<int> backoffs;
    for (auto d : net.clock.sleeps())
      if (d >= seconds(5) && d % seconds(5) == Dur::zero()) backoffs.push_back(static_cast<int>(d / seconds(1)));
    EXPECT_EQ(backoffs, c.backoffs);
    const int limit = c.error_retries > 0 ? c.error_retries : 8;
    const std::string& seg = c.good_first ? second_text : first_text;
    for (std::size_t i = 0; i < c.backoffs.size(); ++i)
      EXPECT_TRUE(net.logged(fmt::format("warning|[BTCUSDT] Ошибка загрузки сегмента 1m {} (повтор {}/{}, пауза {}s).", seg,
                                         i + 1, limit, c.backoffs[i])))
          << net.log_text.str();
    const std::string stop = "Останавливаю загрузку символа, чтобы не строить дырявую историю.";
    EXPECT_EQ(net.logged(stop), c.stopped);
    if (c.stopped) {
      EXPECT_TRUE(net.logged(fmt::format("error|[BTCUSDT] Сегмент {} не получен после {} повторов. {}",
                                         seg.substr(0, seg.find(" -> ")), limit, stop)));
    }
    // Nothing after a stopped segment is fetched; a failed segment is fetched again from its start.
    auto w = net.kline_windows();
    for (std::size_t i = 1; i < w.size(); ++i) EXPECT_LE(w[i - 1].first, w[i].first);
    if (c.stopped) {
      EXPECT_EQ(w.back().first, c.good_first ? second_start : DAY0);
    }
    if (c.rows) {
      EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].size(), c.rows);
      EXPECT_EQ(f.index().front(), DAY0);
    } else {
      EXPECT_FALSE(dh->symbol_data_m1.count("BTCUSDT"));
    }
  }
}

TEST(HistoryFailures, SymbolListedInsideTheWindow) {
  Net net;
  net.clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(DAY0 + 3 * DAY_MS)));  // all closed
  // Listed in the third segment.
  const int64_t listed = DAY0 + 2000 * MINUTE_MS;
  net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", listed, 970, 100));
  auto dh = net.store();
  Frame f;
  net.run([&]() -> asio::awaitable<void> {
    f = co_await dh->_fetch_and_cache_history(net.client, "BTCUSDT", DAY0, DAY0 + 2970 * MINUTE_MS - 1);
  });
  const auto w = net.kline_windows();
  ASSERT_EQ(w.size(), 4u);  // the last one right after the last candle, empty
  EXPECT_EQ(w[0], std::make_pair(DAY0, DAY0 + 990 * MINUTE_MS - 1));
  EXPECT_EQ(w[1], std::make_pair(DAY0 + 990 * MINUTE_MS, DAY0 + 1980 * MINUTE_MS - 1));
  EXPECT_EQ(w[2], std::make_pair(DAY0 + 1980 * MINUTE_MS, DAY0 + 2970 * MINUTE_MS - 1));
  EXPECT_EQ(w[3], std::make_pair(DAY0 + 2969 * MINUTE_MS + 1, DAY0 + 2970 * MINUTE_MS - 1));
  EXPECT_EQ(f.size(), 970u);
  EXPECT_EQ(f.index().front(), listed);
}

// The stopped download kept its first segment; the next load continues right after it.
TEST(HistoryFailures, NextLoadContinuesAfterTheLastKeptCandle) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t now = net.clock.now_ms();
  const int64_t start = now - DAY_MS;
  net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", start / MINUTE_MS * MINUTE_MS, 1500, 100));
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(0)), 1);
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::error(-1000, "boom", 500), 2);
  auto dh = net.store();
  dh->history_segment_retries = 1;
  dh->history_segment_error_retries = 1;
  const std::vector<std::string> btc = {"BTCUSDT"};
  std::vector<std::string> loaded;
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(btc); });
  EXPECT_EQ(loaded, btc);
  const auto path = *dh->cache_path("BTCUSDT", "1m");
  const auto first = dh->read_cache(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 990u);
  net.fake.clear_requests();
  auto dh2 = net.store();
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh2->initialize_data(btc); });
  const auto w = net.kline_windows();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].first, first->index().back() + MINUTE_MS);
  const auto second = dh2->read_cache(path);
  ASSERT_TRUE(second);
  EXPECT_GT(second->size(), 1400u);
  EXPECT_TRUE(second->index_is_sorted_unique());
}

// The gate: while it is down no other symbol's new attempt goes out; after 180 s a waiting
// attempt goes out anyway.
namespace {

struct HoldClock : Clock {
  ManualClock& inner;
  bool hold = true;  // 65 s pauses wait until released
  int held = 0;
  explicit HoldClock(ManualClock& c) : inner(c) {}
  std::chrono::system_clock::time_point now() const override { return inner.now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return inner.monotonic(); }
  asio::awaitable<void> sleep(Dur d) override {
    if (d == seconds(65)) {
      ++held;
      while (hold) co_await yield_once();
    }
    co_await inner.sleep(d);
  }
};

}  // namespace

TEST(HistoryFailures, RateLimitGateHoldsEveryTask) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released after 30 s" : "held");
    Net net;
    HoldClock hc(net.clock);
    for (const char* sym : {"BTCUSDT", "ETHUSDT"})
      net.fake.set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", DAY0, 20, 100));
    net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::rate_limit(std::nullopt, true), 1);
    DataHandler dh(net.cfg, net.log, hc, net.dir);
    std::pair<std::vector<CandleRow>, std::string> btc, eth;
    int64_t released_at = 0;
    Dur eth_waited{};
    net.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      bool btc_done = false, eth_done = false;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        btc = co_await dh._fetch_historical_klines_segment(net.client, "BTCUSDT", "1m", DAY0, DAY0 + 9 * MINUTE_MS);
        btc_done = true;
      }, asio::detached);
      while (!hc.held) co_await yield_once();
      EXPECT_FALSE(dh.api_go());
      const auto t0 = hc.monotonic();
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        eth = co_await dh._fetch_historical_klines_segment(net.client, "ETHUSDT", "1m", DAY0, DAY0 + 9 * MINUTE_MS);
        eth_done = true;
      }, asio::detached);
      if (release) {
        while (hc.monotonic() < t0 + seconds(30)) co_await yield_once();
        EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 1u);  // only the rate-limited one
        released_at = net.clock.now_ms();
        hc.hold = false;
      } else {
        for (int i = 0; i < 200000 && net.fake.count("/fapi/v1/klines") < 2; ++i) co_await yield_once();
        eth_waited = hc.monotonic() - t0;
        EXPECT_FALSE(dh.api_go());
        hc.hold = false;
      }
      while (!btc_done || !eth_done) co_await yield_once();
    });
    EXPECT_EQ(btc.second, "ok");
    EXPECT_EQ(eth.second, "ok");
    EXPECT_EQ(hc.held, 1);
    EXPECT_TRUE(dh.api_go());
    EXPECT_TRUE(net.logged("critical|🔥 RATE LIMIT! Опускаю общий шлагбаум на 65 сек."));
    EXPECT_TRUE(net.logged("info|✅ Шлагбаум поднят, продолжаем."));
    const auto reqs = net.fake.requests_to("/fapi/v1/klines");
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
      if (release && r.param("symbol") == "ETHUSDT") {
        EXPECT_GE(r.server_time_ms, released_at);
      }
    }
    if (!release) {
      EXPECT_GE(eth_waited, seconds(180));
      EXPECT_LT(eth_waited, seconds(185));
    }
  }
}

// Download time-out: a wait that runs out is one collected result; the slow load still fills
// the store and the cache later.
TEST(HistoryFailures, DownloadTimeoutTable) {
  struct Case {
    double timeout;
    std::vector<std::string> result;
  };
  for (const auto& c : std::vector<Case>{{2, {"ETHUSDT"}}, {0, {"BTCUSDT", "ETHUSDT"}}}) {
    SCOPED_TRACE(c.timeout);
    Net net;
    net.cfg["data_handler_required_history_days"] = 1;
    const int64_t now = net.clock.now_ms();
    net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", now / MINUTE_MS * MINUTE_MS - DAY_MS, 1500, 100));
    auto dh = net.store();
    dh->history_download_timeout_sec = c.timeout;
    // ETHUSDT is served from a fresh cache; BTCUSDT's first request is slow.
    dh->write_cache(*dh->cache_path("ETHUSDT", "1m"),
                    candles(minutes(now / MINUTE_MS * MINUTE_MS - 100 * MINUTE_MS, 100), [](std::size_t) { return 5.0; }));
    net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(300)), 1);
    const std::vector<std::string> both = {"BTCUSDT", "ETHUSDT"};
    std::vector<std::string> loaded;
    net.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      bool finished = false;
      // While the slow request hangs, three seconds pass.
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        while (!finished && net.fake.count("/fapi/v1/klines") == 0) co_await yield_once();
        net.clock.advance(seconds(3));
      }, asio::detached);
      loaded = co_await dh->initialize_data(both);
      finished = true;
    });
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, c.result);
    EXPECT_EQ(net.logged("error|[TIMEOUT] Одна из задач загрузки превысила лимит 2s — продолжаю остальные."), c.timeout > 0);
    EXPECT_TRUE(net.logged("info|Все задачи по загрузке данных завершены."));
    // The task was not cancelled (its day's closed candles: the last one is forming).
    EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].size(), 1439u);
    EXPECT_TRUE(std::filesystem::exists(*dh->cache_path("BTCUSDT", "1m")));
  }
}

// An owner that ends before the loop stops the loads that outran their wait; the store can then go.
TEST(HistoryFailures, TimedOutLoadsStopBeforeTheStoreGoes) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t now = net.clock.now_ms();
  net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", now / MINUTE_MS * MINUTE_MS - DAY_MS, 1500, 100));
  auto dh = net.store();
  dh->history_download_timeout_sec = 2;
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(300)), 1);
  std::vector<std::string> loaded;
  std::size_t running_after_return = 0;
  net.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (net.fake.count("/fapi/v1/klines") == 0) co_await yield_once();
      net.clock.advance(seconds(3));
    }, asio::detached);
    std::vector<std::string> one = {"BTCUSDT"};
    loaded = co_await dh->initialize_data(std::move(one));
    running_after_return = dh->background_downloads();
    co_await dh->stop_background_downloads();
    EXPECT_EQ(dh->background_downloads(), 0u);
    dh.reset();  // nothing of the load runs on any more
  });
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(running_after_return, 1u);
  EXPECT_TRUE(net.logged("error|[TIMEOUT] Одна из задач загрузки превысила лимит 2s — продолжаю остальные."));
}

// A caller cancelled while the downloads retry against an exchange that drops every candle
// request: each symbol's download ends with it, before its retries run out.
TEST(HistoryFailures, CancellingInitializeDataCancelsItsDownloads) {
  Net net;
  net.fake.script("/fapi/v1/klines", fakes::ScriptedReply::dropped(), 100000);
  auto dh = net.store();
  TaskHandle task;
  net.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto load = [](DataHandler* d, std::vector<std::string> symbols) -> asio::awaitable<void> {
      co_await d->initialize_data(std::move(symbols));
    };
    std::vector<std::string> both = {"BTCUSDT", "ETHUSDT"};
    task = spawn_task(ex, load(dh.get(), std::move(both)), "initialize_data");
    while (net.fake.count("/fapi/v1/klines") < 2) co_await yield_once();
    task.cancel();
    co_await task.wait();
    // Its downloads have ended with it: the store can go at once.
    dh.reset();
  });
  // The loop ran until no work was left: nothing kept retrying after the cancel.
  EXPECT_TRUE(task.cancelled());
  EXPECT_LE(net.fake.count("/fapi/v1/klines"), 4u);
  EXPECT_FALSE(net.logged("Не удалось загрузить сегмент после"));
  EXPECT_FALSE(net.logged("Все задачи по загрузке данных завершены."));
}

// initialize_data over a mix of good, failing, cached, unknown and badly named symbols.
TEST(HistoryFailures, InitializeDataWithPartialFailures) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t now = net.clock.now_ms();
  const int64_t m0 = now / MINUTE_MS * MINUTE_MS;
  Json info = filters_info();
  for (const char* s : {"SOLUSDT", "XRPUSDT"})
    info["symbols"].push_back(Json::parse(std::string(R"({"symbol":")") + s +
                                          R"(","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
                                          R"({"filterType":"LOT_SIZE","stepSize":"1"}]})"));
  net.fake.set_exchange_info(info);
  // BTCUSDT is served, ETHUSDT and SOLUSDT fail, XRPUSDT has no candles.
  const Json btc_rows = fakes::FakeExchange::generate_klines("1m", m0 - DAY_MS, 1441, 100);
  net.fake.add_route("GET", "/fapi/v1/klines", [btc_rows](const net::ServerRequest& req, fakes::FakeExchange&) {
    const auto sym = req.param("symbol").value_or("");
    if (sym == "ETHUSDT" || sym == "SOLUSDT") return fakes::FakeExchange::error_response(-1000, "boom", 500);
    Json out = Json::array();
    if (sym == "BTCUSDT") {
      const int64_t a = std::stoll(*req.param("startTime")), b = std::stoll(*req.param("endTime"));
      for (const auto& r : btc_rows)
        if (r[0].get<int64_t>() >= a && r[0].get<int64_t>() <= b && out.size() < 1500) out.push_back(r);
    }
    return fakes::FakeExchange::json_response(out);
  });
  auto dh = net.store();
  dh->history_segment_retries = 1;
  dh->history_segment_error_retries = 1;
  // SOLUSDT: a stale cache; ADAUSDT (not listed): a fresh cache.
  const Frame sol_cache = candles(minutes(m0 - 300 * MINUTE_MS, 100), [](std::size_t i) { return 20.0 + i; });
  dh->write_cache(*dh->cache_path("SOLUSDT", "1m"), sol_cache);
  const std::string sol_bytes = *read_file(*dh->cache_path("SOLUSDT", "1m"));
  dh->write_cache(*dh->cache_path("ADAUSDT", "1m"), candles(minutes(m0 - 50 * MINUTE_MS, 50), [](std::size_t) { return 1.0; }));

  const std::vector<std::string> asked = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "ADAUSDT", "../EVIL", "btcusdt"};
  std::vector<std::string> loaded;
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(asked); });
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"ADAUSDT", "BTCUSDT", "SOLUSDT"})) << net.log_text.str();
  const std::string text = net.log_text.str();
  EXPECT_TRUE(net.logged("warning|[DOGEUSDT] Нет в exchange_info и нет кэша -> пропуск символа."));
  EXPECT_TRUE(net.logged("warning|[../EVIL] Недопустимое имя символа — пропуск."));
  EXPECT_TRUE(net.logged("warning|[btcusdt] Недопустимое имя символа — пропуск."));
  EXPECT_TRUE(net.logged("info|Создание задач на загрузку для 5 символов..."));
  for (const char* line : {"/5 готово — BTCUSDT (ok)", "/5 готово — ETHUSDT (empty)", "/5 готово — SOLUSDT (ok)",
                           "/5 готово — XRPUSDT (empty)", "/5 готово — ADAUSDT (cache)."})
    EXPECT_TRUE(net.logged(line)) << line;
  EXPECT_EQ(occurrences(text, "[PROGRESS] "), 5u);
  // A failed symbol writes no cache file; a failed download leaves an existing cache untouched
  // and its frame goes to the store.
  EXPECT_FALSE(std::filesystem::exists(*dh->cache_path("ETHUSDT", "1m")));
  EXPECT_FALSE(std::filesystem::exists(*dh->cache_path("XRPUSDT", "1m")));
  EXPECT_FALSE(dh->symbol_data_m1.count("ETHUSDT"));
  EXPECT_EQ(*read_file(*dh->cache_path("SOLUSDT", "1m")), sol_bytes);
  EXPECT_EQ(dh->symbol_data_m1["SOLUSDT"].index(), sol_cache.index());
  EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].size(), 1440u);  // window start is not on a minute
  EXPECT_EQ(dh->symbol_data_m1["ADAUSDT"].size(), 50u);
  for (const auto& r : net.fake.requests_to("/fapi/v1/klines")) EXPECT_NE(r.param("symbol"), "ADAUSDT");
  EXPECT_FALSE(std::filesystem::exists(net.dir.parent_path() / "EVIL_1m.csv"));
}

// No usable exchange information: symbol_info stays, cached symbols still load.
TEST(HistoryFailures, ExchangeInfoFailuresTable) {
  struct Case {
    const char* name;
    std::optional<fakes::ScriptedReply> reply;
    std::optional<Json> info;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"error answer", fakes::ScriptedReply::error(-1000, "boom", 500), std::nullopt,
       "error|Не удалось загрузить exchange_info: APIError(code=-1000): boom"},
      {"not json", body_reply("<html>"), std::nullopt, "error|Не удалось загрузить exchange_info: APIError(code=0): Invalid JSON answer from the exchange: <html>"},
      {"dropped", fakes::ScriptedReply::dropped(), std::nullopt, "error|Не удалось загрузить exchange_info: "},
      {"symbols not a list", std::nullopt, Json{{"symbols", "x"}},
       "error|[SYMBOL_INFO] futures_exchange_info invalid type after unwrap: dict"},
      {"no symbols", std::nullopt, Json{{"timezone", "UTC"}}, "error|[SYMBOL_INFO] futures_exchange_info invalid type after unwrap: dict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    if (c.reply) net.fake.script("/fapi/v1/exchangeInfo", *c.reply, 1);
    if (c.info) net.fake.set_exchange_info(*c.info);
    auto dh = net.store();
    dh->symbol_info["XRPUSDT"] = SymbolFilters{0.1, 1, 1, 1, 0};
    const int64_t m0 = net.clock.now_ms() / MINUTE_MS * MINUTE_MS;
    dh->write_cache(*dh->cache_path("BTCUSDT", "1m"), candles(minutes(m0 - 10 * MINUTE_MS, 10), [](std::size_t) { return 1.0; }));
    const std::vector<std::string> asked = {"BTCUSDT", "ETHUSDT"};
    std::vector<std::string> loaded;
    net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(asked); });
    EXPECT_EQ(loaded, std::vector<std::string>{"BTCUSDT"});
    EXPECT_TRUE(net.logged(c.log)) << net.log_text.str();
    EXPECT_EQ(dh->symbol_info.size(), 1u);
    EXPECT_TRUE(dh->symbol_info.count("XRPUSDT"));
    EXPECT_TRUE(net.logged("warning|[ETHUSDT] Нет в exchange_info и нет кэша -> пропуск символа."));
  }
  {  // A wrapped answer is unwrapped.
    Net net;
    net.fake.set_exchange_info(Json{{"data", filters_info()}});
    auto dh = net.store();
    const std::vector<std::string> asked = {"BTCUSDT"};
    net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_symbol_info(asked); });
    EXPECT_EQ(dh->symbol_info.count("BTCUSDT"), 1u);
  }
}

// A dated window in another timeframe: start 35 days before the start date, end 23:59:59 of the
// end date; the frame goes under its timeframe code and its own cache file.
TEST(HistoryFailures, DatedWindowAndOtherTimeframe) {
  Net net;
  const int64_t nov10 = *frame::parse_utc("2023-11-10"), nov12 = *frame::parse_utc("2023-11-12");
  net.fake.set_klines("BTCUSDT", "1h", fakes::FakeExchange::generate_klines("1h", nov10 - 40 * DAY_MS, 50 * 24, 100));
  auto dh = net.store();
  const std::vector<std::string> btc = {"BTCUSDT"};
  std::vector<std::string> loaded;
  net.run([&]() -> asio::awaitable<void> {
    loaded = co_await dh->initialize_data(btc, "1h", std::string("2023-11-10"), std::string("2023-11-12"));
  });
  EXPECT_EQ(loaded, btc);
  const auto w = net.kline_windows();
  // 38 days of hours fit one segment; the next one starts right after its last candle and is empty.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].first, nov10 - 35 * DAY_MS);
  EXPECT_EQ(w[0].second, nov12 + DAY_MS - 1000);
  EXPECT_EQ(w[1], std::make_pair(nov12 + 23 * HOUR_MS + 1, nov12 + DAY_MS - 1000));
  EXPECT_FALSE(dh->symbol_data_m1.count("BTCUSDT"));
  EXPECT_EQ(dh->symbol_data_by_tf["1h"]["BTCUSDT"].size(), 38u * 24);
  EXPECT_TRUE(std::filesystem::exists(net.dir / "BTCUSDT_1h.csv"));
  // A window that ends before the cache's last candle: the whole cache, no request.
  net.fake.clear_requests();
  auto dh2 = net.store();
  net.run([&]() -> asio::awaitable<void> {
    loaded = co_await dh2->initialize_data(btc, "1h", std::string("2023-10-20"), std::string("2023-10-25"));
  });
  EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 0u);
  EXPECT_EQ(dh2->symbol_data_by_tf["1h"]["BTCUSDT"].size(), 38u * 24);
  // A window that starts before the cache's first candle: only the tail after its last one.
  auto dh3 = net.store();
  net.run([&]() -> asio::awaitable<void> {
    loaded = co_await dh3->initialize_data(btc, "1h", std::string("2023-11-01"), std::string("2023-11-13"));
  });
  const auto w3 = net.kline_windows();
  ASSERT_FALSE(w3.empty());
  EXPECT_EQ(w3[0].first, nov12 + DAY_MS);
  const Frame& f3 = dh3->symbol_data_by_tf["1h"]["BTCUSDT"];
  EXPECT_EQ(f3.size(), 39u * 24);
  EXPECT_EQ(f3.index().front(), nov10 - 35 * DAY_MS);
  // A date that doesn't read is an error, not the live window.
  net.fake.clear_requests();
  EXPECT_THROW(net.run([&]() -> asio::awaitable<void> {
    co_await dh->initialize_data(btc, "1h", std::string("not-a-date"), std::string("2023-11-12"));
  }), std::invalid_argument);
  EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 0u);
}

// The cache folder: the runtime one, under the user data folder in a source run and when packaged.
TEST(HistoryFailures, CacheFolderIsTheRuntimeOne) {
  const auto root = temp_dir("paths");
  const char* old = std::getenv("QUORVEL_USER_DATA_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
  Json cfg = Json::object();
  for (const bool packaged : {false, true}) {
    set_runtime_overrides_for_tests(packaged, root / "app", root / "code");
    DataHandler dh(cfg);
    const auto want = root / "user" / "historical_data";
    EXPECT_EQ(std::filesystem::weakly_canonical(dh.cache_dir), std::filesystem::weakly_canonical(want)) << packaged;
    EXPECT_TRUE(std::filesystem::is_directory(want));
  }
  set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
  if (saved)
    ::setenv("QUORVEL_USER_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("QUORVEL_USER_DATA_DIR");
  std::filesystem::remove_all(root);
}

TEST(HistoryFailures, NoClientNoSymbolsAndClientClosing) {
  Net net;
  const int64_t m0 = net.clock.now_ms() / MINUTE_MS * MINUTE_MS;
  const std::vector<std::string> btc = {"BTCUSDT"}, unknown = {"NOSUCH1", "NOSUCH2"};
  std::vector<std::string> loaded = {"x"};
  {  // No symbol kept.
    auto dh = net.store();
    net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(unknown); });
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(net.logged("warning|[ABORT] Нет валидных символов для загрузки (все отсутствуют на бирже и без кэша)."));
  }
  {  // No client: a cached symbol is kept, then the load gives up.
    auto dh = net.store();
    dh->client_provider = []() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return nullptr; };
    dh->write_cache(*dh->cache_path("BTCUSDT", "1m"), candles(minutes(m0 - 10 * MINUTE_MS, 10), [](std::size_t) { return 1.0; }));
    loaded = {"x"};
    net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(btc); });
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(net.logged("error|Не удалось получить Binance client."));
    EXPECT_TRUE(dh->symbol_data_m1.empty());
  }
  {  // A client that cannot be created: the symbol filters step warns, the load raises.
    auto dh = net.store();
    dh->client_provider = []() -> asio::awaitable<std::shared_ptr<FuturesClient>> {
      throw std::runtime_error("no keys");
      co_return nullptr;
    };
    EXPECT_THROW(net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_data(btc); }), std::runtime_error);
    EXPECT_TRUE(net.logged("warning|Не удалось предварительно инициализировать symbol_info: no keys"));
  }
  {  // keep_client_open false closes the shared client; a client without the operation logs it.
    auto dh = net.store();
    int closed = 0;
    dh->close_client = [&]() -> asio::awaitable<void> {
      ++closed;
      co_return;
    };
    net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_symbol_info(btc, false); });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(dh->symbol_info.count("BTCUSDT"), 1u);
    net.client->remove_operation("futures_exchange_info");
    auto dh2 = net.store();
    net.run([&]() -> asio::awaitable<void> { co_await dh2->initialize_symbol_info(btc); });
    EXPECT_TRUE(net.logged("error|[SYMBOL_INFO] futures_exchange_info is not callable: None (NoneType)"));
    EXPECT_TRUE(dh2->symbol_info.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile candle data (reproducers under tests/data/exchange/hostile).

namespace {

std::string hostile_file(const std::string& rel) {
  auto text = read_file(std::filesystem::path(QB_TEST_DATA_DIR) / "exchange" / "hostile" / rel);
  EXPECT_TRUE(text) << rel;
  return text.value_or("");
}

bool all_finite(const Frame& f) {
  for (std::size_t c = 0; c < f.num_columns(); ++c)
    for (double v : f.at(c))
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// A reply with one bad row is malformed: the attempt fails and is retried, nothing of it is kept.
TEST(HistoryFailures, BadCandleRowsMakeTheReplyMalformed) {
  const std::vector<std::string> files = {
      "null_price.json",           "nan_text.json",          "inf_text.json",      "minus_infinity_text.json",
      "open_time_1e30.json",       "open_time_text_1e300.json", "open_time_far_outside.json",
      "trades_1e20.json",          "open_1e400.json",        "mapping_null_close.json",
  };
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& f : files) bodies.emplace_back(f, hostile_file("klines/" + f));
  bodies.emplace_back("200,000 nested arrays", std::string(200000, '[') + std::string(200000, ']'));
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    Net net;
    net.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", DAY0, 20, 100));
    net.fake.script("/fapi/v1/klines", body_reply(body), 1);
    auto dh = net.store();
    std::pair<std::vector<CandleRow>, std::string> res;
    net.run([&]() -> asio::awaitable<void> {
      res = co_await dh->_fetch_historical_klines_segment(net.client, "BTCUSDT", "1m", DAY0, DAY0 + 10 * MINUTE_MS, 2);
    });
    EXPECT_EQ(res.second, "ok");
    ASSERT_EQ(res.first.size(), 11u);
    for (const auto& r : res.first) {
      EXPECT_TRUE(r.open_time >= DAY0 && r.open_time <= DAY0 + 10 * MINUTE_MS);
      EXPECT_TRUE(std::isfinite(r.open + r.high + r.low + r.close + r.volume));
    }
    EXPECT_EQ(net.fake.count("/fapi/v1/klines"), 2u);
    EXPECT_TRUE(net.logged("warning|[BTCUSDT] Попытка 1/2: Ошибка")) << net.log_text.str();
    EXPECT_EQ(count_of(net.clock.sleeps(), seconds(6)), 1u);
  }
}

// An exchange that keeps sending a NaN candle: the symbol ends without candles, no cache is written.
TEST(HistoryFailures, NonFiniteCandlesNeverReachTheStoreOrTheCache) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t m0 = net.clock.now_ms() / MINUTE_MS * MINUTE_MS;
  Json rows = fakes::FakeExchange::generate_klines("1m", m0 - DAY_MS, 1441, 100);
  rows[5][4] = "nan";
  net.fake.set_klines("BTCUSDT", "1m", rows);
  auto dh = net.store();
  dh->history_segment_retries = 1;
  dh->history_segment_error_retries = 1;
  const std::vector<std::string> btc = {"BTCUSDT"};
  std::vector<std::string> loaded;
  net.run([&]() -> asio::awaitable<void> { loaded = co_await dh->initialize_data(btc); });
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(!dh->symbol_data_m1.count("BTCUSDT") || dh->symbol_data_m1["BTCUSDT"].empty());
  EXPECT_FALSE(std::filesystem::exists(*dh->cache_path("BTCUSDT", "1m")));
  EXPECT_TRUE(net.logged("[BTCUSDT] Сегмент")) << net.log_text.str();
}

TEST(History, OutOfRangePrecisionSkipsTheSymbol) {
  Net net;
  net.fake.set_exchange_info(Json::parse(hostile_file("rest/exchange_info_precision_1e20.json")));
  auto dh = net.store();
  const std::vector<std::string> asked = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
  net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_symbol_info(asked); });
  EXPECT_EQ(dh->symbol_info.count("BTCUSDT"), 0u);
  EXPECT_EQ(dh->symbol_info.count("ETHUSDT"), 0u);
  ASSERT_EQ(dh->symbol_info.count("SOLUSDT"), 1u);
  EXPECT_EQ(dh->symbol_info["SOLUSDT"].pricePrecision, 3);
  EXPECT_TRUE(net.logged("warning|[BTCUSDT] Некорректные точности: pricePrecision=1e+20 quantityPrecision=3"))
      << net.log_text.str();
  EXPECT_TRUE(net.logged("warning|[ETHUSDT] Некорректные точности: pricePrecision=2 quantityPrecision=\"1e300\""));
}

TEST(Ingest, OutOfRangeNumbersAreMalformedItems) {
  Store s;
  auto k = [](Json t, Json n) {
    return Json{{"t", t}, {"o", "1"}, {"h", "2"}, {"l", "0.5"}, {"c", "1.5"}, {"v", "10"}, {"n", n}, {"x", true}};
  };
  s.dh.on_kline_batch("BTCUSDT", {k(hm(0, 0), 3), k(1e30, 3), k("1e300", 3), k(hm(0, 1), 1.5e20), k(hm(0, 2), "nan"),
                                  k(hm(0, 3), 4)});
  s.dh.on_kline("BTCUSDT", Json{{"k", k(-1e300, 1)}});
  s.dh.on_kline("BTCUSDT", k(hm(0, 4), 1));
  const Frame& f = s.dh.symbol_data_m1["BTCUSDT"];
  EXPECT_EQ(f.index(), (std::vector<int64_t>{hm(0, 0), hm(0, 3), hm(0, 4)}));
  EXPECT_TRUE(all_finite(f));
  // Non-finite prices of a stream kline never reach the store either.
  Json inf_close = k(hm(0, 5), 1);
  inf_close["c"] = "inf";
  s.dh.on_kline("BTCUSDT", inf_close);
  EXPECT_EQ(f.size(), 3u);
}

// Cache files that once read as candles: impossible dates, a leap second, a repeated time,
// values that are not finite, a trade count that is no integer. Each is malformed.
TEST(History, MalformedCacheFilesAreRefused) {
  const auto dir = std::filesystem::path(QB_TEST_DATA_DIR) / "candle_cache" / "refused";
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
    EXPECT_ANY_THROW(DataHandler::read_cache_text(*read_file(e.path()))) << e.path().filename();
  }
  EXPECT_EQ(n, 6u);
}

// The exchange's last row is the forming candle: neither the store nor the cache takes it, and
// the next load fetches it once it has closed, with its final prices.
TEST(History, TheFormingCandleIsNeverStoredOrCached) {
  Net net;
  net.cfg["data_handler_required_history_days"] = 1;
  const int64_t forming = net.clock.now_ms() / MINUTE_MS * MINUTE_MS + 10 * MINUTE_MS;
  net.clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(forming + 30000)));
  const int count = 1440 + 20;
  const int64_t first = forming - (count - 1) * MINUTE_MS;
  Json rows = fakes::FakeExchange::generate_klines("1m", first, count, 100);
  Json partial = rows;
  partial.back()[4] = "99.5";  // the close so far
  net.fake.set_klines("BTCUSDT", "1m", partial);
  const std::vector<std::string> btc = {"BTCUSDT"};
  auto dh = net.store();
  net.run([&]() -> asio::awaitable<void> { co_await dh->initialize_data(btc); });
  ASSERT_LT(net.clock.now_ms(), forming + MINUTE_MS);  // still forming when the load ended
  const auto path = *dh->cache_path("BTCUSDT", "1m");
  auto cached = dh->read_cache(path);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->index().back(), forming - MINUTE_MS);
  EXPECT_EQ(dh->symbol_data_m1["BTCUSDT"].index().back(), forming - MINUTE_MS);

  // Two minutes later the candle has closed with another close.
  net.fake.set_klines("BTCUSDT", "1m", rows);
  net.clock.advance(std::chrono::minutes(2));
  net.fake.clear_requests();
  auto dh2 = net.store();
  net.run([&]() -> asio::awaitable<void> { co_await dh2->initialize_data(btc); });
  const auto w = net.kline_windows();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].first, forming);
  cached = dh2->read_cache(path);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->index().back(), forming);
  EXPECT_EQ((*cached)["close"].back(), std::stod(rows.back()[4].get<std::string>()));
  EXPECT_TRUE(cached->index_is_sorted_unique());
}
