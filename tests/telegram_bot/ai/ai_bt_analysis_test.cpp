// The AI backtest-history analysis through the text router, the real guard and AI service client
// (fake AI service), the fake exchange's symbol list and the fake Bot API: runs from the bot's
// history store and the history file, the shortlist records and the apply button.
#include "telegram_bot/ai/ai_bt_analysis.hpp"

#include "accounting/statistics.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/ai/ai_dialog_fixture.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"

#include <fmt/format.h>

namespace qb {
namespace {

using namespace qb::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using fakes::CannedDialog;
using fakes::FakeAIReply;
using fakes::FakeAIService;

// Drives the backtest analysis from the chat side and checks what is sent, asked and stored. A
// test puts runs into the bot's in-memory store, the history file or both, scripts the AI's reply
// and then sends a number of days as a text message. Replies land in `fake`, requests in
// `ai_fake`, and the outcome in the user's data as two records behind the apply button. Two tests
// call the run collector and the record builder directly instead. The reply has to be scripted
// before the message is fed, and the call log cleared between rounds, because the checks read the
// log from its first entry.
constexpr const char* CHAT = FakeAIService::CHAT_PATH;

// A run of the history: started on 2025-03-01 plus `hour` hours, its own start date in the summary.
Json bt_run(const std::string& id, int hour, const std::string& marker = "memory") {
  // The hour feeds both dates, so a prompt line can be traced to its run: 25 gives start_date
  // 2025-01-26 and run_started_at 2025-03-02T01:00:00.
  Json run = {{"run_id", id},
              {"start_date", fmt::format("2025-01-{:02d}", hour % 28 + 1)},
              {"end_date", "2025-02-01"},
              {"marker", marker},
              {"summary", {{"total_pnl_usd", 1.5}, {"total_trades", 3}}},
              {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", 1.5}, {"profit_factor", 1.2},
                                            {"win_rate_pct", 55}, {"trades_total", 3}}})}};
  // A negative hour leaves the start time out, which is how a test gets an undated run.
  if (hour >= 0) run["run_started_at"] = fmt::format("2025-03-{:02d}T{:02d}:00:00", 1 + hour / 24, hour % 24);
  return run;
}

// A full answer for the backtest gate: headings, metric words, enough lines and length.
std::string bt_answer() {
  std::string s;
  // Five headings with two bullets each make fifteen lines. The text has to pass the gate, or the
  // tests would see the local analysis in its place.
  for (const char* h : {"Краткий вывод", "Символы", "Метрики", "Что пересмотреть", "Нужен дополнительный БТ"}) {
    s += std::string("**") + h + "**\n";
    for (int i = 0; i < 2; ++i)
      s += "- BTCUSDT держит avg_pf выше единицы, winrate около 55%, trades стабильны по всем runs, pnl положительный "
           "на всём окне, поэтому символ остаётся в основном списке без изменения риска.\n";
  }
  return s;
}

// One input with the awkward cases together: lower-case and padded names, a name that holds a line
// break once the JSON is parsed, a path, a tag, an unlisted coin and a per-coin value that is not
// an object. BTCUSDT stands in both main and exclude. The expected groups and the count of dropped
// names below depend on this exact content.
const char* const kShortlist =
    "{\"main\": [\"btcusdt\", \"ETHUSDT\", \"BTCUSDT\\nETHUSDT\"], \"caution\": [\"SOLUSDT\", \"../../MODELS/XUSDT\"], "
    "\"exclude\": [\"XRPUSDT\", \" btcusdt \", \"<b>FOOUSDT\"], \"risk_profile\": {\"base_risk_pct\": 0.5}, "
    "\"per_symbol\": {\"BTCUSDT\": {\"risk\": \"low\"}, \"DOGEUSDT\": {\"risk\": \"high\"}, \"SOLUSDT\": \"x\"}}";

// Leaves every test with a built guard, a known symbol list and an empty call log, so the first
// sendMessage a test reads belongs to the analysis.
class BtAnalysisTest : public AIDialogTest {
 protected:
  explicit BtAnalysisTest(const std::string& lang = "ru") : AIDialogTest(ai_dialog_yaml(lang)) {
    install_ai_dialog_handlers();
    AIDialogHooks hooks;
    // Stands in for the market refresh: it only notes the symbols asked for, so a test can count
    // the refreshes without any being made.
    hooks.prefetch = [this](telegram::Context&, std::vector<std::string> micro) -> asio::awaitable<void> {
      prefetched.push_back(std::move(micro));
      co_return;
    };
    set_ai_dialog_hooks_for_tests(hooks);
    // The AI's names are checked against this list, and with no list at all none of them is kept.
    exchange_up();  // lists BTCUSDT, ETHUSDT, SOLUSDT and XRPUSDT
    feed(tg_message("/ai"));  // builds and binds the guard
    // Drops the replies to /ai, which would otherwise shift the index of the first analysis
    // message.
    fake.clear_calls();
  }
  // The hooks outlive the fixture unless reset, and the recorder captures `this`.
  ~BtAnalysisTest() override { set_ai_dialog_hooks_for_tests({}); }

  // The store is keyed by the chat id as text. Assigning replaces what was there, so a test can
  // swap its runs halfway.
  void memory_runs(Json runs) { bt_history_store(app->bot_data())->assign(Json{{"555", std::move(runs)}}); }
  // Writes the document as given, so a test can pass the form keyed by chat or a bare list.
  void file_runs(const Json& doc) {
    fs::create_directories(backtest_history_path().parent_path());
    atomic_write_file(backtest_history_path(), doc.dump());
  }
  // Sets the waiting mark by hand, without going through the menu, so that the next text message
  // is read as the number of days.
  void analyze(const std::string& days = "30") {
    user_data()[AI_BT_WAITING_DAYS] = true;
    feed(tg_message(days));
  }
  // Joins the messages since the last clear, so a search does not depend on which message carries
  // the text.
  std::string analysis_text() {
    std::string s;
    for (const auto& c : fake.calls("sendMessage")) s += c.param("text") + "\n";
    return s;
  }
  bool has_record(const char* key) { return user_data().contains(key); }
  // Plants the records of an earlier analysis. Without them a check that records are absent could
  // not tell removal from never having been written.
  void set_earlier_records() {
    user_data()["ai_bt_last_reco"] = Json{{"symbols", {{"main", {"BTCUSDT"}}}}, {"source", "backtest_ai"}};
    user_data()["bt_ai_recommendations"] = Json{{"groups", {{"main", {"BTCUSDT"}}}}};
  }
  // Collects the buttons of all sent messages, so an empty result means that no message offered
  // one.
  std::vector<std::string> callbacks() {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("sendMessage"))
      if (c.has("reply_markup"))
        for (const auto& b : keyboard_buttons(c.params["reply_markup"])) out.push_back(b.value("callback_data", ""));
    return out;
  }

  std::vector<std::vector<std::string>> prefetched;
};

class BtAnalysisEnTest : public BtAnalysisTest {
 protected:
  BtAnalysisEnTest() : BtAnalysisTest("en") {}
};

// Calls the collector directly with a fixed time. It covers merging the two sources, dropping
// duplicates, the window, the order and the limit.
TEST_F(BtAnalysisTest, RunsFromMemoryAndFileWindowedOnceEachLatestTen) {
  Json memory = Json::array();
  // Hours 1 to 20 all fall on 2025-03-01, m01 at 01:00 and m20 at 20:00.
  for (int i = 1; i <= 20; ++i) memory.push_back(bt_run(fmt::format("m{:02d}", i), i));
  memory.push_back(7);  // not a mapping
  memory_runs(memory);
  // "m05" repeats a memory run under another marker, which shows later which copy won.
  Json file_list = Json::array({bt_run("m05", 5, "file"), bt_run("undated", -1, "file"),
                                bt_run("old", 0, "file"), Json("x")});
  // Moves this run out of the 30-day window; its index follows the order of the list above.
  file_list[2]["run_started_at"] = "2024-01-01T00:00:00";
  // These cross midnight: f23 is at 23:00 on March 1, f24 at 00:00 and f25 at 01:00 on March 2.
  for (int i = 21; i <= 25; ++i) file_list.push_back(bt_run(fmt::format("f{:02d}", i), i, "file"));
  // Uses the other field names, id and run_ts, and a time with an offset.
  file_list.push_back(Json{{"id", "zoned"}, {"run_ts", "2025-03-02T03:30:00+03:00"}});  // 00:30 UTC
  // The run under 777 belongs to another chat and must not appear.
  file_runs(Json{{"555", file_list}, {"777", Json::array({bt_run("other", 3)})}});
  const auto now = *parse_utc_time("2025-03-12T15:00:00Z");
  const fs::path path = backtest_history_path();

  // A limit of 100 is above the number of runs, so only the window and the merging decide. 20 from
  // memory, "undated", f21 to f25 and "zoned" make 27.
  const Json all = _ai_collect_bt_history_runs(app->bot_data(), MAIN_CHAT, 30, now, path, 100);
  std::vector<std::string> ids;
  for (const auto& r : all) ids.push_back(r.value("run_id", r.value("id", std::string())));
  // The undated run first (inside every window), the old one dropped, "m05" in its memory form.
  ASSERT_EQ(ids.size(), 27u);
  EXPECT_EQ(ids.front(), "undated");
  EXPECT_EQ(ids[1], "m01");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "m05"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "old"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "other"), 0);
  for (const auto& r : all) {
    if (r.value("run_id", "") == "m05") {
      EXPECT_EQ(r["marker"], "memory");
    }
  }

  // Without a limit argument ten runs come back: m17 to m20, f21 to f25 and "zoned".
  const Json latest = _ai_collect_bt_history_runs(app->bot_data(), MAIN_CHAT, 30, now, path);
  ASSERT_EQ(latest.size(), 10u);
  EXPECT_EQ(latest.front()["run_id"], "m17");
  // "zoned" comes after f25 although its instant, 00:30 UTC, is before f25's 01:00. The expected
  // order is therefore not that of the UTC instants.
  EXPECT_EQ(latest.back()["id"], "zoned");

  // A one-day window keeps the undated run and the runs of its last day only.
  const Json day = _ai_collect_bt_history_runs(app->bot_data(), MAIN_CHAT, 1, *parse_utc_time("2025-03-02T12:00:00Z"),
                                               path, 100);
  ids.clear();
  for (const auto& r : day) ids.push_back(r.value("run_id", r.value("id", std::string())));
  // The window opens at 12:00 on March 1 and includes its edge: m12, started exactly then, stays
  // and m11 goes.
  EXPECT_EQ(ids, (std::vector<std::string>{"undated", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19", "m20", "f21",
                                           "f22", "f23", "f24", "f25", "zoned"}));

  // A bare list in the file gives all its entries; an unreadable file gives none.
  file_runs(Json::array({bt_run("bare", 30, "file")}));
  // An empty data map has no memory store, so the single run can only come from the file.
  EXPECT_EQ(_ai_collect_bt_history_runs(telegram::DataMap{}, MAIN_CHAT, 30, now, path).size(), 1u);
  atomic_write_file(path, "{not json");
  // The broken file costs only its own runs; the twenty from memory still come back.
  EXPECT_EQ(_ai_collect_bt_history_runs(app->bot_data(), MAIN_CHAT, 30, now, path, 100).size(), 20u);
}

// Follows one good answer the whole way: messages, AI request, both records, the offer and the
// press of its button.
TEST_F(BtAnalysisTest, ShortlistStoredButtonShownJsonNeverShown) {
  Json memory = Json::array();
  for (int i = 1; i <= 20; ++i) memory.push_back(bt_run(fmt::format("m{:02d}", i), i));
  memory_runs(memory);
  // m20 is in both places, so 25 distinct runs remain and the latest ten are m16 to m20 and f21 to
  // f25.
  Json file_list = Json::array({bt_run("m20", 20, "file")});
  for (int i = 21; i <= 25; ++i) file_list.push_back(bt_run(fmt::format("f{:02d}", i), i, "file"));
  file_runs(Json{{"555", file_list}});
  // The shortlist follows the prose in the same answer, so it has to be cut out before the text is
  // shown.
  ai_fake.script(CHAT, FakeAIReply::json(ai_reply(bt_answer() + "\n" + kShortlist)));
  analyze("30");

  const auto sent = fake.calls("sendMessage");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].param("text"), "🤖 Собрал данные по бэктестам за последние <b>30</b> дн.\nНачинаю AI-анализ...");
  const std::string all = analysis_text();
  EXPECT_NE(all.find("📊 AI-анализ бэктестов\n\n<b>Краткий вывод</b>"), std::string::npos) << all;
  // Even a lone brace would mean that part of the shortlist reached the chat.
  for (const char* json_part : {"\"main\"", "risk_profile", "per_symbol", "{"})
    EXPECT_EQ(all.find(json_part), std::string::npos) << json_part;
  EXPECT_EQ(all.find("<br"), std::string::npos);

  // The ten latest runs went to the AI, a run in both places once.
  const auto reqs = ai_fake.requests(CHAT);
  ASSERT_EQ(reqs.size(), 1u);
  const Json p = reqs[0].body["payload"];
  EXPECT_EQ(p["task_type"], "backtest_analysis");
  EXPECT_EQ(p["max_tokens"], 4000);
  EXPECT_GE(p["timeout_sec"].get<double>(), 210.0);  // a heavy backtest analysis
  const std::string messages = p["messages"].dump();
  EXPECT_NE(messages.find("Проанализируй историю бэктестов стратегии за последние 30 дней"), std::string::npos);
  // The tenth line is the newest run, f25, whose start date comes from 25 % 28 + 1 = 26.
  EXPECT_NE(messages.find("10. 2025-01-26 -> 2025-02-01"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("11. 2025-"), std::string::npos);
  EXPECT_EQ(prefetched.size(), 1u);

  // Both records, the AI's symbols checked against the exchange's list.
  const Json& last = user_data()["ai_bt_last_reco"];
  EXPECT_EQ(last["symbols"]["main"], Json::array({"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(last["symbols"]["caution"], Json::array({"SOLUSDT"}));
  // " btcusdt " is trimmed and upper-cased before the check, and the order of the AI's list is
  // kept.
  EXPECT_EQ(last["symbols"]["exclude"], Json::array({"XRPUSDT", "BTCUSDT"}));
  EXPECT_EQ(last["symbols"]["risk_profile"], Json({{"base_risk_pct", 0.5}}));
  // This record keeps per-coin values as they came, even the plain "x", and loses only the
  // unlisted DOGEUSDT.
  EXPECT_EQ(last["symbols"]["per_symbol"], Json({{"BTCUSDT", {{"risk", "low"}}}, {"SOLUSDT", "x"}}));
  EXPECT_EQ(last["days"], 30);
  EXPECT_EQ(last["source"], "backtest_ai");
  Json ids = Json::array();
  for (int i = 16; i <= 20; ++i) ids.push_back(fmt::format("m{:02d}", i));
  for (int i = 21; i <= 25; ++i) ids.push_back(fmt::format("f{:02d}", i));
  EXPECT_EQ(last["run_ids"], ids);
  const Json& reco = user_data()["bt_ai_recommendations"];
  EXPECT_EQ(reco["groups"], Json({{"main", {"BTCUSDT", "ETHUSDT"}}, {"caution", {"SOLUSDT"}}, {"exclude", {"XRPUSDT", "BTCUSDT"}}}));
  // Listed under main and exclude: "trade".
  EXPECT_EQ(reco["per_symbol"], Json({{"BTCUSDT", {{"category", "trade"}, {"risk", "low"}, {"filters", "medium"}}}}));
  EXPECT_EQ(reco["run_ids"], ids);
  EXPECT_EQ(reco["days"], 30);
  EXPECT_EQ(reco["created_at"], "2025-03-12T15:00:00");
  EXPECT_TRUE(reco["raw_json"].is_object());

  // The offer with its button names the symbols that were left out, escaped.
  const std::string offer = sent.back().param("text");
  // A result of 0 from rfind with position 0 means that the text starts with the phrase.
  EXPECT_EQ(offer.rfind("Могу применить рекомендации AI к торговому списку монет (будут использованы группы main / "
                        "caution / exclude и профиль риска).",
                        0),
            0u)
      << offer;
  // The line break inside a name is shown as a backslash and an n, and the tag is escaped because
  // the message is HTML.
  for (const char* shown : {"'../../MODELS/XUSDT'", "'&lt;b&gt;FOOUSDT'", "'DOGEUSDT'", "'BTCUSDT\\nETHUSDT'"})
    EXPECT_NE(offer.find(shown), std::string::npos) << shown << "\n" << offer;
  EXPECT_EQ(offer.find("<b>FOO"), std::string::npos);
  EXPECT_EQ(button_texts("sendMessage"), std::vector<std::string>{"⚙️ Применить рекомендации AI"});
  EXPECT_EQ(button_data("sendMessage"), std::vector<std::string>{"ai_bt_apply"});
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));

  // The apply step takes the stored shortlist.
  feed(tg_press("ai_bt_apply"));
  EXPECT_EQ(last_text("editMessageText").rfind("✅ Рекомендации AI применены.", 0), 0u) << last_text("editMessageText");
}

// An analysis without a usable shortlist must also clear the earlier records, or the button of an
// old message would apply outdated coins.
TEST_F(BtAnalysisTest, NoUsableShortlistRemovesTheRecordsAndShowsNoButton) {
  memory_runs(Json::array({bt_run("m01", 24 * 11)}));  // 2025-03-12 00:00, a day before the clock
  struct Case {
    const char* name;
    std::string answer;
    bool names_dropped;
  };
  const Case cases[] = {
      {"no shortlist", bt_answer(), false},
      {"blank groups", bt_answer() + "\n{\"main\": [], \"caution\": [\" \"], \"exclude\": null}", false},
      {"only unlisted symbols", bt_answer() + "\n{\"main\": [\"DOGEUSDT\", \"../X\"]}", true},
  };
  for (const auto& c : cases) {
    // Planted again each round, as the round before has removed them.
    set_earlier_records();
    fake.clear_calls();
    ai_fake.script(CHAT, FakeAIReply::json(ai_reply(c.answer)));
    analyze("7");
    EXPECT_FALSE(has_record("ai_bt_last_reco")) << c.name;
    EXPECT_FALSE(has_record("bt_ai_recommendations")) << c.name;
    EXPECT_TRUE(callbacks().empty()) << c.name;
    const std::string all = analysis_text();
    EXPECT_NE(all.find("<b>Метрики</b>"), std::string::npos) << c.name;
    EXPECT_EQ(all.find("\"main\""), std::string::npos) << c.name;
    // Dropped names are reported even when no coin is left to offer, and only when there were any.
    EXPECT_EQ(all.find("'DOGEUSDT'") != std::string::npos, c.names_dropped) << c.name << "\n" << all;
  }
}

// A shortlist naming hundreds of unlisted coins: the offer keeps its button and its left-out line
// is shortened to stay one message; alone, the line is shortened the same way.
TEST_F(BtAnalysisTest, LongLeftOutLineIsShortenedToOneMessage) {
  memory_runs(Json::array({bt_run("m01", 24 * 11)}));  // 2025-03-12 00:00, a day before the clock
  std::string unlisted;
  // Each name takes about 20 characters with its quotes and separator, so 420 of them need some
  // 8400, twice the limit of one message.
  for (int i = 0; i < 420; ++i) unlisted += ", \"UNLISTED" + std::to_string(1000 + i) + "USDT\"";
  for (const bool with_listed : {true, false}) {
    SCOPED_TRACE(with_listed);
    fake.clear_calls();
    const std::string listed = with_listed ? "\"BTCUSDT\"" : "\"DOGEUSDT\"";
    ai_fake.script(CHAT, FakeAIReply::json(ai_reply(bt_answer() + "\n{\"main\": [" + listed + unlisted + "]}")));
    analyze("7");
    const auto sent = fake.calls("sendMessage");
    ASSERT_FALSE(sent.empty());
    for (const auto& c : sent) {
      EXPECT_EQ(c.status, 200) << c.param("text").substr(0, 200);
      // Telegram accepts at most 4096 characters in a message, so the count is in characters, not
      // bytes.
      EXPECT_LE(text::utf8_length(c.param("text")), 4096u);
    }
    const std::string last_line = sent.back().param("text");
    const auto at = last_line.rfind("… (+");
    ASSERT_NE(at, std::string::npos) << last_line.substr(0, 300);
    // stoi stops at the first character that is not a digit, so it reads just the number of names
    // left out.
    const int left = std::stoi(last_line.substr(at + std::string("… (+").size()));
    int names = 0;
    for (std::size_t p = last_line.find("'UNLISTED"); p != std::string::npos; p = last_line.find("'UNLISTED", p + 1)) ++names;
    // Names shown plus names counted must give all 420. In the second round DOGEUSDT is dropped
    // too, but it leads the list and is not in the sum.
    EXPECT_EQ(names + left, 420);
    EXPECT_EQ(callbacks(), with_listed ? std::vector<std::string>{"ai_bt_apply"} : std::vector<std::string>{});
  }
}

// Tests the record builder alone. A missing symbol list means that no name can be checked, so both
// records stay null.
TEST(BtShortlistRecordsTest, WithoutAKnownSymbolListNothingFromTheAIIsKept) {
  const Json shortlist = Json::parse(kShortlist);
  const auto now = *parse_utc_time("2025-03-12T15:00:00Z");
  std::vector<std::string> dropped;
  const AIBtRecords none = _ai_bt_shortlist_records(shortlist, std::nullopt, 7, Json::array(), now, dropped);
  EXPECT_TRUE(none.last_reco.is_null());
  EXPECT_TRUE(none.recommendations.is_null());
  // Names count as distinct after trimming but with their case kept: btcusdt and BTCUSDT are two,
  // which brings the total to nine.
  EXPECT_EQ(dropped.size(), 9u);  // every distinct name of the groups and the per-coin map

  dropped.clear();
  const std::optional<std::set<std::string>> listed = std::set<std::string>{"ETHUSDT"};
  const AIBtRecords some = _ai_bt_shortlist_records(shortlist, listed, 7, Json::array({"r1"}), now, dropped);
  EXPECT_EQ(some.last_reco["symbols"]["main"], Json::array({"ETHUSDT"}));
  // A group that loses all its names stays as an empty list, and the record is still made because
  // main kept one.
  EXPECT_EQ(some.last_reco["symbols"]["exclude"], Json::array());
  EXPECT_EQ(some.recommendations["per_symbol"], Json::object());
  EXPECT_EQ(some.last_reco["run_ids"], Json::array({"r1"}));
}

// A failed call clears the earlier records as well, and its error is shown under the usual title.
TEST_F(BtAnalysisTest, FailedCallStoresNothing) {
  memory_runs(Json::array({bt_run("m01", 24 * 11)}));  // 2025-03-12 00:00, a day before the clock
  struct Case {
    const char* name;
    FakeAIReply reply;
  };
  const Case cases[] = {
      {"quota", FakeAIService::canned_dialog(CannedDialog::quota_without_text)},
      {"malformed", FakeAIService::canned_dialog(CannedDialog::malformed_body)},
      {"service error", FakeAIReply::http_status(500, "down")},
  };
  for (const auto& c : cases) {
    set_earlier_records();
    fake.clear_calls();
    ai_fake.script(CHAT, c.reply, 5);
    analyze("7");
    EXPECT_FALSE(has_record("ai_bt_last_reco")) << c.name;
    EXPECT_FALSE(has_record("bt_ai_recommendations")) << c.name;
    EXPECT_TRUE(callbacks().empty()) << c.name;
    const std::string text = last_text("sendMessage");
    EXPECT_EQ(text.rfind("📊 AI-анализ бэктестов\n\n", 0), 0u) << c.name << "\n" << text;
    // The busy mark has to go after a failure too, or the user could not start another analysis.
    EXPECT_FALSE(user_data().contains(AI_BUSY_KEY)) << c.name;
    // Needed by the last check of the test, which expects no requests at all.
    ai_fake.clear_requests();
  }

  // The apply button of the earlier message then finds nothing.
  feed(tg_press("ai_bt_apply"));
  EXPECT_EQ(last_text("editMessageText").find("✅"), std::string::npos);

  // No runs in the window: the notice, no AI call.
  memory_runs(Json::array({Json{{"run_id", "old"}, {"run_started_at", "2020-01-01T00:00:00"}}}));
  fake.clear_calls();
  analyze("7");
  EXPECT_EQ(last_text("sendMessage"),
            "📊 AI-анализ бэктестов\n\nЗа последние <b>7</b> дн. не найдено ни одного бэктеста.\nСначала запусти "
            "/backtest, а потом повтори команду анализа.");
  EXPECT_TRUE(ai_fake.requests(CHAT).empty());
}

// The gate judges only the prose. The one-line text is replaced by the numbered local analysis,
// while the shortlist from the same answer is stored and offered.
TEST_F(BtAnalysisTest, WeakAnswerReplacedByTheLocalAnalysisShortlistKept) {
  memory_runs(Json::array({bt_run("m01", 24 * 11)}));  // 2025-03-12 00:00, a day before the clock
  ai_fake.script(CHAT, FakeAIReply::json(ai_reply("Всё хорошо.\n{\"main\": [\"ETHUSDT\"]}")));
  analyze("14");
  const std::string all = analysis_text();
  EXPECT_EQ(all.find("Всё хорошо."), std::string::npos) << all;
  EXPECT_NE(all.find("📊 AI-анализ бэктестов\n\n1) "), std::string::npos) << all;
  EXPECT_EQ(user_data()["ai_bt_last_reco"]["symbols"]["main"], Json::array({"ETHUSDT"}));
  EXPECT_EQ(callbacks(), std::vector<std::string>{"ai_bt_apply"});
}

TEST_F(BtAnalysisEnTest, EnglishTextsHaveNoCyrillic) {
  // No runs exist yet, so this gives the notice in English.
  analyze("7");
  EXPECT_EQ(last_text("sendMessage"),
            "📊 AI Backtest Analysis\n\nNo backtests were found for the last <b>7</b> days.\nRun /backtest first and "
            "then repeat the analysis command.");
  memory_runs(Json::array({bt_run("m01", 24 * 11)}));  // 2025-03-12 00:00, a day before the clock
  fake.clear_calls();
  // The answer's prose is Russian here, so the Cyrillic check is made on the offer alone.
  ai_fake.script(CHAT, FakeAIReply::json(ai_reply(bt_answer() + "\n{\"main\": [\"ETHUSDT\", \"NOPEUSDT\"]}")));
  analyze("7");
  const auto sent = fake.calls("sendMessage");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].param("text"), "🤖 Collected backtest data for the last <b>7</b> days.\nStarting AI analysis...");
  const std::string offer = sent.back().param("text");
  EXPECT_FALSE(has_cyrillic(offer)) << offer;
  EXPECT_EQ(offer.rfind("I can apply the AI recommendations to the trading coin list (using the main / caution / "
                        "exclude groups and risk profile).",
                        0),
            0u);
  EXPECT_EQ(button_texts("sendMessage"), std::vector<std::string>{"⚙️ Apply AI recommendations"});
  // Takes the latest request; the first analysis ended before any was sent.
  const std::string messages = ai_fake.requests(CHAT).back().body["payload"]["messages"].dump();
  EXPECT_NE(messages.find("Analyze the strategy backtest history for the last 7 days and prepare recommendations for "
                          "symbols, filters, and risk based strictly on BT metrics."),
            std::string::npos);

  // A failed call without text.
  fake.clear_calls();
  ai_fake.script(CHAT, FakeAIService::canned_dialog(CannedDialog::quota_without_text));
  analyze("7");
  std::string failed = last_text("sendMessage");
  // Only the title is fixed, as the text of the failure depends on the refusal.
  EXPECT_EQ(failed.rfind("📊 AI Backtest Analysis\n\n", 0), 0u) << failed;
}

}  // namespace
}  // namespace qb
