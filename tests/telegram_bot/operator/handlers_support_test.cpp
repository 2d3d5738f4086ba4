/*
 * Runs the support bundle dialog against a fake bot API: build a diagnostics zip, let the user
 * review it, choose a reason, add or skip a comment, and deliver it. Updates go straight into the
 * application, and results are read from the recorded calls, the captured log and the user's
 * dialog data, which carries the prepared bundle from one step to the next. The fixture changes
 * environment variables, CONFIG(), the support hooks and the shared log sink, all process-wide,
 * and its destructor undoes this. A separate table test covers how sender and chat details are
 * taken from an update.
 */
#include "telegram_bot/operator/handlers_support.hpp"

#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <zip.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
using telegram::Update;

// Also the main chat id in the fixture's configuration, so the messages below come from the
// configured chat.
constexpr int64_t SUPPORT_MAIN = 555;
constexpr int64_t SUPPORT_USER = 9;
// Differs from the control bot's token, so uploads can be told apart by sender. The part after the
// colon is what the leak checks search for.
const char* const kSupportToken = "777000:support-bot-secret";
// Cleared before and after each test, so settings of the machine or of an earlier test cannot
// choose the delivery target. A variable that the handler newly reads has to be added here.
const char* const kVars[] = {"SUPPORT_BOT_TOKEN", "LOG_BOT_TOKEN",      "TELEGRAM_TOKEN",
                             "SUPPORT_CHAT_ID",   "LOG_CHAT_ID",        "TELEGRAM_CHAT_ID",
                             "SUPPORT_THREAD_ID", "SUPPORT_THREAD_ID_BACKTEST", "SUPPORT_BOT_ENV_FILE"};

// Collects the bare message text of every log record, without time or level, so a test can search
// the log for leaked secrets. The spdlog base class holds its mutex while calling sink_it_, so the
// append needs no lock of its own.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string all;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override { all.append(m.payload.data(), m.payload.size()) += "\n"; }
  void flush_() override {}
};

Json support_message(const std::string& text) {
  return Json{{"update_id", 1},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", SUPPORT_USER}, {"username", "alice"}, {"first_name", "Alice"}}},
                {"chat", {{"id", SUPPORT_MAIN}, {"type", "private"}}},
                {"text", text}}}};
}
// A button press takes its chat from the message the button belongs to, which is why a whole
// message is nested here.
Json support_press(const std::string& data) {
  return Json{{"update_id", 2},
              {"callback_query",
               {{"id", "q"}, {"from", {{"id", SUPPORT_USER}}}, {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", SUPPORT_MAIN}, {"type", "private"}}}, {"text", "m"}}}}}};
}

// Unpacks an archive held in memory into a map from entry name to content. An archive that cannot
// be opened gives an empty map, which then fails the caller's comparison of names.
std::map<std::string, std::string> zip_contents(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer. It is still read in place, so bytes has to stay
  // alive until zip_close. Once the archive is opened it owns the source, and closing it releases
  // both.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The size in the entry's stat is the uncompressed one, so a single read into this buffer can
    // take the whole entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// Each test gets its own temporary bundle directory, fake server, clock and application.
class SupportFlowTest : public ::testing::Test {
 protected:
  SupportFlowTest() {
    // The random part keeps test processes running at the same time out of each other's
    // directories.
    root = fs::temp_directory_path() / ("qb_support_" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    for (const char* v : kVars) ::unsetenv(v);
    // A session log and a copied .env with secrets in the forms that must be masked.
    atomic_write_file(root / "bot_logs" / "session.log",
                      "2025-01-01 - INFO - started\n"
                      "API_SECRET: abcdefghijk\n"
                      "TOKEN=12345678\n"
                      "telegram:\n"
                      "  token: 123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi\n"
                      "2025-01-01 - ERROR - POST https://api.telegram.org/bot123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi/"
                      "sendMessage failed\n");
    saved = CONFIG();
    // The token placed here must not turn up in the sanitized configuration inside the bundle; the
    // first test searches for it.
    CONFIG() = Json{{"ui", {{"language", "en"}}},
                    {"risk_management", {{"risk_percent", 0.01}}},
                    {"env", {{"telegram", {{"chat_ids", {{"main", SUPPORT_MAIN}}}, {"token", "1:in-memory"}}}}}};
    // Points the handler at the temporary directory and the fake server, so no real log is packed
    // and nothing is sent to Telegram.
    SupportTestHooks h;
    h.bundle_root = root;
    h.api_base = fake.base_url();
    set_support_hooks_for_tests(h);
    sink = std::make_shared<CaptureSink>();
    shared_log_sink()->add_sink(sink);

    telegram::ApplicationOptions o;
    o.token = "1:control";
    o.bot.base_url = fake.base_url();
    o.clock = &clock;
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    register_handlers(*app);
  }
  // The sink, hooks and configuration are shared by the whole process and would otherwise affect
  // later tests.
  ~SupportFlowTest() override {
    shared_log_sink()->remove_sink(sink);
    set_support_hooks_for_tests({});
    CONFIG() = saved;
    for (const char* v : kVars) ::unsetenv(v);
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    fs::remove_all(root, ec);
  }
  void feed(Json u) { testing::run(io, app->process_update(Update(std::move(u)))); }
  // Only sendMessage texts are listed; a document sent in between does not shift the indexes.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("sendMessage")) out.push_back(c.param("text"));
    return out;
  }
  // The token separates the two kinds of upload: the control bot sends the user the review copy,
  // and the support bot delivers to the support chat.
  std::vector<fakes::FakeBotCall> uploads(const std::string& token) {
    std::vector<fakes::FakeBotCall> out;
    for (const auto& c : fake.calls("sendDocument"))
      if (c.token == token) out.push_back(c);
    return out;
  }
  Json& dialog() { return app->user_data(SUPPORT_USER); }

  fs::path root;
  Json saved;
  std::shared_ptr<CaptureSink> sink;
  fakes::FakeBotApi fake;
  ManualClock clock;
  boost::asio::io_context io;
  // Declared last and so destroyed first, while the loop, clock and fake server it uses still
  // exist.
  std::unique_ptr<telegram::Application> app;
};

TEST_F(SupportFlowTest, BuildReviewAndDeliverWithReasonAndComment) {
  ::setenv("SUPPORT_BOT_TOKEN", kSupportToken, 1);
  ::setenv("SUPPORT_CHAT_ID", "-100500", 1);
  ::setenv("SUPPORT_THREAD_ID_BACKTEST", "42", 1);

  feed(support_message("/send_to_support"));  // nothing prepared: builds and shows the review keyboard
  auto t = texts();
  // The progress note, the ready message and the review keyboard. The zip itself goes out as a
  // document and is not counted.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "Building diagnostics bundle...");
  EXPECT_EQ(t[1].rfind("Diagnostics bundle is ready.\n- Report ID: support_", 0), 0u) << t[1];
  EXPECT_NE(t[1].find("_telegram_diagnostics\n- File: support_"), std::string::npos) << t[1];
  EXPECT_NE(fake.calls("sendMessage")[2].param("reply_markup").find("support_prepared|send"), std::string::npos);

  // The zip the user reviews: its name and entries, every secret masked.
  const auto mine = uploads("1:control");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].param("caption"), "Diagnostics bundle.");
  EXPECT_EQ(mine[0].param("chat_id"), std::to_string(SUPPORT_MAIN));
  const std::string zip_name = mine[0].files[0].filename;
  // Cuts the four characters of ".zip" to get the report id.
  const std::string id = zip_name.substr(0, zip_name.size() - 4);
  // The date and time in the id vary, so the sample value is used only for its length.
  EXPECT_EQ(id.size(), std::string("support_20250101_120000_telegram_diagnostics").size());
  EXPECT_EQ(t[1], "Diagnostics bundle is ready.\n- Report ID: " + id + "\n- File: " + zip_name);
  const auto entries = zip_contents(mine[0].files[0].bytes);
  std::set<std::string> names;
  for (const auto& [n, _] : entries) names.insert(n);
  // Comparing the full set also proves that no unexpected file was packed.
  EXPECT_EQ(names, (std::set<std::string>{id + "/manifest.json", id + "/summary.txt",
                                          id + "/runtime_config_sanitized.json", id + "/files/bot_logs/session.log"}));
  const std::string log = entries.at(id + "/files/bot_logs/session.log");
  // A long value keeps its first three and last two characters: abcdefghijk becomes abc...jk. The
  // separator of this line is rewritten to an equals sign.
  EXPECT_NE(log.find("API_SECRET=abc...jk\n"), std::string::npos) << log;
  // Eight characters are too few to show any part, so the value is replaced completely.
  EXPECT_NE(log.find("TOKEN=<redacted>\n"), std::string::npos);
  // An indented YAML line keeps its indentation and colon, and only the value is shortened.
  EXPECT_NE(log.find("  token: 123...hi\n"), std::string::npos) << log;
  // The log holds the token twice, in the YAML line and inside a request URL; this search covers
  // both.
  EXPECT_EQ(log.find("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << log;
  EXPECT_NE(log.find("2025-01-01 - INFO - started"), std::string::npos);
  EXPECT_EQ(entries.at(id + "/runtime_config_sanitized.json").find("in-memory"), std::string::npos);
  ASSERT_TRUE(dialog().contains(_PREPARED_SUPPORT_BUNDLE_KEY));
  // The sender's details are stored when the bundle is built and appear in the caption at
  // delivery.
  EXPECT_EQ(dialog()[_PREPARED_SUPPORT_BUNDLE_KEY]["user_context"]["tg_username"], "alice");

  feed(support_press("support_prepared|send"));
  EXPECT_EQ(texts().back(), "Choose the reason so I can send the prepared bundle to the correct support topic.");
  feed(support_press("support_reason|backtest"));
  EXPECT_EQ(texts().back(), "You can send one short comment for the case or press “Skip Comment”.");
  // A comment of spaces is refused, but the step stays open, so the next text is still taken as
  // the comment.
  feed(support_message("   "));
  EXPECT_EQ(texts().back(), "The comment is empty. Send a text comment or press “Skip Comment”.");
  feed(support_message("Backtest hangs at 99%"));

  const auto sent = uploads(kSupportToken);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("chat_id"), "-100500");
  // The topic comes from the variable for the backtest reason; the general thread variable is not
  // set in this test.
  EXPECT_EQ(sent[0].param("message_thread_id"), "42");
  EXPECT_EQ(sent[0].param("disable_content_type_detection"), "true");
  const std::string caption = sent[0].param("caption");
  // The caption is in Russian although the interface language is English: it does not follow the
  // user's language setting.
  EXPECT_EQ(caption.rfind("Новый пакет диагностики\nReport ID: " + id + "\nКатегория: backtest\nИсточник: telegram_bot\n", 0),
            0u)
      << caption;
  EXPECT_NE(caption.find("\nTG user id: 9\nTG username: @alice\nКомментарий: Backtest hangs at 99%"), std::string::npos);
  EXPECT_EQ(sent[0].files[0].filename, zip_name);
  EXPECT_EQ(sent[0].files[0].content_type, "application/zip");
  EXPECT_EQ(texts().back(), "Support bundle sent.\n- Report ID: " + id + "\n- Chat: -100500\n- Topic ID: 42");
  // A finished delivery clears both the bundle and the pending comment, so the late skip press
  // below finds nothing to send.
  EXPECT_FALSE(dialog().contains(_PREPARED_SUPPORT_BUNDLE_KEY));
  EXPECT_FALSE(dialog().contains(_PREPARED_SUPPORT_COMMENT_KEY));

  feed(support_press("support_comment|skip"));
  EXPECT_EQ(texts().back(), "There is no prepared support delivery. Build a diagnostics bundle first.");
}

TEST_F(SupportFlowTest, FailedDeliveryKeepsTheStepAndLeaksNoToken) {
  ::setenv("SUPPORT_BOT_TOKEN", kSupportToken, 1);
  ::setenv("SUPPORT_CHAT_ID", "-100500", 1);
  feed(support_message("/send_diagnostics"));
  feed(support_press("support_reason|other"));
  // Tied to the support chat id, so an upload to the user's own chat would not use up the failure.
  fake.fail_next("sendDocument", fakes::FakeBotFailure::bad_request("Bad Request: chat not found").when("chat_id", "-100500"));
  feed(support_press("support_comment|skip"));
  const std::string reply = texts().back();
  EXPECT_EQ(reply, "Failed to send bundle to support.\n- Reason: Telegram support delivery failed: http 400: "
                   "{\"ok\":false,\"error_code\":400,\"description\":\"Bad Request: chat not found\"}")
      << reply;
  EXPECT_NE(sink->all.find("support bundle delivery failed err="), std::string::npos);
  // Bot API request URLs contain the token, so an error text that quotes the URL would expose it.
  // Both the chat replies and the log are searched.
  for (const auto& c : fake.calls("sendMessage")) EXPECT_EQ(c.param("text").find("support-bot-secret"), std::string::npos);
  EXPECT_EQ(sink->all.find("support-bot-secret"), std::string::npos) << sink->all;
  EXPECT_TRUE(dialog().contains(_PREPARED_SUPPORT_COMMENT_KEY));  // the next text is taken as a new comment

  // The failure applied once, so the kept bundle is delivered now without being rebuilt.
  feed(support_message("second try"));
  EXPECT_EQ(texts().back().rfind("Support bundle sent.", 0), 0u);
  // Without a thread variable the reply leaves out the topic line.
  EXPECT_EQ(texts().back().find("Topic ID"), std::string::npos);
}

TEST_F(SupportFlowTest, WithoutSupportSettingsItSaysTheUsersOwnChat) {
  ::setenv("TELEGRAM_TOKEN", "1:control", 1);
  ::setenv("TELEGRAM_CHAT_ID", std::to_string(SUPPORT_MAIN).c_str(), 1);
  feed(support_message("/send_diagnostics"));
  feed(support_message("/send_to_support"));  // prepared: the reason keyboard at once
  EXPECT_EQ(texts().back(), "A bundle is already prepared. Choose the support reason.");
  feed(support_press("support_reason|startup"));
  feed(support_press("support_comment|skip"));
  // With only the control bot's own token and chat set, delivery falls back to them, and the reply
  // has to say so instead of claiming that support received the bundle.
  EXPECT_EQ(texts().back().rfind("Bundle sent to your own chat: no support chat is configured.\n- Report ID: support_", 0),
            0u)
      << texts().back();
}

TEST_F(SupportFlowTest, KeepCancelAndUnknownActions) {
  feed(support_press("support_prepared|send"));
  EXPECT_EQ(texts().back(), "Build a diagnostics bundle first with /send_diagnostics.");
  feed(support_message("/send_diagnostics"));
  feed(support_press("support_reason|cancel"));
  EXPECT_EQ(texts().back(), "Support delivery cancelled.");
  // Cancelling keeps the bundle, which is why the next press is judged by its reason and not
  // answered with a request to build first.
  EXPECT_TRUE(dialog().contains(_PREPARED_SUPPORT_BUNDLE_KEY));
  feed(support_press("support_reason|bogus"));
  EXPECT_EQ(texts().back(), "Unknown support reason.");
  // Unlike cancel, this removes the bundle from the dialog, as the next press shows, while the
  // support_outbox directory stays on disk.
  feed(support_press("support_prepared|keep"));
  EXPECT_EQ(texts().back(), "The bundle was kept locally only. Support delivery was cancelled.");
  feed(support_press("support_reason|other"));
  EXPECT_EQ(texts().back(), "Build a diagnostics bundle first with /send_diagnostics.");
  // The text must get no reply at all, so the number of messages is compared instead of the last
  // text.
  const auto before = fake.calls("sendMessage").size();
  feed(support_message("just chatting"));  // no comment pending: not taken here
  EXPECT_EQ(fake.calls("sendMessage").size(), before);
  EXPECT_TRUE(fs::exists(root / "support_outbox"));
}

// The sender and chat members as the update holds them: missing ones and members of non-mappings
// are null; the full name joins the non-empty first and last names.
TEST(SupportUserContext, MembersOfSenderAndChat) {
  struct Case {
    const char* update;
    const char* want;
  };
  // Ids and usernames keep their JSON type, so "9" stays a string and 7 a number, but a first name
  // of 5 is not text and leaves the full name null. An empty first name adds no space: "" and "Z"
  // give "Z".
  const std::vector<Case> cases = {
      {R"({"message":{"from":{"id":9,"username":"u","first_name":"A","last_name":"B"},"chat":{"id":555,"type":"private"}}})",
       R"({"tg_user_id":9,"tg_username":"u","tg_full_name":"A B","chat_id":555,"chat_type":"private"})"},
      {R"({"callback_query":{"from":{"id":9,"first_name":"","last_name":"Z"},"message":{"chat":{"id":-100,"type":"supergroup"}}}})",
       R"({"tg_user_id":9,"tg_username":null,"tg_full_name":"Z","chat_id":-100,"chat_type":"supergroup"})"},
      {R"({"message":{"chat":{"id":1}}})",
       R"({"tg_user_id":null,"tg_username":null,"tg_full_name":null,"chat_id":1,"chat_type":null})"},
      {R"({"message":{"from":{"id":"9","username":7,"first_name":5},"chat":{"id":1,"type":null}}})",
       R"({"tg_user_id":"9","tg_username":7,"tg_full_name":null,"chat_id":1,"chat_type":null})"},
      {R"({"message":{"from":"x","chat":[1]}})",
       R"({"tg_user_id":null,"tg_username":null,"tg_full_name":null,"chat_id":null,"chat_type":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_build_support_user_context(Update(Json::parse(c.update))), Json::parse(c.want)) << c.update;
}

}  // namespace
}  // namespace qb
