#pragma once
// UI language setting and the translation tables of the user-facing texts.
#include "platform/base/json.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

inline constexpr const char* DEFAULT_LANGUAGE = "ru";
extern const std::vector<std::string> SUPPORTED_LANGUAGES;          // ru, en
extern const std::vector<std::string> SUPPORTED_LANGUAGE_SETTINGS;  // ru, en, auto

// TEXTS["ru"|"en"][key]
const std::map<std::string, std::map<std::string, std::string>>& TEXTS();
const std::map<std::string, std::map<std::string, std::string>>& FILTER_LABELS();    // lang -> key -> label
const std::map<std::string, std::map<std::string, std::string>>& POSITION_LABELS();  // lang -> key -> label

std::string normalize_language(const Json& value);
std::string normalize_language_setting(const Json& value);

// Where the readers below find the loaded configuration when given none. The configuration
// component installs its CONFIG accessor; before that they read an empty mapping.
using UiConfigSource = const Json& (*)();
void set_ui_config_source(UiConfigSource source);

// Reads the given mapping; null or a non-mapping reads CONFIG (the loaded configuration).
std::string get_ui_language(const Json* config_dict = nullptr);
std::string get_ui_language_setting(const Json* config_dict = nullptr);
// Stores the setting into the mapping (when it is one) and returns the resolved language.
std::string set_ui_language(Json* config_dict, const Json& language);
std::string toggle_ui_language(Json* config_dict);
// Language detected for the "auto" setting (environment, then the system locale; "en" when undecided).
std::string detect_system_language();

std::string language_name(std::string_view language, std::optional<std::string> ui_language = std::nullopt);
std::string language_setting_name(std::string_view setting, std::optional<std::string> active_language = std::nullopt,
                                  std::optional<std::string> ui_language = std::nullopt);
std::string get_ai_language_instruction(std::optional<std::string> language = std::nullopt);

using TextValues = std::vector<std::pair<std::string, std::string>>;
// Text of `key` in the language (default: UI language of CONFIG), else Russian, else the key;
// named placeholders {name} filled from `values`; unfilled text when a placeholder has no value.
std::string tr(std::string_view key, std::optional<std::string> language = std::nullopt, const TextValues& values = {});

std::string translate_filter_label(std::string_view key, std::string_view fallback = {},
                                   std::optional<std::string> language = std::nullopt);
std::string translate_position_label(std::string_view key, std::string_view fallback = {},
                                     std::optional<std::string> language = std::nullopt);

}  // namespace qb
