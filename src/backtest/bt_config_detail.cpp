/*
 * Reads loosely typed configuration values, walks and grows nested mappings, and turns a JSON tree
 * into stable text and a hex digest. The readers report unusable input as an empty optional or a
 * null pointer, while `ensure_object` throws because its caller is about to write there. Lookups
 * hand back pointers or references into the caller's tree, so they last only as long as that tree
 * is alive and its mappings do not grow. For a hash, `write_sorted_json` first removes the effect
 * of key order, then `digest_hex` digests the resulting text.
 */
#include "backtest/bt_config_detail.hpp"

#include "backtest/bt_effective_config.hpp"
#include "platform/base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qb::bt_detail {

namespace {

std::optional<double> parse_real_text(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = s.substr(b, e - b + 1);
  // `from_chars` rejects a leading plus sign, so it is dropped first: " +1.5 " is trimmed to
  // "+1.5" and read as 1.5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double out = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text, so "1.5x" gives nothing instead of 1.5; a
  // value outside the range of a double is refused through `ec`.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<double> lenient_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_real_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> lenient_finite(const Json& v) {
  auto r = lenient_real(v);
  // Needed because `from_chars` also accepts texts such as "inf" and "nan", which `lenient_real`
  // passes on.
  if (r && !std::isfinite(*r)) return std::nullopt;
  return r;
}

std::optional<double> number_only(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string norm_text(const Json& v) { return text::to_lower(text::trim(json_scalar_text(v))); }

// An empty path yields the root itself.
const Json* find_path(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* cur = &root;
  for (auto key : path) {
    cur = cfg_child(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// `extra` is added to the current size, not to the capacity. The reserve may move the entries, so
// take references to values inside `obj` afterwards.
void reserve_keys(Json& obj, std::size_t extra) {
  if (!obj.is_object()) return;
  auto& map = obj.get_ref<Json::object_t&>();
  map.reserve(map.size() + extra);
}

const Json* strategy_root_ptr(const Json& config, std::string_view strategy) {
  const Json* sc = cfg_child_obj(config, "strategies_config");
  return sc ? cfg_child_obj(*sc, strategy) : nullptr;
}

const Json& branch_ref(const Json* strategy_root, std::string_view tf) {
  // Static, so the returned reference stays valid when there is no strategy root.
  static const Json kEmpty = Json::object();
  if (!strategy_root) return kEmpty;
  // The first key variant that holds a mapping wins; with no match the root serves as a flat
  // branch.
  for (const auto& key : tf_key_variants(tf))
    if (const Json* b = cfg_child_obj(*strategy_root, key)) return *b;
  return *strategy_root;
}

Json copy_with_room(const Json& obj, std::size_t extra) {
  if (!obj.is_object()) return obj;
  Json out = Json::object();
  auto& map = out.get_ref<Json::object_t&>();
  map.reserve(obj.size() + extra);
  // Reserving before the fill means entries are copied once. Appending skips the duplicate-key
  // search, which is fine because the source's keys are already unique.
  for (auto it = obj.begin(); it != obj.end(); ++it) map.emplace_back(it.key(), it.value());
  return out;
}

Json& ensure_object(Json& obj, std::string_view key) {
  if (obj.is_null()) obj = Json::object();
  if (!obj.is_object())
    throw BtEffectiveConfigError("expected a mapping above '" + std::string(key) + "', got " + obj.type_name());
  auto it = obj.find(key);
  // Adding a key can reallocate the mapping, so references to sibling values obtained earlier from
  // `obj` may dangle.
  if (it == obj.end()) return obj[std::string(key)] = Json::object();
  if (it->is_null()) *it = Json::object();
  if (!it->is_object())
    throw BtEffectiveConfigError("'" + std::string(key) + "' must be a mapping, got " + it->type_name());
  return *it;
}

// Recursive, appending to `out`. For example {"b":1,"a":[2]} becomes {"a":[2],"b":1}, with no
// blanks. Array order is kept, so reordering a list changes the text. Integers are written
// directly and only floats go through `write_real`, so whether 1 and 1.0 give the same text
// depends on the style.
void write_sorted_json(std::string& out, const Json& v, const SortedJsonStyle& style) {
  switch (v.type()) {
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: style.write_real(out, v.get<double>()); break;
    case Json::value_t::string: style.write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_sorted_json(out, item, style);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // Pointers are sorted, leaving the source untouched and avoiding copies of nested values.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out.push_back(',');
        first = false;
        style.write_string(out, *key);
        out.push_back(':');
        write_sorted_json(out, *value, style);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      // Not produced by YAML or JSON input; written as the list of its byte values.
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
    default: out += "null"; break;
  }
}

std::string digest_hex(std::string_view text, Digest kind) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* algo = kind == Digest::sha1 ? EVP_sha1() : EVP_sha256();
  // A failed digest leaves `len` at zero, so the caller receives an empty string, not an
  // exception.
  if (EVP_Digest(text.data(), text.size(), md, &len, algo, nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives "af". SHA-1 thus yields 40 characters and SHA-256 yields
    // 64.
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

}  // namespace qb::bt_detail
