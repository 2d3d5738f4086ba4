#pragma once
// The notification check tool: sample notices to the log chat, two spoken announcements and a
// sample close chart (a plain PNG) to the main chat.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

namespace qb::test_notify {

// Where the tool prints, sleeps and speaks, and where it writes the chart (defaults: the real ones).
struct ToolContext {
  std::ostream* out = nullptr;  // null: standard output
  Clock* clock = nullptr;       // null: the system clock
  std::function<void(const std::string&)> speak;  // throws on engine failure; empty: espeak-ng
  std::filesystem::path charts_dir;               // empty: "trade_charts" of the code folder
  telegram::BotOptions bot_options;
};
const ToolContext& default_context();

struct NotifySettings {
  std::string token, chat_id, log_token, log_chat_id;
};

// Tokens and chat ids: the in-memory env node / secrets and the environment first, then the
// top-level keys of the configuration; the log settings default to the main ones.
NotifySettings read_notify_settings(const Json& config);
// CONFIG through the configuration component.
Json load_notify_config();

std::string sample_open_notice();
std::string sample_close_notice();
std::string sample_chart_caption();

// A one-colour truecolour PNG. rgb: 3 or 4 integers (the fourth is ignored), clamped to 0..255.
// Throws std::invalid_argument for a bad colour and std::runtime_error when the file cannot be written.
void write_solid_png(const std::filesystem::path& path, int width = 640, int height = 360,
                     const Json& rgb = Json::array({242, 244, 248}), const ToolContext& ctx = default_context());
// Speaks the text and waits; an engine failure prints "[TTS fallback] {text} ({e})".
void say(const std::string& text, const ToolContext& ctx = default_context());
boost::asio::awaitable<void> send_text(const std::string& token, const std::string& chat_id, const std::string& text,
                                       const ToolContext& ctx = default_context());
boost::asio::awaitable<void> send_photo(const std::string& token, const std::string& chat_id,
                                        const std::filesystem::path& image_path, const std::string& caption,
                                        const ToolContext& ctx = default_context());

// The main routine on the current event loop.
boost::asio::awaitable<void> run_test_notify(const Json& config, const ToolContext& ctx = default_context());
// The program: loads the configuration, runs the main routine on a fresh event loop; exit status.
int test_notify_main();

}  // namespace qb::test_notify
