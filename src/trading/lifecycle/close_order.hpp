#pragma once
// The bot's own reduce-only MARKET closes: each sent under a fresh client id of the bot's scheme
// and followed by that id until the exchange says how it ended.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

class ExchangeSession;

// A close order as the exchange last showed it.
struct CloseOrderState {
  int64_t order_id = 0;  // 0: the exchange does not know the order
  std::string client_id;
  std::string status;  // empty when never read
  double executed = 0, avg_price = 0;
  int64_t update_ms = 0;
  // FILLED, CANCELED, EXPIRED or REJECTED: nothing more fills.
  bool ended() const;
};

// The state in an order answer (the create answer or a look-up).
CloseOrderState close_order_state(const Json& order, const std::string& client_id);

// Fresh client ids for closes, prefix_SYMBOL_R<seq>_<kind>: the sequence is the clock's epoch ms,
// raised past the last one handed out, so that no id is sent twice.
class CloseClientIds {
 public:
  std::string next(const std::string& prefix, const std::string& symbol, const std::string& kind, int64_t now_ms);

 private:
  int64_t last_ = 0;
};

// The order by its client id: none when it cannot be read; order_id 0 when the exchange does not
// know it (-2013).
boost::asio::awaitable<std::optional<CloseOrderState>> look_up_close_order(ExchangeSession& session, std::string symbol,
                                                                           std::string client_id);

// Follows a sent close by its client id until it ends, for at most `bound` on the clock (reads
// `every` apart). One still working then is cancelled and read again until its end is known (a
// few reads); the state returned is not ended() when even that stays unknown.
boost::asio::awaitable<CloseOrderState> follow_close_order(ExchangeSession& session, Clock& clock, std::string symbol,
                                                           CloseOrderState sent, std::chrono::milliseconds bound,
                                                           std::chrono::milliseconds every);

}  // namespace qb
