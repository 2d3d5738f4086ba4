// One coin's context lookup with a full store: 600 coin nodes in the micro-context cache and a
// 600-ticker raw snapshot. Target: market node lookup plus both scored searches at most 1 ms.
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_lookup.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void fill(qb::RuntimeStore& store) {
  qb::Json cache = qb::Json::object();
  qb::Json raw = qb::Json::array();
  for (int i = 0; i < 600; ++i) {
    const std::string s = "C" + std::to_string(1000 + i) + "USDT";
    cache[s] = {{"symbol", s},          {"fut_best_bid", 1.0 + i}, {"fut_best_ask", 1.1 + i},
                {"has_fut_orderbook", true}, {"markPrice", 1.05 + i},  {"fundingRate", 0.0001},
                {"openInterest", 1000 + i},  {"_fetched_at_ts", 1.7e9}};
    raw.push_back({{"symbol", s}, {"lastPrice", std::to_string(1.0 + i)}, {"priceChangePercent", "1.5"},
                   {"highPrice", "2"}, {"lowPrice", "1"}, {"quoteVolume", "123456.7"}});
  }
  store.set<qb::Json>(qb::ai_context_keys::SYMBOL_RUNTIME_CACHE, cache);
  store.set<qb::Json>(qb::ai_context_keys::UNIVERSE_SNAPSHOT_RAW, raw);
}

void BM_CoinLookupAndScoredSearches(benchmark::State& state) {
  qb::RuntimeStore store;
  fill(store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::_extract_symbol_market_snapshot(store, "C1599USDT"));
    benchmark::DoNotOptimize(qb::_extract_symbol_orderbook_context(store, "C1599USDT"));
    benchmark::DoNotOptimize(qb::_extract_symbol_onchain_context(store, "C1599USDT"));
  }
}
BENCHMARK(BM_CoinLookupAndScoredSearches)->Unit(benchmark::kMicrosecond);

void BM_MarketContextSummary(benchmark::State& state) {
  qb::RuntimeStore store;
  fill(store);
  for (auto _ : state) benchmark::DoNotOptimize(qb::_build_ai_market_context_summary(&store));
}
BENCHMARK(BM_MarketContextSummary)->Unit(benchmark::kMicrosecond);

}  // namespace
