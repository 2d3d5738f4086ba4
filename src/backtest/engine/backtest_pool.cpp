// The backtest pool and the hand-over of loop-side callbacks.
#include "backtest/engine/backtest_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <thread>

#include <sched.h>

namespace qb {

// Limits how many backtest tasks run at once and carries progress callbacks back to the event
// loop. take_turn either counts the caller in busy_ or queues its resume function in waiting_, and
// the Turn it returns calls end_turn when destroyed, which passes the place to the oldest waiter
// or frees it. mu_ guards both fields.
std::size_t BacktestPool::default_threads() {
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  return cores > 1 ? cores - 1 : 1;
}

boost::asio::awaitable<BacktestPool::Turn> BacktestPool::take_turn() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        // std::function needs a copyable target and the handler may be move-only, so it is held
        // through a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
          auto ex = boost::asio::get_associated_executor(*h);
          // Posting keeps the caller's coroutine from resuming inside this call, where mu_ is
          // still locked.
          boost::asio::post(ex, [h] { std::move (*h)(); });
        };
        std::lock_guard lk(mu_);
        if (busy_ < threads_) {
          ++busy_;
          resume();
        } else {
          waiting_.push_back(std::move(resume));
        }
      },
      boost::asio::use_awaitable);
  co_return Turn(this);
}

void BacktestPool::end_turn() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      --busy_;
      return;
    }
    // busy_ stays unchanged on this path, so a new caller of take_turn cannot slip in ahead of the
    // waiter.
    next = std::move(waiting_.front());  // the turn passes on
    waiting_.pop_front();
  }
  next();
}

std::size_t BacktestPool::busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

BacktestPool::BacktestPool(std::size_t threads)
    : threads_(threads > 0 ? threads : default_threads()), pool_(threads_) {}

BacktestPool::~BacktestPool() { pool_.join(); }

BacktestPool& backtest_pool() {
  static BacktestPool pool;
  return pool;
}

BacktesterEngine::ProgressCallback progress_on_loop(boost::asio::any_io_executor loop,
                                                    BacktesterEngine::ProgressCallback cb) {
  if (!cb) return nullptr;
  // The callback's coroutine may refer to the function object, so each call shares ownership of it
  // until it ends.
  auto shared = std::make_shared<BacktesterEngine::ProgressCallback>(std::move(cb));
  return [loop, shared](SymbolProgress p) -> boost::asio::awaitable<void> {
    // The callback is called on the loop, not here.
    auto on_loop = [shared, p = std::move(p)]() -> boost::asio::awaitable<void> { co_await (*shared)(p); };
    // Not cancelled from here: a cancellation of the engine meets it on the pool's thread.
    auto op = boost::asio::co_spawn(
        loop, std::move(on_loop),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    co_await std::move(op);
  };
}

}  // namespace qb
