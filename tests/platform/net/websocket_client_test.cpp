#include "platform/net/websocket_client.hpp"
#include "platform/base/async.hpp"
#include "platform/net/loopback_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "fakes/loop_runner.hpp"

namespace asio = boost::asio;
using namespace qb::net;
using namespace std::chrono_literals;

namespace {

using qb::testing::pump;
using qb::testing::run;

// How long a wait for something that will happen may last on a busy machine (a read's time-out
// for a message that is on its way, a bound on waiting for the server's side).
constexpr std::chrono::milliseconds kPatience = 60s;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on_ws_open([this](std::shared_ptr<ServerWebSocket> ws) {
      {
        std::lock_guard lk(mu);
        session = ws;
      }
      opened.notify_all();
      if (ping_on_open) ws->send_ping("hb");
    });
    server.on_ws_message([this](std::shared_ptr<ServerWebSocket> ws, const std::string& msg) {
      {
        std::lock_guard lk(mu);
        received.push_back(msg);
      }
      ws->send("echo:" + msg);
    });
    server.start();
  }

  // The server side of the latest connection: waits for its open callback, which runs on the
  // server's own thread once the handshake the caller awaited is done.
  asio::awaitable<std::shared_ptr<ServerWebSocket>> server_side() {
    std::unique_lock lk(mu);
    if (!opened.wait_for(lk, kPatience, [this] { return session != nullptr; })) throw std::runtime_error("no server session");
    co_return session;
  }

  std::string url(const std::string& path = "/ws") const { return server.ws_base() + path; }

  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable opened;
  std::shared_ptr<ServerWebSocket> session;
  std::vector<std::string> received;
  std::atomic<bool> ping_on_open{false};
  LoopbackServer server;  // last: stops before what its handlers use goes away
};

TEST_F(WebSocketClientTest, EchoWithHandshakeHeaders) {
  WebSocketClient ws(ioc.get_executor());
  auto got = run(ioc, [&]() -> asio::awaitable<std::optional<std::string>> {
    WebSocketOptions opts;
    opts.headers = {{"X-MBX-APIKEY", "key-1"}};
    co_await ws.connect(url("/stream?streams=btcusdt@kline_1m"), opts);
    co_await ws.write("hello");
    co_return co_await ws.read(kPatience);
  }());
  EXPECT_EQ(got, "echo:hello");
  EXPECT_TRUE(ws.is_open());
  std::lock_guard lk(mu);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target(), "/stream?streams=btcusdt@kline_1m");
  EXPECT_EQ(session->header("x-mbx-apikey"), "key-1");
  EXPECT_EQ(received, std::vector<std::string>{"hello"});
}

TEST_F(WebSocketClientTest, ServerPingIsAnsweredWithoutReading) {
  ping_on_open = true;
  WebSocketClient ws(ioc.get_executor());
  auto pongs = run(ioc, [&]() -> asio::awaitable<std::size_t> {
    co_await ws.connect(url());
    auto s = co_await server_side();
    // The server counts the pong on its own thread; its change hook wakes this loop, which keeps
    // running (and so answers the ping) while it waits.
    // The hook may still be running on the server's thread after it is removed: it holds the timer.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    auto woken = std::make_shared<asio::steady_timer>(ioc, end);
    s->on_change([this, woken] { asio::post(ioc, [woken] { woken->cancel(); }); });
    while (s->pongs_received() == 0 && std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      woken->expires_at(end);
    }
    s->on_change(nullptr);
    co_await ws.ping("client");  // the server answers ours too; nothing surfaces in read()
    co_await ws.write("after");
    co_return s->pongs_received();
  }());
  EXPECT_EQ(pongs, 1u);
  EXPECT_EQ(run(ioc, ws.read(kPatience)), "echo:after");
}

TEST_F(WebSocketClientTest, CleanCloseByServerGivesNullopt) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, [&]() -> asio::awaitable<void> {
    co_await ws.connect(url());
    auto s = co_await server_side();
    s->send("last");
    s->close();
  }());
  EXPECT_EQ(run(ioc, ws.read(kPatience)), "last");
  EXPECT_EQ(run(ioc, ws.read(kPatience)), std::nullopt);
  EXPECT_EQ(run(ioc, ws.read(kPatience)), std::nullopt);
  EXPECT_FALSE(ws.is_open());
  EXPECT_THROW(run(ioc, ws.write("x")), NetError);
  run(ioc, ws.close());  // never throws
}

TEST_F(WebSocketClientTest, DroppedConnectionIsNetErrorClosed) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, [&]() -> asio::awaitable<void> {
    co_await ws.connect(url());
    (co_await server_side())->drop();
  }());
  try {
    run(ioc, ws.read(kPatience));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::closed) << e.what();
  }
  EXPECT_FALSE(ws.is_open());
}

TEST_F(WebSocketClientTest, ReadTimeoutKeepsTheConnection) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, ws.connect(url()));
  try {
    run(ioc, ws.read(50ms));  // the server sends nothing unasked: only the time-out ends the read
    FAIL() << "no time-out";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
  }
  EXPECT_TRUE(ws.is_open());
  run(ioc, ws.write("still"));
  EXPECT_EQ(run(ioc, ws.read(kPatience)), "echo:still");
}

TEST_F(WebSocketClientTest, CancelledReadEndsPromptly) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, ws.connect(url()));
  // The server sends nothing unasked: only the cancellation ends the read.
  auto r = qb::testing::run_cancelled_after(ioc, ws.read(), 30ms);
  EXPECT_EQ(r.code(), asio::error::operation_aborted);
  // The connection outlives the cancelled read.
  run(ioc, ws.write("again"));
  EXPECT_EQ(run(ioc, ws.read(kPatience)), "echo:again");
}

TEST_F(WebSocketClientTest, TaskHandleCancelStopsABlockedReader) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, ws.connect(url()));
  bool aborted = false;
  auto reader = [&]() -> asio::awaitable<void> {  // named: the task outlives this statement
    try {
      for (;;) co_await ws.read();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  auto task = qb::spawn_task(ioc.get_executor(), reader(), "ws-reader");
  run(ioc, sleep_for(30ms));
  task.cancel();
  run(ioc, task.wait());
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(aborted);
}

TEST_F(WebSocketClientTest, ReadLosesRaceAgainstTimerOperator) {
  using namespace asio::experimental::awaitable_operators;
  WebSocketClient ws(ioc.get_executor());
  run(ioc, ws.connect(url()));
  auto which = run(ioc, [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (ws.read() || sleep_for(30ms));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
}

TEST_F(WebSocketClientTest, RefusedUpgradeIsNetError) {
  server.set_accept_websocket(false);
  WebSocketClient ws(ioc.get_executor());
  try {
    run(ioc, ws.connect(url()));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::connect) << e.what();
    EXPECT_NE(std::string(e.what()).find("503"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(ws.is_open());
}

TEST_F(WebSocketClientTest, ClientCloseIsPolite) {
  WebSocketClient ws(ioc.get_executor());
  auto s = run(ioc, [&]() -> asio::awaitable<std::shared_ptr<ServerWebSocket>> {
    co_await ws.connect(url());
    co_await ws.close();
    co_await ws.close();
    co_return co_await server_side();
  }());
  EXPECT_FALSE(ws.is_open());
  EXPECT_EQ(run(ioc, ws.read(kPatience)), std::nullopt);
  // The server learns of the close on its own thread: wait for its change hook.
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();  // held by the hook, which may outlive its removal
  s->on_change([wake] {
    std::lock_guard lk(wake->m);
    wake->cv.notify_all();
  });
  {
    std::unique_lock lk(wake->m);
    wake->cv.wait_for(lk, kPatience, [&] { return !s->is_open(); });
  }
  s->on_change(nullptr);
  EXPECT_FALSE(s->is_open());
}

TEST_F(WebSocketClientTest, ReconnectAfterClose) {
  WebSocketClient ws(ioc.get_executor());
  run(ioc, ws.connect(url()));
  run(ioc, ws.close());
  run(ioc, ws.connect(url()));
  run(ioc, ws.write("two"));
  EXPECT_EQ(run(ioc, ws.read(kPatience)), "echo:two");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(WebSocketClientTest, ThroughConnectProxy) {
  LoopbackServer proxy;
  std::atomic<int> tunnels{0};
  proxy.on_http([&](const ServerRequest& req) {
    if (req.method == "CONNECT" && req.header("Proxy-Authorization") == "Basic dTpw") {
      ++tunnels;
      return ServerResponse{200, {}, "", ""};
    }
    return ServerResponse{407, {}, "", ""};
  });
  proxy.start();
  WebSocketClient ws(ioc.get_executor());
  WebSocketOptions opts;
  opts.proxy_url = "http://u:p@127.0.0.1:" + std::to_string(proxy.port());
  auto got = run(ioc, [&]() -> asio::awaitable<std::optional<std::string>> {
    co_await ws.connect(url(), opts);
    co_await ws.write("via proxy");
    co_return co_await ws.read(kPatience);
  }());
  EXPECT_EQ(got, "echo:via proxy");
  EXPECT_EQ(tunnels.load(), 1);
  run(ioc, ws.close());

  opts.proxy_url = "http://u:nope@127.0.0.1:" + std::to_string(proxy.port());
  WebSocketClient refused(ioc.get_executor());
  try {
    run(ioc, refused.connect(url(), opts));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::proxy) << e.what();
    EXPECT_EQ(std::string(e.what()).find("nope"), std::string::npos) << e.what();
  }
}

}  // namespace
