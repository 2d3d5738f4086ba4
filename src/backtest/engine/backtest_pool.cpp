// The backtest pool and the hand-over of loop-side callbacks.
#include "backtest/engine/backtest_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <thread>

namespace qb {

std::size_t BacktestPool::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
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
