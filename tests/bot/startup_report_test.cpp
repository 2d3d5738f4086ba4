/*
 * Pins the wording of the startup report, its HTML form and the three PB_CONFIG log lines by
 * comparing them with literal text. A sample configuration, passed through the runtime build or
 * edited per case, is resolved into effective settings, and both go to the report generator with a
 * fixed map of trade sides. Two tests compare the whole report in Russian and in English; the
 * others pick single lines or fragments, so a change of layout shows up mainly in the first two.
 * The log test gives the function a logger of its own and reads back what it wrote.
 */
#include "bot/startup_report.hpp"

#include "bot/runtime_config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace qb;

namespace {

// Builds a new object on each call, so a test may edit its copy freely. The switches are written
// in several forms on purpose: true and "yes" count as on, while the number 2 for
// hourly_trend_filter does not, as the hourly filter is missing from the expected reports. The ML
// gate is false in the branch and true under "5m", which shows which level wins.
Json sample_config() {
  return Json::parse(R"({
    "active_strategy": "pivot_breakout",
    "filters_enabled": {"adx_filter": true, "multi_tf_trend": "yes", "hourly_trend_filter": 2, "ml_signal_filter": false},
    "strategies_config": {"pivot_breakout": {
      "active_tf": "5m",
      "signal_filters": {"ml_gate": {"enabled": false}},
      "level_finding": {"prominence_price_pct": 0.003, "prominence_atr_multiplier": 0.2, "min_touches": 2},
      "5m": {
        "signal_filters": {"ml_gate": {"enabled": true}, "daily_trend": true},
        "entry_logic": {"confirm_on_retest": false},
        "advanced_settings": {"smart_stop_loss": {"enabled": true, "stop_tf_map": {"5m": "15m"}, "lookback_period": 20,
                                                  "atr_offset_multiplier": 1.5},
                              "breakout_impulse_check": {"enabled": true}}}}},
    "ml_params": {"training_data_weeks": 6, "prediction_threshold": 0.6},
    "risk_management": {"risk_mode": "percent", "risk_percent": 0.01},
    "tp_management": {"mode": "mlt"},
    "ai_assistant": {"trade_guard": {"mode": "strict"}},
    "position_management": {"time_exit_enabled": true, "time_exit_minutes": 30, "break_even_enabled": true},
    "trade_sides": "long_only",
    "optimal_params_map": {"BTCUSDT": {"5m": {"x": 1}}}
  })");
}

// Only ETHUSDT has a side of its own here; BTCUSDT falls back to trade_sides, so one report covers
// both sources.
const Json SIDES = {{"ETHUSDT", "short_first"}};

// Settings are resolved from the same cfg that is passed on beside them, so the two arguments
// cannot disagree within a report.
std::string report(const Json& cfg, const std::vector<std::string>& syms, const std::string& lang) {
  return generate_startup_report_text(syms, resolve_effective_settings(cfg), cfg, SIDES, lang);
}

// Returns the first line that starts with prefix; rfind with position 0 can match only at the
// start. When there is none, the placeholder text names the prefix, so the failed comparison tells
// what was looked for.
std::string line_with(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) return l;
  return "<no line " + prefix + ">";
}

// The node's signal filters beat the branch's, as in the trading start: the report shows the
// switches the start put in force.
TEST(StartupReport, RussianWithCards) {
  // The cast turns the temporary into something whose address can be taken. It lives until the end
  // of this statement, so the pointer is good for the call and no longer.
  const Json rc = _build_runtime_config(&static_cast<const Json&>(sample_config()), true, nullptr);
  const auto eff = resolve_effective_settings(rc);
  // filters_enabled says false for the ML filter and does not mention the daily one. Both come out
  // true because the "5m" node sets ml_gate and daily_trend.
  EXPECT_EQ(eff.filters_enabled["ml_signal_filter"], true);
  EXPECT_EQ(eff.filters_enabled["daily_trend_filter"], true);
  // Fractions are shown as percentages: risk_percent 0.01 gives 1.00% and prominence_price_pct
  // 0.003 gives 0.3000%. The minimum distance is not configured and prints N/A. The stop timeframe
  // 15m comes from stop_tf_map under the key 5m.
  EXPECT_EQ(report(rc, {"BTCUSDT", "ETHUSDT"}, "ru"),
            "✅ Торговля запущена с настройками (5M)\n"
            "\n"
            "Стратегия: pivot_breakout\n"
            "Карты монет: применяются\n"
            "AI Trade Guard: Строгий\n"
            "Риск: Проц: 1.00% | TP: MLT (minRR=1.20..3.00, capByLevel=True)\n"
            "Продвинутые фильтры: SmartSL=✅(tf=15m, lb=20, k=1.5) | Анти-истощение=❌ | Импульс на пробое=✅\n"
            "Классические фильтры: МультиТФ тренд, ADX(H1), Дневной тренд, ML-гейт | Ретест уровня: ❌\n"
            "\n"
            "Модуль ML:\n"
            "  ∙ Количество недель для обучения: 6\n"
            "  ∙ Порог уверенности: 0.60\n"
            "Ключевые параметры поиска уровней:\n"
            "  ∙ Порог от цены (%): 0.3000%\n"
            "  ∙ Порог от волатильности (ATR x): 0.2\n"
            "  ∙ Min касаний: 2\n"
            "  ∙ Min дистанция (свечей): N/A\n"
            "\n"
            "Управление позицией:\n"
            "  ∙ Выход по времени: ✅\n"
            "  ∙ Перевод в Б/У: ✅\n"
            "  ∙ Трейлинг-стоп: ❌\n"
            "\n"
            "--- Монеты в работе (2) ---\n"
            "  ∙ BTCUSDT: Только Long\n"
            "  ∙ ETHUSDT: Short First\n"
            "\n"
            "--- Карты параметров (5M) ---\n"
            "С картами (1): BTCUSDT\n"
            "Без карты (1): ETHUSDT");
}

TEST(StartupReport, EnglishWithoutCards) {
  // With cards switched off, BTCUSDT counts as having none although the sample maps one for it,
  // hence 0 with and 2 without in the last lines.
  const Json rc = _build_runtime_config(&static_cast<const Json&>(sample_config()), false, nullptr);
  EXPECT_EQ(report(rc, {"BTCUSDT", "ETHUSDT"}, "en"),
            "✅ Trading started with settings (5M)\n"
            "\n"
            "Strategy: pivot_breakout\n"
            "Symbol cards: disabled\n"
            "AI Trade Guard: Strict\n"
            "Risk: Percent: 1.00% | TP: MLT (minRR=1.20..3.00, capByLevel=True)\n"
            "Advanced filters: SmartSL=✅(tf=15m, lb=20, k=1.5) | Anti-Exhaustion=❌ | Breakout impulse=✅\n"
            "Classic filters: Multi-TF trend, ADX(H1), Daily trend, ML gate | Level retest: ❌\n"
            "\n"
            "ML module:\n"
            "  ∙ Training data weeks: 6\n"
            "  ∙ Confidence threshold: 0.60\n"
            "Key level-finding parameters:\n"
            "  ∙ Price threshold (%): 0.3000%\n"
            "  ∙ Volatility threshold (ATR x): 0.2\n"
            "  ∙ Min touches: 2\n"
            "  ∙ Min distance (bars): N/A\n"
            "\n"
            "Position management:\n"
            "  ∙ Time exit: ✅\n"
            "  ∙ Break-even: ✅\n"
            "  ∙ Trailing stop: ❌\n"
            "\n"
            "--- Symbols in session (2) ---\n"
            "  ∙ BTCUSDT: Long Only\n"
            "  ∙ ETHUSDT: Short First\n"
            "\n"
            "--- Symbol cards (5M) ---\n"
            "With cards (0): —\n"
            "Without cards (2): BTCUSDT, ETHUSDT");
}

// Each case changes one part of the sample and checks one line. The configuration goes in without
// the runtime build, so these lines depend on the settings resolver and the report alone.
TEST(StartupReport, LineVariants) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    // prefix finds the line in the report; line is its complete expected text, so extra output at
    // its end fails as well.
    std::string prefix, line;
  };
  // Assigning a braced object replaces the whole section, so keys left out show their defaults:
  // "hybrid" is not a known mode and ends at RR=2.00, while "hyb" is known and takes rr 1.5 as
  // RR=1.50. The guard mode may stand directly under ai_assistant, is matched without regard to
  // case or outer spaces, and falls back to the advisor when unknown.
  const std::vector<Case> cases = {
      {"hybrid is no recognised name", [](Json& c) { c["tp_management"] = {{"mode", "hybrid"}}; }, "Риск",
       "Риск: Проц: 1.00% | TP: RR=2.00"},
      {"HYB with rr", [](Json& c) { c["tp_management"] = {{"mode", "hyb"}, {"rr", 1.5}, {"hybrid", {{"use_next_level_if_closer", false}}}}; },
       "Риск", "Риск: Проц: 1.00% | TP: HYB (RR=1.50, capByLevel=False)"},
      {"ATRX defaults", [](Json& c) { c["tp_management"] = {{"mode", "atrx"}}; }, "Риск", "Риск: Проц: 1.00% | TP: ATRX (k=2.00, TF=m15)"},
      {"fixed risk", [](Json& c) { c["risk_management"] = {{"risk_amount", 12.5}}; }, "Риск", "Риск: Фикс: $12.50 | TP: MLT (minRR=1.20..3.00, capByLevel=True)"},
      {"advisor words", [](Json& c) { c["ai_assistant"] = {{"mode", "Советчик"}}; }, "AI", "AI Trade Guard: Советник"},
      {"corrector", [](Json& c) { c["ai_assistant"]["trade_guard"]["mode"] = " Corrector "; }, "AI", "AI Trade Guard: Корректор"},
      {"unknown mode", [](Json& c) { c["ai_assistant"]["trade_guard"]["mode"] = "xyz"; }, "AI", "AI Trade Guard: Советник"},
      {"everything off",
       [](Json& c) {
         // Neither the word "maybe" nor the number 0 switches a filter on.
         c["filters_enabled"] = {{"adx_filter", "maybe"}, {"multi_tf_trend", 0}};
         // Without this the node's ml_gate and daily_trend would still be listed; once they are
         // gone, the branch's ml_gate false applies.
         c["strategies_config"]["pivot_breakout"]["5m"].erase("signal_filters");
       },
       "Классические", "Классические фильтры: Выключены | Ретест уровня: ❌"},
      {"other strategy: no retest mark",
       [](Json& c) {
         c["active_strategy"] = "other";
         // This strategy has no "5m" node, so adx_m5 is taken from the branch and joins the two
         // filters switched on globally.
         c["strategies_config"]["other"] = {{"active_tf", "5m"}, {"signal_filters", {{"adx_m5", true}}}};
       },
       "Классические", "Классические фильтры: МультиТФ тренд, ADX(H1), ADX(M5)"},
      {"smart stop timeframe from stop_tf", [](Json& c) {
         auto& ssl = c["strategies_config"]["pivot_breakout"]["5m"]["advanced_settings"]["smart_stop_loss"];
         // Uses the alternative key names. M30 is rewritten as 30m, a lookback of 0 prints a dash,
         // and the whole number 2 prints without decimals. A disabled stop still shows its
         // parameters.
         ssl = {{"enabled", false}, {"stop_tf", "M30"}, {"lookback", 0}, {"atr_mult", 2}};
       },
       "Продвинутые", "Продвинутые фильтры: SmartSL=❌(tf=30m, lb=-, k=2) | Анти-истощение=❌ | Импульс на пробое=✅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = sample_config();
    c.edit(cfg);
    EXPECT_EQ(line_with(report(cfg, {"BTCUSDT"}, "ru"), c.prefix), c.line);
  }
}

TEST(StartupReport, SectionsAndFailure) {
  Json cfg = sample_config();
  cfg["strategies_config"]["pivot_breakout"]["5m"].erase("signal_filters");  // ML off: no section
  const std::string no_ml = report(cfg, {"BTCUSDT"}, "ru");
  EXPECT_EQ(no_ml.find("Модуль ML"), std::string::npos);
  // The blank line before the ML section disappears with it, so the level parameters follow the
  // filter line directly.
  EXPECT_NE(no_ml.find("Ретест уровня: ❌\nКлючевые параметры поиска уровней:\n"), std::string::npos);

  std::vector<std::string> nine = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "BTCUSDT", "ETHUSDT"};
  // The card is stored under "5M" while the active timeframe is "5m", and it must still be found.
  // That makes two symbols with cards and seven without, each group in the order of the input.
  cfg["optimal_params_map"]["ETHUSDT"] = {{"5M", {{"y", 1}}}};
  const std::string r = report(cfg, nine, "en");
  EXPECT_NE(r.find("With cards (2): BTCUSDT, ETHUSDT\nWithout cards (7): A1, A2, A3, A4, A5, A6, A7"), std::string::npos);

  // An amount that is no number must not throw out of the generator: the whole report is replaced
  // by one failure line in the requested language.
  cfg["risk_management"] = {{"risk_amount", "abc"}};
  EXPECT_EQ(report(cfg, {"BTCUSDT"}, "ru"), "❌ Не удалось сформировать отчёт о параметрах запуска.");
  EXPECT_EQ(report(cfg, {"BTCUSDT"}, "en"), "❌ Failed to build the startup settings report.");
}

TEST(StartupReport, HtmlForm) {
  // Escaping must happen once, so < becomes &lt; and its ampersand is not escaped again. Indented
  // bullets lose their two leading spaces and change their sign.
  EXPECT_EQ(startup_report_html("Risk: <x> & \"q\"\n  ∙ A: 1\n  ∙ B: 2"),
            "Risk: &lt;x&gt; &amp; &quot;q&quot;\n• A: 1\n• B: 2");
}

// The sink writes into out by reference, so out is declared first and destroyed last. The logger
// is never registered with spdlog, which lets two captures share a name. The pattern leaves out
// the time to keep the text comparable.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  LogCapture() {
    logger = std::make_shared<spdlog::logger>("pb_config_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l|%v");
  }
};

TEST(PbConfigLog, ThreeLines) {
  const Json cfg = Json::parse(R"({
    "filters_enabled": {"adx_h1": "on", "epsilon": true, "ml_signal_filter": false},
    "strategies_config": {"pivot_breakout": {"active_tf": "M15",
      "15m": {"level_finding": {"lookback_period": 300, "min_touches": 3, "proximity_pct": 0.004, "timeframe": "1h"},
              "entry_logic": {"breakout_epsilon_pct": 0.001, "retest_confirmation_bars": 0},
              "adx_threshold_h1": 25}}},
    "ml_params": {"prediction_threshold": 0.62}
  })");
  LogCapture cap;
  _log_active_pivot_breakout_config(cfg, cap.logger);
  // M15 is normalised to 15m and finds that section. Absent values print None or a default, such
  // as 0.3000% for prom_px, and the configured 0 retest bars are raised to 1.
  EXPECT_EQ(cap.out.str(),
            "info|[PB_CONFIG] entry_tf=15m | active_tf=15m | level_tf=1h | lookback=300 | min_touches=3 | "
            "min_bar_dist=None | prox=0.4000% | prom_atr=0.200 | prom_px=0.3000% | top_k=None | merge=True "
            "within=0.5000% | wicks_only=True\n"
            "info|[PB_CONFIG] entry_tf=15m | epsilon=0.1000% | confirm_by_close=False | retest_confirm_bars=1 | "
            "retest_invalidation_ATR=2.50\n"
            "info|[PB_CONFIG] filters: multi_tf_trend=False | adx_h1(25)=True | adx_m5(None)=False | "
            "hourly(None%)=False | daily(None%)=False | ml_gate=False ml_thr=0.62\n");

  // "15" is kept as written, so only a section stored under "15" is found; otherwise the branch.
  Json plain = cfg;
  plain["strategies_config"]["pivot_breakout"]["active_tf"] = "15";
  LogCapture cap2;
  _log_active_pivot_breakout_config(plain, cap2.logger);
  // The lookback of 300 sits under "15m" and is therefore not found, though the level timeframe is
  // still written as 15m.
  EXPECT_NE(cap2.out.str().find("entry_tf=15 | active_tf=15 | level_tf=15m | lookback=None"), std::string::npos);
}

}  // namespace
