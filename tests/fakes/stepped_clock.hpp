#pragma once
// A test clock whose sleeps last until the test moves the time on (a ManualClock lets every sleep
// pass at once). For code that races work against a time limit or pauses between retries.
#include "platform/base/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace qb::testing {

class SteppedClock : public Clock {
 public:
  using duration = std::chrono::steady_clock::duration;

  explicit SteppedClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                            std::chrono::seconds{1741791600}})
      : wall_(start) {}

  std::chrono::system_clock::time_point now() const override {
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + elapsed_;
  }
  boost::asio::awaitable<void> sleep(duration d) override {
    namespace asio = boost::asio;
    const duration until = elapsed_ + std::max(d, duration::zero());
    auto ex = co_await asio::this_coro::executor;
    while (elapsed_ < until) {
      auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiters_.push_back(t);
      try {
        co_await t->async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
      }
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted, "SteppedClock::sleep");
    }
  }

  // Moves the time on and wakes every sleeper (those whose time has not come sleep on).
  void advance(duration d) {
    elapsed_ += d;
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto& w : woken)
      if (auto t = w.lock()) t->cancel();
  }
  duration elapsed() const { return elapsed_; }
  // Sleeps waiting now.
  std::size_t sleepers() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
  }

 private:
  std::chrono::system_clock::time_point wall_;
  duration elapsed_{};
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace qb::testing
