#include "telegram_bot/telegram_app.hpp"

#include "config/config.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qb {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TelegramAppTest, TokenSourceOrder) {
  EnvGuard g("TELEGRAM_TOKEN");
  const Json all = {{"telegram", {{"token", "cfg"}}}, {"telegram_token", "top"}, {"env", {{"telegram", {{"token", "sec"}}}}}};
  struct Case {
    std::optional<std::string> env;
    Json cfg;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"envtok", all, "envtok"},
      {"", all, "cfg"},  // empty variable: next source
      {std::nullopt, {{"telegram", {{"token", ""}}}, {"telegram_token", "top"}}, "top"},
      {std::nullopt, {{"env", {{"telegram", {{"token", "sec"}}}}}}, "sec"},
      {std::nullopt, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("TELEGRAM_TOKEN", c.env->c_str(), 1);
    else ::unsetenv("TELEGRAM_TOKEN");
    EXPECT_EQ(_resolve_token(c.cfg, false), c.expect) << c.cfg.dump();
  }
}

TEST(TelegramAppTest, RequestSettingsMerge) {
  struct Case {
    Json cfg;
    double read, connect, write, pool;
  };
  const std::vector<Case> cases = {
      {Json::object(), 60, 60, 60, 60},
      {{{"telegram_request", {{"read_timeout_sec", 30}}}, {"telegram", {{"request", {{"read_timeout_sec", 90}}}}}},
       90, 60, 60, 60},
      {{{"telegram_request", {{"connect_timeout_sec", 15}}}}, 60, 15, 60, 60},
      {{{"telegram", {{"request", {{"write_timeout_sec", 5}, {"pool_timeout_sec", 2.5}}}}}}, 60, 60, 5, 2.5},
  };
  for (const auto& c : cases) {
    const Json r = _resolve_request_cfg(c.cfg);
    EXPECT_EQ(r["read_timeout_sec"].get<double>(), c.read) << c.cfg.dump();
    EXPECT_EQ(r["connect_timeout_sec"].get<double>(), c.connect) << c.cfg.dump();
    EXPECT_EQ(r["write_timeout_sec"].get<double>(), c.write) << c.cfg.dump();
    EXPECT_EQ(r["pool_timeout_sec"].get<double>(), c.pool) << c.cfg.dump();
  }
}

TEST(TelegramAppTest, BuildSetsProxyAndRejectsNonNumericTimeouts) {
  EnvGuard a("HTTPS_PROXY"), b("HTTP_PROXY");
  ::setenv("HTTPS_PROXY", "http://old:1", 1);
  boost::asio::io_context io;
  const Json cfg = {{"telegram", {{"request", {{"proxy_url", "http://u:p@127.0.0.1:3128"}}}}}};
  auto app = build_telegram_app(io.get_executor(), "1:t", cfg);
  ASSERT_TRUE(app);
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://u:p@127.0.0.1:3128");
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://u:p@127.0.0.1:3128");
  EXPECT_TRUE(app->options().concurrent_updates);
  EXPECT_EQ(app->options().bot.timeouts.read, std::chrono::milliseconds(60'000));
  const Json bad = {{"telegram", {{"request", {{"read_timeout_sec", nullptr}}}}}};
  EXPECT_THROW(build_telegram_app(io.get_executor(), "1:t", bad), std::exception);
}

TEST(TelegramAppTest, SetupHooksAndMissingToken) {
  EnvGuard g("TELEGRAM_TOKEN");
  const Json saved = CONFIG();
  boost::asio::io_context io;
  CONFIG() = Json{{"telegram", {{"token", "1:t"}}}};
  ::unsetenv("TELEGRAM_TOKEN");
  auto plain = setup_telegram_app(io.get_executor());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_post_init());
  EXPECT_FALSE(plain->has_post_shutdown());
  auto hooked = setup_telegram_app(io.get_executor(), {}, [](telegram::Application&) -> boost::asio::awaitable<void> {
    co_return;
  });
  ASSERT_TRUE(hooked);
  EXPECT_FALSE(hooked->has_post_init());
  EXPECT_TRUE(hooked->has_post_shutdown());
  CONFIG() = Json{{"telegram", {{"request", {{"pool_timeout_sec", "x"}}}}}, {"telegram_token", "1:t"}};
  EXPECT_FALSE(setup_telegram_app(io.get_executor()));  // build failure
  CONFIG() = saved;
}

}  // namespace
}  // namespace qb
