#include "platform/telegram/application.hpp"

#include "fakes/fake_bot_api.hpp"
#include "platform/base/clock.hpp"
#include "platform/net/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qb::telegram {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Json message(int64_t chat, int64_t user, const std::string& text, int64_t id = 1) {
  return Json{{"update_id", id},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", user}, {"is_bot", false}}},
                {"chat", {{"id", chat}, {"type", "private"}}},
                {"text", text}}}};
}

Json callback(int64_t chat, int64_t user, const std::string& data, int64_t id = 1) {
  return Json{{"update_id", id},
              {"callback_query",
               {{"id", "q1"},
                {"from", {{"id", user}, {"is_bot", false}}},
                {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", chat}, {"type", "private"}}}, {"text", "menu"}}}}}};
}

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() {
    ApplicationOptions o;
    o.token = "123:abc";
    o.bot.base_url = fake.base_url();
    o.clock = &clock;
    app = std::make_unique<Application>(io.get_executor(), o);
  }

  void run(asio::awaitable<void> a) {
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { err = e; });
    io.run();
    io.restart();
    if (err) std::rethrow_exception(err);
  }
  void feed(Json u) { run(app->process_update(Update(std::move(u)))); }

  // A handler that records its name (and args) and returns `result`.
  HandlerFn rec(std::string name, HandlerResult result = std::nullopt) {
    return [this, name, result](Update&, Context& c) -> asio::awaitable<HandlerResult> {
      std::string entry = name;
      for (const auto& a : c.args) entry += " " + a;
      seen.push_back(entry);
      co_return result;
    };
  }

  std::shared_ptr<ConversationHandler> make_conv(bool reentry, std::optional<std::chrono::seconds> timeout) {
    ConversationHandler::Options o;
    o.name = "conv";
    o.entry_points = {command_handler("begin", rec("entry", 1))};
    o.states[1] = {callback_prefix("s1|", rec("s1", 2)), text_handler(rec("s1text", std::nullopt))};
    o.states[2] = {callback_exact("done", rec("done", END))};
    o.fallbacks = {callback_exact("cancel", rec("fallback", END))};
    o.allow_reentry = reentry;
    if (timeout) o.conversation_timeout = *timeout;
    return std::make_shared<ConversationHandler>(o);
  }

  fakes::FakeBotApi fake;
  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<Application> app;
  std::vector<std::string> seen;
};

TEST_F(ApplicationTest, FirstMatchingRegistrationTakesTheUpdate) {
  app->add_handler(callback_exact("ai_bt_apply", rec("apply")));
  app->add_handler(callback_prefix("ai_", rec("menu")));
  app->add_handler(command_handler("go", rec("go1")));
  app->add_handler(command_handler("go", rec("go2")));
  app->add_handler(callback_handler(CallbackMatch{{"x"}, {"opt_tf|"}, false}, rec("tf")));
  app->add_handler(text_handler(rec("text")));
  app->add_handler(callback_any(rec("any")));

  struct Case {
    Json update;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {callback(1, 2, "ai_bt_apply"), {"apply"}},
      {callback(1, 2, "ai_mode"), {"menu"}},
      {message(1, 2, "/go a b"), {"go1 a b"}},
      {message(1, 2, "/GO@somebot"), {"go1"}},
      {callback(1, 2, "opt_tf|5m"), {"tf"}},
      {callback(1, 2, "x"), {"tf"}},
      {callback(1, 2, "xy"), {"any"}},
      {message(1, 2, "hello"), {"text"}},
      {message(1, 2, "/unknown"), {}},  // unknown command: not routed as text
  };
  for (const auto& c : cases) {
    seen.clear();
    feed(c.update);
    EXPECT_EQ(seen, c.expect) << c.update.dump();
  }
}

TEST_F(ApplicationTest, UpdateFilterDropsBeforeAnyHandler) {
  app->add_handler(command_handler("ping", [](Update& u, Context& c) -> asio::awaitable<HandlerResult> {
    co_await c.reply_text(u, "pong");
    co_return std::nullopt;
  }));
  app->set_update_filter([](const Update& u) { return u.chat_id() == 42; });
  feed(message(7, 2, "/ping"));
  feed(callback(7, 2, "x"));
  feed(Json{{"update_id", 3}, {"poll", {{"id", "p"}}}});
  EXPECT_EQ(fake.calls().size(), 0u);
  feed(message(42, 2, "/ping"));
  ASSERT_EQ(fake.call_count("sendMessage"), 1u);
  EXPECT_EQ(fake.calls("sendMessage")[0].param("text"), "pong");
  EXPECT_EQ(fake.calls("sendMessage")[0].param("chat_id"), "42");
}

enum { S1 = 1, S2 = 2 };


TEST_F(ApplicationTest, ConversationStatesFallbacksAndKeys) {
  auto conv = make_conv(false, std::nullopt);
  app->add_handler(conv);
  app->add_handler(command_handler("begin", rec("later_begin")));
  app->add_handler(callback_any(rec("global")));

  feed(callback(1, 2, "s1|a"));  // not in the dialog yet
  feed(message(1, 2, "/begin"));
  EXPECT_EQ(conv->state_of(1, 2, clock), S1);
  EXPECT_FALSE(conv->state_of(1, 3, clock));  // another sender
  feed(callback(1, 3, "s1|a"));               // other sender is not in the dialog
  feed(message(1, 2, "typed"));               // state handler returning nothing keeps S1
  EXPECT_EQ(conv->state_of(1, 2, clock), S1);
  feed(message(1, 2, "/begin"));  // re-entry off: falls through to the later registration
  feed(callback(1, 2, "done"));   // not a handler of S1, not a fallback
  feed(callback(1, 2, "s1|b"));
  EXPECT_EQ(conv->state_of(1, 2, clock), S2);
  feed(callback(1, 2, "cancel"));
  EXPECT_FALSE(conv->state_of(1, 2, clock));
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "entry", "global", "s1text", "later_begin", "global", "s1",
                                            "fallback"}));
}

TEST_F(ApplicationTest, ConversationReentryRestartsTheDialog) {
  auto conv = make_conv(true, std::nullopt);
  app->add_handler(conv);
  feed(message(1, 2, "/begin"));
  feed(callback(1, 2, "s1|x"));
  ASSERT_EQ(conv->state_of(1, 2, clock), S2);
  feed(message(1, 2, "/begin"));
  EXPECT_EQ(conv->state_of(1, 2, clock), S1);
  EXPECT_EQ(seen, (std::vector<std::string>{"entry", "s1", "entry"}));
}

TEST_F(ApplicationTest, ConversationIdleTimeoutOnTheInjectedClock) {
  auto conv = make_conv(false, std::chrono::seconds(120));
  app->add_handler(conv);
  app->add_handler(callback_any(rec("global")));
  feed(message(1, 2, "/begin"));
  clock.advance(119s);
  feed(message(1, 2, "still here"));  // activity restarts the idle time
  clock.advance(119s);
  EXPECT_EQ(conv->state_of(1, 2, clock), S1);
  clock.advance(1s);
  feed(callback(1, 2, "s1|x"));  // timed out: the button no longer reaches the dialog
  EXPECT_FALSE(conv->state_of(1, 2, clock));
  EXPECT_EQ(seen, (std::vector<std::string>{"entry", "s1text", "global"}));
  EXPECT_EQ(fake.calls().size(), 0u);  // nothing is sent on time-out
}

TEST_F(ApplicationTest, EndConversationsEndsEveryActiveDialogOfTheSender) {
  auto conv = make_conv(false, std::nullopt);
  app->add_handler(conv);
  feed(message(1, 2, "/begin"));
  feed(message(1, 3, "/begin"));
  EXPECT_EQ(app->end_conversations(1, 2), 1);
  EXPECT_FALSE(conv->state_of(1, 2, clock));
  EXPECT_EQ(conv->state_of(1, 3, clock), S1);
  EXPECT_EQ(app->conversation("conv"), conv);
}

TEST_F(ApplicationTest, HandlerErrorReachesErrorHandlersAndStateIsKept) {
  ConversationHandler::Options o;
  o.name = "c";
  o.entry_points = {command_handler("begin", rec("entry", S1))};
  o.states[S1] = {callback_exact("boom", [](Update&, Context&) -> asio::awaitable<HandlerResult> {
    throw std::runtime_error("kaputt");
    co_return S2;
  })};
  auto conv = std::make_shared<ConversationHandler>(o);
  app->add_handler(conv);
  std::vector<std::string> errors;
  app->add_error_handler([&](const Update* u, Context& c) -> asio::awaitable<void> {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      errors.push_back(std::string("first:") + e.what() + ":" + (u ? u->callback_data() : ""));
    }
    throw std::runtime_error("error handler failing does not stop the others");
    co_return;
  });
  app->add_error_handler([&](const Update*, Context&) -> asio::awaitable<void> {
    errors.push_back("second");
    co_return;
  });
  feed(message(1, 2, "/begin"));
  feed(callback(1, 2, "boom"));
  EXPECT_EQ(errors, (std::vector<std::string>{"first:kaputt:boom", "second"}));
  EXPECT_EQ(conv->state_of(1, 2, clock), S1);
  feed(callback(1, 2, "boom"));  // the bot goes on
  EXPECT_EQ(errors.size(), 4u);
}

// Updates handled concurrently: a button pressed before the handler that showed it has returned.
TEST_F(ApplicationTest, PressWhileTheDialogsHandlerRunsIsMatchedAgainstItsNewState) {
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  ConversationHandler::Options o;
  o.name = "slow";
  o.entry_points = {command_handler("begin", [&](Update&, Context&) -> asio::awaitable<HandlerResult> {
    seen.push_back("entry");
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    seen.push_back("entry returns");
    co_return S1;
  })};
  o.states[S1] = {callback_prefix("s1|", rec("s1", S2))};
  auto conv = std::make_shared<ConversationHandler>(o);
  app->add_handler(conv);
  app->add_handler(callback_exact("stop", rec("stop")));
  int finished = 0;
  auto spawn = [&](Json u) {
    asio::co_spawn(io, app->process_update(Update(std::move(u))), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++finished;
    });
  };
  spawn(message(1, 2, "/begin"));
  spawn(callback(1, 2, "s1|a"));     // waits for the entry's state
  spawn(callback(1, 2, "stop"));     // taken now: never waits behind the dialog
  spawn(callback(1, 3, "s1|a"));     // another sender has no handler running: dropped now
  spawn(callback(1, 2, "nothing"));  // waits, then matches nothing and is dropped
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"entry", "stop"}));
  EXPECT_EQ(finished, 2);
  gate.cancel();
  io.run();
  io.restart();
  EXPECT_EQ(seen, (std::vector<std::string>{"entry", "stop", "entry returns", "s1"}));
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(conv->state_of(1, 2, clock), S2);
}

TEST_F(ApplicationTest, WaitingPressEndsWhenTheDialogsHandlerFailsOrItIsCancelled) {
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  ConversationHandler::Options o;
  o.name = "failing";
  o.entry_points = {command_handler("begin", [&](Update&, Context&) -> asio::awaitable<HandlerResult> {
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    throw std::runtime_error("entry failed");
  })};
  o.states[S1] = {callback_prefix("s1|", rec("s1", S2))};
  auto conv = std::make_shared<ConversationHandler>(o);
  app->add_handler(conv);
  std::vector<std::string> errors;
  app->add_error_handler([&](const Update*, Context&) -> asio::awaitable<void> {
    errors.push_back("error");
    co_return;
  });
  asio::co_spawn(io, app->process_update(Update(message(1, 2, "/begin"))), asio::detached);
  TaskHandle cancelled = spawn_task(io.get_executor(), app->process_update(Update(callback(1, 2, "s1|a"))));
  bool waited = false;
  asio::co_spawn(io, app->process_update(Update(callback(1, 2, "s1|b"))), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    waited = true;
  });
  io.poll();
  EXPECT_FALSE(cancelled.done());
  cancelled.cancel();
  io.poll();
  EXPECT_TRUE(cancelled.done());
  EXPECT_FALSE(waited);
  gate.cancel();
  io.run();
  io.restart();
  EXPECT_TRUE(waited);  // matched again against no state: dropped
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(errors, (std::vector<std::string>{"error"}));
  EXPECT_FALSE(conv->state_of(1, 2, clock));
}

TEST_F(ApplicationTest, DialogDataIsPerUserAndBotDataShared) {
  app->add_handler(text_handler([](Update& u, Context& c) -> asio::awaitable<HandlerResult> {
    c.user_data["n"] = c.user_data.value("n", 0) + 1;
    c.bot_data.set<int>("total", c.bot_data.get_or<int>("total", 0) + 1);
    (void)u;
    co_return std::nullopt;
  }));
  feed(message(1, 2, "a"));
  feed(message(1, 2, "b"));
  feed(message(1, 3, "c"));
  EXPECT_EQ(app->user_data(2)["n"], 2);
  EXPECT_EQ(app->user_data(3)["n"], 1);
  EXPECT_EQ(app->bot_data().get_or<int>("total", 0), 3);
}

TEST(DataMapTest, AbsentNullAndValueAreDistinct) {
  DataMap m;
  EXPECT_FALSE(m.contains("k"));
  m.set_null("k");
  EXPECT_TRUE(m.contains("k"));
  EXPECT_TRUE(m.is_null("k"));
  EXPECT_FALSE(m.has_value("k"));
  m.set<double>("k", 1.5);
  EXPECT_EQ(m.get_or<double>("k", 0.0), 1.5);
  EXPECT_EQ(m.get<int>("k"), nullptr);  // another type
  EXPECT_TRUE(m.erase("k"));
  EXPECT_FALSE(m.contains("k"));
}

TEST_F(ApplicationTest, PollingConfirmsUpdatesAndBacksOffOnNetworkErrors) {
  std::vector<std::string> texts;
  app->add_handler(text_handler([&](Update& u, Context&) -> asio::awaitable<HandlerResult> {
    texts.push_back(u.text());
    co_return std::nullopt;
  }));
  bool post_init = false, post_shutdown = false;
  app->set_post_init([&](Application&) -> asio::awaitable<void> {
    post_init = true;
    co_return;
  });
  app->set_post_shutdown([&](Application&) -> asio::awaitable<void> {
    post_shutdown = true;
    co_return;
  });
  fake.fail_next("getUpdates", fakes::FakeBotFailure::server_error(502), 2);
  const int64_t id1 = fake.push_message(5, 6, "one");
  const int64_t id2 = fake.push_message(5, 6, "two");

  run([&]() -> asio::awaitable<void> {
    co_await app->initialize();
    co_await app->start();
    PollingOptions p;
    p.timeout_seconds = 0;
    co_await app->start_polling(p);
    asio::steady_timer t(io);
    // The limit only ends a wait that never would: the fake answers from its own thread.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (texts.size() < 2 || fake.call_count("getUpdates") < 4) && std::chrono::steady_clock::now() < end;) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await app->stop_polling();
    co_await app->stop();
    co_await app->shutdown();
  }());

  EXPECT_TRUE(post_init);
  EXPECT_TRUE(post_shutdown);
  EXPECT_FALSE(app->polling());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  // Two failures: back-off 1 s, then 2 s, on the injected clock.
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::steady_clock::duration(1s));
  EXPECT_EQ(sleeps[1], std::chrono::steady_clock::duration(2s));
  // The call after the updates confirms them with offset = last id + 1.
  bool confirmed = false;
  for (const auto& c : fake.calls("getUpdates"))
    if (c.param("offset") == std::to_string(std::max(id1, id2) + 1)) confirmed = true;
  EXPECT_TRUE(confirmed);
}

// Updates whose id cannot be confirmed (reproducer under tests/data/bot_api/hostile): each is
// logged and skipped, polling backs off instead of spinning on them, a later update goes through.
TEST_F(ApplicationTest, PollingSkipsUpdatesWhoseIdCannotBeConfirmed) {
  std::ifstream in(std::filesystem::path(QB_TEST_DATA_DIR) / "bot_api" / "hostile" / "updates_id_overflow.json");
  ASSERT_TRUE(in);
  std::stringstream hostile;
  hostile << in.rdbuf();
  std::mutex mu;
  std::vector<std::string> offsets;
  net::LoopbackServer server;
  server.on_http([&](const net::ServerRequest& req) {
    net::ServerResponse r;
    if (req.path.find("/getMe") != std::string::npos) {
      r.body = R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"quorvel_test_bot"}})";
      return r;
    }
    std::lock_guard lk(mu);
    const Json params = Json::parse(req.body.empty() ? "{}" : req.body);
    offsets.push_back(params.contains("offset") ? params["offset"].dump() : "");
    if (offsets.size() == 1) r.body = hostile.str();
    else if (offsets.size() == 2) r.body = Json{{"ok", true}, {"result", Json::array({message(5, 6, "after", 7)})}}.dump();
    else r.body = R"({"ok":true,"result":[]})";
    return r;
  });
  server.start();
  ApplicationOptions o;
  o.token = "123:abc";
  o.bot.base_url = server.http_base();
  o.clock = &clock;
  Application own(io.get_executor(), o);
  std::vector<std::string> texts;
  own.add_handler(text_handler([&](Update& u, Context&) -> asio::awaitable<HandlerResult> {
    texts.push_back(u.text());
    co_return std::nullopt;
  }));
  run([&]() -> asio::awaitable<void> {
    co_await own.initialize();
    co_await own.start();
    PollingOptions p;
    p.timeout_seconds = 0;
    co_await own.start_polling(p);
    asio::steady_timer t(io);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (offsets.size() >= 3) break;
      }
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await own.stop_polling();
    co_await own.stop();
    co_await own.shutdown();
  }());
  server.stop();
  EXPECT_EQ(texts, (std::vector<std::string>{"after"}));
  ASSERT_GE(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], "");
  EXPECT_EQ(offsets[1], "");  // nothing of the first batch could be confirmed
  EXPECT_EQ(offsets[2], "8");
  // The malformed batch costs one back-off pause.
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], std::chrono::steady_clock::duration(1s));
}


// Answering a press only stops the button's spinner: a refused answer (too old, blocked, flood)
// is logged and the handler goes on.
TEST_F(ApplicationTest, AnswerErrorsNeverStopTheHandler) {
  std::vector<std::string> outcome;
  app->add_handler(callback_any([&](Update& u, Context& c) -> asio::awaitable<HandlerResult> {
    const bool answered = co_await c.answer_callback_query(u, std::string("ok"));
    outcome.push_back(answered ? "answered" : "not answered");
    co_await c.reply_text(u, "ran");
    co_return std::nullopt;
  }));
  std::size_t errors = 0;
  app->add_error_handler([&](const Update*, Context&) -> asio::awaitable<void> {
    ++errors;
    co_return;
  });
  const std::vector<fakes::FakeBotFailure> failures = {
      fakes::FakeBotFailure::query_too_old(), fakes::FakeBotFailure::forbidden(),
      fakes::FakeBotFailure::server_error(500), fakes::FakeBotFailure::flood(3)};
  for (const auto& f : failures) fake.fail_next("answerCallbackQuery", f);
  for (std::size_t i = 0; i < failures.size(); ++i) feed(callback(1, 2, "press", static_cast<int64_t>(i + 1)));
  fake.fail_callback_answers();
  feed(callback(1, 2, "press", 10));
  fake.fail_callback_answers(false);
  feed(callback(1, 2, "press", 11));
  ASSERT_EQ(outcome.size(), failures.size() + 2);
  for (std::size_t i = 0; i + 1 < outcome.size(); ++i) EXPECT_EQ(outcome[i], "not answered") << i;
  EXPECT_EQ(outcome.back(), "answered");
  EXPECT_EQ(fake.call_count("sendMessage"), failures.size() + 2);
  EXPECT_EQ(errors, 0u);
  // A press whose answer was refused as too old is recorded as such by the fake.
  EXPECT_EQ(fake.calls("answerCallbackQuery")[failures.size()].status, 400);
}

}  // namespace
}  // namespace qb::telegram
