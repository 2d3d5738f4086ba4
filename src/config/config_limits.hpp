#pragma once
// The risk and limit settings with the ranges they may take. The bot checks a loaded configuration
// against this table, and the launcher's field catalogue takes the bounds of these keys from it,
// so that both accept exactly the same values.
#include "platform/base/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct SettingRange {
  std::string_view path;  // dotted key path
  bool integer;           // read as a whole number (truncated toward zero)
  double min;
  double max;
};

// Every range-checked setting, in a fixed order.
std::span<const SettingRange> setting_ranges();
// The entry of a path, or nullptr.
const SettingRange* find_setting_range(std::string_view path);

// The keys the bot reads in a section that setting_ranges() covers ("risk_management").
std::span<const std::string_view> known_section_keys(std::string_view section);

struct SettingsCheck {
  std::vector<std::string> errors;    // one per value outside its range or not a number: key, value and range
  std::vector<std::string> warnings;  // one per unknown key of a known section, naming the nearest known key
};
// Absent, null, blank and yes/no values are left to their readers; text is read as the readers read it
// (trimmed, a comma decimal accepted).
SettingsCheck check_setting_ranges(const Json& cfg);

// Yes/no settings that the bot reads as on while they are absent: a form shows such an absent key
// as on. nullopt for every other path.
std::optional<bool> bool_default_when_absent(std::string_view path);

// The known key nearest to `key` by edit distance (the first one among equals).
std::string_view nearest_known_key(std::string_view key, std::span<const std::string_view> known);

}  // namespace qb
