#include "telegram_bot/operator/handlers_search.hpp"

#include "platform/base/files.hpp"
#include "telegram_bot/dialog_fixture.hpp"

#include <cstdio>

namespace qb {
namespace {

using namespace qb::testing;

const char* const kSearchYaml =
    "ui:\n"
    "  language: ru\n"
    "symbol_search:\n"
    "  min_age_days: 7\n";

// Symbols S000USDT .. S099USDT, all eligible; besides them rows the universe must drop.
Json exchange_info(int64_t now_ms) {
  Json rows = Json::array();
  auto row = [](const std::string& sym, const char* type, const char* status, int64_t onboard) {
    return Json{{"symbol", sym}, {"contractType", type}, {"quoteAsset", "USDT"}, {"status", status}, {"onboardDate", onboard}};
  };
  const int64_t old = now_ms - 400LL * 86'400'000;
  for (int i = 0; i < 100; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "S%03dUSDT", i);
    rows.push_back(row(b, "PERPETUAL", "TRADING", old));
  }
  rows.push_back(row("QTRUSDT", "CURRENT_QUARTER", "TRADING", old));
  rows.push_back(row("HALTUSDT", "PERPETUAL", "SETTLING", old));
  rows.push_back(row("YOUNGUSDT", "PERPETUAL", "TRADING", now_ms - 3LL * 86'400'000));
  rows.push_back(row("BTCDOMUSDT_PREMIUM", "PERPETUAL", "TRADING", old));
  Json no_date = row("NODATEUSDT", "PERPETUAL", "TRADING", 0);
  no_date.erase("onboardDate");
  rows.push_back(no_date);
  return Json{{"symbols", rows}};
}

class SearchTest : public DialogTest {
 protected:
  SearchTest() : DialogTest(kSearchYaml) {
    exchange_up().set_exchange_info(exchange_info(clock.now_ms()));
    saved = {"S010USDT", "S020USDT", "S030USDT", "S040USDT", "S050USDT"};
    save_selected_symbols(saved);
  }
  Json saved_file() { return Json::parse(*read_file(root / "user" / "selected_symbols.json")); }
  std::vector<std::string> symbol_buttons() {
    std::vector<std::string> out;
    for (const auto& b : last_buttons("sendMessage"))
      if (b.value("callback_data", "").rfind("toggle|", 0) == 0) out.push_back(b.value("text", ""));
    return out;
  }
  std::vector<std::string> saved;
};

TEST_F(SearchTest, PoolOfMoreThanNinetyShowsTheSavedFirstAndTheOverflowRow) {
  feed(tg_message("/search"));
  auto sends = fake.calls("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].param("text"), "🔎 Поиск монет… (фильтры: возраст ≥ 7 дн.)");
  EXPECT_EQ(sends[1].param("text"),
            "Выберите символы для записи.\nОтмечено: 5\nДоступно по фильтрам: 101\n"
            "Ручной ввод: формат XXXXUSDT, например BTCUSDT, 1000PEPEUSDT, 0GUSDT.");
  const auto syms = symbol_buttons();
  ASSERT_EQ(syms.size(), 90u);
  EXPECT_EQ(syms[0], "☑️ S010USDT");
  EXPECT_EQ(syms[4], "☑️ S050USDT");
  EXPECT_EQ(syms[5], "☐ NODATEUSDT");
  EXPECT_EQ(syms[6], "☐ S000USDT");
  const auto all = last_buttons("sendMessage");
  EXPECT_LE(all.size(), 100u);
  std::vector<std::string> texts;
  for (const auto& b : all) texts.push_back(b.value("text", ""));
  for (const char* gone : {"QTRUSDT", "HALTUSDT", "YOUNGUSDT", "BTCDOMUSDT_PREMIUM"})
    for (const auto& t : texts) EXPECT_EQ(t.find(gone), std::string::npos) << gone;
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Показано 90/101. Уточните."), texts.end());
}

TEST_F(SearchTest, ManualInputFormatTableThenSaveWritesTheList) {
  feed(tg_message("/search"));
  feed(tg_press("manual_add_search"));
  const std::string bad = "Неверный формат символа.\nИспользуйте формат XXXXUSDT, например BTCUSDT или 1000PEPEUSDT.";
  struct Case {
    std::string input;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"USDT", bad},
      {"BTC-USDT", bad},
      {"BTCUSDC", bad},
      {std::string(25, 'A') + "USDT", bad},
      {"../S001USDT", bad},
      {"ZZZUSDT", "Символ `ZZZUSDT` не найден среди USDT PERPETUAL на бирже Binance."},
      {"s010usdt", "Символ `S010USDT` уже был в списке."},
      {"  youngusdt ", "Символ `YOUNGUSDT` добавлен в список."},
  };
  for (const auto& c : cases) {
    feed(tg_message(c.input));
    auto sends = fake.calls("sendMessage");
    const bool accepted = c.reply.find("списке") != std::string::npos || c.reply.find("добавлен") != std::string::npos;
    EXPECT_EQ(sends[sends.size() - (accepted ? 2 : 1)].param("text"), c.reply) << c.input;
    if (accepted) feed(tg_press("manual_add_search"));
  }
  feed(tg_press("search_manual_back"));
  feed(tg_press("confirm_selection"));
  EXPECT_EQ(saved_file(), (Json{"S010USDT", "S020USDT", "S030USDT", "S040USDT", "S050USDT", "YOUNGUSDT"}));
  EXPECT_EQ(last_text("editMessageText"),
            "✅ Список сохранён.\n\nНовый список монет:\n```\nS010USDT, S020USDT, S030USDT, S040USDT, S050USDT, YOUNGUSDT\n```");
  EXPECT_EQ(SELECTED_SYMBOLS().size(), 6u);
}

TEST_F(SearchTest, ForgedToggleChangesNothingAndIsAnswered) {
  feed(tg_message("/search"));
  const Json before = user_data()["current_selection"];
  for (const char* data : {"toggle|../../etc/passwd", "toggle|YOUNGUSDT", "toggle|NOTLISTEDUSDT", "toggle|S001USDT;rm"}) {
    const auto answers = fake.call_count("answerCallbackQuery");
    const auto edits = fake.call_count("editMessageText");
    feed(tg_press(data));
    EXPECT_EQ(fake.call_count("answerCallbackQuery"), answers + 1) << data;
    EXPECT_EQ(fake.call_count("editMessageText"), edits) << data;
    EXPECT_EQ(user_data()["current_selection"], before) << data;
  }
  feed(tg_press("toggle|s001usdt"));
  EXPECT_EQ(user_data()["current_selection"].size(), 6u);
}

// Telegram refusing the answer to a late press does not undo the press.
TEST_F(SearchTest, RefusedAnswerStillToggles) {
  fake.fail_callback_answers();
  feed(tg_message("/search"));
  const std::size_t before = user_data()["current_selection"].size();
  feed(tg_press("toggle|s001usdt"));
  EXPECT_EQ(user_data()["current_selection"].size(), before + 1);
  EXPECT_EQ(last("answerCallbackQuery").status, 400);
}

TEST_F(SearchTest, VanishedSelectionNeverOverwritesTheSavedList) {
  feed(tg_message("/search"));
  user_data() = Json::object();  // another dialog's end cleared the dialog data
  feed(tg_press("confirm_selection"));
  EXPECT_EQ(saved_file(), Json(saved));
  EXPECT_EQ(last_text("editMessageText").rfind("⚠️ Выбор не найден", 0), 0u);
}

TEST_F(SearchTest, ClearThenSaveStoresAnEmptyList) {
  feed(tg_message("/search"));
  feed(tg_press("select_all"));
  EXPECT_EQ(user_data()["current_selection"].size(), 101u);
  feed(tg_press("clear_all"));
  feed(tg_press("confirm_selection"));
  EXPECT_EQ(saved_file(), Json::array());
  EXPECT_EQ(last_text("editMessageText"), "✅ Список сохранён.\n\nНовый список монет:\n```\nпусто\n```");
}

TEST_F(SearchTest, ManualOnlySelectionIsMergedIntoTheInitialList) {
  feed(tg_message("/search"));
  feed(tg_press("manual_add_search"));
  feed(tg_message("YOUNGUSDT"));
  for (const auto& s : saved) feed(tg_press("toggle|" + s));  // only the manual symbol stays ticked
  EXPECT_EQ(user_data()["current_selection"], Json{"YOUNGUSDT"});
  feed(tg_press("confirm_selection"));
  EXPECT_EQ(saved_file(), (Json{"S010USDT", "S020USDT", "S030USDT", "S040USDT", "S050USDT", "YOUNGUSDT"}));
  EXPECT_NE(last_text("editMessageText").find("Ручной символ добавлен к исходному списку сессии."), std::string::npos);
}

TEST_F(SearchTest, FiltersFromTheRootAndTheSection) {
  struct Case {
    Json cfg;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{{"min_volume", 2500000}}, " (фильтры: объём ≥ 2 500 000 USDT)"},
      {{{"min_volume", 2500000}, {"symbol_search", {{"min_volume", 0}}}}, " (фильтры: без ограничений по объёму/сделкам)"},
      {{{"symbol_search", {{"min_trades_24h", 12000}, {"exclude_keywords", "dom"}, {"exclude_suffixes", Json{"UP", " "}}}}},
       " (фильтры: trades/24h ≥ 12 000; без: DOM; без суффиксов: UP)"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_filter_summary(read_symbol_search_settings(c.cfg)), c.summary);
  const auto s = read_symbol_search_settings(Json{{"blacklist", {"S001USDT"}}, {"symbol_search", {{"min_age_days", 7}}}});
  EXPECT_EQ(s.blacklist, std::vector<std::string>{"S001USDT"});
  EXPECT_EQ(s.min_age_days, 7);
}

TEST_F(SearchTest, ExchangeDownEndsWithTheFailureText) {
  exchange->stop();
  reset_binance_client_state_for_tests();
  feed(tg_message("/search"));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Не удалось получить символы (проверьте API/интернет/пороговые значения).");
  feed(tg_press("confirm_selection"));  // the dialog has ended: nothing takes the press
  EXPECT_EQ(saved_file(), Json(saved));
}

}  // namespace
}  // namespace qb
