#include "launcher/ui_text.hpp"

#include <optional>

namespace qb::launcher {
namespace {

using Codes = std::u32string;

// 0x80..0xFF of Windows-1251 and 0x80..0x9F of Windows-1252; 0 marks an undefined byte.
constexpr char32_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
    0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431,
    0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D,
    0x044E, 0x044F};
constexpr char32_t kCp1252Low[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class Page { latin1, cp1251, cp1252 };

char32_t decode_byte(Page page, unsigned char b) {
  if (b < 0x80) return b;
  switch (page) {
    case Page::latin1: return b;
    case Page::cp1251: return kCp1251High[b - 0x80];
    case Page::cp1252: return b < 0xA0 ? kCp1252Low[b - 0x80] : b;
  }
  return 0;
}

std::optional<std::string> encode(Page page, const Codes& codes) {
  std::string out;
  out.reserve(codes.size());
  for (char32_t c : codes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    bool found = false;
    for (int b = 0x80; b <= 0xFF; ++b)
      if (decode_byte(page, static_cast<unsigned char>(b)) == c) {
        out += static_cast<char>(b);
        found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<Codes> decode(Page page, std::string_view bytes) {
  Codes out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    char32_t c = decode_byte(page, b);
    if (c == 0 && b != 0) return std::nullopt;
    out += c;
  }
  return out;
}

// UTF-8 to code points. Strict: any malformed sequence (overlong, surrogate, beyond U+10FFFF,
// truncated) fails. Lenient: each malformed byte becomes U+FFFD.
std::optional<Codes> decode_utf8(std::string_view s, bool strict) {
  Codes out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      out += b0;
      ++i;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      if (strict) return std::nullopt;
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string encode_utf8(const Codes& codes) {
  std::string out;
  for (char32_t c : codes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

constexpr char32_t kMarkers[] = {0x00D0, 0x00D1, 0x00C3, 0x00C2, 0xFFFD, 0x0420, 0x0421,
                                 0x0403, 0x0402, 0x040C, 0x040B, 0x045F, 0x040E, 0x045E};

}  // namespace

std::vector<std::string> repair_ru_candidates(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  const Codes codes = *decode_utf8(text, false);
  struct Pair {
    Page from;
    std::optional<Page> to;  // nullopt: UTF-8
  };
  for (const Pair& p : {Pair{Page::latin1, Page::cp1251}, Pair{Page::latin1, std::nullopt},
                        Pair{Page::cp1251, std::nullopt}, Pair{Page::cp1252, std::nullopt}}) {
    auto bytes = encode(p.from, codes);
    if (!bytes) continue;
    auto decoded = p.to ? decode(*p.to, *bytes) : decode_utf8(*bytes, true);
    if (decoded) out.push_back(encode_utf8(*decoded));
  }
  return out;
}

std::array<int, 4> repair_ru_quality(std::string_view text) {
  std::array<int, 4> q{0, 0, 0, 0};
  const Codes codes = *decode_utf8(text, false);
  for (char32_t c : codes) {
    if (c >= 0xC0 && c <= 0xFF) ++q[0];
    if (c == 0xFFFD) ++q[1];
    for (char32_t m : kMarkers)
      if (c == m) ++q[2];
    if ((c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451) --q[3];
  }
  return q;
}

std::string repair_ru_text(std::string_view text) {
  if (text.empty()) return std::string();
  std::vector<std::string> candidates = repair_ru_candidates(text);
  std::size_t best = 0;
  auto best_q = repair_ru_quality(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto q = repair_ru_quality(candidates[i]);
    if (q < best_q) best = i, best_q = q;
  }
  return candidates[best];
}

std::string pick_text(std::string_view language, std::string_view ru, std::string_view en) {
  return language == "ru" ? repair_ru_text(ru) : std::string(en);
}

}  // namespace qb::launcher
