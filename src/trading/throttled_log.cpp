#include "trading/throttled_log.hpp"

#include "platform/base/cfg.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace qb {

namespace {

std::mutex& throttle_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, double>& throttled_log_ts() {
  static std::map<std::string, double> m;  // _THROTTLED_LOG_TS
  return m;
}

}  // namespace

bool _should_emit_throttled_log(const std::string& key, const Json& interval_sec, const Clock& clock) {
  double interval = 0.0;
  if (auto v = json_to_double(interval_sec)) interval = *v;
  return _should_emit_throttled_log(key, interval, clock);
}

bool _should_emit_throttled_log(const std::string& key, double interval_sec, const Clock& clock) {
  if (!(interval_sec > 0)) return true;
  const double now =
      std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
  std::lock_guard lk(throttle_mutex());
  auto& map = throttled_log_ts();
  auto it = map.find(key);
  // A key never logged before is due, whatever the clock reads.
  if (it != map.end() && now - it->second < interval_sec) return false;
  map[key] = now;
  return true;
}

}  // namespace qb
