#pragma once
// Local reports shown when an AI answer fails its quality gate: live trade statistics, a free
// question and backtest history. Plain text with a few backticks, in the UI language.
#include "telegram_bot/ai/ai_summaries.hpp"

#include <string>
#include <string_view>

namespace qb {

class RuntimeStore;

// Inputs longer than this are cut with the context-text cutter.
inline constexpr std::size_t AI_LOCAL_REPORT_INPUT_MAX = 6000;

std::string _build_ai_trade_statistics_local_fallback(const RuntimeStore* store, int days,
                                                      std::string_view statistics_report);
std::string _build_ai_free_question_local_fallback(const RuntimeStore* store, std::string_view question,
                                                   const AIStatisticsSource& statistics = {});
std::string _build_ai_bt_local_fallback(const RuntimeStore* store, int days, std::string_view bt_summary);

}  // namespace qb
