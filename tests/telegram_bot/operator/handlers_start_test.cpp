#include "telegram_bot/operator/handlers_start.hpp"

#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "platform/base/clock.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qb {
namespace {

namespace asio = boost::asio;
using telegram::Update;

constexpr int64_t START_MAIN = 555;

Json message(int64_t chat, int64_t user, const std::string& text) {
  return Json{{"update_id", 1},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", user}, {"is_bot", false}}},
                {"chat", {{"id", chat}, {"type", "private"}}},
                {"text", text}}}};
}
Json callback(int64_t chat, int64_t user, const std::string& data) {
  return Json{{"update_id", 2},
              {"callback_query",
               {{"id", "q"},
                {"from", {{"id", user}}},
                {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", chat}}}, {"text", "m"}}}}}};
}

const std::vector<std::string> kRuLines = {
    "• /status — показать статус бота, баланс и позиции",
    "• /search — найти и добавить монеты в список",
    "• /edit — отредактировать список монет",
    "• /start_trade — запустить торговлю",
    "• /stop_trade — остановить торговлю",
    "• /params — посмотреть и изменить параметры стратегии",
    "• /reload_config — перезагрузить конфиг из файла",
    "• /backtest — запустить бэктест",
    "• /train_model — переобучить ML-модели",
    "• /optimize — запустить оптимизацию параметров",
    "• /statistics — показать торговую статистику",
    "• /ai — открыть AI-меню и режимы Guard",
    "• /send_diagnostics — собрать архив диагностики, проверить его и отправить в поддержку с причиной и комментарием",
};
const std::vector<std::string> kEnLines = {
    "• /status — show bot status, balance, and positions",
    "• /search — find and add symbols to the list",
    "• /edit — edit the symbol list",
    "• /start_trade — start trading",
    "• /stop_trade — stop trading",
    "• /params — view and change strategy settings",
    "• /reload_config — reload config from file",
    "• /backtest — run a backtest",
    "• /train_model — retrain ML models",
    "• /optimize — run parameter optimization",
    "• /statistics — show trading statistics",
    "• /ai — open the AI menu and Guard modes",
    "• /send_diagnostics — build a diagnostics archive, review it, and send it to support with a reason and comment",
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += "\n" + l;
  return s;
}

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest() {
    saved = CONFIG();
    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake.base_url();
    o.clock = &clock;
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    configure("ru", START_MAIN);
    register_handlers(*app);
  }
  ~HandlersTest() override { CONFIG() = saved; }

  void configure(const std::string& lang, Json main) {
    CONFIG() = Json{{"ui", {{"language", lang}}}, {"env", {{"telegram", {{"chat_ids", {{"main", main}}}}}}}};
  }
  void feed(Json u) {
    std::exception_ptr err;
    asio::co_spawn(io, app->process_update(Update(std::move(u))), [&](std::exception_ptr e) { err = e; });
    io.run();
    io.restart();
    if (err) std::rethrow_exception(err);
  }

  Json saved;
  fakes::FakeBotApi fake;
  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<telegram::Application> app;
};

TEST_F(HandlersTest, HelpInBothLanguages) {
  struct Case {
    std::string lang, title;
    const std::vector<std::string>* lines;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"ru", "🤖 <b>Список доступных команд:</b>", &kRuLines,
       "Используй /send_diagnostics, чтобы собрать архив, проверить его и отправить в поддержку с причиной и "
       "комментарием."},
      {"en", "🤖 <b>Available commands:</b>", &kEnLines,
       "Use /send_diagnostics to build an archive, review it, and send it to support with a reason and comment."},
  };
  for (const auto& c : cases) {
    fake.clear_calls();
    configure(c.lang, START_MAIN);
    feed(message(START_MAIN, 9, "/help"));
    ASSERT_EQ(fake.call_count("sendMessage"), 1u) << c.lang;
    const auto call = fake.calls("sendMessage")[0];
    EXPECT_EQ(call.param("text"), c.title + "\n" + join(*c.lines) + "\n\n<i>" + c.hint + "</i>");
    EXPECT_EQ(call.param("parse_mode"), "HTML");
    EXPECT_EQ(call.param("chat_id"), std::to_string(START_MAIN));
  }
}

TEST_F(HandlersTest, StartInBothLanguagesIsPlainText) {
  configure("en", START_MAIN);
  feed(message(START_MAIN, 9, "/start"));
  configure("ru", START_MAIN);
  feed(message(START_MAIN, 9, "/start"));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].param("text"),
            "Hi! I am your Vederar Evavuvu Rid.\nUse /status to check the current state.\n"
            "Use /search and /edit to manage the coin list.\nUse /start_trade to start and /stop_trade to stop "
            "trading.\nUse /params to change filters and parameters.\nUse /backtest to run a backtest.\n"
            "Use /train_model to train ML models.\nUse /optimize to optimize parameters.\n"
            "Use /send_diagnostics to build a diagnostics archive, review it, and send it to support with a reason "
            "and comment.\nUse /reload_config to reload settings from file.\n"
            "Use /cancel to cancel the current operation.");
  EXPECT_EQ(calls[1].param("text"),
            "Привет! Я твой Vederar Evavuvu Rid.\nИспользуй /status для проверки состояния.\n"
            "/search и /edit для управления списком монет.\n/start_trade для начала и /stop_trade для остановки.\n"
            "/params для настройки фильтров и параметров.\n/backtest для запуска бэктестирования.\n"
            "/train_model для обучения ML-моделей.\n/optimize для оптимизации параметров.\n"
            "/send_diagnostics чтобы собрать архив диагностики, проверить его и отправить в поддержку с причиной "
            "и комментарием.\n/reload_config для перезагрузки настроек из файла.\n"
            "/cancel для отмены текущей операции.");
  for (const auto& c : calls) EXPECT_FALSE(c.has("parse_mode"));
}

TEST_F(HandlersTest, CommandLinesLanguagesAndPrefix) {
  EXPECT_EQ(build_command_reference_lines("• ", "ru"), kRuLines);
  EXPECT_EQ(build_command_reference_lines("• ", "en"), kEnLines);
  EXPECT_EQ(build_command_reference_lines("• ", "de"), kRuLines);
  const auto bare = build_command_reference_lines("", "en");
  ASSERT_EQ(bare.size(), 13u);
  EXPECT_EQ(bare[0], "/status — show bot status, balance, and positions");
}

TEST_F(HandlersTest, OtherChatOrNoMainChatGetsNoApiCall) {
  const std::vector<Json> mains = {Json(START_MAIN), Json(nullptr), Json("abc"), Json(5.5)};
  for (const auto& m : mains) {
    configure("ru", m);
    feed(message(START_MAIN + 1, 9, "/help"));
    feed(callback(START_MAIN + 1, 9, "x"));
    if (!m.is_number_integer()) feed(message(START_MAIN, 9, "/start"));
  }
  EXPECT_EQ(fake.calls().size(), 0u);
  configure("ru", Json(std::to_string(START_MAIN)));  // a whole number given as text
  feed(message(START_MAIN, 9, "/start"));
  EXPECT_EQ(fake.call_count("sendMessage"), 1u);
}

TEST_F(HandlersTest, CancelEndsDialogsAndClearsDialogData) {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "probe_conversation";  // a dialog of its own: /search is registered by the table
  o.entry_points = {command_handler("probe", [](Update&, Context&) -> asio::awaitable<HandlerResult> {
    co_return SEARCH_MANUAL_INPUT;
  })};
  o.states[SEARCH_MANUAL_INPUT] = {text_handler([](Update&, Context& c) -> asio::awaitable<HandlerResult> {
    c.user_data["typed"] = true;
    co_return std::nullopt;
  })};
  o.fallbacks = {callback_exact("edit_cancel", universal_cancel_conversation)};
  auto conv = std::make_shared<ConversationHandler>(o);
  app->add_handler(conv);

  configure("en", START_MAIN);
  feed(message(START_MAIN, 9, "/probe"));
  feed(message(START_MAIN, 9, "BTC"));
  ASSERT_EQ(app->user_data(9)["typed"], true);
  feed(message(START_MAIN, 9, "/cancel"));
  EXPECT_FALSE(conv->state_of(START_MAIN, 9, clock));
  EXPECT_TRUE(app->user_data(9).empty());
  ASSERT_EQ(fake.call_count("sendMessage"), 1u);
  const auto sent = fake.calls("sendMessage")[0];
  EXPECT_EQ(sent.param("text"), "The current operation was cancelled.");
  EXPECT_NE(sent.param("reply_markup").find("remove_keyboard"), std::string::npos);

  feed(message(START_MAIN, 9, "/probe"));  // a new dialog starts
  EXPECT_EQ(conv->state_of(START_MAIN, 9, clock), SEARCH_MANUAL_INPUT);
  configure("ru", START_MAIN);
  feed(callback(START_MAIN, 9, "edit_cancel"));  // the cancel button edits its message
  EXPECT_FALSE(conv->state_of(START_MAIN, 9, clock));
  ASSERT_EQ(fake.call_count("editMessageText"), 1u);
  EXPECT_EQ(fake.calls("editMessageText")[0].param("text"), "Текущая операция отменена.");
  EXPECT_EQ(fake.calls("editMessageText")[0].param("message_id"), "77");

  feed(message(START_MAIN, 9, "/cancel"));  // outside any dialog: still answered
  EXPECT_EQ(fake.call_count("sendMessage"), 2u);
}

TEST_F(HandlersTest, FailedSendReachesTheErrorHandlerAndTheBotGoesOn) {
  fake.fail_next("sendMessage", fakes::FakeBotFailure::forbidden(), 1);
  feed(message(START_MAIN, 9, "/start"));  // no exception escapes
  feed(message(START_MAIN, 9, "/start"));
  EXPECT_EQ(fake.call_count("sendMessage"), 2u);
}

TEST(HandlerServicesTest, UiTextFooterAndSymbols) {
  EXPECT_EQ(_ui_text("да", "yes", "en"), "yes");
  EXPECT_EQ(_ui_text("да", "yes", "ru"), "да");
  const std::string footer = _append_bot_version_footer("", "en");
  EXPECT_EQ(footer.rfind("Bot version: v", 0), 0u);
  EXPECT_EQ(_append_bot_version_footer("Body \n\n", "en"), "Body\n\n" + footer);
  EXPECT_EQ(validated_symbol(" btcusdt "), "BTCUSDT");
  EXPECT_EQ(validated_symbol("1000PEPEUSDT"), "1000PEPEUSDT");
  for (const char* bad : {"", "B", "BTC/USDT", "../etc", "BTC USDT", "BTCUSDT;DROP"})
    EXPECT_FALSE(validated_symbol(bad)) << bad;
  EXPECT_TRUE(is_safe_file_name("my_preset-1.json"));
  for (const char* bad : {"", ".hidden", "a/b", "..", "a\\b"}) EXPECT_FALSE(is_safe_file_name(bad)) << bad;
}

}  // namespace
}  // namespace qb
