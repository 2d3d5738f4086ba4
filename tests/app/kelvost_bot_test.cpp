#include "app/kelvost_bot.hpp"

#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "market/client.hpp"
#include "market/data_handler.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/io_context.hpp>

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

}  // namespace
