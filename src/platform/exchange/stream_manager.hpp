#pragma once
// Exchange WebSocket streams: the combined futures market stream over a list of stream names and
// the futures user-data stream (listen key obtained, kept alive and replaced here).
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class FuturesClient;
namespace net { class WebSocketClient; }

struct StreamMessage {
  // reconnected: a user stream connected again by itself (new listen key or connection age); the
  // events of the gap may be lost.
  enum class Kind { message, timeout, closed, reconnected };
  Kind kind = Kind::message;
  std::string text;    // the frame (message) or the close reason (closed)
};

struct StreamManagerOptions {
  std::chrono::seconds user_timeout{60};
  std::size_t max_queue_size = 8000;
  std::chrono::minutes keepalive_interval{30};
  // A failed keep-alive is tried again after this; when that fails too, the key is replaced.
  std::chrono::seconds keepalive_retry_interval{30};
  std::chrono::hours max_connection_age{23};  // reconnect before the exchange's 24 h limit
  const Clock* clock = nullptr;               // the system clock when null
};

// One open stream. recv() reconnects by itself where the stream allows it (connection age,
// listen key replaced); a dropped connection is reported as closed.
class ExchangeStream {
 public:
  ExchangeStream(std::shared_ptr<FuturesClient> client, StreamManagerOptions opts, bool user,
                 std::vector<std::string> streams);
  ~ExchangeStream();
  boost::asio::awaitable<void> open();
  boost::asio::awaitable<StreamMessage> recv(std::chrono::milliseconds timeout);
  boost::asio::awaitable<void> close();
  const std::string& url() const { return url_; }
  const std::string& listen_key() const { return listen_key_; }
  // Connections made so far (the first open and every reconnect of recv()).
  std::size_t connections() const { return connections_; }
  // User stream: drops the listen key and reconnects with a fresh one at once (a read in progress
  // wakes up for it). The key may have ended without a word from the exchange.
  void request_reconnect();

 private:
  boost::asio::awaitable<void> connect();
  boost::asio::awaitable<void> obtain_listen_key();
  boost::asio::awaitable<void> keepalive();
  const Clock& clock() const;

  std::shared_ptr<FuturesClient> client_;
  StreamManagerOptions opts_;
  bool user_;
  std::vector<std::string> streams_;
  std::string url_;
  std::string listen_key_;
  std::unique_ptr<net::WebSocketClient> ws_;
  std::unique_ptr<boost::asio::steady_timer> wake_;  // expires when a reconnect is requested
  std::chrono::steady_clock::time_point connected_at_{};
  std::chrono::steady_clock::time_point last_keepalive_{};
  std::chrono::steady_clock::time_point next_keepalive_{};
  int keepalive_failures_ = 0;  // failed keep-alives in a row
  std::deque<std::string> pending_;  // events of our own (errors) waiting for recv()
  bool reconnect_ = false;
  std::size_t connections_ = 0;
};

class StreamSocketManager {
 public:
  StreamSocketManager(std::shared_ptr<FuturesClient> client, StreamManagerOptions opts = {});
  ~StreamSocketManager();
  // Opens the combined futures market stream of `streams` ("btcusdt@kline_1m", ...).
  boost::asio::awaitable<std::shared_ptr<ExchangeStream>> futures_multiplex_socket(std::vector<std::string> streams);
  // Opens the futures user-data stream of the client's account.
  boost::asio::awaitable<std::shared_ptr<ExchangeStream>> futures_user_socket();
  boost::asio::awaitable<void> close();

  static std::string market_stream_url(const std::string& ws_base, const std::vector<std::string>& streams);
  static std::string user_stream_url(const std::string& ws_base, const std::string& listen_key);

 private:
  std::shared_ptr<FuturesClient> client_;
  StreamManagerOptions opts_;
  std::vector<std::shared_ptr<ExchangeStream>> streams_;
};

}  // namespace qb
