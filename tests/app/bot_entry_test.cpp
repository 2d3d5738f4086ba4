// The bot program's entry as a new user meets it: the real QuorvelBot started in a source run with a
// user data folder of its own (the README's "export QUORVEL_USER_DATA_DIR=~/quorvel-data").
#include "fakes/bot_e2e_env.hpp"
#include "fakes/bot_program.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bot_entry_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The project's shipped config.yaml and .env.example lie in the program's folder; the user data
// folder does not exist yet. The first start copies the defaults there, loads them and runs; a
// second start keeps the user's own copy.
TEST(BotEntry, AnOwnUserDataFolderGetsTheShippedFilesOnTheFirstStart) {
  const fs::path root = fs::path(::testing::TempDir()) / ("qb_bot_entry_" + std::to_string(::getpid()));
  fs::remove_all(root);
  qb::fakes::FakeExchange exchange;
  exchange.start();
  qb::fakes::FakeBotApi tg;
  qb::fakes::FakeAIService ai;
  ai.set_default(qb::fakes::FakeAIService::PRESTART_PATH,
                 qb::fakes::FakeAIReply::json(qb::fakes::FakeAIService::prestart_ok()));
  {
    qb::testing::BotProcess bot(root, QB_REAL_BOT, "7.7.7");
    const std::string shipped = slurp(fs::path(QB_SOURCE_DIR) / "config.yaml");
    ASSERT_FALSE(shipped.empty());
    fs::copy_file(fs::path(QB_SOURCE_DIR) / "config.yaml", bot.app_dir() / "config.yaml");
    fs::copy_file(fs::path(QB_SOURCE_DIR) / ".env.example", bot.app_dir() / ".env.example");
    const fs::path own = root / "quorvel-data";
    ASSERT_FALSE(fs::exists(own));

    auto env = qb::testing::bot_env(bot, exchange, tg, ai);
    env["QUORVEL_USER_DATA_DIR"] = own.string();
    // What scripts/run.sh leaves there before the bot starts: the filled-in ".env".
    fs::create_directories(own);
    std::ofstream(own / ".env") << "BINANCE_API_KEY=" << exchange.api_key() << "\nBINANCE_API_SECRET="
                                << exchange.api_secret() << "\nTELEGRAM_TOKEN=111:main-token\nTELEGRAM_CHAT_ID=4242\n";

    bot.start(env);
    ASSERT_TRUE(bot.wait_console("Бот запущен и переходит в ожидание.")) << bot.console();
    EXPECT_EQ(slurp(own / "config.yaml"), shipped);
    EXPECT_EQ(slurp(own / ".env.example"), slurp(bot.app_dir() / ".env.example"));
    EXPECT_TRUE(fs::is_directory(own / "bot_logs"));
    EXPECT_FALSE(fs::exists(bot.user_dir() / "config.yaml"));  // the working folder is not the user data folder
    bot.signal(SIGTERM);
    EXPECT_EQ(bot.wait_exit(120s), 0) << bot.console();
    EXPECT_EQ(bot.console().find("fatal error"), std::string::npos) << bot.console();

    // The user's own settings stay at the next start.
    std::ofstream(own / "config.yaml", std::ios::app) << "# mine\n";
    const std::string mine = slurp(own / "config.yaml");
    bot.start(env);
    ASSERT_TRUE(bot.wait_console("Бот запущен и переходит в ожидание.")) << bot.console();
    bot.signal(SIGTERM);
    EXPECT_EQ(bot.wait_exit(120s), 0) << bot.console();
    EXPECT_EQ(slurp(own / "config.yaml"), mine);
  }
  exchange.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace bot_entry_test
