#include "trading/journal/client_order_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace qb;

namespace {

struct EntryCase {
  const char* prefix;
  const char* symbol;
  const char* side;
  int64_t ms;
  double price;
  const char* id;
};

}  // namespace

TEST(ClientOrderIdTest, EntryIdsFromTheExamples) {
  const EntryCase cases[] = {
      {"QK", "BTCUSDT", "BUY", 1718000000000, 65000.5, "QK_BTCUSDT_B_1718000000000_65000"},
      {"QK", "ETHUSDT", "SELL", 1718000000000, 3500.25, "QK_ETHUSDT_S_1718000000000_35002"},
      {"QK", "ethusdt", "sell", 1718000000000, 3500.25, "QK_ETHUSDT_S_1718000000000_35002"},
      {"Q", "XRPUSDT", "BUY", 1718000000000, 0.0, "Q_XRPUSDT_B_1718000000000_000000"},
      {"QK", "1000PEPEUSDT", "BUY", 1718000000000, 0.0123, "QK_1000PEPEUS_B_1718000000000_00"},
      {"AB", "BTCUSDT", "BUY", 1000, 1.5, "AB_BTCUSDT_B_1000_00015000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string id = make_entry_client_id(c.prefix, c.symbol, c.side, c.ms, c.price);
    EXPECT_EQ(id, c.id);
    EXPECT_LE(id.size(), 32u);
  }
}

TEST(ClientOrderIdTest, PricePart) {
  EXPECT_EQ(cid_price_part(65000.5), "650005000");
  EXPECT_EQ(cid_price_part(3500.25), "35002500");
  EXPECT_EQ(cid_price_part(0.0), "00000000");
  EXPECT_EQ(cid_price_part(-5.0), "00000000");
  EXPECT_EQ(cid_price_part(0.0001), "00000001");
  EXPECT_EQ(cid_price_part(1.23456789), "00012345");
}

TEST(ClientOrderIdTest, ChildIds) {
  const std::string full = "QK_BTCUSDT_B_1718000000000_65000";
  ASSERT_EQ(full.size(), 32u);
  EXPECT_EQ(_child_cid(full, "S"), "QK_BTCUSDT_B_1718000000000_6500S");
  EXPECT_EQ(_child_cid(full, "T"), "QK_BTCUSDT_B_1718000000000_6500T");
  EXPECT_EQ(_child_cid(full, "TP"), "QK_BTCUSDT_B_1718000000000_6500T");
  const std::string base20 = "QK_BTCUSDT_B_171800";
  ASSERT_EQ(base20.size(), 19u);
  EXPECT_EQ(_child_cid(base20 + "0", "S"), base20 + "0S");
  EXPECT_EQ(_child_cid(base20 + "0", "S").size(), 21u);
  EXPECT_EQ(_child_cid("  abc  ", "T"), "abcT");
  EXPECT_EQ(_child_cid("", "S"), "S");
  EXPECT_EQ(_child_cid("abc", ""), "abcX");
  EXPECT_EQ(_child_cid(full + "EXTRA", "S").size(), 32u);
}

TEST(ClientOrderIdTest, Prefix) {
  EXPECT_EQ(client_order_id_prefix(Json::object()), "QK");
  EXPECT_EQ(client_order_id_prefix(Json{{"mode", {{"client_order_id_prefix", "ZZ"}, {"tag", "TG"}}}}), "ZZ");
  EXPECT_EQ(client_order_id_prefix(Json{{"mode", {{"client_order_id_prefix", ""}, {"tag", "TG"}}}}), "TG");
  EXPECT_EQ(client_order_id_prefix(Json{{"mode", {{"tag", ""}}}}), "QK");
  EXPECT_EQ(client_order_id_prefix(Json{{"mode", nullptr}}), "QK");
  std::string id = make_entry_client_id(client_order_id_prefix(Json::object()), "BTCUSDT", "BUY", 1, 1.0);
  EXPECT_EQ(id.rfind("QK_", 0), 0u);
}

TEST(ClientOrderIdTest, StopMoveId) {
  std::string a = make_stop_move_client_id("QK", "BTCUSDT", 28633333, 64000.1);
  EXPECT_EQ(a, "QK_BTCUSDT_SL_28633333_640001000");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(make_stop_move_client_id("QK", "BTCUSDT", 28633333, 64000.1), a);
  EXPECT_NE(make_stop_move_client_id("QK", "BTCUSDT", 28633334, 64000.1), a);
}

TEST(ClientOrderIdTest, Equivalence) {
  const std::string a = "QK_BTCUSDT_B_1718000000000_6500S";
  const std::string b = "QK_BTCUSDT_B_1718000000000_6500T";
  EXPECT_TRUE(_cid_equiv(a, b));
  EXPECT_TRUE(_cid_equiv(a, " " + a + " "));
  EXPECT_FALSE(_cid_equiv(a.substr(0, 31), b.substr(0, 30) + "X"));  // 31 characters each
  EXPECT_FALSE(_cid_equiv("", a));
  EXPECT_FALSE(_cid_equiv("", ""));
  EXPECT_TRUE(_cid_equiv("abc", "abc"));
  EXPECT_EQ(normalize_client_id(Json(nullptr)), "");
  EXPECT_EQ(normalize_client_id(Json(a + "ZZZ")), a);
}

TEST(ClientOrderIdTest, OwnOrders) {
  struct Case {
    Json order;
    bool own;
  } cases[] = {
      // Only the prefix as the bot writes it: a person's look-alike is not the bot's.
      {Json{{"orderId", 5}, {"clientOrderId", "qk-123"}}, false},
      {Json{{"orderId", 5}, {"clientOrderId", "QK-123"}}, false},
      {Json{{"orderId", 5}, {"clientOrderId", "QKX_1"}}, false},
      {Json{{"orderId", 5}, {"clientOrderId", "QK_BTCUSDT_B_1"}}, true},
      {Json{{"algoId", 9}, {"clientAlgoId", "Qk_x"}}, false},
      {Json{{"algoId", 9}, {"clientAlgoId", "QK_x"}}, true},
      {Json{{"orderId", 77}, {"clientOrderId", "web_abc"}}, true},  // known id
      {Json{{"orderId", 78}, {"clientOrderId", "web_abc"}}, false},
      {Json{{"algoId", 77}, {"clientAlgoId", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.dump());
    EXPECT_EQ(is_own_order(c.order, "QK", {77}), c.own);
  }
  // Ids beyond the integer range are no ids (they never alias one at the range's edge).
  for (const Json& id : {Json(1e300), Json(-1e300), Json(9223372036854775808ULL)})
    EXPECT_FALSE(is_own_order(Json{{"orderId", id}, {"clientOrderId", "web_abc"}}, "QK", {INT64_MIN, INT64_MAX}))
        << id.dump();
}

TEST(ClientOrderIdTest, SignalTime) {
  EXPECT_EQ(entry_signal_time_ms(Json{{"signal_ts", 1718000000000}}, 5, 9), 1718000000000);
  EXPECT_EQ(entry_signal_time_ms(Json{{"timestamp_ms", "1718000000001"}}, 5, 9), 1718000000001);
  EXPECT_EQ(entry_signal_time_ms(Json{{"timestamp", "2024-06-10T06:13:20Z"}}, 1718000000, 9), 1718000000000);
  EXPECT_EQ(entry_signal_time_ms(Json::object(), std::nullopt, 9), 9000);
}

// A replacement id is new for every sequence number, within 32 characters, the bot's own by its
// prefix, and keeps its kind at the end however long the symbol.
TEST(ClientOrderIdTest, ReplacementIdIsFreshOwnAndShort) {
  struct Case {
    const char* prefix;
    const char* symbol;
    const char* kind;
    int64_t seq;
    const char* want;
  };
  for (const Case& c : {Case{"QK", "ethusdt", "S", 1718000000123, "QK_ETHUSDT_R1718000000123_S"},
                        Case{"QK", "1000PEPEUSDT", "T", 1718000000123, "QK_1000PEPEUS_R1718000000123_T"},
                        Case{"LONGPREFIX", "1000PEPEUSDT", "S", 1718000000123, "LONGPREFIX_1000_R1718000000123_S"},
                        Case{"QK", "BTCUSDT", "", 7, "QK_BTCUSDT_R7_X"}}) {
    SCOPED_TRACE(c.want);
    const std::string id = make_replacement_client_id(c.prefix, c.symbol, c.kind, c.seq);
    EXPECT_EQ(id, c.want);
    EXPECT_LE(id.size(), CLIENT_ORDER_ID_MAX_LEN);
    EXPECT_TRUE(is_own_order(Json{{"clientAlgoId", id}}, c.prefix, {}));
    EXPECT_NE(make_replacement_client_id(c.prefix, c.symbol, c.kind, c.seq + 1), id);
  }
}
