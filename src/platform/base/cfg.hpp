#pragma once
// Typed reads of configuration values at the point of use, with the configuration's reading rules.
#include "platform/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Node at a dotted path ("risk_management.risk_percent"); null when a step is missing or not a mapping.
const Json* cfg_find(const Json& root, std::string_view dotted_path);

// Readers of one value. Booleans accept real booleans, numbers (non-zero is true) and the words
// true/false, yes/no, on/off, 1/0, y/n in any case; numbers accept numbers and numeric text
// (a decimal comma is read as a point); integers truncate toward zero. A missing, null or
// unreadable value gives nullopt.
std::optional<bool> json_to_bool(const Json& v);
std::optional<double> json_to_double(const Json& v);
std::optional<long long> json_to_int(const Json& v);
std::optional<std::string> json_to_string(const Json& v);  // strings as they are, numbers and booleans as text
// Boolean by its words alone: real booleans as they are, otherwise the trimmed text (numbers by
// their text, so only 1 and 0 of them) among the words above; anything else gives nullopt.
std::optional<bool> json_word_bool(const Json& v);
// Trimmed text of a scalar as json_to_string gives it; nullopt when blank.
std::optional<std::string> json_nonblank_text(const Json& v);
// Text of a scalar as json_to_string gives it, untrimmed; nullopt when empty.
std::optional<std::string> json_nonempty_text(const Json& v);
// Text of a name: a non-empty string as it is, an integer number by its digits; fractions,
// booleans, null and containers give nullopt.
std::optional<std::string> json_name_text(const Json& v);

// Fields of exchange answers and signal mappings: a missing member, null or an unreadable value
// gives none, 0 or the empty text (also when `o` is not a mapping).
// A finite number (numbers and numeric text; booleans are none).
std::optional<double> json_finite(const Json& v);
std::optional<double> json_field_finite(const Json& o, std::string_view key);
// As json_field_finite, 0 where that gives none.
double json_field_number(const Json& o, std::string_view key);
// Text as json_to_string gives it.
std::string json_field_text(const Json& o, std::string_view key);
// Whole number as json_to_int reads it ("12.0" is unreadable).
int64_t json_field_int(const Json& o, std::string_view key);
// Whole number through its finite numeric value, truncated ("12.0" reads 12).
int64_t json_field_whole(const Json& o, std::string_view key);

// Member of a mapping; null when the node is missing, not a mapping or lacks the key.
const Json* cfg_child(const Json& node, std::string_view key);
const Json* cfg_child(const Json* node, std::string_view key);
// Member that is itself a mapping, else null.
const Json* cfg_child_obj(const Json& node, std::string_view key);
// Member as it is, or a shared null where cfg_child gives null.
const Json& cfg_member(const Json& node, std::string_view key);
const Json& cfg_member(const Json* node, std::string_view key);

// Truth of any value by emptiness: null, false, zero, "" and empty containers are false.
// Text is not read as a word ("false" and "0" are true).
bool py_truthy(const Json& v);
// Truth with the configuration's boolean words first (json_to_bool), then by emptiness
// for other values ("maybe" and non-empty containers are true; null and "" are false).
bool cfg_truthy(const Json& v);

// Text of a scalar as json_to_string gives it; null gives "", containers their JSON text.
std::string json_scalar_text(const Json& v);

// Value at a dotted path as `read` (a reader of one value giving an optional) takes it; the
// fallback when the path is missing or the value unreadable.
template <class T, class Read>
T cfg_get_as(const Json& root, std::string_view dotted_path, T fallback, Read&& read) {
  const Json* n = cfg_find(root, dotted_path);
  if (!n) return fallback;
  auto v = read(*n);
  return v ? static_cast<T>(*v) : fallback;
}

// Value at a dotted path as `read` takes it, or nullopt when the path is missing.
template <class Read>
auto cfg_read(const Json& root, std::string_view dotted_path, Read&& read) -> decltype(read(root)) {
  const Json* n = cfg_find(root, dotted_path);
  if (!n) return std::nullopt;
  return read(*n);
}

template <class T>
T cfg_get(const Json& root, std::string_view dotted_path, T fallback);

template <> bool cfg_get<bool>(const Json& root, std::string_view p, bool fallback);
template <> double cfg_get<double>(const Json& root, std::string_view p, double fallback);
template <> int cfg_get<int>(const Json& root, std::string_view p, int fallback);
template <> long long cfg_get<long long>(const Json& root, std::string_view p, long long fallback);
template <> std::string cfg_get<std::string>(const Json& root, std::string_view p, std::string fallback);

// As cfg_get, where zero means "not set" and gives the fallback too.
template <class T>
T cfg_get_nonzero(const Json& root, std::string_view dotted_path, T fallback);

template <> double cfg_get_nonzero<double>(const Json& root, std::string_view p, double fallback);
template <> long long cfg_get_nonzero<long long>(const Json& root, std::string_view p, long long fallback);

// Trimmed text at a dotted path (json_nonblank_text); the fallback when missing, unreadable or blank.
std::string cfg_get_nonblank(const Json& root, std::string_view dotted_path, std::string fallback);
// Text at a dotted path as it is (json_nonempty_text); the fallback when missing, unreadable or empty.
std::string cfg_get_nonempty(const Json& root, std::string_view dotted_path, std::string fallback);

}  // namespace qb
