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

// The exchange holds more than the entry filled on its side: only the entry's own quantity is
// closed, under a client id of the bot's; the rest is not the bot's and stays.
TEST_F(EntryCloseTest, ClosesTheEntrysOwnQuantityAndBooksIt) {
  fake_.set_position("ETHUSDT", 0.7, 100.0);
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
  EXPECT_EQ(orders[0].param("quantity"), "0.5");
  EXPECT_EQ(orders[0].param("reduceOnly"), "true");
  const std::string cid = orders[0].param("newClientOrderId").value_or("");
  EXPECT_EQ(cid.rfind("QK_ETHUSDT_R", 0), 0u) << cid;
  EXPECT_EQ(cid.substr(cid.size() - 2), "_E") << cid;
  ASSERT_EQ(booked_.size(), 1u);
  EXPECT_EQ(booked_[0].reason, "Аварийное закрытие (нет SL/TP)");
  ASSERT_TRUE(booked_[0].order_id.has_value());
  EXPECT_EQ(booked_[0].order_id, (*fake_.order_by_client_id(cid))["orderId"].get<int64_t>());
  EXPECT_DOUBLE_EQ(booked_[0].filled_qty, 0.5);
  EXPECT_TRUE(kept_.empty());
  EXPECT_DOUBLE_EQ(fake_.position_amount("ETHUSDT"), 0.2);
  EXPECT_NE(logs_.str().find("[ETHUSDT] emergency close of the bot's own 0.5: 0.2 more on the exchange is not the bot's"),
            std::string::npos);
}

// The MARKET close is acknowledged and still working: it is looked up by its client id until it
// ends. A late fill is booked as the emergency close; one that never fills is cancelled after the
// bound and the position is kept for its protection, with no second close sent.
TEST_F(EntryCloseTest, AWorkingCloseIsFollowedByItsClientIdUntilItsOutcomeIsKnown) {
  struct Case {
    int fill_at_lookup;  // 0: never
  };
  auto seen = std::make_shared<int>(0), fill_at = std::make_shared<int>(0);
  fake_.set_fill_market_orders(false);
  fake_.add_route("GET", "/fapi/v1/order", [seen, fill_at](const net::ServerRequest& req, FakeExchange& ex) {
    auto o = ex.order_by_client_id(req.param("origClientOrderId").value_or(""));
    if (!o) return FakeExchange::error_response(-2013, "Order does not exist.");
    if (o->value("status", "") == "NEW" && ++*seen == *fill_at) o = ex.fill_order((*o)["orderId"].get<int64_t>(), 99.0);
    return FakeExchange::json_response(*o);
  });
  for (const Case c : {Case{24}, Case{0}}) {
    SCOPED_TRACE(c.fill_at_lookup);
    const std::string key = "ETHUSDT_" + std::to_string(c.fill_at_lookup);
    fake_.set_position("ETHUSDT", 0.5, 100.0);
    fake_.clear_requests();
    booked_.clear();
    kept_.clear();
    *seen = 0;
    *fill_at = c.fill_at_lookup;
    tracker_->add_position(key, "BUY", 0.5, 100.0);
    booking_ = [this](EntryCloseBooking b) -> boost::asio::awaitable<void> {
      booked_.push_back(b);
      if (b.order_id) tracker_->remove_position(b.position_key);  // booked from the close order
      co_return;
    };
    const bool booked = run(close_->close_unprotected(w_, key, "cid-1", "SL", 0.5, 100.0));
    const auto orders = fake_.requests_to("/fapi/v1/order", "POST");
    ASSERT_EQ(orders.size(), 1u);
    const std::string cid = orders[0].param("newClientOrderId").value_or("");
    int lookups = 0;
    for (const auto& q : fake_.requests_to("/fapi/v1/order", "GET")) lookups += q.param("origClientOrderId") == cid;
    ASSERT_EQ(booked_.size(), 1u);
    EXPECT_EQ(booked_[0].reason, "Аварийное закрытие (нет SL/TP)");
    if (c.fill_at_lookup) {
      EXPECT_TRUE(booked);
      EXPECT_EQ(lookups, c.fill_at_lookup);
      EXPECT_TRUE(booked_[0].order_id.has_value());
      EXPECT_DOUBLE_EQ(booked_[0].exit_price, 99.0);
      EXPECT_TRUE(kept_.empty());
      EXPECT_DOUBLE_EQ(fake_.position_amount("ETHUSDT"), 0.0);
      EXPECT_EQ(logs_.str().find("emergency close failed"), std::string::npos);
    } else {
      EXPECT_FALSE(booked);
      EXPECT_GE(lookups, 100);  // 25 s of look-ups 0.25 s apart, then after the cancel
      EXPECT_EQ((*fake_.order_by_client_id(cid))["status"], "CANCELED");
      EXPECT_FALSE(booked_[0].order_id.has_value());
      EXPECT_EQ(kept_, (std::vector<std::string>{key + "|ETHUSDT|cid-1|SL"}));
      EXPECT_DOUBLE_EQ(fake_.position_amount("ETHUSDT"), 0.5);
      EXPECT_NE(logs_.str().find("ended CANCELED without a fill"), std::string::npos);
    }
  }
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
