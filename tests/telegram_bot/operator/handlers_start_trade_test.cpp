#include "telegram_bot/operator/handlers_start_trade.hpp"

#include "bot/trading_control.hpp"
#include "fakes/stepped_clock.hpp"
#include "market/data_handler.hpp"
#include "platform/exchange/futures_client.hpp"
#include "signals/ml_manager.hpp"
#include "telegram_bot/dialog_fixture.hpp"
#include "telegram_bot/operator/trading_calls.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {
namespace {

using namespace qb::testing;
namespace dc = dialog_calls;

const char* const kStartTradeYaml =
    "ui:\n"
    "  language: ru\n"
    "filters_enabled:\n"
    "  ml_signal_filter: false\n"
    "strategies_config:\n"
    "  pivot_breakout:\n"
    "    active_tf: 1m\n";

class StartTradeTest : public DialogTest {
 protected:
  StartTradeTest() : DialogTest(kStartTradeYaml), gate(io) {
    SELECTED_SYMBOLS() = {"ethusdt", "BTCUSDT"};
    store->set(store_keys::START_TRADING_FUNC, dc::StartTradingFn([this](dc::StartTradingArgs a) -> boost::asio::awaitable<void> {
      starts.push_back(a);
      if (hold) {
        boost::system::error_code ec;
        co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }));
  }
  void set_ml(bool on) { CONFIG()["filters_enabled"]["ml_signal_filter"] = on; }
  std::vector<dc::StartTradingArgs> starts;
  bool hold = false;
  boost::asio::steady_timer gate;  // holds a start open until cancelled
};

TEST_F(StartTradeTest, TimeframeArgumentAndImmediateStartWithTheFilterOff) {
  feed(tg_message("/start_trade tf=5m"));
  EXPECT_NE(last_text("sendMessage").find("Card TF: 5M\nВ списке: 2 | С картами: 0 | Без карты: 2\nВыбрано: 2"), std::string::npos);
  EXPECT_EQ(last_buttons("sendMessage")[0].value("text", ""), "✅⚪ BTCUSDT");
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("editMessageText"),
            "▶️ Запускаю торговлю…\nКарты монет: применяются.\nС картами (0): —\nБез карты (2): BTCUSDT, ETHUSDT\n"
            "Монеты без карты будут запущены с базовым конфигом.");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].tf_override, std::optional<std::string>("5m"));
  EXPECT_EQ(starts[0].symbols_override, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_FALSE(starts[0].force_retrain);
  EXPECT_EQ(starts[0].chat_id, MAIN_CHAT);
  EXPECT_FALSE(store->get_or<bool>(store_keys::START_IN_PROGRESS, true));
  EXPECT_FALSE(store->contains(store_keys::START_TASK));
  EXPECT_FALSE(user_data().contains("addsymv2"));
  EXPECT_EQ(parse_tf_override("TF = M15"), std::optional<std::string>("15m"));
  EXPECT_EQ(parse_tf_override("/start_trade"), std::nullopt);
}

TEST_F(StartTradeTest, RetrainAnswersWithTheFilterOn) {
  struct Case {
    const char* answer;
    bool starts;
    bool force;
    const char* shown;
  };
  const std::vector<Case> cases = {{"start_retrain|yes", true, true, "🔁 Обновляю модели и запускаю торговлю…"},
                                   {"start_retrain|no", true, false, "▶️ Запускаю торговлю (без обновления моделей)…"},
                                   {"start_retrain|cancel", false, false, "❌ Запуск торговли отменён."},
                                   {"start_retrain|other", false, false, nullptr}};
  set_ml(true);
  for (const auto& c : cases) {
    starts.clear();
    feed(tg_message("/start_trade"));
    feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
    feed(tg_press("addsymv2:confirm:0"));
    EXPECT_EQ(last_text("editMessageText"),
              "🔵 Запуск торговли\nCard TF: 1M\nВыбрано монет: 1\nКарты: применяются.\nС картами (0): —\nБез карты (1): BTCUSDT\n"
              "Монеты без карты будут запущены с базовым конфигом.\n\nОбновить ML-модели перед началом? (Рекомендуется, "
              "если были изменения в данных или конфиге.)");
    const auto edits = fake.call_count("editMessageText");
    feed(tg_press(c.answer));
    ASSERT_EQ(starts.size(), c.starts ? 1u : 0u) << c.answer;
    if (c.starts) {
      EXPECT_EQ(starts[0].force_retrain, c.force);
      EXPECT_EQ(starts[0].symbols_override, std::vector<std::string>{"BTCUSDT"});
      EXPECT_EQ(starts[0].tf_override, std::nullopt);
    }
    if (c.shown) EXPECT_EQ(last_text("editMessageText"), c.shown) << c.answer;
    else EXPECT_EQ(fake.call_count("editMessageText"), edits);
    if (!c.shown) feed(tg_press("start_retrain|cancel"));
  }
}

TEST_F(StartTradeTest, SecondStartWhileTheFirstRunsIsRefusedAndAStaleFlagIsCleared) {
  hold = true;
  gate.expires_after(std::chrono::hours(1));
  feed(tg_message("/start_trade"));
  feed(tg_press("addsymv2:confirm:0"));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(store->get_or<bool>(store_keys::START_IN_PROGRESS, false));
  feed(tg_message("/start_trade"));
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("sendMessage"), "⏳ Запуск уже в процессе…");
  EXPECT_EQ(starts.size(), 1u);
  gate.cancel();
  io.restart();
  io.poll();
  EXPECT_FALSE(store->get_or<bool>(store_keys::START_IN_PROGRESS, true));

  hold = false;
  store->set(store_keys::START_IN_PROGRESS, true);  // left behind without a task
  feed(tg_message("/start_trade"));
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(StartTradeTest, RepliesWithoutAPicker) {
  store->set(store_keys::IS_TRADING, true);
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{"BTCUSDT", "ETHUSDT"});
  feed(tg_message("/start_trade"));
  EXPECT_EQ(last_text("sendMessage"), "✅ Торговля уже активна. Все монеты из вашего списка в работе.");
  store->set(store_keys::IS_TRADING, false);
  SELECTED_SYMBOLS().clear();
  feed(tg_message("/start_trade"));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Список монет пуст. Сначала сформируйте его через /search.");
  SELECTED_SYMBOLS() = {"BTCUSDT"};
  store->erase(store_keys::START_TRADING_FUNC);
  feed(tg_message("/start_trade"));
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("sendMessage"), "❌ Ошибка: функция запуска торговли не найдена.");
}

class AddSymbolsTest : public StartTradeTest {
 protected:
  AddSymbolsTest() {
    SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT", "XRPUSDT"};
    store->set(store_keys::IS_TRADING, true);
    store->set(store_keys::ENTRY_TF, std::string("1m"));
    store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{"BTCUSDT"});
    store->set(store_keys::RESTART_WS_MANAGER, dc::RestartStreamsFn([this](std::vector<std::string> s) -> boost::asio::awaitable<void> {
      restarts.push_back(s);
      co_return;
    }));
    store->set(store_keys::SET_RUNTIME_CARDS_MODE_FUNC, dc::SetRuntimeCardsModeFn([this](bool cards, std::optional<Json>) {
      modes.push_back(cards);
      return std::make_shared<Json>(CONFIG());
    }));
  }
  dc::ActiveSymbols active() { return *store->get<dc::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS); }
  // A candle store whose history load waits until `held` is cancelled (then it loads nothing).
  void hold_history_load() {
    auto dh = std::make_shared<DataHandler>(CONFIG());
    dh->client_provider = [this]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> {
      loading = true;
      boost::system::error_code ec;
      co_await held.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return nullptr;
    };
    store->set(store_keys::DATA_HANDLER, dh);
  }
  // Confirms the picker in a handler left running; `confirmed` is set when it has ended.
  void confirm_in_background() {
    boost::asio::co_spawn(io, app->process_update(telegram::Update(tg_press("addsymv2:confirm:0"))),
                          [this](std::exception_ptr) { confirmed = true; });
  }
  std::vector<std::vector<std::string>> restarts;
  std::vector<bool> modes;
  boost::asio::steady_timer held{io, boost::asio::steady_timer::time_point::max()};
  bool loading = false;
  bool confirmed = false;
};

TEST_F(AddSymbolsTest, FilterOffAddsBothAndRestartsTheStreams) {
  feed(tg_message("/add"));
  EXPECT_NE(last_text("sendMessage").find("Уже в торговле (1): ⚪ BTCUSDT"), std::string::npos) << last_text("sendMessage");
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  feed(tg_press("addsymv2:toggle:XRPUSDT:0"));
  feed(tg_press("addsymv2:toggle:BTCUSDT:0"));  // active, not offered: ignored
  feed(tg_press("addsymv2:apply:off:0"));
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("editMessageText"), "⏳ Обрабатываю выбор…");
  EXPECT_EQ(active(), (dc::ActiveSymbols{"BTCUSDT", "ETHUSDT", "XRPUSDT"}));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0], (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "XRPUSDT"}));
  EXPECT_EQ(modes, std::vector<bool>{false});
  EXPECT_EQ(last_text("sendMessage"),
            "✅ В торговлю добавлены: ETHUSDT, XRPUSDT\nTF: 1m\nКарты монет: не применяются.\nС картами (0): —\n"
            "Без карты (2): ETHUSDT, XRPUSDT\nКарты отключены для текущей сессии: все монеты работают по базовому конфигу.");
}

TEST_F(AddSymbolsTest, FilterOnTrainsTheMissingModelAndLeavesOutAFailure) {
  set_ml(true);
  std::filesystem::create_directories(root / "models");
  atomic_write_file(root / "models" / "ETHUSDT_1m.json", "{\"learner\":{}}");
  auto ml = std::make_shared<MLManager>(&CONFIG());
  auto dh = std::make_shared<DataHandler>(CONFIG());
  store->set(store_keys::ML_MANAGER, ml);
  store->set(store_keys::DATA_HANDLER, dh);
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  feed(tg_press("addsymv2:toggle:XRPUSDT:0"));
  feed(tg_press("addsymv2:confirm:0"));
  auto sends = fake.calls("sendMessage");
  ASSERT_GE(sends.size(), 3u);
  EXPECT_EQ(sends[sends.size() - 2].param("text"), "🤖 У 1 монет нет модели (TF: 1m). Запускаю обучение…");
  EXPECT_EQ(sends.back().param("text").rfind("✅ В торговлю добавлены: ETHUSDT\n", 0), 0u) << sends.back().param("text");
  EXPECT_NE(sends.back().param("text").find("(Модель использована, где была; недостающие обучены автоматически)"),
            std::string::npos);
  EXPECT_EQ(active(), (dc::ActiveSymbols{"BTCUSDT", "ETHUSDT"}));
}

TEST_F(AddSymbolsTest, AStopBeforeActivationWinsAndPlainRefusals) {
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  store->set(store_keys::IS_TRADING, false);  // trading stopped meanwhile
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Торговля остановлена во время подготовки — монеты не добавлены.");
  EXPECT_EQ(active(), dc::ActiveSymbols{"BTCUSDT"});
  EXPECT_TRUE(restarts.empty());
  feed(tg_message("/add"));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Торговля не запущена. Сначала используйте /start_trade.");
  store->set(store_keys::IS_TRADING, true);
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dc::ActiveSymbols{"BTCUSDT", "ETHUSDT", "XRPUSDT"});
  feed(tg_message("/add"));
  EXPECT_EQ(last_text("sendMessage"), "✅ Все монеты из вашего списка уже торгуются.");
}


// A stop while the history for the new symbols loads tears the load down under the dialog: the
// dialog still ends with a closing reply and activates nothing.
TEST_F(AddSymbolsTest, AStopDuringThePreparationEndsWithAReply) {
  auto dh = std::make_shared<DataHandler>(CONFIG());
  boost::asio::steady_timer pending(io, boost::asio::steady_timer::time_point::max());
  bool loading = false;
  dh->client_provider = [&]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> {
    loading = true;
    co_await pending.async_wait(boost::asio::use_awaitable);
    co_return nullptr;
  };
  store->set(store_keys::DATA_HANDLER, dh);
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  bool done = false;
  boost::asio::co_spawn(io, app->process_update(telegram::Update(tg_press("addsymv2:confirm:0"))),
                        [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(run_until([&] { return loading; }));
  EXPECT_EQ(last_text("editMessageText"), "⏳ Обрабатываю выбор…");
  const std::size_t sent = fake.call_count("sendMessage");
  store->set(store_keys::IS_TRADING, false);  // Stop ALL meanwhile
  pending.cancel();
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_EQ(fake.call_count("sendMessage"), sent + 1);
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Торговля остановлена во время подготовки — монеты не добавлены.");
  EXPECT_EQ(active(), dc::ActiveSymbols{"BTCUSDT"});
  EXPECT_TRUE(restarts.empty());
}

// A preparation belongs to the trading run it began in: trading stopped and started again while
// the history loads, the symbols are not activated in the new run; a picker opened before the stop
// adds nothing either.
TEST_F(AddSymbolsTest, APreparationNeverActivatesInAnotherTradingRun) {
  hold_history_load();
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  confirm_in_background();
  ASSERT_TRUE(run_until([&] { return loading; }));
  next_trading_run(*store);  // a stop
  next_trading_run(*store);  // and a new start: trading is on again
  held.cancel();
  ASSERT_TRUE(run_until([&] { return confirmed; }));
  EXPECT_EQ(last_text("sendMessage"), "⚠️ Торговля остановлена во время подготовки — монеты не добавлены.");
  EXPECT_EQ(active(), dc::ActiveSymbols{"BTCUSDT"});
  EXPECT_TRUE(restarts.empty());

  store->erase(store_keys::DATA_HANDLER);
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:XRPUSDT:0"));
  next_trading_run(*store);
  next_trading_run(*store);
  feed(tg_press("addsymv2:confirm:0"));
  EXPECT_EQ(last_text("sendMessage"),
            "⚠️ Торговля была остановлена после открытия /add — выбор устарел, монеты не добавлены. Отправьте /add заново.");
  EXPECT_EQ(active(), dc::ActiveSymbols{"BTCUSDT"});
  EXPECT_TRUE(restarts.empty());
  // The dialog has ended: /add opens a new picker.
  const std::size_t sent = fake.call_count("sendMessage");
  feed(tg_message("/add"));
  EXPECT_EQ(fake.call_count("sendMessage"), sent + 1);
  EXPECT_NE(last_text("sendMessage").find("Уже в торговле (1): ⚪ BTCUSDT"), std::string::npos) << last_text("sendMessage");
}

// /start_trade or /add while the dialog holds the chat (a picker open, or an add being prepared):
// a reply that says why nothing starts, and the dialog goes on.
TEST_F(AddSymbolsTest, EntryCommandsWhileTheDialogHoldsTheChatAreAnswered) {
  feed(tg_message("/add"));
  for (const char* cmd : {"/start_trade", "/add"}) {
    SCOPED_TRACE(cmd);
    feed(tg_message(cmd));
    EXPECT_EQ(last_text("sendMessage"),
              "⚠️ Диалог запуска или добавления монет ещё открыт: завершите его кнопками выше или отправьте /cancel.");
  }
  hold_history_load();
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  confirm_in_background();
  ASSERT_TRUE(run_until([&] { return loading; }));
  feed(tg_message("/start_trade"));
  EXPECT_EQ(last_text("sendMessage"),
            "⏳ Монеты для /add ещё готовятся (загрузка истории, обучение моделей). Дождитесь ответа или остановите "
            "торговлю через /stop_trade.");
  held.cancel();
  ASSERT_TRUE(run_until([&] { return confirmed; }));
  EXPECT_EQ(last_text("sendMessage").rfind("✅ В торговлю добавлены: ETHUSDT\n", 0), 0u) << last_text("sendMessage");
  EXPECT_EQ(active(), (dc::ActiveSymbols{"BTCUSDT", "ETHUSDT"}));
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// An exchange client of the fake exchange.
std::shared_ptr<FuturesClient> client_of(fakes::FakeExchange& ex, boost::asio::io_context& io, Clock& clock) {
  FuturesClientOptions co;
  co.futures_base_url = ex.http_base();
  co.spot_base_url = ex.http_base();
  co.clock = &clock;
  return std::make_shared<FuturesClient>(io.get_executor(), co);
}

// The dialog driving the real trading start against the fake exchange, through to the start report.
class StartTradeEndToEnd : public qb::testing::DialogTest {
 protected:
  StartTradeEndToEnd() : DialogTest(kStartTradeYaml) {
    auto& ex = exchange_up();
    Json info = {{"symbols", Json::array()}};
    const int64_t first = (clock.now_ms() - 3 * 86'400'000LL) / 60'000 * 60'000;
    for (const char* sym : {"BTCUSDT", "ETHUSDT"}) {
      info["symbols"].push_back({{"symbol", sym}, {"pricePrecision", 2}, {"quantityPrecision", 3}});
      ex.set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", first, 3 * 1440 + 10, 100.0));
    }
    ex.set_exchange_info(info);
    client = client_of(ex, io, clock);
    Json cfg = CONFIG();
    cfg["data_handler_required_history_days"] = 3;
    cfg["symbol_info"] = {{"BTCUSDT", {{"tickSize", "0.10"}}}, {"ETHUSDT", {{"tickSize", "0.10"}}}};
    CONFIG() = cfg;
    dh = std::make_shared<DataHandler>(CONFIG(), nullptr, clock, root / "cache");
    dh->client_provider = [c = client]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    services = make_trading_services(*store);
    services->reload_config = nullptr;
    services->data_handler = dh.get();
    services->bot = &app->bot();
    services->clock = &clock;
    services->restart_streams = [this](std::vector<std::string> s) -> boost::asio::awaitable<void> {
      restarts.push_back(std::move(s));
      co_return;
    };
    services->ws_watchdog = []() -> boost::asio::awaitable<void> { co_return; };
    install_trading_control(*services);
    SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
  }
  std::shared_ptr<FuturesClient> client;
  std::shared_ptr<DataHandler> dh;
  std::unique_ptr<TradingServices> services;
  std::vector<std::vector<std::string>> restarts;
};

TEST_F(StartTradeEndToEnd, PickerConfirmStartsTradingAndTheReportArrives) {
  feed(qb::testing::tg_message("/start_trade"));
  feed(qb::testing::tg_press("addsymv2:toggle:ETHUSDT:0"));
  feed(qb::testing::tg_press("addsymv2:confirm:0"));
  ASSERT_TRUE(run_until([&] { return !store->get_or<bool>(store_keys::START_IN_PROGRESS, false); }));
  EXPECT_TRUE(store->get_or<bool>(store_keys::IS_TRADING, false));
  EXPECT_EQ(*store->get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS), dialog_calls::ActiveSymbols{"BTCUSDT"});
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"BTCUSDT"}}));
  ASSERT_TRUE(run_until([&] { return last_text("sendMessage").find("✅ Торговля запущена") != std::string::npos; }))
      << last_text("sendMessage");
  EXPECT_NE(last_text("sendMessage").find("--- Монеты в работе (1) ---\n• BTCUSDT"), std::string::npos);
}

// Stop ALL while an /add retries the download of its symbol against an exchange that fails every
// candle request (each retry pausing on the clock): the preparation ends with the stop, the
// closing reply comes at once, and the exchange sees no further attempts.
class AddStopEndToEnd : public qb::testing::DialogTest {
 protected:
  AddStopEndToEnd() : DialogTest(kStartTradeYaml) {
    auto& ex = exchange_up();
    Json info = {{"symbols", Json::array()}};
    for (const char* sym : {"BTCUSDT", "ETHUSDT"}) {
      info["symbols"].push_back(Json::parse(
          R"({"pricePrecision":2,"quantityPrecision":3,"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},)"
          R"({"filterType":"LOT_SIZE","stepSize":"0.001"}]})"));
      info["symbols"].back()["symbol"] = sym;
    }
    ex.set_exchange_info(info);
    ex.script("/fapi/v1/klines", fakes::ScriptedReply::error(-1000, "An unknown error occurred"), 100000);
    client = client_of(ex, io, clock);
    Json cfg = CONFIG();
    cfg["symbol_info"] = {{"BTCUSDT", {{"tickSize", "0.10"}}}, {"ETHUSDT", {{"tickSize", "0.10"}}}};
    CONFIG() = cfg;
    dh = std::make_shared<DataHandler>(CONFIG(), nullptr, pauses, root / "cache");
    dh->client_provider = [c = client]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    store->set(store_keys::DATA_HANDLER, dh);
    services = make_trading_services(*store);
    services->reload_config = nullptr;
    services->data_handler = dh.get();
    services->restart_streams = [this](std::vector<std::string> s) -> boost::asio::awaitable<void> {
      restarts.push_back(std::move(s));
      co_return;
    };
    install_trading_control(*services);
    SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
    store->set(store_keys::IS_TRADING, true);
    store->set(store_keys::ENTRY_TF, std::string("1m"));
    store->set(store_keys::ACTIVE_TRADING_SYMBOLS, dialog_calls::ActiveSymbols{"BTCUSDT"});
  }
  std::size_t candle_requests() const { return exchange->count("/fapi/v1/klines"); }
  // Runs the loop until `done` holds, moving the pause clock on by a second whenever a pause waits,
  // for at most `limit` of that clock.
  bool drive(const std::function<bool()>& done, std::chrono::seconds limit) {
    while (!done()) {
      // Loopback answers get some real time; a waiting pause ends the round early. While no pause
      // waits, the round lasts until one does (the deadline only ends a wait that never would).
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; !done() && (i < 20 || pauses.sleepers() == 0) && std::chrono::steady_clock::now() < end; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
      }
      if (done()) break;
      if (pauses.elapsed() >= drive_from + limit) return false;
      pauses.advance(std::chrono::seconds(1));
      io.restart();
      io.poll();
    }
    drive_from = pauses.elapsed();
    return true;
  }
  SteppedClock::duration drive_from{};
  SteppedClock pauses;  // the candle store's retry pauses last until the test moves it on
  std::shared_ptr<FuturesClient> client;
  std::shared_ptr<DataHandler> dh;
  std::unique_ptr<TradingServices> services;
  std::vector<std::vector<std::string>> restarts;
};

TEST_F(AddStopEndToEnd, StopAllCancelsTheAddPreparationAndRepliesAtOnce) {
  feed(tg_message("/add"));
  feed(tg_press("addsymv2:toggle:ETHUSDT:0"));
  bool done = false;
  boost::asio::co_spawn(io, app->process_update(telegram::Update(tg_press("addsymv2:confirm:0"))),
                        [&](std::exception_ptr) { done = true; });
  // Two failed attempts, a retry pause running.
  ASSERT_TRUE(drive([&] { return candle_requests() >= 2 && pauses.sleepers() > 0; }, std::chrono::minutes(2)));
  const std::size_t before_stop = candle_requests();

  feed(tg_message("/stop_trade"));
  feed(tg_press("stop_all_cycles"));
  const char* closing = "⚠️ Торговля остановлена во время подготовки — монеты не добавлены.";
  auto replied = [&] {
    for (const auto& c : fake.calls("sendMessage"))
      if (c.param("text") == closing) return true;
    return false;
  };
  EXPECT_TRUE(drive(replied, std::chrono::seconds(10))) << "no closing reply within 10 s of the stop";
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_LE(candle_requests(), before_stop + 1);
  EXPECT_FALSE(store->get_or<bool>(store_keys::IS_TRADING, true));
  EXPECT_TRUE(store->get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS)->empty());
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{}}));  // the stop's only: ETHUSDT never added
}

}  // namespace
}  // namespace qb
