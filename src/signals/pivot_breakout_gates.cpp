// Impulse and quality gates: anti-chase, quality floor, pre-breakout exhaustion, breakout bar.
// Missing columns, values and conversion errors pass.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>

namespace qb {

using namespace pb_detail;

namespace {

bool fin(double v) { return std::isfinite(v); }

// Key, else an alternative key, else the default.
double num_or(const Json& node, const char* key, const char* alt, double fallback) {
  // A key set to null counts as absent, so the alternative gets its turn. Once the first key holds
  // a value, the alternative is not looked at.
  if (const Json* c = cfg_child(node, key); c && !c->is_null()) return num_setting(node, key, fallback);
  if (alt)
    if (const Json* c = cfg_child(node, alt); c && !c->is_null()) return num_setting(node, alt, fallback);
  return fallback;
}

// An empty string falls back just as a missing key does.
std::string text_or(const Json& node, const char* key, const std::string& fallback) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return fallback;
  auto s = json_to_string(*c);
  return s && !s->empty() ? *s : fallback;
}

}  // namespace

// Returns false when a strong move has just happened before the current bar. The rows are reduced
// to one per entry bar, then the window is tested for a run of one colour, for an impulse that is
// too recent, and for too small a pullback since that impulse. An override replaces the whole
// configuration for this call; the two are not merged. Each rejection goes through `fail`, which
// also counts it.
bool PivotBreakoutStrategy::_apply_impulse_filter(const FrameRows& df_slice, const std::string& side,
                                                  const std::string& /*symbol*/, const std::string& tf,
                                                  const Json* config_override) {
  const Json& cfg = config_override ? *config_override : *config;
  const Json* node = cfg_find(cfg, "advanced_settings.impulse_filter");
  if (!node || !node->is_object() || !bool_setting(*node, "enabled", false)) return true;
  if (df_slice.empty()) return true;
  const Json& n = *node;
  // The clamp comes before the cast because turning a negative double into an unsigned type is
  // undefined. Zero and negative settings both end up as 5.
  std::size_t lookback = static_cast<std::size_t>(std::max(0.0, num_or(n, "lookback_bars", "lookback_period", 5)));
  if (lookback == 0) lookback = 5;
  const double cooldown = num_or(n, "cooldown_bars", nullptr, 0);
  // An explicit 0 means 1.5 here, while 0 switches off the cooldown, volume, run and pullback
  // conditions.
  double min_atr = num_or(n, "impulse_score_min_atr", "atr_multiplier", 1.5);
  if (min_atr == 0) min_atr = 1.5;
  const double big = num_or(n, "big_candle_k_atr", nullptr, 0);
  const std::string atr_tf = text_or(n, "atr_tf", tf);
  const std::string rvol_tf = text_or(n, "rvol_tf", atr_tf);
  std::size_t rvol_period = static_cast<std::size_t>(std::max(0.0, num_or(n, "rvol_period", nullptr, 20)));
  if (rvol_period == 0) rvol_period = 20;
  const double min_rvol = num_or(n, "min_rvol", nullptr, 0);
  const double consec = num_or(n, "consec_same_color", nullptr, 0);
  // Whichever key supplies it, the value is used as the least share of the impulse body that must
  // have been given back.
  const double min_pullback = num_or(n, "min_pullback_frac", "max_pullback_pct", 0);

  // A bar takes at least one row, so too few rows already means too few bars. The same test is
  // repeated on the bars once they are known.
  if (df_slice.size() < lookback + 1) return true;
  // Entry bars: for an entry timeframe above 1m the rows are minutes repeating their bar's
  // values, so each bar is its last row; the window is the bars before the current one.
  const int64_t bar_ms = _tf_to_duration_ms(tf);
  const int64_t bar_rows = std::max<int64_t>(1, bar_ms / frame::MINUTE_MS);
  // Only the window and what its ATR and volume means look back over are read.
  const int64_t bin_rows = std::max<int64_t>(1, _tf_to_duration_ms(atr_tf) / frame::MINUTE_MS);
  // With 5-row bars, a lookback of 5, a volume period of 20 and the same ATR timeframe this is (5
  // + 1 + 20) * 5 + 2 * 5 = 140 rows.
  const std::size_t margin = (lookback + 1 + std::max<std::size_t>(rvol_period, 15)) * static_cast<std::size_t>(bar_rows) +
                             2 * static_cast<std::size_t>(std::max(bin_rows, bar_rows));
  const FrameRows rows = df_slice.tail(margin);

  // When the ATR columns can't be built, the columns already present in the rows are used. An ATR
  // that is missing there too makes the gate pass below.
  auto columns = [&](const std::string& t) {
    std::optional<TfColumns> c;
    try {
      c = _ensure_tf_columns_with_atr(rows, t);
    } catch (const std::exception&) {
      c.reset();
    }
    return c ? std::move(*c) : TfColumns::of(rows, _get_tf_suffix(t));
  };
  TfColumns price = columns(atr_tf);
  std::optional<TfColumns> vol_cols;
  if (text::to_lower(rvol_tf) != text::to_lower(atr_tf)) vol_cols = columns(rvol_tf);
  // Only a view: `price` and `vol_cols` must stay alive until the volumes are copied per bar.
  const std::span<const double> vol_rows = vol_cols ? vol_cols->volume : price.volume;
  if (price.atr.empty() || price.open.empty() || price.close.empty()) return true;

  std::vector<std::size_t> bar;  // the row of each entry bar, oldest first
  bar.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows of one entry bar share the same floored time, and each later row replaces the earlier
    // one. For 5-minute bars the rows 10:00 to 10:04 become one entry pointing at 10:04, and 10:05
    // opens the next.
    if (bar_ms > frame::MINUTE_MS && !bar.empty()) {
      const int64_t t0 = rows.time(bar.back()), t1 = rows.time(i);
      // Integer division rounds toward zero, so a negative time with a remainder needs one less to
      // land in the right bar.
      const auto floor_of = [&](int64_t t) { return t / bar_ms - (t % bar_ms < 0 ? 1 : 0); };
      if (floor_of(t0) == floor_of(t1)) {
        bar.back() = i;
        continue;
      }
    }
    bar.push_back(i);
  }
  // Twenty minute rows pass the first size test for a lookback of 5, yet make at most five
  // 5-minute bars where six are needed.
  if (bar.size() < lookback + 1) return true;
  std::vector<double> o(bar.size()), c(bar.size()), atr(bar.size()), vol;
  for (std::size_t k = 0; k < bar.size(); ++k)
    o[k] = price.open[bar[k]], c[k] = price.close[bar[k]], atr[k] = price.atr[bar[k]];
  if (!vol_rows.empty()) {
    vol.resize(bar.size());
    for (std::size_t k = 0; k < bar.size(); ++k) vol[k] = vol_rows[bar[k]];
  }

  // With 30 bars and a lookback of 5, `last` is 29 and the window is bars 24 to 28. The size test
  // above keeps `w0` from wrapping below zero.
  const std::size_t m = bar.size(), last = m - 1, w0 = last - lookback;
  auto fail = [&] {
    ++rejected_by_impulse;
    return false;
  };

  // The longest run anywhere in the window counts, not just one that reaches the newest bar. A
  // flat bar or one with a missing price breaks both runs. Only a run in the direction of the
  // trade rejects.
  if (consec > 0) {
    std::size_t up = 0, down = 0, best_up = 0, best_down = 0;
    for (std::size_t i = w0; i < last; ++i) {
      const bool u = c[i] > o[i], d = c[i] < o[i];
      up = u ? up + 1 : 0;
      down = d ? down + 1 : 0;
      best_up = std::max(best_up, up), best_down = std::max(best_down, down);
    }
    const auto run = static_cast<double>(side == "BUY" ? best_up : side == "SELL" ? best_down : 0);
    if ((side == "BUY" || side == "SELL") && run >= consec) return fail();
  }

  std::vector<char> enough(m, 1);
  const bool vol_cond = !vol.empty() && rvol_period > 1 && min_rvol > 0;
  if (vol_cond) {
    // A period of 20 needs at least 10 present volumes for a mean. The mean includes the bar being
    // judged.
    const std::size_t need = std::max<std::size_t>(2, rvol_period / 2);
    for (std::size_t i = w0; i < last; ++i) {
      double sum = 0;
      std::size_t cnt = 0;
      for (std::size_t j = i + 1 >= rvol_period ? i + 1 - rvol_period : 0; j <= i; ++j)
        if (!std::isnan(vol[j])) sum += vol[j], ++cnt;
      // Too few volumes, a zero mean or a missing own volume leaves the bar unable to count as an
      // impulse, so missing data leans toward passing.
      bool ok = false;
      if (cnt >= need) {
        const double mean = sum / static_cast<double>(cnt);
        if (mean != 0 && !std::isnan(vol[i])) ok = vol[i] / mean >= min_rvol;
      }
      enough[i] = ok;
    }
  }

  bool any_atr = false;
  for (std::size_t i = w0; i < last; ++i)
    if (fin(atr[i]) && atr[i] != 0) any_atr = true;
  if (!any_atr) return true;

  // Later hits overwrite earlier ones, so the newest impulse in the window is the one judged.
  std::optional<std::size_t> impulse;
  for (std::size_t i = w0; i < last; ++i) {
    const double a = atr[i];
    if (!fin(a) || a == 0) continue;
    const double k = std::fabs(c[i] - o[i]) / a;
    // The two limits are joined by "or", so `big` changes the outcome only when it is set below
    // `min_atr`. A body of 3 on an ATR of 2 gives 1.5 and just meets the default.
    const bool big_one = k >= min_atr || (big > 0 && k >= big);
    if (big_one && (!vol_cond || enough[i])) impulse = i;
  }
  if (!impulse) return true;
  // The bar right before the current one has age 0. With `last` 29 and the impulse at 27 the age
  // is 1, which a cooldown of 1 still rejects. A cooldown of lookback - 1 or more rejects whatever
  // impulse the window holds.
  const double age = static_cast<double>(last - 1 - *impulse);
  if (cooldown > 0 && age <= cooldown) return fail();
  if (min_pullback > 0) {
    const double body = std::fabs(c[*impulse] - o[*impulse]);
    if (body > 0) {
      const double dir = c[*impulse] > o[*impulse] ? 1.0 : -1.0;
      // Measured to the close of the newest window bar, not of the current bar. An up impulse from
      // 100 to 104 followed by a close of 103 gave back 1 of 4, or 0.25, and fails a minimum of
      // 0.3. A move further in the impulse's direction counts as 0.
      const double retrace = (c[*impulse] - c[last - 1]) * dir;
      const double frac = std::max(0.0, retrace) / body;
      if (frac < min_pullback - 1e-12) return fail();
    }
  }
  return true;
}

// Judges the last row only: ATR against a floor, then relative volume against two minimums. The
// thresholds passed in are defaults that `optimal_params_map` may override one by one before the
// check.
bool PivotBreakoutStrategy::_quality_floor_ok(const FrameRows& sl, const std::string& esuf, double atr_floor_abs,
                                              double atr_floor_pct, double min_rvol_m5, double min_rvol_h1,
                                              const std::optional<std::string>& symbol,
                                              const std::optional<std::string>& entry_tf) const {
  const Json* opm = cfg_child_obj(*config, "optimal_params_map");
  if (opm && !opm->empty()) {
    double thr[4] = {atr_floor_abs, atr_floor_pct, min_rvol_m5, min_rvol_h1};
    try {
      std::vector<std::string> keys;
      auto add = [&](const std::string& k) {
        // Keeps the keys unique and in order, because the first key that matches a timeframe node
        // wins.
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      };
      const std::string s = text::to_lower(esuf);
      if (entry_tf) {
        const std::string t = text::trim(*entry_tf);
        add(t), add(text::to_lower(t)), add(text::to_upper(t));
      } else {
        const bool letter_digits = s.size() >= 2 && std::string_view("mhdw").find(s[0]) != std::string_view::npos &&
                                   std::all_of(s.begin() + 1, s.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
        // Turns a suffix such as "m5" into "5m". Without an entry timeframe the keys tried are
        // then "5m", "m5" and "M5".
        add(letter_digits ? s.substr(1) + s[0] : s);
      }
      add(text::to_lower(esuf)), add(text::to_upper(esuf));
      // Order matters: later sources overwrite earlier ones, so the symbol's own card has the last
      // word. If the global card sets two thresholds and the symbol card only one of them, the
      // other global value stays.
      std::vector<std::string> sources = {"GLOBAL", "__GLOBAL__"};
      if (symbol) sources.push_back(text::to_upper(*symbol));
      static const char* names[4] = {"atr_floor_abs", "atr_floor_pct", "min_rvol_m5", "min_rvol_h1"};
      for (const std::string& src : sources) {
        const Json* card = cfg_child_obj(*opm, src);
        if (!card) continue;
        const Json* strat = cfg_child_obj(*card, "pivot_breakout");
        if (!strat) strat = cfg_child_obj(*card, "pb");
        if (!strat) continue;
        const Json* tfn = nullptr;
        for (const std::string& k : keys)
          if ((tfn = cfg_child_obj(*strat, k))) break;
        if (!tfn) continue;
        const Json* pn = cfg_child_obj(*tfn, "pb");
        const Json* qf = cfg_child_obj(pn ? *pn : *tfn, "quality_filters");
        if (!qf) continue;
        for (int i = 0; i < 4; ++i)
          if (auto v = number_at(*qf, names[i])) thr[i] = *v;
      }
      // The parameters are replaced together and only here, so an exception earlier in the block
      // leaves all four as they were passed in.
      atr_floor_abs = thr[0], atr_floor_pct = thr[1], min_rvol_m5 = thr[2], min_rvol_h1 = thr[3];
    } catch (const std::exception&) {
      QB_LOG_DEBUG(logger, "[QUALITY] Ошибка применения optimal_params_map для quality_filters; использую "
                           "базовые/частично обновлённые пороги.");
    }
  }
  if (sl.empty()) return true;
  const auto close = sl.col("close_" + esuf), atr = sl.col("atr_" + esuf);
  if (close.empty() || atr.empty()) return true;
  const double price = close.back(), a = atr.back();
  if (!fin(price) || !fin(a)) return true;
  // The relative floor is a fraction of price: 0.002 at a price of 50000 gives 100, which beats an
  // absolute floor of 80.
  const double floor = std::max(atr_floor_abs, atr_floor_pct * std::max(price, 0.0));
  if (a < floor - 1e-12) return false;
  // These two columns have fixed names and do not follow `esuf`. A minimum of zero or less turns
  // its check off.
  for (auto [min, name] : {std::pair{min_rvol_m5, "rvol_m5"}, std::pair{min_rvol_h1, "rvol_h1"}}) {
    if (!(min > 0)) continue;
    const auto rv = sl.col(name);
    if (!rv.empty() && fin(rv.back()) && rv.back() < min) return false;
  }
  return true;
}

// Looks for a move already spent before the breakout. Switching the filter off does not skip the
// check: it selects a simpler rule based on `mult`. The window is taken row by row, without
// grouping rows into bars.
bool PivotBreakoutStrategy::_pre_impulse_ok(const FrameRows& window, const std::string& esuf, double mult) const {
  if (window.empty()) return true;
  const auto atr = window.col("atr_" + esuf), o = window.col("open_" + esuf), c = window.col("close_" + esuf);
  if (atr.empty() || o.empty() || c.empty()) return true;
  try {
    const Json* node = cfg_find(*config, "advanced_settings.prebreak_exhaustion_filter");
    const Json& n = node && node->is_object() ? *node : empty_object();
    if (!bool_setting(n, "enabled", false)) {
      // The last row's ATR measures every body in the window. With an ATR of 2 and `mult` 1.5, one
      // body of 3 is enough to reject.
      const double a = atr.back();
      if (!fin(a) || a <= 0) return true;
      for (std::size_t i = 0; i < window.size(); ++i)
        if (std::fabs(c[i] - o[i]) >= a * mult) return false;
      return true;
    }
    const std::size_t lb = static_cast<std::size_t>(std::max<long long>(1, int_setting(n, "lookback_bars", 30)));
    const double same_min = num_setting(n, "same_color_min", 3);
    const double min_k = num_setting(n, "min_body_k_atr", 0.9);
    const double cum_k = num_setting(n, "cum_body_k_atr", 2.8);
    const std::size_t start = window.size() > lb ? window.size() - lb : 0;
    std::size_t len = 0;
    double sum = 0;
    int dir = 0;
    // A run must be both long enough and large enough. With the defaults, three bodies of 0.9 ATR
    // add up to 2.7 and pass, while 1.0, 0.9 and 1.0 reach 2.9 and reject.
    auto exhausted = [&] { return len > 0 && static_cast<double>(len) >= same_min && sum >= cum_k; };
    for (std::size_t i = start; i < window.size(); ++i) {
      const double body = std::fabs(c[i] - o[i]);
      const double k = atr[i] != 0 && fin(atr[i]) ? body / atr[i] : frame::NaN;
      const int d = c[i] > o[i] ? 1 : c[i] < o[i] ? -1 : 0;
      // A weak, flat or unmeasurable bar ends the run. The run is judged before it is cleared, so
      // quiet bars after it do not hide it.
      if (std::isnan(k) || k < min_k || d == 0) {
        if (exhausted()) return false;
        len = 0, sum = 0, dir = 0;
        continue;
      }
      if (len == 0 || d == dir) {
        len += 1, sum += k, dir = d;
        continue;
      }
      // A strong bar of the other colour closes the old run and is itself the first bar of the
      // next.
      if (exhausted()) return false;
      len = 1, sum = k, dir = d;
    }
    // A run that reaches the end of the window has no bar to close it, so it is judged here.
    return !exhausted();
  } catch (const std::exception&) {
    return true;
  }
}

// The reverse demand of `_pre_impulse_ok`: the breakout bar itself must be strong. Only the last
// row is read, and with the check disabled the body must still reach `mult` times the ATR.
bool PivotBreakoutStrategy::_bar_impulse_ok(const FrameRows& bar, const std::string& esuf, double mult) const {
  if (bar.empty()) return true;
  const auto ac = bar.col("atr_" + esuf), oc = bar.col("open_" + esuf), cc = bar.col("close_" + esuf);
  if (ac.empty() || oc.empty() || cc.empty()) return true;
  const double a = ac.back(), o = oc.back(), c = cc.back();
  if (std::isnan(o) || std::isnan(c)) return true;
  const double body = std::fabs(c - o);
  try {
    const Json* node = cfg_find(*config, "advanced_settings.breakout_impulse_check");
    const Json& n = node && node->is_object() ? *node : empty_object();
    if (!bool_setting(n, "enabled", false)) {
      if (!(a > 0)) return true;
      return body >= a * mult;
    }
    const auto hc = bar.col("high_" + esuf), lc = bar.col("low_" + esuf);
    // Without a high or low the body's own ends stand in, so that side has no wick.
    const double h = !hc.empty() && !std::isnan(hc.back()) ? hc.back() : std::max(o, c);
    const double l = !lc.empty() && !std::isnan(lc.back()) ? lc.back() : std::min(o, c);
    const double range = std::max(h - l, 0.0);
    if (!(range > 0)) return true;
    // For open 100, close 103, high 104 and low 100 the body share is 0.75 and the larger wick
    // 0.25, so both default limits are met. An ATR of 2 then gives 1.5, above the default 1.2.
    if (body / range < num_setting(n, "min_body_to_range", 0.6)) return false;
    const double wick = std::max(std::max(h - std::max(o, c), 0.0), std::max(std::min(o, c) - l, 0.0)) / range;
    if (wick > num_setting(n, "max_wick_frac", 0.35)) return false;
    if (a > 0 && body / a < num_setting(n, "breakout_atr_multiplier", 1.2)) return false;
    // The setting is used directly as the column suffix, only lowercased; a suffix with no such
    // column skips the volume test.
    const std::string rvol_tf = text::to_lower(text_or(n, "rvol_tf", esuf));
    const auto rv = bar.col("rvol_" + rvol_tf);
    if (!rv.empty() && fin(rv.back()) && rv.back() < num_setting(n, "min_rvol", 1.5)) return false;
    return true;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace qb
