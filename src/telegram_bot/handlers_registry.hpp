#pragma once
// The ordered registration table of the control surface and the services every handler shares:
// the main-chat filter, the UI text rule, the version footer, the runtime store accessor,
// the universal cancel and the error handler.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/runtime_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Conversation states of the Telegram dialogs (values 0, 1, 2, ... in this order).
enum ConversationState : int {
  SEARCH_SELECTING_SYMBOLS = 0,
  SEARCH_MANUAL_INPUT,
  EDIT_CHOICE,
  PARAMS_MENU,
  BT_CHOOSE_EXEC_MODE,
  BT_CHOOSE_SYMBOLS,
  BT_CHOOSE_TF,
  BT_CHOOSE_PERIOD_METHOD,
  BT_ENTER_START_DATE,
  BT_ENTER_END_DATE,
  BT_CONFIG_FILTERS,
  BT_CHOOSE_EQUITY_OUTPUT,
  BT_CONFIRM_RUN,
  TRAIN_MODEL_CHOOSE_TF,
  TRAIN_MODEL_CONFIRM,
  OPTIMIZE_CHOOSE_SYMBOLS,
  OPTIMIZE_CHOOSE_TF,
  OPTIMIZE_CHOOSE_LOOKBACK,
  OPTIMIZE_ENTER_LOOKBACK,
  OPTIMIZE_CHOOSE_MODE,
  OPTIMIZE_CONFIRM,
  BT_CHOOSE_TRAIN_WEEKS,
  BT_ENTER_TRAIN_WEEKS,
  ADD_SYMBOLS_SELECT,
  BT_CHOOSE_CAPITAL,
  BT_CHOOSE_LEVERAGE,
  BT_ENTER_LEVERAGE,
  START_TRADE_ADD_SYMBOLS,
  SELECT_SYMBOL_TO_STOP,
  CONFIRM_POSITION_CLOSE,
  BT_CHOOSE_RISK_MODE,
  BT_ENTER_RISK_VALUE,
  START_CONFIRM_RETRAIN,
  STATS_CHOOSE_PERIOD,
  STATS_ENTER_DAYS,
  BT_ENTER_CAPITAL,
};

// Installs the chat filter, the error handler and every registration, in the table's order.
void register_handlers(telegram::Application& app);

// The configured main chat (`env.telegram.chat_ids.main`) when it is a whole number.
std::optional<int64_t> configured_main_chat_id(const Json* cfg = nullptr);
// True when the update comes from the main chat (callback queries by their message's chat).
bool is_update_from_main_chat(const telegram::Update& u, const Json* cfg = nullptr);

// "/cancel" and the dialogs' cancel buttons. Returns END.
boost::asio::awaitable<telegram::HandlerResult> universal_cancel_conversation(telegram::Update& u,
                                                                              telegram::Context& ctx);
// Logs every error a handler raised, with the update involved. Sends nothing.
boost::asio::awaitable<void> error_handler(const telegram::Update* u, telegram::Context& ctx);

// UI language ("ru" or "en") of `cfg`, else of CONFIG.
std::string _ui_lang(const Json* cfg = nullptr);
// The English text when the language (given, else the UI language) is "en", else the Russian one.
std::string _ui_text(std::string_view ru, std::string_view en, std::optional<std::string> lang = std::nullopt);
// `text` without trailing white space, a blank line and the bot version footer.
std::string _append_bot_version_footer(std::string_view text, std::optional<std::string> lang = std::nullopt);
// The runtime store of the application; an empty store that is not kept when there is none.
std::shared_ptr<RuntimeStore> get_app(telegram::Context& ctx);

// Exchange symbol typed or taken from callback data: trimmed and upper-cased; nullopt unless it
// is 2 to 30 characters of A-Z and 0-9.
std::optional<std::string> validated_symbol(std::string_view raw);
// A name that may become one file name (preset, snapshot): letters, digits, "_", "-", "." only,
// 1 to 64 characters, not starting with ".".
bool is_safe_file_name(std::string_view name);

}  // namespace qb
