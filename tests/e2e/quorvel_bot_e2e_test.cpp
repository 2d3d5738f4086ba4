// The real QuorvelBot program against the fake exchange, Bot API and AI service on loopback.
#include "fakes/bot_e2e_env.hpp"
#include "fakes/bot_program.hpp"
#include "fakes/candle_cache.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/base/files.hpp"
#include "platform/frame/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

using namespace std::chrono_literals;
using qb::fakes::FakeBotFailure;
using qb::fakes::ScriptedReply;
using qb::testing::write_candle_cache;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMainChat = 4242;
constexpr int64_t kLogChat = 4343;
const char* const kVersion = "7.7.7";

// Classic filters and the ML gate off, a signal on the breakout close, two days of history, a lag
// limit that lets a candle of the last five minutes through, the take-profit as a conditional order
// and the entry and close charts sent to the main chat.
const char* const kTradeConfig =
    "ui:\n  language: ru\n"
    "filters_enabled: {adx_filter: false, hourly_trend_filter: false, daily_trend_filter: false,"
    " multi_tf_trend: false, ml_signal_filter: false}\n"
    "data_handler_required_history_days: 2\n"
    "websocket_settings: {max_processing_lag_sec: 600}\n"
    "tp_management: {tp_order_type: TAKE_PROFIT_MARKET}\n"
    "chart_settings: {enabled: true, when: both, send_to_telegram: true, save_to_folder: false}\n"
    "strategies_config:\n  pivot_breakout:\n"
    "    entry_logic: {timeframe: 1m, confirm_on_retest: false}\n"
    "    level_finding: {timeframe: 5m}\n";
constexpr int kTradeRows = 3 * 1440;
// Minutes the bot downloads at the trading start; the older ones are in its candle cache, since a
// start without one pages through weeks of history at the exchange's pace.
constexpr int kDownloadedRows = 120;

// Removes a folder with all it holds when it goes.
struct E2eFolderGuard {
  fs::path path;
  ~E2eFolderGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

class BotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parametrised case's name holds a '/': its folder is one below the guarded one.
    const std::string name = "qb_e2e_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(::testing::TempDir()) / name;
    top_.path = fs::path(::testing::TempDir()) / name.substr(0, name.find('/'));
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
  std::map<std::string, std::string> env() const { return qb::testing::bot_env(*bot_, exchange_, tg_, ai_); }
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
  bool wait_chat(int64_t chat, const std::string& needle, std::chrono::milliseconds limit = 120s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& t : chat_texts(chat))
        if (t.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The callback data of the first button in the main chat whose data starts with `prefix`.
  std::optional<std::string> button(const std::string& prefix) const {
    return qb::testing::chat_button(tg_, kMainChat, prefix);
  }
  // /start_trade, then the picker's confirm button (every saved symbol is preselected; without the
  // ML filter the confirm starts trading at once).
  void start_trade_from_picker() {
    tg_.push_message(kMainChat, kMainChat, "/start_trade");
    std::optional<std::string> confirm;
    ASSERT_TRUE(wait_until([&] { return (confirm = button("addsymv2:confirm:")).has_value(); }, 30s)) << bot_->console();
    tg_.push_callback_query(kMainChat, kMainChat, *confirm);
  }
  bool wait_market_stream(const std::string& stream, std::chrono::milliseconds limit = 120s) const {
    return wait_until(
        [&] {
          for (const auto& c : exchange_.ws_connections())
            if (!c.user && c.open && std::find(c.streams.begin(), c.streams.end(), stream) != c.streams.end()) return true;
          return false;
        },
        limit);
  }
  // The user-data stream is open: the events sent on it reach the program.
  bool wait_user_stream(std::chrono::milliseconds limit = 120s) const {
    return wait_until(
        [&] {
          for (const auto& c : exchange_.ws_connections())
            if (c.user && c.open) return true;
          return false;
        },
        limit);
  }

  fs::path root_;
  E2eFolderGuard top_;  // root_ or the folder above it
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
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  expect_in_order(bot_->console(), {"Бот запущен и переходит в ожидание.",
                                        "[TG_LOG] Воркер Telegram-логов остановлен.",
                                        "Telegram приложение остановлено.",
                                        "[KLINE] Задача обработчика свечей отменена."});
  EXPECT_NE(bot_->console().find("[WS_WATCHDOG] Задача вотчдога отменена."), std::string::npos);
  // The session log file holds the same start.
  EXPECT_NE(bot_->session_log().find("СТАРТ БОТА | version=v"), std::string::npos);
}

// A trade end to end: minute candles ranging under a resistance, trading started from the chat's
// symbol picker, a closed candle breaking out, the entry with its stop-loss and take-profit, the
// take-profit triggered as the exchange does it, one history row and the notices.
TEST_F(BotE2E, BreakoutEntryTakeProfitAccounted) {
  bot_->write_user(".env", env_file());
  bot_->write_user("config.yaml", kTradeConfig);
  bot_->write_user("selected_symbols.json", "[\"ETHUSDT\"]");
  // Three days of minutes up to a five-minute boundary; the breakout is the minute at that boundary.
  const int64_t at_ms = exchange_.server_time_ms() / 300'000 * 300'000;
  const int64_t first_ms = at_ms - kTradeRows * 60'000LL;
  exchange_.set_generated_klines("ETHUSDT", "1m", first_ms, kTradeRows, 100.0);
  write_candle_cache(bot_->user_dir(), "ETHUSDT", first_ms, kTradeRows - kDownloadedRows, 100.0);
  exchange_.set_price("ETHUSDT", 100.9);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание.")) << bot_->console();

  start_trade_from_picker();
  ASSERT_TRUE(wait_market_stream("ethusdt@kline_1m")) << bot_->console();
  // The two streams open side by side: the user stream's events below need it open too.
  ASSERT_TRUE(wait_user_stream()) << bot_->console();

  qb::fakes::FakeKline k;
  k.symbol = "ETHUSDT";
  k.open_time_ms = at_ms;
  k.open = 100.9, k.high = 101.33, k.low = 100.85, k.close = 101.31, k.volume = 500.0;
  exchange_.set_price("ETHUSDT", 101.31);
  exchange_.send_kline(k);
  // The entry: a MARKET order, then the stop-loss and the take-profit as conditional algo orders.
  auto algo_of = [&](const std::string& type) -> std::optional<qb::Json> {
    for (const auto& a : exchange_.algo_orders())
      if (a.value("orderType", std::string()) == type && a.value("algoStatus", std::string()) == "NEW") return a;
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return algo_of("STOP_MARKET") && algo_of("TAKE_PROFIT_MARKET"); }, 60s)) << bot_->console();
  const auto orders = exchange_.orders();
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders.front().value("type", std::string()), "MARKET");
  EXPECT_EQ(orders.front().value("side", std::string()), "BUY");
  EXPECT_EQ(orders.front().value("status", std::string()), "FILLED");
  const qb::Json sl = *algo_of("STOP_MARKET"), tp = *algo_of("TAKE_PROFIT_MARKET");
  EXPECT_EQ(sl.value("side", std::string()), "SELL");
  EXPECT_EQ(tp.value("side", std::string()), "SELL");
  const double tp_price = std::stod(tp.value("triggerPrice", std::string("0")));
  EXPECT_LT(std::stod(sl.value("triggerPrice", std::string("0"))), 101.31);
  EXPECT_GT(tp_price, 101.31);
  EXPECT_GT(exchange_.position_amount("ETHUSDT"), 0.0);
  // The open banner comes once the bot has recorded both protective orders.
  ASSERT_TRUE(wait_chat(kLogChat, "✅ SL/TP выставлены")) << bot_->console();

  // What the exchange reported meanwhile on the user stream: the entry's fill and the two new
  // conditional orders.
  ASSERT_EQ(exchange_.send_user_event(*exchange_.order_update_of(orders.front().value("orderId", int64_t{0}))), 1u);
  for (const auto& a : {sl, tp}) ASSERT_EQ(exchange_.send_user_event(*exchange_.algo_update_of(a.value("algoId", int64_t{0}))), 1u);

  // The price reaches the take-profit: the exchange triggers it and reports it on the user stream.
  exchange_.set_price("ETHUSDT", tp_price);
  const auto events = exchange_.trigger_algo_order_events(tp.value("algoId", int64_t{0}), tp_price);
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) ASSERT_EQ(exchange_.send_user_event(e), 1u);
  EXPECT_DOUBLE_EQ(exchange_.position_amount("ETHUSDT"), 0.0);

  const fs::path history = bot_->user_dir() / "trade_history" / "trade_history.csv";
  auto rows = [&] {
    std::ifstream in(history);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return rows().size() >= 2; }, 60s)) << bot_->console();
  // The stop-loss left behind is cancelled, and the exchange says so.
  ASSERT_TRUE(wait_until([&] { return !algo_of("STOP_MARKET"); }, 30s));
  ASSERT_EQ(exchange_.send_user_event(*exchange_.algo_update_of(sl.value("algoId", int64_t{0}))), 1u);
  std::this_thread::sleep_for(1s);
  const auto lines = rows();
  ASSERT_EQ(lines.size(), 2u);  // header and the one trade
  EXPECT_EQ(lines[0], "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,exit_kind,quantity");
  EXPECT_EQ(lines[1].rfind("ETHUSDT,BUY,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",101.31,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",TP hit,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",1m,tp,9.006"), std::string::npos) << lines[1];

  // The notices: the trading start in the main chat; the entry phases, the open banner and the
  // close in the log chat; the entry and close charts in the main chat.
  EXPECT_TRUE(wait_chat(kMainChat, "✅ Торговля запущена с настройками (1M)"));
  for (const char* n : {"🟡 Открываю позицию…", "✅ ENTRY FILLED", "✅ SL/TP выставлены\n🔵 Открыта новая позиция\n\nСимвол: <code>ETHUSDT</code>",
                        "🎯 Закрыта позиция 🟢", "Причина: <code>TP</code> / <code>TP hit</code>"})
    EXPECT_TRUE(wait_chat(kLogChat, n)) << n;
  std::vector<std::string> photos;
  ASSERT_TRUE(wait_until(
      [&] {
        photos.clear();
        for (const auto& c : tg_.calls("sendPhoto"))
          if (c.param("chat_id") == std::to_string(kMainChat)) photos.push_back(c.param("caption"));
        return photos.size() >= 2;
      },
      30s))
      << bot_->console();
  EXPECT_NE(photos[0].find("Вход по <code>ETHUSDT</code>"), std::string::npos) << photos[0];
  EXPECT_NE(photos[1].find("Закрытие <code>ETHUSDT</code> (TP hit • TP)"), std::string::npos) << photos[1];
}

// A stop while a symbol add retries its history download against an exchange that drops every
// candle request: the retries and their pauses are cancelled and the program ends within 10 s.
TEST_F(BotE2E, SigtermEndsASymbolAddRetryingItsDownload) {
  bot_->write_user(".env", env_file());
  bot_->write_user("config.yaml", kTradeConfig);
  bot_->write_user("selected_symbols.json", "[\"ETHUSDT\", \"BTCUSDT\"]");
  const int64_t at_ms = exchange_.server_time_ms() / 300'000 * 300'000;
  const int64_t first_ms = at_ms - kTradeRows * 60'000LL;
  exchange_.set_generated_klines("ETHUSDT", "1m", first_ms, kTradeRows, 100.0);
  write_candle_cache(bot_->user_dir(), "ETHUSDT", first_ms, kTradeRows - kDownloadedRows, 100.0);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание.")) << bot_->console();

  // Trading on ETHUSDT only: BTCUSDT is taken off the start picker first.
  auto picker_edits = [&] {
    std::size_t n = 0;
    for (const auto& c : tg_.calls())
      if (c.method.rfind("edit", 0) == 0 && c.has("reply_markup")) ++n;
    return n;
  };
  tg_.push_message(kMainChat, kMainChat, "/start_trade");
  ASSERT_TRUE(wait_until([&] { return button("addsymv2:toggle:BTCUSDT:").has_value(); }, 30s)) << bot_->console();
  std::size_t edits = picker_edits();
  tg_.push_callback_query(kMainChat, kMainChat, *button("addsymv2:toggle:BTCUSDT:"));
  ASSERT_TRUE(wait_until([&] { return picker_edits() > edits; }, 30s)) << bot_->console();
  tg_.push_callback_query(kMainChat, kMainChat, *button("addsymv2:confirm:"));
  ASSERT_TRUE(wait_chat(kMainChat, "✅ Торговля запущена с настройками", 120s)) << bot_->console();

  // The exchange now drops every candle request; /add picks BTCUSDT and confirms.
  exchange_.script("/fapi/v1/klines", ScriptedReply::dropped(), 100000);
  auto pickers = [&] {
    std::size_t n = 0;
    for (const auto& c : tg_.calls("sendMessage"))
      if (c.param("chat_id") == std::to_string(kMainChat) && c.param("reply_markup").find("addsymv2:toggle:BTCUSDT:") != std::string::npos)
        ++n;
    return n;
  };
  const std::size_t before_add = pickers();
  tg_.push_message(kMainChat, kMainChat, "/add");
  ASSERT_TRUE(wait_until([&] { return pickers() > before_add; }, 30s)) << bot_->console();
  edits = picker_edits();
  tg_.push_callback_query(kMainChat, kMainChat, "addsymv2:toggle:BTCUSDT:0");
  ASSERT_TRUE(wait_until([&] { return picker_edits() > edits; }, 30s)) << bot_->console();
  tg_.push_callback_query(kMainChat, kMainChat, "addsymv2:confirm:0");
  ASSERT_TRUE(bot_->wait_console("[BTCUSDT] Попытка 1/", 60s)) << bot_->console();
  // The log channel has sent meanwhile (its own bot holds a pooled connection at the stop).
  ASSERT_TRUE(wait_until([&] { return !chat_texts(kLogChat).empty(); }, 30s)) << bot_->console();

  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  EXPECT_NE(bot_->console().find("Telegram приложение остановлено."), std::string::npos) << bot_->console();
}

// What a start that gives up meets: no Telegram token, an exchange nobody answers on, a refused
// key, or failing answers on the way to the symbol filters for longer than the start waits.
struct GiveUp {
  const char* name;
  bool with_telegram;
  bool unreachable;          // the exchange's REST address refuses connections
  const char* failing_path;  // answered `failures` times with an error
  int failures;
  int status;
  int code;
  const char* log_line;
  bool waits;                // the start waited (transient answers) before it gave up
};

ScriptedReply unavailable() {
  ScriptedReply r;
  r.status = 503;
  r.body = "<html><body>503 Service Temporarily Unavailable</body></html>";
  return r;
}

// The start waits out transient answers for a few seconds only, with short pauses.
const char* const kShortStartWaitConfig =
    "ui:\n  language: ru\nwebsocket_settings:\n  trading_heartbeat_min: 30\n"
    "exchange_start_retry: {total_sec: 2, first_pause_sec: 0.2, max_pause_sec: 0.5}\n";
constexpr const char* kStartWaitLine = "[EXCHANGE] ⏳ Биржа временно недоступна при запуске: ";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

class BotE2EGiveUp : public BotE2E, public ::testing::WithParamInterface<GiveUp> {};

// The stop sequence runs and the program ends with status 1 within seconds, with the log channel
// started and nothing reported by the sanitizers (a loop object used after the loop is gone).
TEST_P(BotE2EGiveUp, AStartThatGivesUpStopsAndExitsNonZero) {
  const auto& c = GetParam();
  bot_->write_user(".env", env_file(c.with_telegram));
  bot_->write_user("config.yaml", kShortStartWaitConfig);
  if (c.failing_path) {
    if (c.status == 503) exchange_.script(c.failing_path, unavailable(), c.failures);
    else exchange_.script(c.failing_path, ScriptedReply::error(c.code, "boom", c.status), c.failures);
  }
  auto vars = env();
  if (c.unreachable) {
    vars["QUORVEL_EXCHANGE_REST_URL"] = "http://127.0.0.1:1";
    vars["QUORVEL_SPOT_REST_URL"] = "http://127.0.0.1:1";
  }
  bot_->start(vars);
  // Counted from the program's first line: on a loaded machine loading the program alone can take long.
  ASSERT_TRUE(wait_until([&] { return !bot_->console().empty(); }, 120s)) << "no output";
  const auto status = bot_->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after its first line\n" << bot_->console();
  EXPECT_EQ(*status, 1) << bot_->console();
  const std::string log = bot_->console();
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  EXPECT_EQ(log.find("Бот запущен и переходит в ожидание."), std::string::npos);
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find(kStartWaitLine) != std::string::npos, c.waits) << log;
  if (c.waits) expect_in_order(log, {kStartWaitLine, c.log_line});
  if (c.with_telegram) expect_in_order(log, {c.log_line, "[TG_LOG] Воркер Telegram-логов остановлен."});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BotE2EGiveUp,
    ::testing::Values(
        GiveUp{"NoTelegramToken", false, false, nullptr, 0, 0, 0, "Не удалось создать Telegram Application.", false},
        GiveUp{"ExchangeInfoFailingLongerThanTheWait", true, false, "/fapi/v1/exchangeInfo", 100000, 500, -1000,
               "Не удалось загрузить exchange_info: ", true},
        GiveUp{"RefusedKey", true, false, "/fapi/v1/ping", 100000, 401, -2015, "Не удалось загрузить exchange_info: ",
               false},
        GiveUp{"ExchangeUnreachable", true, true, nullptr, 0, 0, 0, "Не удалось загрузить exchange_info: ", false}),
    [](const auto& i) { return std::string(i.param.name); });

// A first contact answered 503 (or 429) a few times: the start says so on each wait, in the
// console and the log chat, then goes on; the start message reaches the main chat and SIGTERM
// still ends the program with status 0.
struct StartWait {
  const char* name;
  const char* path;
  int failures;
  bool rate_limit;
};

class BotE2EStartWait : public BotE2E, public ::testing::WithParamInterface<StartWait> {};

TEST_P(BotE2EStartWait, TransientAnswersAtTheStartAreWaitedOut) {
  const auto& c = GetParam();
  bot_->write_user(".env", env_file(true));
  bot_->write_user("config.yaml",
                   "ui:\n  language: ru\nwebsocket_settings:\n  trading_heartbeat_min: 30\n"
                   "exchange_start_retry: {first_pause_sec: 0.2, max_pause_sec: 0.5}\n");
  if (c.rate_limit) exchange_.script(c.path, ScriptedReply::rate_limit(std::string("1"), true), c.failures);
  else exchange_.script(c.path, unavailable(), c.failures);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание.")) << bot_->console();
  ASSERT_TRUE(wait_until([&] { return !chat_texts(kMainChat).empty(); }, 60s)) << bot_->console();
  EXPECT_TRUE(wait_chat(kLogChat, "⏳ Биржа временно недоступна при запуске: ", 30s)) << bot_->console();
  const std::string log = bot_->console();
  EXPECT_EQ(occurrences(log, kStartWaitLine), static_cast<std::size_t>(c.failures)) << log;
  EXPECT_EQ(log.find("Не удалось загрузить exchange_info"), std::string::npos) << log;
  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
}

INSTANTIATE_TEST_SUITE_P(Cases, BotE2EStartWait,
                         ::testing::Values(StartWait{"Ping503ThreeTimes", "/fapi/v1/ping", 3, false},
                                           StartWait{"ExchangeInfo503Twice", "/fapi/v1/exchangeInfo", 2, false},
                                           StartWait{"PingRateLimitedOnce", "/fapi/v1/ping", 1, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// SIGTERM while the start waits out an exchange that keeps answering 503: the wait ends at once,
// the stop sequence runs and the program exits 0.
TEST_F(BotE2E, SigtermWhileTheStartWaitsForTheExchangeEndsWithStatusZero) {
  bot_->write_user(".env", env_file(true));
  exchange_.script("/fapi/v1/ping", unavailable(), 100000);
  bot_->start(env());
  ASSERT_TRUE(bot_->wait_console(kStartWaitLine, 120s)) << bot_->console();
  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  EXPECT_EQ(bot_->console().find("Не удалось загрузить exchange_info"), std::string::npos) << bot_->console();
}

}  // namespace
