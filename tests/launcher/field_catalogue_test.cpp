#include "launcher/field_catalogue.hpp"

#include "config/config_limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace qb::launcher;
using qb::Json;

namespace {

std::vector<FieldSpec> specs(const char* lang, const Json& cfg = Json::object(), int* voice_calls = nullptr) {
  return field_specs(lang, cfg, [voice_calls] {
    if (voice_calls) ++*voice_calls;
    return ChoiceList{{"Irina", "Irina"}};
  });
}

const FieldSpec& row(const std::vector<FieldSpec>& all, const std::string& path) {
  for (const auto& s : all)
    if (s.path == path) return s;
  throw std::runtime_error("no row " + path);
}

}  // namespace

TEST(FieldCatalogue, RowsTabsAndPaths) {
  int voice_calls = 0;
  auto all = specs("en", Json::object(), &voice_calls);
  ASSERT_EQ(all.size(), 111u);
  std::set<std::string> paths;
  std::map<std::string, int> per_tab;
  for (const auto& s : all) {
    paths.insert(s.path);
    ++per_tab[s.tab];
    EXPECT_FALSE(s.label.empty()) << s.path;
    EXPECT_FALSE(s.help.empty()) << s.path;
    if (s.kind == FieldKind::integer || s.kind == FieldKind::real) {
      EXPECT_TRUE(s.min.is_number() && s.max.is_number()) << s.path;
      EXPECT_TRUE(s.default_value.has_value()) << s.path;
    }
    if (s.kind == FieldKind::boolean) {
      EXPECT_FALSE(s.default_value.has_value()) << s.path;
    }
  }
  EXPECT_EQ(paths.size(), 111u);
  EXPECT_EQ(per_tab, (std::map<std::string, int>{
                         {"main", 6}, {"strategy", 32}, {"risk", 13}, {"filters", 18}, {"ai_ml", 24}, {"position", 18}}));
  EXPECT_TRUE(row(all, "voice.voice_name").choices_are_source());
  EXPECT_EQ(voice_calls, 0);  // the voice list is asked for only when a card needs it
  EXPECT_TRUE(row(all, "leverage").min.is_number_integer());
  EXPECT_TRUE(row(all, "risk_management.risk_amount").max.is_number_float());
}

TEST(FieldCatalogue, SectionsOfTheStrategyTabInOrder) {
  std::vector<std::string> order;
  std::map<std::string, int> sizes;
  for (const auto& s : specs("en")) {
    if (s.tab != "strategy") continue;
    if (!sizes.count(s.section)) order.push_back(s.section);
    ++sizes[s.section];
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Active strategy", "1M • Breakout validation", "5M • Breakout validation",
                                             "15M • Breakout validation", "1M • Level discovery", "5M • Level discovery",
                                             "15M • Level discovery", "1M • Entry confirmation",
                                             "5M • Entry confirmation", "15M • Entry confirmation"}));
  EXPECT_EQ(sizes["1M • Entry confirmation"], 5);
  EXPECT_EQ(sizes["5M • Entry confirmation"], 4);
  EXPECT_EQ(sizes["15M • Entry confirmation"], 4);
}

TEST(FieldCatalogue, TitlesAndLabelsByLanguage) {
  auto ru = specs("ru"), en = specs("en");
  const std::string p15 = "strategies_config.pivot_breakout.5m.level_finding.min_touches";
  EXPECT_EQ(row(ru, p15).section, "5M • Поиск уровней");
  EXPECT_EQ(row(en, p15).section, "5M • Level discovery");
  EXPECT_EQ(row(ru, "strategies_config.pivot_breakout.active_tf").section, "Торговая ветка");
  for (const auto* all : {&ru, &en}) {
    EXPECT_EQ(row(*all, "strategies_config.pivot_breakout.15m.ml_infer.threshold").section, "15M • Runtime ML thresholds");
    EXPECT_EQ(row(*all, "strategies_config.pivot_breakout.5m.level_finding.timeframe").label, "5M level timeframe");
  }
  EXPECT_EQ(row(ru, "strategies_config.pivot_breakout.1m.ml_infer.threshold").label, "ML-порог 1M");
  // Branch rows of one setting share their help; the level-timeframe rows name their branch.
  EXPECT_EQ(row(ru, "strategies_config.pivot_breakout.1m.entry_logic.breakout_epsilon_pct").help,
            row(ru, "strategies_config.pivot_breakout.15m.entry_logic.breakout_epsilon_pct").help);
  EXPECT_NE(row(ru, "strategies_config.pivot_breakout.1m.level_finding.timeframe").help,
            row(ru, "strategies_config.pivot_breakout.15m.level_finding.timeframe").help);
  EXPECT_EQ(row(en, "risk_management.risk_amount").help,
            "Fixed cash risk per trade. Do not increase it until stop execution quality and slippage are verified.");
}

TEST(FieldCatalogue, RetestDefaultsFollowTheWorkingValue) {
  const std::string p5 = "strategies_config.pivot_breakout.5m.entry_logic.retest_timeout_bars";
  const std::string p1 = "strategies_config.pivot_breakout.1m.entry_logic.retest_timeout_bars";
  Json cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{
      "5m":{"entry_logic":{"retest_timeout_bars":20, "retest_epsilon_pct":""}},
      "1m":{"entry_logic":{"retest_timeout_bars":30}}}}})");
  auto with = specs("en", cfg);
  EXPECT_EQ(*row(with, p5).default_value, "20");
  EXPECT_EQ(*row(with, p1).default_value, "12");
  // An empty working value takes the fallback.
  EXPECT_EQ(*row(with, "strategies_config.pivot_breakout.5m.entry_logic.retest_epsilon_pct").default_value, "0.001");
  EXPECT_EQ(*row(specs("en"), p5).default_value, "12");
}

TEST(FieldCatalogue, GuardModeOffersEveryModeTheBotWrites) {
  std::set<std::string> values;
  for (const auto& c : row(specs("en"), "ai_assistant.trade_guard.mode").choice_list()) values.insert(c.first);
  EXPECT_EQ(values, (std::set<std::string>{"advisory", "corrector", "strict", "off"}));
}

TEST(FieldCatalogue, RecordsBelongToTheCaller) {
  auto first = specs("en");
  first[0].label = "changed";
  std::get<ChoiceList>(first[5].choices).clear();
  auto second = specs("en");
  EXPECT_EQ(second[0].label, "Enable voice alerts");
  EXPECT_EQ(second[5].choice_list().size(), 4u);
}

TEST(FieldCatalogue, TimeframeTag) {
  EXPECT_EQ(extract_tf_tag("strategies_config.pivot_breakout.15m.ml_infer.threshold"), "15M");
  EXPECT_EQ(extract_tf_tag("strategies_config.pivot_breakout.5m.x"), "5M");
  EXPECT_EQ(extract_tf_tag("strategies_config.pivot_breakout.active_tf"), "");
}

TEST(FieldCatalogue, RiskAndLimitBoundsAreTheBotsLoadCheck) {
  // The bot refuses a load outside these ranges; the cards take exactly the same ones, so neither
  // side accepts what the other refuses.
  const auto all = specs("en");
  ASSERT_FALSE(qb::setting_ranges().empty());
  for (const qb::SettingRange& r : qb::setting_ranges()) {
    const FieldSpec& s = row(all, std::string(r.path));
    EXPECT_EQ(s.kind == FieldKind::integer, r.integer) << r.path;
    EXPECT_EQ(s.min.get<double>(), r.min) << r.path;
    EXPECT_EQ(s.max.get<double>(), r.max) << r.path;
  }
  EXPECT_EQ(row(all, "risk_management.max_open_positions").max, 50);
  EXPECT_EQ(row(all, "risk_management.risk_amount").min, 0.01);
}

TEST(FieldCatalogue, EachBranchMayFindLevelsOnItsOwnTimeframe) {
  const auto all = specs("en");
  const std::pair<const char*, std::vector<std::string>> branches[] = {
      {"1m", {"1m", "5m", "15m", "1h", "4h"}}, {"5m", {"5m", "15m", "1h", "4h"}}, {"15m", {"15m", "1h", "4h", "1d"}}};
  for (const auto& [tf, want] : branches) {
    std::vector<std::string> got;
    for (const auto& [value, shown] :
         row(all, std::string("strategies_config.pivot_breakout.") + tf + ".level_finding.timeframe").choice_list())
      got.push_back(value);
    EXPECT_EQ(got, want) << tf;
  }
}
