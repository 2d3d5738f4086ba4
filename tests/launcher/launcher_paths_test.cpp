#include "launcher/launcher_paths.hpp"

#include "launcher_test_support.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <cstdlib>
#include <regex>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;

TEST(LauncherPaths, FoldersAndConstants) {
  LauncherSandbox sb;
  auto p = resolve_launcher_paths();
  EXPECT_EQ(p.user_data_dir, sb.user());
  EXPECT_EQ(p.app_dir, sb.app());
  EXPECT_EQ(p.launcher_state_path(), sb.user() / "data" / "launcher_state.json");
  EXPECT_EQ(p.config_backup_dir(), sb.user() / "data" / "config_backups");
  EXPECT_EQ(p.bot_binary_path(), sb.app() / "QuorvelBot");
}

TEST(LauncherPaths, RelativeUserFolderIsResolvedFromTheStartFolder) {
  LauncherSandbox sb;
  const fs::path here = fs::current_path();
  fs::current_path(sb.root());
  ::setenv("QUORVEL_USER_DATA_DIR", "rel_user", 1);
  auto p = resolve_launcher_paths();
  fs::current_path(here);
  EXPECT_EQ(p.user_data_dir, sb.root() / "rel_user");
  EXPECT_TRUE(p.user_data_dir.is_absolute());
}

TEST(LauncherPaths, Version) {
  LauncherSandbox sb;
  sb.write_app("VERSION.txt", "  2.3.4\n");
  EXPECT_EQ(read_project_version(), "2.3.4");
  sb.write_app("VERSION.txt", "   ");
  EXPECT_EQ(read_project_version(), "0.1.1");
  fs::remove(sb.app() / "VERSION.txt");
  EXPECT_EQ(read_project_version(), "0.1.1");
}

TEST(LauncherPaths, MissingFilesAreRecreatedAndExistingOnesLeftAlone) {
  LauncherSandbox sb;
  fs::remove(sb.app() / "config.yaml");
  const auto p = resolve_launcher_paths();
  ensure_env_file(p);  // no template: no ".env"
  EXPECT_FALSE(fs::exists(p.env_path()));
  sb.write_user(".env.example", "TELEGRAM_TOKEN=\n");
  ensure_env_file(p);
  EXPECT_EQ(sb.read_user(".env"), "TELEGRAM_TOKEN=\n");
  sb.write_user(".env", "TELEGRAM_TOKEN=mine\r\n");
  ensure_env_file(p);
  EXPECT_EQ(sb.read_user(".env"), "TELEGRAM_TOKEN=mine\r\n");

  sb.write_app("config.yaml", "x: 1 # default\n");
  ensure_config_file(p);
  EXPECT_EQ(sb.read_user("config.yaml"), "x: 1 # default\n");
  EXPECT_TRUE(fs::is_directory(sb.user() / "launcher_logs"));
}

TEST(LauncherPaths, LoggerIsSetUpOnceAndWritesItsFormat) {
  auto first = launcher_log();
  auto again = setup_logging(fs::temp_directory_path() / "qb_launcher_never_used");
  EXPECT_EQ(first, again);  // the test program set it up already
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "qb_launcher_never_used"));
  EXPECT_EQ(first->name(), "quorvel.launcher");
  ASSERT_EQ(first->sinks().size(), 1u);
  auto* file = dynamic_cast<spdlog::sinks::basic_file_sink_mt*>(first->sinks()[0].get());
  ASSERT_NE(file, nullptr);
  first->warn("probe {}", 7);
  first->debug("below the level");
  const std::string text = read_text(file->filename());
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| WARNING \| probe 7\n)"))) << last;
}
