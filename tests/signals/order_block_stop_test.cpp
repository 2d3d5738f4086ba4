// Structure stop behind a swing or an order block, on scripted candles.
#include "signals/order_block_stop.hpp"

#include "fakes/loop_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using qb::Json;
using qb::ObCandle;

namespace {

constexpr int64_t kObT0 = 1'740'823'200'000;

struct Ohlc {
  double o, h, l, c;
};

Json klines(const std::vector<Ohlc>& cs) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < cs.size(); ++i)
    rows.push_back({kObT0 + static_cast<int64_t>(i) * 300'000, std::to_string(cs[i].o), std::to_string(cs[i].h),
                    std::to_string(cs[i].l), std::to_string(cs[i].c), "10"});
  return rows;
}

std::vector<ObCandle> order_block_candles(const std::vector<Ohlc>& cs) { return qb::ob_candles_from_klines(klines(cs)); }

// Bullish candles whose lows fall to `swing` at index 3 and rise after it: one swing low for a
// window of 3, no swing high, no order block for a long.
std::vector<Ohlc> v_shape(double swing) {
  std::vector<Ohlc> out;
  for (double l : {100.0, 99.8, 99.6, swing, 99.7, 99.75, 99.8, 99.85, 99.9, 99.95, 99.99})
    out.push_back({l + 0.1, l + 0.5, l, l + 0.4});
  return out;
}

struct ObRun {
  Json cfg = Json::parse(R"({"symbol_info": {"ABCUSDT": {"tickSize": "0.01"}},
                             "strategies_config": {"pivot_breakout": {"active_tf": "5m"}}})");
  std::map<std::string, Json> rows;
  std::vector<std::string> asked;
  std::pair<double, Json> operator()(const std::string& side, double entry, double default_sl) {
    boost::asio::io_context ioc;
    qb::ObKlineFetch fetch = [this](std::string tf, int limit) -> boost::asio::awaitable<Json> {
      asked.push_back(tf + "/" + std::to_string(limit));
      auto it = rows.find(tf);
      if (it == rows.end()) throw std::runtime_error("klines failed");
      co_return it->second;
    };
    return qb::testing::run(ioc, qb::compute_ob_stop_sl(cfg, "abcusdt", side, entry, default_sl, fetch, nullptr));
  }
};

TEST(ObStop, NearestSwingWithinTheBudget) {
  struct Case {
    const char* name;
    double swing;
    double stop;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"98.9 gives 98.88, risk 1.12", 98.9, 98.88, "swing_low"},
      {"99.5 gives 99.48, not beyond 99", 99.5, 99.0, "keep_default"},
      {"98.5 gives 98.48, risk 1.52 over 1.35", 98.5, 99.0, "keep_default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObRun r;
    r.rows["5m"] = klines(v_shape(c.swing));
    const auto [sl, meta] = r("BUY", 100, 99);
    EXPECT_NEAR(sl, c.stop, 1e-9);
    EXPECT_EQ(meta["reason"], c.reason);
    EXPECT_NEAR(meta["max_risk"].get<double>(), 1.35, 1e-12);
    EXPECT_EQ(meta["tfs"], Json::array({"5m"}));  // 15m answered nothing
    EXPECT_EQ(r.asked, (std::vector<std::string>{"5m/260", "15m/260"}));
  }
  ObRun r;
  r.rows["5m"] = klines(v_shape(98.9));
  const auto [sl, meta] = r("BUY", 100, 99);
  EXPECT_EQ(meta["src"], "swing");
  EXPECT_NEAR(meta["level"].get<double>(), 98.9, 1e-9);
  EXPECT_NEAR(meta["widen_factor_used"].get<double>(), 1.12, 1e-9);
  EXPECT_EQ(meta["entry_tf"], "5m");
  EXPECT_EQ(meta["stop_tf"], "5m");
}

TEST(ObStop, InputsTimeframesAndBudget) {
  {  // A default stop above a long's entry moves 2 ticks below it first.
    ObRun r;
    r.cfg["symbol_info"]["ABCUSDT"]["tickSize"] = 0.1;
    r.rows["5m"] = klines(v_shape(99.95));
    const auto [sl, meta] = r("BUY", 100, 100.2);
    EXPECT_NEAR(sl, 99.8, 1e-9);
    EXPECT_NEAR(meta["base_risk"].get<double>(), 0.2, 1e-9);
  }
  {  // No widening allowed: the default stays.
    ObRun r;
    r.cfg["ob_stop"]["max_widen_factor"] = 0.8;
    r.rows["5m"] = klines(v_shape(98.9));
    EXPECT_EQ(r("BUY", 100, 99).second["reason"], "keep_default");
  }
  {  // Entry timeframe 15m with the default list: only 15m.
    ObRun r;
    r.cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "15M";
    r.rows["15m"] = klines(v_shape(98.9));
    r("BUY", 100, 99);
    EXPECT_EQ(r.asked, (std::vector<std::string>{"15m/260"}));
  }
  {  // Entry timeframe first, then the list in its order; lookback sets the candle count.
    ObRun r;
    r.cfg["ob_stop"]["tfs"] = {"1H", "5m"};
    r.cfg["ob_stop"]["lookback"] = 100;
    r("BUY", 100, 99);
    EXPECT_EQ(r.asked, (std::vector<std::string>{"5m/160", "1h/160"}));
  }
  {  // The entry timeframe fails, 15m answers: its swing, the entry timeframe still named.
    ObRun r;
    r.rows["15m"] = klines(v_shape(98.9));
    const auto [sl, meta] = r("BUY", 100, 99);
    EXPECT_NEAR(sl, 98.88, 1e-9);
    EXPECT_EQ(meta["tf"], "15m");
    EXPECT_EQ(meta["stop_tf"], "5m");
  }
  {  // Early returns.
    ObRun r;
    EXPECT_EQ(r("BUY", 100, 99).second, Json({{"reason", "no_data"}, {"tf", nullptr}, {"src", "default"}}));
    EXPECT_EQ(r("BUY", std::nan(""), 99).second["reason"], "bad_inputs");
    EXPECT_EQ(r("BUY", -1, 99).second["reason"], "bad_entry_or_sl");
    EXPECT_THROW(r("BUY", 100, std::nan("")), std::invalid_argument);
    r.cfg["ob_stop"]["lookback"] = "many";
    EXPECT_THROW(r("BUY", 100, 99), std::invalid_argument);
  }
}

TEST(ObStop, OrderBlocks) {
  struct Case {
    const char* name;
    Ohlc block;
    bool found;
  };
  const std::vector<Case> cases = {
      {"body ratio 0.55 exactly", {100.55, 100.55, 99.55, 100.0}, true},
      {"body ratio 0.54", {100.54, 100.54, 99.54, 100.0}, false},
      {"bullish candle", {100.0, 100.55, 99.55, 100.55}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bars = order_block_candles({{99.9, 100.2, 99.8, 100.1}, c.block, {100.2, 100.9, 100.1, 100.8}, {100.8, 101, 100.7, 100.9}});
    const auto ob = qb::ob_find_order_block(bars, true, 220, 0.55, 1, 0.01);
    ASSERT_EQ(ob.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(ob->idx, 1u);
    }
  }
  // The next close must clear the high by min_break_ticks.
  const auto near = order_block_candles({{100.55, 100.55, 99.55, 100.0}, {100.0, 100.6, 99.9, 100.56}});
  EXPECT_FALSE(qb::ob_find_order_block(near, true, 220, 0.55, 1, 0.01));
  EXPECT_TRUE(qb::ob_find_order_block(near, true, 220, 0.55, 0, 0.01));

  ObRun r;
  r.cfg["ob_stop"]["enabled"] = true;
  r.rows["5m"] = klines({{99.9, 100.2, 99.8, 100.1}, {100.55, 100.55, 99.55, 100.0}, {100.2, 100.9, 100.1, 100.8},
                         {100.8, 101, 100.7, 100.9}});
  const auto [sl, meta] = r("BUY", 100.9, 99.8);
  EXPECT_NEAR(sl, 99.53, 1e-9);
  EXPECT_EQ(meta["reason"], "ob_5m");
  EXPECT_EQ(meta["idx"], 1);
  EXPECT_NEAR(meta["low"].get<double>(), 99.55, 1e-9);
}

TEST(ObStop, SwingLevels) {
  const Json cfg = Json::object();
  auto lows_of = [&](std::vector<double> lows, int w, qb::SwingFilterArgs a = {}) {
    std::vector<Ohlc> cs;
    for (double l : lows) cs.push_back({l + 0.5, l + 1, l, l + 0.5});
    return qb::_swing_levels(order_block_candles(cs), w, w, a, cfg);
  };
  EXPECT_EQ(lows_of({5, 4, 3, 1, 3, 4, 5}, 3).lows, (std::vector<std::size_t>{3}));
  EXPECT_TRUE(lows_of({5, 4, 3, 1, 3, 4}, 3).lows.empty());
  // Two swing highs at the same price with a filter set: the later one stays.
  qb::SwingFilterArgs a;
  a.min_dist_pct = 0.01;
  EXPECT_EQ(lows_of({1, 3, 1, 3, 1}, 1).highs.size(), 2u);
  EXPECT_EQ(lows_of({1, 3, 1, 3, 1}, 1, a).highs, (std::vector<std::size_t>{3}));
  // The filter from sl_selection (k_atr under its older name): the second low lies too close.
  const Json sel = Json::parse(R"({"sl_selection": {"atr_buffer_k": 5}})");
  std::vector<Ohlc> cs;
  for (double l : {5.0, 2.0, 5.0, 2.5, 5.0}) cs.push_back({l + 0.5, l + 1, l, l + 0.5});
  EXPECT_EQ(qb::_swing_levels(order_block_candles(cs), 1, 1, {}, cfg).lows.size(), 2u);
  EXPECT_EQ(qb::_swing_levels(order_block_candles(cs), 1, 1, {}, sel).lows, (std::vector<std::size_t>{1}));
}

}  // namespace
