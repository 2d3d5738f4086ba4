#include "market/client.hpp"

#include "fakes/fake_exchange.hpp"
#include "platform/base/log.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;

namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_KEY", "BINANCE_API_SECRET", "BINANCE_TESTNET", "BINANCE_TLD"})
      ::unsetenv(v);
    set_dotenv_loader(nullptr);
    reset_binance_client_state_for_tests();
    fake_.start();
    fake_.install_env();
  }
  void TearDown() override {
    run(close_binance_client());
    reset_binance_client_state_for_tests();
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_KEY", "BINANCE_API_SECRET", "BINANCE_TESTNET", "BINANCE_TLD",
                          "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL"})
      ::unsetenv(v);
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  boost::asio::io_context io_;
  FakeExchange fake_;
};

}  // namespace

TEST_F(ClientTest, TenConcurrentFirstCallsShareOneClientAndOnePing) {
  std::vector<std::shared_ptr<FuturesClient>> got(10);
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        io_, [&got, i]() -> boost::asio::awaitable<void> { got[i] = co_await get_binance_client(); },
        boost::asio::detached);
  }
  io_.run();
  ASSERT_TRUE(got[0]);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 1u);
  EXPECT_EQ(current_binance_client(), got[0]);
  EXPECT_EQ(got[0]->futures_base_url(), fake_.http_base());
}

TEST_F(ClientTest, KeyFallsBackToBinanceKey) {
  ::setenv("BINANCE_API_KEY", "", 1);
  ::setenv("BINANCE_KEY", "other-key-1234", 1);
  auto c = run(get_binance_client());
  EXPECT_EQ(c->api_key(), "other-key-1234");
}

TEST_F(ClientTest, MissingSecretRaisesWithoutPing) {
  ::unsetenv("BINANCE_API_SECRET");
  try {
    run(get_binance_client());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Отсутствуют ключи Binance в .env. Нужно задать BINANCE_API_KEY и BINANCE_API_SECRET.");
  }
  EXPECT_EQ(current_binance_client(), nullptr);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 0u);
}

TEST_F(ClientTest, TestnetSwitchAndDomain) {
  struct Case {
    const char* env_testnet;
    Json config;
    bool testnet;
  } cases[] = {
      {"TRUE", Json::object(), true},
      {"yes", Json::object(), true},
      {"false", Json{{"binance", {{"testnet", true}}}}, true},
      {"0", Json{{"binance", {{"testnet", false}}}}, false},
      {nullptr, Json{{"binance", nullptr}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.config.dump());
    if (k.env_testnet) ::setenv("BINANCE_TESTNET", k.env_testnet, 1);
    else ::unsetenv("BINANCE_TESTNET");
    auto c = run(get_binance_client(k.config));
    EXPECT_EQ(c->testnet(), k.testnet);
    run(close_binance_client());
  }
  ::unsetenv("BINANCE_TESTNET");
  ::setenv("BINANCE_TLD", "xx", 1);
  auto c = run(get_binance_client(Json{{"binance", {{"tld", "us"}}}}));
  EXPECT_EQ(c->tld(), "us");
  run(close_binance_client());
  auto d = run(get_binance_client());
  EXPECT_EQ(d->tld(), "xx");
}

TEST_F(ClientTest, FailedPingRaisesAndNextCallStartsOver) {
  fake_.script("/fapi/v1/ping", ScriptedReply::error(-1000, "An unknown error occured while processing the request."), 1);
  try {
    run(get_binance_client());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Binance ping failed: ", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("An unknown error"), std::string::npos);
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "not chained";
    } catch (const ExchangeApiError& inner) {
      EXPECT_EQ(inner.code, -1000);
    }
  }
  EXPECT_EQ(current_binance_client(), nullptr);
  auto c = run(get_binance_client());
  EXPECT_TRUE(c);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 2u);
}

TEST_F(ClientTest, ClosingIsSafeAndAFreshClientFollows) {
  EXPECT_NO_THROW(run(close_binance_client()));
  auto a = run(get_binance_client());
  run(close_binance_client());
  EXPECT_TRUE(a->session_closed());
  EXPECT_NO_THROW(run(close_binance_client()));
  auto b = run(get_binance_client());
  EXPECT_NE(a, b);
  EXPECT_FALSE(b->session_closed());
  EXPECT_NO_THROW(run(_close_async_client_resources(nullptr)));
  run(_close_async_client_resources(b));
  EXPECT_TRUE(b->session_closed());
  run(_close_async_client_resources(b));  // twice
}

TEST(ClientMask, Keys) {
  EXPECT_EQ(_mask_key(""), "****");
  EXPECT_EQ(_mask_key("abcdefg"), "****");
  EXPECT_EQ(_mask_key("abcdefgh"), "abcd...efgh");
  EXPECT_EQ(_mask_key("0123456789"), "0123...6789");
}

TEST_F(ClientTest, KeysNeverReachTheLogUnmasked) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  shared_log_sink()->add_sink(sink);
  auto c = run(get_binance_client());
  run(close_binance_client());
  shared_log_sink()->remove_sink(sink);
  const std::string log = out.str();
  EXPECT_NE(log.find(_mask_key(fake_.api_key())), std::string::npos) << log;
  EXPECT_EQ(log.find(fake_.api_key()), std::string::npos) << log;
  EXPECT_EQ(log.find(fake_.api_secret()), std::string::npos) << log;
}

TEST_F(ClientTest, EnvLoadedOnce) {
  int loads = 0;
  set_dotenv_loader([&] {
    ++loads;
    throw std::runtime_error("no .env");
  });
  run(get_binance_client());
  run(close_binance_client());
  run(get_binance_client());
  EXPECT_EQ(loads, 1);
  set_dotenv_loader(nullptr);
}

// A base-address override may carry the key and signed orders in clear text only to a loopback
// host; any other host is refused before anything is sent (0.0.0.0 reaches this machine, but is
// not loopback). The same holds for an override that comes from ".env".
TEST_F(ClientTest, ClearTextBaseAddressOnlyForLoopbackHosts) {
  const std::string port = fake_.http_base().substr(fake_.http_base().rfind(':') + 1);
  struct Case {
    const char* var;
    std::string value;
    bool from_dotenv;
    bool accepted;
  } cases[] = {
      {"QUORVEL_EXCHANGE_REST_URL", "http://0.0.0.0:" + port, false, false},
      {"QUORVEL_EXCHANGE_REST_URL", "http://0.0.0.0:" + port, true, false},
      {"QUORVEL_SPOT_REST_URL", "http://0.0.0.0:" + port, false, false},
      {"QUORVEL_EXCHANGE_WS_URL", "ws://0.0.0.0:" + port, true, false},
      {"QUORVEL_EXCHANGE_REST_URL", "http://localhost:" + port, false, true},
      {"QUORVEL_EXCHANGE_REST_URL", fake_.http_base(), true, true},
      {"QUORVEL_EXCHANGE_WS_URL", "ws://[::1]:" + port, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value + (c.from_dotenv ? " (.env)" : ""));
    reset_binance_client_state_for_tests();
    fake_.install_env();
    ::unsetenv("QUORVEL_EXCHANGE_WS_URL");
    fake_.clear_requests();
    if (c.from_dotenv) {
      ::unsetenv(c.var);
      set_dotenv_loader([&c] { ::setenv(c.var, c.value.c_str(), 0); });
    } else {
      ::setenv(c.var, c.value.c_str(), 1);
    }
    if (c.accepted) {
      auto client = run(get_binance_client());
      ASSERT_TRUE(client);
      EXPECT_EQ(fake_.count("/fapi/v1/ping"), 1u);
      run(close_binance_client());
    } else {
      try {
        run(get_binance_client());
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        const std::string w = e.what();
        EXPECT_EQ(w.rfind(std::string(c.var) + ": clear-text", 0), 0u) << w;
        EXPECT_NE(w.find("loopback"), std::string::npos) << w;
      }
      EXPECT_EQ(current_binance_client(), nullptr);
      EXPECT_TRUE(fake_.requests().empty());  // neither the key nor anything else went out
    }
    set_dotenv_loader(nullptr);
    ::unsetenv("QUORVEL_EXCHANGE_WS_URL");
  }
}

namespace {

std::exception_ptr error_of(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr ping_failed_with(const std::function<void()>& inner) {
  return error_of([&] {
    try {
      inner();
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Binance ping failed: inner"));
    }
  });
}

}  // namespace

// What a failed first contact with the exchange means for the start: waited out, or the end.
TEST(StartFailure, TransientAnswersAreWaitedOutARefusedKeyOrNobodyListeningIsNot) {
  using net::NetError;
  using net::NetErrorKind;
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool transient;
    std::optional<double> retry_after;
  };
  auto api = [](std::string msg, std::optional<int> code, int status, std::optional<double> ra = std::nullopt) {
    return error_of([=] { throw ExchangeApiError(msg, code, status, ra); });
  };
  auto netf = [](NetErrorKind k) { return error_of([=] { throw NetError(k, "GET /fapi/v1/ping failed"); }); };
  const std::vector<Case> cases = {
      {"HTTP 503 page", api("HTTP 503: <html>", std::nullopt, 503), true, std::nullopt},
      {"HTTP 500 -1000", api("An unknown error", -1000, 500), true, std::nullopt},
      {"HTTP 502", api("HTTP 502: bad gateway", std::nullopt, 502), true, std::nullopt},
      {"429 after Retry-After", api("Too many requests", -1003, 429, 7.0), true, 7.0},
      {"418 ban", api("Too many requests; IP banned", -1003, 418, 120.0), true, 120.0},
      {"-1003 in a 400", api("Too many requests queued.", -1003, 400), true, std::nullopt},
      {"-1001 disconnected", api("Internal error; unable to process your request.", -1001, 400), true, std::nullopt},
      {"-1007 backend time-out", api("Timeout waiting for response from backend server.", -1007, 408), true,
       std::nullopt},
      {"time-out", netf(NetErrorKind::timeout), true, std::nullopt},
      {"dropped mid-answer", netf(NetErrorKind::closed), true, std::nullopt},
      {"-2015 key refused", api("Invalid API-key, IP, or permissions for action.", -2015, 401), false, std::nullopt},
      {"-2014 key format", api("API-key format invalid.", -2014, 400), false, std::nullopt},
      {"-2008 key id", api("Invalid Api-Key ID.", -2008, 400), false, std::nullopt},
      {"-2015 in a 5xx", api("Invalid API-key, IP, or permissions for action.", -2015, 503), false, std::nullopt},
      {"HTTP 403", api("HTTP 403: forbidden", std::nullopt, 403), false, std::nullopt},
      {"HTTP 401", api("HTTP 401: unauthorized", std::nullopt, 401), false, std::nullopt},
      {"other 400", api("Invalid symbol.", -1121, 400), false, std::nullopt},
      {"nothing listens", netf(NetErrorKind::connect), false, std::nullopt},
      {"TLS", netf(NetErrorKind::tls), false, std::nullopt},
      {"missing keys", error_of([] { throw std::invalid_argument("Отсутствуют ключи Binance в .env."); }), false,
       std::nullopt},
      {"malformed info", error_of([] { throw std::runtime_error("exchange_info.symbols is not a list"); }), false,
       std::nullopt},
      {"ping 503", ping_failed_with([] { throw ExchangeApiError("HTTP 503: <html>", std::nullopt, 503); }), true,
       std::nullopt},
      {"ping refused key",
       ping_failed_with([] { throw ExchangeApiError("Invalid API-key", -2015, 401); }), false, std::nullopt},
      {"ping nobody listens", ping_failed_with([] { throw NetError(NetErrorKind::connect, "connect failed"); }), false,
       std::nullopt},
      {"none", nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StartFailure f = classify_start_failure(c.error);
    EXPECT_EQ(f.transient, c.transient);
    EXPECT_EQ(f.retry_after_sec, c.retry_after);
  }
}

TEST(StartRetry, SettingsComeFromTheirSectionWithTheDefaultsElse) {
  using std::chrono::milliseconds;
  const StartRetrySettings d = StartRetrySettings::from_config(Json::object());
  EXPECT_EQ(d.total, milliseconds(300'000));
  EXPECT_EQ(d.first_pause, milliseconds(1'000));
  EXPECT_EQ(d.max_pause, milliseconds(30'000));
  const StartRetrySettings s = StartRetrySettings::from_config(
      Json{{"exchange_start_retry", {{"total_sec", 5}, {"first_pause_sec", 0.2}, {"max_pause_sec", "1,5"}}}});
  EXPECT_EQ(s.total, milliseconds(5'000));
  EXPECT_EQ(s.first_pause, milliseconds(200));
  EXPECT_EQ(s.max_pause, milliseconds(1'500));
  const StartRetrySettings bad =
      StartRetrySettings::from_config(Json{{"exchange_start_retry", {{"total_sec", -1}, {"first_pause_sec", "x"}}}});
  EXPECT_EQ(bad.total, milliseconds(300'000));
  EXPECT_EQ(bad.first_pause, milliseconds(1'000));
}

namespace {

struct Waits {
  std::vector<int> retries;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> errors;
  StartWaitFn fn() {
    return [this](int n, std::chrono::milliseconds p, const std::string& e) {
      retries.push_back(n);
      pauses.push_back(p);
      errors.push_back(e);
    };
  }
};

std::vector<std::chrono::milliseconds> sleeps_of(const ManualClock& clock) {
  std::vector<std::chrono::milliseconds> v;
  for (auto d : clock.sleeps()) v.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  return v;
}

}  // namespace

// The loop around the first contact, on virtual time: pauses grow and stay bounded; a final
// answer, or one whose Retry-After reaches past the end, ends it at once.
TEST(StartRetry, TransientAnswersAreWaitedOutWithGrowingPausesForABoundedTime) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  StartRetrySettings s;
  s.total = seconds(20);
  s.first_pause = seconds(1);
  s.max_pause = seconds(4);
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> failures;  // answers before a success (all of them: never succeeds when `ends`)
    bool ends_with_error;
    std::vector<milliseconds> pauses;
  };
  auto e503 = error_of([] { throw ExchangeApiError("HTTP 503: <html>", std::nullopt, 503); });
  auto e429 = error_of([] { throw ExchangeApiError("Too many requests", -1003, 429, 6.0); });
  auto e429_far = error_of([] { throw ExchangeApiError("Too many requests", -1003, 429, 600.0); });
  auto refused = error_of([] { throw ExchangeApiError("Invalid API-key, IP, or permissions for action.", -2015, 401); });
  const std::vector<Case> cases = {
      {"three 503s, then an answer", {e503, e503, e503}, false, {seconds(1), seconds(2), seconds(4)}},
      {"a 429 waits its Retry-After", {e429, e503}, false, {seconds(6), seconds(2)}},
      {"a refused key ends at once", {refused}, true, {}},
      {"a Retry-After past the end ends at once", {e429_far}, true, {}},
      {"503 for ever: waits at most the total",
       std::vector<std::exception_ptr>(50, e503),
       true,
       {seconds(1), seconds(2), seconds(4), seconds(4), seconds(4), seconds(4), seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ManualClock clock;
    Waits waits;
    std::size_t calls = 0;
    std::function<boost::asio::awaitable<void>()> step = [&]() -> boost::asio::awaitable<void> {
      const std::size_t i = calls++;
      if (i < c.failures.size()) std::rethrow_exception(c.failures[i]);
      co_return;
    };
    auto fut = boost::asio::co_spawn(io, retry_transient_at_start(clock, s, step, waits.fn()), boost::asio::use_future);
    io.run();
    std::exception_ptr got;
    try {
      fut.get();
    } catch (...) {
      got = std::current_exception();
    }
    EXPECT_EQ(got != nullptr, c.ends_with_error);
    EXPECT_EQ(sleeps_of(clock), c.pauses);
    EXPECT_EQ(waits.pauses, c.pauses);
    ASSERT_EQ(waits.retries.size(), c.pauses.size());
    for (std::size_t i = 0; i < waits.retries.size(); ++i) EXPECT_EQ(waits.retries[i], static_cast<int>(i + 1));
    milliseconds total{0};
    for (auto p : c.pauses) total += p;
    EXPECT_LE(total, s.total);
    for (const auto& e : waits.errors) EXPECT_NE(e.find("APIError(code="), std::string::npos) << e;
  }
}

// Against the fake exchange: a ping answered 503 twice is waited out and the client comes; a ping
// whose key is refused ends at once.
TEST_F(ClientTest, TheStartWaitsOutAPingAnswered503AndNotARefusedKey) {
  ManualClock clock;
  StartRetrySettings s;
  fake_.script("/fapi/v1/ping", ScriptedReply::error(-1000, "Service Unavailable", 503), 2);
  std::shared_ptr<FuturesClient> got;
  std::function<boost::asio::awaitable<void>()> step = [&]() -> boost::asio::awaitable<void> {
    got = co_await get_binance_client();
  };
  Waits waits;
  run(retry_transient_at_start(clock, s, step, waits.fn()));
  EXPECT_TRUE(got);
  EXPECT_EQ(fake_.count("/fapi/v1/ping"), 3u);
  ASSERT_EQ(waits.errors.size(), 2u);
  EXPECT_NE(waits.errors[0].find("Binance ping failed: "), std::string::npos) << waits.errors[0];
  run(close_binance_client());

  fake_.script("/fapi/v1/ping", ScriptedReply::error(-2015, "Invalid API-key, IP, or permissions for action.", 401), 1);
  Waits none;
  EXPECT_THROW(run(retry_transient_at_start(clock, s, step, none.fn())), std::runtime_error);
  EXPECT_TRUE(none.retries.empty());
}
