#include "backtest/optimizer/optimizer_values.hpp"

#include "platform/base/text.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace qb::optimizer {

std::optional<long long> as_whole(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return checked_int<long long>(v);
  if (!v.is_string()) return std::nullopt;
  std::string s = text::trim(v.get<std::string>());
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  long long out = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return out;
}

std::optional<double> as_real(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isnan(d) ? std::nullopt : std::optional<double>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = text::trim(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double d = std::stod(s, &used);
    if (used != s.size() || std::isnan(d)) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qb::optimizer
