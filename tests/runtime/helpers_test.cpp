/*
 * Checks exact price and quantity rounding in three ways. Hand-picked tables pin down modes, ties
 * and invalid input. A random test builds its expected values in int64 units and turns them into a
 * double once, through from_units, so the reference carries no float error of its own. The last
 * tests run the public functions beside their counterparts in qb::decimal_path and compare results
 * bit for bit through fastdec_expect_same. The random tests use fixed seeds.
 */
#include "runtime/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <limits>
#include <random>
#include <string>

namespace {

struct PriceCase {
  double price;
  double tick;
  const char* mode;
  double expected;
};

TEST(AdjustPrice, SnapsToTheTickGrid) {
  const PriceCase cases[] = {
      {100.037, 0.01, "floor", 100.03},   {100.037, 0.01, "ceil", 100.04},   {100.037, 0.01, "nearest", 100.04},
      {1.0025, 0.005, "nearest", 1.005},  {-1.0025, 0.005, "nearest", -1.005},
      {1234.5, 10, "nearest", 1230.0},    {1234.5, 10, "ceil", 1240.0},       {1234.5, 10, "floor", 1230.0},
      {100.037, 0.01, "UP", 100.04},      {100.037, 0.01, "Down", 100.03},    {100.035, 0.01, "round", 100.04},
      {100.037, 0.01, "sideways", 100.04}, {100.037, 0.01, "", 100.04},       {0.30000000000000004, 0.1, "floor", 0.3},
      {27123.456, 0.1, "floor", 27123.4}, {0.000123456, 0.0000001, "nearest", 0.0001235},
      {2.5, 1, "nearest", 3.0},           {-2.5, 1, "nearest", -3.0},         {3.0, 0.5, "ceil", 3.0},
  };
  for (const auto& c : cases) {
    // Allows four units in the last place, unlike the exact comparisons of the grid tests further
    // down.
    EXPECT_DOUBLE_EQ(qb::adjust_price(c.price, c.tick, c.mode), c.expected)
        << c.price << " tick " << c.tick << " mode " << c.mode;
  }
}

TEST(AdjustPrice, NeverReturnsNegativeZero) {
  // -0.001 is -0.1 ticks, and the ceiling of that in floating point is -0.0. Since -0.0 == 0.0
  // holds, the equality check alone would let it pass; the sign bit has to be read too.
  const double out = qb::adjust_price(-0.001, 0.01, "ceil");
  EXPECT_EQ(out, 0.0);
  EXPECT_FALSE(std::signbit(out));
}

TEST(AdjustPrice, InvalidInputsReturnThePriceUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qb::adjust_price(100.037, 0), 100.037);
  EXPECT_EQ(qb::adjust_price(100.037, -0.01), 100.037);
  EXPECT_EQ(qb::adjust_price(inf, 0.01), inf);
  // NaN compares unequal to itself, so EXPECT_EQ cannot be used for this case.
  EXPECT_TRUE(std::isnan(qb::adjust_price(std::nan(""), 0.01)));
  EXPECT_EQ(qb::adjust_price(100.037, inf), 100.037);
}

// A zero or negative step hands the quantity back. The 0.3 / 0.1 row matters because that quotient
// in doubles is slightly under 3, and a plain floor would lose a whole step and give 0.2.
TEST(RoundStepSize, FloorsToTheStep) {
  struct Case {
    double qty, step, expected;
  };
  const Case cases[] = {
      {5, 0, 5.0}, {5, -1, 5.0}, {0.3, 0.1, 0.3}, {0.37, 0.1, 0.3}, {7, 0.001, 7.0},
      {1.23456789, 0.001, 1.234}, {0.0029, 0.001, 0.002}, {123.0, 1, 123.0}, {0.999999, 1, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(qb::round_step_size(c.qty, c.step), c.expected) << c.qty << " / " << c.step;
}

}  // namespace

namespace {

// The float nearest to units x 10^-k (strtod rounds the decimal text correctly): the exact reference.
double from_units(int64_t units, int k) {
  // Units 25 with k 2 become the text "25e-2" and read back as 0.25. Multiplying by a double 10^-k
  // instead would round twice, once for the power and once for the product.
  const std::string s = std::to_string(units) + "e-" + std::to_string(k);
  return std::strtod(s.c_str(), nullptr);
}

int64_t floor_div(int64_t a, int64_t b) {
  // Integer division truncates toward zero, so the quotient is one too high when the signs differ
  // and a remainder is left: -7 / 2 gives -3 and is corrected to -4. b must not be zero.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Negating both ways turns the floor into a ceiling: for 7 / 2, floor_div(-7, 2) is -4, so the
// result is 4.
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// A grid of multiples of `mult` x 10^-k (step 0.001 is {1, 3}, tick 0.5 is {5, 1}, tick 0.25 is {25, 2}).
struct Grid {
  // Must stay positive: the random test divides by multiples of it.
  int64_t mult;
  int k;
  double size() const { return from_units(mult, k); }
};

// Also grids whose reciprocal has no end (0.03, 3, 0.7): the decimal type's quotients on them are rounded.
const Grid kGrids[] = {{1, 0}, {1, 1}, {5, 1}, {1, 2}, {5, 2}, {25, 2}, {1, 3}, {1, 4}, {5, 4}, {1, 5}, {1, 6}, {1, 8},
                       {3, 2}, {3, 0}, {7, 1}};

}  // namespace

// Draws step counts as integers, works out the result in integers and demands exact equality from
// the decimal functions. The float_misses counter runs the same sums in plain doubles, to show
// that the drawn values are hard enough to tell the two apart.
TEST(ExactGridArithmetic, MatchesAnIntegerReferenceOverRandomValues) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int64_t> steps(1, 400000);
  std::uniform_int_distribution<int64_t> offgrid(0, 99);
  int float_misses = 0;  // the naive float formula disagrees with the reference
  for (const Grid& g : kGrids) {
    const double step = g.size();
    for (int i = 0; i < 2000; ++i) {
      // Quantities on the step grid: a = na steps, b = nb steps, a - b floored to the step.
      const int64_t na = steps(rng), nb = steps(rng) % (na + 1);
      // nb was reduced modulo na + 1, so it lies between 0 and na and the difference below is not
      // negative.
      const double a = from_units(na * g.mult, g.k), b = from_units(nb * g.mult, g.k);
      const double diff_ref = from_units((na - nb) * g.mult, g.k);
      ASSERT_EQ(qb::step_difference(a, b, step), diff_ref) << a << " - " << b << " step " << step;
      ASSERT_EQ(qb::dec_sub(a, b), diff_ref) << a << " - " << b;
      ASSERT_EQ(qb::dec_add(diff_ref, b), a) << diff_ref << " + " << b;
      ASSERT_EQ(qb::whole_steps(diff_ref, step), na - nb) << diff_ref << " / " << step;
      // a - b in doubles can land just under a multiple of the step, and flooring then drops a
      // step. A mismatch is only counted, not failed.
      if (qb::round_step_size(a - b, step) != diff_ref) ++float_misses;

      // 0.85 down-scale: na x 85 / 100 in units of 10^-k, floored to the step's multiple.
      const int64_t scaled_units = floor_div(na * g.mult * 85, 100 * g.mult) * g.mult;
      // Grid {5, 1} with na = 7: a is 3.5, 7 x 5 x 85 = 2975, divided by 500 is 5 whole steps,
      // times 5 is 25 units, so 2.5. That is 2.975 floored to step 0.5.
      const double scaled_ref = from_units(scaled_units, g.k);
      ASSERT_EQ(qb::scale_to_step(a, 0.85, step), scaled_ref) << a << " x 0.85 step " << step;
      if (qb::round_step_size(a * 0.85, step) != scaled_ref) ++float_misses;

      // Prices with two more decimals than the tick (on or off the grid), moved by whole ticks.
      const int64_t p_units = na * g.mult * 100 + (offgrid(rng) < 50 ? 0 : offgrid(rng));  // units of 10^-(k+2)
      // About half the draws stay on the grid. The others add 0 to 99 units, which is less than
      // one tick because a tick is at least 100 of these units.
      const double price = from_units(p_units, g.k + 2);
      const int64_t t_units = g.mult * 100;
      // With na = 1 a move of -2 ticks goes below zero, which is where floor_div and ceil_div
      // differ from plain integer division.
      for (int ticks : {-2, -1, 1, 2}) {
        const int64_t moved = p_units + ticks * t_units;
        const double floor_ref = from_units(floor_div(moved, t_units) * t_units, g.k + 2);
        const double ceil_ref = from_units(ceil_div(moved, t_units) * t_units, g.k + 2);
        ASSERT_EQ(qb::adjust_price_by_ticks(price, ticks, step, "floor"), floor_ref) << price << " " << ticks << " ticks " << step;
        ASSERT_EQ(qb::adjust_price_by_ticks(price, ticks, step, "ceil"), ceil_ref) << price << " " << ticks << " ticks " << step;
        // The float sum may end a hair above the grid, and the ceiling then jumps one tick too
        // far.
        if (qb::adjust_price(price + ticks * step, step, "ceil") != ceil_ref) ++float_misses;
      }

      // Float noise around a grid price is written at the tick's precision.
      const double on_grid = from_units(na * g.mult, g.k);
      // nextafter gives the closest double on either side, the smallest noise a price can carry.
      ASSERT_EQ(qb::at_tick_precision(std::nextafter(on_grid, 0.0), step), on_grid);
      ASSERT_EQ(qb::at_tick_precision(std::nextafter(on_grid, 1e300), step), on_grid);
      // a is at least one step, since steps starts at 1, so the division has a nonzero divisor.
      ASSERT_EQ(qb::dec_div(qb::dec_mul(a, on_grid), a), on_grid);
    }
  }
  EXPECT_GT(float_misses, 0);  // the table does reach the cases plain floats get wrong
}

TEST(ExactGridArithmetic, KnownCases) {
  // 0.7 - 0.3 in doubles is slightly less than 0.4, so flooring the float difference to 0.1 would
  // give 0.3.
  EXPECT_EQ(qb::step_difference(0.7, 0.3, 0.1), 0.4);
  EXPECT_EQ(qb::step_difference(1.0, 0.9, 0.1), 0.1);
  EXPECT_EQ(qb::step_difference(0.3, 0.7, 0.1), -0.4);
  // With step 0 the exact difference comes back unfloored.
  EXPECT_EQ(qb::step_difference(1.0, 0.25, 0), 0.75);
  EXPECT_EQ(qb::dec_sub(0.7, 0.3), 0.4);
  EXPECT_EQ(qb::scale_to_step(0.2, 0.85, 0.001), 0.17);
  EXPECT_EQ(qb::scale_to_step(0.2, 0.85, 0), 0.17);
  EXPECT_EQ(qb::adjust_price_by_ticks(100.03, -1, 0.01, "ceil"), 100.02);
  // The move comes before the rounding: 100.021 - 0.01 = 100.011, whose ceiling is 100.02. Two
  // ticks down gives 100.001 and so 100.01.
  EXPECT_EQ(qb::adjust_price_by_ticks(100.021, -1, 0.01, "ceil"), 100.02);
  EXPECT_EQ(qb::adjust_price_by_ticks(100.021, -2, 0.01, "ceil"), 100.01);
  EXPECT_EQ(qb::adjust_price_by_ticks(99.97, 1, 0.01, "floor"), 99.98);
  EXPECT_EQ(qb::adjust_price_by_ticks(100.0, 1, 0, "floor"), 100.0);
  // Multiples and halves of grids whose quotients the decimal type rounds a hair low.
  EXPECT_EQ(qb::round_step_size(9, 3), 9);
  EXPECT_EQ(qb::round_step_size(0.09, 0.03), 0.09);
  EXPECT_EQ(qb::whole_steps(9, 3), 3);
  EXPECT_EQ(qb::adjust_price(2.1, 0.7, "floor"), 2.1);
  EXPECT_EQ(qb::adjust_price(2.1, 0.7, "ceil"), 2.1);
  // 0.075 / 0.03 is 2.5 ticks, a tie that goes away from zero to 3 ticks, while 0.074 is about
  // 2.47 ticks and goes to 2.
  EXPECT_EQ(qb::adjust_price(0.075, 0.03, "nearest"), 0.09);
  EXPECT_EQ(qb::adjust_price(-0.075, 0.03, "nearest"), -0.09);
  EXPECT_EQ(qb::adjust_price(0.074, 0.03, "nearest"), 0.06);
  EXPECT_EQ(qb::adjust_price_by_ticks(0.06, 1, 0.03, "floor"), 0.09);
  EXPECT_EQ(qb::step_difference(0.12, 0.03, 0.03), 0.09);
  EXPECT_EQ(qb::whole_steps(0.4, 0.1), 4);
  // A zero step counts as no steps instead of dividing by it.
  EXPECT_EQ(qb::whole_steps(0.4, 0), 0);
  EXPECT_EQ(qb::tick_decimal_places(0.01), 2);
  EXPECT_EQ(qb::tick_decimal_places(0.5), 1);
  EXPECT_EQ(qb::tick_decimal_places(10), 0);
  EXPECT_EQ(qb::tick_decimal_places(1e-8), 8);
  EXPECT_EQ(qb::at_tick_precision(3015.9999999999995, 0.01), 3016.0);
  // Tick 0.1 means one decimal place, and the tie in the second decimal goes up.
  EXPECT_EQ(qb::at_tick_precision(3016.05, 0.1), 3016.1);
  EXPECT_EQ(qb::at_tick_precision(3016.0, 0), 3016.0);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qb::at_tick_precision(inf, 0.01), inf);
  EXPECT_EQ(qb::adjust_price_by_ticks(inf, 1, 0.01, "floor"), inf);
  // A step count cannot express infinity, so the result is 0, whereas the price functions hand the
  // infinity back.
  EXPECT_EQ(qb::whole_steps(inf, 0.1), 0);
}

namespace {

uint64_t fastdec_bits(double v) {
  uint64_t b;
  // Copying the bytes tells 0.0 from -0.0 and lets a NaN match an identical NaN, which == cannot
  // do.
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Every public rounding function against the retained decimal computation, bit for bit.
void fastdec_expect_same(double a, double b, double grid) {
  // Seventeen significant digits are enough to rebuild the same double from a failure message.
  SCOPED_TRACE(testing::Message() << std::setprecision(17) << "a=" << a << " b=" << b << " grid=" << grid);
  for (const char* mode : {"floor", "ceil", "nearest", " UP "}) {
    EXPECT_EQ(fastdec_bits(qb::adjust_price(a, grid, mode)), fastdec_bits(qb::decimal_path::adjust_price(a, grid, mode)))
        << mode;
    // b serves as tick count here, and as second operand or scale factor in the calls below.
    EXPECT_EQ(fastdec_bits(qb::adjust_price_by_ticks(a, b, grid, mode)),
              fastdec_bits(qb::decimal_path::adjust_price_by_ticks(a, b, grid, mode)))
        << mode;
  }
  EXPECT_EQ(fastdec_bits(qb::round_step_size(a, grid)), fastdec_bits(qb::decimal_path::round_step_size(a, grid)));
  EXPECT_EQ(fastdec_bits(qb::dec_add(a, b)), fastdec_bits(qb::decimal_path::dec_add(a, b)));
  EXPECT_EQ(fastdec_bits(qb::dec_sub(a, b)), fastdec_bits(qb::decimal_path::dec_sub(a, b)));
  EXPECT_EQ(fastdec_bits(qb::dec_mul(a, b)), fastdec_bits(qb::decimal_path::dec_mul(a, b)));
  EXPECT_EQ(fastdec_bits(qb::step_difference(a, b, grid)), fastdec_bits(qb::decimal_path::step_difference(a, b, grid)));
  EXPECT_EQ(fastdec_bits(qb::scale_to_step(a, b, grid)), fastdec_bits(qb::decimal_path::scale_to_step(a, b, grid)));
  EXPECT_EQ(qb::whole_steps(a, grid), qb::decimal_path::whole_steps(a, grid));
  EXPECT_EQ(qb::tick_decimal_places(grid), qb::decimal_path::tick_decimal_places(grid));
}

}  // namespace

TEST(ExactDecimalFastPath, MatchesTheDecimalPathOnEdgeCases) {
  const double grids[] = {0.1, 0.01, 1e-8, 5, 0.5, 0.001, 1, 10, 0.25, 0.05, 0.0625, 2.5e-7, 0.03, 3, 0.3, 1e-20, 1e20};
  // Covers signed zero, ties, direct neighbours of a quoted price, the smallest subnormal, the
  // largest finite double and integers beyond 2^53, where neighbouring doubles lie more than 1
  // apart.
  const double values[] = {0,
                           -0.0,
                           0.15,
                           -0.15,
                           0.25,
                           2.5,
                           -2.5,
                           1.0025,
                           -1.0025,
                           0.09,
                           0.3,
                           0.30000000000000004,
                           0.29999999999999999,
                           0.7 - 0.3,
                           27123.45,
                           27123.450000000001,
                           std::nextafter(27123.45, 0.0),
                           std::nextafter(27123.45, 1e9),
                           100.035,
                           1e-9,
                           -1e-9,
                           5e-324,
                           1e-300,
                           1e300,
                           1.7976931348623157e308,
                           123456789012345680.0,
                           0.1234567890123456789,
                           9007199254740993.0,
                           3.0000000000000004,
                           12345.678901234567,
                           -98765.432101234567,
                           1e17,
                           1e22,
                           4.35,
                           0.000123456};
  // The last b is a itself, which brings in exact cancellation in a - a and, for 1e300, a product
  // beyond the double range.
  for (double g : grids)
    for (double a : values)
      for (double b : {0.0, 1.0, -2.0, 0.5, 0.85, 1e-8, 3.0000000000000004, 1e30, -0.1, a}) fastdec_expect_same(a, b, g);
  const double inf = std::numeric_limits<double>::infinity();
  fastdec_expect_same(inf, 1.0, 0.1);
  fastdec_expect_same(1.0, std::nan(""), 0.1);
  fastdec_expect_same(1.0, 2.0, 0.0);
  fastdec_expect_same(1.0, 2.0, -0.1);
  fastdec_expect_same(1.0, 2.0, inf);
}

TEST(ExactDecimalFastPath, MatchesTheDecimalPathOnRandomFilterValues) {
  std::mt19937_64 rng(20261217);
  // Exchange filters: a one-digit mantissa (1, 2, 5, ...) at a power of ten.
  const double mantissas[] = {1, 1, 1, 5, 2, 2.5, 3};
  auto grid = [&] {
    // The cast to int comes before the subtraction; in unsigned arithmetic a remainder below 8
    // would wrap to a huge number.
    const int k = static_cast<int>(rng() % 13) - 8;  // 1e-8 .. 1e4
    return mantissas[rng() % std::size(mantissas)] * std::pow(10.0, k);
  };
  auto value = [&](double g) {
    const double scale = std::pow(10.0, static_cast<int>(rng() % 13) - 5);
    switch (rng() % 6) {
      case 0:  // a short decimal, as a price is quoted
        return static_cast<double>(static_cast<int64_t>(rng() % 10000000)) / 1000.0 * scale;
      case 1:  // a full 17-digit double
        return std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * 1000.0 * scale;
      case 2:  // on the grid, as a float product
        return static_cast<double>(static_cast<int64_t>(rng() % 1000000)) * g;
      case 3:  // a grid tie
        // With 2 drawn and g = 0.1 this is 0.25, halfway between two grid points; the float
        // product may fall slightly to one side.
        return (static_cast<double>(static_cast<int64_t>(rng() % 1000000)) + 0.5) * g;
      case 4: {  // just beside the grid
        const double on = static_cast<double>(static_cast<int64_t>(rng() % 1000000) - 500000) * g;
        return rng() % 2 ? std::nextafter(on, 1e300) : std::nextafter(on, -1e300);
      }
      default:  // a ratio of small numbers
        // The divisor runs from 1 to 97, so it is not zero, and ratios such as 1/3 fill the full
        // precision of a double.
        return static_cast<double>(rng() % 1000) / static_cast<double>(1 + rng() % 97) * (rng() % 2 ? 1 : -1);
    }
  };
  for (int i = 0; i < 4000; ++i) {
    const double g = grid();
    fastdec_expect_same(value(g), value(g), g);
    // The checks are non-fatal, so without this stop one defect could print thousands of reports.
    if (HasFailure()) break;
  }
}
