// What one closing fill books, decided from its figures alone: exit price and fee, the part's
// PnL, what stays open, and the full close's totals and reason.
#include "trading/lifecycle/close_booking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

CloseBookingInput long_position() {
  CloseBookingInput in;
  in.side = "BUY";
  in.entry_price = 100;
  in.local_qty = 1.0;
  in.closed_qty = 1.0;
  in.step = 0.001;
  in.full = true;
  in.commission_rate = 0.0004;
  in.commission_entry = 0.04;
  in.sl_price = 95;
  in.tp_price = 110;
  return in;
}

TEST(CloseBooking, FiguresOfOneFillOnATable) {
  struct Case {
    const char* name;
    CloseBookingInput in;
    double exit_price, exit_fee, gross, net, remaining;
  };
  std::vector<Case> cases;
  {
    CloseBookingInput in = long_position();  // a part at the event's price, the fee at the rate
    in.full = false;
    in.closed_qty = 0.4;
    in.exit_price_hint = 110;
    cases.push_back({"partial at the event price", in, 110, 0.0176, 4.0, 3.9824, 0.6});
  }
  {
    CloseBookingInput in = long_position();  // collected fills decide the price and the fee
    in.fills = CloseFills{1.0, 109.5, 0.05, false};
    in.fills_ok = true;
    in.exit_price_hint = 110;
    cases.push_back({"collected fills", in, 109.5, 0.05, 9.5, 9.45, 0});
  }
  {
    CloseBookingInput in = long_position();  // the collected fee is for the closed share only
    in.full = false;
    in.closed_qty = 0.4;
    in.fills = CloseFills{0.5, 110.0, 0.02, false};
    in.fills_ok = true;
    cases.push_back({"collected fee scaled", in, 110, 0.016, 4.0, 3.984, 0.6});
  }
  {
    CloseBookingInput in = long_position();  // fills that do not match are not used
    in.fills = CloseFills{0.5, 120.0, 0.9, false};
    in.exit_price_hint = 105;
    cases.push_back({"mismatched fills", in, 105, 0.042, 5.0, 4.958, 0});
  }
  {
    CloseBookingInput in = long_position();  // no price anywhere: the entry
    cases.push_back({"no price", in, 100, 0.04, 0.0, -0.04, 0});
  }
  {
    CloseBookingInput in = long_position();  // a short gains when the price falls
    in.side = "SELL";
    in.exit_price_hint = 90;
    cases.push_back({"short", in, 90, 0.036, 10.0, 9.964, 0});
  }
  {
    CloseBookingInput in = long_position();  // the net as the trades give it
    in.exit_price_hint = 110;
    in.pnl_override = 7.5;
    cases.push_back({"net given", in, 110, 0.044, 7.544, 7.5, 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CloseBooking b = decide_close_booking(c.in);
    EXPECT_NEAR(b.exit_price, c.exit_price, 1e-9);
    EXPECT_NEAR(b.exit_fee, c.exit_fee, 1e-9);
    EXPECT_NEAR(b.gross, c.gross, 1e-9);
    EXPECT_NEAR(b.net, c.net, 1e-9);
    EXPECT_NEAR(b.remaining, c.remaining, 1e-12);
  }
}

TEST(CloseBooking, FullCloseTotalsAndReasonOnATable) {
  struct Case {
    const char* name;
    std::string reason;
    bool tp_linked;
    double exit, partial_gross, partial_net;
    const char* booked_reason;
    const char* exit_kind;
    bool corrected;
  };
  const Case cases[] = {
      {"stop as stated", "SL hit", false, 95, 0, 0, "SL hit", "sl", false},
      {"a stated stop at the take-profit", "SL hit", false, 110, 0, 0, "TP hit", "tp", true},
      {"a stated take-profit at the stop", "TP hit", false, 95, 0, 0, "SL hit", "sl", true},
      // The own take-profit's fill stays one whatever its net (a loss after earlier parts).
      {"own take-profit at a loss", "TP hit", true, 100.01, -3, -3.1, "TP hit", "tp", false},
      {"own take-profit without a reason", "", true, 110, 0, 0, "TP hit", "tp", false},
      {"no reason", "", false, 101, 0, 0, "manual", "manual", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseBookingInput in = long_position();
    in.reason = c.reason;
    in.tp_linked = c.tp_linked;
    in.exit_price_hint = c.exit;
    in.realized_partial_gross = c.partial_gross;
    in.realized_partial_pnl = c.partial_net;
    const CloseBooking b = decide_close_booking(in);
    EXPECT_NEAR(b.gross_total, c.partial_gross + b.gross, 1e-9);
    EXPECT_NEAR(b.net_total, c.partial_net + b.net - 0.04, 1e-9);
    EXPECT_EQ(b.reason.reason, c.booked_reason);
    EXPECT_EQ(b.reason.exit_kind, c.exit_kind);
    EXPECT_EQ(b.reason.detail.has_value(), c.corrected);
  }
  // A part that leaves some open has no totals and no reason yet.
  CloseBookingInput part = long_position();
  part.full = false;
  part.closed_qty = 0.5;
  part.reason = "TP hit";
  const CloseBooking b = decide_close_booking(part);
  EXPECT_NEAR(b.remaining, 0.5, 1e-12);
  EXPECT_EQ(b.net_total, 0.0);
  EXPECT_TRUE(b.reason.reason.empty());
}

// A trailed stop's fill is a stop fill ("SL hit"); the close rules then book it by its exit and
// net: in profit it counts as a take-profit (the take-profit level gone with trailing leaves only
// the favourable-side test), a gain that the fees eat stays a stop.
TEST(CloseBooking, TrailedStopFillOnATable) {
  struct Case {
    const char* name;
    double sl, tp, exit;
    const char* booked_reason;
    const char* exit_kind;
    bool corrected;
  };
  const Case cases[] = {
      {"trailed into profit, take-profit gone", 105, 0, 105, "TP hit", "tp", true},
      {"trailed into profit, take-profit kept", 105, 110, 105, "TP hit", "tp", true},
      {"trailed just past the entry, fees eat the gain", 100.05, 0, 100.05, "SL hit", "sl", false},
      {"trailed, still below the entry", 98, 0, 98, "SL hit", "sl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseBookingInput in = long_position();
    in.reason = "SL hit";
    in.exit_kind = "sl";
    in.sl_price = c.sl;
    in.tp_price = c.tp;
    in.exit_price_hint = c.exit;
    const CloseBooking b = decide_close_booking(in);
    EXPECT_EQ(b.reason.reason, c.booked_reason);
    EXPECT_EQ(b.reason.exit_kind, c.exit_kind);
    EXPECT_EQ(b.reason.detail.has_value(), c.corrected);
  }
}

}  // namespace
}  // namespace qb
