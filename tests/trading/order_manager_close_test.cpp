// Position lifecycle against the fake exchange: user-stream fills to closed trades, the close
// finalization, cancels, fee conversion and fill collection.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/runtime_folders.hpp"
#include "market/client.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/order_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <unistd.h>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::FakeExchangeOptions;
using qb::fakes::ScriptedReply;
namespace fs = std::filesystem;

namespace {

// Runs an OrderManager against an in-process exchange on a manual clock. open() sets up a position
// in three places that must agree: the fake's position, the tracker and the protective orders. A
// test then fills an order on the fake and feed() hands the resulting event to the manager, whose
// effects are read back through the tracker, the history file, the chart folder and the notice
// queue.
class CloseTest : public ::testing::Test {
 protected:
  // make_opts() stores the address of clock_, so clock_ has to be declared ahead of fake_: members
  // are built in declaration order, whatever an initializer list says.
  CloseTest() : fake_(make_opts(clock_)) {}
  static FakeExchangeOptions make_opts(ManualClock& c) {
    FakeExchangeOptions o;
    o.clock = &c;
    return o;
  }
  void SetUp() override {
    // Cleared before fake_.install_env() further down, so a key or testnet flag set in the
    // developer's shell can't decide how the client is built.
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_KEY", "BINANCE_API_SECRET", "BINANCE_TESTNET", "BINANCE_TLD"})
      ::unsetenv(v);
    set_dotenv_loader(nullptr);
    reset_binance_client_state_for_tests();
    FuturesClientOptions base;
    base.clock = &clock_;
    set_binance_client_base_options(base);
    fake_.start();
    fake_.install_env();
    // Process id and test name together keep parallel runs apart; remove_all() then clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("qb_om_close_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folders_ = std::make_unique<qb::testing::ScopedRuntimeFolders>(dir_);
    logger_ = std::make_shared<spdlog::logger>("om_close", std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_));
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%l %v");
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"transaction_costs", {{"commission_rate", 0.0004}}},
                {"symbol_performance", {{"enabled", true}, {"state_file", (dir_ / "perf.json").string()}}},
                {"chart_settings", {{"enabled", true}, {"when", "both"}, {"charts_directory", (dir_ / "charts").string()}}},
                {"symbol_info",
                 {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}},
                  {"ETHUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}},
                  {"ABCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    for (const char* s : {"BTCUSDT", "ETHUSDT", "ABCUSDT"}) {
      fake_.set_price(s, 100.0);
      // Bars begin three hours before the clock, early enough to hold the entry that open() dates
      // 600 seconds back.
      fake_.set_klines(s, "1m", FakeExchange::generate_klines("1m", clock_.now_ms() - 3 * 3600 * 1000LL, 400, 100.0));
    }
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    perf_ = std::make_unique<SymbolPerformanceManager>(cfg_, logger_, clock_);
    // The manager works with plain pointers to the tracker, the configuration and the performance
    // manager, so all three must outlive it. That is why om_ is declared last and reset early in
    // TearDown().
    om_ = std::make_unique<OrderManager>(nullptr, tracker_.get(), &cfg_, logger_, false, nullptr, nullptr, perf_.get());
    om_->set_clock(clock_);
    om_->trade_history_path = dir_ / "history.csv";
    // The queue is shared by the whole process, so a notice from an earlier test could otherwise
    // satisfy notice().
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    if (om_) run(om_->_close_shared_client());
    om_.reset();
    run(close_binance_client());
    reset_binance_client_state_for_tests();
    // Drops the base options that point at clock_, which dies with this fixture.
    set_binance_client_base_options({});
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_API_SECRET", "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL"})
      ::unsetenv(v);
    folders_.reset();
    fs::remove_all(dir_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    // A context that ran out of work stays stopped, and run() would return at once without this
    // restart. fut.get() then hands back the result or rethrows what the coroutine threw.
    io_.restart();
    io_.run();
    return fut.get();
  }
  // A filled entry of `qty` at 100 with its stop (algo) and take-profit (LIMIT) placed.
  std::string open(const std::string& symbol, const std::string& key, double qty, double sl, double tp,
                   const std::string& side = "BUY") {
    // A signed change on top of what the fake already holds: BUY 1.0 on a flat symbol gives +1,
    // SELL gives -1, and two entries on one symbol add up.
    fake_.set_position(symbol, fake_.position_amount(symbol) + (side == "BUY" ? qty : -qty), 100.0);
    PositionOpenArgs a;
    a.entry_time = Json(to_epoch_seconds(clock_.now()) - 600);
    // The entry fee at the configured rate: 100 x qty x 0.0004 = 0.04 x qty.
    a.commission_entry = 0.04 * qty;
    a.sl_price_for_check = sl;
    a.tp_price_for_check = tp;
    EXPECT_TRUE(tracker_->add_position(key, side, qty, 100.0, a));
    const std::string base = "QK_" + key;
    auto ids = run(om_->_place_tp_sl_orders(nullptr, symbol, side, lifecycle_qty(qty), std::to_string(sl),
                                            std::to_string(tp), base, base + "S", base + "T", key));
    EXPECT_TRUE(ids.sl_id && ids.tp_id);
    // The ids have to be in the tracker before a test fills anything, because tp_order() and
    // sl_algo() read them from there.
    tracker_->update_sl_tp_ids(key, *ids.sl_id, *ids.tp_id);
    tracker_->update_position_field(key, "sl_cid", base + "S");
    tracker_->update_position_field(key, "tp_cid", base + "T");
    tracker_->update_position_field(key, "entry_tf", "5m");
    return key;
  }
  // Stream formatting drops trailing zeros, giving "1" for 1.0 where std::to_string would give
  // "1.000000".
  static std::string lifecycle_qty(double q) {
    std::ostringstream s;
    s << q;
    return s.str();
  }
  void feed(const Json& ev) { run(om_->handle_user_update(ev)); }
  std::vector<TradeHistoryRow> rows() {
    if (!fs::exists(dir_ / "history.csv")) return {};
    return _robust_read_history(dir_ / "history.csv");
  }
  int64_t tp_order(const std::string& key) { return *tracker_->get_position(key)->tp_id; }
  int64_t sl_algo(const std::string& key) { return *tracker_->get_position(key)->sl_id; }
  bool notice(const std::string& part) {
    for (const auto& l : LOG_QUEUE.snapshot())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::size_t charts() {
    std::size_t n = 0;
    if (fs::exists(dir_ / "charts"))
      for (const auto& e : fs::directory_iterator(dir_ / "charts")) n += e.path().extension() == ".png";
    return n;
  }

  ManualClock clock_;
  FakeExchange fake_;
  boost::asio::io_context io_;
  fs::path dir_;
  std::unique_ptr<qb::testing::ScopedRuntimeFolders> folders_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<SymbolPerformanceManager> perf_;
  std::unique_ptr<OrderManager> om_;
};

TEST_F(CloseTest, TakeProfitFillBooksOneTradeWithFeesPerformanceAndChart) {
  const auto key = open("BTCUSDT", "BTCUSDT_1", 1.0, 95.0, 110.0);
  // Read now, because sl_algo() looks the position up in the tracker and the close removes it.
  const int64_t sl = sl_algo(key);
  auto filled = fake_.fill_order(tp_order(key), 110.0);
  ASSERT_TRUE(filled);
  const Json ev = *fake_.order_update_of(tp_order(key));
  feed(ev);
  feed(ev);  // the same event again
  EXPECT_FALSE(tracker_->get_position(key));
  auto r = rows();
  // One row after two feeds: a repeated event must not book the trade twice.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_EQ(r[0].reason.value_or(""), "TP hit");
  EXPECT_NEAR(*r[0].exit_price, 110.0, 1e-9);
  // gross 10, exit fee 110 x 0.0004 (the fake's trade commission), entry fee 0.04
  EXPECT_NEAR(*r[0].pnl_net, 10.0 - 0.044 - 0.04, 1e-6);
  EXPECT_NEAR(*r[0].quantity, 1.0, 1e-12);
  EXPECT_EQ(charts(), 1u);
  EXPECT_TRUE(notice("🎯 Закрыта позиция 🟢"));
  const auto stats = perf_->get_all_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->second.total_trades, 1);
  // The stop of the closed position is cancelled.
  EXPECT_EQ(fake_.algo_order(sl)->value("algoStatus", ""), "CANCELED");
}

}  // namespace
