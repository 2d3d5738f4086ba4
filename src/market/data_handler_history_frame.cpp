// History form of the signal frame: row t is what the live frame built from the candles up to t
// shows on its last row. A higher-timeframe bar whose start minute is present shows, at t, the
// part of the bar up to t; rows of earlier bars show their whole bars. Smoothing states run over
// the whole bars ("final run"), are taken at each bar start and advanced over the part bar in
// closed form. Whole-bar values are constant over a bin's rows, so they are kept once per bin;
// every output column is written once, in row order.
#include "market/data_handler.hpp"
#include "market/data_handler_detail.hpp"
#include "platform/base/async.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace qb {

using namespace dh_detail;
using frame::NaN;

namespace {

inline double safe_div(double a, double b) { return (b == 0.0 || std::isnan(b)) ? NaN : a / b; }

// Factor and cached powers of one smoothing: step(k) = (d / (d + a))^k, decay(k) = d^k, d = 1 - a.
class Powers {
 public:
  explicit Powers(double alpha) : a(alpha), d(1.0 - alpha), step_base_(d / (d + a)) {
    for (std::size_t k = 0; k < kTable; ++k) {
      step_[k] = std::pow(step_base_, static_cast<double>(k));
      decay_[k] = std::pow(d, static_cast<double>(k));
    }
  }
  double step(std::size_t k) const { return k < kTable ? step_[k] : std::pow(step_base_, static_cast<double>(k)); }
  double decay(std::size_t k) const { return k < kTable ? decay_[k] : std::pow(d, static_cast<double>(k)); }

  const double a, d;

 private:
  static constexpr std::size_t kTable = 242;  // a four-hour bar has 240 minute rows
  double step_base_;
  std::array<double, kTable> step_{}, decay_{};
};

// Exponential smoothing as frame::Ewm computes it, inline.
struct Smooth {
  const Powers* pw;
  double w = NaN, old_wt = 1.0;
  bool started = false;
  explicit Smooth(const Powers& p) : pw(&p) {}
  [[gnu::always_inline]] void push(double x) {
    if (!started) {
      if (!std::isnan(x)) {
        w = x;
        started = true;
        old_wt = 1.0;
      }
      return;
    }
    old_wt *= pw->d;
    if (std::isnan(x)) return;
    if (w != x) w = (old_wt * w + pw->a * x) / (old_wt + pw->a);
    old_wt = 1.0;
  }
  // Same as push(x) m times.
  [[gnu::always_inline]] void push_repeat(double x, std::size_t m) {
    if (m == 0) return;
    if (std::isnan(x)) {
      if (started) old_wt *= pw->decay(m);
      return;
    }
    if (!started || old_wt != 1.0) {  // the first step starts or catches up on missing rows
      push(x);
      if (--m == 0) return;
    }
    // Each step: w = (d*w + a*x) / (d + a), i.e. w - x shrinks by d / (d + a).
    if (w != x) w = x + pw->step(m) * (w - x);
  }
  double value() const { return started ? w : NaN; }
};

struct Hlc {
  double h, l, c;
};
struct Close {
  double c;
};

// Indicator states: step() is one row; after(x, m) the state after a part bar of m rows showing x;
// value_after(x, m) its value only.
struct Atr {
  Smooth e;
  double pc = NaN;
  explicit Atr(const Powers& p) : e(p) {}
  void step(const Hlc& x) {
    e.push(true_range(x.h, x.l, pc));
    pc = x.c;
  }
  Atr after(const Hlc& x, std::size_t m) const {
    Atr s = *this;
    s.step(x);
    if (m > 1) s.e.push_repeat(true_range(x.h, x.l, x.c), m - 1);
    return s;
  }
  double value_after(const Hlc& x, std::size_t m) const { return after(x, m).value(); }
  double value() const { return e.value(); }
};

struct Adx {
  Smooth a, p, m, x;
  double ph = NaN, pl = NaN, pc = NaN;
  bool first = true;
  explicit Adx(const Powers& pw) : a(pw), p(pw), m(pw), x(pw) {}
  double dx() const {
    const double pdi = safe_div(100.0 * p.value(), a.value());
    const double mdi = safe_div(100.0 * m.value(), a.value());
    return safe_div(100.0 * std::fabs(pdi - mdi), pdi + mdi);
  }
  void step(const Hlc& v) {
    double pd = 0.0, md = 0.0;
    if (!first) {
      const double up = v.h - ph, down = pl - v.l;
      if (up > down && up > 0) pd = up;
      if (down > up && down > 0) md = down;
    }
    first = false;
    a.push(true_range(v.h, v.l, pc));
    p.push(pd);
    m.push(md);
    x.push(dx());
    ph = v.h;
    pl = v.l;
    pc = v.c;
  }
  // Later rows of a part bar have no directional move and +DI/-DI keep their ratio, so DX repeats.
  Adx after(const Hlc& v, std::size_t rows) const {
    Adx s = *this;
    s.step(v);
    if (rows > 1) {
      const double d = s.dx();
      s.a.push_repeat(true_range(v.h, v.l, v.c), rows - 1);
      s.p.push_repeat(0.0, rows - 1);
      s.m.push_repeat(0.0, rows - 1);
      s.x.push_repeat(d, rows - 1);
    }
    return s;
  }
  double value_after(const Hlc& v, std::size_t rows) const {
    double pd = 0.0, md = 0.0;
    if (!first) {
      const double up = v.h - ph, down = pl - v.l;
      if (up > down && up > 0) pd = up;
      if (down > up && down > 0) md = down;
    }
    Smooth sa = a, sp = p, sm = m, sx = x;
    sa.push(true_range(v.h, v.l, pc));
    sp.push(pd);
    sm.push(md);
    // 100 |+DI - -DI| / (+DI + -DI) with the ATR cancelled out.
    const double atr = sa.value(), pv = sp.value(), mv = sm.value();
    const double d = (atr == 0.0 || std::isnan(atr)) ? NaN : safe_div(100.0 * std::fabs(pv - mv), pv + mv);
    sx.push_repeat(d, rows);
    return sx.value();
  }
  double value() const { return x.value(); }
};

struct Rsi {
  Smooth u, d;
  double pc = NaN;
  bool first = true;
  explicit Rsi(const Powers& p) : u(p), d(p) {}
  void step(const Close& x) {
    const double delta = first ? NaN : x.c - pc;
    first = false;
    u.push(std::isnan(delta) ? NaN : (delta > 0 ? delta : 0.0));
    d.push(std::isnan(delta) ? NaN : (delta < 0 ? -delta : 0.0));
    pc = x.c;
  }
  Rsi after(const Close& x, std::size_t m) const {
    Rsi s = *this;
    s.step(x);
    if (m > 1) {
      const double zero = x.c - x.c;
      s.u.push_repeat(zero, m - 1);
      s.d.push_repeat(zero, m - 1);
    }
    return s;
  }
  double value_after(const Close& x, std::size_t m) const { return after(x, m).value(); }
  double value() const {
    const double rs = safe_div(u.value(), d.value());
    return std::isnan(rs) ? NaN : 100.0 - 100.0 / (1.0 + rs);
  }
};

struct Ema {
  Smooth e;
  explicit Ema(const Powers& p) : e(p) {}
  void step(const Close& x) { e.push(x.c); }
  Ema after(const Close& x, std::size_t m) const {
    Ema s = *this;
    s.e.push_repeat(x.c, m);
    return s;
  }
  double value_after(const Close& x, std::size_t m) const { return after(x, m).value(); }
  double value() const { return e.value(); }
};

// An output column written once, in row order; remembers where its missing values are.
struct OutCol {
  Column c;
  double* p = nullptr;
  std::size_t at = 0;
  std::size_t lead = 0;  // missing values before the first present one
  bool gaps = false;     // missing values after it
  void open(std::size_t n) {
    c = Column(n);
    p = c.data();
  }
  void put(double v) {
    if (std::isnan(v)) [[unlikely]] {
      if (lead == at)
        ++lead;
      else
        gaps = true;
    }
    p[at++] = v;
  }
  void put_present(double v) { p[at++] = v; }
  void put_run(std::size_t count, double v) {
    if (std::isnan(v)) {
      if (lead == at)
        lead += count;
      else
        gaps = true;
    }
    std::fill(p + at, p + at + count, v);
    at += count;
  }
  void adopt(Column col) {
    c = std::move(col);
    lead = 0;
    while (lead < c.size() && std::isnan(c[lead])) ++lead;
    gaps = std::any_of(c.begin() + static_cast<std::ptrdiff_t>(lead), c.end(), [](double v) { return std::isnan(v); });
  }
  // Forward fill (when asked), then the fill value.
  void finish(bool ffill, double fill) {
    if (gaps) {
      if (ffill) frame::ffill(c);
      frame::fillna(c, fill);
    } else {
      std::fill(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(lead), fill);
    }
  }
};

struct Slot {
  std::string name;
  OutCol col;
  bool present = false;
  bool ffill = false;  // rows are not resolved one by one: forward fill as the live frame does
  double fill = 0.0;
};

// A bin of minute rows [b, e); `shown` when its start minute is present, so the bar shows in the
// live frame (from its start row on).
struct Bin {
  uint32_t b, e;
  bool shown;
};

// One higher timeframe: its bins, the whole-bar value of each bin per column (forward filled, the
// value the live frame carries over the bin's rows) and the shown columns.
struct Tf {
  std::string key;
  std::vector<Bin> bins;
  std::array<std::vector<double>, BAR_COLUMNS.size()> whole;  // per bin, by bar column
  std::array<const double*, BAR_COLUMNS.size()> shown{};      // per row; null when absent
  std::array<bool, BAR_COLUMNS.size()> has{};

  int col(std::string_view name) const {
    for (std::size_t k = 0; k < BAR_COLUMNS.size(); ++k)
      if (has[k] && name == BAR_COLUMNS[k]) return static_cast<int>(k);
    return -1;
  }
  bool hlc() const { return col("high") >= 0 && col("low") >= 0 && col("close") >= 0; }
};

enum Bar { kOpen = 0, kHigh = 1, kLow = 2, kClose = 3 };

// Source without missing values: every shown row has a value.
template <frame::Agg A>
void aggregate_present(const double* x, const std::vector<Bin>& bins, std::vector<double>& whole, OutCol& out) {
  double prev = NaN;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const Bin& q = bins[k];
    if (!q.shown) {
      whole[k] = prev;
      out.put_run(q.e - q.b, prev);
      continue;
    }
    double acc = A == frame::Agg::Sum ? 0.0 : x[q.b];
    for (uint32_t i = q.b; i < q.e; ++i) {
      const double v = x[i];
      if constexpr (A == frame::Agg::Last) {
        acc = v;
      } else if constexpr (A == frame::Agg::Max) {
        acc = v > acc ? v : acc;
      } else if constexpr (A == frame::Agg::Min) {
        acc = v < acc ? v : acc;
      } else if constexpr (A == frame::Agg::Sum) {
        acc += v;
      }
      out.put_present(acc);
    }
    whole[k] = acc;
    prev = acc;
  }
}

template <frame::Agg A>
void aggregate_column(const double* x, bool has_nan, const std::vector<Bin>& bins, std::vector<double>& whole,
                      OutCol& out) {
  whole.resize(bins.size());
  if (!has_nan) return aggregate_present<A>(x, bins, whole, out);
  double prev = NaN;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const Bin& q = bins[k];
    if (!q.shown) {
      whole[k] = prev;
      for (uint32_t i = q.b; i < q.e; ++i) out.put(prev);
      continue;
    }
    double acc = A == frame::Agg::Sum ? 0.0 : NaN;
    for (uint32_t i = q.b; i < q.e; ++i) {
      const double v = x[i];
      if (!std::isnan(v)) {
        if constexpr (A == frame::Agg::First) {
          if (std::isnan(acc)) acc = v;
        } else if constexpr (A == frame::Agg::Last) {
          acc = v;
        } else if constexpr (A == frame::Agg::Max) {
          if (std::isnan(acc) || v > acc) acc = v;
        } else if constexpr (A == frame::Agg::Min) {
          if (std::isnan(acc) || v < acc) acc = v;
        } else {
          acc += v;
        }
      }
      out.put(std::isnan(acc) ? prev : acc);
    }
    whole[k] = std::isnan(acc) ? prev : acc;
    prev = whole[k];
  }
}

Tf build_tf(const Frame& m1, const std::vector<bool>& has_nan, const TfSpec& tfdef, std::vector<Slot>& slots) {
  Tf d;
  d.key = tfdef.key;
  const auto& idx = m1.index();
  const std::size_t n = idx.size();
  const int64_t width = tfdef.minutes * frame::MINUTE_MS;
  const int64_t origin = frame::floor_to_day(idx.front());
  d.bins.reserve(n / static_cast<std::size_t>(tfdef.minutes) + 16);
  int64_t hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && idx[i] < hi) continue;
    const int64_t e = frame::bin_edge(idx[i], origin, width, frame::Side::Left);
    hi = e + width;
    if (!d.bins.empty()) d.bins.back().e = static_cast<uint32_t>(i);
    d.bins.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(n), idx[i] == e});
  }
  for (const auto& r : candle_agg_rules()) {
    const Column* src = m1.find(r.column);
    if (!src) continue;
    const bool nan = has_nan[static_cast<std::size_t>(src - &m1.at(0))];
    std::size_t k = 0;
    while (k < BAR_COLUMNS.size() && r.column != BAR_COLUMNS[k]) ++k;
    if (k == BAR_COLUMNS.size()) continue;
    Slot& s = slots.emplace_back();
    s.name = r.column + "_" + d.key;
    s.present = true;
    s.col.open(n);
    switch (r.agg) {
      case frame::Agg::First: aggregate_column<frame::Agg::First>(src->data(), nan, d.bins, d.whole[k], s.col); break;
      case frame::Agg::Last: aggregate_column<frame::Agg::Last>(src->data(), nan, d.bins, d.whole[k], s.col); break;
      case frame::Agg::Max: aggregate_column<frame::Agg::Max>(src->data(), nan, d.bins, d.whole[k], s.col); break;
      case frame::Agg::Min: aggregate_column<frame::Agg::Min>(src->data(), nan, d.bins, d.whole[k], s.col); break;
      default: aggregate_column<frame::Agg::Sum>(src->data(), nan, d.bins, d.whole[k], s.col); break;
    }
    d.has[k] = true;
    d.shown[k] = s.col.c.data();
  }
  return d;
}

struct NoHooks {
  template <class St, class In>
  void shown_row(std::size_t, std::size_t, const St&, const In&, double) {}
  template <class St, class In>
  void shown_end(std::size_t, const St&, const In&) {}
  void plain_row(std::size_t, std::size_t, double) {}
};

// One indicator over one timeframe. Rows of a bin that does not show its own bar carry whole bars
// (final run, forward filled); rows of a shown bin take the state at the bin start advanced over
// the part bar. A missing value takes what the live frame's forward fill would find: the part-bar
// value one row into the bar, else the last final-run value before the bar.
template <class St, class WholeIn, class RowIn, class Hooks = NoHooks>
void run_tf(const Tf& d, std::size_t n, St st, const WholeIn& whole_in, const RowIn& row_in, OutCol& out,
            Hooks&& hooks = {}) {
  out.open(n);
  double ff = NaN;
  for (std::size_t k = 0; k < d.bins.size(); ++k) {
    const Bin& q = d.bins[k];
    const auto w = whole_in(k);
    if (!q.shown) {
      for (uint32_t i = q.b; i < q.e; ++i) {
        st.step(w);
        const double v = st.value();
        if (!std::isnan(v)) ff = v;
        out.put(ff);
        hooks.plain_row(i, k, v);
      }
      continue;
    }
    const St snap = st;
    const double ff_before = ff;
    for (uint32_t i = q.b; i < q.e; ++i) {
      const std::size_t m = i - q.b + 1;
      const auto x = row_in(i);
      double v = snap.value_after(x, m);
      if (std::isnan(v) && m > 1) v = snap.value_after(x, 1);
      if (std::isnan(v)) v = ff_before;
      out.put(v);
      hooks.shown_row(i, k, snap, x, v);
    }
    const std::size_t len = q.e - q.b;
    st = snap.after(w, len);
    double v = st.value();
    for (std::size_t m = len - 1; std::isnan(v) && m >= 1; --m) v = snap.value_after(w, m);
    if (!std::isnan(v)) ff = v;
    hooks.shown_end(k, snap, w);
  }
}

// impulse_strength alongside atr_m5: largest bar body of the last L rows over atr_m5.
struct ImpulseHooks {
  const Tf& d;
  std::vector<double> body;  // whole-bar body per bin
  const double *sc, *so;
  std::size_t L;
  OutCol& out;
  double ff = NaN;

  ImpulseHooks(const Tf& tf, std::size_t lookback, OutCol& o)
      : d(tf), sc(tf.shown[kClose]), so(tf.shown[kOpen]), L(lookback), out(o) {
    body.resize(d.bins.size());
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = std::fabs(d.whole[kClose][k] - d.whole[kOpen][k]);
  }
  static double ratio(double a, double b) {
    const double q = a / b;
    return std::isinf(q) ? NaN : q;
  }
  // Largest body over the window ending at `row` (in bin k), the bin's rows showing `part`.
  double window_max(std::size_t row, std::size_t k, double part) const {
    const std::size_t lo = row + 1 >= L ? row + 1 - L : 0;
    double mx = part;
    for (std::size_t j = k; j-- > 0;) {
      if (d.bins[j].e <= lo) break;
      const double v = body[j];
      if (!std::isnan(v) && (std::isnan(mx) || v > mx)) mx = v;
    }
    return mx;
  }
  template <class St>
  void shown_row(std::size_t i, std::size_t k, const St& snap, const Hlc& x, double atr) {
    const std::size_t b = d.bins[k].b;
    const double part = std::fabs(sc[i] - so[i]);
    double v = ratio(window_max(i, k, part), atr);
    if (std::isnan(v)) v = ratio(window_max(b, k, part), snap.value_after(x, 1));
    if (std::isnan(v) && b > 0) v = ff;
    out.put(v);
  }
  template <class St>
  void shown_end(std::size_t k, const St& snap, const Hlc& w) {
    const Bin& q = d.bins[k];
    for (std::size_t j = q.e; j-- > q.b;) {
      const double v = ratio(window_max(j, k, body[k]), snap.value_after(w, j - q.b + 1));
      if (!std::isnan(v)) {
        ff = v;
        break;
      }
    }
  }
  void plain_row(std::size_t i, std::size_t k, double atr_final) {
    const double v = ratio(window_max(i, k, body[k]), atr_final);
    if (!std::isnan(v)) ff = v;
    out.put(ff);
  }
};

// Mean of the P rows ending at `row` (in bin k) when the bin's rows show `part` and earlier rows
// their bins' whole-bar values; missing unless all P values are present.
double window_mean(const Tf& d, const std::vector<double>& whole, std::size_t k, std::size_t row, std::size_t P,
                   double part) {
  if (row + 1 < P) return NaN;
  const std::size_t lo = row + 1 - P;
  const std::size_t b = d.bins[k].b;
  std::size_t count = row - std::max(lo, b) + 1;
  double sum = static_cast<double>(count) * part;
  for (std::size_t j = k; j-- > 0;) {
    const Bin& q = d.bins[j];
    if (q.e <= lo) break;
    const double v = whole[j];
    if (std::isnan(v)) return NaN;
    const std::size_t rows = q.e - std::max<std::size_t>(q.b, lo);
    sum += static_cast<double>(rows) * v;
    count += rows;
  }
  return count >= P ? sum / static_cast<double>(count) : NaN;
}

inline double rel_ratio(double v, double mean) {
  const double q = v / mean;
  return std::isinf(q) ? 1.0 : q;
}

// Volume (or trade count) over its mean of the last P rows, for one timeframe.
void relative_tf(const Tf& d, int col, std::size_t P, std::size_t n, OutCol& out) {
  const std::vector<double>& whole = d.whole[static_cast<std::size_t>(col)];
  const double* sv = d.shown[static_cast<std::size_t>(col)];
  out.open(n);
  double ff = NaN;
  for (std::size_t k = 0; k < d.bins.size(); ++k) {
    const Bin& q = d.bins[k];
    const double w = whole[k];
    if (!q.shown) {
      for (uint32_t i = q.b; i < q.e; ++i) {
        const double v = rel_ratio(w, window_mean(d, whole, k, i, P, w));
        if (!std::isnan(v)) ff = v;
        out.put(ff);
      }
      continue;
    }
    for (uint32_t i = q.b; i < q.e; ++i) {
      const double s = sv[i];
      double v = rel_ratio(s, window_mean(d, whole, k, i, P, s));
      if (std::isnan(v)) v = rel_ratio(s, window_mean(d, whole, k, q.b, P, s));
      if (std::isnan(v) && q.b > 0) v = ff;
      out.put(v);
    }
    for (std::size_t j = q.e; j-- > q.b;) {
      const double v = rel_ratio(w, window_mean(d, whole, k, j, P, w));
      if (!std::isnan(v)) {
        ff = v;
        break;
      }
    }
  }
}

// x / (mean of the last P rows, all present), as frame::rolling_mean sums them: each window is the
// suffix of one block of P rows plus the prefix of the next.
void relative_rows(const Column& x, std::size_t P, OutCol& out) {
  const std::size_t n = x.size();
  out.open(n);
  std::vector<double> suf(P, 0.0);
  std::vector<std::size_t> suf_cnt(P, 0);
  for (std::size_t s = 0; s < n; s += P) {
    const std::size_t e = std::min(n, s + P);
    double pre = 0.0;
    std::size_t pre_cnt = 0;
    for (std::size_t i = s; i < e; ++i) {
      const double v = x[i];
      const bool present = !std::isnan(v);
      pre = i == s ? (present ? v : 0.0) : pre + (present ? v : 0.0);
      pre_cnt += present ? 1 : 0;
      if (i + 1 < P) {
        out.put(NaN);
        continue;
      }
      const std::size_t off = i - s + 1;  // window starts at this offset of the previous block
      const double sum = off == P ? pre : suf[off] + pre;
      const std::size_t cnt = off == P ? pre_cnt : suf_cnt[off] + pre_cnt;
      out.put(cnt < P ? NaN : rel_ratio(v, sum / static_cast<double>(cnt)));
    }
    if (e - s == P) {
      for (std::size_t i = e; i-- > s;) {
        const double v = x[i];
        const bool present = !std::isnan(v);
        const std::size_t o = i - s;
        suf[o] = i == e - 1 ? (present ? v : 0.0) : (present ? v : 0.0) + suf[o + 1];
        suf_cnt[o] = (present ? 1 : 0) + (i == e - 1 ? 0 : suf_cnt[o + 1]);
      }
    }
  }
}

bool any_value(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
}

}  // namespace

std::string DataHandler::history_frame_key(const Json* config_override) const {
  const Json& cfg = config_override ? *config_override : *config_;
  const FrameParams p = read_frame_params(cfg, _get_strategy_params(&cfg));
  std::string key;
  auto add = [&key](double v) { key += fmt::format("{};", v); };
  for (double v : p.atr_period) add(v);
  for (double v : {p.h1_ema_short, p.h1_ema_long, p.rsi_period_1h, p.adx_period_1h, p.adx_period_m5, p.h4_ema_short,
                   p.h4_ema_long, p.impulse_lookback, p.rvol_period, p.rtrades_period})
    add(v);
  return key;
}

std::optional<SignalFrame> DataHandler::get_history_signal_frame(const std::string& symbol, const Frame* df_m1_override,
                                                                 const Json* config_override) {
  Frame sorted;
  const Frame* src = _signal_source(symbol, df_m1_override, sorted);
  if (!src) return std::nullopt;
  const Frame& m1 = *src;
  const std::size_t n = m1.size();
  const Json& cfg = config_override ? *config_override : *config_;
  const FrameParams p = read_frame_params(cfg, _get_strategy_params(&cfg));
  auto guarded = [&](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger->debug("history frame: {} skipped: {}", what, e.what());
    }
  };

  // Columns in the live frame's order of creation; filled in any order, set at the end.
  std::vector<Slot> slots;
  slots.reserve(m1.num_columns() + 6 * HIGHER_TFS.size() + 40);
  std::vector<bool> has_nan(m1.num_columns());
  for (std::size_t k = 0; k < m1.num_columns(); ++k) {
    const std::string& c = m1.columns()[k];
    Slot& s = slots.emplace_back();
    s.name = is_candle_column(c) ? c + "_m1" : c;
    s.present = true;
    s.ffill = true;
    const Column& src = m1.at(k);
    std::size_t missing = 0;
    for (double v : src) missing += std::isnan(v) ? 1 : 0;
    has_nan[k] = missing > 0;
    if (!missing) {
      s.col.c = src;
      continue;
    }
    s.col.open(n);
    double last = NaN;
    for (double v : src) {
      if (std::isnan(v))
        v = last;
      else
        last = v;
      s.col.put(v);
    }
  }
  auto m1_col = [&](const char* name) -> const Column* {
    for (std::size_t k = 0; k < m1.num_columns(); ++k)
      if (m1.columns()[k] == name) return &slots[k].col.c;
    return nullptr;
  };
  std::vector<Tf> tfs;
  tfs.reserve(HIGHER_TFS.size());
  // Between stages the build ends with operation_aborted when the thread's stop token asks.
  stop_point();
  for (const auto& tfdef : HIGHER_TFS) {
    tfs.push_back(build_tf(m1, has_nan, tfdef, slots));
    stop_point();
  }
  auto tf = [&](std::string_view key) -> const Tf* {
    for (const auto& d : tfs)
      if (d.key == key) return &d;
    return nullptr;
  };

  const std::size_t first_indicator = slots.size();
  for (const char* s : ATR_SUFFIXES) slots.emplace_back().name = std::string("atr_") + s;
  for (const char* name : {"h1_ema_short", "h1_ema_long", "rsi_1h", "adx_1h", "adx_m5", "h4_ema_short", "h4_ema_long",
                           "impulse_strength", "hourly_pct_change", "daily_pct_change"})
    slots.emplace_back().name = name;
  for (const char* kind : {"rvol_", "rtrades_"})
    for (const char* s : ATR_SUFFIXES) slots.emplace_back().name = std::string(kind) + s;
  auto slot = [&](std::string_view name) -> Slot& {
    for (std::size_t k = first_indicator; k < slots.size(); ++k)
      if (slots[k].name == name) return slots[k];
    throw std::logic_error("no slot " + std::string(name));
  };
  auto hlc_in = [](const Tf& d) {
    const auto &H = d.whole[kHigh], &L = d.whole[kLow], &C = d.whole[kClose];
    return [&H, &L, &C](std::size_t k) { return Hlc{H[k], L[k], C[k]}; };
  };
  auto hlc_rows = [](const Tf& d) {
    const double *H = d.shown[kHigh], *L = d.shown[kLow], *C = d.shown[kClose];
    return [H, L, C](std::size_t i) { return Hlc{H[i], L[i], C[i]}; };
  };
  auto close_in = [](const Tf& d) {
    const auto& C = d.whole[kClose];
    return [&C](std::size_t k) { return Close{C[k]}; };
  };
  auto close_rows = [](const Tf& d) {
    const double* C = d.shown[kClose];
    return [C](std::size_t i) { return Close{C[i]}; };
  };
  // A timeframe indicator: rows resolved one by one, so no forward fill.
  auto resolved = [&](std::string_view name, double fill = 0.0) -> OutCol& {
    Slot& s = slot(name);
    s.present = true;
    s.fill = fill;
    return s.col;
  };

  // ATRs; impulse_strength goes along with atr_m5.
  for (std::size_t i = 0; i < ATR_SUFFIXES.size(); ++i) {
    const std::string s = ATR_SUFFIXES[i];
    if (s == "m1") {
      const Column *h = m1_col("high"), *l = m1_col("low"), *c = m1_col("close");
      if (h && l && c)
        guarded("atr", [&] {
          Slot& out = slot("atr_m1");
          out.col.adopt(ATR(*h, *l, *c, p.atr_period[i]));
          out.present = true;
          out.ffill = true;
        });
      continue;
    }
    const Tf* d = tf(s);
    if (!d || !d->hlc()) continue;
    guarded("atr", [&] {
      const Powers pw(wilder_alpha(p.atr_period[i]));
      OutCol& out = resolved("atr_" + s);
      bool impulse = s == "m5" && d->col("open") >= 0;
      if (impulse && !(p.impulse_lookback >= 1.0)) {
        logger->debug("history frame: impulse_strength skipped: window must be at least 1");
        impulse = false;
      }
      if (!impulse) {
        run_tf(*d, n, Atr(pw), hlc_in(*d), hlc_rows(*d), out);
        return;
      }
      OutCol& imp = resolved("impulse_strength");
      imp.open(n);
      run_tf(*d, n, Atr(pw), hlc_in(*d), hlc_rows(*d), out,
             ImpulseHooks(*d, static_cast<std::size_t>(p.impulse_lookback), imp));
    });
    stop_point();
  }

  auto ema_pair = [&](const Tf* d, double s_short, double s_long) {
    if (!d || d->col("close") < 0 || !any_value(d->whole[kClose])) return false;
    guarded("ema", [&] {
      if (!(s_short >= 1.0) || !(s_long >= 1.0)) throw std::invalid_argument("span must be at least 1");
      const Powers ps(frame::span_alpha(s_short)), pl(frame::span_alpha(s_long));
      run_tf(*d, n, Ema(ps), close_in(*d), close_rows(*d), resolved(d->key + "_ema_short"));
      run_tf(*d, n, Ema(pl), close_in(*d), close_rows(*d), resolved(d->key + "_ema_long"));
    });
    return true;
  };
  const Tf* h1 = tf("h1");
  const Tf* m5 = tf("m5");
  if (ema_pair(h1, p.h1_ema_short, p.h1_ema_long)) {
    guarded("rsi_1h", [&] {
      const Powers pw(wilder_alpha(p.rsi_period_1h));
      run_tf(*h1, n, Rsi(pw), close_in(*h1), close_rows(*h1), resolved("rsi_1h", 50.0));
    });
    if (h1->hlc())
      guarded("adx_1h", [&] {
        const Powers pw(wilder_alpha(p.adx_period_1h));
        run_tf(*h1, n, Adx(pw), hlc_in(*h1), hlc_rows(*h1), resolved("adx_1h"));
      });
  }
  if (m5 && m5->hlc())
    guarded("adx_m5", [&] {
      const Powers pw(wilder_alpha(p.adx_period_m5));
      run_tf(*m5, n, Adx(pw), hlc_in(*m5), hlc_rows(*m5), resolved("adx_m5"));
    });
  ema_pair(tf("h4"), p.h4_ema_short, p.h4_ema_long);
  stop_point();

  if (const Column* c = m1_col("close")) {
    const std::pair<const char*, std::size_t> changes[] = {{"hourly_pct_change", 60}, {"daily_pct_change", 1440}};
    for (const auto& [name, lag] : changes) {
      Slot& s = slot(name);
      s.present = true;
      s.ffill = true;
      s.col.open(n);
      for (std::size_t i = 0; i < n; ++i) s.col.put(i < lag ? NaN : ((*c)[i] / (*c)[i - lag] - 1.0) * 100.0);
    }
  }

  // Relative volume and trade counts.
  for (const char* kind : {"volume", "n_trades"}) {
    stop_point();
    const bool vol = std::string_view(kind) == "volume";
    for (const char* s : ATR_SUFFIXES) {
      const std::string out_name = std::string(vol ? "rvol_" : "rtrades_") + s;
      guarded(kind, [&] {
        const double per = vol ? p.rvol_period : p.rtrades_period;
        if (std::string_view(s) == "m1") {
          const Column* v = m1_col(kind);
          if (!v) return;
          if (!(per >= 1.0)) throw std::invalid_argument("window must be at least 1");
          Slot& out = slot(out_name);
          out.present = true;
          out.ffill = true;
          relative_rows(*v, static_cast<std::size_t>(per), out.col);
          return;
        }
        const Tf* d = tf(s);
        if (!d || d->col(kind) < 0) return;
        if (!(per >= 1.0)) throw std::invalid_argument("window must be at least 1");
        relative_tf(*d, d->col(kind), static_cast<std::size_t>(per), n, resolved(out_name));
      });
    }
  }

  SignalFrame f(m1.index());
  f.name = symbol;
  for (Slot& s : slots) {
    if (!s.present) continue;
    s.col.finish(s.ffill, s.fill);
    f.set(std::move(s.name), std::move(s.col.c));
  }
  return f;
}

}  // namespace qb
