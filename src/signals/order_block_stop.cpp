// Structure stop behind a swing or an order block, within a widen budget of the default risk.
#include "signals/order_block_stop.hpp"

#include "platform/base/log.hpp"
#include "runtime/helpers.hpp"
#include "signals/pivot_breakout_detail.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace qb {

using namespace pb_detail;

namespace {

// Takes the widest of the candle's own span and its two distances from the previous close, so a
// gap counts. It reads b[i - 1], so i must be at least 1, which both callers ensure. High 105, low
// 100 after a close of 98 gives max(5, 7, 2) = 7.
double true_range(const std::vector<ObCandle>& b, std::size_t i) {
  const double pc = b[i - 1].close;
  return std::max({b[i].high - b[i].low, std::fabs(b[i].high - pc), std::fabs(b[i].low - pc)});
}

// Mean true range of candles max(1, i - len + 1) .. i; 0 for i = 0.
double tr_mean_at(const std::vector<ObCandle>& b, std::size_t i, int len) {
  if (i == 0) return 0;
  // Compared in signed arithmetic because i - len + 1 can fall below zero. With len 14, i = 5
  // gives -8 and so lo = 1 (five candles), while i = 20 gives lo = 7 (fourteen candles).
  const std::size_t lo = static_cast<long long>(i) - len + 1 > 1 ? i + 1 - static_cast<std::size_t>(len) : 1;
  double s = 0;
  for (std::size_t k = lo; k <= i; ++k) s += true_range(b, k);
  return s / static_cast<double>(i - lo + 1);
}

const Json& obj_at(const Json& node, std::string_view key) {
  const Json* c = cfg_child_obj(node, key);
  return c ? *c : empty_object();
}

}  // namespace

// Keeps the row order as it comes; the index arithmetic of the later steps relies on the oldest
// candle being first.
std::vector<ObCandle> ob_candles_from_klines(const Json& rows) {
  std::vector<ObCandle> out;
  if (!rows.is_array()) return out;
  for (const Json& r : rows) {
    if (!r.is_array() || r.size() < 5) continue;
    auto t = number(r[0]);
    auto o = number(r[1]), h = number(r[2]), l = number(r[3]), c = number(r[4]);
    if (!t || !o || !h || !l || !c) continue;
    auto ti = checked_int<int64_t>(*t);
    // One non-finite price makes the sum non-finite as well, so a single test covers the four
    // prices before they reach the range arithmetic.
    if (!ti || !std::isfinite(*o + *h + *l + *c)) continue;
    out.push_back({*ti, *o, *h, *l, *c});
  }
  return out;
}

SwingIndices _swing_levels(const std::vector<ObCandle>& bars, int left, int right, const SwingFilterArgs& args,
                           const Json& config, spdlog::logger* log) {
  SwingIndices out;
  const std::size_t n = bars.size();
  if (left < 0 || right < 0 || n <= static_cast<std::size_t>(std::max(3, left + right))) return out;
  const Json& sel = obj_at(config, "sl_selection");
  const std::optional<std::string> tf = args.stop_tf ? args.stop_tf : args.entry_tf;
  const Json* per_tf = tf ? cfg_child_obj(obj_at(sel, "per_tf"), text::to_lower(*tf)) : nullptr;
  // Looks a filter value up in order: positive argument, sl_selection, then the per_tf entry. A
  // later source is read only while the earlier one isn't positive, so a positive general value
  // wins over the timeframe's own. The old key counts only in a section where the new key is
  // absent.
  auto param = [&](double arg, const char* key, const char* old_key) {
    if (arg > 0) return arg;
    double v = old_key && !cfg_child(sel, key) ? num_setting(sel, old_key, 0) : num_setting(sel, key, 0);
    if (!(v > 0) && per_tf) v = old_key && !cfg_child(*per_tf, key) ? num_setting(*per_tf, old_key, 0) : num_setting(*per_tf, key, 0);
    return v;
  };
  const double min_dist = param(args.min_dist_pct, "min_dist_pct", nullptr);
  const double k_atr = param(args.k_atr, "k_atr", "atr_buffer_k");
  const double cl_eps = param(args.cluster_eps_pct, "cluster_eps_pct", nullptr);
  const double cl_k = param(args.cluster_k_atr, "cluster_k_atr", nullptr);
  if (log)
    QB_LOG_DEBUG(log, "[swings] tf={} left/right={}/{} min_dist_pct={} k_atr={} cluster_eps_pct={} cluster_k_atr={} atr_len={}",
                 tf.value_or("n/a"), left, right, text::fmt_g(min_dist), text::fmt_g(k_atr), text::fmt_g(cl_eps),
                 text::fmt_g(cl_k), args.atr_len);

  // The bounds keep i - left and i + right inside the list. With 10 bars and 3 on both sides, i
  // runs from 3 to 6, so the newest `right` candles can't be swings yet.
  for (std::size_t i = static_cast<std::size_t>(left); i + static_cast<std::size_t>(right) < n; ++i) {
    bool hi = true, lo = true;
    for (std::size_t k = 1; k <= static_cast<std::size_t>(left); ++k) {
      // Ties are allowed on the left but not on the right, so a run of equal highs yields its last
      // candle. With one neighbour on either side, highs 10, 12, 12, 9 mark index 2 and not index
      // 1.
      hi = hi && bars[i].high >= bars[i - k].high;
      lo = lo && bars[i].low <= bars[i - k].low;
    }
    for (std::size_t k = 1; k <= static_cast<std::size_t>(right); ++k) {
      hi = hi && bars[i].high > bars[i + k].high;
      lo = lo && bars[i].low < bars[i + k].low;
    }
    if (hi) out.highs.push_back(i);
    if (lo) out.lows.push_back(i);
  }
  if (!(min_dist > 0) && !(k_atr > 0) && !(cl_eps > 0) && !(cl_k > 0)) return out;

  auto filter = [&](const std::vector<std::size_t>& raw, bool highs) {
    std::vector<std::size_t> kept;
    for (std::size_t i : raw) {
      const double p = highs ? bars[i].high : bars[i].low;
      if (kept.empty()) {
        kept.push_back(i);
        continue;
      }
      const double q = highs ? bars[kept.back()].high : bars[kept.back()].low;
      const double d = std::fabs(p - q), atr = tr_mean_at(bars, i, args.atr_len);
      // Inside the cluster width two swings become one and the more extreme price stays, the later
      // candle on a tie. With cluster_eps_pct 0.002 and a kept low of 100 the width is 0.2, so a
      // low of 99.9 replaces it. Equal prices merge even when the width is zero.
      if (d <= std::max({std::fabs(q) * cl_eps, atr * cl_k, 0.0})) {
        if (highs ? p >= q : p <= q) kept.back() = i;
        continue;
      }
      const double gap = std::max({std::fabs(q) * min_dist, atr * k_atr, 0.0});
      // Unlike a cluster member, a swing dropped here doesn't replace the kept one even if it is
      // more extreme. With min_dist_pct 0.005 and a kept price of 100, the next swing must lie at
      // least 0.5 away.
      if (gap > 0 && d < gap) continue;
      kept.push_back(i);
    }
    return kept;
  };
  out.highs = filter(out.highs, true);
  out.lows = filter(out.lows, false);
  return out;
}

std::optional<OrderBlock> ob_find_order_block(const std::vector<ObCandle>& bars, bool is_long, long long lookback,
                                              double body_ratio, long long min_break_ticks, double tick) {
  const std::size_t n = bars.size();
  if (n < 2) return std::nullopt;
  const double brk = static_cast<double>(std::max(min_break_ticks, 0LL)) * tick;
  // 300 bars and a lookback of 220 give stop = 79, so the scan covers indices 298 down to 79. The
  // newest candle is left out because the test needs a following close.
  const long long stop = std::max(0LL, static_cast<long long>(n) - 1 - lookback);
  for (long long ii = static_cast<long long>(n) - 2; ii >= stop; --ii) {
    const auto i = static_cast<std::size_t>(ii);
    const ObCandle& c = bars[i];
    if (is_long ? !(c.close < c.open) : !(c.close > c.open)) continue;
    const double range = std::max(c.high - c.low, 1e-12);
    // A hair of the range absorbs the float noise of a body exactly at the ratio.
    if (std::fabs(c.open - c.close) + 1e-9 * range < body_ratio * range) continue;
    const double next = bars[i + 1].close;
    // The scan runs backwards, so the first hit is the newest block. The break is strict: a long
    // block with high 50, tick 0.1 and one break tick needs a next close above 50.1.
    if (is_long ? next > c.high + brk : next < c.low - brk) return OrderBlock{i, c.low, c.high};
  }
  return std::nullopt;
}

// The floor stands in when there are too few candles to form a true range; a computed mean is
// returned as it is, so flat candles can give 0. A period of zero or less uses the whole list.
double ob_candles_atr(const std::vector<ObCandle>& bars, long long period, double tick) {
  const double floor_v = std::max(tick, 0.000001);
  if (bars.size() < 2) return floor_v;
  const std::size_t trs = bars.size() - 1;
  const std::size_t take = period > 0 ? std::min<std::size_t>(trs, static_cast<std::size_t>(period)) : trs;
  double s = 0;
  for (std::size_t i = bars.size() - take; i < bars.size(); ++i) s += true_range(bars, i);
  return take ? s / static_cast<double>(take) : floor_v;
}

// The default stop is the starting best; the swing and then the order blocks may widen it through
// accept. The strings and the fetch function live in the coroutine's frame, while config is a
// reference and must outlive the awaits.
boost::asio::awaitable<std::pair<double, Json>> compute_ob_stop_sl(const Json& config, std::string symbol,
                                                                   std::string side, double entry, double default_sl,
                                                                   ObKlineFetch fetch,
                                                                   std::shared_ptr<spdlog::logger> log) {
  if (!log) log = spdlog::default_logger();
  symbol = text::to_upper(symbol);
  // The comparison is exact, so whatever is not upper-case BUY is handled as a short.
  const bool is_long = side == "BUY";
  const Json& ob = obj_at(config, "ob_stop");
  const bool enabled = bool_setting(ob, "enabled", false);
  const Json& pb = obj_at(obj_at(config, "strategies_config"), "pivot_breakout");
  const Json* atf = cfg_child(pb, "active_tf");
  const std::string entry_tf = text::to_lower(atf && atf->is_string() ? atf->get<std::string>() : "5m");
  std::vector<std::string> tfs_cfg = {entry_tf, "15m"};
  if (const Json* t = cfg_child(ob, "tfs"); t && !t->is_null()) {
    if (!t->is_array()) throw std::invalid_argument("ob_stop.tfs must be a list: " + t->dump());
    tfs_cfg.clear();
    for (const Json& e : *t) {
      if (!e.is_string()) throw std::invalid_argument("ob_stop.tfs holds a non-text item: " + e.dump());
      tfs_cfg.push_back(e.get<std::string>());
    }
  }
  const long long lookback = int_setting(ob, "lookback", 220);
  const long long swing_window = int_setting(ob, "swing_window", 3);
  const long long min_break_ticks = int_setting(ob, "min_break_ticks", 1);
  const double body_ratio = num_setting(ob, "body_ratio", 0.55);
  const long long pad_ticks = int_setting(ob, "pad_ticks", 2);
  const double pad_atr = num_setting(ob, "pad_atr_mult", 0);
  const double widen = num_setting(ob, "max_widen_factor", 1.35);
  const double min_gap_atr = num_setting(ob, "min_gap_from_entry_atr", 0);
  const double min_over_atr = num_setting(ob, "min_over_default_atr", 0);
  const bool beyond_only = bool_setting(ob, "seek_only_beyond_default", false);
  double tick = 0.0001;
  if (const Json* si = cfg_child_obj(obj_at(config, "symbol_info"), symbol))
    if (auto t = number_at(*si, "tickSize"); t && std::isfinite(*t) && *t > 0) tick = *t;

  auto early = [](double sl, const char* reason) {
    return std::pair<double, Json>{sl, Json{{"reason", reason}, {"tf", nullptr}, {"src", "default"}}};
  };
  if (!std::isfinite(default_sl)) throw std::invalid_argument("the default stop is not a number");
  if (!std::isfinite(entry)) co_return early(default_sl, "bad_inputs");
  if (!(entry > 0) || !(default_sl > 0)) co_return early(default_sl, "bad_entry_or_sl");
  // A default stop on the wrong side is moved two ticks past the entry, which keeps a usable risk
  // to measure the budget from. A long at 100 with tick 0.1 gets 99.8.
  if (is_long && default_sl >= entry) default_sl = entry - 2 * tick;
  if (!is_long && default_sl <= entry) default_sl = entry + 2 * tick;

  std::vector<std::string> order = {entry_tf};
  for (const std::string& t : tfs_cfg) {
    const std::string lt = text::to_lower(t);
    if (std::find(order.begin(), order.end(), lt) == order.end()) order.push_back(lt);
  }
  const int limit = static_cast<int>(std::max<long long>(lookback + 40, 160));
  std::vector<std::pair<std::string, std::vector<ObCandle>>> candles;
  for (const std::string& tf : order) {
    std::vector<ObCandle> c;
    try {
      c = ob_candles_from_klines(co_await fetch(tf, limit));
    } catch (const boost::system::system_error& e) {
      // Cancellation has to leave the coroutine; other failures leave c empty and the timeframe is
      // dropped below. This handler must precede the one for std::exception, its base class, or
      // the abort would be swallowed.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    if (!c.empty()) candles.emplace_back(tf, std::move(c));
  }
  if (candles.empty()) co_return early(default_sl, "no_data");
  std::vector<std::string> tfs;
  for (const auto& [tf, c] : candles) tfs.push_back(tf);

  const double base_risk = std::fabs(entry - default_sl);
  // A widen factor under 1 acts as 1. Entry 100, default stop 99 and factor 1.35 give a budget of
  // 1.35, so the farthest allowed stop is 98.65.
  const double max_risk = base_risk * std::max(1.0, widen);
  QB_LOG_DEBUG(log, "[{}] OB/SL: entry_tf={} → stop_tf={} | tfs={} | base_risk={:.8g} max_risk={:.8g}", symbol, entry_tf,
               entry_tf, py_list(tfs), base_risk, max_risk);
  double best = default_sl;
  Json meta = {{"reason", "keep_default"}, {"tf", entry_tf}, {"src", "default"}, {"atr", nullptr},
               {"base_risk", base_risk}, {"max_risk", max_risk}, {"final_risk", base_risk},
               {"widen_factor_used", 1.0}, {"entry_tf", entry_tf}, {"stop_tf", entry_tf}, {"tfs", tfs}};
  auto atr_of = [&](const std::string& tf, const std::vector<ObCandle>& c) {
    const Json& per = obj_at(obj_at(obj_at(config, "sl_management"), "per_tf"), tf);
    return ob_candles_atr(c, int_setting(per, "atr_period", 14), tick);
  };
  // Moves the level away from the entry and rounds in that same direction, so rounding doesn't eat
  // into the padding. A long level of 98.03 with 2 pad ticks of 0.1 and no ATR pad is 97.83 before
  // it is floored.
  auto pad = [&](double level, double atr) {
    return is_long ? adjust_price(level - static_cast<double>(pad_ticks) * tick - pad_atr * atr, tick, "floor")
                   : adjust_price(level + static_cast<double>(pad_ticks) * tick + pad_atr * atr, tick, "ceil");
  };
  // A candidate is taken when it is far enough from the entry (and beyond the default stop when
  // asked), within the budget and strictly wider than the best so far.
  auto accept = [&](double cand, double atr, Json m) {
    const double risk = std::fabs(entry - cand);
    if (risk < min_gap_atr * atr) return;
    if (beyond_only && (is_long ? default_sl - cand : cand - default_sl) < min_over_atr * atr) return;
    if (risk > max_risk + 1e-12) return;
    // Since best starts at the default stop, this also refuses a candidate on the wrong side of
    // the entry, which the absolute risk above wouldn't notice. The widest accepted candidate
    // wins, and on a tie the earlier source stays.
    if (is_long ? !(cand < best) : !(cand > best)) return;
    best = cand;
    m["atr"] = atr, m["base_risk"] = base_risk, m["max_risk"] = max_risk, m["final_risk"] = risk;
    m["widen_factor_used"] = base_risk > 0 ? risk / base_risk : 1.0;
    m["entry_tf"] = entry_tf, m["stop_tf"] = entry_tf, m["tfs"] = tfs;
    meta = std::move(m);
  };

  {
    // The front is the entry timeframe unless its fetch gave no candles; then the swing comes from
    // the next timeframe that has some, while the filter settings still go by entry_tf.
    const auto& [tf0, c0] = candles.front();
    try {
      const double atr = atr_of(tf0, c0);
      SwingFilterArgs a;
      a.entry_tf = entry_tf, a.stop_tf = entry_tf;
      const SwingIndices sw = _swing_levels(c0, static_cast<int>(swing_window), static_cast<int>(swing_window), a,
                                            config, log.get());
      std::optional<double> level;
      for (std::size_t i : is_long ? sw.lows : sw.highs) {
        const double p = is_long ? c0[i].low : c0[i].high;
        // Picks the swing closest to the entry on the loss side. Lows 95, 97 and 101 with an entry
        // of 100 give 97; if accept then refuses it, 95 isn't tried.
        if (is_long ? p < entry && (!level || p > *level) : p > entry && (!level || p < *level)) level = p;
      }
      if (level)
        accept(pad(*level, atr), atr,
               {{"reason", is_long ? "swing_low" : "swing_high"}, {"tf", tf0}, {"src", "swing"}, {"level", *level}});
    } catch (const std::exception& e) {
      QB_LOG_DEBUG(log, "[{}] swing calc failed on {}: {}", symbol, tf0, e.what());
    }
  }
  if (enabled)
    for (const auto& [tf, c] : candles) {
      try {
        const double atr = atr_of(tf, c);
        const auto blk = ob_find_order_block(c, is_long, lookback, body_ratio, min_break_ticks, tick);
        if (!blk) continue;
        const double cand = pad(is_long ? blk->low : blk->high, atr);
        if (is_long ? !(cand < entry) : !(cand > entry)) continue;
        accept(cand, atr,
               {{"reason", "ob_" + tf}, {"tf", tf}, {"src", "ob"}, {"low", blk->low}, {"high", blk->high},
                {"idx", blk->idx}});
      } catch (const std::exception& e) {
        QB_LOG_DEBUG(log, "[{}] OB detect failed on {}: {}", symbol, tf, e.what());
      }
    }
  co_return std::pair<double, Json>{best, meta};
}

}  // namespace qb
