#pragma once
// Helpers shared by the sources of the pivot-breakout strategy.
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::pb_detail {

// Truth of a value as the configuration's boolean words read it; other values by emptiness.
inline bool truthy(const Json& v) {
  if (auto b = json_to_bool(v)) return *b;
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

// Member of a mapping, or null when the node is not a mapping or lacks the key.
inline const Json* child(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

inline const Json* child_obj(const Json& node, std::string_view key) {
  const Json* c = child(node, key);
  return c && c->is_object() ? c : nullptr;
}

// Mapping under a timeframe key: as written, lower case, upper case.
inline const Json* tf_child_obj(const Json& node, const std::string& tf) {
  for (const std::string& k : {tf, text::to_lower(tf), text::to_upper(tf)})
    if (const Json* c = child_obj(node, k)) return c;
  return nullptr;
}

// A number: a number or a numeric text (decimal comma accepted); booleans are not numbers.
inline std::optional<double> number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return json_to_double(v);
}

inline std::optional<double> number_at(const Json& node, std::string_view key) {
  const Json* c = child(node, key);
  return c ? number(*c) : std::nullopt;
}

// A setting read as a number: the default when missing or null; a value that does not convert raises.
inline double num_setting(const Json& node, std::string_view key, double fallback) {
  const Json* c = child(node, key);
  if (!c || c->is_null()) return fallback;
  if (c->is_boolean()) return c->get<bool>() ? 1.0 : 0.0;
  auto v = json_to_double(*c);
  if (!v) throw std::invalid_argument("could not convert " + std::string(key) + " to float: " + c->dump());
  return *v;
}

// The same for a whole number (fractions truncated).
inline long long int_setting(const Json& node, std::string_view key, long long fallback) {
  const double v = num_setting(node, key, static_cast<double>(fallback));
  auto i = checked_int<long long>(v);
  if (!i) throw std::invalid_argument("invalid integer for " + std::string(key));
  return *i;
}

inline bool bool_setting(const Json& node, std::string_view key, bool fallback) {
  const Json* c = child(node, key);
  if (!c || c->is_null()) return fallback;
  return truthy(*c);
}

inline bool finite(double v) { return std::isfinite(v); }

}  // namespace qb::pb_detail

#include "signals/pivot_breakout_strategy.hpp"

namespace qb::pb_detail {

// One row per bucket of width w over the rows (the bucket's last row, under the bucket start),
// with the ATR computed on those rows; only the last max_bars buckets when max_bars > 0. The view
// needs its high, low and close columns.
std::optional<TfColumns> collapse_tf_columns(const FrameRows& rows, const TfColumns& v, int64_t w, std::size_t max_bars);
std::size_t count_buckets(const FrameRows& rows, int64_t w);

}  // namespace qb::pb_detail
