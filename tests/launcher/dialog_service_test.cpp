// The real message boxes: their buttons carry the texts of the window's language and report the
// button pressed.
#include "launcher/dialog_service.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace qb::launcher;

namespace {

// Once the box is up: records its button texts by standard button and presses `press`.
void answer_next_box(std::map<QMessageBox::StandardButton, std::string>& texts, QMessageBox::StandardButton press) {
  QTimer::singleShot(0, [&texts, press] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return answer_next_box(texts, press);  // not shown yet
    for (QAbstractButton* b : box->buttons()) texts[box->standardButton(b)] = b->text().toStdString();
    box->button(press)->click();
  });
}

using SB = QMessageBox::StandardButton;

TEST(QtDialogService, ButtonsSpeakTheWindowLanguage) {
  std::string language;
  QtDialogService dialogs([&language] { return language; });
  struct Case {
    std::string language;
    std::map<SB, std::string> yes_no_cancel;
    std::map<SB, std::string> yes_no;
  };
  const Case cases[] = {
      {"ru", {{SB::Yes, "Да"}, {SB::No, "Нет"}, {SB::Cancel, "Отмена"}}, {{SB::Yes, "Да"}, {SB::No, "Нет"}}},
      {"en", {{SB::Yes, "Yes"}, {SB::No, "No"}, {SB::Cancel, "Cancel"}}, {{SB::Yes, "Yes"}, {SB::No, "No"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    language = c.language;
    std::map<SB, std::string> texts;

    answer_next_box(texts, SB::No);
    EXPECT_EQ(dialogs.ask_yes_no_cancel(nullptr, "t", "Да / Нет / Отмена"), DialogService::Answer::no);
    EXPECT_EQ(texts, c.yes_no_cancel);

    texts.clear();
    answer_next_box(texts, SB::Yes);
    EXPECT_TRUE(dialogs.ask_yes_no(nullptr, "t", "?"));
    EXPECT_EQ(texts, c.yes_no);

    texts.clear();
    answer_next_box(texts, SB::Cancel);
    EXPECT_EQ(dialogs.ask_yes_no_cancel(nullptr, "t", "?"), DialogService::Answer::cancel);

    for (const auto& show : std::initializer_list<std::function<void()>>{
             [&] { dialogs.information(nullptr, "t", "i"); }, [&] { dialogs.warning(nullptr, "t", "w"); },
             [&] { dialogs.error(nullptr, "t", "e"); }}) {
      texts.clear();
      answer_next_box(texts, SB::Ok);
      show();
      EXPECT_EQ(texts, (std::map<SB, std::string>{{SB::Ok, "OK"}}));
    }
  }
}

}  // namespace
