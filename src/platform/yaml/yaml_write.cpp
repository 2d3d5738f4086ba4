// YAML writing: the plain block-style dumper and the comment-keeping editor of an original text.
#include "platform/yaml/yaml.hpp"
#include "platform/yaml/yaml_node.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace qb::yaml {
namespace detail {

Json resolve_plain(const std::string& s);  // yaml_read.cpp

namespace {

std::string pad(int n) { return std::string(static_cast<std::size_t>(std::max(0, n)), ' '); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Control characters and U+FEFF (a reader may take it for a byte order mark) go escaped.
bool needs_double_quotes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return s.find(kBom) != std::string_view::npos;
}

bool yaml11_word(std::string_view s) {
  std::string l = text::to_lower(s);
  return l == "yes" || l == "no" || l == "on" || l == "off";
}

bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  if (!resolve_plain(std::string(s)).is_string()) return false;
  if (yaml11_word(s)) return false;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) return false;
  if (s.find('\t') != std::string_view::npos) return false;
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return false;
  return true;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (s.compare(i, kBom.size(), kBom) == 0) {
      out += "\\uFEFF";
      i += kBom.size() - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string render_string(std::string_view s) {
  if (needs_double_quotes(s)) return double_quoted(s);
  if (plain_safe(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string render_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return text::py_float(v);
}

}  // namespace

bool is_inline(const Json& v) {
  if (v.is_object() || v.is_array()) return v.empty();
  return true;
}

std::string render_inline(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return render_float(v.get<double>());
    case Json::value_t::string: return render_string(v.get_ref<const std::string&>());
    case Json::value_t::object: return "{}";
    case Json::value_t::array: return "[]";
    default: return "null";
  }
}

// A text key "<<" goes quoted: written plain it would read as a merge key.
std::string render_key(const std::string& k) { return k == "<<" ? double_quoted(k) : render_string(k); }

void render_entry_lines(const std::string& key, const Json& v, int col, std::vector<std::string>& out) {
  const std::string k = render_key(key);
  std::string lead = pad(col) + k;
  if (k.size() > 1024) {  // longer than a reader takes for an implicit key: an explicit "? key"
    out.push_back(pad(col) + "? " + k);
    lead = pad(col);
  }
  if (is_inline(v)) {
    out.push_back(lead + ": " + render_inline(v));
    return;
  }
  out.push_back(lead + ":");
  if (v.is_object()) render_map_lines(v, col + 2, out);
  else render_seq_lines(v, col + 2, out);
}

void render_map_lines(const Json& obj, int col, std::vector<std::string>& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) render_entry_lines(it.key(), it.value(), col, out);
}

void render_seq_lines(const Json& arr, int dash_col, std::vector<std::string>& out) {
  for (const Json& item : arr) {
    if (is_inline(item)) {
      out.push_back(pad(dash_col) + "- " + render_inline(item));
    } else if (item.is_object()) {
      std::size_t first = out.size();
      render_map_lines(item, dash_col + 2, out);
      out[first] = pad(dash_col) + "- " + out[first].substr(static_cast<std::size_t>(dash_col) + 2);
    } else {
      out.push_back(pad(dash_col) + "-");
      render_seq_lines(item, dash_col + 2, out);
    }
  }
}

namespace {

std::string join_lines(const std::vector<std::string>& lines, const std::string& eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// ---- the comment-keeping editor ----

struct LineInfo {
  bool blank = true;
  bool comment = false;
  int indent = 0;
};

struct Edit {
  int start;  // first line replaced
  int end;    // one past the last line replaced (== start for an insertion)
  std::vector<std::string> lines;
  int seq;
};

struct EntryPos {
  std::string key;
  const Node* key_node;
  const Node* value_node;
  int key_line, key_col;
  int first_line;  // first line of its comment block
  int last_line;   // last line of its value
  int end_line;    // last line that goes with it when it is removed (deeper comments after the value)
};

int max_line(const Node& n) {
  int m = n.empty ? -1 : n.line;
  if (n.kind == Node::Kind::Map || n.kind == Node::Kind::Seq)
    for (const auto& c : n.children) m = std::max(m, max_line(*c));
  return m;
}

bool is_block_scalar(const Node& n) { return n.kind == Node::Kind::Scalar && (n.style == '|' || n.style == '>'); }

// A block scalar holding `s` in the style of `style` ('|' or '>'), content at column `indent`:
// the header (indicator, indentation and chomping) and the content lines. False when `s` cannot
// be written that way.
bool block_scalar_lines(const std::string& s, char style, int indent, std::string& header,
                        std::vector<std::string>& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    // U+FEFF, and U+0085, U+2028, U+2029 (line breaks to some readers)
    if (s.compare(i, 3, kBom) == 0 || s.compare(i, 2, "\xC2\x85") == 0 || s.compare(i, 3, "\xE2\x80\xA8") == 0 ||
        s.compare(i, 3, "\xE2\x80\xA9") == 0)
      return false;
  }
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') --end;
  const std::size_t trailing = s.size() - end;
  if (end == 0 || trailing > 1) return false;  // kept trailing line breaks would take the next blank lines
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos || nl >= end) {
      lines.push_back(s.substr(start, end - start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  bool lead_blank = false, any_blank = false;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!lead_blank && !any_blank) lead_blank = l[0] == ' ' || l[0] == '\t';
    any_blank = any_blank || l[0] == ' ' || l[0] == '\t';
    if (l.back() == ' ' && style == '>') any_blank = true;
  }
  if (lead_blank) {
    for (const auto& l : lines)
      if (!l.empty()) {
        if (l[0] == '\t') return false;
        break;
      }
  }
  if (style == '>' && any_blank) style = '|';  // more-indented lines keep their breaks only in literal style
  header = std::string(1, style) + (lead_blank ? "2" : "") + (trailing == 0 ? "-" : "");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Folded: one line break between two text lines is written as an empty line.
    if (style == '>' && i > 0 && !lines[i - 1].empty()) out.emplace_back();
    out.push_back(lines[i].empty() ? std::string() : pad(indent) + lines[i]);
  }
  return true;
}

class Editor {
 public:
  Editor(const RoundTripDocument::Impl& doc) : doc_(doc) {
    std::string_view t = doc.text;
    crlf_ = t.find("\r\n") != std::string_view::npos;
    final_eol_ = t.empty() || t.back() == '\n';
    std::size_t start = 0;
    while (start < t.size()) {
      std::size_t nl = t.find('\n', start);
      std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.emplace_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    for (const auto& l : lines_) {
      LineInfo li;
      std::size_t i = l.find_first_not_of(' ');
      if (i != std::string::npos && l.find_first_not_of(" \t") != std::string::npos) {
        li.blank = false;
        li.indent = static_cast<int>(i);
        li.comment = l[i] == '#';
      }
      info_.push_back(li);
    }
  }

  std::string run(const Json& new_data) {
    if (!new_data.is_object()) throw YamlError("comment-keeping write needs a mapping at the top", 0);
    const Node* root = doc_.root.get();
    if (!root || root->kind == Node::Kind::Null) {
      if (root && !root->empty) drop_null_word(*root);
      // Entries after a document end marker would start a second document.
      for (int i = 0; i < nlines(); ++i)
        if (lines_[static_cast<std::size_t>(i)].rfind("...", 0) == 0)
          throw YamlError("document end marker in an empty document", i + 1);
      std::vector<std::string> add;
      for (auto it = new_data.begin(); it != new_data.end(); ++it) render_entry_lines(it.key(), it.value(), 0, add);
      push_edit(static_cast<int>(lines_.size()), static_cast<int>(lines_.size()), std::move(add));
    } else {
      if (root->kind != Node::Kind::Map || root->flow) throw YamlError("top level is not a block mapping", root->line + 1);
      merge_map(*root, new_data, -1);
    }
    std::string text = apply();
    // Text that now starts with U+FEFF (a key that began a later line) would lose it to the
    // reader, which takes it for a byte order mark.
    if (!doc_.bom && text.compare(0, kBom.size(), kBom) == 0)
      throw YamlError("the edited text would start with U+FEFF", 1);
    return (doc_.bom ? std::string(kBom) : std::string()) + text;
  }

 private:
  // What aliases read as in the new text: the kept anchors, and those defined inside the text
  // being looked at (`overlay`).
  class NewValues : public AliasValues {
   public:
    explicit NewValues(const Editor& ed) : ed_(ed) {}
    const Json* value_of(const Node& anchored) override {
      if (auto it = overlay.find(&anchored); it != overlay.end()) return &it->second;
      if (auto it = ed_.anchors_.find(&anchored); it != ed_.anchors_.end()) return &it->second;
      return nullptr;
    }
    void defined(const Node& anchored, const Json& value) override { overlay.insert_or_assign(&anchored, value); }
    std::unordered_map<const Node*, Json> overlay;

   private:
    const Editor& ed_;
  };

  int nlines() const { return static_cast<int>(lines_.size()); }

  // A document that is a written-out null ("~", "null") gets its entries in place of the word;
  // the rest of its line (a "---" before it, a comment after it) stays.
  void drop_null_word(const Node& n) {
    const std::string* l = n.line >= 0 && n.line < nlines() ? &lines_[static_cast<std::size_t>(n.line)] : nullptr;
    const std::size_t at = l ? static_cast<std::size_t>(n.col) : 0;
    std::size_t len = 0;
    if (l && !n.anchored && at <= l->size())
      for (std::string_view w : {"~", "null", "Null", "NULL"})
        if (l->compare(at, w.size(), w) == 0) len = w.size();
    if (len == 0) throw YamlError("top level is a null that cannot be replaced", n.line + 1);
    std::string before = l->substr(0, at);
    std::string after = l->substr(at + len);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
    const std::size_t a = after.find_first_not_of(" \t");
    after = a == std::string::npos ? std::string() : after.substr(a);
    std::string line = before.empty() ? after : after.empty() ? before : before + " " + after;
    std::vector<std::string> repl;
    if (!line.empty()) repl.push_back(std::move(line));
    push_edit(n.line, n.line + 1, std::move(repl));
    // Content after the null (a document end marker) would end the document before the entries.
    for (int i = n.line + 1; i < nlines(); ++i) {
      const std::string& t = lines_[static_cast<std::size_t>(i)];
      const std::size_t b = t.find_first_not_of(" \t\r");
      if (b != std::string::npos && t[b] != '#') throw YamlError("text after the top-level null", i + 1);
    }
  }

  void push_edit(int start, int end, std::vector<std::string> lines) {
    edits_.push_back(Edit{start, end, std::move(lines), static_cast<int>(edits_.size())});
  }

  std::vector<EntryPos> entries_of(const Node& map, int floor_line) const {
    std::vector<EntryPos> out;
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const Node& k = *map.children[i];
      const Node& v = *map.children[i + 1];
      // An empty key ("? " alone, ": v") has no place of its own in the text.
      if (k.kind == Node::Kind::Null && k.empty) throw YamlError("mapping key without text", k.line + 1);
      EntryPos e{key_text(k), &k, &v, k.line, k.col, k.line, k.line, k.line};
      if (e.key_line < 0 || e.key_line >= nlines() || info_[e.key_line].indent != e.key_col)
        throw YamlError("mapping key does not start its line", e.key_line + 1);
      int top = std::max({e.key_line, max_line(k), max_line(v)});
      int stop = top + 1;
      while (stop < nlines()) {
        const LineInfo& li = info_[stop];
        if (!li.blank && !li.comment && li.indent <= e.key_col) break;
        ++stop;
      }
      // Lines indented deeper than the key continue its value; in a block scalar even those that
      // start with '#'. Other comments after the value's last line stay when the value changes.
      const bool block_text = is_block_scalar(v);
      e.last_line = e.end_line = top;
      for (int l = top + 1; l < stop; ++l) {
        const LineInfo& li = info_[l];
        if (li.blank || (li.comment && li.indent <= e.key_col)) continue;
        if (li.comment && !block_text) {
          e.end_line = l;
          continue;
        }
        e.last_line = e.end_line = l;
      }
      int floor = out.empty() ? floor_line : out.back().end_line;
      int j = e.key_line - 1;
      while (j > floor && info_[j].comment && info_[j].indent == e.key_col) --j;
      e.first_line = j + 1;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Position just past the ':' that ends the key on its line.
  std::size_t after_colon(const EntryPos& e) const {
    std::size_t i = key_colon_end(lines_[e.key_line], static_cast<std::size_t>(e.key_col));
    if (i == std::string::npos) throw YamlError("cannot find the end of key \"" + e.key + "\"", e.key_line + 1);
    return i;
  }

  // End of a one-line value starting at `i`, or npos when it does not end on this line.
  static std::size_t value_end(const std::string& l, std::size_t i) {
    const std::size_t props = i;
    i = skip_properties(l, i);
    if (i >= l.size() || l[i] == '#') {  // nothing but an anchor or a tag
      while (i > props && (l[i - 1] == ' ' || l[i - 1] == '\t')) --i;
      return i;
    }
    char c = l[i];
    if (c == '"' || c == '\'') {
      ++i;
      while (i < l.size()) {
        if (c == '"' && l[i] == '\\') {
          i += 2;
          continue;
        }
        if (l[i] == c) {
          if (c == '\'' && i + 1 < l.size() && l[i + 1] == '\'') {
            i += 2;
            continue;
          }
          return i + 1;
        }
        ++i;
      }
      return std::string::npos;
    }
    if (c == '[' || c == '{') {
      int depth = 0;
      char q = 0;
      for (; i < l.size(); ++i) {
        char ch = l[i];
        if (q) {
          if (q == '"' && ch == '\\') ++i;
          else if (ch == q) q = 0;
          continue;
        }
        if (ch == '"' || ch == '\'') q = ch;
        else if (ch == '[' || ch == '{') ++depth;
        else if (ch == ']' || ch == '}') {
          if (--depth == 0) return i + 1;
        }
      }
      return std::string::npos;
    }
    std::size_t end = l.size();
    for (std::size_t j = i; j < l.size(); ++j)
      if (l[j] == '#' && j > i && (l[j - 1] == ' ' || l[j - 1] == '\t')) {
        end = j;
        break;
      }
    while (end > i && (l[end - 1] == ' ' || l[end - 1] == '\t')) --end;
    return end;
  }

  // Rewrites the value of an entry. An anchor on the old value stays on the new one; a block
  // scalar stays a block scalar when the new value is a text it can hold.
  void replace_value(const EntryPos& e, const Json& v) {
    const std::string& l = lines_[e.key_line];
    std::size_t colon = after_colon(e);
    std::string head = l.substr(0, colon);
    const Node& vn = *e.value_node;
    std::string anchor;
    if (vn.anchored) {
      if (vn.anchor.empty()) throw YamlError("anchor without a name for \"" + e.key + "\"", e.key_line + 1);
      anchor = "&" + vn.anchor;
    }
    const bool on_key_line = !vn.empty && vn.line == e.key_line;
    std::string tail;                          // spacing and comment kept after the value
    std::size_t keep_before = std::string::npos;  // original text kept before a one-line value
    if (on_key_line) {
      if (vn.col < static_cast<int>(colon)) throw YamlError("value before its key's colon", e.key_line + 1);
      const std::size_t vstart = static_cast<std::size_t>(vn.col);
      const bool block_collection = (vn.kind == Node::Kind::Map || vn.kind == Node::Kind::Seq) && !vn.flow;
      if (is_block_scalar(vn) || block_collection) {
        // Only properties and a block header stand on the key line; a comment after them stays.
        std::size_t q = skip_properties(l, vstart);
        if (is_block_scalar(vn)) {
          ++q;
          while (q < l.size() && (l[q] == '-' || l[q] == '+' || (l[q] >= '0' && l[q] <= '9'))) ++q;
        }
        std::string rest = text::trim(l.substr(std::min(q, l.size())));
        if (!rest.empty() && rest[0] != '#') throw YamlError("unsupported text after key \"" + e.key + "\"", e.key_line + 1);
        if (!rest.empty()) tail = l.substr(q);
      } else if (e.last_line == e.key_line) {
        std::size_t vend = value_end(l, vstart);
        if (vend == std::string::npos) throw YamlError("cannot find the end of value of \"" + e.key + "\"", e.key_line + 1);
        tail = l.substr(vend);
        keep_before = vstart;
      }
      // otherwise a multi-line scalar or flow collection: its trailing comment goes with it
    } else {
      std::string rest = l.substr(colon);
      std::string trimmed = text::trim(rest);
      if (!trimmed.empty() && trimmed[0] != '#')
        throw YamlError("unsupported text after key \"" + e.key + "\"", e.key_line + 1);
      if (!trimmed.empty()) tail = rest;
    }
    std::vector<std::string> out;
    std::string header;
    std::vector<std::string> content;
    const std::string anchor_sp = anchor.empty() ? std::string() : anchor + " ";
    if (v.is_string() && is_block_scalar(vn) &&
        block_scalar_lines(v.get_ref<const std::string&>(), vn.style, e.key_col + 2, header, content)) {
      out.push_back(head + " " + anchor_sp + header + tail);
      out.insert(out.end(), content.begin(), content.end());
    } else if (is_inline(v)) {
      std::string before = keep_before != std::string::npos ? l.substr(0, keep_before) : head + " ";
      out.push_back(before + anchor_sp + render_inline(v) + tail);
    } else {
      out.push_back(head + (anchor.empty() ? std::string() : " " + anchor) + tail);
      if (v.is_object()) render_map_lines(v, e.key_col + 2, out);
      else render_seq_lines(v, e.key_col + 2, out);
    }
    push_edit(e.key_line, e.last_line + 1, std::move(out));
  }

  void remove_entry(const EntryPos& e) { push_edit(e.first_line, e.end_line + 1, {}); }

  // Keeps the text of `n` when it still reads as `want` with the new anchored values; its own
  // anchors are then kept too.
  bool keep_if_same(const Node& n, const Json& want) {
    NewValues nv(*this);
    Json got;
    try {
      got = to_json(n, doc_.opts, &nv);
    } catch (const YamlError&) {
      return false;  // an alias in it lost its anchor
    }
    if (!same_data(got, want)) return false;
    for (auto& [node, value] : nv.overlay) anchors_.insert_or_assign(node, std::move(value));
    return true;
  }

  // A kept key must read the same (an alias as key whose anchor changed cannot be kept).
  void keep_key(const EntryPos& e) {
    if (!keep_if_same(*e.key_node, Json(e.key)))
      throw YamlError("key \"" + e.key + "\" is an alias whose anchor changed", e.key_line + 1);
  }

  // The merged entries that a kept "<<" entry gives, read with the new anchored values; false
  // when the merge cannot stay (its anchor is gone, or a key it gives must go away).
  bool plan_merge(const EntryPos& m, const Json& new_obj, Json& merged) const {
    const Node& v = *m.value_node;
    std::vector<const Node*> sources;
    if (v.kind == Node::Kind::Alias || v.kind == Node::Kind::Map) {
      sources.push_back(&v);
    } else if (v.kind == Node::Kind::Seq && !v.anchored) {
      for (const auto& c : v.children) {
        if (c->kind != Node::Kind::Alias && c->kind != Node::Kind::Map) return false;
        sources.push_back(c.get());
      }
    } else {
      return false;
    }
    for (const Node* s : sources) {
      Json given;
      if (s->kind == Node::Kind::Alias) {
        auto it = s->target ? anchors_.find(s->target) : anchors_.end();
        if (it == anchors_.end()) return false;
        given = it->second;
      } else {  // a mapping written in place: what it reads as with the new anchored values
        NewValues nv(*this);
        try {
          given = to_json(*s, doc_.opts, &nv);
        } catch (const YamlError&) {
          return false;
        }
      }
      if (!given.is_object()) return false;
      for (auto kv = given.begin(); kv != given.end(); ++kv)
        if (!merged.contains(kv.key())) merged[kv.key()] = kv.value();
    }
    for (auto kv = merged.begin(); kv != merged.end(); ++kv)
      if (!new_obj.contains(kv.key())) return false;
    return true;
  }

  // A merge key whose value is a block mapping of its own ("<<:" and its entries below) is edited
  // in place like any mapping: its entries that no explicit key of the enclosing mapping shadows
  // take their new values or go away. Returns that mapping with `want` set to what it must read
  // as; null when the merge is not such a block (nested merges in it are not edited).
  const Node* merge_block(const EntryPos& m, const Json& new_obj, const std::unordered_map<std::string, std::size_t>& explicit_keys,
                          Json& want) const {
    const Node& v = *m.value_node;
    if (v.kind != Node::Kind::Map || v.flow || v.anchored || v.children.empty()) return nullptr;
    want = Json::object();
    for (std::size_t i = 0; i + 1 < v.children.size(); i += 2) {
      const Node& k = *v.children[i];
      if (is_merge_key(k)) return nullptr;
      const std::string key = key_text(k);
      auto it = new_obj.find(key);
      if (want.contains(key) || it == new_obj.end()) continue;  // a repeated key, or one that goes away
      if (!explicit_keys.count(key)) {
        want[key] = *it;
        continue;
      }
      NewValues nv(*this);  // shadowed: it stays as it reads
      try {
        want[key] = to_json(*v.children[i + 1], doc_.opts, &nv);
      } catch (const YamlError&) {
        return nullptr;
      }
    }
    return &v;
  }

  // Entries are visited in document order, so every anchor is settled before its aliases.
  void merge_map(const Node& map, const Json& new_obj, int floor_line) {
    std::vector<EntryPos> entries = entries_of(map, floor_line);
    std::unordered_map<std::string, std::size_t> first;
    std::size_t merge_at = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (is_merge_key(*entries[i].key_node)) {
        if (merge_at == entries.size()) merge_at = i;
      } else {
        first.emplace(entries[i].key, i);
      }
    }
    Json merged = Json::object();
    Json block_new;
    const Node* block = merge_at < entries.size() ? merge_block(entries[merge_at], new_obj, first, block_new) : nullptr;
    const bool keep_merge =
        block ? !block_new.empty() : merge_at < entries.size() && plan_merge(entries[merge_at], new_obj, merged);
    if (block) merged = block_new;

    for (std::size_t i = 0; i < entries.size(); ++i) {
      const EntryPos& e = entries[i];
      if (is_merge_key(*e.key_node)) {
        if (i != merge_at || !keep_merge) remove_entry(e);
        else if (block) merge_map(*block, block_new, e.key_line);
        continue;
      }
      auto nv = new_obj.find(e.key);
      if (nv == new_obj.end()) {
        remove_entry(e);
        continue;
      }
      if (first[e.key] != i) {
        // A repeated key the reader ignored: it stays while it still reads.
        NewValues probe(*this);
        bool reads = true;
        try {
          to_json(*e.key_node, doc_.opts, &probe);
          to_json(*e.value_node, doc_.opts, &probe);
        } catch (const YamlError&) {
          reads = false;
        }
        if (!reads) remove_entry(e);
        else
          for (auto& [node, value] : probe.overlay) anchors_.insert_or_assign(node, std::move(value));
        continue;
      }
      keep_key(e);
      update_entry(e, *nv);
    }

    std::vector<std::string> added;
    int col = entries.empty() ? 0 : entries.front().key_col;
    for (auto it = new_obj.begin(); it != new_obj.end(); ++it) {
      if (first.count(it.key())) continue;
      if (keep_merge && merged.contains(it.key()) && same_data(merged[it.key()], it.value())) continue;
      render_entry_lines(it.key(), it.value(), col, added);
    }
    if (!added.empty()) {
      int at = nlines();
      if (!entries.empty()) {
        at = 0;
        for (const auto& e : entries) at = std::max(at, e.end_line + 1);
      }
      push_edit(at, at, std::move(added));
    }
  }

  void update_entry(const EntryPos& e, const Json& v) {
    const Node& vn = *e.value_node;
    if (vn.kind == Node::Kind::Map && !vn.flow && !vn.children.empty() && v.is_object() && !v.empty()) {
      if (vn.anchored) anchors_.insert_or_assign(&vn, v);
      merge_map(vn, v, e.key_line);
      return;
    }
    if (keep_if_same(vn, v)) return;
    replace_value(e, v);
    if (vn.anchored) anchors_.insert_or_assign(&vn, v);
  }

  std::string apply() {
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.start != b.start) return a.start > b.start;
      bool ai = a.end == a.start, bi = b.end == b.start;
      if (ai != bi) return !ai;  // a replacement before an insertion at the same line
      return a.seq > b.seq;
    });
    std::vector<std::string> out = lines_;
    bool end_touched = false;
    for (auto& ed : edits_) {
      if (ed.end >= nlines()) end_touched = true;
      auto first = out.begin() + ed.start;
      auto last = out.begin() + ed.end;
      auto pos = out.erase(first, last);
      out.insert(pos, std::make_move_iterator(ed.lines.begin()), std::make_move_iterator(ed.lines.end()));
    }
    std::string text = join_lines(out, crlf_ ? "\r\n" : "\n");
    // A text that ended without a line break keeps its last line as it was.
    if (!final_eol_ && !end_touched && !out.empty()) text.resize(text.size() - (crlf_ ? 2 : 1));
    return text;
  }

  const RoundTripDocument::Impl& doc_;
  std::vector<std::string> lines_;
  std::vector<LineInfo> info_;
  std::vector<Edit> edits_;
  // Anchored nodes still in the new text, with the value they hold there. An anchor that is gone
  // is absent, so an alias to it is written out as its value.
  std::unordered_map<const Node*, Json> anchors_;
  bool crlf_ = false;
  bool final_eol_ = true;
};

}  // namespace
}  // namespace detail

std::string dump_yaml(const Json& data) {
  if (detail::is_inline(data)) return detail::render_inline(data) + "\n";
  std::vector<std::string> lines;
  if (data.is_object()) detail::render_map_lines(data, 0, lines);
  else detail::render_seq_lines(data, 0, lines);
  return detail::join_lines(lines, "\n");
}

std::string RoundTripDocument::render(const Json& new_data) const {
  if (!impl_) throw YamlError("no document", 0);
  detail::Editor ed(*impl_);
  std::string out = ed.run(new_data);
  // Layouts the editor does not model (lines added after an empty tagged value, after a last line
  // without its line break, ...) can read differently once edited: such an edit is refused.
  Json back;
  try {
    back = parse_yaml(out, impl_->opts);
  } catch (const YamlError& e) {
    throw YamlError(std::string("the edited text does not read back: ") + e.what(), e.line());
  }
  if (!same_data(back, new_data) && !(back.is_null() && new_data.empty()))
    throw YamlError("the edited text reads differently from the data written", 0);
  return out;
}

}  // namespace qb::yaml
