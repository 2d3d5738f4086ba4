#include "signals/ml_labels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace qb;
using frame::MINUTE_MS;
using frame::NaN;

namespace {

constexpr int64_t kLabelsT0 = 1704067200000;  // 2024-01-01 00:00 UTC

// Minute rows of high, low and close from (high, low, close) triples.
frame::Frame series(const std::vector<std::array<double, 3>>& rows) {
  std::vector<int64_t> idx;
  frame::Column h, l, c;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    idx.push_back(kLabelsT0 + static_cast<int64_t>(i) * MINUTE_MS);
    h.push_back(rows[i][0]);
    l.push_back(rows[i][1]);
    c.push_back(rows[i][2]);
  }
  frame::Frame f(idx);
  f.set("high_m1", h);
  f.set("low_m1", l);
  f.set("close_m1", c);
  return f;
}

Json sig(int row, const char* side, double price, double stop) {
  return Json{{"timestamp", kLabelsT0 + row * MINUTE_MS}, {"side", side}, {"price", price}, {"stop_loss_price", stop}};
}

ml::StopFn stop_from_signal() {
  return [](std::size_t, const Json& s) -> std::optional<double> {
    if (!s.contains("stop_loss_price") || !s["stop_loss_price"].is_number()) return std::nullopt;
    return s["stop_loss_price"].get<double>();
  };
}

}  // namespace

// Entry 100, risk 1, R = 2: BUY target 102 / stop 99, SELL target 98 / stop 101.
TEST(Labels, OutcomeTable) {
  const frame::Frame h = series({
      {100.5, 99.5, 100},  // 0: signal bar
      {100.8, 99.6, 100.2},  // 1
      {102.0, 98.9, 101},    // 2: touches both BUY levels: the target wins
      {100.5, 99.5, 100.1},  // 3
      {101.2, 97.9, 98},     // 4
      {100.1, 99.9, 100.05}, // 5
  });
  struct Case {
    const char* name;
    std::vector<std::array<double, 3>> rows;  // empty: use h
    Json signal;
    int lookahead;
    std::string policy;
    double min_rr;
    std::optional<int> label;
    const char* counter;
  };
  const std::vector<Case> cases = {
      {"buy target and stop on one row", {}, sig(0, "BUY", 100, 99), 10, "horizon_close", 0, 1, "labeled_tp"},
      {"sell stop first", {}, sig(0, "sell", 100, 101), 10, "horizon_close", 0, 0, "labeled_sl"},
      {"sell target first", {}, sig(3, "SELL", 100, 101), 10, "horizon_close", 0, 1, "labeled_tp"},
      {"buy stop first", {}, sig(3, "BUY", 100, 99), 10, "horizon_close", 0, 0, "labeled_sl"},
      {"no hit: horizon close above entry", {}, sig(0, "BUY", 100, 97), 1, "horizon_close", 0, 1, "fallback_horizon"},
      {"no hit: horizon close below the R floor", {}, sig(0, "BUY", 100, 97), 1, "horizon_close", 0.1, 0, "fallback_horizon"},
      {"no hit: other policy gives no label", {}, sig(0, "BUY", 100, 97), 1, " none ", 0, std::nullopt, "no_hit_in_lookahead"},
      {"last row has no future", {}, sig(5, "BUY", 100, 99), 10, "horizon_close", 0, std::nullopt, "no_future"},
      {"bad side", {}, sig(0, "LONG", 100, 99), 10, "horizon_close", 0, std::nullopt, "invalid_side"},
      {"stop equal to entry", {}, sig(0, "BUY", 100, 100), 10, "horizon_close", 0, std::nullopt, "non_positive_risk"},
      {"no price and no stop", {}, Json{{"timestamp", kLabelsT0}, {"side", "BUY"}}, 10, "horizon_close", 0, std::nullopt, "invalid_sl"},
      {"failed stop: the price stands in", {}, Json{{"timestamp", kLabelsT0}, {"side", "BUY"}, {"price", 100}}, 10, "horizon_close", 0,
       std::nullopt, "non_positive_risk"},
      {"horizon close ends at entry", {{{100.5, 99.5, 100}, {100.1, 99.9, 100}}}, sig(0, "BUY", 100, 99), 5, "horizon_close", 0, 0,
       "fallback_horizon"},
      {"rows without high or low are skipped", {{{100.5, 99.5, 100}, {NaN, NaN, 100}, {102.5, 99.5, 102}}}, sig(0, "BUY", 100, 99), 5,
       "horizon_close", 0, 1, "labeled_tp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ml::LabelParams p;
    p.lookahead = c.lookahead;
    p.no_hit_policy = c.policy;
    p.horizon_min_rr = c.min_rr;
    p.suffix = "m1";
    const frame::Frame f = c.rows.empty() ? h : series(c.rows);
    const auto r = ml::label_signals({c.signal}, f, p, stop_from_signal());
    const Json counters = r.counters.to_json();
    EXPECT_EQ(counters["raw"], 1);
    EXPECT_EQ(counters[c.counter], 1) << counters.dump();
    ASSERT_EQ(r.labels.size(), c.label ? 1u : 0u);
    EXPECT_EQ(counters["valid"], c.label ? 1 : 0);
    if (c.label) {
      EXPECT_EQ(r.labels[0], *c.label);
    }
  }
}

// With a five-minute entry bar the signal's time is the bar's start; its own rows never decide.
TEST(Labels, FutureStartsAfterTheEntryBar) {
  std::vector<std::array<double, 3>> rows(12, {100.2, 99.8, 100});
  rows[2] = {103, 99.5, 100};   // inside the entry bar: would be a win
  rows[6] = {100.2, 98.5, 99};  // first minute after the bar: the stop
  frame::Frame f = series(rows);
  f.set("high_m5", f["high_m1"]);
  f.set("low_m5", f["low_m1"]);
  f.set("close_m5", f["close_m1"]);
  ml::LabelParams p;
  p.suffix = "m5";
  p.entry_bar_minutes = 5;
  std::size_t stop_end = 0;
  const auto r = ml::label_signals({sig(0, "BUY", 100, 99)}, f, p, [&](std::size_t end, const Json& s) -> std::optional<double> {
    stop_end = end;
    return s["stop_loss_price"].get<double>();
  });
  ASSERT_EQ(r.labels.size(), 1u);
  EXPECT_EQ(r.labels[0], 0);
  EXPECT_EQ(stop_end, 5u);  // the stop sees the whole entry bar and nothing after it
}

TEST(Labels, MissingColumnsAndCounters) {
  frame::Frame f = series({{1, 1, 1}, {1, 1, 1}});
  ml::LabelParams p;
  p.suffix = "m5";
  const auto r = ml::label_signals({sig(0, "BUY", 1, 0.5), sig(1, "BUY", 1, 0.5)}, f, p, stop_from_signal());
  EXPECT_TRUE(r.missing_columns);
  EXPECT_EQ(r.counters.raw, 2);
  EXPECT_EQ(r.counters.lookahead, 72);
}

TEST(Features, ColumnLookupAndAttachment) {
  EXPECT_EQ(ml::feature_column_candidates("adx_5m"), (std::vector<std::string>{"adx_5m", "adx_m5"}));
  EXPECT_EQ(ml::feature_column_candidates("rvol_h1"), (std::vector<std::string>{"rvol_h1", "rvol_1h", "rvol_h1", "rvol_1h"}));
  EXPECT_EQ(ml::feature_column_candidates("hourly_pct_change"),
            (std::vector<std::string>{"hourly_pct_change", "pct_change_1h", "pct_change_h1"}));

  frame::Frame f = series({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  f.set("adx_m5", {10, 11, 12, 13});
  f.set("pct_change_1h", {0.1, 0.2, 0.3, 0.4});
  std::vector<Json> sigs = {sig(1, "BUY", 1, 0), Json{{"timestamp", kLabelsT0 + 2 * MINUTE_MS + 30000}, {"own", 7.5}}};
  const std::vector<int64_t> decided = {kLabelsT0 + MINUTE_MS, kLabelsT0 + 2 * MINUTE_MS + 30000};
  const auto t = ml::attach_features_from_history(sigs, decided, f, {"adx_5m", "hourly_pct_change", "own", "absent"});
  ASSERT_EQ(t.names, (std::vector<std::string>{"adx_5m", "hourly_pct_change", "own"}));
  EXPECT_EQ(t.values[0], (std::vector<double>{11, 12}));  // latest row at or before the time
  EXPECT_EQ(t.values[1], (std::vector<double>{0.2, 0.3}));
  EXPECT_TRUE(std::isnan(t.values[2][0]));  // a signal field wins over history, missing where absent
  EXPECT_EQ(t.values[2][1], 7.5);
}

TEST(Features, TimeframeMinutes) {
  EXPECT_EQ(ml::tf_minutes("1m"), 1);
  EXPECT_EQ(ml::tf_minutes("15m"), 15);
  EXPECT_EQ(ml::tf_minutes("4h"), 240);
  EXPECT_EQ(ml::tf_minutes("1d"), 1440);
  EXPECT_EQ(ml::tf_minutes("x"), 1);
  EXPECT_EQ(ml::decision_time_ms(kLabelsT0, 5), kLabelsT0 + 4 * MINUTE_MS);
  EXPECT_EQ(ml::signal_time_ms(Json{{"timestamp", "2024-01-01T00:01:00+00:00"}}), kLabelsT0 + MINUTE_MS);
}
