/*
 * Scores each symbol, or each symbol and timeframe pair, from its recent closed trades and from
 * that decides whether new entries are allowed. register_trade() adds a result, drops old ones,
 * lets recompute() refresh the coefficient and the ban status, then saves; is_symbol_allowed() and
 * get_all_stats() only read what that left. Exits of chosen kinds can also start a cooldown,
 * stored in the same _symbols map under a key that may follow a different scope. The constructor
 * reads the settings first and loads the saved state last, and the state file is rewritten whole
 * after each change.
 */
#include "accounting/symbol_performance.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qb {
namespace {

// Anything but the exact lower-case "symbol" becomes "per_tf", so a mistyped setting falls back to
// the finer scope; the constructor lower-cases its settings before calling this.
std::string norm_scope(const std::string& s) { return s == "symbol" ? "symbol" : "per_tf"; }

// A state key must survive the JSON dump of the state file (text that is not UTF-8 does not).
bool json_writable(const std::string& key) {
  // The trial dump is the test itself. One bad key inside the full document would make the dump in
  // _save_state() throw, and then no symbol would be saved.
  try {
    (void)Json(key).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// Rounds down to whole seconds, also for negative times, and prints UTC: 1.9 gives "1970-01-01
// 00:00:01".
std::string utc_seconds_text(double ts) {
  auto tp = std::chrono::sys_seconds(std::chrono::seconds(static_cast<long long>(std::floor(ts))));
  auto dp = std::chrono::floor<std::chrono::days>(tp);
  std::chrono::year_month_day ymd{dp};
  std::chrono::hh_mm_ss hms{tp - dp};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

SymbolPerformanceManager::SymbolPerformanceManager(const Json& config, std::shared_ptr<spdlog::logger> logger,
                                                   const Clock& clock)
    : logger_(logger ? std::move(logger) : get_logger("symbol_performance")), clock_(clock) {
  enabled = cfg_get<bool>(config, "symbol_performance.enabled", false);
  scope = norm_scope(text::to_lower(cfg_get_nonblank(config, "symbol_performance.scope", "per_tf")));
  window_trades = cfg_get_nonzero<long long>(config, "symbol_performance.lookback_trades_min", 20);
  lookback_days_max = cfg_get_nonzero<double>(config, "symbol_performance.lookback_days_max", 30);
  min_trades_to_evaluate = cfg_get_nonzero<long long>(config, "symbol_performance.min_trades_to_evaluate", 10);
  warmup_trades = cfg_get_nonzero<long long>(config, "symbol_performance.warmup_trades", 5);
  w_early = cfg_get_nonzero<double>(config, "symbol_performance.equity_zones.weights.early", 0.2);
  w_mid = cfg_get_nonzero<double>(config, "symbol_performance.equity_zones.weights.mid", 0.3);
  w_late = cfg_get_nonzero<double>(config, "symbol_performance.equity_zones.weights.late", 0.5);
  min_recent_coeff = cfg_get_nonzero<double>(config, "symbol_performance.thresholds.min_recent_coeff", 0.3);
  ban_below = cfg_get_nonzero<double>(config, "symbol_performance.thresholds.ban_below", 0.2);
  unban_above = cfg_get_nonzero<double>(config, "symbol_performance.thresholds.unban_above", 0.45);
  if (const Json* f = cfg_find(config, "symbol_performance.state_file"); f && f->is_string() && !f->get<std::string>().empty())
    state_file = std::filesystem::path(f->get<std::string>());

  cooldown_enabled = cfg_get<bool>(config, "signal_cooldown.enabled", false);
  cooldown_mode = norm_scope(text::to_lower(cfg_get_nonblank(config, "signal_cooldown.mode", "per_tf")));
  cooldown_bars = cfg_get_nonzero<long long>(config, "signal_cooldown.bars", 10);
  // The list may be a JSON array or one comma-separated text. Both are trimmed and lower-cased,
  // because register_cooldown() compares against a kind normalised the same way.
  if (const Json* a = cfg_find(config, "signal_cooldown.apply_on"); a && !a->is_null()) {
    std::vector<std::string> kinds;
    if (a->is_array()) {
      for (const auto& k : *a) {
        if (auto s = json_to_string(k)) kinds.push_back(text::to_lower(text::trim(*s)));
      }
    } else if (a->is_string()) {
      std::string s = a->get<std::string>();
      std::size_t pos = 0;
      // Using <= lets the loop take the empty part after a trailing comma and end there: "a, ,b,"
      // yields "a" and "b", with blank parts dropped.
      while (pos <= s.size()) {
        std::size_t c = s.find(',', pos);
        std::string part = text::to_lower(text::trim(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos)));
        if (!part.empty()) kinds.push_back(part);
        if (c == std::string::npos) break;
        pos = c + 1;
      }
    }
    // An empty result keeps the list the member already holds, so an empty setting does not turn
    // cooldowns off; signal_cooldown.enabled does that.
    if (!kinds.empty()) cooldown_apply_on = kinds;
  }
  // Must stay last: loading needs state_file and logger_ to be set.
  load_state();
}

// Builds the key used both in _symbols and in the state file: " btcusdt " with "15M" gives
// "BTCUSDT@15m", or just "BTCUSDT" in symbol scope. get_all_stats() splits it at the first '@'.
// Changing the format would cut saved entries off from new trades.
std::string SymbolPerformanceManager::_make_key(const std::string& symbol, const std::string& entry_tf,
                                                const std::string& key_scope) const {
  std::string key = text::to_upper(text::trim(symbol));
  if (norm_scope(key_scope) == "per_tf") key += "@" + text::to_lower(text::trim(entry_tf));
  return key;
}

// Length of one bar in seconds: "15m" gives 900 and a bare "h" gives 3600. Empty text or an
// unknown unit such as "1w" counts as 60, while a known unit with a malformed number, such as
// "1.5h", throws.
double SymbolPerformanceManager::_tf_to_seconds(const std::string& tf) {
  std::string t = text::to_lower(text::trim(tf));
  if (t.empty()) return 60.0;
  const char unit = t.back();
  double mult = unit == 'm' ? 60.0 : unit == 'h' ? 3600.0 : unit == 'd' ? 86400.0 : 0.0;
  if (mult == 0.0) return 60.0;
  std::string n = t.substr(0, t.size() - 1);
  if (n.empty()) return mult;
  std::size_t used = 0;
  long long count = 0;
  try {
    count = std::stoll(n, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll stops at the first character it can't use, so the whole prefix must have been consumed;
  // a failed parse sets used to 0, which cannot match since n is not empty here.
  if (used != n.size()) throw std::invalid_argument("invalid timeframe: " + tf);
  return static_cast<double>(count) * mult;
}

void SymbolPerformanceManager::recompute(const std::string& key, SymbolState& st) {
  auto& tr = st.trades;
  // The equity curve below needs time order, and trades may be registered late. The stable sort
  // keeps the registration order of trades with equal times.
  std::stable_sort(tr.begin(), tr.end(), [](const TradeRecord& a, const TradeRecord& b) { return a.exit_ts < b.exit_ts; });
  const long long n = static_cast<long long>(tr.size());
  if (n == 0) {
    st.recent_coeff = 0.5;
    st.status = "active";
    return;
  }
  std::vector<double> equity(tr.size());
  double run = 0.0;
  for (std::size_t i = 0; i < tr.size(); ++i) equity[i] = run += tr[i].pnl_net;
  const double total = equity.back();
  // n counts the trades still held after pruning, while total_trades keeps growing. Too few of
  // either gives a provisional coefficient and sets the status to active, which also lifts an
  // existing ban.
  if (n < min_trades_to_evaluate || st.total_trades <= warmup_trades) {
    st.recent_coeff = total >= 0 ? 0.5 : 0.0;
    st.status = "active";
    return;
  }
  // Splits the trades into early, middle and late parts: n = 10 gives e = 3 and m = 6, so 3, 3 and
  // 4 trades. The bounds keep both indexes valid for short lists: with n = 1 both are 1 and the
  // later two parts are zero.
  const long long e = std::max<long long>(1, n / 3);
  const long long m = std::min<long long>(n, std::max<long long>(e + 1, (2 * n) / 3));
  const double eq_e = equity[e - 1], eq_m = equity[m - 1];
  const double p1 = eq_e, p2 = eq_m - eq_e, p3 = total - eq_m;
  double coeff = 0.0;
  // Only gaining parts earn weight, and a total of zero or less scores 0. With the default
  // weights, parts of 10, -5 and 15 give (0.2*10 + 0.5*15) / 20 = 0.475. A losing part shrinks the
  // divisor, so the ratio can pass 1 (100, -95, 5 gives 2.25) and is clamped.
  if (total > 0) {
    coeff = (w_early * std::max(p1, 0.0) + w_mid * std::max(p2, 0.0) + w_late * std::max(p3, 0.0)) / (total + 1e-9);
    coeff = std::clamp(coeff, 0.0, 1.0);
  }
  st.recent_coeff = coeff;
  // Two thresholds stop the status from flapping: with the defaults, a coefficient of 0.3 keeps a
  // banned key banned and an active one active, since a ban starts below 0.2 and ends at 0.45.
  if (st.status == "banned") {
    if (coeff >= unban_above) {
      st.status = "active";
      logger_->info("[SymbolPerf] {}: разбан по coeff={:.3f}>={:.3f}", key, coeff, unban_above);
    }
  } else if (coeff < ban_below) {
    st.status = "banned";
    logger_->info("[SymbolPerf] {}: бан по coeff={:.3f}<{:.3f}", key, coeff, ban_below);
  } else {
    st.status = "active";
  }
}

void SymbolPerformanceManager::register_trade(const std::string& symbol, const std::string& entry_tf, double pnl_net,
                                              const std::string& /*exit_kind*/, std::optional<double> exit_ts) {
  if (!enabled) return;
  const double t = exit_ts ? *exit_ts : clock_.now_seconds();
  const std::string key = _make_key(symbol, entry_tf, scope);
  // Checked before _symbols is touched, so a rejected trade leaves no entry behind.
  if (!json_writable(key)) {
    logger_->warn("[SymbolPerf] Trade of {} not registered: the symbol is not valid UTF-8", text::py_repr(key));
    return;
  }
  SymbolState& st = _symbols[key];
  st.trades.push_back({t, pnl_net});
  st.total_trades += 1;
  st.last_update_ts = t;
  // The cutoff is measured from this trade's exit time, not from the clock, so the new trade
  // itself survives. A negative lookback keeps all trades. total_trades is not reduced by pruning.
  if (lookback_days_max > 0) {
    const double cutoff = t - lookback_days_max * 86400.0;
    std::erase_if(st.trades, [cutoff](const TradeRecord& r) { return r.exit_ts < cutoff; });
  }
  recompute(key, st);
  _save_state();
}

// Applies the verdict stored by the last recompute() without refreshing it; now_ts has no effect.
// The second value gives the reason in both cases.
std::pair<bool, std::string> SymbolPerformanceManager::is_symbol_allowed(const std::string& symbol,
                                                                         const std::string& entry_tf,
                                                                         std::optional<double> /*now_ts*/) const {
  if (!enabled) return {true, "symbol_perf_disabled"};
  auto it = _symbols.find(_make_key(symbol, entry_tf, scope));
  if (it == _symbols.end()) return {true, "no_data"};
  const SymbolState& st = it->second;
  if (st.total_trades < min_trades_to_evaluate || st.total_trades <= warmup_trades)
    return {true, "warmup_or_not_enough_trades"};
  // Both conditions are needed: a loaded entry may still say "banned" although its coefficient
  // already meets a since lowered unban_above, and it is then allowed.
  if (st.status == "banned" && st.recent_coeff < unban_above)
    return {false, fmt::format("symbol_perf_recent={:.2f}<unban_above={:.2f}", st.recent_coeff, unban_above)};
  return {true, fmt::format("symbol_ok_recent={:.2f}", st.recent_coeff)};
}

std::map<std::pair<std::string, std::string>, SymbolPerfStats> SymbolPerformanceManager::get_all_stats() const {
  std::map<std::pair<std::string, std::string>, SymbolPerfStats> out;
  if (!enabled) return out;
  for (const auto& [key, st] : _symbols) {
    std::pair<std::string, std::string> id;
    auto at = key.find('@');
    // Without a timeframe in the key the second part is "-". In symbol scope a key is kept whole
    // even if it holds an '@', as entries saved under per_tf scope do.
    if (scope == "symbol" || at == std::string::npos) id = {key, "-"};
    else id = {key.substr(0, at), key.substr(at + 1)};
    // Sorts a copy because this method is const and loaded trades are not sorted until the next
    // recompute().
    std::vector<TradeRecord> tr = st.trades;
    std::stable_sort(tr.begin(), tr.end(), [](const TradeRecord& a, const TradeRecord& b) { return a.exit_ts < b.exit_ts; });
    const long long n = static_cast<long long>(tr.size());
    SymbolPerfStats s;
    s.window_trades = std::min(n, window_trades);
    // Sums the newest trades only: 25 held with a window of 20 adds indexes 5 to 24. The win rate
    // and expectancy below cover all the trades held.
    for (long long i = n - s.window_trades; i < n; ++i) s.window_pnl += tr[i].pnl_net;
    s.total_trades = st.total_trades != 0 ? st.total_trades : n;
    long long wins = 0;
    for (const auto& r : tr) {
      s.total_pnl += r.pnl_net;
      if (r.pnl_net > 0) ++wins;
    }
    // An entry created by a cooldown alone has no trades, hence the guard against dividing by
    // zero.
    s.win_rate = n ? static_cast<double>(wins) / n : 0.0;
    s.expectancy = n ? s.total_pnl / n : 0.0;
    // With the default thresholds 0.5 is zone A, 0.35 is B and 0.1 is C. The zone comes from the
    // coefficient alone, not from the ban status.
    if (s.total_trades < min_trades_to_evaluate) s.zone = "?";
    else if (st.recent_coeff >= unban_above) s.zone = "A";
    else if (st.recent_coeff >= min_recent_coeff) s.zone = "B";
    else s.zone = "C";
    out[id] = s;
  }
  return out;
}

void SymbolPerformanceManager::register_cooldown(const std::string& symbol, const std::string& entry_tf,
                                                 const std::string& exit_kind, std::optional<double> now_ts) {
  if (!cooldown_enabled || cooldown_bars <= 0) return;
  const std::string kind = text::to_lower(text::trim(exit_kind));
  if (std::find(cooldown_apply_on.begin(), cooldown_apply_on.end(), kind) == cooldown_apply_on.end()) return;
  // Uses cooldown_mode rather than scope, so with differing settings "BTCUSDT" and "BTCUSDT@15m"
  // can sit side by side in the map, one holding the cooldown and the other the trades.
  const std::string key = _make_key(symbol, entry_tf, cooldown_mode);
  if (!json_writable(key)) {
    logger_->warn("[SymbolPerf] Cooldown of {} not registered: the symbol is not valid UTF-8", text::py_repr(key));
    return;
  }
  const double t = now_ts ? *now_ts : clock_.now_seconds();
  // Ten bars of "15m" last 10 * 900 = 9000 seconds. This runs before the map is touched, so a
  // timeframe that throws leaves no empty entry. A later cooldown replaces the end time instead of
  // adding to it.
  const double until = t + static_cast<double>(cooldown_bars) * _tf_to_seconds(entry_tf);
  SymbolState& st = _symbols[key];
  st.cooldown_until_ts = until;
  st.last_update_ts = t;
  logger_->info("[SymbolPerf] Кулдаун активирован для {} на {} баров ({}). До {}", key, cooldown_bars, exit_kind,
                utc_seconds_text(until));
  _save_state();
}

// Drops cooldowns along with trades and bans, and saves at once so that a restart does not bring
// them back.
void SymbolPerformanceManager::reset() {
  _symbols.clear();
  _save_state();
}

// Failures are logged and not thrown, so registering a trade does not fail over a disk error. The
// map in memory stays complete, and the next save writes all of it again.
void SymbolPerformanceManager::_save_state() {
  try {
    Json symbols = Json::object();
    for (const auto& [key, st] : _symbols) {
      if (!json_writable(key) || !json_writable(st.status)) {
        logger_->warn("[SymbolPerf] State {} left out of the state file: not valid UTF-8", text::py_repr(key));
        continue;
      }
      Json trades = Json::array();
      for (const auto& r : st.trades) trades.push_back({{"exit_ts", r.exit_ts}, {"pnl_net", r.pnl_net}});
      Json s = Json::object();
      s["trades"] = std::move(trades);
      s["recent_coeff"] = st.recent_coeff;
      s["total_trades"] = st.total_trades;
      s["status"] = st.status;
      s["last_update_ts"] = st.last_update_ts;
      s["cooldown_until_ts"] = st.cooldown_until_ts;
      symbols[key] = std::move(s);
    }
    Json doc = Json::object();
    doc["version"] = 1;
    doc["updated_at"] = clock_.now_seconds();
    doc["symbols"] = std::move(symbols);
    atomic_write_file(state_file, doc.dump(2));
  } catch (const std::exception& e) {
    logger_->warn("[SymbolPerf] Не удалось сохранить state_file {}: {}", state_file.string(), e.what());
  }
}

void SymbolPerformanceManager::load_state() {
  std::error_code ec;
  // A missing file is the normal first start: the map stays empty and nothing is logged.
  if (!std::filesystem::exists(state_file, ec)) return;
  Json doc;
  try {
    auto bytes = read_file(state_file);
    if (!bytes) throw std::runtime_error("cannot read file");
    doc = parse_json(*bytes);
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    logger_->warn("[SymbolPerf] Не удалось прочитать state_file {}: {}", state_file.string(), e.what());
    // Keep the unreadable file aside so the next save does not destroy it.
    if (auto moved = quarantine_file(state_file))
      logger_->warn("[SymbolPerf] Unreadable state file moved aside to {}", moved->string());
    _symbols.clear();
    return;
  }
  auto syms = doc.find("symbols");
  if (syms != doc.end() && syms->is_object()) {
    for (auto it = syms->begin(); it != syms->end(); ++it) {
      // The try sits inside the loop so that one bad entry costs only itself, not the rest of the
      // file.
      try {
        const Json& v = it.value();
        if (!v.is_object()) continue;
        SymbolState st;
        if (auto tr = v.find("trades"); tr != v.end() && tr->is_array()) {
          for (const auto& r : *tr)
            st.trades.push_back({cfg_get<double>(r, "exit_ts", 0.0), cfg_get<double>(r, "pnl_net", 0.0)});
        }
        st.recent_coeff = cfg_get<double>(v, "recent_coeff", 0.5);
        // An out-of-range or negative count is an unreadable field: the number of records stands in.
        if (auto n = v.find("total_trades"); n != v.end() && !n->is_null() && !n->is_boolean()) {
          const auto count = checked_int<long long>(*n);
          st.total_trades = count && *count > 0 ? *count : 0;
        }
        if (st.total_trades == 0) st.total_trades = static_cast<long long>(st.trades.size());
        // The stored status and coefficient are taken as they are; changed thresholds reach them
        // at the key's next recompute().
        if (auto s = v.find("status"); s != v.end() && s->is_string()) st.status = s->get<std::string>();
        st.last_update_ts = cfg_get<double>(v, "last_update_ts", 0.0);
        st.cooldown_until_ts = cfg_get<double>(v, "cooldown_until_ts", 0.0);
        // Stored only once every field has been read, so an exception midway leaves no half-filled
        // entry in the map.
        _symbols[it.key()] = std::move(st);
      } catch (const std::exception&) {
        // An unreadable member is skipped.
      }
    }
  }
  logger_->info("[SymbolPerf] Состояние загружено из {} (symbols={})", state_file.string(), _symbols.size());
}

}  // namespace qb
