#include "launcher/env_editor.hpp"

#include "launcher/launcher_window.hpp"
#include "launcher_test_support.hpp"

#include <QLineEdit>
#include <QTabWidget>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;

namespace {

const std::vector<std::pair<std::string, std::string>> kSix = {
    {"BINANCE_API_KEY", "k"}, {"BINANCE_API_SECRET", "s"}, {"TELEGRAM_TOKEN", "t"},
    {"TELEGRAM_CHAT_ID", "1"}, {"LOG_BOT_TOKEN", "l"},      {"LOG_CHAT_ID", "2"}};

class EnvFile : public ::testing::Test {
 protected:
  std::string write(const std::string& before, const std::vector<std::pair<std::string, std::string>>& updates) {
    const fs::path p = sb_.user() / "t.env";
    if (before != "<missing>") sb_.write_user("t.env", before);
    else fs::remove(p);
    write_env_values(p, updates);
    return read_text(p);
  }
  LauncherSandbox sb_;
};

}  // namespace

TEST_F(EnvFile, RewritesKeyLinesInPlaceAndAppendsTheRest) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::pair<std::string, std::string>> updates;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"comments and other keys stay; absent keys follow one blank line in table order",
       "# secrets\n\nOTHER=1\n  TELEGRAM_TOKEN = old  \n# end\n", kSix,
       "# secrets\n\nOTHER=1\nTELEGRAM_TOKEN=t\n# end\n\nBINANCE_API_KEY=k\nBINANCE_API_SECRET=s\nTELEGRAM_CHAT_ID=1\n"
       "LOG_BOT_TOKEN=l\nLOG_CHAT_ID=2\n"},
      {"a key twice gets the value twice", "LOG_CHAT_ID=1\r\nX=y\r\nLOG_CHAT_ID=3\r\n", {{"LOG_CHAT_ID", "9"}},
       "LOG_CHAT_ID=9\nX=y\nLOG_CHAT_ID=9\n"},
      {"trailing blank lines go when nothing is appended", "A=1\n\n\n", {{"A", "2"}}, "A=2\n"},
      {"appended keys follow existing blank lines", "A=1\n\n\n", {{"LOG_CHAT_ID", "5"}}, "A=1\n\n\nLOG_CHAT_ID=5\n"},
      {"a missing file starts at the first line", "<missing>", {{"LOG_CHAT_ID", ""}, {"TELEGRAM_TOKEN", "x"}},
       "TELEGRAM_TOKEN=x\nLOG_CHAT_ID=\n"},
      {"pasted line breaks become one line", "", {{"TELEGRAM_TOKEN", " a\r\nb\n"}}, "TELEGRAM_TOKEN=a  b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.before, c.updates), c.after) << c.name;
}

TEST(EnvTexts, ValidationStatusAndDiagnostics) {
  struct Case {
    const char* chat;
    bool valid;
    const char* diag;
  };
  for (const Case& c : {Case{"-42", true, "chat_id OK"}, Case{"--42", false, "chat_id is not an integer"},
                        Case{"+42", false, "chat_id OK"}, Case{"12a", false, "chat_id is not an integer"},
                        Case{"", true, "chat_id missing"}}) {
    EnvValues v = {{"TELEGRAM_CHAT_ID", c.chat}};
    const auto errors = validate_env_values(v, "en");
    EXPECT_EQ(errors.empty(), c.valid) << c.chat;
    if (!c.valid) {
      EXPECT_EQ(errors.front(), "Telegram chat ID: expected an integer.");
    }
    EXPECT_EQ(chat_id_format_status(c.chat, "en"), c.diag) << c.chat;
  }
  EXPECT_EQ(validate_env_values({{"LOG_CHAT_ID", "x"}}, "ru").front(), "Logger chat ID: ожидается целое число.");

  EnvValues v = {{"BINANCE_API_KEY", "k"}, {"TELEGRAM_TOKEN", "t"}, {"TELEGRAM_CHAT_ID", "5"}};
  const EnvStatus s = env_status(v, true, "en");
  EXPECT_EQ(s.status, "Incomplete");
  EXPECT_EQ(s.details, "Missing: BINANCE_API_SECRET There are unsaved editor changes.");  // the log channel is optional
  EXPECT_EQ(binance_field_diagnostics(v, "en"), "API key present, secret missing");
  EXPECT_EQ(telegram_field_diagnostics(v, "TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID", "en"), "token OK | chat_id OK");
  EXPECT_EQ(telegram_field_diagnostics(v, "LOG_BOT_TOKEN", "LOG_CHAT_ID", "ru"), "token отсутствует | chat_id отсутствует");
}

class SecretsEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_user("config.yaml", kSampleConfig);
    sb_.write_user(".env", std::string("# keep me\nEXTRA=1\n") + kFullEnv);
    w_ = std::make_unique<QuorvelLauncher>(sb_.options());
  }
  void open_tab() {
    for (std::size_t i = 0; i < w_->tab_order.size(); ++i)
      if (w_->tab_order[i] == "integrations") w_->notebook->setCurrentIndex(static_cast<int>(i));
    ASSERT_TRUE(w_->_built_tabs.count("integrations"));
  }
  QLineEdit* entry(const std::string& key) { return w_->env_field_bindings.at(key).widget.data(); }
  LauncherSandbox sb_;
  std::unique_ptr<QuorvelLauncher> w_;
};

TEST_F(SecretsEditor, MasksSavesAndKeepsTheRestOfTheFile) {
  open_tab();
  EXPECT_EQ(entry("BINANCE_API_SECRET")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(entry("TELEGRAM_CHAT_ID")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w_->env_editor_status_var->text(), ".env values loaded from disk");
  EXPECT_FALSE(w_->env_dirty);
  w_->env_secrets_checkbox->setChecked(true);
  EXPECT_EQ(entry("BINANCE_API_SECRET")->echoMode(), QLineEdit::Normal);
  w_->env_secrets_checkbox->setChecked(false);

  entry("LOG_BOT_TOKEN")->setText("");
  EXPECT_TRUE(w_->env_dirty);
  EXPECT_EQ(w_->env_status_var->text(), "OK");  // the log channel is optional
  entry("TELEGRAM_CHAT_ID")->setText("");
  EXPECT_EQ(w_->env_status_var->text(), "Incomplete");
  EXPECT_EQ(w_->windowTitle().toStdString().back(), '*');
  entry("TELEGRAM_CHAT_ID")->setText("12a");
  w_->save_env_changes();
  ASSERT_NE(sb_.dialogs->last("error"), nullptr);
  EXPECT_EQ(sb_.dialogs->last("error")->title, ".env error");
  EXPECT_TRUE(w_->env_dirty);

  entry("TELEGRAM_CHAT_ID")->setText("-100");
  entry("BINANCE_API_SECRET")->setText("new-secret");
  w_->save_env_changes();
  EXPECT_FALSE(w_->env_dirty);
  EXPECT_EQ(w_->bottom_status_var->text(), ".env changes saved");
  EXPECT_EQ(sb_.read_user(".env"),
            "# keep me\nEXTRA=1\n# secrets\nBINANCE_API_KEY=key\nBINANCE_API_SECRET=new-secret\nTELEGRAM_TOKEN=111:token\n"
            "TELEGRAM_CHAT_ID=-100\nLOG_BOT_TOKEN=\nLOG_CHAT_ID=43\n");
  EXPECT_EQ(sb_.read_user("config.yaml").find("new-secret"), std::string::npos);
}

TEST_F(SecretsEditor, UnsavedEditsSurviveARebuildOfTheWindow) {
  open_tab();
  entry("TELEGRAM_TOKEN")->setText("999:typed");
  QLineEdit* old = entry("TELEGRAM_TOKEN");
  w_->_rebuild_ui();  // as after a language change or a config save
  pump_events();      // the old widgets are gone now
  EXPECT_EQ(w_->env_field_bindings.at("TELEGRAM_TOKEN").widget.data() == old, false);
  EXPECT_TRUE(w_->env_dirty);
  EXPECT_EQ(w_->_launcher_get_effective_env_values().at("TELEGRAM_TOKEN"), "999:typed");
  open_tab();
  EXPECT_EQ(entry("TELEGRAM_TOKEN")->text(), "999:typed");
  EXPECT_EQ(w_->env_editor_status_var->text(), "Unsaved .env changes");
  w_->save_env_changes();
  EXPECT_NE(sb_.read_user(".env").find("TELEGRAM_TOKEN=999:typed\n"), std::string::npos);

  // Reload asks first when there are unsaved edits.
  entry("TELEGRAM_TOKEN")->setText("lost");
  sb_.dialogs->yes_no = {true};
  w_->reload_env_changes();
  EXPECT_EQ(sb_.dialogs->last("yes_no")->title, "Reload .env");
  EXPECT_EQ(entry("TELEGRAM_TOKEN")->text(), "999:typed");
  EXPECT_FALSE(w_->env_dirty);
}

TEST_F(SecretsEditor, SaveBeforeTheTabWasOpenedWritesTheFileValues) {
  sb_.write_user(".env", "# only two\nTELEGRAM_TOKEN=1:a\nOTHER=x\n");
  w_->save_env_changes();
  // A key the file does not hold is not added empty.
  EXPECT_EQ(sb_.read_user(".env"), "# only two\nTELEGRAM_TOKEN=1:a\nOTHER=x\n");
}

// The optional log channel the file never had stays out of it: a Save changes the one line edited
// and adds only keys given a value.
TEST_F(SecretsEditor, SaveAddsNoEmptyKeysTheFileLacked) {
  const std::string four = "# mine\nBINANCE_API_KEY=key\nBINANCE_API_SECRET=secret\nTELEGRAM_TOKEN=111:token\nTELEGRAM_CHAT_ID=42\n";
  sb_.write_user(".env", four);
  open_tab();
  entry("TELEGRAM_CHAT_ID")->setText("43");
  w_->save_env_changes();
  EXPECT_FALSE(w_->env_dirty);
  EXPECT_EQ(sb_.read_user(".env"),
            "# mine\nBINANCE_API_KEY=key\nBINANCE_API_SECRET=secret\nTELEGRAM_TOKEN=111:token\nTELEGRAM_CHAT_ID=43\n");
  entry("LOG_CHAT_ID")->setText("44");
  w_->save_env_changes();
  EXPECT_EQ(sb_.read_user(".env"),
            "# mine\nBINANCE_API_KEY=key\nBINANCE_API_SECRET=secret\nTELEGRAM_TOKEN=111:token\nTELEGRAM_CHAT_ID=43\n\n"
            "LOG_CHAT_ID=44\n");
}

// A save keeps the previous file first: one owner-only copy, replaced by the next save.
TEST_F(EnvFile, ASaveKeepsThePreviousFile) {
  const fs::path p = sb_.user() / "t.env";
  const fs::path bak = env_backup_path(p);
  EXPECT_EQ(bak, sb_.user() / "t.env.bak");
  write("<missing>", {{"TELEGRAM_TOKEN", "a"}});
  EXPECT_FALSE(fs::exists(bak));  // nothing was there before
  write("# first\nTELEGRAM_TOKEN=old\r\n", {{"TELEGRAM_TOKEN", "b"}});
  EXPECT_EQ(read_text(bak), "# first\nTELEGRAM_TOKEN=old\r\n");
  EXPECT_EQ(fs::status(bak).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  write_env_values(p, {{"TELEGRAM_TOKEN", "c"}});
  EXPECT_EQ(read_text(bak), "# first\nTELEGRAM_TOKEN=b\n");
}

// A ".env" that exists and cannot be read is reported as such and never written. Tests run as
// root, which reads any file whatever its mode: the unreadable file here is a ".env" that is a
// symbolic link to a folder (reading it fails for root too; a write would replace the link).
TEST_F(SecretsEditor, AnUnreadableEnvIsReportedAndNeverWritten) {
  const fs::path env = sb_.user() / ".env";
  fs::create_directories(sb_.user() / "secrets_folder");
  fs::remove(env);
  fs::create_directory_symlink(sb_.user() / "secrets_folder", env);
  EXPECT_THROW(parse_env(env), EnvReadError);
  EXPECT_TRUE(env_read_error(env));
  EXPECT_FALSE(env_read_error(sb_.user() / "absent.env"));
  EXPECT_THROW(write_env_values(env, kSix), EnvReadError);
  EXPECT_TRUE(fs::is_symlink(env));

  open_tab();
  w_->reload_env_changes();
  EXPECT_EQ(w_->env_status_var->text(), "Unreadable");
  EXPECT_EQ(w_->env_details_var->text().rfind(".env cannot be read: ", 0), 0u) << w_->env_details_var->text();
  // The reason is shown once in the tab's status lines.
  EXPECT_EQ(w_->env_editor_status_var->text(), ".env values not loaded");
  {
    std::size_t shown = 0;
    for (const auto& v : {w_->env_status_var, w_->env_details_var, w_->env_editor_status_var})
      shown += v->text().find(".env cannot be read") != std::string::npos;
    EXPECT_EQ(shown, 1u);
  }
  EXPECT_NE(w_->bottom_status_var->text().find(".env cannot be read"), std::string::npos);
  w_->refresh_status(false);
  EXPECT_EQ(w_->env_status_var->text(), "Unreadable");

  entry("TELEGRAM_TOKEN")->setText("999:typed");
  w_->save_env_changes();
  ASSERT_NE(sb_.dialogs->last("error"), nullptr);
  EXPECT_EQ(sb_.dialogs->last("error")->title, "Save error");
  EXPECT_NE(sb_.dialogs->last("error")->text.find(".env cannot be read"), std::string::npos);
  EXPECT_EQ(w_->bottom_status_var->text().rfind(".env save error: ", 0), 0u) << w_->bottom_status_var->text();
  EXPECT_TRUE(w_->env_dirty);
  EXPECT_TRUE(fs::is_symlink(env));
  EXPECT_FALSE(fs::exists(env_backup_path(env)));

  // Readable again: Reload loads it and Save writes it, the previous file kept.
  fs::remove(env);
  sb_.write_user(".env", kFullEnv);
  sb_.dialogs->yes_no = {true};
  w_->reload_env_changes();
  EXPECT_EQ(w_->env_status_var->text(), "OK");
  entry("TELEGRAM_TOKEN")->setText("999:typed");
  w_->save_env_changes();
  EXPECT_NE(sb_.read_user(".env").find("TELEGRAM_TOKEN=999:typed\n"), std::string::npos);
  EXPECT_EQ(read_text(env_backup_path(env)), kFullEnv);
}
