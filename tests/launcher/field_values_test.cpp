#include "launcher/field_values.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qb::launcher;
using qb::Json;

namespace {

FieldSpec spec_of(const std::string& path, const char* lang = "en") {
  for (auto& s : field_specs(lang, Json::object(), [] { return ChoiceList{{"Irina", "Irina"}}; }))
    if (s.path == path) return s;
  throw std::runtime_error("no row " + path);
}

}  // namespace

TEST(FieldValues, DisplayForm) {
  const struct {
    const char* path;
    Json stored;
    const char* shown;
  } cases[] = {
      {"risk_management.risk_percent", 0.004, "0.4"},
      {"transaction_costs.commission_rate", 0.0004, "0.04"},
      {"risk_management.max_margin_allocation_percent", 0.85, "85"},
      {"strategies_config.pivot_breakout.1m.level_finding.proximity_pct", 0.0018, "0.18"},
      {"risk_management.risk_percent", "0.004", "0.4"},  // a number written as text
      {"voice.volume", 0.5, "50"},
      {"voice.volume", 1.5, "100"},
      {"voice.volume", 0.004, "0"},
      {"leverage", 20, "20"},
      {"backtest_initial_capital", 1000.0, "1000.0"},
      {"risk_management.risk_amount", "0.004", "0.004"},  // no scale: text unchanged
      {"risk_management.risk_percent", "abc", "abc"},
      {"risk_management.risk_percent", "1,5", "1,5"},  // a comma is no decimal point
      {"transaction_costs.stop_slippage_pct", 1e-7, "1e-05"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_text(display_numeric_value(spec_of(c.path), c.stored)), c.shown) << c.path << " " << c.stored;
}

TEST(FieldValues, MissingValuesShowTheDefault) {
  Json cfg = Json::parse(R"({"risk_management":{"risk_amount":""}})");
  EXPECT_EQ(value_text(format_config_value(spec_of("risk_management.risk_percent"), cfg)), "0.4");
  EXPECT_EQ(value_text(format_config_value(spec_of("risk_management.risk_amount"), cfg)), "1.0");
  EXPECT_EQ(value_text(format_config_value(spec_of("voice.enabled"), cfg)), "");
}

TEST(FieldValues, ParsingByKind) {
  const struct {
    const char* path;
    Json raw;
    bool ok;
    Json stored;
    const char* error;
  } cases[] = {
      {"risk_management.risk_percent", "0.5", true, 0.005, ""},
      {"risk_management.risk_percent", "150", false, nullptr,
       "Risk per trade, balance fraction: value must be in the range 0..100."},
      {"risk_management.max_open_positions", " 12 ", true, 12, ""},
      {"risk_management.risk_amount", "1,5", false, nullptr,
       "Risk per trade, USD: invalid numeric format. Expected: number."},
      {"risk_management.risk_amount", "", false, nullptr,
       "Risk per trade, USD: value cannot be empty. Use the Default button to restore the baseline value."},
      {"leverage", "7.0", true, 7, ""},
      {"leverage", "7.9", false, nullptr,
       "Leverage: a whole number is needed, without a fraction or exponent; got \"7.9\"."},
      {"leverage", "2.5", false, nullptr,
       "Leverage: a whole number is needed, without a fraction or exponent; got \"2.5\"."},
      {"leverage", "1e2", false, nullptr,
       "Leverage: a whole number is needed, without a fraction or exponent; got \"1e2\"."},
      {"risk_management.max_open_positions", "1e3", false, nullptr,
       "Maximum open positions: a whole number is needed, without a fraction or exponent; got \"1e3\"."},
      {"leverage", "nan", false, nullptr, "Leverage: invalid numeric format. Expected: integer."},
      {"leverage", "0", false, nullptr, "Leverage: value must be in the range 1..200."},
      {"risk_management.risk_amount", "nan", false, nullptr,
       "Risk per trade, USD: value must be in the range 0.01..100000.0."},
      {"risk_management.risk_amount", "inf", false, nullptr,
       "Risk per trade, USD: value must be in the range 0.01..100000.0."},
      {"position_management.initial_sl.max_risk_expand_pct", "600", false, nullptr,
       "Maximum risk expansion: value must be in the range 0..500."},
      {"voice.volume", 37, true, 0.37, ""},
      {"voice.volume", 0, false, nullptr, "Speech volume: value must be in the range 1..100."},
      {"filters_enabled.adx_filter", false, true, false, ""},
      {"trade_sides", "long", true, "long", ""},
      {"trade_sides", "Long only", false, nullptr,
       "Allowed entry sides: invalid value. Allowed: Auto, Both directions, Long only, Short only."},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_field_value(spec_of(c.path), c.raw, "en");
    EXPECT_EQ(r.ok, c.ok) << c.path << " " << c.raw;
    if (c.ok) {
      EXPECT_EQ(r.value, c.stored) << c.path << " " << c.raw;
      EXPECT_EQ(r.value.is_number_integer(), c.stored.is_number_integer()) << c.path;
    } else {
      EXPECT_EQ(r.error, c.error) << c.path << " " << c.raw;
    }
  }
  EXPECT_EQ(parse_field_value(spec_of("leverage", "ru"), "2.5", "ru").error,
            "Плечо: нужно целое число без дробной части и экспоненты, введено «2.5».");
  EXPECT_EQ(parse_field_value(spec_of("leverage", "ru"), "", "ru").error,
            "Плечо: значение не может быть пустым. Используйте кнопку 'По умолчанию', если хотите вернуть исходное "
            "значение.");
}

TEST(FieldValues, UnitsAndHints) {
  EXPECT_EQ(field_unit(spec_of("risk_management.risk_percent"), ""), "%");
  EXPECT_EQ(field_unit(spec_of("leverage"), "x"), "x");
  EXPECT_EQ(range_hint(spec_of("risk_management.risk_percent"), "ru"), "Диапазон: 0..100.");
  EXPECT_EQ(range_hint(spec_of("trade_sides"), "en"), "");
  EXPECT_EQ(default_hint(spec_of("risk_management.risk_percent"), "0.004", "ru"), "По умолчанию: 0.4.");
  EXPECT_EQ(default_hint(spec_of("voice.volume"), "1.0", "en"), "Default: 100.");
  EXPECT_EQ(default_hint(spec_of("voice.enabled"), true, "en"), "Default: enabled.");
  EXPECT_EQ(default_hint(spec_of("strategies_config.pivot_breakout.active_tf"), "1m", "en"), "Default: 1m.");
}

TEST(FieldValues, DottedPaths) {
  Json cfg = Json::parse(R"({"a":{"b":null},"c":5})");
  EXPECT_TRUE(deep_get_value(cfg, "a.b", 7).is_null());  // a stored null is a value
  EXPECT_EQ(deep_get_value(cfg, "a.x", 7), 7);
  EXPECT_EQ(deep_get_value(cfg, "c.d", 7), 7);
  deep_set_value(cfg, "c.d.e", 1);
  EXPECT_EQ(cfg["c"]["d"]["e"], 1);
  deep_set_value(cfg, "a.b", "x");
  EXPECT_EQ(cfg["a"]["b"], "x");
}
