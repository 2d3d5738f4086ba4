#include "platform/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace qb {

bool json_depth_exceeds(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

namespace {

// Keeps well-formed UTF-8 sequences and drops every other byte.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    if (ok && len > 1) {
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
      if (ok) {
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (len == 2 && b < 0xC2) ok = false;                               // overlong
        if (len == 3 && b == 0xE0 && b1 < 0xA0) ok = false;                 // overlong
        if (len == 3 && b == 0xED && b1 >= 0xA0) ok = false;                // surrogate
        if (len == 4 && (b > 0xF4 || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90))) ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// A number token as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_syntax(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// True for a well-formed number token whose magnitude is beyond the double range (1e400);
// tiny ones (1e-400) read as 0 and are left alone.
bool beyond_double(std::string_view t) {
  if (t.size() < 300 && t.find_first_of("eE") == std::string_view::npos) return false;
  if (!json_number_syntax(t)) return false;
  const char* b = t.data() + (t.front() == '-' ? 1 : 0);
  const char* e = t.data() + t.size();
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec == std::errc()) return !std::isfinite(d);
  if (ec != std::errc::result_out_of_range) return false;
  // Decimal exponent of the leading digit: positive means too large, negative too small.
  long long lead = 0;
  bool nonzero = false;
  const char* q = b;
  for (; q != e && *q >= '0' && *q <= '9'; ++q) {
    if (nonzero) ++lead;
    else if (*q != '0') nonzero = true;
  }
  if (q != e && *q == '.') {
    ++q;
    long long zeros = 0;
    for (; q != e && *q >= '0' && *q <= '9'; ++q) {
      if (nonzero) continue;
      ++zeros;
      if (*q != '0') {
        nonzero = true;
        lead = -zeros;
      }
    }
  }
  if (!nonzero) return false;
  long long exp = 0;
  if (q != e && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool neg = q != e && *q == '-';
    if (q != e && (*q == '+' || *q == '-')) ++q;
    for (; q != e; ++q) exp = std::min<long long>(exp * 10 + (*q - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

struct TextScan {
  bool too_deep = false;
  std::vector<std::pair<std::size_t, std::size_t>> big_numbers;  // (offset, length)
};

// Nesting depth and number tokens beyond double range, outside strings.
TextScan scan_text(std::string_view text, int max_depth) {
  TextScan out;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        out.too_deep = true;
        return out;
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '-' || text[j] == '+' ||
                                 text[j] == '.' || text[j] == 'e' || text[j] == 'E'))
        ++j;
      if (beyond_double(text.substr(i, j - i))) out.big_numbers.emplace_back(i, j - i);
      i = j - 1;
    }
  }
  return out;
}

}  // namespace

Json parse_json(std::string_view text, const JsonParseOptions& opts) {
  std::string clean;
  if (opts.drop_invalid_utf8) {
    clean = drop_invalid_utf8(text);
    text = clean;
  }
  const TextScan scan = scan_text(text, opts.max_depth);
  if (scan.too_deep)
    throw JsonInputError("JSON nested deeper than " + std::to_string(opts.max_depth) + " levels");
  std::string quoted;
  if (!scan.big_numbers.empty()) {
    // Numbers beyond double range become their text, read later the way decimal strings are.
    quoted.reserve(text.size() + 2 * scan.big_numbers.size());
    std::size_t at = 0;
    for (const auto& [off, len] : scan.big_numbers) {
      quoted.append(text.substr(at, off - at));
      quoted += '"';
      quoted.append(text.substr(off, len));
      quoted += '"';
      at = off + len;
    }
    quoted.append(text.substr(at));
    text = quoted;
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw JsonInputError(e.what());
  }
}

std::optional<Json> try_parse_json(std::string_view text, std::string* error, const JsonParseOptions& opts) {
  try {
    return parse_json(text, opts);
  } catch (const JsonInputError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

namespace {

std::optional<double> number_text(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec != std::errc() || p != e) return std::nullopt;
  return d;
}

template <class I>
std::optional<I> integer_text(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  I v{};
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

std::optional<long long> checked_int64_json(const Json& v, bool whole_only) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) return checked_int<long long>(v.get<double>(), whole_only);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto i = integer_text<long long>(s)) return i;
    if (auto d = number_text(s)) return checked_int<long long>(*d, whole_only);
  }
  return std::nullopt;
}

std::optional<unsigned long long> checked_uint64_json(const Json& v, bool whole_only) {
  if (v.is_number_unsigned()) return v.get<unsigned long long>();
  if (v.is_number_integer()) {
    const auto i = v.get<long long>();
    if (i < 0) return std::nullopt;
    return static_cast<unsigned long long>(i);
  }
  if (v.is_number_float()) return checked_int<unsigned long long>(v.get<double>(), whole_only);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] != '-')
      if (auto i = integer_text<unsigned long long>(s)) return i;
    if (auto d = number_text(s)) return checked_int<unsigned long long>(*d, whole_only);
  }
  return std::nullopt;
}

}  // namespace qb
