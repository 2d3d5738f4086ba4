/*
 * Checks the pool that runs backtest coroutines away from the caller's event loop: its size, how
 * many tasks it admits, where callers resume, what cancellation does, and that an engine gives the
 * same result there as on the loop. Each asynchronous test drives its own io_context by hand on
 * the test thread, so the id of that thread stands for "the loop". A task goes in through
 * run_on_backtest_pool, and its value or exception comes back to the awaiting coroutine on the
 * loop. Flags written by a task and read by the loop are atomics, or sit under a mutex, because
 * the two sides run on different threads.
 */
#include "backtest/engine/backtest_pool.hpp"

#include "bt_engine_fixture.hpp"

#include "fakes/loop_runner.hpp"
#include "platform/base/async.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/entry/trade_planner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace qb;
using namespace qb::bt_test;
namespace asio = boost::asio;

TEST(BacktestPool, ThreadsAreCoresLessOneAndAtLeastOne) {
  // The cores this process may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // The affinity mask counts the cores granted to this process, which can be fewer than the
  // machine has: pinned to 4 cores of 16, the expected pool size is 3.
  const unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
  // With a single core the subtraction would give a pool of no threads, so 1 is the floor.
  EXPECT_EQ(BacktestPool::default_threads(), cores > 1 ? cores - 1 : 1u);
  EXPECT_EQ(backtest_pool().threads(), BacktestPool::default_threads());
  BacktestPool two(2);
  EXPECT_EQ(two.threads(), 2u);
}

TEST(BacktestPool, WorkRunsOnThePoolAndTheCallerResumesAtHome) {
  asio::io_context ioc;
  BacktestPool pool(2);
  const auto loop_thread = std::this_thread::get_id();
  auto work = [&pool]() -> asio::awaitable<int> {
    // Neither the loop nor the default worker pool.
    EXPECT_TRUE(pool.executor().running_in_this_thread());
    EXPECT_FALSE(worker_pool().get_executor().running_in_this_thread());
    co_return 42;
  };
  auto caller = [&]() -> asio::awaitable<int> {
    const int v = co_await run_on_backtest_pool(work(), pool);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    co_return v;
  };
  EXPECT_EQ(qb::testing::run(ioc, caller()), 42);

  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("engine broke");
    // The unreachable co_return makes this lambda a coroutine. Without it the throw would happen
    // while the argument is being built, still inside the try block below, and the test would pass
    // without the pool carrying an exception.
    co_return;
  };
  auto caller2 = [&]() -> asio::awaitable<std::string> {
    try {
      co_await run_on_backtest_pool(failing(), pool);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    // Reached when nothing was thrown; the empty text then fails the comparison.
    co_return "";
  };
  EXPECT_EQ(qb::testing::run(ioc, caller2()), "engine broke");
}

TEST(BacktestPool, AtMostOneTaskPerWorkerRunsAtOnce) {
  // Tasks that hand their thread back between steps still take a worker each: the others wait
  // their turn, in arrival order, before they start. The first two to start wait for each other
  // (a deadline only ends a wait the pool never ends), so both are running at one moment however
  // the threads are scheduled.
  asio::io_context ioc;
  BacktestPool pool(2);
  std::atomic<int> running{0}, most{0};
  std::vector<int> started;
  std::mutex mu;
  std::condition_variable both_started;
  bool met = true;
  auto task = [&](int id) -> asio::awaitable<int> {
    const int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends either
    // by storing now or on finding that another task already stored as much.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      // The first task finds size 1 and blocks its worker thread; wait_until gives up the mutex
      // meanwhile, so the second can push its id, notify, and pass its own predicate at once with
      // size 2. Later tasks see a size above 2 and skip the wait.
      std::unique_lock lk(mu);
      started.push_back(id);
      if (started.size() <= 2) {
        both_started.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (!both_started.wait_until(lk, deadline, [&] { return started.size() >= 2; })) met = false;
      }
    }
    auto ex = co_await asio::this_coro::executor;
    // Each post gives the worker thread back to the pool. Admission that looked just at idle
    // threads would let a third task start in one of these gaps and push the maximum to 3.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    // Leaves the count before the task ends, so a successor admitted into the freed place is not
    // counted together with this one.
    --running;
    co_return id;
  };
  int done = 0;
  for (int id = 0; id < 5; ++id)
    asio::co_spawn(ioc, run_on_backtest_pool(task(id), pool), [&](std::exception_ptr e, int) {
      EXPECT_EQ(e, nullptr);
      ++done;
    });
  while (done < 5) qb::testing::pump(ioc);
  EXPECT_TRUE(met) << "the second task did not start while the first ran";
  EXPECT_EQ(most.load(), 2);
  ASSERT_EQ(started.size(), 5u);
  // The first two run in parallel, so either may take the mutex first; sorting accepts 1,0 as well
  // as 0,1.
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ((std::vector<int>(started.begin(), started.begin() + 2)), (std::vector<int>{0, 1}));  // the first to ask
  EXPECT_EQ(pool.busy(), 0u);
}

TEST(BacktestPool, ACancelledCallerWaitsForTheTask) {
  // Cancellation is never emitted across threads into a running task: the task ends on its own.
  asio::io_context ioc;
  BacktestPool pool(1);
  std::atomic<bool> started{false}, release{false};
  std::atomic<bool> saw_cancel{false};
  auto spinning = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    started = true;
    while (!release) {
      co_await asio::post(ex, asio::use_awaitable);
      // Looked up again after each hop, so a cancellation delivered while the task was suspended
      // would show here.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) saw_cancel = true;
    }
    co_return 7;
  };
  asio::cancellation_signal sig;
  bool done = false;
  std::exception_ptr err;
  int value = 0;
  asio::co_spawn(ioc, run_on_backtest_pool(spinning(), pool),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, int v) {
                   err = e;
                   value = v;
                   done = true;
                 }));
  while (!started) qb::testing::pump(ioc);
  // Emitted from the thread that pumps the loop, since a cancellation_signal must not be used
  // concurrently with the handlers of its slot.
  sig.emit(asio::cancellation_type::terminal);
  // Gives the loop several chances to complete the caller too early. The task cannot have ended
  // yet, because release is still false.
  for (int i = 0; i < 3; ++i) qb::testing::pump(ioc);
  EXPECT_FALSE(done);
  release = true;
  while (!done) qb::testing::pump(ioc);
  EXPECT_FALSE(saw_cancel);
  EXPECT_EQ(err, nullptr);
  // With this overload, which takes no stop source, the cancelled caller still receives the task's
  // value.
  EXPECT_EQ(value, 7);
}

TEST(BacktestPool, ACancelledCallerAsksTheTaskToStopAndGetsNoResult) {
  // The caller's cancellation only asks the stop source; the task ends on its own thread and the
  // caller, resumed at home, gets operation_aborted whether the task stopped or finished.
  struct Case {
    const char* name;
    bool task_watches;
  } cases[] = {{"task stops when asked", true}, {"task finishes anyway", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    BacktestPool pool(1);
    std::stop_source stop;
    std::atomic<bool> started{false}, release{false};
    std::atomic<int> steps_after_stop{0};
    // The closure has to outlive the coroutine, which reads its captures through it; the loop
    // further down pumps until the task is done before the closure goes out of scope.
    auto task = [&, watches = c.task_watches]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      started = true;
      while (!release) {
        if (stop.stop_requested()) {
          // Throws before the counter moves, so a watching task ends with 0 steps. One that
          // ignores the request counts 1, 2, 3, 4, sets release at 4 and returns 7, which the
          // caller must not see.
          if (watches) throw_if_stop_requested(stop.get_token());
          ++steps_after_stop;
          if (steps_after_stop > 3) release = true;
        }
        co_await asio::post(ex, asio::use_awaitable);
      }
      co_return 7;
    };
    asio::cancellation_signal sig;
    bool done = false;
    std::exception_ptr err;
    int value = 0;
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id resumed_on;
    asio::co_spawn(ioc, run_on_backtest_pool(task(), stop, pool),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, int v) {
                     resumed_on = std::this_thread::get_id();
                     err = e;
                     value = v;
                     done = true;
                   }));
    while (!started) qb::testing::pump(ioc);
    EXPECT_FALSE(stop.stop_requested());
    sig.emit(asio::cancellation_type::terminal);  // reaches the caller on its loop
    for (int i = 0; i < 50 && !stop.stop_requested(); ++i) qb::testing::pump(ioc);
    EXPECT_TRUE(stop.stop_requested());
    while (!done) qb::testing::pump(ioc);
    EXPECT_EQ(resumed_on, loop_thread);
    EXPECT_TRUE(is_operation_aborted(err));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(steps_after_stop.load(), c.task_watches ? 0 : 4);
  }

  // Not cancelled: the task's value, and the stop source never asked.
  asio::io_context ioc;
  BacktestPool pool(1);
  std::stop_source stop;
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  EXPECT_EQ(qb::testing::run(ioc, run_on_backtest_pool(quick(), stop, pool)), 5);
  EXPECT_FALSE(stop.stop_requested());
}

TEST(BacktestPool, EngineOnThePoolReportsProgressOnTheLoopInOrder) {
  Fixture fx;
  fx.dh->symbol_data_m1["BTCUSDT"] = planted(1440 + 1001, 1440 + 30);
  asio::io_context ioc;
  BacktestPool pool(2);
  const auto loop_thread = std::this_thread::get_id();
  std::vector<SymbolProgress> seen;
  bool off_loop = false;
  BacktesterEngine::ProgressCallback cb = [&](SymbolProgress p) -> asio::awaitable<void> {
    // Sticky: one call on another thread keeps the flag set for the rest of the run.
    off_loop = off_loop || std::this_thread::get_id() != loop_thread;
    seen.push_back(std::move(p));
    co_return;
  };
  auto on_pool = fx.engine(strategy_config(), nullptr);
  // The engine will run on a worker, so its progress reports are wrapped to reach cb on the loop,
  // where seen can be appended to without a lock.
  on_pool->progress_cb = progress_on_loop(ioc.get_executor(), cb);
  // Built on the loop: no guard taken from the process, no journal opened.
  EXPECT_TRUE(on_pool->order_manager->planner().gpt_guard_taken());
  EXPECT_EQ(on_pool->order_manager->planner()._gpt_guard(), nullptr);
  EXPECT_EQ(on_pool->order_manager->journal().store(), nullptr);
  const BacktestResult pooled = qb::testing::run(ioc, run_on_backtest_pool(on_pool->run_backtest(), pool));

  auto at_home = fx.engine(strategy_config(), nullptr);
  const BacktestResult local = qb::testing::run(ioc, at_home->run_backtest());

  EXPECT_FALSE(off_loop);
  ASSERT_GT(seen.size(), 3u);
  // Strict growth rules out repeated reports as well as reordered ones.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(*seen[i].detail_current, *seen[i - 1].detail_current);
  // The same run on the pool as on the loop (but for the wall-clock time of the last skip).
  Json a = pooled.to_json(), b = local.to_json();
  a["runtime_diagnostics"].erase("last_skip_ts");
  b["runtime_diagnostics"].erase("last_skip_ts");
  EXPECT_EQ(a, b) << Json::diff(a, b).dump();
  // Two runs without a single trade would also compare equal; this makes the comparison above mean
  // something.
  EXPECT_GT(pooled.trades.size() + pooled.open_positions_snapshot_end.size(), 0u);
}
