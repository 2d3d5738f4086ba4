#pragma once
// /edit: removing symbols from the saved symbol list.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qb {

// Symbol buttons per page of the edit keyboard (the keyboard stays under Telegram's 100 buttons).
inline constexpr int EDIT_PER_PAGE = 90;

// The working list's buttons (the page kept in the dialog data), "Done" and "Cancel".
Json build_edit_keyboard(telegram::Context& ctx);

boost::asio::awaitable<telegram::HandlerResult> edit_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> edit_delete_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> edit_page_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> edit_done_callback(telegram::Update& u, telegram::Context& ctx);
std::shared_ptr<telegram::ConversationHandler> build_edit_symbols_conversation();

}  // namespace qb
