#pragma once
// Small helpers shared by the manager's sources.
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::ml_detail {

// First finite JSON number among the keys of a mapping (text is not a number here).
inline std::optional<double> first_number(const Json* node, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const Json* v = cfg_child(node, k); v && v->is_number()) {
      const double d = v->get<double>();
      if (std::isfinite(d)) return d;
    }
  return std::nullopt;
}

// The first n names joined with ", ", then `more` when names were left out.
inline std::string join_first(const std::vector<std::string>& names, std::size_t n, std::string_view more) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < n; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > n) out += more;
  return out;
}

}  // namespace qb::ml_detail
