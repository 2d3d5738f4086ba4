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

PendingOrder order_of_type(const std::string& type) {
  PendingOrder o;
  o.type = type;
  return o;
}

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
  PendingOrder by_id = order_of_type("ENTRY"), by_cid = order_of_type("ENTRY");
  by_id.client_order_id = "QK_E";
  by_cid.order_id = 7;
  b.add_pending(7, by_id);
  b.add_pending_cid("QK_E", by_cid);
  b.add_pending_cid("QK_S", order_of_type("SL"));

  ASSERT_NE(b.pending(7), nullptr);
  EXPECT_EQ(b.pending(7)->client_order_id, "QK_E");
  ASSERT_NE(b.pending(99, "", "QK_S"), nullptr);  // the original client id of an amended order
  EXPECT_EQ(b.pending(99, "QK_S")->type, "SL");
  EXPECT_EQ(b.pending(99, "NONE", ""), nullptr);
  EXPECT_FALSE(b.is_pending_cid(""));

  if (PendingOrder* m = b.pending_of(7)) m->abandoned = true;
  EXPECT_TRUE(b.pending(7)->abandoned);

  // The order id also drops the client id its metadata names.
  b.drop_pending(7);
  EXPECT_FALSE(b.is_pending(7));
  EXPECT_FALSE(b.is_pending_cid("QK_E"));
  EXPECT_TRUE(b.is_pending_cid("QK_S"));
  b.drop_pending(0, "", "QK_S");
  EXPECT_TRUE(b.pending_by_cid().empty());
}

TEST(PositionBook, PendingOrderKeepsEveryFieldUnderBothIdsUntilDroppedTogether) {
  PositionBook b;
  PendingOrder e;
  e.symbol = "BTCUSDT";
  e.side = "BUY";
  e.type = "ENTRY";
  e.order_id = 7;
  e.client_order_id = "QK_E";
  e.ts = 1700000000.5;
  e.intent_id = "intent-1";
  e.planned_sl = 95.5;
  e.recovered = true;
  b.add_pending(7, e);
  b.add_pending_cid("QK_E", e);
  for (const PendingOrder* m : {b.pending(7), b.pending(0, "QK_E")}) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->symbol, "BTCUSDT");
    EXPECT_EQ(m->side, "BUY");
    EXPECT_EQ(m->type, "ENTRY");
    EXPECT_EQ(m->order_id, 7);
    EXPECT_EQ(m->client_order_id, "QK_E");
    EXPECT_EQ(m->ts.value_or(0), 1700000000.5);
    EXPECT_EQ(m->intent_id, "intent-1");
    EXPECT_EQ(m->planned_sl.value_or(0), 95.5);
    EXPECT_FALSE(m->planned_tp);  // absent stays absent
    EXPECT_TRUE(m->recovered);
    EXPECT_FALSE(m->abandoned);
    EXPECT_FALSE(m->stream_status);  // no fill reported yet
  }

  // A fill written under one id is that id's own; the other copy keeps its state.
  PendingOrder* by_id = b.pending_of(7);
  by_id->stream_status = "FILLED";
  by_id->stream_executed_qty = 0.25;
  by_id->stream_avg_price = 101.5;
  by_id->stream_update_ms = 1700000001000;
  by_id->stream_order_id = 7;
  EXPECT_EQ(b.pending(7)->stream_status.value_or(""), "FILLED");
  EXPECT_EQ(b.pending(7)->stream_executed_qty, 0.25);
  EXPECT_EQ(b.pending(7)->stream_avg_price, 101.5);
  EXPECT_EQ(b.pending(7)->stream_update_ms, 1700000001000);
  EXPECT_EQ(b.pending(7)->stream_order_id, 7);
  EXPECT_FALSE(b.pending_cid("QK_E")->stream_status);

  // A protective order awaiting its id, under its client id only.
  PendingOrder sl = order_of_type("SL");
  sl.position_key = "BTCUSDT_1_7";
  sl.base_cid = "QK_E";
  b.add_pending_cid("QK_S", sl);
  EXPECT_EQ(b.pending(0, "QK_S")->position_key, "BTCUSDT_1_7");
  EXPECT_EQ(b.pending(0, "QK_S")->base_cid, "QK_E");

  // Dropped by the order id, the client id its metadata names goes with it.
  b.drop_pending(7);
  EXPECT_EQ(b.pending(7), nullptr);
  EXPECT_EQ(b.pending_cid("QK_E"), nullptr);
  EXPECT_EQ(b.pending_by_cid().size(), 1u);
  b.drop_pending_cid("QK_S");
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

// A cancel the bot asked for is known by any id it named, on its symbol, for a bounded time; a
// cancel of a whole symbol's orders covers every order of that symbol for a shorter time.
TEST(PositionBook, CancelsTheBotAskedForAreKnownByTheirIdsForABoundedTime) {
  PositionBook b;
  const int64_t t0 = 1'760'000'000'000;
  b.note_cancel_asked({"ETHUSDT", 0, 41, "", t0});
  b.note_cancel_asked({"ETHUSDT", 0, 0, "QK_ETHUSDT_B_1_T", t0});
  b.note_cancel_asked({"ETHUSDT", 7, 0, "", t0});
  struct Case {
    const char* name;
    std::string symbol;
    int64_t order_id, algo_id;
    std::string cid;
    int64_t at;
    bool asked;
  };
  for (const Case& c : {
           Case{"its algo id", "ETHUSDT", 0, 41, "QK_other", t0 + 1000, true},
           Case{"its client id", "ETHUSDT", 0, 99, "QK_ETHUSDT_B_1_T", t0 + 1000, true},
           Case{"its order id", "ETHUSDT", 7, 0, "", t0 + 1000, true},
           Case{"an order id is no algo id", "ETHUSDT", 0, 7, "", t0 + 1000, false},
           Case{"another order", "ETHUSDT", 8, 42, "web_1", t0 + 1000, false},
           Case{"another symbol", "BTCUSDT", 0, 41, "", t0 + 1000, false},
           Case{"within its lifetime", "ETHUSDT", 0, 41, "", t0 + PositionBook::kCancelNoteMs, true},
           Case{"past its lifetime", "ETHUSDT", 0, 41, "", t0 + PositionBook::kCancelNoteMs + 1, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.cancel_asked(c.symbol, c.order_id, c.algo_id, c.cid, c.at), c.asked);
  }
  b.note_cancel_asked({"BTCUSDT", 0, 0, "", t0});
  EXPECT_TRUE(b.cancel_asked("BTCUSDT", 0, 5, "web_2", t0 + PositionBook::kSymbolCancelNoteMs));
  EXPECT_FALSE(b.cancel_asked("BTCUSDT", 0, 5, "web_2", t0 + PositionBook::kSymbolCancelNoteMs + 1));
  EXPECT_FALSE(b.cancel_asked("ETHUSDT", 0, 5, "web_2", t0 + 1));
  // Old notes go, and never more than the bound are kept.
  for (std::size_t i = 0; i < PositionBook::kCancelNotesMax; ++i)
    b.note_cancel_asked({"XRPUSDT", 0, static_cast<int64_t>(1000 + i), "", t0 + 2});
  EXPECT_FALSE(b.cancel_asked("ETHUSDT", 7, 0, "", t0 + 3));
  EXPECT_TRUE(b.cancel_asked("XRPUSDT", 0, 1000 + PositionBook::kCancelNotesMax - 1, "", t0 + 3));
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
