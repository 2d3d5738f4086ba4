#include "runtime/telegram_logger.hpp"

#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace qb {

namespace asio = boost::asio;

LogQueue LOG_QUEUE(LOG_QUEUE_CAPACITY);

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("utils.telegram_logger"); }

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

struct WorkerState {
  std::mutex mu;
  TaskHandle task;
};

WorkerState& worker() {
  static WorkerState w;
  return w;
}

enum class SendFailure { none, retry_after, timed_out, network, telegram, other };

struct SendOutcome {
  SendFailure kind = SendFailure::none;
  std::optional<int> retry_after;
  std::string error;
};

// One send; Telegram and network failures are returned, cancellation and foreign errors are not caught
// unless `catch_other` is set.
asio::awaitable<SendOutcome> send_batch(telegram::Bot& bot, int64_t chat_id, const std::string& text, bool catch_other) {
  SendOutcome out;
  try {
    telegram::SendMessageOptions o;
    o.disable_notification = true;
    co_await bot.send_message(chat_id, text, o);
  } catch (const telegram::RetryAfter& e) {
    out.kind = SendFailure::retry_after;
    out.retry_after = e.retry_after();
    out.error = e.what();
  } catch (const telegram::TimedOut& e) {
    out.kind = SendFailure::timed_out;
    out.error = e.what();
  } catch (const telegram::NetworkError& e) {
    out.kind = SendFailure::network;
    out.error = e.what();
  } catch (const telegram::TelegramError& e) {
    out.kind = SendFailure::telegram;
    out.error = e.what();
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e) || !catch_other) throw;
    out.kind = SendFailure::other;
    out.error = e.what();
  } catch (const std::exception& e) {
    if (!catch_other) throw;
    out.kind = SendFailure::other;
    out.error = e.what();
  }
  co_return out;
}

asio::awaitable<void> _telegram_log_worker(std::shared_ptr<telegram::Bot> bot, int64_t chat_id, int batch_size,
                                           double flush_interval, Clock& clock) {
  QB_LOG_INFO(log(), "[TG_LOG] Запущен воркер Telegram-логов: chat_id={}, batch_size={}, flush_interval={:.2f}", chat_id,
              batch_size, flush_interval);
  const auto flush = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(flush_interval > 0 ? flush_interval : 0.0));
  const std::size_t max_batch = batch_size > 0 ? static_cast<std::size_t>(batch_size) : 1;
  try {
    for (;;) {
      std::vector<std::string> batch;
      batch.push_back(co_await LOG_QUEUE.get());

      bool stopped = false;
      try {
        co_await clock.sleep(flush);
      } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
        stopped = true;
      }
      if (stopped) co_return;

      while (batch.size() < max_batch) {
        auto line = LOG_QUEUE.try_get();
        if (!line) break;
        batch.push_back(std::move(*line));
      }
      std::string text;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) text += '\n';
        text += batch[i];
      }

      for (const auto& piece : split_log_batch(text)) {
        SendOutcome r = co_await send_batch(*bot, chat_id, piece, true);
        switch (r.kind) {
          case SendFailure::none:
            break;
          case SendFailure::retry_after: {
            const int wait = r.retry_after ? *r.retry_after + 1 : 6;
            QB_LOG_WARNING(log(), "[TG_LOG] Telegram дал RetryAfter ({} c). Повторная отправка пачки из {} сообщений.", wait,
                           batch.size());
            co_await clock.sleep(std::chrono::seconds(wait));
            SendOutcome again = co_await send_batch(*bot, chat_id, piece, false);
            if (again.kind != SendFailure::none)
              QB_LOG_WARNING(log(), "[TG_LOG] Не удалось отправить лог-пачку после RetryAfter: {}", again.error);
            break;
          }
          case SendFailure::timed_out:
            QB_LOG_WARNING(log(),
                           "[TG_LOG] Отправка логов в Telegram превысила таймаут. Пачка из {} сообщений пропущена. Детали: {}",
                           batch.size(), r.error);
            break;
          case SendFailure::network:
            QB_LOG_WARNING(log(), "[TG_LOG] Сетевая ошибка при отправке логов в Telegram: {}", r.error);
            break;
          case SendFailure::telegram:
            QB_LOG_WARNING(log(), "[TG_LOG] TelegramError при отправке логов: {}", r.error);
            break;
          case SendFailure::other:
            QB_LOG_ERROR(log(), "[TG_LOG] Неожиданная ошибка при отправке логов в Telegram: {}", r.error);
            break;
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) {
      QB_LOG_INFO(log(), "[TG_LOG] Воркер Telegram-логов остановлен (CancelledError).");
      co_return;
    }
    QB_LOG_ERROR(log(), "[TG_LOG] Воркер Telegram-логов упал с ошибкой: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(log(), "[TG_LOG] Воркер Telegram-логов упал с ошибкой: {}", e.what());
  }
}

// Length of a UTF-8 sequence starting with byte c (1 for a byte that starts none).
std::size_t utf8_seq_len(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::vector<std::string> split_log_batch(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  if (limit == 0) limit = 1;
  std::string cur;
  std::size_t cur_units = 0;
  bool have_cur = false;
  auto flush = [&] {
    if (have_cur) out.push_back(std::move(cur));
    cur.clear();
    cur_units = 0;
    have_cur = false;
  };
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // UTF-16 units of the line, and the cut points of pieces of at most `limit` units.
    std::vector<std::size_t> cuts;
    std::size_t units = 0, piece_units = 0;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t len = utf8_seq_len(static_cast<unsigned char>(line[i]));
      if (i + len > line.size()) len = 1;
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) {
          len = 1;
          break;
        }
      const std::size_t u = len == 4 ? 2 : 1;
      if (piece_units + u > limit) {
        cuts.push_back(i);
        piece_units = 0;
      }
      piece_units += u;
      units += u;
      i += len;
    }
    if (cuts.empty()) {
      const std::size_t need = have_cur ? cur_units + 1 + units : units;
      if (have_cur && need > limit) flush();
      if (have_cur) {
        cur += '\n';
        ++cur_units;
      }
      cur.append(line);
      cur_units += units;
      have_cur = true;
    } else {
      flush();
      std::size_t from = 0;
      for (std::size_t c : cuts) {
        out.emplace_back(line.substr(from, c - from));
        from = c;
      }
      cur.assign(line.substr(from));
      cur_units = piece_units;
      have_cur = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  return out;
}

bool LogQueue::try_put(std::string line) {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(line));
    wake.swap(waiter_);
  }
  if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  return true;
}

std::optional<std::string> LogQueue::try_get() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  std::string s = std::move(items_.front());
  items_.pop_front();
  return s;
}

asio::awaitable<std::string> LogQueue::get() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        std::string s = std::move(items_.front());
        items_.pop_front();
        co_return s;
      }
      waiter_ = t;
    }
    // The queue forgets the waiter with this frame, also when the frame goes with its event loop:
    // the queue outlives the loop and must then hold none of its timers.
    struct Forget {
      LogQueue& q;
      const std::shared_ptr<asio::steady_timer>& t;
      ~Forget() {
        std::lock_guard lk(q.mu_);
        if (q.waiter_ == t) q.waiter_.reset();
      }
    } forget{*this, t};
    bool woken = false;
    try {
      co_await t->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (!is_aborted(e)) throw;
      std::lock_guard lk(mu_);
      woken = waiter_ != t;  // a producer took the waiter: woken, not cancelled
      if (!woken) {
        waiter_.reset();
        throw;
      }
    }
    (void)woken;
  }
}

std::size_t LogQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

std::vector<std::string> LogQueue::snapshot() const {
  std::lock_guard lk(mu_);
  return {items_.begin(), items_.end()};
}

void LogQueue::clear() {
  std::lock_guard lk(mu_);
  items_.clear();
}

void send_telegram_log(std::string_view message, std::string_view level) {
  try {
    std::string line;
    line.reserve(level.size() + 2 + message.size());
    line.append(level).append(": ").append(message);
    if (LOG_QUEUE.try_put(line)) return;
    LOG_QUEUE.try_get();  // drop the oldest line
    if (LOG_QUEUE.try_put(line)) return;
    QB_LOG_WARNING(log(), "[TG_LOG] Очередь LOG_QUEUE переполнена, дропаю сообщение: {}", text::utf8_slice(line, 0, 200));
  } catch (...) {
  }
}

void start_telegram_log_worker(std::shared_ptr<telegram::Bot> bot, int64_t chat_id, int batch_size, double flush_interval,
                               Clock& clock) {
  if (!bot) return;
  auto& w = worker();
  {
    std::lock_guard lk(w.mu);
    if (w.task.valid() && !w.task.done()) return;
    auto ex = bot->get_executor();
    w.task = spawn_task(ex, _telegram_log_worker(bot, chat_id, batch_size, flush_interval, clock), "telegram_log_worker");
  }
  QB_LOG_INFO(log(), "[TG_LOG] Воркер Telegram-логов запущен.");
}

asio::awaitable<void> stop_telegram_log_worker() {
  TaskHandle task;
  {
    auto& w = worker();
    std::lock_guard lk(w.mu);
    task = w.task;
  }
  if (!task.valid()) co_return;
  task.cancel();
  co_await task.wait();
  {
    auto& w = worker();
    std::lock_guard lk(w.mu);
    if (w.task.state() == task.state()) w.task = TaskHandle();
  }
  QB_LOG_INFO(log(), "[TG_LOG] Воркер Telegram-логов остановлен.");
}

bool telegram_log_worker_running() {
  auto& w = worker();
  std::lock_guard lk(w.mu);
  return w.task.valid() && !w.task.done();
}

}  // namespace qb
