#pragma once
// Small value helpers shared by the guard's sources (not part of its interface).
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::guard_detail {

// The member of a mapping, or null when absent or not a mapping.
const Json& jget(const Json& obj, std::string_view key);
bool jhas(const Json& obj, std::string_view key);
// Unicode lower case of UTF-8 text (Cyrillic included).
std::string lower_u(std::string_view s);
// Trimmed Unicode lower case of a value's text ("" for null).
std::string lower_of(const Json& v);
// Text of a value: strings as they are, null as "", anything else as JSON (non-ASCII kept).
std::string jtext(const Json& v);
// JSON text with non-ASCII characters kept.
std::string jdump(const Json& v);
// CR/LF to blanks, whitespace runs collapsed, trimmed, clipped to `limit` code points
// (first limit-3, right-trimmed, then "...").
std::string clean_ws(std::string_view s, std::size_t limit);
// Clipping of the prompt values: CR/LF to blanks, trimmed, clipped the same way (no collapsing).
std::string clip_text(std::string_view s, std::size_t limit);
// A number: JSON numbers (not booleans) and numeric text (decimal comma read as a point).
std::optional<double> number_of(const Json& v);
// A finite number only.
std::optional<double> finite_of(const Json& v);
// Null or NaN.
bool null_or_nan(const Json& v);
// Case-insensitive (Unicode) de-duplication of trimmed, non-empty items; first spelling kept.
std::vector<std::string> dedup_ci(const std::vector<std::string>& items);
// Words of lower-cased text: runs of letters, digits, "_" and "'" (UTF-8 letters included).
std::vector<std::string> words_of(std::string_view lower);
// Items of a list, or of a text of comma-separated items: each as trimmed text, empty ones dropped.
std::vector<std::string> comma_items(const Json& v);
// "%.Nf" / "%.Ng" helpers with "n/a" for missing values.
std::string fixed_or(const Json& v, int decimals);

}  // namespace qb::guard_detail
