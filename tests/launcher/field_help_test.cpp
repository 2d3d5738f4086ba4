#include "launcher/field_help.hpp"

#include "launcher/working_config.hpp"

#include <gtest/gtest.h>

using namespace qb::launcher;
using qb::Json;

namespace {

FieldSpec row(const char* lang, const std::string& path, const Json& cfg = Json::object()) {
  for (auto& s : field_specs(lang, cfg, [] { return ChoiceList{{"Irina", "Irina"}, {"Pavel", "Pavel"}}; }))
    if (s.path == path) return s;
  throw std::runtime_error("no row " + path);
}

std::string help(const char* lang, const std::string& path, const Json& cfg = Json::object()) {
  const FieldSpec s = row(lang, path, cfg);
  return compose_field_help(s, default_value_for_spec(s, Json::object(), cfg), lang);
}

}  // namespace

TEST(FieldHelp, ComposedHelpInBothLanguages) {
  EXPECT_EQ(help("ru", "voice.rate"),
            "Скорость воспроизведения голосовых уведомлений. Влияние: управляет голосовыми уведомлениями в launcher и "
            "во время работы бота. Ожидается: целое число. Диапазон: 80..300. По умолчанию: 180.");
  EXPECT_EQ(help("en", "voice.rate"),
            "Playback speed for spoken notifications. Impact: controls spoken notifications in the launcher and during "
            "bot runtime. Expected: integer. Range: 80..300. Default: 180.");

  const std::string risk = help("en", "risk_management.risk_percent");
  EXPECT_NE(risk.find("The launcher shows and edits this value as percent, but stores it in config as a fraction."),
            std::string::npos);
  EXPECT_NE(risk.find("Range: 0..100."), std::string::npos);
  EXPECT_NE(risk.find("Default: 0.4."), std::string::npos);
  EXPECT_NE(help("ru", "risk_management.risk_percent").find("Диапазон: 0..100."), std::string::npos);

  EXPECT_NE(help("en", "strategies_config.pivot_breakout.5m.ml_infer.threshold").find("for the 5M branch"),
            std::string::npos);
  const std::string m15 = help("en", "strategies_config.pivot_breakout.15m.ml_infer.threshold");
  EXPECT_NE(m15.find("for the 15M branch"), std::string::npos);
  EXPECT_EQ(m15.find("5M branch"), m15.find("15M branch") + 1);

  const std::string tf = help("ru", "strategies_config.pivot_breakout.active_tf");
  EXPECT_NE(tf.find("Допустимые значения: 1M, 5M, 15M."), std::string::npos);
  EXPECT_NE(tf.find("По умолчанию: 1m."), std::string::npos);
  EXPECT_NE(help("en", "voice.volume").find("edits this value as 1..100%, but stores it in config as a 0.01..1.0 fraction"),
            std::string::npos);
  EXPECT_EQ(context_hint(row("en", "leverage"), "en"), "");
  EXPECT_NE(context_hint(row("en", "backtest_initial_capital"), "en").find("position sizing"), std::string::npos);
}

TEST(FieldHelp, HelpWordsSuppressGeneratedSentences) {
  FieldSpec s = row("en", "voice.rate");
  s.help = "Spoken speed. The default suits most voices.";
  EXPECT_EQ(compose_field_help(s, Json("180"), "en").find("Default: 180."), std::string::npos);
  FieldSpec c = row("ru", "strategies_config.pivot_breakout.active_tf");
  c.help = "Допустимо одно из трёх.";
  EXPECT_EQ(compose_field_help(c, Json("1m"), "ru").find("Допустимые значения"), std::string::npos);
}

TEST(FieldHelp, SummaryAndUnits) {
  FieldSpec s = row("en", "voice.rate");
  s.help = std::string(200, 'a');
  EXPECT_EQ(short_help(s), std::string(147, 'a') + "...");
  s.help = "First sentence. Second sentence.";
  EXPECT_EQ(short_help(s), "First sentence.");
  s.help = "No full stop";
  EXPECT_EQ(short_help(s), "No full stop.");

  EXPECT_EQ(plain_field_unit(row("en", "leverage"), "en"), "x");
  EXPECT_EQ(plain_field_unit(row("en", "backtest_initial_capital"), "en"), "USD");
  EXPECT_EQ(plain_field_unit(row("ru", "risk_management.trade_cooldown_minutes"), "ru"), "мин");
  EXPECT_EQ(plain_field_unit(row("en", "ai_assistant.trade_guard.min_rr"), "en"), "R");
  FieldSpec toggle = row("en", "position_management.time_exit_enabled");
  toggle.path = "position_management.time_exit_minutes";
  EXPECT_EQ(plain_field_unit(toggle, "en"), "");  // a toggle has no unit whatever its path
}

TEST(FieldHelp, TooltipShowsTheCurrentValueAndTheWarning) {
  const Json cfg = {{"risk_management", {{"risk_percent", 0.004}}}, {"filters_enabled", {{"adx_filter", true}}}};
  const FieldSpec risk = row("en", "risk_management.risk_percent", cfg);
  const std::string tip = full_tooltip_text(risk, cfg, Json("0.004"), "en");
  EXPECT_EQ(tip.substr(0, tip.find("\n\n")), risk.label + "\nCurrent value: 0.4");
  EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n'), 3);  // title, value, blank line, help: no warning
  EXPECT_NE(full_tooltip_text(row("en", "filters_enabled.adx_filter", cfg), cfg, Json(true), "en").find("\nCurrent value: On"),
            std::string::npos);
  EXPECT_NE(full_tooltip_text(row("ru", "filters_enabled.adx_filter", cfg), cfg, Json(true), "ru").find("\nТекущее значение: Вкл"),
            std::string::npos);
  const Json tf_cfg = {{"strategies_config", {{"pivot_breakout", {{"active_tf", "5m"}}}}}};
  EXPECT_EQ(field_display_value(row("en", "strategies_config.pivot_breakout.active_tf"), tf_cfg, "en"), "5M");
}
