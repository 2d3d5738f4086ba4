#pragma once
// Reading fields of exchange answers and signal mappings: missing, null or unreadable values
// give none (numbers also when not finite), 0 or the empty text.
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qb::jf {

inline std::optional<double> num(const Json& v) {
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  auto d = json_to_double(v);
  if (d && std::isfinite(*d)) return d;
  return std::nullopt;
}

inline std::optional<double> num_key(const Json& o, const char* k) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(k);
  return it == o.end() ? std::nullopt : num(*it);
}

inline int64_t int_key(const Json& o, const char* k) {
  if (!o.is_object()) return 0;
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return 0;
  return json_to_int(*it).value_or(0);
}

inline std::string str_key(const Json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return {};
  return json_to_string(*it).value_or("");
}

// {"symbol": symbol}: the parameters of a per-symbol exchange read.
inline Json sym_params(const std::string& symbol) {
  Json p = Json::object();
  p["symbol"] = symbol;
  return p;
}

}  // namespace qb::jf
