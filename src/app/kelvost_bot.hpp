#pragma once
// The bot's main routine: builds and wires every component, starts the loops and Telegram, waits
// until cancelled, then shuts the parts down in order.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

class DataHandler;

// How main ended: a normal end (after the shutdown) or a start that gave up.
enum class MainOutcome { stopped, gave_up };

// Objects that must outlive the event loop's remaining work (the entry drops them after the loop).
std::vector<std::any>& main_keepalive();
// Drops the kept objects, newest first, once the loop's remaining work is destroyed and before the
// loop itself goes. The runtime store is emptied first: it holds the Telegram application and
// components whose functions hold the store, and the application's bot data holds the store.
void release_main_keepalive();

// The whole process life (start sequence, wait, shutdown). Cancellation ends the wait.
boost::asio::awaitable<MainOutcome> bot_main();

// Starts Telegram with polling; one attempt per pause. True when started.
boost::asio::awaitable<bool> safe_start_telegram_app(telegram::Application& app, std::shared_ptr<spdlog::logger> logger,
                                                     std::vector<double> retries = {0.5, 2.0, 5.0, 10.0});

// The stop sequence's steps in their order (an empty one is left out). They run within one time
// budget, well inside the launcher's wait before it kills the bot (10 s after SIGTERM): a step
// still running at its share of the budget is cancelled and the next one follows.
struct StopSteps {
  // Entries in flight settle and get protected first, while the streams and clients still work.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds limit)> entries;
  std::function<boost::asio::awaitable<void>()> log_worker;
  std::function<boost::asio::awaitable<void>()> telegram;
  std::function<boost::asio::awaitable<void>(double limit_sec)> streams;  // the stream manager's own limit
  std::function<boost::asio::awaitable<void>()> background_tasks;
  std::function<boost::asio::awaitable<void>()> exchange_session;
  std::function<boost::asio::awaitable<void>()> exchange_client;
};
inline constexpr std::chrono::milliseconds STOP_BUDGET{8000};
// The entries' share of it (their own wait ends half a second earlier, to name what is left).
inline constexpr std::chrono::milliseconds STOP_ENTRIES_SHARE{3000};
boost::asio::awaitable<void> run_stop_steps(StopSteps steps, Clock& clock);

// The main chat id as a positive integer (group chats give none).
std::optional<int64_t> _resolve_main_tg_user_id();
// openai_enabled, gemini_enabled, cryptoquant_enabled of ai_assistant.providers (default true each).
Json _get_ai_provider_flags_from_config(const Json* cfg = nullptr);
// CONFIG's symbol_info from the futures exchange information (the exchange's texts).
Json build_config_symbol_info(const Json& exchange_info);
// The candle store takes the process-wide exchange client, and closes it when asked not to keep it.
void use_shared_exchange_client(DataHandler& data_handler);

}  // namespace qb
