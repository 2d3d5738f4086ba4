#pragma once
// The process-wide exchange client: created on first request from the exchange keys in the
// environment, pinged, shared by every caller, closed at shutdown.
#include "platform/base/json.hpp"
#include "platform/exchange/futures_client.hpp"

#include "platform/base/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

// ---- the exchange at start ------------------------------------------------------------------
// What a failed first contact with the exchange means for the start. Transient: an HTTP 5xx, a
// time-out, a connection dropped mid-answer, a rate limit (429/418, -1003; after its Retry-After),
// -1001 or -1007. Final: a refused key (-2014, -2015, -2008, HTTP 401/403), an address where
// nothing answers (connection refused, unknown host, unreachable), TLS, missing keys, any other
// answer. A "Binance ping failed" error is judged by the ping's own error it carries.
struct StartFailure {
  bool transient = false;
  std::optional<double> retry_after_sec;  // the answer's Retry-After, when it had one
};
StartFailure classify_start_failure(std::exception_ptr error);

// How long the start waits out transient answers: pauses doubling from `first_pause` up to
// `max_pause` (at least a rate limit's Retry-After), for at most `total` from the first try.
struct StartRetrySettings {
  std::chrono::milliseconds total{300'000};
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds max_pause{30'000};
  // From the section `exchange_start_retry` (`total_sec`, `first_pause_sec`, `max_pause_sec`).
  static StartRetrySettings from_config(const Json& config);
};

// Before each pause: the retry's number (1 for the first), the pause and the error's text.
using StartWaitFn = std::function<void(int retry, std::chrono::milliseconds pause, const std::string& error)>;

// Runs `step` until it succeeds. A transient failure is told to `on_wait` and waited out on
// `clock`; a final one, or a transient one that would end past `total` (a Retry-After beyond it
// included), is thrown as it came. Cancellation passes.
boost::asio::awaitable<void> retry_transient_at_start(Clock& clock, StartRetrySettings settings,
                                                      std::function<boost::asio::awaitable<void>()> step,
                                                      StartWaitFn on_wait);

}  // namespace qb
