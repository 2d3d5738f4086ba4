/*
 * Checks the coroutine helpers used on a single-threaded Boost.Asio loop: task handles, blocking
 * calls on a pool, a mutex, a bounded queue and the clocks. A typical test builds its own
 * io_context, spawns worker coroutines, and often adds a controller that yields a few turns so
 * that the workers reach their waits before it cancels, unlocks or puts. Nothing moves until run()
 * drives the loop on the test thread, so shared locals such as logs and counters need no lock when
 * only coroutines touch them. The expectations after run() depend on the loop having run out of
 * work, which run() itself asserts.
 */
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Lets every ready handler on the loop run once.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  // Posting puts the continuation behind the handlers already queued, so those run before this
  // coroutine resumes. Continuing inline would give them no turn.
  co_await asio::post(ex, asio::use_awaitable);
}

// The turn counts passed by the tests are lower bounds for other coroutines to reach a wait; a
// helper that needs more turns to get there would need larger counts.
asio::awaitable<void> yield_n(int n) {
  for (int i = 0; i < n; ++i) co_await yield_once();
}

// run_for returns early once no work is left, and only then is the context stopped; on a timeout
// stopped() is false and the assertion fires. A fatal assertion leaves just this function, so the
// calling test carries on with its own checks.
void run(asio::io_context& ioc) {
  ioc.run_for(10s);  // guards against a hang; the tests finish in milliseconds
  ASSERT_TRUE(ioc.stopped()) << "loop still had work: something never finished";
}

}  // namespace

// ---- TaskHandle -------------------------------------------------------------

TEST(TaskHandle, CancelEndsBlockedWaits) {
  // Each body blocks far longer than the 10 s limit in run(), so a wait that ignored cancellation
  // would show up as a failure instead of ending by itself.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> blocked;
  };
  // Declared outside the loop because the two queue cases capture it by reference. It stays empty
  // throughout, so both getters really block.
  qb::BoundedQueue<int> queue(4);
  const std::vector<Case> cases = {
      {"system clock sleep", [] { return qb::system_clock().sleep(1h); }},
      {"timer wait",
       []() -> asio::awaitable<void> {
         asio::steady_timer t(co_await asio::this_coro::executor, 1h);
         co_await t.async_wait(asio::use_awaitable);
       }},
      {"queue get", [&queue]() -> asio::awaitable<void> { (void)co_await queue.get(); }},
      {"queue batch get", [&queue]() -> asio::awaitable<void> { (void)co_await queue.get_batch(8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    bool reached_end = false;
    // A lambda coroutine reads its captures through the closure object, not from its own frame.
    // The closure therefore has to be a named local that outlives run(); spawning a temporary
    // capturing lambda would leave dangling references.
    auto body = [&]() -> asio::awaitable<void> {
      co_await c.blocked();
      reached_end = true;
    };
    auto task = qb::spawn_task(ioc.get_executor(), body(), c.name);
    bool waited = false;
    auto controller = [&]() -> asio::awaitable<void> {
      // Gives the task time to enter its wait; without the yields the cancel could arrive before
      // the body starts, which is the separate case in CancelBeforeStart.
      co_await yield_n(3);
      // Coroutine bodies use EXPECT_ macros because the fatal ASSERT_ ones expand to a plain
      // return, which a coroutine does not allow.
      EXPECT_FALSE(task.done());
      task.cancel();
      co_await task.wait();
      waited = true;
    };
    qb::spawn_task(ioc.get_executor(), controller());
    run(ioc);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancelled());
    // Cancellation is reported through cancelled() alone; error() stays null so callers can tell a
    // requested stop from a failure.
    EXPECT_EQ(task.error(), nullptr);
    EXPECT_FALSE(reached_end);
    EXPECT_EQ(task.name(), c.name);
  }
}

TEST(TaskHandle, CancelBeforeStart) {
  asio::io_context ioc;
  bool ran = false;
  auto body = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  // The loop has not run yet, so the body has not executed a single statement. The cancel must
  // keep it that way and still bring the task to done.
  task.cancel();
  run(ioc);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
}

// The outcome follows from how the body ends, not from whether cancel() was called: the last two
// rows are both cancelled, yet one counts as a normal end and the other as an error.
TEST(TaskHandle, OutcomesTable) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    bool cancel;
    bool want_cancelled;
    bool want_error;
  };
  const std::vector<Case> cases = {
      {"normal end", []() -> asio::awaitable<void> { co_await yield_once(); }, false, false, false},
      {"throws", []() -> asio::awaitable<void> {
         co_await yield_once();
         throw std::runtime_error("boom");
       }, false, false, true},
      // operation_aborted without a cancel request is an error of the task.
      {"aborted uncancelled", []() -> asio::awaitable<void> {
         co_await yield_once();
         throw boost::system::system_error(asio::error::operation_aborted);
       }, false, false, true},
      // A task that absorbs the cancellation and returns has not been cancelled.
      {"absorbs cancel", []() -> asio::awaitable<void> {
         try {
           co_await qb::system_clock().sleep(1h);
         } catch (const boost::system::system_error&) {
         }
       }, true, false, false},
      {"error while cancelling", []() -> asio::awaitable<void> {
         try {
           co_await qb::system_clock().sleep(1h);
         } catch (const boost::system::system_error&) {
         }
         // An exception other than the abort itself must win over the cancel request, otherwise a
         // failed cleanup would be hidden behind cancelled().
         throw std::logic_error("cleanup failed");
       }, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto task = qb::spawn_task(ioc.get_executor(), c.body());
    auto controller = [&]() -> asio::awaitable<void> {
      // The sleep must already be pending here. A cancel before the start would keep the body from
      // running, and its catch block would never be exercised.
      co_await yield_n(2);
      task.cancel();
    };
    if (c.cancel) qb::spawn_task(ioc.get_executor(), controller());
    // A throwing body must have its exception stored in the task; if it escaped, it would come out
    // of the loop and stop the other coroutines' progress.
    EXPECT_NO_THROW(run(ioc));
    EXPECT_TRUE(task.done());
    EXPECT_EQ(task.cancelled(), c.want_cancelled);
    EXPECT_EQ(task.error() != nullptr, c.want_error);
  }
}

TEST(TaskHandle, ErrorKeepsTheException) {
  asio::io_context ioc;
  auto body = []() -> asio::awaitable<void> {
    co_await yield_once();
    throw std::runtime_error("boom");
  };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  // Fatal on purpose: rethrowing a null exception_ptr is undefined, so the test must not go on
  // without one.
  ASSERT_NE(task.error(), nullptr);
  try {
    std::rethrow_exception(task.error());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(TaskHandle, WaitFromSeveralCoroutinesAndAfterDone) {
  asio::io_context ioc;
  qb::ManualClock clock;
  // Virtual time, so the five seconds cost no real delay; the sleep merely keeps the task
  // unfinished while both waiters attach.
  auto body = [&]() -> asio::awaitable<void> { co_await clock.sleep(5s); };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await task.wait();
    EXPECT_TRUE(task.done());
    ++woken;
  };
  auto w1 = qb::spawn_task(ioc.get_executor(), waiter());
  auto w2 = qb::spawn_task(ioc.get_executor(), waiter());
  run(ioc);
  EXPECT_EQ(woken, 2);

  // Already done: wait() returns at once.
  ioc.restart();
  // The first run left the context stopped, and a stopped context returns from run_for at once.
  // Without the restart() above, this waiter would never execute.
  auto late = qb::spawn_task(ioc.get_executor(), waiter());
  run(ioc);
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(late.error(), nullptr);

  // A default handle is not valid and waits for nothing.
  qb::TaskHandle none;
  // An empty handle is neither valid nor done, so code polling done() must check valid() first.
  // Calling cancel() on it has to be harmless.
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.done());
  none.cancel();
}

// Waiting is only observation: cancelling a coroutine inside task.wait() ends that wait and must
// not spread to the task being waited for.
TEST(TaskHandle, CancelledWaiterLeavesTaskAlone) {
  asio::io_context ioc;
  qb::BoundedQueue<int> q(1);
  auto consumer = [&]() -> asio::awaitable<void> { (void)co_await q.get(); };
  auto task = qb::spawn_task(ioc.get_executor(), consumer());
  auto waiter_body = [&]() -> asio::awaitable<void> { co_await task.wait(); };
  auto waiter = qb::spawn_task(ioc.get_executor(), waiter_body());
  auto controller = [&]() -> asio::awaitable<void> {
    co_await yield_n(2);
    waiter.cancel();
    co_await waiter.wait();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(task.done());
    // Releases the consumer so that the task ends normally, which shows it was still alive after
    // its waiter had been cancelled.
    q.try_put(1);
  };
  qb::spawn_task(ioc.get_executor(), controller());
  run(ioc);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancelled());
}

// ---- run_blocking ---------------------------------------------------------------

TEST(RunBlocking, RunsOnPoolAndResumesOnLoopThread) {
  asio::io_context ioc;
  // The thread calling run() is the loop thread, so the test's own id is the one to compare with.
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  int value = 0;
  auto body = [&]() -> asio::awaitable<void> {
    value = co_await qb::run_blocking([&] {
      worker_thread = std::this_thread::get_id();
      std::this_thread::sleep_for(5ms);
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
    // Move-only callables and void results.
    auto owned = std::make_unique<int>(7);
    // The unique_ptr makes the callable move-only, so run_blocking must accept it without copying.
    // It writes value from the pool thread, which is fine because the coroutine is suspended until
    // the call completes; 42 + 7 gives the 49 expected below.
    auto add = [p = std::move(owned), &value] { value += *p; };
    co_await qb::run_blocking(std::move(add));
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  EXPECT_EQ(task.error(), nullptr);
  EXPECT_EQ(value, 49);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(RunBlocking, RethrowsInTheCaller) {
  asio::io_context ioc;
  std::string caught;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await qb::run_blocking([]() -> int { throw std::invalid_argument("bad input"); });
    } catch (const std::invalid_argument& e) {
      caught = e.what();
    }
    // The void overload needs its own check, since it has no result to carry. The macro keeps the
    // co_await inside a try block in this same coroutine, where suspending is allowed.
    EXPECT_THROW(co_await qb::run_blocking([] { throw std::runtime_error("void fails"); }), std::runtime_error);
  };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  EXPECT_EQ(caught, "bad input");
  EXPECT_EQ(task.error(), nullptr);
}

TEST(RunBlocking, ManyConcurrentCalls) {
  asio::io_context ioc;
  std::atomic<int> sum{0};
  int resumed = 0;
  auto body = [&](int i) -> asio::awaitable<void> {
    int v = co_await qb::run_blocking([i] { return i; });
    sum += v;
    ++resumed;  // loop thread only
  };
  // The index is a by-value parameter and so lives in each coroutine's frame, unaffected by the
  // loop moving on. The returned handles are dropped, which does not stop the tasks.
  for (int i = 1; i <= 50; ++i) qb::spawn_task(ioc.get_executor(), body(i));
  run(ioc);
  EXPECT_EQ(sum.load(), 50 * 51 / 2);
  EXPECT_EQ(resumed, 50);
}

// ---- AsyncMutex -----------------------------------------------------------------

TEST(AsyncMutex, GrantsInArrivalOrder) {
  asio::io_context ioc;
  qb::AsyncMutex mu;
  std::vector<std::string> order;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    order.push_back(name + "+");
    // Hands turns to the other workers while the lock is held. If exclusion failed, another name
    // would appear between "a+" and "a-".
    co_await yield_n(2);
    order.push_back(name + "-");
  };
  for (const char* n : {"a", "b", "c", "d"}) qb::spawn_task(ioc.get_executor(), worker(n));
  run(ioc);
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-", "d+", "d-"}));
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, CancelledWaitersDoNotLoseTheLock) {
  // mode 0: the waiter is cancelled while waiting; mode 1: in the same turn as it is handed the lock.
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    asio::io_context ioc;
    qb::AsyncMutex mu;
    std::vector<std::string> order;
    // Takes the lock without a guard, so nothing releases it automatically and the controller must
    // call unlock() by hand. The second attempt fails because the mutex is not recursive.
    ASSERT_TRUE(mu.try_lock_now());
    EXPECT_FALSE(mu.try_lock_now());
    auto worker = [&](std::string name) -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      order.push_back(name);
      co_await yield_once();
    };
    auto b = qb::spawn_task(ioc.get_executor(), worker("b"));
    auto c = qb::spawn_task(ioc.get_executor(), worker("c"));
    auto d = qb::spawn_task(ioc.get_executor(), worker("d"));
    auto controller = [&]() -> asio::awaitable<void> {
      co_await yield_n(3);
      if (mode == 0) {
        c.cancel();
        // Lets c's cancellation finish before the release, so the unlock meets a wait list of b
        // and d only.
        co_await yield_n(2);
        mu.unlock();
      } else {
        mu.unlock();  // hands the lock to b
        // There is no co_await between the unlock and this cancel, so b owns the lock but has not
        // resumed. The grant must pass on to c; if it were lost, c and d would wait forever.
        b.cancel();
      }
    };
    qb::spawn_task(ioc.get_executor(), controller());
    run(ioc);
    if (mode == 0) {
      EXPECT_EQ(order, (std::vector<std::string>{"b", "d"}));
      EXPECT_TRUE(c.cancelled());
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"c", "d"}));
      EXPECT_TRUE(b.cancelled());
    }
    EXPECT_FALSE(mu.locked());
  }
}

TEST(AsyncMutex, GuardMoveAndEarlyUnlock) {
  asio::io_context ioc;
  qb::AsyncMutex mu;
  auto body = [&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    EXPECT_TRUE(mu.locked());
    qb::AsyncMutex::Guard moved = std::move(g);
    // If the moved-from guard still released, it would drop the lock that the new guard owns.
    g.unlock();  // moved-from: no effect
    EXPECT_TRUE(mu.locked());
    moved.unlock();
    EXPECT_FALSE(mu.locked());
    // A repeated unlock must do nothing, since by then the mutex could belong to another holder.
    moved.unlock();
    // Left locked on purpose: the check after run() proves that the guard's destructor releases at
    // the end of the coroutine.
    auto g2 = co_await mu.lock();
    EXPECT_TRUE(mu.locked());
  };
  auto task = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  EXPECT_EQ(task.error(), nullptr);
  EXPECT_FALSE(mu.locked());
}

// ---- BoundedQueue ---------------------------------------------------------------

TEST(BoundedQueue, TryPutReportsFullAndBatchesKeepOrder) {
  qb::BoundedQueue<int> q(3);
  struct Step {
    int item;
    bool accepted;
  };
  // The rejected 4 must not be stored. The batches below then read {1, 2}, and after 5 fills a
  // freed slot, {3, 5}; a batch size is an upper limit, so asking for 10 returns just what is
  // there.
  for (auto s : {Step{1, true}, Step{2, true}, Step{3, true}, Step{4, false}}) EXPECT_EQ(q.try_put(s.item), s.accepted);
  EXPECT_TRUE(q.full());
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.get_nowait_batch(2), (std::vector<int>{1, 2}));
  EXPECT_TRUE(q.try_put(5));
  EXPECT_EQ(q.get_nowait_batch(10), (std::vector<int>{3, 5}));
  EXPECT_TRUE(q.get_nowait_batch(10).empty());
  EXPECT_FALSE(q.try_get().has_value());
}

TEST(BoundedQueue, BatchGetWaitsForFirstItem) {
  asio::io_context ioc;
  qb::BoundedQueue<int> q(10);
  std::vector<std::vector<int>> got;
  auto consumer = [&]() -> asio::awaitable<void> {
    got.push_back(co_await q.get_batch(3));
    got.push_back(co_await q.get_batch(3));
  };
  auto producer = [&]() -> asio::awaitable<void> {
    co_await yield_n(2);
    // The five puts happen without suspending, so the consumer sees them together. Its first batch
    // takes three, and the second returns the remaining {4, 5} rather than waiting for a third
    // item.
    for (int i = 1; i <= 5; ++i) q.try_put(i);
  };
  qb::spawn_task(ioc.get_executor(), consumer());
  qb::spawn_task(ioc.get_executor(), producer());
  run(ioc);
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5}}));
}

TEST(BoundedQueue, PutWaitsForRoomAndGettersAreServedInOrder) {
  asio::io_context ioc;
  qb::BoundedQueue<int> q(1);
  std::vector<std::string> log;
  auto getter = [&](std::string name) -> asio::awaitable<void> {
    int v = co_await q.get();
    log.push_back(name + "=" + std::to_string(v));
  };
  auto putter = [&]() -> asio::awaitable<void> {
    // All four getters must be queued before the first item arrives, or the order in which they
    // are served would prove nothing.
    co_await yield_n(2);
    for (int i = 1; i <= 4; ++i) co_await q.put(i);
    log.push_back("put done");
  };
  for (const char* n : {"g1", "g2", "g3", "g4"}) qb::spawn_task(ioc.get_executor(), getter(n));
  qb::spawn_task(ioc.get_executor(), putter());
  run(ioc);
  // The position of "put done" among the gets depends on scheduling, so it is filtered out and
  // only the pairing of getters with items is compared.
  std::vector<std::string> gets;
  for (auto& l : log)
    if (l != "put done") gets.push_back(l);
  EXPECT_EQ(gets, (std::vector<std::string>{"g1=1", "g2=2", "g3=3", "g4=4"}));
  EXPECT_TRUE(q.empty());
}

TEST(BoundedQueue, CancelledGetterPassesTheWakeUpOn) {
  // mode 0: cancelled while waiting; mode 1: cancelled in the same turn an item woke it.
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    asio::io_context ioc;
    qb::BoundedQueue<int> q(4);
    std::vector<int> second_got;
    auto first = [&]() -> asio::awaitable<void> {
      (void)co_await q.get();
      // Reached only if get() returns a value; a cancelled get() leaves by exception.
      ADD_FAILURE() << "cancelled getter took an item";
    };
    auto second = [&]() -> asio::awaitable<void> { second_got.push_back(co_await q.get()); };
    auto t1 = qb::spawn_task(ioc.get_executor(), first());
    auto t2 = qb::spawn_task(ioc.get_executor(), second());
    auto controller = [&]() -> asio::awaitable<void> {
      co_await yield_n(3);
      if (mode == 0) {
        t1.cancel();
        co_await t1.wait();
        q.try_put(7);
      } else {
        q.try_put(7);  // wakes t1 first
        // Runs in the same turn as the put, before t1 can resume. The wake-up it received has to
        // move to t2, or t2 would keep sleeping beside a queue that holds the 7.
        t1.cancel();
      }
    };
    qb::spawn_task(ioc.get_executor(), controller());
    run(ioc);
    EXPECT_TRUE(t1.cancelled());
    EXPECT_EQ(second_got, std::vector<int>{7});
    EXPECT_TRUE(q.empty());
  }
}

// Three slots open in one step, so waking a single putter would strand the other two although
// there is room. Both ways of freeing slots, draining and clear(), must do this.
TEST(BoundedQueue, FreedSlotsWakeEveryBlockedPutter) {
  for (bool use_clear : {false, true}) {
    SCOPED_TRACE(use_clear);
    asio::io_context ioc;
    qb::BoundedQueue<int> q(3);
    for (int i = 0; i < 3; ++i) q.try_put(i);
    int puts_done = 0;
    auto putter = [&](int v) -> asio::awaitable<void> {
      co_await q.put(v);
      ++puts_done;
    };
    for (int i = 10; i < 13; ++i) qb::spawn_task(ioc.get_executor(), putter(i));
    auto controller = [&]() -> asio::awaitable<void> {
      co_await yield_n(3);
      // Confirms that the putters are truly blocked on the full queue before any slot is freed.
      EXPECT_EQ(puts_done, 0);
      if (use_clear) q.clear();
      else EXPECT_EQ(q.get_nowait_batch(3).size(), 3u);
    };
    qb::spawn_task(ioc.get_executor(), controller());
    run(ioc);
    EXPECT_EQ(puts_done, 3);
    EXPECT_EQ(q.get_nowait_batch(5), (std::vector<int>{10, 11, 12}));
  }
}

TEST(BoundedQueue, CancelledPutterLeavesQueueUnchanged) {
  asio::io_context ioc;
  qb::BoundedQueue<int> q(1);
  q.try_put(1);
  auto putter = [&]() -> asio::awaitable<void> { co_await q.put(2); };
  auto t = qb::spawn_task(ioc.get_executor(), putter());
  auto controller = [&]() -> asio::awaitable<void> {
    co_await yield_n(2);
    t.cancel();
  };
  qb::spawn_task(ioc.get_executor(), controller());
  run(ioc);
  EXPECT_TRUE(t.cancelled());
  // Asks for more than the capacity so that everything stored comes out; a leftover 2 would show
  // here.
  EXPECT_EQ(q.get_nowait_batch(5), std::vector<int>{1});
}

// ---- Clocks ---------------------------------------------------------------------

TEST(ManualClock, SleepAdvancesVirtualTimeAndRecords) {
  asio::io_context ioc;
  qb::ManualClock clock(std::chrono::system_clock::time_point{std::chrono::milliseconds{1'000'000}});
  EXPECT_EQ(clock.now_ms(), 1'000'000);
  EXPECT_DOUBLE_EQ(clock.now_seconds(), 1000.0);
  const auto mono0 = clock.monotonic();
  auto body = [&]() -> asio::awaitable<void> {
    co_await clock.sleep(65s);
    co_await clock.sleep(1500ms);
    // A zero sleep moves no time but is still recorded, hence three entries for a total of 65 s +
    // 1.5 s = 66.5 s.
    co_await clock.sleep(0s);
  };
  auto t = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  EXPECT_EQ(t.error(), nullptr);
  EXPECT_EQ(clock.now_ms(), 1'000'000 + 66'500);
  EXPECT_EQ(clock.monotonic() - mono0, std::chrono::steady_clock::duration(66500ms));
  const std::vector<std::chrono::steady_clock::duration> want = {65s, 1500ms, 0s};
  EXPECT_EQ(clock.sleeps(), want);
  clock.clear_sleeps();
  EXPECT_TRUE(clock.sleeps().empty());

  // Moves wall and monotonic time together: 66,500 + 10,000 = 76,500 ms on both. The later set_now
  // jumps the wall clock backwards, which monotonic time must never follow.
  clock.advance(10s);
  EXPECT_EQ(clock.now_ms(), 1'000'000 + 76'500);
  clock.set_now(std::chrono::system_clock::time_point{std::chrono::milliseconds{5}});
  EXPECT_EQ(clock.now_ms(), 5);
  EXPECT_EQ(clock.monotonic() - mono0, std::chrono::steady_clock::duration(76500ms));  // set_now leaves it
}

TEST(ManualClock, SleepYieldsToOtherCoroutines) {
  asio::io_context ioc;
  qb::ManualClock clock;
  std::vector<std::string> trace;
  auto ticker = [&](std::string name) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      trace.push_back(name);
      co_await clock.sleep(1s);
    }
  };
  qb::spawn_task(ioc.get_executor(), ticker("a"));
  qb::spawn_task(ioc.get_executor(), ticker("b"));
  run(ioc);
  // If a virtual sleep completed without suspending, the first ticker would finish both rounds
  // alone and the trace would read a, a, b, b.
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(ManualClock, CancelEndsSleepLoop) {
  asio::io_context ioc;
  qb::ManualClock clock;
  int turns = 0;
  auto loop = [&]() -> asio::awaitable<void> {
    // The loop has no exit of its own, so only the cancellation can end it. That requires each
    // virtual sleep to be a point where a cancel is noticed.
    while (true) {
      co_await clock.sleep(10s);
      ++turns;
    }
  };
  auto t = qb::spawn_task(ioc.get_executor(), loop());
  auto controller = [&]() -> asio::awaitable<void> {
    co_await yield_n(5);
    t.cancel();
  };
  qb::spawn_task(ioc.get_executor(), controller());
  run(ioc);
  EXPECT_TRUE(t.cancelled());
  EXPECT_GT(turns, 0);
  // The exact count depends on how many loop turns a sleep takes, so only a range is checked.
  EXPECT_LT(turns, 10);
  // A sleep is recorded when it begins, while turns grows after it returns: with 4 full turns
  // there are 5 recorded sleeps.
  EXPECT_EQ(clock.sleeps().size(), static_cast<std::size_t>(turns) + 1);  // the cut-short sleep counts
}

TEST(SystemClock, RealTimeAndShortSleep) {
  auto& c = qb::system_clock();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Loose bounds, because real time passes between the two readings.
  EXPECT_LE(std::abs(c.now_ms() - before), 1000);
  EXPECT_NEAR(c.now_seconds(), before / 1000.0, 1.0);
  asio::io_context ioc;
  const auto start = c.monotonic();
  auto body = [&]() -> asio::awaitable<void> { co_await c.sleep(2ms); };
  auto t = qb::spawn_task(ioc.get_executor(), body());
  run(ioc);
  EXPECT_EQ(t.error(), nullptr);
  EXPECT_GE(c.monotonic() - start, std::chrono::steady_clock::duration(2ms));
}

// ---- Clock stamps -----------------------------------------------------------

TEST(ClockStamp, IsTheWallTimeToWithinATickAndExactOnAManualClock) {
  // The real clock's stamp reads a coarse source: at most one of its ticks behind the exact time.
  qb::Clock& real = qb::system_clock();
  const double before = real.now_seconds();
  const double stamp = real.stamp_seconds();
  const double after = real.now_seconds();
  // The lower bound has 0.1 s of slack for the coarse tick. The upper bound has none, since a
  // stamp may lag behind the exact time but not run ahead of it.
  EXPECT_GE(stamp, before - 0.1);
  EXPECT_LE(stamp, after);

  qb::ManualClock manual;
  manual.advance(1500ms);
  // Compares doubles exactly, so on this clock the stamp must come out as the very same value as
  // now_seconds(), not merely a close one.
  EXPECT_EQ(manual.stamp_seconds(), manual.now_seconds());
}
