#pragma once
// The dynamic key-value tree used for CONFIG, AI replies and other open-ended mappings, and the
// checked readers for JSON that comes from outside (exchange, Bot API, AI service, state files).
#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {
using Json = nlohmann::ordered_json;

// A shared empty object, for "absent node reads as {}" without a copy.
inline const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// Deeper than anything the exchange, Telegram or the AI service sends; deeper documents are
// malformed (a copy or destruction of one would recurse that deep).
inline constexpr int kMaxJsonDepth = 64;

// A document from outside that could not be read: syntax, nesting depth, encoding.
class JsonInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonParseOptions {
  int max_depth = kMaxJsonDepth;
  bool drop_invalid_utf8 = false;  // drop bytes that are not UTF-8 instead of refusing the text
};

// True when arrays and objects nest deeper than max_depth (strings are skipped).
bool json_depth_exceeds(std::string_view text, int max_depth);

// Parses JSON from outside; every failure is a JsonInputError. A number beyond double range
// (1e400) is kept as its text, so it reads like a decimal string (and fails a numeric read).
Json parse_json(std::string_view text, const JsonParseOptions& opts = {});
// The same, without throwing: nullopt and the reason in *error.
std::optional<Json> try_parse_json(std::string_view text, std::string* error = nullptr,
                                   const JsonParseOptions& opts = {});

// An outside number as an integer of type T: nullopt when it is not finite, out of T's range,
// or (whole_only) not a whole number. Fractions are otherwise truncated toward zero.
template <std::integral T>
std::optional<T> checked_int(double v, bool whole_only = false) {
  if (!std::isfinite(v)) return std::nullopt;
  const double tr = std::trunc(v);
  if (whole_only && tr != v) return std::nullopt;
  // 2^digits is exact in a double: [lo, hi) is T's range without rounding at the edges.
  constexpr double hi = [] {
    double r = 1.0;
    for (int i = 0; i < std::numeric_limits<T>::digits; ++i) r *= 2.0;
    return r;
  }();
  constexpr double lo = std::is_signed_v<T> ? -hi : 0.0;
  if (tr < lo || tr >= hi) return std::nullopt;
  return static_cast<T>(tr);
}

// The same for a JSON value: integer and float numbers, and numeric text ("123", "1e3", "-5").
std::optional<long long> checked_int64_json(const Json& v, bool whole_only = false);
std::optional<unsigned long long> checked_uint64_json(const Json& v, bool whole_only = false);

template <std::integral T>
std::optional<T> checked_int(const Json& v, bool whole_only = false) {
  if constexpr (std::is_unsigned_v<T>) {
    auto u = checked_uint64_json(v, whole_only);
    if (!u || *u > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(*u);
  } else {
    auto s = checked_int64_json(v, whole_only);
    if (!s || *s < static_cast<long long>(std::numeric_limits<T>::min()) ||
        *s > static_cast<long long>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(*s);
  }
}

}  // namespace qb
