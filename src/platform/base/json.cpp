#include "platform/base/json.hpp"

#include <charconv>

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

}  // namespace

Json parse_json(std::string_view text, const JsonParseOptions& opts) {
  if (json_depth_exceeds(text, opts.max_depth))
    throw JsonInputError("JSON nested deeper than " + std::to_string(opts.max_depth) + " levels");
  try {
    if (opts.drop_invalid_utf8) {
      const std::string clean = drop_invalid_utf8(text);
      return Json::parse(clean);
    }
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
