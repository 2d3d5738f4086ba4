#pragma once
// Files of the working configuration: reading and writing "config.yaml" (or a ".json" file) directly,
// the disk-safe form, the timestamped backups, field defaults and the read-only preview text.
#include "launcher/field_catalogue.hpp"
#include "launcher/launcher_paths.hpp"
#include "platform/base/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb::launcher {

// A ".json" name (any case) parsed as JSON, anything else as YAML (a strict reading, then a lenient
// one whose error is thrown). The top level must be a mapping. Throws std::runtime_error.
Json read_config_file(const std::filesystem::path& path);
// Why the file at `path` must not be replaced: it exists but the bot's own reading refuses it (the
// reader's text, with line and column). nullopt when it reads or is missing.
std::optional<std::string> unreadable_config_reason(const std::filesystem::path& path);
// Writes the disk-safe form as block-style YAML (no comments); creates the folder. Throws.
void write_config_file(const std::filesystem::path& path, const Json& mapping);
// The mapping without secrets and in-memory nodes, at any depth (the keys the shared save leaves out).
Json disk_safe_form(const Json& mapping);
// The disk-safe form as JSON, indented by two spaces, non-ASCII as it is.
std::string preview_text(const Json& mapping);

// Copies "config.yaml" (made from the install default when missing) with its timestamps to
// data/config_backups/config_<YYYYMMDD_HHMMSS>_<mmm>.yaml of local time `now`; a name already taken
// gets "_2", "_3"... so that no backup replaces another. The copy is readable by its owner only
// (mode 600) and holds no secret in the clear: it is masked as YAML (values replaced, keys,
// indentation, quoting and comments kept), so it still loads. With `reuse_unchanged`, a copy equal
// to the newest backup is not made again: that backup is returned. The newest
// CONFIG_BACKUPS_KEPT backups are kept, older ones removed. Throws.
inline constexpr std::size_t CONFIG_BACKUPS_KEPT = 20;
struct ConfigBackup {
  std::filesystem::path path;
  bool secrets_masked = false;  // some value held a secret
  bool reused = false;          // the newest backup already held this text
};
ConfigBackup make_config_backup(const LauncherPaths& paths,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                bool reuse_unchanged = false);
// The backups of data/config_backups, oldest first.
std::vector<std::filesystem::path> config_backups(const LauncherPaths& paths);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string timestamp_now();

// The field's default: its catalogue default, else the reference value at its path, else the
// working value, else the empty text; a toggle's text default reads "1", "on", "yes", "true" as on.
Json default_value_for_spec(const FieldSpec& field_spec, const Json& reference, const Json& working);

}  // namespace qb::launcher
