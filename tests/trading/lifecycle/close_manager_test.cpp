// Position lifecycle against the fake exchange: user-stream fills to closed trades, the close
// finalization, cancels, fee conversion and fill collection.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "fakes/trading_alone.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/runtime_folders.hpp"
#include "market/client.hpp"
#include "market/websocket.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/lifecycle/close_manager.hpp"
#include "trading/lifecycle/entry_close.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fmt/format.h>
#include <filesystem>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
namespace fs = std::filesystem;

namespace {

// The tests here change the fake exchange's state first, then either hand its event to the order
// manager or call a manager method directly, and judge the result from outside: the tracker's
// record, the history file, the notice queue and the chart folder. The tracker, performance
// manager and order manager are real objects; the exchange and the clock are replaced.
class CloseTest : public ::testing::Test {
 protected:
  // The order matters. The exchange client and the folders are set up before anything that might
  // use them, the tracker and performance manager are built from the finished config, and the
  // order manager comes last because it receives raw pointers to them.
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    dir_ = qb::testing::fresh_test_dir("qb_om_close");
    folders_ = std::make_unique<qb::testing::ScopedRuntimeFolders>(dir_);
    logger_ = qb::testing::string_logger("om_close", logs_);
    // The order manager gets the address of this config, so a test can still change a setting
    // after SetUp. The rate 0.0004 is behind the expected fees below: an exit of 1.0 at 110 costs
    // 110 x 0.0004 = 0.044.
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"transaction_costs", {{"commission_rate", 0.0004}}},
                {"symbol_performance", {{"enabled", true}, {"state_file", (dir_ / "perf.json").string()}}},
                {"chart_settings", {{"enabled", true}, {"when", "both"}, {"charts_directory", (dir_ / "charts").string()}}},
                {"symbol_info",
                 {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}},
                  {"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}},
                  {"ABCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    // The price of 100 equals the default entry in open(), so a fresh position has no gain or
    // loss. The 400 one-minute candles start 180 minutes back and run 220 minutes past the start
    // time, which covers entries dated ten minutes ago as well as clock moves of an hour.
    for (const char* s : {"BTCUSDT", "ETHUSDT", "ABCUSDT"}) {
      fake_.set_price(s, 100.0);
      fake_.set_klines(s, "1m", FakeExchange::generate_klines("1m", clock_.now_ms() - 3 * 3600 * 1000LL, 400, 100.0));
    }
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    perf_ = std::make_unique<SymbolPerformanceManager>(cfg_, logger_, clock_);
    // The tracker, config and performance manager go in as plain pointers and are not owned here,
    // so they have to outlive the order manager. TearDown resets it first, and the member order
    // below gives the same result.
    om_ = std::make_unique<OrderManager>(nullptr, tracker_.get(), &cfg_, logger_, false, nullptr, nullptr, perf_.get());
    om_->set_clock(clock_);
    // rows() reads this same file, so the path must be set before a test closes anything.
    om_->closes().settings.trade_history_path = dir_ / "history.csv";
    // Stands in for the spoken message after a close. It keeps only the symbol, which is enough to
    // check how many closes were spoken and for which coin.
    om_->closes().set_close_hooks([this](std::string symbol, double) -> boost::asio::awaitable<void> {
      spoken_.push_back(symbol);
      co_return;
    });
    // The queue is shared by the whole process. Without this clear, notice() could find a text
    // that an earlier test left behind.
    LOG_QUEUE.clear();
  }
  // The shared client is closed by a coroutine that needs both a live order manager and io_, so it
  // runs before the reset. The test folder goes last, when the objects that write into it are gone
  // or no longer used.
  void TearDown() override {
    if (om_) run(om_->_close_shared_client());
    om_.reset();
    run(close_binance_client());
    exchange_.reset();
    folders_.reset();
    fs::remove_all(dir_);
  }
  // Drives a coroutine on the fixture's io_context and returns its result, so the tests can read
  // as plain sequential code.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  // A filled entry of `qty` at `entry` with its stop (algo) and take-profit (LIMIT) placed.
  std::string open(const std::string& symbol, const std::string& key, double qty, double sl, double tp,
                   const std::string& side = "BUY", double entry = 100.0) {
    // Adds the signed quantity to what the exchange already holds, because the exchange keeps one
    // net amount per symbol: opening 1.0 and then 0.5 on BTCUSDT gives 1.5, while a SELL
    // subtracts. The tracker still keeps the two as separate records.
    fake_.set_position(symbol, fake_.position_amount(symbol) + (side == "BUY" ? qty : -qty), entry);
    PositionOpenArgs a;
    a.entry_time = Json(to_epoch_seconds(clock_.now()) - 600);
    // At the default entry of 100, 0.04 per unit is 100 x 0.0004, the same rate as the exit fee.
    // The tests that enter at 1.0 check only stop prices, so the figure does not matter there.
    a.commission_entry = 0.04 * qty;
    a.sl_price_for_check = sl;
    a.tp_price_for_check = tp;
    EXPECT_TRUE(tracker_->add_position(key, side, qty, entry, a));
    // The stop's client id is this base plus S and the take-profit's is the base plus T, for
    // example QK_BTCUSDT_1S. The cancel tests look for these exact ids in the notices.
    const std::string base = "QK_" + key;
    auto ids = run(om_->protection()._place_tp_sl_orders(nullptr, symbol, side, lifecycle_qty(qty), std::to_string(sl),
                                            std::to_string(tp), base, base + "S", base + "T", key));
    EXPECT_TRUE(ids.sl_id && ids.tp_id);
    // Placing the orders only returns their ids. Writing ids and client ids to the record is what
    // ties a later fill to this position, and tp_order() and sl_algo() read them from there.
    tracker_->update_sl_tp_ids(key, *ids.sl_id, *ids.tp_id);
    tracker_->update_position_field(key, "sl_cid", base + "S");
    tracker_->update_position_field(key, "tp_cid", base + "T");
    tracker_->update_position_field(key, "entry_tf", "5m");
    return key;
  }
  static Json lifecycle_json(Json j) { return j; }
  // Stream formatting gives the short form, 1 as "1" and 1.326 as "1.326", where std::to_string
  // would pad to six decimals. The default precision of six significant digits is enough for the
  // quantities used here.
  static std::string lifecycle_qty(double q) {
    std::ostringstream s;
    s << q;
    return s.str();
  }
  // Hands one event straight to the handler and returns once it has been worked through, without a
  // WebSocket. The tests can therefore choose any order or repetition of events.
  void feed(const Json& ev) { run(om_->handle_user_update(ev)); }
  // The file is read afresh on each call. No file counts as no rows, so an empty result means that
  // no full close has been written yet.
  std::vector<TradeHistoryRow> rows() {
    if (!fs::exists(dir_ / "history.csv")) return {};
    return _robust_read_history(dir_ / "history.csv");
  }
  // Reads through both the record and the optional id, so it may be called only while the position
  // is open with its take-profit linked. Tests that need the id after the close save it first.
  int64_t tp_order(const std::string& key) { return *tracker_->get_position(key)->tp_id; }
  // This id belongs to an algo order and is looked up with algo_order(), while a LIMIT
  // take-profit's id goes to order(). As with tp_order(), the position must still be tracked.
  int64_t sl_algo(const std::string& key) { return *tracker_->get_position(key)->sl_id; }
  // Looks for a part of the text anywhere in the queue since its last clear. A check that a text
  // is absent therefore covers everything the test has done since then.
  bool notice(const std::string& part) {
    for (const auto& l : LOG_QUEUE.snapshot())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // One booked close: the performance manager counted it and its chart was drawn.
  void expect_accounted_once() {
    // Sums the trades over all statistics entries, so a close counted a second time under another
    // key would show as well.
    long long trades = 0;
    for (const auto& [k, st] : perf_->get_all_stats()) trades += st.total_trades;
    EXPECT_EQ(trades, 1);
    EXPECT_EQ(charts(), 1u);
  }
  // Counts only .png files, and gives zero when the chart folder has not been created, which is
  // the normal state before the first chart.
  std::size_t charts() {
    std::size_t n = 0;
    if (fs::exists(dir_ / "charts"))
      for (const auto& e : fs::directory_iterator(dir_ / "charts")) n += e.path().extension() == ".png";
    return n;
  }

  // Declared before the exchange because the exchange's options are built from this clock, and
  // members are initialised in the order they are declared.
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  fs::path dir_;
  std::unique_ptr<qb::testing::ScopedRuntimeFolders> folders_;
  // The logger writes into this stream, so it is declared first and is destroyed after the logger.
  // Tests also print it when an assertion fails.
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<SymbolPerformanceManager> perf_;
  std::unique_ptr<OrderManager> om_;
  // Symbols passed to the close hook, in the order of the closes.
  std::vector<std::string> spoken_;
};

TEST_F(CloseTest, TakeProfitFillBooksOneTradeWithFeesPerformanceAndChart) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // Saved now because the record that holds it is gone after the close, while the check that the
  // stop was cancelled comes at the end.
  const int64_t sl = sl_algo(key);
  auto filled = fake_.fill_order(tp_order(key), 110.0);
  ASSERT_TRUE(filled);
  // The event is copied before the first feed: that feed removes the position, and tp_order()
  // could not be read for the second one.
  const Json ev = *fake_.order_update_of(tp_order(key));
  feed(ev);
  feed(ev);  // the same event again
  EXPECT_FALSE(tracker_->get_position(key));
  auto r = rows();
  // One row after two identical events: the repeated one finds no position to close and books
  // nothing.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_EQ(r[0].reason.value_or(""), "TP hit");
  EXPECT_NEAR(*r[0].exit_price, 110.0, 1e-9);
  // gross 10, exit fee 110 x 0.0004 (the fake's trade commission), entry fee 0.04
  EXPECT_NEAR(*r[0].pnl_net, 10.0 - 0.044 - 0.04, 1e-6);
  EXPECT_NEAR(*r[0].quantity, 1.0, 1e-12);
  EXPECT_EQ(charts(), 1u);
  EXPECT_TRUE(notice("🎯 Закрыта позиция 🟢"));
  EXPECT_EQ(spoken_, std::vector<std::string>{"BTCUSDT"});
  const auto stats = perf_->get_all_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->second.total_trades, 1);
  // The stop of the closed position is cancelled.
  EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED");
}

// The first fill of 0.4 only reduces the record to 0.6 and writes no row. The final row has the
// quantity of the last part, 0.6, but the net of both: 4 - 0.0176 + 6 - 0.0264 - 0.04 = 9.916. A
// reader must not divide that net by the row's quantity.
TEST_F(CloseTest, PartialTakeProfitThenFullCloseMakeOneRow) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  const int64_t tp = tp_order(key);
  fake_.fill_order(tp, 110.0, 0.4);
  feed(*fake_.order_update_of(tp));
  ASSERT_TRUE(tracker_->get_position(key));
  EXPECT_NEAR(tracker_->get_position(key)->quantity, 0.6, 1e-12);
  EXPECT_TRUE(rows().empty());
  // Without a quantity the fake fills what is left of the order, here 0.6.
  fake_.fill_order(tp, 110.0);
  feed(*fake_.order_update_of(tp));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(*r[0].quantity, 0.6, 1e-12);
  // Both parts net of their fees (0.0004 of the notional), less the entry fee once.
  EXPECT_NEAR(*r[0].pnl_net, (4.0 - 0.4 * 110 * 0.0004) + (6.0 - 0.6 * 110 * 0.0004) - 0.04, 1e-6);
  EXPECT_FALSE(tracker_->get_position(key));
}

// A stop-loss fill on the real exchange: the algo order triggers a new MARKET order of its own id.
enum class Delivery { Natural, FillFirst, Twice };
// The parameters are whether a second position shares the symbol and the order in which the events
// reach the bot.
class StopFillTest : public CloseTest, public ::testing::WithParamInterface<std::tuple<bool, Delivery>> {};

TEST_P(StopFillTest, StopLossFillIsBookedOnceAsStopLoss) {
  const auto [two, delivery] = GetParam();
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  std::string other;
  std::optional<int64_t> other_sl, other_tp;
  if (two) {
    // The second position has its own stop and target at other prices. Its ids are kept so the
    // test can show at the end that both orders are still in place.
    other = open("BTCUSDT", "BTCUSDT_2", 0.5, 94.0, 111.0);
    other_sl = tracker_->get_position(other)->sl_id;
    other_tp = tracker_->get_position(other)->tp_id;
  }
  // The checks below fix what the indexes mean: events[1] is the algo update that names the new
  // order in "ai", events[3] is that order's fill, and events[4] finishes the algo order.
  auto events = fake_.trigger_algo_order_events(sl_algo(key), 95.0);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1]["o"]["X"], "TRIGGERED");
  EXPECT_EQ(events[3]["o"]["ot"], "STOP_MARKET");
  EXPECT_EQ(events[3]["o"]["o"], "MARKET");
  // The algo update gives the order id as text while the order event gives it as a number, so they
  // are compared as strings. This id is the link between the stop the bot placed and the MARKET
  // order that really filled.
  EXPECT_EQ(std::to_string(events[3]["o"]["i"].get<int64_t>()), events[1]["o"]["ai"].get<std::string>());
  EXPECT_EQ(events[4]["o"]["X"], "FINISHED");
  std::vector<Json> order = events;
  // Puts the triggered order's events ahead of the algo updates, so the fill comes under an id the
  // bot has not seen yet.
  if (delivery == Delivery::FillFirst) order = {events[2], events[3], events[0], events[1], events[4]};
  // Adds the whole sequence again after itself, ten events in all. The second run must not book
  // another row or count another trade.
  if (delivery == Delivery::Twice) order.insert(order.end(), events.begin(), events.end());
  for (const auto& e : order) feed(e);
  // Two positions, fill first: nothing tells them apart until the trigger names the order.
  EXPECT_EQ(logs_.str().find("[WS-ALGO] replay deferred OTU") != std::string::npos, two && delivery == Delivery::FillFirst);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "sl");
  EXPECT_EQ(r[0].reason.value_or(""), "SL hit");
  EXPECT_NEAR(*r[0].exit_price, 95.0, 1e-9);
  // The net is -5 - 0.038 - 0.04 = -5.078: the price loss, the exit fee on 95 and the entry fee.
  EXPECT_NEAR(*r[0].pnl_net, -5.0 - 95 * 0.0004 - 0.04, 1e-6);
  EXPECT_FALSE(tracker_->get_position(key));
  expect_accounted_once();
  if (two) {
    // The other position and its own protection stay.
    ASSERT_TRUE(tracker_->get_position(other));
    EXPECT_EQ(fake_.algo_order(*other_sl)->value("algoStatus", ""), "NEW");
    EXPECT_EQ(fake_.order(*other_tp)->value("status", ""), "NEW");
  }
}

// Two position counts by three deliveries give six runs of the same test.
INSTANTIATE_TEST_SUITE_P(Deliveries, StopFillTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Delivery::Natural, Delivery::FillFirst, Delivery::Twice)));

TEST(CloseReason, ResolutionAndClassification) {
  struct Case {
    const char* reason;
    const char* kind;  // caller's kind ("" = read from the reason)
    const char* side;
    double entry, exit;
    std::optional<double> sl, tp, pnl;
    const char* want_reason;
    const char* want_kind;
  };
  // The stated reason is checked against the prices and the net. An exit at 95.2 beside the stop
  // at 95 turns "TP hit" into a stop. A stop moved to 100.08 that exits at 100.1 with a net of
  // 0.05 becomes a take-profit, but at 99.9 with a loss it stays a stop. The short gains from 50
  // to 49 and counts as a take-profit although its target of 45 was not reached.
  const std::vector<Case> cases = {
      {"TP hit", "", "BUY", 100, 95.2, 95.0, 110.0, -4.9, "SL hit", "sl"},
      {"SL hit", "", "BUY", 100, 100.1, 100.08, std::nullopt, 0.05, "TP hit", "tp"},
      {"SL hit", "", "BUY", 100, 99.9, 100.08, std::nullopt, -0.2, "SL hit", "sl"},
      {"SL hit", "", "SELL", 50, 49.0, 51.0, 45.0, 0.9, "TP hit", "tp"},
      // An explicit kind wins over the words of the reason.
      {"MANUAL / manual/market_exit • Массовое закрытие через stop_trading()", "manual", "BUY", 100, 99, 95.0, 110.0,
       -1.0, "MANUAL / manual/market_exit • Массовое закрытие через stop_trading()", "manual"},
      {"", "", "BUY", 100, 99, std::nullopt, std::nullopt, std::nullopt, "manual", "manual"},
      {"limit_exit", "order", "BUY", 100, 101, std::nullopt, std::nullopt, 1.0, "limit_exit", "order"},
  };
  for (const auto& c : cases) {
    auto r = CloseManager::_resolve_close_reason(c.reason, c.side, c.entry, c.exit, c.sl, c.tp, c.pnl, c.kind);
    EXPECT_EQ(r.reason, c.want_reason) << c.reason;
    EXPECT_EQ(r.exit_kind, c.want_kind) << c.reason;
  }
  // This reading uses the words alone, so the emergency reason that mentions SL/TP comes out as
  // "tp". The emergency-close tests expect "manual" in the history row, which is why those
  // bookings need a kind of their own beside the text.
  for (auto [reason, kind] : std::vector<std::pair<const char*, const char*>>{
           {"TP hit", "tp"}, {"SL hit", "sl"}, {"manual/market_exit", "manual"}, {"limit_exit", "order"},
           {"Аварийное закрытие (нет SL/TP)", "tp"}, {"breakeven", "be"}, {"liquidation", "liq"}})
    EXPECT_EQ(CloseManager::_classify_exit_kind_from_reason(reason), kind) << reason;
  // The ending counts in either letter case and after either an underscore or a hyphen. In the
  // third id the S follows a digit directly, so it is not read as a stop's ending.
  EXPECT_EQ(OrderEvents::_infer_exit_kind_from_child_cid("qk_abc_s"), std::optional<std::string>("sl"));
  EXPECT_EQ(OrderEvents::_infer_exit_kind_from_child_cid("QK-ABC-t"), std::optional<std::string>("tp"));
  EXPECT_EQ(OrderEvents::_infer_exit_kind_from_child_cid("QK_BTCUSDT_B_171_6500S"), std::nullopt);
}

// The first call asks for the price, 0.01 x 600 = 6. The second gives 0.02 x 600 = 12 with no new
// request. After 31 seconds the cached price is too old, and the new price of 500 gives 5.
TEST_F(CloseTest, FeeConversionCachesPricesAndMarksUnpricedAssets) {
  fake_.set_price("BNBUSDT", 600.0);
  bool approx = false;
  EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(0.01, "bnb", std::nullopt, &approx)), 6.0);
  const auto asked = fake_.requests().size();
  EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(0.02, "BNB", std::nullopt, &approx)), 12.0);
  EXPECT_EQ(fake_.requests().size(), asked);  // cached
  // Moves the manual clock past the cache's age without any real waiting. Only then can the
  // changed price below be seen.
  clock_.advance(std::chrono::seconds(31));
  fake_.set_price("BNBUSDT", 500.0);
  EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(0.01, "BNB", std::nullopt, &approx)), 5.0);
  EXPECT_FALSE(approx);
  // Dollar-pegged assets, and a commission with no asset named, are taken one to one.
  for (auto [asset, amount] : std::vector<std::pair<const char*, double>>{{"USDC", 0.3}, {"FDUSD", 0.3}, {"", 0.3}})
    EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(amount, asset, std::nullopt, &approx)), amount) << asset;
  fake_.clear_requests();
  // A negative amount gives zero without asking for a price. The cleared request list proves that
  // nothing was sent.
  EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(-1.0, "BNB", std::nullopt, &approx)), 0.0);
  EXPECT_EQ(fake_.requests().size(), 0u);
  // With no price to be had the result is also zero, but the flag is raised and a line is logged.
  // A caller can tell this zero from a real one only by the flag.
  EXPECT_DOUBLE_EQ(run(om_->session()._convert_fee_to_usdt(1.0, "NOPE", std::nullopt, &approx)), 0.0);
  EXPECT_TRUE(approx);
  EXPECT_NE(logs_.str().find("no USDT price for commission asset NOPE"), std::string::npos);
}

TEST_F(CloseTest, CancelOfTheBotsOrdersChecksNoneOfThemIsLeft) {
  open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // The symbol is given in lower case with spaces around it, so the cancel has to normalise it
  // before it can match orders or records.
  EXPECT_TRUE(run(om_->closes().cancel_own_orders_for_symbol(" btcusdt ")));
  EXPECT_TRUE(notice("✅ Отменены все активные ордера для `BTCUSDT` (regular+algo)."));
  for (const auto& a : fake_.algo_orders()) EXPECT_EQ(a.value("algoStatus", ""), "CANCELED");
  for (const auto& o : fake_.orders()) EXPECT_EQ(o.value("status", ""), "CANCELED");
  // The orders cannot be listed: the book's own ids are cancelled, and after five checks that
  // cannot list them either, false and the warning.
  LOG_QUEUE.clear();
  open("BTCUSDT", "BTCUSDT_2", 1.0, 95.0, 110.0);
  // Six failures are needed: one for the first listing and one for each of the five checks. With
  // fewer, a later check would succeed and see that the orders are gone.
  fake_.script("/fapi/v1/openOrders", ScriptedReply::error(-1000, "down"), 6, "GET");
  // Forgets the earlier waits, so the count of five below belongs to this cancel alone.
  clock_.clear_sleeps();
  EXPECT_FALSE(run(om_->closes().cancel_own_orders_for_symbol("BTCUSDT")));
  EXPECT_EQ(clock_.sleeps().size(), 5u);
  EXPECT_TRUE(notice("⚠️ После отмены по `BTCUSDT` остались активные ордера бота (regular и/или algo)."));
  // Both protective orders are cancelled although the call returned false. The result says that
  // the outcome could not be confirmed, not that nothing was done.
  EXPECT_EQ(fake_.algo_order(sl_algo("BTCUSDT_2"))->value("algoStatus", ""), "CANCELED");
  EXPECT_EQ(fake_.order(tp_order("BTCUSDT_2"))->value("status", ""), "CANCELED");
}

// A person's orders on the bot's symbol (a resting LIMIT, their own reduce-only stop, one whose
// client id only looks like the bot's) stay through the cancel of the bot's orders, which says
// what it cancelled and that other orders were left.
TEST_F(CloseTest, CancelOfTheBotsOrdersLeavesAPersonsOrders) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  ASSERT_TRUE(fake_.place_person_order("BTCUSDT", "BUY", "LIMIT", 0.5, 90.0));
  ASSERT_TRUE(fake_.place_person_order("BTCUSDT", "SELL", "STOP_MARKET", 1.0, 92.0, true));
  // The client id "qk-1" resembles the bot's prefix but is not one of its ids, so ownership cannot
  // be decided by a loose match on the first letters.
  ASSERT_TRUE(fake_.place_person_order("BTCUSDT", "SELL", "STOP_MARKET", 1.0, 93.0, true, "qk-1"));
  const int64_t sl = sl_algo(key), tp = tp_order(key);
  EXPECT_TRUE(run(om_->closes().cancel_own_orders_for_symbol("BTCUSDT")));
  std::string why;
  EXPECT_TRUE(fake_.person_orders_untouched(&why)) << why;
  EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED");
  EXPECT_EQ(fake_.order(tp)->value("status", ""), "CANCELED");
  // The short "all cancelled" text would be untrue with three orders left, so the longer notice
  // must take its place. It names the cancelled ids and counts the rest.
  EXPECT_FALSE(notice("Отменены все активные ордера"));
  EXPECT_TRUE(notice("✅ Отменены ордера бота для `BTCUSDT`: "));
  EXPECT_TRUE(notice("`QK_BTCUSDT_1S`"));
  EXPECT_TRUE(notice("`QK_BTCUSDT_1T`"));
  EXPECT_TRUE(notice("Ордера, не принадлежащие боту, оставлены (3): "));
  EXPECT_TRUE(notice("STOP_MARKET `qk-1`"));
  // The exchange's bulk cancels remove all orders on a symbol, including a person's. No request to
  // them may appear, whatever the result looks like.
  EXPECT_EQ(fake_.count("/fapi/v1/allOpenOrders", "DELETE"), 0u);
  EXPECT_EQ(fake_.count("/fapi/v1/algoOpenOrders", "DELETE"), 0u);
}

// The bot's stop or take-profit fills beside a person's resting LIMIT and their own reduce-only
// stop: only the bot's other protective order is cancelled.
TEST_F(CloseTest, AProtectiveFillCancelsOnlyTheBotsOtherOrder) {
  for (const bool stop_fills : {true, false}) {
    SCOPED_TRACE(stop_fills ? "stop fills" : "take-profit fills");
    // Each pass uses its own symbol, so the person's orders left from the first pass do not change
    // the count of two in the second.
    const std::string key = stop_fills ? "BTCUSDT_1" : "ETHUSDT_1";
    const std::string sym = stop_fills ? "BTCUSDT" : "ETHUSDT";
    open(sym, key, 1.0, 95.0, 110.0);
    ASSERT_TRUE(fake_.place_person_order(sym, "BUY", "LIMIT", 0.5, 90.0));
    ASSERT_TRUE(fake_.place_person_order(sym, "SELL", "STOP_MARKET", 1.0, 92.0, true));
    const int64_t sl = sl_algo(key), tp = tp_order(key);
    // Clears the first pass's texts; otherwise its "left (2)" notice would satisfy the check in
    // the second pass.
    LOG_QUEUE.clear();
    if (stop_fills) {
      for (const auto& e : fake_.trigger_algo_order_events(sl, 95.0)) feed(e);
      EXPECT_EQ(fake_.order(tp)->value("status", ""), "CANCELED");
    } else {
      fake_.fill_order(tp, 110.0);
      feed(*fake_.order_update_of(tp));
      EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED");
    }
    EXPECT_FALSE(tracker_->get_position(key));
    // The history file is not cleared between the passes, so the second close makes the total two.
    EXPECT_EQ(rows().size(), stop_fills ? 1u : 2u);
    std::string why;
    EXPECT_TRUE(fake_.person_orders_untouched(&why)) << why;
    EXPECT_FALSE(notice("Отменены все активные ордера"));
    EXPECT_TRUE(notice("Ордера, не принадлежащие боту, оставлены (2)"));
  }
}

// The manual close and the close of all positions take the bot's orders and position away and
// leave a person's orders on the symbol as they are.
TEST_F(CloseTest, ManualCloseAndCloseAllLeaveAPersonsOrders) {
  // The single close and the close of all positions are run on different symbols, with the same
  // pair of person's orders on each.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "close-all" : "manual close");
    const std::string sym = all ? "ETHUSDT" : "BTCUSDT";
    const auto key = open(sym, sym + "_1", 1.0, 95.0, 110.0);
    ASSERT_TRUE(fake_.place_person_order(sym, "BUY", "LIMIT", 0.5, 90.0));
    ASSERT_TRUE(fake_.place_person_order(sym, "SELL", "STOP_MARKET", 1.0, 92.0, true));
    const int64_t sl = sl_algo(key), tp = tp_order(key);
    if (all) run(om_->close_all_open_positions("Массовое закрытие через stop_trading()", false));
    else EXPECT_TRUE(run(om_->close_position_by_symbol(sym, "Закрытие вручную через Telegram")));
    EXPECT_DOUBLE_EQ(fake_.position_amount(sym), 0.0);
    EXPECT_FALSE(tracker_->get_position(key));
    EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED");
    EXPECT_EQ(fake_.order(tp)->value("status", ""), "CANCELED");
    std::string why;
    EXPECT_TRUE(fake_.person_orders_untouched(&why)) << why;
  }
  // Checked after the loop, so it covers both ways of closing: neither may fall back on the bulk
  // cancels.
  EXPECT_EQ(fake_.count("/fapi/v1/allOpenOrders", "DELETE"), 0u);
  EXPECT_EQ(fake_.count("/fapi/v1/algoOpenOrders", "DELETE"), 0u);
}

TEST_F(CloseTest, CloseFillsCollectTradesOnceWithTheirAveragePrice) {
  fake_.set_position("BTCUSDT", 1.0, 100.0);
  // Keeps the MARKET order open after it is placed, so that the test can fill it itself in two
  // parts at two prices.
  fake_.set_fill_market_orders(false);
  auto placed = run(om_->session()._rest_call_by_name("futures_create_order",
                                            lifecycle_json({{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "MARKET"},
                                                            {"quantity", "1"}, {"reduceOnly", "true"}})));
  const int64_t id = placed["orderId"];
  fake_.fill_order(id, 100.0, 0.3);
  fake_.fill_order(id, 101.0, 0.7);
  auto f = run(om_->closes()._wait_and_collect_close_fills("BTCUSDT", id, 1.0));
  // The average is weighted by quantity: 0.3 x 100 + 0.7 x 101 = 100.7 for 1.0 in all. The fee is
  // the sum over both trades, 100.7 x 0.0004 = 0.04028.
  EXPECT_NEAR(f.qty, 1.0, 1e-12);
  ASSERT_TRUE(f.avg_price);
  EXPECT_NEAR(*f.avg_price, 100.7, 1e-9);
  EXPECT_NEAR(f.fee, (30.0 + 70.7) * 0.0004, 1e-9);
  // No trade ever: nothing after the deadline.
  auto none = run(om_->closes()._wait_and_collect_close_fills("BTCUSDT", 999, 1.0));
  EXPECT_EQ(none.qty, 0.0);
  EXPECT_FALSE(none.avg_price);
}

// Index of the first request matching path and method, from `from` on.
std::size_t request_index(const std::vector<qb::fakes::RecordedRequest>& reqs, const std::string& path,
                          const std::string& method, std::size_t from = 0) {
  // Returns the list's size when nothing matches. Callers must check the result against the size
  // before they use it as an index, as the break-even test does.
  for (std::size_t i = from; i < reqs.size(); ++i)
    if (reqs[i].path == path && reqs[i].method == method) return i;
  return reqs.size();
}

TEST_F(CloseTest, BreakEvenMovePlacesTheNewStopBeforeCancellingTheOldThenClosesOnce) {
  // Set before the first move is tried. The order manager reads the same config object, so the
  // change takes effect without rebuilding anything.
  cfg_["position_management"] = {{"break_even_enabled", true}, {"breakeven", {{"padding_ticks", 2}}}};
  const auto key = open("ABCUSDT", "ABCUSDT_1", 1.0, 98.0, 110.0);
  const int64_t old_sl = sl_algo(key);
  fake_.set_price("ABCUSDT", 100.085);
  EXPECT_FALSE(run(om_->protection().maybe_move_sl_to_breakeven(key)));  // within half a tick of the level
  EXPECT_FALSE(tracker_->get_position(key)->be_done);
  fake_.set_price("ABCUSDT", 100.09);
  // The requests so far include the placing of the original stop. Clearing them makes the first
  // POST and DELETE found below those of the move.
  fake_.clear_requests();
  EXPECT_TRUE(run(om_->protection().maybe_move_sl_to_breakeven(key)));
  const auto reqs = fake_.requests();
  const std::size_t create = request_index(reqs, "/fapi/v1/algoOrder", "POST");
  const std::size_t cancel = request_index(reqs, "/fapi/v1/algoOrder", "DELETE");
  ASSERT_LT(create, reqs.size());
  ASSERT_LT(cancel, reqs.size());
  // The new stop has to be on the exchange before the old one goes. The other way round would
  // leave the position without a stop in between, and for good if the new order failed.
  EXPECT_LT(create, cancel);
  EXPECT_EQ(reqs[create].param("type").value_or(""), "STOP_MARKET");
  EXPECT_EQ(reqs[create].param("triggerPrice").value_or(""), "100.08");
  EXPECT_EQ(fake_.algo_order(old_sl)->value("algoStatus", ""), "CANCELED");
  // Points into the tracker, so it is valid only while the position is tracked. The stop's id is
  // read from it once, before the first event below is fed.
  const PositionRecord* r = tracker_->get_position(key);
  EXPECT_TRUE(r->be_done);
  EXPECT_DOUBLE_EQ(r->sl_price_for_check, 100.08);
  EXPECT_NE(*r->sl_id, old_sl);
  EXPECT_TRUE(notice("⚖️ ABCUSDT: SL перенесён в безубыток на 100.08."));
  EXPECT_FALSE(run(om_->protection().maybe_move_sl_to_breakeven(key)));  // once per position

  for (const auto& e : fake_.trigger_algo_order_events(*r->sl_id, 100.08)) feed(e);
  auto rowsv = rows();
  ASSERT_EQ(rowsv.size(), 1u);
  EXPECT_EQ(rowsv[0].exit_kind.value_or(""), "sl");
  // The gain of 0.08 is less than the fees, 0.040032 for the exit and 0.04 for the entry. The net
  // is about -0.00003, so the row stays a stop and does not become a take-profit.
  EXPECT_NEAR(*rowsv[0].pnl_net, 0.08 - 100.08 * 0.0004 - 0.04, 1e-6);
  expect_accounted_once();
}

// Every stop move (break-even or trailing) writes the new stop to the position's intent before the
// old stop is cancelled: the cancel request finds the journal already naming the new stop.
TEST_F(CloseTest, StopMoveIsJournalledBeforeTheOldStopIsCancelled) {
  struct Case {
    const char* name;
    bool break_even;
    double want_price;
  };
  // The cancel of the old stop, as the exchange does it, with the journal read at that moment.
  std::vector<Json> seen_at_cancel;
  // The route below captures this by reference, so each case can point it at its own intent
  // without registering the route again.
  std::string id;
  // Replaces the fake's own cancel so that the journal is read while the request is being
  // answered. A look after the move has returned could not show which came first. The handler must
  // also do the cancelling itself, or the old stop would stay active.
  fake_.add_route("DELETE", "/fapi/v1/algoOrder", [&](const net::ServerRequest& req, FakeExchange& fx) {
    seen_at_cancel.push_back(om_->journal().store()->read_intent(id).value_or(Json()));
    const int64_t aid = std::stoll(req.param("algoId").value_or("0"));
    fx.set_algo_status(aid, "CANCELED");
    return FakeExchange::json_response(fx.algo_order(aid).value_or(Json::object()));
  });
  for (const Case& c : {Case{"break-even", true, 100.08}, Case{"trailing", false, 100.02}}) {
    SCOPED_TRACE(c.name);
    seen_at_cancel.clear();
    // Trailing is switched on only after open(), which expects a take-profit id: an active
    // trailing stop takes the take-profit off, as the trailing test shows.
    cfg_["position_management"] = Json::object();
    const std::string key = open("ABCUSDT", std::string("ABCUSDT_") + c.name, 1.0, 98.0, 110.0);
    cfg_["position_management"] = c.break_even ? Json{{"break_even_enabled", true}, {"breakeven", {{"padding_ticks", 2}}}}
                                               : Json{{"trailing_stop_enabled", true}};
    const int64_t old_sl = sl_algo(key);
    TradeIntentStore& store = *om_->journal().store();
    // The store must be initialised before the first intent is created in it.
    run(store.init());
    TradeIntentPlan plan;
    plan.symbol = "ABCUSDT";
    plan.side = "BUY";
    plan.qty = 1.0;
    plan.planned_sl = 98.0;
    plan.entry_client_id = "QK_" + key;
    id = run(store.create_intent(plan));
    // Brings the intent to the state it has after a normal entry, naming the old stop. The check
    // at the cancel can then see the change from old to new.
    run(store.set_protection_sent(id, old_sl, tp_order(key), "QK_" + key + "S", 98.0));
    // Links the position key to the intent. A stop move is asked for by position key, and this
    // link leads from there to the journal entry it must update.
    om_->book().set_intent(key, id);
    // The price 100.09 is one tick above the break-even level of 100.08. For trailing the price is
    // 100.03 and the requested 100.05 lies above it, so the stop is expected one tick under the
    // price at 100.02.
    fake_.set_price("ABCUSDT", c.break_even ? 100.09 : 100.03);
    const bool moved = c.break_even ? run(om_->protection().maybe_move_sl_to_breakeven(key))
                                    : run(om_->protection().update_trailing_sl(key, 100.05));
    ASSERT_TRUE(moved) << logs_.str();
    const PositionRecord* r = tracker_->get_position(key);
    ASSERT_TRUE(r && r->sl_id);
    // One stop cancel per move. Trailing also removes the take-profit, but that is a LIMIT order
    // and does not go through the algo route.
    ASSERT_EQ(seen_at_cancel.size(), 1u) << logs_.str();
    EXPECT_EQ(seen_at_cancel[0]["current_sl_client_id"], r->sl_cid);
    EXPECT_EQ(seen_at_cancel[0]["current_sl_order_id"], *r->sl_id);
    EXPECT_DOUBLE_EQ(seen_at_cancel[0]["current_sl_price"].get<double>(), c.want_price);
    // Moving the stop changes the stop's fields in the intent and leaves its status as it was.
    EXPECT_EQ(seen_at_cancel[0]["status"], "protection_sent");
    EXPECT_NE(*r->sl_id, old_sl);
    EXPECT_EQ(fake_.algo_order(old_sl)->value("algoStatus", ""), "CANCELED");
    EXPECT_EQ(fake_.algo_order(*r->sl_id)->value("clientAlgoId", ""), r->sl_cid);
    EXPECT_DOUBLE_EQ(r->sl_price_for_check, c.want_price);
    // Both cases use ABCUSDT, so the link, the record and the exchange amount are all cleared.
    // Otherwise the next open() would add its quantity to this one.
    om_->book().drop_intent(key);
    tracker_->remove_position(key);
    fake_.set_position("ABCUSDT", 0.0, 100.0);
  }
}

TEST_F(CloseTest, TrailingMovesOnlyForwardAndKeepsOffTheMark) {
  // The stop starts at the entry price, 100.00. That is the level the two refused requests below
  // are measured against.
  const auto key = open("ABCUSDT", "ABCUSDT_1", 1.0, 100.0, 110.0);
  cfg_["position_management"] = {{"trailing_stop_enabled", true}};
  const int64_t tp = tp_order(key);
  fake_.set_price("ABCUSDT", 101.0);
  // At a tick of 0.01 the request of 100.004 becomes 100.00, which is no move at all and is
  // refused like a backward one.
  EXPECT_FALSE(run(om_->protection().update_trailing_sl(key, 100.004)));  // snaps to the current stop
  EXPECT_FALSE(run(om_->protection().update_trailing_sl(key, 99.50)));    // backwards
  fake_.set_price("ABCUSDT", 100.03);
  // The request of 100.05 is above the price of 100.03, where a long's stop would trigger at once.
  // It is set to 100.02, one tick below the price.
  EXPECT_TRUE(run(om_->protection().update_trailing_sl(key, 100.05, "R-1", std::string("📈 ABCUSDT: moved"))));
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->sl_price_for_check, 100.02);
  // Trailing on: the take-profit went first, once.
  EXPECT_EQ(fake_.order(tp)->value("status", ""), "CANCELED");
  EXPECT_FALSE(tracker_->get_position(key)->tp_id);
  EXPECT_TRUE(notice("♻️ ABCUSDT: TP снят (трейлинг активен; reason=trailing_on)."));
  EXPECT_TRUE(notice("📈 ABCUSDT: moved"));
  // A trailing fill closes once as a stop that locked profit.
  for (const auto& e : fake_.trigger_algo_order_events(*tracker_->get_position(key)->sl_id, 100.02)) feed(e);
  // The gross gain is only 0.02 against about 0.08 in fees, which makes the net a loss.
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(*r[0].exit_price, 100.02, 1e-9);
  // Its gross gain is less than the fees: booked as the stop it is.
  EXPECT_EQ(r[0].exit_kind.value_or(""), "sl");
  EXPECT_EQ(r[0].reason.value_or(""), "SL hit");
}

TEST_F(CloseTest, TwoPositionsOnASymbolKeepEachOthersProtection) {
  const auto a = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  const auto b = open("BTCUSDT", "BTCUSDT_2", 0.5, 96.0, 109.0);
  // The ids of both positions are read before the fill, because the first record will be gone
  // afterwards.
  const int64_t b_sl = sl_algo(b), b_tp = tp_order(b), a_sl = sl_algo(a);
  // Fills only the first position's target. The close must find its orders by that position's ids,
  // since a cancel by symbol would also take the second position's stop and target.
  fake_.fill_order(tp_order(a), 110.0);
  feed(*fake_.order_update_of(tp_order(a)));
  EXPECT_FALSE(tracker_->get_position(a));
  ASSERT_TRUE(tracker_->get_position(b));
  EXPECT_EQ(fake_.algo_order(a_sl)->value("algoStatus", ""), "CANCELED");
  EXPECT_EQ(fake_.algo_order(b_sl)->value("algoStatus", ""), "NEW");
  EXPECT_EQ(fake_.order(b_tp)->value("status", ""), "NEW");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CloseTest, ManualCloseBooksTheNetOfItsTrades) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.5, 95.0, 110.0);
  fake_.set_price("BTCUSDT", 102.0);
  // The symbol is passed in lower case and still finds the position.
  EXPECT_TRUE(run(om_->close_position_by_symbol("btcusdt", "Закрытие вручную через Telegram")));
  EXPECT_DOUBLE_EQ(fake_.position_amount("BTCUSDT"), 0.0);
  EXPECT_FALSE(tracker_->get_position(key));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "manual");
  // The close puts its own manual prefix in front of the operator's words, and the row keeps both.
  EXPECT_EQ(r[0].reason.value_or(""), "MANUAL / manual/market_exit • Закрытие вручную через Telegram");
  EXPECT_NEAR(*r[0].exit_price, 102.0, 1e-9);
  // The net is 3 - 0.0612 - 0.06 = 2.8788: 1.5 x 2 gross, less the exit fee on 153 and the entry
  // fee of 0.06.
  EXPECT_NEAR(*r[0].pnl_net, 3.0 - 1.5 * 102 * 0.0004 - 0.06, 1e-6);
  EXPECT_TRUE(notice("✅ BTCUSDT: закрытие завершено. Финальный расчёт и график отправлены."));
  expect_accounted_once();
  // Again: flat and nothing tracked.
  EXPECT_TRUE(run(om_->close_position_by_symbol("BTCUSDT")));
  // Closing a symbol that is already flat counts as success and adds no second row.
  EXPECT_TRUE(notice("✅ BTCUSDT: позиция на бирже уже нулевая. Локальных позиций не найдено."));
  EXPECT_EQ(rows().size(), 1u);
}

// The fake's GET /fapi/v1/order, the bot's MARKET close filling at `px` only at its `after`-th
// look-up (never when 0): the close is still working when it is acknowledged.
void fill_close_on_lookup(FakeExchange& fx, int after, double px) {
  // Held by a shared pointer because the route's lambda lives on after this function returns, and
  // its copies must all use one counter.
  auto seen = std::make_shared<int>(0);
  fx.add_route("GET", "/fapi/v1/order", [seen, after, px](const net::ServerRequest& req, FakeExchange& ex) {
    std::optional<Json> o;
    // A look-up by client id comes first, the way the bot follows its own closes. The order id
    // serves the others, and an order known by neither gets the exchange's "does not exist" error.
    if (auto cid = req.param("origClientOrderId")) o = ex.order_by_client_id(*cid);
    else if (auto id = req.param("orderId")) o = ex.order(std::stoll(*id));
    if (!o) return FakeExchange::error_response(-2013, "Order does not exist.");
    // The counter goes up only for a MARKET order that is still open, so look-ups of the stop,
    // target or other orders do not bring the fill closer. With `after` at 0 the comparison never
    // holds, as the first count is already 1.
    if (o->value("type", "") == "MARKET" && o->value("status", "") == "NEW" && ++*seen == after)
      o = ex.fill_order((*o)["orderId"].get<int64_t>(), px);
    return FakeExchange::json_response(*o);
  });
}

enum class CloseVia { MissingStopCheck, EmergencyClose, OperatorCloseOfTheCoin, CloseAll };
// One way of closing combined with what went wrong around it: whether the person's add was seen,
// how long the close stays open, and what became of its answer.
struct BotPartCase {
  const char* name;
  CloseVia via;
  bool add_event;      // the person's add reached the bot (external_qty) or was lost
  int fill_at_lookup;  // 0: the MARKET close fills at once
  int lost_answer = 0;  // the close's own answer: 0 as usual, 1 lost, 503 an error after it was placed
};
class BotPartCloseTest : public CloseTest, public ::testing::WithParamInterface<BotPartCase> {};

// A person added half the bot's 1.326 by hand (0.663, at the bot's entry price) and keeps a
// resting order on the symbol; the price falls past the bot's stop. Every automatic close sends
// the bot's 1.326 only, reduce-only, under a client id of the bot's, and follows it by that id
// until it fills; the person's 0.663 stays; the one row books the bot's fills with the closing
// order's id. The operator's confirmed close of the coin flattens the symbol and books the bot's
// share of it.
TEST_P(BotPartCloseTest, TakesTheBotsQuantityOnlyAndBooksItsOwnTrades) {
  const BotPartCase& c = GetParam();
  const std::string sym = "ETHUSDT";
  const auto key = open(sym, sym + "_1", 1.326, 95.0, 110.0);
  const int64_t sl = sl_algo(key);
  // Bought while the price is still 100, equal to the bot's entry. The exchange's average entry
  // therefore stays 100, and the result can be split by quantity alone.
  const Json add = *fake_.place_market_order(sym, "BUY", 0.663, false, "web_manual_1");
  if (c.add_event) feed(*fake_.order_update_of(add["orderId"].get<int64_t>()));
  ASSERT_TRUE(fake_.place_person_order(sym, "SELL", "LIMIT", 0.3, 130.0).has_value());
  // The exchange shows one net amount, 1.326 + 0.663 = 1.989. It is up to the bot to know which
  // part is its own.
  ASSERT_NEAR(fake_.position_amount(sym), 1.989, 1e-12);
  // The price is now below the stop at 95, so a new stop there would trigger at once and only a
  // market close is left.
  fake_.set_price(sym, 94.0);
  fake_.clear_requests();
  if (c.fill_at_lookup) {
    fake_.set_fill_market_orders(false);
    fill_close_on_lookup(fake_, c.fill_at_lookup, 94.0);
  }
  // In this case and the next one the order does reach the exchange and only the answer fails.
  // Sending it again would sell the person's part too, so the close has to be looked up by its
  // client id.
  if (c.lost_answer == 1) fake_.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST");
  if (c.lost_answer == 503) fake_.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1, "unavailable", 503), 1, "POST");
  LOG_QUEUE.clear();
  switch (c.via) {
    case CloseVia::MissingStopCheck:
      fake_.set_algo_status(sl, "CANCELED");  // someone cancelled the stop; the price is already past it
      run(om_->reconcile_positions_with_exchange());
      break;
    case CloseVia::EmergencyClose: {
      // A minimal entry state made by hand. It stands for an entry that filled while its
      // protection could not be placed.
      EntryWork w;
      w.symbol = sym;
      w.side = "BUY";
      w.step = 0.001;
      EXPECT_TRUE(run(om_->entry_close().close_unprotected(w, key, "QK_entry", "SL", 1.326, 100.0)));
      break;
    }
    case CloseVia::OperatorCloseOfTheCoin:
      EXPECT_TRUE(run(om_->close_position_by_symbol(sym, "Закрытие вручную через Telegram", nullptr,
                                                    CloseScope::WholeSymbol)));
      break;
    case CloseVia::CloseAll:
      run(om_->close_all_open_positions("Массовое закрытие через stop_trading()", false));
      EXPECT_TRUE(notice("🧹 Все bot-managed позиции закрыты. Причина: Массовое закрытие через stop_trading()\nУспехов: 1 • "
                         "Ошибок: 0\nВнешние позиции на бирже не трогали: ETHUSDT (0.663)"));
      break;
  }
  const bool whole = c.via == CloseVia::OperatorCloseOfTheCoin;
  std::vector<qb::fakes::RecordedRequest> closes;
  // The protective orders go to other types, so only the closing orders are collected. Exactly one
  // may exist, also when its answer was lost or was an error.
  for (const auto& q : fake_.requests_to("/fapi/v1/order", "POST"))
    if (q.param("type") == "MARKET") closes.push_back(q);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].param("side"), "SELL");
  EXPECT_EQ(closes[0].param("reduceOnly"), "true");
  EXPECT_EQ(closes[0].param("quantity"), whole ? "1.989" : "1.326");
  const std::string cid = closes[0].param("newClientOrderId").value_or("");
  // The id's prefix marks the order as the bot's, and its last letter tells an emergency close (E)
  // from the others (C).
  EXPECT_EQ(cid.rfind("QK_ETHUSDT_R", 0), 0u) << cid;
  EXPECT_LE(cid.size(), 32u) << cid;
  EXPECT_EQ(cid.back(), c.via == CloseVia::EmergencyClose ? 'E' : 'C') << cid;
  const auto close_order = fake_.order_by_client_id(cid);
  ASSERT_TRUE(close_order);
  EXPECT_EQ(close_order->value("status", ""), "FILLED");
  const int64_t close_id = (*close_order)["orderId"].get<int64_t>();
  // A close still working, or whose answer was lost, is looked up by its client id.
  int by_cid = 0;
  // Counts look-ups by this client id. A close that fills at the 24th look-up needs at least 24 of
  // them, and a lost answer needs one more than usual.
  for (const auto& q : fake_.requests_to("/fapi/v1/order", "GET")) by_cid += q.param("origClientOrderId") == cid;
  EXPECT_GE(by_cid, c.fill_at_lookup + (c.lost_answer ? 1 : 0));

  EXPECT_NEAR(fake_.position_amount(sym), whole ? 0.0 : 0.663, 1e-12);
  std::string why;
  EXPECT_TRUE(fake_.person_orders_untouched(&why)) << why;
  EXPECT_FALSE(tracker_->get_position(key));
  // One row: the bot's quantity, the closing order's id, the exchange's result of the bot's part.
  double net = 0;
  // Adds up what the exchange itself reports for the closing order: realised profit less
  // commission. The history row is checked against that figure first.
  for (const auto& t : fake_.user_trades())
    if (t["orderId"].get<int64_t>() == close_id)
      net += std::stod(t["realizedPnl"].get<std::string>()) - std::stod(t["commission"].get<std::string>());
  // The operator's close sold 1.989 in one order, so the bot's share of its result is 1.326 /
  // 1.989, two thirds.
  if (whole) net *= 1.326 / 1.989;
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(*r[0].quantity, 1.326, 1e-12);
  EXPECT_EQ(r[0].order_id.value_or(""), std::to_string(close_id));
  EXPECT_NEAR(*r[0].pnl_net, net - 0.04 * 1.326, 1e-6);
  // The same net worked out from the prices: -7.956 for the fall of 6, -0.0498576 exit fee and
  // -0.05304 entry fee, about -8.0589. Agreement with the exchange's figures shows that the
  // person's part did not leak into the row.
  EXPECT_NEAR(*r[0].pnl_net, -6.0 * 1.326 - 94.0 * 1.326 * 0.0004 - 0.04 * 1.326, 1e-6);
  // The row's reason depends on who asked for the close, while the kind is "manual" for all of
  // them.
  EXPECT_EQ(r[0].reason.value_or(""), c.via == CloseVia::EmergencyClose ? "Аварийное закрытие (нет SL/TP)"
                                      : whole                        ? "MANUAL / manual/market_exit • Закрытие вручную через Telegram"
                                      : c.via == CloseVia::CloseAll  ? "MANUAL / manual/market_exit • Массовое закрытие через stop_trading()"
                                                                     : "MANUAL / manual/market_exit • SL missing");
  EXPECT_EQ(r[0].exit_kind.value_or(""), "manual");
  // Only the two automatic single closes send this text. The emergency close says it while closing
  // and the reconciliation after it, hence the two wordings.
  if (!whole && c.via != CloseVia::CloseAll) {
    EXPECT_TRUE(notice(c.via == CloseVia::EmergencyClose
                           ? "ℹ️ ETHUSDT: закрывается только количество бота 1.326; 0.663 на бирже — не бота и остаётся открытым."
                           : "ℹ️ ETHUSDT: закрыто только количество бота 1.326; 0.663 на бирже — не бота и остаётся открытым."));
    EXPECT_TRUE(tracker_->external().count(sym));
  }
  // No failure text may go out, not even when the answer was lost, because the order was found and
  // followed to its fill.
  EXPECT_FALSE(notice("не удалось"));
}

// The third field says whether the add's event was fed and the fourth at which look-up the close
// fills. The last two cases add a lost answer and a 503 that came after the order had been placed.
INSTANTIATE_TEST_SUITE_P(
    Closes, BotPartCloseTest,
    ::testing::Values(BotPartCase{"MissingStopCrossed", CloseVia::MissingStopCheck, true, 0},
                      BotPartCase{"MissingStopCrossedAddUnseen", CloseVia::MissingStopCheck, false, 0},
                      BotPartCase{"EmergencyClose", CloseVia::EmergencyClose, true, 0},
                      BotPartCase{"EmergencyCloseAddUnseen", CloseVia::EmergencyClose, false, 0},
                      BotPartCase{"EmergencyCloseFilling6sAfterItsAcknowledgement", CloseVia::EmergencyClose, true, 24},
                      BotPartCase{"OperatorCloseOfTheCoin", CloseVia::OperatorCloseOfTheCoin, true, 0},
                      BotPartCase{"StopAll", CloseVia::CloseAll, true, 0},
                      BotPartCase{"MissingStopCrossedCloseAnswerLost", CloseVia::MissingStopCheck, true, 0, 1},
                      BotPartCase{"EmergencyCloseAnswered503AfterItWasPlaced", CloseVia::EmergencyClose, true, 0, 503}),
    [](const auto& i) { return std::string(i.param.name); });

// The user stream's fill of a close the bot is still following is left to the close; one that
// comes after it stopped following is booked under the close's own reason, not as a hand close.
TEST_F(CloseTest, StreamFillOfTheBotsCloseIsLeftToItsSenderOrBookedAsItsClose) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // Built in the same way as the bot's own closing ids, with E for an emergency close, so the
  // stream handler can match the fill to the noted close.
  const std::string cid = make_replacement_client_id("QK", "BTCUSDT", "E", clock_.now_ms());
  // The close is noted before its order is placed, so that a fill event can already find it. The
  // note also holds the reason that the row gets later.
  om_->book().note_close(cid, PositionBook::BotClose{"BTCUSDT", "Аварийное закрытие (нет SL/TP)", true});
  fake_.set_price("BTCUSDT", 99.0);
  const Json close = *fake_.place_market_order("BTCUSDT", "SELL", 1.0, true, cid);
  const Json ev = *fake_.order_update_of(close["orderId"].get<int64_t>());
  // While the close is still being followed, its sender will book the result. Booking it here too
  // would count the trade twice, so the position stays and no row is written.
  feed(ev);
  EXPECT_TRUE(tracker_->get_position(key));
  EXPECT_TRUE(rows().empty());
  // Marks the end of the following. The very same event is fed again, and now the stream handler
  // is the only one left to book it.
  om_->book().close_followed(cid);
  feed(ev);
  EXPECT_FALSE(tracker_->get_position(key));
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reason.value_or(""), "Аварийное закрытие (нет SL/TP)");
  EXPECT_EQ(r[0].exit_kind.value_or(""), "manual");
  EXPECT_EQ(r[0].order_id.value_or(""), std::to_string(close["orderId"].get<int64_t>()));
}

TEST_F(CloseTest, FailedManualCloseIsReportedAndProtectionPlacedAgain) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // The position amount cannot be read: unknown, never flat.
  fake_.script("/fapi/v2/positionRisk", ScriptedReply::error(-1000, "down"), 3, "GET");
  // An unreadable amount must not be taken for zero. That would remove the record while the
  // exchange still holds 1.0.
  EXPECT_FALSE(run(om_->close_position_by_symbol("BTCUSDT")));
  ASSERT_TRUE(tracker_->get_position(key));
  EXPECT_TRUE(rows().empty());
  EXPECT_DOUBLE_EQ(fake_.position_amount("BTCUSDT"), 1.0);
  // The id is read from the record again, not from before the close, so this checks the protection
  // as it stands after the failed attempt.
  auto stop = fake_.algo_order(sl_algo(key));
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->value("algoStatus", ""), "NEW");
  EXPECT_EQ(fake_.order(tp_order(key))->value("status", ""), "NEW");

  // An order error, and the stop cannot be placed again: the operator is told at once.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "down"), 1, "POST");
  // This makes the new stop fail as well. The position would then stay open with no stop, which is
  // why the notice is a critical one.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-1000, "down"), 1, "POST");
  EXPECT_FALSE(run(om_->close_position_by_symbol("BTCUSDT")));
  EXPECT_TRUE(tracker_->get_position(key));
  EXPECT_TRUE(notice("CRITICAL: 🔥 BTCUSDT: закрытие не удалось, позиция BTCUSDT_1 открыта без стоп-лосса"));
}

TEST_F(CloseTest, CloseAllClosesEveryBotSymbolOnceAndLeavesForeignOnes) {
  for (const char* s : {"BTCUSDT", "ETHUSDT", "ABCUSDT"}) open(s, std::string(s) + "_1", 1.0, 95.0, 110.0);
  fake_.set_price("XYZUSDT", 10.0);
  // A position on the exchange with no record in the tracker. The close-all must leave its 3.0
  // alone and only name it in the summary.
  fake_.set_position("XYZUSDT", 3.0, 10.0);
  // The second argument allows charts for this close-all; the test without it expects none.
  run(om_->close_all_open_positions("Массовое закрытие через stop_trading()", true));
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) EXPECT_EQ(row.exit_kind.value_or(""), "manual") << *row.symbol;
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
  EXPECT_DOUBLE_EQ(fake_.position_amount("XYZUSDT"), 3.0);
  EXPECT_TRUE(notice("🧹 Все bot-managed позиции закрыты. Причина: Массовое закрытие через stop_trading()\nУспехов: 3 • "
                     "Ошибок: 0\nВнешние позиции на бирже не трогали: XYZUSDT"));
  // The mark that a mass close is running must be down again at the end, since it affects how
  // later closes report.
  EXPECT_FALSE(om_->closes().mass_close_in_progress());
  EXPECT_EQ(charts(), 3u);  // allowed for this close-all
}

TEST_F(CloseTest, CloseAllKeepsRecordsWhenTheAccountCannotBeRead) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // The close-all makes two passes over what is still open, so one failure for each is needed to
  // keep the position.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "down"), 2, "POST");  // both passes fail to close
  // With the account unreadable too, there is no proof that the position is gone. The record must
  // stay and the summary must not claim success.
  fake_.script("/fapi/v2/account", ScriptedReply::error(-1000, "down"), 10, "GET");
  run(om_->close_all_open_positions());
  EXPECT_TRUE(tracker_->get_position(key));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notice("⚠️ После массового закрытия остались bot-managed позиции:"));
  EXPECT_FALSE(notice("🧹 Все bot-managed позиции закрыты."));
}

TEST_F(CloseTest, StartupSyncReportsForeignPositionsAndBlocksThem) {
  // The symbols are added from 12 down to 1 so that the sorted list in the log cannot come from
  // the order of adding. Ten names are shown and the other two are given as "+2".
  for (int i = 12; i >= 1; --i) fake_.set_position(fmt::format("S{:02d}USDT", i), 1.0, 10.0);
  run(om_->sync_open_positions());
  EXPECT_EQ(tracker_->external().size(), 12u);
  // A symbol with a foreign position takes no new entry. The exchange holds one net amount per
  // symbol, and the two could not be told apart there.
  EXPECT_FALSE(tracker_->can_open_new_trade("S05USDT", 0));
  EXPECT_NE(logs_.str().find("⚠️ Внешние позиции на бирже: 12 символ(ов): S01USDT, S02USDT, S03USDT, S04USDT, S05USDT, "
                             "S06USDT, S07USDT, S08USDT, S09USDT, S10USDT (+2). Новые входы по ним временно блокируются."),
            std::string::npos);
  EXPECT_NE(logs_.str().find("✅ Синхронизация завершена. Подхвачено 0 открытых позиций (добавлено: 0, внешних "
                             "проигнорировано: 12)."),
            std::string::npos);
}

TEST_F(CloseTest, StartupSyncAdoptsAndLinksProtectionThatLaterCloses) {
  // Taking over a position without the bot's own orders happens only with this setting on. The
  // startup test before this one leaves such positions alone.
  cfg_["position_management"] = {{"sync_adopt_external_positions", true}};
  fake_.set_position("BTCUSDT", 1.0, 100.0);
  auto algo = [&](const char* cid, const char* trig) {
    return run(om_->session()._rest_call_by_name("futures_create_algo_order",
                                       lifecycle_json({{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                                       {"algoType", "CONDITIONAL"}, {"quantity", "1"},
                                                       {"triggerPrice", trig}, {"reduceOnly", "true"}, {"clientAlgoId", cid}})));
  };
  // The trigger of 95.004 is not on the 0.01 tick. The record is expected to hold 95.00, while the
  // linked id stays that of this order and not of the stop at 94.
  const int64_t stop1 = algo("foreign_1", "95.004")["algoId"];
  algo("foreign_2", "94");
  const int64_t limit = run(om_->session()._rest_call_by_name(
      "futures_create_order", lifecycle_json({{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", "110"},
                                              {"quantity", "1"}, {"timeInForce", "GTC"}, {"reduceOnly", "true"}})))["orderId"];
  run(om_->sync_open_positions());
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u);
  const std::string key = tracker_->get_all_positions().keys()[0];
  const PositionRecord* r = tracker_->get_position(key);
  EXPECT_EQ(r->sl_id, stop1);
  EXPECT_EQ(r->tp_id, limit);
  EXPECT_DOUBLE_EQ(r->sl_price_for_check, 95.0);
  EXPECT_DOUBLE_EQ(r->tp_price_for_check, 110.0);
  EXPECT_TRUE(tracker_->external().empty());
  // Filling the linked order shows that the link is more than a stored number: the fill closes the
  // adopted position as a take-profit.
  fake_.fill_order(limit, 110.0);
  feed(*fake_.order_update_of(limit));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].exit_kind.value_or(""), "tp");
}

// After a restart with the default settings: the position protected by the bot's own orders is
// the bot's (entry time and fee from its trades), the foreign one is left alone and blocked.
TEST_F(CloseTest, StartupSyncTakesTheBotsOwnProtectedPositionWhateverTheAdoptionSetting) {
  cfg_["chart_settings"]["enabled"] = false;  // no chart: fontconfig keeps its caches
  auto rest = [&](const char* op, Json p) { return run(om_->session()._rest_call_by_name(op, std::move(p))); };
  // The ids come from the same functions the bot uses for an entry and its children. The sync can
  // therefore recognise the position by its orders alone, with adoption left at its default.
  const std::string base = make_entry_client_id("QK", "BTCUSDT", "BUY", 1'718'000'000'000LL, 100.0);
  const std::string sl_cid = _child_cid(base, "S"), tp_cid = _child_cid(base, "T");
  // Taken before the orders are placed. The entry time found from the trades is compared with it
  // at the end.
  const int64_t entry_ms = clock_.now_ms();
  rest("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"},
                                {"newClientOrderId", base}});
  const int64_t stop = rest("futures_create_algo_order",
                            {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"algoType", "CONDITIONAL"},
                             {"quantity", "1"}, {"triggerPrice", "95"}, {"reduceOnly", "true"},
                             {"clientAlgoId", sl_cid}})["algoId"];
  const int64_t target = rest("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "LIMIT"},
                                                       {"price", "110"}, {"quantity", "1"}, {"timeInForce", "GTC"},
                                                       {"reduceOnly", "true"}, {"newClientOrderId", tp_cid}})["orderId"];
  fake_.set_position("ETHUSDT", 2.0, 100.0);  // someone else's, with an order of theirs
  rest("futures_create_order", {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"price", "120"},
                                {"quantity", "2"}, {"timeInForce", "GTC"}, {"reduceOnly", "true"},
                                {"newClientOrderId", "web_1"}});
  // With an hour in between, an entry time taken from the sync instead of from the trades would
  // miss the expected value by 3600 seconds.
  clock_.advance(std::chrono::hours(1));  // the restart

  run(om_->sync_open_positions());
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  const std::string key = tracker_->get_all_positions().keys()[0];
  const PositionRecord* r = tracker_->get_position(key);
  EXPECT_EQ(r->symbol, "BTCUSDT");
  EXPECT_EQ(r->sl_id, stop);
  EXPECT_EQ(r->tp_id, target);
  EXPECT_EQ(r->sl_cid, sl_cid);
  EXPECT_EQ(r->tp_cid, tp_cid);
  // This is the commission of the entry trade, 100 x 0.0004. It was not passed in anywhere, so it
  // must have been read from the exchange.
  EXPECT_NEAR(r->commission_entry, 0.04, 1e-12);
  EXPECT_NEAR(to_epoch_seconds(r->entry_time), entry_ms / 1000.0, 1.0);
  EXPECT_EQ(tracker_->external(), std::set<std::string>{"ETHUSDT"});

  // The stop triggers: one row net of both fees, and the target is cancelled.
  for (const auto& e : fake_.trigger_algo_order_events(stop, 95.0)) feed(e);
  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u) << logs_.str();
  EXPECT_EQ(rs[0].exit_kind.value_or(""), "sl");
  EXPECT_NEAR(*rs[0].pnl_net, -5.0 - 0.04 - 95 * 0.0004, 1e-6);
  EXPECT_FALSE(tracker_->get_position(key));
  EXPECT_EQ(fake_.order(target).value_or(Json())["status"], "CANCELED");
}

// Runs the monitor until `done` holds (bounded), then cancels it.
template <class Pred>
void run_monitor(boost::asio::io_context& io, OrderManager& om, const std::string& key, Pred done) {
  // An io_context that has run out of work stays stopped. Without the restart the calls below
  // would return at once and the monitor would never run.
  io.restart();
  TaskHandle t = spawn_task(io.get_executor(), om.manage_position_task(key), "monitor");
  // The limit is measured in real time, because the manual clock does not follow the wall clock
  // and could let a failing test run on for ever.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!t.done() && !done() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
  // The cancel is only a request. The loop after it keeps the context running until the task has
  // really ended, so the coroutine does not outlive the objects it refers to.
  t.cancel();
  while (!t.done()) io.run_one_for(std::chrono::milliseconds(10));
}

TEST_F(CloseTest, MonitorMovesToBreakEvenAndEndsWithTrailingOff) {
  cfg_["position_management"] = {{"break_even_enabled", true}};
  const auto key = open("ABCUSDT", "ABCUSDT_1", 1.0, 98.0, 110.0);
  // The stop is 2 below the entry, so 102.5 is a gain of 1.25 times the risk, enough for the
  // break-even move here.
  fake_.set_price("ABCUSDT", 102.5);
  // Awaited to its end without a cancel. With trailing off there is nothing left to watch after
  // the break-even move, and the task has to finish by itself.
  run(om_->manage_position_task(key));
  EXPECT_TRUE(tracker_->get_position(key)->be_done);
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->sl_price_for_check, 100.08);
  EXPECT_NE(logs_.str().find("[МОНИТОРИНГ] ABCUSDT: SL переведён в Б/У, Trailing=OFF → завершаю мониторинг."),
            std::string::npos);
}

TEST_F(CloseTest, MonitorLadderGoesOnAfterATrailingStartWithoutBreakEven) {
  const auto key = open("ABCUSDT", "ABCUSDT_1", 1.0, 98.0, 110.0);
  // The risk is 2, so the first lock is at 102 and the second at 104. Break-even is off, which
  // means the ladder has to start without it.
  cfg_["position_management"] = {{"trailing_stop_enabled", true}, {"breakeven", {{"enabled", false}}}};
  // Last price 106 (the reference of a long), mark price just above the second lock at 104.
  fake_.set_price("ABCUSDT", 104.005);
  // Gives a last price that differs from the mark price. The test needs both: 106 to reach the
  // second rung, and a mark at 104.005 that holds the stop back.
  fake_.add_route("GET", "/fapi/v1/ticker/price", [](const net::ServerRequest&, FakeExchange&) {
    return FakeExchange::json_response(Json{{"symbol", "ABCUSDT"}, {"price", "106"}});
  });
  // The record names the new stop before the notice goes out: wait for both.
  run_monitor(io_, *om_, key, [&] {
    // The comparison is against the level actually set, 103.99, not the planned lock of 104, which
    // would never be reached.
    return tracker_->get_position(key)->sl_price_for_check >= 103.99 &&
           notice("📈 ABCUSDT: трейлинг подтянут (~2R). Новый SL 103.99");
  });
  // The second lock is kept two ticks off the mark by the stop move; the notice shows that price.
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->sl_price_for_check, 103.99);
  EXPECT_TRUE(notice("📈 ABCUSDT: трейлинг активирован без BE. Новый SL 102.00"));
  EXPECT_TRUE(notice("📈 ABCUSDT: трейлинг подтянут (~2R). Новый SL 103.99"));
}

TEST_F(CloseTest, MonitorsShareOnePriceReadPerSymbolPerSecond) {
  fake_.clear_requests();
  run(om_->protection()._monitor_prices("ABCUSDT"));
  run(om_->protection()._monitor_prices("ABCUSDT"));
  EXPECT_EQ(fake_.count("/fapi/v1/premiumIndex"), 1u);
  // One millisecond over a second is enough to make the stored prices too old. The two calls above
  // happen at the same clock time and share one read.
  clock_.advance(std::chrono::milliseconds(1001));
  auto s = run(om_->protection()._monitor_prices("ABCUSDT"));
  EXPECT_EQ(fake_.count("/fapi/v1/premiumIndex"), 2u);
  ASSERT_TRUE(s.mark && s.last);
  EXPECT_DOUBLE_EQ(*s.mark, 100.0);
}

TEST_F(CloseTest, FillDuringAStreamGapIsBookedByTheRestCheckOnce) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // The stop triggers while the user stream is away: no event reaches the bot.
  auto events = fake_.trigger_algo_order_events(sl_algo(key), 95.0);
  // The exchange shows no position while the tracker still has one. The check has to find out from
  // the exchange's orders and trades how it was closed, and comes to the same kind as the stream
  // would.
  run(om_->reconcile_positions_with_exchange());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
  EXPECT_FALSE(tracker_->get_position(key));
  // The events arrive after the reconnect after all: nothing more is booked.
  for (const auto& e : events) feed(e);
  // Neither the late events nor another check may add a row, since the position they belong to is
  // no longer tracked.
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CloseTest, CloseOnTheExchangeSiteDuringAStreamGapIsBookedFromItsTrades) {
  cfg_["chart_settings"]["enabled"] = false;  // no chart: fontconfig keeps its caches
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  const int64_t tp = tp_order(key);
  fake_.set_price("BTCUSDT", 103.0);
  // Sent without a client id of the bot's, the way a person's close from the site would look, so
  // no noted close explains it.
  run(om_->session()._rest_call_by_name("futures_create_order", Json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "MARKET"},
                                                           {"quantity", "1"}, {"reduceOnly", "true"}}));
  fake_.set_price("BTCUSDT", 104.0);  // the mark has moved on by the time the bot looks
  run(om_->reconcile_positions_with_exchange());
  auto r = rows();
  ASSERT_EQ(r.size(), 1u) << logs_.str();
  EXPECT_EQ(r[0].exit_kind.value_or(""), "manual");
  // The exit is the trade's price of 103, not the mark of 104 at the time of the check. The net
  // follows from it: 3 - 0.04 - 0.0412 = 2.9188.
  EXPECT_NEAR(*r[0].exit_price, 103.0, 1e-9);
  EXPECT_NEAR(*r[0].pnl_net, 3.0 - 0.04 - 103 * 0.0004, 1e-6);
  EXPECT_EQ(fake_.order(tp).value_or(Json())["status"], "CANCELED");
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CloseTest, StopLossFromTheUserDataStreamEndToEnd) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  const auto a = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  const auto b = open("BTCUSDT", "BTCUSDT_2", 0.5, 94.0, 111.0);
  auto ev = fake_.trigger_algo_order_events(sl_algo(a), 95.0);
  ASSERT_EQ(ev.size(), 5u);
  fakes::WsScript script;
  // The frames are sent in this order, with the fill first. Two positions share the symbol, so the
  // fill has to wait until the trigger update names its order.
  for (const auto& e : {ev[3], ev[0], ev[1], ev[4]}) script.frames.push_back(e.dump());  // fill before its trigger
  fake_.script_user_ws(script);
  FuturesClientOptions o;
  o.api_key = fake_.api_key();
  o.api_secret = fake_.api_secret();
  // Both the REST and the stream address lead to the fake, and the client shares the test's clock,
  // so the real network and signing code runs without leaving the machine.
  o.futures_base_url = fake_.http_base();
  o.futures_ws_base_url = fake_.ws_base();
  o.clock = &clock_;
  auto client = std::make_shared<FuturesClient>(io_.get_executor(), o);
  Json ws_cfg = Json::object();
  WebSocketManager ws(std::make_shared<WebSocketManager::KlineQueue>(KLINE_QUEUE_MAXSIZE),
                      std::make_shared<WebSocketManager::UserQueue>(USER_QUEUE_MAXSIZE), &ws_cfg, nullptr, &clock_);
  ws.order_manager = om_.get();
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  ws.read_timeout = 20ms;
  // The lambda is kept in a variable because a coroutine made from it uses the captures inside the
  // lambda object. A temporary would be destroyed while the coroutine is still waiting.
  auto streams = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle task = spawn_task(ex, ws.start({"BTCUSDT"}), "websocket_manager");
    asio::steady_timer t(ex);
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Waits until all four frames have been queued, with a limit in real time so that a stream
    // that stays silent fails the test instead of hanging it.
    while (ws.user_queue->size() < 4 && std::chrono::steady_clock::now() < end) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ws.stop_and_await(task, 2.0);
    // The events are handled only after the stream has been stopped, one at a time and in the
    // order they arrived.
    for (auto& item : ws.user_queue->get_nowait_batch(100)) co_await om_->handle_user_update(item);
  };
  run(streams());
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "sl");
  EXPECT_FALSE(tracker_->get_position(a));
  EXPECT_TRUE(tracker_->get_position(b));
}

// The user stream drops; the stop triggers right after the check of the first connection, so no
// event of it ever arrives. The check after the reconnect books it once and cancels the target.
TEST_F(CloseTest, StopDuringAUserStreamReconnectIsBookedOnceByTheCheckAfterTheReconnect) {
  cfg_["chart_settings"]["enabled"] = false;  // no chart: fontconfig keeps its caches
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  const int64_t tp = tp_order(key), sl = sl_algo(key);
  // Shared with the route below, which may be called long after this statement, and counts the
  // reads of the position.
  auto reads = std::make_shared<int>(0);
  // The answer is built before the stop is triggered. The first read still shows the open
  // position, and only a later one sees it gone, which is the gap this test is about.
  fake_.add_route("GET", "/fapi/v2/positionRisk", [reads, sl](const net::ServerRequest& req, FakeExchange& fx) {
    const std::string sym = req.param("symbol").value_or("");
    Json list = Json::array();
    for (const auto& p : fx.positions())
      if (sym.empty() || p["symbol"] == sym) list.push_back(p);
    // When one symbol is asked for and nothing is held, a row with a zero amount is returned
    // rather than an empty list, so flat can be told from unknown.
    if (!sym.empty() && list.empty()) list.push_back(Json{{"symbol", sym}, {"positionAmt", "0"}, {"entryPrice", "0"}});
    if (++*reads == 1) fx.trigger_algo_order_events(sl, 95.0);  // just after this answer was taken
    return FakeExchange::json_response(list);
  });
  fakes::WsScript drop_first;
  // The first user connection is closed by the server, which forces the reconnect and the second
  // check of the positions.
  drop_first.close_after = true;
  fake_.script_user_ws(drop_first);
  FuturesClientOptions o;
  o.api_key = fake_.api_key();
  o.api_secret = fake_.api_secret();
  o.futures_base_url = fake_.http_base();
  o.futures_ws_base_url = fake_.ws_base();
  o.clock = &clock_;
  auto client = std::make_shared<FuturesClient>(io_.get_executor(), o);
  Json ws_cfg = Json::object();
  WebSocketManager ws(std::make_shared<WebSocketManager::KlineQueue>(KLINE_QUEUE_MAXSIZE),
                      std::make_shared<WebSocketManager::UserQueue>(USER_QUEUE_MAXSIZE), &ws_cfg, nullptr, &clock_);
  ws.order_manager = om_.get();
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  ws.read_timeout = 20ms;
  auto streams = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle task = spawn_task(ex, ws.start({"BTCUSDT"}), "websocket_manager");
    asio::steady_timer t(ex);
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The wait ends when the record disappears, since no event is expected on the stream that
    // could be counted.
    while (tracker_->get_position(key) && std::chrono::steady_clock::now() < end) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ws.stop_and_await(task, 2.0);
  };
  run(streams());
  // At least two connections prove that the reconnect took place and that the close was not found
  // by the first check.
  EXPECT_GE(fake_.user_connection_count(), 2u);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u) << logs_.str();
  EXPECT_EQ(r[0].exit_kind.value_or(""), "sl");
  EXPECT_FALSE(tracker_->get_position(key)) << logs_.str();
  EXPECT_EQ(fake_.order(tp).value_or(Json())["status"], "CANCELED");
  EXPECT_TRUE(notice(" Закрыта позиция ")) << logs_.str();
}

TEST_F(CloseTest, CloseAllWithoutChartPermissionSendsNoticesButNoVoiceOrChart) {
  for (const char* s : {"BTCUSDT", "ETHUSDT"}) open(s, std::string(s) + "_1", 1.0, 95.0, 110.0);
  // The chart argument is left at its default. Rows and notices are still made for both positions,
  // but the voice and the charts are held back.
  run(om_->close_all_open_positions("Массовое закрытие через stop_trading()"));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(charts(), 0u);
  EXPECT_TRUE(spoken_.empty());
  EXPECT_TRUE(notice("📤 Закрыта позиция 🟢"));
  EXPECT_FALSE(notice("⏳ Закрываю позицию"));  // the close's own texts stay quiet during a close-all
}

TEST_F(CloseTest, UnpricedCommissionMarksTheFeesApproximate) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // Set before the fill, because the trade takes its commission asset at the moment it is made.
  fake_.set_commission_asset("NOPRICE");
  fake_.fill_order(tp_order(key), 110.0);
  feed(*fake_.order_update_of(tp_order(key)));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The fee could not be valued: the commission-rate estimate stands in, and the notice says so.
  EXPECT_NEAR(*r[0].pnl_net, 10.0 - 110 * 0.0004 - 0.04, 1e-6);
  EXPECT_TRUE(notice("⚠️ Комиссии приблизительные"));
}

TEST_F(CloseTest, UnmappedFillsBlockForeignSymbolsOnlyAndNotifyOncePerWindow) {
  const int64_t now = clock_.now_ms();
  // Builds a fill that belongs to no tracked position. The client id is the only thing that tells
  // the bot's own order from someone else's.
  auto fill = [&](const char* cid, int64_t id) {
    return FakeExchange::order_trade_update_event(
        {{"s", "ETHUSDT"}, {"i", id}, {"c", cid}, {"x", "TRADE"}, {"X", "FILLED"}, {"z", "1"}, {"l", "1"}, {"ap", "100"}}, now);
  };
  // An entry's fill can reach the stream before its position is registered. The bot's id prefix
  // keeps the symbol from being blocked by its own trade.
  feed(fill("QK_ETHUSDT_B_1_00000001", 1));  // the bot's own entry before its registration
  EXPECT_FALSE(tracker_->external().count("ETHUSDT"));
  feed(fill("web_abc", 2));
  // A second foreign fill with another order id at the same clock time. The symbol is already
  // blocked, and the operator is not told again.
  feed(fill("web_def", 3));
  EXPECT_TRUE(tracker_->external().count("ETHUSDT"));
  std::size_t notices = 0;
  for (const auto& l : LOG_QUEUE.snapshot()) notices += l.find("Внешний ордер/исполнение обнаружен: ETHUSDT") != std::string::npos;
  EXPECT_EQ(notices, 1u);
}

TEST_F(CloseTest, PerformanceManagerFromTheRuntimeStoreWhenNoneIsGiven) {
  RuntimeStore store;
  auto perf = std::make_shared<SymbolPerformanceManager>(cfg_, logger_, clock_);
  store.set(store_keys::SYMBOL_PERF_MANAGER, perf);
  // Takes away the manager given in SetUp, so the close has to look it up in the runtime store.
  // The counts below are read from the store's instance.
  om_->set_symbol_perf_manager(nullptr);
  om_->set_app_data(&store);
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  fake_.fill_order(tp_order(key), 110.0);
  feed(*fake_.order_update_of(tp_order(key)));
  ASSERT_EQ(perf->get_all_stats().size(), 1u);
  EXPECT_EQ(perf->get_all_stats().begin()->second.total_trades, 1);
  // The store is a local variable and ends with this test, while the order manager lives on into
  // TearDown. The pointer is taken back before that.
  om_->set_app_data(nullptr);
}

TEST_F(CloseTest, EntryEmergencyCloseIsBookedAsAManualExit) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  fake_.set_position("BTCUSDT", 0.0, 0.0);  // the entry routine closed it at market
  EntryCloseBooking b;
  b.position_key = key;
  b.symbol = "BTCUSDT";
  b.filled_qty = 1.0;
  b.exit_price = 100.0;
  b.when = clock_.now();
  b.reason = "Аварийное закрытие (нет SL/TP)";
  // The booking function is a callback that the order manager has to connect to the entry part.
  // Without it the next line would call an empty function.
  ASSERT_TRUE(om_->entry().close_booking());
  run(om_->entry().close_booking()(b));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The words of the reason alone would read as "tp", so this shows that the entry's emergency
  // close is booked under an explicit kind.
  EXPECT_EQ(r[0].exit_kind.value_or(""), "manual");
  EXPECT_FALSE(tracker_->get_position(key));
}

}  // namespace

namespace {

// A symbol's tick and step in the test's symbol table.
void set_grid(Json& cfg, const std::string& symbol, const char* tick, const char* step, int precision) {
  // Replaces the symbol's whole entry. It also works after the order manager is built, because
  // that holds a pointer to the same config.
  cfg["symbol_info"][symbol] = {{"tickSize", tick}, {"stepSize", step}, {"pricePrecision", precision}};
}

}  // namespace

TEST_F(CloseTest, PartialClosesCountWholeSteps) {
  struct Case {
    const char* symbol;
    const char* step;
    double qty;
    std::vector<double> fills;      // successive fills of the take-profit order
    std::vector<double> remaining;  // the record's quantity after each
  };
  // Each case fills one take-profit order several times without finishing it, so the error of
  // repeated float subtraction would have a chance to build up.
  const Case cases[] = {
      {"BTCUSDT", "0.001", 1.0, {0.3, 0.4}, {0.7, 0.3}},  // 0.7 - 0.3 is 0.4, not 0.39999999999999997
      {"ETHUSDT", "0.1", 1.0, {0.1, 0.2}, {0.9, 0.7}},    // 1.0 - 0.9 books one step
      {"ABCUSDT", "0.001", 0.7, {0.3, 0.1}, {0.4, 0.3}},
  };
  for (const auto& c : cases) {
    set_grid(cfg_, c.symbol, "0.01", c.step, 2);
    const std::string key = open(c.symbol, std::string(c.symbol) + "_1", c.qty, 95.0, 110.0);
    const int64_t tp = tp_order(key);
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      ASSERT_TRUE(fake_.fill_order(tp, 110.0, c.fills[i]));
      feed(*fake_.order_update_of(tp));
      const PositionRecord* r = tracker_->get_position(key);
      ASSERT_TRUE(r) << c.symbol << " fill " << i;
      // Compared exactly on purpose. A tolerance would hide the very remainder this test is about,
      // such as 0.39999999999999997 in place of 0.4.
      EXPECT_EQ(r->quantity, c.remaining[i]) << c.symbol << " fill " << i;
      EXPECT_EQ(r->quantity, fake_.position_amount(c.symbol)) << c.symbol << " fill " << i;
    }
  }
  // Each position still has some quantity left, so no trade is complete and no row may be written.
  EXPECT_TRUE(rows().empty());
}

TEST_F(CloseTest, TakeProfitFillIsATakeProfitWhateverItsNet) {
  // Target three ticks above the entry: the fees of both sides exceed the gross gain.
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 100.03);
  fake_.fill_order(tp_order(key), 100.03);
  feed(*fake_.order_update_of(tp_order(key)));
  EXPECT_FALSE(tracker_->get_position(key));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The net is 0.03 - 0.040012 - 0.04, about -0.05. A negative net alone must not turn the fill of
  // the bot's own take-profit into a stop.
  EXPECT_LT(*r[0].pnl_net, 0.0);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_EQ(r[0].reason.value_or(""), "TP hit");
  EXPECT_TRUE(notice("🎯 Закрыта позиция 🟢"));
  EXPECT_FALSE(notice("⛔ Закрыта позиция"));
  // This tag marks a corrected reason in the log. Its absence shows that the reason was right from
  // the start and was not changed and changed back.
  EXPECT_EQ(logs_.str().find("[CLOSE_REASON_FIX]"), std::string::npos);
}

// A take-profit algo order: its child order fills with fees above the gain, the fill event first
// (as the exchange mostly sends it) or after the algo update; one or two positions on the symbol.
TEST_F(CloseTest, TakeProfitAlgoFillIsATakeProfitWhateverItsNetAndEventOrder) {
  // Has to be set before open(), because the order type is chosen when the take-profit is placed.
  // The assertion below confirms that an algo order came out of it.
  cfg_["tp_management"] = {{"tp_order_type", "TAKE_PROFIT_MARKET"}};
  struct Case {
    const char* symbol;
    bool fill_first, two;
  };
  const Case cases[] = {{"BTCUSDT", true, false}, {"ETHUSDT", true, true}, {"ABCUSDT", false, false}};
  for (const auto& c : cases) {
    const std::string sym = c.symbol;
    const auto key = open(sym, sym + "_1", 1.0, 95.0, 100.03);
    if (c.two) open(sym, sym + "_2", 0.5, 94.0, 111.0);
    ASSERT_TRUE(fake_.algo_order(tp_order(key))) << sym;
    const auto events = c.fill_first ? fake_.trigger_algo_order_events_fill_first(tp_order(key), 100.03)
                                     : fake_.trigger_algo_order_events(tp_order(key), 100.03);
    ASSERT_EQ(events.size(), 5u) << sym;
    // The fill is the second event when it comes first and the fourth otherwise. The check makes
    // sure that each case really tests the order it names.
    EXPECT_EQ(events[c.fill_first ? 1 : 3]["o"]["x"], "TRADE") << sym;
    for (const auto& e : events) feed(e);
    EXPECT_FALSE(tracker_->get_position(key)) << sym;
    // The three cases write to one file, so the row of the current case is the last one.
    auto r = rows();
    ASSERT_FALSE(r.empty()) << sym;
    EXPECT_EQ(r.back().symbol.value_or(""), sym);
    EXPECT_LT(*r.back().pnl_net, 0.0) << sym;
    EXPECT_EQ(r.back().exit_kind.value_or(""), "tp") << sym;
    EXPECT_EQ(r.back().reason.value_or(""), "TP hit") << sym;
  }
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_FALSE(notice("⛔ Закрыта позиция"));
  EXPECT_EQ(logs_.str().find("[CLOSE_REASON_FIX]"), std::string::npos);
}

// The history file cannot be written when a trade closes (a full disk; here a folder in its
// place): one notice names the failed write, and the row is written with the next close.
TEST_F(CloseTest, HistoryRowOfAFailedWriteIsKeptForTheNextWrite) {
  const fs::path file = dir_ / "history.csv";
  // A folder with the file's name makes opening it for writing fail in the same way on any system,
  // without touching permissions.
  fs::create_directories(file);
  // A line counts only when it has both the failure text and the file's path, so the operator can
  // see which file is concerned.
  auto failed_notices = [&] {
    std::size_t n = 0;
    for (const auto& l : LOG_QUEUE.snapshot())
      n += l.find("сделка не записана в историю сделок") != std::string::npos && l.find(file.string()) != std::string::npos;
    return n;
  };
  const auto a = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  fake_.fill_order(tp_order(a), 110.0);
  feed(*fake_.order_update_of(tp_order(a)));
  // The failed write does not hold back the close itself: the position is removed all the same,
  // and only the row waits.
  EXPECT_FALSE(tracker_->get_position(a));
  EXPECT_EQ(failed_notices(), 1u);
  fs::remove_all(file);
  const auto b = open("ETHUSDT", "ETHUSDT_1", 1.0, 95.0, 110.0);
  fake_.fill_order(tp_order(b), 110.0);
  feed(*fake_.order_update_of(tp_order(b)));
  // The kept row comes first and the new one after it, so the file has the trades in the order
  // they were closed.
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].symbol.value_or(""), "BTCUSDT");
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_NEAR(*r[0].pnl_net, 10.0 - 0.044 - 0.04, 1e-6);
  EXPECT_EQ(r[1].symbol.value_or(""), "ETHUSDT");
  EXPECT_EQ(failed_notices(), 1u);
}

// Someone buys 0.5 more on the bot's symbol by hand while the bot holds 1.35: the bot's
// take-profit closes the bot's 1.35 in one row at the bot's own entry; the 0.5 left is external.
// Cases: the add's fill event seen or lost; a partial take-profit first.
TEST_F(CloseTest, ManualAddOnTheBotsSymbolStaysExternalWhenTheBotCloses) {
  struct Case {
    const char* symbol;
    bool add_event, partial_first;
  };
  const Case cases[] = {{"BTCUSDT", true, false}, {"ETHUSDT", true, true}, {"ABCUSDT", false, false}};
  for (const auto& c : cases) {
    const std::string sym = c.symbol;
    LOG_QUEUE.clear();
    const auto key = open(sym, sym + "_1", 1.35, 95.0, 110.0);
    const int64_t sl = sl_algo(key), tp = tp_order(key);
    // The price is raised to 105 only for the person's purchase and then put back, so that the add
    // has a different entry from the bot's 100 without changing the rest of the case.
    const auto was = fake_.price(sym);
    fake_.set_price(sym, 105.0);
    const Json add = *fake_.place_market_order(sym, "BUY", 0.5, false, "web_manual_1");
    if (was) fake_.set_price(sym, *was);
    EXPECT_NEAR(fake_.position_amount(sym), 1.85, 1e-12) << sym;
    if (c.add_event) feed(*fake_.order_update_of(add["orderId"].get<int64_t>()));
    ASSERT_TRUE(tracker_->get_position(key)) << sym;
    // The bot's record stays at 1.35 although the exchange now shows 1.85. An add by hand does not
    // enter the bot's quantity, whether or not its event arrived.
    EXPECT_NEAR(tracker_->get_position(key)->quantity, 1.35, 1e-12) << sym;
    // Works in both directions: the notice must appear when the event was fed and must not when it
    // was lost.
    EXPECT_EQ(notice("⚠️ Внешний ордер/исполнение обнаружен: " + sym), c.add_event) << sym;
    double part = 0;
    if (c.partial_first) {
      part = 0.4;
      fake_.fill_order(tp, 110.0, part);
      feed(*fake_.order_update_of(tp));
      ASSERT_TRUE(tracker_->get_position(key)) << sym;
      EXPECT_NEAR(tracker_->get_position(key)->quantity, 0.95, 1e-12) << sym;
    }
    fake_.fill_order(tp, 110.0);
    feed(*fake_.order_update_of(tp));
    EXPECT_FALSE(tracker_->get_position(key)) << sym;
    auto r = rows();
    ASSERT_FALSE(r.empty()) << sym;
    EXPECT_EQ(r.back().symbol.value_or(""), sym);
    EXPECT_EQ(r.back().exit_kind.value_or(""), "tp") << sym;
    // After a partial fill the row has only the last part's quantity, 0.95 here, while the net
    // below it covers the whole 1.35 in each case: 13.5 - 0.0594 - 0.054 = 13.3866.
    EXPECT_NEAR(*r.back().quantity, 1.35 - part, 1e-12) << sym;
    // Gross at the bot's entry 100, less the exit fees of its fills and its entry fee.
    EXPECT_NEAR(*r.back().pnl_net, 13.5 - 1.35 * 110 * 0.0004 - 0.04 * 1.35, 1e-6) << sym;
    // The person's 0.5 stays: external, entries blocked, the bot's stop cancelled.
    EXPECT_NEAR(fake_.position_amount(sym), 0.5, 1e-12) << sym;
    EXPECT_TRUE(tracker_->external().count(sym)) << sym;
    EXPECT_TRUE(notice("⚠️ Внешние позиции на бирже: 1 символ(ов): " + sym)) << sym;
    EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED") << sym;
  }
  EXPECT_EQ(rows().size(), 3u);
}

// The take-profit fills in two parts with both events lost while a person's own addition stays
// on the symbol: the reconciliation books each part from the exchange, the addition is not the bot's.
TEST_F(CloseTest, ReconciliationCountsTheQuantityAddedByHand) {
  const std::string sym = "ETHUSDT";
  const auto key = open(sym, sym + "_1", 1.35, 95.0, 110.0);
  const int64_t tp = tp_order(key);
  fake_.set_price(sym, 105.0);
  const Json add = *fake_.place_market_order(sym, "BUY", 0.5, false, "web_manual_1");
  // Tells the bot about the person's 0.5. The reconciliation needs this quantity to know how much
  // of the exchange's amount is its own.
  feed(*fake_.order_update_of(add["orderId"].get<int64_t>()));
  fake_.fill_order(tp, 110.0, 0.4);
  // The exchange holds 1.45 after the part. Less the person's 0.5 that leaves 0.95 for the bot, so
  // 0.4 of its 1.35 must have been closed.
  run(om_->reconcile_positions_with_exchange());
  ASSERT_TRUE(tracker_->get_position(key));
  EXPECT_NEAR(tracker_->get_position(key)->quantity, 0.95, 1e-12);
  fake_.fill_order(tp, 110.0);
  // Now the exchange holds exactly the person's 0.5. The bot's part is zero and the position is
  // closed in full, although the symbol is not flat.
  run(om_->reconcile_positions_with_exchange());
  EXPECT_FALSE(tracker_->get_position(key));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_NEAR(*r[0].pnl_net, 13.5 - 1.35 * 110 * 0.0004 - 0.04 * 1.35, 1e-6);
  EXPECT_NEAR(fake_.position_amount(sym), 0.5, 1e-12);
}

TEST_F(CloseTest, HistoryPricesAreWrittenAtTheTickPrecision) {
  struct Case {
    const char* symbol;
    double qty, tp;
  };
  // qty x price / qty in floats is off by one ulp for these.
  const Case cases[] = {{"BTCUSDT", 1.3, 100.02}, {"ETHUSDT", 0.7, 100.01}, {"ABCUSDT", 1.3, 100.07}};
  for (const auto& c : cases) {
    const auto key = open(c.symbol, std::string(c.symbol) + "_1", c.qty, 95.0, c.tp);
    fake_.fill_order(tp_order(key), c.tp);
    feed(*fake_.order_update_of(tp_order(key)));
    EXPECT_FALSE(tracker_->get_position(key)) << c.symbol;
  }
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // An exact comparison: the price written must be the same double as the one on the tick grid,
    // not just close to it.
    EXPECT_EQ(*r[i].exit_price, cases[i].tp) << cases[i].symbol;
    EXPECT_EQ(*r[i].entry_price, 100.0) << cases[i].symbol;
  }
}

TEST_F(CloseTest, StopMovesAreWholeTicksFromTheMark) {
  // Tick 0.001 around 1.0: mark - 1 tick in floats snaps to the wrong grid price here.
  set_grid(cfg_, "ABCUSDT", "0.001", "0.001", 3);
  set_grid(cfg_, "ETHUSDT", "0.001", "0.001", 3);
  const auto lng = open("ABCUSDT", "ABCUSDT_1", 10.0, 0.95, 1.2, "BUY", 1.0);
  const auto sht = open("ETHUSDT", "ETHUSDT_1", 10.0, 1.05, 0.8, "SELL", 1.0);
  // Long, request above the mark 1.002: one tick below it.
  fake_.set_price("ABCUSDT", 1.002);
  // The request of 1.01 lies above the mark, where a long's stop would trigger at once. The level
  // is counted in whole ticks from 1.002 and comes to exactly 1.001.
  EXPECT_TRUE(run(om_->protection().update_trailing_sl(lng, 1.01)));
  EXPECT_EQ(tracker_->get_position(lng)->sl_price_for_check, 1.001);
  // Short, request below the mark 1.001: one tick above it.
  fake_.set_price("ETHUSDT", 1.001);
  // The same rule mirrored: a short's stop has to lie above the mark, so one tick is added.
  EXPECT_TRUE(run(om_->protection().update_trailing_sl(sht, 0.99)));
  EXPECT_EQ(tracker_->get_position(sht)->sl_price_for_check, 1.002);
  // "Would immediately trigger": one more send a tick away from the market.
  fake_.set_price("ABCUSDT", 1.1);
  fake_.clear_requests();
  // Only the first send is refused. The second one goes a tick further from the market, 1.003
  // after 1.004, and the record must keep the price that was accepted.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2021, "Order would immediately trigger."), 1, "POST");
  EXPECT_TRUE(run(om_->protection().update_trailing_sl(lng, 1.004)));
  std::vector<std::string> sent;
  for (const auto& q : fake_.requests_to("/fapi/v1/algoOrder", "POST")) sent.push_back(q.param("triggerPrice").value_or(""));
  EXPECT_EQ(sent, (std::vector<std::string>{"1.004", "1.003"}));
  EXPECT_EQ(tracker_->get_position(lng)->sl_price_for_check, 1.003);
}

TEST_F(CloseTest, MonitorSafetyStepIsTwoWholeTicksBelowThePrice) {
  set_grid(cfg_, "ABCUSDT", "0.001", "0.001", 3);
  const auto key = open("ABCUSDT", "ABCUSDT_1", 10.0, 0.95, 1.2, "BUY", 1.0);
  // Trailing without break-even; the first rung at 0.01 R is reached, its lock (1 R) lies above
  // the price, so the stop goes two ticks below the price 1.001.
  cfg_["position_management"] = {{"trailing_stop_enabled", true},
                                 {"break_even_activation_rr", 0.01},
                                 {"trailing_rr_step", 1.0},
                                 {"breakeven", {{"enabled", false}}}};
  fake_.set_price("ABCUSDT", 1.001);
  // The risk is 0.05, so the rung at 0.01 R is reached at 1.0005, while its lock of one full R
  // would be 1.05. Any stop above the starting 0.95 ends the wait, and the exact level is checked
  // afterwards.
  run_monitor(io_, *om_, key, [&] { return tracker_->get_position(key)->sl_price_for_check > 0.95; });
  EXPECT_EQ(tracker_->get_position(key)->sl_price_for_check, 0.999);
}

TEST_F(CloseTest, ManualCloseDownScaleIsExact) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 0.2, 95.0, 110.0);
  fake_.set_price("BTCUSDT", 102.0);
  // The exchange refuses the first order once for its size, which makes the close try again with a
  // smaller quantity.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2027, "Exceeded the maximum allowable position at current leverage."),
               1, "POST");
  EXPECT_TRUE(run(om_->close_position_by_symbol("BTCUSDT")));
  std::vector<double> sent;
  for (const auto& q : fake_.requests_to("/fapi/v1/order", "POST"))
    if (q.param("type") == "MARKET") sent.push_back(std::stod(q.param("quantity").value_or("0")));
  ASSERT_GE(sent.size(), 2u);
  // The first order asks for the whole 0.2 and the second for 0.2 x 0.85 = 0.17. The 0.03 that
  // leaves has to be closed as well, since the exchange ends at exactly zero.
  EXPECT_EQ(sent[0], 0.2);
  EXPECT_EQ(sent[1], 0.17);  // 0.2 x 0.85, not 0.169
  EXPECT_FALSE(tracker_->get_position(key));
  EXPECT_EQ(fake_.position_amount("BTCUSDT"), 0.0);
}

namespace {

// The close finalization built alone from what it names: a session on the fake exchange, a book,
// the tracker, the operator notices, and the voice and photo as the test's lambdas.
class CloseAloneTest : public ::testing::Test {
 protected:
  // Puts the close logic together without an order manager. The voice and photo lambdas write to
  // lists of this fixture, so a test can count what would have been sent.
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    dir_ = qb::testing::fresh_test_dir("qb_close_alone");
    fake_.set_price("BTCUSDT", 110.0);
    cfg_ = Json{{"transaction_costs", {{"commission_rate", 0.0004}}},
                {"symbol_info", {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    tracker_ = std::make_unique<PositionTracker>(cfg_, log_.logger, clock_);
    session_ = qb::testing::alone_session(cfg_, clock_, log_.logger);
    notices_ = qb::testing::alone_notices(cfg_, clock_, log_.logger);
    CloseManager::Deps d;
    // Fills in the common dependencies first. The ones the tests look at are set by name after it.
    qb::testing::give_alone(d, cfg_, clock_, log_.logger);
    // The tracker is passed as a function, so it is looked up at the time of use, while the
    // session, book and notices are plain pointers.
    d.tracker = [this] { return tracker_.get(); };
    d.session = session_.get();
    d.book = &book_;
    d.notices = notices_.get();
    d.say_trade_close = [this](const std::string& symbol, double pnl) { said_.emplace_back(symbol, pnl); };
    d.send_photo_main = [this](const std::string& path, const std::string&) -> boost::asio::awaitable<void> {
      photos_.push_back(path);
      co_return;
    };
    CloseManager::Settings st;
    st.trade_history_path = dir_ / "history.csv";
    closes_ = std::make_unique<CloseManager>(std::move(d), st);
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    // The session's client is closed while the session and the io_context still exist, and the
    // fake exchange goes only after that.
    run(session_->_close_shared_client());
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
    fs::remove_all(dir_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }

  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  fs::path dir_;
  qb::testing::LogCapture log_{"close_alone"};
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<OperatorNotices> notices_;
  PositionBook book_;
  // Holds pointers to the session, notices and book, so it is declared after them and destroyed
  // before them.
  std::unique_ptr<CloseManager> closes_;
  std::vector<std::pair<std::string, double>> said_;
  std::vector<std::string> photos_;
};

}  // namespace

// A partial close keeps the rest with its booked part; the full close writes one history row
// for both, says the net once and removes the position.
TEST_F(CloseAloneTest, PartialThenFullCloseBookOneRowAndOneVoice) {
  PositionOpenArgs a;
  a.entry_time = Json(to_epoch_seconds(clock_.now()) - 600);
  a.commission_entry = 0.04;
  a.sl_price_for_check = 95.0;
  a.tp_price_for_check = 110.0;
  ASSERT_TRUE(tracker_->add_position("BTCUSDT_1", "BUY", 1.0, 100.0, a));
  // The exchange amount is set by hand to what a partial close of 0.4 leaves, because this test
  // calls the finalization directly and no order is filled.
  fake_.set_position("BTCUSDT", 0.6, 100.0);  // the exchange after the partial close
  // The last argument tells whether the position is closed in full. With false the part is added
  // to the record and neither a row nor a voice message follows.
  run(closes_->_finalize_position_from_order_fill("BTCUSDT_1", "BTCUSDT", 0.4, 110.0, clock_.now(), "TP hit", std::nullopt,
                                                  false));
  const PositionRecord* r = tracker_->get_position("BTCUSDT_1");
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->quantity, 0.6, 1e-12);
  EXPECT_NEAR(r->realized_partial_gross, 4.0, 1e-9);
  EXPECT_DOUBLE_EQ(r->last_partial_exit_price, 110.0);
  EXPECT_TRUE(r->last_partial_exit_time.has_value());
  // The mark that a finalization is running must be down again, so that the full close below
  // starts from a free record.
  EXPECT_FALSE(r->finalize_inflight);
  EXPECT_TRUE(said_.empty());
  fake_.set_position("BTCUSDT", 0.0, 100.0);
  run(closes_->_finalize_position_from_order_fill("BTCUSDT_1", "BTCUSDT", 0.6, 110.0, clock_.now(), "TP hit", std::nullopt,
                                                  true));
  EXPECT_FALSE(tracker_->get_position("BTCUSDT_1"));
  const auto rows = _robust_read_history(dir_ / "history.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exit_kind.value_or(""), "tp");
  // The row covers both parts: gross 4 + 6, one entry fee of 0.04 and exit fees of 0.0004 x 110 on
  // the full 1.0, which gives 9.916.
  EXPECT_NEAR(*rows[0].pnl_net, 10.0 - 0.04 - 0.0004 * 110.0, 1e-6);
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0].first, "BTCUSDT");
  // The spoken net is the total that the row has, including the earlier part, and not just the
  // gain of the last fill.
  EXPECT_NEAR(said_[0].second, *rows[0].pnl_net, 1e-6);
  EXPECT_TRUE(photos_.empty());  // no chart asked for
}
