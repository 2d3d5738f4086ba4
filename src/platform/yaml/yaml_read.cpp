// YAML reading: yaml-cpp events into our node tree, then Json with core-schema scalars.
#include "platform/yaml/yaml.hpp"
#include "platform/yaml/yaml_node.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace qb::yaml {
namespace detail {
namespace {

std::string prefix(const ReadOptions& opts) { return opts.source_name.empty() ? std::string() : opts.source_name + ": "; }

// yaml-cpp decodes the escapes "\\_" and "\\N" to the single bytes 0xA0 and 0x85. The text was
// checked to be UTF-8 and every other escape gives UTF-8, so such a byte standing alone is one of
// them: it becomes U+00A0 or U+0085 in UTF-8.
std::string utf8_escapes(const std::string& v) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < v.size() && (static_cast<unsigned char>(v[k]) & 0xC0) == 0x80; };
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool whole = len > 0;
    for (std::size_t k = 1; whole && k < len; ++k) whole = cont(i + k);
    if (whole) {
      out.append(v, i, len);
      i += len;
      continue;
    }
    if (c == 0xA0 || c == 0x85) {
      out += '\xC2';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

bool has_lone_byte(const std::string& v) {
  for (unsigned char c : v)
    if (c == 0xA0 || c == 0x85) return true;
  return false;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  NodePtr root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto n = make(m, Node::Kind::Null);
    n->empty = true;
    add(n, anchor);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto n = make(m, Node::Kind::Alias);
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) n->target = it->second.get();
    add(n, 0);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    auto n = make(m, Node::Kind::Scalar);
    n->tag = tag;
    n->value = has_lone_byte(value) ? utf8_escapes(value) : value;
    add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(m, Node::Kind::Seq, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(m, Node::Kind::Map, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

 private:
  static NodePtr make(const YAML::Mark& m, Node::Kind k) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->line = m.line;
    n->col = m.column;
    return n;
  }
  void add(const NodePtr& n, YAML::anchor_t anchor) {
    if (anchor) {
      anchors_[anchor] = n;
      n->anchored = true;
    }
    if (stack_.empty()) {
      if (!root) root = n;
    } else {
      stack_.back()->children.push_back(n);
    }
  }
  void open(const YAML::Mark& m, Node::Kind k, const std::string& tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style) {
    auto n = make(m, k);
    n->tag = tag;
    n->flow = style == YAML::EmitterStyle::Flow;
    add(n, anchor);
    stack_.push_back(n);
  }
  void close() {
    if (!stack_.empty()) stack_.pop_back();
  }

  std::vector<NodePtr> stack_;
  std::unordered_map<YAML::anchor_t, NodePtr> anchors_;
};

class CountingHandler : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Core-schema resolution of a plain scalar.
Json resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v(s);
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (all_of(digits, is_dec)) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno != ERANGE) return n;
    return std::strtod(s.c_str(), nullptr);
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    std::string_view body = v.substr(2);
    bool oct = v[1] == 'o';
    if (oct ? all_of(body, is_oct) : all_of(body, is_hex)) {
      errno = 0;
      unsigned long long n = std::strtoull(std::string(body).c_str(), nullptr, oct ? 8 : 16);
      if (errno != ERANGE && n <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return static_cast<long long>(n);
      return s;
    }
  }
  if (is_float_text(v)) return std::strtod(s.c_str(), nullptr);
  std::string_view inf = v;
  bool neg = false;
  if (!inf.empty() && (inf[0] == '-' || inf[0] == '+')) {
    neg = inf[0] == '-';
    inf.remove_prefix(1);
  }
  if (inf == ".inf" || inf == ".Inf" || inf == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

namespace {

Json resolve_scalar(const Node& n) {
  const std::string& tag = n.tag;
  if (tag == "?") return resolve_plain(n.value);
  static const std::string core = "tag:yaml.org,2002:";
  if (tag.rfind(core, 0) == 0) {
    std::string t = tag.substr(core.size());
    if (t == "str") return n.value;
    if (t == "float") {
      Json v = resolve_plain(n.value);
      if (v.is_number()) return v.get<double>();
      return n.value;
    }
    if (t == "int" || t == "bool" || t == "null") return resolve_plain(n.value);
  }
  return n.value;
}

struct Converter {
  Converter(const ReadOptions& o, AliasValues* a) : opts(o), aliases(a) {}

  const ReadOptions& opts;
  AliasValues* aliases;
  std::size_t budget = 5'000'000;
  std::unordered_set<const Node*> open;  // collections being converted: an alias to one is a cycle

  struct Opened {
    std::unordered_set<const Node*>& set;
    const Node* n;
    Opened(std::unordered_set<const Node*>& s, const Node* node) : set(s), n(node) { set.insert(n); }
    ~Opened() { set.erase(n); }
  };

  [[noreturn]] void fail(const Node& n, const std::string& what) {
    throw YamlError(prefix(opts) + what + " at line " + std::to_string(n.line + 1), n.line + 1);
  }

  Json convert(const Node& n, int depth) {
    if (depth > 512) throw YamlError(prefix(opts) + "document nested too deeply", n.line + 1);
    if (budget == 0) throw YamlError(prefix(opts) + "document too large (alias expansion)", n.line + 1);
    --budget;
    Json out = convert_node(n, depth);
    if (n.anchored && aliases) aliases->defined(n, out);
    return out;
  }

  Json convert_node(const Node& n, int depth) {
    switch (n.kind) {
      case Node::Kind::Null:
        return nullptr;
      case Node::Kind::Scalar:
        return resolve_scalar(n);
      case Node::Kind::Alias: {
        if (!n.target) fail(n, "unknown alias");
        if (aliases) {
          const Json* v = aliases->value_of(*n.target);
          if (!v) fail(n, "alias without its anchor");
          return *v;
        }
        if (open.count(n.target)) fail(n, "recursive alias");
        return convert(*n.target, depth + 1);
      }
      case Node::Kind::Seq: {
        Opened guard(open, &n);
        Json arr = Json::array();
        for (const auto& c : n.children) arr.push_back(convert(*c, depth + 1));
        return arr;
      }
      case Node::Kind::Map:
        return convert_map(n, depth);
    }
    return nullptr;
  }

  // Merge keys: the merged mappings' entries come in at the place of "<<"; explicit keys of the
  // mapping always win, and of several merged mappings the earlier one wins.
  Json convert_map(const Node& n, int depth) {
    Opened guard(open, &n);
    std::unordered_set<std::string> explicit_keys;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2)
      if (!is_merge_key(*n.children[i])) explicit_keys.insert(key_text(*n.children[i]));
    Json obj = Json::object();
    std::map<std::string, int> first_line;
    int merge_line = 0;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& k = *n.children[i];
      const Node& v = *n.children[i + 1];
      const int line = k.line + 1;
      if (is_merge_key(k)) {
        if (merge_line) {
          if (!opts.allow_duplicate_keys)
            throw YamlError(prefix(opts) + "duplicate key \"<<\" at line " + std::to_string(line) +
                                " (first defined at line " + std::to_string(merge_line) + ")",
                            line);
          continue;
        }
        merge_line = line;
        Json src = convert(v, depth + 1);
        if (src.is_object()) src = Json::array({std::move(src)});
        if (!src.is_array()) fail(k, "merge key \"<<\" needs a mapping or a list of mappings");
        for (const Json& m : src) {
          if (!m.is_object()) fail(k, "merge key \"<<\" needs a mapping or a list of mappings");
          for (auto it = m.begin(); it != m.end(); ++it)
            if (!explicit_keys.count(it.key()) && !obj.contains(it.key())) obj[it.key()] = it.value();
        }
        continue;
      }
      std::string key = key_text(k);
      auto [it, inserted] = first_line.emplace(key, line);
      if (!inserted) {
        if (!opts.allow_duplicate_keys)
          throw YamlError(prefix(opts) + "duplicate key \"" + key + "\" at line " + std::to_string(line) +
                              " (first defined at line " + std::to_string(it->second) + ")",
                          line);
        continue;  // lenient mode: the first value stays
      }
      obj[key] = convert(v, depth + 1);
    }
    return obj;
  }
};

// ---- checks and marks on the text ----

// Text that is not UTF-8 (or holds a NUL byte, which YAML never allows) is refused before parsing,
// so that a guessed encoding never turns it into another document.
void check_text(std::string_view t, const ReadOptions& opts) {
  auto refuse = [&](std::size_t at, const std::string& what) {
    int line = 1 + static_cast<int>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    throw YamlError(prefix(opts) + "not UTF-8 text: " + what + " at offset " + std::to_string(at) + " (line " +
                        std::to_string(line) + ")",
                    line);
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == 0) refuse(i, "NUL byte");
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    bool ok = len != 0 && i + len <= t.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(t[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
    if (!ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", c);
      refuse(i, std::string("invalid byte ") + buf);
    }
    i += len;
  }
}

std::vector<std::string> split_lines(std::string_view t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool null_word_at(const std::string& l, std::size_t i) {
  for (std::string_view w : {"~", "null", "Null", "NULL"}) {
    if (l.compare(i, w.size(), w) != 0) continue;
    std::size_t e = i + w.size();
    if (e == l.size() || l[e] == ' ' || l[e] == '\t' || l[e] == ',' || l[e] == ']' || l[e] == '}') return true;
  }
  return false;
}

// Reads what the parser's events do not give: anchor names, scalar styles, which nulls are
// written out, and block mapping keys that lack their ':' (a stray word line).
class Annotator {
 public:
  Annotator(const std::vector<std::string>& lines, const ReadOptions& opts) : lines_(lines), opts_(opts) {}

  void run(Node& n) {
    const std::string* l = line_of(n);
    if (l && static_cast<std::size_t>(n.col) <= l->size() &&
        (n.anchored || n.kind == Node::Kind::Scalar || n.kind == Node::Kind::Null)) {
      const std::size_t start = static_cast<std::size_t>(n.col);
      std::size_t p = start;
      while (p < l->size() && ((*l)[p] == '&' || (*l)[p] == '!')) {
        const std::size_t s = p;
        while (p < l->size() && (*l)[p] != ' ' && (*l)[p] != '\t' && (*l)[p] != ',' && (*l)[p] != ']' && (*l)[p] != '}')
          ++p;
        if ((*l)[s] == '&' && n.anchored && n.anchor.empty()) n.anchor = l->substr(s + 1, p - s - 1);
        while (p < l->size() && ((*l)[p] == ' ' || (*l)[p] == '\t')) ++p;
      }
      if (n.kind == Node::Kind::Scalar && p < l->size() && std::string_view("|>'\"").find((*l)[p]) != std::string_view::npos)
        n.style = (*l)[p];
      if (n.style == '"' || n.style == '\'') n.close_line = closing_line(n, p);
      if (n.kind == Node::Kind::Null && (n.anchored || p > start || null_word_at(*l, p))) n.empty = false;
    }
    if (n.flow && (n.kind == Node::Kind::Map || n.kind == Node::Kind::Seq) && l && static_cast<std::size_t>(n.col) < l->size()) {
      const std::size_t p = skip_properties(*l, static_cast<std::size_t>(n.col));
      if (p < l->size() && ((*l)[p] == '[' || (*l)[p] == '{')) n.close_line = flow_end_line(n.line, p);
    }
    if (n.kind == Node::Kind::Map) {
      for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
        Node& k = *n.children[i];
        Node& v = *n.children[i + 1];
        run(k);
        run(v);
        if (v.kind == Node::Kind::Null && !v.empty && !v.anchored) {
          bool after_key = v.line == k.line ? v.col > k.col : (v.line > k.line && v.col > k.col);
          if (!after_key) {
            // A null word at the key's indentation without a ':' after it is a value the parser
            // took from a line of its own (a stray word); otherwise the mark points at the next key.
            const std::string* vl = line_of(v);
            if (!n.flow && vl && !explicit_key(k) && static_cast<std::size_t>(v.col) < vl->size() &&
                null_word_at(*vl, static_cast<std::size_t>(v.col)) &&
                key_colon_end(*vl, static_cast<std::size_t>(v.col)) == std::string::npos)
              throw YamlError(prefix(opts_) + "YAML error at line " + std::to_string(v.line + 1) + ", column " +
                                  std::to_string(v.col + 1) + ": could not find expected ':'",
                              v.line + 1);
            v.empty = true;  // its mark points at the next token
          }
        }
        if (!n.flow) {
          check_colon(k);
          check_indented(k, v);
        }
      }
    } else {
      for (auto& c : n.children) run(*c);
    }
  }

 private:
  const std::string* line_of(const Node& n) const {
    if (n.line < 0 || n.col < 0 || static_cast<std::size_t>(n.line) >= lines_.size()) return nullptr;
    return &lines_[static_cast<std::size_t>(n.line)];
  }

  // A quoted scalar whose text runs to the end of the document without its closing quote (the
  // parser takes the end as the close).
  // Line of the bracket that closes the flow collection opened at (line, at); -1 when none.
  int flow_end_line(int line, std::size_t at) const {
    int depth = 0;
    char quote = 0;
    char last = 0;  // the last character outside quotes that is not a blank
    std::size_t i = at;
    for (auto ln = static_cast<std::size_t>(line); ln < lines_.size(); ++ln, i = 0) {
      const std::string& l = lines_[ln];
      for (; i < l.size(); ++i) {
        const char c = l[i];
        if (quote) {
          if (quote == '"' && c == '\\') ++i;
          else if (c == quote && quote == '\'' && i + 1 < l.size() && l[i + 1] == '\'') ++i;
          else if (c == quote) quote = 0;
          continue;
        }
        const char prev = last;
        if (c != ' ' && c != '\t') last = c;
        if ((c == '"' || c == '\'') && prev != 0 && std::string_view("[{,:?").find(prev) != std::string_view::npos) {
          quote = c;  // a quote opens quoted text only where a value starts
        } else if (c == '#' && (i == 0 || l[i - 1] == ' ' || l[i - 1] == '\t')) {
          break;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
          return static_cast<int>(ln);
        }
      }
    }
    return -1;
  }

  int closing_line(const Node& n, std::size_t quote_at) const { return closing_line(n.line, quote_at, n.style); }
  int closing_line(int start_line, std::size_t quote_at, char q) const {
    std::size_t line = static_cast<std::size_t>(start_line);
    std::size_t i = quote_at + 1;
    for (; line < lines_.size(); ++line, i = 0) {
      const std::string& l = lines_[line];
      for (; i < l.size(); ++i) {
        if (q == '"' && l[i] == '\\') {
          ++i;
        } else if (l[i] == q) {
          if (q == '\'' && i + 1 < l.size() && l[i + 1] == '\'') {
            ++i;
            continue;
          }
          return static_cast<int>(line);
        }
      }
    }
    throw YamlError(prefix(opts_) + "YAML error at line " + std::to_string(start_line + 1) + ", column " +
                        std::to_string(quote_at + 1) + ": unclosed quoted text",
                    start_line + 1);
  }

  // A key after "? ".
  bool explicit_key(const Node& k) const {
    const std::string* l = line_of(k);
    if (!l || static_cast<std::size_t>(k.col) > l->size()) return false;
    std::size_t j = static_cast<std::size_t>(k.col);
    while (j > 0 && ((*l)[j - 1] == ' ' || (*l)[j - 1] == '\t')) --j;
    return j > 0 && (*l)[j - 1] == '?';
  }

  // A scalar value on a later line than its key sits deeper than the key; one at the key's
  // column is a line of its own (a stray word), which the parser took for the value.
  void check_indented(const Node& k, const Node& v) const {
    const bool scalar = v.kind == Node::Kind::Scalar || v.kind == Node::Kind::Alias ||
                        (v.kind == Node::Kind::Null && !v.empty) || v.flow;
    if (!scalar || explicit_key(k)) return;
    // Where the value's content starts: after its anchor and tag, maybe on a later line.
    int line = v.line, col = v.col, close = v.close_line;
    // (Nothing to look for in a null or an empty text: "key: !tag" alone.)
    if (const std::string* l = line_of(v); l && ((v.kind == Node::Kind::Scalar && !v.value.empty()) || v.flow) &&
                                           static_cast<std::size_t>(v.col) < l->size() &&
                                           ((*l)[v.col] == '&' || (*l)[v.col] == '!')) {
      const std::size_t p = skip_properties(*l, static_cast<std::size_t>(v.col));
      if (p >= l->size() || (*l)[p] == '#') {
        for (int i = v.line + 1; i < static_cast<int>(lines_.size()); ++i) {
          const std::string& t = lines_[static_cast<std::size_t>(i)];
          const std::size_t ind = t.find_first_not_of(" \t");
          if (ind == std::string::npos || t[ind] == '#') continue;
          line = i;
          col = static_cast<int>(t.find_first_not_of(' '));
          if (t[ind] == '"' || t[ind] == '\'') close = closing_line(i, ind, t[ind]);
          else if (t[ind] == '[' || t[ind] == '{') close = flow_end_line(i, ind);
          break;
        }
      }
    }
    if (line > k.line && col <= k.col)
      throw YamlError(prefix(opts_) + "YAML error at line " + std::to_string(line + 1) + ", column " +
                          std::to_string(col + 1) + ": could not find expected ':'",
                      line + 1);
    // The lines a quoted value or a flow collection continues on sit deeper than its key too.
    for (int l = line + 1; l <= close && l < static_cast<int>(lines_.size()); ++l) {
      const std::string& t = lines_[static_cast<std::size_t>(l)];
      const std::size_t ind = t.find_first_not_of(' ');
      if (ind == std::string::npos || t.find_first_not_of(" \t") == std::string::npos) continue;
      if (static_cast<int>(ind) <= k.col)
        throw YamlError(prefix(opts_) + "YAML error at line " + std::to_string(l + 1) + ", column " +
                            std::to_string(ind + 1) + ": value continues at its key's indentation",
                        l + 1);
    }
  }

  // A block mapping key is followed by ':' on its line ("oops" alone on a line, or a ':' that
  // only comes on the next line, is an error).
  void check_colon(const Node& k) const {
    if (k.kind != Node::Kind::Scalar) return;
    const std::string* l = line_of(k);
    if (!l || static_cast<std::size_t>(k.col) > l->size()) return;
    if (explicit_key(k)) return;
    if (key_colon_end(*l, static_cast<std::size_t>(k.col)) != std::string::npos) return;
    std::size_t end = l->size();
    for (std::size_t c = static_cast<std::size_t>(k.col); c < l->size(); ++c)
      if ((*l)[c] == '#' && c > 0 && ((*l)[c - 1] == ' ' || (*l)[c - 1] == '\t')) {
        end = c;
        break;
      }
    while (end > static_cast<std::size_t>(k.col) && ((*l)[end - 1] == ' ' || (*l)[end - 1] == '\t')) --end;
    throw YamlError(prefix(opts_) + "YAML error at line " + std::to_string(k.line + 1) + ", column " +
                        std::to_string(end + 1) + ": could not find expected ':'",
                    k.line + 1);
  }

  const std::vector<std::string>& lines_;
  const ReadOptions& opts_;
};

}  // namespace

std::string key_text(const Node& key) {
  switch (key.kind) {
    case Node::Kind::Scalar:
      return key.value;
    case Node::Kind::Null:
      return key.empty ? std::string() : std::string("null");
    case Node::Kind::Alias:
      if (key.target) return key_text(*key.target);
      break;
    default:
      break;
  }
  throw YamlError("unsupported complex mapping key at line " + std::to_string(key.line + 1), key.line + 1);
}

bool is_merge_key(const Node& key) {
  return key.kind == Node::Kind::Scalar &&
         ((key.tag == "?" && key.value == "<<") || key.tag == "tag:yaml.org,2002:merge");
}

std::size_t skip_properties(const std::string& l, std::size_t i) {
  while (i < l.size() && (l[i] == '!' || l[i] == '&')) {
    while (i < l.size() && l[i] != ' ' && l[i] != '\t') ++i;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  }
  return i;
}

std::size_t key_colon_end(const std::string& l, std::size_t col) {
  std::size_t i = skip_properties(l, col);
  if (i < l.size() && (l[i] == '"' || l[i] == '\'')) {
    char q = l[i++];
    while (i < l.size()) {
      if (q == '"' && l[i] == '\\') {
        i += 2;
        continue;
      }
      if (l[i] == q) {
        if (q == '\'' && i + 1 < l.size() && l[i + 1] == '\'') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i < l.size() && l[i] == ':') return i + 1;
    return std::string::npos;
  }
  for (; i < l.size(); ++i) {
    if (l[i] == ':' && (i + 1 == l.size() || l[i + 1] == ' ' || l[i + 1] == '\t')) return i + 1;
    if (l[i] == '#' && i > 0 && (l[i - 1] == ' ' || l[i - 1] == '\t')) break;
  }
  return std::string::npos;
}

NodePtr parse_tree(std::string_view text, const ReadOptions& opts) {
  check_text(text, opts);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    TreeBuilder builder;
    parser.HandleNextDocument(builder);
    CountingHandler more;
    if (parser.HandleNextDocument(more))
      throw YamlError(prefix(opts) + "expected a single document, found more than one", 0);
    if (builder.root) Annotator(split_lines(text), opts).run(*builder.root);
    return builder.root;
  } catch (const YAML::Exception& e) {
    int line = e.mark.is_null() ? 0 : e.mark.line + 1;
    std::string where = e.mark.is_null() ? std::string()
                                         : " at line " + std::to_string(line) + ", column " + std::to_string(e.mark.column + 1);
    throw YamlError(prefix(opts) + "YAML error" + where + ": " + e.msg, line);
  }
}

Json to_json(const Node& n, const ReadOptions& opts, AliasValues* aliases) {
  Converter c{opts, aliases};
  return c.convert(n, 0);
}

}  // namespace detail

Json parse_yaml(std::string_view text, const ReadOptions& opts) {
  detail::NodePtr root = detail::parse_tree(text, opts);
  if (!root) return nullptr;
  return detail::to_json(*root, opts);
}

RoundTripDocument RoundTripDocument::parse(std::string text, const ReadOptions& opts) {
  auto impl = std::make_shared<Impl>();
  impl->root = detail::parse_tree(text, opts);
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text.erase(0, 3);
    impl->bom = true;
  }
  impl->data = impl->root ? detail::to_json(*impl->root, opts) : Json(nullptr);
  impl->text = std::move(text);
  impl->opts = opts;
  RoundTripDocument doc;
  doc.impl_ = std::move(impl);
  return doc;
}

bool same_data(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !same_data(it.value(), *o)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_data(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) return true;
  // -0.0 is written as it is: it differs from 0 and 0.0 (an integer zero has no sign).
  if (a.is_number() && b.is_number() && std::signbit(a.get<double>()) != std::signbit(b.get<double>())) return false;
  return a == b;
}

const Json& RoundTripDocument::data() const { return impl_->data; }
const std::string& RoundTripDocument::text() const { return impl_->text; }

}  // namespace qb::yaml
