#pragma once
// The Telegram log channel: producers queue lines, one background sender sends them in batches.
#include "platform/base/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

namespace telegram {
class Bot;
}

// Bounded FIFO of text lines. Producers may call from any thread; one consumer waits on its loop.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}

  bool try_put(std::string line);  // false when full
  std::optional<std::string> try_get();
  // Waits for the next line (cancellable: ends with operation_aborted).
  boost::asio::awaitable<std::string> get();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::vector<std::string> snapshot() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::deque<std::string> items_;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

inline constexpr std::size_t LOG_QUEUE_CAPACITY = 1000;
extern LogQueue LOG_QUEUE;

// Queues "{level}: {message}" for the log chat without waiting; a full queue drops its oldest line.
// Never throws.
void send_telegram_log(std::string_view message, std::string_view level = "INFO");

// Telegram's limit of one message, in UTF-16 code units.
inline constexpr std::size_t TG_LOG_MESSAGE_LIMIT = 4096;
// A batch text as messages within the limit, in order: whole lines packed together, a single
// longer line cut into pieces of the limit.
std::vector<std::string> split_log_batch(std::string_view text, std::size_t limit = TG_LOG_MESSAGE_LIMIT);

// Starts the sender on the bot's executor unless one is running.
void start_telegram_log_worker(std::shared_ptr<telegram::Bot> bot, int64_t chat_id, int batch_size = 20,
                               double flush_interval = 1.0, Clock& clock = system_clock());
// Cancels the sender and waits for it to end; does nothing without one.
boost::asio::awaitable<void> stop_telegram_log_worker();
bool telegram_log_worker_running();

}  // namespace qb
