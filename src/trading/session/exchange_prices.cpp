// Prices the session reads for others: a symbol's mark price and a commission's value in USDT.
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <set>

namespace qb {

namespace {

namespace lc = trading_util;

// Values a commission in USDT and reads mark prices through the session's REST calls. A conversion
// tries the cheapest answer first: stablecoins at par, then the direct USDT pair, the inverse
// pair, and last a route through another stablecoin. Prices found on the way are kept in
// _fee_price_cache, which later conversions share. When no route has a price, the fee counts as 0
// and the caller is told through the approximate flag.
const std::set<std::string>& stablecoins() {
  static const std::set<std::string> s = {"USDT", "USDC", "BUSD", "FDUSD", "TUSD", "DAI", "USDP"};
  return s;
}

}  // namespace

// The answer may be one object or an array; of an array, the first element is read.
boost::asio::awaitable<double> ExchangeSession::_mark_price(std::string symbol) {
  Json a = co_await _rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
  if (a.is_array() && !a.empty()) a = a[0];
  co_return json_field_number(a, "markPrice");
}

boost::asio::awaitable<double> ExchangeSession::_convert_fee_to_usdt(double amount, std::string asset_in,
                                                                   std::optional<double>, bool* approximate) {
  // Price of one pair: the cache within its TTL, else the futures ticker, the mark price and the
  // spot ticker in turn; 0 when none has one.
  auto pair_price = [this](double ttl, std::string pair) -> boost::asio::awaitable<double> {
    // Taken before the requests, so a cached price's age includes the time spent fetching it.
    const double now = clock().now_seconds();
    if (auto it = _fee_price_cache.find(pair);
        it != _fee_price_cache.end() && it->second.second > 0 && now - it->second.first <= ttl)
      co_return it->second.second;
    for (int src = 0; src < 3; ++src) {
      const char* op = src == 0 ? "futures_symbol_ticker" : src == 1 ? "futures_mark_price" : "ticker_price";
      const char* key = src == 1 ? "markPrice" : "price";
      double px = 0;
      try {
        Json a = co_await _rest_call_by_name(op, lc::kv("symbol", pair));
        if (a.is_array() && !a.empty() && std::string(op) != "futures_symbol_ticker") a = a[0];
        px = json_field_number(a, key);
      } catch (const std::exception& e) {
        // A failed source only moves the search on to the next one, but an abort must not be
        // swallowed.
        if (lc::is_aborted(e)) throw;
      }
      // Only positive prices are cached; a pair without one is asked for again next time.
      if (px > 0) {
        _fee_price_cache[pair] = {now, px};
        co_return px;
      }
    }
    co_return 0.0;
  };
  try {
    if (!std::isfinite(amount) || !(amount > 0)) co_return 0.0;
    std::string asset = text::to_upper(text::trim(asset_in));
    if (asset.empty()) asset = "USDT";
    if (stablecoins().count(asset)) co_return amount;
    double ttl = cfg_get<double>(cfg(), "transaction_costs.fee_price_cache_ttl_sec", 30.0);
    if (!(ttl > 0)) ttl = 30.0;
    if (double p = co_await pair_price(ttl, asset + "USDT"); p > 0) co_return amount * p;
    // The inverse pair quotes the asset per USDT, so the amount is divided: 100 units at 50 per
    // USDT are worth 2 USDT.
    if (double p = co_await pair_price(ttl, "USDT" + asset); p > 0) co_return amount / p;
    // These quotes are taken as equal to USDT, so a price of 3 USDC counts as 3 USDT.
    for (const char* q : {"USDC", "BUSD", "FDUSD", "TUSD", "DAI", "USDP"}) {
      if (double p = co_await pair_price(ttl, asset + q); p > 0) co_return amount * p;
      if (double p = co_await pair_price(ttl, std::string(q) + asset); p > 0) co_return amount / p;
    }
    QB_LOG_WARNING(logger, "[FEE] no USDT price for commission asset {}: {} counted as 0, fees approximate", asset,
                   text::py_float(amount));
    // Only ever set to true, never reset, so the caller initializes it and can gather several fees
    // in one flag.
    if (approximate) *approximate = true;
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[FEE] conversion failed for {} {}: {}", text::py_float(amount), asset_in, e.what());
    if (approximate) *approximate = true;
  }
  co_return 0.0;
}

}  // namespace qb
