#pragma once
// Reports longer than one Telegram message: split at line breaks and sent piece by piece.
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Longest text, in characters (code points), sent in one message.
inline constexpr std::size_t TG_MAX = 3800;

// While the rest is longer than max_len, cuts it before the last line break within its first
// max_len characters (not at its first character), else at exactly max_len; the line break stays
// at the head of the rest. An empty text gives no pieces.
std::vector<std::string> _split_for_tg(std::string_view text, std::size_t max_len = TG_MAX);

// Sends the pieces in order with the formatting; a piece the chat refuses is sent once more as
// plain text, and a failure of that second send reaches the caller.
boost::asio::awaitable<void> _safe_send_long_report(telegram::Bot& bot, telegram::ChatId chat_id, std::string text,
                                                    std::optional<std::string> parse_mode = std::string("Markdown"));

}  // namespace qb
