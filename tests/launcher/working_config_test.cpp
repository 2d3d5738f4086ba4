#include "launcher/working_config.hpp"

#include "launcher/field_values.hpp"
#include "launcher_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;
using qb::Json;

TEST(WorkingConfigFiles, ReadsYamlAndJsonAndRefusesOtherTopLevels) {
  LauncherSandbox sb;
  sb.write_user("a.yaml", "x: 1\n# note\ny: [1, 2]\n");
  sb.write_user("b.JSON", R"({"x": 2})");
  sb.write_user("list.yaml", "- 1\n- 2\n");
  sb.write_user("empty.yaml", "");
  sb.write_user("dup.yaml", "x: 1\nx: 2\n");
  EXPECT_EQ(read_config_file(sb.user() / "a.yaml")["x"], 1);
  EXPECT_EQ(read_config_file(sb.user() / "b.JSON")["x"], 2);
  EXPECT_EQ(read_config_file(sb.user() / "dup.yaml")["x"], 1);  // the lenient second reading
  for (const char* bad : {"list.yaml", "empty.yaml"}) {
    try {
      read_config_file(sb.user() / bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Config file must contain an object/map at the top level.");
    }
  }
}

TEST(WorkingConfigFiles, DirectWriteAndPreviewLeaveSecretsOut) {
  LauncherSandbox sb;
  Json cfg = Json::parse(R"({"ui":{"language":"ru"},"env":{"binance":{"api_key":"K"}},"secrets":{"X":1},
                              "telegram":{"bot_token":"T","chat-id":5,"name":"Имя"},"symbol_info":{}})");
  write_config_file(sb.user() / "out" / "config.yaml", cfg);
  Json back = read_config_file(sb.user() / "out" / "config.yaml");
  EXPECT_EQ(back, Json::parse(R"({"ui":{"language":"ru"},"telegram":{"name":"Имя"}})"));
  const std::string preview = preview_text(cfg);
  EXPECT_EQ(preview.find("api_key"), std::string::npos);
  EXPECT_NE(preview.find("\"Имя\""), std::string::npos);
  EXPECT_NE(preview.find("\n  \"ui\""), std::string::npos);
}

TEST(WorkingConfigFiles, BackupsWithinOneSecondAreAllKept) {
  LauncherSandbox sb;
  sb.write_user("config.yaml", "x: 1  # kept\n");
  const auto paths = resolve_launcher_paths();
  const auto now = std::chrono::system_clock::now();
  fs::path a = make_config_backup(paths, now).path;
  fs::path b = make_config_backup(paths, now).path;                                    // the same millisecond
  fs::path c = make_config_backup(paths, now + std::chrono::milliseconds(1)).path;  // the same second
  EXPECT_EQ(a.parent_path(), sb.user() / "data" / "config_backups");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::distance(fs::directory_iterator(a.parent_path()), fs::directory_iterator()), 3);
  EXPECT_EQ(read_text(b), "x: 1  # kept\n");
  EXPECT_EQ(fs::last_write_time(a), fs::last_write_time(sb.user() / "config.yaml"));
  EXPECT_EQ(a.filename().string().rfind("config_", 0), 0u);
}

// A backup never holds a secret in the clear and only its owner reads it; the rest stays as it was.
TEST(WorkingConfigFiles, BackupsMaskSecretsAndAreOwnerOnly) {
  LauncherSandbox sb;
  const struct {
    std::string text, backup;
    bool masked;
  } cases[] = {
      {"x: 1  # kept\r\n\ny: 2", "x: 1  # kept\r\n\ny: 2", false},
      {"# config\ntelegram:\n  token: 123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nbinance:\n  api_key: abcdefghijklmnop\nleverage: 5\n",
       "# config\ntelegram:\n  token: 123...AA\nbinance:\n  api_key: abc...op\nleverage: 5\n", true},
  };
  for (const auto& c : cases) {
    sb.write_user("config.yaml", c.text);
    const ConfigBackup b = make_config_backup(resolve_launcher_paths());
    EXPECT_EQ(read_text(b.path), c.backup);
    EXPECT_EQ(b.secrets_masked, c.masked);
    EXPECT_EQ(fs::status(b.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::last_write_time(b.path), fs::last_write_time(sb.user() / "config.yaml"));
  }
}

TEST(WorkingConfigFiles, BackupWithoutConfigFails) {
  LauncherSandbox sb;
  fs::remove(sb.app() / "config.yaml");
  EXPECT_THROW(make_config_backup(resolve_launcher_paths()), std::exception);
}

TEST(WorkingConfigFiles, FieldDefaults) {
  auto specs = field_specs("en", Json::object(), [] { return ChoiceList{}; });
  auto find = [&](const std::string& p) -> const FieldSpec& {
    for (const auto& s : specs)
      if (s.path == p) return s;
    throw std::runtime_error(p);
  };
  Json reference = Json::parse(R"({"filters_enabled":{"adx_filter":"on","multi_tf_trend":"off"}})");
  Json working = Json::parse(R"({"filters_enabled":{"h4_trend_filter":true}})");
  EXPECT_EQ(default_value_for_spec(find("risk_management.risk_percent"), reference, working), "0.004");
  EXPECT_EQ(default_value_for_spec(find("filters_enabled.adx_filter"), reference, working), true);
  EXPECT_EQ(default_value_for_spec(find("filters_enabled.multi_tf_trend"), reference, working), false);
  EXPECT_EQ(default_value_for_spec(find("filters_enabled.h4_trend_filter"), reference, working), true);
  EXPECT_EQ(default_value_for_spec(find("filters_enabled.daily_trend_filter"), reference, working), false);
}
