#pragma once
// Support diagnostics bundle: the newest log files (masked), a sanitised configuration snapshot
// and a description of the case, gathered under "support_outbox" and zipped. Plain blocking
// functions without shared state: safe to call from a worker thread.
#include "platform/base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {
class Clock;
}

namespace qb::diagnostics {

inline constexpr const char* DEFAULT_SUPPORT_DIRNAME = "support_outbox";
inline constexpr std::size_t FILES_PER_SEARCH_DIR = 5;
// Telegram's limit for a document caption, in UTF-16 code units.
inline constexpr std::size_t TELEGRAM_CAPTION_LIMIT = 1024;
// The full comment of a case, stored in the bundle folder (and zip) when one is attached.
inline constexpr const char* COMMENT_FILE_NAME = "comment.txt";

const std::vector<std::string>& text_file_suffixes();   // ".md", ".cfg", ".env", ...
const std::vector<std::string>& secret_key_markers();   // "token", "secret", "password", ...
const std::vector<std::string>& default_search_dirs();  // "bot_logs", "backtest_logs", ...

struct SupportFileEntry {
  std::string source;     // path of the source file
  std::string stored_as;  // path of the masked copy
  std::uintmax_t size = 0;
};

struct SupportBundle {
  std::string report_id;
  std::string bundle_dir;
  std::string zip_path;
  std::string manifest_path;
  std::string summary_path;
  std::vector<SupportFileEntry> included_files;

  // {"report_id", "bundle_dir", "zip_path", "manifest_path", "summary_path", "included_files"}.
  Json to_json() const;
  // Missing or mistyped fields read as empty.
  static SupportBundle from_json(const Json& j);
};

struct SupportBundleOptions {
  std::string case_type = "diagnostics";
  std::string source = "manual";
  std::optional<std::filesystem::path> root_dir;     // absent: the runtime data folder
  std::vector<std::filesystem::path> search_roots;   // empty: the runtime data folder alone
  Json runtime_config = Json::object();              // sanitised again here
  Json user_context = Json::object();                // sanitised again here
  bool include_backtest = true;                      // false: files of "backtest_logs" are skipped
  std::string comment;                               // non-empty: stored whole as comment.txt
  const Clock* clock = nullptr;                      // absent: the system clock
};

// Builds the bundle folder support_outbox/<report_id>/ (manifest.json, summary.txt,
// runtime_config_sanitized.json, files/<category>/...) and support_outbox/<report_id>.zip.
// The report id is "support_<YYYYmmdd_HHMMSS>_<slug>", with "_2", "_3", ... appended when a
// bundle of that id already exists, so bundles never share a folder. Every text file copied in
// is masked. Errors (std::filesystem::filesystem_error, std::runtime_error) reach the caller;
// whatever was written stays on disk.
SupportBundle create_support_bundle(const SupportBundleOptions& opts);

// Writes the full comment (masked) as comment.txt into the bundle folder and rewrites the zip.
// An empty comment does nothing. Throws like create_support_bundle.
void attach_comment(const SupportBundle& bundle, std::string_view comment);

// A caption cut to Telegram's limit. When `cut` is true the caption ends with "…" and the whole
// comment must travel in the zip (attach_comment).
struct CaptionSplit {
  std::string caption;
  bool cut = false;
};
CaptionSplit split_caption(std::string_view caption, std::size_t limit = TELEGRAM_CAPTION_LIMIT);

// Cuts `caption` to the limit; when it was cut and `comment` is not empty, the comment is
// attached to the bundle whole first. Returns the caption to send.
CaptionSplit fit_caption_to_bundle(const SupportBundle& bundle, std::string_view caption, std::string_view comment,
                                   std::size_t limit = TELEGRAM_CAPTION_LIMIT);

// ---- masking ----
// True when the key, trimmed and lower-cased, contains a secret marker.
bool is_secret_key(std::string_view key);
// Trimmed value; at most 8 characters: "<redacted>", else first 3 + "..." + last 2.
std::string redact_secret_value(std::string_view value);
// Keys turned into text; values of secret keys masked whole; strings masked as text.
Json sanitize_mapping(const Json& value);
// Line by line, lines joined by "\n" (no carriage returns, no final line end):
//  - a line starting at column 0 with a secret `key = value` or `key: value` becomes "key=<masked>";
//  - an indented one keeps its indentation and separator, the rest of the line masked;
//  - secret `key=value` / `key: value` pairs anywhere else, Telegram bot tokens and bearer tokens
//    are masked in place.
std::string sanitize_text(std::string_view text);
// A YAML document with its secrets masked that still reads as YAML: every value under a secret
// key, at any depth and of any type (a scalar, each item and value of a mapping or list below it,
// block or flow), is replaced in its own quoting (plain, single or double quotes; a block scalar
// line by line), with the keys, colons, indentation, comments and line ends kept. Only nulls,
// booleans, empty texts and a number under a key secret through "token" alone (a count such as
// max_tokens) stay. Comment lines are masked as text, and bot and bearer tokens anywhere else in
// place. The result is read back; a shape the lines cannot keep whole is written anew as plain
// YAML with the same masking (its comments then go). Text that is not YAML is masked line by line.
std::string mask_yaml_text(std::string_view text);
// Trimmed, runs of characters other than [A-Za-z0-9._-] become "-", edge "-", "." and "_" dropped;
// "bundle" when empty.
std::string safe_slug(std::string_view s);

}  // namespace qb::diagnostics
