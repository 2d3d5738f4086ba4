/*
 * Checks the observer that remembers entries refused by the AI and later works out from price bars
 * how they would have ended. A tracked signal becomes a pending event in a JSON state file; once
 * its horizon has passed, a tick fetches one-minute bars, stores an outcome, updates the counters
 * and may send a notice about a missed win. Most tests drive the observer alone, with scripted
 * bars, recorded notices and a manual clock. The last one runs it inside an OrderManager against a
 * fake exchange. Since state is loaded from disk, dropping the observer and building a new one
 * stands for a restart.
 */
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/observer/rejected_signal_observer.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
using qb::testing::run;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1'700'000'000;  // the manual clock's start, epoch seconds

// Builds one bar in the exchange's kline layout: open time in milliseconds, then open, high, low,
// close and volume as strings. The open is fixed at 100, and the arguments are high, low, close in
// that order.
Json kline(int64_t open_s, double h, double l, double c) {
  return Json::array({open_s * 1000, "100", std::to_string(h), std::to_string(l), std::to_string(c), "1"});
}

// The storage path is absolute in most tests, so the file is used where it stands and not below
// the code folder.
Json observer_config(const fs::path& state) {
  return Json{{"ai_assistant",
               {{"trade_guard",
                 {{"rejected_signal_observer",
                   {{"storage_file", state.string()}, {"max_pending", 50}, {"max_eval_per_tick", 10}}}}}}}};
}

// A signal that meets the tracking conditions by default, so a test changes just the field it is
// about. Without a bar argument bar_ts is left out altogether, which is not the same as a null
// value.
Json rejected(const std::string& sym, const std::string& side, double entry, double sl, double tp, Json bar = nullptr) {
  Json s = {{"symbol", sym},  {"side", side},           {"price", entry},          {"stop_loss_price", sl},
            {"tp_price", tp}, {"ai_effective", "reject"}, {"ai_decision", "reject"}, {"ai_called", true},
            {"ai_reason_code", "low_conf"}};
  if (!bar.is_null()) s["bar_ts"] = bar;
  return s;
}

// Counts what is really on disk; a file that does not exist yet counts as zero.
std::size_t pending_in(const fs::path& file) {
  auto body = read_file(file);
  if (!body) return 0;
  return parse_json(*body)["pending"].size();
}

// The observer alone: bars and notices come from the test.
class ObserverTest : public ::testing::Test {
 protected:
  // Does not build the observer. Tests may first change cfg_ or backtest_, or write a state file,
  // and make() then picks that up.
  void SetUp() override {
    dir_ = qb::testing::fresh_test_dir("qb_obs");
    state_ = dir_ / "state" / "observer.json";
    logger_ = qb::testing::string_logger("obs", logs_);
    cfg_ = observer_config(state_);
  }
  // Settings and the backtest flag are taken over at this moment. A later change to cfg_ or
  // backtest_ needs a new observer, or a reload for the settings.
  void make() {
    RejectedSignalObserver::Deps d;
    d.rest_call = [this](std::string name, Json p) -> boost::asio::awaitable<Json> {
      // Recorded before the error below, so failed requests show up in calls_ too.
      calls_.push_back(Json{{"name", name}, {"params", p}});
      const std::string sym = p.value("symbol", "");
      if (sym == "ERRUSDT") throw std::runtime_error("APIError(code=-1121): Invalid symbol.");
      // Notes how many events the file holds while a fetch is running; the tick test uses this to
      // prove the order of saving.
      seen_pending_on_disk_.push_back(pending_in(state_));
      auto it = bars_.find(sym);
      // An unknown symbol yields an empty list, which is how a test asks for the case without
      // bars.
      co_return it == bars_.end() ? Json::array() : it->second;
    };
    d.send_notice = [this](std::string text, std::string level) -> boost::asio::awaitable<void> {
      notices_.push_back(level + ": " + text);
      // Makes the lambda a coroutine, as its awaitable return type requires; there is nothing to
      // wait for.
      co_return;
    };
    d.clock = [this]() -> Clock& { return clock_; };
    d.code_dir = [this] { return dir_ / "code"; };
    d.logger = logger_;
    d.is_backtest = backtest_;
    obs_ = std::make_unique<RejectedSignalObserver>(std::move(d), RejectedSignalObserverSettings::from_config(cfg_));
  }
  void TearDown() override {
    obs_.reset();
    fs::remove_all(dir_);
  }
  void track(Json s) {
    // Builds the observer on first use, so after obs_.reset() the next tracked signal runs on a
    // new one.
    if (!obs_) make();
    run(ioc_, obs_->_reject_obs_track_signal(std::move(s)));
  }
  Json disk() const { return parse_json(read_file(state_).value_or("{}")); }
  // Pending events in memory (none before the state is loaded).
  std::size_t pending() const { return obs_ ? obs_->state().value("pending", Json::array()).size() : 0u; }

  ManualClock clock_;
  boost::asio::io_context ioc_;
  fs::path dir_, state_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  bool backtest_ = false;
  std::unique_ptr<RejectedSignalObserver> obs_;
  std::map<std::string, Json> bars_;
  std::vector<Json> calls_;
  std::vector<std::string> notices_;
  std::vector<std::size_t> seen_pending_on_disk_;
};

TEST_F(ObserverTest, OnlyRejectedPlansWithAllThreePricesAreTracked) {
  struct Case {
    const char* eff;
    const char* dec;
    Json called;
    bool with_tp;
    bool tracked;
  };
  // Each row changes one thing. An approving decision, an AI that was not called, an approved
  // result or a missing take profit blocks tracking. A warning is enough, "REJECT " is accepted
  // despite case and blank, and a null called flag does not block.
  int n = 0;
  for (const Case& c : std::vector<Case>{{"reject", "approve", true, true, false},
                                         {"reject", "warn", true, true, true},
                                         {"REJECT ", "reject", nullptr, true, true},
                                         {"reject", "reject", false, true, false},
                                         {"approve", "reject", true, true, false},
                                         {"reject", "reject", true, false, false}}) {
    // Symbol and bar time differ per row, so no row can be taken for a duplicate of another.
    Json s = rejected("S" + std::to_string(n) + "USDT", "BUY", 100, 98, 104, 1000 + n);
    ++n;
    s["ai_effective"] = c.eff;
    s["ai_decision"] = c.dec;
    s["ai_called"] = c.called;
    if (!c.with_tp) s.erase("tp_price");
    const auto before = pending();
    track(s);
    EXPECT_EQ(pending() - before, c.tracked ? 1u : 0u) << c.eff << " " << c.dec;
  }
  const Json ev = disk()["pending"][0];
  // The first tracked row is the second case, hence S1USDT and bar 1001. The key joins symbol,
  // side, bar time, the three prices with eight decimals and the reason code.
  EXPECT_EQ(ev["decision_key"], "S1USDT|BUY|1001|100.00000000|98.00000000|104.00000000|low_conf");
  // Due 180 minutes after tracking, 10800 seconds with the default horizon.
  EXPECT_EQ(ev["eval_after_ts"], kT0 + 180 * 60);
  EXPECT_EQ(ev["ai_reason_code"], "low_conf");
  EXPECT_EQ(disk()["stats"]["tracked_total"], 2);
}

TEST_F(ObserverTest, DuplicatesAndThePendingCap) {
  // Without a bar time the tracking second is the key's time.
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  // Both calls fall in the same clock second and so share a key; the second one is ignored.
  EXPECT_EQ(pending(), 1u);
  clock_.advance(std::chrono::seconds(1));
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  EXPECT_EQ(pending(), 2u);
  // The two events already pending plus 49 new ones make 51, one above the cap of 50.
  for (int i = 0; i < 49; ++i) track(rejected("BUSDT", "SELL", 100, 102, 96, 5000 + i));
  const Json st = disk();
  EXPECT_EQ(st["pending"].size(), 50u);
  // Counts accepted signals, not those still pending: the dropped event stays counted, the
  // duplicate never was.
  EXPECT_EQ(st["stats"]["tracked_total"], 51);
  EXPECT_EQ(st["pending"][0]["created_at_ts"], kT0 + 1);  // the oldest was dropped
}

// Calls the evaluation directly with hand-made events, so neither the state file nor the tick
// takes part.
TEST_F(ObserverTest, EvaluationOutcomes) {
  make();
  const int64_t created = kT0;
  auto ev = [&](const std::string& sym, const std::string& side, double entry, double sl, double tp) {
    return Json{{"symbol", sym}, {"side", side}, {"entry", entry}, {"sl", sl}, {"tp", tp},
                {"created_at_ts", created}, {"eval_after_ts", created + 3600}};
  };
  // The second bar reaches both levels, 105 above the target 104 and 97 below the stop 98. One bar
  // does not tell which came first, so the result is ambiguous and uses its close: (100.7 - 100) /
  // 2 = 0.35 R.
  bars_["AMBUSDT"] = Json::array({kline(created, 101, 99.5, 100.2), kline(created + 60, 105, 97, 100.7)});
  // For a sale the target lies below. The low of 95.5 passes 96, the exit is taken at 96 and not
  // at the low, and (100 - 96) / 2 = 2 R.
  bars_["TPUSDT"] = Json::array({kline(created, 100.5, 99.5, 100), kline(created + 60, 100.2, 95.5, 96)});
  // The high of 103 passes the stop at 102, while the low of 99 stays far from 96; a full stop is
  // -1 R.
  bars_["SLUSDT"] = Json::array({kline(created, 100.5, 99.5, 100), kline(created + 60, 103, 99, 102)});
  // Neither level is reached, so the event times out at the last close: (100.1 - 100) / 2 = 0.05
  // R.
  bars_["FLATUSDT"] = Json::array({kline(created, 100.5, 99.5, 100.1)});
  struct Case {
    Json event;
    std::string outcome;
    std::optional<double> exit;
    std::optional<double> r;
    std::string reason;
  };
  // One hour past eval_after_ts, so the horizon has passed for each row.
  const int64_t now = created + 7200;
  for (const Case& c : std::vector<Case>{
           {ev("AMBUSDT", "BUY", 100, 98, 104), "ambiguous", 100.7, 0.35, ""},
           {ev("TPUSDT", "SELL", 100, 102, 96), "tp_first", 96.0, 2.0, ""},
           {ev("SLUSDT", "SELL", 100, 102, 96), "sl_first", 102.0, -1.0, ""},
           {ev("FLATUSDT", "BUY", 100, 98, 104), "timeout", 100.1, 0.05, ""},
           {ev("NOUSDT", "BUY", 100, 98, 104), "no_data", std::nullopt, std::nullopt, "no_bars"},
           {ev("ERRUSDT", "BUY", 100, 98, 104), "error", std::nullopt, std::nullopt, "bars_fetch_error:"},
           {ev("", "BUY", 100, 98, 104), "error", std::nullopt, std::nullopt, "bad_event_payload"}}) {
    // A failing fetch must come back as an "error" outcome; an exception escaping here would end
    // the test.
    Json r = run(ioc_, obs_->_reject_obs_evaluate_event(c.event, now));
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["evaluated_at_ts"], now);
    if (c.exit) {
      EXPECT_NEAR(r["exit_price_sim"].get<double>(), *c.exit, 1e-9);
    }
    if (c.r) {
      EXPECT_NEAR(r["pnl_r_sim"].get<double>(), *c.r, 1e-9);
    }
    if (!c.reason.empty()) {
      // Matched as a prefix, since the fetch error carries the exchange's message after the colon.
      EXPECT_EQ(r["outcome_reason"].get<std::string>().rfind(c.reason, 0), 0u);
    }
  }
  Json early = ev("TPUSDT", "SELL", 100, 102, 96);
  // These bars would give a win, but the evaluation time lies before eval_after_ts, so the price
  // is not judged yet.
  EXPECT_EQ(run(ioc_, obs_->_reject_obs_evaluate_event(early, created))["outcome_reason"], "horizon_not_elapsed");
}

TEST_F(ObserverTest, TickSavesResultsBeforeDroppingPendingAndWarnsAboutMissedWins) {
  // Three missed wins on one symbol and one on each of three others, all due after the horizon.
  for (int i = 0; i < 3; ++i) track(rejected("AUSDT", "SELL", 100, 102, 96, 9000 + i));
  for (const char* s : {"BUSDT", "CUSDT", "DUSDT"}) track(rejected(s, "SELL", 100, 102, 96, 9000));
  for (const char* s : {"AUSDT", "BUSDT", "CUSDT", "DUSDT"})
    bars_[s] = Json::array({kline(kT0 + 60, 100.2, 95.5, 96)});
  // One minute past the horizon of 180, which makes the six events due together. The limit of 10
  // evaluations per tick lets them all through.
  clock_.advance(std::chrono::minutes(181));
  run(ioc_, obs_->_reject_obs_process_due(true));

  // While the bars were fetched the events were still pending in the file: nothing is lost by a
  // stop in the middle of a tick.
  ASSERT_EQ(seen_pending_on_disk_.size(), 6u);
  for (auto n : seen_pending_on_disk_) EXPECT_EQ(n, 6u);
  const Json st = disk();
  EXPECT_TRUE(st["pending"].empty());
  EXPECT_EQ(st["recent"].size(), 6u);
  EXPECT_EQ(st["stats"]["evaluated_total"], 6);
  EXPECT_EQ(st["stats"]["tp_first"], 6);
  EXPECT_EQ(st["stats"]["missed_wins"], 6);
  EXPECT_EQ(st["by_symbol"]["AUSDT"]["tp_first"], 3);
  // The first three remembered wins: AUSDT three times (one notice), so one notice in all for it,
  // and the other symbols come after the first three.
  const auto& q = notices_;
  ASSERT_EQ(q.size(), 1u);
  // The result is (100 - 96) / (102 - 100) = 2 R. The symbol's line already shows eval=3, so the
  // counters are complete before the text is built.
  EXPECT_EQ(q[0], "WARNING: 🧪 Наблюдатель AI (отклонённые сигналы)\nСимвол: AUSDT\nСторона: SELL\nГоризонт: 180 мин\n"
                  "Итог: TP достигнут раньше SL (потенциально упущенный вход)\nОценка результата: +2.00R\n"
                  "Причина отклонения: low_conf\nСтатистика по AUSDT: eval=3, tp_first=3, sl_first=0");
  // Throttled: a second tick within the interval does nothing.
  track(rejected("EUSDT", "SELL", 100, 102, 96, 9000));
  clock_.advance(std::chrono::seconds(5));
  run(ioc_, obs_->_reject_obs_process_due(true));
  EXPECT_EQ(disk()["pending"].size(), 1u);
}

// The advice depends on the symbol's counters. Three wins against one loss is a higher share than
// three against two, yet only the latter gets it, so the number of evaluations counts as well as
// the share.
TEST_F(ObserverTest, RecommendationLine) {
  for (auto [tp, sl, rec] : std::vector<std::tuple<int, int, bool>>{{4, 1, true}, {3, 1, false}, {3, 2, true}, {2, 3, false}}) {
    // The symbol's counters come from the state file, loaded by the first tracking.
    fs::create_directories(state_.parent_path());
    atomic_write_file(state_, Json{{"by_symbol", {{"XUSDT", {{"evaluated", tp + sl}, {"tp_first", tp}, {"sl_first", sl}}}}}}.dump());
    obs_.reset();
    // Tracks another symbol just to make the new observer load the file; the counters of XUSDT
    // stay untouched.
    track(rejected("YUSDT", "BUY", 100, 98, 104, 1));
    const std::string t = obs_->_reject_obs_missed_win_text(Json{{"symbol", "XUSDT"}, {"side", "BUY"}});
    EXPECT_EQ(t.find("Рекомендация: по этой монете много \"упущенных\" TP после AI-отклонений. Проверьте настройки "
                     "корректор-режима/фильтров.") != std::string::npos,
              rec)
        << tp << "/" << sl;
    // The event carries neither a result nor a reason, and both lines must then say n/a.
    EXPECT_NE(t.find("Оценка результата: n/a\nПричина отклонения: n/a"), std::string::npos);
    EXPECT_NE(t.find("Статистика по XUSDT: eval=" + std::to_string(tp + sl)), std::string::npos);
  }
}

TEST_F(ObserverTest, CorruptStateIsReplacedByTheNextSave) {
  fs::create_directories(state_.parent_path());
  atomic_write_file(state_, "{not json");
  // Tracking has to go on after the failed load, starting from an empty state.
  track(rejected("AUSDT", "BUY", 100, 98, 104, 1));
  EXPECT_NE(logs_.str().find("warning [AI_OBSERVER] Failed to load state:"), std::string::npos);
  EXPECT_EQ(disk()["pending"].size(), 1u);
  EXPECT_EQ(disk()["stats"]["tracked_total"], 1);
  // Keys beyond the known ones survive a save.
  obs_.reset();
  Json st = disk();
  st["extra_key"] = "kept";
  atomic_write_file(state_, st.dump());
  track(rejected("BUSDT", "BUY", 100, 98, 104, 1));
  EXPECT_EQ(disk()["extra_key"], "kept");
  EXPECT_EQ(disk()["pending"].size(), 2u);
}

TEST_F(ObserverTest, BarsAreAskedAsOneMinuteKlinesOverTheWindow) {
  make();
  const Json ev = {{"symbol", "TPUSDT"}, {"side", "SELL"}, {"entry", 100},           {"sl", 102},
                   {"tp", 96},           {"created_at_ts", kT0}, {"eval_after_ts", kT0 + 3600}};
  run(ioc_, obs_->_reject_obs_evaluate_event(ev, kT0 + 7200));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0]["name"], "futures_klines");
  // The window ends at eval_after_ts and not at the time of evaluation, one hour later here. Times
  // go out in milliseconds.
  EXPECT_EQ(calls_[0]["params"], (Json{{"symbol", "TPUSDT"}, {"interval", "1m"}, {"startTime", kT0 * 1000},
                                       {"endTime", (kT0 + 3600) * 1000}, {"limit", 1000}}));
}

// Either condition must switch off tracking and evaluation alike. The flags are set before the
// observer is rebuilt, as they are read at that moment.
TEST_F(ObserverTest, OffInBacktestsAndWhenDisabled) {
  for (auto [backtest, enabled] : std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}) {
    backtest_ = backtest;
    cfg_["ai_assistant"]["trade_guard"]["rejected_signal_observer"]["enabled"] = enabled;
    obs_.reset();
    track(rejected("AUSDT", "SELL", 100, 102, 96, 1));
    clock_.advance(std::chrono::minutes(181));
    run(ioc_, obs_->_reject_obs_process_due(true));
    // Nothing was even loaded: no state in memory, no file created and no request made.
    EXPECT_TRUE(obs_->state().empty());
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(ObserverTest, RelativeStorageFileLivesUnderTheCodeFolder) {
  cfg_["ai_assistant"]["trade_guard"]["rejected_signal_observer"]["storage_file"] = "data/obs.json";
  track(rejected("AUSDT", "BUY", 100, 98, 104, 1));
  // Also shows that missing parent folders are created, as neither "code" nor "data" exists
  // before.
  EXPECT_EQ(pending_in(dir_ / "code" / "data" / "obs.json"), 1u);
}

TEST_F(ObserverTest, SettingsAreReadWithTheirFloorsAndAgainOnReload) {
  const auto defaults = RejectedSignalObserverSettings::from_config(Json::object());
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.horizon_minutes, 180);
  EXPECT_EQ(defaults.storage_file, "data/rejected_signal_observer.json");
  // A bad value in each field: "off" reads as false, 30.9 is cut to 30, text in place of a number
  // gives 60, 10 and 0 are raised to the floors 50 and 1, and an empty path gives the default one.
  const Json section = {{"enabled", "off"}, {"horizon_minutes", 30.9}, {"eval_interval_sec", "x"},
                        {"max_pending", 10}, {"max_eval_per_tick", 0},  {"storage_file", ""}};
  const Json cfg = {{"ai_assistant", {{"trade_guard", {{"rejected_signal_observer", section}}}}}};
  make();
  EXPECT_EQ(obs_->settings.max_pending, 50);
  // Takes a whole config like the one at construction and changes the settings of the living
  // observer.
  obs_->reload(cfg);
  EXPECT_FALSE(obs_->settings.enabled);
  EXPECT_EQ(obs_->settings.horizon_minutes, 30);
  EXPECT_EQ(obs_->settings.eval_interval_sec, 60);
  EXPECT_EQ(obs_->settings.max_pending, 50);
  EXPECT_EQ(obs_->settings.max_eval_per_tick, 1);
  EXPECT_EQ(obs_->settings.storage_file, "data/rejected_signal_observer.json");
}

// The manager owns the observer and gives it its dispatcher, its notices and its clock.
TEST(ObserverInTheManager, TicksThroughTheManagersDispatcherAndNotices) {
  ManualClock clock;
  FakeExchange fake{qb::testing::fake_exchange_options(clock)};
  auto exchange = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake, clock);
  boost::asio::io_context ioc;
  const fs::path dir = qb::testing::fresh_test_dir("qb_om_obs");
  const fs::path state = dir / "observer.json";
  Json cfg = observer_config(state);
  cfg["runtime"] = {{"intent_db_path", (dir / "j.sqlite3").string()}};
  // Answers with the same winning bar whatever the query says, so the test depends on the route
  // and not on its parameters.
  fake.add_route("GET", "/fapi/v1/klines", [](const net::ServerRequest&, FakeExchange&) {
    return FakeExchange::json_response(Json::array({kline(kT0 + 60, 100.2, 95.5, 96)}));
  });
  LOG_QUEUE.clear();
  {
    // The inner scope ends the manager before the client and the fake exchange below are taken
    // down.
    OrderManager om(nullptr, nullptr, &cfg, qb::testing::string_logger("om_obs", std::cerr));
    om.set_clock(clock);
    run(ioc, om.rejected_signal_observer()._reject_obs_track_signal(rejected("AUSDT", "SELL", 100, 102, 96, 9000)));
    clock.advance(std::chrono::minutes(181));
    run(ioc, om.rejected_signal_observer()._reject_obs_process_due(true));
    EXPECT_EQ(parse_json(read_file(state).value_or("{}"))["stats"]["tp_first"], 1);
    auto q = LOG_QUEUE.snapshot();
    // The missed win travelled through the manager's own notices into the shared queue, at level
    // WARNING.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].rfind("WARNING: 🧪 Наблюдатель AI (отклонённые сигналы)\nСимвол: AUSDT\n", 0), 0u);
    // Has to run inside the scope, while the manager and the fake exchange still exist.
    run(ioc, om._close_shared_client());
  }
  run(ioc, close_binance_client());
  exchange.reset();
  LOG_QUEUE.clear();
  fs::remove_all(dir);
}

}  // namespace
