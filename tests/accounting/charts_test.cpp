#include "accounting/charts.hpp"

#include "accounting/statistics.hpp"
#include "fakes/runtime_folders.hpp"
#include "platform/base/files.hpp"
#include "platform/frame/frame.hpp"
#include "platform/plot/plot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

// Fontconfig keeps its font caches until process exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace fs = std::filesystem;
using qb::Json;

namespace {

using Win = std::pair<std::size_t, std::size_t>;
#define Win(a, b) (Win{a, b})

constexpr int64_t T0 = 1'735'689'600'000;  // 2025-01-01 00:00 UTC

// n one-minute candles of a gentle wave; column names from `names` (open, high, low, close, volume).
qb::frame::Frame candles(std::size_t n, const std::vector<std::string>& names = {"open", "high", "low", "close", "volume"},
                         int64_t step_ms = 60'000) {
  std::vector<int64_t> idx;
  for (std::size_t i = 0; i < n; ++i) idx.push_back(T0 + static_cast<int64_t>(i) * step_ms);
  qb::frame::Frame f(idx);
  qb::frame::Column o, h, l, c, v;
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double next = price + std::sin(static_cast<double>(i) / 6.0) * 0.4 + (static_cast<double>((i * 7) % 5) - 2.0) * 0.05;
    o.push_back(price);
    c.push_back(next);
    h.push_back(std::max(price, next) + 0.15 + static_cast<double>(i % 3) * 0.05);
    l.push_back(std::min(price, next) - 0.15 - static_cast<double>(i % 4) * 0.04);
    v.push_back(50.0 + static_cast<double>((i * 37) % 90));
    price = next;
  }
  f.set(names[0], o);
  f.set(names[1], h);
  f.set(names[2], l);
  f.set(names[3], c);
  if (names.size() > 4) f.set(names[4], v);
  return f;
}

double t_of(std::size_t bar) { return static_cast<double>(T0) / 1000.0 + 60.0 * static_cast<double>(bar); }
double close_at(const qb::frame::Frame& f, std::size_t bar) { return f["close"][bar]; }

class ChartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keep = std::getenv("QB_CHART_OUT");  // set to look at the pictures
    dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("qb_charts_" + std::to_string(::getpid()));
    keep_ = keep != nullptr;
    fs::create_directories(dir);
    folders_.emplace(dir / "folders");
  }
  void TearDown() override {
    folders_.reset();
    if (!keep_) fs::remove_all(dir);
  }
  std::pair<int, int> png_dims(const fs::path& p) {
    auto bytes = qb::read_file(p);
    if (!bytes) return {0, 0};
    auto size = qb::plot::png_size(*bytes);
    return size ? *size : std::pair<int, int>{-1, -1};
  }
  fs::path dir;
  bool keep_ = false;
  std::optional<qb::testing::ScopedRuntimeFolders> folders_;
};

TEST_F(ChartsTest, EntryChartIsPngOfItsSize) {
  auto f = candles(150);
  const double entry = close_at(f, 100);
  qb::TradeChartOptions o;
  o.sl_price = entry - 1.2;
  o.tp_price = entry + 2.4;
  o.breakout_level = entry - 0.3;
  o.entry_tf = "1m";
  o.output_path = dir / "BTCUSDT_1735695600_entry.png";
  ASSERT_TRUE(qb::create_trade_chart("entry", "BTCUSDT", f, "buy", t_of(100), entry, o));
  EXPECT_EQ(png_dims(o.output_path), std::make_pair(qb::TRADE_CHART_WIDTH_PX, qb::TRADE_CHART_HEIGHT_PX));
  EXPECT_EQ(qb::TRADE_CHART_WIDTH_PX * 9, qb::TRADE_CHART_HEIGHT_PX * 16);
}

TEST_F(ChartsTest, EntryChartFailures) {
  qb::TradeChartOptions o;
  o.output_path = dir / "x_entry.png";
  EXPECT_FALSE(qb::create_trade_chart("entry", "X", qb::frame::Frame{}, "BUY", t_of(0), 100, o));
  EXPECT_FALSE(qb::create_trade_chart("entry", "X", candles(4), "BUY", t_of(2), 100, o));  // 4 usable rows
  EXPECT_FALSE(qb::create_trade_chart("entry", "X", candles(50, {"a", "b", "c", "d"}), "BUY", t_of(2), 100, o));
  EXPECT_FALSE(qb::create_trade_chart("entry", "X", candles(50), "BUY", "not a time", 100, o));
  EXPECT_FALSE(fs::exists(o.output_path));
}

TEST(ChartHelpers, ColumnSelectionAndLabels) {
  struct Case {
    std::vector<std::string> cols;
    const char* tf;
    const char* open;
    const char* label;
  };
  const Case cases[] = {
      {{"open", "high", "low", "close", "volume"}, "5M ", "open", "5m"},
      {{"Open", "High", "Low", "Close", "Volume"}, "", "Open", "unknown"},
      {{"open_m5", "high_m5", "low_m5", "close_m5", "volume_m5"}, "5m", "open_m5", "m5"},
      {{"Open_h4", "High_h4", "Low_h4", "Close_h4", "Volume_h4"}, "", "Open_h4", "h4"},
      {{"OPEN", "HIGH", "LOW", "CLOSE"}, "", "OPEN", "auto"},
  };
  for (const auto& c : cases) {
    auto sel = qb::_select_candle_columns(candles(10, c.cols), c.tf);
    ASSERT_TRUE(sel) << c.open;
    EXPECT_EQ(sel->open, c.open);
    EXPECT_EQ(sel->label, c.label);
  }
  EXPECT_EQ(qb::_tf_suffix("15m"), "m15");
  EXPECT_EQ(qb::_tf_suffix("4h"), "h4");
  EXPECT_EQ(qb::_tf_suffix("1d"), "");
}

TEST(ChartHelpers, PriceLinesAndWindows) {
  auto lines = qb::_build_trade_hlines(std::nullopt, 100.0, 100.0 + 1e-8, 0.0);  // stop equal to entry, no target
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].colour, "#000000");
  lines = qb::_build_trade_hlines(99.0, 100.0, 98.0, 103.0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].colour, "#4C78A8");
  EXPECT_EQ(lines[3].colour, "#00AA00");

  EXPECT_EQ(qb::_entry_window(200, 199, 80), Win(159, 200));  // last bar
  EXPECT_EQ(qb::_entry_window(200, 100, 80), Win(60, 141));
  EXPECT_EQ(qb::_close_window(300, 100, 110, 80, 10), Win(60, 140));  // 40 + 11 + 29
  EXPECT_EQ(qb::_close_window(300, 100, 189, 80, 10), Win(60, 200));  // 40 + 90 + 10
}

TEST_F(ChartsTest, CloseChartsByExitKind) {
  auto f = candles(200);
  struct Case {
    const char* name;
    const char* side;
    const char* kind;
    double pnl;
    std::size_t entry_bar, exit_bar;
  };
  const Case cases[] = {
      {"ETHUSDT_be", "SELL", "be", 0.0, 90, 101},
      {"ETHUSDT_manual", "BUY", "manual", -1.2, 60, 120},
      {"ETHUSDT_nokind", "BUY", "", -3.5, 80, 95},
      {"ETHUSDT_tp", "BUY", "tp", 4.25, 70, 130},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / (std::string(c.name) + "_close.png");
    qb::CloseChartOptions o;
    o.exit_kind = c.kind;
    const double entry = close_at(f, c.entry_bar), exit = close_at(f, c.exit_bar);
    ASSERT_TRUE(qb::create_close_chart("ETHUSDT", f, c.side, t_of(c.entry_bar), t_of(c.exit_bar), entry, exit,
                                       entry - 1.0, entry + 2.0, std::nullopt, c.pnl, out, o))
        << c.name;
    EXPECT_EQ(png_dims(out), std::make_pair(qb::TRADE_CHART_WIDTH_PX, qb::TRADE_CHART_HEIGHT_PX)) << c.name;
    EXPECT_GE(fs::file_size(out), 600u);
  }
}

TEST_F(ChartsTest, CloseChartEdgeCases) {
  auto f = candles(120, {"Open", "High", "Low", "Close", "Vol"});
  const fs::path out = dir / "late_close.png";
  // Exit after the last candle: the exit bar is the last one.
  EXPECT_TRUE(qb::create_close_chart("SOLUSDT", f, "BUY", t_of(100), t_of(500), 100, 101, std::nullopt, std::nullopt,
                                     std::nullopt, 1.0, out));
  EXPECT_FALSE(qb::create_close_chart("SOLUSDT", qb::frame::Frame{}, "BUY", t_of(1), t_of(2), 1, 1, {}, {}, {}, 0, out));
  EXPECT_FALSE(qb::create_close_chart("SOLUSDT", candles(4), "BUY", t_of(1), t_of(2), 1, 1, {}, {}, {}, 0, dir / "few.png"));
  EXPECT_FALSE(fs::exists(dir / "few.png"));
  EXPECT_FALSE(qb::create_close_chart("SOLUSDT", f, "BUY", t_of(1), t_of(2), 1, 1, {}, {}, {}, 0, fs::path()));
  // A data gap keeps the time axis proportional (still renders).
  auto gappy = candles(100);
  std::vector<int64_t> idx = gappy.index();
  for (std::size_t i = 50; i < idx.size(); ++i) idx[i] += 45 * 60'000;
  gappy.set_index(idx);
  EXPECT_TRUE(qb::create_close_chart("SOLUSDT", gappy, "SELL", t_of(40), t_of(60) + 45 * 60, 100, 99, {}, {}, {}, -1,
                                     dir / "gap_close.png"));
}

TEST_F(ChartsTest, EquityCurve) {
  Json pts = Json::array();
  double eq = 1000;
  for (int i = 0; i < 60; ++i) {
    eq += std::sin(i / 5.0) * 12 + 3;
    pts.push_back({{"time", qb::format_iso_utc(qb::from_epoch_seconds(1'735'689'600.0 + i * 86400.0))}, {"equity", eq}});
  }
  pts.push_back({{"time", "not a time"}, {"equity", 5}});
  pts.push_back({{"time", "2025-03-10"}, {"equity", "x"}});
  const fs::path out = dir / "equity_charts" / "equity.png";
  ASSERT_TRUE(qb::create_backtest_equity_chart(pts, "Backtest BTCUSDT — эквити", out, "PF 1.42 • 60 дней"));
  EXPECT_EQ(png_dims(out), std::make_pair(1155, 528));  // 10.5 x 4.8 in at 110 dpi
  EXPECT_TRUE(qb::create_equity_curve_chart(pts, "", dir / "equity_72.png", "", 72));
  EXPECT_EQ(png_dims(dir / "equity_72.png"), std::make_pair(756, 346));

  EXPECT_FALSE(qb::create_equity_curve_chart(Json::array(), "t", dir / "none.png"));
  EXPECT_FALSE(qb::create_equity_curve_chart(Json::array({{{"time", "bad"}, {"equity", 1}}}), "t", dir / "none.png"));
  EXPECT_FALSE(fs::exists(dir / "none.png"));
}

}  // namespace
