#pragma once
// The close finalization and the protection a close may put back, as others call them, and what
// the close reads of a closing order.
#include "accounting/position_record.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class FuturesClient;

// The arguments are references: a coroutine calling one keeps no argument copies in its frame
// (g++ 12 mishandles those), the callee's coroutine takes its own copies.

// Books a closing fill of a position: `exit_kind` empty reads it from the reason. Never throws.
using FinalizeCloseFn = std::function<boost::asio::awaitable<void>(
    const std::string& position_key, const std::string& symbol, double filled_delta_qty, double exit_price,
    UtcTime when, const std::string& reason, std::optional<int64_t> order_id, bool is_full_close,
    std::optional<double> pnl_close_override, const std::string& exit_kind, bool tp_linked)>;

// Places the reduce-only stop-loss and take-profit of a position (as for a fresh one).
using PlaceProtectionFn = std::function<boost::asio::awaitable<ProtectiveOrderIds>(
    const std::shared_ptr<FuturesClient>& client, const std::string& symbol, const std::string& side,
    const std::string& quantity_str, const std::string& sl_price, const std::optional<std::string>& tp_price,
    const std::string& base_cid, const std::string& sl_cid, const std::string& tp_cid,
    const std::string& position_key)>;

// A closing order's trades so far: cumulative quantity, average price, fees in USDT.
struct CloseFills {
  double qty = 0.0;
  std::optional<double> avg_price;
  double fee = 0.0;
  bool fee_approximate = false;
};

// What a close of one symbol takes: the bot's own quantity (its tracked positions of the symbol;
// what a person holds beside it stays open), or the whole exchange position of the symbol (an
// operator's explicit close of everything on it). Either way only the bot's part is booked.
enum class CloseScope { BotQuantity, WholeSymbol };

// The reason and exit kind a close is booked under (detail: why a stated kind was corrected).
struct ResolvedCloseReason {
  std::string reason, exit_kind;
  std::optional<std::string> detail;
};

}  // namespace qb
