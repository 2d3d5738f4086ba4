#pragma once
// The real bot program started as a child process of a test: a folder laid out like a project
// folder holds a link to the program, so everything the bot writes beside its code (session logs,
// candle cache, trade history) lands in the test's folder; the user data folder, the working folder
// and the environment are the test's.
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qb::testing {

class BotProcess {
 public:
  // `root`/app: the program's folder (with "VERSION.txt"); `root`/user: user data and working folder.
  BotProcess(const std::filesystem::path& root, const std::filesystem::path& real_bot, const std::string& version)
      : app_(root / "app"), user_(root / "user") {
    namespace fs = std::filesystem;
    fs::create_directories(app_ / "src" / "runtime");
    fs::create_directories(user_);
    std::ofstream(app_ / "CMakeLists.txt") << "# a test's stand-in project folder\n";
    std::ofstream(app_ / "VERSION.txt") << version << "\n";
    program_ = app_ / "QuorvelBot";
    std::error_code ec;
    fs::create_hard_link(real_bot, program_, ec);
    if (ec) fs::copy_file(real_bot, program_, fs::copy_options::overwrite_existing);
  }
  ~BotProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  const std::filesystem::path& app_dir() const { return app_; }
  const std::filesystem::path& user_dir() const { return user_; }
  void write_user(const std::string& name, const std::string& text) const { std::ofstream(user_ / name) << text; }

  // Environment of the child: the test's own without the variables that steer the bot, plus `env`.
  // Once the program has ended it may be started again (a restart).
  void start(const std::map<std::string, std::string>& env) {
    exited_ = false;
    status_ = 0;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      const std::string name = v.substr(0, v.find('='));
      static const char* kDropped[] = {"QUORVEL_", "BINANCE_", "TELEGRAM_", "LOG_BOT_TOKEN", "LOG_CHAT_ID", "SUPPORT_",
                                       "AI_SERVICE_", "BOT_CONFIG", "CONFIG_PATH", "CONFIG_FILE", "APP_UI_LANGUAGE"};
      bool drop = false;
      for (const char* p : kDropped) drop = drop || name.rfind(p, 0) == 0;
      if (!drop && !env.count(name)) vars.push_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string prog = program_.string(), out = (user_ / "stdout.txt").string(), cwd = user_.string();
    // Emptied before the fork: a wait for a line must never find the previous run's output.
    std::ofstream(out, std::ios::trunc);
    char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit status once the program ended within `limit` (nullopt: still running; -signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (exited_) return status_;
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The session log (the newest "trader_bot_*" file of the user data folder's "bot_logs").
  std::string session_log() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::optional<fs::path> newest;
    for (const auto& e : fs::directory_iterator(user_ / "bot_logs", ec))
      if (e.path().filename().string().rfind("trader_bot_", 0) == 0 && (!newest || e.path() > *newest)) newest = e.path();
    return newest ? read(*newest) : std::string();
  }
  std::string console() const { return read(user_ / "stdout.txt"); }
  // Resident memory of the running program in kB (0 when unknown).
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
  }
  // Waits until the console output holds `needle` (or the limit passes).
  bool wait_console(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(180)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (console().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return console().find(needle) != std::string::npos;
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path app_, user_, program_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace qb::testing
