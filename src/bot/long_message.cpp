/*
 * Cuts report pages into message-sized chunks and sends them one by one through a Telegram bot. An
 * HTML page is normalised, sanitised and then split with its open tags carried across the cuts, in
 * that order; other pages are packed by paragraph, then by line, then cut hard. The HTML steps
 * share one tokenizer that yields tags and text as views into the input. Limits count code points
 * while offsets count bytes, so cuts go through lm_advance. A chunk refused as a bad request falls
 * back to a sanitised retry if it was HTML, then to plain text.
 */
#include "bot/long_message.hpp"

#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

namespace qb::long_message {

namespace {

std::shared_ptr<spdlog::logger> lm_log() { return get_logger("telegram_bot.long_message"); }

// Entries must be lower case: lm_allowed compares exactly, and its callers lower the name first.
// Detection, sanitising and splitting all depend on this one list.
constexpr std::array<std::string_view, 12> LM_ALLOWED = {"b", "strong", "i", "em", "u", "ins",
                                                          "s", "strike", "del", "code", "pre", "a"};

bool lm_allowed(std::string_view name) {
  return std::find(LM_ALLOWED.begin(), LM_ALLOWED.end(), name) != LM_ALLOWED.end();
}
// The cast matters because std::isalnum is undefined for negative values, which bytes of non-ASCII
// text have where char is signed.
bool lm_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool lm_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\v' || c == '\r'; }

// Code points in s (a continuation byte does not start one).
std::size_t lm_cps(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 singles them out. "é" is C3
  // A9: the first byte counts, the second does not, giving 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset after `n` code points of s (s.size() when it has fewer).
std::size_t lm_advance(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    // Steps over one lead byte, then over its continuation bytes, so the result falls between
    // characters. For "éa" and n = 1 it is 2, not 1.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// Tokens: tag tokens "<...>" (at least one character between) and the text between them.
struct LmToken {
  bool tag;
  // A view into the scanned string, which must outlive the token.
  std::string_view text;
};

// Calls f(token) for each token in order, without storing them.
template <class F>
void lm_each_token(std::string_view s, F&& f) {
  // Start of the text not yet passed on. For "a<b>c" the calls are text "a", tag "<b>", text "c";
  // empty stretches of text are not reported.
  std::size_t text_start = 0;
  std::size_t next_gt = 0;
  bool no_more_gt = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<' || no_more_gt) {
      ++i;
      continue;
    }
    if (next_gt <= i) {
      next_gt = s.find('>', i + 1);
      if (next_gt == std::string_view::npos) {
        // No '>' is left, so no later '<' can open a tag: the remainder is text, and searching
        // again for each '<' would only cost time.
        no_more_gt = true;
        continue;
      }
    }
    if (next_gt == i + 1) {  // "<>" is text
      ++i;
      continue;
    }
    if (i > text_start) f(LmToken{false, s.substr(text_start, i - text_start)});
    // A tag runs to the first '>' after its '<', even when that '>' stands inside a quoted
    // attribute.
    f(LmToken{true, s.substr(i, next_gt - i + 1)});
    i = next_gt + 1;
    text_start = i;
  }
  if (text_start < s.size()) f(LmToken{false, s.substr(text_start)});
}

std::vector<LmToken> lm_tokens(std::string_view s) {
  std::vector<LmToken> out;
  // Each '<' yields at most one tag and one text before it, plus one trailing text, so this bound
  // avoids reallocation.
  out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '<')) * 2 + 1);
  lm_each_token(s, [&](const LmToken& t) { out.push_back(t); });
  return out;
}

// "</ name >": the lower-cased name, else nullopt.
std::optional<std::string> lm_closing_name(std::string_view t) {
  // "</b>" is the shortest closing tag, hence the minimum of four bytes.
  if (t.size() < 4 || t[0] != '<' || t[1] != '/') return std::nullopt;
  std::size_t i = 2;
  while (i < t.size() && lm_blank(t[i])) ++i;
  const std::size_t b = i;
  while (i < t.size() && lm_alnum(t[i])) ++i;
  if (i == b) return std::nullopt;
  std::string name = text::to_lower(t.substr(b, i - b));
  while (i < t.size() && lm_blank(t[i])) ++i;
  // Only blanks may stand between the name and the final '>': "</b >" gives "b", "</b x>" gives
  // nullopt.
  if (i != t.size() - 1) return std::nullopt;
  return name;
}

// "< name ...>": the lower-cased name, else nullopt.
std::optional<std::string> lm_opening_name(std::string_view t) {
  if (t.size() < 3 || t[0] != '<') return std::nullopt;
  std::size_t i = 1;
  while (i < t.size() && lm_blank(t[i])) ++i;
  const std::size_t b = i;
  while (i < t.size() && lm_alnum(t[i])) ++i;
  if (i == b) return std::nullopt;
  // The name ends at the first character that is not alphanumeric, so "<br/>" reads as "br" and
  // "<tg-spoiler>" as "tg". A closing tag gives nullopt because '/' cannot start a name.
  return text::to_lower(t.substr(b, i - b));
}

// Length of the entity starting at s[i] == '&' (0 when none starts there).
std::size_t lm_entity_len(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  // An entity, including its '&' and ';', may take at most 40 bytes; this keeps the scan short
  // when a stray '&' is followed by a long word.
  const std::size_t cap = std::min(s.size(), i + 40);
  if (j < cap && s[j] == '#') {
    ++j;
    bool hex = false;
    if (j < cap && (s[j] == 'x' || s[j] == 'X')) {
      hex = true;
      ++j;
    }
    const std::size_t d = j;
    while (j < cap && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j]))))
      ++j;
    // At least one digit and the ';' are required: "&#38;" gives 5, "&#;" gives 0.
    if (j == d || j >= cap || s[j] != ';') return 0;
    return j - i + 1;
  }
  if (j >= cap || !std::isalpha(static_cast<unsigned char>(s[j]))) return 0;
  ++j;
  const std::size_t d = j;
  while (j < cap && lm_alnum(s[j])) ++j;
  // A named entity needs a letter and at least one more alphanumeric, so "&lt;" gives 4 and "&a;"
  // gives 0. Only the shape is checked; the name is not looked up.
  if (j == d || j >= cap || s[j] != ';') return 0;
  return j - i + 1;
}

void lm_escape_text(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') {
      // Entities already present are copied as they are, otherwise "&amp;" would turn into
      // "&amp;amp;". A bare '&' is escaped: "AT&T" becomes "AT&amp;T".
      const std::size_t n = lm_entity_len(s, i);
      if (n) {
        out.append(s.substr(i, n));
        i += n - 1;
      } else {
        out += "&amp;";
      }
    } else {
      out += c;
    }
  }
}

// The first `href = "…"` (`quote` quoted) of a tag whose name is not glued to a word character,
// ':' or '-' before it.
std::optional<std::string> lm_href_quoted(std::string_view tag, char quote) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto glued = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
  };
  for (std::size_t p = 0; p + 4 <= tag.size(); ++p) {
    // The check on the preceding character keeps "data-href" from being taken for "href".
    if (!text::starts_with_ci(tag.substr(p), "href") || (p > 0 && glued(tag[p - 1]))) continue;
    std::size_t j = p + 4;
    while (j < tag.size() && space(tag[j])) ++j;
    if (j >= tag.size() || tag[j] != '=') continue;
    ++j;
    while (j < tag.size() && space(tag[j])) ++j;
    if (j >= tag.size() || tag[j] != quote) continue;
    const std::size_t end = tag.find(quote, j + 1);
    if (end == std::string_view::npos) continue;
    return std::string(tag.substr(j + 1, end - j - 1));
  }
  return std::nullopt;
}

std::optional<std::string> lm_href(std::string_view tag) {
  // The whole tag is searched for a double-quoted value before single quotes are tried. An
  // unquoted value is not found at all.
  if (auto v = lm_href_quoted(tag, '"')) return v;
  return lm_href_quoted(tag, '\'');
}

// Expects an already trimmed value, since the scheme must stand at its very start. Relative links
// and other schemes are rejected.
bool lm_valid_target(const std::string& href) {
  for (const char* scheme : {"http://", "https://", "tg://", "mailto:"})
    if (text::starts_with_ci(href, scheme)) return true;
  return false;
}

// "<br>", "<br/>", "<br />" (any case) of `tag` at s[i]; its length, else 0.
std::size_t lm_void_tag(std::string_view s, std::size_t i, std::string_view tag) {
  // No blank is accepted between '<' and the name. After it come optional blanks, an optional '/'
  // and '>': "<br />" gives 6, while "<brx>" gives 0.
  if (i + 1 + tag.size() > s.size() || !text::starts_with_ci(s.substr(i + 1), tag)) return 0;
  std::size_t j = i + 1 + tag.size();
  while (j < s.size() && lm_blank(s[j])) ++j;
  if (j < s.size() && s[j] == '/') ++j;
  if (j < s.size() && s[j] == '>') return j - i + 1;
  return 0;
}

// The caller must pass a code point below 0x110000 that is not a surrogate; nothing is checked
// here. Example: 0xE9 takes the two-byte branch and gives C3 A9.
void lm_append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lm_join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view lm_strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// N separators give N + 1 pieces, so an empty string gives one empty piece. The separator must not
// be empty: it would match at the same place forever.
std::vector<std::string_view> lm_split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Packs whole lines into chunks appended to out. The limit must be at least 1. A line is counted
// with one extra for its newline: with a limit of 10, two lines of 4 make size 10 and stay
// together as 9 characters.
void lm_cut_by_lines(std::string_view para, std::size_t limit, std::vector<std::string>& out) {
  std::vector<std::string_view> piece;
  std::vector<std::string> owned;  // keeps the last hard-cut piece alive
  std::size_t size = 0;
  auto emit = [&] {
    if (!piece.empty()) out.push_back(lm_join(piece, "\n"));
    piece.clear();
    owned.clear();
    size = 0;
  };
  for (std::string_view line : lm_split(para, "\n")) {
    const std::size_t n = lm_cps(line);
    if (n > limit) {
      // Lines gathered earlier must go out before the pieces of this long line, or the order would
      // change.
      emit();
      auto parts = _chunk_text_for_tg(line, limit);
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) out.push_back(std::move(parts[k]));
      // The last piece stays open so that following lines can join it. emit() has just cleared
      // owned, so it holds a single string and growth cannot invalidate the view stored in piece.
      owned.push_back(std::move(parts.back()));
      piece.push_back(owned.back());
      size = lm_cps(owned.back());
      continue;
    }
    // The check for a non-empty piece lets a line of exactly the limit stand alone, although its
    // extra newline count exceeds the limit.
    if (size + n + 1 > limit && !piece.empty()) {
      // The piece still refers to owned text: materialise before clearing.
      out.push_back(lm_join(piece, "\n"));
      piece.clear();
      owned.clear();
      size = 0;
    }
    piece.push_back(line);
    size += n + 1;
  }
  emit();
}

// Matches case-sensitive prefixes anywhere in the text, so "<b" also fires on "<blah". A positive
// answer makes _split_for_tg return the text uncut.
bool lm_looks_html(std::string_view s) {
  for (std::string_view m : {"<b", "<i", "<u", "<pre", "<code", "<a ", "<br", "<hr", "<strong", "<em", "<blockquote", "<p"})
    if (s.find(m) != std::string_view::npos) return true;
  return false;
}

const char* lm_mode_name(ParseMode m) {
  switch (m) {
    case ParseMode::html: return "HTML";
    case ParseMode::markdown: return "Markdown";
    case ParseMode::markdown_v2: return "MarkdownV2";
    case ParseMode::none: break;
  }
  return nullptr;
}

// One message; a flood-control answer is waited out and the same text sent again.
asio::awaitable<void> lm_send(telegram::Bot& bot, const telegram::ChatId& chat_id, const std::string& text,
                              ParseMode mode, Clock& clock) {
  telegram::SendMessageOptions o;
  if (const char* name = lm_mode_name(mode)) o.parse_mode = name;
  o.disable_web_page_preview = true;
  // The first send is attempt 0, so a text is tried at most MAX_FLOOD_RETRIES + 1 = 4 times before
  // the flood error reaches the caller.
  for (int attempt = 0;; ++attempt) {
    // Carries the delay out of the handler, because co_await is not allowed inside a catch block.
    int wait_s = 0;
    try {
      co_await bot.send_message(chat_id, text, o);
      co_return;
    } catch (const telegram::RetryAfter& e) {
      if (attempt >= MAX_FLOOD_RETRIES) throw;
      // A missing or negative delay counts as 0, so the wait is at least one second.
      wait_s = std::max(0, e.retry_after().value_or(0));
      QB_LOG_WARNING(lm_log(), "[TG] flood control: waiting {} s before resending", wait_s + 1);
    }
    co_await clock.sleep(std::chrono::seconds(wait_s + 1));
  }
}

// The order is essential: "<br>" must become a newline before the sanitiser, which drops tags it
// does not list, and the splitter relies on the balanced, escaped output of the sanitiser.
std::vector<std::string> lm_html_chunks(std::string_view page) {
  return _split_html_preserving_tags(_sanitize_html_telegram(_normalize_html(page)), MAX_CHUNK);
}

}  // namespace

std::optional<ParseMode> normalize_parse_mode(const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  const std::string m = text::to_lower(text::trim(*mode));
  if (m == "html" || m == "htm") return ParseMode::html;
  if (m == "markdownv2" || m == "markdown_v2" || m == "mdv2") return ParseMode::markdown_v2;
  if (m == "markdown" || m == "md") return ParseMode::markdown;
  return std::nullopt;
}

bool page_has_html_tags(std::string_view page) {
  // Looks only for '<' or '</' directly followed by an allowed name; no '>' is needed. "a < b"
  // does not count because of the blank, nor does "<br>", whose name is not in the list.
  for (std::size_t i = page.find('<'); i != std::string_view::npos; i = page.find('<', i + 1)) {
    std::size_t j = i + 1;
    if (j < page.size() && page[j] == '/') ++j;
    std::size_t k = j;
    while (k < page.size() && std::isalpha(static_cast<unsigned char>(page[k]))) ++k;
    if (k == j) continue;
    // Word boundary after the name.
    if (k < page.size() && (lm_alnum(page[k]) || page[k] == '_')) continue;
    if (lm_allowed(text::to_lower(page.substr(j, k - j)))) return true;
  }
  return false;
}

std::string _normalize_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    // Dropping '\r' turns CRLF line ends into plain '\n', the only line break the splitters look
    // for.
    if (c == '\r' || c == '\0') continue;
    if (c == '<') {
      if (std::size_t n = lm_void_tag(html, i, "br")) {
        out += '\n';
        // The loop itself adds one more, so n - 1 lands just after the tag.
        i += n - 1;
        continue;
      }
      if (std::size_t n = lm_void_tag(html, i, "hr")) {
        out += "\n────────\n";
        i += n - 1;
        continue;
      }
    } else if (c == '&') {
      if (html.substr(i, 7) == "&#8212;") {
        out += "—";
        i += 6;
        continue;
      }
      if (html.substr(i, 7) == "&mdash;") {
        out += "—";
        i += 6;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string _sanitize_html_telegram(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  // Names of the tags written but not yet closed, innermost last. Every opening tag written to out
  // is pushed here, which is what lets the output end balanced.
  std::vector<std::string> stack;
  lm_each_token(html, [&](const LmToken& tok) {
    if (!tok.tag) {
      lm_escape_text(tok.text, out);
      return;
    }
    if (auto name = lm_closing_name(tok.text)) {
      auto it = std::find(stack.rbegin(), stack.rend(), *name);
      if (lm_allowed(*name) && it != stack.rend()) {
        // Number of tags that stay open below the match. For "<b><i>x</b>" the stack is b, i and
        // keep is 0, so "</i></b>" is written; a later "</i>" finds nothing open and is dropped.
        const std::size_t keep = static_cast<std::size_t>(stack.rend() - it) - 1;
        while (stack.size() > keep) {
          out += "</" + stack.back() + ">";
          stack.pop_back();
        }
      }
      return;
    }
    auto name = lm_opening_name(tok.text);
    // Only the tag goes; its text arrives as a separate token and is kept, so "<div>x</div>"
    // becomes "x".
    if (!name || !lm_allowed(*name)) return;
    if (*name != "a") {
      // Rebuilt from the name alone, which discards all attributes.
      out += "<" + *name + ">";
      stack.push_back(*name);
      return;
    }
    auto href = lm_href(tok.text);
    // A rejected link is not pushed, so its closing tag does not produce a stray "</a>"; the link
    // text remains.
    if (!href) return;
    const std::string target = text::trim(*href);
    if (!lm_valid_target(target)) return;
    out += "<a href=\"" + text::html_escape(target, true) + "\">";
    stack.push_back("a");
  });
  while (!stack.empty()) {
    out += "</" + stack.back() + ">";
    stack.pop_back();
  }
  return out;
}

std::vector<std::string> _split_html_preserving_tags(std::string_view html, std::size_t limit) {
  if (limit == 0) limit = 1;
  struct Open {
    std::string name;
    // The complete opening tag, kept so that a link is reopened in the next chunk with its href.
    std::string text;
  };
  std::vector<Open> stack;
  std::vector<std::string> chunks;
  std::string buf;
  std::size_t buf_len = 0;  // code points
  // Characters that suffix() would add now. Room for text is limit - buf_len - reserve, so the two
  // counters must change together with the stack.
  std::size_t reserve = 0;  // closing suffix length
  auto suffix = [&] {
    std::string s;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) s += "</" + it->name + ">";
    return s;
  };
  auto flush = [&] {
    if (buf.empty()) return;
    chunks.push_back(buf + suffix());
    buf.clear();
    // The next chunk starts with the same tags open, so the stack and reserve stay as they are and
    // only buf_len is recounted.
    for (const auto& o : stack) buf += o.text;
    buf_len = lm_cps(buf);
    // When the reopened tags alone fill a chunk, the formatting is given up so that the text can
    // still advance.
    if (buf_len >= limit) {
      stack.clear();
      reserve = 0;
      buf.clear();
      buf_len = 0;
    }
  };
  lm_each_token(html, [&](const LmToken& tok) {
    if (tok.tag) {
      const std::size_t tlen = lm_cps(tok.text);
      if (auto name = lm_closing_name(tok.text)) {
        auto it = std::find_if(stack.rbegin(), stack.rend(), [&](const Open& o) { return o.name == *name; });
        if (it == stack.rend()) return;
        if (buf_len + tlen + reserve > limit) flush();
        // The flush may have emptied the stack.
        it = std::find_if(stack.rbegin(), stack.rend(), [&](const Open& o) { return o.name == *name; });
        if (it == stack.rend()) return;
        const std::size_t keep = static_cast<std::size_t>(stack.rend() - it) - 1;
        while (stack.size() > keep) {
          const std::string close = "</" + stack.back().name + ">";
          buf += close;
          // Allowed names are ASCII, so bytes equal characters here. The length moves from reserve
          // to buf_len: "<b>text" goes from 7 and 4 to 11 and 0.
          buf_len += close.size();
          reserve -= close.size();
          stack.pop_back();
        }
        return;
      }
      auto name = lm_opening_name(tok.text);
      if (!name || !lm_allowed(*name)) return;
      // The name plus "</" and ">", for example 4 for "b".
      const std::size_t close_len = name->size() + 3;
      if (buf_len + tlen + reserve + close_len > limit) flush();
      stack.push_back({*name, std::string(tok.text)});
      buf += tok.text;
      buf_len += tlen;
      reserve += close_len;
      return;
    }
    std::string_view rest = tok.text;
    std::size_t rest_len = lm_cps(rest);
    while (!rest.empty()) {
      // Signed arithmetic, since buf_len + reserve can exceed the limit and an unsigned difference
      // would wrap to a huge value.
      long long room = static_cast<long long>(limit) - static_cast<long long>(buf_len + reserve);
      if (room <= 0) {
        flush();
        room = static_cast<long long>(limit) - static_cast<long long>(buf_len + reserve);
        if (room <= 0) {
          // Even a fresh chunk has no room beside its reopened tags, so they are dropped;
          // otherwise the loop would never consume text.
          stack.clear();
          reserve = 0;
          buf.clear();
          buf_len = 0;
          room = static_cast<long long>(limit);
        }
      }
      if (rest_len <= static_cast<std::size_t>(room)) {
        buf += rest;
        buf_len += rest_len;
        break;
      }
      const std::size_t end = lm_advance(rest, static_cast<std::size_t>(room));
      const std::string_view window = rest.substr(0, end);
      // Prefers the last newline, then the last space, then a hard cut. The separator stays at the
      // front of the remaining text, so position 0 can be found next time and is refused because
      // it would make no progress.
      std::size_t cut = window.rfind('\n');
      if (cut == std::string_view::npos || cut == 0) cut = window.rfind(' ');
      if (cut == std::string_view::npos || cut == 0) cut = end;
      // Never inside an entity ("&amp;" cut in two is no longer HTML).
      const std::size_t amp = window.rfind('&', cut - 1);
      if (amp != std::string_view::npos && amp > 0) {
        // Measured in rest because the window may end inside the entity. With "abc&amp;d" and room
        // for 5, the cut is 5, amp is 3 and 3 + 5 > 5, so the cut moves back to 3.
        const std::size_t n = lm_entity_len(rest, amp);
        if (n && amp + n > cut) cut = amp;
      }
      const std::string_view head = rest.substr(0, cut);
      const std::size_t head_len = lm_cps(head);
      buf += head;
      buf_len += head_len;
      flush();
      rest.remove_prefix(cut);
      rest_len -= head_len;
    }
  });
  if (!buf.empty()) chunks.push_back(buf + suffix());
  return chunks;
}

std::vector<std::string> _chunk_text_for_tg(std::string_view text, std::size_t max_len) {
  if (max_len == 0) max_len = 1;
  std::vector<std::string> out;
  std::string buf;
  std::size_t buf_len = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The newline stays with its line, so the chunks put together give the input back unchanged.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const std::size_t n = lm_cps(line);
    if (buf_len + n <= max_len) {
      buf += line;
      buf_len += n;
      continue;
    }
    if (!buf.empty()) out.push_back(std::move(buf));
    buf.assign(line);
    buf_len = n;
    // The remainder stays in buf for the next line. With max_len 4, "abcdefghij\nk" gives "abcd",
    // "efgh" and "ij\nk".
    while (buf_len > max_len) {
      const std::size_t cut = lm_advance(buf, max_len);
      out.push_back(buf.substr(0, cut));
      buf.erase(0, cut);
      buf_len -= max_len;
    }
  }
  if (!buf.empty()) out.push_back(std::move(buf));
  return out;
}

std::vector<std::string> _split_for_tg(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  std::vector<std::string> out;
  // Returned as one chunk whatever its length, so a caller that needs the limit kept must check
  // it, as _split_plain does.
  if (lm_looks_html(text)) {
    if (!text.empty()) out.emplace_back(text);
    return out;
  }
  std::vector<std::string_view> group;
  std::size_t group_size = 0;
  auto emit_group = [&] {
    // The text was split at blank lines but is joined with a single newline, so "a\n\nb" in one
    // chunk becomes "a\nb".
    if (!group.empty()) out.push_back(lm_join(group, "\n"));
    group.clear();
    group_size = 0;
  };
  for (std::string_view raw : lm_split(text, "\n\n")) {
    const std::string_view para = lm_strip_newlines(raw);
    const std::size_t n = lm_cps(para);
    if (group_size + n + 2 <= limit) {
      group.push_back(para);
      group_size += n + 1;
      continue;
    }
    if (group.empty() && n > limit) {
      lm_cut_by_lines(para, limit, out);
      continue;
    }
    emit_group();
    // A paragraph of limit - 1 or limit characters fails the test with + 2 above even in an empty
    // group, yet fits as a chunk of its own.
    if (n <= limit) {
      group.push_back(para);
      group_size = n + 1;
    } else {
      lm_cut_by_lines(para, limit, out);
    }
  }
  emit_group();
  // Empty input or runs of newlines leave empty strings behind; removing them means that empty
  // text gives no chunks.
  out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& s) { return s.empty(); }), out.end());
  return out;
}

// The pages become paragraphs of one text: short ones can share a chunk, and one HTML-looking page
// makes the whole text come back uncut.
std::vector<std::string> _split_for_tg(const std::vector<std::string>& pages, std::size_t limit) {
  std::string joined;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) joined += "\n\n";
    joined += pages[i];
  }
  return _split_for_tg(std::string_view(joined), limit);
}

std::vector<std::string> _split_plain(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  auto chunks = _split_for_tg(text, limit);
  // Fails for HTML-looking text above the limit, which came back whole; packing then starts again
  // from the original text.
  const bool fits = std::all_of(chunks.begin(), chunks.end(), [&](const std::string& c) { return lm_cps(c) <= limit; });
  if (fits) return chunks;
  // Line packer.
  std::vector<std::string> out;
  std::string buf;
  std::size_t buf_len = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    std::size_t n = lm_cps(line);
    if (buf_len + n > limit && !buf.empty()) {
      out.push_back(std::move(buf));
      buf.clear();
      buf_len = 0;
    }
    // A line this long has already forced buf out above, so its pieces follow the earlier text in
    // order. What remains fits and opens the next buffer.
    while (n > limit) {
      const std::size_t cut = lm_advance(line, limit);
      out.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
      n -= limit;
    }
    buf += line;
    buf_len += n;
  }
  if (!buf.empty()) out.push_back(std::move(buf));
  return out;
}

std::string strip_tag_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& tok : lm_tokens(text))
    if (!tok.tag) out += tok.text;
  return out;
}

// Works in a single pass and does not decode its own output: "&amp;lt;" becomes "&lt;", not "<".
std::string decode_html_entities(std::string_view s) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> named = {{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"},
      {"mdash", "—"}, {"ndash", "–"}, {"hellip", "…"}, {"laquo", "«"}, {"raquo", "»"}, {"middot", "·"}}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t n = lm_entity_len(s, i);
    if (!n) {
      out += '&';
      continue;
    }
    // Drops the '&' and the ';'. An accepted entity has at least four bytes, so body is never
    // empty.
    const std::string_view body = s.substr(i + 1, n - 2);
    bool done = false;
    if (body[0] == '#') {
      const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
      const std::string digits(body.substr(hex ? 2 : 1));
      unsigned long cp = 0;
      try {
        cp = std::stoul(digits, nullptr, hex ? 16 : 10);
      } catch (const std::exception&) {
        // std::stoul throws when the number overflows; one past the last code point makes the
        // range test below fail, so the entity is kept as written.
        cp = 0x110000;
      }
      // Zero, surrogates and values above 0x10FFFF are not decoded.
      if (cp > 0 && cp < 0x110000 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        lm_append_utf8(out, static_cast<uint32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [k, v] : named)
        if (body == k) {
          out += v;
          done = true;
          break;
        }
    }
    if (!done) out.append(s.substr(i, n));
    i += n - 1;
  }
  return out;
}

// The bot and a given clock are held by reference or pointer across suspensions, so they must live
// until the coroutine ends; the other arguments are copies owned by it. A null clock selects the
// system clock.
asio::awaitable<void> _send_long_report(telegram::Bot& bot, telegram::ChatId chat_id, std::vector<std::string> pages,
                                        std::optional<std::string> parse_mode, std::optional<std::string> run_id,
                                        Clock* clock) {
  Clock& clk = clock ? *clock : system_clock();
  const auto fixed_mode = normalize_parse_mode(parse_mode);
  for (const auto& page : pages) {
    const ParseMode mode = fixed_mode ? *fixed_mode : (page_has_html_tags(page) ? ParseMode::html : ParseMode::none);
    // HTML-looking text that is not sent as HTML stays whole here and is refused when too long;
    // its plain form below is cut.
    const auto chunks = mode == ParseMode::html ? lm_html_chunks(page) : _split_for_tg(page, MAX_CHUNK);
    for (const auto& chunk : chunks) {
      // Keeps the error text beyond the handler, since the resends below need co_await, which a
      // catch block does not allow.
      std::string refusal;
      try {
        co_await lm_send(bot, chat_id, chunk, mode, clk);
        continue;
      } catch (const telegram::BadRequest& e) {
        refusal = e.what();
      }
      QB_LOG_WARNING(lm_log(), "[TG] BadRequest: {} | run_id={} | preview={}", refusal, run_id.value_or("None"),
                     text::py_repr(text::utf8_truncate(chunk, 800)));
      // What still has to go out: the whole chunk, or the pieces of the sanitised retry not delivered.
      std::vector<std::string> rest{chunk};
      if (mode == ParseMode::html) {
        std::vector<std::string> pieces;
        // Counts delivered pieces so that the plain-text step skips them: if the second of three
        // is refused, sent is 1 and the last two remain.
        std::size_t sent = 0;
        bool all_sent = false;
        try {
          pieces = lm_html_chunks(chunk);
          for (const auto& p : pieces) {
            co_await lm_send(bot, chat_id, p, ParseMode::html, clk);
            ++sent;
          }
          all_sent = true;
        } catch (...) {
          // Cancellation must pass through, or a cancelled report would go on sending. Other
          // failures of the retry lead to plain text.
          if (is_operation_aborted(std::current_exception())) throw;
        }
        if (all_sent) continue;
        if (!pieces.empty()) rest.assign(pieces.begin() + static_cast<std::ptrdiff_t>(sent), pieces.end());
      }
      for (const auto& r : rest) {
        std::string plain = strip_tag_tokens(r);
        // Decoding has to follow the tag removal: done first, "&lt;b&gt;" would become "<b>" and
        // be stripped as a tag. In other modes entities are literal text and stay.
        if (mode == ParseMode::html) plain = decode_html_entities(plain);
        for (const auto& piece : _split_plain(plain, MAX_CHUNK)) {
          if (piece.empty()) continue;
          // Not caught here, so a failure ends the whole report and later chunks and pages are not
          // sent.
          co_await lm_send(bot, chat_id, piece, ParseMode::none, clk);
        }
      }
    }
  }
}

// Treats the text as a single page, so one mode is chosen for all of it.
asio::awaitable<void> _send_long_report(telegram::Bot& bot, telegram::ChatId chat_id, std::string text,
                                        std::optional<std::string> parse_mode, std::optional<std::string> run_id,
                                        Clock* clock) {
  std::vector<std::string> pages;
  pages.push_back(std::move(text));
  co_await _send_long_report(bot, std::move(chat_id), std::move(pages), std::move(parse_mode), std::move(run_id), clock);
}

}  // namespace qb::long_message
