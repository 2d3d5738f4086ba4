#include "launcher/launcher_paths.hpp"

#include "launcher_test_support.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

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

// One list of required keys: the "# Required for a start:" line of .env.example, which run.sh reads,
// is the launcher's list and the README's "yes" rows; the log channel is optional in all three.
TEST(LauncherPaths, RequiredKeysAreTheOneListOfEnvExampleAndTheReadme) {
  std::vector<std::string> marked;
  {
    std::istringstream in(read_text(fs::path(QB_SOURCE_DIR) / ".env.example"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("# Required for a start:", 0) == 0) {
        std::istringstream keys(line.substr(std::string("# Required for a start:").size()));
        for (std::string k; keys >> k;) marked.push_back(k);
      }
  }
  EXPECT_EQ(REQUIRED_ENV_KEYS(), marked);
  EXPECT_EQ(REQUIRED_ENV_KEYS(),
            (std::vector<std::string>{"BINANCE_API_KEY", "BINANCE_API_SECRET", "TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID"}));
  std::set<std::string> readme_yes;
  std::istringstream readme(read_text(fs::path(QB_SOURCE_DIR) / "README.md"));
  static const std::regex key(R"(`([A-Z0-9_]+)`)");
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `", 0) != 0 || line.find("| yes |") == std::string::npos) continue;
    const std::string names = line.substr(0, line.find("| yes |"));
    for (std::sregex_iterator it(names.begin(), names.end(), key), end; it != end; ++it) readme_yes.insert((*it)[1]);
  }
  EXPECT_EQ(readme_yes, std::set<std::string>(marked.begin(), marked.end()));
}

// The first build's time: run.sh says what the README says, a range that holds what a new user on a
// slow 2-core machine measured (10 to 11 minutes); every folder a start makes is in "Where files go".
TEST(LauncherPaths, TheReadmeTellsTheFirstBuildAndEveryFolder) {
  const std::string readme = read_text(fs::path(QB_SOURCE_DIR) / "README.md");
  const std::string run_sh = read_text(fs::path(QB_SOURCE_DIR) / "scripts" / "run.sh");
  static const std::regex range(R"((\d+) to (\d+) minutes on 2 cores)");
  for (const std::string* text : {&readme, &run_sh}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*text, m, range));
    EXPECT_LE(std::stoi(m[1]), 10);
    EXPECT_GE(std::stoi(m[2]), 11);
    EXPECT_EQ(m[0], "7 to 11 minutes on 2 cores");
  }
  const std::string files = readme.substr(readme.find("## Where files go"));
  for (const char* folder : {"bot_logs/", "backtest_logs/", "trade_charts/", "trade_history/", "historical_data/", "models/",
                             "presets/", "data/", "launcher_logs/", "support_outbox/", "tmp/", "remote_logs/"})
    EXPECT_NE(files.find(std::string("`") + folder + "`"), std::string::npos) << folder;
}
