#pragma once
// A time limit on every case of a test program that runs its cases in one process.

namespace qb::test {

// With QB_TEST_CASE_TIMEOUT=<seconds> in the environment, a case that runs longer than that
// aborts the program, naming the case. Without it nothing is installed.
void install_case_watchdog();

}  // namespace qb::test
