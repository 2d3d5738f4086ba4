#include "backtest/presets.hpp"

#include "config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace qb {
namespace {

namespace fs = std::filesystem;

class PresetsTest : public ::testing::Test {
 protected:
  PresetsTest() {
    dir = fs::temp_directory_path() / ("qb_presets_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  ~PresetsTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const Json& j) { atomic_write_file(dir / name, j.dump(2)); }

  fs::path dir;
};

Json base_config() {
  Json pb = {{"active_tf", "15m"}};
  for (const char* tf : {"1m", "5m", "15m"})
    pb[tf] = {{"T", 3},
              {"retest", {{"enabled", true}, {"bars", 5}}},
              {"level_finding", {{"min_touches", 2}, {"min_bar_distance", 7}}},
              {"custom_key", "kept"}};
  return {{"strategies_config", {{"pivot_breakout", pb}}},
          {"risk_management", {{"risk_percent", 0.01}}},
          {"leverage", 10},
          {"filters_enabled", {{"adx_filter", false}, {"custom_filter", true}}},
          {"advanced_settings", {{"notifications", {{"on", true}}}}}};
}

TEST_F(PresetsTest, FlatPresetReplacesSectionsOfAllBranchesAndKeepsTheRest) {
  const Json preset = {{"strategies_config", {{"pivot_breakout", {{"retest", {{"enabled", false}}}, {"active_tf", "1m"}}}}},
                       {"risk_management", {{"risk_percent", 0.5}}},
                       {"leverage", 125},
                       {"capital", 1e6},
                       {"advanced_settings", {{"smart_stop_loss", {{"enabled", true}}}, {"notifications", {{"on", false}}}}},
                       {"filters_enabled", {{"adx_filter", true}}}};
  const Json base = base_config();
  const Json out = apply_preset_to_config(base, preset);
  EXPECT_EQ(base, base_config());  // inputs untouched
  for (const char* tf : {"1m", "5m", "15m"}) {
    const Json& b = out["strategies_config"]["pivot_breakout"][tf];
    EXPECT_EQ(b["retest"], Json({{"enabled", false}})) << tf;  // whole section replaced
    EXPECT_EQ(b["custom_key"], "kept");
    EXPECT_EQ(b["T"], 3);  // an existing shortcut stays
  }
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["active_tf"], "15m");
  EXPECT_EQ(out["risk_management"], base["risk_management"]);
  EXPECT_EQ(out["leverage"], 10);
  EXPECT_FALSE(out.contains("capital"));
  EXPECT_EQ(out["advanced_settings"]["notifications"]["on"], true);
  EXPECT_EQ(out["advanced_settings"]["smart_stop_loss"]["enabled"], true);
  EXPECT_EQ(out["filters_enabled"], Json({{"adx_filter", true}, {"custom_filter", true}}));
}

TEST_F(PresetsTest, SynonymsAndShortcutsOfOneBranch) {
  Json base = base_config();
  base["strategies_config"]["pivot_breakout"]["5m"].erase("T");
  const Json preset = {{"strategies_config",
                        {{"pivot_breakout",
                          {{"5m", {{"level_finding", {{"min_touch_count", 4}, {"price_allowance_atr", 0.3}}},
                                   {"confirmation", {{"need_second_close_beyond", "yes"}}},
                                   {"ignored_section", {{"x", 1}}}}}}}}}};
  const Json out = apply_preset_to_config(base, preset);
  const Json& b5 = out["strategies_config"]["pivot_breakout"]["5m"];
  EXPECT_EQ(b5["level_finding"], Json({{"min_touches", 4}, {"proximity_pct", 0.3}}));
  EXPECT_EQ(b5["T"], 4);
  EXPECT_EQ(b5["PA"], 0.3);
  EXPECT_EQ(b5["C"], 2);
  EXPECT_FALSE(b5.contains("D"));
  EXPECT_FALSE(b5.contains("ignored_section"));
  EXPECT_FALSE(b5.contains("Brk"));
  // Branches the preset names without sections (copies of its empty root) keep their own sections.
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["1m"]["level_finding"]["min_touches"], 2);
}

TEST_F(PresetsTest, PresetWithoutStrategyStillMergesTopLevel) {
  const Json out = apply_preset_to_config(base_config(), {{"position_management", {{"break_even_enabled", true}}}});
  EXPECT_EQ(out["strategies_config"], base_config()["strategies_config"]);
  EXPECT_EQ(out["position_management"]["break_even_enabled"], true);
  EXPECT_THROW(apply_preset_to_config(base_config(), {{"filters_enabled", Json::array()}}), std::invalid_argument);
}

TEST_F(PresetsTest, FactoryPresetProfiles) {
  write("conservative.json", {{"filters_enabled", {{"adx_filter", false}}}});
  write("aggressive.json", {{"strategies_config", {{"pivot_breakout", {{"retest", {{"enabled", true}}}}}}}});
  write("neutral.json", Json::object());
  write("custom.json", Json::object());

  // conservative on 15m; "strict" is its synonym but gets the neutral rows.
  Json out = apply_factory_preset(" Conservative ", base_config(), dir);
  const Json& b15 = out["strategies_config"]["pivot_breakout"]["15m"];
  EXPECT_EQ(b15["ml_infer"]["threshold"], 0.69);
  EXPECT_EQ(b15["retest"]["bars"], 5);  // the overlay merges key by key
  EXPECT_EQ(out["training_quality_gates"]["15m"]["level_min_touches"], 4);
  for (auto& [k, v] : out["filters_enabled"].items())
    if (k != "custom_filter") {
      EXPECT_EQ(v, true) << k;
    }
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["active_tf"], "15m");
  EXPECT_EQ(apply_factory_preset("strict", base_config(), dir)["strategies_config"]["pivot_breakout"]["15m"]["ml_infer"]
                                ["threshold"],
            0.63);

  // aggressive on 1m.
  Json base = base_config();
  base["strategies_config"]["pivot_breakout"]["active_tf"] = "1m";
  out = apply_factory_preset("aggressive", base, dir);
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["1m"]["retest"]["enabled"], false);
  EXPECT_EQ(out["advanced_settings"]["smart_stop_loss"]["enabled"], false);
  EXPECT_EQ(out["training_quality_gates"]["1m"]["level_min_touches"], 2);
  EXPECT_EQ(out["ml_params"]["feature_sets"]["pivot_breakout"]["1m"]["training_data_weeks"], 24);

  // "3m" falls back to the 5m profile; a file outside the table gets neutral rows.
  base["strategies_config"]["pivot_breakout"]["active_tf"] = "3m";
  out = apply_factory_preset("custom", base, dir);
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["active_tf"], "5m");
  EXPECT_EQ(out["strategies_config"]["pivot_breakout"]["5m"]["ml_infer"]["threshold"], 0.61);
}

TEST_F(PresetsTest, PresetNamesAndRefusals) {
  EXPECT_EQ(canonical_preset_name("агрессивная"), "aggressive");
  EXPECT_EQ(canonical_preset_name(" NEUTRAL "), "neutral");
  EXPECT_EQ(canonical_preset_name("strict"), "conservative");
  EXPECT_FALSE(canonical_preset_name("custom"));
  EXPECT_THROW(apply_factory_preset("  ", base_config(), dir), std::invalid_argument);
  for (const char* bad : {"neutral", "../config", "a/b", "..\\x"}) {
    try {
      load_preset_by_name(bad, dir);
      ADD_FAILURE() << bad;
    } catch (const PresetNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Файл пресета не найден: " + dir.string(), 0), 0u) << e.what();
    }
  }
  atomic_write_file(dir / "broken.json", "{not json");
  EXPECT_THROW(load_preset_by_name("broken", dir), std::exception);
}

TEST_F(PresetsTest, SnapshotListingNamingAndSaving) {
  EXPECT_TRUE(list_snapshots(dir).empty());
  ManualClock clock;  // a fixed second
  EXPECT_EQ(generate_snapshot_filename(dir, 3, clock).substr(0, 4), "001_");

  write("002_2025-05-01_120000.json", Json::object());
  write("010_2024-01-01_000000.json", Json::object());
  write("aggressive.json", Json::object());
  write("10_2024-01-01_000000.json", Json::object());
  EXPECT_EQ(list_snapshots(dir), (std::vector<std::string>{"010_2024-01-01_000000.json", "002_2025-05-01_120000.json"}));
  EXPECT_EQ(generate_snapshot_filename(dir, 3, clock), "011_2023-11-14_221320.json");

  // Two saves in one second, and a save under a name that was taken meanwhile.
  const Json cfg = {{"risk_management", {{"risk_percent", 0.02}}}, {"note", "тест"}};
  const fs::path a = save_config_snapshot(cfg, std::nullopt, dir, clock);
  const fs::path b = save_config_snapshot(cfg, std::nullopt, dir, clock);
  const fs::path c = save_config_snapshot(cfg, a.filename().string(), dir, clock);
  EXPECT_EQ(a.filename(), "011_2023-11-14_221320.json");
  EXPECT_EQ(b.filename(), "012_2023-11-14_221320.json");
  EXPECT_EQ(c.filename(), "013_2023-11-14_221320.json");
  EXPECT_EQ(*read_file(a), cfg.dump(2, ' ', false));
  EXPECT_EQ(load_snapshot("011_2023-11-14_221320.json", dir), cfg);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp");

  // A sanitised configuration holds no secrets.
  const Json live = {{"env", {{"BINANCE_API_KEY", "k"}}}, {"telegram", {{"token", "1:abc"}}}, {"x", 1}};
  const fs::path s = save_config_snapshot(get_sanitized_config_snapshot(&live), std::nullopt, dir, clock);
  EXPECT_EQ(read_file(s)->find("1:abc"), std::string::npos);
  EXPECT_EQ(read_file(s)->find("BINANCE"), std::string::npos);
}

TEST_F(PresetsTest, SnapshotLoadRefusesOtherNames) {
  write("001_2025-01-01_000000.json", {{"a", 1}});
  write("aggressive.json", Json::object());
  atomic_write_file(dir / "002_2025-01-01_000000.json", "\xEF\xBB\xBF{\"b\": 2}");
  EXPECT_EQ(load_snapshot("002_2025-01-01_000000.json", dir), Json({{"b", 2}}));
  for (const char* bad : {"../config.yaml", "aggressive.json", "sub/001_2025-01-01_000000.json",
                          "003_2025-01-01_000000.json", "001_2025-01-01_000000.json/.."}) {
    try {
      load_snapshot(bad, dir);
      ADD_FAILURE() << bad;
    } catch (const PresetNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Snapshot not found: ", 0), 0u);
    }
  }
}

TEST_F(PresetsTest, RestoringASnapshotKeepsRisk) {
  Json snap = base_config();
  snap["risk_management"]["risk_percent"] = 0.9;
  snap["filters_enabled"]["adx_filter"] = true;
  const Json out = apply_preset_to_config(base_config(), snap);
  EXPECT_EQ(out["risk_management"]["risk_percent"], 0.01);
  EXPECT_EQ(out["filters_enabled"]["adx_filter"], true);
}

TEST(PresetsShippedTest, FactoryFilesApply) {
  const fs::path shipped = fs::path(QB_SOURCE_DIR) / "presets";
  for (const char* name : {"aggressive", "neutral", "conservative"}) {
    const Json out = apply_factory_preset(name, base_config(), shipped);
    EXPECT_EQ(out["filters_enabled"]["ml_signal_filter"], true) << name;
    EXPECT_EQ(out["risk_management"], base_config()["risk_management"]) << name;
  }
}

}  // namespace
}  // namespace qb
