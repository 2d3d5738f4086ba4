/*
 * Checks the figures the planner works out for an entry (quantity, stop, target, reward ratios and
 * margin) and the refusals it gives instead. The fixture's tests go through calc(), which runs the
 * calculation on a manager reading the fixture's cfg_ and then writes a refusal into the signal. A
 * randomised test compares two arithmetic paths bit for bit, and the last test builds the planner
 * from its Deps without a manager. Moving stop and target to the fill price is checked apart from
 * these.
 */
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/helpers.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

using namespace qb;
using qb::testing::run;
namespace asio = boost::asio;

namespace {

// The manager gets a pointer to cfg_, so a test can change settings between two calls of calc()
// and keep the same manager.
class TradeParamsTest : public ::testing::Test {
 protected:
  // RejectRules calls this again between its cases: each run puts back the base configuration and
  // starts an empty log.
  void SetUp() override {
    logs_ = std::make_shared<std::ostringstream>();
    logger_ = qb::testing::string_logger("om_entry", *logs_, "%v");
    cfg_ = {{"symbol_info", {{"XUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"minQty", "0.001"},
                                        {"pricePrecision", 2}}}}},
            {"risk_management", {{"risk_amount", 10}}},
            {"transaction_costs", {{"commission_rate", 0.0004}}},
            {"tp_management", {{"mode", "RR"}, {"tp_rr_ratio", 2}}},
            {"runtime", {{"intent_db_path", (std::filesystem::temp_directory_path() / "om_entry_unused.sqlite3").string()}}}};
  }
  void make() {
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);
    om_->set_gpt_guard(nullptr);  // no guard
  }
  // The plan; a refusal is kept in refusal_ and written into the signal as the entry routine does.
  std::optional<TradeParameters> calc(Json& sig, const frame::Frame* df = nullptr, bool bt = false) {
    // The manager is built on the first call and kept until a test resets om_.
    if (!om_) make();
    PlanOutcome out = run(ioc_, om_->_calculate_trade_parameters(nullptr, sig, df, bt));
    // Overwritten on each call, so it is empty again after a plan that went through.
    refusal_ = out.refusal;
    if (out.refusal) write_refusal(sig, *out.refusal);
    return out.plan;
  }
  // A long at 100 without tf or sl_reason. The side is in lower case here and appears as BUY in
  // the log.
  static Json buy(double stop) { return {{"symbol", "XUSDT"}, {"side", "buy"}, {"price", 100.0}, {"stop_loss_price", stop}}; }
  static frame::Frame atr_frame(std::initializer_list<std::pair<const char*, double>> cols) {
    // A single row, with one column for each name and value.
    frame::Frame f({0});
    for (auto& [n, v] : cols) f.add(n, v);
    return f;
  }

  asio::io_context ioc_;
  Json cfg_;
  std::unique_ptr<OrderManager> om_;
  std::optional<TradeRefusal> refusal_;
  std::shared_ptr<std::ostringstream> logs_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The risk per unit is the distance of 2 plus the fees on entry and stop, 0.0004 * (100 + 98) =
// 0.0792. 10 / 2.0792 = 4.8095, which is cut to the step at 4.809.
TEST_F(TradeParamsTest, WorkedSizingExampleToTheDigit) {
  Json sig = buy(98.0);
  sig["sl_reason"] = "pivot";
  auto p = calc(sig);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->quantity, 4.809);
  EXPECT_DOUBLE_EQ(p->sl_price, 98.0);
  EXPECT_DOUBLE_EQ(p->tp_price, 104.0);
  EXPECT_DOUBLE_EQ(p->rr, 2.0);
  // The net gain is 4.809 * (4 - 0.0004 * (100 + 104)) = 18.8435856, divided by the risk of 10.
  EXPECT_NEAR(p->rr_net, 1.88435856, 1e-12);
  // This is the budget of 10, not the 9.9989 that remains at risk once the quantity is cut to the
  // step; the log line shows that one as trigger_risk.
  EXPECT_DOUBLE_EQ(p->risk_usd, 10.0);
  // 480.9 of notional at leverage 10, which applies here although the configuration names none.
  EXPECT_NEAR(p->margin_used, 48.09, 1e-12);
  EXPECT_EQ(p->tp_mode_used, "RR(2.00)");
  EXPECT_EQ(p->tp_details, "RR_min=2.00; RR_used=2.00; RR_net=1.88");
  EXPECT_NE(logs_->str().find(
                "[TRADE_PARAMS] symbol=XUSDT side=BUY entry=100.000000 sl=98.000000 tp=104.000000 dist=2.000000 "
                "dist_pct=2.000% dist_atr=n/a qty=4.80900000 notional=480.90 margin=48.09 rr=2.00 rr_net=1.88 "
                "sl_reason=pivot tp_mode=RR(2.00) risk_src=live_base risk_usd=10.0000 risk_basis=trigger_sl "
                "trigger_risk=9.9989 modeled_stop_risk=9.9989 stop_fill=98.000000"),
            std::string::npos)
      << logs_->str();
  const Json j = p->to_json();
  EXPECT_EQ(j["quantity"], 4.809);
  EXPECT_EQ(j["tp_mode_used"], "RR(2.00)");
}

// Each case breaks one rule of an otherwise valid plan and expects the same refusal in the
// outcome, the signal and the log.
TEST_F(TradeParamsTest, RejectRules) {
  struct Case {
    const char* name;
    Json patch;  // merged into the configuration
    double stop;
    const char* code;
    const char* log;
  };
  // A stop at 99.99 is one tick of 0.01 away, under the minimum of two. A null in a merge patch
  // removes the key, so symbol_info is gone altogether. The group is matched without regard to
  // case but quoted as written. A risk of 0.001 buys 0.001 / 2.0792 = 0.00048, less than one step.
  std::vector<Case> cases = {
      {"one tick", Json::object(), 99.99, "sl_too_close_ticks", "SL слишком близкий к цене входа (меньше 2 тиков)."},
      {"no filters", {{"symbol_info", nullptr}}, 98, "symbol_info_missing",
       "Нет symbol_info для расчёта параметров сделки."},
      {"exclude", {{"ai_bt_overrides", {{"symbols", {{"XUSDT", {{"group", "ExClUdE"}}}}}}}}, 98, "ai_profile_exclude",
       "Символ исключён AI-профилем: group=ExClUdE, risk_multiplier=1.0."},
      {"qty zero", {{"risk_management", {{"risk_amount", 0.001}}}}, 98, "qty_rounded_to_zero",
       "Объём округлился в 0 (stepSize=0.001)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh configuration the patches of earlier cases would pile up.
    SetUp();
    cfg_.merge_patch(c.patch);
    // SetUp has replaced the logger, and a manager kept from the last case was given the old one;
    // its lines would not reach the new log.
    om_.reset();
    Json sig = buy(c.stop);
    // An approval from before the calculation, which has to go, or the refused signal would still
    // read as approved.
    sig["ai_decision"] = "approve";
    EXPECT_FALSE(calc(sig));
    ASSERT_TRUE(refusal_);
    EXPECT_EQ(refusal_->code, c.code);
    EXPECT_EQ(refusal_->text, c.log);
    EXPECT_EQ(sig["reject_source"], "risk_engine");
    EXPECT_EQ(sig["reject_code"], c.code);
    EXPECT_FALSE(sig.contains("ai_decision"));
    EXPECT_NE(logs_->str().find(std::string("[XUSDT] ОТКЛОНЕНО: ") + c.log), std::string::npos) << logs_->str();
  }
  // The excluding profile does not apply to a backtest, and is dropped from its configuration.
  SetUp();
  cfg_["ai_bt_overrides"] = {{"symbols", {{"XUSDT", {{"group", "exclude"}}}}}};
  om_.reset();
  Json sig = buy(98);
  EXPECT_TRUE(calc(sig, nullptr, true));
  // A backtest run changes the very configuration it reads, so later calls on cfg_ find no
  // overrides either.
  EXPECT_FALSE(cfg_.contains("ai_bt_overrides"));
}

// Covers the corrections made to a stop before sizing: a fallback, a floor that widens it and a
// cap that tightens it. sl_reason in the signal records which one acted.
TEST_F(TradeParamsTest, StopSanityFloorAndCap) {
  // Wrong side: the fallback 1 % stop.
  Json sig = buy(101);
  auto p = calc(sig);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->sl_price, 99.0);
  EXPECT_EQ(sig["sl_reason"], "sanity|fallback_wrong_side");
  Json nostop = {{"symbol", "XUSDT"}, {"side", "BUY"}, {"price", 100.0}};
  ASSERT_TRUE((p = calc(nostop)));
  EXPECT_DOUBLE_EQ(p->sl_price, 99.0);
  // An absent stop gets the same 99 but leaves the reason empty; the fallback is marked only for a
  // stop on the wrong side.
  EXPECT_EQ(nostop["sl_reason"], "");

  // ATR floor: ATR 2, mult 1, distance 1 widens to 2; with a 50 % widening limit it is refused.
  cfg_["position_management"] = {{"initial_sl", {{"min_atr_mult", 1}}}};
  auto df = atr_frame({{"atr_m15", 2.0}});
  // Starts from a fresh signal, since the calculation writes its reason into the one it gets.
  sig = buy(99);
  ASSERT_TRUE((p = calc(sig, &df)));
  EXPECT_DOUBLE_EQ(p->sl_price, 98.0);
  EXPECT_EQ(sig["sl_reason"], "default|minATR(1.00)");
  // The distance of 1 may now grow to 1.5 at most, short of the 2 the floor asks for, so the entry
  // is refused and not given a stop inside the floor.
  cfg_["position_management"]["initial_sl"]["max_risk_expand_pct"] = 0.5;
  sig = buy(99);
  EXPECT_FALSE(calc(sig, &df));
  EXPECT_EQ(sig["reject_code"], "sl_too_close_min_atr");
  EXPECT_NE(logs_->str().find("SL слишком близко: dist=1.00 < min_atr_mult*ATR=2.00; расширение ограничено 50.00%."),
            std::string::npos);

  // Cap: pct 2 vs entry-timeframe ATR 0.5 x 3 = 1.5; distance 4 moves to 1.5.
  cfg_["position_management"] = {{"initial_sl", {{"max_dist_pct", 0.02}, {"max_atr_mult", 3}}}};
  auto df2 = atr_frame({{"atr_m1", 0.5}});
  sig = buy(96);
  // The cap uses the ATR of the entry's own timeframe: 1m selects the column atr_m1.
  sig["tf"] = "1m";
  ASSERT_TRUE((p = calc(sig, &df2)));
  EXPECT_DOUBLE_EQ(p->sl_price, 98.5);
  EXPECT_EQ(sig["sl_reason"], "default|maxSLcap(atr=1.50)");
  EXPECT_NE(logs_->str().find("[SL_SANITY_CAP] symbol=XUSDT side=BUY entry=100.00 sl_old=96.00 sl_new=98.50"),
            std::string::npos);
  // 2 % of 100 and 1.0 * 2 are both 2, and the percentage wins the tie. An entry price of zero
  // gives no cap at all.
  auto c = _pick_max_sl_distance_cap(100, 1.0, 0.02, 2);  // equal caps
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "pct");
  EXPECT_FALSE(_pick_max_sl_distance_cap(0, 1.0, 0.02, 3));
}

// The base target is 2 R, or 104. Another candidate takes its place only when its net R is higher,
// and tp_mode_used then names the figure it beat.
TEST_F(TradeParamsTest, TakeProfitModes) {
  cfg_["tp_management"]["mode"] = "HYBRID";
  Json sig = buy(98);
  // A level may be an object with a price or, as further down, a bare number. 105 lies 5 away, and
  // 5 / 2 is 2.5 R.
  sig["next_target_level"] = {{"price", 105.0}};
  auto p = calc(sig);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->tp_price, 105.0);
  EXPECT_EQ(p->tp_mode_used, "HYB(level rr=2.50)|net>1.88");
  sig = buy(98);
  sig["next_target_level"] = 104.0;  // equal net R: the base stays
  ASSERT_TRUE((p = calc(sig)));
  EXPECT_EQ(p->tp_mode_used, "RR(2.00)");

  cfg_["tp_management"]["mode"] = "mlt";
  sig = buy(98);
  // A probability of 0.5 raises the wanted ratio to 2.1, so the target is 100 + 2.1 * 2 = 104.2,
  // and a level has to beat that.
  sig["ml_proba"] = 0.5;
  ASSERT_TRUE((p = calc(sig)));
  EXPECT_DOUBLE_EQ(p->tp_price, 104.2);
  EXPECT_EQ(p->tp_mode_used, "MLT(p=0.500, rr>=2.10)|net>1.88");
  sig["next_target_level"] = 106.0;  // 3 R replaces 2.1 R
  ASSERT_TRUE((p = calc(sig)));
  EXPECT_DOUBLE_EQ(p->tp_price, 106.0);
  sig["next_target_level"] = 103.6;  // 1.8 R does not
  ASSERT_TRUE((p = calc(sig)));
  EXPECT_DOUBLE_EQ(p->tp_price, 104.2);
}

// The shift is the fill minus the planned entry, -0.5 for the short below, and it moves both
// prices, so their distances stay as planned. The results are texts with the number of decimals
// passed last.
TEST(ProtectivePrices, ReanchoredToTheFill) {
  // Planned entry 100, stop 98, target 104; filled at 101: both move by +1.
  auto t = reanchor_protective_prices("BUY", 100, 101, 98, 104, 0.01, 2);
  EXPECT_EQ(t.sl, "99.00");
  EXPECT_EQ(t.tp, "105.00");
  t = reanchor_protective_prices("SELL", 100, 99.5, 102, 96, 0.01, 2);
  EXPECT_EQ(t.sl, "101.50");
  EXPECT_EQ(t.tp, "95.50");
  // Wrong sides are forced two ticks away from the entry.
  t = force_protective_prices("BUY", 100, 100.5, 99, 0.01, 3);
  EXPECT_EQ(t.sl, "99.980");
  EXPECT_EQ(t.tp, "100.020");
}

}  // namespace

namespace {

// Exposes the raw bits, so that a difference in the last place or in the sign of a zero counts: a
// tolerance would hide the first, and == the second.
uint64_t planner_bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

// The planner's exact integer arithmetic against the decimal path alone, plan by plan, while
// prices, filters and settings change: the same figures bit for bit, texts and log lines.
TEST_F(TradeParamsTest, ExactArithmeticMatchesTheDecimalPathOnRandomPlans) {
  // The fixed seed makes a run repeatable with the same standard library; the values a
  // distribution yields may differ between libraries.
  std::mt19937_64 rng(71217);
  // pick draws one of the listed values and uni a value from a range. Both advance the same rng,
  // so adding or moving a draw changes all cases after it.
  auto pick = [&](std::initializer_list<double> v) { return *(v.begin() + rng() % v.size()); };
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const char* modes[] = {"RR", "HYBRID", "atr_band", "mlt"};
  make();  // its configuration notes are logged once, before the comparisons
  int planned = 0;
  for (int i = 0; i < 400; ++i) {
    // The ticks and steps include 0.03, 0.25, 0.3 and 5, which are not powers of ten, so rounding
    // to a number of decimals would not be enough.
    const double tick = pick({0.01, 0.1, 0.5, 0.03, 5, 1e-5, 0.0001, 0.25});
    const double step = pick({0.001, 1, 0.1, 1e-8, 0.3, 0.01});
    cfg_["symbol_info"]["XUSDT"] = {{"tickSize", tick}, {"stepSize", step}, {"minQty", step}, {"pricePrecision", 4}};
    cfg_["risk_management"]["risk_amount"] = pick({10, 1, 3.3, 25.75});
    cfg_["transaction_costs"]["commission_rate"] = pick({0.0004, 0.0002, 0.001, 0.0, 0.00035});
    cfg_["leverage"] = pick({10, 3, 20, 7, 12.5});
    cfg_["tp_management"] = {{"mode", modes[rng() % 4]},
                             {"tp_rr_ratio", pick({2, 1.5, 2.7, 1})},
                             {"hybrid", {{"level_padding_pct", pick({0.0, 0.001, 0.0025})}}},
                             {"atr_band", {{"tf", "m15"}, {"k", pick({2.5, 1.7, 3})}}}};
    cfg_["sl_management"] = {{"fallback_sl_pct", pick({0.01, 0.015, 0.007})}};
    cfg_["position_management"] = {{"initial_sl",
                                    {{"min_atr_mult", pick({0.0, 0.5, 1, 1.3})},
                                     {"max_atr_mult", pick({0.0, 3, 2.2})},
                                     {"max_dist_pct", pick({0.0, 0.02, 0.013})},
                                     {"max_risk_expand_pct", pick({0.0, 0.5, 1.5})}}}};
    const double scale = pick({1, 0.001, 100, 30000, 0.00001234});
    // About half of the entries are rounded to three decimals before scaling; the others keep the
    // full digits of a double.
    const double entry = rng() % 2 ? std::round(uni(1, 1000) * 1000) / 1000 * scale : uni(1, 1000) * scale;
    const bool buy = rng() % 2;
    // Runs from -0.2 % to 5 % of the entry. A negative distance puts the stop on the wrong side,
    // which brings the fallback stop into the comparison.
    const double dist = entry * uni(-0.002, 0.05);
    Json sig = {{"symbol", "XUSDT"}, {"side", buy ? "buy" : "SELL"}, {"price", entry},
                {"stop_loss_price", buy ? entry - dist : entry + dist}, {"tf", "1m"}};
    if (rng() % 2) sig["next_target_level"] = {{"price", buy ? entry + dist * uni(0, 5) : entry - dist * uni(0, 5)}};
    if (rng() % 2) sig["ml_proba"] = uni(0, 1);
    const double atr = entry * uni(0.0005, 0.03);
    auto df = atr_frame({{"atr_m1", atr}, {"atr_m15", atr * 1.7}, {"atr", atr * 0.9}});
    SCOPED_TRACE(::testing::Message() << "case " << i << " " << sig.dump() << " " << cfg_.dump());

    // Each path needs its own copy, because the calculation writes into the signal and the two
    // results are compared below.
    Json sig_fast = sig, sig_dec = sig;
    logs_->str("");
    const auto fast = calc(sig_fast, &df);
    const std::string log_fast = logs_->str();
    logs_->str("");
    std::optional<TradeParameters> ref;
    {
      // Keeps the planner on the decimal path for as long as it lives; the braces end that before
      // the next plan.
      exact_decimal::DecimalPathOnly only;
      ref = calc(sig_dec, &df);
    }
    // Has to end the test on a mismatch, since ref is dereferenced below whenever fast holds a
    // plan.
    ASSERT_EQ(fast.has_value(), ref.has_value());
    EXPECT_EQ(log_fast, logs_->str());
    EXPECT_EQ(sig_fast.dump(), sig_dec.dump());
    // When both refuse there are no figures to compare; the log and the signal have already been
    // checked.
    if (!fast) continue;
    ++planned;
    for (auto [a, b] : std::initializer_list<std::pair<double, double>>{{fast->quantity, ref->quantity}, {fast->sl_price, ref->sl_price},
                        {fast->tp_price, ref->tp_price}, {fast->risk_usd, ref->risk_usd},
                        {fast->margin_used, ref->margin_used}, {fast->rr, ref->rr}, {fast->rr_net, ref->rr_net}})
      EXPECT_EQ(planner_bits(a), planner_bits(b));
    EXPECT_EQ(fast->to_json().dump(), ref->to_json().dump());
    // The fill lies at the entry, one tick above it, three ticks below it or 0.1 % above it.
    const double fill = entry + pick({0.0, tick, -3 * tick, entry * 0.001});
    const auto f1 = reanchor_protective_prices(buy ? "BUY" : "SELL", entry, fill, fast->sl_price, fast->tp_price, tick, 4);
    // Comes after f1, so that only f2 takes the decimal path; it lasts until the end of this pass.
    exact_decimal::DecimalPathOnly only;
    const auto f2 = reanchor_protective_prices(buy ? "BUY" : "SELL", entry, fill, fast->sl_price, fast->tp_price, tick, 4);
    EXPECT_EQ(f1.sl, f2.sl);
    EXPECT_EQ(f1.tp, f2.tp);
    // The trace of the first failing case already holds its signal and configuration, so the
    // remaining cases would only add noise.
    if (HasFailure()) break;
  }
  // Keeps the test from passing on refusals alone, with hardly any figures compared.
  EXPECT_GT(planned, 100);
}

namespace {

// The planner built alone from its Deps: the configuration, the clock and the logger are all it
// reads for a plan without the guard; a backtest's calculation asks for the overrides' drop.
TEST(TradePlannerAlone, PlansFromItsDepsAndAsksTheBacktestDrop) {
  // There is no tp_management section here, so the target of 104 below comes from the default of 2
  // R.
  Json cfg = {{"symbol_info", {{"XUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"minQty", "0.001"},
                                          {"pricePrecision", 2}}}}},
              {"risk_management", {{"risk_amount", 10}}},
              {"transaction_costs", {{"commission_rate", 0.0004}}}};
  ManualClock clock;
  std::ostringstream logs;
  auto logger = qb::testing::string_logger("planner_alone", logs, "%v");
  int drops = 0;
  TradePlanner::Deps d;
  // The return type has to be spelled out: without it the lambda would return a copy, and the
  // caller's reference would be bound to a temporary.
  d.config = [&]() -> const Json& { return cfg; };
  d.clock = [&]() -> Clock& { return clock; };
  d.logger = logger;
  // Only counts the calls: the planner asks for the drop and leaves it to the hook, so cfg itself
  // stays unchanged here.
  d.drop_bt_overrides = [&] { ++drops; };
  TradePlanner planner(std::move(d));
  planner.set_gpt_guard(nullptr);
  asio::io_context ioc;
  Json sig = {{"symbol", "XUSDT"}, {"side", "buy"}, {"price", 100.0}, {"stop_loss_price", 98.0}};
  auto live = run(ioc, planner._calculate_trade_parameters(nullptr, sig, nullptr, false)).plan;
  ASSERT_TRUE(live);
  EXPECT_DOUBLE_EQ(live->quantity, 4.809);
  EXPECT_DOUBLE_EQ(live->tp_price, 104.0);
  EXPECT_EQ(drops, 0);
  auto bt = run(ioc, planner._calculate_trade_parameters(nullptr, sig, nullptr, true)).plan;
  ASSERT_TRUE(bt);
  EXPECT_EQ(drops, 1);
  EXPECT_NE(logs.str().find("[TRADE_PARAMS] symbol=XUSDT side=BUY entry=100.000000 sl=98.000000"), std::string::npos);

  // A refusal is returned, logged at its level; the signal keeps what it had.
  Json close = {{"symbol", "XUSDT"}, {"side", "buy"}, {"price", 100.0}, {"stop_loss_price", 99.99},
                {"ai_decision", "approve"}};
  PlanOutcome refused = run(ioc, planner._calculate_trade_parameters(nullptr, close, nullptr, false));
  EXPECT_FALSE(refused.plan);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->code, "sl_too_close_ticks");
  EXPECT_EQ(refused.refusal->level, spdlog::level::warn);
  EXPECT_FALSE(close.contains("reject_code"));
  EXPECT_EQ(close["ai_decision"], "approve");
  Json written = close;
  // Writing the refusal is a separate step for the caller; only here does the AI decision leave
  // the signal and the reject fields enter it.
  write_refusal(written, *refused.refusal);
  EXPECT_EQ(written["reject_code"], "sl_too_close_ticks");
  EXPECT_EQ(written["reject_text"], "SL слишком близкий к цене входа (меньше 2 тиков).");
  EXPECT_FALSE(written.contains("ai_decision"));
}

}  // namespace
