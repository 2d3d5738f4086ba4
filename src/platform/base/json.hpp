#pragma once
// The dynamic key-value tree used for CONFIG, AI replies and other open-ended mappings.
#include <nlohmann/json.hpp>

namespace qb {
using Json = nlohmann::ordered_json;

// A shared empty object, for "absent node reads as {}" without a copy.
inline const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}
}  // namespace qb
