#pragma once
// Builds the one Telegram application of the bot process: token, request time-outs, proxy,
// concurrent update processing and the optional startup and shutdown hooks. Starts nothing.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qb {

// The first non-empty of: TELEGRAM_TOKEN (after a soft ".env" load when `load_env`),
// telegram.token, telegram_token, env.telegram.token.
std::optional<std::string> _resolve_token(const Json& cfg, bool load_env = true);
// `telegram_request` merged with `telegram.request` (which wins), key by key, over the defaults:
// read/connect/write/pool_timeout_sec 60.0 and proxy_url null.
Json _resolve_request_cfg(const Json& cfg);
// Loads the nearest ".env" into the environment without replacing set variables; never fails.
void _ensure_tg_env_loaded();

// Throws when the application cannot be built (for example a time-out that is not a number).
std::shared_ptr<telegram::Application> build_telegram_app(boost::asio::any_io_executor ex, const std::string& token,
                                                          const Json& cfg);

// Reads CONFIG; returns null (after a CRITICAL line) without a token or when the build fails.
std::shared_ptr<telegram::Application> setup_telegram_app(boost::asio::any_io_executor ex,
                                                          telegram::AppHook on_startup = {},
                                                          telegram::AppHook on_shutdown = {});

}  // namespace qb
