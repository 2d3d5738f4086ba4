/*
 * Pins the wording, numbers and page layout of the backtest report in English and Russian. Small
 * JSON results and configurations go through generate_final_report, and the pages it returns are
 * searched for exact fragments; the helpers behind it, for page packing, diagnostics, windows,
 * durations and timeframes, are also called directly. Much of the input is deliberately incomplete
 * or malformed, to fix which default or omission the reader of a report sees. The training-note
 * test also writes model metadata files to a temporary folder and removes the folder at its end.
 */
#include "backtest/engine/backtest_report.hpp"

#include "platform/base/text.hpp"
#include "runtime/app_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qb;

namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Glues the pages together so that a check does not depend on which page a line landed on.
std::string joined(const std::vector<std::string>& pages) {
  std::string s;
  for (const auto& p : pages) s += p;
  return s;
}

Json cfg_lang(const std::string& lang) { return Json{{"ui", {{"language", lang}}}}; }

// Odd counts give the extra trade to the losers: 15 becomes 7 wins and 8 losses. Profit factor,
// win rate and drawdown are left out on purpose, and the expected headers show 0.00 for them even
// though winning trades are given. The percentage is a tenth of the profit, so 12.345 prints as
// +1.23%.
Json result(const std::string& symbol, double pnl, long long trades) {
  return Json{{"symbol", symbol},
              {"total_pnl_usd", pnl},
              {"total_pnl_pct", pnl / 10.0},
              {"total_trades", trades},
              {"winning_trades", trades / 2},
              {"losing_trades", trades - trades / 2},
              {"peak_margin_usage_usd", 120.5},
              {"max_concurrent_positions", 2},
              {"max_trade_duration_minutes", 90},
              {"exit_reasons_count", {{"Take-Profit", 3}, {"Stop-Loss", 2}, {"Time-Exit", 7}}}};
}

// Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. The Cyrillic
// letter ж is D0 B6: D0 counts, B6 does not, so the result is 1.
std::size_t cps(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

TEST(BacktestReport, EmptyListIsOnePageInEitherLanguage) {
  struct Case {
    Json lang;
    std::vector<std::string> expect;
  };
  // A language is accepted with blanks and capitals around it, while "auto" and a configuration
  // without a ui section both give Russian.
  const std::vector<Case> cases = {
      {" EN ", {"<b>— 📊 Backtest Results (2024-01-01 — 2024-01-31) —</b>", "Total trades: 0",
                "Max peak margin per symbol: $0.00 USD", "Max trade lifetime: 0.0 min", "<b>Total PnL: +0.00 USD</b>",
                "Open positions at end: 0", "Capital: <b>$1,000.00</b>", "Risk: <b>Fixed: $5.00</b>"}},
      {"auto", {"<b>— 📊 Итоги Бэктеста (2024-01-01 — 2024-01-31) —</b>", "Всего сделок: 0",
                "Макс. время жизни сделки: 0.0 мин.", "<b>Общий PnL: +0.00 USD</b>"}},
      {Json(), {"Всего сделок: 0"}},
  };
  for (const auto& c : cases) {
    // A null case stands for a configuration with no language at all, not for a language set to
    // null.
    Json cfg = c.lang.is_null() ? Json::object() : cfg_lang(c.lang.get<std::string>());
    auto pages = generate_final_report(Json::array(), cfg, "2024-01-01", "2024-01-31");
    ASSERT_EQ(pages.size(), 1u) << c.lang;
    for (const auto& e : c.expect) EXPECT_TRUE(has(pages[0], e)) << c.lang << ": " << e;
    // The expected footer is built from the resolved language, so a new version number does not
    // break this test.
    const std::string lang = _bt_report_lang(cfg);
    EXPECT_TRUE(pages[0].ends_with("\n———\n" + _bt_report_html(get_bot_version_footer(lang)))) << pages[0];
  }
}

TEST(BacktestReport, TwoSymbolsZeroPnlIsPlusAndWhite) {
  // The list mixes a name that needs HTML escaping, a symbol without trades, an entry carrying an
  // error and an item that is no object. The last two must neither appear nor stop the report.
  Json results = Json::array({result("BTC<USDT", 12.345, 20), result("ETHUSDT", 0.0, 0),
                              Json{{"symbol", "BAD"}, {"error", "boom"}}, Json("not a result")});
  Json cfg = cfg_lang("en");
  // Written letter first, this must come out as 15M throughout the report.
  cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "M15";
  auto text = joined(generate_final_report(results, cfg, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "\n———\n<b>BTC&lt;USDT [15M] — TOTAL: +12.35 USD (+1.23%) | PF 0.00 | Win 0.00% | DD 0.00% 🟢</b>"));
  EXPECT_TRUE(has(text, "<b>ETHUSDT [15M] — TOTAL: +0.00 USD (+0.00%) | PF 0.00 | Win 0.00% | DD 0.00% ⚪</b>"));
  EXPECT_FALSE(has(text, "BAD"));
  EXPECT_TRUE(has(text, "TF: <b>15M</b>"));
  EXPECT_TRUE(has(text, "Smart SL: T=h1, L=N/A, M=N/A"));
  // The line break right after SL=2 proves that the seven Time-Exit closes are left off this line.
  EXPECT_TRUE(has(text, "• Exits: TP=3, SL=2\n"));
  EXPECT_TRUE(has(text, "Total trades: 20\n"));
  // The largest value over the symbols, not their sum: both results carry 120.50, and adding them
  // would print 241.00. The same holds for the concurrent orders below, 2 and not 4.
  EXPECT_TRUE(has(text, "Max peak margin per symbol: $120.50 USD"));
  EXPECT_TRUE(has(text, "Max concurrent orders: 2"));
  // 90 minutes are past the hour, so the value switches unit: 90 / 60 = 1.5.
  EXPECT_TRUE(has(text, "Max trade lifetime: 1.5 hours"));
  EXPECT_TRUE(has(text, "<b>Total PnL: +12.35 USD</b>"));
  EXPECT_TRUE(has(text, "Classic filters: <b>Off</b>"));
  EXPECT_TRUE(has(text, "ML passport: off."));
  EXPECT_FALSE(has(text, "BT snapshot:"));
  // Every result with results present carries the requested window only through ML lines.
  Json ru = cfg;
  ru["ui"]["language"] = "ru";
  auto rtext = joined(generate_final_report(results, ru, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(rtext, "<b>ETHUSDT [15M] — ИТОГ: +0.00 USD (+0.00%)"));
  EXPECT_TRUE(has(rtext, "Классич. фильтры: <b>Выключены</b>"));
}

TEST(BacktestReport, SampleNotesByTradeCount) {
  struct Case {
    long long n;
    const char* en;
    const char* ru;
  };
  // Both sides of each limit: up to 14 trades the sample is called low, from 15 to 39 small, and
  // from 40 there is no note.
  const Case cases[] = {{14, " ⚠ low sample", " ⚠ мало статистики"},
                        {15, " ⚠ small sample", " ⚠ выборка небольшая"},
                        {39, " ⚠ small sample", " ⚠ выборка небольшая"},
                        {40, "", ""}};
  for (const auto& c : cases)
    for (const char* lang : {"en", "ru"}) {
      auto text = joined(generate_final_report(Json::array({result("X", 1, c.n)}), cfg_lang(lang), "2024-01-01",
                                               "2024-01-02"));
      const std::string head = std::string(lang == std::string("en") ? "• Trades: " : "• Сделок: ") +
                               std::to_string(c.n);
      const auto pos = text.find(head);
      ASSERT_NE(pos, std::string::npos) << c.n << lang;
      // Cuts out the one line with the trade count, so a warning elsewhere in the report cannot
      // satisfy the check.
      const std::string line = text.substr(pos, text.find('\n', pos) - pos);
      const std::string note = lang == std::string("en") ? c.en : c.ru;
      // Matching the end of the line covers the empty note too: at 40 trades nothing may follow
      // the closing bracket.
      EXPECT_TRUE(line.ends_with(" L)" + note)) << line;
    }
}

TEST(BacktestReport, OverlaySummaryOnlyWithOverlayInOverlayMode) {
  Json cfg = cfg_lang("en");
  // The overlay summary needs both this mode and the portfolio_overlay object set below; the later
  // steps take them away one after the other.
  cfg["report_meta"]["bt_effective_context"]["execution_mode"] = "portfolio_overlay_fixed";
  cfg["report_meta"]["independent_summary"]["total_pnl_usd"] = 7.5;
  cfg["report_meta"]["portfolio_overlay"] = Json{{"total_trades", 3},
                                                 {"portfolio_peak_margin_usd", 250.0},
                                                 {"portfolio_max_concurrent_positions", 2},
                                                 {"max_drawdown_pct_realized", 1.234},
                                                 {"total_pnl_usd", -4.0},
                                                 {"equity_end_usd", 996.0}};
  Json results = Json::array({result("A", 5, 2), result("B", 2.5, 1)});
  auto text = joined(generate_final_report(results, cfg, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "\n———\n<b>— 📈 Portfolio Overlay Summary —</b>\nTrades accepted into shared account: 3\n"
                        "Portfolio peak margin: $250.00 USD\nPortfolio max concurrent positions: 2\n"
                        "Portfolio max DD (realized): 1.23%\n<b>Portfolio PnL: -4.00 USD</b>\n"
                        "Portfolio equity end: 996.00 USD\nReference independent-symbol sum: +7.50 USD\n"
                        "Mode note: overlay built from independent symbol trade maps with fixed-risk settings"))
      << text;
  EXPECT_TRUE(has(text, "Execution mode: <b>Portfolio overlay (shared account, fixed-risk)</b>"));
  EXPECT_FALSE(has(text, "Overall Summary"));

  // The mode still says overlay, but without overlay figures the report falls back to the ordinary
  // summary.
  cfg["report_meta"].erase("portfolio_overlay");
  text = joined(generate_final_report(results, cfg, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "<b>— 📈 Overall Summary —</b>"));
  // An unknown mode is shown as independent by symbol instead of being printed raw.
  cfg["report_meta"]["bt_effective_context"]["execution_mode"] = "weird";
  text = joined(generate_final_report(results, cfg, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "Execution mode: <b>Independent by symbol</b>"));
}

TEST(BacktestReport, HeaderFiltersRiskAndSnapshot) {
  Json cfg = cfg_lang("en");
  // A fixed amount of 0 is not shown as no risk: the header prints $5.00, the same as with no risk
  // settings at all.
  cfg["risk_management"] = {{"risk_mode", "amount"}, {"risk_amount", 0}};
  // Covers each way a filter is listed: adx_h1 has a label of its own, adx_filter is off and stays
  // out, zeta_custom is unknown, so its name is split and capitalised, and its number 1 counts as
  // on. The ML filter, 0 here, is not among the classic ones.
  cfg["filters_enabled"] = {{"adx_h1", true}, {"adx_filter", false}, {"zeta_custom", 1}, {"ml_signal_filter", 0}};
  cfg["report_meta"]["bt_effective_context"]["effective_config_snapshot_file"] = "logs/bt_effective_config_x.json";
  // The timeframe is given in the report context alone, with no strategy section, and must still
  // reach the header.
  cfg["report_meta"]["bt_effective_context"]["active_tf"] = "1m";
  auto text = joined(generate_final_report(Json::array(), cfg, "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "Risk: <b>Fixed: $5.00</b>"));
  EXPECT_TRUE(has(text, "Classic filters: <b>ADX filter, Zeta Custom</b>")) << text;
  EXPECT_TRUE(has(text, "BT snapshot: logs/bt_effective_config_x.json"));
  EXPECT_TRUE(has(text, "Smart SL: T=m5")) << "1m report TF stops on 5m";
  EXPECT_TRUE(has(text, "TF: <b>1M</b>"));
  // No TF anywhere: "N/A" throughout.
  auto none = joined(generate_final_report(Json::array(), cfg_lang("en"), "2024-01-01", "2024-01-31"));
  // The header says N/A here although _bt_norm_tf turns an empty string into 1m, so a missing
  // timeframe has to be caught before it is normalised.
  EXPECT_TRUE(has(none, "TF: <b>N/A</b>"));
}

TEST(BacktestReport, PagePacking) {
  const std::string a(2000, 'a'), b(2000, 'b'), big(9000, 'x'), small(1000, 's');
  // Together the blocks have 4000 characters, over the limit of 3900, so each gets its own page
  // uncut.
  auto two = _bt_pack_pages({a, b});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], a);
  EXPECT_EQ(two[1], b);
  // 2000 + 1900 is exactly 3900: the limit is inclusive, and joining blocks adds no characters.
  EXPECT_EQ(_bt_pack_pages({a, std::string(1900, 'b')}).size(), 1u);

  auto split = _bt_pack_pages({big, small});
  // 9000 is cut into 3900, 3900 and 1200; the tail and the small block make 2200, which fits on
  // one page.
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].size(), 3900u);
  EXPECT_EQ(split[1].size(), 3900u);
  EXPECT_EQ(split[2], std::string(1200, 'x') + small);  // the tail takes the next block when it fits

  // Characters, not bytes: 3900 Cyrillic letters are one page, never cut inside a letter.
  std::string cyr;
  // 4000 letters take 8000 bytes. Counting bytes would give three pages, counting characters gives
  // 3900 and 100.
  for (int i = 0; i < 4000; ++i) cyr += "ж";
  auto pages = _bt_pack_pages({cyr});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(cps(pages[0]), 3900u);
  EXPECT_EQ(cps(pages[1]), 100u);

  // A long report never exceeds the limit.
  Json results = Json::array();
  // Profits run from -5 to +6 and trade counts from 0 to 11, so losing, flat and winning blocks of
  // different lengths are packed together. Russian text also makes byte and character counts
  // differ.
  for (int i = 0; i < 12; ++i) results.push_back(result("SYM" + std::to_string(i), i - 5.0, i));
  for (const auto& p : generate_final_report(results, cfg_lang("ru"), "2024-01-01", "2024-01-31"))
    EXPECT_LE(cps(p), 3900u);
}

TEST(BacktestReportDiag, RuntimeLines) {
  // One known counter is enough for the line, and the missing skip total reads as 0.
  EXPECT_EQ(_bt_runtime_diag_lines(Json{{"signals_total", 3}}, "en"),
            std::vector<std::string>{"• Runtime diag: signals=3 | skips=0"});
  EXPECT_TRUE(_bt_runtime_diag_lines(Json::object(), "en").empty());
  EXPECT_TRUE(_bt_runtime_diag_lines(Json::array({1}), "en").empty());

  // Mixes usable and broken entries. In skip_top the plain string "bad" is passed over and the
  // list ends after x, so y and z are dropped. The symbols entry is no list and gives no line, the
  // empty last symbol prints as n/a, and the upper-case RETEST_NO_DF still finds its label.
  Json d = {{"signals_total", 9},
            {"skip_total", 4},
            {"retest_counters", {{"signals_from_retest", 2}, {"impulse_reject", 1}}},
            {"skip_top", Json::array({Json::array({"cooldown_active", 5}), Json::array({"retest_timeout(5)", 4}),
                                      "bad", Json::array({"some_new_reason", 3}), Json::array({"x", 2}),
                                      Json::array({"y", 1}), Json::array({"z", 1})})},
            {"skip_symbols_top", "not a list"},
            {"last_skip_symbol", ""},
            {"last_skip_reason", "epsilon_reject"},
            {"last_skip_symbol_reasons", Json::array({Json::array({"RETEST_NO_DF", 1})})}};
  const std::vector<std::string> en = {
      "• Runtime diag: signals=9 | skips=4",
      "• Runtime retest: accepted=2 | direct breakout=0 | waiting next bar=0 | no signal=0 | timeout=0 | "
      "close reject=0 | deviation reject=0 | impulse reject=1",
      "• Top runtime skips: cooldown is active=5, retest timeout (5)=4, some new reason=3, x=2",
      "• Last runtime skip: n/a -> epsilon filter rejected setup",
      "• Last symbol skip mix: retest data window is empty=1"};
  EXPECT_EQ(_bt_runtime_diag_lines(d, "en"), en);
  auto ru = _bt_runtime_diag_lines(d, "ru");
  ASSERT_EQ(ru.size(), 5u);
  // Known reasons are translated and keep their bracketed parameter; an unknown one just has its
  // underscores turned into spaces, so it reads the same in both languages.
  EXPECT_EQ(ru[2], "• Топ runtime-пропусков: действует cooldown=5, таймаут ожидания ретеста (5)=4, some new reason=3, x=2");
  EXPECT_EQ(ru[3], "• Последний runtime-пропуск: н/д -> epsilon-фильтр отклонил сетап");

  struct L {
    const char* reason;
    const char* en;
  };
  for (const L& c : {L{"", "n/a"}, L{"  entry_cols_missing(open_m1)", "missing entry columns (open_m1)"},
                     L{"level_cols_missing(lvl)", "missing level columns (lvl)"}})
    EXPECT_EQ(_bt_runtime_skip_reason_label(c.reason, "en"), c.en);
}

TEST(BacktestReportDiag, TrainingQualityNote) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("bt_report_meta_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The J delimiter is needed because the text itself contains a bracket followed by a quote,
    // which would end a plain raw string early. Each stream is a temporary, so its file is written
    // and closed by the end of the statement.
    std::ofstream(dir / "BTCUSDT_5m.meta.json")
        << R"J({"train_quality_flags": ["low_signals(12<30)", "extreme_winrate (0.9)", "other(1)"]})J";
    // Valid JSON but not an object; the next file is not JSON at all. Both must give no note, just
    // like a symbol without a file.
    std::ofstream(dir / "ETHUSDT_5m.meta.json") << "[1, 2]";
    std::ofstream(dir / "XRPUSDT_5m.meta.json") << "{broken";
  }
  // The blanks around the path must be trimmed before the folder is used.
  Json cfg = {{"backtest_settings", {{"ml_models_dir", " " + dir.string() + " "}}}};
  // Asked for with "5M", the file named with 5m is found. Known flags lose their bracketed details
  // in the note, while the unknown other(1) is passed through as it stands.
  EXPECT_EQ(_bt_load_train_quality_note("BTCUSDT", "5M", cfg, "en").value_or(""),
            "⚠ Training quality: few training signals (model may be unstable); extreme baseline win rate "
            "(possible overfit/instability); other(1)");
  EXPECT_EQ(_bt_load_train_quality_note("BTCUSDT", "5m", cfg, "ru").value_or("").rfind("⚠ Качество обучения: мало", 0), 0u);
  for (const char* s : {"ETHUSDT", "XRPUSDT", "NOPE"}) EXPECT_FALSE(_bt_load_train_quality_note(s, "5m", cfg, "en")) << s;
  // ml_params.models_dir wins over the backtest folder.
  Json cfg2 = cfg;
  // The folder does not exist, so getting no note also shows that there is no fallback to the
  // backtest folder, where the file is present.
  cfg2["ml_params"]["models_dir"] = (dir / "none").string();
  EXPECT_FALSE(_bt_load_train_quality_note("BTCUSDT", "5m", cfg2, "en"));

  // The report escapes the note and places it in the symbol block.
  Json rcfg = cfg;
  rcfg["ui"]["language"] = "en";
  rcfg["strategies_config"]["pivot_breakout"]["active_tf"] = "5m";
  // An unknown flag reaches the report with its own text, which makes it a way to bring a
  // character that needs escaping into the HTML.
  std::ofstream(dir / "SOLUSDT_5m.meta.json") << R"({"train_quality_flags": ["a<b"]})";
  auto text = joined(generate_final_report(Json::array({result("SOLUSDT", 1, 1)}), rcfg, "2024-01-01", "2024-01-02"));
  EXPECT_TRUE(has(text, "\n⚠ Training quality: a&lt;b")) << text;
  std::filesystem::remove_all(dir);
}

TEST(BacktestReportDiag, MlModelLines) {
  const std::string fp(64, 'f');
  // The blanks and capital in the action must not hide its label, and the empty trained window
  // must produce no line.
  Json d = {{"action", " Disabled "}, {"reason", "disabled"}, {"models_dir", "models/backtest"},
            {"fingerprint_hash", fp}, {"trained_window", Json::object()}};
  Json window = _bt_requested_window_for_period("2024-01-01", "2024-01-31");
  // A bare end date covers its whole last day, up to the minute 23:59; a bare start date begins at
  // midnight UTC.
  EXPECT_EQ(window, (Json{{"start", "2024-01-01T00:00:00+00:00"}, {"end", "2024-01-31T23:59:00+00:00"}}));
  const std::vector<std::string> ru = {"• ML-модель: action=выкл | причина=ML-фильтр выключен | dir=models/backtest",
                                       "• Окно запроса BT: 2024-01-01 00:00 UTC -> 2024-01-31 23:59 UTC",
                                       "• Fingerprint модели: ffffffffffff"};
  // The diagnostics hold no requested window, so the one passed in is printed. The fingerprint of
  // 64 characters is shortened to its first 12.
  EXPECT_EQ(_bt_ml_diag_lines(d, "ru", &window), ru);

  // The offset is converted: 10:30 at +02:00 becomes 08:30 UTC. Empty or unreadable times print as
  // n/a without losing the rest of the line, and the requested window comes from the diagnostics,
  // as none is passed in.
  Json r = {{"action", "reuse"},
            {"reason", "compatible_fingerprint"},
            {"trained_window", {{"start", "2023-12-01T10:30:00+02:00"}, {"end", ""}}},
            {"requested_window", {{"start", "2024-02-01"}, {"end", "garbage"}}}};
  const std::vector<std::string> en = {"• ML model: action=reuse | reason=compatible fingerprint | dir=n/a",
                                       "• ML trained window: 2023-12-01 08:30 UTC -> n/a",
                                       "• BT requested window: 2024-02-01 00:00 UTC -> n/a"};
  EXPECT_EQ(_bt_ml_diag_lines(r, "en"), en);
  // An action of nothing but blanks counts as missing and suppresses the whole section.
  EXPECT_TRUE(_bt_ml_diag_lines(Json{{"action", " "}}, "en").empty());
  EXPECT_TRUE(_bt_ml_diag_lines(Json::object(), "en").empty());

  struct R {
    const char* reason;
    const char* lang;
    const char* text;
  };
  // Reasons stored as Russian text are matched without regard to case, Cyrillic included. One
  // without a translation is replaced by a general phrase in an English report and kept in a
  // Russian one; an unknown Latin key stays unchanged.
  for (const R& c : {R{"модель отсутствует", "en", "model missing"}, R{"Модель Отсутствует", "en", "model missing"},
                     R{"странная причина", "en", "localized legacy reason"},
                     R{"странная причина", "ru", "странная причина"}, R{"train_tf_changed", "en", "train_tf_changed"},
                     R{"", "ru", "н/д"}, R{" OPTIMIZER_EXISTING_ONLY_STALE ", "en",
                                           "optimizer requires existing model, but trained window is stale"}})
    EXPECT_EQ(_bt_ml_diag_reason_text(c.reason, c.lang), c.text) << c.reason << " " << c.lang;
  EXPECT_THROW(_bt_requested_window_for_period("x", "2024-01-01"), std::invalid_argument);
  // An end that already has a time is kept at 12:00 and not extended to 23:59.
  EXPECT_EQ(_bt_requested_window_for_period("2024-01-01", "2024-01-31 12:00")["end"], "2024-01-31T12:00:00+00:00");
}

TEST(BacktestReportDiag, SymbolBlockEndsWithDiagnostics) {
  Json r = result("BTCUSDT", -3, 5);
  r["runtime_diagnostics"] = {{"signals_total", 3}};
  // No requested window is given, so the last line of the block has to come from the dates passed
  // to the report.
  r["ml_model_diag"] = {{"action", "retrain"}, {"reason", "train_missing_model"}, {"models_dir", "m"}};
  auto text = joined(generate_final_report(Json::array({r}), cfg_lang("en"), "2024-01-01", "2024-01-31"));
  EXPECT_TRUE(has(text, "🔴</b>\n• Parameters: "));
  // One continuous match fixes the order: runtime counters, model line, requested window, then the
  // separator that closes the block.
  EXPECT_TRUE(has(text, "\n• Runtime diag: signals=3 | skips=0\n• ML model: action=retrain | reason=model missing, "
                        "retrained | dir=m\n• BT requested window: 2024-01-01 00:00 UTC -> 2024-01-31 23:59 UTC\n———"))
      << text;
}

TEST(BacktestReport, DurationAndTf) {
  EXPECT_EQ(_bt_fmt_duration(0, "en"), "0.0 min");
  EXPECT_EQ(_bt_fmt_duration(45, "ru"), "45.0 мин.");
  EXPECT_EQ(_bt_fmt_duration(90, "en"), "1.5 hours");
  // 2160 / 60 = 36 hours and 36 / 24 = 1.5 days; the days are added for long spans, while 90
  // minutes above show hours alone.
  EXPECT_EQ(_bt_fmt_duration(2160, "ru"), "36.0 часов (1.5 дн.)");
  // Letter-first forms are turned round and lowered, an empty value means 1m, and text that is no
  // timeframe is just lowered.
  for (auto [in, out] : std::vector<std::pair<Json, std::string>>{
           {"M15", "15m"}, {"h1", "1h"}, {"", "1m"}, {"5m", "5m"}, {"N/A", "n/a"}})
    EXPECT_EQ(_bt_norm_tf(in), out);
}
