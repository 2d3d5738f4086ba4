#pragma once
// The trade intent journal as the trading components use it: every operation runs on the store
// and its errors are logged at debug and swallowed; nothing runs in a backtest or without a store.
#include "trading/journal/trade_intent_store.hpp"
#include "trading/trading_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class TradeJournal : public TradingPart {
 public:
  // Opens the store named by runtime.intent_db_path (live only; a failure leaves no store).
  explicit TradeJournal(TradingContext& ctx);

  // The store (null in backtests and when it could not be opened).
  TradeIntentStore* store() const { return store_.get(); }
  void set_store(std::unique_ptr<TradeIntentStore> store) { store_ = std::move(store); }

  // Creates an intent; its id, none when it did not run.
  boost::asio::awaitable<std::optional<std::string>> _intent_create(TradeIntentPlan plan);
  // Runs one operation on the store; whether it ran.
  boost::asio::awaitable<bool> _intent_op(const char* what,
                                          std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op);
  // Marks the journal intent of a fully closed position (once its close is booked).
  boost::asio::awaitable<void> _intent_position_closed(std::string position_key);

 private:
  std::unique_ptr<TradeIntentStore> store_;
};

}  // namespace qb
