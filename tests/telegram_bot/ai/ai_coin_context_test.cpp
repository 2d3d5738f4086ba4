// One coin's AI context: the picker, the market / order-book / on-chain blocks from the store, the
// live block from a trade history CSV, the backtest blocks from the in-memory and file histories,
// and the per-coin snapshot.
#include "telegram_bot/ai/ai_coin_context.hpp"

#include "config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace keys = ai_context_keys;

// Looks for the UTF-8 lead bytes 0xD0 and 0xD1, which start the Russian letters. The cast matters:
// where char is signed, such a byte is negative and would not equal 0xD0.
bool has_cyrillic(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) == 0xD0 || static_cast<unsigned char>(c) == 0xD1) return true;
  return false;
}

// CONFIG() and OPTIMAL_PARAMS_MAP() hand out references to shared state, so SetUp saves both and
// TearDown puts them back. Without that, the language or the coin card set here would leak into
// tests that run later in the same process.
class AICoinContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("qb_ai_coin_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    saved_config_ = CONFIG();
    saved_cards_ = OPTIMAL_PARAMS_MAP();
    // Replaces the whole configuration, so the code under test sees no setting but the language.
    CONFIG() = Json{{"ui", {{"language", "ru"}}}};
    // BTCUSDT is the one coin with a card, and that card sits under 5m, the timeframe stored on
    // the next line. The two must match for the passport count of 1. The Russian note lets the
    // snapshot test see how non-ASCII text is dumped.
    OPTIMAL_PARAMS_MAP() = Json{{"BTCUSDT", {{"5m", {{"lookback", 20}, {"note", "тест"}}}}}};
    store_.set(store_keys::ENTRY_TF, std::string("5m"));
    // Both paths are set but nothing is written yet, so a test can first check the answer for a
    // missing file.
    src_.trade_history_path = root_ / "trades.csv";
    src_.backtest_history_path = root_ / "bot_logs" / "backtest_history.json";
    // src_ keeps a pointer to clock_. Members are destroyed in reverse order of declaration, so
    // clock_, declared earlier, outlives src_.
    src_.clock = &clock_;
  }
  void TearDown() override {
    CONFIG() = saved_config_;
    OPTIMAL_PARAMS_MAP() = saved_cards_;
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }
  // Takes effect for the texts built after the call, so a test can build the same block first in
  // Russian and then in English.
  void lang(const char* l) { CONFIG()["ui"]["language"] = l; }
  // Puts the header in front of the rows. Each row must give its twelve values in the header's
  // order and end with a newline.
  void write_trades(const std::string& rows) {
    atomic_write_file(*src_.trade_history_path,
                      "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,"
                      "exit_kind,quantity\n" +
                          rows);
  }
  // SetUp creates just the root folder, so bot_logs has to be made before the write.
  void write_bt_file(const Json& history) {
    fs::create_directories(src_.backtest_history_path->parent_path());
    atomic_write_file(*src_.backtest_history_path, history.dump());
  }

  fs::path root_;
  Json saved_config_, saved_cards_;
  // 2025-03-31 00:00 UTC.
  ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{1743379200}}};
  RuntimeStore store_;
  telegram::DataMap bot_data_;
  AICoinContextSources src_;
};

// Gives n symbols with BTCUSDT first, then C101USDT, C102USDT and so on, since the index is added
// to 100. With n = 0 the list is empty.
std::vector<std::string> candidates(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(i == 0 ? "BTCUSDT" : "C" + std::to_string(100 + i) + "USDT");
  return v;
}

// Checks the picker with no coins, with an odd number that leaves a half-filled row, and with a
// list longer than the text prints.
TEST_F(AICoinContextTest, PickerTextAndKeyboard) {
  struct Case {
    int candidates;
    std::vector<std::size_t> row_sizes;
    std::string count_line, passport_line, first_line;
  };
  // Coins stand two to a row, followed by one row for manual entry and one for going back: five
  // coins give 2, 2, 1 and then 1, 1. The text names at most eight coins, so the case of 30 stops
  // at C107USDT.
  const std::vector<Case> cases = {
      {0, {1, 1}, "Кандидатов в списке: <b>0</b>", "С паспортом: <b>0</b>", "Первые кандидаты: нет"},
      {5, {2, 2, 1, 1, 1}, "Кандидатов в списке: <b>5</b>", "С паспортом: <b>1</b>",
       "Первые кандидаты: BTCUSDT, C101USDT, C102USDT, C103USDT, C104USDT"},
      {30, std::vector<std::size_t>(15, 2), "Кандидатов в списке: <b>30</b>", "С паспортом: <b>1</b>",
       "Первые кандидаты: BTCUSDT, C101USDT, C102USDT, C103USDT, C104USDT, C105USDT, C106USDT, C107USDT"},
  };
  for (const auto& c : cases) {
    const auto list = candidates(c.candidates);
    const std::string text = _build_ai_symbol_picker_text(store_, list);
    // rfind with position 0 can match at the very start alone, so a result of 0 means the text
    // begins with this prefix.
    EXPECT_EQ(text.rfind("📊 <b>AI-анализ монеты</b>\n\nВыбери монету из списка ниже или введи её вручную.\n"
                         "Entry-TF: <code>5m</code>\n" +
                             c.count_line + "\n" + c.passport_line + "\n\n",
                         0),
              0u)
        << text;
    // The text after the last newline is the line of first candidates. This check also fails if
    // anything is appended below it.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.first_line);
    const Json kb = _build_ai_symbol_picker_markup(store_, list)["inline_keyboard"];
    std::vector<std::size_t> sizes;
    for (const auto& row : kb) sizes.push_back(row.size());
    auto expected = c.row_sizes;
    // The table's fifteen pairs cover the coins alone for this case, so the two single-button rows
    // are added here.
    if (c.candidates == 30) expected.insert(expected.end(), {1, 1});
    EXPECT_EQ(sizes, expected);
    // Counted from the end, because the number of coin rows differs by case. Even the empty list
    // has two rows, so the index stays valid.
    EXPECT_EQ(kb[kb.size() - 2][0]["callback_data"], "ai_symbol_manual");
    EXPECT_EQ(kb[kb.size() - 1][0]["callback_data"], "ai_symbol_back");
    if (c.candidates > 0) {
      // BTCUSDT has a card and C101USDT has none, and their buttons differ in the mark before the
      // name.
      EXPECT_EQ(kb[0][0]["text"], "🟢 BTCUSDT");
      EXPECT_EQ(kb[0][0]["callback_data"], "ai_symbol_pick:BTCUSDT");
      EXPECT_EQ(kb[0][1]["text"], "⚪ C101USDT");
    }
  }
  lang("en");
  const std::string en = _build_ai_symbol_picker_text(store_, {});
  EXPECT_FALSE(has_cyrillic(en)) << en;
  EXPECT_EQ(en.substr(en.rfind('\n') + 1), "First candidates: none");
  // With no coins the manual-entry button moves up to the first row.
  EXPECT_EQ(_build_ai_symbol_picker_markup(store_, {})["inline_keyboard"][0][0]["text"], "⌨️ Enter manually");
}

// The second value of the returned pair tells whether there was data. It is false while the store
// holds no snapshot, though the text is still a readable sentence.
TEST_F(AICoinContextTest, MarketBlock) {
  EXPECT_EQ(_build_ai_symbol_market_summary(store_, "BTCUSDT"),
            AIBlock("Локальный market snapshot по BTCUSDT сейчас недоступен.", false));
  // The values are picked for their rounding and their notes. A 7-day change of 0.001 prints as
  // +0.00% and brings the note on ch7, and a vol_rank of 0.0 brings the two notes on volRank.
  store_.set<Json>(keys::UNIVERSE_SNAPSHOT,
                   Json{{"BTCUSDT", {{"last", 60000.5}, {"price_ch_24h", 1.234}, {"price_ch_7d", 0.001},
                                     {"vol_quote_24h", 1.5e9}, {"vol_rank", 0.0}, {"corr_btc_7d", 1.0}}}});
  const AIBlock b = _build_ai_symbol_market_summary(store_, "BTCUSDT");
  EXPECT_TRUE(b.second);
  EXPECT_EQ(b.first,
            "BTCUSDT; last=60,000.500000; ch24=+1.23%; ch7=+0.00%; quoteVol24=1,500,000,000; volRank=0.00; corrBTC7d=1.00\n"
            "• Примечание: volRank — это относительный ранг quoteVol24 внутри текущего набора символов: 0.00 означает "
            "нижний край выборки, а не нулевой объём сам по себе.\n"
            "• Примечание: ch7≈0.00% здесь означает нейтральную или округлённую 7д динамику, а не отсутствие торгов.\n"
            "• Примечание: Низкий volRank сам по себе не доказывает плохую ликвидность: его нужно читать вместе с "
            "quoteVol24, спредами и open interest.");
}

TEST_F(AICoinContextTest, OrderbookAndOnchainBlocks) {
  // ETHUSDT has an entry with nothing but an error in it, while SOLUSDT has a failed futures book
  // and a good spot book.
  store_.set<Json>(keys::SYMBOL_RUNTIME_CACHE,
                   Json{{"ETHUSDT", {{"symbol", "ETHUSDT"}, {"fut_err", "NetError"}}},
                        {"SOLUSDT",
                         {{"symbol", "SOLUSDT"},
                          {"fut_err", "NetError"},
                          {"has_spot_orderbook", true},
                          {"spot_best_bid", 150.0},
                          {"spot_best_ask", 150.5},
                          {"spot_spread_bps", 3.3},
                          {"spot_imbalance", -0.2},
                          {"best_bid", 150.0},
                          {"best_ask", 150.5},
                          {"spread_bps", 3.3},
                          {"imbalance", -0.2},
                          {"markPrice", "150.2"},
                          {"fundingRate", 0.0},
                          {"openInterest", 1000}}}});
  // An entry without usable fields and a coin without an entry, as XRPUSDT below, give different
  // sentences, both flagged false.
  EXPECT_EQ(_build_ai_symbol_orderbook_summary(store_, "ETHUSDT"),
            AIBlock("Локальный стакан по ETHUSDT пока не содержит пригодных полей.", false));
  EXPECT_EQ(_build_ai_symbol_orderbook_summary(store_, "XRPUSDT"),
            AIBlock("Локальный стакан по XRPUSDT сейчас недоступен.", false));
  // The futures book never succeeded, the spot one did: spot values on both lines.
  EXPECT_EQ(_build_ai_symbol_orderbook_summary(store_, "SOLUSDT"),
            AIBlock("Локальный стакан по SOLUSDT:\n"
                    "• Futures: bid/ask=150.000000/150.500000; spread=3.30 bps; imbalance=-0.20\n"
                    "• Spot: bid/ask=150.000000/150.500000; spread=3.30 bps; imbalance=-0.20\n"
                    "• Ошибки: fut_err=NetError",
                    true));
  // A funding rate of 0.0 is printed as a real value, not treated as missing, and the mark price
  // comes through although it is stored as text.
  EXPECT_EQ(_build_ai_symbol_onchain_summary(store_, "SOLUSDT"),
            AIBlock("SOLUSDT; funding_rate=0.0; open_interest=1000; mark_price=150.2", true));
  EXPECT_EQ(_build_ai_symbol_onchain_summary(store_, "ETHUSDT"),
            AIBlock("Локальный on-chain / derivatives cache по ETHUSDT сейчас недоступен.", false));
}

// Follows one CSV through the symbol match, the time window and the totals. The clock stands at
// 2025-03-31, so 90 days reach back to 2024-12-31.
TEST_F(AICoinContextTest, LiveBlockFromTradeHistory) {
  EXPECT_EQ(_build_ai_symbol_live_summary("BTCUSDT", 90, src_),
            AIBlock("Локальная история сделок по BTCUSDT пуста.", false));
  // The second row spells the symbol in lower case with a trailing space and must still count as
  // BTCUSDT. The ETHUSDT row must not reach the BTCUSDT totals.
  write_trades(
      "BTCUSDT,BUY,2025-03-30T08:00:00+00:00,1,2025-03-30T09:30:00+00:00,1,12.5,TP,1,5m,tp,1\n"
      "btcusdt ,SELL,2025-03-29T08:00:00+00:00,1,2025-03-29T09:00:00+00:00,1,-2.5,SL,2,5m,sl,1\n"
      "BTCUSDT,SELL,2025-03-28T08:00:00+00:00,1,,1,1.0,TP,3,5m,tp,1\n"
      "BTCUSDT,SELL,2024-01-01T08:00:00+00:00,1,2024-01-01T09:00:00+00:00,1,-100,SL,4,5m,sl,1\n"
      "ETHUSDT,BUY,2025-03-30T08:00:00+00:00,1,2025-03-30T09:00:00+00:00,1,5,TP,5,5m,tp,1\n");
  const AIBlock b = _build_ai_symbol_live_summary("BTCUSDT", 90, src_);
  EXPECT_TRUE(b.second);
  // The row without an exit time counts as inside the window; the 2024 row is outside.
  EXPECT_EQ(b.first,
            "Live-статистика по BTCUSDT за 90 дн.:\n• Сделок: 3\n• PnL: +11.00 USD\n• Winrate: 66.7% (2 W / 1 L)\n"
            "• Средний PnL на сделку: +3.67 USD\n• Лучший / худший трейд: +12.50 / -2.50 USD\n"
            "• Exit reasons: TP=2, SL=1\n• Последняя сделка: 2025-03-30 09:30:00+00:00");
  // The file now has rows, but none for this coin, and the sentence differs from the one for an
  // empty history above.
  EXPECT_EQ(_build_ai_symbol_live_summary("XRPUSDT", 7, src_),
            AIBlock("За последние 7 дн. live-история по XRPUSDT не найдена.", false));
  lang("en");
  const AIBlock en = _build_ai_symbol_live_summary("BTCUSDT", 90, src_);
  EXPECT_FALSE(has_cyrillic(en.first)) << en.first;
  EXPECT_EQ(en.first.substr(0, en.first.find('\n')), "Live statistics for BTCUSDT over the last 90 days:");
}

// Merges the in-memory history with the file, drops the run seen twice and tolerates odd field
// values.
TEST_F(AICoinContextTest, BacktestBlockFromMemoryAndFile) {
  EXPECT_EQ(_load_recent_backtest_summary(bot_data_, "BTCUSDT", 90, src_),
            AIBlock("Бэктест-история по BTCUSDT за последние 90 дн. не найдена.", false));
  // The result for "btc" is another symbol and not a short form of BTCUSDT, so its 999 must stay
  // out of the sum.
  const Json run_a = {{"run_id", "tg_a"},
                      {"run_started_at", "2025-03-20T10:00:00"},
                      {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", 10}, {"profit_factor", 2},
                                                    {"win_rate_pct", 60}, {"trades_total", 5}},
                                               Json{{"symbol", "btc"}, {"total_pnl_usd", 999}}})}};
  // Run B uses other key names (id, run_ts, total_trades), a number given as text and a profit
  // factor that cannot be read, which counts as 0.
  const Json run_b = {{"id", "tg_b"},
                      {"run_ts", "not a date"},
                      {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", "-4"}, {"profit_factor", "x"},
                                                    {"win_rate_pct", 40}, {"total_trades", 3}}})}};
  const Json run_old = {{"run_id", "tg_old"},
                        {"run_started_at", "2024-01-01T00:00:00"},
                        {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", 50}}})}};
  // The bare 7 in the list is not a run and has to be skipped without an error.
  bot_data_.set<Json>("backtest_history", Json{{"555", Json::array({run_a, 7})}});
  // The file holds run A again (counted once), an unreadable-time run B and an old run.
  write_bt_file(Json{{"555", Json::array({run_a, run_b, run_old})}});
  const AIBlock b = _load_recent_backtest_summary(bot_data_, "BTCUSDT", 90, src_);
  EXPECT_TRUE(b.second);
  // Two runs remain: 10 - 4 = 6.00, profit factor (2 + 0) / 2 = 1.00, win rate (60 + 40) / 2 = 50%
  // and 5 + 3 = 8 trades. Run B stays in the window despite its unreadable time, and that text is
  // printed as it stands.
  EXPECT_EQ(b.first,
            "Бэктесты по BTCUSDT за 90 дн.:\n• Прогонов: 2\n• Суммарный PnL: +6.00 USD\n• Средний PF: 1.00\n"
            "• Средний winrate: 50.0%\n• Всего сделок по БТ: 8\n• Лучший / худший прогон: +10.00 / -4.00 USD\n"
            "• Последний прогон: not a date; PnL=-4.00 USD; PF=0.00; Win=40.0%");
}

// A missing file, a valid document of the wrong type and broken JSON each load as an empty object,
// so callers need no separate error path.
TEST_F(AICoinContextTest, HistoryFileReadOnlyAndLenient) {
  EXPECT_EQ(_load_backtest_history_from_disk(src_.backtest_history_path), Json::object());
  // An array is valid JSON, but the history is keyed by chat id, so it does not count as a
  // history.
  write_bt_file(Json::array({1, 2}));
  EXPECT_EQ(_load_backtest_history_from_disk(src_.backtest_history_path), Json::object());
  fs::create_directories(src_.backtest_history_path->parent_path());
  atomic_write_file(*src_.backtest_history_path, "{not json");
  EXPECT_EQ(_load_backtest_history_from_disk(src_.backtest_history_path), Json::object());
  const auto before = fs::last_write_time(*src_.backtest_history_path);
  write_bt_file(Json{{"555", Json::array({Json{{"run_id", "x"}}})}});
  // The time is taken after the write and compared after the load. Equal times show that loading
  // did not rewrite the file.
  const auto written = fs::last_write_time(*src_.backtest_history_path);
  EXPECT_EQ(_load_backtest_history_from_disk(src_.backtest_history_path)["555"][0]["run_id"], "x");
  EXPECT_EQ(fs::last_write_time(*src_.backtest_history_path), written);
  (void)before;
}

TEST_F(AICoinContextTest, CompactSummary) {
  // The first run has dates and two coins, one in lower case and with a profit factor of 0. The
  // second has no dates and one coin, which is then both its best and its worst.
  const Json runs = Json::array(
      {Json{{"start_date", "2025-03-01"},
            {"end_date", "2025-03-07"},
            {"summary", {{"total_pnl_usd", 12.5}, {"total_trades", 9}}},
            {"results", Json::array({Json{{"symbol", "ETHUSDT"}, {"total_pnl_usd", -3}, {"profit_factor", 0.5},
                                          {"win_rate_pct", 30}, {"trades_total", 4}},
                                     Json{{"symbol", "btcusdt"}, {"total_pnl_usd", 15.5}, {"profit_factor", 0},
                                          {"win_rate_pct", 70}, {"total_trades", 5}}})}},
       Json{{"summary", {{"total_pnl_usd", 1}, {"total_trades", 1}}},
            {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", 1}, {"profit_factor", 3},
                                          {"win_rate_pct", 50}, {"trades_total", 1}}})}}});
  // The last argument, 1, limits the per-coin lines to one. The returned symbol list is not cut,
  // so ETHUSDT is in it but not in the text.
  const auto [text, symbols] = _build_ai_bt_compact_summary(runs, 30, 1);
  EXPECT_EQ(symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  // For BTCUSDT the result is 15.5 + 1 = 16.50 and the win rate (70 + 50) / 2 = 60%. The profit
  // factor of 0 is left out of its average, which gives 3.00 and not 1.50.
  EXPECT_EQ(text,
            "Окно анализа БТ: последние 30 дн.\nПоследние прогоны:\n"
            "1. 2025-03-01 -> 2025-03-07: pnl=+12.50 USD, trades=9, best=BTCUSDT +15.50 USD, worst=ETHUSDT -3.00 USD\n"
            "2. n/a -> n/a: pnl=+1.00 USD, trades=1, best=BTCUSDT +1.00 USD, worst=BTCUSDT +1.00 USD\n\n"
            "Агрегированно по символам:\n"
            "BTCUSDT: runs=2, pnl=+16.50 USD, trades=6, avg_pf=3.00, avg_win=60.0%");
  lang("en");
  // A run with an empty summary and no results still gets its line, with zeroes and n/a.
  const auto [empty_text, none] = _build_ai_bt_compact_summary(Json::array({Json{{"summary", Json::object()}}}), 7);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty_text,
            "Backtest analysis window: last 7 days.\nRecent runs:\n"
            "1. n/a -> n/a: pnl=+0.00 USD, trades=0, best=n/a, worst=n/a\n\nAggregated by symbol:\nno symbol data");
}

// With one trade and one card present, two sources are reported as available and the other local
// ones as not.
TEST_F(AICoinContextTest, SnapshotAvailabilityAndSections) {
  write_trades("BTCUSDT,BUY,2025-03-30T08:00:00+00:00,1,2025-03-30T09:30:00+00:00,1,12.5,TP,1,5m,tp,1\n");
  const std::string s = _build_ai_symbol_snapshot(store_, bot_data_, "BTCUSDT", src_);
  EXPECT_EQ(s.rfind("Символ: BTCUSDT\nEntry-TF: 5m\n\nSource availability:\n"
                    "• Паспорт монеты: да\n• Локальная live-статистика: да\n• Локальная история БТ: нет\n"
                    "• Локальный market snapshot: нет\n• Локальный orderbook-cache: нет\n• Локальный on-chain cache: нет\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("• Внешний AI-контекст по символу: запросить у провайдеров\n\nRuntime-срез бота:\n"), std::string::npos);
  // The card is dumped as compact JSON with the Russian text unescaped, and the live block follows
  // after one empty line.
  EXPECT_NE(s.find("Паспорт монеты:\n{\"lookback\":20,\"note\":\"тест\"}\n\nLive-статистика по BTCUSDT"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\n\nOn-chain / derivatives:\nЛокальный on-chain / derivatives cache по BTCUSDT сейчас недоступен."),
            std::string::npos);
  // ETHUSDT has neither a card nor trades, so its passport section says so instead of
  // disappearing.
  const std::string none = _build_ai_symbol_snapshot(store_, bot_data_, "ETHUSDT", src_);
  EXPECT_NE(none.find("• Паспорт монеты: нет\n"), std::string::npos);
  EXPECT_NE(none.find("Паспорт монеты:\nнет\n"), std::string::npos);
  lang("en");
  const std::string en = _build_ai_symbol_snapshot(store_, bot_data_, "ETHUSDT", src_);
  EXPECT_NE(en.find("Source availability:\n• Coin passport: no\n"), std::string::npos) << en;
  EXPECT_NE(en.find("• External AI context for the symbol: request from providers"), std::string::npos);
}

}  // namespace
}  // namespace qb
