#pragma once
// YAML reading into Json (yaml-cpp underneath) and our two writers: a plain block-style dumper and a
// comment-keeping writer that edits the original text of a parsed document.
#include "platform/base/json.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::yaml {

// A parse error or an unsupported construct. `line` is 1-based (0 when unknown).
class YamlError : public std::runtime_error {
 public:
  YamlError(const std::string& what, int line) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct ReadOptions {
  // Strict mode (false) rejects a key repeated in one mapping; lenient mode keeps the first value.
  bool allow_duplicate_keys = false;
  // Name used in error messages ("config.yaml").
  std::string source_name;
};

// Scalars follow the YAML 1.2 core schema: null/~/empty, true/false, integers (decimal, 0o, 0x),
// floats (.inf, .nan); quoted and block scalars are text. Keys become text. Merge keys ("<<" with
// a mapping or a list of them) are applied; explicit keys win. An empty document gives null. More
// than one document, text that is not UTF-8 (or holds a NUL byte), a block mapping line without
// its ':' and a recursive alias are errors.
Json parse_yaml(std::string_view text, const ReadOptions& opts = {});

// Equality of two read documents: mappings compare key by key whatever their order, NaN equals NaN,
// -0.0 differs from 0 and 0.0.
bool same_data(const Json& a, const Json& b);

// Plain writer: block style, two-space indentation, sequence dashes offset by two spaces, keys in
// mapping order, non-ASCII text as it is, no line folding. Ends with a line break.
std::string dump_yaml(const Json& data);

// A parsed document that remembers where every block-mapping entry sits in its text.
class RoundTripDocument {
 public:
  // Throws YamlError.
  static RoundTripDocument parse(std::string text, const ReadOptions& opts = {});

  // The document as a plain tree (null for an empty document).
  const Json& data() const;
  const std::string& text() const;

  // The original text edited to hold `new_data` (a mapping): entries whose value is unchanged keep
  // their text, comments, blank lines and quoting; changed values are rewritten in place, keeping
  // their anchor and block scalar style; removed keys go with their comment lines; new keys are
  // appended at the end of their mapping. Sequences and flow collections that changed are
  // rewritten whole. An alias that would no longer read as its value in `new_data` (its anchor
  // gone or changed) is written out as that value; a merge key stays while what it merges still
  // holds, and a mapping written under a merge key is edited in place with its comments. A leading
  // byte order mark is kept. Throws YamlError on a layout it cannot edit, and
  // when the edited text would not read back as `new_data`.
  std::string render(const Json& new_data) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qb::yaml
