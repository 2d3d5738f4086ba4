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
  Peak pk{p, h, h, true, 0, p, true};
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
                                                  bool negated, WindowTag tag) {
  return negated ? find_impl<true>(x, prominence, distance, tag) : find_impl<false>(x, prominence, distance, tag);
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
  if (!same_maxima) {
    const std::size_t sh = shift > 0 ? 1 : 0;
    maxima_now_.clear();
    std::size_t carried = 0, dropped = 0;  // maxima kept from the last call; those lost at its front
    std::size_t from = 1;
    if (shift >= 0) {
      // r: where the last call's final run of equal samples before its final sample starts. A
      // maximum whose run starts before r reads only samples up to r, which are the same now
      // (one place on when the window moved): it stays, unless its run started at the second
      // sample and lost the one before it. Maxima from r on are looked for again.
      std::size_t r = n - 2;
      while (r > 0 && at<Neg>(x_, r - 1) == at<Neg>(x_, r)) --r;
      for (const Max& mx : maxima_) {
        if (mx.start >= r) break;
        if (mx.start < 1 + sh) {
          ++dropped;
          continue;
        }
        maxima_now_.push_back({mx.start - sh, mx.pos - sh});
      }
      carried = maxima_now_.size();
      from = r > sh ? r - sh : 1;
    }
    maxima_from<Neg>(x, from, [&](std::size_t s, std::size_t p) { maxima_now_.push_back({s, p}); });
    if (!(shift == 0 && maxima_now_ == maxima_)) {
      // The distance rule, run by run. A run of carried maxima that is not the first one after a
      // loss at the front, nor the run of the last carried maximum, is a run of the last call
      // with the same members, heights and gaps: its choices stand.
      const std::size_t m = maxima_now_.size();
      keep_now_.resize(m);
      auto pos = [&](std::size_t k) { return maxima_now_[k].pos; };
      std::size_t b = 0;
      if (shift >= 0 && distance > 1) {
        std::size_t first_end = 0;
        if (dropped && m) {
          first_end = run_end(pos, 0, m, distance);
          rule_run<Neg>(x, pos, 0, first_end, distance, keep_now_.data(), order_);
        }
        std::size_t last_run = 0;
        if (carried) {
          last_run = carried - 1;
          while (last_run > 0 && pos(last_run) - pos(last_run - 1) < distance) --last_run;
        }
        for (std::size_t k = first_end; k < last_run; ++k) keep_now_[k] = keep_[k + dropped];
        b = std::max(first_end, last_run);
      }
      while (b < m) {
        const std::size_t e = distance > 1 ? run_end(pos, b, m, distance) : b + 1;
        rule_run<Neg>(x, pos, b, e, distance, keep_now_.data(), order_);
        b = e;
      }
      // The prominence scans of the maxima kept: those of the last call moved on where they stand.
      next_.clear();
      next_.reserve(m);
      std::size_t j = 0;
      for (std::size_t k = 0; k < m; ++k) {
        if (!keep_now_[k]) continue;
        const std::size_t p = maxima_now_[k].pos;
        const Peak* old = nullptr;
        if (shift >= 0) {
          while (j < peaks_.size() && peaks_[j].pos < p + sh) ++j;
          if (j < peaks_.size() && peaks_[j].pos == p + sh) old = &peaks_[j];
        }
        if (!old) {
          next_.push_back(scan_peak<Neg>(x, p));
          continue;
        }
        Peak pk = *old;
        pk.pos = p;
        if (shift == 1) {
          // The first sample left the window: a left scan that reached it and found its lowest
          // sample there is done again; one stopped by it is open now; the others stand.
          if (pk.left_open && pk.left_min_at == 0) {
            scan_left<Neg>(x, pk);
          } else {
            if (!pk.left_open && pk.left_stop == 0) pk.left_open = true;
            else if (!pk.left_open) --pk.left_stop;
            --pk.left_min_at;
          }
          if (pk.open) {
            // The right scan now also covers the last call's final sample.
            const double h = at<Neg>(x, p), y = at<Neg>(x, n - 2);
            if (!(y <= h)) pk.open = false;
            else pk.right_min = std::min(pk.right_min, y);
          }
        }
        next_.push_back(pk);
      }
      peaks_.swap(next_);
      keep_.swap(keep_now_);
    }
    maxima_.swap(maxima_now_);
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
    const double h = at<Neg>(x, pk.pos);
    const double right_min = pk.open && z <= h ? std::min(pk.right_min, z) : pk.right_min;
    if (h - std::max(pk.left_min, right_min) >= prominence) out_.push_back(pk.pos);
  }
  return out_;
}

}  // namespace qb::frame
