#include "launcher/launcher_window_parts.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace qb::launcher {

// ---- delayed tooltip ----

LauncherDelayedTooltip::LauncherDelayedTooltip(QWidget* root, int wait_ms) : root_(root) {
  timer_.setSingleShot(true);
  timer_.setInterval(wait_ms);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { show_now(); });
}

LauncherDelayedTooltip::~LauncherDelayedTooltip() { hide(); }

void LauncherDelayedTooltip::bind(QWidget* widget, const QString& text) {
  if (!widget || text.isEmpty()) return;
  if (!texts_.count(widget)) {
    widget->installEventFilter(this);
    QObject::connect(widget, &QObject::destroyed, this, [this](QObject* gone) { texts_.erase(gone); });
  }
  texts_[widget] = text;
}

bool LauncherDelayedTooltip::eventFilter(QObject* watched, QEvent* event) {
  auto it = texts_.find(watched);
  if (it != texts_.end()) {
    switch (event->type()) {
      case QEvent::Enter: schedule(static_cast<QWidget*>(watched), it->second); break;
      case QEvent::Leave:
      case QEvent::MouseButtonPress: hide(); break;
      default: break;
    }
  }
  return false;
}

void LauncherDelayedTooltip::schedule(QWidget* widget, const QString& text) {
  hide();
  target_ = widget;
  text_ = text;
  timer_.start();
}

void LauncherDelayedTooltip::hide() {
  timer_.stop();
  if (tip_) {
    tip_->hide();
    tip_->deleteLater();
    tip_ = nullptr;
  }
}

void LauncherDelayedTooltip::show_now() {
  timer_.stop();
  if (!target_ || text_.isEmpty()) return;
  const QPoint origin = target_->mapToGlobal(QPoint(0, 0));
  auto* tip = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  tip->setWordWrap(true);
  tip->setMaximumWidth(460 + 24);
  tip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  tip->setStyleSheet(
      "QLabel { background: #111827; color: #f8fafc; padding: 10px 12px; border: 1px solid #111827;"
      " font-family: 'Segoe UI'; font-size: 9pt; }");
  if (root_) tip->setWindowIcon(root_->windowIcon());
  tip->adjustSize();
  tip->move(origin.x() + 18, origin.y() + target_->height() + 12);
  tip->show();
  tip_ = tip;
}

// ---- wheel routing ----

void WheelRouter::add_area(QScrollArea* area) {
  areas_.insert(area);
  active_ = area;
  QWidget* key = area;
  QObject::connect(area, &QObject::destroyed, this, [this, key] { areas_.erase(key); });
}

QScrollArea* WheelRouter::area_of(QWidget* w) const {
  for (QWidget* p = w; p; p = p->parentWidget())
    if (areas_.count(p)) return static_cast<QScrollArea*>(p);
  return nullptr;
}

bool WheelRouter::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::Wheel && type != QEvent::Enter && type != QEvent::MouseButtonPress) return false;
  if (!watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (!window_ || widget->window() != window_) return false;
  QScrollArea* area = area_of(widget);
  if (type != QEvent::Wheel) {
    if (area) active_ = area;
    return false;
  }
  const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
  if (delta == 0) return false;
  if (!area) area = active_;
  if (!area) return false;
  active_ = area;
  area->verticalScrollBar()->triggerAction(delta > 0 ? QAbstractSlider::SliderSingleStepSub
                                                     : QAbstractSlider::SliderSingleStepAdd);
  return true;
}

// ---- link label ----

LinkLabel::LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent)
    : QLabel(text, parent), on_click_(std::move(on_click)) {
  setCursor(Qt::PointingHandCursor);
  setStyleSheet("QLabel { color: #1d4ed8; font-family: 'Segoe UI'; font-size: 9pt; }");
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && on_click_) on_click_();
  QLabel::mousePressEvent(event);
}

void LinkLabel::enterEvent(QEnterEvent* event) {
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent* event) {
  QFont f = font();
  f.setUnderline(false);
  setFont(f);
  QLabel::leaveEvent(event);
}

}  // namespace qb::launcher
