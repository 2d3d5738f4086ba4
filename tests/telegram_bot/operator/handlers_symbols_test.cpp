#include "telegram_bot/operator/handlers_symbols.hpp"

#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

const char* const kSymbolsYaml =
    "ui:\n"
    "  language: ru\n"
    "strategies_config:\n"
    "  pivot_breakout:\n"
    "    active_tf: M15\n";

class SymbolsTest : public DialogTest {
 protected:
  SymbolsTest() : DialogTest(kSymbolsYaml) {
    // Cards: A under the lower-case symbol key, B under the upper-case timeframe, C under the
    // strategy's node, D with an empty card.
    refill_optimal_params_map(Json{{"aaausdt", {{"15m", {{"pb", {{"x", 1}}}}}}},
                                   {"BBBUSDT", {{"15M", {{"pb", {{"x", 1}}}}}}},
                                   {"CCCUSDT", {{"pivot_breakout", {{"15m", {{"ml", {{"y", 2}}}}}}}}},
                                   {"DDDUSDT", {{"15m", Json::object()}}}});
    // A test dialog that opens the picker (flow "start") and keeps it in one state.
    telegram::ConversationHandler::Options o;
    o.name = "picker_probe";
    o.entry_points = {telegram::command_handler("probe", [this](telegram::Update& u, telegram::Context& ctx)
                                                    -> boost::asio::awaitable<telegram::HandlerResult> {
      PickerInit init;
      init.flow = "start";
      init.candidates = candidates;
      init.selected = {"AAAUSDT"};
      init.entry_tf = "15m";
      auto st = _init_symbol_picker_state(ctx, init);
      co_await reply_with_picker(ctx, u, st);
      co_return START_TRADE_ADD_SYMBOLS;
    })};
    o.states[START_TRADE_ADD_SYMBOLS] = {telegram::callback_prefix("addsymv2:", add_symbols_callback)};
    o.states[ADD_SYMBOLS_SELECT] = {telegram::callback_prefix("addsymv2:", add_symbols_callback)};
    app->add_handler(std::make_shared<telegram::ConversationHandler>(std::move(o)));
    set_picker_confirm_step("start", [this](telegram::Update&, telegram::Context&, std::vector<std::string> sel,
                                            std::string tf, bool cards) -> boost::asio::awaitable<telegram::HandlerResult> {
      confirmed = sel;
      confirmed_tf = tf;
      confirmed_cards = cards;
      co_return telegram::END;
    });
  }
  ~SymbolsTest() override { set_picker_confirm_step("start", nullptr); }

  std::vector<std::string> button_data(const char* method) {
    std::vector<std::string> out;
    for (const auto& b : last_buttons(method)) out.push_back(b.value("callback_data", ""));
    return out;
  }
  std::vector<std::string> candidates;
  std::vector<std::string> confirmed;
  std::string confirmed_tf;
  bool confirmed_cards = false;
};

TEST_F(SymbolsTest, PickerPageClamped) {
  EXPECT_EQ(_clamp_picker_page(13, 5), 1);
  EXPECT_EQ(_clamp_picker_page(0, -3), 0);
}

TEST_F(SymbolsTest, PickerPagesThirteenSymbols) {
  for (int i = 0; i < 13; ++i) candidates.push_back("S" + std::to_string(10 + i) + "USDT");
  feed(tg_message("/probe"));
  EXPECT_EQ(last_text("sendMessage"),
            "🔵 Запуск торговли\nCard TF: 15M\nВ списке: 13 | С картами: 0 | Без карты: 13\nВыбрано: 1\n"
            "Карты: применяются.\nПометки: 🟢 карта есть, ⚪ карты нет.\nС картами (1): AAAUSDT\nБез карты (0): —\n"
            "Монеты без карты будут запущены с базовым конфигом.");
  auto data = button_data("sendMessage");
  ASSERT_EQ(data.size(), 12u + 1 + 1 + 1 + 2);
  EXPECT_EQ(data[0], "addsymv2:toggle:S10USDT:0");
  EXPECT_EQ(data[12], "addsymv2:page:1");
  feed(tg_press("addsymv2:page:1"));
  data = button_data("editMessageText");
  EXPECT_EQ(data[0], "addsymv2:toggle:S22USDT:1");
  EXPECT_EQ(data[1], "addsymv2:page:0");
  EXPECT_EQ(data[2], "addsymv2:filter:cards:1");
  feed(tg_press("addsymv2:page:99999999999999999999"));
  EXPECT_EQ(button_data("editMessageText")[0], "addsymv2:toggle:S10USDT:0");
}

TEST_F(SymbolsTest, PressesChangeOnlyWhatTheyMayAndConfirmHandsOver) {
  candidates = {"AAAUSDT", "DDDUSDT", "EEEUSDT"};
  feed(tg_message("/probe"));
  for (const char* forged : {"addsymv2:toggle:ZZZUSDT:0", "addsymv2:toggle:../x:0", "addsymv2:bogus:0"}) {
    feed(tg_press(forged));
    EXPECT_EQ(user_data()["addsymv2"]["selected"], Json{"AAAUSDT"}) << forged;
  }
  feed(tg_press("addsymv2:filter:cards:0"));
  EXPECT_EQ(button_data("editMessageText")[0], "addsymv2:toggle:AAAUSDT:0");
  EXPECT_NE(last_text("editMessageText").find("Фильтр: показаны только монеты с картами."), std::string::npos);
  feed(tg_press("addsymv2:toggle:AAAUSDT:0"));
  feed(tg_press("addsymv2:confirm:0"));
  const std::string warn = "\n\n⚠️ Вы не выбрали ни одной монеты.";
  const std::string shown = last_text("editMessageText");
  EXPECT_EQ(shown.rfind(warn), shown.size() - warn.size()) << shown;
  feed(tg_press("addsymv2:filter:all:0"));
  feed(tg_press("addsymv2:toggle:EEEUSDT:0"));
  feed(tg_press("addsymv2:toggle:DDDUSDT:0"));
  feed(tg_press("addsymv2:apply:off:0"));
  EXPECT_NE(last_text("editMessageText").find("Карты отключены: все выбранные монеты будут запущены с базовым конфигом."),
            std::string::npos);
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(confirmed, (std::vector<std::string>{"DDDUSDT", "EEEUSDT"}));
  EXPECT_EQ(confirmed_tf, "15m");
  EXPECT_FALSE(confirmed_cards);
}

TEST_F(SymbolsTest, CancelEndsAndAGoneStateShowsNothingToPick) {
  candidates = {"AAAUSDT"};
  feed(tg_message("/probe"));
  user_data().erase("addsymv2");
  feed(tg_press("addsymv2:noop:0"));
  EXPECT_EQ(button_data("editMessageText")[0], "addsymv2:noop:0");
  EXPECT_FALSE(user_data().contains("addsymv2"));
  feed(tg_press("addsymv2:cancel:0"));
  EXPECT_EQ(last_text("editMessageText"), "Операция отменена.");
  const auto edits = fake.call_count("editMessageText");
  feed(tg_press("addsymv2:noop:0"));  // the dialog has ended
  EXPECT_EQ(fake.call_count("editMessageText"), edits);
}

}  // namespace
}  // namespace qb
