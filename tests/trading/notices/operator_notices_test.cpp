/*
 * Checks how operator texts travel: routine levels wait in LOG_QUEUE, while urgent ones go
 * straight to the bot API and fall back to the queue when no log chat is configured. It also
 * covers the steps on that path, namely the HTML conversion, the split into pages and the lookup
 * of token and chat. The fixture builds OperatorNotices alone, with callbacks to its own config
 * and clock, so a test can change cfg_ between two sends.
 */
#include "fakes/fake_bot_api.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/notices/operator_notices.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <optional>

using namespace qb;
using qb::testing::run;
namespace fs = std::filesystem;

namespace {

class OperatorNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telegram_env_.emplace(bot_api_.base_url());
    dir_ = qb::testing::fresh_test_dir("qb_notices");
    logger_ = qb::testing::string_logger("notices", logs_, "%v");
    cfg_ = Json{{"telegram", {{"log_bot_token", "123:LOG"}, {"log_chat_id", "-10042"}}}};
    OperatorNotices::Deps d;
    // Returns a reference to the fixture's config, so the object sees later edits without being
    // rebuilt.
    d.config = [this]() -> const Json& { return cfg_; };
    d.clock = [this]() -> Clock& { return clock_; };
    d.logger = logger_;
    notices_ = std::make_unique<OperatorNotices>(std::move(d));
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    LOG_QUEUE.clear();
    notices_.reset();
    telegram_env_.reset();
    fs::remove_all(dir_);
  }
  boost::asio::io_context ioc_;
  ManualClock clock_;
  fakes::FakeBotApi bot_api_;
  std::optional<qb::testing::ScopedTelegramEnv> telegram_env_;
  fs::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<OperatorNotices> notices_;
};

// Follows one notifier through queued, immediate, resent and fallback delivery. The fake API's
// call list keeps growing through the test, so later counts include earlier sends.
TEST_F(OperatorNoticesTest, RoutineLevelsAreQueuedUrgentOnesSentAtOnce) {
  run(ioc_, notices_->_tg_send_text("a", "INFO"));
  run(ioc_, notices_->_notify(std::string("b")));
  run(ioc_, notices_->_tg_send_text("c", "warning"));
  run(ioc_, notices_->_notify(std::nullopt));
  // The level is upper-cased and defaults to INFO. A missing text is still queued, as an empty
  // message.
  EXPECT_EQ(LOG_QUEUE.snapshot(), (std::vector<std::string>{"INFO: a", "INFO: b", "WARNING: c", "INFO: "}));
  EXPECT_EQ(bot_api_.call_count("sendMessage"), 0u);

  // The level arrives in lower case with blanks around it and must still be recognised as urgent.
  run(ioc_, notices_->_notify(std::string("x & <y> `code`"), std::string("  important ")));
  auto calls = bot_api_.calls("sendMessage");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "123:LOG");
  EXPECT_EQ(calls[0].param("chat_id"), "-10042");
  EXPECT_EQ(calls[0].param("parse_mode"), "HTML");
  EXPECT_EQ(calls[0].param("text"), "x &amp; &lt;y&gt; <code>code</code>");

  // Formatting refused: one plain resend.
  bot_api_.fail_next("sendMessage", fakes::FakeBotFailure::bad_request("Bad Request: can't parse entities"));
  run(ioc_, notices_->_tg_send_text("`z`", "CRITICAL"));
  calls = bot_api_.calls("sendMessage");
  // One call from the earlier send, the refused one and its resend make three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[2].has("parse_mode"));
  // The resend drops only the parse mode; its text is the already converted one, so the code tags
  // remain in it.
  EXPECT_EQ(calls[2].param("text"), "<code>z</code>");

  // No log chat: the urgent notice goes to the queue at its own level.
  cfg_["telegram"] = Json::object();
  LOG_QUEUE.clear();
  run(ioc_, notices_->_tg_send_text("late", "ERROR"));
  EXPECT_EQ(LOG_QUEUE.snapshot(), (std::vector<std::string>{"ERROR: late"}));
  EXPECT_NE(logs_.str().find("[TG] Не заданы токен/чат для kind='log'."), std::string::npos);
}

TEST_F(OperatorNoticesTest, HtmlAndPages) {
  const std::string c200(200, 'a'), c201(201, 'a');
  EXPECT_EQ(OperatorNotices::_to_html("`" + c200 + "`"), "<code>" + c200 + "</code>");
  // Inline code may hold at most 200 characters; one more and the backticks stay as they are.
  EXPECT_EQ(OperatorNotices::_to_html("`" + c201 + "`"), "`" + c201 + "`");
  // Double asterisks are not converted and double quotes are not escaped here.
  EXPECT_EQ(OperatorNotices::_to_html("**b** \"q\""), "**b** \"q\"");
  EXPECT_EQ(OperatorNotices::_to_html(""), "");

  std::string lines;
  while (lines.size() < 9000) lines += std::string(99, 'x') + "\n";
  lines.resize(9000);
  auto p = OperatorNotices::_html_pages(lines);
  ASSERT_EQ(p.size(), 3u);
  // A page holds up to 3900 bytes and is cut at the last newline within them, which is dropped.
  // With lines of 100 bytes the cuts fall at 3899, and 3899 + 1 + 3899 + 1 + 1200 gives the 9000
  // back.
  EXPECT_EQ(p[0].size(), 3899u);
  EXPECT_EQ(p[1].size(), 3899u);
  EXPECT_EQ(p[2].size(), 1200u);
  p = OperatorNotices::_html_pages(std::string(9000, 'y'));
  ASSERT_EQ(p.size(), 3u);
  // With no newline to cut at, pages are filled to the limit: 3900, 3900 and 1200.
  EXPECT_EQ(p[0].size(), 3900u);
  EXPECT_EQ(p[2].size(), 1200u);
  std::string early = std::string(150, 'z') + "\n" + std::string(5000, 'z');
  // The only newline sits at offset 150. Cutting there would leave a tiny first page, so it is
  // ignored and the page is filled.
  EXPECT_EQ(OperatorNotices::_html_pages(early)[0].size(), 3900u);
  EXPECT_TRUE(OperatorNotices::_html_pages("").empty());
}

TEST_F(OperatorNoticesTest, TokenAndChatResolution) {
  cfg_ = Json{{"telegram", {{"token", "MAIN"}, {"main_chat_id", 7}}}};
  ::setenv("LOG_BOT_TOKEN", "ENVLOG", 1);
  ::setenv("LOG_CHAT_ID", "9", 1);
  auto [t, c] = notices_->_resolve_tg_params("log");
  // The config has no separate log bot or log chat, so the "log" kind uses the main ones.
  EXPECT_EQ(t, "MAIN");  // configuration wins over the environment
  EXPECT_EQ(c, 7);
  cfg_.erase("telegram");
  std::tie(t, c) = notices_->_resolve_tg_params("log");
  EXPECT_EQ(t, "ENVLOG");
  // The environment gives the chat as text, and it comes back as a number, just as the configured
  // 7 does.
  EXPECT_EQ(c, 9);
  std::tie(t, c) = notices_->_resolve_tg_params("main");
  // The LOG_ variables are still set at this point, so they serve the "log" kind alone and "main"
  // stays empty.
  EXPECT_FALSE(t);
  EXPECT_FALSE(c);
  ::unsetenv("LOG_BOT_TOKEN");
  ::unsetenv("LOG_CHAT_ID");
}

}  // namespace
