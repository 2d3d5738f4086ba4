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

// The local maxima of x whose run starts at `from` or later, as emit(start, position). Whether a
// sample starts a maximum depends only on the one before it and on its run of equal samples with
// the sample that ends it, so a scan begun at any sample finds the maxima a whole scan finds there.
template <bool Neg, class Emit>
void maxima_from(std::span<const double> x, std::size_t from, Emit&& emit) {
  if (x.size() < 3) return;
  const std::size_t i_max = x.size() - 1;
  std::size_t i = std::max<std::size_t>(from, 1);
  while (i < i_max) {
    const double xi = at<Neg>(x, i);
    if (at<Neg>(x, i - 1) < xi) {
      std::size_t ahead = i + 1;
      while (ahead < i_max && at<Neg>(x, ahead) == xi) ++ahead;
      if (at<Neg>(x, ahead) < xi) {
        emit(i, (i + ahead - 1) / 2);
        i = ahead;
      }
    }
    ++i;
  }
}

std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> out;
  maxima_from<false>(x, 1, [&](std::size_t, std::size_t p) { out.push_back(p); });
  return out;
}

// End of the run of maxima from b on whose neighbours are fewer than `distance` samples apart
// (pos(k): position of maximum k of n).
template <class Pos>
std::size_t run_end(const Pos& pos, std::size_t b, std::size_t n, std::size_t distance) {
  std::size_t e = b + 1;
  while (e < n && pos(e) - pos(e - 1) < distance) ++e;
  return e;
}

// The distance rule on such a run [b, e): taken from the highest down (height, then the later
// position first), each maximum still present removes the others of the run fewer than
// `distance` samples away. keep[k] tells whether maximum k stays.
template <bool Neg, class Pos>
void rule_run(std::span<const double> x, const Pos& pos, std::size_t b, std::size_t e, std::size_t distance, char* keep,
              std::vector<std::size_t>& order) {
  for (std::size_t k = b; k < e; ++k) keep[k] = 1;
  if (e - b <= 1) return;
  // Stable order by height, as the whole list's order restricted to the run.
  const std::size_t m = e - b;
  order.resize(m);
  std::iota(order.begin(), order.end(), b);
  auto lower = [&](std::size_t u, std::size_t v) { return at<Neg>(x, pos(u)) < at<Neg>(x, pos(v)); };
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
    for (std::size_t k = j; k-- > b && pos(j) - pos(k) < distance;) keep[k] = 0;
    for (std::size_t k = j + 1; k < e && pos(k) - pos(j) < distance; ++k) keep[k] = 0;
  }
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
  auto pos = [&](std::size_t k) { return peaks[k]; };
  for (std::size_t b = 0; b < n;) {
    const std::size_t e = run_end(pos, b, n, distance);
    if (e - b > 1) rule_run<Neg>(x, pos, b, e, distance, keep.data(), order);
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
  pk.left_min = h, pk.left_min_at = p, pk.left_open = true, pk.left_stop = 0;
  for (std::size_t i = p + 1; i-- > 0;) {
    const double v = at<Neg>(x, i);
    if (!(v <= h)) {
      pk.left_open = false;
      pk.left_stop = i;
      break;
    }
    if (v < pk.left_min) pk.left_min = v, pk.left_min_at = i;  // as std::min(left_min, v)
  }
}

template <bool Neg>
PeakTracker::Peak PeakTracker::scan_peak(std::span<const double> x, std::size_t p) {
  const std::size_t last = x.size() - 1;  // maxima exist only with 3 samples or more
  const double h = at<Neg>(x, p);
  Peak pk{p, h, h, true, 0, p, true, 0};
  scan_left<Neg>(x, pk);
  for (std::size_t i = p; i < last; ++i) {
    const double v = at<Neg>(x, i);
    if (!(v <= h)) {
      pk.open = false;
      break;
    }
    pk.right_min = std::min(pk.right_min, v);
  }
  pk.prom = h - std::max(pk.left_min, pk.right_min);
  return pk;
}

const std::vector<std::size_t>& PeakTracker::find(std::span<const double> x, double prominence, std::size_t distance,
                                                  bool negated, WindowTag tag) {
  return negated ? find_impl<true>(x, prominence, distance, tag) : find_impl<false>(x, prominence, distance, tag);
}

template <bool Neg>
PeakTracker::Peak PeakTracker::scan_at(std::span<const double> x, std::size_t p) const {
  Peak pk = scan_peak<Neg>(x, p - off_);
  pk.pos += off_, pk.left_stop += off_, pk.left_min_at += off_;
  return pk;
}

template <bool Neg>
void PeakTracker::carry(std::span<const double> x, Peak& pk, std::size_t old_off) const {
  // The first sample left the window: a left scan that reached it and found its lowest sample
  // there is done again; one stopped by it is open now; the others stand.
  if (pk.left_open && pk.left_min_at == old_off) {
    Peak w = pk;
    w.pos -= off_;
    scan_left<Neg>(x, w);
    pk.left_min = w.left_min, pk.left_open = w.left_open;
    pk.left_stop = w.left_stop + off_, pk.left_min_at = w.left_min_at + off_;
  } else if (!pk.left_open && pk.left_stop == old_off) {
    pk.left_open = true;
  }
  const double h = at<Neg>(x, pk.pos - off_);
  if (pk.open) {
    // The right scan now also covers the last call's final sample.
    const double y = at<Neg>(x, x.size() - 2);
    if (!(y <= h)) pk.open = false;
    else pk.right_min = std::min(pk.right_min, y);
  }
  pk.prom = h - std::max(pk.left_min, pk.right_min);
}

template <bool Neg>
const std::vector<std::size_t>& PeakTracker::find_impl(std::span<const double> x, double prominence, std::size_t distance,
                                                       WindowTag tag) {
  const std::size_t n = x.size();
  // shift 0: only the final sample differs; 1: the window moved on by one sample.
  int shift = -1;
  if (valid_ && negated_ == Neg && distance == distance_ && n == x_.size() && n >= 3) {
    // Of the same series and length: the same first sample keeps all but the final one, the next
    // one moves the window on (all but the last call's final sample, which had no later one).
    const bool tagged = tag.id != 0 && tag.id == tag_.id;
    if (tagged && tag.first == tag_.first) shift = 0;
    else if (tagged && tag.first == tag_.first + 1) shift = 1;
    else if (std::memcmp(x.data(), x_.data(), (n - 1) * sizeof(double)) == 0) shift = 0;
    else if (std::memcmp(x.data(), x_.data() + 1, (n - 2) * sizeof(double)) == 0) shift = 1;
  }
  // The final sample takes part in the maxima only as compared with the one before it.
  const bool same_maxima =
      shift == 0 && (at<Neg>(x, n - 1) < at<Neg>(x, n - 2)) == (at<Neg>(x_, n - 1) < at<Neg>(x, n - 2));
  // Maxima, rules and scans are held at positions of the series since the last whole scan: sample
  // i of the window is position off_ + i, so a window moved on keeps them where they are.
  auto pos = [&](std::size_t k) { return maxima_[k].pos - off_; };  // in the window
  if (shift < 0) {
    off_ = 0;
    maxima_.clear();
    maxima_from<Neg>(x, 1, [&](std::size_t s, std::size_t p) { maxima_.push_back({s, p}); });
    const std::size_t m = maxima_.size();
    keep_.resize(m);
    for (std::size_t b = 0; b < m;) {
      const std::size_t e = distance > 1 ? run_end(pos, b, m, distance) : b + 1;
      rule_run<Neg>(x, pos, b, e, distance, keep_.data(), order_);
      b = e;
    }
    peaks_.clear();
    for (std::size_t k = 0; k < m; ++k)
      if (keep_[k]) peaks_.push_back(scan_peak<Neg>(x, maxima_[k].pos));
  } else if (!same_maxima) {
    const std::size_t sh = static_cast<std::size_t>(shift), old_off = off_;
    off_ += sh;
    // r: where the last call's final run of equal samples before its final sample starts. A
    // maximum whose run starts before r reads only samples up to r, which are the same now: it
    // stays, unless its run started at the window's second sample and lost the one before it.
    // Maxima from r on are looked for again.
    std::size_t r = n - 2;
    while (r > 0 && at<Neg>(x_, r - 1) == at<Neg>(x_, r)) --r;
    const std::size_t r_at = old_off + r;
    std::size_t tail = maxima_.size();
    while (tail > 0 && maxima_[tail - 1].start >= r_at) --tail;
    std::size_t dropped = 0;  // lost at the front
    while (dropped < tail && maxima_[dropped].start < off_ + 1) ++dropped;
    maxima_now_.assign(maxima_.begin() + static_cast<std::ptrdiff_t>(tail), maxima_.end());
    maxima_.resize(tail);
    const std::size_t from = r_at > off_ ? r_at - off_ : 1;
    maxima_from<Neg>(x, from, [&](std::size_t s, std::size_t p) { maxima_.push_back({s + off_, p + off_}); });
    if (!(shift == 0 && std::equal(maxima_.begin() + static_cast<std::ptrdiff_t>(tail), maxima_.end(),
                                   maxima_now_.begin(), maxima_now_.end()))) {
      maxima_.erase(maxima_.begin(), maxima_.begin() + static_cast<std::ptrdiff_t>(dropped));
      keep_.erase(keep_.begin(), keep_.begin() + static_cast<std::ptrdiff_t>(dropped));
      const std::size_t carried = tail - dropped, m = maxima_.size();
      keep_.resize(m);
      // The distance rule, run by run. A run of carried maxima that is not the first one after a
      // loss at the front, nor the run of the last carried maximum, is a run of the last call
      // with the same members, heights and gaps: its choices stand. (Without the rule every
      // carried maximum stays.)
      std::size_t first_end = 0, b = carried;
      if (distance > 1) {
        if (dropped && m) {
          first_end = run_end(pos, 0, m, distance);
          rule_run<Neg>(x, pos, 0, first_end, distance, keep_.data(), order_);
        }
        std::size_t last_run = 0;
        if (carried) {
          last_run = carried - 1;
          while (last_run > 0 && pos(last_run) - pos(last_run - 1) < distance) --last_run;
        }
        b = std::max(first_end, last_run);
      }
      for (std::size_t k = b; k < m;) {
        const std::size_t e = distance > 1 ? run_end(pos, k, m, distance) : k + 1;
        rule_run<Neg>(x, pos, k, e, distance, keep_.data(), order_);
        k = e;
      }
      // The scans: the maxima of [first_end, b) kept their choices and are the last call's
      // peaks between their positions; those before and after are matched by position.
      constexpr std::size_t none = ~std::size_t{0};
      const std::size_t p_lo = first_end < m ? maxima_[first_end].pos : none;
      const std::size_t p_hi = b > first_end ? maxima_[b - 1].pos + 1 : p_lo;
      auto below = [&](std::size_t v) {
        return static_cast<std::size_t>(
            std::partition_point(peaks_.begin(), peaks_.end(), [&](const Peak& pk) { return pk.pos < v; }) -
            peaks_.begin());
      };
      const std::size_t f = below(p_lo), t = below(p_hi);
      auto rebuild = [&](std::size_t k0, std::size_t k1, std::size_t j, std::size_t j1, std::vector<Peak>& into) {
        into.clear();
        for (std::size_t k = k0; k < k1; ++k) {
          if (!keep_[k]) continue;
          const std::size_t p = maxima_[k].pos;
          while (j < j1 && peaks_[j].pos < p) ++j;
          if (j < j1 && peaks_[j].pos == p) {
            into.push_back(peaks_[j]);
            if (sh) carry<Neg>(x, into.back(), old_off);
          } else {
            into.push_back(scan_at<Neg>(x, p));
          }
        }
      };
      rebuild(b, m, t, peaks_.size(), next_);
      rebuild(0, first_end, 0, f, front_);
      if (sh)
        for (std::size_t j = f; j < t; ++j) carry<Neg>(x, peaks_[j], old_off);
      peaks_.resize(t);
      peaks_.insert(peaks_.end(), next_.begin(), next_.end());
      if (f || !front_.empty()) {
        peaks_.erase(peaks_.begin(), peaks_.begin() + static_cast<std::ptrdiff_t>(f));
        peaks_.insert(peaks_.begin(), front_.begin(), front_.end());
      }
    }
  }
  if (shift == 0) x_[n - 1] = x[n - 1];  // the rest is equal already
  else x_.assign(x.begin(), x.end());
  tag_ = tag;
  distance_ = distance;
  negated_ = Neg;
  valid_ = true;
  out_.clear();
  if (n == 0) return out_;
  const double z = at<Neg>(x, n - 1);
  for (const Peak& pk : peaks_) {
    const std::size_t p = pk.pos - off_;
    double prom = pk.prom;  // a closed right scan's
    if (pk.open) {
      const double h = at<Neg>(x, p);
      const double right_min = z <= h ? std::min(pk.right_min, z) : pk.right_min;
      prom = h - std::max(pk.left_min, right_min);
    }
    if (prom >= prominence) out_.push_back(p);
  }
  return out_;
}

}  // namespace qb::frame
