#pragma once
// The record of the started bot ("launcher_state.json"), the ".env" start check, and the process
// operations: alive test, identity test, stop sequence, the bot command and its environment.
#include "platform/base/json.hpp"

#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb::launcher {

// ---- the record ----
// The record's object; empty when missing, unreadable ("state read failed: %s") or not an object.
Json load_state(const std::filesystem::path& path);
// Writes the record whole (indent 2, non-ASCII as is); creates the folder. Throws on failure.
void save_state(const std::filesystem::path& path, const Json& record);
// Deletes the record; a failure is logged as "state clear failed: %s".
void clear_state(const std::filesystem::path& path);
// The record's pid as a whole number; 0 when missing, empty, zero or not a whole number.
std::int64_t state_pid(const Json& record);

// The text without the bytes that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view s);

// ---- ".env" for the start check ----
// A ".env" that exists and cannot be read (a folder, no permission).
class EnvReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Why an existing ".env" cannot be read; nullopt when it reads or is missing.
std::optional<std::string> env_read_error(const std::filesystem::path& path);
// KEY=VALUE lines: trimmed, "#" lines and lines without "=" skipped, split at the first "=",
// quotes kept, a later line wins. A missing file gives an empty mapping; one that exists and cannot
// be read throws EnvReadError (it is not an empty file).
std::map<std::string, std::string> parse_env(const std::filesystem::path& path);
// REQUIRED_ENV_KEYS without a value (blank after trimming), in that order.
std::vector<std::string> missing_required_env_keys(const std::map<std::string, std::string>& env);

// ---- processes ----
// A process with that id exists and has not ended (an ended child not yet reaped counts as ended).
bool pid_running(std::int64_t pid);
// The running process `pid` is the program of the record's command, started at the record's
// `started_at`; false for a record without them. Where the system tells neither, only the alive test.
bool is_recorded_bot(const Json& record);
// The record names a bot that runs now: alive and the recorded program.
bool recorded_bot_running(const Json& record);

struct StopTimings {
  std::chrono::milliseconds timeout{10000};  // polite stop before the forced one
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds after_kill{500};
};
// Polite stop, then forced; true when the process is gone at the end ("stopping pid=%s").
bool stop_pid(std::int64_t pid, const StopTimings& timings = {});

// The bot command: the packaged program in the install folder when it exists in a packaged
// build, else the program this build made, else the one beside the launcher.
QStringList resolve_bot_command(const std::filesystem::path& app_dir);

// The child's environment: `base` (the launcher's environment before ".env" was read into it), the
// current ".env" values for keys `base` does not set, QUORVEL_APP_DIR and QUORVEL_USER_DATA_DIR.
QProcessEnvironment build_child_environment(const QProcessEnvironment& base, const std::filesystem::path& app_dir,
                                            const std::filesystem::path& user_data_dir,
                                            const std::filesystem::path& env_file);

// The message of the first ERROR or CRITICAL line of the newest session log ("trader_bot_*.log") in
// `logs_dir` written since `since` (the cause; later lines tell its consequences); empty when there is none.
std::string first_bot_error_line(const std::filesystem::path& logs_dir, std::filesystem::file_time_type since);
// A bot log text in the window's language: the English twin of a known bot text for any language
// but "ru", else the text as it is.
std::string bot_text_for_window(std::string_view text, std::string_view language);

// What a running bot's session log says about the state it works in: read on from where the last
// scan stopped, so a long log is read once.
struct BotHealth {
  bool telegram_down = false;     // the bot gave up on Telegram: no chat controls it
  bool exchange_refused = false;  // the exchange refuses the API key (-2014, -2015, -1022)
  std::string exchange_code;      // the code the exchange answered
};
class BotLogWatch {
 public:
  // Scans the newest session log in `logs_dir` written since `since`; a different log than the
  // last scan's starts afresh.
  BotHealth scan(const std::filesystem::path& logs_dir, std::filesystem::file_time_type since);
  void reset() { *this = BotLogWatch(); }

 private:
  std::filesystem::path file_;
  std::uintmax_t offset_ = 0;
  std::string partial_;
  BotHealth health_;
};

// Seconds since the Unix epoch, fraction dropped.
std::int64_t unix_now();

}  // namespace qb::launcher
