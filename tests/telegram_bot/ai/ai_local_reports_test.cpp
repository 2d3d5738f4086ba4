// Local reports shown in place of a weak AI answer: their sections in both languages, the cut of
// long inputs, the placeholders of empty ones and the two variants of the free-question report.
#include "telegram_bot/ai/ai_local_reports.hpp"

#include "config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qb {
namespace {

// Checks single bytes: in UTF-8 the Russian letters start with 0xD0 or 0xD1, so there is no need
// to decode the text.
bool reports_has_cyrillic(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) == 0xD0 || static_cast<unsigned char>(c) == 0xD1) return true;
  return false;
}

// Empty lines are kept as empty strings, and the tests index into the result, so a blank line
// added to a report shifts the later indexes. A newline at the very end adds no entry.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The report without the embedded data blocks (which hold the store's and configuration's own words).
std::string without(std::string text, const std::vector<std::string>& blocks) {
  // Only the first occurrence of each block is removed, and only on an exact match. A block that
  // differs by one character stays in the text and can make the language check fail.
  for (const auto& b : blocks)
    if (auto p = text.find(b); !b.empty() && p != std::string::npos) text.erase(p, b.size());
  return text;
}

// CONFIG() is shared by the whole process, so it is saved before each test and put back
// afterwards; otherwise the language set here would leak into other tests.
class AILocalReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CONFIG();
    CONFIG() = Json{{"ui", {{"language", "ru"}}}, {"filters_enabled", {{"volume", true}}}};
    // Nothing in these tests creates this file, so the statistics summary is built without any
    // trade history. The manual clock and UTC keep its text the same on each build.
    stats_.history_path = std::filesystem::temp_directory_path() / "qb_ai_local_reports_none.csv";
    stats_.clock = &clock_;
    stats_.tz = "UTC";
  }
  void TearDown() override { CONFIG() = saved_; }
  // Must be called before a report is built, since the builders read the language from CONFIG()
  // when they run.
  void lang(const char* l) { CONFIG()["ui"]["language"] = l; }
  // Rebuilds the data blocks a report embeds. They must be built under the same language and store
  // state as the report, or their text will not match what has to be removed.
  std::vector<std::string> blocks() {
    return {_build_ai_verified_facts_summary(store_), _build_ai_runtime_context_summary(store_),
            _build_ai_market_context_summary(&store_), _build_ai_statistics_context_summary(stats_)};
  }

  Json saved_;
  ManualClock clock_;
  AIStatisticsSource stats_;
  RuntimeStore store_;
};

TEST_F(AILocalReportsTest, StatisticsReportSectionsBothLanguages) {
  struct Case {
    const char* lang;
    std::vector<std::string> headings;  // first line of each section, in order
    std::string second_line_start, empty_text;
  };
  const std::vector<Case> cases = {
      {"ru",
       {"1) Краткий вывод.", "2) Что менять сначала.", "3) Что не трогать пока.",
        "4) Почему сейчас сделок мало: что проверить в логах.", "5) Проверенные локальные факты по боту и риску.",
        "6) Что видно по runtime-состоянию бота.", "7) Полный локальный отчёт статистики торговли.",
        "8) Доступность рыночного / стаканного / on-chain контекста.", "9) Что обязательно проверить дальше."},
       "Локальная статистика торговли за последние 30 дней собрана", "Локальный отчёт статистики пуст."},
      {"en",
       {"1) Short conclusion.", "2) What to change first.", "3) What not to change yet.",
        "4) Why trade count is low right now: what to inspect in the logs.",
        "5) Verified local facts about the bot and risk.", "6) What is visible from the bot runtime state.",
        "7) Full local trading statistics report.", "8) Availability of market / orderbook / on-chain context.",
        "9) What must be checked next."},
       "Local trading statistics for the last 30 days have been collected", "The local statistics report is empty."},
  };
  for (const auto& c : cases) {
    lang(c.lang);
    const std::string report = _build_ai_trade_statistics_local_fallback(&store_, 30, "REPORT-BODY");
    const auto lines = lines_of(report);
    // An ASSERT, because the next lines index into the list and would read past its end on a short
    // report.
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.headings[0]) << c.lang;
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this text. The rest of the line is left free to vary.
    EXPECT_EQ(lines[1].rfind(c.second_line_start, 0), 0u) << lines[1];
    // Every later heading follows an empty line, in order.
    std::size_t from = 0;
    for (std::size_t i = 1; i < c.headings.size(); ++i) {
      auto p = report.find("\n\n" + c.headings[i] + "\n", from);
      ASSERT_NE(p, std::string::npos) << c.headings[i];
      // Moving past the start of this match makes the next search look only further on, so
      // headings in the wrong order fail even if all are present.
      from = p + 1;
    }
    // Index 6 is section 7: the given report text must follow its heading directly and be closed
    // by one empty line before section 8.
    EXPECT_NE(report.find(c.headings[6] + "\nREPORT-BODY\n\n" + c.headings[7]), std::string::npos);
    EXPECT_NE(report.find(_build_ai_verified_facts_summary(store_)), std::string::npos);
    // The store is empty, so the market summary inside the report must equal the one built with no
    // store at all.
    EXPECT_NE(report.find(_build_ai_market_context_summary(nullptr)), std::string::npos);
    // A null store is accepted, and a body of spaces alone counts as empty and gets the
    // placeholder text.
    EXPECT_NE(_build_ai_trade_statistics_local_fallback(nullptr, 7, "  ").find(c.headings[6] + "\n" + c.empty_text),
              std::string::npos);
    // Only the English report is checked for stray Cyrillic, which would reveal an untranslated
    // line; the Russian one is full of it by design.
    if (std::string(c.lang) == "en") {
      EXPECT_FALSE(reports_has_cyrillic(without(report, blocks()))) << report;
    }
  }
}

TEST_F(AILocalReportsTest, LongInputIsCutWholeOtherwise) {
  // Exactly at the limit nothing is cut: the whole text must be followed directly by the next
  // section, with no marker between.
  const std::string at_limit(AI_LOCAL_REPORT_INPUT_MAX, 'x');
  EXPECT_NE(_build_ai_trade_statistics_local_fallback(&store_, 30, at_limit).find(at_limit + "\n\n8)"),
            std::string::npos);
  // Cyrillic text over the limit is cut by characters and stays valid text.
  std::string long_ru;
  while (text::utf8_length(long_ru) < 7000) long_ru += "статистика ";
  // The phrase has 11 characters, so the loop stops at 637 repeats, or 7007 characters. Each
  // Cyrillic letter takes two bytes, so a limit counted in bytes would cut far earlier and could
  // split a letter.
  const std::string report = _build_ai_trade_statistics_local_fallback(&store_, 30, long_ru);
  const auto p7 = report.find("7) Полный локальный отчёт статистики торговли.\n");
  const auto p8 = report.find("\n\n8) ");
  ASSERT_NE(p7, std::string::npos);
  ASSERT_NE(p8, std::string::npos);
  // The body is what lies between the end of heading 7 and the empty line before section 8. The
  // heading's size is taken in bytes, matching the byte positions that find returns.
  const std::string body = report.substr(p7 + std::string("7) Полный локальный отчёт статистики торговли.\n").size(),
                                         p8 - p7 - std::string("7) Полный локальный отчёт статистики торговли.\n").size());
  // The marker is 9 bytes long: a newline, three dots and the five characters of [cut].
  EXPECT_EQ(body.substr(body.size() - 9), "\n...[cut]");
  // The marker counts towards the limit, so the kept text has to be shorter to leave room for it.
  EXPECT_LE(text::utf8_length(body), AI_LOCAL_REPORT_INPUT_MAX);
  // Replacing invalid UTF-8 changes nothing, which shows that no letter was cut in half.
  EXPECT_EQ(text::utf8_replace_invalid(body), body);
  const std::string bt = _build_ai_bt_local_fallback(&store_, 14, long_ru);
  EXPECT_NE(bt.find("...[cut]\n\n5) "), std::string::npos);
}

TEST_F(AILocalReportsTest, FreeQuestionVariants) {
  struct Case {
    const char* lang;
    std::string question;
    std::string conclusion_start, first_action, last_line;
  };
  // The question's words choose the variant: profit or strategy parameters lead to the profit
  // report, in any letter case, Cyrillic included. Other questions and blank ones get the general
  // report. The question is trimmed before it is quoted, and a blank one is replaced by a
  // placeholder.
  const std::vector<Case> cases = {
      {"ru", "Как поднять ПРОФИТ?", "Быстрее всего на профит сейчас влияют",
       "• Первый A/B БТ: baseline vs ML filter OFF", "Исходный вопрос: Как поднять ПРОФИТ?"},
      {"ru", "  Что с рынком SOL?  ", "По локальным данным ответ надо строить", "• Сначала найти узкое место",
       "Исходный вопрос: Что с рынком SOL?"},
      {"ru", "   ", "По локальным данным ответ надо строить", "• Сначала найти узкое место", "Исходный вопрос: не указан"},
      {"en", "Which strategy parameters?", "Profit is currently driven more by execution quality",
       "• First A/B backtest: baseline vs ML filter OFF", "Original question: Which strategy parameters?"},
      {"en", "", "Based on local data, the answer should be built", "• First identify the bottleneck",
       "Original question: not provided"},
  };
  for (const auto& c : cases) {
    lang(c.lang);
    const std::string report = _build_ai_free_question_local_fallback(&store_, c.question, stats_);
    const auto lines = lines_of(report);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[1].rfind(c.conclusion_start, 0), 0u) << c.question << ": " << lines[1];
    // Index 4 counts empty lines too, so it holds only while the conclusion stays on one line; a
    // longer conclusion would move the first action down.
    EXPECT_EQ(lines[4].rfind(c.first_action, 0), 0u) << c.question << ": " << lines[4];
    EXPECT_EQ(lines.back(), c.last_line);
    // The quoted question is set apart by an empty line and ends the report, so anything appended
    // after it breaks both checks.
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_NE(report.find(_build_ai_statistics_context_summary(stats_)), std::string::npos);
    if (std::string(c.lang) == "en") {
      // The quoted question is part of the text being checked, so the English cases must use
      // questions without Cyrillic.
      EXPECT_FALSE(reports_has_cyrillic(without(report, blocks()))) << report;
    }
  }
}

TEST_F(AILocalReportsTest, BacktestReportBothLanguages) {
  struct Case {
    const char* lang;
    std::string first, second_start, summary_heading, empty_text, last;
  };
  const std::vector<Case> cases = {
      {"ru", "1) Краткий вывод по бэктестам.", "Локальная BT-сводка за последние 14 дней собрана",
       "4) Агрегированная BT-сводка.", "Локальная BT-сводка пуста.",
       "• Любые правки ML / Trade Guard / риска подтверждать только через A/B БТ."},
      {"en", "1) Short conclusion on backtests.", "A local BT summary for the last 14 days has been collected",
       "4) Aggregated BT summary.", "The local BT summary is empty.",
       "• Confirm any ML / Trade Guard / risk changes only through A/B backtests."},
  };
  for (const auto& c : cases) {
    lang(c.lang);
    // This report takes its summary as ready text, so a short marker is enough to show where it
    // lands.
    const std::string report = _build_ai_bt_local_fallback(&store_, 14, "BT-SUMMARY");
    const auto lines = lines_of(report);
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines[1].rfind(c.second_start, 0), 0u) << lines[1];
    // The report ends with this fixed advice, so text added after it, even an empty line in
    // between, needs this expectation changed.
    EXPECT_EQ(lines.back(), c.last);
    // The summary must sit directly under heading 4 and be followed by one empty line and section
    // 5, the same layout the statistics report uses for its own body.
    EXPECT_NE(report.find("\n\n" + c.summary_heading + "\nBT-SUMMARY\n\n5) "), std::string::npos);
    EXPECT_NE(_build_ai_bt_local_fallback(&store_, 14, "").find(c.summary_heading + "\n" + c.empty_text),
              std::string::npos);
    if (std::string(c.lang) == "en") {
      // The data blocks are removed first because they carry words from the store and
      // configuration, which the report does not translate.
      EXPECT_FALSE(reports_has_cyrillic(without(report, blocks()))) << report;
    }
  }
}

}  // namespace
}  // namespace qb
