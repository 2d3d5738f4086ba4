// The open guard over a position tracker: live positions, per-symbol limit, cooldown, entries in
// progress and duplicate signal keys.
#include "trading/entry/open_guard.hpp"

#include "accounting/position_tracker.hpp"
#include "fakes/fixture_helpers.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace qb;

namespace {

class OpenGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = qb::testing::string_logger("open_guard", logs_, "%v");
    cfg_ = Json{{"symbol_info", {{"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}}}}}};
    clock_.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  OpenGuard& guard() {
    if (!guard_) {
      tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
      OpenGuard::Deps d;
      d.config = [this]() -> const Json& { return cfg_; };
      d.clock = [this]() -> Clock& { return clock_; };
      d.tracker = [this] { return tracker_.get(); };
      d.pending_entry_symbols = [this] { return pending_; };
      d.logger = logger_;
      guard_ = std::make_unique<OpenGuard>(std::move(d), OpenGuard::Settings{});
    }
    return *guard_;
  }
  PositionTracker& tracker() {
    guard();
    return *tracker_;
  }
  ManualClock clock_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<OpenGuard> guard_;
  std::vector<std::string> pending_;  // symbols of the pending entries
};

TEST_F(OpenGuardTest, LivePositionsAndPerSymbolLimit) {
  tracker().add_position("ETHUSDT_1", "BUY", 0.0004, 2000.0);  // below half a step
  EXPECT_FALSE(guard()._has_live_position_for_symbol("ethusdt"));
  tracker().add_position("ETHUSDT_2", "BUY", 0.002, 2000.0);
  EXPECT_TRUE(guard()._has_live_position_for_symbol("ETHUSDT"));
  EXPECT_FALSE(guard()._has_live_position_for_symbol("ETH"));
  EXPECT_FALSE(guard()._begin_open_guard("ETHUSDT", "BUY").first);
  EXPECT_NE(logs_.str().find("[ETHUSDT] open_guard: already has live position — block"), std::string::npos);

  guard().settings.allow_pyramiding = true;
  cfg_["positions"] = {{"max_per_symbol", 2.7}};  // truncated to 2
  EXPECT_FALSE(guard()._begin_open_guard("ETHUSDT", "BUY").first);  // the 0.0004 leftover counts for the limit
  tracker().remove_position("ETHUSDT_1");
  EXPECT_TRUE(guard()._begin_open_guard("ETHUSDT", "BUY").first);
  guard()._end_open_guard("ETHUSDT", "", false);
  tracker().add_position("ETHUSDT_3", "BUY", 1.0, 2000.0);
  EXPECT_FALSE(guard()._begin_open_guard("ETHUSDT", "BUY").first);
  EXPECT_NE(logs_.str().find("limit per symbol reached (2) — block"), std::string::npos);
}

TEST_F(OpenGuardTest, CooldownInProgressAndDuplicateKey) {
  auto [ok, key] = guard()._begin_open_guard("ETHUSDT", "buy", 1'700'000'000.9, 12.37);
  ASSERT_TRUE(ok);
  EXPECT_EQ(key, "ETHUSDT|BUY|1700000000|12.37");
  auto second = guard()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37);
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.second, "");  // in progress, no key
  guard()._end_open_guard("ETHUSDT", key, true);
  clock_.advance(std::chrono::seconds(19));
  EXPECT_FALSE(guard()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37).first);
  EXPECT_NE(logs_.str().find("cooldown 19.0s < 20.0s — block"), std::string::npos);
  clock_.advance(std::chrono::seconds(1));
  auto dup = guard()._begin_open_guard("ETHUSDT", "BUY", 1'700'000'000.0, 12.37);
  EXPECT_FALSE(dup.first);
  EXPECT_EQ(dup.second, key);
  // A failed attempt frees its key.
  auto other = guard()._begin_open_guard("ETHUSDT", "SELL", std::nullopt, 12.0);
  ASSERT_TRUE(other.first);
  guard()._end_open_guard("ETHUSDT", other.second, false);
  EXPECT_TRUE(guard()._begin_open_guard("ETHUSDT", "SELL", std::nullopt, 12.0).first);

  // Keys: grid rounding ties to even, no key without bar and level.
  cfg_["entry_control"] = {{"idem_price_grid", 1}};
  EXPECT_EQ(guard()._mk_open_idem_key("X", "buy", std::nullopt, 1.5), "X|BUY|-|2");
  EXPECT_EQ(guard()._mk_open_idem_key("X", "buy", std::nullopt, 2.5), "X|BUY|-|2");
  cfg_["entry_control"] = {{"idem_price_grid", 0.1}};
  EXPECT_EQ(guard()._mk_open_idem_key("X", "SELL", 5.0, 12.37), "X|SELL|5|12.4");
  EXPECT_EQ(guard()._mk_open_idem_key("X", "SELL", std::nullopt, 0.0), "");
}

TEST_F(OpenGuardTest, EntriesInFlightCountAgainstTheGlobalLimit) {
  tracker().add_position("ETHUSDT_1", "BUY", 1.0, 2000.0);
  EXPECT_EQ(guard()._open_positions_with_inflight(), 1);
  ASSERT_TRUE(guard()._begin_open_guard("BTCUSDT", "BUY").first);
  ASSERT_TRUE(guard()._begin_open_guard("SOLUSDT", "BUY").first);
  EXPECT_EQ(guard()._open_positions_with_inflight(), 3);
  guard()._end_open_guard("SOLUSDT", "", false);
  EXPECT_EQ(guard()._open_positions_with_inflight(), 2);
}

}  // namespace

// An entry still pending (one recovered at the restart among them) and a position the exchange
// holds that the book does not block a new entry on the symbol, as a live position does.
TEST_F(OpenGuardTest, PendingEntryAndUnbookedExchangePositionBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> pending;
    std::map<std::string, double> exchange;
    bool booked;          // the book holds ETHUSDT when the snapshot is given
    bool block_external;  // position_management.sync_block_entries_on_external
    bool blocked;
  };
  for (const Case& c : {Case{"nothing", {}, {}, false, true, false},
                        Case{"pending entry", {"ethusdt"}, {}, false, true, true},
                        Case{"pending elsewhere", {"BTCUSDT"}, {}, false, true, false},
                        Case{"unbooked on the exchange", {}, {{"ETHUSDT", -0.5}}, false, true, true},
                        Case{"flat on the exchange", {}, {{"ETHUSDT", 0.0}}, false, true, false},
                        Case{"booked then closed", {}, {{"ETHUSDT", 0.5}}, true, true, false},
                        Case{"external allowed by the settings", {}, {{"ETHUSDT", 0.5}}, false, false, false}}) {
    SCOPED_TRACE(c.name);
    guard_.reset();
    cfg_["position_management"] = {{"sync_block_entries_on_external", c.block_external}};
    pending_ = c.pending;
    if (c.booked) tracker().add_position("ETHUSDT_1", "BUY", 0.5, 2000.0);
    guard().note_exchange_positions(c.exchange);
    if (c.booked) tracker().remove_position("ETHUSDT_1");
    EXPECT_EQ(guard()._has_live_position_for_symbol("ETHUSDT"), c.blocked);
    EXPECT_EQ(guard()._begin_open_guard("ETHUSDT", "BUY").first, !c.blocked);
    guard()._end_open_guard("ETHUSDT", "", false);
  }
}
