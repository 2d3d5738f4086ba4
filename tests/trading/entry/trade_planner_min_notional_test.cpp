/*
 * Checks how the planner lifts a quantity worth less than the exchange's minimum notional, and
 * when it refuses because the risk, margin or lot limit leaves no room. One table drives the cases
 * through a manager that the fixture builds on first use, and the log is gathered over all of
 * them.
 */
#include "accounting/position_tracker.hpp"
#include "fakes/fixture_helpers.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>

using namespace qb;
namespace fs = std::filesystem;

namespace {

class MinNotionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_om_min_notional");
    logger_ = qb::testing::string_logger("om_min_notional", logs_, "%v");
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"symbol_info", {{"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}}}}}};
    clock_.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  void TearDown() override {
    // The manager goes before the directory, since its intent database is configured inside it.
    om_.reset();
    fs::remove_all(dir_);
  }
  // The tracker is passed as a raw pointer; it is declared before the manager and so outlives it.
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

TEST_F(MinNotionalTest, MinNotionalRaiseStaysWithinTheCaps) {
  MinNotionalInputs in;
  in.quantity = 0.001;
  in.entry = 2000.0;
  // 0.001 at 2000 is worth only 2; 5 / 2000 = 0.0025 rounds up to the next step.
  in.min_notional = 5.0;  // needs 0.003
  in.step = 0.001;
  in.leverage = 10;
  struct Case {
    const char* name;
    std::optional<double> risk_cap, balance;
    double max_qty;
    bool refused;
    double qty;
  };
  // A balance of 0.5 at leverage 10 carries a notional of 5, under the 6 that 0.003 is worth. A
  // max_qty of 0 or an empty optional means no such limit.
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
    auto r = om().planner()._raise_to_min_notional("ETHUSDT", in);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_DOUBLE_EQ(r.quantity, c.qty);
    if (c.refused) {
      // The operator's text is the same for each limit; the log tells risk and margin apart.
      EXPECT_EQ(r.notice, "⚠️ `ETHUSDT`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.");
    }
  }
  EXPECT_NE(logs_.str().find("[ETHUSDT] cannot meet MIN_NOTIONAL within the risk cap"), std::string::npos);
  EXPECT_NE(logs_.str().find("[ETHUSDT] cannot meet MIN_NOTIONAL within the margin cap"), std::string::npos);
}

}  // namespace
