#pragma once
// Drives a test's io_context until a coroutine finishes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <future>

namespace qb::testing {

// Runs one handler (or waits a little); a loop that ran out of work stays stopped until restarted.
inline void pump(boost::asio::io_context& ioc) {
  if (ioc.stopped()) ioc.restart();
  ioc.run_one_for(std::chrono::milliseconds(20));
}

// Runs the coroutine on the test's loop until it finishes and returns its result.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pump(ioc);
  return fut.get();
}

// Starts the coroutine, emits a terminal cancellation after `delay` and runs the loop until the
// coroutine ends. Returns the error it ended with (null when it finished normally) and how long the
// whole run took.
struct CancelledRun {
  std::exception_ptr error;
  std::chrono::steady_clock::duration took{};
  // The error code of the system_error it ended with (empty when none or another error).
  boost::system::error_code code() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (...) {
    }
    return {};
  }
};

template <class T>
CancelledRun run_cancelled_after(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw,
                                 std::chrono::milliseconds delay) {
  boost::asio::cancellation_signal sig;
  CancelledRun out;
  bool done = false;
  const auto started = std::chrono::steady_clock::now();
  auto on_done = [&](std::exception_ptr e, auto&&...) {
    out.error = e;
    done = true;
  };
  boost::asio::co_spawn(ioc, std::move(aw), boost::asio::bind_cancellation_slot(sig.slot(), on_done));
  boost::asio::steady_timer t(ioc, delay);
  t.async_wait([&](auto) { sig.emit(boost::asio::cancellation_type::terminal); });
  while (!done) pump(ioc);
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace qb::testing
