// What one closing fill books, decided from its figures alone.
#include "trading/lifecycle/close_booking.hpp"

#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace qb {

namespace {

bool mentions_any(const std::string& s, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

std::string py_bool_text(bool b) { return b ? "True" : "False"; }
std::string py_opt_text(std::optional<double> v) { return v ? text::py_float(*v) : "None"; }

}  // namespace

std::string classify_exit_kind_from_reason(const std::string& reason) {
  const std::string r = text::to_lower(reason);
  if (mentions_any(r, {"take_profit", "tp", "тейк", "target"})) return "tp";
  if (mentions_any(r, {"stop_loss", "sl", "stop", "стоп"})) return "sl";
  if (mentions_any(r, {"breakeven", "be", "безубыт"})) return "be";
  if (mentions_any(r, {"liquid", "liq"})) return "liq";
  if (mentions_any(r, {"manual"})) return "manual";
  return "order";
}

ResolvedCloseReason resolve_close_reason(const std::string& reason_in, const std::string& side_in,
                                         std::optional<double> entry, std::optional<double> exit,
                                         std::optional<double> sl, std::optional<double> tp, std::optional<double> pnl,
                                         std::string exit_kind) {
  ResolvedCloseReason r;
  r.reason = text::trim(reason_in);
  if (r.reason.empty()) r.reason = "manual";
  r.exit_kind = exit_kind.empty() ? classify_exit_kind_from_reason(r.reason) : exit_kind;
  const std::string side = text::to_upper(text::trim(side_in));
  if ((r.exit_kind != "sl" && r.exit_kind != "tp") || !entry || !exit || (side != "BUY" && side != "SELL")) return r;
  const double tol = std::max(std::fabs(*entry) * 0.0005, 1e-8);
  const bool lng = side == "BUY";
  const bool favourable = lng ? *exit >= *entry - tol : *exit <= *entry + tol;
  const bool adverse = lng ? *exit <= *entry + tol : *exit >= *entry - tol;
  const double inf = std::numeric_limits<double>::infinity();
  const double dist_sl = sl ? std::fabs(*exit - *sl) : inf;
  const double dist_tp = tp ? std::fabs(*exit - *tp) : inf;
  auto dist = [](double d) { return std::isinf(d) ? std::string("inf") : fmt::format("{:.8f}", d); };
  if (r.exit_kind == "tp") {
    const bool closer_sl = sl && dist_sl + tol < dist_tp;
    const bool adverse_loss = adverse && pnl && *pnl < 0;
    if (closer_sl || adverse_loss) {
      r.reason = "SL hit";
      r.exit_kind = "sl";
      r.detail = fmt::format("closer_to_sl={} adverse_side={} pnl_net={} dist_sl={} dist_tp={}", py_bool_text(closer_sl),
                             py_bool_text(adverse), py_opt_text(pnl), dist(dist_sl), dist(dist_tp));
    }
  } else {
    const bool closer_tp = tp && dist_tp + tol < dist_sl;
    const bool favourable_gain = favourable && pnl && *pnl > 0;
    if (closer_tp || favourable_gain) {
      r.reason = "TP hit";
      r.exit_kind = "tp";
      r.detail = fmt::format("closer_to_tp={} favorable_side={} pnl_net={} dist_sl={} dist_tp={}", py_bool_text(closer_tp),
                             py_bool_text(favourable), py_opt_text(pnl), dist(dist_sl), dist(dist_tp));
    }
  }
  return r;
}

CloseBooking decide_close_booking(const CloseBookingInput& in) {
  CloseBooking b;
  const CloseFills& f = in.fills;
  // The exit: the collected fills' average, else the event's price, else the entry.
  if (in.fills_ok && f.avg_price && std::isfinite(*f.avg_price) && *f.avg_price > 0)
    b.exit_price = *f.avg_price;
  else if (std::isfinite(in.exit_price_hint) && in.exit_price_hint > 0)
    b.exit_price = in.exit_price_hint;
  else if (in.entry_price > 0)
    b.exit_price = in.entry_price;
  // The fee: the collected one for the closed size, else the configured rate on the exit notional.
  b.exit_fee = (in.fills_ok && f.fee > 0) ? f.fee * in.closed_qty / f.qty : b.exit_price * in.closed_qty * in.commission_rate;
  b.exit_fee = std::max(0.0, b.exit_fee);
  const double sign = in.side == "BUY" ? 1.0 : -1.0;
  b.gross = sign * (b.exit_price - in.entry_price) * in.closed_qty;
  b.net = b.gross - b.exit_fee;
  if (in.pnl_override) {
    b.net = *in.pnl_override;
    b.gross = *in.pnl_override + b.exit_fee;
  }
  b.remaining = in.full ? 0.0 : std::max(0.0, step_difference(in.local_qty, in.closed_qty, in.step));
  if (b.remaining > 0) return b;
  b.gross_total = in.realized_partial_gross + b.gross;
  b.net_total = in.realized_partial_pnl + b.net - in.commission_entry;
  auto level = [](double v) { return v != 0 ? std::optional<double>(v) : std::nullopt; };
  // A fill of the position's own take-profit order is a take-profit, whatever its net after fees.
  if (in.tp_linked) {
    const std::string given = text::trim(in.reason);
    b.reason = ResolvedCloseReason{given.empty() ? "TP hit" : given, "tp", std::nullopt};
  } else {
    b.reason = resolve_close_reason(in.reason, in.side, in.entry_price, b.exit_price, level(in.sl_price),
                                    level(in.tp_price), b.net_total, in.exit_kind);
  }
  return b;
}

}  // namespace qb
