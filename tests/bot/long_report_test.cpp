#include "bot/long_report.hpp"

#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

using qb::fakes::FakeBotApi;
using qb::fakes::FakeBotFailure;

namespace {

std::vector<std::size_t> report_lengths(const std::vector<std::string>& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(qb::text::utf8_length(p));
  return out;
}

TEST(SplitForTg, CutsAtLimitWithoutLineBreaks) {
  EXPECT_EQ(report_lengths(qb::_split_for_tg(std::string(8000, 'x'), 3800)), (std::vector<std::size_t>{3800, 3800, 400}));
  EXPECT_TRUE(qb::_split_for_tg("").empty());
  EXPECT_EQ(qb::_split_for_tg("short"), std::vector<std::string>{"short"});
}

TEST(SplitForTg, CutsBeforeLastLineBreakAndKeepsItWithTheRest) {
  const auto parts = qb::_split_for_tg("aaaa\nbb\ncccc", 9);
  EXPECT_EQ(parts, (std::vector<std::string>{"aaaa\nbb", "\ncccc"}));
}

TEST(SplitForTg, LineBreakOnlyAtFirstCharacterCutsAtLimit) {
  const auto parts = qb::_split_for_tg("\nabcdefghij", 5);
  EXPECT_EQ(parts, (std::vector<std::string>{"\nabcd", "efghi", "j"}));
}

TEST(SplitForTg, CountsCharactersNotBytes) {
  std::string ru;
  for (int i = 0; i < 10; ++i) ru += "ж";
  const auto parts = qb::_split_for_tg(ru, 4);
  EXPECT_EQ(report_lengths(parts), (std::vector<std::size_t>{4, 4, 2}));
  std::string joined;
  for (const auto& p : parts) joined += p;
  EXPECT_EQ(joined, ru);
}

TEST(SafeSendLongReport, SendsPiecesInOrderAndRetriesRefusedPieceAsPlainText) {
  FakeBotApi fake;
  boost::asio::io_context ioc;
  qb::telegram::BotOptions o;
  o.base_url = fake.base_url();
  qb::telegram::Bot bot(ioc.get_executor(), "1:T", o);
  std::string text = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
  fake.fail_next("sendMessage", FakeBotFailure::bad_request("Bad Request: can't parse entities"));
  qb::testing::run(ioc, qb::_safe_send_long_report(bot, 77, text, std::string("HTML")));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].param("parse_mode"), "HTML");
  EXPECT_FALSE(calls[1].has("parse_mode"));
  EXPECT_EQ(calls[1].param("text"), std::string(3000, 'a'));
  EXPECT_EQ(calls[2].param("parse_mode"), "HTML");
  EXPECT_EQ(calls[2].param("text"), "\n" + std::string(3000, 'b'));
}

TEST(SafeSendLongReport, SecondFailureReachesCaller) {
  FakeBotApi fake;
  boost::asio::io_context ioc;
  qb::telegram::BotOptions o;
  o.base_url = fake.base_url();
  qb::telegram::Bot bot(ioc.get_executor(), "1:T", o);
  fake.fail_next("sendMessage", FakeBotFailure::forbidden(), 2);
  EXPECT_THROW(qb::testing::run(ioc, qb::_safe_send_long_report(bot, 77, "hello")), qb::telegram::Forbidden);
}

}  // namespace
