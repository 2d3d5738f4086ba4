// Composition of the effective backtest configuration, as the ML manager does on every threshold lookup.
#include "backtest/bt_effective_config.hpp"
#include "bt_config_fixture.hpp"

#include <benchmark/benchmark.h>

#include <string>

using qb::Json;
using qb::bench_data::realistic_config;
using qb::bench_data::tf_branch;

namespace {

void BM_BuildContext_NoOverrides(benchmark::State& state) {
  const Json cfg = realistic_config();
  for (auto _ : state) benchmark::DoNotOptimize(qb::build_bt_effective_context(cfg, nullptr));
}
BENCHMARK(BM_BuildContext_NoOverrides)->Unit(benchmark::kMicrosecond);

void BM_BuildContext_WizardOverrides(benchmark::State& state) {
  const Json cfg = realistic_config();
  const Json ov = Json::parse(R"({
    "strategies_config": {"pivot_breakout": {"active_tf": "15m", "15m": {"ml_infer": {"threshold": 0.62}},
                                             "retest": {"enabled": false}}},
    "filters_enabled": {"adx_h1": false, "daily_change": true},
    "risk_management": {"risk_mode": "amount", "risk_amount": 20},
    "ml_params": {"training_data_weeks": 12},
    "leverage": 5
  })");
  for (auto _ : state) benchmark::DoNotOptimize(qb::build_bt_effective_context(cfg, ov));
}
BENCHMARK(BM_BuildContext_WizardOverrides)->Unit(benchmark::kMicrosecond);

// Reference: one deep copy of the same configuration (a composition makes and frees two, plus smaller ones).
void BM_CopyConfig(benchmark::State& state) {
  const Json cfg = realistic_config();
  for (auto _ : state) {
    Json copy = cfg;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConfig)->Unit(benchmark::kMicrosecond);

void BM_StableHash_Branch(benchmark::State& state) {
  const Json branch = tf_branch("5m", 0.6);
  for (auto _ : state) benchmark::DoNotOptimize(qb::stable_hash(branch));
}
BENCHMARK(BM_StableHash_Branch)->Unit(benchmark::kMicrosecond);

}  // namespace
