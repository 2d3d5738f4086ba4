#pragma once
// Logging setup: the session log in "bot_logs", the console, the record filters and the
// per-run log files of backtests and optimiser runs in "backtest_logs".
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"

#include <spdlog/sinks/sink.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

inline constexpr std::array<const char*, 4> LOG_LEVELS = {"DEBUG", "INFO", "WARNING", "ERROR"};

// Logger names of the platform's network layers. Sub-loggers are "<name>.<part>".
inline constexpr const char* TELEGRAM_FRAMEWORK_LOGGER = "telegram";          // Bot API client: "telegram.bot"
inline constexpr const char* TELEGRAM_EXT_LOGGER = "telegram.ext";            // handler framework
inline constexpr const char* TELEGRAM_UPDATER_LOGGER = "telegram.ext.updater";  // long-polling loop
inline constexpr const char* HTTP_CLIENT_LOGGER = "net.http";
inline constexpr const char* HTTP_TRANSPORT_LOGGER = "net.transport";
inline constexpr const char* HTTP_POOL_LOGGER = "net.pool";
inline constexpr const char* AI_SDK_LOGGER = "ai_sdk";
inline constexpr const char* WEBSOCKET_LIBRARY_LOGGER = "net.websocket";
inline constexpr const char* EXCHANGE_LIBRARY_LOGGER = "exchange";

// The level names the log lines show: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* py_level_name(spdlog::level::level_enum lvl);
// "DEBUG"/"INFO"/"WARNING"/"ERROR" (any case) to the level; anything else gives `fallback`.
spdlog::level::level_enum parse_log_level(std::string_view name, spdlog::level::level_enum fallback);

// Formatter for one of the line formats: "session", "console" or "run".
std::unique_ptr<spdlog::formatter> make_log_formatter(std::string_view kind);

// Run id of the record being logged on this thread; empty for the bot's own records.
const std::string& current_log_run_id();

// Sets the run id of records logged on this thread while it lives.
class ScopedLogRunId {
 public:
  explicit ScopedLogRunId(std::string run_id);
  ~ScopedLogRunId();
  ScopedLogRunId(const ScopedLogRunId&) = delete;
  ScopedLogRunId& operator=(const ScopedLogRunId&) = delete;

 private:
  std::string previous_;
};

// A logger that attaches its run id to every record it emits (the backtest runner's records).
// Works with the QB_LOG_* macros: QB_LOG_INFO(run_log, "...").
class RunLogAdapter {
 public:
  RunLogAdapter(std::shared_ptr<spdlog::logger> logger, std::string run_id)
      : logger_(std::move(logger)), run_id_(std::move(run_id)) {}

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  RunLogAdapter* operator->() { return this; }

  template <class... Args>
  void log(spdlog::source_loc loc, spdlog::level::level_enum lvl, fmt::format_string<Args...> f, Args&&... args) {
    if (!logger_ || !logger_->should_log(lvl)) return;
    ScopedLogRunId scope(run_id_);
    logger_->log(loc, lvl, f, std::forward<Args>(args)...);
  }
  template <class T>
  void log(spdlog::source_loc loc, spdlog::level::level_enum lvl, const T& msg) {
    if (!logger_ || !logger_->should_log(lvl)) return;
    ScopedLogRunId scope(run_id_);
    logger_->log(loc, lvl, msg);
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::string run_id_;
};

// Record filters: true lets the record through.
struct NoTelegramNetworkLogsFilter {
  bool operator()(const spdlog::details::log_msg& msg) const;
};
struct NoContextFilter {
  bool operator()(const spdlog::details::log_msg& msg) const;
};
struct ContextFilter {
  std::string run_id;
  bool operator()(const spdlog::details::log_msg& msg) const;
};
struct OptimizerBacktestNoiseFilter {
  bool operator()(const spdlog::details::log_msg& msg) const;
};

// True when `logger_name` is `base` or one of its sub-loggers ("base.x").
bool logger_name_under(std::string_view logger_name, std::string_view base);

// A sink with its own level, formatter and filters, writing to an inner sink.
// A failing inner sink (a full disk) never throws out of log() or flush(), so the other sinks of
// the shared sink still get the record: the failure goes to stderr once, the recovery again with
// the number of records lost, at most one failure report per FAILURE_REPORT_INTERVAL.
class FilteredSink : public spdlog::sinks::sink {
 public:
  using Filter = std::function<bool(const spdlog::details::log_msg&)>;
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds FAILURE_REPORT_INTERVAL{60};
  FilteredSink(std::shared_ptr<spdlog::sinks::sink> inner, std::vector<Filter> filters, std::string run_id = {});

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override;
  // Records at `level` or above are flushed to the inner sink at once (off by default).
  void set_flush_level(spdlog::level::level_enum level) { flush_level_.store(level); }

  // Flushes and closes the inner sink (its file); later records go nowhere. Errors are ignored.
  void close();
  const std::string& run_id() const { return run_id_; }
  // The sink's name in the failure reports (a file path, "консоль") and the clock of their limit.
  void set_report_name(std::string name, MonotonicNow now = {});

 private:
  void note_failure_locked(const char* what);
  void note_success_locked();

  std::mutex mu_;
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::vector<Filter> filters_;
  std::string run_id_;
  std::atomic<spdlog::level::level_enum> flush_level_{spdlog::level::off};
  std::string report_name_;
  MonotonicNow now_;
  bool failing_ = false;
  bool failure_reported_ = false;
  std::size_t lost_ = 0;
  // Records handed to the inner sink since its last successful flush: a failed flush loses them all
  // (the file's buffer is dropped with the write that failed).
  std::size_t unflushed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_failure_report_;
};

using LogSinkPtr = std::shared_ptr<FilteredSink>;

// (Re)configures the shared sink of all loggers from the `logging` section of `config`.
// Throws when the session file cannot be opened.
void setup_logging(const Json& config);
// Opens "<run_id>.log" in "backtest_logs" and attaches it to all loggers. Older run files beyond the
// four newest are deleted first, except those of runs still open.
LogSinkPtr setup_backtest_run_logging(const std::string& run_id);
// Detaches and closes a sink from setup_backtest_run_logging; null does nothing.
void remove_backtest_run_logging(const LogSinkPtr& sink);

// Keeps the newest `keep` files matching "<prefix>*<suffix>" in `dir` (by modification time); the
// files in `in_use` are never deleted (they still count among the newest).
void prune_log_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                     std::size_t keep = 4, const std::vector<std::filesystem::path>& in_use = {});

// The session file of this process (empty before the first setup).
std::filesystem::path session_log_path();
// The runtime folders "bot_logs" and "backtest_logs" (runtime_folder).
std::filesystem::path bot_logs_dir();
std::filesystem::path backtest_logs_dir();

// Test hooks: folders instead of the runtime ones, and forgetting the session file name.
void set_log_dirs_for_tests(std::optional<std::filesystem::path> bot_logs,
                            std::optional<std::filesystem::path> backtest_logs);
void reset_session_log_for_tests();

}  // namespace qb
