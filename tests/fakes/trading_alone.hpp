#pragma once
// Tests only: what a trading component tested alone is commonly given, over the test's own
// configuration, clock and log: the first fields of its Deps, and a session and operator notices.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"

#include <spdlog/logger.h>

#include <memory>

namespace qb::testing {

// The configuration, the clock and the logger of a component's Deps (the test keeps cfg and clock).
template <class D>
void give_alone(D& d, const Json& cfg, Clock& clock, std::shared_ptr<spdlog::logger> logger) {
  d.config = [&cfg]() -> const Json& { return cfg; };
  d.clock = [&clock]() -> Clock& { return clock; };
  d.logger = std::move(logger);
}

inline std::unique_ptr<ExchangeSession> alone_session(const Json& cfg, Clock& clock,
                                                      std::shared_ptr<spdlog::logger> logger) {
  ExchangeSession::Deps d;
  give_alone(d, cfg, clock, std::move(logger));
  return std::make_unique<ExchangeSession>(std::move(d), ExchangeSession::Settings{});
}

inline std::unique_ptr<OperatorNotices> alone_notices(const Json& cfg, Clock& clock,
                                                      std::shared_ptr<spdlog::logger> logger) {
  OperatorNotices::Deps d;
  give_alone(d, cfg, clock, std::move(logger));
  return std::make_unique<OperatorNotices>(std::move(d));
}

}  // namespace qb::testing
