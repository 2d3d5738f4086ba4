#include "telegram_bot/handler_constants.hpp"

#include "config/config.hpp"
#include "runtime/i18n.hpp"

#include <cctype>

namespace qb {

const std::map<std::string, std::string>& _ALIAS_TO_CANON() {
  static const std::map<std::string, std::string> m = {{"adx_h1", "adx_filter"},
                                                       {"adx_m5", "adx_m5_filter"},
                                                       {"hourly_change", "hourly_trend_filter"},
                                                       {"daily_change", "daily_trend_filter"},
                                                       {"epsilon", "adaptive_epsilon"}};
  return m;
}

const std::set<std::string>& _CANONICAL_FILTERS() {
  static const std::set<std::string> s = {"adx_filter",       "adx_m5_filter",      "multi_tf_trend",
                                          "h4_trend_filter",  "adaptive_epsilon",   "ml_signal_filter",
                                          "daily_trend_filter", "hourly_trend_filter"};
  return s;
}

std::string get_filter_label(std::string_view raw_key, std::optional<std::string> lang) {
  std::string key(raw_key);
  const auto b = key.find_first_not_of(" \t\r\n");
  key = b == std::string::npos ? std::string{} : key.substr(b, key.find_last_not_of(" \t\r\n") - b + 1);
  if (key.empty()) return {};
  if (auto it = _ALIAS_TO_CANON().find(key); it != _ALIAS_TO_CANON().end()) key = it->second;
  const std::string language = lang ? normalize_language(Json(*lang)) : get_ui_language(&CONFIG());
  for (const auto& [l, tbl] : FILTER_LABELS())
    if (tbl.count(key)) return translate_filter_label(key, key, language);
  const Json& names = FILTER_NAMES_DISPLAY();
  if (names.is_object()) {
    auto it = names.find(key);
    if (it != names.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '_') c = ' ';
    const unsigned char uc = static_cast<unsigned char>(c);
    if (std::isalpha(uc)) {
      out += static_cast<char>(start ? std::toupper(uc) : std::tolower(uc));
      start = false;
    } else {
      out += c;
      start = true;
    }
  }
  return out;
}

}  // namespace qb
