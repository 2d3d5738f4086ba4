// The position book: links of orders to positions, pending entries by order id and client id,
// moves in flight, monitor tasks and journal intents.
#include "trading/book/position_book.hpp"

#include "fakes/fixture_helpers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

using namespace qb;

namespace {

TEST(PositionBook, AlgoLinksStayUntilTheirPositionCloses) {
  PositionBook b;
  b.link_algo(21, "BTCUSDT_long_1");
  b.link_algo(22, "ETHUSDT_short_2");
  EXPECT_TRUE(b.is_algo(21));
  EXPECT_FALSE(b.is_algo(11));
  EXPECT_EQ(b.position_of_algo(22).value_or(""), "ETHUSDT_short_2");

  b.unlink_algos_of("BTCUSDT_long_1");
  EXPECT_FALSE(b.is_algo(21));
  EXPECT_TRUE(b.is_algo(22));  // another position's link stays
  EXPECT_FALSE(b.position_of_algo(21));
}

TEST(PositionBook, PendingEntryIsFoundByOrderIdThenEitherClientIdAndDroppedUnderAllItsIds) {
  PositionBook b;
  b.add_pending(7, Json{{"type", "ENTRY"}, {"clientOrderId", "QK_E"}});
  b.add_pending_cid("QK_E", Json{{"type", "ENTRY"}, {"orderId", 7}});
  b.add_pending_cid("QK_S", Json{{"type", "SL"}});

  ASSERT_NE(b.pending(7), nullptr);
  EXPECT_EQ((*b.pending(7))["clientOrderId"], "QK_E");
  ASSERT_NE(b.pending(99, "", "QK_S"), nullptr);  // the original client id of an amended order
  EXPECT_EQ((*b.pending(99, "QK_S"))["type"], "SL");
  EXPECT_EQ(b.pending(99, "NONE", ""), nullptr);
  EXPECT_FALSE(b.is_pending_cid(""));

  if (Json* m = b.pending_of(7)) (*m)["abandoned"] = true;
  EXPECT_TRUE((*b.pending(7))["abandoned"].get<bool>());

  // The order id also drops the client id its metadata names.
  b.drop_pending(7);
  EXPECT_FALSE(b.is_pending(7));
  EXPECT_FALSE(b.is_pending_cid("QK_E"));
  EXPECT_TRUE(b.is_pending_cid("QK_S"));
  b.drop_pending(0, "", "QK_S");
  EXPECT_TRUE(b.pending_by_cid().empty());
}

TEST(PositionBook, OneMoveOfEachKindInFlightPerPosition) {
  PositionBook b;
  EXPECT_TRUE(b.begin(PositionBook::Move::StopMove, "K"));
  EXPECT_FALSE(b.begin(PositionBook::Move::StopMove, "K"));
  EXPECT_TRUE(b.begin(PositionBook::Move::BreakEven, "K"));  // another kind is independent
  EXPECT_TRUE(b.begin(PositionBook::Move::StopMove, "L"));
  b.end(PositionBook::Move::StopMove, "K");
  EXPECT_FALSE(b.in_flight(PositionBook::Move::StopMove, "K"));
  EXPECT_TRUE(b.in_flight(PositionBook::Move::BreakEven, "K"));
}

TEST(PositionBook, IntentOfAPositionIsTakenOnce) {
  PositionBook b;
  b.set_intent("K", "intent-1");
  EXPECT_EQ(b.take_intent("K").value_or(""), "intent-1");
  EXPECT_FALSE(b.take_intent("K"));
  b.set_intent("L", "intent-2");
  b.drop_intent("L");
  EXPECT_FALSE(b.take_intent("L"));
}

TEST(PositionBook, ANewMonitorReplacesTheRunningOneAndCancelStopsIt) {
  boost::asio::io_context ioc;
  PositionBook b;
  int cancelled = 0;
  auto forever = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await t.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      ++cancelled;
      throw;
    }
  };
  b.set_monitor("K", spawn_task(ioc.get_executor(), forever(), "first"));
  ioc.poll();
  EXPECT_TRUE(b.monitor_running("K"));
  b.set_monitor("K", spawn_task(ioc.get_executor(), forever(), "second"));
  ioc.poll();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(b.monitor_running("K"));
  b.cancel_monitor("K");
  ioc.poll();
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(b.monitor_running("K"));
  EXPECT_EQ(&b.symbol_lock("BTCUSDT"), &b.symbol_lock("BTCUSDT"));
}

}  // namespace
