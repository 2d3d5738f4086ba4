// Resident memory of the running bot: the real program against the loopback fakes, trading 20
// symbols whose minute history (35 days: 50,400 rows each) the fake exchange serves. VmRSS and
// VmHWM are read from /proc once the history is loaded and the bot idles, and again after the first
// and the third closed minute per symbol went through the kline loop and the strategy.
#include "fakes/bot_program.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/frame/frame.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMainChat = 4242;
constexpr int kSymbols = 20;
constexpr int kMinutes = 3;
const char* const kBases[kSymbols] = {"BTC", "ETH", "SOL", "XRP", "BNB", "ADA", "DOGE", "AVAX", "DOT", "LINK",
                                      "LTC", "TRX", "ATOM", "NEAR", "APT", "ARB", "OP", "SUI", "FIL", "INJ"};

struct Memory {
  long rss_kb = 0, hwm_kb = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return m;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool chat_has(const qb::fakes::FakeBotApi& tg, const std::string& needle) {
  for (const auto& c : tg.calls("sendMessage"))
    if (c.param("chat_id") == std::to_string(kMainChat) && c.param("text").find(needle) != std::string::npos) return true;
  return false;
}

std::optional<std::string> confirm_button(const qb::fakes::FakeBotApi& tg) {
  for (const auto& c : tg.calls())
    if (c.has("reply_markup")) {
      qb::Json markup = c.params["reply_markup"];
      if (markup.is_string()) markup = qb::Json::parse(markup.get<std::string>());
      for (const auto& row : markup.value("inline_keyboard", qb::Json::array()))
        for (const auto& b : row)
          if (b.value("callback_data", std::string()).rfind("addsymv2:confirm:", 0) == 0)
            return b["callback_data"].get<std::string>();
    }
  return std::nullopt;
}

// Argument: days of minute history the fake exchange holds per symbol. 35 is the bot's history
// setting; 70 is what a real exchange gives for the window the trading start asks for (the setting
// plus the candle store's 35-day margin), held until the first live candle trims it.
void BM_BotMemory20Symbols(benchmark::State& state) {
  const int served_rows = static_cast<int>(state.range(0)) * 1440;
  Memory loaded, after_minute, after_minutes;
  long rows = 0;
  int symbols_checked = 0;
  for (auto _ : state) {
    const fs::path root =
        fs::temp_directory_path() / ("qb_bot_memory_" + std::to_string(::getpid()) + "_" + std::to_string(state.range(0)));
    fs::remove_all(root);
    qb::fakes::FakeExchange exchange;
    qb::fakes::FakeBotApi tg;
    qb::fakes::FakeAIService ai;
    exchange.start();
    ai.set_default(qb::fakes::FakeAIService::PRESTART_PATH, qb::fakes::FakeAIReply::json(qb::fakes::FakeAIService::prestart_ok()));

    // Twenty symbols with the filters of the fixture's ETHUSDT, each with 35 days of minutes.
    qb::Json info = exchange.exchange_info();
    qb::Json eth;
    for (const auto& s : info["symbols"])
      if (s.value("symbol", std::string()) == "ETHUSDT") eth = s;
    info["symbols"] = qb::Json::array();
    const int64_t now_min = exchange.server_time_ms() / 60'000 * 60'000;
    std::string selected = "[";
    for (int i = 0; i < kSymbols; ++i) {
      const std::string sym = std::string(kBases[i]) + "USDT";
      qb::Json e = eth;
      e["symbol"] = sym;
      e["baseAsset"] = kBases[i];
      info["symbols"].push_back(e);
      const double base = 10.0 + 7.0 * i;
      exchange.set_generated_klines(sym, "1m", now_min - served_rows * 60'000LL, served_rows, base);
      exchange.set_price(sym, base);
      selected += std::string(i ? "," : "") + "\"" + sym + "\"";
    }
    exchange.set_exchange_info(info);

    qb::testing::BotProcess bot(root, QB_REAL_BOT, "7.7.7");
    bot.write_user(".env", "BINANCE_API_KEY=" + exchange.api_key() + "\nBINANCE_API_SECRET=" + exchange.api_secret() +
                               "\nTELEGRAM_TOKEN=111:main-token\nTELEGRAM_CHAT_ID=" + std::to_string(kMainChat) +
                               "\nLOG_BOT_TOKEN=222:log-token\nLOG_CHAT_ID=4343\n");
    bot.write_user("config.yaml",
                   "ui:\n  language: ru\n"
                   "filters_enabled: {adx_filter: true, hourly_trend_filter: true, daily_trend_filter: false,"
                   " multi_tf_trend: false, ml_signal_filter: false}\n"
                   "data_handler_required_history_days: 35\n"
                   "data_handler_max_api_concurrency: 20\n");
    bot.write_user("selected_symbols.json", selected + "]");
    bot.start({{"QUORVEL_USER_DATA_DIR", bot.user_dir().string()},
               {"QUORVEL_EXCHANGE_REST_URL", exchange.http_base()},
               {"QUORVEL_SPOT_REST_URL", exchange.http_base()},
               {"QUORVEL_EXCHANGE_WS_URL", exchange.ws_base()},
               {"QUORVEL_TELEGRAM_API_URL", tg.base_url()},
               {"AI_SERVICE_BASE_URL", ai.base_url()},
               {"AI_SERVICE_TOKEN", "bench-ai-token"}});
    bool ok = bot.wait_console("Бот запущен и переходит в ожидание.", 120s);
    if (ok) {
      tg.push_message(kMainChat, kMainChat, "/start_trade");
      std::optional<std::string> confirm;
      ok = wait_until([&] { return (confirm = confirm_button(tg)).has_value(); }, 60s);
      if (ok) tg.push_callback_query(kMainChat, kMainChat, *confirm);
    }
    // The whole history is downloaded before trading starts.
    ok = ok && wait_until([&] { return chat_has(tg, "✅ Торговля запущена"); }, 1200s);
    if (!ok) {
      state.SkipWithError("the bot did not start trading");
      std::cerr << bot.console();
      break;
    }
    std::this_thread::sleep_for(10s);
    loaded = memory_of(bot.pid());
    {
      std::ifstream cache(bot.app_dir() / "historical_data" / "BTCUSDT_1m.csv");
      rows = -1;  // the header
      for (std::string line; std::getline(cache, line);) ++rows;
    }
    // Closed minutes for every symbol through the kline loop, the live hook and the signal check.
    // The signal check's debug line of a symbol's minute tells it went through; the session log is
    // written in blocks, so the last lines may show only later (hence the bounded wait).
    const int64_t first_minute = exchange.server_time_ms() / 60'000 * 60'000;
    auto checked = [&](int64_t minute) {
      const std::string log = bot.session_log(), bar = "USDT@1m bar=" + qb::frame::format_utc(minute);
      int n = 0;
      for (const char* b : kBases) n += log.find(std::string(" ") + b + bar) != std::string::npos;
      return n;
    };
    for (int m = 0; m < kMinutes; ++m) {
      const int64_t minute = first_minute + m * 60'000LL;
      for (int i = 0; i < kSymbols; ++i) {
        qb::fakes::FakeKline k;
        k.symbol = std::string(kBases[i]) + "USDT";
        k.open_time_ms = minute;
        k.open = k.close = k.high = k.low = 10.0 + 7.0 * i;
        exchange.send_kline(k);
      }
      wait_until([&] { return checked(minute) == kSymbols; }, 20s);
      std::this_thread::sleep_for(3s);
      if (m == 0) after_minute = memory_of(bot.pid());
    }
    symbols_checked = checked(first_minute);
    after_minutes = memory_of(bot.pid());
    bot.signal(SIGTERM);
    bot.wait_exit(60s);
    exchange.stop();
    fs::remove_all(root);
  }
  state.counters["rss_loaded_MB"] = static_cast<double>(loaded.rss_kb) / 1024.0;
  state.counters["rss_after_minute_MB"] = static_cast<double>(after_minute.rss_kb) / 1024.0;
  state.counters["rows_per_symbol"] = static_cast<double>(rows);
  state.counters["symbols_checked_minute1"] = symbols_checked;
  state.counters["rss_after_3_minutes_MB"] = static_cast<double>(after_minutes.rss_kb) / 1024.0;
  state.counters["hwm_MB"] = static_cast<double>(after_minutes.hwm_kb) / 1024.0;
  std::cout << "[BOT_MEMORY] loaded: VmRSS=" << loaded.rss_kb << " kB VmHWM=" << loaded.hwm_kb
            << " kB | after one minute: VmRSS=" << after_minute.rss_kb << " kB VmHWM=" << after_minute.hwm_kb
            << " kB | after " << kMinutes << " minutes: VmRSS=" << after_minutes.rss_kb << " kB VmHWM=" << after_minutes.hwm_kb
            << " kB | rows per symbol " << rows << ", symbols through the signal check in the first minute " << symbols_checked << "\n";
}

BENCHMARK(BM_BotMemory20Symbols)->ArgName("days")->Arg(35)->Arg(70)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
