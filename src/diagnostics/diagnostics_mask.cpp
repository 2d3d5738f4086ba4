// Masking of secrets in the texts and mappings that go into a diagnostics bundle.
#include "diagnostics/diagnostics_bundle.hpp"

#include "platform/base/text.hpp"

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

// A plain scalar that YAML reads as null, a boolean or a number: not a credential.
bool yaml_plain_not_text(std::string_view v) {
  const std::string t = text::to_lower(v);
  if (t == "~" || t == "null" || t == "true" || t == "false" || t == "yes" || t == "no" || t == "on" || t == "off")
    return true;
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

bool yaml_secret_key(std::string_view key) {
  const std::string k = text::to_lower(text::trim(key));
  const bool count = k.size() >= 6 && k.compare(k.size() - 6, 6, "tokens") == 0;
  return is_secret_key(key) && !count;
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

std::string mask_yaml_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // A block scalar of a secret key: its lines more indented than the key are masked.
  std::optional<std::size_t> block_key_column;
  // A quoted secret that goes on past its line: the quote that closes it.
  char open_quote = 0;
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
      if (close == std::string_view::npos) {
        out.append(line.substr(0, indent));
      } else {
        out.append(line.substr(0, indent));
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
    const auto key = yaml_key_line(line);
    if (!key) {
      // A list item, a flow collection or a scalar's continuation: secret pairs and tokens in place.
      out += std::string(line.substr(0, indent)) + mask_line(line.substr(indent));
      out.append(line_end);
      continue;
    }
    const std::string_view value = line.substr(key->value_begin);
    const std::string_view head = line.substr(0, key->value_begin);
    if (!yaml_secret_key(key->key) || value.empty() || value[0] == '#') {
      if (!value.empty() && (value[0] == '{' || value[0] == '[')) out += std::string(head) + mask_line(value);
      else out += std::string(head) + mask_tokens_in_place(value);
      out.append(line_end);
      continue;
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
      out += std::string(head);
      if (close == std::string_view::npos) {
        masked.pop_back();  // the value goes on in the next lines
        out += masked;
        open_quote = q;
      } else {
        out += masked + mask_tokens_in_place(value.substr(close + 1));
      }
      out.append(line_end);
      continue;
    }
    if (q == '|' || q == '>') {
      block_key_column = key->key_column;
      out.append(line);
      out.append(line_end);
      continue;
    }
    if (q == '{' || q == '[' || q == '&' || q == '*' || q == '!') {
      out += std::string(head) + mask_line(value);
      out.append(line_end);
      continue;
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
    if (yaml_plain_not_text(scalar)) {
      out.append(line);
    } else {
      const std::string masked = redact_secret_value(scalar);
      out += std::string(head) + (yaml_plain_safe(masked) ? masked : yaml_double_quoted(masked));
      out.append(value.substr(trimmed));
    }
    out.append(line_end);
  }
  return out;
}

}  // namespace qb::diagnostics
