/*
 * Reads loosely typed JSON values and UTF-8 text, turning them into plain strings, numbers and
 * lists. Most value helpers rest on jtext for the text form and on number_of for the numeric form,
 * so a change in either reaches the others. Wrong types, nulls and unparsable numbers come back as
 * null, an empty result or nullopt. No state is shared apart from one constant null value.
 */
#include "ai/gpt_guard_detail.hpp"

#include "platform/base/text.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace qb::guard_detail {

const Json& jget(const Json& obj, std::string_view key) {
  // Static, so that a reference to it stays valid after the return; a found member is instead a
  // reference into obj and lives only as long as obj does.
  static const Json null_json = nullptr;
  if (!obj.is_object()) return null_json;
  auto it = obj.find(key);
  return it == obj.end() ? null_json : *it;
}

bool jhas(const Json& obj, std::string_view key) { return obj.is_object() && obj.find(key) != obj.end(); }

std::string lower_u(std::string_view s) {
  // Pure ASCII skips the round trip through ICU's UTF-16 strings.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return text::to_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// With the replace handler invalid UTF-8 turns into a replacement character; the default handler
// would throw.
std::string jdump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string jtext(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return text::py_float(v.get<double>());
  return jdump(v);
}

std::string lower_of(const Json& v) { return lower_u(text::trim(jtext(v))); }

namespace {
std::string cut(std::string s, std::size_t limit) {
  if (text::utf8_length(s) <= limit) return s;
  // Room for the dots is taken from the limit: with limit 10, a text of 12 code points keeps its
  // first 7 and gets "...".
  std::string head = text::utf8_slice(s, 0, limit >= 3 ? limit - 3 : 0);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
  return head + "...";
}
}  // namespace

std::string clean_ws(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A pending blank is written just before the next visible character, so " a \n b " gives "a b"
    // with nothing at either end.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return cut(std::move(out), limit);
}

std::string clip_text(std::string_view s, std::size_t limit) {
  std::string t(s);
  std::replace(t.begin(), t.end(), '\r', ' ');
  std::replace(t.begin(), t.end(), '\n', ' ');
  return cut(text::trim(t), limit);
}

std::optional<double> number_of(const Json& v) {
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string s = text::trim(v.get<std::string>());
  // "1,5" reads as 1.5, while "1,234.5" becomes "1.234.5" and is refused below because parsing
  // stops before the end.
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars does not accept a leading plus sign.
  if (*b == '+') ++b;
  double d = 0;
  // Texts such as "inf" and "nan" parse here too, which is why finite_of exists.
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec != std::errc() || p != e) return std::nullopt;
  return d;
}

std::optional<double> finite_of(const Json& v) {
  auto d = number_of(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool null_or_nan(const Json& v) { return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>())); }

std::vector<std::string> dedup_ci(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : items) {
    std::string t = text::trim(raw);
    if (t.empty()) continue;
    // The lower-cased form is just the key: "BTC", "btc" gives "BTC".
    if (seen.insert(lower_u(t)).second) out.push_back(t);
  }
  return out;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte characters and are kept together, so a Cyrillic word
    // is not split.
    if (u >= 0x80 || std::isalnum(u) || c == '_' || c == '\'') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string fixed_or(const Json& v, int decimals) {
  auto d = number_of(v);
  // Text that is not a number is shown as it stands rather than hidden behind "n/a".
  if (!d) return v.is_null() ? "n/a" : jtext(v);
  return text::fmt_fixed(*d, decimals);
}

std::vector<std::string> comma_items(const Json& v) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string t = text::trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (v.is_array()) {
    for (const Json& item : v)
      if (!item.is_null()) add(jtext(item));
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      // The piece after the last comma is added before the loop ends; "a,,b" gives "a" and "b".
      add(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace qb::guard_detail
