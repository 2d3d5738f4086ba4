// The real QuorvelBot program against the fake exchange, Bot API and AI service on loopback.
#include "fakes/bot_program.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using qb::fakes::FakeBotFailure;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMainChat = 4242;
constexpr int64_t kLogChat = 4343;
const char* const kVersion = "7.7.7";

class BotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("qb_e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    exchange_.start();
    ai_.set_default(qb::fakes::FakeAIService::PRESTART_PATH, qb::fakes::FakeAIReply::json(qb::fakes::FakeAIService::prestart_ok()));
    bot_ = std::make_unique<qb::testing::BotProcess>(root_, QB_REAL_BOT, kVersion);
    bot_->write_user("config.yaml",
                     "ui:\n  language: ru\nwebsocket_settings:\n  trading_heartbeat_min: 30\n");
  }
  void TearDown() override {
    bot_.reset();
    exchange_.stop();
    fs::remove_all(root_);
  }

  std::string env_file(bool with_telegram = true) const {
    std::string s = "BINANCE_API_KEY=" + exchange_.api_key() + "\nBINANCE_API_SECRET=" + exchange_.api_secret() + "\n";
    if (with_telegram) s += "TELEGRAM_TOKEN=111:main-token\nTELEGRAM_CHAT_ID=" + std::to_string(kMainChat) + "\n";
    s += "LOG_BOT_TOKEN=222:log-token\nLOG_CHAT_ID=" + std::to_string(kLogChat) + "\n";
    return s;
  }
  std::map<std::string, std::string> env() const {
    return {{"QUORVEL_USER_DATA_DIR", bot_->user_dir().string()},
            {"QUORVEL_EXCHANGE_REST_URL", exchange_.http_base()},
            {"QUORVEL_SPOT_REST_URL", exchange_.http_base()},
            {"QUORVEL_EXCHANGE_WS_URL", exchange_.ws_base()},
            {"QUORVEL_TELEGRAM_API_URL", tg_.base_url()},
            {"AI_SERVICE_BASE_URL", ai_.base_url()},
            {"AI_SERVICE_TOKEN", "e2e-ai-token"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  // Position of each needle in the log, in order; fails at the first one missing or out of order.
  void expect_in_order(const std::string& log, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& n : needles) {
      const auto p = log.find(n, at);
      ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\n" << log;
      at = p + n.size();
    }
  }
  std::vector<std::string> chat_texts(int64_t chat) const {
    std::vector<std::string> out;
    for (const auto& c : tg_.calls("sendMessage"))
      if (c.param("chat_id") == std::to_string(chat)) out.push_back(c.param("text"));
    return out;
  }
  bool wait_chat(int64_t chat, const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& t : chat_texts(chat))
        if (t.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root_;
  qb::fakes::FakeExchange exchange_;
  qb::fakes::FakeBotApi tg_;
  qb::fakes::FakeAIService ai_;
  std::unique_ptr<qb::testing::BotProcess> bot_;
};

TEST_F(BotE2E, StartsInOrderRetriesTelegramAndStopsOnSigterm) {
  bot_->write_user(".env", env_file());
  // The first three Telegram starts fail on the network; the fourth succeeds.
  tg_.fail_next("getMe", FakeBotFailure::dropped(), 3);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание.")) << bot_->console();
  ASSERT_TRUE(wait_chat(kMainChat, "Первый запуск выполнен"));

  const std::string log = bot_->console();
  expect_in_order(log, {std::string("СТАРТ БОТА | version=v") + kVersion,
                        "[TG_LOG] Воркер Telegram-логов запущен для chat_id=4343 (отдельный бот=True)",
                        "[SYMBOL_INFO] ",
                        "[WS] Очереди созданы: kline_queue_maxsize=2000, user_queue_maxsize=1000",
                        "Модули инициализированы.",
                        "Обработчики команд и диалогов Telegram зарегистрированы.",
                        "[KLINE] Handler started (only_closed=True, batch_max=500).",
                        "[RUNTIME] Contract ready: 16/16 keys present",
                        "Telegram init timeout/network (try 1/4): ",
                        "; retry in 0.5s",
                        "Telegram init timeout/network (try 2/4): ",
                        "; retry in 2.0s",
                        "Telegram init timeout/network (try 3/4): ",
                        "; retry in 5.0s",
                        "Telegram бот инициализирован и запущен (polling=True).",
                        "[TG_STARTUP] Стартовое сообщение отправлено в chat_id=4242",
                        "Бот запущен и переходит в ожидание."});
  EXPECT_EQ(tg_.call_count("getMe"), 4u);
  // The start message: HTML, trading off, the pre-start check and the commands.
  const auto texts = chat_texts(kMainChat);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find("Состояние автоторговли: <b>ВЫКЛЮЧЕНО</b>"), std::string::npos);
  EXPECT_NE(texts[0].find("<b>🔎 Предстартовая проверка</b>"), std::string::npos);
  EXPECT_NE(texts[0].find("<b>Команды:</b>"), std::string::npos);
  // The handlers are registered: a command of the main chat is answered.
  tg_.push_message(kMainChat, kMainChat, "/help");
  EXPECT_TRUE(wait_chat(kMainChat, "/start_trade")) << bot_->console();

  const long rss = bot_->rss_kb();
  RecordProperty("idle_rss_kb", std::to_string(rss));
  std::cout << "[ E2E ] idle resident memory: " << rss << " kB\n";

  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << bot_->console();
  expect_in_order(bot_->console(), {"Бот запущен и переходит в ожидание.",
                                        "[TG_LOG] Воркер Telegram-логов остановлен.",
                                        "Telegram приложение остановлено.",
                                        "[KLINE] Задача обработчика свечей отменена."});
  EXPECT_NE(bot_->console().find("[WS_WATCHDOG] Задача вотчдога отменена."), std::string::npos);
  // The session log file holds the same start.
  EXPECT_NE(bot_->session_log().find("СТАРТ БОТА | version=v"), std::string::npos);
}

// A trade end to end: candles with a resistance near 110, trading started from the chat, a closed
// candle breaking out, the entry with its stop-loss and take-profit, the price moved to the
// take-profit, one history row and the notices.
// Disabled: the /start_trade dialog, the strategy's live candle hook, the entry routine and the
// position lifecycle are not in this build yet, so trading cannot be switched on from the chat and
// no closed candle reaches an entry.
TEST_F(BotE2E, DISABLED_BreakoutEntryTakeProfitAccounted) {
  bot_->write_user(".env", env_file());
  bot_->write_user("config.yaml",
                   "ui:\n  language: ru\nfilters_enabled: {}\n"
                   "strategies_config:\n  pivot_breakout:\n    entry_logic: {timeframe: 1m}\n"
                   "    level_finding: {timeframe: 5m}\n");
  bot_->write_user("selected_symbols.json", "[\"BTCUSDT\"]");
  const int64_t now_ms = exchange_.server_time_ms() / 60000 * 60000;
  qb::Json rows = qb::fakes::FakeExchange::generate_klines("1m", now_ms - 50'400LL * 60'000, 50'400, 100.0);
  exchange_.set_klines("BTCUSDT", "1m", rows);
  exchange_.set_price("BTCUSDT", 100.0);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание."));
  tg_.push_message(kMainChat, kMainChat, "/start_trade");
  ASSERT_TRUE(bot_->wait_console("[WS] Безопасный перезапуск WebSocket Manager", 120s));
  // The breakout candle, then the take-profit price.
  qb::fakes::FakeKline k;
  k.symbol = "BTCUSDT";
  k.open_time_ms = now_ms;
  k.open = 100.0, k.high = 112.0, k.low = 99.9, k.close = 111.5, k.volume = 500.0;
  exchange_.send_kline(k);
  ASSERT_TRUE(wait_chat(kLogChat, "BTCUSDT", 60s));
  ASSERT_FALSE(exchange_.algo_orders().empty());
  for (const auto& o : exchange_.orders())
    if (o.value("reduceOnly", false) && o.value("type", std::string()) == "LIMIT")
      exchange_.fill_order(o.value("orderId", int64_t{0}), std::stod(o.value("price", std::string("0"))));
  ASSERT_TRUE(bot_->wait_console("trade_history", 60s));
  std::ifstream hist(bot_->app_dir() / "trade_history.csv");
  std::string header, row, extra;
  std::getline(hist, header);
  EXPECT_TRUE(static_cast<bool>(std::getline(hist, row)));
  EXPECT_FALSE(static_cast<bool>(std::getline(hist, extra)));
}

struct GiveUp {
  const char* name;
  bool with_telegram;
  bool exchange_info_fails;
  const char* log_line;
};

class BotE2EGiveUp : public BotE2E, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(BotE2EGiveUp, AStartThatGivesUpExitsNonZero) {
  const auto& c = GetParam();
  bot_->write_user(".env", env_file(c.with_telegram));
  if (c.exchange_info_fails)
    exchange_.script("/fapi/v1/exchangeInfo", qb::fakes::ScriptedReply::error(-1000, "boom", 500), 100);
  bot_->start(env());
  const auto status = bot_->wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(bot_->console().find(c.log_line), std::string::npos) << bot_->console();
  EXPECT_EQ(bot_->console().find("Бот запущен и переходит в ожидание."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, BotE2EGiveUp,
                         ::testing::Values(GiveUp{"NoTelegramToken", false, false, "Не удалось создать Telegram Application."},
                                           GiveUp{"NoExchangeInfo", true, true, "Не удалось загрузить exchange_info: "}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
