#include "platform/frame/peaks.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace qb::frame {

namespace {

// Sample i of the series, or of the negated series when Neg (a sign flip is exact, so the
// comparisons are those a negated copy would give).
template <bool Neg>
inline double at(std::span<const double> x, std::size_t i) {
  if constexpr (Neg) return -x[i];
  else return x[i];
}

template <bool Neg>
void local_maxima_into(std::span<const double> x, std::vector<std::size_t>& out) {
  out.clear();
  if (x.size() < 3) return;
  const std::size_t i_max = x.size() - 1;
  std::size_t i = 1;
  while (i < i_max) {
    const double xi = at<Neg>(x, i);
    if (at<Neg>(x, i - 1) < xi) {
      std::size_t ahead = i + 1;
      while (ahead < i_max && at<Neg>(x, ahead) == xi) ++ahead;
      if (at<Neg>(x, ahead) < xi) {
        out.push_back((i + ahead - 1) / 2);
        i = ahead;
      }
    }
    ++i;
  }
}

std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> out;
  local_maxima_into<false>(x, out);
  return out;
}

// The distance rule over maxima (ascending positions), in place. A maximum removes only maxima
// fewer than `distance` samples away, so the rule acts on each run of maxima whose neighbours are
// that close on its own: taken from the highest down in the order of the whole list (height, then
// the later position first), a run's choices depend on its own members only. Lone maxima stay.
template <bool Neg>
void apply_distance(std::span<const double> x, std::vector<std::size_t>& peaks, std::size_t distance) {
  if (distance <= 1 || peaks.size() <= 1) return;
  const std::size_t n = peaks.size();
  // Scratch kept between calls of the thread.
  thread_local std::vector<std::size_t> order;
  thread_local std::vector<char> keep;
  keep.assign(n, 1);
  auto lower = [&](std::size_t a, std::size_t b) { return at<Neg>(x, peaks[a]) < at<Neg>(x, peaks[b]); };
  for (std::size_t b = 0; b < n;) {
    std::size_t e = b + 1;
    while (e < n && peaks[e] - peaks[e - 1] < distance) ++e;
    if (e - b > 1) {
      // The run [b, e): stable order by height, as the whole list's order restricted to it.
      const std::size_t m = e - b;
      order.resize(m);
      std::iota(order.begin(), order.end(), b);
      if (m <= 64) {
        // Stable insertion sort: few maxima, and no buffer to allocate.
        for (std::size_t i = 1; i < m; ++i) {
          const std::size_t v = order[i];
          std::size_t j = i;
          for (; j > 0 && lower(v, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = v;
        }
      } else {
        std::stable_sort(order.begin(), order.end(), lower);
      }
      for (std::size_t r = m; r-- > 0;) {
        const std::size_t j = order[r];
        if (!keep[j]) continue;
        for (std::size_t k = j; k-- > b && peaks[j] - peaks[k] < distance;) keep[k] = 0;
        for (std::size_t k = j + 1; k < e && peaks[k] - peaks[j] < distance; ++k) keep[k] = 0;
      }
    }
    b = e;
  }
  std::size_t m = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (keep[k]) peaks[m++] = peaks[k];
  peaks.resize(m);
}

}  // namespace

double peak_prominence(std::span<const double> x, std::size_t peak) {
  const double h = x[peak];
  double left_min = h;
  for (std::size_t i = peak + 1; i-- > 0;) {
    if (!(x[i] <= h)) break;
    left_min = std::min(left_min, x[i]);
  }
  double right_min = h;
  for (std::size_t i = peak; i < x.size(); ++i) {
    if (!(x[i] <= h)) break;
    right_min = std::min(right_min, x[i]);
  }
  return h - std::max(left_min, right_min);
}

std::vector<std::size_t> find_peaks(std::span<const double> x, double prominence, std::size_t distance) {
  std::vector<std::size_t> peaks = local_maxima(x);
  apply_distance<false>(x, peaks, distance);
  std::size_t m = 0;
  for (std::size_t p : peaks)
    if (peak_prominence(x, p) >= prominence) peaks[m++] = p;
  peaks.resize(m);
  return peaks;
}

template <bool Neg>
void PeakTracker::scan_left(std::span<const double> x, Peak& pk) {
  const std::size_t p = pk.pos;
  const double h = at<Neg>(x, p);
  pk.left_min = h, pk.left_open = true, pk.left_stop = 0;
  for (std::size_t i = p + 1; i-- > 0;) {
    const double v = at<Neg>(x, i);
    if (!(v <= h)) {
      pk.left_open = false;
      pk.left_stop = i;
      break;
    }
    pk.left_min = std::min(pk.left_min, v);
  }
}

template <bool Neg>
PeakTracker::Peak PeakTracker::scan_peak(std::span<const double> x, std::size_t p) {
  const std::size_t last = x.size() - 1;  // maxima exist only with 3 samples or more
  const double h = at<Neg>(x, p);
  Peak pk{p, h, h, true, 0, true};
  scan_left<Neg>(x, pk);
  for (std::size_t i = p; i < last; ++i) {
    const double v = at<Neg>(x, i);
    if (!(v <= h)) {
      pk.open = false;
      break;
    }
    pk.right_min = std::min(pk.right_min, v);
  }
  return pk;
}

const std::vector<std::size_t>& PeakTracker::find(std::span<const double> x, double prominence, std::size_t distance,
                                                  bool negated) {
  return negated ? find_impl<true>(x, prominence, distance) : find_impl<false>(x, prominence, distance);
}

template <bool Neg>
const std::vector<std::size_t>& PeakTracker::find_impl(std::span<const double> x, double prominence, std::size_t distance) {
  const std::size_t n = x.size();
  // shift 0: only the final sample differs; 1: the window moved on by one sample.
  int shift = -1;
  if (valid_ && negated_ == Neg && distance == distance_ && n == x_.size() && n >= 3) {
    if (std::memcmp(x.data(), x_.data(), (n - 1) * sizeof(double)) == 0) shift = 0;
    else if (std::memcmp(x.data(), x_.data() + 1, (n - 2) * sizeof(double)) == 0) shift = 1;
  }
  // The final sample takes part in the maxima only as compared with the one before it.
  const bool same_maxima =
      shift == 0 && (at<Neg>(x, n - 1) < at<Neg>(x, n - 2)) == (at<Neg>(x_, n - 1) < at<Neg>(x, n - 2));
  if (!same_maxima) local_maxima_into<Neg>(x, maxima_now_);
  if (!same_maxima && !(shift == 0 && maxima_now_ == maxima_)) {
    kept_.assign(maxima_now_.begin(), maxima_now_.end());
    apply_distance<Neg>(x, kept_, distance);
    next_.clear();
    next_.reserve(kept_.size());
    std::size_t j = 0;
    for (std::size_t p : kept_) {
      const Peak* old = nullptr;
      if (shift >= 0) {
        while (j < peaks_.size() && peaks_[j].pos < p + static_cast<std::size_t>(shift)) ++j;
        if (j < peaks_.size() && peaks_[j].pos == p + static_cast<std::size_t>(shift)) old = &peaks_[j];
      }
      if (!old) {
        next_.push_back(scan_peak<Neg>(x, p));
        continue;
      }
      Peak pk = *old;
      pk.pos = p;
      // A left scan that reached the first sample changes when it leaves the window: it is done
      // again (the right scan stands).
      if (shift == 1 && (old->left_open || old->left_stop == 0)) scan_left<Neg>(x, pk);
      else if (shift == 1) --pk.left_stop;
      if (shift == 1 && pk.open) {
        // The right scan now also covers the last call's final sample.
        const double h = at<Neg>(x, p), y = at<Neg>(x, n - 2);
        if (!(y <= h)) pk.open = false;
        else pk.right_min = std::min(pk.right_min, y);
      }
      next_.push_back(pk);
    }
    peaks_.swap(next_);
    maxima_.swap(maxima_now_);
  } else if (!same_maxima) {
    maxima_.swap(maxima_now_);
  }
  if (shift == 0) x_[n - 1] = x[n - 1];  // the rest is equal already
  else x_.assign(x.begin(), x.end());
  distance_ = distance;
  negated_ = Neg;
  valid_ = true;
  out_.clear();
  if (n == 0) return out_;
  const double z = at<Neg>(x, n - 1);
  for (const Peak& pk : peaks_) {
    const double h = at<Neg>(x, pk.pos);
    const double right_min = pk.open && z <= h ? std::min(pk.right_min, z) : pk.right_min;
    if (h - std::max(pk.left_min, right_min) >= prominence) out_.push_back(pk.pos);
  }
  return out_;
}

}  // namespace qb::frame
