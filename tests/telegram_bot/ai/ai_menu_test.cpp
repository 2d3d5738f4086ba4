/*
 * Drives the AI menu with simulated messages and button presses, then checks what the bot sent,
 * which wait flags are set in user_data, and what became of the mode in CONFIG, in the guard and
 * in config.yaml. The tests share one YAML template; reload swaps the config and drops the guard,
 * so settings from the previous config do not stay in use. A press may edit the menu message, arm
 * a wait for the user's next text, or call a function from the shared handler table, and the tests
 * replace entries of that table to record such calls.
 */
#include "telegram_bot/ai/ai_menu.hpp"

#include "platform/base/files.hpp"
#include "telegram_bot/ai/ai_dialog_fixture.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"

#include <cstdlib>

namespace qb {
namespace {

using namespace qb::testing;
namespace asio = boost::asio;

// The two YAML comments are there so that a mode save can be checked for keeping them, and the
// model name holds < and & so that HTML escaping shows. The trade_guard block comes last on
// purpose: a caller can append a line indented by two spaces, and it becomes a further key of
// ai_assistant.
std::string menu_yaml(const std::string& lang, const std::string& mode, bool enabled = true) {
  return "# operator notes stay\n"
         "ui:\n"
         "  language: " + lang + "\n"
         "ai_assistant:\n"
         "  enabled: " + std::string(enabled ? "true" : "false") + "\n"
         "  runtime_model: \"gpt<5&mini\"\n"
         "  dialog:\n"
         "    enabled: true\n"
         "  trade_guard:\n"
         "    enabled: true  # guard on\n"
         "    mode: " + mode + "\n";
}

class MenuTest : public AIDialogTest {
 protected:
  MenuTest() : AIDialogTest(menu_yaml("ru", "advisory")) {}
  // The order matters: the file is written, then loaded, and only then is the guard dropped, so
  // the next guard is built from the new settings and not from those of the previous loop round.
  void reload(const std::string& yaml) {
    write_config(yaml);
    load_config();
    reset_gpt_guard_for_tests();
  }
};

// Runs the same command in both languages. The expected labels differ, but the callback data has
// to be the same, since the router recognises a press by its data and not by its label.
TEST_F(MenuTest, AiCommandShowsTheEscapedStatusAndTheMenuInBothLanguages) {
  struct Case {
    std::string lang, head, foot;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"ru", "<b>🤖 AI-помощник</b>\n\n", "\n\nВыберите раздел:",
       {"🧩 Режим ИИ: Советчик", "📈 AI-анализ статистики торговли", "📊 Анализ бэктеста", "📊 AI-анализ монеты",
        "🔍 AI-поиск монет", "❓ Произвольный вопрос АИ", "⚙ Настройки / лимиты"}},
      {"en", "<b>🤖 AI Assistant</b>\n\n", "\n\nChoose a section:",
       {"🧩 AI Mode: Advisor", "📈 AI Trading Statistics Analysis", "📊 Backtest Analysis", "📊 AI Coin Analysis",
        "🔍 AI Coin Search", "❓ Freeform AI Question", "⚙ Settings / Limits"}},
  };
  for (const auto& c : cases) {
    reload(menu_yaml(c.lang, "advisory"));
    feed(tg_message("/ai"));
    const auto call = last("sendMessage");
    const std::string t = call.param("text");
    EXPECT_EQ(call.param("parse_mode"), "HTML");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The same
    // idiom is used for the other headings below.
    EXPECT_EQ(t.rfind(c.head, 0), 0u) << t;
    EXPECT_EQ(t.substr(t.size() - c.foot.size()), c.foot) << t;
    // The model name from the config is "gpt<5&mini". With parse_mode HTML a raw < would be read
    // as the start of a tag, so the text must hold the escaped form and nowhere the raw one.
    EXPECT_NE(t.find("gpt&lt;5&amp;mini"), std::string::npos) << t;
    EXPECT_EQ(t.find("gpt<5"), std::string::npos) << t;
    EXPECT_EQ(button_texts("sendMessage"), c.buttons) << c.lang;
    EXPECT_EQ(button_data("sendMessage"),
              (std::vector<std::string>{"ai_menu_mode", "ai_menu_stats", "ai_menu_bt_analyze", "ai_menu_symbol",
                                        "ai_universe_search", "ai_question", "ai_menu_settings"}));
    if (c.lang == "en") {
      EXPECT_FALSE(has_cyrillic(t)) << t;
    }
  }
}

// A press arms the wait for a number of days, and /ai must cancel it. Otherwise a later "30",
// typed for some other reason, would start a statistics analysis.
TEST_F(MenuTest, AiCommandEndsAPendingDaysWait) {
  std::vector<int> asked;
  ai_dialog_handlers().analyze_trade_statistics = [&](telegram::Update&, telegram::Context&, int days) -> asio::awaitable<void> {
    asked.push_back(days);
    co_return;
  };
  feed(tg_press("ai_menu_stats"));
  EXPECT_EQ(set_flags(), std::vector<std::string>{AI_STATS_WAITING_DAYS});
  feed(tg_message("/ai"));
  EXPECT_TRUE(set_flags().empty());
  // Counted after the /ai reply, so an equal count further down means that the text "30" caused no
  // message at all, not even the hint about the expected format.
  const auto sent = fake.call_count("sendMessage");
  feed(tg_message("30"));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(fake.call_count("sendMessage"), sent);  // the text is nobody's answer
}

// The stored mode is corrector, so a press of the mode button that still cycled would show up as
// strict in CONFIG. Both the command and the buttons must stop at the disabled text, which has two
// wordings: one for /ai and one for presses.
TEST_F(MenuTest, DisabledModuleAnswersEveryEntryWithTheDisabledTextAndChangesNothing) {
  for (const std::string lang : {"ru", "en"}) {
    reload(menu_yaml(lang, "corrector", false));
    feed(tg_message("/ai"));
    const auto call = last("sendMessage");
    EXPECT_EQ(call.param("text"), lang == "en" ? "🧠 The AI module is currently disabled in the config.\n\nCheck the "
                                                 "<code>ai_assistant</code> section in config.yaml."
                                               : "🧠 AI-модуль сейчас отключён в конфиге.\n\nПроверь секцию "
                                                 "<code>ai_assistant</code> в config.yaml.");
    EXPECT_FALSE(call.has("reply_markup"));
    const std::string disabled =
        lang == "en" ? "The AI module is currently disabled (<code>ai_assistant.enabled = false</code>).\n\n"
                       "Enable it in config.yaml and restart the bot."
                     : "AI-модуль сейчас отключён (<code>ai_assistant.enabled = false</code>).\n\n"
                       "Включи его в config.yaml и перезапусти бота.";
    // Besides the seven menu buttons, the list holds the status view and the coin-picker presses,
    // because buttons of messages sent before the module was disabled can still be pressed.
    for (const char* data : {"ai_menu_mode", "ai_menu_stats", "ai_menu_bt_analyze", "ai_menu_symbol", "ai_universe_search",
                             "ai_question", "ai_menu_settings", "ai_status", "ai_symbol_manual", "ai_symbol_pick:BTC",
                             "ai_symbol_back"}) {
      feed(tg_press(data));
      const auto edit = last("editMessageText");
      EXPECT_EQ(edit.param("text"), disabled) << data;
      EXPECT_FALSE(edit.has("reply_markup")) << data;
      // No wait may be armed here; with one armed, the user's next text would be taken as an
      // answer to a module that is off.
      EXPECT_TRUE(set_flags().empty()) << data;
      EXPECT_EQ(CONFIG()["ai_assistant"]["trade_guard"]["mode"], "corrector") << data;
    }
  }
}

// Goes through the guard's states in order: it cannot be built, it is built by /ai once the config
// is mended, and it is reused by the next /ai. The appended line falls under ai_assistant because
// of its two-space indent.
TEST_F(MenuTest, MissingGuardIsCreatedBoundAndInstalledOnce) {
  // A setting that cannot be read: no guard at first use, and none can be built.
  reload(menu_yaml("ru", "advisory") + "  request_timeout_sec: lots\n");
  ASSERT_EQ(GPT_GUARD(), nullptr);
  feed(tg_message("/ai"));
  EXPECT_EQ(last_text("sendMessage"),
            "🧠 AI-модуль сейчас недоступен на сервере.\nПроверь, инициализируется ли GPTGuard при старте бота.");
  feed(tg_press("ai_status"));
  EXPECT_EQ(last_text("editMessageText"),
            "AI-модуль ещё не инициализирован или произошла ошибка запуска.\n\nПроверь секцию <code>ai_assistant</code> "
            "в config.yaml и логи бота.");

  // The setting mended: /ai builds the guard, binds the store's client and installs it.
  CONFIG()["ai_assistant"].erase("request_timeout_sec");
  // The counter is read before /ai, so the checks below measure a difference: one install for the
  // first command and none for the second, which must find the same guard object again.
  const auto installs = gpt_guard_installs();
  feed(tg_message("/ai"));
  GPTGuard* g = GPT_GUARD();
  ASSERT_NE(g, nullptr);
  // Pointer equality shows that the guard uses the fixture's own client object, the one connected
  // to the fake AI service, and not another client with equal settings.
  EXPECT_EQ(g->ai_service_client(), ai_client.get());
  EXPECT_EQ(gpt_guard_installs(), installs + 1);
  feed(tg_message("/ai"));
  EXPECT_EQ(GPT_GUARD(), g);
  EXPECT_EQ(gpt_guard_installs(), installs + 1);

  // Its questions reach the AI service through that client.
  ai_fake.script(fakes::FakeAIService::CHAT_PATH, fakes::FakeAIReply::json(ai_reply("Ответ.")));
  // Runs the coroutine to its end inside an immediately called lambda. The completion handler
  // writes to out and done by reference, so the lambda must not return before the loop has run it;
  // run_until pumps io until done is set.
  const DialogAnswer a = [&] {
    DialogAnswer out;
    bool done = false;
    asio::co_spawn(io, g->dialog_ask("9", "Как дела?", "generic", Json::object()), [&](std::exception_ptr, DialogAnswer r) {
      out = std::move(r);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
    return out;
  }();
  EXPECT_TRUE(a.ok) << a.reason;
  EXPECT_EQ(ai_fake.requests(fakes::FakeAIService::CHAT_PATH).size(), 1u);
}

// Here a guard exists before any command, but without a client. /ai has to bind the client to that
// same object, which is why the pointer taken before the command is checked after it.
TEST_F(MenuTest, ExistingGuardWithoutClientIsBound) {
  GPTGuard* g = GPT_GUARD();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->ai_service_client(), nullptr);
  feed(tg_message("/ai"));
  EXPECT_EQ(g->ai_service_client(), ai_client.get());
}

// Each row gives a press, the start of the edited text, the wait flags it arms and whether the
// edit carries a keyboard. Older data must lead to the same place as the current one, for example
// ai_stats and ai_menu_stats, and unknown data such as ai_something_else falls back to the section
// view.
TEST_F(MenuTest, CallbackTableRowsIncludingOlderData) {
  struct Case {
    std::string data;
    std::string head;  // the edited text begins with it
    std::vector<std::string> flags;
    // True for the views, which keep buttons under the text. The prompts that wait for typed input
    // are sent without a keyboard.
    bool menu;
  };
  const std::vector<Case> cases = {
      {"ai_status", "🤖 <b>AI-помощник</b>\n\n", {}, true},
      {"ai_menu_status", "🤖 <b>AI-помощник</b>\n\n", {}, true},
      {"ai_menu_stats", "📈 <b>AI-анализ статистики торговли</b>\n\n", {AI_STATS_WAITING_DAYS}, false},
      {"ai_stats", "📈 <b>AI-анализ статистики торговли</b>\n\n", {AI_STATS_WAITING_DAYS}, false},
      {"ai_menu_bt_analyze", "📊 <b>AI-анализ БТ</b>\n\n", {AI_BT_WAITING_DAYS}, false},
      {"ai_bt_analyze", "📊 <b>AI-анализ БТ</b>\n\n", {AI_BT_WAITING_DAYS}, false},
      {"ai_symbol_manual", "⌨️ <b>AI-анализ монеты</b>\n\n", {AI_SYMBOL_WAITING_MANUAL}, false},
      {"ai_question", "❓ <b>Произвольный вопрос АИ</b>\n\n", {AI_WAITING_QUESTION}, false},
      {"ai_menu_universe", "❓ <b>Произвольный вопрос АИ</b>\n\n", {AI_WAITING_QUESTION}, false},
      {"ai_menu_settings", "⚙ <b>Настройки и лимиты AI</b>\n\n", {}, true},
      {"ai_symbol_back", "🤖 <b>AI-помощник</b>\n\n", {}, true},
      {"ai_something_else", "🤖 <b>AI-помощник</b>\n\n", {}, true},
  };
  for (const auto& c : cases) {
    // An armed wait from before: arming presses replace it, the views keep it.
    user_data() = Json{{AI_SYMBOL_WAITING_MANUAL, true}};
    feed(tg_press(c.data));
    const auto edit = last("editMessageText");
    const std::string t = edit.param("text");
    EXPECT_EQ(t.rfind(c.head, 0), 0u) << c.data << "\n" << t;
    EXPECT_EQ(edit.param("parse_mode"), "HTML") << c.data;
    EXPECT_EQ(edit.has("reply_markup"), c.menu) << c.data;
    // A row without flags is a view. From the armed coin wait, ai_status leaves
    // AI_SYMBOL_WAITING_MANUAL set, ai_stats leaves only AI_STATS_WAITING_DAYS, and ai_symbol_back
    // is the one view that clears the wait, since it leaves the coin dialog.
    const bool view = c.flags.empty();
    const std::vector<std::string> expect_flags =
        view && c.data != "ai_symbol_back" ? std::vector<std::string>{AI_SYMBOL_WAITING_MANUAL} : c.flags;
    EXPECT_EQ(set_flags(), expect_flags) << c.data;
    // Only ai_menu_mode may move the mode, and it is not in this table, so the mode stays at
    // advisory through all rows.
    EXPECT_EQ(CONFIG()["ai_assistant"]["trade_guard"]["mode"], "advisory") << c.data;
  }
  // Views: the section view ends with its question, the status view with the cycle line.
  feed(tg_press("ai_symbol_back"));
  EXPECT_NE(last_text("editMessageText").find("\n\nВыберите раздел:"), std::string::npos);
  feed(tg_press("ai_status"));
  const std::string status = last_text("editMessageText");
  EXPECT_NE(status.find("\n\n<b>Режим AI-защиты</b>:\n✅ <b>Советчик</b> — AI даёт рекомендацию, но сделку НЕ блокирует.\n"
                        "⬜️ <b>Корректор</b> — "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\n\nТекущий: <b>Советчик</b>\nКнопка режима переключает цикл: Советчик → Корректор → Строгий."),
            std::string::npos)
      << status;
}

// First with no handlers installed, then with recording ones. Without a handler the search and the
// coin pick answer with a new message, while the coin menu edits the existing one, hence the
// different method names in the checks.
TEST_F(MenuTest, AnalysesGoThroughTheInstalledTableAndAnswerNotAvailableWithoutIt) {
  for (const char* data : {"ai_universe_search", "ai_symbol_pick:btc"}) {
    feed(tg_press(data));
    EXPECT_EQ(last_text("sendMessage"), "🤖 Этот раздел AI пока недоступен.") << data;
  }
  feed(tg_press("ai_menu_symbol"));
  EXPECT_EQ(last_text("editMessageText"), "🤖 Этот раздел AI пока недоступен.");

  std::vector<std::string> calls;
  auto& h = ai_dialog_handlers();
  h.universe_search = [&](telegram::Update&, telegram::Context&, int d, int r, int m) -> asio::awaitable<void> {
    calls.push_back("universe " + std::to_string(d) + " " + std::to_string(r) + " " + std::to_string(m));
    co_return;
  };
  h.analyze_symbol = [&](telegram::Update&, telegram::Context&, std::string s) -> asio::awaitable<void> {
    calls.push_back("symbol " + s);
    co_return;
  };
  h.symbol_picker_text = [](telegram::Context&) { return std::string("<b>Выбери монету</b>"); };
  h.symbol_picker_markup = [](telegram::Context&) {
    return telegram::inline_keyboard_markup({{telegram::inline_keyboard_button("BTC", "ai_symbol_pick:BTCUSDT")}});
  };
  // A backtest wait is armed beforehand to show that starting the coin search drops it.
  user_data()[AI_BT_WAITING_DAYS] = true;
  feed(tg_press("ai_universe_search"));
  EXPECT_TRUE(set_flags().empty());
  feed(tg_press("ai_symbol_pick:btc"));
  feed(tg_press("ai_symbol_pick:@@@"));  // still reaches the analysis, which tells it is no symbol
  // The search gets its fixed arguments 90, 20 and 60. The picked "btc" arrives normalised as
  // BTCUSDT, and "@@@" arrives as an empty string instead of being stopped on the way.
  EXPECT_EQ(calls, (std::vector<std::string>{"universe 90 20 60", "symbol BTCUSDT", "symbol "}));
  feed(tg_press("ai_menu_symbol"));
  EXPECT_EQ(last_text("editMessageText"), "<b>Выбери монету</b>");
  // The picker comes in two calls: the text edit has no keyboard, and the buttons follow through
  // editMessageReplyMarkup. Checking only the text edit would miss a lost keyboard.
  EXPECT_FALSE(last("editMessageText").has("reply_markup"));
  EXPECT_EQ(keyboard_buttons(last("editMessageReplyMarkup").params["reply_markup"]).at(0)["callback_data"],
            "ai_symbol_pick:BTCUSDT");
}

TEST_F(MenuTest, ModeCycleStoresThroughTheSaverWithCommentsKeptAndNoSecret) {
  // The marked values stand in the env file next to config.yaml. A mode save that wrote the loaded
  // environment back into the YAML would carry the SENTINEL text along, which the last check of
  // the loop looks for.
  atomic_write_file(root / "user" / ".env",
                    "TELEGRAM_CHAT_ID=555\nTELEGRAM_TOKEN=123:SENTINEL-TG-TOKEN\nBINANCE_API_KEY=SENTINEL-API-KEY\n");
  struct Case {
    std::string stored, label_before, next, label_after;
  };
  // Stored words outside the three modes are covered too: "hard" and "corr" count as corrector, so
  // the next step is strict. "off" is labelled as advisor yet moves to advisory, not to corrector.
  // The cycle closes from strict back to advisory.
  const Case cases[] = {
      {"off", "Советчик", "advisory", "Советчик"},
      {"hard", "Корректор", "strict", "Строгий"},
      {"corr", "Корректор", "strict", "Строгий"},
      {"strict", "Строгий", "advisory", "Советчик"},
      {"advisory", "Советчик", "corrector", "Корректор"},
  };
  for (const auto& c : cases) {
    reload(menu_yaml("ru", c.stored));
    feed(tg_press("ai_status"));
    EXPECT_EQ(button_texts("editMessageText").at(0), "🧩 Режим ИИ: " + c.label_before) << c.stored;
    // With "off" stored, no mode is really chosen, so no line has the check mark, although the
    // current mode is still named as advisor.
    if (c.stored == "off") {
      const std::string v = last_text("editMessageText");
      EXPECT_EQ(v.find("✅"), std::string::npos) << v;
      EXPECT_NE(v.find("Текущий: <b>Советчик</b>"), std::string::npos) << v;
    }
    feed(tg_press("ai_menu_mode"));
    const std::string v = last_text("editMessageText");
    EXPECT_EQ(v.rfind("🔁 Режим переключён.\n\n", 0), 0u) << v;
    EXPECT_NE(v.find("Текущий: <b>" + c.label_after + "</b>"), std::string::npos) << v;
    EXPECT_NE(v.find("✅ <b>" + c.label_after + "</b>"), std::string::npos) << v;
    EXPECT_EQ(button_texts("editMessageText").at(0), "🧩 Режим ИИ: " + c.label_after);
    // The new mode has to arrive in three places: the live config, the running guard, so that it
    // applies without a restart, and the file, so that it outlives one.
    EXPECT_EQ(CONFIG()["ai_assistant"]["trade_guard"]["mode"], c.next) << c.stored;
    EXPECT_EQ(GPT_GUARD()->trade_guard_mode, c.next);
    const std::string file = read_file(root / "user" / "config.yaml").value_or("");
    EXPECT_NE(file.find("mode: " + c.next), std::string::npos) << file;
    EXPECT_NE(file.find("# operator notes stay"), std::string::npos) << file;
    EXPECT_NE(file.find("# guard on"), std::string::npos) << file;
    EXPECT_EQ(file.find("SENTINEL"), std::string::npos) << file;
  }
  ::unsetenv("TELEGRAM_TOKEN");
}

// The switch itself must work even if it cannot be stored: the config in memory and the guard take
// the new mode, and the user is told that it lasts only until the restart.
TEST_F(MenuTest, FailedSaveOfTheModeSaysItHoldsOnlyUntilRestart) {
  for (const std::string lang : {"ru", "en"}) {
    reload(menu_yaml(lang, "advisory"));
    const auto yaml = root / "user" / "config.yaml";
    std::filesystem::remove(yaml);
    // A directory with an entry in it now has the file's name, so neither opening it for writing
    // nor renaming a file over it can succeed.
    std::filesystem::create_directories(yaml / "x");  // the file cannot be replaced
    feed(tg_press("ai_menu_mode"));
    const std::string v = last_text("editMessageText");
    EXPECT_EQ(v.rfind(lang == "en" ? "🔁 Mode switched.\n⚠️ The mode could not be saved to config.yaml: it holds only "
                                     "until the bot restarts.\n\n"
                                   : "🔁 Режим переключён.\n⚠️ Режим не удалось сохранить в config.yaml: он действует "
                                     "только до перезапуска бота.\n\n",
                      0),
              0u)
        << v;
    EXPECT_EQ(CONFIG()["ai_assistant"]["trade_guard"]["mode"], "corrector");
    EXPECT_EQ(GPT_GUARD()->trade_guard_mode, "corrector");
    // Frees the path again; the next round's reload has to write a normal config.yaml there.
    std::filesystem::remove_all(yaml);
  }
}

TEST_F(MenuTest, InstalledCoinPickerOffersTheSelectedCoins) {
  install_ai_dialog_handlers();
  // The list of selected coins is global, so it is put back right after the press and before the
  // checks, and a failed check cannot leave the test's coins behind. The lower-case "ethusdt" must
  // come back as ETHUSDT in the button data.
  const auto saved = SELECTED_SYMBOLS();
  SELECTED_SYMBOLS() = {"ethusdt", "SOLUSDT"};
  feed(tg_press("ai_menu_symbol"));
  SELECTED_SYMBOLS() = saved;
  const std::string text = last_text("editMessageText");
  EXPECT_EQ(text.rfind("📊 <b>AI-анализ монеты</b>\n\nВыбери монету из списка ниже или введи её вручную.", 0), 0u) << text;
  EXPECT_NE(text.find("Кандидатов в списке: <b>"), std::string::npos) << text;
  std::vector<std::string> data;
  for (const auto& b : keyboard_buttons(last("editMessageReplyMarkup").params["reply_markup"]))
    data.push_back(b.value("callback_data", ""));
  for (const char* want : {"ai_symbol_pick:ETHUSDT", "ai_symbol_pick:SOLUSDT", "ai_symbol_manual"})
    EXPECT_NE(std::find(data.begin(), data.end(), want), data.end()) << want;
}

// Goes through the views and prompts in English and looks for any Cyrillic left in texts or
// buttons. No handlers are installed, so ai_menu_symbol shows the not-available text here and not
// the picker.
TEST_F(MenuTest, EnglishViewsAndPromptsHoldNoCyrillic) {
  reload(menu_yaml("en", "strict"));
  for (const char* data : {"ai_status", "ai_menu_mode", "ai_menu_stats", "ai_menu_bt_analyze", "ai_symbol_manual",
                           "ai_question", "ai_menu_settings", "ai_symbol_back", "ai_other", "ai_menu_symbol"}) {
    feed(tg_press(data));
    const std::string t = last_text("editMessageText");
    EXPECT_FALSE(has_cyrillic(t)) << data << "\n" << t;
    for (const auto& b : button_texts("editMessageText")) EXPECT_FALSE(has_cyrillic(b)) << b;
  }
  feed(tg_press("ai_universe_search"));
  EXPECT_EQ(last_text("sendMessage"), "🤖 This AI section is not available yet.");
}

}  // namespace
}  // namespace qb
