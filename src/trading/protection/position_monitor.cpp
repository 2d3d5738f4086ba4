// The per-position monitor: break-even, trailing by whole risk steps or by ATR, and the one
// take-profit removal while trailing. Prices are shared between monitors of one symbol.
#include "accounting/position_tracker.hpp"
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/protection/protection_manager.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <variant>

namespace qb {

namespace {

namespace lc = trading_util;
using namespace std::chrono_literals;

// One exchange call bounded by `bound` of real time; null on a time-out or an error.
boost::asio::awaitable<Json> bounded_call(const ProtectionManager::Deps& om, std::string op, Json p, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    // The call and the timer run side by side: operator|| takes the first one to succeed and
    // cancels the other, so index 0 below means that the reply came within the bound.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, bound);
    auto r = co_await (om.session->_rest_call_by_name(op, std::move(p)) || t.async_wait(boost::asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(r);
  } catch (const std::exception& e) {
    // Cancellation has to travel up, or a monitor told to stop would carry on with an empty reply.
    // Other errors fall through to the null result.
    if (lc::is_aborted(e)) throw;
  }
  co_return Json();
}

// Accepts both reply shapes, one object or an array covering many symbols; for an array it finds
// the matching element and calls itself on that. Zero means no usable price, so callers test for a
// value above zero.
double price_field(const Json& a, const std::string& symbol) {
  if (a.is_array()) {
    for (const auto& e : a)
      if (lc::upper(e, "symbol") == symbol) return price_field(e, symbol);
    return 0;
  }
  double v = json_field_number(a, "price");
  // Written as a negated comparison so that a NaN also moves on to the second field.
  if (!(v > 0)) v = json_field_number(a, "lastPrice");
  return v > 0 ? v : 0;
}

std::string px(double v, int dec) { return text::fmt_fixed(v, dec); }

// Average true range over 14 candles with Wilder smoothing. Gives nullopt when the request fails,
// when there are under 20 rows or 14 usable ranges, or when the result is not positive; the
// monitor then leaves the stop alone for that pass.
boost::asio::awaitable<std::optional<double>> atr_of(const ProtectionManager::Deps& om, std::string symbol, std::string tf) {
  Json rows = co_await bounded_call(om, "futures_klines", lc::kv("symbol", symbol, "interval", tf, "limit", 120), 4000ms);
  if (!rows.is_array() || rows.size() < 20) co_return std::nullopt;
  std::vector<double> tr;
  // Starts at 1 because a true range needs the previous candle's close; 120 rows give at most 119
  // ranges.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Json& r = rows[i];
    const Json& p = rows[i - 1];
    if (!r.is_array() || r.size() < 5 || !p.is_array() || p.size() < 5) continue;
    const double h = json_finite(r[2]).value_or(NAN), l = json_finite(r[3]).value_or(NAN), pc = json_finite(p[4]).value_or(NAN);
    if (std::isnan(h) || std::isnan(l) || std::isnan(pc)) continue;
    tr.push_back(std::max({h - l, std::fabs(h - pc), std::fabs(l - pc)}));
  }
  if (tr.size() < 14) co_return std::nullopt;
  double atr = 0;
  for (int i = 0; i < 14; ++i) atr += tr[i];
  atr /= 14;
  // The plain mean of the first 14 ranges is the seed, and later ranges enter with a weight of
  // 1/14. With an average of 10 and a new range of 24 the result is 130/14 + 24/14 = 11.
  for (std::size_t i = 14; i < tr.size(); ++i) atr = atr * 13 / 14 + tr[i] / 14;
  if (!(atr > 0)) co_return std::nullopt;
  co_return atr;
}

}  // namespace

// One sample of mark and last price per symbol, reused for a second. The per-symbol lock makes
// monitors that ask at the same time wait for one fetch instead of sending their own.
boost::asio::awaitable<ProtectionManager::PriceSample> ProtectionManager::_monitor_prices(std::string symbol) {
  auto& slot = _monitor_price_locks[symbol];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  // This copy shares ownership of the mutex, so it stays alive while the coroutine waits for it or
  // holds it, whatever happens to the map entry.
  std::shared_ptr<AsyncMutex> lock = slot;
  auto guard = co_await lock->lock();
  // Read after the lock is gained, so a waiter judges the cache entry that the previous holder has
  // just stored. The new sample carries this same time, which means its age includes the time
  // spent on the requests.
  const auto now = clock().monotonic();
  if (auto it = _monitor_price_cache.find(symbol); it != _monitor_price_cache.end() && now - it->second.at < 1s)
    co_return it->second;
  PriceSample s;
  s.at = now;
  Json m = co_await bounded_call(deps_, "futures_mark_price", lc::kv("symbol", symbol), 3000ms);
  if (m.is_array() && !m.empty()) m = m[0];
  if (double v = json_field_number(m, "markPrice"); v > 0) s.mark = v;
  // Tried in order until one yields a positive price; if none does, last stays unset and the
  // monitor works from the mark price alone.
  for (const char* op : {"futures_symbol_ticker", "futures_symbol_ticker_price", "futures_ticker_price"}) {
    Json t = co_await bounded_call(deps_, op, lc::kv("symbol", symbol), 3500ms);
    if (double v = price_field(t, symbol); v > 0) {
      s.last = v;
      break;
    }
  }
  // Stored even when both prices are missing, so a failed fetch is also shared until the sample is
  // a second old.
  _monitor_price_cache[symbol] = s;
  co_return s;
}

// Runs one position's stop from first risk to trailing. Settings are read once, then a loop
// re-reads the record and price, normally every two seconds, until the record disappears,
// break-even is done with trailing off, or the task is cancelled.
boost::asio::awaitable<void> ProtectionManager::manage_position_task(std::string key) {
  QB_LOG_INFO(logger, "[МОНИТОРИНГ] Активирован для позиции {}.", key);
  if (!tracker()) {
    QB_LOG_ERROR(logger, "manage_position_task: нет position_tracker или order_manager");
    co_return;
  }
  // This pointer belongs to the tracker, so what is needed from it is copied into locals before
  // the first suspension.
  const PositionRecord* start = tracker()->get_position(key);
  if (!start) co_return;
  std::string symbol = text::to_upper(start->symbol);
  if (symbol.empty()) symbol = position_key_symbol(key);
  const std::string side0 = start->side.empty() ? "BUY" : text::to_upper(start->side);
  const std::string tf = start->entry_tf.empty() ? "1m" : start->entry_tf;
  const Json& C = cfg();
  lc::Grid g = lc::grid_of(C, symbol);
  const double tick = g.tick > 0 ? g.tick : 0.0001;
  const int dec = g.price_precision > 0 ? g.price_precision : 6;
  const bool be_on = cfg_get<bool>(C, "position_management.break_even_enabled", false);
  const bool trail_on = cfg_get<bool>(C, "position_management.trailing_stop_enabled", false);
  std::string mode = "R";
  if (const Json* m = cfg_find(C, "position_management.trailing_mode")) mode = text::to_upper(json_to_string(*m).value_or(""));
  // Missing, zero and negative settings all give the default, which keeps a zero step or distance
  // out of the ladder arithmetic.
  auto positive = [&](const char* k, double dflt) {
    double v = cfg_get<double>(C, std::string("position_management.") + k, 0.0);
    return v > 0 ? v : dflt;
  };
  const double B = positive("break_even_activation_rr", 1.0);
  // With no step of its own, trailing uses the break-even distance.
  const double S = positive("trailing_rr_step", B);
  double pad_ticks = 2;
  if (const Json* be = cfg_find(C, "position_management.breakeven"); be && be->is_object()) {
    // The general padding is read first and a per-symbol override replaces it; an override that
    // does not parse leaves the general value in force.
    if (be->contains("padding_ticks")) pad_ticks = json_to_double((*be)["padding_ticks"]).value_or(2);
    if (be->contains("overrides") && (*be)["overrides"].is_object() && (*be)["overrides"].contains(symbol) &&
        (*be)["overrides"][symbol].is_object() && (*be)["overrides"][symbol].contains("padding_ticks"))
      pad_ticks = json_to_double((*be)["overrides"][symbol]["padding_ticks"]).value_or(pad_ticks);
  }
  if (!be_on && !trail_on) {
    QB_LOG_INFO(logger, "[МОНИТОРИНГ] {}: BE=OFF и Trailing=OFF → мониторинг не нужен, выхожу.", symbol);
    co_return;
  }
  auto tp_removal = [&]() -> boost::asio::awaitable<void> {
    if (_tp_cancel_once.count(key)) co_return;
    co_await cancel_tp_if_trailing_on(key, "trailing_on");
    // Recorded after the call returns, so a call that throws is not counted as done and a later
    // pass tries again.
    _tp_cancel_once.insert(key);
  };
  // A stop move of the monitor's own; the notice shows the stop actually placed.
  auto move = [&](double stop, double P, bool lng, std::string source, std::string ru, std::string en)
      -> boost::asio::awaitable<bool> {
    // A stop at or past the current price is pulled back to two ticks on the losing side of it.
    // For a long at 105 with a tick of 0.1, a stop of 105 becomes 104.8.
    if (lng && stop >= P) stop = adjust_price_by_ticks(P, -2, tick, "floor");
    if (!lng && stop <= P) stop = adjust_price_by_ticks(P, 2, tick, "ceil");
    bool ok = false;
    try {
      ok = co_await update_trailing_sl(key, stop, source, std::nullopt);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_DEBUG(logger, "[TRAIL] {} update_trailing_sl exception: {}", symbol, e.what());
    }
    if (!ok) co_return false;
    // Looked up again because the record may have changed or gone during the await; the requested
    // stop is the fallback.
    const PositionRecord* r = tracker()->get_position(key);
    const double placed = r && r->sl_price_for_check > 0 ? r->sl_price_for_check : stop;
    // Position plus stop at eight decimals: the same level is announced once per position, while a
    // new level gets its own notice.
    const std::string note_key = key + "|" + text::fmt_fixed(placed, 8);
    if (!_sl_move_note_keys.count(note_key)) {
      _sl_move_note_keys.insert(note_key);
      const bool en_ui = get_ui_language(&C) == "en";
      co_await notices()._tg_send_text(fmt::format(fmt::runtime(en_ui ? en : ru), symbol, px(placed, dec)), "IMPORTANT");
    }
    co_return true;
  };
  try {
    if (trail_on) co_await tp_removal();
    // The risk unit, fixed at the first usable entry-to-stop distance. Entry 100 and stop 95 give
    // R = 5, and it stays 5 after the stop moves; recomputing it would shrink the ladder with each
    // move.
    double R = 0;
    // Zero means the first rung is still ahead. In R mode a higher value is the number of the step
    // to lock next; in ATR mode it just means that trailing is armed.
    int counter = 0;
    bool diag_sent = false;
    bool failed_pass = false;
    std::optional<std::pair<std::chrono::steady_clock::time_point, double>> atr_cache;
    for (;;) {
      try {
        const PositionRecord* rp = tracker()->get_position(key);
        if (!rp) {
          QB_LOG_INFO(logger, "[МОНИТОРИНГ] Позиция {} закрыта/финализирована. Завершаю задачу.", key);
          co_return;
        }
        // A copy, since the awaits below let other tasks change or remove the record in the middle
        // of a pass.
        const PositionRecord r = *rp;
        const std::string side = r.side.empty() ? side0 : text::to_upper(r.side);
        const bool lng = side != "SELL";
        const double entry = r.entry_price, stop = r.sl_price_for_check;
        if (!(r.quantity > 0) || !(entry > 0) || !(stop > 0)) {
          co_await clock().sleep(4s);
          continue;
        }
        if (!(R > 0) && std::fabs(dec_sub(entry, stop)) > 0) R = std::fabs(dec_sub(entry, stop));
        if (!(R > 0)) {
          co_await clock().sleep(4s);
          continue;
        }
        const PriceSample ps = co_await _monitor_prices(symbol);
        if (!ps.mark && !ps.last) {
          co_await clock().sleep(2s);
          continue;
        }
        // With both prices known, the one more favourable to the position is used: the higher for
        // a long, the lower for a short. Rungs are therefore reached as soon as either price gets
        // there.
        double P = ps.mark && ps.last ? (lng ? std::max(*ps.mark, *ps.last) : std::min(*ps.mark, *ps.last))
                                      : (ps.mark ? *ps.mark : *ps.last);
        const double progress = lng ? (P - entry) / R : (entry - P) / R;
        const double be_trigger = lng ? entry + R * B : entry - R * B;
        if (!diag_sent) {
          diag_sent = true;
          const bool en_ui = get_ui_language(&C) == "en";
          const std::string status = progress >= B ? "READY" : "PENDING";
          const std::string msg = fmt::format(
              "{}\n{}\nRR target: {:.2f} | RR now: {:.2f}\nEntry: {} | SL0: {}\nTriggerPx(~{:.2f}R): {}\nmarkPrice: {} | "
              "lastPrice: {} | used: {}",
              en_ui ? "🧪 BE/TRAIL diagnostics (" + status + ")" : "🧪 BE/TRAIL диагностика (" + status + ")",
              fmt::format(fmt::runtime(en_ui ? "Symbol: {} | side={}" : "Символ: {} | side={}"), symbol, side), B, progress, px(entry, dec),
              px(stop, dec), B, px(be_trigger, dec), ps.mark ? px(*ps.mark, dec) : "n/a", ps.last ? px(*ps.last, dec) : "n/a",
              px(P, dec));
          send_telegram_log(msg, "INFO");
        }
        if (trail_on) co_await tp_removal();
        if (mode == "ATR" && counter >= 1) {
          double atr = 0;
          // Candles are requested at most once in five seconds while the ATR is good; a failed
          // fetch is not cached, so the next pass asks again.
          if (atr_cache && clock().monotonic() - atr_cache->first < 5s) {
            atr = atr_cache->second;
          } else if (auto a = co_await atr_of(deps_, symbol, tf)) {
            atr = *a;
            atr_cache = std::make_pair(clock().monotonic(), atr);
          }
          if (atr > 0) {
            const double D = positive("trailing_stop_distance_atr", 2.5);
            double cand;
            bool improves;
            if (lng) {
              // The stop moves only in the position's favour. A long at 110 with ATR 2 and
              // distance 2.5 gives 105, which replaces a stop of 103 but not one of 106. Rounding
              // down could land below the old stop, hence the check that follows.
              cand = adjust_price(std::max(P - atr * D, stop), tick, "floor");
              if (cand < stop) cand = stop;
              improves = cand >= dec_add(stop, tick);
            } else {
              cand = adjust_price(std::min(P + atr * D, stop), tick, "ceil");
              if (cand > stop) cand = stop;
              improves = cand <= dec_sub(stop, tick);
            }
            if (cand > 0 && improves)
              co_await move(cand, P, lng, "ATR", "📉 {}: ATR-трейлинг → новый SL {}", "📉 {}: ATR trailing → new SL {}");
          }
          co_await clock().sleep(2s);
          continue;
        }
        const int n = counter + 1;
        const double u = counter == 0 ? B : S;
        // With entry 100, R = 5 and both settings at 1, a long's rungs are 105, 110, 115.
        const double rung = lng ? entry + R * u * n : entry - R * u * n;
        if (lng ? P < rung : P > rung) {
          QB_LOG_DEBUG(logger, "[МОНИТОРИНГ] {}: rung {} at {} not reached (price {})", symbol, n, px(rung, dec), px(P, dec));
          co_await clock().sleep(2s);
          continue;
        }
        if (counter == 0) {
          bool moved = false;
          try {
            moved = co_await maybe_move_sl_to_breakeven(key, pad_ticks, true);
          } catch (const std::exception& e) {
            // Any other error counts as not moved, so the trailing branches below still get their
            // turn.
            if (lc::is_aborted(e)) throw;
          }
          if (moved) {
            if (!trail_on) {
              QB_LOG_INFO(logger, "[МОНИТОРИНГ] {}: SL переведён в Б/У, Trailing=OFF → завершаю мониторинг.", symbol);
              co_return;
            }
            counter = 1;
          } else if (trail_on && mode == "R") {
            // Break-even did not move the stop, so step one is locked directly. With entry 100, R
            // = 5 and S = 1 the target is 105; if the price is also 105, move places it two ticks
            // lower.
            const double RS = dec_mul(R, S);
            const double target = adjust_price(lng ? dec_add(entry, RS) : dec_sub(entry, RS), tick, lng ? "floor" : "ceil");
            if (target > 0 && (lng ? target >= dec_add(stop, tick) : target <= dec_sub(stop, tick)) &&
                co_await move(target, P, lng, "R-1", "📈 {}: трейлинг активирован без BE. Новый SL {}",
                              "📈 {}: trailing activated without BE. New SL {}"))
              counter = 2;  // the first lock is in place: the ladder goes on from the second
          } else if (trail_on && mode == "ATR") {
            counter = 1;
            QB_LOG_DEBUG(logger, "[МОНИТОРИНГ] {}: ATR trailing armed", symbol);
          }
          co_await clock().sleep(2s);
          continue;
        }
        if (mode == "R") {
          const int k = counter;
          // The lock trails the rung by one step: a long from 100 with R = 5 and S = 1 that
          // reaches 110 at counter 1 gets its stop at 105, and the next rung is 115.
          const double RSk = dec_mul(R, dec_mul(S, k));
          const double lock_lv = adjust_price(lng ? dec_add(entry, RSk) : dec_sub(entry, RSk), tick, lng ? "floor" : "ceil");
          if (lock_lv > 0 && (lng ? lock_lv >= dec_add(stop, tick) : lock_lv <= dec_sub(stop, tick))) {
            // The doubled braces survive this first formatting as plain placeholders, which move
            // later fills with the symbol and the placed stop.
            const std::string ru = fmt::format("📈 {{}}: трейлинг подтянут (~{}R). Новый SL {{}}", k);
            const std::string en = fmt::format("📈 {{}}: trailing tightened (~{}R). New SL {{}}", k);
            // The counter advances after a successful move, so a refused one is tried again on the
            // next pass while the price holds the rung.
            if (co_await move(lock_lv, P, lng, "R-" + std::to_string(k), ru, en)) counter = k + 1;
          }
        }
        co_await clock().sleep(2s);
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        QB_LOG_ERROR(logger, "Ошибка в задаче мониторинга для {}: {}", key, e.what());
        // A coroutine cannot co_await inside a catch handler, so the flag carries the failure out
        // to the longer pause below.
        failed_pass = true;
      }
      if (failed_pass) {
        failed_pass = false;
        co_await clock().sleep(8s);
      }
    }
  } catch (const std::exception& e) {
    if (!lc::is_aborted(e)) throw;
    QB_LOG_INFO(logger, "[МОНИТОРИНГ] Задача для {} отменена.", key);
  }
}

// Spawns the monitor as its own task and hands it to the book under the position key. A configured
// monitor body takes precedence over manage_position_task.
boost::asio::awaitable<void> ProtectionManager::_start_position_monitor(std::string position_key) {
  const PositionRecord* rec = tracker() ? tracker()->get_position(position_key) : nullptr;
  const std::string sym = rec && !rec->symbol.empty() ? rec->symbol : position_key_symbol(position_key);
  MonitorBody cb = monitor_body_;
  if (!cb) cb = [this](std::string key) { return manage_position_task(std::move(key)); };
  auto log = logger;
  PositionBook* tasks = &book();
  // No captures: everything arrives as by-value parameters, which live in the coroutine frame.
  // Captures would sit in the lambda object, which is destroyed when this function returns while
  // the task still runs. The book is held by raw pointer and must outlive the task.
  auto body = [](MonitorBody cb, std::string key, std::string sym, std::shared_ptr<spdlog::logger> log,
                 PositionBook* tasks) -> boost::asio::awaitable<void> {
    std::exception_ptr ep;
    try {
      co_await cb(key);
    } catch (...) {
      ep = std::current_exception();
    }
    // A cancelled monitor was replaced (or stopped by its owner): its key is not ours to drop.
    if (ep && is_operation_aborted(ep)) {
      log->debug("[{}] manage_position_callback отменён для {}", sym, key);
      co_return;
    }
    if (ep) log->error("[{}] manage_position_callback ошибка для {}: {}", sym, key, exception_text(ep));
    // Reached after a normal finish and after a logged error, so an ended monitor does not keep
    // its entry in the book.
    tasks->drop_monitor(key);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  book().set_monitor(position_key, spawn_task(ex, body(cb, position_key, sym, log, tasks), "manage:" + position_key));
}

}  // namespace qb
