// Starting and stopping the bot program as a child process, and the local status refresh.
#include "launcher/launcher_window.hpp"

#include "launcher/status_checks.hpp"
#include "launcher/working_config.hpp"
#include "launcher/text_util.hpp"
#include "runtime/runtime_paths.hpp"

#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {


}  // namespace

QStringList QuorvelLauncher::_resolve_bot_command() const {
  if (options.bot_command) return *options.bot_command;
  return resolve_bot_command(paths().app_dir);
}

void QuorvelLauncher::start_bot() {
  const Json record = load_state(paths().launcher_state_path());
  const std::int64_t pid = state_pid(record);
  if (pid != 0 && recorded_bot_running(record)) {
    dialogs().information(this, ui("Бот уже запущен", "Bot already running"),
                          ui("Бот уже работает. PID: ", "The bot is already running. PID: ") + QString::number(pid));
    return;
  }

  std::vector<std::string> missing;
  std::string unreadable;
  try {
    missing = missing_required_env_keys(parse_env(paths().env_path()));
  } catch (const EnvReadError& e) {
    unreadable = e.what();
    missing = REQUIRED_ENV_KEYS();
  }
  if (!missing.empty()) {
    QString text = ui("В .env не заполнены обязательные поля:", "Required .env fields are missing:") + "\n\n";
    if (!unreadable.empty()) text = ui(".env не читается: ", ".env cannot be read: ") + qs(unreadable) + "\n\n" + text;
    for (std::size_t i = 0; i < missing.size() && i < 8; ++i) text += qs(missing[i]) + "\n";
    text += "\n" + ui("Запустить бота всё равно?", "Start the bot anyway?");
    if (!dialogs().ask_yes_no(this, ui("Не заполнен .env", ".env is incomplete"), text)) return;
  }

  const QStringList cmd = _resolve_bot_command();
  auto proc = std::make_unique<QProcess>();
  proc->setProgram(cmd.value(0));
  proc->setArguments(cmd.mid(1));
  proc->setWorkingDirectory(qs(paths().user_data_dir.string()));
  proc->setProcessEnvironment(
      build_child_environment(options.child_base_environment, paths().app_dir, paths().user_data_dir, paths().env_path()));
  if (is_frozen_runtime()) {
    proc->setStandardOutputFile(QProcess::nullDevice());
    proc->setStandardErrorFile(QProcess::nullDevice());
  } else {
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
  }
  proc->setInputChannelMode(QProcess::ForwardedInputChannel);
#ifdef _WIN32
  proc->setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NEW_PROCESS_GROUP; });
#else
  // Its own session: a terminal's hang-up or interrupt aimed at the launcher does not reach the bot.
  proc->setChildProcessModifier([] { ::setsid(); });
#endif
  // The ended child is reaped by QProcess; the status follows at once.
  QProcess* raw = proc.get();
  QObject::connect(raw, &QProcess::finished, this, [this, raw](int exit_code, QProcess::ExitStatus status) {
    if (raw != bot_process_.get()) {  // an earlier child of this window
      after_idle([this] { refresh_status(false); });
      return;
    }
    const std::int64_t pid = bot_pid_;
    after_idle([this, pid, exit_code, status] {
      _on_bot_process_finished(pid, exit_code, status == QProcess::CrashExit);
    });
  });

  proc->start();
  if (!proc->waitForStarted(10000)) {
    const std::string err = proc->errorString().toStdString();
    log()->error("start bot failed cmd={} err={}", cmd.join(' ').toStdString(), err);
    dialogs().error(this, ui("Ошибка запуска", "Start error"), qs(err));
    return;
  }

  Json rec = Json::object();
  rec["pid"] = static_cast<std::int64_t>(proc->processId());
  rec["started_at"] = unix_now();
  rec["cmd"] = Json::array();
  for (const QString& part : cmd) rec["cmd"].push_back(part.toStdString());
  rec["cwd"] = paths().user_data_dir.string();
  // A bot started earlier from this window and still running keeps running.
  if (bot_process_ && bot_process_->state() != QProcess::NotRunning) {
    bot_process_->disconnect(this);
    (void)bot_process_.release();
  }
  bot_process_ = std::move(proc);
  bot_pid_ = rec["pid"].get<std::int64_t>();
  bot_started_at_ = std::chrono::steady_clock::now();
  bot_started_file_time_ = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  bot_stop_requested_ = false;
  try {
    save_state(paths().launcher_state_path(), rec);
  } catch (const std::exception& e) {
    log()->error("state write failed: {}", e.what());
    dialogs().warning(this, ui("Бот запущен", "Bot started"),
                      ui("Бот запущен, но не удалось записать его PID: ",
                         "The bot was started, but its PID could not be recorded: ") +
                          qs(e.what()));
  }
  set_status(_ui("Бот запущен", "Bot started"));
  refresh_status(false);
}


void QuorvelLauncher::stop_bot() {
  const Json record = load_state(paths().launcher_state_path());
  const std::int64_t pid = state_pid(record);
  if (pid == 0) {
    dialogs().information(this, ui("Бот не запущен", "Bot is not running"),
                          ui("Нет сохранённого PID бота.", "No saved bot PID was found."));
    return;
  }
  // A pid that no longer runs, or runs another program now, is not the bot: nothing is killed.
  if (!recorded_bot_running(record)) {
    clear_state(paths().launcher_state_path());
    refresh_status(false);
    dialogs().information(this, ui("Бот уже остановлен", "Bot already stopped"),
                          ui("Процесс уже не активен.", "The process is already inactive."));
    return;
  }
  // The stop sequence waits up to its time-out: it runs on a worker while the window keeps painting.
  if (stop_running) return;
  stop_running = true;
  if (pid == bot_pid_) bot_stop_requested_ = true;
  set_status(_ui("Остановка…", "Stopping…"));
  process_var->set(_ui("Остановка…", "Stopping…"));
  _launcher_apply_busy_buttons(true);
  const StopTimings timings = options.stop_timings;
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, pid, timings] {
    bool stopped = false;
    try {
      stopped = stop_pid(pid, timings);
    } catch (const std::exception& e) {
      launcher_log()->error("stop pid={} failed: {}", pid, e.what());
    }
    post_result(self, [pid, stopped](QuorvelLauncher& w) { w._on_bot_stop_finished(pid, stopped); });
  }).detach();
}

void QuorvelLauncher::_on_bot_stop_finished(std::int64_t pid, bool stopped) {
  stop_running = false;
  if (stopped) {
    if (bot_process_ && bot_process_->processId() == pid) bot_process_->waitForFinished(1000);
    clear_state(paths().launcher_state_path());
    set_status(_ui("Бот остановлен", "Bot stopped"));
    refresh_status(false);
    dialogs().information(this, ui("Готово", "Done"), ui("Бот остановлен.", "The bot has been stopped."));
    return;
  }
  refresh_status(false);
  dialogs().error(this, ui("Ошибка", "Error"),
                  ui("Не удалось остановить процесс PID ", "Could not stop process PID ") + QString::number(pid));
}

void QuorvelLauncher::_on_bot_process_finished(std::int64_t pid, int exit_code, bool crashed) {
  const auto lived = std::chrono::steady_clock::now() - bot_started_at_;
  if (!bot_stop_requested_ && lived < std::chrono::milliseconds(EARLY_EXIT_WINDOW_MS)) {
    std::string last = bot_text_for_window(first_bot_error_line(paths().logs_dir(), bot_started_file_time_),
                                           active_language);
    // A start that ends before the bot's log exists (its folder or config.yaml): the same check here.
    if (last.empty()) last = _bot_start_problem();
    // The cause first: the footer shows 140 characters.
    std::string text;
    if (!last.empty())
      text = (crashed ? _ui("Бот аварийно завершился при запуске: ", "The bot crashed at the start: ")
                      : _ui("Бот не запустился: ", "The bot did not start: ")) +
             last + (crashed ? std::string() : _ui(" (код выхода ", " (exit code ") + std::to_string(exit_code) + ")");
    else
      text = crashed ? _ui("Бот аварийно завершился сразу после запуска", "The bot crashed right after the start")
                     : _ui("Бот завершился сразу после запуска (код выхода ", "The bot exited right after the start (exit code ") +
                           std::to_string(exit_code) + ")";
    log()->error("bot exited right after the start pid={} exit_code={} crashed={} last_error={}", pid, exit_code,
                 crashed, last.empty() ? "-" : last);
    set_status(text);
  }
  refresh_status(false);
}

std::string QuorvelLauncher::_bot_start_problem() const {
  if (auto folder = user_data_write_error(paths()))
    return _ui("Папка данных недоступна для записи: ", "The user data folder cannot be written: ") + *folder;
  std::error_code ec;
  if (!fs::exists(paths().config_path(), ec))
    return _ui("config.yaml нет в папке данных ", "config.yaml is not in the user data folder ") +
           paths().user_data_dir.string();
  if (auto reason = unreadable_config_reason(paths().config_path())) return bot_text_for_window(*reason, active_language);
  return {};
}

std::string QuorvelLauncher::_bot_exchange_card_text() const {
  if (bot_exchange_refused_code_.empty()) return {};
  return _ui("Ошибка: биржа отклоняет ключ API (", "Error: the exchange refuses the API key (") +
         bot_exchange_refused_code_ + ")";
}

void QuorvelLauncher::refresh_status(bool run_connection_checks) {
  _launcher_ensure_freshness_state();
  try {
    ensure_runtime_layout(true, false);
    ensure_env_file(paths());
    ensure_config_file(paths());
  } catch (const std::exception& e) {
    log()->warn("status refresh could not prepare the data folder: {}", e.what());
  }

  const Json record = load_state(paths().launcher_state_path());
  std::int64_t pid = state_pid(record);
  const bool running = pid != 0 && recorded_bot_running(record);
  if (pid != 0 && !running) {
    clear_state(paths().launcher_state_path());
    pid = 0;
  }

  install_path_var->set(paths().app_dir.string());
  data_path_var->set(paths().user_data_dir.string());
  config_source_var->set(config_stand_in ? _ui("не загружен (значения по умолчанию): ", "not loaded (defaults shown): ") +
                                                loaded_from_path.string()
                                          : loaded_from_path.string());
  config_last_saved_var->set(last_saved_at.empty() ? _ui("ещё не сохранялось", "not saved yet") : last_saved_at);
  config_backup_var->set(last_backup_path.empty() ? _ui("не создавалась", "not created yet") : last_backup_path);
  _launcher_refresh_env_status();
  // A result of an earlier check does not outlive the keys it was made with.
  if (!connection_check_running) {
    const ConnectionStatuses local = local_connection_statuses(_launcher_get_effective_env_values(), active_language);
    if (!local.binance.empty()) binance_status_var->set(local.binance);
    if (!local.tg_bot.empty()) tg_bot_status_var->set(local.tg_bot);
    if (!local.tg_logger.empty()) tg_logger_status_var->set(local.tg_logger);
  }
  bot_running_shown = running;
  if (!running) {
    // The refusal was the bot's: the card goes back to what the last check found.
    if (!bot_exchange_refused_code_.empty())
      binance_status_var->set(binance_checked_text_.empty() ? _ui("ещё не проверялось", "not checked yet")
                                                            : binance_checked_text_);
    bot_exchange_refused_code_.clear();
    bot_problems_shown_.clear();
  }
  if (stop_running) {
    process_var->set(_ui("Остановка…", "Stopping…"));
  } else if (running) {
    const std::string text = _bot_running_text(record, pid);
    process_var->set(text);
    // What the bot's log says is wrong reaches the footer too, once each time it changes.
    if (status_level(text) == "error" && text != bot_problems_shown_) {
      bot_problems_shown_ = text;
      set_status(text);
    }
  } else {
    process_var->set(_ui("Остановлен", "Stopped"));
  }
  if (const std::string card = _bot_exchange_card_text(); !card.empty()) binance_status_var->set(card);
  if (manifest_var->get().isEmpty()) manifest_var->set(_ui("Проверка...", "Checking..."));
  if (bottom_status_var->get().isEmpty()) set_status(_ui("Готово", "Ready"));
  _launcher_apply_busy_buttons(running);
  if (run_connection_checks) _run_connection_checks_async();
  status_refreshed_var->set(timestamp_now());
  if (run_connection_checks) connection_checked_var->set(_ui("Проверка...", "Checking..."));
}

std::string QuorvelLauncher::_bot_running_text(const Json& record, std::int64_t pid) {
  if (pid != watched_pid_) {
    bot_log_watch_.reset();
    watched_pid_ = pid;
  }
  // The bot's own log tells whether it works: a bot without Telegram or refused by the exchange runs on.
  const auto started = checked_int<std::int64_t>(record.value("started_at", Json(0))).value_or(0);
  const auto age = std::chrono::seconds(std::max<std::int64_t>(0, unix_now() - started) + 2);
  const BotHealth h = bot_log_watch_.scan(paths().logs_dir(), fs::file_time_type::clock::now() - age);
  const std::string id = std::to_string(pid);
  std::vector<std::string> problems;
  if (h.telegram_down)
    problems.push_back(_ui("Telegram не подключён: бот не управляется из чата", "Telegram is not connected: the chat cannot control the bot"));
  if (h.exchange_refused)
    problems.push_back(_ui("биржа отклоняет ключ API (", "the exchange refuses the API key (") + h.exchange_code + ")");
  bot_exchange_refused_code_ = h.exchange_refused ? h.exchange_code : std::string();
  if (problems.empty()) return _ui("Запущен (PID ", "Running (PID ") + id + ")";
  std::string text = _ui("Работает с ошибками (PID ", "Running with errors (PID ") + id + "): ";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return text;
}

void QuorvelLauncher::_launcher_apply_busy_buttons(bool bot_running) {
  auto enable = [this](const char* key, bool on) {
    if (auto b = action_buttons.find(key); b != action_buttons.end()) b->second->setEnabled(on);
  };
  enable("start", !bot_running && !stop_running);
  enable("stop", bot_running && !stop_running);
  enable("diagnostics", !diagnostics_running);
  if (auto b = action_buttons.find("diagnostics"); b != action_buttons.end())
    b->second->setText(diagnostics_running ? ui("Собираю…", "Building…") : ui("Диагностика", "Diagnostics"));
  enable("support", !support_running);
  if (auto b = action_buttons.find("support"); b != action_buttons.end())
    b->second->setText(support_running ? ui("Отправляю…", "Sending…") : ui("В поддержку", "Send to Support"));
}

bool QuorvelLauncher::refresh_loop_armed() const { return refresh_timer_ && refresh_timer_->isActive(); }

void QuorvelLauncher::_refresh_loop() {
  // The next run is armed whatever this one met.
  try {
    refresh_status(false);
  } catch (const std::exception& e) {
    log()->warn("status refresh failed: {}", e.what());
  } catch (...) {
    log()->warn("status refresh failed: {}", "unknown error");
  }
  if (refresh_timer_) refresh_timer_->start(REFRESH_INTERVAL_MS);
}

}  // namespace qb::launcher
