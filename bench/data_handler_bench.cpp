// Signal frame builds over a symbol's minute history.
#include "market/data_handler.hpp"
#include "platform/base/memory.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>

using namespace qb;

namespace {

Frame minute_history(std::size_t rows) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int64_t> t(rows);
  const int64_t start = 1704067200000 + 17 * frame::MINUTE_MS;
  for (std::size_t i = 0; i < rows; ++i) t[i] = start + static_cast<int64_t>(i) * frame::MINUTE_MS;
  Frame f(t);
  Column o(rows), h(rows), l(rows), c(rows), v(rows), n(rows);
  double p = 40000;
  for (std::size_t i = 0; i < rows; ++i) {
    o[i] = p;
    p *= std::exp((u(rng) - 0.5) * 0.002);
    c[i] = p;
    h[i] = std::max(o[i], c[i]) * (1 + u(rng) * 0.0005);
    l[i] = std::min(o[i], c[i]) * (1 - u(rng) * 0.0005);
    v[i] = u(rng) * 100;
    n[i] = std::floor(u(rng) * 500);
  }
  f.set("open", o);
  f.set("high", h);
  f.set("low", l);
  f.set("close", c);
  f.set("volume", v);
  f.set("n_trades", n);
  return f;
}

struct Fixture {
  // The bot's allocator settings (QB_BENCH_MALLOC_TUNED=0 measures glibc's defaults).
  Fixture() {
    const char* e = std::getenv("QB_BENCH_MALLOC_TUNED");
    if (!e || std::string(e) != "0") {
      tune_allocator_for_frames();
    }
  }
  Json cfg = Json::object();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qb_dh_bench";
  DataHandler dh{cfg, nullptr, system_clock(), dir};
};

// Rows, threads of the build (0: the default).
void BM_get_full_history_for_signal(benchmark::State& state) {
  Fixture fx;
  fx.dh.symbol_data_m1["BTCUSDT"] = minute_history(static_cast<std::size_t>(state.range(0)));
  fx.dh.signal_frame_threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto f = fx.dh.get_full_history_for_signal("BTCUSDT");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_get_full_history_for_signal)->Args({50400, 1})->Args({50400, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_history_signal_frame(benchmark::State& state) {
  Fixture fx;
  fx.dh.symbol_data_m1["BTCUSDT"] = minute_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto f = fx.dh.get_history_signal_frame("BTCUSDT");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_history_signal_frame)->Arg(318000)->Unit(benchmark::kMillisecond);

void BM_ingest_closed_candle(benchmark::State& state) {
  Fixture fx;
  fx.dh.symbol_data_m1["BTCUSDT"] = minute_history(50400);
  int64_t t = fx.dh.symbol_data_m1["BTCUSDT"].index().back();
  for (auto _ : state) {
    t += frame::MINUTE_MS;
    fx.dh.on_kline("BTCUSDT", KlineEvent{"BTCUSDT", t, t + 59999, "1m", 0, 0, 1, 2, 0.5, 1.5, 3, 4, true});
  }
}
BENCHMARK(BM_ingest_closed_candle);

}  // namespace
