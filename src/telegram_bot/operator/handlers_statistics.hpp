#pragma once
// /statistics: the period report, the typed day count, the two resets (AI statistics and trade
// history) followed by a process restart, and the "perf_details" list of per-symbol figures.
#include "accounting/symbol_performance.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// The English replacements of the report when `lang` is "en"; the text unchanged otherwise.
std::string _localize_statistics_report_text(const std::string& text, const std::string& lang);
Json _build_statistics_menu_keyboard(const std::string& lang);
// The performance-details messages (HTML, each at most 3500 characters); empty when nothing to show.
std::vector<std::string> build_perf_details_messages(
    const std::map<std::pair<std::string, std::string>, SymbolPerfStats>& stats, const std::string& lang);

boost::asio::awaitable<telegram::HandlerResult> statistics_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> statistics_period_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> statistics_reset_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> statistics_reset_confirm_callback(telegram::Update& u,
                                                                                   telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> statistics_receive_days(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> perf_details_callback(telegram::Update& u, telegram::Context& ctx);
std::shared_ptr<telegram::ConversationHandler> build_statistics_conversation();

// Replaces the running process by a new run of the same program after max(0.5 s, delay).
void _schedule_self_restart(telegram::Context& ctx, double delay_seconds = 2.0);

// Test hooks: the history file, clock and zone of the report; what replaces the process.
struct StatisticsTestHooks {
  std::optional<std::filesystem::path> history_path;
  const Clock* clock = nullptr;
  std::optional<std::string> tz;
  std::function<void()> restart;
};
void set_statistics_hooks_for_tests(StatisticsTestHooks hooks);

}  // namespace qb
