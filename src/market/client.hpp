#pragma once
// The process-wide exchange client: created on first request from the exchange keys in the
// environment, pinged, shared by every caller, closed at shutdown.
#include "platform/base/json.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qb {

// The shared client. `config` is the configuration mapping whose `binance` section (`testnet`,
// `tld`) is read when the client is created. Throws std::invalid_argument on missing keys,
// std::runtime_error "Binance ping failed: {e}" (with the ping's error nested) on a failed ping,
// and any other creation error unchanged.
boost::asio::awaitable<std::shared_ptr<FuturesClient>> get_binance_client(const Json& config = Json::object());
// Closes the shared client when there is one and clears the reference. Never throws.
boost::asio::awaitable<void> close_binance_client();
// Releases one client's connections; a null client is a no-op. Never throws.
boost::asio::awaitable<void> _close_async_client_resources(std::shared_ptr<FuturesClient> client);
// "****" for an absent, empty or short (< 8) key, else first 4 + "..." + last 4.
std::string _mask_key(std::string_view key);
// Loads ".env" once per process (variables already set are kept).
void _ensure_env_loaded();

// The shared client without creating one (null when none).
std::shared_ptr<FuturesClient> current_binance_client();
// The ".env" loader used by _ensure_env_loaded (default: the nearest ".env" from the working
// directory upward; null: nothing is loaded).
void set_dotenv_loader(std::function<void()> loader);
// Options applied to every client this module creates (HTTP time-outs, clock), for tests.
void set_binance_client_base_options(FuturesClientOptions opts);
// Forgets the shared client and the ".env" flag without closing anything (tests).
void reset_binance_client_state_for_tests();

}  // namespace qb
