#pragma once
// The AI dialogs the menu and the text router run: fills their table with the analyses, the coin
// picker, the free question's meta and local report, the coin symbol form, the busy mark and the
// long-message sender.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

namespace qb {

// Runtime, verified facts, 30-day statistics and market summaries, "question_scope"
// "bot_consulting", max_tokens 4200, timeout_sec 210.
Json _build_ai_free_question_meta(telegram::Context& ctx);

// Installs every built AI dialog into `ai_dialog_handlers()`; coin analysis and backtest analysis
// stay unset.
void install_ai_dialog_handlers();

}  // namespace qb
