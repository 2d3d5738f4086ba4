#include "telegram_bot/operator/handlers_edit.hpp"

#include "platform/base/files.hpp"
#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

class EditTest : public DialogTest {
 protected:
  EditTest() : DialogTest("ui:\n  language: ru\n") {}
  Json saved_file() { return Json::parse(*read_file(root / "user" / "selected_symbols.json")); }
};

TEST_F(EditTest, RemoveTwiceThenDoneSavesUpperCasedUniqueList) {
  SELECTED_SYMBOLS() = {"btcusdt", "ETHUSDT", "ETHUSDT", " xrpusdt "};
  feed(tg_message("/edit"));
  EXPECT_EQ(last_text("sendMessage"), "Выберите монеты для удаления (нажмите 'Готово' для сохранения):");
  EXPECT_EQ(last_buttons("sendMessage").size(), 4u + 2);
  feed(tg_press("edit_del|ETHUSDT"));
  feed(tg_press("edit_del|ETHUSDT"));
  feed(tg_press("edit_del|NOPEUSDT"));
  EXPECT_EQ(last_text("editMessageText"), "Выберите монеты для удаления:");
  feed(tg_press("edit_done"));
  EXPECT_EQ(saved_file(), (Json{"BTCUSDT", "XRPUSDT"}));
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "XRPUSDT"}));
  EXPECT_EQ(last_text("editMessageText"), "✅ **Список сохранен!**\n\nНовый список монет для торговли: `BTCUSDT`, `XRPUSDT`");
  EXPECT_EQ(last("editMessageText").param("parse_mode"), "Markdown");
}

TEST_F(EditTest, RemovingEverySymbolSavesAnEmptyList) {
  save_selected_symbols(std::vector<std::string>{"BTCUSDT"});
  feed(tg_message("/edit"));
  feed(tg_press("edit_del|BTCUSDT"));
  feed(tg_press("edit_done"));
  EXPECT_EQ(saved_file(), Json::array());
  EXPECT_EQ(last_text("editMessageText"), "✅ **Список сохранен!**\n\nНовый список монет для торговли: пусто");
}

TEST_F(EditTest, VanishedWorkingListKeepsTheSavedList) {
  save_selected_symbols(std::vector<std::string>{"BTCUSDT", "ETHUSDT"});
  feed(tg_message("/edit"));
  user_data() = Json::object();
  feed(tg_press("edit_done"));
  EXPECT_EQ(saved_file(), (Json{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(last_text("editMessageText").rfind("⚠️ Список для редактирования не найден", 0), 0u);
}

TEST_F(EditTest, LongListPagesUnderTheButtonLimit) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("S" + std::to_string(100 + i) + "USDT");
  SELECTED_SYMBOLS() = many;
  feed(tg_message("/edit"));
  auto b = last_buttons("sendMessage");
  EXPECT_LE(b.size(), 100u);
  EXPECT_EQ(b[89].value("callback_data", ""), "edit_del|S189USDT");
  EXPECT_EQ(b[90].value("callback_data", ""), "edit_page|1");
  feed(tg_press("edit_page|2"));
  b = last_buttons("editMessageText");
  EXPECT_EQ(b[0].value("callback_data", ""), "edit_del|S280USDT");
  EXPECT_EQ(b[20].value("callback_data", ""), "edit_page|1");
  feed(tg_press("edit_del|S280USDT"));
  feed(tg_press("edit_done"));
  EXPECT_EQ(saved_file().size(), 199u);
}

TEST_F(EditTest, EmptyListEndsAtOnce) {
  SELECTED_SYMBOLS().clear();
  feed(tg_message("/edit"));
  EXPECT_EQ(last_text("sendMessage"), "Список торгуемых монет пуст.");
}

}  // namespace
}  // namespace qb
