// Retest confirmation of a waiting breakout setup on the last entry bar.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <optional>

namespace qb {

using namespace pb_detail;

namespace {

// A missing key, a non-number or a non-finite value gives the fallback, but an explicit null
// counts as 0. A null can therefore switch a limit off where a missing key would keep the default.
double rt_num(const Json& node, const char* key, double fallback) {
  const Json* c = cfg_child(node, key);
  if (!c) return fallback;
  if (c->is_null()) return 0;
  auto v = number(*c);
  return v && std::isfinite(*v) ? *v : fallback;
}

// Gives a reference into `node`, or to the shared empty object when the child is absent, so
// lookups can be chained without null checks. The result must not outlive `node`.
const Json& rt_obj(const Json& node, const char* key) {
  const Json* c = cfg_child_obj(node, key);
  return c ? *c : empty_object();
}

// What the retest check reads of the configuration for a branch and entry timeframe.
struct RetestSettings {
  double base = 0, abs_min = 0, within = 0, max_dev = 0;
  bool by_close = false, need_impulse = true;
  std::string col_open, col_high, col_low, col_close, col_atr, col_volume;  // suffixed names
  bool ae_on = false;
  double k_atr = 0, min_pct = 0, max_pct = 0;
  bool guard_on = false;
  double guard_cap = 0, guard_wick = 0, guard_rv_cap = 0;
  long long guard_period = 0;
  // Positions of the six columns, suffixed else plain (the names above do not change).
  mutable ColumnSlots<6> slots;
};

// Resolves every fallback between keys once, so the check itself works on plain numbers. For the
// limits and caps 0 means off, which is why most defaults are 0.
RetestSettings read_retest_settings(const Json& br, const Json& cfg, const std::string& tf_str) {
  RetestSettings st;
  const Json& el = rt_obj(br, "entry_logic");
  const Json& rt = rt_obj(br, "retest");
  // The branch's advanced settings replace the global ones as a whole when they are not empty. The
  // two are not merged key by key.
  const Json& adv = cfg_child_obj(br, "advanced_settings") && !br["advanced_settings"].empty() ? br["advanced_settings"]
                                                                                            : rt_obj(cfg, "advanced_settings");
  // The presence of the retest key decides, not its value: a retest epsilon of null or 0 stays 0
  // and does not fall back to the breakout epsilon.
  const double base = cfg_child(el, "retest_epsilon_pct") ? rt_num(el, "retest_epsilon_pct", 0) : rt_num(el, "breakout_epsilon_pct", 0);
  st.base = base;
  // A fraction of the level price, as in the breakout scan and the epsilon gate.
  st.abs_min = rt_num(el, "epsilon_abs_min", 0);
  st.by_close = bool_setting(el, "retest_confirm_by_close", false);
  st.within = cfg_child(rt, "within_bars") ? rt_num(rt, "within_bars", 0) : rt_num(el, "retest_timeout_bars", 0);
  st.max_dev = rt_num(rt, "max_deviation_atr", 0);
  st.need_impulse = bool_setting(rt, "need_impulse_after", true);
  const std::string suf = _get_tf_suffix(tf_str);
  st.col_open = "open_" + suf, st.col_high = "high_" + suf, st.col_low = "low_" + suf;
  st.col_close = "close_" + suf, st.col_atr = "atr_" + suf, st.col_volume = "volume_" + suf;

  // Band fraction.
  const Json& ae = rt_obj(adv, "adaptive_epsilon");
  const Json& ae_tf = rt_obj(rt_obj(ae, "per_tf_overrides"), text::to_lower(tf_str).c_str());
  // Each key is looked up on its own, first under the timeframe's override and then in the general
  // node, so an override may hold just one of them.
  auto ae_num = [&](const char* k, double d) { return cfg_child(ae_tf, k) ? rt_num(ae_tf, k, d) : rt_num(ae, k, d); };
  st.ae_on = cfg_child(ae_tf, "enabled") ? bool_setting(ae_tf, "enabled", false) : bool_setting(ae, "enabled", false);
  st.k_atr = ae_num("k_atr", 0);
  // Without explicit bounds the adaptive band lies between one and two times the base: a base of
  // 0.002 gives 0.002 to 0.004.
  st.min_pct = ae_num("min_pct", base), st.max_pct = ae_num("max_pct", 2 * base);
  // Swapped bounds are put in order only when both are positive, because a bound of 0 means that
  // side is not clamped.
  if (st.min_pct > 0 && st.max_pct > 0 && st.min_pct > st.max_pct) std::swap(st.min_pct, st.max_pct);

  // Impulse guard after the retest.
  Json g = rt_obj(adv, "retest_impulse_guard");
  // With no guard node of its own, the retest borrows the breakout impulse check. `g` is a copy,
  // so filling in the multiplier below leaves the configuration unchanged.
  if (g.empty()) {
    g = rt_obj(adv, "breakout_impulse_check");
    if (!cfg_child(g, "retest_atr_max_multiplier") && cfg_child(g, "breakout_atr_multiplier"))
      g["retest_atr_max_multiplier"] = g["breakout_atr_multiplier"];
  }
  st.guard_on = bool_setting(g, "enabled", false);
  st.guard_cap = rt_num(g, "retest_atr_max_multiplier", 0);
  st.guard_wick = cfg_child(g, "retest_max_wick_frac") ? rt_num(g, "retest_max_wick_frac", 0) : rt_num(g, "max_wick_frac", 0);
  st.guard_rv_cap = rt_num(g, "retest_max_rvol", 0);
  st.guard_period = static_cast<long long>(rt_num(g, "rvol_period", 0));
  return st;
}

// `s` in upper case: `s` itself when it already is, else `buf` made from it.
const std::string& rt_upper(const std::string& s, std::string& buf) {
  // The first lower-case ASCII letter triggers the conversion. The result may refer to `s` or to
  // `buf`, so both must live as long as it is used.
  for (char ch : s)
    if (ch >= 'a' && ch <= 'z') return buf = text::to_upper(s);
  return s;
}

}  // namespace

// Tests the last row against the symbol's waiting setup, in the order timeout, touch and
// confirmation, depth, impulse guard. It returns a candidate object when all pass and null
// otherwise. Most refusals leave a reason in `_last_retest_diag_reason`; only the timeout removes
// the setup, so after any other refusal a later bar can try again.
Json PivotBreakoutStrategy::_check_for_retests(const FrameRows& df, const std::string& symbol,
                                               const std::string& tf_str, const Json* config_override) {
  if (!df.frame || df.size() < 2) return nullptr;
  auto sit = _active_setups.find(symbol);
  if (sit == _active_setups.end()) return nullptr;
  const Json& cfg = config_override && config_override->is_object() && !config_override->empty() ? *config_override : *config;
  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  // The settings; under a frozen configuration read once per symbol and timeframe.
  // Read for this call only without a frozen configuration (by pointer: an empty optional of it
  // would still be cleared whole on every call).
  std::unique_ptr<RetestSettings> st_own;
  // The stored settings are used only when `cfg` is the very object that was frozen, compared by
  // address. An override at another address is read anew, so its values don't mix with the stored
  // ones.
  const RetestSettings& st =
      frozen && frozen->cfg == &cfg
          ? frozen->read<RetestSettings>({"retest", symbol, tf_str},
                                         [&] {
                                           return read_retest_settings(
                                               _resolve_active_pivot_breakout_branch(tf_str, &cfg, symbol), cfg, tf_str);
                                         })
          : *(st_own = std::make_unique<RetestSettings>(
                  read_retest_settings(_resolve_active_pivot_breakout_branch(tf_str, &cfg, symbol), cfg, tf_str)));
  const double base = st.base, abs_min = st.abs_min, within = st.within, max_dev = st.max_dev;
  const bool by_close = st.by_close, need_impulse = st.need_impulse;

  // Columns: suffixed, else plain (an empty range reads as a missing column either way).
  const auto& pos = suffixed_else_plain(st.slots, *df.frame,
                                        {&st.col_open, &st.col_high, &st.col_low, &st.col_close, &st.col_atr, &st.col_volume},
                                        {"open", "high", "low", "close", "atr", "volume"});
  const auto o = df.col_at(pos[0]), h = df.col_at(pos[1]), l = df.col_at(pos[2]), c = df.col_at(pos[3]),
             a = df.col_at(pos[4]), v = df.col_at(pos[5]);
  {
    // Only the four prices are required. ATR and volume may be missing, and the steps that need
    // them are then skipped.
    std::vector<std::string> miss;
    if (o.empty()) miss.push_back("open");
    if (h.empty()) miss.push_back("high");
    if (l.empty()) miss.push_back("low");
    if (c.empty()) miss.push_back("close");
    if (!miss.empty()) {
      _log_skip_throttled(symbol, fmt::format("retest_cols_missing({})", fmt::join(miss, ",")));
      return nullptr;
    }
  }
  const std::size_t last = df.size() - 1;
  const double O = o[last], H = h[last], L = l[last], C = c[last];
  if (!finite(O) || !finite(H) || !finite(L) || !finite(C)) return nullptr;
  const Json& setup = sit->second;  // not used once the setup is erased
  std::string side_buf;
  const Json* side_j = cfg_child(setup, "side");
  const std::string side = side_j && side_j->is_string() ? rt_upper(side_j->get_ref<const std::string&>(), side_buf)
                                                        : text::to_upper(setup.value("side", std::string()));
  // The level may be an object with a `price` or a bare number. If neither gives a finite value,
  // the last close stands in for it.
  double lvl = C;
  if (const Json* lv = cfg_child(setup, "level"))
    if (auto p = lv->is_object() ? number_at(*lv, "price") : number(*lv); p && finite(*p)) lvl = *p;

  std::optional<int64_t> bt;
  // The first key that reads as a number wins, so `breakout_bar_ts` matters only without a usable
  // `breakout_time`.
  for (const char* k : {"breakout_time", "breakout_bar_ts"})
    if (auto x = number_at(setup, k)) {
      bt = static_cast<int64_t>(*x);
      break;
    }
  std::string up_buf;
  const std::string& up_sym = rt_upper(symbol, up_buf);
  // A setup without a breakout time, or a limit of 0, never times out here.
  if (bt && within > 0) {
    // Rows after the breakout, counted back from the newest (the rows are in time order).
    std::size_t since = 0;
    // The count stops at the first row not later than the breakout. With a limit of 3, three later
    // rows still pass and the fourth expires the setup.
    for (std::size_t i = df.size(); i-- > 0 && df.time(i) > *bt;) ++since;
    if (static_cast<double>(since) > within) {
      _last_retest_diag_reason[up_sym] = "timeout";
      // This ends the life of what `setup` refers to, so the function must return without touching
      // it again.
      _active_setups.erase(symbol);
      return nullptr;
    }
  }

  // Band fraction.
  const double atr = !a.empty() && finite(a[last]) && a[last] > 0 ? a[last] : 0;
  double frac = base;
  bool src_atr = false;  // the band from the ATR (its text is made for the debug lines only)
  const bool ae_on = st.ae_on;
  const double k_atr = st.k_atr, min_pct = st.min_pct, max_pct = st.max_pct;
  if (ae_on && k_atr > 0 && atr > 0 && lvl != 0) {
    // The ATR is turned into a fraction of the level: with k 0.5, ATR 2 and level 100 it is 0.01,
    // which an upper bound of 0.004 cuts to 0.004.
    double e = k_atr * atr / std::fabs(lvl);
    if (max_pct > 0) e = std::min(e, max_pct);
    if (min_pct > 0) e = std::max(e, min_pct);
    if (e > 0) frac = e, src_atr = true;
  }
  // The absolute floor comes after the clamping, so it can lift the band above `max_pct`.
  if (abs_min > 0) frac = std::max(frac, abs_min);
  // A level of 100 with a fraction of 0.004 gives a band from 99.6 to 100.4. A BUY tests only the
  // upper edge and a SELL only the lower one.
  const double hi_band = frac > 0 ? lvl * (1 + frac) : lvl, lo_band = frac > 0 ? lvl * (1 - frac) : lvl;

  bool touched, confirmed;
  if (side == "BUY") {
    // The low has to come back down to the upper edge. There is no lower limit here; how far the
    // bar went through the level is judged later by `max_dev`.
    touched = L <= hi_band;
    // By close, the bar must finish at or above the level. Otherwise it is enough that any part of
    // it reached the level.
    confirmed = by_close ? C >= lvl : (std::max(O, C) >= lvl || H >= lvl);
  } else if (side == "SELL") {
    touched = H >= lo_band;
    confirmed = by_close ? C <= lvl : (std::min(O, C) <= lvl || L <= lvl);
  } else {
    return nullptr;
  }
  const bool hit = touched && confirmed;
  auto src = [&] { return src_atr ? "atr(k=" + short_decimal(k_atr) + ")" : std::string("base"); };
  if (logger->should_log(spdlog::level::debug))
    QB_LOG_DEBUG(logger,
               "[RETEST_EVAL] {}@{} side={} lvl={:.6f} eps={} src={} band=[{:.6f},{:.6f}] confirm_by_close={} -> {} | "
               "o={:.6f} h={:.6f} l={:.6f} c={:.6f}",
               symbol, tf_str, side, lvl, fmt::format("{:.4f}%", frac * 100), src(), lo_band, hi_band,
               by_close ? "True" : "False", hit ? "HIT" : "MISS", O, H, L, C);
  if (!hit) {
    // This reason covers both a bar that never touched the band and one that touched it without
    // confirming.
    _last_retest_diag_reason[up_sym] = "close_reject";
    return nullptr;
  }
  if (max_dev > 0 && atr > 0) {
    // Depth beyond the level in ATRs, 0 if the bar stayed on its own side. For a BUY at level 100
    // with low 98.5 and ATR 1 it is 1.5, which a limit of 1.2 rejects.
    const double dev = std::max(0.0, side == "BUY" ? lvl - L : H - lvl) / atr;
    if (dev > max_dev) {
      QB_LOG_DEBUG(logger, "[RETEST_DEV_BLOCK] {}@{} side={} devATR={:.3f} > {:.3f}", symbol, tf_str, side, dev, max_dev);
      _last_retest_diag_reason[up_sym] = "deviation_reject";
      return nullptr;
    }
  }
  if (need_impulse) {
    if (st.guard_on) {
      const double cap = st.guard_cap, wick = st.guard_wick, rv_cap = st.guard_rv_cap;
      const long long period = st.guard_period;
      const double body = std::fabs(C - O), range = H - L;
      bool blocked = false;
      // The three tests form one chain: wicks are looked at only if the body passes, and relative
      // volume only if both pass, so at most one block is logged.
      if (cap > 0 && atr > 0 && body >= cap * atr) {
        QB_LOG_DEBUG(logger, "[RETEST_IMPULSE_BLOCK] {}@{} body={:.6f} >= {}xATR", symbol, tf_str, body, cap);
        blocked = true;
      } else if (wick > 0 && range > 0 &&
                 std::max(std::max(0.0, H - std::max(O, C)), std::max(0.0, std::min(O, C) - L)) / range > wick) {
        // The longer wick is measured against the whole range: open 100, close 101, high 104 and
        // low 99.5 give 3 / 4.5, about 0.67.
        QB_LOG_DEBUG(logger, "[RETEST_WICK_BLOCK] {}@{} wick_frac>{}", symbol, tf_str, wick);
        blocked = true;
      } else if (rv_cap > 0 && period >= 2 && !v.empty() && df.size() >= static_cast<std::size_t>(period) + 1) {
        double sum = 0;
        // Averages the `period` rows before the last one, leaving out the last so that it does not
        // dilute its own comparison. The size check above keeps the start index from wrapping
        // below zero.
        for (std::size_t i = last - static_cast<std::size_t>(period); i < last; ++i) sum += v[i];
        const double mean = sum / static_cast<double>(period);
        // A NaN volume in the window makes the mean non-finite, and the bar is then not blocked.
        if (mean > 0 && finite(mean) && v[last] / mean > rv_cap) {
          QB_LOG_DEBUG(logger, "[RETEST_RVOL_BLOCK] {}@{} rvol={:.3f} > {}", symbol, tf_str, v[last] / mean, rv_cap);
          blocked = true;
        }
      }
      if (blocked) {
        _last_retest_diag_reason[up_sym] = "impulse_reject";
        return nullptr;
      }
    }
  }
  // The setup stays in `_active_setups` after acceptance; this function does not consume it.
  _last_retest_diag_reason[up_sym] = "accepted";
  Json cand = Json::object();
  cand.get_ref<Json::object_t&>().reserve(8);  // its keys and the stop's two
  cand["symbol"] = symbol;
  cand["side"] = side;
  cand["price"] = C;
  // The level, not the close, is passed on; `_calculate_smart_stop_loss` uses it as the stop when
  // it cannot or may not compute one.
  cand["pivot_level_for_sl"] = lvl;
  // `setup` is const, so indexing a missing key would be invalid; the key is tested first and null
  // is stored in its place.
  cand["next_target_level"] = setup.contains("next_target_level") ? setup["next_target_level"] : Json(nullptr);
  cand["retest_time"] = df.time(last);
  if (training_mode)
    QB_LOG_DEBUG(logger, "[TRAIN_RAW] retest_candidate {}@{} side={} price={:.6f} lvl={:.6f} eps={:.4f} src={}", symbol,
                 tf_str, side, C, lvl, frac, src());
  else if (ml_manager)
    _log_ml_preview(symbol, tf_str, side, cfg);
  return cand;
}

}  // namespace qb
