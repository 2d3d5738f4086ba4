/*
 * Checks the bot's background coroutines: the candle and user event consumers, the websocket
 * restart, the stream watchdog and the auto-tuner loop, plus the pure helpers that group candles,
 * build the heartbeat text and derive watchdog settings. A loop test puts its inputs into a
 * RuntimeStore, spawns the coroutine on its own io_context, pumps it with run_until until a hook
 * or a recorded sleep shows the awaited progress, then ends it with finish before looking at
 * results. Sleeps on the ManualClock pass without real waiting and move its time on, so intervals
 * can be compared exactly. CONFIG and LOG_QUEUE are shared by the whole process, which is why the
 * fixture resets both.
 */
#include "bot/bot_loops.hpp"

#include "fakes/fixture_helpers.hpp"
#include "fakes/runtime_folders.hpp"

#include "accounting/statistics.hpp"
#include "ai/llm_autotuner.hpp"
#include "config/config.hpp"
#include "runtime/telegram_logger.hpp"

#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The defaults give a closed candle, so a test passes `closed` only when it needs an unfinished
// one, and `c` only when two candles with the same time must be told apart.
qb::KlineEvent kl(const std::string& s, int64_t t, bool closed = true, double c = 1.0) {
  qb::KlineEvent k;
  k.s = s;
  k.t = t;
  k.x = closed;
  k.c = c;
  return k;
}

// Runs the loop's handlers until `pred` holds (or about two seconds of real time passed).
template <class P>
bool run_until(boost::asio::io_context& ioc, P pred, int max_rounds = 20000) {
  // The predicate is checked before every round and a round runs at most one handler, so the loop
  // under test is stopped close to the point where the condition first became true.
  for (int i = 0; i < max_rounds && !pred(); ++i) {
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running handlers posted later.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(1ms);
  }
  return pred();
}

// Cancelling is only a request: the coroutine has to be resumed on the io_context to unwind. Tests
// call this before their locals go out of scope, because the hooks hold those locals by reference.
void finish(boost::asio::io_context& ioc, qb::TaskHandle& t) {
  t.cancel();
  run_until(ioc, [&] { return t.done(); });
}

using qb::testing::CaptureSink;

// Drains the queue, so a second call returns only what was logged since the first.
std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  while (auto l = qb::LOG_QUEUE.try_get()) out.push_back(*l);
  return out;
}

// Shared ground for the loop tests. The loops are handed the store and find their queues and flags
// in it by key, so a test steers them by writing store keys and by putting events on `kq` and
// `uq`, the same queue objects the store holds.
class BotLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::CONFIG() = qb::Json::object();
    qb::LOG_QUEUE.clear();
    store = std::make_shared<qb::RuntimeStore>();
    kq = std::make_shared<qb::KlineQueue>(2000);
    uq = std::make_shared<qb::UserQueue>(1000);
    store->set(qb::store_keys::KLINE_QUEUE, kq);
    store->set(qb::store_keys::USER_QUEUE, uq);
  }
  void TearDown() override {
    qb::CONFIG() = qb::Json::object();
    qb::LOG_QUEUE.clear();
  }
  // Turns trading on and sets the active symbols. An empty set does not mean "none": the candle
  // loop then runs the strategy for whichever symbol arrives.
  void trading(std::set<std::string> active) {
    store->set(qb::store_keys::IS_TRADING, true);
    store->set(qb::store_keys::ACTIVE_TRADING_SYMBOLS, std::move(active));
  }

  // Declared first, so it is destroyed after the store and the task handles kept there.
  boost::asio::io_context ioc;
  qb::ManualClock clock;
  std::shared_ptr<qb::RuntimeStore> store;
  std::shared_ptr<qb::KlineQueue> kq;
  std::shared_ptr<qb::UserQueue> uq;
};

// Of the eight candles three survive with closed_only behaviour: AAA at 200 and 300, BBB at 100.
// Dropped are the later AAA at 300, those with time 0, the unclosed BBB at 50 and the one with an
// empty symbol. CCC had only a zero time, so it gets no group at all. Arrival order within AAA was
// 300, 200, so the result also shows the sort by time.
TEST(GroupKlineBatch, OrderDedupeAndDrops) {
  std::vector<qb::KlineEvent> batch = {kl("AAA", 300), kl("BBB", 100), kl("AAA", 200),     kl("AAA", 300, true, 9),
                                       kl("AAA", 0),   kl("BBB", 50, false), kl("", 10), kl("CCC", 0)};
  const auto g = qb::group_kline_batch(batch, true);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].first, "AAA");
  ASSERT_EQ(g[0].second.size(), 2u);
  EXPECT_EQ(g[0].second[0].t, 200);
  EXPECT_EQ(g[0].second[1].t, 300);
  EXPECT_EQ(g[0].second[1].c, 1.0);  // the first to arrive of one open time
  EXPECT_EQ(g[1].first, "BBB");
  EXPECT_EQ(g[1].second.size(), 1u);
  // With the flag off, BBB keeps both the candle at 50 and the one at 100.
  EXPECT_EQ(qb::group_kline_batch(batch, false)[1].second.size(), 2u);  // unclosed kept
}

// The ingest hook throws for BAD. That symbol never reaches the strategy, while CCC, which comes
// after it, is still ingested and evaluated. The event counter takes in the failed symbol too: 1 +
// 1 + 2 = 4.
TEST_F(BotLoopsTest, KlineLoopOneSymbolFailureLeavesTheOthers) {
  trading({});
  std::vector<std::string> ingested, strategy;
  qb::KlineLoopHooks h;
  h.ingest = [&](const std::string& s, const qb::KlineGroup&) {
    if (s == "BAD") throw std::runtime_error("boom");
    ingested.push_back(s);
  };
  h.strategy = [&](const std::string& s, const qb::KlineGroup& g) -> boost::asio::awaitable<void> {
    strategy.push_back(s + ":" + std::to_string(g.size()));
    co_return;
  };
  // Queued before the loop is spawned, so that both CCC candles are waiting together and reach the
  // strategy as one group, seen as "CCC:2".
  for (const auto& k : {kl("AAA", 60000), kl("BAD", 60000), kl("CCC", 60000), kl("CCC", 120000)}) kq->try_put(k);
  auto t = qb::spawn_task(ioc.get_executor(), qb::kline_data_handler(store, h, clock), "k");
  ASSERT_TRUE(run_until(ioc, [&] { return strategy.size() == 2; }));
  finish(ioc, t);
  EXPECT_EQ(ingested, (std::vector<std::string>{"AAA", "CCC"}));
  EXPECT_EQ(strategy, (std::vector<std::string>{"AAA:1", "CCC:2"}));
  EXPECT_EQ(store->get_or<long long>(qb::store_keys::KLINE_EVENTS_COUNT, 0), 4);
  EXPECT_GT(qb::store_stamp(*store, qb::store_keys::LAST_KLINE_DT), 0.0);
}

// Ingesting and evaluating are gated separately. While trading is off a candle is only ingested;
// once BBB is the active symbol, AAA is still ingested but only BBB goes to the strategy.
TEST_F(BotLoopsTest, KlineLoopStrategyOnlyForTradedSymbols) {
  std::vector<std::string> strategy;
  int ingested = 0;
  qb::KlineLoopHooks h;
  h.ingest = [&](const std::string&, const qb::KlineGroup&) { ++ingested; };
  h.strategy = [&](const std::string& s, const qb::KlineGroup&) -> boost::asio::awaitable<void> {
    strategy.push_back(s);
    co_return;
  };
  auto t = qb::spawn_task(ioc.get_executor(), qb::kline_data_handler(store, h, clock), "k");
  kq->try_put(kl("AAA", 60000));
  ASSERT_TRUE(run_until(ioc, [&] { return ingested == 1; }));
  EXPECT_TRUE(strategy.empty());  // trading off: candles still reach the store
  // The store is changed while the loop is already running, so this also shows that the trading
  // flag and the symbol set are read again for later batches.
  trading({"BBB"});
  kq->try_put(kl("AAA", 120000));
  kq->try_put(kl("BBB", 120000));
  ASSERT_TRUE(run_until(ioc, [&] { return ingested == 3; }));
  finish(ioc, t);
  EXPECT_EQ(strategy, std::vector<std::string>{"BBB"});
  EXPECT_EQ(log_lines().size(), 1u);  // the first heartbeat, at the first batch through the strategy
}

// With the ML filter on and no model for the symbol, the strategy is skipped and stop_symbol is
// called for each batch, but the critical message is logged once. Heartbeat minutes are set to 0
// so that the exact log count concerns this message alone.
TEST_F(BotLoopsTest, KlineLoopMissingModelReportedOnceAndStoppedEachTime) {
  qb::CONFIG() = qb::Json::parse(R"({"filters_enabled":{"ml_signal_filter":true},
                                     "websocket_settings":{"trading_heartbeat_min":0}})");
  trading({"AAA"});
  store->set(qb::store_keys::ENTRY_TF, std::string("5m"));
  int strategy_calls = 0, ingested = 0;
  std::vector<std::string> stopped;
  qb::KlineLoopHooks h;
  h.ingest = [&](const std::string&, const qb::KlineGroup&) { ++ingested; };
  h.strategy = [&](const std::string&, const qb::KlineGroup&) -> boost::asio::awaitable<void> {
    ++strategy_calls;
    co_return;
  };
  h.model_exists = [](const std::string&, const std::string& tf) -> bool {
    // Guards the argument: the hook must be asked about the timeframe stored under ENTRY_TF, not
    // some default.
    if (tf != "5m") throw std::runtime_error("wrong tf");
    return false;
  };
  // Records the call without taking AAA out of the active set. That is why the second candle meets
  // the missing model again and a second stop is expected.
  h.stop_symbol = [&](std::string s) -> boost::asio::awaitable<void> {
    stopped.push_back(s);
    co_return;
  };
  auto t = qb::spawn_task(ioc.get_executor(), qb::kline_data_handler(store, h, clock), "k");
  kq->try_put(kl("AAA", 60000));
  ASSERT_TRUE(run_until(ioc, [&] { return stopped.size() == 1; }));
  // Sent only after the first stop was seen, which makes it a separate batch.
  kq->try_put(kl("AAA", 120000));
  ASSERT_TRUE(run_until(ioc, [&] { return stopped.size() == 2; }));
  finish(ioc, t);
  EXPECT_EQ(strategy_calls, 0);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CRITICAL: ⛔ [ML] Критично: для `AAA` отсутствует ML-модель (5m). Монета исключена из активной торговли.");
}

// One configured minute is raised to a floor of 120 s. The first batch logs a heartbeat, the batch
// at 100 s does not, and the one at 130 s does, so three batches give two messages.
TEST_F(BotLoopsTest, HeartbeatAtFirstQualifyingBatchThenAfterPeriod) {
  qb::CONFIG() = qb::Json::parse(R"({"websocket_settings":{"trading_heartbeat_min":1}})");
  trading({"AAA"});
  int calls = 0;
  qb::KlineLoopHooks h;
  h.ingest = [](const std::string&, const qb::KlineGroup&) {};
  h.strategy = [&](const std::string&, const qb::KlineGroup&) -> boost::asio::awaitable<void> {
    ++calls;
    co_return;
  };
  h.open_positions_count = [] { return std::size_t{2}; };
  auto t = qb::spawn_task(ioc.get_executor(), qb::kline_data_handler(store, h, clock), "k");
  kq->try_put(kl("AAA", 60000));
  ASSERT_TRUE(run_until(ioc, [&] { return calls == 1; }));
  clock.advance(100s);  // below the 120 s floor
  kq->try_put(kl("AAA", 120000));
  ASSERT_TRUE(run_until(ioc, [&] { return calls == 2; }));
  clock.advance(30s);
  kq->try_put(kl("AAA", 180000));
  ASSERT_TRUE(run_until(ioc, [&] { return calls == 3; }));
  finish(ioc, t);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "INFO: ℹ️ Runtime heartbeat\n• TF entry/level: n/a/n/a\n• Активные монеты: 1\n• Открытых позиций: 2\n"
            "• Свечей через стратегию: 1\n• Сигналов найдено: 0\n• Последний сигнал: пока не было\n"
            "• Пропусков (diag): 0; топ: n/a\n• AI-корректор не вызывался: нет входных сигналов.");
  // The candle count runs on across heartbeats: 1 in the first message, 3 in the second, with the
  // silent batch included.
  EXPECT_NE(lines[1].find("• Свечей через стратегию: 3"), std::string::npos);
}

// The last argument is the current time in seconds: 1150 - 1000 = 150 s, shown as 2.5 minutes. The
// entry timeframe is absent from the diagnostics and comes from the store, while the level
// timeframe comes from the diagnostics. Having signals also changes the closing line about the AI
// corrector.
TEST(RuntimeHeartbeat, DiagnosticsValues) {
  qb::RuntimeStore store;
  store.set(qb::store_keys::ENTRY_TF, std::string("5m"));
  const auto diag = qb::Json::parse(R"({"level_tf":"1h","signals_total":4,"skip_total":9,
      "skip_top":[["cooldown",5],["epsilon",4]],"last_signal_ts":1000,"last_signal_symbol":"ETHUSDT"})");
  const auto t = qb::build_runtime_heartbeat(diag, store, 0, 10, 1000 + 150);
  EXPECT_NE(t.find("• TF entry/level: 5m/1h\n"), std::string::npos);
  EXPECT_NE(t.find("• Последний сигнал: ETHUSDT (2.5 мин назад)\n"), std::string::npos);
  EXPECT_NE(t.find("• Пропусков (diag): 9; топ: cooldown:5, epsilon:4\n"), std::string::npos);
  EXPECT_NE(t.find("• AI-корректор вызывается только для найденных входных сигналов."), std::string::npos);
}

// Names read as strings or whole numbers only; counts and times as numbers or numeric text.
TEST(RuntimeHeartbeat, DiagnosticsReadingRules) {
  qb::RuntimeStore store;
  store.set(qb::store_keys::ENTRY_TF, std::string("5m"));
  struct Case {
    const char* diag;
    const char* want;
  };
  // An unusable entry timeframe falls back to the store's 5m: the empty string and 2.0, which is a
  // float and not a whole number, both do. The level timeframe has no fallback and becomes n/a. In
  // the skip list, pairs and objects are both read, counts are cut to whole numbers ("2,5" gives
  // 2, 1.9 gives 1), an unreadable name becomes empty with count 0, and entries without a usable
  // shape add nothing. Diagnostics that are not an object count as absent.
  const std::vector<Case> cases = {
      {R"({"entry_tf":15,"level_tf":1.5})", "• TF entry/level: 15/n/a\n"},
      {R"({"entry_tf":"","level_tf":true})", "• TF entry/level: 5m/n/a\n"},
      {R"({"entry_tf":2.0,"level_tf":"4h"})", "• TF entry/level: 5m/4h\n"},
      {R"({"skip_total":"4","skip_top":[["a","3"],{"reason":"b","count":"2,5"},{"reason":7,"count":1.9},
          {"reason":0.5},"junk",["only"]]})",
       "• Пропусков (diag): 4; топ: a:3, b:2, 7:1, :0\n"},
      {R"({"skip_top":{"a":1}})", "• Пропусков (diag): 0; топ: n/a\n"},
      {R"({"signals_total":"2","last_signal_ts":"1000","last_signal_symbol":5.5})",
       "• Последний сигнал: n/a (2.5 мин назад)\n"},
      {R"({"last_signal_ts":"soon","last_signal_symbol":"X"})", "• Последний сигнал: пока не было\n"},
      {R"(["not","a","mapping"])", "• TF entry/level: 5m/n/a\n"},
  };
  for (const auto& c : cases) {
    const auto t = qb::build_runtime_heartbeat(qb::Json::parse(c.diag), store, 0, 10, 1000 + 150);
    EXPECT_NE(t.find(c.want), std::string::npos) << c.diag << "\n" << t;
  }
  // A signal total given as text still counts as "signals found" when the closing line is chosen.
  const auto t = qb::build_runtime_heartbeat(qb::Json::parse(R"({"signals_total":"2"})"), store, 0, 10, 0);
  EXPECT_NE(t.find("• AI-корректор вызывается только для найденных входных сигналов."), std::string::npos);
}

// Five events go in and two reach the handler. The delegation flag holds back ORDER_TRADE_UPDATE
// and ALGO_UPDATE, and the text that is not JSON is not passed on. The first event shows that the
// `data` wrapper is removed: otherwise the handler would find no top-level `e` and record "?". The
// counter still reaches 5, since it includes events that were skipped or failed.
TEST_F(BotLoopsTest, UserLoopUnwrapsAndSkipsDelegatedEvents) {
  qb::CONFIG() = qb::Json::parse(R"({"websocket_settings":{"delegate_order_trade_update_in_ws":true}})");
  std::vector<std::string> seen;
  auto handler = [&](const qb::Json& e) -> boost::asio::awaitable<void> {
    seen.push_back(e.value("e", std::string("?")));
    // Thrown after the event was recorded, so the failing event is in `seen`; the second
    // ACCOUNT_UPDATE arriving later proves that the loop survived the exception.
    if (e.value("e", std::string()) == "ACCOUNT_UPDATE" && e.value("n", 0) == 1) throw std::runtime_error("bad");
    co_return;
  };
  uq->try_put(qb::UserStreamEvent::from_json(qb::Json::parse(R"({"stream":"x","data":{"e":"ACCOUNT_UPDATE","n":1}})")));
  uq->try_put(qb::UserStreamEvent::from_json(qb::Json::parse(R"({"e":"ORDER_TRADE_UPDATE"})")));
  uq->try_put(qb::UserStreamEvent::from_json(qb::Json::parse(R"({"e":"ALGO_UPDATE"})")));
  uq->try_put(qb::UserStreamEvent::from_text("not json"));
  uq->try_put(qb::UserStreamEvent::from_json(qb::Json::parse(R"({"e":"ACCOUNT_UPDATE","n":2})")));
  auto t = qb::spawn_task(ioc.get_executor(), qb::user_update_handler(store, handler, clock), "u");
  ASSERT_TRUE(run_until(ioc, [&] { return seen.size() == 2; }));
  finish(ioc, t);
  EXPECT_EQ(seen, (std::vector<std::string>{"ACCOUNT_UPDATE", "ACCOUNT_UPDATE"}));
  EXPECT_EQ(store->get_or<long long>(qb::store_keys::USER_EVENTS_COUNT, 0), 5);
}

// A stream manager stand-in: start runs until cancelled, stop cancels and waits.
struct FakeStreams {
  std::vector<std::vector<std::string>> starts;
  int stops = 0;
  qb::StreamOps ops() {
    qb::StreamOps o;
    o.start = [this](std::vector<std::string> s) -> boost::asio::awaitable<void> {
      starts.push_back(s);
      // A clock of its own keeps these endless sleeps out of the fixture clock's time and its list
      // of sleeps.
      qb::ManualClock c;
      for (;;) co_await c.sleep(1h);
    };
    o.stop_and_await = [this](qb::TaskHandle t, double) -> boost::asio::awaitable<void> {
      ++stops;
      t.cancel();
      // Waiting after the cancel means the old stream task is finished before a restart goes on to
      // start the next one.
      co_await t.wait();
    };
    return o;
  }
};

// Three restarts in a row: the first finds no running task and stops nothing, the second stops the
// first task and starts CCC, and the empty list stops CCC and leaves a null task. That makes two
// starts and two stops, and no stream task is left running at the end.
TEST_F(BotLoopsTest, RestartStartsNewTaskAndEmptyListStopsStreams) {
  FakeStreams fs;
  auto run = [&](std::vector<std::string> s) {
    bool done = false;
    auto t = qb::spawn_task(ioc.get_executor(), qb::_restart_websocket_manager(store, s, fs.ops()), "r");
    run_until(ioc, [&] { return t.done(); });
    (void)done;
  };
  run({"BBB", "AAA"});
  ASSERT_EQ(fs.starts.size(), 1u);
  EXPECT_EQ(fs.starts[0], (std::vector<std::string>{"BBB", "AAA"}));  // unchanged order
  // Kept as a copy, because the next restart replaces the handle in the store and the old task's
  // end must still be observable.
  auto first = *store->get<qb::TaskHandle>(qb::store_keys::WEBSOCKET_TASK);
  run({"CCC"});
  EXPECT_EQ(fs.stops, 1);
  EXPECT_TRUE(first.done());
  run({});
  EXPECT_EQ(fs.stops, 2);
  EXPECT_TRUE(store->is_null(qb::store_keys::WEBSOCKET_TASK));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO: 🔌 WS перезапущен. Подписки: 2 инструментов.");
  EXPECT_EQ(lines[2], "WARNING: ⚠️ Список монет для отслеживания пуст. WebSocket остановлен.");
}

// No stream operations are passed and the store holds no manager, so the restart ends with a
// critical message instead of an exception.
TEST_F(BotLoopsTest, RestartWithoutManagerReportsCritical) {
  auto t = qb::spawn_task(ioc.get_executor(), qb::_restart_websocket_manager(store, {"AAA"}), "r");
  run_until(ioc, [&] { return t.done(); });
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CRITICAL: ❌ Ошибка: WebSocketManager не инициализирован. Перезапуск невозможен.");
}

// The expected values follow from the lag limit: checks come every third of it but at least 5 s
// apart, and the cooldown is three times the limit but at least 90 s. A limit of 600 gives 200 and
// 1800; a limit of 9 would give 3 and 27, raised to 5 and 90. A configured cooldown of 30 is
// raised to 90 as well. The last case also shows that an empty `websocket_settings` gives way to
// `websocket`.
TEST(WatchdogSettings, Derived) {
  struct Case {
    const char* cfg;
    double lag, every, cooldown;
  };
  for (const auto& c : std::vector<Case>{{"{}", 60, 20, 180},
                                         {R"({"websocket_settings":{"max_processing_lag_sec":600}})", 600, 200, 1800},
                                         {R"({"websocket_settings":{"watchdog_restart_cooldown_sec":30}})", 60, 20, 90},
                                         {R"({"websocket_settings":{},"websocket":{"max_processing_lag_sec":9}})", 9, 5, 90}}) {
    const auto s = qb::read_watchdog_settings(qb::Json::parse(c.cfg));
    EXPECT_DOUBLE_EQ(s.max_lag, c.lag) << c.cfg;
    EXPECT_DOUBLE_EQ(s.check_every, c.every) << c.cfg;
    EXPECT_DOUBLE_EQ(s.cooldown, c.cooldown) << c.cfg;
  }
}

// Checks run every 20 s against a stamp that never moves. At 60 s the lag equals the limit, which
// is not enough; at 80 s it exceeds it and the streams are restarted. The fake restart brings no
// new candles, so each later check finds a lag as well and only the cooldown holds the next
// restart back, until 260 s.
TEST_F(BotLoopsTest, WatchdogRestartsSilentStreamsWithCooldown) {
  trading({"BBB", "AAA"});
  store->set<double>(qb::store_keys::LAST_KLINE_DT, clock.now_seconds());
  std::vector<std::pair<double, std::vector<std::string>>> restarts;
  qb::RestartWsFn fn = [&](std::vector<std::string> s) -> boost::asio::awaitable<void> {
    restarts.emplace_back(clock.now_seconds(), s);
    co_return;
  };
  store->set(qb::store_keys::RESTART_WS_MANAGER, fn);
  const double t0 = clock.now_seconds();
  std::ostringstream out;
  // Level and text only, so that the expected lines can be matched without a timestamp. The logger
  // is lowered to debug because the skipped restart is reported at that level.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v");
  qb::shared_log_sink()->add_sink(sink);
  qb::get_logger("kelvost_bot")->set_level(spdlog::level::debug);
  auto t = qb::spawn_task(ioc.get_executor(), qb::ws_watchdog(store, clock), "w");
  ASSERT_TRUE(run_until(ioc, [&] { return restarts.size() == 2; }));
  finish(ioc, t);
  // The sink writes into the local `out`, so it must be detached before the test returns.
  qb::shared_log_sink()->remove_sink(sink);
  // The clock starts at 22:13:20 UTC; no user event stamp yet.
  EXPECT_NE(out.str().find("warning|[WS_WATCHDOG] Лаг 80.0s > допустимых 60.0s (src=kline, last_k=22:13:20, last_u=-) — "
                           "перезапуск WS."),
            std::string::npos)
      << out.str();
  // Comes from the check at 160 s, which is 80 s after the first restart.
  EXPECT_NE(out.str().find("debug|[WS_WATCHDOG] Пропуск рестарта: cooldown 80.0s < 180.0s."), std::string::npos);
  EXPECT_DOUBLE_EQ(restarts[0].first - t0, 80.0);  // first check with a lag above 60 s
  // The active symbols are held in a std::set, hence the sorted order whatever order they were
  // given in.
  EXPECT_EQ(restarts[0].second, (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_DOUBLE_EQ(restarts[1].first - restarts[0].first, 180.0);  // cooldown
}

// Trading is off and the candle stamp is extremely old, which would mean a restart if trading were
// on. Instead the checks move both stamps to the same current time, so the idle period does not
// count as lag once trading begins.
TEST_F(BotLoopsTest, WatchdogIdleFollowsCheckTimes) {
  store->set<double>(qb::store_keys::LAST_KLINE_DT, 1.0);
  int restarts = 0;
  qb::RestartWsFn fn = [&](std::vector<std::string>) -> boost::asio::awaitable<void> {
    ++restarts;
    co_return;
  };
  store->set(qb::store_keys::RESTART_WS_MANAGER, fn);
  auto t = qb::spawn_task(ioc.get_executor(), qb::ws_watchdog(store, clock), "w");
  run_until(ioc, [&] { return clock.sleeps().size() > 20; });
  finish(ioc, t);
  EXPECT_EQ(restarts, 0);
  EXPECT_GT(qb::store_stamp(*store, qb::store_keys::LAST_KLINE_DT), 1.0);
  EXPECT_EQ(qb::store_stamp(*store, qb::store_keys::LAST_KLINE_DT),
            qb::store_stamp(*store, qb::store_keys::LAST_USER_EVENT_TS));
}

// Its fields can be changed while the loop runs, which lets a test switch the tuner on midway;
// `cycles` tells how often the loop really ran it.
struct FakeTuner : qb::AutoTunerPort {
  bool on = true;
  long long interval = 30;
  int cycles = 0;
  qb::Json result;
  bool enabled() const override { return on; }
  bool auto_apply() const override { return true; }
  long long interval_sec() const override { return interval; }
  qb::Json run_cycle() override {
    ++cycles;
    return result;
  }
};

// An interval of 30 s is raised to 60 s. A rejected apply is an ordinary result and not a loop
// error: it gives a warning, the full result is stored as the last run, and every recorded sleep
// remains 60 s.
TEST_F(BotLoopsTest, AutotunerLoopIntervalFloorAndRejectedApply) {
  auto tuner = std::make_shared<FakeTuner>();
  tuner->result = qb::Json::parse(R"({"ok":false,"mode":"auto_apply","analysis":{"proposal":{"x":1}},
                                      "apply":{"ok":false,"error":"safety_failed"}})");
  store->set(qb::store_keys::LLM_AUTOTUNER, std::shared_ptr<qb::AutoTunerPort>(tuner));
  auto t = qb::spawn_task(ioc.get_executor(), qb::autotuner_loop(store, clock), "a");
  ASSERT_TRUE(run_until(ioc, [&] { return tuner->cycles == 2; }));
  finish(ioc, t);
  for (auto d : clock.sleeps()) EXPECT_EQ(d, std::chrono::steady_clock::duration(60s));
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING: [AUTOTUNER] Auto-apply rejected: safety_failed");
  EXPECT_EQ((*store->get<qb::Json>(qb::store_keys::LLM_AUTOTUNER_LAST_RUN))["apply"]["error"], "safety_failed");
}

// An interval of 0 selects the default of 10800 s, three hours. A disabled tuner leaves the loop
// sleeping without running a cycle, and since the switch is read again each time round, turning it
// on takes effect without a new task.
TEST_F(BotLoopsTest, AutotunerLoopDisabledDoesNothingAndAppliedNotice) {
  auto tuner = std::make_shared<FakeTuner>();
  tuner->on = false;
  tuner->interval = 0;
  store->set(qb::store_keys::LLM_AUTOTUNER, std::shared_ptr<qb::AutoTunerPort>(tuner));
  auto t = qb::spawn_task(ioc.get_executor(), qb::autotuner_loop(store, clock), "a");
  run_until(ioc, [&] { return clock.sleeps().size() >= 3; });
  EXPECT_EQ(tuner->cycles, 0);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::steady_clock::duration(10800s));
  tuner->on = true;
  tuner->result = qb::Json::parse(R"({"ok":true,"mode":"auto_apply","apply":{"ok":true,"applied":{"proposal_id":"p-7"}}})");
  ASSERT_TRUE(run_until(ioc, [&] { return tuner->cycles >= 1; }));
  finish(ioc, t);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "IMPORTANT: [AUTOTUNER] Applied proposal: p-7. The running guard takes the change at the next trading start.");
}

// The loop with the real auto-tuner behind it, as the main routine wires it: a config.yaml with
// comments and a trade history written by the history writer in the test's folder.
class AutotunerLoopRealTunerTest : public BotLoopsTest {
 protected:
  // Order matters: the base setup comes first, the folder is cleared of leftovers, and the runtime
  // folders are pointed at it before the configuration is loaded from there. The process id in the
  // name keeps parallel test processes apart.
  void SetUp() override {
    BotLoopsTest::SetUp();
    root = fs::temp_directory_path() / ("qb_bot_loops_tuner_" + std::to_string(::getpid()));
    fs::remove_all(root);
    folders.emplace(root);
    qb::reset_config_for_tests();
    sink = std::make_shared<CaptureSink>();
    qb::shared_log_sink()->add_sink(sink);
    SetUpConfig();
  }
  // Undoes the setup backwards; the runtime folders are released before the directory beneath them
  // is deleted.
  void TearDown() override {
    qb::shared_log_sink()->remove_sink(sink);
    qb::reset_config_for_tests();
    folders.reset();
    fs::remove_all(root);
    BotLoopsTest::TearDown();
  }
  // `n` closed trades before the clock's now, the first `wins` of them winning.
  void write_history(int n, int wins) {
    fs::remove(history);
    for (int i = 0; i < n; ++i) {
      qb::TradeHistoryRow row;
      row.symbol = "BTCUSDT";
      row.exit_time = clock.now() - std::chrono::minutes(n - i);
      row.pnl_net = i < wins ? 2.0 : -1.0;
      qb::append_trade_stat(row, history);
    }
  }
  // config.yaml as the operator wrote it, loaded; the history file's folder made.
  void SetUpConfig() {
    std::ofstream(folders->user_dir() / "config.yaml", std::ios::binary) << yaml;
    qb::load_config();
    history = folders->user_dir() / "trade_history" / "trade_history.csv";
    fs::create_directories(history.parent_path());
  }
  // The tuner on CONFIG, the test's clock and history, stored behind the loop's port.
  std::shared_ptr<qb::LLMAutoTuner> install_tuner() {
    // The tuner gets a pointer to the global CONFIG, so an applied change can be checked there
    // directly. The returned handle is the same tuner the port wraps and gives the tests its state
    // file path.
    auto tuner = std::make_shared<qb::LLMAutoTuner>(&qb::CONFIG(), nullptr, clock, history);
    store->set(qb::store_keys::LLM_AUTOTUNER, qb::make_autotuner_port(tuner));
    return tuner;
  }
  // Empty means that no run is recorded: the key is absent or null. The tests use this as their
  // wait condition.
  std::string last_mode() const {
    const qb::Json* r = store->get<qb::Json>(qb::store_keys::LLM_AUTOTUNER_LAST_RUN);
    return r && r->is_object() ? r->value("mode", std::string()) : std::string();
  }
  std::string config_text() const { return qb::read_file(folders->user_dir() / "config.yaml").value_or(""); }
  bool logged(const std::string& line) const {
    return std::find(sink->lines.begin(), sink->lines.end(), line) != sink->lines.end();
  }

  // The comments and uneven spacing are part of the test, since applying a proposal must change
  // two values and leave the surrounding text as it is.
  const std::string yaml =
      "# bot settings\n"
      "ai_assistant:\n"
      "  autotuner:\n"
      "    enabled: true\n"
      "    auto_apply: true   # apply what passes the check\n"
      "    interval_min: 1\n"
      "  trade_guard:\n"
      "    min_rr: 1.5  # guard threshold\n"
      "strategies_config:\n"
      "  pivot_breakout:\n"
      "    active_tf: 5m\n"
      "    5m:\n"
      "      entry_logic:\n"
      "        breakout_epsilon_pct: 0.001  # breakout margin\n";
  fs::path root;
  fs::path history;
  std::optional<qb::testing::ScopedRuntimeFolders> folders;
  std::shared_ptr<CaptureSink> sink;
};

// Two ticks of one running loop: 20 trades lead to an applied proposal, then 19 fall below the
// minimum and lead to analysis only.
TEST_F(AutotunerLoopRealTunerTest, TickAppliesTheProposalThenNoProposalBelowTheTradeMinimum) {
  write_history(20, 8);  // win rate 40 %: de-risk
  auto tuner = install_tuner();
  auto t = qb::spawn_task(ioc.get_executor(), qb::autotuner_loop(store, clock), "autotuner_loop");
  ASSERT_TRUE(run_until(ioc, [&] { return !last_mode().empty(); }));

  // One interval (60 s) on the injected clock, then one cycle that applied the proposal.
  EXPECT_EQ(clock.sleeps().front(), std::chrono::steady_clock::duration(60s));
  EXPECT_EQ(last_mode(), "auto_apply");
  // The proposal id carries the clock time of the cycle: the start at 1,700,000,000 plus the one
  // 60 s sleep.
  const std::string id = "autotuner-" + std::to_string(1'700'000'060);
  std::string expected = yaml;
  // The lengths 11 and 27 cover key and old value together, so the comments after them stay in
  // place even though 0.0009 is a character longer than 0.001.
  expected.replace(expected.find("min_rr: 1.5"), 11, "min_rr: 1.6");
  expected.replace(expected.find("breakout_epsilon_pct: 0.001"), 27, "breakout_epsilon_pct: 0.0009");
  // Every line kept as written, comments included; the saver may append the defaults it filled in.
  EXPECT_EQ(config_text().substr(0, expected.size()), expected);
  EXPECT_EQ(qb::CONFIG()["ai_assistant"]["trade_guard"]["min_rr"], 1.6);

  const qb::Json state = qb::Json::parse(*qb::read_file(tuner->state_file));
  EXPECT_EQ(state["last_result"], "applied");
  ASSERT_EQ(state["rollback_stack"].size(), 1u);
  EXPECT_EQ(state["rollback_stack"][0]["proposal_id"], id);
  // Both old and new values are kept, which is what a rollback needs.
  EXPECT_EQ(state["rollback_stack"][0]["changes"], qb::Json::parse(R"([
      {"path": "ai_assistant.trade_guard.min_rr", "old": 1.5, "new": 1.6},
      {"path": "strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct", "old": 0.001, "new": 0.0009}])"));
  EXPECT_EQ(store->get<std::shared_ptr<qb::AutoTunerPort>>(qb::store_keys::LLM_AUTOTUNER)->get()->status_snapshot(),
            tuner->status_snapshot());
  // This also empties the queue, so the check at the end of the test sees only what the second
  // tick logged.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"IMPORTANT: [AUTOTUNER] Applied proposal: " + id +
                                                  ". The running guard takes the change at the next trading start."});
  EXPECT_TRUE(logged("[AUTOTUNER] Cycle finished: mode=auto_apply ok=True proposal=True"));

  // Next tick with 19 trades: no proposal, nothing written to config.yaml, no notice.
  write_history(19, 0);
  // Clears the first result; without this the wait below would be satisfied at once by the earlier
  // run.
  store->set_null(qb::store_keys::LLM_AUTOTUNER_LAST_RUN);
  const std::string before = config_text();
  ASSERT_TRUE(run_until(ioc, [&] { return !last_mode().empty(); }));
  finish(ioc, t);
  EXPECT_EQ(last_mode(), "analysis_only");
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(qb::Json::parse(*qb::read_file(tuner->state_file))["last_result"], "no_proposal");
  EXPECT_TRUE(logged("[AUTOTUNER] Cycle finished: mode=analysis_only ok=True proposal=False"));
  EXPECT_TRUE(log_lines().empty());
}

// A configuration that cannot be saved: the cycle's error is logged, the loop pauses 10 s and
// goes on; nothing claims the change was applied.
TEST_F(AutotunerLoopRealTunerTest, FailedSaveIsALoopErrorAndTheLoopGoesOn) {
  write_history(20, 8);
  auto tuner = install_tuner();
  // The settings were already loaded in SetUp, so the cycle still has a configuration to work with
  // and fails only when it comes to saving.
  fs::remove(folders->user_dir() / "config.yaml");
  fs::create_directory(folders->user_dir() / "config.yaml");  // the save cannot replace it
  auto t = qb::spawn_task(ioc.get_executor(), qb::autotuner_loop(store, clock), "autotuner_loop");
  ASSERT_TRUE(run_until(ioc, [&] { return clock.sleeps().size() >= 3; }));
  finish(ioc, t);
  // The first sleep is the normal interval before the cycle, the second the pause after the error,
  // the third the normal interval again.
  EXPECT_EQ(clock.sleeps()[1], std::chrono::steady_clock::duration(10s));
  EXPECT_EQ(clock.sleeps()[2], std::chrono::steady_clock::duration(60s));
  const auto error = std::find_if(sink->lines.begin(), sink->lines.end(),
                                  [](const std::string& l) { return l.rfind("[AUTOTUNER] Loop error: ", 0) == 0; });
  ASSERT_NE(error, sink->lines.end());
  EXPECT_NE(error->find("config.yaml"), std::string::npos) << *error;
  // The value in memory is still the old one, and the state file stops at "proposal_ready", the
  // step before applying. No last run is stored either, because the cycle ended in an exception
  // and returned no result.
  EXPECT_EQ(qb::CONFIG()["ai_assistant"]["trade_guard"]["min_rr"], 1.5);
  EXPECT_EQ(qb::Json::parse(*qb::read_file(tuner->state_file))["last_result"], "proposal_ready");
  EXPECT_EQ(store->get<qb::Json>(qb::store_keys::LLM_AUTOTUNER_LAST_RUN), nullptr);
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
