#pragma once
// The start message of the main chat: auto-trading off, the AI pre-start check, the commands.
#include "platform/base/json.hpp"
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// The pre-start check block (HTML lines) for a PreflightSnapshot (null or empty: "not run");
// `lang` absent: the runtime language.
std::vector<std::string> _build_startup_preflight_lines(const Json* preflight,
                                                        std::optional<std::string> lang = std::nullopt);

// The whole start message in `lang` ("ru" or "en").
std::string build_startup_message_text(const std::string& lang, const Json* preflight,
                                       const std::vector<std::string>& command_lines,
                                       const std::vector<std::string>& configured_symbols);
// The plain text used when the message cannot be built.
std::string startup_fallback_text(const std::string& lang);

// The main chat: env.telegram.chat_ids.main, else TELEGRAM_CHAT_ID; a value that is not an
// integer is logged and counts as none.
std::optional<int64_t> resolve_startup_chat_id();

// Command reference lines for a language (the Telegram layer provides them).
using CommandLinesFn = std::function<std::vector<std::string>(const std::string& lang)>;

// Builds and sends the start message once; every failure is logged and ends only the message.
boost::asio::awaitable<void> send_startup_message(telegram::Bot& bot, const Json* preflight,
                                                  const CommandLinesFn& command_lines);

}  // namespace qb
