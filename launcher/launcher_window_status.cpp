// The connection checks and the installed-files check: workers off the window thread that hand
// their texts back to it.
#include "launcher/launcher_window.hpp"

#include "launcher/status_checks.hpp"
#include "launcher/ui_text.hpp"
#include "launcher/working_config.hpp"

#include <QApplication>
#include <QMetaObject>

#include <thread>

namespace qb::launcher {

void QuorvelLauncher::_launcher_ensure_freshness_state() {
  if (!status_refreshed_var) status_refreshed_var = make_var(ui("ещё не обновлялось", "not refreshed yet"));
  if (!connection_checked_var) connection_checked_var = make_var(ui("ещё не проверялось", "not checked yet"));
}

bool QuorvelLauncher::post_result(const QPointer<QuorvelLauncher>& window, std::function<void(QuorvelLauncher&)> fn) {
  // Posted to the application object, which outlives every window; the window is looked up there.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  return QMetaObject::invokeMethod(
      app,
      [window, fn = std::move(fn)] {
        if (QuorvelLauncher* w = window.data()) fn(*w);
      },
      Qt::QueuedConnection);
}

void QuorvelLauncher::_run_connection_checks_async() {
  _launcher_ensure_freshness_state();
  if (connection_check_running) return;
  connection_check_running = true;
  const QString checking = ui("Проверка...", "Checking...");
  binance_status_var->set(checking);
  tg_bot_status_var->set(checking);
  tg_logger_status_var->set(checking);
  connection_checked_var->set(checking);
  const EnvValues snapshot = _launcher_snapshot_env_values_v1();
  const std::string language = active_language;
  const double timeout = options.network_timeout_sec;
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, snapshot, language, timeout] {
    ConnectionStatuses s;
    try {
      s = run_connection_checks(snapshot, language, timeout);
    } catch (const std::exception& e) {
      const std::string err = pick_text(language, "Ошибка связи: ", "Connection error: ") + e.what();
      s = {err, err, err};
    }
    const std::string at = timestamp_now();
    post_result(self, [s, at](QuorvelLauncher& w) {
      // A bot the exchange refuses outweighs a ping that reached the exchange.
      w.binance_checked_text_ = s.binance;
      const std::string refused = w._bot_exchange_card_text();
      w.binance_status_var->set(refused.empty() ? s.binance : refused);
      w.tg_bot_status_var->set(s.tg_bot);
      w.tg_logger_status_var->set(s.tg_logger);
      w.connection_checked_var->set(at);
      w.connection_check_running = false;
    });
  }).detach();
}

void QuorvelLauncher::_start_hash_check() {
  const std::string language = active_language;
  const auto app_dir = paths().app_dir;
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, language, app_dir] {
    ManifestResult r;
    try {
      r = verify_manifest(app_dir);
    } catch (const std::exception& e) {
      r = {false, e.what()};
    }
    const std::string line = (r.ok ? pick_text(language, "Проверено", "Verified") : pick_text(language, "Внимание", "Warning")) +
                             ": " + r.message;
    post_result(self, [line](QuorvelLauncher& w) { w.manifest_var->set(line); });
  }).detach();
}

}  // namespace qb::launcher
