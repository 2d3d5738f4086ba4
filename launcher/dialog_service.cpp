#include "launcher/dialog_service.hpp"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace qb::launcher {

void QtDialogService::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void QtDialogService::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void QtDialogService::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

bool QtDialogService::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

DialogService::Answer QtDialogService::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  const auto r = QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                       QMessageBox::Cancel);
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
