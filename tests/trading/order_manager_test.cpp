/*
 * Checks how an OrderManager takes its settings and journal from configuration, how the log
 * throttle decides, and how user-stream events and a kline-based stop work against a fake
 * exchange. Frame tests build managers inside a temporary working directory, because default paths
 * are relative. Exchange tests share one io_context and a manual clock, and read outcomes from the
 * log, an event observer or the returned value. The stream test carries events from scripted
 * socket frames through the stream manager's queue to the handler, with the delegation setting
 * deciding which side delivers the order events.
 */
#include "trading/order_manager.hpp"
#include "trading/throttled_log.hpp"
#include "trading/trading_components.hpp"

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

// Just enough of a plan to call the journal; the tests that use it expect the write to fail or to
// be skipped.
TradeIntentPlan simple_plan() {
  TradeIntentPlan p;
  p.symbol = "BTCUSDT";
  p.side = "BUY";
  p.qty = 1.0;
  return p;
}

using qb::testing::LogCapture;

class OrderManagerFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_om");
    folders_.emplace(dir_ / "folders");
    // Default paths such as trade_history/ and data/ are relative, so moving into the test's
    // folder keeps the files a manager creates out of the directory the tests were started from.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out before deleting, so the process isn't left standing in a removed folder.
    fs::current_path(old_cwd_);
    folders_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_, old_cwd_;
  std::optional<qb::testing::ScopedRuntimeFolders> folders_;
};

}  // namespace

TEST_F(OrderManagerFrameTest, EmptyConfigurationGivesEveryDefault) {
  // An empty object is not the same as a null pointer: here the manager takes built-in defaults,
  // while the next test shows null falling back to CONFIG().
  Json cfg = Json::object();
  LogCapture log("om_defaults");
  OrderManager om(nullptr, nullptr, &cfg, log.logger);
  EXPECT_EQ(om.entry().settings.max_open_orders_global, 20);
  EXPECT_EQ(om.entry().settings.max_orders_per_coin, 10);
  EXPECT_EQ(om.closes().settings.closeall_concurrency, 3);
  EXPECT_EQ(om.session().settings.default_recv_window_ms, 5000);
  EXPECT_EQ(om.session().timestamp_offset_ms(), 0);
  EXPECT_EQ(om.session().rest_client(), nullptr);
  EXPECT_EQ(om.open_guard().settings.symbol_open_cooldown_sec, 20);
  EXPECT_FALSE(om.open_guard().settings.allow_pyramiding);
  EXPECT_TRUE(om.rejected_signal_observer().settings.enabled);
  EXPECT_EQ(om.rejected_signal_observer().settings.horizon_minutes, 180);
  EXPECT_EQ(om.rejected_signal_observer().settings.eval_interval_sec, 60);
  EXPECT_EQ(om.rejected_signal_observer().settings.max_pending, 500);
  EXPECT_EQ(om.rejected_signal_observer().settings.max_eval_per_tick, 6);
  EXPECT_EQ(om.rejected_signal_observer().settings.storage_file, "data/rejected_signal_observer.json");
  EXPECT_TRUE(om.book().pending_by_cid().empty());
  EXPECT_TRUE(om.book().algo_links().empty());
  EXPECT_EQ(om.protection().settings.order_price_validation, Json::object());
  EXPECT_FALSE(om.is_backtest());
  ASSERT_TRUE(om.journal().store());
  EXPECT_EQ(om.journal().store()->db_path(), fs::path("trade_history/trade_intents.sqlite3"));
  // Construction makes the journal's folder as well as choosing its path.
  EXPECT_TRUE(fs::is_directory(dir_ / "trade_history"));
  EXPECT_EQ(log.count("[CONFIG] orders.symbol_open_cooldown_sec is missing; using default=20"), 1u);
  EXPECT_EQ(log.count("[CONFIG] orders.allow_pyramiding is missing; using default=False"), 1u);
  EXPECT_NE(&om.cfg(), &cfg);  // an empty mapping is replaced by one of the manager's own
  EXPECT_TRUE(om.cfg().empty());
  EXPECT_EQ(om.logger(), log.logger);
}

TEST_F(OrderManagerFrameTest, NoConfigurationUsesTheProcessWideOne) {
  // CONFIG() is shared by the process, so it is copied here and put back at the end for the tests
  // that follow.
  Json saved = CONFIG();
  CONFIG() = Json{{"max_orders_per_coin", 7}, {"runtime", {{"intent_db_path", "j/x.sqlite3"}}}};
  {
    // The inner scope ends the manager before CONFIG() is restored, since the manager refers to
    // that object itself and not to a copy.
    OrderManager om(nullptr, nullptr);
    EXPECT_EQ(om.entry().settings.max_orders_per_coin, 7);
    EXPECT_EQ(&om.cfg(), &CONFIG());
    EXPECT_EQ(om.journal().store()->db_path(), fs::path("j/x.sqlite3"));
    EXPECT_EQ(om.logger()->name(), "OrderManager");
  }
  CONFIG() = saved;
}

TEST_F(OrderManagerFrameTest, OrdersSectionReading) {
  // A value below zero is raised to 0, a fraction is cut, numeric text is read as a number, and
  // null or text that gives no number falls back to the default of 20.
  struct Case {
    Json value;
    int64_t want;
  } cases[] = {{-5, 0}, {"abc", 20}, {7.9, 7}, {"12", 12}, {nullptr, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json cfg{{"orders", {{"symbol_open_cooldown_sec", c.value}, {"allow_pyramiding", "yes"}}}};
    OrderManager om(nullptr, nullptr, &cfg);
    EXPECT_EQ(om.open_guard().settings.symbol_open_cooldown_sec, c.want);
    EXPECT_TRUE(om.open_guard().settings.allow_pyramiding);
  }
  // A section of the wrong type is treated as absent instead of raising an error.
  Json odd{{"orders", "not a mapping"}};
  OrderManager om(nullptr, nullptr, &odd);
  EXPECT_EQ(om.open_guard().settings.symbol_open_cooldown_sec, 20);
}

TEST_F(OrderManagerFrameTest, ObserverFloors) {
  // Four numbers sit under their floors and are raised: 5 to 10, 1 to 10, 10 to 50 and 0 to 1. The
  // switch and the file name are taken as given.
  Json cfg{{"ai_assistant",
            {{"trade_guard",
              {{"rejected_signal_observer",
                {{"enabled", false}, {"horizon_minutes", 5}, {"eval_interval_sec", 1}, {"max_pending", 10},
                 {"max_eval_per_tick", 0}, {"storage_file", "obs.json"}}}}}}}};
  OrderManager om(nullptr, nullptr, &cfg);
  EXPECT_FALSE(om.rejected_signal_observer().settings.enabled);
  EXPECT_EQ(om.rejected_signal_observer().settings.horizon_minutes, 10);
  EXPECT_EQ(om.rejected_signal_observer().settings.eval_interval_sec, 10);
  EXPECT_EQ(om.rejected_signal_observer().settings.max_pending, 50);
  EXPECT_EQ(om.rejected_signal_observer().settings.max_eval_per_tick, 1);
  EXPECT_EQ(om.rejected_signal_observer().settings.storage_file, "obs.json");
}

TEST_F(OrderManagerFrameTest, TopLevelLimits) {
  Json good{{"max_open_orders_global", "30"}, {"max_orders_per_coin", 2.7}, {"default_recv_window_ms", 7000}};
  OrderManager om(nullptr, nullptr, &good);
  EXPECT_EQ(om.entry().settings.max_open_orders_global, 30);
  EXPECT_EQ(om.entry().settings.max_orders_per_coin, 2);
  EXPECT_EQ(om.session().settings.default_recv_window_ms, 7000);
  for (const char* key : {"max_open_orders_global", "max_orders_per_coin", "closeall_concurrency", "default_recv_window_ms"}) {
    // Unreadable text in these top-level limits throws from the constructor, unlike in the orders
    // section, where it falls back to the default.
    Json bad{{key, "lots"}};
    EXPECT_THROW(OrderManager(nullptr, nullptr, &bad), std::invalid_argument) << key;
  }
}

TEST_F(OrderManagerFrameTest, ReplacingConfigKeepsConstructionValues) {
  Json first{{"max_open_orders_global", 5}, {"orders", {{"symbol_open_cooldown_sec", 3}}}};
  Json second{{"max_open_orders_global", 50}, {"orders", {{"symbol_open_cooldown_sec", 30}}}, {"marker", 1}};
  OrderManager om(nullptr, nullptr, &first);
  // Swaps the mapping that cfg() returns. The limits were read into settings by the constructor
  // and stay at 5 and 3, so replacing the configuration does not change them.
  om.set_config(&second);
  EXPECT_EQ(om.cfg()["marker"], 1);
  EXPECT_EQ(om.entry().settings.max_open_orders_global, 5);
  EXPECT_EQ(om.open_guard().settings.symbol_open_cooldown_sec, 3);
}

TEST_F(OrderManagerFrameTest, BrokenJournalIsLoggedAndManagerWorks) {
  { std::ofstream("blocker") << "x"; }
  // blocker is a plain file, so no folder can be made under it and the store can't open. The
  // manager must still be built, with a null store and one log line.
  Json cfg{{"runtime", {{"intent_db_path", "blocker/sub/j.sqlite3"}}}};
  LogCapture log("om_intent");
  OrderManager om(nullptr, nullptr, &cfg, log.logger);
  EXPECT_EQ(om.journal().store(), nullptr);
  EXPECT_EQ(log.count("[INTENT] init failed:"), 1u);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, om.journal()._intent_create(simple_plan()), boost::asio::use_future);
  io.run();
  // get() would rethrow anything the coroutine threw, so this also shows that a journal call
  // without a store ends normally.
  EXPECT_FALSE(fut.get());
}

TEST_F(OrderManagerFrameTest, JournalFailuresAreNotRaisedAndBacktestsWriteNothing) {
  Json cfg{{"runtime", {{"intent_db_path", "trade_history/j.sqlite3"}}}};
  {
    // The fifth argument marks a backtest. It uses the same configuration as the live manager
    // below, so only that flag keeps the folder from being created.
    OrderManager bt(nullptr, nullptr, &cfg, nullptr, true);
    EXPECT_EQ(bt.journal().store(), nullptr);  // a backtest never opens the live journal
    EXPECT_FALSE(fs::exists(dir_ / "trade_history"));
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(io, bt.journal()._intent_create(simple_plan()), boost::asio::use_future);
    // Even an explicit init step must do nothing here; the check after the run looks for the file
    // it would have made.
    auto b = boost::asio::co_spawn(io, bt.journal()._intent_op("init", [](TradeIntentStore& s) { return s.init(); }),
                                   boost::asio::use_future);
    io.run();
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_FALSE(fs::exists(dir_ / "trade_history" / "j.sqlite3"));
  }
  {
    LogCapture log("om_intent_fail");
    OrderManager om(nullptr, nullptr, &cfg, log.logger);
    // Made after the constructor has run, so the failure falls on the two operations below. SQLite
    // can't open a folder as a database file.
    fs::create_directories(dir_ / "trade_history" / "j.sqlite3");  // a folder where the file should be
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(io, om.journal()._intent_create(simple_plan()), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, om.journal()._intent_op("init", [](TradeIntentStore& s) { return s.init(); }),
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
  // A clock frozen at zero. If a missing record were read as time zero, 0 - 0 would be under 300
  // and the first message would be swallowed, so the gate has to tell "never logged" from "logged
  // at zero".
  struct ZeroClock : Clock {
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
    boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration) override { co_return; }
  } clock;
  // The gate keeps its records between calls without an object of the caller's, so each test needs
  // keys of its own.
  const std::string k = "zero-clock-" + std::to_string(::getpid());
  EXPECT_TRUE(_should_emit_throttled_log(k, 300.0, clock));
  EXPECT_FALSE(_should_emit_throttled_log(k, 300.0, clock));
}

TEST(OrderManagerThrottle, Gate) {
  ManualClock clock;
  clock.advance(1000s);
  const std::string k1 = "external-position:BTCUSDT-" + std::to_string(::getpid());
  const std::string k2 = "external-position:ETHUSDT-" + std::to_string(::getpid());
  EXPECT_TRUE(_should_emit_throttled_log(k1, 300.0, clock));
  EXPECT_FALSE(_should_emit_throttled_log(k1, 300.0, clock));
  // Each key is timed separately: the record just made for the first one doesn't hold back the
  // second.
  EXPECT_TRUE(_should_emit_throttled_log(k2, 300.0, clock));
  // 299 seconds after the record is too soon and 300 is due, so the end of the interval is
  // included.
  clock.advance(299s);
  EXPECT_FALSE(_should_emit_throttled_log(k1, 300.0, clock));
  clock.advance(1s);
  EXPECT_TRUE(_should_emit_throttled_log(k1, 300.0, clock));
  // Zero, negative and unreadable intervals switch the throttle off, which is why both calls pass
  // without the clock moving.
  for (const Json& interval : {Json(0), Json(-5), Json("soon")}) {
    EXPECT_TRUE(_should_emit_throttled_log(k1, interval, clock));
    EXPECT_TRUE(_should_emit_throttled_log(k1, interval, clock));
  }
  EXPECT_FALSE(_should_emit_throttled_log(k1, 300.0, clock));  // 0 recorded nothing
}

// ---- exchange session and dispatcher against the fake ---------------------------------------------------

namespace {

// Gives each test a fake exchange, the client setup pointing at it and a manager on the same
// manual clock. Members are destroyed in reverse order, so clock_ and fake_ outlast what is built
// on them and cfg_ outlasts om_.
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
    // The manager's client closes first, then the process-wide one, both while exchange_ is still
    // in place. The coroutine belongs to the manager, so it has to finish before om_ is reset.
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
  Json call(const std::string& name, Json params = Json::object()) { return run(om_->session()._rest_call_by_name(name, params)); }
  ExchangeApiError call_error(const std::string& name, Json params = Json::object()) {
    try {
      call(name, std::move(params));
    } catch (const ExchangeApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no ExchangeApiError from " << name;
    return ExchangeApiError("none");
  }
  std::shared_ptr<FuturesClient> om_client() { return run(om_->session()._ensure_client()); }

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

// ---- user-data stream events: router, delegation and the order-event target ---------------------------

namespace {

// The flag says who hands order events to the manager: true for the stream manager as it reads
// them, false for the user-event loop that drains the queue.
class OrderManagerUserEventsTest : public OrderManagerExchangeTest, public ::testing::WithParamInterface<bool> {
 protected:
  // An order update of a real fill, an algo update, a trigger reject, and two events of other types.
  std::vector<Json> stream_events() {
    // The order fills on the fake as it is placed, which gives the first event a real trade to
    // report. Its id is reused so that the trigger reject and the trade-lite event name the same
    // order.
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
  // Counts by type the events the manager passes on, whichever route delivered them, so a missed
  // event shows as 0 and a double delivery as 2.
  om_->events().set_event_observer([this](const Json& ev) -> asio::awaitable<void> {
    ++seen_[ev["e"].get<std::string>()];
    co_return;
  });
  const auto events = stream_events();
  EXPECT_EQ(events[0]["o"]["x"], "TRADE");
  EXPECT_EQ(events[0]["o"]["X"], "FILLED");
  fakes::WsScript script;
  for (const auto& e : events) script.frames.push_back(e.dump());
  // Has to be in place before the stream connects, as the connection is what receives these
  // frames.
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
  // Makes the stream manager use this client, which is pointed at the fake's HTTP and socket
  // addresses.
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  ws.read_timeout = 20ms;
  auto streams = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The stream runs until it is stopped, so it goes into a task of its own while this coroutine
    // watches the queue.
    TaskHandle task = spawn_task(ex, ws.start({"BTCUSDT"}), "websocket_manager");
    asio::steady_timer t(ex);
    // Real time, because clock_ moves only when told to and a limit measured on it would never run
    // out.
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The limit ends the wait if frames are missing; the size check after the run then fails,
    // where an open-ended wait would hang.
    while (ws.user_queue->size() < events.size() && std::chrono::steady_clock::now() < end) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Reached on success and on timeout alike, so the stream task is told to stop before the
    // context is left.
    co_await ws.stop_and_await(task, 2.0);
  };
  qb::testing::run(io_, streams());
  ASSERT_EQ(ws.user_queue->size(), events.size());  // everything is queued, delegated or not
  // With delegation the three order events have reached the target by now; without it none has, as
  // nothing has read the queue yet.
  for (const char* t : {"ORDER_TRADE_UPDATE", "ALGO_UPDATE", "CONDITIONAL_ORDER_TRIGGER_REJECT"})
    EXPECT_EQ(seen_[t], delegate ? 1 : 0) << t;

  // The user-event loop: with delegation on it skips what the stream manager already handed over.
  auto loop = [&]() -> asio::awaitable<void> {
    // A batch of up to 200 is well above the five events queued, so one pass is enough.
    for (auto& item : ws.user_queue->get_nowait_batch(200)) {
      // Without this skip a delegated event would be handled a second time and its count would be
      // 2.
      if (delegate && is_ws_delegated_event(item)) continue;
      co_await om_->handle_user_update(item);
    }
  };
  qb::testing::run(io_, loop());
  for (const char* t : {"ORDER_TRADE_UPDATE", "ALGO_UPDATE", "CONDITIONAL_ORDER_TRIGGER_REJECT"})
    EXPECT_EQ(seen_[t], 1) << t;
  // An account or trade-lite event reaching the observer would have added a key of its own.
  EXPECT_EQ(seen_.size(), 3u);  // account update and trade-lite ignored
}

INSTANTIATE_TEST_SUITE_P(Delegation, OrderManagerUserEventsTest, ::testing::Values(false, true));

TEST_F(OrderManagerExchangeTest, OrderEventsWithoutAPositionAreNotMappedAndObserverErrorsLogged) {
  // No observer is set yet and no position matches, so the update must end quietly, without a
  // [USER_EVENT] line.
  run(om_->handle_user_update(FakeExchange::algo_update_event({{"aid", 1}}, 1)));
  run(om_->handle_user_update(FakeExchange::account_update_event({}, 1)));
  EXPECT_EQ(log_.count("[USER_EVENT]"), 0u);
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // error rises when the result is awaited and not when the lambda is called.
  om_->events().set_event_observer([](const Json&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  // Passes the event in its parsed-from-text form, where the calls above pass plain JSON. The
  // error has to stay inside the handler and show up as one log line naming the event type.
  run(om_->handle_user_update(UserStreamEvent::from_text(FakeExchange::order_trade_update_event({}, 1).dump())));
  EXPECT_EQ(log_.count("[USER_EVENT] error in _handle_order_trade_update (etype=ORDER_TRADE_UPDATE): boom"), 1u);
}

// The structure stop takes its candles from futures_klines: the 5m swing low, 15m empty.
TEST_F(OrderManagerExchangeTest, StructureStopFromFetchedKlines) {
  Json rows = Json::array();
  int64_t t = 1'740'787'200'000;
  // The fourth low, 98.9, has higher lows on both sides and is the swing low. Rows are 300000 ms
  // apart, the length of a 5m bar.
  for (double l : {100.0, 99.8, 99.6, 98.9, 99.7, 99.75, 99.8, 99.85, 99.9, 99.95, 99.99}) {
    rows.push_back({t, std::to_string(l + 0.1), std::to_string(l + 0.5), std::to_string(l), std::to_string(l + 0.4), "1"});
    t += 300'000;
  }
  fake_.set_klines("BTCUSDT", "5m", rows);
  // The lower-case symbol must still find the bars stored for BTCUSDT. The stop lands 0.0002 under
  // the swing low, 98.9 to 98.8998, so price can touch that low again without reaching it.
  const auto [sl, meta] = run(om_->planner()._compute_ob_stop_sl("btcusdt", "BUY", 100.0, 99.0));
  EXPECT_NEAR(sl, 98.8998, 1e-9);
  EXPECT_EQ(meta["reason"], "swing_low");
  // Only the timeframe that gave bars is listed; the empty 15m is left out and does not fail the
  // call.
  EXPECT_EQ(meta["tfs"], Json::array({"5m"}));
}
