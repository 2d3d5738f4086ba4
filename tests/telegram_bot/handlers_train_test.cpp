#include "telegram_bot/handlers_train.hpp"

#include "market/data_handler.hpp"
#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

class TrainTest : public DialogTest {
 protected:
  TrainTest() : DialogTest("ui:\n  language: ru\nml_params:\n  training_data_weeks: 2\n") {}
  void with_components() {
    ml = std::make_shared<MLManager>(&CONFIG());
    dh = std::make_shared<DataHandler>(CONFIG());
    store->set(store_keys::ML_MANAGER, ml);
    store->set(store_keys::DATA_HANDLER, dh);
  }
  // Runs the loop until the training task has left the registry.
  void finish_training() {
    for (int i = 0; i < 2000; ++i) {
      auto* tasks = store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
      if (!tasks || !tasks->count("train_model_task")) return;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "training did not finish";
  }
  std::shared_ptr<MLManager> ml;
  std::shared_ptr<DataHandler> dh;
};

TEST_F(TrainTest, TrainingWithoutHistoryCountsNoModel) {
  with_components();
  SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
  feed(tg_message("/train_model"));
  EXPECT_EQ(last_text("sendMessage"), "Выберите ТФ для обучения:");
  EXPECT_EQ(last_buttons("sendMessage").size(), 4u);
  feed(tg_press("train_tf|../../models"));  // not an offered timeframe: nothing is stored
  EXPECT_FALSE(user_data().contains("tf_to_train"));
  feed(tg_press("train_tf|5m"));
  EXPECT_EQ(last_text("editMessageText"),
            "Обучить модели для **5M** на символах:\n`BTCUSDT, ETHUSDT`?\n\nБудут использованы параметры из "
            "`config.json` (пресет для 5m).");
  feed(tg_press("train_confirm_yes"));
  EXPECT_EQ(last_text("editMessageText"), "⏳ Запущено обучение для 5M... Уведомление придет по окончании.");
  finish_training();
  EXPECT_EQ(last_text("sendMessage"), "✅✅✅ Обучение для 5M завершено.\nУспешно обучено моделей: 0 из 2.");
  EXPECT_EQ(user_data().value("tf_to_train", ""), "5m");
}

TEST_F(TrainTest, NoSymbolsNamesNoneAndReportsZeroOfZero) {
  with_components();
  SELECTED_SYMBOLS().clear();
  feed(tg_message("/train_model"));
  feed(tg_press("train_tf|15m"));
  EXPECT_NE(last_text("editMessageText").find("`Нет`"), std::string::npos);
  feed(tg_press("train_confirm_yes"));
  finish_training();
  EXPECT_EQ(last_text("sendMessage"), "✅✅✅ Обучение для 15M завершено.\nУспешно обучено моделей: 0 из 0.");
}

TEST_F(TrainTest, MissingComponentsAndCancels) {
  feed(tg_message("/train_model"));
  feed(tg_press("train_tf|1m"));
  feed(tg_press("train_confirm_yes"));
  EXPECT_EQ(last_text("sendMessage"), "❌ Ошибка: ML/Data модули не найдены.");
  EXPECT_EQ(store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS), nullptr);
  feed(tg_message("/train_model"));
  feed(tg_press("train_tf|cancel"));
  EXPECT_EQ(last_text("editMessageText"), "Отменено.");
  feed(tg_message("/train_model"));
  feed(tg_press("train_tf|1m"));
  feed(tg_press("train_confirm_no"));
  EXPECT_EQ(last_text("editMessageText"), "Отменено.");
}

}  // namespace
}  // namespace qb
