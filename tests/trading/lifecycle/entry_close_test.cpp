// The close of an unprotected entry, built alone on the fake exchange: the reduce-only close of
// the exchange's amount, the booking, and a position kept unprotected when nothing booked it.
#include "trading/lifecycle/entry_close.hpp"

#include "accounting/position_tracker.hpp"
#include "fakes/trading_alone.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "market/client.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;

namespace {

class EntryCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("ETHUSDT", 100.0);
    logger_ = qb::testing::string_logger("entry_close", logs_, "%v");
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    session_ = qb::testing::alone_session(cfg_, clock_, logger_);
    notices_ = qb::testing::alone_notices(cfg_, clock_, logger_);
    EntryClose::Deps d;
    qb::testing::give_alone(d, cfg_, clock_, logger_);
    d.tracker = [this] { return tracker_.get(); };
    d.session = session_.get();
    d.notices = notices_.get();
    d.booking = [this]() -> const EntryCloseBookingFn& { return booking_; };
    d.keep_unprotected = [this](const std::string& key, const EntryWork& w, const std::string& cid,
                                const std::string& what) { kept_.push_back(key + "|" + w.symbol + "|" + cid + "|" + what); };
    close_ = std::make_unique<EntryClose>(std::move(d));
    w_.symbol = "ETHUSDT";
    w_.side = "BUY";
    w_.step = 0.001;
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    run(session_->_close_shared_client());
    close_.reset();
    session_.reset();
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }

  boost::asio::io_context io_;
  ManualClock clock_;
  FakeExchange fake_;
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_ = Json::object();
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  std::unique_ptr<EntryClose> close_;
  EntryCloseBookingFn booking_;
  std::vector<EntryCloseBooking> booked_;
  std::vector<std::string> kept_;
  EntryWork w_;
};

TEST_F(EntryCloseTest, ClosesTheExchangeAmountAndBooksIt) {
  fake_.set_position("ETHUSDT", 0.7, 100.0);  // more than the entry's fill: the exchange's amount is closed
  tracker_->add_position("ETHUSDT_1_5", "BUY", 0.5, 100.0);
  booking_ = [this](EntryCloseBooking b) -> boost::asio::awaitable<void> {
    booked_.push_back(b);
    tracker_->remove_position(b.position_key);
    co_return;
  };
  EXPECT_TRUE(run(close_->close_unprotected(w_, "ETHUSDT_1_5", "cid-1", "SL", 0.5, 100.0)));
  const auto orders = fake_.requests_to("/fapi/v1/order", "POST");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].param("side"), "SELL");
  EXPECT_EQ(orders[0].param("quantity"), "0.7");
  EXPECT_EQ(orders[0].param("reduceOnly"), "true");
  ASSERT_EQ(booked_.size(), 1u);
  EXPECT_EQ(booked_[0].reason, "Аварийное закрытие (нет SL/TP)");
  EXPECT_TRUE(booked_[0].order_id.has_value());
  EXPECT_DOUBLE_EQ(booked_[0].filled_qty, 0.5);
  EXPECT_TRUE(kept_.empty());
  EXPECT_DOUBLE_EQ(fake_.position_amount("ETHUSDT"), 0.0);
}

TEST_F(EntryCloseTest, AnUnbookedCloseKeepsThePositionMarkedUnprotected) {
  // No position on the exchange: the reduce-only close is refused, and no booking is installed.
  tracker_->add_position("ETHUSDT_1_5", "BUY", 0.5, 100.0);
  EXPECT_TRUE(run(close_->close_unprotected(w_, "ETHUSDT_1_5", "cid-1", "SL+TP", 0.5, 100.0)));
  EXPECT_NE(logs_.str().find("no close finalization installed: ETHUSDT_1_5 removed without booking"), std::string::npos);
  EXPECT_FALSE(tracker_->get_position("ETHUSDT_1_5"));

  // A booking that leaves the position in place: the close did not happen as far as anyone knows.
  tracker_->add_position("ETHUSDT_2_6", "BUY", 0.5, 100.0);
  booking_ = [](EntryCloseBooking) -> boost::asio::awaitable<void> { co_return; };
  EXPECT_FALSE(run(close_->close_unprotected(w_, "ETHUSDT_2_6", "cid-2", "SL", 0.5, 100.0)));
  ASSERT_EQ(kept_, (std::vector<std::string>{"ETHUSDT_2_6|ETHUSDT|cid-2|SL"}));
  const PositionRecord rec = *tracker_->get_position("ETHUSDT_2_6");
  EXPECT_EQ(rec.extra["protection_missing"], "SL");
  EXPECT_EQ(rec.extra["protection_close_failed"], true);
  EXPECT_NE(logs_.str().find("[ETHUSDT] emergency close failed: ETHUSDT_2_6 stays open without SL"), std::string::npos);
}

}  // namespace
