#include "platform/telegram/bot_api.hpp"

#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/net/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace tg = qb::telegram;
using qb::Json;
using qb::fakes::FakeBotApi;
using qb::fakes::FakeBotFailure;

namespace {

const std::string TOKEN = "123456:SENTINEL-TOKEN-abcdefXYZ";

template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  ioc.restart();
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

class BotApiTest : public ::testing::Test {
 protected:
  tg::BotOptions opts() {
    tg::BotOptions o;
    o.base_url = fake.base_url();
    return o;
  }
  std::unique_ptr<tg::Bot> make_bot(tg::BotOptions o) { return std::make_unique<tg::Bot>(ioc.get_executor(), TOKEN, o); }
  std::unique_ptr<tg::Bot> make_bot() { return make_bot(opts()); }

  FakeBotApi fake;
  boost::asio::io_context ioc;
};

TEST_F(BotApiTest, BaseAddressFromEnvironmentAndGetMe) {
  ::setenv("QUORVEL_TELEGRAM_API_URL", (fake.base_url() + "/").c_str(), 1);
  EXPECT_EQ(tg::default_bot_api_base(), fake.base_url());
  tg::Bot bot(ioc.get_executor(), TOKEN);
  ::unsetenv("QUORVEL_TELEGRAM_API_URL");
  EXPECT_EQ(tg::default_bot_api_base(), "https://api.telegram.org");

  Json me = run(ioc, bot.get_me());
  EXPECT_EQ(me["username"], "quorvel_test_bot");
  auto calls = fake.calls("getMe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, TOKEN);
}

TEST_F(BotApiTest, SendMessageParameters) {
  auto bot = make_bot();
  tg::SendMessageOptions o;
  o.parse_mode = "HTML";
  o.reply_markup = tg::inline_keyboard_markup({{tg::inline_keyboard_button("Старт", "start"), tg::inline_keyboard_button("Стоп", "stop")}});
  o.disable_notification = true;
  o.reply_to_message_id = 42;
  o.message_thread_id = 7;
  Json msg = run(ioc, bot->send_message(-100123, "<b>привет</b>", o));
  EXPECT_EQ(msg["text"], "<b>привет</b>");

  run(ioc, bot->send_message("@channel", "plain", tg::SendMessageOptions{}));
  tg::SendMessageOptions md;
  md.parse_mode = "Markdown";
  md.reply_markup = tg::reply_keyboard_remove();
  md.disable_web_page_preview = false;
  run(ioc, bot->send_message(5, "*md*", md));

  auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 3u);
  const Json& p = calls[0].params;
  EXPECT_EQ(p["chat_id"], -100123);
  EXPECT_EQ(p["parse_mode"], "HTML");
  EXPECT_EQ(p["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "stop");
  EXPECT_EQ(p["link_preview_options"]["is_disabled"], true);
  EXPECT_EQ(p["disable_notification"], true);
  EXPECT_EQ(p["reply_to_message_id"], 42);
  EXPECT_EQ(p["message_thread_id"], 7);

  const Json& plain = calls[1].params;
  EXPECT_EQ(plain["chat_id"], "@channel");
  EXPECT_FALSE(plain.contains("parse_mode"));
  EXPECT_FALSE(plain.contains("disable_notification"));
  EXPECT_FALSE(plain.contains("reply_markup"));

  const Json& m = calls[2].params;
  EXPECT_EQ(m["parse_mode"], "Markdown");
  EXPECT_EQ(m["reply_markup"]["remove_keyboard"], true);
  EXPECT_FALSE(m.contains("link_preview_options"));
}

TEST_F(BotApiTest, EditAnswerAndWebhookCalls) {
  auto bot = make_bot();
  tg::EditMessageOptions eo;
  eo.parse_mode = "HTML";
  eo.reply_markup = tg::inline_keyboard_markup({{tg::inline_keyboard_url_button("docs", "https://example.org")}});
  Json edited = run(ioc, bot->edit_message_text(10, 99, "new text", eo));
  EXPECT_EQ(edited["message_id"], 99);
  run(ioc, bot->edit_message_reply_markup(10, 99, std::nullopt));
  EXPECT_TRUE(run(ioc, bot->answer_callback_query("cbq1", std::string("Готово"), true)));
  EXPECT_TRUE(run(ioc, bot->answer_callback_query("cbq2")));
  EXPECT_TRUE(run(ioc, bot->delete_webhook(true)));

  auto e = fake.calls("editMessageText").at(0).params;
  EXPECT_EQ(e["chat_id"], 10);
  EXPECT_EQ(e["message_id"], 99);
  EXPECT_EQ(e["text"], "new text");
  EXPECT_EQ(e["reply_markup"]["inline_keyboard"][0][0]["url"], "https://example.org");
  auto r = fake.calls("editMessageReplyMarkup").at(0).params;
  EXPECT_EQ(r["message_id"], 99);
  EXPECT_FALSE(r.contains("reply_markup"));
  auto a = fake.calls("answerCallbackQuery");
  EXPECT_EQ(a.at(0).params["text"], "Готово");
  EXPECT_EQ(a.at(0).params["show_alert"], true);
  EXPECT_FALSE(a.at(1).params.contains("text"));
  EXPECT_EQ(fake.calls("deleteWebhook").at(0).params["drop_pending_updates"], true);
}

TEST_F(BotApiTest, MultipartPhotoAndDocument) {
  auto bot = make_bot();
  tg::InputFile png{std::string("\x89PNG\r\n\x1a\n-bytes", 14), "chart.png", "image/png"};
  tg::SendFileOptions o;
  o.caption = "📉 Закрытие";
  o.reply_markup = tg::inline_keyboard_markup({{tg::inline_keyboard_button("ok", "ok")}});
  run(ioc, bot->send_photo(77, png, o));
  tg::InputFile zip{"PK-zip", "bundle.zip", "application/zip"};
  o.reply_markup.reset();
  o.message_thread_id = 3;
  run(ioc, bot->send_document("77", zip, o));

  auto photo = fake.calls("sendPhoto").at(0);
  ASSERT_EQ(photo.files.size(), 1u);
  EXPECT_EQ(photo.files[0].field, "photo");
  EXPECT_EQ(photo.files[0].filename, "chart.png");
  EXPECT_EQ(photo.files[0].content_type, "image/png");
  EXPECT_EQ(photo.files[0].bytes, png.bytes);
  EXPECT_EQ(photo.param("chat_id"), "77");
  EXPECT_EQ(photo.param("caption"), "📉 Закрытие");
  EXPECT_EQ(Json::parse(photo.param("reply_markup"))["inline_keyboard"][0][0]["text"], "ok");

  auto doc = fake.calls("sendDocument").at(0);
  ASSERT_EQ(doc.files.size(), 1u);
  EXPECT_EQ(doc.files[0].field, "document");
  EXPECT_EQ(doc.files[0].bytes, "PK-zip");
  EXPECT_EQ(doc.param("message_thread_id"), "3");
}

TEST_F(BotApiTest, LongPollingWithOffsetAndAllowedUpdates) {
  auto bot = make_bot();
  const auto id1 = fake.push_message(500, 600, "/start");
  const auto id2 = fake.push_callback_query(500, 600, "menu:stats", 12);

  tg::GetUpdatesParams p;
  p.timeout = 30;
  p.allowed_updates = std::vector<std::string>{"message", "callback_query"};
  Json ups = run(ioc, bot->get_updates(p));
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]["update_id"], id1);
  EXPECT_EQ(ups[0]["message"]["text"], "/start");
  EXPECT_EQ(ups[0]["message"]["chat"]["id"], 500);
  EXPECT_EQ(ups[0]["message"]["entities"][0]["type"], "bot_command");
  EXPECT_EQ(ups[1]["callback_query"]["data"], "menu:stats");
  EXPECT_EQ(ups[1]["callback_query"]["from"]["id"], 600);

  p.offset = id2;  // confirms the first update
  EXPECT_EQ(run(ioc, bot->get_updates(p)).size(), 1u);
  p.offset = id2 + 1;
  EXPECT_TRUE(run(ioc, bot->get_updates(p)).empty());  // long poll ends empty

  auto calls = fake.calls("getUpdates");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["timeout"], 30);
  EXPECT_EQ(calls[0].params["allowed_updates"], Json::array({"message", "callback_query"}));
  EXPECT_FALSE(calls[0].params.contains("offset"));
  EXPECT_EQ(calls[2].params["offset"], id2 + 1);
}

TEST_F(BotApiTest, TypedErrorsWithoutToken) {
  struct Case {
    const char* name;
    FakeBotFailure failure;
    std::function<void(const std::exception_ptr&)> check;
    int times = 1;
  };
  auto expect_type = [](auto tag) {
    using E = decltype(tag);
    return [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const E&) {
        SUCCEED();
      } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected " << typeid(other).name() << ": " << other.what();
      }
    };
  };
  std::vector<Case> cases = {
      {"flood 7", FakeBotFailure::flood(7),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const tg::RetryAfter& r) {
           EXPECT_EQ(r.retry_after(), 7);
         }
       }},
      {"flood without seconds", FakeBotFailure::flood(std::nullopt),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const tg::RetryAfter& r) {
           EXPECT_FALSE(r.retry_after().has_value());
         }
       }},
      {"not modified", FakeBotFailure::bad_request("Bad Request: message is not modified"),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const tg::NetworkError&) {
           ADD_FAILURE() << "a bad request is no network error";
         } catch (const tg::BadRequest& b) {
           EXPECT_NE(std::string(b.what()).find("message is not modified"), std::string::npos);
         }
       }},
      {"unauthorized", FakeBotFailure::unauthorized(), expect_type(tg::InvalidToken("x"))},
      {"forbidden", FakeBotFailure::forbidden(), expect_type(tg::Forbidden("x"))},
      {"dropped", FakeBotFailure::dropped(),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const tg::TimedOut&) {
           ADD_FAILURE() << "a dropped connection is no time-out";
         } catch (const tg::NetworkError&) {
         }
       },
       1},  // a POST is never re-sent on a new connection, so one drop is the failure
      {"bad gateway", FakeBotFailure::server_error(502), expect_type(tg::NetworkError("x"))},
  };
  auto bot = make_bot();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.fail_next("sendMessage", c.failure, c.times);
    std::exception_ptr err;
    try {
      run(ioc, bot->send_message(1, "x"));
    } catch (...) {
      err = std::current_exception();
    }
    ASSERT_TRUE(err);
    c.check(err);
    try {
      std::rethrow_exception(err);
    } catch (const tg::TelegramError& e) {
      EXPECT_EQ(std::string(e.what()).find("SENTINEL"), std::string::npos) << e.what();
    }
  }
  // the bot goes on after every failure
  EXPECT_NO_THROW(run(ioc, bot->send_message(1, "after")));
}

TEST_F(BotApiTest, ReadTimeOutIsTimedOut) {
  auto o = opts();
  o.timeouts.read = std::chrono::milliseconds(80);
  auto bot = make_bot(o);
  fake.fail_next("sendMessage", FakeBotFailure::slow(std::chrono::milliseconds(600)));
  try {
    run(ioc, bot->send_message(1, "slow"));
    FAIL() << "no time-out";
  } catch (const tg::TimedOut& e) {
    EXPECT_EQ(std::string(e.what()).find("SENTINEL"), std::string::npos);
  }
  // the long-polling read time-out is extended by the poll time
  tg::GetUpdatesParams p;
  p.timeout = 1;
  EXPECT_TRUE(run(ioc, bot->get_updates(p)).empty());
}

TEST_F(BotApiTest, RefusedConnectionIsNetworkErrorWithoutToken) {
  std::string base;
  {
    FakeBotApi gone;
    base = gone.base_url();
  }
  tg::BotOptions o;
  o.base_url = base;
  tg::Bot bot(ioc.get_executor(), TOKEN, o);
  try {
    run(ioc, bot.get_me());
    FAIL() << "no error";
  } catch (const tg::NetworkError& e) {
    EXPECT_EQ(std::string(e.what()).find("SENTINEL"), std::string::npos) << e.what();
  }
}

// The token is part of every request path: a clear-text base is refused unless it is loopback
// (0.0.0.0 reaches this machine but is not loopback).
TEST_F(BotApiTest, ClearTextBaseOnlyForLoopbackHosts) {
  const std::string port = fake.base_url().substr(fake.base_url().rfind(':') + 1);
  auto refused = [&](const std::function<void()>& make, const std::string& setting) {
    try {
      make();
      ADD_FAILURE() << "accepted for " << setting;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(setting + ": clear-text http://", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SENTINEL"), std::string::npos);
    }
  };
  ::setenv("QUORVEL_TELEGRAM_API_URL", ("http://0.0.0.0:" + port).c_str(), 1);
  refused([&] { tg::Bot bot(ioc.get_executor(), TOKEN); }, "QUORVEL_TELEGRAM_API_URL");
  ::setenv("QUORVEL_TELEGRAM_API_URL", ("http://localhost:" + port).c_str(), 1);
  {
    tg::Bot bot(ioc.get_executor(), TOKEN);
    EXPECT_EQ(run(ioc, bot.get_me())["username"], "quorvel_test_bot");
  }
  ::unsetenv("QUORVEL_TELEGRAM_API_URL");
  auto o = opts();
  o.base_url = "http://0.0.0.0:" + port;
  refused([&] { make_bot(o); }, "base_url");
  EXPECT_EQ(fake.calls("getMe").size(), 1u);
}

// Cancelling a call ends it with the cancellation, not with a network error.
TEST_F(BotApiTest, CancelledCallEndsWithOperationAborted) {
  auto bot = make_bot();
  fake.fail_next("sendMessage", FakeBotFailure::slow(std::chrono::hours(1)));  // only the cancellation ends it
  auto r = qb::testing::run_cancelled_after(ioc, bot->send_message(1, "slow"), std::chrono::milliseconds(50));
  EXPECT_EQ(r.code(), boost::asio::error::operation_aborted);
}

TEST(BotApiMask, TokenMaskedInText) {
  const std::string t = "https://api.telegram.org/bot" + TOKEN + "/sendMessage failed; token " + TOKEN;
  const std::string m = tg::mask_token(t, TOKEN);
  EXPECT_EQ(m.find("SENTINEL"), std::string::npos) << m;
  EXPECT_EQ(tg::mask_token("nothing secret", TOKEN), "nothing secret");
}

}  // namespace

// Hostile answers (reproducers under tests/data/bot_api/hostile): a malformed answer is a
// NetworkError, never a JSON library error or an out-of-range conversion.
TEST(BotApiHostile, MalformedAnswersAreNetworkErrors) {
  auto file = [](const std::string& name) {
    std::ifstream in(std::filesystem::path(QB_TEST_DATA_DIR) / "bot_api" / "hostile" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"retry_after 1e20", file("retry_after_1e20.json"), 429},
      {"error_code 2^40", file("error_code_2e40.json"), 400},
      {"ok is not a boolean", file("ok_not_boolean.json"), 200},
      {"200,000 nested arrays", std::string(200000, '[') + std::string(200000, ']'), 200},
  };
  std::mutex mu;
  std::size_t next = 0;
  qb::net::LoopbackServer server;
  server.on_http([&](const qb::net::ServerRequest&) {
    std::lock_guard lk(mu);
    qb::net::ServerResponse r;
    r.status = cases[next].status;
    r.body = cases[next].body;
    ++next;
    return r;
  });
  server.start();
  boost::asio::io_context ioc;
  tg::BotOptions o;
  o.base_url = server.http_base();
  tg::Bot bot(ioc.get_executor(), TOKEN, o);
  for (const auto& c : cases) {
    try {
      run(ioc, bot.get_me());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const tg::NetworkError& e) {
      EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << typeid(e).name() << ": " << e.what();
    }
  }
  server.stop();
}
