#pragma once
// Internals shared by the HTTP client, the WebSocket client and the loopback server (not a public header).
#include "platform/net/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kBodyLimit = 64u * 1024u * 1024u;
inline constexpr std::uint32_t kHeaderLimit = 1024u * 1024u;

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string s);
std::string base64_encode(std::string_view in);
bool is_ip_literal(const std::string& host);
bool is_loopback_host(const std::string& host);
// "host" or "[v6]" plus ":port" when the port is not the scheme's default.
std::string host_header(const Url& u);
std::string host_port(const std::string& host, const std::string& port);  // brackets IPv6

// Client TLS context: system CA store, peer verification, optional extra CA.
std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::string>& extra_ca_pem);

// Throws the NetError matching ec (kind by error and phase, else `fallback`); rethrows
// operation_aborted as a system_error so that cancelled tasks end with it.
[[noreturn]] void raise(const error_code& ec, NetErrorKind fallback, const std::string& context,
                        NetPhase phase = NetPhase::connect);
// Refused and unreachable errors are "connect" (or "proxy") only in the connect phase; once the
// connection was open they mean it was lost ("closed").
NetErrorKind classify(const error_code& ec, NetErrorKind fallback, NetPhase phase = NetPhase::connect);

std::chrono::milliseconds remaining(Clock::time_point deadline);

// Opens a TCP connection to host:port within the deadline.
asio::awaitable<beast::tcp_stream> open_tcp(asio::any_io_executor ex, std::string host, std::string port,
                                           Clock::time_point deadline, std::string context);
// Asks an HTTP proxy (already connected on `s`) for a tunnel to host:port.
asio::awaitable<void> proxy_connect(beast::tcp_stream& s, const Url& proxy, const std::string& host,
                                    const std::string& port, Clock::time_point deadline, std::string context);
// Opens TCP to the target (or through the proxy when given).
asio::awaitable<beast::tcp_stream> open_tunnel_or_tcp(asio::any_io_executor ex, const Url& target,
                                                     const std::optional<Url>& proxy, Clock::time_point deadline,
                                                     const std::string& context);
// SNI + host name verification + handshake.
asio::awaitable<void> tls_handshake(ssl::stream<beast::tcp_stream>& s, const std::string& host,
                                    Clock::time_point deadline, const std::string& context);

std::optional<Url> parse_proxy(const std::optional<std::string>& proxy_url);

// A one-shot wake-up for a waiting coroutine (single event loop).
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool woken = false;
};
void wake(Waiter& w);
// true when woken, false when the deadline passed; a cancelled wait throws operation_aborted.
asio::awaitable<bool> wait(std::shared_ptr<Waiter> w, Clock::time_point deadline);

}  // namespace qb::net::detail
