#include "market/account_positions.hpp"

#include <gtest/gtest.h>

using namespace qb;

TEST(AccountPositions, MarkAndProfitFromWhicheverReplyHasThem) {
  // The account (v2) answer: "unrealizedProfit", no mark price.
  const Json account = {{"positions",
                         Json::array({Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"entryPrice", "100"},
                                           {"unrealizedProfit", "1.5"}},
                                      Json{{"symbol", "ETHUSDT"}, {"positionAmt", "-2"}, {"entryPrice", "50"}},
                                      Json{{"symbol", "XRPUSDT"}, {"positionAmt", "0"}, {"entryPrice", "0"}}})}};
  const Json risk = Json::array({Json{{"symbol", "BTCUSDT"}, {"markPrice", "103"}, {"unRealizedProfit", "1.4"}}});
  const Json premium = Json::array({Json{{"symbol", "ETHUSDT"}, {"markPrice", "49"}}});
  auto p = read_account_positions(account, risk, premium);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].symbol, "BTCUSDT");
  EXPECT_DOUBLE_EQ(*p[0].mark_price, 103.0);       // from position risk
  EXPECT_DOUBLE_EQ(*p[0].unrealized_profit, 1.5);  // the account's own spelling
  EXPECT_DOUBLE_EQ(*p[1].mark_price, 49.0);        // from the premium index
  EXPECT_DOUBLE_EQ(*p[1].unrealized_profit, 2.0);  // -2 x (49 - 50)
  // Position risk alone, with its own spelling.
  auto r = read_account_positions(Json::array({Json{{"symbol", "btcusdt"}, {"positionAmt", "1"}, {"entryPrice", "100"},
                                                    {"markPrice", "101"}, {"unRealizedProfit", "1"}}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].symbol, "BTCUSDT");
  EXPECT_DOUBLE_EQ(*r[0].unrealized_profit, 1.0);
  // Nothing to price it with: no mark, no profit.
  auto n = read_account_positions(Json{{"positions", Json::array({Json{{"symbol", "A"}, {"positionAmt", 1}}})}});
  ASSERT_EQ(n.size(), 1u);
  EXPECT_FALSE(n[0].mark_price);
  EXPECT_FALSE(n[0].unrealized_profit);
}
