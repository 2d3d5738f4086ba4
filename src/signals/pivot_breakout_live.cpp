// The live side of the pivot-breakout strategy: the candle hook the kline loop awaits, the
// signal cooldown at the current time, retest and signal counters and the diagnostics record.
#include "signals/pivot_breakout_strategy.hpp"

#include "market/client.hpp"
#include "market/data_handler.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace asio = boost::asio;

namespace qb {
namespace {

// Turns candle batches into signal checks and starts an entry task when a check fires. The hooks
// reduce a batch to its symbol, size and latest close time; _on_kline_batch_at then runs its gates
// in order: duplicate close time, lag, history, columns, levels, cooldown, signal, client, entry
// already running. A failed gate ends the call. The hook and the entry task share
// _placing_symbols, which limits a symbol to one entry at a time. The counters live in members and
// are copied out as a diagnostics record, and the cooldown wrappers supply the current time to
// their typed overloads.
constexpr std::size_t MIN_HISTORY_ROWS = 50;
// The signal check reads the whole history; only the slice handed to the entry routine is cut to
// this many rows.
constexpr std::size_t SLICE_ROWS = 600;
// The spacing is kept per symbol in _last_diag_log_ts, so a busy symbol does not silence the scan
// line of another.
constexpr double SCAN_LINE_EVERY_SEC = 30.0;
constexpr long long DEFAULT_LAG_LIMIT_SEC = 20;

// The close time of one item: the first positive number among its own keys, then those of "k".
std::optional<int64_t> item_close_ms(const Json& item) {
  auto first_positive = [](const Json& j, std::initializer_list<const char*> keys) -> std::optional<int64_t> {
    if (!j.is_object()) return std::nullopt;
    for (const char* k : keys) {
      // A key that is missing, not a number, unreadable as int64, zero or negative does not end
      // the search: {"T": 0, "t": 1700} gives 1700.
      auto it = j.find(k);
      if (it == j.end() || !it->is_number()) continue;
      if (auto v = checked_int64_json(*it); v && *v > 0) return v;
    }
    return std::nullopt;
  };
  if (auto v = first_positive(item, {"T", "t", "close_time", "kline_close_time"})) return v;
  // find() on a value that is not an object returns end(), so it may run ahead of the is_object
  // test. A "k" that is not a mapping is turned away inside first_positive.
  if (auto k = item.find("k"); item.is_object() && k != item.end()) return first_positive(*k, {"T", "t"});
  return std::nullopt;
}

// An absent time loses to a present one, so the batch loops can start from an empty value and end
// empty only if no item had a time.
std::optional<int64_t> latest(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

const char* json_kind(const Json& v) { return v.type_name(); }

// The entry task: awaits the entry routine and frees the symbol however it ends.
asio::awaitable<void> run_entry(PivotBreakoutStrategy* s, PivotBreakoutStrategy::PlaceTrade place, std::string symbol,
                                std::shared_ptr<FuturesClient> client, SignalRecord signal,
                                std::shared_ptr<const frame::Frame> slice) {
  try {
    co_await place(std::move(client), std::move(signal), std::move(slice));
  } catch (...) {
    // The symbol is released before the error is sorted, so cancellation frees it too.
    // Cancellation is then rethrown to unwind the task, while any other error ends as a log line.
    const std::exception_ptr e = std::current_exception();
    s->_placing_symbols.erase(symbol);
    if (is_operation_aborted(e)) throw;
    QB_LOG_ERROR(s->logger, "[{}] Ошибка в place_trade: {}", symbol, exception_text(e));
    co_return;
  }
  s->_placing_symbols.erase(symbol);
}

StrategyDiagnostics::Counts top_counts(const std::map<std::string, long long>& counts, std::size_t n) {
  StrategyDiagnostics::Counts out(counts.begin(), counts.end());
  // The map hands over its entries in key order and the sort is stable, so equal counts stay
  // alphabetical: {a: 2, b: 5, c: 2} with n = 2 gives b, a.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace

// ---- the hook ----

asio::awaitable<void> PivotBreakoutStrategy::on_kline_batch(std::string symbol, std::vector<KlineEvent> items) {
  std::optional<int64_t> close;
  // A positive T wins over t, and an event with neither leaves the maximum as it was. T = 100
  // followed by T = 0 with t = 140 gives 140.
  for (const KlineEvent& k : items) close = latest(close, k.T > 0 ? std::optional<int64_t>(k.T) : k.t > 0 ? std::optional<int64_t>(k.t) : std::nullopt);
  co_await _on_kline_batch_at(std::move(symbol), items.size(), close);
}

// Items without a readable time still count towards the batch size. If no item has one, the
// duplicate and lag gates are passed over and the check runs on history alone.
asio::awaitable<void> PivotBreakoutStrategy::on_kline_batch(std::string symbol, std::vector<Json> items) {
  std::optional<int64_t> close;
  for (const Json& j : items) close = latest(close, item_close_ms(j));
  co_await _on_kline_batch_at(std::move(symbol), items.size(), close);
}

// A single candle travels as a batch of one, so it meets the same gates as a larger batch.
asio::awaitable<void> PivotBreakoutStrategy::on_kline(std::string symbol, KlineEvent item) {
  std::vector<KlineEvent> items;  // (no braced list: g++ 12 cannot keep one in a coroutine frame)
  items.push_back(std::move(item));
  co_await on_kline_batch(std::move(symbol), std::move(items));
}

asio::awaitable<void> PivotBreakoutStrategy::on_kline(std::string symbol, Json item) {
  std::vector<Json> items;
  items.push_back(std::move(item));
  co_await on_kline_batch(std::move(symbol), std::move(items));
}

// Makes at most one check for the whole batch, however many candles it holds. Cancellation leaves
// as an exception; other failures end as a log line, so the awaiting loop can go on. Without a
// data handler or an entry routine the call returns before the close time is recorded.
asio::awaitable<void> PivotBreakoutStrategy::_on_kline_batch_at(std::string symbol, std::size_t batch_size,
                                                                std::optional<int64_t> close_ms) {
  if (!data_handler || !order_manager || batch_size == 0) co_return;
  try {
    // Lag limit of this strategy's configuration.
    Json ws = Json::object();
    if (const Json* node = cfg_find(cfg(), "websocket_settings"); node && !node->is_null()) {
      if (node->is_object()) ws = *node;
      else QB_LOG_WARNING(logger, "[{}] websocket_settings is not a mapping ({}); using empty settings", symbol, json_kind(*node));
    }
    long long limit = DEFAULT_LAG_LIMIT_SEC;
    // A missing, unreadable or zero setting keeps the default of 20 seconds, so 0 does not mean
    // "no lag allowed". A negative one drops every batch that has a close time, because the lag is
    // floored at 0.
    if (auto it = ws.find("max_processing_lag_sec"); it != ws.end())
      if (auto v = json_to_int(*it); v && *v != 0) limit = *v;

    // A batch whose close time was taken already is not looked at again (a dropped one included).
    if (close_ms) {
      // The test is for equality, not order: close times 100, 100, 90 let the first and third
      // through. The time is stored before the later gates, so a batch stopped by cooldown or
      // short history is not retried under the same close time.
      auto [it, fresh] = _last_processed_bar_ms.try_emplace(symbol, *close_ms);
      if (!fresh && it->second == *close_ms) co_return;
      it->second = *close_ms;
    }

    const double now = now_seconds();
    if (auto it = _last_diag_log_ts.find(symbol); it == _last_diag_log_ts.end() || now - it->second >= SCAN_LINE_EVERY_SEC) {
      _last_diag_log_ts[symbol] = now;
      QB_LOG_DEBUG(logger, "[SIG_SCAN] {}: batch={} — запускаю проверку сигнала…", symbol, batch_size);
    }

    if (close_ms) {
      // A close time ahead of the clock counts as lag 0. With now = 1000 s and a limit of 20, a
      // close at 975000 ms lags 25 s and is dropped, while 980000 ms lags exactly 20 s and passes.
      const double lag = std::max(0.0, now - static_cast<double>(*close_ms) / 1000.0);
      if (lag > static_cast<double>(limit)) {
        _log_skip_throttled(symbol, fmt::format("queue_lag_{}s_drop", static_cast<long long>(lag)));
        co_return;
      }
    }

    const std::optional<frame::Frame> frame = data_handler->get_full_history_for_signal(symbol);
    if (!frame || frame->size() < MIN_HISTORY_ROWS) {
      _log_skip_throttled(symbol, "history_not_ready");
      co_return;
    }
    const FrameRows rows(*frame);

    // The timeframes are resolved once and then kept in the members, so a later configuration
    // change does not reach them through this block while they are filled. A missing strategy
    // branch gives 1m and 15m.
    if (entry_tf.empty() || level_tf.empty()) {
      const std::string strategy = cfg_get<std::string>(cfg(), "active_strategy", "pivot_breakout");
      const Json* node = cfg_find(cfg(), "strategies_config");
      const Json* branch = node && node->is_object() && node->contains(strategy) ? &(*node)[strategy] : nullptr;
      auto text_or = [branch](const char* path, const char* fallback) {
        return branch && branch->is_object() ? cfg_get<std::string>(*branch, path, fallback) : std::string(fallback);
      };
      if (entry_tf.empty()) entry_tf = text_or("entry_logic.timeframe", "1m");
      if (level_tf.empty()) level_tf = text_or("level_finding.timeframe", "15m");
    }

    const auto entry_cols = _ensure_tf_columns_with_atr(rows, entry_tf);
    if (!entry_cols || entry_cols->empty()) {
      _log_skip_throttled(symbol, "no_entry_tf_columns");
      co_return;
    }

    // Levels are built on the first batch that finds none; the check goes on in the same call.
    try {
      // The "no_levels" reason is logged even when the build that follows succeeds, so it does not
      // prove that the check stopped. A standard exception in this block is swallowed and the
      // check moves on to the cooldown.
      if (_get_levels_for_symbol(symbol, level_tf).empty()) {
        _log_skip_throttled(symbol, "no_levels");
        _ensure_levels_cached(symbol, rows, level_tf);
        if (_get_levels_for_symbol(symbol, level_tf).empty()) co_return;
      }
    } catch (const std::exception&) {
    }

    // Uses the clock reading taken at the start of the call, so the lag and cooldown gates judge
    // the same moment.
    if (!_cooldown_ok(symbol, now)) {
      _log_skip_throttled(symbol, "cooldown_active");
      co_return;
    }

    std::optional<SignalRecord> signal;
    try {
      // A check that throws is treated as a batch without a signal, with its own log line and no
      // skip reason.
      signal = check_signal(rows, symbol, config, false);
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] check_signal() упал: {}", symbol, e.what());
      co_return;
    }
    if (!signal) {
      _log_skip_throttled(symbol, "no_signal");
      co_return;
    }
    // Counted as soon as the check fires, so the total includes signals that later get no client
    // or find an entry already running.
    _runtime_mark_signal(symbol);
    // The frame is local to this call and the entry task may outlast it, so the task shares
    // ownership of a separate slice.
    auto slice = std::make_shared<const frame::Frame>(frame->tail(SLICE_ROWS));

    // The client is fetched on the first signal and kept for later ones. A failed fetch leaves the
    // member empty, so the next signal tries again.
    if (!_shared_client) {
      try {
        // (if/else: g++ 12 picks the wrong arm of a conditional whose arms both co_await)
        if (client_provider) _shared_client = co_await client_provider();
        else _shared_client = co_await get_binance_client(process_cfg());
      } catch (...) {
        const std::exception_ptr e = std::current_exception();
        if (is_operation_aborted(e)) throw;
        QB_LOG_ERROR(logger, "[{}] Не удалось получить клиента биржи для входа: {}", symbol, exception_text(e));
        co_return;
      }
    }
    // This test has to follow the client await, since another batch of the same symbol may have
    // run during that suspension. Nothing suspends between the test and the insert, so coroutines
    // on one thread cannot both get through.
    if (_placing_symbols.count(symbol)) {
      QB_LOG_DEBUG(logger, "[{}] place_trade уже выполняется — пропуск триггера.", symbol);
      co_return;
    }
    // Marked before the task is spawned, not inside it, or a second batch could slip in before the
    // task first runs. run_entry removes the mark.
    _placing_symbols.insert(symbol);
    // The entry gets its own task on this coroutine's executor, so the candle hook does not wait
    // for the order to be placed.
    spawn_task(co_await asio::this_coro::executor,
               run_entry(this, order_manager, symbol, _shared_client, std::move(*signal), std::move(slice)),
               "place_trade:" + symbol);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    if (is_operation_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] Ошибка в on_kline_batch: {}", symbol, exception_text(e));
  }
}

// ---- counters ----

void PivotBreakoutStrategy::_runtime_retest_inc(const std::string& key, const Json& value) {
  try {
    if (training_mode) return;
    const long long n = json_to_int(value).value_or(0);
    if (n <= 0) return;
    // These key names are repeated in get_runtime_diagnostics, so a new counter has to be added in
    // both places to be reported.
    long long* counter = key == "waiting_next_bar"               ? &_runtime_retest_waiting_next_bar
                         : key == "no_signal"                    ? &_runtime_retest_no_signal
                         : key == "timeout_reject"               ? &_runtime_retest_timeout_reject
                         : key == "close_reject"                 ? &_runtime_retest_close_reject
                         : key == "deviation_reject"             ? &_runtime_retest_deviation_reject
                         : key == "impulse_reject"               ? &_runtime_retest_impulse_reject
                         : key == "signals_from_retest"          ? &_runtime_signals_from_retest
                         : key == "signals_from_direct_breakout" ? &_runtime_signals_from_direct_breakout
                                                                 : nullptr;
    if (counter) *counter += n;
  } catch (...) {
  }
}

// Errors are swallowed so that bookkeeping cannot stop an entry. The total is raised first and
// stands even if copying the symbol fails.
void PivotBreakoutStrategy::_runtime_mark_signal(const std::string& symbol) {
  try {
    ++_runtime_signals_total;
    _runtime_last_signal_ts = now_seconds();
    _runtime_last_signal_symbol = symbol;
  } catch (...) {
  }
}

Json StrategyDiagnostics::to_json() const {
  // Counts are written as [name, count] pairs because an array keeps the descending order, which a
  // JSON object does not promise.
  auto pairs = [](const Counts& c) {
    Json a = Json::array();
    for (const auto& [k, n] : c) a.push_back(Json::array({k, n}));
    return a;
  };
  Json retest = Json::object();
  for (const auto& [k, n] : retest_counters) retest[k] = n;
  return {{"signals_total", signals_total},
          {"skip_total", skip_total},
          {"retest_counters", retest},
          {"skip_top", pairs(skip_top)},
          {"skip_symbols_top", pairs(skip_symbols_top)},
          {"last_skip_ts", last_skip_ts},
          {"last_skip_symbol", last_skip_symbol},
          {"last_skip_reason", last_skip_reason},
          {"last_skip_symbol_reasons", pairs(last_skip_symbol_reasons)},
          {"last_epsilon_diag", last_epsilon_diag},
          {"last_signal_ts", last_signal_ts},
          {"last_signal_symbol", last_signal_symbol},
          {"entry_tf", entry_tf},
          {"level_tf", level_tf}};
}

// Builds a snapshot by value, so later counting does not alter a record already handed out. Any
// failure yields a default record instead of an exception.
StrategyDiagnostics PivotBreakoutStrategy::get_runtime_diagnostics(const Json& top_n) const {
  try {
    // Missing, unreadable or zero input means 5 entries, and a negative one is raised to 1: -3
    // keeps one entry per list.
    long long n = json_to_int(top_n).value_or(0);
    if (n == 0) n = 5;
    const auto keep = static_cast<std::size_t>(std::max(1LL, n));

    StrategyDiagnostics d;
    d.signals_total = _runtime_signals_total;
    d.skip_total = _runtime_skip_total;
    d.retest_counters = {{"waiting_next_bar", _runtime_retest_waiting_next_bar},
                         {"no_signal", _runtime_retest_no_signal},
                         {"timeout_reject", _runtime_retest_timeout_reject},
                         {"close_reject", _runtime_retest_close_reject},
                         {"deviation_reject", _runtime_retest_deviation_reject},
                         {"impulse_reject", _runtime_retest_impulse_reject},
                         {"signals_from_retest", _runtime_signals_from_retest},
                         {"signals_from_direct_breakout", _runtime_signals_from_direct_breakout}};
    d.skip_top = top_counts(_runtime_skip_reasons, keep);
    d.skip_symbols_top = top_counts(_runtime_skip_symbols, keep);
    d.last_skip_ts = _runtime_last_skip_ts;
    d.last_skip_symbol = _runtime_last_skip_symbol;
    d.last_skip_reason = _runtime_last_skip_reason;
    if (auto it = _runtime_skip_symbol_reasons.find(_runtime_last_skip_symbol); it != _runtime_skip_symbol_reasons.end())
      d.last_skip_symbol_reasons = top_counts(it->second, keep);
    // The epsilon figures are added only when the latest skip was for epsilon, so they are not
    // shown beside an unrelated reason. This lookup uses the upper-case symbol, unlike the skip
    // map above.
    if (_runtime_last_skip_reason == "epsilon_reject") {
      auto it = _last_epsilon_diag_by_symbol.find(text::to_upper(_runtime_last_skip_symbol));
      if (it != _last_epsilon_diag_by_symbol.end()) {
        const EpsilonDiagnostics& e = it->second;
        // A missing epsilon is reported as 0, and a missing limit takes the epsilon's value:
        // epsilon 0.2 without a limit shows 0.2 for both.
        const double eff_eps = e.effective_eps_pct.value_or(0.0);
        d.last_epsilon_diag = {{"entry_tf", e.entry_tf},
                               {"side", e.side},
                               {"close_price", e.close_price},
                               {"level_price", e.level_price},
                               {"dist", e.dist},
                               {"epsilon_val", e.epsilon_val},
                               {"epsilon_limit", e.epsilon_limit},
                               {"effective_eps_pct", eff_eps},
                               {"effective_limit_pct", e.effective_limit_pct.value_or(eff_eps)},
                               {"eps_src", e.eps_src},
                               {"slack_mult", e.slack_mult},
                               {"passed", e.passed}};
      }
    }
    d.last_signal_ts = _runtime_last_signal_ts;
    d.last_signal_symbol = _runtime_last_signal_symbol;
    d.entry_tf = entry_tf;
    d.level_tf = level_tf;
    return d;
  } catch (...) {
    return StrategyDiagnostics{};
  }
}

// ---- cooldown at the current time ----

bool PivotBreakoutStrategy::_cooldown_ok(const std::string& symbol) const {
  return symbol.empty() || _cooldown_ok(symbol, now_seconds());
}

void PivotBreakoutStrategy::_set_cooldown(const std::string& symbol, const Json& bars, const std::string& tf,
                                          std::optional<double> now_ts) {
  try {
    if (!bars.is_number() || bars.is_boolean()) return;
    const double b = bars.get<double>();
    // Written as !(b > 0) so that NaN is turned away as well. Infinity has to be stopped because
    // converting it to long long is undefined.
    if (!(b > 0) || !std::isfinite(b)) return;
    // The cast cuts off the fraction, so 2.9 bars are passed on as 2. An explicit now_ts replaces
    // the clock.
    _set_cooldown(symbol, static_cast<long long>(b), tf, now_ts ? *now_ts : now_seconds());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[COOLDOWN_SET_ERROR] {}", e.what());
  }
}

}  // namespace qb
