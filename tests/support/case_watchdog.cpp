/*
 * Aborts the test process when one GoogleTest case outlasts a limit. Callbacks on the test thread
 * set a deadline at the start of a case and clear it at the end, and a second thread waits for
 * that deadline to pass or change. The mutex guards the state they share. The thread ends through
 * OnTestProgramEnd, which sets stop_ and joins it.
 */
#include "support/case_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qb::test {
namespace {

class CaseWatchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseWatchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    current_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    // Joined after the lock is released, because watch() must take the mutex again to leave its
    // wait and see stop_.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      // A timeout alone proves nothing: the case may have ended, or the next one begun, before the
      // mutex was retaken, so the deadline must still be the one waited for.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline && !stop_) {
        std::fprintf(stderr, "\n%s: still running after %lld s, the limit of a case\n", current_.c_str(),
                     static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string current_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stop_ = false;
  // Declared last, so the mutex, the condition variable and the flags exist before the thread
  // starts to use them.
  std::thread thread_;
};

}  // namespace

void install_case_watchdog() {
  const char* value = std::getenv("QB_TEST_CASE_TIMEOUT");
  if (value == nullptr || *value == '\0') return;
  const long seconds = std::strtol(value, nullptr, 10);
  if (seconds <= 0) return;
  // The listener list owns it; it joins its thread when the program's cases are over.
  ::testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog(std::chrono::seconds(seconds)));
}

}  // namespace qb::test
