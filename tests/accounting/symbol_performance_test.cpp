#include "accounting/symbol_performance.hpp"

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using qb::Json;

namespace {

class SymbolPerformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qb_symperf_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    state = dir / "symbol_performance_state.json";
    config = {{"symbol_performance", {{"enabled", true}, {"state_file", state.string()}}},
              {"signal_cooldown", {{"enabled", true}}}};
  }
  void TearDown() override { fs::remove_all(dir); }

  // 12 records in thirds of 4 with the given third totals, one minute apart.
  static void feed_thirds(qb::SymbolPerformanceManager& m, const std::string& sym, double p1, double p2, double p3) {
    double t = 1'700'000'000;
    for (double third : {p1, p2, p3})
      for (int i = 0; i < 4; ++i) m.register_trade(sym, "5m", third / 4, "tp", t += 60);
  }

  fs::path dir, state;
  Json config;
  qb::ManualClock clock;
};

TEST_F(SymbolPerformanceTest, ThirdsExamples) {
  struct Case {
    double p1, p2, p3;
    double coeff;
    const char* zone;
    const char* status;
  };
  const Case cases[] = {
      {30, 30, 60, 0.375, "B", "active"},
      {50, 20, -40, 0.5333333, "A", "active"},
      {60, 0, 0, 0.2, "C", "banned"},  // just under 0.2 because of the small denominator term
  };
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  int n = 0;
  for (const auto& c : cases) {
    const std::string sym = "SYM" + std::to_string(n++) + "USDT";
    feed_thirds(m, sym, c.p1, c.p2, c.p3);
    const auto& st = m._symbols.at(sym + "@5m");
    EXPECT_NEAR(st.recent_coeff, c.coeff, 1e-6) << sym;
    EXPECT_EQ(st.status, c.status) << sym;
    EXPECT_EQ(m.get_all_stats().at({sym, "5m"}).zone, c.zone) << sym;
  }
  EXPECT_LT(m._symbols.at("SYM2USDT@5m").recent_coeff, 0.2);
  auto [allowed, reason] = m.is_symbol_allowed("sym2usdt", "5M");
  EXPECT_FALSE(allowed);
  EXPECT_EQ(reason, "symbol_perf_recent=0.20<unban_above=0.45");
  EXPECT_EQ(m.is_symbol_allowed("SYM0USDT", "5m"), std::make_pair(true, std::string("symbol_ok_recent=0.37")));  // 45 / (120 + 1e-9)
}

TEST_F(SymbolPerformanceTest, WarmupAndTenthRecord) {
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  double t = 1'700'000'000;
  for (int i = 0; i < 9; ++i) m.register_trade("BTCUSDT", "1m", -1.0, "sl", t += 60);
  const auto& st = m._symbols.at("BTCUSDT@1m");
  EXPECT_DOUBLE_EQ(st.recent_coeff, 0.0);  // negative total in warm-up
  EXPECT_EQ(st.status, "active");
  EXPECT_EQ(m.get_all_stats().at({"BTCUSDT", "1m"}).zone, "?");
  EXPECT_EQ(m.is_symbol_allowed("BTCUSDT", "1m"), std::make_pair(true, std::string("warmup_or_not_enough_trades")));
  // 10 records: thirds of 3, 3 and 4 records. Equity: -9 after nine, then +29 => total 20.
  m.register_trade("BTCUSDT", "1m", 29.0, "tp", t += 60);
  // P1 = -3, P2 = -3, P3 = 26 -> (0.5 * 26) / 20
  EXPECT_NEAR(st.recent_coeff, 13.0 / 20.0, 1e-6);
  auto stats = m.get_all_stats().at({"BTCUSDT", "1m"});
  EXPECT_EQ(stats.total_trades, 10);
  EXPECT_EQ(stats.window_trades, 10);
  EXPECT_DOUBLE_EQ(stats.total_pnl, 20.0);
  EXPECT_DOUBLE_EQ(stats.win_rate, 0.1);
  EXPECT_DOUBLE_EQ(stats.expectancy, 2.0);
  EXPECT_EQ(stats.zone, "A");
  EXPECT_EQ(m.is_symbol_allowed("OTHER", "1m"), std::make_pair(true, std::string("no_data")));
}

TEST_F(SymbolPerformanceTest, BanUnbanHysteresis) {
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  auto& st = m._symbols["BTCUSDT@5m"];
  st.total_trades = 20;
  st.status = "banned";
  // Feed records directly and recompute through a registration of a zero trade at the end.
  auto set_records = [&](std::vector<double> pnls) {
    st.trades.clear();
    double t = 1'700'000'000;
    for (double p : pnls) st.trades.push_back({t += 60, p});
  };
  // 11 records + 1 registered = 12; thirds of 4: coefficient 0.3 keeps the ban.
  set_records({10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0});
  m.register_trade("BTCUSDT", "5m", 0.0, "tp", 1'700'000'000 + 12 * 60);
  EXPECT_NEAR(st.recent_coeff, 0.2 * 10 / 20 + 0.3 * 10 / 20, 1e-6);  // 0.25
  EXPECT_EQ(st.status, "banned");
  set_records({0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0});
  m.register_trade("BTCUSDT", "5m", -10.0, "sl", 1'700'000'000 + 12 * 60);  // P3 = 20 of total 20 -> 0.5
  EXPECT_EQ(st.status, "active");
  // Between the thresholds an active key stays active.
  set_records({10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0});
  m.register_trade("BTCUSDT", "5m", 0.0, "tp", 1'700'000'000 + 12 * 60);
  EXPECT_EQ(st.status, "active");
}

TEST_F(SymbolPerformanceTest, StateRoundTripKeepsBannedZero) {
  {
    qb::SymbolPerformanceManager m(config, nullptr, clock);
    feed_thirds(m, "BTCUSDT", 60, 0, 0);
    for (int i = 0; i < 3; ++i) m.register_trade("BTCUSDT", "5m", -50, "sl", 1'700'010'000 + i);
    ASSERT_EQ(m._symbols.at("BTCUSDT@5m").status, "banned");
    ASSERT_DOUBLE_EQ(m._symbols.at("BTCUSDT@5m").recent_coeff, 0.0);
    m.register_cooldown("ETHUSDT", "5m", "TP", 1'700'000'000);
  }
  auto text = qb::read_file(state);
  ASSERT_TRUE(text);
  Json doc = Json::parse(*text);
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"version", "updated_at", "symbols"}));
  std::vector<std::string> member;
  for (auto it = doc["symbols"]["BTCUSDT@5m"].begin(); it != doc["symbols"]["BTCUSDT@5m"].end(); ++it)
    member.push_back(it.key());
  EXPECT_EQ(member, (std::vector<std::string>{"trades", "recent_coeff", "total_trades", "status", "last_update_ts",
                                              "cooldown_until_ts"}));
  EXPECT_NE(text->find("\n  \"version\": 1"), std::string::npos);  // indented by 2

  qb::SymbolPerformanceManager again(config, nullptr, clock);
  const auto& st = again._symbols.at("BTCUSDT@5m");
  EXPECT_EQ(st.status, "banned");
  EXPECT_DOUBLE_EQ(st.recent_coeff, 0.0);
  EXPECT_EQ(st.total_trades, 15);
  EXPECT_EQ(st.trades.size(), 15u);
  EXPECT_DOUBLE_EQ(again._symbols.at("ETHUSDT@5m").cooldown_until_ts, 1'700'000'000 + 3000);
  EXPECT_FALSE(again.is_symbol_allowed("BTCUSDT", "5m").first);

  again.reset();
  Json empty = Json::parse(*qb::read_file(state));
  EXPECT_TRUE(empty["symbols"].empty());
}

// Counts that do not fit, are negative or are not numbers read as missing: the records count.
TEST_F(SymbolPerformanceTest, TotalTradesReadWithRangeCheck) {
  fs::copy_file(fs::path(QB_TEST_DATA_DIR) / "symbol_performance" / "total_trades.json", state);
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  const std::pair<const char*, long long> cases[] = {{"HUGE@5m", 2},     {"NEG@5m", 2},  {"TEXT@5m", 7},
                                                     {"FRACTION@5m", 7}, {"ZERO@5m", 2}, {"BOOL@5m", 2},
                                                     {"WORD@5m", 2},     {"PLAIN@5m", 12}, {"MISSING@5m", 2}};
  for (const auto& [key, expected] : cases) {
    ASSERT_TRUE(m._symbols.count(key)) << key;
    EXPECT_EQ(m._symbols.at(key).total_trades, expected) << key;
  }
}

// A symbol that JSON cannot carry is refused where it comes in; it never blocks later saves.
TEST_F(SymbolPerformanceTest, SymbolThatIsNotUtf8IsRefused) {
  const std::string bad = "BAD\xffUSDT";
  struct Case {
    const char* what;
    std::function<void(qb::SymbolPerformanceManager&)> act;
  };
  const Case cases[] = {
      {"trade", [&](qb::SymbolPerformanceManager& m) { m.register_trade(bad, "5m", 1.0, "tp", 1'700'000'000); }},
      {"cooldown", [&](qb::SymbolPerformanceManager& m) { m.register_cooldown(bad, "5m", "tp", 1'700'000'000); }},
      {"entry already held", [&](qb::SymbolPerformanceManager& m) { m._symbols[bad + "@5m"] = qb::SymbolState{}; }},
  };
  for (const auto& c : cases) {
    fs::remove(state);
    qb::SymbolPerformanceManager m(config, nullptr, clock);
    c.act(m);
    if (std::string(c.what) != "entry already held") {
      EXPECT_TRUE(m._symbols.empty()) << c.what;
    }
    m.register_trade("BTCUSDT", "5m", 2.0, "tp", 1'700'000'100);
    auto text = qb::read_file(state);
    ASSERT_TRUE(text) << c.what;
    Json doc = Json::parse(*text);
    EXPECT_TRUE(doc["symbols"].contains("BTCUSDT@5m")) << c.what;
    EXPECT_EQ(doc["symbols"].size(), 1u) << c.what;
  }
}

TEST_F(SymbolPerformanceTest, CorruptStateIsKeptAside) {
  {
    std::ofstream(state) << "{ not json";
  }
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  EXPECT_TRUE(m._symbols.empty());
  bool quarantined = false;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("symbol_performance_state.json.corrupt-", 0) == 0) quarantined = true;
  EXPECT_TRUE(quarantined);
}

TEST_F(SymbolPerformanceTest, OldRecordsDroppedAtNextRegistration) {
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  const double day = 86400;
  m.register_trade("BTCUSDT", "1m", 5, "tp", 1000 * day);
  m.register_trade("BTCUSDT", "1m", 5, "tp", 1000 * day + 1);
  m.register_trade("BTCUSDT", "1m", -1, "sl", 1031 * day);  // 31 days later: the first two go
  const auto stats = m.get_all_stats().at({"BTCUSDT", "1m"});
  EXPECT_EQ(stats.total_trades, 3);  // trades ever
  EXPECT_DOUBLE_EQ(stats.win_rate, 0.0);
  EXPECT_DOUBLE_EQ(stats.expectancy, -1.0);
}

TEST_F(SymbolPerformanceTest, TrackingOffAndScopeSymbol) {
  Json off = config;
  off["symbol_performance"]["enabled"] = false;
  qb::SymbolPerformanceManager m(off, nullptr, clock);
  m.register_trade("BTCUSDT", "1m", 5, "tp", 1000);
  EXPECT_TRUE(m.get_all_stats().empty());
  EXPECT_EQ(m.is_symbol_allowed("BTCUSDT", "1m"), std::make_pair(true, std::string("symbol_perf_disabled")));
  m.register_cooldown("BTCUSDT", "1m", "sl", 1000);  // the cooldown still works
  EXPECT_DOUBLE_EQ(m._symbols.at("BTCUSDT@1m").cooldown_until_ts, 1000 + 600);

  Json sym = config;
  sym["symbol_performance"]["scope"] = "SYMBOL";
  sym["symbol_performance"]["state_file"] = (dir / "other.json").string();
  qb::SymbolPerformanceManager s(sym, nullptr, clock);
  s.register_trade("btcusdt", "5m", 1, "tp", 1000);
  auto stats = s.get_all_stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.begin()->first, std::make_pair(std::string("BTCUSDT"), std::string("-")));
}

TEST_F(SymbolPerformanceTest, CooldownLengths) {
  qb::SymbolPerformanceManager m(config, nullptr, clock);
  struct Case {
    const char* tf;
    const char* kind;
    double length;  // 0: no cooldown
  };
  const Case cases[] = {{"5m", "tp", 3000}, {"1h", "sl", 36000}, {"1w", "manual", 600},
                        {"15m", "BE", 9000}, {"5m", "liq", 0},    {"5m", "order", 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string sym = "C" + std::to_string(n++);
    m.register_cooldown(sym, c.tf, c.kind, 5000);
    auto it = m._symbols.find(m._make_key(sym, c.tf, "per_tf"));
    if (c.length == 0) {
      EXPECT_EQ(it, m._symbols.end()) << c.tf << c.kind;
    } else {
      ASSERT_NE(it, m._symbols.end());
      EXPECT_DOUBLE_EQ(it->second.cooldown_until_ts, 5000 + c.length) << c.tf;
      EXPECT_DOUBLE_EQ(it->second.last_update_ts, 5000);
    }
  }
  EXPECT_THROW(m.register_cooldown("X", "xm", "tp", 0), std::invalid_argument);
  // Now comes from the injected clock.
  m.register_cooldown("D", "1m", "tp");
  EXPECT_DOUBLE_EQ(m._symbols.at("D@1m").cooldown_until_ts, clock.now_seconds() + 600);
}

}  // namespace
