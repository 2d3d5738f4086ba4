// One backtest engine over a window of minute candles (history frame build included), and the
// bar loop alone over a prebuilt frame.
#include "backtest/engine/backtester_engine.hpp"
#include "market/data_handler.hpp"
#include "minute_walk.hpp"
#include "platform/base/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <memory>

using namespace qb;

namespace {

constexpr int WARMUP_DAYS = 96;
constexpr int MARGIN_DAYS = 35;
constexpr int64_t STORE_START = 1704067200000;  // 2024-01-01, as the minute walk

// Default strategy with its filters, retest and smart stop on; ML off.
Json run_config() {
  return Json::parse(R"({
    "strategies_config":{"pivot_breakout":{"entry_logic":{"timeframe":"1m","confirm_on_retest":true},
      "level_finding":{"timeframe":"5m"},"retest":{"enabled":true,"within_bars":12}}},
    "filters_enabled":{"adx_filter":true,"adx_m5_filter":true,"hourly_trend_filter":true,
      "daily_trend_filter":true,"adaptive_epsilon":true,"ml_signal_filter":false},
    "advanced_settings":{"smart_stop_loss":{"enabled":true}},
    "position_management":{"break_even_enabled":true,"trailing_stop_enabled":true}})");
}

std::string day_text(int64_t ms) { return frame::format_utc(ms, false).substr(0, 10); }

struct Store {
  Json cfg = run_config();
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::unique_ptr<DataHandler> dh;
  std::string start, end;
  explicit Store(int window_days) {
    log->set_level(spdlog::level::off);
    const int days = window_days + WARMUP_DAYS + MARGIN_DAYS;
    dh = std::make_unique<DataHandler>(cfg, log, system_clock(),
                                       std::filesystem::temp_directory_path() / "qb_backtest_bench");
    dh->symbol_data_m1["BTCUSDT"] = bench_data::minute_walk(static_cast<std::size_t>(days) * 1440);
    dh->symbol_info["BTCUSDT"] = SymbolFilters{0.1, 0.001, 0.001, 1, 3};
    start = day_text(STORE_START + static_cast<int64_t>(WARMUP_DAYS + MARGIN_DAYS) * frame::DAY_MS);
    end = day_text(STORE_START + static_cast<int64_t>(days - 1) * frame::DAY_MS);
  }
};

Store& store(int window_days) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[window_days];
  if (!s) s = std::make_unique<Store>(window_days);
  return *s;
}

BacktestResult run_engine(Store& s, const frame::Frame* prebuilt) {
  BacktesterEngine engine("BTCUSDT", s.start, s.end, s.cfg, *s.dh, nullptr, s.log);
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, prebuilt ? engine.run_backtest_on(*prebuilt) : engine.run_backtest(),
                                   boost::asio::use_future);
  ioc.run();
  return fut.get();
}

void BM_EngineRun(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(s, nullptr).trades.size());
}
BENCHMARK(BM_EngineRun)->Arg(90)->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BarLoop(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const auto frame = s.dh->get_history_signal_frame("BTCUSDT", nullptr, &s.cfg);
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(s, &*frame).trades.size());
}
BENCHMARK(BM_BarLoop)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
