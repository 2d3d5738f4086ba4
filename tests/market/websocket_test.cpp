#include "market/websocket.hpp"

#include "fakes/fake_exchange.hpp"
#include "market/user_event_router.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/exchange/stream_manager.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::FakeExchangeOptions;
using qb::fakes::FakeKline;
using qb::fakes::WsScript;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Lines of the stream manager's logger, as "level|message".
class WsLog {
 public:
  WsLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n|%l|%v");
    shared_log_sink()->add_sink(sink_);
  }
  ~WsLog() { shared_log_sink()->remove_sink(sink_); }
  std::vector<std::string> lines(const std::string& part) {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("core.websocket|", 0) != 0 || l.find(part) == std::string::npos) continue;
      out.push_back(l.substr(15));
    }
    return out;
  }
  std::size_t count(const std::string& part) { return lines(part).size(); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

FakeExchangeOptions fake_opts(ManualClock& c) {
  FakeExchangeOptions o;
  o.clock = &c;
  return o;
}

struct Fixture {
  ManualClock clock;
  FakeExchange fake{fake_opts(clock)};
  asio::io_context io;
  std::shared_ptr<FuturesClient> client;

  Fixture() {
    fake.start();
    FuturesClientOptions o;
    o.api_key = fake.api_key();
    o.api_secret = fake.api_secret();
    o.futures_base_url = fake.http_base();
    o.futures_ws_base_url = fake.ws_base();
    o.clock = &clock;
    client = std::make_shared<FuturesClient>(io.get_executor(), o);
  }

  std::string kline(const std::string& sym, int64_t age_ms, bool closed, bool with_s = true, int64_t shift = 0) {
    FakeKline k;
    k.symbol = sym;
    k.open_time_ms = clock.now_ms() - 60'000 + shift;
    k.closed = closed;
    k.close = 101.0;
    k.with_symbol = with_s;
    k.event_time_ms = clock.now_ms() - age_ms;
    return fake.kline_frame(k);
  }

  std::unique_ptr<WebSocketManager> make(Json* cfg, OrderEventHandler h = nullptr,
                                         std::size_t kcap = KLINE_QUEUE_MAXSIZE, std::size_t ucap = USER_QUEUE_MAXSIZE) {
    auto m = std::make_unique<WebSocketManager>(std::make_shared<WebSocketManager::KlineQueue>(kcap),
                                                std::make_shared<WebSocketManager::UserQueue>(ucap), cfg, h, &clock);
    auto c = client;
    m->client_provider = [c]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    m->read_timeout = 20ms;
    return m;
  }

  // Runs start() until `until` holds, then stops the manager.
  void run(WebSocketManager& m, std::vector<std::string> syms, std::function<bool()> until,
           std::function<void()> each = nullptr) {
    TaskHandle task = spawn_task(io.get_executor(), m.start(std::move(syms)), "websocket_manager");
    bool finished = false;
    auto driver = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(io);
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!until() && std::chrono::steady_clock::now() < end) {
        if (each) each();
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await m.stop_and_await(task, 2.0);
      finished = true;
    };
    spawn_task(io.get_executor(), driver(), "driver");
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(finished);
  }

  std::size_t puts() { return fake.count("/fapi/v1/listenKey", "PUT"); }
  std::size_t posts() { return fake.count("/fapi/v1/listenKey", "POST"); }
};

Json user_event(const std::string& type, int64_t id) {
  if (type == "ORDER_TRADE_UPDATE")
    return FakeExchange::order_trade_update_event({{"i", id}, {"x", "TRADE"}, {"X", "FILLED"}}, 1);
  if (type == "ALGO_UPDATE") return FakeExchange::algo_update_event({{"aid", id}, {"X", "TRIGGERED"}}, 1);
  if (type == "CONDITIONAL_ORDER_TRIGGER_REJECT")
    return FakeExchange::conditional_order_trigger_reject_event({{"i", id}, {"r", "rejected"}}, 1);
  if (type == "ACCOUNT_UPDATE") return FakeExchange::account_update_event({}, 1);
  Json ev = FakeExchange::order_trade_update_event({{"i", id}}, 1);
  ev["e"] = type;
  return ev;
}

double sec(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(StreamUrls, RoutedPathsAndTestnet) {
  EXPECT_EQ(StreamSocketManager::market_stream_url("wss://fstream.binance.com", {"a@kline_1m", "b@kline_1m"}),
            "wss://fstream.binance.com/market/stream?streams=a@kline_1m/b@kline_1m");
  EXPECT_EQ(StreamSocketManager::user_stream_url("wss://fstream.binance.com/", "K"), "wss://fstream.binance.com/private/ws/K");
  EXPECT_EQ(StreamSocketManager::user_stream_url("wss://fstream.binancefuture.com", "K"), "wss://fstream.binancefuture.com/ws/K");
}

TEST(WebSocketManager, NormalizesSymbols) {
  EXPECT_EQ(WebSocketManager::normalize_symbols({"ethusdt", " BTCUSDT ", "BTCUSDT", "btcusdt"}),
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
}

TEST(WebSocketManager, QueueCapacitiesOfTheMainRoutine) {
  EXPECT_EQ(KLINE_QUEUE_MAXSIZE, 2000u);
  EXPECT_EQ(USER_QUEUE_MAXSIZE, 1000u);
  Json cfg = Json::parse(R"({"websocket_settings":{"max_queue_size":50,"user_queue_maxsize":7}})");
  WebSocketManager own(nullptr, nullptr, &cfg);
  EXPECT_EQ(own.data_queue->capacity(), 50u);
  EXPECT_EQ(own.user_queue->capacity(), 7u);
}

TEST(WebSocketManager, EmptyListReturnsAtOnce) {
  Fixture f;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    co_await m->start({});
    done = true;
  };
  spawn_task(f.io.get_executor(), body());
  f.io.run_for(1s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(f.fake.ws_connections().empty());
  EXPECT_EQ(f.posts(), 0u);
}

TEST(WebSocketManager, OneCombinedConnectionKlinesLagAndQueue) {
  Fixture f;
  WsLog log;
  f.fake.script_market_ws(WsScript{{f.kline("BTCUSDT", 0, true), f.kline("BTCUSDT", 0, false),
                                    f.kline("ETHUSDT", 45'000, true), f.kline("ETHUSDT", 0, true, false), "not json"}});
  Json cfg = Json::object();
  cfg["websocket_settings"] = Json::object();
  cfg["websocket_settings"]["x"] = 1;
  auto m = f.make(&cfg);
  f.run(*m, {"ethusdt", " BTCUSDT", "btcusdt", "ETHUSDT "}, [&] { return m->data_queue->size() >= 2; });
  const auto conns = f.fake.ws_connections();
  ASSERT_EQ(f.fake.market_connection_count(), 1u);
  const auto market = *std::find_if(conns.begin(), conns.end(), [](const auto& c) { return !c.user; });
  EXPECT_EQ(market.target, "/market/stream?streams=btcusdt@kline_1m/ethusdt@kline_1m");
  EXPECT_EQ(market.streams, (std::vector<std::string>{"btcusdt@kline_1m", "ethusdt@kline_1m"}));
  EXPECT_EQ(m->last_stream_names, market.streams);
  ASSERT_EQ(m->data_queue->size(), 2u);
  auto a = *m->data_queue->try_get();
  auto b = *m->data_queue->try_get();
  EXPECT_EQ(a.s, "BTCUSDT");
  EXPECT_TRUE(a.x);
  EXPECT_DOUBLE_EQ(a.c, 101.0);
  EXPECT_EQ(a.T, a.t + 59'999);
  EXPECT_EQ(b.s, "ETHUSDT");  // filled in from the event
  EXPECT_EQ(m->kline_drop_count, 1);  // the stale one
  EXPECT_EQ(log.lines("Отброшено"),
            (std::vector<std::string>{"warning|[KLINE] Отброшено устаревшее сообщение: lag=45.0s (thr=40.0s), drop_count=1"}));
  EXPECT_EQ(cfg["websocket_settings"]["max_processing_lag_sec"], 90);
}

TEST(WebSocketManager, LagCheckOffQueuesStaleKline) {
  Fixture f;
  f.fake.script_market_ws(WsScript{{f.kline("ETHUSDT", 45'000, true)}});
  Json cfg = Json::parse(R"({"websocket_settings":{"queue_lag_drop_seconds":0}})");
  auto m = f.make(&cfg);
  f.run(*m, {"ETHUSDT"}, [&] { return m->data_queue->size() >= 1; });
  EXPECT_EQ(m->data_queue->size(), 1u);
  EXPECT_EQ(m->kline_drop_count, 0);
}

TEST(WebSocketManager, BurstLargerThanTheQueueIsCountedAndWarnedEveryTenSeconds) {
  Fixture f;
  WsLog log;
  WsScript burst;
  for (int k = 0; k < 10; ++k) burst.frames.push_back(f.kline("BTCUSDT", 0, true, true, k * 60'000));
  f.fake.script_market_ws(burst);
  Json cfg = Json::object();
  auto m = f.make(&cfg, nullptr, 4);
  bool later = false;
  f.run(*m, {"BTCUSDT"}, [&] { return m->kline_drop_count >= 7; },
        [&] {
          if (!later && m->kline_drop_count >= 6) {  // one more drop after the 10 s window
            later = true;
            f.clock.advance(11s);
            FakeKline k;
            k.open_time_ms = f.clock.now_ms() - 60'000;
            f.fake.send_kline(k);
          }
        });
  EXPECT_EQ(m->data_queue->size(), 4u);
  EXPECT_EQ(m->kline_drop_count, 7);
  EXPECT_EQ(log.lines("Очередь переполнена"),
            (std::vector<std::string>{"warning|[KLINE] Очередь переполнена (qsize=4 / maxsize=4). drop=1",
                                      "warning|[KLINE] Очередь переполнена (qsize=4 / maxsize=4). drop=7"}));
}

TEST(WebSocketManager, RefusedConnectsBackOffWithJitterAndResetAfterAnOpen) {
  Fixture f;
  f.fake.set_refuse_ws(true);
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  int phase = 0;
  std::size_t before_reset = 0;
  f.run(*m, {"BTCUSDT"}, [&] { return phase == 2 && f.clock.sleeps().size() > before_reset; },
        [&] {
          if (phase == 0 && f.clock.sleeps().size() >= 6) {
            f.fake.set_refuse_ws(false);
            phase = 1;
          } else if (phase == 1 && f.fake.user_connection_count() >= 1) {
            before_reset = f.clock.sleeps().size();
            f.fake.set_refuse_ws(true);
            f.fake.close_ws(false);  // the kline handler ends; the reconnect is refused
            phase = 2;
          }
        });
  auto s = f.clock.sleeps();
  ASSERT_EQ(phase, 2);
  ASSERT_GT(s.size(), before_reset);
  ASSERT_GE(before_reset, 6u);
  // 5, 10, 20, 40, 80, then the 90 s ceiling; after both streams opened, 5 again
  for (std::size_t k = 0; k <= before_reset; ++k) {
    const double base = k == before_reset ? 5.0 : std::min(90.0, 5.0 * static_cast<double>(1 << std::min<std::size_t>(k, 5)));
    EXPECT_GE(sec(s[k]), base) << k;
    EXPECT_LE(sec(s[k]), base * (1.0 + 1.0 / 3.0) + 1e-9) << k;
  }
}

TEST(WebSocketManager, SilenceReconnectsWithoutBackoff) {
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  bool advanced = false;
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.market_connection_count() >= 2; },
        [&] {
          if (!advanced && log.count("[WS][kline] handler started") && log.count("[WS][user] handler started")) {
            f.clock.advance(130s);
            advanced = true;
          }
        });
  EXPECT_TRUE(advanced);
  EXPECT_GE(f.fake.market_connection_count(), 2u);
  EXPECT_TRUE(f.clock.sleeps().empty());
  EXPECT_EQ(log.count("error|Нет kline-сообщений 130с. Переподключаюсь…"), 1u);
}

TEST(WebSocketManager, CloseFrameReconnectsWithoutBackoff) {
  Fixture f;
  f.fake.script_market_ws(WsScript{{f.kline("BTCUSDT", 0, true)}, true});
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.market_connection_count() >= 2 && f.fake.user_connection_count() >= 2; });
  EXPECT_EQ(m->data_queue->size(), 1u);
  EXPECT_TRUE(f.clock.sleeps().empty());
}

TEST(WebSocketManager, ListenKeyIsObtainedAndKeptAliveEveryThirtyMinutes) {
  Fixture f;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);  // only the user side matters here
  std::string key;
  int step = 0;
  f.run(*m, {"BTCUSDT"}, [&] { return step == 3; },
        [&] {
          if (step == 0 && f.fake.user_connection_count() >= 1) {
            key = f.fake.listen_key();
            f.clock.advance(29min);
            step = 1;
          } else if (step == 1) {
            EXPECT_EQ(f.puts(), 0u);  // not due yet
            f.clock.advance(1min);
            step = 2;
          } else if (step == 2 && f.puts() >= 1) {
            step = 3;
          }
        });
  ASSERT_EQ(step, 3);
  EXPECT_EQ(f.posts(), 1u);
  auto put = f.fake.requests_to("/fapi/v1/listenKey", "PUT");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].param("listenKey"), key);
  EXPECT_EQ(f.fake.listen_key(), key);  // extended, not replaced
  EXPECT_EQ(f.fake.user_connection_count(), 1u);
  const auto conns = f.fake.ws_connections();
  const auto user = *std::find_if(conns.begin(), conns.end(), [](const auto& c) { return c.user; });
  EXPECT_EQ(user.target, "/private/ws/" + key);
  EXPECT_TRUE(user.key_valid);
}

TEST(WebSocketManager, ListenKeyReplacedAfterListenKeyExpired) {
  Fixture f;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  bool expired = false;
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.user_connection_count() >= 2; },
        [&] {
          if (!expired && f.fake.user_connection_count() >= 1) {
            f.fake.expire_listen_key();
            expired = true;
          }
        });
  const auto keys = f.fake.listen_keys_issued();
  ASSERT_EQ(keys.size(), 2u);
  const auto conns = f.fake.ws_connections();
  std::vector<std::string> user_keys;
  for (const auto& c : conns)
    if (c.user) {
      EXPECT_TRUE(c.key_valid);
      user_keys.push_back(c.listen_key);
    }
  EXPECT_EQ(user_keys, keys);
  EXPECT_EQ(f.fake.market_connection_count(), 1u);  // the kline stream stays as it is
  ASSERT_GE(m->user_queue->size(), 1u);
  auto ev = m->user_queue->try_get();
  EXPECT_EQ(normalize_user_event(*ev)["e"], "listenKeyExpired");
}

TEST(WebSocketManager, ListenKeyReplacedAfterMinus1125KeepAliveAnswer) {
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  bool due = false;
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.user_connection_count() >= 2; },
        [&] {
          if (!due && f.fake.user_connection_count() >= 1) {
            f.fake.expire_listen_key(false);  // gone without a notice: the keep-alive finds out
            f.clock.advance(30min);
            due = true;
          }
        });
  EXPECT_EQ(f.puts(), 1u);
  EXPECT_EQ(f.fake.listen_keys_issued().size(), 2u);
  const auto conns = f.fake.ws_connections();
  EXPECT_TRUE(conns.back().user && conns.back().key_valid);
  EXPECT_EQ(conns.back().listen_key, f.fake.listen_key());
  EXPECT_EQ(log.count("warning|[WS][user] keepalive error:"), 1u);
  EXPECT_EQ(log.count("-1125"), 1u);
  while (auto it = m->user_queue->try_get()) EXPECT_NE(normalize_user_event(*it).value("e", ""), "error");
}

// A key that ended without listenKeyExpired delivers nothing; a restart request takes a new key
// and reconnects the user stream at once (no keep-alive was due), and the next event arrives. The
// market stream stays connected.
TEST(WebSocketManager, RestartRequestReplacesASilentlyExpiredKeyAtOnce) {
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  std::size_t sent_to_old = 99, sent_to_new = 0;
  int step = 0;
  f.run(*m, {"BTCUSDT"}, [&] { return step == 2 && m->user_queue->size() >= 1; },
        [&] {
          if (step == 0 && log.count("[WS][user] handler started")) {
            f.fake.expire_listen_key(false);
            sent_to_old = f.fake.send_user_event(user_event("ORDER_TRADE_UPDATE", 1));
            m->request_user_stream_restart("test: an event was missed");
            step = 1;
          } else if (step == 1 && f.fake.user_connection_count() >= 2 &&
                     log.count("[WS][user] user stream reconnected")) {
            sent_to_new = f.fake.send_user_event(user_event("ORDER_TRADE_UPDATE", 2));
            step = 2;
          }
        });
  ASSERT_EQ(step, 2);
  EXPECT_EQ(sent_to_old, 0u);  // the expired key delivers nothing
  EXPECT_EQ(sent_to_new, 1u);
  EXPECT_EQ(f.puts(), 0u);     // not the keep-alive's doing
  const auto keys = f.fake.listen_keys_issued();
  ASSERT_EQ(keys.size(), 2u);
  const auto conns = f.fake.ws_connections();
  EXPECT_TRUE(conns.back().user && conns.back().key_valid);
  EXPECT_EQ(conns.back().listen_key, keys[1]);
  EXPECT_EQ(f.fake.market_connection_count(), 1u);
  ASSERT_EQ(m->user_queue->size(), 1u);
  EXPECT_EQ(normalize_user_event(*m->user_queue->try_get())["o"]["i"], 2);
  EXPECT_EQ(log.count("warning|[WS][user] restart requested: test: an event was missed"), 1u);
  EXPECT_EQ(log.count("User handler завершился"), 0u);
}

// The check that follows a connection finds what was lost before it: its request keeps the fresh
// stream instead of reconnecting once more.
TEST(WebSocketManager, RestartRequestFromTheCheckAfterAConnectionKeepsTheStream) {
  struct Sink : OrderEventSink {
    WebSocketManager* m = nullptr;
    int checks = 0;
    std::string order_state(const std::string&, int64_t, const std::string&) const override { return "unknown"; }
    asio::awaitable<void> _handle_order_trade_update(const Json&) override { co_return; }
    asio::awaitable<void> user_stream_connected() override {
      ++checks;
      m->request_user_stream_restart("found while connecting");
      co_return;
    }
  } sink;
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  sink.m = m.get();
  m->order_manager = &sink;
  bool sent = false;
  f.run(*m, {"BTCUSDT"}, [&] { return m->user_queue->size() >= 1; },
        [&] {
          if (!sent && m->user_connect_checks >= 1) sent = f.fake.send_user_event(user_event("ACCOUNT_UPDATE", 1)) == 1;
        });
  ASSERT_EQ(m->user_queue->size(), 1u);
  EXPECT_EQ(sink.checks, 1);
  EXPECT_EQ(f.posts(), 1u);
  EXPECT_EQ(f.fake.user_connection_count(), 1u);
  EXPECT_EQ(log.count("info|[WS][user] restart requested (found while connecting) by the check after a connection"), 1u);
}

// Before the streams are open a request changes nothing; the first connection takes its key.
TEST(WebSocketManager, RestartRequestWithoutAnOpenUserStreamIsOnlyLogged) {
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->request_user_stream_restart("early");
  EXPECT_EQ(log.count("info|[WS][user] restart requested (early) while the user stream is not open"), 1u);
  m->kline_silence_limit = std::chrono::hours(48);
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.user_connection_count() >= 1; });
  EXPECT_EQ(f.posts(), 1u);
  EXPECT_EQ(f.fake.user_connection_count(), 1u);
}

TEST(WebSocketManager, StopDuringAKeepAliveCancelsTheHandlerInsteadOfReportingAnError) {
  Fixture f;
  WsLog log;
  f.fake.script("/fapi/v1/listenKey", fakes::ScriptedReply::delayed(300ms), 1, "PUT");
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  bool due = false;
  f.run(*m, {"BTCUSDT"}, [&] { return f.puts() >= 1; },
        [&] {
          if (!due && log.count("[WS][user] handler started")) {
            f.clock.advance(30min);
            due = true;
          }
        });
  EXPECT_EQ(f.puts(), 1u);
  EXPECT_EQ(log.count("keepalive error"), 0u);
  EXPECT_EQ(log.count("info|[WS][user] handler cancelled"), 1u);
}

// A failed keep-alive is tried again within a minute; the key lives on when the retry succeeds.
TEST(WebSocketManager, FailedKeepAliveIsRetriedWithinAMinute) {
  Fixture f;
  WsLog log;
  f.fake.script("/fapi/v1/listenKey",
                fakes::ScriptedReply::error(-1001, "Internal error; unable to process your request. Please try again.", 503),
                1, "PUT");
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  std::string key;
  int step = 0;
  f.run(*m, {"BTCUSDT"}, [&] { return step == 3; },
        [&] {
          if (step == 0 && f.fake.user_connection_count() >= 1) {
            key = f.fake.listen_key();
            f.clock.advance(30min);
            step = 1;
          } else if (step == 1 && f.puts() >= 1) {
            f.clock.advance(30s);
            step = 2;
          } else if (step == 2 && f.puts() >= 2) {
            step = 3;
          }
        });
  ASSERT_EQ(step, 3);
  EXPECT_EQ(f.puts(), 2u);
  EXPECT_EQ(f.posts(), 1u);
  EXPECT_EQ(f.fake.listen_key(), key);
  EXPECT_EQ(f.fake.user_connection_count(), 1u);
  // The error line reads as text, without JSON quotes.
  EXPECT_EQ(log.lines("[WS][user] keepalive error:"),
            std::vector<std::string>{"warning|[WS][user] keepalive error: ExchangeApiError APIError(code=-1001): "
                                     "Internal error; unable to process your request. Please try again."});
}

// When the retry fails too, the key is replaced: a new one is asked for and the stream reconnects.
TEST(WebSocketManager, SecondFailedKeepAliveReplacesTheKey) {
  Fixture f;
  f.fake.script("/fapi/v1/listenKey", fakes::ScriptedReply::error(-1001, "Internal error", 503), 2, "PUT");
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  int step = 0;
  f.run(*m, {"BTCUSDT"}, [&] { return step == 2 && f.fake.user_connection_count() >= 2; },
        [&] {
          if (step == 0 && f.fake.user_connection_count() >= 1) {
            f.clock.advance(30min);
            step = 1;
          } else if (step == 1 && f.puts() >= 1) {
            f.clock.advance(30s);
            step = 2;
          }
        });
  EXPECT_EQ(step, 2);
  EXPECT_EQ(f.puts(), 2u);
  EXPECT_EQ(f.posts(), 2u);
  ASSERT_EQ(f.fake.user_connection_count(), 2u);
  const auto conns = f.fake.ws_connections();
  EXPECT_TRUE(conns.back().user && conns.back().key_valid);
  while (auto it = m->user_queue->try_get()) EXPECT_NE(normalize_user_event(*it).value("e", ""), "error");
}

// The listen key is a credential of the account's stream: it never appears in a log line.
TEST(WebSocketManager, ListenKeyIsMaskedInLogLines) {
  Fixture f;
  WsLog log;
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  m->kline_silence_limit = std::chrono::hours(48);
  std::string key;
  f.run(*m, {"BTCUSDT"}, [&] { return f.fake.user_connection_count() >= 2; },
        [&] {
          if (key.empty() && f.fake.user_connection_count() >= 1) {
            key = f.fake.listen_key();
            f.fake.drop_ws(true);
          }
        });
  ASSERT_FALSE(key.empty());
  const auto lost = log.lines("Потеряно соединение в User WebSocket: ");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("/private/ws/***"), std::string::npos) << lost[0];
  EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
}

// The start-failure line carries the error's trace after its message.
TEST(WebSocketManager, StartFailureLineCarriesTheTrace) {
  Fixture f;
  WsLog log;
  f.fake.set_refuse_ws(true);
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  f.run(*m, {"BTCUSDT"}, [&] { return !f.clock.sleeps().empty(); });
  const std::string head = "❌ Ошибка на этапе запуска WebSocket Manager: ";
  const std::string all = log.text();
  const auto at = all.find(head);
  ASSERT_NE(at, std::string::npos) << all;
  const auto eol = all.find('\n', at);
  const std::string what = all.substr(at + head.size(), eol - at - head.size());
  EXPECT_NE(what.find("handshake refused (HTTP 503)"), std::string::npos) << what;
  const auto eol2 = all.find('\n', eol + 1);
  EXPECT_EQ(all.substr(eol + 1, eol2 - eol - 1), "Traceback: qb::net::NetError: " + what);
}

TEST(WebSocketManager, DisconnectNoticesAreSuppressedWithinTheInterval) {
  struct Case {
    Json interval;
    double expect_interval;
    std::vector<std::pair<double, std::string>> notices;  // (seconds since start, text)
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {Json(), 30.0,
       {{0, "A"}, {1, "B"}, {29, "A"}, {31, "B"}, {62, "B"}},
       {"error|A", "error|B (подавлено ещё 2 похожих уведомл.)", "error|B"}},
      {Json("abc"), 30.0, {{0, "A"}, {30, "A"}}, {"error|A", "error|A"}},
      // interval 10: the same text needs max(5, min(5, 30)) = 5 s, any text 10 s
      {Json(10), 10.0, {{0, "A"}, {10, "A"}, {12, "B"}, {20, "B"}}, {"error|A", "error|A", "error|B (подавлено ещё 1 похожих уведомл.)"}},
  };
  for (const auto& c : cases) {
    WsLog log;
    ManualClock clock;
    Json cfg = Json::object();
    if (!c.interval.is_null()) cfg["websocket_settings"] = Json{{"disconnect_notify_interval_sec", c.interval}};
    WebSocketManager m(nullptr, nullptr, &cfg, nullptr, &clock);
    EXPECT_DOUBLE_EQ(m.disconnect_notify_interval, c.expect_interval);
    double at = 0;
    for (const auto& [t, text] : c.notices) {
      clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t - at)));
      at = t;
      m._notify_disconnect_once(text);
    }
    EXPECT_EQ(log.lines("error|"), c.written) << c.interval.dump();
  }
}

TEST(WebSocketManager, FullUserQueueWaitsAndLosesNothing) {
  Fixture f;
  WsLog log;
  WsScript s;
  for (int k = 0; k < 6; ++k) s.frames.push_back(user_event("ORDER_TRADE_UPDATE", 100 + k).dump());
  f.fake.script_user_ws(s);
  Json cfg = Json::object();
  auto m = f.make(&cfg, nullptr, KLINE_QUEUE_MAXSIZE, 2);
  std::vector<int64_t> got;
  f.run(*m, {"BTCUSDT"}, [&] { return got.size() >= 6; },
        [&] {
          if (m->user_drop_count < 1) return;  // drain only once the reader had to wait
          while (auto it = m->user_queue->try_get()) got.push_back(normalize_user_event(*it)["o"]["i"].get<int64_t>());
        });
  EXPECT_EQ(got, (std::vector<int64_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_GE(m->user_drop_count, 1);
  EXPECT_EQ(m->user_lost_count, 0);
  EXPECT_EQ(log.count("warning|[WS][user] Очередь переполнена"), 1u);  // once per 30 s
}

TEST(WebSocketManager, UserEventLostOnlyWhenStoppedWhileWaitingAndThenLoggedCritical) {
  Fixture f;
  WsLog log;
  WsScript s;
  for (int k = 0; k < 3; ++k) s.frames.push_back(user_event("ALGO_UPDATE", 200 + k).dump());
  f.fake.script_user_ws(s);
  Json cfg = Json::object();
  auto m = f.make(&cfg, nullptr, KLINE_QUEUE_MAXSIZE, 1);
  f.run(*m, {"BTCUSDT"}, [&] { return m->user_drop_count >= 1; });
  EXPECT_EQ(m->user_queue->size(), 1u);
  EXPECT_EQ(m->user_lost_count, 1);
  EXPECT_EQ(log.count("critical|[WS][user] user event LOST"), 1u);
}

class UserEvents : public ::testing::TestWithParam<bool> {};

TEST_P(UserEvents, EachOrderEventReachesTargetOnce) {
  const bool delegate = GetParam();
  Fixture f;
  const std::vector<std::string> types = {"ORDER_TRADE_UPDATE", "ALGO_UPDATE", "CONDITIONAL_ORDER_TRIGGER_REJECT"};
  WsScript s;
  for (std::size_t k = 0; k < types.size(); ++k) s.frames.push_back(user_event(types[k], 10 + k).dump());
  s.frames.push_back(user_event("ACCOUNT_UPDATE", 99).dump());
  s.frames.push_back(R"({"e":"error","type":"KeepaliveError","m":"x"})");
  s.frames.push_back("raw text");
  f.fake.script_user_ws(s);
  Json cfg = Json::object();
  cfg["websocket_settings"] = Json::object();
  cfg["websocket_settings"]["delegate_order_trade_update_in_ws"] = delegate;
  std::map<std::string, int> seen;
  OrderEventHandler target = [&seen](const Json& ev) -> asio::awaitable<void> {
    ++seen[ev["e"].get<std::string>()];
    co_return;
  };
  auto m = f.make(&cfg, target);
  EXPECT_EQ(m->delegate_order_trade_update_in_ws, delegate);
  std::vector<UserStreamEvent> got;
  f.run(*m, {"BTCUSDT"}, [&] { return m->user_queue->size() >= 5; });
  while (auto it = m->user_queue->try_get()) got.push_back(std::move(*it));
  ASSERT_EQ(got.size(), 5u);  // the error event is never queued
  EXPECT_FALSE(got.back().is_json());
  EXPECT_EQ(got.back().raw, "raw text");
  for (const auto& t : types) EXPECT_EQ(seen[t], delegate ? 1 : 0) << t;
  // the user-event loop
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto& item : got) {
      if (delegate && is_ws_delegated_event(item)) continue;
      co_await route_user_update(item, target);
    }
  };
  spawn_task(f.io.get_executor(), loop());
  f.io.restart();
  f.io.run_for(1s);
  for (const auto& t : types) EXPECT_EQ(seen[t], 1) << t;
  EXPECT_EQ(seen.count("ACCOUNT_UPDATE"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delegation, UserEvents, ::testing::Values(false, true));

TEST(UserEventRouter, FormsAndTypes) {
  asio::io_context io;
  int calls = 0;
  OrderEventHandler target = [&calls](const Json&) -> asio::awaitable<void> {
    ++calls;
    co_return;
  };
  OrderEventHandler failing = [](const Json&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto body = [&]() -> asio::awaitable<void> {
    Json wrapped = Json::object();
    wrapped["data"] = user_event("ALGO_UPDATE", 1);
    co_await route_user_update(wrapped, target);                                        // 1
    co_await route_user_update(Json(user_event("ALGO_UPDATE", 1).dump()), target);      // 2
    co_await route_user_update(UserStreamEvent::from_text(wrapped.dump()), target);     // 3
    Json lower = user_event("x", 1);
    lower["e"] = "  order_trade_update ";
    co_await route_user_update(lower, target);                                          // 4
    co_await route_user_update(user_event("ACCOUNT_UPDATE", 1), target);
    co_await route_user_update(Json("not json"), target);
    co_await route_user_update(UserStreamEvent::from_text("not json"), target);
    co_await route_user_update(Json::object(), target);
    co_await route_user_update(user_event("ALGO_UPDATE", 1), failing);                 // logged, swallowed
  };
  spawn_task(io.get_executor(), body());
  io.run_for(1s);
  EXPECT_EQ(calls, 4);
}

TEST(UserEventRouter, DelegatedEventsAreTheOnesTheLoopSkips) {
  struct Case {
    Json message;
    bool delegated;
  };
  Json wrapped{{"stream", "k"}, {"data", user_event("CONDITIONAL_ORDER_TRIGGER_REJECT", 1)}};
  Json by_event_type = user_event("ACCOUNT_UPDATE", 1);
  by_event_type.erase("e");
  by_event_type["eventType"] = " algo_update";
  Json only_order_body = user_event("ORDER_TRADE_UPDATE", 1);
  only_order_body.erase("e");
  const std::vector<Case> cases = {
      {user_event("ORDER_TRADE_UPDATE", 1), true}, {user_event("ALGO_UPDATE", 1), true},
      {wrapped, true},                             {by_event_type, true},
      {user_event("ACCOUNT_UPDATE", 1), false},    {FakeExchange::listen_key_expired_event("k", 1), false},
      {only_order_body, false},                    {Json("not json"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ws_delegated_event(c.message), c.delegated) << c.message.dump();
  EXPECT_FALSE(is_ws_delegated_event(UserStreamEvent::from_text("raw")));
}

// ---------------------------------------------------------------------------------------------
// Hostile input on the streams (reproducers under tests/data/exchange/hostile).

namespace {

std::string hostile(const std::string& rel) {
  auto text = qb::read_file(std::filesystem::path(QB_TEST_DATA_DIR) / "exchange" / "hostile" / rel);
  EXPECT_TRUE(text) << rel;
  std::string s = text.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// 200,000 nested arrays (400 KB) as the value of one field.
std::string deeply_nested() { return std::string(200000, '[') + std::string(200000, ']'); }

}  // namespace

TEST(KlineEventFields, OutOfRangeAndNonFiniteFieldsAreMalformed) {
  const Json good = Json::parse(hostile("kline_stream/open_time_1e300.json"))["data"];
  EXPECT_THROW(KlineEvent::from_json(good), std::invalid_argument);
  struct Case {
    const char* key;
    Json value;
  };
  const std::vector<Case> bad = {
      {"t", 1e300}, {"t", "1e300"}, {"T", 1.5e20}, {"n", 1.5e20}, {"f", 1e20}, {"L", "-1e19"},
      {"n", 18446744073709551615ULL}, {"c", "nan"}, {"o", "inf"}, {"h", "-Infinity"}, {"v", "1e400"}, {"t", true},
  };
  Json base = good;
  base["k"]["t"] = 1704067200000;
  EXPECT_EQ(KlineEvent::from_json(base).t, 1704067200000);
  for (const auto& c : bad) {
    Json ev = base;
    ev["k"][c.key] = c.value;
    EXPECT_THROW(KlineEvent::from_json(ev), std::invalid_argument) << c.key << "=" << c.value.dump();
  }
  // Numbers beyond int64 read exactly when they are whole text within range.
  base["k"]["L"] = "9223372036854775807";
  EXPECT_EQ(KlineEvent::from_json(base).L, INT64_MAX);
}

TEST(WebSocketManager, HostileKlineFramesAreSkippedAndTheStreamGoesOn) {
  Fixture f;
  WsLog log;
  const std::vector<std::string> refused = {
      "open_time_1e300.json",     "open_time_text_1e300.json", "close_time_1.5e20.json", "trades_1.5e20.json",
      "first_trade_id_1e20.json", "close_nan_text.json",       "open_inf_text.json",     "volume_1e400.json",
  };
  WsScript s;
  s.frames.push_back(R"({"stream":"btcusdt@kline_1m","data":{"e":"kline","E":1,"s":"BTCUSDT","k":{"t":1,"x":true,"o":)" +
                     deeply_nested() + "}}}");
  for (const auto& name : refused) s.frames.push_back(hostile("kline_stream/" + name));
  s.frames.push_back(f.kline("BTCUSDT", 0, true, true, 60'000));
  f.fake.script_market_ws(s);
  Json cfg = Json::parse(R"({"websocket_settings":{"queue_lag_drop_seconds":0}})");
  auto m = f.make(&cfg);
  f.run(*m, {"BTCUSDT"}, [&] { return m->data_queue->size() >= 1; });
  ASSERT_EQ(m->data_queue->size(), 1u);
  EXPECT_EQ(m->data_queue->try_get()->t, f.clock.now_ms());
  EXPECT_EQ(f.fake.market_connection_count(), 1u);  // the stream went on
  EXPECT_EQ(log.count("warning|[WS][kline] malformed message skipped: nested deeper than 64 levels"), 1u);
  EXPECT_EQ(log.count("warning|[WS][kline] malformed kline skipped: "), refused.size());
  // An invalid UTF-8 byte (a binary frame; text frames with one are refused by the WebSocket
  // layer itself) is dropped and the kline queued.
  EXPECT_TRUE(m->_handle_kline_message(hostile("kline_stream/invalid_utf8_byte.json")));
  const KlineEvent a = *m->data_queue->try_get();
  EXPECT_EQ(a.t, 1704067200000);
  EXPECT_DOUBLE_EQ(a.c, 100.5);
}

TEST(WebSocketManager, HostileUserFramesReachTheHandlerOrAreSkipped) {
  Fixture f;
  WsLog log;
  WsScript s;
  s.frames.push_back(R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":)" + deeply_nested() + "}");
  s.frames.push_back(hostile("user_stream/order_update_1e400.json"));
  s.frames.push_back(user_event("ALGO_UPDATE", 7).dump());
  f.fake.script_user_ws(s);
  Json cfg = Json::object();
  auto m = f.make(&cfg);
  f.run(*m, {"BTCUSDT"}, [&] { return m->user_queue->size() >= 2; });
  EXPECT_EQ(f.fake.user_connection_count(), 1u);
  EXPECT_EQ(log.count("warning|[WS][user] malformed message skipped: nested deeper than 64 levels"), 1u);
  std::vector<Json> seen;
  OrderEventHandler target = [&seen](const Json& ev) -> asio::awaitable<void> {
    seen.push_back(ev);
    co_return;
  };
  std::vector<UserStreamEvent> items;
  while (auto it = m->user_queue->try_get()) items.push_back(std::move(*it));
  ASSERT_EQ(items.size(), 2u);
  // An invalid UTF-8 byte can only come in a binary frame: the decoder drops it.
  items.insert(items.begin(), UserStreamEvent::from_text(hostile("user_stream/order_update_invalid_utf8_byte.json")));
  EXPECT_TRUE(items.front().is_json());
  auto loop = [&]() -> asio::awaitable<void> {
    for (const auto& item : items) co_await route_user_update(item, target);
    // The same frames handed to the router as text.
    co_await route_user_update(Json(hostile("user_stream/order_update_invalid_utf8_byte.json")), target);
    co_await route_user_update(Json(hostile("user_stream/order_update_1e400.json")), target);
  };
  spawn_task(f.io.get_executor(), loop());
  f.io.restart();
  f.io.run_for(1s);
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t k : {0u, 3u}) EXPECT_EQ(seen[k]["o"]["c"], "qb_entry") << k;
  for (std::size_t k : {1u, 4u}) EXPECT_EQ(seen[k]["o"]["ap"], "1e400") << k;
  EXPECT_EQ(seen[2]["e"], "ALGO_UPDATE");
}
