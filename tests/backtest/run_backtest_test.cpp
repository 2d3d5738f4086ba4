#include "backtest/engine/run_backtest_overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

using namespace qb;

namespace {

BacktestTrade trade(const std::string& entry, const std::string& exit, double pnl, double margin, double risk = 0) {
  BacktestTrade t;
  t.side = "BUY";
  t.entry_time = entry;
  t.exit_time = exit;
  t.pnl_usd = pnl;
  t.margin_used_usd = margin;
  t.risk_amount_used_for_qty = risk;
  t.leverage = 10;
  t.exit_reason = "Take-Profit";
  return t;
}

BacktestResult result(const std::string& symbol, std::vector<BacktestTrade> trades) {
  BacktestResult r;
  r.symbol = symbol;
  r.trades = std::move(trades);
  return r;
}

std::vector<std::string> skipped_reasons(const Json& o) {
  std::vector<std::string> out;
  for (const auto& s : o["skipped_trade_map"]) out.push_back(s["reason"].get<std::string>());
  return out;
}

}  // namespace

TEST(IndependentSummary, SumsAndMaxima) {
  EXPECT_EQ(_build_independent_summary({}).dump(),
            R"({"mode":"independent","symbols_count":0,"total_trades":0,"total_pnl_usd":0.0,"realized_pnl_usd":0.0,)"
            R"("unrealized_pnl_usd_end":0.0,"open_positions_end":0,"peak_margin_usage_usd":0.0,)"
            R"("max_concurrent_positions":0,"max_trade_duration_minutes":0.0})");
  BacktestResult a = result("AUSDT", {trade("2024-03-01T10:00:00+00:00", "2024-03-01T11:00:00+00:00", 5, 10)});
  a.total_pnl_usd = 7, a.realized_pnl_usd = 5, a.unrealized_pnl_usd_end = 2, a.open_positions_end = 1;
  a.peak_margin_usage_usd = 30, a.max_concurrent_positions = 2, a.max_trade_duration_minutes = 60;
  BacktestResult b = result("BUSDT", {});
  b.total_pnl_usd = -1, b.realized_pnl_usd = -1, b.peak_margin_usage_usd = 50, b.max_concurrent_positions = 1;
  const Json s = _build_independent_summary({a, b});
  EXPECT_EQ(s["symbols_count"], 2);
  EXPECT_EQ(s["total_trades"], 1);
  EXPECT_DOUBLE_EQ(s["total_pnl_usd"].get<double>(), 6);
  EXPECT_DOUBLE_EQ(s["realized_pnl_usd"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(s["peak_margin_usage_usd"].get<double>(), 50);  // the largest, not the sum
  EXPECT_EQ(s["max_concurrent_positions"], 2);
  EXPECT_EQ(s["open_positions_end"], 1);
}

TEST(PortfolioOverlay, EmptyRun) {
  const Json o = _build_portfolio_overlay_fixed({}, 1000, 10, "2024-03-01", Json::object());
  EXPECT_EQ(o["realized_equity_curve"].dump(), R"([{"time":"2024-03-01T00:00:00","equity":1000.0,"drawdown_pct":0.0}])");
  EXPECT_EQ(o["input_trades_count"], 0);
  EXPECT_EQ(o["accepted_trades_count"], 0);
  EXPECT_DOUBLE_EQ(o["equity_end_usd"].get<double>(), 1000);
  EXPECT_EQ(o["note"], "fixed-risk overlay built from independent symbol backtests");
}

TEST(PortfolioOverlay, LimitsAndBudgets) {
  const Json one_order = Json::parse(R"({"max_open_orders_global":1})");
  struct Case {
    const char* name;
    std::vector<BacktestResult> results;
    Json cfg;
    std::vector<std::string> skipped;
    long long accepted;
  } cases[] = {
      {"second enters while the first is open",
       {result("AUSDT", {trade("2024-03-01T10:00:00+00:00", "2024-03-01T11:00:00+00:00", 5, 10)}),
        result("BUSDT", {trade("2024-03-01T10:30:00+00:00", "2024-03-01T12:00:00+00:00", 3, 10)})},
       one_order, {"max_global_orders"}, 1},
      {"second enters at the first one's exit",
       {result("AUSDT", {trade("2024-03-01T10:00:00+00:00", "2024-03-01T11:00:00+00:00", 5, 10)}),
        result("BUSDT", {trade("2024-03-01T11:00:00+00:00", "2024-03-01T12:00:00+00:00", 3, 10)})},
       one_order, {}, 2},
      {"margin budget: 400 open, 150 more over half of 1000",
       {result("AUSDT", {trade("2024-03-01T10:00:00", "2024-03-01T12:00:00", 0, 400),
                         trade("2024-03-01T10:10:00", "2024-03-01T12:00:00", 0, 150),
                         trade("2024-03-01T10:20:00", "2024-03-01T12:00:00", 0, 100)})},
       Json::parse(R"({"risk_management":{"max_margin_allocation_percent":0.5}})"), {"margin_limit"}, 2},
      {"risk budget of 2 % of 1000; zero risk never fails it",
       {result("AUSDT", {trade("2024-03-01T10:00:00", "2024-03-01T12:00:00", 0, 1, 15),
                         trade("2024-03-01T10:10:00", "2024-03-01T12:00:00", 0, 1, 6),
                         trade("2024-03-01T10:20:00", "2024-03-01T12:00:00", 0, 1, 5),
                         trade("2024-03-01T10:30:00", "2024-03-01T12:00:00", 0, 1, 0)})},
       Json::parse(R"({"risk_management":{"max_total_risk_exposure_percent":0.02}})"), {"risk_budget"}, 3},
      {"no equity left: every later trade with margin is skipped",
       {result("AUSDT", {trade("2024-03-01T10:00:00", "2024-03-01T10:30:00", -1000, 10),
                         trade("2024-03-01T11:00:00", "2024-03-01T12:00:00", 5, 10)})},
       Json::object(), {"margin_limit"}, 1},
  };
  for (const auto& c : cases) {
    const Json o = _build_portfolio_overlay_fixed(c.results, 1000, 10, "2024-03-01", c.cfg);
    EXPECT_EQ(skipped_reasons(o), c.skipped) << c.name;
    EXPECT_EQ(o["accepted_trades_count"], c.accepted) << c.name;
    EXPECT_EQ(o["input_trades_count"].get<long long>(), c.accepted + static_cast<long long>(c.skipped.size()));
  }
}

TEST(PortfolioOverlay, EquityCurveMarginAndTimes) {
  BacktestTrade a = trade("2024-03-01T10:00:00+00:00", "2024-03-01T11:00:00+00:00", 50, 0);
  a.quantity = 2, a.entry_price = 50, a.leverage = 10;  // margin 10 from the quantity
  BacktestTrade b = trade("2024-03-01T10:30:00+00:00", "2024-03-01T10:45:00+00:00", -105, 0);
  b.quantity = 2, b.entry_price = 50, b.leverage = 0;  // the run's leverage: 5 -> margin 20
  const Json o = _build_portfolio_overlay_fixed({result("AUSDT", {a}), result("BUSDT", {b})}, 1000, 5, "2024-03-01",
                                                Json::object());
  EXPECT_DOUBLE_EQ(o["portfolio_peak_margin_usd"].get<double>(), 30);
  EXPECT_EQ(o["portfolio_max_concurrent_positions"], 2);
  const Json& curve = o["realized_equity_curve"];
  ASSERT_EQ(curve.size(), 3u);
  EXPECT_EQ(curve[1]["time"], "2024-03-01T10:45:00");
  EXPECT_DOUBLE_EQ(curve[1]["equity"].get<double>(), 895);
  EXPECT_DOUBLE_EQ(curve[1]["drawdown_pct"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(curve[2]["equity"].get<double>(), 945);
  EXPECT_DOUBLE_EQ(o["max_drawdown_pct_realized"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(o["total_pnl_usd"].get<double>(), -55);
  EXPECT_DOUBLE_EQ(o["total_pnl_pct"].get<double>(), -5.5);
  ASSERT_EQ(o["trade_map"].size(), 2u);
  EXPECT_EQ(o["trade_map"][0]["symbol"], "BUSDT");  // in the order of the exits
  EXPECT_EQ(o["trade_map"][0]["entry_time"], "2024-03-01T10:30:00");
  EXPECT_DOUBLE_EQ(o["trade_map"][1]["margin_used_usd"].get<double>(), 10);
  EXPECT_EQ(_parse_trade_ts("2024-03-01T14:05:00+02:00"), "2024-03-01T12:05:00");
  EXPECT_FALSE(_parse_trade_ts("soon").has_value());
}

namespace {

bool holds_any_key(const Json& j, const std::vector<std::string>& banned) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (const auto& b : banned)
        if (it.key() == b) return true;
      if (holds_any_key(it.value(), banned)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (holds_any_key(v, banned)) return true;
  }
  return false;
}

}  // namespace

TEST(EffectiveSnapshot, OrderSanitisingAndNames) {
  const auto dir = std::filesystem::temp_directory_path() / ("qb_bt_snapshot_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Json cfg = Json::parse(R"({"leverage":5,"env":{"BINANCE_API_KEY":"k"},"symbol_info":{"A":{}},
      "optimal_params_map":{"A":{}},"telegram":{"bot_token":"t","chat_id":"42"},
      "binance":{"api_key":"k","api_secret":"s"},"ai_bt_overrides":{"symbols":{}}})");
  Json ctx{{"active_tf", "5m"}, {"run_config", cfg}, {"training_config", cfg}, {"risk_management_node", Json::object()},
           {"effective_strategy_node", Json::object()}, {"effective_strategy_root", Json::object()}};
  const int64_t now = 1709301905000;  // 2024-03-01 14:05:05 UTC
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto p = _write_bt_effective_snapshot(ctx, dir, "2024-03-01", "2024-03-02", {"BTCUSDT"}, now);
    ASSERT_TRUE(p);
    paths.push_back(std::filesystem::path(*p).filename().string());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"bt_effective_config_20240301_140505.json",
                                             "bt_effective_config_20240301_140505_2.json",
                                             "bt_effective_config_20240301_140505_3.json"}));
  std::ifstream in(dir / paths[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot_created_at_utc", "symbols", "start_date", "end_date",
                                            "diagnostics", "run_config", "training_config"}));
  EXPECT_EQ(doc["snapshot_created_at_utc"], "2024-03-01T14:05:05+00:00");
  EXPECT_EQ(doc["diagnostics"].dump(), R"({"active_tf":"5m"})");
  EXPECT_EQ(doc["run_config"]["leverage"], 5);
  EXPECT_TRUE(doc["run_config"].contains("ai_bt_overrides"));
  for (const char* section : {"run_config", "training_config"})
    EXPECT_FALSE(holds_any_key(doc[section], {"symbol_info", "optimal_params_map", "env", "api_key", "api_secret",
                                              "bot_token", "chat_id", "BINANCE_API_KEY"}))
        << doc[section].dump();
  EXPECT_EQ(text.find("\"k\""), std::string::npos);
  std::size_t tmp_left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) tmp_left += e.path().extension() == ".tmp";
  EXPECT_EQ(tmp_left, 0u);
  // A folder that cannot be made: nothing written, nothing raised.
  EXPECT_FALSE(_write_bt_effective_snapshot(ctx, dir / paths[0] / "sub", "a", "b", {}, now).has_value());
  std::filesystem::remove_all(dir);
}

// Snapshots of one second, also from several threads at once, take the next free names in turn and
// never replace a file; a cleared folder starts again at the plain name.
TEST(EffectiveSnapshot, SameSecondNamesNeverReplaceAFile) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("qb_bt_snapshot_names_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const Json ctx{{"active_tf", "5m"}, {"run_config", Json::object()}, {"training_config", Json::object()}};
  const int64_t now = 1709301905000;  // 2024-03-01 14:05:05 UTC
  auto write = [&] { return _write_bt_effective_snapshot(ctx, dir, "a", "b", {"BTCUSDT"}, now); };
  const std::string base = "bt_effective_config_20240301_140505";
  auto name = [&](int n) { return n == 1 ? base + ".json" : base + "_" + std::to_string(n) + ".json"; };
  ASSERT_TRUE(write());
  ASSERT_TRUE(write());
  { std::ofstream(dir / name(3)) << "keep"; }
  const auto fourth = write();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fs::path(*fourth).filename().string(), name(4));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(write());
    });
  for (auto& w : writers) w.join();
  std::set<std::string> names;
  std::size_t others = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") names.insert(e.path().filename().string());
    else ++others;
  }
  std::set<std::string> want;
  for (int n = 1; n <= 24; ++n) want.insert(name(n));
  EXPECT_EQ(names, want);
  EXPECT_EQ(others, 0u);  // no temporary file left
  std::ifstream kept(dir / name(3));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");
  fs::remove_all(dir);
  const auto again = write();
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::path(*again).filename().string(), name(1));
  fs::remove_all(dir);
}
