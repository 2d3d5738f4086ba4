#include "platform/net/websocket_client.hpp"

#include "platform/net/net_detail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace qb::net {

using namespace detail;
namespace websocket = boost::beast::websocket;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

constexpr std::chrono::seconds kCloseTimeout{3};

// One connection. A background reader keeps reading (so pings are answered and the close
// handshake completes) and queues messages for read().
struct WsConn {
  explicit WsConn(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  std::shared_ptr<ssl::context> tls_ctx;  // outlives the stream using it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::string context;

  std::deque<std::string> items;
  bool open = false;
  bool ended = false;
  bool clean = false;
  NetErrorKind end_kind = NetErrorKind::closed;
  std::string end_what;
  std::vector<std::shared_ptr<Waiter>> readers;

  bool writing = false;
  std::deque<std::shared_ptr<Waiter>> writers;
  bool closing = false;

  void notify() {
    auto rs = std::move(readers);
    readers.clear();
    for (auto& w : rs) wake(*w);
  }

  void finish(bool was_clean, NetErrorKind kind, std::string what) {
    if (ended) return;
    ended = true;
    open = false;
    clean = was_clean;
    end_kind = kind;
    end_what = std::move(what);
    notify();
  }

  // Drops the TCP connection at once; pending operations complete with errors.
  void abort() {
    error_code ec;
    if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
    if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
  }

  asio::awaitable<void> lock_write() {
    while (writing) {
      auto w = std::make_shared<Waiter>(ex);
      writers.push_back(w);
      try {
        co_await wait(w, Clock::time_point::max());
      } catch (...) {
        std::erase(writers, w);
        throw;
      }
    }
    writing = true;
  }

  void unlock_write() {
    writing = false;
    if (!writers.empty()) {
      auto w = writers.front();
      writers.pop_front();
      wake(*w);
    }
  }
};

template <class Ws>
asio::awaitable<void> handshake(Ws& ws, WsConn& c, const Url& u, const WebSocketOptions& opts,
                                Clock::time_point deadline) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = remaining(deadline);
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& r) {
    r.set(http::field::user_agent, "QuorvelBot");
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  ws.read_message_max(kBodyLimit);
  // Pongs to the server's pings are sent by the stream itself; the callback only observes.
  ws.control_callback([](websocket::frame_type, std::string_view) {});
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, host_header(u), u.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    throw NetError(NetErrorKind::connect,
                   c.context + ": handshake refused (HTTP " + std::to_string(res.result_int()) + ")", NetPhase::connect);
  if (ec) raise(ec, NetErrorKind::connect, c.context + ": handshake");
  to.handshake_timeout = kCloseTimeout;  // also bounds the close handshake
  ws.set_option(to);
  ws.text(true);
}

NetErrorKind end_kind_of(const error_code& ec) {
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
      ec != websocket::error::closed)
    return NetErrorKind::protocol;
  const auto k = classify(ec, NetErrorKind::closed, NetPhase::receive);
  return k == NetErrorKind::timeout ? NetErrorKind::closed : k;
}

template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<WsConn> c, Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      c->finish(true, NetErrorKind::closed, c->context + ": closed");
      co_return;
    }
    if (ec) {
      c->finish(false, end_kind_of(ec), c->context + ": connection lost: " + ec.message());
      c->abort();
      co_return;
    }
    c->items.push_back(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    c->notify();
  }
}

asio::awaitable<void> reader(std::shared_ptr<WsConn> c) {
  if (c->tls) co_await read_loop(c, *c->tls);
  else co_await read_loop(c, *c->plain);
}

}  // namespace

struct WebSocketClient::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<WsConn> conn;
};

WebSocketClient::WebSocketClient(boost::asio::any_io_executor ex) : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
}

WebSocketClient::~WebSocketClient() {
  if (impl_->conn) impl_->conn->abort();
}

boost::asio::awaitable<void> WebSocketClient::connect(const std::string& url, WebSocketOptions opts) {
  auto impl = impl_;
  const Url u = Url::parse(url);
  if (u.scheme != "ws" && u.scheme != "wss") throw std::invalid_argument("unsupported URL scheme: " + mask_url(url));
  if (impl->conn) {
    impl->conn->abort();
    impl->conn.reset();
  }
  auto c = std::make_shared<WsConn>(impl->ex);
  c->context = "websocket " + mask_url(url);
  const auto deadline = Clock::now() + opts.connect_timeout;
  const auto proxy = parse_proxy(opts.proxy_url);
  std::optional<beast::tcp_stream> s;
  s.emplace(co_await open_tunnel_or_tcp(impl->ex, u, proxy, deadline, c->context));
  if (u.tls()) {
    c->tls_ctx = make_tls_context(opts.extra_ca_pem);
    c->tls = std::make_unique<TlsWs>(std::move(*s), *c->tls_ctx);
    co_await tls_handshake(c->tls->next_layer(), u.host, deadline, c->context);
    co_await handshake(*c->tls, *c, u, opts, deadline);
  } else {
    c->plain = std::make_unique<PlainWs>(std::move(*s));
    co_await handshake(*c->plain, *c, u, opts, deadline);
  }
  c->open = true;
  impl->conn = c;
  asio::co_spawn(impl->ex, reader(c), asio::detached);
}

boost::asio::awaitable<std::optional<std::string>> WebSocketClient::read(std::optional<std::chrono::milliseconds> timeout) {
  auto c = impl_->conn;
  if (!c) throw NetError(NetErrorKind::closed, "websocket is not connected");
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (!c->items.empty()) {
      std::string m = std::move(c->items.front());
      c->items.pop_front();
      co_return m;
    }
    if (c->ended) {
      if (c->clean) co_return std::nullopt;
      throw NetError(c->end_kind, c->end_what);
    }
    auto w = std::make_shared<Waiter>(c->ex);
    c->readers.push_back(w);
    bool woken = false;
    try {
      woken = co_await wait(w, deadline);
    } catch (...) {
      std::erase(c->readers, w);
      throw;
    }
    if (!woken) {
      std::erase(c->readers, w);
      if (!c->items.empty() || c->ended) continue;
      throw NetError(NetErrorKind::timeout,
                     c->context + ": no message within " + std::to_string(timeout->count()) + " ms");
    }
  }
}

boost::asio::awaitable<void> WebSocketClient::write(const std::string& text) {
  auto c = impl_->conn;
  if (!c || !c->open) throw NetError(NetErrorKind::closed, (c ? c->context : std::string("websocket")) + ": not open");
  co_await c->lock_write();
  error_code ec;
  try {
    if (c->tls) co_await c->tls->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    else co_await c->plain->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    c->unlock_write();
    throw;
  }
  c->unlock_write();
  if (ec) {
    c->abort();  // a half-written frame leaves the stream unusable
    raise(ec, NetErrorKind::closed, c->context + ": write", NetPhase::send);
  }
}

boost::asio::awaitable<void> WebSocketClient::ping(const std::string& payload) {
  auto c = impl_->conn;
  if (!c || !c->open) throw NetError(NetErrorKind::closed, (c ? c->context : std::string("websocket")) + ": not open");
  websocket::ping_data pd(payload.substr(0, std::min<std::size_t>(payload.size(), websocket::ping_data::static_capacity)));
  co_await c->lock_write();
  error_code ec;
  try {
    if (c->tls) co_await c->tls->async_ping(pd, asio::redirect_error(asio::use_awaitable, ec));
    else co_await c->plain->async_ping(pd, asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    c->unlock_write();
    throw;
  }
  c->unlock_write();
  if (ec) {
    c->abort();
    raise(ec, NetErrorKind::closed, c->context + ": ping", NetPhase::send);
  }
}

boost::asio::awaitable<void> WebSocketClient::close() {
  auto c = impl_->conn;
  if (!c) co_return;
  if (!c->open || c->closing) {
    if (!c->open) c->abort();
    co_return;
  }
  c->closing = true;
  error_code ec;
  try {
    const websocket::close_reason reason(websocket::close_code::normal);
    if (c->tls) co_await c->tls->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    else co_await c->plain->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    ec = asio::error::operation_aborted;
  }
  c->open = false;
  if (ec) c->abort();
  c->finish(true, NetErrorKind::closed, c->context + ": closed");
}

bool WebSocketClient::is_open() const { return impl_->conn && impl_->conn->open && !impl_->conn->ended; }

}  // namespace qb::net
