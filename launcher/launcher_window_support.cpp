// File shortcuts, the diagnostics bundle and the delivery of a bundle to the support chat.
#include "launcher/launcher_window.hpp"

#include "config/config.hpp"
#include "diagnostics/diagnostics_bundle.hpp"
#include "diagnostics/support_delivery.hpp"
#include "launcher/text_util.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

namespace fs = std::filesystem;

namespace qb::launcher {

SupportSender bot_api_support_sender() {
  return [](const diagnostics::SupportBundle& bundle, const std::string& case_type, const std::string& source,
            const Json& user_context) {
    diagnostics::SupportSendOptions o;
    o.case_type = case_type;
    o.source = source;
    o.user_context = user_context;
    const auto sent = diagnostics::send_support_bundle(bundle, o);
    SupportDeliveryResult r;
    r.chat_id = sent.target.chat_id;
    if (sent.target.message_thread_id) r.thread_id = std::to_string(*sent.target.message_thread_id);
    r.support_chat = sent.target.support_chat;
    return r;
  };
}

// ---- shortcuts ----

void QuorvelLauncher::_launcher_open_first_existing_path(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> resolved;
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(c), ec);
    if (ec) r = fs::absolute(c).lexically_normal();
    if (std::find(resolved.begin(), resolved.end(), r) == resolved.end()) resolved.push_back(r);
  }
  for (const auto& r : resolved) {
    std::error_code ec;
    if (fs::exists(r, ec)) {
      _open_path(r);
      return;
    }
  }
  if (!resolved.empty()) _open_path(resolved.front());
}

void QuorvelLauncher::open_install_dir() { _open_path(paths().app_dir); }
void QuorvelLauncher::open_data_dir() { _open_path(paths().user_data_dir); }
void QuorvelLauncher::open_env() {
  try {
    ensure_env_file(paths());
  } catch (const std::exception& e) {
    log()->warn(".env could not be created: {}", e.what());
  }
  _open_path(paths().env_path());
}
void QuorvelLauncher::open_config() { _open_path(paths().config_path()); }
void QuorvelLauncher::open_logs() { _open_path(paths().logs_dir()); }
void QuorvelLauncher::open_bot_logs() { _open_path(paths().logs_dir()); }
void QuorvelLauncher::open_launcher_logs() { _open_path(paths().launcher_log_dir()); }
void QuorvelLauncher::open_backtest_logs() { _open_path(paths().folder(RuntimeFolder::backtest_logs)); }
void QuorvelLauncher::open_trade_history() {
  const auto& u = paths().user_data_dir;
  const auto& a = paths().app_dir;
  _launcher_open_first_existing_path({runtime_folder(RuntimeFolder::trade_history, u), u / "data" / "trade_history",
                                      runtime_folder(RuntimeFolder::trade_history, a), a / "data" / "trade_history"});
}
void QuorvelLauncher::open_trade_charts() {
  const auto& u = paths().user_data_dir;
  const auto& a = paths().app_dir;
  _launcher_open_first_existing_path({u / "data" / "vis_charts", runtime_folder(RuntimeFolder::trade_charts, u),
                                      a / "data" / "vis_charts", runtime_folder(RuntimeFolder::trade_charts, a)});
}
void QuorvelLauncher::open_autotuner_state() {
  _launcher_open_first_existing_path({paths().user_data_dir / "data" / "llm_autotuner_state.json",
                                      paths().app_dir / "data" / "llm_autotuner_state.json"});
}

// ---- diagnostics ----

Json QuorvelLauncher::_launcher_support_config_snapshot() {
  if (!options.runtime_config_error) {
    try {
      Json snap = get_sanitized_config_snapshot();
      if (snap.is_object() && !snap.empty()) return snap;
    } catch (const std::exception& e) {
      log()->warn("support config snapshot build failed: {}", e.what());
    }
  }
  return current_config.is_object() ? current_config : Json::object();
}

Json QuorvelLauncher::_launcher_support_user_context() const {
  return Json{{"surface", "launcher"}, {"ui_language", active_language == "ru" ? "ru" : "en"}};
}

diagnostics::SupportBundleOptions QuorvelLauncher::_launcher_support_bundle_options(const std::string& case_type) {
  diagnostics::SupportBundleOptions o;
  o.case_type = case_type;
  o.source = "launcher_ui";
  // Only this user's runtime folder: the bot writes every log there, and other users' runs from
  // the same install folder stay out of this bundle.
  o.root_dir = paths().user_data_dir;
  o.search_roots = {paths().user_data_dir};
  o.runtime_config = _launcher_support_config_snapshot();
  o.user_context = _launcher_support_user_context();
  return o;
}

diagnostics::SupportBundle QuorvelLauncher::_launcher_build_support_bundle(const std::string& case_type) {
  const auto o = _launcher_support_bundle_options(case_type);
  return options.bundle_builder ? options.bundle_builder(o) : diagnostics::create_support_bundle(o);
}

void QuorvelLauncher::send_diagnostics() {
  if (diagnostics_running) return;
  // The inputs are taken here; copying and zipping the logs run on a worker, the window keeps painting.
  diagnostics::SupportBundleOptions o;
  try {
    o = _launcher_support_bundle_options("launcher_diagnostics");
  } catch (const std::exception& e) {
    _on_diagnostics_built({}, e.what());
    return;
  }
  diagnostics_running = true;
  set_status(_ui("Собираю пакет диагностики…", "Building the diagnostics bundle…"));
  setCursor(Qt::BusyCursor);
  _launcher_apply_busy_buttons(bot_running_shown);
  auto builder = options.bundle_builder;
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, o = std::move(o), builder = std::move(builder)] {
    diagnostics::SupportBundle bundle;
    std::string error;
    try {
      bundle = builder ? builder(o) : diagnostics::create_support_bundle(o);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    }
    post_result(self, [bundle, error](QuorvelLauncher& w) { w._on_diagnostics_built(bundle, error); });
  }).detach();
}

void QuorvelLauncher::_on_diagnostics_built(const diagnostics::SupportBundle& bundle, const std::string& error) {
  diagnostics_running = false;
  unsetCursor();
  _launcher_apply_busy_buttons(bot_running_shown);
  if (!error.empty()) {
    log()->error("launcher diagnostics bundle failed err={}", error);
    set_status(_ui("Не удалось собрать пакет диагностики.", "Failed to build diagnostics bundle."));
    dialogs().error(this, ui("Ошибка диагностики", "Diagnostics error"),
                    ui("Не удалось собрать пакет диагностики.", "Failed to build diagnostics bundle.") + "\n" + qs(error));
    return;
  }
  set_status(_ui("Диагностика собрана: ", "Diagnostics bundle created: ") +
             (bundle.report_id.empty() ? std::string("-") : bundle.report_id));
  std::error_code ec;
  if (!bundle.zip_path.empty() && fs::exists(bundle.zip_path, ec)) _open_path(bundle.zip_path);
  else _open_path(bundle.bundle_dir.empty() ? paths().folder(RuntimeFolder::support_outbox)
                                            : fs::path(bundle.bundle_dir));
}

std::optional<std::string> QuorvelLauncher::_prompt_support_reason() {
  QDialog dialog(this);
  dialog.setWindowTitle(ui("Отправить в поддержку", "Send to Support"));
  dialog.setModal(true);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setStyleSheet("QDialog { background: #f3f4f6; }");
  auto* col = new QVBoxLayout(&dialog);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(4);
  auto* prompt = new QLabel(ui("Выберите причину отправки диагностического пакета:",
                               "Choose the reason for sending the diagnostics bundle:"),
                            &dialog);
  QFont f("Segoe UI");
  f.setPointSize(10);
  f.setBold(true);
  prompt->setFont(f);
  prompt->setStyleSheet("QLabel { color: #111827; }");
  prompt->setWordWrap(true);
  prompt->setMaximumWidth(360);
  col->addWidget(prompt);
  col->addSpacing(8);
  std::optional<std::string> chosen;
  const int unit = QFontMetrics(dialog.font()).horizontalAdvance('0');
  for (const auto& [key, ru, en] : {std::tuple{"startup", "Ошибка запуска", "Startup issue"},
                                    std::tuple{"backtest", "Проблема БТ", "Backtest issue"},
                                    std::tuple{"other", "Другое", "Other"}}) {
    auto* b = new QPushButton(ui(ru, en), &dialog);
    b->setObjectName(QString("reason_") + key);
    b->setMinimumWidth(unit * 28);
    const std::string k = key;
    QObject::connect(b, &QPushButton::clicked, &dialog, [&chosen, &dialog, k] {
      chosen = k;
      dialog.accept();
    });
    col->addWidget(b);
  }
  col->addSpacing(12);
  auto* cancel = new QPushButton(ui("Отмена", "Cancel"), &dialog);
  cancel->setObjectName("reason_cancel");
  cancel->setMinimumWidth(unit * 18);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  col->addWidget(cancel, 0, Qt::AlignHCenter);
  dialog.adjustSize();
  const QSize size = dialog.sizeHint().expandedTo(QSize(420, 240));
  dialog.setFixedSize(size);
  const int pw = width() > 0 ? width() : 800, ph = height() > 0 ? height() : 600;
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  dialog.move(origin.x() + std::max(0, (pw - size.width()) / 2), origin.y() + std::max(0, (ph - size.height()) / 2));
  dialogs().run_dialog(dialog);
  return chosen;
}

void QuorvelLauncher::send_to_support() {
  if (support_running) return;
  const auto reason = _prompt_support_reason();
  if (!reason) {
    set_status(_ui("Отправка в поддержку отменена", "Support delivery cancelled"));
    return;
  }
  // The inputs are taken here; the bundle build and the upload run on a worker, the window keeps painting.
  diagnostics::SupportBundleOptions o;
  try {
    o = _launcher_support_bundle_options("launcher_support_" + *reason);
  } catch (const std::exception& e) {
    _on_support_sent({}, {}, e.what());
    return;
  }
  support_running = true;
  set_status(_ui("Собираю и отправляю пакет в поддержку…", "Building and sending the bundle to support…"));
  setCursor(Qt::BusyCursor);
  _launcher_apply_busy_buttons(bot_running_shown);
  auto builder = options.bundle_builder;
  auto sender = options.support_sender;
  const Json user_context = _launcher_support_user_context();
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, o = std::move(o), builder = std::move(builder), sender = std::move(sender), reason = *reason,
               user_context] {
    diagnostics::SupportBundle bundle;
    SupportDeliveryResult target;
    std::string error;
    try {
      bundle = builder ? builder(o) : diagnostics::create_support_bundle(o);
      target = sender(bundle, reason, "launcher_ui", user_context);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    }
    post_result(self, [bundle, target, error](QuorvelLauncher& w) { w._on_support_sent(bundle, target, error); });
  }).detach();
}

void QuorvelLauncher::_on_support_sent(const diagnostics::SupportBundle& bundle, const SupportDeliveryResult& target,
                                       const std::string& error) {
  support_running = false;
  unsetCursor();
  _launcher_apply_busy_buttons(bot_running_shown);
  if (!error.empty()) {
    log()->error("launcher support delivery failed err={}", error);
    set_status(_ui("Не удалось отправить пакет в поддержку: ", "Failed to send bundle to support: ") + error);
    dialogs().error(this, ui("Ошибка отправки", "Support send error"),
                    ui("Не удалось отправить пакет в поддержку.", "Failed to send bundle to support.") + "\n" + qs(error));
    return;
  }
  const std::string id = bundle.report_id.empty() ? "-" : bundle.report_id;
  // A bundle that went to the user's own chat (no support chat configured) says so.
  std::string text;
  if (target.support_chat) {
    set_status(_ui("Пакет отправлен в поддержку: ", "Support bundle sent: ") + id);
    text = _ui("Пакет диагностики отправлен в поддержку.", "Diagnostics bundle sent to support.");
  } else {
    set_status(_ui("Пакет отправлен в ваш чат: ", "Bundle sent to your own chat: ") + id);
    text = _ui("Пакет диагностики отправлен в ваш собственный чат: чат поддержки не настроен.",
               "Diagnostics bundle sent to your own chat: no support chat is configured.");
  }
  text += "\n\nReport ID: " + id + "\nChat: " + (target.chat_id.empty() ? std::string("-") : target.chat_id);
  if (target.thread_id && !target.thread_id->empty()) text += "\nTopic ID: " + *target.thread_id;
  dialogs().information(this, ui("Отправлено", "Sent"), qs(text));
}

}  // namespace qb::launcher
