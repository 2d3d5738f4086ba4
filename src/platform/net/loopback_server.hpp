#pragma once
// Small HTTP + WebSocket server on 127.0.0.1 with a free port, for the loopback fakes of the tests.
// Runs on its own thread with its own io_context, so a test's event loop and the fake never block each other.
// Handlers are called on the server's thread (guard what they share with the test); a handler that
// throws answers 500 with the exception text; without an HTTP handler every request gets 404.
#include "platform/net/http_client.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb::net {

struct ServerRequest {
  std::string method;
  std::string target;  // path plus query
  std::string path;
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  // Query or urlencoded-body parameter (decoded), first match.
  std::optional<std::string> param(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> params() const;  // query then urlencoded body
  // multipart/form-data parts (empty for other bodies)
  std::vector<MultipartPart> multipart() const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close the socket without answering
  bool close_after_response = false;   // answer (keep-alive as asked), then close the socket
};

// A WebSocket session seen from the server side. Methods are thread-safe.
class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;
  virtual void send(const std::string& text) = 0;
  virtual void send_ping(const std::string& payload = {}) = 0;
  virtual void close() = 0;          // close frame
  virtual void drop() = 0;           // drop the TCP connection without a close frame
  virtual bool is_open() const = 0;
  virtual const std::string& target() const = 0;  // path plus query of the upgrade request
  virtual std::optional<std::string> header(const std::string& name) const = 0;  // of the upgrade request
  virtual std::size_t pongs_received() const = 0;
  // Called on the server's thread after each pong received and when the session closes (tests
  // wait on it instead of looking again and again).
  virtual void on_change(std::function<void()> fn) = 0;
};

class LoopbackServer {
 public:
  using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;
  // Called on a new WebSocket session; messages from the client go to on_message.
  using WsOpenHandler = std::function<void(std::shared_ptr<ServerWebSocket>)>;
  using WsMessageHandler = std::function<void(std::shared_ptr<ServerWebSocket>, const std::string&)>;

  LoopbackServer();
  ~LoopbackServer();  // stops the server and joins its thread

  void on_http(HttpHandler h);
  void on_ws_open(WsOpenHandler h);
  void on_ws_message(WsMessageHandler h);
  // When false, WebSocket upgrades are refused with HTTP 503 (to test refused connects).
  void set_accept_websocket(bool accept);
  // CONNECT requests go to the HTTP handler first (method "CONNECT", target "host:port"); a 2xx answer
  // opens a tunnel to that loopback address, anything else is sent back and the connection closed.
  // Tunnels only ever reach 127.0.0.1 / ::1 / localhost.

  void start();  // binds 127.0.0.1:0
  void stop();
  unsigned short port() const;
  std::string http_base() const;  // "http://127.0.0.1:<port>"
  std::string ws_base() const;    // "ws://127.0.0.1:<port>"
  std::size_t connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::net
