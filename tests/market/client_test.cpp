#include "market/client.hpp"

#include "fakes/fake_exchange.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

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
