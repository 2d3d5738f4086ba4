/*
 * Drives the /backtest dialog from outside: tests feed messages and button presses into the app,
 * then compare the stored draft, the conversation state and the requests the fake bot recorded.
 * The draft lives in the user's dialog data, while the conversation keeps its state apart from it,
 * so a test can wipe one and leave the other. Presses go to the message id of the latest start()
 * unless a test names another. Step order matters, because buttons and typed values are
 * interpreted by the step the dialog is on. A few tests skip the dialog and call the draft,
 * preview and date helpers directly.
 */
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include "../dialog_fixture.hpp"
#include "fakes/fixture_helpers.hpp"
#include "platform/base/log.hpp"

#include <algorithm>
#include <sstream>

using namespace qb;
using namespace qb::testing;

namespace {

// 15 March 2024, 12:00 UTC.
constexpr std::chrono::seconds MAR_15_NOON{1710504000};

// Builds the config that the dialog's overrides are laid over. risk_amount is 0 so that a test can
// see the overlay's own default appear. pivot_breakout must stay the last block: extra is appended
// inside it at four spaces of indent, and RetestSwitchShowsTheValueTheRunUses cuts the text right
// after its heading.
std::string cfg_yaml(const std::string& lang, const std::string& extra = "") {
  return "ui:\n  language: " + lang +
         "\n"
         "risk_management:\n  risk_mode: percent\n  risk_amount: 0\n  risk_percent: 0.02\n"
         "filters_enabled:\n  adx_filter: true\n  multi_tf_trend: false\n"
         "position_management:\n  break_even_enabled: true\n"
         "strategies_config:\n  pivot_breakout:\n    entry_logic:\n      timeframe: 5m\n" +
         extra;
}

// Blank lines are kept as empty strings, so indexes match the rendered text, while a final newline
// adds no extra line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A button without callback_data yields an empty string instead of throwing, so it still shows up
// in the comparison at its own position.
std::vector<std::string> button_data(const std::vector<Json>& buttons) {
  std::vector<std::string> out;
  for (const auto& b : buttons) out.push_back(b.value("callback_data", ""));
  return out;
}

// Fixture with a fixed clock, two selected symbols and helpers that act as the user. Tests needing
// another language derive from it, since TEST_F builds the fixture without arguments.
class BacktestWizard : public DialogTest {
 protected:
  explicit BacktestWizard(const std::string& lang = "en", const std::string& extra = "") : DialogTest(cfg_yaml(lang, extra)) {
    // Date presets and the checks for future dates depend on today, so the clock is pinned; 7d,
    // for example, has to start on 2024-03-09.
    clock.set_now(std::chrono::system_clock::time_point{MAR_15_NOON});
    SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
  }
  // Returns a reference into the live dialog data, so writing through it changes what the next
  // handler sees. Reading it when the key is absent inserts a null entry; use
  // user_data().contains() to test for absence.
  Json& draft() { return user_data()["backtest_params"]; }
  // Each /backtest gets a message of its own, so repeated passes never edit a message into itself.
  void start() {
    ++msg_id;
    feed(tg_message("/backtest"));
  }
  void press(const std::string& data) { press_on(msg_id, data); }
  // Overrides the fixture's message id in the update, which lets a test press a button on an older
  // message than the current one.
  void press_on(int64_t message_id, const std::string& data) {
    Json u = tg_press(data);
    u["callback_query"]["message"]["message_id"] = message_id;
    feed(u);
  }
  int64_t msg_id = 1000;
  // Holds the settings chosen in the dialog, not a full config. Like draft(), it inserts the key
  // when it is missing.
  Json& tree() { return draft()["temp_config"]; }
  // Gives nullopt when the conversation is not active for this chat and user, which is how tests
  // recognise an ended dialog.
  std::optional<int> state() {
    return app->conversation("backtest_conversation")->state_of(MAIN_CHAT, USER_ID, clock);
  }
  std::string last_sent() { return last_text("sendMessage"); }
  std::string last_edit() { return last_text("editMessageText"); }
  // Walks steps 1 to 8.1 with buttons (percent risk of 1).
  void walk_to_filters(const std::string& mode = "independent") {
    start();
    press("bt_exec_mode|" + mode);
    press("bt_sym_toggle|BTCUSDT");
    press("bt_sym_confirm");
    press("bt_tf|15m");
    press("bt_period|7d");
    press("bt_train_weeks|12");
    press("bt_capital|500");
    press("bt_leverage|10");
    press("bt_risk_mode|percent");
    feed(tg_message("1"));
  }
};

class BacktestWizardRu : public BacktestWizard {
 protected:
  BacktestWizardRu() : BacktestWizard("ru") {}
};

// Takes the dialog from the first button to the launch preview and checks both results: the exact
// draft and the text shown to the user.
TEST_F(BacktestWizard, FullIndependentPassEndsOnThePreview) {
  walk_to_filters();
  ASSERT_EQ(state(), BT_CONFIG_FILTERS);
  EXPECT_EQ(last_sent(), "Step 9: Configure filters and continue to equity/run");
  press("bt_filter_toggle|multi_tf_trend");
  press("bt_filter_confirm");
  EXPECT_EQ(last_edit(), "Step 10: Build equity from backtest results?");
  press("bt_equity_output|per_symbol");
  press("bt_equity_output_continue");
  ASSERT_EQ(state(), BT_CONFIRM_RUN);

  // The whole tree is compared, so a stray key fails the test as well as a missing one. Only
  // chosen values appear: adx_filter is on in the config but was not pressed, so it is absent. The
  // typed risk of 1 percent is stored as the fraction 0.01, and the 12 weeks are stored twice,
  // once globally and once under the strategy and its timeframe.
  const Json expected_tree = Json::parse(R"({
    "backtest_settings": {"execution_mode": "independent", "equity_output_mode": "per_symbol"},
    "strategies_config": {"pivot_breakout": {"entry_logic": {"timeframe": "15m"}}},
    "ml_params": {"training_data_weeks": 12, "feature_sets": {"pivot_breakout": {"15m": {"training_data_weeks": 12}}}},
    "backtest_initial_capital": 500,
    "leverage": 10,
    "risk_management": {"risk_mode": "percent", "risk_percent": 0.01},
    "filters_enabled": {"multi_tf_trend": true}
  })");
  EXPECT_EQ(tree(), expected_tree) << tree().dump();
  EXPECT_EQ(draft()["symbols"], Json::array({"BTCUSDT"}));
  // The period counts both ends: 9 to 15 March is seven days, with today as the last one.
  EXPECT_EQ(draft()["start_date"], "2024-03-09");
  EXPECT_EQ(draft()["end_date"], "2024-03-15");
  EXPECT_EQ(draft()["apply_symbol_cards"], true);

  const auto lines = lines_of(last_edit());
  // The later checks address lines by index, so the count must be asserted first; a shorter text
  // would make those lookups run past the vector.
  ASSERT_EQ(lines.size(), 17u) << last_edit();
  EXPECT_EQ(lines[0], "🚀 Launch Backtest?");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Symbols: BTCUSDT");
  EXPECT_EQ(lines[3], "Test period: 2024-03-09 – 2024-03-15");
  EXPECT_EQ(lines[4], "BT mode: Independent per coin");
  EXPECT_EQ(lines[5], "Symbol cards: enabled");
  EXPECT_EQ(lines[6], "Capital: $500.00 | Leverage: 10x");
  // rfind with position 0 equals 0 only when the line starts with the given text. The rest of the
  // line is left open, apart from the source label checked next.
  EXPECT_EQ(lines[7].rfind("Risk: Percent: 1.00% | basis=", 0), 0u) << lines[7];
  EXPECT_NE(lines[7].find("(launcher root risk)"), std::string::npos) << lines[7];
  EXPECT_EQ(lines[8].rfind("ML training window: 12 wk. | Threshold: ", 0), 0u) << lines[8];
  // The config says 5m and the dialog chose 15m, so this line shows that the draft overrides the
  // config.
  EXPECT_EQ(lines[9], "Timeframe: 15M (launcher entry_logic.timeframe)");
  EXPECT_NE(lines[12].find("Filters: "), std::string::npos);
  EXPECT_EQ(lines[13], "Advanced: All disabled");
  // Break-even was never touched in the dialog. It comes from the config, which shows that the
  // preview merges the draft over the config instead of reading the draft alone.
  EXPECT_EQ(lines[14], "Position management: Break-even");
  EXPECT_EQ(lines[15], "Equity output: Per symbol");
  EXPECT_EQ(lines[16],
            "Expected ML action: ML cache: reuse only when both the train window and the config fingerprint match; "
            "otherwise retrain.");
  // The order of the buttons is part of the check, because the vectors are compared element by
  // element.
  EXPECT_EQ(button_data(last_buttons("editMessageText")),
            (std::vector<std::string>{"bt_run_confirm", "bt_back|to_equity", "bt_restart_conv"}));

  // The rendered text equals the one built straight from the effective context.
  const Json snap = _build_backtest_preview_snapshot(draft());
  EXPECT_EQ(_render_backtest_preview_text(snap, "en"), last_edit());
  EXPECT_EQ(snap["effective_ctx"]["active_tf"], "15m");
}

// The overlay mode allows only a fixed amount per trade and one common equity curve. This pass
// checks that both limits hold in the draft and in the Russian texts.
TEST_F(BacktestWizardRu, OverlayPassStoresAmountRiskAndPortfolioEquity) {
  start();
  EXPECT_EQ(last_sent().rfind("Шаг 1: Выберите режим бэктеста\n\n", 0), 0u);
  press("bt_exec_mode|portfolio_overlay_fixed");
  // CONFIG's risk_amount is 0: the overlay stores 10.0.
  EXPECT_EQ(tree()["risk_management"], Json::parse(R"({"risk_mode":"amount","risk_amount":10.0})"));
  press("bt_sym_toggle_all");
  press("bt_sym_confirm");
  press("bt_tf|1m");
  press("bt_period|month_start");
  press("bt_train_weeks|24");
  press("bt_capital|1000");
  press("bt_leverage|20");
  EXPECT_EQ(last_edit(), "**Шаг 8: Режим управления риском**\n\nДля портфельного overlay пока поддерживается только "
                         "фиксированный риск на сделку.");
  EXPECT_EQ(last("editMessageText").param("parse_mode"), "Markdown");
  // Only the amount button and Back are offered here, in contrast to the independent mode, which
  // also accepts percent.
  EXPECT_EQ(button_data(last_buttons("editMessageText")),
            (std::vector<std::string>{"bt_risk_mode|amount", "bt_back|to_leverage"}));
  press("bt_risk_mode|percent");  // a forged percent press is stored as amount
  EXPECT_EQ(tree()["risk_management"]["risk_mode"], "amount");
  EXPECT_EQ(last_edit(), "**Шаг 8.1: Размер риска**\n\nВведите сумму риска в USDT (например, `10`):");
  // Replaces the default of 10.0 stored when the mode was chosen; the tree below must hold 25.0
  // and no risk_percent.
  feed(tg_message("25"));
  press("bt_filter_confirm");
  press("bt_equity_output|portfolio");
  press("bt_equity_output_continue");
  ASSERT_EQ(state(), BT_CONFIRM_RUN);
  EXPECT_EQ(draft()["symbols"], Json::parse(R"(["BTCUSDT","ETHUSDT"])"));
  EXPECT_EQ(draft()["start_date"], "2024-03-01");
  EXPECT_EQ(tree()["risk_management"], Json::parse(R"({"risk_mode":"amount","risk_amount":25.0})"));
  EXPECT_EQ(tree()["backtest_settings"]["equity_output_mode"], "portfolio");
  const auto lines = lines_of(last_edit());
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "🚀 Запуск Бэктеста?");
  EXPECT_EQ(lines[2], "Символы: BTCUSDT, ETHUSDT");
  EXPECT_EQ(lines[4], "Режим БТ: Портфельный overlay (общий счёт, fixed-risk)");
  EXPECT_EQ(lines[6], "Капитал: $1,000.00 | Плечо: 20x");
  EXPECT_EQ(lines[7].rfind("Риск: Фикс: $25.00 | basis=", 0), 0u) << lines[7];
  EXPECT_NE(lines[7].find("(launcher: root risk_management)"), std::string::npos);
  EXPECT_EQ(lines[15], "Экви: Общая по счёту");
}

// The conversation state survives when the dialog data is wiped, so the risk steps can run without
// a draft. They must then create the tree themselves, and it holds nothing but the risk section.
TEST_F(BacktestWizard, RiskStepsWithALostDraftStartAnEmptyTree) {
  walk_to_filters();
  press("bt_back|to_risk_mode");
  user_data() = Json::object();  // another dialog's cancel cleared the dialog data
  press("bt_risk_mode|percent");
  feed(tg_message("1"));
  EXPECT_EQ(tree(), Json::parse(R"({"risk_management":{"risk_mode":"percent","risk_percent":0.01}})"));
  EXPECT_EQ(state(), BT_CONFIG_FILTERS);
}

// Callback data comes from the client and need not match a button on offer. Each bad value must
// leave the data and the state as they were, yet still be answered once.
TEST_F(BacktestWizard, ForgedCallbackDataChangesNothing) {
  struct Case {
    // Presses that bring a fresh dialog to the step under test; the forged value is then sent on
    // that step.
    std::vector<std::string> setup;
    std::string forged;
  };
  // The lists below extend one another, each reaching a later step: timeframe, weeks, capital,
  // then leverage.
  const std::vector<std::string> to_tf = {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm"};
  // Both vectors are taken by value, so extending a list leaves the shared base untouched for the
  // next one.
  auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const auto to_weeks = plus(to_tf, {"bt_tf|5m", "bt_period|7d"});
  const auto to_capital = plus(to_weeks, {"bt_train_weeks|12"});
  const auto to_leverage = plus(to_capital, {"bt_capital|300"});
  // The values fail for different reasons: some are malformed, such as ../A, while others are well
  // formed but not on offer, such as XRPUSDT, which is not among the selected symbols. The
  // bt_back|to_leverage case tries to jump forward from the symbol step.
  const std::vector<Case> cases = {
      {{}, "bt_exec_mode|evil"},
      {{"bt_exec_mode|independent"}, "bt_sym_toggle|../A"},
      {{"bt_exec_mode|independent"}, "bt_sym_toggle|XRPUSDT"},
      {{"bt_exec_mode|independent"}, "bt_sym_filter|x"},
      {{"bt_exec_mode|independent"}, "bt_back|to_leverage"},
      {to_tf, "bt_tf|../../x"},
      {to_tf, "bt_tf|1h"},
      {plus(to_tf, {"bt_tf|5m"}), "bt_period|365d"},
      {to_weeks, "bt_train_weeks|999"},
      {to_capital, "bt_capital|1"},
      {to_leverage, "bt_leverage|100000"},
      {plus(to_leverage, {"bt_leverage|1"}), "bt_risk_mode|all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forged);
    // A new start resets the draft, so a case cannot inherit choices from the one before it.
    start();
    for (const auto& d : c.setup) press(d);
    // This is a copy, not a reference; a reference would follow any change and the comparison
    // would always hold.
    const Json before = user_data();
    const auto st = state();
    const auto answers = fake.calls("answerCallbackQuery").size();
    press(c.forged);
    EXPECT_EQ(user_data(), before);
    EXPECT_EQ(state(), st);
    // Telegram clients show a button as busy until the press is answered, so even a refused press
    // needs its answer, and exactly one.
    EXPECT_EQ(fake.calls("answerCallbackQuery").size(), answers + 1);
  }
  // Step 9: an unknown switch key.
  walk_to_filters();
  const Json before = user_data();
  press("bt_filter_toggle|../../etc");
  EXPECT_EQ(user_data(), before);
  EXPECT_EQ(state(), BT_CONFIG_FILTERS);
}

// Tests both sides of each limit: weeks 1 to 52, capital 10 to 100,000, leverage 1 to 125. An
// accepted number moves the dialog on; a refused one keeps the step and the tree.
TEST_F(BacktestWizard, TypedNumbersAreCheckedByRange) {
  struct Case {
    std::string back_button;  // manual entry button
    std::string text;
    std::string reply;  // empty: accepted
    // The replies to non-integers contain backticks and are sent with a parse mode; the range
    // replies are plain and must carry none.
    bool markdown = false;
  };
  const std::string W_RANGE = "❌ Weeks must be in the range from 1 to 52. Try again.";
  const std::string W_INT = "❌ Please enter an integer (for example, `8`).";
  const std::string C_RANGE = "❌ Capital must be between 10 and 100,000. Please try again.";
  const std::string C_INT = "❌ Please enter a whole number (for example, `1000`).";
  const std::string L_RANGE = "❌ Leverage must be between 1 and 125. Please try again.";
  const std::string L_INT = "❌ Please enter a whole number (for example, `20`).";
  // Which reply comes back depends on whether the text is an integer at all: -5 is one and gets
  // the range reply, while 8.5 and 12abc get the integer reply. 12abc must not be read as 12.
  const std::vector<Case> cases = {
      {"bt_train_weeks|manual", "0", W_RANGE},       {"bt_train_weeks|manual", "53", W_RANGE},
      {"bt_train_weeks|manual", "8.5", W_INT, true}, {"bt_train_weeks|manual", "abc", W_INT, true},
      {"bt_train_weeks|manual", "1", ""},            {"bt_train_weeks|manual", "52", ""},
      {"bt_capital|manual", "9", C_RANGE},           {"bt_capital|manual", "100001", C_RANGE},
      {"bt_capital|manual", "-5", C_RANGE},          {"bt_capital|manual", "12abc", C_INT, true},
      {"bt_capital|manual", "10", ""},               {"bt_capital|manual", "100000", ""},
      {"bt_leverage|manual", "0", L_RANGE},          {"bt_leverage|manual", "126", L_RANGE},
      {"bt_leverage|manual", "1", ""},               {"bt_leverage|manual", "125", ""},
  };
  const std::vector<std::string> path = {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm",
                                         "bt_tf|5m", "bt_period|7d"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back_button + " " + c.text);
    start();
    for (const auto& d : path) press(d);
    // The common path stops at the weeks step. Capital needs the weeks chosen first, and leverage
    // needs both weeks and capital.
    if (c.back_button != "bt_train_weeks|manual") press("bt_train_weeks|12");
    if (c.back_button == "bt_leverage|manual") press("bt_capital|300");
    press(c.back_button);
    // Taken after the manual button, so the state is already the text step and an accepted number
    // has to leave it.
    const auto st = state();
    const Json before = tree();
    feed(tg_message(c.text));
    if (c.reply.empty()) {
      EXPECT_NE(state(), st);
      if (c.back_button == "bt_train_weeks|manual") {
        EXPECT_EQ(tree()["ml_params"]["training_data_weeks"], std::stoi(c.text));
        // Weeks go to two places, and the second one depends on the timeframe picked in the path,
        // 5m here.
        EXPECT_EQ(tree()["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["training_data_weeks"], std::stoi(c.text));
      } else if (c.back_button == "bt_capital|manual") {
        EXPECT_EQ(tree()["backtest_initial_capital"], std::stoi(c.text));
      } else {
        EXPECT_EQ(tree()["leverage"], std::stoi(c.text));
      }
    } else {
      EXPECT_EQ(last_sent(), c.reply);
      EXPECT_EQ(last("sendMessage").has("parse_mode"), c.markdown);
      EXPECT_EQ(state(), st);
      EXPECT_EQ(tree(), before);
    }
  }
}

// Checks the text form of the risk value and how each mode stores it.
TEST_F(BacktestWizard, RiskValueParsing) {
  walk_to_filters();
  const std::string ERR = "❌ Error: enter a positive number (for example, `1` or `0.5`). Please try again.";
  press("bt_back|to_risk_mode");
  press("bt_risk_mode|percent");
  // nan, inf, 0x10 and 1e3 are all forms that strtod would accept, so the dialog's parser has to
  // be stricter than the standard one. Zero and negative values are numbers but not valid risks.
  for (const std::string bad : {"0", "-1", "abc", "nan", "inf", "0x10", "1e3"}) {
    SCOPED_TRACE(bad);
    const Json before = tree();
    feed(tg_message(bad));
    EXPECT_EQ(last_sent(), ERR);
    EXPECT_EQ(last("sendMessage").param("parse_mode"), "Markdown");
    EXPECT_EQ(state(), BT_ENTER_RISK_VALUE);
    EXPECT_EQ(tree(), before);
  }
  // A decimal comma counts as a point: 0,5 is half a percent and is stored as 0.005.
  feed(tg_message("0,5"));
  EXPECT_EQ(tree()["risk_management"], Json::parse(R"({"risk_mode":"percent","risk_percent":0.005})"));
  press("bt_back|to_risk_mode");
  press("bt_risk_mode|amount");
  feed(tg_message("10"));
  // Amounts are stored as typed, without the division by 100, and the earlier risk_percent is gone
  // from the section.
  EXPECT_EQ(tree()["risk_management"], Json::parse(R"({"risk_mode":"amount","risk_amount":10.0})"));
}

// The log lines are Russian although this fixture runs in English: they do not follow the
// interface language. Numbers are logged in normalised form, so 1 becomes 1.0 and 12,5 becomes
// 12.5.
TEST_F(BacktestWizard, RiskStepsLogTheChosenModeAndValue) {
  auto sink = std::make_shared<CaptureSink>();
  // The sink is shared, so it must be attached before the walk to catch the first risk choice, and
  // removed afterwards so that later tests do not write into it.
  shared_log_sink()->add_sink(sink);
  walk_to_filters();  // percent, 1
  press("bt_back|to_risk_mode");
  press("bt_risk_mode|amount");
  feed(tg_message("12,5"));
  shared_log_sink()->remove_sink(sink);
  // Looks for a whole captured line, not a fragment, so any change in the wording fails the test.
  auto has = [&](const std::string& line) {
    return std::find(sink->lines.begin(), sink->lines.end(), line) != sink->lines.end();
  };
  EXPECT_TRUE(has("[BT] Выбран режим риска: percent"));
  EXPECT_TRUE(has("Бэктест: установлено значение риска - 1.0 (percent)"));
  EXPECT_TRUE(has("[BT] Выбран режим риска: amount"));
  EXPECT_TRUE(has("Бэктест: установлено значение риска - 12.5 (amount)"));
}

// Walks the typed start and end dates through format, future and order checks. A refused date
// keeps the same step, so the next text is read as another try.
TEST_F(BacktestWizardRu, ManualDates) {
  const std::string FMT_START =
      "❌ Неверный формат даты. Пожалуйста, введите дату в формате ГГГГ-ММ-ДД (например, `2023-01-15`):";
  // Differs from the start message only in the sample date, which shows which of the two steps
  // answered.
  const std::string FMT_END =
      "❌ Неверный формат даты. Пожалуйста, введите дату в формате ГГГГ-ММ-ДД (например, `2023-01-31`):";
  // Also used to restart the dialog midway through the test. It returns void because ASSERT_EQ may
  // only be used in such functions.
  auto to_manual = [&] {
    start();
    for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|5m",
                          "bt_period|manual"})
      press(d);
    ASSERT_EQ(state(), BT_ENTER_START_DATE);
  };
  to_manual();
  // Covers impossible days and months, a two-digit year, wrong separators and trailing characters.
  for (const std::string bad : {"2024-02-30", "2024-13-01", "24-01-05", "2024/01/05", "2024-01-05x", "abc"}) {
    SCOPED_TRACE(bad);
    feed(tg_message(bad));
    EXPECT_EQ(last_sent(), FMT_START);
    EXPECT_EQ(state(), BT_ENTER_START_DATE);
  }
  // One day after the fixed clock, the nearest date that counts as the future.
  feed(tg_message("2024-03-16"));
  EXPECT_EQ(last_sent(), "❌ Дата начала не может быть в будущем. Пожалуйста, введите корректную дату:");
  // Surrounding blanks are dropped and single digits are allowed, but the draft keeps the text as
  // typed, without zero padding. Code that reads it later must parse it and not compare strings.
  feed(tg_message(" 2024-1-5 "));
  EXPECT_EQ(last_sent(), "Отлично! Теперь введите дату окончания (ГГГГ-ММ-ДД):");
  EXPECT_EQ(draft()["start_date"], "2024-1-5");
  feed(tg_message("2024-1-4"));
  EXPECT_EQ(last_sent(), "❌ Дата окончания не может быть раньше даты начала. Пожалуйста, введите еще раз:");
  feed(tg_message("2024-02-30"));
  EXPECT_EQ(last_sent(), FMT_END);
  feed(tg_message("2024-03-16"));
  EXPECT_EQ(last_sent(), "❌ Дата окончания не может быть в будущем. Пожалуйста, введите корректную дату:");
  // Compared as dates, not as text ("2024-01-10" < "2024-1-5" as text).
  feed(tg_message("2024-01-10"));
  EXPECT_EQ(state(), BT_CHOOSE_TRAIN_WEEKS);
  EXPECT_EQ(draft()["end_date"], "2024-01-10");
  EXPECT_EQ(last_sent(), "Шаг 5: Период обучения для ML?");

  // Today and an end equal to the start are accepted.
  to_manual();
  feed(tg_message("2024-03-15"));
  feed(tg_message("2024-03-15"));
  EXPECT_EQ(state(), BT_CHOOSE_TRAIN_WEEKS);

  // End date while the start is lost ends the dialog.
  to_manual();
  feed(tg_message("2024-03-01"));
  // Wipes the draft between the two dates. Without a start there is nothing to compare the end
  // with, so the dialog ends instead of asking again.
  user_data() = Json::object();
  feed(tg_message("2024-03-10"));
  EXPECT_EQ(last_sent(), "❌ Ошибка: потеряна дата начала. Начните заново с /backtest.");
  EXPECT_EQ(state(), std::nullopt);
}

// Every preset ends today. 30d counts both ends and crosses a leap-year February: 15 to 29
// February is 15 days and 1 to 15 March another 15.
TEST_F(BacktestWizard, PeriodPresets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7d", "2024-03-09"}, {"30d", "2024-02-15"}, {"month_start", "2024-03-01"}, {"year_start", "2024-01-01"}};
  for (const auto& [preset, first_day] : cases) {
    SCOPED_TRACE(preset);
    start();
    for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|5m"})
      press(d);
    press("bt_period|" + preset);
    EXPECT_EQ(draft()["start_date"], first_day);
    EXPECT_EQ(draft()["end_date"], "2024-03-15");
    EXPECT_EQ(state(), BT_CHOOSE_TRAIN_WEEKS);
  }
}

// Checks the symbol menu when empty, when filled and when confirmed without a choice, then a
// similar-looking button from outside the dialog.
TEST_F(BacktestWizardRu, SymbolStepKeyboard) {
  SELECTED_SYMBOLS().clear();
  start();
  press("bt_exec_mode|independent");
  // With no symbols selected, the only button points to /search and doubles as cancel, so pressing
  // it ends the dialog.
  auto b = last_buttons("editMessageText");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["text"], "Нет символов. /search");
  EXPECT_EQ(b[0]["callback_data"], "bt_cancel_conv");
  press("bt_cancel_conv");
  EXPECT_EQ(last_edit(), "Текущая операция отменена.");
  EXPECT_EQ(state(), std::nullopt);

  // Seven symbols in rows of three give rows of 3, 3 and 1, which tests a last row that is not
  // full; five rows of controls follow.
  SELECTED_SYMBOLS() = {"AAAUSDT", "BBBUSDT", "CCCUSDT", "DDDUSDT", "EEEUSDT", "FFFUSDT", "GGGUSDT"};
  start();
  press("bt_exec_mode|independent");
  const Json kb = Json::parse(last("editMessageText").param("reply_markup"));
  const auto& rows = kb["inline_keyboard"];
  ASSERT_EQ(rows.size(), 3u + 5u);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[1].size(), 3u);
  EXPECT_EQ(rows[2].size(), 1u);
  EXPECT_EQ(rows[0][0]["text"], "🔲⚪ AAAUSDT");
  EXPECT_EQ(rows[0][0]["callback_data"], "bt_sym_toggle|AAAUSDT");
  EXPECT_EQ(rows[3][0]["callback_data"], "bt_sym_toggle_all");
  EXPECT_EQ(rows[3][1]["text"], "🟢 Только с картами");
  EXPECT_EQ(rows[4][0]["callback_data"], "bt_sym_apply|off");
  EXPECT_EQ(rows[5][0]["callback_data"], "bt_sym_confirm");
  EXPECT_EQ(rows[6][0]["callback_data"], "bt_back|to_exec_mode");
  EXPECT_EQ(rows[7][0]["callback_data"], "bt_cancel_conv");

  // Next with nothing selected keeps step 2 and appends the warning.
  press("bt_sym_confirm");
  EXPECT_EQ(state(), BT_CHOOSE_SYMBOLS);
  const std::string t = last_edit();
  EXPECT_EQ(t.rfind("Шаг 2: Выберите символы для бэктеста.\n", 0), 0u);
  // Compares the tail of the text. Both lengths are counted in bytes, so the Cyrillic and emoji
  // characters do not shift the cut.
  EXPECT_EQ(t.substr(t.size() - std::string("\n\n⚠️ Не выбрано ни одного символа.").size()),
            "\n\n⚠️ Не выбрано ни одного символа.");

  // A post-run coin button is not the dialog's: the coin selection answers it (no run here).
  const Json before = user_data();
  const auto edits = fake.calls("editMessageText").size();
  // The separator tells the two apart: dialog buttons use a bar, this one a colon. Matching on the
  // bare prefix would let the dialog swallow it.
  press("bt_sym_toggle:AAAUSDT");
  EXPECT_EQ(user_data(), before);
  EXPECT_EQ(fake.calls("editMessageText").size(), edits + 1);
  EXPECT_EQ(last_edit(), "⚠️ Нет данных последнего бэктеста для этого чата.");
  EXPECT_EQ(state(), BT_CHOOSE_SYMBOLS);
}

// Switches show the effective value, yet the tree receives a key only when its switch is pressed.
TEST_F(BacktestWizard, FilterSwitchesStoreOnlyWhatWasFlipped) {
  walk_to_filters();
  // adx_filter on, multi_tf_trend off in CONFIG.
  auto row_text = [&](const std::string& key) {
    for (const auto& b : last_buttons("sendMessage"))
      if (b["callback_data"] == "bt_filter_toggle|" + key) return b["text"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(row_text("adx_filter").rfind("✅ ", 0), 0u);
  EXPECT_EQ(row_text("multi_tf_trend").rfind("❌ ", 0), 0u);
  EXPECT_EQ(row_text("break_even_enabled"), "✅ Break-even");
  // The break-even switch shows as on, yet its section is absent: drawing the menu must not copy
  // config values into the tree.
  EXPECT_FALSE(tree().contains("position_management"));

  const auto edits = fake.calls("editMessageText").size();
  press("bt_filter_toggle|adx_h1");  // alias of adx_filter
  // The alias is stored under the real key, so a second press through the real name flips the same
  // entry.
  EXPECT_EQ(tree()["filters_enabled"], Json::parse(R"({"adx_filter":false})"));
  press("bt_filter_toggle|adx_filter");
  // Back at the config's value, the key stays as an explicit true and is not removed.
  EXPECT_EQ(tree()["filters_enabled"], Json::parse(R"({"adx_filter":true})"));
  // The run retests unless a setting turns it off: one press switches it off.
  EXPECT_EQ(row_text("confirm_on_retest"), "✅ Level retest");
  press("bt_filter_toggle|confirm_on_retest");
  // One switch writes two settings, both under the chosen timeframe. They have to move together,
  // since either one alone can turn the retest off, as the next test shows.
  EXPECT_EQ(tree()["strategies_config"]["pivot_breakout"]["15m"],
            Json::parse(R"({"entry_logic":{"confirm_on_retest":false},"retest":{"enabled":false}})"));
  press("bt_filter_toggle|trailing_stop_enabled");
  EXPECT_EQ(tree()["position_management"], Json::parse(R"({"trailing_stop_enabled":true})"));
  press("bt_filter_toggle|smart_stop_loss");
  // This switch is stored as an object with an enabled flag, unlike trailing_stop_enabled, which
  // is a bare boolean.
  EXPECT_EQ(tree()["advanced_settings"], Json::parse(R"({"smart_stop_loss":{"enabled":true}})"));
  // Redraws touch only the keyboard.
  EXPECT_EQ(fake.calls("editMessageText").size(), edits);
  const auto kb = keyboard_buttons(last("editMessageReplyMarkup").params["reply_markup"]);
  bool seen = false;
  for (const auto& b : kb)
    if (b["callback_data"] == "bt_filter_toggle|confirm_on_retest") {
      EXPECT_EQ(b["text"], "❌ Level retest");
      seen = true;
    }
  EXPECT_TRUE(seen);
  const auto markups = fake.calls("editMessageReplyMarkup").size();
  // A press on the heading still sends a keyboard redraw, but it must not fall back to editing the
  // text.
  press("bt_filter_toggle|noop");
  EXPECT_EQ(fake.calls("editMessageReplyMarkup").size(), markups + 1);
  EXPECT_EQ(fake.calls("editMessageText").size(), edits);
}

// The retest switch shows what the run will use, with and without a configured value.
TEST_F(BacktestWizard, RetestSwitchShowsTheValueTheRunUses) {
  struct Case {
    std::string config_yaml;  // under strategies_config.pivot_breakout
    std::string shown;
    std::string after_press;
    // Start of the preview line after one press, so it states the opposite of the value shown at
    // first.
    const char* preview_prefix;
  };
  // The first case sets nothing and the retest is on by default. The second turns it off for 15m,
  // the timeframe the walk picks. The third turns it off in the strategy's general entry_logic,
  // which applies to 15m as well.
  const std::vector<Case> cases = {
      {"", "✅ Level retest", "❌ Level retest", "Level retest: disabled"},
      {"    15m:\n      retest:\n        enabled: false\n", "❌ Level retest", "✅ Level retest", "Level retest: enabled"},
      {"    entry_logic:\n      timeframe: 5m\n      confirm_on_retest: false\n", "❌ Level retest", "✅ Level retest",
       "Level retest: enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_yaml);
    std::string yaml = cfg_yaml("en");
    if (!c.config_yaml.empty()) {
      const std::string pb = "  pivot_breakout:\n";
      // Keeps the text up to and including the strategy heading and puts the case's lines in place
      // of the default entry_logic block. Appending them would repeat the entry_logic key in the
      // third case.
      yaml = yaml.substr(0, yaml.find(pb) + pb.size()) + c.config_yaml;
    }
    write_config(yaml);
    load_config();
    // Set again after the load, so the walk's BTCUSDT button is on offer whatever the load did to
    // the list.
    SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
    walk_to_filters();
    auto shown = [&](const std::vector<Json>& buttons) {
      for (const auto& b : buttons)
        if (b["callback_data"] == "bt_filter_toggle|confirm_on_retest") return b["text"].get<std::string>();
      return std::string();
    };
    EXPECT_EQ(shown(last_buttons("sendMessage")), c.shown);
    press("bt_filter_toggle|confirm_on_retest");
    EXPECT_EQ(shown(keyboard_buttons(last("editMessageReplyMarkup").params["reply_markup"])), c.after_press);
    press("bt_filter_confirm");
    press("bt_equity_output_continue");
    const auto lines = lines_of(last_edit());
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[11].rfind(c.preview_prefix, 0), 0u) << lines[11];
  }
}

// Ties the equity choice to the execution mode. The overlay forces portfolio, and going back gives
// off instead of the earlier per_symbol. The setter returns the mode actually stored, so asking
// for portfolio in independent mode yields off.
TEST_F(BacktestWizard, EquityOutputFollowsTheExecutionMode) {
  Json d = Json::object();
  _bt_set_execution_mode(d, "independent");
  EXPECT_EQ(_bt_set_equity_output_mode(d, "per_symbol"), "per_symbol");
  _bt_set_execution_mode(d, "portfolio_overlay_fixed");
  EXPECT_EQ(_bt_get_equity_output_mode(d), "portfolio");
  _bt_set_execution_mode(d, "independent");
  EXPECT_EQ(_bt_get_equity_output_mode(d), "off");
  EXPECT_EQ(_bt_set_equity_output_mode(d, "portfolio"), "off");
  // An amount already in the tree stays.
  Json e = Json::parse(R"({"temp_config":{"risk_management":{"risk_amount":7.5,"risk_percent":0.01}}})");
  _bt_set_execution_mode(e, "portfolio_overlay_fixed");
  EXPECT_EQ(e["temp_config"]["risk_management"], Json::parse(R"({"risk_amount":7.5,"risk_mode":"amount"})"));
}

TEST_F(BacktestWizard, BackRestartCancelAndLostDrafts) {
  walk_to_filters();
  // Back twice to step 3 from step 5 and another timeframe: weeks follow.
  start();
  for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|5m",
                        "bt_period|7d", "bt_train_weeks|24", "bt_back|to_train_weeks", "bt_back|to_period",
                        "bt_back|to_tf", "bt_tf|1m"})
    press(d);
  // Choosing a new timeframe copies the 24 weeks to it without another visit to the weeks step;
  // the entry for 5m stays behind.
  EXPECT_EQ(tree()["ml_params"]["feature_sets"]["pivot_breakout"]["1m"]["training_data_weeks"], 24);
  EXPECT_EQ(tree()["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["training_data_weeks"], 24);

  // /backtest at step 7 starts over.
  press("bt_period|7d");
  press("bt_train_weeks|12");
  press("bt_capital|300");
  ASSERT_EQ(state(), BT_CHOOSE_LEVERAGE);
  start();
  EXPECT_EQ(state(), BT_CHOOSE_EXEC_MODE);
  // A new start leaves nothing of the old draft, and the mode is preset to independent with equity
  // off before any press.
  EXPECT_EQ(draft(), Json::parse(R"({"symbols":[],"temp_config":{"backtest_settings":{"execution_mode":"independent",
      "equity_output_mode":"off"}},"start_date":"","end_date":"","apply_symbol_cards":true})"));

  // /cancel at a text step ends the dialog; the next text is not wizard input.
  for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|5m",
                        "bt_period|7d", "bt_train_weeks|manual"})
    press(d);
  feed(tg_message("/cancel"));
  EXPECT_EQ(state(), std::nullopt);
  // Counted after /cancel, so its own reply is not included; the number typed next must bring no
  // reply at all.
  const auto sent = fake.calls("sendMessage").size();
  feed(tg_message("12"));
  EXPECT_EQ(fake.calls("sendMessage").size(), sent);
  EXPECT_FALSE(user_data().contains("backtest_params"));

  // Lost drafts.
  struct Lost {
    std::vector<std::string> path;
    std::string press;
    std::string reply;
  };
  // Each entry loses the draft at a different step, and the wording of the reply differs between
  // them.
  const std::vector<Lost> lost = {
      {{"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm"}, "bt_tf|5m",
       "Error: the backtest session was lost. Start again with /backtest."},
      {{}, "bt_filter_confirm", "Error: backtest parameters were lost. Start again."},
      {{"bt_filter_confirm"}, "bt_equity_output_continue",
       "Error: backtest parameters were lost. Start again with /backtest."},
  };
  for (const auto& l : lost) {
    SCOPED_TRACE(l.press);
    walk_to_filters();
    // A path of three presses marks the case that begins at step 1; the others continue from step
    // 9. A new case with three presses made from step 9 would take the wrong branch.
    if (l.path.size() == 3) {
      start();
      for (const auto& d : l.path) press(d);
    } else {
      for (const auto& d : l.path) press(d);
    }
    // Only the data is cleared. The conversation is still on its step, so the press reaches the
    // handler, which has to notice the loss and end the dialog.
    user_data() = Json::object();
    press(l.press);
    EXPECT_EQ(last_edit(), l.reply);
    EXPECT_EQ(state(), std::nullopt);
  }
}

// Separates two kinds of refused edit: one that says nothing changed, which is ignored, and any
// other, which leads to a full edit of the message.
TEST_F(BacktestWizard, UnchangedRedrawsAreIgnored) {
  walk_to_filters();
  // The walk's step 9 menu was a separate message, so this press first gives the pressed message a
  // keyboard that the next press can repeat.
  press("bt_filter_toggle|adx_filter");
  const auto edits = fake.calls("editMessageText").size();
  const auto markups = fake.calls("editMessageReplyMarkup").size();
  // The heading press rebuilds the same keyboard: the fake refuses it as not modified.
  press("bt_filter_toggle|noop");
  ASSERT_EQ(fake.calls("editMessageReplyMarkup").size(), markups + 1);
  // The refused call is still recorded, with its status; what matters is that no text edit follows
  // it.
  EXPECT_EQ(fake.calls("editMessageReplyMarkup").back().status, 400);
  EXPECT_EQ(fake.calls("editMessageText").size(), edits);
  EXPECT_EQ(state(), BT_CONFIG_FILTERS);

  // A refused keyboard edit for another reason edits the whole message with the step-9 Back text.
  fake.fail_next("editMessageReplyMarkup", fakes::FakeBotFailure::bad_request("Bad Request: message can't be edited"));
  press("bt_filter_toggle|adx_filter");
  ASSERT_EQ(fake.calls("editMessageText").size(), edits + 1);
  // The pressed message of the fixture reads "m".
  EXPECT_EQ(last_edit(), "m");

  // Choosing the equity option already selected leaves the message alone.
  press("bt_filter_confirm");
  const auto before = fake.calls("editMessageText").size();
  // off is what a fresh draft holds, so this press selects what is already set and sends no edit
  // at all.
  press("bt_equity_output|off");
  EXPECT_EQ(fake.calls("editMessageText").size(), before);
  press("bt_equity_output|per_symbol");
  EXPECT_EQ(fake.calls("editMessageText").size(), before + 1);
  // The option order stays fixed; only the check mark moves to the chosen one.
  EXPECT_EQ(button_data(last_buttons("editMessageText"))[1], "bt_equity_output|per_symbol");
  EXPECT_EQ(last_buttons("editMessageText")[1]["text"], "✅ Per-symbol equity");
}

// Buttons on earlier messages remain pressable in a chat. While a dialog is active they act on the
// current draft; once it has ended they are answered and do nothing else.
TEST_F(BacktestWizard, OldButtonsAfterARestartAndStaleButtonsAreAnswered) {
  start();
  press("bt_exec_mode|independent");
  const int64_t old_message = msg_id;
  start();
  ASSERT_EQ(state(), BT_CHOOSE_EXEC_MODE);
  // The old message already shows step 2 of an equal draft: Telegram refuses the redraw as unchanged.
  press_on(old_message, "bt_exec_mode|independent");
  EXPECT_EQ(fake.calls("editMessageText").back().status, 400);
  // The dialog moves on even though the edit was refused, so a failed redraw must not undo the
  // step.
  EXPECT_EQ(state(), BT_CHOOSE_SYMBOLS);
  press_on(old_message, "bt_sym_toggle|BTCUSDT");
  EXPECT_EQ(draft()["symbols"], Json::array({"BTCUSDT"}));

  press("bt_cancel_conv");
  ASSERT_EQ(state(), std::nullopt);
  // Covers several steps, including the launch button and cancel itself: none may edit a message
  // or bring the dialog back.
  for (const char* stale : {"bt_sym_confirm", "bt_tf|5m", "bt_run_confirm", "bt_cancel_conv", "bt_filter_toggle|noop"}) {
    SCOPED_TRACE(stale);
    const auto answers = fake.call_count("answerCallbackQuery");
    const auto edits = fake.call_count("editMessageText");
    press(stale);
    EXPECT_EQ(fake.call_count("answerCallbackQuery"), answers + 1);
    EXPECT_EQ(fake.call_count("editMessageText"), edits);
    EXPECT_EQ(state(), std::nullopt);
  }
}

// When the preview cannot be built, the dialog must stay on the equity step and not reach the
// confirmation, where a run could be started without a preview.
TEST_F(BacktestWizard, PreviewBuilderFailureKeepsStepTen) {
  walk_to_filters();
  press("bt_filter_confirm");
  // A section of the wrong kind makes the effective-context builder fail.
  tree()["risk_management"] = "broken";
  press("bt_equity_output_continue");
  EXPECT_EQ(state(), BT_CHOOSE_EQUITY_OUTPUT);
}

// Plain tests of the label and render helpers, with the language passed in and no dialog behind
// them.
TEST(BacktestPreview, SourceLabelsAndFormatting) {
  // Known sources are translated by kind and language after trimming blanks. Unknown ones come
  // back unchanged, so a config path remains readable, and an empty one becomes the not-available
  // mark.
  EXPECT_EQ(_bt_preview_source_label("risk", "launcher_root", "en"), "launcher root risk");
  EXPECT_EQ(_bt_preview_source_label("tf", " fallback ", "ru"), "резервный fallback");
  EXPECT_EQ(_bt_preview_source_label("tf", "config.strategies_config.other.active_tf", "en"),
            "config.strategies_config.other.active_tf");
  EXPECT_EQ(_bt_preview_source_label("threshold", "", "ru"), "н/д");
  // The J delimiter is needed because the text contains a closing bracket followed by a quote,
  // which would end a plain raw string. Most snapshot keys are left out on purpose: the renderer
  // must still give all 17 lines.
  Json s = Json::parse(R"J({"symbols_str":"N/A","capital":1000.0,"leverage":20,"threshold_str":"0.55 (cal.)",
                            "training_weeks":"N/A","active_tf":"5m"})J");
  const auto lines = lines_of(_render_backtest_preview_text(s, "en"));
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[2], "Symbols: N/A");
  EXPECT_EQ(lines[6], "Capital: $1,000.00 | Leverage: 20x");
  EXPECT_NE(lines[8].find("Threshold: 0.55 (cal.)"), std::string::npos);
}

// Month and day may have one or two digits, but the date must exist: 29 February passes in 2024
// and fails in 2023. Zero months, extra digits, a missing day and empty text are refused.
TEST(BacktestDates, StrictCalendarParsing) {
  EXPECT_TRUE(_bt_parse_date("2024-1-5"));
  EXPECT_TRUE(_bt_parse_date("2024-02-29"));
  for (const char* bad : {"2023-02-29", "2024-02-30", "2024-13-01", "2024-0-10", "2024-001-01", "20240-01-01", "2024-01-", ""})
    EXPECT_FALSE(_bt_parse_date(bad)) << bad;
}

}  // namespace
