#include "accounting/statistics.hpp"

#include "platform/base/clock.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int64_t T0 = 1'740'787'200;  // 2025-03-01 00:00 UTC

// The generated files, removed at exit.
struct Files {
  std::map<int, fs::path> by_rows;
  ~Files() {
    std::error_code ec;
    for (const auto& [n, p] : by_rows) fs::remove(p, ec);
  }
};

// A history file of `n` closed trades spread over March 2025, a few symbols, both sides.
const fs::path& history(int n) {
  static Files files;
  auto it = files.by_rows.find(n);
  if (it != files.by_rows.end()) return it->second;
  fs::path p = fs::temp_directory_path() / fmt::format("qb_trade_history_bench_{}_{}.csv", ::getpid(), n);
  std::ofstream out(p, std::ios::binary);
  out << "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,exit_kind,quantity\n";
  const char* symbols[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "BNBUSDT", "ADAUSDT", "LINKUSDT"};
  const int64_t span = 29 * 86400;
  for (int i = 0; i < n; ++i) {
    // Appended as positions close: in time order, with every 50th row a little late.
    const int64_t exit = T0 + static_cast<int64_t>(i) * span / n - (i % 50 == 0 ? 3600 : 0);
    const int64_t entry = exit - 600 - (i % 50) * 60;
    const double pnl = ((i * 37) % 200 - 90) / 10.0;
    out << symbols[i % 8] << ',' << (i % 3 ? "BUY" : "SELL") << ','
        << qb::format_iso_utc(qb::from_epoch_seconds(static_cast<double>(entry))) << ',' << 100.0 + i % 97 << ','
        << qb::format_iso_utc(qb::from_epoch_seconds(static_cast<double>(exit) + 0.25)) << ',' << 101.5 + i % 89
        << ',' << pnl << ',' << (pnl >= 0 ? "TP" : "SL") << ',' << 1'000'000 + i << ",5m," << (pnl >= 0 ? "tp" : "sl")
        << ',' << 0.001 * (1 + i % 10) << '\n';
  }
  return files.by_rows.emplace(n, p).first->second;
}

void BM_ReadHistory(benchmark::State& state) {
  const fs::path& p = history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qb::_robust_read_history(p));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadHistory)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MonthReport(benchmark::State& state) {
  const fs::path& p = history(static_cast<int>(state.range(0)));
  qb::ManualClock clock(qb::from_epoch_seconds(static_cast<double>(T0 + 30 * 86400)));
  for (auto _ : state) benchmark::DoNotOptimize(qb::generate_statistics_report("month", std::nullopt, p, clock, "UTC"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MonthReport)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
