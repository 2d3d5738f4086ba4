/*
 * Drives the rejected-signal observer inside OrderManager from a rejected plan to its simulated
 * outcome. A plan is tracked into a pending list that is saved to a JSON file; once its horizon
 * has passed, a tick fetches bars from the fake exchange, decides whether take-profit or stop was
 * touched first, and moves the event into the recent results and counters. Tests look at both the
 * in-memory state and the file, since an event must stay in the file until its result is ready.
 * The manager is built on first use, so a state file can be planted before it exists.
 */
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/order_manager.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
using qb::testing::run;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT0 = 1'700'000'000;  // the manual clock's start, epoch seconds

// One row in the exchange's kline layout: open time in milliseconds, then open, high, low, close
// and volume as strings. The open is fixed at 100.
Json kline(int64_t open_s, double h, double l, double c) {
  return Json::array({open_s * 1000, "100", std::to_string(h), std::to_string(l), std::to_string(c), "1"});
}

// Member order matters: fake_ is built from clock_, exchange_ from both, and om_ works with a
// pointer to cfg_, so it must go before cfg_ does.
class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    dir_ = qb::testing::fresh_test_dir("qb_om_obs");
    state_ = dir_ / "state" / "observer.json";
    logger_ = qb::testing::string_logger("om_obs", logs_);
    // Ten evaluations per tick let the six due events of the tick test finish in one. A
    // max_pending of 50 is also the smallest the observer accepts.
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}},
                {"ai_assistant",
                 {{"trade_guard",
                   {{"rejected_signal_observer",
                     {{"storage_file", state_.string()}, {"max_pending", 50}, {"max_eval_per_tick", 10}}}}}}}};
    LOG_QUEUE.clear();
    // Bars served per symbol by the test.
    fake_.add_route("GET", "/fapi/v1/klines", [this](const net::ServerRequest& req, FakeExchange&) {
      const std::string sym = req.param("symbol").value_or("");
      // Answers ahead of the recording below, so a failed fetch leaves no entry in
      // seen_pending_on_disk_.
      if (sym == "ERRUSDT") return FakeExchange::error_response(-1121, "Invalid symbol.");
      // Reads the state file in the middle of a tick, while the manager waits for its bars; the
      // tick test checks the save order with these counts.
      seen_pending_on_disk_.push_back(pending_on_disk());
      auto it = bars_.find(sym);
      // A symbol without bars gets an empty array, which leads to the no_data outcome and not to
      // an error.
      return FakeExchange::json_response(it == bars_.end() ? Json::array() : it->second);
    });
  }
  void make() {
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);
    om_->set_clock(clock_);
  }
  void TearDown() override {
    if (om_) run(ioc_, om_->_close_shared_client());
    om_.reset();
    run(ioc_, close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
    fs::remove_all(dir_);
  }
  static Json rejected(const std::string& sym, const std::string& side, double entry, double sl, double tp,
                       Json bar = nullptr) {
    Json s = {{"symbol", sym}, {"side", side},       {"price", entry},       {"stop_loss_price", sl},
              {"tp_price", tp}, {"ai_effective", "reject"}, {"ai_decision", "reject"}, {"ai_called", true},
              {"ai_reason_code", "low_conf"}};
    // Left out rather than stored as null, so the observer takes the tracking second as the key's
    // time.
    if (!bar.is_null()) s["bar_ts"] = bar;
    return s;
  }
  void track(Json s) {
    if (!om_) make();
    run(ioc_, om_->_reject_obs_track_signal(std::move(s)));
  }
  std::size_t pending_on_disk() const {
    auto body = read_file(state_);
    if (!body) return 0;
    return parse_json(*body)["pending"].size();
  }
  Json disk() const { return parse_json(read_file(state_).value_or("{}")); }

  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context ioc_;
  fs::path dir_, state_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<OrderManager> om_;
  std::map<std::string, Json> bars_;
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
  int n = 0;
  // Compared with each other, the rows give the rule. The effective verdict must be reject,
  // ignoring case and a trailing blank; a decision of approve rules the plan out while warn does
  // not; ai_called may be null but not false; and a missing take-profit price rules it out too.
  for (const Case& c : std::vector<Case>{{"reject", "approve", true, true, false},
                                         {"reject", "warn", true, true, true},
                                         {"REJECT ", "reject", nullptr, true, true},
                                         {"reject", "reject", false, true, false},
                                         {"approve", "reject", true, true, false},
                                         {"reject", "reject", true, false, false}}) {
    // A distinct symbol and bar time for each row, so none is dropped as a duplicate of another.
    Json s = rejected("S" + std::to_string(n) + "USDT", "BUY", 100, 98, 104, 1000 + n);
    ++n;
    s["ai_effective"] = c.eff;
    s["ai_decision"] = c.dec;
    s["ai_called"] = c.called;
    if (!c.with_tp) s.erase("tp_price");
    const auto before = om_ ? om_->_reject_obs_state["pending"].size() : 0u;
    track(s);
    EXPECT_EQ(om_->_reject_obs_state["pending"].size() - before, c.tracked ? 1u : 0u) << c.eff << " " << c.dec;
  }
  // Row 0 was refused, so the first stored event is row 1: S1USDT at bar 1001.
  const Json ev = disk()["pending"][0];
  EXPECT_EQ(ev["decision_key"], "S1USDT|BUY|1001|100.00000000|98.00000000|104.00000000|low_conf");
  // The default horizon of 180 minutes counts from the tracking time, not from the bar: 1700000000
  // + 10800.
  EXPECT_EQ(ev["eval_after_ts"], kT0 + 180 * 60);
  EXPECT_EQ(ev["ai_reason_code"], "low_conf");
  EXPECT_EQ(disk()["stats"]["tracked_total"], 2);
}

TEST_F(ObserverTest, DuplicatesAndThePendingCap) {
  // Without a bar time the tracking second is the key's time.
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  EXPECT_EQ(om_->_reject_obs_state["pending"].size(), 1u);
  // One second later the key differs in its time part, so the same plan counts as new.
  clock_.advance(std::chrono::seconds(1));
  track(rejected("AUSDT", "BUY", 100, 98, 104));
  EXPECT_EQ(om_->_reject_obs_state["pending"].size(), 2u);
  // Two pending plus these 49 make 51, one over the cap of 50. The counter in stats keeps all 51,
  // having left out only the duplicate.
  for (int i = 0; i < 49; ++i) track(rejected("BUSDT", "SELL", 100, 102, 96, 5000 + i));
  const Json st = disk();
  EXPECT_EQ(st["pending"].size(), 50u);
  EXPECT_EQ(st["stats"]["tracked_total"], 51);
  EXPECT_EQ(st["pending"][0]["created_at_ts"], kT0 + 1);  // the oldest was dropped
}

TEST_F(ObserverTest, EvaluationOutcomes) {
  make();
  const int64_t created = kT0;
  // Events are built by hand in the stored form, skipping the tracking step; each is due an hour
  // after creation.
  auto ev = [&](const std::string& sym, const std::string& side, double entry, double sl, double tp) {
    return Json{{"symbol", sym}, {"side", side}, {"entry", entry}, {"sl", sl}, {"tp", tp},
                {"created_at_ts", created}, {"eval_after_ts", created + 3600}};
  };
  // The second bar spans 97 to 105 and touches both the stop at 98 and the target at 104, and a
  // bar can't tell which came first. The result uses the close: (100.7 - 100) / 2 = 0.35R.
  bars_["AMBUSDT"] = Json::array({kline(created, 101, 99.5, 100.2), kline(created + 60, 105, 97, 100.7)});
  // For a SELL the target lies below. Low 95.5 passes 96 while high 100.2 stays under the stop at
  // 102, so the exit is 96 and (100 - 96) / 2 = 2R.
  bars_["TPUSDT"] = Json::array({kline(created, 100.5, 99.5, 100), kline(created + 60, 100.2, 95.5, 96)});
  // High 103 reaches the stop at 102 and low 99 stays above 96. The exit is the stop level, not
  // the bar's high, which gives exactly -1R.
  bars_["SLUSDT"] = Json::array({kline(created, 100.5, 99.5, 100), kline(created + 60, 103, 99, 102)});
  // Neither level is touched, so the close 100.1 is the exit: 0.1 / 2 = 0.05R.
  bars_["FLATUSDT"] = Json::array({kline(created, 100.5, 99.5, 100.1)});
  struct Case {
    Json event;
    std::string outcome;
    std::optional<double> exit;
    std::optional<double> r;
    std::string reason;
  };
  const int64_t now = created + 7200;
  for (const Case& c : std::vector<Case>{
           {ev("AMBUSDT", "BUY", 100, 98, 104), "ambiguous", 100.7, 0.35, ""},
           {ev("TPUSDT", "SELL", 100, 102, 96), "tp_first", 96.0, 2.0, ""},
           {ev("SLUSDT", "SELL", 100, 102, 96), "sl_first", 102.0, -1.0, ""},
           {ev("FLATUSDT", "BUY", 100, 98, 104), "timeout", 100.1, 0.05, ""},
           {ev("NOUSDT", "BUY", 100, 98, 104), "no_data", std::nullopt, std::nullopt, "no_bars"},
           {ev("ERRUSDT", "BUY", 100, 98, 104), "error", std::nullopt, std::nullopt, "bars_fetch_error:"},
           {ev("", "BUY", 100, 98, 104), "error", std::nullopt, std::nullopt, "bad_event_payload"}}) {
    Json r = run(ioc_, om_->_reject_obs_evaluate_event(c.event, now));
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
      // A match at position 0 means the text starts with the expected reason, so detail after the
      // colon of a fetch error doesn't matter.
      EXPECT_EQ(r["outcome_reason"].get<std::string>().rfind(c.reason, 0), 0u);
    }
  }
  // Evaluated at its creation time, ahead of eval_after_ts, so the bars that gave tp_first above
  // don't count yet.
  Json early = ev("TPUSDT", "SELL", 100, 102, 96);
  EXPECT_EQ(run(ioc_, om_->_reject_obs_evaluate_event(early, created))["outcome_reason"], "horizon_not_elapsed");
}

TEST_F(ObserverTest, TickSavesResultsBeforeDroppingPendingAndWarnsAboutMissedWins) {
  // Three missed wins on one symbol and one on each of three others, all due after the horizon.
  for (int i = 0; i < 3; ++i) track(rejected("AUSDT", "SELL", 100, 102, 96, 9000 + i));
  for (const char* s : {"BUSDT", "CUSDT", "DUSDT"}) track(rejected(s, "SELL", 100, 102, 96, 9000));
  for (const char* s : {"AUSDT", "BUSDT", "CUSDT", "DUSDT"})
    bars_[s] = Json::array({kline(kT0 + 60, 100.2, 95.5, 96)});
  // One minute past the 180-minute horizon, which makes all six events due.
  clock_.advance(std::chrono::minutes(181));
  run(ioc_, om_->_reject_obs_process_due(true));

  // While the bars were fetched the events were still pending in the file: nothing is lost by a
  // stop in the middle of a tick.
  ASSERT_EQ(seen_pending_on_disk_.size(), 6u);
  // Still six at the last fetch too: events don't leave the file one by one as they are evaluated.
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
  auto q = LOG_QUEUE.snapshot();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], "WARNING: 🧪 Наблюдатель AI (отклонённые сигналы)\nСимвол: AUSDT\nСторона: SELL\nГоризонт: 180 мин\n"
                  "Итог: TP достигнут раньше SL (потенциально упущенный вход)\nОценка результата: +2.00R\n"
                  "Причина отклонения: low_conf\nСтатистика по AUSDT: eval=3, tp_first=3, sl_first=0");
  // Throttled: a second tick within the interval does nothing.
  track(rejected("EUSDT", "SELL", 100, 102, 96, 9000));
  clock_.advance(std::chrono::seconds(5));
  run(ioc_, om_->_reject_obs_process_due(true));
  EXPECT_EQ(disk()["pending"].size(), 1u);
}

TEST_F(ObserverTest, RecommendationLine) {
  make();
  // Three wins to one stop is too few evaluations at four, while three to two is enough at five;
  // two to three has the five but not the balance.
  for (auto [tp, sl, rec] : std::vector<std::tuple<int, int, bool>>{{4, 1, true}, {3, 1, false}, {3, 2, true}, {2, 3, false}}) {
    // Counters are written straight into the state, so no event has to be evaluated to reach each
    // ratio.
    om_->_reject_obs_state["by_symbol"]["XUSDT"] = {{"evaluated", tp + sl}, {"tp_first", tp}, {"sl_first", sl}};
    const std::string t = om_->_reject_obs_missed_win_text(Json{{"symbol", "XUSDT"}, {"side", "BUY"}});
    EXPECT_EQ(t.find("Рекомендация: по этой монете много \"упущенных\" TP после AI-отклонений. Проверьте настройки "
                     "корректор-режима/фильтров.") != std::string::npos,
              rec)
        << tp << "/" << sl;
    // The event passed in carries neither a result nor a reason, and both must print as n/a.
    EXPECT_NE(t.find("Оценка результата: n/a\nПричина отклонения: n/a"), std::string::npos);
  }
}

TEST_F(ObserverTest, CorruptStateIsReplacedByTheNextSave) {
  fs::create_directories(state_.parent_path());
  atomic_write_file(state_, "{not json");
  track(rejected("AUSDT", "BUY", 100, 98, 104, 1));
  EXPECT_NE(logs_.str().find("warning [AI_OBSERVER] Failed to load state:"), std::string::npos);
  EXPECT_EQ(disk()["pending"].size(), 1u);
  EXPECT_EQ(disk()["stats"]["tracked_total"], 1);
  // Keys beyond the known ones survive a save.
  om_.reset();
  Json st = disk();
  st["extra_key"] = "kept";
  // Written while no manager is alive: a live one holds the state in memory, and its next save
  // would replace this edit. The track() below builds a new manager that starts from the file.
  atomic_write_file(state_, st.dump());
  track(rejected("BUSDT", "BUY", 100, 98, 104, 1));
  EXPECT_EQ(disk()["extra_key"], "kept");
  EXPECT_EQ(disk()["pending"].size(), 2u);
}

}  // namespace
