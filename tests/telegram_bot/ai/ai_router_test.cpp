/*
 * Checks how a typed text is routed by the wait flag set in user_data: to a statistics or backtest
 * analysis by days, to a coin analysis, or to a free question for the AI service. RouterTest fills
 * the handler table with recorders, so routing, flag clearing and the busy mark are seen alone;
 * WiredRouterTest installs the dialogs' real handlers and replaces only their history file, clock
 * and prefetch. A test sets a flag, feeds a message, then checks the recorded calls, the sent
 * texts and the flags that remain. Free questions also need a guard, which an earlier /ai builds
 * and binds to the client.
 */
#include "telegram_bot/ai/ai_router.hpp"

#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_dialog_fixture.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"

namespace qb {
namespace {

using namespace qb::testing;
namespace asio = boost::asio;

// The smallest config with the module and its dialog switched on; only the language varies.
std::string router_yaml(const std::string& lang) {
  return "ui:\n"
         "  language: " + lang + "\n"
         "ai_assistant:\n"
         "  enabled: true\n"
         "  dialog:\n"
         "    enabled: true\n";
}

// A full answer that passes the generic gate: its sections, enough lines and length, the topic
// and the market context named.
std::string full_answer() {
  // The first line doubles as a marker: tests look for it in the reply to tell the AI's own answer
  // from the local report.
  std::string out = "Рынок сейчас в боковике.\n";
  for (const char* head : {"Краткий вывод", "Что видно по боту/конфигу", "Что видно по статистике", "Что видно по рынку",
                           "Что рекомендовано"}) {
    out += std::string("**") + head + "**\n";
    for (int i = 0; i < 3; ++i)
      out += "- Риск на сделку стоит держать умеренным, а стакан и ликвидность проверять перед входом, потому что "
             "тонкий рынок усиливает проскальзывание и ложные пробои уровней.\n";
  }
  return out;
}
// Built once and shared by the tests that need an AI answer accepted as it is. A shorter text
// would be replaced by the local report.
const std::string kProse = full_answer();

// Handlers are replaced by recorders that add one line to calls, such as "stats 30", so a test can
// compare both which analysis ran and with what argument.
class RouterTest : public AIDialogTest {
 protected:
  RouterTest() : AIDialogTest(router_yaml("ru")) {
    auto& h = ai_dialog_handlers();
    h.analyze_trade_statistics = [this](telegram::Update&, telegram::Context&, int d) -> asio::awaitable<void> {
      calls.push_back("stats " + std::to_string(d));
      co_return;
    };
    h.analyze_bt_history = [this](telegram::Update&, telegram::Context& ctx, int d) -> asio::awaitable<void> {
      // The busy mark is read while the handler runs. The test could not see it afterwards,
      // because the mark is gone again by the time feed returns.
      calls.push_back("bt " + std::to_string(d) + " busy=" + ctx.user_data.value("ai_busy_task", std::string()));
      // Thrown after the call is recorded, so a test can tell a failed analysis from one that
      // never started.
      if (bt_throws) throw std::runtime_error("analysis failed");
      co_return;
    };
    h.analyze_symbol = [this](telegram::Update&, telegram::Context&, std::string s) -> asio::awaitable<void> {
      calls.push_back("symbol " + s);
      co_return;
    };
  }
  // Kept out of the constructor because some tests need the question handlers to be absent. The
  // "meta" entry in calls shows that the meta was built, and how often.
  void install_question_parts() {
    auto& h = ai_dialog_handlers();
    h.free_question_meta = [this](telegram::Update&, telegram::Context&) -> asio::awaitable<Json> {
      calls.push_back("meta");
      co_return Json{{"bot_context_summary", "ctx"}, {"question_scope", "bot_consulting"}, {"max_tokens", 4200},
                     {"timeout_sec", 210}};
    };
    h.free_question_local_report = [](telegram::Context&, const std::string& q) { return "Локальный разбор: " + q; };
  }
  std::vector<std::string> calls;
  bool bt_throws = false;
};

// The same table is checked twice: first on the parser alone, then through the router, where a
// refused text must keep the wait so that the user can simply try again.
TEST_F(RouterTest, DaysAreWholeNumbersFromOneCappedAtNinety) {
  struct Case {
    const char* text;
    std::optional<int> days;
  };
  // Too large is capped but too small is refused: "120" gives 90, while "0" and "-5" give nothing.
  // The long inputs guard against overflow: thirty digits ending in a 1 after zeros are still 1,
  // and a number too big for an int is 90, not an error.
  const Case cases[] = {{"120", 90},   {" 30 ", 30}, {"+7", 7},         {"0", std::nullopt}, {"-5", std::nullopt},
                        {"abc", std::nullopt}, {"", std::nullopt}, {"7.5", std::nullopt}, {"+", std::nullopt},
                        {"000000000000000000000000000001", 1},
                        {"123456789012345678901234567890", 90}, {"90", 90}, {"1", 1}};
  for (const auto& c : cases) EXPECT_EQ(parse_ai_days(c.text), c.days) << c.text;

  for (const auto& c : cases) {
    calls.clear();
    user_data()[AI_STATS_WAITING_DAYS] = true;
    feed(tg_message(c.text));
    // Three outcomes: a valid number runs the analysis and ends the wait, a non-empty bad text
    // leaves the wait armed and gets the hint, and for the empty text nothing is checked beyond
    // the parser.
    if (c.days) {
      EXPECT_EQ(calls, std::vector<std::string>{"stats " + std::to_string(*c.days)}) << c.text;
      EXPECT_TRUE(set_flags().empty()) << c.text;
    } else if (*c.text) {
      EXPECT_TRUE(calls.empty()) << c.text;
      EXPECT_EQ(set_flags(), std::vector<std::string>{AI_STATS_WAITING_DAYS}) << c.text;
      EXPECT_EQ(last_text("sendMessage"), "Нужно отправить <b>целое число дней</b> от 1 до 90.\nНапример: <b>30</b>");
      EXPECT_EQ(last("sendMessage").param("parse_mode"), "HTML");
    }
  }
}

// Follows the busy mark through a normal run, a failing run and a run refused because another
// request holds it. The first message is not a number, and its hint names 7 as the example where
// the statistics hint names 30.
TEST_F(RouterTest, BacktestDaysHoldTheBusyMarkWhileTheAnalysisRuns) {
  user_data()[AI_BT_WAITING_DAYS] = true;
  feed(tg_message("abc"));
  EXPECT_EQ(last_text("sendMessage"), "Нужно отправить <b>целое число дней</b> от 1 до 90.\nНапример: <b>7</b>");
  // The wait was not set again after "abc", so this also shows that the bad text kept it.
  feed(tg_message("120"));
  // The mark names the task, the chat and the days after capping: "120" from chat 555 gives
  // bt:555:90.
  EXPECT_EQ(calls, std::vector<std::string>{"bt 90 busy=bt:555:90"});
  EXPECT_FALSE(user_data().contains("ai_busy_task"));

  // Released when the analysis fails too.
  bt_throws = true;
  user_data()[AI_BT_WAITING_DAYS] = true;
  feed(tg_message("7"));  // the error goes to the error handler
  EXPECT_EQ(calls.back(), "bt 7 busy=bt:555:7");
  EXPECT_FALSE(user_data().contains("ai_busy_task"));

  // Another request running: the busy answer, no analysis, the wait stays cleared.
  calls.clear();
  user_data()["ai_busy_task"] = "stats:555";
  user_data()[AI_BT_WAITING_DAYS] = true;
  feed(tg_message("7"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(last_text("sendMessage"), "🤖 AI уже выполняет предыдущий запрос. Дождитесь завершения текущего анализа.");
  EXPECT_TRUE(set_flags().empty());
  // The mark belongs to the other request. Clearing it here would let a further analysis start
  // beside the one still running.
  EXPECT_EQ(user_data()["ai_busy_task"], "stats:555");
}

TEST_F(RouterTest, CoinTextIsNormalisedOrTheWaitIsArmedAgain) {
  // Case, spaces and the slash are dropped and USDT is added if missing. Nothing usable, 15
  // letters without the suffix, or an overlong name ending in USDT give an empty string. Letters
  // outside the Latin alphabet are dropped too, so "солusdt" shrinks to USDT.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"btc", "BTCUSDT"}, {" eth/usdt ", "ETHUSDT"}, {"1000pepe", "1000PEPEUSDT"}, {"@@@", ""},
      {"ABCDEFGHIJKLMNO", ""}, {"ABCDEFGHIJKLMNOPQRUSDT", ""}, {"солusdt", "USDT"}};
  for (const auto& [in, out] : forms) EXPECT_EQ(ai_symbol_form(Json(in)), out) << in;

  user_data()[AI_SYMBOL_WAITING_MANUAL] = true;
  feed(tg_message("@@@"));
  // The bad text arms the wait again, so the "btc" sent next is still taken as a coin without
  // another press.
  EXPECT_EQ(set_flags(), std::vector<std::string>{AI_SYMBOL_WAITING_MANUAL});
  EXPECT_EQ(last_text("sendMessage"), "Нужно отправить символ монеты в формате <b>BTCUSDT</b> или просто <b>BTC</b>.");
  feed(tg_message("btc"));
  EXPECT_EQ(calls, std::vector<std::string>{"symbol BTCUSDT"});
  EXPECT_TRUE(set_flags().empty());
}

// Two quiet cases: ordinary chat with no wait armed must not be answered, and an armed wait whose
// analysis is missing must say so and end, not stay armed for the next text.
TEST_F(RouterTest, TextWithoutAWaitGetsNoAnswerAndUnbuiltAnalysesSayNotAvailable) {
  feed(tg_message("hello"));
  EXPECT_EQ(fake.call_count("sendMessage"), 0u);
  // An empty table takes away the recorders set by the constructor.
  ai_dialog_handlers() = AIDialogHandlers{};
  for (const char* flag : {AI_STATS_WAITING_DAYS, AI_BT_WAITING_DAYS, AI_SYMBOL_WAITING_MANUAL, AI_WAITING_QUESTION}) {
    user_data()[flag] = true;
    // The input has to be valid for its wait, or the format hint would come before the missing
    // handler is noticed: a coin for the coin wait, while "7" serves both day waits and the
    // question. The flag is turned into a std::string so that the text is compared and not the
    // pointer.
    feed(tg_message(std::string(flag) == AI_SYMBOL_WAITING_MANUAL ? "btc" : "7"));
    EXPECT_EQ(last_text("sendMessage"), "🤖 Этот раздел AI пока недоступен.") << flag;
    EXPECT_TRUE(set_flags().empty()) << flag;
  }
  EXPECT_EQ(ai_fake.requests(fakes::FakeAIService::CHAT_PATH).size(), 0u);
}

// Follows one question through the whole path and then the three ways it can be turned away:
// another request is busy, the text is blank, or there is no guard. The number of AI requests must
// stay at one throughout.
TEST_F(RouterTest, FreeQuestionEndToEnd) {
  install_question_parts();
  feed(tg_message("/ai"));  // builds and binds the guard
  // Removes the menu message that /ai sent, so that the calls counted below belong to the question
  // alone.
  fake.clear_calls();
  ai_fake.script(fakes::FakeAIService::CHAT_PATH, fakes::FakeAIReply::json(ai_reply(kProse)));
  user_data()[AI_WAITING_QUESTION] = true;
  feed(tg_message("  Что с рынком?  "));
  // The answer needs a round trip to the fake AI service, so the loop is pumped until both the
  // progress note and the reply are there. The ASSERT also protects the indexing of sent[1].
  ASSERT_TRUE(run_until([&] { return fake.call_count("sendMessage") >= 2; }));
  const auto sent = fake.calls("sendMessage");
  EXPECT_EQ(sent[0].param("text"), "🤖 Думаю над ответом...");
  const std::string reply = sent[1].param("text");
  EXPECT_EQ(sent[1].param("parse_mode"), "HTML");
  EXPECT_EQ(reply.rfind("<b>🤖 Ответ АИ</b>\n\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Рынок сейчас в боковике."), std::string::npos) << reply;
  // Telegram's HTML mode knows no br tag and refuses a message that contains one, so line breaks
  // must already be plain newlines.
  EXPECT_EQ(reply.find("<br"), std::string::npos) << reply;
  EXPECT_FALSE(user_data().contains("ai_busy_task"));
  EXPECT_TRUE(set_flags().empty());
  const auto reqs = ai_fake.requests(fakes::FakeAIService::CHAT_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].raw_body.find("Что с рынком?"), std::string::npos);
  // The meta was built exactly once, and no other analysis was started by the question.
  EXPECT_EQ(calls, std::vector<std::string>{"meta"});

  // Busy: the question is dropped and not asked.
  user_data()["ai_busy_task"] = "stats:555";
  user_data()[AI_WAITING_QUESTION] = true;
  feed(tg_message("Ещё вопрос"));
  EXPECT_EQ(last_text("sendMessage"), "🤖 AI уже выполняет предыдущий запрос. Дождитесь завершения текущего анализа.");
  EXPECT_EQ(ai_fake.requests(fakes::FakeAIService::CHAT_PATH).size(), 1u);
  EXPECT_TRUE(set_flags().empty());
  user_data().erase("ai_busy_task");

  // An empty question and a missing guard are answered without asking.
  user_data()[AI_WAITING_QUESTION] = true;
  // Only spaces: after trimming nothing is left to ask, and the wait is not used to ask again; the
  // user is sent back to /ai.
  feed(tg_message("   "));
  EXPECT_EQ(last_text("sendMessage"), "Вопрос пустой. Попробуй ещё раз через /ai.");
  // Both steps are needed: the reset drops the guard built earlier, and the unreadable timeout
  // keeps a new one from being built in its place.
  reset_gpt_guard_for_tests();
  CONFIG()["ai_assistant"]["request_timeout_sec"] = "lots";
  user_data()[AI_WAITING_QUESTION] = true;
  feed(tg_message("Вопрос"));
  EXPECT_EQ(last_text("sendMessage"), "AI-модуль недоступен на сервере (GPTGuard не инициализирован).");
  EXPECT_EQ(ai_fake.requests(fakes::FakeAIService::CHAT_PATH).size(), 1u);
}

// With a long-report sender installed the reply goes through it. If it throws, the reply must
// still reach the user as a direct message, so a finished answer is not lost.
TEST_F(RouterTest, FreeQuestionGoesThroughTheLongSenderAndFallsBackToADirectReply) {
  install_question_parts();
  std::vector<std::string> run_ids;
  bool fail = false;
  ai_dialog_handlers().send_long_report = [&](telegram::Context& ctx, int64_t chat, std::string html,
                                              std::string run_id) -> asio::awaitable<void> {
    // Recorded before the possible throw, so the list below has an entry for the failing round as
    // well.
    run_ids.push_back(run_id);
    if (fail) throw std::runtime_error("send failed");
    telegram::SendMessageOptions o;
    o.parse_mode = "HTML";
    // As the real sender does: Telegram's HTML has no line-break tag.
    co_await ctx.bot.send_message(chat, "[long] " + ai_html_line_breaks(std::move(html)), o);
  };
  feed(tg_message("/ai"));
  // The first round sends normally and its text carries the "[long]" prefix. In the second the
  // sender throws, and the missing prefix proves that the text came by the direct way.
  for (bool f : {false, true}) {
    fail = f;
    fake.clear_calls();
    ai_fake.script(fakes::FakeAIService::CHAT_PATH, fakes::FakeAIReply::json(ai_reply(kProse)));
    user_data()[AI_WAITING_QUESTION] = true;
    feed(tg_message("Вопрос"));
    ASSERT_TRUE(run_until([&] { return fake.call_count("sendMessage") >= 2; }));
    const std::string text = last_text("sendMessage");
    EXPECT_EQ(text.rfind(f ? "<b>🤖 Ответ АИ</b>" : "[long] <b>🤖 Ответ АИ</b>", 0), 0u) << text;
  }
  // The id is made of a fixed prefix, the chat id and a time in seconds. Both rounds give the same
  // one, so it does not tell apart two questions of one chat at the same moment.
  EXPECT_EQ(run_ids, (std::vector<std::string>{"ai_free_555_1741791600", "ai_free_555_1741791600"}));
}

// Checks the reply builder without the bot: a good answer is shown as it is, a poor one is
// replaced by or completed with the local report, and a failure shows its text or a default
// sentence.
TEST_F(RouterTest, FreeQuestionReplyTable) {
  struct Case {
    const char* name;
    bool ok;
    std::string answer;
    std::string lang;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::string footer_start = "\n\n<i>";
  // A bare JSON decision is no answer for a reader, so its fields must not appear. The text of a
  // failure is escaped, so its own b tags show as characters and cannot break the message. Blank
  // text counts as missing although the call succeeded.
  const Case cases[] = {
      {"full answer passes", true, kProse, "ru", {"<b>🤖 Ответ АИ</b>\n\nРынок сейчас в боковике."}, {"Локальный разбор"}},
      {"only a machine object fails the gate", true, "{\"decision\": \"approve\", \"confidence\": 0.7}", "ru",
       {"AI вернул слишком краткий или неполный ответ. Ниже расширенный локальный разбор по данным бота.",
        "Локальный разбор: Q"},
       {"confidence"}},
      {"failure shown escaped", false, "<b>quota</b> & co", "ru", {"\n\n&lt;b&gt;quota&lt;/b&gt; &amp; co\n\n"}, {"<b>quota"}},
      {"failure without text", false, "", "en", {"<b>🤖 AI Answer</b>\n\nAI could not formulate an answer.\n\n"}, {}},
      {"success without text is completed locally", true, "   ", "ru", {"Локальный разбор: Q"}, {}},
      {"short answer in English", true, "Ok.", "en",
       {"AI returned a too-short or incomplete answer. Below is an expanded local analysis based on bot data."}, {}},
  };
  for (const auto& c : cases) {
    DialogAnswer a;
    a.ok = c.ok;
    a.reason = c.ok ? "ok" : "ai_error";
    a.answer = c.answer;
    a.provider_outputs = Json{{"openai", {{"status", "ok"}}}};
    // The local report is passed as a function, so it can be made only when needed; here it
    // returns a fixed text that is easy to find in the reply.
    const std::string r = ai_free_question_reply(a, [] { return std::string("Локальный разбор: Q"); }, c.lang);
    for (const auto& s : c.has) EXPECT_NE(r.find(s), std::string::npos) << c.name << "\n" << r;
    for (const auto& s : c.lacks) EXPECT_EQ(r.find(s), std::string::npos) << c.name << "\n" << r;
    // The expected footer comes from the same builder and the same answer, so the check covers its
    // presence in each row, not its wording.
    EXPECT_NE(r.find(_build_ai_response_footer_html(&a)), std::string::npos) << c.name;
  }
}

// The table as the bot installs it: the statistics analysis, the free question's meta and local
// report, the symbol form and the busy mark are the dialogs' own.
class WiredRouterTest : public AIDialogTest {
 protected:
  // The handlers and hooks must be in place before /ai, and the calls are cleared last so that
  // tests count only their own messages. The hooks fix the trade history, the clock and the time
  // zone, and the prefetch only records the list it is given.
  WiredRouterTest() : AIDialogTest(router_yaml("ru")) {
    install_ai_dialog_handlers();
    AIDialogHooks hooks;
    hooks.statistics.history_path = std::filesystem::path(QB_TEST_DATA_DIR) / "statistics" / "report_small.csv";
    hooks.statistics.clock = &stats_clock;
    hooks.statistics.tz = "UTC";
    hooks.prefetch = [this](telegram::Context&, std::vector<std::string> micro) -> asio::awaitable<void> {
      prefetched.push_back(std::move(micro));
      co_return;
    };
    set_ai_dialog_hooks_for_tests(hooks);
    feed(tg_message("/ai"));  // builds and binds the guard
    fake.clear_calls();
  }
  // The hooks hold this and the address of stats_clock. They are global, so they must be emptied
  // before the fixture goes away, or a later test would call into a destroyed object.
  ~WiredRouterTest() override { set_ai_dialog_hooks_for_tests({}); }

  // 2025-03-31 00:00 UTC: the fixture's trades lie within the last 7 days.
  ManualClock stats_clock{std::chrono::system_clock::time_point{std::chrono::seconds{1743379200}}};
  std::vector<std::vector<std::string>> prefetched;
};

// Checks that the entries are set and then runs one of them, since a filled entry alone does not
// show that the router reaches the real analysis.
TEST_F(WiredRouterTest, InstalledTableHoldsEveryAnalysis) {
  const AIDialogHandlers& h = ai_dialog_handlers();
  EXPECT_TRUE(h.analyze_trade_statistics && h.symbol_picker_text && h.symbol_picker_markup && h.normalize_symbol &&
              h.free_question_meta && h.free_question_local_report && h.try_acquire_busy && h.release_busy &&
              h.universe_search);
  EXPECT_TRUE(h.analyze_bt_history && h.analyze_symbol);
  // The backtest days run the backtest analysis (no runs stored here).
  user_data()[AI_BT_WAITING_DAYS] = true;
  feed(tg_message("7"));
  EXPECT_EQ(last_text("sendMessage").find("🤖 Этот раздел AI пока недоступен."), std::string::npos);
  // The text about no backtest found can only come from the analysis itself, so it proves that the
  // days got there. The busy mark has to be free again even though there was nothing to analyse.
  EXPECT_NE(last_text("sendMessage").find("не найдено ни одного бэктеста"), std::string::npos);
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));
}

// Runs the real statistics analysis from the typed days to the AI request, over the small trade
// history set in the hooks.
TEST_F(WiredRouterTest, StatisticsDaysRunTheStatisticsAnalysis) {
  ai_fake.script(fakes::FakeAIService::CHAT_PATH,
                 fakes::FakeAIReply::json(fakes::FakeAIService::dialog_answer("Всё хорошо, торгуйте дальше.")));
  user_data()[AI_STATS_WAITING_DAYS] = true;
  feed(tg_message("7"));
  ASSERT_TRUE(run_until([&] { return fake.call_count("sendMessage") >= 2; }));
  const auto sent = fake.calls("sendMessage");
  EXPECT_EQ(sent[0].param("text"), "🤖 Собрал статистику торговли за последние <b>7</b> дн.\nНачинаю AI-анализ...");
  // The report may be split over several messages, so the parts after the progress note are joined
  // before the search; a heading could be in any of them.
  std::string analysis;
  for (std::size_t i = 1; i < sent.size(); ++i) analysis += sent[i].param("text");
  EXPECT_NE(analysis.find("7) Полный локальный отчёт статистики торговли."), std::string::npos) << analysis;
  EXPECT_EQ(analysis.find("<br"), std::string::npos) << analysis;
  const auto reqs = ai_fake.requests(fakes::FakeAIService::CHAT_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body["payload"]["task_type"], "stats_analysis");
  EXPECT_NE(reqs[0].body["payload"]["messages"].dump().find("BTCUSDT"), std::string::npos);
  // One refresh of the caches for each analysis; a second one would repeat the work for the same
  // report.
  EXPECT_EQ(prefetched.size(), 1u);
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));
  EXPECT_TRUE(set_flags().empty());
}

// The scripted "Ok." is too short to pass the gate, which forces the reply to use the dialogs' own
// local report; its first heading is then looked for.
TEST_F(WiredRouterTest, FreeQuestionUsesTheDialogMetaAndTheLocalReport) {
  ai_fake.script(fakes::FakeAIService::CHAT_PATH, fakes::FakeAIReply::json(ai_reply("Ok.")));
  user_data()[AI_WAITING_QUESTION] = true;
  feed(tg_message("Как поднять профит?"));
  ASSERT_TRUE(run_until([&] { return fake.call_count("sendMessage") >= 2; }));
  std::string reply;
  for (const auto& c : fake.calls("sendMessage")) reply += c.param("text");
  EXPECT_NE(reply.find("AI вернул слишком краткий или неполный ответ. Ниже расширенный локальный разбор по данным бота."),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("1) Краткий вывод по вопросу."), std::string::npos) << reply;
  EXPECT_EQ(reply.find("<br"), std::string::npos) << reply;  // the long sender gives line breaks
  EXPECT_EQ(prefetched.size(), 1u);  // the caches were refreshed before the meta was built
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));

  // A context put together by hand on the same app and user data, so that the meta builder can be
  // called directly and its fields compared, which the recorded AI request would not show as
  // clearly.
  telegram::Context ctx{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
  const Json meta = _build_ai_free_question_meta(ctx);
  for (const char* k : {"bot_context_summary", "verified_facts_summary", "stats_summary", "market_context_summary"})
    EXPECT_TRUE(meta.contains(k) && meta[k].is_string()) << k;
  // Compared with the summary built from the same hooks, so the meta must use the test's history
  // and clock and not the defaults.
  EXPECT_EQ(meta["stats_summary"], _build_ai_statistics_context_summary(ai_dialog_hooks().statistics));
  EXPECT_EQ(meta["question_scope"], "bot_consulting");
  EXPECT_EQ(meta["max_tokens"], 4200);
  EXPECT_EQ(meta["timeout_sec"], 210);
}

// Only the coin analysis is replaced here. Normalising and the busy check remain the installed
// ones, and the router's ai_symbol_form must give the same result as the dialogs' own function.
TEST_F(WiredRouterTest, CoinFormAndBusyMarkAreTheDialogsOwn) {
  std::vector<std::string> seen;
  ai_dialog_handlers().analyze_symbol = [&](telegram::Update&, telegram::Context&, std::string s) -> asio::awaitable<void> {
    seen.push_back(s);
    co_return;
  };
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{" eth/usdt ", "ETHUSDT"}, {"1000pepe", "1000PEPEUSDT"}}) {
    EXPECT_EQ(ai_symbol_form(Json(in)), _normalize_ai_symbol_input(in)) << in;
    user_data()[AI_SYMBOL_WAITING_MANUAL] = true;
    feed(tg_message(in));
    EXPECT_EQ(seen.back(), out);
  }

  // The busy answer replies to the user's message.
  user_data()[AI_BUSY_KEY] = "stats:555";
  user_data()[AI_WAITING_QUESTION] = true;
  feed(tg_message("Вопрос"));
  EXPECT_EQ(last_text("sendMessage"), AI_BUSY_TEXT);
  EXPECT_TRUE(last("sendMessage").has("reply_to_message_id"));
  EXPECT_EQ(ai_fake.requests(fakes::FakeAIService::CHAT_PATH).size(), 0u);
  // The refused question must leave the mark of the running request as it was, or the next
  // question would get past the busy check too early.
  EXPECT_EQ(user_data()[AI_BUSY_KEY], "stats:555");
}

}  // namespace
}  // namespace qb
