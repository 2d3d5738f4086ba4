#include "trading/order_manager.hpp"

#include "config/config.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/runtime_folders.hpp"
#include "market/client.hpp"
#include "market/websocket.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TradeIntentPlan simple_plan() {
  TradeIntentPlan p;
  p.symbol = "BTCUSDT";
  p.side = "BUY";
  p.qty = 1.0;
  return p;
}

// Captures what a logger writes.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  explicit LogCapture(const std::string& name) : logger(qb::testing::string_logger(name, out)) {}
  std::string text() {
    logger->flush();
    return out.str();
  }
  std::size_t count(const std::string& part) {
    std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
    return n;
  }
};

class OrderManagerFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_om");
    folders_.emplace(dir_ / "folders");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    folders_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_, old_cwd_;
  std::optional<qb::testing::ScopedRuntimeFolders> folders_;
};

}  // namespace

TEST_F(OrderManagerFrameTest, EmptyConfigurationGivesEveryDefault) {
  Json cfg = Json::object();
  LogCapture log("om_defaults");
  OrderManager om(nullptr, nullptr, &cfg, log.logger);
  EXPECT_EQ(om.max_open_orders_global, 20);
  EXPECT_EQ(om.max_orders_per_coin, 10);
  EXPECT_EQ(om.closeall_concurrency, 3);
  EXPECT_EQ(om.default_recv_window_ms, 5000);
  EXPECT_EQ(om._timestamp_offset_ms, 0);
  EXPECT_EQ(om._rest_client, nullptr);
  EXPECT_EQ(om.symbol_open_cooldown_sec, 20);
  EXPECT_FALSE(om.allow_pyramiding);
  EXPECT_DOUBLE_EQ(om._external_block_warning_interval_sec, 300.0);
  EXPECT_TRUE(om.rejected_signal_observer->settings.enabled);
  EXPECT_EQ(om.rejected_signal_observer->settings.horizon_minutes, 180);
  EXPECT_EQ(om.rejected_signal_observer->settings.eval_interval_sec, 60);
  EXPECT_EQ(om.rejected_signal_observer->settings.max_pending, 500);
  EXPECT_EQ(om.rejected_signal_observer->settings.max_eval_per_tick, 6);
  EXPECT_EQ(om.rejected_signal_observer->settings.storage_file, "data/rejected_signal_observer.json");
  EXPECT_TRUE(om._order_to_position.empty());
  EXPECT_TRUE(om._pending_orders_by_id.empty());
  EXPECT_TRUE(om._pending_orders_by_cid.empty());
  EXPECT_EQ(om.order_price_validation, Json::object());
  EXPECT_FALSE(om.is_backtest);
  ASSERT_TRUE(om.intent_store);
  EXPECT_EQ(om.intent_store->db_path(), fs::path("trade_history/trade_intents.sqlite3"));
  EXPECT_TRUE(fs::is_directory(dir_ / "trade_history"));
  EXPECT_EQ(log.count("[CONFIG] orders.symbol_open_cooldown_sec is missing; using default=20"), 1u);
  EXPECT_EQ(log.count("[CONFIG] orders.allow_pyramiding is missing; using default=False"), 1u);
  EXPECT_NE(om.config, &cfg);  // an empty mapping is replaced by one of the manager's own
  EXPECT_TRUE(om.cfg().empty());
  EXPECT_EQ(om.logger, log.logger);
}

TEST_F(OrderManagerFrameTest, NoConfigurationUsesTheProcessWideOne) {
  Json saved = CONFIG();
  CONFIG() = Json{{"max_orders_per_coin", 7}, {"runtime", {{"intent_db_path", "j/x.sqlite3"}}}};
  {
    OrderManager om(nullptr, nullptr);
    EXPECT_EQ(om.max_orders_per_coin, 7);
    EXPECT_EQ(om.config, &CONFIG());
    EXPECT_EQ(om.intent_store->db_path(), fs::path("j/x.sqlite3"));
    EXPECT_EQ(om.logger->name(), "OrderManager");
  }
  CONFIG() = saved;
}

TEST_F(OrderManagerFrameTest, OrdersSectionReading) {
  struct Case {
    Json value;
    int64_t want;
  } cases[] = {{-5, 0}, {"abc", 20}, {7.9, 7}, {"12", 12}, {nullptr, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json cfg{{"orders", {{"symbol_open_cooldown_sec", c.value}, {"allow_pyramiding", "yes"}}}};
    OrderManager om(nullptr, nullptr, &cfg);
    EXPECT_EQ(om.symbol_open_cooldown_sec, c.want);
    EXPECT_TRUE(om.allow_pyramiding);
  }
  Json odd{{"orders", "not a mapping"}};
  OrderManager om(nullptr, nullptr, &odd);
  EXPECT_EQ(om.symbol_open_cooldown_sec, 20);
}

TEST_F(OrderManagerFrameTest, ObserverFloors) {
  Json cfg{{"ai_assistant",
            {{"trade_guard",
              {{"rejected_signal_observer",
                {{"enabled", false}, {"horizon_minutes", 5}, {"eval_interval_sec", 1}, {"max_pending", 10},
                 {"max_eval_per_tick", 0}, {"storage_file", "obs.json"}}}}}}}};
  OrderManager om(nullptr, nullptr, &cfg);
  EXPECT_FALSE(om.rejected_signal_observer->settings.enabled);
  EXPECT_EQ(om.rejected_signal_observer->settings.horizon_minutes, 10);
  EXPECT_EQ(om.rejected_signal_observer->settings.eval_interval_sec, 10);
  EXPECT_EQ(om.rejected_signal_observer->settings.max_pending, 50);
  EXPECT_EQ(om.rejected_signal_observer->settings.max_eval_per_tick, 1);
  EXPECT_EQ(om.rejected_signal_observer->settings.storage_file, "obs.json");
}

TEST_F(OrderManagerFrameTest, TopLevelLimits) {
  Json good{{"max_open_orders_global", "30"}, {"max_orders_per_coin", 2.7}, {"default_recv_window_ms", 7000}};
  OrderManager om(nullptr, nullptr, &good);
  EXPECT_EQ(om.max_open_orders_global, 30);
  EXPECT_EQ(om.max_orders_per_coin, 2);
  EXPECT_EQ(om.default_recv_window_ms, 7000);
  for (const char* key : {"max_open_orders_global", "max_orders_per_coin", "closeall_concurrency", "default_recv_window_ms"}) {
    Json bad{{key, "lots"}};
    EXPECT_THROW(OrderManager(nullptr, nullptr, &bad), std::invalid_argument) << key;
  }
}

TEST_F(OrderManagerFrameTest, ReplacingConfigKeepsConstructionValues) {
  Json first{{"max_open_orders_global", 5}, {"orders", {{"symbol_open_cooldown_sec", 3}}}};
  Json second{{"max_open_orders_global", 50}, {"orders", {{"symbol_open_cooldown_sec", 30}}}, {"marker", 1}};
  OrderManager om(nullptr, nullptr, &first);
  om.config = &second;
  EXPECT_EQ(om.cfg()["marker"], 1);
  EXPECT_EQ(om.max_open_orders_global, 5);
  EXPECT_EQ(om.symbol_open_cooldown_sec, 3);
}

TEST_F(OrderManagerFrameTest, BrokenJournalIsLoggedAndManagerWorks) {
  { std::ofstream("blocker") << "x"; }
  Json cfg{{"runtime", {{"intent_db_path", "blocker/sub/j.sqlite3"}}}};
  LogCapture log("om_intent");
  OrderManager om(nullptr, nullptr, &cfg, log.logger);
  EXPECT_EQ(om.intent_store, nullptr);
  EXPECT_EQ(log.count("[INTENT] init failed:"), 1u);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, om._intent_create(simple_plan()), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(fut.get());
}

TEST_F(OrderManagerFrameTest, JournalFailuresAreNotRaisedAndBacktestsWriteNothing) {
  Json cfg{{"runtime", {{"intent_db_path", "trade_history/j.sqlite3"}}}};
  {
    OrderManager bt(nullptr, nullptr, &cfg, nullptr, true);
    EXPECT_EQ(bt.intent_store, nullptr);  // a backtest never opens the live journal
    EXPECT_FALSE(fs::exists(dir_ / "trade_history"));
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(io, bt._intent_create(simple_plan()), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, bt._intent_op("init", [](TradeIntentStore& s) { return s.init(); }),
                                   boost::asio::use_future);
    io.run();
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_FALSE(fs::exists(dir_ / "trade_history" / "j.sqlite3"));
  }
  {
    LogCapture log("om_intent_fail");
    OrderManager om(nullptr, nullptr, &cfg, log.logger);
    fs::create_directories(dir_ / "trade_history" / "j.sqlite3");  // a folder where the file should be
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(io, om._intent_create(simple_plan()), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, om._intent_op("init", [](TradeIntentStore& s) { return s.init(); }),
                                   boost::asio::use_future);
    io.run();
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_GE(log.count("[INTENT] create_intent failed:"), 1u);
    EXPECT_GE(log.count("[INTENT] init failed:"), 1u);
  }
}

// With the monotonic clock still at zero, a key that was never logged passes once.
TEST(OrderManagerThrottle, NeverLoggedKeyIsDueAtClockZero) {
  struct ZeroClock : Clock {
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
    boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration) override { co_return; }
  } clock;
  const std::string k = "zero-clock-" + std::to_string(::getpid());
  EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k, 300.0, clock));
  EXPECT_FALSE(OrderManager::_should_emit_throttled_log(k, 300.0, clock));
}

TEST(OrderManagerThrottle, Gate) {
  ManualClock clock;
  clock.advance(1000s);
  const std::string k1 = "external-position:BTCUSDT-" + std::to_string(::getpid());
  const std::string k2 = "external-position:ETHUSDT-" + std::to_string(::getpid());
  EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k1, 300.0, clock));
  EXPECT_FALSE(OrderManager::_should_emit_throttled_log(k1, 300.0, clock));
  EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k2, 300.0, clock));
  clock.advance(299s);
  EXPECT_FALSE(OrderManager::_should_emit_throttled_log(k1, 300.0, clock));
  clock.advance(1s);
  EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k1, 300.0, clock));
  for (const Json& interval : {Json(0), Json(-5), Json("soon")}) {
    EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k1, interval, clock));
    EXPECT_TRUE(OrderManager::_should_emit_throttled_log(k1, interval, clock));
  }
  EXPECT_FALSE(OrderManager::_should_emit_throttled_log(k1, 300.0, clock));  // 0 recorded nothing
}

// ---- exchange session and dispatcher against the fake ---------------------------------------------------

namespace {

class OrderManagerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("BTCUSDT", 65000.0);
    dir_ = qb::testing::fresh_test_dir("qb_om");
    folders_.emplace(dir_ / "folders");
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}}};
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, log_.logger);
    om_->set_clock(clock_);
  }
  void TearDown() override {
    if (om_) run(om_->_close_shared_client());
    om_.reset();
    run(close_binance_client());
    exchange_.reset();
    folders_.reset();
    fs::remove_all(dir_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  Json call(const std::string& name, Json params = Json::object()) { return run(om_->_rest_call_by_name(name, params)); }
  ExchangeApiError call_error(const std::string& name, Json params = Json::object()) {
    try {
      call(name, std::move(params));
    } catch (const ExchangeApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no ExchangeApiError from " << name;
    return ExchangeApiError("none");
  }
  std::shared_ptr<FuturesClient> om_client() { return run(om_->_ensure_client()); }

  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  LogCapture log_{"om_exchange"};
  fs::path dir_;
  std::optional<qb::testing::ScopedRuntimeFolders> folders_;
  Json cfg_;
  std::unique_ptr<OrderManager> om_;
};

}  // namespace

TEST_F(OrderManagerExchangeTest, ConcurrentFirstCallsShareOneClientAndOneSync) {
  std::vector<std::shared_ptr<FuturesClient>> got(6);
  for (int i = 0; i < 6; ++i)
    boost::asio::co_spawn(
        io_, [this, &got, i]() -> boost::asio::awaitable<void> { got[i] = co_await om_->_ensure_client(); },
        boost::asio::detached);
  io_.run();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(got[0], current_binance_client());
  EXPECT_EQ(om_->client, got[0]);
  EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 1u);
}

TEST_F(OrderManagerExchangeTest, FirstMeasurementIsTakenWhole) {
  fake_.set_server_time_offset_ms(-2000);  // the local clock runs 2 s fast
  auto c = om_client();
  EXPECT_EQ(om_->_timestamp_offset_ms, -2000);
  EXPECT_EQ(c->timestamp_offset_ms(), -2000);
  EXPECT_EQ(log_.count("[TIME_SYNC] server="), 1u);
  EXPECT_NE(log_.text().find("| offset=-2000 ms"), std::string::npos);
  // Signed requests then fall inside the window at once.
  call("futures_account");
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
}

TEST_F(OrderManagerExchangeTest, LaterMeasurementsAreSmoothed) {
  fake_.set_server_time_offset_ms(1000);
  auto c = om_client();
  EXPECT_EQ(om_->_timestamp_offset_ms, 1000);
  fake_.set_server_time_offset_ms(2000);
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, 1300);
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, 1510);
  fake_.set_server_time_offset_ms(1510 + 10000);  // exactly 10 s away: taken as it is
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, 11510);
  fake_.set_server_time_offset_ms(-12000);
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, -12000);
}

TEST_F(OrderManagerExchangeTest, BadServerTimeKeepsTheOffset) {
  auto c = om_client();
  om_->_timestamp_offset_ms = 77;
  fake_.add_route("GET", "/fapi/v1/time", [](const net::ServerRequest&, FakeExchange&) {
    return FakeExchange::json_response(Json{{"serverTime", 0}});
  });
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, 77);
  EXPECT_NE(log_.text().find("[TIME_SYNC] failed: Unexpected server time payload: {\"serverTime\":0}"), std::string::npos);
  c->remove_operation("futures_time");
  run(om_->_sync_server_time(c));
  EXPECT_EQ(om_->_timestamp_offset_ms, 77);
  EXPECT_NE(log_.text().find("[TIME_SYNC] failed: client has no get_server_time()"), std::string::npos);
  EXPECT_EQ(om_->_rest_client, c);
}

TEST_F(OrderManagerExchangeTest, OutOfRangeServerTimeIsMalformed) {
  auto c = om_client();
  om_->_timestamp_offset_ms = 77;
  for (const char* body : {R"({"serverTime":1e300})", R"({"serverTime":20000000000000000000})",
                           R"({"serverTime":9000000000000000000})", R"({"serverTime":-1.5e19})"}) {
    fake_.clear_scripts();
    ScriptedReply r;
    r.status = 200;
    r.body = body;
    fake_.script("/fapi/v1/time", r);
    run(om_->_sync_server_time(c));
    EXPECT_EQ(om_->_timestamp_offset_ms, 77) << body;
  }
  const std::string text = log_.text();
  std::size_t failed = 0;
  for (auto p = text.find("[TIME_SYNC] failed: Unexpected server time payload"); p != std::string::npos;
       p = text.find("[TIME_SYNC] failed: Unexpected server time payload", p + 1))
    ++failed;
  EXPECT_EQ(failed, 4u);
}

TEST_F(OrderManagerExchangeTest, OwnClientWhenTheSharedOneIsUnavailable) {
  ::unsetenv("BINANCE_API_SECRET");
  cfg_["env"] = Json{{"binance", {{"api_key", fake_.api_key()}, {"api_secret", fake_.api_secret()}, {"base_url", fake_.http_base()}}}};
  auto c = om_client();
  EXPECT_EQ(current_binance_client(), nullptr);
  EXPECT_EQ(c->futures_base_url(), fake_.http_base());
  EXPECT_TRUE(call("futures_account_balance").is_array());
}

TEST_F(OrderManagerExchangeTest, SharedClientPreferenceAndClose) {
  auto c = om_client();
  om_->_rest_client.reset();
  om_->_shared_client = c;
  run(close_binance_client());  // the process-wide reference is gone; the object is closed
  auto other = std::make_shared<FuturesClient>(io_.get_executor(), FuturesClientOptions{});
  om_->_shared_client = other;
  EXPECT_EQ(run(om_->_ensure_shared_client()), other);
  EXPECT_EQ(om_->_rest_client, other);
  EXPECT_EQ(current_binance_client(), nullptr);  // _ensure_client was not needed
  run(om_->_close_shared_client());
  EXPECT_EQ(om_->_rest_client, nullptr);
  EXPECT_EQ(om_->_shared_client, nullptr);
  EXPECT_TRUE(other->session_closed());
  EXPECT_EQ(om_->client, c);
  EXPECT_NO_THROW(run(om_->_close_shared_client()));
}

TEST_F(OrderManagerExchangeTest, ReceiveWindowIsAddedWhereAccepted) {
  call("futures_account");
  call("futures_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 2}, {"__internal_marker", 1}});
  EXPECT_EQ(fake_.requests_to("/fapi/v2/account").at(0).param("recvWindow"), "5000");
  auto k = fake_.requests_to("/fapi/v1/klines").at(0);
  EXPECT_FALSE(k.has_param("recvWindow"));
  EXPECT_FALSE(k.has_param("__internal_marker"));
  call("futures_account", {{"recvWindow", 3000}});
  EXPECT_EQ(fake_.requests_to("/fapi/v2/account").at(1).param("recvWindow"), "3000");
}

TEST_F(OrderManagerExchangeTest, AliasesAndRawEndpoints) {
  auto c = om_client();
  c->remove_operation("futures_user_trades");
  c->add_operation("futures_my_trades", *FuturesClient(io_.get_executor(), {}).find_operation("futures_account"));
  call("futures_user_trades");
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 1u);

  c->remove_operation("futures_open_algo_orders");
  om_->_timestamp_offset_ms = -700;
  const int64_t now = clock_.now_ms();
  call("futures_open_algo_orders", {{"symbol", "BTCUSDT"}});
  auto r = fake_.requests_to("/fapi/v1/openAlgoOrders", "GET").at(0);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_EQ(r.param("recvWindow"), "5000");
  EXPECT_EQ(r.param("timestamp"), std::to_string(now - 700));

  try {
    call("futures_frobnicate");
    FAIL();
  } catch (const UnknownOperationError& e) {
    EXPECT_STREQ(e.what(), "REST client has no method for 'futures_frobnicate' (tried: futures_frobnicate)");
  }
  c->remove_operation("futures_klines");
  try {
    call("futures_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}});
    FAIL();
  } catch (const UnknownOperationError& e) {
    EXPECT_STREQ(e.what(), "REST client has no method for 'futures_klines' (tried: futures_klines, futures_klines, futures_get_klines)");
  }
}

TEST_F(OrderManagerExchangeTest, ConditionalOrderFallsBackToTheAlgoEndpoint) {
  const std::string cid40 = "QK_BTCUSDT_B_1718000000000_6500S_ABCDEFG";
  ASSERT_EQ(cid40.size(), 40u);
  Json answer = call("futures_create_order", {{"symbol", "BTCUSDT"},
                                              {"side", "SELL"},
                                              {"type", "stop_market"},
                                              {"quantity", "0.010"},
                                              {"stopPrice", 101.5},
                                              {"price", "101.0"},
                                              {"timeInForce", "GTC"},
                                              {"newOrderRespType", "RESULT"},
                                              {"workingType", "LAST_PRICE"},
                                              {"reduceOnly", true},
                                              {"newClientOrderId", cid40}});
  EXPECT_EQ(answer["algoStatus"], "NEW");
  EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
  auto r = fake_.requests_to("/fapi/v1/algoOrder", "POST").at(0);
  EXPECT_EQ(r.param("algoType"), "CONDITIONAL");
  EXPECT_EQ(r.param("triggerPrice"), "101.5");
  EXPECT_EQ(r.param("workingType"), "CONTRACT_PRICE");
  EXPECT_EQ(r.param("reduceOnly"), "true");
  EXPECT_EQ(r.param("clientAlgoId"), cid40.substr(0, 36));
  EXPECT_EQ(r.param("recvWindow"), "5000");
  for (const char* gone : {"price", "timeInForce", "newOrderRespType", "stopPrice", "newClientOrderId", "__internal_algo_fallback"})
    EXPECT_FALSE(r.has_param(gone)) << gone;
  auto algo = fake_.algo_order_by_client_id(cid40.substr(0, 36));
  ASSERT_TRUE(algo);
  EXPECT_EQ((*algo)["orderType"], "STOP_MARKET");
}

TEST_F(OrderManagerExchangeTest, AlgoPayloadMapping) {
  struct Case {
    Json in;
    Json expect;  // keys that must have these values (null: absent)
  } cases[] = {
      {{{"type", "STOP_MARKET"}, {"stopPrice", "1"}, {"workingType", "mark_price"}, {"priceProtect", "yes"}},
       {{"triggerPrice", "1"}, {"workingType", "MARK_PRICE"}, {"priceProtect", "TRUE"}, {"stopPrice", nullptr}}},
      {{{"type", "STOP_MARKET"}, {"stopPrice", "1"}, {"triggerPrice", "2"}, {"priceProtect", false}, {"reduceOnly", "0"}},
       {{"triggerPrice", "2"}, {"stopPrice", "1"}, {"workingType", "CONTRACT_PRICE"}, {"priceProtect", "FALSE"}, {"reduceOnly", "false"}}},
      {{{"type", "TAKE_PROFIT_MARKET"}, {"clientOrderId", "abc"}, {"workingType", "weird"}},
       {{"clientAlgoId", "abc"}, {"clientOrderId", nullptr}, {"workingType", "CONTRACT_PRICE"}, {"reduceOnly", nullptr}}},
      {{{"type", "STOP"}, {"newClientOrderId", "n1"}, {"clientOrderId", "c1"}},
       {{"clientAlgoId", "n1"}, {"clientOrderId", "c1"}, {"newClientOrderId", nullptr}}},
      {{{"type", "STOP"}, {"newClientOrderId", ""}}, {{"clientAlgoId", nullptr}, {"algoType", "CONDITIONAL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    Json out = OrderManager::_build_algo_order_payload(c.in);
    for (const auto& [k, v] : c.expect.items()) {
      if (v.is_null()) EXPECT_FALSE(out.contains(k)) << k;
      else EXPECT_EQ(out.value(k, Json()), v) << k;
    }
    EXPECT_EQ(out["algoType"], "CONDITIONAL");
  }
}

TEST_F(OrderManagerExchangeTest, Minus4120IsRaisedWhereNoFallbackApplies) {
  fake_.script("/fapi/v1/order", ScriptedReply::error(-4120, "Order type not supported for this endpoint."), 1, "POST");
  EXPECT_EQ(call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"},
                                                {"quantity", "1"}, {"price", "1"}, {"timeInForce", "GTC"}}).code, -4120);
  fake_.script("/fapi/v1/order", ScriptedReply::error(-4120, "Order type not supported for this endpoint."), 1, "DELETE");
  EXPECT_EQ(call_error("futures_cancel_order", {{"symbol", "BTCUSDT"}, {"orderId", 1}}).code, -4120);
  // The algo request fails: the caller sees the order request's -4120.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-1111, "Precision is over the maximum defined for this asset."));
  ExchangeApiError e = call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                                           {"quantity", "0.01"}, {"stopPrice", "64000"}});
  EXPECT_EQ(e.code, -4120);
  EXPECT_EQ(fake_.count("/fapi/v1/algoOrder", "POST"), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/algoOrder"), 1u);
  // Except "would immediately trigger": that is the order's own refusal and reaches the caller.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2021, "Order would immediately trigger."));
  ExchangeApiError t = call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                                           {"quantity", "0.01"}, {"stopPrice", "64000"}});
  EXPECT_EQ(t.code, -2021);
}

TEST_F(OrderManagerExchangeTest, ClockErrorSyncsOnceAndRetriesOnce) {
  om_client();
  const std::size_t syncs = fake_.count("/fapi/v1/time");
  clock_.clear_sleeps();
  fake_.script("/fapi/v2/account", ScriptedReply::error(-1021, "Timestamp for this request is outside of the recvWindow."));
  call("futures_account");
  EXPECT_EQ(fake_.count("/fapi/v1/time"), syncs + 1);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::steady_clock::duration>{150ms}));
  EXPECT_EQ(log_.count("[REST] -1021 → sync time and retry once…"), 1u);

  fake_.script("/fapi/v2/account", ScriptedReply::error(-1021, "Timestamp for this request was 1000ms ahead of the server's time."), 2);
  EXPECT_EQ(call_error("futures_account").code, -1021);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 4u);
}

TEST_F(OrderManagerExchangeTest, ResyncedOffsetGoesIntoTheRetry) {
  om_client();  // first sync: offset 0
  fake_.set_server_time_offset_ms(-3000);
  const int64_t before = clock_.now_ms();
  // The resync after a clock error takes its measurement whole, so the retry lands in the window.
  EXPECT_TRUE(call("futures_account").is_object());
  EXPECT_EQ(om_->_timestamp_offset_ms, -3000);
  auto retry = fake_.requests_to("/fapi/v2/account").at(1);
  EXPECT_EQ(std::stoll(*retry.param("timestamp")), before + 150 - 3000);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 2u);
  // Periodic measurements are still smoothed.
  fake_.set_server_time_offset_ms(-2000);
  run(om_->_sync_server_time(om_client()));
  EXPECT_EQ(om_->_timestamp_offset_ms, -2700);
}

// The local clock steps ahead after the first sync (the exchange, with its own offset, stays put):
// the first signed call meets -1021 once, and it and every later call succeed.
TEST_F(OrderManagerExchangeTest, ClockStepAfterTheFirstSyncCostsOneResync) {
  for (int64_t step : {3000, 6000}) {
    SCOPED_TRACE(step);
    run(om_->_close_shared_client());
    run(close_binance_client());
    reset_binance_client_state_for_tests();
    om_->_timestamp_offset_ms = 0;
    om_->_last_time_sync_ms = 0;
    fake_.set_server_time_offset_ms(1500);  // the exchange's clock runs 1.5 s ahead of ours
    om_client();
    ASSERT_EQ(om_->_timestamp_offset_ms, 1500);
    fake_.clear_requests();
    fake_.set_server_time_offset_ms(1500 - step);  // our clock jumps `step` ms ahead
    for (int k = 0; k < 3; ++k) {
      Json placed = call("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.01"}});
      EXPECT_EQ(placed["status"], "FILLED") << k;
    }
    EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 4u);  // one -1021, three placed orders
    EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
    EXPECT_EQ(om_->_timestamp_offset_ms, 1500 - step);
  }
}

// The algo request's answer is lost after the -4120 fall-back: the order is looked up by its
// clientAlgoId among the open algo orders; -4120 only when the exchange does not hold it.
TEST_F(OrderManagerExchangeTest, LostAlgoAnswerIsLookedUpByClientAlgoId) {
  FuturesClientOptions base;
  base.clock = &clock_;
  base.http.timeouts.read = 300ms;
  set_binance_client_base_options(base);
  struct Case {
    const char* what;
    ScriptedReply reply;
    bool placed;
  } cases[] = {
      {"dropped after placing", ScriptedReply::answer_lost(), true},
      {"time-out after placing", ScriptedReply::delayed(1500ms), true},
      {"dropped before placing", ScriptedReply::dropped(), false},
      {"503 unknown outcome, not placed", ScriptedReply::error(-1007, "Timeout waiting for response from backend server.", 503), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cid = "qb_sl_lost_" + std::to_string(++n);
    fake_.clear_requests();
    fake_.script("/fapi/v1/algoOrder", c.reply, 1, "POST");
    Json order = {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"quantity", "0.010"},
                  {"stopPrice", "64000"}, {"reduceOnly", true}, {"newClientOrderId", cid}};
    if (c.placed) {
      Json answer = call("futures_create_order", order);
      EXPECT_EQ(answer["clientAlgoId"], cid);
      EXPECT_EQ(answer["algoStatus"], "NEW");
      EXPECT_EQ(answer["orderType"], "STOP_MARKET");
    } else {
      EXPECT_EQ(call_error("futures_create_order", order).code, -4120);
    }
    EXPECT_EQ(fake_.count("/fapi/v1/algoOrder", "POST"), 1u);  // never sent twice
    auto lookups = fake_.requests_to("/fapi/v1/openAlgoOrders", "GET");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].param("symbol"), "BTCUSDT");
    EXPECT_EQ(fake_.algo_order_by_client_id(cid).has_value(), c.placed);
  }
  // An answer the exchange did give (the request was refused) needs no lookup; "would immediately
  // trigger" reaches the caller as it came.
  fake_.clear_requests();
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2021, "Order would immediately trigger."), 1, "POST");
  EXPECT_EQ(call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                                {"quantity", "0.010"}, {"stopPrice", "64000"}, {"newClientOrderId", "qb_x"}}).code,
            -2021);
  EXPECT_EQ(fake_.count("/fapi/v1/openAlgoOrders"), 0u);
  // Without a client id the order cannot be looked up: the outcome stays unknown, never -4120.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::answer_lost(), 1, "POST");
  EXPECT_THROW(call("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                             {"quantity", "0.010"}, {"stopPrice", "64000"}}),
               net::NetError);
  EXPECT_EQ(fake_.count("/fapi/v1/openAlgoOrders"), 0u);
}

// A failure after the request was written never makes the dispatcher send an order again.
TEST_F(OrderManagerExchangeTest, LostOrderAnswerIsNeverResent) {
  om_client();
  fake_.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST");
  try {
    call("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.001"}});
    FAIL() << "no error";
  } catch (const net::NetError& e) {
    EXPECT_FALSE(e.not_sent());
  }
  EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
  EXPECT_EQ(fake_.orders().size(), 1u);
  EXPECT_EQ(log_.count("[REST] session closed"), 0u);
  // A connection that could not be made is rebuilt once: nothing was sent.
  fake_.stop();
  EXPECT_THROW(call("futures_account"), net::NetError);
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 1u);
}

TEST_F(OrderManagerExchangeTest, RateLimitRetriesTwiceThenRaises) {
  struct Case {
    ScriptedReply reply;
  } cases[] = {{ScriptedReply::rate_limit(std::string("3"))},
               {ScriptedReply::rate_limit(std::nullopt)},
               {ScriptedReply::rate_limit(std::nullopt, true)},
               {ScriptedReply::error(-429, "Too many requests")}};
  om_client();
  for (const auto& c : cases) {
    fake_.clear_requests();
    clock_.clear_sleeps();
    fake_.script("/fapi/v2/account", c.reply, 3);
    ExchangeApiError e = call_error("futures_account");
    EXPECT_TRUE(e.code == -1003 || e.code == -429);
    EXPECT_EQ(fake_.count("/fapi/v2/account"), 3u);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::steady_clock::duration>{250ms, 1000ms}));
  }
  EXPECT_EQ(log_.count("[REST] rate limit (-429) → sleep 0.25s and retry…"), 4u);
  EXPECT_EQ(log_.count("[REST] rate limit (-429) → sleep 1.00s and retry…"), 4u);
  fake_.script("/fapi/v2/account", ScriptedReply::rate_limit(std::string("1")), 2);
  EXPECT_TRUE(call("futures_account").is_object());
}

TEST_F(OrderManagerExchangeTest, RefusedParametersAreDroppedOneAtATime) {
  // A public operation refuses recvWindow and timestamp: each is dropped once.
  Json rows = call("futures_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 1}, {"recvWindow", 1}, {"timestamp", 1}});
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(log_.count("[REST] method 'futures_klines' does not accept recvWindow → drop and retry once…"), 1u);
  EXPECT_EQ(log_.count("[REST] method 'futures_klines' does not accept timestamp → drop and retry once…"), 1u);
  // A third argument error is raised.
  EXPECT_THROW(call("futures_klines", {{"symbol", "BTCUSDT"}, {"recvWindow", 1}, {"timestamp", 1}}), ExchangeArgumentError);
  EXPECT_EQ(log_.count("does not accept recvWindow"), 2u);
  EXPECT_EQ(log_.count("does not accept timestamp"), 2u);
}

TEST_F(OrderManagerExchangeTest, ClosedSessionIsRebuiltOnce) {
  auto first = om_client();
  run(close_binance_client());  // closes the object the manager still holds
  EXPECT_TRUE(first->session_closed());
  EXPECT_TRUE(call("futures_account").is_object());
  EXPECT_NE(om_->_rest_client, first);
  EXPECT_EQ(om_->_rest_client, current_binance_client());
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 1u);
  // With the process-wide reference still on the closed object, the rebuilt client is closed too.
  run(om_->_close_shared_client());
  EXPECT_THROW(call("futures_account"), ExchangeSessionClosed);
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 2u);
}

TEST_F(OrderManagerExchangeTest, OtherErrorsPassUnchanged) {
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2019, "Margin is insufficient."), 1, "POST");
  ExchangeApiError e = call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"}});
  EXPECT_EQ(e.code, -2019);
  EXPECT_EQ(e.message, "Margin is insufficient.");
  EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
}

// ---- user-data stream events: router, delegation and the order-event target ---------------------------

namespace {

class OrderManagerUserEventsTest : public OrderManagerExchangeTest, public ::testing::WithParamInterface<bool> {
 protected:
  // An order update of a real fill, an algo update, a trigger reject, and two events of other types.
  std::vector<Json> stream_events() {
    Json placed = call("futures_create_order",
                       {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.01"}});
    const int64_t id = placed["orderId"];
    const int64_t now = clock_.now_ms();
    return {*fake_.order_update_of(id),
            FakeExchange::algo_update_event({{"aid", 5000001}, {"caid", "qb_sl_1"}, {"X", "TRIGGERED"}}, now),
            FakeExchange::conditional_order_trigger_reject_event({{"i", id}, {"r", "Reduce Only reject"}}, now),
            FakeExchange::account_update_event({}, now),
            Json{{"e", "TRADE_LITE"}, {"E", now}, {"s", "BTCUSDT"}, {"i", id}}};
  }
  std::map<std::string, int> seen_;
};

}  // namespace

TEST_P(OrderManagerUserEventsTest, EachOrderEventReachesTheTargetOnce) {
  namespace asio = boost::asio;
  const bool delegate = GetParam();
  om_->order_trade_update_target = [this](const Json& ev) -> asio::awaitable<void> {
    ++seen_[ev["e"].get<std::string>()];
    co_return;
  };
  const auto events = stream_events();
  EXPECT_EQ(events[0]["o"]["x"], "TRADE");
  EXPECT_EQ(events[0]["o"]["X"], "FILLED");
  fakes::WsScript script;
  for (const auto& e : events) script.frames.push_back(e.dump());
  fake_.script_user_ws(script);

  Json ws_cfg = Json{{"websocket_settings", {{"delegate_order_trade_update_in_ws", delegate}}}};
  FuturesClientOptions o;
  o.api_key = fake_.api_key();
  o.api_secret = fake_.api_secret();
  o.futures_base_url = fake_.http_base();
  o.futures_ws_base_url = fake_.ws_base();
  o.clock = &clock_;
  auto client = std::make_shared<FuturesClient>(io_.get_executor(), o);
  WebSocketManager ws(std::make_shared<WebSocketManager::KlineQueue>(KLINE_QUEUE_MAXSIZE),
                      std::make_shared<WebSocketManager::UserQueue>(USER_QUEUE_MAXSIZE), &ws_cfg, nullptr, &clock_);
  ws.order_manager = om_.get();
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  ws.read_timeout = 20ms;
  auto streams = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle task = spawn_task(ex, ws.start({"BTCUSDT"}), "websocket_manager");
    asio::steady_timer t(ex);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (ws.user_queue->size() < events.size() && std::chrono::steady_clock::now() < end) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ws.stop_and_await(task, 2.0);
  };
  qb::testing::run(io_, streams());
  ASSERT_EQ(ws.user_queue->size(), events.size());  // everything is queued, delegated or not
  for (const char* t : {"ORDER_TRADE_UPDATE", "ALGO_UPDATE", "CONDITIONAL_ORDER_TRIGGER_REJECT"})
    EXPECT_EQ(seen_[t], delegate ? 1 : 0) << t;

  // The user-event loop: with delegation on it skips what the stream manager already handed over.
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto& item : ws.user_queue->get_nowait_batch(200)) {
      if (delegate && is_ws_delegated_event(item)) continue;
      co_await om_->handle_user_update(item);
    }
  };
  qb::testing::run(io_, loop());
  for (const char* t : {"ORDER_TRADE_UPDATE", "ALGO_UPDATE", "CONDITIONAL_ORDER_TRIGGER_REJECT"})
    EXPECT_EQ(seen_[t], 1) << t;
  EXPECT_EQ(seen_.size(), 3u);  // account update and trade-lite ignored
}

INSTANTIATE_TEST_SUITE_P(Delegation, OrderManagerUserEventsTest, ::testing::Values(false, true));

TEST_F(OrderManagerExchangeTest, OrderEventsWithoutAPositionAreNotMappedAndObserverErrorsLogged) {
  run(om_->handle_user_update(FakeExchange::algo_update_event({{"aid", 1}}, 1)));
  run(om_->handle_user_update(FakeExchange::account_update_event({}, 1)));
  EXPECT_EQ(log_.count("[USER_EVENT]"), 0u);
  om_->order_trade_update_target = [](const Json&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  run(om_->handle_user_update(UserStreamEvent::from_text(FakeExchange::order_trade_update_event({}, 1).dump())));
  EXPECT_EQ(log_.count("[USER_EVENT] error in _handle_order_trade_update (etype=ORDER_TRADE_UPDATE): boom"), 1u);
}

// The structure stop takes its candles from futures_klines: the 5m swing low, 15m empty.
TEST_F(OrderManagerExchangeTest, StructureStopFromFetchedKlines) {
  Json rows = Json::array();
  int64_t t = 1'740'787'200'000;
  for (double l : {100.0, 99.8, 99.6, 98.9, 99.7, 99.75, 99.8, 99.85, 99.9, 99.95, 99.99}) {
    rows.push_back({t, std::to_string(l + 0.1), std::to_string(l + 0.5), std::to_string(l), std::to_string(l + 0.4), "1"});
    t += 300'000;
  }
  fake_.set_klines("BTCUSDT", "5m", rows);
  const auto [sl, meta] = run(om_->_compute_ob_stop_sl("btcusdt", "BUY", 100.0, 99.0));
  EXPECT_NEAR(sl, 98.8998, 1e-9);
  EXPECT_EQ(meta["reason"], "swing_low");
  EXPECT_EQ(meta["tfs"], Json::array({"5m"}));
}
