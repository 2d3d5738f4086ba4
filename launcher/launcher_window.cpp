// The window controller: construction, texts and language, unsaved state and title, the close
// question, shortcuts, the preview debounce and the window-thread scheduling.
#include "launcher/launcher_window.hpp"

#include "launcher/launcher_window_parts.hpp"
#include "launcher/ui_text.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QMetaObject>
#include <QProcess>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <vector>

namespace qb::launcher {

// Takes 80 px off the width and 120 px off the height, then clamps to 1024-1280 by 680-860. A
// 1920x1080 screen gives 1280x860; 1366x768 gives 1280x680, because 768 - 120 = 648 is raised to
// the lower bound. A screen that reports no size counts as 1280x860 and so gives 1200x740. The
// minimum comes out as 980x680 in each case.
WindowSize launcher_window_size(QSize screen) {
  const int sw = screen.width() > 0 ? screen.width() : 1280;
  const int sh = screen.height() > 0 ? screen.height() : 860;
  const int w = std::min(1280, std::max(1024, sw - 80));
  const int h = std::min(860, std::max(680, sh - 120));
  return {QSize(w, h), QSize(std::min(w, 980), std::min(h, 680))};
}

std::string _launcher_compact_status_text_v2(std::string_view language, std::string_view raw) {
  const QString text = QString::fromUtf8(raw.data(), static_cast<int>(raw.size())).trimmed();
  if (text.isEmpty()) return pick_text(language, "Готово", "Ready");
  // Shown as it is: a text naming one cause ("config", "not found") is never turned into another.
  const auto codes = text.toUcs4();
  // Counted in code points, not UTF-16 units, so the cut cannot split a surrogate pair. A text of
  // exactly 140 passes whole; one of 141 keeps its first 137 plus three dots, which is 140 again,
  // or less once spaces before the dots are dropped.
  if (codes.size() > 140) {
    QString head = QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData()), 137);
    while (!head.isEmpty() && head.back().isSpace()) head.chop(1);
    return (head + "...").toStdString();
  }
  return text.toStdString();
}

// The order matters: option defaults first, then the configuration, then the language read from
// it, and only then the widgets, whose texts depend on that language. `opts` is moved from here,
// so the body must read `options`.
QuorvelLauncher::QuorvelLauncher(LauncherOptions opts, QWidget* parent) : QWidget(parent), options(std::move(opts)) {
  // dialogs() dereferences this pointer without a check, so it must be filled before anything can
  // ask a question. The lambda reads active_language at each call, so a later language switch
  // reaches the dialogs too.
  if (!options.dialogs) options.dialogs = std::make_shared<QtDialogService>([this] { return active_language; });
  if (options.code_root.empty()) options.code_root = options.paths.app_dir;
  if (!options.support_sender) options.support_sender = bot_api_support_sender();

  // 1. Window size.
  QSize screen;
  // With neither an override nor a primary screen, `screen` stays an invalid QSize (-1 x -1),
  // which launcher_window_size handles like a zero size.
  if (options.screen_size) screen = *options.screen_size;
  else if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->size();
  const WindowSize ws = launcher_window_size(screen);
  resize(ws.size);
  setMinimumSize(ws.minimum);

  // 2. State.
  loaded_from_path = paths().config_path();
  root_layout_ = new QVBoxLayout(this);
  root_layout_->setContentsMargins(0, 0, 0, 0);
  preview_timer_ = new QTimer(this);
  preview_timer_->setSingleShot(true);
  preview_timer_->setInterval(PREVIEW_REFRESH_DELAY_MS);
  QObject::connect(preview_timer_, &QTimer::timeout, this, [this] { _refresh_preview(); });
  wheel_router_ = std::make_unique<WheelRouter>(this);
  // Installed on the whole application, not just this window, which is why the destructor has to
  // take it off again.
  qApp->installEventFilter(wheel_router_.get());

  // 3.-7. Configuration, language, logo, window.
  _load_runtime_config();
  _sync_active_language();
  _load_logo_assets();
  _build_ui();
  if (!config_load_error.empty()) set_status(_config_problem_status());
  // Comes after the configuration problem on purpose of order: both write the same status line, so
  // when both apply the data folder message is the one left showing.
  if (options.data_folder_error)
    set_status(_ui("Папка данных недоступна для записи: ", "The user data folder cannot be written: ") +
               *options.data_folder_error +
               _ui(". Launcher работает без своего лога; сохранить ничего нельзя.",
                   ". The launcher runs without its log file; nothing can be saved."));

  // 8.-10. Status and the timers.
  refresh_status(true);
  // Without timers refresh_timer_ stays null. The timer is single-shot, so each further round
  // needs a new start(), and a slow round cannot pile up ticks behind it.
  if (options.start_timers) {
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    QObject::connect(refresh_timer_, &QTimer::timeout, this, [this] { _refresh_loop(); });
    refresh_timer_->start(REFRESH_INTERVAL_MS);
    // `this` as the context drops the call if the window is destroyed within the 250 ms.
    QTimer::singleShot(250, this, [this] { _start_hash_check(); });
  }
}

QuorvelLauncher::~QuorvelLauncher() {
  // qApp is null when the application object has already gone; then there is nothing left to
  // remove the filter from.
  if (qApp && wheel_router_) qApp->removeEventFilter(wheel_router_.get());
  // A bot started from this window keeps running after it: its QProcess would kill it when destroyed.
  // It is kept, still reachable, for the rest of the program's life.
  if (bot_process_ && bot_process_->state() != QProcess::NotRunning) {
    static auto* kept_running = new std::vector<QProcess*>();
    // release() gives up ownership, so destroying the bot_process_ member no longer deletes the
    // QProcess. One that is not running stays in the member and is deleted with the window.
    kept_running->push_back(bot_process_.release());
  }
}

// ---- texts and language ----

std::string QuorvelLauncher::_ui(std::string_view ru, std::string_view en) const {
  return pick_text(active_language, ru, en);
}

// Both values are derived from current_config, so this must run after the configuration is loaded
// or its language changes, and before any text is picked.
void QuorvelLauncher::_sync_active_language() {
  active_language_setting = get_ui_language_setting(&current_config);
  active_language = get_ui_language(&current_config);
}

// ---- unsaved state and title ----

std::string QuorvelLauncher::_dirty_state_text() const {
  // The first match wins: pending edits are reported ahead of any load or folder problem, even
  // when the cards stand on defaults.
  if (unsaved_changes && env_dirty)
    return _ui("Есть несохранённые изменения config и .env", "Unsaved config and .env changes");
  if (unsaved_changes) return _ui("Есть несохранённые изменения конфига", "Unsaved config changes");
  if (env_dirty) return _ui("Есть несохранённые изменения .env", "Unsaved .env changes");
  // A data folder that cannot be written fails every load step of the bot and every save, whatever
  // config.yaml holds: that is what is wrong, not the file.
  if ((options.data_folder_error || config_stand_in || !config_load_error.empty()) && user_data_write_error(paths()))
    return _ui("Папка данных недоступна для записи: сохранить ничего нельзя",
               "The user data folder cannot be written: nothing can be saved");
  // A configuration that did not load is not "saved": the cards are defaults or the file as read directly.
  if (config_stand_in)
    return _ui("Конфиг не загружен: показаны значения по умолчанию, ничего не будет сохранено",
               "Config not loaded: the cards are defaults, nothing will be saved");
  if (!config_load_error.empty())
    return _ui("Бот не принял config.yaml: сохранение сначала проверит файл заново",
               "The bot did not accept config.yaml: Save checks the file again first");
  return _ui("Все изменения сохранены", "All changes saved");
}

// Amber for pending edits, checked first as in _dirty_state_text; green only when the
// configuration loaded and no data folder error was given; red otherwise.
const char* QuorvelLauncher::_dirty_state_colour() const {
  if (has_pending_changes()) return "#b45309";
  return config_load_error.empty() && !config_stand_in && !options.data_folder_error ? "#166534" : "#b91c1c";
}

std::string QuorvelLauncher::_window_title() const {
  std::string title = "Nimbrel Trading Launcher v" + options.app_version;
  if (has_pending_changes()) title += " *";
  return title;
}

void QuorvelLauncher::_update_window_title() { setWindowTitle(QString::fromStdString(_window_title())); }

// Pushes the flags to the label, its colour and the title, so change the flags before calling it.
// A blank status_text leaves the footer status as it was.
void QuorvelLauncher::refresh_dirty_state(const std::string& status_text) {
  unsaved_var->set(_dirty_state_text());
  if (unsaved_label) unsaved_label->setStyleSheet(QString("QLabel { color: %1; }").arg(_dirty_state_colour()));
  if (!text::trim(status_text).empty()) set_status(status_text);
  _update_window_title();
}

// Covers the configuration only; env_dirty is tracked apart, so clearing this flag can still leave
// the title marked with " *".
void QuorvelLauncher::_set_unsaved(bool flag, const std::string& status_text) {
  unsaved_changes = flag;
  refresh_dirty_state(status_text);
}

void QuorvelLauncher::_mark_dirty() {
  // While this is set, a widget change is neither captured, marked as unsaved nor previewed.
  if (suspend_dirty) return;
  _capture_widget_values_to_working_config();
  _set_unsaved(true);
  _launcher_schedule_preview_refresh_v1();
}

void QuorvelLauncher::_launcher_schedule_preview_refresh_v1() {
  // Edits at 0, 100 and 200 ms therefore give one preview, at about 420 ms.
  preview_timer_->start();  // restarts a pending run
}

// ---- language ----

void QuorvelLauncher::_on_header_language_changed(int index) {
  if (!header_language_combo) return;
  // Looked up by the item's text, so an index without a known text changes nothing.
  auto it = header_language_map.find(header_language_combo->itemText(index));
  if (it == header_language_map.end()) return;
  const std::string setting = it->second;
  // Edits that exist only in the widgets must reach current_config before the rebuild. The
  // language is set after the capture, so captured values cannot overwrite the choice.
  _capture_widget_values_to_working_config();
  set_ui_language(&current_config, Json(setting));
  // Must precede the next line, whose status text is already meant to appear in the new language.
  _sync_active_language();
  _set_unsaved(true, _ui("Язык launcher изменён", "Launcher language changed"));
  _rebuild_ui();
  // The cards' texts come from the checks: run them again in the new language, as F5 does.
  refresh_status(true);
  if (options.start_timers) _start_hash_check();
}

// ---- links ----

QString QuorvelLauncher::_launcher_telegram_channel_url_v1() const {
  return active_language == "ru" ? LAUNCHER_TG_RU_URL : LAUNCHER_TG_EN_URL;
}

void QuorvelLauncher::_launcher_open_external_url_v1(const QString& url) {
  if (dialogs().open_url(QUrl(url))) return;
  log()->warn("launcher open url failed url={} err={}", url.toStdString(), "the desktop could not open it");
  set_status(_ui("Не удалось открыть ссылку.", "Failed to open the link."));
}

// ---- shortcuts and closing ----

void QuorvelLauncher::_launcher_register_runtime_bindings_v2() {
  // Lets this run more than once: two live shortcuts with the same keys would be ambiguous to Qt,
  // which then does not emit activated for them.
  for (QShortcut* s : shortcuts_) delete s;
  shortcuts_.clear();
  auto add = [this](const QKeySequence& keys, std::function<void()> fn) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WindowShortcut);
    QObject::connect(s, &QShortcut::activated, this, std::move(fn));
    shortcuts_.push_back(s);
  };
  add(QKeySequence("Ctrl+S"), [this] { _save_config(); });
  add(QKeySequence("Ctrl+O"), [this] { _load_config_from_dialog(); });
  add(QKeySequence("Ctrl+R"), [this] { _reload_config_from_disk(); });
  add(QKeySequence("Ctrl+Shift+S"), [this] { save_env_changes(); });
  add(QKeySequence(Qt::Key_F5), [this] { refresh_status(true); });
}

// "No" returns true with the flags still set, so the edits are simply dropped with the window.
// "Yes" saves the configuration first, then .env, and allows closing only if both flags end up
// clear.
bool QuorvelLauncher::on_close() {
  if (!unsaved_changes && !env_dirty) return true;
  std::string first, yes_line;
  if (unsaved_changes && env_dirty) {
    first = _ui("Есть несохранённые изменения в config и .env.", "There are unsaved changes in config and .env.");
    yes_line = _ui("Да: сохранить оба и закрыть.", "Yes: save both and close.");
  } else if (unsaved_changes) {
    first = _ui("Есть несохранённые изменения конфига.", "There are unsaved config changes.");
    yes_line = _ui("Да: сохранить и закрыть.", "Yes: save and close.");
  } else {
    first = _ui("Есть несохранённые изменения .env.", "There are unsaved .env changes.");
    yes_line = _ui("Да: сохранить и закрыть.", "Yes: save and close.");
  }
  const std::string text = first + "\n\n" + yes_line + "\n" +
                           _ui("Нет: закрыть без сохранения.", "No: close without saving.") + "\n" +
                           _ui("Отмена: остаться в launcher.", "Cancel: stay in the launcher.");
  const auto answer = dialogs().ask_yes_no_cancel(this, ui("Несохранённые изменения", "Unsaved changes"),
                                                  QString::fromStdString(text));
  if (answer == DialogService::Answer::cancel) return false;
  if (answer == DialogService::Answer::no) return true;
  if (unsaved_changes) {
    _save_config();
    // _save_config returns nothing, so the flag is the only sign of the outcome: still set means
    // not saved. The window then stays open and .env is not attempted.
    if (unsaved_changes) return false;
  }
  if (env_dirty) {
    save_env_changes();
    // A configuration saved just above stays saved even though closing is refused here.
    if (env_dirty) return false;
  }
  return true;
}

void QuorvelLauncher::closeEvent(QCloseEvent* event) {
  if (on_close()) {
    if (_tooltip_controller) _tooltip_controller->hide();
    event->accept();
  } else {
    // An ignored close event keeps the window open with its edits.
    event->ignore();
  }
}

// ---- scheduling ----

void QuorvelLauncher::after_idle(std::function<void()> fn) { QTimer::singleShot(0, this, std::move(fn)); }

bool QuorvelLauncher::post_to_window(const QPointer<QuorvelLauncher>& window, std::function<void()> fn) {
  QuorvelLauncher* w = window.data();
  if (!w) return false;
  // Queued even when called on the window thread, so `fn` never runs inside this call. True means
  // it was scheduled, not that it ran: Qt discards the pending call if the window is destroyed
  // first.
  return QMetaObject::invokeMethod(w, std::move(fn), Qt::QueuedConnection);
}

}  // namespace qb::launcher
