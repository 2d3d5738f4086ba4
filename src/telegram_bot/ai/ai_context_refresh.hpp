#pragma once
// Filling the AI context caches of the runtime store from the exchange: the universe market
// snapshot and one coin's micro-context node, each fresh for 120 s. Failures stay silent.
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qb {

class Clock;
class FuturesClient;
class RuntimeStore;

namespace ai_context_keys {
inline constexpr const char* UNIVERSE_SNAPSHOT = "universe_market_snapshot";
inline constexpr const char* MARKET_SNAPSHOT = "market_snapshot";
inline constexpr const char* UNIVERSE_SNAPSHOT_RAW = "universe_market_snapshot_raw";
inline constexpr const char* UNIVERSE_SNAPSHOT_TS = "universe_market_snapshot_ts";
inline constexpr const char* SYMBOL_RUNTIME_CACHE = "symbol_runtime_cache";
}  // namespace ai_context_keys

// The store's JSON value under `key` (null when absent or not JSON).
Json _ai_store_json(const RuntimeStore& store, const char* key);

// Refreshes the universe snapshot for `relevant` symbols unless the cached one is fresh and holds
// every extra symbol: the scanner path first, then the all-symbols 24-hour ticker.
boost::asio::awaitable<void> _ai_prefetch_market_snapshot(RuntimeStore& store, std::shared_ptr<FuturesClient> client,
                                                          std::vector<std::string> relevant,
                                                          std::vector<std::string> extra_symbols,
                                                          std::string btc_symbol, const Clock& clock);

// Refreshes one coin's node: futures book, spot book (20 deep), premium index, open interest.
boost::asio::awaitable<void> _ai_prefetch_symbol_microcontext(RuntimeStore& store,
                                                              std::shared_ptr<FuturesClient> client,
                                                              std::string symbol, const Clock& clock);

// Both refreshes; at most 6 distinct micro symbols, one after another. Never throws.
boost::asio::awaitable<void> _ai_prefetch_context_caches(RuntimeStore& store, std::shared_ptr<FuturesClient> client,
                                                         std::vector<std::string> relevant,
                                                         std::vector<std::string> extra_symbols,
                                                         std::vector<std::string> micro_symbols,
                                                         std::string btc_symbol, const Clock& clock);

}  // namespace qb
