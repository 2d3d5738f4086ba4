#pragma once
// Strategy presets (whitelisted merge of a preset file plus the built-in mode/timeframe profile)
// and numbered configuration snapshots, both kept in the presets folder.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// A preset or snapshot file that is missing or whose name was refused.
class PresetNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Canonical preset name -> file name.
const std::map<std::string, std::string>& FACTORY_PRESETS();
inline constexpr std::array<const char*, 3> REQUIRED_TFS = {"1m", "5m", "15m"};
const std::vector<std::string>& PB_WHITELIST_SECTION_KEYS();
const std::vector<std::string>& PB_WHITELIST_DIRECT_KEYS();
const std::vector<std::string>& ADV_ALLOWED_KEYS();

// The given folder, else "presets" in the writable code folder; created when missing.
std::filesystem::path _presets_root(const std::optional<std::filesystem::path>& folder = std::nullopt);

// Trimmed, lower-cased name mapped through the name table (synonyms and "strict"); nullopt for a
// name outside the table.
std::optional<std::string> canonical_preset_name(std::string_view name);
// "1m", "5m", "15m" (and their long forms); anything else "5m".
std::string _normalize_tf(std::string_view tf);

// Reads the preset file of a name (table name, else "<name>.json"); a name with a folder part is
// refused like a missing file. Throws PresetNotFoundError, or the reader's error for bad JSON.
Json load_preset_by_name(std::string_view name, const std::optional<std::filesystem::path>& folder = std::nullopt);
// New configuration: whitelisted strategy sections and safe top-level branches of `preset` over `base`.
Json apply_preset_to_config(const Json& base, const Json& preset);
// The overlay of the built-in profile for a mode and timeframe.
Json _build_mode_tf_overlay(std::string_view mode, std::string_view tf);
// Copy of `cfg` with the overlay merged in, the ML signal filter on and `active_tf` set.
Json _apply_mode_tf_profile(const Json& cfg, std::string_view mode, std::string_view tf);
// The base's active timeframe as a preset sees it.
std::string _resolve_active_tf_from_config(const Json& cfg);
// Loads the preset, applies it to `base`, lays the profile over it. Throws std::invalid_argument
// "preset_name is empty", PresetNotFoundError, JSON errors.
Json apply_factory_preset(std::string_view preset_name, const Json& base,
                          const std::optional<std::filesystem::path>& folder = std::nullopt);

// ---- configuration snapshots: "NNN_YYYY-MM-DD_HHMMSS.json" ----
bool is_snapshot_name(std::string_view name);
// Snapshot names, highest number first (then date, then time).
std::vector<std::string> list_snapshots(const std::optional<std::filesystem::path>& folder = std::nullopt);
// Next free name. Throws std::runtime_error once the three-digit numbers are used up.
std::string generate_snapshot_filename(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                       int width = 3, const Clock& clock = system_clock());
// Writes the (already sanitised) configuration; the file is created exclusively, so a name taken
// meanwhile is replaced by the next free one. Returns the full path written.
std::filesystem::path save_config_snapshot(const Json& cfg, std::optional<std::string> file_name = std::nullopt,
                                           const std::optional<std::filesystem::path>& folder = std::nullopt,
                                           const Clock& clock = system_clock());
// Reads a snapshot; any name that is not a bare snapshot name, or a missing file, throws
// PresetNotFoundError "Snapshot not found: <path>".
Json load_snapshot(std::string_view file_name, const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace qb
