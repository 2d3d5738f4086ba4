// The window's views, its diagnostics and support entries, the voice preview, and a screenshot of
// every tab rendered offscreen.
#include "launcher/launcher_window.hpp"

#include "fakes/fake_bot_api.hpp"
#include "launcher/voice_preview.hpp"
#include "launcher/working_config.hpp"
#include "launcher_test_support.hpp"
#include "platform/base/json.hpp"
#include "platform/tts/tts.hpp"
#include "runtime/logging_config.hpp"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <zip.h>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;
using qb::Json;

namespace {

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_user("config.yaml", kSampleConfig);
    sb_.write_user(".env", kFullEnv);
  }
  QuorvelLauncher& open(LauncherOptions o) {
    w_.reset();
    pump_events();
    w_ = std::make_unique<QuorvelLauncher>(std::move(o));
    return *w_;
  }
  QuorvelLauncher& open() { return open(sb_.options()); }
  void select(const std::string& tab) {
    for (std::size_t i = 0; i < w_->tab_order.size(); ++i)
      if (w_->tab_order[i] == tab) w_->notebook->setCurrentIndex(static_cast<int>(i));
    ASSERT_TRUE(w_->_built_tabs.count(tab)) << tab;
  }
  void mode(const char* shown) {
    const int i = w_->header_mode_combo->findText(shown);
    ASSERT_GE(i, 0) << shown;
    w_->header_mode_combo->setCurrentIndex(i);
    w_->_on_mode_changed(i);
    pump_events();
  }
  // Visible / total fields of a built form tab.
  std::pair<int, int> shown(const std::string& tab) {
    int v = 0, n = 0;
    for (const auto& [path, rec] : w_->_tab_form_meta.at(tab).fields) {
      ++n;
      v += rec.holder->isHidden() ? 0 : 1;
    }
    return {v, n};
  }
  bool card_shown(const std::string& tab, const std::string& path) {
    return !w_->_tab_form_meta.at(tab).fields.at(path).holder->isHidden();
  }
  void choose(const std::string& path, const char* text) {
    auto* c = static_cast<QComboBox*>(w_->binding(path)->widget);
    const int i = c->findText(text);
    ASSERT_GE(i, 0) << text;
    c->setCurrentIndex(i);
    pump_events();
  }
  RecordingDialogs& dialogs() { return *sb_.dialogs; }
  LauncherSandbox sb_;
  std::unique_ptr<QuorvelLauncher> w_;
};

}  // namespace

TEST_F(ViewsTest, ModeIsAPreferenceOutsideTheConfiguration) {
  QuorvelLauncher& w = open();
  EXPECT_EQ(w.ui_mode, "basic");
  EXPECT_EQ(w.header_mode_status_var->text(), "Current mode: Basic");
  sb_.write_user("data/launcher_ui_prefs.json", R"({"window": {"w": 1}})");
  mode("Expert");
  EXPECT_EQ(w.ui_mode, "expert");
  EXPECT_EQ(w.bottom_status_var->text(), "Launcher mode changed");
  EXPECT_FALSE(w.unsaved_changes);
  const Json prefs = qb::parse_json(sb_.read_user("data/launcher_ui_prefs.json"));
  EXPECT_EQ(prefs["ui_mode"], "expert");
  EXPECT_EQ(prefs["window"]["w"], 1);  // other keys kept
  EXPECT_EQ(sb_.read_user("config.yaml").find("ui_mode"), std::string::npos);

  open();
  EXPECT_EQ(w_->ui_mode, "expert");  // survives a restart
  const std::pair<const char*, const char*> files[] = {
      {R"({"ui_mode": "  Expert "})", "expert"}, {"[1, 2]", "basic"}, {R"({"ui_mode": "pro"})", "basic"}, {"{", "basic"}};
  for (const auto& [text, want] : files) {
    sb_.write_user("data/launcher_ui_prefs.json", text);
    open();
    EXPECT_EQ(w_->ui_mode, want) << text;
  }
}

TEST_F(ViewsTest, BasicAndExpertShowTheirFieldsAndKeepEdits) {
  QuorvelLauncher& w = open();
  const std::vector<std::pair<std::string, std::pair<int, int>>> basic = {
      {"main", {6, 6}},    {"strategy", {12, 32}}, {"risk", {12, 13}},
      {"filters", {8, 18}}, {"ai_ml", {7, 24}},     {"position", {7, 18}}};
  for (const auto& [tab, counts] : basic) {
    select(tab);
    EXPECT_EQ(shown(tab), counts) << tab;
  }
  EXPECT_EQ(w._tab_form_meta.at("strategy").intro_var->text(),
            "Basic mode shows only the most frequently used settings. On the Strategy tab, only the active 1M branch "
            "is shown.");
  // An unsaved edit in the basic view stays through both switches.
  select("main");
  auto* lev = static_cast<QLineEdit*>(w.binding("leverage")->widget);
  lev->setText("7");
  ASSERT_TRUE(w.unsaved_changes);
  mode("Expert");
  EXPECT_EQ(shown("strategy"), (std::pair<int, int>{32, 32}));
  EXPECT_EQ(shown("risk"), (std::pair<int, int>{12, 13}));
  EXPECT_EQ(shown("filters"), (std::pair<int, int>{18, 18}));
  EXPECT_EQ(static_cast<QLineEdit*>(w.binding("leverage")->widget)->text(), "7");
  mode("Basic");
  EXPECT_EQ(static_cast<QLineEdit*>(w.binding("leverage")->widget)->text(), "7");
  EXPECT_EQ(w.current_config["leverage"], 7);
  EXPECT_TRUE(w.unsaved_changes);
  EXPECT_EQ(w.tab_order.size(), 9u);  // switching adds or removes no tab
}

TEST_F(ViewsTest, RiskModeTimeframeAndRetestReactions) {
  QuorvelLauncher& w = open();
  select("risk");
  EXPECT_TRUE(card_shown("risk", "risk_management.risk_amount"));
  EXPECT_FALSE(card_shown("risk", "risk_management.risk_percent"));
  const auto* rm = w.binding("risk_management.risk_mode");
  const auto& opts = rm->options;
  std::string percent_label;
  for (const auto& [value, label] : opts)
    if (value == "percent") percent_label = label;
  choose("risk_management.risk_mode", percent_label.c_str());
  EXPECT_FALSE(card_shown("risk", "risk_management.risk_amount"));
  EXPECT_TRUE(card_shown("risk", "risk_management.risk_percent"));
  EXPECT_EQ(w.current_config["risk_management"]["risk_mode"], "percent");

  select("strategy");
  select("main");
  choose("strategies_config.pivot_breakout.active_tf", "5M");
  EXPECT_NE(w._tab_form_meta.at("strategy").intro_var->text().find("active 5M branch"), std::string::npos);
  EXPECT_EQ(shown("strategy").first, 11);
  EXPECT_TRUE(card_shown("strategy", "strategies_config.pivot_breakout.5m.entry_logic.confirm_on_retest"));
  EXPECT_FALSE(card_shown("strategy", "strategies_config.pivot_breakout.1m.entry_logic.confirm_on_retest"));

  mode("Expert");
  const std::string retest = "strategies_config.pivot_breakout.15m.entry_logic.confirm_on_retest";
  auto* toggle = static_cast<QPushButton*>(w.binding(retest)->widget);
  const bool before = w.binding(retest)->toggle_state;
  toggle->click();
  EXPECT_EQ(w.current_config["strategies_config"]["pivot_breakout"]["15m"]["entry_logic"]["confirm_on_retest"], !before);
  EXPECT_EQ(w.current_config["strategies_config"]["pivot_breakout"]["15m"]["retest"]["enabled"], !before);
}

TEST_F(ViewsTest, TooltipsAndSummariesOnTheCards) {
  QuorvelLauncher& w = open();
  select("main");
  const FieldSpec rate = w.binding("voice.rate")->field_spec;
  EXPECT_NE(w._launcher_full_tooltip_text_v1(rate).find("Expected: integer. Range: 80..300. Default: 180."),
            std::string::npos);
  EXPECT_EQ(w._launcher_short_help_v1(rate), "Playback speed for spoken notifications.");
}

TEST_F(ViewsTest, DiagnosticsBundleIsMaskedAndOpened) {
  sb_.write_user("bot_logs/trader_bot_1.log", "INFO start\nTELEGRAM_TOKEN=111:token-that-is-long\n");
  QuorvelLauncher& w = open();
  diagnostics_and_wait(w);
  const std::string status = w.bottom_status_var->text();
  ASSERT_EQ(status.rfind("Diagnostics bundle created: support_", 0), 0u) << status;
  const std::string id = status.substr(std::string("Diagnostics bundle created: ").size());
  EXPECT_NE(id.find("_launcher_diagnostics"), std::string::npos);
  ASSERT_FALSE(dialogs().opened.empty());
  const fs::path zip = dialogs().opened.back().toLocalFile().toStdString();
  EXPECT_EQ(zip, sb_.user() / "support_outbox" / (id + ".zip"));
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  const std::string entry = id + "/files/bot_logs/trader_bot_1.log";
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, entry.c_str(), 0, &st), 0);
  std::string body(st.size, '\0');
  zip_file_t* f = zip_fopen(za, entry.c_str(), 0);
  zip_fread(f, body.data(), st.size);
  zip_fclose(f);
  zip_close(za);
  EXPECT_EQ(body, "INFO start\nTELEGRAM_TOKEN=111...ng");
  const std::string manifest = read_text(sb_.user() / "support_outbox" / id / "manifest.json");
  EXPECT_NE(manifest.find("\"surface\": \"launcher\""), std::string::npos);
  EXPECT_EQ(manifest.find("token-that-is-long"), std::string::npos);
}

// The Logs button and the bundle use the folder the bot writes its logs to; another run's logs
// beside the install folder stay out of this user's bundle.
TEST_F(ViewsTest, LogsAndBundleUseTheBotsRuntimeFolders) {
  sb_.write_user("bot_logs/trader_bot_mine.log", "mine\n");
  sb_.write_app("bot_logs/trader_bot_other.log", "other\n");
  QuorvelLauncher& w = open();
  EXPECT_EQ(w.paths().logs_dir(), qb::bot_logs_dir());
  w.open_logs();
  ASSERT_FALSE(dialogs().opened.empty());
  EXPECT_EQ(fs::path(dialogs().opened.back().toLocalFile().toStdString()), qb::bot_logs_dir());
  diagnostics_and_wait(w);
  const std::string status = w.bottom_status_var->text();
  ASSERT_EQ(status.rfind("Diagnostics bundle created: ", 0), 0u) << status;
  const std::string id = status.substr(std::string("Diagnostics bundle created: ").size());
  const std::string manifest = read_text(sb_.user() / "support_outbox" / id / "manifest.json");
  EXPECT_NE(manifest.find("trader_bot_mine.log"), std::string::npos);
  EXPECT_EQ(manifest.find("trader_bot_other.log"), std::string::npos);
}

// Both views in both languages, as a 1366x768 screen shows them: every wrapped text of the form
// tabs gets the height of all its lines; a screenshot of each tab is kept.
TEST_F(ViewsTest, WrappedTextsShowAllTheirLinesInBothViewsAndLanguages) {
  fs::create_directories(QB_TEST_OUTPUT_DIR);
  std::string config = kSampleConfig;
  for (const char* lang : {"ru", "en"}) {
    config.replace(config.find("language: ") + 10, 2, lang);
    sb_.write_user("config.yaml", config);
    for (const char* view : {"basic", "expert"}) {
      SCOPED_TRACE(std::string(lang) + " " + view);
      sb_.write_user("data/launcher_ui_prefs.json", std::string(R"({"ui_mode": ")") + view + "\"}");
      LauncherOptions o = sb_.options();
      o.screen_size = QSize(1366, 768);
      QuorvelLauncher& w = open(std::move(o));
      ASSERT_EQ(w.active_language, lang);
      w.show();
      for (const char* tab : {"filters", "position", "risk"}) {
        select(tab);
        for (int i = 0; i < 5; ++i) pump_events();
        QWidget* page = w.tab_scroll_areas.at(tab)->widget();
        int checked = 0;
        for (QLabel* l : page->findChildren<QLabel*>()) {
          if (!l->wordWrap() || l->text().isEmpty() || !l->isVisibleTo(page)) continue;
          ++checked;
          EXPECT_GE(l->height(), l->heightForWidth(l->width())) << tab << ": " << l->text().toStdString();
        }
        EXPECT_GT(checked, 3) << tab;
        const fs::path out = fs::path(QB_TEST_OUTPUT_DIR) /
                             (std::string("launcher_") + view + "_" + lang + "_" + tab + ".png");
        EXPECT_TRUE(w.grab().save(QString::fromStdString(out.string())));
      }
    }
  }
}

// A language switch shows the overview cards in the new language at once.
TEST_F(ViewsTest, ALanguageSwitchRefreshesTheOverviewCards) {
  QuorvelLauncher& w = open();
  auto process_card = [&] {
    for (auto* box : w.findChildren<QGroupBox*>())
      if (box->title() == "Bot process" || box->title() == "Процесс бота")
        if (auto* value = box->findChild<QLabel*>("statusValue")) return value->text().toStdString();
    return std::string("<none>");
  };
  select("overview");
  EXPECT_EQ(process_card(), "Stopped");
  const int ru = w.header_language_combo->findText("Russian");
  ASSERT_GE(ru, 0);
  w._on_header_language_changed(ru);
  select("overview");
  EXPECT_EQ(process_card(), "Остановлен");
}

TEST_F(ViewsTest, SupportDeliveryNamesTheRealTarget) {
  LauncherOptions o = sb_.options();
  std::vector<std::string> cases;
  bool to_support = false;
  o.support_sender = [&](const qb::diagnostics::SupportBundle& b, const std::string& c, const std::string& source,
                         const Json& ctx) {
    cases.push_back(c + "|" + source + "|" + ctx.dump() + "|" + fs::path(b.zip_path).filename().string());
    return SupportDeliveryResult{"43", to_support ? std::optional<std::string>("7") : std::nullopt, to_support};
  };
  QuorvelLauncher& w = open(std::move(o));

  dialogs().dialog_click.clear();  // closed by the window manager: nothing is built
  support_and_wait(w);
  EXPECT_EQ(dialogs().last("dialog")->title, "Send to Support");
  EXPECT_EQ(w.bottom_status_var->text(), "Support delivery cancelled");
  EXPECT_TRUE(cases.empty());

  dialogs().dialog_click = "reason_backtest";
  support_and_wait(w);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].substr(0, cases[0].find(".zip")).find("backtest|launcher_ui|{\"surface\":\"launcher\",\"ui_language\":\"en\"}|support_"), 0u)
      << cases[0];
  EXPECT_NE(cases[0].find("_launcher_support_backtest.zip"), std::string::npos);
  const auto* own = dialogs().last("information");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->text.substr(0, own->text.find("\n")),
            "Diagnostics bundle sent to your own chat: no support chat is configured.");
  EXPECT_NE(own->text.find("\nChat: 43"), std::string::npos);
  EXPECT_EQ(own->text.find("Topic ID"), std::string::npos);
  EXPECT_EQ(w.bottom_status_var->text().rfind("Bundle sent to your own chat: support_", 0), 0u);

  to_support = true;
  dialogs().dialog_click = "reason_startup";
  support_and_wait(w);
  const auto* sent = dialogs().last("information");
  EXPECT_EQ(sent->text.substr(0, sent->text.find("\n")), "Diagnostics bundle sent to support.");
  EXPECT_EQ(sent->text.substr(sent->text.size() - 12), "\nTopic ID: 7");
  EXPECT_EQ(w.bottom_status_var->text().rfind("Support bundle sent: support_", 0), 0u);
}

// Send to Support builds and uploads off the window thread: the window keeps serving events, the
// button shows the progress and the footer the result.
TEST_F(ViewsTest, SupportBuildsAndSendsOffTheWindowThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sending{false};
  std::atomic<bool> fail{false};
  LauncherOptions o = sb_.options();
  o.support_sender = [&sending, &fail, released](const qb::diagnostics::SupportBundle&, const std::string&,
                                                  const std::string&, const Json&) {
    sending = true;
    released.wait_for(std::chrono::seconds(120));
    if (fail) throw std::runtime_error("upload refused");
    return SupportDeliveryResult{"-100", std::nullopt, true};
  };
  QuorvelLauncher& w = open(std::move(o));
  dialogs().dialog_click = "reason_startup";
  w.send_to_support();
  EXPECT_EQ(w.bottom_status_var->text(), "Building and sending the bundle to support…");
  QPushButton* button = w.action_buttons["support"];
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), "Sending…");
  EXPECT_TRUE(wait_until([&] { return sending.load(); }));
  bool served = false;
  QTimer::singleShot(0, &w, [&] { served = true; });
  EXPECT_TRUE(wait_until([&] { return served; }));
  EXPECT_TRUE(w.support_running);
  w.send_to_support();  // a second press while one runs starts nothing
  EXPECT_EQ(dialogs().count("dialog"), 1u);
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return !w.support_running; }, std::chrono::seconds(60)));
  EXPECT_EQ(w.bottom_status_var->text().rfind("Support bundle sent: support_", 0), 0u) << w.bottom_status_var->text();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Send to Support");
  ASSERT_NE(dialogs().last("information"), nullptr);

  fail = true;
  support_and_wait(w);
  ASSERT_NE(dialogs().last("error"), nullptr);
  EXPECT_EQ(dialogs().last("error")->title, "Support send error");
  EXPECT_EQ(w.bottom_status_var->text(), "Failed to send bundle to support: upload refused");
}

TEST_F(ViewsTest, SupportUploadThroughTheBotApi) {
  qb::fakes::FakeBotApi bot;
  const std::string token = "555001:LOGGER-token-secret";
  bot.set_valid_token(token);
  ::setenv("QUORVEL_TELEGRAM_API_URL", bot.base_url().c_str(), 1);
  ::setenv("LOG_BOT_TOKEN", token.c_str(), 1);
  ::setenv("LOG_CHAT_ID", "4343", 1);
  QuorvelLauncher& w = open();
  dialogs().dialog_click = "reason_other";
  support_and_wait(w);
  ASSERT_TRUE(bot.wait_for_calls("sendDocument", 1));
  const auto call = bot.calls("sendDocument").front();
  EXPECT_EQ(call.param("chat_id"), "4343");
  ASSERT_EQ(call.files.size(), 1u);
  EXPECT_NE(call.files[0].filename.find("_launcher_support_other.zip"), std::string::npos);
  const auto* info = dialogs().last("information");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text.substr(0, info->text.find("\n")),
            "Diagnostics bundle sent to your own chat: no support chat is configured.");

  bot.set_valid_token("other:token");  // the upload is refused: the box says so without the token
  support_and_wait(w);
  const auto* err = dialogs().last("error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->title, "Support send error");
  EXPECT_EQ(err->text.find("LOGGER-token"), std::string::npos) << err->text;
  ::setenv("QUORVEL_TELEGRAM_API_URL", "http://127.0.0.1:9", 1);
}

TEST_F(ViewsTest, ShortcutsOpenTheFirstExistingPath) {
  QuorvelLauncher& w = open();
  for (const fs::path& p : {sb_.user() / "trade_history", sb_.user() / "data" / "trade_history",
                            sb_.app() / "trade_history", sb_.app() / "data" / "trade_history"})
    fs::remove_all(p);
  w.open_trade_history();
  ASSERT_NE(dialogs().last("warning"), nullptr);
  EXPECT_EQ(dialogs().last("warning")->text, "Path not found:\n" + fs::weakly_canonical(sb_.user()).string() + "/trade_history");
  sb_.write_app("data/llm_autotuner_state.json", "{}");
  w.open_autotuner_state();
  EXPECT_EQ(dialogs().opened.back().toLocalFile().toStdString(),
            fs::weakly_canonical(sb_.app() / "data" / "llm_autotuner_state.json").string());
}

TEST(VoicePreviewValues, RatesVolumesAndOrder) {
  const std::pair<int, int> rates[] = {{50, -8}, {80, -8}, {120, -5}, {150, -2}, {162, -2}, {174, 0}, {180, 0}, {186, 0},
                                       {198, 2}, {210, 2}, {222, 4}, {240, 5}, {270, 8}, {300, 10}, {400, 10}};
  for (const auto& [rate, win] : rates) EXPECT_EQ(windows_tts_rate(Json(rate)), win) << rate;
  EXPECT_EQ(windows_tts_rate(Json("fast")), 0);
  EXPECT_EQ(volume_from_slider("1").percent, 1);
  EXPECT_DOUBLE_EQ(volume_from_slider("1").fraction, 0.01);
  EXPECT_EQ(volume_from_slider("").percent, 1);
  EXPECT_EQ(volume_from_slider("x").percent, 100);
  EXPECT_DOUBLE_EQ(volume_from_config(Json(80)).fraction, 0.8);
  EXPECT_EQ(volume_from_config(Json(0)).percent, 1);
  EXPECT_EQ(volume_from_config(Json()).percent, 100);

  const std::vector<VoiceEntry> voices = {{"Zeta", "z", {"de"}}, {"alpha", "a", {"fr"}}, {"Mark", "m", {"xx"}},
                                          {"", "english-us", {}}, {"", "", {}}};
  const ChoiceList en = order_voice_choices(voices, "en", "");
  ASSERT_EQ(en.size(), 4u);
  EXPECT_EQ(en[0].first, "english-us");
  EXPECT_EQ(en[1].first, "Mark");
  EXPECT_EQ(en[2].first, "alpha");
  EXPECT_EQ(en[3].first, "Zeta");
  EXPECT_EQ(order_voice_choices(voices, "ru", "Irina").front().first, "Irina");
  EXPECT_EQ(order_voice_choices({}, "en", "").front(), (Choice{"Default", "Default"}));
}

TEST_F(ViewsTest, VoicePreviewNeverFailsTheWindow) {
  sb_.write_user("config.yaml", "ui:\n  language: en\nvoice:\n  enabled: false\n  volume: 0.8\n");
  QuorvelLauncher& w = open();
  w._launcher_preview_voice_v5();
  EXPECT_EQ(w.bottom_status_var->text(), "Enable voice alerts first.");

  sb_.write_user("config.yaml", "ui:\n  language: en\nvoice:\n  enabled: true\n  volume: 0.8\n  rate: 400\n");
  open();
  select("main");
  EXPECT_FALSE(w_->_voice_choices().empty());
  w_->_launcher_preview_voice_v5();
  EXPECT_EQ(w_->bottom_status_var->text(), "Playing voice preview (80%)...");
  ASSERT_TRUE(wait_until([&] { return w_->bottom_status_var->text().find("Playing") == std::string::npos; },
                         std::chrono::seconds(60)));
  const std::string done = w_->bottom_status_var->text();
  EXPECT_TRUE(done == "Voice preview finished (80%)." ||
              done == "Could not play voice preview. Check the system TTS and selected voice.")
      << done;
  if (!qb::tts::audio_device_available() && done.find("finished") != std::string::npos) {
    EXPECT_GT(fs::file_size(sb_.user() / "data" / "voice_preview.wav"), 44u);  // written instead of played
  }
}

TEST_F(ViewsTest, ScreenshotsOfEveryTab) {
  QuorvelLauncher& w = open();
  w.show();
  const fs::path out = fs::path(QB_TEST_OUTPUT_DIR) / "screenshots";
  fs::create_directories(out);
  for (const std::string tab : {"overview", "main", "strategy", "risk", "filters", "ai_ml", "position", "integrations",
                                "advanced"}) {
    select(tab);
    pump_events();
    const QPixmap shot = w.grab();
    ASSERT_FALSE(shot.isNull()) << tab;
    const fs::path file = out / (tab + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_GT(fs::file_size(file), 1000u) << tab;
  }
  // Secrets appear nowhere outside the editor's masked entries.
  select("advanced");
  EXPECT_EQ(w.preview_widget->toPlainText().toStdString().find("111:token"), std::string::npos);
}
