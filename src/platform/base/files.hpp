#pragma once
// File helpers: atomic writes for every state file the system writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Writes `content` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`, so a crash never leaves a truncated file. Creates missing parent folders.
// Throws std::runtime_error (with the path in the message) on failure; the old file is then untouched.
// After a successful write, temporaries of earlier interrupted writes of the same file that are
// older than a minute are removed.
void atomic_write_file(const std::filesystem::path& path, std::string_view content);
// The same for content given as consecutive pieces (no joined copy is made).
void atomic_write_file(const std::filesystem::path& path, const std::vector<std::string_view>& pieces);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Moves a corrupt file aside as "<name>.corrupt-<UTC yyyymmdd-HHMMSS>" and returns the new path
// (nullopt when it could not be moved).
std::optional<std::filesystem::path> quarantine_file(const std::filesystem::path& path);

}  // namespace qb
