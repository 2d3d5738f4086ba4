#pragma once
// The optimiser's value conversions: a real becomes a whole number by dropping its fraction, while
// a text must spell a whole number; booleans count as 1 and 0.
#include "platform/base/json.hpp"

#include <optional>

namespace qb::optimizer {

std::optional<long long> as_whole(const Json& v);
std::optional<double> as_real(const Json& v);

}  // namespace qb::optimizer
