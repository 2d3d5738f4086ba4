#include "telegram_bot/operator/handlers_train.hpp"

#include "fakes/loop_runner.hpp"
#include "market/data_handler.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/frame/frame.hpp"
#include "telegram_bot/dialog_fixture.hpp"

#include <boost/asio/steady_timer.hpp>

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
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < end;) {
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

TEST_F(TrainTest, TrackedTaskLeavesTheRegistryWhenItEndsUnlessReplaced) {
  // Each task waits until it is cancelled.
  auto waiter = []() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  auto tasks = [&]() -> BackgroundTaskMap& { return *store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS); };
  TaskHandle a = spawn_task(io.get_executor(), waiter(), "a");
  _track_background_task(*store, "job", a);
  TaskHandle b = spawn_task(io.get_executor(), waiter(), "b");
  _track_background_task(*store, "other", b);
  a.cancel();
  ASSERT_TRUE(run_until([&] { return !tasks().count("job"); }));
  EXPECT_EQ(tasks().count("other"), 1u);
  // A newer task under the name cancels the older one and stays when that one ends.
  TaskHandle c = spawn_task(io.get_executor(), waiter(), "c");
  _track_background_task(*store, "other", c);
  ASSERT_TRUE(run_until([&] { return b.done(); }));
  EXPECT_TRUE(b.cancelled());
  io.restart();
  io.poll();
  ASSERT_EQ(tasks().count("other"), 1u);
  EXPECT_EQ(tasks().at("other").state(), c.state());
  c.cancel();
  ASSERT_TRUE(run_until([&] { return !tasks().count("other"); }));
}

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

namespace qb {
namespace {

// Raw training signals every 9 rows for every symbol but ETHUSDT.
struct EveryNinthRow : TrainingSignalSource {
  std::vector<Json> generate_all_signals_for_training(const frame::Frame& h, const std::string& symbol, const Json&) override {
    std::vector<Json> out;
    if (symbol == "ETHUSDT") return out;
    const auto& c = h["close_m1"];
    for (std::size_t i = 1500; i < h.size(); i += 9)
      out.push_back(Json{{"timestamp", h.time_at(i)}, {"side", i % 2 ? "SELL" : "BUY"}, {"price", c[i]},
                         {"stop_loss_price", i % 2 ? c[i] * 1.002 : c[i] * 0.998}});
    return out;
  }
  std::optional<double> smart_stop_loss(const frame::Frame&, std::size_t, const Json& s, const std::string&, const Json&) override {
    return s["stop_loss_price"].get<double>();
  }
};

class TrainResults : public qb::testing::DialogTest {
 protected:
  TrainResults()
      : DialogTest("ui:\n  language: ru\ndata_handler_required_history_days: 3\nml_params:\n  training_data_weeks: 0.4\n"
                   "  features: [adx_m5, rvol_m5, hourly_pct_change, atr_m5, impulse_strength, close_m5]\n") {
    auto& ex = exchange_up();
    const int64_t first = (clock.now_ms() - 4 * 86'400'000LL) / 60'000 * 60'000;
    for (const char* sym : {"BTCUSDT", "ETHUSDT"})
      ex.set_klines(sym, "1m", fakes::FakeExchange::generate_klines("1m", first, 4 * 1440 + 10, 100.0));
    FuturesClientOptions co;
    co.futures_base_url = ex.http_base();
    co.spot_base_url = ex.http_base();
    co.clock = &clock;
    client = std::make_shared<FuturesClient>(io.get_executor(), co);
    CONFIG()["ml_params"]["models_dir"] = (root / "models").string();
    dh = std::make_shared<DataHandler>(CONFIG(), nullptr, clock, root / "cache");
    dh->client_provider = [c = client]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
    ml = std::make_shared<MLManager>(&CONFIG());
    store->set(store_keys::ML_MANAGER, ml);
    store->set(store_keys::DATA_HANDLER, dh);
    set_training_signal_source_factory(
        [](const Json&, std::shared_ptr<spdlog::logger>) { return std::make_unique<EveryNinthRow>(); });
    qb::testing::run(io, dh->initialize_data({"BTCUSDT", "ETHUSDT"}));
  }
  ~TrainResults() override { set_training_signal_source_factory(nullptr); }
  std::shared_ptr<FuturesClient> client;
  std::shared_ptr<DataHandler> dh;
  std::shared_ptr<MLManager> ml;
};

TEST_F(TrainResults, OneSymbolTrainsAndOneFails) {
  SELECTED_SYMBOLS() = {"BTCUSDT", "ETHUSDT"};
  feed(qb::testing::tg_message("/train_model"));
  feed(qb::testing::tg_press("train_tf|1m"));
  feed(qb::testing::tg_press("train_confirm_yes"));
  ASSERT_TRUE(run_until([&] { return last_text("sendMessage").rfind("✅✅✅", 0) == 0; }));
  EXPECT_EQ(last_text("sendMessage"), "✅✅✅ Обучение для 1M завершено.\nУспешно обучено моделей: 1 из 2.");
  EXPECT_TRUE(ml->check_model_exists("BTCUSDT", "1m"));
  EXPECT_FALSE(ml->check_model_exists("ETHUSDT", "1m"));
}

}  // namespace
}  // namespace qb
