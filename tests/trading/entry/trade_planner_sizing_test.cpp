// The planner's sizing of an entry, built alone on the fake exchange: each cap taken or skipped,
// what it reads of the account and what it leaves of the planned quantity.
#include "fakes/trading_alone.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "market/client.hpp"
#include "runtime/helpers.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;

namespace {

// The planner gets raw pointers to session_ and notices_, so both are built before it and have to
// outlive it.
class PlannerSizingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("XUSDT", 100.0);
    fake_.set_balance("USDT", 10000.0);
    logger_ = qb::testing::string_logger("planner_sizing", logs_, "%v");
    session_ = qb::testing::alone_session(cfg_, clock_, logger_);
    notices_ = qb::testing::alone_notices(cfg_, clock_, logger_);
    TradePlanner::Deps d;
    qb::testing::give_alone(d, cfg_, clock_, logger_);
    d.session = session_.get();
    d.notices = notices_.get();
    planner_ = std::make_unique<TradePlanner>(std::move(d));
    // LOG_QUEUE is process-wide, so it is emptied before and after each test.
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    // The shared client is closed while the session still exists. The planner then goes before the
    // session it points to, and the fake exchange's scope ends after the process-wide client is
    // closed.
    run(session_->_close_shared_client());
    planner_.reset();
    session_.reset();
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  // A long at 100 with its stop at 98 and a risk of 10: the risk cap allows 4.996.
  static EntrySizing entry(double qty) {
    // Before any deduction, a risk of 10 over a stop distance of 2 would allow 5 units; the cap
    // comes out a little lower.
    EntrySizing s;
    s.symbol = "XUSDT";
    s.quantity = qty;
    s.entry = 100.0;
    s.sl_price = 98.0;
    s.risk_usd = 10.0;
    s.fee_rate = 0.0004;
    s.step = 0.001;
    s.lot_min = 0.001;
    return s;
  }
  // Adds up the v2 and v3 paths, so the expected counts hold whichever version of an endpoint is
  // called.
  std::size_t reads() const {
    return fake_.count("/fapi/v2/positionRisk") + fake_.count("/fapi/v3/positionRisk") +
           fake_.count("/fapi/v1/leverageBracket") + fake_.count("/fapi/v2/account") + fake_.count("/fapi/v3/account");
  }

  boost::asio::io_context io_;
  ManualClock clock_;
  FakeExchange fake_;
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_ = Json{{"leverage", 10}};
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  std::unique_ptr<TradePlanner> planner_;
};

TEST_F(PlannerSizingTest, EachCapTakenOrSkipped) {
  struct Case {
    const char* name;
    TradePlanner::SizingCaps caps;
    double balance;
    double planned;
    double sized;
    bool refused;
    std::size_t reads;  // position, brackets and account reads
    const char* log;    // a line the sizing logs ("" for none)
  };
  // Each set starts from none() and switches on one cap, so its case shows what that cap does and
  // reads by itself.
  TradePlanner::SizingCaps risk_only = TradePlanner::SizingCaps::none();
  risk_only.risk = true;
  TradePlanner::SizingCaps margin_only = TradePlanner::SizingCaps::none();
  margin_only.margin = true;
  TradePlanner::SizingCaps bracket_only = TradePlanner::SizingCaps::none();
  bracket_only.bracket = true;
  // A default SizingCaps applies all caps. Margin alone and bracket alone take 2 reads each, but
  // together 3, so one read serves both. With no cap the planned 6.0004 is not even rounded to the
  // step of 0.001. In the margin case 0.36 is held back from 20, and 19.64 * 10 / 100 gives 1.964,
  // of which the log check matches the first digits. A planned 150 is worth 15000, over the
  // bracket's 10000.
  const std::vector<Case> cases = {
      {"all", {}, 10000, 6.0, 4.996, false, 3, "[XUSDT] qty ↓ под риск: 6.0 → 4.996"},
      {"none", TradePlanner::SizingCaps::none(), 10000, 6.0004, 6.0004, false, 0, ""},
      {"risk only", risk_only, 10000, 6.0, 4.996, false, 0, "[XUSDT] qty ↓ под риск: 6.0 → 4.996"},
      // 20 USDT at leverage 10: (20 - 600 * 0.0004 * 1.5) * 10 / 100.
      {"margin only", margin_only, 20, 6.0, round_step_size((20 - 600 * 0.0004 * 1.5) * 10 / 100, 0.001), false, 2,
       "[XUSDT] qty ↓ по марже: 6.0 → 1.96"},
      {"margin refuses", margin_only, 0, 6.0, 0.0, true, 2, "[XUSDT] skip: margin insufficient (avail=0.00 USDT)"},
      // The first bracket's 10000 notional at 100.
      {"bracket only", bracket_only, 10000, 150.0, 100.0, false, 2, "[XUSDT] даунскейл qty под брайкет: 150.0 → 100.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_balance("USDT", c.balance);
    // Requests and log are emptied for each case, after the balance is set, so that both cover
    // this sizing alone.
    fake_.clear_requests();
    logs_.str("");
    planner_->set_sizing_caps(c.caps);
    const SizedEntry s = run(planner_->size_entry(entry(c.planned)));
    EXPECT_EQ(s.refused, c.refused);
    // A refused entry is judged by its flag and its log line; its quantity is left unchecked.
    if (!c.refused) {
      EXPECT_DOUBLE_EQ(s.quantity, c.sized);
    }
    // The lot minimum comes through in each case, the refused one included.
    EXPECT_DOUBLE_EQ(s.min_qty_cap, 0.001);
    EXPECT_EQ(reads(), c.reads);
    // Without a cap the sizing has to stay silent, so the whole log must be empty, not just lack
    // one line.
    if (*c.log) {
      EXPECT_NE(logs_.str().find(c.log), std::string::npos) << logs_.str();
    } else {
      EXPECT_EQ(logs_.str(), "");
    }
  }
}

}  // namespace
