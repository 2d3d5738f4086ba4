#pragma once
// Texts of a field card: the one-line summary, the unit, and the tooltip with the composed help.
#include "launcher/field_catalogue.hpp"
#include "platform/base/json.hpp"

#include <string>
#include <string_view>

namespace qb::launcher {

// Pieces of the composed help.
std::string context_hint(const FieldSpec& field_spec, std::string_view language);
std::string expected_value_hint(const FieldSpec& field_spec, std::string_view language);
std::string allowed_values_hint(const FieldSpec& field_spec, std::string_view language);
// Base help, storage note, context, expected value, range, allowed values, default; `default_value`
// in stored units.
std::string compose_field_help(const FieldSpec& field_spec, const Json& default_value, std::string_view language);
// The help's first sentence, ending with a period, at most 150 characters.
std::string short_help(const FieldSpec& field_spec);
// The unit of a field that is not percent-edited.
std::string plain_field_unit(const FieldSpec& field_spec, std::string_view language);
// The current value as the tooltip shows it: On/Off, a choice's shown text, or the display value.
std::string field_display_value(const FieldSpec& field_spec, const Json& working_config, std::string_view language);
// Title, current value, composed help, risk warning.
std::string full_tooltip_text(const FieldSpec& field_spec, const Json& working_config, const Json& default_value,
                              std::string_view language);

}  // namespace qb::launcher
