#pragma once
// Stored values and the form's display values: percent scaling, number texts, parsing and checking
// what was typed, and the dotted-path access to the working configuration.
#include "launcher/field_catalogue.hpp"
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qb::launcher {

// ---- dotted paths ----
// The node at "a.b.c", or nullptr when a node on the way is no mapping or lacks the key.
const Json* deep_find(const Json& root, std::string_view dotted);
// The value at the path (null values included), else `fallback`.
Json deep_get_value(const Json& root, std::string_view dotted, const Json& fallback = Json());
// Sets the value, replacing a missing or non-mapping node on the way by an empty mapping.
void deep_set_value(Json& root, std::string_view dotted, Json value);

// ---- texts of values ----
// A value as the form writes it: whole numbers without a point ("40"), other numbers in the
// shortest form that reads back ("1000.0", "1e-05"), texts unchanged, True/False, None.
std::string value_text(const Json& value);
// A decimal number: optional sign, digits, optional point and fraction, optional exponent, or
// inf/infinity/nan; no comma, no blanks. Integer rows truncate toward zero and refuse inf and nan.
std::optional<double> parse_number_text(std::string_view text, bool integer);
// Digits with an optional sign and an optional fraction of zeros only ("12", "-3", "5.0").
bool whole_number_text(std::string_view text);
// A value read as a number: numbers, and texts that parse; nullopt for anything else (bools too).
std::optional<double> numeric_value(const Json& value);

// ---- display form ----
// 100 for a percent-edited field, nullopt otherwise.
std::optional<double> percent_scale_for_spec(const FieldSpec& field_spec);
inline bool is_percent_like_field(const FieldSpec& field_spec) { return percent_scale_for_spec(field_spec).has_value(); }
// A scaled percent: whole numbers become integers, others keep 6 decimals without trailing zeros.
Json pretty_numeric(double v);
// Display form of a stored value: unchanged for non-percent fields and non-numbers; percent
// fields times 100; the volume as a whole percentage 0..100.
Json display_numeric_value(const FieldSpec& field_spec, const Json& stored);
// The stored value at the row's path, or its default when missing or empty (stored units).
Json stored_or_default(const FieldSpec& field_spec, const Json& working_config);
// The display value of the row for the working configuration.
Json format_config_value(const FieldSpec& field_spec, const Json& working_config);

// ---- parsing ----
struct ParseResult {
  bool ok = false;
  Json value;         // stored units
  std::string error;  // in the UI language
};
// `raw`: display text for number rows, the stored value for choice rows, anything for toggles.
ParseResult parse_field_value(const FieldSpec& field_spec, const Json& raw, std::string_view language);

// "%" for percent fields, otherwise `plain_unit`.
std::string field_unit(const FieldSpec& field_spec, const std::string& plain_unit);
// "Range: {min}..{max}." with display bounds; empty for toggles and drop-downs.
std::string range_hint(const FieldSpec& field_spec, std::string_view language);

// "Default: {value}." with the default in display form ("enabled"/"disabled" for toggles).
std::string default_hint(const FieldSpec& field_spec, const Json& default_value, std::string_view language);

}  // namespace qb::launcher
