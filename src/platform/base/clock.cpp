#include "platform/base/clock.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <time.h>

namespace qb {

namespace asio = boost::asio;

int64_t Clock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

double Clock::now_seconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  double stamp_seconds() const override {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now_seconds();
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::max(d, std::chrono::steady_clock::duration::zero()));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "sleep");
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

asio::awaitable<void> ManualClock::sleep(std::chrono::steady_clock::duration d) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    if (d > std::chrono::steady_clock::duration::zero()) {
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      mono_ += d;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
}

void ManualClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

std::vector<std::chrono::steady_clock::duration> ManualClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

void ManualClock::clear_sleeps() {
  std::lock_guard lk(mu_);
  sleeps_.clear();
}

}  // namespace qb
