#include "backtest/engine/run_single_backtest.hpp"

#include "bt_fake_store.hpp"

#include "platform/base/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace qb;
using namespace qb::bt_test;

namespace {

Json card_map() {
  return Json::parse(R"J({"BTCUSDT": {"5m": {
      "pb": {"level_finding": {"min_touches": 4}, "entry_logic": {"retest_confirmation_bars": 2}},
      "ml": {"threshold": 0.61, "calibrated_threshold": 0.58, "use_calibrated": 1}}}})J");
}

}  // namespace

TEST(RunSingleBacktest, SymbolCardApplication) {
  struct Case {
    const char* name;
    std::string symbol, tf;
    bool branch;  // the strategy root has a branch for the tf
    bool applied;
  };
  const Case cases[] = {
      {"plain root", "BTCUSDT", "5m", false, true},
      {"lower-case symbol, upper-case tf", "btcusdt", "5M", false, true},
      {"branch keeps its own value", "BTCUSDT", "5m", true, true},
      {"card for another tf", "BTCUSDT", "15m", false, false},
      {"no card for the symbol", "ETHUSDT", "5m", false, false},
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(R"J({"strategies_config": {"pivot_breakout": {
        "level_finding": {"min_touches": 2, "min_bar_distance": 5}, "entry_logic": {"epsilon_pct": 0.001}}},
        "ml_params": {"prediction_threshold": 0.5}})J");
    if (c.branch) cfg["strategies_config"]["pivot_breakout"]["5m"] = {{"level_finding", {{"min_touches", 3}}}};
    cfg["optimal_params_map"] = card_map();
    _apply_optimal_params_for_symbol(c.symbol, c.tf, cfg);
    const Json& root = cfg["strategies_config"]["pivot_breakout"];
    EXPECT_EQ(root["level_finding"]["min_touches"], c.applied ? 4 : 2) << c.name;
    EXPECT_EQ(root["level_finding"]["min_bar_distance"], 5) << c.name;  // merged, not replaced
    EXPECT_EQ(root["entry_logic"]["epsilon_pct"], 0.001) << c.name;
    if (c.branch) {
      EXPECT_EQ(root["5m"]["level_finding"]["min_touches"], 3) << c.name;
    }
    EXPECT_EQ(cfg["ml_params"]["prediction_threshold"], 0.5) << c.name;  // already set: kept
    if (c.applied) {
      const Json& node = cfg["ml_params"]["runtime"]["pivot_breakout"]["by_tf"]["5m"];
      EXPECT_EQ(node["threshold"], 0.61) << c.name;
      EXPECT_EQ(node["calibrated_threshold"], 0.58) << c.name;
      EXPECT_EQ(node["use_calibrated"], true) << c.name;
    } else {
      EXPECT_FALSE(cfg["ml_params"].contains("runtime")) << c.name;
    }
  }
  // A card threshold fills an unset prediction threshold; the "pivot_breakout" spelling of the node.
  Json cfg = {{"optimal_params_map",
               {{"XRPUSDT", {{"1m", {{"pivot_breakout", {{"active_tf", "1m"}}}, {"ml", {{"threshold", 0.7}}}}}}}}}};
  _apply_optimal_params_for_symbol("XRPUSDT", "1m", cfg);
  EXPECT_EQ(cfg["ml_params"]["prediction_threshold"], 0.7);
  EXPECT_EQ(cfg["strategies_config"]["pivot_breakout"]["active_tf"], "1m");
}

TEST(RunSingleBacktest, ErrorDocumentAndStrategyNodes) {
  BacktestErrorDoc plain{"BTCUSDT", "no_m1_data", "", "", Json()};
  EXPECT_EQ(plain.to_json(), (Json{{"symbol", "BTCUSDT"}, {"error", "no_m1_data"}}));
  BacktestErrorDoc ml{"BTCUSDT", "ml_model_missing", "optimizer_ml_model_missing", "ML-модель отсутствует: x",
                      Json{{"action", "error"}}};
  const Json j = ml.to_json();
  EXPECT_EQ(j["error_reason"], "optimizer_ml_model_missing");
  EXPECT_EQ(j["message"], "ML-модель отсутствует: x");
  EXPECT_EQ(j["ml_model_diag"]["action"], "error");

  Json cfg = Json::array();
  Json& root = _get_pb_root(cfg);
  EXPECT_TRUE(root.is_object());
  root["15M"] = {{"x", 1}};
  root["5m"] = "not a mapping";
  EXPECT_EQ(&_get_pb_tf_node(root, "15m"), &root["15M"]);
  EXPECT_EQ(&_get_pb_tf_node(root, "5m"), &root);
  EXPECT_TRUE(cfg["strategies_config"]["pivot_breakout"].contains("15M"));
}

namespace {

constexpr int64_t JAN2 = 1704153600000;  // 2024-01-02 00:00 UTC
constexpr int64_t DAY_MS = 86400000;

Json plain_config(const std::filesystem::path& models) {
  Json c = Json::parse(R"({"strategies_config":{"pivot_breakout":{
      "entry_logic":{"timeframe":"1m","confirm_on_retest":false},"level_finding":{"timeframe":"5m"}}},
      "advanced_settings":{"breakout_ttl_bars":0}})");
  c["backtest_settings"]["ml_models_dir"] = models.string();
  return c;
}

struct Progress {
  std::vector<SymbolProgress> all;
  bool off_loop = false;
  BacktesterEngine::ProgressCallback callback() {
    const auto loop = std::this_thread::get_id();
    return [this, loop](SymbolProgress p) -> boost::asio::awaitable<void> {
      off_loop = off_loop || std::this_thread::get_id() != loop;
      all.push_back(std::move(p));
      co_return;
    };
  }
  // (percent, detail) without the engine's bar events.
  std::vector<std::pair<int, std::string>> steps() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : all)
      if (!p.detail_current) out.emplace_back(p.symbol_progress, p.detail);
    return out;
  }
};

}  // namespace

TEST(RunSingleBacktest, RunsTheEngineOnThePoolWithProgressOnTheLoop) {
  FakeStore fs("rsb_plain", JAN2 + 11 * DAY_MS);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(fs.dir);
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{old_cwd};
  fs.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", JAN2, 10 * 1440, 100));
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  const Json cfg = plain_config(fs.dir / "models");
  const Json before = cfg;
  // Candles but no exchange filters (the exchange does not list the symbol): refused inside the run.
  fs.dh->symbol_data_m1["XRPUSDT"] = fs.dh->symbol_data_m1["BTCUSDT"];
  Progress seen;
  const SingleBacktestOutcome o = qb::testing::run(
      fs.ioc, run_single_backtest("XRPUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log, seen.callback()));
  ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(o));
  EXPECT_EQ(std::get<BacktestErrorDoc>(o).error.rfind("Ошибка в run_single_backtest(): ", 0), 0u)
      << std::get<BacktestErrorDoc>(o).error;
  EXPECT_EQ(seen.steps().back(), (std::pair<int, std::string>{95, "symbol_failed"}));
  EXPECT_TRUE(fs.logged("Ошибка в run_single_backtest() для XRPUSDT: "));

  Progress ok;
  const SingleBacktestOutcome r = qb::testing::run(
      fs.ioc, run_single_backtest("BTCUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log, ok.callback()));
  ASSERT_TRUE(std::holds_alternative<BacktestResult>(r)) << single_backtest_to_json(r).dump();
  const BacktestResult& res = std::get<BacktestResult>(r);
  EXPECT_EQ(res.symbol, "BTCUSDT");
  EXPECT_EQ(res.ml_model_diag["action"], "disabled");
  EXPECT_EQ(res.ml_model_diag["reason"], "disabled");
  EXPECT_TRUE(res.ml_model_diag["requested_window"].is_null());
  EXPECT_EQ(single_backtest_to_json(r)["ml_model_diag"]["models_dir"], (fs.dir / "models").string());
  EXPECT_EQ(ok.steps(), (std::vector<std::pair<int, std::string>>{
                            {5, "symbol_prepare"}, {65, "ml_skipped"}, {80, "backtester_running"},
                            {95, "symbol_completed"}}));
  // The engine's bar events reach the caller, on its loop, in order.
  long long last = -1, bars = 0;
  for (const auto& p : ok.all)
    if (p.detail_current) {
      EXPECT_EQ(p.detail, "backtester_running");
      EXPECT_EQ(p.detail_unit, "bars");
      EXPECT_EQ(p.symbol, "BTCUSDT");
      EXPECT_GT(*p.detail_current, last);
      EXPECT_GE(p.symbol_progress, 80);
      EXPECT_LE(p.symbol_progress, 94);
      last = *p.detail_current;
      ++bars;
    }
  EXPECT_GT(bars, 2);
  EXPECT_FALSE(ok.off_loop);
  EXPECT_EQ(cfg, before);
  EXPECT_TRUE(fs.logged("--- Запуск бэктеста для BTCUSDT с 2024-01-10 по 2024-01-10 ---"));
  EXPECT_TRUE(fs.logged("[BTCUSDT] Активный TF: 1m"));
  {
    const std::string text = fs.log_text.str();
    const auto at = text.find("[CONSISTENCY]");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at),
              "[CONSISTENCY] entry_tf=1m | level_tf=5m | stop_tf=15m | ml_thr=0.60 | filters_on=[]");
  }
  EXPECT_FALSE(std::filesystem::exists(fs.dir / "trade_history"));  // no journal of the live bot

  // No minute candles for the symbol: skipped without a failure event.
  fs.dh->symbol_info["ETHUSDT"] = fs.dh->symbol_info["BTCUSDT"];
  Progress none;
  const SingleBacktestOutcome n = qb::testing::run(
      fs.ioc, run_single_backtest("ETHUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log, none.callback()));
  ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(n));
  EXPECT_EQ(single_backtest_to_json(n), (Json{{"symbol", "ETHUSDT"}, {"error", "no_m1_data"}}));
  EXPECT_EQ(none.steps(), (std::vector<std::pair<int, std::string>>{{5, "symbol_prepare"}}));
  EXPECT_TRUE(fs.logged("[ETHUSDT] Нет данных M1 для периода — пропуск символа."));
}

// A window without candles is a skipped symbol; one with candles and no trade is a result.
TEST(RunSingleBacktest, WindowWithoutCandlesIsASkipNotAResult) {
  FakeStore fs("rsb_window", JAN2 + 11 * DAY_MS);
  Json rows = Json::array();  // flat candles up to 2024-01-11 23:59: nothing breaks out
  for (int64_t t = JAN2; t < JAN2 + 10 * DAY_MS; t += 60000)
    rows.push_back(Json::array({t, "100", "100", "100", "100", "10", t + 59999, "1000", 5, "5", "500", "0"}));
  fs.fake.set_klines("BTCUSDT", "1m", rows);
  fs.load({"BTCUSDT"}, "2024-01-11", "2024-01-12");
  const Json cfg = plain_config(fs.dir / "models");
  struct Case {
    const char* day;
    bool result;
  } cases[] = {{"2024-01-11", true}, {"2024-01-12", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    Progress seen;
    const SingleBacktestOutcome o = qb::testing::run(
        fs.ioc, run_single_backtest("BTCUSDT", c.day, c.day, *fs.dh, cfg, cfg, fs.log, seen.callback()));
    EXPECT_EQ(seen.steps().back(), (std::pair<int, std::string>{95, "symbol_completed"}));
    if (c.result) {
      ASSERT_TRUE(std::holds_alternative<BacktestResult>(o)) << single_backtest_to_json(o).dump();
      EXPECT_TRUE(std::get<BacktestResult>(o).trades.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(o)) << single_backtest_to_json(o).dump();
      EXPECT_EQ(single_backtest_to_json(o), (Json{{"symbol", "BTCUSDT"}, {"error", "no_window_data"},
                                                 {"message", "После обрезки по датам данных нет."}}));
    }
  }
  EXPECT_EQ(fs.count("[BTCUSDT] После обрезки по датам данных нет."), 1u);
}

TEST(RunSingleBacktest, OneMlSwitchTestForFilterAndManager) {
  // The strategy's gate decides; in existing-model-only mode without a model the ML step refuses
  // the symbol, so a refusal shows the step ran.
  FakeStore fs("rsb_flags", JAN2 + 11 * DAY_MS);
  fs.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", JAN2, 10 * 1440, 100));
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  struct Case {
    const char* name;
    Json value;  // filters_enabled.ml_signal_filter; null: absent
    bool gate_in_node;
    bool on;  // as the run's effective configuration reads it
  } cases[] = {
      {"true", true, false, true},         {"\"y\" (not a switch word there)", "y", false, false},
      {"1.0", 1.0, false, true},           {"\"1\"", "1", false, true},
      {"false", false, false, false},      {"\"off\"", "off", false, false},
      {"0", 0, false, false},              {"absent", nullptr, false, false},
      {"absent, ml_gate on in the strategy node", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = plain_config(fs.dir / "models");
    if (!c.value.is_null()) cfg["filters_enabled"]["ml_signal_filter"] = c.value;
    if (c.gate_in_node) cfg["strategies_config"]["pivot_breakout"]["signal_filters"]["ml_gate"]["enabled"] = true;
    cfg["optimizer_runtime"]["use_existing_model_only"] = true;
    EXPECT_TRUE(_should_initialize_ml_manager(cfg, "BTCUSDT"));
    Progress seen;
    const SingleBacktestOutcome o = qb::testing::run(
        fs.ioc, run_single_backtest("BTCUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log, seen.callback()));
    if (c.on) {
      ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(o));
      EXPECT_EQ(std::get<BacktestErrorDoc>(o).error_reason, "optimizer_ml_model_missing");
    } else {
      ASSERT_TRUE(std::holds_alternative<BacktestResult>(o));
      const auto steps = seen.steps();
      EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair<int, std::string>{65, "ml_skipped"}), steps.end());
      EXPECT_EQ(std::get<BacktestResult>(o).ml_model_diag["reason"], "disabled");
      // The engine got the manager (an optimiser setting asks for one), but its strategy never gates.
      EXPECT_EQ(std::get<BacktestResult>(o).ml_total_signals, 0);
    }
  }
  // Where the strategy's gate reads the switch on, a manager is needed.
  for (const Json& v : {Json(true), Json("y"), Json(1.0), Json("on")}) {
    Json cfg{{"filters_enabled", {{"ml_signal_filter", v}}}};
    EXPECT_TRUE(_ml_filter_on(cfg, "BTCUSDT")) << v.dump();
    EXPECT_TRUE(_should_initialize_ml_manager(cfg, "BTCUSDT")) << v.dump();
  }
  EXPECT_FALSE(_should_initialize_ml_manager(Json{{"filters_enabled", {{"ml_signal_filter", "off"}}}}, "BTCUSDT"));
  for (const char* mode : {"with_ml_existing", " With_ML_Train_If_Missing "}) {
    Json cfg{{"optimizer_runtime", {{"mode", mode}}}};
    EXPECT_TRUE(_should_initialize_ml_manager(cfg, "BTCUSDT")) << mode;
  }
  EXPECT_EQ(_norm_tf(" M15 "), "15m");
  EXPECT_EQ(_norm_tf("h1"), "1h");
  EXPECT_EQ(_norm_tf(""), "1m");
  EXPECT_EQ(_norm_tf("5m"), "5m");
  EXPECT_EQ(_norm_tf("max"), "max");
}

TEST(RunSingleBacktest, ACancelledRunStopsTheEngineWithinAFewHundredBars) {
  namespace asio = boost::asio;
  FakeStore fs("rsb_cancel", JAN2 + 11 * DAY_MS);
  fs.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", JAN2, 10 * 1440, 100));
  fs.load({"BTCUSDT"}, "2024-01-05", "2024-01-10");
  const Json cfg = plain_config(fs.dir / "models");
  asio::cancellation_signal sig;
  std::optional<long long> cancelled_at;
  long long last_bar = -1, total = 0;
  std::vector<std::pair<int, std::string>> steps;
  // Cancelled from the loop at the first bar event after the start.
  BacktesterEngine::ProgressCallback cb = [&](SymbolProgress p) -> boost::asio::awaitable<void> {
    if (p.detail_current) {
      last_bar = *p.detail_current;
      total = p.detail_total.value_or(0);
      if (!cancelled_at && last_bar > 0) {
        cancelled_at = last_bar;
        sig.emit(asio::cancellation_type::terminal);
      }
    } else {
      steps.emplace_back(p.symbol_progress, p.detail);
    }
    co_return;
  };
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(fs.ioc, run_single_backtest("BTCUSDT", "2024-01-05", "2024-01-10", *fs.dh, cfg, cfg, fs.log, cb),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, SingleBacktestOutcome) {
                   err = e;
                   done = true;
                 }));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < bound) qb::testing::pump(fs.ioc);
  ASSERT_TRUE(done);
  ASSERT_TRUE(cancelled_at.has_value());
  EXPECT_TRUE(is_operation_aborted(err));
  EXPECT_GT(total, 8000);
  // The engine checks every 256 bars; its events come every 5 bars at most.
  EXPECT_LE(last_bar - *cancelled_at, 256 + 5);
  EXPECT_FALSE(fs.logged("Бэктест для BTCUSDT завершён."));
  EXPECT_FALSE(fs.logged("Ошибка в run_single_backtest()"));
  EXPECT_EQ(steps.back(), (std::pair<int, std::string>{80, "backtester_running"}));
}
