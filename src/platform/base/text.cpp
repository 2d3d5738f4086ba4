#include "platform/base/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qb::text {

namespace {

// Significant digits (no leading/trailing zeros unless the value is 0) and decimal exponent:
// value = d0.d1d2... * 10^exp.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

Digits split_scientific(const char* b, const char* e) {
  Digits d;
  const char* p = b;
  if (p < e && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < e && *p != 'e'; ++p)
    if (*p != '.') d.digits.push_back(*p);
  if (p < e && *p == 'e') {
    ++p;
    if (p < e && *p == '+') ++p;
    std::from_chars(p, e, d.exp);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Shortest round-trip digits of a finite value.
Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return split_scientific(buf, r.ptr);
}

// Exact decimal digits of a finite value (a double has at most 767 significant digits).
Digits exact_digits(double v) {
  std::vector<char> buf(900);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, 780);
  return split_scientific(buf.data(), r.ptr);
}

std::string vformat(const char* fmt, int prec, double v) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, fmt, prec, v);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, prec, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

enum class Tie { even, away };

// Rounds d to `ndigits` decimals; `d.digits` must hold every significant digit.
double round_digits(double v, const Digits& d, int ndigits, Tie tie) {
  // Digit i has the place value 10^(exp - i); keep those with place >= 10^-ndigits.
  const long keep = static_cast<long>(d.exp) + ndigits + 1;
  const long n = static_cast<long>(d.digits.size());
  if (keep >= n) return v;
  if (keep < 0) return std::copysign(0.0, v);
  std::string kept = d.digits.substr(0, static_cast<std::size_t>(keep));
  const char r = d.digits[static_cast<std::size_t>(keep)];
  bool up;
  if (tie == Tie::away) {
    up = r >= '5';
  } else {
    bool rest_nonzero = d.digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
    bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
    up = r > '5' || (r == '5' && (rest_nonzero || last_odd));
  }
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    for (; i >= 0; --i) {
      if (kept[static_cast<std::size_t>(i)] == '9') {
        kept[static_cast<std::size_t>(i)] = '0';
      } else {
        ++kept[static_cast<std::size_t>(i)];
        break;
      }
    }
    if (i < 0) kept.insert(kept.begin(), '1');
  }
  if (kept.empty() || kept.find_first_not_of('0') == std::string::npos) return std::copysign(0.0, v);
  std::string s = d.negative ? "-" : "";
  s += kept;
  s += 'e';
  s += std::to_string(-ndigits);
  return std::strtod(s.c_str(), nullptr);
}

// Length of the UTF-8 sequence at s[i]; 0 when the bytes there are not a valid sequence.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

std::size_t cp_len(std::string_view s, std::size_t i) {
  std::size_t n = utf8_seq_len(s, i);
  return n == 0 ? 1 : n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Printable in the scripting language's sense (not a control, format, separator other than
// the ASCII blank, surrogate, private-use or unassigned code point).
bool printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, char kind, unsigned long v, int width) {
  static const char* hex = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int k = width - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

std::string group_digits(std::string_view digits, std::string_view sep) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string py_float(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  Digits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exp >= -4 && d.exp < 16) {
    if (d.exp >= 0) {
      if (n <= d.exp + 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
        out += ".0";
      } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.exp - 1), '0');
      out += d.digits;
    }
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    int a = d.exp < 0 ? -d.exp : d.exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

std::string fmt_g(double v, int precision) {
  if (!std::isfinite(v)) return non_finite(v);
  return vformat("%.*g", precision < 0 ? 6 : precision, v);
}

std::string fmt_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  return vformat("%.*f", decimals < 0 ? 0 : decimals, v);
}

std::string py_repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\') out += "\\\\";
      else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) append_hex(out, 'x', c, 2);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_seq_len(s, i);
    if (len == 0) {  // a stray byte
      append_hex(out, 'x', c, 2);
      ++i;
      continue;
    }
    const char32_t cp = decode(s, i, len);
    if (printable(cp)) out.append(s.substr(i, len));
    else if (cp < 0x100) append_hex(out, 'x', cp, 2);
    else if (cp < 0x10000) append_hex(out, 'u', cp, 4);
    else append_hex(out, 'U', cp, 8);
    i += len;
  }
  out += q;
  return out;
}

// The same rounding on the exact binary value in 128-bit integers, for the usual case of a value
// whose scaled units and result fit; false leaves it to the decimal digits.
bool round_half_even_binary(double v, int ndigits, double& out) {
  static constexpr double pow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  using u128 = unsigned __int128;
  if (ndigits < 0 || ndigits > 22) return false;
  int e2 = 0;
  const double fr = std::frexp(std::fabs(v), &e2);  // |v| = fr * 2^e2, fr in [0.5, 1)
  const auto m = static_cast<uint64_t>(std::ldexp(fr, 53));
  const int shift = 53 - e2;  // |v| = m / 2^shift
  if (shift <= 0) {
    out = v;  // an integer: no digits below the units
    return true;
  }
  if (shift > 126) return false;
  u128 p = 1;
  for (int i = 0; i < ndigits; ++i) p *= 10;
  const u128 x = static_cast<u128>(m) * p;  // below 2^53 * 10^22 < 2^127
  u128 q = x >> shift;
  const u128 rem = x - (q << shift);
  const u128 half = static_cast<u128>(1) << (shift - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  if (q >= (static_cast<u128>(1) << 53)) return false;
  if (q == 0) {
    out = std::copysign(0.0, v);
    return true;
  }
  // Both operands are exact, so the quotient is the correctly rounded value of q * 10^-ndigits.
  const double r = static_cast<double>(static_cast<uint64_t>(q)) / pow10d[ndigits];
  out = v < 0 ? -r : r;
  return true;
}

double round_half_even(double v, int ndigits) {
  if (!std::isfinite(v) || v == 0.0) return v;
  if (double out; round_half_even_binary(v, ndigits, out)) return out;
  return round_digits(v, exact_digits(v), ndigits, Tie::even);
}

double round_half_away(double v, int ndigits) {
  if (!std::isfinite(v) || v == 0.0) return v;
  return round_digits(v, shortest_digits(v), ndigits, Tie::away);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += cp_len(s, i)) ++n;
  return n;
}

std::string utf8_slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0, cp = 0;
  while (i < s.size() && cp < start) {
    i += cp_len(s, i);
    ++cp;
  }
  const std::size_t from = i;
  std::size_t taken = 0;
  while (i < s.size() && taken < count) {
    i += cp_len(s, i);
    ++taken;
  }
  return std::string(s.substr(from, i - from));
}

std::string utf8_truncate(std::string_view s, std::size_t max_cp) { return utf8_slice(s, 0, max_cp); }

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string html_escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) out += "&quot;";
        else out += c;
        break;
      case '\'':
        if (quote) out += "&#x27;";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string thousands(double v, int decimals, std::string_view sep) {
  if (!std::isfinite(v)) return non_finite(v);
  std::string s = fmt_fixed(v, decimals);
  std::string_view sv = s;
  std::string out;
  if (!sv.empty() && sv.front() == '-') {
    out += '-';
    sv.remove_prefix(1);
  }
  const std::size_t dot = sv.find('.');
  out += group_digits(sv.substr(0, dot), sep);
  if (dot != std::string_view::npos) out += sv.substr(dot);
  return out;
}

std::string thousands(int64_t v, std::string_view sep) {
  std::string digits;
  std::string out;
  if (v < 0) {
    out += '-';
    // Magnitude without overflow for the smallest value.
    digits = std::to_string(static_cast<uint64_t>(-(v + 1)) + 1);
  } else {
    digits = std::to_string(v);
  }
  out += group_digits(digits, sep);
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace qb::text
