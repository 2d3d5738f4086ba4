// Smart stop-loss of an entry candidate: beyond the nearest confirmed order block on the stop
// timeframe, else beyond the n-th latest swing, with an ATR buffer; then the minimum distance,
// the side check and the maximum distance.
#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <vector>

namespace qb {

using namespace pb_detail;

namespace {

struct StopBar {
  double open, high, low, close;
};

// A value that is not a string reads as empty, which the callers treat like a missing one and pass
// on to their next fallback.
std::string ss_text(const Json& node, std::string_view key) {
  const Json* c = cfg_child(node, key);
  return c && c->is_string() ? c->get<std::string>() : std::string();
}

// A value of a regime or override node: ignored when missing or not a number.
std::optional<double> soft_num(const Json& node, std::string_view key) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return std::nullopt;
  auto v = number(*c);
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// Mean of the true ranges of bars max(1, j - len + 1) .. j; 0 for bar 0 or len <= 1.
double tr_mean(const std::vector<StopBar>& b, std::size_t j, long long len) {
  // The first bar has no previous close, so it has no true range.
  if (j == 0 || len <= 1) return 0;
  // For j = 5 and len = 3 the mean covers bars 3 to 5. For j = 2 and len = 14 it covers bars 1 and
  // 2 and divides by 2. The signed comparison avoids wrapping when len exceeds j.
  const std::size_t lo = static_cast<long long>(j) - len + 1 > 1 ? j + 1 - static_cast<std::size_t>(len) : 1;
  double sum = 0;
  for (std::size_t k = lo; k <= j; ++k) {
    const double pc = b[k - 1].close;
    sum += std::max({b[k].high - b[k].low, std::fabs(b[k].high - pc), std::fabs(b[k].low - pc)});
  }
  return sum / static_cast<double>(j - lo + 1);
}

}  // namespace

// The map entry for the entry timeframe is tried in lower and then upper case, followed by
// `stop_tf`, `atr_timeframe` and finally 15m. An empty text counts as not set at each step.
std::string PivotBreakoutStrategy::_smart_stop_tf(const Json& ss, const std::string& entry_tf) {
  std::string stop_tf;
  if (const Json* m = cfg_child_obj(ss, "stop_tf_map"))
    for (const std::string& k : {text::to_lower(entry_tf), text::to_upper(entry_tf)})
      if (stop_tf = ss_text(*m, k); !stop_tf.empty()) break;
  if (stop_tf.empty()) stop_tf = ss_text(ss, "stop_tf");
  if (stop_tf.empty()) stop_tf = ss_text(ss, "atr_timeframe");
  return stop_tf.empty() ? "15m" : stop_tf;
}

// Writes `stop_loss_price` and `sl_reason` into `cand` on every return path. The reason text grows
// with each adjustment, so it shows which rules shaped the final price.
void PivotBreakoutStrategy::_calculate_smart_stop_loss(const FrameRows& frame, Json& cand, const std::string& entry_tf,
                                                       const Json& cfg_in) {
  const Json& cfg = cfg_in.is_object() ? cfg_in : *config;
  auto cand_num = [&](const char* k) -> std::optional<double> {
    const Json* c = cfg_child(cand, k);
    if (!c || c->is_null()) return std::nullopt;
    auto v = number(*c);
    return v && std::isfinite(*v) ? v : std::nullopt;
  };
  const std::optional<double> price = cand_num("price");
  // The pivot falls back to the entry price and then to 0.
  const double pivot = cand_num("pivot_level_for_sl").value_or(price.value_or(0));
  const Json& ss = [&]() -> const Json& {
    const Json* adv = cfg_child_obj(cfg, "advanced_settings");
    const Json* s = adv ? cfg_child_obj(*adv, "smart_stop_loss") : nullptr;
    return s ? *s : empty_object();
  }();
  auto pivot_exit = [&](std::string reason) {
    // The pivot is stored as it is, without tick rounding, buffer or distance checks.
    cand["stop_loss_price"] = pivot;
    cand["sl_reason"] = std::move(reason);
  };
  if (!bool_setting(ss, "enabled", false)) return pivot_exit("Pivot Level");
  const std::string stop_tf = _smart_stop_tf(ss, entry_tf);
  const std::string suf = _get_tf_suffix(stop_tf);
  // The close column is not required; bars without it get a substitute close further down.
  for (const char* c : {"atr_", "high_", "low_", "open_"})
    if (!frame.has(c + suf)) return pivot_exit("Pivot Level (Missing ATR/OHL @ " + stop_tf + ")");
  const auto o = frame.col("open_" + suf), h = frame.col("high_" + suf), l = frame.col("low_" + suf),
             a = frame.col("atr_" + suf), cl = frame.col("close_" + suf);
  // Only the newest row's ATR is used, and it scales the buffer, the minimum distance and the cap
  // alike.
  const double atr = a.empty() ? frame::NaN : a.back();
  if (!(atr > 0) || !std::isfinite(atr)) return pivot_exit("Pivot Level (ATR Fallback @ " + stop_tf + ")");

  std::string symbol = ss_text(cand, "symbol");
  if (symbol.empty()) symbol = ss_text(cfg, "symbol");
  std::string side = text::to_upper(ss_text(cand, "side"));
  // An empty side counts as BUY, while any other text than BUY takes the sell branches.
  if (side.empty()) side = "BUY";
  const bool buy = side == "BUY";
  double tick = symbol_tick_size(cfg, symbol, true);
  if (!(tick > 0)) tick = 0.0001;
  // Rounds away from the entry, down for a buy and up for a sell, so that rounding does not bring
  // a stop on the proper side closer.
  auto round_stop = [&](double v) { return adjust_price(v, tick, buy ? "floor" : "ceil"); };

  // Parameters; a value that does not convert raises (regime and override values are skipped).
  long long lookback = int_setting(ss, "lookback_period", 12);
  const double offset_k = num_setting(ss, "atr_offset_multiplier", 0.25);
  double buffer_k = num_setting(ss, "atr_buffer_k", offset_k);
  const bool prefer_ob = bool_setting(ss, "prefer_ob_zone", true);
  const bool ob_wicks = bool_setting(ss, "ob_use_wicks", false);
  const double ob_body = num_setting(ss, "ob_min_body_ratio", 0.35);
  const double ob_disp_atr = num_setting(ss, "ob_min_displacement_atr", 0.5);
  const double ob_disp_pct = num_setting(ss, "ob_min_displacement_pct", 0.002);
  const long long ob_confirm = int_setting(ss, "ob_confirm_bars", 1);
  long long swing_l = int_setting(ss, "swing_left", 2), swing_r = int_setting(ss, "swing_right", 2);
  long long nth = std::max<long long>(1, int_setting(ss, "nth_swing", 2));
  double min_dist_pct = num_setting(ss, "min_dist_pct", 0), k_atr = num_setting(ss, "k_atr", 0);
  const long long atr_len = int_setting(ss, "atr_len", 14);
  const double cl_eps = num_setting(ss, "cluster_eps_pct", 0), cl_k = num_setting(ss, "cluster_k_atr", 0);

  double ref = cl.empty() || !std::isfinite(cl.back()) ? (h.back() + l.back()) / 2 : cl.back();
  if (const Json* va = cfg_child_obj(ss, "volatility_adaptive"); va && bool_setting(*va, "enabled", false) && ref > 0) {
    // ATR relative to price selects the regime: ATR 0.5 at price 100 is 0.005, which lies between
    // the default limits 0.003 and 0.012 and so is "mid".
    const double frac = atr / std::fabs(ref);
    const char* regime = frac <= num_setting(*va, "low_atr_pct", 0.003)    ? "low"
                         : frac >= num_setting(*va, "high_atr_pct", 0.012) ? "high"
                                                                            : "mid";
    if (const Json* rn = cfg_child_obj(*va, regime)) {
      // A regime can only raise `nth`, reaching for an older swing, whereas its other values
      // replace the general ones.
      if (auto v = soft_num(*rn, "nth_swing")) nth = std::max<long long>({nth, static_cast<long long>(*v), 1});
      if (auto v = soft_num(*rn, "atr_buffer_k")) buffer_k = *v;
      if (auto v = soft_num(*rn, "min_dist_pct")) min_dist_pct = *v;
      if (auto v = soft_num(*rn, "k_atr")) k_atr = *v;
    }
  }
  // Symbol overrides come after the regime and so win over it. Here `nth_swing` may also be
  // lowered, but not below 1.
  if (const Json* ov = cfg_child_obj(ss, "overrides")) {
    const Json* n = nullptr;
    // The symbol is tried as written, then in upper and in lower case; the first node found is
    // used alone.
    for (const std::string& k : {symbol, text::to_upper(symbol), text::to_lower(symbol)})
      if ((n = cfg_child_obj(*ov, k))) break;
    if (n) {
      if (auto v = soft_num(*n, "nth_swing")) nth = std::max<long long>(1, static_cast<long long>(*v));
      if (auto v = soft_num(*n, "atr_buffer_k")) buffer_k = *v;
      if (auto v = soft_num(*n, "min_dist_pct")) min_dist_pct = *v;
      if (auto v = soft_num(*n, "k_atr")) k_atr = *v;
      if (auto v = soft_num(*n, "swing_left")) swing_l = static_cast<long long>(*v);
      if (auto v = soft_num(*n, "swing_right")) swing_r = static_cast<long long>(*v);
      if (auto v = soft_num(*n, "lookback_period")) lookback = static_cast<long long>(*v);
    }
  }
  const double buffer = std::isfinite(buffer_k) ? buffer_k : offset_k;

  // Stop-timeframe bars: one per run of rows with the same stop-timeframe open, plus the last
  // present row again when its bar spans more rows. Each bar is read at its last row: on the
  // live frame every row of a bar carries the whole bar, on the history frame only the last one
  // does, so both give the same bars. Read backwards only as far as the window needs.
  const long long want = std::max({lookback, swing_l + swing_r + 2, nth + 2, 3LL});
  const std::size_t n_rows = frame.size();
  // Present: the prices are positive (a signal frame fills a bar it has not seen yet with zeros)
  // and the ATR is known.
  auto present = [&](std::size_t i) { return o[i] > 0 && h[i] > 0 && l[i] > 0 && !std::isnan(a[i]); };
  std::vector<std::size_t> rows;  // newest first
  std::optional<std::size_t> last_present, next_present;
  bool again = false;
  // For rows with opens 10, 10, 11, 11 the walk takes row 3, sees in row 2 that the newest bar
  // spans more rows, and takes row 1 where the open changes. After reversing and repeating the
  // last row the list is 1, 3, 3.
  for (std::size_t i = n_rows; i-- > 0 && static_cast<long long>(rows.size()) < want;) {
    if (!present(i)) continue;
    if (!next_present) {
      last_present = i;
      rows.push_back(i);
    } else {
      // True only while looking at the second newest present row, the one place where it shows
      // whether the newest bar has an earlier row.
      if (*next_present == *last_present && o[i] == o[*last_present]) again = true;
      if (o[i] != o[*next_present]) rows.push_back(i);
    }
    next_present = i;
  }
  std::reverse(rows.begin(), rows.end());
  if (again) rows.push_back(*last_present);
  if (!last_present) {  // nothing usable: the last rows of the frame
    const auto k = static_cast<std::size_t>(std::max({lookback * 10, swing_l + swing_r + 2, 0LL}));
    for (std::size_t i = n_rows > k ? n_rows - k : 0; i < n_rows; ++i) rows.push_back(i);
  }
  // The repeated row or the fallback may exceed the window, so the oldest rows are dropped.
  if (static_cast<long long>(rows.size()) > want) rows.erase(rows.begin(), rows.end() - want);
  std::vector<StopBar> bars;
  bars.reserve(rows.size());
  // Without closes a buy takes the high and a sell the low. No bar then looks counter-trend, so
  // the order-block search finds nothing and the swings decide.
  for (std::size_t i : rows) bars.push_back({o[i], h[i], l[i], cl.empty() ? (buy ? h[i] : l[i]) : cl[i]});
  const std::size_t n = bars.size();
  std::string tf_up = text::to_upper(stop_tf);

  // Lowest low for a buy, highest high for a sell, over all bars; NaN when there are none.
  auto extreme = [&] {
    double v = buy ? bars.empty() ? frame::NaN : bars[0].low : bars.empty() ? frame::NaN : bars[0].high;
    for (const StopBar& b : bars) v = buy ? std::min(v, b.low) : std::max(v, b.high);
    return v;
  };
  // Puts the stop past a price by the ATR buffer: for a buy, base 99 with ATR 2 and buffer 0.25
  // gives 98.5 before rounding.
  auto beyond = [&](double base) { return round_stop(buy ? base - buffer * atr : base + buffer * atr); };
  // Too few bars for a search, so the window's extreme is used and the function returns before the
  // minimum distance, side and maximum distance steps.
  if (n < 3) {
    cand["stop_loss_price"] = beyond(extreme());
    cand["sl_reason"] = "Smart SL (ATR " + tf_up + " / short-window)";
    return;
  }

  double entry = price.value_or(0);
  if (entry == 0) entry = std::isfinite(bars.back().close) ? bars.back().close : 0;
  // The largest of three floors applies, and negative factors count as 0. Entry 100 at 0.003, ATR
  // 0.5 at 1 and a tick of 0.01 give max(0.3, 0.5, 0.02) = 0.5.
  double min_dist = std::max({std::fabs(entry) * std::max(min_dist_pct, 0.0), atr * std::max(k_atr, 0.0), 2 * tick});
  if (!(min_dist > 0) || !std::isfinite(min_dist)) min_dist = 2 * tick;
  // Far enough: a finite distance of at least the minimum (a hair of a tick for float noise).
  auto far_enough = [&](double c) {
    const double d = std::fabs(entry - c);
    return std::isfinite(d) && d >= min_dist - 1e-9 * tick;
  };

  // Order-block candidate: the newest counter-trend bar confirmed by the bars after it.
  std::optional<double> ob_cand;
  if (prefer_ob) {
    const long long lo = std::max<long long>(0, static_cast<long long>(n) - 1 - lookback);
    // Starts at the last bar but one, since a block needs a following bar to confirm it, and runs
    // from new to old.
    for (long long ii = static_cast<long long>(n) - 2; ii >= lo; --ii) {
      const auto i = static_cast<std::size_t>(ii);
      const StopBar& b = bars[i];
      if (buy ? !(b.close < b.open) : !(b.close > b.open)) continue;
      // The tiny floor on the range avoids dividing by zero on a flat bar.
      if (std::fabs(b.close - b.open) / std::max(b.high - b.low, 1e-12) < ob_body) continue;
      const double edge = buy ? b.high : b.low;
      // The very next bar must close beyond the block's far side, above its high for a buy or
      // below its low for a sell.
      const double disp = buy ? bars[i + 1].close - b.high : b.low - bars[i + 1].close;
      if (!(disp > 0)) continue;
      const double tm = tr_mean(bars, i + 1, atr_len);
      // Either measure is enough. A close 0.3 above a high of 100 is 0.003 of the price and passes
      // the default 0.002 even when it is small against the mean true range.
      const bool large = (tm > 0 && disp / tm >= ob_disp_atr) || disp / edge >= ob_disp_pct;
      // The next bar already counts as one confirmation. Further closes must follow without a gap:
      // with `ob_confirm` 3, the first bar that fails ends the count and rejects the block.
      long long conf = 1;
      for (std::size_t k = i + 2; k < n && conf < ob_confirm; ++k) {
        if (buy ? bars[k].close > b.high : bars[k].close < b.low) ++conf;
        else break;
      }
      if (!large || conf < ob_confirm) continue;
      const double zlo = ob_wicks ? b.low : std::min(b.open, b.close);
      const double zhi = ob_wicks ? b.high : std::max(b.open, b.close);
      ob_cand = beyond(buy ? zlo : zhi);
      // The search ends with the newest valid block. If its stop later proves too close, the swing
      // is used and no older block is tried.
      break;
    }
  }

  // Swing candidate.
  std::vector<std::size_t> sw;
  // The bounds leave room for all neighbours on both sides: 12 bars with 2 left and 2 right allow
  // indexes 2 to 9.
  for (long long ii = swing_l; ii <= static_cast<long long>(n) - 1 - swing_r; ++ii) {
    const auto i = static_cast<std::size_t>(ii);
    bool ok = true;
    for (long long k = 1; ok && k <= swing_l; ++k) {
      const StopBar& p = bars[i - static_cast<std::size_t>(k)];
      // Ties are allowed on the left but not on the right, so of two equal neighbouring lows only
      // the newer can be a swing.
      ok = buy ? bars[i].low <= p.low : bars[i].high >= p.high;
    }
    for (long long k = 1; ok && k <= swing_r; ++k) {
      const StopBar& q = bars[i + static_cast<std::size_t>(k)];
      ok = buy ? bars[i].low < q.low : bars[i].high > q.high;
    }
    if (ok) sw.push_back(i);
  }
  if (min_dist_pct > 0 || k_atr > 0 || cl_eps > 0 || cl_k > 0) {
    std::vector<std::size_t> kept;
    auto px = [&](std::size_t i) { return buy ? bars[i].low : bars[i].high; };
    for (std::size_t i : sw) {
      if (kept.empty()) {
        kept.push_back(i);
        continue;
      }
      const double p = px(i), q = px(kept.back()), d = std::fabs(p - q), tm = tr_mean(bars, i, atr_len);
      // A swing near the last kept one merges with it, and the more extreme price stays. With a
      // last kept price of 100, cluster 0.002 and minimum 0.005 (ATR factors 0), 100.1 merges,
      // 100.3 is dropped and 100.6 is kept as a new swing.
      if (d <= std::max(std::fabs(q) * cl_eps, tm * cl_k)) {
        if (buy ? p <= q : p >= q) kept.back() = i;
      } else if (d >= std::max(std::fabs(q) * min_dist_pct, tm * k_atr)) {
        kept.push_back(i);
      }
    }
    sw = std::move(kept);
  }
  double base;
  std::string reason;
  if (!sw.empty()) {
    // Swings run from old to new, so the n-th is counted from the end: of three with `nth` 2 it is
    // `sw[1]`. With fewer than `nth` the oldest is taken, though the reason still names `nth`.
    const std::size_t pick = static_cast<long long>(sw.size()) >= nth ? sw[sw.size() - static_cast<std::size_t>(nth)] : sw[0];
    base = buy ? bars[pick].low : bars[pick].high;
    reason = fmt::format("Smart SL: {}-swing @{}", nth, stop_tf);
  } else {
    base = extreme();
    reason = "Smart SL: ATR " + tf_up + " (no swings)";
  }
  const double swing_cand = beyond(base);

  double stop;
  // The order block has priority but is not widened; if it is too close to the entry it gives way
  // to the swing, which can be.
  if (ob_cand && far_enough(*ob_cand)) {
    stop = *ob_cand;
    reason = "Smart SL: OB zone @" + stop_tf;
  } else {
    stop = swing_cand;
    if (!far_enough(stop)) {
      stop = round_stop(buy ? entry - min_dist : entry + min_dist);
      reason += " | minDist(" + text::fmt_g(min_dist, 6) + ")";
    }
  }
  // `far_enough` looks at the absolute distance only, so a stop on the wrong side can pass it. A
  // buy at 100 with a stop at 101 and a minimum of 0.5 is moved to 99.5 here.
  if (buy ? stop >= entry : stop <= entry) {
    const double d = std::max(min_dist, 2 * tick);
    stop = round_stop(buy ? entry - d : entry + d);
    reason += " | sanity";
  }
  const Json& ism = [&]() -> const Json& {
    const Json* pm = cfg_child_obj(cfg, "position_management");
    const Json* s = pm ? cfg_child_obj(*pm, "initial_sl") : nullptr;
    return s ? *s : empty_object();
  }();
  const auto cap = _pick_signal_sl_distance_cap(entry, atr, num_setting(ism, "max_dist_pct", 0),
                                                num_setting(ism, "max_atr_mult", 0));
  if (cap) {
    const double capped = round_stop(buy ? entry - cap->second : entry + cap->second);
    // The cap only tightens, and only by more than two ticks. A buy at 100 with a stop at 95 and a
    // cap of 3 moves to 97. As the last step it also takes precedence over the minimum distance.
    if ((buy ? capped - stop : stop - capped) > std::max(2 * tick, 1e-12)) {
      stop = capped;
      reason += " | maxDist(" + cap->first + ":" + text::fmt_g(cap->second, 6) + ")";
    }
  }
  cand["stop_loss_price"] = stop;
  cand["sl_reason"] = reason;
  QB_LOG_DEBUG(logger, "[SL] {} {}@{}->{} | {} | n={} buf={} minDist={} ob={} swing={} cap={} -> {}", symbol, side,
               entry_tf, stop_tf, reason, n, text::fmt_g(buffer, 6), text::fmt_g(min_dist, 6),
               ob_cand ? text::fmt_g(*ob_cand, 10) : "n/a", text::fmt_g(swing_cand, 10),
               cap ? cap->first + ":" + text::fmt_g(cap->second, 6) : "n/a", text::fmt_g(stop, 10));
}

}  // namespace qb
