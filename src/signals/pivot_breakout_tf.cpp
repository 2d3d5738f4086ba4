// Timeframe columns with ATR over a row range: columns as held, from the other suffix form or
// resampled from the plain columns; optionally one row per timeframe bucket.
#include "market/data_handler_detail.hpp"
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <map>

namespace qb {

namespace {

using frame::NaN;

constexpr std::size_t ATR_WINDOW = 14;

// "m5" -> "5m"; empty for a suffix without one.
std::string alt_suffix(const std::string& s) {
  if (s.size() < 2 || (s[0] != 'm' && s[0] != 'h' && s[0] != 'd')) return {};
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return {};
  return s.substr(1) + s[0];
}

std::span<const double> own_span(const std::vector<double>& v) { return {v.data(), v.size()}; }

// ATR at row i: the mean of the present true ranges of the last 14 rows from row `first` on
// (NaN when none).
double window_atr(const std::vector<double>& tr, std::size_t i, std::size_t first = 0) {
  const std::size_t lo = i + 1 >= first + ATR_WINDOW ? i + 1 - ATR_WINDOW : first;
  double sum = 0;
  std::size_t cnt = 0;
  for (std::size_t j = lo; j <= i; ++j)
    if (!std::isnan(tr[j])) {
      sum += tr[j];
      ++cnt;
    }
  return cnt ? sum / static_cast<double>(cnt) : NaN;
}

// ATR over rows: the mean of the present true ranges of the last 14 rows (at least one); the
// first row has no previous close and no true range. Rows before `from` are left NaN.
void atr_over(std::span<const double> h, std::span<const double> l, std::span<const double> c,
              std::vector<double>& out, std::size_t from = 0) {
  const std::size_t n = h.size();
  thread_local std::vector<double> tr;  // scratch kept between calls of the thread
  tr.assign(n, NaN);
  for (std::size_t i = 1; i < n; ++i) tr[i] = dh_detail::true_range(h[i], l[i], c[i - 1]);
  out.assign(n, NaN);
  // nan_before[j]: missing true ranges among rows 0..j-1.
  thread_local std::vector<std::size_t> nan_before;
  nan_before.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) nan_before[j + 1] = nan_before[j] + (std::isnan(tr[j]) ? 1 : 0);
  constexpr std::size_t W = ATR_WINDOW;
  // Four full windows without a missing value at a time: each summed in its own row order, as
  // a single window is, so the values are the same; the four sums only overlap in time.
  for (std::size_t i = from; i < n;) {
    if (i + 4 <= n && i + 1 >= W && nan_before[i + 4] == nan_before[i + 1 - W]) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      const double* t = tr.data() + (i + 1 - W);
      for (std::size_t j = 0; j < W; ++j) s0 += t[j], s1 += t[j + 1], s2 += t[j + 2], s3 += t[j + 3];
      const double w = static_cast<double>(W);
      out[i] = s0 / w, out[i + 1] = s1 / w, out[i + 2] = s2 / w, out[i + 3] = s3 / w;
      i += 4;
      continue;
    }
    out[i] = window_atr(tr, i);
    ++i;
  }
}

bool any_value(std::span<const double> v) {
  for (double x : v)
    if (!std::isnan(x)) return true;
  return false;
}

// Floor of t to a multiple of w (epoch aligned).
int64_t floor_to(int64_t t, int64_t w) {
  int64_t q = t / w;
  if (t % w < 0) --q;
  return q * w;
}

// First row in [lo, hi] whose time is at least t (idx[hi] >= t): exponential search back from hi,
// then binary search, so a bucket costs the log of its row count.
std::size_t first_row_at_or_after(const std::vector<int64_t>& idx, std::size_t lo, std::size_t hi, int64_t t) {
  std::size_t good = hi, step = 1;
  while (good > lo) {
    const std::size_t probe = good - lo >= step ? good - step : lo;
    if (idx[probe] >= t) {
      good = probe;
      step *= 2;
      continue;
    }
    return static_cast<std::size_t>(std::lower_bound(idx.begin() + static_cast<std::ptrdiff_t>(probe) + 1,
                                                     idx.begin() + static_cast<std::ptrdiff_t>(good) + 1, t) -
                                    idx.begin());
  }
  return lo;
}

// Last rows of the buckets of [begin, end), newest first, at most `limit` (0: all).
std::vector<std::size_t> bucket_last_rows(const std::vector<int64_t>& idx, std::size_t begin, std::size_t end, int64_t w,
                                          std::size_t limit, bool& reached_begin) {
  std::vector<std::size_t> out;
  reached_begin = false;
  if (end <= begin) {
    reached_begin = true;
    return out;
  }
  std::size_t r = end - 1;
  while (true) {
    out.push_back(r);
    const std::size_t first = first_row_at_or_after(idx, begin, r, floor_to(idx[r], w));
    if (first == begin) {
      reached_begin = true;
      break;
    }
    if (limit && out.size() >= limit) break;
    r = first - 1;
  }
  return out;
}

// One row per bucket of the view's rows: the bucket's last row under the bucket start, the ATR
// computed on those rows. `last` holds the buckets' last rows in time order; beyond max_bars,
// the first of them only warm the ATR up (the first row has no true range either way).
std::optional<TfColumns> collapse_columns(const FrameRows& rows, const TfColumns& v, int64_t w, std::size_t max_bars,
                                          const std::vector<std::size_t>& last) {
  const auto& idx = rows.frame->index();
  const std::size_t n = rows.size();
  const std::string& suf = v.suffix;
  TfColumns c;
  c.suffix = suf;
  c.source_rows = n;
  const std::size_t m = last.size();
  if (m == 0 || v.high.empty() || v.low.empty() || v.close.empty()) return std::nullopt;
  // Bars of the warm-up buckets feed the ATR only.
  const std::size_t drop = max_bars && m > max_bars ? m - max_bars : 0;
  auto at = [&](std::span<const double> src, std::size_t k) { return src[last[k] - rows.begin]; };
  thread_local std::vector<double> h, l, cl, atr;  // scratch kept between calls of the thread
  h.resize(m), l.resize(m), cl.resize(m);
  for (std::size_t k = 0; k < m; ++k) h[k] = at(v.high, k), l[k] = at(v.low, k), cl[k] = at(v.close, k);
  atr_over(h, l, cl, atr, drop);  // the warm-up bars' own ATR is not kept
  const std::size_t out_n = m - drop;
  auto gather = [&](std::span<const double> src, std::vector<double>& own, std::span<const double>& dst) {
    if (src.empty()) return;
    own.resize(out_n);
    for (std::size_t k = 0; k < out_n; ++k) own[k] = at(src, k + drop);
    dst = own_span(own);
  };
  c.own_time.resize(out_n);
  for (std::size_t k = 0; k < out_n; ++k) c.own_time[k] = floor_to(idx[last[k + drop]], w);
  gather(v.open, c.own_open, c.open);
  gather(v.high, c.own_high, c.high);
  gather(v.low, c.own_low, c.low);
  gather(v.close, c.own_close, c.close);
  gather(v.volume, c.own_volume, c.volume);
  c.own_atr.assign(atr.begin() + static_cast<std::ptrdiff_t>(drop), atr.end());
  c.atr = own_span(c.own_atr);
  c.time = std::span<const int64_t>(c.own_time.data(), c.own_time.size());
  return c;
}

}  // namespace

namespace pb_detail {

std::optional<TfColumns> collapse_tf_columns(const FrameRows& rows, const TfColumns& v, int64_t w, std::size_t max_bars) {
  const std::size_t limit = max_bars ? max_bars + ATR_WINDOW : 0;
  bool reached_begin = false;
  std::vector<std::size_t> last = bucket_last_rows(rows.frame->index(), rows.begin, rows.end, w, limit, reached_begin);
  std::reverse(last.begin(), last.end());
  return collapse_columns(rows, v, w, max_bars, last);
}

}  // namespace pb_detail

namespace {

// The level bars of one symbol@tf as last collapsed, extended row by row: a row added to the
// rows seen changes only the newest bucket (or starts one), so only its bar and ATR are redone.
struct BarTrack {
  std::string tf;  // the timeframe text that gave w, suffix and the column names
  int64_t w = 0;
  std::string suffix;
  std::array<std::string, 5> names;  // open_, high_, low_, close_, volume_ with suffix
  ColumnSlots<5> slots;              // their positions
  std::size_t max_bars = 0;
  bool with_volume = false;
  // The rows seen: their count, first and last time and the last row's values.
  std::size_t rows_n = 0;
  int64_t first_time = 0, last_time = 0;
  std::array<uint64_t, 5> last_vals{};
  // Bars, oldest first, from position `head` on: the last max_bars + ATR_WINDOW buckets (the
  // first ones warm the ATR up). A dropped bar only moves `head`; the dropped prefix is erased
  // once it is as long as the bars kept, so a drop costs no move of the bars.
  std::size_t head = 0;
  // Names the bars since the last full collapse (bars_id of the views); `base` bars were erased.
  uint64_t id = 0, base = 0;
  std::vector<int64_t> time;
  std::vector<double> o, h, l, c, v, tr, atr;
  TfColumns view;  // the last call's bars, handed out by pointer
};

struct BarTracks {
  std::map<std::string, BarTrack> by_tag;
  // The entry of the last call and its key.
  const std::string* last_tag = nullptr;
  BarTrack* last = nullptr;
};

// The price columns of the rows (empty: missing).
struct RowColumns {
  std::span<const double> open, high, low, close, volume;
};

uint64_t bits_or_missing(std::span<const double> s, std::size_t i) {
  return s.empty() ? ~uint64_t{0} : std::bit_cast<uint64_t>(s[i]);
}

std::array<uint64_t, 5> row_values(const RowColumns& v, std::size_t i) {
  return {bits_or_missing(v.open, i), bits_or_missing(v.high, i), bits_or_missing(v.low, i),
          bits_or_missing(v.close, i), bits_or_missing(v.volume, i)};
}

// A value unique in the process, naming the bars of one full collapse.
uint64_t next_bars_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void track_full(BarTrack& b, const FrameRows& rows, const RowColumns& v) {
  b.id = next_bars_id(), b.base = 0;
  bool reached_begin = false;
  std::vector<std::size_t> last =
      bucket_last_rows(rows.frame->index(), rows.begin, rows.end, b.w, b.max_bars + ATR_WINDOW, reached_begin);
  std::reverse(last.begin(), last.end());
  const std::size_t m = last.size();
  const auto& idx = rows.frame->index();
  b.head = 0;
  for (auto* a : {&b.o, &b.h, &b.l, &b.c, &b.v, &b.tr}) a->resize(m);
  b.time.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t r = last[k] - rows.begin;
    b.time[k] = floor_to(idx[last[k]], b.w);
    b.o[k] = v.open[r], b.h[k] = v.high[r], b.l[k] = v.low[r], b.c[k] = v.close[r];
    b.v[k] = b.with_volume ? v.volume[r] : NaN;
  }
  atr_over(b.h, b.l, b.c, b.atr);
  for (std::size_t k = 0; k < m; ++k) b.tr[k] = k ? dh_detail::true_range(b.h[k], b.l[k], b.c[k - 1]) : NaN;
}

// The row rows[n-1] added to the rows seen.
void track_add(BarTrack& b, const RowColumns& v, std::size_t r, int64_t t) {
  const int64_t bucket = floor_to(t, b.w);
  if (b.time.size() == b.head || bucket != b.time.back()) {
    for (auto* a : {&b.o, &b.h, &b.l, &b.c, &b.v, &b.tr, &b.atr}) a->push_back(NaN);
    b.time.push_back(bucket);
  }
  const std::size_t k = b.time.size() - 1;
  b.o[k] = v.open[r], b.h[k] = v.high[r], b.l[k] = v.low[r], b.c[k] = v.close[r];
  b.v[k] = b.with_volume ? v.volume[r] : NaN;
  b.tr[k] = k > b.head ? dh_detail::true_range(b.h[k], b.l[k], b.c[k - 1]) : NaN;
  b.atr[k] = window_atr(b.tr, k, b.head);
  const std::size_t kept = b.max_bars + ATR_WINDOW;
  if (b.time.size() - b.head > kept) {
    ++b.head;
    // The new first bar has no previous close. The ATR windows that held it are those of the
    // first ATR_WINDOW bars, which only warm the ATR up now that max_bars follow them: their
    // ATR is not handed out, and the later bars' windows never reach the first bar.
    b.tr[b.head] = NaN;
    if (b.head >= kept) {
      const auto cut = static_cast<std::ptrdiff_t>(b.head);
      for (auto* a : {&b.o, &b.h, &b.l, &b.c, &b.v, &b.tr, &b.atr}) a->erase(a->begin(), a->begin() + cut);
      b.time.erase(b.time.begin(), b.time.begin() + cut);
      b.head = 0;
      b.base += static_cast<uint64_t>(cut);
    }
  }
}

}  // namespace

const TfColumns* PivotBreakoutStrategy::_level_bars(const FrameRows& rows, const std::string& tf,
                                                    const std::string& tag, std::size_t max_bars,
                                                    std::unique_ptr<TfColumns>& store) const {
  auto computed = [&]() -> const TfColumns* {
    std::optional<TfColumns> made = _ensure_tf_columns_with_atr(rows, tf, true, tag, max_bars);
    store = made ? std::make_unique<TfColumns>(std::move(*made)) : nullptr;
    return store.get();
  };
  const std::size_t n = rows.size();
  if (!rows.frame || n == 0 || max_bars == 0 || logger->should_log(spdlog::level::debug)) return computed();
  if (!_level_bar_tracks) _level_bar_tracks = std::make_shared<BarTracks>();
  BarTracks& tracks = *static_cast<BarTracks*>(_level_bar_tracks.get());
  if (!tracks.last || *tracks.last_tag != tag) {
    auto it = tracks.by_tag.try_emplace(tag).first;
    tracks.last_tag = &it->first, tracks.last = &it->second;
  }
  BarTrack& b = *tracks.last;
  if (b.tf.empty() || b.tf != tf) {
    // A new timeframe: its suffix, bucket width and column names; the bars are collapsed anew.
    b.tf = tf, b.suffix = _get_tf_suffix(tf), b.w = _tf_to_duration_ms(tf);
    int k = 0;
    for (const char* base : {"open_", "high_", "low_", "close_", "volume_"}) b.names[k++] = base + b.suffix;
    b.slots.reset();
    b.rows_n = 0;
    b.view.suffix = b.suffix;
  }
  const auto& pos = b.slots.of(*rows.frame, [&](std::size_t i) { return column_position(*rows.frame, b.names[i]); });
  const RowColumns v{rows.col_at(pos[0]), rows.col_at(pos[1]), rows.col_at(pos[2]), rows.col_at(pos[3]),
                     rows.col_at(pos[4])};
  if (v.open.empty() || v.high.empty() || v.low.empty() || v.close.empty()) return computed();
  const bool with_volume = !v.volume.empty();
  const bool same_kind =
      b.rows_n > 0 && b.max_bars == max_bars && b.with_volume == with_volume && rows.time(0) == b.first_time;
  if (same_kind && n == b.rows_n && rows.time(n - 1) == b.last_time && row_values(v, n - 1) == b.last_vals) {
    // the rows seen again
  } else if (same_kind && n == b.rows_n + 1 && rows.time(n - 2) == b.last_time && rows.time(n - 1) > b.last_time &&
             row_values(v, n - 2) == b.last_vals) {
    track_add(b, v, n - 1, rows.time(n - 1));
  } else {
    b.max_bars = max_bars, b.with_volume = with_volume;
    track_full(b, rows, v);
  }
  b.rows_n = n, b.first_time = rows.time(0), b.last_time = rows.time(n - 1), b.last_vals = row_values(v, n - 1);

  const std::size_t m = b.time.size() - b.head;
  const std::size_t drop = b.head + (m > max_bars ? m - max_bars : 0);
  const std::size_t out_n = b.time.size() - drop;
  auto tail = [&](const std::vector<double>& a) { return std::span<const double>(a.data() + drop, out_n); };
  TfColumns& out = b.view;
  out.source_rows = n;
  out.time = std::span<const int64_t>(b.time.data() + drop, out_n);
  // Only the newest bar is ever rewritten (track_add), so a bar's values hold once a later one exists.
  out.bars_id = b.id, out.first_bar = b.base + drop;
  out.open = tail(b.o), out.high = tail(b.h), out.low = tail(b.l), out.close = tail(b.c), out.atr = tail(b.atr);
  out.volume = with_volume ? tail(b.v) : std::span<const double>();
  return &out;
}

TfColumns TfColumns::of(const FrameRows& rows, const std::string& suffix) {
  TfColumns v;
  v.suffix = suffix;
  v.source_rows = rows.size();
  if (!rows.frame) return v;
  v.time = std::span<const int64_t>(rows.frame->index().data() + rows.begin, rows.size());
  v.open = rows.col("open_" + suffix);
  v.high = rows.col("high_" + suffix);
  v.low = rows.col("low_" + suffix);
  v.close = rows.col("close_" + suffix);
  v.volume = rows.col("volume_" + suffix);
  v.atr = rows.col("atr_" + suffix);
  return v;
}

std::optional<TfColumns> PivotBreakoutStrategy::_ensure_tf_columns_with_atr(const FrameRows& rows, const std::string& tf,
                                                                            bool collapse_to_tf,
                                                                            const std::string& collapse_log_tag,
                                                                            std::size_t max_bars) const {
  if (!rows.frame) return std::nullopt;
  const std::string suf = _get_tf_suffix(tf);
  const std::string alt = alt_suffix(suf);
  TfColumns v = TfColumns::of(rows, suf);
  const std::size_t n = rows.size();
  auto all_prices = [&] { return !v.open.empty() && !v.high.empty() && !v.low.empty() && !v.close.empty(); };
  auto has_all = [&](const std::string& s) {
    for (const char* k : {"open_", "high_", "low_", "close_"})
      if (!rows.has(k + s)) return false;
    return true;
  };
  const bool plain = rows.has("open") && rows.has("high") && rows.has("low") && rows.has("close");
  if (n == 0) {
    if (!has_all(suf) && !(!alt.empty() && has_all(alt)) && !plain) return std::nullopt;
    return v;
  }
  if (!all_prices() && !alt.empty() && has_all(alt)) {
    if (v.open.empty()) v.open = rows.col("open_" + alt);
    if (v.high.empty()) v.high = rows.col("high_" + alt);
    if (v.low.empty()) v.low = rows.col("low_" + alt);
    if (v.close.empty()) v.close = rows.col("close_" + alt);
    if (v.volume.empty()) v.volume = rows.col("volume_" + alt);
  }
  if (!all_prices()) {
    // Resample the plain columns: bins (a, a + w] labelled a + w, each value landing on the row
    // of its label and carried forward. Present suffixed columns are kept.
    const auto po = rows.col("open"), ph = rows.col("high"), pl = rows.col("low"), pc = rows.col("close");
    if (!plain) return std::nullopt;
    const auto pv = rows.col("volume");
    const bool with_vol = rows.has("volume");
    const int64_t w = _tf_to_duration_ms(tf);
    const int64_t origin = n ? frame::floor_to_day(rows.time(0)) : 0;
    std::vector<double> ro(n, NaN), rh(n, NaN), rl(n, NaN), rc(n, NaN), rv(with_vol ? n : 0, NaN);
    double ao = NaN, ah = NaN, al = NaN, ac = NaN, av = 0;
    double co = NaN, ch = NaN, cl = NaN, cc = NaN, cv = NaN;
    int64_t cur_label = 0;
    bool open_bin = false;
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t t = rows.time(i);
      const int64_t label = frame::bin_edge(t, origin, w, frame::Side::Right);
      if (!open_bin || label != cur_label) {
        ao = ah = al = ac = NaN;
        av = 0;
        cur_label = label;
        open_bin = true;
      }
      if (std::isnan(ao) && !std::isnan(po[i])) ao = po[i];
      if (!std::isnan(ph[i]) && (std::isnan(ah) || ph[i] > ah)) ah = ph[i];
      if (!std::isnan(pl[i]) && (std::isnan(al) || pl[i] < al)) al = pl[i];
      if (!std::isnan(pc[i])) ac = pc[i];
      if (with_vol && !std::isnan(pv[i])) av += pv[i];
      if (t == label && !std::isnan(ao) && !std::isnan(ah) && !std::isnan(al) && !std::isnan(ac)) {
        co = ao, ch = ah, cl = al, cc = ac, cv = av;
      }
      ro[i] = co, rh[i] = ch, rl[i] = cl, rc[i] = cc;
      if (with_vol) rv[i] = cv;
    }
    auto take = [](std::span<const double>& dst, std::vector<double>& own, std::vector<double>& src) {
      if (!dst.empty()) return;
      own = std::move(src);
      dst = own_span(own);
    };
    take(v.open, v.own_open, ro);
    take(v.high, v.own_high, rh);
    take(v.low, v.own_low, rl);
    take(v.close, v.own_close, rc);
    if (with_vol) take(v.volume, v.own_volume, rv);
  }

  if (collapse_to_tf) {
    const int64_t w = _tf_to_duration_ms(tf);
    std::optional<TfColumns> c = pb_detail::collapse_tf_columns(rows, v, w, max_bars);
    // With a bar limit the unique rows are the buckets kept (counting all would read every row).
    if (!collapse_log_tag.empty())
      QB_LOG_DEBUG(logger, "[LVL_COLLAPSE] {} tf={} rows: raw={} -> unique={}", collapse_log_tag, tf, n,
                   c ? c->size() : 0);
    return c;
  }

  if (v.high.empty() || v.low.empty() || v.close.empty()) return std::nullopt;
  if (v.atr.empty() || !any_value(v.atr)) {
    atr_over(v.high, v.low, v.close, v.own_atr);
    v.atr = own_span(v.own_atr);
  }
  return v;
}

}  // namespace qb
