#pragma once
// Tests only: the tracker's private indexes, for tests that build odd records or damage the
// indexes on purpose.
#include "accounting/position_tracker.hpp"

namespace qb {

struct PositionTrackerPeer {
  explicit PositionTrackerPeer(PositionTracker& t)
      : positions(t.positions),
        order_to_position(t.order_to_position),
        position_to_orders(t.position_to_orders),
        symbol_index(t.symbol_index),
        last_trade_timestamps(t.last_trade_timestamps),
        external_symbols(t.external_symbols),
        last_open_block_reason_by_symbol(t._last_open_block_reason_by_symbol) {}
  PositionMap& positions;
  std::unordered_map<int64_t, std::string>& order_to_position;
  std::unordered_map<std::string, std::set<int64_t>>& position_to_orders;
  std::map<std::string, std::set<std::string>>& symbol_index;
  std::map<std::string, UtcTime>& last_trade_timestamps;
  std::set<std::string>& external_symbols;
  std::map<std::string, std::string>& last_open_block_reason_by_symbol;
};

}  // namespace qb
