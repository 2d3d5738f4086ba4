#pragma once
// The backtest pool: worker threads of their own for engines and model training, apart from the
// event loop and the default worker pool. Work is handed over as a coroutine; the caller resumes
// on its own executor. Callbacks that belong to the loop are run there, one after another.
#include "backtest/engine/backtester_engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

namespace qb {

class BacktestPool {
 public:
  // `threads` 0: default_threads().
  explicit BacktestPool(std::size_t threads = 0);
  ~BacktestPool();
  BacktestPool(const BacktestPool&) = delete;
  BacktestPool& operator=(const BacktestPool&) = delete;

  // Cores this process may run on, less one; at least 1.
  static std::size_t default_threads();
  std::size_t threads() const { return threads_; }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // A task's turn on a worker: at most threads() tasks handed over by run_on_backtest_pool run at
  // once (each holds its history frame only while it runs); the others wait in arrival order, on
  // the caller's side.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(BacktestPool* p) : pool_(p) {}
    Turn(Turn&& o) noexcept : pool_(o.pool_) { o.pool_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (pool_) pool_->end_turn();
    }

   private:
    BacktestPool* pool_ = nullptr;
  };
  boost::asio::awaitable<Turn> take_turn();
  // Tasks running now (taken turns).
  std::size_t busy() const;

 private:
  void end_turn();
  std::size_t threads_;
  boost::asio::thread_pool pool_;
  mutable std::mutex mu_;
  std::size_t busy_ = 0;
  std::deque<std::function<void()>> waiting_;
};

// The process-wide backtest pool (made on first use).
BacktestPool& backtest_pool();

// Runs `task` on `pool` and resumes the caller on its own executor with the result or the error
// (one task's steps follow one another, on any of the pool's threads) once the pool gives it a
// turn. The task is not cancelled with the caller: the caller waits for it to end. The caller's
// executor is kept busy meanwhile.
template <class T>
boost::asio::awaitable<T> run_on_backtest_pool(boost::asio::awaitable<T> task, BacktestPool& pool = backtest_pool()) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  auto keep_busy = asio::prefer(home, asio::execution::outstanding_work.tracked);
  BacktestPool::Turn turn = co_await pool.take_turn();
  // A cancellation of the caller is not handed on: it would be emitted on another thread while
  // the task runs; the caller waits for the task and sees the cancellation afterwards.
  // The operation is made into a local first: g++ 12 destroys temporaries of a co_await operand twice.
  auto op = asio::co_spawn(pool.executor(), std::move(task),
                           asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    T out = co_await std::move(op);
    co_return out;
  }
}

// The same for a task that watches `stop` (its stop token): a cancellation of the caller asks it
// to stop (nothing else crosses to the pool's thread), the caller waits for the task to end and
// then gets operation_aborted, whatever the task gave.
template <class T>
boost::asio::awaitable<T> run_on_backtest_pool(boost::asio::awaitable<T> task, std::stop_source stop,
                                               BacktestPool& pool = backtest_pool()) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  auto keep_busy = asio::prefer(home, asio::execution::outstanding_work.tracked);
  BacktestPool::Turn turn = co_await pool.take_turn();
  // Installed after the last own wait: each completed wait clears the caller's slot.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cs.slot();
  struct SlotGuard {
    asio::cancellation_slot s;
    ~SlotGuard() {
      if (s.is_connected()) s.clear();
    }
  } guard{slot};
  if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
  if (cs.cancelled() != asio::cancellation_type::none) stop.request_stop();
  auto aborted = [] { return boost::system::system_error(asio::error::operation_aborted, "stopped"); };
  std::exception_ptr err;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  try {
    auto op = asio::co_spawn(pool.executor(), std::move(task),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace(true);
    } else {
      out.emplace(co_await std::move(op));
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (stop.stop_requested()) throw aborted();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

// A progress callback for an engine on the pool: each call runs `cb` on `loop` and waits for it,
// so the loop sees the payloads in the order they were given. Null `cb` gives null.
BacktesterEngine::ProgressCallback progress_on_loop(boost::asio::any_io_executor loop,
                                                    BacktesterEngine::ProgressCallback cb);

}  // namespace qb
