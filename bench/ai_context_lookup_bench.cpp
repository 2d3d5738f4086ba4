// One coin's context lookup with a full store: 600 coin nodes in the micro-context cache (each
// merged from exchange-shaped book, premium-index and open-interest replies) and a 600-ticker raw
// snapshot with its normalised copies. Targets: market node lookup plus both scored searches at
// most 1 ms; all AI caches together at most 8 MiB (live heap bytes the store holds).
#include "market/market_scanner.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_lookup.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {
std::atomic<long long> g_heap_live{0};
}  // namespace

// Live heap bytes of the process, to weigh the caches.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_heap_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kCoins = 600;

std::string coin(int i) { return "C" + std::to_string(1000 + i) + "USDT"; }

std::string num(double v) { return std::to_string(v); }

qb::Json depth_reply(double mid) {
  qb::Json bids = qb::Json::array(), asks = qb::Json::array();
  for (int k = 1; k <= 20; ++k) {
    bids.push_back(qb::Json::array({num(mid * (1 - 0.0001 * k)), num(10.0 + k)}));
    asks.push_back(qb::Json::array({num(mid * (1 + 0.0001 * k)), num(12.0 + k)}));
  }
  return {{"lastUpdateId", 123456789}, {"E", 1700000000000}, {"T", 1700000000000}, {"bids", bids}, {"asks", asks}};
}

qb::Json coin_node(int i) {
  const std::string s = coin(i);
  const double mid = 1.0 + i;
  qb::Json node = {{"symbol", s}};
  qb::_ai_merge_orderbook_digest(node, "fut", qb::_ai_parse_orderbook_payload(depth_reply(mid)));
  qb::_ai_merge_orderbook_digest(node, "spot", qb::_ai_parse_orderbook_payload(depth_reply(mid * 1.0002)));
  qb::_ai_merge_premium_index(node, s,
                              {{"symbol", s}, {"markPrice", num(mid)}, {"indexPrice", num(mid)},
                               {"estimatedSettlePrice", num(mid)}, {"lastFundingRate", "0.00010000"},
                               {"interestRate", "0.00010000"}, {"nextFundingTime", 1700006400000},
                               {"time", 1700000000000}});
  qb::_ai_merge_open_interest(node, {{"openInterest", num(1000.0 + i)}, {"symbol", s}, {"time", 1700000000000}});
  node["_fetched_at_ts"] = 1.7e9 + i;
  return node;
}

qb::Json ticker(int i) {
  const double p = 1.0 + i;
  return {{"symbol", coin(i)},        {"priceChange", num(p * 0.015)}, {"priceChangePercent", "1.500"},
          {"weightedAvgPrice", num(p)}, {"lastPrice", num(p)},           {"lastQty", "12"},
          {"openPrice", num(p * 0.985)}, {"highPrice", num(p * 1.03)},   {"lowPrice", num(p * 0.97)},
          {"volume", "987654"},          {"quoteVolume", "123456789.12"}, {"openTime", 1699913600000},
          {"closeTime", 1699999999999},  {"firstId", 1000 + i},          {"lastId", 90000 + i},
          {"count", 88000}};
}

// Every AI cache filled: coin nodes, the raw tickers and the normalised universe/market snapshot.
void fill(qb::RuntimeStore& store) {
  qb::Json cache = qb::Json::object();
  qb::Json raw = qb::Json::array();
  std::vector<std::string> symbols;
  for (int i = 0; i < kCoins; ++i) {
    cache[coin(i)] = coin_node(i);
    raw.push_back(ticker(i));
    symbols.push_back(coin(i));
  }
  const qb::Json snapshot =
      qb::normalize_market_snapshot(qb::_ai_coerce_snapshot_dict(raw), symbols, "BTCUSDT").to_json();
  store.set<qb::Json>(qb::ai_context_keys::SYMBOL_RUNTIME_CACHE, std::move(cache));
  store.set<qb::Json>(qb::ai_context_keys::UNIVERSE_SNAPSHOT_RAW, std::move(raw));
  store.set<qb::Json>(qb::ai_context_keys::UNIVERSE_SNAPSHOT, snapshot);
  store.set<qb::Json>(qb::ai_context_keys::MARKET_SNAPSHOT, snapshot);
  store.set<qb::Json>(qb::ai_context_keys::UNIVERSE_SNAPSHOT_TS, qb::Json(1.7e9));
}

// Arg 0: the last cached coin; arg 1: a coin the store does not hold (every walk runs to its bound).
void BM_CoinLookupAndScoredSearches(benchmark::State& state) {
  qb::RuntimeStore store;
  fill(store);
  const std::string target = state.range(0) == 0 ? coin(kCoins - 1) : std::string("ZZZUSDT");
  if (state.range(0) == 0 && !qb::_extract_symbol_orderbook_context(store, target)) {
    state.SkipWithError("the cached coin's node was not found");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::_extract_symbol_market_snapshot(store, target));
    benchmark::DoNotOptimize(qb::_extract_symbol_orderbook_context(store, target));
    benchmark::DoNotOptimize(qb::_extract_symbol_onchain_context(store, target));
  }
}
BENCHMARK(BM_CoinLookupAndScoredSearches)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MarketContextSummary(benchmark::State& state) {
  qb::RuntimeStore store;
  fill(store);
  for (auto _ : state) benchmark::DoNotOptimize(qb::_build_ai_market_context_summary(&store));
}
BENCHMARK(BM_MarketContextSummary)->Unit(benchmark::kMicrosecond);

// Heap bytes the filled caches hold (counter "cache_MiB"; the time is the fill).
void BM_AICachesMemory(benchmark::State& state) {
  long long bytes = 0;
  for (auto _ : state) {
    const long long before = g_heap_live.load();
    auto store = std::make_unique<qb::RuntimeStore>();
    fill(*store);
    bytes = g_heap_live.load() - before;
    benchmark::DoNotOptimize(store.get());
  }
  state.counters["cache_bytes"] = static_cast<double>(bytes);
  state.counters["cache_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_AICachesMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
