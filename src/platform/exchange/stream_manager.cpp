#include "platform/exchange/stream_manager.hpp"

#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/net/websocket_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qb {

namespace {

std::string trim_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The testnet host has no routed paths; the production hosts split market and user data by path.
bool routed(const std::string& base) { return base.find("binancefuture") == std::string::npos; }

// A cancelled read or call must end the reader, not be reported as a stream failure.
void rethrow_if_aborted(const std::exception& e) {
  if (auto se = dynamic_cast<const boost::system::system_error*>(&e);
      se && se->code() == boost::asio::error::operation_aborted)
    throw;
}

// One read whose failure is its result, not an exception.
using CaughtRead = std::pair<std::optional<std::string>, std::exception_ptr>;
boost::asio::awaitable<CaughtRead> read_caught(net::WebSocketClient& ws, std::chrono::milliseconds wait) {
  try {
    co_return CaughtRead{co_await ws.read(wait), nullptr};
  } catch (...) {
    co_return CaughtRead{std::nullopt, std::current_exception()};
  }
}

}  // namespace

std::string StreamSocketManager::market_stream_url(const std::string& ws_base, const std::vector<std::string>& streams) {
  const std::string base = trim_base(ws_base);
  std::string url = base + (routed(base) ? "/market/stream?streams=" : "/stream?streams=");
  for (std::size_t k = 0; k < streams.size(); ++k) {
    if (k) url += '/';
    url += streams[k];
  }
  return url;
}

std::string StreamSocketManager::user_stream_url(const std::string& ws_base, const std::string& listen_key) {
  const std::string base = trim_base(ws_base);
  return base + (routed(base) ? "/private/ws/" : "/ws/") + listen_key;
}

ExchangeStream::ExchangeStream(std::shared_ptr<FuturesClient> client, StreamManagerOptions opts, bool user,
                               std::vector<std::string> streams)
    : client_(std::move(client)), opts_(opts), user_(user), streams_(std::move(streams)) {}

ExchangeStream::~ExchangeStream() = default;

const Clock& ExchangeStream::clock() const { return opts_.clock ? *opts_.clock : system_clock(); }

boost::asio::awaitable<void> ExchangeStream::obtain_listen_key() {
  Json r = co_await client_->call("futures_stream_get_listen_key");
  if (!r.is_object() || !r.contains("listenKey") || !r["listenKey"].is_string())
    throw std::runtime_error("listen key missing in the exchange's answer");
  listen_key_ = r["listenKey"].get<std::string>();
  last_keepalive_ = clock().monotonic();
  next_keepalive_ = last_keepalive_ + opts_.keepalive_interval;
  keepalive_failures_ = 0;
}

boost::asio::awaitable<void> ExchangeStream::connect() {
  if (user_) {
    if (listen_key_.empty()) co_await obtain_listen_key();
    url_ = StreamSocketManager::user_stream_url(client_->futures_ws_base_url(), listen_key_);
  } else {
    url_ = StreamSocketManager::market_stream_url(client_->futures_ws_base_url(), streams_);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  if (ws_) co_await ws_->close();
  ws_ = std::make_unique<net::WebSocketClient>(ex);
  co_await ws_->connect(url_);
  connected_at_ = clock().monotonic();
  reconnect_ = false;
  if (!wake_) wake_ = std::make_unique<boost::asio::steady_timer>(ex);
  wake_->expires_at(boost::asio::steady_timer::time_point::max());
  ++connections_;
}

void ExchangeStream::request_reconnect() {
  if (!user_) return;
  listen_key_.clear();
  reconnect_ = true;
  if (wake_) wake_->expires_at(boost::asio::steady_timer::time_point::min());
}

boost::asio::awaitable<void> ExchangeStream::open() { co_await connect(); }

boost::asio::awaitable<void> ExchangeStream::keepalive() {
  last_keepalive_ = clock().monotonic();
  std::string err_type, err_msg;
  bool replace = false;
  try {
    Json params = Json::object();
    params["listenKey"] = listen_key_;
    co_await client_->call("futures_stream_keepalive", std::move(params));
    keepalive_failures_ = 0;
    next_keepalive_ = last_keepalive_ + opts_.keepalive_interval;
    co_return;
  } catch (const ExchangeApiError& e) {
    replace = e.code_or_zero() == -1125;
    err_type = "ExchangeApiError";
    err_msg = e.what();
  } catch (const std::exception& e) {
    rethrow_if_aborted(e);
    err_type = "KeepaliveError";
    err_msg = e.what();
  }
  Json ev = Json::object();
  ev["e"] = "error";
  ev["type"] = err_type;
  ev["m"] = err_msg;
  pending_.push_back(ev.dump());
  // Tried again soon (the key lives 60 minutes); a second failure in a row replaces the key.
  ++keepalive_failures_;
  next_keepalive_ = last_keepalive_ + opts_.keepalive_retry_interval;
  if (replace || keepalive_failures_ >= 2) request_reconnect();
}

boost::asio::awaitable<StreamMessage> ExchangeStream::recv(std::chrono::milliseconds timeout) {
  for (;;) {
    if (!ws_) co_return StreamMessage{StreamMessage::Kind::closed, "stream not open"};
    const auto now = clock().monotonic();
    if (user_ && now >= next_keepalive_) co_await keepalive();
    if (!pending_.empty()) {
      std::string t = std::move(pending_.front());
      pending_.pop_front();
      co_return StreamMessage{StreamMessage::Kind::message, std::move(t)};
    }
    if (reconnect_ || now - connected_at_ >= opts_.max_connection_age) {
      try {
        co_await connect();
      } catch (const std::exception& e) {
        rethrow_if_aborted(e);
        co_return StreamMessage{StreamMessage::Kind::closed, e.what()};
      }
      if (user_) co_return StreamMessage{StreamMessage::Kind::reconnected, {}};
    }
    // A user stream's read wakes up when the next keep-alive is due.
    auto wait = timeout;
    if (user_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_keepalive_ - clock().monotonic());
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
    }
    std::optional<std::string> msg;
    try {
      if (user_ && wake_) {
        // A reconnect requested meanwhile ends the wait; the connection stays usable.
        // (The pair waits for the first side that does not throw: both report errors as values.)
        using namespace boost::asio::experimental::awaitable_operators;
        boost::system::error_code woke;
        auto r = co_await (read_caught(*ws_, wait) ||
                           wake_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woke)));
        if (r.index() == 1) {
          auto cs = co_await boost::asio::this_coro::cancellation_state;
          if (cs.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
          continue;
        }
        auto& [text, error] = std::get<0>(r);
        if (error) std::rethrow_exception(error);
        msg = std::move(text);
      } else {
        msg = co_await ws_->read(wait);
      }
    } catch (const net::NetError& e) {
      if (e.is_timeout()) co_return StreamMessage{StreamMessage::Kind::timeout, {}};
      co_return StreamMessage{StreamMessage::Kind::closed, e.what()};
    }
    if (!msg) co_return StreamMessage{StreamMessage::Kind::closed, "connection closed by the exchange"};
    if (user_ && msg->find("listenKeyExpired") != std::string::npos) {
      JsonParseOptions po;
      po.drop_invalid_utf8 = true;
      auto j = try_parse_json(*msg, nullptr, po);
      if (j && j->is_object() && j->value("e", Json()) == "listenKeyExpired") {
        listen_key_.clear();
        reconnect_ = true;
      }
    }
    co_return StreamMessage{StreamMessage::Kind::message, std::move(*msg)};
  }
}

boost::asio::awaitable<void> ExchangeStream::close() {
  if (ws_) co_await ws_->close();
  ws_.reset();
}

StreamSocketManager::StreamSocketManager(std::shared_ptr<FuturesClient> client, StreamManagerOptions opts)
    : client_(std::move(client)), opts_(opts) {}

StreamSocketManager::~StreamSocketManager() = default;

boost::asio::awaitable<std::shared_ptr<ExchangeStream>> StreamSocketManager::futures_multiplex_socket(
    std::vector<std::string> streams) {
  auto s = std::make_shared<ExchangeStream>(client_, opts_, false, std::move(streams));
  co_await s->open();
  streams_.push_back(s);
  co_return s;
}

boost::asio::awaitable<std::shared_ptr<ExchangeStream>> StreamSocketManager::futures_user_socket() {
  auto s = std::make_shared<ExchangeStream>(client_, opts_, true, std::vector<std::string>{});
  co_await s->open();
  streams_.push_back(s);
  co_return s;
}

boost::asio::awaitable<void> StreamSocketManager::close() {
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& s : all) co_await s->close();
}

}  // namespace qb
