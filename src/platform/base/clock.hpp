#pragma once
// Injectable time source. Components with long timers take a Clock& so tests run in milliseconds.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qb {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time (UTC).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for intervals and time-outs.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Suspends the calling coroutine for `d` (cancellable: ends with operation_aborted).
  virtual boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) = 0;

  int64_t now_ms() const;       // UTC epoch milliseconds
  double now_seconds() const;   // UTC epoch seconds with fraction
  // UTC epoch seconds to within a few milliseconds, for stamps that only tell when something last
  // happened (the real clock reads a cheaper, coarser source for them).
  virtual double stamp_seconds() const { return now_seconds(); }
};

// The real clock: system time and an Asio steady timer.
Clock& system_clock();

// Virtual time for tests: sleep() advances the virtual time by the requested amount at once
// (after yielding to the loop), and records every requested sleep.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'000}});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override;

  void advance(std::chrono::steady_clock::duration d);
  void set_now(std::chrono::system_clock::time_point t);
  std::vector<std::chrono::steady_clock::duration> sleeps() const;
  void clear_sleeps();

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace qb
