#pragma once
// The AI assistant's entry (/ai), its main menu with the trade-guard mode switch, status and
// settings views, the prompts that arm the four text waits, and the table of the AI analyses the
// menu and the text router start.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qb {

class GPTGuard;

// The four waits of the AI dialogs in the user's dialog state.
inline constexpr const char* AI_STATS_WAITING_DAYS = "ai_stats_waiting_days";
inline constexpr const char* AI_BT_WAITING_DAYS = "ai_bt_waiting_days";
inline constexpr const char* AI_SYMBOL_WAITING_MANUAL = "ai_symbol_waiting_manual";
inline constexpr const char* AI_WAITING_QUESTION = "ai_waiting_question";
void clear_ai_wait_flags(Json& user_data);

// The AI analyses, each installed by the component that builds it. An empty entry answers that
// the section is not available.
struct AIDialogHandlers {
  using Update = telegram::Update;
  using Context = telegram::Context;
  std::function<boost::asio::awaitable<void>(Update&, Context&, int days)> analyze_trade_statistics;
  std::function<boost::asio::awaitable<void>(Update&, Context&, int days)> analyze_bt_history;
  std::function<boost::asio::awaitable<void>(Update&, Context&, std::string symbol)> analyze_symbol;
  std::function<boost::asio::awaitable<void>(Update&, Context&, int days, int max_runs, int max_candidates)>
      universe_search;
  // The coin picker (HTML text and inline keyboard).
  std::function<std::string(Context&)> symbol_picker_text;
  std::function<Json(Context&)> symbol_picker_markup;
  // The coin symbol form of the AI dialogs; empty for a text that is none. Unset: `_normalize_ai_symbol_input`.
  std::function<std::string(const Json&)> normalize_symbol;
  // Free question: refreshes the context caches and builds the question's meta mapping; the
  // local report that completes a weak answer.
  std::function<boost::asio::awaitable<Json>(Update&, Context&)> free_question_meta;
  std::function<std::string(Context&, const std::string& question)> free_question_local_report;
  // One AI request per user (unset: `_ai_try_acquire_busy` / `_ai_release_busy` on `ai_busy_task`).
  std::function<boost::asio::awaitable<bool>(Context&, const Update&, const std::string& label)> try_acquire_busy;
  std::function<void(Context&, const std::string& label)> release_busy;
  // Sends one HTML page in chunks (unset: one direct reply).
  std::function<boost::asio::awaitable<void>(Context&, int64_t chat_id, std::string html, std::string run_id)>
      send_long_report;
};
AIDialogHandlers& ai_dialog_handlers();

// Edits the pressed button's message in HTML; Telegram's "message is not modified" is no error.
boost::asio::awaitable<void> ai_edit_html(telegram::Context& ctx, const telegram::Update& u, std::string text,
                                          std::optional<Json> markup);

// "🤖 Этот раздел AI пока недоступен." as a reply (or an edit of the pressed message).
boost::asio::awaitable<void> ai_section_unavailable(telegram::Update& u, telegram::Context& ctx, bool edit);

// The process guard; when there is none, one is built over CONFIG, bound to the AI service client
// of the runtime store and installed. An existing guard without a client is bound to it. Throws
// when building fails.
GPTGuard* ai_process_guard(telegram::Context& ctx);

// Seven rows: mode, statistics, backtests, coin, coin search, question, settings.
Json build_ai_main_menu(std::optional<std::string> language = std::nullopt);
// The stored mode, normalised (missing: advisory).
std::string ai_current_trade_guard_mode();
// Stores a mode in CONFIG, the guard and config.yaml; false when the file was not saved.
bool ai_store_trade_guard_mode(GPTGuard& guard, const std::string& mode);

boost::asio::awaitable<telegram::HandlerResult> ai_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> ai_menu_callback(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
