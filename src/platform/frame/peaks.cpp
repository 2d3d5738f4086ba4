#include "platform/frame/peaks.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace qb::frame {

namespace {

void local_maxima_into(std::span<const double> x, std::vector<std::size_t>& out) {
  out.clear();
  if (x.size() < 3) return;
  const std::size_t i_max = x.size() - 1;
  std::size_t i = 1;
  while (i < i_max) {
    if (x[i - 1] < x[i]) {
      std::size_t ahead = i + 1;
      while (ahead < i_max && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        out.push_back((i + ahead - 1) / 2);
        i = ahead;
      }
    }
    ++i;
  }
}

std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> out;
  local_maxima_into(x, out);
  return out;
}

// The distance rule over maxima (ascending positions), in place.
void apply_distance(std::span<const double> x, std::vector<std::size_t>& peaks, std::size_t distance) {
  if (distance <= 1 || peaks.size() <= 1) return;
  const std::size_t n = peaks.size();
  // Scratch kept between calls of the thread.
  thread_local std::vector<std::size_t> order;
  thread_local std::vector<char> keep;
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto lower = [&](std::size_t a, std::size_t b) { return x[peaks[a]] < x[peaks[b]]; };
  if (n <= 64) {
    // Stable insertion sort: few maxima, and no buffer to allocate.
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && lower(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), lower);
  }
  keep.assign(n, 1);
  for (std::size_t r = n; r-- > 0;) {
    const std::size_t j = order[r];
    if (!keep[j]) continue;
    for (std::size_t k = j; k-- > 0 && peaks[j] - peaks[k] < distance;) keep[k] = 0;
    for (std::size_t k = j + 1; k < n && peaks[k] - peaks[j] < distance; ++k) keep[k] = 0;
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
  apply_distance(x, peaks, distance);
  std::size_t m = 0;
  for (std::size_t p : peaks)
    if (peak_prominence(x, p) >= prominence) peaks[m++] = p;
  peaks.resize(m);
  return peaks;
}

void PeakTracker::scan_left(std::span<const double> x, Peak& pk) {
  const std::size_t p = pk.pos;
  const double h = x[p];
  pk.left_min = h, pk.left_open = true, pk.left_stop = 0;
  for (std::size_t i = p + 1; i-- > 0;) {
    if (!(x[i] <= h)) {
      pk.left_open = false;
      pk.left_stop = i;
      break;
    }
    pk.left_min = std::min(pk.left_min, x[i]);
  }
}

PeakTracker::Peak PeakTracker::scan_peak(std::span<const double> x, std::size_t p) {
  const std::size_t last = x.size() - 1;  // maxima exist only with 3 samples or more
  const double h = x[p];
  Peak pk{p, h, h, true, 0, true};
  scan_left(x, pk);
  for (std::size_t i = p; i < last; ++i) {
    if (!(x[i] <= h)) {
      pk.open = false;
      break;
    }
    pk.right_min = std::min(pk.right_min, x[i]);
  }
  return pk;
}

const std::vector<std::size_t>& PeakTracker::find(std::span<const double> x, double prominence, std::size_t distance) {
  const std::size_t n = x.size();
  // shift 0: only the final sample differs; 1: the window moved on by one sample.
  int shift = -1;
  if (valid_ && distance == distance_ && n == x_.size() && n >= 3) {
    if (std::memcmp(x.data(), x_.data(), (n - 1) * sizeof(double)) == 0) shift = 0;
    else if (std::memcmp(x.data(), x_.data() + 1, (n - 2) * sizeof(double)) == 0) shift = 1;
  }
  // The final sample takes part in the maxima only as compared with the one before it.
  const bool same_maxima = shift == 0 && (x[n - 1] < x[n - 2]) == (x_[n - 1] < x[n - 2]);
  if (!same_maxima) local_maxima_into(x, maxima_now_);
  if (!same_maxima && !(shift == 0 && maxima_now_ == maxima_)) {
    std::vector<std::size_t> kept = maxima_now_;
    apply_distance(x, kept, distance);
    std::vector<Peak> next;
    next.reserve(kept.size());
    std::size_t j = 0;
    for (std::size_t p : kept) {
      const Peak* old = nullptr;
      if (shift >= 0) {
        while (j < peaks_.size() && peaks_[j].pos < p + static_cast<std::size_t>(shift)) ++j;
        if (j < peaks_.size() && peaks_[j].pos == p + static_cast<std::size_t>(shift)) old = &peaks_[j];
      }
      if (!old) {
        next.push_back(scan_peak(x, p));
        continue;
      }
      Peak pk = *old;
      pk.pos = p;
      // A left scan that reached the first sample changes when it leaves the window: it is done
      // again (the right scan stands).
      if (shift == 1 && (old->left_open || old->left_stop == 0)) scan_left(x, pk);
      else if (shift == 1) --pk.left_stop;
      if (shift == 1 && pk.open) {
        // The right scan now also covers the last call's final sample.
        const double h = x[p], y = x[n - 2];
        if (!(y <= h)) pk.open = false;
        else pk.right_min = std::min(pk.right_min, y);
      }
      next.push_back(pk);
    }
    peaks_ = std::move(next);
    maxima_.swap(maxima_now_);
  } else if (!same_maxima) {
    maxima_.swap(maxima_now_);
  }
  x_.assign(x.begin(), x.end());
  distance_ = distance;
  valid_ = true;
  out_.clear();
  if (n == 0) return out_;
  const double z = x[n - 1];
  for (const Peak& pk : peaks_) {
    const double h = x[pk.pos];
    const double right_min = pk.open && z <= h ? std::min(pk.right_min, z) : pk.right_min;
    if (h - std::max(pk.left_min, right_min) >= prominence) out_.push_back(pk.pos);
  }
  return out_;
}

}  // namespace qb::frame
