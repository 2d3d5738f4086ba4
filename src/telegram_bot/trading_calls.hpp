#pragma once
// The value types under which the orchestrator keeps the session keys and control functions in
// the runtime store, as the trading dialogs read them.
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb::dialog_calls {

using ActiveSymbols = std::set<std::string>;  // active_trading_symbols
struct StartTradingArgs {
  int64_t chat_id = 0;
  bool force_retrain = false;
  std::optional<std::string> tf_override;
  std::optional<std::vector<std::string>> symbols_override;  // nullopt: the selected list
  bool apply_symbol_cards = true;
};
using StartTradingFn = std::function<boost::asio::awaitable<void>(StartTradingArgs)>;
using StopTradingFn = std::function<boost::asio::awaitable<void>(bool close_all_positions)>;
using StopOneSymbolFn = std::function<boost::asio::awaitable<void>(std::string symbol)>;
using SetRuntimeCardsModeFn = std::function<std::shared_ptr<Json>(bool apply_symbol_cards, std::optional<Json> base)>;
using RestartStreamsFn = std::function<boost::asio::awaitable<void>(std::vector<std::string> symbols)>;
// The order manager's close of every position of one symbol: (symbol, reason) -> flat.
using CloseOnePositionFn = std::function<boost::asio::awaitable<bool>(std::string symbol, std::string reason)>;

}  // namespace qb::dialog_calls
