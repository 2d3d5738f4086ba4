#include "platform/base/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

#include <latch>
#include <memory>
#include <mutex>
#include <thread>

namespace qb {

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& e, std::string_view none) {
  if (!e) return std::string(none);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

namespace {

[[noreturn]] void throw_aborted(const char* what) {
  throw boost::system::system_error(asio::error::operation_aborted, what);
}

}  // namespace

namespace {
thread_local std::stop_token t_stop_token;
}  // namespace

StopScope::StopScope(std::stop_token token) : previous_(std::move(t_stop_token)) { t_stop_token = std::move(token); }

StopScope::~StopScope() { t_stop_token = std::move(previous_); }

bool stop_requested_here() { return t_stop_token.stop_requested(); }

void stop_point() {
  if (t_stop_token.stop_requested()) throw_aborted("stopped");
}

void throw_if_stop_requested(const std::stop_token& token) {
  if (token.stop_requested()) throw_aborted("stopped");
}

struct TaskHandle::State {
  asio::any_io_executor ex;
  std::string name;
  asio::cancellation_signal signal;  // used on the task's executor only

  mutable std::mutex mu;
  bool started = false;
  bool finished = false;
  bool cancel_requested = false;
  bool was_cancelled = false;
  std::exception_ptr error;
  // Timers of the coroutines waiting for the end, owned by them: a handle kept past its event
  // loop holds none of the loop's timers.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;

  void finish(std::exception_ptr e) {
    std::vector<std::weak_ptr<asio::steady_timer>> to_wake;
    {
      std::lock_guard lk(mu);
      if (e) {
        if (is_operation_aborted(e) && cancel_requested) was_cancelled = true;
        else error = e;
      }
      finished = true;
      to_wake.swap(waiters);
    }
    for (auto& w : to_wake)
      if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

bool TaskHandle::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

bool TaskHandle::cancelled() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->was_cancelled;
}

std::exception_ptr TaskHandle::error() const {
  if (!state_) return nullptr;
  std::lock_guard lk(state_->mu);
  return state_->error;
}

asio::any_io_executor TaskHandle::executor() const { return state_ ? state_->ex : asio::any_io_executor{}; }

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

void TaskHandle::cancel() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->finished) return;
    state_->cancel_requested = true;
  }
  auto s = state_;
  asio::dispatch(s->ex, [s] {
    bool emit;
    {
      std::lock_guard lk(s->mu);
      emit = s->started && !s->finished;
    }
    if (emit) s->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::wait() const {
  auto s = state_;
  if (!s) co_return;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(s->mu);
      if (s->finished) co_return;
      s->waiters.push_back(t);
    }
    bool aborted = false;
    try {
      co_await t->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (!aborted) continue;
    std::lock_guard lk(s->mu);
    if (s->finished) co_return;
    // The waiter itself was cancelled.
    std::erase_if(s->waiters, [&t](const std::weak_ptr<asio::steady_timer>& w) { return w.expired() || w.lock() == t; });
    throw_aborted("TaskHandle::wait");
  }
}

namespace {

asio::awaitable<void> run_task(std::shared_ptr<TaskHandle::State> s, asio::awaitable<void> task) {
  {
    std::lock_guard lk(s->mu);
    s->started = true;
    if (s->cancel_requested) throw_aborted("task cancelled before start");
  }
  co_await std::move(task);
}

}  // namespace

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  auto s = std::make_shared<TaskHandle::State>();
  s->ex = ex;
  s->name = std::move(name);
  asio::co_spawn(ex, run_task(s, std::move(task)),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) { s->finish(e); }));
  return TaskHandle(s);
}

namespace {
unsigned worker_threads() {
  static const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  return n;
}
}  // namespace

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(worker_threads());
  return pool;
}

void drain_worker_pool() {
  // One barrier job per thread: all of them running at once means no thread is in an older job.
  const unsigned n = worker_threads();
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n) + 1);
  for (unsigned i = 0; i < n; ++i) asio::post(worker_pool(), [all] { all->arrive_and_wait(); });
  all->arrive_and_wait();
}

namespace detail {

asio::awaitable<void> run_blocking_void(std::function<void()> fn) {
  co_await run_blocking_void_on(worker_pool().get_executor(), std::move(fn));
}

asio::awaitable<void> run_blocking_void_on(asio::any_io_executor where, std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&fn, ex, &where](auto handler) {
        // Keeps the caller's loop alive until the result is delivered back to it.
        auto back = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        asio::post(where,
                   [&fn, back, handler = std::move(handler)]() mutable {
                     std::exception_ptr err;
                     try {
                       fn();
                     } catch (...) {
                       err = std::current_exception();
                     }
                     // The tracked executor travels with the result: once posted, this thread holds nothing of
                     // the caller's loop, which may finish and be destroyed before this lambda is.
                     auto target = asio::prefer(back, asio::execution::outstanding_work.untracked);
                     asio::post(target, [handler = std::move(handler), err, keep = std::move(back)]() mutable {
                       std::move(handler)(err);
                     });
                   });
      },
      asio::use_awaitable);
}

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_) {
    auto* m = m_;
    m_ = nullptr;
    m->unlock();
  }
}

bool AsyncMutex::try_lock_now() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  // Ownership passes straight to the first waiter, in arrival order.
  while (!waiters_.empty()) {
    auto t = waiters_.front();
    waiters_.pop_front();
    if (t->expiry() == asio::steady_timer::time_point::max()) {
      t->expires_at(asio::steady_timer::time_point::min());  // marks "owner now", cancels the wait
      return;
    }
  }
  locked_ = false;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  try {
    co_await t->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Woken (ownership handed over) or cancelled: told apart below.
  }
  const bool owner = t->expiry() != asio::steady_timer::time_point::max();
  auto cs = co_await asio::this_coro::cancellation_state;
  const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
  if (owner && !cancelled) co_return Guard(this);
  if (owner) unlock();  // hand the lock on to the next waiter
  else std::erase(waiters_, t);
  throw_aborted("AsyncMutex::lock");
}

}  // namespace qb
