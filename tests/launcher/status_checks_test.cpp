#include "launcher/status_checks.hpp"

#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "launcher/launcher_window.hpp"
#include "launcher_test_support.hpp"
#include "platform/base/text.hpp"
#include "platform/net/loopback_server.hpp"

#include <QCryptographicHash>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;
using qb::Json;

namespace {

const std::string kToken = "123456:SECRET-token-value";

// Points the Bot API and the spot REST base at loopback fakes for the test's life.
class Fakes {
 public:
  Fakes() {
    bot.set_valid_token(kToken);
    exchange.start();
    ::setenv("QUORVEL_TELEGRAM_API_URL", bot.base_url().c_str(), 1);
    ::setenv("QUORVEL_SPOT_REST_URL", exchange.http_base().c_str(), 1);
  }
  ~Fakes() {
    ::setenv("QUORVEL_TELEGRAM_API_URL", "http://127.0.0.1:9", 1);
    ::setenv("QUORVEL_SPOT_REST_URL", "http://127.0.0.1:9", 1);
  }
  qb::fakes::FakeBotApi bot;
  qb::fakes::FakeExchange exchange;
};

EnvValues full_values() {
  return {{"BINANCE_API_KEY", "k"},        {"BINANCE_API_SECRET", "s"}, {"TELEGRAM_TOKEN", kToken},
          {"TELEGRAM_CHAT_ID", "42"},      {"LOG_BOT_TOKEN", "999:wrong-token"}, {"LOG_CHAT_ID", "43"}};
}

std::string sha(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace

TEST(ConnectionChecks, AgainstTheFakes) {
  Fakes f;
  const ConnectionStatuses s = run_connection_checks(full_values(), "en", 3.0);
  EXPECT_EQ(s.binance, "OK · reachable; keys not verified");  // a public ping: nothing about the keys
  EXPECT_EQ(s.tg_bot, "OK @quorvel_test_bot");
  EXPECT_EQ(s.tg_logger, "Connection error: HTTP 401");
  EXPECT_EQ(f.bot.call_count("getMe"), 2u);

  EnvValues missing = full_values();
  missing["BINANCE_API_SECRET"] = " ";
  missing["TELEGRAM_CHAT_ID"] = "";
  missing["LOG_BOT_TOKEN"] = "";
  f.bot.clear_calls();
  const ConnectionStatuses m = run_connection_checks(missing, "ru", 3.0);
  EXPECT_EQ(m.binance, "Нет ключей API");
  EXPECT_EQ(m.tg_bot, "Токен или chat_id не заполнены");
  EXPECT_EQ(m.tg_logger, "Токен или chat_id не заполнены");
  EXPECT_EQ(f.bot.call_count("getMe"), 0u);  // nothing is asked without both values
  EXPECT_EQ(run_connection_checks(missing, "en", 3.0).binance, "API keys missing");

  // The optional log channel with neither value set is no warning; with one of the two it is.
  EnvValues no_log = full_values();
  no_log.erase("LOG_BOT_TOKEN");
  no_log["LOG_CHAT_ID"] = " ";
  f.bot.clear_calls();
  EXPECT_EQ(run_connection_checks(no_log, "en", 3.0).tg_logger, "Not set (optional)");
  EXPECT_EQ(f.bot.call_count("getMe"), 1u);  // the control bot only
  EXPECT_EQ(local_connection_statuses(no_log, "ru").tg_logger, "Не задан (необязательно)");
  EXPECT_EQ(status_level(local_connection_statuses(no_log, "en").tg_logger), "info");
  EXPECT_EQ(status_level(local_connection_statuses(no_log, "ru").tg_logger), "info");
  EXPECT_EQ(local_connection_statuses(missing, "en").tg_logger, "Token or chat_id missing");
}

TEST(ConnectionChecks, FetchJsonAnswers) {
  qb::net::LoopbackServer server;
  server.on_http([](const qb::net::ServerRequest& r) {
    qb::net::ServerResponse out;
    if (r.path.find("array") != std::string::npos) out.body = "[1, 2]";
    else if (r.path.find("number") != std::string::npos) out.body = "7";
    else if (r.path.find("broken") != std::string::npos) out.body = "{\"a\":";
    else out.body = "{\"ua\": \"" + r.header("User-Agent").value_or("") + "\"}";
    return out;
  });
  server.start();
  const std::string base = server.http_base();
  const FetchResult ok = fetch_json(base + "/x", 3.0);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.object["ua"], "NimbrelLauncher/1.0");
  EXPECT_EQ(fetch_json(base + "/array", 3.0).error, "invalid payload");
  EXPECT_EQ(fetch_json(base + "/number", 3.0).error, "invalid payload");
  EXPECT_FALSE(fetch_json(base + "/broken", 3.0).ok);

  qb::fakes::FakeAIService ai;
  const FetchResult not_found = fetch_json(ai.base_url() + "/no-such-path", 3.0);
  EXPECT_FALSE(not_found.ok);
  EXPECT_EQ(not_found.error.rfind("HTTP ", 0), 0u) << not_found.error;

  // An address nobody listens on: a connection error whose text never holds the token.
  const unsigned short port = server.port();
  server.stop();
  const FetchResult refused = fetch_json("http://127.0.0.1:" + std::to_string(port) + "/bot" + kToken + "/getMe", 2.0, kToken);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(refused.error.find("SECRET"), std::string::npos) << refused.error;
  // A token may not travel in the clear to a host that is not loopback.
  const FetchResult clear = fetch_json("http://example.com/bot" + kToken + "/getMe", 2.0, kToken);
  EXPECT_FALSE(clear.ok);
  EXPECT_EQ(clear.error.find("SECRET"), std::string::npos) << clear.error;
}

TEST(InstalledFiles, AgainstAChecksumList) {
  LauncherSandbox sb;
  EXPECT_EQ(verify_manifest(sb.app()).message, "checksum file not found");
  sb.write_app("good.bin", "good");
  sb.write_app("dir with space/file name.txt", "spaced");
  sb.write_app("changed.txt", "changed now");
  fs::create_directories(sb.app() / "a_folder");
  sb.write_app("SHA256SUMS.txt",
               "# list\n" + qb::text::to_upper(sha("good")) + "  good.bin\n" + sha("spaced") +
                   " *dir with space/file name.txt\n" + sha("changed before") + "  changed.txt\n" + sha("x") +
                   "  missing.txt\n" + sha("x") + "  a_folder\n" + sha("x") + "  .env\n" + sha("x") + " *config.yaml\n");
  const ManifestResult r = verify_manifest(sb.app());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "changed.txt, missing.txt: missing, a_folder: unreadable");

  sb.write_app("SHA256SUMS.txt", "\n# nothing\n");
  EXPECT_EQ(verify_manifest(sb.app()).message, "checked 0 files");
  std::string many;
  for (int i = 0; i < 10; ++i) many += sha("x") + "  m" + std::to_string(i) + "\n";
  sb.write_app("SHA256SUMS.txt", many);
  EXPECT_EQ(verify_manifest(sb.app()).message,
            "m0: missing, m1: missing, m2: missing, m3: missing, m4: missing, m5: missing, m6: missing, m7: missing");
}

TEST(StatusLevels, KeywordRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "info"},
      {"Проверка...", "info"},
      {"Checking...", "info"},
      {"Running (PID 12)", "ok"},
      {"Запущен (PID 12)", "ok"},
      {"Остановлен", "warning"},
      {"Stopped", "warning"},
      {"OK · reachable; keys not verified", "ok"},
      {"OK · доступен; ключи не проверены", "ok"},
      {"OK @bot", "ok"},
      {"API keys missing", "warning"},
      {"Токен или chat_id не заполнены", "warning"},
      {"Connection error: HTTP 401", "error"},
      {"Ошибка связи: timeout", "error"},
      {"Проверка: missing", "info"},
      {"No critical issues are currently detected.", "ok"},
      {"Критичных замечаний по текущим полям нет.", "ok"},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(status_level(text), level) << text;
}

class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.write_user("config.yaml", kSampleConfig);
    sb_.write_user(".env", "BINANCE_API_KEY=k\nBINANCE_API_SECRET=s\nTELEGRAM_TOKEN=" + kToken +
                               "\nTELEGRAM_CHAT_ID=42\nLOG_BOT_TOKEN=\nLOG_CHAT_ID=43\n");
  }
  // The badge and value texts of the card titled `title`.
  std::pair<std::string, std::string> card(const QString& title) {
    for (auto* box : w_->findChildren<QGroupBox*>())
      if (box->title() == title) {
        auto* badge = box->findChild<QLabel*>("statusBadge");
        auto* value = box->findChild<QLabel*>("statusValue");
        if (badge && value) return {badge->text().toStdString(), value->text().toStdString()};
      }
    return {"<none>", "<none>"};
  }
  LauncherSandbox sb_;
  Fakes fakes_;
  std::unique_ptr<QuorvelLauncher> w_;
};

TEST_F(OverviewTest, CardsAfterARefreshWithTheBotStoppedAndRunning) {
  LauncherOptions o = sb_.options();
  o.bot_command = QStringList{QB_STAND_IN_BOT, "wait"};
  o.stop_timings.timeout = std::chrono::milliseconds(3000);
  o.stop_timings.poll = std::chrono::milliseconds(20);
  w_ = std::make_unique<QuorvelLauncher>(std::move(o));  // its first refresh starts the checks
  EXPECT_EQ(card("Binance").first, "Checking");
  ASSERT_TRUE(wait_until([&] { return !w_->connection_check_running; }));
  EXPECT_EQ(card("Bot process"), (std::pair<std::string, std::string>{"Warning", "Stopped"}));
  EXPECT_EQ(card("Binance"), (std::pair<std::string, std::string>{"OK", "OK · reachable; keys not verified"}));
  EXPECT_EQ(card("Telegram bot"), (std::pair<std::string, std::string>{"OK", "OK @quorvel_test_bot"}));
  EXPECT_EQ(card("Telegram logger"), (std::pair<std::string, std::string>{"Warning", "Token or chat_id missing"}));
  EXPECT_NE(w_->connection_checked_var->text(), "Checking...");

  w_->start_bot();
  const auto running = card("Bot process");
  EXPECT_EQ(running.first, "OK");
  EXPECT_EQ(running.second.rfind("Running (PID ", 0), 0u) << running.second;
  EXPECT_FALSE(w_->action_buttons.at("start")->isEnabled());
  sb_.dialogs->yes_no_default = true;
  stop_and_wait(*w_);
  EXPECT_EQ(card("Bot process").second, "Stopped");
  EXPECT_TRUE(w_->action_buttons.at("start")->isEnabled());
}

TEST_F(OverviewTest, UnsavedTokenIsTheOneCheckedAndTheLoopKeepsRunning) {
  LauncherOptions o = sb_.options();
  o.start_timers = true;
  w_ = std::make_unique<QuorvelLauncher>(std::move(o));
  ASSERT_TRUE(wait_until([&] { return !w_->connection_check_running; }));
  for (std::size_t i = 0; i < w_->tab_order.size(); ++i)
    if (w_->tab_order[i] == "integrations") w_->notebook->setCurrentIndex(static_cast<int>(i));
  w_->env_field_bindings.at("LOG_BOT_TOKEN").widget->setText(QString::fromStdString(kToken));
  fakes_.bot.clear_calls();
  w_->refresh_status(true);
  w_->refresh_status(true);  // a second ask while one runs starts no second worker
  ASSERT_TRUE(wait_until([&] { return !w_->connection_check_running; }));
  EXPECT_EQ(w_->tg_logger_status_var->text(), "OK @quorvel_test_bot");
  EXPECT_EQ(fakes_.bot.call_count("getMe"), 2u);

  // The status loop re-arms even when a refresh meets an unusable data folder.
  fs::rename(sb_.user() / "data", sb_.root() / "data_aside");
  sb_.write_user("data", "not a folder");
  w_->_refresh_loop();
  EXPECT_TRUE(w_->refresh_loop_armed());
  fs::remove(sb_.user() / "data");
  fs::rename(sb_.root() / "data_aside", sb_.user() / "data");
  // The installed-files check posts its line once.
  ASSERT_TRUE(wait_until([&] { return w_->manifest_var->text() != "Checking..."; }));
  EXPECT_EQ(w_->manifest_var->text(), "Verified: checksum file not found");
}

// A check's result does not outlive its keys: after ".env" was emptied, the next local refresh shows
// the keys as missing instead of the last connection result.
TEST_F(OverviewTest, EmptiedKeysReplaceTheLastConnectionResult) {
  w_ = std::make_unique<QuorvelLauncher>(sb_.options());
  ASSERT_TRUE(wait_until([&] { return !w_->connection_check_running; }));
  EXPECT_EQ(w_->tg_bot_status_var->text(), "OK @quorvel_test_bot");
  EXPECT_EQ(w_->binance_status_var->text(), "OK · reachable; keys not verified");
  sb_.write_user(".env", "BINANCE_API_KEY=\nBINANCE_API_SECRET=s\nTELEGRAM_TOKEN=\nTELEGRAM_CHAT_ID=42\n");
  w_->refresh_status(false);
  EXPECT_EQ(card("Binance").second, "API keys missing");
  EXPECT_EQ(card("Telegram bot").second, "Token or chat_id missing");
  EXPECT_EQ(card("Telegram logger").second, "Not set (optional)");  // the log channel is optional
}
