#pragma once
// Small pieces many test fixtures share: a fresh folder per test, a logger that writes into a
// string, a sink that keeps each logged line, the Telegram variables cleared (and the Bot API
// pointed at a fake), and a loop run that also finishes the work a coroutine left behind.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qb::testing {

// "<temp>/<prefix>_<pid>_<test name>", emptied and created; a parameterised test's "Name/0" gives
// no nested folder.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const auto dir = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A logger of every level into `out`; `pattern` null keeps spdlog's default pattern.
inline std::shared_ptr<spdlog::logger> string_logger(const std::string& name, std::ostream& out,
                                                     const char* pattern = "%l %v") {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_level(spdlog::level::trace);
  if (pattern) logger->set_pattern(pattern);
  return logger;
}

// A logger into a string, with what it wrote and how often a part occurs in it.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  explicit LogCapture(const std::string& name) : logger(string_logger(name, out)) {}
  std::string text() {
    logger->flush();
    return out.str();
  }
  std::size_t count(const std::string& part) {
    std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
    return n;
  }
};

// Keeps the text of every line logged through it (add it to a logger or to shared_log_sink()).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override { lines.emplace_back(m.payload.data(), m.payload.size()); }
  void flush_() override {}
};

// Clears the bot's Telegram tokens and chats; with `api_url`, points the Bot API there until the
// object ends.
class ScopedTelegramEnv {
 public:
  explicit ScopedTelegramEnv(std::optional<std::string> api_url = std::nullopt) : url_set_(api_url.has_value()) {
    for (const char* v : {"TELEGRAM_TOKEN", "BOT_TOKEN", "LOG_BOT_TOKEN", "TELEGRAM_CHAT_ID", "LOG_CHAT_ID"}) ::unsetenv(v);
    if (api_url) ::setenv("QUORVEL_TELEGRAM_API_URL", api_url->c_str(), 1);
  }
  ~ScopedTelegramEnv() {
    if (url_set_) ::unsetenv("QUORVEL_TELEGRAM_API_URL");
  }
  ScopedTelegramEnv(const ScopedTelegramEnv&) = delete;
  ScopedTelegramEnv& operator=(const ScopedTelegramEnv&) = delete;

 private:
  bool url_set_;
};

// Runs the coroutine and then the loop until no work is left; returns the coroutine's result.
template <class T>
T run_to_idle(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return fut.get();
}

}  // namespace qb::testing
