/*
 * Checks the REST client of the futures exchange: signing, base addresses, parameter text and the
 * mapping of replies to results or exceptions. Signing and address tests need no server; the
 * others send real HTTP requests to a FakeExchange, which records them and can be given scripted
 * replies. A call is a coroutine that run() drives on the fixture's io_context until it ends, and
 * api_error() does the same for calls expected to fail. Tests then compare the returned JSON or
 * the exception with what the fake recorded.
 */
#include "platform/exchange/futures_client.hpp"

#include "fakes/fake_exchange.hpp"
#include "platform/base/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <strings.h>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;

namespace {

// Header names are case-insensitive in HTTP, so the comparison must not depend on how the client
// spells them.
bool has_header(const qb::fakes::RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Owns one fake exchange and one client per test. The client is built by client() and not in
// SetUp, so that a test can choose the secret.
class FuturesClientTest : public ::testing::Test {
 protected:
  // Address variables left in the developer's shell would otherwise reach clients built here, so
  // they are cleared before anything is constructed.
  void SetUp() override {
    ::unsetenv("QUORVEL_EXCHANGE_REST_URL");
    ::unsetenv("QUORVEL_SPOT_REST_URL");
    ::unsetenv("QUORVEL_EXCHANGE_WS_URL");
    fake_.start();
  }
  // The client goes first, while the server it is connected to is still running.
  void TearDown() override {
    client_.reset();
    fake_.stop();
  }

  // An empty secret selects the one the fake verifies against; another value makes signatures
  // fail. Each call replaces the previous client, so a reference from an earlier call dangles.
  FuturesClient& client(std::string secret = {}) {
    FuturesClientOptions o;
    o.api_key = fake_.api_key();
    o.api_secret = secret.empty() ? fake_.api_secret() : secret;
    o.futures_base_url = fake_.http_base();
    o.spot_base_url = fake_.http_base();
    // The client runs on io_, so its coroutines make progress only while run() is driving that
    // context.
    client_ = std::make_unique<FuturesClient>(io_.get_executor(), o);
    return *client_;
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // use_future carries both the result and an exception out of the coroutine; get() below
    // rethrows the latter, which is what the EXPECT_THROW checks rely on.
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    // Once io_.run() has run out of work the context stays stopped, and a further run() would
    // return at once. Without restart() the second call of a test would never be driven and get()
    // would block.
    io_.restart();
    io_.run();
    return fut.get();
  }

  // Only ExchangeApiError is caught; other exceptions pass through to the test. If the call
  // succeeds, the failure is recorded and a placeholder returned, so the caller's checks still
  // run.
  ExchangeApiError api_error(boost::asio::awaitable<Json> aw) {
    try {
      run(std::move(aw));
    } catch (const ExchangeApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no ExchangeApiError";
    return ExchangeApiError("none");
  }

  // Members are destroyed in reverse order, so io_ has to stay declared before client_, which uses
  // its executor.
  boost::asio::io_context io_;
  FakeExchange fake_;
  std::unique_ptr<FuturesClient> client_;
};

}  // namespace

// Fixed keys and messages with known digests pin the hash and its lower-case hex form
// independently of the fake's own check.
TEST(FuturesClientSigning, DocumentedHmacVectors) {
  // USDⓈ-M futures example of the exchange's API documentation.
  EXPECT_EQ(FuturesClient::hmac_sha256_hex(
                "2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9",
                "symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=9000&timeInForce=GTC&recvWindow=5000&timestamp=1591702613943"),
            "3c661234138461fcc7a7d8746c6558c9842d4e10870d2ecbedf7777cad694af9");
  // Spot example of the same documentation.
  EXPECT_EQ(FuturesClient::hmac_sha256_hex(
                "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(FuturesClientSigning, ParamText) {
  struct Case {
    Json v;
    const char* text;
  } cases[] = {{"0.001", "0.001"}, {true, "true"},   {false, "false"},  {5000, "5000"}, {-3, "-3"},
               {101.5, "101.5"},   {1e-05, "0.00001"}, {65000.0, "65000"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(FuturesClient::param_text(c.v), c.text) << c.v.dump();
}

// Addresses come from three sources, the stronger first: an address in the options, the
// environment variable, then the default built from tld and testnet. The context is never run,
// since construction alone settles them.
TEST(FuturesClientSigning, BaseAddresses) {
  boost::asio::io_context io;
  ::unsetenv("QUORVEL_EXCHANGE_REST_URL");
  ::unsetenv("QUORVEL_SPOT_REST_URL");
  ::unsetenv("QUORVEL_EXCHANGE_WS_URL");
  {
    FuturesClient c(io.get_executor(), {});
    EXPECT_EQ(c.futures_base_url(), "https://fapi.binance.com");
    EXPECT_EQ(c.spot_base_url(), "https://api.binance.com");
    EXPECT_EQ(c.futures_ws_base_url(), "wss://fstream.binance.com");
  }
  {
    FuturesClientOptions o;
    o.tld = "us";
    FuturesClient c(io.get_executor(), o);
    EXPECT_EQ(c.futures_base_url(), "https://fapi.binance.us");
    EXPECT_EQ(c.spot_base_url(), "https://api.binance.us");
  }
  {
    FuturesClientOptions o;
    o.testnet = true;
    FuturesClient c(io.get_executor(), o);
    EXPECT_EQ(c.futures_base_url(), "https://testnet.binancefuture.com");
    EXPECT_EQ(c.spot_base_url(), "https://testnet.binance.vision");
    EXPECT_EQ(c.futures_ws_base_url(), "wss://fstream.binancefuture.com");
  }
  ::setenv("QUORVEL_EXCHANGE_REST_URL", "http://127.0.0.1:9/", 1);
  ::setenv("QUORVEL_SPOT_REST_URL", "http://127.0.0.1:8", 1);
  {
    FuturesClient c(io.get_executor(), {});
    // The trailing slash of the variable is gone, so that joining it with a path that begins with
    // a slash does not give two.
    EXPECT_EQ(c.futures_base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(c.spot_base_url(), "http://127.0.0.1:8");
    FuturesClientOptions o;
    o.futures_base_url = "http://127.0.0.1:7";
    FuturesClient d(io.get_executor(), o);
    // The variable is still set to port 9 here, which shows that the option wins.
    EXPECT_EQ(d.futures_base_url(), "http://127.0.0.1:7");
  }
  ::unsetenv("QUORVEL_EXCHANGE_REST_URL");
  ::unsetenv("QUORVEL_SPOT_REST_URL");
}

TEST_F(FuturesClientTest, PublicCallsAndKeepAlive) {
  auto& c = client();
  EXPECT_EQ(run(c.futures_ping()), Json::object());
  const int64_t t = run(c.get_server_time_ms());
  // The tolerance leaves room for a slow machine; the point is that both clocks are in
  // milliseconds since the epoch.
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(c.now_ms()), 5000.0);
  Json info = run(c.futures_exchange_info());
  ASSERT_TRUE(info["symbols"].is_array());
  EXPECT_EQ(info["symbols"][0]["symbol"], "BTCUSDT");
  // 1717977600000 is 2024-06-10 00:00 UTC, the open time the first returned row must carry.
  Json rows = run(c.futures_klines({{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"startTime", 1717977600000}, {"limit", 5}}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], 1717977600000);
  Json last = run(c.futures_klines({{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 3}}));
  ASSERT_EQ(last.size(), 3u);
  // Without a start time the newest rows are returned. The last one opens 299 minutes after the
  // base time, so the three rows are minutes 297 to 299.
  EXPECT_EQ(last[2][0], 1717977600000 + 299 * 60000);
  Json ranged = run(c.futures_klines({{"symbol", "ETHUSDT"},
                                      {"interval", "1m"},
                                      {"startTime", 1717977600000 + 10 * 60000},
                                      {"endTime", 1717977600000 + 19 * 60000}}));
  // Both ends are included: minutes 10 to 19 are ten rows, not nine.
  EXPECT_EQ(ranged.size(), 10u);
  fake_.set_price("SOLUSDT", 150.25);
  EXPECT_EQ(run(c.call("ticker_price", {{"symbol", "SOLUSDT"}}))["price"], "150.25");
  EXPECT_EQ(run(c.futures_mark_price({{"symbol", "SOLUSDT"}}))["markPrice"], "150.25");
  EXPECT_EQ(run(c.call("get_order_book", {{"symbol", "SOLUSDT"}, {"limit", 5}}))["bids"].size(), 5u);
  EXPECT_TRUE(c.last_used_weight_1m().has_value());
  // All calls above went over one connection. A second client() call in this test would open
  // another and break the count.
  EXPECT_EQ(fake_.server().connections_accepted(), 1u);
  // Public market data goes out without the API key, although this client has one.
  EXPECT_FALSE(has_header(fake_.requests_to("/fapi/v1/klines")[0], "X-MBX-APIKEY"));
}

TEST_F(FuturesClientTest, SignedRequestCarriesKeyTimestampAndSignature) {
  auto& c = client();
  // The offset is added to the local clock when a request is stamped, so a client clock running
  // ahead of the server is corrected by a negative value.
  c.set_timestamp_offset_ms(-1500);
  const int64_t before = c.now_ms();
  Json bal = run(c.futures_account_balance({{"recvWindow", 60000}}));  // the widest: a loaded machine is slow
  ASSERT_TRUE(bal.is_array());
  auto recs = fake_.requests_to("/fapi/v2/balance");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].signature_ok);
  EXPECT_TRUE(has_header(recs[0], "X-MBX-APIKEY"));
  EXPECT_EQ(recs[0].param("recvWindow"), "60000");
  const int64_t ts = std::stoll(*recs[0].param("timestamp"));
  // The stamp is taken somewhere between the two clock readings, so shifting both by -1500 gives
  // exact bounds with no tolerance.
  EXPECT_GE(ts, before - 1500);
  EXPECT_LE(ts, c.now_ms() - 1500);
  // An explicit timestamp is kept.
  run(c.futures_account({{"timestamp", fake_.server_time_ms()}}));
  EXPECT_TRUE(fake_.requests_to("/fapi/v2/account")[0].signature_ok);
}

TEST_F(FuturesClientTest, PostParametersGoInTheSignedBody) {
  auto& c = client();
  fake_.set_price("BTCUSDT", 65000.0);
  // The quantity is sent as the text 0.010. The fake fills the market order at once, which is why
  // the position can be read straight afterwards.
  Json o = run(c.futures_create_order(
      {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.010"}, {"newClientOrderId", "QK_test_1"}}));
  EXPECT_EQ(o["status"], "FILLED");
  EXPECT_EQ(o["clientOrderId"], "QK_test_1");
  EXPECT_DOUBLE_EQ(fake_.position_amount("BTCUSDT"), 0.01);
  // at(0) throws if no POST was recorded, so a request sent with another method fails here and not
  // with an invalid access.
  auto rec = fake_.requests_to("/fapi/v1/order", "POST").at(0);
  EXPECT_TRUE(rec.signature_ok);
  Json pos = run(c.futures_position_information({{"symbol", "BTCUSDT"}}));
  EXPECT_EQ(pos[0]["positionAmt"], "0.01");
  Json got = run(c.futures_get_order({{"symbol", "BTCUSDT"}, {"origClientOrderId", "QK_test_1"}}));
  // The order is looked up by the client's own id and must lead to the same exchange id, which is
  // how a caller can find an order again without having kept the reply.
  EXPECT_EQ(got["orderId"], o["orderId"]);
  // No order has the id 42, and the exchange's code for an unknown order must arrive unchanged.
  EXPECT_EQ(api_error(c.futures_get_order({{"symbol", "BTCUSDT"}, {"orderId", 42}})).code, -2013);
  EXPECT_EQ(run(c.call("futures_user_trades", {{"symbol", "BTCUSDT"}})).size(), 1u);
}

TEST_F(FuturesClientTest, WrongSecretGivesSignatureError) {
  // The key stays valid and only the secret differs, so the refusal can come from nothing but the
  // signature.
  auto& c = client("not-the-secret");
  ExchangeApiError e = api_error(c.futures_account());
  EXPECT_EQ(e.code, -1022);
  EXPECT_EQ(e.status_code, 400);
  EXPECT_NE(std::string(e.what()).find("Signature for this request is not valid."), std::string::npos);
}

TEST_F(FuturesClientTest, TimestampWindow) {
  auto& c = client();
  // The accepted range is lopsided: a stamp may be 4000 ms old but not 6000, and 800 ms ahead but
  // not 1500. The old cases keep a second of distance from a 5000 ms window, so a slow request
  // does not tip them over.
  struct Case {
    int64_t offset;
    std::optional<int> code;
  } cases[] = {{0, std::nullopt}, {-4000, std::nullopt}, {-6000, -1021}, {800, std::nullopt}, {1500, -1021}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.offset);
    c.set_timestamp_offset_ms(k.offset);
    if (k.code) {
      EXPECT_EQ(api_error(c.futures_account()).code, k.code);
    } else {
      EXPECT_NO_THROW(run(c.futures_account()));
    }
  }
}

TEST_F(FuturesClientTest, RateLimitAnswersBecomeMinus1003) {
  auto& c = client();
  // Both the HTTP status and the exchange code are kept, and the Retry-After text 7 becomes 7.0
  // seconds.
  fake_.script("/fapi/v1/ping", ScriptedReply::rate_limit(std::string("7")));
  ExchangeApiError a = api_error(c.futures_ping());
  EXPECT_EQ(a.code, -1003);
  EXPECT_EQ(a.status_code, 429);
  ASSERT_TRUE(a.retry_after_sec);
  EXPECT_DOUBLE_EQ(*a.retry_after_sec, 7.0);
  EXPECT_NE(std::string(a.what()).find("-1003"), std::string::npos);
  EXPECT_NE(std::string(a.what()).find("Too many requests"), std::string::npos);

  // Without a Retry-After value the field must stay empty: a zero would read as permission to
  // retry at once.
  fake_.script("/fapi/v1/ping", ScriptedReply::rate_limit(std::nullopt, true));
  ExchangeApiError b = api_error(c.futures_ping());
  EXPECT_EQ(b.code, -1003);
  EXPECT_FALSE(b.retry_after_sec);

  // 418 is the exchange's answer to clients that go on after 429. It has to count as a rate limit
  // too, with the same -1003.
  fake_.script("/fapi/v1/ping", ScriptedReply::rate_limit(std::string("120"), false, 418));
  ExchangeApiError d = api_error(c.futures_ping());
  EXPECT_EQ(d.code, -1003);
  EXPECT_EQ(d.status_code, 418);
  EXPECT_TRUE(d.is_rate_limit_answer());

  // An ordinary refusal keeps its own code, and message holds the exchange's text alone, without
  // what what() may add around it.
  fake_.script("/fapi/v1/ping", ScriptedReply::error(-4164, "Order's notional must be no smaller than 100"));
  ExchangeApiError e = api_error(c.futures_ping());
  EXPECT_EQ(e.code, -4164);
  EXPECT_EQ(e.message, "Order's notional must be no smaller than 100");

  // A proxy's HTML page carries no exchange code, so code stays empty and status_code is all a
  // caller can decide on.
  ScriptedReply bad_gateway;
  bad_gateway.status = 502;
  bad_gateway.body = "<html>bad gateway</html>";
  fake_.script("/fapi/v1/ping", bad_gateway);
  ExchangeApiError g = api_error(c.futures_ping());
  EXPECT_FALSE(g.code);
  EXPECT_EQ(g.status_code, 502);
  // A scripted reply serves one request; after it the fake answers normally again, and the earlier
  // errors have left the client usable.
  EXPECT_NO_THROW(run(c.futures_ping()));
}

TEST_F(FuturesClientTest, ConditionalTypesLiveOnTheAlgoEndpoint) {
  auto& c = client();
  fake_.set_price("BTCUSDT", 65000.0);
  // The reduce-only sell orders below need a long position to reduce.
  fake_.set_position("BTCUSDT", 0.01, 65000.0);
  Json stop{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"quantity", "0.01"},
            {"stopPrice", "64000"}, {"reduceOnly", "true"}};
  // The ordinary order endpoint refuses STOP_MARKET with -4120. The same order goes through the
  // algo call below, where the price field is named triggerPrice instead of stopPrice.
  EXPECT_EQ(api_error(c.futures_create_order(stop)).code, -4120);
  Json algo = run(c.call("futures_create_algo_order", {{"algoType", "CONDITIONAL"},
                                                       {"symbol", "BTCUSDT"},
                                                       {"side", "SELL"},
                                                       {"type", "STOP_MARKET"},
                                                       {"quantity", "0.01"},
                                                       {"triggerPrice", "64000"},
                                                       {"reduceOnly", "true"},
                                                       {"clientAlgoId", "QK_BTCUSDT_B_1718000000000_6500S"}}));
  EXPECT_EQ(algo["algoStatus"], "NEW");
  const int64_t id = algo["algoId"];
  EXPECT_EQ(run(c.call("futures_open_algo_orders", {{"symbol", "BTCUSDT"}})).size(), 1u);
  EXPECT_EQ(run(c.call("futures_get_algo_order", {{"clientAlgoId", "QK_BTCUSDT_B_1718000000000_6500S"}}))["algoId"], id);
  // Triggering turns the algo order into a child order that fills at 63990. It sells the whole
  // 0.01, so the position ends at zero.
  auto child = fake_.trigger_algo_order(id, 63990.0);
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)["status"], "FILLED");
  EXPECT_DOUBLE_EQ(fake_.position_amount("BTCUSDT"), 0.0);
  // A triggered order is no longer open, so cancelling it gives -2011. Callers meet this whenever
  // a trigger overtakes their cancel.
  EXPECT_EQ(api_error(c.call("futures_cancel_algo_order", {{"algoId", id}})).code, -2011);
}

TEST_F(FuturesClientTest, ArgumentErrorsAndUnknownOperations) {
  auto& c = client();
  // Arguments are checked against the operation's own list: klines is unsigned and takes no
  // recvWindow, and in the next line the required interval is absent.
  EXPECT_THROW(run(c.futures_klines({{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"recvWindow", 5000}})), ExchangeArgumentError);
  EXPECT_THROW(run(c.futures_klines({{"symbol", "BTCUSDT"}})), ExchangeArgumentError);
  EXPECT_THROW(run(c.call("futures_no_such_thing")), UnknownOperationError);
  EXPECT_TRUE(c.operation_accepts("futures_create_order", "recvWindow"));
  EXPECT_FALSE(c.operation_accepts("futures_klines", "recvWindow"));
  EXPECT_TRUE(c.operation_accepts("futures_klines", "limit"));
  // Removing an operation takes away its name only. The request below reaches the same endpoint by
  // its raw path, still signed, so a caller has a way round a name the client does not know.
  c.remove_operation("futures_open_algo_orders");
  EXPECT_FALSE(c.has_operation("futures_open_algo_orders"));
  Json open = run(c.futures_request("GET", "openAlgoOrders", true, 1, Json::object()));
  EXPECT_TRUE(open.is_array());
  EXPECT_TRUE(fake_.requests_to("/fapi/v1/openAlgoOrders").at(0).signature_ok);
}

TEST_F(FuturesClientTest, ClosedSessionRefusesCalls) {
  auto& c = client();
  // A first successful call makes sure that the refusal below comes from closing and not from a
  // client that never worked.
  run(c.futures_ping());
  c.close_connection();
  EXPECT_TRUE(c.session_closed());
  try {
    run(c.futures_ping());
    FAIL();
  } catch (const ExchangeSessionClosed& e) {
    EXPECT_STREQ(e.what(), "Session is closed");
  }
}

TEST_F(FuturesClientTest, DroppedConnectionIsATransportError) {
  auto& c = client();
  // The server cuts the connection without a reply. No exchange answer exists, so the error is a
  // NetError and not an ExchangeApiError, and the next call must open a new connection by itself.
  fake_.script("/fapi/v1/time", ScriptedReply::dropped());
  EXPECT_THROW(run(c.futures_time()), net::NetError);
  EXPECT_NO_THROW(run(c.futures_time()));
}

// Hostile replies (reproducers under tests/data/exchange/hostile/rest): a decoding failure is the
// client's own error, never a JSON library error; numbers beyond double range read as text.
TEST_F(FuturesClientTest, HostileRepliesDecodeOrBecomeExchangeErrors) {
  auto file = [](const std::string& name) {
    auto t = read_file(std::filesystem::path(QB_TEST_DATA_DIR) / "exchange" / "hostile" / "rest" / name);
    // EXPECT is needed here because ASSERT returns without a value, which a lambda returning a
    // string cannot do. An unreadable file fails the test and yields an empty body.
    EXPECT_TRUE(t) << name;
    return t.value_or("");
  };
  auto body = [](std::string b, int status = 200) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(b);
    return r;
  };
  auto& c = client();

  fake_.script("/fapi/v1/premiumIndex", body(file("mark_price_1e400.json")));
  Json mark;
  ASSERT_NO_THROW(mark = run(c.futures_mark_price({{"symbol", "BTCUSDT"}})));
  // 1e400 lies beyond the largest double, about 1.8e308. The number is kept as text, so one such
  // field does not cost the rest of the reply.
  EXPECT_EQ(mark["markPrice"], "1e400");
  EXPECT_EQ(mark["symbol"], "BTCUSDT");

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Both bodies come with status 200, so success must not be judged by status alone. The nested
  // arrays are balanced and thus valid JSON; it is their depth that has to be refused before it
  // exhausts the stack.
  const std::vector<Case> refused = {
      {"invalid UTF-8", file("invalid_utf8_byte.json"), 200},
      {"200,000 nested arrays", std::string(200000, '[') + std::string(200000, ']'), 200},
  };
  for (const auto& k : refused) {
    fake_.script("/fapi/v1/ping", body(k.body, k.status));
    ExchangeApiError e = api_error(c.futures_ping());
    EXPECT_FALSE(e.code) << k.name;
    EXPECT_NE(std::string(e.what()).find("Invalid JSON answer"), std::string::npos) << k.name;
  }

  // An error code beyond the integer range: the answer is read by its HTTP status.
  fake_.script("/fapi/v1/ping", body(file("error_code_2e40.json"), 400));
  ExchangeApiError big = api_error(c.futures_ping());
  EXPECT_FALSE(big.code);
  EXPECT_EQ(big.status_code, 400);

  // Both file names point at times above the int64 maximum of about 9.22e18. Converting such a
  // double to an integer is undefined in C++, so the range must be checked before the conversion.
  for (const char* name : {"server_time_1e300.json", "server_time_2e19.json"}) {
    fake_.script("/fapi/v1/time", body(file(name)));
    // api_error() takes calls that return Json, while this one returns an integer, so the
    // exception is caught by hand.
    bool refused_time = false;
    try {
      run(c.get_server_time_ms());
    } catch (const ExchangeApiError& e) {
      refused_time = std::string(e.what()).find("Unexpected server time payload") != std::string::npos;
    }
    EXPECT_TRUE(refused_time) << name;
  }
  EXPECT_NO_THROW(run(c.get_server_time_ms()));
}
