// Sizing: the raise of a quantity to the exchange's minimum notional within the caps.
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "trading/entry/trade_planner.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace qb {

namespace {
double step_ceil(double q, double step) {
  if (!(step > 0)) return q;
  const double f = round_step_size(q, step);
  return f < q ? round_step_size(f + step * 1.5, step) : f;
}
}  // namespace

MinNotionalRaise TradePlanner::_raise_to_min_notional(const std::string& symbol, const MinNotionalInputs& in) const {
  MinNotionalRaise out;
  out.quantity = in.quantity;
  if (!(in.min_notional > 0) || !(in.entry > 0) || in.quantity * in.entry >= in.min_notional) return out;
  const double needed = step_ceil(in.min_notional / in.entry, in.step);
  const bool over_lot = in.max_qty > 0 && needed > in.max_qty;
  const bool over_bracket = in.bracket_room && needed * in.entry > *in.bracket_room;
  if (over_lot || over_bracket) {
    out.refused = true;
    out.notice = "⚠️ `" + symbol + "`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.";
    logger->info("[{}] cannot meet MIN_NOTIONAL due to caps; skip", symbol);
    return out;
  }
  // The raise must not take the trade past the risk or margin caps already applied.
  const bool over_risk = in.risk_qty_cap && needed > *in.risk_qty_cap + 1e-12;
  bool over_margin = false;
  if (in.available_balance && *in.available_balance >= 0) {
    const double lev = std::max(1.0, in.leverage);
    const double notional = needed * in.entry;
    const double need_margin = notional / lev + notional * in.commission_rate * 1.5;
    over_margin = need_margin > *in.available_balance;
  }
  if (over_risk || over_margin) {
    out.refused = true;
    out.notice = "⚠️ `" + symbol + "`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.";
    logger->info("[{}] cannot meet MIN_NOTIONAL within the {} cap: needed={} notional={:.2f} min_notional={}; skip",
                 symbol, over_risk ? "risk" : "margin", text::py_float(needed), needed * in.entry,
                 text::py_float(in.min_notional));
    return out;
  }
  logger->info("[{}] увеличиваем qty до MIN_NOTIONAL: {} → {}", symbol, text::py_float(in.quantity),
               text::py_float(needed));
  out.quantity = needed;
  return out;
}

}  // namespace qb
