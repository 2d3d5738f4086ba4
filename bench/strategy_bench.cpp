// The strategy's timeframe columns and level rebuilds over a symbol's minute history.
#include "market/data_handler.hpp"
#include "minute_walk.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <random>

using namespace qb;

namespace {

constexpr std::size_t ROWS = 50'400;  // 35 days of minutes

Frame minute_history(std::size_t rows) { return bench_data::minute_walk(rows); }

struct Data {
  Json cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
      "entry_logic": {"timeframe": "1m"}, "level_finding": {"timeframe": "5m"}}}})");
  Frame m1 = minute_history(ROWS);
  SignalFrame live, history;
  Data() {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "qb_strategy_bench";
    DataHandler dh(cfg, nullptr, system_clock(), dir);
    dh.symbol_data_m1["BTCUSDT"] = m1;
    live = *dh.get_full_history_for_signal("BTCUSDT");
    history = *dh.get_history_signal_frame("BTCUSDT");
  }
};

Data& data() {
  static Data d;
  return d;
}

// Entry-timeframe columns of the live signal frame (held columns: a view).
void BM_ensure_tf_columns_signal_frame(benchmark::State& state, const char* tf) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  for (auto _ : state) {
    auto v = s._ensure_tf_columns_with_atr(d.live, tf);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_ensure_tf_columns_signal_frame, 1m, "1m")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ensure_tf_columns_signal_frame, 5m, "5m")->Unit(benchmark::kMicrosecond);

// Plain minute candles: resampled into 5-minute bars, filled forward, ATR computed.
void BM_ensure_tf_columns_resampled(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  for (auto _ : state) {
    auto v = s._ensure_tf_columns_with_atr(d.m1, "5m");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ensure_tf_columns_resampled)->Unit(benchmark::kMicrosecond);

// Signal frame rows with no ATR column of the timeframe (ATR over all 50,400 rows).
void BM_ensure_tf_columns_atr_computed(benchmark::State& state) {
  Data& d = data();
  Frame f = d.live.select({"open_m30", "high_m30", "low_m30", "close_m30", "volume_m30"});
  PivotBreakoutStrategy s(d.cfg);
  for (auto _ : state) {
    auto v = s._ensure_tf_columns_with_atr(f, "30m");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ensure_tf_columns_atr_computed)->Unit(benchmark::kMicrosecond);

// The whole frame collapsed to its 10,080 five-minute bars.
void BM_ensure_tf_columns_collapse_all(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  for (auto _ : state) {
    auto v = s._ensure_tf_columns_with_atr(d.live, "5m", true);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ensure_tf_columns_collapse_all)->Unit(benchmark::kMicrosecond);

// One forced level rebuild for one symbol and timeframe on the look-ahead-free history frame,
// at rows ending at the given position (the backtest's and the replay's access).
void BM_level_rebuild(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  const std::size_t end = static_cast<std::size_t>(state.range(0));
  const FrameRows rows(d.history, 0, end);
  for (auto _ : state) {
    bool ok = s._ensure_levels_cached("BTCUSDT", rows, "5m", true);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(s._levels_cache["BTCUSDT"]["5m"].source);
}
BENCHMARK(BM_level_rebuild)->Arg(ROWS)->Arg(ROWS / 2)->Arg(5'000)->Unit(benchmark::kMicrosecond);

// Rebuilds walking through the frame, a new end row each time.
void BM_level_rebuild_walk(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  std::size_t end = 2'000;
  for (auto _ : state) {
    bool ok = s._ensure_levels_cached("BTCUSDT", FrameRows(d.history, 0, end), "5m", true);
    benchmark::DoNotOptimize(ok);
    end = end + 97 < ROWS ? end + 97 : 2'000;
  }
}
BENCHMARK(BM_level_rebuild_walk)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The level bars of one rebuild: the last buckets of the rows, collapsed.
void BM_level_bars(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  const FrameRows rows(d.history, 0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = s._ensure_tf_columns_with_atr(rows, "5m", true, "BTCUSDT@5m", 96);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_level_bars)->Arg(ROWS)->Arg(5'000)->Unit(benchmark::kMicrosecond);

// The finder alone on those bars.
void BM_find_levels(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  const FrameRows rows(d.history, 0, static_cast<std::size_t>(state.range(0)));
  auto v = s._ensure_tf_columns_with_atr(rows, "5m", true, {}, 96);
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = s._find_significant_levels(*v, "BTCUSDT", "5m");
    n = r.support.size() + r.resistance.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["levels"] = static_cast<double>(n);
}
BENCHMARK(BM_find_levels)->Arg(ROWS)->Arg(5'000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The breakout scan, epsilon gate and classic chain on the live frame's last row, levels cached.
void BM_scan_gates_live(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg);
  s._ensure_levels_cached("BTCUSDT", d.live, "5m", true);
  const LevelLists lv = s._get_levels_for_symbol("BTCUSDT", "5m");
  const FrameRows rows(d.live);
  const double lvl = lv.resistance.empty() ? 40000 : lv.resistance.front().price;
  for (auto _ : state) {
    s._active_setups.clear();
    s._last_breakout_bar.clear();
    s._cooldown_until.clear();
    s._check_for_breakouts(rows, lv.support, lv.resistance, "BTCUSDT", "1m", &d.cfg);
    bool e = s._apply_adaptive_epsilon_filter(rows.tail(1), lvl, "BUY", "BTCUSDT", "1m", d.cfg);
    bool f = s._apply_filters(rows, "BUY", "BTCUSDT", &d.cfg);
    benchmark::DoNotOptimize(e), benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_scan_gates_live)->Unit(benchmark::kMicrosecond);

// The scan on every row of a 318,000-row minute history (the replay's access), levels fixed.
void BM_scan_replay(benchmark::State& state) {
  Data& d = data();
  static const Frame big = minute_history(318'000);
  PivotBreakoutStrategy s(d.cfg);
  std::vector<LevelRecord> res, sup;
  for (int k = -20; k <= 20; ++k) {
    LevelRecord r;
    r.price = 40000 * (1 + 0.01 * k);
    (k >= 0 ? res : sup).push_back(r);
  }
  for (auto _ : state) {
    s._active_setups.clear(), s._last_breakout_bar.clear(), s._cooldown_until.clear();
    for (std::size_t end = 2; end <= big.size(); ++end) s._check_for_breakouts(FrameRows(big, 0, end), sup, res, "BTCUSDT", "1m", &d.cfg);
  }
  state.SetLabel(std::to_string(s._runtime_skip_total) + " skips");
}
BENCHMARK(BM_scan_replay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// A strategy logger that writes nothing, at info (debug lines off, as a run without debug
// logging) or at trace (every debug line formatted).
std::shared_ptr<spdlog::logger> quiet_logger(bool debug) {
  auto l = std::make_shared<spdlog::logger>("strategy_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(debug ? spdlog::level::trace : spdlog::level::info);
  return l;
}

// check_signal on the live 50,400-row frame with levels cached (no new level bar between calls);
// debug lines off (arg 0) or on (arg 1).
void BM_check_signal_live(benchmark::State& state) {
  Data& d = data();
  PivotBreakoutStrategy s(d.cfg, nullptr, false, quiet_logger(state.range(0) == 1));
  s.check_signal(d.live, "BTCUSDT", &d.cfg, false);
  for (auto _ : state) {
    s._cooldown_until.clear();
    auto r = s.check_signal(d.live, "BTCUSDT", &d.cfg, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_check_signal_live)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// check_signal on every row of a 318,000-row history frame, as the backtest calls it; debug
// lines off (first arg 0) or on (1); the configuration frozen for the replay (second arg 1) or
// resolved on every row (0).
void BM_check_signal_replay(benchmark::State& state) {
  Data& d = data();
  static const SignalFrame hist = [&] {
    DataHandler dh(d.cfg, nullptr, system_clock(), std::filesystem::temp_directory_path() / "qb_strategy_bench");
    dh.symbol_data_m1["BTCUSDT"] = minute_history(318'000);
    return *dh.get_history_signal_frame("BTCUSDT");
  }();
  long long signals = 0;
  for (auto _ : state) {
    PivotBreakoutStrategy s(d.cfg, nullptr, false, quiet_logger(state.range(0) == 1));
    std::optional<PivotBreakoutStrategy::FrozenConfigScope> frozen;
    if (state.range(1) == 1) frozen.emplace(s, d.cfg);
    for (std::size_t end = 50; end <= hist.size(); ++end) signals += s.check_signal(FrameRows(hist, 0, end), "BTCUSDT", &d.cfg, true).has_value();
  }
  state.SetLabel(std::to_string(hist.size()) + " rows, " + std::to_string(signals) + " signals");
}
BENCHMARK(BM_check_signal_replay)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
