// The exchange session against the fake exchange: the cached client, the signing clock offset
// and the dispatcher's recovery rules.
#include "trading/session/exchange_session.hpp"

#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "market/client.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
using qb::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// Joins a fake exchange, a manual clock and an event loop around one session. session_ is declared
// last and so destroyed first, while the clock, the config and the log that its callbacks and
// logger refer to still exist.
class ExchangeSessionTest : public ::testing::Test {
 protected:
  // No client is made here; the first call in a test does that. A test can therefore still change
  // the fake's clock offset, the config or the environment before the first sync.
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    fake_.set_price("BTCUSDT", 65000.0);
    new_session();
  }
  // Closing is done by coroutines that run on io_, so the session must still exist for the first
  // one. The process-wide client is closed next, before the fake's client set-up is taken down.
  void TearDown() override {
    if (session_) run(session_->_close_shared_client());
    session_.reset();
    run(close_binance_client());
    exchange_.reset();
  }
  // A session as a fresh process has it: no client, no offset, no sync yet.
  void new_session() {
    ExchangeSession::Deps d;
    // The config is handed over as a callback returning a reference, so a test may assign cfg_
    // after the session was built and the session sees the new values.
    d.config = [this]() -> const Json& { return cfg_; };
    d.clock = [this]() -> Clock& { return clock_; };
    d.logger = log_.logger;
    session_ = std::make_unique<ExchangeSession>(std::move(d), ExchangeSession::Settings{});
  }

  // Drives io_ until the coroutine has finished and hands back its result. An exception thrown
  // inside the coroutine comes out here, which the error checks of the tests depend on.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  Json call(const std::string& name, Json params = Json::object()) { return run(session_->_rest_call_by_name(name, params)); }
  // Only ExchangeApiError is caught, so a transport or argument error passes through and fails the
  // test. When nothing is thrown, the failure is recorded and a placeholder error returned, so the
  // test runs on to its other checks.
  ExchangeApiError call_error(const std::string& name, Json params = Json::object()) {
    try {
      call(name, std::move(params));
    } catch (const ExchangeApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no ExchangeApiError from " << name;
    return ExchangeApiError("none");
  }
  std::shared_ptr<FuturesClient> session_client() { return run(session_->_ensure_client()); }

  // clock_ has to stand before fake_, whose options are built from it: exchange and session then
  // share one time, and a difference between them comes only from the fake's configured offset.
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  LogCapture log_{"exchange_session"};
  Json cfg_ = Json::object();
  std::unique_ptr<ExchangeSession> session_;
};

}  // namespace

TEST_F(ExchangeSessionTest, ConcurrentFirstCallsShareOneClientAndOneSync) {
  // All six coroutines are queued before the loop starts, so the later ones ask for the client
  // while the first is still waiting for the exchange.
  std::vector<std::shared_ptr<FuturesClient>> got(6);
  for (int i = 0; i < 6; ++i)
    boost::asio::co_spawn(
        io_, [this, &got, i]() -> boost::asio::awaitable<void> { got[i] = co_await session_->_ensure_client(); },
        boost::asio::detached);
  io_.run();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(got[0], current_binance_client());
  EXPECT_EQ(session_->last_client(), got[0]);
  // One time request and one ping in total: callers that did not wait for the first one's work
  // would show up here as further requests.
  EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 1u);
}

TEST_F(ExchangeSessionTest, FirstMeasurementIsTakenWhole) {
  fake_.set_server_time_offset_ms(-2000);  // the local clock runs 2 s fast
  auto c = session_client();
  // Smoothing from the initial 0 with the weight of later measurements (30 %) would give only
  // -600, and signed requests would stay 1.4 s off.
  EXPECT_EQ(session_->timestamp_offset_ms(), -2000);
  EXPECT_EQ(c->timestamp_offset_ms(), -2000);
  EXPECT_EQ(log_.count("[TIME_SYNC] server="), 1u);
  EXPECT_NE(log_.text().find("| offset=-2000 ms"), std::string::npos);
  // Signed requests then fall inside the window at once.
  call("futures_account");
  // One account request and still one time request: the call went through without a clock error
  // and a resync.
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
}

TEST_F(ExchangeSessionTest, LaterMeasurementsAreSmoothed) {
  fake_.set_server_time_offset_ms(1000);
  auto c = session_client();
  EXPECT_EQ(session_->timestamp_offset_ms(), 1000);
  fake_.set_server_time_offset_ms(2000);
  run(session_->_sync_server_time(c));
  // A later measurement moves the offset by 30 % of the difference: 0.7 × 1000 + 0.3 × 2000 =
  // 1300, and the next one gives 0.7 × 1300 + 0.3 × 2000 = 1510.
  EXPECT_EQ(session_->timestamp_offset_ms(), 1300);
  run(session_->_sync_server_time(c));
  EXPECT_EQ(session_->timestamp_offset_ms(), 1510);
  // The limit itself belongs to the jumps. Smoothing would have given 1510 + 0.3 × 10000 = 4510
  // instead of 11510.
  fake_.set_server_time_offset_ms(1510 + 10000);  // exactly 10 s away: taken as it is
  run(session_->_sync_server_time(c));
  EXPECT_EQ(session_->timestamp_offset_ms(), 11510);
  // The rule holds in the other direction too: from 11510 to -12000 is 23510 ms, well over the
  // limit, so the value is replaced.
  fake_.set_server_time_offset_ms(-12000);
  run(session_->_sync_server_time(c));
  EXPECT_EQ(session_->timestamp_offset_ms(), -12000);
}

TEST_F(ExchangeSessionTest, BadServerTimeKeepsTheOffset) {
  auto c = session_client();
  // 77 is a marker: a good measurement of 0 would have moved it to about 54, so finding 77 again
  // proves that nothing was applied.
  session_->set_timestamp_offset_ms(77);
  fake_.add_route("GET", "/fapi/v1/time", [](const net::ServerRequest&, FakeExchange&) {
    return FakeExchange::json_response(Json{{"serverTime", 0}});
  });
  // A failed sync does not throw; it shows only in the log and in the unchanged offset.
  run(session_->_sync_server_time(c));
  EXPECT_EQ(session_->timestamp_offset_ms(), 77);
  EXPECT_NE(log_.text().find("[TIME_SYNC] failed: Unexpected server time payload: {\"serverTime\":0}"), std::string::npos);
  // Without the operation there is nothing to send. The sync fails in the same quiet way, and the
  // session keeps its client.
  c->remove_operation("futures_time");
  run(session_->_sync_server_time(c));
  EXPECT_EQ(session_->timestamp_offset_ms(), 77);
  EXPECT_NE(log_.text().find("[TIME_SYNC] failed: client has no get_server_time()"), std::string::npos);
  EXPECT_EQ(session_->rest_client(), c);
}

TEST_F(ExchangeSessionTest, OutOfRangeServerTimeIsMalformed) {
  auto c = session_client();
  session_->set_timestamp_offset_ms(77);
  // The bodies are raw text so that the numbers reach the parser as written. 20000000000000000000
  // is too large even for uint64_t, while 9000000000000000000 fits int64_t, so a check of the
  // type's range alone would let it through as a time.
  for (const char* body : {R"({"serverTime":1e300})", R"({"serverTime":20000000000000000000})",
                           R"({"serverTime":9000000000000000000})", R"({"serverTime":-1.5e19})"}) {
    fake_.clear_scripts();
    ScriptedReply r;
    r.status = 200;
    r.body = body;
    fake_.script("/fapi/v1/time", r);
    run(session_->_sync_server_time(c));
    EXPECT_EQ(session_->timestamp_offset_ms(), 77) << body;
  }
  const std::string text = log_.text();
  std::size_t failed = 0;
  for (auto p = text.find("[TIME_SYNC] failed: Unexpected server time payload"); p != std::string::npos;
       p = text.find("[TIME_SYNC] failed: Unexpected server time payload", p + 1))
    ++failed;
  // One log line for each body, so none of the four was dropped silently.
  EXPECT_EQ(failed, 4u);
}

TEST_F(ExchangeSessionTest, OwnClientWhenTheSharedOneIsUnavailable) {
  ::unsetenv("BINANCE_API_SECRET");
  // With the secret gone from the environment, the session has to build its client from the
  // credentials and base URL in the config.
  cfg_["env"] = Json{{"binance", {{"api_key", fake_.api_key()}, {"api_secret", fake_.api_secret()}, {"base_url", fake_.http_base()}}}};
  auto c = session_client();
  // The session's own client is not published as the process-wide one.
  EXPECT_EQ(current_binance_client(), nullptr);
  EXPECT_EQ(c->futures_base_url(), fake_.http_base());
  EXPECT_TRUE(call("futures_account_balance").is_array());
}

TEST_F(ExchangeSessionTest, SharedClientPreferenceAndClose) {
  auto c = session_client();
  // Clears the session's current client, so that the checks below can only be met by the shared
  // one.
  session_->use_client(nullptr);
  session_->set_shared_client(c);
  run(close_binance_client());  // the process-wide reference is gone; the object is closed
  // This client is only compared by identity and closed; no request goes through it, so default
  // options will do.
  auto other = std::make_shared<FuturesClient>(io_.get_executor(), FuturesClientOptions{});
  session_->set_shared_client(other);
  EXPECT_EQ(run(session_->_ensure_shared_client()), other);
  EXPECT_EQ(session_->rest_client(), other);
  EXPECT_EQ(current_binance_client(), nullptr);  // _ensure_client was not needed
  run(session_->_close_shared_client());
  EXPECT_EQ(session_->rest_client(), nullptr);
  EXPECT_EQ(session_->shared_client(), nullptr);
  EXPECT_TRUE(other->session_closed());
  // last_client() still names the client that _ensure_client gave earlier; neither setting another
  // shared client nor closing it changes that.
  EXPECT_EQ(session_->last_client(), c);
  // A second close finds nothing left to close and must not throw, since TearDown closes once more
  // as well.
  EXPECT_NO_THROW(run(session_->_close_shared_client()));
}

TEST_F(ExchangeSessionTest, ReceiveWindowIsAddedWhereAccepted) {
  call("futures_account");
  // Klines are a public operation that takes no recvWindow, so none may be added. Keys starting
  // with __internal_ are meant for the dispatcher and must not reach the exchange.
  call("futures_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 2}, {"__internal_marker", 1}});
  EXPECT_EQ(fake_.requests_to("/fapi/v2/account").at(0).param("recvWindow"), "5000");
  auto k = fake_.requests_to("/fapi/v1/klines").at(0);
  EXPECT_FALSE(k.has_param("recvWindow"));
  EXPECT_FALSE(k.has_param("__internal_marker"));
  // A window chosen by the caller is kept; 5000 is only the default.
  call("futures_account", {{"recvWindow", 3000}});
  EXPECT_EQ(fake_.requests_to("/fapi/v2/account").at(1).param("recvWindow"), "3000");
}

TEST_F(ExchangeSessionTest, AliasesAndRawEndpoints) {
  auto c = session_client();
  c->remove_operation("futures_user_trades");
  // The alias is bound to the account operation, taken from a fresh client. A request to the
  // account path then proves that futures_user_trades was served by futures_my_trades.
  c->add_operation("futures_my_trades", *FuturesClient(io_.get_executor(), {}).find_operation("futures_account"));
  call("futures_user_trades");
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 1u);

  // With this operation gone the dispatcher sends the request to the endpoint itself, and so has
  // to add the window, the timestamp and the signature on its own.
  c->remove_operation("futures_open_algo_orders");
  session_->set_timestamp_offset_ms(-700);
  const int64_t now = clock_.now_ms();
  call("futures_open_algo_orders", {{"symbol", "BTCUSDT"}});
  auto r = fake_.requests_to("/fapi/v1/openAlgoOrders", "GET").at(0);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_EQ(r.param("recvWindow"), "5000");
  // The manual clock stands still between the reading and the call, so the stamp can be compared
  // exactly: local time plus the offset of -700.
  EXPECT_EQ(r.param("timestamp"), std::to_string(now - 700));

  try {
    call("futures_frobnicate");
    FAIL();
  } catch (const UnknownOperationError& e) {
    EXPECT_STREQ(e.what(), "REST client has no method for 'futures_frobnicate' (tried: futures_frobnicate)");
  }
  // Unlike the open algo orders, klines are not sent raw when the client lacks the method. The
  // error lists the names tried in order, with the requested one appearing twice.
  c->remove_operation("futures_klines");
  try {
    call("futures_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}});
    FAIL();
  } catch (const UnknownOperationError& e) {
    EXPECT_STREQ(e.what(), "REST client has no method for 'futures_klines' (tried: futures_klines, futures_klines, futures_get_klines)");
  }
}

TEST_F(ExchangeSessionTest, ConditionalOrderFallsBackToTheAlgoEndpoint) {
  // Four characters longer than the algo endpoint's id may be: the first 36 end in _ABC and DEFG
  // is cut off. Whoever looks the order up later has to use the shortened id.
  const std::string cid40 = "QK_BTCUSDT_B_1718000000000_6500S_ABCDEFG";
  ASSERT_EQ(cid40.size(), 40u);
  // The order carries fields of each kind the mapping treats: some renamed (stopPrice,
  // newClientOrderId), some rewritten (LAST_PRICE, the boolean, the lower-case type) and some
  // dropped (price, timeInForce, newOrderRespType).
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
  // The order endpoint is tried first and once; its -4120 refusal is what sends the order on to
  // the algo endpoint.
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

TEST_F(ExchangeSessionTest, AlgoPayloadMapping) {
  // The rows fix precedence and spelling. A triggerPrice already present wins and stopPrice is
  // then left in place; newClientOrderId goes before clientOrderId, and an empty id gives no
  // clientAlgoId. Flags become text, priceProtect in upper case ("yes" gives TRUE) and reduceOnly
  // in lower case ("0" gives false). An unknown workingType becomes CONTRACT_PRICE.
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
    Json out = ExchangeSession::_build_algo_order_payload(c.in);
    for (const auto& [k, v] : c.expect.items()) {
      // Absence is tested with contains, because a key holding null would be a different payload.
      // For the other keys the null default makes a missing one fail the comparison instead of
      // throwing.
      if (v.is_null()) EXPECT_FALSE(out.contains(k)) << k;
      else EXPECT_EQ(out.value(k, Json()), v) << k;
    }
    EXPECT_EQ(out["algoType"], "CONDITIONAL");
  }
}

TEST_F(ExchangeSessionTest, Minus4120IsRaisedWhereNoFallbackApplies) {
  // LIMIT is not a conditional type, so the algo endpoint is no way out and the refusal goes to
  // the caller. The same holds for a cancel: the fall-back belongs to placing orders.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-4120, "Order type not supported for this endpoint."), 1, "POST");
  EXPECT_EQ(call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"},
                                                {"quantity", "1"}, {"price", "1"}, {"timeInForce", "GTC"}}).code, -4120);
  fake_.script("/fapi/v1/order", ScriptedReply::error(-4120, "Order type not supported for this endpoint."), 1, "DELETE");
  EXPECT_EQ(call_error("futures_cancel_order", {{"symbol", "BTCUSDT"}, {"orderId", 1}}).code, -4120);
}

// The algo request of a -4120 fall-back fails: the caller gets the algo endpoint's own answer (a
// rate limit after that call's own retries, a refusal of the order), and the log names both.
TEST_F(ExchangeSessionTest, FailedAlgoFallbackRaisesTheAlgoEndpointsAnswer) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    // How often the reply is scripted, and also how many algo requests are expected: three for the
    // rate limit (the first and two retries), one for a refusal of the order itself.
    int times;
    int code, status;
    std::vector<std::chrono::steady_clock::duration> sleeps;
  } cases[] = {
      {"rate limit", ScriptedReply::rate_limit(std::nullopt, true), 3, -1003, 429, {250ms, 1000ms}},
      {"precision", ScriptedReply::error(-1111, "Precision is over the maximum defined for this asset."), 1, -1111, 400, {}},
      {"would trigger", ScriptedReply::error(-2021, "Order would immediately trigger."), 1, -2021, 400, {}},
  };
  // The client is made beforehand, so its own start-up requests are not counted in the first case.
  session_client();
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.clear_requests();
    clock_.clear_sleeps();
    fake_.script("/fapi/v1/algoOrder", c.reply, c.times, "POST");
    ExchangeApiError e = call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"},
                                                             {"quantity", "0.01"}, {"stopPrice", "64000"}});
    EXPECT_EQ(e.code_or_zero(), c.code);
    EXPECT_EQ(e.status_code, c.status);
    // The retries repeat only the algo request; the order endpoint is not asked again.
    EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
    EXPECT_EQ(fake_.count("/fapi/v1/algoOrder", "POST"), static_cast<std::size_t>(c.times));
    EXPECT_EQ(fake_.count("/fapi/v1/algoOrder"), static_cast<std::size_t>(c.times));  // no lookup: it was answered
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
    const std::string both = "[REST] futures_create_order refused on the order endpoint (APIError(code=-4120): ";
    // The log is not cleared between the cases, so this line's count grows by one each time, while
    // the line with the case's own code appears once.
    EXPECT_EQ(log_.count(both), ++n);
    EXPECT_EQ(log_.count(fmt::format("→ algo order endpoint: APIError(code={}): ", c.code)), 1u);
  }
}

TEST_F(ExchangeSessionTest, ClockErrorSyncsOnceAndRetriesOnce) {
  session_client();
  const std::size_t syncs = fake_.count("/fapi/v1/time");
  clock_.clear_sleeps();
  // Scripted for one reply only, so the retry gets the fake's normal answer. Expected are one more
  // sync, a wait of 150 ms and a second account request.
  fake_.script("/fapi/v2/account", ScriptedReply::error(-1021, "Timestamp for this request is outside of the recvWindow."));
  call("futures_account");
  EXPECT_EQ(fake_.count("/fapi/v1/time"), syncs + 1);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::steady_clock::duration>{150ms}));
  EXPECT_EQ(log_.count("[REST] -1021 → sync time and retry once…"), 1u);

  // Two clock errors in a row use up the single retry, and the second one is raised. That makes
  // two more account requests, four in all.
  fake_.script("/fapi/v2/account", ScriptedReply::error(-1021, "Timestamp for this request was 1000ms ahead of the server's time."), 2);
  EXPECT_EQ(call_error("futures_account").code, -1021);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 4u);
}

TEST_F(ExchangeSessionTest, ResyncedOffsetGoesIntoTheRetry) {
  session_client();  // first sync: offset 0
  // Nothing is scripted here: the stamp is now 3000 ms ahead of the exchange, and the fake refuses
  // it by its own check.
  fake_.set_server_time_offset_ms(-3000);
  const int64_t before = clock_.now_ms();
  // The resync after a clock error takes its measurement whole, so the retry lands in the window.
  EXPECT_TRUE(call("futures_account").is_object());
  // A smoothed resync would have reached only -900, leaving the retry 2100 ms ahead of the
  // exchange.
  EXPECT_EQ(session_->timestamp_offset_ms(), -3000);
  auto retry = fake_.requests_to("/fapi/v2/account").at(1);
  // The 150 ms are the wait before the retry, which moves the manual clock forward; the new offset
  // of -3000 is then added.
  EXPECT_EQ(std::stoll(*retry.param("timestamp")), before + 150 - 3000);
  EXPECT_EQ(fake_.count("/fapi/v2/account"), 2u);
  // Periodic measurements are still smoothed.
  fake_.set_server_time_offset_ms(-2000);
  run(session_->_sync_server_time(session_client()));
  // 0.7 × -3000 + 0.3 × -2000 = -2700.
  EXPECT_EQ(session_->timestamp_offset_ms(), -2700);
}

// The local clock steps ahead after the first sync (the exchange, with its own offset, stays put):
// the first signed call meets -1021 once, and it and every later call succeed.
TEST_F(ExchangeSessionTest, ClockStepAfterTheFirstSyncCostsOneResync) {
  // One step is smaller and one larger than the 5000 ms receive window; a stamp ahead of the
  // exchange is refused in both cases.
  for (int64_t step : {3000, 6000}) {
    SCOPED_TRACE(step);
    run(session_->_close_shared_client());
    run(close_binance_client());
    // The process-wide state has to go as well as the session, so that each round begins with a
    // first measurement of 1500.
    reset_binance_client_state_for_tests();
    new_session();
    fake_.set_server_time_offset_ms(1500);  // the exchange's clock runs 1.5 s ahead of ours
    session_client();
    ASSERT_EQ(session_->timestamp_offset_ms(), 1500);
    fake_.clear_requests();
    // The manual clock is not moved; lowering the exchange's offset has the same effect. A step of
    // 3000 gives -1500, one of 6000 gives -4500.
    fake_.set_server_time_offset_ms(1500 - step);  // our clock jumps `step` ms ahead
    for (int k = 0; k < 3; ++k) {
      Json placed = call("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.01"}});
      EXPECT_EQ(placed["status"], "FILLED") << k;
    }
    EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 4u);  // one -1021, three placed orders
    EXPECT_EQ(fake_.count("/fapi/v1/time"), 1u);
    EXPECT_EQ(session_->timestamp_offset_ms(), 1500 - step);
  }
}

// The algo request's answer is lost after the -4120 fall-back: the order is looked up by its
// clientAlgoId among the open algo orders; the algo request's error when the exchange does not hold it.
TEST_F(ExchangeSessionTest, LostAlgoAnswerIsLookedUpByClientAlgoId) {
  // The base options must be in place before the first call makes the client. The read time-out of
  // 300 ms is far below the 1500 ms of the delayed reply, so that case ends in a time-out.
  FuturesClientOptions base;
  base.clock = &clock_;
  base.http.timeouts.read = 300ms;
  set_binance_client_base_options(base);
  struct Case {
    const char* what;
    ScriptedReply reply;
    // Whether the exchange holds the order although its answer did not arrive; this decides
    // between a normal result and an error.
    bool placed;
    int code = 0;  // not placed: the algo endpoint's code (0: no answer)
  } cases[] = {
      {"dropped after placing", ScriptedReply::answer_lost(), true},
      {"time-out after placing", ScriptedReply::delayed(1500ms), true},
      {"dropped before placing", ScriptedReply::dropped(), false},
      {"503 unknown outcome, not placed", ScriptedReply::error(-1007, "Timeout waiting for response from backend server.", 503), false, -1007},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own id, so a lookup cannot find the order of an earlier case.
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
      // Not held by the exchange: the caller gets the algo endpoint's own answer, never -4120.
      try {
        call("futures_create_order", order);
        ADD_FAILURE() << "no error";
      } catch (const ExchangeApiError& e) {
        // The 503 with -1007 is an answer, but one that leaves the outcome open, so it is looked
        // up like a lost one and then raised with its own code.
        EXPECT_EQ(e.code_or_zero(), c.code);
      } catch (const net::NetError&) {
        EXPECT_EQ(c.code, 0);
      }
    }
    EXPECT_EQ(fake_.count("/fapi/v1/algoOrder", "POST"), 1u);  // never sent twice
    auto lookups = fake_.requests_to("/fapi/v1/openAlgoOrders", "GET");
    // One lookup is made whether or not the order turns up.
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
TEST_F(ExchangeSessionTest, LostOrderAnswerIsNeverResent) {
  // The client is made first, so the lost answer belongs to the order request and not to the
  // start-up.
  session_client();
  fake_.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST");
  try {
    call("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.001"}});
    FAIL() << "no error";
  } catch (const net::NetError& e) {
    // The request may have reached the exchange. Here it did, as the one stored order shows, so
    // sending it again would have opened a second one.
    EXPECT_FALSE(e.not_sent());
  }
  EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
  EXPECT_EQ(fake_.orders().size(), 1u);
  EXPECT_EQ(log_.count("[REST] session closed"), 0u);
  // A connection that could not be made is rebuilt once: nothing was sent.
  fake_.stop();
  // The rebuilt client cannot connect either, and after that one attempt the error goes to the
  // caller.
  EXPECT_THROW(call("futures_account"), net::NetError);
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 1u);
}

TEST_F(ExchangeSessionTest, RateLimitRetriesTwiceThenRaises) {
  // The rate limit comes in several forms, with -1003 or -429 as its code. All of them get the
  // same two waits, whatever argument the reply was built with.
  struct Case {
    ScriptedReply reply;
  } cases[] = {{ScriptedReply::rate_limit(std::string("3"))},
               {ScriptedReply::rate_limit(std::nullopt)},
               {ScriptedReply::rate_limit(std::nullopt, true)},
               {ScriptedReply::error(-429, "Too many requests")}};
  session_client();
  for (const auto& c : cases) {
    fake_.clear_requests();
    clock_.clear_sleeps();
    // Three replies cover the first request and both retries, so the last one is raised.
    fake_.script("/fapi/v2/account", c.reply, 3);
    ExchangeApiError e = call_error("futures_account");
    EXPECT_TRUE(e.code == -1003 || e.code == -429);
    EXPECT_EQ(fake_.count("/fapi/v2/account"), 3u);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::steady_clock::duration>{250ms, 1000ms}));
  }
  // The log is kept over all four cases, hence four lines for each wait. The text says -429 even
  // where the code was -1003.
  EXPECT_EQ(log_.count("[REST] rate limit (-429) → sleep 0.25s and retry…"), 4u);
  EXPECT_EQ(log_.count("[REST] rate limit (-429) → sleep 1.00s and retry…"), 4u);
  // With only two refusals the second retry gets through, and the caller sees no error.
  fake_.script("/fapi/v2/account", ScriptedReply::rate_limit(std::string("1")), 2);
  EXPECT_TRUE(call("futures_account").is_object());
}

TEST_F(ExchangeSessionTest, RefusedParametersAreDroppedOneAtATime) {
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

TEST_F(ExchangeSessionTest, ClosedSessionIsRebuiltOnce) {
  auto first = session_client();
  run(close_binance_client());  // closes the object the manager still holds
  EXPECT_TRUE(first->session_closed());
  EXPECT_TRUE(call("futures_account").is_object());
  // The retry ran on a new client, which is the process-wide one again.
  EXPECT_NE(session_->rest_client(), first);
  EXPECT_EQ(session_->rest_client(), current_binance_client());
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 1u);
  // With the process-wide reference still on the closed object, the rebuilt client is closed too.
  run(session_->_close_shared_client());
  EXPECT_THROW(call("futures_account"), ExchangeSessionClosed);
  // One more rebuild, then the error is raised: the limit of one holds for each call and keeps a
  // client that stays closed from causing an endless loop.
  EXPECT_EQ(log_.count("[REST] session closed → re-init and retry once…"), 2u);
}

TEST_F(ExchangeSessionTest, OtherErrorsPassUnchanged) {
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2019, "Margin is insufficient."), 1, "POST");
  // An error with no recovery rule is sent once and keeps its code and message, so callers can
  // decide by them.
  ExchangeApiError e = call_error("futures_create_order", {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"}});
  EXPECT_EQ(e.code, -2019);
  EXPECT_EQ(e.message, "Margin is insufficient.");
  EXPECT_EQ(fake_.count("/fapi/v1/order", "POST"), 1u);
}

TEST_F(ExchangeSessionTest, MarkPriceIsTheSymbolsMarkAndZeroWhenUnreadable) {
  fake_.set_price("ETHUSDT", 3100.5);
  EXPECT_DOUBLE_EQ(run(session_->_mark_price("ETHUSDT")), 3100.5);
  EXPECT_DOUBLE_EQ(run(session_->_mark_price("BTCUSDT")), 65000.0);
  // The error is not thrown but becomes 0, so a caller has to read 0 as an unknown price.
  fake_.script("/fapi/v1/premiumIndex", ScriptedReply::error(-1121, "Invalid symbol."), 1);
  EXPECT_DOUBLE_EQ(run(session_->_mark_price("NOPEUSDT")), 0.0);
}

// A commission in USDT: stablecoins as they are; another asset at its pair's price, kept for the
// configured time; an asset without any price counts 0 and marks the fees approximate.
TEST_F(ExchangeSessionTest, FeeConversionCachesPairPricesAndMarksUnpricedAssets) {
  cfg_ = Json{{"transaction_costs", {{"fee_price_cache_ttl_sec", 10}}}};
  fake_.set_price("BNBUSDT", 600.0);
  bool approx = false;
  // The asset name is trimmed and put in upper case before the pair is formed: 0.01 × 600 = 6.
  EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(0.01, " bnb ", std::nullopt, &approx)), 6.0);
  const auto asked = fake_.requests().size();
  fake_.set_price("BNBUSDT", 500.0);
  // Still the kept price: 0.02 × 600 = 12, where the new price of 500 would give 10.
  EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(0.02, "BNB", std::nullopt, &approx)), 12.0);
  EXPECT_EQ(fake_.requests().size(), asked);  // within the time kept
  // 11 s is past the configured 10 s, so the price is asked again: 0.01 × 500 = 5.
  clock_.advance(11s);
  EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(0.01, "BNB", std::nullopt, &approx)), 5.0);
  EXPECT_FALSE(approx);
  fake_.clear_requests();
  // These count one to one without a request, and so does a commission with no asset named.
  for (auto [asset, amount] : std::vector<std::pair<const char*, double>>{{"USDT", 0.3}, {"usdc", 0.2}, {"", 0.1}})
    EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(amount, asset, std::nullopt, &approx)), amount) << asset;
  // A negative commission counts as 0, without a price request and without marking the fees
  // approximate.
  EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(-1.0, "BNB", std::nullopt, &approx)), 0.0);
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_FALSE(approx);
  EXPECT_DOUBLE_EQ(run(session_->_convert_fee_to_usdt(1.0, "NOPE", std::nullopt, &approx)), 0.0);
  EXPECT_TRUE(approx);
  EXPECT_EQ(log_.count("[FEE] no USDT price for commission asset NOPE"), 1u);
}

// A fresh user stream runs a check, and a check may ask for a fresh stream: at most one request a
// minute of the injected clock reaches the stream's owner, so the two never feed each other.
TEST_F(ExchangeSessionTest, AUserStreamRestartIsAskedAtMostOnceAMinute) {
  std::vector<std::string> asked;
  // This request must not start the minute; otherwise "first" below would be held back.
  session_->request_user_stream_restart("nobody listens");  // no owner: only logged, not counted
  session_->set_user_stream_restart([&](std::string reason) { asked.push_back(std::move(reason)); });
  session_->request_user_stream_restart("first");
  // 14 steps of 4 s reach 56 s after the first request, so all of them fall within the minute and
  // are dropped.
  for (int i = 0; i < 14; ++i) {
    clock_.advance(4s);
    session_->request_user_stream_restart("again");
  }
  EXPECT_EQ(asked, std::vector<std::string>{"first"});
  // Exactly 60 s are enough. The wait runs from the last request passed on and not from the last
  // one dropped, which was only 4 s ago; otherwise steady asking would block the restart for good.
  clock_.advance(4s);  // a minute after the first
  session_->request_user_stream_restart("a minute later");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "a minute later");
}
