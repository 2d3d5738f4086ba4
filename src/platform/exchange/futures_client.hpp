#pragma once
// Client of the exchange's USDⓈ-M futures REST API (plus the few public spot calls the bot uses):
// operations by name with the exchange's own parameter names, HMAC-SHA256 signed requests with
// X-MBX-APIKEY, timestamp corrected by a clock offset, keep-alive connections.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

struct FuturesClientOptions {
  std::string api_key;
  std::string api_secret;
  bool testnet = false;
  std::optional<std::string> tld;               // "com" when unset
  // Base addresses; when unset: QUORVEL_EXCHANGE_REST_URL / QUORVEL_SPOT_REST_URL /
  // QUORVEL_EXCHANGE_WS_URL when set and non-empty, else the exchange's production or testnet hosts.
  std::optional<std::string> futures_base_url;  // e.g. "https://fapi.binance.com"
  std::optional<std::string> spot_base_url;     // e.g. "https://api.binance.com"
  std::optional<std::string> futures_ws_base_url;  // e.g. "wss://fstream.binance.com"
  const Clock* clock = nullptr;                 // wall time for timestamps; the system clock when null
  net::HttpClientOptions http;
};

// One REST operation: where it goes and how it is authenticated.
struct ExchangeOperation {
  enum class Auth { none, api_key, signed_request };
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;    // "/fapi/v1/order", "/api/v3/depth"
  Auth auth = Auth::none;
  bool spot = false;   // spot base address instead of the futures one
  std::vector<std::string> required;  // parameters the operation needs
};

class FuturesClient {
 public:
  FuturesClient(boost::asio::any_io_executor ex, FuturesClientOptions opts);
  ~FuturesClient();
  FuturesClient(const FuturesClient&) = delete;
  FuturesClient& operator=(const FuturesClient&) = delete;

  // ---- operations by name -------------------------------------------------------------------
  // Names: futures_ping, futures_time, futures_exchange_info, futures_klines, futures_create_order,
  // futures_create_order_test, futures_get_order, futures_cancel_order, futures_get_open_orders,
  // futures_cancel_all_open_orders, futures_position_information, futures_account,
  // futures_account_balance, futures_leverage_bracket,
  // futures_mark_price, futures_symbol_ticker, futures_ticker, futures_order_book, futures_open_interest,
  // futures_user_trades, futures_create_algo_order, futures_get_algo_order,
  // futures_cancel_algo_order, futures_open_algo_orders, futures_cancel_all_open_algo_orders,
  // futures_stream_get_listen_key, futures_stream_keepalive, futures_stream_close,
  // ticker_price (spot), get_order_book (spot).
  bool has_operation(std::string_view name) const;
  const ExchangeOperation* find_operation(std::string_view name) const;
  // Signed operations take any parameter; the others take any but recvWindow and timestamp.
  bool operation_accepts(std::string_view name, std::string_view param) const;
  std::vector<std::string> operation_names() const;
  // Changes this client's operation table (other clients are unaffected).
  void add_operation(std::string name, ExchangeOperation op);
  void remove_operation(std::string_view name);

  // Calls an operation with its parameters (a JSON object; null values are left out) and returns
  // the decoded answer. Throws UnknownOperationError, ExchangeArgumentError (a parameter the
  // operation does not take, or a required one missing), ExchangeApiError (an exchange error
  // answer), ExchangeSessionClosed (after close_connection), net::NetError (transport failures).
  boost::asio::awaitable<Json> call(std::string_view name, Json params = Json::object());

  // Generic futures request: {method} {base}/fapi/v{version}/{path}.
  boost::asio::awaitable<Json> futures_request(std::string method, std::string path, bool signed_request,
                                               int version, Json params = Json::object());
  // Any request against the futures or spot base (path from the root, e.g. "/fapi/v2/account").
  boost::asio::awaitable<Json> request(const ExchangeOperation& op, Json params);

  // Named shortcuts of call().
  boost::asio::awaitable<Json> futures_ping() { return call("futures_ping"); }
  boost::asio::awaitable<Json> futures_time() { return call("futures_time"); }
  boost::asio::awaitable<Json> futures_exchange_info() { return call("futures_exchange_info"); }
  boost::asio::awaitable<Json> futures_klines(Json p) { return call("futures_klines", std::move(p)); }
  boost::asio::awaitable<Json> futures_create_order(Json p) { return call("futures_create_order", std::move(p)); }
  boost::asio::awaitable<Json> futures_get_order(Json p) { return call("futures_get_order", std::move(p)); }
  boost::asio::awaitable<Json> futures_cancel_order(Json p) { return call("futures_cancel_order", std::move(p)); }
  boost::asio::awaitable<Json> futures_get_open_orders(Json p = Json::object()) { return call("futures_get_open_orders", std::move(p)); }
  boost::asio::awaitable<Json> futures_position_information(Json p = Json::object()) { return call("futures_position_information", std::move(p)); }
  boost::asio::awaitable<Json> futures_account(Json p = Json::object()) { return call("futures_account", std::move(p)); }
  boost::asio::awaitable<Json> futures_account_balance(Json p = Json::object()) { return call("futures_account_balance", std::move(p)); }
  boost::asio::awaitable<Json> futures_mark_price(Json p = Json::object()) { return call("futures_mark_price", std::move(p)); }
  boost::asio::awaitable<Json> futures_symbol_ticker(Json p = Json::object()) { return call("futures_symbol_ticker", std::move(p)); }
  boost::asio::awaitable<Json> futures_ticker(Json p = Json::object()) { return call("futures_ticker", std::move(p)); }
  boost::asio::awaitable<Json> futures_order_book(Json p) { return call("futures_order_book", std::move(p)); }
  // Server time in epoch milliseconds (futures_time's serverTime).
  boost::asio::awaitable<int64_t> get_server_time_ms();

  // ---- signing and time ---------------------------------------------------------------------
  static std::string hmac_sha256_hex(std::string_view key, std::string_view data);
  std::string sign(std::string_view payload) const;  // HMAC-SHA256 of payload with the secret, hex
  // Added to the local clock for the timestamp of signed requests that carry none.
  void set_timestamp_offset_ms(int64_t offset_ms) { timestamp_offset_ms_ = offset_ms; }
  int64_t timestamp_offset_ms() const { return timestamp_offset_ms_; }
  int64_t now_ms() const;  // local wall clock in epoch milliseconds

  // Parameter text as sent: strings as they are, booleans "true"/"false", integers in decimal,
  // other numbers in plain positional notation (no exponent), arrays and objects as JSON.
  static std::string param_text(const Json& v);

  // ---- configuration and session ------------------------------------------------------------
  const std::string& api_key() const { return opts_.api_key; }
  bool has_credentials() const { return !opts_.api_key.empty() && !opts_.api_secret.empty(); }
  bool testnet() const { return opts_.testnet; }
  const std::string& tld() const { return tld_; }
  const std::string& futures_base_url() const { return futures_base_; }
  const std::string& spot_base_url() const { return spot_base_; }
  const std::string& futures_ws_base_url() const { return futures_ws_base_; }
  static std::string default_futures_base_url(bool testnet, const std::string& tld);
  static std::string default_spot_base_url(bool testnet, const std::string& tld);
  static std::string default_futures_ws_base_url(bool testnet, const std::string& tld);

  // Closes the HTTP session; later calls throw ExchangeSessionClosed.
  void close_connection();
  bool session_closed() const { return closed_; }
  // X-MBX-USED-WEIGHT-1M of the last answer that carried it.
  std::optional<int> last_used_weight_1m() const;
  std::size_t requests_sent() const { return requests_sent_; }
  boost::asio::any_io_executor get_executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  FuturesClientOptions opts_;
  const Clock* clock_;
  std::string tld_;
  std::string futures_base_;
  std::string spot_base_;
  std::string futures_ws_base_;
  std::map<std::string, ExchangeOperation, std::less<>> ops_;
  std::unique_ptr<net::HttpClient> http_;
  std::atomic<int64_t> timestamp_offset_ms_{0};
  bool closed_ = false;
  int last_weight_ = -1;
  std::size_t requests_sent_ = 0;
};

}  // namespace qb
