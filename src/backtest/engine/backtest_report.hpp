#pragma once
// The user-facing backtest report: header, one block per symbol with its diagnostics, summary, footer,
// packed into pages of at most 3900 characters.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

inline constexpr std::size_t kBtReportPageLimit = 3900;

// Report pages for a run's results (BacktestResult documents; error documents are skipped).
std::vector<std::string> generate_final_report(const Json& all_results, const Json& config,
                                               const std::string& start_date, const std::string& end_date);

// "en" when ui.language (trimmed, any case) is "en", else "ru".
std::string _bt_report_lang(const Json& config);
std::string _bt_report_html(std::string_view value);
// Blocks packed into pages of at most `limit` characters (code points); an oversized block is cut.
std::vector<std::string> _bt_pack_pages(const std::vector<std::string>& blocks,
                                        std::size_t limit = kBtReportPageLimit);
std::string _bt_norm_tf(const Json& value);
std::string _bt_fmt_duration(double minutes, std::string_view lang);
std::string _bt_filter_label(const std::string& key, std::string_view lang);
Json _bt_effective_retest_report_node(const Json& context);

// Per-symbol diagnostics lines.
std::vector<std::string> _bt_runtime_diag_lines(const Json& diagnostics, std::string_view lang);
std::string _bt_runtime_skip_reason_label(const std::string& reason, std::string_view lang);
std::optional<std::string> _bt_load_train_quality_note(const std::string& symbol, const std::string& tf,
                                                       const Json& config, std::string_view lang);
std::vector<std::string> _bt_ml_diag_lines(const Json& diagnostics, std::string_view lang,
                                           const Json* requested_window_override = nullptr);
std::string _bt_ml_diag_reason_text(const std::string& reason, std::string_view lang);
std::string _bt_format_diag_dt(const Json& value);

// {start, end} as ISO-8601 UTC texts; a plain-date end becomes 23:59 of that day. Throws
// std::invalid_argument on an unreadable text.
Json _bt_requested_window_for_period(const std::string& start, const std::string& end);
// "<folder>/<symbol>_<tf lower>.meta.json" as an object, or {} when missing/unreadable/not an object.
Json _load_model_meta_from_dir(const std::string& folder, const std::string& symbol, const std::string& tf);

}  // namespace qb
