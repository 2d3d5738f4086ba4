#pragma once
// Small helpers shared by the trading components: request parameters, exchange answers, prices.
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qb::trading_util {

// A cancelled coroutine's error: passed on, never logged as a failure.
inline bool is_aborted(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

inline std::string upper(const Json& o, const char* key) { return text::to_upper(text::trim(json_field_text(o, key))); }

// Plain decimal text: no exponent, no trailing zeros.
inline std::string plain(double q) {
  std::string s = text::fmt_fixed(q, 12);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s.empty() || s == "-0" ? "0" : s;
}

// Filters of one symbol from symbol_info (0 where missing).
struct Grid {
  double tick = 0, step = 0, min_qty = 0;
  int price_precision = 0;
  int qty_precision = -1;
};
inline Grid grid_of(const Json& cfg, const std::string& symbol) {
  Grid g;
  const Json* si = cfg_find(cfg, "symbol_info");
  if (!si || !si->is_object()) return g;
  auto it = si->find(symbol);
  if (it == si->end() || !it->is_object()) return g;
  const Json& i = *it;
  g.tick = json_field_number(i, "tickSize");
  g.step = json_field_number(i, "stepSize");
  if (!(g.step > 0)) g.step = json_field_number(i, "marketStepSize");
  g.min_qty = json_field_number(i, "minQty");
  g.price_precision = static_cast<int>(json_field_number(i, "pricePrecision"));
  if (auto q = json_field_finite(i, "quantityPrecision"); q && *q >= 0 && *q == std::trunc(*q)) g.qty_precision = static_cast<int>(*q);
  return g;
}

// Request parameters from name, value pairs (no braced lists: coroutines on g++ 12 reject them).
inline void kv_put(Json&) {}
template <class V, class... Rest>
void kv_put(Json& p, const char* k, V&& v, Rest&&... rest) {
  p[k] = std::forward<V>(v);
  kv_put(p, std::forward<Rest>(rest)...);
}
template <class... A>
Json kv(A&&... a) {
  Json p = Json::object();
  kv_put(p, std::forward<A>(a)...);
  return p;
}

inline std::chrono::system_clock::time_point from_ms(int64_t ms) {
  return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}};
}
inline int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// {"symbol": symbol}: the parameters of a per-symbol exchange read.
inline Json symbol_params(const std::string& symbol) {
  Json p = Json::object();
  p["symbol"] = symbol;
  return p;
}

// The first list of an answer: a list itself, else the first non-empty of "orders", "data", "rows".
inline Json unwrap_list(const Json& ans) {
  if (ans.is_array()) return ans;
  if (ans.is_object())
    for (const char* k : {"orders", "data", "rows"}) {
      auto it = ans.find(k);
      if (it != ans.end() && it->is_array() && !it->empty()) return *it;
    }
  return Json::array();
}

}  // namespace qb::trading_util
