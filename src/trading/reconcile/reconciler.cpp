// Startup sync of the position tracker with the exchange account, and the linking of an adopted
// position's protective orders.
#include "trading/reconcile/reconciler.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "runtime/runtime_context.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/reconcile/reconcile_internal.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qb {

Reconciler::Reconciler(Deps deps, Settings s)
    : settings(std::move(s)), impl_(std::make_unique<Impl>(std::move(deps), settings)) {}
Reconciler::~Reconciler() = default;

boost::asio::awaitable<void> Reconciler::sync_open_positions() { return impl_->sync_open_positions(); }
boost::asio::awaitable<void> Reconciler::reconcile_positions_with_exchange() {
  return impl_->reconcile_positions_with_exchange();
}
boost::asio::awaitable<void> Reconciler::user_stream_connected() { return impl_->user_stream_connected(); }
boost::asio::awaitable<void> Reconciler::reconcile_loop() { return impl_->reconcile_loop(); }
void Reconciler::request_check(std::string reason) { impl_->request_check(std::move(reason)); }
boost::asio::awaitable<void> Reconciler::stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                                      std::string status) {
  return impl_->stop_removed(std::move(position_key), std::move(client_id), algo_id, std::move(status));
}
boost::asio::awaitable<void> Reconciler::position_grew(std::string position_key) {
  return impl_->position_grew(std::move(position_key));
}
bool Reconciler::entries_blocked(const std::string& symbol) const { return impl_->entries_blocked(symbol); }

namespace reconcile_detail {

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

std::string bot_prefix(const Json& C) {
  std::string prefix = cfg_get<std::string>(C, "mode.client_order_id_prefix", "");
  if (prefix.empty()) prefix = cfg_get<std::string>(C, "mode.tag", "");
  if (prefix.empty()) prefix = "QK";
  return prefix;
}

std::string symbol_of(const std::string& key, const PositionRecord& r) {
  return !r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(key);
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

std::optional<int64_t> positive_id(int64_t id) { return id > 0 ? std::optional<int64_t>(id) : std::nullopt; }

}  // namespace reconcile_detail

namespace rd = reconcile_detail;

namespace {

namespace lc = trading_util;

std::string sample_of(std::vector<std::string> syms) {
  std::sort(syms.begin(), syms.end());
  std::string s;
  for (std::size_t i = 0; i < syms.size() && i < 10; ++i) s += (i ? ", " : "") + syms[i];
  if (syms.size() > 10) s += fmt::format(" (+{})", syms.size() - 10);
  return s;
}

}  // namespace

void Reconciler::Impl::link_open_orders(const std::string& symbol_in, const std::vector<Json>& orders) {
  if (!tracker()) return;
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  if (symbol.empty() || orders.empty()) return;
  std::vector<std::string> keys;
  for (auto& [k, r] : tracker()->get_all_positions())
    if ((r.symbol == symbol || position_key_symbol(k) == symbol) && r.quantity > 1e-12) keys.push_back(k);
  if (keys.empty()) return;
  const double tick = lc::grid_of(tracker()->config(), symbol).tick;
  std::set<int64_t> handled;
  for (const auto& o : orders) {
    if (lc::upper(o, "symbol") != symbol) continue;
    if (!cfg_get_as(o, "reduceOnly", false, json_word_bool) && !cfg_get_as(o, "closePosition", false, json_word_bool))
      continue;
    std::optional<int64_t> id;
    for (const char* k : {"orderId", "algoId", "algoID", "id"})
      if ((id = rd::whole_id(o, k))) break;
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
      const PositionRecord* r = tracker()->get_position(k);
      if (!r || (stop ? r->sl_id.has_value() : r->tp_id.has_value())) continue;
      if (stop) tracker()->update_sl_tp_ids(k, *id, nullptr);
      else tracker()->update_sl_tp_ids(k, nullptr, *id);
      if (price > 0) {
        const double px = rd::finite_or_zero(tick > 0 ? adjust_price(price, tick, "nearest") : price);
        tracker()->modify(k, [&](PositionRecord& p) { (stop ? p.sl_price_for_check : p.tp_price_for_check) = px; });
      }
      break;
    }
  }
}

boost::asio::awaitable<Reconciler::Impl::AdoptedEntry> Reconciler::Impl::_adopted_entry_from_trades(std::string symbol,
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
    if (com > 0) fee += co_await deps_.fee_to_usdt(com, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
  }
  if (!(got > 0) || first_ms <= 0) co_return out;
  out.time_ms = first_ms;
  out.fee = fee * std::min(1.0, qty / got);
  co_return out;
}

void Reconciler::Impl::_link_own_client_ids(const std::string& key, const std::vector<Json>& orders) {
  const PositionRecord* r = tracker() ? tracker()->get_position(key) : nullptr;
  if (!r) return;
  const std::optional<int64_t> sl = r->sl_id, tp = r->tp_id;
  for (const auto& o : orders) {
    const int64_t id = json_field_whole(o, "orderId");
    const std::string cid = normalize_client_id(o.value("clientOrderId", Json(nullptr)));
    const bool is_sl = sl && *sl == id, is_tp = tp && *tp == id;
    if (!id || (!is_sl && !is_tp)) continue;
    if (cfg_get_as(o, "algo", false, json_word_bool)) book().link_algo(id, key);
    if (!cid.empty()) tracker()->modify(key, [&](PositionRecord& p) { (is_sl ? p.sl_cid : p.tp_cid) = cid; });
  }
}

boost::asio::awaitable<std::string> Reconciler::Impl::_own_entry_among_recent_orders(std::string symbol, std::string side,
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
    if (!rd::own_order(o, prefix)) co_return std::string();
    co_return json_field_text(o, "clientOrderId");
  }
  co_return std::string();
}

boost::asio::awaitable<void> Reconciler::Impl::_take_exchange_position(std::string s, Json p, std::vector<Json> mine,
                                                                  std::string prefix, bool adopt,
                                                                  std::vector<std::string>* ignored, int* added) {
  const int64_t now_s = clock().now_ms() / 1000;
  const double amt = json_field_number(p, "positionAmt");
  const std::string side = amt > 0 ? "BUY" : "SELL";
  // A position protected by the bot's own orders, or opened by the bot's own entry order, is the
  // bot's, whatever the adoption setting (and with or without its journal).
  std::string own_cid;
  for (const auto& o : mine)
    if (own_cid.empty() && rd::own_order(o, prefix)) own_cid = json_field_text(o, "clientOrderId");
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
    ignored->push_back(s);
    co_return;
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
    ok = tracker()->add_position(key, side, std::fabs(amt), json_field_number(p, "entryPrice"), a);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, e.what());
  }
  if (!ok) {
    QB_LOG_WARNING(logger, "[{}] Не удалось добавить позицию в трекер: {}", s, "add_position refused");
    co_return;
  }
  ++*added;
  if (!mine.empty()) link_open_orders(s, mine);
  if (!own) co_return;
  _link_own_client_ids(key, mine);
  if (const PositionRecord* r = tracker()->get_position(key); r && !r->sl_id) {
    // The bot's position without a stop and without a plan to place one from: closed at market.
    QB_LOG_WARNING(logger, "[{}] {}: the bot's position has no stop and no journal plan: closing at market", s, key);
    EntryWork w;
    w.symbol = s;
    w.side = side;
    const double step = lc::grid_of(cfg(), s).step;
    w.step = step > 0 ? step : 1.0;
    const double entry_px = json_field_number(p, "entryPrice");
    co_await deps_.close_unprotected(w, key, own_cid, "SL", std::fabs(amt), entry_px);
    co_return;
  }
  co_await deps_.start_monitor(key);
}

boost::asio::awaitable<void> Reconciler::Impl::sync_open_positions() {
  auto note = [this](const std::string& text, const std::string& level) {
    if (level == "ERROR" || level == "WARNING" || level == "IMPORTANT") QB_LOG_WARNING(logger, "{}", text);
    else QB_LOG_INFO(logger, "{}", text);
  };
  QB_LOG_INFO(logger, "Синхронизация открытых позиций с биржей...");
  if (!tracker()) co_return;
  const Json& C = tracker()->config();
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
  // Until this sync has run once in full, no entry is sent and the loop runs it again.
  recovery_started_ = true;
  if (!client_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка: не удалось получить REST-клиент: {}", client_error);
    note("🔥 Синхронизация: не удалось получить REST-клиент.", "ERROR");
    co_return;
  }
  Json positions, open_orders, algo_orders = Json::array();
  std::string fetch_error;
  // The reads are retried with a bounded back-off: a failed one would leave the restart unrecovered.
  std::chrono::milliseconds delay = settings.sync_retry_first;
  for (int attempt = 1;; ++attempt) {
    fetch_error.clear();
    try {
      positions = co_await session()._rest_call_by_name("futures_position_information");
      open_orders = co_await session()._rest_call_by_name("futures_get_open_orders");
      algo_orders = lc::unwrap_list(co_await session()._rest_call_by_name("futures_open_algo_orders"));
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      fetch_error = e.what();
    }
    if (fetch_error.empty() || attempt >= settings.sync_read_attempts) break;
    QB_LOG_WARNING(logger, "[SYNC] account read failed ({}): retry {} in {} ms", fetch_error, attempt, delay.count());
    co_await clock().sleep(delay);
    delay *= 2;
  }
  if (!fetch_error.empty()) {
    QB_LOG_ERROR(logger, "Критическая ошибка при получении позиций/ордеров: {}", fetch_error);
    note("🔥 Синхронизация: не удалось получить позиции/ордера.", "ERROR");
    co_return;
  }
  if (!algo_orders.is_array()) algo_orders = Json::array();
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
      if (auto n = rd::normalise_regular(o)) merged.push_back(*n);
  for (const auto& o : algo_orders)
    if (auto n = rd::normalise_algo(o)) merged.push_back(*n);
  // The journal first: the bot's own unfinished entries are never taken for foreign positions.
  const std::size_t tracked_before = tracker()->get_open_positions_count();
  const std::set<std::string> recovered = co_await _recover_journal_intents(by_symbol, merged);
  std::set<std::string> open_symbols;
  for (const auto& s : order_of) open_symbols.insert(s);
  if (by_symbol.empty()) {
    tracker()->set_external_symbols({});
    note("ℹ️ Синхронизация: открытых позиций не найдено.", "INFO");
    co_await _cancel_leftover_own_orders(open_symbols, prefix);
    recovery_done_ = true;
    _note_held_symbols();
    co_return;
  }
  co_await _cancel_leftover_own_orders(open_symbols, prefix);
  std::set<std::string> external_order_syms;
  for (const auto& o : merged)
    if (!rd::own_order(o, prefix) && !json_field_text(o, "symbol").empty()) external_order_syms.insert(json_field_text(o, "symbol"));
  std::vector<std::string> ignored;
  // The journal's positions count as added.
  int added = std::max(0, static_cast<int>(tracker()->get_open_positions_count()) - static_cast<int>(tracked_before));
  for (const auto& s : order_of) {
    if (recovered.count(s)) continue;
    std::vector<Json> mine;
    for (const auto& o : merged)
      if (json_field_text(o, "symbol") == s) mine.push_back(o);
    co_await _take_exchange_position(s, by_symbol[s], mine, prefix, adopt, &ignored, &added);
  }
  tracker()->set_external_symbols(block ? std::set<std::string>(ignored.begin(), ignored.end()) : std::set<std::string>{});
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
                   tracker()->get_open_positions_count(), added, ignored.size()),
       "IMPORTANT");
  recovery_done_ = true;
  _note_held_symbols();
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

boost::asio::awaitable<void> Reconciler::Impl::_book_closes_of_symbol(std::string symbol_in) {
  namespace lc = trading_util;
  if (!tracker()) co_return;
  std::vector<std::string> keys;
  for (auto& [k, r] : tracker()->get_all_positions())
    if ((!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k)) == symbol_in) keys.push_back(k);
  std::vector<std::string> symbols(1, symbol_in);
  for (const auto& symbol : symbols) {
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
        if (const PositionRecord* r = tracker()->get_position(k))
          tracked += r->quantity + std::max(0.0, json_field_number(r->extra, "external_qty"));
      double step = lc::grid_of(cfg(), symbol).step;
      if (amt >= tracked - std::max(step, 1e-12) / 2) continue;
      session().request_user_stream_restart(symbol + ": a close the user stream did not deliver");
      for (const auto& k : keys) {
        const PositionRecord* live = tracker()->get_position(k);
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
            tracker()->link_order_id(k, actual);
            break;
          }
        }
        if (fill) {
          QB_LOG_INFO(logger, "[RECONCILE] {} {}: order {} filled {} @ {} while the stream was away", symbol, k,
                      fill->order_id, lc::plain(fill->qty), lc::plain(fill->price));
          const UtcTime when = fill->time_ms > 0 ? lc::from_ms(fill->time_ms) : clock().now();
          co_await deps_.finalize_close(k, symbol, std::min(fill->qty, rec.quantity), fill->price, when, reason,
                                        fill->order_id, fill->qty >= rec.quantity - 1e-12, kind, false);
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
            co_await deps_.finalize_close(k, symbol, rec.quantity, close_quote / close_qty, lc::from_ms(close_ms),
                                          "manual/market_exit", close_id, true, "manual", false);
            continue;
          }
          Json m = co_await session()._rest_call_quiet("futures_mark_price", lc::kv("symbol", symbol));
          if (m.is_array() && !m.empty()) m = m[0];
          QB_LOG_WARNING(logger, "[RECONCILE] {} {}: flat on the exchange without a known closing order", symbol, k);
          co_await deps_.finalize_close(k, symbol, rec.quantity, json_field_number(m, "markPrice"), clock().now(),
                                        "manual/market_exit", std::nullopt, true, "manual", false);
        }
      }
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] {}: {}", symbol, e.what());
    }
  }
}

namespace {

namespace lc2 = trading_util;


std::string stop_text(const PositionRecord& r) {
  if (!r.sl_cid.empty()) return r.sl_cid;
  return r.sl_id ? std::to_string(*r.sl_id) : std::string("-");
}

}  // namespace

void Reconciler::Impl::_note_held_symbols() {
  if (!tracker()) return;
  std::set<std::string> held;
  for (auto& [k, r] : tracker()->get_all_positions())
    held.insert(!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k));
  // A position closed since: checked at once, its orders may not all be cancelled.
  for (const auto& s : held_last_)
    if (!held.count(s)) check_requested_ = true;
  dirty_.insert(held.begin(), held.end());
  held_last_ = std::move(held);
}

void Reconciler::Impl::request_check(std::string reason) {
  if (!check_requested_) QB_LOG_INFO(logger, "[RECONCILE] check requested: {}", reason);
  check_requested_ = true;
}

bool Reconciler::Impl::entries_blocked(const std::string&) const { return recovery_started_ && !recovery_done_; }

boost::asio::awaitable<void> Reconciler::Impl::stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                                      std::string status) {
  if (deps_.is_backtest || !tracker() || !tracker()->get_position(position_key)) co_return;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: stop {} ({}) {} without the bot: checking its protection", position_key,
                 client_id, algo_id, status);
  removed_stops_[position_key] = client_id.empty() ? std::to_string(algo_id) : client_id;
  if (checking_) {
    check_requested_ = true;
    co_return;
  }
  co_await reconcile_positions_with_exchange();
}

boost::asio::awaitable<void> Reconciler::Impl::position_grew(std::string position_key) {
  if (deps_.is_backtest || !tracker() || !tracker()->get_position(position_key)) co_return;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: grown by a later fill of its entry: checking its protection", position_key);
  co_await reconcile_positions_with_exchange();
  check_requested_ = true;
  // Its take-profit too: one for the whole size (the live stop is found again, not sent), then
  // the smaller one cancelled.
  const PositionRecord* live = tracker()->get_position(position_key);
  if (!live || !live->tp_id || !(live->tp_price_for_check > 0) || !live->sl_id || live->sl_cid.empty()) co_return;
  const PositionRecord rec = *live;
  const std::string sym = !rec.symbol.empty() ? text::to_upper(rec.symbol) : position_key_symbol(position_key);
  const std::string tcid = make_replacement_client_id(client_order_id_prefix(cfg()), sym, "T", clock().now_ms());
  std::optional<std::string> tp_text = lc2::plain(rec.tp_price_for_check);
  const std::string qty = lc2::plain(rec.quantity), sl = lc2::plain(rec.sl_price_for_check);
  ProtectiveOrderIds t;
  try {
    t = co_await deps_.place_protection(sym, rec.side, qty, sl, tp_text, std::string(), rec.sl_cid,
                                                  tcid, position_key);
  } catch (const std::exception& e) {
    if (lc2::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[RECONCILE] {}: take-profit for the grown size: {}", position_key, e.what());
  }
  if (!t.tp_id || *t.tp_id == *rec.tp_id || !tracker()->get_position(position_key)) co_return;
  const int64_t old = *rec.tp_id;
  bool gone = false;
  if (book().is_algo(old))
    gone = !(co_await session()._rest_call_quiet("futures_cancel_algo_order", lc2::kv("symbol", sym, "algoId", old))).is_null();
  if (!gone) co_await session()._rest_call_quiet("futures_cancel_order", lc2::kv("symbol", sym, "orderId", old));
  if (!book().is_algo(*t.tp_id)) tracker()->link_order_id(position_key, *t.tp_id);
  tracker()->modify(position_key, [&](PositionRecord& p) {
    p.tp_id = rd::positive_id(*t.tp_id);
    p.tp_cid = t.tp_cid.empty() ? tcid : t.tp_cid;
  });
}

boost::asio::awaitable<Reconciler::Impl::Snapshot> Reconciler::Impl::_read_snapshot() {
  Snapshot out;
  Json info = co_await session()._rest_call_quiet("futures_position_information", Json::object());
  if (!info.is_array()) co_return out;  // unknown: nothing is assumed
  std::set<std::string> symbols;
  for (const auto& p : info)
    if (auto e = exchange_position_of(p)) {
      symbols.insert(e->symbol);
      out.positions[e->symbol] = p;
      out.ex.positions.push_back(*e);
    }
  for (auto& [k, r] : tracker()->get_all_positions())
    symbols.insert(!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k));
  for (const auto& [cid, m] : book().pending_by_cid())
    if (auto s = lc2::upper(m, "symbol"); !s.empty()) symbols.insert(s);
  symbols.insert(dirty_.begin(), dirty_.end());
  auto take = [&](const Json& regular, const Json& algos) {
    if (regular.is_array())
      for (const auto& o : regular)
        if (auto n = exchange_order_of(o)) {
          out.ex.orders.push_back(*n);
          if (auto j = rd::normalise_regular(o)) out.open_orders.push_back(*j);
        }
    if (algos.is_array())
      for (const auto& o : algos)
        if (auto n = exchange_algo_order_of(o)) {
          out.ex.orders.push_back(*n);
          if (auto j = rd::normalise_algo(o)) out.open_orders.push_back(*j);
        }
  };
  if (symbols.size() > settings.per_symbol_reads) {
    Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", Json::object());
    Json algos = lc2::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", Json::object()));
    out.ex.all_orders_read = regular.is_array() && algos.is_array();
    if (out.ex.all_orders_read) take(regular, algos);
  } else {
    for (const auto& s : symbols) {
      Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", lc2::kv("symbol", s));
      if (!regular.is_array()) continue;
      Json algos = lc2::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", lc2::kv("symbol", s)));
      if (!algos.is_array()) continue;
      take(regular, algos);
      out.ex.orders_read.insert(s);
    }
  }
  for (const auto& [sym, memo] : owner_memo_)
    if (auto it = out.positions.find(sym); it != out.positions.end() && json_field_number(it->second, "positionAmt") == memo.first)
      out.ex.entry_owner[sym] = memo.second;
  out.ok = true;
  co_return out;
}

boost::asio::awaitable<BotView> Reconciler::Impl::_bot_view() {
  BotView v;
  v.prefix = rd::bot_prefix(cfg());
  v.recovery_done = !recovery_started_ || recovery_done_;
  std::map<std::string, Json> intents;
  if (!deps_.is_backtest && journal().store()) {
    try {
      for (auto& i : co_await journal().store()->read_unfinished()) {
        const std::string id = json_field_text(i, "intent_id");
        if (!id.empty()) intents[id] = std::move(i);
      }
    } catch (const std::exception& e) {
      if (lc2::is_aborted(e)) throw;
    }
  }
  std::set<std::string> linked;
  for (const auto& [k, id] : book().intents()) linked.insert(id);
  const bool trailing = cfg_get<bool>(cfg(), "position_management.trailing_stop_enabled", false);
  for (auto& [k, r] : tracker()->get_all_positions()) {
    TrackedPosition p;
    p.key = k;
    p.symbol = !r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k);
    p.side = text::to_upper(r.side) == "SELL" ? "SELL" : "BUY";
    p.qty = r.quantity;
    p.external_qty = std::max(0.0, json_field_number(r.extra, "external_qty"));
    p.stop_price = r.sl_price_for_check;
    p.stop_client_id = r.sl_cid;
    p.stop_id = r.sl_id;
    // The journal's current stop is written before a move cancels the old one: it wins.
    for (const auto& [ik, iid] : book().intents())
      if (ik == k) {
        p.intent_id = iid;
        if (auto it = intents.find(iid); it != intents.end()) {
          const Json& j = it->second;
          if (auto c = json_field_text(j, "current_sl_client_id"); !c.empty()) {
            p.stop_client_id = c;
            p.stop_id.reset();
            if (auto id = json_field_whole(j, "current_sl_order_id"); id > 0) p.stop_id = id;
            if (auto px = json_field_finite(j, "current_sl_price"); px && *px > 0) p.stop_price = *px;
          }
        }
      }
    if (!trailing && !r.tp_removed_at && (r.tp_id || !r.tp_cid.empty())) p.tp_price = r.tp_price_for_check;
    p.tp_id = r.tp_id;
    p.busy = r.finalize_inflight || (deps_.awaits_reprotection && deps_.awaits_reprotection(k)) || book().in_flight(PositionBook::Move::BreakEven, k) ||
             book().in_flight(PositionBook::Move::StopMove, k) || book().in_flight(PositionBook::Move::ManualClose, k) ||
             book().in_flight(PositionBook::Move::TakeProfitCancel, k);
    v.steps[p.symbol] = lc2::grid_of(cfg(), p.symbol).step;
    v.positions.push_back(std::move(p));
  }
  const double now_s = clock().now_seconds();
  for (const auto& [cid, m] : book().pending_by_cid()) {
    if (text::to_upper(json_field_text(m, "type")) != "ENTRY") continue;
    PendingEntry e;
    e.client_id = cid;
    e.symbol = lc2::upper(m, "symbol");
    e.side = lc2::upper(m, "side");
    e.age_sec = now_s - json_field_number(m, "ts");
    e.unknown = cfg_get_as(m, "abandoned", false, json_word_bool) || cfg_get_as(m, "unknown_outcome", false, json_word_bool);
    v.pending.push_back(std::move(e));
  }
  for (const auto& [id, j] : intents) {
    if (linked.count(id)) continue;
    v.intents.push_back(OpenIntent{id, lc2::upper(j, "symbol"), json_field_text(j, "status")});
  }
  if (deps_.opening_symbols) v.busy_symbols = deps_.opening_symbols();
  // An entry or a close holds the symbol's lock: the symbol is left to it.
  std::set<std::string> symbols;
  for (const auto& p : v.positions) symbols.insert(p.symbol);
  for (const auto& e : v.pending) symbols.insert(e.symbol);
  for (const auto& i : v.intents) symbols.insert(i.symbol);
  for (const auto& sym : symbols)
    if (book().symbol_lock(sym).locked()) v.busy_symbols.insert(sym);
  // An entry recovered at the restart has its own watcher until its outcome is known, and one of
  // unknown outcome its sender's resolver.
  for (const auto& [cid, m] : book().pending_by_cid())
    if ((cfg_get_as(m, "recovered", false, json_word_bool) && book().monitor_running("entry:" + cid)) ||
        cfg_get_as(m, "unresolved", false, json_word_bool))
      v.busy_symbols.insert(lc2::upper(m, "symbol"));
  for (const auto& i : v.intents) v.steps[i.symbol] = lc2::grid_of(cfg(), i.symbol).step;
  co_return v;
}

boost::asio::awaitable<void> Reconciler::Impl::_tell(std::string ru, std::string en) {
  QB_LOG_WARNING(logger, "{}", ru);
  std::string text = get_ui_language(&cfg()) == "en" ? std::move(en) : std::move(ru);
  co_await notices()._tg_send_text(std::move(text), "IMPORTANT");
}

boost::asio::awaitable<void> Reconciler::Impl::reconcile_positions_with_exchange() {
  if (!tracker() || deps_.is_backtest) co_return;
  if (checking_) {
    check_requested_ = true;
    co_return;
  }
  checking_ = true;
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{checking_};
  try {
    co_await _converge_once();
  } catch (const std::exception& e) {
    if (lc2::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[RECONCILE] check: {}", e.what());
  }
}

boost::asio::awaitable<void> Reconciler::Impl::_converge_once() {
  Snapshot snap = co_await _read_snapshot();
  if (!snap.ok) {
    QB_LOG_WARNING(logger, "[RECONCILE] the account could not be read: checked again at the next look");
    check_requested_ = true;
    co_return;
  }
  BotView view = co_await _bot_view();
  for (const auto& p : snap.ex.positions)
    if (book().symbol_lock(p.symbol).locked()) view.busy_symbols.insert(p.symbol);
  for (const auto& [key, cid] : removed_stops_)
    if (view.busy_symbols.count(position_key_symbol(key))) check_requested_ = true;  // looked at once it is free
  ConvergeSettings st;
  st.now_ms = clock().now_ms();
  const std::vector<ConvergeAction> actions = converge(snap.ex, view, st);
  // Symbols looked at and found flat and clean need no extra look.
  _note_held_symbols();
  std::set<std::string> held;
  for (const auto& p : view.positions) held.insert(p.symbol);
  for (const auto& p : snap.ex.positions) held.insert(p.symbol);
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    bool pending = held.count(*it) != 0;
    for (const auto& a : actions) pending = pending || a.symbol == *it;
    if (!pending && snap.ex.orders_known(*it)) it = dirty_.erase(it);
    else ++it;
  }
  const std::string prefix = view.prefix;
  std::set<std::string> booked;
  for (const auto& a : actions) {
    const PositionRecord* live = a.position_key.empty() ? nullptr : tracker()->get_position(a.position_key);
    // Orders are placed and cancelled under the symbol's lock: an entry or a close started since
    // the snapshot has the symbol, and the next check looks again.
    AsyncMutex::Guard symbol_guard;
    if (a.kind == ConvergeKind::PlaceStop || a.kind == ConvergeKind::AdoptStop || a.kind == ConvergeKind::Cancel) {
      AsyncMutex& m = book().symbol_lock(a.symbol);
      if (!m.try_lock_now()) {
        check_requested_ = true;
        continue;
      }
      symbol_guard = AsyncMutex::Guard(&m);
    } else if (book().symbol_lock(a.symbol).locked()) {
      check_requested_ = true;
      continue;
    }
    switch (a.kind) {
      case ConvergeKind::BookClose:
        if (!booked.insert(a.symbol).second) break;
        co_await _book_closes_of_symbol(a.symbol);
        dirty_.insert(a.symbol);
        break;
      case ConvergeKind::PlaceStop: {
        if (!live) break;
        const PositionRecord rec = *live;
        const std::string missing = removed_stops_.count(a.position_key) ? removed_stops_[a.position_key] : stop_text(rec);
        const lc2::Grid g = lc2::grid_of(cfg(), a.symbol);
        const double px = g.tick > 0 ? adjust_price(a.price, g.tick, "nearest") : a.price;
        ProtectiveOrderIds ids;
        try {
          ids = co_await deps_.place_protection(a.symbol, a.side, lc2::plain(a.qty), lc2::plain(px),
                                                          std::nullopt, std::string(), a.client_id, std::string(),
                                                          a.position_key);
        } catch (const std::exception& e) {
          if (lc2::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[RECONCILE] {} {}: stop placement: {}", a.symbol, a.position_key, e.what());
        }
        if (ids.sl_id && tracker()->get_position(a.position_key)) {
          const std::string placed_cid = ids.sl_cid.empty() ? a.client_id : ids.sl_cid;
          book().link_algo(*ids.sl_id, a.position_key);
          tracker()->update_sl_tp_ids(a.position_key, *ids.sl_id, nullptr);
          tracker()->modify(a.position_key, [&](PositionRecord& p) {
            p.sl_cid = placed_cid;
            p.sl_price_for_check = rd::finite_or_zero(px);
          });
          co_await _journal_current_stop(a.intent_id, placed_cid, ids.sl_id, px);
          removed_stops_.erase(a.position_key);
          co_await _tell(fmt::format("🛡 {}: стоп {} позиции пропал — выставлен заново по {} ({}).", a.symbol, missing,
                                     lc2::plain(px), placed_cid),
                         fmt::format("🛡 {}: the position's stop {} went missing — placed again at {} ({}).", a.symbol,
                                     missing, lc2::plain(px), placed_cid));
        } else {
          check_requested_ = true;
          co_await _tell(fmt::format("🔥 {}: стоп {} позиции пропал, новый выставить не удалось — повтор при следующей проверке.",
                                     a.symbol, missing),
                         fmt::format("🔥 {}: the position's stop {} went missing and could not be placed again — retried at "
                                     "the next check.",
                                     a.symbol, missing));
        }
        break;
      }
      case ConvergeKind::CloseAtMarket: {
        if (!live) break;
        const std::string missing = removed_stops_.count(a.position_key) ? removed_stops_[a.position_key] : stop_text(*live);
        QB_LOG_WARNING(logger, "[RECONCILE] {} {}: no live stop and the stop {} is already crossed (mark {}): closing at market",
                       a.symbol, a.position_key, lc2::plain(a.price), lc2::plain(a.mark));
        bool closed = false;
        try {
          closed = co_await deps_.close_symbol(a.symbol, "SL missing");
        } catch (const std::exception& e) {
          if (lc2::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[RECONCILE] {}: close: {}", a.symbol, e.what());
        }
        if (!closed) check_requested_ = true;
        dirty_.insert(a.symbol);
        removed_stops_.erase(a.position_key);
        const std::string done_ru = closed ? "позиция закрыта по рынку" : "закрыть не удалось, повтор";
        const std::string done_en = closed ? "closed at market" : "the close failed, retrying";
        std::string ru = fmt::format("🔥 {}: стоп {} позиции пропал, цена уже за стопом {} — {}.", a.symbol, missing,
                                     lc2::plain(a.price), done_ru);
        std::string en = fmt::format("🔥 {}: the position's stop {} went missing and the price is past the stop {} — {}.",
                                     a.symbol, missing, lc2::plain(a.price), done_en);
        co_await _tell(std::move(ru), std::move(en));
        break;
      }
      case ConvergeKind::AdoptStop: {
        if (!live || !a.order) break;
        QB_LOG_WARNING(logger, "[RECONCILE] {} {}: the live stop is {} ({} @ {}), not {}: the book follows it", a.symbol,
                       a.position_key, a.order->id, a.order->client_id, lc2::plain(a.order->stop_price), stop_text(*live));
        if (a.order->algo) book().link_algo(a.order->id, a.position_key);
        else tracker()->link_order_id(a.position_key, a.order->id);
        tracker()->update_sl_tp_ids(a.position_key, a.order->id, nullptr);
        tracker()->modify(a.position_key, [&](PositionRecord& p) {
          p.sl_cid = a.order->client_id;
          p.sl_price_for_check = rd::finite_or_zero(a.order->stop_price);
        });
        co_await _journal_current_stop(a.intent_id, a.order->client_id, a.order->id, a.order->stop_price);
        break;
      }
      case ConvergeKind::Cancel: {
        if (!a.order) break;
        Json params = lc2::kv("symbol", a.symbol);
        params[a.order->algo ? "algoId" : "orderId"] = a.order->id;
        const std::string op = a.order->algo ? "futures_cancel_algo_order" : "futures_cancel_order";
        Json r = co_await session()._rest_call_quiet(op, std::move(params));
        if (r.is_null()) dirty_.insert(a.symbol);
        QB_LOG_WARNING(logger, "[RECONCILE] {}: the bot's {} order {} ({}) {}: {}", a.symbol, a.order->type, a.order->id,
                       a.order->client_id, a.what == "extra_stop" ? "is a second stop of the position" : "left on a flat symbol",
                       r.is_null() ? "cancel failed" : "cancelled");
        break;
      }
      case ConvergeKind::LookUpEntry:
        co_await _look_up_entry(a.symbol, a.client_id, snap);
        break;
      case ConvergeKind::RecoverIntent: {
        if (!recovering_.insert(a.intent_id).second) break;
        std::optional<Json> intent;
        try {
          intent = journal().store()->read_intent(a.intent_id);
        } catch (const std::exception&) {
        }
        if (intent) {
          QB_LOG_WARNING(logger, "[RECONCILE] {}: position {} {} of intent {} is not in the book: taking it over", a.symbol,
                         a.side, lc2::plain(a.qty), a.intent_id);
          std::set<std::string> adopted;
          try {
            co_await _recover_one_intent(*intent, snap.positions, snap.open_orders, &adopted);
          } catch (const std::exception& e) {
            if (lc2::is_aborted(e)) {
              recovering_.erase(a.intent_id);
              throw;
            }
            QB_LOG_ERROR(logger, "[RECONCILE] intent {}: {}", a.intent_id, e.what());
          }
        }
        recovering_.erase(a.intent_id);
        break;
      }
      case ConvergeKind::CheckOwner: {
        const std::string own = co_await _own_entry_among_recent_orders(a.symbol, a.side, prefix);
        auto it = snap.positions.find(a.symbol);
        const double amt = it != snap.positions.end() ? json_field_number(it->second, "positionAmt") : 0.0;
        owner_memo_[a.symbol] = {amt, !own.empty()};
        if (own.empty()) {
          QB_LOG_INFO(logger, "[RECONCILE] {}: position {} {} is someone else's: left alone", a.symbol, a.side,
                      lc2::plain(a.qty));
          break;
        }
        co_await _adopt_symbol(a, snap, prefix);
        break;
      }
      case ConvergeKind::Adopt:
        co_await _adopt_symbol(a, snap, prefix);
        break;
      case ConvergeKind::Alert: {
        const std::string key = a.position_key + "|" + a.what;
        if (!alerted_.insert(key).second) break;
        if (a.what == "tp_missing")
          co_await _tell(fmt::format("⚠️ {}: тейк-профит позиции {} на бирже не найден (стоп на месте).", a.symbol,
                                     lc2::plain(a.price)),
                         fmt::format("⚠️ {}: the position's take-profit {} is not on the exchange (the stop is in place).",
                                     a.symbol, lc2::plain(a.price)));
        else
          co_await _tell(fmt::format("🔥 {}: у позиции {} нет стопа, и цена стопа неизвестна.", a.symbol, a.position_key),
                         fmt::format("🔥 {}: position {} has no stop and its stop price is not known.", a.symbol,
                                     a.position_key));
        break;
      }
    }
  }
  // Alerts of what is whole again may be told again when it goes missing.
  for (auto it = alerted_.begin(); it != alerted_.end();) {
    bool still = false;
    for (const auto& a : actions)
      if (a.kind == ConvergeKind::Alert && a.position_key + "|" + a.what == *it) still = true;
    if (!still) it = alerted_.erase(it);
    else ++it;
  }
}

boost::asio::awaitable<void> Reconciler::Impl::_adopt_symbol(ConvergeAction a, const Snapshot& snap, std::string prefix) {
  auto it = snap.positions.find(a.symbol);
  if (it == snap.positions.end()) co_return;
  std::vector<Json> mine;
  for (const auto& o : snap.open_orders)
    if (json_field_text(o, "symbol") == a.symbol) mine.push_back(o);
  std::vector<std::string> ignored;
  int added = 0;
  QB_LOG_WARNING(logger, "[RECONCILE] {}: the bot's position {} {} is not in the book: taking it over", a.symbol, a.side,
                 lc2::plain(a.qty));
  co_await _take_exchange_position(a.symbol, it->second, mine, prefix, false, &ignored, &added);
  owner_memo_.erase(a.symbol);
  if (!added) co_return;
  std::string ru = fmt::format("⚠️ {}: позиция бота {} {} была вне учёта — взята под контроль.", a.symbol, a.side,
                               lc2::plain(a.qty));
  std::string en =
      fmt::format("⚠️ {}: the bot's position {} {} was outside the book — taken over.", a.symbol, a.side, lc2::plain(a.qty));
  co_await _tell(std::move(ru), std::move(en));
}

boost::asio::awaitable<void> Reconciler::Impl::_look_up_entry(std::string symbol, std::string cid, const Snapshot& snap) {
  const Json* m = book().pending(0, cid);
  const int64_t order_id = m ? json_field_whole(*m, "orderId") : 0;
  // With its intent: the journal's recovery registers and protects it, or ends the intent.
  std::optional<Json> intent;
  if (journal().store()) {
    try {
      for (auto& i : co_await journal().store()->read_unfinished())
        if (json_field_text(i, "entry_client_id") == cid) intent = std::move(i);
    } catch (const std::exception& e) {
      if (lc2::is_aborted(e)) throw;
    }
  }
  if (intent) {
    const std::string id = json_field_text(*intent, "intent_id");
    if (!recovering_.insert(id).second) co_return;
    QB_LOG_WARNING(logger, "[RECONCILE] {}: entry {} of unknown outcome: looking it up", symbol, cid);
    try {
      std::set<std::string> adopted;
      co_await _recover_one_intent(*intent, snap.positions, snap.open_orders, &adopted);
    } catch (const std::exception& e) {
      recovering_.erase(id);
      if (lc2::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] intent {}: {}", id, e.what());
      co_return;
    }
    recovering_.erase(id);
    const auto now = journal().store()->read_intent(id);
    const std::string status = now ? json_field_text(*now, "status") : std::string("closed");
    if (status != "created" && status != "entry_sent") {
      book().drop_pending(order_id, cid);
      book().drop_pending_cid(cid);
    }
    co_return;
  }
  // Without one: the order by its client id.
  Json o = co_await session()._rest_call_quiet("futures_get_order", lc2::kv("symbol", symbol, "origClientOrderId", cid));
  if (!o.is_object() || lc2::upper(o, "status").empty()) co_return;  // unknown still
  const std::string st = lc2::upper(o, "status");
  if (st == "NEW" || st == "PARTIALLY_FILLED") co_return;
  book().drop_pending(order_id, cid);
  book().drop_pending_cid(cid);
  if (std::fabs(json_field_number(o, "executedQty")) > 0) dirty_.insert(symbol);  // adopted by the next check
}

namespace {

// The journal's current stop, where the journal keeps one (older journals: nothing to write).
template <class S>
auto current_stop_op(S& s, const std::string& id, const std::string& cid, std::optional<int64_t> oid, double px, int)
    -> decltype(s.set_current_stop(id, cid, oid, px)) {
  return s.set_current_stop(id, cid, oid, px);
}
template <class S>
boost::asio::awaitable<void> current_stop_op(S&, const std::string&, const std::string&, std::optional<int64_t>, double,
                                             long) {
  co_return;
}

}  // namespace

boost::asio::awaitable<void> Reconciler::Impl::_journal_current_stop(std::string intent_id, std::string client_id,
                                                               std::optional<int64_t> order_id, double price) {
  if (intent_id.empty() || !journal().store()) co_return;
  std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op = [intent_id, client_id, order_id,
                                                                        price](TradeIntentStore& s) {
    return current_stop_op(s, intent_id, client_id, order_id, price, 0);
  };
  co_await journal()._intent_op("set_current_stop", std::move(op));
}

boost::asio::awaitable<void> Reconciler::Impl::reconcile_loop() {
  using namespace std::chrono;
  if (deps_.is_backtest) co_return;
  double since_last = 0;
  for (;;) {
    co_await clock().sleep(duration_cast<steady_clock::duration>(duration<double>(settings.look_every_sec)));
    since_last += settings.look_every_sec;
    if (deps_.resolve_pending_entries) co_await deps_.resolve_pending_entries();
    if (!tracker()) continue;
    _note_held_symbols();
    const bool trading = app_data() && app_data()->get_or<bool>(store_keys::IS_TRADING, false);
    const bool recovery_pending = recovery_started_ && !recovery_done_;
    // While trading, and whenever something of the bot's is held, awaited or left to clean up.
    const bool active = trading || recovery_pending || check_requested_ || !dirty_.empty() ||
                        !tracker()->get_all_positions().empty() || !book().pending_by_cid().empty();
    if (!active) {
      since_last = 0;
      continue;
    }
    double every = cfg_get<double>(cfg(), "position_management.reconcile_interval_sec", 60.0);
    if (recovery_pending && !(every > 0)) every = 60.0;
    const double now_s = clock().now_seconds();
    bool overdue = false;
    for (const auto& [cid, m] : book().pending_by_cid())
      if (auto ts = json_field_finite(m, "ts");
          ts && now_s - *ts > settings.overdue_sec && !cfg_get_as(m, "abandoned", false, json_word_bool))
        overdue = true;
    const bool due = std::isfinite(every) && every > 0 && since_last >= every - 1e-9;
    // An overdue order is checked at most once per overdue period; a requested check at once.
    if (!due && !(overdue && since_last >= settings.overdue_sec) && !check_requested_) continue;
    since_last = 0;
    const bool requested = check_requested_;
    check_requested_ = false;
    QB_LOG_DEBUG(logger, "[RECONCILE] {}: checking {} tracked position(s) with the exchange",
                 recovery_pending ? "startup recovery pending"
                 : requested      ? "a check was requested"
                 : overdue        ? "an order's outcome is overdue"
                                  : "periodic check",
                 tracker()->get_all_positions().size());
    try {
      if (recovery_pending) co_await sync_open_positions();
      else co_await reconcile_positions_with_exchange();
    } catch (const std::exception& e) {
      if (trading_util::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[RECONCILE] periodic check: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> Reconciler::Impl::user_stream_connected() {
  if (!tracker()) co_return;
  QB_LOG_INFO(logger, "[RECONCILE] user stream connected: checking {} tracked position(s) with the exchange",
              tracker()->get_all_positions().size());
  if (recovery_started_ && !recovery_done_) co_return;  // the startup recovery's retry comes first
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

boost::asio::awaitable<std::set<std::string>> Reconciler::Impl::_recover_journal_intents(std::map<std::string, Json> positions,
                                                                                     std::vector<Json> open_orders) {
  std::set<std::string> adopted;
  if (deps_.is_backtest || !journal().store() || !tracker()) co_return adopted;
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
  if (deps_.note_exchange_positions) {
    std::map<std::string, double> amounts;
    for (const auto& [sym, p] : positions) amounts[sym] = json_field_number(p, "positionAmt");
    deps_.note_exchange_positions(std::move(amounts));
  }
  co_return adopted;
}

boost::asio::awaitable<void> Reconciler::Impl::_recover_one_intent(Json intent, std::map<std::string, Json> positions,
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
  const double avg = order_avg_price(entry) > 0 ? order_avg_price(entry) : json_field_number(intent, "entry_avg_price");
  int64_t entry_ms = json_field_whole(entry, "updateTime");
  if (entry_ms <= 0) entry_ms = json_field_whole(entry, "time");
  if (entry_ms <= 0) entry_ms = json_field_whole(intent, "created_ts") * 1000;
  const std::string key = sym + "_" + std::to_string(entry_ms / 1000) + "_" + std::to_string(order_id);
  if (tracker()->get_position(key)) co_return;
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
      if (fee > 0) entry_fee += co_await deps_.fee_to_usdt(fee, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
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
    if (fee > 0) r.fee += co_await deps_.fee_to_usdt(fee, json_field_text(t, "commissionAsset"), json_field_finite(t, "price"));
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
      const auto path = settings.trade_history_path ? *settings.trade_history_path : history_file();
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
  if (!tracker()->add_position(key, Json(side), Json(local_qty), Json(avg), a)) co_return;
  // An entry still open: what fills later grows the position (the stream's fills of its order).
  if (entry_status == "NEW" || entry_status == "PARTIALLY_FILLED")
    tracker()->modify(key, [&](PositionRecord& p) { p.extra["open_entry_filled_qty"] = qty; });
  book().set_intent(key, id);
  if (order_id) tracker()->link_order_id(key, order_id);
  const std::string tf = json_field_text(meta, "entry_tf");
  tracker()->modify(key, [&](PositionRecord& p) {
    p.sl_cid = sl_cid;
    p.tp_cid = tp_cid;
    if (!tf.empty()) p.entry_tf = tf;
    if (partial_count > 0) {
      p.realized_partial_pnl = rd::finite_or_zero(partial_net);
      p.realized_partial_gross = rd::finite_or_zero(partial_gross);
    }
  });
  if (partial_count > 0) {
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
          if (k == std::string("sl")) tracker()->update_sl_tp_ids(key, aid, nullptr);
          else tracker()->update_sl_tp_ids(key, nullptr, aid);
        }
        break;
      }
    }
    if (kind == "manual" && last.order_id) {
      // A stop the journal did not get to name (killed between a move and its record): the
      // closing order is what a stop or take-profit of the symbol turned into.
      Json co = co_await session()._rest_call_quiet("futures_get_order", lc::kv("symbol", sym, "orderId", last.order_id));
      const std::string ot = lc::upper(co, "origType");
      if (ot == "STOP" || ot == "STOP_MARKET" || ot == "TRAILING_STOP_MARKET") reason = "SL hit", kind = "sl";
      else if (ot == "TAKE_PROFIT" || ot == "TAKE_PROFIT_MARKET") reason = "TP hit", kind = "tp";
    }
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: closed by order {} ({}) while the bot was away: booking it", sym, key,
                   last.order_id, reason);
    co_await deps_.finalize_close(key, sym, local_qty, last.avg(), lc::from_ms(last.last_ms), reason, last.order_id, true,
                                  kind, kind == "tp");
    if (!tracker()->get_position(key)) {
      book().drop_intent(key);
      co_await mark("closed", "");
    } else {
      tracker()->remove_position(key);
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
    const double mark_px = co_await deps_.mark_price(sym);
    if (mark_px > 0 && (side == "BUY" ? mark_px <= stop : mark_px >= stop)) {
      QB_LOG_WARNING(logger, "[RECOVERY] {} {}: stop {} already crossed (mark {}): closing at market", sym, key,
                     lc::plain(stop), lc::plain(mark_px));
      co_await deps_.close_unprotected(w, key, cid, "SL", local_qty, avg);
      if (!tracker()->get_position(key)) co_await mark("closed", "");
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
        ProtectiveOrderIds t = co_await deps_.place_protection(sym, side, lc::plain(local_qty),
                                                                         lc::plain(used_sl_price), tp_text, cid,
                                                                         kept->cid, tcid, key);
        ids.tp_id = t.tp_id;
        used_tp_cid = t.tp_cid.empty() ? tcid : t.tp_cid;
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
      ProtectiveOrderIds placed = co_await deps_.place_protection(sym, side, lc::plain(local_qty), sl_str,
                                                                            tp_text, cid, used_sl_cid, used_tp_cid, key);
      ids.sl_id = placed.sl_id;
      if (!placed.sl_cid.empty()) used_sl_cid = placed.sl_cid;
      if (placed.tp_id) ids.tp_id = placed.tp_id;
      if (placed.tp_id && !placed.tp_cid.empty()) used_tp_cid = placed.tp_cid;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      err = e.what();
    }
    if (!err.empty()) QB_LOG_ERROR(logger, "[RECOVERY] {} protection: {}", sym, err);
  }
  tracker()->update_sl_tp_ids(key, ids.sl_id ? Json(*ids.sl_id) : Json(nullptr),
                                     ids.tp_id ? Json(*ids.tp_id) : Json(nullptr));
  if (ids.sl_id) {
    tracker()->modify(key, [&](PositionRecord& p) {
      p.sl_cid = used_sl_cid;
      if (used_sl_price > 0) p.sl_price_for_check = rd::finite_or_zero(used_sl_price);
    });
  }
  if (ids.tp_id) tracker()->modify(key, [&](PositionRecord& p) { p.tp_cid = used_tp_cid; });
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
    co_await deps_.close_unprotected(w, key, cid, "SL", local_qty, avg);
    if (!tracker()->get_position(key)) co_await mark("closed", "");
    co_return;
  }
  co_await deps_.start_monitor(key);
  if (!ids.tp_id && !trailing && !tp_str.empty()) {
    QB_LOG_WARNING(logger, "[RECOVERY] {} {}: take-profit could not be placed", sym, key);
    co_await mark("attention", "take-profit missing after restart");
    co_return;
  }
  IntentFn done = [id](TradeIntentStore& s) { return s.set_done(id); };
  co_await journal()._intent_op("set_done", std::move(done));
}

boost::asio::awaitable<void> Reconciler::Impl::_watch_recovered_entry(Json intent, int64_t order_id, std::string cid) {
  using namespace std::chrono;
  const std::string id = json_field_text(intent, "intent_id");
  const std::string sym = lc::upper(intent, "symbol");
  // Every second for half a minute, every 5 s for ten minutes, then every 30 s; at once when the
  // stream recorded its end on the pending entry.
  int looks = 0;
  double since_look = 0;
  for (;;) {
    co_await clock().sleep(seconds(1));
    since_look += 1;
    if (tracker())
      for (const auto& [k, r] : tracker()->get_all_positions())
        if (r.entry_id == order_id) co_return;  // registered meanwhile
    const Json* pm = book().pending(order_id, cid);
    const std::string streamed = pm ? lc::upper(*pm, "stream_status") : std::string();
    const bool ended = streamed == "FILLED" || streamed == "CANCELED" || streamed == "EXPIRED" || streamed == "REJECTED";
    const double every = looks < 30 ? 1 : looks < 150 ? 5 : 30;
    if (!ended && since_look < every) continue;
    ++looks;
    since_look = 0;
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
      if (auto n2 = rd::normalise_regular(r)) orders.push_back(*n2);
    for (const auto& a : algos)
      if (auto n2 = rd::normalise_algo(a)) orders.push_back(*n2);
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

boost::asio::awaitable<void> Reconciler::Impl::_cancel_leftover_own_orders(std::set<std::string> open_symbols,
                                                                       std::string prefix) {
  if (!tracker()) co_return;
  // Read again: the recovery may have closed positions and cancelled their orders.
  std::vector<Json> open_orders;
  Json regular = co_await session()._rest_call_quiet("futures_get_open_orders", Json::object());
  Json algos = lc::unwrap_list(co_await session()._rest_call_quiet("futures_open_algo_orders", Json::object()));
  if (regular.is_array())
    for (const auto& o : regular)
      if (auto n = rd::normalise_regular(o)) open_orders.push_back(*n);
  if (algos.is_array())
    for (const auto& o : algos)
      if (auto n = rd::normalise_algo(o)) open_orders.push_back(*n);
  for (auto& [k, r] : tracker()->get_all_positions())
    open_symbols.insert(!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k));
  for (const auto& o : open_orders) {
    const std::string sym = json_field_text(o, "symbol");
    if (sym.empty() || open_symbols.count(sym) || !rd::own_order(o, prefix)) continue;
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
