#include "platform/net/http_client.hpp"

#include "platform/net/net_detail.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <random>

namespace qb::net {

using namespace detail;

// ---- URL helpers ----

Url Url::parse(const std::string& text) {
  const auto bad = [&](const char* why) { return std::invalid_argument(std::string(why) + ": " + mask_url(text)); };
  Url u;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) throw bad("invalid URL");
  u.scheme = to_lower(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') throw bad("invalid URL");
  }
  const std::size_t auth_start = sep + 3;
  std::size_t auth_end = text.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = text.size();
  std::string authority = text.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw bad("invalid URL");
    u.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw bad("invalid URL");
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      u.host = authority.substr(0, colon);
    } else {
      u.host = authority;
    }
  }
  u.host = to_lower(u.host);
  if (u.host.empty()) throw bad("invalid URL (no host)");
  if (port.empty()) {
    if (u.scheme == "http" || u.scheme == "ws") port = "80";
    else if (u.scheme == "https" || u.scheme == "wss") port = "443";
    else throw bad("invalid URL (no port)");
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad("invalid URL port");
  const unsigned long pn = std::stoul(port);
  if (pn == 0 || pn > 65535) throw bad("invalid URL port");
  u.port = std::to_string(pn);
  std::string target = text.substr(auth_end);
  auto hash = target.find('#');
  if (hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  u.target = target;
  return u;
}

std::string Url::origin() const { return scheme + "://" + host_port(host, port); }

std::string url_encode(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(const std::string& s, bool form_plus) {
  const auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
      out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else if (c == '+' && form_plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += url_encode(k);
    out += '=';
    out += url_encode(v);
  }
  return out;
}

std::string mask_url(const std::string& url) {
  std::string s = url;
  std::size_t path_start = 0;
  auto sep = s.find("://");
  if (sep != std::string::npos) {
    const std::size_t auth_start = sep + 3;
    std::size_t auth_end = s.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = s.size();
    auto at = s.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at != std::string::npos && at >= auth_start && at < auth_end) {
      auto colon = s.find(':', auth_start);
      if (colon < at) {
        s.replace(colon + 1, at - colon - 1, "***");
        auth_end = s.find_first_of("/?#", auth_start);
        if (auth_end == std::string::npos) auth_end = s.size();
      }
    }
    path_start = auth_end;
  }
  // "/bot<token>" path parts
  for (std::size_t pos = s.find("/bot", path_start); pos != std::string::npos; pos = s.find("/bot", pos + 4)) {
    const std::size_t st = pos + 4;
    std::size_t en = s.find_first_of("/?#", st);
    if (en == std::string::npos) en = s.size();
    if (en > st && s.compare(st, en - st, "***") != 0) s.replace(st, en - st, "***");
  }
  // a user-data stream's listen key: "/ws/<key>" (stream names there hold an '@', keys never do)
  for (std::size_t pos = s.find("/ws/", path_start); pos != std::string::npos; pos = s.find("/ws/", pos + 4)) {
    const std::size_t st = pos + 4;
    std::size_t en = s.find_first_of("/?#:\"' \t\r\n", st);
    if (en == std::string::npos) en = s.size();
    const std::string_view seg(s.data() + st, en - st);
    if (!seg.empty() && seg != "***" && seg.find('@') == std::string_view::npos) s.replace(st, en - st, "***");
  }
  // signature and listenKey query values
  for (const std::string name : {"signature=", "listenKey="}) {
    for (std::size_t pos = s.find(name, path_start); pos != std::string::npos; pos = s.find(name, pos + name.size())) {
      if (pos == 0 || (s[pos - 1] != '?' && s[pos - 1] != '&')) continue;
      const std::size_t st = pos + name.size();
      std::size_t en = s.find_first_of("&# ", st);
      if (en == std::string::npos) en = s.size();
      s.replace(st, en - st, "***");
    }
  }
  return s;
}

void check_base_url(const std::string& url, const std::string& setting) {
  Url u;
  try {
    u = Url::parse(url);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(setting + ": invalid base address \"" + mask_url(url) + "\"");
  }
  if (u.scheme == "https" || u.scheme == "wss") return;
  if (u.scheme != "http" && u.scheme != "ws")
    throw std::invalid_argument(setting + ": unsupported scheme in base address \"" + mask_url(url) + "\"");
  if (is_loopback_host(u.host)) return;
  const std::string secure = u.scheme == "http" ? "https://" : "wss://";
  throw std::invalid_argument(setting + ": clear-text " + u.scheme + ":// is allowed only for a loopback host (127.0.0.1, ::1, localhost); use " +
                              secure + " for \"" + mask_url(url) + "\"");
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// ---- pool ----

namespace {

struct Conn {
  std::optional<beast::tcp_stream> tcp;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buf;
  std::uint64_t generation = 0;
  bool reused = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }

  // An idle keep-alive socket that the server already closed (or that holds stray bytes) is stale.
  bool looks_dead() {
    if (buf.size() > 0) return true;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return true;
    char c;
    const auto n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return !tls;  // TLS may carry post-handshake records
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
};

struct HostPool {
  std::vector<std::unique_ptr<Conn>> idle;
  std::size_t busy = 0;  // leased or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;
};

bool is_stale_error(const error_code& ec) {
  namespace e = asio::error;
  return ec == e::eof || ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted ||
         ec == e::not_connected || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

std::string random_boundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string b = "----QuorvelBoundary";
  for (unsigned char c : raw) {
    b += hex[c >> 4];
    b += hex[c & 15];
  }
  return b;
}

std::string quote_param(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string build_multipart(const std::vector<MultipartPart>& parts, std::string& boundary) {
  for (;;) {
    boundary = random_boundary();
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.value.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quote_param(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + quote_param(*p.filename) + "\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: " + (p.content_type.empty() ? std::string("application/octet-stream") : p.content_type) + "\r\n";
    else if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n";
    body += p.value;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

bool has_header(const HttpRequest& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

struct Outcome {
  error_code ec;
  const char* phase = "";
  bool got_bytes = false;
  NetPhase net_phase = NetPhase::receive;
};

template <class Stream>
asio::awaitable<Outcome> exchange(Stream& s, Conn& c, const http::request<http::string_body>& req,
                                  http::response_parser<http::string_body>& p, const Timeouts& t) {
  error_code ec;
  auto& low = c.lowest();
  low.expires_after(t.write);
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    low.expires_never();
    co_return Outcome{ec, "write", false, NetPhase::send};
  }
  low.expires_after(t.read);
  co_await http::async_read(s, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
  low.expires_never();
  if (ec) co_return Outcome{ec, "read", p.got_some() || c.buf.size() > 0, NetPhase::receive};
  co_return Outcome{};
}

}  // namespace

namespace {

struct ClientCore {
  asio::any_io_executor ex;
  HttpClientOptions opts;
  std::optional<Url> proxy;
  std::shared_ptr<ssl::context> tls_ctx;
  std::mutex mu;
  std::map<std::string, HostPool> pools;
  bool closed = false;
  std::uint64_t generation = 0;
  std::atomic<std::size_t> opened{0};

  std::size_t max_per_host() const { return std::max<std::size_t>(1, opts.max_connections_per_host); }

  ssl::context& tls_context() {
    std::lock_guard lk(mu);
    if (!tls_ctx) tls_ctx = make_tls_context(opts.extra_ca_pem);
    return *tls_ctx;
  }

  // Returns a connection to the pool (keep) or frees its slot (conn == nullptr).
  void give_back(const std::string& key, std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> drop;
    std::lock_guard lk(mu);
    auto& p = pools[key];
    if (p.busy > 0) --p.busy;
    if (conn && !closed && conn->generation == generation) {
      conn->reused = true;
      p.idle.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
    }
    if (!p.waiters.empty()) {
      auto w = p.waiters.front();
      p.waiters.pop_front();
      wake(*w);
    }
  }
};

class Lease {
 public:
  Lease(std::shared_ptr<ClientCore> impl, std::string key) : impl_(std::move(impl)), key_(std::move(key)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease() {
    if (impl_) impl_->give_back(key_, nullptr);
  }
  void keep() {
    impl_->give_back(key_, std::move(conn));
    impl_.reset();
  }
  std::unique_ptr<Conn> conn;

 private:
  std::shared_ptr<ClientCore> impl_;
  std::string key_;
};

asio::awaitable<Lease> acquire(std::shared_ptr<ClientCore> self, const Url& u, const Timeouts& t, bool fresh,
                               const std::string& ctx) {
  const std::string key = u.origin();
  const auto pool_deadline = Clock::now() + t.pool;
  for (;;) {
    std::vector<std::unique_ptr<Conn>> discard;
    std::shared_ptr<Waiter> waiter;
    std::optional<Lease> lease;
    std::uint64_t gen = 0;
    bool open_new = false;
    {
      std::lock_guard lk(self->mu);
      self->closed = false;
      gen = self->generation;
      auto& p = self->pools[key];
      if (fresh && !p.idle.empty() && p.idle.size() + p.busy >= self->max_per_host()) {
        discard.push_back(std::move(p.idle.front()));
        p.idle.erase(p.idle.begin());
      }
      while (!fresh && !p.idle.empty()) {
        auto c = std::move(p.idle.back());
        p.idle.pop_back();
        if (c->looks_dead()) {
          discard.push_back(std::move(c));
          continue;
        }
        ++p.busy;
        lease.emplace(self, key);
        lease->conn = std::move(c);
        break;
      }
      if (!lease) {
        if (p.idle.size() + p.busy < self->max_per_host()) {
          ++p.busy;
          lease.emplace(self, key);
          open_new = true;
        } else {
          waiter = std::make_shared<Waiter>(self->ex);
          p.waiters.push_back(waiter);
        }
      }
    }
    discard.clear();
    if (lease && !open_new) co_return std::move(*lease);
    if (open_new) {
      const auto deadline = Clock::now() + t.connect;
      beast::tcp_stream s = co_await open_tunnel_or_tcp(self->ex, u, self->proxy, deadline, ctx);
      ++self->opened;
      auto c = std::make_unique<Conn>();
      c->generation = gen;
      if (u.tls()) {
        c->tls.emplace(std::move(s), self->tls_context());
        co_await tls_handshake(*c->tls, u.host, deadline, ctx);
      } else {
        c->tcp.emplace(std::move(s));
      }
      lease->conn = std::move(c);
      co_return std::move(*lease);
    }
    bool woken = false;
    try {
      woken = co_await wait(waiter, pool_deadline);
    } catch (...) {
      std::lock_guard lk(self->mu);
      std::erase(self->pools[key].waiters, waiter);
      throw;
    }
    if (!woken) {
      {
        std::lock_guard lk(self->mu);
        std::erase(self->pools[key].waiters, waiter);
      }
      throw NetError(NetErrorKind::timeout, ctx + ": waiting for a free connection timed out", NetPhase::connect);
    }
  }
}

}  // namespace

struct HttpClient::Impl : ClientCore {};

HttpClient::HttpClient(boost::asio::any_io_executor ex, HttpClientOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
  impl_->opts = std::move(opts);
  impl_->proxy = parse_proxy(impl_->opts.proxy_url);
}

HttpClient::~HttpClient() { close(); }

boost::asio::awaitable<HttpResponse> HttpClient::request(HttpRequest req) {
  std::shared_ptr<ClientCore> self = impl_;
  const Url u = Url::parse(req.url);
  if (u.scheme != "http" && u.scheme != "https") throw std::invalid_argument("unsupported URL scheme: " + mask_url(req.url));
  const Timeouts t = req.timeouts.value_or(self->opts.timeouts);
  const std::string ctx = req.method + " " + mask_url(req.url);

  http::request<http::string_body> r;
  const auto verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) r.method_string(req.method);
  else r.method(verb);
  r.target(u.target);
  r.version(11);
  if (!has_header(req, "Host")) r.set(http::field::host, host_header(u));
  if (!has_header(req, "User-Agent") && !self->opts.user_agent.empty()) r.set(http::field::user_agent, self->opts.user_agent);
  for (const auto& [k, v] : req.headers) {
    if (!req.multipart.empty() && iequals(k, "Content-Type")) continue;
    r.insert(k, v);
  }
  if (!req.multipart.empty()) {
    std::string boundary;
    r.body() = build_multipart(req.multipart, boundary);
    r.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  } else {
    r.body() = std::move(req.body);
  }
  r.prepare_payload();
  const bool head = verb == http::verb::head;

  for (int attempt = 0;; ++attempt) {
    Lease lease = co_await acquire(self, u, t, attempt > 0, ctx);
    Conn& c = *lease.conn;
    http::response_parser<http::string_body> p;
    p.body_limit(kBodyLimit);
    p.header_limit(kHeaderLimit);
    if (head) p.skip(true);
    Outcome o;
    if (c.tls) o = co_await exchange(*c.tls, c, r, p, t);
    else o = co_await exchange(*c.tcp, c, r, p, t);
    if (!o.ec) {
      auto& m = p.get();
      HttpResponse resp;
      resp.status = m.result_int();
      resp.reason = std::string(m.reason());
      for (const auto& f : m) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      resp.body = std::move(m.body());
      if (m.keep_alive() && !p.need_eof()) lease.keep();
      co_return resp;
    }
    // A request that may change state (POST: an order) is never sent twice: the server may
    // have acted on it before the connection dropped.
    const bool idempotent = req.method != "POST" && req.method != "PATCH";
    const bool stale = idempotent && c.reused && !o.got_bytes && attempt == 0 && is_stale_error(o.ec);
    if (!stale) raise(o.ec, NetErrorKind::closed, ctx + ": " + o.phase, o.net_phase);
  }
}

void HttpClient::close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    ++impl_->generation;
    for (auto& [key, p] : impl_->pools) {
      for (auto& c : p.idle) drop.push_back(std::move(c));
      p.idle.clear();
      for (auto& w : p.waiters) waiters.push_back(w);
      p.waiters.clear();
    }
  }
  for (auto& w : waiters) wake(*w);
}

bool HttpClient::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::size_t HttpClient::connections_opened() const { return impl_->opened.load(); }

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

}  // namespace qb::net
