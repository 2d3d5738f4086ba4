/*
 * Checks the backtest engine on small hand-made minute rows and on longer planted price series. A
 * fixture supplies the data handler, the manual clock and the captured log, and builds an engine
 * from a JSON configuration. Most tests then call a single engine step directly and read
 * open_positions, trades_history or get_results, while the loop tests run the whole backtest as a
 * coroutine on an io_context. Where a test calls _manage_open_positions itself, it first calls
 * read_loop_settings, as that step works with the settings read there. Settings and symbol filters
 * are changed before an engine is built, so each variation gets an engine of its own.
 */
#include "backtest/engine/backtester_engine.hpp"

#include "bt_engine_fixture.hpp"

#include "ai/gpt_guard.hpp"
#include "fakes/loop_runner.hpp"
#include "market/data_handler.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"
#include "trading/entry/trade_planner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <sstream>
#include <unistd.h>

using namespace qb;

using namespace qb::bt_test;

// Feeds the constructor one odd value per setting and reads back what it settled on: zero
// leverage, a null spread, text where a number belongs, padded and mixed-case names. The last part
// checks the one refusal, a symbol without filters.
TEST(BacktesterEngine, ConstructionWindowAndSettings) {
  Fixture fx;
  Json c = Json::parse(R"({"leverage":0,"ai_bt_overrides":{"symbols":{"BTCUSDT":{"group":"exclude"}}},
      "transaction_costs":{"defaults":{"slippage_pct":0.001,"spread_pct":null},"stop_slippage_pct":"x"},
      "backtest_settings":{"intrabar_fill_model":" Optimistic ","spread_bps":2},
      "risk_management":{"max_total_risk_usd":0},"tp_management":{"tp_order_type":"market"}})");
  auto e = fx.engine(c, nullptr, "2024-03-01", "2024-03-31");
  EXPECT_EQ(e->start_date_dt, D1);
  // The end date counts in full: 2024-03-31 begins at D1 + 30 days, and one more day less 1000 ms
  // gives 23:59:59 on the 31st.
  EXPECT_EQ(e->end_date_dt, D1 + 31 * DAY - 1000);
  EXPECT_FALSE(e->config.contains("ai_bt_overrides"));
  // The exchange filters are put into the run's own configuration, so code that reads only
  // e->config finds them there.
  EXPECT_TRUE(e->config["symbol_info"].contains("BTCUSDT"));
  // Zero is raised to 1 rather than kept.
  EXPECT_EQ(e->leverage, 1);
  EXPECT_EQ(e->intrabar_fill_model, "optimistic");
  EXPECT_DOUBLE_EQ(e->entry_slippage_pct, 0.001);
  EXPECT_DOUBLE_EQ(e->exit_spread_pct, 0.0002);  // null in the first place holding the key: the bps value
  EXPECT_DOUBLE_EQ(e->stop_slippage_pct, 0.0);   // unparsable
  // A cap of 0 means no cap, held as an empty optional, so the margin gate can tell it from a real
  // limit.
  EXPECT_FALSE(e->max_total_risk_usd.has_value());
  EXPECT_EQ(e->tp_order_type, "MARKET");
  // The strategy reads AI overrides from the run's configuration, never from the process one.
  EXPECT_EQ(e->strategy->process_config, &e->config);
  // The input put BTCUSDT in the exclude group; getting main back shows that the removed override
  // block does not reach the strategy.
  EXPECT_EQ(e->strategy->_get_ai_overrides_for_symbol("BTCUSDT").group, "main");
  EXPECT_NE(fx.log_text.str().find("[TRACE] BacktesterEngine получил пресет, entry_logic.timeframe=None"),
            std::string::npos);

  // Engines built from this fixture after this point fail, so this check has to stay last in the
  // test.
  fx.dh->symbol_info.clear();
  try {
    fx.engine(Json::object());
    FAIL();
  } catch (const std::runtime_error& err) {
    // The whole text is compared, since it names the symbol and the source that had no answer.
    EXPECT_STREQ(err.what(), "Не удалось получить symbol_info для BTCUSDT из DataHandler.");
  }
}

// Covers the price and quantity arithmetic that comes before an entry. Rounding goes against the
// trader, up for a buy and down for a sell, so a fill is not made better by it.
TEST(BacktesterEngine, RoundingCostsAndMarginGate) {
  Fixture fx;
  auto e = fx.engine(Json::object());
  EXPECT_DOUBLE_EQ(e->_round_price_to_tick(123.456789, "BUY"), 123.46);
  EXPECT_DOUBLE_EQ(e->_round_price_to_tick(123.456789, "SELL"), 123.45);
  // The engine is built anew after this change so that it takes the new filters. The engines s and
  // k further down get them as well, but their expected numbers do not depend on the tick.
  fx.dh->symbol_info["BTCUSDT"] = SymbolFilters{0.5, 0.001, 0.001, 1, 3};
  auto half = fx.engine(Json::object());
  EXPECT_DOUBLE_EQ(half->_round_price_to_tick(123.456789, "BUY"), 123.5);
  // With a tick of 0.5 the sell side ends on 123.4, so the rounding goes by the one decimal place
  // and not by multiples of 0.5. The buy result, 123.5, would fit either way.
  EXPECT_DOUBLE_EQ(half->_round_price_to_tick(123.456789, "SELL"), 123.4);
  EXPECT_DOUBLE_EQ(half->_round_qty_to_step(0.1234), 0.123);

  // Entry fill: open 50,000 with entry slippage 0.0005 and multiplier 1.
  Json c = Json::parse(R"({"transaction_costs":{"defaults":{"slippage_pct":0.0005}}})");
  auto s = fx.engine(c);
  // Slippage worsens both sides: 50000 x 1.0005 = 50025 for a buy and 50000 x 0.9995 = 49975 for a
  // sell.
  EXPECT_DOUBLE_EQ(s->_entry_fill_price(50000, "BUY"), 50025);
  EXPECT_DOUBLE_EQ(s->_entry_fill_price(50000, "SELL"), 49975);

  // Margin gate: capital 1000, leverage 10.
  EXPECT_TRUE(e->_can_add_position_by_margin(10000, 1));
  // The limit itself is allowed. A notional of 10000 at leverage 10 needs 1000, exactly the
  // capital, and passes; 10000.01 needs 1000.001 and is refused.
  EXPECT_FALSE(e->_can_add_position_by_margin(10000.01, 1));
  e->open_positions.push_back(long_at(10000, 9900, 10200));
  EXPECT_TRUE(e->_can_add_position_by_margin(10000, 1));  // open margin is not deducted without a cap
  Json capped = Json::parse(R"({"risk_management":{"max_total_risk_usd":1500}})");
  auto k = fx.engine(capped);
  // With a cap set, the cap takes the place of the capital and open margin counts against it. The
  // open position holds 10000 / 10 = 1000, so 1500 - 1000 = 500 is left, which carries a notional
  // of 5000 and no more.
  k->open_positions.push_back(long_at(10000, 9900, 10200));
  EXPECT_TRUE(k->_can_add_position_by_margin(5000, 1));
  EXPECT_FALSE(k->_can_add_position_by_margin(5000.1, 1));
}

// The break-even price is the entry moved by the costs of the round trip, so that leaving there
// comes out even. From an entry of 100 the default rate of 0.0004 on both sides gives 100.08, and
// one side alone gives 100.04. The two paddings do not add up: 3 ticks are 0.03 and the percentage
// is 0.01, and the larger is taken, giving 100.11. In the last case the slippage counts twice and
// the spread once, 0.20 + 0.02.
TEST(BacktesterEngine, BreakEvenPrice) {
  Fixture fx;
  const frame::Frame f = rows_frame({{D1, 100, 100, 100, 100}});
  struct Case {
    const char* cfg;
    double expected;
  } cases[] = {
      {R"({})", 100.08},
      {R"({"position_management":{"breakeven":{"cover_both_fees":false}}})", 100.04},
      {R"({"position_management":{"breakeven":{"padding_ticks":3,"padding_pct":0.0001}}})", 100.11},
      {R"({"transaction_costs":{"commission_rate":0,"defaults":{"slippage_pct":0.001,"spread_pct":0.0002}}})", 100.22},
  };
  for (const auto& c : cases) {
    auto e = fx.engine(Json::parse(c.cfg));
    EXPECT_NEAR(e->_breakeven_price(long_at(100, 98, 110), e->bar_at(f, 0)), c.expected, 1e-9) << c.cfg;
  }
  auto e = fx.engine(Json::object());
  // The helper builds a long, so the side is switched by hand, with the stop above and the target
  // below. The costs are then subtracted: 100 - 0.08 = 99.92.
  BacktestPosition s = long_at(100, 102, 90);
  s.side = "SELL";
  EXPECT_NEAR(e->_breakeven_price(s, e->bar_at(f, 0)), 99.92, 1e-9);
}

// When one row touches both levels, the fill model decides which came first. Under ohlc_path a
// rising row is read as open, low, high, close and a falling row as open, high, low, close, so a
// long is stopped on the rising row and reaches its target on the falling one. The optimistic and
// conservative models choose the target and the stop outright. An unknown name acts as
// conservative: on the falling row it gives the stop, where ohlc_path would give the target.
TEST(BacktesterEngine, IntrabarExitDecision) {
  Fixture fx;
  // A long with stop 99 and take-profit 102 on a row touching both.
  const frame::Frame rising = rows_frame({{D1, 100, 103, 98, 101}});
  const frame::Frame falling = rows_frame({{D1, 100, 103, 98, 99}});
  struct Case {
    const char* model;
    const frame::Frame* row;
    const char* reason;
  } cases[] = {
      {"ohlc_path", &rising, "Stop-Loss"},     {"ohlc_path", &falling, "Take-Profit"},
      {"optimistic", &rising, "Take-Profit"},  {"conservative", &rising, "Stop-Loss"},
      {"whatever", &falling, "Stop-Loss"},
  };
  for (const auto& c : cases) {
    Json cfg{{"backtest_settings", {{"intrabar_fill_model", c.model}}}};
    auto e = fx.engine(cfg);
    auto [px, reason] = e->_resolve_exit_fill(long_at(100, 99, 102), e->bar_at(*c.row, 0));
    // The reason is an optional, empty when nothing was hit, so it has to be checked before it is
    // read below.
    ASSERT_TRUE(reason) << c.model;
    EXPECT_EQ(*reason, c.reason) << c.model;
  }
  // A short takes its stop on a falling row under ohlc_path.
  {
    auto e = fx.engine(Json::object());
    BacktestPosition s = long_at(100, 102.5, 98.5);
    s.side = "SELL";
    EXPECT_EQ(*e->_resolve_exit_fill(s, e->bar_at(falling, 0)).second, "Stop-Loss");
    // A short has its stop above the entry, so the order turns round: the rising row goes to its
    // low first, and the target at 98.5 is met before the stop at 102.5.
    EXPECT_EQ(*e->_resolve_exit_fill(s, e->bar_at(rising, 0)).second, "Take-Profit");
  }
  // Gap: a long with stop 100 on a row opening at 98 exits from 98.
  {
    auto e = fx.engine(Json::object());
    const frame::Frame gap = rows_frame({{D1, 98, 99, 97, 98.5}});
    auto [px, reason] = e->_resolve_exit_fill(long_at(105, 100, 110), e->bar_at(gap, 0));
    // The stop level of 100 was not on offer when the row opened at 98; filling there would give
    // the long a better price than the market did.
    EXPECT_DOUBLE_EQ(*px, 98);
    EXPECT_EQ(*reason, "Stop-Loss");
  }
  // Stop fill with a legacy_fixed base of 0.001: 99.9, no spread.
  {
    Json cfg = Json::parse(R"({"transaction_costs":{"stop_slippage_pct":0.001,"defaults":{"spread_pct":0.0002}}})");
    auto e = fx.engine(cfg);
    const frame::Frame r = rows_frame({{D1, 101, 101.5, 99.5, 100.5}});
    // 100 x (1 - 0.001) = 99.9. Had the configured spread of 0.0002 been added, the fill would be
    // 99.88.
    EXPECT_NEAR(*e->_resolve_exit_fill(long_at(105, 100, 110), e->bar_at(r, 0)).first, 99.9, 1e-9);
  }
  // Take-profit kinds: LIMIT and TAKE_PROFIT_MARKET at the level; MARKET with slippage and spread.
  const frame::Frame up = rows_frame({{D1, 105, 111, 104, 110.5}});
  for (const char* kind : {"LIMIT", "TAKE_PROFIT_MARKET", "MARKET"}) {
    Json cfg = Json::parse(R"({"transaction_costs":{"defaults":{"slippage_pct":0.001,"spread_pct":0.0002}}})");
    cfg["tp_management"]["tp_order_type"] = kind;
    auto e = fx.engine(cfg);
    auto [px, reason] = e->_resolve_exit_fill(long_at(100, 95, 110), e->bar_at(up, 0));
    EXPECT_EQ(*reason, "Take-Profit");
    // A market exit pays slippage and spread together: 110 x (1 - 0.0012) = 109.868. The value is
    // not yet rounded to the tick here.
    EXPECT_NEAR(*px, std::string(kind) == "MARKET" ? 109.868 : 110.0, 1e-9) << kind;
  }
  // Neither level touched.
  auto e = fx.engine(Json::object());
  const frame::Frame inside = rows_frame({{D1, 100, 105, 99, 104}});
  // The low of 99 stays above the stop at 95 and the high of 105 below the target at 110, so no
  // reason comes back and the position lives on.
  EXPECT_FALSE(e->_resolve_exit_fill(long_at(100, 95, 110), e->bar_at(inside, 0)).second.has_value());
}

// The stop climbs by at most one step on a row, however far the row runs. The position risks 2
// (entry 100, stop 98): a high of 102, one risk in profit, moves the stop to break-even, 104 moves
// it to 102 and 106 to 104. Zero commission and cover_both_fees off make the break-even price
// exactly the entry.
TEST(BacktesterEngine, StopStepsOneStepPerRow) {
  Fixture fx;
  Json cfg = Json::parse(R"({"position_management":{"break_even_enabled":true,"trailing_stop_enabled":true,
      "breakeven":{"cover_both_fees":false}},"transaction_costs":{"commission_rate":0}})");
  // Rows reaching 102, 104 and 106: break-even, then 102, then 104.
  const frame::Frame f = rows_frame({{D1 + MIN, 101, 102, 100.5, 101.5},
                                     {D1 + 2 * MIN, 102.5, 104, 102.5, 103.5},
                                     {D1 + 3 * MIN, 104.5, 106, 104.5, 105.5}});
  auto e = fx.engine(cfg);
  e->read_loop_settings();
  e->open_positions.push_back(long_at(100, 98, 120));
  std::vector<double> stops;
  for (std::size_t i = 0; i < f.size(); ++i) {
    e->_manage_open_positions(e->bar_at(f, i), 0.0);
    // The position has to survive each row for the next stop to be read. The lows of 100.5, 102.5
    // and 104.5 lie just above the stops 100, 102 and 104 set on those same rows.
    ASSERT_EQ(e->open_positions.size(), 1u);
    stops.push_back(e->open_positions[0].sl_price);
  }
  EXPECT_EQ(stops, (std::vector<double>{100.0, 102.0, 104.0}));

  // Straight to 106 after the break-even step: only 102.
  auto g = fx.engine(cfg);
  g->read_loop_settings();
  g->open_positions.push_back(long_at(100, 98, 120));
  // The second row reaches 106, three risks in profit, which would justify 104, yet the stop gets
  // only the next step.
  const frame::Frame jump = rows_frame({{D1 + MIN, 101, 102, 100.5, 101.5}, {D1 + 2 * MIN, 102.5, 106, 102.5, 105.5}});
  for (std::size_t i = 0; i < jump.size(); ++i) g->_manage_open_positions(g->bar_at(jump, i), 0.0);
  EXPECT_DOUBLE_EQ(g->open_positions[0].sl_price, 102.0);

  // Trailing without break-even: the stop never moves.
  Json no_be = cfg;
  // Trailing starts from a stop already moved to break-even. With that step switched off, the same
  // three rows leave the stop at 98.
  no_be["position_management"]["break_even_enabled"] = false;
  auto t = fx.engine(no_be);
  t->read_loop_settings();
  t->open_positions.push_back(long_at(100, 98, 120));
  for (std::size_t i = 0; i < f.size(); ++i) t->_manage_open_positions(t->bar_at(f, i), 0.0);
  EXPECT_DOUBLE_EQ(t->open_positions[0].sl_price, 98.0);

  // A break-even row whose low is under the new stop exits at the moved stop.
  auto x = fx.engine(cfg);
  x->read_loop_settings();
  x->open_positions.push_back(long_at(100, 98, 120));
  // The low of 99.5 is well above the old stop at 98, so an exit here can only come from the stop
  // moved to 100 on this very row. The move is therefore made before the exit check.
  const frame::Frame dip = rows_frame({{D1 + MIN, 101, 102, 99.5, 101.5}});
  x->_manage_open_positions(x->bar_at(dip, 0), 0.0);
  ASSERT_TRUE(x->open_positions.empty());
  ASSERT_EQ(x->trades_history.size(), 1u);
  EXPECT_EQ(x->trades_history[0].exit_reason, "Stop-Loss");
  EXPECT_DOUBLE_EQ(x->trades_history[0].exit_price, 100.0);
}

// An expired position leaves at the row's close, whatever the row's high and low touched. The age
// is counted from the entry time to the row's own time, and reaching the limit is enough: 59
// minutes keeps the position, 60 closes it.
TEST(BacktesterEngine, TimeExitBeforeStopAndTarget) {
  Fixture fx;
  Json cfg = Json::parse(R"({"position_management":{"time_exit_enabled":true,"time_exit_minutes":60},
      "transaction_costs":{"commission_rate":0,"defaults":{"slippage_pct":0.001,"spread_pct":0.0002}}})");
  auto e = fx.engine(cfg);
  e->read_loop_settings();
  const int64_t ten = D1 + 10 * 60 * MIN;
  e->open_positions.push_back(long_at(100, 99, 101, ten));
  // 10:59 touches nothing; 11:00 would hit both levels, but the time exit comes first.
  const frame::Frame f = rows_frame({{ten + 59 * MIN, 100, 100.5, 99.5, 100}, {ten + 60 * MIN, 100, 102, 98, 100.5}});
  e->_manage_open_positions(e->bar_at(f, 0), 0.0);
  ASSERT_EQ(e->open_positions.size(), 1u);
  e->_manage_open_positions(e->bar_at(f, 1), 0.0);
  ASSERT_EQ(e->trades_history.size(), 1u);
  const BacktestTrade& t = e->trades_history[0];
  EXPECT_EQ(t.exit_reason, "Time-Exit");
  // The exit carries the time of the row that closed it, in the same ISO form as the entry time.
  EXPECT_EQ(t.exit_time, "2024-03-01T11:00:00+00:00");
  EXPECT_EQ(t.entry_time, "2024-03-01T10:00:00+00:00");
  EXPECT_DOUBLE_EQ(t.exit_price, 100.37);  // 100.5 x (1 - 0.0012) = 100.3794, floored for the exit side
  EXPECT_DOUBLE_EQ(t.duration_minutes, 60.0);
}

TEST(BacktesterEngine, ExitsReadTheMinuteNotTheEntryBar) {
  // A 5m long entered at minute 3 of its bar: the bar's low (from minute 1) is under the stop, the
  // minutes the position lives through are not.
  Fixture fx;
  // A 5m entry timeframe makes the engine work with the _m5 columns for entries, which is what
  // could tempt the exit check into reading them too.
  auto e = fx.engine(Json::parse(
      R"({"strategies_config":{"pivot_breakout":{"entry_logic":{"timeframe":"5m"}}}})"));
  e->read_loop_settings();
  frame::Frame f = rows_frame({{D1 + 3 * MIN, 100.2, 100.6, 100.1, 100.5}, {D1 + 4 * MIN, 100.5, 100.8, 100.3, 100.7}});
  // Both rows carry the running values of the same 5m bar. Its low of 98.5 is under the stop at
  // 99, while the minute lows are 100.1 and 100.3; reading the bar instead of the minute would
  // stop the position out on a price from before it was opened.
  f.set("open_m5", {99.8, 99.8}), f.set("high_m5", {100.6, 100.8}), f.set("low_m5", {98.5, 98.5}),
      f.set("close_m5", {100.5, 100.7});
  e->open_positions.push_back(long_at(100.2, 99.0, 103.0, D1 + 3 * MIN));
  for (std::size_t i = 0; i < f.size(); ++i) e->_manage_open_positions(e->bar_at(f, i), 0.0004);
  EXPECT_EQ(e->open_positions.size(), 1u);
  EXPECT_TRUE(e->trades_history.empty());
}

// A position left at the end is either turned into a trade with the reason End-Of-Test or kept
// open and valued at the last close. The two must not mix: after a forced close no open position
// is reported, and a marked one shows up in the snapshot.
TEST(BacktesterEngine, EndOfTestHandling) {
  Fixture fx;
  const frame::Frame f = rows_frame({{D1, 100, 101, 99, 101}});
  for (const char* mode : {"force_close", "mark_to_market"}) {
    Json cfg{{"backtest_settings", {{"end_of_test_position_handling", mode}}}};
    auto e = fx.engine(cfg);
    e->open_positions.push_back(long_at(100, 95, 110));
    e->_finalize_end_of_test(e->bar_at(f, 0), 0.0004);
    const BacktestResult r = e->get_results();
    if (std::string(mode) == "force_close") {
      EXPECT_TRUE(e->open_positions.empty());
      ASSERT_EQ(r.trades.size(), 1u);
      EXPECT_EQ(r.trades[0].exit_reason, "End-Of-Test");
      EXPECT_EQ(r.open_positions_end, 0);
    } else {
      EXPECT_EQ(r.open_positions_end, 1);
      // One unit from 100 to 101 gains 1.0, less 0.0004 on the entry (0.04) and 0.0004 on a
      // supposed exit at 101 (0.0404), so 0.9196 is left.
      EXPECT_NEAR(r.unrealized_pnl_usd_end, 1.0 - 0.04 - 0.0404, 1e-9);
      // The total and the closing equity both include the open result, though no trade was closed.
      EXPECT_NEAR(r.total_pnl_usd, r.realized_pnl_usd + r.unrealized_pnl_usd_end, 1e-9);
      EXPECT_NEAR(r.equity_end_usd, 1000 + r.unrealized_pnl_usd_end, 1e-9);
      EXPECT_EQ(r.open_positions_snapshot_end[0].entry_time, "2024-03-01T00:00:00+00:00");
    }
  }
}

// Shows which progress reports get through to the callback. A repeated combination is dropped, and
// so is mere growth within 0.4 s; a new percent, reaching the total, or force passes at once. A
// callback that throws must not stop the engine.
TEST(BacktesterEngine, ProgressThrottle) {
  Fixture fx;
  std::vector<SymbolProgress> seen;
  int fail_next = 0;
  // The lambda holds seen and fail_next by reference, so both have to outlive the engine. While
  // fail_next is above zero a call throws before it records anything.
  BacktesterEngine::ProgressCallback cb = [&](SymbolProgress p) -> boost::asio::awaitable<void> {
    if (fail_next > 0) {
      --fail_next;
      throw std::runtime_error("down");
    }
    seen.push_back(p);
    co_return;
  };
  // Lowers the level so that debug lines reach log_text too, where the callback failure is looked
  // for at the end.
  fx.log->set_level(spdlog::level::debug);
  auto e = fx.engine(Json::object(), cb);
  boost::asio::io_context ioc;
  auto emit = [&](int pct, long long cur, long long tot, bool force = false) {
    // The stage and the unit are passed padded and in mixed case on purpose; the assertions below
    // expect them trimmed and in lower case.
    qb::testing::run(ioc, e->_emit_progress(" Backtester_Running ", pct, cur, tot, " BARS ", force));
  };
  emit(80, 10, 15);
  emit(80, 10, 15);   // same combination
  emit(80, 12, 15);   // within 0.4 s, growing
  emit(80, 15, 15);   // reaches the total
  emit(80, 15, 15, true);
  // The clock moves only when told to. Half a second is past the 0.4 s limit, so plain growth at
  // an unchanged percent goes out again.
  fx.clock.advance(std::chrono::milliseconds(500));
  emit(80, 16, 20);
  // Makes the next call throw. Percent 81 is new, so the attempt is made though the clock has not
  // moved; if a failed attempt were remembered, the repeat after it would be dropped as the same
  // combination.
  fail_next = 1;
  emit(81, 17, 20);  // fails: nothing remembered
  emit(81, 17, 20);  // tried again
  std::vector<long long> cur;
  for (const auto& p : seen) cur.push_back(*p.detail_current);
  // In order: the first report, 15 on reaching the total, 15 again by force, 16 after the pause,
  // and 17 from the repeat.
  EXPECT_EQ(cur, (std::vector<long long>{10, 15, 15, 16, 17}));
  EXPECT_EQ(seen[0].symbol, "BTCUSDT");
  EXPECT_EQ(seen[0].detail, "backtester_running");
  EXPECT_EQ(*seen[0].detail_unit, "bars");
  EXPECT_NE(fx.log_text.str().find("[BT][ENGINE_PROGRESS] callback failed"), std::string::npos);
}

namespace {

// The planted breakout: the wave fills the warm-up day, the jump comes 30 minutes into the window.
constexpr std::size_t JUMP = 1440 + 30;

// What the loop tests compare between runs: the engine's result and the strategy's own counters,
// copied out because the engine is gone when the helper returns.
struct LoopRun {
  BacktestResult result;
  long long signals_total = 0;
  long long checks = 0;  // signals and skips the strategy counted
};

// Places the frame in the fixture's data handler, where run_backtest looks for it, runs the
// coroutine to its end and then reads the strategy's counters. Each call builds a new engine, so
// nothing but the fixture carries over between runs.
LoopRun run_planted(Fixture& fx, const Json& cfg, const frame::Frame& m1,
                    BacktesterEngine::ProgressCallback cb = nullptr) {
  fx.dh->symbol_data_m1["BTCUSDT"] = m1;
  auto e = fx.engine(cfg, std::move(cb));
  boost::asio::io_context ioc;
  LoopRun out;
  out.result = qb::testing::run(ioc, e->run_backtest());
  // Read only after the run, when the counters cover all rows walked.
  const StrategyDiagnostics d = e->strategy->get_runtime_diagnostics();
  out.signals_total = d.signals_total;
  out.checks = d.signals_total + d.skip_total;
  return out;
}

}  // namespace

// Runs the whole path from stored minutes over the strategy's signal to an open position. The
// series has 120 rows from the jump on, and the price stays between stop and target until the end,
// so exactly one entry is expected and it is still open.
TEST(BacktesterEngineLoop, PlantedBreakoutTradesThroughTheLiveObjects) {
  Fixture fx;
  const LoopRun r = run_planted(fx, strategy_config(), planted(JUMP + 120, JUMP));
  ASSERT_EQ(r.result.trades.size() + r.result.open_positions_snapshot_end.size(), 1u);
  ASSERT_EQ(r.result.open_positions_snapshot_end.size(), 1u);
  const OpenPositionSnapshot& p = r.result.open_positions_snapshot_end[0];
  EXPECT_EQ(p.side, "BUY");
  // Signal on the jump minute, fill at the next minute's open; stop and target keep their
  // distances from the signal price (101.13).
  EXPECT_EQ(p.entry_time, frame::format_utc(D0 + static_cast<int64_t>(JUMP + 1) * MIN).replace(10, 1, "T"));
  // The fill is 0.01 below the signal price, so the levels have to move with it to keep their
  // distances.
  EXPECT_DOUBLE_EQ(p.entry_price, 101.12);
  EXPECT_GT(p.tp_price, p.entry_price);
  EXPECT_LT(p.sl_price, 101.115);  // the flat minutes never reach it
  // The target lies twice as far from the entry as the stop. Both levels are rounded to the 0.01
  // tick, so the difference may be about one tick.
  EXPECT_NEAR(p.tp_price - p.entry_price, 2 * (p.entry_price - p.sl_price), 0.011);
  EXPECT_EQ(r.result.max_concurrent_positions, 1);
  EXPECT_NE(fx.log_text.str().find("ОТКРЫТА ПОЗИЦИЯ BUY"), std::string::npos);
  EXPECT_NE(fx.log_text.str().find("Бэктест для BTCUSDT завершён."), std::string::npos);
}

TEST(BacktesterEngineLoop, StrategySeesTheWarmUpHistory) {
  // A breakout four minutes into the window through the top the warm-up day formed; the same
  // minutes without the warm-up day give the strategy no level to break.
  Fixture fx;
  // The jump sits at row 1444, minute 00:04 of the window, which makes 00:05 the entry minute
  // searched for below.
  const frame::Frame all = planted(1440 + 120, 1440 + 4);
  const LoopRun with = run_planted(fx, strategy_config(), all);
  // Cuts off the first 1440 rows, the warm-up day; the window's own minutes stay the same.
  const frame::Frame window_only = all.slice(1440, all.size());
  // A fixture of its own keeps the second run's stored frame and log apart from the first.
  Fixture fy;
  const LoopRun without = run_planted(fy, strategy_config(), window_only);
  // Looks at open positions and closed trades together, as an entry may have been closed by the
  // end. It counts only buys at that exact minute, so other entries do not disturb the result.
  auto bought_at_jump = [](const LoopRun& r) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& p : r.result.open_positions_snapshot_end) entries.emplace_back(p.side, p.entry_time);
    for (const auto& t : r.result.trades) entries.emplace_back(t.side, t.entry_time);
    return std::count(entries.begin(), entries.end(), std::make_pair(std::string("BUY"),
                                                                     std::string("2024-03-01T00:05:00+00:00")));
  };
  EXPECT_EQ(bought_at_jump(with), 1);
  EXPECT_EQ(bought_at_jump(without), 0);
}

TEST(BacktesterEngineLoop, LimitsRefuseTheEntryNotTheSignalCheck) {
  // While the position is open, one order per coin (or the busy gate) refuses entries, but the
  // strategy is still asked on every row, as the live hook asks on every closed minute.
  const frame::Frame m1 = planted(JUMP + 240, JUMP);
  Json base = strategy_config();
  // Two copies of the same configuration, each with one limit added, so that any difference from
  // the free run comes from that limit.
  Json one = base, gate = base;
  one["max_orders_per_coin"] = 1;
  gate["backtest_settings"]["mirror_live_symbol_busy_gate"] = true;
  Fixture a, b, c;
  const LoopRun free_run = run_planted(a, base, m1);
  const LoopRun limited = run_planted(b, one, m1);
  const LoopRun gated = run_planted(c, gate, m1);
  // Without at least one signal, the equalities below would hold for runs in which nothing
  // happened.
  EXPECT_GT(free_run.signals_total, 0);
  // The window has 30 + 240 = 270 rows. More than 200 checks shows that the strategy goes on being
  // asked long after the first position is open.
  EXPECT_GT(free_run.checks, 200);
  EXPECT_EQ(limited.checks, free_run.checks);
  EXPECT_EQ(gated.checks, free_run.checks);
  EXPECT_EQ(limited.signals_total, free_run.signals_total);
  EXPECT_EQ(gated.signals_total, free_run.signals_total);
  EXPECT_EQ(limited.result.max_concurrent_positions, 1);
  EXPECT_EQ(gated.result.max_concurrent_positions, 1);
}

TEST(BacktesterEngineLoop, ProgressPercents) {
  // 1001 window rows with next-open entries: total 1000.
  Fixture fx;
  std::vector<SymbolProgress> seen;
  BacktesterEngine::ProgressCallback cb = [&](SymbolProgress p) -> boost::asio::awaitable<void> {
    seen.push_back(std::move(p));
    co_return;
  };
  // The jump index lies far beyond the last row, so no breakout is planted and the loop walks the
  // window undisturbed. With entries at the next open, the last row can open nothing, hence 1000
  // steps for 1001 rows.
  frame::Frame m1 = planted(1440 + 1001, 100000);
  run_planted(fx, strategy_config(), m1, cb);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().symbol_progress, 80);
  EXPECT_EQ(*seen.front().detail_current, 0);
  EXPECT_EQ(*seen.front().detail_total, 1000);
  // The manual clock stands still, so each new percent is one emit; halfway through it is 87.
  int last = 0, at_half = 0;
  for (const auto& p : seen) {
    EXPECT_LE(p.symbol_progress, 94);
    EXPECT_GE(p.symbol_progress, last);
    last = p.symbol_progress;
    // Keeps the last percent reported up to step 500. The figures fit a climb from 80 to 94 over
    // the whole run: half of 14 is 7, so 87.
    if (*p.detail_current <= 500) at_half = p.symbol_progress;
  }
  EXPECT_EQ(at_half, 87);
  // The last report need not be 94, as that value belongs to the full total of 1000.
  EXPECT_GE(last, 93);
}

// Each block gives run_backtest or run_backtest_on a different kind of poor input. A run that
// cannot start still returns a result, with the starting capital as closing equity, and says why
// in the log.
TEST(BacktesterEngineLoop, EarlyReturnsAndPlainColumns) {
  Fixture fx;
  boost::asio::io_context ioc;
  {
    // No frame was stored for the symbol, so the run ends before the loop.
    auto e = fx.engine(strategy_config());
    const BacktestResult r = qb::testing::run(ioc, e->run_backtest());
    EXPECT_EQ(r.trades.size(), 0u);
    EXPECT_DOUBLE_EQ(r.equity_end_usd, 1000);
    EXPECT_NE(fx.log_text.str().find("[BTCUSDT] Нет данных для бэктеста."), std::string::npos);
    // The recent-equity fields are left out when there are no trades, while the mode counts stay
    // as an empty mapping, so readers find that key in either case.
    EXPECT_FALSE(r.to_json().contains("equity_recent_coeff"));
    EXPECT_EQ(r.to_json()["tp_mode_dist"], Json::object());
  }
  {
    // The only row is from 2024 and the window from 2025, so data exists but trimming by date
    // leaves nothing.
    auto e = fx.engine(strategy_config(), nullptr, "2025-01-01", "2025-01-02");
    const frame::Frame f = rows_frame({{D1, 100, 101, 99, 100}});
    qb::testing::run(ioc, e->run_backtest_on(f));
    EXPECT_NE(fx.log_text.str().find("[BTCUSDT] После обрезки по датам данных нет."), std::string::npos);
  }
  {
    frame::Frame f(std::vector<int64_t>{D1, D1 + MIN});
    // Only a column of another timeframe is present, and no plain column either, so the message
    // lists all four that the 1m run looked for.
    f.set("open_m5", {1, 1});
    auto e = fx.engine(strategy_config());
    qb::testing::run(ioc, e->run_backtest_on(f));
    EXPECT_NE(fx.log_text.str().find("[BTCUSDT] Для ТФ '1m' нет колонок: ['high_m1', 'low_m1', 'open_m1', 'close_m1']"),
              std::string::npos);
  }
  {
    // Plain columns only: the run goes on them; a one-row window walks nothing and ends the test there.
    frame::Frame f(std::vector<int64_t>{D1});
    f.set("open", {100}), f.set("high", {101}), f.set("low", {99}), f.set("close", {100});
    auto e = fx.engine(strategy_config());
    const BacktestResult r = qb::testing::run(ioc, e->run_backtest_on(f));
    EXPECT_DOUBLE_EQ(r.equity_end_usd, 1000);
    EXPECT_NE(fx.log_text.str().find("Бэктест для BTCUSDT завершён."), std::string::npos);
  }
}

// Twelve results get a zone by their coefficient, while lists of five stay in warmup whatever it
// is: a sum of 0 gives 0.5 there and a sum of -1 gives 0. The order counts as well as the values,
// as the hot case and the edge case below use the same twelve numbers in opposite order.
TEST(BacktestResult, EquityRecentCoefficient) {
  struct Case {
    std::vector<double> pnls;
    double coeff;
    const char* zone;
  } cases[] = {
      {std::vector<double>(12, 1.0), 1.0 / 3.0, "warm"},
      {{-1, -1, -1, -1, -1, -1, 3, 3, 3, 3, 3, 3}, 0.6, "hot"},
      {std::vector<double>(12, -1.0), 0.0, "cold"},
      {{1, -1, 0, 0, 0}, 0.5, "warmup"},
      {{1, -1, -1, 0, 0}, 0.0, "warmup"},
  };
  for (const auto& c : cases) {
    const EquityRecent er = equity_recent_coefficient(c.pnls, Json::object());
    EXPECT_NEAR(er.coeff, c.coeff, 1e-6);
    EXPECT_EQ(er.zone, c.zone);
  }
  const EquityRecent edge = equity_recent_coefficient({3, 3, 3, 3, 3, 3, -1, -1, -1, -1, -1, -1}, Json::object());
  // The coefficient is pinned from both sides because it lies a hair below 0.3, where the zone is
  // still neutral; the first case, at one third, is already warm.
  EXPECT_LT(edge.coeff, 0.3);
  EXPECT_GT(edge.coeff, 0.2999);
  EXPECT_EQ(edge.zone, "neutral");
}

// Turns the free-text reasons on a trade into short tags and checks the totals built from the
// trades. A tag is the leading name, trimmed and in upper case, and an empty text counts as RR.
TEST(BacktestResult, TagsCountsAndParameters) {
  EXPECT_EQ(tp_mode_tag("MLT(p=0.550, rr>=2.19)→RR(sanity)"), "MLT");
  // The mode stays MLT, yet the second tag records that the target fell back to the ratio, as the
  // arrow to RR in the text shows. Without that arrow, and with an RR_used above the minimum, the
  // next line gives PROBA.
  EXPECT_EQ(mlt_used_tag("MLT(p=0.550, rr>=2.19)→RR(sanity)", "RR_min=2.00"), "RR_FALLBACK");
  EXPECT_EQ(mlt_used_tag("MLT(p=0.550, rr>=2.19)", "RR_min=2.00; RR_used=2.19"), "PROBA");
  EXPECT_EQ(tp_mode_tag(""), "RR");
  EXPECT_EQ(tp_mode_tag(" atrx(rr=2.40)"), "ATRX");
  EXPECT_EQ(tp_mode_tag("HYB(level rr=2.50)|net>1.88"), "HYB");

  Fixture fx;
  Json cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{"entry_logic":{"timeframe":"5m"},
      "level_finding":{"timeframe":"1h"}}},"filters_enabled":{"ml_signal_filter":true},
      "training_quality_gates":{"default":{"a":1,"b":1},"5m":{"b":2}}})");
  auto e = fx.engine(cfg);
  // Trades are put straight into the history, without a run, with only the fields that the totals
  // read.
  for (double pnl : {2.0, 0.0, -1.0}) {
    BacktestTrade t;
    t.side = pnl > 0 ? "BUY" : "SELL";
    t.pnl_usd = pnl;
    t.exit_reason = pnl > 0 ? "Take-Profit" : "Stop-Loss";
    t.tp_mode_used = "RR(2.00)";
    e->trades_history.push_back(t);
  }
  const BacktestResult r = e->get_results();
  EXPECT_EQ(r.winning_trades, 1);
  EXPECT_EQ(r.losing_trades, 2);  // a trade at exactly 0 loses
  EXPECT_NEAR(r.win_rate_pct, 100.0 / 3.0, 1e-9);
  // Gains of 2 over losses of 1. The trade at 0 counts as a loss but adds nothing to either sum.
  EXPECT_DOUBLE_EQ(r.profit_factor, 2.0);
  EXPECT_EQ(r.long_trades_count, 1);
  EXPECT_EQ(r.short_trades_count, 2);
  const Json j = r.to_json();
  // The dumped text also fixes the order: reasons stand as they were first seen, Take-Profit
  // first, not by the alphabet.
  EXPECT_EQ(j["exit_reasons_count"].dump(), R"({"Take-Profit":1,"Stop-Loss":2})");
  EXPECT_EQ(j["tp_mode_dist"].dump(), R"({"RR":3})");
  EXPECT_EQ(j["parameters"]["entry_tf"], "5m");
  EXPECT_EQ(j["parameters"]["level_tf"], "1h");
  // The default gates are laid down first and those of the run's timeframe over them, so a stays 1
  // and b becomes 2.
  EXPECT_EQ(j["parameters"]["training_quality_gates"].dump(), R"({"a":1,"b":2})");
  EXPECT_EQ(j["parameters"]["ml"]["enabled"], true);
  // The filter is on but no threshold was configured, and that is reported as null rather than as
  // a made-up number.
  EXPECT_TRUE(j["parameters"]["ml"]["threshold"].is_null());
  EXPECT_EQ(j["trades"], j["trades_history"]);
  // Three trades are enough for the recent-equity fields to appear, but not to leave the warmup
  // zone.
  EXPECT_EQ(j["equity_recent_zone"], "warmup");
  EXPECT_DOUBLE_EQ(j["equity_optima"].get<double>(), 0.5);
}

// The entry's caps read the exchange's filters and the account: a backtest takes none of them, and
// its sizing leaves the plan's quantity as it is (its own margin check follows).
TEST(BacktesterEngine, TakesNoneOfTheEntryCaps) {
  Fixture fx;
  auto e = fx.engine(Json::object());
  const TradePlanner::SizingCaps& c = e->order_manager->planner().sizing_caps();
  EXPECT_FALSE(c.risk || c.max_qty || c.bracket || c.margin || c.min_notional || c.min_qty);
  EntrySizing in;
  in.symbol = "BTCUSDT";
  in.quantity = 1.23456;
  in.entry = 100.0;
  in.sl_price = 99.99;
  in.risk_usd = 0.01;  // the risk cap would cut it to nothing
  in.step = 0.01;
  boost::asio::io_context ioc;
  const SizedEntry s = qb::testing::run(ioc, e->order_manager->planner().size_entry(in));
  // The quantity comes back unchanged to the last digit. It is not cut to the step of 0.01 either,
  // which would have given 1.23.
  EXPECT_FALSE(s.refused);
  EXPECT_DOUBLE_EQ(s.quantity, 1.23456);
}

// Checks that a backtest can size a position by the price its stop is expected to fill at instead
// of the trigger. The distance to the modeled fill is 1.99 against 1.00 to the trigger, so the
// same risk buys about half the quantity. Commission is zero to keep the distance the only cost.
TEST(BacktesterEngine, ModeledStopFillSizingBasis) {
  // Risk 10 on a long at 100 with its stop at 99; the model fills stops 1 % through: 98.01.
  Fixture fx;
  const frame::Frame row = rows_frame({{D1, 100, 100.5, 99.5, 100}});
  struct Case {
    const char* basis;
    bool backtest;
    double qty;
    const char* logged_basis;
  } cases[] = {
      {"modeled_stop_fill", true, 5.025, "risk_basis=modeled_stop_fill"},  // 10 / 1.99, floored
      {"trigger_sl", true, 10.0, "risk_basis=trigger_sl"},
      {"modeled_stop_fill", false, 10.0, "risk_basis=modeled_stop_fill"},  // live sizing stays on the trigger
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(R"({"transaction_costs":{"commission_rate":0,
        "stop_fill_model":{"mode":"fixed","base_stop_slippage_pct":0.01}},
        "report_meta":{"bt_effective_context":{"risk_amount_used_for_qty":10}}})");
    cfg["report_meta"]["bt_effective_context"]["risk_sizing_basis"] = c.basis;
    auto e = fx.engine(cfg);
    // Clears the log so that the searches below cannot match a line from the case before.
    fx.log_text.str("");
    Json sig{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"price", 100.0}, {"stop_loss_price", 99.0}};
    boost::asio::io_context ioc;
    auto p = qb::testing::run(ioc, e->order_manager->_calculate_trade_parameters(nullptr, sig, &row, c.backtest)).plan;
    ASSERT_TRUE(p) << c.basis;
    EXPECT_DOUBLE_EQ(p->quantity, c.qty) << c.basis << " " << c.backtest;
    const std::string log = fx.log_text.str();
    EXPECT_NE(log.find(c.logged_basis), std::string::npos) << log;
    // The modeled fill is logged whichever basis sized the position, so the expected text is the
    // same for all three cases.
    EXPECT_NE(log.find("stop_fill=98.010000"), std::string::npos) << log;
    EXPECT_NE(log.find("stop_model=fixed"), std::string::npos) << log;
  }
  // Without the model installed a backtest falls back to the trigger basis, with the error line.
  Json cfg = Json::parse(R"({"report_meta":{"bt_effective_context":{"risk_amount_used_for_qty":10,
      "risk_sizing_basis":"modeled_stop_fill"}},"transaction_costs":{"commission_rate":0}})");
  auto e = fx.engine(cfg);
  // Takes the model away from the finished engine, while the configuration still asks for the
  // modeled basis.
  e->order_manager->set_stop_fill_sizing({});
  fx.log_text.str("");
  Json sig{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"price", 100.0}, {"stop_loss_price", 99.0}};
  boost::asio::io_context ioc;
  auto p = qb::testing::run(ioc, e->order_manager->_calculate_trade_parameters(nullptr, sig, &row, true)).plan;
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->quantity, 10.0);
  EXPECT_NE(fx.log_text.str().find("[BTCUSDT] BT modeled_stop_fill qty sizing failed, fallback to trigger_sl basis."),
            std::string::npos);
  // The suffix matters: risk_basis=trigger_sl alone is the start of this text and is also what a
  // plain trigger run logs.
  EXPECT_NE(fx.log_text.str().find("risk_basis=trigger_sl_fallback"), std::string::npos);
}

// A backtest keeps the guard its mode chose: a guard the live bot installs later is not taken.
TEST(BacktesterEngine, GuardInstalledLaterIsNotTaken) {
  Fixture fx;
  auto e = fx.engine(Json::object());
  // Checked before the guard is installed too, so the second check compares against a known
  // starting point.
  EXPECT_EQ(e->order_manager->planner()._gpt_guard(), nullptr);
  // The guard is given the address of this object, so it is static and stays valid while the guard
  // is installed.
  static const Json guard_config = Json::object();
  install_gpt_guard(std::make_unique<GPTGuard>(&guard_config));
  EXPECT_EQ(e->order_manager->planner()._gpt_guard(), nullptr);
  // The guard belongs to the whole process; leaving it in place would carry it into later tests.
  reset_gpt_guard_for_tests();
}
