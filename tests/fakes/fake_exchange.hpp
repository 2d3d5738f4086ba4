#pragma once
// Fake USDⓈ-M futures exchange on 127.0.0.1 for the tests: verifies signatures and the timestamp
// window like the exchange, keeps a small account (balance, positions, regular and algo orders),
// fills MARKET orders at a settable price, serves exchangeInfo and klines from fixtures
// (tests/data/exchange/), answers X-MBX-USED-WEIGHT-1M and can be scripted per endpoint.
// Its WebSocket side serves the combined market stream and the user-data stream keyed by listen
// key, with scripted faults (refused connects, close frames, silence, raw frames, bursts).
// The server runs on its own thread; every method here is thread-safe.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/net/loopback_server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::fakes {

// A scripted answer that replaces the normal handling of matching requests.
struct ScriptedReply {
  int status = 400;
  std::optional<int> code;                  // {"code":code,"msg":msg} when set (and body empty)
  std::string msg;
  std::string body;                         // raw body (wins over code/msg when non-empty)
  std::optional<std::string> retry_after;   // Retry-After header
  std::chrono::milliseconds delay{0};       // wait before answering
  bool drop = false;                        // close the connection without an answer
  bool pass_through = false;                // after the delay, answer normally (or, with drop, handle
                                            // the request and then drop the answer)
  std::string only_with_param;              // applies only to requests carrying this parameter

  static ScriptedReply error(int code, std::string msg, int status = 400);
  static ScriptedReply rate_limit(std::optional<std::string> retry_after = std::nullopt,
                                  bool with_body_code = false, int status = 429);
  static ScriptedReply delayed(std::chrono::milliseconds d);  // normal answer after a delay
  static ScriptedReply dropped();
  // Handled as usual (an order is placed), then the connection is dropped after `d` without the
  // answer: a lost answer as the client sees it.
  static ScriptedReply answer_lost(std::chrono::milliseconds d = std::chrono::milliseconds(0));
  // Handled as usual (an order is placed, a MARKET order filled), then answered after `d` with
  // the error: an answer whose outcome is unknown (-1007, a 5xx) as the client sees it.
  static ScriptedReply handled_then_error(int code, std::string msg, int status = 400,
                                          std::chrono::milliseconds d = std::chrono::milliseconds(0));
  // The same reply, limited to requests that carry `param` ("orderId": an order query by id, not
  // by client id).
  ScriptedReply when_param(std::string param) const;
};

// One kline of the combined market stream ("<symbol>@kline_1m"), in the exchange's field names.
struct FakeKline {
  std::string symbol = "BTCUSDT";
  int64_t open_time_ms = 0;                 // t (T = t + 59999)
  bool closed = true;                       // x
  double open = 100.0, high = 101.0, low = 99.0, close = 100.5, volume = 10.0;
  int64_t trades = 42;                      // n
  std::optional<int64_t> event_time_ms;     // E; the fake's clock when unset
  bool with_symbol = true;                  // k.s present (the consumer falls back to the event's s)
};

// What the next WebSocket connection of one kind gets, in order: frames sent right after it
// opened, then a close frame or a dropped connection (neither: it stays open and silent).
struct WsScript {
  std::vector<std::string> frames;
  bool close_after = false;
  bool drop_after = false;
};

// One WebSocket connection as the fake saw it.
struct WsConnectionInfo {
  bool user = false;
  std::string target;                 // path plus query of the upgrade request
  std::vector<std::string> streams;   // market: the subscribed stream names as written in the URL
  std::string listen_key;             // user: the key in the URL
  bool key_valid = false;             // user: the key was the account's active key when it connected
  bool open = false;
};

// One request as the fake saw it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // query then body, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  bool signed_request = false;   // carried a signature
  bool signature_ok = false;
  int64_t server_time_ms = 0;    // fake's clock when it arrived
  std::optional<std::string> param(const std::string& name) const;
  bool has_param(const std::string& name) const { return param(name).has_value(); }
};

struct FakeExchangeOptions {
  std::string api_key = "fake-api-key-0123456789";
  std::string api_secret = "fake-api-secret-9876543210";
  const Clock* clock = nullptr;          // the fake's wall clock (system clock when null)
  std::filesystem::path data_dir;        // fixtures; tests/data/exchange when empty
  double usdt_balance = 10000.0;
  double commission_rate = 0.0004;       // taker fee on fills, paid in USDT
};

class FakeExchange {
 public:
  explicit FakeExchange(FakeExchangeOptions opts = {});
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  void start();  // binds 127.0.0.1 on a free port
  void stop();
  std::string http_base() const;  // "http://127.0.0.1:<port>": futures and spot REST base
  std::string ws_base() const;    // "ws://127.0.0.1:<port>"
  net::LoopbackServer& server();
  const std::string& api_key() const { return opts_.api_key; }
  const std::string& api_secret() const { return opts_.api_secret; }
  // Sets QUORVEL_EXCHANGE_REST_URL, QUORVEL_SPOT_REST_URL, BINANCE_API_KEY, BINANCE_API_SECRET.
  void install_env() const;

  // ---- time -----------------------------------------------------------------------------------
  // The fake's server time is its clock plus this offset.
  void set_server_time_offset_ms(int64_t offset_ms);
  int64_t server_time_ms() const;

  // ---- market data ----------------------------------------------------------------------------
  void set_price(const std::string& symbol, double price);  // last and mark price, MARKET fills
  std::optional<double> price(const std::string& symbol) const;
  void set_exchange_info(Json info);
  Json exchange_info() const;
  // Kline rows as the exchange sends them ([openTime, "o", "h", "l", "c", "v", closeTime, ...]).
  void set_klines(const std::string& symbol, const std::string& interval, Json rows);
  // Deterministic rows: `count` bars of `interval` from `start_ms`, a gentle wave around base_price.
  static Json generate_klines(const std::string& interval, int64_t start_ms, int count, double base_price);
  // Row `i` of generate_klines(interval, start_ms, count, base_price) (the same for every count > i).
  static Json generated_kline(const std::string& interval, int64_t start_ms, int64_t i, double base_price);
  // Serves what set_klines(symbol, interval, generate_klines(...)) would, making the rows of each
  // request when it comes (long histories of many symbols without holding them).
  void set_generated_klines(const std::string& symbol, const std::string& interval, int64_t start_ms, int count,
                            double base_price);
  static int64_t interval_ms(const std::string& interval);  // "1m" -> 60000; 0 when unknown
  void set_ticker_24h(const std::string& symbol, Json ticker);  // overrides the computed 24h ticker

  // ---- account ----------------------------------------------------------------------------------
  void set_balance(const std::string& asset, double wallet_balance);
  double balance(const std::string& asset) const;
  // Signed amount (negative for short) and entry price.
  void set_position(const std::string& symbol, double amount, double entry_price);
  double position_amount(const std::string& symbol) const;
  Json positions() const;  // positionRisk entries of symbols with a position

  // Orders by id (regular orders: orderId; algo orders: algoId).
  std::optional<Json> order(int64_t order_id) const;
  std::optional<Json> order_by_client_id(const std::string& client_order_id) const;
  std::vector<Json> orders() const;
  std::optional<Json> algo_order(int64_t algo_id) const;
  std::optional<Json> algo_order_by_client_id(const std::string& client_algo_id) const;
  std::vector<Json> algo_orders() const;
  std::vector<Json> user_trades() const;
  // Fills an open regular order (whole remaining quantity, or `qty`) at `price`; status FILLED or
  // PARTIALLY_FILLED; updates the position and the trades. Returns the order after the fill.
  std::optional<Json> fill_order(int64_t order_id, double price, std::optional<double> qty = std::nullopt);
  // A MARKET order placed by someone else (the exchange's site), filled at once at the price;
  // reduce-only ones never exceed the position. nullopt when it cannot be placed.
  std::optional<Json> place_market_order(const std::string& symbol, const std::string& side, double qty,
                                         bool reduce_only = false, const std::string& client_order_id = {});
  // A person's resting order placed on the exchange's site (a LIMIT, or a STOP_MARKET /
  // TAKE_PROFIT_MARKET / STOP / TAKE_PROFIT as an algo order), left open: a test checks that the
  // bot never touches it. Regular orders return their orderId, algo orders their algoId; the
  // client id defaults to one of the site's own ("web_…"). nullopt for an unknown symbol.
  std::optional<int64_t> place_person_order(const std::string& symbol, const std::string& side, const std::string& type,
                                            double qty, double price, bool reduce_only = false,
                                            const std::string& client_id = {});
  // Every order the bot could have touched that is still as the person left it: open, never
  // changed. False names the first order that was cancelled, filled or changed (in `why`).
  bool person_orders_untouched(std::string* why = nullptr) const;
  // Sets an order's status (NEW, PARTIALLY_FILLED, FILLED, CANCELED, EXPIRED) without a fill.
  bool set_order_status(int64_t order_id, const std::string& status);
  bool set_algo_status(int64_t algo_id, const std::string& status);
  // Triggers an algo order: places its MARKET/LIMIT child and (for market types) fills it at
  // `price`. Returns the child order.
  std::optional<Json> trigger_algo_order(int64_t algo_id, double price);
  // Triggers an algo order as the exchange does and returns its user-data events in the
  // exchange's order: ALGO_UPDATE TRIGGERING; ALGO_UPDATE TRIGGERED whose "ai" is the id of the
  // new order; ORDER_TRADE_UPDATE NEW and TRADE of that new order ("o" MARKET, "ot" the
  // conditional type, a client id of the exchange's choosing); ALGO_UPDATE FINISHED (the algo
  // order ends FINISHED). Empty when the order cannot trigger.
  std::vector<Json> trigger_algo_order_events(int64_t algo_id, double price);
  // The same events in the order the exchange mostly delivers them: the new order's NEW and
  // TRADE first, then the three ALGO_UPDATEs (TRIGGERING, TRIGGERED, FINISHED).
  std::vector<Json> trigger_algo_order_events_fill_first(int64_t algo_id, double price);
  // Asset the commission of later fills is booked in (same amount; default "USDT").
  void set_commission_asset(const std::string& asset);
  // When false, MARKET orders stay NEW until fill_order (default: filled at once).
  void set_fill_market_orders(bool on);
  // When on, a client id of any earlier order or algo order (filled, cancelled or expired too) is
  // refused with -4116 (default: only the ids of open orders).
  void set_reject_used_client_ids(bool on);

  // ---- scripting --------------------------------------------------------------------------------
  // The next `times` requests to `path` (any method when `method` is empty) get `reply`.
  // Scripts of one path are used in the order they were added.
  void script(const std::string& path, ScriptedReply reply, int times = 1, const std::string& method = {});
  void clear_scripts();
  void set_open_interest(const std::string& symbol, double open_interest);  // GET /fapi/v1/openInterest
  // The spot market's own book of a symbol ({bids, asks}); without one the spot book mirrors the price.
  void set_spot_book(const std::string& symbol, Json book);
  // Requests carry the exchange's endpoint weights; past 2400 in one minute the answer is 429.
  void set_used_weight_1m(int weight);  // value of X-MBX-USED-WEIGHT-1M from now on (it keeps counting)
  // Extra route, consulted before the built-in handling (later suites add endpoints here).
  using Route = std::function<net::ServerResponse(const net::ServerRequest&, FakeExchange&)>;
  void add_route(const std::string& method, const std::string& path, Route route);

  // ---- REST outage --------------------------------------------------------------------------------
  // While on, every REST path answers HTTP 503 (the request is seen, nothing is handled); the
  // WebSocket streams keep delivering. `for_ms` > 0 ends it by itself after that long on the
  // fake's clock; 0 keeps it until set_rest_outage(false).
  void set_rest_outage(bool on, std::chrono::milliseconds for_ms = std::chrono::milliseconds(0));
  // The same outage starts right after the next MARKET order that is not reduce-only has been
  // accepted (that order's own answer still goes out).
  void rest_outage_after_next_entry(std::chrono::milliseconds for_ms = std::chrono::milliseconds(0));
  bool rest_outage_active() const;

  // ---- user-data stream key ------------------------------------------------------------------------
  // POST /fapi/v1/listenKey returns the active key (a new one when there is none) and extends it
  // for 60 minutes on the fake's clock; PUT extends it, or answers -1125 when there is no active
  // key (expired, closed, or a different key given); DELETE closes it.
  std::string listen_key() const;                  // the active key; empty when none
  std::vector<std::string> listen_keys_issued() const;
  // Ends the active key now; with `notify` its open user connections get listenKeyExpired.
  void expire_listen_key(bool notify = true);

  // ---- WebSocket streams ----------------------------------------------------------------------------
  // Combined market stream: ws_base() + "/market/stream?streams=a@kline_1m/b@kline_1m" (also
  // "/stream?streams="); user-data stream: ws_base() + "/private/ws/<listenKey>" (also "/ws/<key>").
  // A user connection with a key that is not active is closed at once.
  std::vector<WsConnectionInfo> ws_connections() const;
  std::size_t market_connection_count() const;  // opened so far
  std::size_t user_connection_count() const;
  // Refuses WebSocket upgrades (HTTP 503) while on.
  void set_refuse_ws(bool refuse);
  // The next connection of that kind gets `script`; scripts queue up, one per connection.
  void script_market_ws(WsScript script);
  void script_user_ws(WsScript script);
  // Sends to the open market connections subscribed to the kline's stream; returns how many.
  std::size_t send_kline(const FakeKline& k);
  std::size_t send_market_text(const std::string& text);  // every open market connection
  // Sends to the open user connections of the active key; returns how many.
  std::size_t send_user_event(const Json& event);
  std::size_t send_user_text(const std::string& text);
  // Close frame to (or TCP drop of) every open connection of that kind.
  void close_ws(bool user);
  void drop_ws(bool user);

  // Frames and events in the exchange's layout. `fields` are merged over the defaults of the body
  // (o, or, a), so a test sets only what it cares about. `event_ms` is E (and T).
  // {"stream":"btcusdt@kline_1m","data":{"e":"kline","E":..,"s":..,"k":{..}}}
  std::string kline_frame(const FakeKline& k) const;
  static std::string kline_frame(const FakeKline& k, int64_t event_ms);
  static Json order_trade_update_event(const Json& fields, int64_t event_ms);
  static Json algo_update_event(const Json& fields, int64_t event_ms);
  static Json conditional_order_trigger_reject_event(const Json& fields, int64_t event_ms);
  static Json account_update_event(const Json& fields, int64_t event_ms);
  static Json listen_key_expired_event(const std::string& listen_key, int64_t event_ms);
  // ORDER_TRADE_UPDATE of a stored regular order as it is now (x TRADE after a fill).
  std::optional<Json> order_update_of(int64_t order_id) const;
  // ALGO_UPDATE of a stored algo order as it is now.
  std::optional<Json> algo_update_of(int64_t algo_id) const;

  // ---- what was seen ------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path, const std::string& method = {}) const;
  std::size_t count(const std::string& path, const std::string& method = {}) const;
  void clear_requests();

  // JSON error body the way the exchange writes it.
  static net::ServerResponse error_response(int code, const std::string& msg, int status = 400);
  static net::ServerResponse json_response(const Json& body, int status = 200);

 private:
  struct State;
  net::ServerResponse handle(const net::ServerRequest& req);
  void on_ws_open(const std::shared_ptr<net::ServerWebSocket>& ws);
  std::size_t send_to(bool user, const std::string& text, const std::string& stream);
  FakeExchangeOptions opts_;
  std::unique_ptr<State> st_;
  std::unique_ptr<net::LoopbackServer> server_;
};

}  // namespace qb::fakes
