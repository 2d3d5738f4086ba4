#pragma once
// Small text helpers shared by the launcher's sources.
#include <QString>

#include <string>
#include <string_view>

namespace qb::launcher {

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace qb::launcher
