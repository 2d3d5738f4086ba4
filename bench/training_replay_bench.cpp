// The training replay of the pivot-breakout strategy over minute histories (four weeks, and four
// times that to show it linear), and a full training of four weeks on its raw signals.
#include "market/data_handler.hpp"
#include "minute_walk.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <unistd.h>

using namespace qb;

namespace {

constexpr std::size_t FOUR_WEEKS = 40'320;

struct Data {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qb_replay_bench_" + std::to_string(::getpid()));
  std::shared_ptr<spdlog::logger> log = [] {
    auto l = std::make_shared<spdlog::logger>("replay_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::info);
    return l;
  }();
  // Entry on 1m with retest confirmation, levels on 5m; model parameters at their defaults.
  Json cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
      "entry_logic": {"timeframe": "1m"}, "level_finding": {"timeframe": "5m"}}},
      "ml_params": {"features": ["rsi_1h", "adx_1h", "adx_m5", "atr_m1", "atr_m5", "atr_m15", "hourly_pct_change",
                                 "daily_pct_change", "rvol_m5", "impulse_strength", "h1_ema_short", "h1_ema_long"]}})");
  std::map<std::size_t, frame::Frame> histories;
  Data() { cfg["ml_params"]["models_dir"] = (dir / "models").string(); }
  ~Data() { std::filesystem::remove_all(dir); }
  const frame::Frame& history(std::size_t rows) {
    auto it = histories.find(rows);
    if (it != histories.end()) return it->second;
    DataHandler dh(cfg, log, system_clock(), dir / "cache");
    const frame::Frame m1 = bench_data::minute_walk(rows);
    return histories[rows] = *dh.get_history_signal_frame("BTCUSDT", &m1, &cfg);
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_TrainingReplay(benchmark::State& state) {
  Data& d = data();
  const frame::Frame& h = d.history(static_cast<std::size_t>(state.range(0)));
  std::size_t signals = 0;
  for (auto _ : state) {
    Json cfg = d.cfg;
    PivotBreakoutStrategy s(cfg, nullptr, true, d.log);
    signals = s.generate_all_signals_for_training(h, "BTCUSDT", &cfg).size();
  }
  state.counters["signals"] = static_cast<double>(signals);
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(h.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrainingReplay)->Arg(FOUR_WEEKS)->Arg(4 * FOUR_WEEKS)->Unit(benchmark::kMillisecond)->Iterations(3);

// Replay, features, labels, 300 boosting rounds, files: the whole training run of one symbol.
void BM_TrainFourWeeksOnReplay(benchmark::State& state) {
  Data& d = data();
  const frame::Frame& h = d.history(FOUR_WEEKS);
  MLManager mgr(&d.cfg, d.log);
  for (auto _ : state) {
    const bool ok = mgr._run_training_sync("BTCUSDT", h, "1m", {}, d.cfg, d.cfg["ml_params"], 2.0).ok;
    if (!ok) state.SkipWithError("training failed");
  }
  const Json pass = mgr.get_last_train_meta("BTCUSDT", "1m");
  state.counters["raw_signals"] = pass.value("n_raw_signals", 0.0);
  state.counters["train_rows"] = pass.value("n_train_rows", 0.0);
}
BENCHMARK(BM_TrainFourWeeksOnReplay)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
