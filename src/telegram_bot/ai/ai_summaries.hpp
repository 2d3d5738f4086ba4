#pragma once
// Plain-text blocks that go with every AI question: the market context held in the runtime store,
// the configuration snapshot, the runtime summary, the statistics summary and the verified facts;
// the minimum RR quoted to the AI; and the per-user busy mark of a running AI analysis.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qb {

class Clock;
class RuntimeStore;

// Null counts as an empty store.
std::string _build_ai_market_context_summary(const RuntimeStore* store);
// `sections`: a mapping of the configuration sections risk_management, filters_enabled,
// ml_params, optimizer_params, smart_stop_loss (those present). Cut to 2200 characters.
std::string _build_ai_config_snapshot_summary(const Json& sections);
std::string _build_ai_runtime_context_summary(const RuntimeStore& store);
// Where the statistics come from; unset fields mean the history file, the system clock and zone.
struct AIStatisticsSource {
  std::optional<std::filesystem::path> history_path;
  const Clock* clock = nullptr;
  std::optional<std::string> tz;
};
// The 30-day statistics report, cut to 1800 characters.
std::string _build_ai_statistics_context_summary(const AIStatisticsSource& source = {});
std::string _build_ai_verified_facts_summary(const RuntimeStore& store);
double _resolve_ai_consulting_min_rr();
std::string _build_ai_trade_guard_summary();
// The entry timeframe: the store's entry_tf, else the configured one.
std::string _ai_entry_tf(const RuntimeStore& store);

// The common keys of a dialog meta (summaries, max_tokens 4200, timeout_sec 210).
Json _build_ai_dialog_meta_common(const RuntimeStore& store);

inline constexpr const char* AI_BUSY_KEY = "ai_busy_task";
inline constexpr const char* AI_BUSY_TEXT =
    "🤖 AI уже выполняет предыдущий запрос. Дождитесь завершения текущего анализа.";
// Takes the user's busy mark; when another AI request of the user holds it, replies with the busy
// text to the update's message and gives false. Test and set happen without a wait in between.
boost::asio::awaitable<bool> _ai_try_acquire_busy(telegram::Context& ctx, const telegram::Update& u,
                                                  std::string label);
// Removes the mark only when it holds `label`.
void _ai_release_busy(telegram::Context& ctx, const std::string& label);

// Releases the busy mark when it goes out of scope (every way out of an analysis).
class AIBusyRelease {
 public:
  AIBusyRelease(telegram::Context& ctx, std::string label) : ctx_(ctx), label_(std::move(label)) {}
  ~AIBusyRelease() { _ai_release_busy(ctx_, label_); }
  AIBusyRelease(const AIBusyRelease&) = delete;
  AIBusyRelease& operator=(const AIBusyRelease&) = delete;

 private:
  telegram::Context& ctx_;
  std::string label_;
};

}  // namespace qb
