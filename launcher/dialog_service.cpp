#include "launcher/dialog_service.hpp"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace qb::launcher {
namespace {

// A modal box whose buttons carry the texts of the window's language; returns the button pressed
// (`fallback` when the box is dismissed).
QMessageBox::StandardButton run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
                                    QMessageBox::StandardButton fallback, const std::string& language) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setDefaultButton(default_button);
  const bool en = language == "en";
  const std::pair<QMessageBox::StandardButton, const char*> texts[] = {
      {QMessageBox::Yes, en ? "Yes" : "Да"},
      {QMessageBox::No, en ? "No" : "Нет"},
      {QMessageBox::Cancel, en ? "Cancel" : "Отмена"},
      {QMessageBox::Ok, "OK"},
  };
  for (const auto& [which, shown] : texts)
    if (QAbstractButton* b = box.button(which)) b->setText(QString::fromUtf8(shown));
  if (buttons & QMessageBox::Cancel) box.setEscapeButton(QMessageBox::Cancel);
  else if (buttons & QMessageBox::No) box.setEscapeButton(QMessageBox::No);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (!clicked) return fallback;
  const QMessageBox::StandardButton which = box.standardButton(clicked);
  return which == QMessageBox::NoButton ? fallback : which;
}

}  // namespace

void QtDialogService::information(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok,
          language_ ? language_() : std::string());
}

void QtDialogService::warning(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok,
          language_ ? language_() : std::string());
}

void QtDialogService::error(QWidget* parent, const QString& title, const QString& text) {
  run_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok,
          language_ ? language_() : std::string());
}

bool QtDialogService::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return run_box(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                 QMessageBox::No, language_ ? language_() : std::string()) == QMessageBox::Yes;
}

DialogService::Answer QtDialogService::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  const auto r = run_box(QMessageBox::Question, parent, title, text,
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel,
                         QMessageBox::Cancel, language_ ? language_() : std::string());
  if (r == QMessageBox::Yes) return Answer::yes;
  if (r == QMessageBox::No) return Answer::no;
  return Answer::cancel;
}

std::optional<QString> QtDialogService::open_file(QWidget* parent, const QString& title, const QString& filters) {
  QString chosen = QFileDialog::getOpenFileName(parent, title, QString(), filters);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

bool QtDialogService::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

int QtDialogService::run_dialog(QDialog& dialog) { return dialog.exec(); }

}  // namespace qb::launcher
