// The context refresh of one AI question over the fake exchange on loopback: the universe
// snapshot of 24 symbols and the micro-context of 4 coins (4 calls each), from empty caches.
// Targets: at most 100 ms wall, at most 8 calls in flight, a 1 ms timer on the same loop never
// more than 10 ms late. Counters: calls per refresh, connections the fake accepted (the client
// opens one only when no idle pooled one is free, so it is the peak of calls in flight; the pool
// holds at most 8 per host), the probe timer's worst lateness.
#include "fakes/fake_exchange.hpp"
#include "platform/base/clock.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include "loop_probe.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

using qb::bench_probe::LoopProbe;
using qb::bench_probe::probe_loop;

void BM_ContextRefreshOneQuestion(benchmark::State& state) {
  // The refresh's freshness and the fake's weight minute both run on this clock; each round
  // moves it past both windows.
  qb::ManualClock clock;
  qb::fakes::FakeExchangeOptions fo;
  fo.clock = &clock;
  qb::fakes::FakeExchange fake(fo);
  fake.start();
  std::vector<std::string> universe;
  for (int i = 0; i < 24; ++i) {
    const std::string s = i == 0 ? std::string("BTCUSDT") : "C" + std::to_string(100 + i) + "USDT";
    fake.set_price(s, i == 0 ? 60000.0 : 1.0 + i);
    universe.push_back(s);
  }
  const std::vector<std::string> coins(universe.begin() + 1, universe.begin() + 5);
  for (const auto& c : coins) fake.set_open_interest(c, 12345.0);

  asio::io_context io;
  qb::FuturesClientOptions o;
  o.futures_base_url = fake.http_base();
  o.spot_base_url = fake.http_base();
  auto client = std::make_shared<qb::FuturesClient>(io.get_executor(), o);

  steady_clock::duration worst_late{0};
  std::size_t calls = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(200));
    qb::RuntimeStore store;
    LoopProbe probe;
    const std::size_t before = fake.requests().size();
    steady_clock::time_point t0 = steady_clock::now(), t1 = t0;
    bool failed = false;
    asio::co_spawn(io,
                   qb::_ai_prefetch_context_caches(store, client, universe, {}, coins, "BTCUSDT", clock),
                   [&](std::exception_ptr e) {
                     t1 = steady_clock::now();
                     failed = e != nullptr;
                     probe.stop = true;
                   });
    asio::co_spawn(io, probe_loop(probe), asio::detached);
    io.restart();
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    worst_late = std::max(worst_late, probe.worst);
    calls += fake.requests().size() - before;
    ++rounds;

    // Every coin's node holds both books, the futures book merged first.
    const qb::Json cache = qb::_ai_store_json(store, qb::ai_context_keys::SYMBOL_RUNTIME_CACHE);
    bool complete = !failed && cache.is_object() && cache.size() == coins.size();
    for (const auto& c : coins) {
      const qb::Json n = complete && cache.contains(c) ? cache[c] : qb::Json();
      complete = complete && n.is_object() && n.value("has_futures_orderbook", false) &&
                 n.value("has_spot_orderbook", false) && n.contains("best_bid") && n["best_bid"] == n["fut_best_bid"];
    }
    // Stored in the coins' order.
    std::size_t k = 0;
    for (auto it = cache.begin(); complete && it != cache.end(); ++it, ++k) complete = it.key() == coins[k];
    const qb::Json snap = qb::_ai_store_json(store, qb::ai_context_keys::UNIVERSE_SNAPSHOT);
    if (!complete || !snap.is_object() || snap.size() != universe.size()) {
      state.SkipWithError("the refresh did not fill every cache");
      break;
    }
  }
  client->close_connection();
  fake.stop();
  state.counters["calls"] = rounds ? static_cast<double>(calls) / static_cast<double>(rounds) : 0.0;
  state.counters["connections"] = static_cast<double>(fake.server().connections_accepted());
  state.counters["timer_late_ms_max"] = qb::bench_probe::worst_ms(worst_late);
}
BENCHMARK(BM_ContextRefreshOneQuestion)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
