// Startup sync of the position tracker with the exchange account, and the linking of an adopted
// position's protective orders.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "trading/client_order_id.hpp"
#include "trading/order_manager.hpp"
#include "trading/order_manager_lifecycle.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qb {

namespace {

namespace lc = lifecycle;

// Accepts a positive whole number, also as text with spaces around it. Null, booleans, zero,
// negatives and fractions give no id, so callers can treat any returned id as usable.
std::optional<int64_t> whole_id(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || o[k].is_null() || o[k].is_boolean()) return std::nullopt;
  auto v = checked_int<int64_t>(o[k], /*whole_only=*/true);
  if (!v && o[k].is_string()) v = checked_int<int64_t>(Json(text::trim(o[k].get<std::string>())), true);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Brings a regular order into the shape shared with algo orders, so that linking and ownership
// checks read both alike. Fields missing in the source stay missing, except reduceOnly, which is
// written in every case.
std::optional<Json> normalise_regular(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Json n = Json::object();
  if (auto s = lc::upper(o, "symbol"); !s.empty()) n["symbol"] = s;
  if (auto id = whole_id(o, "orderId")) n["orderId"] = *id;
  for (const char* k : {"type", "side", "positionSide"})
    if (o.contains(k)) n[k] = lc::upper(o, k);
  // An order with closePosition can only close, so it counts as reduce-only even when its own
  // reduceOnly flag is false.
  n["reduceOnly"] =
      cfg_get_as(o, "reduceOnly", false, json_word_bool) || cfg_get_as(o, "closePosition", false, json_word_bool);
  if (auto v = lc::num(o, "stopPrice")) n["stopPrice"] = *v;
  if (auto v = lc::num(o, "price")) n["price"] = *v;
  if (o.contains("clientOrderId")) n["clientOrderId"] = o["clientOrderId"];
  return n;
}

// Brings an algo order into the same shape: its algo id is stored as orderId and the algo flag
// tells the two id spaces apart. An order without a symbol or a usable id is dropped, since it
// could not be linked.
std::optional<Json> normalise_algo(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  const std::string sym = lc::upper(o, "symbol");
  if (sym.empty()) return std::nullopt;
  std::optional<int64_t> id;
  // The first of these keys that is present decides, even if its value is unreadable; the later
  // ones are not tried then.
  for (const char* k : {"algoId", "algoID", "orderId", "orderID"})
    if (o.contains(k)) {
      id = whole_id(o, k);
      break;
    }
  if (!id) return std::nullopt;
  Json n = Json::object();
  n["symbol"] = sym;
  n["orderId"] = *id;
  n["algo"] = true;
  // The order's own type comes before the algo family ("CONDITIONAL").
  std::string type;
  for (const char* k : {"type", "orderType", "origType", "algoType"})
    if (auto t = lc::upper(o, k); !t.empty() && t != "CONDITIONAL") {
      type = t;
      break;
    }
  // An order whose type stays unknown is taken as a stop, so link_open_orders can put it in the
  // stop slot.
  n["type"] = type.empty() ? "STOP_MARKET" : type;
  for (const char* k : {"side", "positionSide"})
    if (o.contains(k)) n[k] = lc::upper(o, k);
  // A missing reduceOnly counts as true here, unlike for regular orders; otherwise
  // link_open_orders would skip the order.
  n["reduceOnly"] = (o.contains("reduceOnly") ? cfg_get_as(o, "reduceOnly", false, json_word_bool) : true) ||
                    cfg_get_as(o, "closePosition", false, json_word_bool);
  // The first readable trigger price wins and is stored as stopPrice, whichever name it came
  // under.
  for (const char* k : {"triggerPrice", "stopPrice", "activationPrice"})
    if (auto v = lc::num(o, k)) {
      n["stopPrice"] = *v;
      break;
    }
  if (auto v = lc::num(o, "price")) n["price"] = *v;
  for (const char* k : {"clientOrderId", "origClientOrderId", "newClientOrderId", "clientAlgoId"})
    if (o.contains(k)) {
      n["clientOrderId"] = o[k];
      break;
    }
  return n;
}

// Compares without regard to case and needs a separator after the prefix: with prefix QK, qk_15
// and QK-15 match, but QKX15 and a bare QK do not.
bool own_order(const Json& o, const std::string& prefix) {
  const std::string cid = text::to_upper(lc::str(o, "clientOrderId"));
  const std::string p = text::to_upper(prefix);
  return cid.size() > p.size() && cid.compare(0, p.size(), p) == 0 && (cid[p.size()] == '_' || cid[p.size()] == '-');
}

// Takes the list by value because it sorts it. Twelve symbols give the first ten in alphabetical
// order followed by (+2).
std::string sample_of(std::vector<std::string> syms) {
  std::sort(syms.begin(), syms.end());
  std::string s;
  for (std::size_t i = 0; i < syms.size() && i < 10; ++i) s += (i ? ", " : "") + syms[i];
  if (syms.size() > 10) s += fmt::format(" (+{})", syms.size() - 10);
  return s;
}

}  // namespace

// Fills the empty stop and take-profit slots of the symbol's tracked positions from its open
// orders. An id already linked is not replaced, and each order goes to at most one position, so
// the sequence of `orders` decides which of several candidates is used.
void OrderManager::link_open_orders(const std::string& symbol_in, const std::vector<Json>& orders) {
  if (!position_tracker) return;
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  if (symbol.empty() || orders.empty()) return;
  std::vector<std::string> keys;
  for (auto& [k, r] : position_tracker->get_all_positions())
    if ((r.symbol == symbol || position_key_symbol(k) == symbol) && r.quantity > 1e-12) keys.push_back(k);
  if (keys.empty()) return;
  const double tick = lc::grid_of(position_tracker->config(), symbol).tick;
  std::set<int64_t> handled;
  for (const auto& o : orders) {
    if (lc::upper(o, "symbol") != symbol) continue;
    // An order that could open or enlarge a position is not protection and is passed over.
    if (!cfg_get_as(o, "reduceOnly", false, json_word_bool) && !cfg_get_as(o, "closePosition", false, json_word_bool))
      continue;
    std::optional<int64_t> id;
    for (const char* k : {"orderId", "algoId", "algoID", "id"})
      if ((id = whole_id(o, k))) break;
    // The insert doubles as a duplicate test: an id listed twice is linked once and cannot fill
    // the slots of two positions.
    if (!id || !handled.insert(*id).second) continue;
    const std::string type = lc::upper(o, "type");
    const bool stop = type == "STOP" || type == "STOP_MARKET";
    // A LIMIT order gets here only when it is reduce-only, so it is read as a take-profit. Types
    // outside these two groups are left unlinked.
    const bool take = type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET" || type == "LIMIT";
    if (!stop && !take) continue;
    double price = 0;
    // Trigger orders take the first non-zero trigger field, while a LIMIT order has its level in
    // `price`.
    if (type != "LIMIT") {
      for (const char* k : {"stopPrice", "triggerPrice", "activationPrice"})
        if (double v = lc::num0(o, k); v != 0) {
          price = v;
          break;
        }
    } else {
      price = lc::num0(o, "price");
    }
    for (const auto& k : keys) {
      // The record is read again for every order, because an earlier order in this loop may have
      // filled the slot.
      const PositionRecord* r = position_tracker->get_position(k);
      if (!r || (stop ? r->sl_id.has_value() : r->tp_id.has_value())) continue;
      if (stop) position_tracker->update_sl_tp_ids(k, *id, nullptr);
      else position_tracker->update_sl_tp_ids(k, nullptr, *id);
      // An order without a price is still linked by its id; just the price used for checks is left
      // as it was.
      if (price > 0)
        position_tracker->update_position_field(k, stop ? "sl_price_for_check" : "tp_price_for_check",
                                                tick > 0 ? adjust_price(price, tick, "nearest") : price);
      // One order serves one position. A second stop for the symbol then goes to the next position
      // whose slot is free.
      break;
    }
  }
}

// Rebuilds entry time and fee by walking the trades back from the newest. With 3 open on BUY and,
// newest first, SELL 1, BUY 2, BUY 2, the sale raises the need to 4, both buys are used, and the
// older one gives the time.
boost::asio::awaitable<OrderManager::AdoptedEntry> OrderManager::_adopted_entry_from_trades(std::string symbol,
                                                                                        std::string side, double qty) {
  AdoptedEntry out;
  Json trades = co_await _rest_call_quiet("futures_user_trades", lc::kv("symbol", symbol, "limit", 1000));
  // On an unreadable reply or a non-positive size the result goes back unfilled, and the caller
  // keeps its default entry time.
  if (!trades.is_array() || !(qty > 0)) co_return out;
  std::vector<const Json*> v;
  // The pointers refer to elements of `trades`, which must stay alive and unmodified until the
  // walk is over.
  for (const auto& t : trades)
    if (t.is_object()) v.push_back(&t);
  // The stable sort keeps trades of the same millisecond in the order of the reply.
  std::stable_sort(v.begin(), v.end(), [](const Json* a, const Json* b) { return lc::int0(*a, "time") < lc::int0(*b, "time"); });
  // Newest first: the trades of the entry side that built what is open now (a later reduction
  // means more of them were needed).
  const double step = std::max(lc::grid_of(cfg(), symbol).step, 1e-12);
  double need = qty, got = 0, fee = 0;
  int64_t first_ms = 0;
  // Half a step of tolerance ends the walk when float sums fall just short of the need, so one
  // trade too many is not taken in.
  for (auto it = v.rbegin(); it != v.rend() && got < need - step / 2; ++it) {
    const Json& t = **it;
    const double q = std::fabs(lc::num0(t, "qty"));
    if (!(q > 0)) continue;
    if (lc::upper(t, "side") != side) {
      need += q;
      continue;
    }
    got += q;
    // Overwritten by each older trade that is used, so it ends as the time of the earliest one.
    first_ms = lc::int0(t, "time");
    const double com = std::fabs(lc::num0(t, "commission"));
    if (com > 0) fee += co_await _convert_fee_to_usdt(com, lc::str(t, "commissionAsset"), lc::num(t, "price"));
  }
  if (!(got > 0) || first_ms <= 0) co_return out;
  out.time_ms = first_ms;
  // Charges only the share of the fees that belongs to what is still open: 3 open out of 4 bought
  // gives three quarters. The cap at 1 keeps a history that is too short from scaling the fee up.
  out.fee = fee * std::min(1.0, qty / got);
  co_return out;
}

// Completes the link for orders of the bot itself. It matches them against the sl_id and tp_id of
// the record, so it has to run after link_open_orders has set them.
void OrderManager::_link_own_client_ids(const std::string& key, const std::vector<Json>& orders) {
  const PositionRecord* r = position_tracker ? position_tracker->get_position(key) : nullptr;
  if (!r) return;
  // The ids are copied first, so the loop does not read through `r` while it updates the tracker.
  const std::optional<int64_t> sl = r->sl_id, tp = r->tp_id;
  for (const auto& o : orders) {
    const int64_t id = lc::int0(o, "orderId");
    const std::string cid = normalize_client_id(o.value("clientOrderId", Json(nullptr)));
    const bool is_sl = sl && *sl == id, is_tp = tp && *tp == id;
    if (!id || (!is_sl && !is_tp)) continue;
    // This binding lets order_state report the algo order as bound and gives a later reconcile the
    // algo id to ask for.
    if (cfg_get_as(o, "algo", false, json_word_bool)) _algo_to_position[id] = key;
    if (!cid.empty()) position_tracker->update_position_field(key, is_sl ? "sl_cid" : "tp_cid", cid);
  }
}

// Gets a client, fetches positions and orders, merges both order kinds into one shape, then adds
// each position that is adopted by setting or recognised by the bot's client-id prefix. The set of
// external symbols is replaced at the end. If the client, the positions or the regular orders
// cannot be had, it returns before touching the tracker.
boost::asio::awaitable<void> OrderManager::sync_open_positions() {
  auto note = [this](const std::string& text, const std::string& level) {
    if (level == "ERROR" || level == "WARNING" || level == "IMPORTANT") QB_LOG_WARNING(logger, "{}", text);
    else QB_LOG_INFO(logger, "{}", text);
  };
  QB_LOG_INFO(logger, "Синхронизация открытых позиций с биржей...");
  if (!position_tracker) co_return;
  const Json& C = position_tracker->config();
  const bool adopt = cfg_get<bool>(C, "position_management.sync_adopt_external_positions", false);
  const bool block = cfg_get<bool>(C, "position_management.sync_block_entries_on_external", true);
  const bool notify = cfg_get<bool>(C, "position_management.sync_notify_external", true);
  std::string prefix = cfg_get<std::string>(C, "mode.client_order_id_prefix", "");
  // The prefix falls back to mode.tag and then to a fixed one, so own_order has text to compare
  // with.
  if (prefix.empty()) prefix = cfg_get<std::string>(C, "mode.tag", "");
  if (prefix.empty()) prefix = "QK";
  std::string client_error;
  try {
    auto c = co_await _ensure_shared_client();
    if (!c) c = co_await _ensure_client();
    if (!c) client_error = "client unavailable";
  } catch (const std::exception& e) {
    if (lifecycle::is_aborted(e)) throw;
    client_error = e.what();
  }
  if (!client_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка: не удалось получить REST-клиент: {}", client_error);
    note("🔥 Синхронизация: не удалось получить REST-клиент.", "ERROR");
    co_return;
  }
  Json positions, open_orders, algo_orders = Json::array();
  std::string fetch_error;
  try {
    // Both replies are needed: without the orders, the bot's positions could not be told from
    // external ones.
    positions = co_await _rest_call_by_name("futures_position_information");
    open_orders = co_await _rest_call_by_name("futures_get_open_orders");
  } catch (const std::exception& e) {
    if (lifecycle::is_aborted(e)) throw;
    fetch_error = e.what();
  }
  if (!fetch_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка при получении позиций/ордеров: {}", fetch_error);
    note("🔥 Синхронизация: не удалось получить позиции/ордера.", "ERROR");
    co_return;
  }
  try {
    algo_orders = lc::unwrap_list(co_await _rest_call_by_name("futures_open_algo_orders"));
  } catch (const std::exception& e) {
    if (lifecycle::is_aborted(e)) throw;
    // The algo list is optional for the sync. When it fails, only regular orders can still mark a
    // position as the bot's.
    algo_orders = Json::array();
  }
  std::vector<std::string> order_of;
  std::map<std::string, Json> by_symbol;
  if (positions.is_array())
    for (const auto& p : positions) {
      const std::string s = lc::upper(p, "symbol");
      const auto amt = lc::num(p, "positionAmt");
      // Rows with an unreadable or zero amount are no open position and are skipped.
      if (s.empty() || !amt || std::fabs(*amt) <= 1e-12) continue;
      // `order_of` keeps the sequence of the reply, which the map would lose. If a symbol appears
      // twice, its later row replaces the earlier one.
      if (!by_symbol.count(s)) order_of.push_back(s);
      by_symbol[s] = p;
    }
  if (by_symbol.empty()) {
    // With nothing open on the account there is no external position left to block entries for.
    position_tracker->external_symbols.clear();
    note("ℹ️ Синхронизация: открытых позиций не найдено.", "INFO");
    co_return;
  }
  std::vector<Json> merged;
  if (open_orders.is_array())
    for (const auto& o : open_orders)
      if (auto n = normalise_regular(o)) merged.push_back(*n);
  for (const auto& o : algo_orders)
    if (auto n = normalise_algo(o)) merged.push_back(*n);
  // Collected for the notice alone; whether a position is taken over is decided per symbol below.
  std::set<std::string> external_order_syms;
  for (const auto& o : merged)
    if (!own_order(o, prefix) && !lc::str(o, "symbol").empty()) external_order_syms.insert(lc::str(o, "symbol"));
  const int64_t now_s = clock().now_ms() / 1000;
  std::vector<std::string> ignored;
  int added = 0;
  for (const auto& s : order_of) {
    const Json& p = by_symbol[s];
    const double amt = lc::num0(p, "positionAmt");
    // The sign of the amount gives the side, and the absolute value goes to the tracker as
    // quantity.
    const std::string side = amt > 0 ? "BUY" : "SELL";
    std::vector<Json> mine;
    for (const auto& o : merged)
      if (lc::str(o, "symbol") == s) mine.push_back(o);
    // A position protected by the bot's own orders is the bot's, whatever the adoption setting.
    const bool own = std::any_of(mine.begin(), mine.end(), [&](const Json& o) { return own_order(o, prefix); });
    if (!adopt && !own) {
      ignored.push_back(s);
      continue;
    }
    if (own) QB_LOG_INFO(logger, "[{}] open orders carry the bot's client-id prefix: position taken as the bot's", s);
    // The underscore after the symbol is what counts_for looks for when it matches a position by
    // its key.
    const std::string key = fmt::format("{}_{}", s, now_s);
    PositionOpenArgs a;
    // The time of the sync stands in as entry time until the account's trades give a better one.
    a.entry_time = Json(static_cast<double>(now_s));
    a.margin_used = lc::num(p, "initialMargin").value_or(0.0);
    a.risk_usd = 0.0;
    const AdoptedEntry e = co_await _adopted_entry_from_trades(s, side, std::fabs(amt));
    if (e.time_ms > 0) {
      // The tracker gets seconds, the trades give milliseconds: 1700000000500 becomes
      // 1700000000.5.
      a.entry_time = Json(static_cast<double>(e.time_ms) / 1000.0);
      a.commission_entry = e.fee;
    }
    bool ok = false;
    try {
      // A refusal and an exception end alike: the symbol is logged and left out of `added`, and
      // the loop goes on with the next one.
      ok = position_tracker->add_position(key, side, std::fabs(amt), lc::num0(p, "entryPrice"), a);
    } catch (const std::exception& e) {
      QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, e.what());
    }
    if (!ok) {
      QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, "add_position refused");
      continue;
    }
    ++added;
    // Linking comes first because _link_own_client_ids recognises orders by the ids stored here.
    if (!mine.empty()) link_open_orders(s, mine);
    if (own) _link_own_client_ids(key, mine);
  }
  position_tracker->external_symbols.clear();
  // Just the positions that were not taken over are blocked, and only when the setting asks for
  // it; the clear above drops symbols from an earlier sync.
  if (block) position_tracker->external_symbols.insert(ignored.begin(), ignored.end());
  if (notify) {
    if (!external_order_syms.empty()) {
      std::vector<std::string> v(external_order_syms.begin(), external_order_syms.end());
      note(fmt::format("⚠️ Обнаружены внешние открытые ордера: {} символ(ов): {}. Ордера не привязаны к локальному трекеру.",
                       v.size(), sample_of(v)),
           "INFO");
    }
    if (!ignored.empty())
      note(fmt::format("⚠️ Внешние позиции на бирже: {} символ(ов): {}. {}", ignored.size(), sample_of(ignored),
                       block ? "Новые входы по ним временно блокируются." : "Новые входы по ним не блокируются (по конфигу)."),
           "WARNING");
  }
  // The first number is the tracker's whole count, which can include positions tracked before this
  // run; the second counts what this run added.
  note(fmt::format("✅ Синхронизация завершена. Подхвачено {} открытых позиций (добавлено: {}, внешних проигнорировано: {}).",
                   position_tracker->get_open_positions_count(), added, ignored.size()),
       "IMPORTANT");
}

}  // namespace qb

namespace qb {

namespace {

// The part of an order reply needed to book a close. Both searches below, by take-profit and by
// algo order, end in this form.
struct FilledClose {
  int64_t order_id = 0;
  double qty = 0, price = 0;
  int64_t time_ms = 0;
};

// An order counts once something was executed, even in part. No executed quantity or no order id
// gives no fill, so the caller goes on searching.
std::optional<FilledClose> filled_of(const Json& o) {
  const double q = std::fabs(lifecycle::num0(o, "executedQty"));
  if (!(q > 0)) return std::nullopt;
  FilledClose f;
  f.order_id = lifecycle::int0(o, "orderId");
  f.qty = q;
  f.price = lifecycle::num0(o, "avgPrice");
  f.time_ms = lifecycle::int0(o, "updateTime");
  return f.order_id ? std::optional<FilledClose>(f) : std::nullopt;
}

}  // namespace

// Finds closes that happened unseen by comparing tracked size with the exchange. For a symbol that
// holds less than tracked, each position's fill is sought in its take-profit, then in its algo
// orders; if the symbol is flat, in the account's trades, and last at the mark price. Whatever is
// found is booked through _finalize_position_from_order_fill.
boost::asio::awaitable<void> OrderManager::reconcile_positions_with_exchange() {
  namespace lc = lifecycle;
  if (!position_tracker) co_return;
  // Only the keys are kept, because positions can change during the awaits below; each record is
  // looked up again when its turn comes.
  std::map<std::string, std::vector<std::string>> by_symbol;
  for (auto& [k, r] : position_tracker->get_all_positions())
    by_symbol[!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k)].push_back(k);
  for (const auto& [symbol, keys] : by_symbol) {
    try {
      Json info = co_await _rest_call_quiet("futures_position_information", lc::kv("symbol", symbol));
      if (!info.is_array()) continue;  // unknown: nothing is assumed
      double amt = 0;
      bool readable = true;
      for (const auto& e : info) {
        auto v = lc::num(e, "positionAmt");
        if (!v) readable = false;
        else if (std::fabs(*v) > 1e-12) {
          // The first non-zero row gives the size, and rows after it are not read.
          amt = std::fabs(*v);
          break;
        }
      }
      // An amount that cannot be read must not pass for zero, or a position that is still open
      // would be booked as closed.
      if (!readable) continue;
      double tracked = 0;
      for (const auto& k : keys)
        if (const PositionRecord* r = position_tracker->get_position(k)) tracked += r->quantity;
      double step = lc::grid_of(cfg(), symbol).step;
      // Only a shortfall of more than half a lot step matters. With 0.5 tracked and step 0.001,
      // 0.4996 on the exchange is left alone, while 0.499 is looked into.
      if (amt >= tracked - std::max(step, 1e-12) / 2) continue;
      for (const auto& k : keys) {
        const PositionRecord* live = position_tracker->get_position(k);
        if (!live) continue;
        // A copy, because the tracker's record may change or go away while the requests below are
        // awaited.
        const PositionRecord rec = *live;
        std::optional<FilledClose> fill;
        std::string reason, kind;
        if (rec.tp_id) {
          // The take-profit is asked for first as a regular order; if that gives no fill, its
          // client id is tried below as an algo order.
          Json o = co_await _rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", *rec.tp_id));
          if ((fill = filled_of(o))) reason = "TP hit", kind = "tp";
        }
        if (!fill) {
          // The stop, or a take-profit placed as an algo order: its actual order carries the fill.
          std::vector<Json> queries;
          // The queries are gathered before the first await, since the map may change while a
          // request is pending and is written to further down.
          for (const auto& [aid, key] : _algo_to_position)
            if (key == k) queries.push_back(lc::kv("symbol", symbol, "algoId", aid));
          if (rec.sl_id) queries.push_back(lc::kv("symbol", symbol, "algoId", *rec.sl_id));
          if (!rec.sl_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.sl_cid));
          if (!rec.tp_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.tp_cid));
          for (const auto& q : queries) {
            Json a = co_await _rest_call_quiet("futures_get_algo_order", q);
            const int64_t actual = lc::int0(a, "actualOrderId");
            // No actual order means the algo order has not placed one, so it cannot be what closed
            // the position.
            if (!actual) continue;
            Json o = co_await _rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", actual));
            if (!(fill = filled_of(o))) continue;
            const std::string type = lc::upper(a, "orderType");
            // The prefix test covers TAKE_PROFIT and TAKE_PROFIT_MARKET; other types are booked as
            // a stop.
            const bool take = type.rfind("TAKE_PROFIT", 0) == 0;
            reason = take ? "TP hit" : "SL hit";
            kind = take ? "tp" : "sl";
            // Binds the algo id and the order it placed before the close is booked, so order_state
            // already answers bound for that algo id.
            if (int64_t aid = lc::int0(a, "algoId")) _algo_to_position[aid] = k;
            position_tracker->_index_order(k, actual);
            break;
          }
        }
        // Without a known fill the position is booked only if the symbol is flat. When part of it
        // is still held, nothing is assumed and the record stays.
        if (fill) {
          QB_LOG_INFO(logger, "[RECONCILE] {} {}: order {} filled {} @ {} while the stream was away", symbol, k,
                      fill->order_id, lc::plain(fill->qty), lc::plain(fill->price));
          const UtcTime when = fill->time_ms > 0 ? lc::from_ms(fill->time_ms) : clock().now();
          // Books no more than the record holds, and marks the close as full only if the fill
          // covers it: a fill of 0.2 on a position of 0.5 books 0.2 with the flag false.
          co_await _finalize_position_from_order_fill(k, symbol, std::min(fill->qty, rec.quantity), fill->price, when,
                                                      reason, fill->order_id, fill->qty >= rec.quantity - 1e-12,
                                                      std::nullopt, kind);
        } else if (amt <= 1e-12) {
          // Closed by an order the bot does not know (a close on the exchange's site): its trades
          // since the entry name it, so its real fills and fees are booked.
          const int64_t since_ms = static_cast<int64_t>(to_epoch_seconds(rec.entry_time) * 1000.0);
          Json trades = co_await _rest_call_quiet("futures_user_trades",
                                                  lc::kv("symbol", symbol, "startTime", std::max<int64_t>(since_ms, 0)));
          int64_t close_id = 0, close_ms = 0;
          double close_qty = 0, close_quote = 0;
          if (trades.is_array())
            for (const auto& t : trades) {
              // Skips trades on the entry side and trades older than the newest one kept, so the
              // loop ends with the latest closing order whatever the sequence of the reply.
              if (lc::upper(t, "side") == text::to_upper(rec.side) || lc::int0(t, "time") < close_ms) continue;
              // A different order id starts the sums anew, so the average price belongs to one
              // order. Fills of 1 at 100 and 3 at 104 give 412 / 4 = 103.
              if (lc::int0(t, "orderId") != close_id) close_qty = close_quote = 0;
              close_id = lc::int0(t, "orderId");
              close_ms = lc::int0(t, "time");
              close_qty += std::fabs(lc::num0(t, "qty"));
              close_quote += std::fabs(lc::num0(t, "qty")) * lc::num0(t, "price");
            }
          if (close_id && close_qty > 0) {
            QB_LOG_WARNING(logger, "[RECONCILE] {} {}: closed by order {} @ {} while the stream was away", symbol, k,
                           close_id, lc::plain(close_quote / close_qty));
            // The symbol is flat, so the whole recorded quantity is booked, at the average price
            // of that last order.
            co_await _finalize_position_from_order_fill(k, symbol, rec.quantity, close_quote / close_qty,
                                                        lc::from_ms(close_ms), "manual/market_exit", close_id, true,
                                                        std::nullopt, "manual");
            // Skips the mark-price fallback, which would book the same position a second time.
            continue;
          }
          // The last resort when no trade names the close: the current mark price and time are
          // booked without an order id.
          Json m = co_await _rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
          // The reply may be a list; its first entry is used then.
          if (m.is_array() && !m.empty()) m = m[0];
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: flat on the exchange without a known closing order", symbol, k);
          co_await _finalize_position_from_order_fill(k, symbol, rec.quantity, lc::num0(m, "markPrice"), clock().now(),
                                                      "manual/market_exit", std::nullopt, true, std::nullopt, "manual");
        }
      }
    } catch (const std::exception& e) {
      // An error on one symbol is logged and the next symbol is still checked; cancellation ends
      // the whole run.
      if (lifecycle::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] {}: {}", symbol, e.what());
    }
  }
}

// Events missed while the stream was down do not show in the tracker, so each connect triggers a
// comparison with the exchange. With nothing tracked it returns without a request.
boost::asio::awaitable<void> OrderManager::user_stream_connected() {
  if (!position_tracker || position_tracker->get_all_positions().empty()) co_return;
  QB_LOG_INFO(logger, "[RECONCILE] user stream connected: checking {} tracked position(s) with the exchange",
              position_tracker->get_all_positions().size());
  co_await reconcile_positions_with_exchange();
}

}  // namespace qb
