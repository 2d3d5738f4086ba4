#pragma once
// Market scanner: the exchange's 24-hour ticker statistics as one normalised record per symbol.
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

class FuturesClient;

// Normalised 24-hour statistics of one symbol.
struct MarketSnapshot {
  double vol_quote_24h = 0;            // quote-asset volume of 24 hours
  double price_ch_24h = 0;             // price change of 24 hours, percent
  double price_ch_7d = 0;              // price change of 7 days, percent
  std::optional<double> corr_btc_7d;   // 7-day correlation with BTC
  double vol_rank = 0;                 // 0..1 among the symbols normalised together
  int64_t trades_24h = 0;
  double open_24h = 0;
  double high_24h = 0;
  double low_24h = 0;
  double last = 0;

  // The fields in this order; corr_btc_7d is null when unknown.
  Json to_json() const;
  bool operator==(const MarketSnapshot&) const = default;
};

// Upper-case symbol -> snapshot, in insertion order.
class MarketSnapshots {
 public:
  using Entry = std::pair<std::string, MarketSnapshot>;
  using const_iterator = std::vector<Entry>::const_iterator;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // The record of that symbol (exact key); null when there is none.
  const MarketSnapshot* find(std::string_view symbol) const;
  MarketSnapshot* find(std::string_view symbol);
  bool contains(std::string_view symbol) const { return find(symbol) != nullptr; }
  // Throws std::out_of_range when the symbol has no record.
  const MarketSnapshot& at(std::string_view symbol) const;
  // Replaces the symbol's record in place, or appends it.
  MarketSnapshot& set(std::string symbol, MarketSnapshot snapshot);
  std::vector<std::string> symbols() const;

  // {"SYMBOL": {record}, ...}; normalize_market_snapshot reads it back unchanged.
  Json to_json() const;
  bool operator==(const MarketSnapshots&) const = default;

 private:
  std::vector<Entry> items_;
};

// One record for every requested symbol (upper-cased, trimmed; empty ones skipped), in request
// order. `raw` is a list of tickers, one ticker, a mapping symbol -> ticker, or one of these under
// "data" or "result". Never throws on malformed statistics. `btc_symbol` is the benchmark's
// name for the callers; no field depends on it.
MarketSnapshots normalize_market_snapshot(const Json& raw, const std::vector<std::string>& symbols,
                                          const std::string& btc_symbol = "BTCUSDT");

// An exchange object with 24-hour statistics operations, looked up by name
// ("futures_ticker_24hr", "ticker_24hr", "futures_ticker", "get_24h_stats_batch", "get_24h_ticker").
// Per-symbol calls pass {"symbol": s}, the batch call {"symbols": [..]}, all-symbols calls {}.
class MarketStatsSource {
 public:
  virtual ~MarketStatsSource() = default;
  virtual bool has_operation(std::string_view name) const = 0;
  // The decoded answer. Throws ExchangeArgumentError when the operation does not take these
  // parameters; any other exception is a failed call.
  virtual boost::asio::awaitable<Json> call(std::string_view name, Json params) = 0;
};

// A source over the futures client (its own operation table); null for a null client.
std::shared_ptr<MarketStatsSource> make_market_stats_source(std::shared_ptr<FuturesClient> client);

// Records of the requested symbols that the exchange returned, from the first source that gives
// usable statistics; an empty mapping when none does, when there are no symbols or no exchange.
// Never throws (a cancellation of the caller still ends it with operation_aborted).
boost::asio::awaitable<MarketSnapshots> fetch_universe_market_stats_from_exchange(
    std::vector<std::string> symbols, std::shared_ptr<MarketStatsSource> exchange,
    std::string btc_symbol = "BTCUSDT");
// The same over the shared futures client.
boost::asio::awaitable<MarketSnapshots> fetch_universe_market_stats_from_exchange(
    std::vector<std::string> symbols, std::shared_ptr<FuturesClient> exchange,
    std::string btc_symbol = "BTCUSDT");

}  // namespace qb
