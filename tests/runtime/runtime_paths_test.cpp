#include "runtime/app_version.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RuntimePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / ("qb_paths_" + std::to_string(rd()));
    fs::create_directories(root);
    app = root / "app";
    fs::create_directories(app);
    old_cwd = fs::current_path();
    for (const char* n : {"QUORVEL_USER_DATA_DIR", "QUORVEL_HOME", "QUORVEL_APP_DIR", "XDG_DATA_HOME", "HOME"}) save(n);
    ::unsetenv("QUORVEL_USER_DATA_DIR");
    ::unsetenv("QUORVEL_HOME");
    ::unsetenv("QUORVEL_APP_DIR");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    qb::set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void save(const char* n) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void mode(bool frozen) { qb::set_runtime_overrides_for_tests(frozen, app); }

  fs::path root, app, old_cwd;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(RuntimePathsTest, OverridePrecedence) {
  struct Case {
    bool frozen;
    std::optional<std::string> user_dir, home;
    std::string expected;  // relative to root; "@app" for the application folder
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, "@app"},
      {true, std::nullopt, std::nullopt, "xdg/QuorvelAI"},
      {false, "   ", (root / "h").string(), "@app"},           // blank override: QUORVEL_HOME not consulted
      {true, "  ", (root / "h").string(), "xdg/QuorvelAI"},
      {false, "", (root / "h").string(), "h"},                 // empty counts as unset
      {false, "  " + (root / "u").string() + " ", (root / "h").string(), "u"},
      {false, std::nullopt, "~/bot", "home/bot"},
      {true, "$HOME/data", std::nullopt, "home/data"},
      {true, "${HOME}/x/../y", std::nullopt, "home/y"},
  };
  for (const auto& c : cases) {
    mode(c.frozen);
    if (c.user_dir) ::setenv("QUORVEL_USER_DATA_DIR", c.user_dir->c_str(), 1);
    else ::unsetenv("QUORVEL_USER_DATA_DIR");
    if (c.home) ::setenv("QUORVEL_HOME", c.home->c_str(), 1);
    else ::unsetenv("QUORVEL_HOME");
    const fs::path expected = c.expected == "@app" ? app : root / c.expected;
    EXPECT_EQ(qb::get_user_data_dir(), fs::weakly_canonical(expected))
        << "frozen=" << c.frozen << " user=" << c.user_dir.value_or("<unset>") << " home=" << c.home.value_or("<unset>");
  }
}

TEST_F(RuntimePathsTest, SourceRunCreatesLayoutAndCopiesNothing) {
  mode(false);
  write(app / "config.yaml", "a: 1\n");
  qb::Json out = qb::prepare_runtime_environment();
  EXPECT_EQ(out["app_dir"], app.string());
  EXPECT_EQ(out["user_data_dir"], fs::weakly_canonical(app).string());
  for (const char* d : {"data", "bot_logs", "backtest_logs", "trade_history", "trade_charts", "tmp", "remote_logs",
                        "models", "historical_data", "launcher_logs", "presets"})
    EXPECT_TRUE(fs::is_directory(app / d)) << d;
  EXPECT_FALSE(fs::exists(app / "optimizer_results"));  // made by the first optimisation only
  EXPECT_EQ(slurp_file(app / "config.yaml"), "a: 1\n");
  EXPECT_FALSE(fs::exists(app / ".env"));
  EXPECT_EQ(fs::current_path(), old_cwd);  // a source run keeps the working directory
  EXPECT_STREQ(std::getenv("QUORVEL_APP_DIR"), app.c_str());
}

TEST_F(RuntimePathsTest, PackagedFirstStartSeedsDefaultsAndEnv) {
  mode(true);
  write(app / ".env.example", "BINANCE_API_KEY=\n");
  write(app / "config.yaml", "fresh: true\n");
  write(app / "selected_symbols.json", "[\"BTCUSDT\"]");
  write(app / "presets" / "factory" / "neutral.yaml", "n: 1\n");
  write(app / "presets" / "mine.yaml", "app copy\n");
  const fs::path user = root / "xdg" / "QuorvelAI";
  write(user / "config.yaml", "user: kept\n");
  write(user / "presets" / "mine.yaml", "user copy\n");
  const auto old_time = fs::last_write_time(app / "selected_symbols.json") - std::chrono::hours(5);
  fs::last_write_time(app / "selected_symbols.json", old_time);
  ::setenv("QUORVEL_APP_DIR", "/launcher/set/this", 1);

  qb::Json out = qb::prepare_runtime_environment();
  EXPECT_EQ(out["user_data_dir"], user.string());
  EXPECT_EQ(fs::current_path(), user);
  EXPECT_EQ(slurp_file(user / "config.yaml"), "user: kept\n");  // never overwritten
  EXPECT_EQ(slurp_file(user / ".env.example"), "BINANCE_API_KEY=\n");
  EXPECT_EQ(slurp_file(user / ".env"), "BINANCE_API_KEY=\n");
  EXPECT_EQ(slurp_file(user / "presets" / "factory" / "neutral.yaml"), "n: 1\n");
  EXPECT_EQ(slurp_file(user / "presets" / "mine.yaml"), "user copy\n");
  EXPECT_EQ(fs::last_write_time(user / "selected_symbols.json"), old_time);
  EXPECT_STREQ(std::getenv("QUORVEL_APP_DIR"), "/launcher/set/this");
  EXPECT_EQ(std::string(std::getenv("QUORVEL_USER_DATA_DIR")), user.string());

  // Repeated preparation is harmless and keeps an edited ".env".
  write(user / ".env", "EDITED=1\n");
  qb::prepare_runtime_environment();
  EXPECT_EQ(slurp_file(user / ".env"), "EDITED=1\n");
}

TEST_F(RuntimePathsTest, EnvNotCreatedWithoutExample) {
  mode(true);
  qb::ensure_runtime_layout(true, true);
  EXPECT_FALSE(fs::exists(root / "xdg" / "QuorvelAI" / ".env"));
  qb::ensure_runtime_layout(false, true);  // create_env has no effect without copy_defaults
  EXPECT_FALSE(fs::exists(root / "xdg" / "QuorvelAI" / ".env"));
}

TEST_F(RuntimePathsTest, RelativeOverrideIsResolvedOnceAndPublished) {
  mode(true);
  fs::current_path(root);
  ::setenv("QUORVEL_USER_DATA_DIR", "rel/data", 1);
  qb::prepare_runtime_environment();
  const fs::path expected = fs::weakly_canonical(root / "rel" / "data");
  EXPECT_EQ(fs::current_path(), expected);
  EXPECT_EQ(std::string(std::getenv("QUORVEL_USER_DATA_DIR")), expected.string());
  EXPECT_EQ(qb::get_user_data_dir(), expected);  // not nested inside itself after the chdir
}

// Every runtime folder has one place: the user data folder, in a source run with an overridden
// user data folder as well as packaged; the log folders the bot writes follow it.
TEST_F(RuntimePathsTest, RuntimeFoldersLieInTheUserDataFolder) {
  const fs::path user = root / "user";
  ::setenv("QUORVEL_USER_DATA_DIR", user.c_str(), 1);
  for (const bool frozen : {false, true}) {
    qb::set_runtime_overrides_for_tests(frozen, app, root / "code");
    EXPECT_EQ(qb::get_runtime_data_dir(), fs::weakly_canonical(user)) << frozen;
    EXPECT_EQ(qb::get_writable_code_dir(), qb::get_runtime_data_dir()) << frozen;
    EXPECT_EQ(qb::runtime_folder(qb::RuntimeFolder::bot_logs), qb::get_runtime_data_dir() / "bot_logs");
    EXPECT_EQ(qb::bot_logs_dir(), qb::get_runtime_data_dir() / "bot_logs") << frozen;
    EXPECT_EQ(qb::backtest_logs_dir(), qb::get_runtime_data_dir() / "backtest_logs") << frozen;
  }
  EXPECT_EQ(qb::runtime_folder(qb::RuntimeFolder::support_outbox, fs::path("/x")), fs::path("/x/support_outbox"));
  qb::ensure_runtime_layout(false);
  for (const char* d : {"data", "bot_logs", "backtest_logs", "trade_history", "trade_charts", "tmp", "remote_logs",
                        "models", "historical_data", "launcher_logs", "presets"})
    EXPECT_TRUE(fs::is_directory(user / d)) << d;
  EXPECT_FALSE(fs::exists(user / "optimizer_results"));
}

// The bot's and the launcher's first step: a user data folder of its own gets the default files in
// a source run too; ".env" is made from its template in a packaged build only; nothing is replaced.
TEST_F(RuntimePathsTest, ProgramFoldersGetTheDefaultFilesInEveryBuild) {
  write(app / ".env.example", "BINANCE_API_KEY=\n");
  write(app / "config.yaml", "shipped: true\n");
  write(app / "presets" / "neutral.yaml", "n: 1\n");
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen);
    mode(frozen);
    const fs::path user = root / (frozen ? "own_packaged" : "own_source");
    ::setenv("QUORVEL_USER_DATA_DIR", user.c_str(), 1);
    ::unsetenv("QUORVEL_APP_DIR");
    qb::Json out = qb::prepare_program_folders(false);
    EXPECT_EQ(out["user_data_dir"], fs::weakly_canonical(user).string());
    EXPECT_EQ(slurp_file(user / "config.yaml"), "shipped: true\n");
    EXPECT_EQ(slurp_file(user / ".env.example"), "BINANCE_API_KEY=\n");
    EXPECT_EQ(slurp_file(user / "presets" / "neutral.yaml"), "n: 1\n");
    EXPECT_EQ(fs::exists(user / ".env"), frozen);
    EXPECT_EQ(fs::current_path(), old_cwd);
    write(user / "config.yaml", "mine: 1\n");
    qb::prepare_program_folders(false);
    EXPECT_EQ(slurp_file(user / "config.yaml"), "mine: 1\n");
  }
  // Without an override a source run's user data folder is the project folder: nothing to copy.
  mode(false);
  ::unsetenv("QUORVEL_USER_DATA_DIR");
  EXPECT_EQ(qb::prepare_program_folders(false)["user_data_dir"], fs::weakly_canonical(app).string());
  EXPECT_EQ(slurp_file(app / "config.yaml"), "shipped: true\n");
}

TEST_F(RuntimePathsTest, FailedFolderCreationRaises) {
  mode(false);
  write(root / "blocker", "a file, not a folder");
  ::setenv("QUORVEL_USER_DATA_DIR", (root / "blocker" / "sub").c_str(), 1);
  EXPECT_THROW(qb::prepare_runtime_environment(), std::exception);
}

TEST_F(RuntimePathsTest, VersionTexts) {
  qb::set_runtime_overrides_for_tests(false, app, app);
  struct Case {
    std::optional<std::string> file;
    const char* display;
  };
  const Case cases[] = {{" 1.4.0\n", "v1.4.0"}, {"V2", "V2"}, {"v3.1", "v3.1"}, {"", "v0.1.2"}, {std::nullopt, "v0.1.2"}};
  for (const auto& c : cases) {
    fs::remove(app / "VERSION.txt");
    if (c.file) write(app / "VERSION.txt", *c.file);
    EXPECT_EQ(qb::get_display_app_version(), c.display) << c.file.value_or("<missing>");
  }
  write(app / "VERSION.txt", " 1.4.0\n");
  EXPECT_EQ(qb::get_app_version(), "1.4.0");
  EXPECT_EQ(qb::get_bot_version_footer("EN"), "Bot version: v1.4.0");
  EXPECT_EQ(qb::get_bot_version_footer("ru"), "Версия бота: v1.4.0");
  EXPECT_EQ(qb::get_bot_version_footer(), "Версия бота: v1.4.0");
}

}  // namespace
