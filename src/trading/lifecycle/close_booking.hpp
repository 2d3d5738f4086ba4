#pragma once
// What one closing fill books: the exit price and fee, the PnL of the part and, for the full
// close, the totals and the reason the trade is booked under. A pure decision; the close
// finalization does the reads and writes around it.
#include "trading/lifecycle/close_types.hpp"

#include <optional>
#include <string>

namespace qb {

struct CloseBookingInput {
  std::string side;  // BUY or SELL
  double entry_price = 0;
  double local_qty = 0;   // the position's quantity before this fill
  double closed_qty = 0;  // what this fill closes (whole steps)
  double step = 0;
  bool full = false;
  // The closing order's collected fills (new ones only) and whether they match closed_qty.
  CloseFills fills;
  bool fills_ok = false;
  double exit_price_hint = 0;  // the event's price
  double commission_rate = 0.0004;
  std::optional<double> pnl_override;
  // What earlier parts of the position booked, and its entry fee.
  double realized_partial_gross = 0, realized_partial_pnl = 0, commission_entry = 0;
  // The full close's reason: as given, the stop and take-profit levels (0: none), the kind asked
  // for (empty: from the reason) and whether the fill is of the position's own take-profit.
  std::string reason, exit_kind;
  double sl_price = 0, tp_price = 0;
  bool tp_linked = false;
};

struct CloseBooking {
  double exit_price = 0;
  double exit_fee = 0;
  double gross = 0, net = 0;  // of this fill
  double remaining = 0;       // left open after it (0: the full close)
  // The full close only: the trade's totals (net less the entry fee) and its reason.
  double gross_total = 0, net_total = 0;
  ResolvedCloseReason reason;
};

// The reason and exit kind of a full close: a stated stop or take-profit whose exit is nearer
// the other level, or whose net contradicts it, is booked as the other.
ResolvedCloseReason resolve_close_reason(const std::string& reason, const std::string& side,
                                         std::optional<double> entry_px, std::optional<double> exit_px,
                                         std::optional<double> sl_price, std::optional<double> tp_price,
                                         std::optional<double> pnl_total_net, std::string exit_kind = {});
// "tp", "sl", "be", "liq", "manual" or "order" from the words of a reason.
std::string classify_exit_kind_from_reason(const std::string& reason);

CloseBooking decide_close_booking(const CloseBookingInput& in);

}  // namespace qb
