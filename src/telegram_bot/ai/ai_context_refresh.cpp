/*
 * Refreshes the store's market snapshot and per-coin nodes from the exchange, skipping whatever is
 * still fresh. The snapshot comes from a market scan, with the plain ticker call as fallback. A
 * coin goes through three stages: micro_prepare copies its node out of the cache, micro_fetch runs
 * the calls, and micro_store merges the replies and writes the node back. No pointer into the
 * store is held while calls run, so the cache may change meanwhile. The coroutines take the store
 * and the clock by reference, and both must outlive them.
 */
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include "market/market_scanner.hpp"
#include "platform/base/clock.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <set>

namespace qb {
namespace ai_context_refresh_detail {

namespace keys = ai_context_keys;

// Gives the short name kept in a node's error fields. The first matching clause wins, so the
// general std::exception clause must stay below the specific ones. `e` must hold an exception, as
// rethrowing a null pointer is undefined.
std::string error_type_name(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ExchangeApiError&) {
    return "ExchangeApiError";
  } catch (const ExchangeArgumentError&) {
    return "ExchangeArgumentError";
  } catch (const ExchangeSessionClosed&) {
    return "ExchangeSessionClosed";
  } catch (const UnknownOperationError&) {
    return "UnknownOperationError";
  } catch (const net::NetError&) {
    return "NetError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Exception";
  }
}

// The order sets which snapshot is judged for freshness: the universe one, then the market one,
// then the raw one.
Json first_non_empty_snapshot(const RuntimeStore& store) {
  for (const char* k : {keys::UNIVERSE_SNAPSHOT, keys::MARKET_SNAPSHOT, keys::UNIVERSE_SNAPSHOT_RAW}) {
    Json v = _ai_store_json(store, k);
    if (!v.is_null() && !v.empty()) return v;
  }
  return nullptr;
}

}  // namespace ai_context_refresh_detail

using namespace ai_context_refresh_detail;

// Returns a copy, so the value stays usable after later writes to the store; a missing key reads
// as null.
Json _ai_store_json(const RuntimeStore& store, const char* key) {
  const Json* v = store.get<Json>(key);
  return v ? *v : Json(nullptr);
}

// The lists and the client are taken by value, so they live in the coroutine's frame across its
// suspensions.
boost::asio::awaitable<void> _ai_prefetch_market_snapshot(RuntimeStore& store, std::shared_ptr<FuturesClient> client,
                                                          std::vector<std::string> relevant,
                                                          std::vector<std::string> extra_symbols,
                                                          std::string btc_symbol, const Clock& clock) {
  if (!client || relevant.empty()) co_return;
  // A recent stamp is not enough: a snapshot lacking one of `extra_symbols` is fetched again.
  if (_ai_market_snapshot_is_fresh(_ai_store_json(store, keys::UNIVERSE_SNAPSHOT_TS), first_non_empty_snapshot(store),
                                   extra_symbols, clock.now_seconds()))
    co_return;
  std::string btc = _normalize_ai_symbol_input(btc_symbol.empty() ? std::string("BTCUSDT") : btc_symbol);
  // A configured symbol that normalises to nothing also falls back to the default.
  if (btc.empty()) btc = "BTCUSDT";

  // Stays false both when the scan throws and when it returns nothing, so either case leads to the
  // ticker fallback.
  bool scanned = false;
  try {
    MarketSnapshots snaps = co_await fetch_universe_market_stats_from_exchange(relevant, client, btc);
    if (!snaps.empty()) {
      Json j = snaps.to_json();
      store.set<Json>(keys::UNIVERSE_SNAPSHOT, j);
      store.set<Json>(keys::MARKET_SNAPSHOT, j);
      store.set<Json>(keys::UNIVERSE_SNAPSHOT_RAW, j);
      // Written after the data: if an earlier write throws, the old stamp remains and the snapshot
      // is not taken for new.
      store.set<Json>(keys::UNIVERSE_SNAPSHOT_TS, Json(clock.now_seconds()));
      scanned = true;
    }
  } catch (...) {
  }
  if (scanned) co_return;

  try {
    if (!client->has_operation("futures_ticker")) co_return;
    Json raw = _ai_unwrap_payload(co_await client->call("futures_ticker"));
    // The raw reply is kept even if no ticker can be read from it; the stamp is not renewed in
    // that case.
    store.set<Json>(keys::UNIVERSE_SNAPSHOT_RAW, raw);
    Json mapping = _ai_coerce_snapshot_dict(raw);
    if (mapping.empty()) co_return;
    Json j = normalize_market_snapshot(mapping, relevant, btc).to_json();
    store.set<Json>(keys::UNIVERSE_SNAPSHOT, j);
    store.set<Json>(keys::MARKET_SNAPSHOT, j);
    store.set<Json>(keys::UNIVERSE_SNAPSHOT_TS, Json(clock.now_seconds()));
  } catch (...) {
  }
}

namespace {

struct MicroStep {
  const char* operation;
  const char* kind;
};
// The order here is the order of merging. The kind selects the call's parameters, the merge
// function and the error field, so it must be one that _ai_record_failed_call knows.
constexpr MicroStep kMicroSteps[] = {{"futures_order_book", "fut"},
                                     {"get_order_book", "spot"},
                                     {"futures_mark_price", "derivatives"},
                                     {"futures_open_interest", "open_interest"}};

using MicroReply = std::pair<Json, std::exception_ptr>;

// One coin's refresh: its node as read before the calls, the steps the client has, their replies.
struct MicroFetch {
  std::string symbol;
  Json node;
  // These point into the static table above, so they stay valid when a MicroFetch is moved.
  std::vector<const MicroStep*> steps;
  // Entry i answers steps[i]; it stays empty when the client offers none of the operations.
  std::vector<MicroReply> replies;
};

// Returns the cache mapping, replacing a missing or non-object value with an empty one. Fetch the
// pointer again after a suspension, as the stored value may have been replaced.
Json* micro_cache(RuntimeStore& store) {
  Json* cache = store.get<Json>(ai_context_keys::SYMBOL_RUNTIME_CACHE);
  if (!cache || !cache->is_object()) {
    store.set<Json>(ai_context_keys::SYMBOL_RUNTIME_CACHE, Json::object());
    cache = store.get<Json>(ai_context_keys::SYMBOL_RUNTIME_CACHE);
  }
  return cache;
}

// The coin's node to refresh, or nullopt when it is fresh (or nothing can be asked).
std::optional<MicroFetch> micro_prepare(RuntimeStore& store, const std::shared_ptr<FuturesClient>& client,
                                        std::string_view symbol_in, const Clock& clock) {
  MicroFetch f;
  f.symbol = _normalize_ai_symbol_input(symbol_in);
  if (f.symbol.empty() || !client) return std::nullopt;
  Json* cache = micro_cache(store);
  // Works on a copy, so the cached node stays unchanged until micro_store writes the result.
  f.node = cache->contains(f.symbol) && (*cache)[f.symbol].is_object() ? (*cache)[f.symbol] : Json::object();
  // A coin not fetched before has no stamp; the null default reads as stale.
  if (_ai_stamp_is_fresh(f.node.value("_fetched_at_ts", Json(nullptr)), clock.now_seconds())) return std::nullopt;
  f.node["symbol"] = f.symbol;
  for (const MicroStep& step : kMicroSteps)
    if (client->has_operation(step.operation)) f.steps.push_back(&step);
  return f;
}

// Carries a failure as a value instead of throwing, so each step's outcome can be recorded
// separately. The client is held by value to keep it alive during the call.
boost::asio::awaitable<MicroReply> micro_call(std::shared_ptr<FuturesClient> client, std::string operation,
                                              Json params) {
  std::exception_ptr failure;
  Json reply;
  try {
    reply = co_await client->call(operation, std::move(params));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return MicroReply{std::move(reply), failure};
}

// Every step's call at once; the replies in the steps' order.
boost::asio::awaitable<void> micro_fetch(std::shared_ptr<FuturesClient> client, MicroFetch& f) {
  // `f` is held by reference and must stay in place until this coroutine ends.
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, micro_call(client, {}, {}), boost::asio::deferred));
  std::vector<Op> ops;
  for (const MicroStep* step : f.steps) {
    Json params = {{"symbol", f.symbol}};
    const std::string kind = step->kind;
    // Asks for 20 levels of a book, of which the digest reads the first 10.
    if (kind == "fut" || kind == "spot") params["limit"] = 20;
    // Deferred: the call does not start here but when the group below is awaited.
    ops.push_back(boost::asio::co_spawn(ex, micro_call(client, step->operation, std::move(params)), boost::asio::deferred));
  }
  // With no steps there is nothing to wait for; micro_store then renews only the symbol and the
  // stamp.
  if (ops.empty()) co_return;
  // Waits for every call, so one failure does not cancel the others. Errors and values are indexed
  // as in `ops`, whereas `order` tells the order of completion.
  auto [order, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  // An error here comes from the spawned coroutine itself; it is put into the same form as a
  // failed call so micro_store handles both alike.
  for (std::size_t i = 0; i < values.size(); ++i)
    f.replies.push_back(errors[i] ? MicroReply{Json(), errors[i]} : std::move(values[i]));
}

// Merges the replies in the steps' fixed order (futures book before spot) and stores the node.
void micro_store(RuntimeStore& store, MicroFetch& f, const Clock& clock) {
  for (std::size_t i = 0; i < f.steps.size() && i < f.replies.size(); ++i) {
    const std::string kind = f.steps[i]->kind;
    auto& [reply, failure] = f.replies[i];
    if (failure) {
      _ai_record_failed_call(f.node, kind, error_type_name(failure));
      continue;
    }
    // A reply without a usable level gives an empty digest, which changes nothing in the node and
    // sets no error.
    if (kind == "fut" || kind == "spot") _ai_merge_orderbook_digest(f.node, kind, _ai_parse_orderbook_payload(reply));
    else if (kind == "derivatives") _ai_merge_premium_index(f.node, f.symbol, reply);
    else _ai_merge_open_interest(f.node, reply);
  }
  // Stamped even when calls failed, so a failing coin is asked again only after the freshness
  // period rather than on each request.
  f.node["_fetched_at_ts"] = clock.now_seconds();
  // The cache may have been replaced while the calls ran.
  (*micro_cache(store))[f.symbol] = std::move(f.node);
}

// Coins refreshed together: their calls (4 each) stay within the 8 the exchange pool allows.
constexpr std::size_t kMicroCoinsAtOnce = 2;

}  // namespace

// Refreshes one coin. The fetch state lives in this frame, which keeps the reference given to
// micro_fetch valid until the calls are done.
boost::asio::awaitable<void> _ai_prefetch_symbol_microcontext(RuntimeStore& store,
                                                              std::shared_ptr<FuturesClient> client,
                                                              std::string symbol_in, const Clock& clock) {
  std::optional<MicroFetch> f = micro_prepare(store, client, symbol_in, clock);
  if (!f) co_return;
  co_await micro_fetch(client, *f);
  micro_store(store, *f, clock);
}

// Refreshes the snapshot first and then the coins. Exceptions from the snapshot, from preparing a
// coin or from storing it are dropped, so one failure does not stop the remaining work.
boost::asio::awaitable<void> _ai_prefetch_context_caches(RuntimeStore& store, std::shared_ptr<FuturesClient> client,
                                                         std::vector<std::string> relevant,
                                                         std::vector<std::string> extra_symbols,
                                                         std::vector<std::string> micro_symbols,
                                                         std::string btc_symbol, const Clock& clock) {
  try {
    co_await _ai_prefetch_market_snapshot(store, client, std::move(relevant), std::move(extra_symbols),
                                          std::move(btc_symbol), clock);
  } catch (...) {
  }
  std::vector<std::string> coins;
  std::set<std::string> seen;
  for (const auto& s : micro_symbols) {
    std::string n = _normalize_ai_symbol_input(s);
    if (!n.empty() && seen.insert(n).second) coins.push_back(n);
    // Counts distinct valid coins, so repeats and unreadable names do not use up the six places.
    if (coins.size() == 6) break;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Each batch finishes before the next starts: five coins run as 2, 2 and 1.
  for (std::size_t at = 0; at < coins.size(); at += kMicroCoinsAtOnce) {
    std::vector<MicroFetch> batch;
    for (std::size_t i = at; i < coins.size() && i < at + kMicroCoinsAtOnce; ++i) {
      try {
        // A coin that is still fresh leaves its place in the batch unused; the next coin is not
        // pulled forward.
        if (auto f = micro_prepare(store, client, coins[i], clock)) batch.push_back(std::move(*f));
      } catch (...) {
      }
    }
    // Both coins may be fresh or unusable; there is then nothing to wait for in this round.
    if (batch.empty()) continue;
    using Op = decltype(boost::asio::co_spawn(ex, micro_fetch(client, batch.front()), boost::asio::deferred));
    std::vector<Op> ops;
    // Each coroutine refers to an element of `batch`, so the vector must not grow or shrink until
    // the group has finished.
    for (MicroFetch& f : batch) ops.push_back(boost::asio::co_spawn(ex, micro_fetch(client, f), boost::asio::deferred));
    auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    // Stored in the coins' order, as one after another would.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The cached node of this coin stays as it was, old stamp included, so the next refresh
      // tries it again.
      if (errors[i]) continue;
      try {
        micro_store(store, batch[i], clock);
      } catch (...) {
      }
    }
  }
}

}  // namespace qb
