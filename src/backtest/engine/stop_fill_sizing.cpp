// The stop-fill model behind an order manager's backtest sizing.
#include "backtest/bt_stop_fill.hpp"
#include "backtest/engine/backtester_engine.hpp"
#include "platform/base/cfg.hpp"
#include "trading/order_manager.hpp"
#include "trading/entry/trade_planner.hpp"

#include <cmath>

namespace qb {

namespace bt_sizing_impl {

// The last row of a frame as a stop-fill bar (a minute row: plain names fall back to the minute columns).
StopFillBar last_row_bar(const frame::Frame* f) {
  // A null or empty frame gives a default-built bar, so the two callbacks below can pass on
  // whatever bar pointer they receive.
  if (!f || f->empty()) return StopFillBar();
  const std::size_t r = f->size() - 1;
  // The reader keeps the raw frame pointer and the row number instead of copying values, so the
  // frame has to stay alive while the bar is in use.
  return StopFillBar([f, r](std::string_view field) -> std::optional<double> {
    const auto* c = f->find(field);
    if (!c) c = f->find(std::string(field) + "_m1");
    // The "_m1" column stands in only when the plain one is absent; a plain column holding NaN or
    // infinity counts as a missing value and does not fall back.
    if (!c || !std::isfinite((*c)[r])) return std::nullopt;
    return (*c)[r];
  });
}

StopFillModel model_of(const Json& cfg) {
  const Json* tx = cfg_find(cfg, "transaction_costs");
  // Anything but an object counts as no costs: slippage 0 and multiplier 1 then go into the model.
  const Json costs = tx && tx->is_object() ? *tx : Json(nullptr);
  const double slip = costs.is_object() ? cfg_get<double>(costs, "stop_slippage_pct", 0.0) : 0.0;
  const double mult = costs.is_object() ? cfg_get<double>(costs, "backtest_slippage_multiplier", 1.0) : 1.0;
  return normalize_stop_fill_model(costs, slip, mult);
}

}  // namespace bt_sizing_impl
using namespace bt_sizing_impl;

void install_modeled_stop_fill_sizing(OrderManager& om) {
  // The callbacks hold this pointer and read cfg() on each call, so the fill model follows the
  // manager's configuration at call time, not at installation.
  OrderManager* m = &om;
  TradePlanner::StopFillSizing sizing;
  sizing.solve_qty = [m](double risk, double entry, double stop, const std::string& side,
                                      const frame::Frame* bar, double commission, double step) {
    return solve_qty_for_target_risk(risk, entry, stop, side, last_row_bar(bar), model_of(m->cfg()), commission, step,
                                     entry)
        .quantity;
  };
  sizing.estimate = [m](double stop, const std::string& side, double qty, const frame::Frame* bar,
                                     double open) {
    const StopFillEstimate e = estimate_stop_fill_for_qty(stop, side, qty, last_row_bar(bar), model_of(m->cfg()), open);
    return TradePlanner::StopFillFigures{e.fill_price, e.slippage_pct, e.bar_quote_volume, e.participation_ratio,
                                         e.mode};
  };
  om.set_stop_fill_sizing(std::move(sizing));
}

}  // namespace qb
