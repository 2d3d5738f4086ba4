// The backtest runner over the fake exchange with a past 90-day window wholly in the candle cache
// (t1), and the optimiser ("strategy_only", default space) on one symbol, fresh and answered from
// its evaluation cache; on eight symbols with the loop's longest stall (a 10 ms timer on it); a
// run cancelled while its trials run. The store's request pause is off. Counters: `cpu_s` is the
// whole process's CPU time per iteration, `load` the one-minute load average at the start.
#include "backtest/backtest_runner.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/optimizer/optimizer.hpp"
#include "config/config.hpp"
#include "fakes/fake_exchange.hpp"
#include "loop_probe.hpp"
#include "market/client.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace qb;
namespace fs = std::filesystem;

namespace {

constexpr int64_t CANDLES_FROM = 1696118400000;  // 2023-10-01
constexpr int CANDLE_DAYS = 275;                 // to 2024-07-01
constexpr int64_t NOW = 1719748800000;           // 2024-06-30 12:00 UTC
const std::vector<std::string> EIGHT = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT",
                                        "ADAUSDT", "DOGEUSDT", "LTCUSDT", "LINKUSDT"};

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// The exchange lists the eight symbols with the filters of its BTCUSDT.
Json eight_symbol_info() {
  Json list = Json::array();
  for (const auto& s : EIGHT)
    list.push_back(Json{{"symbol", s}, {"status", "TRADING"}, {"pricePrecision", 2}, {"quantityPrecision", 3},
                        {"filters", Json::parse(R"([{"filterType":"PRICE_FILTER","minPrice":"0.10","tickSize":"0.10"},
                            {"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"},
                            {"filterType":"MIN_NOTIONAL","notional":"100"}])")}});
  return Json{{"symbols", list}};
}

struct Bench {
  fs::path root = fs::temp_directory_path() / ("qb_optimizer_bench_" + std::to_string(::getpid()));
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{NOW}}};
  // The fake's clock moves a minute per history request: with the pause off its per-minute weight
  // limit would trip.
  ManualClock exchange_clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{NOW}}};
  fakes::FakeExchange exchange{[this] {
    fakes::FakeExchangeOptions o;
    o.clock = &exchange_clock;
    return o;
  }()};
  boost::asio::io_context ioc;
  BacktestRunnerEnv env;

  Bench() {
    fs::remove_all(root);
    fs::create_directories(root / "app");
    fs::create_directories(root / "user");
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    reset_config_for_tests();
    atomic_write_file(root / "user" / "config.yaml",
                      "ui:\n  language: ru\n"
                      "strategies_config:\n  pivot_breakout:\n    active_tf: 15m\n"
                      "    entry_logic:\n      timeframe: 15m\n    level_finding:\n      timeframe: 15m\n");
    load_config();
    reset_binance_client_state_for_tests();
    exchange.start();
    exchange.install_env();
    exchange.set_exchange_info(eight_symbol_info());
    for (const auto& sym : EIGHT) exchange.set_generated_klines(sym, "1m", CANDLES_FROM, CANDLE_DAYS * 1440, 100.0);
    env.loop = ioc.get_executor();
    env.clock = &clock;
    env.cache_dir = root / "cache";
    env.request_delay = [this] {
      exchange_clock.advance(std::chrono::minutes(1));
      return 0.0;
    };
    run_window();  // fills the candle cache; the other symbols get a copy (the same candles)
    for (const auto& sym : EIGHT)
      if (sym != "BTCUSDT")
        fs::copy_file(root / "cache" / "BTCUSDT_1m.csv", root / "cache" / (sym + "_1m.csv"),
                      fs::copy_options::overwrite_existing);
  }
  ~Bench() {
    reset_binance_client_state_for_tests();
    exchange.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
    return fut.get();
  }
  BacktestRunOutput run_window() {
    BacktestRunRequest r;
    r.symbols = {"BTCUSDT"};
    r.start_date_str = "2024-03-31";
    r.end_date_str = "2024-06-28";
    r.run_id_for_log = "opt_BTCUSDT_15m_000";
    return run(main_backtest_runner(std::move(r), env));
  }
  optimizer::OptimizerEnv optimizer_env() {
    optimizer::OptimizerEnv e;
    e.runner = make_backtest_runner(env);
    e.trial_executor = backtest_pool().executor();
    e.clock = &clock;
    return e;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_RunnerOneSymbolCached90Days(benchmark::State& state) {
  Bench& b = bench();
  BacktestRunOutput out;
  state.counters["load"] = load_average();
  const double cpu0 = process_cpu_s();
  for (auto _ : state) out = b.run_window();
  state.counters["cpu_s"] = (process_cpu_s() - cpu0) / static_cast<double>(state.iterations());
  state.counters["results"] = static_cast<double>(out.results.size());
  state.counters["trades"] = out.results.empty() ? 0.0 : static_cast<double>(out.results[0].trades.size());
  state.counters["pool"] = static_cast<double>(backtest_pool().threads());
  if (!out.skipped.empty()) state.SetLabel(out.skipped[0].error.substr(0, 200));
}
BENCHMARK(BM_RunnerOneSymbolCached90Days)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// First the fresh search, then the same run again: every trial from the evaluation cache.
void BM_OptimizerOneSymbol(benchmark::State& state) {
  Bench& b = bench();
  const bool again = state.range(0) == 1;
  if (!again) fs::remove_all(b.root / "app" / "optimizer_results");
  Json out;
  state.counters["load"] = load_average();
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    if (!again) {
      state.PauseTiming();
      fs::remove_all(b.root / "app" / "optimizer_results");
      state.ResumeTiming();
    }
    out = b.run(optimizer::main({"BTCUSDT"}, "15m", 90, {}, false, "strategy_only", b.optimizer_env()));
  }
  state.counters["cpu_s"] = process_cpu_s() - cpu0;
  state.counters["ok"] = cfg_truthy(out.value("ok", Json(false))) ? 1.0 : 0.0;
}
BENCHMARK(BM_OptimizerOneSymbol)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Eight symbols at once, fresh (no evaluation cache); `stall_ms` is the worst lateness of a 10 ms
// timer on the loop during the run.
void BM_OptimizerEightSymbols(benchmark::State& state) {
  Bench& b = bench();
  Json out;
  bench_probe::LoopProbe probe;
  probe.period = std::chrono::milliseconds(10);
  state.counters["load"] = load_average();
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(b.root / "app" / "optimizer_results");
    probe = {};
    probe.period = std::chrono::milliseconds(10);
    state.ResumeTiming();
    boost::asio::co_spawn(b.ioc, bench_probe::probe_loop(probe), boost::asio::detached);
    out = b.run(optimizer::main(EIGHT, "15m", 90, {}, false, "strategy_only", b.optimizer_env()));
    probe.stop = true;
    b.ioc.restart();
    b.ioc.run_for(std::chrono::milliseconds(30));  // the probe's last tick
  }
  state.counters["cpu_s"] = process_cpu_s() - cpu0;
  state.counters["stall_ms"] = bench_probe::worst_ms(probe.worst);
  state.counters["pool"] = static_cast<double>(backtest_pool().threads());
  state.counters["cards"] = static_cast<double>(out["payload"].value("results", Json::array()).size());
  state.counters["ok"] = cfg_truthy(out.value("ok", Json(false))) ? 1.0 : 0.0;
}
BENCHMARK(BM_OptimizerEightSymbols)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One symbol, cancelled once its base trial is in the cache and the next trials run: `stop_ms`
// from the cancel to the end of the run; `card` 1 when a card was written, `cached` the entries kept.
void BM_OptimizerCancelled(benchmark::State& state) {
  Bench& b = bench();
  const fs::path cache_file = b.root / "app" / "optimizer_results" / "eval_cache.json";
  const fs::path card_file = b.root / "app" / "optimal_params.json";
  double stop_ms = 0, card = 0, cached = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(b.root / "app" / "optimizer_results");
    fs::remove(card_file);
    state.ResumeTiming();
    auto body = [](optimizer::OptimizerEnv e) -> boost::asio::awaitable<void> {
      std::vector<std::string> symbols{"BTCUSDT"};
      co_await optimizer::main(std::move(symbols), "15m", 90, {}, false, "strategy_only", std::move(e));
    };
    TaskHandle task = spawn_task(b.ioc.get_executor(), body(b.optimizer_env()));
    // The base trial done, then half a second into its coordinate's candidates.
    while (!task.done() && !fs::exists(cache_file)) {
      b.ioc.restart();
      b.ioc.run_one_for(std::chrono::milliseconds(20));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!task.done() && std::chrono::steady_clock::now() < until) {
      b.ioc.restart();
      b.ioc.run_one_for(std::chrono::milliseconds(20));
    }
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    while (!task.done()) {
      b.ioc.restart();
      b.ioc.run_one_for(std::chrono::milliseconds(5));
    }
    stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    card = fs::exists(card_file) ? 1 : 0;
    cached = fs::exists(cache_file) ? static_cast<double>(Json::parse(*read_file(cache_file))["items"].size()) : 0;
  }
  state.counters["stop_ms"] = stop_ms;
  state.counters["card"] = card;
  state.counters["cached"] = cached;
}
BENCHMARK(BM_OptimizerCancelled)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
