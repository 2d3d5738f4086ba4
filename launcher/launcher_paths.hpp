#pragma once
// The launcher's folders and fixed paths, its version, its log and the two missing-file helpers.
#include "runtime/runtime_paths.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::launcher {

using qb::RuntimeFolder;
using qb::runtime_folder;

#ifdef _WIN32
inline constexpr const char* BOT_BINARY_NAME = "QuorvelBot.exe";
#else
inline constexpr const char* BOT_BINARY_NAME = "QuorvelBot";
#endif

// Support links shown in the window header.
inline constexpr const char* LAUNCHER_WEBSITE_URL = "https://quorvel.ai";
inline constexpr const char* LAUNCHER_TG_RU_URL = "https://t.me/quorvel_ru";
inline constexpr const char* LAUNCHER_TG_EN_URL = "https://t.me/quorvel_en";

inline constexpr const char* LAUNCHER_DEFAULT_VERSION = "0.1.1";

// The keys ".env" must fill for a start without a question, in this order.
const std::vector<std::string>& REQUIRED_ENV_KEYS();

// Every path the launcher uses; both folders absolute, fixed once at start-up.
struct LauncherPaths {
  std::filesystem::path app_dir;
  std::filesystem::path user_data_dir;

  std::filesystem::path launcher_state_path() const { return folder(RuntimeFolder::data) / "launcher_state.json"; }
  std::filesystem::path launcher_log_dir() const { return folder(RuntimeFolder::launcher_logs); }
  std::filesystem::path launcher_log_path() const { return launcher_log_dir() / "launcher.log"; }
  std::filesystem::path sha256_path() const { return app_dir / "SHA256SUMS.txt"; }
  std::filesystem::path version_path() const { return app_dir / "VERSION.txt"; }
  std::filesystem::path env_path() const { return user_data_dir / ".env"; }
  std::filesystem::path env_example_path() const { return user_data_dir / ".env.example"; }
  std::filesystem::path config_path() const { return user_data_dir / "config.yaml"; }
  std::filesystem::path logs_dir() const { return folder(RuntimeFolder::bot_logs); }
  std::filesystem::path bot_binary_path() const { return app_dir / BOT_BINARY_NAME; }
  std::filesystem::path config_backup_dir() const { return folder(RuntimeFolder::data) / "config_backups"; }
  std::filesystem::path launcher_icon_path() const { return app_dir / "nimbrel_design_package" / "iconlx2.png"; }
  std::filesystem::path launcher_ui_prefs_path() const { return folder(RuntimeFolder::data) / "launcher_ui_prefs.json"; }
  // A runtime folder of this user data folder, resolved as the bot resolves it.
  std::filesystem::path folder(RuntimeFolder f) const { return runtime_folder(f, user_data_dir); }
};

// The install and user data folders as the runtime resolves them now.
LauncherPaths resolve_launcher_paths();

// What start-up fixes before the window exists.
struct LauncherStartup {
  LauncherPaths paths;
  std::string app_version;
  std::filesystem::path code_root;
  std::optional<std::string> runtime_config_error;  // the shared configuration failed to load
  std::optional<std::string> data_folder_error;     // the user data folder could not be prepared
};
// Prepares the user data folder and copies the missing default files, then loads the shared
// configuration (which thereby reads the copied "config.yaml"), then fixes the paths and the
// version. A folder that cannot be prepared (read-only, or not creatable) and a failed load are
// kept as their error texts: the window opens all the same and says what is wrong.
LauncherStartup launcher_start_up();

// Why nothing can be written into the user data folder: it cannot be created or a file cannot be
// made in it (read-only); nullopt when it can be written.
std::optional<std::string> user_data_write_error(const LauncherPaths& paths);

// "VERSION.txt" of the install folder, trimmed; "0.1.1" when missing, unreadable or blank.
std::string read_project_version();

// The logger `quorvel.launcher`, appending to <log_dir>/launcher.log; a second call returns the
// logger of the first unchanged.
std::shared_ptr<spdlog::logger> setup_logging(const std::filesystem::path& log_dir);
// The launcher logger; one that writes nowhere before setup_logging ran.
std::shared_ptr<spdlog::logger> launcher_log();

// Recreate ".env" from ".env.example" / "config.yaml" from the install copy when missing; both
// first make sure the user data layout exists. Read and write errors go to the caller.
std::filesystem::path ensure_env_file(const LauncherPaths& paths);
std::filesystem::path ensure_config_file(const LauncherPaths& paths);

}  // namespace qb::launcher
