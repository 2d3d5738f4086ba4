// Backtest engine: the bar loop over minute rows and the close booking.
#include "backtest/engine/backtester_engine.hpp"

#include "market/data_handler.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"
#include "trading/trade_parameters.hpp"
#include "trading/entry/trade_planner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

namespace bt_loop_impl {

// Character 10 is the separator after the ten-character date, so swapping it for T turns the log
// form of the time into ISO 8601.
std::string iso(int64_t ms) { return frame::format_utc(ms).replace(10, 1, "T"); }

// "%Y-%m-%d %H:%M" of a row time.
std::string row_time(int64_t ms) { return frame::format_utc(ms, false).substr(0, 16); }

}  // namespace bt_loop_impl
using namespace bt_loop_impl;

// The values are gathered in a local and assigned in one go, so a throw part way leaves the old
// loop settings whole. The assignment also empties loop.commission, so the rate has to be set
// after this call, as run_backtest_on does.
void BacktesterEngine::read_loop_settings() {
  LoopSettings s;
  const Json tf = strategy->_get_param({"strategies_config", "pivot_breakout", "entry_logic", "timeframe"}, "1m", &config);
  // A timeframe that has no text form, or is blank after trimming, falls back to 1m.
  s.entry_tf = text::trim(json_to_string(tf).value_or("1m"));
  if (s.entry_tf.empty()) s.entry_tf = "1m";
  s.break_even_enabled = cfg_get<bool>(config, "position_management.break_even_enabled", false);
  s.trailing_stop_enabled = cfg_get<bool>(config, "position_management.trailing_stop_enabled", false);
  s.break_even_activation_rr = cfg_get<double>(config, "position_management.break_even_activation_rr", 1.0);
  s.time_exit_enabled = cfg_get<bool>(config, "position_management.time_exit_enabled", false);
  // Presence of time_exit_minutes decides, not its value: a 0 there still hides time_exit_min.
  // With neither key the limit is 0, which keeps time exits off even when they are enabled.
  if (cfg_find(config, "position_management.time_exit_minutes"))
    s.time_exit_minutes = cfg_get<long long>(config, "position_management.time_exit_minutes", 0);
  else
    s.time_exit_minutes = cfg_get<long long>(config, "position_management.time_exit_min", 0);
  // At least 1, because a limit of 0 or below would make the room check refuse every entry.
  s.max_orders_per_coin = std::max(1LL, cfg_get<long long>(config, "max_orders_per_coin", 50));
  s.progress_friendly = cfg_get<bool>(config, "optimizer_runtime.progress_friendly", false);
  loop = s;
}

// Books one closed trade: capital, longest duration, log line, trade record, then removal from
// open_positions. Callers pass a copy of the position, since the removal shifts the list elements.
void BacktesterEngine::_finalize_close(const BacktestPosition& pos, const Bar& row, double exit_price,
                                       const std::string& reason, double commission) {
  const double gross = pos.side == "BUY" ? (exit_price - pos.entry_price) * pos.quantity
                                         : (pos.entry_price - exit_price) * pos.quantity;
  // The fee is taken on both legs. A BUY of 2 from 100 to 110 at a rate of 0.001 gives gross 20,
  // fees 0.20 + 0.22 = 0.42 and a net PnL of 19.58.
  const double fees = std::fabs(pos.entry_price * pos.quantity * commission) +
                      std::fabs(exit_price * pos.quantity * commission);
  const double pnl = gross - fees;
  // Opening a position in the bar loop leaves current_capital alone, so the entry fee reaches
  // capital here together with the exit fee.
  current_capital += pnl;
  const double duration = static_cast<double>(row.time - pos.entry_time) / 60000.0;
  max_trade_duration_minutes = std::max(max_trade_duration_minutes, duration);
  if (logger->should_log(spdlog::level::info))
    logger->info("[{} @ {}] ЗАКРЫТИЕ по {}. entry={:.8f} exit={:.8f} pnl={:.2f} (TP:{} | {})", symbol,
                 row_time(row.time), reason, pos.entry_price, exit_price, pnl,
                 pos.tp_mode_used.empty() ? "?" : pos.tp_mode_used, pos.tp_details);
  BacktestTrade t;
  t.symbol = symbol;
  t.side = pos.side;
  t.entry_time = iso(pos.entry_time);
  t.exit_time = iso(row.time);
  t.entry_price = pos.entry_price;
  t.exit_price = exit_price;
  t.quantity = pos.quantity;
  t.margin_used_usd = pos.margin_used_usd;
  t.entry_notional_usd = pos.entry_price * pos.quantity;
  t.fees_usd = fees;
  t.risk_amount_used_for_qty = pos.risk_amount_used_for_qty;
  t.leverage = leverage;
  t.pnl_usd = pnl;
  t.exit_reason = reason;
  t.duration_minutes = duration;
  t.tp_mode_used = pos.tp_mode_used;
  t.tp_details = pos.tp_details;
  trades_history.push_back(std::move(t));
  // Positions are values: remove the first one equal in time, side and entry.
  auto it = std::find_if(open_positions.begin(), open_positions.end(), [&](const BacktestPosition& p) {
    // Exact comparison of doubles works because pos is an unchanged copy of the list element. The
    // stop is left out of the match, so stop steps do not matter here.
    return p.entry_time == pos.entry_time && p.side == pos.side && p.entry_price == pos.entry_price &&
           p.quantity == pos.quantity;
  });
  if (it != open_positions.end()) open_positions.erase(it);
}

// Runs before the entry step of the same row, so a position opened on a row is first managed on
// the next one. For each position the order is stop step, time exit, then stop-loss and
// take-profit. A stop moved in the first step is therefore already in force when the exits of this
// same row are resolved.
void BacktesterEngine::_manage_open_positions(const Bar& row, double commission) {
  const double high = row.high.value_or(0.0), low = row.low.value_or(0.0);
  const double A = loop.break_even_activation_rr;
  for (std::size_t k = 0; k < open_positions.size(); ++k) {
    BacktestPosition& p = open_positions[k];
    const bool is_long = p.side == "BUY";
    // The exit side (as exit_side gives it) without a text made per position and row.
    static const std::string kSell = "SELL", kBuy = "BUY";
    const std::string& xside = p.side == "BUY" ? kSell : kBuy;

    // 1. Stop step: at most one per row.
    const double R = std::fabs(p.entry_price - p.initial_sl_price);
    // R is measured from the initial stop, so it stays the same while sl_price moves. With R at 0
    // every trigger would sit on the entry price, so such a position gets no stop steps.
    if (R > 0) {
      const int next = p.trailing_step + 1;
      // Triggers lie R * A apart. For a BUY at 100 with its initial stop at 98 and A = 1, R is 2:
      // step 0 waits for a high of 102, step 1 for 104.
      const double trigger = is_long ? p.entry_price + R * A * next : p.entry_price - R * A * next;
      const bool touched = is_long ? high >= trigger : low <= trigger;
      if (touched) {
        std::optional<double> new_sl;
        // Only this branch takes a position from step 0 to step 1, and the trailing branch needs a
        // step above 0. Trailing thus starts only after the break-even move, and with break-even
        // off the stop stays where it was set.
        if (loop.break_even_enabled && p.trailing_step == 0) {
          new_sl = _breakeven_price(p, row);
          p.trailing_step = 1;
          if (logger->should_log(spdlog::level::info))  // the row's time text only for a kept line
            logger->info("[{} @ {}] СИМ: перевод в Б/У.", symbol, row_time(row.time));
        } else if (loop.trailing_stop_enabled && p.trailing_step > 0) {
          const double steps = p.trailing_step;
          // The stop goes one step behind the trigger just touched. With entry 100, R = 2, A = 1
          // and step 1, a high of 104 moves the stop to 102, and the next trigger becomes 106.
          new_sl = is_long ? p.entry_price + R * A * steps : p.entry_price - R * A * steps;
          if (logger->should_log(spdlog::level::info))
            logger->info("[{} @ {}] СИМ: трейлинг-стоп подтянут к ~{:.2f}R.", symbol, row_time(row.time), A * steps);
          p.trailing_step += 1;
        }
        if (new_sl) {
          const double r = _round_price_to_tick(*new_sl, xside);
          // The stop only tightens: up for a BUY, down for a SELL. A new level worse than the
          // current stop is dropped, though the step still counts as taken.
          p.sl_price = is_long ? std::max(p.sl_price, r) : std::min(p.sl_price, r);
        }
      }
    }

    // 2. Time exit, before the row's stop and take-profit.
    if (loop.time_exit_enabled && loop.time_exit_minutes > 0 &&
        static_cast<double>(row.time - p.entry_time) / 60000.0 >= static_cast<double>(loop.time_exit_minutes)) {
      // The limit is inclusive: with 60 minutes the position closes on the first row at least 60
      // minutes after its entry. A row without a close uses the entry price as the base.
      const double base = row.close.value_or(p.entry_price);
      const double px =
          _round_price_to_tick(_market_exit_price(base, p.side, false, row, std::nullopt, std::nullopt, std::nullopt), xside);
      // p refers into open_positions, and _finalize_close erases that element, so it is given a
      // copy. p must not be used after this call.
      _finalize_close(BacktestPosition(p), row, px, "Time-Exit", commission);
      // The next position has moved into slot k, so the index steps back to visit it. At k = 0 the
      // unsigned value wraps and the loop's ++k brings it back to 0.
      --k;  // the position left the list
      continue;
    }

    // 3. Stop-loss and take-profit.
    auto [px, reason] = _resolve_exit_fill(p, row);
    // An exit needs both a price and a reason. The resolved price is rounded to the tick here, on
    // the closing side, as for a time exit.
    if (px && reason) {
      _finalize_close(BacktestPosition(p), row, _round_price_to_tick(*px, xside), *reason, commission);
      --k;
    }
  }
}

// Picks the history frame and hands it to run_backtest_on. Both holders are declared outside the
// inner block, because the frame must stay alive until the awaited run ends.
boost::asio::awaitable<BacktestResult> BacktesterEngine::run_backtest() {
  std::shared_ptr<const SignalFrame> shared;
  std::optional<SignalFrame> own;
  {
    // The block closes this scope before the first co_await, so it covers the frame lookup and
    // build only.
    StopScope stop_scope(stop_token);
    // The shared source is optional and may also return null; in both cases the engine builds a
    // frame of its own.
    if (data_handler->shared_history_frame) shared = data_handler->shared_history_frame(symbol, config);
    if (!shared) own = data_handler->get_history_signal_frame(symbol, nullptr, &config);
  }
  // Checked before the empty test, so that a stopped build ends the run instead of being reported
  // as a symbol without data.
  throw_if_stop_requested(stop_token);
  const SignalFrame* frame = shared ? shared.get() : own ? &*own : nullptr;
  if (!frame || frame->empty()) {
    logger->warn("[{}] Нет данных для бэктеста.", symbol);
    co_return get_results();
  }
  co_return co_await run_backtest_on(*frame);
}

boost::asio::awaitable<BacktestResult> BacktesterEngine::run_backtest_on(const frame::Frame& history) {
  // 1-2. The window; the history before it stays visible to the strategy.
  const std::size_t w0 = history.lower_bound(start_date_dt);
  // The end date is included, so the bound is the first row after it. With minute rows at 0, 60000
  // and 120000, start 0 and end 120000 give w0 = 0 and w1 = 3.
  const std::size_t w1 = history.lower_bound(end_date_dt + 1);
  if (w1 <= w0) {
    logger->warn("[{}] После обрезки по датам данных нет.", symbol);
    co_return get_results();
  }

  // 3. Timeframe and price columns: every row is priced on its own minute.
  read_loop_settings();
  {
    const std::vector<std::string> names = _colnames_for_tf("1m");
    std::vector<std::string> missing;
    for (const auto& n : names)
      if (!history.has(n)) missing.push_back(n);
    // Missing minute columns are fatal only when the plain high, low, open and close are
    // incomplete too, since the bars can be read from the plain ones.
    if (!missing.empty()) {
      bool plain = true;
      for (const char* n : {"high", "low", "open", "close"}) plain = plain && history.has(n);
      if (!plain) {
        std::string list = "[";
        for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
        list += "]";
        logger->error("[{}] Для ТФ '{}' нет колонок: {}", symbol, loop.entry_tf, list);
        co_return get_results();
      }
    }
  }

  // 4. Strategy attributes.
  try {
    strategy->entry_tf = loop.entry_tf;
    // The strategy outlives a single run, so the count is cleared to keep an earlier run's
    // rejections out of this one.
    strategy->rejected_by_classic_filters = 0;
  } catch (...) {
  }

  // 5-7. Commission, yield interval, rows. The commission is read once for the whole loop.
  loop.commission.reset();
  const double commission = _commission_rate();
  loop.commission = commission;
  // The destructor clears the stored rate however the coroutine ends, including a stop request or
  // another exception.
  struct CommissionScope {
    LoopSettings& s;
    ~CommissionScope() { s.commission.reset(); }
  } commission_scope{loop};
  std::size_t yield_every = loop.progress_friendly ? 100 : 5000;
  // With a progress callback the loop reports and yields at least every 5 rows, whatever the
  // configured pace.
  if (progress_cb) yield_every = std::min<std::size_t>(yield_every, 5);
  const std::size_t rows = w1 - w0;
  // When entries fill on the next open, the window's first row can only be a signal row, so the
  // loop starts at the second. A window of one row then gives total 0: no progress is sent and the
  // loop body never runs, but the end-of-test step still does.
  const std::size_t first = enter_on_next_open ? 1 : 0;
  const long long total = static_cast<long long>(rows) - static_cast<long long>(first);
  if (total > 0) co_await _emit_progress("backtester_running", 80, 0, total, "bars", true);

  auto ex = co_await boost::asio::this_coro::executor;
  PivotBreakoutStrategy::FrozenConfigScope frozen(*strategy, config);
  const std::string sym_upper = text::to_upper(symbol);
  const BarColumns bar_cols = bar_columns(history);

  for (std::size_t i = first; i < rows; ++i) {
    const std::size_t at = w0 + i;
    // Tested every 256 rows on its own, because yields can be 5000 rows apart.
    if ((i & 255) == 0) throw_if_stop_requested(stop_token);
    if (i % yield_every == 0) {
      if (total > 0) {
        const long long processed = static_cast<long long>(i - first);
        const double share = 14.0 * static_cast<double>(processed) / static_cast<double>(total);
        // The loop owns the 80 to 94 percent band. At 500 of 1000 rows the share is 7, giving 87.
        const int pct = std::min(94, 80 + static_cast<int>(std::nearbyint(share)));
        co_await _emit_progress("backtester_running", pct, processed, total, "bars");
      }
      // Posting to the executor puts this coroutine back in its queue, so other work there gets a
      // turn during a long loop.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    const Bar row = bar_at(bar_cols, at);

    // Stop steps, time exits, stop-loss and take-profit of the open positions.
    _manage_open_positions(row, commission);

    // Entry. The strategy is asked on every row with the history up to the signal row, warm-up
    // included, as the live hook asks on every closed minute; the limits refuse only the entry.
    const std::size_t sig_end = enter_on_next_open ? at : at + 1;
    // sig_end is exclusive. For row 100 with next-open entry the slice holds rows 0 to 99 and the
    // fill uses the open of row 100, so the strategy never sees the bar it fills on. Otherwise the
    // slice includes row 100 and the fill uses its close.
    const FrameRows slice(history, 0, sig_end);
    std::optional<SignalRecord> signal = strategy->check_signal(slice, sym_upper, &config, true);
    // Counted after this row's exits, so a place freed on this row can be taken again on it. The
    // busy gate is stricter than the limit: one open position blocks entry.
    const bool room = static_cast<long long>(open_positions.size()) < loop.max_orders_per_coin &&
                      (!mirror_live_symbol_busy_gate || open_positions.empty());
    if (signal && room) {
      // The entry calculation reads only the slice's last row.
      const frame::Frame last_row = history.slice(sig_end - 1, sig_end);
      // The observer also sees signals that the calculation, sizing or margin check later turns
      // down, but not those refused for lack of room.
      if (signal_observer) signal_observer(*signal);
      Json sig = signal->to_json();
      std::optional<TradeParameters> params;
      bool failed = false;
      try {
        params = (co_await order_manager->_calculate_trade_parameters(nullptr, sig, &last_row, true)).plan;
      } catch (const std::exception& e) {
        // A failed calculation costs this entry only; the row's metrics and the rest of the loop
        // go on.
        logger->error("[{}] Ошибка расчёта параметров сделки: {}", symbol, e.what());
        failed = true;
      }
      if (!failed && params) {
        const std::string side = text::to_upper(signal->side);
        double ref;
        // A missing open falls back to the signal price. In same-row mode the order is close,
        // open, signal price.
        if (enter_on_next_open) ref = row.open.value_or(signal->price);
        else ref = row.close ? *row.close : row.open.value_or(signal->price);
        const double fill = _entry_fill_price(ref, side);
        // The planner's sizing with the caps the engine took (none: its own margin check follows).
        EntrySizing sizing;
        sizing.symbol = sym_upper;
        sizing.quantity = params->quantity;
        sizing.entry = fill;
        sizing.sl_price = params->sl_price;
        sizing.risk_usd = params->risk_usd;
        sizing.fee_rate = commission;
        const SizedEntry sized = co_await order_manager->planner().size_entry(std::move(sizing));
        // Rounded before the margin check, so the check and the booked position use the same
        // quantity.
        const double qty = _round_qty_to_step(sized.quantity);
        if (sized.refused) {
          logger->info("[{} @ {}] Вход отклонён: недостаточно маржи/лимит риска.", symbol, row_time(row.time));
        } else if (!_can_add_position_by_margin(fill, qty)) {
          logger->info("[{} @ {}] Вход отклонён: недостаточно маржи/лимит риска.", symbol, row_time(row.time));
        } else {
          // A signal price of zero or below is replaced by the fill reference, so the
          // recalibration has a usable price to start from.
          const double sig_price = signal->price > 0 ? signal->price : ref;
          auto [sl, tp] = _recalibrate_exit_levels(fill, params->sl_price, params->tp_price, sig_price);
          const std::string xside = exit_side(side);
          BacktestPosition p;
          p.side = side;
          p.entry_time = row.time;
          p.entry_price = fill;
          // Both stops start equal and rounded on the closing side. Later only sl_price moves;
          // initial_sl_price must stay fixed, as the stop steps take R from it.
          p.sl_price = p.initial_sl_price = _round_price_to_tick(sl, xside);
          p.tp_price = _round_price_to_tick(tp, xside);
          p.quantity = qty;
          p.trailing_step = 0;
          // A fill of 100 with quantity 2 and leverage 10 ties up 20 USD of margin.
          p.margin_used_usd = fill * qty / leverage;
          p.entry_notional_usd = fill * qty;
          p.leverage = leverage;
          p.risk_amount_used_for_qty = params->risk_usd;
          p.tp_mode_used = params->tp_mode_used.empty() ? "RR" : params->tp_mode_used;
          p.tp_details = params->tp_details;
          p.symbol = symbol;
          if (logger->should_log(spdlog::level::info))
            logger->info("[{} @ {}] ОТКРЫТА ПОЗИЦИЯ {} qty={:.6f} entry={:.8f} SL={:.8f} TP={:.8f} (TP:{} | {})", symbol,
                         row_time(row.time), side, qty, fill, p.sl_price, p.tp_price, p.tp_mode_used, p.tp_details);
          peak_margin_usage_usd = std::max(peak_margin_usage_usd, p.margin_used_usd);
          open_positions.push_back(std::move(p));
          max_concurrent_positions =
              std::max(max_concurrent_positions, static_cast<long long>(open_positions.size()));
        }
      }
    }

    // Margin and equity metrics.
    if (!open_positions.empty()) {
      // Summed after the row's exits and entry, at entry prices, so the margin in use does not
      // move with the market.
      double used = 0;
      for (const auto& p : open_positions) used += p.entry_price * p.quantity / leverage;
      peak_margin_usage_usd = std::max(peak_margin_usage_usd, used);
    }
    // Called on rows without open positions too, and after the entry, so a position opened on this
    // row is already included.
    _update_equity_metrics(row);
  }

  // End of test on the window's last row.
  _finalize_end_of_test(bar_at(history, w1 - 1), commission);
  logger->info("Бэктест для {} завершён.", symbol);
  // Taken after the end-of-test step, so that what it booked is part of the result.
  co_return get_results();
}

}  // namespace qb
