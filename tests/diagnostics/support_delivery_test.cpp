#include "diagnostics/support_delivery.hpp"

#include "fakes/fake_bot_api.hpp"
#include "platform/base/files.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace qb::diagnostics {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"SUPPORT_BOT_TOKEN",         "LOG_BOT_TOKEN",           "TELEGRAM_TOKEN",
                             "SUPPORT_CHAT_ID",           "LOG_CHAT_ID",             "TELEGRAM_CHAT_ID",
                             "SUPPORT_THREAD_ID",         "SUPPORT_THREAD_ID_STARTUP", "SUPPORT_THREAD_ID_BACKTEST",
                             "SUPPORT_THREAD_ID_OTHER",   "SUPPORT_BOT_ENV_FILE"};

std::string zip_entry(const std::string& path, const std::string& entry) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(za, entry.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(za, entry.c_str(), 0);
    out.resize(st.size);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_close(za);
  return out;
}

class SupportDeliveryTest : public ::testing::Test {
 protected:
  SupportDeliveryTest() {
    root = fs::temp_directory_path() / ("qb_delivery_" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    for (const char* v : kVars) ::unsetenv(v);
  }
  ~SupportDeliveryTest() override {
    for (const char* v : kVars) ::unsetenv(v);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  SupportBundle bundle() {
    SupportBundleOptions o;
    o.case_type = "telegram_diagnostics";
    o.root_dir = root;
    o.search_roots = {root};
    return create_support_bundle(o);
  }
  fs::path root;
  fakes::FakeBotApi fake;
};

TEST_F(SupportDeliveryTest, TargetSourcesInOrder) {
  EXPECT_THROW(resolve_support_target(), SupportDeliveryError);
  ::setenv("TELEGRAM_TOKEN", "1:main", 1);
  try {
    resolve_support_target();
    ADD_FAILURE();
  } catch (const SupportDeliveryError& e) {
    EXPECT_STREQ(e.what(),
                 "Не задан чат поддержки. Укажите SUPPORT_CHAT_ID или настройте NimbrelSupportBot_TG_ADMIN_CHAT_ID.");
  }
  ::setenv("TELEGRAM_CHAT_ID", "100", 1);
  auto t = resolve_support_target("weird");
  EXPECT_EQ(t.bot_token, "1:main");
  EXPECT_EQ(t.chat_id, "100");
  EXPECT_EQ(t.case_type, "other");
  EXPECT_FALSE(t.support_chat);
  EXPECT_FALSE(t.message_thread_id);

  ::setenv("LOG_BOT_TOKEN", "2:log", 1);
  ::setenv("LOG_CHAT_ID", "-200", 1);
  t = resolve_support_target();
  EXPECT_EQ(t.bot_token, "2:log");
  EXPECT_EQ(t.chat_id, "-200");
  EXPECT_FALSE(t.support_chat);

  atomic_write_file(root / "support.env",
                    "# support bot\nNimbrelSupportBot_TG_BOT_TOKEN = \"3:file\"\n"
                    "NimbrelSupportBot_TG_ADMIN_CHAT_ID='-300'\nNimbrelSupportBot_TG_ADMIN_THREAD_ID=7\n"
                    "NimbrelSupportBot_TG_ADMIN_THREAD_ID_BACKTEST=8\nnot a pair\n");
  ::setenv("SUPPORT_BOT_ENV_FILE", (root / "support.env").c_str(), 1);
  t = resolve_support_target("bt");
  EXPECT_EQ(t.bot_token, "3:file");
  EXPECT_EQ(t.chat_id, "-300");
  EXPECT_TRUE(t.support_chat);
  EXPECT_EQ(t.message_thread_id, 8);
  EXPECT_EQ(resolve_support_target("startup").message_thread_id, 7);

  ::setenv("SUPPORT_BOT_TOKEN", "4:env", 1);
  ::setenv("SUPPORT_CHAT_ID", "-400", 1);
  ::setenv("SUPPORT_THREAD_ID", "11", 1);
  ::setenv("SUPPORT_THREAD_ID_BACKTEST", "12", 1);
  t = resolve_support_target(" Backtest ");
  EXPECT_EQ(t.bot_token, "4:env");
  EXPECT_EQ(t.chat_id, "-400");
  EXPECT_EQ(t.message_thread_id, 12);
  EXPECT_EQ(resolve_support_target("launch_error").message_thread_id, 11);
  ::setenv("SUPPORT_THREAD_ID", "abc", 1);
  EXPECT_THROW(resolve_support_target("other"), SupportDeliveryError);
}

TEST_F(SupportDeliveryTest, CaptionLines) {
  const Json ctx = {{"tg_user_id", 42}, {"tg_username", "@@alice"}, {"surface", " "}, {"chat_id", 1}};
  const std::string c = build_support_caption("support_1", "bt", "telegram_bot", ctx, "  it fails  ");
  EXPECT_EQ(c.rfind("Новый пакет диагностики\nReport ID: support_1\nКатегория: backtest\nИсточник: telegram_bot\nВерсия: v", 0),
            0u);
  EXPECT_NE(c.find("\nTG user id: 42\nTG username: @alice\nКомментарий: it fails"), std::string::npos) << c;
  EXPECT_EQ(c.find("Поверхность"), std::string::npos);
  // From the launcher's English window: the English caption.
  const std::string en = build_support_caption("support_2", "startup", "launcher_ui",
                                               {{"surface", "launcher"}, {"ui_language", "en"}}, "no start");
  EXPECT_EQ(en.rfind("New diagnostics bundle\nReport ID: support_2\nCategory: startup\nSource: launcher_ui\nVersion: v", 0), 0u)
      << en;
  EXPECT_NE(en.find("\nSurface: launcher\nComment: no start"), std::string::npos) << en;
  EXPECT_NE(build_support_caption("support_3", "other", "launcher_ui", {{"ui_language", "ru"}}).find("Категория: other"),
            std::string::npos);
}

TEST_F(SupportDeliveryTest, UploadFieldsAndFailures) {
  ::setenv("SUPPORT_BOT_TOKEN", "777:support-secret", 1);
  ::setenv("SUPPORT_CHAT_ID", "-1001", 1);
  ::setenv("SUPPORT_THREAD_ID_BACKTEST", "55", 1);
  const SupportBundle b = bundle();
  SupportSendOptions o;
  o.case_type = "backtest";
  o.source = "telegram_bot";
  o.api_base = fake.base_url();
  const auto r = send_support_bundle(b, o);
  ASSERT_EQ(fake.call_count("sendDocument"), 1u);
  const auto call = fake.calls("sendDocument")[0];
  EXPECT_EQ(call.token, "777:support-secret");
  EXPECT_EQ(call.param("chat_id"), "-1001");
  EXPECT_EQ(call.param("message_thread_id"), "55");
  EXPECT_EQ(call.param("disable_content_type_detection"), "true");
  EXPECT_NE(call.param("caption").find("Категория: backtest"), std::string::npos);
  ASSERT_EQ(call.files.size(), 1u);
  EXPECT_EQ(call.files[0].field, "document");
  EXPECT_EQ(call.files[0].filename, fs::path(b.zip_path).filename().string());
  EXPECT_EQ(call.files[0].content_type, "application/zip");
  EXPECT_EQ(call.files[0].bytes, *read_file(b.zip_path));
  EXPECT_TRUE(r.message_id.has_value());
  EXPECT_TRUE(r.target.support_chat);

  // A long comment: the caption is cut to Telegram's limit and the whole comment is in the zip.
  o.comment = std::string(1500, 'x') + " end";
  fake.clear_calls();
  EXPECT_TRUE(send_support_bundle(b, o).caption_cut);
  EXPECT_LE(fake.calls("sendDocument")[0].param("caption").size(), 1024u * 3);
  EXPECT_EQ(zip_entry(b.zip_path, b.report_id + "/" + COMMENT_FILE_NAME), o.comment);

  fake.fail_next("sendDocument", fakes::FakeBotFailure::bad_request("Bad Request: chat not found"));
  try {
    send_support_bundle(b, o);
    ADD_FAILURE();
  } catch (const SupportDeliveryError& e) {
    const std::string w = e.what();
    EXPECT_EQ(w.rfind("Telegram support delivery failed: http 400: ", 0), 0u) << w;
    EXPECT_NE(w.find("chat not found"), std::string::npos);
    EXPECT_EQ(w.find("support-secret"), std::string::npos);
  }

  SupportBundle missing = b;
  missing.zip_path = (root / "nope.zip").string();
  try {
    send_support_bundle(missing, o);
    ADD_FAILURE();
  } catch (const SupportDeliveryError& e) {
    EXPECT_EQ(std::string(e.what()), "Файл пакета не найден: " + missing.zip_path);
  }
}

}  // namespace
}  // namespace qb::diagnostics
