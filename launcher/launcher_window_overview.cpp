// The Overview tab: environment rows, coloured status cards, quick actions, the review summary,
// shortcuts and the freshness times.
#include "launcher/launcher_window.hpp"

#include "launcher/launcher_window_parts.hpp"
#include "launcher/status_checks.hpp"
#include "launcher/text_util.hpp"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qb::launcher {
namespace {

struct LevelStyle {
  const char* fg;
  const char* bg;
};

LevelStyle level_style(const std::string& level) {
  if (level == "ok") return {"#166534", "#dcfce7"};
  if (level == "warning") return {"#92400e", "#fef3c7"};
  if (level == "error") return {"#991b1b", "#fee2e2"};
  return {"#1d4ed8", "#dbeafe"};
}

QFont card_font(int points, bool bold) {
  QFont f("Segoe UI");
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

}  // namespace

std::string QuorvelLauncher::_launcher_status_badge_text(const std::string& level) const {
  if (level == "ok") return "OK";
  if (level == "warning") return _ui("Внимание", "Warning");
  if (level == "error") return _ui("Ошибка", "Error");
  return _ui("Проверка", "Checking");
}

QGroupBox* QuorvelLauncher::_launcher_status_card(QWidget* parent, QHBoxLayout* row, const QString& title,
                                                  const TextVarPtr& var, const QString& description) {
  auto* card = new QGroupBox(title, parent);
  row->addWidget(card, 1);
  auto* col = new QVBoxLayout(card);
  auto* badge = new QLabel(card);
  badge->setObjectName("statusBadge");
  badge->setFont(card_font(9, true));
  col->addWidget(badge, 0, Qt::AlignLeft);
  auto* value = new QLabel(card);
  value->setObjectName("statusValue");
  value->setFont(card_font(10, true));
  value->setWordWrap(true);
  value->setMaximumWidth(300);
  col->addWidget(value);
  col->addWidget(wrapped_label(description, card, 300));
  auto apply = [this, badge, value](const QString& text) {
    const std::string level = status_level(text.toStdString());
    const LevelStyle st = level_style(level);
    badge->setText(qs(_launcher_status_badge_text(level)));
    badge->setStyleSheet(QString("QLabel { color: %1; background: %2; border: 1px groove %1; padding: 2px 8px; }")
                             .arg(st.fg, st.bg));
    value->setText(text);
    value->setStyleSheet(QString("QLabel { color: %1; }").arg(st.fg));
  };
  apply(var->get());
  var->watch(card, apply);
  return card;
}

void QuorvelLauncher::_build_overview_tab(QWidget* parent) {
  auto* column = static_cast<QVBoxLayout*>(parent->layout());
  _ensure_feedback_state();
  _launcher_ensure_freshness_state();
  auto box = [&](const QString& title) {
    auto* g = new QGroupBox(title, parent);
    column->addWidget(g);
    column->addSpacing(10);
    return g;
  };
  auto buttons = [&](QWidget* owner, QVBoxLayout* into,
                     std::vector<std::tuple<const char*, const char*, std::function<void()>>> items) {
    auto* row = new QHBoxLayout();
    for (auto& [ru, en, fn] : items) {
      auto* b = new QPushButton(ui(ru, en), owner);
      QObject::connect(b, &QPushButton::clicked, this, fn);
      row->addWidget(b);
    }
    row->addStretch(1);
    into->addLayout(row);
  };

  // 1. Environment.
  auto* env = box(ui("Обзор среды", "Environment overview"));
  auto* env_grid = new QHBoxLayout(env);
  auto* left = new QFormLayout();
  left->addRow(ui("Папка установки", "Install directory"), bound_label(install_path_var, env, 430));
  left->addRow(ui("Папка данных", "Data directory"), bound_label(data_path_var, env, 430));
  left->addRow(ui("Конфиг загружен из", "Config loaded from"), bound_label(config_source_var, env, 430));
  auto* right = new QFormLayout();
  right->addRow(ui("Последнее сохранение", "Last saved"), bound_label(config_last_saved_var, env, 430));
  right->addRow(ui("Резервная копия", "Backup copy"), bound_label(config_backup_var, env, 430));
  right->addRow(ui("Целостность файлов", "Manifest check"), bound_label(manifest_var, env, 430));
  env_grid->addLayout(left, 1);
  env_grid->addLayout(right, 1);

  // 2. System health.
  auto* health = box(ui("Состояние системы", "System health"));
  auto* health_col = new QVBoxLayout(health);
  auto* first = new QHBoxLayout();
  _launcher_status_card(health, first, ui("Процесс бота", "Bot process"), process_var,
                        ui("Текущий runtime-процесс и PID, если бот уже запущен.",
                           "Current runtime process and PID if the bot is running."));
  health_col->addLayout(first);
  auto* second = new QHBoxLayout();
  _launcher_status_card(health, second, "Binance", binance_status_var,
                        ui("Доступность API Binance; ключи без подписанного запроса не проверяются.",
                           "Binance API reachability; keys are not verified without a signed request."));
  _launcher_status_card(health, second, "Telegram bot", tg_bot_status_var,
                        ui("Управляющий бот: token и chat_id заполнены, ответ getMe.",
                           "Main bot: token and chat id filled in, and the getMe answer."));
  _launcher_status_card(health, second, "Telegram logger", tg_logger_status_var,
                        ui("Логгер Telegram для служебных уведомлений и алертов.",
                           "Telegram logger for service notifications and alerts."));
  health_col->addLayout(second);

  // 3. Next actions.
  auto* next = box(ui("Что дальше", "Next actions"));
  (new QVBoxLayout(next))
      ->addWidget(wrapped_label(ui("Используйте нижнюю панель для запуска/остановки бота, сохранения конфига и открытия "
                             "логов. Карточки выше показывают, что уже в порядке, а что требует внимания перед запуском.",
                             "Use the bottom action bar to start/stop the bot, save the config, and open logs. The "
                             "cards above show what is already healthy and what still needs attention before launch."),
                          next));

  // 4. Quick actions.
  auto* quick = box(ui("Быстрые действия", "Quick actions"));
  auto* quick_col = new QVBoxLayout(quick);
  buttons(quick, quick_col,
          {{"Проверить подключения", "Test connections", [this] { refresh_status(true); }},
           {"Создать backup сейчас", "Create backup now", [this] { make_manual_backup(); }}});
  buttons(quick, quick_col,
          {{"Открыть историю сделок", "Open trade history", [this] { open_trade_history(); }},
           {"Открыть графики сделок", "Open trade charts", [this] { open_trade_charts(); }},
           {"Открыть BT-логи", "Open backtest logs", [this] { open_backtest_logs(); }},
           {"Открыть backup конфига", "Open config backups", [this] { open_config_backups(); }}});

  // 5. Configuration review, as text.
  auto* review = box(ui("Проверка конфига", "Configuration review"));
  auto* review_col = new QVBoxLayout(review);
  review_col->addWidget(bound_label(validation_summary_var, review));
  review_col->addWidget(wrapped_label(ui("Если статусы Binance или Telegram ещё не зелёные, сначала проверьте вкладку Integrations.",
                                   "If Binance or Telegram statuses are not healthy yet, check the Integrations tab first."),
                                review));

  // 6. Keyboard shortcuts.
  auto* keys = box(ui("Горячие клавиши", "Keyboard shortcuts"));
  auto* keys_col = new QVBoxLayout(keys);
  keys_col->addWidget(bound_label(unsaved_var, keys));
  keys_col->addWidget(wrapped_label(ui("Ctrl+S сохранить config, Ctrl+O загрузить внешний config, Ctrl+R перечитать config с "
                                 "диска, Ctrl+Shift+S сохранить .env, F5 обновить статусы.",
                                 "Ctrl+S save config, Ctrl+O load an external config, Ctrl+R reload config from disk, "
                                 "Ctrl+Shift+S save .env, F5 refresh statuses."),
                              keys));

  // 7. Freshness.
  auto* fresh = box(ui("Актуальность панели", "Panel freshness"));
  auto* fresh_form = new QFormLayout(fresh);
  fresh_form->addRow(ui("Последнее обновление статусов", "Last status refresh"), bound_label(status_refreshed_var, fresh));
  fresh_form->addRow(ui("Последняя полная проверка подключений", "Last connection check"),
                     bound_label(connection_checked_var, fresh));

  // 8. Configuration review, as a card.
  auto* review_card = box(ui("Проверка конфига", "Configuration review"));
  auto* review_card_col = new QVBoxLayout(review_card);
  auto* card_row = new QHBoxLayout();
  _launcher_status_card(review_card, card_row, ui("Проверка конфига", "Configuration review"), validation_summary_var,
                        ui("Сводка по невалидным и рискованным настройкам перед запуском бота.",
                           "Summary of invalid and risky settings before the bot is started."));
  review_card_col->addLayout(card_row);
  review_card_col->addWidget(wrapped_label(ui("Если есть ошибки, сохранение конфига блокируется. Если есть предупреждения, "
                                        "проверьте риск, ML и AI Guard перед запуском.",
                                        "If errors exist, saving stays blocked. If warnings exist, review risk, ML, and "
                                        "AI Guard settings before starting the bot."),
                                     review_card));

  // 9. Runtime state.
  auto* runtime = box(ui("Быстрый доступ к runtime state", "Runtime state quick access"));
  auto* runtime_col = new QVBoxLayout(runtime);
  buttons(runtime, runtime_col,
          {{"Открыть state AutoTuner", "Open AutoTuner state", [this] { open_autotuner_state(); }},
           {"Открыть графики сделок", "Open trade charts", [this] { open_trade_charts(); }},
           {"Открыть историю сделок", "Open trade history", [this] { open_trade_history(); }}});
  column->addStretch(1);
}

}  // namespace qb::launcher
