/*
 * Decides where the program's own files and its writable data live, and prepares those folders at
 * start. The data folder comes from an environment override if there is one, else from the
 * platform's per-user location for a packaged build or the application folder for a source run.
 * Look-ups are not cached: they read the environment and the test overrides again on each call.
 * prepare_runtime_environment therefore publishes the resolved folders as environment variables,
 * and changes the working directory only as its last step before reporting them.
 */
#include "runtime/runtime_paths.hpp"

#include "platform/base/text.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifndef QB_PROJECT_DIR
#define QB_PROJECT_DIR ""
#endif

namespace fs = std::filesystem;

namespace qb {
namespace {

// Test replacements for the look-ups below; an unset field leaves the normal look-up in force.
struct Overrides {
  std::optional<bool> frozen;
  std::optional<fs::path> app_dir;
  std::optional<fs::path> code_dir;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// Tells an unset variable (nullopt) from one set to an empty text. The value is copied because a
// later set_env may invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

fs::path executable_path() {
#ifdef _WIN32
  // Windows extended paths stay below 32768 characters, so the buffer needs no growing. The
  // returned length excludes the terminator, and a failed call gives 0 and so an empty path.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  // An unreadable link gives an empty path, which makes project_dir skip its upward search.
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

fs::path home_dir() {
#ifdef _WIN32
  if (auto v = env_value("USERPROFILE"); v && !v->empty()) return fs::path(*v);
#endif
  if (auto v = env_value("HOME"); v && !v->empty()) return fs::path(*v);
  return fs::current_path();
}

// The project folder of a source run: the nearest folder above the executable holding src/runtime,
// else the folder the program was built from.
fs::path project_dir() {
  std::error_code ec;
  fs::path p = executable_path().parent_path();
  // Looks at no more than eight folders, starting with the executable's own. For
  // /w/bot/build/bin/app it tries /w/bot/build/bin, then /w/bot/build, then /w/bot. Both markers
  // must be there, so a stray src/runtime folder alone does not match.
  for (int i = 0; i < 8 && !p.empty(); ++i) {
    if (fs::is_directory(p / "src" / "runtime", ec) && fs::exists(p / "CMakeLists.txt", ec)) return p;
    // The root folder is its own parent, so the climb has to stop here.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  std::string built = QB_PROJECT_DIR;
  if (!built.empty() && fs::is_directory(built, ec)) return fs::path(built);
  return executable_path().parent_path();
}

// "$VAR", "${VAR}" (and "%VAR%" on Windows) expanded; unknown references stay as written.
std::string expand_vars(const std::string& s) {
  std::string out;
  // Single pass: inserted values are not scanned again, so a "$" inside a value stays literal.
  // With A=x, "$A/$B" becomes "x/$B" when B is unset, and a variable set to an empty text expands
  // to nothing.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '$' && i + 1 < s.size()) {
      std::size_t j = i + 1;
      std::string name;
      bool braced = s[j] == '{';
      if (braced) {
        auto close = s.find('}', j + 1);
        // Without a closing brace the whole rest is copied as written, including later references.
        if (close == std::string::npos) {
          out += s.substr(i);
          break;
        }
        name = s.substr(j + 1, close - j - 1);
        j = close + 1;
      } else {
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) name += s[j++];
      }
      if (!name.empty()) {
        if (auto v = env_value(name.c_str())) {
          out += *v;
          i = j;
          continue;
        }
      }
      // Copies the unresolved reference in one piece; j is at least i + 1, so the loop always
      // advances, even for a lone "$" before a slash.
      out += s.substr(i, j - i);
      i = j;
      continue;
    }
#ifdef _WIN32
    if (s[i] == '%') {
      auto close = s.find('%', i + 1);
      // An empty name is no reference: in "%%A%" the first "%" is copied and "%A%" is then
      // expanded.
      if (close != std::string::npos && close > i + 1) {
        std::string name = s.substr(i + 1, close - i - 1);
        if (auto v = env_value(name.c_str())) {
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
#endif
    out += s[i++];
  }
  return out;
}

fs::path expand_user(const std::string& s) {
  // Only the current user's home is handled; "~name" stays as it is. For "~/bots" both leading
  // characters are cut, because joining "/bots" would discard the home folder.
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/' || s[1] == '\\')) {
    return home_dir() / fs::path(s.size() > 2 ? s.substr(2) : std::string());
  }
  return fs::path(s);
}

// Keeps whether the user wrote a relative path, which can no longer be told from the absolute
// result.
struct OverrideValue {
  fs::path path;     // absolute
  bool relative = false;
};

std::optional<OverrideValue> user_dir_override() {
  std::optional<std::string> raw;
  if (auto v = env_value("QUORVEL_USER_DATA_DIR"); v && !v->empty()) raw = v;
  else if (auto h = env_value("QUORVEL_HOME"); h && !h->empty()) raw = h;
  if (!raw) return std::nullopt;
  std::string t = text::trim(*raw);
  if (t.empty()) return std::nullopt;
  // Variables go first, so a value that itself begins with "~" is still expanded.
  fs::path p = expand_user(expand_vars(t));
  OverrideValue out;
  out.relative = p.is_relative();
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // Resolves links in the part that exists and accepts a missing tail, as the folder may not have
  // been created yet.
  fs::path canon = fs::weakly_canonical(abs, ec);
  out.path = ec ? abs.lexically_normal() : canon;
  return out;
}

fs::path platform_default_dir() {
#ifdef _WIN32
  auto v = env_value("LOCALAPPDATA");
  fs::path base = (v && !v->empty()) ? fs::path(*v) : home_dir() / "AppData" / "Local";
#else
  auto v = env_value("XDG_DATA_HOME");
  fs::path base = (v && !v->empty()) ? fs::path(*v) : home_dir() / ".local" / "share";
#endif
  return base / "QuorvelAI";
}

// Created on every preparation, in this order. The optimiser's cache ("optimizer_results") lies in
// the application folder and is made by the optimiser when it first writes there.
constexpr RuntimeFolder kLayout[] = {RuntimeFolder::data,          RuntimeFolder::bot_logs,
                                     RuntimeFolder::backtest_logs, RuntimeFolder::trade_history,
                                     RuntimeFolder::trade_charts,  RuntimeFolder::tmp,
                                     RuntimeFolder::remote_logs,   RuntimeFolder::models,
                                     RuntimeFolder::historical_data, RuntimeFolder::launcher_logs,
                                     RuntimeFolder::presets};

const char* const kDefaultFiles[] = {".env.example",          "config.yaml",         "config.server.yaml",
                                     "optimal_params.json",   "selected_symbols.json", "auto_sides_map.json",
                                     "README_INSTALL.txt"};

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // A missing path makes this an error, which counts as "not the same".
  bool eq = fs::equivalent(a, b, ec);
  return !ec && eq;
}

// Copies one file keeping its timestamps and permission bits; throws on failure.
void copy_keeping_meta(const fs::path& src, const fs::path& dst) {
  // With this option an existing target is an error, so nothing is overwritten; callers check for
  // the target first.
  fs::copy_file(src, dst, fs::copy_options::none);
  fs::last_write_time(dst, fs::last_write_time(src));
  fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
}

void copy_if_missing(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return;
  // A file the user already has, edited or not, is kept.
  if (fs::exists(dst, ec)) return;
  if (same_file(src.parent_path(), dst.parent_path())) return;
  copy_keeping_meta(src, dst);
}

void copy_tree_missing(const fs::path& src_root, const fs::path& dst_root) {
  std::error_code ec;
  if (!fs::is_directory(src_root, ec)) return;
  // When data and application share a folder, there is nothing to copy.
  if (same_file(src_root, dst_root)) return;
  for (auto it = fs::recursive_directory_iterator(src_root); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = fs::relative(it->path(), src_root);
    fs::path target = dst_root / rel;
    // Folders are recreated even when empty; existing target files are left alone.
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file() && !fs::exists(target)) {
      fs::create_directories(target.parent_path());
      copy_keeping_meta(it->path(), target);
    }
  }
}

}  // namespace

void set_runtime_overrides_for_tests(std::optional<bool> frozen, std::optional<fs::path> app_dir,
                                     std::optional<fs::path> code_dir) {
  // Replaces all three at once, so passing nullopt clears an earlier override.
  overrides() = Overrides{frozen, std::move(app_dir), std::move(code_dir)};
}

bool is_frozen_runtime() {
  if (overrides().frozen) return *overrides().frozen;
#ifdef QB_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path get_app_dir() {
  if (overrides().app_dir) return *overrides().app_dir;
  if (is_frozen_runtime()) return executable_path().parent_path();
  return project_dir();
}

fs::path get_code_dir() {
  if (overrides().code_dir) return *overrides().code_dir;
  return get_app_dir();
}

fs::path get_user_data_dir() {
  // The override wins in packaged and source runs alike.
  if (auto o = user_dir_override()) return o->path;
  if (is_frozen_runtime()) return platform_default_dir();
  return get_app_dir();
}

fs::path get_runtime_data_dir() { return get_user_data_dir(); }

fs::path get_writable_code_dir() { return get_runtime_data_dir(); }

// These are the names on disk; renaming one makes the program look past the folders users already
// have.
const char* runtime_folder_name(RuntimeFolder folder) {
  switch (folder) {
    case RuntimeFolder::data: return "data";
    case RuntimeFolder::bot_logs: return "bot_logs";
    case RuntimeFolder::backtest_logs: return "backtest_logs";
    case RuntimeFolder::trade_history: return "trade_history";
    case RuntimeFolder::trade_charts: return "trade_charts";
    case RuntimeFolder::tmp: return "tmp";
    case RuntimeFolder::remote_logs: return "remote_logs";
    case RuntimeFolder::models: return "models";
    case RuntimeFolder::historical_data: return "historical_data";
    case RuntimeFolder::optimizer_results: return "optimizer_results";
    case RuntimeFolder::launcher_logs: return "launcher_logs";
    case RuntimeFolder::presets: return "presets";
    case RuntimeFolder::support_outbox: return "support_outbox";
  }
  return "data";
}

fs::path runtime_folder(RuntimeFolder folder, const std::optional<fs::path>& root) {
  // value_or evaluates its argument even when a root is given, so the data folder is looked up
  // either way.
  return root.value_or(get_runtime_data_dir()) / runtime_folder_name(folder);
}

fs::path ensure_runtime_layout(bool copy_defaults, bool create_env) {
  fs::path user = get_user_data_dir();
  fs::create_directories(user);
  // Existing folders are fine here, but one that cannot be created throws and stops the
  // preparation.
  for (RuntimeFolder d : kLayout) fs::create_directories(runtime_folder(d, user));
  // create_env has no effect without copy_defaults.
  if (!copy_defaults) return user;

  fs::path app = get_app_dir();
  for (const char* f : kDefaultFiles) copy_if_missing(app / f, user / f);
  if (create_env) {
    std::error_code ec;
    fs::path example = user / ".env.example";
    // Runs after the loop above, which may just have brought in .env.example. An existing .env is
    // never replaced.
    if (!fs::exists(user / ".env", ec) && fs::is_regular_file(example, ec)) copy_keeping_meta(example, user / ".env");
  }
  copy_tree_missing(app / "presets", runtime_folder(RuntimeFolder::presets, user));
  return user;
}

Json prepare_runtime_environment(std::optional<bool> chdir_user_dir, std::optional<bool> copy_defaults,
                                 std::optional<bool> create_env) {
  const bool frozen = is_frozen_runtime();
  // Choices left open follow the build kind: a packaged program does all three steps, a source run
  // none.
  const bool do_chdir = chdir_user_dir.value_or(frozen);
  const bool do_copy = copy_defaults.value_or(frozen);
  const bool do_env = create_env.value_or(frozen);

  fs::path app = get_app_dir();
  // A relative override is resolved once, before any change of the working directory, and
  // published as an absolute path so that every later look-up yields the same folder.
  if (auto o = user_dir_override(); o && o->relative) set_env("QUORVEL_USER_DATA_DIR", o->path.string());
  fs::path user = ensure_runtime_layout(do_copy, do_env);

  // Values already set are kept. Once published, QUORVEL_USER_DATA_DIR takes priority over
  // QUORVEL_HOME in later look-ups.
  if (!env_value("QUORVEL_APP_DIR")) set_env("QUORVEL_APP_DIR", app.string());
  if (!env_value("QUORVEL_USER_DATA_DIR")) set_env("QUORVEL_USER_DATA_DIR", user.string());
  // Comes after the paths are resolved, since relative ones depend on the old working directory.
  if (do_chdir) fs::current_path(user);

  Json out = Json::object();
  out["app_dir"] = app.string();
  out["user_data_dir"] = user.string();
  return out;
}

Json prepare_program_folders(std::optional<bool> chdir_user_dir) {
  // Default files are copied even in a source run, but .env is created only for a packaged one.
  return prepare_runtime_environment(chdir_user_dir, true, is_frozen_runtime());
}

}  // namespace qb
