#pragma once
// Backtest report pages for the chat: repair of Russian text read in the wrong code page, the
// English rewrite of the Russian report's labels, and the short ML diagnostics message.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qb {

// The text repaired and, for "en", translated. No language: the UI language.
std::string _localize_backtest_report_text(const std::string& text, std::optional<std::string> lang = std::nullopt);
std::vector<std::string> _localize_backtest_report_pages(const std::vector<std::string>& pages,
                                                         std::optional<std::string> lang = std::nullopt);
// UTF-8 text whose bytes had been read as Windows-1251, read back; nullopt when it is not that.
std::optional<std::string> bt_cp1251_round_trip(const std::string& text);
// Short text of an ML model reason code.
std::string _bt_diag_reason_short(const std::string& code, const std::string& lang);
// "🧠 ML BT diagnostics" message of the results (mappings); empty when none has diagnostics.
std::string _build_backtest_ml_diag_message(const Json& results, std::optional<std::string> lang = std::nullopt,
                                            int max_symbols = 12);

}  // namespace qb
