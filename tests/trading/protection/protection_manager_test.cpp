/*
 * Drives stop-loss and take-profit placing, entry-fill polling, the break-even move and the
 * position monitor against a fake exchange, then checks the recorded requests, the returned ids
 * and the log text. One fixture goes through an OrderManager, built on first use so that a test
 * can edit the config first; the other builds a ProtectionManager directly on its own session,
 * book, tracker and notices. Coroutines run through run_to_idle on the fixture's io_context, and
 * the fixture's parts share one ManualClock. On teardown the clients are closed before the fake
 * exchange goes away.
 */
#include "trading/session/exchange_records.hpp"
#include "fakes/trading_alone.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "market/client.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/book/position_book.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"
#include "trading/protection/protection_manager.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
namespace fs = std::filesystem;

namespace {

// Tests here usually call place(), then read back what the fake exchange recorded. The recorded
// requests pile up over a test, so a test that counts only its later sends calls clear_requests()
// first.
class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("BTCUSDT", 100.0);
    fake_.set_position("BTCUSDT", 0.0129, 100.0);
    dir_ = qb::testing::fresh_test_dir("qb_om_prot");
    logger_ = qb::testing::string_logger("om_prot", logs_);
    // The tick of 0.01 and the step of 0.001 decide the rounded values expected below: a quantity
    // of 0.0129 is sent as 0.012, and a long stop of 99.987 as 99.98.
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"symbol_info", {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
  }
  // The manager gets a pointer to cfg_, not a copy, so a test can change cfg_ after this call and
  // the next placement sees it; the hedge-mode case relies on that.
  void make() {
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);
    om_->set_clock(clock_);
  }
  // The order matters: the manager closes its shared client while it still exists, the remaining
  // client is closed next, and only then is the fake exchange released. The directory is removed
  // last because the intent database path lies in it.
  void TearDown() override {
    if (om_) run(om_->_close_shared_client());
    om_.reset();
    run(close_binance_client());
    exchange_.reset();
    fs::remove_all(dir_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  // The three client ids are the same on each call. A second call therefore meets the orders of
  // the first one, which is how the tests reach both the reuse of live orders and the switch to a
  // fresh id.
  ProtectiveOrderIds place(const std::string& side, const std::string& qty, const std::string& sl,
                           std::optional<std::string> tp, const std::string& key = {}) {
    if (!om_) make();
    return run(om_->protection()._place_tp_sl_orders(nullptr, "BTCUSDT", side, qty, sl, tp, "QK_BASE", "QK_BASE_S", "QK_BASE_T", key));
  }
  // Values of one parameter over the POST requests to a path, in the order they were sent. A
  // request without the parameter yields "-", so it shows up in a comparison instead of being
  // dropped.
  std::vector<std::string> sent(const std::string& path, const std::string& p) {
    std::vector<std::string> v;
    for (const auto& r : fake_.requests_to(path, "POST")) v.push_back(r.param(p).value_or("-"));
    return v;
  }

  // Declaration order is also lifetime order: fake_ is initialised from clock_, logger_ is made
  // from logs_, and om_ holds a pointer to cfg_, so each has to come after what it uses.
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  fs::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<OrderManager> om_;
};

TEST_F(ProtectionTest, LongStopAlgoAndLimitTakeProfitThenReused) {
  // The side is lower case here and upper case in the repeat below; both must lead to the same
  // orders.
  auto ids = place("buy", "0.0129", "99.987", "101.234");
  ASSERT_TRUE(ids.sl_id && ids.tp_id);
  EXPECT_FALSE(ids.needs_attention);
  auto algo = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_EQ(algo.size(), 1u);
  const auto& a = algo[0];
  // Both values are rounded down for a long: 0.0129 is 12 whole steps, giving 0.012, and 99.987
  // becomes 99.98, never a stop closer to the market than asked.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"algoType", "CONDITIONAL"},
           {"triggerPrice", "99.98"}, {"quantity", "0.012"}, {"reduceOnly", "true"}, {"workingType", "MARK_PRICE"},
           {"priceProtect", "TRUE"}, {"clientAlgoId", "QK_BASE_S"}})
    EXPECT_EQ(a.param(k).value_or("-"), v) << k;
  // The config has no hedge mode here, so the position side must be left out; the hedge-mode test
  // below expects it to be sent.
  EXPECT_FALSE(a.has_param("positionSide"));
  auto lim = fake_.requests_to("/fapi/v1/order", "POST");
  ASSERT_EQ(lim.size(), 1u);
  EXPECT_EQ(lim[0].param("type").value_or(""), "LIMIT");
  // The take-profit of a long rounds up, away from the market: 101.234 becomes 101.24, although
  // 101.23 is nearer.
  EXPECT_EQ(lim[0].param("price").value_or(""), "101.24");
  EXPECT_EQ(lim[0].param("timeInForce").value_or(""), "GTC");
  EXPECT_EQ(lim[0].param("reduceOnly").value_or(""), "true");
  EXPECT_EQ(lim[0].param("newClientOrderId").value_or(""), "QK_BASE_T");

  // Same child ids while both are alive: nothing new is sent.
  auto again = place("BUY", "0.0129", "99.987", "101.234");
  EXPECT_EQ(again.sl_id, ids.sl_id);
  EXPECT_EQ(again.tp_id, ids.tp_id);
  // The record was not cleared, so the one request counted is the first call's and the repeat
  // added none.
  EXPECT_EQ(fake_.requests_to("/fapi/v1/algoOrder", "POST").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/fapi/v1/order", "POST").size(), 1u);
}

TEST_F(ProtectionTest, FiredAlgoOrdersAreNotLive) {
  // Only NEW counts as live, in either letter case. TRIGGERING is already not live, so a stop
  // caught in the middle of firing is not taken for protection.
  for (auto [st, live] : std::vector<std::pair<const char*, bool>>{
           {"NEW", true}, {"new", true}, {"TRIGGERING", false}, {"TRIGGERED", false}, {"FINISHED", false},
           {"CANCELED", false}, {"EXPIRED", false}, {"REJECTED", false}, {"", false}})
    EXPECT_EQ(ProtectionManager::_algo_order_is_live(Json{{"algoStatus", st}}), live) << st;
  // Without an algoStatus field the plain status field is read instead.
  EXPECT_TRUE(ProtectionManager::_algo_order_is_live(Json{{"status", "NEW"}}));

  // A client id is never sent twice: the exchange here refuses every id it has seen.
  fake_.set_reject_used_client_ids(true);
  // The take-profit price of 105 is still passed to each call below; this setting alone is what
  // suppresses the order.
  cfg_["position_management"] = {{"trailing_stop_enabled", true}};
  auto first = place("BUY", "0.01", "99", "105");
  ASSERT_TRUE(first.sl_id);
  EXPECT_EQ(first.sl_cid, "QK_BASE_S");
  EXPECT_FALSE(first.tp_id);  // trailing: no take-profit
  for (const char* st : {"TRIGGERED", "FINISHED"}) {
    fake_.set_algo_status(*first.sl_id, st);
    auto next = place("BUY", "0.01", "99", "105");
    ASSERT_TRUE(next.sl_id) << st;
    EXPECT_NE(*next.sl_id, *first.sl_id) << st;  // a new stop under a fresh client id
    EXPECT_EQ(next.sl_cid.rfind("QK_BTCUSDT_R", 0), 0u) << next.sl_cid;
    EXPECT_EQ(next.sl_cid.back(), 'S') << next.sl_cid;
    // The id reported to the caller must be the one the exchange holds for that order, or a later
    // look-up by client id would miss it.
    EXPECT_EQ(fake_.algo_order(*next.sl_id).value_or(Json::object()).value("clientAlgoId", ""), next.sl_cid);
    // The next round ends the stop that was just placed, not the original one, so a replacement is
    // itself shown to be replaceable.
    first = next;
  }
  const auto cids = sent("/fapi/v1/algoOrder", "clientAlgoId");
  ASSERT_EQ(cids.size(), 3u);
  // Three sends with three different ids: a retry under a used id would have appeared as a further
  // request or as a repeated value.
  EXPECT_EQ(std::set<std::string>(cids.begin(), cids.end()).size(), 3u);
  EXPECT_EQ(cids[0], "QK_BASE_S");
}

TEST_F(ProtectionTest, EndedOrdersIdsAreNotSentAgain) {
  fake_.set_reject_used_client_ids(true);
  auto first = place("BUY", "0.01", "99", "105");
  ASSERT_TRUE(first.sl_id && first.tp_id);
  EXPECT_EQ(first.tp_cid, "QK_BASE_T");
  // The limit take-profit was cancelled: a new one under a fresh id.
  ASSERT_TRUE(fake_.set_order_status(*first.tp_id, "CANCELED"));
  // Clears the request record but not the orders: the stop placed above is still live and is found
  // again below.
  fake_.clear_requests();
  auto again = place("BUY", "0.01", "99", "105");
  EXPECT_EQ(again.sl_id, first.sl_id);  // the live stop is kept
  EXPECT_EQ(again.sl_cid, "QK_BASE_S");
  ASSERT_TRUE(again.tp_id);
  EXPECT_NE(*again.tp_id, *first.tp_id);
  EXPECT_EQ(again.tp_cid.rfind("QK_BTCUSDT_R", 0), 0u) << again.tp_cid;
  // A single send under the fresh id shows that the ended order was found by look-up first; the
  // old id was not tried and refused.
  EXPECT_EQ(sent("/fapi/v1/order", "newClientOrderId"), std::vector<std::string>{again.tp_cid});

  // The first look-up fails, the send is refused as a duplicate (-4116): the id is looked up, its
  // order has fired, and the stop goes out once more under a fresh id.
  fake_.set_algo_status(*first.sl_id, "FINISHED");
  fake_.clear_requests();
  // The failure is scripted for one GET only. The look-up that follows the refused send therefore
  // gets the real answer, FINISHED, and can conclude that the id is spent.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-1001, "Internal error; unable to process your request.", 503),
               1, "GET");
  auto fired = place("BUY", "0.01", "99", std::nullopt);
  ASSERT_TRUE(fired.sl_id);
  EXPECT_NE(*fired.sl_id, *first.sl_id);
  const auto cids = sent("/fapi/v1/algoOrder", "clientAlgoId");
  // The first send is the refused one under the old id, the second the accepted one under the
  // fresh id.
  ASSERT_EQ(cids.size(), 2u);
  EXPECT_EQ(cids[0], "QK_BASE_S");
  EXPECT_EQ(cids[1], fired.sl_cid);
  EXPECT_EQ(fired.sl_cid.rfind("QK_BTCUSDT_R", 0), 0u) << fired.sl_cid;
}

TEST_F(ProtectionTest, MinusTwo027LadderMarksReducedProtection) {
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2027, "Exceeded the maximum allowable position at current leverage."), 3, "POST");
  auto ids = place("BUY", "0.010", "99", std::nullopt);
  ASSERT_TRUE(ids.sl_id);
  // The accepted stop covers 0.007 of the 0.010 asked for, and that shortfall is what the two
  // flags and the text report.
  EXPECT_TRUE(ids.sl_reduced);
  EXPECT_TRUE(ids.needs_attention);
  EXPECT_FALSE(ids.attention_text.empty());
  // No log chat configured here: the urgent notice lands in the queued log channel.
  const auto queued = LOG_QUEUE.snapshot();
  EXPECT_NE(std::find(queued.begin(), queued.end(), "IMPORTANT: " + ids.attention_text), queued.end());
  // Three scripted refusals, then the fourth send is accepted. Quantities go out without trailing
  // zeros, so 0.010 is compared as 0.01.
  EXPECT_EQ(sent("/fapi/v1/algoOrder", "quantity"), (std::vector<std::string>{"0.01", "0.009", "0.008", "0.007"}));
  EXPECT_NE(logs_.str().find("[BTCUSDT] SL algo retry with qty↓ -> 0.009"), std::string::npos);

  // Without end: the floored quantity reaches zero and the stop is given up.
  fake_.clear_requests();
  // Ends the live stop of the first part, so that the next placement under the same client id
  // cannot simply reuse it.
  fake_.set_algo_status(*ids.sl_id, "CANCELED");
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2027, "Exceeded."), 20, "POST");
  auto none = place("SELL", "0.003", "101.5", std::nullopt);
  EXPECT_FALSE(none.sl_id);
  // The attention flag goes with a stop accepted at a smaller size. A stop that was given up is
  // told by the empty sl_id, so a caller has to check both.
  EXPECT_FALSE(none.needs_attention);
  // Twenty refusals are scripted but three are used: after 0.001 nothing is left to send, so the
  // quantity ends the ladder, not the script.
  EXPECT_EQ(sent("/fapi/v1/algoOrder", "quantity"), (std::vector<std::string>{"0.003", "0.002", "0.001"}));
}

TEST_F(ProtectionTest, NudgesAndGiveUps) {
  // Default nudge 0: -2021 ends at once.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2021, "Order would immediately trigger."), 5, "POST");
  // Of the five scripted refusals this call uses one and the next call three; the one left over is
  // dropped by clear_scripts() before the hedge-mode case.
  EXPECT_FALSE(place("BUY", "0.01", "99.50", std::nullopt).sl_id);
  EXPECT_EQ(fake_.requests_to("/fapi/v1/algoOrder", "POST").size(), 1u);
  // Nudge 1, limit 2: the long stop moves down a tick per answer, twice, then gives up.
  fake_.clear_requests();
  // Changed on the manager already built, so the settings are read at placement time. The limit
  // counts retries, not sends: 2 allows three requests.
  om_->protection().settings.order_price_validation = {{"nudge_ticks_towards_market", 1}, {"max_retries_tp_sl", 2}};
  EXPECT_FALSE(place("BUY", "0.01", "99.50", std::nullopt).sl_id);
  // One tick of 0.01 per refusal: 99.50, 99.49, 99.48. Prices keep the two decimals of
  // pricePrecision, unlike quantities.
  EXPECT_EQ(sent("/fapi/v1/algoOrder", "triggerPrice"), (std::vector<std::string>{"99.50", "99.49", "99.48"}));
  // Short position in hedge mode, LAST_PRICE working type.
  fake_.clear_scripts();
  fake_.clear_requests();
  // A negative amount is a short position.
  fake_.set_position("BTCUSDT", -0.01, 100.0);
  cfg_["orders"] = {{"hedge_mode", true}, {"sl_working_type", "last_price"}};
  auto ids = place("SELL", "0.01", "100.013", "98.766");
  auto a = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_EQ(a.size(), 1u);
  // Rounding mirrors the long case: the stop of a short goes up, 100.013 to 100.02, and its
  // take-profit goes down, 98.766 to 98.76.
  EXPECT_EQ(a[0].param("triggerPrice").value_or(""), "100.02");
  EXPECT_EQ(a[0].param("positionSide").value_or(""), "SHORT");
  EXPECT_EQ(a[0].param("workingType").value_or(""), "CONTRACT_PRICE");
  auto l = fake_.requests_to("/fapi/v1/order", "POST");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].param("price").value_or(""), "98.76");
}

}  // namespace

namespace {

TEST(FillConfirmation, AveragePriceOfAFuturesAnswer) {
  // A non-zero avgPrice wins outright; cumQuote is not needed then.
  EXPECT_DOUBLE_EQ(order_avg_price(Json{{"avgPrice", "101.5"}, {"cumQuote", "1"}}), 101.5);
  // A zero avgPrice counts as missing, and the price is worked out as 202 / 2 = 101.
  EXPECT_DOUBLE_EQ(order_avg_price(Json{{"avgPrice", "0"}, {"cumQuote", "202"}, {"executedQty", "2"}}), 101.0);
  // The spot spelling of the quote field is not read, so no price can be worked out and the result
  // is 0, which callers must treat as unknown.
  EXPECT_DOUBLE_EQ(order_avg_price(Json{{"cummulativeQuoteQty", "202"}, {"executedQty", "2"}}), 0.0);
  EXPECT_DOUBLE_EQ(order_avg_price(Json{{"status", "NEW"}}), 0.0);
}

TEST_F(ProtectionTest, PartialFillWaitsForAFinalStatus) {
  make();
  // Leaves the market order open, so the test decides how much fills and when.
  fake_.set_fill_market_orders(false);
  Json o = run(om_->session()._rest_call_by_name("futures_create_order",
                                       Json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.01"}}));
  const int64_t id = o["orderId"].get<int64_t>();
  fake_.fill_order(id, 100.0, 0.004);
  // The partial fill is not final: polling goes on to the deadline and reports what executed.
  Json r = run(om_->entry()._await_entry_fill_via_rest("btcusdt", id, 3.0, 0.25));
  EXPECT_EQ(r["status"], "PARTIALLY_FILLED");
  EXPECT_DOUBLE_EQ(r["executedQty"].get<double>(), 0.004);
  EXPECT_DOUBLE_EQ(r["avgPrice"].get<double>(), 100.0);
  // More than two look-ups prove that the partial fill did not end the polling: one every 0.25 s
  // until the 3 s deadline.
  EXPECT_GT(fake_.requests_to("/fapi/v1/order", "GET").size(), 2u);
  EXPECT_NE(logs_.str().find("[REST_AWAIT] timeout for BTCUSDT/" + std::to_string(id) + " after 3.00s (last=PARTIALLY_FILLED)"),
            std::string::npos);
  // Without a quantity the rest is filled, 0.006 at 102. The average is then (0.004 * 100 + 0.006
  // * 102) / 0.01 = 101.2.
  fake_.fill_order(id, 102.0);
  r = run(om_->entry()._await_entry_fill_via_rest("BTCUSDT", id, 3.0, 0.25));
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_DOUBLE_EQ(r["executedQty"].get<double>(), 0.01);
  EXPECT_NEAR(r["avgPrice"].get<double>(), 101.2, 1e-9);
  // An order id the test never created is reported as EXPIRED at the end, a final status, not as
  // an exception.
  r = run(om_->entry()._await_entry_fill_via_rest("BTCUSDT", 999999, 3.0, 0.25));
  EXPECT_EQ(r["status"], "EXPIRED");
}

}  // namespace

namespace {

// The protection built alone from what it names: a session on the fake exchange, a book, the
// tracker and the operator notices.
class ProtectionAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("BTCUSDT", 100.0);
    fake_.set_position("BTCUSDT", 1.0, 100.0);
    // The commission of 0.0004 is counted for entry and exit, which puts break-even for an entry
    // at 100 at 100 * (1 + 2 * 0.0004) = 100.08.
    cfg_ = Json{{"symbol_info", {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}},
                {"transaction_costs", {{"commission_rate", 0.0004}}},
                {"position_management", {{"break_even_enabled", true}}}};
    tracker_ = std::make_unique<PositionTracker>(cfg_, log_.logger, clock_);
    session_ = qb::testing::alone_session(cfg_, clock_, log_.logger);
    notices_ = qb::testing::alone_notices(cfg_, clock_, log_.logger);
    ProtectionManager::Deps d;
    qb::testing::give_alone(d, cfg_, clock_, log_.logger);
    // The tracker is handed over as a callable, the session, book and notices as plain pointers.
    // The fixture owns them all, and protection_ is declared last so that it is destroyed before
    // them.
    d.tracker = [this] { return tracker_.get(); };
    d.session = session_.get();
    d.book = &book_;
    d.notices = notices_.get();
    protection_ = std::make_unique<ProtectionManager>(std::move(d), ProtectionManager::Settings{});
    PositionOpenArgs a;
    // The starting stop level; the cases in which nothing moves expect to find it unchanged.
    a.sl_price_for_check = 95.0;
    ASSERT_TRUE(tracker_->add_position("BTCUSDT_1", "BUY", 1.0, 100.0, a));
    // The queue is shared by the whole process, so notices left by earlier tests must not be
    // mistaken for this one's.
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    run(session_->_close_shared_client());
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }

  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  qb::testing::LogCapture log_{"protection_alone"};
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  PositionBook book_;
  std::unique_ptr<ProtectionManager> protection_;
};

}  // namespace

// Break-even of a long at 100 with both fees covered: 100.08. The session's mark price decides:
// above the level the stop moves there, at or below it nothing is sent.
TEST_F(ProtectionAloneTest, BreakEvenMovesTheStopOnlyWhenTheMarkPriceIsPastTheLevel) {
  struct Case {
    double mark;
    bool moved;
  };
  // The cases share one position record, so the moving case has to be last: afterwards be_done
  // stays set and the stop is at 100.08. A mark price of exactly 100.08 does not move it.
  for (const Case c : {Case{100.05, false}, Case{100.08, false}, Case{101.0, true}}) {
    SCOPED_TRACE(c.mark);
    fake_.set_price("BTCUSDT", c.mark);
    fake_.clear_requests();
    const std::size_t sent_before = fake_.requests_to("/fapi/v1/order", "POST").size() +
                                    fake_.requests_to("/fapi/v1/algoOrder", "POST").size();
    EXPECT_EQ(run(protection_->maybe_move_sl_to_breakeven("BTCUSDT_1", 2, true)), c.moved);
    const PositionRecord* r = tracker_->get_position("BTCUSDT_1");
    ASSERT_TRUE(r);
    // Shows that the mark price was fetched from the exchange for the decision.
    EXPECT_FALSE(fake_.requests_to("/fapi/v1/premiumIndex", "GET").empty());
    EXPECT_EQ(r->be_done, c.moved);
    EXPECT_DOUBLE_EQ(r->sl_price_for_check, c.moved ? 100.08 : 95.0);
    EXPECT_EQ(r->sl_move_source, c.moved ? "BE" : "");
    EXPECT_EQ(r->sl_moved_at.has_value(), c.moved);
    // The position was added without a stop id, so one present here comes from the break-even
    // order.
    EXPECT_EQ(r->sl_id.has_value(), c.moved);
    // Both endpoints are summed, so the check does not depend on which of them carries the stop.
    const std::size_t sent = fake_.requests_to("/fapi/v1/order", "POST").size() +
                             fake_.requests_to("/fapi/v1/algoOrder", "POST").size();
    EXPECT_EQ(sent > sent_before, c.moved);
  }
  bool noticed = false;
  for (const auto& l : LOG_QUEUE.snapshot()) noticed |= l.find("⚖️ BTCUSDT: SL перенесён в безубыток на 100.08.") != std::string::npos;
  EXPECT_TRUE(noticed);
}

// A registered position's monitor is the component's own task: started without any callback of
// the program's, it runs and, with neither break-even nor trailing on, ends and leaves the book.
TEST_F(ProtectionAloneTest, StartedMonitorRunsTheManageTaskItself) {
  // Emptied after the manager was built: the monitor reads the current config, finds both features
  // off and ends.
  cfg_["position_management"] = Json::object();
  run(protection_->_start_position_monitor("BTCUSDT_1"));  // the loop runs until idle: the monitor too
  EXPECT_EQ(log_.count("[МОНИТОРИНГ] Активирован для позиции BTCUSDT_1."), 1u);
  EXPECT_EQ(log_.count("[МОНИТОРИНГ] BTCUSDT: BE=OFF и Trailing=OFF → мониторинг не нужен, выхожу."), 1u);
  EXPECT_EQ(log_.count("не запущен мониторинг"), 0u);
  // A finished monitor must leave the book, which also lets the same key be started again below.
  EXPECT_FALSE(book_.monitor_running("BTCUSDT_1"));
  // A body given in place of the task (tests) runs instead.
  std::vector<std::string> ran;
  // The body captures ran by reference; run() returns once the loop is idle, so the body has
  // finished before ran is read.
  protection_->set_monitor_body([&](std::string key) -> boost::asio::awaitable<void> {
    ran.push_back(key);
    co_return;
  });
  run(protection_->_start_position_monitor("BTCUSDT_1"));
  EXPECT_EQ(ran, std::vector<std::string>{"BTCUSDT_1"});
  // Still one line, from the first start: the given body replaces the whole task, including its
  // opening log message.
  EXPECT_EQ(log_.count("[МОНИТОРИНГ] Активирован"), 1u);
}
