#pragma once
// The catalogue of the configuration fields the launcher's form tabs edit: one FieldSpec per field.
#include "platform/base/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qb::launcher {

enum class FieldKind { boolean, choice, integer, real };

// "bool", "choice", "int" or "float".
const char* kind_name(FieldKind kind);

using Choice = std::pair<std::string, std::string>;  // stored value, shown text
using ChoiceList = std::vector<Choice>;
using ChoiceSource = std::function<ChoiceList()>;

struct FieldSpec {
  std::string tab;      // main, strategy, risk, filters, ai_ml, position
  std::string section;  // title in the UI language
  std::string path;     // dotted key path into the configuration
  FieldKind kind = FieldKind::boolean;
  std::string label;
  std::string help;
  // Choice rows: a fixed list or an operation asked each time (the system voices).
  std::variant<std::monostate, ChoiceList, ChoiceSource> choices;
  Json min;  // bounds in stored units: integers on int rows, floats on float rows; null elsewhere
  Json max;
  std::optional<std::string> default_value;  // stored units, as text; none on bool rows

  bool has_choices() const { return !std::holds_alternative<std::monostate>(choices); }
  bool choices_are_source() const { return std::holds_alternative<ChoiceSource>(choices); }
  // The choices; a source is called afresh.
  ChoiceList choice_list() const;
};

// The timeframe tag of a path: "1M", "5M" or "15M" for the first of ".1m.", ".5m.", ".15m." it holds.
std::string extract_tf_tag(std::string_view path);

// The 111 rows in catalogue order, texts in `language`. `working_config` gives the defaults of the
// 5m and 15m retest rows; `voice_choices` is the choice source of the voice row (never called here).
std::vector<FieldSpec> field_specs(std::string_view language, const Json& working_config, ChoiceSource voice_choices);

// The form tabs that carry catalogue rows, in notebook order.
const std::vector<std::string>& FORM_TABS();

}  // namespace qb::launcher
