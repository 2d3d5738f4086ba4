#pragma once
// Helper widgets and objects of the launcher window, shared by its source files.
#include "launcher/text_var.hpp"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>

#include <functional>
#include <map>
#include <set>

namespace qb::launcher {

// A word-wrapped label whose minimum height is the height of all its lines at its current width,
// so a layout that does not ask for height-for-width (a scroll area's page) never clips a line.
class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(QWidget* parent = nullptr) : QLabel(parent) { setWordWrap(true); }
  WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }
  QSize minimumSizeHint() const override {
    QSize s = QLabel::minimumSizeHint();
    if (wordWrap() && width() > 0) s.setHeight(std::max(s.height(), heightForWidth(width())));
    return s;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
  }
};

// A word-wrapped label with a fixed text, at most `width` pixels wide when given.
inline QLabel* wrapped_label(const QString& text, QWidget* parent, int width = 0) {
  auto* l = new WrappingLabel(text, parent);
  l->setWordWrap(true);
  if (width > 0) l->setMaximumWidth(width);
  return l;
}
// A word-wrapped label that follows a text variable.
inline QLabel* bound_label(const TextVarPtr& var, QWidget* parent, int width = 0, bool bold = false) {
  auto* l = new WrappingLabel(parent);
  l->setWordWrap(true);
  if (width > 0) l->setMaximumWidth(width);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  var->bind(l);
  return l;
}

// One delayed tooltip per window: shown `wait_ms` after the pointer rests on a bound widget,
// hidden when the pointer leaves it or a button is pressed on it.
class LauncherDelayedTooltip : public QObject {
 public:
  LauncherDelayedTooltip(QWidget* root, int wait_ms);
  ~LauncherDelayedTooltip() override;
  void bind(QWidget* widget, const QString& text);
  void hide();
  // The open tooltip window, if any (tests read it).
  QLabel* tooltip_window() const { return tip_; }
  void show_now();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule(QWidget* widget, const QString& text);

  QPointer<QWidget> root_;
  QTimer timer_;
  QPointer<QWidget> target_;
  QString text_;
  QPointer<QLabel> tip_;
  std::map<QObject*, QString> texts_;
};

// Wheel turns anywhere in the window scroll the tab area under the pointer, or the one the
// pointer last entered or clicked; controls inside a tab never take the wheel.
class WheelRouter : public QObject {
 public:
  explicit WheelRouter(QWidget* window) : window_(window) {}
  void add_area(QScrollArea* area);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QScrollArea* area_of(QWidget* w) const;

  QPointer<QWidget> window_;
  std::set<QWidget*> areas_;
  QPointer<QScrollArea> active_;
};

// Calls `fn` for every event of the watched object; true from `fn` consumes the event.
class EventHook : public QObject {
 public:
  EventHook(QObject* watched, std::function<bool(QEvent*)> fn) : QObject(watched), fn_(std::move(fn)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override { return fn_(event); }

 private:
  std::function<bool(QEvent*)> fn_;
};

// A label that reads like a link: blue, underlined under the pointer, a hand cursor, a click action.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::function<void()> on_click_;
};

}  // namespace qb::launcher
