#include "telegram_bot/backtest/optimize_dialog.hpp"

#include "backtest/backtest_runner.hpp"
#include "backtest/optimizer/optimizer.hpp"
#include "runtime/telegram_logger.hpp"
#include "telegram_bot/operator/handlers_train.hpp"

#include "../dialog_fixture.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <filesystem>

using namespace qb;
using namespace qb::testing;
namespace asio = boost::asio;

namespace {

struct HoldingRunner {
  std::atomic<int> started{0};
  std::string held_symbol;  // its trials wait until cancelled
};

asio::awaitable<BacktestRunOutput> held_run(std::shared_ptr<HoldingRunner> h, BacktestRunRequest req) {
  ++h->started;
  if (req.symbols.at(0) == h->held_symbol) {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }
  BacktestRunOutput out;
  BacktestResult r;
  r.symbol = req.symbols.at(0);
  r.total_pnl_usd = 100;
  r.profit_factor = 1.5;
  r.win_rate_pct = 50;
  r.max_drawdown_pct = 10;
  r.trades.resize(20);
  out.results.push_back(std::move(r));
  co_return out;
}

std::vector<std::string> button_texts(const std::vector<Json>& buttons) {
  std::vector<std::string> out;
  for (const auto& b : buttons) out.push_back(b.value("text", ""));
  return out;
}

class OptimizeDialog : public DialogTest {
 protected:
  OptimizeDialog()
      : DialogTest("ui:\n  language: ru\nstrategies_config:\n  pivot_breakout:\n    entry_logic:\n      timeframe: 5m\n") {
    atomic_write_file(root / "user" / "selected_symbols.json", R"(["BTCUSDT", "ETHUSDT"])");
    runner = std::make_shared<HoldingRunner>();
    install_runner();
    LOG_QUEUE.clear();
  }
  ~OptimizeDialog() override {
    optimizer::set_default_optimizer_env({});
    LOG_QUEUE.clear();
  }
  void install_runner() {
    optimizer::OptimizerEnv e;
    auto h = runner;
    e.runner = [h](BacktestRunRequest req) { return held_run(h, std::move(req)); };
    optimizer::set_default_optimizer_env(e);
  }
  void press(const std::string& data, int64_t message_id = 77) {
    Json u = tg_press(data);
    u["callback_query"]["message"]["message_id"] = message_id;
    feed(u);
  }
  std::optional<int> state() { return app->conversation("optimize_conversation")->state_of(MAIN_CHAT, USER_ID, clock); }
  std::vector<std::string> edits_of(int64_t message_id) {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("editMessageText"))
      if (c.param("message_id") == std::to_string(message_id)) out.push_back(c.param("text"));
    return out;
  }
  std::size_t edit_count() { return fake.calls("editMessageText").size(); }
  bool log_has(const std::string& line) {
    for (const auto& l : LOG_QUEUE.snapshot())
      if (l == line) return true;
    return false;
  }
  // /optimize through the confirmation with the defaults.
  void walk_to_confirm(int64_t message_id = 77, const std::string& leave_out = "") {
    feed(tg_message("/optimize"));
    if (!leave_out.empty()) press("opt_sym_toggle|" + leave_out, message_id);
    press("opt_sym_confirm", message_id);
    press("opt_tf|15m", message_id);
    press("opt_tf_confirm", message_id);
    press("opt_lookback_confirm", message_id);
    press("opt_mode_confirm", message_id);
  }

  std::shared_ptr<HoldingRunner> runner;
};

}  // namespace

TEST_F(OptimizeDialog, StepsBackAndManualDepth) {
  feed(tg_message("/optimize"));
  EXPECT_EQ(last_text("sendMessage"), "Шаг 1: Выберите символы для оптимизации.");
  EXPECT_EQ(button_texts(last_buttons("sendMessage")),
            (std::vector<std::string>{"✅ BTCUSDT", "✅ ETHUSDT", "🔄 Все/Снять все", "➡️ Далее", "❌ Отмена"}));
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_SYMBOLS);
  press("opt_sym_toggle_all");
  EXPECT_EQ(button_texts(last_buttons("editMessageText"))[0], "🔲 BTCUSDT");
  press("opt_sym_toggle|ethusdt");
  EXPECT_EQ(user_data()["optimize_symbols"], Json::parse(R"(["ETHUSDT"])"));

  press("opt_sym_confirm");
  EXPECT_EQ(last_text("editMessageText"), "Шаг 2: Выберите TF, для которого будет строиться карта параметров.");
  EXPECT_EQ(button_texts(last_buttons("editMessageText")),
            (std::vector<std::string>{"🔲 1M", "✅ 5M", "🔲 15M", "➡️ Далее", "⬅️ Назад", "❌ Отмена"}));
  press("opt_tf|15m");
  EXPECT_EQ(button_texts(last_buttons("editMessageText"))[2], "✅ 15M");
  const std::size_t edits = edit_count();
  press("opt_tf|15m");  // the chosen one: no edit
  EXPECT_EQ(edit_count(), edits);
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_TF);

  press("opt_tf_confirm");
  EXPECT_EQ(last_text("editMessageText"), "Шаг 3: Выберите глубину истории для оптимизации.");
  EXPECT_EQ(button_texts(last_buttons("editMessageText")),
            (std::vector<std::string>{"🔲 30 дн.", "🔲 60 дн.", "✅ 90 дн.", "🔲 180 дн.", "⌨️ Ввести вручную", "➡️ Далее",
                                      "⬅️ Назад", "❌ Отмена"}));
  press("opt_lookback|manual");
  EXPECT_EQ(last_text("editMessageText"), "Введите глубину истории в днях для оптимизации (например, 90).");
  EXPECT_EQ(state(), OPTIMIZE_ENTER_LOOKBACK);
  struct Case {
    const char* typed;
    const char* reply;
    int state;
  } cases[] = {{"abc", "Введите целое число дней, например 90.", OPTIMIZE_ENTER_LOOKBACK},
               {"6", "Минимальная глубина для оптимизатора — 7 дней. Повторите ввод.", OPTIMIZE_ENTER_LOOKBACK},
               {"400", "Шаг 4: Выберите режим оптимизатора.", OPTIMIZE_CHOOSE_MODE}};
  for (const auto& c : cases) {
    feed(tg_message(c.typed));
    EXPECT_EQ(last_text("sendMessage"), c.reply) << c.typed;
    EXPECT_EQ(state(), c.state) << c.typed;
  }
  EXPECT_EQ(user_data()["optimize_params"]["lookback_days"], 400);

  press("opt_back|lookback");
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_LOOKBACK);
  press("opt_lookback|manual");
  feed(tg_message("7"));
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_MODE);
  press("opt_mode|with_ml_existing");
  EXPECT_EQ(button_texts(last_buttons("editMessageText"))[1], "✅ С ML: готовая модель");
  press("opt_mode_confirm");
  EXPECT_EQ(state(), OPTIMIZE_CONFIRM);
  const std::string confirm = last_text("editMessageText");
  EXPECT_NE(confirm.find("Монет: 1\nTF: 15M\nОкно: 7 дн.\n\nРежим: С ML: только готовая модель\n\nСимволы: ETHUSDT"),
            std::string::npos)
      << confirm;
  press("opt_back|mode");
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_MODE);
  press("opt_back|lookback");
  press("opt_back|tf");
  press("opt_back|symbols");
  EXPECT_EQ(state(), OPTIMIZE_CHOOSE_SYMBOLS);
  // An empty choice cancels with its own text and keeps the dialog data.
  press("opt_sym_toggle|ETHUSDT");
  press("opt_sym_confirm");
  EXPECT_EQ(last_text("editMessageText"), "Не выбрано ни одного символа. Оптимизация отменена.");
  EXPECT_FALSE(state().has_value());
  EXPECT_TRUE(user_data().contains("optimize_params"));
}

TEST(OptimizeConfirmText, TwentyFiveSymbols) {
  Json ud = Json::object();
  std::vector<std::string> symbols;
  for (int i = 0; i < 25; ++i) symbols.push_back("S" + std::to_string(100 + i) + "USDT");
  ud["optimize_symbols"] = symbols;
  ud["optimize_params"] = Json{{"entry_tf", "5m"}};
  std::string preview;
  for (int i = 0; i < 20; ++i) preview += (i ? ", " : "") + symbols[i];
  EXPECT_EQ(_build_optimize_confirm_text(ud),
            "Подтвердите запуск оптимизатора.\n\nМонет: 25\nTF: 5M\nОкно: 90 дн.\n\nРежим: Чистая стратегия\n\nСимволы: " +
                preview +
                " ... (+5)\n\nОптимизатор переберет ключевые параметры пробоя, сохранит лучшую карту в "
                "optimal_params.json и она станет доступна для БТ/торговли.");
}

TEST_F(OptimizeDialog, RunReportsInTheStatusMessageAndTheLogChannel) {
  walk_to_confirm();
  press("optimize_confirm|yes");
  EXPECT_FALSE(state().has_value());
  EXPECT_TRUE(user_data().empty());
  const auto first = edits_of(77);
  EXPECT_NE(std::find(first.begin(), first.end(), "⏳ Оптимизатор\nСтатус: инициализация..."), first.end());
  ASSERT_TRUE(run_until([&] { return !edits_of(77).empty() && edits_of(77).back().rfind("Оптимизатор завершен", 0) == 0; }));
  const std::string final_text = edits_of(77).back();
  EXPECT_NE(final_text.find("• BTCUSDT 15m | score=121.00 | PF=1.50 | PnL=100.00 | trades=20"), std::string::npos) << final_text;
  EXPECT_TRUE(log_has("IMPORTANT: ⏳ Оптимизатор: старт | монет=2 | TF=15m | окно=90 дн. | режим=Чистая стратегия"));
  EXPECT_TRUE(log_has("IMPORTANT: " + final_text));
  EXPECT_EQ(runner->started, 30);  // 2 symbols, 15 runs each (the node holds none of the searched values)
}

// A second confirmed run cancels the first, whose status message keeps its last progress text.
TEST_F(OptimizeDialog, SecondConfirmationCancelsTheFirst) {
  runner->held_symbol = "ETHUSDT";
  walk_to_confirm(100, "BTCUSDT");
  press("optimize_confirm|yes", 100);
  ASSERT_TRUE(run_until([&] { return runner->started >= 1; }));
  walk_to_confirm(200, "ETHUSDT");
  press("optimize_confirm|yes", 200);
  ASSERT_TRUE(run_until([&] { return !edits_of(200).empty() && edits_of(200).back().rfind("Оптимизатор завершен", 0) == 0; }));
  EXPECT_EQ(runner->started, 16);  // the held trial of the first run and the second run's 15
  const auto first = edits_of(100);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().rfind("⏳ Оптимизатор\n", 0), 0u) << first.back();
  EXPECT_NE(first.back().find("ETHUSDT"), std::string::npos) << first.back();
  // The finished run leaves the task registry.
  EXPECT_TRUE(run_until([&] {
    const auto* tasks = store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
    return tasks == nullptr || tasks->empty();
  }));
}

TEST_F(OptimizeDialog, OptimiserErrorIsReported) {
  optimizer::set_default_optimizer_env({});
  walk_to_confirm();
  press("optimize_confirm|yes");
  ASSERT_TRUE(run_until([&] { return !edits_of(77).empty() && edits_of(77).back().rfind("❌", 0) == 0; }));
  EXPECT_EQ(edits_of(77).back(), "❌ Оптимизатор остановлен с ошибкой: backtest runner is not available");
  EXPECT_TRUE(log_has("CRITICAL: ❌ Критическая ошибка во время оптимизации: backtest runner is not available"));
}

// At most one edit every 3 s, with the newest text; the final text at once.
TEST(ThrottledStatusEditTest, OneEditEveryThreeSecondsAndTheFinalAlways) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
  ThrottledStatusEdit edit(io.get_executor(), clock, [&](std::string t) -> asio::awaitable<void> {
    sent.emplace_back(std::move(t), clock.monotonic());
    co_return;
  });
  auto run = [&](asio::awaitable<void> a) {
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr) { done = true; });
    while (!done) {
      io.restart();
      io.run_one();
    }
  };
  const auto t0 = clock.monotonic();
  run(edit.update("a"));
  clock.advance(std::chrono::seconds(1));
  run([](ThrottledStatusEdit& e) -> asio::awaitable<void> {
    co_await e.update("b");
    co_await e.update("c");
  }(edit));
  io.restart();
  io.poll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "a");
  EXPECT_EQ(sent[1].first, "c");
  EXPECT_EQ(sent[1].second - t0, std::chrono::seconds(3));
  run([](ThrottledStatusEdit& e) -> asio::awaitable<void> {
    co_await e.update("d");  // within 3 s of "c": waits, then the final text replaces it
    co_await e.finish("done");
  }(edit));
  io.restart();
  io.poll();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].first, "done");
}

namespace {

// /optimize on the real runner over the fake exchange, on the system clock (the window ends today).
class OptimizeOverTheRunner : public DialogTest {
 protected:
  OptimizeOverTheRunner()
      : DialogTest("ui:\n  language: ru\nstrategies_config:\n  pivot_breakout:\n"
                   "    entry_logic:\n      timeframe: 15m\n"
                   "    level_finding:\n      timeframe: 15m\n      lookback_period: 30\n") {
    atomic_write_file(root / "user" / "selected_symbols.json", R"(["BTCUSDT"])");
    auto& ex = exchange_up();
    // Two days of candles ten days before the 90-day window: in the download, none in the window.
    constexpr int64_t DAY = 86400000;
    const int64_t today = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()).time_since_epoch())
                              .count();
    ex.set_generated_klines("BTCUSDT", "1m", today - 100 * DAY, 2 * 1440, 100.0);
    BacktestRunnerEnv renv;
    renv.loop = io.get_executor();
    renv.cache_dir = root / "cache";
    renv.request_delay = [] { return 0.0; };
    optimizer::OptimizerEnv e;
    e.runner = make_backtest_runner(renv);
    optimizer::set_default_optimizer_env(e);
  }
  ~OptimizeOverTheRunner() override { optimizer::set_default_optimizer_env({}); }
  void press(const std::string& data) {
    Json u = tg_press(data);
    u["callback_query"]["message"]["message_id"] = 77;
    feed(u);
  }
  std::string last_status() {
    std::string out;
    for (const auto& c : fake.calls("editMessageText"))
      if (c.param("message_id") == "77") out = c.param("text");
    return out;
  }
};

}  // namespace

// Every trial of the symbol is skipped: no result, no card and no cache entry (its key has no date).
TEST_F(OptimizeOverTheRunner, WindowWithoutCandlesGivesNoResultAndNoCard) {
  feed(tg_message("/optimize"));
  for (const char* d : {"opt_sym_confirm", "opt_tf|15m", "opt_tf_confirm", "opt_lookback_confirm", "opt_mode_confirm",
                        "optimize_confirm|yes"})
    press(d);
  auto over = [&] { return last_status().rfind("Оптимизатор", 0) == 0; };
  for (int i = 0; i < 60000 && !over(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last_status(),
            "Оптимизатор: не удалось получить ни одного результата. Ошибки: BTCUSDT: После обрезки по датам данных нет.");
  EXPECT_FALSE(std::filesystem::exists(root / "app" / "optimal_params.json"));
  EXPECT_FALSE(std::filesystem::exists(root / "app" / "optimizer_results" / "eval_cache.json"));
}
