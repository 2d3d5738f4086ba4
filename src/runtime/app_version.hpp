#pragma once
// The program's version text from "VERSION.txt" in the code folder.
#include <string>
#include <string_view>

namespace qb {

inline constexpr const char* DEFAULT_APP_VERSION = "0.1.2";

std::string get_app_version(std::string_view default_version = DEFAULT_APP_VERSION);
std::string get_display_app_version(std::string_view default_version = DEFAULT_APP_VERSION);
// "Bot version: v1.4.0" for "en" in any case, else "Версия бота: v1.4.0".
std::string get_bot_version_footer(std::string_view lang = "");

}  // namespace qb
