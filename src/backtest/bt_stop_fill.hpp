#pragma once
// Stop-fill slippage model: the fill price of a protective stop on one bar and the quantity
// whose modelled stop loss (fees included) meets a risk budget. Slippage values are fractions
// of the price (0.0005 is 0.05 %).
#include "platform/base/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Normalised model stored under transaction_costs -> stop_fill_model.
struct StopFillModel {
  std::string mode = "legacy_fixed";  // "legacy_fixed", "fixed" or "size_aware"
  double base_stop_slippage_pct = 0.0;
  double min_stop_slippage_pct = 0.0;
  double max_stop_slippage_pct = 0.03;
  double participation_ref = 0.002;
  double size_exponent = 0.5;
  double min_size_mult = 0.5;
  double max_size_mult = 3.0;
  double atr_ref_pct = 0.005;
  double atr_exponent = 0.5;
  double min_atr_mult = 0.75;
  double max_atr_mult = 2.0;
  double gap_weight = 1.0;
  double legacy_global_multiplier = 1.0;

  Json to_json() const;
  bool operator==(const StopFillModel&) const = default;
};

struct StopFillEstimate {
  double fill_price = 0.0;
  double slippage_pct = 0.0;
  double trigger_price = 0.0;
  double bar_quote_volume = 0.0;
  double participation_ratio = 0.0;
  double gap_ratio = 0.0;
  double atr_pct = 0.0;
  std::string mode = "legacy_fixed";

  Json to_json() const;
};

struct TargetRiskSolution {
  double quantity = 0.0;
  double trigger_risk_usd = 0.0;
  double modeled_risk_usd = 0.0;
  StopFillEstimate fill_meta;

  Json to_json() const;
};

// One bar's named fields, or no bar. Either a JSON row (numbers or numeric text) or a lookup
// that returns a field's value (nullopt when the bar has no such field or it is null).
class StopFillBar {
 public:
  using Lookup = std::function<std::optional<double>(std::string_view field)>;

  StopFillBar() = default;
  explicit StopFillBar(const Json& row) : row_(&row) {}
  explicit StopFillBar(Lookup lookup) : lookup_(std::move(lookup)) {}

  bool present() const { return row_ != nullptr || static_cast<bool>(lookup_); }
  std::optional<double> field(std::string_view name) const;

 private:
  const Json* row_ = nullptr;  // not owned
  Lookup lookup_;
};

// tx_costs: the transaction_costs mapping, or null.
StopFillModel normalize_stop_fill_model(const Json& tx_costs, double fallback_slippage_pct = 0.0,
                                        double backtest_slippage_multiplier = 1.0);

// Traded quote volume of the bar in USD (base volume times the reference when only that is known), >= 0.
double estimate_bar_quote_volume(const StopFillBar& bar, std::optional<double> reference_price = std::nullopt);

// side: "BUY" protects a long, anything else a short (compared upper-cased). open_price defaults to the stop.
StopFillEstimate estimate_stop_fill_for_qty(double stop_price, std::string_view side, double quantity,
                                            const StopFillBar& bar, const StopFillModel& model_cfg = {},
                                            std::optional<double> open_price = std::nullopt);

// Quantity whose modelled stop loss plus fees (commission_rate per leg) meets target_risk_usd;
// step_size absent or 0 means no flooring.
TargetRiskSolution solve_qty_for_target_risk(double target_risk_usd, double entry_price, double stop_price,
                                             std::string_view side, const StopFillBar& bar,
                                             const StopFillModel& model_cfg, double commission_rate = 0.0,
                                             std::optional<double> step_size = std::nullopt,
                                             std::optional<double> open_price = std::nullopt);

}  // namespace qb
