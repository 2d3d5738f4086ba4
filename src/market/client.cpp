/*
 * Keeps one exchange client for the whole process and decides how long a start may wait for the
 * exchange to answer. A request returns the stored client; when there is none it loads the
 * environment, then under a lock merges settings, stores a new client and pings it. A creation or
 * ping error closes and clears that client, so a later request starts afresh. The retry loop is
 * independent of this state: it runs a caller's step, sorts its exception into transient or final,
 * and sleeps on the given clock. Ping errors travel nested in their wrapper, and the classifier
 * relies on that to judge the real cause.
 */
#include "market/client.hpp"

#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <stdexcept>

namespace qb {

namespace {

struct ClientModuleState {
  std::shared_ptr<FuturesClient> client;
  AsyncMutex lock;
  bool env_loaded = false;
  // The working directory is read when the loader runs, not when it is installed.
  std::function<void()> dotenv_loader = [] {
    if (auto file = dotenv::find_dotenv_upward(std::filesystem::current_path())) dotenv::load_dotenv(*file);
  };
  FuturesClientOptions base_options;
};

// Built on first use and shared by every function here, which avoids depending on the
// initialization order of globals.
ClientModuleState& state() {
  static ClientModuleState s;
  return s;
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("core.client"); }

// An unset variable and an empty one both give "", so callers need only test empty(); building a
// string from getenv's null would be undefined.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string _mask_key(std::string_view key) {
  if (key.size() < 8) return "****";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

void _ensure_env_loaded() {
  auto& s = state();
  if (s.env_loaded) return;
  // Set before the loader runs, so a loader that throws is not tried again; its error is dropped
  // and the variables already in the environment are used.
  s.env_loaded = true;
  if (!s.dotenv_loader) return;
  try {
    s.dotenv_loader();
  } catch (...) {
  }
}

std::shared_ptr<FuturesClient> current_binance_client() { return state().client; }

void set_dotenv_loader(std::function<void()> loader) { state().dotenv_loader = std::move(loader); }

void set_binance_client_base_options(FuturesClientOptions opts) { state().base_options = std::move(opts); }

// The installed loader and base options stay; with the flag cleared, the next client request runs
// the loader again.
void reset_binance_client_state_for_tests() {
  state().client.reset();
  state().env_loaded = false;
}

boost::asio::awaitable<void> _close_async_client_resources(std::shared_ptr<FuturesClient> client) {
  if (!client) co_return;
  try {
    client->close_connection();
  } catch (const std::exception& e) {
    // Logging may throw too, and a failed log line must not keep the caller from clearing its
    // reference.
    try {
      logger()->debug("[BINANCE] {}() close hook failed: {}", "close_connection", e.what());
    } catch (...) {
    }
  }
  co_return;
}

boost::asio::awaitable<std::shared_ptr<FuturesClient>> get_binance_client(const Json& config) {
  auto& s = state();
  if (s.client) co_return s.client;
  // Has to come before the env_text calls below, since the keys may exist only in ".env".
  _ensure_env_loaded();
  auto guard = co_await s.lock.lock();
  // Another caller may have created the client while this one waited for the lock; without this
  // second look there would be two.
  if (s.client) co_return s.client;

  std::string key = env_text("BINANCE_API_KEY");
  if (key.empty()) key = env_text("BINANCE_KEY");
  std::string secret = env_text("BINANCE_API_SECRET");
  if (key.empty() || secret.empty())
    throw std::invalid_argument("Отсутствуют ключи Binance в .env. Нужно задать BINANCE_API_KEY и BINANCE_API_SECRET.");

  const Json* section = config.is_object() ? cfg_find(config, "binance") : nullptr;
  const bool section_ok = section && section->is_object();
  const std::string env_testnet = text::to_lower(env_text("BINANCE_TESTNET").empty() ? "false" : env_text("BINANCE_TESTNET"));
  const Json* testnet_v = section_ok ? cfg_child(*section, "testnet") : nullptr;
  // Either source can switch the testnet on: a false in the configuration does not override
  // BINANCE_TESTNET=yes. The variable is lower-cased first, so "TRUE" counts as well.
  const bool testnet = (testnet_v && cfg_truthy(*testnet_v)) ||
                       env_testnet == "1" || env_testnet == "true" || env_testnet == "yes";
  std::string tld;
  if (section_ok && section->contains("tld")) {
    if (auto t = json_to_string((*section)["tld"])) tld = *t;
  }
  // The configuration wins over the environment; when both are empty, the value from the base
  // options stays in place below.
  if (tld.empty()) tld = env_text("BINANCE_TLD");

  std::shared_ptr<FuturesClient> created;
  // co_await is not allowed inside a catch handler, so the error is stored here and the client is
  // closed after the handler has ended.
  std::exception_ptr failure;
  try {
    FuturesClientOptions opts = s.base_options;
    opts.api_key = key;
    opts.api_secret = secret;
    opts.testnet = testnet;
    if (!tld.empty()) opts.tld = tld;
    auto ex = co_await boost::asio::this_coro::executor;
    created = std::make_shared<FuturesClient>(ex, std::move(opts));
    s.client = created;
    try {
      logger()->debug("[BINANCE] client created | testnet={} | spot={} | futures={} | key={}", testnet,
                      created->spot_base_url(), created->futures_base_url(), _mask_key(key));
    } catch (...) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (created) co_await _close_async_client_resources(created);
    s.client.reset();
    std::rethrow_exception(failure);
  }

  std::string ping_error;
  bool ping_failed = false;
  try {
    co_await created->futures_ping();
  } catch (const std::exception& e) {
    ping_failed = true;
    ping_error = e.what();
    failure = std::current_exception();
  }
  if (ping_failed) {
    co_await _close_async_client_resources(created);
    s.client.reset();
    try {
      // Rethrown only to make the ping's error the current exception again: throw_with_nested
      // attaches whatever is being handled, and judge() later unwraps it.
      std::rethrow_exception(failure);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Binance ping failed: " + ping_error));
    }
  }
  co_return created;
}

boost::asio::awaitable<void> close_binance_client() {
  auto& s = state();
  if (!s.client) co_return;
  // This copy keeps the client alive across the suspension, even if the shared reference is
  // cleared meanwhile.
  auto client = s.client;
  try {
    co_await _close_async_client_resources(client);
    logger()->debug("[BINANCE] client closed");
  } catch (const std::exception& e) {
    try {
      logger()->warn("[BINANCE] close failed: {}", e.what());
    } catch (...) {
    }
  }
  s.client.reset();
}

namespace {

// Recurses to the innermost nested exception and judges that one; rethrow_if_nested simply returns
// when nothing is nested. A nested exception of a foreign type counts as final.
StartFailure judge(const std::exception& e) {
  // The ping's own error, when this one carries it.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return judge(inner);
  } catch (...) {
    return {};
  }
  if (const auto* api = dynamic_cast<const ExchangeApiError*>(&e)) {
    const int code = api->code_or_zero();
    // Refused keys are tested first, so they stay final even when the same answer would also match
    // a transient condition below.
    if (code == -2014 || code == -2015 || code == -2008 || api->status_code == 401 || api->status_code == 403) return {};
    StartFailure f;
    f.transient = api->status_code >= 500 || api->is_rate_limit_answer() || code == -1003 || code == -1001 || code == -1007;
    if (f.transient) f.retry_after_sec = api->retry_after_sec;
    return f;
  }
  if (const auto* net = dynamic_cast<const net::NetError*>(&e)) {
    StartFailure f;
    // Only a time-out or a closed connection is worth another try; the other kinds of network
    // error end the start.
    f.transient = net->kind() == net::NetErrorKind::timeout || net->kind() == net::NetErrorKind::closed;
    return f;
  }
  return {};
}

// Reads seconds and returns milliseconds, rounded: 1.5 gives 1500. Negative, non-finite or larger
// than a day (86400 s) gives the fallback.
std::chrono::milliseconds ms_of(const Json& cfg, const char* key, std::chrono::milliseconds fallback) {
  const double s = cfg_get<double>(cfg, key, static_cast<double>(fallback.count()) / 1000.0);
  if (!std::isfinite(s) || s < 0 || s > 86'400.0) return fallback;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(s * 1000.0)));
}

}  // namespace

StartFailure classify_start_failure(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return judge(e);
  } catch (...) {
  }
  return {};
}

StartRetrySettings StartRetrySettings::from_config(const Json& config) {
  StartRetrySettings s;
  const Json* section = config.is_object() ? cfg_find(config, "exchange_start_retry") : nullptr;
  if (!section || !section->is_object()) return s;
  s.total = ms_of(*section, "total_sec", s.total);
  s.first_pause = ms_of(*section, "first_pause_sec", s.first_pause);
  // The ceiling is never below the first pause: first_pause_sec 60 with the default 30 s ceiling
  // gives a ceiling of 60 s.
  s.max_pause = std::max(ms_of(*section, "max_pause_sec", s.max_pause), s.first_pause);
  return s;
}

boost::asio::awaitable<void> retry_transient_at_start(Clock& clock, StartRetrySettings settings,
                                                      std::function<boost::asio::awaitable<void>()> step,
                                                      StartWaitFn on_wait) {
  using std::chrono::milliseconds;
  const auto deadline = clock.monotonic() + settings.total;
  // A first pause of 0 becomes 1 ms, because doubling 0 would never grow.
  milliseconds pause = std::max(settings.first_pause, milliseconds(1));
  for (int retry = 1;; ++retry) {
    std::exception_ptr failure;
    try {
      co_await step();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Tested before classification, so that a cancelled start ends at once and is not treated as
    // an exchange failure.
    if (is_operation_aborted(failure)) std::rethrow_exception(failure);
    const StartFailure f = classify_start_failure(failure);
    if (!f.transient) std::rethrow_exception(failure);
    milliseconds wait = pause;
    if (f.retry_after_sec && *f.retry_after_sec > 0)
      wait = std::max(wait, milliseconds(static_cast<int64_t>(std::ceil(*f.retry_after_sec * 1000.0))));
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.monotonic());
    // With the defaults and instant failures the pauses are 1, 2, 4, 8, 16 and then eight of 30 s,
    // 271 s in all. The next 30 s is cut to the 29 s left, which allows one last try at the
    // deadline; if that fails, nothing is left and its error is thrown.
    if (wait > left) {
      // A Retry-After past the end is no reason to wait; a back-off is cut to what is left.
      if ((f.retry_after_sec && wait > pause) || left <= milliseconds::zero()) std::rethrow_exception(failure);
      wait = left;
    }
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    if (on_wait) on_wait(retry, wait, text);
    co_await clock.sleep(wait);
    // The inner max repeats the rule of from_config for settings filled in by hand.
    pause = std::min(pause * 2, std::max(settings.max_pause, settings.first_pause));
  }
}

}  // namespace qb
