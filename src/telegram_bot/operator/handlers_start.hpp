#pragma once
// The command reference shown by /help and the start message, and the /start and /help handlers.
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

struct CommandReferenceEntry {
  std::string command;                              // without the slash
  std::vector<std::pair<std::string, std::string>> descriptions;  // language -> text
};

// The bot's main commands in their fixed order (13 entries).
const std::vector<CommandReferenceEntry>& COMMAND_REFERENCE();

// The given language, else the UI language, as "ru" or "en".
std::string _resolve_lang(std::optional<std::string> lang = std::nullopt);
// The description in `lang`, else "ru", else the first one, else empty.
std::string _resolve_description(const CommandReferenceEntry& e, const std::string& lang);
// "{prefix}/{command} — {description}" per entry; descriptions HTML-escaped.
std::vector<std::string> build_command_reference_lines(const std::string& prefix = "• ",
                                                       std::optional<std::string> lang = std::nullopt);
std::string build_help_text(std::optional<std::string> lang = std::nullopt);
std::string _diagnostics_help_line(std::optional<std::string> lang = std::nullopt);

boost::asio::awaitable<telegram::HandlerResult> start_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> help_cmd(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
