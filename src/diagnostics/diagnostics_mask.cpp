// Masking of secrets in the texts and mappings that go into a diagnostics bundle.
#include "diagnostics/diagnostics_bundle.hpp"

#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"

#include <algorithm>
#include <cctype>

namespace qb::diagnostics {

namespace {

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_bot_token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_bearer_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
bool ends_bare_value(char c) {
  return is_blank(c) || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' || c == '}' || c == '"' ||
         c == '\'' || c == '\r' || c == '\n';
}

struct Replacement {
  std::size_t begin, end;
  std::string text;
};

bool overlaps(const std::vector<Replacement>& reps, std::size_t b, std::size_t e) {
  return std::any_of(reps.begin(), reps.end(), [&](const Replacement& r) { return b < r.end && r.begin < e; });
}

std::string apply(std::string_view line, std::vector<Replacement> reps) {
  std::sort(reps.begin(), reps.end(), [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  for (const auto& r : reps) {
    out.append(line.substr(at, r.begin - at));
    out += r.text;
    at = r.end;
  }
  out.append(line.substr(at));
  return out;
}

// `key <blanks> sep <blanks> value` at position `i` of the line, key made of key characters.
struct LinePair {
  std::size_t key_end = 0, value_begin = 0;
  char sep = 0;
};
std::optional<LinePair> pair_at(std::string_view line, std::size_t i, char sep) {
  std::size_t j = i;
  while (j < line.size() && is_key_char(line[j])) ++j;
  if (j == i) return std::nullopt;
  LinePair p;
  p.key_end = j;
  while (j < line.size() && is_blank(line[j])) ++j;
  if (j >= line.size() || line[j] != sep) return std::nullopt;
  ++j;
  while (j < line.size() && is_blank(line[j])) ++j;
  if (text::trim(line.substr(j)).empty()) return std::nullopt;
  p.value_begin = j;
  p.sep = sep;
  return p;
}

// Secret `key=value` and `key: value` pairs inside the line: the value (a quoted text, or the
// text up to a blank or a delimiter) is masked in place.
void mask_inline_pairs(std::string_view line, std::vector<Replacement>& reps) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    const bool quoted_key = (c == '"' || c == '\'');
    const std::size_t kb = quoted_key ? i + 1 : i;
    if (!quoted_key && (!is_key_char(c) || (i > 0 && is_key_char(line[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t j = kb;
    while (j < line.size() && is_key_char(line[j])) ++j;
    if (j == kb) {
      ++i;
      continue;
    }
    const std::string_view key = line.substr(kb, j - kb);
    if (quoted_key) {
      if (j >= line.size() || line[j] != c) {
        i = j;
        continue;
      }
      ++j;
    }
    std::size_t k = j;
    while (k < line.size() && is_blank(line[k])) ++k;
    if (k >= line.size() || (line[k] != '=' && line[k] != ':') || !is_secret_key(key)) {
      i = j;
      continue;
    }
    ++k;
    while (k < line.size() && is_blank(line[k])) ++k;
    if (k >= line.size() || line[k] == '{' || line[k] == '[') {
      i = k;
      continue;
    }
    std::size_t vb = k, ve;
    if (line[k] == '"' || line[k] == '\'') {
      vb = k + 1;
      ve = line.find(line[k], vb);
      if (ve == std::string_view::npos) ve = line.size();
    } else {
      ve = k;
      while (ve < line.size() && !ends_bare_value(line[ve])) ++ve;
    }
    if (ve > vb && !overlaps(reps, vb, ve))
      reps.push_back({vb, ve, redact_secret_value(line.substr(vb, ve - vb))});
    i = std::max(ve, k + 1);
  }
}

// Telegram bot tokens: <5-12 digits>:<30 or more of [A-Za-z0-9_-]>.
void mask_bot_tokens(std::string_view line, std::vector<Replacement>& reps) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    std::size_t b = colon;
    while (b > 0 && is_digit(line[b - 1])) --b;
    const std::size_t digits = colon - b;
    if (digits < 5 || digits > 12) continue;
    std::size_t e = colon + 1;
    while (e < line.size() && is_bot_token_char(line[e])) ++e;
    if (e - colon - 1 < 30 || overlaps(reps, b, e)) continue;
    reps.push_back({b, e, redact_secret_value(line.substr(b, e - b))});
  }
}

// "Bearer <token>" in any case.
void mask_bearer_tokens(std::string_view line, std::vector<Replacement>& reps) {
  const std::string lower = text::to_lower(line);
  for (std::size_t at = lower.find("bearer"); at != std::string::npos; at = lower.find("bearer", at + 6)) {
    if (at > 0 && is_alnum(line[at - 1])) continue;
    std::size_t b = at + 6;
    if (b >= line.size() || !is_blank(line[b])) continue;
    while (b < line.size() && is_blank(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && is_bearer_char(line[e])) ++e;
    if (e == b || overlaps(reps, b, e)) continue;
    reps.push_back({b, e, redact_secret_value(line.substr(b, e - b))});
  }
}

std::string mask_line(std::string_view line) {
  // A secret key at the very start: "key=<masked>", whatever the separator was.
  for (char sep : {'=', ':'}) {
    if (auto p = pair_at(line, 0, sep)) {
      if (is_secret_key(line.substr(0, p->key_end)))
        return std::string(line.substr(0, p->key_end)) + "=" + redact_secret_value(line.substr(p->value_begin));
      break;
    }
  }
  std::vector<Replacement> reps;
  // An indented secret key: indentation and separator kept, the rest of the line masked.
  std::size_t indent = 0;
  while (indent < line.size() && is_blank(line[indent])) ++indent;
  if (indent > 0) {
    for (char sep : {'=', ':'}) {
      if (auto p = pair_at(line, indent, sep)) {
        if (is_secret_key(line.substr(indent, p->key_end - indent)))
          reps.push_back({p->value_begin, line.size(), redact_secret_value(line.substr(p->value_begin))});
        break;
      }
    }
  }
  if (reps.empty()) mask_inline_pairs(line, reps);
  mask_bot_tokens(line, reps);
  mask_bearer_tokens(line, reps);
  if (reps.empty()) return std::string(line);
  return apply(line, std::move(reps));
}

// ---- YAML ----

bool yaml_plain_safe(std::string_view v) {
  if (v.empty() || is_blank(v.front()) || is_blank(v.back())) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(v.front()) != std::string_view::npos) return false;
  return v.find(": ") == std::string_view::npos && v.find(" #") == std::string_view::npos && v.back() != ':';
}

// A plain scalar that YAML reads as null or a boolean: it holds no credential.
bool yaml_plain_null_or_bool(std::string_view v) {
  const std::string t = text::to_lower(v);
  return t.empty() || t == "~" || t == "null" || t == "true" || t == "false";
}

// A plain scalar that YAML reads as a number.
bool yaml_plain_number(std::string_view v) {
  const std::string t = text::to_lower(v);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  std::size_t digits = 0;
  bool dot = false, exp = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) ++digits;
    else if (c == '.' && !dot && !exp) dot = true;
    else if (c == 'e' && digits && !exp) {
      exp = true;
      if (i + 1 < t.size() && (t[i + 1] == '+' || t[i + 1] == '-')) ++i;
    } else return false;
  }
  return digits > 0;
}

std::string yaml_double_quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// The key of a mapping line: indentation, any "- " list markers, then a plain or quoted key and a
// colon followed by a blank or the line end.
struct YamlKeyLine {
  std::string key;
  std::size_t key_column = 0;  // where the key starts
  std::size_t value_begin = 0;  // first character after the colon and its blanks
};
std::optional<YamlKeyLine> yaml_key_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  while (i + 1 < line.size() && line[i] == '-' && is_blank(line[i + 1])) {
    i += 2;
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  if (i >= line.size() || line[i] == '#') return std::nullopt;
  YamlKeyLine k;
  k.key_column = i;
  std::size_t e;
  if (line[i] == '"' || line[i] == '\'') {
    e = line.find(line[i], i + 1);
    if (e == std::string_view::npos) return std::nullopt;
    k.key = std::string(line.substr(i + 1, e - i - 1));
    ++e;
  } else {
    e = i;
    while (e < line.size() && !(line[e] == ':' && (e + 1 == line.size() || is_blank(line[e + 1])))) {
      if (line[e] == '#' && e > i && is_blank(line[e - 1])) return std::nullopt;
      ++e;
    }
    if (e >= line.size()) return std::nullopt;
    std::size_t ke = e;
    while (ke > i && is_blank(line[ke - 1])) --ke;
    k.key = std::string(line.substr(i, ke - i));
  }
  while (e < line.size() && is_blank(line[e])) ++e;
  if (e >= line.size() || line[e] != ':') return std::nullopt;
  ++e;
  if (e < line.size() && !is_blank(line[e])) return std::nullopt;
  while (e < line.size() && is_blank(line[e])) ++e;
  k.value_begin = e;
  return k;
}

// A key that is secret only through "token" ("max_tokens", "token_count"): a plain number under it
// is a count, not a credential (the configuration's save keeps it too).
bool yaml_count_key(std::string_view key) {
  std::string k = text::to_lower(text::trim(key));
  for (std::size_t at = k.find("token"); at != std::string::npos; at = k.find("token")) k.erase(at, 5);
  return is_secret_key(key) && !is_secret_key(k);
}

// Secret pairs, bot and bearer tokens inside a scalar's text, masked in place; a masked piece keeps
// no quote or backslash, so the scalar's quoting stays whole.
std::string mask_tokens_in_place(std::string_view line) {
  std::vector<Replacement> reps;
  mask_inline_pairs(line, reps);
  mask_bot_tokens(line, reps);
  mask_bearer_tokens(line, reps);
  if (reps.empty()) return std::string(line);
  for (auto& r : reps)
    r.text.erase(std::remove_if(r.text.begin(), r.text.end(), [](char c) { return c == '\\' || c == '"' || c == '\''; }),
                 r.text.end());
  return apply(line, std::move(reps));
}

}  // namespace

const std::vector<std::string>& secret_key_markers() {
  static const std::vector<std::string> kMarkers = {"token",   "secret",  "password",   "api_key",
                                                    "api_secret", "webhook", "private_key"};
  return kMarkers;
}

bool is_secret_key(std::string_view key) {
  const std::string k = text::to_lower(text::trim(key));
  for (const auto& m : secret_key_markers())
    if (k.find(m) != std::string::npos) return true;
  return false;
}

std::string redact_secret_value(std::string_view value) {
  const std::string v = text::trim(value);
  const std::size_t n = text::utf8_length(v);
  if (n <= 8) return "<redacted>";
  return text::utf8_slice(v, 0, 3) + "..." + text::utf8_slice(v, n - 2);
}

std::string sanitize_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  bool first = true;
  while (i < in.size()) {
    std::size_t e = in.find_first_of("\r\n", i);
    if (e == std::string_view::npos) e = in.size();
    if (!first) out += '\n';
    first = false;
    out += mask_line(in.substr(i, e - i));
    if (e < in.size() && in[e] == '\r' && e + 1 < in.size() && in[e + 1] == '\n') ++e;
    i = e + 1;
  }
  return out;
}

Json sanitize_mapping(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json& v = it.value();
      if (is_secret_key(it.key())) {
        const std::string txt =
            v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
        out[it.key()] = redact_secret_value(txt);
      } else {
        out[it.key()] = sanitize_mapping(v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sanitize_mapping(v));
    return out;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.find_first_of("\r\n") == std::string::npos ? mask_line(s) : sanitize_text(s);
  }
  return value;
}

std::string safe_slug(std::string_view s) {
  const std::string t = text::trim(s);
  std::string out;
  bool in_run = false;
  for (char c : t) {
    if (is_key_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "bundle" : out;
}

}  // namespace qb::diagnostics

namespace qb::diagnostics {

namespace {

// A flow collection ("{...}" or "[...]") with every value under a secret key, or inside a
// collection under one, replaced by its masked text in double quotes; keys, structure and other
// values stay (secret pairs and tokens inside them masked in place). `end` is the position just
// past the closing bracket, npos when the collection goes on in the next lines.
std::string mask_flow(std::string_view v, bool secret, std::size_t& end) {
  struct Frame {
    char open;
    bool secret;
    bool value_expected = false;
    bool value_secret = false;
    bool value_count = false;  // the value's key is a count key and nothing above is secret
  };
  std::vector<Frame> stack;
  std::string out;
  end = std::string_view::npos;
  std::string last_key;
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (is_blank(c)) {
      out += c;
      ++i;
      continue;
    }
    if (c == '#' && i > 0 && is_blank(v[i - 1])) {  // a comment ends the line inside the collection
      out += mask_line(v.substr(i));
      return out;
    }
    if (c == '{' || c == '[') {
      bool inner = secret;
      if (!stack.empty()) {
        Frame& f = stack.back();
        inner = f.value_expected ? f.value_secret : f.secret;
        f.value_expected = false;
      }
      stack.push_back({c, inner});
      out += c;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      out += c;
      ++i;
      if (!stack.empty()) stack.pop_back();
      if (stack.empty()) {
        end = i;
        return out;
      }
      continue;
    }
    if (stack.empty()) break;  // text after the collection: not ours
    Frame& f = stack.back();
    if (c == ',') {
      f.value_expected = false;
      out += c;
      ++i;
      continue;
    }
    if (c == ':') {
      f.value_expected = true;
      f.value_secret = f.secret || is_secret_key(last_key);
      f.value_count = !f.secret && yaml_count_key(last_key);
      out += c;
      ++i;
      continue;
    }
    // A scalar: quoted, or plain up to a flow indicator, ": " or the line end.
    std::size_t e = i;
    std::string content;
    bool quoted = false;
    if (c == '"' || c == '\'') {
      quoted = true;
      for (e = i + 1; e < v.size(); ++e) {
        if (c == '"' && v[e] == '\\' && e + 1 < v.size()) {
          content += v[++e];
          continue;
        }
        if (v[e] == c) {
          if (c == '\'' && e + 1 < v.size() && v[e + 1] == '\'') {
            content += '\'';
            ++e;
            continue;
          }
          break;
        }
        content += v[e];
      }
      if (e >= v.size()) {  // goes on in the next line
        out += v.substr(i);
        return out;
      }
      ++e;
    } else {
      while (e < v.size()) {
        const char d = v[e];
        if (d == ',' || d == '[' || d == ']' || d == '{' || d == '}') break;
        if (d == ':' && (e + 1 == v.size() || is_blank(v[e + 1]) || std::string_view(",[]{}").find(v[e + 1]) != std::string_view::npos))
          break;
        if (d == '#' && e > i && is_blank(v[e - 1])) break;
        ++e;
      }
      std::size_t t = e;
      while (t > i && is_blank(v[t - 1])) --t;
      content = std::string(v.substr(i, t - i));
      e = t;
    }
    std::size_t k = e;
    while (k < v.size() && is_blank(v[k])) ++k;
    const bool is_key = k < v.size() && v[k] == ':' && !(f.open == '{' && f.value_expected);
    const std::string_view written = v.substr(i, e - i);
    if (is_key) {
      last_key = content;
      out += written;
    } else {
      const bool value = f.open == '[' || f.value_expected;
      const bool hide = value && (f.value_expected ? f.value_secret : f.secret);
      const bool keep = quoted ? text::trim(content).empty()
                               : yaml_plain_null_or_bool(content) ||
                                     (f.value_expected && f.value_count && yaml_plain_number(content));
      if (hide && !keep) out += yaml_double_quoted(redact_secret_value(content));
      else out += mask_tokens_in_place(written);
      f.value_expected = false;
    }
    i = e;
  }
  if (end == std::string_view::npos && stack.empty()) end = i;
  out += v.substr(i);
  return out;
}

// Block-context state of the line masker: the keys whose values are the lines below them.
struct OpenKey {
  std::size_t column;
  bool secret;  // the key, or one above it, is secret
};

// The masker over the lines; the structure is kept as written.
std::string mask_yaml_lines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::vector<OpenKey> open_keys;
  // A block scalar of a secret key: its lines more indented than the key are masked.
  std::optional<std::size_t> block_key_column;
  // A quoted secret that goes on past its line: the quote that closes it.
  char open_quote = 0;

  // The value text of a secret, masked in its own quoting; `head` is what comes before it on the line.
  auto mask_secret_value = [&](std::string_view head, std::string_view value, std::size_t block_column,
                               bool keep_numbers) {
    std::string line_out(head);
    // Anchors and tags stay in front of the value.
    std::size_t props = 0;
    while (props < value.size() && (value[props] == '&' || value[props] == '!')) {
      while (props < value.size() && !is_blank(value[props])) ++props;
      while (props < value.size() && is_blank(value[props])) ++props;
    }
    line_out += value.substr(0, props);
    value = value.substr(props);
    if (value.empty() || value[0] == '#' || value[0] == '*') {
      line_out += mask_tokens_in_place(value);
      return line_out;
    }
    const char q = value[0];
    if (q == '"' || q == '\'') {
      std::string content;
      std::size_t close = std::string_view::npos;
      for (std::size_t k = 1; k < value.size(); ++k) {
        if (q == '"' && value[k] == '\\' && k + 1 < value.size()) {
          content += value[++k];
          continue;
        }
        if (value[k] == q) {
          if (q == '\'' && k + 1 < value.size() && value[k + 1] == '\'') {
            content += '\'';
            ++k;
            continue;
          }
          close = k;
          break;
        }
        content += value[k];
      }
      std::string masked = text::trim(content).empty() ? content : redact_secret_value(content);
      if (q == '"') {
        masked = yaml_double_quoted(masked);
      } else {
        std::string doubled = "'";
        for (char c : masked) doubled += c == '\'' ? std::string("''") : std::string(1, c);
        masked = doubled + "'";
      }
      if (close == std::string_view::npos) {
        masked.pop_back();  // the value goes on in the next lines
        line_out += masked;
        open_quote = q;
      } else {
        line_out += masked + mask_tokens_in_place(value.substr(close + 1));
      }
      return line_out;
    }
    if (q == '|' || q == '>') {
      block_key_column = block_column;
      line_out += value;
      return line_out;
    }
    if (q == '{' || q == '[') {
      std::size_t end = 0;
      line_out += mask_flow(value, true, end);
      if (end != std::string_view::npos) line_out += mask_tokens_in_place(value.substr(end));
      return line_out;
    }
    // A plain scalar: up to a comment or the line end.
    std::size_t ve = value.size();
    for (std::size_t k = 1; k < value.size(); ++k)
      if (value[k] == '#' && is_blank(value[k - 1])) {
        ve = k;
        break;
      }
    std::size_t trimmed = ve;
    while (trimmed > 0 && is_blank(value[trimmed - 1])) --trimmed;
    const std::string_view scalar = value.substr(0, trimmed);
    if (yaml_plain_null_or_bool(scalar) || (keep_numbers && yaml_plain_number(scalar))) {
      line_out += value;
    } else {
      const std::string masked = redact_secret_value(scalar);
      line_out += (yaml_plain_safe(masked) ? masked : yaml_double_quoted(masked));
      line_out += value.substr(trimmed);
    }
    return line_out;
  };

  for (std::size_t i = 0; i < in.size();) {
    std::size_t e = in.find_first_of("\r\n", i);
    if (e == std::string_view::npos) e = in.size();
    std::size_t end = e;
    if (end < in.size() && in[end] == '\r') ++end;
    if (end < in.size() && in[end] == '\n') ++end;
    const std::string_view line = in.substr(i, e - i);
    const std::string_view line_end = in.substr(e, end - e);
    i = end;

    std::size_t indent = 0;
    while (indent < line.size() && is_blank(line[indent])) ++indent;
    const bool blank = indent == line.size();
    if (open_quote) {
      // Continuation of a quoted secret: the text up to its closing quote goes.
      std::size_t close = std::string_view::npos;
      for (std::size_t k = indent; k < line.size(); ++k) {
        if (open_quote == '"' && line[k] == '\\') {
          ++k;
          continue;
        }
        if (line[k] != open_quote) continue;
        if (open_quote == '\'' && k + 1 < line.size() && line[k + 1] == '\'') {
          ++k;
          continue;
        }
        close = k;
        break;
      }
      out.append(line.substr(0, indent));
      if (close != std::string_view::npos) {
        out.append(mask_tokens_in_place(line.substr(close)));
        open_quote = 0;
      }
      out.append(line_end);
      continue;
    }
    if (block_key_column) {
      if (blank) {
        out.append(line);
        out.append(line_end);
        continue;
      }
      if (indent > *block_key_column) {
        out.append(line.substr(0, indent));
        out += "<redacted>";
        out.append(line_end);
        continue;
      }
      block_key_column.reset();
    }
    if (blank || line[indent] == '#') {
      out += mask_line(line);
      out.append(line_end);
      continue;
    }
    // The keys this line is no longer under: a line at a key's column ends it, unless it is an
    // item of a sequence written at the key's own column.
    const bool dash = line[indent] == '-' && (indent + 1 == line.size() || is_blank(line[indent + 1]));
    while (!open_keys.empty() &&
           (indent < open_keys.back().column || (indent == open_keys.back().column && !dash)))
      open_keys.pop_back();
    const bool inside_secret = !open_keys.empty() && open_keys.back().secret;

    const auto key = yaml_key_line(line);
    if (!key) {
      std::size_t item = indent;
      while (item + 1 <= line.size() && item < line.size() && line[item] == '-' &&
             (item + 1 == line.size() || is_blank(line[item + 1]))) {
        ++item;
        while (item < line.size() && is_blank(line[item])) ++item;
      }
      const std::string_view head = line.substr(0, item);
      const std::string_view value = line.substr(item);
      if (inside_secret && item > indent) {
        // An item of a sequence under a secret key: its value goes, whatever it is.
        out += mask_secret_value(head, value, indent, false);
      } else if (!value.empty() && (value[0] == '{' || value[0] == '[')) {
        std::size_t fe = 0;
        out += std::string(head) + mask_flow(value, inside_secret, fe);
        if (fe != std::string_view::npos) out += mask_tokens_in_place(value.substr(fe));
      } else {
        // A scalar's continuation or a bare item: secret pairs and tokens in place.
        out += std::string(line.substr(0, indent)) + mask_line(line.substr(indent));
      }
      out.append(line_end);
      continue;
    }
    const std::string_view value = line.substr(key->value_begin);
    const std::string_view head = line.substr(0, key->value_begin);
    const bool secret = inside_secret || is_secret_key(key->key);
    // A key whose value is the lines below it (nothing but an anchor, a tag or a comment here).
    std::size_t props = 0;
    while (props < value.size() && (value[props] == '&' || value[props] == '!')) {
      while (props < value.size() && !is_blank(value[props])) ++props;
      while (props < value.size() && is_blank(value[props])) ++props;
    }
    if (props == value.size() || value[props] == '#') {
      open_keys.push_back({key->key_column, secret});
      out += std::string(head) + mask_tokens_in_place(value);
      out.append(line_end);
      continue;
    }
    if (!secret) {
      if (value[0] == '{' || value[0] == '[') {
        std::size_t fe = 0;
        out += std::string(head) + mask_flow(value, false, fe);
        if (fe != std::string_view::npos) out += mask_tokens_in_place(value.substr(fe));
      } else {
        out += std::string(head) + mask_tokens_in_place(value);
      }
      out.append(line_end);
      continue;
    }
    out += mask_secret_value(head, value, key->key_column, !inside_secret && yaml_count_key(key->key));
    out.append(line_end);
  }
  return out;
}

// The text a masked scalar was made from.
std::string scalar_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A leaf under a secret key that may stay as it is: nothing, a boolean, an empty text, or a count.
bool keepable_leaf(const Json& v, bool count) {
  if (v.is_null() || v.is_boolean()) return true;
  if (v.is_string()) return text::trim(v.get_ref<const std::string&>()).empty();
  return count && v.is_number();
}

// True when `masked` is `original` with every leaf under a secret key masked (and the shape kept).
bool secrets_hidden(const Json& original, const Json& masked, bool secret, bool count) {
  if (original.is_object()) {
    if (!masked.is_object()) return false;
    for (auto it = original.begin(); it != original.end(); ++it) {
      auto m = masked.find(it.key());
      if (m == masked.end()) return false;
      const bool inner = secret || is_secret_key(it.key());
      if (!secrets_hidden(it.value(), *m, inner, !secret && yaml_count_key(it.key()))) return false;
    }
    return true;
  }
  if (original.is_array()) {
    if (!masked.is_array() || masked.size() != original.size()) return false;
    for (std::size_t k = 0; k < original.size(); ++k)
      if (!secrets_hidden(original[k], masked[k], secret, false)) return false;
    return true;
  }
  if (!secret) return true;
  if (keepable_leaf(original, count)) return masked == original;
  if (!masked.is_string()) return false;
  const std::string& m = masked.get_ref<const std::string&>();
  // A quoted one over several lines reads with the blank its line break folds into.
  if (text::trim(m) == redact_secret_value(scalar_text(original))) return true;
  // A block scalar masked line by line: nothing but "<redacted>" and white space.
  std::string rest = m;
  for (auto at = rest.find("<redacted>"); at != std::string::npos; at = rest.find("<redacted>")) rest.erase(at, 10);
  return rest.size() < m.size() && text::trim(rest).empty();
}

// The document written anew with every leaf under a secret key masked: for shapes the line masker
// does not keep whole (a secret spread over lines it cannot tell, an alias to it).
Json masked_values(const Json& v, bool secret, bool count) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = masked_values(it.value(), secret || is_secret_key(it.key()), !secret && yaml_count_key(it.key()));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(masked_values(item, secret, false));
    return out;
  }
  if (secret) return keepable_leaf(v, count) ? v : Json(redact_secret_value(scalar_text(v)));
  if (v.is_string()) return Json(mask_tokens_in_place(v.get_ref<const std::string&>()));
  return v;
}

}  // namespace

std::string mask_yaml_text(std::string_view in) {
  std::string out = mask_yaml_lines(in);
  // The result is read back: every value under a secret key must be masked and the file still read
  // as the same YAML. Where the lines cannot keep that, the document is written anew (its comments go).
  yaml::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  Json original;
  try {
    original = yaml::parse_yaml(in, opts);
  } catch (const std::exception&) {
    return out;  // not YAML: masked as lines
  }
  try {
    if (secrets_hidden(original, yaml::parse_yaml(out, opts), false, false)) return out;
  } catch (const std::exception&) {
  }
  return yaml::dump_yaml(masked_values(original, false, false));
}

}  // namespace qb::diagnostics
