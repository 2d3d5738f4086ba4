#include "bot/bot_loops.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "bot/bot_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/telegram_logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

using bot_detail::log;
using bot_detail::secs;

namespace {

struct KlineSettings {
  bool only_closed = true;
  std::size_t batch_max = 500;
  double idle_sleep = 0.02;
  double heartbeat_period = 1800.0;  // 0: off
};

KlineSettings read_kline_settings(const Json& cfg) {
  const Json& ws = ws_settings_section(cfg);
  KlineSettings s;
  s.only_closed = cfg_get<bool>(ws, "only_closed_candles", true);
  if (const Json* v = cfg_find(ws, "kline_batch_max"); v && !v->is_null()) {
    if (auto n = json_to_int(*v)) s.batch_max = static_cast<std::size_t>(std::max<long long>(1, *n));
    else QB_LOG_WARNING(log(), "[KLINE] kline_batch_max is not a number: {}; using 500", v->dump());
  }
  if (const Json* v = cfg_find(ws, "kline_idle_sleep"); v && !v->is_null()) {
    if (auto d = json_to_double(*v); d && std::isfinite(*d)) s.idle_sleep = std::clamp(*d, 0.0, 60.0);
    else QB_LOG_WARNING(log(), "[KLINE] kline_idle_sleep is not a number: {}; using 0.02", v->dump());
  }
  double minutes = 30;
  if (const Json* v = cfg_find(ws, "trading_heartbeat_min")) {
    if (v->is_null() || (v->is_string() && text::trim(v->get<std::string>()).empty())) minutes = 0;
    else if (auto d = json_to_double(*v); d && std::isfinite(*d)) minutes = *d;
  }
  s.heartbeat_period = minutes <= 0 ? 0.0 : std::max(120.0, minutes * 60.0);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, KlineGroup>> group_kline_batch(std::vector<KlineEvent> batch, bool only_closed) {
  std::vector<std::pair<std::string, KlineGroup>> groups;
  std::map<std::string, std::size_t> index;
  for (auto& k : batch) {
    if (k.s.empty()) continue;
    if (only_closed && !k.x) continue;
    auto [it, fresh] = index.try_emplace(k.s, groups.size());
    if (fresh) groups.emplace_back(k.s, KlineGroup{});
    groups[it->second].second.push_back(std::move(k));
  }
  for (auto& [sym, g] : groups) {
    std::stable_sort(g.begin(), g.end(), [](const KlineEvent& a, const KlineEvent& b) { return a.t < b.t; });
    KlineGroup kept;
    kept.reserve(g.size());
    for (auto& k : g) {
      if (k.t == 0) continue;
      if (!kept.empty() && kept.back().t == k.t) continue;
      kept.push_back(std::move(k));
    }
    g = std::move(kept);
  }
  std::erase_if(groups, [](const auto& p) { return p.second.empty(); });
  return groups;
}

std::string build_runtime_heartbeat(const Json& diag, const RuntimeStore& store, std::size_t open_positions,
                                    long long processed, double now_s) {
  std::string entry_tf = cfg_get_as(diag, "entry_tf", std::string(), json_name_text);
  if (entry_tf.empty()) {
    const auto* e = store.get<std::string>(store_keys::ENTRY_TF);
    entry_tf = e && !e->empty() ? *e : "n/a";
  }
  const std::string level_tf = cfg_get_as(diag, "level_tf", std::string("n/a"), json_name_text);
  const long long signals_total = cfg_get<long long>(diag, "signals_total", 0);
  const long long skip_total = cfg_get<long long>(diag, "skip_total", 0);
  std::string skip_text;
  const Json& top = cfg_member(diag, "skip_top");
  if (top.is_array()) {
    for (const auto& p : top) {
      std::string reason;
      long long count = 0;
      if (p.is_array() && p.size() >= 2) {
        reason = json_name_text(p[0]).value_or("");
        count = json_to_int(p[1]).value_or(0);
      } else if (p.is_object()) {
        reason = cfg_get_as(p, "reason", std::string(), json_name_text);
        count = cfg_get<long long>(p, "count", 0);
      } else {
        continue;
      }
      if (!skip_text.empty()) skip_text += ", ";
      skip_text += reason + ":" + std::to_string(count);
    }
  }
  if (skip_text.empty()) skip_text = "n/a";
  std::string last_signal = "пока не было";
  const double last_ts = cfg_get<double>(diag, "last_signal_ts", 0.0);
  if (last_ts > 0) {
    const std::string sym = cfg_get_as(diag, "last_signal_symbol", std::string("n/a"), json_name_text);
    last_signal = fmt::format("{} ({:.1f} мин назад)", sym, (now_s - last_ts) / 60.0);
  }
  const std::string ai_note = signals_total <= 0 ? "AI-корректор не вызывался: нет входных сигналов."
                                                 : "AI-корректор вызывается только для найденных входных сигналов.";
  return fmt::format(
      "ℹ️ Runtime heartbeat\n• TF entry/level: {}/{}\n• Активные монеты: {}\n• Открытых позиций: {}\n"
      "• Свечей через стратегию: {}\n• Сигналов найдено: {}\n• Последний сигнал: {}\n"
      "• Пропусков (diag): {}; топ: {}\n• {}",
      entry_tf, level_tf, store_active_symbols(store).size(), open_positions, processed, signals_total, last_signal,
      skip_total, skip_text, ai_note);
}

asio::awaitable<void> kline_data_handler(std::shared_ptr<RuntimeStore> store, KlineLoopHooks hooks, Clock& clock) {
  std::shared_ptr<KlineQueue> queue;
  if (auto* q = store->get<std::shared_ptr<KlineQueue>>(store_keys::KLINE_QUEUE)) queue = *q;
  if (!queue || !hooks.ingest) {
    QB_LOG_CRITICAL(log(), "[KLINE] Не инициализирована очередь или DataHandler.");
    co_return;
  }
  const KlineSettings st = read_kline_settings(CONFIG());
  QB_LOG_INFO(log(), "[KLINE] Handler started (only_closed={}, batch_max={}).", text::py_bool(st.only_closed),
              st.batch_max);
  if (!store->has_value(store_keys::KLINE_EVENTS_COUNT)) store->set<long long>(store_keys::KLINE_EVENTS_COUNT, 0);
  long long processed = 0;
  double last_hb = store_stamp(*store, store_keys::KLINE_RUNTIME_HB_TS);

  for (;;) {
    bool failed = false;
    try {
      auto batch = co_await queue->get_batch(st.batch_max);
      long long batch_total = 0;
      for (auto& [sym, group] : group_kline_batch(std::move(batch), st.only_closed)) {
        try {
          batch_total += static_cast<long long>(group.size());
          hooks.ingest(sym, group);
          if (!hooks.strategy || !store_is_trading(*store)) continue;
          const auto active = store_active_symbols(*store);
          if (!active.empty() && !active.count(sym)) continue;
          if (hooks.model_exists && cfg_get<bool>(CONFIG(), "filters_enabled.ml_signal_filter", false)) {
            const auto* e = store->get<std::string>(store_keys::ENTRY_TF);
            const std::string entry_tf = e && !e->empty() ? *e : "1m";
            bool exists = false;
            try {
              exists = hooks.model_exists(sym, entry_tf);
            } catch (...) {
              exists = false;
            }
            if (!exists) {
              auto* missing = store->get<std::set<std::string>>(store_keys::ML_MISSING_RUNTIME_SYMBOLS);
              if (!missing)
                missing = &static_cast<telegram::DataMap&>(*store).set(store_keys::ML_MISSING_RUNTIME_SYMBOLS,
                                                                         std::set<std::string>{});
              if (missing->insert(sym).second) {
                QB_LOG_CRITICAL(log(),
                                "[ML] Runtime missing model for {}/{}. Symbol will be excluded from active trading.",
                                sym, entry_tf);
                send_telegram_log(fmt::format("⛔ [ML] Критично: для `{}` отсутствует ML-модель ({}). Монета "
                                              "исключена из активной торговли.",
                                              sym, entry_tf),
                                  "CRITICAL");
              }
              StopSymbolFn stop = hooks.stop_symbol;
              if (!stop) {
                if (auto* f = store->get<StopSymbolFn>(store_keys::STOP_ONE_SYMBOL_FUNC)) stop = *f;
              }
              if (stop) co_await stop(sym);
              continue;
            }
          }
          co_await hooks.strategy(sym, group);
          processed += static_cast<long long>(group.size());
        } catch (const std::exception& e) {
          if (is_operation_aborted(std::current_exception())) throw;
          // One symbol's failure leaves the other groups of the batch to run.
          QB_LOG_ERROR(log(), "[KLINE] Ошибка: {}\nsymbol={}", e.what(), sym);
        }
      }
      const double now = clock.now_seconds();
      if (batch_total > 0) {
        store->set<double>(store_keys::LAST_KLINE_DT, now);
        store->set<long long>(store_keys::KLINE_EVENTS_COUNT,
                              store->get_or<long long>(store_keys::KLINE_EVENTS_COUNT, 0) + batch_total);
      }
      if (processed > 0 && processed % 500 == 0 && batch_total > 0)
        QB_LOG_INFO(log(), "[KLINE] Обработано закрытых свечей (через стратегию): {}", processed);
      if (st.heartbeat_period > 0 && store_is_trading(*store) && processed > 0 && batch_total > 0 &&
          now - last_hb >= st.heartbeat_period) {
        Json diag = Json::object();
        try {
          if (hooks.diagnostics) diag = hooks.diagnostics(3);
        } catch (...) {
          diag = Json::object();
        }
        std::size_t open_cnt = 0;
        try {
          if (hooks.open_positions_count) open_cnt = hooks.open_positions_count();
        } catch (...) {
          open_cnt = 0;
        }
        send_telegram_log(build_runtime_heartbeat(diag, *store, open_cnt, processed, now), "INFO");
        last_hb = now;
        store->set<double>(store_keys::KLINE_RUNTIME_HB_TS, now);
      }
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) {
        QB_LOG_INFO(log(), "[KLINE] Задача обработчика свечей отменена.");
        co_return;
      }
      QB_LOG_ERROR(log(), "[KLINE] Ошибка: {}", e.what());
      failed = true;
    }
    if (failed) {
      try {
        co_await clock.sleep(secs(st.idle_sleep));
      } catch (const std::exception&) {
        QB_LOG_INFO(log(), "[KLINE] Задача обработчика свечей отменена.");
        co_return;
      }
    }
  }
}

}  // namespace qb
