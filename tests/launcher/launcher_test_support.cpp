#include "launcher_test_support.hpp"

#include "config/config.hpp"
#include "runtime/runtime_paths.hpp"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace qb::launcher::test {
namespace {

// Variables that would steer the runtime or reach a started child from the outer environment.
const char* const kIsolatedVars[] = {"QUORVEL_USER_DATA_DIR", "QUORVEL_HOME",      "QUORVEL_APP_DIR",  "BOT_CONFIG",
                                     "CONFIG_PATH",           "CONFIG_FILE",       "BINANCE_API_KEY",  "BINANCE_API_SECRET",
                                     "TELEGRAM_TOKEN",        "TELEGRAM_CHAT_ID",  "LOG_BOT_TOKEN",    "LOG_CHAT_ID",
                                     "APP_UI_LANGUAGE",       "ALLOW_JSON_CONFIG", "STAND_IN_MARKER",
                                     "QUORVEL_TELEGRAM_API_URL", "QUORVEL_SPOT_REST_URL", "SUPPORT_BOT_TOKEN",
                                     "SUPPORT_CHAT_ID", "SUPPORT_THREAD_ID", "SUPPORT_THREAD_ID_OTHER",
                                     "SUPPORT_BOT_ENV_FILE", "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_EXCHANGE_WS_URL",
                                     "AI_SERVICE_BASE_URL"};
// Connection checks of a window under test reach a closed loopback port unless a test starts fakes.
const char* const kClosedLoopback = "http://127.0.0.1:9";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

const char* const kSampleConfig = R"(# Launcher test configuration
ui:
  language: en   # interface language

risk_management:
  risk_mode: amount        # amount | percent
  risk_amount: 1.0
  risk_percent: 0.004      # fraction of the balance
  max_open_positions: 3

leverage: 5

filters_enabled:
  adx_filter: true   # keep the ADX check

voice:
  voice_name: Irina
  volume: 0.8
)";

const char* const kFullEnv =
    "# secrets\nBINANCE_API_KEY=key\nBINANCE_API_SECRET=secret\nTELEGRAM_TOKEN=111:token\nTELEGRAM_CHAT_ID=42\n"
    "LOG_BOT_TOKEN=222:log\nLOG_CHAT_ID=43\n";

bool RecordingDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
  add("yes_no", title, text);
  if (yes_no.empty()) return yes_no_default;
  bool a = yes_no.front();
  yes_no.pop_front();
  return a;
}

DialogService::Answer RecordingDialogs::ask_yes_no_cancel(QWidget*, const QString& title, const QString& text) {
  add("yes_no_cancel", title, text);
  if (yes_no_cancel.empty()) return yes_no_cancel_default;
  Answer a = yes_no_cancel.front();
  yes_no_cancel.pop_front();
  return a;
}

std::optional<QString> RecordingDialogs::open_file(QWidget*, const QString& title, const QString& filters) {
  add("open_file", title, filters);
  auto f = next_file;
  next_file.reset();
  return f;
}

int RecordingDialogs::run_dialog(QDialog& dialog) {
  add("dialog", dialog.windowTitle(), QString());
  if (!dialog_click.isEmpty())
    if (auto* b = dialog.findChild<QPushButton*>(dialog_click)) b->click();
  return dialog.result();
}

const RecordingDialogs::Call* RecordingDialogs::last(const std::string& kind) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->kind == kind) return &*it;
  return nullptr;
}

std::size_t RecordingDialogs::count(const std::string& kind) const {
  std::size_t n = 0;
  for (const auto& c : calls) n += c.kind == kind;
  return n;
}

LauncherSandbox::LauncherSandbox() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("qb_launcher_test_" + std::to_string(rd()) + std::to_string(rd()));
  app_ = root_ / "app";
  user_ = root_ / "user";
  fs::create_directories(app_);
  fs::create_directories(user_);
  for (const char* v : kIsolatedVars) {
    const char* old = std::getenv(v);
    saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(v);
  }
  ::setenv("QUORVEL_USER_DATA_DIR", user_.c_str(), 1);
  ::setenv("QUORVEL_TELEGRAM_API_URL", kClosedLoopback, 1);
  ::setenv("QUORVEL_SPOT_REST_URL", kClosedLoopback, 1);
  // A real bot started by a test reaches only closed loopback ports.
  ::setenv("QUORVEL_EXCHANGE_REST_URL", kClosedLoopback, 1);
  ::setenv("QUORVEL_EXCHANGE_WS_URL", "ws://127.0.0.1:9", 1);
  ::setenv("AI_SERVICE_BASE_URL", kClosedLoopback, 1);
  set_runtime_overrides_for_tests(false, app_, app_);
  reset_config_for_tests();
  write_app("VERSION.txt", "1.4.2\n");
  write_app("config.yaml", "ui:\n  language: en\n");
}

LauncherSandbox::~LauncherSandbox() {
  pump_events();
  reset_config_for_tests();
  set_runtime_overrides_for_tests(std::nullopt, std::nullopt, std::nullopt);
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void LauncherSandbox::write_app(const std::string& name, const std::string& text) const { write_file(app_ / name, text); }
void LauncherSandbox::write_user(const std::string& name, const std::string& text) const {
  write_file(user_ / name, text);
}
std::string LauncherSandbox::read_user(const std::string& name) const { return read_text(user_ / name); }

LauncherOptions LauncherSandbox::options() const {
  LauncherOptions o;
  o.paths = resolve_launcher_paths();
  o.app_version = read_project_version();
  o.dialogs = dialogs;
  o.start_timers = false;
  o.child_base_environment = QProcessEnvironment::systemEnvironment();
  return o;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void pump_events() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void stop_and_wait(QuorvelLauncher& w) {
  w.stop_bot();
  EXPECT_TRUE(wait_until([&] { return !w.stop_running; }, std::chrono::seconds(60)));
}

void diagnostics_and_wait(QuorvelLauncher& w) {
  w.send_diagnostics();
  EXPECT_TRUE(wait_until([&] { return !w.diagnostics_running; }, std::chrono::seconds(60)));
}

void support_and_wait(QuorvelLauncher& w) {
  w.send_to_support();
  EXPECT_TRUE(wait_until([&] { return !w.support_running; }, std::chrono::seconds(60)));
}

}  // namespace qb::launcher::test
