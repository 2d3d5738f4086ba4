// The exchange's answers parsed into typed records.
#include "trading/session/exchange_records.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <cmath>
#include <initializer_list>

namespace qb {

namespace {

// Turns loosely shaped JSON answers into typed records. Small field readers settle what counts as
// missing, and the record parsers build on them, trying alternative key names in a fixed order.
// Orders and positions without a symbol, an id or an amount are rejected, because the caller could
// not act on them; reports and trades accept any object and leave absent values at neutral
// defaults. The parsers keep no state, so they can be called in any order.
std::string up(const Json& o, const char* k) { return text::to_upper(text::trim(json_field_text(o, k))); }

bool word(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return false;
  return json_word_bool(*it).value_or(false);
}

// Accepts only finite whole numbers above zero: 42 passes, while 0, -1, 12.5 and true give
// nothing. The boolean is refused before conversion so that true cannot pass as id 1.
std::optional<int64_t> positive_whole(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  auto v = json_to_double(*it);
  if (!v || !std::isfinite(*v) || *v <= 0 || *v != std::trunc(*v)) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Zero counts as missing, so a later key can still supply the value: triggerPrice 0 with stopPrice
// 65000 gives 65000. Negative numbers are returned as they are.
double first_number(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto v = json_field_finite(o, k); v && *v != 0) return *v;
  return 0;
}

double positive_number(const Json& o, const char* k) {
  auto v = json_field_finite(o, k);
  return v && *v > 0 ? *v : 0.0;
}

}  // namespace

std::optional<ExchangeOrder> exchange_order_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  ExchangeOrder r;
  r.symbol = up(o, "symbol");
  auto id = positive_whole(o, "orderId");
  if (r.symbol.empty() || !id) return std::nullopt;
  r.id = *id;
  r.type = up(o, "type");
  if (r.type.empty()) r.type = up(o, "origType");
  r.side = up(o, "side");
  r.close_position = word(o, "closePosition");
  // An order that closes the whole position can only reduce it, so the flag is implied even when
  // the answer says otherwise.
  r.reduce_only = word(o, "reduceOnly") || r.close_position;
  r.stop_price = first_number(o, {"stopPrice"});
  r.price = first_number(o, {"price"});
  // The quantity is what remains to be filled: 2 ordered with 0.5 executed leaves 1.5. The next
  // line keeps it from going below zero.
  r.qty = std::fabs(first_number(o, {"origQty", "quantity"})) - std::fabs(first_number(o, {"executedQty"}));
  if (r.qty < 0) r.qty = 0;
  r.client_id = text::trim(json_field_text(o, "clientOrderId"));
  return r;
}

std::optional<ExchangeOrder> exchange_algo_order_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  ExchangeOrder r;
  r.algo = true;
  r.symbol = up(o, "symbol");
  std::optional<int64_t> id;
  for (const char* k : {"algoId", "algoID", "orderId"})
    if ((id = positive_whole(o, k))) break;
  if (r.symbol.empty() || !id) return std::nullopt;
  r.id = *id;
  // The order's own type comes before the algo family ("CONDITIONAL").
  for (const char* k : {"orderType", "type", "origType"})
    if (auto t = up(o, k); !t.empty() && t != "CONDITIONAL") {
      r.type = t;
      break;
    }
  // With only the family name or no type at all, the order is treated as a stop.
  if (r.type.empty()) r.type = "STOP_MARKET";
  r.side = up(o, "side");
  r.close_position = word(o, "closePosition");
  // A conditional order without the flag closes only (the bot sends none that opens).
  r.reduce_only = (o.contains("reduceOnly") ? word(o, "reduceOnly") : true) || r.close_position;
  r.stop_price = first_number(o, {"triggerPrice", "stopPrice", "activationPrice"});
  r.price = first_number(o, {"price"});
  // This is the full ordered quantity; unlike for a regular order, no executed part is subtracted.
  r.qty = std::fabs(first_number(o, {"quantity", "origQty"}));
  for (const char* k : {"clientAlgoId", "clientOrderId"})
    if (auto c = text::trim(json_field_text(o, k)); !c.empty()) {
      r.client_id = c;
      break;
    }
  // Zero means the answer names no actual order.
  r.actual_order_id = positive_whole(o, "actualOrderId").value_or(0);
  return r;
}

std::optional<ExchangePosition> exchange_position_of(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  ExchangePosition r;
  r.symbol = up(p, "symbol");
  auto amt = json_field_finite(p, "positionAmt");
  // Entries with a zero amount are dropped here, so a symbol that is flat yields no record; the
  // tolerance also drops rounding dust.
  if (r.symbol.empty() || !amt || std::fabs(*amt) <= 1e-12) return std::nullopt;
  // The sign is kept, so callers that need a size must take the absolute value.
  r.amount = *amt;
  r.entry_price = json_field_finite(p, "entryPrice").value_or(0.0);
  r.mark_price = json_field_finite(p, "markPrice").value_or(0.0);
  r.initial_margin = json_field_finite(p, "initialMargin").value_or(0.0);
  return r;
}

// No field is required: a missing id, quantity or time becomes 0, and a missing text stays empty.
std::optional<OrderReport> order_report_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  OrderReport r;
  r.order_id = positive_whole(o, "orderId").value_or(0);
  r.client_id = text::trim(json_field_text(o, "clientOrderId"));
  r.symbol = up(o, "symbol");
  r.side = up(o, "side");
  r.type = up(o, "type");
  if (r.type.empty()) r.type = up(o, "origType");
  r.status = up(o, "status");
  r.orig_qty = positive_number(o, "origQty");
  r.executed_qty = positive_number(o, "executedQty");
  r.cum_quote = positive_number(o, "cumQuote");
  r.avg_price = order_avg_price(o);
  r.update_ms = positive_whole(o, "updateTime").value_or(0);
  r.reduce_only = word(o, "reduceOnly");
  r.orig_type = up(o, "origType");
  r.time_ms = positive_whole(o, "time").value_or(0);
  r.close_position = word(o, "closePosition");
  // Takes the first positive time in this order, so an answer without "time" falls back to
  // transactTime and then to updateTime.
  for (const char* k : {"time", "transactTime", "updateTime"})
    if (int64_t t = json_field_whole(o, k); t > 0) {
      r.first_time_ms = t;
      break;
    }
  // Falls back to "quantity" when origQty is absent, which orig_qty above does not.
  r.size = std::fabs(json_field_finite(o, "origQty").value_or(json_field_number(o, "quantity")));
  return r;
}

// Uses the reported average when positive, otherwise quote divided by quantity: 130 over 2 gives
// 65. Zero means that no average is known, as for an order without fills.
double order_avg_price(const Json& o) {
  if (!o.is_object()) return 0.0;
  if (double a = positive_number(o, "avgPrice"); a > 0) return a;
  const double q = positive_number(o, "executedQty");
  const double quote = positive_number(o, "cumQuote");
  return q > 0 && quote > 0 ? quote / q : 0.0;
}

std::optional<UserTrade> user_trade_of(const Json& t) {
  if (!t.is_object()) return std::nullopt;
  UserTrade r;
  r.id = json_field_text(t, "id");
  if (r.id.empty()) r.id = json_field_text(t, "tradeId");
  // Assigned only when the field is a finite number; otherwise the record keeps its default order
  // id.
  if (json_field_finite(t, "orderId")) r.order_id = json_field_whole(t, "orderId");
  r.symbol = up(t, "symbol");
  r.side = up(t, "side");
  r.price = json_field_finite(t, "price").value_or(0.0);
  r.qty = json_field_finite(t, "qty").value_or(0.0);
  if (r.qty == 0) r.qty = json_field_finite(t, "quantity").value_or(0.0);
  // The first key present decides, even when its value cannot be read; the result is then 0 and
  // later keys are not tried.
  for (const char* k : {"realizedPnl", "realizedProfit", "pnl"})
    if (t.contains(k)) {
      r.realized_pnl = json_field_finite(t, k).value_or(0.0);
      break;
    }
  r.commission = json_field_finite(t, "commission").value_or(0.0);
  r.commission_asset = json_field_text(t, "commissionAsset");
  r.time_ms = json_field_finite(t, "time") ? json_field_whole(t, "time") : 0;
  // The "id:" prefix keeps real ids apart from composed keys. Without an id, a trade with time
  // 1700, qty 2, price 65 and commission 0.1 USDT gets "1700|2|65|0.1|USDT".
  r.dedupe_key = !r.id.empty() ? "id:" + r.id
                               : json_field_text(t, "time") + "|" + json_field_text(t, "qty") + json_field_text(t, "quantity") +
                                     "|" + json_field_text(t, "price") + "|" + json_field_text(t, "commission") + "|" +
                                     json_field_text(t, "commissionAsset");
  auto qq = json_field_finite(t, "quoteQty");
  if (!qq) qq = json_field_finite(t, "quoteQuantity");
  r.quote_qty = qq.value_or(0.0);
  // The given flags let a caller tell a reported 0 from an absent or unreadable field, which the
  // number alone cannot show.
  r.commission_given = json_field_finite(t, "commission").has_value();
  r.qty_given = json_field_finite(t, "qty") || json_field_finite(t, "quantity");
  r.price_given = json_field_finite(t, "price").has_value();
  return r;
}

// Keeps the order of the answer and skips entries that are not objects; an answer that is no array
// gives an empty list.
std::vector<UserTrade> user_trades_of(const Json& answer) {
  std::vector<UserTrade> out;
  if (!answer.is_array()) return out;
  for (const auto& t : answer)
    if (auto r = user_trade_of(t)) out.push_back(std::move(*r));
  return out;
}

}  // namespace qb
