// The real QuorvelBot program killed or stopped at points of a trade and started again, against
// the fake exchange, Bot API and AI service on loopback: what the exchange holds and what the
// trade history says after the restart.
#include "fakes/bot_e2e_env.hpp"
#include "fakes/bot_program.hpp"
#include "fakes/candle_cache.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using qb::fakes::ScriptedReply;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kRestartMainChat = 4242;
constexpr int64_t kRestartLogChat = 4343;
constexpr const char* kSym = "ETHUSDT";

// As the trade of the main end-to-end test, with the periodic check of open positions every 5 s.
const char* const kConfig =
    "ui:\n  language: ru\n"
    "filters_enabled: {adx_filter: false, hourly_trend_filter: false, daily_trend_filter: false,"
    " multi_tf_trend: false, ml_signal_filter: false}\n"
    "data_handler_required_history_days: 2\n"
    "websocket_settings: {max_processing_lag_sec: 600}\n"
    "tp_management: {tp_order_type: TAKE_PROFIT_MARKET}\n"
    "position_management: {reconcile_interval_sec: 5}\n"
    "chart_settings: {enabled: false}\n"
    "strategies_config:\n  pivot_breakout:\n"
    "    entry_logic: {timeframe: 1m, confirm_on_retest: false}\n"
    "    level_finding: {timeframe: 5m}\n";
constexpr int kRows = 3 * 1440;
constexpr int kRestartDownloadedRows = 120;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class BotRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder level even for a parametrised case, whose name holds a '/'.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    root_ = fs::path(::testing::TempDir()) / ("qb_restart_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(root_);
    exchange_.start();
    ai_.set_default(qb::fakes::FakeAIService::PRESTART_PATH,
                    qb::fakes::FakeAIReply::json(qb::fakes::FakeAIService::prestart_ok()));
    bot_ = std::make_unique<qb::testing::BotProcess>(root_, QB_REAL_BOT, "7.7.7");
    bot_->write_user(".env", "BINANCE_API_KEY=" + exchange_.api_key() + "\nBINANCE_API_SECRET=" + exchange_.api_secret() +
                                 "\nTELEGRAM_TOKEN=111:main-token\nTELEGRAM_CHAT_ID=" + std::to_string(kRestartMainChat) +
                                 "\nLOG_BOT_TOKEN=222:log-token\nLOG_CHAT_ID=" + std::to_string(kRestartLogChat) + "\n");
    bot_->write_user("config.yaml", kConfig);
    bot_->write_user("selected_symbols.json", "[\"ETHUSDT\"]");
  }
  void TearDown() override {
    bot_.reset();
    exchange_.stop();
    fs::remove_all(root_);
  }
  std::map<std::string, std::string> env() const { return qb::testing::bot_env(*bot_, exchange_, tg_, ai_); }
  bool chat_has(int64_t chat, const std::string& needle) const {
    for (const auto& c : tg_.calls("sendMessage"))
      if (c.param("chat_id") == std::to_string(chat) && c.param("text").find(needle) != std::string::npos) return true;
    return false;
  }
  std::optional<std::string> button(const std::string& prefix) const {
    return qb::testing::chat_button(tg_, kRestartMainChat, prefix);
  }
  void start_bot() {
    bot_->start(env());
    ASSERT_TRUE(bot_->wait_console("Бот запущен и переходит в ожидание.")) << bot_->console();
  }
  // Start, trading on ETHUSDT, and a closed minute breaking out: the entry is sent.
  void enter() {
    const int64_t at_ms = exchange_.server_time_ms() / 300'000 * 300'000;
    const int64_t first_ms = at_ms - kRows * 60'000LL;
    exchange_.set_generated_klines(kSym, "1m", first_ms, kRows, 100.0);
    qb::testing::write_candle_cache(bot_->user_dir(), kSym, first_ms, kRows - kRestartDownloadedRows, 100.0);
    exchange_.set_price(kSym, 100.9);
    start_bot();
    tg_.push_message(kRestartMainChat, kRestartMainChat, "/start_trade");
    std::optional<std::string> confirm;
    ASSERT_TRUE(wait_until([&] { return (confirm = button("addsymv2:confirm:")).has_value(); }, 30s)) << bot_->console();
    tg_.push_callback_query(kRestartMainChat, kRestartMainChat, *confirm);
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& c : exchange_.ws_connections())
            if (!c.user && c.open && std::find(c.streams.begin(), c.streams.end(), "ethusdt@kline_1m") != c.streams.end())
              return true;
          return false;
        },
        120s))
        << bot_->console();
    qb::fakes::FakeKline k;
    k.symbol = kSym;
    k.open_time_ms = at_ms;
    k.open = 100.9, k.high = 101.33, k.low = 100.85, k.close = 101.31, k.volume = 500.0;
    exchange_.set_price(kSym, 101.31);
    exchange_.send_kline(k);
  }
  void kill(int sig) {
    bot_->signal(sig);
    const auto status = bot_->wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0) << bot_->console();
    }
  }
  void stop_cleanly() {
    kill(SIGTERM);
    EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  }
  std::vector<qb::Json> live_algos(const std::string& type) const {
    std::vector<qb::Json> v;
    for (const auto& a : exchange_.algo_orders())
      if (a.value("symbol", std::string()) == kSym && a.value("orderType", std::string()) == type &&
          a.value("algoStatus", std::string()) == "NEW")
        v.push_back(a);
    return v;
  }
  std::size_t all_live_algos() const {
    std::size_t n = 0;
    for (const auto& a : exchange_.algo_orders()) n += a.value("algoStatus", std::string()) == "NEW";
    return n;
  }
  std::vector<std::string> rows() const {
    std::ifstream in(bot_->user_dir() / "trade_history" / "trade_history.csv");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The pnl_net field of a history row.
  static double pnl_of(const std::string& row) {
    std::vector<std::string> f;
    std::stringstream ss(row);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    return f.size() > 6 ? std::stod(f[6]) : 0.0;
  }
  double exchange_net() const {
    double net = 0;
    for (const auto& t : exchange_.user_trades())
      if (t.value("symbol", std::string()) == kSym)
        net += std::stod(t["realizedPnl"].get<std::string>()) - std::stod(t["commission"].get<std::string>());
    return net;
  }
  // The take-profit triggers on the exchange; with the user stream away nothing reaches the bot.
  double take_profit_fills() {
    const auto tp = live_algos("TAKE_PROFIT_MARKET");
    EXPECT_EQ(tp.size(), 1u);
    if (tp.empty()) return 0;
    const double px = std::stod(tp[0].value("triggerPrice", std::string("0")));
    exchange_.set_price(kSym, px);
    EXPECT_TRUE(exchange_.trigger_algo_order(tp[0]["algoId"].get<int64_t>(), px).has_value());
    EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), 0.0);
    return px;
  }
  // The program has ended its startup sync with the exchange.
  bool wait_synced() const {
    return wait_until(
        [&] {
          const std::string c = bot_->console();
          return c.find("ℹ️ Синхронизация: открытых позиций не найдено.") != std::string::npos ||
                 c.find("✅ Синхронизация завершена.") != std::string::npos;
        },
        60s);
  }
  // One row of the trade, booked with the exchange's result, and nothing left on the symbol; a
  // clean stop and a further start add no row.
  void expect_booked_once(const char* reason) {
    ASSERT_TRUE(wait_until([&] { return rows().size() >= 2; }, 90s)) << bot_->console();
    ASSERT_TRUE(wait_until([&] { return all_live_algos() == 0; }, 30s)) << bot_->console();
    stop_cleanly();
    start_bot();
    ASSERT_TRUE(wait_synced()) << bot_->console();
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u) << bot_->console();
    EXPECT_EQ(r[1].rfind("ETHUSDT,BUY,", 0), 0u) << r[1];
    EXPECT_NE(r[1].find(reason), std::string::npos) << r[1];
    EXPECT_NEAR(pnl_of(r[1]), exchange_net(), 1e-4) << r[1];
    EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), 0.0);
  }

  fs::path root_;
  qb::fakes::FakeExchange exchange_;
  qb::fakes::FakeBotApi tg_;
  qb::fakes::FakeAIService ai_;
  std::unique_ptr<qb::testing::BotProcess> bot_;
};

// A request the exchange never answers (the program is killed while it waits).
ScriptedReply held() {
  ScriptedReply r;
  r.delay = 30s;
  r.drop = true;
  return r;
}

class BotRestartKill : public BotRestart, public ::testing::WithParamInterface<int> {};

// kill -9 while the stop-loss (or, after it, the take-profit) is being placed: the restarted
// program takes the position as its own from its journal and places what is missing.
TEST_P(BotRestartKill, DuringProtectionThenTheRestartProtectsAndBooksThePosition) {
  const int placed = GetParam();  // protective orders placed before the kill
  if (placed == 1) exchange_.script("/fapi/v1/algoOrder", ScriptedReply::delayed(0ms), 1, "POST");
  exchange_.script("/fapi/v1/algoOrder", held(), 1, "POST");
  enter();
  ASSERT_TRUE(wait_until([&] { return exchange_.requests_to("/fapi/v1/algoOrder", "POST").size() > std::size_t(placed); },
                         120s))
      << bot_->console();
  kill(SIGKILL);
  ASSERT_GT(exchange_.position_amount(kSym), 0.0);
  ASSERT_EQ(live_algos("STOP_MARKET").size(), std::size_t(placed));
  exchange_.clear_scripts();

  start_bot();
  ASSERT_TRUE(wait_until([&] { return live_algos("STOP_MARKET").size() == 1 && live_algos("TAKE_PROFIT_MARKET").size() == 1; },
                         60s))
      << bot_->console();
  EXPECT_EQ(all_live_algos(), 2u);
  EXPECT_LT(std::stod(live_algos("STOP_MARKET")[0].value("triggerPrice", std::string("0"))), 101.31);
  EXPECT_TRUE(bot_->wait_console("Подхвачено 1 открытых позиций (добавлено: 1, внешних проигнорировано: 0)", 60s))
      << bot_->console();
  take_profit_fills();
  expect_booked_once(",TP hit,");
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "🎯 Закрыта позиция 🟢"); }, 30s));
  stop_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Points, BotRestartKill, ::testing::Values(0, 1),
                         [](const auto& i) { return i.param == 0 ? std::string("BeforeTheStop") : std::string("BeforeTheTarget"); });

// kill -9 before the stop, and the journal lost with it: the restarted program still knows the
// position by its entry order's client id; with no plan for its stop it closes it at market, once.
TEST_F(BotRestart, JournalLostWithTheKillTheBotsEntryIsClosedAndBooked) {
  exchange_.script("/fapi/v1/algoOrder", held(), 1, "POST");
  enter();
  ASSERT_TRUE(wait_until([&] { return !exchange_.requests_to("/fapi/v1/algoOrder", "POST").empty(); }, 120s))
      << bot_->console();
  kill(SIGKILL);
  ASSERT_GT(exchange_.position_amount(kSym), 0.0);
  ASSERT_EQ(all_live_algos(), 0u);
  exchange_.clear_scripts();
  for (const char* f : {"trade_intents.sqlite3", "trade_intents.sqlite3-wal", "trade_intents.sqlite3-shm"})
    fs::remove(bot_->user_dir() / "trade_history" / f);

  start_bot();
  ASSERT_TRUE(wait_until([&] { return exchange_.position_amount(kSym) == 0.0; }, 60s)) << bot_->console();
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "АВАРИЯ!"); }, 30s)) << bot_->console();
  expect_booked_once("ETHUSDT");
  stop_cleanly();
}

// Break-even on: the monitor moves the stop once the price is one risk away from the entry.
std::string break_even_config() {
  std::string c = kConfig;
  const std::string from = "position_management: {reconcile_interval_sec: 5}";
  c.replace(c.find(from), from.size(),
            "position_management: {reconcile_interval_sec: 5, break_even_enabled: true, breakeven: {padding_ticks: 2}}");
  return c;
}

// The entry's stop once it is protected, then the price one and a half risks up: the break-even
// move is due. Returns the original stop's algo id (0 when it never came).
int64_t break_even_due(qb::fakes::FakeExchange& ex, const std::function<bool()>& protected_) {
  if (!wait_until(protected_, 90s)) return 0;
  for (const auto& a : ex.algo_orders())
    if (a.value("orderType", std::string()) == "STOP_MARKET" && a.value("algoStatus", std::string()) == "NEW") {
      const double stop = std::stod(a.value("triggerPrice", std::string("0")));
      const double entry = 101.31;
      ex.set_price(kSym, std::round((entry + 1.5 * (entry - stop)) * 100) / 100);
      return a["algoId"].get<int64_t>();
    }
  return 0;
}

struct MoveKillCase {
  const char* name;
  bool cancel_held;  // the old stop's cancel never answers: killed between the two steps
};

class BotRestartAfterMove : public BotRestart, public ::testing::WithParamInterface<MoveKillCase> {};

// kill -9 after a break-even move (or between placing the moved stop and cancelling the old one):
// after the restart exactly one stop, at the moved price, is live; no client id is sent again and
// nothing is closed at market.
TEST_P(BotRestartAfterMove, TheRestartKeepsTheMovedStopOnly) {
  const MoveKillCase& c = GetParam();
  exchange_.set_reject_used_client_ids(true);
  bot_->write_user("config.yaml", break_even_config());
  enter();
  const int64_t old_sl = break_even_due(exchange_, [&] {
    return chat_has(kRestartLogChat, "✅ SL/TP выставлены") && live_algos("STOP_MARKET").size() == 1 &&
           live_algos("TAKE_PROFIT_MARKET").size() == 1;
  });
  ASSERT_NE(old_sl, 0) << bot_->console();
  if (c.cancel_held) exchange_.script("/fapi/v1/algoOrder", held(), 1, "DELETE");
  // The moved stop is live (and, without the held cancel, the old one cancelled).
  std::optional<int64_t> moved;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& a : live_algos("STOP_MARKET"))
          if (a["algoId"].get<int64_t>() != old_sl) moved = a["algoId"].get<int64_t>();
        if (!moved) return false;
        if (c.cancel_held) return !exchange_.requests_to("/fapi/v1/algoOrder", "DELETE").empty();
        return exchange_.algo_order(old_sl).value_or(qb::Json())["algoStatus"] == "CANCELED";
      },
      60s))
      << bot_->console();
  kill(SIGKILL);
  const double held_qty = exchange_.position_amount(kSym);
  ASSERT_GT(held_qty, 0.0);
  const std::string moved_price = exchange_.algo_order(*moved).value()["triggerPrice"];
  ASSERT_GT(std::stod(moved_price), 101.31);
  exchange_.clear_scripts();

  start_bot();
  ASSERT_TRUE(bot_->wait_console("Подхвачено 1 открытых позиций", 60s)) << bot_->console();
  ASSERT_TRUE(wait_until([&] { return live_algos("STOP_MARKET").size() == 1; }, 30s)) << bot_->console();
  const auto stops = live_algos("STOP_MARKET");
  EXPECT_EQ(stops[0]["algoId"].get<int64_t>(), *moved);
  EXPECT_EQ(stops[0].value("triggerPrice", std::string()), moved_price);
  EXPECT_EQ(exchange_.algo_order(old_sl).value_or(qb::Json())["algoStatus"], "CANCELED");
  EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), held_qty);
  EXPECT_EQ(bot_->console().find("-4116"), std::string::npos) << bot_->console();
  EXPECT_FALSE(chat_has(kRestartLogChat, "АВАРИЯ")) << bot_->console();
  std::size_t entries = 0;
  for (const auto& o : exchange_.orders())
    entries += o.value("type", std::string()) == "MARKET" && !o.value("reduceOnly", false);
  EXPECT_EQ(entries, 1u);
  stop_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Points, BotRestartAfterMove,
                         ::testing::Values(MoveKillCase{"KillAfterABreakEvenMove", false},
                                           MoveKillCase{"KillBetweenPlacingAMovedStopAndCancellingTheOldOne", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// kill -9 after the entry is accepted and before it fills (the exchange fills it seconds later,
// while the program is down and starting): the restarted program takes the open entry as its
// pending entry, its fill gets the intent's stop and take-profit, and no second entry is sent.
TEST_F(BotRestart, KillBeforeADelayedEntryFillThenTheFillIsProtected) {
  exchange_.set_reject_used_client_ids(true);
  exchange_.set_fill_market_orders(false);
  enter();
  std::optional<int64_t> entry;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& o : exchange_.orders())
          if (o.value("type", std::string()) == "MARKET" && o.value("status", std::string()) == "NEW")
            entry = o["orderId"].get<int64_t>();
        return entry.has_value();
      },
      120s))
      << bot_->console();
  kill(SIGKILL);
  exchange_.set_fill_market_orders(true);
  ASSERT_DOUBLE_EQ(exchange_.position_amount(kSym), 0.0);

  start_bot();
  ASSERT_TRUE(bot_->wait_console("pending again", 60s)) << bot_->console();
  // The exchange fills it now; the stream may tell the program or not.
  ASSERT_TRUE(exchange_.fill_order(*entry, 101.31).has_value());
  if (auto ev = exchange_.order_update_of(*entry)) exchange_.send_user_event(*ev);
  ASSERT_TRUE(wait_until([&] { return live_algos("STOP_MARKET").size() == 1 && live_algos("TAKE_PROFIT_MARKET").size() == 1; },
                         30s))
      << bot_->console();
  EXPECT_LT(std::stod(live_algos("STOP_MARKET")[0].value("triggerPrice", std::string("0"))), 101.31);
  EXPECT_GT(exchange_.position_amount(kSym), 0.0);
  EXPECT_EQ(bot_->console().find("-4116"), std::string::npos) << bot_->console();
  std::size_t entries = 0;
  for (const auto& o : exchange_.orders())
    entries += o.value("type", std::string()) == "MARKET" && !o.value("reduceOnly", false);
  EXPECT_EQ(entries, 1u);
  take_profit_fills();
  expect_booked_once(",TP hit,");
  stop_cleanly();
}

struct DownCase {
  const char* name;
  int signal;
  double reduced_by_hand;  // share of the position sold on the exchange's site before the stop
};

class BotRestartDown : public BotRestart, public ::testing::WithParamInterface<DownCase> {};

// The take-profit fills while the program is down (killed, or stopped cleanly): the restarted
// program books the close once with its real fills and cancels the stop left on the flat symbol.
// A part closed by hand before the kill is part of the trade's row.
TEST_P(BotRestartDown, CloseMeanwhileIsBookedOnceAndTheLeftoverStopCancelled) {
  const DownCase& c = GetParam();
  enter();
  ASSERT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "✅ SL/TP выставлены"); }, 90s)) << bot_->console();
  if (c.reduced_by_hand > 0) {
    const double part = std::floor(exchange_.position_amount(kSym) * c.reduced_by_hand * 100) / 100;
    exchange_.set_price(kSym, 101.8);
    ASSERT_TRUE(exchange_.place_market_order(kSym, "SELL", part, true).has_value());
  }
  kill(c.signal);
  const auto stop = live_algos("STOP_MARKET");
  ASSERT_EQ(stop.size(), 1u);
  take_profit_fills();

  start_bot();
  expect_booked_once(",TP hit,");
  EXPECT_EQ(exchange_.algo_order(stop[0]["algoId"].get<int64_t>()).value_or(qb::Json())["algoStatus"], "CANCELED");
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "🎯 Закрыта позиция 🟢"); }, 30s)) << bot_->console();
  EXPECT_TRUE(bot_->wait_console("ℹ️ Синхронизация: открытых позиций не найдено.", 60s)) << bot_->console();
  stop_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Cases, BotRestartDown,
                         ::testing::Values(DownCase{"Killed", SIGKILL, 0.0}, DownCase{"StoppedCleanly", SIGTERM, 0.0},
                                           DownCase{"KilledAfterAPartialClose", SIGKILL, 0.4}),
                         [](const auto& i) { return std::string(i.param.name); });


// The bot's stop fills beside a person's resting LIMIT order, their own reduce-only stop and a
// stop whose client id only looks like the bot's: the close takes the bot's take-profit away and
// leaves every order of the person's as it was.
TEST_F(BotRestart, TheBotsStopFillsBesideAPersonsOrdersWhichStayUntouched) {
  enter();
  ASSERT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "✅ SL/TP выставлены"); }, 90s)) << bot_->console();
  ASSERT_TRUE(exchange_.place_person_order(kSym, "BUY", "LIMIT", 0.5, 90.0).has_value());
  ASSERT_TRUE(exchange_.place_person_order(kSym, "SELL", "STOP_MARKET", 1.0, 92.0, true).has_value());
  ASSERT_TRUE(exchange_.place_person_order(kSym, "SELL", "STOP_MARKET", 1.0, 93.0, true, "qk-1").has_value());
  // A periodic check sees them and leaves them alone.
  const std::size_t checks = exchange_.count("/fapi/v1/openAlgoOrders", "GET");
  ASSERT_TRUE(wait_until([&] { return exchange_.count("/fapi/v1/openAlgoOrders", "GET") > checks; }, 30s)) << bot_->console();
  const auto stop = live_algos("STOP_MARKET");
  const auto own = std::find_if(stop.begin(), stop.end(), [](const qb::Json& a) {
    return a.value("clientAlgoId", std::string()).rfind("QK_", 0) == 0;
  });
  ASSERT_NE(own, stop.end());
  const double px = std::stod(own->value("triggerPrice", std::string("0")));
  exchange_.set_price(kSym, px);
  for (const auto& e : exchange_.trigger_algo_order_events((*own)["algoId"].get<int64_t>(), px))
    ASSERT_EQ(exchange_.send_user_event(e), 1u);
  ASSERT_TRUE(wait_until([&] { return rows().size() >= 2; }, 90s)) << bot_->console();
  // Nothing of the bot's is left.
  auto bots_left = [&] {
    std::size_t n = 0;
    for (const auto& a : exchange_.algo_orders())
      n += a.value("clientAlgoId", std::string()).rfind("QK_", 0) == 0 && a.value("algoStatus", std::string()) == "NEW";
    for (const auto& o : exchange_.orders())
      n += o.value("clientOrderId", std::string()).rfind("QK_", 0) == 0 && o.value("status", std::string()) == "NEW";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return bots_left() == 0; }, 60s)) << bot_->console();
  EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), 0.0);
  std::string why;
  EXPECT_TRUE(exchange_.person_orders_untouched(&why)) << why;
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "Ордера, не принадлежащие боту, оставлены (3)"); }, 60s))
      << bot_->console();
  EXPECT_FALSE(chat_has(kRestartLogChat, "Отменены все активные ордера"));
  const auto r = rows();
  EXPECT_NE(r.back().find(",SL hit,"), std::string::npos) << r.back();
  EXPECT_NEAR(pnl_of(r.back()), exchange_net(), 1e-4) << r.back();
  stop_cleanly();
  EXPECT_TRUE(exchange_.person_orders_untouched(&why)) << why;
}

// A person sells part of the running bot's position by hand and the stream's events of it are
// lost; then they cancel the bot's stop, again without an event. Within the check interval the
// exchange shows one covering stop of the size that is left; the trade's row (the hand reduction
// booked as its partial close) equals the exchange's result.
TEST_F(BotRestart, AHandReductionWithLostEventsThenTheStopCancelledIsCoveredAndBooked) {
  enter();
  ASSERT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "✅ SL/TP выставлены") && live_algos("STOP_MARKET").size() == 1; },
                         90s))
      << bot_->console();
  const int64_t stop = live_algos("STOP_MARKET")[0]["algoId"].get<int64_t>();
  const double held = exchange_.position_amount(kSym);
  const double part = std::floor(held * 0.37 * 1000) / 1000;
  ASSERT_GT(part, 0.0);
  exchange_.set_price(kSym, 101.8);
  ASSERT_TRUE(exchange_.place_market_order(kSym, "SELL", part, true).has_value());  // no event is sent
  const double left = exchange_.position_amount(kSym);
  ASSERT_TRUE(bot_->wait_console("booked as a partial close", 30s)) << bot_->console();
  ASSERT_TRUE(exchange_.set_algo_status(stop, "CANCELED"));  // nor here
  // Found by the next checks (every 5 s): the bound leaves a loaded machine room.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = live_algos("STOP_MARKET");
        return s.size() == 1 && std::fabs(std::stod(s[0].value("quantity", std::string("0"))) - left) < 1e-9;
      },
      30s))
      << bot_->console();
  EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), left);
  EXPECT_NE(bot_->console().find("Частичное закрытие"), std::string::npos) << bot_->console();
  std::size_t restarts = 0;
  for (std::size_t at = 0; (at = bot_->console().find("[WS][user] restart requested:", at)) != std::string::npos; ++at)
    ++restarts;
  EXPECT_LE(restarts, 1u) << bot_->console();
  take_profit_fills();
  expect_booked_once(",TP hit,");
  stop_cleanly();
}

// The bot's entry order on the exchange (0 until it is there).
int64_t entry_order_of(const qb::fakes::FakeExchange& ex) {
  for (const auto& o : ex.orders())
    if (o.value("symbol", std::string()) == kSym && o.value("type", std::string()) == "MARKET" &&
        !o.value("reduceOnly", false))
      return o["orderId"].get<int64_t>();
  return 0;
}

// A person's resting LIMIT order, placed through the fake's REST route as the exchange's site would.
int64_t place_person_limit(const qb::fakes::FakeExchange& ex, const std::string& cid) {
  boost::asio::io_context io;
  qb::FuturesClientOptions o;
  o.api_key = ex.api_key();
  o.api_secret = ex.api_secret();
  o.futures_base_url = ex.http_base();
  o.spot_base_url = ex.http_base();
  o.futures_ws_base_url = ex.ws_base();
  auto client = std::make_shared<qb::FuturesClient>(io.get_executor(), o);
  qb::Json p = {{"symbol", kSym}, {"side", "BUY"},         {"type", "LIMIT"},          {"quantity", "0.5"},
                {"price", "90"},  {"timeInForce", "GTC"}, {"newClientOrderId", cid}};
  auto fut = boost::asio::co_spawn(io, client->call("futures_create_order", p), boost::asio::use_future);
  io.run();
  const qb::Json r = fut.get();
  client->close_connection();
  return r.value("orderId", int64_t{0});
}

bool open_status(const qb::Json& o) {
  const std::string st = o.value("status", std::string());
  return st == "NEW" || st == "PARTIALLY_FILLED";
}

// SIGTERM while the entry waits for its market fill, which wins the race against the stop's cancel
// (the exchange filled it just before the cancel came): the program exits 0 with the fill
// protected, or names the entry ("protected at the next start") and the next start protects it.
TEST_F(BotRestart, SigtermWithAnEntryInFlightWaitsForItsProtectionOrNamesIt) {
  exchange_.set_fill_market_orders(false);
  enter();
  ASSERT_TRUE(wait_until([&] { return entry_order_of(exchange_) != 0; }, 120s)) << bot_->console();
  const int64_t id = entry_order_of(exchange_);
  exchange_.add_route("DELETE", "/fapi/v1/order", [id](const qb::net::ServerRequest& req, qb::fakes::FakeExchange& fx) {
    const int64_t asked = std::stoll(req.param("orderId").value_or("0"));
    auto o = asked ? fx.order(asked) : fx.order_by_client_id(req.param("origClientOrderId").value_or(""));
    if (!o || !open_status(*o)) return qb::fakes::FakeExchange::error_response(-2011, "Unknown order sent.");
    const int64_t oid = (*o)["orderId"].get<int64_t>();
    if (oid != id) {
      fx.set_order_status(oid, "CANCELED");
      return qb::fakes::FakeExchange::json_response(fx.order(oid).value_or(qb::Json::object()));
    }
    fx.fill_order(id, 101.31);
    if (auto ev = fx.order_update_of(id)) fx.send_user_event(*ev);
    return qb::fakes::FakeExchange::error_response(-2011, "Unknown order sent.");
  });
  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  ASSERT_GT(exchange_.position_amount(kSym), 0.0) << bot_->console();
  if (live_algos("STOP_MARKET").empty()) {
    EXPECT_NE(bot_->console().find("Будут защищены при следующем запуске"), std::string::npos) << bot_->console();
    EXPECT_TRUE(chat_has(kRestartLogChat, "Будут защищены при следующем запуске"));
    EXPECT_TRUE(chat_has(kRestartMainChat, "Будут защищены при следующем запуске"));
    start_bot();
    ASSERT_TRUE(wait_until([&] { return live_algos("STOP_MARKET").size() == 1; }, 60s)) << bot_->console();
    stop_cleanly();
  }
  EXPECT_EQ(live_algos("STOP_MARKET").size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(live_algos("STOP_MARKET")[0].value("quantity", std::string("0"))),
                   exchange_.position_amount(kSym));
}

// SIGTERM while the exchange keeps the bot's market entry open: the stop cancels that entry before
// the clients close, leaves a person's resting order on the symbol alone, and exits 0; nothing of
// the bot's stays open to fill after it.
TEST_F(BotRestart, SigtermCancelsTheBotsEntryStillOpenAndLeavesAPersonsOrder) {
  exchange_.set_fill_market_orders(false);
  enter();
  ASSERT_TRUE(wait_until([&] { return entry_order_of(exchange_) != 0; }, 120s)) << bot_->console();
  const int64_t id = entry_order_of(exchange_);
  const int64_t person = place_person_limit(exchange_, "web_person_1");
  ASSERT_NE(person, 0);
  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  EXPECT_EQ(exchange_.order(id).value_or(qb::Json())["status"], "CANCELED") << bot_->console();
  for (const auto& o : exchange_.orders()) {
    if (o.value("clientOrderId", std::string()).rfind("QK", 0) == 0) {
      EXPECT_FALSE(open_status(o)) << o.dump();
    }
  }
  EXPECT_EQ(exchange_.order(person).value_or(qb::Json())["status"], "NEW");
  EXPECT_DOUBLE_EQ(exchange_.position_amount(kSym), 0.0);
  EXPECT_NE(bot_->console().find("cancelled at the stop"), std::string::npos) << bot_->console();
}

// SIGTERM while the exchange answers nothing about the bot's entry (its order queries and the
// cancel get 503): the program exits 0 within the launcher's wait and names the entry in the log
// chat and in the main chat.
TEST_F(BotRestart, SigtermWithAnEntryTheExchangeCannotSettleNamesItInTheMainChat) {
  exchange_.set_fill_market_orders(false);
  enter();
  ASSERT_TRUE(wait_until([&] { return entry_order_of(exchange_) != 0; }, 120s)) << bot_->console();
  for (const char* m : {"GET", "DELETE"})
    exchange_.script("/fapi/v1/order", ScriptedReply::error(-1000, "Service Unavailable", 503), 100000, m);
  bot_->signal(SIGTERM);
  const auto status = bot_->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n" << bot_->console();
  EXPECT_EQ(*status, 0) << bot_->console();
  EXPECT_EQ(bot_->console().find("Sanitizer"), std::string::npos) << bot_->console();
  const std::string named = "⚠️ Остановка с незавершёнными входами: ETHUSDT. Будут защищены при следующем запуске.";
  EXPECT_TRUE(chat_has(kRestartMainChat, named)) << bot_->console();
  EXPECT_TRUE(chat_has(kRestartLogChat, named)) << bot_->console();
}

// Every REST path answers 503 for a while right after the entry is accepted; the fill arrives on
// the stream. The stop, the target and the emergency close fail: nothing is booked, and once the
// exchange answers again the position is protected and still tracked.
TEST_F(BotRestart, RestOutageRightAfterTheEntryEndsProtectedAndTrackedWithoutAPhantomClose) {
  exchange_.rest_outage_after_next_entry(24s);  // longer than the fill wait
  enter();
  ASSERT_TRUE(wait_until([&] { return entry_order_of(exchange_) != 0; }, 120s)) << bot_->console();
  const int64_t id = entry_order_of(exchange_);
  ASSERT_TRUE(exchange_.rest_outage_active());
  if (auto ev = exchange_.order_update_of(id)) exchange_.send_user_event(*ev);
  ASSERT_TRUE(wait_until([&] { return live_algos("STOP_MARKET").size() == 1; }, 90s)) << bot_->console();
  EXPECT_FALSE(exchange_.rest_outage_active());
  EXPECT_DOUBLE_EQ(std::stod(live_algos("STOP_MARKET")[0].value("quantity", std::string("0"))),
                   exchange_.position_amount(kSym));
  EXPECT_GT(exchange_.position_amount(kSym), 0.0);
  EXPECT_LE(rows().size(), 1u) << bot_->console();  // no row: nothing was closed
  EXPECT_FALSE(chat_has(kRestartLogChat, "Закрыта позиция")) << bot_->console();
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "восстановлена"); }, 30s)) << bot_->console();
  EXPECT_TRUE(chat_has(kRestartLogChat, "не удалось: позиция остаётся открытой без SL+TP")) << bot_->console();
  EXPECT_NE(bot_->console().find("protected again"), std::string::npos) << bot_->console();
  stop_cleanly();
}

// A person adds half the bot's quantity by hand and keeps a resting order on the symbol; the
// bot's stop is cancelled by someone else with the price already past it. The check closes the
// bot's quantity at market under the bot's client id; the person's quantity stays; one row books
// the bot's part, with the closing order's id.
TEST_F(BotRestart, CrossedMissingStopClosesTheBotsQuantityOnlyBesideAPersons) {
  enter();
  ASSERT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "✅ SL/TP выставлены"); }, 90s)) << bot_->console();
  const double bot_qty = exchange_.position_amount(kSym);
  ASSERT_GT(bot_qty, 0.0);
  const double person_qty = std::floor(bot_qty / 2 * 1000) / 1000;
  ASSERT_GT(person_qty, 0.0);
  const auto add = exchange_.place_market_order(kSym, "BUY", person_qty, false, "web_manual_1");
  ASSERT_TRUE(add.has_value());
  if (auto ev = exchange_.order_update_of((*add)["orderId"].get<int64_t>())) exchange_.send_user_event(*ev);
  ASSERT_TRUE(exchange_.place_person_order(kSym, "SELL", "LIMIT", person_qty, 150.0).has_value());
  ASSERT_TRUE(bot_->wait_console("external add on a bot symbol", 30s)) << bot_->console();
  const auto stop = live_algos("STOP_MARKET");
  ASSERT_EQ(stop.size(), 1u);
  const double stop_px = std::stod(stop[0].value("triggerPrice", std::string("0")));
  exchange_.set_price(kSym, std::round((stop_px - 0.5) * 100) / 100);
  ASSERT_TRUE(exchange_.set_algo_status(stop[0]["algoId"].get<int64_t>(), "CANCELED"));

  ASSERT_TRUE(wait_until([&] { return rows().size() >= 2; }, 90s)) << bot_->console();
  EXPECT_TRUE(wait_until([&] { return chat_has(kRestartLogChat, "закрыто только количество бота"); }, 30s))
      << bot_->console();
  // The next checks leave the person's position alone.
  EXPECT_TRUE(bot_->wait_console("is someone else's: left alone", 30s)) << bot_->console();
  stop_cleanly();
  EXPECT_NEAR(exchange_.position_amount(kSym), person_qty, 1e-9);
  std::string why;
  EXPECT_TRUE(exchange_.person_orders_untouched(&why)) << why;
  // One MARKET close of the bot's quantity, under a client id of the bot's.
  std::vector<qb::Json> closes;
  for (const auto& o : exchange_.orders())
    if (o.value("type", std::string()) == "MARKET" && o.value("reduceOnly", false)) closes.push_back(o);
  ASSERT_EQ(closes.size(), 1u);
  const std::string cid = closes[0].value("clientOrderId", std::string());
  EXPECT_EQ(cid.rfind("QK_ETHUSDT_R", 0), 0u) << cid;
  EXPECT_NEAR(std::stod(closes[0].value("executedQty", std::string("0"))), bot_qty, 1e-9);
  // The row: the bot's quantity and the exchange's result of the bot's own orders only.
  std::set<int64_t> own;
  for (const auto& o : exchange_.orders())
    if (o.value("clientOrderId", std::string()).rfind("QK_", 0) == 0) own.insert(o["orderId"].get<int64_t>());
  double net = 0;
  for (const auto& t : exchange_.user_trades())
    if (own.count(t["orderId"].get<int64_t>()))
      net += std::stod(t["realizedPnl"].get<std::string>()) - std::stod(t["commission"].get<std::string>());
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u) << bot_->console();
  std::vector<std::string> f;
  std::stringstream ss(r[1]);
  for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
  ASSERT_GE(f.size(), 12u) << r[1];
  EXPECT_EQ(f[0], kSym);
  EXPECT_NEAR(std::stod(f[6]), net, 1e-4) << r[1];
  EXPECT_EQ(f[8], std::to_string(closes[0]["orderId"].get<int64_t>())) << r[1];
  EXPECT_NEAR(std::stod(f[11]), bot_qty, 1e-9) << r[1];
}

}  // namespace
