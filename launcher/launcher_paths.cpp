#include "launcher/launcher_paths.hpp"

#include "config/config.hpp"
#include "platform/base/files.hpp"
#include "platform/base/private_file.hpp"
#include "runtime/app_version.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view n = py_level_name(msg.level);
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::mutex g_log_mutex;
std::shared_ptr<spdlog::logger> g_log;

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

#ifndef QB_REQUIRED_ENV_KEYS
#error "QB_REQUIRED_ENV_KEYS comes from the \"# Required for a start:\" line of .env.example"
#endif

const std::vector<std::string>& REQUIRED_ENV_KEYS() {
  // The line of .env.example that scripts/run.sh reads too.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::istringstream in(QB_REQUIRED_ENV_KEYS);
    for (std::string k; in >> k;) out.push_back(k);
    return out;
  }();
  return keys;
}

LauncherPaths resolve_launcher_paths() {
  LauncherPaths p;
  p.app_dir = absolute_of(get_app_dir());
  p.user_data_dir = absolute_of(get_user_data_dir());
  return p;
}

LauncherStartup launcher_start_up() {
  LauncherStartup out;
  try {
    prepare_program_folders(false);
  } catch (const std::exception& e) {
    out.data_folder_error = e.what();
  }
  try {
    init_config();
  } catch (const std::exception& e) {
    out.runtime_config_error = e.what();
  }
  out.paths = resolve_launcher_paths();
  out.app_version = read_project_version();
  out.code_root = get_code_dir();
  return out;
}

std::optional<std::string> user_data_write_error(const LauncherPaths& paths) {
  const fs::path& dir = paths.user_data_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return dir.string() + ": " + ec.message();
  const fs::path probe = dir / (".write_check_" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return dir.string() + ": " + std::strerror(errno);
  }
  fs::remove(probe, ec);
  return std::nullopt;
}

std::string read_project_version() { return get_app_version(LAUNCHER_DEFAULT_VERSION); }

std::shared_ptr<spdlog::logger> setup_logging(const fs::path& log_dir) {
  std::lock_guard lock(g_log_mutex);
  if (g_log) return g_log;
  fs::create_directories(log_dir);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((log_dir / "launcher.log").string(), false);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  formatter->add_flag<LevelNameFlag>('*');
  formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e | %* | %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("quorvel.launcher", sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  g_log = std::move(logger);
  return g_log;
}

std::shared_ptr<spdlog::logger> launcher_log() {
  std::lock_guard lock(g_log_mutex);
  if (g_log) return g_log;
  static auto silent =
      std::make_shared<spdlog::logger>("quorvel.launcher", std::make_shared<spdlog::sinks::null_sink_mt>());
  return silent;
}

fs::path ensure_env_file(const LauncherPaths& paths) {
  ensure_runtime_layout(true, false);
  std::error_code ec;
  const fs::path env = paths.env_path();
  const fs::path example = paths.env_example_path();
  if (!fs::exists(env, ec) && fs::is_regular_file(example, ec)) {
    auto text = read_file(example);
    if (!text) throw std::runtime_error("cannot read " + example.string());
    atomic_write_private_file(env, *text);
    launcher_log()->info("created .env from .env.example");
  }
  return env;
}

fs::path ensure_config_file(const LauncherPaths& paths) {
  ensure_runtime_layout(true, false);
  std::error_code ec;
  const fs::path target = paths.config_path();
  const fs::path source = paths.app_dir / "config.yaml";
  if (!fs::exists(target, ec) && fs::is_regular_file(source, ec)) {
    auto text = read_file(source);
    if (!text) throw std::runtime_error("cannot read " + source.string());
    atomic_write_file(target, *text);
    launcher_log()->info("created config.yaml from app default");
  }
  return target;
}

}  // namespace qb::launcher
