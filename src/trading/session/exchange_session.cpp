// The exchange session: the cached REST client and the signing clock offset.
#include "market/client.hpp"
#include "platform/base/cfg.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>

namespace qb {

namespace {

// Obtains and caches the futures REST client and keeps the offset between local and exchange time
// that signed requests need. _ensure_client() fills _rest_client under _client_lock and then runs
// _sync_server_time(), which measures the offset and hands it to the client.
// _ensure_shared_client() keeps _rest_client and _shared_client on one client, and
// _close_shared_client() closes and drops both. Requests to restart the user stream go to a
// callback, with a minimum gap between them.
bool alive(const std::shared_ptr<FuturesClient>& c) {
  if (!c) return false;
  try {
    return !c->session_closed();
  } catch (...) {
    // A client that cannot tell its state counts as open, so it is kept rather than replaced.
    return true;
  }
}

// A key of the env node's binance section, else the top-level key of the same name.
const Json* env_key(const Json& cfg, const char* key, bool fallback_when_empty) {
  const Json* b = cfg_find(cfg, "env.binance");
  const Json* v = (b && b->is_object() && b->contains(key)) ? &(*b)[key] : nullptr;
  auto empty = [](const Json* x) {
    return !x || x->is_null() || (x->is_string() && x->get_ref<const std::string&>().empty());
  };
  // A null in the env node yields to the top-level key; an empty string does so only with
  // fallback_when_empty. Without a top-level key the result may still point at a null, which
  // text_of() and flag_of() treat as not set.
  if (!v || v->is_null() || (fallback_when_empty && empty(v))) {
    if (cfg.is_object() && cfg.contains(key)) return &cfg[key];
  }
  return v;
}

std::string text_of(const Json* v) {
  if (!v || v->is_null()) return {};
  return json_to_string(*v).value_or("");
}

bool flag_of(const Json* v) {
  if (!v || v->is_null()) return false;
  return json_to_bool(*v).value_or(false);
}

}  // namespace

// logger is copied from deps_, not from the parameter, which has been moved from by then; this
// relies on deps_ being declared before logger in the class.
ExchangeSession::ExchangeSession(Deps deps, Settings s)
    : settings(s), deps_(std::move(deps)), logger(deps_.logger) {}

ExchangeSession::~ExchangeSession() = default;

int64_t ExchangeSession::_now_ts_ms() const { return clock().now_ms(); }

boost::asio::awaitable<std::shared_ptr<FuturesClient>> ExchangeSession::_ensure_client() {
  if (_rest_client) co_return _rest_client;
  auto guard = co_await _client_lock.lock();
  // Looked at again under the lock: another coroutine may have built the client while this one
  // waited.
  if (_rest_client) co_return _rest_client;

  std::shared_ptr<FuturesClient> c;
  std::string shared_error;
  {
    auto aw = get_binance_client(cfg());
    try {
      c = co_await std::move(aw);
    } catch (const std::exception& e) {
      shared_error = e.what();
    }
  }
  if (!c) {
    // A client of our own from the env node; without key and secret it is unauthenticated.
    const Json& conf = cfg();
    FuturesClientOptions opts;
    std::string key = text_of(env_key(conf, "api_key", true));
    std::string secret = text_of(env_key(conf, "api_secret", true));
    if (!key.empty() && !secret.empty()) {
      opts.api_key = key;
      opts.api_secret = secret;
    }
    // Either flag is enough: testnet=false does not cancel use_testnet=true.
    opts.testnet = flag_of(env_key(conf, "testnet", false)) || flag_of(env_key(conf, "use_testnet", false));
    std::string base = text_of(env_key(conf, "base_url", true));
    if (!base.empty()) opts.futures_base_url = base;
    opts.clock = &clock();
    auto ex = co_await boost::asio::this_coro::executor;
    c = std::make_shared<FuturesClient>(ex, std::move(opts));
    ++_client_rebuilds;
    logger->debug("[BINANCE] own REST client built (shared client unavailable: {})", shared_error);
  }
  // Cached before the sync, so a failed time measurement still leaves the client in place. The
  // sync runs with _client_lock held and must not call back into _ensure_client().
  _rest_client = c;
  client = c;
  co_await _sync_server_time(c);
  co_return c;
}

boost::asio::awaitable<void> ExchangeSession::_sync_server_time(std::shared_ptr<FuturesClient> c, bool take_whole) {
  std::string failure;
  try {
    const int64_t before = _now_ts_ms();
    if (!c || !c->has_operation("futures_time")) throw std::runtime_error("client has no get_server_time()");
    Json payload;
    {
      auto aw = c->futures_time();
      payload = co_await std::move(aw);
    }
    int64_t server_ms = 0;
    if (payload.is_object()) {
      const Json* v = payload.contains("serverTime") ? &payload["serverTime"]
                      : payload.contains("server_time") ? &payload["server_time"] : nullptr;
      if (v && v->is_number()) server_ms = checked_int<int64_t>(*v).value_or(0);
    } else if (payload.is_number()) {
      server_ms = checked_int<int64_t>(payload).value_or(0);
    }
    // Before year 10000: later offsets and timestamps stay far from the integer range.
    if (server_ms <= 0 || server_ms >= 253402300800000) throw std::runtime_error("Unexpected server time payload: " + payload.dump());
    const int64_t after = _now_ts_ms();
    const int64_t rtt = std::max<int64_t>(0, after - before);
    // The server is taken to have read its clock halfway through the round trip: before=1000,
    // after=1200 and server_ms=6100 give rtt=200, midpoint 1100 and an offset of 5000.
    const int64_t midpoint = (before + after) / 2;
    const int64_t measured = server_ms - midpoint;
    int64_t result = measured;
    // The first measurement is taken whole, and so is one after a clock error (the clock stepped);
    // later ones are smoothed unless they jump by 10 s or more.
    if (_last_time_sync_ms != 0 && !take_whole) {
      // With prev=100 and measured=205 the result is 70 + 61.5, cut to 131; measured=10100 differs
      // by exactly 10000 and is taken whole.
      const int64_t prev = _timestamp_offset_ms;
      if (std::llabs(measured - prev) < 10000)
        result = static_cast<int64_t>(std::trunc(0.7 * static_cast<double>(prev) + 0.3 * static_cast<double>(measured)));
    }
    try {
      c->set_timestamp_offset_ms(result);
    } catch (...) {
    }
    // Written only after the payload has passed its checks, so a failed measurement keeps the
    // earlier offset. A throwing setter above does not stop the session's own offset from being
    // updated.
    _timestamp_offset_ms = result;
    _last_time_sync_ms = after;
    _last_time_sync_rtt_ms = rtt;
    logger->info("[TIME_SYNC] server={} | rtt={} ms | offset={} ms", server_ms, rtt, result);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    try {
      logger->warn("[TIME_SYNC] failed: {}", failure);
    } catch (...) {
    }
  }
}

boost::asio::awaitable<std::shared_ptr<FuturesClient>> ExchangeSession::_ensure_shared_client() {
  auto pick = [this]() -> std::shared_ptr<FuturesClient> {
    if (alive(_rest_client)) {
      _shared_client = _rest_client;
      return _rest_client;
    }
    if (alive(_shared_client)) {
      _rest_client = _shared_client;
      return _shared_client;
    }
    return nullptr;
  };
  if (auto c = pick()) co_return c;
  {
    auto guard = co_await _client_lock.lock();
    if (auto c = pick()) co_return c;
  }
  // The lock was released above because _ensure_client() takes it itself; pick() runs once more
  // afterwards, since the references may have changed in between.
  std::shared_ptr<FuturesClient> fresh = co_await _ensure_client();
  auto guard = co_await _client_lock.lock();
  if (auto c = pick()) co_return c;
  _rest_client = fresh;
  _shared_client = fresh;
  co_return fresh;
}

void ExchangeSession::request_user_stream_restart(std::string reason) {
  if (!user_stream_restart_) {
    logger->debug("[USER_WS] restart wanted ({}), but no user stream is attached", reason);
    return;
  }
  // At most one a minute: a fresh stream triggers a check, which must not ask for the next one.
  const auto now = clock().monotonic();
  if (last_user_stream_restart_ && now - *last_user_stream_restart_ < USER_STREAM_RESTART_EVERY) {
    logger->info("[USER_WS] restart wanted ({}), but one was asked less than a minute ago", reason);
    return;
  }
  // Noted before the callback runs, so a failed request also uses up the minute; one without an
  // owner returned earlier and does not. After a request at 100 s, one at 159 s is only logged and
  // one at 160 s goes through.
  last_user_stream_restart_ = now;
  try {
    user_stream_restart_(std::move(reason));
  } catch (const std::exception& e) {
    logger->error("[USER_WS] restart request failed: {}", e.what());
  }
}

boost::asio::awaitable<void> ExchangeSession::_close_shared_client() {
  for (auto* ref : {&_shared_client, &_rest_client}) {
    // The copy keeps the client alive through the call. Exceptions are swallowed so that the
    // second reference is still handled and both are cleared at the end.
    std::shared_ptr<FuturesClient> c = *ref;
    if (!c) continue;
    try {
      c->close_connection();
    } catch (const std::exception& e) {
      try {
        logger->debug("[_close_shared_client] {} raised: {}", "close_connection", e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        logger->debug("[_close_shared_client] unexpected error: {}", "unknown");
      } catch (...) {
      }
    }
  }
  _shared_client.reset();
  _rest_client.reset();
  co_return;
}

}  // namespace qb
