/*
 * Drives the bot's statistics dialog from raw Telegram updates to the replies it sends. The
 * fixture writes a small CSV trade history into a temporary directory, points the application at a
 * fake bot API and swaps in a manual clock. Tests then feed menu commands, button presses and
 * typed text one at a time, and read back the calls that the fake recorded. Configuration,
 * statistics hooks and the working directory are process-wide, so the fixture replaces them before
 * each test and puts them back or clears them afterwards. The last test skips the dialog and calls
 * the message builder directly.
 */
#include "telegram_bot/operator/handlers_statistics.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <random>

namespace qb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono;
using telegram::Update;

// Used both as the chat of each update and as the configured main chat in configure(), so the two
// must stay equal.
constexpr int64_t STATS_MAIN = 555;
constexpr int64_t STATS_USER = 9;

Json stats_message(const std::string& text) {
  return Json{{"update_id", 1},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", STATS_USER}}},
                {"chat", {{"id", STATS_MAIN}, {"type", "private"}}},
                {"text", text}}}};
}
// Carries the same chat and sender as stats_message, so a press and the text typed after it come
// from one user in one chat.
Json stats_press(const std::string& data) {
  return Json{{"update_id", 2},
              {"callback_query",
               {{"id", "q"}, {"from", {{"id", STATS_USER}}}, {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", STATS_MAIN}}}, {"text", "m"}}}}}};
}

// 2025-03-12 15:00 UTC.
const system_clock::time_point kNow = system_clock::time_point{seconds{1741791600}};

class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest() : clock(kNow) {
    // The random suffix keeps test processes running at the same time out of each other's
    // directories.
    root = fs::temp_directory_path() / ("qb_stats_" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    old_cwd = fs::current_path();
    // The configured state file is a relative name, so the working directory has to be root for it
    // to resolve there.
    fs::current_path(root);
    history = root / "trade_history.csv";
    // Several symbols: ETH wins every trade (PF ∞), XRP has one zero-PnL trade.
    const std::vector<std::tuple<const char*, const char*, double, int>> trades = {
        {"BTCUSDT", "BUY", 10.0, 30}, {"BTCUSDT", "SELL", -5.0, 20}, {"ETHUSDT", "BUY", 3.0, 10},
        {"ETHUSDT", "SELL", 2.0, 50}, {"XRP_USDT", "BUY", 0.0, 5}};
    int i = 0;
    for (const auto& [sym, side, pnl, minutes] : trades) {
      TradeHistoryRow r;
      r.symbol = sym;
      r.side = side;
      // Exits run from 13:59 back to 13:55 UTC, and the longest trade starts at 13:06, so all five
      // trades fall within the day of kNow.
      r.exit_time = kNow - hours(1) - minutes_t(++i);
      r.entry_time = *r.exit_time - minutes_t(minutes);
      r.entry_price = 100.0;
      r.exit_price = 101.0;
      r.pnl_net = pnl;
      append_trade_stat(r, history);
    }
    StatisticsTestHooks h;
    h.history_path = history;
    h.clock = &clock;
    h.tz = "UTC";
    // This hook captures the fixture, and the clock hook points at one of its members, so neither
    // may outlive it; the destructor clears both.
    h.restart = [this] { ++restarts; };
    set_statistics_hooks_for_tests(h);

    saved = CONFIG();
    configure("ru");
    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake.base_url();
    o.clock = &clock;
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    register_handlers(*app);
    store = ensure_app_store(*app);
  }
  // Leaves root before deleting it, since some platforms refuse to remove the current directory.
  // The error_code overload keeps a failed cleanup from throwing out of a destructor.
  ~StatisticsTest() override {
    set_statistics_hooks_for_tests({});
    CONFIG() = saved;
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  using minutes_t = std::chrono::minutes;

  // Replaces the whole configuration, so a second call within a test changes nothing but the
  // language.
  void configure(const std::string& lang) {
    CONFIG() = Json{{"ui", {{"language", lang}}},
                    {"symbol_performance", {{"enabled", true}, {"state_file", "perf_state.json"}}},
                    {"env", {{"telegram", {{"chat_ids", {{"main", STATS_MAIN}}}}}}}};
  }
  // Runs one update to completion. An exception from the coroutine is kept by the completion
  // handler and rethrown here, so it fails the test instead of being lost. Once run() has returned
  // for lack of work the context counts as stopped, and without restart() the next run() would
  // return at once.
  void feed(Json u) {
    std::exception_ptr err;
    asio::co_spawn(io, app->process_update(Update(std::move(u))), [&](std::exception_ptr e) { err = e; });
    io.run();
    io.restart();
    if (err) std::rethrow_exception(err);
  }
  // Gives an empty string when the method was never called, so a missing reply shows up as a
  // failed comparison rather than as undefined behaviour in back().
  std::string last_text(const char* method) {
    auto c = fake.calls(method);
    return c.empty() ? std::string() : c.back().param("text");
  }

  fs::path root, old_cwd, history;
  Json saved;
  int restarts = 0;
  // Members are destroyed in reverse order, so app goes before the io context, clock and fake
  // server it was built on. Keep those three declared above it.
  fakes::FakeBotApi fake;
  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<telegram::Application> app;
  std::shared_ptr<RuntimeStore> store;
};

TEST_F(StatisticsTest, DayReportInBothLanguages) {
  feed(stats_message("/statistics"));
  EXPECT_EQ(last_text("sendMessage"), "Выберите период для получения статистики:");
  feed(stats_press("stats_period|day"));
  auto edits = fake.calls("editMessageText");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].param("text"), "⏳ Генерирую отчет...");
  const std::string ru = edits[1].param("text");
  EXPECT_EQ(edits[1].param("parse_mode"), "HTML");
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(ru.rfind("--- 📊 Итоги за сегодня ---\nПериод (лок): 2025-03-12 00:00 → 2025-03-12 15:00\n", 0), 0u) << ru;
  EXPECT_NE(ru.find("Символ | PnL (USD) | Сделок | Win% | PF | BUY PnL | SELL PnL | Ср. длит."), std::string::npos);
  // PnL is 3 + 2 = 5, both trades win, and the average duration is (10 + 50) / 2 = 30 minutes.
  EXPECT_NE(ru.find("   ETHUSDT |       5.00 |      2 | 100.0% |    ∞ |      3.00 |      2.00 | 30.0 мин"), std::string::npos)
      << ru;
  // 10 - 5 = 5, one win in two trades, and a profit factor of 10 / 5 = 2.00.
  EXPECT_NE(ru.find("   BTCUSDT |       5.00 |      2 |  50.0% | 2.00 |"), std::string::npos) << ru;
  // A trade with zero PnL counts as a trade but not as a win, and without profit or loss the
  // factor is 0.00 rather than ∞.
  EXPECT_NE(ru.find("  XRP_USDT |       0.00 |      1 |   0.0% | 0.00 |"), std::string::npos) << ru;
  // Three of the five trades win, hence 60.0%; the zero trade stays in the divisor.
  EXPECT_NE(ru.find("\n\nИТОГО: PnL=10.00 USD, Сделок=5, Win%=60.0%\n\nВерсия бота: v"), std::string::npos) << ru;

  // The application is not rebuilt, so the language has to be read while an update is handled, not
  // when the handlers are registered.
  configure("en");
  feed(stats_message("/statistics"));
  feed(stats_press("stats_period|day"));
  const std::string en = last_text("editMessageText");
  EXPECT_EQ(en.rfind("--- 📊 Results for today ---\nPeriod (local): ", 0), 0u);
  EXPECT_NE(en.find("Symbol | PnL (USD) | Trades | Win% | PF | BUY PnL | SELL PnL | Avg dur."), std::string::npos);
  EXPECT_NE(en.find("30.0 min"), std::string::npos);
  EXPECT_NE(en.find("TOTAL: PnL=10.00 USD, Trades=5, Win%=60.0%\n\nBot version: v"), std::string::npos) << en;
}

TEST_F(StatisticsTest, RefusedHtmlIsSentAgainAsPlainText) {
  atomic_write_file(root / "x<b>_y.csv", "");  // an empty history whose path holds markup characters
  StatisticsTestHooks h;
  h.history_path = root / "x<b>_y.csv";
  h.clock = &clock;
  h.tz = "UTC";
  set_statistics_hooks_for_tests(h);
  feed(stats_message("/statistics"));
  feed(stats_press("stats_period|custom"));
  // The condition limits the failure to an HTML send, so it passes over the "generating" message
  // and hits the report.
  fake.fail_next("sendMessage", fakes::FakeBotFailure::bad_request("Bad Request: can't parse entities").when("parse_mode", "HTML"));
  feed(stats_message("30"));
  const auto sends = fake.calls("sendMessage");
  ASSERT_EQ(sends.size(), 4u);  // menu, "generating", refused HTML, plain text
  EXPECT_EQ(sends[1].param("text"), "⏳ Генерирую отчет...");
  // The HTML attempt must escape the path, while the plain text resend below must show it raw, or
  // the user would read entities instead of the file name.
  EXPECT_NE(sends[2].param("text").find("x&lt;b&gt;_y.csv"), std::string::npos);
  EXPECT_FALSE(sends[3].has("parse_mode"));
  EXPECT_EQ(sends[3].param("text").rfind("Не найдено сделок за последние 30 дн..\n(файл: " + (root / "x<b>_y.csv").string(), 0),
            0u)
      << sends[3].param("text");
}

TEST_F(StatisticsTest, LongReportGoesInPieces) {
  // Each trade gets its own symbol and so its own table row, which pushes the report past the size
  // of one message.
  for (int i = 0; i < 60; ++i) {
    TradeHistoryRow r;
    r.symbol = "LONGSYMBOL" + std::to_string(i) + "USDT";
    r.side = "BUY";
    r.exit_time = kNow - minutes_t(10);
    r.entry_time = kNow - minutes_t(20);
    r.pnl_net = i;
    append_trade_stat(r, history);
  }
  feed(stats_message("/statistics"));
  feed(stats_press("stats_period|week"));
  const auto edits = fake.calls("editMessageText");
  const auto sends = fake.calls("sendMessage");
  ASSERT_GE(sends.size(), 2u);  // the menu, then the pieces after the first
  std::string all = edits.back().param("text");
  EXPECT_EQ(all.rfind("--- 📊 Итоги за текущую неделю ---", 0), 0u);
  // The first piece replaces the edited message and the rest are new sends; index 0 is the menu,
  // so joining starts at 1.
  for (std::size_t i = 1; i < sends.size(); ++i) all += "\n" + sends[i].param("text");
  EXPECT_LE(text::utf8_length(edits.back().param("text")), 3500u);
  // The limit is counted in characters, not bytes; Cyrillic letters take two bytes each in UTF-8,
  // so size() would give a larger figure.
  for (const auto& c : sends) EXPECT_LE(text::utf8_length(c.param("text")), 3500u);
  // The "USDT |" ending keeps symbol 1 from matching symbol 10, and finding it whole shows that no
  // symbol cell was cut between pieces.
  for (int i = 0; i < 60; ++i) EXPECT_NE(all.find("LONGSYMBOL" + std::to_string(i) + "USDT |"), std::string::npos) << i;
  EXPECT_NE(all.find("ИТОГО: PnL="), std::string::npos);
}

TEST_F(StatisticsTest, DayCountInputErrors) {
  feed(stats_message("/statistics"));
  feed(stats_press("stats_period|custom"));
  EXPECT_EQ(last_text("editMessageText"), "Введите количество дней для отчета (например, <code>30</code>):");
  // "2.5" must not be read as 2, and the last value is beyond the 64-bit range, so it has to be
  // reported as not an integer rather than wrap around. Each bad input leaves the dialog waiting
  // for another.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0", "❌ Количество дней должно быть положительным. Попробуйте еще раз."},
      {"-3", "❌ Количество дней должно быть положительным. Попробуйте еще раз."},
      {"abc", "❌ Пожалуйста, введите целое число. Попробуйте еще раз."},
      {"2.5", "❌ Пожалуйста, введите целое число. Попробуйте еще раз."},
      {"99999999999999999999", "❌ Пожалуйста, введите целое число. Попробуйте еще раз."}};
  for (const auto& [in, reply] : bad) {
    feed(stats_message(in));
    EXPECT_EQ(last_text("sendMessage"), reply) << in;
  }
  feed(stats_message(" 365 "));  // the state stayed; any size is accepted
  EXPECT_NE(last_text("sendMessage").find("--- 📊 Итоги за последние 365 дн. ---"), std::string::npos);
  fake.clear_calls();
  feed(stats_message("7"));  // the dialog has ended
  EXPECT_EQ(fake.call_count("sendMessage"), 0u);
}

TEST_F(StatisticsTest, ResetRefusedWhileTradingOrPositionsTracked) {
  store->set(store_keys::IS_TRADING, true);
  feed(stats_message("/statistics"));
  feed(stats_press("stats_reset|history"));
  EXPECT_EQ(last_text("editMessageText").rfind("⛔ Сброс недоступен: идёт торговля", 0), 0u);
  // Trading may start between the two presses, so the confirm step needs its own check.
  feed(stats_press("stats_reset_confirm|history"));  // a stale confirm button is refused too
  EXPECT_TRUE(fs::exists(history));

  // With the trading flag off, the tracked position is the only remaining reason to refuse.
  store->set(store_keys::IS_TRADING, false);
  auto tracker = std::make_shared<PositionTracker>(CONFIG());
  ASSERT_TRUE(tracker->add_position("BTCUSDT_LONG", "BUY", 1.0, 100.0));
  store->set(store_keys::POSITION_TRACKER, tracker);
  feed(stats_press("stats_reset_confirm|ai"));
  EXPECT_EQ(last_text("editMessageText").rfind("⛔", 0), 0u);
  // Five seconds is longer than the restart delay of two, so a restart scheduled by mistake would
  // fire here and be counted.
  clock.advance(seconds(5));
  io.run();
  io.restart();
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(fs::exists(history));
}

TEST_F(StatisticsTest, ResetsDeleteTheirFileThenRestart) {
  auto perf = std::make_shared<SymbolPerformanceManager>(CONFIG());
  perf->register_trade("BTCUSDT", "5m", 1.0, "tp");
  store->set(store_keys::SYMBOL_PERF_MANAGER, perf);
  // Makes sure the file is absent, so the reset takes its "not found" branch; it must still clear
  // the manager's memory and restart.
  fs::remove(root / "perf_state.json");
  feed(stats_message("/statistics"));
  feed(stats_press("stats_reset|ai"));
  EXPECT_NE(last_text("editMessageText").find("Файл: <code>perf_state.json</code>"), std::string::npos);
  feed(stats_press("stats_reset_confirm|ai"));
  EXPECT_EQ(last_text("editMessageText"),
            "✅ AI-статистика очищена.\nФайл не найден (возможно уже пусто): <code>perf_state.json</code>\n\n\n"
            "♻️ Бот будет перезапущен для очистки кэшей.");
  EXPECT_TRUE(perf->_symbols.empty());
  io.run();  // the restart waits its 2 s on the manual clock
  io.restart();
  EXPECT_EQ(restarts, 1);

  feed(stats_message("/statistics"));
  feed(stats_press("stats_reset_confirm|history"));
  EXPECT_EQ(last_text("editMessageText"), "✅ История /statistics очищена.\nФайл удалён: <code>" + history.string() +
                                              "</code>\n\n\n♻️ Бот будет перезапущен для очистки кэшей.");
  EXPECT_FALSE(fs::exists(history));
}

TEST_F(StatisticsTest, PerfDetailsSortedAndSplit) {
  std::map<std::pair<std::string, std::string>, SymbolPerfStats> stats;
  for (int i = 0; i < 40; ++i) {
    SymbolPerfStats s;
    s.window_trades = 3;
    s.window_pnl = i;
    s.total_trades = 10;
    s.total_pnl = 2.5;
    s.win_rate = 0.5;
    s.expectancy = 0.25;
    // Zones cycle with i, giving ten symbols each. The lower-case "a" checks that zones are shown
    // in upper case.
    s.zone = i % 4 == 0 ? "?" : (i % 4 == 1 ? "a" : (i % 4 == 2 ? "B" : "C"));
    stats[{"SYM" + std::to_string(i) + "USDT", "5m"}] = s;
  }
  // An entry with default statistics must be left out of the messages.
  stats[{"EMPTYUSDT", "1m"}] = SymbolPerfStats{};
  const auto msgs = build_perf_details_messages(stats, "en");
  ASSERT_GT(msgs.size(), 1u);
  const std::string header = "<b>📈 Symbol Performance (local window):</b>\n";
  for (const auto& m : msgs) {
    EXPECT_EQ(m.rfind(header, 0), 0u);
    EXPECT_LE(text::utf8_length(m), 3500u);
  }
  const std::string all = msgs.front();
  // Zone A comes first, and within it the highest window PnL: its symbols are 1, 5, … 37, so 37
  // leads although 38 and 39 earned more in zones B and C. A match at header.size() means the
  // entry directly follows the header.
  EXPECT_EQ(all.find("• <code>SYM37USDT</code>@<code>5m</code> | zone=<code>A</code>\n    window: trades=<code>3</code>, "
                     "PnL=<code>37.00</code>\n    total: trades=<code>10</code>, PnL=<code>2.50</code>, "
                     "Win%=<code>50.0%</code>, Exp=<code>0.25</code>\n"),
            header.size());
  // Unknown zones sort last, so they end up in the final message.
  EXPECT_NE(msgs.back().find("zone=<code>?</code>"), std::string::npos);
  std::string joined;
  for (const auto& m : msgs) joined += m;
  EXPECT_EQ(joined.find("EMPTYUSDT"), std::string::npos);
}

}  // namespace
}  // namespace qb
