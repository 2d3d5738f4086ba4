#pragma once
// A run's symbol results combined: the independent sum and the fixed-risk shared-account overlay.
#include "backtest/engine/backtester_engine.hpp"
#include "platform/base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// Sums and maxima over the symbols' results (mode "independent").
Json _build_independent_summary(const std::vector<BacktestResult>& results);

// All symbols' trades replayed in time order on one account under the global position limit and
// the margin and risk budgets of `cfg` (mode "portfolio_overlay_fixed").
Json _build_portfolio_overlay_fixed(const std::vector<BacktestResult>& results, double initial_capital,
                                    double leverage_fallback, const std::string& start_date_str, const Json& cfg);

// A time text read as UTC, as "YYYY-MM-DDTHH:MM:SS" without offset; nullopt when unreadable.
std::optional<std::string> _parse_trade_ts(const std::string& value);

// Writes "bt_effective_config_<YYYYmmdd_HHMMSS>.json" (UTC now) into `logs_dir`: the context's
// diagnostics and its run and training configurations, sanitised. A name already taken gets "_2",
// "_3", ... before ".json"; written to a temporary file and renamed. The path, or nullopt (logged)
// when it could not be written.
std::optional<std::string> _write_bt_effective_snapshot(const Json& context, const std::filesystem::path& logs_dir,
                                                        const std::string& start_date, const std::string& end_date,
                                                        const std::vector<std::string>& symbols,
                                                        int64_t now_ms);

}  // namespace qb
