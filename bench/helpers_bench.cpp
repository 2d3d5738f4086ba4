#include "runtime/helpers.hpp"

#include <benchmark/benchmark.h>

static void BM_AdjustPrice(benchmark::State& state) {
  double p = 27123.4567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::adjust_price(p, 0.1, "floor"));
    p += 0.013;
  }
}
BENCHMARK(BM_AdjustPrice);

static void BM_RoundStepSize(benchmark::State& state) {
  double q = 0.123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::round_step_size(q, 0.001));
    q += 0.0001;
  }
}
BENCHMARK(BM_RoundStepSize);
