#include "launcher/field_validation.hpp"

#include <gtest/gtest.h>

using namespace qb::launcher;
using qb::Json;

TEST(FieldWarnings, ThresholdsInStoredUnits) {
  const struct {
    const char* path;
    Json value;
    const char* starts;  // "" for no warning
  } cases[] = {
      {"risk_management.risk_amount", 1, ""},
      {"risk_management.risk_amount", 1.5,
       "Fixed-dollar risk is above the baseline value. First confirm that abnormal risk overruns are already resolved."},
      {"risk_management.risk_amount", 5, "Fixed-dollar risk is far above the baseline."},
      {"risk_management.risk_percent", 0.004, ""},
      {"risk_management.risk_percent", 0.005, "Per-trade risk is already aggressive."},
      {"risk_management.risk_percent", 0.01, "This is a high per-trade risk for percent mode."},
      {"risk_management.max_total_risk_exposure_percent", 0.02, ""},
      {"risk_management.max_total_risk_exposure_percent", 0.03, "Total open risk is already elevated."},
      {"risk_management.max_total_risk_exposure_percent", 0.05, "Total open risk is high."},
      {"risk_management.max_margin_allocation_percent", 0.85, "A large share of equity may be locked in margin."},
      {"risk_management.max_margin_allocation_percent", 0.9, "Almost all equity may be tied up as margin."},
      {"risk_management.max_open_positions", 4, ""},
      {"risk_management.max_open_positions", 5, "Many simultaneous positions are allowed."},
      {"leverage", 9, ""},
      {"leverage", 10, "Leverage is already elevated."},
      {"leverage", "20", "High leverage magnifies slippage"},
      {"leverage", "many", ""},
      {"strategies_config.pivot_breakout.5m.ml_infer.threshold", 0.55, "A low ML threshold"},
      {"strategies_config.pivot_breakout.5m.ml_infer.threshold", 0.56, ""},
      {"strategies_config.pivot_breakout.15m.ml_infer.threshold", 0.58, ""},
      {"ai_assistant.trade_guard.fail_open_on_timeout", true, "A trade may pass without an AI Guard answer"},
      {"ai_assistant.trade_guard.fail_open_on_timeout", false, ""},
      {"ai_assistant.trade_guard.require_explicit_pass", false, "Without an explicit PASS"},
      {"ai_assistant.trade_guard.require_explicit_pass", true, ""},
      {"ai_assistant.autotuner.auto_apply", true, "Autotuner will apply changes automatically."},
      {"position_management.sync_block_entries_on_external", false, "New entries will not be blocked"},
      {"position_management.sync_block_entries_on_external", true, ""},
      {"trade_sides", "both", ""},
  };
  for (const auto& c : cases) {
    const std::string w = field_warning_text(c.path, c.value, "en");
    if (std::string(c.starts).empty()) EXPECT_EQ(w, "") << c.path << " " << c.value;
    else EXPECT_EQ(w.rfind(c.starts, 0), 0u) << c.path << " " << c.value << ": " << w;
  }
  EXPECT_EQ(field_warning_text("leverage", 20, "ru"),
            "Высокое плечо усиливает проскальзывание, хвостовой риск и чувствительность к ошибкам исполнения.");
}

TEST(FieldWarnings, Summary) {
  EXPECT_EQ(validation_summary_text(2, 3, "en"), "Invalid fields: 2. Saving stays blocked until they are fixed.");
  EXPECT_EQ(validation_summary_text(0, 3, "en"), "Config warnings: 3. Review risky settings before starting the bot.");
  EXPECT_EQ(validation_summary_text(0, 0, "ru"), "Критичных замечаний по текущим полям нет.");
  EXPECT_EQ(initial_validation_summary("en"), "No config warnings detected yet");
}
