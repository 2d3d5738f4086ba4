#pragma once
// Typed reads of configuration values at the point of use, with the configuration's reading rules.
#include "platform/base/json.hpp"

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

// Member of a mapping; null when the node is missing, not a mapping or lacks the key.
const Json* cfg_child(const Json& node, std::string_view key);
const Json* cfg_child(const Json* node, std::string_view key);
// Member that is itself a mapping, else null.
const Json* cfg_child_obj(const Json& node, std::string_view key);

// Truth of any value by emptiness: null, false, zero, "" and empty containers are false.
// Text is not read as a word ("false" and "0" are true).
bool py_truthy(const Json& v);
// Truth with the configuration's boolean words first (json_to_bool), then by emptiness
// for other values ("maybe" and non-empty containers are true; null and "" are false).
bool cfg_truthy(const Json& v);

// Text of a scalar as json_to_string gives it; null gives "", containers their JSON text.
std::string json_scalar_text(const Json& v);

template <class T>
T cfg_get(const Json& root, std::string_view dotted_path, T fallback);

template <> bool cfg_get<bool>(const Json& root, std::string_view p, bool fallback);
template <> double cfg_get<double>(const Json& root, std::string_view p, double fallback);
template <> int cfg_get<int>(const Json& root, std::string_view p, int fallback);
template <> long long cfg_get<long long>(const Json& root, std::string_view p, long long fallback);
template <> std::string cfg_get<std::string>(const Json& root, std::string_view p, std::string fallback);

}  // namespace qb
