#pragma once
// Helpers shared by the bot layer's sources.
#include "platform/base/log.hpp"

#include <chrono>
#include <memory>

namespace qb::bot_detail {

inline std::shared_ptr<spdlog::logger> log() { return get_logger("kelvost_bot"); }

inline std::chrono::steady_clock::duration secs(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace qb::bot_detail
