#include "platform/base/cfg.hpp"

#include "platform/base/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qb {

const Json* cfg_find(const Json& root, std::string_view dotted_path) {
  const Json* node = &root;
  if (dotted_path.empty()) return node;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = dotted_path.find('.', pos);
    std::string_view key = dotted_path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    pos = dot + 1;
  }
}

namespace {

// Parses the whole text as a finite decimal number; "," is read as ".".
std::optional<double> parse_number_text(std::string_view raw) {
  std::string s = text::trim(raw);
  if (s.empty()) return std::nullopt;
  for (auto& c : s)
    if (c == ',') c = '.';
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  if (b == e) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> truncate_to_int(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(d);
}

}  // namespace

std::optional<bool> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    std::string s = text::to_lower(text::trim(v.get_ref<const std::string&>()));
    if (s == "true" || s == "yes" || s == "on" || s == "1" || s == "y") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0" || s == "n") return false;
  }
  return std::nullopt;
}

std::optional<double> json_to_double(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v.is_string()) return parse_number_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<long long> json_to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return truncate_to_int(v.get<double>());
  if (v.is_string()) {
    std::string s = text::trim(v.get_ref<const std::string&>());
    // Whole numbers in text are read exactly (beyond double precision).
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    long long n = 0;
    auto [p, ec] = std::from_chars(b, e, n);
    if (b != e && ec == std::errc() && p == e) return n;
    auto d = parse_number_text(s);
    if (!d) return std::nullopt;
    return truncate_to_int(*d);
  }
  return std::nullopt;
}

std::optional<std::string> json_to_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(text::py_bool(v.get<bool>()));
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return text::py_float(v.get<double>());
  return std::nullopt;
}

std::optional<bool> json_word_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  auto t = json_nonblank_text(v);
  if (!t) return std::nullopt;
  return json_to_bool(Json(std::move(*t)));
}

std::optional<std::string> json_nonblank_text(const Json& v) {
  auto s = json_to_string(v);
  if (!s) return std::nullopt;
  std::string t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> json_nonempty_text(const Json& v) {
  auto s = json_to_string(v);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> json_name_text(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return std::nullopt;
}

const Json* cfg_child(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

const Json* cfg_child(const Json* node, std::string_view key) { return node ? cfg_child(*node, key) : nullptr; }

const Json* cfg_child_obj(const Json& node, std::string_view key) {
  const Json* c = cfg_child(node, key);
  return c && c->is_object() ? c : nullptr;
}

const Json& cfg_member(const Json& node, std::string_view key) {
  static const Json null_value;
  const Json* c = cfg_child(node, key);
  return c ? *c : null_value;
}

const Json& cfg_member(const Json* node, std::string_view key) {
  static const Json null_value;
  return node ? cfg_member(*node, key) : null_value;
}

bool py_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

bool cfg_truthy(const Json& v) {
  if (auto b = json_to_bool(v)) return *b;
  return py_truthy(v);
}

std::string json_scalar_text(const Json& v) {
  if (v.is_null()) return {};
  if (auto s = json_to_string(v)) return std::move(*s);
  return v.dump();
}

template <>
double cfg_get_nonzero<double>(const Json& root, std::string_view p, double fallback) {
  const double v = cfg_get<double>(root, p, fallback);
  return v == 0.0 ? fallback : v;
}

template <>
long long cfg_get_nonzero<long long>(const Json& root, std::string_view p, long long fallback) {
  const long long v = cfg_get<long long>(root, p, fallback);
  return v == 0 ? fallback : v;
}

std::string cfg_get_nonblank(const Json& root, std::string_view p, std::string fallback) {
  return cfg_get_as(root, p, std::move(fallback), json_nonblank_text);
}

std::string cfg_get_nonempty(const Json& root, std::string_view p, std::string fallback) {
  return cfg_get_as(root, p, std::move(fallback), json_nonempty_text);
}

template <>
bool cfg_get<bool>(const Json& root, std::string_view p, bool fallback) {
  const Json* n = cfg_find(root, p);
  if (!n) return fallback;
  return json_to_bool(*n).value_or(fallback);
}

template <>
double cfg_get<double>(const Json& root, std::string_view p, double fallback) {
  const Json* n = cfg_find(root, p);
  if (!n) return fallback;
  return json_to_double(*n).value_or(fallback);
}

template <>
long long cfg_get<long long>(const Json& root, std::string_view p, long long fallback) {
  const Json* n = cfg_find(root, p);
  if (!n) return fallback;
  return json_to_int(*n).value_or(fallback);
}

template <>
int cfg_get<int>(const Json& root, std::string_view p, int fallback) {
  const Json* n = cfg_find(root, p);
  if (!n) return fallback;
  auto v = json_to_int(*n);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(*v);
}

template <>
std::string cfg_get<std::string>(const Json& root, std::string_view p, std::string fallback) {
  const Json* n = cfg_find(root, p);
  if (!n) return fallback;
  auto v = json_to_string(*n);
  if (!v) return fallback;
  return std::move(*v);
}

std::optional<double> json_finite(const Json& v) {
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  auto d = json_to_double(v);
  if (d && std::isfinite(*d)) return d;
  return std::nullopt;
}

std::optional<double> json_field_finite(const Json& o, std::string_view key) {
  const Json* v = cfg_child(o, key);
  return v ? json_finite(*v) : std::nullopt;
}

double json_field_number(const Json& o, std::string_view key) { return json_field_finite(o, key).value_or(0.0); }

std::string json_field_text(const Json& o, std::string_view key) {
  const Json* v = cfg_child(o, key);
  if (!v || v->is_null()) return {};
  return json_to_string(*v).value_or("");
}

int64_t json_field_int(const Json& o, std::string_view key) {
  const Json* v = cfg_child(o, key);
  if (!v || v->is_null()) return 0;
  return json_to_int(*v).value_or(0);
}

int64_t json_field_whole(const Json& o, std::string_view key) {
  auto d = json_field_finite(o, key);
  return d ? checked_int<int64_t>(*d).value_or(0) : 0;
}

}  // namespace qb
