// The form tabs: sections of field cards built from the catalogue, their bindings, the change and
// commit reactions, and validation with warnings and the summary.
#include "launcher/launcher_window.hpp"

#include "launcher/field_validation.hpp"
#include "launcher/field_values.hpp"
#include "launcher/launcher_window_parts.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace qb::launcher {
namespace {

QFont sized_font(int points, bool bold = false, bool italic = false) {
  QFont f("Segoe UI");
  f.setPointSize(points);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}



}  // namespace

// Builds a fresh list on each call from the language and the current configuration. Code that
// keeps pointers into it must hold the returned vector, as _build_form_tab does.
std::vector<FieldSpec> QuorvelLauncher::_field_specs() {
  return field_specs(active_language, current_config, [this] { return _voice_choices(); });
}

Json QuorvelLauncher::_format_config_value(const FieldSpec& field_spec) const {
  return format_config_value(field_spec, current_config);
}

// Null means the field has no card at present, and callers use that as the test. The pointer is
// not owned by the caller: binding_order owns the object.
QuorvelLauncher::FieldBinding* QuorvelLauncher::binding(const std::string& path) {
  auto it = field_bindings.find(path);
  return it == field_bindings.end() ? nullptr : it->second;
}

// The type of the result follows the widget: a bool for a toggle, the stored value for a choice,
// an integer for the slider and trimmed text for an entry.
Json QuorvelLauncher::binding_raw_value(const FieldBinding& b) const {
  switch (b.field_spec.kind) {
    case FieldKind::boolean: return b.toggle_state;
    case FieldKind::choice: {
      const std::string label = static_cast<QComboBox*>(b.widget)->currentText().toStdString();
      auto it = b.display_to_value.find(label);
      // A label that is not in the map is returned as it stands.
      return it == b.display_to_value.end() ? label : it->second;
    }
    default:
      // Only the slider and the entry reach this branch, so whatever is not a slider can be cast
      // to QLineEdit. A new widget type needs its own case here.
      if (auto* slider = dynamic_cast<QSlider*>(b.widget)) return slider->value();
      return text::trim(static_cast<QLineEdit*>(b.widget)->text().toStdString());
  }
}

// Decides whether a card may write its key. An absent key shown as "5" stays absent while the
// entry reads "5"; typing "6" makes it count. A key already in the configuration always counts.
bool QuorvelLauncher::binding_writes(const FieldBinding& b, const Json& config) const {
  return deep_find(config, b.field_spec.path) != nullptr || binding_raw_value(b) != b.shown_at_build;
}

// ---- building ----

void QuorvelLauncher::_build_form_tab(QWidget* parent, const std::string& tab) {
  // groups below keeps pointers into this vector, so nothing may be added to it once grouping has
  // begun.
  std::vector<FieldSpec> rows;
  for (auto& s : _field_specs())
    if (s.tab == tab) rows.push_back(std::move(s));

  auto* column = static_cast<QVBoxLayout*>(parent->layout());
  FormRecord& form = _tab_form_meta[tab];
  // Drops the sections and fields recorded by an earlier build of the same tab, so the record
  // describes only the widgets made now.
  form = FormRecord{};
  form.layout = column;
  auto* intro = new WrappingLabel(parent);
  intro->setMaximumWidth(980);
  form.intro_var->bind(intro);
  column->addWidget(intro);
  column->addSpacing(10);

  // The map sorts by title, so the order in which sections first occur in the catalogue is kept
  // apart and drives the layout.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const FieldSpec*>> groups;
  for (const auto& r : rows) {
    if (!groups.count(r.section)) order.push_back(r.section);
    groups[r.section].push_back(&r);
  }

  for (const std::string& title : order) {
    const auto& specs = groups[title];
    auto* box = new QGroupBox(qs(title), parent);
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(10, 10, 10, 10);

    SectionRecord& section = form.sections[title];
    section.frame = box;
    // Four fields or more make two columns: three fields stand in one column, five fill three rows
    // of two.
    section.columns = specs.size() >= 4 ? 2 : 1;
    form.section_order.push_back(title);

    auto* head = new QHBoxLayout();
    auto* count = new QLabel(box);
    count->setFont(sized_font(9, false, true));
    section.count_var->bind(count);
    head->addWidget(count, 1);
    auto* restore = new QPushButton(ui("Сбросить раздел", "Restore section defaults"), box);
    // tab and title are captured by value because the button is clicked long after this function
    // has returned.
    QObject::connect(restore, &QPushButton::clicked, this, [this, tab, title] { restore_section_defaults(tab, title); });
    head->addWidget(restore);
    box_layout->addLayout(head);
    box_layout->addSpacing(8);

    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    for (int c = 0; c < section.columns; ++c) grid->setColumnStretch(c, 1);
    box_layout->addLayout(grid);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto* holder = new QWidget(box);
      auto* holder_layout = new QVBoxLayout(holder);
      holder_layout->setContentsMargins(6, 6, 6, 6);
      // Cells fill row by row: with two columns, index 3 lands in row 1, column 1.
      grid->addWidget(holder, static_cast<int>(i) / section.columns, static_cast<int>(i) % section.columns);
      _build_compact_field_card(holder, *specs[i], section.columns == 1);
      section.paths.push_back(specs[i]->path);
      form.fields[specs[i]->path] = FieldRecord{holder, *specs[i], title};
    }
    column->addWidget(box);
    column->addSpacing(12);
  }
  column->addStretch(1);
  // Runs last because it works on the tab's records, which are complete only after the loop.
  _launcher_refresh_form_tab_visibility_v1(tab);
}

void QuorvelLauncher::_build_compact_field_card(QWidget* parent, const FieldSpec& field_spec, bool wide) {
  // The binding lives on the heap, so the reference b and the raw pointer taken later stay valid
  // when ownership moves into binding_order.
  auto owned = std::make_unique<FieldBinding>();
  FieldBinding& b = *owned;
  b.field_spec = field_spec;
  // The handlers capture this copy and look the binding up when they fire, so they hold no pointer
  // to a binding that may be gone by then.
  const std::string path = field_spec.path;

  auto* card = new QFrame(parent);
  card->setObjectName("fieldCard");
  card->setFrameShape(QFrame::StyledPanel);
  parent->layout()->addWidget(card);
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(10, 8, 10, 8);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(0, 1);

  auto* title = new WrappingLabel(qs(field_spec.label), card);
  title->setFont(sized_font(9, true));
  grid->addWidget(title, 0, 0);
  const std::string summary = _launcher_short_help_v1(field_spec);
  if (!summary.empty()) {
    auto* s = new WrappingLabel(qs(summary), card);
    s->setMaximumWidth(wide ? 560 : 320);
    s->setContentsMargins(0, 3, 0, 0);
    grid->addWidget(s, 1, 0);
  }

  auto* strip = new QWidget(card);
  auto* strip_layout = new QHBoxLayout(strip);
  strip_layout->setContentsMargins(0, 0, 0, 0);
  strip_layout->setSpacing(6);
  // The strip spans rows 0 and 1 beside the title and help text. Rows 2 and 3 are left for the
  // warning and the error across both columns.
  grid->addWidget(strip, 0, 1, 2, 1, Qt::AlignTop | Qt::AlignRight);

  const Json d = _format_config_value(field_spec);
  const bool volume = path == "voice.volume";
  if (field_spec.kind == FieldKind::boolean) {
    b.toggle_state = py_truthy(d);
    auto* button = new QPushButton(strip);
    button->setMinimumWidth(QFontMetrics(sized_font(8, true)).horizontalAdvance('0') * 9 + 12);
    button->setCursor(Qt::PointingHandCursor);
    // Clicking the toggle does not take the keyboard focus from an entry that is being edited.
    button->setFocusPolicy(Qt::NoFocus);
    _launcher_apply_toggle_button_v2(button, b.toggle_state);
    QObject::connect(button, &QPushButton::clicked, this, [this, path, button] {
      FieldBinding* fb = binding(path);
      if (!fb) return;
      // The state flips before the reactions run, because validation reads toggle_state through
      // binding_raw_value.
      fb->toggle_state = !fb->toggle_state;
      _launcher_apply_toggle_button_v2(button, fb->toggle_state);
      _launcher_on_field_change_v5(path);
      _launcher_on_field_commit(path);
    });
    b.widget = button;
    strip_layout->addWidget(button);
  } else if (field_spec.kind == FieldKind::choice) {
    const std::string dv = value_text(d);
    for (const auto& c : field_spec.choice_list()) b.options.push_back(c);
    bool known = false;
    for (const auto& c : b.options) known = known || c.first == dv;
    // A stored value the catalogue does not list is put first with itself as its label. Otherwise
    // the combo box would show some other option in its place.
    if (!known) b.options.insert(b.options.begin(), Choice{dv, dv});
    for (const auto& [value, shown] : b.options) {
      // emplace keeps the first entry for a repeated key, so with two equal labels the earlier
      // option's value is used.
      b.display_to_value.emplace(shown, value);
      b.value_to_display.emplace(value, shown);
    }
    auto* combo = new QComboBox(strip);
    combo->setMinimumWidth(QFontMetrics(combo->font()).horizontalAdvance('0') * 16 + 24);
    for (const auto& c : b.options) combo->addItem(qs(c.second));
    auto shown = b.value_to_display.find(dv);
    combo->setCurrentText(qs(shown == b.value_to_display.end() ? dv : shown->second));
    // Connected after the items and the selection are in place, so building the card does not
    // count as an edit. This signal also fires when code changes the selection, while activated
    // below fires only for the user.
    QObject::connect(combo, &QComboBox::currentIndexChanged, this, [this, path] { _launcher_on_field_change_v5(path); });
    QObject::connect(combo, &QComboBox::activated, this, [this, path] { _launcher_on_field_commit(path); });
    b.widget = combo;
    strip_layout->addWidget(combo);
  } else if (volume) {
    auto* box = new QFrame(strip);
    box->setObjectName("volumeBox");
    box->setStyleSheet("QFrame#volumeBox { background: #dbeafe; border: 1px solid #60a5fa; }");
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(8, 4, 8, 4);
    auto* caption = new QLabel(ui("Громкость", "Volume"), box);
    caption->setFont(sized_font(8, true));
    caption->setStyleSheet("QLabel { color: #1d4ed8; background: transparent; }");
    box_layout->addWidget(caption);
    auto* row = new QHBoxLayout();
    auto* slider = new QSlider(Qt::Horizontal, box);
    slider->setRange(1, 100);
    slider->setSingleStep(1);
    slider->setFixedWidth(172);
    const auto n = numeric_value(d);
    // An absent number, NaN or 0 starts at 100. NaN is tested before lround, which has no defined
    // result for it. Others are rounded and clamped: 0.3 becomes 1 and 150 becomes 100.
    int start = (!n || std::isnan(*n) || *n == 0) ? 100 : static_cast<int>(std::lround(*n));
    slider->setValue(std::clamp(start, 1, 100));
    auto* pct = new QLabel(box);
    pct->setFont(sized_font(9, true));
    pct->setStyleSheet("QLabel { color: #1d4ed8; background: transparent; }");
    pct->setMinimumWidth(QFontMetrics(pct->font()).horizontalAdvance('0') * 5);
    pct->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pct->setText(QString::number(slider->value()) + "%");
    // While the handle is dragged only the percentage follows. Change and commit wait for the
    // release, so one drag is one edit.
    QObject::connect(slider, &QSlider::valueChanged, pct,
                     [pct](int v) { pct->setText(QString::number(std::clamp(v, 1, 100)) + "%"); });
    QObject::connect(slider, &QSlider::sliderReleased, this, [this, path] {
      _launcher_on_field_change_v5(path);
      _launcher_on_field_commit(path);
    });
    // Moving the slider by keyboard emits no sliderReleased, so the key release runs the same two
    // reactions.
    new EventHook(slider, [this, path](QEvent* e) {
      if (e->type() == QEvent::KeyRelease) {
        _launcher_on_field_change_v5(path);
        _launcher_on_field_commit(path);
      }
      return false;
    });
    row->addWidget(slider);
    row->addWidget(pct);
    box_layout->addLayout(row);
    b.widget = slider;
    b.volume_label = pct;
    strip_layout->addWidget(box);
  } else {
    auto* entry = new QLineEdit(strip);
    entry->setFixedWidth(QFontMetrics(entry->font()).horizontalAdvance('0') * 14 + 12);
    entry->setText(qs(value_text(d)));
    // Each keystroke runs the change reaction, which clears the old messages. Parsing waits for
    // editingFinished, when Enter is pressed or the entry loses focus.
    QObject::connect(entry, &QLineEdit::textChanged, this, [this, path] { _launcher_on_field_change_v5(path); });
    QObject::connect(entry, &QLineEdit::editingFinished, this, [this, path] { _launcher_on_field_commit(path); });
    b.widget = entry;
    strip_layout->addWidget(entry);
  }

  // The volume card gets neither a unit nor a button of its own for the default; it returns to its
  // default with its section.
  if (!volume) {
    if (path == "voice.voice_name") {
      auto* speak = new QPushButton(QString::fromUtf8("\U0001F50A"), strip);
      speak->setProperty("launcherStyle", "default");
      speak->setFixedWidth(QFontMetrics(speak->font()).horizontalAdvance('0') * 3 + 20);
      QObject::connect(speak, &QPushButton::clicked, this, [this] { _launcher_preview_voice_v5(); });
      strip_layout->addWidget(speak);
    }
    const std::string unit = field_unit(field_spec, _launcher_field_unit_v1(field_spec));
    if (!unit.empty()) {
      auto* u = new QLabel(qs(unit), strip);
      u->setFont(sized_font(9));
      strip_layout->addWidget(u);
    }
    auto* def = new QPushButton(ui("По умолчанию", "Default"), strip);
    def->setProperty("launcherStyle", "default");
    QObject::connect(def, &QPushButton::clicked, this, [this, path] { reset_field_to_default(path); });
    strip_layout->addWidget(def);
  }

  b.warning_label = new WrappingLabel(card);
  b.warning_label->setProperty("launcherStyle", "warning");
  b.warning_label->setWordWrap(true);
  b.warning_label->setContentsMargins(0, 6, 0, 0);
  // Message labels start hidden, and sync_message_label shows them once their text is not blank.
  b.warning_label->hide();
  grid->addWidget(b.warning_label, 2, 0, 1, 2);
  b.error_label = new WrappingLabel(card);
  b.error_label->setProperty("launcherStyle", "error");
  b.error_label->setWordWrap(true);
  b.error_label->setContentsMargins(0, 2, 0, 0);
  b.error_label->hide();
  grid->addWidget(b.error_label, 3, 0, 1, 2);
  b.warning_var->bind(b.warning_label);
  b.error_var->bind(b.error_label);

  FieldBinding* raw = owned.get();
  // Read back through the widget and not taken from d, so trimming and clamping apply here as they
  // will later: a stored volume of 250 is remembered as 100 and does not look like a user's
  // change.
  raw->shown_at_build = binding_raw_value(*raw);
  binding_order.push_back(std::move(owned));
  // The map must hold the binding before the warning below is set, since _update_field_warning
  // finds it by path and does nothing without it.
  field_bindings[path] = raw;

  _update_field_warning(path, stored_or_default(field_spec, current_config));
  _launcher_attach_tooltip_tree_v1(card, _launcher_full_tooltip_text_v1(field_spec));
}

// Binds the widget and its direct children, as children() goes no deeper. That list also contains
// layouts, so isWidgetType must come before the cast.
void QuorvelLauncher::_launcher_attach_tooltip_tree_v1(QWidget* widget, const std::string& text) {
  if (!_tooltip_controller || text.empty() || !widget) return;
  const QString t = qs(text);
  _tooltip_controller->bind(widget, t);
  for (QObject* child : widget->children())
    if (child->isWidgetType()) _tooltip_controller->bind(static_cast<QWidget*>(child), t);
}

// ---- change and commit ----

void QuorvelLauncher::_launcher_on_field_change_v5(const std::string& path) {
  _mark_dirty();
  FieldBinding* b = binding(path);
  if (!b) return;
  // A toggle or choice is complete as soon as it changes, so it is validated at once. Typed text
  // may be half finished and is validated on commit.
  if (b->field_spec.kind == FieldKind::boolean || b->field_spec.kind == FieldKind::choice) {
    validate_single_field(path);
    if (path == "risk_management.risk_mode") {
      try {
        // An exception from this sync is dropped so that the refresh of the risk tab is still
        // queued.
        _launcher_sync_risk_mode_ui_v1();
      } catch (const std::exception&) {
      }
      after_idle([this] { _launcher_refresh_form_tab_visibility_v1("risk"); });
    } else if (path == "strategies_config.pivot_breakout.active_tf") {
      after_idle([this] { _launcher_refresh_form_tab_visibility_v1("strategy"); });
    } else if (ends_with(path, ".entry_logic.confirm_on_retest")) {
      _launcher_sync_retest_toggle_v1(path);
    }
    return;
  }
  // The old messages belonged to the previous text, so both go while the user types, and the
  // summary is counted again without them.
  b->error_var->set(QString());
  b->warning_var->set(QString());
  sync_message_label(*b);
  _refresh_validation_summary();
}

void QuorvelLauncher::_launcher_on_field_commit(const std::string& path) { validate_single_field(path); }

// Must follow each change to a message, because setting the text does not alter visibility here.
// Text of spaces alone counts as empty and hides the label.
void QuorvelLauncher::sync_message_label(FieldBinding& b) {
  if (b.warning_label) b.warning_label->setVisible(!b.warning_var->get().trimmed().isEmpty());
  if (b.error_label) b.error_label->setVisible(!b.error_var->get().trimmed().isEmpty());
}

// An empty message clears the error, which is how a reset to the default uses it. The summary is
// not recounted here, so callers refresh it when they need to.
void QuorvelLauncher::_set_field_error(const std::string& path, const std::string& message) {
  FieldBinding* b = binding(path);
  if (!b) return;
  b->error_var->set(message);
  sync_message_label(*b);
}

// Clears errors only and leaves warnings. A save calls it first, so the marks that follow come
// from that attempt alone.
void QuorvelLauncher::_clear_field_errors() {
  for (auto& b : binding_order) {
    b->error_var->set(QString());
    sync_message_label(*b);
  }
}

// ---- validation ----

void QuorvelLauncher::_update_field_warning(const std::string& path, const Json& stored) {
  FieldBinding* b = binding(path);
  if (!b) return;
  b->warning_var->set(field_warning_text(path, stored, active_language));
  sync_message_label(*b);
}

// Returns true for a path without a card, as there is no input to reject. Otherwise it parses the
// widget's value, sets the messages and recounts the summary, but does not write to
// current_config.
bool QuorvelLauncher::validate_single_field(const std::string& path) {
  FieldBinding* b = binding(path);
  if (!b) return true;
  const ParseResult r = parse_field_value(b->field_spec, binding_raw_value(*b), active_language);
  b->error_var->set(r.ok ? std::string() : r.error);
  if (r.ok) _update_field_warning(path, r.value);
  else b->warning_var->set(QString());
  sync_message_label(*b);
  _refresh_validation_summary();
  return r.ok;
}

// Created on first use and then kept, so labels bound to the variable stay connected.
void QuorvelLauncher::_ensure_feedback_state() {
  if (!validation_summary_var) validation_summary_var = make_var(QString::fromStdString(initial_validation_summary(active_language)));
}

void QuorvelLauncher::_refresh_validation_summary() {
  _ensure_feedback_state();
  int errors = 0, warnings = 0;
  for (const auto& b : binding_order) {
    // Uses the same trimmed test as the label visibility, so the counts match what the cards
    // report: two rejected fields and one with a warning give 2 and 1.
    if (!b->error_var->get().trimmed().isEmpty()) ++errors;
    if (!b->warning_var->get().trimmed().isEmpty()) ++warnings;
  }
  validation_summary_var->set(validation_summary_text(errors, warnings, active_language));
}

}  // namespace qb::launcher
