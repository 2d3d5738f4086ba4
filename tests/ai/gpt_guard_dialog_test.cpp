// The AI dialog of the guard: one request through the real client against the fake AI service,
// its limits and sizing, the answer recovery chain, the prompts and the status text.
#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard.hpp"

#include "fakes/fake_ai_service.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace qb {
namespace {

using fakes::FakeAIReply;
using fakes::FakeAIService;
using qb::testing::run;

// The fake service accepts this token and the token source hands it out, so both sides must use
// the same string for a request to pass.
const std::string kDialogToken = "SENTINEL-dialog-tok-91c2";
constexpr const char* CHAT = FakeAIService::CHAT_PATH;

// Extras overwrite the defaults key by key at one level. ai_extra is applied last, so a "dialog"
// key in it would replace the whole dialog section, dialog_extra included.
Json dialog_config(Json dialog_extra = Json::object(), Json ai_extra = Json::object(), const std::string& lang = "ru") {
  Json dl = {{"enabled", true}};
  for (auto& [k, v] : dialog_extra.items()) dl[k] = v;
  Json ai = {{"enabled", true}, {"dialog", dl}};
  for (auto& [k, v] : ai_extra.items()) ai[k] = v;
  return {{"ai_assistant", ai}, {"ui", {{"language", lang}}}};
}

// Body of a successful service answer. final_decision may be null, which makes the guard look for
// its text in provider_outputs instead.
Json reply(Json final_decision, Json outputs, Json aggregator = {{"selected_provider", "openai"}}) {
  return {{"result", "ok"}, {"final_decision", final_decision}, {"provider_outputs", outputs}, {"aggregator", aggregator}};
}
Json out(const std::string& status, const std::string& text) { return {{"status", status}, {"text", text}}; }

// Runs a real guard and a real client against the fake service, with a hand-driven clock, a state
// file in a temporary directory and captured logs. A test calls make() first, then queues replies
// with script(), asks with ask(), and finally inspects the answer, the payloads or the log.
class DialogTest : public ::testing::Test {
 protected:
  // The environment is fixed first, so that settings of the machine cannot change the service
  // address, the logging or the guard's idea of the local day.
  void SetUp() override {
    ::unsetenv("AI_SERVICE_BASE_URL");
    ::unsetenv("AI_DEBUG_RAW");
    ::setenv("TZ", "UTC", 1);
    // Process id and test name keep tests that run in parallel processes out of each other's state
    // files.
    root_ = fs::temp_directory_path() / ("gpt_guard_dialog_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was aborted earlier may have left a directory with the same name, and its state
    // file would leak into this test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    write_state(Json::object());
    fake_.set_valid_token(kDialogToken);
    // Stands in for a login: each token request succeeds at once, so the tests exercise the dialog
    // and not the session handling.
    tokens_ = std::make_shared<FunctionAITokenSource>([](int64_t) -> asio::awaitable<Json> {
      co_return Json{{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", kDialogToken}};
    });
    logs_ = std::make_shared<std::ostringstream>();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logs_);
    // The captured log is how tests see values that are not part of the payload, such as the
    // time-out the client waits.
    shared_log_sink()->add_sink(sink_);
  }
  void TearDown() override {
    // The shared sink outlives the fixture, while this sink writes into a stream owned by the
    // fixture. Left attached, it would write to a destroyed stream in the next test.
    shared_log_sink()->remove_sink(sink_);
    fs::remove_all(root_);
  }
  // Replaces the whole file, so keys from an earlier call are gone unless passed again. Tests also
  // call it after make() to change the quota figures the guard sees.
  void write_state(Json extra) {
    Json st = {{"tg_user_id", 4242}};
    for (auto& [k, v] : extra.items()) st[k] = v;
    atomic_write_file(root_ / "data/ai_service_state.json", st.dump());
  }

  // Builds a fresh client and guard, so usage counters and the model override start empty. The
  // guard keeps a pointer to config_, which is why the configuration is stored in the member
  // first. A reference returned by an earlier call is dead after the next one.
  GPTGuard& make(Json cfg) {
    cfg["ai_service"] = {{"api_base_url", fake_.base_url()}};
    config_ = cfg;
    client_ = std::make_unique<AIServiceClient>(config_, nullptr, root_, tokens_, &clock_);
    guard_ = std::make_unique<GPTGuard>(&config_, nullptr, &clock_);
    guard_->set_ai_service_client(client_.get());
    return *guard_;
  }
  // Drives the io_context until the dialog coroutine has finished, so the caller gets a complete
  // answer. The default user "7" is the key under which tests look up _dialog_usage.
  DialogAnswer ask(GPTGuard& g, const std::string& question = "Как дела?", const std::string& kind = "generic",
                   Json meta = nullptr, const std::string& user = "7") {
    return run(ioc_, g.dialog_ask(user, question, kind, std::move(meta)));
  }
  // Replies are queued and used one per request, in order. Tests that need the same reply for any
  // number of requests use set_default instead.
  void script(const Json& body) { fake_.script(CHAT, FakeAIReply::json(body)); }
  // Holds the payloads of all chat requests since the last clear_requests(), oldest first, so
  // back() belongs to the latest question.
  std::vector<Json> payloads() const {
    std::vector<Json> v;
    for (const auto& r : fake_.requests(CHAT)) v.push_back(r.body["payload"]);
    return v;
  }
  std::string logs() const { return logs_->str(); }

  // Members are destroyed in reverse order, so the guard goes before the client, configuration and
  // clock it points to. Keep guard_ declared after them.
  asio::io_context ioc_;
  ManualClock clock_;
  FakeAIService fake_;
  fs::path root_;
  Json config_;
  std::shared_ptr<AITokenSource> tokens_;
  std::unique_ptr<AIServiceClient> client_;
  std::unique_ptr<GPTGuard> guard_;
  std::shared_ptr<std::ostringstream> logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// ---------------------------------------------------------------------------------------------
// Sizing of one request
// ---------------------------------------------------------------------------------------------
TEST_F(DialogTest, TimeOutAndBudgetTable) {
  // Light questions get 120 s and 1200 tokens, heavy ones 240 s and 2200. A time-out in the meta
  // raises the value, up to 600 s, and a token budget is held between 200 and 4000: 4200 becomes
  // 4000 and 50 becomes 200. A budget that is not a number leaves the default of the kind.
  struct Case {
    const char* name;
    Json ai_extra;
    std::string kind;
    Json meta;
    double timeout;
    long long budget;
  };
  const Case cases[] = {
      {"light default", Json::object(), "generic", Json::object(), 120, 1200},
      {"stats kind is heavy", Json::object(), "stats", Json::object(), 240, 2200},
      {"Stats with a capital is light", Json::object(), "Stats", Json::object(), 120, 1200},
      {"backtest keys are heavy", Json::object(), "bt", {{"bt_days", 30}}, 240, 2200},
      {"setting 200 s heavy is cut to the cap", {{"request_timeout_sec", 200}}, "stats", Json::object(), 600, 2200},
      {"menu floor 210", Json::object(), "generic", {{"ai_timeout_sec", 210}}, 210, 1200},
      {"floor 900 cut to 600", Json::object(), "generic", {{"timeout_sec", 900}}, 600, 1200},
      {"zero floor passed over", Json::object(), "generic", {{"ai_timeout_sec", 0}, {"timeout_sec", 150}}, 150, 1200},
      {"budget 4200 to 4000", Json::object(), "generic", {{"max_tokens", 4200}}, 120, 4000},
      {"budget 50 to 200", Json::object(), "generic", {{"max_output_tokens", 50}}, 120, 200},
      {"budget not a number", Json::object(), "stats", {{"max_tokens", "lots"}}, 240, 2200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, and the check for exactly one payload below would otherwise
    // count requests of earlier ones.
    fake_.clear_requests();
    GPTGuard& g = make(dialog_config(Json::object(), c.ai_extra));
    script(reply("Ответ по делу.", Json::object()));
    DialogAnswer a = ask(g, "q", c.kind, c.meta);
    ASSERT_TRUE(a.ok) << a.answer;
    ASSERT_EQ(payloads().size(), 1u);
    EXPECT_DOUBLE_EQ(payloads()[0]["timeout_sec"].get<double>(), c.timeout);
    EXPECT_EQ(payloads()[0]["max_tokens"], c.budget);
    // The payload says "dialog" for each kind of question; the kind shows in the time-out and the
    // budget.
    EXPECT_EQ(payloads()[0]["kind"], "dialog");
  }
}

// A dialog request waits its own time-out plus a margin, not the client's 70 s chat setting.
TEST_F(DialogTest, RequestWaitsItsOwnTimeOut) {
  GPTGuard& g = make(dialog_config());
  script(reply("Ответ.", Json::object()));
  ASSERT_TRUE(ask(g, "q", "stats").ok);
  // The heavy time-out of 240 s plus a margin of 10 s.
  EXPECT_NE(logs().find("timeout=250.0s"), std::string::npos) << logs();
}

// All calls of one request keep within the guard's cap: a later request waits only what is left.
TEST_F(DialogTest, AllCallsKeepWithinTheCap) {
  GPTGuard& g = make(dialog_config());
  // Moves the clock 250 s at each request, so the test uses up the 600 s cap without real waiting.
  fake_.on_request([this](const fakes::FakeAIRequest&) { clock_.advance(250s); });
  // A gateway time-out for each request makes the client repeat the call, which is what brings
  // several waits into one question.
  fake_.set_default(CHAT, FakeAIReply::http_status(504));
  const auto started = clock_.monotonic();
  DialogAnswer a = ask(g);
  EXPECT_EQ(a.reason, "ai_error");
  EXPECT_EQ(fake_.requests(CHAT).size(), 3u);
  std::vector<double> waits;
  const std::string log = logs();
  // Collects the wait of each POST in the order of the log. Advancing pos by one steps past the
  // current match, and 8 is the length of "timeout=".
  for (std::size_t pos = 0; (pos = log.find("POST path=/api/v1/ai/proxy/chat", pos)) != std::string::npos; ++pos) {
    std::size_t t = log.find("timeout=", pos);
    waits.push_back(std::stod(log.substr(t + 8)));
  }
  ASSERT_EQ(waits.size(), 3u);
  // 120 s for a light question plus the 10 s margin. After the first answer about 350 s of the cap
  // remain, so the second wait is not shortened either.
  EXPECT_DOUBLE_EQ(waits[0], 130.0);
  EXPECT_DOUBLE_EQ(waits[1], 130.0);
  // 600 s cap - 2 x 250 s answers - 1.8 s of pauses.
  EXPECT_NEAR(waits[2], 98.2, 0.01);
  EXPECT_GE(std::chrono::duration<double>(clock_.monotonic() - started).count(), 500.0);
}

TEST_F(DialogTest, TaskContextAndProviders) {
  GPTGuard& g = make(dialog_config());
  // The task comes from the kind, but for a generic question the meta can decide: a symbol makes
  // it a symbol analysis and a candidate count a coin search.
  struct Case {
    std::string kind;
    Json meta;
    std::string task;
  };
  const Case cases[] = {{"generic", Json::object(), "dialog"},
                        {"stats", Json::object(), "stats_analysis"},
                        {"coin", Json::object(), "symbol_analysis"},
                        {"generic", {{"symbol", "ethusdt"}}, "symbol_analysis"},
                        {"bt", Json::object(), "backtest_analysis"},
                        {"universe", Json::object(), "coin_search"},
                        {"generic", {{"universe_candidates", 5}}, "coin_search"}};
  for (const auto& c : cases) EXPECT_EQ(g._resolve_dialog_task_context(c.kind, c.meta).first, c.task) << c.kind;
  // The second half of the pair is the symbol, in upper case whatever the caller typed.
  EXPECT_EQ(g._resolve_dialog_task_context("generic", {{"symbol", "ethusdt"}}).second, "ETHUSDT");

  // Consensus with both providers on; a force key beats the plain one and the providers mapping.
  script(reply("Ответ.", {{"openai", out("ok", "A")}, {"gemini", out("ok", "B")}}));
  Json meta = {{"require_provider_consensus", true},
               {"providers", {{"gemini_enabled", false}}},
               {"gemini_enabled", false},
               {"force_gemini_enabled", true}};
  // Both providers have an ok output in this reply. With one of them missing, the guard would send
  // a second request for it, as ConsensusMissingAfterRetry shows.
  ASSERT_TRUE(ask(g, "q", "generic", meta).ok);
  Json p = payloads().back();
  EXPECT_EQ(p["aggregator_policy"], "consensus");
  EXPECT_EQ(p["require_provider_consensus"], true);
  EXPECT_EQ(p["providers"]["consensus_required"], true);
  EXPECT_EQ(p["providers"]["gemini_enabled"], true);

  // Consensus asked with Gemini off: no consensus fields; the coin search asks for the fallback policy.
  script(reply("Ответ.", Json::object()));
  ASSERT_TRUE(ask(g, "q", "universe", {{"require_provider_consensus", true}, {"gemini_enabled", false}}).ok);
  p = payloads().back();
  EXPECT_FALSE(p.contains("require_provider_consensus"));
  EXPECT_EQ(p["aggregator_policy"], "fallback");
}

// ---------------------------------------------------------------------------------------------
// Outcomes
// ---------------------------------------------------------------------------------------------
TEST_F(DialogTest, OutcomesTable) {
  // The leading comma marks the text as cut off at its start, so the complete answer of the
  // provider is taken in its place.
  const Json fragment_first = reply(", а дальше обрезано", {{"openai", out("ok", "Полный ответ по вопросу.")}});
  const Json provider_only = {{"result", "ok"}, {"final_decision", nullptr},
                              {"provider_outputs", {{"gemini", out("ok", "Ответ Gemini.")}}}};
  // An answer made of service fields alone is normalised to an empty string, so the user never
  // sees the raw JSON and the question ends as ai_empty.
  const Json machine = reply(R"({"status":"ok","provider":"openai"})", Json::object());
  // OpenAI failed with a server error and Gemini reports ok without any text. Nothing can be
  // recovered from this, so the guard asks once more.
  const Json openai_failed = {{"result", "ok"},
                              {"final_decision", nullptr},
                              {"provider_outputs",
                               {{"openai", {{"status", "error"}, {"error", "boom"}, {"upstream_status", 500}}},
                                {"gemini", {{"status", "ok"}}}}}};
  // calls is the number of requests the service must have seen, counted the usage booked for the
  // day. The two differ for the retry case: two requests, but one question.
  struct Case {
    const char* name;
    std::vector<FakeAIReply> replies;
    std::string reason;
    std::string answer;
    std::size_t calls;
    long long counted;
  };
  // A quota code wins over any text that comes with it, so the text is dropped. Compare
  // FailedCallWithTextSucceedsAndIsCounted, where a time-out code with text still gives an answer.
  std::vector<Case> cases = {
      {"ok", {FakeAIReply::json(reply("Прямой ответ.", Json::object()))}, "ok", "Прямой ответ.", 1, 1},
      {"truncated answer replaced", {FakeAIReply::json(fragment_first)}, "ok", "Полный ответ по вопросу.", 1, 1},
      {"answer from the provider outputs", {FakeAIReply::json(provider_only)}, "ok", "Ответ Gemini.", 1, 1},
      {"machine JSON counts empty",
       {FakeAIReply::json(machine)},
       "ai_empty",
       "AI вернул пустой ответ. Попробуйте еще раз через 10-20 секунд.",
       1,
       0},
      {"single-provider retry",
       {FakeAIReply::json(openai_failed), FakeAIReply::json(reply("Ответ после повтора.", Json::object()))},
       "ok",
       "Ответ после повтора.",
       2,
       1},
      {"quota code without text",
       {FakeAIReply::json({{"result", "quota_exceeded"}, {"message", "daily quota"}})},
       "limit_reached",
       "Дневной лимит AI-запросов исчерпан. Новые запросы будут доступны после сброса лимита.",
       1,
       0},
      {"quota code with text",
       {FakeAIReply::json({{"result", "quota_exceeded"}, {"final_decision", "Текст, который не считается."}})},
       "limit_reached",
       "Дневной лимит AI-запросов исчерпан. Новые запросы будут доступны после сброса лимита.",
       1,
       0},
      {"other failure without text",
       {FakeAIReply::json({{"result", "upstream_error"}})},
       "ai_error",
       "При обращении к AI произошла ошибка. Попробуйте позже.",
       1,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    // A new guard for each case, so counted is the usage of this question alone and not a running
    // total.
    GPTGuard& g = make(dialog_config());
    for (auto& r : c.replies) fake_.script(CHAT, r);
    DialogAnswer a = ask(g);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.answer, c.answer);
    EXPECT_EQ(a.ok, c.reason == "ok");
    EXPECT_EQ(fake_.requests(CHAT).size(), c.calls);
    // Questions that end without an answer are not charged: each failing case in the table expects
    // 0.
    EXPECT_EQ(g._dialog_usage_by_day[g._local_today()], c.counted);
    if (a.ok) {
      EXPECT_EQ(a.task_type, "dialog");
      EXPECT_TRUE(a.model.has_value());
    }
  }
}

TEST_F(DialogTest, FailedCallWithTextSucceedsAndIsCounted) {
  GPTGuard& g = make(dialog_config());
  // A time-out whose data still holds an answer: the answer stands.
  fake_.script(CHAT, FakeAIReply::json({{"result", "timeout"}, {"final_decision", "Частичный, но годный ответ."}}));
  // Queued again in case the client repeats a timed-out call; the test does not check how many of
  // the three replies are used.
  fake_.script(CHAT, FakeAIReply::json({{"result", "timeout"}, {"final_decision", "Частичный, но годный ответ."}}));
  fake_.script(CHAT, FakeAIReply::json({{"result", "timeout"}, {"final_decision", "Частичный, но годный ответ."}}));
  DialogAnswer a = ask(g);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.answer, "Частичный, но годный ответ.");
  // The entry holds the day first and the count second. The recovered answer is charged like a
  // normal one.
  EXPECT_EQ(g._dialog_usage["7"].second, 1);
}

TEST_F(DialogTest, QuotaAnswerListsOnlyWhatIsKnown) {
  GPTGuard& g = make(dialog_config());
  // With a limit of 0 there is no ceiling to name, so the answer reports 12 used, without "12/0"
  // and without a line for what remains.
  write_state({{"ai_requests_today", 12}, {"ai_daily_limit", 0}});
  fake_.script(CHAT, FakeAIReply::json({{"result", "limit_reached"}}));
  DialogAnswer a = ask(g);
  EXPECT_EQ(a.reason, "limit_reached");
  EXPECT_NE(a.answer.find("\nИспользовано: 12"), std::string::npos) << a.answer;
  EXPECT_EQ(a.answer.find("Осталось"), std::string::npos) << a.answer;
  EXPECT_EQ(a.answer.find("12/"), std::string::npos) << a.answer;
}

TEST_F(DialogTest, ModelFallbackIsStickyForEveryUser) {
  GPTGuard& g = make(dialog_config(Json::object(), {{"dialog_model", "gpt-main"}}));
  // A 400 from OpenAI together with a failed Gemini points at the model, so the next request goes
  // out with another model name instead of the same one.
  const Json bad_model = {{"result", "ok"},
                          {"final_decision", nullptr},
                          {"provider_outputs",
                           {{"openai", {{"status", "error"}, {"error", "model"}, {"upstream_status", 400}}},
                            {"gemini", {{"status", "error"}, {"error", "x"}}}}}};
  fake_.script(CHAT, FakeAIReply::json(bad_model));
  fake_.script(CHAT, FakeAIReply::json(reply("Ответ запасной модели.", Json::object())));
  DialogAnswer a = ask(g);
  ASSERT_TRUE(a.ok) << a.answer;
  EXPECT_EQ(a.answer, "Ответ запасной модели.");
  ASSERT_EQ(payloads().size(), 2u);
  EXPECT_EQ(payloads()[0]["model"], "gpt-main");
  EXPECT_EQ(payloads()[1]["model"], "gpt-4o-mini");
  // The override is kept in the guard and not per user. The next question, from another user,
  // therefore starts with the working model and needs no failed request first.
  EXPECT_EQ(g._auto_dialog_model_override, "gpt-4o-mini");
  EXPECT_NE(logs().find("[AI] dialog_ask: auto model fallback succeeded gpt-main -> gpt-4o-mini"), std::string::npos);

  script(reply("Второй вопрос.", Json::object()));
  ASSERT_TRUE(ask(g, "q2", "generic", nullptr, "other-user").ok);
  EXPECT_EQ(payloads().back()["model"], "gpt-4o-mini");
  EXPECT_NE(logs().find("using auto dialog model override gpt-4o-mini (requested=gpt-main)"), std::string::npos);
  // A later fallback skips the current model.
  EXPECT_EQ(g._candidate_model_fallbacks("GPT-4o-mini"), std::vector<std::string>{"gpt-4.1-mini"});
}

TEST_F(DialogTest, ConsensusMissingAfterRetry) {
  GPTGuard& g = make(dialog_config());
  // One provider alone is no consensus, even though this text would be a valid answer to a
  // question that does not require one.
  script(reply("Ответ OpenAI.", {{"openai", out("ok", "Ответ OpenAI.")}}));
  script(reply(nullptr, {{"gemini", {{"status", "error"}, {"error", "down"}}}}));
  DialogAnswer a = ask(g, "q", "generic", {{"require_provider_consensus", true}});
  EXPECT_EQ(a.reason, "ai_empty");
  EXPECT_EQ(a.answer,
            "Не удалось получить консенсус OpenAI+Gemini по этому запросу. Повторите запрос через 20-40 секунд.");
  ASSERT_EQ(payloads().size(), 2u);
  // The retry asks just the missing provider: OpenAI has already answered and is switched off,
  // while CryptoQuant stays on.
  EXPECT_EQ(payloads()[1]["providers"], Json({{"openai_enabled", false}, {"gemini_enabled", true},
                                              {"cryptoquant_enabled", true}}));
  // The user got no usable answer, so the two requests cost nothing from the daily limit.
  EXPECT_EQ(g._dialog_usage["7"].second, 0);
}

TEST_F(DialogTest, SwitchesAndLocalLimits) {
  {
    // A disabled dialog is answered from the guard itself. The inner block keeps this reference
    // from being used after the next make() has replaced the guard.
    GPTGuard& g = make(dialog_config({{"enabled", false}}));
    DialogAnswer a = ask(g);
    EXPECT_EQ(a.reason, "ai_disabled");
    EXPECT_EQ(a.answer, "AI-помощник отключён в конфиге.");
  }
  GPTGuard& g = make(dialog_config({{"max_questions_per_day", 2}}));
  // Sets the counter to today's full limit by hand, which saves asking two real questions. The day
  // must match, or the entry would be taken for an old one and reset.
  g._dialog_usage["7"] = {g._local_today(), 2};
  DialogAnswer a = ask(g);
  EXPECT_EQ(a.reason, "limit_reached");
  EXPECT_EQ(a.answer, "Лимит AI-запросов на сегодня исчерпан. Попробуйте завтра или увеличьте лимит в настройках.");
  // The local limit is checked before anything is sent, so a refused question costs no service
  // request.
  EXPECT_TRUE(fake_.requests(CHAT).empty());
  // A new local day starts the count again.
  clock_.advance(24h);
  // The check itself resets an entry of an earlier day. That is why the count reads 0 below
  // although no question was asked.
  EXPECT_TRUE(g._dialog_can_ask("7", false));
  EXPECT_EQ(g._dialog_usage["7"].second, 0);
  // A local limit of 0 never blocks.
  GPTGuard& open = make(dialog_config({{"max_questions_per_day", 0}}));
  open._dialog_usage["7"] = {open._local_today(), 1000};
  EXPECT_TRUE(open._dialog_can_ask("7", false));
}

// Quota figures of the service, read from the state file. A limit of 0 does not block even at 999
// requests, a block flag counts when written as "yes", and a remaining count of 0 blocks although
// 3 of 50 are used.
TEST_F(DialogTest, ServiceQuotaSnapshotTable) {
  struct Case {
    Json state;
    bool can_ask;
  };
  const Case cases[] = {{{{"ai_daily_limit", 0}, {"ai_requests_today", 999}}, true},
                        {{{"ai_limit_blocked", "yes"}}, false},
                        {{{"ai_daily_limit", 50}, {"ai_requests_today", 50}}, false},
                        {{{"ai_daily_limit", 50}, {"ai_requests_today", 49}}, true},
                        {{{"ai_daily_limit", 50}, {"ai_daily_remaining", 0}, {"ai_requests_today", 3}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.dump());
    GPTGuard& g = make(dialog_config());
    write_state(c.state);
    EXPECT_EQ(g._dialog_can_ask("7", false), c.can_ask);
  }
  // Text is trimmed and cut to a whole number, so " 12.9 " gives 12. Blank or non-numeric text
  // gives no value instead of 0, which for a remaining count would mean blocked.
  EXPECT_EQ(GPTGuard::_safe_int_or_none(Json(" 12.9 ")), 12);
  EXPECT_EQ(GPTGuard::_safe_int_or_none(Json("  ")), std::nullopt);
  EXPECT_EQ(GPTGuard::_safe_int_or_none(Json("x")), std::nullopt);
}

// A quota answer of the service blocks the questions of its day only: until its reset time, or
// until the next UTC day when it names none.
TEST_F(DialogTest, ServiceQuotaEndsWithItsDay) {
  // The text of a refusal made locally. It differs from the service quota text, so it shows that
  // the guard refused without sending a request.
  const std::string LOCAL_LIMIT =
      "Лимит AI-запросов на сегодня исчерпан. Попробуйте завтра или увеличьте лимит в настройках.";
  // With a reset at 06:00, 5 h after the start is 03:13:20 and still blocked, 8 h is 06:13:20 and
  // open. Without a reset time midnight UTC counts: 1 h after the start is 23:13:20, 2 h is
  // 00:13:20 on the next day.
  struct Case {
    const char* name;
    Json quota;
    std::chrono::minutes still_blocked_at;  // after the quota answer
    std::chrono::minutes open_at;
  };
  // The clock starts at 2023-11-14 22:13:20 UTC.
  const Case cases[] = {
      {"reset time given",
       {{"result", "quota_exceeded"}, {"ai_limit_blocked", true}, {"ai_daily_limit", 20}, {"ai_requests_today", 20},
        {"ai_daily_remaining", 0}, {"ai_daily_reset_at", "2023-11-15T06:00:00Z"}},
       5h, 8h},
      {"no reset time", {{"result", "quota_exceeded"}, {"ai_limit_blocked", true}, {"ai_daily_remaining", 0}}, 1h, 2h},
  };
  const auto start = clock_.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case moved the clock into the next day, so each case goes back to the common
    // start and clears the stored quota.
    clock_.set_now(start);
    write_state(Json::object());
    fake_.clear_requests();
    GPTGuard& g = make(dialog_config());
    script(c.quota);
    // This request reaches the service, whose quota answer is remembered. The second question is
    // then refused locally, and the request count stays at 1.
    EXPECT_EQ(ask(g).reason, "limit_reached");
    ASSERT_EQ(fake_.requests(CHAT).size(), 1u);
    DialogAnswer blocked = ask(g);
    EXPECT_EQ(blocked.answer, LOCAL_LIMIT);
    clock_.set_now(start + c.still_blocked_at);
    EXPECT_EQ(ask(g).answer, LOCAL_LIMIT);
    EXPECT_EQ(fake_.requests(CHAT).size(), 1u);
    clock_.set_now(start + c.open_at);
    script(reply("Новый день.", Json::object()));
    DialogAnswer open = ask(g);
    EXPECT_TRUE(open.ok) << open.answer;
    EXPECT_EQ(fake_.requests(CHAT).size(), 2u);
    const Json snap = client_->get_ai_usage_snapshot();
    // After the day has ended and a question has succeeded, the snapshot must not carry the old
    // block or a remaining count of 0, or the next question would be refused again.
    EXPECT_TRUE(snap["ai_limit_blocked"].is_null()) << snap.dump();
    EXPECT_TRUE(snap["ai_daily_remaining"].is_null() || snap["ai_daily_remaining"].get<long long>() > 0) << snap.dump();
  }
}

// Parallel questions of one user count against the limit while they wait for their answers.
TEST_F(DialogTest, QuestionsInFlightCountAgainstTheLimit) {
  GPTGuard& g = make(dialog_config({{"max_questions_per_day", 2}}));
  fake_.set_default(CHAT, FakeAIReply::json(reply("Ответ.", Json::object())));
  std::vector<DialogAnswer> answers;
  // All three coroutines are in progress together, since none of them runs before the loop is
  // pumped. They hold references to answers and the guard, so the test must wait for all three
  // before it returns.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { answers.push_back(co_await g.dialog_ask("7", "q")); },
                   asio::detached);
  while (answers.size() < 3) qb::testing::pump(ioc_);
  int ok = 0, limited = 0;
  for (const auto& a : answers) (a.ok ? ok : limited) += 1;
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(fake_.requests(CHAT).size(), 2u);
  // Reserved questions must not be booked twice once their answers arrive: two successes leave
  // exactly 2.
  EXPECT_EQ(g._dialog_usage["7"].second, 2);
}

TEST_F(DialogTest, NoClientIsAnError) {
  GPTGuard& g = make(dialog_config());
  // Detaches the client after make(). The question then ends with an ordinary error answer and no
  // exception reaches the caller.
  g.set_ai_service_client(nullptr);
  DialogAnswer a = ask(g);
  EXPECT_EQ(a.reason, "ai_error");
  EXPECT_EQ(a.answer, "При обращении к AI произошла ошибка. Попробуйте позже.");
}

// ---------------------------------------------------------------------------------------------
// Answer helpers
// ---------------------------------------------------------------------------------------------
TEST(DialogHelpers, NormalisationTable) {
  GPTGuard g;
  // JSON of pure service fields becomes empty for either task. A decision object is dropped in a
  // dialog but kept for stats_analysis, unless its reason is "degraded". A trailing JSON line is
  // cut from a dialog answer, but stays when it has a comment, because that may be meant for the
  // user.
  struct Case {
    std::string task, in, out;
  };
  const Case cases[] = {
      {"dialog", "  Простой ответ  ", "Простой ответ"},
      {"dialog", R"({"decision":"warn","reason":"fallback_single_provider"})", ""},
      {"stats_analysis", R"({"decision":"warn","reason":"ok","confidence":0.7})",
       R"({"decision":"warn","reason":"ok","confidence":0.7})"},
      {"stats_analysis", R"({"decision":"warn","reason":"degraded"})", ""},
      {"dialog", R"({"status":"ok","provider":"openai"})", ""},
      {"stats_analysis", R"({"status":"ok","confidence":0})", ""},
      {"dialog", "Ответ по делу.\n  {\"status\":\"ok\",\"provider\":\"openai\"}", "Ответ по делу."},
      {"dialog", "Ответ.\n{\"status\":\"ok\",\"comment\":\"важно\"}", "Ответ.\n{\"status\":\"ok\",\"comment\":\"важно\"}"},
      {"stats_analysis", "Ответ.\n{\"status\":\"ok\"}", "Ответ.\n{\"status\":\"ok\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(g._normalize_answer_text(Json(c.in), c.task), c.out) << c.in;
  // A value that is not a string gives an empty text; the number is not printed.
  EXPECT_EQ(g._normalize_answer_text(Json(42), "dialog"), "");
}

TEST(DialogHelpers, MidSentenceFragmentTable) {
  // A lower-case start or leading punctuation marks a fragment, while bullets, numbered items and
  // capitals do not. Some lower-case starts are exempt, such as "и так" and "however it". The
  // letter ё needs its own case because it lies outside the Unicode range а to я. Leading spaces
  // are skipped.
  const std::pair<std::string, bool> cases[] = {
      {"", false},           {", и ещё", true},        {"» дальше", true},     {"- пункт", false},
      {"• пункт", false},    {"12) пункт", false},      {"3. пункт", false},    {"Большая буква", false},
      {"и так", false}, {"продолжение мысли", true}, {"по итогам видно", false}, {"however it", false}, {"and so", true},
      {"ёлка растёт", true}, {"x", false},            {"  ; хвост", true},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(GPTGuard::_looks_like_mid_sentence_fragment(t), want) << t;
}

TEST(DialogHelpers, ProviderAnswerAndMerge) {
  GPTGuard g;
  // The provider name may stand under provider, name or id. The second gemini entry replaces the
  // first, so "Короткий" must not appear in either result.
  Json fields = {{"provider_outputs",
                  Json::array({{{"provider", "Gemini"}, {"text", "Короткий"}},
                               {{"name", "openai"}, {"text", "Текст подлиннее всех"}},
                               {{"id", "gemini"}, {"text", "Gemini заменён"}}})},
                 {"aggregator", nullptr}};
  // No aggregator choice is given, so the longest text wins. Once a winner is named, its text is
  // taken even though it is shorter, and the name is matched without regard to case.
  EXPECT_EQ(g._recover_provider_answer(fields, "dialog"), "Текст подлиннее всех");
  fields["aggregator"] = {{"winner", "GEMINI"}};
  EXPECT_EQ(g._recover_provider_answer(fields, "dialog"), "Gemini заменён");
  EXPECT_EQ(g._recover_provider_answer(Json::object(), "dialog"), "");

  Json base = {{"provider_outputs", {{"openai", {{"text", "a"}}}}}, {"aggregator", nullptr}, {"usage", {{"n", 1}}}};
  Json retry = {{"provider_outputs", {{"gemini", {{"text", "b"}}}}}, {"aggregator", {{"p", 1}}}, {"usage", {{"n", 2}}}};
  // Changes base in place: a new provider is added and the null aggregator is filled in, but usage
  // that is already present is kept, so n stays 1.
  GPTGuard::_merge_provider_outputs(base, retry);
  EXPECT_EQ(base["provider_outputs"].size(), 2u);
  EXPECT_EQ(base["aggregator"], Json({{"p", 1}}));
  EXPECT_EQ(base["usage"], Json({{"n", 1}}));
}

TEST(DialogHelpers, FallbackCandidates) {
  // The list is split at commas and trimmed. The blank entry, M1 as a repeat of m1, and the
  // current model all drop out, which leaves m1 and m2.
  Json cfg = {{"ai_assistant", {{"dialog_model_fallbacks", " m1, ,M1 , m2,current "}}}};
  GPTGuard g(&cfg);
  EXPECT_EQ(g._candidate_model_fallbacks("CURRENT"), (std::vector<std::string>{"m1", "m2"}));
  // Without a configuration the built-in list applies, and both names remain because gpt-5 is not
  // among them.
  GPTGuard d;
  EXPECT_EQ(d._candidate_model_fallbacks("gpt-5"), (std::vector<std::string>{"gpt-4o-mini", "gpt-4.1-mini"}));
}

// ---------------------------------------------------------------------------------------------
// Prompts
// ---------------------------------------------------------------------------------------------
TEST(DialogPrompts, LayoutsInBothLanguages) {
  Json ru = {{"ui", {{"language", "ru"}}}};
  Json en = {{"ui", {{"language", "en"}}}};
  GPTGuard gr(&ru), ge(&en);
  Json meta = {{"verified_facts_summary", "FACTS"}, {"bot_context_summary", " "}, {"market_context_summary", "MKT"}};

  // An empty kind uses the layout of a free question. The question is trimmed, and a context of
  // blanks counts as empty.
  auto [sys, user] = gr._build_dialog_prompts(" Вопрос ", "", meta);
  EXPECT_NE(sys.find("Отвечай только на русском языке."), std::string::npos);
  // rfind with position 0 looks at the start alone, so comparing with 0 means "begins with".
  EXPECT_EQ(user.rfind("Вопрос пользователя:\nВопрос\n\nПриоритет ответа:\n1) Проверенные", 0), 0u) << user;
  EXPECT_NE(user.find("\n\nПроверенные локальные факты:\nFACTS\n\nРыночный контекст:\nMKT\n\nФормат ответа:\n• Краткий"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("Контекст бота:"), std::string::npos);  // empty section left out

  // The prompt layout accepts the kind with spaces and capitals. The time-out does not:
  // TimeOutAndBudgetTable shows "Stats" sized as a light question.
  auto stats_en = ge._build_dialog_prompts("q", " STATS ", Json::object()).second;
  // Missing statistics are stated as "no data" and not left out like an empty context, so the
  // model is told that there is nothing to analyse.
  EXPECT_NE(stats_en.find("\n\nReal trading statistics:\nno data"), std::string::npos) << stats_en;
  EXPECT_EQ(stats_en.rfind("Task: analyze the bot's real trading statistics for the selected period.\n\nOriginal "
                           "request:\nq\n\nResponse format:\n1) Short conclusion.",
                           0),
            0u);
  auto stats_ru = gr._build_dialog_prompts("q", "stats", Json::object()).second;
  EXPECT_NE(stats_ru.find("Статистика реальной торговли:\nнет данных"), std::string::npos);

  // The symbol may also come under symbol_name and is put in upper case. Without local data the
  // layout says so in the context section.
  auto sym = gr._build_dialog_prompts("q", "symbol", {{"symbol_name", "ethusdt"}}).second;
  EXPECT_EQ(sym.rfind("Монета: ETHUSDT\n\nИсходный запрос:\nq\n\nКонтекст по монете:\nнет локального среза по символу", 0),
            0u)
      << sym;
  auto unknown = ge._build_dialog_prompts("q", "symbol", {{"bot_context_summary", "BOT"}}).second;
  EXPECT_EQ(unknown.rfind("Coin: UNKNOWN", 0), 0u);
  EXPECT_EQ(unknown.find("BOT"), std::string::npos);  // the symbol layout has no bot context

  auto bt = ge._build_dialog_prompts("q", "bt", {{"bt_summary", "TABLE"}}).second;
  EXPECT_NE(bt.find("\n\nBacktest summary:\nTABLE\n\nResponse format:\n1) Short backtest conclusion."), std::string::npos);
  auto uni = gr._build_dialog_prompts("CANDIDATES", "universe", {{"market_context_summary", "MKT"}}).second;
  // The candidates arrive in the question itself, and this layout leaves the market context out.
  EXPECT_EQ(uni.find("MKT"), std::string::npos);
  EXPECT_NE(uni.find("Требования к ответу:\n1) Сначала дай"), std::string::npos);
  // An unknown kind is a free question.
  EXPECT_EQ(ge._build_dialog_prompts("q", "coin", Json::object()).second.rfind("User question:\nq", 0), 0u);

  // English texts carry no Cyrillic.
  for (const char* kind : {"generic", "stats", "bt", "symbol", "universe"}) {
    // The bytes D0 and D1 begin the UTF-8 form of the Russian letters, so searching for them finds
    // any Russian text left in an English prompt.
    auto [s, u] = ge._build_dialog_prompts("q", kind, Json::object());
    for (const std::string& t : {s, u})
      for (unsigned char c : t) ASSERT_FALSE(c == 0xD0 || c == 0xD1) << kind << ": " << t;
  }
}

// ---------------------------------------------------------------------------------------------
// Status text
// ---------------------------------------------------------------------------------------------
TEST(DialogStatus, EmptySectionInBothLanguages) {
  // An empty section shows every default of the status text. No language is set here, so this also
  // pins Russian as the default.
  Json ru = {{"ai_assistant", Json::object()}};
  GPTGuard g(&ru);
  const std::string want_ru =
      "AI-модуль: ВЫКЛ\nРабочая модель: gpt-5.1-mini\nДиалоговая модель: gpt-5.1-mini\n"
      "Провайдеры: OpenAI=ВКЛ Gemini=ВКЛ CryptoQuant=ВКЛ\n\nAI-защита входа:\n  - Включена: ВЫКЛ\n"
      "  - Режим: Советчик\n  - Мин. RR: 1.50\n  - Лимит вызовов: 30/мин\n  - Вызовов за минуту: 0\n"
      "  - Фильтр новостей: ВКЛ уровни=высокий,критический\n\nAI-автотюнер:\n  - Включен: ВЫКЛ\n"
      "  - Автоприменение: ВЫКЛ\n  - Интервал: 180 мин\n  - Окно анализа: 14 дн\n  - Мин. сделок: 20\n\n"
      "AI-поиск монет:\n  - Включен: ВЫКЛ\n  - Макс. монет: 20\n  - Режим запуска: по /search\n\n"
      "Диалог в Telegram:\n  - Включен: ВЫКЛ\n  - Вопросов сегодня: 0/20\n  - VIP-лимит: 100/день\n"
      "  - Анализ статистики: ВКЛ\n  - Анализ монеты: ВКЛ";
  EXPECT_EQ(g.get_status_summary(), want_ru);

  // Has no ai_assistant section at all and must show the same defaults as an empty one.
  Json en = {{"ui", {{"language", "en"}}}};
  GPTGuard e(&en);
  const std::string want_en =
      "AI module: OFF\nRuntime model: gpt-5.1-mini\nDialog model: gpt-5.1-mini\n"
      "Providers: OpenAI=ON Gemini=ON CryptoQuant=ON\n\nAI trade protection:\n  - Enabled: OFF\n"
      "  - Mode: Advisor\n  - Min RR: 1.50\n  - Call limit: 30/min\n  - Calls in the last minute: 0\n"
      "  - News filter: ON levels=high,critical\n\nAI autotuner:\n  - Enabled: OFF\n"
      "  - Auto-apply: OFF\n  - Interval: 180 min\n  - Analysis window: 14 d\n  - Min trades: 20\n\n"
      "AI coin search:\n  - Enabled: OFF\n  - Max coins: 20\n  - Launch mode: via /search\n\n"
      "Dialog in Telegram:\n  - Enabled: OFF\n  - Questions today: 0/20\n  - VIP limit: 100/day\n"
      "  - Statistics analysis: ON\n  - Coin analysis: ON";
  EXPECT_EQ(e.get_status_summary(), want_en);
}

TEST(DialogStatus, ValuesModesLevelsAndCallWindow) {
  ManualClock clock;
  // An empty dialog model falls back to the runtime model. Providers can be switched off in the
  // mapping or by a flat key, the mode is trimmed and lowered, and the two zeros give way to the
  // defaults 1.50 and 30. The unknown level "extreme" is printed untranslated.
  Json cfg = {{"ai_assistant",
               {{"dialog_model", ""},
                {"runtime_model", "rt"},
                {"providers", {{"gemini_enabled", false}}},
                {"provider_cryptoquant_enabled", false},
                {"trade_guard",
                 {{"mode", " GUARD "}, {"min_rr", 0}, {"max_calls_per_minute", 0},
                  {"news_risk_block_levels", "high, critical, extreme"}}},
                {"universe_selector", {{"run_mode", "manual"}}}}}};
  GPTGuard g(&cfg, nullptr, &clock);
  const double now = clock.now_seconds();
  // Three calls lie 30 s back and two lie 300 s back, so the last minute holds 3.
  for (double ago : {30.0, 30.0, 30.0, 300.0, 300.0}) g._trade_guard_calls_window.push_back(now - ago);
  g._dialog_usage_by_day[g._local_today()] = 4;
  std::string s = g.get_status_summary();
  EXPECT_NE(s.find("Диалоговая модель: rt\n"), std::string::npos) << s;
  EXPECT_NE(s.find("OpenAI=ВКЛ Gemini=ВЫКЛ CryptoQuant=ВЫКЛ"), std::string::npos);
  EXPECT_NE(s.find("  - Режим: Корректор\n  - Мин. RR: 1.50\n  - Лимит вызовов: 30/мин\n  - Вызовов за минуту: 3\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("уровни=высокий,критический,extreme"), std::string::npos);
  EXPECT_NE(s.find("Режим запуска: manual"), std::string::npos);
  EXPECT_NE(s.find("Вопросов сегодня: 4/20"), std::string::npos);
  // 31 lines without a final line break, the same layout as the default text whatever the values
  // are.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 30);

  // The Russian mode name is understood with the Russian interface; with English the same value
  // falls back to Advisor.
  Json strict = {{"ai_assistant", {{"trade_guard", {{"mode", "строгий"}}}}}, {"ui", {{"language", "ru"}}}};
  EXPECT_NE(GPTGuard(&strict).get_status_summary().find("Режим: Строгий"), std::string::npos);
  strict["ui"]["language"] = "en";
  EXPECT_NE(GPTGuard(&strict).get_status_summary().find("Mode: Advisor"), std::string::npos);

  // Text that is not a number is an error here, unlike a 0, which is replaced by the default.
  Json broken = {{"ai_assistant", {{"trade_guard", {{"min_rr", "abc"}}}}}};
  EXPECT_THROW(GPTGuard(&broken).get_status_summary(), std::exception);
}

}  // namespace
}  // namespace qb
