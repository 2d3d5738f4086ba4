// Significant level finding: swing-point clusters of the level timeframe's bars, merged,
// filtered, scored and spaced; plus the level records' JSON forms.
#include "platform/base/log.hpp"
#include "platform/frame/peaks.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>

namespace qb {

using namespace pb_detail;
using frame::NaN;

// ---- records ----

Json LevelPivot::to_json() const {
  // Built key by key: the same mapping as an initializer list gives, without its copies.
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(2);
  o.emplace("timestamp", timestamp);
  o.emplace("price", price);
  return j;
}

Json LevelRecord::to_json() const {
  Json j = extra.is_object() ? extra : Json::object();
  j.get_ref<Json::object_t&>().reserve(j.size() + 6);
  j["price"] = price;
  if (touches) j["touches"] = *touches;
  if (!pivots.empty() || src) {
    Json p = Json::array();
    p.get_ref<Json::array_t&>().reserve(pivots.size());
    for (const auto& pv : pivots) p.push_back(pv.to_json());
    j["pivots"] = std::move(p);
  }
  if (src) j["src"] = *src;
  if (cluster_n) j["cluster_n"] = *cluster_n;
  if (source) j["source"] = *source;
  return j;
}

std::optional<LevelRecord> LevelRecord::from_json(const Json& v) {
  LevelRecord r;
  if (!v.is_object()) {
    auto p = number(v);
    if (!p || std::isnan(*p)) return std::nullopt;
    r.price = *p;
    return r;
  }
  const Json* pj = nullptr;
  for (const char* k : {"price", "level", "value", "px"})
    if (const Json* c = cfg_child(v, k)) {
      pj = c;
      break;
    }
  if (!pj && v.size() == 1) pj = &v.begin().value();
  if (!pj) return std::nullopt;
  auto p = number(*pj);
  if (!p || std::isnan(*p)) return std::nullopt;
  r.price = *p;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "price") continue;
    if (k == "touches" && it->is_number_integer()) r.touches = it->get<int>();
    else if (k == "cluster_n" && it->is_number_integer()) r.cluster_n = it->get<int>();
    else if (k == "src" && it->is_string()) r.src = it->get<std::string>();
    else if (k == "source" && it->is_string()) r.source = it->get<std::string>();
    else if (k == "pivots" && it->is_array()) {
      for (const Json& pv : *it) {
        auto ts = pv.is_object() ? cfg_child(pv, "timestamp") : nullptr;
        auto pp = pv.is_object() ? number_at(pv, "price") : std::nullopt;
        if (!ts || !pp) continue;
        auto t = checked_int<int64_t>(*ts);
        if (t) r.pivots.push_back({*t, *pp});
      }
    } else {
      r.extra[k] = *it;
    }
  }
  return r;
}

Json LevelLists::to_json() const {
  Json s = Json::array(), r = Json::array();
  for (const auto& l : support) s.push_back(l.to_json());
  for (const auto& l : resistance) r.push_back(l.to_json());
  return Json{{"support", std::move(s)}, {"resistance", std::move(r)}};
}

Json LevelSet::to_json() const {
  Json j = LevelLists{support, resistance}.to_json();
  j["updated_at"] = updated_at;
  j["source"] = source;
  return j;
}

// ---- level finding ----

namespace {

int src_priority(const std::optional<std::string>& s) {
  if (!s) return 0;
  if (*s == "strict") return 3;
  if (*s == "relax1") return 2;
  if (*s == "relax2") return 1;
  return 0;
}

struct LfParams {
  std::size_t lookback = 96;
  int min_touches = 2;
  int min_bar_distance = 5;
  double proximity_pct = 0.001;
  double prom_atr_mult = 0.5, prom_price_pct = 0.004;
  std::size_t top_k = 3;
  long long top_k_near = 0;
  bool merge = true;
  double merge_within = 0.005;
  bool use_wicks_only = true, relax_levels = true;
  double relax1_prox = 1.4, relax1_prom = 0.75, relax2_prox = 1.8, relax2_prom = 0.5;
  int relax1_min_touches = 3, relax2_min_touches = 3;
  bool window_on = false;
  double window_radius = 2.0;
  double fresh_max = 0;
  double post_dedup = 0;
  double sep_atr_mult = 0.6, sep_ticks = 0;
  bool wick_on = true;
  double wick_atr_mult = 0.15, wick_abs = 0;
  bool operator==(const LfParams&) const = default;
};

// Key, else an alternative key; the default when both are missing or null.
double num_alt(const Json& node, const char* key, const Json* alt_node, const char* alt_key, double fallback) {
  if (const Json* c = cfg_child(node, key); c && !c->is_null()) return num_setting(node, key, fallback);
  if (alt_node && alt_key) return num_setting(*alt_node, alt_key, fallback);
  return fallback;
}

bool empty_value(const Json* c) {
  return !c || c->is_null() || (c->is_string() && c->get_ref<const std::string&>().empty());
}

LfParams read_params(const Json& lf) {
  LfParams p;
  p.lookback = static_cast<std::size_t>(std::max<long long>(1, int_setting(lf, "lookback_period", 96)));
  p.min_touches = static_cast<int>(std::max<long long>(1, int_setting(lf, "min_touches", 2)));
  p.min_bar_distance = static_cast<int>(std::max<long long>(1, int_setting(lf, "min_bar_distance", 5)));
  p.proximity_pct = std::max(0.0, num_setting(lf, "proximity_pct", 0.001));
  p.prom_atr_mult = std::max(0.0, num_setting(lf, "prominence_atr_multiplier", 0.5));
  p.prom_price_pct = std::max(0.0, num_setting(lf, "prominence_price_pct", 0.004));
  p.top_k = static_cast<std::size_t>(std::max<long long>(1, int_setting(lf, "top_k_per_side", 3)));
  p.top_k_near = int_setting(lf, "top_k_near_price", 0);
  p.merge = bool_setting(lf, "merge_close_levels", true);
  {
    double m = 0.5;
    if (const Json* c = cfg_child(lf, "merge_within_pct"); c && !c->is_null())
      if (auto v = number(*c)) m = *v;
    p.merge_within = m > 0.05 ? m / 100.0 : m;
  }
  p.use_wicks_only = bool_setting(lf, "use_wicks_only", true);
  p.relax_levels = bool_setting(lf, "relax_levels", true);
  const Json* rp = cfg_child_obj(lf, "relax_profile");
  p.relax1_prox = num_alt(lf, "relax1_prox_mult", rp, "relax1_proximity_mult", 1.4);
  p.relax1_prom = num_alt(lf, "relax1_prom_mult", rp, "relax1_prominence_mult", 0.75);
  p.relax2_prox = num_alt(lf, "relax2_prox_mult", rp, "relax2_proximity_mult", 1.8);
  p.relax2_prom = num_alt(lf, "relax2_prom_mult", rp, "relax2_prominence_mult", 0.5);
  p.relax1_min_touches = static_cast<int>(int_setting(lf, "relax1_min_touches", std::max(3, p.min_touches)));
  p.relax2_min_touches = static_cast<int>(int_setting(lf, "relax2_min_touches", std::max(3, p.min_touches)));
  if (const Json* w = cfg_child_obj(lf, "top_k_by_atr_window")) {
    p.window_on = bool_setting(*w, "enabled", false);
    const Json* r = cfg_child(*w, "radius_atr");
    if (!empty_value(r)) {
      const double v = num_setting(*w, "radius_atr", 2.0);
      p.window_radius = v == 0 ? 2.0 : v;
    }
  }
  if (const double m = num_setting(lf, "price_window_atr_mult", 0); m > 0) {
    p.window_on = true;
    p.window_radius = m;
  }
  p.fresh_max = num_alt(lf, "fresh_touch_max_bars", &lf, "freshness_max_bars", 0);
  p.post_dedup = num_setting(lf, "post_dedup_within_pct", 0);
  if (const Json* c = cfg_child(lf, "min_level_sep_atr_mult"))
    p.sep_atr_mult = empty_value(c) ? 0.0 : num_setting(lf, "min_level_sep_atr_mult", 0);
  p.sep_ticks = num_setting(lf, "min_level_sep_ticks", 0);
  const Json* wf = cfg_child_obj(lf, "wick_filter");
  const Json& wfn = wf ? *wf : empty_object();
  if (const Json* e = cfg_child(wfn, "enabled"); e && !e->is_null()) p.wick_on = cfg_truthy(*e);
  else p.wick_on = bool_setting(lf, "wick_filter_enabled", true);
  {
    const Json* c = cfg_child(wfn, "min_wick_atr_mult");
    double v = 0.15;
    if (!empty_value(c)) v = num_setting(wfn, "min_wick_atr_mult", 0.15);
    else if (!empty_value(cfg_child(lf, "wick_min_atr_mult"))) v = num_setting(lf, "wick_min_atr_mult", 0.15);
    p.wick_atr_mult = v == 0 ? 0.15 : v;
  }
  p.wick_abs = num_alt(wfn, "min_wick_abs", &lf, "wick_min_abs", 0);
  return p;
}

struct Pivot {
  std::size_t row;  // row of the tail
  int64_t ts;
  double price;
};

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

struct PivotKey {
  int64_t ts;
  std::array<uint64_t, 6> v;  // price, open, high, low, close, ATR of the pivot's bar
  bool operator==(const PivotKey&) const = default;
};
using PassKey = std::pair<std::vector<PivotKey>, std::vector<PivotKey>>;

// The inputs of the finder's passes besides their pivots, and the result they gave.
struct FinderMemo {
  struct Entry {
    LfParams p;
    std::optional<double> tick;
    std::optional<int> precision;
    int64_t unit_ms = 0, last_time = 0;
    uint64_t mean_atr = 0, current = 0;
    std::vector<PassKey> passes;  // of the passes that ran, in order
    // The bars the passes' pivots stand on, as numbers of the level bars named passes_bars_id (0:
    // unknown), per pass and side: a closed bar keeps its values and time, so under that name equal
    // numbers are equal keys (a pivot is never on the final bar). And whether a key lacks its ATR.
    uint64_t passes_bars_id = 0;
    std::vector<uint64_t> passes_bars[3][2];
    bool passes_nan_atr = false;
    int clusters_pass = 0;  // the pass whose levels were kept: its sides' clusters below, before filtering
    // Per pass and side: the merged clusters of the last call that clustered that side, and what
    // they were made from (its pivots' keys, the settings, the mean ATR that stands in for a
    // pivot's missing one).
    struct SideClusters {
      bool valid = false;
      std::vector<PivotKey> key;
      LfParams p;
      std::optional<double> tick;
      std::optional<int> precision;
      int64_t unit_ms = 0;
      uint64_t mean_atr = 0;
      std::vector<LevelRecord> clusters;
    };
    SideClusters sides[3][2];  // [pass][resistance, support]
    LevelLists out;
    uint64_t out_gen = 0;  // counts the changes of out
    LevelLists spare;      // the levels out held before its last change: storage the next one is made in
    // The last final result: positions in out of the levels kept on each side.
    LevelLists final;
    std::vector<std::size_t> final_r, final_s;
    uint64_t final_gen = 0;
    bool final_valid = false;
    uint64_t final_id = 0;  // names the content of final (see next_result_id)
    // What the last choice of final read besides out: the last bar's time (scores), the spacing
    // and the current price (0 when the nearest-level cut is off).
    int64_t final_last_time = 0;
    uint64_t final_sep = 0, final_current = 0;
    // The spacing reaches the choice only through comparisons with the distances between levels
    // of a side (and with 0): any spacing in (final_sep_lo, final_sep_hi] makes the same choice.
    double final_sep_lo = 0, final_sep_hi = -1;
    // Peak scans per side, price kind and distance, kept from call to call.
    std::map<std::tuple<bool, bool, int>, frame::PeakTracker> peaks;
    // Whether the working rows are complete, per price kind (high-low, close), kept from call to call.
    struct Presence {
      std::vector<double> x, y;  // the columns of the last call
      frame::WindowTag tag;      // and what was known of them
      std::size_t missing = 0;   // rows with a value missing in them
      bool valid = false;
    };
    Presence presence[2];
    // Pivot lists of the passes, reused from call to call.
    std::vector<Pivot> pivot_store[3][2];
    // The settings as read under a frozen configuration (scope, configuration and node).
    uint64_t settings_scope = 0;
    const Json *settings_cfg = nullptr, *settings_lf = nullptr;
    LfParams settings_p;
    std::optional<double> settings_tick;
    std::optional<int> settings_precision;
    // Counts the readings of those settings; p_read names the reading p was last set from (0: p
    // was set from settings read on the call itself), so that p equals the settings of that
    // reading without a comparison.
    uint64_t settings_read = 0, p_read = 0;
  };
  std::map<std::string, Entry> by_tag;
  // The entry of the last call, its tag, symbol and timeframe.
  Entry* last = nullptr;
  const std::string* last_tag = nullptr;
  std::string last_symbol, last_tf;
};

struct Finder {
  // Tail columns (spans of equal length; empty when missing).
  std::span<const int64_t> t;
  std::span<const double> o, h, l, c, a;
  LfParams p;
  std::optional<double> tick;
  std::optional<int> precision;
  double mean_atr = 0, prominence = 0, current = NaN;
  int64_t last_time = 0;
  int64_t unit_ms = frame::MINUTE_MS;
  mutable std::pair<std::size_t, std::size_t> pivot_counts{0, 0};  // of the last pass
  std::map<std::tuple<bool, bool, int>, frame::PeakTracker>* trackers = nullptr;  // null: scan each series whole
  FinderMemo::Entry::Presence* presence = nullptr;  // [closes]; null: check the rows on every call
  frame::WindowTag tag;  // of the tail columns' rows (see TfColumns::bars_id)

  // Back to the state of a new finder, but for the settings (p, tick, precision), which every
  // call sets before reading them.
  void begin_call() {
    t = {}, o = h = l = c = a = {};
    mean_atr = 0, prominence = 0, current = NaN, last_time = 0, unit_ms = frame::MINUTE_MS;
    pivot_counts = {0, 0};
    trackers = nullptr, presence = nullptr;
    tag = {};
    hl_full.reset(), c_full.reset();
  }

  double snap(double price) const {
    // The decimal rounding is costly and a rebuild snaps the same few prices again: the answers
    // of the thread's recent calls are kept, keyed by the price, tick and precision.
    struct Entry {
      uint64_t price = 0, tick = 0;
      int precision = 0;
      uint8_t has = 0;  // bit 0: tick, bit 1: precision, bit 2: the entry is filled
      double out = 0;
    };
    thread_local std::array<Entry, 64> kept{};
    const uint64_t pb = std::bit_cast<uint64_t>(price), tb = tick ? std::bit_cast<uint64_t>(*tick) : 0;
    const int pr = precision.value_or(0);
    const uint8_t has = static_cast<uint8_t>(4 | (tick ? 1 : 0) | (precision ? 2 : 0));
    Entry& e = kept[(pb ^ (pb >> 29) ^ (pb >> 47)) & 63];
    if (e.has == has && e.price == pb && e.tick == tb && e.precision == pr) return e.out;
    double v = price;
    if (tick && *tick > 0 && std::isfinite(*tick)) {
      const double q = std::nearbyint(v / *tick) * *tick;
      if (std::isfinite(q)) v = q;
    }
    if (precision) v = text::round_half_even(v, *precision);
    e = Entry{pb, tb, pr, has, v};
    return v;
  }

  double units_since(int64_t ts) const {
    return static_cast<double>(last_time - ts) / static_cast<double>(unit_ms);
  }

  double score(const LevelRecord& lv) const {
    const double touches = lv.touches.value_or(1);
    if (lv.pivots.empty()) return touches;
    int64_t latest = lv.pivots.front().timestamp;
    for (const auto& pv : lv.pivots) latest = std::max(latest, pv.timestamp);
    const double u = std::max(0.0, units_since(latest));
    const double fresh = std::max(0.0, 1.0 - u / std::max<double>(1.0, static_cast<double>(p.lookback)));
    const double extra = std::max(0.0, static_cast<double>(lv.cluster_n.value_or(0)) - touches);
    return touches * (1.0 + fresh) * (1.0 + 0.05 * extra);
  }

  bool wick_ok(const Pivot& pv, bool resistance) const {
    if (!p.wick_on || o.empty() || c.empty() || h.empty() || l.empty()) return true;
    const double oo = o[pv.row], cc = c[pv.row], hh = h[pv.row], ll = l[pv.row];
    if (std::isnan(oo) || std::isnan(cc) || std::isnan(hh) || std::isnan(ll)) return true;
    const double wick = std::max(0.0, resistance ? hh - std::max(oo, cc) : std::min(oo, cc) - ll);
    if (p.wick_abs > 0 && wick < p.wick_abs) return false;
    double atr = a.empty() ? NaN : a[pv.row];
    if (std::isnan(atr)) atr = mean_atr > 0 ? mean_atr : 0.0;
    if (atr > 0 && wick < p.wick_atr_mult * atr) return false;
    return true;
  }

  // Whether every working row has its high and low / its close (then the positions are the rows).
  mutable std::optional<bool> hl_full, c_full;
  static bool all_present(std::span<const double> x, std::span<const double> y) {
    bool nan = false;
    for (std::size_t i = 0; i < x.size(); ++i) nan |= std::isnan(x[i]) | std::isnan(y[i]);
    return !nan;
  }
  static bool row_missing(std::span<const double> x, std::span<const double> y, std::size_t i) {
    return std::isnan(x[i]) || std::isnan(y[i]);
  }
  // all_present(x, y) from the count of incomplete rows of the last call's columns: when the
  // columns equal them but for the final row, or are them moved on by one row, only the rows that
  // differ are looked at. A tag of the same rows as the last call's tells those cases without
  // comparing the columns (moved on, the last call's final row may have changed too).
  static bool all_present_kept(FinderMemo::Entry::Presence& k, std::span<const double> x, std::span<const double> y,
                               frame::WindowTag tag = {}) {
    const std::size_t n = x.size();
    const std::size_t bytes = n ? (n - 1) * sizeof(double) : 0;
    // The first n-1 rows against the last call's rows from `from` on.
    auto same = [&](std::size_t from) {
      return std::memcmp(x.data(), k.x.data() + from, bytes) == 0 && std::memcmp(y.data(), k.y.data() + from, bytes) == 0;
    };
    const bool kept = k.valid && n >= 2 && k.x.size() == n && k.y.size() == n;
    const bool tagged = kept && tag.id != 0 && tag.id == k.tag.id;
    // 0: the rows kept but the final one; 1: moved on, the rows kept but the first and the last
    // call's final one; 2: moved on, the rows kept but the first.
    int shift = -1;
    if (tagged && tag.first == k.tag.first) shift = 0;
    else if (tagged && tag.first == k.tag.first + 1) shift = 1;
    else if (kept && same(0)) shift = 0;
    else if (kept && same(1)) shift = 2;
    k.tag = tag;
    if (shift == 0) {
      k.missing = k.missing - row_missing(k.x, k.y, n - 1) + row_missing(x, y, n - 1);
      k.x[n - 1] = x[n - 1], k.y[n - 1] = y[n - 1];  // the rows kept are the rows given
      return k.missing == 0;
    }
    if (shift == 1) {
      k.missing = k.missing - row_missing(k.x, k.y, 0) - row_missing(k.x, k.y, n - 1) + row_missing(x, y, n - 2) +
                  row_missing(x, y, n - 1);
    } else if (shift == 2) {
      k.missing = k.missing - row_missing(k.x, k.y, 0) + row_missing(x, y, n - 1);
    } else {
      k.missing = 0;
      for (std::size_t i = 0; i < n; ++i) k.missing += row_missing(x, y, i);
    }
    k.x.assign(x.begin(), x.end());
    k.y.assign(y.begin(), y.end());
    k.valid = true;
    return k.missing == 0;
  }

  // Pivots of one side over the working rows, into `out`.
  void pivots(std::vector<Pivot>& out, bool resistance, bool closes, double prom, int dist) const {
    // Scratch kept between calls of the thread.
    thread_local std::vector<std::size_t> rows_buf;
    thread_local std::vector<double> series_buf;
    out.clear();
    const bool have = closes ? !c.empty() : !h.empty() && !l.empty();
    bool dense = false;
    if (have) {
      std::optional<bool>& full = closes ? c_full : hl_full;
      if (!full) {
        if (presence) full = closes ? all_present_kept(presence[1], c, c, tag) : all_present_kept(presence[0], h, l, tag);
        else full = closes ? all_present(c, c) : all_present(h, l);
      }
      dense = *full;
    }
    if (dense && trackers) {
      // The column itself, read negated for supports by the tracker.
      const std::span<const double> src = closes ? c : resistance ? h : l;
      const auto& peaks =
          (*trackers)[{resistance, closes, dist}].find(src, prom, static_cast<std::size_t>(dist), !resistance, tag);
      out.reserve(peaks.size());
      for (std::size_t k : peaks) out.push_back({k, t[k], src[k]});
      return;
    }
    std::span<const double> series;
    std::span<const std::size_t> rows;
    if (dense) {
      // The working series is the column itself (negated for supports).
      const std::span<const double> src = closes ? c : resistance ? h : l;
      if (resistance) {
        series = src;
      } else {
        series_buf.resize(src.size());
        for (std::size_t i = 0; i < src.size(); ++i) series_buf[i] = -src[i];
        series = std::span<const double>(series_buf.data(), src.size());
      }
    } else {
      rows_buf.resize(t.size());
      series_buf.resize(t.size());
      std::size_t m = 0;
      if (have)
        for (std::size_t i = 0; i < t.size(); ++i) {
          double v;
          if (closes) {
            if (std::isnan(c[i])) continue;
            v = c[i];
          } else {
            if (std::isnan(h[i]) || std::isnan(l[i])) continue;
            v = resistance ? h[i] : l[i];
          }
          rows_buf[m] = i;
          series_buf[m++] = resistance ? v : -v;
        }
      rows = std::span<const std::size_t>(rows_buf.data(), m);
      series = std::span<const double>(series_buf.data(), m);
    }
    auto add = [&](const std::vector<std::size_t>& peaks) {
      out.reserve(peaks.size());
      for (std::size_t k : peaks) {
        const std::size_t r = dense ? k : rows[k];
        out.push_back({r, t[r], resistance ? series[k] : -series[k]});
      }
    };
    if (trackers)
      add((*trackers)[{resistance, closes, dist}].find(series, prom, static_cast<std::size_t>(dist)));
    else
      add(frame::find_peaks(series, prom, static_cast<std::size_t>(dist)));
  }

  // A stable sort (any stable sort gives the same order): insertion for a few elements, no buffer.
  template <class T, class Less>
  static void stable_sort_small(std::vector<T>& v, Less less) {
    if (v.size() > 64) {
      std::stable_sort(v.begin(), v.end(), less);
      return;
    }
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (!less(v[i], v[i - 1])) continue;
      T x = std::move(v[i]);
      std::size_t j = i;
      for (; j > 0 && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
      v[j] = std::move(x);
    }
  }

  std::vector<LevelRecord> cluster(const std::vector<Pivot>& given, bool resistance, double prox, int min_touches,
                                   int dist, const char* src) const {
    thread_local std::vector<Pivot> piv;  // scratch kept between calls of the thread
    piv.assign(given.begin(), given.end());
    stable_sort_small(piv, [](const Pivot& x, const Pivot& y) { return x.price > y.price; });
    // Scratch kept between calls of the thread.
    thread_local std::vector<char> used;
    thread_local std::vector<std::size_t> cand, pass, by_time;
    used.assign(piv.size(), 0);
    std::vector<LevelRecord> out;
    const double min_span = static_cast<double>(min_touches - 1) * dist;
    for (std::size_t s = 0; s < piv.size(); ++s) {
      if (used[s]) continue;
      const double lo = piv[s].price * (1 - prox), hi = piv[s].price * (1 + prox);
      cand.clear();
      for (std::size_t j = 0; j < piv.size(); ++j)
        if (!used[j] && piv[j].price >= lo && piv[j].price <= hi) cand.push_back(j);
      if (static_cast<int>(cand.size()) < min_touches) continue;
      int64_t t0 = piv[cand[0]].ts, t1 = t0;
      for (std::size_t j : cand) t0 = std::min(t0, piv[j].ts), t1 = std::max(t1, piv[j].ts);
      if (static_cast<double>(t1 - t0) / static_cast<double>(unit_ms) < min_span) continue;
      pass.clear();
      for (std::size_t j : cand)
        if (wick_ok(piv[j], resistance)) pass.push_back(j);
      if (static_cast<int>(pass.size()) < min_touches) continue;
      LevelRecord lv;
      double ext = piv[pass[0]].price;
      for (std::size_t j : pass) ext = resistance ? std::max(ext, piv[j].price) : std::min(ext, piv[j].price);
      lv.price = snap(ext);
      lv.touches = lv.cluster_n = static_cast<int>(pass.size());
      by_time.assign(pass.begin(), pass.end());
      stable_sort_small(by_time, [&](std::size_t x, std::size_t y) { return piv[x].ts < piv[y].ts; });
      lv.pivots.reserve(by_time.size());
      for (std::size_t j : by_time) lv.pivots.push_back({piv[j].ts, piv[j].price});
      lv.src = src;
      out.push_back(std::move(lv));
      for (std::size_t j : cand) used[j] = 1;
    }
    return out;
  }

  void merge(std::vector<LevelRecord>& side, bool resistance) const {
    if (!p.merge || side.size() < 2) return;
    stable_sort_small(side, [](const auto& x, const auto& y) { return x.price < y.price; });
    std::vector<LevelRecord> kept;
    for (auto& lv : side) {
      if (!kept.empty()) {
        LevelRecord& k = kept.back();
        const double mean = (k.price + lv.price) / 2.0;
        if (std::fabs(k.price - lv.price) <= mean * p.merge_within) {
          k.price = resistance ? std::max(k.price, lv.price) : std::min(k.price, lv.price);
          k.touches = k.touches.value_or(0) + lv.touches.value_or(0);
          k.cluster_n = k.cluster_n.value_or(0) + lv.cluster_n.value_or(0);
          k.pivots.insert(k.pivots.end(), lv.pivots.begin(), lv.pivots.end());
          if (src_priority(lv.src) > src_priority(k.src)) k.src = lv.src;
          k.price = snap(k.price);
          continue;
        }
      }
      kept.push_back(std::move(lv));
    }
    side = std::move(kept);
  }

  // The levels of a side that its freshness, the price window and the scores keep, into `out`:
  // positions are filtered and ordered, and only the levels kept are copied.
  void top_into(const std::vector<LevelRecord>& side, std::vector<LevelRecord>& out) const {
    // Scratch kept between calls of the thread.
    thread_local std::vector<std::size_t> idx, sel, ord;
    thread_local std::vector<double> sc;
    idx.resize(side.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    if (p.fresh_max > 0) {
      sel.clear();
      for (std::size_t i : idx) {
        const LevelRecord& lv = side[i];
        if (lv.pivots.empty()) continue;
        int64_t latest = lv.pivots.front().timestamp;
        for (const auto& pv : lv.pivots) latest = std::max(latest, pv.timestamp);
        if (units_since(latest) <= p.fresh_max) sel.push_back(i);
      }
      if (!sel.empty()) idx.swap(sel);
    }
    if (p.window_on && mean_atr > 0) {
      const double radius = p.window_radius * mean_atr;
      sel.clear();
      for (std::size_t i : idx)
        if (std::fabs(side[i].price - current) <= radius) sel.push_back(i);
      if (!sel.empty()) {
        std::stable_sort(sel.begin(), sel.end(), [&](std::size_t x, std::size_t y) {
          return std::fabs(side[x].price - current) < std::fabs(side[y].price - current);
        });
        idx.swap(sel);
      }
    }
    sc.resize(idx.size()), ord.resize(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) sc[i] = score(side[idx[i]]), ord[i] = i;
    stable_sort_small(ord, [&](std::size_t x, std::size_t y) { return sc[x] > sc[y]; });
    // Assigned in place: one allocation for a new list, none for levels whose storage is there.
    const std::size_t k = std::min(ord.size(), p.top_k);
    out.resize(k);
    for (std::size_t i = 0; i < k; ++i) out[i] = side[idx[ord[i]]];
  }

  struct PivotPair {
    std::vector<Pivot> res, sup;
  };
  // The pivots of both sides into `into` (whose lists keep their storage from call to call).
  void pivot_pair(PivotPair& into, bool closes_both, double prom, int dist) const {
    const bool closes = closes_both || !p.use_wicks_only;
    pivots(into.res, true, closes, prom, dist);
    pivots(into.sup, false, closes, prom, dist);
  }

  // Whether key_of(piv) would give `key`.
  bool key_equals(const std::vector<PivotKey>& key, const std::vector<Pivot>& piv) const {
    if (key.size() != piv.size()) return false;
    if (!o.empty() && !h.empty() && !l.empty() && !c.empty() && !a.empty()) {
      // Every column present: the bar's values read directly.
      for (std::size_t i = 0; i < piv.size(); ++i) {
        const Pivot& v = piv[i];
        const PivotKey& k = key[i];
        const std::size_t r = v.row;
        if (k.ts != v.ts || k.v[0] != bits(v.price) || k.v[1] != bits(o[r]) || k.v[2] != bits(h[r]) ||
            k.v[3] != bits(l[r]) || k.v[4] != bits(c[r]) || k.v[5] != bits(a[r]))
          return false;
      }
      return true;
    }
    auto at = [](std::span<const double> s, std::size_t r) { return bits(s.empty() ? NaN : s[r]); };
    for (std::size_t i = 0; i < piv.size(); ++i) {
      const Pivot& v = piv[i];
      const PivotKey& k = key[i];
      if (k.ts != v.ts || k.v[0] != bits(v.price) || k.v[1] != at(o, v.row) || k.v[2] != at(h, v.row) ||
          k.v[3] != at(l, v.row) || k.v[4] != at(c, v.row) || k.v[5] != at(a, v.row))
        return false;
    }
    return true;
  }

  // Whether the pivots stand on the bars numbered `key` of the tail's level bars.
  bool bars_equal(const std::vector<uint64_t>& key, const std::vector<Pivot>& piv) const {
    if (key.size() != piv.size()) return false;
    for (std::size_t i = 0; i < piv.size(); ++i)
      if (key[i] != tag.first + piv[i].row) return false;
    return true;
  }
  void bars_of(const std::vector<Pivot>& piv, std::vector<uint64_t>& out) const {
    out.resize(piv.size());
    for (std::size_t i = 0; i < piv.size(); ++i) out[i] = tag.first + piv[i].row;
  }

  // What the rest of a pass reads of its pivots: time, price and the pivot row's bar.
  std::vector<PivotKey> key_of(const std::vector<Pivot>& piv) const {
    std::vector<PivotKey> out;
    out.reserve(piv.size());
    auto at = [](std::span<const double> s, std::size_t r) { return bits(s.empty() ? NaN : s[r]); };
    for (const Pivot& v : piv)
      out.push_back({v.ts, {bits(v.price), at(o, v.row), at(h, v.row), at(l, v.row), at(c, v.row), at(a, v.row)}});
    return out;
  }

  // cluster and merge of one side, taken from `kept` when it was made from the same pivot keys
  // and inputs (the clusters read nothing else), and kept there otherwise.
  const std::vector<LevelRecord>& side_clusters(const std::vector<Pivot>& piv, const std::vector<PivotKey>& key,
                                                bool resistance, double prox, int dist, int min_touches, const char* src,
                                                FinderMemo::Entry::SideClusters& kept) const {
    bool nan_atr = false;
    for (const PivotKey& k : key) nan_atr |= std::isnan(std::bit_cast<double>(k.v[5]));
    const uint64_t matr = bits(mean_atr);
    if (kept.valid && kept.unit_ms == unit_ms && kept.tick == tick && kept.precision == precision &&
        (!nan_atr || kept.mean_atr == matr) && kept.p == p && kept.key == key)
      return kept.clusters;
    kept.valid = false;
    kept.clusters = cluster(piv, resistance, prox, min_touches, dist, src);
    merge(kept.clusters, resistance);
    kept.valid = true;
    kept.key = key;
    kept.p = p, kept.tick = tick, kept.precision = precision, kept.unit_ms = unit_ms, kept.mean_atr = matr;
    return kept.clusters;
  }

  // One pass over both sides up to its merged clusters; top_into of each side completes it.
  // The clusters do not depend on the last bar's time; whether a pass finds anything is decided
  // by them alone (top_into keeps at least one level of a side that has some).
  LevelLists pass_clusters(const PivotPair& piv, double prox, int dist, int min_touches, const char* src) const {
    LevelLists out;
    pivot_counts = {piv.res.size(), piv.sup.size()};
    out.resistance = cluster(piv.res, true, prox, min_touches, dist, src);
    out.support = cluster(piv.sup, false, prox, min_touches, dist, src);
    merge(out.resistance, true);
    merge(out.support, false);
    return out;
  }

  void post_dedup(std::vector<LevelRecord>& side) const {
    stable_sort_small(side, [](const auto& x, const auto& y) { return x.price < y.price; });
    if (p.post_dedup > 0) {
      thread_local std::vector<LevelRecord> kept;  // its storage is kept between calls of the thread
      kept.clear();
      for (auto& lv : side) {
        bool folded = false;
        for (auto& k : kept) {
          if (std::fabs(lv.price - k.price) <= 0.5 * (lv.price + k.price) * p.post_dedup) {
            const int tk = k.touches.value_or(0), tn = lv.touches.value_or(0);
            const bool keep_old = tk > tn || (tk == tn && src_priority(k.src) > src_priority(lv.src));
            if (!keep_old) k = lv;
            folded = true;
            break;
          }
        }
        if (!folded) kept.push_back(std::move(lv));
      }
      side.swap(kept);
    }
    for (auto& lv : side) lv.price = snap(lv.price);
    stable_sort_small(side, [](const auto& x, const auto& y) { return x.price < y.price; });
  }

  void nearest(std::vector<LevelRecord>& side) const {
    if (p.top_k_near == 0 || side.empty()) return;
    std::stable_sort(side.begin(), side.end(), [&](const auto& x, const auto& y) {
      return std::fabs(x.price - current) < std::fabs(y.price - current);
    });
    const std::size_t k = static_cast<std::size_t>(
        std::max<long long>(1, std::min<long long>(p.top_k_near, static_cast<long long>(side.size()))));
    side.resize(k);
  }
};

std::string price_list(const std::vector<LevelRecord>& side, int decimals, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < side.size() && i < n; ++i) out.push_back(text::fmt_fixed(side[i].price, decimals));
  return fmt::format("{}", fmt::join(out, ", "));
}

double mean_last_present(std::span<const double> x, std::size_t n) {
  if (n > 0 && x.size() >= n) {
    // The common case, the last n all present: the same sum in the same order, without the skips.
    const double* end = x.data() + x.size();
    double sum = 0;
    bool all = true;
    for (std::size_t k = 1; k <= n; ++k) all &= !std::isnan(end[-static_cast<std::ptrdiff_t>(k)]), sum += end[-static_cast<std::ptrdiff_t>(k)];
    if (all) return sum / static_cast<double>(n);
  }
  double sum = 0;
  std::size_t cnt = 0;
  for (std::size_t i = x.size(); i-- > 0 && cnt < n;)
    if (!std::isnan(x[i])) sum += x[i], ++cnt;
  return cnt ? sum / static_cast<double>(cnt) : NaN;
}

}  // namespace

const Json* pb_detail::level_finding_node(const Json& cfg) {
  const Json* pb = cfg_find(cfg, "strategies_config.pivot_breakout");
  if (!pb || !pb->is_object()) return nullptr;
  if (const Json* a = cfg_child(*pb, "active_tf"); a && a->is_string())
    if (const Json* br = cfg_child_obj(*pb, a->get<std::string>()))
      if (const Json* lf = cfg_child_obj(*br, "level_finding"); lf && !lf->empty()) return lf;
  return cfg_child_obj(*pb, "level_finding");
}

LevelLists PivotBreakoutStrategy::_find_significant_levels(const TfColumns& bars, const std::string& symbol,
                                                           const std::string& tf_str, const Json* config_override) const {
  LevelLists own;
  const LevelLists& r = _find_significant_levels_ref(bars, symbol, tf_str, own, config_override);
  return &r == &own ? std::move(own) : r;
}

namespace {

// A value unique in the process, naming one content of a held result.
uint64_t next_result_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

const LevelLists& PivotBreakoutStrategy::_find_significant_levels_ref(const TfColumns& bars, const std::string& symbol,
                                                                      const std::string& tf_str, LevelLists& own,
                                                                      const Json* config_override,
                                                                      uint64_t* result_id) const {
  own = {};
  if (result_id) *result_id = 0;
  const Json& cfg = config_override ? *config_override : *config;
  // With debug lines off the memo entry of symbol@tf (the last one is kept at hand), whose map
  // key is the tag of the lines.
  const bool memo_on = !logger->should_log(spdlog::level::debug);
  FinderMemo::Entry* memo = nullptr;
  std::string tag_own;
  const std::string* tag_at = &tag_own;
  if (memo_on) {
    if (!_level_finder_memo) _level_finder_memo = std::make_shared<FinderMemo>();
    FinderMemo& fm = *static_cast<FinderMemo*>(_level_finder_memo.get());
    if (!fm.last || fm.last_symbol != symbol || fm.last_tf != tf_str) {
      auto it = fm.by_tag.try_emplace(symbol + "@" + tf_str).first;
      fm.last = &it->second, fm.last_tag = &it->first, fm.last_symbol = symbol, fm.last_tf = tf_str;
    }
    memo = fm.last, tag_at = fm.last_tag;
  } else {
    tag_own = symbol + "@" + tf_str;
  }
  const std::string& tag = *tag_at;
  const auto* frozen = static_cast<const FrozenConfig*>(_frozen_config.get());
  // Under a frozen configuration its level_finding node is the one the settings were read from.
  const Json* lf = memo && frozen && memo->settings_scope == frozen->id && memo->settings_cfg == &cfg
                       ? memo->settings_lf
                       : pb_detail::level_finding_node(cfg);
  if (!lf || lf->empty()) {
    QB_LOG_DEBUG(logger, "[LVL_SCAN] {} | пропуск: отсутствует блок level_finding в конфиге", tag);
    return own;
  }
  // The finder and the pass scratch below are the thread's, kept from call to call: made fresh,
  // their few hundred bytes would be cleared on every call. A call sets every field it reads.
  thread_local Finder f;
  f.begin_call();
  uint64_t p_read = 0;  // the reading of the memo's settings that f.p is, if it is one
  struct Settings {
    LfParams p;
    std::optional<double> tick;
    std::optional<int> precision;
  };
  auto read_settings = [&] {
    Settings st;
    st.p = read_params(*lf);
    if (const Json* si = cfg_find(cfg, "symbol_info"))
      if (const Json* sym = cfg_child_obj(*si, symbol)) {
        if (auto t = number_at(*sym, "tickSize")) st.tick = *t;
        if (const Json* pp = cfg_child(*sym, "pricePrecision"))
          if (auto v = checked_int<int>(*pp, true)) st.precision = *v;
      }
    return st;
  };
  // A frozen configuration is read once per node and symbol@tf.
  if (memo && frozen) {
    if (memo->settings_scope != frozen->id || memo->settings_cfg != &cfg || memo->settings_lf != lf) {
      const Settings st = read_settings();
      memo->settings_p = st.p, memo->settings_tick = st.tick, memo->settings_precision = st.precision;
      memo->settings_scope = frozen->id, memo->settings_cfg = &cfg, memo->settings_lf = lf;
      ++memo->settings_read;
    }
    f.p = memo->settings_p, f.tick = memo->settings_tick, f.precision = memo->settings_precision;
    p_read = memo->settings_read;
  } else {
    const Settings st = read_settings();
    f.p = st.p, f.tick = st.tick, f.precision = st.precision;
  }
  const LfParams& p = f.p;
  QB_LOG_DEBUG(logger,
               "[LVL_SCAN-cfg] {} | lookback={} min_touches={} min_bar_distance={} proximity_pct={} prom_atr_mult={} "
               "prom_price_pct={} top_k={} merge={} merge_within={} use_wicks_only={} relax={}",
               tag, p.lookback, p.min_touches, p.min_bar_distance, p.proximity_pct, p.prom_atr_mult, p.prom_price_pct,
               p.top_k, p.merge, p.merge_within, p.use_wicks_only, p.relax_levels);

  const std::size_t n = bars.size();
  if (n < 20) {
    QB_LOG_DEBUG(logger, "[LVL_SCAN] {} | пропуск: мало данных ({} < 20)", tag, n);
    return own;
  }
  auto suf = [&] { return _get_tf_suffix(tf_str); };  // for the skip lines only
  if (p.use_wicks_only) {
    std::vector<std::string> missing;
    if (bars.high.empty()) missing.push_back("high_" + suf());
    if (bars.low.empty()) missing.push_back("low_" + suf());
    if (!missing.empty()) {
      QB_LOG_DEBUG(logger, "[LVL_SCAN] {} | пропуск: нет колонок {}", tag, fmt::join(missing, ", "));
      return own;
    }
  } else if (bars.close.empty()) {
    QB_LOG_DEBUG(logger, "[LVL_SCAN] {} | пропуск: нет колонки close_{}", tag, suf());
    return own;
  }
  const std::size_t len = std::min(p.lookback, n), off = n - len;
  auto tail = [&](std::span<const double> s) { return s.empty() ? s : s.subspan(off, len); };
  f.t = bars.time.subspan(off, len);
  f.o = tail(bars.open), f.h = tail(bars.high), f.l = tail(bars.low), f.c = tail(bars.close), f.a = tail(bars.atr);
  if (bars.bars_id) f.tag = {bars.bars_id, bars.first_bar + off};
  // Working series: complete high-low rows, or the rows with a close.
  std::optional<std::size_t> last_work;
  for (std::size_t i = len; i-- > 0;) {
    const bool ok = p.use_wicks_only ? (!std::isnan(f.h[i]) && !std::isnan(f.l[i])) : !std::isnan(f.c[i]);
    if (ok) {
      last_work = i;
      break;
    }
  }
  if (!last_work) {
    QB_LOG_DEBUG(logger, "[LVL_SCAN] {} | пропуск: tail({}) -> пусто (после удаления строк с пропусками)", tag, p.lookback);
    return own;
  }
  const std::size_t nref = std::min<std::size_t>(10, len);
  double ref = f.c.empty() ? NaN : mean_last_present(f.c, nref);
  if (std::isnan(ref)) {
    for (std::size_t i = len; i-- > 0;)
      if (!f.h.empty() && !f.l.empty() && !std::isnan(f.h[i]) && !std::isnan(f.l[i])) {
        ref = (f.h[i] + f.l[i]) / 2.0;
        break;
      }
  }
  if (std::isnan(ref)) {
    double sum = 0;
    std::size_t cnt = 0;
    for (auto s : {f.o, f.h, f.l, f.c, f.a})
      for (double v : s)
        if (!std::isnan(v)) sum += v, ++cnt;
    ref = cnt ? sum / static_cast<double>(cnt) : NaN;
  }
  f.mean_atr = f.a.empty() ? 0.0 : mean_last_present(f.a, nref);
  if (std::isnan(f.mean_atr)) f.mean_atr = 0.0;
  const double atr_part = f.mean_atr * p.prom_atr_mult, price_part = ref * p.prom_price_pct;
  f.prominence = atr_part > 0 ? std::min(atr_part, price_part) : price_part;
  if (std::isnan(f.prominence)) f.prominence = 0;
  f.current = NaN;
  if (!f.c.empty())
    for (std::size_t i = len; i-- > 0;)
      if (!std::isnan(f.c[i])) {
        f.current = f.c[i];
        break;
      }
  if (std::isnan(f.current))
    for (std::size_t i = len; i-- > 0;)
      if (!f.h.empty() && !f.l.empty() && !std::isnan(f.h[i]) && !std::isnan(f.l[i])) {
        f.current = (f.h[i] + f.l[i]) / 2.0;
        break;
      }
  f.last_time = f.t[*last_work];
  // The unit letter in either case (ASCII: the locale-aware tolower costs a call per check).
  const char back = tf_str.empty() ? 'm' : tf_str.back();
  const char unit = back >= 'A' && back <= 'Z' ? static_cast<char>(back - 'A' + 'a') : back;
  f.unit_ms = unit == 'm' ? frame::MINUTE_MS : unit == 'h' ? frame::HOUR_MS : frame::DAY_MS;
  QB_LOG_DEBUG(logger, "[LVL_SCAN-prom] {} | ref_price={} mean_atr={} P={} current={} last_time={}", tag, ref,
               f.mean_atr, f.prominence, f.current, f.last_time);

  // The strict pass, then the two relaxed ones while nothing is found.
  struct PassDef {
    bool closes_both;
    double prox, prom;
    int dist, min_touches;
    const char* src;
  };
  auto dist_of = [&](double factor) { return std::max(1, static_cast<int>(std::nearbyint(p.min_bar_distance * factor))); };
  const PassDef defs[3] = {
      {false, p.proximity_pct, f.prominence, p.min_bar_distance, p.min_touches, "strict"},
      {false, std::min(p.proximity_pct * p.relax1_prox, 0.02), std::max(f.prominence * p.relax1_prom, 1e-12),
       dist_of(0.7), std::max(1, p.relax1_min_touches), "relax1"},
      {true, std::min(p.proximity_pct * p.relax2_prox, 0.02), std::max(f.prominence * p.relax2_prom, 1e-12),
       dist_of(0.5), std::max(1, p.relax2_min_touches), "relax2"}};
  // Pivot lists of the passes: the memo's, else this call's own.
  thread_local Finder::PivotPair piv_own[3];
  Finder::PivotPair* piv_at[3] = {&piv_own[0], &piv_own[1], &piv_own[2]};
  bool piv_made[3] = {false, false, false};
  if (memo)
    for (int k = 0; k < 3; ++k) {
      // The memo's lists are swapped in for the call and back out at its end.
      std::swap(piv_own[k].res, memo->pivot_store[k][0]);
      std::swap(piv_own[k].sup, memo->pivot_store[k][1]);
    }
  struct PivotReturn {
    FinderMemo::Entry* memo;
    Finder::PivotPair* own;
    ~PivotReturn() {
      if (memo)
        for (int k = 0; k < 3; ++k) std::swap(own[k].res, memo->pivot_store[k][0]), std::swap(own[k].sup, memo->pivot_store[k][1]);
    }
  } piv_return{memo, piv_own};
  thread_local PassKey keys[3];
  bool key_made[3] = {false, false, false};
  auto pivots_of = [&](int k) -> Finder::PivotPair& {
    if (!piv_made[k]) f.pivot_pair(*piv_at[k], defs[k].closes_both, defs[k].prom, defs[k].dist), piv_made[k] = true;
    return *piv_at[k];
  };
  auto key_of = [&](int k) -> const PassKey& {
    if (!key_made[k]) keys[k] = PassKey{f.key_of(pivots_of(k).res), f.key_of(pivots_of(k).sup)}, key_made[k] = true;
    return keys[k];
  };

  // The passes and the dedup depend on the pivots and on these inputs only; with debug lines off
  // a call that repeats them takes the last result of that stage instead of clustering again.
  // The nearest-level cut and the spacing that follow are redone on every call.
  auto any_nan_atr = [&](const PassKey& k) {
    for (const auto* side : {&k.first, &k.second})
      for (const PivotKey& pk : *side)
        if (std::isnan(std::bit_cast<double>(pk.v[5]))) return true;
    return false;
  };
  // The levels are made in the storage of the memo's spare result (the one held before the last).
  LevelLists out_own;
  LevelLists& out = memo ? memo->spare : out_own;
  bool hit = false, clusters_hit = false;
  if (memo) {
    FinderMemo::Entry& e = *memo;
    f.trackers = &e.peaks;
    f.presence = e.presence;
    const bool same_p = (p_read != 0 && e.p_read == p_read) || e.p == p;
    bool same = !e.passes.empty() && same_p && e.tick == f.tick && e.precision == f.precision &&
                e.unit_ms == f.unit_ms;
    // Bars of the level bars the passes' keys were taken from are compared by their numbers.
    const bool by_bars = f.tag.id != 0 && e.passes_bars_id == f.tag.id;
    for (std::size_t k = 0; same && k < e.passes.size(); ++k) {
      const Finder::PivotPair& pp = pivots_of(static_cast<int>(k));
      if (by_bars)
        same = f.bars_equal(e.passes_bars[k][0], pp.res) && f.bars_equal(e.passes_bars[k][1], pp.sup);
      else
        same = f.key_equals(e.passes[k].first, pp.res) && f.key_equals(e.passes[k].second, pp.sup);
    }
    const bool nan_atr = same && e.passes_nan_atr;
    // Mean ATR: wick floor of pivots without their own ATR, and the price window; current price: the window.
    if (same && (p.window_on || nan_atr)) same = e.mean_atr == bits(f.mean_atr);
    if (same && p.window_on) same = e.current == bits(f.current);
    clusters_hit = same;
    // The last bar's time: the freshness and scores of top_into.
    hit = same && e.last_time == f.last_time;
  }
  if (!hit) {
    if (clusters_hit) {
      // Only the last bar's time moved: the kept pass's clusters stand, their filtering is redone.
      const auto& sides = memo->sides[memo->clusters_pass];
      f.top_into(sides[0].clusters, out.resistance);
      f.top_into(sides[1].clusters, out.support);
    } else {
      std::vector<PassKey> ran;
      thread_local LevelLists clusters_own[3];  // without the memo
      // Until the passes below are all made, the memo's kept passes name none.
      if (memo) memo->passes.clear();
      auto run_into = [&](int k, LevelLists& r) {
        if (memo_on) ran.push_back(key_of(k));
        const PassDef& d = defs[k];
        const std::vector<LevelRecord>*res_c = nullptr, *sup_c = nullptr;
        if (memo) {
          // Each side's clusters, reused when that side's pivots are the ones they were made from.
          const Finder::PivotPair& pp = pivots_of(k);
          f.pivot_counts = {pp.res.size(), pp.sup.size()};
          res_c = &f.side_clusters(pp.res, key_of(k).first, true, d.prox, d.dist, d.min_touches, d.src, memo->sides[k][0]);
          sup_c = &f.side_clusters(pp.sup, key_of(k).second, false, d.prox, d.dist, d.min_touches, d.src, memo->sides[k][1]);
        } else {
          clusters_own[k] = f.pass_clusters(pivots_of(k), d.prox, d.dist, d.min_touches, d.src);
          res_c = &clusters_own[k].resistance, sup_c = &clusters_own[k].support;
        }
        f.top_into(*res_c, r.resistance);
        f.top_into(*sup_c, r.support);
      };
      auto run = [&](int k) {
        LevelLists r;
        run_into(k, r);
        return r;
      };
      int kept = 0;
      run_into(0, out);
      QB_LOG_DEBUG(logger, "[LVL_SCAN-peaks] {} | R_pivots={} S_pivots={} len={}", tag, f.pivot_counts.first,
                   f.pivot_counts.second, len);
      if (out.empty() && p.relax_levels) {
        LevelLists r1 = run(1);
        if (!r1.empty()) {
          out = std::move(r1), kept = 1;
        } else {
          LevelLists r2 = run(2);
          if (!r2.empty()) out = std::move(r2), kept = 2;
        }
      }
      if (memo) {
        memo->clusters_pass = kept, memo->passes = std::move(ran);
        memo->passes_bars_id = f.tag.id;
        memo->passes_nan_atr = false;
        for (std::size_t k = 0; k < memo->passes.size(); ++k) {
          memo->passes_nan_atr = memo->passes_nan_atr || any_nan_atr(memo->passes[k]);
          if (f.tag.id) f.bars_of(piv_at[k]->res, memo->passes_bars[k][0]), f.bars_of(piv_at[k]->sup, memo->passes_bars[k][1]);
        }
      }
    }
    f.post_dedup(out.resistance);
    f.post_dedup(out.support);
    if (memo) {
      memo->p = p;
      memo->p_read = p_read;
      memo->tick = f.tick;
      memo->precision = f.precision;
      memo->unit_ms = f.unit_ms;
      memo->last_time = f.last_time;
      memo->mean_atr = bits(f.mean_atr);
      memo->current = bits(f.current);
      std::swap(memo->out, memo->spare);  // `out` is the spare
      ++memo->out_gen;
    }
  }

  double min_sep = 0;
  if (p.sep_atr_mult > 0 && f.mean_atr > 0) min_sep = p.sep_atr_mult * f.mean_atr;
  if (p.sep_ticks > 0 && f.tick && *f.tick > 0) min_sep = std::max(min_sep, p.sep_ticks * *f.tick);
  if (memo) {
    // The nearest-level cut and the spacing below, on positions in the held result: the levels
    // are copied only when the choice differs from the last call's. The choice reads the held
    // result, the scores (the last bar's time), the spacing and, for the cut, the current price;
    // a call that repeats them all repeats the last choice.
    const uint64_t sep_bits = bits(min_sep), cur_bits = p.top_k_near != 0 ? bits(f.current) : 0;
    const bool same_sep =
        memo->final_sep == sep_bits || (memo->final_sep_lo < min_sep && min_sep <= memo->final_sep_hi);
    if (memo->final_valid && memo->final_gen == memo->out_gen && memo->final_last_time == f.last_time && same_sep &&
        memo->final_current == cur_bits) {
      if (result_id) *result_id = memo->final_id;
      return memo->final;
    }
    // Stable insertion sort of a few positions (as std::stable_sort orders them, without its buffer).
    auto stable_small_sort = [](std::vector<std::size_t>& v, auto&& less) {
      for (std::size_t i = 1; i < v.size(); ++i)
        for (std::size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    };
    // Scratch kept between calls of the thread: no allocation once grown.
    thread_local std::vector<std::size_t> sel_buf[2], ord_buf, kept_buf;
    thread_local std::vector<double> sc_buf;
    auto select = [&](const std::vector<LevelRecord>& side, std::vector<std::size_t>& idx) {
      idx.resize(side.size());
      std::iota(idx.begin(), idx.end(), std::size_t{0});
      if (p.top_k_near != 0 && !side.empty()) {
        stable_small_sort(idx, [&](std::size_t x, std::size_t y) {
          return std::fabs(side[x].price - f.current) < std::fabs(side[y].price - f.current);
        });
        idx.resize(static_cast<std::size_t>(
            std::max<long long>(1, std::min<long long>(p.top_k_near, static_cast<long long>(side.size())))));
      }
      if (min_sep > 0) {
        std::vector<double>& sc = sc_buf;
        std::vector<std::size_t>& ord = ord_buf;
        sc.resize(idx.size()), ord.resize(idx.size());
        for (std::size_t j = 0; j < idx.size(); ++j) sc[j] = f.score(side[idx[j]]), ord[j] = j;
        stable_small_sort(ord, [&](std::size_t x, std::size_t y) { return sc[x] > sc[y]; });
        std::vector<std::size_t>& kept = kept_buf;
        kept.clear();
        for (std::size_t j : ord) {
          bool far = true;
          for (std::size_t k : kept)
            if (std::fabs(side[k].price - side[idx[j]].price) < min_sep) far = false;
          if (far) kept.push_back(idx[j]);
        }
        for (std::size_t i = 1; i < kept.size(); ++i)
          for (std::size_t j = i; j > 0 && side[kept[j]].price < side[kept[j - 1]].price; --j) std::swap(kept[j], kept[j - 1]);
        idx.assign(kept.begin(), kept.end());
      }
    };
    const LevelLists& base = memo->out;
    std::vector<std::size_t>&sel_r = sel_buf[0], &sel_s = sel_buf[1];
    select(base.resistance, sel_r);
    select(base.support, sel_s);
    if (!memo->final_valid || memo->final_gen != memo->out_gen || sel_r != memo->final_r || sel_s != memo->final_s) {
      // Assigned in place: the levels' storage of the last final result is reused.
      auto take = [](const std::vector<LevelRecord>& from, const std::vector<std::size_t>& sel, std::vector<LevelRecord>& to) {
        to.resize(sel.size());
        for (std::size_t j = 0; j < sel.size(); ++j) to[j] = from[sel[j]];
      };
      take(base.resistance, sel_r, memo->final.resistance);
      take(base.support, sel_s, memo->final.support);
      memo->final_r = sel_r, memo->final_s = sel_s;
      memo->final_gen = memo->out_gen;
      memo->final_valid = true;
      memo->final_id = next_result_id();
    }
    memo->final_last_time = f.last_time, memo->final_sep = sep_bits, memo->final_current = cur_bits;
    // The distances nearest below and at or above min_sep (NaN: the bits alone).
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    auto bound = [&](double d) {
      if (std::isnan(d)) return;
      if (d < min_sep) lo = std::max(lo, d);
      else hi = std::min(hi, d);
    };
    if (std::isnan(min_sep)) {
      lo = 0, hi = -1;
    } else {
      bound(0.0);
      for (const auto* side : {&base.resistance, &base.support})
        for (std::size_t i = 0; i < side->size(); ++i)
          for (std::size_t j = i + 1; j < side->size(); ++j) bound(std::fabs((*side)[i].price - (*side)[j].price));
    }
    memo->final_sep_lo = lo, memo->final_sep_hi = hi;
    if (result_id) *result_id = memo->final_id;
    return memo->final;
  }

  f.nearest(out.resistance);
  f.nearest(out.support);
  if (min_sep > 0) {
    auto space = [&](std::vector<LevelRecord>& side, const char* name) {
      const std::size_t before = side.size();
      std::vector<double> sc(side.size());
      std::vector<std::size_t> ord(side.size());
      for (std::size_t i = 0; i < side.size(); ++i) sc[i] = f.score(side[i]), ord[i] = i;
      std::stable_sort(ord.begin(), ord.end(), [&](std::size_t x, std::size_t y) { return sc[x] > sc[y]; });
      std::vector<LevelRecord> kept;
      kept.reserve(side.size());
      for (std::size_t i : ord) {
        bool far = true;
        for (const auto& k : kept)
          if (std::fabs(k.price - side[i].price) < min_sep) far = false;
        if (far) kept.push_back(std::move(side[i]));  // each level is looked at once
      }
      // Stable insertion sort by price: a few levels, and no buffer to allocate.
      for (std::size_t i = 1; i < kept.size(); ++i)
        for (std::size_t j = i; j > 0 && kept[j].price < kept[j - 1].price; --j) std::swap(kept[j], kept[j - 1]);
      side = std::move(kept);
      QB_LOG_DEBUG(logger, "[LVL_SPACING] {} | {}: min_sep={:.6f} (atr_mult={}, ticks={}) | before={} -> after={}", tag,
                   name, min_sep, p.sep_atr_mult, p.sep_ticks, before, side.size());
    };
    space(out.resistance, "R");
    space(out.support, "S");
  }
  const int dec = f.precision.value_or(6);
  if (logger->should_log(spdlog::level::debug))
    QB_LOG_DEBUG(logger, "[LVL_SCAN-final] {} | final: R={} [{}] | S={} [{}]", tag, out.resistance.size(),
                 price_list(out.resistance, dec, 5), out.support.size(), price_list(out.support, dec, 5));
  own = std::move(out);
  return own;
}

}  // namespace qb
