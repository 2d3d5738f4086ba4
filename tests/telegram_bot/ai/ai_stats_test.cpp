// The AI statistics analysis through the real AI dialog (fake AI service) and the fake Bot API,
// over the statistics of a trade history CSV fixture.
#include "telegram_bot/ai/ai_stats.hpp"

#include "ai/ai_service_client.hpp"
#include "accounting/statistics.hpp"
#include "ai/gpt_guard.hpp"
#include "bot/long_message.hpp"
#include "config/config.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

namespace qb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fakes::CannedDialog;
using fakes::FakeAIReply;
using fakes::FakeAIService;

// SetUp registers this string with the fake service as valid and the token source returns the same
// one, so both sides use one session token.
const std::string kToken = "stats-analysis-token-5d1";
constexpr const char* STATS_CHAT = FakeAIService::CHAT_PATH;
constexpr int64_t kChat = 555;
constexpr int64_t kUser = 9;

// A full analysis: every heading, long enough, about execution and the order book; one precise
// threshold proposal that the precision rewrite turns into a hypothesis.
std::string stats_full_answer() {
  // Item 5 carries "0.55", the one number that FullAnswerPassesRewritten expects to be gone from
  // the sent message. If it were dropped here, that check would pass without proving anything.
  std::string s =
      "1) Краткий вывод.\nСтатистика за неделю положительная, но выборка мала.\n"
      "2) Что видно по качеству исполнения.\nПроскальзывание на стопах умеренное, стакан по BTCUSDT плотный.\n"
      "3) Какие монеты.\nBTCUSDT держит основную прибыль, XRPUSDT убыточна.\n"
      "4) Какие параметры риска.\nrisk_amount оставить, trade guard не ослаблять.\n"
      "5) Практический план.\nМожно снизить prediction_threshold (например 0.55).\n";
  // The items run from 0 to 29. Tests search for "Наблюдение 29" to prove that the end of the
  // answer arrived, so a new bound here needs a change there too.
  for (int i = 0; i < 30; ++i)
    s += "• Наблюдение " + std::to_string(i) +
         ": сверять planned RR и realized RR по каждой сделке, учитывая комиссии и ликвидность стакана.\n";
  return s;
}

// Counts matches that do not overlap, since the search resumes behind each match: "aa" is found
// once in "aaa". The pattern must not be empty, because an empty one matches at the same position
// again and the loop would not end.
std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + what.size())) ++n;
  return n;
}

// Runs the handler on one io_context between the two fake servers, with one manual clock shared by
// the AI client, the guard, the application and the statistics. A test scripts the AI reply, calls
// analyze() and then reads the recorded sendMessage calls and AI requests. The working directory,
// CONFIG() and the dialog hooks are process-wide, so TearDown has to put them back for the next
// test.
class AIStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qb_ai_stats_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "data");
    // Saved before the switch to root_, as TearDown needs it to leave the directory it deletes.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    ::setenv("TZ", "UTC", 1);
    write_state(Json::object());
    // A full copy, because the next line replaces the whole configuration with just the interface
    // language. Russian is therefore the language of the expected texts unless a test changes it.
    saved_config_ = CONFIG();
    CONFIG() = Json{{"ui", {{"language", "ru"}}}};

    fake_ai_.set_valid_token(kToken);
    // Grants a token at once for whatever user id is passed in, so no test has to go through a
    // sign-in.
    tokens_ = std::make_shared<FunctionAITokenSource>([](int64_t) -> asio::awaitable<Json> {
      co_return Json{{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", kToken}};
    });
    // The guard receives the address of this object, so it is a member and not a local of SetUp.
    // The service address comes from the running fake, which sends the client's requests there.
    guard_config_ = {{"ai_assistant", {{"enabled", true}, {"dialog", {{"enabled", true}}}}},
                     {"ai_service", {{"api_base_url", fake_ai_.base_url()}}}};
    client_ = std::make_unique<AIServiceClient>(guard_config_, nullptr, root_, tokens_, &clock_);
    guard_ = std::make_unique<GPTGuard>(&guard_config_, nullptr, &clock_);
    // A raw pointer: client_ has to outlive guard_. It is declared first and so is destroyed
    // later.
    guard_->set_ai_service_client(client_.get());

    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake_bot_.base_url();
    // With the manual clock, waits between resends are recorded in clock_.sleeps() and can be
    // compared exactly.
    o.clock = &clock_;
    app_ = std::make_unique<telegram::Application>(io_.get_executor(), o);
    ensure_app_store(*app_);

    AIDialogHooks h;
    // The flag is separate from the pointer. It stays set when a test stores a null guard, and the
    // handler then answers that the module is not initialized.
    h.replace_guard = true;
    h.guard = guard_.get();
    h.statistics.history_path = fs::path(QB_TEST_DATA_DIR) / "statistics" / "report_small.csv";
    h.statistics.clock = &clock_;
    h.statistics.tz = "UTC";
    // Records the requested symbols and finishes without fetching anything. The lambda captures
    // this, so the hook must not stay installed after the fixture is gone.
    h.prefetch = [this](telegram::Context&, std::vector<std::string> micro) -> asio::awaitable<void> {
      prefetched_.push_back(std::move(micro));
      co_return;
    };
    set_ai_dialog_hooks_for_tests(h);
  }
  void TearDown() override {
    // The hooks point to the guard, the clock and the fixture itself, so they are reset while
    // those still exist.
    set_ai_dialog_hooks_for_tests({});
    CONFIG() = saved_config_;
    // The process must leave root_ before it is removed. Otherwise the next SetUp would ask for a
    // current directory that no longer exists, and fs::current_path() would throw.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // Rewrites the whole state file on each call: the user id first, then the keys of extra, which
  // add to it or replace it. Values from an earlier call do not survive.
  void write_state(Json extra) {
    Json st = {{"tg_user_id", 4242}};
    for (auto& [k, v] : extra.items()) st[k] = v;
    atomic_write_file(root_ / "data/ai_service_state.json", st.dump());
  }
  // The text "7" does not set the period. The tests pass the days to the handler directly, so
  // analyze(3) reports on 3 days with this same message.
  telegram::Update message_update() {
    return telegram::Update(Json{{"update_id", 1},
                                 {"message",
                                  {{"message_id", 10},
                                   {"from", {{"id", kUser}}},
                                   {"chat", {{"id", kChat}, {"type", "private"}}},
                                   {"text", "7"}}}});
  }
  // Each call makes a new context over the same user_data_, so a busy mark set through one context
  // is seen through another. The busy lock test depends on this.
  telegram::Context context() { return telegram::Context{*app_, app_->bot(), app_->bot_data(), user_data_, {}, nullptr}; }
  // Drives the loop until the handler has ended, so the locals outlive the coroutine that uses
  // them and the results can be read right after the call.
  void analyze(int days) {
    auto u = message_update();
    auto ctx = context();
    qb::testing::run(io_, _ai_analyze_trade_statistics(u, ctx, days));
  }
  // Returns the texts in the order of the calls and does not look at the status, so refused sends
  // are included.
  std::vector<std::string> sent_texts() {
    std::vector<std::string> v;
    for (const auto& c : fake_bot_.calls("sendMessage")) v.push_back(c.param("text"));
    return v;
  }
  // The texts after the progress reply, joined: the analysis message.
  std::string analysis_text() {
    // Index 0 is the progress reply. When the handler stops before sending it, the only text is
    // the error and this returns an empty string; such tests read sent_texts() instead.
    auto v = sent_texts();
    std::string s;
    for (std::size_t i = 1; i < v.size(); ++i) s += v[i];
    return s;
  }
  // Needs at least one recorded AI request, since back() of an empty list is undefined.
  Json last_payload() { return fake_ai_.requests(STATS_CHAT).back().body["payload"]; }

  fs::path root_, old_cwd_;
  Json saved_config_, guard_config_;
  // 2025-03-31 00:00 UTC: the fixture's trades lie within the last 7 days.
  ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{1743379200}}};
  // Members are destroyed in reverse order, so the application, the guard and the client go before
  // the fakes, the loop and the clock they use. Keep that order when adding members.
  asio::io_context io_;
  FakeAIService fake_ai_;
  fakes::FakeBotApi fake_bot_;
  std::shared_ptr<AITokenSource> tokens_;
  std::unique_ptr<AIServiceClient> client_;
  std::unique_ptr<GPTGuard> guard_;
  std::unique_ptr<telegram::Application> app_;
  Json user_data_ = Json::object();
  std::vector<std::vector<std::string>> prefetched_;
};

TEST_F(AIStatsTest, ShortAnswerReplacedByReasonAndLocalReport) {
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer("Всё хорошо, торгуйте дальше.")));
  analyze(7);
  const auto texts = sent_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "🤖 Собрал статистику торговли за последние <b>7</b> дн.\nНачинаю AI-анализ...");
  const std::string msg = analysis_text();
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the title and the reason.
  EXPECT_EQ(msg.rfind("📈 AI-анализ статистики торговли\n\nAI вернул слишком краткий или неполный разбор статистики.", 0),
            0u)
      << msg.substr(0, 300);
  EXPECT_EQ(msg.find("Всё хорошо, торгуйте дальше"), std::string::npos);
  // The scripted answer has no item 7, so this heading can only come from the local report.
  EXPECT_NE(msg.find("7) Полный локальный отчёт статистики торговли."), std::string::npos);
  EXPECT_NE(msg.find("BTCUSDT"), std::string::npos);
  EXPECT_NE(msg.find("<i>"), std::string::npos);  // footer
  for (const auto& c : fake_bot_.calls("sendMessage")) EXPECT_EQ(c.param("parse_mode"), "HTML");

  // One request of kind "stats" carrying the fixture's report, the heavy time-out and the budget cap.
  ASSERT_EQ(fake_ai_.requests(STATS_CHAT).size(), 1u);
  const Json p = last_payload();
  EXPECT_EQ(p["task_type"], "stats_analysis");
  EXPECT_EQ(p["max_tokens"], 4000);
  EXPECT_GE(p["timeout_sec"].get<double>(), 240.0);
  EXPECT_NE(p["messages"].dump().find("BTCUSDT"), std::string::npos);
  // The refresh ran with the first four relevant symbols; the busy mark is gone.
  ASSERT_EQ(prefetched_.size(), 1u);
  // Only the upper bound is checked, because a history with fewer relevant symbols gives a shorter
  // list.
  EXPECT_LE(prefetched_[0].size(), 4u);
  EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
}

TEST_F(AIStatsTest, FullAnswerPassesRewritten) {
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(stats_full_answer())));
  analyze(7);
  const std::string msg = analysis_text();
  EXPECT_EQ(msg.rfind("📈 AI-анализ статистики торговли\n\n", 0), 0u);
  EXPECT_EQ(msg.find("AI вернул слишком краткий"), std::string::npos);
  EXPECT_NE(msg.find("Наблюдение 29"), std::string::npos);
  // Both halves matter: the exact number has to disappear, and the wording about a hypothesis has
  // to be there in its place.
  EXPECT_EQ(msg.find("0.55"), std::string::npos);
  EXPECT_NE(msg.find("только как гипотезу для A/B БТ"), std::string::npos);
}

TEST_F(AIStatsTest, NotOkShownEscapedWithoutLocalReport) {
  // Written after SetUp has built the client, so the value can only reach the message if the file
  // is read later than that. Its markup characters test the escaping: "<" must arrive as "&lt;"
  // and "&" as "&amp;".
  write_state({{"ai_daily_reset_at", "<b>завтра</b> & позже"}});
  fake_ai_.script(STATS_CHAT, FakeAIService::canned_dialog(CannedDialog::quota_with_text));
  analyze(7);
  const std::string msg = analysis_text();
  EXPECT_NE(msg.find("Дневной лимит AI-запросов исчерпан."), std::string::npos) << msg;
  EXPECT_NE(msg.find("Сброс: &lt;b&gt;завтра&lt;/b&gt; &amp; позже"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("Текст, который не считается"), std::string::npos);
  // The local report stands in for an answer that is too short, not for a request that was
  // refused.
  EXPECT_EQ(msg.find("7) Полный локальный отчёт"), std::string::npos);
}

TEST_F(AIStatsTest, CannedRepliesGiveValidMessages) {
  struct Case {
    CannedDialog kind;
    const char* must_hold;
  };
  const std::vector<Case> cases = {
      {CannedDialog::answer_only_in_provider_outputs, "AI вернул слишком краткий"},
      // Kind "stats" keeps a machine object as text; the human part is empty, so the local report stands.
      {CannedDialog::machine_json_only, "AI вернул слишком краткий"},
      {CannedDialog::malformed_body, "📈 AI-анализ статистики торговли\n\nПри обращении к AI произошла ошибка."},
      {CannedDialog::empty_body, "📈 AI-анализ статистики торговли\n\nAI вернул пустой ответ."},
      {CannedDialog::one_mib_answer, "AI вернул слишком краткий"},
      {CannedDialog::hostile_answer, "AI вернул слишком краткий"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Without clearing, analysis_text() would also join the messages of earlier cases, and
    // must_hold could be met by one of those.
    fake_bot_.clear_calls();
    fake_ai_.clear_requests();
    fake_ai_.set_default(STATS_CHAT, FakeAIService::canned_dialog(c.kind));
    analyze(7);
    const std::string msg = analysis_text();
    EXPECT_NE(msg.find(c.must_hold), std::string::npos) << msg.substr(0, 400);
    // These three checks run for each kind of reply: no script tag, no link and no raw provider
    // object may reach the chat, whichever branch built the message.
    EXPECT_EQ(msg.find("<script"), std::string::npos);
    EXPECT_EQ(msg.find("\"provider\":\"openai\""), std::string::npos);
    EXPECT_EQ(msg.find("<a "), std::string::npos);
    // The 1 MiB answer is bounded before it is gated: a few messages, not hundreds.
    EXPECT_LE(fake_bot_.call_count("sendMessage"), 12u);
    EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
  }
}

TEST_F(AIStatsTest, LongReportCutForTheAiWholeLocally) {
  // A report over 12 000 characters: a history of many trades.
  const fs::path big = root_ / "big.csv";
  std::string csv = "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,exit_kind,quantity\n";
  // Each trade gets a symbol of its own, C1000USDT to C1399USDT, so that the report has many
  // symbols to list.
  for (int i = 0; i < 400; ++i) {
    const std::string sym = "C" + std::to_string(1000 + i) + "USDT";
    // The result is i % 7 - 3 followed by ".5": i = 0 gives -3.5, i = 3 gives 0.5 and i = 6 gives
    // 3.5, a mix of wins and losses.
    csv += sym + ",BUY,2025-03-30T08:00:00+00:00,1.0,2025-03-30T09:00:00+00:00,1.1," + std::to_string(i % 7 - 3) +
           ".5,TP," + std::to_string(i) + ",5m,tp,1\n";
  }
  atomic_write_file(big, csv);
  // Starts from the hooks of SetUp, so the guard, the clock and the prefetch recorder stay in
  // place and only the report source changes.
  AIDialogHooks h = ai_dialog_hooks();
  std::string whole;
  h.statistics_report = [&](int days) {
    // Keeps the very text handed to the handler, so the checks below compare the prompt with what
    // was really given.
    whole = generate_statistics_report("custom", days, big, clock_, std::string("UTC"));
    return whole;
  };
  set_ai_dialog_hooks_for_tests(h);
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer("Коротко.")));
  analyze(7);
  const std::string trimmed = text::trim(whole);
  // Guards the test itself: a report within the limit would not be cut, and the checks below would
  // mean nothing.
  ASSERT_GT(text::utf8_length(trimmed), 12000u);
  // Cyrillic stays unescaped so it can be searched for, and the replace handler keeps dump() from
  // throwing if the text holds broken UTF-8.
  const std::string prompt = last_payload()["messages"].dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_NE(prompt.find("...[cut]"), std::string::npos);
  const std::string tail = trimmed.substr(trimmed.size() - 40);
  // The tail is dumped as JSON to get the same escaping as in the prompt. Starting at 1 skips the
  // opening quote, and 30 characters stop short of the closing one.
  EXPECT_EQ(prompt.find(Json(tail).dump().substr(1, 30)), std::string::npos);
  // The local report holds the whole report (cut only at its own 6000 limit).
  const std::string msg = analysis_text();
  EXPECT_NE(msg.find("7) Полный локальный отчёт статистики торговли."), std::string::npos);
}

TEST_F(AIStatsTest, FailuresAndEmptyReportAndNoGuard) {
  AIDialogHooks h = ai_dialog_hooks();
  h.statistics_report = [](int) -> std::string { throw std::runtime_error("bad <file> & more"); };
  set_ai_dialog_hooks_for_tests(h);
  analyze(3);
  auto texts = sent_texts();
  // A single message shows that collecting comes before the progress reply: if it fails, the user
  // is not told that an analysis has started.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "📈 AI-анализ статистики торговли\n\nНе удалось собрать статистику: <code>bad &lt;file&gt; &amp; more</code>");

  fake_bot_.clear_calls();
  // Blanks and line breaks alone must count as an empty report.
  h.statistics_report = [](int) { return std::string("  \n "); };
  set_ai_dialog_hooks_for_tests(h);
  CONFIG()["ui"]["language"] = "en";
  analyze(3);
  texts = sent_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "📈 AI Trading Statistics Analysis\n\nTrading statistics for the last <b>3</b> days are empty.\n"
                      "Accumulate some trades first, then run the analysis again.");

  fake_bot_.clear_calls();
  // With no report function the handler uses the history file from the hooks again, so it gets as
  // far as the progress reply before it finds no guard.
  h.statistics_report = nullptr;
  h.guard = nullptr;
  set_ai_dialog_hooks_for_tests(h);
  analyze(3);
  texts = sent_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "🤖 Collected trading statistics for the last <b>3</b> days.\nStarting AI analysis...");
  EXPECT_EQ(texts[1], "📈 AI Trading Statistics Analysis\n\nThe GPTGuard AI module is not initialized on the server.");
  // The requests are not cleared in this test, so this covers all three parts: none of them may
  // reach the AI service.
  EXPECT_TRUE(fake_ai_.requests(STATS_CHAT).empty());
  EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
}

TEST_F(AIStatsTest, LongAnswerGoesOutInTagBalancedChunks) {
  // Well above one message, a bold span in every line: each chunk is valid HTML on its own.
  std::string answer = stats_full_answer();
  for (int i = 0; i < 120; ++i)
    answer += "• **Пункт " + std::to_string(i) + "**: сверять planned RR и realized RR с учётом комиссий и стакана.\n";
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(answer)));
  analyze(7);
  const auto calls = fake_bot_.calls("sendMessage");
  ASSERT_GE(calls.size(), 4u);  // progress and at least three chunks
  std::string joined;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string t = calls[i].param("text");
    EXPECT_EQ(calls[i].status, 200);
    EXPECT_EQ(calls[i].param("parse_mode"), "HTML");  // no chunk fell back to plain text
    // The limit is in characters. Cyrillic letters take two bytes in UTF-8, so size() would give a
    // far larger number.
    EXPECT_LE(text::utf8_length(t), long_message::MAX_CHUNK);
    // Equal counts show that a bold span split between two chunks was closed in the first and
    // opened again in the second.
    EXPECT_EQ(count_of(t, "<b>"), count_of(t, "</b>"));
    joined += t;
  }
  EXPECT_NE(joined.find("<b>Пункт 119</b>"), std::string::npos);
  EXPECT_EQ(joined.find("<br"), std::string::npos);
}

TEST_F(AIStatsTest, DeliveryFailuresOfTheAnswer) {
  // The first chunk of the answer (the progress reply is a reply, the answer is not).
  const auto answer_chunk = [](fakes::FakeBotFailure f) { return f.when("reply_to_message_id", ""); };
  struct Case {
    const char* name;
    fakes::FakeBotFailure failure;
    // How many matching sends in a row are refused before the fake accepts them again.
    int times;
    bool delivered;
    std::vector<std::chrono::steady_clock::duration> sleeps;
  };
  // The expected waits are one second longer than the argument of flood(): 4 gives 5 s and 1 gives
  // 2 s. Four refusals use up the first send and three resends, hence three waits and no delivery.
  const std::vector<Case> cases = {
      // Flood control is waited out on the application's clock and the same chunk resent.
      {"flood", answer_chunk(fakes::FakeBotFailure::flood(4)), 1, true, {std::chrono::seconds(5)}},
      // A blocked chat: logged, the handler ends normally and frees the busy mark.
      {"forbidden", answer_chunk(fakes::FakeBotFailure::forbidden()), 1, false, {}},
      {"flood past the resends", answer_chunk(fakes::FakeBotFailure::flood(1)), 4, false,
       {std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::seconds(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_bot_.clear_calls();
    clock_.clear_sleeps();
    fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(stats_full_answer())));
    fake_bot_.fail_next("sendMessage", c.failure, c.times);
    analyze(7);
    const auto calls = fake_bot_.calls("sendMessage");
    ASSERT_GE(calls.size(), 2u);
    std::vector<std::string> delivered;
    for (std::size_t i = 1; i < calls.size(); ++i)
      if (calls[i].status == 200) delivered.push_back(calls[i].param("text"));
    if (c.delivered) {
      // The refused chunk went out once, then the rest; nothing twice.
      ASSERT_FALSE(delivered.empty());
      // calls[1] is the refused send. The first accepted text must equal it, so the chunk was
      // repeated before the next one went out.
      EXPECT_EQ(delivered[0], calls[1].param("text"));
      EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
      std::string joined;
      for (const auto& t : delivered) joined += t;
      EXPECT_NE(joined.find("Наблюдение 29"), std::string::npos);
    } else {
      // In the forbidden case just one send is refused, so a repeat or a further chunk would be
      // accepted and show up here.
      EXPECT_TRUE(delivered.empty());
    }
    // The exact comparison also proves that a blocked chat causes no wait at all.
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
    EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
  }
}

TEST_F(AIStatsTest, BusyLockRefusesSecondAnalysisOfTheUser) {
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer("Коротко.")));
  auto u1 = message_update();
  auto u2 = message_update();
  auto c1 = context();
  auto c2 = context();
  int done = 0;
  // Both handlers are queued before the loop runs, so they overlap. The periods differ, 7 and 30
  // days, which shows that the lock is per user and not per period. The completion handler also
  // counts a run that ended with an exception, so the loop below still finishes.
  asio::co_spawn(io_, _ai_analyze_trade_statistics(u1, c1, 7), [&](std::exception_ptr) { ++done; });
  asio::co_spawn(io_, _ai_analyze_trade_statistics(u2, c2, 30), [&](std::exception_ptr) { ++done; });
  while (done < 2) qb::testing::pump(io_);
  const auto texts = sent_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(AI_BUSY_TEXT)), 1);
  EXPECT_EQ(fake_ai_.requests(STATS_CHAT).size(), 1u);
  EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
  // After the first ends a new analysis runs.
  fake_bot_.clear_calls();
  fake_ai_.script(STATS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer("Коротко.")));
  analyze(30);
  // The requests were not cleared: one is from the first analysis and one from this run.
  EXPECT_EQ(fake_ai_.requests(STATS_CHAT).size(), 2u);
  for (const auto& t : sent_texts()) EXPECT_NE(t, AI_BUSY_TEXT);
}

}  // namespace
}  // namespace qb
