#include "runtime/telegram_logger.hpp"

#include "fakes/fake_bot_api.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <sstream>

using qb::fakes::FakeBotApi;
using qb::fakes::FakeBotFailure;
using namespace std::chrono_literals;

namespace {

const std::string TOKEN = "987654:SENTINEL-LOG-TOKEN";
// How long a wait for something that will happen may last on a busy machine.
constexpr std::chrono::milliseconds kPatience = 60s;

class TelegramLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::LOG_QUEUE.clear();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l|%v");
    qb::shared_log_sink()->add_sink(sink_);
    qb::telegram::BotOptions o;
    o.base_url = fake_.base_url();
    o.timeouts.read = 300ms;
    bot_ = std::make_shared<qb::telegram::Bot>(ioc_.get_executor(), TOKEN, o);
  }
  void TearDown() override {
    stop();
    qb::shared_log_sink()->remove_sink(sink_);
    qb::LOG_QUEUE.clear();
    EXPECT_EQ(logs().find("SENTINEL"), std::string::npos) << logs();
  }

  void step() {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run_for(2ms);
  }
  void start(int batch = 20) { qb::start_telegram_log_worker(bot_, 4242, batch, 1.0, clock_); }
  void stop() {
    bool done = false;
    boost::asio::co_spawn(ioc_, qb::stop_telegram_log_worker(), [&](std::exception_ptr) { done = true; });
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < end) step();
  }
  // Runs the loop until `method` was called `n` times (the limit only ends a wait that never would).
  bool run_until_calls(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fake_.call_count("sendMessage") >= n) return true;
      step();
    }
    return fake_.call_count("sendMessage") >= n;
  }
  void settle(std::chrono::milliseconds d = 60ms) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) step();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls("sendMessage")) out.push_back(c.param("text"));
    return out;
  }
  std::string logs() {
    sink_->flush();
    return log_.str();
  }
  std::size_t count_in_logs(const std::string& needle) {
    const auto s = logs();
    std::size_t n = 0;
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }

  FakeBotApi fake_;
  boost::asio::io_context ioc_;
  qb::ManualClock clock_;
  std::shared_ptr<qb::telegram::Bot> bot_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(TelegramLoggerTest, LineFormatAndQueueDropsOldest) {
  qb::send_telegram_log("старт");
  qb::send_telegram_log("a\nb", "IMPORTANT");
  EXPECT_EQ(qb::LOG_QUEUE.snapshot(), (std::vector<std::string>{"INFO: старт", "IMPORTANT: a\nb"}));
  qb::LOG_QUEUE.clear();
  for (int i = 1; i <= 1001; ++i) qb::send_telegram_log("line " + std::to_string(i));
  const auto q = qb::LOG_QUEUE.snapshot();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.front(), "INFO: line 2");
  EXPECT_EQ(q.back(), "INFO: line 1001");
}

TEST_F(TelegramLoggerTest, BatchesOfTwentyAsSilentPlainMessages) {
  for (int i = 1; i <= 45; ++i) qb::send_telegram_log(std::string("m").append(std::to_string(i)));  // queued before the start
  start();
  ASSERT_TRUE(run_until_calls(3));
  settle();
  auto join = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) {
      if (i > from) s += '\n';
      s.append("INFO: m").append(std::to_string(i));
    }
    return s;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{join(1, 20), join(21, 40), join(41, 45)}));
  for (const auto& c : fake_.calls("sendMessage")) {
    EXPECT_EQ(c.params["chat_id"], 4242);
    EXPECT_EQ(c.params["disable_notification"], true);
    EXPECT_FALSE(c.params.contains("parse_mode"));
  }
  const auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::steady_clock::duration(1s));
  EXPECT_NE(logs().find("[TG_LOG] Запущен воркер Telegram-логов: chat_id=4242, batch_size=20, flush_interval=1.00"),
            std::string::npos);
}

TEST_F(TelegramLoggerTest, StartTwiceRunsOneSender) {
  start();
  start();
  EXPECT_TRUE(qb::telegram_log_worker_running());
  qb::send_telegram_log("one");
  ASSERT_TRUE(run_until_calls(1));
  settle();
  EXPECT_EQ(fake_.call_count("sendMessage"), 1u);
  EXPECT_EQ(count_in_logs("[TG_LOG] Воркер Telegram-логов запущен."), 1u);
}

TEST_F(TelegramLoggerTest, RetryAfterWaitedOutAndRetriedOnce) {
  fake_.fail_next("sendMessage", FakeBotFailure::flood(7));
  start();
  qb::send_telegram_log("flooded");
  ASSERT_TRUE(run_until_calls(2));
  settle();
  EXPECT_EQ(texts(), (std::vector<std::string>{"INFO: flooded", "INFO: flooded"}));
  const auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1], std::chrono::steady_clock::duration(8s));
  EXPECT_NE(logs().find("warning|[TG_LOG] Telegram дал RetryAfter (8 c). Повторная отправка пачки из 1 сообщений."),
            std::string::npos)
      << logs();
}

TEST_F(TelegramLoggerTest, SecondRefusalDropsBatchAndSenderGoesOn) {
  fake_.fail_next("sendMessage", FakeBotFailure::flood(std::nullopt), 2);
  start();
  qb::send_telegram_log("lost");
  ASSERT_TRUE(run_until_calls(2));
  qb::send_telegram_log("next");
  ASSERT_TRUE(run_until_calls(3));
  settle();
  EXPECT_EQ(texts(), (std::vector<std::string>{"INFO: lost", "INFO: lost", "INFO: next"}));
  EXPECT_EQ(clock_.sleeps().at(1), std::chrono::steady_clock::duration(6s));  // no seconds named: 6
  EXPECT_NE(logs().find("[TG_LOG] Не удалось отправить лог-пачку после RetryAfter: "), std::string::npos) << logs();
}

TEST_F(TelegramLoggerTest, OtherFailuresDropOnlyTheirBatch) {
  struct Case {
    const char* name;
    FakeBotFailure failure;
    int times;
    std::string expected_log;
  } cases[] = {
      {"bad request", FakeBotFailure::bad_request("Bad Request: chat not found"), 1,
       "warning|[TG_LOG] TelegramError при отправке логов: Bad Request: chat not found"},
      {"forbidden", FakeBotFailure::forbidden(), 1, "warning|[TG_LOG] TelegramError при отправке логов: Forbidden"},
      {"dropped", FakeBotFailure::dropped(), 1, "warning|[TG_LOG] Сетевая ошибка при отправке логов в Telegram: "},
      {"server error", FakeBotFailure::server_error(500), 1,
       "warning|[TG_LOG] Сетевая ошибка при отправке логов в Telegram: "},
      {"slow", FakeBotFailure::slow(std::chrono::hours(1)), 1,  // only the read time-out ends it
       "warning|[TG_LOG] Отправка логов в Telegram превысила таймаут. Пачка из 1 сообщений пропущена. Детали: "},
  };
  start();
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fail_next("sendMessage", c.failure, c.times);
    qb::send_telegram_log(std::string("failing ") + c.name);
    calls += static_cast<std::size_t>(c.times);
    ASSERT_TRUE(run_until_calls(calls));
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (logs().find(c.expected_log) == std::string::npos && std::chrono::steady_clock::now() < end) settle(10ms);
    EXPECT_NE(logs().find(c.expected_log), std::string::npos) << logs();
    qb::send_telegram_log(std::string("after ") + c.name);
    ASSERT_TRUE(run_until_calls(++calls));
    EXPECT_EQ(texts().back(), std::string("INFO: after ") + c.name);
  }
  EXPECT_EQ(count_in_logs("RetryAfter"), 0u);
}

TEST_F(TelegramLoggerTest, TooLongBatchSplitAtLineBoundariesInOrder) {
  start();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const std::string line = std::to_string(i) + std::string(300, 'x');
    qb::send_telegram_log(line);  // 20 * ~308 characters > 4096
    sent.push_back("INFO: " + line);
  }
  ASSERT_TRUE(run_until_calls(2));
  settle();
  const auto got = texts();
  ASSERT_EQ(got.size(), 2u);
  std::string joined;
  for (const auto& t : got) {
    EXPECT_LE(qb::text::utf8_length(t), 4096u);
    joined += (joined.empty() ? "" : "\n") + t;
  }
  std::string expected;
  for (const auto& l : sent) expected += (expected.empty() ? "" : "\n") + l;
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(logs().find("TelegramError"), std::string::npos) << logs();
}

TEST(SplitLogBatch, PacksWholeLinesAndCutsOnlyALongerLine) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", 10, {""}},
      {"ab\ncd\nef", 5, {"ab\ncd", "ef"}},
      {"ab\ncd\nef", 8, {"ab\ncd\nef"}},
      {"a\nbbbbbbb\nc", 3, {"a", "bbb", "bbb", "b\nc"}},
      {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80x", 4, {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80", "x"}},  // emoji: 2 units each
  };
  for (const auto& c : cases) EXPECT_EQ(qb::split_log_batch(c.text, c.limit), c.want) << c.text;
}

// A stop while a batch is on its way is a cancellation, not a network error.
TEST_F(TelegramLoggerTest, StopWhileSendingIsNoNetworkError) {
  // Neither the answer nor the read time-out comes before the stop.
  qb::telegram::BotOptions o;
  o.base_url = fake_.base_url();
  o.timeouts.read = std::chrono::hours(1);
  bot_ = std::make_shared<qb::telegram::Bot>(ioc_.get_executor(), TOKEN, o);
  fake_.fail_next("sendMessage", FakeBotFailure::slow(std::chrono::hours(1)));
  start();
  qb::send_telegram_log("in flight");
  ASSERT_TRUE(run_until_calls(1));
  stop();
  EXPECT_FALSE(qb::telegram_log_worker_running());
  EXPECT_EQ(logs().find("Сетевая ошибка"), std::string::npos) << logs();
  EXPECT_EQ(logs().find("Неожиданная ошибка"), std::string::npos) << logs();
  EXPECT_EQ(logs().find("превысила таймаут"), std::string::npos) << logs();
  EXPECT_NE(logs().find("info|[TG_LOG] Воркер Telegram-логов остановлен (CancelledError)."), std::string::npos) << logs();
  EXPECT_NE(logs().find("info|[TG_LOG] Воркер Telegram-логов остановлен.\n"), std::string::npos) << logs();
}

TEST_F(TelegramLoggerTest, StopKeepsQueuedLinesAndStopWithoutSenderIsSilent) {
  stop();
  EXPECT_EQ(logs(), "");
  start();
  settle(20ms);
  stop();
  EXPECT_FALSE(qb::telegram_log_worker_running());
  EXPECT_NE(logs().find("info|[TG_LOG] Воркер Telegram-логов остановлен (CancelledError)."), std::string::npos) << logs();
  EXPECT_NE(logs().find("info|[TG_LOG] Воркер Telegram-логов остановлен.\n"), std::string::npos);
  qb::send_telegram_log("kept");
  settle(20ms);
  EXPECT_EQ(qb::LOG_QUEUE.size(), 1u);
  EXPECT_EQ(fake_.call_count("sendMessage"), 0u);
  start();  // a new start sends what is left
  ASSERT_TRUE(run_until_calls(1));
  EXPECT_EQ(texts(), std::vector<std::string>{"INFO: kept"});
}

}  // namespace

// A consumer still waiting when its event loop is destroyed leaves the process-wide queue holding
// none of that loop's timers: a line queued afterwards touches nothing of the loop.
TEST(LogQueueLife, AWaiterDestroyedWithItsLoopIsForgotten) {
  qb::LogQueue queue(10);
  bool got = false;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          co_await queue.get();
          got = true;
        },
        boost::asio::detached);
    ioc.poll();
  }
  EXPECT_TRUE(queue.try_put("after the loop"));
  EXPECT_FALSE(got);
  EXPECT_EQ(queue.try_get(), std::optional<std::string>("after the loop"));
}
