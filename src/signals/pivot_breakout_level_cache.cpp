// The level cache: build chain (primary finder, swing fallback, extremes failsafe), commit and
// read-back per symbol and level timeframe, with the per-symbol mirror of the latest build.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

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
  // Comparing bits lets a NaN price equal the same NaN, and tells 0.0 from -0.0. Order counts too:
  // the same levels in another order are not equal.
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

// Copies the side without records whose price is NaN, keeping the order. Used both on commit and
// on read-back.
std::vector<LevelRecord> normalised(const std::vector<LevelRecord>& side) {
  std::vector<LevelRecord> out;
  out.reserve(side.size());
  for (const auto& l : side)
    if (!std::isnan(l.price)) out.push_back(l);
  return out;
}

// Median of values without NaN (selection, not a full sort).
double median(std::vector<double> v) {
  // Taken by value because the selection reorders the data. The 0.0 for no values later reads as
  // "no ATR".
  if (v.empty()) return 0.0;
  const std::size_t m = v.size() / 2;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(m);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2) return *mid;
  // After the selection everything before `mid` is no larger than it, so the lower middle value is
  // the maximum of that part. For 4, 1, 3, 2 the two middle values are 2 and 3, and the result is
  // 2.5.
  return (*std::max_element(v.begin(), mid) + *mid) / 2.0;
}

// Last n present values.
std::vector<double> last_present(std::span<const double> x, std::size_t n) {
  std::vector<double> out;
  // Walks back from the end and stops at `n` finds, so gaps are skipped rather than counted.
  // Infinite values count as gaps.
  for (std::size_t i = x.size(); i-- > 0 && out.size() < n;)
    if (std::isfinite(x[i])) out.push_back(x[i]);
  std::reverse(out.begin(), out.end());
  return out;
}

// Ascending values at least `gap` above the last one kept.
std::vector<double> thin(std::vector<double> v, double gap) {
  // With a gap of 1, the values 10, 10.4, 11 and 11.9 become 10 and 11: the lowest of each cluster
  // stays, and distance is measured from the last kept value.
  std::sort(v.begin(), v.end());
  std::vector<double> out;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    if (out.empty() || x - out.back() >= gap) out.push_back(x);
  }
  return out;
}

// The fallback's swing points over the last call's level bars, all with high and low present:
// per bar whether it is the highest high / lowest low of its 2*sw+1 window, and the present ATR
// values in ascending order (for their median).
struct SwingTrack {
  // The settings the flags were computed with; a change in either forces a full recount.
  std::size_t lookback = 0, sw = 0;
  std::vector<int64_t> time;
  std::vector<double> h, l, a;
  // Parallel to `h` and `l`, one flag per bar.
  std::vector<uint8_t> top, bottom;
  // Holds the finite values of `a`, duplicates included, so one value can be taken out or put in
  // without sorting again.
  std::vector<double> atr_sorted;
};

struct SwingTracks {
  // Keyed by timeframe alone. Bars of another symbol are noticed by comparing times and values,
  // which leads to a rebuild or to each differing bar being updated.
  std::map<std::string, SwingTrack> by_tf;
};

// Needs `top` and `bottom` already sized to the bars. Bars closer than `sw` to either end have no
// full window and get no flag. Equal highs in one window are all flagged. With `sw` 2 and highs 5,
// 7, 9, 8, 6 only the 9 is a top.
void swing_flags_at(SwingTrack& t, std::size_t i) {
  const std::size_t n = t.h.size(), sw = t.sw;
  bool top = false, bottom = false;
  if (i >= sw && i + sw < n) {
    double mx = t.h[i - sw], mn = t.l[i - sw];
    for (std::size_t j = i - sw; j <= i + sw; ++j) mx = std::max(mx, t.h[j]), mn = std::min(mn, t.l[j]);
    top = t.h[i] == mx;
    bottom = t.l[i] == mn;
  }
  t.top[i] = top, t.bottom[i] = bottom;
}

void sort_present_atr(SwingTrack& t) {
  t.atr_sorted.clear();
  for (double x : t.a)
    if (std::isfinite(x)) t.atr_sorted.push_back(x);
  std::sort(t.atr_sorted.begin(), t.atr_sorted.end());
}

// Lets a missing ATR that is still missing count as unchanged, which a plain comparison would not.
bool same_bits(double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }

// Brings the track to `bars`. False when the bars do not suit it (a missing high or low, more bars
// than the lookback, no time or ATR column): the caller then computes from the bars alone.
bool update_swing_track(SwingTrack& t, const TfColumns& bars, std::size_t lookback, std::size_t sw) {
  const std::size_t n = bars.size();
  // Both refusals return before the track is touched, so it stays usable for a later call. More
  // bars than the lookback are refused because the plain path reads only the last `lookback`
  // values.
  if (n == 0 || n > lookback || bars.time.size() != n || bars.atr.size() != n || bars.low.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(bars.high[i]) || !std::isfinite(bars.low[i])) return false;

  // The new bars against the kept ones: `s` kept bars gone at the front, `m` bars in both.
  const std::size_t old_n = t.time.size();
  bool reuse = t.lookback == lookback && t.sw == sw && old_n > 0;
  std::size_t s = 0, m = 0;
  if (reuse) {
    // Relies on ascending times. If bars 1 to 10 are kept and 2 to 11 arrive, `s` is 1 and `m` is
    // 9, leaving one new bar at index 9.
    s = static_cast<std::size_t>(std::lower_bound(t.time.begin(), t.time.end(), bars.time[0]) - t.time.begin());
    m = s < old_n ? std::min(old_n - s, n) : 0;
    // A single differing time in the overlap means the kept flags can't be matched to bars, so the
    // track is rebuilt.
    reuse = m > 0 && std::equal(bars.time.begin(), bars.time.begin() + static_cast<std::ptrdiff_t>(m),
                                t.time.begin() + static_cast<std::ptrdiff_t>(s));
  }
  std::vector<std::size_t> changed;
  // Values to take out of `atr_sorted` and to put in, gathered while the old values are still
  // there.
  std::vector<double> atr_out, atr_in;
  if (reuse) {
    // Blocks compared whole first: most calls change only the newest bar.
    constexpr std::size_t B = 64;
    for (std::size_t j0 = 0; j0 < m && reuse; j0 += B) {
      const std::size_t len = std::min(B, m - j0);
      const std::size_t bytes = len * sizeof(double);
      if (std::memcmp(&bars.high[j0], &t.h[s + j0], bytes) == 0 && std::memcmp(&bars.low[j0], &t.l[s + j0], bytes) == 0 &&
          std::memcmp(&bars.atr[j0], &t.a[s + j0], bytes) == 0)
        continue;
      for (std::size_t j = j0; j < j0 + len; ++j) {
        // A changed high or low affects flags, a changed ATR only the sorted list, so they are
        // tracked apart.
        if (!same_bits(bars.high[j], t.h[s + j]) || !same_bits(bars.low[j], t.l[s + j])) changed.push_back(j);
        if (!same_bits(bars.atr[j], t.a[s + j])) atr_out.push_back(t.a[s + j]), atr_in.push_back(bars.atr[j]);
      }
      // Past this many changes the update is given up and the loop stops. For 96 bars up to 96 / 8
      // + 8 = 20 changed bars are still updated one by one.
      reuse = changed.size() <= n / 8 + 8 && atr_out.size() <= 64;
    }
    // Bars gone at the front, and kept ones past the shared part, take their ATR out; bars beyond
    // the shared part bring theirs in.
    for (std::size_t j = 0; j < s; ++j) atr_out.push_back(t.a[j]);
    for (std::size_t j = s + m; j < old_n; ++j) atr_out.push_back(t.a[j]);
    for (std::size_t j = m; j < n; ++j) atr_in.push_back(bars.atr[j]);
    reuse = reuse && atr_out.size() + atr_in.size() <= 128;
  }

  // The old values are overwritten from here on, so the comparison and the ATR lists above must be
  // finished first.
  t.lookback = lookback, t.sw = sw;
  t.time.assign(bars.time.begin(), bars.time.end());
  t.h.assign(bars.high.begin(), bars.high.end());
  t.l.assign(bars.low.begin(), bars.low.end());
  t.a.assign(bars.atr.begin(), bars.atr.end());
  if (reuse) {
    // Dropping `s` flags at the front lines the rest up with the new indexes; added bars start
    // unflagged and are computed below.
    for (auto* f : {&t.top, &t.bottom}) {
      f->erase(f->begin(), f->begin() + static_cast<std::ptrdiff_t>(s));
      f->resize(n, 0);
    }
    for (double x : atr_out) {
      if (!std::isfinite(x)) continue;
      const auto it = std::lower_bound(t.atr_sorted.begin(), t.atr_sorted.end(), x);
      // A value that should be in the list but isn't means the list can't be trusted to match, so
      // everything is rebuilt. Values already erased do no harm, as the rebuild starts from `t.a`.
      if (it == t.atr_sorted.end() || *it != x) {
        reuse = false;
        break;
      }
      t.atr_sorted.erase(it);
    }
    for (double x : atr_in)
      if (reuse && std::isfinite(x))
        t.atr_sorted.insert(std::upper_bound(t.atr_sorted.begin(), t.atr_sorted.end(), x), x);
  }
  if (!reuse) {
    t.top.assign(n, 0), t.bottom.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) swing_flags_at(t, i);
    sort_present_atr(t);
    return true;
  }
  // A bar's flags change only when its window holds a changed bar or leaves the common bars.
  for (std::size_t i = 0; i < std::min(sw, n); ++i) swing_flags_at(t, i);
  // The last `sw` shared bars have windows that reach past the shared part. With `m` 95 and `sw` 2
  // the recount starts at 93, whose window ends at bar 95.
  for (std::size_t i = m > sw ? m - sw : 0; i < n; ++i) swing_flags_at(t, i);
  // A change at bar `j` can alter the flags of bars `j - sw` to `j + sw`, and no others.
  for (std::size_t j : changed)
    for (std::size_t i = j > sw ? j - sw : 0; i <= j + sw && i < n; ++i) swing_flags_at(t, i);
  return true;
}

// `s` in upper / lower case: `s` itself when it already is, else `buf` made from it.
const std::string& upper_of(const std::string& s, std::string& buf) {
  // The result refers to one of the two arguments, so both must outlive it; a temporary passed as
  // `s` would leave it dangling.
  for (char c : s)
    if (c >= 'a' && c <= 'z') return buf = text::to_upper(s);
  return s;
}
const std::string& lower_of(const std::string& s, std::string& buf) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return buf = text::to_lower(s);
  return s;
}

// What a level rebuild reads besides the rows: the symbol and timeframe as keyed, the tag of the
// level bars and the bars the finder looks back over.
struct LevelNames {
  // `tag` joins the other two, as in "ETHUSDT@1h".
  std::string sym, tf, tag;
  std::size_t bars_needed = 96;
  // Under a frozen configuration: the finder's held result last committed for sym@tf, the count of
  // cache writes after that commit and the entry it went to.
  mutable uint64_t committed_id = 0, committed_at = 0;
  // Points into the level cache, so it is used only while `committed_at` still equals the write
  // counter. The fields are mutable because the names are reached through a const reference.
  mutable LevelSet* committed_set = nullptr;
};

LevelNames level_names(const std::string& symbol, const std::string& level_tf, const Json& cfg) {
  LevelNames n;
  n.sym = text::to_upper(symbol), n.tf = text::to_lower(level_tf);
  n.tag = n.sym + "@" + n.tf;
  // The finder reads its last lookback bars; at least 20 tell a short frame from a long one.
  long long lookback = 96;
  // A setting that can't be read leaves the default of 96 in place instead of stopping the build
  // here.
  try {
    if (const Json* lf = pb_detail::level_finding_node(cfg)) lookback = std::max<long long>(1, int_setting(*lf, "lookback_period", 96));
  } catch (const std::exception&) {
    // the finder reports the setting itself
  }
  // A configured lookback of 10 asks for 20 bars, one of 150 for 150.
  n.bars_needed = static_cast<std::size_t>(std::max<long long>(lookback, 20));
  return n;
}

// Median of ascending values, as median() gives it.
double sorted_median(const std::vector<double>& v) {
  // Must agree with `median()`, because the swing track and the plain path have to arrive at the
  // same minimum distance. For 1, 2, 3, 4 both give 2.5.
  if (v.empty()) return 0.0;
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace

// ---- commit and read-back ----

void PivotBreakoutStrategy::_commit_levels_to_cache(const std::string& symbol, const std::string& level_tf,
                                                    const LevelLists& levels, const std::optional<std::string>& source) {
  try {
    // Records with a NaN price are removed before the write, and a commit without a source is
    // marked "runtime".
    commit_levels(symbol, level_tf, LevelLists{normalised(levels.support), normalised(levels.resistance)},
                  source.value_or("runtime"));
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _commit_levels_to_cache error: {}", symbol, e.what());
  }
}

// Writes levels under the uppercase symbol and lowercase timeframe. An empty update never wipes
// levels already held; with none held, it leaves an empty entry with a time and source. Errors are
// logged and not passed on.
void PivotBreakoutStrategy::commit_levels(const std::string& symbol, const std::string& level_tf, const LevelLists& lv,
                                          const std::string& stage) {
  std::string sym_buf, tf_buf;
  const std::string &sym = upper_of(symbol, sym_buf), &tf = lower_of(level_tf, tf_buf);
  // Counted before anything is tried, so even a commit that fails or keeps the old levels makes
  // remembered lookups stale. That costs one extra lookup, while a missed count could leave stale
  // pointers in use.
  ++level_writes_;
  try {
    auto& by_tf = _levels_cache[sym];
    if (!lv.empty()) {
      // Lists equal to the ones held are kept (a replay commits the same levels row after row).
      LevelSet& set = by_tf[tf];
      if (!same_levels(set.support, lv.support)) set.support = lv.support;
      if (!same_levels(set.resistance, lv.resistance)) set.resistance = lv.resistance;
      // Time and source are renewed even when both lists stay as they were.
      set.updated_at = stamp_seconds();
      set.source = stage;
      if (logger->should_log(spdlog::level::debug))
        QB_LOG_DEBUG(logger, "[LEVELS] {}@{} updated: R={} [{}] | S={} [{}] (src={})", sym, tf, lv.resistance.size(),
                     head_prices(lv.resistance), lv.support.size(), head_prices(lv.support), stage);
      // The mirror has no timeframe. A commit for 1h followed by one for 4h leaves the 4h levels
      // here, and a timeframe without levels of its own is then served those.
      LevelLists& mirror = _cached_levels[sym];
      if (!same_levels(mirror.support, lv.support) || !same_levels(mirror.resistance, lv.resistance)) mirror = lv;
      return;
    }
    if (auto it = by_tf.find(tf); it != by_tf.end() && it->second.has_levels()) {
      QB_LOG_DEBUG(logger, "[LVL_KEEP] {}@{} — empty update, keep previous cache", sym, tf);
      return;
    }
    LevelSet empty;
    empty.updated_at = stamp_seconds();
    empty.source = "init_empty";
    by_tf[tf] = std::move(empty);
    // Only makes sure an entry exists; levels mirrored from another timeframe are kept.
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
      // A side that is missing or not an array stays empty, and entries that don't parse are
      // skipped, so one bad entry does not lose the others.
      if (!list || !list->is_array()) continue;
      for (const Json& e : *list)
        if (auto r = LevelRecord::from_json(e)) side->push_back(std::move(*r));
    }
    if (const Json* s = cfg_child(levels, "source"); s && s->is_string()) source = s->get<std::string>();
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _commit_levels_to_cache error: {}", symbol, e.what());
    return;
  }
  // Goes on through the typed overload, which removes NaN prices and fills in the default source.
  _commit_levels_to_cache(symbol, level_tf, lv, source);
}

// Looks for the timeframe's own levels first, then the symbol's mirror. The lists returned are
// copies, so a later commit does not affect them. Any exception gives empty lists.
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

// Same lookup as `_get_levels_for_symbol`, but returns pointers into the caches instead of copies.
// They are good only until the next write to the caches.
std::optional<std::pair<const std::vector<LevelRecord>*, const std::vector<LevelRecord>*>>
PivotBreakoutStrategy::_levels_in_place(const std::string& symbol, const std::string& level_tf) const {
  using Side = std::vector<LevelRecord>;
  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  FrozenConfig::LevelsInPlace* memo = frozen ? &frozen->levels_in_place : nullptr;
  // Remembers one lookup, and only under a frozen configuration. It is matched on the names
  // exactly as passed, so another spelling of the same symbol looks up again. The write counter
  // makes it stale after a commit.
  if (memo && memo->valid && memo->writes == level_writes_ && memo->symbol == symbol && memo->tf == level_tf) {
    // A null pointer records that the last lookup found nothing usable, so misses are remembered
    // as well.
    if (!memo->support) return std::nullopt;
    return std::pair{static_cast<const Side*>(memo->support), static_cast<const Side*>(memo->resistance)};
  }
  std::string sym_buf, tf_buf;
  const std::string &sym = upper_of(symbol, sym_buf), &tf = lower_of(level_tf, tf_buf);
  const Side *sup = nullptr, *res = nullptr;
  if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
    if (auto jt = it->second.find(tf); jt != it->second.end() && jt->second.has_levels())
      sup = &jt->second.support, res = &jt->second.resistance;
  if (!sup)
    if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty())
      sup = &it->second.support, res = &it->second.resistance;
  // Removing NaN prices would need a copy, so such lists are not handed out in place;
  // `_get_levels_for_symbol` still returns the filtered ones.
  if (sup && (any_nan(*sup) || any_nan(*res))) sup = res = nullptr;
  if (memo) {
    memo->valid = true, memo->writes = level_writes_, memo->symbol = symbol, memo->tf = level_tf;
    memo->support = sup, memo->resistance = res;
  }
  if (!sup) return std::nullopt;
  return std::pair{sup, res};
}

// Answers without copying, but follows the same order as `_get_levels_for_symbol`. If the
// timeframe's own levels all have NaN prices the answer is false and the mirror is not tried, just
// as the getter would return empty lists.
bool PivotBreakoutStrategy::_has_levels_for_symbol(const std::string& symbol, const std::string& level_tf) const {
  auto any = [](const std::vector<LevelRecord>& s) {
    return std::any_of(s.begin(), s.end(), [](const LevelRecord& l) { return !std::isnan(l.price); });
  };
  std::string sym_buf, tf_buf;
  const std::string &sym = upper_of(symbol, sym_buf), &tf = lower_of(level_tf, tf_buf);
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
  // Takes swing highs and lows from the level bars, thins them by a share of the median ATR, and
  // keeps the nearest highs at or above the close as resistance and the nearest lows at or below
  // it as support. No result means there were no bars, no close or no swings.
  try {
    const std::string suf = _get_tf_suffix(level_tf);
    std::unique_ptr<TfColumns> store;
    const TfColumns* bars = _level_bars(rows, level_tf, level_tf + ":fallback", lookback_bars, store);
    std::optional<TfColumns> collapsed;
    if (!bars || bars->empty()) {
      // Second source when the level bars are unavailable: the timeframe's columns in the rows,
      // collapsed to one entry per bar. `bars` then points into `collapsed`, which is why that is
      // declared outside the block.
      if (rows.has("high_" + suf) && rows.has("low_" + suf) && rows.has("close_" + suf) && !rows.empty())
        collapsed = collapse_tf_columns(rows, TfColumns::of(rows, suf), _tf_to_duration_ms(level_tf), lookback_bars);
      if (!collapsed || collapsed->empty()) return std::nullopt;
      bars = &*collapsed;
    }
    const std::size_t sw = static_cast<std::size_t>(std::max(0, swing));
    std::vector<double> sh, sl;
    double close = NaN, matr = 0.0;
    SwingTrack* track = nullptr;
    // The kept track is used only with debug logging off and at least one full window of bars.
    // Otherwise, or when the track refuses the bars, the swings are computed afresh below.
    if (!logger->should_log(spdlog::level::debug) && bars->size() >= 2 * sw + 1) {
      if (!_fallback_swing_tracks) _fallback_swing_tracks = std::make_shared<SwingTracks>();
      track = &static_cast<SwingTracks*>(_fallback_swing_tracks.get())->by_tf[level_tf];
      if (!update_swing_track(*track, *bars, lookback_bars, sw)) track = nullptr;
    }
    // Declared at this level because `track` may point to it until the swings are read out.
    SwingTrack own;  // the swings of these bars alone
    if (track) {
      // Every bar has its high and low: the swings are the flagged bars.
      const std::vector<double> closes = last_present(bars->close, 1);
      if (closes.empty()) return std::nullopt;
      close = closes.back();
      matr = sorted_median(track->atr_sorted);
    } else {
      std::vector<double> highs = last_present(bars->high, lookback_bars);
      std::vector<double> lows = last_present(bars->low, lookback_bars);
      std::vector<double> closes = last_present(bars->close, 1);
      if (highs.empty() || lows.empty() || closes.empty()) return std::nullopt;
      close = closes.back();
      matr = median(last_present(bars->atr, lookback_bars));
      // Highs and lows each lost their own gaps, so the counts can differ; 96 highs and 95 lows
      // leave the last 95 of each. Tops depend only on highs and bottoms only on lows, so the two
      // need not come from the same bar.
      const std::size_t n = std::min(highs.size(), lows.size());
      if (n < 2 * sw + 1) return std::nullopt;
      own.sw = sw;
      own.h.assign(highs.end() - static_cast<std::ptrdiff_t>(n), highs.end());
      own.l.assign(lows.end() - static_cast<std::ptrdiff_t>(n), lows.end());
      own.top.assign(n, 0), own.bottom.assign(n, 0);
      for (std::size_t i = 0; i < n; ++i) swing_flags_at(own, i);
      track = &own;
    }
    for (std::size_t i = 0; i < track->h.size(); ++i) {
      if (track->top[i]) sh.push_back(track->h[i]);
      if (track->bottom[i]) sl.push_back(track->l[i]);
    }
    if (sh.empty() && sl.empty()) return std::nullopt;
    // A median ATR of 40 and a distance of 0.5 keep levels 20 apart. Without ATR the median is 0,
    // and the tiny floor then merges little more than equal prices.
    const double gap = std::max(matr * min_distance_atr, 1e-9);
    const std::vector<double> th = thin(sh, gap), tl = thin(sl, gap);
    const std::size_t cap = static_cast<std::size_t>(std::max(1, max_levels));
    std::vector<double> res, sup;
    // `th` ascends, so the first ones at or above the close are the nearest. For a close of 100, a
    // cap of 2 and highs 95, 103, 108, 120 this takes 103 and 108. Supports are read backwards for
    // the same reason.
    for (double x : th)
      if (x >= close && res.size() < cap) res.push_back(x);
    for (auto it = tl.rbegin(); it != tl.rend(); ++it)
      if (*it <= close && sup.size() < cap) sup.push_back(*it);
    // Happens when every kept swing high lies below the close and every kept swing low above it.
    // The swings then change roles and are sorted by where they stand to the close.
    if (res.empty() && sup.empty()) {
      std::vector<double> all = sh;
      all.insert(all.end(), sl.begin(), sl.end());
      std::vector<double> both = thin(all, gap);
      // At least two levels are kept: a maximum of 5 gives 2, a maximum of 8 gives 4.
      const std::size_t k = static_cast<std::size_t>(std::max(2, std::max(1, max_levels / 2)));
      std::stable_sort(both.begin(), both.end(),
                       [&](double x, double y) { return std::fabs(x - close) < std::fabs(y - close); });
      if (both.size() > k) both.resize(k);
      for (double x : both) (x >= close ? res : sup).push_back(x);
      // The order so far is by distance over both sides; these sorts restore nearest first within
      // each side.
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

// Last link of the chain: the highest distinct highs and the lowest distinct lows, without regard
// to swings or the close. Both lists come out in ascending order, and the records carry only a
// price.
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
    // Incomplete bars go before the lookback is applied, so the lookback counts usable bars. ATR
    // matters here only if the column exists.
    if (std::isnan(bars.high[i]) || std::isnan(bars.low[i]) || (with_atr && std::isnan(bars.atr[i]))) continue;
    h.push_back(bars.high[i]), l.push_back(bars.low[i]);
    if (with_atr) a.push_back(bars.atr[i]);
  }
  // A lookback of zero or less keeps all bars.
  if (lookback > 0 && h.size() > static_cast<std::size_t>(lookback)) {
    const auto cut = static_cast<std::ptrdiff_t>(h.size() - static_cast<std::size_t>(lookback));
    h.erase(h.begin(), h.begin() + cut), l.erase(l.begin(), l.begin() + cut);
    if (with_atr) a.erase(a.begin(), a.begin() + cut);
  }
  // Repeated prices would otherwise use up several of the few places.
  auto uniq = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  // A setting of zero or less gives empty lists, so this step then supplies nothing.
  const std::size_t k = top_n > 0 ? static_cast<std::size_t>(top_n) : 0;
  std::vector<double> hu = uniq(h), lu = uniq(l);
  // Highs 10, 12, 12, 15, 14 with a count of 3 give 12, 14 and 15.
  std::vector<double> res(hu.end() - static_cast<std::ptrdiff_t>(std::min(k, hu.size())), hu.end());
  std::vector<double> sup(lu.begin(), lu.begin() + static_cast<std::ptrdiff_t>(std::min(k, lu.size())));
  if (with_atr) {
    const double m = median(a);
    // Thinning comes after the pick and the gaps are not refilled, so fewer than the configured
    // number may remain. With a median ATR of 2, prices less than 1 above the last kept one are
    // dropped.
    if (m > 0) res = thin(res, 0.5 * m), sup = thin(sup, 0.5 * m);
  }
  for (double x : res) out.resistance.push_back(LevelRecord{x, {}, {}, {}, {}, {}, Json()});
  for (double x : sup) out.support.push_back(LevelRecord{x, {}, {}, {}, {}, {}, Json()});
  return out;
}

// Returns whether levels are available for the symbol and timeframe, building them if needed. Held
// levels are used first, then the mirror, then the finder, the swing fallback and the extremes,
// stopping at the first that yields levels. A forced rebuild skips the first two, but one that
// finds nothing leaves the old levels in place.
bool PivotBreakoutStrategy::_ensure_levels_cached(const std::string& symbol, const FrameRows& rows,
                                                  const std::string& level_tf, bool force_rebuild) {
  try {
    // The names and the finder's lookback; under a frozen configuration read once per symbol and timeframe.
    auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
    // Kept names count only while the frozen configuration is the very one in use; otherwise they
    // are worked out on each call.
    const bool names_kept = frozen && frozen->cfg == config;
    LevelNames names_own;
    const LevelNames* names_at = &names_own;
    if (names_kept) {
      // The names of the thread's last call, kept at hand: a scope's reads live as long as the
      // scope, and no other scope has its id.
      struct LastNames {
        uint64_t scope = 0;
        std::string symbol, tf;
        const LevelNames* names = nullptr;
      };
      thread_local LastNames last;
      // The scope id is compared before the pointer is followed, since the names belong to the
      // scope and end with it.
      if (last.names && last.scope == frozen->id && last.symbol == symbol && last.tf == level_tf) {
        names_at = last.names;
      } else {
        names_at = &frozen->read<LevelNames>({"levels", symbol, level_tf}, [&] { return level_names(symbol, level_tf, *config); });
        last.scope = frozen->id, last.symbol = symbol, last.tf = level_tf, last.names = names_at;
      }
    } else {
      names_own = level_names(symbol, level_tf, *config);
    }
    const LevelNames& names = *names_at;
    const std::string &sym = names.sym, &tf = names.tf;
    bool had = false;
    // Looks only at this timeframe's own entry; the mirror is considered separately below.
    if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
      if (auto jt = it->second.find(tf); jt != it->second.end()) had = jt->second.has_levels();
    if (had && !force_rebuild) return true;
    if (!had && !force_rebuild)
      if (auto it = _cached_levels.find(sym); it != _cached_levels.end() && !it->second.empty()) {
        // Adopts the mirror as this timeframe's own levels without building anything. The mirror
        // may stem from another timeframe, and from now on these levels are returned until a
        // commit or a forced rebuild replaces them.
        LevelSet set;
        set.support = it->second.support;
        set.resistance = it->second.resistance;
        set.updated_at = stamp_seconds();
        set.source = "legacy";
        // This write bypasses `commit_levels`, so it must raise the counter itself or remembered
        // lookups would miss it.
        ++level_writes_;
        _levels_cache[sym][tf] = std::move(set);
        return true;
      }

    std::unique_ptr<TfColumns> bars_store;  // by pointer: an empty optional would be cleared whole per call
    const TfColumns* bars = _level_bars(rows, tf, names.tag, names.bars_needed, bars_store);
    if (!bars || bars->empty()) {
      _log_skip_throttled(sym, "no_htf_columns_for_levels");
      // Without bars nothing can be built, so the answer is whether older levels are still held.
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
    // Zero means there is no held result to recognise, which rules out the shortcut below.
    uint64_t result_id = 0;
    try {
      primary = &_find_significant_levels_ref(*bars, sym, tf, own, nullptr, &result_id);
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] _find_significant_levels() error: {}", sym, e.what());
      own = {};
      primary = &own;
      result_id = 0;
    }
    if (any_nan(primary->support) || any_nan(primary->resistance)) {
      // A result held by the finder's memo is read-only here, so it is copied before NaN prices
      // are removed. The copy is no longer that result, hence the id goes back to 0.
      if (primary != &own) own = *primary;
      for (auto* side : {&own.support, &own.resistance})
        std::erase_if(*side, [](const LevelRecord& l) { return std::isnan(l.price); });
      primary = &own;
      result_id = 0;
    }
    if (!primary->empty()) {
      // The held result whose commit was the cache's last write is in the cache still (under a
      // frozen configuration nothing else writes it): the commit would find its lists equal to
      // the ones held and set only the time and stage.
      if (names_kept && result_id && names.committed_id == result_id && names.committed_at == level_writes_ &&
          names.committed_set && !logger->should_log(spdlog::level::debug)) {
        // The write counter is left alone because the lists do not change. Remembered lookups stay
        // valid, and the next call can take this path again.
        names.committed_set->updated_at = stamp_seconds();
        names.committed_set->source = "primary";
      } else {
        commit_levels(sym, tf, *primary, "primary");
        // The counter is read after the commit so that it includes the commit's own step: from 41
        // it goes to 42, and 42 is stored. A later write for another symbol makes it 43, and the
        // shortcut no longer applies.
        names.committed_id = result_id, names.committed_at = level_writes_, names.committed_set = nullptr;
        if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
          if (auto jt = it->second.find(tf); jt != it->second.end()) names.committed_set = &jt->second;
      }
      cached_line(*primary, "primary");
      return true;
    }
    _log_skip_throttled(sym, "levels_empty_after_calc");

    std::optional<LevelLists> fb;
    try {
      // Starts again from the rows, since the fallback fetches its own bars with its own lookback.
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
      // Read here as well as in `_build_failsafe_levels`, because the bars must be fetched that
      // far back; the ones above were requested for the finder's lookback only.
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
    // Nothing was built and nothing overwritten, so older levels, if there were some, still count.
    return had;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[{}] _ensure_levels_cached() error: {}", symbol, e.what());
    return false;
  }
}

}  // namespace qb
