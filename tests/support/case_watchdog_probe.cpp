// A test program for the case time limit: one quick case, then one that never ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

TEST(CaseWatchdogProbe, Quick) { EXPECT_EQ(1 + 1, 2); }

TEST(CaseWatchdogProbe, NeverEnds) {
  if (std::getenv("QB_TEST_CASE_TIMEOUT") == nullptr) GTEST_SKIP() << "only with a case time limit";
  std::promise<void> never;
  never.get_future().wait();
}
