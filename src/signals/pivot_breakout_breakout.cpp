// Breakout scan of the last entry bar against the cached levels, and the per-symbol cooldown.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace qb {

using namespace pb_detail;

namespace {

// A missing key, a null, an unreadable number or a non-finite one gives the fallback, so the
// result is finite as long as the fallback is.
double brk_num(const Json& node, const char* key, double fallback) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return fallback;
  auto v = number(*c);
  return v && std::isfinite(*v) ? *v : fallback;
}

const Json& obj_or_empty(const Json* n) { return n && n->is_object() ? *n : empty_object(); }

// Integer division drops the milliseconds: 1500 gives 1970-01-01T00:00:01+00:00. The offset is
// literal text because sys_time counts in UTC.
std::string iso_utc(int64_t ms) {
  using namespace std::chrono;
  const sys_time<seconds> t{seconds{ms / 1000}};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", t);
}

bool debug_mode(const Json& cfg) {
  const Json* lg = cfg_child_obj(cfg, "logging");
  if (!lg) return false;
  for (const char* k : {"console_level", "file_level"})
    if (const Json* v = cfg_child(*lg, k); v && v->is_string() && text::to_upper(v->get<std::string>()) == "DEBUG")
      return true;
  return false;
}

// A threshold of zero or less turns off its own check. The body, wick and close-over limits are
// fractions, so 0.002 is 0.2 percent.
struct Impulse {
  bool enabled = false;
  double atr_mult = 0, body_to_range = 0, wick_frac = 0, close_over_pct = 0, min_rvol = 0;
};

// The breakout bar's impulse; `atr` is the bar's own ATR (0 when none), `rvol` 0 when unknown.
bool is_breakout_impulsive(const Impulse& p, double o, double h, double l, double c, double atr, double rvol,
                           bool up, double level) {
  if (!p.enabled) return true;
  // A bar that can't be judged passes: non-finite prices here, a zero range below, which also
  // keeps the divisions by range defined.
  if (!finite(o) || !finite(h) || !finite(l) || !finite(c)) return true;
  const double range = std::max(0.0, h - l);
  if (range == 0) return true;
  const double body = std::fabs(c - o);
  if (p.atr_mult > 0 && atr > 0 && body / atr < p.atr_mult) return false;
  if (p.body_to_range > 0 && body / range < p.body_to_range) return false;
  if (p.wick_frac > 0) {
    // The longer of the two wicks is judged, whichever way the bar broke. Open 100, close 103,
    // high 104 and low 99.5 give wicks of 1 and 0.5 in a range of 4.5, about 0.22, so a limit of
    // 0.2 rejects the bar and 0.25 lets it pass.
    const double up_w = std::max(0.0, h - std::max(o, c)), lo_w = std::max(0.0, std::min(o, c) - l);
    if (std::max(up_w, lo_w) / range > p.wick_frac) return false;
  }
  if (p.close_over_pct > 0 && level > 0) {
    // The close is tested even when the breakout was counted by the high or low. At level 100 and
    // 0.002 an upward bar must close at 100.2 or higher.
    if (up && c < level * (1 + p.close_over_pct)) return false;
    if (!up && c > level * (1 - p.close_over_pct)) return false;
  }
  if (p.min_rvol > 0 && rvol > 0 && rvol < p.min_rvol) return false;
  return true;
}

// What the scan reads of the configuration for a symbol and entry timeframe.
struct BreakoutSettings {
  double tick = 0, tick_scale = 1;
  int precision = -1;
  std::string suf;
  std::string col_open, col_close, col_high, col_low, col_atr, col_volume;  // suffixed names
  bool by_close = false;
  double base_eps = 0, eps_abs_min = 0, tol_close = 0, tol_hl = 0, max_dist_atr = 0, k_min = 0, k_max = 0;
  double atr_eps_mult = 0, fresh_max = 0, min_sep_ticks = 0, cascade_mult = 0.25, ttl_bars = 2, alert_sec = 180;
  std::string level_tf;
  Impulse imp;
  long long rvol_period = 0;
  bool ae_on = false;
  double k_atr = 0, min_pct = 0, max_pct = 0;
  double atr_floor_abs = 0, atr_floor_pct = 0;
  bool dbg = false;
  double ttl_log = 0;  // the setup's lifetime as its debug line shows it
  double bar_sec = 60, level_bar_sec = 300;
  // Positions of the open, close, high, low, ATR and volume columns (suffixed, else plain).
  mutable ColumnSlots<6> slots;
};

// Gathers in one pass what the scan needs for one symbol and timeframe, so that the result can be
// reused with a frozen configuration. Reversed limits are put in order and fallbacks resolved
// here, and the scan relies on that.
BreakoutSettings read_breakout_settings(const Json& cfg, const std::string& symbol, const std::string& tf) {
  BreakoutSettings s;
  // Tick and price text.
  s.tick = symbol_tick_size(cfg, symbol, false);
  if (const Json* si = cfg_child_obj(cfg, "symbol_info"))
    if (const Json* sy = cfg_child_obj(*si, symbol))
      if (auto p = number_at(*sy, "pricePrecision"); p && std::isfinite(*p)) s.precision = static_cast<int>(*p);
  if (s.tick > 0 && s.precision < 0) s.precision = tick_decimals(s.tick);
  s.tick_scale = tick_scale(s.tick);
  s.suf = _get_tf_suffix(tf);
  s.col_open = "open_" + s.suf, s.col_close = "close_" + s.suf, s.col_high = "high_" + s.suf;
  s.col_low = "low_" + s.suf, s.col_atr = "atr_" + s.suf, s.col_volume = "volume_" + s.suf;

  const Json& br = signal_branch(cfg, tf);
  const Json& el = obj_or_empty(cfg_child(br, "entry_logic"));
  const Json& lf = obj_or_empty(cfg_child(br, "level_finding"));
  const Json& adv = obj_or_empty(cfg_child(cfg, "advanced_settings"));
  s.by_close = bool_setting(el, "breakout_confirm_by_close", false);
  s.base_eps = brk_num(el, "breakout_epsilon_pct", 0);
  // epsilon_abs_min is a fraction of the level price here, in the retest check and in the
  // epsilon gate (which turns it into a price distance as |level| x value).
  s.eps_abs_min = brk_num(el, "epsilon_abs_min", 0);
  // With a base epsilon of 0.001 the tolerances default to 0.00075 and 0.0005, without one to
  // 0.0008. In this scan they serve the near-miss debug lines and don't affect whether a level
  // counts as broken.
  s.tol_close = brk_num(el, "precheck_close_tolerance", s.base_eps > 0 ? 0.75 * s.base_eps : 0.0008);
  s.tol_hl = brk_num(el, "precheck_highlow_tolerance", s.base_eps > 0 ? 0.5 * s.base_eps : 0.0008);
  s.max_dist_atr = brk_num(el, "max_breakout_distance_atr", 0);
  s.k_min = brk_num(el, "epsilon_atr_mult_min", 0), s.k_max = brk_num(el, "epsilon_atr_mult_max", 0);
  // Limits given in reverse are swapped. Zero means no upper limit, hence the test on k_max first;
  // without it a lone minimum would turn into a maximum.
  if (s.k_max > 0 && s.k_min > s.k_max) std::swap(s.k_min, s.k_max);
  s.atr_eps_mult = brk_num(br, "atr_epsilon_multiplier", 0);
  s.level_tf = cfg_child(lf, "timeframe") && lf["timeframe"].is_string() ? lf["timeframe"].get<std::string>() : "15m";
  s.fresh_max = brk_num(lf, "fresh_contact_max_age_bars", 0);
  // The second key is consulted only if the first is absent, so an explicit 0 in the first keeps
  // the age check off.
  if (!cfg_child(lf, "fresh_contact_max_age_bars")) s.fresh_max = brk_num(lf, "fresh_touch_max_bars", 0);
  s.min_sep_ticks = brk_num(lf, "min_level_sep_ticks", 0);
  s.cascade_mult = brk_num(lf, "cascade_window_atr_mult", 0.25);
  if (s.cascade_mult == 0) s.cascade_mult = 0.25;
  s.ttl_bars = brk_num(adv, "breakout_ttl_bars", 2);
  const Json* notif = cfg_child_obj(adv, "notifications");
  if (!notif || notif->empty()) notif = cfg_child_obj(cfg, "notifications");
  s.alert_sec = notif ? brk_num(*notif, "breakout_alert_cooldown_sec", 180) : 180;
  const Json& imp_n = obj_or_empty(cfg_child(adv, "breakout_impulse_check"));
  s.imp = Impulse{bool_setting(imp_n, "enabled", false), brk_num(imp_n, "breakout_atr_multiplier", 0),
                  brk_num(imp_n, "min_body_to_range", 0), brk_num(imp_n, "max_wick_frac", 0),
                  brk_num(imp_n, "min_close_over_level_pct", 0), brk_num(imp_n, "min_rvol", 0)};
  s.rvol_period = static_cast<long long>(brk_num(imp_n, "rvol_period", 0));
  const Json& ae = obj_or_empty(cfg_child(adv, "adaptive_epsilon"));
  const Json& ae_tf = obj_or_empty(cfg_child(obj_or_empty(cfg_child(ae, "per_tf_overrides")), text::to_lower(tf)));
  // The override is chosen key by key, so a timeframe may change k_atr and inherit the
  // percentages. A key that is present but unreadable there gives the default d, not the general
  // value.
  auto ae_num = [&](const char* k, double d) { return cfg_child(ae_tf, k) ? brk_num(ae_tf, k, d) : brk_num(ae, k, d); };
  s.ae_on = cfg_child(ae_tf, "enabled") ? bool_setting(ae_tf, "enabled", false) : bool_setting(ae, "enabled", false);
  s.k_atr = ae_num("k_atr", 0);
  s.min_pct = ae_num("min_pct", 0), s.max_pct = ae_num("max_pct", 0);
  if (s.max_pct > 0 && s.min_pct > s.max_pct) std::swap(s.min_pct, s.max_pct);
  const Json& qf = obj_or_empty(cfg_child(adv, "quality_floor"));
  s.atr_floor_abs = brk_num(qf, "atr_floor_abs", 0);
  s.atr_floor_pct = brk_num(qf, "atr_floor_pct_of_price", 0);
  s.dbg = debug_mode(cfg);
  // Three sources in turn, moving on while the value isn't positive. The scan just prints this
  // value when a setup is made; its expiry test goes by ttl_bars.
  s.ttl_log = brk_num(obj_or_empty(cfg_child(br, "retest")), "within_bars", 0);
  if (s.ttl_log <= 0) s.ttl_log = brk_num(el, "retest_timeout_bars", 0);
  if (s.ttl_log <= 0) s.ttl_log = s.ttl_bars;
  s.bar_sec = static_cast<double>(_tf_to_duration_ms(tf)) / 1000.0;
  s.level_bar_sec = static_cast<double>(_tf_to_duration_ms(s.level_tf)) / 1000.0;
  return s;
}

}  // namespace

// The end time itself is already free: a cooldown until 900 blocks 899 and allows 900. A symbol
// without an entry is free too.
bool PivotBreakoutStrategy::_cooldown_ok(const std::string& symbol, double now_ts) const {
  auto it = _cooldown_until.find(symbol);
  return it == _cooldown_until.end() || now_ts >= it->second;
}

// Overwrites the stored end time, even with an earlier one; zero or negative bars leave it
// untouched. Three bars of 5m from time 0 end at 900 s. start_ts must be on the same clock as the
// now_ts given to _cooldown_ok.
void PivotBreakoutStrategy::_set_cooldown(const std::string& symbol, long long bars, const std::string& tf,
                                          double start_ts) {
  if (bars <= 0) return;
  const double bar_sec = static_cast<double>(_tf_to_duration_ms(tf)) / 1000.0;
  _cooldown_until[symbol] = start_ts + static_cast<double>(bars) * bar_sec;
}

// Runs the gates first (setup expiry, active setup, cooldown, bar already used), then tests
// resistances for an upward break and supports for a downward one. The first level that gets
// through the filters becomes the symbol's active setup and ends the call, so one call stores at
// most one setup.
void PivotBreakoutStrategy::_check_for_breakouts(const FrameRows& entry, const std::vector<LevelRecord>& supports,
                                                 const std::vector<LevelRecord>& resistances,
                                                 const std::string& symbol, const std::string& tf, const Json* cfgp) {
  if (!entry.frame || entry.size() < 2) return;
  const Json& cfg = cfgp && cfgp->is_object() && !cfgp->empty() ? *cfgp : *config;

  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  // Read for this call only without a frozen configuration (by pointer: an empty optional of it
  // would still be cleared whole on every call).
  std::unique_ptr<BreakoutSettings> own;
  // The frozen settings are matched by address, so a different object with equal contents is read
  // afresh. `own` must live as long as `bs`, which may refer to what it holds.
  const BreakoutSettings& bs = frozen && frozen->cfg == &cfg
                                   ? frozen->read<BreakoutSettings>({"breakout", symbol, tf},
                                                                    [&] { return read_breakout_settings(cfg, symbol, tf); })
                                   : *(own = std::make_unique<BreakoutSettings>(read_breakout_settings(cfg, symbol, tf)));
  const double tick = bs.tick;
  const int precision = bs.precision;
  auto ptxt = [&](double v) { return precision >= 0 ? fmt::format("{:.{}f}", v, precision) : fmt::format("{:.6f}", v); };

  // Columns: suffixed, else plain (an empty range reads as a missing column either way).
  const auto& pos = suffixed_else_plain(bs.slots, *entry.frame,
                                        {&bs.col_open, &bs.col_close, &bs.col_high, &bs.col_low, &bs.col_atr, &bs.col_volume},
                                        {"open", "close", "high", "low", "atr", "volume"});
  const auto o = entry.col_at(pos[0]), c = entry.col_at(pos[1]), h = entry.col_at(pos[2]), l = entry.col_at(pos[3]),
             a = entry.col_at(pos[4]), v = entry.col_at(pos[5]);
  {
    std::vector<std::string> missing;
    if (o.empty()) missing.push_back("open");
    if (c.empty()) missing.push_back("close");
    if (h.empty()) missing.push_back("high");
    if (l.empty()) missing.push_back("low");
    if (!missing.empty()) {
      _log_skip_throttled(symbol, fmt::format("entry_cols_missing({})", fmt::join(missing, ",")));
      return;
    }
  }
  const std::size_t cur = entry.size() - 1;
  const double prev_c = c[cur - 1], cur_o = o[cur], cur_h = h[cur], cur_l = l[cur], cur_c = c[cur];
  if (!finite(prev_c) || !finite(cur_o) || !finite(cur_h) || !finite(cur_l) || !finite(cur_c)) return;
  const int64_t bar_ms = entry.time(cur);
  // The bar's time plays the part of the clock for expiry, cooldown and level age, so these don't
  // depend on when the scan is run.
  const double now_sec = static_cast<double>(bar_ms) / 1000.0;

  // Settings.
  const bool by_close = bs.by_close;
  const double base_eps = bs.base_eps, eps_abs_min = bs.eps_abs_min, tol_close = bs.tol_close, tol_hl = bs.tol_hl;
  const double max_dist_atr = bs.max_dist_atr, k_min = bs.k_min, k_max = bs.k_max, atr_eps_mult = bs.atr_eps_mult;
  const double fresh_max = bs.fresh_max, min_sep_ticks = bs.min_sep_ticks, cascade_mult = bs.cascade_mult;
  const double ttl_bars = bs.ttl_bars, alert_sec = bs.alert_sec;
  const Impulse& imp = bs.imp;
  const long long rvol_period = bs.rvol_period;
  const bool ae_on = bs.ae_on;
  const double k_atr = bs.k_atr, min_pct = bs.min_pct, max_pct = bs.max_pct;

  // ATR (with the floor) and relative volume.
  const double bar_atr = !a.empty() && finite(a[cur]) && a[cur] > 0 ? a[cur] : 0;
  double atr = bar_atr;
  if (atr <= 0) {
    // Close 200, atr_floor_pct 0.001 and atr_floor_abs 0.1 give max(0.1, 0.2) = 0.2. The floor
    // replaces a missing ATR; a small positive one isn't raised to it.
    const double fl = std::max(bs.atr_floor_abs, std::fabs(cur_c) * bs.atr_floor_pct);
    if (fl > 0 && finite(fl)) atr = fl;
  }
  double rvol = 0;
  // The mean covers the rvol_period bars before the current one, so a period of 20 needs 21 bars.
  // A non-finite volume or a mean of zero leaves rvol at 0, which the impulse check treats as
  // unknown.
  if (!v.empty() && rvol_period >= 2 && entry.size() >= static_cast<std::size_t>(rvol_period) + 1) {
    double sum = 0;
    bool ok = finite(v[cur]);
    for (std::size_t i = cur - static_cast<std::size_t>(rvol_period); i < cur && ok; ++i) ok = finite(v[i]), sum += v[i];
    const double mean = sum / static_cast<double>(rvol_period);
    if (ok && mean > 0) rvol = v[cur] / mean;
  }
  const bool dbg = bs.dbg;
  // Debug lines only: their price texts are made when the line is written.
  const bool trace = logger->should_log(spdlog::level::debug);
  if (trace)
    QB_LOG_DEBUG(logger,
               "[BRK_SCAN] {}@{} | close={} high={} low={} | eps={} (base, will adapt per-level) | "
               "confirm_by_close={} | levels: R={}, S={}",
               symbol, tf, ptxt(cur_c), ptxt(cur_h), ptxt(cur_l), pct4(base_eps), by_close ? "True" : "False",
               resistances.size(), supports.size());

  // Expiry and gates.
  const double bar_sec = bs.bar_sec;
  // With a ttl of 2 and bars of 300 s, a setup is removed once its age exceeds 600 s, not at 600
  // exactly. One with neither time key counts as age 0 and stays. A ttl of zero or less disables
  // expiry here.
  if (auto it = _active_setups.find(symbol); it != _active_setups.end() && ttl_bars > 0) {
    double t = now_sec;
    for (const char* k : {"breakout_time", "breakout_bar_ts"})
      if (auto x = number_at(it->second, k)) {
        t = *x / 1000.0;
        break;
      }
    if (now_sec - t > ttl_bars * bar_sec) _active_setups.erase(it);
  }
  // Placed after the expiry, so the scan that drops an old setup can open a new one. The key is
  // the symbol alone, so a setup from another timeframe blocks as well.
  if (_active_setups.count(symbol)) return;
  if (!_cooldown_ok(symbol, now_sec)) {
    _log_skip_throttled(symbol, "cooldown_active");
    return;
  }
  if (auto it = _last_breakout_bar.find(symbol); it != _last_breakout_bar.end() && it->second == bar_ms) return;
  // Rounded up to whole bars, at least one: 180 s is 1 bar of 300 s or 3 bars of 60 s.
  const long long alert_bars = std::max(1LL, static_cast<long long>(std::ceil(alert_sec / bar_sec)));

  // A breakout compares prices with a tolerance well below one tick (or a relative 1e-12).
  auto tol_of = [&](double ref) { return tick > 0 ? tick * 1e-6 : std::fabs(ref) * 1e-12; };
  auto ge = [&](double x, double y) { return x >= y - tol_of(y); };
  auto le = [&](double x, double y) { return x <= y + tol_of(y); };

  // The epsilon of a level and where it came from (its text is made for a breakout only).
  struct Eps {
    double value;
    int kind;  // 0 base, 1 atr, 2 atr_fallback
    double k;
    std::string text() const {
      return kind == 1 ? "atr(k=" + short_decimal(k) + ")" : kind == 2 ? "atr_fallback(k=" + short_decimal(k) + ")" : "base";
    }
  };
  // Tries the adaptive ATR form, then the plain ATR multiplier, then the base value. The result is
  // a fraction of the level, and eps_abs_min is a floor in all three cases.
  auto eps_of = [&](double lvl) -> Eps {
    if (atr > 0 && lvl > 0 && ae_on && k_atr > 0) {
      double e = k_atr * atr / lvl;
      // ATR 2 and k_atr 0.5 at level 100 give 0.01; a max_pct of 0.005 cuts that to 0.005. The
      // eps_abs_min floor comes after the cap and can lift the result above max_pct.
      if (max_pct > 0) e = std::min(e, max_pct);
      if (min_pct > 0) e = std::max(e, min_pct);
      if (e > 0) return {std::max(e, eps_abs_min), 1, k_atr};
    }
    if (atr > 0 && lvl > 0 && atr_eps_mult > 0) {
      double k = atr_eps_mult;
      if (k_max > 0) k = std::min(k, k_max);
      if (k_min > 0) k = std::max(k, k_min);
      const double e = k * atr / lvl;
      if (e > 0) return {std::max(e, eps_abs_min), 2, k};
    }
    return {std::max(base_eps, eps_abs_min), 0, 0};
  };

  // The levels with a price in scan order; the buffer is reused from call to call.
  thread_local std::vector<const LevelRecord*> order;
  // The returned list is the shared buffer, filled with pointers into `in`. It holds until the
  // next call on the same thread, so one pass must be done with it before the next one sorts.
  auto sorted = [](const std::vector<LevelRecord>& in, bool asc) -> const std::vector<const LevelRecord*>& {
    order.clear();
    for (const LevelRecord& r : in)
      if (finite(r.price)) order.push_back(&r);
    auto less = [asc](const LevelRecord* x, const LevelRecord* y) { return asc ? x->price < y->price : x->price > y->price; };
    if (order.size() > 32) {
      std::stable_sort(order.begin(), order.end(), less);
    } else {
      // Stable insertion sort of a few levels: the order std::stable_sort gives, without its buffer.
      for (std::size_t i = 1; i < order.size(); ++i)
        for (std::size_t j = i; j > 0 && less(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
    return order;
  };
  const double level_bar_sec = bs.level_bar_sec;
  static const std::string kStrict = "strict";

  // Upward breaks are tried first, so a bar that qualifies both ways is recorded as a BUY.
  for (int pass = 0; pass < 2; ++pass) {
    const bool up = pass == 0;
    const std::vector<LevelRecord>& list = up ? resistances : supports;
    // Resistances are walked upward and supports downward. When a bar passes several levels, the
    // one nearest to where it came from is taken, provided it gets through the filters.
    for (const LevelRecord* rec : sorted(list, up)) {
      const double lvl = snap_to_tick(rec->price, tick, bs.tick_scale);
      const std::string& label = rec->src ? *rec->src : rec->source ? *rec->source : kStrict;
      const Eps eps_v = eps_of(lvl);
      const double eps = eps_v.value;
      const double thr = up ? lvl * (1 + eps) : lvl * (1 - eps);
      const char* dir = up ? "UP" : "DOWN";
      if (fresh_max > 0 && !rec->pivots.empty()) {
        int64_t last = 0;
        for (const LevelPivot& p : rec->pivots) last = std::max(last, p.timestamp);
        if (last > 0) {
          // The age is in bars of the level timeframe, not the entry one: a last pivot six hours
          // old is 24 bars of 15m. A level without pivots or without a positive timestamp isn't
          // filtered.
          const double age = (now_sec - static_cast<double>(last) / 1000.0) / level_bar_sec;
          if (age > fresh_max) {
            if (trace)
              QB_LOG_DEBUG(logger, "[BRK_SKIP_FRESH] {}@{} {} lvl={} src={} bars_since={:.1f}>{}", symbol, tf, dir,
                         ptxt(lvl), label, age, short_decimal(fresh_max));
            continue;
          }
        }
      }
      std::optional<double> dist;
      if (max_dist_atr > 0 && atr > 0) {
        // Measured from the close, even when the high or low does the crossing. Close 103, level
        // 100 and ATR 2 give 1.5. Without an ATR the check is skipped and the message says
        // unavailable.
        const double d = std::fabs(cur_c - lvl) / atr;
        if (finite(d)) {
          dist = d;
          if (d > max_dist_atr) {
            if (trace)
              QB_LOG_DEBUG(logger, "[BRK_SKIP_DIST] {}@{} {} lvl={} src={} distATR={:.2f}>{}", symbol, tf, dir, ptxt(lvl),
                         label, d, short_decimal(max_dist_atr));
            continue;
          }
        }
      }
      // The bar must start on the near side of the level and reach thr, so a price already beyond
      // isn't a new break. By close, 99.8 then 100.2 breaks level 100 with eps 0.001 (thr 100.1).
      // Otherwise the high or low is enough, and either the previous close or the open may be the
      // near-side price.
      bool crossed;
      if (up)
        crossed = by_close ? le(prev_c, lvl) && ge(cur_c, thr) : le(std::min(prev_c, cur_o), lvl) && ge(cur_h, thr);
      else
        crossed = by_close ? ge(prev_c, lvl) && le(cur_c, thr) : ge(std::max(prev_c, cur_o), lvl) && le(cur_l, thr);
      if (!crossed) {
        if (!trace) continue;
        if (up) {
          if (cur_h >= lvl * (1 - tol_hl) && cur_h < thr)
            QB_LOG_DEBUG(logger, "[BRK_NEAR] {}@{} UP lvl={} — no-break (high_below) eps={}", symbol, tf, ptxt(lvl), pct4(eps));
          else if (by_close && prev_c <= lvl && cur_c >= lvl * (1 - tol_close) && cur_c < thr)
            QB_LOG_DEBUG(logger, "[BRK_NEAR] {}@{} UP lvl={} — no-break (close_below) eps={}", symbol, tf, ptxt(lvl), pct4(eps));
        } else {
          if (cur_l <= lvl * (1 + tol_hl) && cur_l > thr)
            QB_LOG_DEBUG(logger, "[BRK_NEAR] {}@{} DOWN lvl={} — no-break (low_above) eps={}", symbol, tf, ptxt(lvl), pct4(eps));
          else if (by_close && prev_c >= lvl && cur_c <= lvl * (1 + tol_close) && cur_c > thr)
            QB_LOG_DEBUG(logger, "[BRK_NEAR] {}@{} DOWN lvl={} — no-break (close_above) eps={}", symbol, tf, ptxt(lvl), pct4(eps));
        }
        continue;
      }
      // A rejection here moves on to the following level, since the close-over check gives a
      // different answer for another price.
      if (!is_breakout_impulsive(imp, cur_o, cur_h, cur_l, cur_c, bar_atr, rvol, up, lvl)) continue;

      // A breakout.
      std::optional<double> next;
      // Finds the nearest price beyond the broken level in the list of the same side; without one,
      // next_target_level is null.
      for (const LevelRecord& r : list) {
        if (!finite(r.price)) continue;
        if (up && r.price > lvl && (!next || r.price < *next)) next = r.price;
        if (!up && r.price < lvl && (!next || r.price > *next)) next = r.price;
      }
      const std::string dist_label = max_dist_atr <= 0 ? "disabled" : dist ? fmt::format("{:.2f}", *dist) : "unavailable";
      std::string delta = "n/a";
      if (tick > 0) {
        const double used = by_close ? cur_c : up ? cur_h : cur_l;
        const double over = up ? std::max(0.0, used - lvl) : std::max(0.0, lvl - used);
        delta = fmt::format("{}t", static_cast<long long>(std::nearbyint(over / tick)));
      }
      std::string cluster;
      // ATR 2 at 0.25 gives a window of 0.5; min_sep_ticks 8 at tick 0.1 would raise it to 0.8.
      // The count below includes the broken level itself, hence the test for more than one.
      double window = atr > 0 ? atr * cascade_mult : 0;
      if (tick > 0 && min_sep_ticks > 0) window = std::max(window, min_sep_ticks * tick);
      if (window > 0) {
        int n = 0;
        for (const LevelRecord& r : list)
          if (finite(r.price) && std::fabs(snap_to_tick(r.price, tick, bs.tick_scale) - lvl) <= window + tol_of(lvl)) ++n;
        if (n > 1) cluster = fmt::format(", cluster={}", n);
      }
      const std::string eps_src = eps_v.text();
      const std::string msg =
          fmt::format("{} [{}] ПРОБОЙ {} уровня {} (src={}, eps={}/{}, Δ={}, distATR={}{}).", up ? "📈" : "📉", symbol,
                      up ? "ВВЕРХ" : "ВНИЗ", ptxt(lvl), label, pct4(eps), eps_src, delta, dist_label, cluster);
      if (dbg || training_mode)
        QB_LOG_DEBUG(logger, "{}", msg);
      else
        QB_LOG_INFO(logger, "{}", msg);
      // The cooldown runs from the bar's time, so with one alert bar it is over at the next bar,
      // and a longer one can outlast the setup. It is set along with the last bar and the setup,
      // which the gates above read on the next call.
      _set_cooldown(symbol, alert_bars, tf, now_sec);
      _last_breakout_bar[symbol] = bar_ms;
      const std::string side = up ? "BUY" : "SELL";
      // The copy carries the snapped price and the label in place of the record's own, so the
      // setup agrees with the level that was tested.
      Json level = rec->to_json();
      level["price"] = lvl;
      level["src"] = label;
      Json setup = Json::object();
      setup.get_ref<Json::object_t&>().reserve(12);  // its keys and the ones the check adds
      setup["side"] = side;
      setup["level"] = std::move(level);
      setup["breakout_time"] = bar_ms;
      setup["breakout_bar_ts"] = bar_ms;
      setup["next_target_level"] = next ? Json(*next) : Json(nullptr);
      // The key repeats for the same symbol, side, price to eight decimals and bar second; the
      // timeframe isn't part of it.
      setup["signal_key"] = fmt::format("{}|{}|{:.8f}|{}", symbol, side, lvl, iso_utc(bar_ms));
      setup["breakout_msg"] = msg;
      setup["eps_src"] = eps_src;
      _active_setups[symbol] = std::move(setup);
      const double ttl_log = bs.ttl_log;
      QB_LOG_DEBUG(logger, "[SETUP_NEW] {}@{} side={} lvl={} eps={} src={} (src_eps={}) ttl={} bars", symbol, tf, side,
                   ptxt(lvl), pct4(eps), label, eps_src, static_cast<long long>(ttl_log));
      _last_retest_diag_reason[symbol] = "wait_started";
      return;
    }
  }
}

}  // namespace qb
