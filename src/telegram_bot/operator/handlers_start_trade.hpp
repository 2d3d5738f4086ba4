#pragma once
// /start_trade and /add: the symbol picker, the ML refresh question, the background trading start,
// and adding symbols to running trading (models trained where missing, streams restarted).
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class RuntimeStore;

std::string _build_start_trade_retrain_text(const std::vector<std::string>& symbols, const std::string& entry_tf,
                                            bool apply_symbol_cards = true);
// The first "tf=<value>" of the text, normalised; nullopt when there is none.
std::optional<std::string> parse_tf_override(const std::string& text);

boost::asio::awaitable<telegram::HandlerResult> start_trade_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> start_trade_retrain_choice_callback(telegram::Update& u,
                                                                                    telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> add_symbols_cmd(telegram::Update& u, telegram::Context& ctx);
// Prepares and activates the symbols and reports to the chat.
boost::asio::awaitable<void> _finalize_add_symbols(telegram::Update& u, telegram::Context& ctx,
                                                   std::vector<std::string> symbols,
                                                   std::optional<bool> apply_symbol_cards);
// The picker's confirm step of the add flow: prepares the selection and ends the dialog.
boost::asio::awaitable<telegram::HandlerResult> add_flow_confirm(telegram::Update& u, telegram::Context& ctx,
                                                                 std::vector<std::string> selection, std::string entry_tf,
                                                                 bool apply_symbol_cards);
// Dialog-data key of the trading run an add picker was opened in.
inline constexpr const char* ADD_TRADING_RUN_KEY = "add_trading_run";
void remember_add_trading_run(telegram::Context& ctx, const RuntimeStore& store);
// The reply to /start_trade or /add while the dialog already holds the chat: why it cannot run now.
boost::asio::awaitable<telegram::HandlerResult> start_and_add_busy_cmd(telegram::Update& u, telegram::Context& ctx);
// The conversation of both dialogs; also installs their picker confirm steps.
std::shared_ptr<telegram::ConversationHandler> build_start_and_add_conversation();

}  // namespace qb
