// User-data events built alone from what they name: the tracker, a book, a session on the fake
// exchange and the notices, the close finalization and the checks as the test's lambdas.
#include "trading/lifecycle/order_events.hpp"

#include "accounting/position_tracker.hpp"
#include "fakes/trading_alone.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "market/client.hpp"
#include "platform/base/cfg.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qb;
using qb::fakes::FakeExchange;

namespace {

// One call of the close finalization as the fixture's lambda saw it. The lambda fills it by
// position, so the field order here must match the order of its initializer; the close time and
// the optional double are not kept.
struct Booked {
  std::string key, symbol, reason, exit_kind;
  double qty = 0, price = 0;
  std::optional<int64_t> order_id;
  bool full = false, tp_linked = false;
};

// One call of stop_removed. It is also filled by position, with status ahead of algo_id, while the
// callback receives algo_id ahead of status.
struct StopRemoved {
  std::string key, cid, status;
  int64_t algo_id = 0;
};

// Feeds raw user-data events to handle_user_update for one open long position and records what
// comes out through the dependency lambdas. Those lambdas change neither the tracker nor the book,
// so any change to the record comes from OrderEvents or from the test itself.
class OrderEventsAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("BTCUSDT", 100.0);
    cfg_ = Json{{"symbol_info", {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    tracker_ = std::make_unique<PositionTracker>(cfg_, log_.logger, clock_);
    session_ = qb::testing::alone_session(cfg_, clock_, log_.logger);
    notices_ = qb::testing::alone_notices(cfg_, clock_, log_.logger);
    OrderEvents::Deps d;
    qb::testing::give_alone(d, cfg_, clock_, log_.logger);
    // The tracker is handed over as a callable that reads tracker_ on each call, while session,
    // book and notices are plain pointers into the fixture, which keeps ownership of them.
    d.tracker = [this] { return tracker_.get(); };
    d.session = session_.get();
    d.book = &book_;
    d.notices = notices_.get();
    d.finalize_close = [this](const std::string& key, const std::string& symbol, double qty, double price, UtcTime,
                              const std::string& reason, std::optional<int64_t> order_id, bool full,
                              std::optional<double>, const std::string& exit_kind,
                              bool tp_linked) -> boost::asio::awaitable<void> {
      // Only recorded: the position's quantity is not reduced here, so a test that feeds a further
      // fill has to shrink the record itself.
      booked_.push_back(Booked{key, symbol, reason, exit_kind, qty, price, order_id, full, tp_linked});
      co_return;
    };
    // This lambda and the next two give fixed answers and leave no trace. A test that wants to see
    // such calls must install its own before the dependencies are moved into events_.
    d.close_unprotected_entry = [](EntryWork&, const std::string&, const std::string&, const std::string&, double,
                                   double) -> boost::asio::awaitable<bool> { co_return false; };
    d.record_stream_fill = [](int64_t, const std::string&, const Json&, int64_t) { return false; };
    d.resolve_pending_entries = [](bool) -> boost::asio::awaitable<void> { co_return; };
    d.stop_removed = [this](const std::string& key, const std::string& cid, int64_t algo_id,
                            const std::string& status) -> boost::asio::awaitable<void> {
      removed_.push_back(StopRemoved{key, cid, status, algo_id});
      co_return;
    };
    events_ = std::make_unique<OrderEvents>(std::move(d));
    // A long of 1.0 at 100 with its stop (501) at 95 and its take-profit (502) at 110. The events
    // in the tests refer to these ids.
    PositionOpenArgs a;
    a.sl_id = 501;
    a.tp_id = 502;
    a.sl_price_for_check = 95.0;
    a.tp_price_for_check = 110.0;
    // A fatal failure here leaves SetUp early and skips the test body, but TearDown still runs.
    ASSERT_TRUE(tracker_->add_position("BTCUSDT_1", "BUY", 1.0, 100.0, a));
    tracker_->modify("BTCUSDT_1", [](PositionRecord& r) {
      r.sl_cid = "QK_B_S";
      r.tp_cid = "QK_B_T";
    });
    // An algo event carries the symbol and the order's ids but no position key; this link ties 501
    // to its position.
    book_.link_algo(501, "BTCUSDT_1");
    // The log queue is shared beyond the fixture, so it is emptied after set-up and again in
    // TearDown; otherwise a notice from elsewhere could satisfy a search of its snapshot.
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    // Both closes run on io_ while the fake exchange client is still installed; it is released
    // only after them.
    run(session_->_close_shared_client());
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  void feed(const Json& ev) { run(events_->handle_user_update(ev)); }

  ManualClock clock_;
  // Built from clock_, which therefore has to be declared above it.
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  qb::testing::LogCapture log_{"order_events_alone"};
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  PositionBook book_;
  // Declared after the tracker, session, notices and book so that it is destroyed before them, as
  // its dependencies point at them.
  std::unique_ptr<OrderEvents> events_;
  std::vector<Booked> booked_;
  std::vector<StopRemoved> removed_;
};

}  // namespace

// The position's take-profit LIMIT filled in two parts: each part goes to the close finalization
// as what it added to the order's cumulative fill, the second as the full close.
TEST_F(OrderEventsAloneTest, TakeProfitFillsReachTheCloseFinalizationOnceEach) {
  // z is the cumulative fill and l the part added by this event; i and c match the record's
  // take-profit ids.
  auto fill = [&](double cum, double last, const char* status) {
    return Json{{"e", "ORDER_TRADE_UPDATE"},
                {"E", clock_.now_ms()},
                {"o",
                 {{"s", "BTCUSDT"}, {"i", 502}, {"c", "QK_B_T"}, {"S", "SELL"}, {"o", "LIMIT"}, {"ot", "LIMIT"},
                  {"X", status}, {"x", "TRADE"}, {"q", "1"}, {"z", cum}, {"l", last}, {"L", "110"}, {"ap", "110"},
                  {"R", true}, {"T", clock_.now_ms()}}}};
  };
  feed(fill(0.4, 0.4, "PARTIALLY_FILLED"));
  ASSERT_EQ(booked_.size(), 1u);
  EXPECT_EQ(booked_[0].key, "BTCUSDT_1");
  EXPECT_EQ(booked_[0].symbol, "BTCUSDT");
  EXPECT_DOUBLE_EQ(booked_[0].qty, 0.4);
  EXPECT_DOUBLE_EQ(booked_[0].price, 110.0);
  EXPECT_EQ(booked_[0].reason, "TP hit");
  EXPECT_EQ(booked_[0].order_id, std::optional<int64_t>(502));
  EXPECT_FALSE(booked_[0].full);
  EXPECT_TRUE(booked_[0].tp_linked);
  tracker_->modify("BTCUSDT_1", [](PositionRecord& r) { r.quantity = 0.6; });  // what the finalization leaves
  // The cumulative 1.0 less the 0.4 already reported gives 0.6, exactly what the record still
  // holds after the change above.
  feed(fill(1.0, 0.6, "FILLED"));
  ASSERT_EQ(booked_.size(), 2u);
  EXPECT_DOUBLE_EQ(booked_[1].qty, 0.6);
  EXPECT_TRUE(booked_[1].full);
}

// The live stop expired on the exchange: the record says so, the check is asked at once and the
// operator is told; a stop that is not the position's current one asks for no check.
TEST_F(OrderEventsAloneTest, ExpiredStopMarksTheRecordAndAsksForTheCheck) {
  auto algo = [](int64_t aid, const char* caid, const char* status) {
    return Json{{"e", "ALGO_UPDATE"},
                {"o",
                 {{"s", "BTCUSDT"}, {"aid", aid}, {"caid", caid}, {"X", status}, {"o", "STOP_MARKET"}, {"S", "SELL"},
                  {"R", true}, {"rm", "price protect"}}}};
  };
  // Neither 777 nor its client id belongs to the record. Feeding it first means the single entry
  // expected below can come only from the second event.
  feed(algo(777, "QK_OLD_S", "CANCELED"));
  EXPECT_TRUE(removed_.empty());
  feed(algo(501, "QK_B_S", "EXPIRED"));
  ASSERT_EQ(removed_.size(), 1u);
  EXPECT_EQ(removed_[0].key, "BTCUSDT_1");
  EXPECT_EQ(removed_[0].algo_id, 501);
  EXPECT_EQ(removed_[0].status, "EXPIRED");
  const PositionRecord* r = tracker_->get_position("BTCUSDT_1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->protection_algo_failed);
  EXPECT_EQ(r->protection_algo_status, "EXPIRED");
  EXPECT_EQ(r->protection_algo_reason, "price protect");
  bool noticed = false;
  // Any queued line may carry the notice; its position in the queue does not matter.
  for (const auto& l : LOG_QUEUE.snapshot()) noticed |= l.find("⚠️ Algo protection failed (EXPIRED)") != std::string::npos;
  EXPECT_TRUE(noticed);
}

// A person added to the bot's position, then closes by hand, reduce-only or not: the close takes
// the person's added part first, and only what goes beyond it is booked as the bot's.
TEST_F(OrderEventsAloneTest, APersonsCloseTakesTheirAddedPartFirst) {
  // A complete fill in a single event, with q, z and l equal, under ids that match neither the
  // stop nor the take-profit of the record.
  auto fill = [&](int64_t id, const char* side, double qty, bool reduce_only) {
    return Json{{"e", "ORDER_TRADE_UPDATE"},
                {"E", clock_.now_ms()},
                {"o",
                 {{"s", "BTCUSDT"}, {"i", id}, {"c", "web_" + std::to_string(id)}, {"S", side}, {"o", "MARKET"},
                  {"ot", "MARKET"}, {"X", "FILLED"}, {"x", "TRADE"}, {"q", qty}, {"z", qty}, {"l", qty}, {"L", "100"},
                  {"ap", "100"}, {"R", reduce_only}, {"T", clock_.now_ms()}}}};
  };
  struct Case {
    bool reduce_only;
    // With 0.5 added by the person, booked is what the close exceeds 0.5 by and external_left is
    // what it falls short by: closing 0.3 gives 0 and 0.2, closing 0.7 gives 0.2 and 0.
    double close, booked, external_left;
  };
  // Raised before each event, so every order in the loop has its own id and no fill looks like a
  // continuation of an earlier order.
  int64_t id = 900;
  for (const Case& c : {Case{true, 0.3, 0, 0.2}, Case{false, 0.3, 0, 0.2}, Case{true, 0.7, 0.2, 0}, Case{false, 0.7, 0.2, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.reduce_only << " " << c.close);
    booked_.clear();
    // All cases share one record. Without this reset, the 0.2 left over from a close of 0.3 would
    // add to the next case's 0.5.
    tracker_->modify("BTCUSDT_1", [](PositionRecord& r) {
      r.quantity = 1.0;
      r.extra.erase("external_qty");
    });
    feed(fill(++id, "BUY", 0.5, false));
    const PositionRecord* r = tracker_->get_position("BTCUSDT_1");
    ASSERT_TRUE(r);
    ASSERT_DOUBLE_EQ(json_field_number(r->extra, "external_qty"), 0.5);
    feed(fill(++id, "SELL", c.close, c.reduce_only));
    // Looked up again after the second event instead of relying on the pointer taken before it.
    r = tracker_->get_position("BTCUSDT_1");
    ASSERT_TRUE(r);
    // In doubles 0.7 - 0.5 is not exactly 0.2, hence the tolerance.
    EXPECT_NEAR(json_field_number(r->extra, "external_qty"), c.external_left, 1e-12);
    if (c.booked > 0) {
      ASSERT_EQ(booked_.size(), 1u);
      EXPECT_NEAR(booked_[0].qty, c.booked, 1e-12);
      EXPECT_EQ(booked_[0].reason, "manual/market_exit");
      // Booking 0.2 of the bot's 1.0 leaves 0.8 open, so this is not a full close.
      EXPECT_FALSE(booked_[0].full);
    } else {
      EXPECT_TRUE(booked_.empty());
    }
  }
}
