// Protective orders of a fresh position: the stop-loss as a conditional algo order, the
// take-profit as a reduce-only LIMIT order or a conditional algo order.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/protection/protection_manager.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

namespace {

// Null, unreadable, infinite and NaN values all come back as none, so callers can chain value_or
// and never carry a NaN into the price arithmetic.
std::optional<double> num_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto d = json_to_double(v);
  if (d && std::isfinite(*d)) return d;
  return std::nullopt;
}

// The whole trimmed text has to be a number: "1.5" passes, "1.5x" and blank text give none. strtod
// also accepts "inf" and "nan", which the finite check turns away.
std::optional<double> parse_num(const std::string& s) {
  const std::string t = text::trim(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int tick_decimals(double tick) {
  std::string s = text::fmt_fixed(tick, 12);
  while (!s.empty() && s.back() == '0') s.pop_back();
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

// Plain decimal text: no exponent, no trailing zeros or point.
std::string qty_text(double q) {
  // Twelve decimals hide binary noise: 0.1 + 0.2 comes out as 0.3 and not as 0.30000000000000004.
  std::string s = text::fmt_fixed(q, 12);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative value strips down to "-0", which is written as a plain zero.
  return s.empty() || s == "-0" ? "0" : s;
}

// Tries the keys in the order given. A missing, unreadable, zero or negative value moves on to the
// next key, so a returned id is above 0.
std::optional<int64_t> positive_id(const Json& ans, std::initializer_list<const char*> keys) {
  if (!ans.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = ans.find(k);
    if (it == ans.end()) continue;
    if (auto v = json_to_int(*it); v && *v > 0) return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

std::optional<int64_t> algo_id_of(const Json& ans) { return positive_id(ans, {"orderId", "algoId"}); }

// FILLED and PARTIALLY_FILLED are not in this list, so a take-profit that has already filled
// counts as existing and is not placed a second time.
bool dead_status(const std::string& st) {
  return st == "EXPIRED" || st == "CANCELED" || st == "CANCELLED" || st == "REJECTED";
}

// A non-object, a missing key, a null and an unconvertible value all read as the empty string, so
// callers compare the result without further checks. The key is tested before o[k] because
// indexing a const object needs it to exist.
std::string field(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || o[k].is_null()) return {};
  return json_to_string(o[k]).value_or("");
}

bool contains(const std::string& s, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

std::string pos_side(bool buy) { return buy ? "LONG" : "SHORT"; }
std::string hedge_text(bool hedge, bool buy) { return hedge ? pos_side(buy) : "-"; }
std::string id_text(std::optional<int64_t> id) { return id ? std::to_string(*id) : "None"; }
std::string price_or_dash(std::optional<double> p, double tick, const std::string& dir, int decimals) {
  return p ? text::fmt_fixed(adjust_price(*p, tick, dir), decimals) : "-";
}
std::string stop_dir(bool buy) { return buy ? "floor" : "ceil"; }
std::string target_dir(bool buy) { return buy ? "ceil" : "floor"; }
std::string closing_side(bool buy) { return buy ? "SELL" : "BUY"; }

Json params2(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  Json p = Json::object();
  p[k1] = v1;
  // A null second key leaves that parameter out, which is how the open-orders call sends the
  // symbol alone.
  if (k2) p[k2] = v2;
  return p;
}

Json limit_payload(const std::string& symbol, const std::string& close_side, const std::string& price,
                   const std::string& qty, const std::string& cid, bool hedge, bool buy) {
  Json p = {{"symbol", symbol},  {"side", close_side},  {"type", "LIMIT"},        {"price", price},
            {"quantity", qty},   {"timeInForce", "GTC"}, {"reduceOnly", true},     {"newClientOrderId", cid}};
  // positionSide names the position being closed, not the order's direction: closing a long sends
  // SELL together with LONG.
  if (hedge) p["positionSide"] = pos_side(buy);
  return p;
}

// The three message tests search for lower-case fragments, so the caller has to lower-case the
// exchange's text first.
bool immediate_trigger_msg(const std::string& m) {
  return contains(m, {"immediately trigger", "trigger immediately", "would immediately trigger"});
}
bool trigger_price_msg(const std::string& m) { return contains(m, {"trigger price", "stop price", "activation price"}); }
// Code -1013 needs only "price" or "filter" in the text. Under another code the text must mention
// a price and also say it is invalid, too high or too low.
bool price_rejection(int c, const std::string& m) {
  return (c == -1013 && contains(m, {"price", "filter"})) ||
         (contains(m, {"price"}) && contains(m, {"invalid", "not valid", "too high", "too low"}));
}

}  // namespace

ProtectionManager::ProtectionManager(Deps deps, Settings settings_in)
    : settings(std::move(settings_in)), deps_(std::move(deps)), logger(deps_.logger) {}

// algoStatus is read first and status only when that is empty. An order with neither is not live.
bool ProtectionManager::_algo_order_is_live(const Json& order) {
  std::string st = field(order, "algoStatus");
  if (st.empty()) st = field(order, "status");
  // NEW is the only status of a conditional order still waiting for its trigger; TRIGGERING,
  // TRIGGERED and FINISHED ones have already fired.
  return text::to_upper(text::trim(st)) == "NEW";
}

// Inputs shared by the stop and the take-profit of one position. qty is the starting quantity,
// which each placement reduces in its own copy; nudge is the number of ticks per price correction
// and nudge_limit how many corrections are allowed. It is filled by position in
// _place_tp_sl_orders, so the field order matters.
struct ProtectiveCtx {
  std::string symbol, close_side, working_type;
  bool buy = true, hedge = false;
  double tick = 0, step = 0, qty = 0;
  int decimals = 0;
  int64_t nudge = 0, nudge_limit = 2;
};

// The trigger is written with x.decimals, which is never fewer than the tick needs, so formatting
// cannot push a rounded trigger off the tick grid.
Json algo_payload(const ProtectiveCtx& x, const std::string& type, double trigger, const std::string& qty,
                  const std::string& cid) {
  Json p = {{"symbol", x.symbol},
            {"side", x.close_side},
            {"type", type},
            {"algoType", "CONDITIONAL"},
            {"triggerPrice", text::fmt_fixed(trigger, x.decimals)},
            {"quantity", qty},
            {"reduceOnly", "true"},
            {"workingType", x.working_type},
            {"priceProtect", "TRUE"},
            {"clientAlgoId", cid}};
  if (x.hedge) p["positionSide"] = pos_side(x.buy);
  return p;
}

// Algo procedure: reuse a live order under the client id, else create (with the fall-backs).
boost::asio::awaitable<std::optional<int64_t>> ProtectionManager::_place_protective_algo(const ProtectiveCtx& x,
                                                                                  std::string kind, std::string cid,
                                                                                  std::string type, double trigger,
                                                                                  bool* reduced, std::string* used_cid) {
  // x, reduced and used_cid belong to the caller and are used across suspensions, so they must
  // stay alive until this coroutine has finished. The caller awaits it directly with locals of its
  // own frame.
  const std::string& symbol = x.symbol;
  const bool buy = x.buy;
  const double tick = x.tick, step = x.step;
  const std::string sl_dir = stop_dir(buy);
  const std::string tp_dir = target_dir(buy);
  try {
    std::optional<Json> found;
    // A failed lookup is not fatal: the open-order list is tried next, then creation. If the order
    // did exist after all, the create answers -4116 and the lookup after it finds the order.
    try {
      Json a = co_await session()._rest_call_by_name("futures_get_algo_order", params2("symbol", symbol, "clientAlgoId", cid));
      if (a.is_object() && text::trim(field(a, "clientAlgoId")) == cid) found = a;
    } catch (const std::exception&) {
    }
    // The list is read only when the direct lookup gave nothing. An order found there but no
    // longer live skips the list and leads to a new client id.
    if (!found) {
      try {
        Json lst = co_await session()._rest_call_by_name("futures_open_algo_orders", params2("symbol", symbol, nullptr, {}));
        if (lst.is_object() && lst.contains("orders")) lst = lst["orders"];
        if (lst.is_array())
          for (const auto& o : lst)
            if (text::trim(field(o, "clientAlgoId")) == cid && _algo_order_is_live(o)) {
              found = o;
              break;
            }
      } catch (const std::exception&) {
      }
    }
    if (found && _algo_order_is_live(*found)) {
      const auto id = algo_id_of(*found);
      *used_cid = cid;
      co_return id;
    }
    // Its order under this id has fired or ended: the id is never sent again.
    if (found) {
      const std::string fresh = _fresh_protective_cid(symbol, kind == "SL" ? "S" : "T");
      logger->info("[{}] {} algo under cid={} is no longer live: placing it under cid={}", symbol, kind, cid, fresh);
      cid = fresh;
    }
  } catch (const std::exception&) {
  }
  // From here on the rounding follows the kind of order, since a stop and a target lie on opposite
  // sides of the market.
  std::string dir = tp_dir;
  if (kind == "SL") dir = sl_dir;
  double q = x.qty;
  // Price nudges and resends have separate budgets. Quantity cuts have no counter; they end when
  // the step grid allows no smaller positive quantity.
  int64_t nudges = 0;
  int resends = 0;
  // Each pass rebuilds the payload from the current trigger, quantity and client id, so a
  // correction below only has to change one of these and continue.
  for (;;) {
    trigger = adjust_price(trigger, tick, dir);
    Json p = algo_payload(x, type, trigger, qty_text(q), cid);
    try {
      Json ans = co_await session()._rest_call_by_name("futures_create_algo_order", p);
      const auto id = algo_id_of(ans);
      // used_cid is written only together with an id, so after a failed placement the caller's
      // field stays empty.
      if (id) *used_cid = cid;
      co_return id;
    } catch (const ExchangeApiError& e) {
      // -4116: the client id is taken, so an earlier send of this order did arrive.
      if (ExchangeSession::outcome_unknown(std::current_exception()) || e.code_or_zero() == -4116) {
        logger->warn("[{}] {} algo create: outcome unknown ({}) | cid={}", symbol, kind, e.what(), cid);
      } else {
        const int c = e.code_or_zero();
        logger->warn("[{}] {} algo create failed (code={}): {} | cid={}", symbol, kind, c, e.message, cid);
        // The quantity is scaled by 0.9 on the step grid, for example from 10 to 9 with a step of
        // 1. Once the result is 0 or equals the old quantity, another send would change nothing
        // and the placement ends without an order.
        if (c == -2027) {
          const double nq = scale_to_step(q, 0.9, step);
          if (nq > 0 && std::fabs(nq - q) > 1e-12) {
            q = nq;
            *reduced = true;
            logger->info("[{}] {} algo retry with qty↓ -> {}", symbol, kind, qty_text(q));
            continue;
          }
          co_return std::nullopt;
        }
        // Neither a smaller quantity nor another trigger is tried for these two codes; the
        // placement ends at once.
        if (c == -4164 || c == -2022) {
          logger->info("[{}] {} algo reduceOnly rejected (code {}).", symbol, kind, c);
          co_return std::nullopt;
        }
        const std::string m = text::to_lower(e.message);
        int dirn = 0;  // +1 towards the market, -1 away
        // The immediate-trigger test comes first because such a message may also mention the
        // trigger price, and the two cases move the trigger in opposite directions.
        if (c == -2021 || immediate_trigger_msg(m))
          dirn = -1;
        else if (trigger_price_msg(m))
          dirn = 1;
        // An error that is not about the trigger, a nudge setting of 0 or a spent budget ends the
        // placement.
        if (dirn == 0 || x.nudge <= 0 || nudges >= x.nudge_limit) co_return std::nullopt;
        ++nudges;
        // Towards the market: a long's stop up and take-profit down (a short's the other way).
        const bool up = (kind == "SL") == buy ? dirn > 0 : dirn < 0;
        // Example: a long's stop at 100 that would trigger at once has dirn -1, so up is false;
        // with a nudge of 2 and a tick of 0.1 it goes to 99.8. A short's stop in the same case has
        // up true and rises instead.
        trigger = adjust_price_by_ticks(trigger, (up ? 1 : -1) * static_cast<double>(x.nudge), tick, "nearest");
        continue;
      }
    } catch (const std::exception& e) {
      // A cancelled operation must leave the coroutine; treating it as a lost answer would start
      // lookups and a second send.
      if (is_operation_aborted(std::current_exception())) throw;
      logger->error("[{}] Unexpected error on {} algo: {} | cid={}", symbol, kind, e.what(), cid);
    }
    // The answer is lost or its outcome unknown: the order may stand. Look it up by its client id
    // before anything is given up.
    bool ended = false;
    // The lookup sits after the handlers because co_await is not allowed inside a catch block.
    // Definite rejections have already returned or continued, so only unclear outcomes get here.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The first lookup is immediate, the next two wait 500 ms and 1000 ms, giving a late order
      // 1.5 seconds to become visible.
      if (attempt > 0) co_await clock().sleep(std::chrono::milliseconds(500 * attempt));
      try {
        Json a = co_await session()._rest_call_by_name("futures_get_algo_order", params2("symbol", symbol, "clientAlgoId", cid));
        if (a.is_object() && text::trim(field(a, "clientAlgoId")) == cid) {
          if (_algo_order_is_live(a)) {
            logger->warn("[{}] {} algo answer lost; found live by clientAlgoId {}", symbol, kind, cid);
            *used_cid = cid;
            co_return algo_id_of(a);
          }
          ended = true;
          break;  // it stands no more: not placed again under the same id
        }
      } catch (const ExchangeApiError& e) {
        // The exchange states that no such order exists, so waiting longer is pointless. Other API
        // errors use up this attempt and the next one asks again.
        if (e.code_or_zero() == -2013) break;  // not placed
      } catch (const std::exception& e) {
        if (is_operation_aborted(std::current_exception())) throw;
      }
    }
    // One resend in all: the first time 0 < 1 holds and the counter becomes 1, the second time the
    // test fails and the placement is given up.
    if (resends++ < 1) {
      if (ended) {
        const std::string fresh = _fresh_protective_cid(symbol, kind == "SL" ? "S" : "T");
        logger->warn("[{}] {} algo under clientAlgoId {} has ended: sending it under {}", symbol, kind, cid, fresh);
        cid = fresh;
      } else {
        // The same client id is kept on purpose: if the first send arrives late after all, the
        // exchange refuses the duplicate with -4116 instead of opening a second order.
        logger->warn("[{}] {} algo answer lost and not found by clientAlgoId {}: sending it again", symbol, kind, cid);
      }
      continue;
    }
    logger->error("[{}] {} algo not placed (answer lost, not found by clientAlgoId {})", symbol, kind, cid);
    co_return std::nullopt;
  }
}

std::string ProtectionManager::_fresh_protective_cid(const std::string& symbol, const char* kind) {
  // The clock's epoch ms, never repeated within the run (two in one millisecond get the next one).
  _last_fresh_seq = std::max(clock().now_ms(), _last_fresh_seq + 1);
  // Taking the larger of the clock and the last value plus one also holds when the clock steps
  // back: after 5000, a clock reading of 4990 gives 5001.
  return make_replacement_client_id(client_order_id_prefix(cfg()), symbol, kind, _last_fresh_seq);
}

boost::asio::awaitable<ProtectiveOrderIds> ProtectionManager::_place_tp_sl_orders(
    std::shared_ptr<FuturesClient>, std::string symbol, std::string side_in, std::string quantity_str,
    std::string sl_price, std::optional<std::string> tp_price, std::string base_cid, std::string sl_cid,
    std::string tp_cid, std::string position_key) {
  ProtectiveOrderIds out;
  const Json& C = cfg();
  // The side is that of the entry, and the orders are placed on the opposite one. Any text other
  // than BUY is handled as a short, so callers must pass a real side.
  const std::string side = text::to_upper(text::trim(side_in));
  const bool buy = side == "BUY";
  const std::string close_side = closing_side(buy);

  // 1. Filters and settings.
  double tick = 0, step = 0;
  int prec = 6;
  if (const Json* si = cfg_find(C, "symbol_info"); si && si->is_object() && si->contains(symbol)) {
    const Json& i = (*si)[symbol];
    tick = num_of(i.value("tickSize", Json(nullptr))).value_or(0);
    step = num_of(i.value("stepSize", Json(nullptr))).value_or(0);
    // The market step is only a substitute for a missing or non-positive stepSize.
    if (!(step > 0)) step = num_of(i.value("marketStepSize", Json(nullptr))).value_or(0);
    prec = static_cast<int>(num_of(i.value("pricePrecision", Json(nullptr))).value_or(6));
  }
  // The exchange is asked only when the configuration lacks a usable tick or step. A failed
  // request is logged and the defaults below apply.
  if (!(tick > 0) || !(step > 0)) {
    try {
      Json info = co_await session()._rest_call_by_name("futures_exchange_info");
      for (const auto& s : info.value("symbols", Json::array())) {
        if (field(s, "symbol") != symbol) continue;
        bool step_known = step > 0;
        for (const auto& f : s.value("filters", Json::array())) {
          const std::string t = field(f, "filterType");
          if (t == "PRICE_FILTER") {
            if (auto v = num_of(f.value("tickSize", Json(nullptr))); v && *v > 0) tick = *v;
          } else if (t == "LOT_SIZE") {
            // A usable lot step replaces even a configured one. When the filter has none, 1 is
            // assumed, but only if no step was known before.
            if (auto v = num_of(f.value("stepSize", Json(nullptr))); v && *v > 0) step = *v, step_known = true;
            else if (!step_known) step = 1, step_known = true;
          } else if (t == "MARKET_LOT_SIZE") {
            // The market step is taken when it is finer or nothing else is known: 0.01 followed by
            // 0.001 gives 0.001, the reverse keeps 0.001.
            if (auto v = num_of(f.value("stepSize", Json(nullptr))); v && *v > 0 && (!(step > 0) || *v < step))
              step = *v;
          }
        }
        if (auto p = num_of(s.value("pricePrecision", Json(nullptr)))) prec = static_cast<int>(*p);
        break;
      }
    } catch (const std::exception& e) {
      logger->debug("[{}] exchangeInfo for SL/TP failed: {}", symbol, e.what());
    }
  }
  // The tick gets a default because all price rounding depends on it. The step may stay 0, in
  // which case the quantity is sent as given.
  if (!(tick > 0)) tick = 0.0001;
  // The finer of the two wins: a precision of 2 with a tick of 0.001 gives 3 decimals.
  const int decimals = std::max(0, std::max(prec, tick_decimals(tick)));

  std::string wt = text::to_upper(text::trim(cfg_get<std::string>(
      C, "orders.sl_working_type", cfg_get<std::string>(C, "position_management.working_type", "MARK_PRICE"))));
  if (wt == "LAST_PRICE") wt = "CONTRACT_PRICE";
  if (wt != "MARK_PRICE" && wt != "CONTRACT_PRICE") wt = "MARK_PRICE";
  const bool trailing = cfg_get<bool>(C, "position_management.trailing_stop_enabled", false);
  const bool tp_required = !trailing;
  std::string tp_type = text::to_upper(text::trim(cfg_get<std::string>(C, "tp_management.tp_order_type", "LIMIT")));
  if (tp_type != "TAKE_PROFIT_MARKET") tp_type = "LIMIT";
  int64_t nudge = 0;
  if (auto v = num_of(settings.order_price_validation.value("nudge_ticks_towards_market", Json(0)))) nudge = static_cast<int64_t>(*v);
  if (nudge < 0) nudge = 0;
  int64_t nudge_limit = 2;
  {
    std::vector<const Json*> srcs;
    const Json* opv = &settings.order_price_validation;
    const Json* ord = cfg_find(C, "orders");
    std::vector<std::pair<const Json*, const char*>> keys = {
        {opv, "max_retries_tp_sl"}, {opv, "max_retries"}, {ord, "tp_sl_max_retries"}, {ord, "max_retries_tp_sl"}};
    // The first usable value wins. A missing, null or zero entry passes to the next key, a
    // negative one means no corrections, and an unreadable one stops the search at the default of
    // 2. So 0 followed by 5 gives 5, and -1 gives 0.
    for (auto& [node, k] : keys) {
      if (!node || !node->is_object() || !node->contains(k) || (*node)[k].is_null()) continue;
      auto v = num_of((*node)[k]);
      if (!v) break;  // unreadable: 2
      if (*v == 0) continue;
      nudge_limit = *v < 0 ? 0 : static_cast<int64_t>(*v);
      break;
    }
  }
  const std::string pos_mode = text::to_upper(cfg_get<std::string>(C, "position_mode", ""));
  const bool hedge = cfg_get<bool>(C, "orders.hedge_mode", false) || pos_mode == "HEDGE" || pos_mode == "DUAL" ||
                     pos_mode == "BOTH";

  // 2-5. Prices and quantity.
  auto sl_num = parse_num(sl_price);
  if (!sl_num) {
    logger->error("[{}] invalid SL price: {}", symbol, sl_price);
    co_return out;
  }
  if (!(*sl_num > 0)) {
    logger->error("[{}] SL price must be positive: {}", symbol, sl_price);
    co_return out;
  }
  // A take-profit text that does not parse only drops the take-profit; the stop is still placed.
  std::optional<double> tp_num = tp_price ? parse_num(*tp_price) : std::nullopt;
  const std::string sl_dir = stop_dir(buy);
  const std::string tp_dir = target_dir(buy);
  auto qty_in = parse_num(quantity_str);
  if (!qty_in) {
    logger->error("[{}] invalid SL/TP quantity: {}", symbol, quantity_str);
    co_return out;
  }
  const double qty = step > 0 ? round_step_size(*qty_in, step) : *qty_in;
  if (!(qty > 0)) {
    logger->info("[{}] skip SL/TP: qty rounded to 0. qty_in={} step={}", symbol, quantity_str, text::py_float(step));
    co_return out;
  }
  logger->debug(
      "[{}] SL/TP inputs: sl={} tp={} qty={} -> sl={} tp={} qty={} tick={} step={} decimals={} sl_dir={} tp_dir={} "
      "working_type={} tp_required={} position_side={} nudge={} nudge_limit={}",
      symbol, sl_price, tp_price.value_or(""), quantity_str, text::fmt_fixed(adjust_price(*sl_num, tick, sl_dir), decimals),
      price_or_dash(tp_num, tick, tp_dir, decimals), qty_text(qty),
      text::py_float(tick), text::py_float(step), decimals, sl_dir, tp_dir, wt, tp_required,
      hedge_text(hedge, buy), nudge, nudge_limit);

  // 7. Client ids.
  sl_cid = text::utf8_truncate(text::trim(sl_cid), 32);
  tp_cid = text::utf8_truncate(text::trim(tp_cid), 32);
  if (sl_cid.empty()) sl_cid = _child_cid(base_cid, "S");
  if (tp_cid.empty()) tp_cid = _child_cid(base_cid, "T");
  // The two ids have to differ, otherwise the lookup for an algo take-profit would find the stop
  // just placed and reuse it as its own.
  if (sl_cid == tp_cid) tp_cid = _child_cid(tp_cid, "T");

  const ProtectiveCtx ctx{symbol, close_side, wt, buy, hedge, tick, step, qty, decimals, nudge, nudge_limit};

  // 8. Stop-loss.
  out.sl_id = co_await _place_protective_algo(ctx, "SL", sl_cid, "STOP_MARKET", *sl_num, &out.sl_reduced, &out.sl_cid);

  // 9. Take-profit.
  if (trailing) {
    logger->info("[{}] TrailingStop enabled → TP не создаётся.", symbol);
  } else if (!tp_num) {
    logger->info("[{}] TP skipped: no take-profit price.", symbol);
  } else if (tp_type == "TAKE_PROFIT_MARKET") {
    out.tp_id = co_await _place_protective_algo(ctx, "TP", tp_cid, "TAKE_PROFIT_MARKET", *tp_num, &out.tp_reduced, &out.tp_cid);
  } else {
    const std::string kind = "TP";
    bool reused = false;
    try {
      const Json answer =
          co_await session()._rest_call_by_name("futures_get_order", params2("symbol", symbol, "origClientOrderId", tp_cid));
      // An answer that names no order turns into an empty report, whose empty status matches
      // neither branch below, so creation goes ahead.
      const OrderReport o = order_report_of(answer).value_or(OrderReport{});
      const std::string& st = o.status;
      // Setting reused skips creation even when the report carries no positive id, since an order
      // under this client id already exists.
      if (o.client_id == tp_cid && !st.empty() && !dead_status(st)) {
        if (o.order_id > 0) out.tp_id = o.order_id;
        reused = true;
      } else if (o.client_id == tp_cid && dead_status(st)) {
        // Its order under this id has ended: the id is never sent again.
        tp_cid = _fresh_protective_cid(symbol, "T");
      }
    } catch (const std::exception&) {
    }
    double q = qty, price = *tp_num;
    int64_t nudges = 0;
    while (!reused) {
      price = adjust_price(price, tick, tp_dir);
      Json p = limit_payload(symbol, close_side, text::fmt_fixed(price, decimals), qty_text(q), tp_cid, hedge, buy);
      try {
        Json ans = co_await session()._rest_call_by_name("futures_create_order", p);
        out.tp_id = positive_id(ans, {"orderId"});
        break;
      } catch (const ExchangeApiError& e) {
        const int c = e.code_or_zero();
        logger->warn("[{}] {} create failed (code={}): {} | cid={}", symbol, kind, c, e.message, tp_cid);
        if (c == -2027) {
          // Only this order's quantity shrinks; the stop keeps the quantity it was placed with.
          const double nq = scale_to_step(q, 0.9, step);
          if (nq > 0 && std::fabs(nq - q) > 1e-12) {
            q = nq;
            out.tp_reduced = true;
            continue;
          }
          break;
        }
        if (c == -4164 || c == -2022) break;
        const std::string m = text::to_lower(e.message);
        const bool price_rej = price_rejection(c, m);
        if (!price_rej || nudge <= 0 || nudges >= nudge_limit) break;
        ++nudges;
        // A rejected target moves towards the market: a long's 110 with one tick of 0.1 becomes
        // 109.9, a short's 90 becomes 90.1.
        price = adjust_price_by_ticks(price, (buy ? -1 : 1) * static_cast<double>(nudge), tick, "nearest");
      } catch (const std::exception& e) {
        logger->error("[{}] Unexpected error on {}: {} | cid={}", symbol, kind, e.what(), tp_cid);
        break;
      }
    }
  }

  // The LIMIT branch may have switched to a fresh id, so tp_cid is copied here, after the loop,
  // and names the order that stands.
  if (out.tp_id && out.tp_cid.empty() && tp_type != "TAKE_PROFIT_MARKET") out.tp_cid = tp_cid;
  if (out.sl_id && out.sl_cid.empty()) out.sl_cid = sl_cid;

  // A protective order placed for less than the position leaves part of it unprotected.
  if ((out.sl_reduced && out.sl_id) || (out.tp_reduced && out.tp_id)) {
    // Both conditions include the id: a reduction that still ended without an order is not
    // reported as a smaller protective order.
    out.needs_attention = true;
    out.attention_text = "⚠️ <b>" + symbol +
                         "</b>: защитные ордера выставлены на уменьшенный объём (код -2027), часть позиции без защиты. "
                         "Проверьте позицию.";
    logger->warn("[{}] protective orders placed with reduced quantity; position needs attention", symbol);
    co_await notices()._notify(out.attention_text, std::string("IMPORTANT"));
    if (tracker() && !position_key.empty()) {
      try {
        // The operator has been notified by now, so a failure to mark the record is only logged
        // and the ids are still returned.
        tracker()->modify(position_key, [](PositionRecord& r) { r.extra["needs_attention"] = true; });
      } catch (const std::exception& e) {
        logger->debug("[{}] needs_attention not recorded: {}", symbol, e.what());
      }
    }
  }
  // Algo ids are remembered as such: they are not in the regular orders' id space.
  if (!position_key.empty()) {
    // The stop moves ask the book about these links to decide whether an id is read and cancelled
    // as an algo order.
    if (out.sl_id) book().link_algo(*out.sl_id, position_key);
    if (out.tp_id && tp_type == "TAKE_PROFIT_MARKET" && !trailing) book().link_algo(*out.tp_id, position_key);
  }
  logger->debug("[{}] SL/TP placed: sl cid={} id={} | tp cid={} id={} required={}", symbol,
                out.sl_cid.empty() ? sl_cid : out.sl_cid, id_text(out.sl_id), out.tp_cid.empty() ? tp_cid : out.tp_cid,
                id_text(out.tp_id), tp_required);
  co_return out;
}

}  // namespace qb
