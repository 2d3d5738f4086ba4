#include "launcher/field_values.hpp"

#include "config/config_limits.hpp"
#include "launcher/ui_text.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qb::launcher {
namespace {

constexpr std::array<std::string_view, 9> kExplicitPercentPaths = {
    "voice.volume",
    "risk_management.risk_percent",
    "transaction_costs.commission_rate",
    "risk_management.risk_per_trade_pct",
    "transaction_costs.stop_slippage_pct",
    "transaction_costs.defaults.spread_pct",
    "transaction_costs.defaults.slippage_pct",
    "risk_management.max_margin_allocation_percent",
    "risk_management.max_total_risk_exposure_percent",
};


std::string lower(std::string_view s) { return text::to_lower(s); }

std::string display_text(const FieldSpec& field_spec, const Json& stored) {
  return value_text(display_numeric_value(field_spec, stored));
}

}  // namespace

// ---- dotted paths ----

const Json* deep_find(const Json& root, std::string_view dotted) {
  const Json* node = &root;
  std::size_t start = 0;
  while (true) {
    if (!node->is_object()) return nullptr;
    const std::size_t dot = dotted.find('.', start);
    const std::string key(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

Json deep_get_value(const Json& root, std::string_view dotted, const Json& fallback) {
  const Json* v = deep_find(root, dotted);
  return v ? *v : fallback;
}

void deep_set_value(Json& root, std::string_view dotted, Json value) {
  if (!root.is_object()) root = Json::object();
  Json* node = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string key(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      (*node)[key] = std::move(value);
      return;
    }
    Json& next = (*node)[key];
    if (!next.is_object()) next = Json::object();
    node = &next;
    start = dot + 1;
  }
}

// ---- texts of values ----

std::string value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return text::py_float(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    default: return value.dump();
  }
}

std::optional<double> parse_number_text(std::string_view t, bool integer) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity" || word == "nan") {
    if (integer) return std::nullopt;
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses what strtod rounds to 0 or infinity; the form takes them as those values.
    const bool tiny = body.find_first_of("123456789") == std::string_view::npos ||
                      lower(body).find("e-") != std::string::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (integer && !tiny) return std::nullopt;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (negative) v = -v;
  if (integer) v = std::trunc(v);
  return v;
}

bool whole_number_text(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] == '0') ++i;
  }
  return i == t.size();
}

std::optional<double> numeric_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number_text(text::trim(value.get<std::string>()), false);
  return std::nullopt;
}

// ---- display form ----

std::optional<double> percent_scale_for_spec(const FieldSpec& field_spec) {
  for (auto p : kExplicitPercentPaths)
    if (field_spec.path == p) return 100.0;
  const std::string& p = field_spec.path;
  if (ends_with(p, "_pct") || ends_with(p, "_percent") || ends_with(p, "risk_percent") || ends_with(p, "commission_rate"))
    return 100.0;
  return std::nullopt;
}

Json pretty_numeric(double v) {
  if (!std::isfinite(v)) return v;
  const double r = text::round_half_even(v, 6);
  const double whole = std::round(r);
  if (std::fabs(r - whole) <= 1e-9 && std::fabs(whole) < 9.0e18) return static_cast<std::int64_t>(whole);
  std::string t = fmt::format("{:.6f}", r);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  double out = r;
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

Json display_numeric_value(const FieldSpec& field_spec, const Json& stored) {
  if (stored.is_boolean()) return stored;
  auto n = numeric_value(stored);
  if (!n) return stored;
  auto scale = percent_scale_for_spec(field_spec);
  if (!scale) return stored;
  const double product = *n * *scale;
  if (field_spec.path == "voice.volume") {
    if (std::isnan(product)) return stored;
    const double clamped = std::min(100.0, std::max(0.0, product));
    return static_cast<std::int64_t>(text::round_half_even(clamped, 0));
  }
  return pretty_numeric(product);
}

Json stored_or_default(const FieldSpec& field_spec, const Json& working_config) {
  const Json* v = deep_find(working_config, field_spec.path);
  const bool missing = !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
  if (!missing) return *v;
  if (field_spec.default_value) return Json(*field_spec.default_value);
  if (field_spec.kind == FieldKind::boolean)
    if (auto on = qb::bool_default_when_absent(field_spec.path)) return *on;  // as the bot reads the absent key
  return Json(std::string());
}

Json format_config_value(const FieldSpec& field_spec, const Json& working_config) {
  return display_numeric_value(field_spec, stored_or_default(field_spec, working_config));
}

// ---- parsing ----

ParseResult parse_field_value(const FieldSpec& field_spec, const Json& raw, std::string_view lang) {
  ParseResult r;
  if (field_spec.kind == FieldKind::boolean) {
    r.ok = true;
    r.value = py_truthy(raw);
    return r;
  }
  const std::string text = raw.is_null() ? std::string() : text::trim(value_text(raw));
  if (field_spec.kind == FieldKind::choice) {
    const ChoiceList choices = field_spec.choice_list();
    for (const auto& [value, shown] : choices)
      if (text == value) {
        r.ok = true;
        r.value = value;
        return r;
      }
    std::string shown_all;
    for (const auto& c : choices) shown_all += (shown_all.empty() ? "" : ", ") + c.second;
    r.error = fmt::format(fmt::runtime(pick_text(lang, "{}: недопустимое значение. Допустимые значения: {}.",
                                                 "{}: invalid value. Allowed: {}.")),
                          field_spec.label, shown_all);
    return r;
  }
  if (text.empty()) {
    r.error = fmt::format(
        fmt::runtime(pick_text(lang,
                               "{}: значение не может быть пустым. Используйте кнопку 'По умолчанию', если хотите "
                               "вернуть исходное значение.",
                               "{}: value cannot be empty. Use the Default button to restore the baseline value.")),
        field_spec.label);
    return r;
  }
  const bool integer = field_spec.kind == FieldKind::integer;
  auto number = parse_number_text(text, integer);
  if (!number) {
    r.error = fmt::format(fmt::runtime(pick_text(lang, "{}: неверный формат числа. Ожидается: {}.",
                                                 "{}: invalid numeric format. Expected: {}.")),
                          field_spec.label, integer ? pick_text(lang, "целое число", "integer") : pick_text(lang, "число", "number"));
    return r;
  }
  // A whole-number field takes digits only (a fraction of zeros allowed): "2.5" is not cut to 2,
  // and "1e3" is not read as 1000.
  if (integer && !whole_number_text(text)) {
    r.error = fmt::format(fmt::runtime(pick_text(lang, "{}: нужно целое число без дробной части и экспоненты, введено «{}».",
                                                 "{}: a whole number is needed, without a fraction or exponent; got \"{}\".")),
                          field_spec.label, text);
    return r;
  }
  double stored = *number;
  if (auto scale = percent_scale_for_spec(field_spec)) stored /= *scale;
  const double lo = field_spec.min.is_number() ? field_spec.min.get<double>() : -std::numeric_limits<double>::infinity();
  const double hi = field_spec.max.is_number() ? field_spec.max.get<double>() : std::numeric_limits<double>::infinity();
  if (!(lo <= stored && stored <= hi)) {
    r.error = fmt::format(fmt::runtime(pick_text(lang, "{}: значение должно быть в диапазоне {}..{}.",
                                                 "{}: value must be in the range {}..{}.")),
                          field_spec.label, display_text(field_spec, field_spec.min), display_text(field_spec, field_spec.max));
    return r;
  }
  r.ok = true;
  if (integer) r.value = static_cast<std::int64_t>(stored);
  else r.value = stored;
  return r;
}

std::string field_unit(const FieldSpec& field_spec, const std::string& plain_unit) {
  return is_percent_like_field(field_spec) ? std::string("%") : plain_unit;
}

std::string range_hint(const FieldSpec& field_spec, std::string_view lang) {
  if (field_spec.kind != FieldKind::integer && field_spec.kind != FieldKind::real) return std::string();
  return fmt::format(fmt::runtime(pick_text(lang, "Диапазон: {}..{}.", "Range: {}..{}.")), display_text(field_spec, field_spec.min),
                     display_text(field_spec, field_spec.max));
}

std::string default_hint(const FieldSpec& field_spec, const Json& default_value, std::string_view lang) {
  if (field_spec.kind == FieldKind::boolean)
    return fmt::format(fmt::runtime(pick_text(lang, "По умолчанию: {}.", "Default: {}.")),
                       py_truthy(default_value) ? pick_text(lang, "вкл", "enabled") : pick_text(lang, "выкл", "disabled"));
  return fmt::format(fmt::runtime(pick_text(lang, "По умолчанию: {}.", "Default: {}.")),
                     display_text(field_spec, default_value));
}

}  // namespace qb::launcher
