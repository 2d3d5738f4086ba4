#include "accounting/position_tracker.hpp"
#include "fakes/position_tracker_peer.hpp"

#include "accounting/statistics.hpp"
#include "platform/base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace std::chrono_literals;
using qb::Json;

namespace {

class PositionTrackerTest : public ::testing::Test {
 protected:
  Json config = Json::object();
  qb::ManualClock clock;
  qb::PositionTracker pt{config, nullptr, clock};
  qb::PositionTrackerPeer in{pt};  // the private indexes

  void add(const std::string& key, Json entry_id = nullptr, Json sl = nullptr, Json tp = nullptr) {
    qb::PositionOpenArgs a;
    a.entry_id = entry_id;
    a.sl_id = sl;
    a.tp_id = tp;
    ASSERT_TRUE(pt.add_position(key, "buy", 1.5, 100.0, a));
  }
  std::string owner(int64_t id) {
    auto it = in.order_to_position.find(id);
    return it == in.order_to_position.end() ? "" : it->second;
  }
};

TEST_F(PositionTrackerTest, AddIndexesOrdersAndSymbol) {
  add("BTCUSDT_1718000000_11", 11, 12, 13);
  const auto* rec = pt.get_position("BTCUSDT_1718000000_11");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->symbol, "BTCUSDT");
  EXPECT_EQ(rec->side, "BUY");
  EXPECT_EQ(rec->position_key, "BTCUSDT_1718000000_11");
  EXPECT_EQ(rec->symbol_key, "BTCUSDT_1718000000_11");
  EXPECT_DOUBLE_EQ(rec->quantity, 1.5);
  EXPECT_EQ(rec->entry_time, clock.now());  // none means now
  for (int64_t id : {11, 12, 13}) EXPECT_EQ(owner(id), "BTCUSDT_1718000000_11");
  EXPECT_EQ(in.position_to_orders["BTCUSDT_1718000000_11"], (std::set<int64_t>{11, 12, 13}));
  EXPECT_EQ(pt.get_open_positions_count_for_symbol("btcusdt"), 1u);
  EXPECT_EQ(pt.get_open_positions_count(), 1u);
  EXPECT_EQ(in.last_trade_timestamps.at("BTCUSDT"), clock.now());
  EXPECT_EQ(&pt.get_all_positions(), &in.positions);  // the live mapping, not a copy
}

TEST_F(PositionTrackerTest, NormalisesRegistrationValues) {
  struct Case {
    Json id;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {{nullptr, std::nullopt}, {true, std::nullopt}, {"", std::nullopt}, {0, std::nullopt},
                        {-5, std::nullopt},     {"abc", std::nullopt}, {"123", 123},      {77.0, 77},
                        {9, 9},                 {5.7, std::nullopt}, {"5.7", std::nullopt}, {1e30, std::nullopt},
                        {" 42 ", 42}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "ETHUSDT_" + std::to_string(n++);
    qb::PositionOpenArgs a;
    a.entry_id = c.id;
    a.commission_entry = "bad";
    a.risk_usd = true;
    a.margin_used = "2,5";
    a.entry_time = "2025-01-01T12:00:00+02:00";
    ASSERT_TRUE(pt.add_position(key, "  ", "2", 10, a));
    const auto* r = pt.get_position(key);
    EXPECT_EQ(r->entry_id, c.expected) << c.id.dump();
    EXPECT_EQ(r->side, "BUY");
    EXPECT_DOUBLE_EQ(r->quantity, 2.0);
    EXPECT_DOUBLE_EQ(r->commission_entry, 0.0);
    EXPECT_DOUBLE_EQ(r->risk_usd, 0.0);
    EXPECT_DOUBLE_EQ(r->margin_used, 2.5);
    EXPECT_EQ(qb::format_iso_utc(r->entry_time), "2025-01-01T10:00:00+00:00");
  }
  qb::PositionOpenArgs epoch;
  epoch.entry_time = 1718000000;
  ASSERT_TRUE(pt.add_position("XRPUSDT_1", "sell", 1, 1, epoch));
  EXPECT_EQ(qb::format_iso_utc(pt.get_position("XRPUSDT_1")->entry_time), "2024-06-10T06:13:20+00:00");
  EXPECT_EQ(pt.get_position("XRPUSDT_1")->side, "SELL");
}

TEST_F(PositionTrackerTest, InvalidQuantityOrPriceRegistersNothing) {
  for (Json q : {Json(0), Json(-1), Json(nullptr), Json("x")}) {
    EXPECT_FALSE(pt.add_position("BTCUSDT_1", "BUY", q, 100.0));
  }
  EXPECT_FALSE(pt.add_position("BTCUSDT_1", "BUY", 1.0, 0.0));
  EXPECT_EQ(pt.get_open_positions_count(), 0u);
  EXPECT_TRUE(in.symbol_index.empty());
}

TEST_F(PositionTrackerTest, ReRegisteringReplacesRecordWholesale) {
  add("BTCUSDT_1_1", 1, 2, 3);
  pt.update_position_field("BTCUSDT_1_1", "sl_cid", "QB_SL_1");
  pt.update_position_field("BTCUSDT_1_1", "be_done", true);
  pt.update_position_field("BTCUSDT_1_1", "level_price", 99.5);
  add("BTCUSDT_1_1", 4);
  const auto* r = pt.get_position("BTCUSDT_1_1");
  EXPECT_TRUE(r->sl_cid.empty());
  EXPECT_FALSE(r->be_done);
  EXPECT_TRUE(r->extra.empty());
  EXPECT_EQ(r->sl_id, std::nullopt);
  for (int64_t id : {1, 2, 3}) EXPECT_EQ(in.order_to_position.count(id), 0u);
  EXPECT_EQ(owner(4), "BTCUSDT_1_1");
  EXPECT_EQ(in.position_to_orders["BTCUSDT_1_1"], std::set<int64_t>{4});
  EXPECT_EQ(pt.get_open_positions_count(), 1u);
}

TEST_F(PositionTrackerTest, OrderIdMovesToSecondKeyAndUnlinkRespectsOwner) {
  add("BTCUSDT_1_1", 1, 50);
  add("BTCUSDT_2_2", 2);
  pt._index_order("BTCUSDT_2_2", 50);
  EXPECT_EQ(owner(50), "BTCUSDT_2_2");
  EXPECT_EQ(in.position_to_orders["BTCUSDT_1_1"], std::set<int64_t>{1});
  // The first key still names 50 as its stop-loss; clearing it must not unlink it from the second key.
  pt.update_position_field("BTCUSDT_1_1", "sl_id", 0);
  EXPECT_EQ(pt.get_position("BTCUSDT_1_1")->sl_id, std::nullopt);
  EXPECT_EQ(owner(50), "BTCUSDT_2_2");
  // Invalid ids are never linked.
  for (Json bad : {Json(nullptr), Json(0), Json(-3), Json(true), Json("x")}) pt._index_order("BTCUSDT_2_2", bad);
  EXPECT_EQ(in.position_to_orders["BTCUSDT_2_2"], (std::set<int64_t>{2, 50}));
}

TEST_F(PositionTrackerTest, UpdateIdFieldsKeepIndexes) {
  add("BTCUSDT_1_1", 1, 10);
  pt.update_position_field("BTCUSDT_1_1", "sl_id", 10);  // same id: nothing changes
  EXPECT_EQ(owner(10), "BTCUSDT_1_1");
  pt.update_position_field("BTCUSDT_1_1", "sl_id", "11");
  EXPECT_EQ(pt.get_position("BTCUSDT_1_1")->sl_id, 11);
  EXPECT_EQ(in.order_to_position.count(10), 0u);
  EXPECT_EQ(owner(11), "BTCUSDT_1_1");
  pt.update_position_field("BTCUSDT_1_1", "sl_id", "0");
  EXPECT_EQ(pt.get_position("BTCUSDT_1_1")->sl_id, std::nullopt);
  EXPECT_EQ(in.order_to_position.count(11), 0u);
  pt.update_position_field("BTCUSDT_1_1", "tp_id", 12);
  EXPECT_EQ(owner(12), "BTCUSDT_1_1");
  EXPECT_EQ(in.position_to_orders["BTCUSDT_1_1"], (std::set<int64_t>{1, 12}));
}

TEST_F(PositionTrackerTest, ModifyChangesTheRecordAndItsLinksTogether) {
  add("BTCUSDT_1_1", 1, 10, 20);
  EXPECT_TRUE(pt.modify("BTCUSDT_1_1", [](qb::PositionRecord& r) {
    r.sl_id = 11;
    r.tp_id.reset();
    r.sl_cid = "QK_S_1";
  }));
  EXPECT_EQ(pt.get_position("BTCUSDT_1_1")->sl_cid, "QK_S_1");
  EXPECT_EQ(pt.position_of_order(11), "BTCUSDT_1_1");
  EXPECT_FALSE(pt.order_linked(10));
  EXPECT_FALSE(pt.order_linked(20));
  EXPECT_EQ(in.position_to_orders["BTCUSDT_1_1"], (std::set<int64_t>{1, 11}));
  bool called = false;
  EXPECT_FALSE(pt.modify("UNKNOWN", [&](qb::PositionRecord&) { called = true; }));
  EXPECT_FALSE(called);
  // Removing the position leaves no link behind.
  pt.link_order_id("BTCUSDT_1_1", 30);  // a closing order
  ASSERT_TRUE(pt.remove_position("BTCUSDT_1_1"));
  for (int64_t id : {1, 11, 30}) EXPECT_FALSE(pt.position_of_order(id)) << id;
  EXPECT_TRUE(pt.position_keys_for_symbol("BTCUSDT").empty());
}

TEST_F(PositionTrackerTest, UpdateOtherFieldsNormalises) {
  add("BTCUSDT_1_1");
  struct Case {
    const char* field;
    Json value;
    double expected;
  };
  const Case cases[] = {{"quantity", "0.5", 0.5},           {"quantity", true, 0.0},
                        {"entry_price", nullptr, 0.0},      {"sl_price_for_check", "nan", 0.0},
                        {"tp_price_for_check", 101.5, 101.5}, {"realized_partial_pnl", "x", 0.0},
                        {"commission_entry", true, 0.0},    {"commission_entry", 0.012, 0.012}};
  auto* r = pt.get_position("BTCUSDT_1_1");
  for (const auto& c : cases) {
    pt.update_position_field("BTCUSDT_1_1", c.field, c.value);
    double got = std::string(c.field) == "quantity"              ? r->quantity
                 : std::string(c.field) == "entry_price"         ? r->entry_price
                 : std::string(c.field) == "sl_price_for_check"  ? r->sl_price_for_check
                 : std::string(c.field) == "tp_price_for_check"  ? r->tp_price_for_check
                 : std::string(c.field) == "realized_partial_pnl" ? r->realized_partial_pnl
                                                                  : r->commission_entry;
    EXPECT_DOUBLE_EQ(got, c.expected) << c.field << " " << c.value.dump();
  }
  pt.update_position_field("BTCUSDT_1_1", "entry_time", "2025-01-01 10:00");
  EXPECT_EQ(qb::format_iso_utc(r->entry_time), "2025-01-01T10:00:00+00:00");
  pt.update_position_field("BTCUSDT_1_1", "sl_cid", "QB_SL_X");
  pt.update_position_field("BTCUSDT_1_1", "tp_cid", "QB_TP_X");
  pt.update_position_field("BTCUSDT_1_1", "csv_written", true);
  pt.update_position_field("BTCUSDT_1_1", "pivot_level_for_sl", 98.0);
  EXPECT_EQ(r->sl_cid, "QB_SL_X");
  EXPECT_EQ(r->tp_cid, "QB_TP_X");
  EXPECT_TRUE(r->csv_written);
  EXPECT_EQ(r->extra["pivot_level_for_sl"], 98.0);
  EXPECT_EQ(r->to_json()["sl_cid"], "QB_SL_X");
  // Unknown key: nothing happens.
  pt.update_position_field("NOPE_1", "quantity", 1);
  EXPECT_EQ(pt.get_position("NOPE_1"), nullptr);
}

TEST_F(PositionTrackerTest, UpdateSlTpIds) {
  add("BTCUSDT_1_1", 1, 10, 20);
  pt.update_sl_tp_ids("BTCUSDT_1_1", 11);  // only the stop-loss
  auto* r = pt.get_position("BTCUSDT_1_1");
  EXPECT_EQ(r->sl_id, 11);
  EXPECT_EQ(r->tp_id, 20);
  EXPECT_EQ(in.order_to_position.count(10), 0u);
  EXPECT_EQ(owner(11), "BTCUSDT_1_1");
  pt.update_sl_tp_ids("BTCUSDT_1_1", 0);
  EXPECT_EQ(r->sl_id, std::nullopt);
  EXPECT_EQ(in.order_to_position.count(11), 0u);
  for (Json ignored : {Json(std::nan("")), Json(INFINITY), Json(true), Json("abc")}) {
    pt.update_sl_tp_ids("BTCUSDT_1_1", nullptr, ignored);
    EXPECT_EQ(r->tp_id, 20);
  }
  // Lost index entries are restored.
  in.order_to_position.erase(20);
  pt.update_sl_tp_ids("BTCUSDT_1_1");
  EXPECT_EQ(owner(20), "BTCUSDT_1_1");
}

// Only whole numbers above 0 link an order; nothing else touches the indexes.
TEST_F(PositionTrackerTest, IndexOrderTakesOnlyWholeIds) {
  add("BTCUSDT_1_1");
  struct Case {
    Json id;
    std::optional<int64_t> linked;
  };
  const Case cases[] = {{5.7, std::nullopt},  {"5.7", std::nullopt},  {1e30, std::nullopt}, {-3, std::nullopt},
                        {0, std::nullopt},    {"1e30", std::nullopt}, {Json(std::nan("")), std::nullopt},
                        {true, std::nullopt}, {5.0, 5},               {"6", 6},             {7, 7}};
  for (const auto& c : cases) {
    in.order_to_position.clear();
    in.position_to_orders.clear();
    pt._index_order("BTCUSDT_1_1", c.id);
    if (c.linked) {
      EXPECT_EQ(owner(*c.linked), "BTCUSDT_1_1") << c.id.dump();
      EXPECT_EQ(in.order_to_position.size(), 1u) << c.id.dump();
    } else {
      EXPECT_TRUE(in.order_to_position.empty()) << c.id.dump();
      EXPECT_TRUE(in.position_to_orders.empty()) << c.id.dump();
    }
  }
  // Stop-loss and take-profit ids follow the same rule: a fraction changes nothing.
  add("ETHUSDT_1_1", 1, 10, 20);
  pt.update_sl_tp_ids("ETHUSDT_1_1", 10.5, 1e30);
  EXPECT_EQ(pt.get_position("ETHUSDT_1_1")->sl_id, 10);
  EXPECT_EQ(pt.get_position("ETHUSDT_1_1")->tp_id, 20);
  EXPECT_EQ(in.order_to_position.count(10), 1u);
}

TEST_F(PositionTrackerTest, RemoveCleansIndexes) {
  add("BTCUSDT_1_1", 1, 2, 3);
  add("BTCUSDT_2_2", 4);
  pt._index_order("BTCUSDT_2_2", 3);  // 3 now belongs to the second key
  auto removed = pt.remove_position("BTCUSDT_1_1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->entry_id, 1);
  EXPECT_EQ(in.order_to_position.count(1), 0u);
  EXPECT_EQ(in.order_to_position.count(2), 0u);
  EXPECT_EQ(owner(3), "BTCUSDT_2_2");
  EXPECT_EQ(in.position_to_orders.count("BTCUSDT_1_1"), 0u);
  EXPECT_EQ(pt.get_open_positions_count_for_symbol("BTCUSDT"), 1u);
  // Removing by the map's own key (a reference into the record that goes away) is safe.
  ASSERT_TRUE(pt.remove_position(in.positions.begin()->first));
  EXPECT_EQ(in.order_to_position.count(4), 0u);
  EXPECT_EQ(in.symbol_index.count("BTCUSDT"), 0u);
  EXPECT_FALSE(pt.remove_position("BTCUSDT_2_2"));
  EXPECT_FALSE(pt.remove_position("UNKNOWN"));
  // The cooldown clock outlives the records.
  EXPECT_EQ(in.last_trade_timestamps.count("BTCUSDT"), 1u);
}

TEST_F(PositionTrackerTest, OpenPositionsForSymbolByKeyPrefix) {
  add("BTCUSDT_1_1");
  add("BTCUSDTX_1_1");
  add("BTCUSDT_2_2");
  pt.update_position_field("BTCUSDT_2_2", "quantity", 0.0);
  auto list = pt.get_open_positions_for_symbol("btcusdt");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->position_key, "BTCUSDT_1_1");  // registration order
  EXPECT_EQ(list[1]->position_key, "BTCUSDT_2_2");  // zero quantity included
}

TEST_F(PositionTrackerTest, CooldownGateOnInjectedClock) {
  struct Case {
    const char* name;
    std::chrono::seconds since_entry;  // negative: the clock lies in the future
    double cooldown;
    bool allowed;
    const char* reason;
  };
  const Case cases[] = {
      {"exactly 120 s", 120s, 2.0, true, "ok"},   {"119 s", 119s, 2.0, false, "cooldown"},
      {"no cooldown", 1s, 0.0, true, "ok"},       {"negative cooldown", 1s, -1.0, true, "ok"},
      {"future clock", -300s, 0.5, false, "cooldown"},
  };
  for (const auto& c : cases) {
    pt.set_last_trade_timestamp("solusdt", clock.now() - c.since_entry);
    EXPECT_EQ(pt.can_open_new_trade(" SOLUSDT ", c.cooldown), c.allowed) << c.name;
    EXPECT_EQ(in.last_open_block_reason_by_symbol["SOLUSDT"], c.reason) << c.name;
  }
  EXPECT_TRUE(pt.can_open_new_trade("ADAUSDT", 5.0));  // no clock yet
  // Registration sets the clock to the entry time; the clock advances with the injected clock.
  add("ADAUSDT_1_1");
  EXPECT_FALSE(pt.can_open_new_trade("ADAUSDT", 2.0));
  clock.advance(2min);
  EXPECT_TRUE(pt.can_open_new_trade("ADAUSDT", 2.0));
}

TEST_F(PositionTrackerTest, ExternalSymbolRefusedWhateverTheCooldown) {
  in.external_symbols.insert("DOGEUSDT");
  for (double cooldown : {0.0, -1.0, 5.0}) {
    EXPECT_FALSE(pt.can_open_new_trade("dogeusdt", cooldown)) << cooldown;
    EXPECT_EQ(in.last_open_block_reason_by_symbol["DOGEUSDT"], "external_position");
  }
}

}  // namespace
