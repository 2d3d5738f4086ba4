#pragma once
// The /backtest wizard: a ten-step conversation that fills the draft "backtest_params" in the
// user's dialog data, and the preview of the effective run configuration shown after step 10.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qb {

// "backtest_conversation", keyed by chat and user, re-entry on, no time-out.
std::shared_ptr<telegram::ConversationHandler> build_backtest_conversation();

// The Run press ("bt_run_confirm" at the preview). Until one is installed the press is answered
// and the dialog stays at the preview.
void set_backtest_run_confirmed_step(telegram::HandlerFn step);

std::string _bt_get_execution_mode(const Json& draft);
std::string _bt_set_execution_mode(Json& draft, const std::string& mode);
std::string _bt_get_equity_output_mode(const Json& draft);
std::string _bt_set_equity_output_mode(Json& draft, const std::string& mode);
std::string _bt_execution_mode_label(const std::string& mode, const std::string& lang);
std::string _bt_equity_output_mode_label(const std::string& mode, const std::string& lang);

// Entry timeframe rules of the wizard.
std::string _bt_active_tf_from_cfg(const Json& cfg);
Json _bt_entry_logic_cfg(const Json& cfg);

// A strict "YYYY-M-D" calendar date (four-digit year, month and day of one or two digits).
std::optional<std::chrono::year_month_day> _bt_parse_date(const std::string& text);

// Preview: snapshot of the draft over CONFIG, and its seventeen-line text.
Json _build_backtest_preview_snapshot(const Json& draft);
std::string _render_backtest_preview_text(const Json& snapshot, const std::string& lang);
std::string _bt_preview_source_label(const std::string& kind, const std::string& code, const std::string& lang);

namespace bt_wizard_detail {
// Step 2 over the dialog data: the text, and the keyboard (which also stores the listed and the
// visible symbols there).
std::string symbol_text(telegram::Context& ctx);
Json symbol_keyboard(telegram::Context& ctx);
}  // namespace bt_wizard_detail

}  // namespace qb
