#include "platform/base/log.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

TEST(Log, NamedLoggersShareOneSink) {
  auto early = qb::get_logger("qb_log_test.early");
  EXPECT_EQ(qb::get_logger("qb_log_test.early"), early);
  EXPECT_EQ(spdlog::get("qb_log_test.early"), early);
  EXPECT_EQ(early->level(), spdlog::level::trace);

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  sink->set_level(spdlog::level::info);
  qb::shared_log_sink()->add_sink(sink);
  auto late = qb::get_logger("qb_log_test.late");
  early->info("one");
  late->warn("two");
  late->debug("filtered by the sink");
  qb::shared_log_sink()->remove_sink(sink);
  early->info("after removal");
  EXPECT_EQ(out.str(), "qb_log_test.early|info|one\nqb_log_test.late|warning|two\n");
}

TEST(Log, ConcurrentFirstUseGivesOneLogger) {
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = qb::get_logger("qb_log_test.concurrent"); });
  for (auto& t : threads) t.join();
  std::set<spdlog::logger*> distinct;
  for (auto& l : got) distinct.insert(l.get());
  EXPECT_EQ(distinct.size(), 1u);
}
