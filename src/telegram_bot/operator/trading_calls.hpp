#pragma once
// The value types under which the orchestrator keeps the session keys and control functions in
// the runtime store, as the trading dialogs read them.
#include "bot/trading_control.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace qb::dialog_calls {

using ActiveSymbols = qb::ActiveSymbols;
using StartTradingArgs = qb::StartTradingArgs;
using StartTradingFn = qb::StartTradingFn;
using StopTradingFn = qb::StopTradingFn;
using StopOneSymbolFn = qb::StopOneSymbolFn;
using SetRuntimeCardsModeFn = qb::SetRuntimeCardsModeFn;
using RestartStreamsFn = qb::RestartStreamsFn;
// The order manager's close of every position of one symbol: (symbol, reason) -> flat.
using CloseOnePositionFn = std::function<boost::asio::awaitable<bool>(std::string symbol, std::string reason)>;

}  // namespace qb::dialog_calls
