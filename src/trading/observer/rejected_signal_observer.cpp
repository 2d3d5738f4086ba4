// Rejected-signal observer: follows AI-rejected plans on one-minute bars, records whether the
// take-profit or the stop-loss would have come first, and warns about missed wins.
#include "ai/ai_service_client.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "trading/trading_util.hpp"
#include "trading/observer/rejected_signal_observer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

namespace qb {

namespace fs = std::filesystem;

namespace {

// These strings double as counter names in the statistics. An outcome added to the evaluation must
// be added here too, or it is counted as "error".
const char* const ob_kOutcomes[] = {"tp_first", "sl_first", "timeout", "ambiguous", "no_data", "error"};

bool ob_known_outcome(const std::string& o) {
  for (const char* k : ob_kOutcomes)
    if (o == k) return true;
  return false;
}

std::string ob_iso_now(const Clock& c) { return ai_service_detail::iso_utc(c.now()); }

// The first value among the keys that is present and neither empty nor zero.
const Json* ob_first_meaningful(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!o.contains(k)) continue;
    const Json& v = o[k];
    if (v.is_null()) continue;
    if (v.is_string() && text::trim(v.get<std::string>()).empty()) continue;
    if (v.is_number() && v.get<double>() == 0.0) continue;
    // False is treated as missing as well, so the next key gets its turn. The order of the keys is
    // their priority, and the returned pointer refers into the object passed in, which must stay
    // alive.
    if (v.is_boolean() && !v.get<bool>()) continue;
    return &v;
  }
  return nullptr;
}

// A fixed number of decimals gives equal prices equal text, which the duplicate key relies on.
std::string ob_fixed8(double v) { return text::fmt_fixed(v, 8); }

// Both times are in milliseconds. The limit is tied to the short-page test in the bar fetch, so
// the two have to change together.
Json ob_klines_params(const std::string& symbol, int64_t start, int64_t end) {
  Json p = Json::object();
  p["symbol"] = symbol;
  p["interval"] = "1m";
  p["startTime"] = start;
  p["endTime"] = end;
  p["limit"] = 1000;
  return p;
}

}  // namespace

RejectedSignalObserverSettings RejectedSignalObserverSettings::from_config(const Json& cfg) {
  static constexpr const char* kSection = "ai_assistant.trade_guard.rejected_signal_observer";
  const std::string base = std::string(kSection) + ".";
  // Reads an integer and raises it to a floor: a horizon of 3 minutes becomes 10, and a
  // max_pending of 0 becomes 50. This keeps a zero or negative setting from emptying the queue or
  // stopping evaluation.
  auto whole = [&](const char* key, int64_t fallback, int64_t floor) {
    return std::max<int64_t>(cfg_get_as<int64_t>(cfg, base + key, fallback, json_to_int), floor);
  };
  RejectedSignalObserverSettings s;
  s.enabled = cfg_get<bool>(cfg, base + "enabled", s.enabled);
  s.horizon_minutes = whole("horizon_minutes", s.horizon_minutes, 10);
  s.eval_interval_sec = whole("eval_interval_sec", s.eval_interval_sec, 10);
  s.max_pending = whole("max_pending", s.max_pending, 50);
  s.max_eval_per_tick = whole("max_eval_per_tick", s.max_eval_per_tick, 1);
  // An empty or non-text path keeps the default file.
  if (const Json* f = cfg_find(cfg, base + "storage_file"); f && f->is_string() && !f->get_ref<const std::string&>().empty())
    s.storage_file = f->get<std::string>();
  return s;
}

RejectedSignalObserver::RejectedSignalObserver(Deps deps, RejectedSignalObserverSettings settings_)
    : settings(std::move(settings_)), deps_(std::move(deps)) {}

std::string RejectedSignalObserver::_now_iso() const { return ob_iso_now(deps_.clock()); }

std::optional<double> RejectedSignalObserver::_to_float_safe(const Json& v) {
  // Booleans are refused, so a true in a price field can't be taken for 1.
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  auto d = json_to_double(v);
  if (d && std::isfinite(*d)) return d;
  return std::nullopt;
}

// Holds the four sections the other methods index directly, plus a zero for each known outcome and
// for the totals.
Json RejectedSignalObserver::_reject_obs_default_state(const std::string& now_iso) {
  Json stats = Json::object();
  for (const char* k : {"tracked_total", "evaluated_total", "tp_first", "sl_first", "timeout", "ambiguous", "no_data",
                        "error", "missed_wins"})
    stats[k] = 0;
  stats["updated_at"] = now_iso;
  Json st = Json::object();
  st["pending"] = Json::array();
  st["recent"] = Json::array();
  st["by_symbol"] = Json::object();
  st["stats"] = stats;
  return st;
}

fs::path RejectedSignalObserver::_reject_obs_path() const {
  fs::path p = settings.storage_file;
  // A relative path is anchored to the code directory, so the file doesn't depend on where the
  // process was started.
  if (p.is_relative()) p = deps_.code_dir() / p;
  return p;
}

// Reads the file once per object. The flag is set even after a failed read, in which case the
// observer warns and carries on from an empty state.
void RejectedSignalObserver::_reject_obs_load_if_needed() {
  if (_reject_obs_loaded) return;
  Json st = _reject_obs_default_state(_now_iso());
  try {
    const fs::path p = _reject_obs_path();
    if (fs::exists(p)) {
      auto body = read_file(p);
      if (!body) throw std::runtime_error("cannot read " + p.string());
      if (!text::trim(*body).empty()) {
        Json j = parse_json(*body);
        // Top-level keys from the file replace the defaults whole, so a key absent from the file
        // keeps its default. Counters inside stats are not merged; a missing one is read as zero
        // when it is next raised.
        if (j.is_object())
          for (auto it = j.begin(); it != j.end(); ++it) st[it.key()] = it.value();
      }
    }
  } catch (const std::exception& e) {
    deps_.logger->warn("[AI_OBSERVER] Failed to load state: {}", e.what());
    st = _reject_obs_default_state(_now_iso());
  }
  // A section of the wrong type is reset by itself and the others survive. The code below relies
  // on these types when it appends to the arrays and looks up symbols.
  if (!st["pending"].is_array()) st["pending"] = Json::array();
  if (!st["recent"].is_array()) st["recent"] = Json::array();
  if (!st["by_symbol"].is_object()) st["by_symbol"] = Json::object();
  if (!st["stats"].is_object()) st["stats"] = _reject_obs_default_state(_now_iso())["stats"];
  _reject_obs_state = std::move(st);
  _reject_obs_loaded = true;
}

void RejectedSignalObserver::_reject_obs_save() {
  try {
    const fs::path p = _reject_obs_path();
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The time is stamped on a copy and taken over only after the write succeeds, so the
    // updated_at in memory never names a save that failed. A failure is only logged; the state in
    // memory stays and goes out with the next save.
    Json st = _reject_obs_state;
    st["stats"]["updated_at"] = _now_iso();
    // The replace handler swaps invalid UTF-8 for a substitute character. Without it one bad byte
    // in a stored text would make dump throw and block the save.
    atomic_write_file(p, st.dump(2, ' ', false, Json::error_handler_t::replace));
    _reject_obs_state["stats"]["updated_at"] = st["stats"]["updated_at"];
  } catch (const std::exception& e) {
    deps_.logger->warn("[AI_OBSERVER] Failed to save state: {}", e.what());
  }
}

boost::asio::awaitable<void> RejectedSignalObserver::_reject_obs_track_signal(Json sig) {
  if (!settings.enabled || deps_.is_backtest || !sig.is_object()) co_return;
  const std::string eff = text::to_lower(text::trim(json_field_text(sig, "ai_effective")));
  const std::string dec = text::to_lower(text::trim(json_field_text(sig, "ai_decision")));
  // The effective result must be a rejection, while the AI's own decision may be a warning that
  // was turned into one. Signals rejected with any other decision are not followed.
  if (eff != "reject" || (dec != "warn" && dec != "reject")) co_return;
  // Only an explicit false skips the signal; a missing ai_called passes.
  if (sig.contains("ai_called") && sig["ai_called"].is_boolean() && !sig["ai_called"].get<bool>()) co_return;
  const std::string symbol = text::to_upper(text::trim(json_field_text(sig, "symbol")));
  const std::string side = text::to_upper(text::trim(json_field_text(sig, "side")));
  if (symbol.empty() || (side != "BUY" && side != "SELL")) co_return;
  const Json* e = ob_first_meaningful(sig, {"price", "entry_price", "entry"});
  const Json* s = ob_first_meaningful(sig, {"stop_loss_price", "sl_price", "sl"});
  const Json* t = ob_first_meaningful(sig, {"take_profit_price", "tp_price", "tp"});
  std::optional<double> entry, sl, tp;
  if (e) entry = _to_float_safe(*e);
  if (s) sl = _to_float_safe(*s);
  if (t) tp = _to_float_safe(*t);
  // All three prices are needed: without any one of them there is no first touch to look for.
  if (!entry || !sl || !tp) co_return;
  const int64_t now_s = deps_.clock().now_ms() / 1000;
  int64_t bar = now_s;
  if (const Json* b = ob_first_meaningful(sig, {"bar_ts", "signal_bar_ts"}))
    if (auto v = json_to_int(*b)) bar = *v > 10'000'000'000LL ? *v / 1000 : *v;
  std::string reason;
  if (const Json* r = ob_first_meaningful(sig, {"ai_reason_code", "reason_code", "ai_reason"}))
    reason = text::trim(json_to_string(*r).value_or(""));
  // Identifies a plan by its content, for example
  // "ABCUSDT|BUY|1700000000|100.00000000|95.00000000|110.00000000|code". The same plan repeated on
  // the same bar gives the same key; a changed price or reason gives a new one. Later steps use
  // this key to match results to pending events.
  const std::string key = symbol + "|" + side + "|" + std::to_string(bar) + "|" + ob_fixed8(*entry) + "|" + ob_fixed8(*sl) +
                          "|" + ob_fixed8(*tp) + "|" + reason;
  _reject_obs_load_if_needed();

  // Held until the coroutine ends, so the duplicate check, the append and the save form one step
  // against other holders of the lock.
  AsyncMutex::Guard g = co_await _reject_obs_lock.lock();
  Json& pending = _reject_obs_state["pending"];
  // Only waiting events are compared. Once a plan has been evaluated and removed, an equal one can
  // be tracked again.
  for (const auto& ev : pending)
    if (json_field_text(ev, "decision_key") == key) co_return;
  Json ev = Json::object();
  ev["decision_key"] = key;
  ev["created_at_ts"] = now_s;
  ev["created_at"] = _now_iso();
  // With a horizon of 60 minutes the event falls due 3600 seconds from now. The horizon is stored
  // with the event, so a later change of the setting doesn't move it.
  ev["eval_after_ts"] = now_s + settings.horizon_minutes * 60;
  ev["horizon_minutes"] = settings.horizon_minutes;
  ev["symbol"] = symbol;
  ev["side"] = side;
  ev["entry"] = *entry;
  ev["sl"] = *sl;
  ev["tp"] = *tp;
  // Set to null first, so the field exists even when the signal has no usable number.
  ev["rr"] = nullptr;
  if (auto v = _to_float_safe(sig.value("rr", Json(nullptr)))) ev["rr"] = *v;
  ev["rr_net"] = nullptr;
  if (auto v = _to_float_safe(sig.value("rr_net", Json(nullptr)))) ev["rr_net"] = *v;
  for (auto [out, in] : {std::pair{"ai_mode", "ai_mode"}, std::pair{"ai_decision", "ai_decision"},
                         std::pair{"ai_effective", "ai_effective"}, std::pair{"ai_reason_code", "ai_reason_code"},
                         std::pair{"ai_model", "ai_model"}, std::pair{"provider_score_line", "ai_provider_score_line"}})
    ev[out] = json_field_text(sig, in);
  // New events go to the back, so trimming from the front drops the oldest when the queue exceeds
  // max_pending.
  pending.push_back(std::move(ev));
  while (static_cast<int64_t>(pending.size()) > settings.max_pending) pending.erase(pending.begin());
  Json& stats = _reject_obs_state["stats"];
  stats["tracked_total"] = stats.value("tracked_total", Json(0)).get<int64_t>() + 1;
  _reject_obs_save();
}

boost::asio::awaitable<Json> RejectedSignalObserver::_reject_obs_fetch_1m_bars(std::string symbol, int64_t start_ms,
                                                                     int64_t end_ms) {
  Json out = Json::array();
  // An empty or reversed range returns no bars without making a request.
  if (end_ms <= start_ms) co_return out;
  int64_t cur = start_ms;
  // Twenty pages of 1000 one-minute bars bound the work at 20000 minutes; bars beyond that are not
  // fetched. An error from the call passes through to the caller.
  for (int page = 0; page < 20; ++page) {
    Json rows = co_await deps_.rest_call("futures_klines", ob_klines_params(symbol, cur, end_ms));
    if (!rows.is_array() || rows.empty()) break;
    std::optional<int64_t> last_t;
    for (const auto& r : rows) {
      std::optional<double> t, h, l, c;
      // Rows may be arrays, read by position, or objects with long or short key names. Both are
      // reduced to the same t, h, l and c.
      if (r.is_array() && r.size() >= 5) {
        t = _to_float_safe(r[0]);
        h = _to_float_safe(r[2]);
        l = _to_float_safe(r[3]);
        c = _to_float_safe(r[4]);
      } else if (r.is_object()) {
        auto pick = [&](const char* a, const char* b) {
          if (r.contains(a)) return _to_float_safe(r[a]);
          if (r.contains(b)) return _to_float_safe(r[b]);
          return std::optional<double>{};
        };
        t = pick("openTime", "t");
        h = pick("high", "h");
        l = pick("low", "l");
        c = pick("close", "c");
      }
      // An incomplete row is skipped and doesn't move last_t, so the next page starts after the
      // last usable bar.
      if (!t || !h || !l || !c) continue;
      Json row = Json::object();
      row["t"] = static_cast<int64_t>(*t);
      row["h"] = *h;
      row["l"] = *l;
      row["c"] = *c;
      out.push_back(std::move(row));
      last_t = static_cast<int64_t>(*t);
    }
    if (!last_t) break;
    // One minute past the last open time, so that bar isn't requested twice. If this doesn't move
    // the cursor forward, the loop ends rather than asking for the same page again.
    const int64_t next = *last_t + 60000;
    if (next <= cur) break;
    cur = next;
    // A page below the limit is the last one: 1440 bars arrive as 1000 and then 440, and no third
    // request is made. The count is of raw rows, so skipped ones don't end the paging early.
    if (rows.size() < 1000) break;
  }
  co_return out;
}

boost::asio::awaitable<Json> RejectedSignalObserver::_reject_obs_evaluate_event(Json event, int64_t now_s) {
  // Works on a copy and reports every ending through "outcome" and "outcome_reason", so the caller
  // can store the result whatever happened.
  Json ev = event;
  ev["evaluated_at"] = _now_iso();
  ev["evaluated_at_ts"] = now_s;
  const std::string symbol = json_field_text(ev, "symbol");
  const std::string side = json_field_text(ev, "side");
  const auto entry = _to_float_safe(ev.value("entry", Json(nullptr)));
  const auto sl = _to_float_safe(ev.value("sl", Json(nullptr)));
  const auto tp = _to_float_safe(ev.value("tp", Json(nullptr)));
  // Events may come from the saved file, so the fields are checked again here even though tracking
  // checked them.
  if (symbol.empty() || (side != "BUY" && side != "SELL") || !entry || !sl || !tp) {
    ev["outcome"] = "error";
    ev["outcome_reason"] = "bad_event_payload";
    co_return ev;
  }
  const int64_t created = json_to_int(ev.value("created_at_ts", Json(0))).value_or(0);
  const int64_t after = json_to_int(ev.value("eval_after_ts", Json(0))).value_or(0);
  // The window ends at the horizon even if evaluation comes late: a 60-minute event looked at two
  // hours later is still judged on its first hour.
  const int64_t end = std::min(now_s, after);
  if (end <= created) {
    ev["outcome"] = "timeout";
    ev["outcome_reason"] = "horizon_not_elapsed";
    co_return ev;
  }
  Json bars;
  std::string err;
  try {
    // Event times are in seconds and the bar fetch takes milliseconds.
    bars = co_await _reject_obs_fetch_1m_bars(symbol, created * 1000, end * 1000);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    ev["outcome"] = "error";
    ev["outcome_reason"] = "bars_fetch_error:" + err;
    co_return ev;
  }
  if (!bars.is_array() || bars.empty()) {
    ev["outcome"] = "no_data";
    ev["outcome_reason"] = "no_bars";
    co_return ev;
  }
  const bool buy = side == "BUY";
  std::string outcome = "timeout";
  // If neither level is touched, the simulated exit is the close of the last bar.
  double exit = bars.back()["c"].get<double>();
  int64_t used = 0;
  for (const auto& b : bars) {
    ++used;
    const double h = b["h"].get<double>(), l = b["l"].get<double>();
    // A touch counts as a hit. For BUY the stop lies below and the target above, so low and high
    // are tested; for SELL the two swap.
    const bool stop_hit = buy ? l <= *sl : h >= *sl;
    const bool target_hit = buy ? h >= *tp : l <= *tp;
    // Tested before the single hits, because a one-minute bar doesn't show which level came first.
    // Such an event counts for neither side and exits at the bar's close.
    if (stop_hit && target_hit) {
      outcome = "ambiguous";
      exit = b["c"].get<double>();
      break;
    }
    if (target_hit) {
      outcome = "tp_first";
      exit = *tp;
      break;
    }
    if (stop_hit) {
      outcome = "sl_first";
      exit = *sl;
      break;
    }
  }
  // "bars_used" includes the deciding bar, so a hit on the first bar gives 1.
  ev["outcome"] = outcome;
  ev["bars_used"] = used;
  ev["exit_price_sim"] = exit;
  // The result is expressed in units of the initial risk. BUY at 100 with stop 95 and target 110
  // risks 5, so the target gives (110 - 100) / 5 = 2 and the stop gives -1. With entry equal to
  // stop there is no unit, and the field is left out.
  const double risk = std::fabs(*entry - *sl);
  if (risk > 0) {
    const double r = buy ? (exit - *entry) / risk : (*entry - exit) / risk;
    if (std::isfinite(r)) ev["pnl_r_sim"] = r;
  }
  co_return ev;
}

// Reads the symbol's counters as they stand, so it is called after the current event has been
// counted.
std::string RejectedSignalObserver::_reject_obs_missed_win_text(const Json& ev) const {
  const std::string symbol = json_field_text(ev, "symbol");
  const Json& by = _reject_obs_state["by_symbol"];
  const Json counters = by.contains(symbol) ? by[symbol] : Json::object();
  auto cnt = [&](const char* k) { return json_to_int(counters.value(k, Json(0))).value_or(0); };
  // The event's own horizon comes first, since the setting may differ from the one it was tracked
  // with.
  std::string horizon = json_field_text(ev, "horizon_minutes");
  if (horizon.empty()) horizon = std::to_string(settings.horizon_minutes);
  std::string result = "n/a";
  // Always shows the sign, so 2 appears as "+2.00R". An event without a computed result keeps
  // "n/a".
  if (auto r = _to_float_safe(ev.value("pnl_r_sim", Json(nullptr)))) result = fmt::format("{:+.2f}R", *r);
  std::string reason = json_field_text(ev, "ai_reason_code");
  if (reason.empty()) reason = "n/a";
  std::string t = "🧪 Наблюдатель AI (отклонённые сигналы)\nСимвол: " + symbol + "\nСторона: " + json_field_text(ev, "side") +
                  "\nГоризонт: " + horizon + " мин\nИтог: TP достигнут раньше SL (потенциально упущенный вход)" +
                  "\nОценка результата: " + result + "\nПричина отклонения: " + reason + "\nСтатистика по " + symbol +
                  ": eval=" + std::to_string(cnt("evaluated")) + ", tp_first=" + std::to_string(cnt("tp_first")) +
                  ", sl_first=" + std::to_string(cnt("sl_first"));
  const int64_t tp = cnt("tp_first"), sl = cnt("sl_first");
  // The advice needs at least five decided events with 60 percent or more at the target: 3 against
  // 2 qualifies, 2 against 2 is too few. Timeouts and ambiguous bars don't enter the sum.
  if (tp + sl >= 5 && static_cast<double>(tp) >= 0.6 * static_cast<double>(tp + sl))
    t += "\nРекомендация: по этой монете много \"упущенных\" TP после AI-отклонений. Проверьте настройки "
         "корректор-режима/фильтров.";
  return t;
}

boost::asio::awaitable<void> RejectedSignalObserver::_reject_obs_process_due(bool have_rest_call) {
  if (!settings.enabled || deps_.is_backtest || !have_rest_call) co_return;
  const double now = deps_.clock().now_seconds();
  // Limits how often the queue is examined: with an interval of 60 seconds, a tick at 100 blocks
  // further ones until 160. A stored time of zero lets the tick run at once.
  if (_reject_obs_last_eval_ts > 0 && now - _reject_obs_last_eval_ts < static_cast<double>(settings.eval_interval_sec))
    co_return;
  // Stamped before any work, so a tick that finds nothing due uses up the interval too.
  _reject_obs_last_eval_ts = now;
  const int64_t now_s = deps_.clock().now_ms() / 1000;
  _reject_obs_load_if_needed();

  // Collect what is due. The events stay in `pending` until their results are saved, so a stop
  // in between loses nothing: the next tick evaluates them again.
  std::vector<Json> due;
  {
    AsyncMutex::Guard g = co_await _reject_obs_lock.lock();
    const Json& pending = _reject_obs_state["pending"];
    if (pending.empty()) co_return;
    for (const auto& ev : pending) {
      if (static_cast<int64_t>(due.size()) >= settings.max_eval_per_tick) break;
      // Another tick may still be waiting on the network for this event. Skipping it avoids
      // evaluating and counting the same event twice.
      if (_reject_obs_inflight.count(json_field_text(ev, "decision_key"))) continue;
      // A missing or unreadable due time reads as 0, so the event is due at once instead of
      // staying in the queue for good.
      if (json_to_int(ev.value("eval_after_ts", Json(0))).value_or(0) <= now_s) due.push_back(ev);
    }
    if (due.empty()) co_return;
    // Marked under the same lock that selected them. The lock is then released, so new signals can
    // be tracked while the bars are fetched.
    for (const auto& ev : due) _reject_obs_inflight.insert(json_field_text(ev, "decision_key"));
  }

  std::vector<Json> done;
  for (const auto& ev : due) {
    Json r;
    std::string err;
    try {
      r = co_await _reject_obs_evaluate_event(ev, now_s);
    } catch (const std::exception& e) {
      err = e.what();
    }
    // An unexpected failure becomes an "error" result built from the original event. It is counted
    // and removed like the others, so one bad event can't hold its place in the queue.
    if (!err.empty()) {
      r = ev;
      r["evaluated_at"] = _now_iso();
      r["evaluated_at_ts"] = now_s;
      r["outcome"] = "error";
      r["outcome_reason"] = "unexpected_eval_error:" + err;
    }
    done.push_back(std::move(r));
  }

  std::vector<Json> wins;
  {
    AsyncMutex::Guard g = co_await _reject_obs_lock.lock();
    Json& st = _reject_obs_state;
    // Save first, then remove: results go into `recent` and the counters in the same write that
    // takes the events out of `pending`.
    std::set<std::string> keys;
    // Removal goes by key, not by position, because events may have been added or trimmed while
    // the lock was free.
    for (const auto& ev : done) keys.insert(json_field_text(ev, "decision_key"));
    for (const auto& k : keys) _reject_obs_inflight.erase(k);
    Json kept = Json::array();
    // Entries whose key wasn't evaluated are moved over in their old order, including those
    // tracked in the meantime.
    for (auto& ev : st["pending"])
      if (!keys.count(json_field_text(ev, "decision_key"))) kept.push_back(std::move(ev));
    st["pending"] = std::move(kept);
    // Newest last; beyond 250 the oldest results are dropped. The counters are kept apart and
    // don't shrink with them.
    for (const auto& ev : done) st["recent"].push_back(ev);
    while (st["recent"].size() > 250) st["recent"].erase(st["recent"].begin());
    Json& stats = st["stats"];
    auto bump = [](Json& node, const std::string& k) {
      node[k] = json_to_int(node.value(k, Json(0))).value_or(0) + 1;
    };
    for (const auto& ev : done) {
      std::string outcome = text::to_lower(json_field_text(ev, "outcome"));
      // Unknown text goes to "error", which keeps stray names out of the counters.
      if (!ob_known_outcome(outcome)) outcome = "error";
      bump(stats, "evaluated_total");
      bump(stats, outcome);
      const std::string sym = json_field_text(ev, "symbol");
      if (!sym.empty()) {
        // Indexing creates a null entry for a symbol seen for the first time, and the next check
        // turns it into an object.
        Json& bs = st["by_symbol"][sym];
        if (!bs.is_object()) bs = Json::object();
        bump(bs, "evaluated");
        bump(bs, outcome);
      }
      if (outcome == "tp_first") {
        // Rises together with "tp_first". The event is also put aside, so that its notice goes out
        // after the lock is released.
        bump(stats, "missed_wins");
        wins.push_back(ev);
      }
    }
    _reject_obs_save();
  }

  // Looks at no more than the first three wins of a tick; one skipped below still uses up its
  // place.
  for (std::size_t i = 0; i < wins.size() && i < 3; ++i) {
    const std::string sym = json_field_text(wins[i], "symbol");
    if (sym.empty()) continue;
    auto it = _reject_obs_last_symbol_warn_ts.find(sym);
    // At most one notice per symbol in 300 seconds: after one at 1000, a win in a tick at 1200 is
    // counted but not announced.
    if (it != _reject_obs_last_symbol_warn_ts.end() && now - it->second < 300.0) continue;
    // Stamped before the text is built and sent, so a failed notice also starts the quiet period.
    _reject_obs_last_symbol_warn_ts[sym] = now;
    std::string text_out;
    try {
      text_out = _reject_obs_missed_win_text(wins[i]);
    } catch (const std::exception&) {
      continue;
    }
    try {
      // A failed send is dropped and the loop moves on; the results were handed to the save before
      // this point.
      co_await deps_.send_notice(text_out, "WARNING");
    } catch (const std::exception&) {
    }
  }
}

}  // namespace qb
