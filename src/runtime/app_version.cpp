/*
 * Reads a version text from the code folder on each call and falls back to the caller's default
 * when the file gives nothing, is blank or reading throws. The display form builds on that text,
 * and the footer puts a language label before it.
 */
#include "runtime/app_version.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

namespace qb {

std::string get_app_version(std::string_view default_version) {
  try {
    auto content = read_file(get_code_dir() / "VERSION.txt");
    if (!content) return std::string(default_version);
    std::string v = text::trim(*content);
    return v.empty() ? std::string(default_version) : v;
  } catch (...) {
    return std::string(default_version);
  }
}

std::string get_display_app_version(std::string_view default_version) {
  std::string v = text::trim(get_app_version(default_version));
  if (v.empty()) v = std::string(default_version);
  // "1.4.0" becomes "v1.4.0", "V2" stays as it is.
  if (v.empty() || (v[0] != 'v' && v[0] != 'V')) v = "v" + v;
  return v;
}

std::string get_bot_version_footer(std::string_view lang) {
  const bool en = text::to_lower(text::trim(lang)) == "en";
  return std::string(en ? "Bot version: " : "Версия бота: ") + get_display_app_version();
}

}  // namespace qb
