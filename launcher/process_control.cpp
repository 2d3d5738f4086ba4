#include "launcher/process_control.hpp"

#include "launcher/launcher_paths.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "runtime/runtime_paths.hpp"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

#ifndef QB_DEV_BOT_PROGRAM
#define QB_DEV_BOT_PROGRAM ""
#endif

namespace fs = std::filesystem;

namespace qb::launcher {

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                                     : (b0 >= 0xF0 && b0 <= 0xF4)   ? 4
                                                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(b0 == 0xF0 && b1 < 0x90) && !(b0 == 0xF4 && b1 >= 0x90);
    }
    if (ok) out.append(s.substr(i, len));
    i += ok ? len : 1;
  }
  return out;
}

namespace {

std::string path_text(const fs::path& p) { return p.string(); }

#ifndef _WIN32
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses):
// [0] is the state, [19] the start time in clock ticks since boot.
std::optional<std::vector<std::string>> proc_stat_fields(std::int64_t pid) {
  auto text = read_small(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

bool has_proc() {
  std::error_code ec;
  return fs::exists("/proc/self/stat", ec);
}

std::optional<std::int64_t> boot_time() {
  auto text = read_small("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}
#endif

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Start-time slack between the process table and the recorded whole seconds.
constexpr std::int64_t kStartSlackSec = 5;

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::optional<fs::path> newest_session_log(const fs::path& logs_dir, fs::file_time_type since) {
  std::error_code ec;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const auto& e : fs::directory_iterator(logs_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("trader_bot_", 0) != 0 || e.path().extension() != ".log") continue;
    const auto t = fs::last_write_time(e.path(), ec);
    if (ec || t < since) continue;
    if (!newest || t > newest_time || (t == newest_time && e.path() > *newest)) newest = e.path(), newest_time = t;
  }
  return newest;
}

}  // namespace

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string first_bot_error_line(const fs::path& logs_dir, fs::file_time_type since) {
  const std::optional<fs::path> newest = newest_session_log(logs_dir, since);
  if (!newest) return {};
  const auto text = read_file(*newest);
  if (!text) return {};
  // Lines read "<time> - <LEVEL> - [<logger>:<line>] - <message>".
  std::istringstream in(*text);
  std::string found;
  for (std::string line; std::getline(in, line);) {
    for (const char* level : {" - ERROR - ", " - CRITICAL - "}) {
      const auto at = line.find(level);
      if (at == std::string::npos) continue;
      const auto msg = line.find("] - ", at);
      found = text::trim(msg == std::string::npos ? line.substr(at + std::string(level).size()) : line.substr(msg + 4));
      // The first error names the cause; later ones its consequences.
      if (!found.empty()) return found;
    }
  }
  return found;
}

std::string bot_text_for_window(std::string_view text, std::string_view language) {
  if (language == "ru") return std::string(text);
  // The bot's start texts and their English twins (a prefix; the rest of the line, which may begin
  // with another known text, follows).
  static const std::pair<std::string_view, std::string_view> kTwins[] = {
      {"Токен Telegram бота не найден (ENV TELEGRAM_TOKEN или CONFIG).",
       "Telegram bot token not found (ENV TELEGRAM_TOKEN or CONFIG)."},
      {"Не удалось создать Telegram Application", "Could not create the Telegram Application"},
      {"Остановка бота: невозможно загрузить config: ", "Bot stopped: cannot load config: "},
      {"Остановка бота: некорректный config: ", "Bot stopped: invalid config: "},
      {"Telegram не инициализировался после ретраев — продолжаем без UI бота.",
       "Telegram did not start after the retries: the bot runs without its Telegram controls."},
      {"Не удалось загрузить exchange_info: ", "Could not load exchange_info: "},
      {"Отсутствуют ключи Binance в .env. Нужно задать BINANCE_API_KEY и BINANCE_API_SECRET.",
       "Binance keys are missing in .env: set BINANCE_API_KEY and BINANCE_API_SECRET."},
      {"Файл конфигурации config.yaml не найден или YAML-библиотека недоступна. Мигрируйте c JSON в YAML.",
       "The configuration file config.yaml was not found or the YAML library is unavailable. Migrate from JSON to YAML."},
      {"Не удалось прочитать ", "Cannot read "},
  };
  std::string out;
  for (;;) {
    bool matched = false;
    for (const auto& [ru, en] : kTwins)
      if (text.substr(0, ru.size()) == ru) {
        out += en;
        text.remove_prefix(ru.size());
        matched = true;
        break;
      }
    if (!matched || text.empty()) break;
  }
  return out + std::string(text);
}

BotHealth BotLogWatch::scan(const fs::path& logs_dir, fs::file_time_type since) {
  const auto log = newest_session_log(logs_dir, since);
  if (!log) return health_;
  if (*log != file_) {
    reset();
    file_ = *log;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) return health_;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  if (size < offset_) offset_ = 0, partial_.clear();  // the file was started anew
  // At most 8 MiB a scan; the rest follows at the next one.
  const std::uintmax_t take = std::min<std::uintmax_t>(size - offset_, 8u << 20);
  std::string chunk(static_cast<std::size_t>(take), '\0');
  in.seekg(static_cast<std::streamoff>(offset_));
  in.read(chunk.data(), static_cast<std::streamsize>(take));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  offset_ += chunk.size();
  std::string text = partial_ + chunk;
  const auto last_break = text.rfind('\n');
  partial_ = last_break == std::string::npos ? text : text.substr(last_break + 1);
  if (last_break == std::string::npos) return health_;
  std::istringstream lines(text.substr(0, last_break));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Telegram не инициализировался после ретраев") != std::string::npos) health_.telegram_down = true;
    for (const char* code : {"-2015", "-2014", "-1022"})
      if (line.find(std::string("APIError(code=") + code + ")") != std::string::npos) {
        health_.exchange_refused = true;
        health_.exchange_code = code;
      }
  }
  return health_;
}

Json load_state(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  auto text = read_file(path);
  if (!text) {
    launcher_log()->warn("state read failed: {}", "cannot read " + path.string());
    return Json::object();
  }
  std::string error;
  auto parsed = try_parse_json(*text, &error);
  if (!parsed) {
    launcher_log()->warn("state read failed: {}", error);
    return Json::object();
  }
  return parsed->is_object() ? *parsed : Json::object();
}

void save_state(const fs::path& path, const Json& record) {
  atomic_write_file(path, record.dump(2, ' ', false, Json::error_handler_t::replace));
}

void clear_state(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) launcher_log()->warn("state clear failed: {}", ec.message());
}

std::int64_t state_pid(const Json& record) {
  auto it = record.find("pid");
  if (it == record.end()) return 0;
  const Json& v = *it;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  if (v.is_number_float()) {
    return checked_int<std::int64_t>(v.get<double>()).value_or(0);
  }
  if (v.is_string()) {
    std::string t = text::trim(v.get<std::string>());
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i >= t.size() || t.size() > 18) return 0;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return 0;
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  return 0;
}

std::optional<std::string> env_read_error(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  if (st.type() == fs::file_type::directory) return path.string() + ": a folder, not a file";
  if (!read_file(path)) return path.string() + ": " + std::strerror(errno == 0 ? EACCES : errno);
  return std::nullopt;
}

std::map<std::string, std::string> parse_env(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto raw = read_file(path);
  if (!raw) {
    if (auto error = env_read_error(path)) throw EnvReadError(*error);
    return out;
  }
  std::string text = drop_invalid_utf8(*raw);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string t = text::trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[text::trim(t.substr(0, eq))] = text::trim(t.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> missing_required_env_keys(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& key : REQUIRED_ENV_KEYS()) {
    auto it = env.find(key);
    if (it == env.end() || text::trim(it->second).empty()) out.push_back(key);
  }
  return out;
}

#ifdef _WIN32

namespace {
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};
}  // namespace

bool pid_running(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  Handle p{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))};
  if (!p.h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(p.h, &code) && code == STILL_ACTIVE;
}

bool is_recorded_bot(const Json& record) {
  const std::int64_t pid = state_pid(record);
  auto cmd = record.find("cmd");
  auto started = record.find("started_at");
  if (cmd == record.end() || !cmd->is_array() || cmd->empty() || !(*cmd)[0].is_string()) return false;
  if (started == record.end() || !started->is_number()) return false;
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  Handle p{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))};
  if (!p.h) return false;
  wchar_t buf[32768];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!QueryFullProcessImageNameW(p.h, 0, buf, &n)) return false;
  fs::path exe(std::wstring(buf, n));
  if (canonical_or_self(exe) != canonical_or_self(fs::path((*cmd)[0].get<std::string>()))) return false;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(p.h, &created, &exited, &kernel, &user)) return false;
  ULARGE_INTEGER t;
  t.LowPart = created.dwLowDateTime;
  t.HighPart = created.dwHighDateTime;
  const std::int64_t start = static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
  const std::int64_t recorded = started->get<std::int64_t>();
  return start >= recorded - kStartSlackSec && start <= recorded + kStartSlackSec;
}

bool stop_pid(std::int64_t pid, const StopTimings& timings) {
  if (pid <= 0 || !pid_running(pid)) return true;
  launcher_log()->info("stopping pid={}", pid);
  const QString id = QString::number(pid);
  QProcess::execute("taskkill", {"/PID", id, "/T"});
  const auto deadline = std::chrono::steady_clock::now() + timings.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pid_running(pid)) return true;
    sleep_for(timings.poll);
  }
  QProcess::execute("taskkill", {"/PID", id, "/T", "/F"});
  sleep_for(timings.after_kill);
  return !pid_running(pid);
}

#else

bool pid_running(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // An ended child stays in the process table until its parent reaps it.
  if (auto fields = proc_stat_fields(pid)) return (*fields)[0] != "Z" && (*fields)[0] != "X";
  return true;
}

bool is_recorded_bot(const Json& record) {
  const std::int64_t pid = state_pid(record);
  if (!pid_running(pid)) return false;
  if (!has_proc()) return true;  // nothing to compare with
  auto cmd = record.find("cmd");
  auto started = record.find("started_at");
  if (cmd == record.end() || !cmd->is_array() || cmd->empty() || !(*cmd)[0].is_string()) return false;
  if (started == record.end() || !started->is_number()) return false;

  std::error_code ec;
  std::string exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
  if (ec) return false;
  static constexpr std::string_view deleted = " (deleted)";  // the program file was replaced meanwhile
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  if (canonical_or_self(exe) != canonical_or_self(fs::path((*cmd)[0].get<std::string>()))) return false;

  auto fields = proc_stat_fields(pid);
  auto btime = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!fields || !btime || ticks <= 0) return false;
  const long long since_boot = std::strtoll((*fields)[19].c_str(), nullptr, 10);
  const std::int64_t start = *btime + since_boot / ticks;
  const auto recorded = checked_int<std::int64_t>(*started);
  if (!recorded) return false;
  return start >= *recorded - kStartSlackSec && start <= *recorded + kStartSlackSec;
}

bool stop_pid(std::int64_t pid, const StopTimings& timings) {
  if (pid <= 0 || !pid_running(pid)) return true;
  launcher_log()->info("stopping pid={}", pid);
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, SIGTERM) != 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timings.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pid_running(pid)) return true;
    sleep_for(timings.poll);
  }
  if (::kill(p, SIGKILL) != 0) return true;
  sleep_for(timings.after_kill);
  return !pid_running(pid);
}

#endif

bool recorded_bot_running(const Json& record) {
  const std::int64_t pid = state_pid(record);
  return pid > 0 && pid_running(pid) && is_recorded_bot(record);
}

QStringList resolve_bot_command(const fs::path& app_dir) {
  std::error_code ec;
  const fs::path packaged = app_dir / BOT_BINARY_NAME;
  if (is_frozen_runtime() && fs::is_regular_file(packaged, ec)) return {QString::fromStdString(path_text(packaged))};
  std::vector<fs::path> candidates;
  if (std::string built = QB_DEV_BOT_PROGRAM; !built.empty()) candidates.emplace_back(built);
  if (QCoreApplication::instance())
    candidates.push_back(fs::path(QCoreApplication::applicationDirPath().toStdString()) / BOT_BINARY_NAME);
  candidates.push_back(packaged);
  for (const auto& c : candidates)
    if (fs::is_regular_file(c, ec)) return {QString::fromStdString(path_text(canonical_or_self(c)))};
  return {QString::fromStdString(path_text(candidates.front()))};
}

QProcessEnvironment build_child_environment(const QProcessEnvironment& base, const fs::path& app_dir,
                                            const fs::path& user_data_dir, const fs::path& env_file) {
  QProcessEnvironment env = base;
  if (auto text = read_file(env_file)) {
    for (const auto& e : dotenv::parse_dotenv(*text)) {
      const QString key = QString::fromStdString(e.key);
      if (!base.contains(key)) env.insert(key, QString::fromStdString(e.value));
    }
  }
  env.insert("QUORVEL_APP_DIR", QString::fromStdString(path_text(app_dir)));
  env.insert("QUORVEL_USER_DATA_DIR", QString::fromStdString(path_text(user_data_dir)));
  return env;
}

}  // namespace qb::launcher
