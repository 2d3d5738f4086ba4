#pragma once
// Structure stop of a new position: behind the nearest swing of the entry timeframe or the latest
// order block of the searched timeframes, only ever wider than the default stop and within a
// widen budget of its risk. Candles come from the exchange through the caller's fetch function.
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

struct ObCandle {
  int64_t open_time = 0;  // epoch ms
  double open = 0, high = 0, low = 0, close = 0;
};

// Candles from exchange kline rows (fields 0 to 4), oldest first; unreadable rows are skipped.
std::vector<ObCandle> ob_candles_from_klines(const Json& rows);

struct SwingFilterArgs {
  double min_dist_pct = 0, k_atr = 0, cluster_eps_pct = 0, cluster_k_atr = 0;  // <= 0: from sl_selection
  int atr_len = 14;
  std::optional<std::string> entry_tf, stop_tf;
};

struct SwingIndices {
  std::vector<std::size_t> highs, lows;  // candle indices, ascending
};

// Swing highs and lows dominating `left` candles before and `right` after, filtered by distance
// and clustering when any filter value (argument, else section sl_selection of `config`, else its
// per_tf entry) is positive. A filter value that is not a number raises.
SwingIndices _swing_levels(const std::vector<ObCandle>& bars, int left, int right, const SwingFilterArgs& args,
                           const Json& config, spdlog::logger* log = nullptr);

struct OrderBlock {
  std::size_t idx = 0;
  double low = 0, high = 0;
};

// The newest counter candle (bearish for a long) among the last `lookback` before the newest whose
// body is at least body_ratio of its range and whose next candle closes beyond it by
// min_break_ticks ticks.
std::optional<OrderBlock> ob_find_order_block(const std::vector<ObCandle>& bars, bool is_long, long long lookback,
                                              double body_ratio, long long min_break_ticks, double tick);

// Mean true range of the last `period` candles (from the second candle on); max(tick, 1e-6)
// with fewer than two candles.
double ob_candles_atr(const std::vector<ObCandle>& bars, long long period, double tick);

// Candles of one timeframe: (interval, limit) -> exchange kline rows.
using ObKlineFetch = std::function<boost::asio::awaitable<Json>(std::string interval, int limit)>;

// (stop price, stop metadata) for a position of `side` ("BUY" is a long) entered at `entry_price`
// with the default stop `default_sl`, from section ob_stop of `config`. A non-finite entry gives
// the default stop with "bad_inputs"; a non-finite default stop or a setting that cannot be read
// raises. Failed fetches only drop their timeframe.
boost::asio::awaitable<std::pair<double, Json>> compute_ob_stop_sl(const Json& config, std::string symbol,
                                                                   std::string side, double entry_price,
                                                                   double default_sl, ObKlineFetch fetch,
                                                                   std::shared_ptr<spdlog::logger> log);

}  // namespace qb
