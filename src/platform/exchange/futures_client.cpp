#include "platform/exchange/futures_client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qb {

namespace {

using Auth = ExchangeOperation::Auth;

std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The base address in force; an address that would go in clear text to another host is refused.
std::string pick_base(const std::optional<std::string>& opt, const char* option_name, const char* env_name,
                      std::string fallback) {
  std::string base = fallback;
  std::string setting = "default base address";
  if (opt && !opt->empty()) {
    base = strip_slash(*opt);
    setting = option_name;
  } else if (std::string env = env_nonempty(env_name); !env.empty()) {
    base = strip_slash(env);
    setting = env_name;
  }
  net::check_base_url(base, setting);
  return base;
}

std::map<std::string, ExchangeOperation, std::less<>> default_operations() {
  auto fut = [](std::string method, std::string path, Auth auth, std::vector<std::string> req = {}) {
    return ExchangeOperation{std::move(method), std::move(path), auth, false, std::move(req)};
  };
  auto spot = [](std::string method, std::string path, std::vector<std::string> req = {}) {
    return ExchangeOperation{std::move(method), std::move(path), Auth::none, true, std::move(req)};
  };
  const Auth S = Auth::signed_request, N = Auth::none, K = Auth::api_key;
  return {
      {"futures_ping", fut("GET", "/fapi/v1/ping", N)},
      {"futures_time", fut("GET", "/fapi/v1/time", N)},
      {"futures_exchange_info", fut("GET", "/fapi/v1/exchangeInfo", N)},
      {"futures_klines", fut("GET", "/fapi/v1/klines", N, {"symbol", "interval"})},
      {"futures_mark_price", fut("GET", "/fapi/v1/premiumIndex", N)},
      {"futures_symbol_ticker", fut("GET", "/fapi/v1/ticker/price", N)},
      {"futures_ticker", fut("GET", "/fapi/v1/ticker/24hr", N)},
      {"futures_order_book", fut("GET", "/fapi/v1/depth", N, {"symbol"})},
      {"futures_open_interest", fut("GET", "/fapi/v1/openInterest", N, {"symbol"})},
      {"futures_create_order", fut("POST", "/fapi/v1/order", S, {"symbol", "side", "type"})},
      {"futures_create_order_test", fut("POST", "/fapi/v1/order/test", S, {"symbol", "side", "type"})},
      {"futures_get_order", fut("GET", "/fapi/v1/order", S, {"symbol"})},
      {"futures_cancel_order", fut("DELETE", "/fapi/v1/order", S, {"symbol"})},
      {"futures_get_open_orders", fut("GET", "/fapi/v1/openOrders", S)},
      {"futures_get_all_orders", fut("GET", "/fapi/v1/allOrders", S, {"symbol"})},
      {"futures_cancel_all_open_orders", fut("DELETE", "/fapi/v1/allOpenOrders", S, {"symbol"})},
      {"futures_position_information", fut("GET", "/fapi/v2/positionRisk", S)},
      {"futures_account", fut("GET", "/fapi/v2/account", S)},
      {"futures_account_balance", fut("GET", "/fapi/v2/balance", S)},
      {"futures_leverage_bracket", fut("GET", "/fapi/v1/leverageBracket", S)},
      {"futures_user_trades", fut("GET", "/fapi/v1/userTrades", S, {"symbol"})},
      {"futures_create_algo_order", fut("POST", "/fapi/v1/algoOrder", S, {"algoType", "symbol", "side", "type"})},
      {"futures_get_algo_order", fut("GET", "/fapi/v1/algoOrder", S)},
      {"futures_cancel_algo_order", fut("DELETE", "/fapi/v1/algoOrder", S)},
      {"futures_open_algo_orders", fut("GET", "/fapi/v1/openAlgoOrders", S)},
      {"futures_cancel_all_open_algo_orders", fut("DELETE", "/fapi/v1/algoOpenOrders", S, {"symbol"})},
      {"futures_stream_get_listen_key", fut("POST", "/fapi/v1/listenKey", K)},
      {"futures_stream_keepalive", fut("PUT", "/fapi/v1/listenKey", K)},
      {"futures_stream_close", fut("DELETE", "/fapi/v1/listenKey", K)},
      {"ticker_price", spot("GET", "/api/v3/ticker/price")},
      {"get_order_book", spot("GET", "/api/v3/depth", {"symbol"})},
  };
}

std::optional<double> parse_retry_after(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  try {
    std::size_t used = 0;
    double d = std::stod(*v, &used);
    if (used == 0 || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

ExchangeApiError error_from_answer(const net::HttpResponse& resp) {
  auto retry_after = parse_retry_after(resp.header("Retry-After"));
  std::optional<int> code;
  std::string msg;
  if (auto j = try_parse_json(resp.body)) {
    if (j->is_object() && j->contains("code") && (*j)["code"].is_number_integer()) {
      code = checked_int<int>((*j)["code"]);
      if (code && j->contains("msg") && (*j)["msg"].is_string()) msg = (*j)["msg"].get<std::string>();
    }
  }
  if (!code) {
    if (resp.status == 429) {
      code = -1003;
      msg = "Too many requests";
    } else if (resp.status == 418) {
      code = -1003;
      msg = "Too many requests; IP banned";
    } else {
      msg = fmt::format("HTTP {}: {}", resp.status, resp.body.substr(0, 200));
    }
  }
  return ExchangeApiError(msg, code, resp.status, retry_after);
}

}  // namespace

ExchangeApiError::ExchangeApiError(std::string message_, std::optional<int> code_, int status_code_,
                                   std::optional<double> retry_after_sec_)
    : std::runtime_error(fmt::format("APIError(code={}): {}", code_.value_or(0), message_)),
      code(code_),
      message(std::move(message_)),
      status_code(status_code_),
      retry_after_sec(retry_after_sec_) {}

FuturesClient::FuturesClient(boost::asio::any_io_executor ex, FuturesClientOptions opts)
    : ex_(ex), opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &system_clock()) {
  tld_ = (opts_.tld && !opts_.tld->empty()) ? *opts_.tld : std::string("com");
  futures_base_ = pick_base(opts_.futures_base_url, "futures_base_url", "QUORVEL_EXCHANGE_REST_URL",
                            default_futures_base_url(opts_.testnet, tld_));
  spot_base_ = pick_base(opts_.spot_base_url, "spot_base_url", "QUORVEL_SPOT_REST_URL",
                         default_spot_base_url(opts_.testnet, tld_));
  futures_ws_base_ = pick_base(opts_.futures_ws_base_url, "futures_ws_base_url", "QUORVEL_EXCHANGE_WS_URL",
                               default_futures_ws_base_url(opts_.testnet, tld_));
  ops_ = default_operations();
  http_ = std::make_unique<net::HttpClient>(ex_, opts_.http);
}

FuturesClient::~FuturesClient() = default;

std::string FuturesClient::default_futures_base_url(bool testnet, const std::string& tld) {
  return testnet ? "https://testnet.binancefuture.com" : "https://fapi.binance." + tld;
}
std::string FuturesClient::default_spot_base_url(bool testnet, const std::string& tld) {
  return testnet ? "https://testnet.binance.vision" : "https://api.binance." + tld;
}
std::string FuturesClient::default_futures_ws_base_url(bool testnet, const std::string& tld) {
  return testnet ? "wss://fstream.binancefuture.com" : "wss://fstream.binance." + tld;
}

bool FuturesClient::has_operation(std::string_view name) const { return ops_.find(name) != ops_.end(); }

const ExchangeOperation* FuturesClient::find_operation(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

bool FuturesClient::operation_accepts(std::string_view name, std::string_view param) const {
  const ExchangeOperation* op = find_operation(name);
  if (!op) return false;
  if (op->auth == Auth::signed_request) return true;
  return param != "recvWindow" && param != "timestamp";
}

std::vector<std::string> FuturesClient::operation_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : ops_) out.push_back(k);
  return out;
}

void FuturesClient::add_operation(std::string name, ExchangeOperation op) { ops_[std::move(name)] = std::move(op); }

void FuturesClient::remove_operation(std::string_view name) {
  auto it = ops_.find(name);
  if (it != ops_.end()) ops_.erase(it);
}

std::string FuturesClient::hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 0x0f]);
  }
  return s;
}

std::string FuturesClient::sign(std::string_view payload) const { return hmac_sha256_hex(opts_.api_secret, payload); }

int64_t FuturesClient::now_ms() const { return clock_->now_ms(); }

std::string FuturesClient::param_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return v.dump();
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
    return fmt::format("{}", d);
  }
  if (v.is_null()) return "";
  return v.dump();
}

boost::asio::awaitable<Json> FuturesClient::call(std::string_view name, Json params) {
  const ExchangeOperation* op = find_operation(name);
  if (!op) throw UnknownOperationError(fmt::format("REST client has no operation '{}'", name));
  if (params.is_null()) params = Json::object();
  if (!params.is_object()) throw ExchangeArgumentError(fmt::format("{}() takes keyword arguments only", name));
  for (const auto& [k, v] : params.items()) {
    if (!operation_accepts(name, k))
      throw ExchangeArgumentError(fmt::format("{}() got an unexpected keyword argument '{}'", name, k));
  }
  for (const auto& r : op->required) {
    if (!params.contains(r) || params[r].is_null())
      throw ExchangeArgumentError(fmt::format("{}() missing required argument: '{}'", name, r));
  }
  ExchangeOperation copy = *op;  // the table may change while the request is in flight
  co_return co_await request(copy, std::move(params));
}

boost::asio::awaitable<Json> FuturesClient::futures_request(std::string method, std::string path, bool signed_request,
                                                            int version, Json params) {
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  ExchangeOperation op{std::move(method), fmt::format("/fapi/v{}/{}", version, path),
                       signed_request ? Auth::signed_request : Auth::none, false, {}};
  if (params.is_null()) params = Json::object();
  co_return co_await request(op, std::move(params));
}

boost::asio::awaitable<int64_t> FuturesClient::get_server_time_ms() {
  Json j = co_await call("futures_time");
  if (j.is_object() && j.contains("serverTime") && j["serverTime"].is_number())
    if (auto ms = checked_int<int64_t>(j["serverTime"])) co_return *ms;
  throw ExchangeApiError("Unexpected server time payload: " + j.dump());
}

boost::asio::awaitable<Json> FuturesClient::request(const ExchangeOperation& op, Json params) {
  if (closed_) throw ExchangeSessionClosed();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) {
      if (v.is_null()) continue;
      pairs.emplace_back(k, param_text(v));
    }
  }
  std::string query;
  if (op.auth == Auth::signed_request) {
    bool has_ts = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "timestamp"; });
    if (!has_ts) pairs.emplace_back("timestamp", std::to_string(now_ms() + timestamp_offset_ms_.load()));
    query = net::build_query(pairs);
    query += "&signature=" + sign(query);
  } else {
    query = net::build_query(pairs);
  }

  net::HttpRequest req;
  req.method = op.method;
  const std::string& base = op.spot ? spot_base_ : futures_base_;
  req.url = base + op.path;
  if (op.method == "POST" || op.method == "PUT") {
    req.body = query;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (!query.empty()) {
    req.url += "?" + query;
  }
  if (op.auth != Auth::none && !opts_.api_key.empty()) req.headers.emplace_back("X-MBX-APIKEY", opts_.api_key);

  net::HttpResponse resp = co_await http_->request(std::move(req));
  ++requests_sent_;
  if (auto w = resp.header("X-MBX-USED-WEIGHT-1M")) {
    try {
      last_weight_ = std::stoi(*w);
    } catch (...) {
    }
  }
  if (resp.status >= 400) throw error_from_answer(resp);
  if (resp.body.empty()) co_return Json::object();
  if (auto j = try_parse_json(resp.body)) co_return std::move(*j);
  throw ExchangeApiError("Invalid JSON answer from the exchange: " + resp.body.substr(0, 200), std::nullopt,
                         resp.status);
}

void FuturesClient::close_connection() {
  closed_ = true;
  if (http_) http_->close();
}

std::optional<int> FuturesClient::last_used_weight_1m() const {
  if (last_weight_ < 0) return std::nullopt;
  return last_weight_;
}

}  // namespace qb
