#pragma once
// Small readers shared by the backtest configuration modules (internal).
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qb::bt_detail {

// A real or integer JSON number (booleans are not numbers).
inline bool is_number(const Json& v) { return v.is_number(); }

// A number, or a text that reads whole as a number (blanks around allowed). Nothing else.
std::optional<double> lenient_real(const Json& v);
// Same, but only finite results.
std::optional<double> lenient_finite(const Json& v);

// A number as a double; texts are not read. Only finite values.
std::optional<double> number_only(const Json& v);

// Trimmed and lower-cased text of a scalar.
std::string norm_text(const Json& v);

// Node at a key path; nullptr when a step is not a mapping or the key is missing.
const Json* find_path(const Json& root, std::initializer_list<std::string_view> path);

// The mapping under key, created when missing or null; throws BtEffectiveConfigError when the
// key holds another kind, or when obj itself is not a mapping.
Json& ensure_object(Json& obj, std::string_view key);

// stable_hash of _sanitize_branch_for_hash(root, node, tf) without building the profile.
std::string strategy_profile_hash(const Json& strategy_root, const Json& node, std::string_view tf);
// The strategy root in a configuration (nullptr unless both are mappings) and its TF branch
// (the root itself when flat, an empty mapping when there is no root).
const Json* strategy_root_ptr(const Json& config, std::string_view strategy);
const Json& branch_ref(const Json* strategy_root, std::string_view tf);

// Room for `extra` more keys in a mapping. Growing an ordered mapping copies its entries whole
// (the keys are const), so records that take large values reserve first.
void reserve_keys(Json& obj, std::size_t extra);
// Copy of a mapping with room for `extra` more keys (anything else is copied as it is).
Json copy_with_room(const Json& obj, std::size_t extra);
// Compact JSON with object keys in byte order (code-point order for UTF-8), the text the
// configuration and cache hashes digest. Reals and strings are written by the caller's rules.
struct SortedJsonStyle {
  void (*write_real)(std::string& out, double v);
  void (*write_string)(std::string& out, std::string_view s);
};
void write_sorted_json(std::string& out, const Json& v, const SortedJsonStyle& style);
enum class Digest { sha1, sha256 };
// Lower-case hex digest of the text.
std::string digest_hex(std::string_view text, Digest kind);

inline Json object_with_room(std::size_t n) {
  Json obj = Json::object();
  reserve_keys(obj, n);
  return obj;
}

}  // namespace qb::bt_detail
