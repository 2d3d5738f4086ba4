#include "platform/frame/peaks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

using qb::frame::find_peaks;
using qb::frame::peak_prominence;

namespace {

struct PeakCase {
  const char* name;
  std::vector<double> x;
  double prominence;
  std::size_t distance;
  std::vector<std::size_t> expected;
};

}  // namespace

TEST(FindPeaks, Table) {
  const std::vector<PeakCase> cases = {
      {"single", {0, 1, 0}, 0, 1, {1}},
      {"too short", {0, 1}, 0, 1, {}},
      {"ends never count", {3, 1, 2}, 0, 1, {}},
      {"odd plateau middle", {0, 2, 2, 2, 0}, 0, 1, {2}},
      {"even plateau lower middle", {0, 2, 2, 0}, 0, 1, {1}},
      {"plateau reaching the end", {0, 1, 1}, 0, 1, {}},
      {"plateau with a higher step is no peak", {0, 2, 2, 3, 0}, 0, 1, {3}},
      {"distance keeps the highest", {0, 5, 0, 3, 0, 4, 0}, 0, 3, {1, 5}},
      {"higher later peak wins", {0, 3, 0, 5, 0}, 0, 3, {3}},
      {"distance one removes nothing", {0, 3, 0, 5, 0}, 0, 1, {1, 3}},
      {"distance exactly apart keeps both", {0, 3, 0, 5, 0}, 0, 2, {1, 3}},
      {"prominence drops the small one", {0, 5, 1, 3, 2, 6, 0}, 2, 1, {1, 5}},
      {"prominence equal to the limit stays", {0, 5, 1, 3, 2, 6, 0}, 1, 1, {1, 3, 5}},
      {"prominence and distance", {0, 5, 1, 3, 2, 6, 0}, 2, 5, {5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_peaks(c.x, c.prominence, c.distance), c.expected) << c.name;
  }
}

TEST(FindPeaks, ProminenceIsMeasuredOnTheWholeSeries) {
  // Bases: left stretch ends at the 7 (higher than 5), right stretch reaches the series end.
  const std::vector<double> x = {1, 7, 2, 5, 4, 3, 0};
  EXPECT_DOUBLE_EQ(peak_prominence(x, 3), 5 - 2);
  EXPECT_DOUBLE_EQ(peak_prominence(x, 1), 7 - 1);
  // Equal samples do not end the stretch.
  const std::vector<double> y = {0, 4, 1, 4, 2};
  EXPECT_DOUBLE_EQ(peak_prominence(y, 3), 4 - 2);
}

TEST(FindPeaks, NegatedSeriesGivesTroughs) {
  const std::vector<double> lows = {5, 3, 4, 1, 6, 2, 7};
  std::vector<double> neg;
  for (double v : lows) neg.push_back(-v);
  EXPECT_EQ(find_peaks(neg, 0, 1), (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(find_peaks(neg, 0, 3), (std::vector<std::size_t>{3}));
}

// A window sliding over a random walk, its final sample changing before each move on (with
// repeated values for plateaus and ties): the tracker gives find_peaks' positions every time.
TEST(PeakTracker, FollowsASlidingWindowWithAChangingFinalSample) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> step(-3, 3);
  std::vector<double> walk(600);
  for (std::size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + step(rng);
  for (std::size_t distance : {1u, 5u}) {
    qb::frame::PeakTracker t;
    const std::size_t w = 40;
    for (std::size_t end = w; end <= walk.size(); ++end) {
      std::vector<double> x(walk.begin() + static_cast<std::ptrdiff_t>(end - w), walk.begin() + static_cast<std::ptrdiff_t>(end));
      const double full = x.back();
      for (double part : {full - 4, full + 2, full}) {
        x.back() = part;
        for (double prom : {0.0, 3.0})
          ASSERT_EQ(t.find(x, prom, distance), find_peaks(x, prom, distance)) << distance << " " << end << " " << part;
      }
    }
  }
}

// The tracker gives find_peaks' positions on a series whose final sample moves from call to call
// (plateaus and ties included), on one shifted by a sample, and on a new one.
TEST(PeakTracker, FollowsTheFinalSampleAndAnyOtherSeries) {
  std::vector<double> x = {1, 3, 2, 2, 5, 4, 4, 4, 6, 1, 3, 3, 2, 7, 2, 5};
  qb::frame::PeakTracker t;
  for (std::size_t distance : {1u, 3u}) {
    for (double prom : {0.0, 1.0, 2.5})
      for (double z : {0.0, 2.0, 3.0, 5.0, 5.0, 6.5, 8.0, 2.0, -1.0}) {
        x.back() = z;
        ASSERT_EQ(t.find(x, prom, distance), find_peaks(x, prom, distance)) << distance << " " << prom << " " << z;
      }
    std::vector<double> shifted(x.begin() + 1, x.end());
    shifted.push_back(4);
    EXPECT_EQ(t.find(shifted, 1.0, distance), find_peaks(shifted, 1.0, distance));
    shifted[3] = 9;
    EXPECT_EQ(t.find(shifted, 1.0, distance), find_peaks(shifted, 1.0, distance));
  }
  EXPECT_TRUE(t.find(std::vector<double>{1, 2}, 0, 1).empty());
}

namespace {

// The distance rule as written: the maxima taken from the highest down over the whole list (ties:
// the later one first), each one still present removing the others fewer than `distance` away.
std::vector<std::size_t> peaks_by_the_rule(const std::vector<double>& x, double prominence, std::size_t distance) {
  std::vector<std::size_t> maxima;
  for (std::size_t i = 1; i + 1 < x.size(); ++i) {
    if (!(x[i - 1] < x[i])) continue;
    std::size_t ahead = i + 1;
    while (ahead + 1 < x.size() && x[ahead] == x[i]) ++ahead;
    if (x[ahead] < x[i]) maxima.push_back((i + ahead - 1) / 2), i = ahead;
  }
  std::vector<std::size_t> order(maxima.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[maxima[a]] < x[maxima[b]]; });
  std::vector<bool> keep(maxima.size(), true);
  for (std::size_t r = order.size(); distance > 1 && r-- > 0;) {
    if (!keep[order[r]]) continue;
    for (std::size_t k = 0; k < maxima.size(); ++k) {
      const std::size_t d = maxima[k] > maxima[order[r]] ? maxima[k] - maxima[order[r]] : maxima[order[r]] - maxima[k];
      if (k != order[r] && d < distance) keep[k] = false;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < maxima.size(); ++k)
    if (keep[k] && peak_prominence(x, maxima[k]) >= prominence) out.push_back(maxima[k]);
  return out;
}

}  // namespace

// Random series with plateaus and ties: find_peaks follows the rule over the whole list, and the
// tracker reading a series negated gives find_peaks on the negated copy, whether its calls
// alternate between the two readings or follow a sliding window.
TEST(FindPeaks, DistanceRuleAndNegatedReadingsOnRandomSeries) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> step(-2, 2);
  for (std::size_t distance : {2u, 3u, 5u, 8u}) {
    std::vector<double> walk(400);
    for (std::size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + step(rng);
    for (double prom : {0.0, 2.0})
      ASSERT_EQ(find_peaks(walk, prom, distance), peaks_by_the_rule(walk, prom, distance)) << distance << " " << prom;
    qb::frame::PeakTracker up, down;
    for (std::size_t end = 30; end <= walk.size(); ++end) {
      std::vector<double> x(walk.begin() + static_cast<std::ptrdiff_t>(end - 30), walk.begin() + static_cast<std::ptrdiff_t>(end));
      for (double part : {x.back() + 3, x.back()}) {
        x.back() = part;
        std::vector<double> neg;
        for (double v : x) neg.push_back(-v);
        ASSERT_EQ(down.find(x, 1.0, distance, true), find_peaks(neg, 1.0, distance)) << distance << " " << end;
        const bool flip = end % 7 == 0;  // the same series given negated now and then
        ASSERT_EQ(up.find(flip ? neg : x, 1.0, distance, flip), find_peaks(x, 1.0, distance)) << distance << " " << end;
      }
    }
  }
}

// Random walks with plateaus and ties (some with missing samples), followed by a window that
// moves on, has its final sample changed, or gets a sample elsewhere changed, in random order:
// the tracker, which carries the maxima, the distance rule's choices and the prominence scans
// over from call to call, gives find_peaks' positions every time, read as given and negated.
TEST(PeakTracker, CarriedMaximaRulesAndScansMatchFindPeaksOnRandomMoves) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 120; ++trial) {
    const int span = 1 + trial % 4;
    std::uniform_int_distribution<int> step(-span, span);
    std::uniform_int_distribution<int> move(0, 9);
    const std::size_t w = 10 + static_cast<std::size_t>(trial % 60), distance = 1 + static_cast<std::size_t>(trial % 9);
    const double prom = (trial % 3) * 1.5;
    std::vector<double> walk(w + 150);
    for (std::size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + step(rng);
    if (trial % 13 == 0)
      for (std::size_t i = 0; i < walk.size(); i += 17) walk[i] = std::numeric_limits<double>::quiet_NaN();
    qb::frame::PeakTracker up, down;
    std::vector<double> x(walk.begin(), walk.begin() + static_cast<std::ptrdiff_t>(w));
    for (std::size_t end = w; end < walk.size();) {
      const int m = move(rng);
      if (m < 4) {
        x.back() = walk[end - 1] + step(rng);
      } else if (m < 8) {
        x.erase(x.begin());
        x.push_back(walk[end++]);
      } else if (m < 9) {
        x[rng() % x.size()] += 1;
      } else {
        x.back() = walk[end - 1];
      }
      std::vector<double> neg;
      for (double v : x) neg.push_back(-v);
      ASSERT_EQ(up.find(x, prom, distance), find_peaks(x, prom, distance)) << trial << " " << end;
      ASSERT_EQ(down.find(x, prom, distance, true), find_peaks(neg, prom, distance)) << trial << " " << end;
    }
  }
}

// Calls tagged with the window's series and first sample: the final sample forms and changes,
// closes (with or without a last change no call saw) and the window moves on by one or two, the
// series restarts under another id, and untagged calls of other series come in between. The
// tracker, which then takes the kept samples as given unread, gives find_peaks' positions.
TEST(PeakTracker, TaggedWindowsMatchFindPeaks) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 80; ++trial) {
    const int span = 1 + trial % 3;
    std::uniform_int_distribution<int> step(-span, span);
    const std::size_t w = 8 + static_cast<std::size_t>(trial % 50), distance = 1 + static_cast<std::size_t>(trial % 7);
    const double prom = (trial % 3) * 1.5;
    std::vector<double> series{0};  // the last sample forms
    uint64_t id = 1, first_of_id = 0;  // series[first_of_id] is sample 0 of id
    qb::frame::PeakTracker up, down;
    for (int call = 0; call < 400; ++call) {
      const int m = static_cast<int>(rng() % 12);
      if (m < 4) {
        series.back() += step(rng);
      } else if (m < 8) {
        if (m == 7) series.back() += step(rng);  // a last change no call saw
        series.push_back(series.back() + step(rng));
      } else if (m < 9) {
        ++id, first_of_id = series.size();  // another series
        series.push_back(series.back() + 3);
      } else if (m < 10) {
        series.push_back(series.back() + step(rng));  // moved on by two
        series.push_back(series.back() + step(rng));
      }
      if (series.size() - first_of_id < w) {
        series.push_back(series.back() + step(rng));
        continue;
      }
      const std::size_t b = series.size() - w;
      const std::vector<double> x(series.begin() + static_cast<std::ptrdiff_t>(b), series.end());
      std::vector<double> neg;
      for (double v : x) neg.push_back(-v);
      const qb::frame::WindowTag tag{id, b - first_of_id};
      ASSERT_EQ(up.find(x, prom, distance, false, tag), find_peaks(x, prom, distance)) << trial << " " << call;
      ASSERT_EQ(down.find(x, prom, distance, true, tag), find_peaks(neg, prom, distance)) << trial << " " << call;
      if (m >= 10) {
        // Another series, untagged.
        std::vector<double> y = x;
        y[rng() % y.size()] += 2;
        ASSERT_EQ(up.find(y, prom, distance), find_peaks(y, prom, distance)) << trial << " " << call;
      }
    }
  }
}
