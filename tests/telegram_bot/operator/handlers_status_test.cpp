/*
 * Drives the /status command through the dialog fixture and compares fragments of the report with
 * the text that the fake bot API recorded. Tests put their state into the store, CONFIG() or the
 * exchange before feeding the command, because the report is built while that command is handled.
 * Two tests skip the chat and call build_status_report directly, passing ping, balance or symbol
 * statistics in StatusInputs. The last test checks the time formatter and the HTML-to-plain
 * conversion on their own.
 */
#include "telegram_bot/operator/handlers_status.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/symbol_performance.hpp"
#include "bot/bot_loops.hpp"
#include "bot/long_message.hpp"
#include "platform/base/text.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

// The values are picked for how they print: risk_percent 0.015 appears as 1.50%, proximity_pct
// 0.001 as 0.1000% and active_tf 5m as 5M. The nested 5m block is the one active_tf names, so
// changing one requires changing the other.
const char* const kStatusYaml =
    "ui:\n"
    "  language: ru\n"
    "leverage: 10\n"
    "risk_management:\n"
    "  risk_mode: PERCENT\n"
    "  risk_percent: 0.015\n"
    "strategies_config:\n"
    "  pivot_breakout:\n"
    "    active_tf: 5m\n"
    "    5m:\n"
    "      level_finding:\n"
    "        proximity_pct: 0.001\n"
    "        min_touches: 2\n";

class StatusTest : public DialogTest {
 protected:
  StatusTest() : DialogTest(kStatusYaml) {}
  // Returns an empty string when the fragment is present, so EXPECT_EQ(has(r, s), "") prints the
  // missing fragment on failure, which a plain comparison with npos would not do.
  std::string has(const std::string& report, const std::string& needle) {
    return report.find(needle) == std::string::npos ? "missing: " + needle : std::string();
  }
};

TEST_F(StatusTest, ExchangeDownStillSendsTheWholeReportWithTheKeyboard) {
  exchange_down();
  feed(tg_message("/status"));
  // A report short enough for one message carries its own keyboard; the long-report test covers
  // the split form.
  ASSERT_EQ(fake.call_count("sendMessage"), 1u);
  const auto call = last("sendMessage");
  EXPECT_EQ(call.param("parse_mode"), "HTML");
  const std::string r = call.param("text");
  // Many fragments span line breaks on purpose: they check that the lines follow each other
  // directly, not just that each exists somewhere. With the exchange down, ping and balance read
  // as an error while the positions section still prints an empty list and a zero sum.
  for (const char* s : {"<b>— 📊 Статус Бота —</b>\nТорговля: ❌ Выключена\nРабочий ТФ: <code>5M</code>\n",
                        "Пинг: <code>Ошибка</code>", "Баланс: <code>Ошибка</code>", "Риск: <code>Проц: 1.50%</code>",
                        "Плечо: <code>10</code>x\n\n<b>Активная стратегия:</b> <code>pivot_breakout</code>",
                        "  1. Порог от Цены (%): <code>0.1000%</code>", "  3. Min касаний: <code>2</code>",
                        "Открытые позиции (ключи трекера):\n  (PositionTracker недоступен)",
                        "Позиции на бирже:\n  (нет)\nΣ UPNL: <code>0.00</code> USDT"})
    EXPECT_EQ(has(r, s), "") << r;
  // This test stores no AI_PREFLIGHT value, so the whole section has to be absent instead of
  // printed with blanks.
  EXPECT_EQ(r.find("Предстартовая проверка"), std::string::npos);
  std::vector<std::string> data;
  for (const auto& b : last_buttons("sendMessage")) data.push_back(b.value("callback_data", ""));
  // Comparing vectors fixes the order of the buttons as well as their callback data.
  EXPECT_EQ(data, (std::vector<std::string>{"perf_details", "status_send_diag", "status_send_support"}));
}

TEST_F(StatusTest, PositionsBalanceAndTrackerKeysFromTheExchange) {
  auto& ex = exchange_up();
  ex.set_position("BTCUSDT", 0.001, 100.0);
  // The sign of the size gives the side: -2.5 is reported as SELL with the size 2.5.
  ex.set_position("ETHUSDT", -2.5, 2000.0);
  ex.set_price("BTCUSDT", 110.0);
  ex.set_price("ETHUSDT", 1990.0);
  Json cfg = CONFIG();
  // Only BTCUSDT gets a price precision. Its entry price 100.0 therefore prints with two decimals
  // as 100.00, while ETHUSDT has no entry and prints with six, as 2000.000000.
  cfg["symbol_info"] = {{"BTCUSDT", {{"pricePrecision", 2}}}};
  CONFIG() = cfg;
  auto tracker = std::make_shared<PositionTracker>(CONFIG());
  // Tracker keys and exchange positions are separate sections of the report. Only BTCUSDT is
  // tracked here, yet both exchange positions are expected.
  tracker->add_position("BTCUSDT_1741791600_7", "BUY", 0.001, 100.0);
  store->set(store_keys::POSITION_TRACKER, tracker);
  store->set(store_keys::IS_TRADING, true);
  store->set(store_keys::AI_PREFLIGHT, Json{{"ok", true}, {"news_risk", "low"}, {"should_block_new_trades", false}});

  feed(tg_message("/status"));
  const std::string r = last_text("sendMessage");
  for (const char* s : {"Торговля: ✅ Включена", "Баланс: <code>10000.00 USDT</code>", "Риск: <code>Проц: 1.50%</code>",
                        "<b>Предстартовая проверка:</b>\nРезультат: <code>ok</code>\nРиск новостей: <code>low</code>\n"
                        "Блок новых входов: <code>Нет</code>\n\n",
                        "Открытые позиции (ключи трекера):\n  • <code>BTCUSDT_1741791600_7</code>",
                        "  • <code>BTCUSDT</code>: <code>BUY</code> <code>0.001</code> @ <code>100.00</code> → mark "
                        "<code>110.00</code> | UPNL=",
                        "  • <code>ETHUSDT</code>: <code>SELL</code> <code>2.5</code> @ <code>2000.000000</code>"})
    EXPECT_EQ(has(r, s), "") << r;
  // The measured ping differs from run to run, so only its unit is checked. The unit also shows
  // that a number was printed and not the error word.
  EXPECT_NE(r.find("мс</code>"), std::string::npos) << r;
}

// Without AI_SERVICE_TOKEN the pre-start check reads as the start message says it.
TEST_F(StatusTest, AnUnconfiguredPreStartCheckSaysSo) {
  exchange_down();
  store->set(store_keys::AI_PREFLIGHT, Json{{"ok", false}, {"result", "token_missing"}});
  feed(tg_message("/status"));
  const std::string r = last_text("sendMessage");
  EXPECT_NE(r.find("<b>Предстартовая проверка:</b>\nРезультат: <code>не настроена</code>\n"), std::string::npos) << r;
  // The internal result code has to be replaced by the wording, not printed beside it.
  EXPECT_EQ(r.find("token_missing"), std::string::npos) << r;
}

TEST_F(StatusTest, LongReportArrivesInPiecesThenTheActionsMessage) {
  exchange_down();
  auto tracker = std::make_shared<PositionTracker>(CONFIG());
  // Each key is 27 characters and its line about 45 with bullet, tags and newline, so 120 keys
  // take some 5400 characters, more than the 4096 Telegram allows in one message. The last key,
  // for i = 119, ends in 1119_900119 and is searched for below.
  for (int i = 0; i < 120; ++i)
    tracker->add_position("BTCUSDT_17417916" + std::to_string(1000 + i) + "_" + std::to_string(900000 + i), "BUY", 0.001,
                          100.0);
  store->set(store_keys::POSITION_TRACKER, tracker);
  feed(tg_message("/status"));
  const auto sends = fake.calls("sendMessage");
  // At least two report pieces plus the closing actions message; the loop below relies on the last
  // element being that message.
  ASSERT_GE(sends.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < sends.size(); ++i) {
    EXPECT_EQ(sends[i].param("parse_mode"), "HTML");
    EXPECT_EQ(sends[i].status, 200);
    // The limit is compared with utf8_length and not with size(), because a Cyrillic letter takes
    // two bytes in UTF-8 and a byte count would overstate the text.
    EXPECT_LE(text::utf8_length(sends[i].param("text")), long_message::MAX_CHUNK);
    EXPECT_FALSE(sends[i].has("reply_markup"));
    // A newline goes between pieces, so a cut in the middle of the last key or of the UPNL line
    // would make the searches below fail.
    joined += (i ? "\n" : "") + sends[i].param("text");
  }
  EXPECT_NE(joined.find("BTCUSDT_174179161119_900119"), std::string::npos);
  EXPECT_NE(joined.find("Σ UPNL: <code>0.00</code> USDT"), std::string::npos);
  EXPECT_EQ(sends.back().param("text"), "Действия:");
  // The pieces carry no keyboard, so the three buttons have to arrive here or the user would have
  // none.
  EXPECT_EQ(keyboard_buttons(sends.back().params["reply_markup"]).size(), 3u);
}

// Runs a table of configuration patches through build_status_report. Every case starts from the
// same base configuration, and its name is printed with a failed check.
TEST_F(StatusTest, ReportBlocksFromTheConfiguration) {
  struct Case {
    const char* name;
    Json patch;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In the alias case, adx_h1 (true) and adx_filter (false) describe one filter: a single ADX line
  // is expected, it reads ON, and the alias key itself must not show. In the time exit case the
  // flag is true, but 0 minutes still reads as OFF.
  const std::vector<Case> cases = {
      {"time exit with 0 minutes is off",
       {{"position_management", {{"time_exit_enabled", true}, {"time_exit_minutes", 0}}}},
       {"Выход по времени: <code>OFF</code> (0 мин)"},
       {}},
      {"empty filters: only the retest line",
       {{"filters_enabled", Json::object()}},
       {"<b>Фильтры:</b>\n  • Ретест уровня: <code>ON</code>\n\n<b>Управление позицией:</b>"},
       {}},
      {"alias listed once under the canonical label",
       {{"filters_enabled", {{"adx_h1", true}, {"adx_filter", false}, {"multi_tf_trend", false}}}},
       {"  • МультиТФ тренд: <code>OFF</code>\n  • ADX фильтр: <code>ON</code>\n\n"},
       {"adx_h1"}},
      {"fixed risk and the guard mode label",
       {{"risk_management", {{"risk_mode", "amount"}, {"risk_amount", 25}}},
        {"ai_assistant", {{"trade_guard", {{"enabled", true}, {"mode", "строгий"}}}}}},
       {"Риск: <code>Фикс: $25</code>", "<b>AI Trade Guard:</b>\nСостояние: <code>ON</code>\nРежим: <code>Строгий</code>"},
       {}},
      {"english",
       {{"ui", {{"language", "en"}}}},
       {"<b>— 📊 Bot Status —</b>", "Ping: <code>n/a</code>", "Exchange Positions:\n  (none)"},
       {}},
  };
  for (const auto& c : cases) {
    // CONFIG() outlives one iteration, so it is saved and put back. Without that the English case,
    // or the fixed risk mode, would carry over into whatever runs next. EXPECT checks do not leave
    // the loop body, so the restore is reached after a failed check too.
    const Json saved = CONFIG();
    Json cfg = CONFIG();
    // A merge patch changes only the keys it names. In the fixed risk case risk_percent 0.015
    // stays next to risk_amount 25, so the mode alone has to select the $25 line.
    cfg.merge_patch(c.patch);
    CONFIG() = cfg;
    StatusInputs in;
    in.ping = "n/a";
    in.balance = "N/A";
    const std::string r = build_status_report(in);
    for (const auto& s : c.present) EXPECT_EQ(has(r, s), "") << c.name << "\n" << r;
    for (const auto& s : c.absent) EXPECT_EQ(r.find(s), std::string::npos) << c.name;
    CONFIG() = saved;
  }
}

TEST_F(StatusTest, SymbolPerformanceListsTheFiveBestByWindowPnl) {
  StatusInputs in;
  Json stats = Json::array();
  // Window PnL runs from 0 for S0USDT to 9.00 for S6USDT in steps of 1.5. The best five are S6 to
  // S2, and S2 with 3.0 is the last one in.
  for (int i = 0; i < 7; ++i)
    stats.push_back({{"symbol", "S" + std::to_string(i) + "USDT"}, {"tf", "1m"}, {"window_trades", 3},
                     {"window_pnl", i * 1.5}, {"total_trades", 9}, {"total_pnl", 2.0}});
  // Has the highest PnL but no trades in the window. It must be dropped before ranking, otherwise
  // its 99.0 would take first place.
  stats.push_back({{"symbol", "ZEROUSDT"}, {"tf", "1m"}, {"window_trades", 0}, {"window_pnl", 99.0}});
  in.symbol_perf = Json{{"window", 20}, {"stats", stats}};
  const std::string r = build_status_report(in);
  // The header and the first row are matched as one fragment, which proves that S6USDT leads the
  // list; the loops below check only presence and absence.
  EXPECT_EQ(has(r, "<b>Производительность символов (последние <code>20</code> сделок):</b>\n  • <code>S6USDT</code>@"
                   "<code>1m</code>: окно=<code>3</code> PnL=<code>9.00</code> | всего=<code>9</code> PnL=<code>2.00</code>"),
            "")
      << r;
  for (const char* s : {"S5USDT", "S4USDT", "S3USDT", "S2USDT"}) EXPECT_NE(r.find(s), std::string::npos) << s;
  for (const char* s : {"S1USDT", "S0USDT", "ZEROUSDT"}) EXPECT_EQ(r.find(s), std::string::npos) << s;
}

TEST_F(StatusTest, UnreadableConfiguredNumberGivesTheErrorReply) {
  exchange_down();
  Json cfg = CONFIG();
  // Overwrites a number the report prints for the active timeframe with text that cannot be read
  // as one. The user must still get an answer, so the expected reply is the general error message.
  cfg["strategies_config"]["pivot_breakout"]["5m"]["level_finding"]["proximity_pct"] = "abc";
  CONFIG() = cfg;
  feed(tg_message("/status"));
  EXPECT_EQ(last_text("sendMessage"), "❌ Произошла ошибка при формировании отчёта. Подробности в лог-файле.");
}

TEST_F(StatusTest, RefusedHtmlGoesAsThePlainFormWithTheKeyboard) {
  exchange_down();
  // Refuses just the next send, which is the HTML form, so the retry in plain form goes through.
  fake.fail_next("sendMessage", fakes::FakeBotFailure::bad_request("Bad Request: can't parse entities"));
  feed(tg_message("/status"));
  const auto sends = fake.calls("sendMessage");
  // The refused attempt is recorded too: index 0 is the HTML message and index 1 the plain one.
  // The retry drops parse_mode, since its text now uses backticks where the code tags were.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_FALSE(sends[1].has("parse_mode"));
  EXPECT_NE(sends[1].param("text").find("Пинг: `Ошибка`"), std::string::npos) << sends[1].param("text");
  EXPECT_EQ(sends[1].param("text").find("<b>"), std::string::npos);
  EXPECT_EQ(keyboard_buttons(sends[1].params["reply_markup"]).size(), 3u);
}

// A tuner with fixed answers, so that every line of the tuner section has a known expected text.
// run_cycle returns an empty object because the report is built from the snapshot.
struct TunerStub : AutoTunerPort {
  bool enabled() const override { return true; }
  bool auto_apply() const override { return false; }
  long long interval_sec() const override { return 3600; }
  Json run_cycle() override { return Json::object(); }
  // The raw values differ from their printed form: 3600 seconds becomes 60 minutes, a win rate of
  // 41.666 becomes 41.67%, and a PnL of -3.5 becomes -3.5000.
  Json status_snapshot() override {
    return {{"enabled", true}, {"auto_apply", false}, {"interval_sec", 3600}, {"lookback_days", 7},
            {"min_trades", 5}, {"max_changes_per_run", 2}, {"last_run_at", "2025-03-12T14:00:00Z"},
            {"last_result", "proposal_only"},
            {"last_metrics", {{"total_trades", 12}, {"win_rate", 41.666}, {"pnl_total", -3.5}, {"max_losing_streak", 4}}}};
  }
};

TEST_F(StatusTest, TunerAndSignalDiagnosticsFromTheStoreComponents) {
  exchange_down();
  // The pointer is converted to the interface type before it is stored, so the store receives
  // shared_ptr<AutoTunerPort> and not a pointer to the stub type.
  store->set(store_keys::LLM_AUTOTUNER, std::shared_ptr<AutoTunerPort>(std::make_shared<TunerStub>()));
  auto strategy = std::make_shared<PivotBreakoutStrategy>(CONFIG());
  // The skip counters are written directly instead of being produced by strategy runs. They have
  // to agree with each other: cooldown 2 plus epsilon_reject 1 gives the total of 3, all of it for
  // BTCUSDT.
  strategy->_runtime_skip_total = 3;
  strategy->_runtime_skip_reasons = {{"cooldown", 2}, {"epsilon_reject", 1}};
  strategy->_runtime_skip_symbols = {{"BTCUSDT", 3}};
  strategy->_runtime_skip_symbol_reasons = {{"BTCUSDT", {{"cooldown", 2}, {"epsilon_reject", 1}}}};
  strategy->_runtime_last_skip_symbol = "BTCUSDT";
  strategy->_runtime_last_skip_reason = "cooldown";
  // Taken from the fixture's clock so the age is exact: 90 seconds prints as 1.5 minutes.
  strategy->_runtime_last_skip_ts = clock.now_seconds() - 90;
  store->set(store_keys::STRATEGY, strategy);
  feed(tg_message("/status"));
  const std::string r = last_text("sendMessage");
  for (const char* s :
       {"<b>LLM AutoTuner:</b>\nСостояние: <code>ON</code>\nАвтоприменение: <code>OFF</code>\nИнтервал: <code>60</code> мин\n"
        "Окно анализа: <code>7</code> дн.\nМин. сделок: <code>5</code>\nМакс. изменений за цикл: <code>2</code>\n"
        "Последний запуск: <code>2025-03-12 14:00 UTC</code>\nПоследний результат: <code>proposal_only</code>\n\n"
        "<b>Метрики:</b> сделок=<code>12</code> | WR=<code>41.67%</code> | PnL=<code>-3.5000</code> | серия-убытков=<code>4</code>\n\n",
        "Пропусков до AI: <code>3</code>\nТоп причин: <code>cooldown=2, epsilon_reject=1</code>\n"
        "Топ символов: <code>BTCUSDT=3</code>\nПоследний пропуск: <code>BTCUSDT</code> / <code>cooldown</code> (<code>1.5</code> "
        "мин назад)\nПричины по последнему символу: <code>cooldown=2, epsilon_reject=1</code>"})
    EXPECT_EQ(has(r, s), "") << r;
}

TEST(StatusFormat, AutotunerTimeAndPlainForm) {
  EXPECT_EQ(_format_autotuner_time("2025-03-12T15:04:05Z"), "2025-03-12 15:04 UTC");
  // The offset is applied, not cut off: 17:04 at +02:00 is 15:04 UTC.
  EXPECT_EQ(_format_autotuner_time("2025-03-12T17:04:05+02:00"), "2025-03-12 15:04 UTC");
  // A time without a zone is read as UTC.
  EXPECT_EQ(_format_autotuner_time("2025-03-12 15:04:05"), "2025-03-12 15:04 UTC");
  // Text that is not a time comes back unchanged, so the report still shows what was stored.
  EXPECT_EQ(_format_autotuner_time("soon"), "soon");
  // Code tags become backticks, other tags vanish and entities are decoded. The decoded <1> must
  // survive, so it may not be mistaken for a tag.
  EXPECT_EQ(status_report_plain("<b>A:</b> <code>x &lt;1&gt; &amp;</code>"), "A: `x <1> &`");
}

}  // namespace
}  // namespace qb
