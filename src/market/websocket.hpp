#pragma once
// WebSocketManager: keeps the combined one-minute kline stream and the user-data stream open and
// feeds the kline and user-event queues; reconnects with back-off and jitter.
#include "market/market_types.hpp"
#include "market/user_event_router.hpp"
#include "market/user_stream_event.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace spdlog { class logger; }

namespace qb {

class FuturesClient;
class StreamSocketManager;
class ExchangeStream;

// Capacities of the two bounded queues that the main routine creates.
inline constexpr std::size_t KLINE_QUEUE_MAXSIZE = 2000;
inline constexpr std::size_t USER_QUEUE_MAXSIZE = 1000;

class WebSocketManager {
 public:
  using KlineQueue = BoundedQueue<KlineEvent>;
  using UserQueue = BoundedQueue<UserStreamEvent>;
  using ClientProvider = std::function<boost::asio::awaitable<std::shared_ptr<FuturesClient>>()>;
  // "bound", "pending" or "unknown" for an order (symbol, order id, client order id).
  using OrderStateProbe = std::function<std::string(const std::string&, int64_t, const std::string&)>;

  // `config` is not owned (null: an empty configuration of the manager's own).
  WebSocketManager(std::shared_ptr<KlineQueue> data_queue, std::shared_ptr<UserQueue> user_queue, Json* config,
                   OrderEventHandler order_event_handler = nullptr, Clock* clock = nullptr);
  ~WebSocketManager();

  boost::asio::awaitable<void> start(std::vector<std::string> symbols);
  void stop();
  boost::asio::awaitable<void> stop_and_await(TaskHandle task, double timeout_sec = 12.0);
  boost::asio::awaitable<void> shutdown();

  // A fresh listen key and an immediate reconnect of the user-data stream alone (the market stream
  // stays as it is): a check found an event that the stream should have delivered. Ignored while
  // the user stream is not open (its next connection takes a fresh key anyway) and during the
  // check that follows a connection (its findings predate that connection).
  void request_user_stream_restart(std::string reason);

  boost::asio::awaitable<void> _handle_order_trade_update(const Json& event);
  void _notify_disconnect_once(const std::string& message);
  // One message of the kline stream: decode, closed-candle filter, lag check, queue put, drop
  // counting and warnings. True when a kline was queued. The kline handler calls it per message.
  bool _handle_kline_message(const std::string& text);

  // Sorted, de-duplicated, trimmed upper-case symbols.
  static std::vector<std::string> normalize_symbols(const std::vector<std::string>& symbols);

  std::shared_ptr<KlineQueue> data_queue;
  std::shared_ptr<UserQueue> user_queue;
  Json* config;
  // Delegation target: the order manager's _handle_order_trade_update when `order_manager` is set
  // (its order maps also answer the debug line), else `order_event_handler` (may be empty).
  OrderEventSink* order_manager = nullptr;
  OrderEventHandler order_event_handler;
  OrderStateProbe order_state_probe;      // for the delegation debug line without an order manager
  bool only_closed_candles = true;
  bool delegate_order_trade_update_in_ws = false;
  double disconnect_notify_interval = 30.0;
  // Where the client comes from (the process-wide client when empty).
  ClientProvider client_provider;
  // Longest wait for one stream message, and the kline silence that forces a reconnect.
  std::chrono::milliseconds read_timeout{65'000};
  std::chrono::seconds kline_silence_limit{120};

  std::shared_ptr<FuturesClient> client;
  bool owns_client = false;
  TaskHandle kline_task, user_task;
  bool running = false;
  int64_t kline_drop_count = 0;
  int64_t user_drop_count = 0;    // user events that found the queue full (they wait, never dropped)
  int64_t user_lost_count = 0;    // user events lost (the reader was cancelled while waiting)
  int64_t disconnect_suppressed = 0;
  int64_t user_connect_checks = 0;  // order-manager checks finished after user-stream connections
  std::vector<std::string> last_stream_names;

 private:
  boost::asio::awaitable<void> _kline_handler(std::shared_ptr<ExchangeStream> stream);
  boost::asio::awaitable<void> _user_handler(std::shared_ptr<ExchangeStream> stream);
  boost::asio::awaitable<void> _ensure_client();
  boost::asio::awaitable<void> _shutdown_streams_and_client();
  boost::asio::awaitable<void> backoff_sleep(double& backoff, double jitter_div);
  Json& settings();
  Clock& clock() const { return *clock_; }
  double mono_sec() const;

  Clock* clock_;
  Json own_config_ = Json::object();
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<StreamSocketManager> streams_;
  std::weak_ptr<ExchangeStream> user_stream_;  // the open user-data stream of this cycle
  bool connect_check_running_ = false;         // the check after a user-stream connection runs
  std::size_t max_queue_size_ = 8000;
  double lag_drop_sec_ = 40.0;
  std::optional<double> last_kline_drop_warn_, last_user_drop_warn_, last_keepalive_warn_;
  double last_kline_msg_ = 0;
  int64_t kline_batch_ = 0, kline_total_ = 0;
  double kline_batch_start_ = 0;
  std::optional<double> last_notice_;
  std::map<std::string, double> last_notice_by_text_;
  std::set<std::pair<std::string, int64_t>> unknown_orders_logged_;
};

}  // namespace qb
