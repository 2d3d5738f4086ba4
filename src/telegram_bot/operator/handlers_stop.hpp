#pragma once
// /stop_trade: stopping one active symbol (closing its positions after a confirmation) or all trading.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qb {

// Symbol rows of the stop keyboard at most (with "stop all" and "cancel" the keyboard stays
// under Telegram's 100 buttons).
inline constexpr int STOP_MAX_SYMBOL_ROWS = 98;
inline constexpr const char* MANUAL_CLOSE_REASON = "Закрытие вручную через Telegram";

boost::asio::awaitable<telegram::HandlerResult> stop_trade_start(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> stop_trade_select_symbol(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> stop_trade_confirm_close(telegram::Update& u, telegram::Context& ctx);
std::shared_ptr<telegram::ConversationHandler> build_interactive_stop_conversation();

}  // namespace qb
