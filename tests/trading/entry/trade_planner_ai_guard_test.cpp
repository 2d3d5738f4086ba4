/*
 * Drives the planner's AI guard step from end to end: a sample plan goes through an OrderManager,
 * a GPTGuard and an AIServiceClient to a scripted fake service, and the returned outcome, the log
 * and the prompt that arrived are checked. The fixture's make() wires these objects with raw
 * pointers around one shared cfg_, so a test calls it before step() and can then change settings
 * in place. Time comes from a manual clock that tests advance while a request is being served. The
 * later tests add a fake exchange, from which order book depth and 24-hour figures reach the
 * guard.
 */
#include "accounting/symbol_performance.hpp"
#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard.hpp"
#include "config/config.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace qb {
namespace {

using fakes::FakeAIReply;
using fakes::FakeAIService;
using qb::testing::run;

// The fake service is told to accept this token and the token source hands it out, so both have to
// use the same constant.
const std::string kToken = "SENTINEL-om-guard-tok-91b2";

// The figures agree with one another: a reward of 4 over a risk of 2 gives rr 2.0, and 480.9 at
// leverage 10 gives the margin of 48.09.
AIGuardPlan sample_plan() {
  AIGuardPlan p;
  p.symbol = "BTCUSDT";
  p.side = "BUY";
  p.entry_price = 100.0;
  p.sl_price = 98.0;
  p.tp_price = 104.0;
  p.rr = 2.0;
  p.rr_net = 1.88;
  p.position_size_usd = 480.9;
  p.leverage = 10;
  p.margin_used = 48.09;
  p.entry_tf = "5m";
  p.stop_tf = "15m";
  p.tp_mode_used = "rr";
  p.sl_reason = "swing";
  // Numbers and numeric strings are mixed, so the ML summary has to take both: 18.0 comes out as
  // the integer 18 and "20" as 20, while the threshold stays the text "0.55" there and reaches
  // ml_thr as a number.
  p.signal = {{"ml_prob", 0.61},      {"ml_thr_used", "0.55"},      {"ml_source", "per_symbol"},
              {"ml_feat_present", 18.0}, {"ml_features_total", "20"}, {"filter_snapshot", {{"passed", true}}}};
  return p;
}

// Builds an answer in which both providers and the final decision give the same verdict, so the
// outcome depends on the guard's mode and not on how providers are weighed.
Json reply_with(const std::string& decision) {
  Json fin = {{"decision", decision}, {"comment", "Check"}, {"reasons", {"trend"}}, {"confidence", 0.7}};
  // Only an answer that isn't an approval carries a reason code.
  if (decision != "approve") fin["reason_code"] = "trend_conflict";
  return {{"result", "ok"},
          {"final_decision", fin},
          {"provider_outputs",
           {{"openai", {{"status", "ok"}, {"decision", decision}, {"confidence", 0.7}, {"text", "x"}}},
            {"gemini", {{"status", "ok"}, {"decision", decision}, {"confidence", 0.7}, {"text", "x"}}}}},
          {"aggregator", {{"policy", "consensus"}, {"selected_provider", "gemini"}}},
          {"contexts", {{"news", {{"risk_level", "low"}}}}}};
}

// Members are declared in the order in which they depend on one another. The manager points to the
// guard and the guard to the client, so destruction in reverse takes down om_, then guard_, then
// client_, while cfg_ and clock_ outlive all three.
class OrderManagerAIGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AI_SERVICE_BASE_URL");
    dir_ = qb::testing::fresh_test_dir("om_ai_guard");
    fs::create_directories(dir_ / "data");
    // Written ahead of make(), so that the state is in place when a client is built on dir_.
    atomic_write_file(dir_ / "data/ai_service_state.json", R"({"tg_user_id": 77})");
    ai_.set_valid_token(kToken);
    // The id argument is ignored: each request for a session gets the token the fake accepts,
    // without a round trip.
    tokens_ = std::make_shared<FunctionAITokenSource>([](int64_t) -> asio::awaitable<Json> {
      co_return Json{{"ok", true}, {"result", "ok"}, {"session_token", kToken}};
    });
    logs_ = std::make_shared<std::ostringstream>();
    logger_ = qb::testing::string_logger("om_ai", *logs_, nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The manager's configuration and the guard's (same switches and mode).
  void make(const std::string& mode, Json tg_extra = Json::object(), Json top = Json::object()) {
    // tg_extra is laid over these two defaults key by key, so it can replace even enabled or mode.
    Json tg = {{"enabled", true}, {"mode", mode}};
    for (auto& [k, val] : tg_extra.items()) tg[k] = val;
    cfg_ = {{"ai_assistant", {{"enabled", true}, {"trade_guard", tg}}},
            {"ai_service", {{"api_base_url", ai_.base_url()}}},
            {"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}}};
    // Entries of top replace whole top-level sections; they are not merged into them.
    for (auto& [k, val] : top.items()) cfg_[k] = val;
    // The client comes first, then the guard that takes its raw pointer, then the manager that
    // takes the guard's. Guard and manager get the address of cfg_, so later edits to it apply
    // without another make().
    client_ = std::make_unique<AIServiceClient>(cfg_, nullptr, dir_, tokens_, &clock_);
    guard_ = std::make_unique<GPTGuard>(&cfg_, logger_, &clock_);
    guard_->set_ai_service_client(client_.get());
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);
    om_->set_clock(clock_);
    om_->set_gpt_guard(guard_.get());
  }
  // Runs the coroutine on ioc_ until it returns the outcome. The plan is passed by value, so a
  // test can change its own copy and use it again.
  AIGuardOutcome step(AIGuardPlan p = sample_plan()) { return run(ioc_, om_->planner()._ai_trade_guard_step(std::move(p))); }

  asio::io_context ioc_;
  ManualClock clock_;
  FakeAIService ai_;
  fs::path dir_;
  Json cfg_;
  std::shared_ptr<AITokenSource> tokens_;
  std::unique_ptr<AIServiceClient> client_;
  std::unique_ptr<GPTGuard> guard_;
  std::unique_ptr<OrderManager> om_;
  std::shared_ptr<std::ostringstream> logs_;
  std::shared_ptr<spdlog::logger> logger_;
};

// What each mode does to the entry for an approve, a warn and a reject answer.
TEST_F(OrderManagerAIGuardTest, ModesDecideWhetherTheEntryGoesOn) {
  struct Case {
    std::string mode, answer;
    bool veto;
  };
  // Advisory lets all three answers through, strict vetoes a reject alone, and corrector vetoes a
  // warn as well. The Russian name and "hard" are other spellings, which the last check in the
  // loop sees resolved to strict and corrector.
  std::vector<Case> cases = {
      {"advisory", "approve", false}, {"advisory", "warn", false},  {"advisory", "reject", false},
      {"Строгий", "approve", false},  {"Строгий", "warn", false},   {"Строгий", "reject", true},
      {"hard", "approve", false},     {"hard", "warn", true},       {"hard", "reject", true},
  };
  for (const auto& c : cases) {
    // Each case gets a new guard, so nothing an earlier answer left in one can carry over.
    make(c.mode);
    ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with(c.answer)));
    AIGuardOutcome o = step();
    SCOPED_TRACE(c.mode + "/" + c.answer);
    EXPECT_TRUE(o.asked);
    EXPECT_EQ(o.veto, c.veto);
    EXPECT_EQ(o.ai_fields["ai_decision"], c.answer);
    // The answer and its effect are kept apart: a warn in strict mode is recorded as warn but
    // takes effect as approve.
    EXPECT_EQ(o.ai_fields["ai_effective"], c.veto ? "reject" : "approve");
    EXPECT_EQ(o.ai_fields["ai_called"], true);
    EXPECT_EQ(o.ai_fields["ai_confidence"], 0.7);
    EXPECT_EQ(o.ai_fields["ai_final_decision"], c.answer);
    EXPECT_EQ(o.ai_fields["ai_aggregator"], "consensus, provider=Gemini");
    EXPECT_EQ(o.signal_updates.contains("tg_reject_text"), c.veto);
    if (c.veto) {
      // A veto hands the signal what the rejection message needs, together with the plan's target
      // of 104; an entry that goes on gets no target here.
      EXPECT_EQ(o.signal_updates["tg_reject_parse_mode"], "Markdown");
      EXPECT_EQ(o.signal_updates["tp_price"], 104.0);
    } else {
      EXPECT_FALSE(o.signal_updates.contains("tp_price"));
    }
    EXPECT_EQ(o.signal_updates["ai_mode"], c.mode == "Строгий" ? "strict" : c.mode == "hard" ? "corrector" : "advisory");
  }
  // The guard saw the plan's extras and the ML summary.
  std::string user = ai_.requests(FakeAIService::CHAT_PATH).back().body["payload"]["messages"][1]["content"];
  // The prompt is the one of the last case, but the plan is the same in each. Its signal has no
  // passed flag, hence ml_passed=n/a.
  EXPECT_NE(user.find("timeframe=5m\n"), std::string::npos);
  EXPECT_NE(user.find("ml_proba=0.61 ml_threshold=0.55 src=per_symbol ml_passed=n/a\n"), std::string::npos) << user;
  EXPECT_NE(user.find("ml_features_present=18 / ml_features_total=20\n"), std::string::npos);
  EXPECT_NE(user.find("leverage=10\n"), std::string::npos);
}

// With force_call off, the reward ratio decides whether the service is asked: 1.2 is under the
// minimum of 1.5, and 1.5 itself passes, so the bound is inclusive. A skipped call is no veto.
TEST_F(OrderManagerAIGuardTest, GateAndMlSummary) {
  make("strict", {{"force_call", false}, {"min_rr", 1.5}});
  auto p = sample_plan();
  p.rr = 1.2;
  AIGuardOutcome o = step(p);
  EXPECT_FALSE(o.asked);
  EXPECT_FALSE(o.veto);
  EXPECT_TRUE(o.ai_fields["ai_decision"].is_null());
  // The summary is filled although the service was not asked. An absent passed flag gives null,
  // not false.
  EXPECT_EQ(o.ml_info, Json({{"proba", 0.61}, {"threshold", "0.55"}, {"passed", nullptr}, {"source", "per_symbol"},
                             {"features_present", 18}, {"features_total", 20}}));
  EXPECT_EQ(o.ml_thr, 0.55);
  p.rr = 1.5;
  EXPECT_TRUE(step(p).asked);
  // One request in total: the step at 1.2 sent none.
  EXPECT_TRUE(ai_.requests(FakeAIService::CHAT_PATH).size() == 1u);

  // Switched off: no call, all AI fields empty.
  cfg_["ai_assistant"]["trade_guard"]["enabled"] = "false";
  o = step();
  EXPECT_FALSE(o.asked);
  EXPECT_EQ(ai_.requests(FakeAIService::CHAT_PATH).size(), 1u);
}

// In a backtest trade_guard_mode has the say: cached and an unset mode skip the call, each with
// its own log line, while mirror_live_if_available does ask the service.
TEST_F(OrderManagerAIGuardTest, BacktestGateLinesAndNoLiveBook) {
  make("corrector", {{"orderbook", {{"enabled", true}}}},
       {{"backtest_settings", {{"trade_guard_mode", "cached"}}}});
  auto p = sample_plan();
  p.is_backtest = true;
  EXPECT_FALSE(step(p).asked);
  EXPECT_NE(logs_->str().find("[BT][AI_GUARD] cached mode requested, deterministic cached path is not configured; skip"),
            std::string::npos);
  // Null counts as off, and the log names it so.
  cfg_["backtest_settings"]["trade_guard_mode"] = nullptr;
  step(p);
  EXPECT_NE(logs_->str().find("[BT][AI_GUARD] skipped in backtest by config (trade_guard_mode=off)"), std::string::npos);
  cfg_["backtest_settings"]["trade_guard_mode"] = "mirror_live_if_available";
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  AIGuardOutcome o = step(p);
  EXPECT_TRUE(o.asked);
  EXPECT_TRUE(o.orderbook_ctx.is_null());  // no live book in a backtest
  std::string user = ai_.requests(FakeAIService::CHAT_PATH).back().body["payload"]["messages"][1]["content"];
  // The book is switched on in the settings, yet the prompt has to say that there is no data, so
  // that the model doesn't take silence for a quiet book.
  EXPECT_NE(user.find("orderbook_available=0\norderbook_note=no_data\n"), std::string::npos);
  // With mirroring still on, a missing guard ends in a logged skip and not in an error.
  om_->set_gpt_guard(nullptr);
  step(p);
  EXPECT_NE(logs_->str().find("[BT][AI_GUARD] mirror_live_if_available requested, but GPT_GUARD is unavailable; skip"),
            std::string::npos);
}

// A guard installed after the manager found none (the /ai command builds one) takes its place; an
// installed guard is never replaced, since its holders keep pointers to it.
TEST_F(OrderManagerAIGuardTest, GuardInstalledLaterReplacesAMissingOne) {
  make("advisory");
  // Drops a process-wide guard that an earlier test may have left, so that the lookups below start
  // from none.
  reset_gpt_guard_for_tests();
  CONFIG()["ai_assistant"] = Json{{"request_timeout_sec", "lots"}};  // the process guard cannot be built
  om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);  // no guard taken yet
  om_->set_clock(clock_);
  EXPECT_EQ(om_->planner()._gpt_guard(), nullptr);
  EXPECT_EQ(om_->planner()._gpt_guard(), nullptr);
  // Taken before the move, after which guard_ is null and the process-wide slot owns the guard.
  GPTGuard* mine = guard_.get();
  EXPECT_EQ(install_gpt_guard(std::move(guard_)), mine);
  EXPECT_EQ(om_->planner()._gpt_guard(), mine);
  // The newcomer is turned away, and the caller gets the guard already in place.
  EXPECT_EQ(install_gpt_guard(std::make_unique<GPTGuard>(&cfg_, logger_, &clock_)), mine);
  EXPECT_EQ(GPT_GUARD(), mine);
  om_->set_gpt_guard(nullptr);  // the guard goes with the reset below
  // The checks above are EXPECTs, so a failed one still reaches these resets; without them the
  // unusable timeout setting would stay for later tests.
  reset_gpt_guard_for_tests();
  reset_config_for_tests();
}

// A late answer is flagged so that the entry re-reads the price before it sends the order.
TEST_F(OrderManagerAIGuardTest, LateAnswerIsFlagged) {
  make("advisory");
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  AIGuardOutcome o = step();
  EXPECT_FALSE(o.late);
  // Replies are served in the order they were scripted: the 504 first, then the approval for the
  // retry.
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  o = step();  // one retry after 0.6 s
  EXPECT_FALSE(o.late);
  // The handler moves the clock while the request is being served, so the step measures 1.5 s
  // without the test sleeping.
  ai_.on_request([this](const fakes::FakeAIRequest&) { clock_.advance(1500ms); });
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  o = step();
  EXPECT_TRUE(o.late);
  EXPECT_GE(o.waited, 1500ms);
  // Lateness alone is no veto.
  EXPECT_FALSE(o.veto);
}

// A service that needs 11 s per answer: a time-out and its retry still reach the reject, which
// vetoes the entry; an approve that slow is late, so the entry re-checks the price first.
TEST_F(OrderManagerAIGuardTest, SlowAnswerStillDecides) {
  make("strict");
  // Applies to each request, so the 504 and its retry take 22 s on the manual clock before the
  // reject arrives.
  ai_.on_request([this](const fakes::FakeAIRequest&) { clock_.advance(11s); });
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("reject")));
  AIGuardOutcome o = step();
  EXPECT_TRUE(o.veto);
  EXPECT_EQ(o.ai_fields["ai_decision"], "reject");
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  o = step();
  EXPECT_FALSE(o.veto);
  EXPECT_TRUE(o.late);
  // The time-out, its retry and the slow approval.
  EXPECT_EQ(ai_.requests(FakeAIService::CHAT_PATH).size(), 3u);
}

// BTCUSDT gets the results 10 and -5, so its win rate is 1/2 and its average 2.5. The global
// figures weight each symbol by its number of trades: (2.5 * 2 + 4) / 3 = 3.
TEST_F(OrderManagerAIGuardTest, StatisticsContext) {
  make("advisory");
  Json perf_cfg = {{"symbol_performance", {{"enabled", true}, {"state_file", (dir_ / "perf.json").string()}}}};
  SymbolPerformanceManager spm(perf_cfg, nullptr, clock_);
  om_->set_symbol_perf_manager(&spm);
  // A manager without trades gives an object that says so, whereas no manager at all gives null,
  // as the end of the test shows.
  Json empty = om_->planner()._build_stats_ctx("BTCUSDT", "5m");
  EXPECT_EQ(empty["has_data"], false);
  EXPECT_TRUE(empty["perf"].empty());
  spm.register_trade("BTCUSDT", "5m", 10.0, "tp", clock_.now_seconds());
  spm.register_trade("BTCUSDT", "5m", -5.0, "sl", clock_.now_seconds());
  spm.register_trade("ETHUSDT", "5m", 4.0, "tp", clock_.now_seconds());
  // The symbol in lower case finds the trades registered under BTCUSDT.
  Json ctx = om_->planner()._build_stats_ctx("btcusdt", "5m");
  EXPECT_EQ(ctx["symbol_trades_count"], 2);
  EXPECT_DOUBLE_EQ(ctx["symbol_winrate"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(ctx["symbol_avg_rr"].get<double>(), 2.5);
  EXPECT_NEAR(ctx["global_winrate"].get<double>(), (0.5 * 2 + 1.0 * 1) / 3.0, 1e-12);
  EXPECT_NEAR(ctx["global_avg_rr"].get<double>(), (2.5 * 2 + 4.0) / 3.0, 1e-12);
  EXPECT_EQ(ctx["has_data"], true);
  EXPECT_TRUE(ctx["losing_streak"].is_null());
  // spm is local and is destroyed before the fixture's manager, so the manager must not keep the
  // pointer.
  om_->set_symbol_perf_manager(nullptr);
  EXPECT_TRUE(om_->planner()._build_stats_ctx("BTCUSDT", "5m").is_null());
}

// Best prices of 99.95 and 100.05 give a mid of 100, and the spread of 0.10 on it is 10 bps.
TEST(OrderManagerOrderbookTest, DepthToContext) {
  Json st = {{"top_levels", 25}, {"limit", 500}, {"include_levels", false}, {"wall_mult", 5.0},
             {"max_wall_dist_bps", 80.0}, {"band_bps", {5, 10, 25, 50}}};
  // The bid priced "x" is not a number; it is left out without spoiling the rest of its side.
  Json depth = Json::parse(R"({"bids": [["99.95", "1"], ["99.9", "1"], ["99.8", "1"], ["99.7", "10"], ["x", "1"]],
                               "asks": [["100.05", "2"], ["100.1", "3"], ["101.5", "40"]]})");
  Json ctx = TradePlanner::_orderbook_ctx_from_depth(depth, "fut", "SELL", 100.0, st);
  EXPECT_EQ(ctx["kind"], "fut");
  EXPECT_EQ(ctx["has_fut_orderbook"], true);
  EXPECT_EQ(ctx["has_spot_orderbook"], false);
  EXPECT_DOUBLE_EQ(ctx["best_bid"].get<double>(), 99.95);
  EXPECT_NEAR(ctx["spread_bps"].get<double>(), 10.0, 1e-9);
  // Band 10 bps around mid 100: bids at 99.9 or higher, asks at 100.1 or lower.
  EXPECT_EQ(ctx["bands"]["10"], Json({{"bid_sum", 2.0}, {"ask_sum", 5.0}}));
  // Taken from the 10 bps band: -3/7. The 5 bps band, with 1 against 2, would give -1/3.
  EXPECT_DOUBLE_EQ(ctx["imbalance"].get<double>(), (2.0 - 5.0) / 7.0);
  // Bid quantities 1, 1, 1, 10: median 1, the level of 10 is a wall 30 bps away; it blocks a sell.
  ASSERT_EQ(ctx["walls"].size(), 1u);
  EXPECT_EQ(ctx["walls"][0]["side"], "bid");
  // A falling price would have to eat through a large bid, so a bid wall stands in the way of a
  // SELL.
  EXPECT_EQ(ctx["walls"][0]["blocks_direction"], true);
  EXPECT_EQ(ctx["bid_wall"], ctx["walls"][0]);
  // The ask quantities 2, 3 and 40 have the median 3, so 40 is above 5 * 3 and drops out for its
  // distance alone.
  EXPECT_TRUE(ctx["ask_wall"].is_null());  // 40 at 150 bps is too far
  EXPECT_EQ(ctx["fut_best_ask"], ctx["best_ask"]);
  EXPECT_FALSE(ctx.contains("fut_bids"));
}

// Adds a fake exchange and a futures client to the guard fixture. The client runs on the inherited
// ioc_, the loop that step() drives, and finds futures and spot under the fake's one address.
class OrderManagerOrderbookFetchTest : public OrderManagerAIGuardTest {
 protected:
  void SetUp() override {
    OrderManagerAIGuardTest::SetUp();
    ex_.start();
    ex_.set_price("BTCUSDT", 100.0);
    FuturesClientOptions o;
    o.api_key = ex_.api_key();
    o.api_secret = ex_.api_secret();
    o.futures_base_url = ex_.http_base();
    o.spot_base_url = ex_.http_base();
    exchange_ = std::make_shared<FuturesClient>(ioc_.get_executor(), o);
  }
  void TearDown() override {
    // The reverse of SetUp: the client is released before the server stops, and the base fixture
    // goes last.
    exchange_.reset();
    ex_.stop();
    OrderManagerAIGuardTest::TearDown();
  }
  fakes::FakeExchange ex_;
  std::shared_ptr<FuturesClient> exchange_;
};

TEST_F(OrderManagerOrderbookFetchTest, DepthLimitErrorRetriesWithLimit100) {
  make("advisory", {{"orderbook", {{"enabled", true}, {"top_levels", 10}}}});
  ex_.script("/fapi/v1/depth", fakes::ScriptedReply::error(-4021, "Invalid depth limit."));
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  auto p = sample_plan();
  p.client = exchange_;
  AIGuardOutcome o = step(p);
  auto reqs = ex_.requests_to("/fapi/v1/depth");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("limit"), "100");  // top_levels 10 asks for 100 levels
  // The first request already asked for 100, so here the retry shows in the count and not in the
  // limit.
  EXPECT_EQ(reqs[1].param("limit"), "100");
  EXPECT_EQ(o.orderbook_ctx["kind"], "fut");
  EXPECT_EQ(o.orderbook_ctx["fut_bids"].size(), 10u);
  EXPECT_EQ(o.signal_updates["orderbook_ctx"], o.orderbook_ctx);

  // Depth for top_levels 25 and no limit: 500 levels; a limit of 2000: 1000.
  ex_.clear_requests();
  // Replaces the whole section, so the top_levels of 10 given to make() no longer applies.
  cfg_["ai_assistant"]["trade_guard"]["orderbook"] = {{"enabled", true}};
  run(ioc_, om_->planner()._build_orderbook_ctx("BTCUSDT", "BUY", 100.0, exchange_));
  cfg_["ai_assistant"]["trade_guard"]["orderbook"]["limit"] = 2000;
  run(ioc_, om_->planner()._build_orderbook_ctx("BTCUSDT", "BUY", 100.0, exchange_));
  cfg_["ai_assistant"]["trade_guard"]["orderbook"] = {{"enabled", true}, {"limit", 7}, {"top_levels", 5}};
  run(ioc_, om_->planner()._build_orderbook_ctx("BTCUSDT", "BUY", 100.0, exchange_));
  reqs = ex_.requests_to("/fapi/v1/depth");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].param("limit"), "500");
  EXPECT_EQ(reqs[1].param("limit"), "1000");
  // A limit of 7 is moved up to 10, a size the futures depth endpoint accepts.
  EXPECT_EQ(reqs[2].param("limit"), "10");

  // An empty book: three attempts, then only the flags, the errors and the kind.
  ex_.clear_requests();
  fakes::ScriptedReply empty_book;
  empty_book.status = 200;
  empty_book.body = R"({"bids":[],"asks":[]})";
  // A reply with status 200 but no levels counts as a failed attempt, so it is scripted once for
  // each of the three.
  ex_.script("/fapi/v1/depth", empty_book, 3);
  Json ctx = run(ioc_, om_->planner()._build_orderbook_ctx("BTCUSDT", "BUY", 100.0, exchange_));
  EXPECT_EQ(ex_.requests_to("/fapi/v1/depth").size(), 3u);
  EXPECT_EQ(ctx["has_fut_orderbook"], false);
  EXPECT_TRUE(ctx.contains("kind"));
  // Price figures are absent, not null or zero, so a reader of the context has to test for the
  // key.
  EXPECT_FALSE(ctx.contains("best_bid"));
}

// The guard's trade setup shows the notional, the loss at the stop as a share of it and the
// symbol's 24-hour change and quote volume (from the live ticker; none in a backtest).
TEST_F(OrderManagerOrderbookFetchTest, TradeSetupCarriesRiskNotionalAnd24hFigures) {
  make("advisory");
  ex_.set_ticker_24h("BTCUSDT", Json{{"symbol", "BTCUSDT"},
                                     {"priceChangePercent", "-3.250"},
                                     {"quoteVolume", "123456789.50"},
                                     {"lastPrice", "100"}});
  auto p = sample_plan();
  p.client = exchange_;
  p.risk_usd = 4.809;  // 1 % of the 480.9 notional
  // Reads the newest request, hence the ASSERT that each step asked: without a new request the
  // second check would read the first prompt again.
  auto user_prompt = [&] {
    return ai_.requests(FakeAIService::CHAT_PATH).back().body["payload"]["messages"][1]["content"].get<std::string>();
  };
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  ASSERT_TRUE(step(p).asked);
  std::string user = user_prompt();
  // The ticker's texts lose their trailing zeros: -3.250 is shown as -3.25.
  EXPECT_NE(user.find("risk_pct=1 position_notional=480.9 leverage=10\nch24_pct=-3.25 vol24_quote=123456789.5\n"),
            std::string::npos)
      << user;
  const auto reqs = ex_.requests_to("/fapi/v1/ticker/24hr");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].param("symbol"), "BTCUSDT");

  cfg_["backtest_settings"]["trade_guard_mode"] = "mirror_live_if_available";
  p.is_backtest = true;
  ai_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(reply_with("approve")));
  ASSERT_TRUE(step(p).asked);
  user = user_prompt();
  EXPECT_NE(user.find("risk_pct=1 position_notional=480.9 leverage=10\nch24_pct=n/a vol24_quote=n/a\n"),
            std::string::npos)
      << user;
  // Still the one live request: the backtest step did not touch the ticker.
  EXPECT_EQ(ex_.requests_to("/fapi/v1/ticker/24hr").size(), 1u);
}

}  // namespace
}  // namespace qb
