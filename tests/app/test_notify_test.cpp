#include "app/test_notify.hpp"

#include "fakes/fake_bot_api.hpp"
#include "fakes/runtime_folders.hpp"
#include "platform/tts/tts.hpp"
#include "runtime/logging_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
namespace tn = qb::test_notify;
using qb::Json;
using qb::fakes::FakeBotApi;
using qb::fakes::FakeBotFailure;

namespace {

const std::string MAIN_TOKEN = "111:SENTINEL-MAIN-TOKEN";
const std::string LOG_TOKEN = "222:SENTINEL-LOG-TOKEN";

struct Png {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = -1;
  std::vector<std::string> chunk_types;
  std::string pixels;  // decompressed rows
  bool crc_ok = true;
};

uint32_t be32(const std::string& s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

Png parse_png(const std::string& b) {
  Png p;
  EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const uint32_t len = be32(b, at);
    const std::string type = b.substr(at + 4, 4);
    const std::string data = b.substr(at + 8, len);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(b.data() + at + 4), len + 4);
    p.crc_ok = p.crc_ok && crc == be32(b, at + 8 + len);
    p.chunk_types.push_back(type);
    if (type == "IHDR") {
      p.width = be32(data, 0);
      p.height = be32(data, 4);
      p.bit_depth = uint8_t(data[8]);
      p.colour_type = uint8_t(data[9]);
      p.interlace = uint8_t(data[12]);
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  uLongf n = (p.width * 3 + 1) * p.height;
  p.pixels.assign(n, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(p.pixels.data()), &n, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  p.pixels.resize(n);
  return p;
}

// Every row starts with filter 0 and holds only the given colour.
bool solid(const Png& p, int r, int g, int b) {
  const std::size_t row = p.width * 3 + 1;
  if (p.pixels.size() != row * p.height) return false;
  for (std::size_t y = 0; y < p.height; ++y) {
    if (p.pixels[y * row] != 0) return false;
    for (std::size_t x = 0; x < p.width; ++x) {
      const auto* px = reinterpret_cast<const uint8_t*>(p.pixels.data() + y * row + 1 + x * 3);
      if (px[0] != r || px[1] != g || px[2] != b) return false;
    }
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb_notify_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folders_.emplace(dir_ / "folders");
    for (const char* v : {"TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID", "LOG_BOT_TOKEN", "LOG_CHAT_ID"}) ::unsetenv(v);
    ctx_.out = &out_;
    ctx_.clock = &clock_;
    ctx_.speak = [this](const std::string& t) { spoken_.push_back(t); };
    ctx_.charts_dir = dir_ / "trade_charts";
    ctx_.bot_options.base_url = fake_.base_url();
  }
  void TearDown() override {
    EXPECT_EQ(out_.str().find("SENTINEL"), std::string::npos) << out_.str();
    folders_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void run(boost::asio::awaitable<void> aw) {
    std::exception_ptr err;
    boost::asio::co_spawn(ioc_, std::move(aw), [&](std::exception_ptr e) { err = e; });
    ioc_.restart();
    ioc_.run();
    if (err) std::rethrow_exception(err);
  }
  static Json full_config() {
    return Json{{"env", {{"telegram", {{"token", MAIN_TOKEN}, {"log_bot_token", LOG_TOKEN},
                                       {"chat_ids", {{"main", "1001"}, {"logs", "-1002"}}}}}}}};
  }
  fs::path png(const std::string& name) { return dir_ / name; }

  fs::path dir_;
  std::optional<qb::testing::ScopedRuntimeFolders> folders_;
  FakeBotApi fake_;
  boost::asio::io_context ioc_;
  qb::ManualClock clock_;
  std::ostringstream out_;
  std::vector<std::string> spoken_;
  tn::ToolContext ctx_;
};

TEST_F(TestNotifyTest, SolidPngIsValidTruecolour) {
  struct Case {
    Json rgb;
    int r, g, b;
  } cases[] = {
      {Json::array({242, 244, 248}), 242, 244, 248},
      {Json::array({10, 20, 30, 40}), 10, 20, 30},
      {Json::array({300, -5, 7.9}), 255, 0, 7},
  };
  for (const auto& c : cases) {
    const auto path = png("solid.png");
    tn::write_solid_png(path, 64, 36, c.rgb, ctx_);
    const Png p = parse_png(slurp(path));
    EXPECT_EQ(p.width, 64u);
    EXPECT_EQ(p.height, 36u);
    EXPECT_EQ(p.bit_depth, 8);
    EXPECT_EQ(p.colour_type, 2);
    EXPECT_EQ(p.interlace, 0);
    EXPECT_TRUE(p.crc_ok);
    EXPECT_EQ(p.chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_TRUE(solid(p, c.r, c.g, c.b)) << c.rgb.dump();
  }
  EXPECT_NE(out_.str().find("[PNG] Wrote " + png("solid.png").string() + " (64x36)\n"), std::string::npos);

  const std::pair<Json, const char*> bad[] = {
      {Json("red"), "rgb must be a tuple/list of 3 or 4 integers"},
      {Json::array({1, 2}), "rgb must have length 3 (RGB) or 4 (RGBA)"},
      {Json::array({1, 2, 3, 4, 5}), "rgb must have length 3 (RGB) or 4 (RGBA)"},
  };
  for (const auto& [rgb, msg] : bad) {
    try {
      tn::write_solid_png(png("bad.png"), 4, 4, rgb, ctx_);
      ADD_FAILURE() << rgb.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
}

TEST_F(TestNotifyTest, SettingsFromEnvNodeThenEnvironmentThenTopLevel) {
  struct Case {
    const char* name;
    Json config;
    std::vector<std::pair<const char*, const char*>> env;
    tn::NotifySettings expect;
  } cases[] = {
      {"env node wins", Json{{"env", {{"telegram", {{"token", "A"}, {"chat_ids", {{"main", 5}}}}}}}, {"telegram_token", "T"}},
       {{"TELEGRAM_TOKEN", "E"}},
       {"A", "5", "A", "5"}},
      {"secrets node", Json{{"secrets", {{"LOG_BOT_TOKEN", "S"}, {"LOG_CHAT_ID", "-7"}}}}, {}, {"", "", "S", "-7"}},
      {"environment", Json{{"telegram_token", "T"}}, {{"TELEGRAM_TOKEN", "E"}, {"TELEGRAM_CHAT_ID", "9"}}, {"E", "9", "E", "9"}},
      {"top level only",
       Json{{"telegram_token", "T"}, {"telegram_chat_id", 11}, {"log_bot_token", "L"}, {"log_chat_id", "12"}},
       {},
       {"T", "11", "L", "12"}},
      {"nothing", Json::object(), {}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    const auto s = tn::read_notify_settings(c.config);
    for (const auto& [k, v] : c.env) ::unsetenv(k);
    EXPECT_EQ(s.token, c.expect.token);
    EXPECT_EQ(s.chat_id, c.expect.chat_id);
    EXPECT_EQ(s.log_token, c.expect.log_token);
    EXPECT_EQ(s.log_chat_id, c.expect.log_chat_id);
  }
}

TEST_F(TestNotifyTest, SendsSampleNoticesAndPhoto) {
  run(tn::run_test_notify(full_config(), ctx_));

  const auto msgs = fake_.calls("sendMessage");
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.token, LOG_TOKEN);
    EXPECT_EQ(m.params["chat_id"], -1002);
    EXPECT_FALSE(m.params.contains("parse_mode"));
  }
  EXPECT_EQ(msgs[0].param("text"),
            "🔵 Открыта новая позиция\n\nСимвол: `TESTUSDT`\nСторона: `BUY`\nОбъем: `123.45` (123.45 USDT)\n"
            "Цена входа: `1.234500`\n\nПлечо: `20x`\nМаржа: `$6.17`\n\nTake-Profit: `1.250000`\n"
            "Stop-Loss: `1.229000`\nTP режим: `TEST(RR=2.00; RR_net=1.95)`");
  EXPECT_EQ(msgs[1].param("text"),
            "📤 Закрыта позиция 🟢\n\nСимвол: `TESTUSDT`\nСторона: `BUY`\nВход: `1.234500`\n"
            "Выход: `1.250000` • Причина: `TP` / `market_exit`\nКомиссии: entry `0.0123` + exit `0.0124`\n"
            "PnL: close `1.90` • total `1.90` • net `1.88` USDT");

  const auto photos = fake_.calls("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].token, MAIN_TOKEN);
  EXPECT_EQ(photos[0].param("chat_id"), "1001");
  EXPECT_EQ(photos[0].param("caption"),
            "📉 Закрытие TESTUSDT (market_exit • TP)\nClose: gross 1.90 | Fees: entry 0.0123 + exit 0.0124\n"
            "Total: gross 1.90 • net 1.88 USDT");
  ASSERT_EQ(photos[0].files.size(), 1u);
  const Png p = parse_png(photos[0].files[0].bytes);
  EXPECT_EQ(p.width, 800u);
  EXPECT_EQ(p.height, 450u);
  EXPECT_TRUE(solid(p, 242, 244, 248));
  EXPECT_TRUE(std::regex_match(photos[0].files[0].filename, std::regex(R"(TESTUSDT_\d+_close\.png)")));

  EXPECT_EQ(spoken_, (std::vector<std::string>{
                         "Открыта сделка по монете ТЕСТ Ю эс ди ти",
                         "Закрыта сделка по монете ТЕСТ Ю эс ди ти. Пи эн эл плюс один целая восемьдесят восемь"}));
  EXPECT_EQ(clock_.sleeps().at(0), std::chrono::steady_clock::duration(std::chrono::milliseconds(800)));
  const auto out = out_.str();
  EXPECT_NE(out.find("(640x360)"), std::string::npos);
  EXPECT_NE(out.find("(800x450)"), std::string::npos);
  EXPECT_NE(out.find("[TG] Photo sent via send_photo()\n"), std::string::npos);
  EXPECT_TRUE(out.size() > 0 && out.rfind("Готово: отправили текст(ы) и фото. Проверь Telegram.\n") == out.size() - std::string("Готово: отправили текст(ы) и фото. Проверь Telegram.\n").size());
  EXPECT_EQ(out.find("⚠️"), std::string::npos);
}

// Without a charts folder of its own the tool writes into the runtime trade_charts folder: in a
// test that is the test's temporary user data folder, never the project folder.
TEST_F(TestNotifyTest, DefaultChartsFolderIsTheRuntimeOne) {
  ctx_.charts_dir.clear();
  run(tn::run_test_notify(full_config(), ctx_));
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  EXPECT_TRUE(fs::exists(folders_->user_dir() / "trade_charts" / ("TESTUSDT_" + std::to_string(epoch) + "_close.png")));
  EXPECT_EQ(fake_.calls("sendPhoto").size(), 1u);
}

TEST_F(TestNotifyTest, OnlyMainSettingsServeTheLogChatToo) {
  run(tn::run_test_notify(Json{{"telegram_token", MAIN_TOKEN}, {"telegram_chat_id", 1001}}, ctx_));
  const auto msgs = fake_.calls("sendMessage");
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.token, MAIN_TOKEN);
    EXPECT_EQ(m.params["chat_id"], 1001);
  }
  EXPECT_EQ(fake_.call_count("sendPhoto"), 1u);
}

TEST_F(TestNotifyTest, NoSettingsWarnsAndSendsNothing) {
  run(tn::run_test_notify(Json::object(), ctx_));
  EXPECT_TRUE(fake_.calls().empty());
  const auto out = out_.str();
  // Each warning is one whole line, worded as the operator knows it.
  EXPECT_NE(out.find("⚠️ В config.json не заполнены telegram_token/telegram_chat_id — фото в основной чат не отправим.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("⚠️ В config.json не заполнены log_bot_token/log_chat_id — текст в лог-чат не отправим.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Готово: отправили текст(ы) и фото. Проверь Telegram."), std::string::npos);
  EXPECT_EQ(spoken_.size(), 2u);
  std::size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "trade_charts")) pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 1u);
}

TEST_F(TestNotifyTest, ImageProcessFailedRewritesLargerImage) {
  fake_.fail_next("sendPhoto", FakeBotFailure::bad_request("Bad Request: IMAGE_PROCESS_FAILED"));
  run(tn::send_photo(MAIN_TOKEN, "1001", png("c.png"), "cap", ctx_));
  const auto photos = fake_.calls("sendPhoto");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(parse_png(photos[0].files[0].bytes).width, 800u);
  const Png second = parse_png(photos[1].files[0].bytes);
  EXPECT_EQ(second.width, 1024u);
  EXPECT_EQ(second.height, 576u);
  EXPECT_EQ(fake_.call_count("sendDocument"), 0u);
  EXPECT_NE(out_.str().find("[TG] Photo sent via send_photo()"), std::string::npos);
}

TEST_F(TestNotifyTest, OtherBadRequestFallsBackToDocument) {
  fake_.fail_next("sendPhoto", FakeBotFailure::bad_request("Bad Request: PHOTO_INVALID_DIMENSIONS"));
  run(tn::send_photo(MAIN_TOKEN, "1001", png("c.png"), "cap", ctx_));
  const auto docs = fake_.calls("sendDocument");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].param("caption"), "cap");
  EXPECT_NE(out_.str().find("[TG] Photo sent via send_document() fallback\n"), std::string::npos);

  fake_.fail_next("sendPhoto", FakeBotFailure::bad_request("Bad Request: wrong file"));
  fake_.fail_next("sendDocument", FakeBotFailure::forbidden("Forbidden: bot is not a member"));
  EXPECT_THROW(run(tn::send_photo(MAIN_TOKEN, "1001", png("c.png"), "cap", ctx_)), qb::telegram::Forbidden);
  EXPECT_NE(out_.str().find("[TG] send_document fallback failed: Forbidden: bot is not a member\n"), std::string::npos);
}

TEST_F(TestNotifyTest, OtherTelegramErrorRetriedOnceAfterPause) {
  fake_.fail_next("sendPhoto", FakeBotFailure::flood(3));
  run(tn::send_photo(MAIN_TOKEN, "1001", png("c.png"), "cap", ctx_));
  EXPECT_EQ(fake_.call_count("sendPhoto"), 2u);
  ASSERT_EQ(clock_.sleeps().size(), 1u);
  EXPECT_EQ(clock_.sleeps()[0], std::chrono::steady_clock::duration(std::chrono::seconds(1)));

  fake_.fail_next("sendPhoto", FakeBotFailure::forbidden(), 2);
  EXPECT_THROW(run(tn::send_photo(MAIN_TOKEN, "1001", png("c.png"), "cap", ctx_)), qb::telegram::Forbidden);
  EXPECT_EQ(fake_.call_count("sendPhoto"), 4u);
}

TEST_F(TestNotifyTest, TextSendErrorEndsTheTool) {
  fake_.fail_next("sendMessage", FakeBotFailure::unauthorized());
  EXPECT_THROW(run(tn::run_test_notify(full_config(), ctx_)), qb::telegram::InvalidToken);
  EXPECT_EQ(fake_.call_count("sendPhoto"), 0u);
}

TEST_F(TestNotifyTest, NoTokenInLogFilesOrOutput) {
  qb::set_log_dirs_for_tests(dir_ / "bot_logs", dir_ / "backtest_logs");
  qb::reset_session_log_for_tests();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  qb::setup_logging(Json{{"logging", {{"console_level", "DEBUG"}, {"file_level", "DEBUG"}}}});
  fake_.fail_next("sendPhoto", FakeBotFailure::bad_request("Bad Request: IMAGE_PROCESS_FAILED"));
  fake_.fail_next("sendPhoto", FakeBotFailure::bad_request("Bad Request: still failing"));
  fake_.fail_next("sendDocument", FakeBotFailure::unauthorized());
  std::string error;
  try {
    run(tn::run_test_notify(full_config(), ctx_));
  } catch (const std::exception& e) {
    error = e.what();
  }
  qb::shared_log_sink()->flush();
  const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  qb::shared_log_sink()->set_sinks({});
  qb::set_log_dirs_for_tests(std::nullopt, std::nullopt);
  qb::reset_session_log_for_tests();

  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("SENTINEL"), std::string::npos) << error;
  EXPECT_EQ(console.find("SENTINEL"), std::string::npos) << console;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(slurp(e.path()).find("SENTINEL"), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 2u);  // the session log and the chart
}

TEST_F(TestNotifyTest, SpeechFailurePrintsFallback) {
  ctx_.speak = [](const std::string&) { throw std::runtime_error("no engine"); };
  tn::say("Привет", ctx_);
  EXPECT_EQ(out_.str(), "[TTS fallback] Привет (no engine)\n");
}

TEST_F(TestNotifyTest, EspeakWritesWavWithoutAudioDevice) {
  qb::tts::SpeakOptions o;
  o.force_wav = true;
  o.wav_path = dir_ / "speech.wav";
  const auto r = qb::tts::speak("Открыта сделка", o);
  EXPECT_FALSE(r.played);
  ASSERT_TRUE(r.wav_file.has_value());
  const std::string wav = slurp(*r.wav_file);
  ASSERT_GT(wav.size(), 44u + 2000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");

  // the tool's own speaker never fails the caller, with or without an audio device
  tn::ToolContext real = ctx_;
  real.speak = nullptr;
  const char* tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
  ::setenv("TMPDIR", dir_.c_str(), 1);  // its speech file goes under the test's folder
  EXPECT_NO_THROW(tn::say("Тест", real));
  if (saved_tmp) ::setenv("TMPDIR", saved_tmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
