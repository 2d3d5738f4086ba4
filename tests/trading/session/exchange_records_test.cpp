/*
 * Feeds hand-written JSON answers to the functions that read exchange records and compares the
 * fields of the results, with no network or clock involved. Orders, user trades, positions and
 * algo orders are covered. Most figures are given as strings, and the cases fix which key wins
 * when several could supply the same figure. They also separate input that yields no record from
 * input that yields a record with zeros. Where a test keeps a result, it asserts that there is one
 * before reading its fields.
 */
#include "trading/session/exchange_records.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ExchangeRecords, OrderReportReadsStatusSizesAndAveragePrice) {
  struct Case {
    Json order;
    double avg;
  };
  // In the last row both turnover and executed size are zero, so the average has to come out as 0
  // and not as the NaN of 0 / 0. The first row has its status in lower case, which must not
  // matter.
  const Case cases[] = {
      {Json{{"orderId", 7}, {"status", "filled"}, {"executedQty", "0.5"}, {"avgPrice", "101.5"}}, 101.5},
      // avgPrice 0: the quote turnover over the executed size
      {Json{{"orderId", 7}, {"status", "FILLED"}, {"executedQty", "2"}, {"cumQuote", "201"}, {"avgPrice", "0"}}, 100.5},
      {Json{{"orderId", 7}, {"status", "NEW"}, {"executedQty", "0"}, {"cumQuote", "0"}}, 0.0},
  };
  for (const auto& c : cases) {
    auto r = order_report_of(c.order);
    ASSERT_TRUE(r) << c.order.dump();
    EXPECT_EQ(r->order_id, 7);
    EXPECT_DOUBLE_EQ(r->avg_price, c.avg) << c.order.dump();
    EXPECT_DOUBLE_EQ(order_avg_price(c.order), c.avg);
  }
  // A missing orderId does not stop the report; only a value that is no object, such as the array
  // below, gives none.
  EXPECT_EQ(order_report_of(Json{{"status", "filled"}})->status, "FILLED");
  EXPECT_FALSE(order_report_of(Json::array()));
  EXPECT_DOUBLE_EQ(order_avg_price(Json("x")), 0.0);
}

TEST(ExchangeRecords, UserTradesKeepTheFallbackFieldsAndAKeyForDuplicates) {
  // The second trade has no id and uses quantity and realizedProfit in place of qty and
  // realizedPnl. The third entry is no object and is skipped, so two of three remain.
  const Json answer = Json::array({
      Json{{"id", 11}, {"orderId", 5}, {"price", "100"}, {"qty", "0.1"}, {"realizedPnl", "-1.5"}, {"commission", "0.02"},
           {"commissionAsset", "USDT"}, {"time", 1700000000000}},
      Json{{"orderId", 5}, {"price", "100"}, {"quantity", "0.2"}, {"realizedProfit", "2"}, {"time", 1700000000001}},
      Json("not a trade"),
  });
  auto trades = user_trades_of(answer);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].dedupe_key, "id:11");
  EXPECT_EQ(trades[0].order_id, 5);
  EXPECT_DOUBLE_EQ(trades[0].realized_pnl, -1.5);
  EXPECT_DOUBLE_EQ(trades[0].commission, 0.02);
  EXPECT_EQ(trades[0].commission_asset, "USDT");
  EXPECT_DOUBLE_EQ(trades[1].qty, 0.2);
  EXPECT_DOUBLE_EQ(trades[1].realized_pnl, 2.0);
  EXPECT_EQ(trades[1].time_ms, 1700000000001);
  EXPECT_NE(trades[1].dedupe_key.find("0.2"), std::string::npos);  // no id: the trade's own figures
  EXPECT_TRUE(user_trades_of(Json::object()).empty());
}

TEST(ExchangeRecords, ReconcileFieldsMarginTriggeredOrderOriginalTypeAndCreationTime) {
  auto p = exchange_position_of(Json{{"symbol", "btcusdt"}, {"positionAmt", "-2"}, {"initialMargin", "12.5"}});
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->initial_margin, 12.5);
  EXPECT_DOUBLE_EQ(exchange_position_of(Json{{"symbol", "X"}, {"positionAmt", "1"}})->initial_margin, 0.0);

  auto a = exchange_algo_order_of(
      Json{{"symbol", "BTCUSDT"}, {"algoId", 9}, {"orderType", "TAKE_PROFIT_MARKET"}, {"actualOrderId", "77"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->actual_order_id, 77);
  // An empty actualOrderId reads as 0 and is not an error.
  EXPECT_EQ(exchange_algo_order_of(Json{{"symbol", "BTCUSDT"}, {"algoId", 9}, {"actualOrderId", ""}})->actual_order_id, 0);

  auto o = order_report_of(Json{{"orderId", 5}, {"type", "MARKET"}, {"origType", "stop_market"}, {"time", 1700000000000},
                                {"closePosition", true}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type, "MARKET");
  EXPECT_EQ(o->orig_type, "STOP_MARKET");
  EXPECT_EQ(o->time_ms, 1700000000000);
  EXPECT_TRUE(o->close_position);
  EXPECT_FALSE(o->reduce_only);
  EXPECT_EQ(order_report_of(Json{{"orderId", 5}})->time_ms, 0);
}

TEST(ExchangeRecords, OrderReportFirstTimeAndSizeKeepTheirFallbacks) {
  struct Case {
    Json order;
    int64_t first_ms;
    double size;
  };
  // The first time is taken from time, then transactTime, then updateTime, and a zero counts as
  // missing: time 0 gives way to 90. The size loses its sign (-2 gives 2.0), and origQty goes
  // before quantity, so the third row gives 1.5 and not 9.
  const Case cases[] = {
      {Json{{"time", 100}, {"transactTime", 90}, {"updateTime", 80}, {"origQty", "-2"}}, 100, 2.0},
      {Json{{"time", 0}, {"transactTime", 90}, {"updateTime", 80}, {"quantity", "0.5"}}, 90, 0.5},
      {Json{{"updateTime", 80}, {"origQty", "1.5"}, {"quantity", "9"}}, 80, 1.5},
      {Json{{"status", "NEW"}}, 0, 0.0},
  };
  for (const auto& c : cases) {
    auto r = order_report_of(c.order);
    ASSERT_TRUE(r) << c.order.dump();
    EXPECT_EQ(r->first_time_ms, c.first_ms) << c.order.dump();
    EXPECT_DOUBLE_EQ(r->size, c.size) << c.order.dump();
  }
}

TEST(ExchangeRecords, UserTradeSaysWhichFiguresWereGivenAndItsQuoteTurnover) {
  // Price times size would be 10, so the expected 10.5 shows that the turnover given by the
  // exchange is used.
  auto t = user_trade_of(Json{{"price", "100"}, {"qty", "0.1"}, {"commission", "0"}, {"quoteQty", "10.5"}});
  ASSERT_TRUE(t);
  // A commission of "0" still counts as given, unlike a missing one.
  EXPECT_TRUE(t->price_given && t->qty_given && t->commission_given);
  EXPECT_DOUBLE_EQ(t->quote_qty, 10.5);
  // A price that does not parse counts as not given, but the trade is still returned.
  t = user_trade_of(Json{{"price", "x"}, {"quantity", "0.1"}, {"quoteQuantity", "7"}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->price_given);
  EXPECT_TRUE(t->qty_given);
  EXPECT_FALSE(t->commission_given);
  EXPECT_DOUBLE_EQ(t->quote_qty, 7.0);
  t = user_trade_of(Json{{"id", 3}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->price_given || t->qty_given || t->commission_given);
  EXPECT_DOUBLE_EQ(t->quote_qty, 0.0);
}

}  // namespace
}  // namespace qb
