// AI answers on the Telegram side: cleaning, shortlist split, precision rewrite, quality gates,
// HTML rendering, footer and the trade-guard mode words. Plain scanners only: answers can be long
// and hostile, so nothing here backtracks or recurses over the answer text.
#include "telegram_bot/ai/ai_answer.hpp"

#include "ai/gpt_guard.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

namespace qb {

namespace {

// ---- small text helpers ----------------------------------------------------------------------
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lower case of ASCII and Cyrillic letters keeping every byte position.
void lower_keep_from(std::string& out, std::size_t from) {
  // Works in place and leaves the length unchanged, because each handled letter and its lower case
  // take the same number of bytes. Bytes before `from` stay as they are, which lets unicode_lower
  // append a word and lower only that word.
  for (std::size_t i = from; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xD0 && i + 1 < out.size()) {
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      // А is D0 90 and а is D0 B0, so in this range only the second byte moves, by 0x20.
      if (d >= 0x90 && d <= 0x9F) out[i + 1] = static_cast<char>(d + 0x20);             // А-П
      else if (d >= 0xA0 && d <= 0xAF) out[i] = static_cast<char>(0xD1), out[i + 1] = static_cast<char>(d - 0x20);  // Р-Я
      else if (d == 0x81) out[i] = static_cast<char>(0xD1), out[i + 1] = static_cast<char>(0x91);  // Ё
      // Steps over the second byte of the pair, so that it is not read again as a character of its
      // own.
      ++i;
    }
  }
}
// An offset found in the lowered copy is valid in the original too. The rewriting and the JSON
// tail search rely on this: they search the copy and cut the original.
std::string lower_keep(std::string_view s) {
  std::string out(s);
  lower_keep_from(out, 0);
  return out;
}

// The code point at byte i (and its length); invalid bytes read as U+FFFD of length 1.
UChar32 cp_at(std::string_view s, std::size_t i, int* len = nullptr) {
  // Needs i < s.size(), because U8_NEXT reads the byte at i before it looks at the length. The
  // callers here test for the end of the text first.
  int32_t j = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
  if (len) *len = j - static_cast<int32_t>(i);
  return c < 0 ? 0xFFFD : c;
}
// Returns 0 at the start of the text, and 0 is not a word character.
UChar32 cp_before(std::string_view s, std::size_t i) {
  if (i == 0) return 0;
  int32_t j = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, j, c);
  return c < 0 ? 0xFFFD : c;
}
// u_isalnum knows Cyrillic letters, so the word boundaries hold in Russian text as well. The
// underscore counts as part of a word, so "risk_amount" is not found as a whole word inside
// "risk_amount_max".
bool word_cp(UChar32 c) { return c == '_' || u_isalnum(c); }
bool word_start(std::string_view s, std::size_t i) { return i == 0 || !word_cp(cp_before(s, i)); }
bool word_end(std::string_view s, std::size_t i) { return i >= s.size() || !word_cp(cp_at(s, i)); }

std::string rstrip(std::string s) {
  while (!s.empty() && is_ws(s.back())) s.pop_back();
  return s;
}

std::string escape(std::string_view s) { return text::html_escape(s, true); }

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}
// `from` must not be empty, or pos would stop advancing and the loop would not end. The search
// runs over the source and not over the output, so inserted text is not scanned again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = s.find(from, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out += to;
    pos = f + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// ---- code pages ------------------------------------------------------------------------------
// Strict conversion of UTF-8 text into a code page; nullopt when a character has no byte there.
std::optional<std::string> encode_strict(std::string_view utf8, const char* codepage) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(codepage, &err), ucnv_close);
  if (U_FAILURE(err)) return std::nullopt;
  // ICU's default is to write a substitute character for what the code page lacks. The stop
  // callback turns that case into an error, which is what makes the conversion strict.
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString us = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Two bytes for each UTF-16 unit and a small reserve are more than the single-byte code pages
  // used here need, so the conversion cannot run out of room.
  std::string out(static_cast<std::size_t>(us.length()) * 2 + 8, '\0');
  int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()), us.getBuffer(), us.length(), &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}
// Called on UTF-8 bytes this makes the garbled form on purpose: П is D0 9F and comes out as the
// two characters "Рџ".
std::string decode_cp1251(std::string_view bytes) {
  icu::UnicodeString us(bytes.data(), static_cast<int32_t>(bytes.size()), "windows-1251");
  std::string out;
  us.toUTF8String(out);
  return out;
}
// Whether encoding `utf8` into the code page (ISO-8859-1 or windows-1251) would give valid UTF-8
// with Cyrillic in it, decided in one pass without building the bytes: an ordinary text fails at
// its first non-ASCII character, so the full conversion only runs for really mis-decoded text.
class MisdecodeCheck {
 public:
  // Latin-1 needs no converter, since its code points up to U+00FF are the byte values themselves.
  // If the other converter cannot be opened, conv_ stays null and the check answers false.
  explicit MisdecodeCheck(bool latin1) : latin1_(latin1) {
    if (!latin1_) {
      UErrorCode err = U_ZERO_ERROR;
      conv_.reset(ucnv_open("windows-1251", &err));
      if (U_FAILURE(err)) conv_.reset();
      else ucnv_setFromUCallBack(conv_.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    }
  }
  // Use one object per text: the pending bytes and the Cyrillic flag are not reset between calls.
  // With windows-1251, "Рџ" gives D0 9F, a valid П, and the scan goes on. The ordinary word "Риск"
  // gives D0 E8, and E8 cannot follow D0, so it fails at its second letter.
  bool operator()(std::string_view utf8) {
    if (!latin1_ && !conv_) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c = 0;
      U8_NEXT(p, i, n, c);
      if (c < 0) c = 0xFFFD;  // what the UTF-16 copy holds for an invalid byte
      int b = byte_of(c);
      if (b < 0 || !feed(static_cast<uint8_t>(b))) return false;
    }
    // Pending bytes mean that the text ended inside a sequence. The Cyrillic flag keeps out plain
    // ASCII, which would pass as valid UTF-8 although there is nothing to repair.
    return pending_len_ == 0 && cyrillic_;
  }

 private:
  // The code page's byte for c, -1 when it has none.
  int byte_of(UChar32 c) {
    if (c < 0x80) return c;
    if (latin1_) return c <= 0xFF ? c : -1;
    UChar u[2];
    // A code point above U+FFFF takes two UTF-16 units, hence the small buffer in front of the
    // converter.
    int32_t ul = 0;
    UBool bad = false;
    U16_APPEND(u, ul, 2, c, bad);
    if (bad) return -1;
    char out[8];
    UErrorCode err = U_ZERO_ERROR;
    // The converter is shared by all characters of the text, so state left from the previous one
    // is cleared before the next is converted.
    ucnv_resetFromUnicode(conv_.get());
    int32_t len = ucnv_fromUChars(conv_.get(), out, sizeof out, u, ul, &err);
    if (U_FAILURE(err) || len != 1) return -1;
    return static_cast<uint8_t>(out[0]);
  }
  // One output byte into the UTF-8 check; false once the bytes cannot be valid UTF-8.
  bool feed(uint8_t b) {
    if (pending_len_ == 0) {
      if (b < 0x80) return true;
      // A byte that cannot start a sequence has a trail count of 0, so `need` becomes 1 and the
      // byte is refused. The upper bound of 4 also keeps the writes inside pending_.
      int need = U8_COUNT_TRAIL_BYTES(b) + 1;
      if (need < 2 || need > 4) return false;
      need_ = need;
    } else if (!U8_IS_TRAIL(b)) {
      return false;
    }
    pending_[pending_len_++] = b;
    if (pending_len_ < need_) return true;
    int32_t j = 0;
    UChar32 c = 0;
    // Right lead and trail bytes are not enough: decoding the finished sequence also refuses
    // overlong forms and surrogates.
    U8_NEXT(pending_, j, pending_len_, c);
    const bool ok = c >= 0 && j == pending_len_;
    pending_len_ = 0;
    if (!ok) return false;
    // The same letters as in has_cyrillic: А to я, Ё and ё. The two tests must agree, because
    // _normalize_ai_user_text applies one after the other.
    if ((c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451) cyrillic_ = true;
    return true;
  }

  bool latin1_;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv_{nullptr, ucnv_close};
  uint8_t pending_[4] = {};
  int32_t pending_len_ = 0;
  int32_t need_ = 0;
  bool cyrillic_ = false;
};

bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < static_cast<int32_t>(s.size())) {
    UChar32 c = 0;
    U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
  }
  return true;
}
bool has_cyrillic(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int len = 1;
    UChar32 c = cp_at(s, i, &len);
    if ((c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451) return true;
    // Advances by at least one byte, so the loop ends on broken input too.
    i += static_cast<std::size_t>(std::max(len, 1));
  }
  return false;
}

// A trailing run of a line break and "JSON", "JSON:", "```" or "```json" markers (any case),
// removed; the result trimmed. Without such a tail the text is returned trimmed.
// Drops trailing "json" / "```json" markers that start a line; `s` is trimmed. ASCII markers: an
// ASCII-lowered tail compare equals a compare against the lowered text.
void strip_marker_tail_in_place(std::string& s) {
  // `m` must be in lower case, since only the text's side of the comparison is lowered.
  auto tail_is = [&](std::size_t end, std::string_view m) {
    if (end < m.size()) return false;
    for (std::size_t i = 0; i < m.size(); ++i) {
      char c = s[end - m.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != m[i]) return false;
    }
    return true;
  };
  std::size_t end = s.size();
  // The place to cut at: the line break in front of the earliest marker found so far. It stays
  // empty when the markers do not start a line, so a sentence that ends in "see json" keeps its
  // last word.
  std::optional<std::size_t> cut;
  static const std::array<std::string_view, 4> markers = {"```json", "```", "json:", "json"};
  while (true) {
    while (end > 0 && is_ws(s[end - 1])) --end;
    bool found = false;
    for (auto m : markers) {
      if (tail_is(end, m)) {
        end -= m.size();
        found = true;
        break;
      }
    }
    if (!found) break;
    // For "Hi" with the lines "```json" and "```" below it, the first round cuts before "```", the
    // second before "```json", and the third finds no marker in "Hi". A text that is only "json"
    // has no break before it and is left whole, a case that _extract_ai_human_answer_text handles.
    if (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) cut = end - 1;
  }
  if (!cut) return;
  std::size_t c = *cut;
  if (c > 0 && s[c] == '\n' && s[c - 1] == '\r') --c;
  s = text::trim(std::string_view(s).substr(0, c));
}
std::string strip_marker_tail(std::string_view in) {
  std::string s = text::trim(in);
  strip_marker_tail_in_place(s);
  return s;
}

// ---- provider nodes ----------------------------------------------------------------------------
const Json& member(const Json& obj, const char* key) {
  // Static, so that a reference to it can be returned. Callers can look up a key in a value that
  // is not an object, or lacks the key, and get null without testing first.
  static const Json null_value = nullptr;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}
std::string value_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // Compact output for numbers, arrays and objects. The replace handler puts a substitute for
  // invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string lower_trim(const Json& v) { return text::to_lower(text::trim(value_text(v))); }
// The order of the keys is their priority. A blank value is passed over in the same way as an
// absent one.
std::string first_text(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = text::trim(value_text(member(obj, k)));
    if (!t.empty()) return t;
  }
  return "";
}

// Decides whether a field counts as filled: null, false, 0, the empty string and empty containers
// do not. With "error": false or "error": "" a provider node is therefore not in error.
bool set_value(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() != 0.0;
  return !v.empty();
}

// ---- number patterns -----------------------------------------------------------------------------
// "0." and digits at i; returns the end or npos.
std::size_t match_zero_d(std::string_view s, std::size_t i) {
  // At least one digit has to follow the point, so "0." at the end of a sentence is no match,
  // while "0.65" returns the position after the 5.
  if (i + 2 >= s.size() + 0 || s[i] != '0' || s[i + 1] != '.') return std::string::npos;
  std::size_t j = i + 2;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j > i + 2 ? j : std::string::npos;
}
// Digits with optional decimals.
std::size_t match_number(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (j == i) return std::string::npos;
  // A point or comma belongs to the number only if a digit follows. In "5." the result ends after
  // the 5 and the full stop stays in the text.
  if (j + 1 < s.size() && (s[j] == '.' || s[j] == ',') && is_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  return j;
}
// A number, optionally a range "a - b".
std::size_t match_number_range(std::string_view s, std::size_t i) {
  // "10 - 20" is taken as a whole. When no number follows the dash, the result falls back to the
  // end of the first number, so the dash is not swallowed.
  std::size_t j = match_number(s, i);
  if (j == std::string::npos) return j;
  std::size_t k = j;
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
  if (k < s.size() && s[k] == '-') {
    ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    std::size_t m = match_number(s, k);
    if (m != std::string::npos) return m;
  }
  return j;
}
// Unlike skip_ws this does not cross a line break, so an amount and its currency have to stand on
// one line.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}
std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}
// Needs i <= s.size(), because substr throws beyond that. At exactly the end the piece is empty
// and a non-empty word does not match.
bool at(std::string_view s, std::size_t i, std::string_view w) { return s.substr(i, w.size()) == w; }

// A setting name, optionally in backticks; returns its end or npos.
std::size_t match_name(std::string_view low, std::size_t i, std::string_view name) {
  // The two backticks are independent: a closing one is taken even without an opening one. The
  // returned position is behind it, so the text copied from the lead keeps the formatting.
  bool tick = i < low.size() && low[i] == '`';
  std::size_t j = i + (tick ? 1 : 0);
  if (!at(low, j, name)) return std::string::npos;
  j += name.size();
  if (j < low.size() && low[j] == '`') ++j;
  return j;
}

// One rewrite: a lead (matched by `lead`, returning the position after the setting name), the
// shortest stretch without the stop characters, then the tail (matched by `tail`, returning its
// end). Every match becomes lead + replacement.
template <class Lead, class Tail>
std::string rewrite(const std::string& s, std::string_view first_word, const char* stops, Lead lead, Tail tail,
                    std::string_view replacement) {
  // Matching runs on the lowered copy and copying on `s` with the same offsets, so the kept text
  // retains its original case.
  const std::string low = lower_keep(s);
  // Most texts lack the word, and this avoids building a new string for them.
  if (low.find(first_word) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + replacement.size());
  std::size_t copied = 0, pos = 0;
  while (true) {
    std::size_t p = low.find(first_word, pos);
    if (p == std::string::npos) break;
    std::size_t name_end = lead(low, p);
    std::size_t match_end = std::string::npos, lead_end = 0;
    if (name_end != std::string::npos) {
      // Tries the tail at each byte from the name onwards, so the first hit gives the shortest
      // stretch. The tail is tested before the stop characters, and these limit only the stretch:
      // a tail may itself contain a full stop, as "0.6" does.
      for (std::size_t e = name_end; e <= low.size(); ++e) {
        std::size_t t = tail(low, e);
        if (t != std::string::npos) {
          match_end = t;
          lead_end = e;
          break;
        }
        // strchr also finds the terminator of `stops`, so a zero byte in the text ends the stretch
        // as well.
        if (e == low.size() || std::strchr(stops, low[e])) break;
      }
    }
    if (match_end == std::string::npos) {
      // No match from this occurrence, so the search goes on one byte later. Nothing is copied
      // yet, and the skipped text goes out with the next match or at the end.
      pos = p + 1;
      continue;
    }
    // Keeps the lead and the stretch and drops only the tail. "Снизить prediction_threshold до
    // 0.6" matches its tail at "до", so everything before it is copied and the replacement stands
    // in for "до 0.6".
    out.append(s, copied, lead_end - copied);
    out += replacement;
    // Scanning resumes behind the tail in the source, so a replacement is never matched again.
    copied = pos = match_end;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

// "(" blanks "например" ... a 0.d ... ")"
std::size_t tail_paren_example(std::string_view low, std::size_t e) {
  if (e >= low.size() || low[e] != '(') return std::string::npos;
  std::size_t j = skip_ws(low, e + 1);
  if (!at(low, j, "например")) return std::string::npos;
  // The first closing parenthesis bounds the search. A decimal after it does not count, and
  // without a parenthesis there is no match at all.
  std::size_t close = low.find(')', j);
  if (close == std::string::npos) return std::string::npos;
  for (std::size_t k = j; k < close; ++k)
    if (match_zero_d(low, k) != std::string::npos && match_zero_d(low, k) <= close) return close + 1;
  return std::string::npos;
}

// Within 80 characters that are neither a full stop nor a line break, `pattern` matches at a
// word start; returns true when it does.
template <class Pattern>
bool within_80(std::string_view low, std::size_t from, Pattern pattern) {
  // The distance is counted in code points, so a Cyrillic letter counts once although it takes two
  // bytes. The pattern is tried before the stop test: at the 0 of "0.65" it matches before the
  // point could end the search.
  std::size_t i = from;
  for (int n = 0; n <= 80 && i <= low.size(); ++n) {
    if (word_start(low, i) && pattern(low, i)) return true;
    if (i == low.size() || low[i] == '.' || low[i] == '\n') return false;
    int len = 1;
    cp_at(low, i, &len);
    i += static_cast<std::size_t>(std::max(len, 1));
  }
  return false;
}
// Each occurrence of one of the words (whole words); calls fn with its end.
template <class Fn>
bool any_word(std::string_view low, std::initializer_list<std::string_view> words, Fn fn) {
  // Stops at the first occurrence for which fn returns true; otherwise every occurrence of every
  // word is tried. fn can thus hold the whole condition on what follows the word.
  for (auto w : words) {
    std::size_t pos = 0;
    while ((pos = low.find(w, pos)) != std::string_view::npos) {
      std::size_t end = pos + w.size();
      if (word_start(low, pos) && word_end(low, end) && fn(end)) return true;
      pos += 1;
    }
  }
  return false;
}

// ---- JSON tail ------------------------------------------------------------------------------------
bool has_any_key(const Json& v, std::initializer_list<const char*> keys) {
  // One of the keys is enough, whatever its value. Anything but an object has none.
  if (!v.is_object()) return false;
  for (const char* k : keys)
    if (v.contains(k)) return true;
  return false;
}
bool universe_obj(const Json& v) { return has_any_key(v, {"main", "caution", "exclude", "per_symbol", "risk_profile"}); }
bool service_obj(const Json& v) {
  return has_any_key(v, {"code", "action", "reason", "result", "decision", "confidence", "reason_code"});
}
// An object that parses but has none of the known keys is refused, so braces in ordinary prose are
// not split off as data.
std::optional<Json> parse_object(std::string_view s) {
  auto j = try_parse_json(s);
  if (j && j->is_object() && (universe_obj(*j) || service_obj(*j))) return j;
  return std::nullopt;
}

// The "{" that matches the "}" at `close`, reading JSON strings backwards; npos when none.
std::size_t matching_open(std::string_view s, std::size_t close) {
  int depth = 0;
  bool in_string = false;
  // Starts on the closing brace itself, which raises the depth to 1. The opening brace that brings
  // it back to 0 is the match. The decrement sits in the condition so that the unsigned index can
  // reach 0 without wrapping.
  for (std::size_t i = close + 1; i-- > 0;) {
    char c = s[i];
    if (c == '"') {
      // A quote preceded by an odd number of backslashes is escaped and does not end the string.
      // Braces inside strings are ignored, so the value "}" does not upset the depth.
      std::size_t bs = 0;
      while (bs < i && s[i - 1 - bs] == '\\') ++bs;
      if (bs % 2 == 0) in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '}') ++depth;
    else if (c == '{' && --depth == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------
std::string _beautify_ai_markdown(std::string_view in) {
  // Carriage returns go first, so the code below has only "\n" to deal with as a line end.
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r') s += c;
  if (s.empty()) return "";

  auto render_text = [](std::string_view block) {
    // Escaping comes before the markup is turned into tags. Later it would destroy the tags added
    // here, and without it HTML from the answer would reach the output.
    std::vector<std::string> lines = split_lines(escape(block));
    for (auto& line : lines) {
      for (std::string_view hashes : {std::string_view("###"), std::string_view("##")}) {
        // Whitespace must follow the hashes, so "##tag" stays as text, and so does a line of
        // hashes and blanks with no title.
        if (line.rfind(hashes, 0) == 0 && line.size() > hashes.size() && is_ws(line[hashes.size()])) {
          std::size_t t = hashes.size();
          while (t < line.size() && is_ws(line[t])) ++t;
          if (t < line.size()) line = "<b>" + line.substr(t) + "</b>";
          break;
        }
      }
      // A line of three or more dashes and nothing else becomes a drawn rule.
      if (line.size() >= 3 && std::all_of(line.begin(), line.end(), [](char c) { return c == '-'; })) line = "────────";
      // **bold** within the line, shortest match.
      std::string outl;
      std::size_t i = 0;
      while (i < line.size()) {
        std::size_t open = line.find("**", i);
        if (open == std::string::npos) break;
        // Searching from open + 3 asks for at least one character between the marks, so "****"
        // gives no empty bold tag.
        std::size_t close = open + 3 <= line.size() ? line.find("**", open + 3) : std::string::npos;
        if (close == std::string::npos) {
          // Without a closing mark one asterisk is copied as text and the search moves one
          // character on, so an unpaired "**" stays visible.
          outl.append(line, i, open + 1 - i);
          i = open + 1;
          continue;
        }
        outl.append(line, i, open - i);
        outl += "<b>" + line.substr(open + 2, close - open - 2) + "</b>";
        i = close + 2;
      }
      outl.append(line, std::min(i, line.size()), std::string::npos);
      line = outl;
      if (line.rfind("- ", 0) == 0) line = "• " + line.substr(2);
    }
    std::string joined = join_lines(lines);
    joined = replace_all(joined, "\n\n", "<br><br>");
    return replace_all(joined, "\n", "<br>");
  };

  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = s.find("```", pos);
    if (open == std::string::npos) break;
    std::size_t j = open + 3;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '+' || s[j] == '-')) ++j;
    j = skip_ws(s, j);
    // A fence without a partner ends the loop with pos still in front of it, so the rest,
    // backticks included, goes out as ordinary text below.
    std::size_t close = s.find("```", j);
    if (close == std::string::npos) break;
    out += render_text(std::string_view(s).substr(pos, open - pos));
    std::string body = s.substr(j, close - j);
    while (!body.empty() && body.front() == '\n') body.erase(body.begin());
    while (!body.empty() && body.back() == '\n') body.pop_back();
    // Code is escaped but gets no other treatment: asterisks stay, and line ends stay line ends
    // because <pre> shows them.
    out += "<pre><code>" + escape(body) + "</code></pre>";
    pos = close + 3;
  }
  out += render_text(std::string_view(s).substr(pos));
  return text::trim(out);
}

std::string _ai_provider_label(std::string_view key) {
  std::string k = text::to_lower(text::trim(key));
  if (k == "openai") return "OpenAI";
  if (k == "gemini") return "Gemini";
  if (k == "cryptoquant") return "CryptoQuant";
  // An unknown key is shown as it is, trimmed and in lower case. Callers that build HTML have to
  // escape the result.
  return k.empty() ? "AI" : k;
}

std::vector<std::pair<std::string, Json>> _ai_provider_nodes(const Json& outputs) {
  return reply_provider_nodes(outputs);
}

std::string _ai_provider_state(const Json& node) {
  if (!node.is_object()) return "unknown";
  // A filled error or exception field wins over any status, so a node with "status": "ok" and an
  // error text counts as failed.
  if (set_value(member(node, "error")) || set_value(member(node, "exception"))) return "error";
  // The first field that is not blank decides. Its text is returned in lower case, so it can be
  // compared with the footer's list of good states.
  for (const char* k : {"status", "result", "decision"}) {
    std::string s = lower_trim(member(node, k));
    if (!s.empty()) return s;
  }
  return "unknown";
}

std::string _build_ai_response_footer_html(const Json* result) {
  if (!result || !result->is_object()) return "<i>Источник ответа: AI-модуль.</i>";
  // States in which the provider did answer. "reject" and "warn" belong here because a negative
  // verdict is an answer too.
  static const std::set<std::string> good = {"ok", "warn", "ready", "reject", "approve", "healthy", "success", "available"};
  std::vector<std::string> ok_labels, all_labels;
  for (const auto& [name, node] : _ai_provider_nodes(member(*result, "provider_outputs"))) {
    // Escaped before it is stored, so the joined list goes into the HTML without further
    // treatment. Policy, selected provider and model are escaped where they are used.
    std::string label = escape(_ai_provider_label(name));
    all_labels.push_back(label);
    if (good.count(_ai_provider_state(node))) ok_labels.push_back(label);
  }
  const Json& agg = member(*result, "aggregator");
  std::string selected = first_text(agg, {"selected_provider", "winner", "provider", "primary_provider"});
  std::string policy = first_text(agg, {"policy", "mode", "strategy"});
  std::string model = text::trim(value_text(member(*result, "model")));
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " + ") + s;
    return out;
  };
  std::vector<std::string> parts;
  // When no provider is in a good state, all of them are listed, so the footer still names who was
  // asked.
  const auto& shown = ok_labels.empty() ? all_labels : ok_labels;
  if (!shown.empty()) parts.push_back("Провайдеры: " + joined(shown));
  if (!policy.empty()) parts.push_back("Агрегация: " + escape(policy));
  if (!selected.empty()) parts.push_back("Итоговый ответ: " + escape(_ai_provider_label(selected)));
  if (!model.empty()) parts.push_back("model=<code>" + escape(model) + "</code>");
  if (parts.empty()) parts.push_back("Источник ответа: AI-модуль");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ". ") + p;
  return "<i>" + out + ".</i>";
}

std::string _build_ai_response_footer_html(const DialogAnswer* answer) {
  // The cast picks the JSON overload. A bare nullptr would fit both pointer overloads and be
  // ambiguous.
  if (!answer) return _build_ai_response_footer_html(static_cast<const Json*>(nullptr));
  Json j = answer->to_json();
  // Fills in only what to_json() left out; a key that it did write is kept, even when its value is
  // null.
  if (!j.contains("model")) j["model"] = answer->model ? Json(*answer->model) : Json(nullptr);
  if (!j.contains("provider_outputs")) j["provider_outputs"] = answer->provider_outputs;
  if (!j.contains("aggregator")) j["aggregator"] = answer->aggregator;
  return _build_ai_response_footer_html(&j);
}

namespace {
// Trims, upper-cases and removes duplicates while keeping the order of first appearance: " btc",
// "ETH", "BTC" gives BTC, ETH.
std::vector<std::string> clean_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : symbols) {
    std::string t = text::to_upper(text::trim(s));
    if (!t.empty() && seen.insert(t).second) out.push_back(t);
  }
  return out;
}
std::string symbol_list(const std::vector<std::string>& symbols, std::size_t limit, bool html) {
  auto syms = clean_symbols(symbols);
  if (syms.empty()) return html ? "—" : "нет";
  std::string out;
  std::size_t n = std::min(limit, syms.size());
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + (html ? "<code>" + escape(syms[i]) + "</code>" : syms[i]);
  // The remainder is counted after cleaning, so duplicates and blanks are not in it: five
  // different symbols with a limit of 2 end in " и ещё 3".
  if (syms.size() > n) out += " и ещё " + std::to_string(syms.size() - n);
  return out;
}
}  // namespace

std::string _format_ai_symbol_list_html(const std::vector<std::string>& symbols, std::size_t limit) {
  return symbol_list(symbols, limit, true);
}
std::string _format_ai_symbol_list_plain(const std::vector<std::string>& symbols, std::size_t limit) {
  return symbol_list(symbols, limit, false);
}

std::string _truncate_ai_context_text(std::string_view in, std::size_t maximum) {
  std::string t = text::trim(in);
  if (t.empty()) return "";
  // The pair has to be replaced before the single "\r", or each Windows line end would become two
  // line breaks.
  t = replace_all(replace_all(t, "\r\n", "\n"), "\r", "\n");
  if (text::utf8_length(t) <= maximum) return t;
  // Room for the cut mark, which is 9 characters long, plus a little reserve: a maximum of 100
  // keeps at most 88 characters of text. At 12 or less only the mark is left.
  std::size_t keep = maximum > 12 ? maximum - 12 : 0;
  return rstrip(text::utf8_slice(t, 0, keep)) + "\n...[cut]";
}

std::string _bound_ai_answer_text(std::string_view in) {
  // A text within the limit comes back untouched. Only a longer one is also trimmed and has its
  // line ends unified.
  if (text::utf8_length(in) <= AI_ANSWER_MAX_CHARS) return std::string(in);
  return _truncate_ai_context_text(in, AI_ANSWER_MAX_CHARS);
}

// ---------------------------------------------------------------------------------------------
// Trade-guard modes
// ---------------------------------------------------------------------------------------------
std::string _normalize_ai_trade_guard_mode(const Json& value) {
  std::string s = value.is_null() ? "" : lower_keep(text::trim(value_text(value)));
  // Null and blank both mean the default mode.
  if (s.empty()) return "advisory";
  static const std::set<std::string> advisory = {"advisory", "советник", "советчик", "рекомендации", "adv"};
  static const std::set<std::string> corrector = {"corrector", "корректор", "коррект", "corr", "hard"};
  static const std::set<std::string> strict = {"strict", "строгий", "строго", "str"};
  if (advisory.count(s)) return "advisory";
  if (corrector.count(s)) return "corrector";
  if (strict.count(s)) return "strict";
  // An unknown word is returned in lower case instead of being replaced by the default. The label
  // then shows it as the advisor, and the next mode after it is "advisory".
  return s;
}

std::string _ai_trade_guard_mode_label(const Json& mode, std::optional<std::string> language) {
  // An explicit language wins; without one the current interface language is used.
  const bool en = (language ? normalize_language(Json(*language)) : get_ui_language()) == "en";
  std::string m = _normalize_ai_trade_guard_mode(mode);
  if (m == "corrector") return en ? "Corrector" : "Корректор";
  if (m == "strict") return en ? "Strict" : "Строгий";
  return en ? "Advisor" : "Советчик";
}

std::string _next_ai_trade_guard_mode(const Json& mode) {
  // Cycles advisory, corrector, strict and back to advisory. The value is normalized first, so
  // aliases take part in the cycle.
  std::string m = _normalize_ai_trade_guard_mode(mode);
  if (m == "advisory") return "corrector";
  if (m == "corrector") return "strict";
  return "advisory";
}

// ---------------------------------------------------------------------------------------------
// Shortlist
// ---------------------------------------------------------------------------------------------
std::string _cleanup_human_part(std::string_view t) { return strip_marker_tail(t); }

std::pair<std::string, Json> _parse_ai_json_tail(std::string_view answer) {
  // Returns the prose and the object split off from the end. The second part is null when no known
  // object was found, and the first is then the text itself.
  std::string t = text::trim(answer);
  if (t.empty()) return {"", nullptr};

  // A fenced object at the very end.
  {
    std::size_t end = t.size();
    while (end > 0 && is_ws(t[end - 1])) --end;
    if (end >= 3 && t.compare(end - 3, 3, "```") == 0) {
      std::size_t obj_end = end - 3;
      while (obj_end > 0 && is_ws(t[obj_end - 1])) --obj_end;
      // The closing fence must come directly after "}", apart from whitespace. Otherwise the
      // fenced form is skipped and the search for a bare object below takes over.
      if (obj_end > 0 && t[obj_end - 1] == '}') {
        std::size_t close = obj_end - 1;
        const std::string low = lower_keep(t);
        std::size_t pos = 0;
        // Fences are looked at from the front, and those not followed by "{" are passed over, so a
        // code block earlier in the answer does not hide the one that holds the object.
        while ((pos = t.find("```", pos)) != std::string::npos && pos < close) {
          std::size_t j = pos + 3;
          // The optional language tag is read from the lowered copy, so "JSON" works too, and the
          // offset still fits `t`.
          if (at(low, j, "json")) j += 4;
          j = skip_ws(t, j);
          if (j < close && t[j] == '{') {
            if (auto obj = parse_object(std::string_view(t).substr(j, close + 1 - j)))
              return {_cleanup_human_part(std::string_view(t).substr(0, pos)), *obj};
            break;  // only the first opening fence is tried
          }
          pos += 1;
        }
      }
    }
  }

  // A bare object at the end: only the "{" that matches the last "}" can parse to the end.
  std::size_t last_open = t.rfind('{');
  std::size_t last_close = t.rfind('}');
  // Without a closing brace behind the last opening one there cannot be a complete object at the
  // end.
  if (last_open == std::string::npos || last_close == std::string::npos || last_close < last_open) return {t, nullptr};
  std::size_t open = matching_open(t, last_close);
  if (open != std::string::npos) {
    // The prose is what stands before the "{"; whatever follows the last "}" is not returned. The
    // prose is cleaned as well, so a "JSON:" line that announced the object disappears with it.
    if (auto obj = parse_object(text::trim(std::string_view(t).substr(open, last_close + 1 - open))))
      return {_cleanup_human_part(std::string_view(t).substr(0, open)), *obj};
  }
  return {_cleanup_human_part(t), nullptr};
}

namespace {
// Accepts the shapes in which a group may come: a list, an object keyed by name, or a single
// string. Blank entries do not count, so [""] is empty, and so is a bare number or boolean.
bool group_has_member(const Json& g) {
  if (g.is_array()) {
    for (const Json& item : g)
      if (!text::trim(value_text(item)).empty()) return true;
    return false;
  }
  if (g.is_object()) {
    for (auto it = g.begin(); it != g.end(); ++it)
      if (!text::trim(it.key()).empty()) return true;
    return false;
  }
  if (g.is_string()) return !text::trim(g.get<std::string>()).empty();
  return false;
}
}  // namespace

bool _looks_like_ai_shortlist_json(const Json& value) { return has_any_key(value, {"main", "caution", "exclude"}); }

bool _has_nonempty_ai_shortlist(const Json& value) {
  if (!_looks_like_ai_shortlist_json(value)) return false;
  // One filled group is enough; the other two may be absent or empty.
  for (const char* k : {"main", "caution", "exclude"})
    if (value.contains(k) && group_has_member(value[k])) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Answer quality
// ---------------------------------------------------------------------------------------------
std::string _normalize_ai_user_text(std::string_view value) {
  std::string t = text::trim(value);
  if (t.empty()) return "";
  // Built once, on the first call. Each message is paired with the form it takes when its UTF-8
  // bytes are read as windows-1251, so a garbled copy is recognised by a plain comparison.
  static const std::array<std::pair<const char*, std::string>, 2> known = [] {
    std::array<std::pair<const char*, std::string>, 2> out;
    const char* msgs[] = {"При обращении к AI произошла ошибка. Попробуйте позже.",
                          "AI не вернул ответ. Попробуйте ещё раз позже."};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {msgs[i], decode_cp1251(msgs[i])};
    return out;
  }();
  for (const auto& [msg, garbled] : known) {
    if (t == garbled) {
      t = msg;
      break;
    }
  }
  std::size_t markers = 0;
  // Russian letters in UTF-8 start with D0 or D1. Read as windows-1251 these bytes show as Р and
  // С, read as Latin-1 as Ð and Ñ, so garbled text has one such character for each Russian letter.
  for (std::string_view m : {"Р", "С", "Ð", "Ñ"}) {
    std::size_t pos = 0;
    while ((pos = t.find(m, pos)) != std::string::npos) {
      ++markers;
      pos += m.size();
    }
  }
  // Only a reason to try the repair: a long ordinary text can also contain six capital Р and С.
  // MisdecodeCheck then refuses it, and the text stays as it was.
  if (markers >= 6) {
    for (const char* cp : {"ISO-8859-1", "windows-1251"}) {
      if (!MisdecodeCheck(std::strcmp(cp, "ISO-8859-1") == 0)(t)) continue;
      auto bytes = encode_strict(t, cp);
      if (bytes && valid_utf8(*bytes) && has_cyrillic(*bytes)) {
        t = *bytes;
        break;
      }
    }
  }
  // Comes after the repair, so the tail is taken from the final text, which was trimmed at the
  // start as the function requires.
  strip_marker_tail_in_place(t);
  return t;
}

std::string _normalize_ai_user_value(const Json& value) {
  if (value.is_null()) return "";
  return _normalize_ai_user_text(std::string_view(value_text(value)));
}

std::string _extract_ai_human_answer_text(std::string_view answer) {
  std::string cleaned = _normalize_ai_user_text(answer);
  auto [human, obj] = _parse_ai_json_tail(cleaned);
  std::string h = text::trim(human);
  std::string hl = text::to_lower(h);
  // A text with nothing before the object but "JSON:" leaves that marker as its prose, because the
  // marker has no line break in front of it. It is not treated as an answer.
  if (!h.empty() && hl != "json" && hl != "json:") return h;
  // An object was found but no prose with it. The empty result keeps callers from showing raw JSON
  // as if it were the answer.
  if (!obj.is_null()) return "";
  return text::trim(cleaned);
}

std::string _sanitize_ai_recommendation_precision(std::string_view in, std::string_view kind) {
  std::string t = text::trim(in);
  if (t.empty()) return t;
  std::string k = text::to_lower(text::trim(kind));
  // Other kinds come back trimmed but otherwise unchanged. For these two, the rewrites below keep
  // the advice and the setting's name and take out the exact number.
  if (k != "stats" && k != "generic") return t;

  auto verb_name = [](std::string_view verb, std::string_view name) {
    return [verb, name](std::string_view low, std::size_t p) -> std::size_t {
      std::size_t j = p + verb.size();
      // At least one whitespace character must separate verb and name, and a line break counts as
      // one.
      std::size_t w = skip_ws(low, j);
      if (w == j) return std::string::npos;
      return match_name(low, w, name);
    };
  };
  // 1. lower prediction_threshold (например 0.x)
  t = rewrite(t, "снизить", ".\n:", verb_name("снизить", "prediction_threshold"), tail_paren_example,
              "(только как гипотезу для A/B БТ, без готового числа до накопления статистики)");
  // 2. lower prediction_threshold до 0.x [или 0.y]
  t = rewrite(
      t, "снизить", ".\n", verb_name("снизить", "prediction_threshold"),
      [](std::string_view low, std::size_t e) -> std::size_t {
        // The word-start test keeps "до" from matching at the end of a longer word.
        if (!word_start(low, e) || !at(low, e, "до")) return std::string::npos;
        std::size_t j = skip_ws(low, e + std::string_view("до").size());
        std::size_t n = match_zero_d(low, j);
        if (n == std::string::npos) return n;
        std::size_t k = skip_ws(low, n);
        if (at(low, k, "или")) {
          // The second number is optional. If "или" is followed by something else, the match ends
          // after the first number and "или" stays in the text.
          std::size_t m = match_zero_d(low, skip_ws(low, k + std::string_view("или").size()));
          if (m != std::string::npos) return m;
        }
        return n;
      },
      "без фиксации точного числа, только как гипотезу для A/B БТ");
  // 3. raise risk_amount до N USD
  t = rewrite(
      t, "увеличить", ".\n", verb_name("увеличить", "risk_amount"),
      [](std::string_view low, std::size_t e) -> std::size_t {
        if (!word_start(low, e) || !at(low, e, "до")) return std::string::npos;
        std::size_t j = skip_ws(low, e + std::string_view("до").size());
        std::size_t n = match_number_range(low, j);
        if (n == std::string::npos) return n;
        std::size_t u = skip_ws(low, n);
        // Without "usd" behind the number the tail does not match, so "до 3" is left alone, while
        // "до 10-20 USD" is replaced as a whole.
        return at(low, u, "usd") ? u + 3 : std::string::npos;
      },
      "после отдельной проверки на БТ/форварде и привязки к депозиту, без точного числа");
  // 4. switch to risk_mode: percent ... risk_percent: 0.x
  t = rewrite(
      t, "перейти", ".\n",
      [](std::string_view low, std::size_t p) -> std::size_t {
        std::size_t j = p + std::string_view("перейти").size();
        std::size_t w = skip_ws(low, j);
        if (w == j || !at(low, w, "на")) return std::string::npos;
        std::size_t k = w + std::string_view("на").size();
        std::size_t w2 = skip_ws(low, k);
        if (w2 == k) return std::string::npos;
        std::size_t n = match_name(low, w2, "risk_mode");
        if (n == std::string::npos) return n;
        // The colon is optional, so "risk_mode: percent" and "`risk_mode` percent" both match.
        if (n < low.size() && low[n] == ':') ++n;
        n = skip_ws(low, n);
        return at(low, n, "percent") ? n + 7 : std::string::npos;
      },
      [](std::string_view low, std::size_t e) -> std::size_t {
        // The tail takes in the setting's name together with its value, which is why the
        // replacement text begins with risk_percent again.
        std::size_t n = match_name(low, e, "risk_percent");
        if (n == std::string::npos) return n;
        if (n < low.size() && low[n] == ':') ++n;
        return match_zero_d(low, skip_ws(low, n));
      },
      "risk_percent только как отдельную гипотезу после привязки к депозиту и проверки на БТ");
  // 5. consider the hypothesis of lowering prediction_threshold (например 0.x)
  t = rewrite(
      t, "рассмотреть", ".\n:",
      [](std::string_view low, std::size_t p) -> std::size_t {
        std::size_t j = p;
        // The words must follow in exactly this order, each with whitespace after it. One that is
        // missing or different ends the attempt.
        for (std::string_view w : {"рассмотреть", "гипотезу", "о", "снижении"}) {
          if (!at(low, j, w)) return std::string::npos;
          j += w.size();
          std::size_t k = skip_ws(low, j);
          if (k == j) return std::string::npos;
          j = k;
        }
        return match_name(low, j, "prediction_threshold");
      },
      tail_paren_example, "(без точного числа, только как гипотезу для A/B БТ)");
  return t;
}

namespace {
bool risky_in_cleaned(const std::string& cleaned);
}  // namespace

// Cleans the text and passes it on. use_local calls the inner function directly, because it has
// already cleaned the answer.
bool _contains_risky_precise_config_changes(std::string_view in) { return risky_in_cleaned(_normalize_ai_user_text(in)); }

namespace {
bool risky_in_cleaned(const std::string& cleaned) {
  if (cleaned.empty()) return false;
  const std::string low = lower_keep(cleaned);
  auto zero_d = [](std::string_view s, std::size_t i) { return match_zero_d(s, i) != std::string::npos; };
  auto usd_amount = [](std::string_view s, std::size_t i) {
    std::size_t n = match_number_range(s, i);
    if (n == std::string::npos) return false;
    std::size_t u = skip_blanks(s, n);
    // The currency must be a whole word: "25 usd" counts, "25 usdt" does not.
    return at(s, u, "usd") && word_end(s, u + 3);
  };
  // For the threshold and the percentage only a decimal starting with "0." counts as an exact
  // value here; other numbers are caught by the verb rule at the end.
  if (any_word(low, {"prediction_threshold", "predict_threshold", "predictionthreshold", "predictthreshold"},
               [&](std::size_t end) { return within_80(low, end, zero_d); }))
    return true;
  if (any_word(low, {"risk_amount"}, [&](std::size_t end) { return within_80(low, end, usd_amount); })) return true;
  if (any_word(low, {"risk_percent"}, [&](std::size_t end) { return within_80(low, end, zero_d); })) return true;
  // Any digit will do here, without a word boundary before it. The same limit of 80 characters and
  // the same stops apply as in within_80.
  auto digit_next = [](std::string_view s, std::size_t from) {
    std::size_t i = from;
    for (int n = 0; n <= 80 && i < s.size(); ++n) {
      if (is_digit(s[i])) return true;
      if (s[i] == '.' || s[i] == '\n') return false;
      int len = 1;
      cp_at(s, i, &len);
      i += static_cast<std::size_t>(std::max(len, 1));
    }
    return false;
  };
  // A verb of change, then a setting within 80 characters, then a digit within another 80, all
  // without a full stop or line break between. "снизить risk_percent до 1" is found here, though
  // the rule above wants 0.x.
  return any_word(low, {"увеличить", "снизить", "поднять", "опустить", "уменьшить"}, [&](std::size_t end) {
    std::size_t i = end;
    for (int n = 0; n <= 80 && i <= low.size(); ++n) {
      for (std::string_view name : {"risk_amount", "prediction_threshold", "risk_percent"})
        if (word_start(low, i) && at(low, i, name) && word_end(low, i + name.size()) && digit_next(low, i + name.size()))
          return true;
      if (i == low.size() || low[i] == '.' || low[i] == '\n') return false;
      int len = 1;
      cp_at(low, i, &len);
      i += static_cast<std::size_t>(std::max(len, 1));
    }
    return false;
  });
}

// Turns each run of whitespace into one space. The space is written only when another character
// follows, so there is none at either end.
std::string compact_of(const std::string& cleaned) {
  std::string out;
  out.reserve(cleaned.size());
  bool space = false;
  for (char c : cleaned) {
    if (is_ws(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}
std::string last_line_of(const std::string& cleaned) {
  std::size_t nl = cleaned.find_last_of("\n\r");
  return text::trim(nl == std::string::npos ? cleaned : cleaned.substr(nl + 1));
}
// ICU's full lower case of the whole text, built word by word: nothing in the case rules looks
// across a space. Words of ASCII and basic Cyrillic letters map letter by letter without ICU
// (not so in the Turkish, Azeri and Lithuanian rules: those take ICU for everything).
std::string unicode_lower(const std::string& s) {
  // Determined once, on the first call; a later change of the default locale is not noticed. ICU's
  // toLower() below uses that default locale, so the shortcut must give the same result as its
  // rules.
  static const bool plain_locale = [] {
    const std::string_view lang = icu::Locale::getDefault().getLanguage();
    return lang != "tr" && lang != "az" && lang != "lt";
  }();
  auto icu_lower = [](std::string_view part, std::string& out) {
    icu::UnicodeString us = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
    us.toLower();
    us.toUTF8String(out);
  };
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 16);
  if (!plain_locale) {
    icu_lower(s, out);
    return out;
  }
  const std::string_view all(s);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find(' ', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view word = all.substr(start, end - start);
    bool plain = true;
    for (std::size_t i = 0; i < word.size() && plain;) {
      const auto c = static_cast<unsigned char>(word[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      // A word that ends inside a pair gets 0 here, which fits none of the ranges, so it goes to
      // ICU.
      const auto d = i + 1 < word.size() ? static_cast<unsigned char>(word[i + 1]) : 0;
      // D0 90 to D0 BF is А to п and D1 80 to D1 8F is р to я; Ё and ё lie apart at D0 81 and D1
      // 91. These are the letters lower_keep_from handles or may leave alone, and the two must
      // stay in step.
      plain = (c == 0xD0 && ((d >= 0x90 && d <= 0xBF) || d == 0x81)) || (c == 0xD1 && ((d >= 0x80 && d <= 0x8F) || d == 0x91));
      i += 2;
    }
    if (plain) {
      const std::size_t from = out.size();
      out += word;
      lower_keep_from(out, from);
    } else {
      icu_lower(word, out);
    }
    if (end < all.size()) out += ' ';
    start = end + 1;
  }
  return out;
}
}  // namespace

namespace {
bool truncated_in_cleaned(const std::string& cleaned, const std::string& compact);
}  // namespace

bool _looks_like_truncated_ai_fragment(std::string_view in) {
  std::string cleaned = _normalize_ai_user_text(in);
  return truncated_in_cleaned(cleaned, compact_of(cleaned));
}

namespace {
bool truncated_in_cleaned(const std::string& cleaned, const std::string& compact) {
  if (compact.empty()) return false;
  UChar32 first = cp_at(compact, 0);
  // A long text that begins with a small letter is taken to have lost its start. Shorter ones may
  // be a deliberate brief reply and pass this test.
  if (text::utf8_length(compact) >= 80 && u_islower(first)) return true;
  // Only the opening words are tested below.
  const std::string low = lower_keep(std::string_view(compact).substr(0, 64));
  // An opening conjunction points to a sentence before it that is no longer there. The word-end
  // test lets through words that only begin with the same letters.
  for (std::string_view w : {"и", "но", "или", "а", "также", "начала", "поэтому"})
    if (at(low, 0, w) && word_end(low, w.size())) return true;
  if (at(low, 0, "при этом") && word_end(low, std::string_view("при этом").size())) return true;
  const std::size_t te = std::string_view("т").size();
  // The single letter "т" followed by the word "только" counts as well. Asking for whitespace
  // after it keeps out words that merely begin with that letter.
  if (at(low, 0, "т") && low.size() > te && is_ws(low[te])) {
    std::size_t j = skip_ws(low, te);
    if (at(low, j, "только") && word_end(low, j + std::string_view("только").size())) return true;
  }
  // An odd number of "**" means that a bold mark was opened and not closed: "**Risk** and **sto"
  // has three.
  std::size_t pairs = 0;
  for (std::size_t pos = 0; (pos = compact.find("**", pos)) != std::string::npos; pos += 2) ++pairs;
  if (pairs % 2 == 1) return true;
  static const std::array<std::string_view, 10> enders = {":", ";", "-", "—", "(", "[", "{", "/", "|", "*"};
  for (auto e : enders)
    if (compact.size() >= e.size() && compact.compare(compact.size() - e.size(), e.size(), e) == 0) return true;
  UChar32 last = cp_before(compact, compact.size());
  // True when the text ends in a letter, digit or underscore, so without closing punctuation. By
  // itself that is no proof of a cut, and the tests below need a second sign.
  bool wordy = (last < 128 && (std::isalnum(static_cast<int>(last)) || last == '_')) || (last >= 0x410 && last <= 0x44F);
  if (wordy) {
    std::string line = last_line_of(cleaned);
    // A last line of at most 24 characters in an answer of 220 or more looks like a line broken
    // off in the middle.
    if (text::utf8_length(line) <= 24 && text::utf8_length(compact) >= 220) return true;
    std::string ll = lower_keep(line);
    // These words tend to be followed by more. The word-start test is needed for the short ones:
    // "html" ends in "ml" but is not that word.
    for (std::string_view w : {"trade", "guard", "risk", "filter", "entry", "signal", "trend", "ml"})
      if (ll.size() >= w.size() && ll.compare(ll.size() - w.size(), w.size(), w) == 0 &&
          word_start(ll, ll.size() - w.size()))
        return true;
  }
  return false;
}

// What an AI answer must satisfy to be shown. Markers come in groups, one per expected section
// with its wording in each language. Topic and context each need one hit. All words must be in
// lower case, because they are searched in the lowered text.
struct Gate {
  bool risky;
  std::size_t min_chars, min_lines;
  std::vector<std::vector<const char*>> markers;
  std::vector<const char*> topic;
  std::vector<const char*> context;  // empty: not tested
  std::size_t min_hits = 4;          // marker groups that must occur
};

// True means that the answer is rejected and the local text should be used. Any single failed test
// is enough, and an empty answer fails at once.
bool use_local(std::string_view answer, const Gate& g) {
  std::string cleaned = _normalize_ai_user_text(answer);
  if (cleaned.empty()) return true;
  if (g.risky && risky_in_cleaned(cleaned)) return true;
  const std::string compact = compact_of(cleaned);
  if (truncated_in_cleaned(cleaned, compact)) return true;
  // Measured on the compact text, so runs of blanks and empty lines do not help to reach the
  // minimum.
  if (text::utf8_length(compact) < g.min_chars) return true;
  std::size_t lines = 0;
  const std::string_view all(cleaned);
  for (std::size_t start = 0; start <= all.size();) {
    // "\r\n" is split twice, but the empty piece between the two is not counted, so the number of
    // lines does not depend on the kind of line end.
    std::size_t end = all.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = all.size();
    if (!text::trim(all.substr(start, end - start)).empty()) ++lines;
    start = end + 1;
  }
  if (lines < g.min_lines) return true;
  // Lowering the whole text is costly and comes after the tests on size. The collapsed whitespace
  // also lets a marker of several words match across a line break.
  const std::string low = unicode_lower(compact);
  auto has = [&](const char* w) { return low.find(w) != std::string::npos; };
  std::size_t hit = 0;
  for (const auto& group : g.markers)
    if (std::any_of(group.begin(), group.end(), has)) ++hit;
  if (hit < g.min_hits) return true;
  if (std::none_of(g.topic.begin(), g.topic.end(), has)) return true;
  if (!g.context.empty() && std::none_of(g.context.begin(), g.context.end(), has)) return true;
  return false;
}

// Several entries are word stems, which match any ending: "ликвид" finds both "ликвидность" and
// "ликвидации".
const std::vector<const char*> kContextWords = {"стакан",   "orderbook",   "ликвид",     "market snapshot",
                                                "on-chain", "ончейн",      "derivatives", "дериватив"};
}  // namespace

bool _should_use_local_stats_fallback(std::string_view answer) {
  // min_hits keeps its default, so four of the five sections are enough. Exact values for risk
  // settings reject the answer here.
  static const Gate g{true,
                      2400,
                      14,
                      {{"краткий вывод", "short conclusion"},
                       {"что видно по качеству исполнения", "what is visible in execution quality"},
                       {"какие монеты", "which coins"},
                       {"какие параметры риска", "which risk parameters"},
                       {"практический план", "practical plan"}},
                      {"risk_amount", "trade guard", "ml filter", "стоп", "проскаль", "stop", "slippage"},
                      kContextWords};
  return use_local(answer, g);
}

bool _should_use_local_generic_fallback(std::string_view answer) {
  // The same limits as for statistics, with sections on configuration, statistics and market.
  static const Gate g{true,
                      2400,
                      14,
                      {{"краткий вывод", "short conclusion"},
                       {"что видно по боту/конфигу", "what is visible in the bot/config"},
                       {"что видно по статистике", "what is visible in the statistics"},
                       {"что видно по рынку", "what is visible in the market"},
                       {"что рекомендовано", "what is recommended"}},
                      {"trade guard", "ml", "риск", "рынок", "статист", "risk", "market", "statistic"},
                      kContextWords};
  return use_local(answer, g);
}

bool _should_use_local_bt_fallback(std::string_view answer) {
  // Precise numbers are allowed here and no market context is asked for. The space in "pf " asks
  // for something after the name, as in "pf 1.4".
  static const Gate g{false,
                      1800,
                      10,
                      {{"краткий вывод", "short conclusion"},
                       {"символы", "symbols"},
                       {"метрики", "metrics"},
                       {"что пересмотреть", "what to review"},
                       {"нужен дополнительный бт", "additional bt is needed", "more backtests are needed"}},
                      {"avg_pf", "winrate", "trades", "runs", "pnl", "pf "},
                      {}};
  return use_local(answer, g);
}

bool _should_use_local_symbol_fallback(std::string_view answer) {
  // All six sections are required, since min_hits is 6. Both word lists must have a hit: one for
  // order book or on-chain data, one for the market.
  static const Gate g{false,
                      1800,
                      10,
                      {{"краткий вывод", "short conclusion"},
                       {"что видно по боту/конфигу", "what is visible in the bot/config"},
                       {"что видно по live-статистике", "what is visible in live statistics"},
                       {"что видно по рынку", "what is visible in the market"},
                       {"основные риски", "main risks"},
                       {"итоговая рекомендация", "final recommendation"}},
                      {"стакан", "orderbook", "ликвид", "on-chain", "ончейн", "derivatives"},
                      {"рынку", "рынок", "market snapshot", "snapshot", "новост", "btc"},
                      6};
  return use_local(answer, g);
}

std::string _merge_ai_answer_with_local_fallback(std::string_view ai_text, std::string_view local_text,
                                                 std::string_view reason) {
  std::string local = text::trim(local_text);
  // The AI text is used only when there is no local one. Otherwise it is dropped altogether, and
  // the result is the reason, an empty line and the local text.
  if (local.empty()) return _normalize_ai_user_text(ai_text);
  return text::trim(reason) + "\n\n" + local;
}

std::string ai_html_line_breaks(std::string html) {
  for (const char* tag : {"<br />", "<br/>", "<br>"}) {
    // Each tag becomes a single character, so pos + 1 is the first position behind it. The
    // comparison is exact, so a tag in capitals is left in place.
    for (auto pos = html.find(tag); pos != std::string::npos; pos = html.find(tag, pos + 1))
      html.replace(pos, std::string_view(tag).size(), "\n");
  }
  return html;
}

}  // namespace qb
