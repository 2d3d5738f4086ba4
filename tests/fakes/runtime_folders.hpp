#pragma once
// Points the bot's folders at a test's own temporary folder for the lifetime of the object, so
// that every default path the code under test reaches (charts, trade history, caches, logs,
// state files) lands there and never in the project folder.
#include "runtime/runtime_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::testing {

class ScopedRuntimeFolders {
 public:
  // A source run whose user data folder is `root`/user and whose application and code folder is
  // `root`/app; both are created.
  explicit ScopedRuntimeFolders(const std::filesystem::path& root) : user_(root / "user"), app_(root / "app") {
    for (const char* var : {"QUORVEL_USER_DATA_DIR", "QUORVEL_HOME"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(app_);
    ::setenv("QUORVEL_USER_DATA_DIR", user_.c_str(), 1);
    ::unsetenv("QUORVEL_HOME");
    set_runtime_overrides_for_tests(false, app_, app_);
  }
  ~ScopedRuntimeFolders() {
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (const auto& [var, value] : saved_) {
      if (value) ::setenv(var.c_str(), value->c_str(), 1);
      else ::unsetenv(var.c_str());
    }
  }
  ScopedRuntimeFolders(const ScopedRuntimeFolders&) = delete;
  ScopedRuntimeFolders& operator=(const ScopedRuntimeFolders&) = delete;

  const std::filesystem::path& user_dir() const { return user_; }
  const std::filesystem::path& app_dir() const { return app_; }

 private:
  std::filesystem::path user_, app_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qb::testing
