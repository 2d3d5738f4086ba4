// The window frame: header, notebook with lazily built tabs in scrollable areas, footer, styles, logo.
#include "launcher/launcher_window.hpp"

#include "launcher/launcher_window_parts.hpp"
#include "runtime/i18n.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {

QFont ui_font(int points, bool bold = false) {
  QFont f("Segoe UI");
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// Width of a button given in characters, as the toolkit counts them.
int char_width(const QWidget* w, int chars) { return QFontMetrics(w->font()).horizontalAdvance('0') * chars + 16; }

bool is_form_tab(const std::string& key) {
  for (const auto& t : FORM_TABS())
    if (t == key) return true;
  return false;
}

}  // namespace

void QuorvelLauncher::_launcher_configure_ui_styles_v1() {
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  }
  // Named styles: small card buttons, warning and error lines under the fields.
  container_->setStyleSheet(
      "QPushButton[launcherStyle=\"default\"] { padding: 4px 8px; font-family: 'Segoe UI'; font-size: 9pt; }"
      "QLabel[launcherStyle=\"warning\"] { color: #92400e; }"
      "QLabel[launcherStyle=\"error\"] { color: #b91c1c; }");
}

std::string QuorvelLauncher::_launcher_toggle_text_v2(bool on) const {
  return on ? _ui("Включено", "Enabled") : _ui("Выключено", "Disabled");
}

void QuorvelLauncher::_launcher_apply_toggle_button_v2(QPushButton* button, bool on) const {
  const char* bg = on ? "#15803d" : "#b91c1c";
  const char* active = on ? "#166534" : "#991b1b";
  button->setText(QString::fromStdString(_launcher_toggle_text_v2(on)));
  button->setStyleSheet(QString("QPushButton { background: %1; color: #ffffff; border: 2px outset %1;"
                                " font-family: 'Segoe UI'; font-size: 8pt; font-weight: bold; padding: 2px 6px; }"
                                "QPushButton:hover { border-style: ridge; }"
                                "QPushButton:pressed { background: %2; color: #ffffff; }")
                            .arg(bg, active));
}

void QuorvelLauncher::_load_logo_assets() {
  const fs::path name = fs::path("nimbrel_design_package") / "iconlx2.png";
  std::vector<fs::path> candidates = {paths().app_dir / name, paths().app_dir / "_internal" / name,
                                      paths().app_dir / "payload" / "_internal" / name};
  if (QCoreApplication::instance())
    candidates.push_back(fs::path(QCoreApplication::applicationDirPath().toStdString()) / name);
  std::error_code ec;
  for (const auto& c : candidates) {
    if (!fs::is_regular_file(c, ec)) continue;
    QPixmap full;
    if (!full.load(QString::fromStdString(c.string()))) {
      log()->warn("launcher logo load failed path={} err={}", c.string(), "not a readable image");
      return;
    }
    logo_image_full = full;
    setWindowIcon(QIcon(full));
    QApplication::setWindowIcon(QIcon(full));
    const int factor = std::max(1, static_cast<int>(std::nearbyint(std::max(1, full.width()) / 112.0)));
    logo_image_header = full.scaled(std::max(1, full.width() / factor), std::max(1, full.height() / factor),
                                    Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return;
  }
}

std::string QuorvelLauncher::_current_tab_key() const {
  if (!notebook || notebook->count() == 0) return {};
  const int i = notebook->currentIndex();
  if (i < 0 || i >= static_cast<int>(tab_order.size())) return {};
  return tab_order[static_cast<std::size_t>(i)];
}

std::vector<std::pair<std::string, std::string>> QuorvelLauncher::_launcher_tab_definitions_v1() {
  const std::vector<std::pair<std::string, std::string>> all = {
      {"overview", _ui("Обзор", "Overview")},         {"main", _ui("Основные", "Main")},
      {"strategy", _ui("Стратегия", "Strategy")},     {"risk", _ui("Риск", "Risk")},
      {"filters", _ui("Фильтры", "Filters")},         {"ai_ml", "AI / ML"},
      {"position", _ui("Позиция", "Position")},       {"integrations", _ui("Интеграции", "Integrations")},
      {"advanced", _ui("Дополнительно", "Advanced")},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : all)
    if (!is_form_tab(t.first) || !_visible_specs_for_tab(t.first).empty()) out.push_back(t);
  return out;
}

void QuorvelLauncher::_build_ui() {
  const std::string remembered = _current_tab_key();
  _ensure_mode_state();

  // Every widget of the previous build goes; deleted later, since a handler of one may be running.
  if (_tooltip_controller) _tooltip_controller->hide();
  if (container_) {
    container_->hide();
    container_->setParent(nullptr);
    container_->deleteLater();
    container_ = nullptr;
  }
  binding_order.clear();
  field_bindings.clear();
  action_buttons.clear();
  _built_tabs.clear();
  _tab_form_meta.clear();
  tab_frames.clear();
  tab_order.clear();
  tab_scroll_areas.clear();
  header_language_combo = header_mode_combo = nullptr;
  unsaved_label = footer_status_label = nullptr;
  preview_widget = nullptr;
  notebook = nullptr;
  preview_timer_->stop();

  suspend_dirty = true;
  container_ = new QWidget(this);
  _launcher_configure_ui_styles_v1();
  root_layout_->addWidget(container_);
  auto* grid = new QVBoxLayout(container_);
  grid->setContentsMargins(14, 14, 14, 14);
  grid->setSpacing(0);

  auto* header = new QWidget(container_);
  auto* body = new QWidget(container_);
  auto* footer = new QWidget(container_);
  grid->addWidget(header);
  grid->addSpacing(10);
  grid->addWidget(body, 1);
  grid->addSpacing(10);
  grid->addWidget(footer);
  _build_header(header);
  _build_footer(footer);

  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  notebook = new QTabWidget(body);
  body_layout->addWidget(notebook);
  for (const auto& [key, title] : _launcher_tab_definitions_v1()) {
    auto* page = new QWidget(notebook);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(14, 14, 14, 14);
    notebook->addTab(page, QString::fromStdString(title));
    tab_frames[key] = page;
    tab_order.push_back(key);
  }
  int target = 0;
  for (std::size_t i = 0; i < tab_order.size(); ++i)
    if (tab_order[i] == remembered) target = static_cast<int>(i);
  QObject::connect(notebook, &QTabWidget::currentChanged, this, [this](int i) { _on_notebook_tab_changed(i); });
  notebook->setCurrentIndex(target);
  if (!tab_order.empty()) _build_tab_content(tab_order[static_cast<std::size_t>(target)]);
  suspend_dirty = false;

  const std::string status = bottom_status_var->text();
  _set_unsaved(unsaved_changes, status.empty() ? _ui("Готово", "Ready") : status);
  _launcher_register_runtime_bindings_v2();
  refresh_dirty_state();
}

void QuorvelLauncher::_on_notebook_tab_changed(int index) {
  if (index < 0 || index >= static_cast<int>(tab_order.size())) return;
  _build_tab_content(tab_order[static_cast<std::size_t>(index)]);
}

void QuorvelLauncher::_build_tab_content(const std::string& key) {
  if (key.empty() || _built_tabs.count(key)) return;
  auto it = tab_frames.find(key);
  if (it == tab_frames.end()) return;
  const bool was_suspended = suspend_dirty;
  suspend_dirty = true;
  QWidget* inner = nullptr;
  _launcher_make_scrollable_frame_v2(it->second, key, &inner);
  if (key == "overview") _build_overview_tab(inner);
  else if (is_form_tab(key)) _build_form_tab(inner, key);
  else if (key == "integrations") _build_integrations_tab(inner);
  else if (key == "advanced") _build_advanced_tab(inner);
  _built_tabs.insert(key);
  suspend_dirty = was_suspended;
  if (key == "advanced") _refresh_preview();
}

QScrollArea* QuorvelLauncher::_launcher_make_scrollable_frame_v2(QWidget* parent, const std::string& key,
                                                                QWidget** inner) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);  // the inner frame is as wide as the area: content scrolls vertically
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(area);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(Qt::AlignTop);
  area->setWidget(content);
  parent->layout()->addWidget(area);
  tab_scroll_areas[key] = area;
  wheel_router_->add_area(area);
  *inner = content;
  return area;
}

void QuorvelLauncher::_build_header(QWidget* parent) {
  auto* row = new QHBoxLayout(parent);
  row->setContentsMargins(0, 0, 0, 0);

  auto* left = new QWidget(parent);
  auto* left_row = new QHBoxLayout(left);
  left_row->setContentsMargins(0, 0, 0, 0);
  if (!logo_image_header.isNull()) {
    auto* logo = new QLabel(left);
    logo->setPixmap(logo_image_header);
    logo->setContentsMargins(0, 2, 8, 2);
    left_row->addWidget(logo, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  auto* title = new QLabel("Nimbrel Trading Launcher", left);
  title->setFont(ui_font(19, true));
  texts->addWidget(title);
  auto* subtitle = new QLabel(ui("Панель управления конфигом, подключениями и запуском бота.",
                                 "Control panel for config, connectivity, and bot runtime."),
                              left);
  texts->addSpacing(4);
  texts->addWidget(subtitle);
  auto* mode_line = new QLabel(left);
  mode_line->setFont(ui_font(10));
  header_mode_status_var->bind(mode_line);
  texts->addSpacing(4);
  texts->addWidget(mode_line);
  _launcher_update_header_mode_text_v1();

  auto* links = new QHBoxLayout();
  links->setSpacing(0);
  auto* support = new QLabel(ui("Поддержка:", "Support:"), left);
  support->setFont(ui_font(9, true));
  links->addWidget(support);
  links->addSpacing(8);
  const QString site = LAUNCHER_WEBSITE_URL;
  links->addWidget(new LinkLabel(QUrl(site).host(), [this, site] { _launcher_open_external_url_v1(site); }, left));
  links->addSpacing(4);
  links->addWidget(new QLabel("  |  ", left));
  links->addSpacing(4);
  links->addWidget(new LinkLabel(ui("Telegram RU", "Telegram EN"),
                                 [this] { _launcher_open_external_url_v1(_launcher_telegram_channel_url_v1()); }, left));
  links->addStretch(1);
  texts->addSpacing(6);
  texts->addLayout(links);
  left_row->addLayout(texts, 1);
  row->addWidget(left, 1);

  auto* right = new QWidget(parent);
  auto* right_col = new QVBoxLayout(right);
  right_col->setContentsMargins(0, 0, 0, 0);
  right_col->setSpacing(0);
  right_col->addWidget(new QLabel(ui("Язык launcher:", "Launcher language:"), right), 0, Qt::AlignRight);

  header_language_map.clear();
  header_language_combo = new QComboBox(right);
  header_language_combo->setMinimumWidth(char_width(header_language_combo, 22));
  const std::string config_language = get_ui_language(&current_config);
  const std::string configured = get_ui_language_setting(&current_config);
  int selected = 0;
  for (const char* setting : {"auto", "ru", "en"}) {
    const QString text = QString::fromStdString(language_setting_name(setting, config_language, active_language));
    header_language_map[text] = setting;
    if (configured == setting) selected = header_language_combo->count();
    header_language_combo->addItem(text);
  }
  header_language_combo->setCurrentIndex(selected);
  QObject::connect(header_language_combo, &QComboBox::activated, this,
                   [this](int i) { _on_header_language_changed(i); });
  right_col->addSpacing(4);
  right_col->addWidget(header_language_combo, 0, Qt::AlignRight);
  right_col->addSpacing(8);

  right_col->addWidget(new QLabel(ui("Режим параметров:", "Settings mode:"), right), 0, Qt::AlignRight);
  header_mode_map.clear();
  header_mode_combo = new QComboBox(right);
  header_mode_combo->setMinimumWidth(char_width(header_mode_combo, 22));
  for (const char* mode : {"basic", "expert"}) {
    const QString text = QString::fromStdString(_launcher_mode_name_v1(mode));
    header_mode_map[text] = mode;
    header_mode_combo->addItem(text);
  }
  header_mode_combo->setCurrentIndex(ui_mode == "expert" ? 1 : 0);
  QObject::connect(header_mode_combo, &QComboBox::activated, this, [this](int i) { _on_mode_changed(i); });
  right_col->addSpacing(4);
  right_col->addWidget(header_mode_combo, 0, Qt::AlignRight);
  right_col->addSpacing(8);

  unsaved_label = new QLabel(right);
  unsaved_label->setStyleSheet(QString("QLabel { color: %1; }").arg(_dirty_state_colour()));
  unsaved_var->bind(unsaved_label);
  right_col->addWidget(unsaved_label, 0, Qt::AlignRight);
  row->addWidget(right, 0, Qt::AlignTop | Qt::AlignRight);
}

void QuorvelLauncher::_build_footer(QWidget* parent) {
  auto* outer_layout = new QVBoxLayout(parent);
  outer_layout->setContentsMargins(0, 4, 0, 0);
  auto* outer = new QFrame(parent);
  outer->setObjectName("footerOuter");
  outer->setStyleSheet("QFrame#footerOuter { background: #d1d5db; border: 1px solid #d1d5db; }");
  outer_layout->addWidget(outer);
  auto* outer_box = new QVBoxLayout(outer);
  outer_box->setContentsMargins(1, 1, 1, 1);
  auto* band = new QFrame(outer);
  band->setObjectName("footerBand");
  band->setStyleSheet("QFrame#footerBand { background: #f3f4f6; }");
  outer_box->addWidget(band);
  auto* col = new QVBoxLayout(band);
  col->setContentsMargins(10, 8, 10, 8);
  col->setSpacing(0);

  footer_status_label = new QLabel(band);
  footer_status_label->setWordWrap(true);
  footer_status_label->setMaximumWidth(1120);
  footer_status_label->setFont(ui_font(9));
  footer_status_label->setStyleSheet("QLabel { color: #111827; background: #f3f4f6; }");
  footer_status_var->bind(footer_status_label);
  // Left-aligned and as wide as the band allows up to 1120 px, where it wraps; an aligned item would
  // shrink to the label's narrow word-wrap size hint.
  footer_status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* status_row = new QHBoxLayout();
  status_row->setContentsMargins(0, 0, 0, 0);
  status_row->addWidget(footer_status_label, 1);
  status_row->addStretch(0);
  col->addLayout(status_row);

  // Exactly one watcher recomputes the compact line.
  if (footer_watch_id_) bottom_status_var->unwatch(footer_watch_id_);
  footer_status_var->set(_launcher_compact_status_text_v2(active_language, bottom_status_var->text()));
  footer_watch_id_ = bottom_status_var->watch(this, [this](const QString& v) {
    footer_status_var->set(_launcher_compact_status_text_v2(active_language, v.toStdString()));
  });

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  buttons->addStretch(1);
  struct Action {
    const char* key;
    const char* ru;
    const char* en;
    int width;
    std::function<void()> fn;
  };
  const Action actions[] = {
      {"load", "Загрузить", "Load", 11, [this] { _load_config_from_dialog(); }},
      {"save", "Сохранить", "Save", 11, [this] { _save_config(); }},
      {"reload", "Перечитать", "Reload", 12, [this] { _reload_config_from_disk(); }},
      {"start", "Старт", "Start", 10, [this] { start_bot(); }},
      {"stop", "Стоп", "Stop", 10, [this] { stop_bot(); }},
      {"diagnostics", "Диагностика", "Diagnostics", 13, [this] { send_diagnostics(); }},
      {"support", "В поддержку", "Send to Support", 16, [this] { send_to_support(); }},
      {"logs", "Логи", "Logs", 9, [this] { open_logs(); }},
  };
  for (const Action& a : actions) {
    auto* b = new QPushButton(ui(a.ru, a.en), band);
    b->setMinimumWidth(char_width(b, a.width));
    QObject::connect(b, &QPushButton::clicked, this, a.fn);
    buttons->addWidget(b);
    action_buttons[a.key] = b;
  }
  _launcher_apply_busy_buttons(bot_running_shown);
  col->addSpacing(8);
  col->addLayout(buttons);
}

}  // namespace qb::launcher
