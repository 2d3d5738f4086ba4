// One backtest engine over a window of minute candles (history frame build included), the same with
// the ML filter on a model trained by the ML manager, and the bar loop alone over a prebuilt frame.
// Several symbols through run_single_backtest at once on the backtest pool: wall time of 8 against
// one, and the peak resident memory of 20 against 4 (run each memory case in its own process, e.g.
// under `taskset -c 0-4` for 4 workers). One year of minutes for 20 symbols on all cores.
#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/engine/backtester_engine.hpp"
#include "backtest/engine/run_single_backtest.hpp"
#include "market/data_handler.hpp"
#include "minute_walk.hpp"
#include "platform/base/clock.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <variant>
#include <vector>

using namespace qb;

namespace {

constexpr int WARMUP_DAYS = 96;
constexpr int MARGIN_DAYS = 35;
constexpr int TRAIN_WEEKS = 8;                   // the ML model's window, just before the test window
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

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto l = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(spdlog::level::off);
  return l;
}

template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

struct Store {
  Json cfg = run_config();
  std::shared_ptr<spdlog::logger> log = quiet_logger();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qb_backtest_bench_" + std::to_string(::getpid()));
  std::unique_ptr<DataHandler> dh;
  int64_t window_start = 0;
  std::string start, end;
  explicit Store(int window_days) {
    const int days = window_days + WARMUP_DAYS + MARGIN_DAYS;
    dh = std::make_unique<DataHandler>(cfg, log, system_clock(), dir / "cache");
    dh->symbol_data_m1["BTCUSDT"] = bench_data::minute_walk(static_cast<std::size_t>(days) * 1440);
    dh->symbol_info["BTCUSDT"] = SymbolFilters{0.1, 0.001, 0.001, 1, 3};
    window_start = STORE_START + static_cast<int64_t>(WARMUP_DAYS + MARGIN_DAYS) * frame::DAY_MS;
    start = day_text(window_start);
    end = day_text(STORE_START + static_cast<int64_t>(days - 1) * frame::DAY_MS);
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Store& store(int window_days) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[window_days];
  if (!s) s = std::make_unique<Store>(window_days);
  return *s;
}

// The ML filter on, with a model the ML manager trained on the weeks before the window.
struct MlSetup {
  Json cfg;
  std::unique_ptr<MLManager> mgr;
  bool trained = false;
  explicit MlSetup(Store& s) : cfg(s.cfg) {
    cfg["filters_enabled"]["ml_signal_filter"] = true;
    cfg["ml_params"] = Json::parse(R"({"prediction_threshold":0.6,
      "features":["rsi_1h","adx_1h","adx_m5","atr_m1","atr_m5","atr_m15","hourly_pct_change","daily_pct_change",
                  "rvol_m5","impulse_strength","h1_ema_short","h1_ema_long"]})");
    cfg["ml_params"]["models_dir"] = (s.dir / "models").string();
    EffectiveContextHooks hooks;
    hooks.build_context = [](const Json& c, bool cards) { return build_bt_effective_context(c, nullptr, cards); };
    hooks.build_fingerprint = [](const Json& ctx, const std::string& sym) { return build_bt_model_fingerprint(ctx, sym); };
    mgr = std::make_unique<MLManager>(&cfg, s.log, hooks);
    const int64_t train_start = s.window_start - static_cast<int64_t>(TRAIN_WEEKS) * 7 * frame::DAY_MS;
    trained = run_on_loop(mgr->train_for_symbol("BTCUSDT", *s.dh, train_start, s.window_start - 1, "1m", {}, &cfg));
  }
};

MlSetup& ml_setup(int window_days) {
  static std::map<int, std::unique_ptr<MlSetup>> setups;
  auto& m = setups[window_days];
  if (!m) m = std::make_unique<MlSetup>(store(window_days));
  return *m;
}

BacktestResult run_engine(Store& s, const Json& cfg, MLManager* ml, const frame::Frame* prebuilt,
                          BacktesterEngine::ProgressCallback progress = nullptr, Clock* clock = nullptr) {
  BacktesterEngine engine("BTCUSDT", s.start, s.end, cfg, *s.dh, ml, s.log, std::move(progress), clock);
  return run_on_loop(prebuilt ? engine.run_backtest_on(*prebuilt) : engine.run_backtest());
}

void report(benchmark::State& state, const BacktestResult& r) {
  state.counters["trades"] = static_cast<double>(r.trades.size());
  state.counters["ml_signals"] = static_cast<double>(r.ml_total_signals);
  state.counters["ml_rejected"] = static_cast<double>(r.ml_rejected_count);
}

void BM_EngineRun(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  BacktestResult r;
  for (auto _ : state) r = run_engine(s, s.cfg, nullptr, nullptr);
  report(state, r);
}
BENCHMARK(BM_EngineRun)->Arg(90)->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineRunMl(benchmark::State& state) {
  MlSetup& m = ml_setup(static_cast<int>(state.range(0)));
  if (!m.trained) {
    state.SkipWithError("training failed");
    return;
  }
  Store& s = store(static_cast<int>(state.range(0)));
  BacktestResult r;
  for (auto _ : state) r = run_engine(s, m.cfg, m.mgr.get(), nullptr);
  report(state, r);
}
BENCHMARK(BM_EngineRunMl)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BarLoop(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const auto frame = s.dh->get_history_signal_frame("BTCUSDT", nullptr, &s.cfg);
  BacktestResult r;
  for (auto _ : state) r = run_engine(s, s.cfg, nullptr, &*frame);
  report(state, r);
}
BENCHMARK(BM_BarLoop)->Arg(90)->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(3);

// Per-row time of the bar loop over window rows 10,000-20,000 and 120,000-130,000 (frame prebuilt),
// read at the progress reports, which come every five rows when no interval throttles them. The
// thread's CPU time is used, so that other work on the machine does not count.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class SteppingClock : public ManualClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    mono_ += std::chrono::seconds(1);
    return mono_;
  }

 private:
  mutable std::chrono::steady_clock::time_point mono_{};
};

void BM_BarLoopRowRanges(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const auto frame = s.dh->get_history_signal_frame("BTCUSDT", nullptr, &s.cfg);
  constexpr long long marks[] = {10'000, 20'000, 120'000, 130'000};
  double at[4] = {};
  double early = 0, late = 0;
  for (auto _ : state) {
    int seen = 0;
    SteppingClock clock;
    auto progress = [&](SymbolProgress p) -> boost::asio::awaitable<void> {
      while (seen < 4 && p.detail_current && *p.detail_current >= marks[seen]) at[seen++] = thread_cpu_us();
      co_return;
    };
    run_engine(s, s.cfg, nullptr, &*frame, progress, &clock);
    if (seen < 4) {
      state.SkipWithError("window shorter than 130,000 rows");
      return;
    }
    early += (at[1] - at[0]) / 10'000.0;
    late += (at[3] - at[2]) / 10'000.0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_row_10k_20k"] = early / n;
  state.counters["us_per_row_120k_130k"] = late / n;
  state.counters["late_over_early"] = late / early;
}
BENCHMARK(BM_BarLoopRowRanges)->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- several symbols through run_single_backtest ----
constexpr int MULTI_WARMUP_DAYS = 30;
constexpr int MULTI_WINDOW_DAYS = 30;

constexpr int YEAR_DAYS = 365;

// `symbols` symbols of the minute walk each: a window of `window_days` (30 unless given) after 30
// warm-up days.
struct MultiStore {
  Json cfg = run_config();
  std::shared_ptr<spdlog::logger> log = quiet_logger();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qb_backtest_bench_multi_" + std::to_string(::getpid()));
  std::unique_ptr<DataHandler> dh;
  std::vector<std::string> symbols;
  std::string start, end;
  explicit MultiStore(int n, int window_days = MULTI_WINDOW_DAYS) {
    dh = std::make_unique<DataHandler>(cfg, log, system_clock(), dir / "cache");
    const int days = MULTI_WARMUP_DAYS + window_days;
    for (int i = 0; i < n; ++i) {
      symbols.push_back("SYM" + std::to_string(i) + "USDT");
      dh->symbol_data_m1[symbols.back()] = bench_data::minute_walk(static_cast<std::size_t>(days) * 1440);
      dh->symbol_info[symbols.back()] = SymbolFilters{0.1, 0.001, 0.001, 1, 3};
    }
    start = day_text(STORE_START + static_cast<int64_t>(MULTI_WARMUP_DAYS) * frame::DAY_MS);
    end = day_text(STORE_START + static_cast<int64_t>(days - 1) * frame::DAY_MS);
    cfg["backtest_settings"]["ml_models_dir"] = (dir / "models").string();
  }
  ~MultiStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Every symbol's run started at once on one loop; the trades of all.
  std::size_t run_all() {
    boost::asio::io_context ioc;
    std::size_t trades = 0, failed = 0;
    for (const auto& sym : symbols)
      boost::asio::co_spawn(ioc, run_single_backtest(sym, start, end, *dh, cfg, cfg, log),
                            [&](std::exception_ptr e, SingleBacktestOutcome o) {
                              if (const auto* r = e ? nullptr : std::get_if<BacktestResult>(&o)) trades += r->trades.size();
                              else ++failed;
                            });
    ioc.run();
    return failed ? 0 : trades;
  }
};

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long current_rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Wall time of `symbols` symbols run at once (the work is on the pool's threads).
void BM_SingleBacktestSymbols(benchmark::State& state) {
  MultiStore s(static_cast<int>(state.range(0)));
  std::size_t trades = 0;
  for (auto _ : state) trades = s.run_all();
  if (trades == 0) state.SkipWithError("a symbol's run failed or traded nothing");
  state.counters["workers"] = static_cast<double>(backtest_pool().threads());
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_SingleBacktestSymbols)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Peak resident memory of one process running `symbols` symbols at once: run each case alone.
void BM_SingleBacktestPeakMemory(benchmark::State& state) {
  MultiStore s(static_cast<int>(state.range(0)));
  const long with_store = current_rss_kb();
  std::size_t trades = 0;
  for (auto _ : state) trades = s.run_all();
  if (trades == 0) state.SkipWithError("a symbol's run failed or traded nothing");
  state.counters["workers"] = static_cast<double>(backtest_pool().threads());
  state.counters["store_rss_mb"] = static_cast<double>(with_store) / 1024.0;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_SingleBacktestPeakMemory)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One year of minutes for `symbols` symbols at once, on all the pool's workers (wall time).
void BM_SingleBacktestYear(benchmark::State& state) {
  MultiStore s(static_cast<int>(state.range(0)), YEAR_DAYS);
  std::size_t trades = 0;
  for (auto _ : state) trades = s.run_all();
  if (trades == 0) state.SkipWithError("a symbol's run failed or traded nothing");
  const double rows = static_cast<double>(state.range(0)) * YEAR_DAYS * 1440.0;
  state.counters["workers"] = static_cast<double>(backtest_pool().threads());
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  state.counters["rows_per_s"] = benchmark::Counter(rows * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleBacktestYear)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
