#include "signals/training_replay.hpp"

#include <gtest/gtest.h>

using namespace qb;
using namespace qb::replay;

namespace {
constexpr int64_t DAY0 = 1704067200000;  // 2024-01-01 00:00 UTC
constexpr int64_t MIN = 60000;
}  // namespace

TEST(Replay, ControlsAndCooldowns) {
  const TrainingControls d = read_training_controls(Json::object());
  EXPECT_EQ(d.per_bar_max_signals, 1);
  EXPECT_EQ(d.per_level_cooldown_bars, 12);
  EXPECT_EQ(d.per_symbol_cooldown_bars, 6);
  EXPECT_EQ(d.max_signals_per_day, 300);

  Quotas q(d);
  q.accept(DAY0 + 100 * MIN, 100, 1.2345674);
  EXPECT_TRUE(q.bar_full(DAY0 + 100 * MIN));
  EXPECT_TRUE(q.symbol_cooling(105));
  EXPECT_FALSE(q.symbol_cooling(106));
  EXPECT_TRUE(q.level_cooling(1.234567, 111));  // same key at 6 decimals, 11 rows later
  EXPECT_FALSE(q.level_cooling(1.234567, 112));
  EXPECT_FALSE(q.level_cooling(1.3, 101));

  Quotas none(read_training_controls(Json::parse(R"({"ml_params":{"training_controls":{"per_bar_max_signals":0}}})")));
  EXPECT_TRUE(none.bar_full(DAY0));  // 0 rejects every candidate
}

TEST(Replay, DayQuota) {
  TrainingControls c;
  c.max_signals_per_day = 3;
  Quotas q(c);
  for (int i = 0; i < 3; ++i) q.accept(DAY0 + i * 10 * MIN, static_cast<std::size_t>(i * 10));
  EXPECT_TRUE(q.day_full(DAY0 + 23 * 60 * MIN));
  EXPECT_FALSE(q.day_full(DAY0 + 24 * 60 * MIN));  // the next UTC day starts at 0
}

TEST(Replay, QualityGatesPerTimeframe) {
  const Json cfg = Json::parse(R"({"ml_params":{"training_quality_gates":{
      "default":{"level_min_touches":3,"require_impulse_pre":{"enabled":true,"lookback_period":7}},
      "5m":{"level_min_touches":2,"require_impulse_pre":{"atr_multiplier":1.5}}}}})");
  const auto g5 = resolve_training_quality_gates(cfg, "5m");
  EXPECT_EQ(g5.level_min_touches, 2);
  EXPECT_TRUE(g5.require_impulse_pre);
  EXPECT_EQ(g5.pre_lookback_period, 7);
  EXPECT_EQ(g5.pre_atr_multiplier, 1.5);
  EXPECT_EQ(resolve_training_quality_gates(cfg, "1m").level_min_touches, 3);
  // A flat mapping at the top level serves when ml_params has none.
  const auto flat = resolve_training_quality_gates(Json::parse(R"({"training_quality_gates":{"min_rvol_m5":1.1}})"), "1m");
  EXPECT_EQ(flat.min_rvol_m5, 1.1);
  EXPECT_EQ(flat.level_min_touches, 2);
  EXPECT_FALSE(flat.require_breakout_impulse);
}

TEST(Replay, EntryMode) {
  EXPECT_TRUE(confirm_on_retest(Json::object()));
  EXPECT_FALSE(confirm_on_retest(Json::parse(R"({"entry_logic":{"confirm_on_retest":false}})")));
  EXPECT_FALSE(confirm_on_retest(Json::parse(R"({"entry_logic":{"breakout_confirm_by_close":true}})")));
  EXPECT_TRUE(confirm_on_retest(Json::parse(R"({"entry_logic":{"confirm_on_retest":true,"breakout_confirm_by_close":true}})")));
  EXPECT_FALSE(confirm_on_retest(Json::parse(R"({"entry_logic":{"confirm_on_retest":true},"retest":{"enabled":false}})")));
}

TEST(Replay, LevelGates) {
  TrainingQualityGates g;
  g.level_min_touches = 2;
  g.level_min_quality_score = 0.5;
  g.fresh_contact_max_age_bars = 10;
  const Json levels = Json::parse(R"([
    {"price":1,"touch_count":3,"quality_score":0.9},
    {"price":2,"touches":1,"quality_score":0.9},
    {"price":3,"source":"failsafe"},
    {"price":4,"pivots":[{"time":0},{"time":60000}],"quality_score":0.2},
    {"price":5,"pivots":[{"time":0},{"time":120000}],"quality_score":0.7},
    {"price":6,"pivots":[[0,1.0],[600000,1.0]],"quality_score":0.7}
  ])");
  Counters c;
  // Rows from a pivot time to the current row (row 20 at 20 minutes).
  auto rows_since = [](int64_t t) -> std::optional<long long> { return 20 - t / 60000 + 1; };
  const Json kept = filter_levels(levels, "support", "primary", g, rows_since, c);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["price"], 1);
  EXPECT_EQ(kept[1]["price"], 3);  // a failsafe level without touches or score is taken at the floors
  EXPECT_EQ(kept[2]["price"], 6);  // latest pivot 10 rows ago
  EXPECT_EQ(c.get("level_reject_touches_support"), 1);
  EXPECT_EQ(c.get("level_reject_qscore_support"), 1);
  EXPECT_EQ(c.get("level_reject_fresh_support"), 1);  // latest pivot 18 rows ago
  EXPECT_EQ(c.get("level_touch_assumed_support"), 1);
  EXPECT_EQ(c.get("level_qscore_assumed_support"), 1);
  EXPECT_EQ(c.get("level_touch_from_pivots_support"), 3);
  EXPECT_EQ(c.get("level_keep_support"), 3);
}

TEST(Replay, CounterTexts) {
  EXPECT_EQ(level_source_counter("Fall-Back/v2 x.y"), "rebuild_levels_source_fall_back_v2_x_y");
  EXPECT_EQ(Counters::format_sorted({{"b", 2}, {"a", 2}, {"c", 5}}), "c=5, a=2, b=2");
  EXPECT_EQ(Counters::format_sorted({{"b", 2}, {"a", 2}, {"c", 5}}, 2), "c=5, a=2");
  EXPECT_EQ(Counters::format_sorted({}), "-");
  EXPECT_EQ(first_visited_row(10000), 100u);
  EXPECT_EQ(first_visited_row(40), 50u);
  EXPECT_EQ(progress_every(10000), 500u);
  EXPECT_EQ(progress_every(1000), 250u);
}
