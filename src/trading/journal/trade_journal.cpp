#include "trading/journal/trade_journal.hpp"

#include "accounting/position_tracker.hpp"
#include "trading/book/position_book.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace qb {

TradeJournal::TradeJournal(Deps deps, Settings settings) : deps_(std::move(deps)), logger(deps_.logger) {
  if (!settings.intent_db_path) return;
  try {
    std::string path = *settings.intent_db_path;
    if (path.empty()) path = TradeIntentStore::DEFAULT_PATH;
    store_ = std::make_unique<TradeIntentStore>(path, logger);
  } catch (const std::exception& e) {
    logger->warn("[INTENT] init failed: {}", e.what());
    store_.reset();
  }
}

boost::asio::awaitable<std::optional<std::string>> TradeJournal::_intent_create(TradeIntentPlan plan) {
  if (!store_) co_return std::nullopt;
  std::optional<std::string> id;
  std::string error;
  auto aw = store_->create_intent(std::move(plan));
  try {
    id = co_await std::move(aw);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!id) logger->debug("[INTENT] create_intent skipped: {}", error);
  co_return id;
}

boost::asio::awaitable<bool> TradeJournal::_intent_op(const char* what,
                                                      std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op) {
  if (!store_ || !op) co_return false;
  bool ok = false;
  std::string error;
  boost::asio::awaitable<void> aw;
  try {
    aw = op(*store_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  try {
    if (aw.valid()) {
      co_await std::move(aw);
      ok = true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) logger->debug("[INTENT] {} skipped: {}", what, error);
  co_return ok;
}

boost::asio::awaitable<void> TradeJournal::_intent_position_closed(std::string position_key) {
  std::optional<std::string> id = deps_.book ? deps_.book->take_intent(position_key) : std::nullopt;
  if (!id) co_return;
  if (PositionTracker* t = deps_.tracker ? deps_.tracker() : nullptr; t && t->get_position(position_key)) co_return;
  const std::string intent = *id;
  std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op = [intent](TradeIntentStore& s) {
    return s.set_closed(intent);
  };
  co_await _intent_op("set_closed", std::move(op));
}

}  // namespace qb
