// The kline loop with 20 traded symbols of 35 days of minute history each: one closed minute for
// every symbol (ingest, the strategy's live hook: signal frame, levels, signal check; no entry),
// and the resident memory they hold.
#include "bot/bot_loops.hpp"
#include "config/config.hpp"
#include "market/data_handler.hpp"
#include "platform/base/memory.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace qb;

namespace {

constexpr std::size_t ROWS = 50'400;  // 35 days of minutes
constexpr int SYMBOLS = 20;
const int64_t START = 1704067200000;

Frame minute_history(std::size_t rows, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int64_t> t(rows);
  for (std::size_t i = 0; i < rows; ++i) t[i] = START + static_cast<int64_t>(i) * frame::MINUTE_MS;
  Frame f(t);
  Column o(rows), h(rows), l(rows), c(rows), v(rows), n(rows);
  double p = 100 + seed;
  for (std::size_t i = 0; i < rows; ++i) {
    o[i] = p;
    p *= std::exp((u(rng) - 0.5) * 0.002);
    c[i] = p;
    h[i] = std::max(o[i], c[i]) * (1 + u(rng) * 0.0005);
    l[i] = std::min(o[i], c[i]) * (1 - u(rng) * 0.0005);
    v[i] = u(rng) * 100;
    n[i] = std::floor(u(rng) * 500);
  }
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v), f.set("n_trades", n);
  return f;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Bot {
  long rss_before = 0;
  Json& cfg = CONFIG();
  std::unique_ptr<DataHandler> dh;
  std::unique_ptr<PivotBreakoutStrategy> strategy;
  std::shared_ptr<RuntimeStore> store = std::make_shared<RuntimeStore>();
  std::shared_ptr<KlineQueue> queue = std::make_shared<KlineQueue>(2000);
  std::vector<std::string> symbols;
  boost::asio::io_context ioc;
  TaskHandle loop;
  int checked = 0;
  int64_t next_open = START + static_cast<int64_t>(ROWS) * frame::MINUTE_MS;

  Bot() {
    tune_allocator_for_frames();
    rss_before = rss_kb();
    cfg = Json::parse(R"({"strategies_config": {"pivot_breakout": {
        "entry_logic": {"timeframe": "1m"}, "level_finding": {"timeframe": "5m"}}},
        "websocket_settings": {"trading_heartbeat_min": 0, "max_processing_lag_sec": 1000000000000}})");
    dh = std::make_unique<DataHandler>(cfg, nullptr, system_clock(),
                                       std::filesystem::temp_directory_path() / "qb_kline_loop_bench");
    // QB_BENCH_FRAME_THREADS=1 measures the one-thread frame build.
    if (const char* e = std::getenv("QB_BENCH_FRAME_THREADS")) dh->signal_frame_threads = std::atoi(e);
    strategy = std::make_unique<PivotBreakoutStrategy>(cfg);
    strategy->data_handler = dh.get();
    // An entry routine that takes nothing: the minute ends with the signal check.
    strategy->order_manager = [](std::shared_ptr<FuturesClient>, SignalRecord, std::shared_ptr<const frame::Frame>) -> boost::asio::awaitable<void> {
      co_return;
    };
    std::set<std::string> active;
    for (int i = 0; i < SYMBOLS; ++i) {
      symbols.push_back("SYM" + std::to_string(i) + "USDT");
      dh->symbol_data_m1[symbols.back()] = minute_history(ROWS, 100 + i);
      active.insert(symbols.back());
    }
    store->set(store_keys::KLINE_QUEUE, queue);
    store->set(store_keys::IS_TRADING, true);
    store->set(store_keys::ACTIVE_TRADING_SYMBOLS, active);
    KlineLoopHooks h;
    h.ingest = [this](const std::string& s, const KlineGroup& g) { dh->on_kline_batch(s, g); };
    // The strategy's live hook (frame, level cache, cooldown, one signal check); no entry routine.
    h.strategy = [this](const std::string& s, const KlineGroup& g) -> boost::asio::awaitable<void> {
      co_await strategy->on_kline_batch(s, g);
      ++checked;
    };
    loop = spawn_task(ioc.get_executor(), kline_data_handler(store, h), "kline_data_handler");
    minute();  // warm: levels built once, as a running bot has them
  }
  ~Bot() {
    loop.cancel();
    while (!loop.done()) ioc.run_one();
  }
  void minute() {
    const int target = checked + SYMBOLS;
    for (const auto& s : symbols) {
      KlineEvent k;
      k.s = s;
      k.t = next_open;
      k.T = next_open + 59'999;
      k.o = k.c = k.h = k.l = 100;
      k.v = 1;
      k.x = true;
      queue->try_put(k);
    }
    next_open += frame::MINUTE_MS;
    while (checked < target) ioc.run_one();
  }
};

Bot& bot() {
  static Bot b;
  return b;
}

void BM_kline_loop_closed_minute_20_symbols(benchmark::State& state) {
  Bot& b = bot();
  for (auto _ : state) b.minute();
  state.counters["rss_mb"] = static_cast<double>(rss_kb()) / 1024.0;
  const auto diag = b.strategy->get_runtime_diagnostics(Json(3));
  state.counters["signals"] = static_cast<double>(diag.signals_total);
  state.counters["skips"] = static_cast<double>(diag.skip_total);
  if (!diag.skip_top.empty()) state.SetLabel("top skip: " + diag.skip_top.front().first);
  state.counters["history_rss_mb"] = static_cast<double>(rss_kb() - b.rss_before) / 1024.0;
}
BENCHMARK(BM_kline_loop_closed_minute_20_symbols)->Unit(benchmark::kMillisecond);

}  // namespace
