#pragma once
// A process-wide gate for log lines that would repeat: a key is due at most once per interval.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <string>

namespace qb {

// True when a line under `key` may be logged now (at most once per interval on the monotonic
// clock; process-wide). An interval of 0 or less, or unreadable, is always due.
bool _should_emit_throttled_log(const std::string& key, const Json& interval_sec, const Clock& clock = system_clock());
bool _should_emit_throttled_log(const std::string& key, double interval_sec, const Clock& clock = system_clock());

}  // namespace qb
