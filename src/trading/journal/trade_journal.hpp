#pragma once
// The trade intent journal as the trading components use it: every operation runs on the store
// and its errors are logged at debug and swallowed; nothing runs without a store (a backtest never
// opens one).
#include "trading/journal/trade_intent_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class PositionBook;
class PositionTracker;

class TradeJournal {
 public:
  struct Settings {
    // The store's file (runtime.intent_db_path, its default when empty); none: no store (a backtest
    // never touches the live journal's files).
    std::optional<std::string> intent_db_path;
  };
  struct Deps {
    std::shared_ptr<spdlog::logger> logger;
    PositionBook* book = nullptr;               // the positions' intents
    std::function<PositionTracker*()> tracker;  // null: no position is held
  };
  // Opens the store named by the settings; a failure leaves no store.
  TradeJournal(Deps deps, Settings settings);
  TradeJournal(const TradeJournal&) = delete;
  TradeJournal& operator=(const TradeJournal&) = delete;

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
  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<TradeIntentStore> store_;
};

}  // namespace qb
