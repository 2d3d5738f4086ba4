#pragma once
// Shared pieces of the launcher tests: a temporary install and user data folder, dialogs that
// answer from a script, and small event-loop helpers.
#include "launcher/dialog_service.hpp"
#include "launcher/launcher_window.hpp"

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::launcher::test {

// Dialogs that record what they were asked and answer from queues (then the defaults).
class RecordingDialogs : public DialogService {
 public:
  struct Call {
    std::string kind;  // information, warning, error, yes_no, yes_no_cancel, open_file
    std::string title;
    std::string text;
  };
  std::vector<Call> calls;
  std::deque<bool> yes_no;
  bool yes_no_default = true;
  std::deque<Answer> yes_no_cancel;
  Answer yes_no_cancel_default = Answer::cancel;
  std::optional<QString> next_file;
  std::vector<QUrl> opened;
  bool open_ok = true;
  // The object name of the button that run_dialog clicks; empty closes the dialog unanswered.
  QString dialog_click;

  void information(QWidget*, const QString& title, const QString& text) override { add("information", title, text); }
  void warning(QWidget*, const QString& title, const QString& text) override { add("warning", title, text); }
  void error(QWidget*, const QString& title, const QString& text) override { add("error", title, text); }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
  Answer ask_yes_no_cancel(QWidget*, const QString& title, const QString& text) override;
  std::optional<QString> open_file(QWidget*, const QString& title, const QString& filters) override;
  int run_dialog(QDialog& dialog) override;
  bool open_url(const QUrl& url) override {
    opened.push_back(url);
    return open_ok;
  }

  // The last call of that kind, or nullptr.
  const Call* last(const std::string& kind) const;
  std::size_t count(const std::string& kind) const;

 private:
  void add(const char* kind, const QString& title, const QString& text) {
    calls.push_back({kind, title.toStdString(), text.toStdString()});
  }
};

// A fresh install folder and user data folder under the temporary folder; the runtime, the
// configuration module and the environment point at them while it lives.
class LauncherSandbox {
 public:
  LauncherSandbox();
  ~LauncherSandbox();
  LauncherSandbox(const LauncherSandbox&) = delete;
  LauncherSandbox& operator=(const LauncherSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& app() const { return app_; }
  const std::filesystem::path& user() const { return user_; }

  void write_app(const std::string& name, const std::string& text) const;
  void write_user(const std::string& name, const std::string& text) const;
  std::string read_user(const std::string& name) const;

  // Options for a window over this sandbox, with recording dialogs and no timers.
  LauncherOptions options() const;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();

 private:
  std::filesystem::path root_, app_, user_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// A configuration with comments, as a user keeps it.
extern const char* const kSampleConfig;
// A ".env" with all six required keys filled.
extern const char* const kFullEnv;

// Processes events until `done` holds or the time is up; returns `done()`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Lets queued calls and deferred deletions run.
void pump_events();

std::string read_text(const std::filesystem::path& p);

// Stop and Diagnostics finish off the window thread: these press them and wait for the end.
void stop_and_wait(QuorvelLauncher& w);
void diagnostics_and_wait(QuorvelLauncher& w);
// Send to Support builds and uploads off the window thread: this presses it and waits for the end.
void support_and_wait(QuorvelLauncher& w);

}  // namespace qb::launcher::test
