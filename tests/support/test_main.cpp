// Entry of the test programs: GoogleTest's own, with a time limit on each case.
#include "support/case_watchdog.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qb::test::install_case_watchdog();
  return RUN_ALL_TESTS();
}
