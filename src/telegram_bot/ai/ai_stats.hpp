#pragma once
// The AI analysis of the live trading statistics of the last N days: the report goes to the AI
// dialog as kind "stats", a weak answer is replaced by the local report, and the result is sent
// to the chat as one long HTML message.
#include "ai/gpt_guard.hpp"
#include "platform/telegram/application.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qb {

class GPTGuard;

// What the AI dialogs reach besides the Telegram context; tests replace them.
struct AIDialogHooks {
  bool replace_guard = false;  // use `guard` (null: no guard) instead of the process guard
  GPTGuard* guard = nullptr;
  AIStatisticsSource statistics;
  // Builds the statistics report of the last N days in place of the history file's report.
  std::function<std::string(int days)> statistics_report;
  // Sends a long HTML text to the chat (default: the long-message sender, tags kept valid across cuts).
  std::function<boost::asio::awaitable<void>(telegram::Context&, int64_t chat_id, std::string html)> send_long;
  // Refreshes the AI context caches (default: the store's exchange client).
  std::function<boost::asio::awaitable<void>(telegram::Context&, std::vector<std::string> micro_symbols)> prefetch;
};
void set_ai_dialog_hooks_for_tests(AIDialogHooks hooks);
const AIDialogHooks& ai_dialog_hooks();

// The process guard, or the tests' one.
GPTGuard* _ai_dialog_guard();
// Through the long-message sender on the application's clock; a failure other than a refused
// chunk reaches the caller.
boost::asio::awaitable<void> _ai_send_long_html(telegram::Context& ctx, int64_t chat_id, std::string html);
// The title, a blank line and the notice, as an HTML reply to the user's message.
boost::asio::awaitable<void> _ai_reply_notice(telegram::Context& ctx, const telegram::Update& u,
                                              const std::string& title, const std::string& notice);
// An HTML reply to the user's message ("collected … starting the analysis").
boost::asio::awaitable<void> _ai_reply_progress(telegram::Context& ctx, const telegram::Update& u, std::string text);
// The dialogs' guard; without one, the not-initialised notice under `title` and null.
boost::asio::awaitable<GPTGuard*> _ai_guard_or_notice(telegram::Context& ctx, const telegram::Update& u,
                                                      const std::string& title);
// The refresh the free question and the analyses run: no extra symbols, the first four relevant
// symbols as micro symbols; for one coin, the coin as the extra and the only micro symbol.
// Never throws.
boost::asio::awaitable<void> _ai_prefetch_for_analysis(telegram::Context& ctx, std::string coin = {});

// One dialog question of the update's user (its id as text, "unknown" without one) through the
// guard: the result, or the error text when the call raised (a cancelled wait is passed on).
struct AIDialogOutcome {
  std::optional<DialogAnswer> result;
  std::optional<std::string> error;
  // No result, or one without reason, answer and success.
  bool empty() const { return !result || (result->reason.empty() && result->answer.empty() && !result->ok); }
};
boost::asio::awaitable<AIDialogOutcome> _ai_dialog_ask(GPTGuard& guard, const telegram::Update& u,
                                                       std::string question, std::string kind, Json meta);

// `days` 1..90 (the router has checked it).
boost::asio::awaitable<void> _ai_analyze_trade_statistics(telegram::Update& u, telegram::Context& ctx, int days);

}  // namespace qb
