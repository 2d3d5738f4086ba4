// Close finalization: the single path by which a bot position is closed in the books, with the
// close reason, performance, notice, voice, chart, history row and removal.
#include "accounting/charts.hpp"
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "market/data_handler.hpp"
#include "platform/base/log.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/helpers.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/runtime_paths.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/lifecycle/close_booking.hpp"
#include "trading/lifecycle/close_manager.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

// What the close chart of a full close shows.
struct CloseChartInput {
  std::string symbol, side, exit_kind, reason;
  std::optional<UtcTime> entry_time;
  UtcTime exit_time{};
  double entry_price = 0, exit_price = 0, sl_price = 0, tp_price = 0, pnl_net = 0;
  std::optional<double> breakout_level;
  double gross_close = 0, fee_entry = 0, fee_exit = 0, gross_total = 0;
};

namespace {

namespace lc = trading_util;
using namespace std::chrono_literals;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double floor_step(double q, double step) { return step > 0 ? round_step_size(q, step) : q; }

double finalize_step(const Json& cfg, const std::string& symbol) {
  lc::Grid g = lc::grid_of(cfg, symbol);
  const Json* si = cfg_find(cfg, "symbol_info");
  double step = 0;
  if (si && si->is_object() && si->contains(symbol)) step = json_field_number((*si)[symbol], "stepSize");
  if (step > 0) return step;
  if (g.qty_precision >= 0) return std::pow(10.0, -g.qty_precision);
  return 0.00000001;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

// Size of the symbol's exchange position: position information, else the account's positions
// (0 when the account has no entry); none when neither can be read.
boost::asio::awaitable<std::optional<double>> exchange_position_qty(const CloseManager::Deps& om, std::string symbol) {
  try {
    Json a = co_await om.session->_rest_call_by_name("futures_position_information", lc::kv("symbol", symbol));
    if (a.is_array() && !a.empty()) {
      const std::optional<ExchangePosition> p = exchange_position_of(a[0]);
      co_return p ? std::fabs(p->amount) : 0.0;
    }
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
  try {
    Json acc = co_await om.session->_rest_call_by_name("futures_account");
    if (acc.is_object() && acc.contains("positions") && acc["positions"].is_array())
      for (const auto& entry : acc["positions"])
        if (lc::upper(entry, "symbol") == symbol) {
          const std::optional<ExchangePosition> p = exchange_position_of(entry);
          co_return p ? std::fabs(p->amount) : 0.0;
        }
    co_return 0.0;
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
  co_return std::nullopt;
}

// The exchange keeps a position on the symbol after the bot's own closed: it is external, and new
// entries on the symbol are refused as for an external position found at start.
boost::asio::awaitable<void> report_external_remainder(const CloseManager::Deps& om, std::string symbol, double qty) {
  try {
    const bool block = cfg_get<bool>(om.config(), "position_management.sync_block_entries_on_external", true);
    if (block && om.tracker()) om.tracker()->mark_external(symbol);
    QB_LOG_WARNING(om.logger, "[{}] external position left after the bot's close: qty={}", symbol, text::py_float(qty));
    co_await om.notices->_tg_send_text(
        fmt::format("⚠️ Внешние позиции на бирже: 1 символ(ов): {}. {}", symbol,
                    block ? "Новые входы по ним временно блокируются." : "Новые входы по ним не блокируются (по конфигу)."),
        "WARNING");
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
}

}  // namespace

CloseManager::CloseManager(Deps deps, Settings settings_in)
    : settings(std::move(settings_in)), deps_(std::move(deps)), logger(deps_.logger) {}

void CloseManager::set_close_hooks(VoiceHook voice, PhotoHook photo) {
  close_voice_hook = std::move(voice);
  close_photo_hook = std::move(photo);
}

std::string CloseManager::_classify_exit_kind_from_reason(const std::string& reason) {
  return classify_exit_kind_from_reason(reason);
}

CloseManager::ResolvedReason CloseManager::_resolve_close_reason(const std::string& reason, const std::string& side,
                                                                 std::optional<double> entry, std::optional<double> exit,
                                                                 std::optional<double> sl, std::optional<double> tp,
                                                                 std::optional<double> pnl, std::string exit_kind) {
  return resolve_close_reason(reason, side, entry, exit, sl, tp, pnl, std::move(exit_kind));
}

boost::asio::awaitable<void> CloseManager::_close_voice(std::string symbol, double pnl_net) {
  try {
    if (close_voice_hook) co_await close_voice_hook(std::move(symbol), pnl_net);
    else if (deps_.say_trade_close) deps_.say_trade_close(symbol, pnl_net);
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
}

boost::asio::awaitable<void> CloseManager::_finalize_position_from_order_fill(
    std::string position_key, std::string symbol_in, double filled_delta_qty, double exit_price_in, UtcTime when_dt,
    std::string reason, std::optional<int64_t> order_id, bool is_full_close, std::optional<double> pnl_close_override,
    std::string exit_kind_in, bool tp_linked) {
  if (!tracker()) co_return;
  auto& lock_slot = _finalize_locks[position_key];
  if (!lock_slot) lock_slot = std::make_shared<AsyncMutex>();
  std::shared_ptr<AsyncMutex> lock_ref = lock_slot;
  auto guard = co_await lock_ref->lock();
  std::string symbol = text::to_upper(text::trim(symbol_in));
  bool inflight_set = false;
  try {
    const double coalesce = cfg_get<double>(cfg(), "chart_settings.finalize_coalesce_sec", 0.0);
    if (is_full_close && coalesce > 0)
      co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(coalesce)));

    PositionRecord* live = tracker()->get_position(position_key);
    if (!live) co_return;
    if (symbol.empty()) symbol = text::to_upper(text::trim(live->symbol));
    if (symbol.empty()) co_return;
    const PositionRecord rec = *live;
    std::string side = text::to_upper(text::trim(rec.side));
    if (side == "LONG") side = "BUY";
    if (side == "SHORT") side = "SELL";
    const double local_qty = rec.quantity;
    if (local_qty <= 1e-12) co_return;
    const double step = finalize_step(cfg(), symbol);
    const double tol = std::max(step, 1e-12);
    const double entry_price = rec.entry_price;
    const std::string entry_tf = rec.entry_tf.empty() ? "1m" : rec.entry_tf;

    double delta = floor_step(std::clamp(filled_delta_qty, 0.0, local_qty), step);
    double closed_qty = delta;
    bool full = is_full_close;

    // Quantity of the other bot positions of the symbol: the exchange shows their sum.
    double others = 0;
    for (auto& [k, r] : tracker()->get_all_positions())
      if (k != position_key && (r.symbol == symbol || position_key_symbol(k) == symbol))
        others = dec_add(others, std::max(0.0, r.quantity));


    // Quantity added to the bot's symbol from outside (a manual add): the exchange shows it too,
    // but the bot's position is what the bot filled.
    const double external_qty = std::max(0.0, json_field_number(rec.extra, "external_qty"));
    // What the exchange still holds after a full close that is not the bot's.
    double external_left = 0;
    std::optional<CloseFills> own_fills;

    if (order_id || is_full_close || delta > 0) {
      std::optional<double> ex = co_await exchange_position_qty(deps_, symbol);
      if (ex) {
        double mine = std::max(0.0, dec_sub(dec_sub(*ex, others), external_qty));
        if (mine > local_qty + tol) {
          QB_LOG_WARNING(logger,
                         "[{}] finalize mismatch: exchange_qty({}) > local_qty({}) for {}. Skip to avoid corrupting local state.",
                         symbol, text::py_float(*ex), text::py_float(local_qty), position_key);
          co_return;
        }
        double closed_ex = std::max(0.0, step_difference(local_qty, mine, step));
        if (closed_ex <= tol / 2) {
          if (!(is_full_close && order_id)) co_return;
          bool moved = false;
          for (int i = 0; i < 6 && !moved; ++i) {
            co_await clock().sleep(200ms);
            if (auto again = co_await exchange_position_qty(deps_, symbol)) {
              mine = std::max(0.0, dec_sub(*again, others));
              closed_ex = std::max(0.0, step_difference(local_qty, mine, step));
              moved = closed_ex > tol / 2 || mine <= tol / 2;
            }
          }
          if (!moved) co_return;
        }
        if (mine <= tol / 2) {
          full = true;
          closed_qty = local_qty;
          external_left = external_qty;
        } else {
          full = false;
          closed_qty = closed_ex;
          // A fill that closed the bot's whole quantity while the exchange keeps more (an add
          // the bot never saw): the closing order's own trades decide.
          if (is_full_close && order_id && delta >= local_qty - tol / 2) {
            try {
              own_fills = co_await _wait_and_collect_close_fills(symbol, order_id, local_qty, 2.0, 0.2);
            } catch (const std::exception& e) {
              if (lc::is_aborted(e)) throw;
              own_fills = CloseFills{};
            }
            const std::string oid = std::to_string(*order_id);
            const double booked = rec.close_fills_seen.count(oid) ? rec.close_fills_seen.at(oid).qty : 0.0;
            if (dec_sub(own_fills->qty, booked) >= local_qty - tol / 2) {
              full = true;
              closed_qty = local_qty;
              external_left = dec_add(external_qty, mine);
            }
          }
        }
        closed_qty = floor_step(std::min(closed_qty, local_qty), step);
      } else if (!order_id) {
        // Neither a closing order nor the exchange's position says anything closed: a close that
        // is not known to have happened is never booked; the position stays.
        QB_LOG_WARNING(logger, "[{}] finalize: exchange position unreadable and no closing order for {}: not booked",
                       symbol, position_key);
        co_return;
      }
    }
    if (!(closed_qty > 0)) co_return;
    const double expected = full ? local_qty : closed_qty;

    // Fills of the closing order, only what earlier finalizations of it did not book.
    CloseFills fills;
    bool fills_ok = false;
    if (order_id) {
      if (own_fills) {
        fills = *own_fills;
      } else {
        try {
          fills = co_await _wait_and_collect_close_fills(symbol, order_id, expected, full ? 2.0 : 1.0, 0.2);
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          fills = {};
        }
      }
      const std::string oid = std::to_string(*order_id);
      auto seen_map = rec.close_fills_seen;
      CloseFillSeen booked = seen_map.count(oid) ? seen_map[oid] : CloseFillSeen{};
      const double new_qty = std::max(0.0, dec_sub(fills.qty, booked.qty));
      CloseFillSeen upd = booked;
      upd.qty = std::max(booked.qty, fills.qty);
      std::optional<double> new_avg;
      if (fills.avg_price && std::isfinite(*fills.avg_price) && *fills.avg_price > 0 && fills.qty > 0) {
        const double value = std::max(dec_mul(fills.qty, *fills.avg_price), booked.value);
        const double new_value = dec_sub(value, booked.value);
        if (new_value > 0 && new_qty > 0) new_avg = booked.qty > 0 ? dec_div(new_value, new_qty) : *fills.avg_price;
        upd.value = value;
      }
      const double new_fee = std::max(0.0, dec_sub(fills.fee, booked.fee));
      upd.fee = std::max(booked.fee, fills.fee);
      seen_map[oid] = upd;
      for (auto& [k, f] : seen_map) f = CloseFillSeen{finite_or_zero(f.qty), finite_or_zero(f.fee), finite_or_zero(f.value)};
      tracker()->modify(position_key, [&](PositionRecord& r) { r.close_fills_seen = seen_map; });
      const double nq = floor_step(new_qty, step);
      if (nq > 0) {
        fills.qty = std::min({nq, closed_qty, local_qty});
        fills.avg_price = new_avg;
        fills.fee = new_fee;
        fills_ok = fills.qty > 0 &&
                   std::fabs(dec_sub(fills.qty, closed_qty)) <= std::max(dec_mul(2, step), 0.02 * closed_qty);
        if (!fills_ok)
          QB_LOG_DEBUG(logger,
                       "[{}] close-fills mismatch: collected_qty={:.8f} vs closed_qty={:.8f} (tol={:.8f}). Ignore collected avg/fee.",
                       symbol, fills.qty, closed_qty, std::max(2 * step, 0.02 * closed_qty));
      }
    }
    CloseBookingInput bin;
    bin.side = side;
    bin.entry_price = entry_price;
    bin.local_qty = local_qty;
    bin.closed_qty = closed_qty;
    bin.step = step;
    bin.full = full;
    bin.fills = fills;
    bin.fills_ok = fills_ok;
    bin.exit_price_hint = exit_price_in;
    bin.commission_rate = cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.0004);
    bin.pnl_override = pnl_close_override;
    bin.realized_partial_gross = rec.realized_partial_gross;
    bin.realized_partial_pnl = rec.realized_partial_pnl;
    bin.commission_entry = rec.commission_entry;
    bin.reason = reason;
    bin.exit_kind = exit_kind_in;
    bin.sl_price = rec.sl_price_for_check;
    bin.tp_price = rec.tp_price_for_check;
    bin.tp_linked = tp_linked;
    const CloseBooking booking = decide_close_booking(bin);
    const double exit_price = booking.exit_price;
    const double exit_fee = booking.exit_fee;
    if (fills_ok && fills.fee_approximate) _fees_approximate.insert(position_key);

    // Once-guard of the full close.
    if (full) {
      PositionRecord* cur = tracker()->get_position(position_key);
      if (!cur) co_return;
      if (cur->finalized_full) {
        QB_LOG_DEBUG(logger, "[{}] finalize: {} уже finalized_full — skip.", symbol, position_key);
        co_return;
      }
      if (cur->finalize_inflight) {
        QB_LOG_DEBUG(logger, "[{}] finalize: inflight уже стоит для {} — skip.", symbol, position_key);
        co_return;
      }
      tracker()->modify(position_key, [](PositionRecord& r) { r.finalize_inflight = true; });
      inflight_set = true;
    }
    const double gross = booking.gross, net = booking.net;
    const double remaining = booking.remaining;
    if (remaining > 0) {
      const double part_exit_price = at_tick_precision(exit_price, lc::grid_of(cfg(), symbol).tick);
      const std::optional<UtcTime> part_exit_time = json_to_utc_time(Json(format_iso_utc(when_dt)));
      tracker()->modify(position_key, [&](PositionRecord& r) {
        r.quantity = finite_or_zero(remaining);
        r.realized_partial_pnl = finite_or_zero(rec.realized_partial_pnl + net);
        r.realized_partial_gross = finite_or_zero(rec.realized_partial_gross + gross);
        r.last_partial_exit_price = finite_or_zero(part_exit_price);
        if (part_exit_time) r.last_partial_exit_time = *part_exit_time;
      });
      QB_LOG_INFO(logger, "[{}] Частичное закрытие {} @ {:.6f}; осталось {:.8f}. PnL_part: gross={:.2f}, net={:.2f} USDT",
                  symbol, lc::plain(closed_qty), exit_price, remaining, gross, net);
      co_return;
    }

    // Full close.
    const double gross_total = booking.gross_total;
    const double net_total = booking.net_total;
    const ResolvedReason& rr = booking.reason;
    if (rr.detail)
      QB_LOG_WARNING(logger,
                     "[CLOSE_REASON_FIX] symbol={} raw_reason={} resolved_reason={} side={} entry={:.6f} exit={:.6f} sl={:.6f} "
                     "tp={:.6f} pnl_net={:.2f} detail={}",
                     symbol, reason, rr.reason, side, entry_price, exit_price, rec.sl_price_for_check,
                     rec.tp_price_for_check, net_total, *rr.detail);
    else if (rr.reason != reason)
      QB_LOG_INFO(logger,
                  "[CLOSE_REASON] symbol={} raw_reason={} resolved_reason={} side={} entry={:.6f} exit={:.6f} sl={:.6f} "
                  "tp={:.6f} pnl_net={:.2f}",
                  symbol, reason, rr.reason, side, entry_price, exit_price, rec.sl_price_for_check,
                  rec.tp_price_for_check, net_total);
    const double exit_ts = to_epoch_seconds(when_dt);

    // 17. Symbol performance.
    SymbolPerformanceManager* perf = deps_.symbol_perf ? deps_.symbol_perf() : nullptr;
    RuntimeStore* app_data = deps_.runtime_store ? deps_.runtime_store() : nullptr;
    if (!perf && app_data)
      if (auto* p = app_data->get<std::shared_ptr<SymbolPerformanceManager>>(store_keys::SYMBOL_PERF_MANAGER); p && *p)
        perf = p->get();
    if (perf) {
      try {
        perf->register_trade(symbol, entry_tf, net_total, rr.exit_kind, exit_ts);
      } catch (const std::exception&) {
      }
      try {
        perf->register_cooldown(symbol, entry_tf, rr.exit_kind, exit_ts);
      } catch (const std::exception&) {
      }
    }

    // 18. Close notice.
    {
      PositionRecord* cur = tracker()->get_position(position_key);
      const bool runtime_sent = _close_text_sent_runtime.count(position_key) != 0;
      const bool tracker_sent = cur && cur->close_text_sent && cur->finalized_full;
      if (runtime_sent || tracker_sent) {
        QB_LOG_INFO(logger, "[TG/CLOSE TEXT skip] symbol={} position_key={} runtime={} tracker={} finalized_full={}", symbol,
                    position_key, bool_text(runtime_sent), bool_text(cur && cur->close_text_sent),
                    bool_text(cur && cur->finalized_full));
      } else {
        try {
          const std::string kind_emoji = rr.exit_kind == "tp"    ? "🎯"
                                         : rr.exit_kind == "sl"  ? "⛔"
                                         : rr.exit_kind == "be"  ? "⚖️"
                                         : rr.exit_kind == "liq" ? "💥"
                                                                 : "📤";
          std::string msg = fmt::format(
              "{} Закрыта позиция {}\n\nСимвол: `{}`\nСторона: `{}`\nВход: `{:.6f}`\nВыход: `{:.6f}` • Причина: `{}` / `{}`\n"
              "Комиссии: entry `{:.4f}` + exit `{:.4f}`\nPnL: close `{:.2f}` • total `{:.2f}` • net `{:.2f}` USDT",
              kind_emoji, side == "BUY" ? "🟢" : "🔴", symbol, side, entry_price, exit_price, text::to_upper(rr.exit_kind),
              rr.reason, rec.commission_entry, exit_fee, gross, gross_total, net_total);
          if (_fees_approximate.count(position_key))
            msg += "\n⚠️ Комиссии приблизительные: часть комиссии не удалось пересчитать в USDT.";
          co_await notices()._tg_send_text(msg, "IMPORTANT");
          _close_text_sent_runtime.insert(position_key);
          QB_LOG_INFO(logger, "[TG/CLOSE TEXT ok] symbol={} position_key={} exit_kind={} reason={}", symbol, position_key,
                      rr.exit_kind, rr.reason);
          tracker()->modify(position_key, [](PositionRecord& r) { r.close_text_sent = true; });
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          QB_LOG_WARNING(logger, "[{}] Лог закрытия не отправлён в Telegram: {}", symbol, e.what());
        }
      }
    }

    // 19. Voice.
    if (!_mass_close_in_progress) co_await _close_voice(symbol, net_total);

    // 20. Close chart.
    {
      PositionRecord* cur = tracker()->get_position(position_key);
      const bool charts_ok = !_mass_close_in_progress || _mass_close_allow_charts_runtime ||
                             cfg_get<bool>(cfg(), "chart_settings.allow_mass_close_charts", false);
      if (cur && !cur->close_chart_sent && charts_ok) {
        CloseChartInput in;
        in.symbol = symbol;
        in.side = side;
        in.exit_kind = rr.exit_kind;
        in.reason = rr.reason;
        if (rec.entry_time.time_since_epoch().count() != 0) in.entry_time = rec.entry_time;
        in.exit_time = when_dt;
        in.entry_price = entry_price;
        in.exit_price = exit_price;
        in.sl_price = rec.sl_price_for_check;
        in.tp_price = rec.tp_price_for_check;
        if (auto lv = json_field_finite(rec.extra, "level_price")) in.breakout_level = lv;
        else if (auto pv = json_field_finite(rec.extra, "pivot_level_for_sl")) in.breakout_level = pv;
        in.pnl_net = net_total;
        in.gross_close = gross;
        in.fee_entry = rec.commission_entry;
        in.fee_exit = exit_fee;
        in.gross_total = gross_total;
        co_await _close_chart_step(position_key, std::move(in));
      }
    }

    // 21. History row.
    {
      PositionRecord* cur = tracker()->get_position(position_key);
      if (cur && !cur->csv_written) {
        try {
          TradeHistoryRow row;
          row.symbol = symbol;
          row.side = rec.side;
          if (rec.entry_time.time_since_epoch().count() != 0) row.entry_time = rec.entry_time;
          // Prices at the symbol's tick precision, without float noise.
          const double tick = lc::grid_of(cfg(), symbol).tick;
          row.entry_price = at_tick_precision(entry_price, tick);
          row.exit_time = when_dt;
          row.exit_price = at_tick_precision(exit_price, tick);
          row.pnl_net = net_total;
          row.reason = rr.reason;
          if (order_id) row.order_id = std::to_string(*order_id);
          row.entry_tf = entry_tf;
          row.exit_kind = rr.exit_kind;
          row.quantity = closed_qty;
          // A failed write keeps the row for the next one: the close is booked either way.
          co_await _append_history_row(symbol, std::move(row));
          if (tracker()->get_position(position_key))
            tracker()->modify(position_key, [](PositionRecord& r) { r.csv_written = true; });
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          QB_LOG_ERROR(logger, "[{}] Ошибка записи статистики: {}", symbol, e.what());
        }
      }
    }

    // 22. Monitor.
    try {
      if (book().monitor_running(position_key)) {
        book().cancel_monitor(position_key);
        QB_LOG_DEBUG(logger, "[manage] canceled monitoring task for {}", position_key);
      } else {
        book().drop_monitor(position_key);
      }
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] Ошибка отмены мониторинга {}: {}", symbol, position_key, e.what());
    }

    // 23. Leftover orders: with another bot position on the symbol, this position's own
    // protection; else every order of the bot's on the symbol. A person's orders are never the
    // bot's to cancel.
    try {
      if (others > 0) co_await _cancel_position_protection(rec);
      else co_await cancel_own_orders_for_symbol(symbol);
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[{}] Не удалось отменить остаточные ордера при финализации: {}", symbol, e.what());
    }
    if (external_left > 0) co_await report_external_remainder(deps_, symbol, external_left);

    // 24. Flags and removal.
    if (tracker()->get_position(position_key)) {
      tracker()->modify(position_key, [](PositionRecord& r) {
        r.finalize_inflight = false;
        r.finalized_full = true;
      });
    }
    inflight_set = false;
    book().unlink_algos_of(position_key);
    if (!tracker()->remove_position(position_key))
      QB_LOG_ERROR(logger, "[{}] Ошибка удаления позиции {}: {}", symbol, position_key, "not tracked");
    if (deps_.journal) co_await deps_.journal->_intent_position_closed(position_key);
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] _finalize_position_from_order_fill error: {}", symbol, e.what());
    if (inflight_set && tracker()->get_position(position_key))
      tracker()->modify(position_key, [](PositionRecord& r) { r.finalize_inflight = false; });
  }
}

boost::asio::awaitable<void> CloseManager::_close_chart_step(std::string position_key, CloseChartInput in) {
  const Json& C = cfg();
  try {
    const bool enabled = cfg_get<bool>(C, "chart_settings.enabled", true);
    const std::string when = text::to_lower(cfg_get<std::string>(C, "chart_settings.when", "off"));
    if (!enabled || (when != "both" && when != "exit" && when != "close")) co_return;
    std::optional<frame::Frame> df;
    if (DataHandler* data_handler = deps_.data_handler ? deps_.data_handler() : nullptr) {
      try {
        auto f = data_handler->get_full_history_for_signal(in.symbol);
        if (f && !f->empty()) df = std::move(*f);
      } catch (const std::exception&) {
      }
    }
    if (!df && in.entry_time) {
      const int64_t start = lc::to_ms(*in.entry_time) - 12 * 3600 * 1000LL, end = lc::to_ms(in.exit_time) + 4 * 3600 * 1000LL;
      frame::Frame f;
      std::vector<int64_t> idx;
      frame::Column o, h, l, c, v;
      int64_t from = start;
      while (from <= end) {
        Json rows;
        try {
          rows = co_await session()._rest_call_by_name("futures_klines", lc::kv("symbol", in.symbol, "interval", "1m", "limit", 1500, "startTime", from, "endTime", end));
        } catch (const std::exception& e) {
          if (lc::is_aborted(e)) throw;
          break;
        }
        if (!rows.is_array() || rows.empty()) break;
        int64_t last = from;
        for (const auto& r : rows) {
          if (!r.is_array() || r.size() < 6) continue;
          const int64_t t = json_finite(r[0]).has_value() ? static_cast<int64_t>(*json_finite(r[0])) : 0;
          last = t;
          if (t < start || t > end) continue;
          idx.push_back(t);
          o.push_back(json_finite(r[1]).value_or(frame::NaN));
          h.push_back(json_finite(r[2]).value_or(frame::NaN));
          l.push_back(json_finite(r[3]).value_or(frame::NaN));
          c.push_back(json_finite(r[4]).value_or(frame::NaN));
          v.push_back(json_finite(r[5]).value_or(0.0));
        }
        if (rows.size() != 1500) break;
        from = last + 60000;
      }
      if (!idx.empty()) {
        frame::Frame g(std::move(idx));
        g.set("open", std::move(o));
        g.set("high", std::move(h));
        g.set("low", std::move(l));
        g.set("close", std::move(c));
        g.set("volume", std::move(v));
        df = std::move(g);
      }
    }
    if (!df || df->empty()) {
      QB_LOG_WARNING(logger, "[{}] Нет данных для close-графика.", in.symbol);
      co_return;
    }
    std::filesystem::path dir = cfg_get<std::string>(C, "chart_settings.charts_directory", "trade_charts");
    if (dir.is_relative()) dir = get_writable_code_dir() / dir;
    std::filesystem::create_directories(dir);
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(in.exit_time.time_since_epoch()).count();
    const std::filesystem::path file = dir / fmt::format("{}_{}_close.png", in.symbol, secs);
    const ChartTime entry_t = in.entry_time ? ChartTime(*in.entry_time) : ChartTime(in.exit_time - 30min);
    auto opt_level = [](double v) { return v != 0 ? std::optional<double>(v) : std::nullopt; };
    CloseChartOptions opts;
    opts.exit_kind = in.exit_kind;
    opts.connect_entry_exit = true;
    const frame::Frame& frame_ref = *df;
    auto render = [&]() {
      return create_close_chart(in.symbol, frame_ref, in.side, entry_t, ChartTime(in.exit_time), in.entry_price,
                                in.exit_price, opt_level(in.sl_price), opt_level(in.tp_price), in.breakout_level,
                                in.pnl_net, file, opts);
    };
    const bool ok = co_await run_blocking(std::move(render));
    if (ok && cfg_get<bool>(C, "chart_settings.send_to_telegram", false)) {
      try {
        std::string caption = fmt::format(
            "📉 Закрытие `{}` ({} • {})\nClose: gross {:.2f} • fees: entry {:.4f} + exit {:.4f}\nTotal: gross {:.2f} • net {:.2f} USDT",
            in.symbol, in.reason, text::to_upper(in.exit_kind), in.gross_close, in.fee_entry, in.fee_exit, in.gross_total,
            in.pnl_net);
        if (close_photo_hook) co_await close_photo_hook(file.string(), std::move(caption));
        else if (deps_.send_photo_main) {
          const std::string path = file.string();
          co_await deps_.send_photo_main(path, caption);
        }
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        QB_LOG_ERROR(logger, "[{}] Не удалось отправить close-график: {}", in.symbol, e.what());
      }
    }
    if (tracker() && tracker()->get_position(position_key))
      tracker()->modify(position_key, [](PositionRecord& r) { r.close_chart_sent = true; });
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] Ошибка при создании/отправке графика: {}", in.symbol, e.what());
  }
}

}  // namespace qb
