// The Integrations tab: the ".env" editor of the six integration keys, its status and field
// diagnostics, the connection-check rows and the file buttons. The editor's texts live in the
// controller (env_editor_values), so a rebuild of the window never loses unsaved edits.
#include "launcher/launcher_window.hpp"

#include "launcher/launcher_window_parts.hpp"
#include "launcher/env_editor.hpp"
#include "launcher/process_control.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/text.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace qb::launcher {
// ---- values ----

EnvValues QuorvelLauncher::_launcher_get_effective_env_values() {
  try {
    ensure_env_file(paths());
  } catch (const std::exception& e) {
    log()->warn(".env could not be created: {}", e.what());
  }
  EnvValues values;
  try {
    values = parse_env(paths().env_path());
    env_read_problem.clear();
  } catch (const EnvReadError& e) {
    env_read_problem = e.what();
  }
  if (env_editor_loaded)
    for (const auto& [k, v] : env_editor_values) values[k] = sanitize_env_value(v);
  return values;
}

EnvValues QuorvelLauncher::_launcher_snapshot_env_values_v1() {
  try {
    return _launcher_get_effective_env_values();
  } catch (const std::exception&) {
    return EnvValues{};
  }
}

void QuorvelLauncher::_launcher_apply_env_status(const EnvValues& values) {
  if (!env_read_problem.empty()) {
    env_status_var->set(_ui("Не читается", "Unreadable"));
    env_details_var->set(_env_read_problem_text());
    return;
  }
  const EnvStatus s = env_status(values, env_dirty, active_language);
  env_status_var->set(s.status);
  env_details_var->set(s.details);
}

std::string QuorvelLauncher::_env_read_problem_text() const {
  return _ui(".env не читается: ", ".env cannot be read: ") + env_read_problem +
         _ui(". Значения не загружены; файл не будет перезаписан, пока он не читается.",
             ". No values were loaded; the file will not be written while it cannot be read.");
}

void QuorvelLauncher::_launcher_apply_env_field_diagnostics(const EnvValues& values) {
  env_field_binance_var->set(binance_field_diagnostics(values, active_language));
  env_field_tg_bot_var->set(telegram_field_diagnostics(values, "TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID", active_language));
  env_field_tg_logger_var->set(telegram_field_diagnostics(values, "LOG_BOT_TOKEN", "LOG_CHAT_ID", active_language));
}

void QuorvelLauncher::_launcher_refresh_env_status() {
  const EnvValues values = _launcher_get_effective_env_values();
  _launcher_apply_env_status(values);
  _launcher_apply_env_field_diagnostics(values);
}

// ---- editor ----

void QuorvelLauncher::_launcher_fill_env_entries() {
  _env_editor_loading = true;
  for (auto& [key, b] : env_field_bindings)
    if (b.widget) b.widget->setText(qs(env_editor_values[key]));
  _env_editor_loading = false;
}

void QuorvelLauncher::_launcher_load_env_editor_values(bool mark_clean) {
  try {
    ensure_env_file(paths());
  } catch (const std::exception& e) {
    log()->warn(".env could not be created: {}", e.what());
  }
  EnvValues file;
  try {
    file = parse_env(paths().env_path());
    env_read_problem.clear();
  } catch (const EnvReadError& e) {
    env_read_problem = e.what();
  }
  env_editor_values.clear();
  for (const auto& f : ENV_EDITOR_FIELDS()) {
    auto it = file.find(f.key);
    env_editor_values[f.key] = it == file.end() ? std::string() : it->second;
  }
  env_editor_loaded = true;
  _launcher_fill_env_entries();
  if (mark_clean) {
    env_dirty = false;
    // The reason of an unreadable file is in the details line above, once.
    env_editor_status_var->set(env_read_problem.empty()
                                   ? _ui("Значения .env загружены с диска", ".env values loaded from disk")
                                   : _ui("Значения .env не загружены", ".env values not loaded"));
  }
  if (!env_read_problem.empty()) set_status(_env_read_problem_text());
  _launcher_update_env_secret_visibility();
  _launcher_apply_env_status(file);
  refresh_dirty_state();
}

void QuorvelLauncher::_launcher_on_env_field_change(const std::string& key, const QString& text) {
  if (!_env_editor_loading) {
    env_editor_values[key] = text.toStdString();
    env_dirty = true;
    env_editor_status_var->set(_ui("Есть несохранённые изменения .env", "Unsaved .env changes"));
    _launcher_apply_env_status(_launcher_get_effective_env_values());
  }
  refresh_dirty_state();
}

void QuorvelLauncher::_launcher_update_env_secret_visibility() {
  for (auto& [key, b] : env_field_bindings)
    if (b.widget)
      b.widget->setEchoMode(b.secret && !env_secrets_visible ? QLineEdit::Password : QLineEdit::Normal);
}

void QuorvelLauncher::save_env_changes() {
  const EnvValues values = _launcher_get_effective_env_values();
  const auto errors = validate_env_values(values, active_language);
  if (!errors.empty()) {
    QString text;
    for (const auto& e : errors) text += (text.isEmpty() ? "" : "\n") + qs(e);
    dialogs().error(this, ui("Ошибка .env", ".env error"), text);
    refresh_dirty_state();
    return;
  }
  std::vector<std::pair<std::string, std::string>> updates;
  try {
    // A key the file does not hold is added only with a value: an optional one left empty stays out.
    std::map<std::string, std::string> on_disk;
    try {
      on_disk = parse_env(paths().env_path());
    } catch (const EnvReadError&) {
    }
    for (const auto& f : ENV_EDITOR_FIELDS()) {
      auto it = values.find(f.key);
      const std::string value = it == values.end() ? std::string() : it->second;
      if (!on_disk.count(f.key) && text::trim(value).empty()) continue;
      updates.emplace_back(f.key, value);
    }
    if (auto folder = user_data_write_error(paths()))
      throw std::runtime_error(_ui("Папка данных доступна только для чтения, .env не сохранён: ",
                                   "The user data folder is read-only; .env was not saved: ") + *folder);
    if (auto unreadable = env_read_error(paths().env_path())) {
      env_read_problem = *unreadable;
      throw EnvReadError(_env_read_problem_text());
    }
    ensure_env_file(paths());
    write_env_values(paths().env_path(), updates);
  } catch (const std::exception& e) {
    log()->error("save .env failed: {}", e.what());
    dialogs().error(this, ui("Ошибка сохранения", "Save error"), qs(e.what()));
    set_status(_ui("Ошибка сохранения .env: ", ".env save error: ") + e.what());
    _launcher_refresh_env_status();
    refresh_dirty_state();
    return;
  }
  env_dirty = false;
  env_editor_status_var->set(_ui("Файл .env сохранён", ".env file saved"));
  set_status(_ui("Изменения .env сохранены", ".env changes saved"));
  refresh_status(false);
  refresh_dirty_state();
}

void QuorvelLauncher::reload_env_changes() {
  if (env_dirty && !dialogs().ask_yes_no(this, ui("Перезагрузить .env", "Reload .env"),
                                         ui("Есть несохранённые изменения .env. Сбросить их и перечитать файл с диска?",
                                            "There are unsaved .env changes. Discard them and reload from disk?"))) {
    refresh_dirty_state();
    return;
  }
  _launcher_load_env_editor_values(true);
  set_status(env_read_problem.empty() ? _ui(".env перечитан с диска", ".env reloaded from disk") : _env_read_problem_text());
  refresh_status(false);
  refresh_dirty_state();
}

// ---- the tab ----

void QuorvelLauncher::_build_integrations_tab(QWidget* parent) {
  auto* column = static_cast<QVBoxLayout*>(parent->layout());
  _launcher_ensure_freshness_state();
  auto box = [&](const QString& title) { return _launcher_titled_box(parent, column, title); };

  // 1. ".env" status.
  auto* status_box = box(ui("Статус .env", ".env status"));
  auto* status_col = new QVBoxLayout(status_box);
  status_col->addWidget(bound_label(env_status_var, status_box, 0, true));
  status_col->addWidget(bound_label(env_details_var, status_box));
  status_col->addWidget(bound_label(env_editor_status_var, status_box));

  // 2. Field diagnostics.
  auto* diag_box = box(ui("Диагностика полей", "Field diagnostics"));
  auto* diag = new QFormLayout(diag_box);
  diag->addRow("Binance", bound_label(env_field_binance_var, diag_box));
  diag->addRow("Telegram bot", bound_label(env_field_tg_bot_var, diag_box));
  diag->addRow("Telegram logger", bound_label(env_field_tg_logger_var, diag_box));

  // 3. The editor.
  auto* edit_box = box(ui("Редактирование ключевых интеграций", "Edit key integrations"));
  auto* edit_col = new QVBoxLayout(edit_box);
  edit_col->addWidget(wrapped_label(ui("Изменения в этих полях относятся к .env и не требуют редактирования файла вручную.",
                                 "These fields edit .env directly, so you do not need to change the file manually."),
                              edit_box));
  auto* show = new QCheckBox(ui("Показывать секреты", "Show secrets"), edit_box);
  show->setChecked(env_secrets_visible);
  QObject::connect(show, &QCheckBox::toggled, this, [this](bool on) {
    env_secrets_visible = on;
    _launcher_update_env_secret_visibility();
  });
  edit_col->addWidget(show);
  env_secrets_checkbox = show;
  env_field_bindings.clear();
  for (const auto& section : ENV_EDITOR_SECTIONS()) {
    auto* sbox = new QGroupBox(ui(section.title_ru, section.title_en), edit_box);
    auto* scol = new QVBoxLayout(sbox);
    for (const auto& f : ENV_EDITOR_FIELDS()) {
      if (std::string(f.section) != section.key) continue;
      scol->addWidget(new QLabel(ui(f.label_ru, f.label_en) + (env_key_required(f.key) ? " *" : ""), sbox));
      auto* entry = new QLineEdit(sbox);
      entry->setObjectName(QString("env_") + f.key);
      const std::string key = f.key;
      EnvBinding& b = env_field_bindings[key];
      b.widget = entry;
      b.secret = f.secret;
      entry->setEchoMode(f.secret && !env_secrets_visible ? QLineEdit::Password : QLineEdit::Normal);
      QObject::connect(entry, &QLineEdit::textChanged, this,
                       [this, key](const QString& t) { _launcher_on_env_field_change(key, t); });
      scol->addWidget(entry);
      auto* help = wrapped_label(ui(f.help_ru, f.help_en), sbox);
      help->setStyleSheet("QLabel { color: #4b5563; }");
      scol->addWidget(help);
    }
    edit_col->addWidget(sbox);
  }
  // Unsaved edits survive a rebuild of the window: the entries take them back; else the file's values.
  if (env_editor_loaded && env_dirty) {
    _launcher_fill_env_entries();
    _launcher_update_env_secret_visibility();
  } else {
    _launcher_load_env_editor_values(true);
  }

  // 4. Actions.
  auto* actions = box(ui("Действия", "Actions"));
  auto* actions_col = new QVBoxLayout(actions);
  _launcher_button_row(actions, actions_col,
             {{"Сохранить .env", "Save .env", [this] { save_env_changes(); }},
              {"Перечитать .env", "Reload .env", [this] { reload_env_changes(); }},
              {"Проверить подключения", "Test connections", [this] { refresh_status(true); }}});
  _launcher_button_row(actions, actions_col,
             {{"Открыть .env", "Open .env", [this] { open_env(); }},
              {"Открыть папку данных", "Open data folder", [this] { open_data_dir(); }},
              {"Открыть логи бота", "Open bot logs", [this] { open_bot_logs(); }},
              {"Открыть логи launcher", "Open launcher logs", [this] { open_launcher_logs(); }},
              {"Открыть backup конфига", "Open config backups", [this] { open_config_backups(); }}});

  // 5. Connection checks.
  auto* checks = box(ui("Проверка подключений", "Connection checks"));
  auto* checks_col = new QVBoxLayout(checks);
  checks_col->addWidget(wrapped_label(ui("Статусы ниже используют текущие значения из формы, даже если вы ещё не сохранили .env.",
                                   "The statuses below use the current form values, even if you have not saved .env yet."),
                                checks));
  auto* checks_form = new QFormLayout();
  checks_form->addRow("Binance", bound_label(binance_status_var, checks));
  checks_form->addRow("Telegram bot", bound_label(tg_bot_status_var, checks));
  checks_form->addRow("Telegram logger", bound_label(tg_logger_status_var, checks));
  checks_col->addLayout(checks_form);

  // 6. Additional actions.
  auto* more = box(ui("Дополнительные действия", "Additional actions"));
  auto* more_col = new QVBoxLayout(more);
  _launcher_button_row(more, more_col,
             {{"Создать backup сейчас", "Create backup now", [this] { make_manual_backup(); }},
              {"Открыть config.yaml", "Open config.yaml", [this] { open_config(); }},
              {"Открыть историю сделок", "Open trade history", [this] { open_trade_history(); }},
              {"Открыть графики сделок", "Open trade charts", [this] { open_trade_charts(); }}});
  _launcher_button_row(more, more_col,
             {{"Открыть BT-логи", "Open backtest logs", [this] { open_backtest_logs(); }},
              {"Открыть backup конфига", "Open config backups", [this] { open_config_backups(); }},
              {"Открыть папку установки", "Open install directory", [this] { open_install_dir(); }}});

  // 7. Latest diagnostics.
  auto* latest = box(ui("Последние diagnostics", "Latest diagnostics"));
  auto* latest_col = new QVBoxLayout(latest);
  auto* latest_form = new QFormLayout();
  latest_form->addRow(ui("Обновление статусов", "Status refresh"), bound_label(status_refreshed_var, latest));
  latest_form->addRow(ui("Проверка подключений", "Connection check"), bound_label(connection_checked_var, latest));
  latest_col->addLayout(latest_form);
  latest_col->addWidget(wrapped_label(ui("Полная проверка обновляет Binance и оба Telegram-канала. Обычное обновление "
                                   "панели проверяет только локальное состояние.",
                                   "A full connection check probes Binance and both Telegram channels. A regular "
                                   "panel refresh only updates local state."),
                                latest));

  // 8. Runtime state.
  auto* runtime = box(ui("Runtime state и кэш", "Runtime state and caches"));
  auto* runtime_col = new QVBoxLayout(runtime);
  _launcher_button_row(runtime, runtime_col,
             {{"Открыть state AutoTuner", "Open AutoTuner state", [this] { open_autotuner_state(); }},
              {"Открыть графики сделок", "Open trade charts", [this] { open_trade_charts(); }}});
  runtime_col->addWidget(wrapped_label(ui("Файлы, которые бот ведёт во время работы.", "Files the bot keeps while it runs."),
                                 runtime));
  column->addStretch(1);
}

}  // namespace qb::launcher
