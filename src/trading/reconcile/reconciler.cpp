// Startup sync of the position tracker with the exchange account, and the linking of an adopted
// position's protective orders.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/trading_components.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qb {

namespace {

namespace lc = trading_util;

std::optional<int64_t> whole_id(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k) || o[k].is_null() || o[k].is_boolean()) return std::nullopt;
  auto v = checked_int<int64_t>(o[k], /*whole_only=*/true);
  if (!v && o[k].is_string()) v = checked_int<int64_t>(Json(text::trim(o[k].get<std::string>())), true);
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::optional<Json> normalise_regular(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Json n = Json::object();
  if (auto s = lc::upper(o, "symbol"); !s.empty()) n["symbol"] = s;
  if (auto id = whole_id(o, "orderId")) n["orderId"] = *id;
  for (const char* k : {"type", "side", "positionSide"})
    if (o.contains(k)) n[k] = lc::upper(o, k);
  n["reduceOnly"] =
      cfg_get_as(o, "reduceOnly", false, json_word_bool) || cfg_get_as(o, "closePosition", false, json_word_bool);
  if (auto v = json_field_finite(o, "stopPrice")) n["stopPrice"] = *v;
  if (auto v = json_field_finite(o, "price")) n["price"] = *v;
  if (o.contains("clientOrderId")) n["clientOrderId"] = o["clientOrderId"];
  return n;
}

std::optional<Json> normalise_algo(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  const std::string sym = lc::upper(o, "symbol");
  if (sym.empty()) return std::nullopt;
  std::optional<int64_t> id;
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
  n["type"] = type.empty() ? "STOP_MARKET" : type;
  for (const char* k : {"side", "positionSide"})
    if (o.contains(k)) n[k] = lc::upper(o, k);
  n["reduceOnly"] = (o.contains("reduceOnly") ? cfg_get_as(o, "reduceOnly", false, json_word_bool) : true) ||
                    cfg_get_as(o, "closePosition", false, json_word_bool);
  for (const char* k : {"triggerPrice", "stopPrice", "activationPrice"})
    if (auto v = json_field_finite(o, k)) {
      n["stopPrice"] = *v;
      break;
    }
  if (auto v = json_field_finite(o, "price")) n["price"] = *v;
  for (const char* k : {"clientOrderId", "origClientOrderId", "newClientOrderId", "clientAlgoId"})
    if (o.contains(k)) {
      n["clientOrderId"] = o[k];
      break;
    }
  return n;
}

bool own_order(const Json& o, const std::string& prefix) {
  const std::string cid = text::to_upper(json_field_text(o, "clientOrderId"));
  const std::string p = text::to_upper(prefix);
  return cid.size() > p.size() && cid.compare(0, p.size(), p) == 0 && (cid[p.size()] == '_' || cid[p.size()] == '-');
}

std::string sample_of(std::vector<std::string> syms) {
  std::sort(syms.begin(), syms.end());
  std::string s;
  for (std::size_t i = 0; i < syms.size() && i < 10; ++i) s += (i ? ", " : "") + syms[i];
  if (syms.size() > 10) s += fmt::format(" (+{})", syms.size() - 10);
  return s;
}

}  // namespace

void Reconciler::link_open_orders(const std::string& symbol_in, const std::vector<Json>& orders) {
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
    if (!cfg_get_as(o, "reduceOnly", false, json_word_bool) && !cfg_get_as(o, "closePosition", false, json_word_bool))
      continue;
    std::optional<int64_t> id;
    for (const char* k : {"orderId", "algoId", "algoID", "id"})
      if ((id = whole_id(o, k))) break;
    if (!id || !handled.insert(*id).second) continue;
    const std::string type = lc::upper(o, "type");
    const bool stop = type == "STOP" || type == "STOP_MARKET";
    const bool take = type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET" || type == "LIMIT";
    if (!stop && !take) continue;
    double price = 0;
    if (type != "LIMIT") {
      for (const char* k : {"stopPrice", "triggerPrice", "activationPrice"})
        if (double v = json_field_number(o, k); v != 0) {
          price = v;
          break;
        }
    } else {
      price = json_field_number(o, "price");
    }
    for (const auto& k : keys) {
      const PositionRecord* r = position_tracker->get_position(k);
      if (!r || (stop ? r->sl_id.has_value() : r->tp_id.has_value())) continue;
      if (stop) position_tracker->update_sl_tp_ids(k, *id, nullptr);
      else position_tracker->update_sl_tp_ids(k, nullptr, *id);
      if (price > 0)
        position_tracker->update_position_field(k, stop ? "sl_price_for_check" : "tp_price_for_check",
                                                tick > 0 ? adjust_price(price, tick, "nearest") : price);
      break;
    }
  }
}

boost::asio::awaitable<Reconciler::AdoptedEntry> Reconciler::_adopted_entry_from_trades(std::string symbol,
                                                                                        std::string side, double qty) {
  AdoptedEntry out;
  Json trades = co_await session()._rest_call_quiet("futures_user_trades", lc::kv("symbol", symbol, "limit", 1000));
  if (!trades.is_array() || !(qty > 0)) co_return out;
  std::vector<const Json*> v;
  for (const auto& t : trades)
    if (t.is_object()) v.push_back(&t);
  std::stable_sort(v.begin(), v.end(), [](const Json* a, const Json* b) { return json_field_whole(*a, "time") < json_field_whole(*b, "time"); });
  // Newest first: the trades of the entry side that built what is open now (a later reduction
  // means more of them were needed).
  const double step = std::max(lc::grid_of(cfg(), symbol).step, 1e-12);
  double need = qty, got = 0, fee = 0;
  int64_t first_ms = 0;
  for (auto it = v.rbegin(); it != v.rend() && got < need - step / 2; ++it) {
    const Json& t = **it;
    const double q = std::fabs(json_field_number(t, "qty"));
    if (!(q > 0)) continue;
    if (lc::upper(t, "side") != side) {
      need += q;
      continue;
    }
    got += q;
    first_ms = json_field_whole(t, "time");
    const double com = std::fabs(json_field_number(t, "commission"));
    if (com > 0) fee += co_await closes()._convert_fee_to_usdt(com, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
  }
  if (!(got > 0) || first_ms <= 0) co_return out;
  out.time_ms = first_ms;
  out.fee = fee * std::min(1.0, qty / got);
  co_return out;
}

void Reconciler::_link_own_client_ids(const std::string& key, const std::vector<Json>& orders) {
  const PositionRecord* r = position_tracker ? position_tracker->get_position(key) : nullptr;
  if (!r) return;
  const std::optional<int64_t> sl = r->sl_id, tp = r->tp_id;
  for (const auto& o : orders) {
    const int64_t id = json_field_whole(o, "orderId");
    const std::string cid = normalize_client_id(o.value("clientOrderId", Json(nullptr)));
    const bool is_sl = sl && *sl == id, is_tp = tp && *tp == id;
    if (!id || (!is_sl && !is_tp)) continue;
    if (cfg_get_as(o, "algo", false, json_word_bool)) book().link_algo(id, key);
    if (!cid.empty()) position_tracker->update_position_field(key, is_sl ? "sl_cid" : "tp_cid", cid);
  }
}

boost::asio::awaitable<std::string> Reconciler::_own_entry_among_recent_orders(std::string symbol, std::string side,
                                                                                 std::string prefix) {
  Json orders = co_await session()._rest_call_quiet("futures_get_all_orders", lc::kv("symbol", symbol, "limit", 100));
  if (!orders.is_array()) co_return std::string();
  std::vector<const Json*> v;
  for (const auto& o : orders)
    if (o.is_object()) v.push_back(&o);
  auto at = [](const Json& o) {
    const int64_t t = json_field_whole(o, "updateTime");
    return t > 0 ? t : json_field_whole(o, "time");
  };
  std::stable_sort(v.begin(), v.end(), [&](const Json* a, const Json* b) {
    return at(*a) != at(*b) ? at(*a) < at(*b) : json_field_whole(*a, "orderId") < json_field_whole(*b, "orderId");
  });
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    const Json& o = **it;
    if (lc::upper(o, "side") != side || !(std::fabs(json_field_number(o, "executedQty")) > 0)) continue;
    if (cfg_get_as(o, "reduceOnly", false, json_word_bool) || cfg_get_as(o, "closePosition", false, json_word_bool))
      continue;
    if (!own_order(o, prefix)) co_return std::string();
    co_return json_field_text(o, "clientOrderId");
  }
  co_return std::string();
}

boost::asio::awaitable<void> Reconciler::sync_open_positions() {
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
  if (prefix.empty()) prefix = cfg_get<std::string>(C, "mode.tag", "");
  if (prefix.empty()) prefix = "QK";
  std::string client_error;
  try {
    auto c = co_await session()._ensure_shared_client();
    if (!c) c = co_await session()._ensure_client();
    if (!c) client_error = "client unavailable";
  } catch (const std::exception& e) {
    if (trading_util::is_aborted(e)) throw;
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
    positions = co_await session()._rest_call_by_name("futures_position_information");
    open_orders = co_await session()._rest_call_by_name("futures_get_open_orders");
  } catch (const std::exception& e) {
    if (trading_util::is_aborted(e)) throw;
    fetch_error = e.what();
  }
  if (!fetch_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка при получении позиций/ордеров: {}", fetch_error);
    note("🔥 Синхронизация: не удалось получить позиции/ордера.", "ERROR");
    co_return;
  }
  try {
    algo_orders = lc::unwrap_list(co_await session()._rest_call_by_name("futures_open_algo_orders"));
  } catch (const std::exception& e) {
    if (trading_util::is_aborted(e)) throw;
    algo_orders = Json::array();
  }
  std::vector<std::string> order_of;
  std::map<std::string, Json> by_symbol;
  if (positions.is_array())
    for (const auto& p : positions) {
      const std::string s = lc::upper(p, "symbol");
      const auto amt = json_field_finite(p, "positionAmt");
      if (s.empty() || !amt || std::fabs(*amt) <= 1e-12) continue;
      if (!by_symbol.count(s)) order_of.push_back(s);
      by_symbol[s] = p;
    }
  std::vector<Json> merged;
  if (open_orders.is_array())
    for (const auto& o : open_orders)
      if (auto n = normalise_regular(o)) merged.push_back(*n);
  for (const auto& o : algo_orders)
    if (auto n = normalise_algo(o)) merged.push_back(*n);
  // The journal first: the bot's own unfinished entries are never taken for foreign positions.
  const std::size_t tracked_before = position_tracker->get_open_positions_count();
  const std::set<std::string> recovered = co_await _recover_journal_intents(by_symbol, merged);
  std::set<std::string> open_symbols;
  for (const auto& s : order_of) open_symbols.insert(s);
  if (by_symbol.empty()) {
    position_tracker->external_symbols.clear();
    note("ℹ️ Синхронизация: открытых позиций не найдено.", "INFO");
    co_await _cancel_leftover_own_orders(open_symbols, prefix);
    co_return;
  }
  co_await _cancel_leftover_own_orders(open_symbols, prefix);
  std::set<std::string> external_order_syms;
  for (const auto& o : merged)
    if (!own_order(o, prefix) && !json_field_text(o, "symbol").empty()) external_order_syms.insert(json_field_text(o, "symbol"));
  const int64_t now_s = clock().now_ms() / 1000;
  std::vector<std::string> ignored;
  // The journal's positions count as added.
  int added = std::max(0, static_cast<int>(position_tracker->get_open_positions_count()) - static_cast<int>(tracked_before));
  for (const auto& s : order_of) {
    if (recovered.count(s)) continue;
    const Json& p = by_symbol[s];
    const double amt = json_field_number(p, "positionAmt");
    const std::string side = amt > 0 ? "BUY" : "SELL";
    std::vector<Json> mine;
    for (const auto& o : merged)
      if (json_field_text(o, "symbol") == s) mine.push_back(o);
    // A position protected by the bot's own orders, or opened by the bot's own entry order, is the
    // bot's, whatever the adoption setting (and with or without its journal).
    std::string own_cid;
    for (const auto& o : mine)
      if (own_cid.empty() && own_order(o, prefix)) own_cid = json_field_text(o, "clientOrderId");
    if (!own_cid.empty()) {
      QB_LOG_INFO(logger, "[{}] open orders carry the bot's client-id prefix: position taken as the bot's", s);
    } else {
      own_cid = co_await _own_entry_among_recent_orders(s, side, prefix);
      if (!own_cid.empty())
        QB_LOG_INFO(logger, "[{}] entry order {} carries the bot's client-id prefix: position taken as the bot's", s,
                    own_cid);
    }
    const bool own = !own_cid.empty();
    if (!adopt && !own) {
      ignored.push_back(s);
      continue;
    }
    const std::string key = fmt::format("{}_{}", s, now_s);
    PositionOpenArgs a;
    a.entry_time = Json(static_cast<double>(now_s));
    a.margin_used = json_field_finite(p, "initialMargin").value_or(0.0);
    a.risk_usd = 0.0;
    const AdoptedEntry e = co_await _adopted_entry_from_trades(s, side, std::fabs(amt));
    if (e.time_ms > 0) {
      a.entry_time = Json(static_cast<double>(e.time_ms) / 1000.0);
      a.commission_entry = e.fee;
    }
    bool ok = false;
    try {
      ok = position_tracker->add_position(key, side, std::fabs(amt), json_field_number(p, "entryPrice"), a);
    } catch (const std::exception& e) {
      QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, e.what());
    }
    if (!ok) {
      QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, "add_position refused");
      continue;
    }
    ++added;
    if (!mine.empty()) link_open_orders(s, mine);
    if (!own) continue;
    _link_own_client_ids(key, mine);
    if (const PositionRecord* r = position_tracker->get_position(key); r && !r->sl_id) {
      // The bot's position without a stop and without a plan to place one from: closed at market.
      QB_LOG_WARNING(logger, "[{}] {}: the bot's position has no stop and no journal plan: closing at market", s, key);
      EntryWork w;
      w.symbol = s;
      w.side = side;
      const double step = lc::grid_of(cfg(), s).step;
      w.step = step > 0 ? step : 1.0;
      const double entry_px = json_field_number(p, "entryPrice");
      co_await ctx_.entry->_close_unprotected_entry(w, key, own_cid, "SL", std::fabs(amt), entry_px);
      continue;
    }
    co_await protection()._start_position_monitor(key);
  }
  position_tracker->external_symbols.clear();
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
  note(fmt::format("✅ Синхронизация завершена. Подхвачено {} открытых позиций (добавлено: {}, внешних проигнорировано: {}).",
                   position_tracker->get_open_positions_count(), added, ignored.size()),
       "IMPORTANT");
}

}  // namespace qb

namespace qb {

namespace {

struct FilledClose {
  int64_t order_id = 0;
  double qty = 0, price = 0;
  int64_t time_ms = 0;
};

std::optional<FilledClose> filled_of(const Json& o) {
  const double q = std::fabs(json_field_number(o, "executedQty"));
  if (!(q > 0)) return std::nullopt;
  FilledClose f;
  f.order_id = json_field_whole(o, "orderId");
  f.qty = q;
  f.price = json_field_number(o, "avgPrice");
  f.time_ms = json_field_whole(o, "updateTime");
  return f.order_id ? std::optional<FilledClose>(f) : std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> Reconciler::reconcile_positions_with_exchange() {
  namespace lc = trading_util;
  if (!position_tracker) co_return;
  std::map<std::string, std::vector<std::string>> by_symbol;
  for (auto& [k, r] : position_tracker->get_all_positions())
    by_symbol[!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k)].push_back(k);
  for (const auto& [symbol, keys] : by_symbol) {
    try {
      Json info = co_await session()._rest_call_quiet("futures_position_information", lc::kv("symbol", symbol));
      if (!info.is_array()) continue;  // unknown: nothing is assumed
      double amt = 0;
      bool readable = true;
      for (const auto& e : info) {
        auto v = json_field_finite(e, "positionAmt");
        if (!v) readable = false;
        else if (std::fabs(*v) > 1e-12) {
          amt = std::fabs(*v);
          break;
        }
      }
      if (!readable) continue;
      // What the exchange holds for the bot's positions plus what a person added to them by hand.
      double tracked = 0;
      for (const auto& k : keys)
        if (const PositionRecord* r = position_tracker->get_position(k))
          tracked += r->quantity + std::max(0.0, json_field_number(r->extra, "external_qty"));
      double step = lc::grid_of(cfg(), symbol).step;
      if (amt >= tracked - std::max(step, 1e-12) / 2) continue;
      for (const auto& k : keys) {
        const PositionRecord* live = position_tracker->get_position(k);
        if (!live) continue;
        const PositionRecord rec = *live;
        std::optional<FilledClose> fill;
        std::string reason, kind;
        // A take-profit placed as an algo order is found through its actual order below.
        if (rec.tp_id && !book().is_algo(*rec.tp_id)) {
          Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", *rec.tp_id));
          if ((fill = filled_of(o))) reason = "TP hit", kind = "tp";
        }
        if (!fill) {
          // The stop, or a take-profit placed as an algo order: its actual order carries the fill.
          std::vector<Json> queries;
          for (const auto& [aid, key] : book().algo_links())
            if (key == k) queries.push_back(lc::kv("symbol", symbol, "algoId", aid));
          if (rec.sl_id) queries.push_back(lc::kv("symbol", symbol, "algoId", *rec.sl_id));
          if (!rec.sl_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.sl_cid));
          if (!rec.tp_cid.empty()) queries.push_back(lc::kv("symbol", symbol, "clientAlgoId", rec.tp_cid));
          for (const auto& q : queries) {
            Json a = co_await session()._rest_call_quiet("futures_get_algo_order", q);
            const int64_t actual = json_field_whole(a, "actualOrderId");
            if (!actual) continue;
            Json o = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", symbol, "orderId", actual));
            if (!(fill = filled_of(o))) continue;
            const std::string type = lc::upper(a, "orderType");
            const bool take = type.rfind("TAKE_PROFIT", 0) == 0;
            reason = take ? "TP hit" : "SL hit";
            kind = take ? "tp" : "sl";
            if (int64_t aid = json_field_whole(a, "algoId")) book().link_algo(aid, k);
            position_tracker->_index_order(k, actual);
            break;
          }
        }
        if (fill) {
          QB_LOG_INFO(logger, "[RECONCILE] {} {}: order {} filled {} @ {} while the stream was away", symbol, k,
                      fill->order_id, lc::plain(fill->qty), lc::plain(fill->price));
          const UtcTime when = fill->time_ms > 0 ? lc::from_ms(fill->time_ms) : clock().now();
          co_await closes()._finalize_position_from_order_fill(k, symbol, std::min(fill->qty, rec.quantity), fill->price, when,
                                                      reason, fill->order_id, fill->qty >= rec.quantity - 1e-12,
                                                      std::nullopt, kind);
        } else if (amt <= 1e-12) {
          // Closed by an order the bot does not know (a close on the exchange's site): its trades
          // since the entry name it, so its real fills and fees are booked.
          const int64_t since_ms = static_cast<int64_t>(to_epoch_seconds(rec.entry_time) * 1000.0);
          Json trades = co_await session()._rest_call_quiet("futures_user_trades",
                                                  lc::kv("symbol", symbol, "startTime", std::max<int64_t>(since_ms, 0)));
          int64_t close_id = 0, close_ms = 0;
          double close_qty = 0, close_quote = 0;
          if (trades.is_array())
            for (const auto& t : trades) {
              if (lc::upper(t, "side") == text::to_upper(rec.side) || json_field_whole(t, "time") < close_ms) continue;
              if (json_field_whole(t, "orderId") != close_id) close_qty = close_quote = 0;
              close_id = json_field_whole(t, "orderId");
              close_ms = json_field_whole(t, "time");
              close_qty += std::fabs(json_field_number(t, "qty"));
              close_quote += std::fabs(json_field_number(t, "qty")) * json_field_number(t, "price");
            }
          if (close_id && close_qty > 0) {
            QB_LOG_WARNING(logger, "[RECONCILE] {} {}: closed by order {} @ {} while the stream was away", symbol, k,
                           close_id, lc::plain(close_quote / close_qty));
            co_await closes()._finalize_position_from_order_fill(k, symbol, rec.quantity, close_quote / close_qty,
                                                        lc::from_ms(close_ms), "manual/market_exit", close_id, true,
                                                        std::nullopt, "manual");
            continue;
          }
          Json m = co_await session()._rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
          if (m.is_array() && !m.empty()) m = m[0];
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: flat on the exchange without a known closing order", symbol, k);
          co_await closes()._finalize_position_from_order_fill(k, symbol, rec.quantity, json_field_number(m, "markPrice"), clock().now(),
                                                      "manual/market_exit", std::nullopt, true, std::nullopt, "manual");
        }
      }
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] {}: {}", symbol, e.what());
    }
  }
}

boost::asio::awaitable<void> Reconciler::reconcile_loop() {
  using namespace std::chrono;
  constexpr double kTick = 5.0;         // seconds between looks at the pending orders
  constexpr double kOverdueSec = 30.0;  // an order sent this long ago without its outcome is overdue
  if (is_backtest) co_return;
  double since_last = 0;
  for (;;) {
    co_await clock().sleep(duration_cast<steady_clock::duration>(duration<double>(kTick)));
    since_last += kTick;
    if (!position_tracker || position_tracker->get_all_positions().empty()) {
      since_last = 0;
      continue;
    }
    const double every = cfg_get<double>(cfg(), "position_management.reconcile_interval_sec", 60.0);
    const double now_s = clock().now_seconds();
    bool overdue = false;
    for (const auto& [cid, m] : book().pending_by_cid())
      if (auto ts = json_field_finite(m, "ts");
          ts && now_s - *ts > kOverdueSec && !cfg_get_as(m, "abandoned", false, json_word_bool))
        overdue = true;
    const bool due = std::isfinite(every) && every > 0 && since_last >= every - 1e-9;
    // An overdue order is checked at most once per overdue period.
    if (!due && !(overdue && since_last >= kOverdueSec)) continue;
    since_last = 0;
    QB_LOG_DEBUG(logger, "[RECONCILE] {}: checking {} tracked position(s) with the exchange",
                 overdue ? "an order's outcome is overdue" : "periodic check", position_tracker->get_all_positions().size());
    try {
      co_await reconcile_positions_with_exchange();
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] periodic check: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> Reconciler::user_stream_connected() {
  if (!position_tracker || position_tracker->get_all_positions().empty()) co_return;
  QB_LOG_INFO(logger, "[RECONCILE] user stream connected: checking {} tracked position(s) with the exchange",
              position_tracker->get_all_positions().size());
  co_await reconcile_positions_with_exchange();
}

}  // namespace qb

namespace qb {

namespace {

namespace lc = trading_util;

// One order's trades of a symbol, in time order.
struct OrderTrades {
  int64_t order_id = 0;
  int64_t last_ms = 0;
  double qty = 0, quote = 0, fee = 0;
  double avg() const { return qty > 0 ? quote / qty : 0.0; }
};

using IntentFn = std::function<boost::asio::awaitable<void>(TradeIntentStore&)>;

std::string closing_side_of(const std::string& side) { return side == "BUY" ? "SELL" : "BUY"; }

// One of the bot's live reduce-only orders of a symbol (regular or algo).
struct LiveOrder {
  int64_t id = 0;
  bool algo = false;
  std::string cid;
  double price = 0;
};

// The bot's live reduce-only stops (stops = true) or take-profits on the symbol's closing side.
std::vector<LiveOrder> own_live_orders(const std::vector<Json>& open_orders, const std::string& sym,
                                       const std::string& close_side, const std::string& prefix, bool stops) {
  std::vector<LiveOrder> out;
  for (const auto& o : open_orders) {
    if (json_field_text(o, "symbol") != sym || !cfg_get_as(o, "reduceOnly", false, json_word_bool)) continue;
    if (!is_own_order(o, prefix, {})) continue;
    if (const std::string sd = lc::upper(o, "side"); !sd.empty() && sd != close_side) continue;
    const std::string type = lc::upper(o, "type");
    const bool stop = type == "STOP" || type == "STOP_MARKET";
    const bool take = type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET" || type == "LIMIT";
    if (stops ? !stop : !take) continue;
    LiveOrder l;
    l.id = json_field_whole(o, "orderId");
    l.algo = cfg_get_as(o, "algo", false, json_word_bool);
    l.cid = json_field_text(o, "clientOrderId");
    l.price = type == "LIMIT" ? json_field_number(o, "price") : json_field_number(o, "stopPrice");
    if (l.id) out.push_back(std::move(l));
  }
  return out;
}

// The stop a position keeps among its live stops: the journal's current one, unless a live stop is
// more protective (the highest for a long, the lowest for a short): stops only ever move forward,
// so that one is a move the journal did not get to record.
std::optional<std::size_t> stop_to_keep(const std::vector<LiveOrder>& stops, const std::string& current_cid,
                                        int64_t current_id, bool lng) {
  std::optional<std::size_t> best, current;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (!current && ((!current_cid.empty() && _cid_equiv(stops[i].cid, current_cid)) || (current_id && stops[i].id == current_id)))
      current = i;
    if (!best || (lng ? stops[i].price > stops[*best].price : stops[i].price < stops[*best].price)) best = i;
  }
  if (current && best && !(lng ? stops[*best].price > stops[*current].price : stops[*best].price < stops[*current].price))
    return current;
  return best;
}

// The intent's planned price: the planned text of the meta, else the number column.
std::string planned_text(const Json& intent, const Json& meta, const char* meta_key, const char* column) {
  std::string s = json_field_text(meta, meta_key);
  if (s.empty()) {
    if (auto v = json_field_finite(intent, column); v && *v > 0) s = lc::plain(*v);
  }
  return s;
}

}  // namespace

boost::asio::awaitable<std::set<std::string>> Reconciler::_recover_journal_intents(std::map<std::string, Json> positions,
                                                                                     std::vector<Json> open_orders) {
  std::set<std::string> adopted;
  if (is_backtest || !journal().store() || !position_tracker) co_return adopted;
  std::vector<Json> intents;
  try {
    intents = co_await journal().store()->read_unfinished();
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[RECOVERY] trade intent journal unreadable: {}", e.what());
    co_return adopted;
  }
  // Every stop an unfinished intent names: no intent's recovery cancels another's stop.
  recovery_stop_cids_.clear();
  for (const auto& intent : intents) {
    if (auto c = json_field_text(intent, "current_sl_client_id"); !c.empty()) recovery_stop_cids_.insert(c);
    Json meta;
    try {
      if (intent.contains("meta_json") && intent["meta_json"].is_string()) meta = Json::parse(intent["meta_json"].get<std::string>());
    } catch (const std::exception&) {
    }
    std::string c = json_field_text(meta, "sl_cid");
    if (c.empty() && !json_field_text(intent, "entry_client_id").empty()) c = _child_cid(json_field_text(intent, "entry_client_id"), "S");
    if (!c.empty()) recovery_stop_cids_.insert(c);
  }
  for (auto& intent : intents) {
    const std::string id = json_field_text(intent, "intent_id");
    try {
      co_await _recover_one_intent(std::move(intent), positions, open_orders, &adopted);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECOVERY] intent {}: {}", id, e.what());
    }
  }
  // What the exchange held when the recovery ran: no entry goes where it holds a position that
  // the book does not.
  if (ctx_.open_guard) {
    std::map<std::string, double> amounts;
    for (const auto& [sym, p] : positions) amounts[sym] = json_field_number(p, "positionAmt");
    ctx_.open_guard->note_exchange_positions(std::move(amounts));
  }
  co_return adopted;
}

boost::asio::awaitable<void> Reconciler::_recover_one_intent(Json intent, std::map<std::string, Json> positions,
                                                               std::vector<Json> open_orders,
                                                               std::set<std::string>* adopted) {
  const std::string id = json_field_text(intent, "intent_id");
  const std::string sym = lc::upper(intent, "symbol");
  const std::string side = lc::upper(intent, "side");
  const std::string status = json_field_text(intent, "status");
  const std::string cid = json_field_text(intent, "entry_client_id");
  const int64_t journal_oid = json_field_whole(intent, "entry_order_id");
  Json meta = Json::object();
  try {
    if (intent["meta_json"].is_string()) meta = Json::parse(intent["meta_json"].get<std::string>());
  } catch (const std::exception&) {
  }
  if (!meta.is_object()) meta = Json::object();
  if (sym.empty() || (side != "BUY" && side != "SELL") || (cid.empty() && !journal_oid)) co_return;
  // (Journal operations are named before they are awaited: g++ 12 destroys a lambda temporary
  // inside co_await twice.)
  auto mark = [this, id](std::string what, std::string error) -> boost::asio::awaitable<void> {
    IntentFn op;
    if (what == "closed") op = [id](TradeIntentStore& s) { return s.set_closed(id); };
    else if (what == "failed") op = [id, error](TradeIntentStore& s) { return s.set_failed(id, error); };
    else op = [id, error](TradeIntentStore& s) { return s.set_needs_attention(id, error); };
    co_await journal()._intent_op("recovery", std::move(op));
  };

  // 1. The entry order, by its client id (the journal's order id when there is no client id).
  Json entry;
  bool not_found = false;
  // (No temporaries of a conditional inside co_await: g++ 12 destroys them twice.)
  Json query = lc::kv("symbol", sym);
  if (journal_oid && cid.empty()) query["orderId"] = journal_oid;
  else query["origClientOrderId"] = cid;
  try {
    entry = co_await session()._rest_call_by_name("futures_get_order", std::move(query));
  } catch (const ExchangeApiError& e) {
    not_found = e.code_or_zero() == -2013;
    if (!not_found) QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry lookup failed: {}", sym, id, e.what());
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry lookup failed: {}", sym, id, e.what());
  }
  if (not_found) {
    QB_LOG_INFO(logger, "[RECOVERY] {} intent {} ({}): the exchange has no entry order {}", sym, id, status, cid);
    co_await mark("failed", "entry order not found on the exchange at restart");
    co_return;
  }
  if (!entry.is_object() || lc::upper(entry, "status").empty()) co_return;  // unknown now: left for the next start
  const std::string entry_status = lc::upper(entry, "status");
  const double executed = std::fabs(json_field_number(entry, "executedQty"));
  const int64_t order_id = json_field_whole(entry, "orderId");
  const lc::Grid grid = lc::grid_of(cfg(), sym);
  const double step = std::max(grid.step, 1e-12);
  if (!(executed > step / 2)) {
    if (entry_status == "NEW" || entry_status == "PARTIALLY_FILLED") {
      // Still open: the bot's pending entry again, watched until its outcome is known.
      if (order_id && !book().is_pending(order_id) && !book().is_pending_cid(cid)) {
        Json pm = Json::object();
        pm["symbol"] = sym;
        pm["side"] = side;
        pm["type"] = "ENTRY";
        pm["orderId"] = order_id;
        pm["clientOrderId"] = cid;
        pm["ts"] = clock().now_seconds();
        pm["intent_id"] = id;
        pm["recovered"] = true;
        if (auto v = json_field_finite(intent, "planned_sl")) pm["planned_sl"] = *v;
        if (auto v = json_field_finite(intent, "planned_tp")) pm["planned_tp"] = *v;
        book().add_pending(order_id, pm);
        if (!cid.empty()) book().add_pending_cid(cid, pm);
        QB_LOG_WARNING(logger, "[RECOVERY] {} intent {} ({}): entry {} still {} at restart: pending again", sym, id, status,
                       cid, entry_status);
        auto ex = co_await boost::asio::this_coro::executor;
        book().set_monitor("entry:" + (cid.empty() ? std::to_string(order_id) : cid),
                           spawn_task(ex, _watch_recovered_entry(intent, order_id, cid), "entry:" + cid));
      }
      co_return;
    }
    co_await mark("failed", "entry ended " + entry_status + " without a fill (found at restart)");
    co_return;
  }
  const double avg = ctx_.entry->_order_avg_price(entry) > 0 ? ctx_.entry->_order_avg_price(entry) : json_field_number(intent, "entry_avg_price");
  int64_t entry_ms = json_field_whole(entry, "updateTime");
  if (entry_ms <= 0) entry_ms = json_field_whole(entry, "time");
  if (entry_ms <= 0) entry_ms = json_field_whole(intent, "created_ts") * 1000;
  const std::string key = sym + "_" + std::to_string(entry_ms / 1000) + "_" + std::to_string(order_id);
  if (position_tracker->get_position(key)) co_return;
  const double qty = round_step_size(executed, grid.step > 0 ? grid.step : 0.0);

  // 2. The trades since the entry: the entry's own fees, and the reductions made since.
  Json trades =
      co_await session()._rest_call_quiet("futures_user_trades", lc::kv("symbol", sym, "startTime", std::max<int64_t>(entry_ms - 60'000, 0),
                                                              "limit", 1000));
  if (!trades.is_array()) co_return;  // unknown now: nothing is assumed
  std::vector<const Json*> tv;
  for (const auto& t : trades)
    if (t.is_object()) tv.push_back(&t);
  std::stable_sort(tv.begin(), tv.end(),
                   [](const Json* a, const Json* b) { return json_field_whole(*a, "time") < json_field_whole(*b, "time"); });
  double entry_fee = 0;
  bool entry_fee_known = false;
  std::vector<OrderTrades> reductions;
  double reduced = 0;
  for (const Json* tp : tv) {
    const Json& t = *tp;
    const double q = std::fabs(json_field_number(t, "qty"));
    const double fee = std::fabs(json_field_number(t, "commission"));
    const int64_t oid = json_field_whole(t, "orderId");
    if (oid == order_id) {
      if (fee > 0) entry_fee += co_await closes()._convert_fee_to_usdt(fee, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
      entry_fee_known = true;
      continue;
    }
    if (json_field_whole(t, "time") < entry_ms || lc::upper(t, "side") != closing_side_of(side) || !(q > 0)) continue;
    if (reduced >= qty - step / 2) break;  // what follows belongs to later positions
    if (reductions.empty() || reductions.back().order_id != oid) reductions.push_back(OrderTrades{oid});
    OrderTrades& r = reductions.back();
    r.qty = dec_add(r.qty, q);
    r.quote += q * json_field_number(t, "price");
    r.last_ms = json_field_whole(t, "time");
    if (fee > 0) r.fee += co_await closes()._convert_fee_to_usdt(fee, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
    reduced = dec_add(reduced, q);
  }
  const double rate = cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
  if (!entry_fee_known) entry_fee = avg * qty * rate;

  double amt = 0;
  if (auto it = positions.find(sym); it != positions.end()) amt = json_field_number(it->second, "positionAmt");
  const double held = side == "BUY" ? amt : -amt;  // > 0: open on the intent's side
  const bool open_now = held > step / 2 && reduced < qty - step / 2;
  const bool closed_now = !(held > step / 2) && !reductions.empty();
  if (!open_now && !closed_now) {
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: entry {} filled {}, but the symbol is flat without closing trades",
                   sym, id, order_id, lc::plain(qty));
    co_await mark("attention", "flat at restart without closing trades");
    co_return;
  }
  // A closed position is already booked when its row is in the history.
  if (closed_now) {
    bool booked = false;
    try {
      const auto path = closes().settings.trade_history_path ? *closes().settings.trade_history_path : history_file();
      std::vector<TradeHistoryRow> history;
      if (std::filesystem::exists(path)) history = co_await robust_read_history_async(path);
      for (const auto& row : history)
        if (row.symbol && text::to_upper(*row.symbol) == sym && row.entry_time &&
            std::fabs(to_epoch_seconds(*row.entry_time) - entry_ms / 1000.0) < 1.0)
          booked = true;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
    }
    if (booked) {
      co_await mark("closed", "");
      co_return;
    }
  }

  // 3. Registration with the reductions before the last close booked as partial closes.
  const std::string sl_cid = json_field_text(meta, "sl_cid").empty() ? _child_cid(cid, "S") : json_field_text(meta, "sl_cid");
  const std::string tp_cid = json_field_text(meta, "tp_cid").empty() ? _child_cid(cid, "T") : json_field_text(meta, "tp_cid");
  // The position's current stop as the journal knows it (the original child on older rows).
  std::string cur_sl_cid = json_field_text(intent, "current_sl_client_id");
  int64_t cur_sl_oid = json_field_whole(intent, "current_sl_order_id");
  const double cur_sl_price = json_field_number(intent, "current_sl_price");
  if (cur_sl_cid.empty()) {
    cur_sl_cid = sl_cid;
    if (!cur_sl_oid) cur_sl_oid = json_field_whole(intent, "sl_order_id");
  }
  const std::string sl_str = cur_sl_price > 0 ? lc::plain(cur_sl_price) : planned_text(intent, meta, "planned_sl_str", "planned_sl");
  const std::string tp_str = planned_text(intent, meta, "planned_tp_str", "planned_tp");
  const double sign = side == "BUY" ? 1.0 : -1.0;
  std::size_t partial_count = closed_now ? reductions.size() - 1 : reductions.size();
  double partial_qty = 0, partial_gross = 0, partial_net = 0;
  for (std::size_t i = 0; i < partial_count; ++i) {
    const OrderTrades& r = reductions[i];
    const double g = sign * (r.avg() - avg) * r.qty;
    partial_qty = dec_add(partial_qty, r.qty);
    partial_gross += g;
    partial_net += g - r.fee;
  }
  // In decimals: 1.326 - 1.092 is 0.234, not one step less.
  double local_qty = std::max(0.0, step_difference(qty, partial_qty, grid.step > 0 ? grid.step : 0.0));
  if (open_now) local_qty = std::min(local_qty, round_step_size(held, grid.step > 0 ? grid.step : 0.0));
  if (!(local_qty > 0)) co_return;
  PositionOpenArgs a;
  a.entry_id = order_id;
  a.entry_time = static_cast<double>(entry_ms) / 1000.0;
  a.commission_entry = entry_fee;
  if (auto v = json_to_double(Json(sl_str))) a.sl_price_for_check = *v;
  if (auto v = json_to_double(Json(tp_str))) a.tp_price_for_check = *v;
  if (closed_now) {
    if (auto v = json_field_whole(intent, "sl_order_id")) a.sl_id = v;
    if (auto v = json_field_whole(intent, "tp_order_id")) a.tp_id = v;
  }
  if (!position_tracker->add_position(key, Json(side), Json(local_qty), Json(avg), a)) co_return;
  book().set_intent(key, id);
  if (order_id) {
    book().link_order(order_id, key);
    position_tracker->order_to_position[order_id] = key;
  }
  position_tracker->update_position_field(key, "sl_cid", sl_cid);
  position_tracker->update_position_field(key, "tp_cid", tp_cid);
  if (auto tf = json_field_text(meta, "entry_tf"); !tf.empty()) position_tracker->update_position_field(key, "entry_tf", tf);
  if (partial_count > 0) {
    position_tracker->update_position_field(key, "realized_partial_pnl", partial_net);
    position_tracker->update_position_field(key, "realized_partial_gross", partial_gross);
    QB_LOG_INFO(logger, "[RECOVERY] {} {}: {} reduced by {} before the restart (net {:.4f} USDT)", sym, key,
                lc::plain(qty), lc::plain(partial_qty), partial_net);
  }

  // 4a. Closed while the bot was away: booked once from the closing order's fills.
  if (closed_now) {
    const OrderTrades& last = reductions.back();
    std::string reason = "manual/market_exit", kind = "manual";
    // The stop the journal names now (a moved one), the original stop, the take-profit.
    std::vector<std::tuple<std::string, const char*, const char*>> candidates;
    if (cur_sl_cid != sl_cid) candidates.emplace_back(cur_sl_cid, "SL hit", "sl");
    candidates.emplace_back(sl_cid, "SL hit", "sl");
    candidates.emplace_back(tp_cid, "TP hit", "tp");
    for (const auto& [ccid, r, k] : candidates) {
      Json o = co_await session()._rest_call_quiet("futures_get_algo_order", lc::kv("symbol", sym, "clientAlgoId", ccid));
      int64_t child = json_field_whole(o, "actualOrderId");
      if (!child && k == std::string("sl") && ccid == cur_sl_cid && cur_sl_oid) {
        o = co_await session()._rest_call_quiet("futures_get_algo_order", lc::kv("symbol", sym, "algoId", cur_sl_oid));
        child = json_field_whole(o, "actualOrderId");
      }
      if (!child) {
        Json plain = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", sym, "origClientOrderId", ccid));
        child = json_field_whole(plain, "orderId");
      }
      if (child && child == last.order_id) {
        reason = r;
        kind = k;
        if (int64_t aid = json_field_whole(o, "algoId")) {
          book().link_algo(aid, key);
          if (k == std::string("sl")) position_tracker->update_sl_tp_ids(key, aid, nullptr);
          else position_tracker->update_sl_tp_ids(key, nullptr, aid);
        }
        break;
      }
    }
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: closed by order {} ({}) while the bot was away: booking it", sym, key,
                   last.order_id, reason);
    co_await closes()._finalize_position_from_order_fill(key, sym, local_qty, last.avg(), lc::from_ms(last.last_ms), reason,
                                                last.order_id, true, std::nullopt, kind, kind == "tp");
    if (!position_tracker->get_position(key)) {
      book().drop_intent(key);
      co_await mark("closed", "");
    } else {
      position_tracker->remove_position(key);
      book().drop_intent(key);
    }
    co_return;
  }

  // 4b. Open: the bot's position. Its stop and take-profit, placed when missing.
  adopted->insert(sym);
  QB_LOG_WARNING(logger, "[RECOVERY] {} intent {} ({}): open position {} {} @ {} taken as the bot's", sym, id, status,
                 side, lc::plain(local_qty), lc::plain(avg));
  // The position's live stops are all the bot's reduce-only stops on the symbol, whatever their
  // id: one is kept (the journal's current one, else the most protective), the others cancelled.
  const std::string prefix = client_order_id_prefix(cfg());
  const bool lng = side == "BUY";
  std::vector<LiveOrder> stops, others;
  for (auto& l : own_live_orders(open_orders, sym, closing_side_of(side), prefix, true)) {
    const bool foreign_intent = recovery_stop_cids_.count(l.cid) && !_cid_equiv(l.cid, cur_sl_cid) && !_cid_equiv(l.cid, sl_cid);
    (foreign_intent ? others : stops).push_back(std::move(l));
  }
  const std::vector<LiveOrder> targets = own_live_orders(open_orders, sym, closing_side_of(side), prefix, false);
  std::optional<LiveOrder> kept;
  if (auto i = stop_to_keep(stops, cur_sl_cid, cur_sl_oid, lng)) kept = stops[*i];
  for (const auto& l : stops) {
    if (kept && l.id == kept->id) continue;
    Json params = lc::kv("symbol", sym);
    params[l.algo ? "algoId" : "orderId"] = l.id;
    const std::string op = l.algo ? "futures_cancel_algo_order" : "futures_cancel_order";
    Json r = co_await session()._rest_call_quiet(op, std::move(params));
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: a second stop of the bot {} ({}) at {}: {}", sym, key, l.id, l.cid,
                   lc::plain(l.price), r.is_null() ? "cancel failed" : "cancelled");
  }
  const double stop = json_to_double(Json(sl_str)).value_or(0.0);
  EntryWork w;
  w.symbol = sym;
  w.side = side;
  w.step = grid.step > 0 ? grid.step : 1.0;
  w.intent_id = id;
  if (!kept && stop > 0) {
    const double mark_px = co_await closes()._mark_price(sym);
    if (mark_px > 0 && (side == "BUY" ? mark_px <= stop : mark_px >= stop)) {
      QB_LOG_WARNING(logger, "[RECOVERY] {} {}: stop {} already crossed (mark {}): closing at market", sym, key,
                     lc::plain(stop), lc::plain(mark_px));
      co_await ctx_.entry->_close_unprotected_entry(w, key, cid, "SL", local_qty, avg);
      if (!position_tracker->get_position(key)) co_await mark("closed", "");
      co_return;
    }
  }
  // A client id is never sent twice: one the exchange already knows gives way to a fresh one.
  auto unused_or_fresh = [this, sym, prefix](std::string c, std::string kind) -> boost::asio::awaitable<std::string> {
    bool known = c.empty();
    for (const auto& [op, field] : {std::pair{"futures_get_algo_order", "clientAlgoId"}, std::pair{"futures_get_order", "origClientOrderId"}}) {
      if (known) break;
      try {
        Json o = co_await session()._rest_call_by_name(op, lc::kv("symbol", sym, field, c));
        known = o.is_object() && !o.empty();
      } catch (const ExchangeApiError& e) {
        known = e.code_or_zero() != -2013;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        known = true;
      }
    }
    co_return known ? make_replacement_client_id(prefix, sym, kind, clock().now_ms()) : c;
  };
  const bool trailing = cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false);
  ProtectiveOrderIds ids;
  std::string used_sl_cid, used_tp_cid = tp_cid;
  double used_sl_price = stop;
  std::optional<std::string> tp_text;
  if (!tp_str.empty()) tp_text = tp_str;
  if (!targets.empty()) {
    ids.tp_id = targets.front().id;
    used_tp_cid = targets.front().cid;
    if (targets.front().algo) book().link_algo(targets.front().id, key);
  }
  if (kept) {
    QB_LOG_INFO(logger, "[RECOVERY] {} {}: its stop {} ({}) at {} is live: kept", sym, key, kept->id, kept->cid,
                lc::plain(kept->price));
    ids.sl_id = kept->id;
    used_sl_cid = kept->cid;
    if (kept->price > 0) used_sl_price = kept->price;
    if (kept->algo) book().link_algo(kept->id, key);
    // Its take-profit when it is missing (the live algo stop is found again, not sent).
    if (targets.empty() && !trailing && tp_text && kept->algo) {
      std::string tcid = co_await unused_or_fresh(tp_cid, "T");
      std::string err;
      try {
        ProtectiveOrderIds t = co_await protection()._place_tp_sl_orders(nullptr, sym, side, lc::plain(local_qty),
                                                                         lc::plain(used_sl_price), tp_text, cid,
                                                                         kept->cid, tcid, key);
        ids.tp_id = t.tp_id;
        used_tp_cid = tcid;
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        err = e.what();
      }
      if (!err.empty()) QB_LOG_ERROR(logger, "[RECOVERY] {} take-profit: {}", sym, err);
    }
  } else if (stop > 0) {
    used_sl_cid = co_await unused_or_fresh(cur_sl_cid, "S");
    if (targets.empty()) used_tp_cid = co_await unused_or_fresh(tp_cid, "T");
    std::string err;
    try {
      ProtectiveOrderIds placed = co_await protection()._place_tp_sl_orders(nullptr, sym, side, lc::plain(local_qty), sl_str,
                                                                            tp_text, cid, used_sl_cid, used_tp_cid, key);
      ids.sl_id = placed.sl_id;
      if (placed.tp_id) ids.tp_id = placed.tp_id;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      err = e.what();
    }
    if (!err.empty()) QB_LOG_ERROR(logger, "[RECOVERY] {} protection: {}", sym, err);
  }
  if (ids.sl_id && !book().is_algo(*ids.sl_id)) book().link_order(*ids.sl_id, key);
  if (ids.tp_id && !book().is_algo(*ids.tp_id)) book().link_order(*ids.tp_id, key);
  position_tracker->update_sl_tp_ids(key, ids.sl_id ? Json(*ids.sl_id) : Json(nullptr),
                                     ids.tp_id ? Json(*ids.tp_id) : Json(nullptr));
  if (ids.sl_id) {
    position_tracker->update_position_field(key, "sl_cid", used_sl_cid);
    if (used_sl_price > 0) position_tracker->update_position_field(key, "sl_price_for_check", used_sl_price);
  }
  if (ids.tp_id) position_tracker->update_position_field(key, "tp_cid", used_tp_cid);
  {
    const auto sl_id = ids.sl_id, tp_id = ids.tp_id;
    std::optional<std::string> named;
    std::optional<double> named_price;
    if (sl_id) {
      named = used_sl_cid;
      if (used_sl_price > 0) named_price = used_sl_price;
    }
    IntentFn op = [id, sl_id, tp_id, named, named_price](TradeIntentStore& s) {
      return s.set_protection_sent(id, sl_id, tp_id, named, named_price);
    };
    co_await journal()._intent_op("set_protection_sent", std::move(op));
  }
  if (!ids.sl_id) {
    co_await ctx_.entry->_close_unprotected_entry(w, key, cid, "SL", local_qty, avg);
    if (!position_tracker->get_position(key)) co_await mark("closed", "");
    co_return;
  }
  co_await protection()._start_position_monitor(key);
  if (!ids.tp_id && !trailing && !tp_str.empty()) {
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: take-profit could not be placed", sym, key);
    co_await mark("attention", "take-profit missing after restart");
    co_return;
  }
  IntentFn done = [id](TradeIntentStore& s) { return s.set_done(id); };
  co_await journal()._intent_op("set_done", std::move(done));
}

boost::asio::awaitable<void> Reconciler::_watch_recovered_entry(Json intent, int64_t order_id, std::string cid) {
  using namespace std::chrono;
  const std::string id = json_field_text(intent, "intent_id");
  const std::string sym = lc::upper(intent, "symbol");
  // Every second for half a minute, every 5 s for ten minutes, then every 30 s.
  for (int n = 0;; ++n) {
    co_await clock().sleep(n < 30 ? seconds(1) : n < 150 ? seconds(5) : seconds(30));
    if (position_tracker)
      for (const auto& [k, r] : position_tracker->get_all_positions())
        if (r.entry_id == order_id) co_return;  // registered meanwhile
    Json q = lc::kv("symbol", sym);
    if (!cid.empty()) q["origClientOrderId"] = cid;
    else q["orderId"] = order_id;
    Json o = co_await session()._rest_call_quiet("futures_get_order", std::move(q));
    const std::string st = lc::upper(o, "status");
    if (st.empty() || st == "NEW" || st == "PARTIALLY_FILLED") continue;
    // Its outcome is known: the recovery of the intent runs again on what the exchange holds now.
    Json info = co_await session()._rest_call_quiet("futures_position_information", lc::kv("symbol", sym));
    if (!info.is_array()) continue;
    std::map<std::string, Json> positions;
    for (const auto& p : info)
      if (lc::upper(p, "symbol") == sym && std::fabs(json_field_number(p, "positionAmt")) > 1e-12) positions[sym] = p;
    std::vector<Json> orders;
    Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", lc::kv("symbol", sym));
    Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", lc::kv("symbol", sym)));
    if (!regular.is_array() || !algos.is_array()) continue;
    for (const auto& r : regular)
      if (auto n2 = normalise_regular(r)) orders.push_back(*n2);
    for (const auto& a : algos)
      if (auto n2 = normalise_algo(a)) orders.push_back(*n2);
    book().drop_pending(order_id, cid);
    QB_LOG_WARNING(logger, "[RECOVERY] {} intent {}: the entry {} pending since the restart ended {}", sym, id, cid, st);
    Json fresh = intent;
    if (journal().store())
      if (auto row = journal().store()->read_intent(id)) fresh = *row;
    std::set<std::string> adopted;
    try {
      co_await _recover_one_intent(std::move(fresh), std::move(positions), std::move(orders), &adopted);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECOVERY] intent {}: {}", id, e.what());
    }
    co_return;
  }
}

boost::asio::awaitable<void> Reconciler::_cancel_leftover_own_orders(std::set<std::string> open_symbols,
                                                                       std::string prefix) {
  if (!position_tracker) co_return;
  // Read again: the recovery may have closed positions and cancelled their orders.
  std::vector<Json> open_orders;
  Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", Json::object());
  Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", Json::object()));
  if (regular.is_array())
    for (const auto& o : regular)
      if (auto n = normalise_regular(o)) open_orders.push_back(*n);
  if (algos.is_array())
    for (const auto& o : algos)
      if (auto n = normalise_algo(o)) open_orders.push_back(*n);
  for (auto& [k, r] : position_tracker->get_all_positions())
    open_symbols.insert(!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k));
  for (const auto& o : open_orders) {
    const std::string sym = json_field_text(o, "symbol");
    if (sym.empty() || open_symbols.count(sym) || !own_order(o, prefix)) continue;
    if (!cfg_get_as(o, "reduceOnly", false, json_word_bool)) continue;
    const int64_t oid = json_field_whole(o, "orderId");
    if (!oid) continue;
    const bool algo = cfg_get_as(o, "algo", false, json_word_bool);
    Json params = lc::kv("symbol", sym);
    params[algo ? "algoId" : "orderId"] = oid;
    const std::string op = algo ? "futures_cancel_algo_order" : "futures_cancel_order";
    Json r = co_await session()._rest_call_quiet(op, std::move(params));
    QB_LOG_WARNING(logger, "[SYNC] {}: the bot's {} order {} ({}) left on a flat symbol: {}", sym, json_field_text(o, "type"),
                   oid, json_field_text(o, "clientOrderId"), r.is_null() ? "cancel failed" : "cancelled");
  }
}

}  // namespace qb
