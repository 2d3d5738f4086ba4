/*
 * Models what a stop order really costs in a backtest and sizes positions by that cost.
 * normalize_stop_fill_model turns the cost settings into a bounded model,
 * estimate_stop_fill_for_qty applies the model to one bar and one quantity, and
 * solve_qty_for_target_risk calls that estimate repeatedly to find the quantity whose loss meets a
 * target. The estimate divides by model fields that normalization keeps above zero, so a model
 * should pass through it first. Percent fields are fractions: 0.03 means 3%.
 */
#include "backtest/bt_stop_fill.hpp"

#include "backtest/bt_config_detail.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qb {

namespace {

// Lower bound for divisors and for the bases given to std::pow, so that zero prices or ratios do
// not produce infinities.
constexpr double kTiny = 0.000000001;

using bt_detail::lenient_finite;

// If low exceeds high, low wins. std::clamp is undefined in that case, and normalization does not
// order the multiplier limits.
double clamp_to(double v, double low, double high) { return std::max(low, std::min(high, v)); }

// Raw value of a model field: a number or numeric text, else the default.
double raw_or(const Json& raw, std::string_view key, double dflt) {
  const Json* v = cfg_child(raw, key);
  if (!v) return dflt;
  return lenient_finite(*v).value_or(dflt);
}

// First listed field present in the bar with a finite value above 0.
std::optional<double> first_positive(const StopFillBar& bar, std::initializer_list<std::string_view> names) {
  if (!bar.present()) return std::nullopt;
  for (auto name : names) {
    auto v = bar.field(name);
    if (v && std::isfinite(*v) && *v > 0.0) return v;
  }
  return std::nullopt;
}

// ATR as a fraction of the reference price: an ATR of 2 at a price of 100 gives 0.02. The first
// usable field in the list wins. Zero means the bar has no ATR, which the estimate treats as
// neutral.
double atr_fraction(const StopFillBar& bar, double reference) {
  auto atr = first_positive(bar, {"atr", "atr_1m", "atr_5m", "atr_15m", "atr_h1", "atr_1h", "atr_h4"});
  if (!atr) return 0.0;
  return *atr / std::max(std::fabs(reference), kTiny);
}

}  // namespace

// A bar backed by a row answers from the row alone; a missing or null field there does not fall
// through to the lookup function.
std::optional<double> StopFillBar::field(std::string_view name) const {
  if (row_) {
    const Json* v = cfg_child(*row_, name);
    if (!v || v->is_null()) return std::nullopt;
    return bt_detail::lenient_real(*v);
  }
  if (lookup_) return lookup_(name);
  return std::nullopt;
}

Json StopFillModel::to_json() const {
  return Json{{"mode", mode},
              {"base_stop_slippage_pct", base_stop_slippage_pct},
              {"min_stop_slippage_pct", min_stop_slippage_pct},
              {"max_stop_slippage_pct", max_stop_slippage_pct},
              {"participation_ref", participation_ref},
              {"size_exponent", size_exponent},
              {"min_size_mult", min_size_mult},
              {"max_size_mult", max_size_mult},
              {"atr_ref_pct", atr_ref_pct},
              {"atr_exponent", atr_exponent},
              {"min_atr_mult", min_atr_mult},
              {"max_atr_mult", max_atr_mult},
              {"gap_weight", gap_weight},
              {"legacy_global_multiplier", legacy_global_multiplier}};
}

Json StopFillEstimate::to_json() const {
  return Json{{"fill_price", fill_price},
              {"slippage_pct", slippage_pct},
              {"trigger_price", trigger_price},
              {"bar_quote_volume", bar_quote_volume},
              {"participation_ratio", participation_ratio},
              {"gap_ratio", gap_ratio},
              {"atr_pct", atr_pct},
              {"mode", mode}};
}

Json TargetRiskSolution::to_json() const {
  return Json{{"quantity", quantity},
              {"trigger_risk_usd", trigger_risk_usd},
              {"modeled_risk_usd", modeled_risk_usd},
              {"fill_meta", fill_meta.to_json()}};
}

// Reads the model from the transaction costs and fills gaps with defaults. An unknown or missing
// mode becomes "legacy_fixed". Values are read first and bounded afterwards, so the defaults and
// the arguments pass through the same limits.
StopFillModel normalize_stop_fill_model(const Json& tx_costs, double fallback_slippage_pct,
                                        double backtest_slippage_multiplier) {
  static const Json kEmpty = Json::object();
  const Json* raw_p = cfg_child_obj(tx_costs, "stop_fill_model");
  const Json& raw = raw_p ? *raw_p : kEmpty;

  StopFillModel m;
  std::string mode;
  if (const Json* v = cfg_child(raw, "mode")) mode = bt_detail::norm_text(*v);
  m.mode = (mode == "fixed" || mode == "size_aware" || mode == "legacy_fixed") ? mode : "legacy_fixed";

  std::optional<double> base;
  // The general stop_slippage_pct is consulted only when the model's own base is missing or null.
  // A base that is present but unreadable goes straight to the fallback argument.
  if (const Json* v = cfg_child(raw, "base_stop_slippage_pct"); v && !v->is_null()) {
    base = lenient_finite(*v);
  } else if (const Json* s = cfg_child(tx_costs, "stop_slippage_pct"); s && !s->is_null()) {
    base = lenient_finite(*s);
  }
  m.base_stop_slippage_pct = base.value_or(fallback_slippage_pct);

  // This default depends on the mode, so m.mode must be settled before this line.
  m.min_stop_slippage_pct = raw_or(raw, "min_stop_slippage_pct", m.mode == "size_aware" ? 0.0005 : 0.0);
  m.max_stop_slippage_pct = raw_or(raw, "max_stop_slippage_pct", 0.03);
  m.participation_ref = raw_or(raw, "participation_ref", 0.002);
  m.size_exponent = raw_or(raw, "size_exponent", 0.5);
  m.min_size_mult = raw_or(raw, "min_size_mult", 0.5);
  m.max_size_mult = raw_or(raw, "max_size_mult", 3.0);
  m.atr_ref_pct = raw_or(raw, "atr_ref_pct", 0.005);
  m.atr_exponent = raw_or(raw, "atr_exponent", 0.5);
  m.min_atr_mult = raw_or(raw, "min_atr_mult", 0.75);
  m.max_atr_mult = raw_or(raw, "max_atr_mult", 2.0);
  m.gap_weight = raw_or(raw, "gap_weight", 1.0);
  m.legacy_global_multiplier = raw_or(raw, "legacy_global_multiplier", backtest_slippage_multiplier);

  m.base_stop_slippage_pct = std::max(m.base_stop_slippage_pct, 0.0);
  m.min_stop_slippage_pct = std::max(m.min_stop_slippage_pct, 0.0);
  // Uses the minimum already bounded above. The maximum is raised to it when needed: a minimum of
  // 0.05 with the default maximum of 0.03 gives 0.05 for both.
  m.max_stop_slippage_pct = std::max(std::max(m.max_stop_slippage_pct, m.min_stop_slippage_pct), 0.0);
  // This field and atr_ref_pct are divisors in the estimate, hence a tiny positive floor instead
  // of zero.
  m.participation_ref = std::max(m.participation_ref, kTiny);
  m.size_exponent = std::max(m.size_exponent, 0.0);
  m.min_size_mult = std::max(m.min_size_mult, 0.0);
  m.max_size_mult = std::max(m.max_size_mult, 0.0);
  m.atr_ref_pct = std::max(m.atr_ref_pct, kTiny);
  m.atr_exponent = std::max(m.atr_exponent, 0.0);
  m.min_atr_mult = std::max(m.min_atr_mult, 0.0);
  m.max_atr_mult = std::max(m.max_atr_mult, 0.0);
  m.gap_weight = std::max(m.gap_weight, 0.0);
  m.legacy_global_multiplier = std::max(m.legacy_global_multiplier, 0.0);
  return m;
}

// Traded value of the bar in quote currency. A direct quote volume is preferred; otherwise base
// volume is multiplied by the reference price, so 500 units at 20 give 10000. Zero means unknown.
double estimate_bar_quote_volume(const StopFillBar& bar, std::optional<double> reference_price) {
  double ref = std::max(reference_price.value_or(0.0), 0.0);
  if (auto qv = first_positive(bar, {"quote_volume", "quote_asset_volume", "quoteVolume", "quote_volume_1m",
                                     "quote_asset_volume_1m", "quote_volume_5m", "quote_asset_volume_5m"}))
    return *qv;
  if (auto bv = first_positive(bar, {"volume", "base_volume", "volume_1m", "base_volume_1m", "volume_5m",
                                     "base_volume_5m"})) {
    if (ref > 0.0) return *bv * ref;
  }
  return 0.0;
}

// Estimates the exit of a position whose entry side is given: "BUY" means a long that the stop
// sells, and other text is handled as a short. The sign of the quantity is ignored.
StopFillEstimate estimate_stop_fill_for_qty(double stop_price, std::string_view side, double quantity,
                                            const StopFillBar& bar, const StopFillModel& m,
                                            std::optional<double> open_price) {
  const double stop = std::max(stop_price, 0.0);
  const double qty = std::fabs(quantity);
  const double open = open_price.value_or(stop);
  const bool is_long = text::to_upper(side) == "BUY";

  double trigger = stop;
  // If the bar opens at or beyond the stop, the order triggers at the open. A long with stop 100
  // and open 95 triggers at 95, a gap of 0.05. Without an open price the trigger is the stop
  // itself.
  if (is_long ? open <= stop : open >= stop) trigger = open;

  const double ref = std::max({std::fabs(trigger), std::fabs(stop), kTiny});
  const double volume = estimate_bar_quote_volume(bar, ref);
  double participation = 0.0;
  // With no known volume an order counts as the whole bar, the cautious assumption. With the
  // default model 1.0 / 0.002 = 500, whose square root is then cut to the size limit of 3.0.
  if (volume > 0.0)
    participation = qty * ref / volume;
  else
    participation = qty > 0.0 ? 1.0 : 0.0;
  const double gap = std::fabs(trigger - stop) / ref;
  const double atr_pct = atr_fraction(bar, ref);

  double slip = m.base_stop_slippage_pct * m.legacy_global_multiplier;
  // Example with default settings and no ATR: participation 0.008 is 4 times the reference, so the
  // size multiplier is 2; volatility gives 1; a gap of 0.05 gives 1.05. A base of 0.001 becomes
  // 0.0021. The other modes keep the base times the global multiplier.
  if (m.mode == "size_aware") {
    double size_mult =
        clamp_to(std::pow(std::max(participation / m.participation_ref, kTiny), m.size_exponent), m.min_size_mult,
                 m.max_size_mult);
    double atr_ratio = atr_pct > 0.0 ? std::max(atr_pct / m.atr_ref_pct, kTiny) : 1.0;
    double vol_mult = clamp_to(std::pow(atr_ratio, m.atr_exponent), m.min_atr_mult, m.max_atr_mult);
    double gap_mult = 1.0 + m.gap_weight * gap;
    slip = slip * size_mult * vol_mult * gap_mult;
  }
  slip = clamp_to(slip, m.min_stop_slippage_pct, m.max_stop_slippage_pct);

  StopFillEstimate est;
  // Slippage works against the position: a long sells below the trigger and a short buys back
  // above it.
  est.fill_price = is_long ? trigger * (1.0 - slip) : trigger * (1.0 + slip);
  est.slippage_pct = slip;
  est.trigger_price = trigger;
  est.bar_quote_volume = volume;
  est.participation_ratio = participation;
  est.gap_ratio = gap;
  est.atr_pct = atr_pct;
  est.mode = m.mode;
  return est;
}

// Finds the quantity whose modeled loss at the stop, with commission on entry and exit, meets the
// target. In size_aware mode slippage depends on the quantity, so the answer is searched for, not
// computed directly. A zero or negative target, entry or stop gives quantity 0.
TargetRiskSolution solve_qty_for_target_risk(double target_risk_usd, double entry_price, double stop_price,
                                             std::string_view side, const StopFillBar& bar,
                                             const StopFillModel& model_cfg, double commission_rate,
                                             std::optional<double> step_size, std::optional<double> open_price) {
  const double target = std::max(target_risk_usd, 0.0);
  const double entry = std::max(entry_price, 0.0);
  const double stop = std::max(stop_price, 0.0);
  const double commission = std::max(commission_rate, 0.0);
  const double step = std::max(step_size.value_or(0.0), 0.0);

  auto evaluate = [&](double q) {
    TargetRiskSolution s;
    s.quantity = q;
    s.fill_meta = estimate_stop_fill_for_qty(stop, side, q, bar, model_cfg, open_price);
    const double fill = s.fill_meta.fill_price;
    s.trigger_risk_usd = std::fabs(entry - stop) * q + commission * (entry + stop) * q;
    s.modeled_risk_usd = std::fabs(entry - fill) * q + commission * (entry + fill) * q;
    return s;
  };

  if (target == 0.0 || entry == 0.0 || stop == 0.0) {
    TargetRiskSolution zero = evaluate(0.0);
    zero.trigger_risk_usd = 0.0;
    zero.modeled_risk_usd = 0.0;
    return zero;
  }

  // The first guess ignores slippage and commission: a risk of 100 with entry 50 and stop 48 gives
  // 50 units. It is doubled until its risk reaches the target, at most 20 times, so the search
  // ends even if the target is out of reach.
  double upper = std::max(target / std::max(std::fabs(entry - stop), kTiny), 1.0);
  for (int i = 0; i < 20 && evaluate(upper).modeled_risk_usd < target; ++i) upper *= 2.0;

  double lower = 0.0;
  double best = upper;
  // Bisection, which relies on risk growing with quantity. best is the smallest quantity tried so
  // far that reaches the target, or the starting upper if none did. Forty halvings shrink the
  // interval about 10^12 times.
  for (int i = 0; i < 40; ++i) {
    const double mid = (lower + upper) / 2.0;
    if (evaluate(mid).modeled_risk_usd >= target) {
      best = mid;
      upper = mid;
    } else {
      lower = mid;
    }
  }

  // Rounds down to the step grid: 49.87 with step 0.1 gives 49.8. A result below one step becomes
  // one full step, and its risk can then exceed the target.
  if (step > 0.0) {
    best = std::floor(best / step) * step;
    if (best <= 0.0) best = step;
  }
  // Evaluated again so that the fill and both risk figures belong to the rounded quantity.
  return evaluate(best);
}

}  // namespace qb
