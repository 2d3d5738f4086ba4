// The signal check gives the same answer on the live signal frame at minute t as on the history
// frame cut after minute t, from the same strategy state.
#include "signals/pivot_breakout_strategy.hpp"

#include "market/data_handler.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

using qb::FrameRows;
using qb::Json;
using qb::PivotBreakoutStrategy;
using qb::frame::Frame;
using qb::frame::MINUTE_MS;

namespace {

constexpr int64_t kHistoryT0 = 1'740'787'200'000;  // 2025-03-01T00:00:00Z
constexpr std::size_t kSegment = 360;       // minutes between planted breakouts

// Minute candles ranging around a centre that jumps at every segment start by 1.6 range halves,
// up or down: the price breaks the old range's edge and comes back to it from the new side.
Frame synthetic(std::size_t rows) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.04);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int dirs[] = {1, 1, -1, 1, -1, -1, 1, 1};
  std::vector<int64_t> idx;
  qb::frame::Column o, h, l, c, v, n;
  double centre = 100, prev_centre = 100, close = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t seg = i / kSegment, in = i % kSegment;
    if (in == 0 && seg > 0) prev_centre = centre, centre += 1.6 * dirs[(seg - 1) % 8];
    const double ramp = prev_centre + (centre - prev_centre) * std::min(1.0, static_cast<double>(in) / 25.0);
    const double open = close;
    close = ramp + 1.0 * std::sin(2 * M_PI * static_cast<double>(in) / 90.0) + noise(rng);
    idx.push_back(kHistoryT0 + static_cast<int64_t>(i) * MINUTE_MS);
    o.push_back(open), c.push_back(close);
    h.push_back(std::max(open, close) + u(rng) * 0.05), l.push_back(std::min(open, close) - u(rng) * 0.05);
    v.push_back(50 + u(rng) * 100), n.push_back(std::floor(10 + u(rng) * 20));
  }
  Frame f(idx);
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v), f.set("n_trades", n);
  return f;
}

Json strategy_cfg(const char* entry_tf, bool retest) {
  Json c = Json::parse(R"({"symbol_info": {"ABCUSDT": {"tickSize": "0.01", "pricePrecision": 2}},
    "advanced_settings": {"smart_stop_loss": {"enabled": true, "stop_tf": "15m", "prefer_ob_zone": true}},
    "strategies_config": {"pivot_breakout": {"active_tf": "x", "x": {
      "entry_logic": {"breakout_epsilon_pct": 0.0005, "retest_epsilon_pct": 0.002},
      "level_finding": {"timeframe": "5m"}, "retest": {"within_bars": 30}}}}})");
  Json& b = c["strategies_config"]["pivot_breakout"]["x"];
  b["entry_logic"]["timeframe"] = entry_tf;
  b["entry_logic"]["confirm_on_retest"] = retest;
  return c;
}

struct Counts {
  int compared = 0, signals = 0, setups = 0;  // setups: new ones seen
};

void run(const char* entry_tf, bool retest, Counts& n) {
  Json cfg = strategy_cfg(entry_tf, retest);
  const auto dir = std::filesystem::temp_directory_path() / ("qb_live_hist_" + std::to_string(::getpid()));
  auto quiet = std::make_shared<spdlog::logger>("live_hist", std::make_shared<spdlog::sinks::null_sink_mt>());
  qb::DataHandler dh(cfg, quiet, qb::system_clock(), dir);
  const Frame m1 = synthetic(3 * kSegment + 120);
  const auto hist = dh.get_history_signal_frame("ABCUSDT", &m1);
  ASSERT_TRUE(hist);
  PivotBreakoutStrategy history(cfg, nullptr, false, quiet);
  // Every minute the history strategy decides; the live frame is asked, from the state before that
  // minute, whenever the history answer changed something (a record, a setup made or dropped)
  // and on every fifth minute besides.
  for (std::size_t t = 120; t < hist->size(); ++t) {
    PivotBreakoutStrategy live = history;
    auto setup_key = [](const PivotBreakoutStrategy& s) {
      auto it = s._active_setups.find("ABCUSDT");
      return it == s._active_setups.end() ? std::string() : it->second.value("signal_key", std::string("?"));
    };
    const std::string before = setup_key(history);
    const auto b = history.check_signal(FrameRows(*hist, 0, t + 1), "ABCUSDT", &cfg, true);
    n.signals += b.has_value();
    n.setups += setup_key(history) != before && !setup_key(history).empty();
    if (!b && setup_key(history) == before && t % 5 != 0) continue;
    const Frame upto = m1.slice(0, t + 1);
    const auto lf = dh.get_full_history_for_signal("ABCUSDT", &upto);
    ASSERT_TRUE(lf) << t;
    const auto a = live.check_signal(*lf, "ABCUSDT", &cfg, false);
    SCOPED_TRACE(qb::frame::format_utc(hist->time_at(t)));
    ++n.compared;
    EXPECT_EQ(setup_key(live), setup_key(history));
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!b) continue;
    EXPECT_EQ(a->side, b->side);
    EXPECT_DOUBLE_EQ(a->price, b->price);
    EXPECT_DOUBLE_EQ(a->pivot_level_for_sl, b->pivot_level_for_sl);
    EXPECT_DOUBLE_EQ(a->stop_loss_price, b->stop_loss_price);
    EXPECT_EQ(a->sl_reason, b->sl_reason);
  }
  std::filesystem::remove_all(dir);
}

TEST(LiveHistory, SameDecisionSideLevelAndStop) {
  struct Case {
    const char* entry_tf;
    bool retest;
  };
  for (const Case& c : {Case{"1m", true}, Case{"1m", false}, Case{"5m", true}}) {
    SCOPED_TRACE(std::string(c.entry_tf) + (c.retest ? " retest" : " breakout close"));
    Counts n;
    run(c.entry_tf, c.retest, n);
    EXPECT_GT(n.compared, 150);
    EXPECT_GT(n.signals, 0);
    if (c.retest) {
      EXPECT_GT(n.setups, n.signals);
    }
  }
}

}  // namespace
