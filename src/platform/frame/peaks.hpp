#pragma once
// Peak finding: local maxima of a series with a minimum prominence and a minimum distance.
#include <cstddef>
#include <cstdint>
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

// What a caller knows of a window of a series: sample i of the window is sample `first + i` of the
// series named `id`, and a sample of that series that has a later one keeps its value in every
// window given with that id. id 0: nothing is known.
struct WindowTag {
  uint64_t id = 0;
  uint64_t first = 0;
};

// find_peaks for a window sliding over a series whose final sample may change from one call to
// the next. When the series equals the last call's one but for its final sample, or is that one
// moved on by a sample, the last call's work is carried over: a local maximum depends only on the
// samples from the one before it to the end of its run, so only the maxima of the series' final
// run of equal samples are looked for again; the distance rule acts on each run of close maxima
// alone, so only the runs that lost or gained a member are ruled again; and the prominence scans
// of the maxima kept are moved on, rescanning only what the samples that changed can reach. Any
// other series is scanned whole. Same positions as find_peaks; with `negated` those of find_peaks
// on -x (the series is given as it is, its sign flipped on reading). A tag of the same series as
// the last call's, with the same length, tells those two cases without comparing the samples.
class PeakTracker {
 public:
  const std::vector<std::size_t>& find(std::span<const double> x, double prominence, std::size_t distance,
                                       bool negated = false, WindowTag tag = {});

 private:
  struct Max {
    std::size_t start, pos;  // the first sample of its run, and its position
    bool operator==(const Max&) const = default;
  };
  struct Peak {
    std::size_t pos;
    double left_min;          // lowest sample to the left before a higher one
    double right_min;         // the same to the right, up to the second-last sample
    bool left_open;           // no higher sample to the left
    std::size_t left_stop;    // else the nearest one's position
    std::size_t left_min_at;  // the nearest position of left_min
    bool open;                // no higher sample to the right before the final one
    double prom;              // the prominence when not open
  };
  template <bool Neg>
  static Peak scan_peak(std::span<const double> x, std::size_t p);
  template <bool Neg>
  static void scan_left(std::span<const double> x, Peak& pk);  // the left fields of pk at pk.pos
  template <bool Neg>
  Peak scan_at(std::span<const double> x, std::size_t p) const;  // scan_peak at position p (see off_)
  template <bool Neg>
  void carry(std::span<const double> x, Peak& pk, std::size_t old_off) const;  // a scan moved on by one sample
  template <bool Neg>
  const std::vector<std::size_t>& find_impl(std::span<const double> x, double prominence, std::size_t distance,
                                            WindowTag tag);

  bool valid_ = false, negated_ = false;
  std::size_t distance_ = 0;
  std::vector<double> x_;  // as given
  WindowTag tag_;          // as given with it
  std::size_t off_ = 0;  // position of the window's first sample (maxima and scans are held at positions)
  std::vector<Max> maxima_, maxima_now_;
  std::vector<char> keep_, keep_now_;  // per maximum: kept by the distance rule
  std::vector<std::size_t> order_;     // scratch of the distance rule
  std::vector<Peak> peaks_, next_, front_;
  std::vector<std::size_t> out_;
};

}  // namespace qb::frame
