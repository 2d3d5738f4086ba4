#pragma once
// An observable text: labels show it and watchers hear every write, like a toolkit text variable.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace qb::launcher {

class TextVar {
 public:
  explicit TextVar(QString initial = QString()) : value_(std::move(initial)) {}

  const QString& get() const { return value_; }
  std::string text() const { return value_.toStdString(); }

  // Stores the text and tells every live watcher, also when the text did not change.
  void set(const QString& value) {
    value_ = value;
    auto watchers = watchers_;  // a watcher may add or remove watchers
    for (const auto& w : watchers)
      if (w.guard) w.fn(value_);
    std::erase_if(watchers_, [](const Watcher& w) { return !w.guard; });
  }
  void set(const std::string& value) { set(QString::fromStdString(value)); }

  // Calls `fn` on each write while `guard` lives; returns an id for unwatch.
  int watch(QObject* guard, std::function<void(const QString&)> fn) {
    watchers_.push_back({next_id_, QPointer<QObject>(guard), std::move(fn)});
    return next_id_++;
  }
  void unwatch(int id) {
    std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
  }
  // The label shows the text now and after each write.
  void bind(QLabel* label) {
    label->setText(value_);
    watch(label, [label](const QString& v) { label->setText(v); });
  }

 private:
  struct Watcher {
    int id;
    QPointer<QObject> guard;
    std::function<void(const QString&)> fn;
  };
  QString value_;
  std::vector<Watcher> watchers_;
  int next_id_ = 1;
};

using TextVarPtr = std::shared_ptr<TextVar>;
inline TextVarPtr make_var(QString initial = QString()) { return std::make_shared<TextVar>(std::move(initial)); }

}  // namespace qb::launcher
