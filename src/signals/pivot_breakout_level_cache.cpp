// The level cache: build chain (primary finder, swing fallback, extremes failsafe), commit and
// read-back per symbol and level timeframe, with the per-symbol mirror of the latest build.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>

namespace qb {

using namespace pb_detail;
using frame::NaN;

namespace {

std::string head_prices(const std::vector<LevelRecord>& side, std::size_t n = 3) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < side.size() && i < n; ++i) out.push_back(text::fmt_fixed(side[i].price, 4));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Equal levels, prices compared by their bits.
bool same_levels(const std::vector<LevelRecord>& a, const std::vector<LevelRecord>& b) {
  auto same_pivots = [](const std::vector<LevelPivot>& x, const std::vector<LevelPivot>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const LevelPivot& p, const LevelPivot& q) {
      return p.timestamp == q.timestamp && std::bit_cast<uint64_t>(p.price) == std::bit_cast<uint64_t>(q.price);
    });
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const LevelRecord& x, const LevelRecord& y) {
    return std::bit_cast<uint64_t>(x.price) == std::bit_cast<uint64_t>(y.price) && x.touches == y.touches &&
           x.src == y.src && x.cluster_n == y.cluster_n && x.source == y.source && same_pivots(x.pivots, y.pivots) &&
           x.extra == y.extra;
  });
}

bool any_nan(const std::vector<LevelRecord>& side) {
  return std::any_of(side.begin(), side.end(), [](const LevelRecord& l) { return std::isnan(l.price); });
}

std::vector<LevelRecord> normalised(const std::vector<LevelRecord>& side) {
  std::vector<LevelRecord> out;
  out.reserve(side.size());
  for (const auto& l : side)
    if (!std::isnan(l.price)) out.push_back(l);
  return out;
}

// Median of values without NaN (selection, not a full sort).
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const std::size_t m = v.size() / 2;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(m);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2) return *mid;
  return (*std::max_element(v.begin(), mid) + *mid) / 2.0;
}

// Last n present values.
std::vector<double> last_present(std::span<const double> x, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = x.size(); i-- > 0 && out.size() < n;)
    if (std::isfinite(x[i])) out.push_back(x[i]);
  std::reverse(out.begin(), out.end());
  return out;
}

// Ascending values at least `gap` above the last one kept.
std::vector<double> thin(std::vector<double> v, double gap) {
  std::sort(v.begin(), v.end());
  std::vector<double> out;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    if (out.empty() || x - out.back() >= gap) out.push_back(x);
  }
  return out;
}

}  // namespace

// ---- commit and read-back ----

void PivotBreakoutStrategy::_commit_levels_to_cache(const std::string& symbol, const std::string& level_tf,
                                                    const LevelLists& levels, const std::optional<std::string>& source) {
  try {
    commit_levels(symbol, level_tf, LevelLists{normalised(levels.support), normalised(levels.resistance)},
                  source.value_or("runtime"));
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _commit_levels_to_cache error: {}", symbol, e.what());
  }
}

void PivotBreakoutStrategy::commit_levels(const std::string& symbol, const std::string& level_tf, const LevelLists& lv,
                                          const std::string& stage) {
  const std::string sym = text::to_upper(symbol), tf = text::to_lower(level_tf);
  try {
    auto& by_tf = _levels_cache[sym];
    if (!lv.empty()) {
      // Lists equal to the ones held are kept (a replay commits the same levels row after row).
      LevelSet& set = by_tf[tf];
      if (!same_levels(set.support, lv.support)) set.support = lv.support;
      if (!same_levels(set.resistance, lv.resistance)) set.resistance = lv.resistance;
      set.updated_at = now_seconds();
      set.source = stage;
      if (logger->should_log(spdlog::level::debug))
        QB_LOG_DEBUG(logger, "[LEVELS] {}@{} updated: R={} [{}] | S={} [{}] (src={})", sym, tf, lv.resistance.size(),
                     head_prices(lv.resistance), lv.support.size(), head_prices(lv.support), stage);
      LevelLists& mirror = _cached_levels[sym];
      if (!same_levels(mirror.support, lv.support) || !same_levels(mirror.resistance, lv.resistance)) mirror = lv;
      return;
    }
    if (auto it = by_tf.find(tf); it != by_tf.end() && it->second.has_levels()) {
      QB_LOG_DEBUG(logger, "[LVL_KEEP] {}@{} — empty update, keep previous cache", sym, tf);
      return;
    }
    LevelSet empty;
    empty.updated_at = now_seconds();
    empty.source = "init_empty";
    by_tf[tf] = std::move(empty);
    _cached_levels.try_emplace(sym);
    QB_LOG_DEBUG(logger, "[LVL_INIT_EMPTY] {}@{} — no levels yet", sym, tf);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _commit_levels_to_cache error: {}", symbol, e.what());
  }
}

void PivotBreakoutStrategy::_commit_levels_to_cache(const std::string& symbol, const std::string& level_tf,
                                                    const Json& levels) {
  LevelLists lv;
  std::optional<std::string> source;
  try {
    for (auto [key, side] : {std::pair{"support", &lv.support}, std::pair{"resistance", &lv.resistance}}) {
      const Json* list = cfg_child(levels, key);
      if (!list || !list->is_array()) continue;
      for (const Json& e : *list)
        if (auto r = LevelRecord::from_json(e)) side->push_back(std::move(*r));
    }
    if (const Json* s = cfg_child(levels, "source"); s && s->is_string()) source = s->get<std::string>();
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _commit_levels_to_cache error: {}", symbol, e.what());
    return;
  }
  _commit_levels_to_cache(symbol, level_tf, lv, source);
}

LevelLists PivotBreakoutStrategy::_get_levels_for_symbol(const std::string& symbol, const std::string& level_tf) const {
  try {
    const std::string sym = text::to_upper(symbol), tf = text::to_lower(level_tf);
    if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
      if (auto jt = it->second.find(tf); jt != it->second.end() && jt->second.has_levels())
        return LevelLists{normalised(jt->second.support), normalised(jt->second.resistance)};
    if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty())
      return LevelLists{normalised(it->second.support), normalised(it->second.resistance)};
  } catch (...) {
  }
  return {};
}

std::optional<std::pair<const std::vector<LevelRecord>*, const std::vector<LevelRecord>*>>
PivotBreakoutStrategy::_levels_in_place(const std::string& symbol, const std::string& level_tf) const {
  const std::string sym = text::to_upper(symbol), tf = text::to_lower(level_tf);
  const std::vector<LevelRecord>*sup = nullptr, *res = nullptr;
  if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
    if (auto jt = it->second.find(tf); jt != it->second.end() && jt->second.has_levels())
      sup = &jt->second.support, res = &jt->second.resistance;
  if (!sup)
    if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty())
      sup = &it->second.support, res = &it->second.resistance;
  if (!sup || any_nan(*sup) || any_nan(*res)) return std::nullopt;
  return std::pair{sup, res};
}

bool PivotBreakoutStrategy::_has_levels_for_symbol(const std::string& symbol, const std::string& level_tf) const {
  auto any = [](const std::vector<LevelRecord>& s) {
    return std::any_of(s.begin(), s.end(), [](const LevelRecord& l) { return !std::isnan(l.price); });
  };
  const std::string sym = text::to_upper(symbol), tf = text::to_lower(level_tf);
  if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
    if (auto jt = it->second.find(tf); jt != it->second.end() && jt->second.has_levels())
      return any(jt->second.support) || any(jt->second.resistance);
  if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty())
    return any(it->second.support) || any(it->second.resistance);
  return false;
}

// ---- build chain ----

std::optional<LevelLists> PivotBreakoutStrategy::_build_fallback_levels(const FrameRows& rows, const std::string& level_tf,
                                                                        std::size_t lookback_bars, int swing,
                                                                        double min_distance_atr, int max_levels) const {
  try {
    const std::string suf = _get_tf_suffix(level_tf);
    std::optional<TfColumns> bars = _level_bars(rows, level_tf, level_tf + ":fallback", lookback_bars);
    if (!bars || bars->empty()) {
      bars.reset();
      if (rows.has("high_" + suf) && rows.has("low_" + suf) && rows.has("close_" + suf) && !rows.empty())
        bars = collapse_tf_columns(rows, TfColumns::of(rows, suf), _tf_to_duration_ms(level_tf), lookback_bars);
      if (!bars || bars->empty()) return std::nullopt;
    }
    std::vector<double> highs = last_present(bars->high, lookback_bars);
    std::vector<double> lows = last_present(bars->low, lookback_bars);
    std::vector<double> closes = last_present(bars->close, 1);
    if (highs.empty() || lows.empty() || closes.empty()) return std::nullopt;
    const double close = closes.back();
    const double matr = median(last_present(bars->atr, lookback_bars));
    const std::size_t sw = static_cast<std::size_t>(std::max(0, swing));
    const std::size_t n = std::min(highs.size(), lows.size());
    if (n < 2 * sw + 1) return std::nullopt;
    highs.erase(highs.begin(), highs.end() - static_cast<std::ptrdiff_t>(n));
    lows.erase(lows.begin(), lows.end() - static_cast<std::ptrdiff_t>(n));
    std::vector<double> sh, sl;
    for (std::size_t i = sw; i + sw < n; ++i) {
      double mx = highs[i - sw], mn = lows[i - sw];
      for (std::size_t j = i - sw; j <= i + sw; ++j) mx = std::max(mx, highs[j]), mn = std::min(mn, lows[j]);
      if (highs[i] == mx) sh.push_back(highs[i]);
      if (lows[i] == mn) sl.push_back(lows[i]);
    }
    if (sh.empty() && sl.empty()) return std::nullopt;
    const double gap = std::max(matr * min_distance_atr, 1e-9);
    const std::vector<double> th = thin(sh, gap), tl = thin(sl, gap);
    const std::size_t cap = static_cast<std::size_t>(std::max(1, max_levels));
    std::vector<double> res, sup;
    for (double x : th)
      if (x >= close && res.size() < cap) res.push_back(x);
    for (auto it = tl.rbegin(); it != tl.rend(); ++it)
      if (*it <= close && sup.size() < cap) sup.push_back(*it);
    if (res.empty() && sup.empty()) {
      std::vector<double> all = sh;
      all.insert(all.end(), sl.begin(), sl.end());
      std::vector<double> both = thin(all, gap);
      const std::size_t k = static_cast<std::size_t>(std::max(2, std::max(1, max_levels / 2)));
      std::stable_sort(both.begin(), both.end(),
                       [&](double x, double y) { return std::fabs(x - close) < std::fabs(y - close); });
      if (both.size() > k) both.resize(k);
      for (double x : both) (x >= close ? res : sup).push_back(x);
      std::sort(res.begin(), res.end());
      std::sort(sup.begin(), sup.end(), std::greater<>());
    }
    LevelLists out;
    auto make = [](double p) {
      LevelRecord r;
      r.price = p;
      r.touches = 1;
      r.source = "fallback";
      return r;
    };
    for (double x : res) out.resistance.push_back(make(x));
    for (double x : sup) out.support.push_back(make(x));
    if (logger->should_log(spdlog::level::debug))
      QB_LOG_DEBUG(logger, "[FALLBACK] {}: R={} (head={}) | S={} (head={}); mATR={}", level_tf, out.resistance.size(),
                   head_prices(out.resistance), out.support.size(), head_prices(out.support), text::fmt_g(matr, 6));
    return out;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[FALLBACK] Ошибка построения фолбэк-уровней: {}", e.what());
    return std::nullopt;
  }
}

LevelLists PivotBreakoutStrategy::_build_failsafe_levels(const TfColumns& bars) const {
  const Json* fs = cfg_find(*config, "strategies_config.pivot_breakout.fallback_settings");
  const Json& node = fs && fs->is_object() ? *fs : empty_object();
  const long long lookback = int_setting(node, "failsafe_lookback_bars", 600);
  const long long top_n = int_setting(node, "failsafe_top_n", 3);
  LevelLists out;
  if (bars.high.empty() || bars.low.empty()) return out;
  const bool with_atr = !bars.atr.empty();
  std::vector<double> h, l, a;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (std::isnan(bars.high[i]) || std::isnan(bars.low[i]) || (with_atr && std::isnan(bars.atr[i]))) continue;
    h.push_back(bars.high[i]), l.push_back(bars.low[i]);
    if (with_atr) a.push_back(bars.atr[i]);
  }
  if (lookback > 0 && h.size() > static_cast<std::size_t>(lookback)) {
    const auto cut = static_cast<std::ptrdiff_t>(h.size() - static_cast<std::size_t>(lookback));
    h.erase(h.begin(), h.begin() + cut), l.erase(l.begin(), l.begin() + cut);
    if (with_atr) a.erase(a.begin(), a.begin() + cut);
  }
  auto uniq = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const std::size_t k = top_n > 0 ? static_cast<std::size_t>(top_n) : 0;
  std::vector<double> hu = uniq(h), lu = uniq(l);
  std::vector<double> res(hu.end() - static_cast<std::ptrdiff_t>(std::min(k, hu.size())), hu.end());
  std::vector<double> sup(lu.begin(), lu.begin() + static_cast<std::ptrdiff_t>(std::min(k, lu.size())));
  if (with_atr) {
    const double m = median(a);
    if (m > 0) res = thin(res, 0.5 * m), sup = thin(sup, 0.5 * m);
  }
  for (double x : res) out.resistance.push_back(LevelRecord{x, {}, {}, {}, {}, {}, Json()});
  for (double x : sup) out.support.push_back(LevelRecord{x, {}, {}, {}, {}, {}, Json()});
  return out;
}

bool PivotBreakoutStrategy::_ensure_levels_cached(const std::string& symbol, const FrameRows& rows,
                                                  const std::string& level_tf, bool force_rebuild) {
  try {
    const std::string sym = text::to_upper(symbol), tf = text::to_lower(level_tf);
    bool had = false;
    if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
      if (auto jt = it->second.find(tf); jt != it->second.end()) had = jt->second.has_levels();
    if (had && !force_rebuild) return true;
    if (!had && !force_rebuild)
      if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty()) {
        LevelSet set;
        set.support = it->second.support;
        set.resistance = it->second.resistance;
        set.updated_at = now_seconds();
        set.source = "legacy";
        _levels_cache[sym][tf] = std::move(set);
        return true;
      }

    // The finder reads its last lookback bars; at least 20 tell a short frame from a long one.
    long long lookback = 96;
    try {
      const Json* pb = cfg_find(*config, "strategies_config.pivot_breakout");
      const Json* lf = nullptr;
      if (pb && pb->is_object()) {
        const Json* a = cfg_child(*pb, "active_tf");
        const Json* br = a && a->is_string() ? cfg_child_obj(*pb, a->get<std::string>()) : pb;
        lf = br ? cfg_child_obj(*br, "level_finding") : nullptr;
      }
      if (lf) lookback = std::max<long long>(1, int_setting(*lf, "lookback_period", 96));
    } catch (const std::exception&) {
      // the finder reports the setting itself
    }
    const std::size_t bars_needed = static_cast<std::size_t>(std::max<long long>(lookback, 20));
    std::optional<TfColumns> bars = _level_bars(rows, tf, sym + "@" + tf, bars_needed);
    if (!bars || bars->empty()) {
      _log_skip_throttled(sym, "no_htf_columns_for_levels");
      return had;
    }

    auto cached_line = [&](const LevelLists& lv, const char* stage) {
      if (!logger->should_log(spdlog::level::debug)) return;
      QB_LOG_DEBUG(logger, "[LVL_CACHED] {}@{} | support={} [{}] | resistance={} [{}] ({})", sym, tf, lv.support.size(),
                   head_prices(lv.support), lv.resistance.size(), head_prices(lv.resistance), stage);
    };
    // The finder's result, by reference when its memo holds it.
    LevelLists own;
    const LevelLists* primary = &own;
    try {
      primary = &_find_significant_levels_ref(*bars, sym, tf, own);
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] _find_significant_levels() error: {}", sym, e.what());
      own = {};
      primary = &own;
    }
    if (any_nan(primary->support) || any_nan(primary->resistance)) {
      if (primary != &own) own = *primary;
      for (auto* side : {&own.support, &own.resistance})
        std::erase_if(*side, [](const LevelRecord& l) { return std::isnan(l.price); });
      primary = &own;
    }
    if (!primary->empty()) {
      commit_levels(sym, tf, *primary, "primary");
      cached_line(*primary, "primary");
      return true;
    }
    _log_skip_throttled(sym, "levels_empty_after_calc");

    std::optional<LevelLists> fb;
    try {
      fb = _build_fallback_levels(rows, tf);
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] _build_fallback_levels() error: {}", sym, e.what());
    }
    if (fb && !fb->empty()) {
      _commit_levels_to_cache(sym, tf, *fb, std::string("fallback"));
      cached_line(*fb, "fallback");
      _log_skip_throttled(sym, "levels_fallback_used");
      return true;
    }

    try {
      const Json* fs = cfg_find(*config, "strategies_config.pivot_breakout.fallback_settings");
      const long long fl = int_setting(fs && fs->is_object() ? *fs : empty_object(), "failsafe_lookback_bars", 600);
      std::optional<TfColumns> fbars =
          _ensure_tf_columns_with_atr(rows, tf, true, {}, fl > 0 ? static_cast<std::size_t>(fl) : 0);
      if (fbars && !fbars->empty()) {
        LevelLists safe = _build_failsafe_levels(*fbars);
        if (!safe.empty()) {
          _commit_levels_to_cache(sym, tf, safe, std::string("failsafe"));
          cached_line(safe, "failsafe");
          return true;
        }
      }
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] failsafe-levels error: {}", sym, e.what());
    }
    return had;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _ensure_levels_cached() error: {}", symbol, e.what());
    return false;
  }
}

}  // namespace qb
