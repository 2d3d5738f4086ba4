// The convergence check's comparison for 20 tracked positions (each with its stop, its
// take-profit and a stale second stop) and 200 open orders across 30 symbols, some of them
// someone else's or left on flat symbols. Target: at most 1 ms.
#include "trading/reconcile/convergence.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

namespace {

struct Fixture {
  qb::ExchangeSnapshot ex;
  qb::BotView bot;
};

Fixture make_fixture(int positions, int orders) {
  Fixture f;
  f.ex.all_orders_read = true;
  int64_t id = 1;
  auto order = [&](const std::string& sym, const std::string& type, const std::string& cid, double px, double qty) {
    qb::ExchangeOrder o;
    o.symbol = sym;
    o.id = id++;
    o.algo = true;
    o.type = type;
    o.side = "SELL";
    o.reduce_only = true;
    o.stop_price = px;
    o.qty = qty;
    o.client_id = cid;
    f.ex.orders.push_back(o);
    return o.id;
  };
  for (int i = 0; i < positions; ++i) {
    const std::string sym = fmt::format("C{:03}USDT", i);
    f.ex.positions.push_back(qb::ExchangePosition{sym, 1.0, 100.0, 101.0});
    qb::TrackedPosition p;
    p.key = sym + "_1";
    p.symbol = sym;
    p.qty = 1.0;
    p.stop_price = 99.0;
    p.stop_client_id = fmt::format("QK_{}_SL_{}", sym, i);
    p.stop_id = order(sym, "STOP_MARKET", p.stop_client_id, 99.0, 1.0);
    p.tp_price = 110.0;
    p.tp_id = order(sym, "TAKE_PROFIT_MARKET", fmt::format("QK_{}_T", sym), 110.0, 1.0);
    order(sym, "STOP_MARKET", fmt::format("QK_{}_S", sym), 95.0, 1.0);  // the stop before a move
    p.intent_id = fmt::format("i{}", i);
    f.bot.steps[sym] = 0.001;
    f.bot.positions.push_back(p);
  }
  for (int i = 0; static_cast<int>(f.ex.orders.size()) < orders; ++i) {
    const std::string sym = fmt::format("C{:03}USDT", i % (positions + 10));
    order(sym, i % 3 ? "LIMIT" : "STOP_MARKET", i % 2 ? fmt::format("web_{}", i) : fmt::format("QK_{}_X{}", sym, i),
          90.0 + i % 7, 0.5);
  }
  return f;
}

void BM_Converge(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  qb::ConvergeSettings st;
  st.now_ms = 1'760'000'000'000;
  for (auto _ : state) {
    auto actions = qb::converge(f.ex, f.bot, st);
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_Converge)->Args({20, 200})->Unit(benchmark::kMicrosecond);

}  // namespace
