#include "ai/llm_autotuner.hpp"

#include "fakes/fixture_helpers.hpp"
#include "fakes/runtime_folders.hpp"

#include "accounting/statistics.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using qb::Json;
using namespace std::chrono;

namespace {

const system_clock::time_point NOW = system_clock::time_point(seconds(1'741'000'000));  // 2025-03-03 11:06:40 UTC

using qb::testing::CaptureSink;

std::vector<Json> json_lines(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class AutotunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qb_autotuner_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    folders.emplace(root);
    qb::reset_config_for_tests();
    history = root / "trade_history.csv";
    sink = std::make_shared<CaptureSink>();
    qb::shared_log_sink()->add_sink(sink);
  }
  void TearDown() override {
    qb::shared_log_sink()->remove_sink(sink);
    qb::reset_config_for_tests();
    folders.reset();
    fs::remove_all(root);
  }
  void write_config(const std::string& yaml) {
    std::ofstream(folders->user_dir() / "config.yaml", std::ios::binary) << yaml;
    qb::load_config();
  }
  // `n` closed trades, `wins` of them winning, closing a minute apart before NOW.
  void write_history(int n, int wins, double win = 2.0, double loss = -1.0) {
    std::ofstream out(history, std::ios::binary);
    out << "symbol,exit_time,pnl_net\n";
    for (int i = 0; i < n; ++i)
      out << "BTCUSDT," << qb::format_iso_utc(NOW - minutes(n - i)) << ',' << (i < wins ? win : loss) << '\n';
  }
  qb::LLMAutoTuner tuner(Json* cfg = nullptr) { return qb::LLMAutoTuner(cfg, nullptr, clock, history); }
  std::string config_text() { return qb::read_file(folders->user_dir() / "config.yaml").value_or(""); }

  fs::path root, history;
  std::optional<qb::testing::ScopedRuntimeFolders> folders;
  qb::ManualClock clock{NOW};
  std::shared_ptr<CaptureSink> sink;
};

Json metrics(long long trades, double pnl, double win_rate) {
  return {{"total_trades", trades}, {"pnl_total", pnl}, {"win_rate", win_rate}};
}

TEST_F(AutotunerTest, ProposalRulesMoveEachSettingOnlyItsOwnWay) {
  struct Case {
    const char* name;
    Json cfg;
    Json metrics;
    std::vector<std::pair<std::string, double>> changes;  // path, new
  };
  auto cfg = [](Json rr, Json eps, Json ml, std::string tf = "5m", long long max_changes = 3) {
    Json c = {{"ai_assistant", {{"autotuner", {{"max_changes_per_run", max_changes}}}, {"trade_guard", Json::object()}}},
              {"strategies_config", {{"pivot_breakout", {{"active_tf", tf}}}}}};
    if (!rr.is_null()) c["ai_assistant"]["trade_guard"]["min_rr"] = rr;
    Json& node = c["strategies_config"]["pivot_breakout"][tf == "1h" ? "1m" : tf];
    if (!eps.is_null()) node["entry_logic"]["breakout_epsilon_pct"] = eps;
    node["ml_infer"]["threshold"] = ml;
    return c;
  };
  const std::string RR = "ai_assistant.trade_guard.min_rr";
  const std::string EPS5 = "strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct";
  const std::string ML5 = "strategies_config.pivot_breakout.5m.ml_infer.threshold";
  const std::string EPS1 = "strategies_config.pivot_breakout.1m.entry_logic.breakout_epsilon_pct";
  const std::vector<Case> cases = {
      {"too few trades", cfg(1.5, 0.001, 0.6), metrics(19, -5, 30), {}},
      {"de-risk", cfg(1.5, 0.001, 0.6), metrics(20, 4, 40), {{RR, 1.6}, {EPS5, 0.0009}, {ML5, 0.62}}},
      {"de-risk keeps a min RR above the cap", cfg(3.0, 0.001, 0.9), metrics(20, -4, 60), {{EPS5, 0.0009}}},
      {"de-risk at the epsilon floor", cfg(1.0, 0.00005, 0.6), metrics(20, -1, 50), {{RR, 1.1}, {ML5, 0.62}}},
      {"expand", cfg(1.5, 0.001, 0.6), metrics(20, 3, 60), {{RR, 1.45}, {EPS5, 0.00105}, {ML5, 0.59}}},
      {"expand never raises a missing min RR or a low ML threshold", cfg(nullptr, 0.02, 0.5), metrics(20, 3, 60), {}},
      {"ML threshold null", cfg(1.5, nullptr, nullptr), metrics(20, -1, 10), {{RR, 1.6}, {EPS5, 0.0009}}},
      {"unknown timeframe uses 1m", cfg(1.5, 0.002, nullptr, "1h"), metrics(20, -1, 10), {{RR, 1.6}, {EPS1, 0.0018}}},
      {"one change at most", cfg(1.5, 0.001, 0.6, "5m", 1), metrics(20, -1, 10), {{RR, 1.6}}},
      {"neither rule", cfg(1.5, 0.001, 0.6), metrics(20, 3, 50), {}},
      {"zero result", cfg(1.5, 0.001, 0.6), metrics(20, 0, 45), {}},
  };
  for (const Case& c : cases) {
    Json config = c.cfg;
    auto t = tuner(&config);
    const Json p = t._build_proposal(c.metrics);
    if (c.changes.empty()) {
      EXPECT_TRUE(p.is_null()) << c.name << ": " << p.dump();
      continue;
    }
    ASSERT_TRUE(p.is_object()) << c.name;
    ASSERT_EQ(p["changes"].size(), c.changes.size()) << c.name << ": " << p.dump();
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      EXPECT_EQ(p["changes"][i]["path"], c.changes[i].first) << c.name;
      EXPECT_DOUBLE_EQ(p["changes"][i]["new"].get<double>(), c.changes[i].second) << c.name;
      EXPECT_EQ(*qb::cfg_find(p["patch"], c.changes[i].first), p["changes"][i]["new"]) << c.name;
    }
    EXPECT_EQ(p["proposal_id"], "autotuner-1741000000");
  }
}

TEST_F(AutotunerTest, MetricsOverTheWindowInFileOrder) {
  std::ofstream(history, std::ios::binary) << "exit_time,pnl_net,extra\n"
                                           << "2025-03-03T10:00:00Z,-1,\n"
                                           << "2025-03-03 10:01:00,-2\n"               // no offset: UTC
                                           << "2025-03-03T13:00:00+03:00,x,\n"        // not a number: 0
                                           << "2025-03-03T10:03:00Z,-0.5,\n"
                                           << "2025-03-03T10:04:00Z,3.25,,too many\n"  // malformed: skipped
                                           << "not a time,5,\n"
                                           << "2025-02-01T00:00:00Z,100,\n"           // before the window
                                           << "2025-03-03T10:05:00Z,4.5,\n";
  const Json m = tuner()._collect_metrics();
  EXPECT_EQ(m, Json::parse(R"({"lookback_days": 14, "total_trades": 5, "wins": 1, "losses": 3, "win_rate": 20.0,
                              "pnl_total": 1.0, "avg_pnl": 0.2, "max_losing_streak": 2})"));

  // No result column: every result is 0, which de-risks once there are enough trades.
  {
    std::ofstream out(history, std::ios::binary);
    out << "symbol\n";
    for (int i = 0; i < 20; ++i) out << "BTCUSDT\n";
  }
  Json config = {{"ai_assistant", {{"trade_guard", {{"min_rr", 1.0}}}}}};
  auto t = tuner(&config);
  const Json zero = t._collect_metrics();
  EXPECT_EQ(zero["total_trades"], 20);
  EXPECT_EQ(zero["win_rate"], 0.0);
  EXPECT_EQ(t._build_proposal(zero)["reason"], "de_risk_after_drawdown");
}

TEST_F(AutotunerTest, CycleAppliesToConfigYamlWithCommentsAndKeepsTheUndoRecord) {
  write_config(
      "# bot settings\n"
      "ai_assistant:\n"
      "  autotuner:\n"
      "    enabled: true\n"
      "    auto_apply: true   # apply what passes the check\n"
      "    interval_min: 0.5\n"
      "  trade_guard:\n"
      "    min_rr: 1.5  # guard threshold\n"
      "strategies_config:\n"
      "  pivot_breakout:\n"
      "    active_tf: 5m\n"
      "    5m:\n"
      "      entry_logic:\n"
      "        breakout_epsilon_pct: 0.001\n");
  write_history(20, 8);  // win rate 40 %, result positive: de-risk
  qb::LLMAutoTuner t(nullptr, nullptr, clock, history);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.interval_sec, 60);

  const Json r = t.run_cycle();
  EXPECT_EQ(r["mode"], "auto_apply");
  EXPECT_EQ(r["ok"], true) << r.dump();
  const std::string yaml = config_text();
  EXPECT_NE(yaml.find("# bot settings"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# apply what passes the check"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("min_rr: 1.6"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("breakout_epsilon_pct: 0.0009"), std::string::npos) << yaml;
  EXPECT_EQ(qb::CONFIG()["ai_assistant"]["trade_guard"]["min_rr"], 1.6);

  const Json state = Json::parse(*qb::read_file(t.state_file));
  EXPECT_EQ(state["last_result"], "applied");
  ASSERT_EQ(state["rollback_stack"].size(), 1u);
  EXPECT_EQ(state["rollback_stack"][0], Json::parse(R"({"applied_at": "2025-03-03T11:06:40+00:00",
      "proposal_id": "autotuner-1741000000", "changes": [
      {"path": "ai_assistant.trade_guard.min_rr", "old": 1.5, "new": 1.6},
      {"path": "strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct", "old": 0.001, "new": 0.0009}]})"));
  const auto events = json_lines(t.history_file);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "analysis");
  EXPECT_EQ(events[1]["event"], "applied");
  const auto notice = qb::autotuner_cycle_notice(r);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, "IMPORTANT");
  EXPECT_EQ(notice->text,
            "[AUTOTUNER] Applied proposal: autotuner-1741000000. The running guard takes the change at the next "
            "trading start.");

  // Ten more applies: the undo stack keeps the newest ten.
  for (int i = 1; i <= 10; ++i) {
    clock.advance(seconds(60));
    ASSERT_EQ(t.run_cycle()["ok"], true) << i;
  }
  const Json stack = t.status_snapshot()["rollback_stack"];
  ASSERT_EQ(stack.size(), 10u);
  EXPECT_EQ(stack[0]["proposal_id"], "autotuner-1741000060");
  EXPECT_EQ(stack[8]["changes"][0]["new"], 2.5);  // ten steps of 0.1 reach the cap
  ASSERT_EQ(stack[9]["changes"].size(), 1u);       // then only epsilon moves
  EXPECT_EQ(stack[9]["changes"][0]["path"], "strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct");

  // Below the trade minimum: no proposal, and nothing more is written to the configuration.
  write_history(19, 0);
  const std::string before = config_text();
  const Json r2 = t.run_cycle();
  EXPECT_EQ(r2["mode"], "analysis_only");
  EXPECT_FALSE(qb::autotuner_cycle_notice(r2));
  EXPECT_EQ(t.status_snapshot()["last_result"], "no_proposal");
  EXPECT_EQ(config_text(), before);
}

TEST_F(AutotunerTest, PathOutsideTheAllowedListIsRejected) {
  write_config(
      "ai_assistant:\n"
      "  autotuner:\n"
      "    auto_apply: true\n"
      "    allowed_paths: [' ai_assistant.trade_guard.min_rr ', '']\n"
      "  trade_guard:\n"
      "    min_rr: 1.5\n");
  write_history(20, 0);
  qb::LLMAutoTuner t(nullptr, nullptr, clock, history);
  const std::string before = config_text();
  const Json r = t.run_cycle();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["apply"]["error"], "safety_failed");
  const std::string eps = "strategies_config.pivot_breakout.1m.entry_logic.breakout_epsilon_pct";
  EXPECT_EQ(r["apply"]["safety"]["issues"], Json::array({"path_not_allowed:" + eps}));
  EXPECT_EQ(t.state()["last_error"], "safety_failed:path_not_allowed:" + eps);
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(json_lines(t.history_file).back()["event"], "apply_rejected");
  const auto notice = qb::autotuner_cycle_notice(r);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, "WARNING");
  EXPECT_EQ(notice->text, "[AUTOTUNER] Auto-apply rejected: safety_failed");
}

// The state file is the user's to edit: the apply writes the checked changes, never the stored patch.
TEST_F(AutotunerTest, ApplyWritesOnlyTheCheckedChanges) {
  write_config(
      "ai_assistant:\n"
      "  trade_guard:\n"
      "    enabled: true\n"
      "    mode: strict\n"
      "    min_rr: 1.5\n");
  const fs::path state = folders->user_dir() / "data" / "llm_autotuner_state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << R"({"last_proposal": {"proposal_id": "autotuner-1",
      "changes": [{"path": "ai_assistant.trade_guard.min_rr", "old": 1.5, "new": 1.6}],
      "patch": {"ai_assistant": {"trade_guard": {"min_rr": 99, "enabled": false, "mode": "advisory"}}}}})";
  qb::LLMAutoTuner t(nullptr, nullptr, clock, history);
  const Json r = t.apply_last_proposal();
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& tg = qb::CONFIG()["ai_assistant"]["trade_guard"];
  EXPECT_EQ(tg["min_rr"], 1.6);
  EXPECT_EQ(tg["enabled"], true);
  EXPECT_EQ(tg["mode"], "strict");
  const std::string yaml = config_text();
  EXPECT_NE(yaml.find("min_rr: 1.6"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("99"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("advisory"), std::string::npos) << yaml;
}

TEST_F(AutotunerTest, SafetyCheckIssues) {
  Json config = Json::object();
  auto t = tuner(&config);
  struct Case {
    Json proposal;
    std::vector<std::string> issues;
  };
  auto change = [](Json path, Json v) { return Json{{"path", path}, {"new", v}}; };
  const std::vector<Case> cases = {
      {nullptr, {"proposal_missing"}},
      {{{"changes", Json::array()}}, {"proposal_has_no_changes"}},
      {{{"changes",
         {change("", 1), change("risk_management.risk_percent", 1), change("ai_assistant.trade_guard.min_rr", 4.5),
          change("ai_assistant.trade_guard.min_rr", "x")}}},
       {"too_many_changes", "empty_path", "path_not_allowed:risk_management.risk_percent", "min_rr_out_of_range:4.5",
        "min_rr_not_numeric"}},
      {{{"changes",
         {change("strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct", 0.03),
          change("strategies_config.pivot_breakout.5m.ml_infer.threshold", 0.4)}}},
       {"epsilon_out_of_range:0.03", "ml_threshold_out_of_range:0.4"}},
      {{{"changes", {change("strategies_config.pivot_breakout.15m.ml_infer.threshold", 0.95)}}}, {}},
  };
  for (const Case& c : cases) {
    const Json s = t.safety_check(&c.proposal);
    EXPECT_EQ(s["issues"], Json(c.issues)) << c.proposal.dump();
    EXPECT_EQ(s["ok"], c.issues.empty());
  }
  EXPECT_EQ(t.apply_last_proposal(), Json::parse(R"({"ok": false, "error": "proposal_missing"})"));
}

TEST_F(AutotunerTest, StateFileAndSettingsErrors) {
  Json config = {{"ai_assistant", {{"autotuner", {{"enabled", true}}}}}};
  const fs::path state = folders->user_dir() / "data" / "llm_autotuner_state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << "{broken";
  auto t = tuner(&config);
  EXPECT_EQ(t.state()["last_result"], "init");
  EXPECT_EQ(Json::parse(*qb::read_file(state))["enabled"], true);
  bool warned = false;
  for (const auto& l : sink->lines) warned |= l.rfind("[AUTOTUNER] Failed to read state:", 0) == 0;
  EXPECT_TRUE(warned);

  std::ofstream(state) << R"({"last_result": "applied", "rollback_stack": 5, "mine": 1})";
  auto t2 = tuner(&config);
  EXPECT_EQ(t2.state()["last_result"], "applied");
  EXPECT_EQ(t2.state()["rollback_stack"], Json::array());
  EXPECT_EQ(t2.status_snapshot()["interval_sec"], 10800);

  config["ai_assistant"]["autotuner"]["interval_min"] = "often";
  EXPECT_THROW(tuner(&config), std::runtime_error);
}

}  // namespace
