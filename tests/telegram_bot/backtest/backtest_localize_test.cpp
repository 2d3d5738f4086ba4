#include "telegram_bot/backtest/backtest_localize.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

// The UTF-8 bytes of `s` read as Windows-1251 (what a wrongly decoded page holds).
std::string misread(const std::string& s) {
  static const char32_t high[128] = {
      0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
      0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122,
      0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
      0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
      0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
  std::string out;
  for (unsigned char c : s) {
    char32_t cp = c;
    if (c >= 0xC0) cp = 0x0410 + (c - 0xC0);
    else if (c >= 0x80) cp = high[c - 0x80];
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

TEST(BacktestLocalize, RepairOfMisreadRussian) {
  const std::string ru = "Сделок: 5, Винрейт: 40%";
  EXPECT_EQ(_localize_backtest_report_text(misread(ru), "ru"), ru);
  EXPECT_EQ(_localize_backtest_report_text(misread(ru), "en"), "Trades: 5, Win rate: 40%");
  const std::string good = "📈 Сделок: 5 ✅";
  EXPECT_EQ(_localize_backtest_report_text(good, "ru"), good);
  EXPECT_EQ(_localize_backtest_report_text("Символ вЂў BTC вЂ” рџ“€ рџ“Љ РІР‚Сћ", "ru"), "Символ • BTC — 📈 📊 •");
  EXPECT_EQ(_localize_backtest_report_text("", "en"), "");
}

TEST(BacktestLocalize, EnglishTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Карты монет: не применять", "Symbol cards: ignore"},
      {"Режим БТ: <b>Независимый по монетам</b> | Экви: <b>выкл.</b>",
       "BT mode: <b>Independent by symbol</b> | Equity output: <b>off.</b>"},
      {"Макс. пиковая маржа по монете: $12.50 USD", "Max peak margin per symbol: $12.50 USD"},
      {"Макс. пиковая маржа по символу BTC: $1,200.5 USD ", "Max peak margin per symbol: $1,200.5 USD"},
      {"\xC3\x8C\xC3\xA0\xC3\xAA\xC3\xB1. \xC3\xAF\xC3\xA8\xC3\xAA\xC3\xAE\xC3\xA2\xC3\xA0\xC3\xBF "
       "\xC3\xAC\xC3\xA0\xC3\xB0\xC3\xA6\xC3\xA0 \xC3\xAF\xC3\xAE x: $3.1 USD",
       "Max peak margin per symbol: $3.1 USD"},
      {"0.0 мин.", "0.0 min."},
      {"36.0 часов (1.5 дн.)", "36.0 hours (1.5 days)"},
      {"Настройки ML: Обучение=12 нед.", "ML settings: Training=12 wk."},
      {"<b>— 📊 Backtest Results</b>", "<b>— 📊 Backtest Results</b>"},
      // A word of the table inside a longer Russian word stays.
      {"ML-фильтр выключен", "ML-фильтр выключен"},
      {"нетто есть", "нетто yes"},
      {"Фильтр: вкл", "Фильтр: on"},
  };
  for (const auto& c : cases) EXPECT_EQ(_localize_backtest_report_text(c.in, "en"), c.out) << c.in;
  EXPECT_EQ(_localize_backtest_report_text("Фильтр: вкл", "auto"), "Фильтр: вкл");
  EXPECT_EQ(_localize_backtest_report_pages({"Период", "Символ"}, "en"), (std::vector<std::string>{"Period", "Symbol"}));
}

TEST(BacktestLocalize, ReasonShortTexts) {
  EXPECT_EQ(_bt_diag_reason_short(" Disabled ", "en"), "ML filter disabled");
  EXPECT_EQ(_bt_diag_reason_short("disabled", "ru"), "ML-фильтр выключен");
  EXPECT_EQ(_bt_diag_reason_short("compatible_fingerprint", "ru"), "compatible_fingerprint");
  EXPECT_EQ(_bt_diag_reason_short("", "en"), "n/a");
  EXPECT_EQ(_bt_diag_reason_short("", "ru"), "н/д");
}

Json diag_result(const std::string& sym, const std::string& action, const std::string& reason = "compatible_window",
                 const std::string& dir = "") {
  Json d = {{"action", action}, {"reason", reason}};
  if (!dir.empty()) d["models_dir"] = dir;
  return Json{{"symbol", sym}, {"parameters", {{"entry_tf", "5m"}}}, {"ml_model_diag", d}};
}

TEST(BacktestLocalize, MlDiagnosticsMessage) {
  Json three = Json::array({diag_result("btcusdt", "reuse", "compatible_window", "models"),
                            diag_result("ETHUSDT", "Reuse", "", "models"), diag_result("SOLUSDT", "retrain", "x", "m2")});
  EXPECT_EQ(_build_backtest_ml_diag_message(three, "en"),
            "🧠 ML BT diagnostics\nSummary: reuse=2 | retrain=1\nModels dir: models, m2\n"
            "• BTCUSDT [5M]: reuse | compatible window\n• ETHUSDT [5M]: reuse | n/a\n• SOLUSDT [5M]: retrain | x");
  Json many = Json::array();
  for (int i = 0; i < 14; ++i) many.push_back(diag_result("S" + std::to_string(i), "", "disabled"));
  const std::string m = _build_backtest_ml_diag_message(many, "ru");
  EXPECT_EQ(m.substr(0, m.find('\n')), "🧠 Диагностика ML для БТ");
  EXPECT_NE(m.find("\nСводка: unknown=14\n"), std::string::npos);
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 1 + 12 + 1);
  EXPECT_NE(m.find("• S11 [5M]: unknown | ML-фильтр выключен\n• Ещё символов: +2"), std::string::npos) << m;
  EXPECT_EQ(_build_backtest_ml_diag_message(Json::array({Json{{"symbol", "X"}}, 5}), "en"), "");
  EXPECT_EQ(_build_backtest_ml_diag_message(Json::array({diag_result("X", "other")}), "en"),
            "🧠 ML BT diagnostics\nSummary: none\n• X [5M]: other | compatible window");
}

}  // namespace
}  // namespace qb
