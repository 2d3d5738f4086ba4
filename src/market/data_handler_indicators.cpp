// RSI, ATR and ADX with Wilder smoothing (exponential, factor 1 / period, started at the first
// present value, no warm-up rows).
//
// The kernels walk runs of rows whose inputs repeat bit for bit (a higher-timeframe bar carried
// over its minutes): the first row of a run is pushed as usual, the rest of the run uses the closed
// form of the repeated push, so a carried bar costs no serial work per minute.
#include "market/data_handler.hpp"
#include "market/data_handler_detail.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb {

namespace dh_detail {

namespace {

using frame::NaN;

inline bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Powers of one ratio, grown on demand.
class Powers {
 public:
  explicit Powers(double ratio) : ratio_(ratio) { p_.push_back(1.0); }
  const double* upto(std::size_t m) {
    while (p_.size() < m) p_.push_back(p_.back() * ratio_);
    return p_.data();
  }

 private:
  double ratio_;
  std::vector<double> p_;
};

// Values of a smoother over a run of rows with one repeated input: row 0 is `first`, row j > 0 is
// x + p[j] * diff (diff 0 on a flat run).
struct Run {
  double first, x, diff;
  const double* p;
  bool flat;
  double at(std::size_t j) const { return x + p[j] * diff; }  // j > 0
};

// The exponential smoother of frame::Ewm (same arithmetic, so the same values), plus runs.
class Smoother {
 public:
  explicit Smoother(double alpha)
      : a_(alpha), d_(1.0 - alpha), unit_(d_ + alpha == 1.0), ratio_(d_ / (d_ + alpha)) {}

  double ratio() const { return ratio_; }
  double value() const { return w_; }  // NaN until started

  void push(double x) {
    if (started_ && old_ == 1.0 && unit_ && !std::isnan(x)) {  // the common step
      if (w_ != x) w_ = d_ * w_ + a_ * x;  // (d * w + a * x) / (d + a) with d + a == 1
      return;
    }
    if (!started_) {
      if (!std::isnan(x)) {
        w_ = x;
        started_ = true;
        old_ = 1.0;
      }
      return;
    }
    if (std::isnan(x)) {
      old_ *= d_;
      return;
    }
    if (w_ != x) {
      if (old_ == 1.0 && unit_) {
        w_ = d_ * w_ + a_ * x;  // (d * w + a * x) / (d + a) with d + a == 1
      } else {
        const double o = old_ * d_;
        w_ = (o * w_ + a_ * x) / (o + a_);
      }
    }
    old_ = 1.0;
  }

  // Pushes x on m >= 1 rows.
  Run run(double x, std::size_t m, Powers& pw) {
    const double* p = pw.upto(m);
    if (std::isnan(x)) {
      if (started_)
        for (std::size_t j = 0; j < m; ++j) old_ *= d_;
      return {w_, w_, 0.0, p, true};
    }
    push(x);
    const double w1 = w_;
    if (m == 1 || w1 == x) {
      if (m > 1) w_ = x;
      return {w1, x, 0.0, p, true};
    }
    Run r{w1, x, w1 - x, p, false};
    w_ = r.at(m - 1);
    old_ = 1.0;
    return r;
  }

 private:
  double a_, d_;
  bool unit_;
  double ratio_;
  double w_ = NaN;
  double old_ = 1.0;
  bool started_ = false;
};

// Writes a run's m values to out[0..m).
inline void put_run(double* out, const Run& r, std::size_t m) {
  out[0] = r.first;
  if (r.flat) {
    std::fill(out + 1, out + m, r.x);
    return;
  }
  const double x = r.x, diff = r.diff;
  const double* p = r.p;
  for (std::size_t j = 1; j < m; ++j) out[j] = x + p[j] * diff;
}

// End of the run that starts at row i: rows whose inputs equal row i's bit for bit.
template <class... P>
std::size_t run_end(std::size_t i, std::size_t n, const P*... cols) {
  std::size_t e = i + 1;
  while (e < n && (same(cols[e], cols[i]) && ...)) ++e;
  return e;
}

// The divisions are done unconditionally and a zero divisor adds a NaN (instead of a branch), so
// the loops vectorize; the values are those of the plain form.
inline double nan_if_zero(double x) { return x == 0.0 ? NaN : 0.0; }

inline double rsi_of(double up, double down) {
  const double rs = up / down + nan_if_zero(down);
  return 100.0 - 100.0 / (1.0 + rs);  // NaN stays NaN
}

inline double gain(double d) { return std::isnan(d) ? NaN : (d > 0 ? d : 0.0); }
inline double loss(double d) { return std::isnan(d) ? NaN : (d < 0 ? -d : 0.0); }

inline double dx_of(double pdm, double mdm, double atr) {
  const double z = nan_if_zero(atr);
  const double pdi = 100.0 * pdm / atr + z, mdi = 100.0 * mdm / atr + z;
  const double sum = pdi + mdi;
  return 100.0 * std::fabs(pdi - mdi) / sum + nan_if_zero(sum);
}

// out[i] = DX of (+DM out[i], -DM sm[i], ATR sa[i]); two rows at a time where the compiler would
// leave the divisions scalar (the same IEEE values; a missing value may carry another NaN).
QB_VECTOR_CLONES void dx_rows(double* out, const double* sm, const double* sa, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd(), nan = _mm_set1_pd(NaN), hundred = _mm_set1_pd(100.0);
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  auto nan_if_zero2 = [&](__m128d x) { return _mm_and_pd(_mm_cmpeq_pd(x, zero), nan); };
  for (; i + 2 <= n; i += 2) {
    const __m128d atr = _mm_loadu_pd(sa + i), z = nan_if_zero2(atr);
    const __m128d pdi = _mm_add_pd(_mm_div_pd(_mm_mul_pd(hundred, _mm_loadu_pd(out + i)), atr), z);
    const __m128d mdi = _mm_add_pd(_mm_div_pd(_mm_mul_pd(hundred, _mm_loadu_pd(sm + i)), atr), z);
    const __m128d sum = _mm_add_pd(pdi, mdi);
    const __m128d dx = _mm_div_pd(_mm_mul_pd(hundred, _mm_and_pd(_mm_sub_pd(pdi, mdi), abs_mask)), sum);
    _mm_storeu_pd(out + i, _mm_add_pd(dx, nan_if_zero2(sum)));
  }
#endif
  for (; i < n; ++i) out[i] = dx_of(out[i], sm[i], sa[i]);
}

inline void moves(double up_move, double down_move, double& p, double& m) {
  p = (up_move > down_move && up_move > 0) ? up_move : 0.0;
  m = (down_move > up_move && down_move > 0) ? down_move : 0.0;
}

}  // namespace

void atr_rows(const double* h, const double* l, const double* c, std::size_t n, double period, double* out) {
  Smoother s(wilder_alpha(period));
  Powers pw(s.ratio());
  for (std::size_t i = 0; i < n;) {
    const std::size_t e = run_end(i, n, h, l, c);
    s.push(true_range(h[i], l[i], i == 0 ? NaN : c[i - 1]));
    out[i] = s.value();
    if (e - i > 1) {
      const std::size_t m = e - i - 1;
      put_run(out + i + 1, s.run(true_range(h[i], l[i], c[i]), m, pw), m);
    }
    i = e;
  }
}

void rsi_rows(const double* c, std::size_t n, double period, double* out) {
  const double a = wilder_alpha(period);
  Smoother up(a), down(a);
  Powers pw(up.ratio());
  for (std::size_t i = 0; i < n;) {
    const std::size_t e = run_end(i, n, c);
    const double d = i == 0 ? NaN : c[i] - c[i - 1];
    up.push(gain(d));
    down.push(loss(d));
    out[i] = rsi_of(up.value(), down.value());
    if (e - i > 1) {
      const std::size_t m = e - i - 1;
      const double din = c[i] - c[i];
      const Run ru = up.run(gain(din), m, pw), rd = down.run(loss(din), m, pw);
      double* o = out + i + 1;
      o[0] = rsi_of(ru.first, rd.first);
      for (std::size_t j = 1; j < m; ++j) o[j] = rsi_of(ru.at(j), rd.at(j));
    }
    i = e;
  }
}

void adx_rows(const double* h, const double* l, const double* c, std::size_t n, double period, double* out) {
  const double a = wilder_alpha(period);
  Smoother atr(a), pdm(a), mdm(a);
  Powers pw(atr.ratio());
  // Smoothed +DM in out, -DM and ATR in scratch rows; then DX of every row, then its smoothing.
  thread_local std::vector<double> buf;
  if (buf.size() < 2 * n) buf.resize(2 * n);
  double *sm = buf.data(), *sa = sm + n;
  for (std::size_t i = 0; i < n;) {
    const std::size_t e = run_end(i, n, h, l, c);
    double p = 0.0, m = 0.0;
    if (i > 0) moves(h[i] - h[i - 1], l[i - 1] - l[i], p, m);
    atr.push(true_range(h[i], l[i], i == 0 ? NaN : c[i - 1]));
    pdm.push(p);
    mdm.push(m);
    out[i] = pdm.value();
    sm[i] = mdm.value();
    sa[i] = atr.value();
    if (e - i > 1) {
      const std::size_t len = e - i - 1;
      moves(h[i] - h[i], l[i] - l[i], p, m);
      put_run(sa + i + 1, atr.run(true_range(h[i], l[i], c[i]), len, pw), len);
      put_run(out + i + 1, pdm.run(p, len, pw), len);
      put_run(sm + i + 1, mdm.run(m, len, pw), len);
    }
    i = e;
  }
  dx_rows(out, sm, sa, n);
  Smoother adx(a);
  for (std::size_t i = 0; i < n; ++i) {
    adx.push(out[i]);
    out[i] = adx.value();
  }
}

void ema_rows(const double* c, std::size_t n, double alpha, double* out) {
  Smoother s(alpha);
  Powers pw(s.ratio());
  for (std::size_t i = 0; i < n;) {
    const std::size_t e = run_end(i, n, c);
    put_run(out + i, s.run(c[i], e - i, pw), e - i);
    i = e;
  }
}

}  // namespace dh_detail

Column RSI(const Column& close, double timeperiod) {
  Column out(close.size());
  dh_detail::rsi_rows(close.data(), close.size(), timeperiod, out.data());
  return out;
}

Column ATR(const Column& high, const Column& low, const Column& close, double timeperiod) {
  Column out(high.size());
  dh_detail::atr_rows(high.data(), low.data(), close.data(), high.size(), timeperiod, out.data());
  return out;
}

Column ADX(const Column& high, const Column& low, const Column& close, double timeperiod) {
  Column out(high.size());
  dh_detail::adx_rows(high.data(), low.data(), close.data(), high.size(), timeperiod, out.data());
  return out;
}

}  // namespace qb
