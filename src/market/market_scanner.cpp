/*
 * Turns loosely shaped 24-hour ticker JSON into uniform per-symbol records and fetches that JSON
 * from an exchange. Symbols are cleaned first, answers are then indexed by normalised symbol, and
 * alias lookup fills a record from each node. The index holds pointers into the JSON answer, so
 * that answer has to outlive it, while the finished records own their values. Fetching tries named
 * operations in a fixed order and stops at the first answer judged usable. In the per-symbol
 * route, a small group of coroutines shares one work state.
 */
#include "market/market_scanner.hpp"

#include "market/market_types.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>

namespace qb {

namespace {

std::shared_ptr<spdlog::logger> scanner_logger() { return get_logger("core.market_scanner"); }

// Upper bound on the workers of one per-symbol run; a run with fewer symbols starts fewer workers.
constexpr std::size_t kMaxConcurrentCalls = 8;

// Symbol -> the symbol's node; null for a node that is not a mapping.
using NodeIndex = std::map<std::string, const Json*, std::less<>>;

// Index keys and requested symbols both pass through here, so " btcusdt " and "BTCUSDT" meet in an
// exact lookup.
std::string norm_symbol(std::string_view s) { return text::to_upper(text::trim(s)); }

// Stands in for a missing node, so that the record built from it keeps its defaults. Being static,
// it can be returned by reference.
const Json& empty_node() {
  static const Json e = Json::object();
  return e;
}

// Set: not absent, not null, not empty text, not the number 0 (false counts as 0).
bool is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  // Only a numeric zero is unset; the text "0" passed the string test above. So {"quoteVolume": 0,
  // "q": "5"} reads as 5, but {"quoteVolume": "0", "q": "5"} reads as 0.
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// The value of the first key whose value is set; null when none is.
const Json* first_set(const Json& node, std::initializer_list<const char*> keys) {
  // The returned pointer refers into `node` and is valid only as long as it. The order of `keys`
  // is their priority.
  if (!node.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = node.find(k);
    if (it != node.end() && is_set(*it)) return &*it;
  }
  return nullptr;
}

// A missing or unconvertible value becomes 0, so callers cannot tell it from a real zero.
double to_number(const Json* v) {
  if (!v) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return json_to_double(*v).value_or(0.0);
}

double read_double(const Json& node, std::initializer_list<const char*> keys) {
  return to_number(first_set(node, keys));
}

int64_t read_int(const Json& node, std::initializer_list<const char*> keys) {
  const Json* v = first_set(node, keys);
  if (!v) return 0;
  return json_to_int(*v).value_or(0);
}

// Does not go through first_set, because a correlation of exactly 0 is a real value and has to
// stay distinct from an absent one. A boolean counts as absent.
std::optional<double> read_optional(const Json& node, const char* key) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(key);
  if (it == node.end() || it->is_boolean()) return std::nullopt;
  return json_to_double(*it);
}

// Each list starts with the record's own field name, which lets to_json output be read again,
// followed by the exchange spellings. vol_rank is not read here: it depends on the other symbols
// and is filled in by normalize_nodes.
MarketSnapshot build_snapshot(const Json& node) {
  MarketSnapshot s;
  s.vol_quote_24h = read_double(node, {"vol_quote_24h", "quote_volume_24h", "quote_volume", "quoteVolume",
                                       "quoteAssetVolume", "q", "qvol_24h", "qvol"});
  s.price_ch_24h = read_double(node, {"price_ch_24h", "price_change_24h", "price_change_percent_24h",
                                      "price_change_percent", "priceChangePercent", "pct_change_24h", "P"});
  s.price_ch_7d = read_double(node, {"price_ch_7d", "price_change_7d", "pct_change_7d"});
  s.corr_btc_7d = read_optional(node, "corr_btc_7d");
  s.trades_24h = read_int(node, {"trades_24h", "count", "tradeCount", "n"});
  s.open_24h = read_double(node, {"open_24h", "openPrice", "open", "o"});
  s.high_24h = read_double(node, {"high_24h", "highPrice", "high", "h"});
  s.low_24h = read_double(node, {"low_24h", "lowPrice", "low", "l"});
  s.last = read_double(node, {"last", "lastPrice", "close", "c"});
  return s;
}

// The ticker's symbol from "symbol", else "s" (upper-cased, trimmed).
std::optional<std::string> ticker_symbol(const Json& item) {
  // A "symbol" that is not text, or is blank after trimming, does not end the search; "s" is still
  // tried.
  for (const char* k : {"symbol", "s"}) {
    auto it = item.find(k);
    if (it == item.end() || !it->is_string()) continue;
    std::string s = norm_symbol(it->get_ref<const std::string&>());
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

// Tests only that the key is present. A ticker with an unusable symbol is thus still taken as one
// ticker and yields nothing, instead of having its fields read as symbol names.
bool is_single_ticker(const Json& m) { return m.contains("symbol") || m.contains("s"); }

// List of tickers, one ticker, or symbol -> node. `error_answers`: a {code, msg} mapping without a
// symbol gives nothing.
NodeIndex index_nodes(const Json& content, bool error_answers) {
  // The index borrows nodes from `content`, which must stay alive and unmodified while the index
  // is in use.
  NodeIndex idx;
  if (content.is_array()) {
    for (const Json& item : content) {
      if (!item.is_object()) continue;
      if (auto sym = ticker_symbol(item)) idx[*sym] = &item;  // a later duplicate wins
    }
  } else if (content.is_object()) {
    if (is_single_ticker(content)) {
      if (auto sym = ticker_symbol(content)) idx[*sym] = &content;
    } else if (error_answers && content.contains("code") && content.contains("msg")) {
      // an error answer
    } else {
      // A value that is not an object is stored as null, and the readers of the index check for
      // that. If two keys normalise to the same symbol, the one visited later wins.
      for (auto it = content.begin(); it != content.end(); ++it)
        idx[norm_symbol(it.key())] = it->is_object() ? &*it : nullptr;
    }
  }
  return idx;
}

// Records of `symbols` (normalised already) from their nodes, vol_rank over these symbols.
MarketSnapshots normalize_nodes(const NodeIndex& idx, const std::vector<std::string>& symbols) {
  MarketSnapshots out;
  for (const auto& sym : symbols) {
    auto it = idx.find(sym);
    // A symbol without a node still gets a record, all zeros, and its zero volume takes part in
    // the ranking below.
    const Json& node = (it != idx.end() && it->second) ? *it->second : empty_node();
    out.set(sym, build_snapshot(node));
  }
  if (out.empty()) return out;
  double lo = out.begin()->second.vol_quote_24h, hi = lo;
  for (const auto& [sym, s] : out) {
    lo = std::min(lo, s.vol_quote_24h);
    hi = std::max(hi, s.vol_quote_24h);
  }
  const double span = hi - lo;
  // With one symbol, or equal volumes, the span is 0 and the division would give NaN, so the ranks
  // stay 0. An infinite or NaN span is skipped too.
  if (span > 0 && std::isfinite(span)) {
    for (const auto& sym : out.symbols()) {
      MarketSnapshot* s = out.find(sym);
      // Linear position between the smallest and largest volume, not an ordinal rank: volumes 100,
      // 200 and 500 give 0, 0.25 and 1.
      s->vol_rank = (s->vol_quote_24h - lo) / span;
    }
  }
  return out;
}

// Keeps the order of first appearance: {" ethusdt", "BTCUSDT", "ETHUSDT", ""} becomes {"ETHUSDT",
// "BTCUSDT"}.
std::vector<std::string> clean_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : symbols) {
    std::string n = norm_symbol(s);
    // The set receives a copy of `n`, so the string can still be moved into the result afterwards.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// Looks at presence, not value, so that a reported volume of 0 can be told from an answer that
// carries no volume.
bool has_volume_key(const Json& node) {
  for (const char* k : {"quoteVolume", "quoteAssetVolume", "quote_volume", "quote_volume_24h", "vol_quote_24h", "q"})
    if (node.contains(k)) return true;
  return false;
}

// The normalised records of the requested symbols the source gave, when they look valid.
std::optional<MarketSnapshots> evaluate(const NodeIndex& idx, const std::vector<std::string>& symbols,
                                        bool non_empty_only) {
  NodeIndex kept;
  std::vector<std::string> present;
  for (const auto& sym : symbols) {
    auto it = idx.find(sym);
    // Unlike normalize_nodes, which invents a zero record, this drops symbols the source did not
    // return. The result may therefore cover only some of the request, and vol_rank spans only
    // those.
    if (it == idx.end() || !it->second) continue;
    if (non_empty_only && it->second->empty()) continue;
    kept.emplace(sym, it->second);
    present.push_back(sym);
  }
  MarketSnapshots res = normalize_nodes(kept, present);
  if (res.empty()) return std::nullopt;
  // One positive volume makes the whole answer valid. Failing that, one volume key is enough, so
  // {"quoteVolume": "0"} is accepted while {"lastPrice": "5"} alone is rejected and the caller
  // moves on.
  bool valid = std::any_of(res.begin(), res.end(), [](const auto& e) { return e.second.vol_quote_24h > 0; });
  if (!valid)
    valid = std::any_of(kept.begin(), kept.end(), [](const auto& e) { return has_volume_key(*e.second); });
  if (!valid) return std::nullopt;
  return res;
}

// An answer of a one-call source: unwrapped, indexed, evaluated.
std::optional<MarketSnapshots> evaluate_answer(const Json& answer, const std::vector<std::string>& symbols,
                                               bool non_empty_only) {
  const Json& content = unwrap_answer(answer, {"data", "result", "rows", "items", "tickers"});
  return evaluate(index_nodes(content, true), symbols, non_empty_only);
}

Json symbol_params(const std::string& symbol) { return Json{{"symbol", symbol}}; }

Json symbols_params(const std::vector<std::string>& symbols) { return Json{{"symbols", symbols}}; }

// Rethrows `e` when it is the cancellation of the calling coroutine.
asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr e) {
  // Both conditions are needed: an aborted operation without a cancellation of this coroutine is
  // an ordinary failure, and the caller may go on to its next attempt. Returns normally in that
  // case.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none && is_operation_aborted(e)) std::rethrow_exception(e);
}

std::string error_text(const std::exception_ptr& e) { return exception_text(e); }

// One call for all symbols (or the batch of them).
asio::awaitable<std::optional<MarketSnapshots>> try_single_call(std::shared_ptr<MarketStatsSource> src,
                                                                std::string op, Json params,
                                                                std::vector<std::string> symbols,
                                                                bool non_empty_only, bool quiet_argument_errors,
                                                                std::string fail_prefix) {
  // The exception is kept here because co_await is not allowed inside a catch handler, and the
  // cancellation check below has to await.
  std::exception_ptr err;
  bool argument_error = false;
  try {
    Json answer = co_await src->call(op, std::move(params));
    // Evaluated inside the try, so an answer that throws while being read counts as a failed
    // attempt too.
    co_return evaluate_answer(answer, symbols, non_empty_only);
  } catch (const ExchangeArgumentError&) {
    argument_error = true;
    err = std::current_exception();
  } catch (...) {
    err = std::current_exception();
  }
  co_await rethrow_if_cancelled(err);
  // Calling without parameters is partly a probe: an operation that insists on a symbol refuses
  // it, and with the flag set that refusal is not logged.
  if (!(argument_error && quiet_argument_errors))
    QB_LOG_DEBUG(scanner_logger(), "{}{}", fail_prefix, error_text(err));
  co_return std::nullopt;
}

// State shared by the workers of one run. `next` is a plain counter, so the workers must not
// execute in parallel. `nodes` has one slot per symbol, and a worker writes only the slot whose
// index it claimed.
struct PerSymbolRun {
  std::shared_ptr<MarketStatsSource> src;
  std::string op;
  std::vector<std::string> symbols;
  std::vector<Json> nodes;  // answer per symbol; empty when its call failed
  std::size_t next = 0;
};

asio::awaitable<void> per_symbol_worker(std::shared_ptr<PerSymbolRun> run) {
  while (run->next < run->symbols.size()) {
    // Checked before claiming a symbol. The handler below swallows the exception of an aborted
    // call, so this check is what ends the loop after a cancellation.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    const std::size_t i = run->next++;
    try {
      Json params = symbol_params(run->symbols[i]);
      Json answer = co_await run->src->call(run->op, std::move(params));
      if (answer.is_array()) {
        // The first element lives inside `answer`, so it is copied out before `answer` is
        // overwritten. An empty list turns into an empty object, which evaluate later drops.
        Json first = answer.empty() ? Json::object() : answer.front();
        answer = std::move(first);
      }
      // Any other kind of answer leaves the slot's empty object in place, the same as a failed
      // call.
      if (answer.is_object()) run->nodes[i] = std::move(answer);
    } catch (...) {
      // the symbol is dropped
    }
  }
}

// One call per symbol, at most kMaxConcurrentCalls at a time.
asio::awaitable<std::optional<MarketSnapshots>> try_per_symbol(std::shared_ptr<MarketStatsSource> src,
                                                               std::string op, std::vector<std::string> symbols,
                                                               std::string fail_prefix) {
  std::exception_ptr err;
  try {
    // Shared ownership keeps the state alive for workers that are still winding down after this
    // coroutine has left through an error.
    auto run = std::make_shared<PerSymbolRun>();
    run->src = src;
    run->op = op;
    run->symbols = symbols;
    // Sized once, before any worker starts, so slots never move and the index can later point at
    // them.
    run->nodes.assign(symbols.size(), Json::object());
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle> workers;
    // 3 symbols start 3 workers; 20 symbols start 8, which take the remaining 12 as they become
    // free.
    const std::size_t n = std::min(kMaxConcurrentCalls, symbols.size());
    for (std::size_t i = 0; i < n; ++i) workers.push_back(spawn_task(ex, per_symbol_worker(run), "market_scanner"));
    std::exception_ptr wait_err;
    try {
      // Every worker has to finish before the slots are read; the order in which they finish does
      // not matter.
      for (auto& w : workers) co_await w.wait();
    } catch (...) {
      wait_err = std::current_exception();
    }
    if (wait_err) {
      // Asks the workers to stop but does not wait for them, then passes the error on to the outer
      // handler.
      for (auto& w : workers) w.cancel();
      std::rethrow_exception(wait_err);
    }
    NodeIndex idx;
    for (std::size_t i = 0; i < symbols.size(); ++i) idx.emplace(symbols[i], &run->nodes[i]);
    // The `true` discards slots that are still empty objects, so symbols whose calls failed are
    // missing from the result.
    co_return evaluate(idx, symbols, true);
  } catch (...) {
    err = std::current_exception();
  }
  // Failures of single symbols do not arrive here, since the workers swallow them; this handles
  // errors of the run as a whole.
  co_await rethrow_if_cancelled(err);
  QB_LOG_DEBUG(scanner_logger(), "{}{}", fail_prefix, error_text(err));
  co_return std::nullopt;
}

// Adapts the futures client to the source interface. The client must not be null, which
// make_market_stats_source checks before constructing one.
class FuturesClientStatsSource final : public MarketStatsSource {
 public:
  explicit FuturesClientStatsSource(std::shared_ptr<FuturesClient> c) : client_(std::move(c)) {}
  bool has_operation(std::string_view name) const override { return client_->has_operation(name); }
  asio::awaitable<Json> call(std::string_view name, Json params) override {
    // The copy lives in this coroutine's frame for the whole awaited call, whereas `name` only
    // refers to text owned by the caller.
    std::string op(name);
    co_return co_await client_->call(op, std::move(params));
  }

 private:
  std::shared_ptr<FuturesClient> client_;
};

}  // namespace

// ---- MarketSnapshot ----

Json MarketSnapshot::to_json() const {
  // The keys match names that build_snapshot reads, apart from vol_rank, which is computed again
  // from the volumes on reading.
  Json j = Json::object();
  j["vol_quote_24h"] = vol_quote_24h;
  j["price_ch_24h"] = price_ch_24h;
  j["price_ch_7d"] = price_ch_7d;
  j["corr_btc_7d"] = corr_btc_7d ? Json(*corr_btc_7d) : Json(nullptr);
  j["vol_rank"] = vol_rank;
  j["trades_24h"] = trades_24h;
  j["open_24h"] = open_24h;
  j["high_24h"] = high_24h;
  j["low_24h"] = low_24h;
  j["last"] = last;
  return j;
}

// ---- MarketSnapshots ----

const MarketSnapshot* MarketSnapshots::find(std::string_view symbol) const {
  // A linear scan with an exact comparison; the caller has to pass the symbol already trimmed and
  // upper-cased.
  for (const auto& [sym, s] : items_)
    if (sym == symbol) return &s;
  return nullptr;
}

// The pointer stays valid only until set appends a new symbol, which may reallocate the storage.
MarketSnapshot* MarketSnapshots::find(std::string_view symbol) {
  for (auto& [sym, s] : items_)
    if (sym == symbol) return &s;
  return nullptr;
}

const MarketSnapshot& MarketSnapshots::at(std::string_view symbol) const {
  if (const MarketSnapshot* s = find(symbol)) return *s;
  throw std::out_of_range("no market snapshot for " + std::string(symbol));
}

MarketSnapshot& MarketSnapshots::set(std::string symbol, MarketSnapshot snapshot) {
  // An existing symbol keeps its position, so iteration order reflects when each symbol was first
  // added.
  if (MarketSnapshot* s = find(symbol)) {
    *s = snapshot;
    return *s;
  }
  items_.emplace_back(std::move(symbol), snapshot);
  return items_.back().second;
}

// Returns copies of the names, so a caller can loop over them while changing records through find.
std::vector<std::string> MarketSnapshots::symbols() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& e : items_) out.push_back(e.first);
  return out;
}

Json MarketSnapshots::to_json() const {
  Json j = Json::object();
  for (const auto& [sym, s] : items_) j[sym] = s.to_json();
  return j;
}

// ---- normalising ----

MarketSnapshots normalize_market_snapshot(const Json& raw, const std::vector<std::string>& symbols,
                                          const std::string& /*btc_symbol*/) {
  NodeIndex idx;
  // Any failure while unwrapping or indexing leaves an empty index, and each requested symbol then
  // gets a record of zeros instead of an exception reaching the caller.
  try {
    idx = index_nodes(unwrap_answer(raw, {"data", "result"}), false);
  } catch (...) {
    idx.clear();
  }
  return normalize_nodes(idx, clean_symbols(symbols));
}

// ---- fetching ----

std::shared_ptr<MarketStatsSource> make_market_stats_source(std::shared_ptr<FuturesClient> client) {
  // A null client gives a null source, which the fetch function answers with an empty result.
  if (!client) return nullptr;
  return std::make_shared<FuturesClientStatsSource>(std::move(client));
}

asio::awaitable<MarketSnapshots> fetch_universe_market_stats_from_exchange(std::vector<std::string> symbols,
                                                                           std::shared_ptr<MarketStatsSource> exchange,
                                                                           std::string /*btc_symbol*/) {
  if (symbols.empty() || !exchange) co_return MarketSnapshots{};
  // Cleaned once here; the helpers below rely on the symbols being normalised and unique.
  const std::vector<std::string> syms = clean_symbols(symbols);
  if (syms.empty()) co_return MarketSnapshots{};

  // At most one of the two 24-hour names is used; the second is considered only when the first is
  // not offered.
  std::string op24;
  if (exchange->has_operation("futures_ticker_24hr")) op24 = "futures_ticker_24hr";
  else if (exchange->has_operation("ticker_24hr")) op24 = "ticker_24hr";

  if (!op24.empty()) {
    // Empty parameters ask for all symbols and evaluate picks out the requested ones. An answer
    // covering only part of them still ends the search; the per-symbol route runs only when
    // nothing usable came back.
    if (auto r = co_await try_single_call(exchange, op24, Json::object(), syms, false, true,
                                          "market_scanner: 24hr one-shot failed: "))
      co_return std::move(*r);
    if (auto r = co_await try_per_symbol(exchange, op24, syms, "market_scanner: 24hr per-symbol failed: "))
      co_return std::move(*r);
  }
  if (exchange->has_operation("futures_ticker")) {
    if (auto r = co_await try_single_call(exchange, "futures_ticker", Json::object(), syms, false, true,
                                          "market_scanner: futures_ticker one-shot failed: "))
      co_return std::move(*r);
    if (auto r = co_await try_per_symbol(exchange, "futures_ticker", syms,
                                         "market_scanner: futures_ticker per-symbol failed: "))
      co_return std::move(*r);
  }
  if (exchange->has_operation("get_24h_stats_batch")) {
    Json params = symbols_params(syms);
    // The flags are reversed from the calls above: empty nodes are dropped, and a refusal of the
    // parameters is logged, because this operation is given the symbol list it is meant to take.
    if (auto r = co_await try_single_call(exchange, "get_24h_stats_batch", std::move(params), syms, true, false,
                                          "market_scanner: get_24h_stats_batch failed: "))
      co_return std::move(*r);
  }
  // The last resort has no all-symbols attempt and goes straight to one call per symbol.
  if (exchange->has_operation("get_24h_ticker")) {
    if (auto r = co_await try_per_symbol(exchange, "get_24h_ticker", syms,
                                         "market_scanner: get_24h_ticker per-symbol failed: "))
      co_return std::move(*r);
  }
  co_return MarketSnapshots{};
}

// Wraps the client and delegates, so a null client ends as an empty result through the null
// source.
asio::awaitable<MarketSnapshots> fetch_universe_market_stats_from_exchange(std::vector<std::string> symbols,
                                                                           std::shared_ptr<FuturesClient> exchange,
                                                                           std::string btc_symbol) {
  co_return co_await fetch_universe_market_stats_from_exchange(std::move(symbols),
                                                               make_market_stats_source(std::move(exchange)),
                                                               std::move(btc_symbol));
}

}  // namespace qb
