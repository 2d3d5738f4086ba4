#include "app/kelvost_bot.hpp"

#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/stepped_clock.hpp"
#include "market/client.hpp"
#include "market/data_handler.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using qb::fakes::FakeBotFailure;

namespace {

TEST(ConfigSymbolInfo, ExchangeTextsAndDefaults) {
  const auto info = qb::Json::parse(R"({"symbols":[
    {"symbol":"BTCUSDT","pricePrecision":2,"quantityPrecision":3,"status":"TRADING","filters":[
      {"filterType":"PRICE_FILTER","tickSize":"0.10"},{"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"},
      {"filterType":"PRICE_FILTER","tickSize":"9"}]},
    {"symbol":"oddUSDT","status":"BREAK","filters":[
      {"filterType":"PRICE_FILTER","tickSize":"0.0001"},{"filterType":"LOT_SIZE","stepSize":"1","minQty":"1"}]},
    {"symbol":"NOLOT","filters":[{"filterType":"PRICE_FILTER","tickSize":"1"}]}]})");
  const auto si = qb::build_config_symbol_info(info);
  EXPECT_EQ(si.size(), 2u);
  EXPECT_EQ(si["BTCUSDT"], qb::Json::parse(
                               R"({"tickSize":"0.10","stepSize":"0.001","minQty":"0.001","pricePrecision":2,"quantityPrecision":3})"));
  EXPECT_EQ(si["oddUSDT"]["pricePrecision"], 6);
  EXPECT_EQ(si["oddUSDT"]["quantityPrecision"], 6);
  EXPECT_THROW(qb::build_config_symbol_info(qb::Json::parse(R"({"symbols":[{"filters":[]}]})")), std::exception);
}

// The candle store reaches the exchange through the shared client, and closes it when asked to.
TEST(CandleStoreClient, SharedClientLoadsTheExchangeFilters) {
  qb::fakes::FakeExchange ex;
  ex.start();
  ex.install_env();
  const auto dir = std::filesystem::temp_directory_path() / ("qb_main_dh_" + std::to_string(::getpid()));
  qb::Json cfg = qb::Json::object();
  qb::DataHandler dh(cfg, nullptr, qb::system_clock(), dir);
  qb::use_shared_exchange_client(dh);
  boost::asio::io_context ioc;
  qb::testing::run(ioc, dh.initialize_symbol_info({"ETHUSDT"}, false));
  ASSERT_EQ(dh.symbol_info.count("ETHUSDT"), 1u);
  EXPECT_DOUBLE_EQ(dh.symbol_info.at("ETHUSDT").tickSize, 0.01);
  EXPECT_EQ(ex.count("/fapi/v1/exchangeInfo"), 1u);
  // Closed: the next request makes (and pings) a new client.
  const auto pings = ex.count("/fapi/v1/ping");
  qb::testing::run(ioc, dh.initialize_symbol_info({"XRPUSDT"}, false));
  EXPECT_EQ(dh.symbol_info.count("XRPUSDT"), 1u);
  EXPECT_GT(ex.count("/fapi/v1/ping"), pings);
  std::filesystem::remove_all(dir);
}

TEST(MainUserId, PositiveWholeNumbersOnly) {
  qb::CONFIG() = qb::Json::object();
  for (const auto& [raw, want] : std::vector<std::pair<const char*, std::optional<int64_t>>>{
           {" 42 ", 42}, {"-100123", std::nullopt}, {"abc", std::nullopt}, {"0", std::nullopt}}) {
    ::setenv("TELEGRAM_CHAT_ID", raw, 1);
    EXPECT_EQ(qb::_resolve_main_tg_user_id(), want) << raw;
  }
  ::unsetenv("TELEGRAM_CHAT_ID");
  EXPECT_FALSE(qb::_resolve_main_tg_user_id());
}

TEST(ProviderFlags, DefaultsAndWords) {
  const auto cfg = qb::Json::parse(R"({"ai_assistant":{"providers":{"gemini_enabled":"off"}}})");
  EXPECT_EQ(qb::_get_ai_provider_flags_from_config(&cfg),
            qb::Json::parse(R"({"openai_enabled":true,"gemini_enabled":false,"cryptoquant_enabled":true})"));
}

class TelegramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::CONFIG() = qb::Json::parse(R"({"telegram":{}})");
    qb::telegram::ApplicationOptions o;
    o.token = "1:T";
    o.bot.base_url = fake.base_url();
    app = std::make_shared<qb::telegram::Application>(ioc.get_executor(), o);
  }
  void TearDown() override {
    if (app->running()) qb::testing::run(ioc, app->stop());
    qb::testing::run(ioc, app->shutdown());
    qb::CONFIG() = qb::Json::object();
  }
  qb::fakes::FakeBotApi fake;
  boost::asio::io_context ioc;
  std::shared_ptr<qb::telegram::Application> app;
};

TEST_F(TelegramStart, NetworkFailuresRetriedThenStarted) {
  fake.fail_next("getMe", FakeBotFailure::dropped(), 2);
  EXPECT_TRUE(qb::testing::run(ioc, qb::safe_start_telegram_app(*app, nullptr, {0.01, 0.01, 0.01})));
  EXPECT_EQ(fake.call_count("getMe"), 3u);
  EXPECT_TRUE(app->polling());
  qb::testing::run(ioc, app->stop_polling());
}

TEST_F(TelegramStart, RefusedTokenIsOneAttempt) {
  fake.fail_next("getMe", FakeBotFailure::unauthorized(), 5);
  EXPECT_FALSE(qb::testing::run(ioc, qb::safe_start_telegram_app(*app, nullptr, {0.01, 0.01, 0.01, 0.01})));
  EXPECT_EQ(fake.call_count("getMe"), 1u);
}

TEST_F(TelegramStart, AllAttemptsFailOnTheNetwork) {
  fake.fail_next("getMe", FakeBotFailure::server_error(502), 4);
  EXPECT_FALSE(qb::testing::run(ioc, qb::safe_start_telegram_app(*app, nullptr, {0.01, 0.01, 0.01, 0.01})));
  EXPECT_EQ(fake.call_count("getMe"), 4u);
}

// The stop sequence with streams that keep their whole limit and then hang, and background tasks
// that never end: the sequence still ends within its budget (well inside the launcher's 10 s
// before a kill), the streams are given a limit within it, and the steps after them still run.
TEST(StopSequence, EndsWithinItsBudgetWhateverAStepDoes) {
  boost::asio::io_context ioc;
  qb::testing::SteppedClock clock;
  auto never = [&ioc]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(ioc, boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  std::vector<std::string> ran;
  double streams_limit = 0;
  qb::StopSteps steps;
  steps.log_worker = [&]() -> boost::asio::awaitable<void> {
    ran.push_back("log_worker");
    co_return;
  };
  steps.streams = [&](double limit) -> boost::asio::awaitable<void> {
    ran.push_back("streams");
    streams_limit = limit;
    co_await clock.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit)));
    co_await never();
  };
  steps.background_tasks = [&]() -> boost::asio::awaitable<void> {
    ran.push_back("background_tasks");
    co_await never();
  };
  steps.exchange_session = [&]() -> boost::asio::awaitable<void> {
    ran.push_back("exchange_session");
    throw std::runtime_error("session already closed");
  };
  steps.exchange_client = [&]() -> boost::asio::awaitable<void> {
    ran.push_back("exchange_client");
    co_return;
  };
  bool done = false;
  boost::asio::co_spawn(ioc, qb::run_stop_steps(std::move(steps), clock), [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << qb::exception_text(e);
    done = true;
  });
  // Time moves on in steps of 100 ms while the sequence waits.
  for (int i = 0; i < 200 && !done; ++i) {
    ioc.poll();
    if (!done && clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(100));
  }
  ioc.poll();
  ASSERT_TRUE(done) << "still stopping after " << std::chrono::duration<double>(clock.elapsed()).count() << " s";
  EXPECT_LE(clock.elapsed(), qb::STOP_BUDGET);
  EXPECT_GT(streams_limit, 0.0);
  EXPECT_LT(streams_limit, std::chrono::duration<double>(qb::STOP_BUDGET).count());
  EXPECT_EQ(ran, (std::vector<std::string>{"log_worker", "streams", "background_tasks", "exchange_session", "exchange_client"}));
}

}  // namespace

namespace {

// Entries in flight settle first, while everything still works: their step is given a limit
// inside its share, one that hangs is cut there, and the steps after it still run in the budget.
TEST(StopSequence, EntriesInFlightSettleFirstWithinTheirShare) {
  boost::asio::io_context ioc;
  qb::testing::SteppedClock clock;
  std::vector<std::string> ran;
  std::chrono::milliseconds entries_limit{0};
  qb::StopSteps steps;
  steps.entries = [&](std::chrono::milliseconds limit) -> boost::asio::awaitable<void> {
    ran.push_back("entries");
    entries_limit = limit;
    boost::asio::steady_timer t(ioc, boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  for (auto* step : {&steps.log_worker, &steps.exchange_session, &steps.exchange_client})
    *step = [&ran, step, &steps]() -> boost::asio::awaitable<void> {
      ran.push_back(step == &steps.log_worker ? "log_worker" : step == &steps.exchange_session ? "exchange_session"
                                                                                               : "exchange_client");
      co_return;
    };
  bool done = false;
  boost::asio::co_spawn(ioc, qb::run_stop_steps(std::move(steps), clock), [&](std::exception_ptr) { done = true; });
  for (int i = 0; i < 200 && !done; ++i) {
    ioc.poll();
    if (!done && clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(100));
  }
  ioc.poll();
  ASSERT_TRUE(done);
  EXPECT_EQ(ran, (std::vector<std::string>{"entries", "log_worker", "exchange_session", "exchange_client"}));
  EXPECT_GT(entries_limit.count(), 0);
  EXPECT_LT(entries_limit, qb::STOP_ENTRIES_SHARE);
  EXPECT_GE(clock.elapsed(), qb::STOP_ENTRIES_SHARE);
  EXPECT_LE(clock.elapsed(), qb::STOP_BUDGET);
  EXPECT_LT(qb::STOP_BUDGET, std::chrono::seconds(10));  // the launcher kills the bot 10 s after SIGTERM
}

}  // namespace
