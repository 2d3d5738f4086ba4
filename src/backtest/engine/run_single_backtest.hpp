#pragma once
// One symbol's backtest inside a run: the symbol's own configuration and the document of a skipped symbol.
#include "platform/base/json.hpp"

#include <string>

namespace qb {

// Why a symbol of a run produced no result; the runner recognises it by `error`.
struct BacktestErrorDoc {
  std::string symbol;
  std::string error;         // "no_m1_data", "ml_model_missing", "invalid_result_from_backtester" or a failure text
  std::string error_reason;  // with "ml_model_missing"
  std::string message;       // with "ml_model_missing"
  Json ml_model_diag;        // with "ml_model_missing" (null: none)

  Json to_json() const;
};

// Nested mappings merged key by key; every other value replaced by a copy of src's.
void _deep_update(Json& dst, const Json& src);
// strategies_config.pivot_breakout, both created empty when missing.
Json& _get_pb_root(Json& run_config);
// The root's branch named tf (as given, lower-cased, upper-cased), else the root itself.
Json& _get_pb_tf_node(Json& root, const std::string& tf);
// Applies the symbol's card of optimal_params_map for the entry timeframe to run_config: its strategy
// node into the strategy root, its ML values into the timeframe's runtime threshold node.
void _apply_optimal_params_for_symbol(const std::string& symbol, const std::string& tf, Json& run_config);

}  // namespace qb
