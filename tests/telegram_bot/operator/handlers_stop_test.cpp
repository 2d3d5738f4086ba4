/*
 * Walks the /stop_trade dialog from its menu through the optional confirmation to the stop and
 * close functions. The fixture puts coroutines into the store that record each call in a log, so a
 * test can tell which action ran, in what order, and that nothing ran before it was confirmed.
 * Menu presses are fed after the command that opens the menu. Actions that may finish after the
 * press was handled are awaited with run_until before the log is compared.
 */
#include "telegram_bot/operator/handlers_stop.hpp"

#include "accounting/position_tracker.hpp"
#include "telegram_bot/dialog_fixture.hpp"
#include "telegram_bot/operator/trading_calls.hpp"

namespace qb {
namespace {

using namespace qb::testing;
namespace dc = dialog_calls;

class StopTest : public DialogTest {
 protected:
  StopTest() : DialogTest("ui:\n  language: ru\n") {
    tracker = std::make_shared<PositionTracker>(CONFIG());
    store->set(store_keys::POSITION_TRACKER, tracker);
    // Listed with ETHUSDT first, while the menu is expected to show BTCUSDT first.
    store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{"ETHUSDT", "BTCUSDT"});
    // The coroutine reaches the fixture through the lambda's captured pointer, so the stored
    // function object must outlive a call that is still running.
    store->set(store_keys::STOP_ONE_SYMBOL_FUNC, dc::StopOneSymbolFn([this](std::string s) -> boost::asio::awaitable<void> {
      log.push_back("stop_one " + s);
      // Works on a copy and stores it back, so the next /stop_trade sees the symbol as stopped.
      // Tests that open the menu twice depend on this.
      auto a = *store->get<dc::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS);
      a.erase(s);
      store->set(store_keys::ACTIVE_TRADING_SYMBOLS, a);
      co_return;
    }));
    // Records the flag as a word, which lets a test see whether a full stop also asks for
    // positions to be closed. The active symbols are left as they were.
    store->set(store_keys::STOP_TRADING_FUNC, dc::StopTradingFn([this](bool close) -> boost::asio::awaitable<void> {
      log.push_back(std::string("stop_all ") + (close ? "close" : "keep"));
      co_return;
    }));
    // The reason is logged with the symbol, so the exact text handed to the close function is
    // checked as well.
    store->set(store_keys::CLOSE_ONE_POSITION_FUNC,
               dc::CloseOnePositionFn([this](std::string s, std::string reason) -> boost::asio::awaitable<bool> {
                 log.push_back("close " + s + " " + reason);
                 co_return true;
               }));
  }
  // The same object that the store holds, so positions added inside a test are visible to the
  // handler.
  std::shared_ptr<PositionTracker> tracker;
  std::vector<std::string> log;
};

// /stop_trade while its menu is open: a reply that says why, and the menu still works.
TEST_F(StopTest, StopTradeWhileTheMenuIsOpenIsAnswered) {
  feed(tg_message("/stop_trade"));
  feed(tg_message("/stop_trade"));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Меню остановки уже открыто: выберите кнопку выше или отправьте /cancel.");
  feed(tg_press("stop_symbol|ETHUSDT"));
  EXPECT_EQ(log, std::vector<std::string>{"stop_one ETHUSDT"});
}

TEST_F(StopTest, OneSymbolWithoutPositionsStopsAtOnce) {
  feed(tg_message("/stop_trade"));
  EXPECT_EQ(last_text("sendMessage"), "Выберите торговый цикл для остановки:");
  std::vector<std::string> data;
  for (const auto& b : last_buttons("sendMessage")) data.push_back(b.value("callback_data", ""));
  // Symbols come first in sorted order, then the two fixed choices.
  EXPECT_EQ(data, (std::vector<std::string>{"stop_symbol|BTCUSDT", "stop_symbol|ETHUSDT", "stop_all_cycles", "stop_cancel"}));
  feed(tg_press("stop_symbol|ETHUSDT"));
  // With no tracked position for the symbol, one press is enough and no confirmation is asked.
  EXPECT_EQ(log, std::vector<std::string>{"stop_one ETHUSDT"});
  EXPECT_EQ(last_text("editMessageText"), "✅ Торговый цикл для `ETHUSDT` остановлен. Открытых позиций не было.");
}

TEST_F(StopTest, OpenPositionsAskFirstThenStopAndClose) {
  tracker->add_position("BTCUSDT_1_1", "BUY", 0.1, 100.0);
  tracker->add_position("BTCUSDT_2_2", "SELL", 0.1, 101.0);
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_symbol|BTCUSDT"));
  EXPECT_EQ(last_text("editMessageText"),
            "⚠️ **ВНИМАНИЕ!**\nПо символу `BTCUSDT` найдено 2 открытых позиций.\n\nВы уверены, что хотите **остановить "
            "цикл И принудительно закрыть ВСЕ позиции** по этой монете?");
  // The first press may only ask; until the confirmation arrives neither function has been called.
  EXPECT_TRUE(log.empty());
  feed(tg_press("stop_confirm_close|BTCUSDT"));
  // The stop and the close may still be running when feed returns, so the loop is driven until
  // both entries are in the log.
  EXPECT_TRUE(run_until([&] { return log.size() == 2; }));
  // The cycle is stopped before the close, and the close is called once for the symbol although
  // two positions were tracked.
  EXPECT_EQ(log, (std::vector<std::string>{"stop_one BTCUSDT", "close BTCUSDT Закрытие вручную через Telegram"}));
  EXPECT_EQ(last_text("editMessageText"), "⏳ Останавливаю цикл и закрываю позицию для `BTCUSDT`...");
}

TEST_F(StopTest, NoAnswerCancelsAndChangesNothing) {
  tracker->add_position("BTCUSDT_1_1", "BUY", 0.1, 100.0);
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_symbol|BTCUSDT"));
  feed(tg_press("stop_cancel"));
  EXPECT_EQ(last_text("editMessageText"), "Текущая операция отменена.");
  EXPECT_TRUE(log.empty());
}

TEST_F(StopTest, StopAllReportsPositionsStillTracked) {
  // The recorded stop function does not touch the tracker, so this position is still there
  // afterwards and its symbol, cut from the key XRPUSDT_1_1, has to appear in the warning.
  tracker->add_position("XRPUSDT_1_1", "BUY", 1.0, 0.5);
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_all_cycles"));
  EXPECT_EQ(last_text("editMessageText"), "🔴 **Принято. Начинаю полную остановку торговли...**");
  // The first sendMessage is the menu and the second the final warning. The notice that the stop
  // was accepted edits the menu message, so it does not count.
  EXPECT_TRUE(run_until([&] { return fake.call_count("sendMessage") == 2; }));
  EXPECT_EQ(log, std::vector<std::string>{"stop_all close"});
  EXPECT_EQ(last_text("sendMessage"),
            "🛑 Торговля остановлена, но в локальном трекере ещё числятся позиции: XRPUSDT.\nПроверь /status и терминал.");
}

TEST_F(StopTest, ForgedButtonsAndMissingStateAreRefused) {
  // Three shapes of bad data: a symbol that is not active, text that is no symbol, and an extra
  // field after a valid symbol.
  for (const char* forged : {"stop_symbol|XRPUSDT", "stop_symbol|../x", "stop_symbol|BTCUSDT|1"}) {
    feed(tg_message("/stop_trade"));
    feed(tg_press(forged));
    EXPECT_EQ(last_text("editMessageText"), "Ошибка в данных кнопки. Попробуйте снова.") << forged;
  }
  tracker->add_position("BTCUSDT_1_1", "BUY", 0.1, 100.0);
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_symbol|BTCUSDT"));
  // The confirmation names a different symbol from the one the user was asked about, so it must be
  // refused and BTCUSDT left alone.
  feed(tg_press("stop_confirm_close|DOGEUSDT"));
  EXPECT_EQ(last_text("editMessageText"), "Ошибка в данных кнопки. Попробуйте снова.");
  EXPECT_TRUE(log.empty());
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{});
  feed(tg_message("/stop_trade"));
  EXPECT_EQ(last_text("sendMessage"), "✅ Торговля не запущена или все циклы уже остановлены.");
}


// Telegram refuses answers to presses that waited too long; the presses still act.
TEST_F(StopTest, RefusedButtonAnswersStillStop) {
  fake.fail_callback_answers();
  tracker->add_position("BTCUSDT_1_1", "BUY", 0.1, 100.0);
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_symbol|ETHUSDT"));
  EXPECT_EQ(log, std::vector<std::string>{"stop_one ETHUSDT"});
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_symbol|BTCUSDT"));
  feed(tg_press("stop_confirm_close|BTCUSDT"));
  // Three entries by now: the ETHUSDT stop, then the stop and the close for BTCUSDT.
  EXPECT_TRUE(run_until([&] { return log.size() == 3; }));
  // Both original symbols have been stopped and erased, so without a new one /stop_trade would
  // answer that nothing is running and offer no menu.
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{"XRPUSDT"});
  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_all_cycles"));
  EXPECT_TRUE(run_until([&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"stop_one ETHUSDT", "stop_one BTCUSDT",
                                           "close BTCUSDT Закрытие вручную через Telegram", "stop_all close"}));
  // One answer attempt for each of the four presses, all refused, while the log above shows that
  // every action ran.
  EXPECT_EQ(fake.call_count("answerCallbackQuery"), 4u);
  for (const auto& c : fake.calls("answerCallbackQuery")) EXPECT_EQ(c.status, 400);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST_F(StopTest, IdleForTwoMinutesTheButtonsNoLongerAct) {
  feed(qb::testing::tg_message("/stop_trade"));
  // One second past the two minutes; the test clock is moved, so nothing has to wait.
  clock.advance(std::chrono::seconds(121));
  feed(qb::testing::tg_press("stop_symbol|ETHUSDT"));
  EXPECT_TRUE(log.empty());
  // No answer at all shows that the press no longer reached the dialog, as opposed to being
  // handled and refused.
  EXPECT_EQ(fake.call_count("answerCallbackQuery"), 0u);
}

}  // namespace
}  // namespace qb
