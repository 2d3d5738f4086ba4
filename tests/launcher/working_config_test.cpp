#include "launcher/working_config.hpp"

#include "launcher/field_values.hpp"
#include "platform/yaml/yaml.hpp"
#include "launcher_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
      // Secrets only in the shapes the save drops from config.yaml: the backup is their only copy.
      {"# mine\nsecrets: {exchange: abcdefghijkl}\napi_keys:\n  - mnopqrstuvwx\npassword: 98765432109876\n",
       "# mine\nsecrets: {exchange: \"abc...kl\"}\napi_keys:\n  - mno...wx\npassword: 987...76\n", true},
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

// A masked backup still reads as YAML, as the bot reads it: the secret values are replaced in their
// own quoting, every other value, key, comment and line stays.
TEST(WorkingConfigFiles, MaskedBackupsLoadAsYaml) {
  LauncherSandbox sb;
  const std::string token = "123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> masked_paths;  // values that must no longer be the original
  } cases[] = {
      {"top-level quoted", "telegram_token: \"" + token + "\"\nleverage: 5\n", {"telegram_token"}},
      {"single quotes and a comment", "api_secret: 'it''s-a-long-secret'   # keep me\nx: 1\n", {"api_secret"}},
      {"indented plain", "binance:\n  api_key: abcdefghijklmnop\n  testnet: true\n", {"binance.api_key"}},
      {"short and empty", "log_bot_token: abc\nwebhook_secret: \"\"\ntoken_count: 12\nmax_tokens: 4096\n",
       {"log_bot_token"}},
      {"a colon in the value", "private_key: \"ab: cd # ef gh\"\nname: x\n", {"private_key"}},
      {"block scalar", "password: |\n  first secret line\n  second secret line\nafter: 2\n", {"password"}},
      {"two-line quoted", "secret_word: \"first part\n  second part\"\nafter: 3\n", {"secret_word"}},
      {"list item and flow", "bots:\n  - token: " + token + "\n    name: main\nflow: {api_key: zzzzzzzzzzzz, n: 1}\n",
       {}},
      {"crlf", "telegram_token: \"" + token + "\"\r\nleverage: 5\r\n", {"telegram_token"}},
      {"a secret inside another value", "url: \"https://h/x?token=zzzzzzzzzzzz&a=1\"  # api_key=zzzzzzzzzzzz\nhook: https://h/?api_key=zzzzzzzzzzzz\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.write_user("config.yaml", c.text);
    const ConfigBackup b = make_config_backup(resolve_launcher_paths());
    const std::string backup = read_text(b.path);
    EXPECT_TRUE(b.secrets_masked) << backup;
    const Json original = qb::yaml::parse_yaml(c.text, {});
    Json restored;
    ASSERT_NO_THROW(restored = qb::yaml::parse_yaml(backup, {})) << backup;
    EXPECT_NO_THROW(read_config_file(b.path));
    EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), std::count(c.text.begin(), c.text.end(), '\n'));
    EXPECT_EQ(backup.find(token), std::string::npos) << backup;
    EXPECT_EQ(backup.find("secret line"), std::string::npos) << backup;
    EXPECT_EQ(backup.find("zzzzzzzzzzzz"), std::string::npos) << backup;
    for (const auto& p : c.masked_paths) {
      EXPECT_TRUE(deep_find(restored, p) && deep_find(restored, p)->is_string()) << p;
      EXPECT_NE(deep_get_value(restored, p), deep_get_value(original, p)) << p;
      deep_set_value(restored, p, deep_get_value(original, p));
    }
    if (c.masked_paths.empty()) continue;
    EXPECT_EQ(restored, original) << backup;  // nothing else changed
  }
  sb.write_user("config.yaml", "api_secret: 'abcdefghijk'   # keep me\n");
  EXPECT_EQ(read_text(make_config_backup(resolve_launcher_paths()).path), "api_secret: 'abc...jk'   # keep me\n");
}

// Save reuses the newest backup when the file is unchanged; only the newest backups are kept.
TEST(WorkingConfigFiles, UnchangedFileReusesTheNewestBackupAndOldOnesGo) {
  LauncherSandbox sb;
  const auto paths = resolve_launcher_paths();
  sb.write_user("config.yaml", "x: 1\n");
  const auto first = make_config_backup(paths, std::chrono::system_clock::now(), true);
  EXPECT_FALSE(first.reused);
  const auto again = make_config_backup(paths, std::chrono::system_clock::now(), true);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(config_backups(paths).size(), 1u);
  EXPECT_FALSE(make_config_backup(paths).reused);  // a backup on request is always made
  auto t = std::chrono::system_clock::now();
  for (int i = 0; i < 30; ++i) {
    sb.write_user("config.yaml", "x: " + std::to_string(i) + "\n");
    make_config_backup(paths, t + std::chrono::milliseconds(i), true);
  }
  const auto kept = config_backups(paths);
  ASSERT_EQ(kept.size(), CONFIG_BACKUPS_KEPT);
  EXPECT_EQ(read_text(kept.back()), "x: 29\n");
  EXPECT_EQ(read_text(kept.front()), "x: 10\n");
}
