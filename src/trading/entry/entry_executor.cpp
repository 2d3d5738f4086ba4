// Trade entry, first half: the gates that refuse a signal, the symbol lock with the open guard,
// the trade parameters, and the sizing against the exchange's limits.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/helpers.hpp"
#include "trading/trading_util.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_executor.hpp"
#include "trading/throttled_log.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

namespace qb {

namespace {

// Null, an empty string and the "n/a" markers count as missing; zero and false are real values and
// are kept.
bool pl_blank_value(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return s.empty() || s == "n/a" || s == "N/A";
}

// The signal without the frame keys, for the intent log line (copied only when it has one).
std::string pl_signal_for_log(const Json& signal) {
  static constexpr const char* kFrameKeys[] = {"df", "bars", "ohlcv", "df_slice", "context_df"};
  if (signal.is_object())
    for (const char* k : kFrameKeys)
      if (signal.contains(k)) {
        // The first frame key found triggers one copy, from which all the frame keys are erased;
        // erasing an absent key does nothing.
        Json s = signal;
        for (const char* f : kFrameKeys) s.erase(f);
        return s.dump();
      }
  return signal.dump();
}

// A mapping answer unwrapped from orders/data/rows; anything but a list is empty.
Json pl_order_list(const Json& answer) {
  // Walks by pointer into the caller's answer, so only the returned list is copied.
  const Json* a = &answer;
  if (a->is_object())
    for (const char* k : {"orders", "data", "rows"})
      if (a->contains(k)) {
        // The first wrapper key present decides, even if its value is not a list; the result is
        // then empty.
        a = &(*a)[k];
        break;
      }
  return a->is_array() ? *a : Json::array();
}

// Decimals of the tick's decimal text with trailing zeros removed.
int pl_tick_decimals(double tick) {
  // A tick of 0.001 becomes "0.001000000000", is trimmed to "0.001" and gives 3 decimals; a tick
  // of 1 is trimmed to "1." and gives 0.
  std::string t = text::fmt_fixed(tick, 12);
  while (!t.empty() && t.back() == '0') t.pop_back();
  const auto dot = t.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(t.size() - dot - 1);
}

// The defaults stand for whatever neither the config nor the exchange supplies. The minimums and
// maximums start at 0, meaning no value was given.
struct pl_Filters {
  double tick = 0.0001, step = 1.0, min_notional = 0, lot_min = 0, lot_max = 0, mkt_min = 0, mkt_max = 0;
  int precision = 6;
};

// Overwrites only the fields the exchange answer really carries for this symbol, so values already
// taken from the config survive a partial answer. An unknown symbol or an answer without a symbols
// list leaves the filters as they were.
void pl_apply_exchange_filters(const Json& info, const std::string& symbol, pl_Filters& f) {
  const Json* list = info.is_object() && info.contains("symbols") ? &info["symbols"] : nullptr;
  if (!list || !list->is_array()) return;
  for (const auto& s : *list) {
    if (json_field_text(s, "symbol") != symbol) continue;
    // A missing, null or empty field yields nothing, so the caller keeps its current value instead
    // of overwriting it with zero.
    auto present = [](const Json& flt, const char* k) -> std::optional<double> {
      if (!flt.contains(k) || flt[k].is_null()) return std::nullopt;
      if (flt[k].is_string() && flt[k].get<std::string>().empty()) return std::nullopt;
      return json_finite(flt[k]);
    };
    if (s.contains("filters") && s["filters"].is_array())
      for (const auto& flt : s["filters"]) {
        const std::string t = json_field_text(flt, "filterType");
        if (t == "PRICE_FILTER") {
          if (auto v = present(flt, "tickSize")) f.tick = *v;
        } else if (t == "LOT_SIZE" || t == "MARKET_LOT_SIZE") {
          const bool mkt = t == "MARKET_LOT_SIZE";
          if (auto v = present(flt, "minQty")) (mkt ? f.mkt_min : f.lot_min) = *v;
          if (auto v = present(flt, "maxQty")) (mkt ? f.mkt_max : f.lot_max) = *v;
          if (auto v = present(flt, "stepSize")) f.step = *v;
        } else if (t == "MIN_NOTIONAL" || t == "NOTIONAL") {
          // The field name differs between filter variants; the first one with a usable number is
          // taken.
          for (const char* k : {"notional", "minNotional", "min_notional"})
            if (auto v = present(flt, k)) {
              f.min_notional = *v;
              break;
            }
        }
      }
    if (auto p = json_field_finite(s, "pricePrecision")) f.precision = static_cast<int>(*p);
    return;
  }
}

}  // namespace

// Writes a number without an exponent, for texts such as the order quantity. When the short form
// is "1e-05", the value is printed with 16 decimals and its trailing zeros are cut, giving
// "0.00001".
std::string decimal_text(double v) {
  std::string s = text::py_float(v);
  if (s.find_first_of("eE") == std::string::npos) return s;
  s = text::fmt_fixed(v, 16);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  // Cutting the zeros of a whole number leaves a bare point, so one zero is put back: "5." becomes
  // "5.0".
  if (!s.empty() && s.back() == '.') s += '0';
  return s;
}

// Maps the accepted aliases, Russian ones included, to three canonical names, ignoring case and
// outer spaces. Blank means advisory. An unknown word is returned lowercased, and then matches
// neither the strict nor the corrector checks of the entry.
std::string EntryExecutor::_normalize_guard_mode(const std::string& mode) {
  const std::string m = text::to_lower(text::trim(mode));
  if (m.empty()) return "advisory";
  static const std::set<std::string> adv{"advisory", "adv", "советчик", "советник"};
  static const std::set<std::string> strict{"strict", "str", "enforce", "строгий"};
  static const std::set<std::string> corr{"corrector", "corr", "hard", "корректор"};
  if (adv.count(m)) return "advisory";
  if (strict.count(m)) return "strict";
  if (corr.count(m)) return "corrector";
  return m;
}

std::string EntryExecutor::_guard_mode_from_config() const {
  std::string m = cfg_get<std::string>(cfg(), "ai_assistant.trade_guard.mode", "");
  // The guard's own mode wins; the general assistant mode is read only when that one is blank.
  if (text::trim(m).empty()) m = cfg_get<std::string>(cfg(), "ai_assistant.mode", "advisory");
  return _normalize_guard_mode(m);
}

// Builds the refusal text, or returns an empty string when nothing blocks the entry, so the caller
// tests the text itself. Regular orders in a finished state are not counted, while every algo
// order in the list is.
std::string EntryExecutor::_open_orders_block_text(const std::string& symbol, const Json& regular, const Json& algo) {
  static const std::set<std::string> done{"FILLED", "EXPIRED", "CANCELED", "REJECTED", "CANCELLED"};
  std::set<std::string> types;
  std::size_t n_reg = 0;
  for (const auto& o : regular) {
    if (done.count(text::to_upper(json_field_text(o, "status")))) continue;
    ++n_reg;
    std::string t = text::to_upper(json_field_text(o, "type"));
    types.insert(t.empty() ? "UNKNOWN" : t);
  }
  const std::size_t n_algo = algo.size();
  if (n_reg == 0 && n_algo == 0) return {};
  std::string tl;
  std::size_t i = 0;
  // At most four types are named, in alphabetical order since they come from a set; with six types
  // the text ends in "(+2)".
  for (const auto& t : types) {
    if (i == 4) break;
    if (i) tl += ", ";
    tl += t;
    ++i;
  }
  if (types.size() > 4) tl += " (+" + std::to_string(types.size() - 4) + ")";
  if (tl.empty()) tl = "n/a";
  return "⛔ Вход по " + symbol + " пропущен: найдены активные ордера по монете. Regular=" + std::to_string(n_reg) +
         ", Algo=" + std::to_string(n_algo) + ". Типы regular: " + tl + ".";
}

// Runs the cheap gates first, then takes the symbol lock and the open guard, and only then calls
// _place_trade_guarded. The signal is taken by value and lives in the coroutine's frame, so the
// pointer kept in w.signal stays valid across every suspension. Each refusal simply returns;
// nothing is reported to the caller.
boost::asio::awaitable<void> EntryExecutor::place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                                                       std::shared_ptr<const frame::Frame> df_slice) {
  const Json& C = cfg();
  EntryWork w;
  w.symbol = text::to_upper(text::trim(json_field_text(signal, "symbol")));
  w.side = text::to_upper(text::trim(json_field_text(signal, "side")));
  w.signal = &signal;
  w.client = std::move(client);
  const std::string& sym = w.symbol;

  // 1. Intent line.
  logger->info("[PB_SIGNAL] intent OPEN {} {} | signal={}", sym, w.side, pl_signal_for_log(signal));
  if (_stopping) {
    logger->info("[{}] Пропуск входа: бот останавливается.", sym);
    co_return;
  }
  // An earlier entry whose outcome is unknown may still have filled, so a second one on the same
  // symbol could double the position.
  for (const auto& [cid, u] : _unresolved)
    if (u->w.symbol == sym) {
      logger->warn("[{}] Пропуск входа: исход предыдущего входа {} ещё неизвестен.", sym, cid);
      co_return;
    }

  // 2. Observer tick.
  {
    std::string err;
    try {
      co_await deps_.observe_due(true);
    } catch (const std::exception& e) {
      // A failing observer must not stop the entry, so its error is only logged.
      err = e.what();
    }
    if (!err.empty()) logger->debug("[AI_OBSERVER] process_due skipped: {}", err);
  }

  // 3. Entry timeframe.
  if (!signal.contains("entry_tf") || json_field_text(signal, "entry_tf").empty()) {
    // The timeframe is looked up in the active strategy's config, entry_logic.timeframe before
    // timeframe. If both are blank the signal is left without one.
    const std::string strat = cfg_get<std::string>(C, "active_strategy", "pivot_breakout");
    std::string tf;
    if (const Json* sc = cfg_find(C, "strategies_config"); sc && sc->is_object() && sc->contains(strat)) {
      const Json& b = (*sc)[strat];
      tf = cfg_get<std::string>(b, "entry_logic.timeframe", "");
      if (tf.empty()) tf = cfg_get<std::string>(b, "timeframe", "");
    }
    if (!tf.empty()) signal["entry_tf"] = tf;
  }

  // 4. Cooldown and external positions.
  try {
    int64_t cd = 0;
    // A missing setting means 2 minutes. A setting of zero or less does not switch the cooldown
    // off by itself: the value of signal_cooldown.cooldown_minutes is used instead, and only when
    // that is missing or zero too is the cooldown 0.
    if (const Json* v = cfg_find(C, "risk_management.trade_cooldown_minutes")) cd = json_to_int(*v).value_or(0);
    else cd = 2;
    if (cd <= 0) {
      cd = 0;
      if (const Json* v = cfg_find(C, "signal_cooldown.cooldown_minutes")) cd = json_to_int(*v).value_or(0);
      logger->debug("[{}] cooldown: using fallback signal_cooldown.cooldown_minutes={}", sym, cd);
    }
    // The tracker refuses an external symbol first, whatever the cooldown (0 included).
    if (tracker() && !tracker()->can_open_new_trade(sym, static_cast<double>(cd))) {
      const std::string reason = tracker()->last_open_block_reason(sym);
      if (reason == "external_position") {
        // The warning for a symbol is throttled with a 300 second window; in between the refusal
        // goes to the debug log.
        if (_should_emit_throttled_log("external-position:" + sym, 300.0, clock()))
          logger->warn("[{}] Пропуск входа: обнаружен внешний ордер/позиция (manual/other bot).", sym);
        else
          logger->debug("[{}] Пропуск входа: внешний ордер/позиция все еще активны.", sym);
      } else {
        logger->debug("[{}] Пропуск входа: кулдаун {} мин ещё не вышел.", sym, cd);
      }
      co_return;
    }
  } catch (const std::exception& e) {
    // A failed check does not block: the entry goes on to the next gates.
    logger->warn("[{}] Ошибка проверки кулдауна: {}", sym, e.what());
  }

  // 5. Global limit: registered positions plus entries in flight.
  {
    int64_t n = 0;
    try {
      n = deps_.open_positions_with_inflight();
    } catch (const std::exception&) {
      n = 0;
    }
    // The limit is the highest allowed count: with a limit of 3, three positions already refuse a
    // fourth. A count that could not be read is taken as 0 and lets the entry through.
    if (n >= settings.max_open_orders_global) {
      const double now = clock().now_seconds();
      // The timestamp is shared by all symbols, so the operator gets at most one such message in
      // 30 seconds, and it is set before the send so that entries running during the send stay
      // quiet.
      if (now - _last_limit_warning_ts > 30.0) {
        _last_limit_warning_ts = now;
        co_await notices()._tg_send_text("⛔ Достигнут глобальный лимит позиций (" + std::to_string(settings.max_open_orders_global) +
                                   "). Открытие по `" + sym + "` пропущено.",
                               "WARNING");
      }
      logger->debug("Глобальный лимит {} достигнут. Пропуск входа по {}.", settings.max_open_orders_global, sym);
      co_return;
    }
  }

  // 6. Open orders on the symbol.
  {
    Json regular = Json::array(), algo = Json::array();
    std::string e1 = "None", e2 = "None";
    bool failed = false;
    // The two lists are asked for in separate try blocks, so that a failure of one still leaves
    // the other able to block the entry.
    try {
      regular = pl_order_list(co_await session()._rest_call_by_name("futures_get_open_orders", trading_util::symbol_params(sym)));
    } catch (const std::exception& e) {
      e1 = e.what();
      failed = true;
    }
    try {
      algo = pl_order_list(co_await session()._rest_call_by_name("futures_open_algo_orders", trading_util::symbol_params(sym)));
    } catch (const std::exception& e) {
      e2 = e.what();
      failed = true;
    }
    if (failed)
      logger->warn("[{}] open-orders precheck failed (regular_err={}, algo_err={}). Continue fail-open.", sym, e1, e2);
    const std::string block = _open_orders_block_text(sym, regular, algo);
    if (!block.empty()) {
      logger->warn("[ENTRY_BLOCK][OPEN_ORDERS] {}", block);
      const double now = clock().now_seconds();
      // This throttle is per symbol: a repeat within 45 seconds is logged but not sent to the
      // operator.
      auto it = _last_open_orders_block_warn_ts.find(sym);
      if (it == _last_open_orders_block_warn_ts.end() || now - it->second >= 45.0) {
        _last_open_orders_block_warn_ts[sym] = now;
        co_await notices()._tg_send_text(block, "WARNING");
      }
      co_return;
    }
  }

  // 7. Open-guard key inputs, then the symbol lock and the guard.
  for (const char* k : {"bar_ts", "signal_bar_ts"}) {
    // The first key holding a number wins. Values from ten billion up are taken as milliseconds
    // and divided: 1700000000000 becomes 1700000000, while 1700000000 is kept as seconds.
    if (auto v = json_field_finite(signal, k)) {
      const int64_t t = static_cast<int64_t>(*v);
      w.signal_bar_ts = t < 10'000'000'000LL ? t : t / 1000;
      break;
    }
  }
  // Without a time in the signal the last bar of the frame is used; its index is in milliseconds.
  if (!w.signal_bar_ts && df_slice && !df_slice->empty()) w.signal_bar_ts = df_slice->index().back() / 1000;
  for (const char* k : {"level", "level_data"}) {
    const Json& L = signal.value(k, Json(nullptr));
    if (L.is_object() && L.contains("price")) {
      w.level_price = json_finite(L["price"]);
      break;
    }
  }
  // With no usable level price, the signal's own price serves as the level in the open guard's
  // key.
  if (!w.level_price) w.level_price = json_field_finite(signal, "price");

  // The lock is held until this coroutine ends, so entries on one symbol run one after another.
  // Locals are destroyed in reverse order, so the in-flight count below is lowered before the lock
  // is released.
  AsyncMutex::Guard lock = co_await book().symbol_lock(sym).lock();
  // In flight until this routine ends (the stop waits for it).
  ++_inflight[sym];
  // Lowers the count on every way out, exceptions included, and removes the symbol at zero so the
  // map lists only symbols with an entry running. It holds its own copy of the symbol.
  struct InFlight {
    std::map<std::string, int>& m;
    std::string sym;
    ~InFlight() {
      if (auto it = m.find(sym); it != m.end() && --it->second <= 0) m.erase(it);
    }
  } inflight{_inflight, sym};
  bool accepted = true;
  try {
    std::optional<double> bar;
    if (w.signal_bar_ts) bar = static_cast<double>(*w.signal_bar_ts);
    auto [ok, key] = deps_.begin_open(sym, w.side, bar, w.level_price);
    accepted = ok;
    w.idem_key = key;
  } catch (const std::exception&) {
    // An open guard that throws does not refuse the entry; it goes on with an empty key.
    accepted = true;
    w.idem_key.clear();
  }
  // A refused entry returns before end_open, which is called only for an entry that was let
  // through.
  if (!accepted) co_return;

  // The guarded body; every way out releases the guard.
  std::string critical;
  try {
    co_await _place_trade_guarded(w, df_slice.get());
  } catch (const std::exception& e) {
    // The text is kept for later because co_await is not allowed inside a catch handler.
    critical = e.what();
  }
  if (!critical.empty()) {
    logger->error("[{}] place_trade критическая ошибка: {}", sym, critical);
    co_await notices()._notify("❌ Ошибка входа по `" + sym + "`: " + critical);
    // Only an entry that got as far as having a journal intent has one to mark as failed. The id
    // and message are captured by value, so the operation does not depend on these locals.
    if (w.intent_id) {
      const std::string id = *w.intent_id;
      const std::string msg = "place_trade critical error: " + critical;
      co_await journal()._intent_op("set_failed", [id, msg](TradeIntentStore& s) { return s.set_failed(id, msg); });
    }
  }
  try {
    // Reached after both a normal return and a caught error of the body; w.success tells the guard
    // which way the entry ended.
    deps_.end_open(sym, w.idem_key, w.success);
  } catch (const std::exception&) {
  }
}

// Returns one of three answers: a positive price to enter with, 0.0 when the price could not be
// read and the planned one stands, or nothing when the entry must be skipped. The strings are
// taken by value because the coroutine suspends.
boost::asio::awaitable<std::optional<double>> EntryExecutor::_recheck_after_late_ai(std::string sym, std::string side,
                                                                                  double sl, double tick) {
  std::optional<double> px;
  try {
    Json t = co_await session()._rest_call_by_name("futures_symbol_ticker", trading_util::symbol_params(sym));
    // The ticker answer may be a list; its first element is then used.
    if (t.is_array() && !t.empty()) t = t[0];
    px = json_field_finite(t, "price");
  } catch (const std::exception& e) {
    logger->debug("[{}] late AI answer: price re-read failed: {}", sym, e.what());
  }
  if (!px || !(*px > 0)) co_return 0.0;  // unknown: the planned entry stands
  const bool buy = side == "BUY";
  // A buy needs its stop below the price and a sell above it; equality counts as the wrong side.
  const bool wrong_side = buy ? sl >= *px : sl <= *px;
  // The stop must be at least two ticks away. With a tick of 0.5 and a price of 100, a buy stop at
  // 99.5 is skipped and one at 99 passes.
  if (wrong_side || std::fabs(*px - sl) < 2 * tick) {
    logger->info("[{}] late AI answer: price {} leaves the stop {} too close; skip", sym, decimal_text(*px),
                 decimal_text(sl));
    co_return std::nullopt;
  }
  co_return px;
}

// Turns an accepted signal into sized, formatted order parameters and passes them to
// _execute_entry. It runs under the symbol lock and the open guard, both handled by place_trade,
// so it may return or throw at any point without cleaning them up.
boost::asio::awaitable<void> EntryExecutor::_place_trade_guarded(EntryWork& w, const frame::Frame* df_slice) {
  const Json& C = cfg();
  Json& signal = *w.signal;
  const std::string sym = w.symbol;

  // Entries in flight count against the global limit: the guard has just marked this symbol, so
  // a concurrent entry that passed the first check before it is caught here.
  {
    int64_t others = 0;
    try {
      // This entry counts itself as in flight unless its symbol already has a position.
      const bool self_counted =
          !tracker() || tracker()->get_open_positions_count_for_symbol(sym) == 0;
      // This entry is taken out of the total so it does not block itself: with a limit of 3, a
      // total of 3 means two others and passes, while a total of 4 means three others and stops.
      others = deps_.open_positions_with_inflight() - (self_counted ? 1 : 0);
    } catch (const std::exception&) {
      others = 0;
    }
    if (others >= settings.max_open_orders_global) {
      logger->debug("Глобальный лимит {} достигнут. Пропуск входа по {}.", settings.max_open_orders_global, sym);
      co_return;
    }
  }

  // 8. Per-coin limit.
  try {
    // Counts only this symbol's positions; if the tracker throws, the entry continues.
    if (tracker() &&
        static_cast<int64_t>(tracker()->get_open_positions_count_for_symbol(sym)) >= settings.max_orders_per_coin) {
      logger->debug("Достигнут лимит ({}) позиций для {}.", settings.max_orders_per_coin, sym);
      co_return;
    }
  } catch (const std::exception&) {
  }

  // 9. Live client.
  if (!w.client || w.client->session_closed()) w.client = co_await session()._ensure_client();

  // 10. Trade parameters.
  w.guard_mode = _guard_mode_from_config();
  PlanOutcome planned = co_await deps_.plan(w.client, signal, df_slice);
  if (!planned.plan) {
    // The refusal goes into the signal first, since both the observer and the operator's notice
    // below are given that signal.
    if (planned.refusal) write_refusal(signal, *planned.refusal);
    logger->info("[{}] trade_params пустой → пропуск входа (возможные причины: AI reject или технический риск-фильтр).",
                 sym);
    std::string err;
    try {
      co_await deps_.track_rejected(signal);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->debug("[AI_OBSERVER] track_signal skipped for {}: {}", sym, err);
    // The operator is told only when the guard is enabled in a mode that can enforce its decision;
    // in advisory mode the refusal stays in the log.
    if (cfg_get<bool>(C, "ai_assistant.trade_guard.enabled", false) &&
        (w.guard_mode == "strict" || w.guard_mode == "corrector"))
      co_await deps_.notify_refusal(signal, sym, w.side, w.guard_mode);
    co_return;
  }
  w.params = std::move(*planned.plan);

  // 11. Copy the plan's fields into the signal where it has none.
  {
    const Json pj = w.params.to_json();
    for (const char* k : {"ai_decision", "ai_effective", "ai_comment", "ai_reason", "ai_mode", "ai_model", "ai_called",
                          "ai_skip_reason", "ai_provider_score_line", "ai_provider_votes", "tp_mode_used", "tp_details",
                          "rr", "rr_net"}) {
      if (!pj.contains(k) || pj[k].is_null()) continue;
      // A value the signal already holds is kept; only missing and blank ones are filled, and null
      // plan values are never copied.
      if (!signal.contains(k) || pl_blank_value(signal[k])) signal[k] = pj[k];
    }
  }

  // 12. Smart stop behind a swing or an order block; any failure keeps the default stop.
  if (cfg_get<bool>(C, "ob_stop.enabled", false)) {
    double e = json_field_finite(signal, "price").value_or(0.0);
    if (!(e > 0)) e = json_field_finite(signal, "entry_price").value_or(0.0);
    if (!(e > 0)) {
      logger->debug("[{}] smart-SL skipped: {}", sym, "smart-SL: missing entry price");
    } else {
      std::string err;
      try {
        auto [stop, meta] = co_await deps_.structure_stop(sym, w.side, e, w.params.sl_price);
        // The structure stop replaces the planned one only if it is a finite positive number. It
        // is set here, before the late price check and the sizing, so both work with the stop that
        // will be used.
        if (std::isfinite(stop) && stop > 0) {
          w.params.sl_price = stop;
          const std::string src = meta.is_object() && meta.contains("src") ? json_field_text(meta, "src") : "";
          const std::string tf = meta.is_object() && meta.contains("tf") ? json_field_text(meta, "tf") : "";
          w.params.tp_details += " | SL:" + (src.empty() ? std::string("?") : src) + "@" + (tf.empty() ? std::string("?") : tf);
        }
      } catch (const boost::system::system_error& ex) {
        // An aborted operation means cancellation, not a failed stop search, so it is passed on
        // and ends the entry rather than falling back to the default stop.
        if (ex.code() == boost::asio::error::operation_aborted) throw;
        err = ex.what();
      } catch (const std::exception& ex) {
        err = ex.what();
      }
      if (!err.empty()) logger->debug("[{}] smart-SL skipped: {}", sym, err);
    }
  }

  // 13. Strict AI veto.
  try {
    const Json& af = w.params.ai_fields;
    // The effective decision counts first; the raw decision is read only when that is blank.
    std::string eff = text::to_lower(json_field_text(af, "ai_effective"));
    if (eff.empty()) eff = text::to_lower(json_field_text(af, "ai_decision"));
    // Only strict mode stops here. A reject under another mode does not end the entry at this
    // step.
    if (w.guard_mode == "strict" && eff == "reject") {
      std::string reason = json_field_text(af, "ai_reason");
      if (reason.empty()) reason = "reject";
      std::string msg = "⛔️ <b>" + sym + "</b>: сделка отклонена <b>AI Trade Guard</b>.\nПричина: <code>" + reason +
                        "</code>";
      const std::string comment = text::trim(json_field_text(af, "ai_comment"));
      if (!comment.empty()) msg += "\n\nКомментарий: " + comment;
      co_await notices()._notify(msg);
      co_return;
    }
  } catch (const std::exception&) {
  }

  // 14. Exchange filters.
  pl_Filters f;
  // The config's symbol_info is used first, and the exchange is asked only when the symbol is
  // absent there or lacks a positive tick, step or minimum notional. Fields found in the
  // exchange's answer then replace the config's.
  bool need_info = true;
  if (const Json* si = cfg_find(C, "symbol_info"); si && si->is_object() && si->contains(sym) && (*si)[sym].is_object()) {
    const Json& info = (*si)[sym];
    f.tick = json_finite(info.value("tickSize", Json("0.0001"))).value_or(0.0001);
    f.step = json_finite(info.value("stepSize", Json("1"))).value_or(1.0);
    const double pp = json_finite(info.value("pricePrecision", Json(6))).value_or(6);
    // A configured precision of 0 is treated as not set and becomes 6.
    f.precision = pp == 0 ? 6 : static_cast<int>(pp);
    f.min_notional = json_finite(info.value("minNotional", Json(0))).value_or(0.0);
    f.lot_min = json_finite(info.value("minQty", Json(0))).value_or(0.0);
    f.lot_max = json_finite(info.value("maxQty", Json(0))).value_or(0.0);
    f.mkt_min = json_finite(info.value("marketMinQty", Json(0))).value_or(0.0);
    f.mkt_max = json_finite(info.value("marketMaxQty", Json(0))).value_or(0.0);
    need_info = !(f.min_notional > 0) || !(f.step > 0) || !(f.tick > 0);
  }
  if (need_info) {
    std::string err;
    try {
      Json info = co_await session()._rest_call_by_name("futures_exchange_info");
      pl_apply_exchange_filters(info, sym, f);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] Не удалось загрузить exchangeInfo: {}", sym, err);
  }
  // Tick and step must be positive for the later rounding, so a zero from either source falls back
  // to the default. This also covers a failed exchange request.
  if (!(f.tick > 0)) f.tick = 0.0001;
  if (!(f.step > 0)) f.step = 1.0;
  // Precision is never below what the tick needs, or price texts would lose digits: a tick of
  // 0.001 with a precision of 2 gives 3.
  f.precision = std::max({0, f.precision, pl_tick_decimals(f.tick)});
  w.tick = f.tick;
  w.step = f.step;
  w.precision = f.precision;

  // 15.1 Entry price.
  double E = json_field_finite(signal, "price").value_or(0.0);
  if (!(E > 0)) E = json_field_finite(signal, "entry_price").value_or(0.0);
  // No positive price in either field means there is nothing to size from, so the entry ends.
  if (!(E > 0)) {
    logger->warn("[{}] invalid entry price in signal: {}", sym, text::py_float(E));
    co_return;
  }

  // A late AI answer: the market may have moved while the guard thought; re-read the price and
  // check the stop is still on its side and far enough away.
  if (w.params.ai_late) {
    // The check comes after the smart stop and the tick are settled, because it measures the
    // distance between exactly these two.
    auto now_px = co_await _recheck_after_late_ai(sym, w.side, w.params.sl_price, f.tick);
    if (!now_px) co_return;
    // Zero means the price could not be re-read, so the signal's price is kept.
    if (*now_px > 0) E = *now_px;
  }
  w.entry_price = E;

  // 15.2 The planned quantity through the exchange's and the account's caps.
  EntrySizing sizing;
  // Sizing starts from the planned quantity and risk but uses the possibly re-read entry price and
  // moved stop, so the risk is judged on the values the order will carry.
  sizing.symbol = sym;
  sizing.quantity = w.params.quantity;
  sizing.entry = E;
  sizing.sl_price = w.params.sl_price;
  sizing.risk_usd = w.params.risk_usd;
  // Without a configured commission the rate is 0.0004, which is 0.4 on a notional of 1000.
  sizing.fee_rate = cfg_get<double>(C, "transaction_costs.commission_rate", 0.0004);
  sizing.step = f.step;
  sizing.min_notional = f.min_notional;
  sizing.lot_min = f.lot_min;
  sizing.lot_max = f.lot_max;
  sizing.mkt_min = f.mkt_min;
  sizing.mkt_max = f.mkt_max;
  const SizedEntry sized = co_await deps_.size_entry(std::move(sizing));
  // Recorded before the refusal check, so it is set in the work record either way.
  w.min_qty_cap = sized.min_qty_cap;
  if (sized.refused) co_return;
  w.params.quantity = sized.quantity;
  // The text is made from the final quantity, so it matches w.params.quantity and holds no
  // exponent.
  w.qty_str = decimal_text(sized.quantity);

  // 16. Stop and target texts.
  const ProtectivePriceTexts pt =
      force_protective_prices(w.side, E, w.params.sl_price, w.params.tp_price, f.tick, f.precision);
  // Both texts are derived from the final entry price, tick and precision, so they must be made
  // after the late price check.
  w.sl_str = pt.sl;
  w.tp_str = pt.tp;

  // From here the work record carries everything prepared above: client, prices, quantity and
  // protective texts.
  co_await _execute_entry(w);
}

}  // namespace qb
