#pragma once
// The order manager's exchange session: the cached REST client, the signing clock offset and the
// dispatcher every exchange call goes through, with its recovery rules.
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qb {

class ExchangeSession {
 public:
  struct Settings {
    int64_t default_recv_window_ms = 5000;  // recvWindow of calls that accept one
  };
  struct Deps {
    std::function<const Json&()> config;  // the running configuration (the env node of an own client)
    std::function<Clock&()> clock;        // signing time and the retry pauses
    std::shared_ptr<spdlog::logger> logger;
    // Told of every cancel (one order, or all of a symbol) before it is sent: its operation name
    // and parameters (empty: none).
    std::function<void(const std::string& operation, const Json& params)> cancel_sent;
  };
  ExchangeSession(Deps deps, Settings settings);
  ~ExchangeSession();
  ExchangeSession(const ExchangeSession&) = delete;
  ExchangeSession& operator=(const ExchangeSession&) = delete;

  Settings settings;

  // The REST client: cached, else the process-wide one, else one of the session's own from the
  // `env` node. Synchronises time once after obtaining it.
  boost::asio::awaitable<std::shared_ptr<FuturesClient>> _ensure_client();
  // One server-time measurement into the offset (and the client's signing offset). Never throws.
  // The first measurement, and one with `take_whole` (a clock error's resync), is taken as it is;
  // later ones are smoothed.
  boost::asio::awaitable<void> _sync_server_time(std::shared_ptr<FuturesClient> client, bool take_whole = false);
  // The cached client, preferring one whose session is open.
  boost::asio::awaitable<std::shared_ptr<FuturesClient>> _ensure_shared_client();
  // Closes and clears both cached references (the last client obtained stays known). Never throws.
  boost::asio::awaitable<void> _close_shared_client();
  // The user-data stream's owner (above this layer) installs how to ask it for a fresh listen key
  // and an immediate reconnect; a check that finds an event the stream should have delivered asks
  // for it with a reason, at most once a minute (the injected clock's). Without an owner the
  // request is only logged.
  static constexpr std::chrono::seconds USER_STREAM_RESTART_EVERY{60};
  using UserStreamRestartFn = std::function<void(std::string reason)>;
  void set_user_stream_restart(UserStreamRestartFn fn) { user_stream_restart_ = std::move(fn); }
  void request_user_stream_restart(std::string reason);

  // A client handed in by a caller becomes the session's.
  void use_client(std::shared_ptr<FuturesClient> client) { _rest_client = std::move(client); }
  // Local wall-clock milliseconds.
  int64_t _now_ts_ms() const;

  // Calls an exchange operation by name with the exchange's parameter names, with the default
  // recvWindow and the recovery rules (algo-order fallback, dropped recvWindow/timestamp, session
  // rebuild, time resync, rate-limit retries). Other errors reach the caller unchanged.
  boost::asio::awaitable<Json> _rest_call_by_name(std::string name, Json params = Json::object());
  // One exchange call whose failure only means "no answer": null then (cancellation passes on).
  boost::asio::awaitable<Json> _rest_call_quiet(std::string name, Json params = Json::object());
  // The algo-order payload that replaces a conditional order refused with -4120.
  static Json _build_algo_order_payload(const Json& order_params);
  static const std::set<std::string>& conditional_order_types();
  // A failed call whose effect on the exchange is unknown: -1007, a 5xx answer, or a connection
  // lost after the request was sent. Such an order is looked up before it is given up.
  static bool outcome_unknown(std::exception_ptr error);

  // markPrice of the symbol; 0 when it cannot be read.
  boost::asio::awaitable<double> _mark_price(std::string symbol);
  // A commission in USDT: stablecoins as they are, other assets at a pair's price (kept for
  // transaction_costs.fee_price_cache_ttl_sec); 0 when no price is found (then *approximate is
  // set). Never throws (cancellation passes).
  boost::asio::awaitable<double> _convert_fee_to_usdt(double amount, std::string asset,
                                                      std::optional<double> price_hint = std::nullopt,
                                                      bool* approximate = nullptr);

  // What the session holds now.
  std::shared_ptr<FuturesClient> rest_client() const { return _rest_client; }
  std::shared_ptr<FuturesClient> shared_client() const { return _shared_client; }
  std::shared_ptr<FuturesClient> last_client() const { return client; }
  int64_t timestamp_offset_ms() const { return _timestamp_offset_ms; }
  int64_t last_time_sync_ms() const { return _last_time_sync_ms; }
  // Tests: a client left over from elsewhere, and a known offset.
  void set_shared_client(std::shared_ptr<FuturesClient> c) { _shared_client = std::move(c); }
  void set_timestamp_offset_ms(int64_t v) { _timestamp_offset_ms = v; }

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  AsyncMutex _client_lock;
  std::shared_ptr<FuturesClient> _rest_client;
  std::shared_ptr<FuturesClient> _shared_client;
  std::shared_ptr<FuturesClient> client;
  int64_t _timestamp_offset_ms = 0;
  int64_t _client_rebuilds = 0;
  int64_t _last_time_sync_ms = 0;  // local time of the last successful sync (0: none yet)
  int64_t _last_time_sync_rtt_ms = 0;
  UserStreamRestartFn user_stream_restart_;
  std::optional<std::chrono::steady_clock::time_point> last_user_stream_restart_;
  // Commission asset pair -> (stored at, epoch seconds; price).
  std::map<std::string, std::pair<double, double>> _fee_price_cache;
};

}  // namespace qb
