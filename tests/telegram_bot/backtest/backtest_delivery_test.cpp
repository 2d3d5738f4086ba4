#include "telegram_bot/backtest/backtest_delivery.hpp"

#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

using namespace qb;

namespace {

TEST(BacktestEquity, RealizedPointsInTimeOrder) {
  const Json trades = Json::array({Json{{"exit_time", "2024-05-01T10:00:00+00:00"}, {"pnl_usd", 100}},
                                   Json{{"exit_time", "2024-05-01T11:00:00Z"}, {"pnl_usd", -55}},
                                   Json{{"pnl_usd", 7}},  // no time: skipped
                                   Json{{"entry_time", "2024-05-01T12:30:00+02:00"}, {"pnl_usd", 0}}});
  const Json pts = _bt_realized_equity_points_from_trades(trades, 1000.0, Json("2024-05-01"), {});
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0], (Json{{"time", "2024-05-01T00:00:00"}, {"equity", 1000.0}, {"drawdown_pct", 0.0}}));
  EXPECT_EQ(pts[1]["time"], "2024-05-01T10:00:00");  // 12:30+02:00 is 10:30 UTC, after 10:00
  EXPECT_DOUBLE_EQ(pts[1]["equity"].get<double>(), 1100.0);
  EXPECT_EQ(pts[2]["time"], "2024-05-01T10:30:00");
  EXPECT_EQ(pts[3]["time"], "2024-05-01T11:00:00");
  EXPECT_DOUBLE_EQ(pts[3]["equity"].get<double>(), 1045.0);
  EXPECT_DOUBLE_EQ(pts[3]["drawdown_pct"].get<double>(), 5.0);
  // Listed last but earlier: placed first.
  const Json late = Json::array({Json{{"exit_time", "2024-05-01T10:00:00"}, {"pnl_usd", 100}},
                                 Json{{"exit_time", "2024-05-01T09:30:00"}, {"pnl_usd", 1}}});
  EXPECT_EQ(_bt_realized_equity_points_from_trades(late, 1000.0, Json("2024-05-01"), {})[1]["time"], "2024-05-01T09:30:00");
  EXPECT_EQ(_bt_realized_equity_points_from_trades(Json::array(), 500.0, Json("2024-05-02"), {}).size(), 1u);
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1714521600}};
  EXPECT_EQ(_bt_realized_equity_points_from_trades(Json::array(), 500.0, Json("bad"), now)[0]["time"], "2024-05-01T00:00:00");
}

TEST(BacktestEquity, TimeReading) {
  EXPECT_FALSE(_bt_parse_ts_local(Json("2024-13-01")));
  EXPECT_FALSE(_bt_parse_ts_local(Json(5)));
  EXPECT_FALSE(_bt_parse_ts_local(Json("2024-05-01T10:00:00junk")));
  EXPECT_TRUE(_bt_parse_ts_local(Json("2024-05-01 10:00:00.25")));
}

TEST(BacktestCoins, GoodCoinRule) {
  struct Case {
    Json entry;
    bool good;
  };
  const Case cases[] = {
      {{{"pnl", 5.0}, {"equity_optima", 0.29}}, false}, {{{"pnl", 5.0}, {"equity_optima", 0.30}}, true},
      {{{"pnl", 0.0}}, false},                          {{{"pnl", -1.0}, {"equity_optima", 0.9}}, false},
      {{{"pnl", 3.0}, {"equity_optima", nullptr}}, true}, {{{"pnl_usd", "2,5"}, {"equity_recent_coeff", 0.4}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(_bt_symbol_is_good(c.entry), c.good) << c.entry.dump();
}

TEST(BacktestCoins, MapAndKeyboard) {
  const Json results = Json::array({Json{{"symbol", "ltcusdt"}, {"total_pnl_usd", 0}, {"pnl_usd", 123.45},
                                         {"equity_recent_coeff", 0.731}, {"equity_recent_zone", "hot"}, {"total_trades", 40}},
                                    Json{{"symbol", "BADUSDT"}, {"error", "no data"}},
                                    Json{{"symbol", "AUSDT"}, {"total_pnl_usd", -2}, {"total_trades", 14}}});
  Json map = _build_bt_symbols_map(results, "");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin().key(), "LTCUSDT");
  EXPECT_DOUBLE_EQ(map["LTCUSDT"]["pnl"].get<double>(), 123.45);
  map["LTCUSDT"]["has_passport"] = true;
  const Json kb = _build_bt_symbols_keyboard(map, {"ltcusdt"}, "ru");
  const auto& rows = kb["inline_keyboard"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0]["text"], "⬜ AUSDT (-2.00$) | ⚪ без карты ⚠ мало сделок");
  EXPECT_EQ(rows[1][0]["text"], "✅ LTCUSDT (+123.45$, eq=0.73 HOT) | 🟢 карта");
  EXPECT_EQ(rows[1][0]["callback_data"], "bt_sym_toggle:LTCUSDT");
  EXPECT_EQ(rows[2][0]["callback_data"], "bt_sym_save");
  EXPECT_EQ(rows[3][0]["text"], "🚫 Пропустить (не менять)");
  const Json en = _build_bt_symbols_keyboard(map, {}, "en");
  EXPECT_EQ(en["inline_keyboard"][1][0]["text"], "⬜ LTCUSDT (+123.45$, eq=0.73 HOT) | 🟢 has card");
  EXPECT_EQ(bt_coin_offer_text("en").rfind("💡 Coin selection from backtest results:\n✅ — the coin", 0), 0u);
  int lines = 1;
  for (char c : bt_coin_offer_text("ru")) lines += c == '\n';
  EXPECT_EQ(lines, 10);
}

TEST(BacktestCoins, ChartNamesOnlyFromPlainSymbols) {
  for (const char* ok : {"BTCUSDT", "1000PEPEUSDT", "AB"}) EXPECT_TRUE(bt_chart_symbol_ok(ok)) << ok;
  for (const char* bad : {"../X", "A", "btcusdt", "BTC/USDT", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"})
    EXPECT_FALSE(bt_chart_symbol_ok(bad)) << bad;
}

// One status message (chat 5, message 9) edited through the fake Bot API on a virtual clock.
class BacktestStatusEditorTest : public ::testing::Test {
 protected:
  static telegram::BotOptions options(const fakes::FakeBotApi& f) {
    telegram::BotOptions o;
    o.base_url = f.base_url();
    return o;
  }
  fakes::FakeBotApi fake;
  boost::asio::io_context ioc;
  telegram::Bot bot{ioc.get_executor(), "1:T", options(fake)};
  ManualClock clock;
  std::shared_ptr<qb::BacktestStatusEditor> editor = std::make_shared<qb::BacktestStatusEditor>(bot, 5, 9, clock);
};

TEST_F(BacktestStatusEditorTest, FloodControlHoldsIntermediateEditsAndTheFinalOneStillGoesOut) {
  fake.fail_next("editMessageText", fakes::FakeBotFailure::flood(30));
  editor->request("one", std::nullopt, "edit");
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       fake.call_count("editMessageText") < 1 && std::chrono::steady_clock::now() < end;)
    qb::testing::pump(ioc);
  for (int i = 0; i < 10; ++i) qb::testing::pump(ioc);
  editor->request("two", std::nullopt, "edit");  // within the flood wait: not sent
  for (int i = 0; i < 10; ++i) qb::testing::pump(ioc);
  EXPECT_EQ(fake.call_count("editMessageText"), 1u);
  qb::testing::run(ioc, editor->finish("final"));
  const auto calls = fake.calls("editMessageText");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].param("text"), "final");
  EXPECT_EQ(clock.sleeps().size(), 1u);
  editor->request("late", std::nullopt, "edit");  // nothing after the final text
  for (int i = 0; i < 10; ++i) qb::testing::pump(ioc);
  EXPECT_EQ(fake.call_count("editMessageText"), 2u);
  EXPECT_TRUE(editor->done());
}

TEST_F(BacktestStatusEditorTest, OnlyTheNewestWaitingTextIsSent) {
  editor->request("a", std::nullopt, "edit");
  editor->request("b", std::nullopt, "edit");
  editor->request("c", std::nullopt, "edit");
  qb::testing::run(ioc, editor->finish("end"));
  std::vector<std::string> texts;
  for (const auto& c : fake.calls("editMessageText")) texts.push_back(c.param("text"));
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "end"}));
}

// Intermediate edits go out at most once per 3 s, each with the newest text; the final one at once.
TEST_F(BacktestStatusEditorTest, OneEditPerGapWithTheNewestTextAndTheFinalAtOnce) {
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("editMessageText")) out.push_back(c.param("text"));
    return out;
  };
  auto pump_until = [&](std::size_t edits) {
    // The limit only ends a wait that never would: the fake answers from its own thread.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         fake.call_count("editMessageText") < edits && std::chrono::steady_clock::now() < end;)
      qb::testing::pump(ioc);
  };
  const auto t0 = clock.monotonic();
  editor->request("p1", std::nullopt, "edit");
  pump_until(1);
  // A burst right after an edit: nothing goes out before the gap has passed, then only the newest.
  clock.advance(std::chrono::milliseconds(500));
  for (int i = 2; i <= 8; ++i) editor->request("p" + std::to_string(i), std::nullopt, "edit");
  pump_until(2);
  EXPECT_EQ(texts(), (std::vector<std::string>{"p1", "p8"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{std::chrono::milliseconds(2500)}));
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(3));
  // Past the gap an edit goes out at once.
  clock.advance(std::chrono::seconds(4));
  editor->request("p9", std::nullopt, "edit");
  pump_until(3);
  EXPECT_EQ(texts().back(), "p9");
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // The final text does not wait for the gap, and a text still waiting is dropped for it.
  editor->request("p10", std::nullopt, "edit");
  qb::testing::run(ioc, editor->finish("done"));
  for (int i = 0; i < 20; ++i) qb::testing::pump(ioc);
  EXPECT_EQ(texts(), (std::vector<std::string>{"p1", "p8", "p9", "done"}));
  EXPECT_TRUE(editor->done());
}

}  // namespace
