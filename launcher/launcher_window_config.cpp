// The working configuration: load, capture, save with a backup first, reload, load another file,
// defaults for fields and sections, and the Advanced tab with its read-only preview.
#include "launcher/launcher_window.hpp"

#include "config/config.hpp"
#include "launcher/field_values.hpp"
#include "launcher/process_control.hpp"
#include "launcher/working_config.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {


// With one side empty the other comes back alone, so no separator dangles: "" and "bad indent"
// give "bad indent", while "a" and "b" give "a | b".
std::string join_nonempty(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " | " + b;
}

}  // namespace

// ---- load ----

void QuorvelLauncher::_load_runtime_config(bool retry_shared_load) {
  // A failure here is only logged. The loads below still run and record their own error if the
  // file cannot be read.
  try {
    ensure_config_file(paths());
  } catch (const std::exception& e) {
    log()->warn("config.yaml could not be created: {}", e.what());
  }
  config_load_error.clear();
  config_stand_in = false;
  // The shared configuration that failed at start is tried again (Reload): only its save keeps comments.
  if (options.runtime_config_error && retry_shared_load && _retry_shared_config_load()) {
    log()->info("runtime config loaded on retry");
  }
  // The retry above resets runtime_config_error when it succeeds, so a recovered shared
  // configuration takes this branch in the same call.
  if (!options.runtime_config_error) {
    try {
      load_config(true);
      current_config = CONFIG();
      loaded_from_path = paths().config_path();
      return;
    } catch (const std::exception& e) {
      // The error stays recorded even when the direct read below succeeds. The window then shows
      // the file's values and can still tell why the shared load was refused.
      config_load_error = e.what();
      log()->warn("runtime config load failed, falling back to direct file read: {}", e.what());
    }
  } else {
    config_load_error = *options.runtime_config_error;
    log()->warn("runtime config import unavailable, falling back to direct file read: {}", config_load_error);
  }
  try {
    current_config = read_config_file(paths().config_path());
  } catch (const std::exception& e) {
    log()->error("fallback config read failed: {}", e.what());
    config_load_error = join_nonempty(config_load_error, e.what());
    // The smallest configuration the window can work with. The mark set below makes _save_config
    // refuse, because writing this object would replace the user's whole file with a single
    // language key.
    current_config = Json::object();
    current_config["ui"] = Json::object();
    current_config["ui"]["language"] = "auto";
    config_stand_in = true;
  }
  loaded_from_path = paths().config_path();
}

// Runs the shared initialisation and load again and keeps options.runtime_config_error in step:
// cleared on success, replaced by the newest message on failure. _save_config also calls it, so
// the error can change outside a reload.
bool QuorvelLauncher::_retry_shared_config_load() {
  try {
    init_config();
    load_config(true);
  } catch (const std::exception& e) {
    options.runtime_config_error = e.what();
    return false;
  }
  options.runtime_config_error.reset();
  return true;
}

// The file on disk is examined first, so the answer reflects its present state. Only when it reads
// well does the text fall back to the error recorded by the last load.
std::string QuorvelLauncher::_config_problem_reason() const {
  // In the window's language where the bot's text has a twin.
  if (auto reason = unreadable_config_reason(paths().config_path())) return bot_text_for_window(*reason, active_language);
  std::string text = config_load_error;
  // The bot's own fatal wording is for its console; the window names the cause.
  for (const char* prefix : {"Остановка бота: невозможно загрузить config: ", "Остановка бота: некорректный config: "}) {
    const std::string p = prefix;
    // rfind with position 0 is a starts-with test, so a prefix is cut only from the front and the
    // same words further inside the message stay.
    if (text.rfind(p, 0) == 0) text = text.substr(p.size());
  }
  return bot_text_for_window(text, active_language);
}

// An empty result means that no load error is recorded, so callers test config_load_error or the
// text before showing it.
std::string QuorvelLauncher::_config_problem_status() const {
  if (config_load_error.empty()) return {};
  return _ui("Конфиг не загружен: ", "Config not loaded: ") + _config_problem_reason();
}

// ---- capture ----

void QuorvelLauncher::_capture_widget_values_to_working_config() {
  for (const auto& b : binding_order) {
    // Skips a card whose key the configuration does not hold and whose value is as it was built.
    // Otherwise merely opening the window would add every displayed default to the file.
    if (!binding_writes(*b, current_config)) continue;
    const Json raw = binding_raw_value(*b);
    // Toggles and choices already yield the stored value, so they go in without parsing. Typed
    // text and the slider pass through the parser below.
    if (b->field_spec.kind == FieldKind::boolean || b->field_spec.kind == FieldKind::choice) {
      deep_set_value(current_config, b->field_spec.path, raw);
      continue;
    }
    ParseResult r = parse_field_value(b->field_spec, raw, active_language);
    // Input that does not parse leaves the previous value in place and says nothing here.
    // _save_config parses the same widget again and reports the error.
    if (r.ok) deep_set_value(current_config, b->field_spec.path, std::move(r.value));
  }
}

// ---- save ----

void QuorvelLauncher::_save_config() {
  // Capture comes first so the copy below starts from every valid widget value. Those values stay
  // in current_config even if the save is then refused.
  _capture_widget_values_to_working_config();
  _clear_field_errors();
  // Parsed values go into a copy. current_config takes the result only after the write has
  // succeeded.
  Json candidate = current_config;
  std::string first_error;
  // The loop covers the whole catalogue, not just the cards, so a bad value in a field without a
  // card also stops the save.
  for (const FieldSpec& field_spec : _field_specs()) {
    // Only keys the file holds and cards the user changed are written; an absent key stays absent.
    FieldBinding* b = binding(field_spec.path);
    if (b ? !binding_writes(*b, candidate) : deep_find(candidate, field_spec.path) == nullptr) continue;
    // The parser gets what the user would see: the widget's value where there is a card, otherwise
    // the stored value formatted the same way, as text for all kinds but boolean and choice.
    Json shown;
    if (b) shown = binding_raw_value(*b);
    else if (field_spec.kind == FieldKind::boolean || field_spec.kind == FieldKind::choice) shown = _format_config_value(field_spec);
    else shown = value_text(_format_config_value(field_spec));
    ParseResult r = parse_field_value(field_spec, shown, active_language);
    if (!r.ok) {
      // Every bad field is marked, but the dialog quotes only the first. A field without a card
      // has no label to mark, so first_error is what carries its message.
      _set_field_error(field_spec.path, r.error);
      if (first_error.empty()) first_error = r.error;
      continue;
    }
    deep_set_value(candidate, field_spec.path, std::move(r.value));
  }
  if (!first_error.empty()) {
    dialogs().error(this, ui("Ошибка проверки", "Validation error"), qs(first_error));
    set_status(first_error);
    _refresh_validation_summary();
    return;
  }

  // A file the bot refuses is never replaced, and neither is one the working configuration could
  // not be read from (it holds only the stand-in then). Nor is anything written into a data folder
  // that cannot be written.
  const fs::path config_path = paths().config_path();
  // The first matching reason wins. The shared retry stands last because it has an effect: when it
  // succeeds it clears runtime_config_error and the save goes ahead, so it should run only after
  // the cheaper checks have passed.
  std::string refused;
  if (auto folder = user_data_write_error(paths()))
    refused = _ui("Папка данных доступна только для чтения, ничего не сохранено: ",
                  "The user data folder is read-only; nothing was saved: ") + *folder;
  else if (auto reason = unreadable_config_reason(config_path))
    refused = _ui("config.yaml на диске не читается: ", "config.yaml on disk does not read: ") + *reason +
              _ui(". Файл не перезаписан: исправьте его и нажмите «Перечитать».",
                  ". The file was not overwritten: fix it and press Reload.");
  else if (config_stand_in)
    refused = _ui("config.yaml не был прочитан; файл не перезаписан. Нажмите «Перечитать».",
                  "config.yaml was not read; the file was not overwritten. Press Reload.");
  else if (options.runtime_config_error && fs::exists(config_path) && !_retry_shared_config_load())
    refused = _ui("Бот не принимает config.yaml: ", "The bot refuses config.yaml: ") + _config_problem_reason() +
              _ui(". Файл не перезаписан: исправьте его и нажмите «Перечитать».",
                  ". The file was not overwritten: fix it and press Reload.");
  if (!refused.empty()) {
    log()->warn("config save refused: {}", refused);
    dialogs().error(this, ui("Ошибка сохранения", "Save error"), qs(refused));
    set_status(refused);
    return;
  }

  // Declared outside the try because the status text below needs it. An empty path there means
  // that no backup was made.
  ConfigBackup backup;
  try {
    // A file deleted meanwhile comes back from the install default first, so its comments stay.
    try {
      ensure_config_file(paths());
    } catch (const std::exception& e) {
      log()->warn("config.yaml could not be created: {}", e.what());
    }
    std::error_code ec;
    // Tested after ensure_config_file, so a file that was just recreated takes the comment-keeping
    // branch and the plain writer serves only when there is still none.
    if (fs::exists(config_path, ec)) {
      // The shared save keeps the file's comments; when it refuses, nothing else writes the file.
      backup = make_config_backup(paths(), std::chrono::system_clock::now(), true);
      try {
        save_full_config(candidate);
        load_config(true);
      } catch (const std::exception& e) {
        log()->warn("runtime config save failed, the file was not written: {}", e.what());
        // Passed on to the outer catch, which shows the dialog and returns, so current_config and
        // the unsaved mark are not updated as if the save had worked.
        throw;
      }
      // Taken back from the loader and not from candidate, so the window shows the configuration
      // as the bot now holds it.
      current_config = CONFIG();
      config_load_error.clear();
    } else {
      // No file whose comments could be kept: the plain writer makes it.
      write_config_file(config_path, candidate);
      current_config = candidate;
      if (!options.runtime_config_error) {
        try {
          load_config(true);
          current_config = CONFIG();
          config_load_error.clear();
        } catch (const std::exception& e) {
          // The file is already written, so a failed reload does not undo the save. The error is
          // kept, candidate stays the working copy, and the status line mentions the fallback.
          config_load_error = e.what();
        }
      }
    }
  } catch (const std::exception& e) {
    log()->error("config save failed err={}", e.what());
    const std::string text = _ui("Ошибка сохранения: ", "Save error: ") + e.what();
    dialogs().error(this, ui("Ошибка сохранения", "Save error"), qs(e.what()));
    set_status(text);
    return;
  }

  // After a save the source is config.yaml again, even if the values came from another file
  // through the load dialog.
  loaded_from_path = config_path;
  last_saved_at = timestamp_now();
  if (!backup.path.empty()) last_backup_path = backup.path.string();
  // The language is synced before the status is composed and the window rebuilt, because
  // ui.language may be among the values just saved.
  _sync_active_language();
  std::string status = _ui("Конфиг сохранён.", "Config saved.");
  // The parts add up: a save with a masked backup reads "Config saved. Backup: name (secrets
  // masked in the backup)".
  if (!backup.path.empty()) status += _ui(" Backup: ", " Backup: ") + backup.path.filename().string();
  if (backup.secrets_masked) status += _ui(" (секреты в backup скрыты)", " (secrets masked in the backup)");
  if (!config_load_error.empty()) status += _ui(" Runtime reload использовал fallback.", " Runtime reload used the fallback path.");
  _set_unsaved(false, status);
  _rebuild_ui();
  refresh_status(false);
  _refresh_validation_summary();
}

// Backs up without saving: make_config_backup receives only the paths, so edits still held in the
// window are not handed to it.
void QuorvelLauncher::make_manual_backup() {
  ConfigBackup backup;
  try {
    // The read-only folder is turned into an exception so that it shares the log line, dialog and
    // status of any other backup failure.
    if (auto folder = user_data_write_error(paths()))
      throw std::runtime_error(_ui("Папка данных доступна только для чтения: ", "The user data folder is read-only: ") + *folder);
    backup = make_config_backup(paths());
  } catch (const std::exception& e) {
    log()->warn("manual config backup failed: {}", e.what());
    dialogs().error(this, ui("Ошибка backup", "Backup error"), qs(e.what()));
    set_status(_ui("Ошибка backup: ", "Backup error: ") + e.what());
    return;
  }
  last_backup_path = backup.path.string();
  config_backup_var->set(last_backup_path);
  std::string status = _ui("Создана резервная копия конфига: ", "Config backup created: ") + backup.path.filename().string();
  if (backup.secrets_masked) status += _ui(" (секреты скрыты)", " (secrets masked)");
  set_status(status);
  refresh_status(false);
}

// ---- reload and load ----

void QuorvelLauncher::_reload_config_from_disk() {
  // The question appears only when there is something to lose. Answering no returns before
  // anything has changed.
  if (unsaved_changes &&
      !dialogs().ask_yes_no(this, ui("Несохранённые изменения", "Unsaved changes"),
                            ui("Несохранённые изменения будут потеряны. Перечитать config.yaml с диска?",
                               "Unsaved changes will be lost. Reload config.yaml from disk?")))
    return;
  // The argument true allows a shared configuration that failed at start to be tried again, which
  // is how a corrected file is accepted without a restart.
  _load_runtime_config(true);
  _sync_active_language();
  _set_unsaved(false, _ui("Конфиг перечитан с диска", "Config reloaded from disk"));
  _rebuild_ui();
  // Set after the success text on purpose: a load that fell back replaces "reloaded" with the
  // actual problem.
  if (!config_load_error.empty()) set_status(_config_problem_status());
  refresh_status(false);
}

void QuorvelLauncher::_load_config_from_dialog() {
  auto chosen = dialogs().open_file(
      this, ui("Выберите конфиг", "Select config file"),
      ui("Конфиги", "Config files") + " (*.yaml *.yml *.json);;" + ui("Все файлы", "All files") + " (*.*)");
  if (!chosen) return;
  // The file is read into a local first, so one that does not parse leaves the working
  // configuration as it was.
  Json data;
  try {
    data = read_config_file(fs::path(chosen->toStdString()));
  } catch (const std::exception& e) {
    dialogs().error(this, ui("Ошибка загрузки", "Load error"), qs(e.what()));
    return;
  }
  current_config = std::move(data);
  config_stand_in = false;
  loaded_from_path = fs::path(chosen->toStdString());
  _sync_active_language();
  // Marked unsaved because the values exist only in the window: saving writes them to config.yaml,
  // not back to the chosen file.
  _set_unsaved(true, _ui("Внешний конфиг загружен в launcher", "External config loaded into launcher"));
  _rebuild_ui();
  refresh_status(false);
}

// ---- defaults ----

const Json& QuorvelLauncher::_launcher_reference_defaults() {
  // The reference is read once and cached. If the install copy cannot be read, a snapshot of
  // current_config is cached instead, and later edits do not change it.
  if (!reference_defaults_cache_) {
    try {
      reference_defaults_cache_ = read_config_file(paths().app_dir / "config.yaml");
    } catch (const std::exception&) {
      reference_defaults_cache_ = current_config;
    }
  }
  return *reference_defaults_cache_;
}

Json QuorvelLauncher::_launcher_default_value_for_spec(const FieldSpec& field_spec) {
  return default_value_for_spec(field_spec, _launcher_reference_defaults(), current_config);
}

// Sets the widget and current_config together and returns false when the path has no card. Marking
// the window unsaved is left to the callers, so a section reset can do it once.
bool QuorvelLauncher::_launcher_apply_default_to_field(const std::string& path) {
  FieldBinding* b = binding(path);
  if (!b) return false;
  const FieldSpec field_spec = b->field_spec;
  const Json d = _launcher_default_value_for_spec(field_spec);
  switch (field_spec.kind) {
    case FieldKind::choice: {
      // The option is found by stored value, then by a label that maps to it, then as the first in
      // the list. With no options at all, neither the widget nor the configuration changes.
      const std::string want = value_text(d);
      std::optional<Choice> option;
      if (auto it = b->value_to_display.find(want); it != b->value_to_display.end()) option = Choice{want, it->second};
      for (const auto& [shown, value] : b->display_to_value)
        if (!option && value == want) option = Choice{value, shown};
      if (!option && !b->options.empty()) option = b->options.front();
      if (option) {
        static_cast<QComboBox*>(b->widget)->setCurrentText(qs(option->second));
        // The combo box shows the label (second), but the configuration stores the value (first).
        deep_set_value(current_config, path, option->first);
      }
      break;
    }
    case FieldKind::boolean:
      // binding_raw_value reads toggle_state and not the button, so the state must be set along
      // with the button's look.
      b->toggle_state = py_truthy(d);
      _launcher_apply_toggle_button_v2(static_cast<QPushButton*>(b->widget), b->toggle_state);
      deep_set_value(current_config, path, b->toggle_state);
      break;
    default: {
      const std::string shown = value_text(display_numeric_value(field_spec, d));
      if (auto* slider = dynamic_cast<QSlider*>(b->widget)) {
        const auto n = numeric_value(Json(shown));
        // The slider takes whole numbers from 1 to 100: a default that is no number gives 100, 0.4
        // rounds to 0 and is raised to 1, and 250 is cut to 100.
        slider->setValue(std::clamp(n ? static_cast<int>(std::lround(*n)) : 100, 1, 100));
        // Written directly because Qt emits no valueChanged when the slider already stands at this
        // value.
        if (b->volume_label) b->volume_label->setText(QString::number(slider->value()) + "%");
      } else {
        static_cast<QLineEdit*>(b->widget)->setText(qs(shown));
      }
      ParseResult r = parse_field_value(field_spec, Json(shown), active_language);
      // The text just shown is also what gets parsed, so widget and configuration agree. A default
      // the parser rejects is stored as that text.
      deep_set_value(current_config, path, r.ok ? r.value : Json(shown));
      break;
    }
  }
  _set_field_error(path, {});
  return true;
}

void QuorvelLauncher::reset_field_to_default(const std::string& path) {
  if (!_launcher_apply_default_to_field(path)) return;
  _refresh_preview();
  _set_unsaved(true, _ui("Поле сброшено к значению по умолчанию", "Field reset to default"));
}

void QuorvelLauncher::restore_section_defaults(const std::string& tab, const std::string& section) {
  // The paths are gathered before the first write, because _field_specs() builds its list from
  // current_config, which the loop below changes.
  std::vector<std::string> targets;
  for (const auto& s : _field_specs())
    if (s.tab == tab && s.section == section) targets.push_back(s.path);
  if (targets.empty()) return;
  // Setting the widgets fires their change signals. The flag is held during the loop and the
  // section is marked unsaved once at the end.
  suspend_dirty = true;
  try {
    for (const auto& p : targets) _launcher_apply_default_to_field(p);
  } catch (...) {
    // Lowered before the exception travels on, otherwise the flag would stay raised after the
    // failed reset.
    suspend_dirty = false;
    throw;
  }
  suspend_dirty = false;
  _refresh_preview();
  _set_unsaved(true, _ui("Раздел сброшен к значениям по умолчанию", "Section restored to defaults"));
}

// ---- advanced tab ----

void QuorvelLauncher::_build_advanced_tab(QWidget* parent) {
  // The parent must already carry a QVBoxLayout, since the cast does not check it.
  auto* column = static_cast<QVBoxLayout*>(parent->layout());
  auto* top = new QHBoxLayout();
  auto* note = new QLabel(ui("Предпросмотр текущего конфига. Это read-only блок для быстрого контроля.",
                             "Preview of the current config. This is a read-only block for quick inspection."),
                          parent);
  note->setWordWrap(true);
  top->addWidget(note, 1);
  // The owner widget keeps the button alive and the layout only places it. Naming this as the
  // context drops the connection when the window is destroyed.
  auto button = [&](QWidget* owner, QLayout* into, const char* ru, const char* en, std::function<void()> fn) {
    auto* b = new QPushButton(ui(ru, en), owner);
    QObject::connect(b, &QPushButton::clicked, this, std::move(fn));
    into->addWidget(b);
  };
  button(parent, top, "Обновить", "Refresh", [this] { _refresh_preview(); });
  button(parent, top, "Backup конфига", "Config backups", [this] { open_config_backups(); });
  button(parent, top, "История сделок", "Trade history", [this] { open_trade_history(); });
  column->addLayout(top);

  preview_widget = new QPlainTextEdit(parent);
  preview_widget->setReadOnly(true);
  preview_widget->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("Consolas");
  mono.setStyleHint(QFont::Monospace);
  mono.setFixedPitch(true);
  mono.setPointSize(10);
  // QFontInfo describes the font really matched, so this catches a system without Consolas. The
  // comma keeps both assignments under the if, and the size is set again because the system font
  // brings its own.
  if (!QFontInfo(mono).fixedPitch()) mono = QFontDatabase::systemFont(QFontDatabase::FixedFont), mono.setPointSize(10);
  preview_widget->setFont(mono);
  // Room for 28 lines plus 8 pixels: a line spacing of 15 gives 428.
  preview_widget->setMinimumHeight(QFontMetrics(mono).lineSpacing() * 28 + 8);
  column->addWidget(preview_widget);

  auto* runtime = new QGroupBox(ui("Runtime файлы", "Runtime files"), parent);
  auto* row = new QHBoxLayout(runtime);
  button(runtime, row, "State AutoTuner", "AutoTuner state", [this] { open_autotuner_state(); });
  button(runtime, row, "Графики сделок", "Trade charts", [this] { open_trade_charts(); });
  button(runtime, row, "История сделок", "Trade history", [this] { open_trade_history(); });
  row->addStretch(1);
  column->addWidget(runtime);
  column->addStretch(1);
}

void QuorvelLauncher::_refresh_preview() {
  if (!preview_widget) return;  // the Advanced tab is not built since the last window build
  // Shows current_config and not the widgets, so typed text appears here only once it has been
  // captured.
  preview_widget->setPlainText(qs(preview_text(current_config)));
}

void QuorvelLauncher::open_config_backups() { _open_path(paths().config_backup_dir()); }

void QuorvelLauncher::_open_path(const fs::path& path) {
  std::error_code ec;
  // The error_code form returns false instead of throwing, so a path that cannot be examined ends
  // in the same warning as one that does not exist.
  if (!fs::exists(path, ec)) {
    dialogs().warning(this, ui("Файл не найден", "File not found"),
                      ui("Не найден путь:", "Path not found:") + "\n" + qs(path.string()));
    return;
  }
  if (!dialogs().open_url(QUrl::fromLocalFile(qs(path.string()))))
    dialogs().error(this, ui("Ошибка", "Error"),
                    ui("Не удалось открыть:", "Could not open:") + "\n" + qs(path.string()) + "\n\n" +
                        ui("Рабочий стол не смог открыть путь.", "The desktop could not open the path."));
}

}  // namespace qb::launcher
