// The live candle hook of the pivot-breakout strategy, its cooldown and runtime diagnostics.
#include "signals/pivot_breakout_strategy.hpp"

#include "fakes/loop_runner.hpp"

#include "market/data_handler.hpp"
#include "platform/base/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qb::Json;
using qb::PivotBreakoutStrategy;
using qb::frame::MINUTE_MS;
using namespace std::chrono;

namespace {

constexpr int64_t kLiveT0 = 1'740'823'200'000;  // 2025-03-01T10:00:00Z

// Prices of one minute candle as numbers; kline() turns them into the text form used in the stream
// messages.
struct Candle {
  double o, h, l, c;
};

// One closed minute candle. T is the last millisecond of the minute, so a candle opening at
// 10:00:00.000 closes at 10:00:59.999 and the next one opens a millisecond later. Prices and
// volume are text, while the times and the trade count n stay numbers.
Json kline(int64_t open_ms, const Candle& k) {
  auto txt = [](double v) { return fmt::format("{}", v); };
  return Json{{"t", open_ms}, {"T", open_ms + MINUTE_MS - 1}, {"o", txt(k.o)}, {"h", txt(k.h)}, {"l", txt(k.l)},
              {"c", txt(k.c)}, {"v", "10"}, {"n", 3}, {"x", true}};
}

// A 1m strategy on a candle store of one symbol, with a recording entry routine.
struct Live {
  explicit Live(Json extra = Json::object()) {
    // Process id and test name keep parallel runs apart. Several Live objects made in turn by one
    // test share the path, which works because each destructor removes the directory before the
    // next one starts.
    dir = fs::temp_directory_path() / ("qb_live_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Json& b = cfg["strategies_config"]["pivot_breakout"]["1m"];
    // Without the retest a signal can come from the breakout close itself, and a zero breakout
    // epsilon lets a close slightly past the level count.
    b["entry_logic"] = {{"timeframe", "1m"}, {"confirm_on_retest", false}, {"breakout_epsilon_pct", 0},
                        {"retest_epsilon_pct", 0.0005}};
    b["level_finding"]["timeframe"] = "5m";
    cfg["strategies_config"]["pivot_breakout"]["active_tf"] = "1m";
    cfg["symbol_info"]["ABCUSDT"] = {{"tickSize", "0.01"}, {"pricePrecision", 2}};
    // The overrides go in last, before the store and the strategy are built from cfg, so both
    // start with them. As a merge patch, an object in extra is merged key by key and any other
    // value replaces what was there.
    cfg.merge_patch(extra);
    dh.emplace(cfg, nullptr, clock, dir / "cache");
    s.emplace(cfg, nullptr, false, nullptr, nullptr, &clock);
    // The strategy holds a bare pointer into dh, so dh has to outlive its use by s; the destructor
    // therefore resets s first.
    s->data_handler = &*dh;
    s->client_provider = []() -> asio::awaitable<std::shared_ptr<qb::FuturesClient>> { co_return nullptr; };
    s->order_manager = [this](std::shared_ptr<qb::FuturesClient>, qb::SignalRecord sig,
                              std::shared_ptr<const qb::frame::Frame> slice) -> asio::awaitable<void> {
      calls.push_back(sig.symbol);
      slice_rows = slice->size();
      asio::steady_timer t(co_await asio::this_coro::executor);
      // A held entry waits on a timer instead of blocking, so the single loop stays free and a
      // test can push another batch while this entry is still open.
      while (hold) {
        t.expires_after(milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      // Looked at after the hold ends, so a test can decide on failure while the entry is already
      // waiting.
      if (fail) throw std::runtime_error("entry failed");
    };
  }
  ~Live() {
    s.reset();
    dh.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // `n` flat minutes from kLiveT0, then `last` when given.
  void candles(int n, std::optional<Candle> last = std::nullopt) {
    std::vector<Json> ks;
    for (int i = 0; i < n; ++i) ks.push_back(kline(kLiveT0 + i * MINUTE_MS, {99.8, 99.95, 99.7, 99.9}));
    if (last) ks.push_back(kline(kLiveT0 + n * MINUTE_MS, *last));
    dh->on_kline_batch("ABCUSDT", ks);
    last_open = kLiveT0 + static_cast<int64_t>(ks.size() - 1) * MINUTE_MS;
  }
  // Puts levels in the cache under 5m, the level timeframe set in the constructor. The flat closes
  // at 99.9 lie between support 95 and resistance 100.
  void seed_levels() {
    auto lvl = [](double p) {
      qb::LevelRecord r;
      r.price = p;
      return r;
    };
    qb::LevelLists l;
    l.resistance = {lvl(100.0), lvl(105.0)};
    l.support = {lvl(95.0)};
    s->_commit_levels_to_cache("ABCUSDT", "5m", l);
  }
  // The hook on one item closing `lag_s` seconds before the clock's time.
  void batch(double lag_s, std::optional<int64_t> close_ms = std::nullopt) {
    const int64_t close = close_ms.value_or(last_open + MINUTE_MS - 1);
    clock.set_now(system_clock::time_point(milliseconds(close + static_cast<int64_t>(lag_s * 1000))));
    std::vector<Json> items;
    items.push_back(Json{{"k", {{"T", close}}}});
    qb::testing::run(ioc, s->on_kline_batch("ABCUSDT", std::move(items)));
  }
  // Looks the reason up without inserting it, so asking for an absent one gives 0 and leaves the
  // map as it was.
  long long reason(const std::string& r) const {
    auto it = s->_runtime_skip_reasons.find(r);
    return it == s->_runtime_skip_reasons.end() ? 0 : it->second;
  }

  fs::path dir;
  Json cfg = Json::object();
  // Shared by the store and the strategy; time stands still until a test sets it.
  qb::ManualClock clock{system_clock::time_point(milliseconds(kLiveT0))};
  asio::io_context ioc;
  // Optional, so that both are built after cfg is complete and can be torn down in a chosen order.
  std::optional<qb::DataHandler> dh;
  std::optional<PivotBreakoutStrategy> s;
  int64_t last_open = kLiveT0;
  std::vector<std::string> calls;
  std::size_t slice_rows = 0;
  bool hold = false, fail = false;
};

TEST(LiveHook, BatchGatesInOrder) {
  Live l;
  l.candles(49);
  // Without an entry routine nothing is looked at.
  auto place = std::move(l.s->order_manager);
  l.s->order_manager = nullptr;
  l.batch(1);
  EXPECT_EQ(l.s->_runtime_skip_total, 0);
  l.s->order_manager = std::move(place);

  l.batch(25, kLiveT0);  // default limit 20 s
  EXPECT_EQ(l.reason("queue_lag_25s_drop"), 1);
  l.batch(25, kLiveT0);  // the same close time again: not looked at
  EXPECT_EQ(l.s->_runtime_skip_total, 1);

  // This is the same close time as in the batch without an entry routine. That it is counted now
  // shows the earlier pass did not mark the close as seen.
  l.batch(1);  // 49 rows
  EXPECT_EQ(l.reason("history_not_ready"), 1);
  EXPECT_EQ(l.s->entry_tf, "1m");

  l.candles(50);
  l.batch(1, l.last_open + MINUTE_MS - 1 + 1);  // 50 rows: the check goes on (levels built, no breakout)
  EXPECT_EQ(l.reason("no_levels"), 1);
  EXPECT_EQ(l.reason("history_not_ready"), 1);
  EXPECT_EQ(l.s->_runtime_signals_total, 0);
}

TEST(LiveHook, LagLimitFromTheStrategysConfiguration) {
  struct Case {
    Json ws;
    double lag;
    bool dropped;
  };
  const std::vector<Case> cases = {{Json::object(), 20.5, true},
                                   {{{"max_processing_lag_sec", 0}}, 21, true},
                                   {{{"max_processing_lag_sec", "30"}}, 25, false},
                                   {{{"max_processing_lag_sec", 90}}, 89, false},
                                   {"not a mapping", 25, true}};
  // Ten candles are too few for the history check, so each case ends in one of two counters: the
  // lag drop, or history_not_ready once the lag gate is passed. The reason carries whole seconds,
  // so 20.5 is looked up as queue_lag_20s_drop. The text "30" works as a limit, since a lag of 25
  // passes.
  for (const Case& c : cases) {
    Live l(Json{{"websocket_settings", c.ws}});
    l.candles(10);
    l.batch(c.lag);
    EXPECT_EQ(l.reason(fmt::format("queue_lag_{}s_drop", static_cast<long long>(c.lag))), c.dropped ? 1 : 0)
        << c.ws.dump();
    EXPECT_EQ(l.reason("history_not_ready"), c.dropped ? 0 : 1) << c.ws.dump();
  }
}

TEST(LiveHook, SignalStartsOneEntryTaskPerSymbol) {
  Live l;
  l.seed_levels();
  l.candles(59, Candle{99.9, 100.25, 99.85, 100.04});  // the last minute breaks 100
  // Has to follow candles(), which sets last_open.
  l.s->_last_level_bar_ts["ABCUSDT"] = l.last_open;       // the seeded levels are current
  l.hold = true;
  l.batch(2);
  ASSERT_EQ(l.s->_runtime_signals_total, 1) << l.s->get_runtime_diagnostics().to_json().dump();
  EXPECT_EQ(l.s->_runtime_last_signal_symbol, "ABCUSDT");
  // The symbol is marked as soon as the hook returns, whether or not the entry routine has begun;
  // the loop below pumps until it has.
  ASSERT_TRUE(l.s->_placing_symbols.count("ABCUSDT"));
  while (l.calls.empty()) qb::testing::pump(l.ioc);  // the entry task runs on the loop
  EXPECT_EQ(l.slice_rows, 60u);
  EXPECT_TRUE(l.s->_placing_symbols.count("ABCUSDT"));

  // A second signal while the entry runs is counted and dropped.
  l.s->_active_setups.clear();
  l.s->_cooldown_until.clear();
  l.s->_last_breakout_bar.clear();
  l.batch(2, l.last_open + MINUTE_MS);
  EXPECT_EQ(l.s->_runtime_signals_total, 2);
  l.hold = false;
  // Nothing runs on the loop between these two assignments, so the waiting routine sees both at
  // once and throws.
  l.fail = true;  // a failing entry frees the symbol too
  while (l.s->_placing_symbols.count("ABCUSDT")) qb::testing::pump(l.ioc);
  EXPECT_EQ(l.calls.size(), 1u);
}

TEST(LiveHook, Cooldown) {
  Live l;
  const double ten = kLiveT0 / 1000.0;
  // Three 5m bars are 900 seconds: still blocked at 899, free at exactly 900.
  l.s->_set_cooldown("ABCUSDT", Json(3), "5m", std::optional<double>(ten));
  auto ok_at = [&](double t) {
    l.clock.set_now(system_clock::time_point(milliseconds(static_cast<int64_t>(t * 1000))));
    return l.s->_cooldown_ok("ABCUSDT");
  };
  EXPECT_FALSE(ok_at(ten + 14 * 60 + 59));
  EXPECT_TRUE(ok_at(ten + 15 * 60));
  // None of these starts a cooldown; 0.5 is cut to 0 bars and the text "3" is not taken as a
  // number. The start lies an hour ahead, so a cooldown set by mistake would still block at the
  // time checked.
  for (const Json& bars : {Json(0), Json(-2), Json("3"), Json(0.5)}) {
    l.s->_set_cooldown("ABCUSDT", bars, "5m", std::optional<double>(ten + 3600));
    EXPECT_TRUE(ok_at(ten + 15 * 60)) << bars.dump();
  }
  // The clock still stands at ten + 900 from the last check. Two 1m bars end 120 seconds later,
  // where three would take 180.
  l.s->_set_cooldown("ABCUSDT", Json(2.9), "1m");  // from now, cut to 2 bars
  EXPECT_FALSE(ok_at(ten + 15 * 60 + 119));
  EXPECT_TRUE(ok_at(ten + 15 * 60 + 120));
  EXPECT_TRUE(l.s->_cooldown_ok(""));
}

TEST(RuntimeDiagnostics, TopListsCountersAndEpsilonRecord) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  s._runtime_skip_reasons = {{"a", 3}, {"b", 3}, {"c", 5}, {"d", 1}, {"e", 1}, {"f", 1}};
  s._runtime_skip_symbols = {{"X", 2}, {"Y", 7}};
  s._runtime_skip_symbol_reasons["Y"] = {{"epsilon_reject", 4}, {"no_signal", 3}};
  s._runtime_last_skip_symbol = "Y";
  s._runtime_last_skip_reason = "epsilon_reject";
  struct Case {
    Json top_n;
    std::size_t size;
  };
  // Zero and values that are not numbers give the default of 5, a negative gives 1, and 10 is
  // bounded by the six reasons present.
  for (const Case& c : std::vector<Case>{{2, 2}, {0, 5}, {-3, 1}, {"x", 5}, {nullptr, 5}, {10, 6}})
    EXPECT_EQ(s.get_runtime_diagnostics(c.top_n).skip_top.size(), c.size) << c.top_n.dump();
  const auto d = s.get_runtime_diagnostics(2);
  // Highest count first, with ties in name order: a and b both have 3, and a takes the second
  // place.
  EXPECT_EQ(d.skip_top, (qb::StrategyDiagnostics::Counts{{"c", 5}, {"a", 3}}));
  EXPECT_EQ(d.skip_symbols_top, (qb::StrategyDiagnostics::Counts{{"Y", 7}, {"X", 2}}));
  EXPECT_EQ(d.last_skip_symbol_reasons, (qb::StrategyDiagnostics::Counts{{"epsilon_reject", 4}, {"no_signal", 3}}));
  EXPECT_TRUE(d.last_epsilon_diag.empty());  // no record for Y

  qb::EpsilonDiagnostics e;
  e.entry_tf = "1m";
  e.side = "BUY";
  e.epsilon_val = 0.1;
  e.epsilon_limit = 0.2;
  e.effective_eps_pct = 0.001;
  s._last_epsilon_diag_by_symbol["Y"] = e;
  const Json j = s.get_runtime_diagnostics().to_json();
  EXPECT_EQ(j["last_epsilon_diag"]["effective_limit_pct"], 0.001);  // falls back to the effective epsilon
  EXPECT_EQ(j["last_epsilon_diag"]["slack_mult"], 1.0);
  EXPECT_EQ(j["skip_top"][0], Json::array({"c", 5}));

  // no_signal is the running total after the call, as the cases share one strategy. Text, null, a
  // negative value and an unknown key leave it at 2.
  struct Inc {
    const char* key;
    Json value;
    long long no_signal;
  };
  for (const Inc& c : std::vector<Inc>{{"no_signal", 2, 2}, {"no_signal", "x", 2}, {"no_signal", -1, 2},
                                       {"bogus", 5, 2}, {"no_signal", Json(), 2}, {"no_signal", 1, 3}})
  {
    s._runtime_retest_inc(c.key, c.value);
    EXPECT_EQ(s._runtime_retest_no_signal, c.no_signal) << c.value.dump();
  }
  EXPECT_EQ(s.get_runtime_diagnostics().retest_counters.at("no_signal"), 3);
  // In training mode the counters stand still, so a valid increment changes nothing.
  s.training_mode = true;
  s._runtime_retest_inc("no_signal", 1);
  EXPECT_EQ(s._runtime_retest_no_signal, 3);
}

// The skip counts kept through recent keys' slots equal plain counting in maps, with more keys
// than slots and the maps assigned, cleared and erased from outside between the calls.
TEST(RuntimeDiagnostics, SkipCountsMatchPlainCounting) {
  Json cfg = Json::object();
  PivotBreakoutStrategy s(cfg);
  std::map<std::string, long long> reasons, symbols;
  std::map<std::string, std::map<std::string, long long>> by_symbol;
  long long total = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string sym = i % 3 ? "AUSDT" : "BUSDT";
    // As 7 shares no factor with 5 or 13, the reasons cycle through all 5 names, then through all
    // 13 from i = 200 on.
    const std::string reason = "reason_" + std::to_string((i * 7) % (i < 200 ? 5 : 13));
    s._log_skip_throttled(sym, reason);
    ++total, ++reasons[reason], ++symbols[sym], ++by_symbol[sym][reason];
    // Each outside change is made to the strategy's map and the plain one alike, after the call
    // was counted. Here reason_1 restarts at 50, and its next occurrence, at i = 123, must give
    // 51; a slot still tied to the replaced entry would lose that count.
    if (i == 120) s._runtime_skip_reasons = {{"reason_1", 50}}, reasons = {{"reason_1", 50}};
    if (i == 180) s._runtime_skip_symbol_reasons["AUSDT"] = {{"x", 1}}, by_symbol["AUSDT"] = {{"x", 1}};
    if (i == 250) s._runtime_skip_symbols.clear(), symbols.clear();
    if (i == 300) s._runtime_skip_reasons.erase("reason_0"), reasons.erase("reason_0");
    if (i == 330) s._runtime_skip_symbol_reasons.clear(), by_symbol.clear();
    // The total is separate from the maps, so replacing or clearing them must not change it.
    ASSERT_EQ(s._runtime_skip_total, total) << i;
    ASSERT_EQ(s._runtime_last_skip_symbol, sym) << i;
    ASSERT_EQ(s._runtime_last_skip_reason, reason) << i;
  }
  EXPECT_EQ(s._runtime_skip_reasons, reasons);
  EXPECT_EQ(s._runtime_skip_symbols, symbols);
  EXPECT_EQ(s._runtime_skip_symbol_reasons, by_symbol);
}

}  // namespace
