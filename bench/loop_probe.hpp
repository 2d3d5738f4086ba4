#pragma once
// A timer (1 ms unless set) re-armed on the loop under test: its worst lateness is how long the loop was held.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace qb::bench_probe {

struct LoopProbe {
  bool stop = false;
  std::chrono::steady_clock::duration worst{0};
  std::chrono::steady_clock::duration period = std::chrono::milliseconds(1);
  long ticks = 0;
};

// Runs until `p.stop` is set (checked at each tick).
inline boost::asio::awaitable<void> probe_loop(LoopProbe& p) {
  namespace asio = boost::asio;
  using std::chrono::steady_clock;
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto due = steady_clock::now() + p.period;
  while (!p.stop) {
    t.expires_at(due);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto now = steady_clock::now();
    p.worst = std::max(p.worst, now - due);
    ++p.ticks;
    due = now + p.period;
  }
}

inline double worst_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace qb::bench_probe
