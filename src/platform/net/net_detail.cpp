#include "platform/net/net_detail.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace qb::net::detail {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string to_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base64_encode(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_loopback_host(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::string host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string host_header(const Url& u) {
  const bool dflt = ((u.scheme == "http" || u.scheme == "ws") && u.port == "80") ||
                    ((u.scheme == "https" || u.scheme == "wss") && u.port == "443");
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return dflt ? h : h + ":" + u.port;
}

namespace {

std::shared_ptr<ssl::context> new_tls_context(const std::optional<std::string>& extra_ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  if (extra_ca_pem && !extra_ca_pem->empty()) {
    error_code ec;
    ctx->add_certificate_authority(asio::buffer(*extra_ca_pem), ec);
    if (ec) throw NetError(NetErrorKind::tls, "cannot load the extra CA certificate: " + ec.message(), NetPhase::connect);
  }
  return ctx;
}

}  // namespace

// Loading the system store is slow, so contexts are shared (an SSL_CTX serves many threads).
std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::string>& extra_ca_pem) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;  // by extra CA ("" = none)
  const std::string key = extra_ca_pem.value_or("");
  std::lock_guard lk(mu);
  auto& ctx = cache[key];
  if (!ctx) ctx = new_tls_context(extra_ca_pem);
  return ctx;
}

NetErrorKind classify(const error_code& ec, NetErrorKind fallback, NetPhase phase) {
  namespace e = asio::error;
  if (ec == beast::error::timeout || ec == e::timed_out) return NetErrorKind::timeout;
  if (ec == asio::ssl::error::stream_truncated) return NetErrorKind::closed;
  if (ec.category() == e::get_ssl_category()) return NetErrorKind::tls;
  if (ec == e::eof || ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted ||
      ec == e::not_connected || ec == e::bad_descriptor || ec == e::shut_down || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return NetErrorKind::closed;
  if (ec == e::connection_refused || ec == e::host_unreachable || ec == e::network_unreachable ||
      ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::address_in_use) {
    if (phase != NetPhase::connect) return NetErrorKind::closed;
    return fallback == NetErrorKind::proxy ? NetErrorKind::proxy : NetErrorKind::connect;
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return NetErrorKind::protocol;
  return fallback;
}

void raise(const error_code& ec, NetErrorKind fallback, const std::string& context, NetPhase phase) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  const auto kind = classify(ec, fallback, phase);
  if (kind == NetErrorKind::timeout) throw NetError(kind, context + " timed out", phase);
  throw NetError(kind, context + " failed: " + ec.message(), phase);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

asio::awaitable<beast::tcp_stream> open_tcp(asio::any_io_executor ex, std::string host, std::string port,
                                           Clock::time_point deadline, std::string context) {
  const NetErrorKind fallback = NetErrorKind::connect;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoul(port)));
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto fired = std::make_shared<bool>(false);
    timer->async_wait([resolver, fired](const error_code& e) {
      if (!e) {
        *fired = true;
        resolver->cancel();
      }
    });
    ec = {};
    auto results = co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
    if (*fired) throw NetError(NetErrorKind::timeout, context + ": name resolution timed out", NetPhase::connect);
    if (ec) raise(ec, fallback, context + ": name resolution");
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  beast::tcp_stream s(ex);
  s.expires_at(deadline);
  ec = {};
  co_await s.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  s.expires_never();
  if (ec) raise(ec, fallback, context + ": connect");
  s.socket().set_option(tcp::no_delay(true), ec);
  co_return s;
}

asio::awaitable<void> proxy_connect(beast::tcp_stream& s, const Url& proxy, const std::string& host,
                                    const std::string& port, Clock::time_point deadline, std::string context) {
  http::request<http::empty_body> req{http::verb::connect, host_port(host, port), 11};
  req.set(http::field::host, host_port(host, port));
  if (!proxy.userinfo.empty()) {
    auto colon = proxy.userinfo.find(':');
    std::string user = url_decode(proxy.userinfo.substr(0, colon));
    std::string pass = colon == std::string::npos ? std::string() : url_decode(proxy.userinfo.substr(colon + 1));
    req.set(http::field::proxy_authorization, "Basic " + base64_encode(user + ":" + pass));
  }
  error_code ec;
  s.expires_at(deadline);
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    s.expires_never();
    raise(ec, NetErrorKind::proxy, context + ": proxy CONNECT");
  }
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a tunnel answer has no body
  co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
  s.expires_never();
  if (ec) raise(ec, NetErrorKind::proxy, context + ": proxy CONNECT");
  const int status = p.get().result_int();
  if (status / 100 != 2)
    throw NetError(NetErrorKind::proxy, context + ": proxy refused the tunnel (HTTP " + std::to_string(status) + ")",
                   NetPhase::connect);
}

asio::awaitable<beast::tcp_stream> open_tunnel_or_tcp(asio::any_io_executor ex, const Url& target,
                                                     const std::optional<Url>& proxy, Clock::time_point deadline,
                                                     const std::string& context) {
  if (!proxy) co_return co_await open_tcp(ex, target.host, target.port, deadline, context);
  std::optional<beast::tcp_stream> s;
  try {
    s.emplace(co_await open_tcp(ex, proxy->host, proxy->port, deadline, context + ": proxy"));
  } catch (const NetError& e) {
    throw NetError(e.is_timeout() ? NetErrorKind::timeout : NetErrorKind::proxy, e.what(), NetPhase::connect);
  }
  co_await proxy_connect(*s, *proxy, target.host, target.port, deadline, context);
  co_return std::move(*s);
}

asio::awaitable<void> tls_handshake(ssl::stream<beast::tcp_stream>& s, const std::string& host,
                                    Clock::time_point deadline, const std::string& context) {
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
    throw NetError(NetErrorKind::tls, context + ": cannot set the TLS server name", NetPhase::connect);
  s.set_verify_mode(ssl::verify_peer);
  s.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(s).expires_at(deadline);
  error_code ec;
  co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(s).expires_never();
  if (ec) raise(ec, NetErrorKind::tls, context + ": TLS handshake");
}

std::optional<Url> parse_proxy(const std::optional<std::string>& proxy_url) {
  if (!proxy_url || proxy_url->empty()) return std::nullopt;
  Url u = Url::parse(*proxy_url);
  if (u.scheme != "http") throw std::invalid_argument("unsupported proxy scheme: " + mask_url(*proxy_url));
  return u;
}

void wake(Waiter& w) {
  w.woken = true;
  w.timer.cancel();
}

asio::awaitable<bool> wait(std::shared_ptr<Waiter> w, Clock::time_point deadline) {
  if (w->woken) co_return true;
  w->timer.expires_at(deadline);
  error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (w->woken) co_return true;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return false;
}

}  // namespace qb::net::detail
