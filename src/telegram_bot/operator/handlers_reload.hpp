#pragma once
// /reload_config: CONFIG reloaded from the files, the runtime configuration rebuilt from it,
// logging set up again, and the outcome replied.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "telegram_bot/operator/trading_calls.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace qb {

// The store's `set_runtime_cards_mode_func`: (cards flag, base configuration) -> the new runtime
// configuration handed to the trading components.
using SetRuntimeCardsModeCall = dialog_calls::SetRuntimeCardsModeFn;

boost::asio::awaitable<telegram::HandlerResult> reload_config_cmd(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
