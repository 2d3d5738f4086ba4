#include "telegram_bot/ai/ai_context_refresh.hpp"

#include "market/market_scanner.hpp"
#include "platform/base/clock.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context.hpp"

#include <set>

namespace qb {
namespace ai_context_refresh_detail {

namespace keys = ai_context_keys;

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

Json first_non_empty_snapshot(const RuntimeStore& store) {
  for (const char* k : {keys::UNIVERSE_SNAPSHOT, keys::MARKET_SNAPSHOT, keys::UNIVERSE_SNAPSHOT_RAW}) {
    Json v = _ai_store_json(store, k);
    if (!v.is_null() && !v.empty()) return v;
  }
  return nullptr;
}

}  // namespace ai_context_refresh_detail

using namespace ai_context_refresh_detail;

Json _ai_store_json(const RuntimeStore& store, const char* key) {
  const Json* v = store.get<Json>(key);
  return v ? *v : Json(nullptr);
}

boost::asio::awaitable<void> _ai_prefetch_market_snapshot(RuntimeStore& store, std::shared_ptr<FuturesClient> client,
                                                          std::vector<std::string> relevant,
                                                          std::vector<std::string> extra_symbols,
                                                          std::string btc_symbol, const Clock& clock) {
  if (!client || relevant.empty()) co_return;
  if (_ai_market_snapshot_is_fresh(_ai_store_json(store, keys::UNIVERSE_SNAPSHOT_TS), first_non_empty_snapshot(store),
                                   extra_symbols, clock.now_seconds()))
    co_return;
  std::string btc = _normalize_ai_symbol_input(btc_symbol.empty() ? std::string("BTCUSDT") : btc_symbol);
  if (btc.empty()) btc = "BTCUSDT";

  bool scanned = false;
  try {
    MarketSnapshots snaps = co_await fetch_universe_market_stats_from_exchange(relevant, client, btc);
    if (!snaps.empty()) {
      Json j = snaps.to_json();
      store.set<Json>(keys::UNIVERSE_SNAPSHOT, j);
      store.set<Json>(keys::MARKET_SNAPSHOT, j);
      store.set<Json>(keys::UNIVERSE_SNAPSHOT_RAW, j);
      store.set<Json>(keys::UNIVERSE_SNAPSHOT_TS, Json(clock.now_seconds()));
      scanned = true;
    }
  } catch (...) {
  }
  if (scanned) co_return;

  try {
    if (!client->has_operation("futures_ticker")) co_return;
    Json raw = _ai_unwrap_payload(co_await client->call("futures_ticker"));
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

boost::asio::awaitable<void> _ai_prefetch_symbol_microcontext(RuntimeStore& store,
                                                              std::shared_ptr<FuturesClient> client,
                                                              std::string symbol_in, const Clock& clock) {
  const std::string symbol = _normalize_ai_symbol_input(symbol_in);
  if (symbol.empty() || !client) co_return;
  Json* cache = store.get<Json>(keys::SYMBOL_RUNTIME_CACHE);
  if (!cache || !cache->is_object()) {
    store.set<Json>(keys::SYMBOL_RUNTIME_CACHE, Json::object());
    cache = store.get<Json>(keys::SYMBOL_RUNTIME_CACHE);
  }
  Json node = cache->contains(symbol) && (*cache)[symbol].is_object() ? (*cache)[symbol] : Json::object();
  if (_ai_stamp_is_fresh(node.value("_fetched_at_ts", Json(nullptr)), clock.now_seconds())) co_return;
  node["symbol"] = symbol;

  struct Step {
    const char* operation;
    const char* kind;
  };
  for (Step step : {Step{"futures_order_book", "fut"}, Step{"get_order_book", "spot"},
                    Step{"futures_mark_price", "derivatives"}, Step{"futures_open_interest", "open_interest"}}) {
    if (!client->has_operation(step.operation)) continue;
    const std::string kind = step.kind;
    Json params = {{"symbol", symbol}};
    if (kind == "fut" || kind == "spot") params["limit"] = 20;
    std::exception_ptr failure;
    Json reply;
    try {
      reply = co_await client->call(step.operation, params);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      _ai_record_failed_call(node, kind, error_type_name(failure));
      continue;
    }
    if (kind == "fut" || kind == "spot") _ai_merge_orderbook_digest(node, kind, _ai_parse_orderbook_payload(reply));
    else if (kind == "derivatives") _ai_merge_premium_index(node, symbol, reply);
    else _ai_merge_open_interest(node, reply);
  }
  node["_fetched_at_ts"] = clock.now_seconds();
  // The cache may have been replaced while the calls ran.
  cache = store.get<Json>(keys::SYMBOL_RUNTIME_CACHE);
  if (!cache || !cache->is_object()) {
    store.set<Json>(keys::SYMBOL_RUNTIME_CACHE, Json::object());
    cache = store.get<Json>(keys::SYMBOL_RUNTIME_CACHE);
  }
  (*cache)[symbol] = std::move(node);
}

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
    if (coins.size() == 6) break;
  }
  for (const auto& coin : coins) {
    try {
      co_await _ai_prefetch_symbol_microcontext(store, client, coin, clock);
    } catch (...) {
    }
  }
}

}  // namespace qb
