// The journal wrapper built alone from its parts: the store it opens (or not, without a path), its
// operations, and the close mark of a position's intent once the position has gone.
#include "trading/journal/trade_journal.hpp"

#include "accounting/position_tracker.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "trading/book/position_book.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace qb;
namespace fs = std::filesystem;

namespace {

class TradeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_trade_journal");
    logger_ = qb::testing::string_logger("trade_journal", logs_);
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<TradeJournal> journal(std::optional<std::string> path) {
    TradeJournal::Deps d;
    d.logger = logger_;
    d.book = &book_;
    d.tracker = [this] { return tracker_.get(); };
    return std::make_unique<TradeJournal>(std::move(d), TradeJournal::Settings{std::move(path)});
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  static TradeIntentPlan plan() {
    TradeIntentPlan p;
    p.symbol = "BTCUSDT";
    p.side = "BUY";
    p.qty = 1.0;
    p.planned_sl = 95.0;
    p.entry_client_id = "QK_test_entry";
    return p;
  }

  fs::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  ManualClock clock_;
  Json cfg_ = Json::object();
  std::unique_ptr<PositionTracker> tracker_;
  PositionBook book_;
  boost::asio::io_context io_;
};

}  // namespace

TEST_F(TradeJournalTest, APositionsIntentIsMarkedClosedOnlyOnceThePositionHasGone) {
  auto j = journal((dir_ / "intents.sqlite3").string());
  ASSERT_NE(j->store(), nullptr);
  run(j->store()->init());
  const std::optional<std::string> id = run(j->_intent_create(plan()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(tracker_->add_position("BTCUSDT_1", "BUY", 1.0, 100.0));
  book_.set_intent("BTCUSDT_1", *id);
  run(j->_intent_position_closed("BTCUSDT_1"));  // still held: the intent stays open
  EXPECT_NE(j->store()->read_intent(*id).value_or(Json())["status"], "closed");

  tracker_->remove_position("BTCUSDT_1");
  book_.set_intent("BTCUSDT_1", *id);
  run(j->_intent_position_closed("BTCUSDT_1"));
  EXPECT_EQ(j->store()->read_intent(*id).value_or(Json())["status"], "closed");
  EXPECT_FALSE(book_.take_intent("BTCUSDT_1"));
}

TEST_F(TradeJournalTest, WithoutAPathNoStoreIsOpenedAndNothingRuns) {
  auto j = journal(std::nullopt);
  EXPECT_EQ(j->store(), nullptr);
  EXPECT_FALSE(run(j->_intent_create(plan())));
  bool called = false;
  EXPECT_FALSE(run(j->_intent_op("set_done", [&](TradeIntentStore&) -> boost::asio::awaitable<void> {
    called = true;
    co_return;
  })));
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TradeJournalTest, AFailedOperationIsLoggedAndReportedAsNotRun) {
  auto j = journal((dir_ / "intents.sqlite3").string());
  ASSERT_NE(j->store(), nullptr);
  EXPECT_FALSE(run(j->_intent_op("set_done", [](TradeIntentStore&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("disk gone");
    co_return;
  })));
  EXPECT_NE(logs_.str().find("[INTENT] set_done skipped: disk gone"), std::string::npos);
}
