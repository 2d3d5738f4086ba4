#pragma once
// Peak finding: local maxima of a series with a minimum prominence and a minimum distance.
#include <cstddef>
#include <span>
#include <vector>

namespace qb::frame {

// Positions (ascending) of the local maxima of x. A maximum is a sample, or a run of equal samples,
// with a lower sample directly on each side; a run counts once at its middle (the lower middle for
// an even run); the first and last samples never count. Taking the maxima from the highest down,
// each one still present removes the others fewer than `distance` samples away (distance <= 1
// removes nothing). Then maxima whose prominence (height above the higher of the lowest samples on
// each side before a higher sample is met) is below `prominence` are dropped.
std::vector<std::size_t> find_peaks(std::span<const double> x, double prominence = 0.0, std::size_t distance = 1);

// Prominence of the sample at position `peak`, measured on the whole series.
double peak_prominence(std::span<const double> x, std::size_t peak);

// find_peaks for a window sliding over a series whose final sample may change from one call to
// the next: the prominence scans of the maxima left after the distance rule are kept, and when
// the series equals the last call's one but for its final sample, or is that one moved on by a
// sample, only what the samples that changed can reach is looked at again. Any other series is
// scanned whole. Same positions as find_peaks; with `negated` those of find_peaks on -x (the
// series is given as it is, its sign flipped on reading).
class PeakTracker {
 public:
  const std::vector<std::size_t>& find(std::span<const double> x, double prominence, std::size_t distance,
                                       bool negated = false);

 private:
  struct Peak {
    std::size_t pos;
    double left_min;   // lowest sample to the left before a higher one
    double right_min;  // the same to the right, up to the second-last sample
    bool left_open;         // no higher sample to the left
    std::size_t left_stop;  // else the nearest one's position
    bool open;         // no higher sample to the right before the final one
  };
  template <bool Neg>
  static Peak scan_peak(std::span<const double> x, std::size_t p);
  template <bool Neg>
  static void scan_left(std::span<const double> x, Peak& pk);  // the left fields of pk at pk.pos
  template <bool Neg>
  const std::vector<std::size_t>& find_impl(std::span<const double> x, double prominence, std::size_t distance);

  bool valid_ = false, negated_ = false;
  std::size_t distance_ = 0;
  std::vector<double> x_;  // as given
  std::vector<std::size_t> maxima_, maxima_now_, kept_;
  std::vector<Peak> peaks_, next_;
  std::vector<std::size_t> out_;
};

}  // namespace qb::frame
