#include "bot/start_message.hpp"

#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(StartupPreflightLines, NotRun) {
  const auto en = qb::_build_startup_preflight_lines(nullptr, "en");
  EXPECT_EQ(en, (std::vector<std::string>{"<b>🔎 Pre-start check</b>", "• Check status: not run", "• Source: -",
                                          "1) AI assistant OpenAI: no data", "2) AI assistant Gemini: no data",
                                          "• CryptoQuant context: no data", "• News context: no data",
                                          "• News risk: no data", "• New entries by news filter: allowed"}));
  const qb::Json empty = qb::Json::object();
  const auto ru = qb::_build_startup_preflight_lines(&empty, "ru");
  EXPECT_EQ(ru[1], "• Статус проверки: не выполнена");
  EXPECT_EQ(ru[3], "1) AI-ассистент OpenAI: нет данных");
  EXPECT_EQ(ru[7], "• Риск новостей: нет данных");
}

TEST(StartupPreflightLines, StatusWordsTable) {
  struct Case {
    const char* snap;
    const char* lang;
    std::size_t line;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false,"result":"error","provider_status":{"openai":"ok","gemini":"failed"}})", "ru", 1,
       "• Статус проверки: частично"},
      {R"({"ok":false,"result":"error","provider_status":{"openai":"ok","gemini":"failed"}})", "en", 4,
       "2) AI assistant Gemini: error"},
      {R"({"ok":false,"result":" Timeout "})", "en", 1, "• Check status: timeout"},
      {R"({"ok":false,"result":"unreachable"})", "ru", 1, "• Статус проверки: нет связи"},
      {R"({"ok":false,"result":"error"})", "en", 1, "• Check status: error"},
      // no AI token in .env: the optional AI service is not set up, not failing
      {R"({"ok":false,"result":"token_missing","source":"bootstrap"})", "en", 1, "• Check status: not configured"},
      {R"({"ok":false,"result":"token_missing","source":"bootstrap"})", "ru", 1, "• Статус проверки: не настроена"},
      {R"({"ok":true,"source":" ai_proxy ","provider_status":{"openai":"Healthy"},"provider_models":{"openai":"gpt-x"}})",
       "en", 3, "1) AI assistant OpenAI: ok (gpt-x)"},
      {R"({"ok":true,"source":" ai_proxy "})", "en", 2, "• Source: ai_proxy"},
      {R"({"ok":true,"provider_status":{"gemini":"upstream_error"}})", "ru", 4, "2) AI-ассистент Gemini: временно недоступен"},
      {R"({"ok":true,"provider_status":{"gemini":"Weird"}})", "en", 4, "2) AI assistant Gemini: weird"},
      {R"({"ok":true,"news_risk":"bizarre","context_health":{"news_ok":true}})", "ru", 7,
       "• Риск новостей: низкий (по умолчанию)"},
      {R"({"ok":true,"news_risk":"moderate"})", "en", 7, "• News risk: medium"},
      {R"({"ok":true,"context_health":{"cryptoquant_ok":true}})", "ru", 5, "• CryptoQuant context: ок"},
      {R"({"ok":true,"should_block_new_trades":true,"news_risk":"critical"})", "en", 8,
       "• New entries by news filter: restricted (high/critical news risk)"},
  };
  for (const auto& c : cases) {
    const auto snap = qb::Json::parse(c.snap);
    const auto lines = qb::_build_startup_preflight_lines(&snap, std::string(c.lang));
    ASSERT_GT(lines.size(), c.line);
    EXPECT_EQ(lines[c.line], c.want) << c.snap;
  }
}

TEST(StartupMessage, SymbolsPreviewAndCommands) {
  std::vector<std::string> syms;
  for (int i = 0; i < 12; ++i) syms.push_back("S" + std::to_string(i) + "USDT");
  const auto t = qb::build_startup_message_text("en", nullptr, {"• /help — Help"}, syms);
  EXPECT_EQ(t.rfind("<b>🚀 First launch completed</b>\n\nAuto-trading status: <b>DISABLED</b>\n\n<b>🔎 Pre-start check</b>", 0), 0u);
  EXPECT_NE(t.find("\n\n<b>Commands:</b>\n• /help — Help\n\n<b>Symbols in config:</b> 12\nExample: S0USDT, S1USDT, S2USDT, "
                   "S3USDT, S4USDT, S5USDT, S6USDT, S7USDT, S8USDT, S9USDT"),
            std::string::npos);
  const auto ru = qb::build_startup_message_text("ru", nullptr, {"• /help — Помощь"}, {});
  EXPECT_EQ(ru.substr(ru.size() - std::string("<b>Команды:</b>\n• /help — Помощь").size()), "<b>Команды:</b>\n• /help — Помощь");
}

TEST(StartupMessage, SentAsHtmlToMainChatOrNotAtAll) {
  qb::fakes::FakeBotApi fake;
  boost::asio::io_context ioc;
  qb::telegram::BotOptions o;
  o.base_url = fake.base_url();
  qb::telegram::Bot bot(ioc.get_executor(), "1:T", o);
  qb::CONFIG() = qb::Json::object();
  ::unsetenv("TELEGRAM_CHAT_ID");
  qb::testing::run(ioc, qb::send_startup_message(bot, nullptr, nullptr));
  EXPECT_EQ(fake.call_count("sendMessage"), 0u);
  ::setenv("TELEGRAM_CHAT_ID", "abc", 1);
  EXPECT_FALSE(qb::resolve_startup_chat_id());
  ::setenv("TELEGRAM_CHAT_ID", " 555 ", 1);
  qb::testing::run(ioc, qb::send_startup_message(bot, nullptr, [](const std::string& lang) {
    return std::vector<std::string>{"• /status — " + lang};
  }));
  ::unsetenv("TELEGRAM_CHAT_ID");
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param("chat_id"), "555");
  EXPECT_EQ(calls[0].param("parse_mode"), "HTML");
  EXPECT_NE(calls[0].param("text").find("• /status — ru"), std::string::npos);
}

}  // namespace
