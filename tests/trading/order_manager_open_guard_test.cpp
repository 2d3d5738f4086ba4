/*
 * Checks the gate an entry passes before it opens, and the raising of a too-small quantity to the
 * minimum notional. _begin_open_guard() either refuses or marks the symbol as in progress;
 * _end_open_guard() clears the mark and, by its last argument, either starts the cooldown and
 * keeps the key or forgets the attempt. No exchange is involved: positions go straight into the
 * tracker, limits are changed in cfg_, and refusals are told apart by the returned key or the log
 * text.
 */
#include "accounting/position_tracker.hpp"
#include "fakes/fixture_helpers.hpp"
#include "trading/order_manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>

using namespace qb;
namespace fs = std::filesystem;

namespace {

class OpenGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_om_guard");
    logger_ = qb::testing::string_logger("om_guard", logs_, "%v");
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"symbol_info", {{"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}}}}}};
    clock_.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  void TearDown() override {
    om_.reset();
    fs::remove_all(dir_);
  }
  // Built on first use, tracker first because the manager takes a pointer to it. The manager also
  // works from &cfg_, so a test can change cfg_ later and the next call sees it.
  OrderManager& om() {
    if (!om_) {
      tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
      om_ = std::make_unique<OrderManager>(nullptr, tracker_.get(), &cfg_, logger_);
      om_->set_clock(clock_);
    }
    return *om_;
  }
  fs::path dir_;
  ManualClock clock_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<OrderManager> om_;
};

TEST_F(OpenGuardTest, LivePositionsAndPerSymbolLimit) {
  om().position_tracker->add_position("ETHUSDT_1", "BUY", 0.0004, 2000.0);  // below half a step
  EXPECT_FALSE(om()._has_live_position_for_symbol("ethusdt"));
  om().position_tracker->add_position("ETHUSDT_2", "BUY", 0.002, 2000.0);
  EXPECT_TRUE(om()._has_live_position_for_symbol("ETHUSDT"));
  // A shorter name must not match as a prefix of ETHUSDT.
  EXPECT_FALSE(om()._has_live_position_for_symbol("ETH"));
  // Pyramiding is off by default, so one live position is enough to refuse.
  EXPECT_FALSE(om()._begin_open_guard("ETHUSDT", "BUY").first);
  EXPECT_NE(logs_.str().find("[ETHUSDT] open_guard: already has live position — block"), std::string::npos);

  om().allow_pyramiding = true;
  cfg_["positions"] = {{"max_per_symbol", 2.7}};  // truncated to 2
  EXPECT_FALSE(om()._begin_open_guard("ETHUSDT", "BUY").first);  // the 0.0004 leftover counts for the limit
  om().position_tracker->remove_position("ETHUSDT_1");
  EXPECT_TRUE(om()._begin_open_guard("ETHUSDT", "BUY").first);
  // Released as failed, so the refusal below comes from the limit and not from an entry in
  // progress or a cooldown.
  om()._end_open_guard("ETHUSDT", "", false);
  om().position_tracker->add_position("ETHUSDT_3", "BUY", 1.0, 2000.0);
  EXPECT_FALSE(om()._begin_open_guard("ETHUSDT", "BUY").first);
  EXPECT_NE(logs_.str().find("limit per symbol reached (2) — block"), std::string::npos);
}

TEST_F(OpenGuardTest, CooldownInProgressAndDuplicateKey) {
  // The key joins symbol, upper-case side, whole seconds of the bar and the level. 1700000000.9 is
  // cut to 1700000000, so the calls below without the fraction give the same key.
  auto [ok, key] = om()._begin_open_guard("ETHUSDT", "buy", 1'700'000'000.9, 12.37);
  ASSERT_TRUE(ok);
  EXPECT_EQ(key, "ETHUSDT|BUY|1700000000|12.37");
  auto second = om()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37);
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.second, "");  // in progress, no key
  om()._end_open_guard("ETHUSDT", key, true);
  clock_.advance(std::chrono::seconds(19));
  EXPECT_FALSE(om()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37).first);
  EXPECT_NE(logs_.str().find("cooldown 19.0s < 20.0s — block"), std::string::npos);
  clock_.advance(std::chrono::seconds(1));
  // Exactly 20 seconds have passed, so the cooldown no longer applies and the remembered key
  // refuses instead. The key comes back with a duplicate, while an entry in progress returns an
  // empty one.
  auto dup = om()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37);
  EXPECT_FALSE(dup.first);
  EXPECT_EQ(dup.second, key);
  // A failed attempt frees its key.
  auto other = om()._begin_open_guard("ETHUSDT", "SELL", std::nullopt, 12.0);
  ASSERT_TRUE(other.first);
  om()._end_open_guard("ETHUSDT", other.second, false);
  EXPECT_TRUE(om()._begin_open_guard("ETHUSDT", "SELL", std::nullopt, 12.0).first);

  // Keys: grid rounding ties to even, no key without bar and level.
  cfg_["entry_control"] = {{"idem_price_grid", 1}};
  EXPECT_EQ(om()._mk_open_idem_key("X", "buy", std::nullopt, 1.5), "X|BUY|-|2");
  EXPECT_EQ(om()._mk_open_idem_key("X", "buy", std::nullopt, 2.5), "X|BUY|-|2");
  cfg_["entry_control"] = {{"idem_price_grid", 0.1}};
  // 12.37 / 0.1 = 123.7 rounds to 124 grid steps, which is 12.4.
  EXPECT_EQ(om()._mk_open_idem_key("X", "SELL", 5.0, 12.37), "X|SELL|5|12.4");
  EXPECT_EQ(om()._mk_open_idem_key("X", "SELL", std::nullopt, 0.0), "");
}

TEST_F(OpenGuardTest, EntriesInFlightCountAgainstTheGlobalLimit) {
  om().position_tracker->add_position("ETHUSDT_1", "BUY", 1.0, 2000.0);
  EXPECT_EQ(om()._open_positions_with_inflight(), 1);
  ASSERT_TRUE(om()._begin_open_guard("BTCUSDT", "BUY").first);
  ASSERT_TRUE(om()._begin_open_guard("SOLUSDT", "BUY").first);
  // One tracked position plus two entries begun but not ended.
  EXPECT_EQ(om()._open_positions_with_inflight(), 3);
  om()._end_open_guard("SOLUSDT", "", false);
  EXPECT_EQ(om()._open_positions_with_inflight(), 2);
}

TEST_F(OpenGuardTest, MinNotionalRaiseStaysWithinTheCaps) {
  MinNotionalInputs in;
  in.quantity = 0.001;
  in.entry = 2000.0;
  // 5 / 2000 = 0.0025, and the 0.001 step rounds it up.
  in.min_notional = 5.0;  // needs 0.003
  in.step = 0.001;
  // The raised size needs 0.003 x 2000 / 10 = 0.6 of margin, which a balance of 100 covers and 0.5
  // does not.
  in.leverage = 10;
  struct Case {
    const char* name;
    std::optional<double> risk_cap, balance;
    double max_qty;
    bool refused;
    double qty;
  };
  // Each refusing row leaves the other limits wide or unset, so only the named one can refuse;
  // max_qty 0 means no lot maximum. A refusal hands back the quantity unchanged.
  std::vector<Case> cases = {
      {"raised", 0.01, 100.0, 0, false, 0.003},
      {"past the risk cap", 0.002, 100.0, 0, true, 0.001},
      {"past the margin", 0.01, 0.5, 0, true, 0.001},
      {"past the lot maximum", std::nullopt, std::nullopt, 0.002, true, 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in.risk_qty_cap = c.risk_cap;
    in.available_balance = c.balance;
    in.max_qty = c.max_qty;
    auto r = om()._raise_to_min_notional("ETHUSDT", in);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_DOUBLE_EQ(r.quantity, c.qty);
    if (c.refused) {
      EXPECT_EQ(r.notice, "⚠️ `ETHUSDT`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.");
    }
  }
  EXPECT_NE(logs_.str().find("[ETHUSDT] cannot meet MIN_NOTIONAL within the risk cap"), std::string::npos);
  EXPECT_NE(logs_.str().find("[ETHUSDT] cannot meet MIN_NOTIONAL within the margin cap"), std::string::npos);
}

}  // namespace
