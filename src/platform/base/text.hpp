#pragma once
// Text helpers that reproduce the number and string formats the system's texts use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::text {

// Shortest round-trip float text in the scripting style: 1.0, 0.1, 1e-05, 1e+16, 123456.789, nan, inf, -inf.
std::string py_float(double v);
// printf-style %g with the given precision (default 6): 1e-05, 0.0001, 100000, 1e+06.
std::string fmt_g(double v, int precision = 6);
// printf-style %.Nf.
std::string fmt_fixed(double v, int decimals);
// The scripting language's repr of a string: 'abc', "it's", with \n, \\ and \' escapes;
// control and other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN.
std::string py_repr(std::string_view s);
// "True" / "False".
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

// Rounding to `ndigits` decimals (negative: tens, hundreds...). round_half_even is the scripting
// language's round(): the exact binary value decides, so round(2.675, 2) == 2.67 and only exact
// ties go to even. round_half_away rounds the shortest decimal text of v, halves away from zero
// (2.675 -> 2.68, -0.5 -> -1).
double round_half_even(double v, int ndigits = 0);
double round_half_away(double v, int ndigits = 0);

// UTF-8 code-point length and slicing by code points (invalid bytes count as one code point each).
std::size_t utf8_length(std::string_view s);
std::string utf8_slice(std::string_view s, std::size_t start, std::size_t count = std::string::npos);
// Cuts to at most max_cp code points without splitting a code point.
std::string utf8_truncate(std::string_view s, std::size_t max_cp);
// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view s);

// Escapes &, <, > (and " as &quot;, ' as &#x27; when quote is true) for Telegram HTML.
std::string html_escape(std::string_view s, bool quote = true);

// Thousands separators: 1234567.891 with 2 decimals and sep "," -> "1,234,567.89".
std::string thousands(double v, int decimals = 0, std::string_view sep = ",");
std::string thousands(int64_t v, std::string_view sep = ",");

// Trimming and case helpers (ASCII).
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// The texts sorted, each once.
std::vector<std::string> sorted_unique(std::vector<std::string> v);

}  // namespace qb::text
