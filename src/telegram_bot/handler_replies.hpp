#pragma once
// Sending and editing with a parse mode, with one plain-text retry when Telegram refuses the
// formatting, and the "message is not modified" refusal of an edit told apart.
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>

namespace qb {

// True for Telegram's refusal of an edit that would not change the message.
bool is_message_not_modified(const std::exception_ptr& e);

// Sends to the update's chat; a BadRequest with a parse mode is retried once without it, with
// `plain` when given (the text without markup), else the same text.
boost::asio::awaitable<Json> reply_with_plain_retry(telegram::Context& ctx, const telegram::Update& u,
                                                    std::string text, telegram::SendMessageOptions o = {},
                                                    std::optional<std::string> plain = std::nullopt);
// Edits the pressed button's message the same way. "Message is not modified" is ignored.
boost::asio::awaitable<void> edit_with_plain_retry(telegram::Context& ctx, const telegram::Update& u,
                                                   std::string text, telegram::EditMessageOptions o = {},
                                                   std::optional<std::string> plain = std::nullopt);

}  // namespace qb
