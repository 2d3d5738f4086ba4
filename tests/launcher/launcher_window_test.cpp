#include "launcher/launcher_window.hpp"

#include "config/config.hpp"
#include "launcher/field_values.hpp"
#include "launcher/working_config.hpp"
#include "platform/yaml/yaml.hpp"
#include "runtime/runtime_paths.hpp"
#include "launcher_test_support.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QWheelEvent>
#include <QRegularExpression>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;
using qb::Json;

namespace {

class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_user("config.yaml", kSampleConfig);
    sb_.write_user(".env", kFullEnv);
  }

  QuorvelLauncher& open(std::optional<std::string> module_error = std::nullopt) {
    LauncherOptions o = sb_.options();
    o.runtime_config_error = std::move(module_error);
    w_ = std::make_unique<QuorvelLauncher>(std::move(o));
    return *w_;
  }
  void select(const std::string& tab) {
    for (std::size_t i = 0; i < w_->tab_order.size(); ++i)
      if (w_->tab_order[i] == tab) w_->notebook->setCurrentIndex(static_cast<int>(i));
    ASSERT_TRUE(w_->_built_tabs.count(tab)) << tab;
  }
  QLineEdit* entry(const std::string& path) { return dynamic_cast<QLineEdit*>(w_->binding(path)->widget); }
  QComboBox* combo(const std::string& path) { return dynamic_cast<QComboBox*>(w_->binding(path)->widget); }
  // Types into a number card and finishes the edit, as Return does.
  void type(const std::string& path, const char* text) {
    QLineEdit* e = entry(path);
    e->setText(text);
    e->editingFinished();
  }
  void choose(const std::string& path, const char* shown) {
    QComboBox* c = combo(path);
    const int i = c->findText(shown);
    ASSERT_GE(i, 0) << shown;
    c->setCurrentIndex(i);
    c->activated(i);
  }
  bool line_shown(QLabel* l) { return l && !l->isHidden(); }
  Json saved() { return read_config_file(sb_.user() / "config.yaml"); }
  std::size_t backups() {
    const fs::path d = sb_.user() / "data" / "config_backups";
    if (!fs::exists(d)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  RecordingDialogs& dialogs() { return *sb_.dialogs; }

  LauncherSandbox sb_;
  std::unique_ptr<QuorvelLauncher> w_;
};

}  // namespace

TEST(LauncherWindowSize, FromTheScreen) {
  const struct {
    int sw, sh, w, h;
  } cases[] = {{1366, 768, 1280, 680}, {1920, 1080, 1280, 860}, {1024, 600, 1024, 680}, {0, 0, 1200, 740}};
  for (const auto& c : cases) {
    auto ws = launcher_window_size(QSize(c.sw, c.sh));
    EXPECT_EQ(ws.size, QSize(c.w, c.h)) << c.sw << "x" << c.sh;
    EXPECT_EQ(ws.minimum, QSize(980, 680));
  }
}

TEST(LauncherCompactStatus, Texts) {
  EXPECT_EQ(_launcher_compact_status_text_v2("en", "   "), "Ready");
  EXPECT_EQ(_launcher_compact_status_text_v2("ru", ""), "Готово");
  // A text is shown as it is: one that speaks of "config" and "not found" names its own cause.
  for (const char* t : {"The bot did not start: Telegram bot token not found (ENV TELEGRAM_TOKEN or CONFIG). (exit code 1)",
                        "Cannot load config: /x/config.yaml NOT FOUND", "Файл конфигурации config.yaml не найден"})
    EXPECT_EQ(_launcher_compact_status_text_v2("en", t), t);
  const std::string long_text = std::string(136, 'a') + "  " + std::string(62, 'b');
  EXPECT_EQ(_launcher_compact_status_text_v2("en", long_text), std::string(136, 'a') + "...");
  const std::string ru(200, 'x');
  EXPECT_EQ(_launcher_compact_status_text_v2("en", ru).size(), 140u);
}

TEST_F(LauncherWindowTest, OpensAtTheMinimumSizeWithItsTitleAndMarksChanges) {
  QuorvelLauncher& w = open();
  EXPECT_EQ(w.minimumSize(), QSize(980, 680));
  EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Trading Launcher v1.4.2");
  EXPECT_EQ(w.unsaved_var->text(), "All changes saved");
  EXPECT_EQ(w.tab_order, (std::vector<std::string>{"overview", "main", "strategy", "risk", "filters", "ai_ml",
                                                  "position", "integrations", "advanced"}));
  EXPECT_EQ(w._built_tabs, (std::set<std::string>{"overview"}));
  EXPECT_EQ(w.footer_status_var->text(), "Ready");
  select("risk");
  EXPECT_FALSE(w.unsaved_changes);  // building a tab changes nothing
  type("leverage", "6");
  EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Trading Launcher v1.4.2 *");
  EXPECT_EQ(w.unsaved_var->text(), "Unsaved config changes");
  w.env_dirty = true;
  w.refresh_dirty_state();
  EXPECT_EQ(w.unsaved_var->text(), "Unsaved config and .env changes");
}

TEST_F(LauncherWindowTest, EachFieldKindRoundTripsThroughItsCardKeepingComments) {
  QuorvelLauncher& w = open();
  select("risk");
  EXPECT_EQ(entry("risk_management.risk_percent")->text(), "0.4");  // stored 0.004
  EXPECT_EQ(entry("risk_management.risk_amount")->text(), "1.0");
  EXPECT_EQ(combo("risk_management.risk_mode")->currentText(), "Fixed amount");
  type("risk_management.risk_percent", "0.5");
  EXPECT_EQ(w.current_config["risk_management"]["risk_percent"], 0.005);
  choose("risk_management.risk_mode", "Percent of equity");
  type("leverage", "7");
  type("risk_management.risk_amount", "1,5");  // a comma is refused
  EXPECT_TRUE(line_shown(w.binding("risk_management.risk_amount")->error_label));
  EXPECT_EQ(w.binding("risk_management.risk_amount")->error_var->text(),
            "Risk per trade, USD: invalid numeric format. Expected: number.");

  select("main");
  auto* volume = dynamic_cast<QSlider*>(w.binding("voice.volume")->widget);
  EXPECT_EQ(volume->value(), 80);
  volume->setValue(37);
  EXPECT_EQ(w.binding("voice.volume")->volume_label->text(), "37%");
  volume->sliderReleased();
  EXPECT_EQ(w.current_config["voice"]["volume"], 0.37);
  select("filters");
  auto* adx = dynamic_cast<QPushButton*>(w.binding("filters_enabled.adx_filter")->widget);
  EXPECT_EQ(adx->text(), "Enabled");
  adx->click();
  EXPECT_EQ(adx->text(), "Disabled");

  const std::string before = sb_.read_user("config.yaml");
  w._save_config();  // blocked by the comma
  ASSERT_NE(dialogs().last("error"), nullptr);
  EXPECT_EQ(dialogs().last("error")->title, "Validation error");
  EXPECT_EQ(dialogs().last("error")->text, "Risk per trade, USD: invalid numeric format. Expected: number.");
  EXPECT_EQ(w.bottom_status_var->text(), "Risk per trade, USD: invalid numeric format. Expected: number.");
  EXPECT_EQ(sb_.read_user("config.yaml"), before);
  EXPECT_EQ(backups(), 0u);
  EXPECT_TRUE(w.unsaved_changes);

  select("risk");
  type("risk_management.risk_amount", "2.5");
  w._save_config();
  const Json s = saved();
  EXPECT_EQ(s["risk_management"]["risk_percent"], 0.005);
  EXPECT_EQ(s["risk_management"]["risk_mode"], "percent");
  EXPECT_EQ(s["risk_management"]["risk_amount"], 2.5);
  EXPECT_EQ(s["leverage"], 7);
  EXPECT_EQ(s["voice"]["volume"], 0.37);
  EXPECT_EQ(s["filters_enabled"]["adx_filter"], false);
  const std::string text = sb_.read_user("config.yaml");
  for (const char* kept : {"# Launcher test configuration", "language: en   # interface language",
                           "max_open_positions: 3\n", "voice_name: Irina"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  for (const char* secret : {"111:token", "222:log", "secret", "TELEGRAM"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(w.unsaved_changes);
  EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Trading Launcher v1.4.2");
  EXPECT_EQ(w._current_tab_key(), "risk");  // the rebuilt window keeps the tab
  EXPECT_EQ(entry("risk_management.risk_percent")->text(), "0.5");
}

TEST_F(LauncherWindowTest, WarningsAndTheSummary) {
  sb_.write_user("config.yaml", std::string(kSampleConfig) + "\n");
  QuorvelLauncher& w = open();
  select("risk");
  auto* amount = w.binding("risk_management.risk_amount");
  EXPECT_FALSE(line_shown(amount->warning_label));  // 1.0 is the baseline
  type("risk_management.risk_amount", "5");
  EXPECT_TRUE(line_shown(amount->warning_label));
  EXPECT_EQ(amount->warning_var->text().rfind("Fixed-dollar risk is far above the baseline.", 0), 0u);
  type("risk_management.risk_percent", "0.5");  // shown 0.5 % is the stored 0.005
  EXPECT_EQ(w.binding("risk_management.risk_percent")->warning_var->text().rfind("Per-trade risk is already aggressive.", 0),
            0u);
  // The margin default 0.85 warns from the start.
  EXPECT_TRUE(line_shown(w.binding("risk_management.max_margin_allocation_percent")->warning_label));
  w._refresh_validation_summary();
  EXPECT_EQ(w.validation_summary_var->text(), "Config warnings: 3. Review risky settings before starting the bot.");

  // Typing hides both lines until the edit is finished.
  entry("risk_management.risk_amount")->setText("abc");
  EXPECT_FALSE(line_shown(amount->warning_label));
  EXPECT_FALSE(line_shown(amount->error_label));
  entry("risk_management.risk_amount")->editingFinished();
  EXPECT_TRUE(line_shown(amount->error_label));
  EXPECT_FALSE(line_shown(amount->warning_label));
  EXPECT_EQ(w.validation_summary_var->text(), "Invalid fields: 1. Saving stays blocked until they are fixed.");
}

TEST_F(LauncherWindowTest, EverySaveMakesABackupFirst) {
  QuorvelLauncher& w = open();
  select("risk");
  const std::string original = sb_.read_user("config.yaml");
  type("leverage", "8");
  w._save_config();
  ASSERT_EQ(backups(), 1u);
  const fs::path first = w.last_backup_path;
  EXPECT_EQ(first.parent_path(), sb_.user() / "data" / "config_backups");
  EXPECT_EQ(read_text(first), original);
  EXPECT_EQ(w.bottom_status_var->text(), "Config saved. Backup: " + first.filename().string());
  const std::string after_first = sb_.read_user("config.yaml");
  type("leverage", "9");
  w._save_config();  // within the same second
  EXPECT_EQ(backups(), 2u);
  EXPECT_NE(fs::path(w.last_backup_path), first);
  EXPECT_EQ(read_text(w.last_backup_path), after_first);
  EXPECT_EQ(saved()["leverage"], 9);

  EXPECT_EQ(saved()["voice"]["volume"], 0.8);  // the Main tab was never opened

  w.make_manual_backup();
  EXPECT_EQ(backups(), 3u);
  EXPECT_EQ(w.bottom_status_var->text(), "Config backup created: " + fs::path(w.last_backup_path).filename().string());
}

TEST_F(LauncherWindowTest, DefaultsForAFieldAndASection) {
  sb_.write_app("config.yaml", "ui:\n  language: en\nvoice:\n  enabled: false\n");  // the reference defaults
  QuorvelLauncher& w = open();
  select("risk");
  type("risk_management.risk_percent", "0.9");
  w._set_unsaved(false);
  w.reset_field_to_default("risk_management.risk_percent");
  EXPECT_EQ(entry("risk_management.risk_percent")->text(), "0.4");
  EXPECT_EQ(w.current_config["risk_management"]["risk_percent"], 0.004);
  EXPECT_TRUE(w.unsaved_changes);
  EXPECT_EQ(w.bottom_status_var->text(), "Field reset to default");

  type("risk_management.max_open_positions", "9");
  type("risk_management.risk_amount", "abc");
  w.restore_section_defaults("risk", "Risk and limits");
  EXPECT_EQ(entry("risk_management.max_open_positions")->text(), "3");
  EXPECT_EQ(entry("risk_management.risk_amount")->text(), "1.0");
  EXPECT_FALSE(line_shown(w.binding("risk_management.risk_amount")->error_label));
  EXPECT_EQ(combo("risk_management.risk_mode")->currentText(), "Fixed amount");
  EXPECT_EQ(w.current_config["risk_management"]["max_open_positions"], 3);
  EXPECT_EQ(w.bottom_status_var->text(), "Section restored to defaults");

  select("main");
  auto* voice = dynamic_cast<QPushButton*>(w.binding("voice.enabled")->widget);
  voice->click();
  EXPECT_EQ(voice->text(), "Enabled");
  dynamic_cast<QSlider*>(w.binding("voice.volume")->widget)->setValue(20);
  w.restore_section_defaults("main", "Voice alerts");
  EXPECT_EQ(dynamic_cast<QSlider*>(w.binding("voice.volume")->widget)->value(), 100);
  EXPECT_EQ(w.binding("voice.volume")->volume_label->text(), "100%");
  EXPECT_EQ(w.current_config["voice"]["volume"], 1.0);
  EXPECT_EQ(voice->text(), "Disabled");  // the install copy's value, and the button shows it
  EXPECT_EQ(w.current_config["voice"]["enabled"], false);
}

TEST_F(LauncherWindowTest, CardsAndSections) {
  sb_.write_user("config.yaml", std::string(kSampleConfig) + "trade_sides: sideways\n");
  QuorvelLauncher& w = open();
  select("main");
  const auto& form = w._tab_form_meta["main"];
  EXPECT_EQ(form.section_order, (std::vector<std::string>{"Voice alerts", "Execution scope", "Trade direction"}));
  EXPECT_EQ(form.sections.at("Voice alerts").columns, 2);
  EXPECT_EQ(form.sections.at("Trade direction").columns, 1);
  // A stored value that is no choice is offered first and refused by validation.
  QComboBox* sides = combo("trade_sides");
  EXPECT_EQ(sides->itemText(0).toStdString(), "sideways");
  EXPECT_EQ(sides->currentText().toStdString(), "sideways");
  EXPECT_FALSE(w.validate_single_field("trade_sides"));
  EXPECT_EQ(w.binding("trade_sides")->error_var->text(),
            "Allowed entry sides: invalid value. Allowed: Auto, Both directions, Long only, Short only.");
  choose("trade_sides", "Long only");
  EXPECT_EQ(w.current_config["trade_sides"], "long");
  EXPECT_TRUE(w.binding("trade_sides")->error_var->text().empty());
  EXPECT_TRUE(w.binding("voice.enabled") && w.binding("voice.voice_name"));
}

TEST_F(LauncherWindowTest, LogoFromTheInstallFolder) {
  QPixmap logo(300, 150);
  logo.fill(Qt::darkBlue);
  fs::create_directories(sb_.app() / "nimbrel_design_package");
  ASSERT_TRUE(logo.save(QString::fromStdString((sb_.app() / "nimbrel_design_package" / "iconlx2.png").string())));
  QuorvelLauncher& w = open();
  EXPECT_EQ(w.logo_image_full.width(), 300);
  EXPECT_EQ(w.logo_image_header.size(), QSize(100, 50));  // subsampled by 3
  EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(LauncherWindowTest, SavesWhatTheBotWritesAndWhatNoTabShows) {
  sb_.write_user("config.yaml",
                 "ui:\n  language: en\nai_assistant:\n  trade_guard:\n    mode: strict   # set from Telegram\n");
  QuorvelLauncher& w = open();
  w._save_config();  // no voice section, a guard mode the bot wrote, no tab opened
  EXPECT_EQ(dialogs().count("error"), 0u) << (dialogs().last("error") ? dialogs().last("error")->text : "");
  const Json s = saved();
  EXPECT_EQ(s["ai_assistant"]["trade_guard"]["mode"], "strict");
  EXPECT_FALSE(s["risk_management"].contains("risk_percent"));  // absent keys stay absent
  EXPECT_FALSE(s.contains("voice"));
  EXPECT_NE(sb_.read_user("config.yaml").find("mode: strict   # set from Telegram"), std::string::npos);

  sb_.write_user("config.yaml", "ui:\n  language: en\nrisk_management:\n  max_open_positions: 0\n");
  w._reload_config_from_disk();
  w._save_config();
  ASSERT_NE(dialogs().last("error"), nullptr);
  EXPECT_EQ(dialogs().last("error")->text, "Maximum open positions: value must be in the range 1..50.");
}

TEST_F(LauncherWindowTest, LanguageSwitchKeepsEditsAndTheTab) {
  QuorvelLauncher& w = open();
  select("risk");
  type("risk_management.risk_percent", "0.5");
  w._set_unsaved(false);
  const int ru = w.header_language_combo->findText("Russian");
  ASSERT_GE(ru, 0);
  w._on_header_language_changed(ru);
  EXPECT_EQ(w.active_language, "ru");
  EXPECT_EQ(w._current_tab_key(), "risk");
  EXPECT_EQ(w.notebook->tabText(3).toStdString(), "Риск");
  EXPECT_EQ(entry("risk_management.risk_percent")->text(), "0.5");
  EXPECT_EQ(w.current_config["risk_management"]["risk_percent"], 0.005);
  EXPECT_EQ(w.current_config["ui"]["language"], "ru");
  EXPECT_TRUE(w.unsaved_changes);
  EXPECT_EQ(w.bottom_status_var->text(), "Язык launcher изменён");
  EXPECT_EQ(w.unsaved_var->text(), "Есть несохранённые изменения конфига");
  EXPECT_EQ(w._built_tabs, (std::set<std::string>{"risk"}));
}

TEST_F(LauncherWindowTest, ClosingAsksOnlyWithUnsavedChanges) {
  QuorvelLauncher& w = open();
  EXPECT_TRUE(w.on_close());
  EXPECT_EQ(dialogs().count("yes_no_cancel"), 0u);
  select("risk");
  type("leverage", "3");
  dialogs().yes_no_cancel = {DialogService::Answer::cancel, DialogService::Answer::no};
  EXPECT_FALSE(w.on_close());
  EXPECT_EQ(dialogs().last("yes_no_cancel")->title, "Unsaved changes");
  EXPECT_EQ(dialogs().last("yes_no_cancel")->text,
            "There are unsaved config changes.\n\nYes: save and close.\nNo: close without saving.\nCancel: stay in "
            "the launcher.");
  EXPECT_TRUE(w.on_close());
  // Yes with a field that does not validate: the save is refused and the window stays.
  type("leverage", "x");
  dialogs().yes_no_cancel = {DialogService::Answer::yes};
  EXPECT_FALSE(w.on_close());
  EXPECT_EQ(dialogs().last("error")->title, "Validation error");
}

TEST_F(LauncherWindowTest, ReloadAndLoadAnotherFile) {
  QuorvelLauncher& w = open();
  select("risk");
  type("leverage", "11");
  dialogs().yes_no = {false};
  w._reload_config_from_disk();
  EXPECT_EQ(w.current_config["leverage"], 11);
  EXPECT_EQ(dialogs().last("yes_no")->text, "Unsaved changes will be lost. Reload config.yaml from disk?");
  dialogs().yes_no = {true};
  w._reload_config_from_disk();
  EXPECT_EQ(w.current_config["leverage"], 5);
  EXPECT_EQ(entry("leverage")->text(), "5");
  EXPECT_FALSE(w.unsaved_changes);
  EXPECT_EQ(w.bottom_status_var->text(), "Config reloaded from disk");

  sb_.write_user("other.json", R"({"ui": {"language": "en"}, "leverage": 33})");
  dialogs().next_file = QString::fromStdString((sb_.user() / "other.json").string());
  w._load_config_from_dialog();
  EXPECT_EQ(dialogs().last("open_file")->title, "Select config file");
  EXPECT_EQ(dialogs().last("open_file")->text, "Config files (*.yaml *.yml *.json);;All files (*.*)");
  EXPECT_EQ(w.current_config["leverage"], 33);
  EXPECT_FALSE(w.current_config.contains("risk_management"));
  EXPECT_EQ(w.loaded_from_path, sb_.user() / "other.json");
  EXPECT_TRUE(w.unsaved_changes);
  EXPECT_EQ(w.bottom_status_var->text(), "External config loaded into launcher");

  sb_.write_user("list.yaml", "- 1\n");
  dialogs().next_file = QString::fromStdString((sb_.user() / "list.yaml").string());
  w._load_config_from_dialog();
  EXPECT_EQ(dialogs().last("error")->title, "Load error");
  EXPECT_EQ(dialogs().last("error")->text, "Config file must contain an object/map at the top level.");
  EXPECT_EQ(w.current_config["leverage"], 33);
}

TEST_F(LauncherWindowTest, PreviewFollowsEditsAndHidesSecrets) {
  QuorvelLauncher& w = open();
  EXPECT_EQ(w.current_config["env"]["telegram"]["token"], "111:token");  // the shared load merged ".env"
  select("advanced");
  ASSERT_NE(w.preview_widget, nullptr);
  const std::string first = w.preview_widget->toPlainText().toStdString();
  EXPECT_NE(first.find("\"risk_management\""), std::string::npos);
  for (const char* secret : {"111:token", "222:log", "\"secret\"", "\"env\""})
    EXPECT_EQ(first.find(secret), std::string::npos) << secret;
  select("risk");
  type("leverage", "12");
  EXPECT_TRUE(wait_until([&] {
    return w.preview_widget->toPlainText().toStdString().find("\"leverage\": 12") != std::string::npos;
  }));
}

// The shared configuration failed at start: the window names the cause without the bot's fatal
// wording, and Save loads the shared configuration again first: as the file loads now, the shared
// save writes it, comments kept (the comment-free writer is only for a file that does not exist).
TEST_F(LauncherWindowTest, WithoutTheSharedModuleAtStartSaveLoadsItAgainAndKeepsComments) {
  QuorvelLauncher& w = open("Остановка бота: невозможно загрузить config: test");
  EXPECT_EQ(w.footer_status_var->text(), "Config not loaded: test");
  EXPECT_EQ(w.current_config["leverage"], 5);
  w.current_config["telegram_main_chat_id"] = "999";
  w._save_config();
  EXPECT_EQ(dialogs().count("error"), 0u);
  EXPECT_EQ(w.bottom_status_var->text().find("fallback"), std::string::npos) << w.bottom_status_var->text();
  EXPECT_FALSE(saved().contains("telegram_main_chat_id"));
  EXPECT_EQ(saved()["leverage"], 5);
  EXPECT_EQ(sb_.read_user("config.yaml").rfind("# Launcher test configuration\n", 0), 0u);
}

// A config.yaml that does not read is never replaced by Save; the footer names the YAML error.
TEST_F(LauncherWindowTest, SaveNeverReplacesAConfigThatDoesNotRead) {
  const std::string broken = std::string(kSampleConfig) + "extra: [unclosed\n";
  for (const bool module_loaded : {true, false}) {
    SCOPED_TRACE(module_loaded);
    sb_.write_user("config.yaml", broken);
    dialogs().calls.clear();
    const std::size_t before = backups();
    std::optional<std::string> module_error;
    if (!module_loaded) {  // as the launcher's start meets it
      try {
        qb::load_config(true);
      } catch (const std::exception& e) {
        module_error = e.what();
      }
      ASSERT_TRUE(module_error);
    }
    QuorvelLauncher& w = open(module_error);
    const std::string footer = w.footer_status_var->text();
    EXPECT_NE(footer.find("YAML error at line"), std::string::npos) << footer;
    EXPECT_EQ(footer.find("file not found"), std::string::npos) << footer;

    w._save_config();
    ASSERT_NE(dialogs().last("error"), nullptr);
    EXPECT_EQ(dialogs().last("error")->title, "Save error");
    EXPECT_NE(dialogs().last("error")->text.find("YAML error at line"), std::string::npos);
    EXPECT_NE(w.bottom_status_var->text().find("YAML error at line"), std::string::npos);
    EXPECT_EQ(sb_.read_user("config.yaml"), broken);
    EXPECT_EQ(backups(), before);

    // Mended on disk: the stand-in the window holds still never replaces it; after Reload it saves.
    const std::string mended = std::string(kSampleConfig) + (module_loaded ? "# mended\n" : "# mended again\n");
    sb_.write_user("config.yaml", mended);
    w._save_config();
    EXPECT_EQ(sb_.read_user("config.yaml"), mended);
    EXPECT_EQ(backups(), before);
    w._reload_config_from_disk();
    w._save_config();
    EXPECT_EQ(saved()["leverage"], 5);
    EXPECT_EQ(backups(), before + 1);
  }
  EXPECT_EQ(_launcher_compact_status_text_v2("en", "config.yaml: YAML error at line 67, column 15: end of sequence flow not found"),
            "config.yaml: YAML error at line 67, column 15: end of sequence flow not found");
}

// A first start over an empty user data folder copies the default files before it loads them:
// the shared module reads config.yaml, and a Save keeps its comments.
TEST(LauncherFirstStart, DefaultFilesAreCopiedBeforeTheLoad) {
  LauncherSandbox sb;
  sb.write_app("config.yaml", kSampleConfig);
  qb::set_runtime_overrides_for_tests(true, sb.app(), sb.app());  // a packaged first start
  const LauncherStartup start = launcher_start_up();
  EXPECT_EQ(start.runtime_config_error, std::nullopt) << start.runtime_config_error.value_or("");
  EXPECT_EQ(sb.read_user("config.yaml"), kSampleConfig);
  LauncherOptions o = sb.options();
  o.runtime_config_error = start.runtime_config_error;
  QuorvelLauncher w(std::move(o));
  EXPECT_EQ(w.config_load_error, "");
  EXPECT_EQ(w.footer_status_var->text(), "Ready");
  w._save_config();
  EXPECT_EQ(sb.dialogs->count("error"), 0u);
  const std::string saved = sb.read_user("config.yaml");  // the shared save: comments and blank lines kept
  EXPECT_EQ(saved.rfind("# Launcher test configuration\nui:\n  language: en   # interface language\n\n", 0), 0u) << saved;
  EXPECT_NE(saved.find("  risk_percent: 0.004      # fraction of the balance\n"), std::string::npos) << saved;
}

// Diagnostics builds its bundle off the window thread: the window keeps serving events with a busy
// button meanwhile, and the bundle opens when it is ready.
TEST_F(LauncherWindowTest, DiagnosticsBuildsOffTheWindowThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> building{false};
  LauncherOptions o = sb_.options();
  o.bundle_builder = [&building, released](const qb::diagnostics::SupportBundleOptions& opts) {
    building = true;
    released.wait_for(std::chrono::seconds(120));
    return qb::diagnostics::create_support_bundle(opts);
  };
  w_ = std::make_unique<QuorvelLauncher>(std::move(o));
  QuorvelLauncher& w = *w_;
  w.send_diagnostics();
  EXPECT_EQ(w.bottom_status_var->text(), "Building the diagnostics bundle…");
  EXPECT_FALSE(w.action_buttons["diagnostics"]->isEnabled());
  EXPECT_EQ(w.cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(wait_until([&] { return building.load(); }));
  bool served = false;
  QTimer::singleShot(0, &w, [&] { served = true; });
  EXPECT_TRUE(wait_until([&] { return served; }));
  EXPECT_TRUE(w.diagnostics_running);
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return !w.diagnostics_running; }, std::chrono::seconds(60)));
  EXPECT_EQ(w.bottom_status_var->text().rfind("Diagnostics bundle created: support_", 0), 0u)
      << w.bottom_status_var->text();
  EXPECT_TRUE(w.action_buttons["diagnostics"]->isEnabled());
  ASSERT_EQ(dialogs().opened.size(), 1u);
  EXPECT_TRUE(dialogs().opened[0].toLocalFile().endsWith(".zip"));
}

TEST_F(LauncherWindowTest, TheWheelScrollsTheTabNotTheControl) {
  QuorvelLauncher& w = open();
  w.show();
  select("risk");
  pump_events();
  QScrollArea* area = w.tab_scroll_areas["risk"];
  ASSERT_NE(area, nullptr);
  ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
  QComboBox* mode = combo("risk_management.risk_mode");
  const QString before = mode->currentText();
  QWheelEvent down(QPointF(5, 5), mode->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(mode, &down);
  EXPECT_EQ(mode->currentText(), before);
  EXPECT_GT(area->verticalScrollBar()->value(), 0);
}

TEST_F(LauncherWindowTest, Screenshots) {
  QuorvelLauncher& w = open();
  w.show();
  pump_events();
  fs::create_directories(QB_TEST_OUTPUT_DIR);
  for (const char* tab : {"overview", "risk", "advanced"}) {
    select(tab);
    pump_events();
    const QPixmap shot = w.grab();
    EXPECT_EQ(shot.size(), w.size());
    const fs::path out = fs::path(QB_TEST_OUTPUT_DIR) / (std::string("launcher_") + tab + ".png");
    EXPECT_TRUE(shot.save(QString::fromStdString(out.string())));
    EXPECT_GT(fs::file_size(out), 1000u);
  }
}

TEST_F(LauncherWindowTest, SaveWritesOnlyKeysTheFileHoldsAndKeysTheUserChanged) {
  sb_.write_user("data/launcher_ui_prefs.json", R"({"ui_mode": "expert"})");
  QuorvelLauncher& w = open();
  for (const std::string& tab : w.tab_order) select(tab);  // every card built, absent keys included
  // Yes/no settings the bot reads as on when absent: an untouched card must not write them as off.
  const char* const untouched[] = {
      "position_management.sync_block_entries_on_external", "position_management.sync_notify_external",
      "ai_assistant.trade_guard.reject_on_high_news_risk",  "ai_assistant.providers.openai_enabled",
      "ai_assistant.providers.gemini_enabled",              "ai_assistant.providers.cryptoquant_enabled",
  };
  for (const char* path : untouched) EXPECT_TRUE(w.binding(path)->toggle_state) << path;  // shown as the bot reads them
  type("risk_management.risk_percent", "0.5");
  QPushButton* adopt = dynamic_cast<QPushButton*>(w.binding("position_management.sync_adopt_external_positions")->widget);
  ASSERT_NE(adopt, nullptr);
  const bool adopt_before = w.binding("position_management.sync_adopt_external_positions")->toggle_state;
  adopt->click();
  w._save_config();
  EXPECT_EQ(dialogs().count("error"), 0u) << (dialogs().last("error") ? dialogs().last("error")->text : "");

  const Json s = saved();
  for (const char* path : untouched) EXPECT_EQ(deep_find(s, path), nullptr) << path;
  EXPECT_FALSE(s.contains("voice") && s["voice"].contains("enabled"));
  EXPECT_EQ(deep_get_value(s, "strategies_config.pivot_breakout.1m.level_finding.timeframe"), Json());
  EXPECT_EQ(s["risk_management"]["risk_percent"], 0.005);                                    // changed
  EXPECT_EQ(deep_get_value(s, "position_management.sync_adopt_external_positions"), !adopt_before);  // changed
  EXPECT_EQ(s["risk_management"]["risk_amount"], 1.0);                                      // held by the file
  EXPECT_EQ(s["voice"]["volume"], 0.8);
  EXPECT_EQ(s["leverage"], 5);
  // After the save's rebuild the cards of the still absent keys write nothing on the next save.
  for (const std::string& tab : w.tab_order) select(tab);
  w._save_config();
  for (const char* path : untouched) EXPECT_EQ(deep_find(saved(), path), nullptr) << path;
}

TEST_F(LauncherWindowTest, ShippedConfigLoadsAndSavesUnchangedInBothViews) {
  const std::string shipped = read_text(fs::path(QB_SOURCE_DIR) / "config.yaml");
  for (const char* view : {"basic", "expert"}) {
    SCOPED_TRACE(view);
    sb_.write_user("config.yaml", shipped);
    sb_.write_user("data/launcher_ui_prefs.json", std::string(R"({"ui_mode": ")") + view + "\"}");
    dialogs().calls.clear();
    QuorvelLauncher& w = open();
    ASSERT_EQ(w.ui_mode, view);
    EXPECT_EQ(w.config_load_error, "");
    for (const std::string& tab : w.tab_order) select(tab);
    w._save_config();
    EXPECT_EQ(dialogs().count("error"), 0u) << (dialogs().last("error") ? dialogs().last("error")->text : "");
    EXPECT_EQ(sb_.read_user("config.yaml"), shipped);

    // The user's case: one risk edit in a fresh folder saves, and changes nothing else.
    select("risk");
    type("risk_management.risk_amount", "7");
    w._save_config();
    EXPECT_EQ(dialogs().count("error"), 0u) << (dialogs().last("error") ? dialogs().last("error")->text : "");
    Json expected = qb::yaml::parse_yaml(shipped);
    expected["risk_management"]["risk_amount"] = 7.0;
    EXPECT_EQ(saved(), expected);
  }
}

TEST_F(LauncherWindowTest, FooterStatusWrapsAt1120Pixels) {
  QuorvelLauncher& w = open();
  w.resize(1366, 768);
  w.show();
  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += "Config saved. Backup: config_20261216_040506.yaml ";
  w.set_status(long_text);
  pump_events();
  QLabel* label = w.footer_status_label;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->width(), 1120);
  EXPECT_GE(label->height(), label->heightForWidth(1120));  // every wrapped line shown, none clipped
  EXPECT_LE(label->x(), 20);                                               // left-aligned in the band

  w.set_status("Ready");  // a short text keeps the width, so the line does not jump
  pump_events();
  EXPECT_EQ(label->width(), 1120);
}

// Started while config.yaml had a typo, mended on disk and reloaded: Reload loads the shared
// configuration again, so every later Save keeps the file's comments and blank lines.
TEST_F(LauncherWindowTest, ReloadRetriesTheSharedLoadAndSavesKeepComments) {
  sb_.write_user("config.yaml", std::string(kSampleConfig) + "extra: [unclosed\n");
  std::optional<std::string> module_error;
  try {
    qb::load_config(true);
  } catch (const std::exception& e) {
    module_error = e.what();
  }
  ASSERT_TRUE(module_error);
  QuorvelLauncher& w = open(module_error);
  sb_.write_user("config.yaml", kSampleConfig);
  w._reload_config_from_disk();
  EXPECT_EQ(w.config_load_error, "");
  EXPECT_EQ(w.options.runtime_config_error, std::nullopt);
  select("risk");
  type("leverage", "8");
  w._save_config();
  EXPECT_EQ(dialogs().count("error"), 0u);
  const std::string saved_text = sb_.read_user("config.yaml");
  EXPECT_EQ(saved_text.rfind("# Launcher test configuration\nui:\n  language: en   # interface language\n\n", 0), 0u)
      << saved_text;
  EXPECT_NE(saved_text.find("leverage: 8"), std::string::npos) << saved_text;
  for (const char* kept : {"  risk_percent: 0.004      # fraction of the balance\n", "  adx_filter: true   # keep the ADX check\n",
                           "\n\nleverage: 8\n\n"})
    EXPECT_NE(saved_text.find(kept), std::string::npos) << kept << "\n" << saved_text;
}

// A file the bot refuses is never replaced: a pasted duplicate key (at start or while the window
// runs), and a shared save that refuses: nothing else writes the file then.
TEST_F(LauncherWindowTest, AFileTheBotRefusesIsNeverReplaced) {
  const std::string duplicate = std::string(kSampleConfig) + "leverage: 7\n";
  for (const char* when : {"at start", "while running", "shared save refuses"}) {
    SCOPED_TRACE(when);
    const std::string w_name = when;
    sb_.write_user("config.yaml", w_name == "at start" ? duplicate : std::string(kSampleConfig));
    dialogs().calls.clear();
    std::optional<std::string> module_error;
    if (w_name == "at start") {
      try {
        qb::reset_config_for_tests();
        qb::init_config();
      } catch (const std::exception& e) {
        module_error = e.what();
      }
      ASSERT_TRUE(module_error);
      EXPECT_NE(module_error->find("uplicate"), std::string::npos) << *module_error;
    }
    QuorvelLauncher& w = open(module_error);
    select("risk");
    type("leverage", "6");
    std::string before;
    if (w_name == "while running") sb_.write_user("config.yaml", duplicate);
    if (w_name == "shared save refuses") qb::set_yaml_backend_for_tests(qb::YamlBackend::none);
    before = sb_.read_user("config.yaml");
    w._save_config();
    qb::set_yaml_backend_for_tests(qb::YamlBackend::round_trip);
    EXPECT_EQ(sb_.read_user("config.yaml"), before);
    ASSERT_NE(dialogs().last("error"), nullptr);
    EXPECT_EQ(dialogs().last("error")->title, "Save error");
    EXPECT_NE(w.bottom_status_var->text().find(w_name == "shared save refuses" ? "Save error: " : "not overwritten"),
              std::string::npos)
        << w.bottom_status_var->text();
    EXPECT_TRUE(w.unsaved_changes);
    w_.reset();
    qb::reset_config_for_tests();
  }
}

// Every backup the savers make loads as YAML, in the bot's reading, with its secrets masked.
TEST_F(LauncherWindowTest, EveryBackupTheSaversMakeLoads) {
  const std::string token = "123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  sb_.write_user("config.yaml", "telegram_token: \"" + token + "\"   # the control bot\n" + kSampleConfig +
                                    "binance:\n  api_secret: 'abcdefghijklmnop'\n");
  QuorvelLauncher& w = open();
  select("risk");
  type("leverage", "8");
  w._save_config();
  type("leverage", "9");
  w._save_config();
  w.make_manual_backup();
  const auto all = config_backups(w.paths());
  ASSERT_EQ(all.size(), 3u);
  for (const auto& b : all) {
    SCOPED_TRACE(b.string());
    const std::string text = read_text(b);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_NO_THROW(qb::check_config_yaml_file(b));
    Json back;
    ASSERT_NO_THROW(back = read_config_file(b));
    EXPECT_TRUE(!back.contains("telegram_token") || back["telegram_token"].is_string());  // the save leaves it out
    EXPECT_EQ(back["ui"]["language"], "en");
  }
  const std::string first = read_text(all.front());
  EXPECT_EQ(first.rfind("telegram_token: \"123...AA\"   # the control bot\n# Launcher test configuration\n", 0), 0u) << first;
  EXPECT_NE(first.find("  api_secret: 'abc...op'\n"), std::string::npos) << first;
}

// A Save of an unchanged file makes no new backup; a failed save's text reaches the footer.
TEST_F(LauncherWindowTest, AnUnchangedSaveReusesItsBackup) {
  QuorvelLauncher& w = open();
  select("risk");
  type("leverage", "8");
  w._save_config();
  w._save_config();  // nothing changed since
  w._save_config();
  EXPECT_EQ(backups(), 2u);  // the original, then the file with leverage 8
  EXPECT_EQ(w.bottom_status_var->text(), "Config saved. Backup: " + fs::path(w.last_backup_path).filename().string());
}

// A config.yaml that does not load says so plainly in the window's language: the cards are
// defaults, nothing will be saved, and the YAML error with its line and column.
TEST_F(LauncherWindowTest, AConfigThatDoesNotLoadIsShownAsNotLoaded) {
  sb_.write_user("config.yaml", std::string(kSampleConfig) + "extra: [unclosed\n");
  std::optional<std::string> module_error;
  try {
    qb::load_config(true);
  } catch (const std::exception& e) {
    module_error = e.what();
  }
  sb_.write_app("config.yaml", "ui:\n  language: en\n");
  QuorvelLauncher& w = open(module_error);
  const std::string footer = w.bottom_status_var->text();
  EXPECT_EQ(footer.rfind("Config not loaded: config.yaml: YAML error at line ", 0), 0u) << footer;
  EXPECT_NE(footer.find(", column "), std::string::npos) << footer;
  EXPECT_EQ(footer.find("Остановка бота"), std::string::npos) << footer;
  EXPECT_EQ(w.unsaved_var->text(), "Config not loaded: the cards are defaults, nothing will be saved");
  EXPECT_NE(w.unsaved_label->styleSheet().indexOf("#b91c1c"), -1);
  EXPECT_EQ(w.config_source_var->text().rfind("not loaded (defaults shown): ", 0), 0u) << w.config_source_var->text();
}

// A user data folder that cannot be written: the window opens without a log file and says what is
// wrong; every save says the folder is read-only. (Tests run as root, which ignores mode bits: the
// folder lies under a regular file, so it cannot be created.)
TEST(LauncherReadOnlyData, TheWindowOpensAndSavesSayTheFolderIsReadOnly) {
  LauncherSandbox sb;
  sb.write_app("config.yaml", kSampleConfig);
  sb.write_user("blocker", "a file, not a folder");
  const fs::path user = sb.user() / "blocker" / "user";
  ::setenv("QUORVEL_USER_DATA_DIR", user.c_str(), 1);
  ::setenv("APP_UI_LANGUAGE", "en", 1);
  LauncherStartup start;
  ASSERT_NO_THROW(start = launcher_start_up());
  ASSERT_TRUE(start.data_folder_error);
  LauncherOptions o = sb.options();
  o.runtime_config_error = start.runtime_config_error;
  o.data_folder_error = start.data_folder_error;
  QuorvelLauncher w(std::move(o));
  EXPECT_EQ(w.bottom_status_var->text().rfind("The user data folder cannot be written: ", 0), 0u)
      << w.bottom_status_var->text();
  EXPECT_NE(w.bottom_status_var->text().find("without its log file"), std::string::npos);
  w._save_config();
  w.save_env_changes();
  w.make_manual_backup();
  ASSERT_EQ(sb.dialogs->count("error"), 3u);
  for (const auto& c : sb.dialogs->calls)
    if (c.kind == "error") {
      EXPECT_NE(c.text.find("read-only"), std::string::npos) << c.text;
    }
  EXPECT_NE(w.bottom_status_var->text().find("read-only"), std::string::npos) << w.bottom_status_var->text();
  EXPECT_FALSE(fs::exists(user));
  EXPECT_EQ(w.unsaved_var->text(), "The user data folder cannot be written: nothing can be saved");
}

// A data folder that holds a good config.yaml but cannot be written: the header names the folder,
// not the file. (The folder's layout cannot be made, and the write probe's name is taken: root
// writes a read-only folder.)
TEST(LauncherReadOnlyData, TheHeaderNamesTheFolderNotAGoodConfig) {
  LauncherSandbox sb;
  sb.write_user("config.yaml", kSampleConfig);
  sb.write_user("bot_logs", "a file where the layout wants a folder");
  fs::create_directories(sb.user() / (".write_check_" + std::to_string(::getpid())));
  LauncherStartup start;
  ASSERT_NO_THROW(start = launcher_start_up());
  ASSERT_TRUE(start.data_folder_error);
  ASSERT_TRUE(start.runtime_config_error);  // the shared load prepares the folder first
  LauncherOptions o = sb.options();
  o.runtime_config_error = start.runtime_config_error;
  o.data_folder_error = start.data_folder_error;
  QuorvelLauncher w(std::move(o));
  EXPECT_EQ(w.current_config["leverage"], 5);  // the file itself reads
  EXPECT_EQ(w.unsaved_var->text(), "The user data folder cannot be written: nothing can be saved");
  EXPECT_NE(w.unsaved_label->styleSheet().indexOf("#b91c1c"), -1);
  EXPECT_EQ(w.footer_status_var->text().rfind("The user data folder cannot be written: ", 0), 0u)
      << w.footer_status_var->text();
}

// A config.yaml that cannot be read is said so in the window's language.
TEST(LauncherConfigProblem, AnUnreadableConfigIsNamedInEnglish) {
  LauncherSandbox sb;
  fs::create_directories(sb.user() / "config.yaml");  // a folder: reading it fails for root too
  ::setenv("APP_UI_LANGUAGE", "en", 1);
  std::optional<std::string> module_error;
  try {
    qb::load_config(true);
  } catch (const std::exception& e) {
    module_error = e.what();
  }
  LauncherOptions o = sb.options();
  o.runtime_config_error = module_error;
  QuorvelLauncher w(std::move(o));
  const std::string footer = w.bottom_status_var->text();
  EXPECT_EQ(footer.rfind("Config not loaded: Cannot read " + (sb.user() / "config.yaml").string(), 0), 0u) << footer;
  EXPECT_EQ(QString::fromStdString(footer).contains(QRegularExpression("[А-Яа-я]")), false) << footer;
}
