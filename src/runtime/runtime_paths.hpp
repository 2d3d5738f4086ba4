#pragma once
// Where the bot's folders are: application folder, user data folder, code folder.
#include "platform/base/json.hpp"

#include <filesystem>
#include <optional>

namespace qb {

// True when the program runs as the packaged executable (a build setting).
bool is_frozen_runtime();
// The application folder: the executable's folder when packaged, the project folder in a source run.
std::filesystem::path get_app_dir();
// The code folder holding the read-only files installed with the program ("VERSION.txt", defaults).
std::filesystem::path get_code_dir();
// The user data folder: override, else the platform default (packaged) or the application folder.
// Looked up anew on every call.
std::filesystem::path get_user_data_dir();
// The folder of every file the bot writes while it runs (logs, histories, charts, caches, state):
// the user data folder. The bot, the launcher and the diagnostics bundle find them all there.
std::filesystem::path get_runtime_data_dir();
// The same folder, under its older name.
std::filesystem::path get_writable_code_dir();

// The folders of the runtime layout.
enum class RuntimeFolder {
  data,
  bot_logs,
  backtest_logs,
  trade_history,
  trade_charts,
  tmp,
  remote_logs,
  models,
  historical_data,
  optimizer_results,
  launcher_logs,
  presets,
  support_outbox,
};
// The folder's name, as it appears under the runtime data folder.
const char* runtime_folder_name(RuntimeFolder folder);
// The one place a runtime folder is resolved: `root` (the runtime data folder when absent) / its name.
std::filesystem::path runtime_folder(RuntimeFolder folder,
                                     const std::optional<std::filesystem::path>& root = std::nullopt);

// Creates the user data folder and its layout; seeds defaults, ".env" and presets when asked.
std::filesystem::path ensure_runtime_layout(bool copy_defaults = true, bool create_env = false);

// Resolves folders, prepares the layout, publishes QUORVEL_APP_DIR / QUORVEL_USER_DATA_DIR where
// unset and, when asked, makes the user data folder the working directory. Absent arguments take
// is_frozen_runtime(). Returns {"app_dir": ..., "user_data_dir": ...}.
Json prepare_runtime_environment(std::optional<bool> chdir_user_dir = std::nullopt,
                                 std::optional<bool> copy_defaults = std::nullopt,
                                 std::optional<bool> create_env = std::nullopt);

// What both programs, the bot and the launcher, run first: prepare_runtime_environment with the
// default files copied into a user data folder that lacks them in every build (a source run with
// its own QUORVEL_USER_DATA_DIR included; without one the folder is the project folder and nothing
// is copied), ".env" created from its template in a packaged build only. The working directory
// becomes the user data folder when `chdir_user_dir` says so (absent: in a packaged build).
Json prepare_program_folders(std::optional<bool> chdir_user_dir = std::nullopt);

// Test hooks: force the packaged/source mode and the application/code folders.
void set_runtime_overrides_for_tests(std::optional<bool> frozen, std::optional<std::filesystem::path> app_dir,
                                     std::optional<std::filesystem::path> code_dir = std::nullopt);

}  // namespace qb
