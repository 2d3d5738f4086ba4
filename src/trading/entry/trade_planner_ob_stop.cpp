// The structure stop of a new entry, with the candles fetched from the exchange.
#include "signals/order_block_stop.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/session/exchange_session.hpp"

#include "platform/base/text.hpp"

namespace qb {

boost::asio::awaitable<std::pair<double, Json>> TradePlanner::_compute_ob_stop_sl(std::string symbol, std::string side,
                                                                                  double entry_price, double default_sl) {
  const Json config = cfg();  // read once per call; the orchestrator may replace it meanwhile
  const std::string sym = text::to_upper(symbol);
  // The call's arguments are held by value in its own frame.
  ObKlineFetch fetch = [this, sym](std::string interval, int limit) {
    return session()._rest_call_by_name("futures_klines", Json{{"symbol", sym}, {"interval", interval}, {"limit", limit}});
  };
  co_return co_await compute_ob_stop_sl(config, sym, std::move(side), entry_price, default_sl, std::move(fetch), logger);
}

}  // namespace qb
