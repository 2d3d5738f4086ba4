#include "runtime/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    EXPECT_DOUBLE_EQ(qb::adjust_price(c.price, c.tick, c.mode), c.expected)
        << c.price << " tick " << c.tick << " mode " << c.mode;
  }
}

TEST(AdjustPrice, NeverReturnsNegativeZero) {
  const double out = qb::adjust_price(-0.001, 0.01, "ceil");
  EXPECT_EQ(out, 0.0);
  EXPECT_FALSE(std::signbit(out));
}

TEST(AdjustPrice, InvalidInputsReturnThePriceUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qb::adjust_price(100.037, 0), 100.037);
  EXPECT_EQ(qb::adjust_price(100.037, -0.01), 100.037);
  EXPECT_EQ(qb::adjust_price(inf, 0.01), inf);
  EXPECT_TRUE(std::isnan(qb::adjust_price(std::nan(""), 0.01)));
  EXPECT_EQ(qb::adjust_price(100.037, inf), 100.037);
}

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
