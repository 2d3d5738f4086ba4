#pragma once
// Async HTTP/1.1 client: TLS (system CA store, SNI), keep-alive pool per host, per-request
// time-outs, redirects never followed, multipart bodies, HTTP CONNECT proxy.
// "http://" bases go in the clear (loopback fakes), "https://" use TLS.
// Use it from coroutines on the loop whose executor it was given. A cancelled request ends with
// operation_aborted (its connection is dropped). An idle pooled connection the server already closed
// is discarded before use; a reused connection that fails before any response byte is retried once
// on a new connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qb::net {

struct Url {
  std::string scheme;  // "http", "https", "ws", "wss"
  std::string host;
  std::string port;    // always filled ("80", "443", ...)
  std::string target;  // path plus query, at least "/"
  std::string userinfo;  // "user:password" or empty
  bool tls() const { return scheme == "https" || scheme == "wss"; }
  static Url parse(const std::string& text);  // throws std::invalid_argument
  std::string origin() const;  // scheme://host:port
};

// Percent-encodes a query component (RFC 3986 unreserved kept).
std::string url_encode(const std::string& s);
// "a=1&b=x%20y" in the given order.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);
// Percent-decodes; with form_plus, '+' is a space (application/x-www-form-urlencoded).
std::string url_decode(const std::string& s, bool form_plus = false);
// Masks the password of a proxy URL ("http://user:***@host:port"), any "/bot<token>" path part
// ("/bot***"), a user-data stream's listen key ("/ws/***", "/private/ws/***") and the values of
// "signature" and "listenKey" query parameters.
std::string mask_url(const std::string& url);

// Refuses a base address that would carry keys or signed requests in clear text: "http://" and
// "ws://" only for a loopback host (127.0.0.1, ::1, localhost); any other host needs "https://" or
// "wss://". `setting` names where the address came from (QUORVEL_EXCHANGE_REST_URL, ...).
// Throws std::invalid_argument with a message that names the setting and the masked address.
void check_base_url(const std::string& url, const std::string& setting);

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds read{30'000};   // whole response after the request was written
  std::chrono::milliseconds pool{10'000};   // waiting for a free pooled connection
};

struct MultipartPart {
  std::string name;
  std::string value;                  // field value or file bytes
  std::optional<std::string> filename;  // set for file parts
  std::string content_type;           // for file parts, e.g. "image/png"
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when non-empty, the body is multipart/form-data
  std::optional<Timeouts> timeouts;      // overrides the client's defaults
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

enum class NetErrorKind { connect, timeout, tls, closed, protocol, proxy };

// Where a request was when it failed: opening the connection (resolve, connect, proxy, TLS,
// waiting for a pooled connection), writing the request, or waiting for the answer after the
// whole request was written (the server may have acted on it).
enum class NetPhase { connect, send, receive };

// A transport failure (no HTTP response). The message never holds a URL's secrets.
// Kind connect only ever comes from the connect phase.
class NetError : public std::runtime_error {
 public:
  NetError(NetErrorKind kind, const std::string& what, NetPhase phase = NetPhase::receive)
      : std::runtime_error(what), kind_(kind), phase_(phase) {}
  NetErrorKind kind() const { return kind_; }
  NetPhase phase() const { return phase_; }
  bool is_timeout() const { return kind_ == NetErrorKind::timeout; }
  // The request never reached the server whole: failed before it was completely written.
  bool not_sent() const { return phase_ != NetPhase::receive; }

 private:
  NetErrorKind kind_;
  NetPhase phase_;
};

struct HttpClientOptions {
  Timeouts timeouts;
  std::size_t max_connections_per_host = 8;
  std::optional<std::string> proxy_url;  // "http://[user:pass@]host:port"
  std::string user_agent = "QuorvelBot";
  std::optional<std::string> extra_ca_pem;  // one more trusted CA (PEM), besides the system store
};

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor ex, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request; an HTTP error status is a normal response, transport failures throw NetError.
  boost::asio::awaitable<HttpResponse> request(HttpRequest req);
  // Drops every pooled connection; later requests open new ones.
  void close();
  bool closed() const;
  // Number of TCP connections opened so far (for keep-alive tests and diagnostics).
  std::size_t connections_opened() const;
  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qb::net
