#pragma once
// Event-loop helpers: background tasks, worker pool, coroutine mutex, bounded queue.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qb {

namespace asio = boost::asio;

// True when the error is a system_error with operation_aborted (how a cancelled operation ends).
bool is_operation_aborted(const std::exception_ptr& e);
// what() of the error; "unknown error" for one that is not a std::exception, `none` for null.
std::string exception_text(const std::exception_ptr& e, std::string_view none = "None");

// Cooperative stop of long synchronous work on a worker thread. A StopScope makes `token` the
// thread's stop token until it ends (the previous one comes back); stop_point() throws
// operation_aborted when that token has been asked to stop, and does nothing without a scope.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};
bool stop_requested_here();
void stop_point();
// Throws operation_aborted when `token` has been asked to stop.
void throw_if_stop_requested(const std::stop_token& token);

// A background task started with co_spawn that can be cancelled and awaited.
// Copies share the same task. A cancelled task sees operation_aborted at its next suspension.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return static_cast<bool>(state_); }
  bool done() const;
  bool cancelled() const;
  // Requests cancellation (terminal cancellation of the task's cancellation slot).
  void cancel();
  // Waits until the task has finished. Never throws for the task's own errors.
  asio::awaitable<void> wait() const;
  // The exception the task ended with (null when it ended normally or was cancelled).
  std::exception_ptr error() const;
  const std::string& name() const;
  // The executor the task runs on (none for an empty handle).
  asio::any_io_executor executor() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex` as a tracked background task.
TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, std::string name = {});

// The process-wide worker pool ("the default worker pool").
asio::thread_pool& worker_pool();
// Returns once every worker thread has ended the job it was running when called: no worker is
// still inside a hand-over to a loop, which may then be destroyed (a test's teardown).
void drain_worker_pool();

namespace detail {
asio::awaitable<void> run_blocking_void(std::function<void()> fn);
asio::awaitable<void> run_blocking_void_on(asio::any_io_executor where, std::function<void()> fn);
}  // namespace detail

// Runs fn on the worker pool and resumes on the calling coroutine's executor.
// Exceptions thrown by fn are rethrown in the caller. fn is not interrupted by cancellation.
// g++ 12 destroys a lambda written inside a co_await expression twice when it captures
// objects with destructors by value: bind such a lambda to a local and std::move it in.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_void([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_void([&out, &fn] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

// The same on the executor `where` (another pool) instead of the worker pool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking_on(asio::any_io_executor where, F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_void_on(std::move(where), [&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_void_on(std::move(where), [&out, &fn] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

// Hands `value` to `where` to be destroyed there (large objects freed off the caller's thread);
// nothing waits for it.
template <class T>
void destroy_on(asio::any_io_executor where, T value) {
  asio::post(std::move(where), [held = std::move(value)]() mutable {
    T gone = std::move(held);
    (void)gone;
  });
}

// A mutex for coroutines on one event loop (not thread-safe across loops).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  bool try_lock_now();  // true and locked when it was free; unlock with unlock()
  void unlock();
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Bounded FIFO queue for one event loop. try_put never blocks and reports a full queue.
// Waiters are served in arrival order; a waiter cancelled after it was woken passes the
// wake-up on, so a cancellation never strands an item or a free slot.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= capacity_; }

  bool try_put(T item) {
    if (full()) return false;
    items_.push_back(std::move(item));
    wake(getters_);
    return true;
  }

  // Waits while the queue is full.
  asio::awaitable<void> put(T item) {
    for (bool again = false; full(); again = true) co_await wait_on(putters_, again);
    items_.push_back(std::move(item));
    wake(getters_);
  }

  // Waits for one item.
  asio::awaitable<T> get() {
    for (bool again = false; items_.empty(); again = true) co_await wait_on(getters_, again);
    T v = std::move(items_.front());
    items_.pop_front();
    wake(putters_);
    co_return v;
  }

  // Takes what is queued at once, up to `max_items`, without waiting.
  std::vector<T> get_nowait_batch(std::size_t max_items) {
    std::vector<T> out;
    while (!items_.empty() && out.size() < max_items) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    wake(putters_, out.size());
    return out;
  }

  // Waits for at least one item, then takes up to `max_items`.
  asio::awaitable<std::vector<T>> get_batch(std::size_t max_items) {
    for (bool again = false; items_.empty(); again = true) co_await wait_on(getters_, again);
    co_return get_nowait_batch(max_items);
  }

  std::optional<T> try_get() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    wake(putters_);
    return v;
  }

  void clear() {
    const std::size_t freed = items_.size();
    items_.clear();
    wake(putters_, freed);
  }

 private:
  using Timer = asio::steady_timer;
  using Waiters = std::deque<std::shared_ptr<Timer>>;

  // Suspends until woken. `again`: woken before but beaten to it, so keep the place in front.
  static asio::awaitable<void> wait_on(Waiters& w, bool again) {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<Timer>(ex, Timer::time_point::max());
    if (again) w.push_front(t);
    else w.push_back(t);
    std::exception_ptr err;
    try {
      co_await t->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) err = std::current_exception();
    }
    const bool woken = t->expiry() != Timer::time_point::max();
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    if (woken && !cancelled && !err) co_return;
    if (woken) wake(w);
    else std::erase(w, t);
    if (err) std::rethrow_exception(err);
    throw boost::system::system_error(asio::error::operation_aborted, "BoundedQueue wait");
  }
  static void wake(Waiters& w, std::size_t n = 1) {
    while (n > 0 && !w.empty()) {
      auto t = w.front();
      w.pop_front();
      if (t->expiry() == Timer::time_point::max()) {
        t->expires_at(Timer::time_point::min());  // marks "woken" and ends the wait
        --n;
      }
    }
  }

  std::size_t capacity_;
  std::deque<T> items_;
  Waiters getters_, putters_;
};

}  // namespace qb
