#include "bot/long_message.hpp"

#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace lm = qb::long_message;
using qb::fakes::FakeBotApi;
using qb::fakes::FakeBotFailure;

namespace {

std::vector<std::size_t> lengths(const std::vector<std::string>& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(qb::text::utf8_length(p));
  return out;
}

class Sender : public ::testing::Test {
 protected:
  Sender() {
    qb::telegram::BotOptions o;
    o.base_url = fake.base_url();
    bot = std::make_unique<qb::telegram::Bot>(ioc.get_executor(), "1:T", o);
  }
  void send(std::vector<std::string> pages, std::optional<std::string> mode = std::nullopt) {
    qb::testing::run(ioc, lm::_send_long_report(*bot, 77, std::move(pages), std::move(mode), std::string("tg_1"), &clock));
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("sendMessage"))
      if (c.status == 200) out.push_back(c.param("text"));
    return out;
  }
  FakeBotApi fake;
  boost::asio::io_context ioc;
  qb::ManualClock clock;
  std::unique_ptr<qb::telegram::Bot> bot;
};

TEST(LongMessageSanitize, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a < b & c", "a &lt; b &amp; c"},
      {"x &amp; &#38; &#x26; &nbsp; y", "x &amp; &#38; &#x26; &nbsp; y"},
      {"<span class=\"x\">kept</span>", "kept"},
      {"</b>tail", "tail"},
      {"<b>never closed", "<b>never closed</b>"},
      {"<B>up</B>", "<b>up</b>"},
      {"<b><i>in</b>out", "<b><i>in</i></b>out"},
      {"<a href=\"ftp://x\">t</a>", "t"},
      {"<a href='javascript:alert(1)'>t</a>", "t"},
      {"<a href=\" tg://user?id=1 \">me</a>", "<a href=\"tg://user?id=1\">me</a>"},
      {"<a title=\"q\" href=\"https://e.x/?a=1&b=2\">l</a>", "<a href=\"https://e.x/?a=1&amp;b=2\">l</a>"},
      {"<code class=\"c\">z</code>", "<code>z</code>"},
      // Where the link target is read from.
      {"<a data-href=\"https://a\" HREF = 'https://b'>l</a>", "<a href=\"https://b\">l</a>"},
      {"<a x:href=\"https://a\">l</a>", "l"},
      {"<a href=\"https://unclosed href=\"https://c\">l</a>", "<a href=\"https://unclosed href=\">l</a>"},
      {"<a href=https://bare>l</a>", "l"},
      {"<a href=\"\n https://d\t\">l</a>", "<a href=\"https://d\">l</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::_sanitize_html_telegram(c.in), c.out) << c.in;
}

TEST(LongMessageNormalize, LineBreaksRulesAndDashes) {
  EXPECT_EQ(lm::_normalize_html("a<br>b<BR/>c<br />d\r\ne"), "a\nb\nc\nd\ne");
  EXPECT_EQ(lm::_normalize_html("x<hr>y"), "x\n────────\ny");
  EXPECT_EQ(lm::_normalize_html("1&#8212;2&mdash;3"), "1—2—3");
}

TEST(LongMessageDetect, OnlyAllowedTagNamesMakeHtml) {
  EXPECT_TRUE(lm::page_has_html_tags("<b>x</b>"));
  EXPECT_TRUE(lm::page_has_html_tags("end </CODE>"));
  EXPECT_TRUE(lm::page_has_html_tags("<a href=\"https://x\">"));
  EXPECT_FALSE(lm::page_has_html_tags("a<br>b<p>c</p><blockquote>q</blockquote>"));
  EXPECT_FALSE(lm::page_has_html_tags("<bold> <abbr> 1 < 2"));
}

TEST(LongMessageSplitHtml, BoldAcrossACutIsClosedAndReopened) {
  std::string html = "<b class=\"x\">" + std::string(5000, 'a') + "</b>" + std::string(5000, 'c');
  const auto sanitized = lm::_sanitize_html_telegram(html);
  const auto chunks = lm::_split_html_preserving_tags(sanitized, lm::MAX_CHUNK);
  ASSERT_GE(chunks.size(), 3u);
  for (const auto& c : chunks) EXPECT_LE(qb::text::utf8_length(c), lm::MAX_CHUNK);
  EXPECT_EQ(chunks[0].substr(0, 3), "<b>");
  EXPECT_EQ(chunks[0].substr(chunks[0].size() - 4), "</b>");
  EXPECT_EQ(chunks[1].substr(0, 3), "<b>");
  std::string joined;
  for (const auto& c : chunks) joined += c;
  std::string plain = lm::strip_tag_tokens(joined);
  EXPECT_EQ(plain, std::string(5000, 'a') + std::string(5000, 'c'));
}

TEST(LongMessageSplitHtml, CutsAtLineBreakOrBlankAndNeverInsideAnEntity) {
  const auto a = lm::_split_html_preserving_tags("aaaa\nbbbb cccc", 9);
  EXPECT_EQ(a, (std::vector<std::string>{"aaaa", "\nbbbb", " cccc"}));
  const auto b = lm::_split_html_preserving_tags("xxxxxxx&amp;yyy", 10);
  EXPECT_EQ(b, (std::vector<std::string>{"xxxxxxx", "&amp;yyy"}));
}

TEST(LongMessageSplitPlain, Table) {
  EXPECT_EQ(lengths(lm::_split_for_tg(std::string(8000, 'x'))), (std::vector<std::size_t>{3500, 3500, 1000}));
  EXPECT_EQ(lm::_split_for_tg("one\n\ntwo\n\n\nthree"), std::vector<std::string>{"one\ntwo\nthree"});
  EXPECT_EQ(lm::_split_for_tg(std::vector<std::string>{"p1", "p2"}), std::vector<std::string>{"p1\np2"});
  // HTML-looking text stays whole.
  const std::string md = std::string(5000, 'm') + "<br";
  EXPECT_EQ(lm::_split_for_tg(md), std::vector<std::string>{md});
  // Paragraphs that do not fit together go out separately.
  EXPECT_EQ(lm::_split_for_tg("aaaa\n\nbbbb", 8), (std::vector<std::string>{"aaaa", "bbbb"}));
  // Lines packed into pieces.
  EXPECT_EQ(lm::_split_for_tg("aa\nbb\ncc", 6), (std::vector<std::string>{"aa\nbb", "cc"}));
  EXPECT_TRUE(lm::_split_for_tg("").empty());
  // Characters, not bytes.
  std::string ru;
  for (int i = 0; i < 10; ++i) ru += "ж";
  EXPECT_EQ(lengths(lm::_split_for_tg(ru, 4)), (std::vector<std::size_t>{4, 4, 2}));
}

TEST(LongMessageChunk, HardLineCutting) {
  EXPECT_EQ(lm::_chunk_text_for_tg("ab\ncd\nefghijk", 5), (std::vector<std::string>{"ab\n", "cd\n", "efghi", "jk"}));
  EXPECT_EQ(lm::_split_plain(std::string(5000, 'm') + "<br", 3500).size(), 2u);
}

TEST(LongMessageEntities, DecodedForThePlainForm) {
  EXPECT_EQ(lm::decode_html_entities("&lt;b&gt; &amp; &#65;&#x42; &bogus x&y"), "<b> & AB &bogus x&y");
}

TEST_F(Sender, EightThousandPlainCharactersGoOutAsThreeMessages) {
  send({std::string(8000, 'z')});
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(lengths(texts()), (std::vector<std::size_t>{3500, 3500, 1000}));
  for (const auto& c : calls) {
    EXPECT_FALSE(c.has("parse_mode"));
    EXPECT_FALSE(c.has("reply_markup"));
  }
}

TEST_F(Sender, ReportPageWithBoldIsSentAsHtmlAndTheFakeAcceptsEveryChunk) {
  std::string page = "<b>— 📊 Итоги</b>\n";
  for (int i = 0; i < 400; ++i) page += "• <b>BTCUSDT</b> PnL < 0 & more <span>s</span>\n";
  send({page, "tail"});
  const auto calls = fake.calls("sendMessage");
  ASSERT_GE(calls.size(), 3u);
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].status, 200) << calls[i].param("text").substr(0, 200);
    EXPECT_EQ(calls[i].param("parse_mode"), "HTML");
    EXPECT_LE(qb::text::utf8_length(calls[i].param("text")), lm::MAX_CHUNK);
  }
  EXPECT_EQ(calls.back().param("text"), "tail");
  EXPECT_FALSE(calls.back().has("parse_mode"));
}

TEST_F(Sender, EmptyListSendsNothing) {
  send({});
  EXPECT_EQ(fake.call_count("sendMessage"), 0u);
}

TEST_F(Sender, ThreeShortParagraphsArriveAsOneMessage) {
  send({"one\n\ntwo\n\nthree"});
  EXPECT_EQ(texts(), std::vector<std::string>{"one\ntwo\nthree"});
}

TEST_F(Sender, TooLongMarkdownIsRefusedThenSentAsPlainPieces) {
  const std::string md = std::string(5000, 'm') + "<br";
  send({md}, std::string("Markdown"));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].status, 400);
  EXPECT_EQ(calls[0].param("parse_mode"), "Markdown");
  EXPECT_EQ(lengths(texts()), (std::vector<std::size_t>{3500, 1503}));
  EXPECT_FALSE(calls[1].has("parse_mode"));
}

TEST_F(Sender, HtmlRefusedTwiceArrivesAsPlainTextWithEntitiesDecoded) {
  fake.fail_next("sendMessage", FakeBotFailure::bad_request("Bad Request: can't parse entities: x"), 2);
  send({"<b>1 &lt; 2</b>"}, std::string("HTML"));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].param("text"), "<b>1 &lt; 2</b>");
  EXPECT_EQ(calls[2].param("text"), "1 < 2");
  EXPECT_FALSE(calls[2].has("parse_mode"));
}

TEST_F(Sender, RefusedChunkResentSanitisedGoesThroughOnce) {
  fake.fail_next("sendMessage", FakeBotFailure::bad_request("Bad Request: can't parse entities: x"));
  send({"<b>bold</b> and more"});
  EXPECT_EQ(texts(), std::vector<std::string>{"<b>bold</b> and more"});
  EXPECT_EQ(fake.call_count("sendMessage"), 2u);
}

TEST_F(Sender, FloodControlIsWaitedOutOnTheClockAndTheSameChunkResent) {
  fake.fail_next("sendMessage", FakeBotFailure::flood(4), 2);
  send({std::string(4000, 'q')});
  EXPECT_EQ(lengths(texts()), (std::vector<std::size_t>{3500, 500}));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].param("text"), calls[2].param("text"));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(5), std::chrono::seconds(5)}));
}

TEST_F(Sender, FloodControlGivesUpAfterThreeResends) {
  fake.fail_next("sendMessage", FakeBotFailure::flood(1), 4);
  EXPECT_THROW(send({"x"}), qb::telegram::RetryAfter);
  EXPECT_EQ(fake.call_count("sendMessage"), 4u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST_F(Sender, OtherFailuresReachTheCallerAndNothingIsRepeated) {
  fake.fail_next("sendMessage", FakeBotFailure::forbidden());
  EXPECT_THROW(send({"x"}), qb::telegram::Forbidden);
  EXPECT_EQ(fake.call_count("sendMessage"), 1u);
}

TEST(FakeBotApiHtml, RefusesUnparsableHtml) {
  FakeBotApi fake;
  boost::asio::io_context ioc;
  qb::telegram::BotOptions o;
  o.base_url = fake.base_url();
  qb::telegram::Bot bot(ioc.get_executor(), "1:T", o);
  const char* bad[] = {"<foo>x</foo>", "<b>x", "x</b>", "a < b", "a & b", "<b><i>x</b></i>"};
  for (const char* t : bad) {
    qb::telegram::SendMessageOptions so;
    so.parse_mode = "HTML";
    try {
      qb::testing::run(ioc, bot.send_message(1, t, so));
      ADD_FAILURE() << "accepted: " << t;
    } catch (const qb::telegram::BadRequest& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Bad Request: can't parse entities: ", 0), 0u) << e.what();
    }
  }
  qb::telegram::SendMessageOptions so;
  so.parse_mode = "HTML";
  EXPECT_NO_THROW(qb::testing::run(ioc, bot.send_message(1, "<b>a &lt; &amp;</b> <a href=\"https://x\">l</a>", so)));
  EXPECT_NO_THROW(qb::testing::run(ioc, bot.send_message(1, "a < b & c", {})));
}

}  // namespace
