#pragma once
// Risk warnings of valid but risky values, and the one-sentence validation summary.
#include "platform/base/json.hpp"

#include <string>
#include <string_view>

namespace qb::launcher {

// The warning for a stored value of the field at `path`, or the empty text. Thresholds are in
// stored units; a value that does not read as a number gives no numeric warning.
std::string field_warning_text(std::string_view path, const Json& stored, std::string_view language);

// The summary for the counts of fields with errors and with warnings.
std::string validation_summary_text(int errors, int warnings, std::string_view language);
// The summary before the first refresh.
std::string initial_validation_summary(std::string_view language);

}  // namespace qb::launcher
