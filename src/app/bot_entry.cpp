#include "app/bot_entry.hpp"

#include "app/kelvost_bot.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/memory.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <iostream>

namespace qb {

namespace {

// The process's event loop. Its remaining work is destroyed first (those frames may still point
// into the kept objects), then the kept objects with their sockets and timers, then the loop.
class MainLoop : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// Runs the main routine on one event loop; SIGINT and SIGTERM cancel it (its stop sequence runs on
// every way out). Returns the process status: 1 for a start that gave up.
int run_bot() {
  int status = 0;
  {
    MainLoop ioc;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;
    MainOutcome outcome = MainOutcome::stopped;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
#ifdef SIGBREAK
    signals.add(SIGBREAK);  // Ctrl+Break and the console window's close on Windows
#endif
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec, int) {
      if (ec || done) return;
      cancel.emit(asio::cancellation_type::terminal);
      signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    asio::co_spawn(ioc, bot_main(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, MainOutcome r) {
                     error = e;
                     outcome = r;
                     done = true;
                   }));
    while (!done) ioc.run_one();
    boost::system::error_code ignored;
    signals.cancel(ignored);
    ioc.shutdown();
    release_main_keepalive();
    if (error && !is_operation_aborted(error)) std::rethrow_exception(error);
    if (!error && outcome == MainOutcome::gave_up) status = 1;
  }
  return status;
}

}  // namespace

int bot_entry_main() {
  tune_allocator_for_frames();
  try {
    // The same preparation as the launcher's: a new user data folder gets the shipped config.yaml.
    prepare_program_folders();
    init_config();
    setup_logging(CONFIG());
    return run_bot();
  } catch (const std::exception& e) {
    std::cerr << "[bot_entry] fatal error: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "[bot_entry] fatal error: unknown error" << std::endl;
    return 1;
  }
}

}  // namespace qb
