#pragma once
// Message boxes, file dialogs and the desktop's open action, behind one interface so that tests
// answer them instead of a user.
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

class QDialog;
class QWidget;

namespace qb::launcher {

class DialogService {
 public:
  enum class Answer { yes, no, cancel };

  virtual ~DialogService() = default;

  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  // Yes / No; dismissing the box is No.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // Yes / No / Cancel; dismissing the box is Cancel.
  virtual Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) = 0;
  // A file to open; nullopt when cancelled. `filters` in the form "Name (*.a *.b);;Other (*.*)".
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters) = 0;
  // Hands a web address or a local file or folder to the desktop; false when that failed.
  virtual bool open_url(const QUrl& url) = 0;
  // Runs a modal dialog the window built and returns its result code.
  virtual int run_dialog(QDialog& dialog) = 0;
};

// The real boxes and dialogs of Qt Widgets and QDesktopServices. The message boxes' buttons speak
// the language that `language` gives at each call ("ru" or "en"; Russian unless "en").
class QtDialogService : public DialogService {
 public:
  explicit QtDialogService(std::function<std::string()> language = {}) : language_(std::move(language)) {}

  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
  Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filters) override;
  bool open_url(const QUrl& url) override;
  int run_dialog(QDialog& dialog) override;

 private:
  std::function<std::string()> language_;
};

}  // namespace qb::launcher
