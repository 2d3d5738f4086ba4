#include "platform/net/loopback_server.hpp"

#include "platform/net/net_detail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qb::net {

using namespace detail;
namespace websocket = boost::beast::websocket;

// ---- request helpers ----

namespace {

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

void parse_pairs(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string item = text.substr(pos, amp - pos);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string::npos) out.emplace_back(url_decode(item, true), "");
      else out.emplace_back(url_decode(item.substr(0, eq), true), url_decode(item.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
}

bool starts_with_ci(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(std::string_view(s).substr(0, prefix.size()), prefix);
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Parameters of a header value such as `form-data; name="a"; filename="b.png"`.
std::map<std::string, std::string> header_params(const std::string& value) {
  std::map<std::string, std::string> out;
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = to_lower(trim(value.substr(i, eq - i)));
    std::string val;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val += value[j++];
      }
      i = value.find(';', j);
    } else {
      auto semi = value.find(';', j);
      val = trim(value.substr(j, semi == std::string::npos ? std::string::npos : semi - j));
      i = semi;
    }
    out[key] = val;
  }
  return out;
}

}  // namespace

std::optional<std::string> ServerRequest::header(const std::string& name) const { return find_header(headers, name); }

std::vector<std::pair<std::string, std::string>> ServerRequest::params() const {
  std::vector<std::pair<std::string, std::string>> out;
  parse_pairs(query, out);
  auto ct = header("Content-Type");
  if (ct && starts_with_ci(*ct, "application/x-www-form-urlencoded")) parse_pairs(body, out);
  return out;
}

std::optional<std::string> ServerRequest::param(const std::string& name) const {
  for (auto& [k, v] : params()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<MultipartPart> ServerRequest::multipart() const {
  std::vector<MultipartPart> parts;
  auto ct = header("Content-Type");
  if (!ct || !starts_with_ci(*ct, "multipart/form-data")) return parts;
  auto params = header_params(*ct);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return parts;
  const std::string delim = "--" + it->second;
  auto pos = body.find(delim);
  if (pos == std::string::npos) return parts;
  pos += delim.size();
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    const auto data_start = head_end + 4;
    auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    MultipartPart part;
    part.value = body.substr(data_start, next - data_start);
    std::size_t lp = 0;
    while (lp <= head.size()) {
      auto le = head.find("\r\n", lp);
      if (le == std::string::npos) le = head.size();
      std::string line = head.substr(lp, le - lp);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          auto dp = header_params(value);
          part.name = dp["name"];
          if (auto f = dp.find("filename"); f != dp.end()) part.filename = f->second;
        } else if (iequals(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      lp = le + 2;
    }
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
  return parts;
}

// ---- server ----

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Lets outside threads post onto the server's loop while it runs.
struct Gate {
  std::mutex m;
  bool alive = true;
  asio::io_context::executor_type ex;
  explicit Gate(asio::io_context::executor_type e) : ex(std::move(e)) {}
  void post(std::function<void()> f) {
    std::lock_guard lk(m);
    if (alive) asio::post(ex, std::move(f));
  }
};

}  // namespace


namespace {

class WsSession final : public ServerWebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Gate> gate, asio::any_io_executor ex) : gate_(std::move(gate)), ex_(std::move(ex)) {}

  void send(const std::string& text) override { post(Op{Op::text, text}); }
  void send_ping(const std::string& payload) override { post(Op{Op::ping, payload}); }
  void close() override { post(Op{Op::close, {}}); }
  void drop() override { post(Op{Op::drop, {}}); }
  bool is_open() const override { return open_.load(); }
  const std::string& target() const override { return target_; }
  std::optional<std::string> header(const std::string& name) const override { return find_header(headers_, name); }
  std::size_t pongs_received() const override { return pongs_.load(); }
  void on_change(std::function<void()> fn) override {
    std::lock_guard lk(change_mu_);
    on_change_ = std::move(fn);
  }
  void changed() {
    std::function<void()> fn;
    {
      std::lock_guard lk(change_mu_);
      fn = on_change_;
    }
    if (fn) fn();
  }
  void mark_closed() {
    open_ = false;
    changed();
  }

  // Server thread only.
  void close_socket() {
    if (!ws) return;
    error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
  }

  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> pongs_{0};

 private:
  std::mutex change_mu_;
  std::function<void()> on_change_;

  struct Op {
    enum Kind { text, ping, close, drop } kind;
    std::string data;
  };

  void post(Op op) {
    auto self = shared_from_this();
    gate_->post([self, op = std::move(op)]() mutable { self->enqueue(std::move(op)); });
  }

  void enqueue(Op op) {
    if (op.kind == Op::drop) {
      mark_closed();
      close_socket();
      return;
    }
    out_.push_back(std::move(op));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> drain(std::shared_ptr<WsSession> self) {
    while (!self->out_.empty() && self->ws) {
      Op op = std::move(self->out_.front());
      self->out_.pop_front();
      error_code ec;
      auto& ws = *self->ws;
      if (op.kind == Op::text) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(op.data), asio::redirect_error(asio::use_awaitable, ec));
      } else if (op.kind == Op::ping) {
        websocket::ping_data pd(op.data.substr(0, std::min<std::size_t>(op.data.size(), 125)));
        co_await ws.async_ping(pd, asio::redirect_error(asio::use_awaitable, ec));
      } else if (op.kind == Op::close) {
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        self->mark_closed();
      }
    }
    self->writing_ = false;
  }

  std::shared_ptr<Gate> gate_;
  asio::any_io_executor ex_;
  std::deque<Op> out_;
  bool writing_ = false;
};

}  // namespace

struct LoopbackServer::Impl {
  // Declared before the io_context: coroutine frames destroyed with it still unregister here.
  std::map<std::uint64_t, std::function<void()>> closers;  // server thread only
  std::uint64_t next_id = 0;
  std::vector<std::weak_ptr<WsSession>> sessions;  // server thread only
  std::mutex hmu;
  HttpHandler http;
  WsOpenHandler ws_open;
  WsMessageHandler ws_message;
  std::atomic<bool> accept_ws{true};
  std::atomic<std::size_t> accepted{0};
  std::atomic<unsigned short> port{0};
  bool stopping = false;  // server thread only

  asio::io_context ioc;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc.get_executor());
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Keeps a closer for stop() while alive.
  class Reg {
   public:
    Reg(Impl* impl, std::function<void()> closer) : impl_(impl), id_(impl->next_id++) {
      impl_->closers.emplace(id_, std::move(closer));
    }
    Reg(const Reg&) = delete;
    Reg& operator=(const Reg&) = delete;
    ~Reg() { release(); }
    void release() {
      if (impl_) impl_->closers.erase(id_);
      impl_ = nullptr;
    }

   private:
    Impl* impl_;
    std::uint64_t id_;
  };

  void shutdown() {
    stopping = true;
    error_code ec;
    if (acceptor) acceptor->close(ec);
    auto copy = closers;
    for (auto& [id, f] : copy) f();
  }

  ServerResponse dispatch(const ServerRequest& req) {
    HttpHandler h;
    {
      std::lock_guard lk(hmu);
      h = http;
    }
    if (!h) return ServerResponse{404, {}, "{}", "application/json"};
    try {
      return h(req);
    } catch (const std::exception& e) {
      return ServerResponse{500, {}, e.what(), "text/plain"};
    }
  }

  static ServerRequest to_request(const http::request<http::string_body>& r) {
    ServerRequest sr;
    sr.method = std::string(r.method_string());
    sr.target = std::string(r.target());
    auto q = sr.target.find('?');
    sr.path = sr.target.substr(0, q);
    if (q != std::string::npos) sr.query = sr.target.substr(q + 1);
    for (const auto& f : r) sr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    sr.body = r.body();
    return sr;
  }

  static http::response<http::string_body> to_response(const ServerResponse& resp, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(resp.status));
    bool has_ct = false;
    for (const auto& [k, v] : resp.headers) {
      has_ct = has_ct || iequals(k, "Content-Type");
      res.insert(k, v);
    }
    if (!has_ct && !resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
    res.keep_alive(keep_alive);
    res.body() = resp.body;
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping || !acceptor->is_open()) co_return;
      if (ec) continue;
      ++accepted;
      asio::co_spawn(ioc, http_session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> http_session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    Reg reg(this, [&stream] {
      error_code e;
      stream.socket().close(e);
    });
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(kBodyLimit);
      p.header_limit(kHeaderLimit);
      error_code ec;
      co_await http::async_read(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopping) co_return;
      auto req = p.release();
      if (websocket::is_upgrade(req)) {
        if (!accept_ws) {
          ServerResponse refused{503, {}, "websocket refused", "text/plain"};
          auto res = to_response(refused, req.version(), false);
          co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
          stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          co_return;
        }
        reg.release();
        co_await ws_session(std::move(stream), std::move(req));
        co_return;
      }
      ServerRequest sr = to_request(req);
      ServerResponse resp = dispatch(sr);
      if (resp.delay.count() > 0) {
        asio::steady_timer t(ioc, resp.delay);
        Reg treg(this, [&t] { t.cancel(); });
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping) co_return;
      }
      if (resp.drop_connection) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        co_return;
      }
      if (req.method() == http::verb::connect) {
        reg.release();
        co_await tunnel(std::move(stream), buf, sr.target, resp);
        co_return;
      }
      auto res = to_response(resp, req.version(), req.keep_alive());
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive() || resp.close_after_response) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        co_return;
      }
    }
  }

  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> b;
    for (;;) {
      error_code ec;
      const std::size_t n = co_await from.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(b.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    error_code e;
    to.shutdown(tcp::socket::shutdown_send, e);
  }

  // CONNECT: a 2xx from the handler opens a tunnel to a loopback address; anything else is the answer.
  asio::awaitable<void> tunnel(beast::tcp_stream stream, beast::flat_buffer& buf, const std::string& target,
                               const ServerResponse& resp) {
    tcp::socket down = stream.release_socket();
    Reg rdown(this, [&down] {
      error_code e;
      down.close(e);
    });
    error_code ec;
    const auto answer = [&](const ServerResponse& r) -> asio::awaitable<void> {
      auto res = to_response(r, 11, false);
      error_code e;
      co_await http::async_write(down, res, asio::redirect_error(asio::use_awaitable, e));
      down.shutdown(tcp::socket::shutdown_both, e);
    };
    if (resp.status / 100 != 2) {
      co_await answer(resp);
      co_return;
    }
    std::string host, port;
    if (!target.empty() && target[0] == '[') {
      auto close = target.find(']');
      host = target.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < target.size()) port = target.substr(close + 2);
    } else {
      auto colon = target.rfind(':');
      host = target.substr(0, colon);
      if (colon != std::string::npos) port = target.substr(colon + 1);
    }
    if (!is_loopback_host(host) || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5) {
      co_await answer(ServerResponse{403, {}, "only loopback tunnels", "text/plain"});
      co_return;
    }
    auto addr = asio::ip::make_address(iequals(host, "localhost") ? std::string("127.0.0.1") : host, ec);
    tcp::socket up(ioc);
    Reg rup(this, [&up] {
      error_code e;
      up.close(e);
    });
    co_await up.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(port))),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await answer(ServerResponse{502, {}, "tunnel target unreachable", "text/plain"});
      co_return;
    }
    static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(down, asio::buffer(established), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (buf.size() > 0) {
      co_await asio::async_write(up, buf.data(), asio::redirect_error(asio::use_awaitable, ec));
      buf.consume(buf.size());
    }
    co_await (pipe(down, up) && pipe(up, down));
  }

  asio::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto s = std::make_shared<WsSession>(gate, ioc.get_executor());
    s->ws.emplace(std::move(stream));
    s->target_ = std::string(req.target());
    for (const auto& f : req) s->headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    sessions.push_back(s);
    Reg reg(this, [w = std::weak_ptr<WsSession>(s)] {
      if (auto p = w.lock()) p->close_socket();
    });
    auto& ws = *s->ws;
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    ws.read_message_max(kBodyLimit);
    WsSession* raw = s.get();
    ws.control_callback([raw](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) {
        ++raw->pongs_;
        raw->changed();
      }
    });
    error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping) co_return;
    s->open_ = true;
    WsOpenHandler on_open;
    WsMessageHandler on_message;
    {
      std::lock_guard lk(hmu);
      on_open = ws_open;
      on_message = ws_message;
    }
    if (on_open) on_open(s);
    beast::flat_buffer b;
    for (;;) {
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string msg = beast::buffers_to_string(b.data());
      b.consume(b.size());
      {
        std::lock_guard lk(hmu);
        on_message = ws_message;
      }
      if (on_message) on_message(s, msg);
    }
    s->mark_closed();
    s->close_socket();
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() {
  stop();
  // Sockets of sessions a test still holds must go before the io_context does.
  for (auto& w : impl_->sessions) {
    if (auto s = w.lock()) s->ws.reset();
  }
}

void LoopbackServer::on_http(HttpHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->http = std::move(h);
}

void LoopbackServer::on_ws_open(WsOpenHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->ws_open = std::move(h);
}

void LoopbackServer::on_ws_message(WsMessageHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->ws_message = std::move(h);
}

void LoopbackServer::set_accept_websocket(bool accept) { impl_->accept_ws = accept; }

void LoopbackServer::start() {
  if (impl_->thread.joinable() || impl_->acceptor) return;
  auto& a = impl_->acceptor.emplace(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  impl_->port = a.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        break;
      } catch (...) {
      }
    }
  });
}

void LoopbackServer::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lk(impl_->gate->m);
    impl_->gate->alive = false;
  }
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
  impl_->thread.join();
}

unsigned short LoopbackServer::port() const { return impl_->port.load(); }
std::string LoopbackServer::http_base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string LoopbackServer::ws_base() const { return "ws://127.0.0.1:" + std::to_string(port()); }
std::size_t LoopbackServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace qb::net
