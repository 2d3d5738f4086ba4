#pragma once
// Internal node tree of the YAML reader, with the marks the comment-keeping writer edits by.
#include "platform/yaml/yaml.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qb::yaml::detail {

struct Node {
  enum class Kind { Null, Scalar, Map, Seq, Alias };
  Kind kind = Kind::Null;
  int line = -1;  // 0-based start line; -1 when unknown
  int col = -1;   // 0-based start byte column (of its anchor or tag when it has one)
  bool empty = false;  // a null written as nothing (its mark points elsewhere)
  bool flow = false;   // flow-style collection
  bool anchored = false;
  std::string anchor;  // anchor name, when anchored
  char style = 0;      // scalars: '|', '>', '\'', '"' or 0 for plain
  int close_line = -1;  // quoted scalars: the line of the closing quote
  std::string tag;     // "?" plain, "!" quoted/block, or a resolved tag
  std::string value;   // scalar text
  std::vector<std::shared_ptr<Node>> children;  // Map: key, value, key, value...; Seq: items
  const Node* target = nullptr;  // Alias: the anchored node (owned by the tree, never by the alias)
};
using NodePtr = std::shared_ptr<Node>;

// Parses one document (null root for an empty stream). Refuses text that is not UTF-8 or holds a
// NUL byte. Throws YamlError.
NodePtr parse_tree(std::string_view text, const ReadOptions& opts);

// Values for aliases other than their anchored node's content (the comment-keeping writer asks
// what a kept alias will read as once anchored values have changed).
class AliasValues {
 public:
  virtual ~AliasValues() = default;
  // The value an alias to `anchored` reads as; null when the anchor is gone.
  virtual const Json* value_of(const Node& anchored) = 0;
  // Called with the value of every anchored node converted.
  virtual void defined(const Node& anchored, const Json& value) = 0;
};

// Converts a node to Json; applies merge keys, checks duplicate keys as the options say. Aliases
// read their anchored node, or `aliases` when given. Throws YamlError.
Json to_json(const Node& n, const ReadOptions& opts, AliasValues* aliases = nullptr);

// Text of a mapping key.
std::string key_text(const Node& key);
// The merge key "<<" (plain, or tagged as a merge).
bool is_merge_key(const Node& key);
// Position past the anchor and tag in `line` from `i`, and past the blanks after them.
std::size_t skip_properties(const std::string& line, std::size_t i);
// Position just past the ':' that ends a block mapping key starting at `col`; npos when none.
std::size_t key_colon_end(const std::string& line, std::size_t col);

// Inline form of a scalar or an empty collection; false when the value needs block lines.
bool is_inline(const Json& v);
std::string render_inline(const Json& v);
std::string render_key(const std::string& k);
// Block lines of a non-empty mapping whose entries sit at column `col`.
void render_map_lines(const Json& obj, int col, std::vector<std::string>& out);
// Block lines of a non-empty sequence whose dashes sit at column `dash_col`.
void render_seq_lines(const Json& arr, int dash_col, std::vector<std::string>& out);
// Lines of one mapping entry at column `col`.
void render_entry_lines(const std::string& key, const Json& v, int col, std::vector<std::string>& out);

}  // namespace qb::yaml::detail

namespace qb::yaml {
struct RoundTripDocument::Impl {
  std::string text;  // without a leading byte order mark
  bool bom = false;  // the original began with one
  detail::NodePtr root;  // null pointer for an empty document
  Json data;
  ReadOptions opts;
};
}  // namespace qb::yaml
