// Trade entry latency: a closed candle's signal record handed to place_trade until the MARKET
// entry request reaches the exchange (gates, open-orders reads, trade parameters, filters,
// position, bracket and balance reads, reuse check, intent journal row, phase-one notice).
// The fake exchange on loopback answers at once; no AI guard. Manual time per entry, median wanted.
// Run on one core: taskset -c 0 build/bench/place_trade_bench
#include "accounting/position_tracker.hpp"
#include "fakes/fake_exchange.hpp"
#include "market/client.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace qb;
namespace fs = std::filesystem;

void run_entries(benchmark::State& state, bool journal) {
  fakes::FakeExchange fake;
  fake.start();
  fake.install_env();
  fake.set_price("ETHUSDT", 100.0);
  std::atomic<int64_t> received_ns{0};
  // The entry ends at the exchange's answer: a refusal keeps every iteration a fresh entry.
  fake.add_route("POST", "/fapi/v1/order", [&](const net::ServerRequest&, fakes::FakeExchange&) {
    received_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return fakes::FakeExchange::error_response(-1000, "bench stop");
  });
  set_dotenv_loader(nullptr);
  reset_binance_client_state_for_tests();
  const fs::path dir = fs::temp_directory_path() / ("qb_bench_place_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Json cfg = {{"runtime", {{"intent_db_path", (dir / "intents.sqlite3").string()}}},
              {"symbol_info",
               {{"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"minQty", "0.001"}, {"pricePrecision", 2}}}}},
              {"risk_management", {{"risk_amount", 10}, {"trade_cooldown_minutes", 0}}},
              {"transaction_costs", {{"commission_rate", 0.0004}}},
              {"leverage", 10},
              {"ai_assistant", {{"trade_guard", {{"rejected_signal_observer", {{"enabled", false}}}}}}}};
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  PositionTracker tracker(cfg, logger);
  OrderManager om(nullptr, &tracker, &cfg, logger);
  om.set_gpt_guard(nullptr);
  if (!journal) om.journal().set_store(nullptr);
  boost::asio::io_context ioc;
  auto run = [&](boost::asio::awaitable<void> aw) {
    auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    fut.get();
  };
  int64_t bar = 1'718'000'000'000LL;
  for (auto _ : state) {
    bar += 60'000;
    Json sig = {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"price", 100.0}, {"stop_loss_price", 98.0},
                {"entry_tf", "1m"},    {"bar_ts", bar},  {"timestamp", bar}};
    received_ns = 0;
    fake.set_used_weight_1m(0);  // thousands of entries a minute: the exchange's weight limit is not measured here
    const auto t0 = std::chrono::steady_clock::now();
    run(om.place_trade(nullptr, std::move(sig)));
    if (received_ns == 0) {
      state.SkipWithError("no market order reached the exchange");
      break;
    }
    const auto took = std::chrono::nanoseconds(received_ns.load() - t0.time_since_epoch().count());
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    LOG_QUEUE.clear();
  }
  run(om._close_shared_client());
  run(close_binance_client());
  fake.stop();
  fs::remove_all(dir);
}

// As the bot runs: the intent row is committed (WAL, one open connection) before the order.
void BM_SignalToMarketOrderRequest(benchmark::State& state) { run_entries(state, true); }
// The same path without the journal: what the entry code itself costs.
void BM_SignalToMarketOrderRequestNoJournal(benchmark::State& state) { run_entries(state, false); }

}  // namespace

BENCHMARK(BM_SignalToMarketOrderRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SignalToMarketOrderRequestNoJournal)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
