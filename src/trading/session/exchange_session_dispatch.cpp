// The REST call dispatcher: every exchange call of the order manager goes through it.
#include "platform/base/text.hpp"
#include "platform/net/http_client.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <map>
#include <vector>

namespace qb {

namespace {

// Runs an exchange operation given by name and recovers from the failures it knows. resolve() maps
// the name to a client operation, an alias or a raw endpoint, and _rest_call_by_name() then loops
// over attempts. examine() turns a caught exception into a Failure, whose flags and text pick the
// first recovery rule that fits; the rule adjusts the call or waits and tries again, or it ends
// the call. A refused conditional order passes through the same dispatcher again as an algo order,
// built by _build_algo_order_payload().
const std::map<std::string, std::vector<std::string>>& alias_table() {
  // The aliases are tried in the order listed. The algo names that list only themselves gain
  // nothing here and fall through to raw_table() when the client lacks them.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"futures_user_trades",
       {"futures_account_trades", "futures_my_trades", "futures_get_account_trades", "futures_user_trades"}},
      {"futures_get_open_orders", {"futures_get_open_orders", "futures_open_orders"}},
      {"futures_position_information", {"futures_position_information", "futures_get_position_information"}},
      {"futures_klines", {"futures_klines", "futures_get_klines"}},
      {"futures_mark_price", {"futures_mark_price", "futures_premium_index"}},
      {"futures_create_algo_order", {"futures_create_algo_order", "futures_new_algo_order"}},
      {"futures_get_algo_order", {"futures_get_algo_order", "futures_query_algo_order"}},
      {"futures_cancel_algo_order", {"futures_cancel_algo_order"}},
      {"futures_open_algo_orders", {"futures_open_algo_orders"}},
      {"futures_cancel_all_open_algo_orders", {"futures_cancel_all_open_algo_orders"}},
  };
  return t;
}

struct RawEndpoint {
  const char* method;
  const char* path;  // below /fapi/v1/
};

// The last resort of resolve(), for algo operations the client does not offer. The path algoOrder
// appears three times and is told apart by the HTTP method alone.
const std::map<std::string, RawEndpoint>& raw_table() {
  static const std::map<std::string, RawEndpoint> t = {
      {"futures_create_algo_order", {"POST", "algoOrder"}},
      {"futures_get_algo_order", {"GET", "algoOrder"}},
      {"futures_cancel_algo_order", {"DELETE", "algoOrder"}},
      {"futures_open_algo_orders", {"GET", "openAlgoOrders"}},
      {"futures_cancel_all_open_algo_orders", {"DELETE", "algoOpenOrders"}},
  };
  return t;
}

// raw decides how the call is made: name_used is an operation to call when it is false and only a
// label for log lines when it is true.
struct Resolved {
  bool found = false;
  bool raw = false;
  std::string name_used;  // operation name, or "RAW:{path}"
  RawEndpoint endpoint{};
};

// Looks for the name itself first, then its aliases, then a raw endpoint. With a client that has
// only futures_get_klines, asking for futures_klines gives name_used=futures_get_klines and
// raw=false. tried, when given, collects the aliases for the error message.
Resolved resolve(const FuturesClient& c, const std::string& name, std::vector<std::string>* tried) {
  Resolved r;
  if (c.has_operation(name)) {
    r.found = true;
    r.name_used = name;
    return r;
  }
  if (auto it = alias_table().find(name); it != alias_table().end()) {
    for (const auto& alias : it->second) {
      if (tried) tried->push_back(alias);
      if (c.has_operation(alias)) {
        r.found = true;
        r.name_used = alias;
        return r;
      }
    }
  }
  if (auto it = raw_table().find(name); it != raw_table().end()) {
    r.found = true;
    r.raw = true;
    r.endpoint = it->second;
    r.name_used = std::string("RAW:") + it->second.path;
  }
  return r;
}

bool accepts(const FuturesClient& c, const Resolved& r, std::string_view param) {
  if (r.raw) return true;
  return c.operation_accepts(r.name_used, param);
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string value_text(const Json& v) {
  if (v.is_null()) return {};
  return FuturesClient::param_text(v);
}

// What the recovery rules look at in a failed call.
struct Failure {
  std::exception_ptr error;
  std::string text;
  bool api = false;
  int code = 0;
  int status = 0;
  bool argument = false;
  bool connect = false;          // the connection could not be made: nothing was sent
  bool outcome_unknown = false;  // sent, but the answer is missing or says the outcome is unknown
  bool cancelled = false;
};

// Rethrows the exception to sort it by type. The handler for std::exception must stay behind the
// one for system_error, which derives from it and would otherwise lose its cancelled flag.
Failure examine(std::exception_ptr e) {
  Failure f;
  f.error = e;
  try {
    std::rethrow_exception(e);
  } catch (const ExchangeApiError& x) {
    f.api = true;
    f.code = x.code_or_zero();
    f.status = x.status_code;
    f.text = x.what();
    // A 503, for example, may come after the exchange has acted on the request, so it counts as
    // unknown rather than refused.
    f.outcome_unknown = x.status_code >= 500 || f.code == -1007;
  } catch (const ExchangeArgumentError& x) {
    f.argument = true;
    f.text = x.what();
  } catch (const net::NetError& x) {
    f.connect = x.kind() == net::NetErrorKind::connect && x.not_sent();
    f.outcome_unknown = !x.not_sent();
    f.text = x.what();
  } catch (const boost::system::system_error& x) {
    f.cancelled = x.code() == boost::asio::error::operation_aborted;
    f.text = x.what();
  } catch (const std::exception& x) {
    f.text = x.what();
  } catch (...) {
  }
  return f;
}

bool refused_param(const Failure& f, const char* param) {
  // An argument error counts against whichever parameter is asked about, without a look at its
  // text: recvWindow is dropped first, and timestamp only if the next attempt fails the same way.
  if (f.argument) return true;
  return contains(f.text, param) && (contains(f.text, "unexpected keyword") || contains(f.text, "not a valid parameter"));
}

}  // namespace

bool ExchangeSession::outcome_unknown(std::exception_ptr error) { return error && examine(error).outcome_unknown; }

const std::set<std::string>& ExchangeSession::conditional_order_types() {
  static const std::set<std::string> t = {"STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                                          "TRAILING_STOP_MARKET"};
  return t;
}

Json ExchangeSession::_build_algo_order_payload(const Json& order_params) {
  Json p = order_params.is_object() ? order_params : Json::object();
  std::string cid;
  if (p.contains("newClientOrderId")) {
    cid = value_text(p["newClientOrderId"]);
    p.erase("newClientOrderId");
    if (cid.empty() && p.contains("clientOrderId")) {
      cid = value_text(p["clientOrderId"]);
      p.erase("clientOrderId");
    }
  } else if (p.contains("clientOrderId")) {
    cid = value_text(p["clientOrderId"]);
    p.erase("clientOrderId");
  }
  // At most 36 characters are kept; a longer id is cut, so a later lookup must use this value and
  // not the caller's.
  if (!cid.empty()) p["clientAlgoId"] = cid.substr(0, 36);
  p["algoType"] = "CONDITIONAL";
  if (p.contains("stopPrice") && !p.contains("triggerPrice")) {
    p["triggerPrice"] = p["stopPrice"];
    p.erase("stopPrice");
  }
  std::string wt = p.contains("workingType") ? text::to_upper(value_text(p["workingType"])) : std::string();
  // Any other value, and a missing one, becomes CONTRACT_PRICE; mark_price in lower case is
  // accepted as MARK_PRICE.
  p["workingType"] = (wt == "MARK_PRICE" || wt == "CONTRACT_PRICE") ? wt : std::string("CONTRACT_PRICE");
  // Flags are sent as text, here in upper case and for reduceOnly in lower case. The string yes
  // becomes TRUE, while an unknown word such as on becomes FALSE.
  if (p.contains("priceProtect")) {
    const Json& v = p["priceProtect"];
    bool on = v.is_boolean() ? v.get<bool>() : [&] {
      std::string t = text::to_upper(value_text(v));
      return t == "1" || t == "YES" || t == "TRUE";
    }();
    p["priceProtect"] = on ? "TRUE" : "FALSE";
  }
  if (p.contains("reduceOnly")) {
    const Json& v = p["reduceOnly"];
    bool on = v.is_boolean() ? v.get<bool>() : [&] {
      std::string t = text::to_lower(value_text(v));
      return t == "1" || t == "yes" || t == "true";
    }();
    p["reduceOnly"] = on ? "true" : "false";
  }
  for (const char* k : {"price", "timeInForce", "newOrderRespType"}) p.erase(k);
  return p;
}

boost::asio::awaitable<Json> ExchangeSession::_rest_call_by_name(std::string name, Json params) {
  // Preparation.
  if (params.is_null()) params = Json::object();
  if (params.is_object()) {
    // Collected first and erased afterwards, since erasing during the loop would invalidate its
    // iterator. This also strips the __internal_algo_fallback mark that rule 1 sets on its nested
    // call.
    std::vector<std::string> internal;
    for (const auto& [k, v] : params.items())
      if (k.rfind("__internal_", 0) == 0) internal.push_back(k);
    for (const auto& k : internal) params.erase(k);
  }
  // Told once per call, ahead of the client lookup and outside the retry loop, so repeats are not
  // announced again and a cancel that then fails has still been announced. A std::exception from
  // the callback is logged and does not stop the cancel.
  if (deps_.cancel_sent && name.rfind("futures_cancel_", 0) == 0) {
    try {
      deps_.cancel_sent(name, params);
    } catch (const std::exception& e) {
      logger->warn("cancel note of {}: {}", name, e.what());
    }
  }
  std::shared_ptr<FuturesClient> c = co_await _ensure_client();
  std::vector<std::string> tried;
  Resolved op = resolve(*c, name, &tried);
  if (!op.found) {
    std::string list = name;
    for (const auto& t : tried) list += ", " + t;
    throw UnknownOperationError(fmt::format("REST client has no method for '{}' (tried: {})", name, list));
  }
  if (params.is_object() && accepts(*c, op, "recvWindow") && !params.contains("recvWindow"))
    params["recvWindow"] = settings.default_recv_window_ms;

  auto warn = [this](const std::string& line) {
    try {
      logger->warn("{}", line);
    } catch (...) {
    }
  };

  // The last four flags let their rules retry once per call, so the loop is bounded: four single
  // retries and two for the rate limit make at most seven attempts. Nested calls count for
  // themselves.
  bool algo_used = false, recv_dropped = false, ts_dropped = false, session_rebuilt = false, time_resynced = false;
  int rate_retries = 0;
  const bool creates_order = name == "futures_create_order" || name == "futures_create_order_test";

  for (;;) {
    // One attempt.
    std::exception_ptr error;
    {
      boost::asio::awaitable<Json> attempt;
      if (op.raw) {
        Json p = params;
        // Stamped on a copy, so each retry gets a fresh time unless params already carries a
        // timestamp.
        if (!p.contains("timestamp")) p["timestamp"] = _now_ts_ms() + _timestamp_offset_ms;
        attempt = c->futures_request(op.endpoint.method, op.endpoint.path, true, 1, std::move(p));
      } else {
        attempt = c->call(op.name_used, params);
      }
      // co_await is not allowed in a catch handler, so the exception is only stored here and the
      // recovery runs after the handler has ended. The nested calls below follow the same pattern.
      try {
        Json answer = co_await std::move(attempt);
        co_return answer;
      } catch (...) {
        error = std::current_exception();
      }
    }
    Failure f = examine(error);

    // 1. Conditional order refused on the order endpoint: re-send as an algo order, once.
    if (!algo_used && f.api && f.code == -4120 && creates_order && params.is_object() && params.contains("type") &&
        conditional_order_types().count(text::to_upper(value_text(params["type"])))) {
      algo_used = true;
      Json payload = _build_algo_order_payload(params);
      // Read before the payload is moved away. This is the id after shortening, the one to compare
      // with the open list.
      const std::string client_algo_id = payload.contains("clientAlgoId") ? value_text(payload["clientAlgoId"]) : "";
      const Json symbol = payload.value("symbol", Json());
      payload["__internal_algo_fallback"] = true;
      bool nested_ok = false;
      Json nested_answer;
      std::exception_ptr nested_error;
      {
        // The nested call has its own recovery rules and retry counts. Its name is not one of the
        // two behind creates_order, so it cannot enter this rule again.
        auto nested = _rest_call_by_name("futures_create_algo_order", std::move(payload));
        try {
          nested_answer = co_await std::move(nested);
          nested_ok = true;
        } catch (...) {
          nested_error = std::current_exception();
        }
      }
      if (nested_ok) co_return nested_answer;
      const Failure nf = examine(nested_error);
      if (nf.cancelled) std::rethrow_exception(nested_error);
      // The algo request may have been placed though its answer was lost: look it up by its
      // clientAlgoId among the open algo orders. Without an id or a lookup the outcome stays unknown.
      if (nf.outcome_unknown && !client_algo_id.empty()) {
        Json open;
        std::exception_ptr lookup_error;
        {
          Json query = Json::object();
          if (!symbol.is_null()) query["symbol"] = symbol;
          auto lookup = _rest_call_by_name("futures_open_algo_orders", std::move(query));
          try {
            open = co_await std::move(lookup);
          } catch (...) {
            lookup_error = std::current_exception();
          }
        }
        // Only a cancelled lookup replaces the nested error. After any other lookup failure, or
        // without a match, the nested error is thrown at the end, and outcome_unknown() still
        // answers true for it.
        if (lookup_error && examine(lookup_error).cancelled) std::rethrow_exception(lookup_error);
        if (open.is_array()) {
          for (const auto& o : open) {
            if (o.is_object() && o.contains("clientAlgoId") && value_text(o["clientAlgoId"]) == client_algo_id) {
              warn(fmt::format("[REST] algo order answer lost ({}) → found open by clientAlgoId {}", nf.text,
                               client_algo_id));
              co_return o;
            }
          }
        }
      }
      // Each endpoint's own answer is logged; the caller gets the algo endpoint's, the one that
      // decided the order (a rate limit to back off on, "would immediately trigger" to move on).
      warn(fmt::format("[REST] {} refused on the order endpoint ({}) → algo order endpoint: {}", op.name_used, f.text,
                       nf.text));
      std::rethrow_exception(nested_error);
    }
    // 2. recvWindow refused.
    if (!recv_dropped && params.is_object() && params.contains("recvWindow") && refused_param(f, "recvWindow")) {
      warn(fmt::format("[REST] method '{}' does not accept recvWindow → drop and retry once…", op.name_used));
      params.erase("recvWindow");
      recv_dropped = true;
      continue;
    }
    // 3. timestamp refused.
    if (!ts_dropped && params.is_object() && params.contains("timestamp") && refused_param(f, "timestamp")) {
      warn(fmt::format("[REST] method '{}' does not accept timestamp → drop and retry once…", op.name_used));
      params.erase("timestamp");
      ts_dropped = true;
      continue;
    }
    // 4. Closed session (or a connection that could not be made): rebuild the client once.
    if (contains(f.text, "Session is closed") || contains(f.text, "ClientConnectorError") || f.connect) {
      if (session_rebuilt) std::rethrow_exception(error);
      warn("[REST] session closed → re-init and retry once…");
      // Without this reset _ensure_client() would hand back the same cached client. It also
      // measures the server time for the one it obtains.
      _rest_client.reset();
      c = co_await _ensure_client();
      op = resolve(*c, name, nullptr);
      if (!op.found) throw UnknownOperationError(fmt::format("REST client has no method '{}' after re-init", name));
      session_rebuilt = true;
      if (params.is_object() && params.contains("recvWindow") && !accepts(*c, op, "recvWindow")) {
        params.erase("recvWindow");
        recv_dropped = true;
      }
      continue;
    }
    // 5. Clock error: resynchronise once.
    if (f.api && (f.code == -1021 || contains(f.text, "ahead of the server's time") ||
                  contains(f.text, "Timestamp for this request was"))) {
      if (time_resynced) std::rethrow_exception(error);
      warn("[REST] -1021 → sync time and retry once…");
      co_await _sync_server_time(c, true);  // the clock stepped: take the new measurement whole
      co_await clock().sleep(std::chrono::milliseconds(150));
      // Replaces the timestamp that was refused. With a local time of 1000000 and an offset of
      // -2500 it becomes 997500; an offset of 0 leaves params as they are.
      if (params.is_object() && accepts(*c, op, "timestamp") && _timestamp_offset_ms != 0)
        params["timestamp"] = _now_ts_ms() + _timestamp_offset_ms;
      time_resynced = true;
      continue;
    }
    // 6. Rate limit: two retries after 0.25 s and 1.0 s.
    if (f.api && (f.code == -429 || f.code == 429 || f.status == 429)) {
      // The third rate-limited attempt gives up, after waits of 250 ms and 1000 ms. Other rules
      // may run in between without resetting this count.
      if (rate_retries >= 2) std::rethrow_exception(error);
      const double delay = rate_retries == 0 ? 0.25 : 1.0;
      warn(fmt::format("[REST] rate limit (-429) → sleep {:.2f}s and retry…", delay));
      co_await clock().sleep(std::chrono::milliseconds(static_cast<int>(delay * 1000)));
      ++rate_retries;
      continue;
    }
    // 7. Anything else reaches the caller unchanged.
    std::rethrow_exception(error);
  }
}

// A caller cannot tell a swallowed failure from a null answer, so this suits calls where both mean
// the same.
boost::asio::awaitable<Json> ExchangeSession::_rest_call_quiet(std::string name, Json p) {
  try {
    co_return co_await _rest_call_by_name(std::move(name), std::move(p));
  } catch (const boost::system::system_error& e) {
    // Cancellation must go on to the caller, or a cancelled task would carry on with a null
    // answer; other system errors fall through to that null.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return Json();
}

}  // namespace qb
