#pragma once
// Shared by the backtest tests: a candle store with one symbol, minute frames with a planted
// breakout and the strategy configuration that takes it.
#include "backtest/engine/backtester_engine.hpp"
#include "market/data_handler.hpp"
#include "platform/base/clock.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qb::bt_test {

constexpr int64_t MIN = 60000;
constexpr int64_t DAY = 1440 * MIN;
constexpr int64_t D0 = 1709164800000;  // 2024-02-29 00:00 UTC (warm-up day)
constexpr int64_t D1 = D0 + DAY;       // 2024-03-01, the window

struct Fixture {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qb_bt_engine_" + std::to_string(::getpid()));
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  Json cfg = Json::object();
  std::unique_ptr<DataHandler> dh;
  ManualClock clock;

  Fixture() {
    std::filesystem::create_directories(dir);
    log = std::make_shared<spdlog::logger>("bt_engine_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    log->set_level(spdlog::level::info);
    log->set_pattern("%v");
    dh = std::make_unique<DataHandler>(cfg, log, clock, dir / "cache");
    dh->symbol_info["BTCUSDT"] = SymbolFilters{0.01, 0.001, 0.001, 2, 3};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::unique_ptr<BacktesterEngine> engine(const Json& run_cfg, BacktesterEngine::ProgressCallback cb = nullptr,
                                           const std::string& start = "2024-03-01",
                                           const std::string& end = "2024-03-01") {
    return std::make_unique<BacktesterEngine>("BTCUSDT", start, end, run_cfg, *dh, nullptr, log, std::move(cb), &clock);
  }
};

// A minute frame with the minute columns (and optionally 5m columns) from rows (time, o, h, l, c).
struct Row {
  int64_t t;
  double o, h, l, c;
};
frame::Frame rows_frame(const std::vector<Row>& rows) {
  std::vector<int64_t> t;
  frame::Column o, h, l, c;
  for (const auto& r : rows) t.push_back(r.t), o.push_back(r.o), h.push_back(r.h), l.push_back(r.l), c.push_back(r.c);
  frame::Frame f(t);
  f.set("open_m1", o), f.set("high_m1", h), f.set("low_m1", l), f.set("close_m1", c);
  return f;
}

BacktestPosition long_at(double entry, double sl, double tp, int64_t t = D1) {
  BacktestPosition p;
  p.side = "BUY";
  p.entry_time = t;
  p.entry_price = entry;
  p.sl_price = p.initial_sl_price = sl;
  p.tp_price = tp;
  p.quantity = 1;
  p.margin_used_usd = entry / 10;
  p.entry_notional_usd = entry;
  p.leverage = 10;
  p.symbol = "BTCUSDT";
  return p;
}

// Damped minute wave around 100 (period 60) on the warm-up day and the window's first minutes;
// at `jump` one bar closes at 101.13 just through the top (about 101.09), then flat at 101.12.
frame::Frame planted(std::size_t rows, std::size_t jump) {
  std::vector<int64_t> t(rows);
  frame::Column o(rows), h(rows), l(rows), c(rows), v(rows, 10.0);
  double prev = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    t[i] = D0 + static_cast<int64_t>(i) * MIN;
    double oo = prev, cc, hh, ll;
    if (i < jump) {
      const double amp = 1.0 - 0.0005 * static_cast<double>(i) / 60.0;
      cc = 100 + amp * std::sin(2 * M_PI * static_cast<double>(i) / 60.0);
      hh = std::max(oo, cc) + 0.1, ll = std::min(oo, cc) - 0.1;
    } else if (i == jump) {
      cc = 101.13, hh = 101.14, ll = std::min(oo, cc) - 0.05;
    } else {
      oo = 101.12, cc = 101.12, hh = 101.125, ll = 101.115;
    }
    o[i] = oo, h[i] = hh, l[i] = ll, c[i] = cc;
    prev = cc;
  }
  frame::Frame f(t);
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
  return f;
}

Json strategy_config() {
  return Json::parse(R"({"strategies_config":{"pivot_breakout":{
      "entry_logic":{"timeframe":"1m","confirm_on_retest":false},"level_finding":{"timeframe":"5m"}}},
      "advanced_settings":{"breakout_ttl_bars":0}})");
}

}  // namespace qb::bt_test
