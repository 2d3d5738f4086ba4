// The strategy's live candle hook for 20 symbols, one closed minute each: signal frame, level
// cache, signal check (no entry), over `days` of minute history per symbol.
#include "market/data_handler.hpp"
#include "platform/base/clock.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace asio = boost::asio;
using qb::Json;
using qb::frame::MINUTE_MS;

namespace {

constexpr int64_t T0 = 1'740'787'200'000;  // 2025-03-01 00:00 UTC
constexpr int SYMBOLS = 20;

void BM_LiveHookOneMinute(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const int n = days * 1440;
  Json cfg = Json::object();
  cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "5m";
  cfg["strategies_config"]["pivot_breakout"]["5m"]["entry_logic"]["timeframe"] = "5m";
  cfg["strategies_config"]["pivot_breakout"]["5m"]["level_finding"]["timeframe"] = "15m";
  qb::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(T0))};
  const auto cache = std::filesystem::temp_directory_path() / fmt::format("qb_live_hook_bench_{}", ::getpid());
  qb::DataHandler dh(cfg, nullptr, clock, cache);
  std::mt19937 rng(7);
  std::normal_distribution<double> step(0.0, 0.05);
  std::vector<std::string> symbols;
  for (int s = 0; s < SYMBOLS; ++s) {
    const std::string sym = fmt::format("SYM{}USDT", s);
    symbols.push_back(sym);
    std::vector<int64_t> idx(n);
    std::vector<double> o(n), h(n), l(n), c(n), v(n, 10.0);
    double p = 100;
    for (int i = 0; i < n; ++i) {
      idx[i] = T0 + static_cast<int64_t>(i) * MINUTE_MS;
      o[i] = p;
      p = std::max(1.0, p + step(rng));
      c[i] = p;
      h[i] = std::max(o[i], c[i]) + 0.02;
      l[i] = std::min(o[i], c[i]) - 0.02;
    }
    qb::frame::Frame f(idx);
    f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
    dh.symbol_data_m1[sym] = std::move(f);
  }
  qb::PivotBreakoutStrategy strat(cfg, nullptr, false, nullptr, nullptr, &clock);
  strat.data_handler = &dh;
  strat.client_provider = []() -> asio::awaitable<std::shared_ptr<qb::FuturesClient>> { co_return nullptr; };
  strat.order_manager = [](std::shared_ptr<qb::FuturesClient>, qb::SignalRecord,
                           std::shared_ptr<const qb::frame::Frame>) -> asio::awaitable<void> {
    co_return;
  };
  asio::io_context ioc;
  int64_t close = T0 + static_cast<int64_t>(n) * MINUTE_MS - 1;
  for (auto _ : state) {
    clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(close + 1000)));
    for (const std::string& sym : symbols) {
      std::vector<qb::KlineEvent> batch(1);
      batch[0].s = sym;
      batch[0].T = close;
      asio::co_spawn(ioc, strat.on_kline_batch(sym, std::move(batch)), asio::detached);
    }
    ioc.restart();
    ioc.run();
    close += 1;  // a new close time, so no batch is taken for a repeat
  }
  state.counters["signals"] = static_cast<double>(strat._runtime_signals_total);
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
}
BENCHMARK(BM_LiveHookOneMinute)->Arg(1)->Arg(35)->Unit(benchmark::kMillisecond);

}  // namespace
