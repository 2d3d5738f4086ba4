/*
 * Checks how an optimizer run is identified, scored, stored and reported. A result's parameters
 * are hashed into a cache key and the surrounding configuration into a context hash; the result
 * itself becomes a cache entry and, for the best one, a saved card. The file tests go through
 * load, change and save, handing the broken flag from the load on to the save. Durations kept in
 * cache entries can be averaged for one context, and the progress tests check the time estimates
 * and the exact user-facing text.
 */
#include "backtest/optimizer/optimizer_cache.hpp"
#include "backtest/optimizer/optimizer_progress.hpp"

#include "config/config.hpp"
#include "platform/base/files.hpp"
#include "runtime/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace qb;
using namespace qb::optimizer;
namespace fs = std::filesystem;

namespace {

class OptimizerFiles : public ::testing::Test {
 protected:
  // Each test gets a directory of its own with a random name. The runtime overrides are
  // process-wide, so relative paths in the settings resolve below root/app, and the configuration
  // is reset after the override so that nothing from an earlier test is reused.
  OptimizerFiles() {
    root = fs::temp_directory_path() / ("qb_optfiles_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "app");
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    reset_config_for_tests();
  }
  ~OptimizerFiles() override {
    reset_config_for_tests();
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    // With an error code the removal does not throw, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Sorted, because directory iteration has no defined order.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
  // 2026-01-02 03:04:05.000007 UTC
  std::chrono::system_clock::time_point now{std::chrono::microseconds{1767323045000007LL}};
};

// The values are picked to show what saving does to them: the threshold 0.99 lies above the card's
// limit of 0.95, while the profit and the score have more decimals than the card keeps.
EvalResult sample_best() {
  EvalResult r;
  r.symbol = "BTCUSDT";
  r.entry_tf = "15m";
  r.lookback_days = 90;
  r.params = Json{{"pb", {{"level_finding", {{"min_touches", 4}}}}},
                  {"ml", {{"training_weeks", 16}, {"threshold", 0.99}, {"enable_ml_filter", false}}}};
  r.metrics = Metrics{100.1234567, 1.5, 50, 10, 20};
  r.score = 121.0000004;
  r.run_id = "opt_BTCUSDT_15m_004";
  return r;
}

}  // namespace

// The hash text is Python-compatible compact JSON: keys sorted, reals rounded to 10 decimals and
// always with a point, non-ASCII (and DEL) as \uXXXX with surrogate pairs; the digest is its SHA-1.
TEST(OptimizerStableHash, CompactTextAndSha1) {
  // Integers stay integers, so 3 gets no point while 1.0 keeps it, and 1e-05 keeps its exponent
  // form. 2.5e-11 vanishes at 10 decimals and becomes 0.0. The key "ж" sorts last, after "t".
  const Json p = Json::parse(R"({"b":1,"a":[1.0,0.0008,1e-05,0.123456789012345,2.5e-11,3],"ж":"é😀\u007f\n","t":true,"n":null})");
  EXPECT_EQ(_stable_hash_text(p),
            R"({"a":[1.0,0.0008,1e-05,0.123456789,0.0,3],"b":1,"n":null,"t":true,"\u0436":"\u00e9\ud83d\ude00\u007f\n"})");
  EXPECT_EQ(_stable_hash(p), "7da98cad64d6c72f08460b96cf354c024d39f643");
}

TEST(OptimizerStableHash, CacheKeyIsSha1OfItsOwnPayload) {
  const Json params = Json::parse(
      R"({"pb":{"level_finding":{"min_touches":3}},"ml":{"training_weeks":16,"threshold":0.65,"enable_ml_filter":true}})");
  // The digest is a literal, so any change to the payload's fields, their order or the number
  // format fails here; keys computed before such a change would no longer match.
  EXPECT_EQ(_build_eval_cache_key(" btcusdt", "15m", 90, params, "abc"), "63624a7a31daa292f8d63e2ff9949258dec7a923");
  // Days that do not read count as 30, and at least 1.
  EXPECT_EQ(_build_eval_cache_key("BTCUSDT", "15m", "x", params, "abc"), _build_eval_cache_key("BTCUSDT", "15m", 30, params, "abc"));
  EXPECT_EQ(_build_eval_cache_key("BTCUSDT", "15m", -4, params, "abc"), _build_eval_cache_key("BTCUSDT", "15m", 1, params, "abc"));
}

// The context hash holds no date; any value of the strategy node or filters_enabled changes it.
TEST(OptimizerStableHash, ContextHashFollowsStrategyAndFilters) {
  Json cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{"15m":{"level_finding":{"min_touches":3}}}},
                             "filters_enabled":{"adx_filter":true},"ml_params":{"training_data_weeks":20}})");
  const Json settings = Json::object();
  const std::string base = _build_eval_context_hash("15m", 90, settings, "strategy_only", cfg);
  EXPECT_EQ(base.size(), 40u);
  EXPECT_EQ(base, _build_eval_context_hash(" 15M ", 90, settings, "strategy_only", cfg));
  // Each copy differs from cfg in one value. The third shows that ml_params count even in
  // strategy_only mode.
  Json c1 = cfg;
  c1["strategies_config"]["pivot_breakout"]["15m"]["level_finding"]["min_touches"] = 4;
  Json c2 = cfg;
  c2["filters_enabled"]["adx_filter"] = false;
  Json c3 = cfg;
  c3["ml_params"]["training_data_weeks"] = 21;
  for (const Json* c : {&c1, &c2, &c3}) EXPECT_NE(base, _build_eval_context_hash("15m", 90, settings, "strategy_only", *c));
  EXPECT_NE(base, _build_eval_context_hash("15m", 91, settings, "strategy_only", cfg));
  EXPECT_NE(base, _build_eval_context_hash("15m", 90, settings, "with_ml_existing", cfg));
  EXPECT_NE(base, _build_eval_context_hash("15m", 90, Json{{"max_training_weeks", 8}}, "strategy_only", cfg));
}

TEST(OptimizerValues, BaseMlPartAndTrainingCap) {
  const Json cfg = Json::parse(R"({"ml_params":{"training_data_weeks":30,"prediction_threshold":0.2,
      "feature_sets":{"pivot_breakout":{"5m":{"training_data_weeks":"40"}}}},"filters_enabled":{"ml_signal_filter":false}})");
  // The configured threshold 0.2 is raised to 0.35. The feature set's own "40" weeks apply to 5m
  // alone, so 15m keeps the general 30. An empty configuration gives 24 weeks, 0.65 and an enabled
  // filter.
  EXPECT_EQ(_base_ml_part(cfg, "15m"), Json::parse(R"({"training_weeks":30,"threshold":0.35,"enable_ml_filter":false})"));
  EXPECT_EQ(_base_ml_part(cfg, "5m")["training_weeks"], 40);
  EXPECT_EQ(_base_ml_part(Json::object(), "5m"), Json::parse(R"({"training_weeks":24,"threshold":0.65,"enable_ml_filter":true})"));
  struct Case {
    const char* tf;
    Json settings;
    Json requested;
    // The result is the requested weeks cut to a cap: 12 by default for 1m and 16 for 5m, unless
    // max_training_weeks sets another. Fractions are dropped, so 10.9 gives 10, and an unreadable
    // request ends at 16 for 5m. A cap of 0 counts as 1, and the cap may be text: "20" cuts 30 to
    // 20.
    long long want;
  } cases[] = {{"1m", Json::object(), 24, 12},
               {"5m", Json::object(), 24, 16},
               {"5m", Json::object(), 10.9, 10},
               {"5m", Json::object(), "abc", 16},
               {"5m", Json{{"max_training_weeks", 0}}, 24, 1},
               {"15m", Json{{"max_training_weeks", "20"}}, 30, 20}};
  for (const auto& c : cases) EXPECT_EQ(_effective_training_weeks(c.tf, c.settings, c.requested), c.want) << c.tf;
}

TEST(OptimizerScore, MetricsAndScores) {
  const Metrics m = _extract_metrics(
      Json{{"total_pnl_usd", 100}, {"profit_factor", 1.5}, {"win_rate_pct", 50}, {"max_drawdown_pct", 10}, {"total_trades", 20}});
  EXPECT_DOUBLE_EQ(_compute_score(m, ""), 121.0);
  Metrics four = m;
  four.trades = 4;
  // With the other metrics unchanged, 4 trades instead of 20 bring the robust score down from 121
  // to 58.9.
  EXPECT_NEAR(_compute_score(four, "robust_score"), 58.9, 1e-9);
  EXPECT_DOUBLE_EQ(_compute_score(m, " PF "), 1.5);
  EXPECT_DOUBLE_EQ(_compute_score(m, "net_pnl"), 100);
  EXPECT_DOUBLE_EQ(_compute_score(m, "win_rate"), 50);
  EXPECT_DOUBLE_EQ(_compute_score(m, "count"), 20);
  Metrics none = m;
  // A run without trades scores 0 whatever the metric's name, and despite its profit of 100 here.
  none.trades = 0;
  EXPECT_DOUBLE_EQ(_compute_score(none, "anything"), 0);
  // First key present wins; negatives clamp; what does not convert is 0.
  const Metrics c = _extract_metrics(Json{{"pnl", "-5"}, {"total_pnl_usd", 9}, {"pf", -2}, {"num_trades", "x"}});
  EXPECT_DOUBLE_EQ(c.pnl, -5);
  EXPECT_DOUBLE_EQ(c.profit_factor, 0);
  EXPECT_EQ(c.trades, 0);
}

TEST_F(OptimizerFiles, SavedCardHasEveryField) {
  const Json card = _build_saved_entry(sample_best(), Json::object(), now);
  EXPECT_EQ(card["pb"], Json::parse(R"({"level_finding":{"min_touches":4}})"));
  // The run gave a single threshold, 0.99; limited to 0.95 it fills both threshold fields, and
  // use_calibrated stays false.
  EXPECT_EQ(card["ml"], Json::parse(R"({"threshold":0.95,"calibrated_threshold":0.95,"use_calibrated":false,
                                         "training_weeks":16,"enable_ml_filter":false})"));
  const Json& meta = card["meta"];
  EXPECT_EQ(meta["entry_tf"], "15m");
  EXPECT_EQ(meta["lookback_days"], 90);
  EXPECT_DOUBLE_EQ(meta["score"].get<double>(), 121.0);
  // The card keeps six decimals: 100.1234567 becomes 100.123457, and the score 121.0000004 becomes
  // 121.0.
  EXPECT_DOUBLE_EQ(meta["pnl"].get<double>(), 100.123457);
  EXPECT_EQ(meta["trades"], 20);
  EXPECT_EQ(meta["run_id"], "opt_BTCUSDT_15m_004");
  EXPECT_EQ(meta["metric_to_optimize"], "robust_score");
  EXPECT_EQ(meta["source"], "optimizer");
  EXPECT_EQ(meta["saved_at"], "2026-01-02T03:04:05.000007+00:00");
  for (const char* k : {"profit_factor", "winrate", "max_drawdown_pct"}) EXPECT_TRUE(meta.contains(k)) << k;
}

// Other symbols and timeframes stay; the file is indented by 2 and written through a temporary file.
TEST_F(OptimizerFiles, CardMapKeepsOtherEntries) {
  const Json settings = Json{{"map_path", "cards/optimal_params.json"}};
  Json existing = Json::parse(R"({"ETHUSDT":{"5m":{"pb":{"a":1}}},"BTCUSDT":{"1m":{"pb":{"b":2}},"15m":{"pb":{"old":true}}}})");
  atomic_write_file(root / "app" / "cards" / "optimal_params.json", existing.dump());
  LoadedFile loaded = _load_optimal_map(settings);
  ASSERT_FALSE(loaded.broken);
  // The whole map is loaded, one card is replaced and the whole map is written back; saving a map
  // with just the new card would lose the other entries.
  loaded.data["BTCUSDT"]["15m"] = _build_saved_entry(sample_best(), settings, now);
  const fs::path written = _save_optimal_map(settings, loaded.data, loaded.broken, now);
  EXPECT_EQ(written, root / "app" / "cards" / "optimal_params.json");
  const std::string body = *read_file(written);
  EXPECT_NE(body.find("\n  \"ETHUSDT\": {\n    \"5m\""), std::string::npos);
  const Json back = Json::parse(body);
  EXPECT_EQ(back["ETHUSDT"], existing["ETHUSDT"]);
  EXPECT_EQ(back["BTCUSDT"]["1m"], existing["BTCUSDT"]["1m"]);
  EXPECT_EQ(back["BTCUSDT"]["15m"]["meta"]["run_id"], "opt_BTCUSDT_15m_004");
  // Neither a temporary file nor a copy set aside may remain after a normal save.
  EXPECT_EQ(names_in(root / "app" / "cards"), std::vector<std::string>{"optimal_params.json"});
}

// An unreadable card or cache file is kept aside before the run's own entries replace it.
TEST_F(OptimizerFiles, UnreadableFilesAreKeptAside) {
  const Json settings = Json::object();
  atomic_write_file(root / "app" / "optimal_params.json", "{\"ETHUSDT\": {");
  atomic_write_file(root / "app" / "optimizer_results" / "eval_cache.json", "[1, 2");
  // Truncated JSON does not throw: the load returns empty data with broken set. The save needs
  // that flag to know that the old file must be moved away first, under a name with the time of
  // the save to the second.
  LoadedFile cards = _load_optimal_map(settings);
  LoadedFile cache = _load_eval_cache(settings);
  EXPECT_TRUE(cards.broken);
  EXPECT_TRUE(cache.broken);
  EXPECT_TRUE(cards.data.empty());
  EXPECT_TRUE(cache.data.empty());
  cards.data["BTCUSDT"]["15m"] = Json{{"pb", Json::object()}};
  _save_optimal_map(settings, cards.data, cards.broken, now);
  cache.data["k"] = Json{{"score", 1}};
  _save_eval_cache(settings, cache.data, cache.broken, now);
  // The file set aside keeps the unreadable text byte for byte, so its content can still be
  // recovered by hand.
  EXPECT_EQ(*read_file(root / "app" / "optimal_params.json.broken-20260102_030405"), "{\"ETHUSDT\": {");
  EXPECT_EQ(*read_file(root / "app" / "optimizer_results" / "eval_cache.json.broken-20260102_030405"), "[1, 2");
  EXPECT_EQ(Json::parse(*read_file(root / "app" / "optimal_params.json")), cards.data);
  // The cache wraps its entries in "items", whereas the card file is the bare map.
  EXPECT_EQ(Json::parse(*read_file(root / "app" / "optimizer_results" / "eval_cache.json"))["items"], cache.data);
}

// The older flat form is read; the next save writes {version 1, saved_at, items}.
TEST_F(OptimizerFiles, FlatCacheIsReadAndRewrittenVersioned) {
  const Json settings = Json{{"cache_path", "c/my_cache.json"}};
  const Json flat = Json::parse(R"({"k1":{"symbol":"BTCUSDT","score":3}})");
  atomic_write_file(root / "app" / "c" / "my_cache.json", flat.dump());
  LoadedFile cache = _load_eval_cache(settings);
  EXPECT_FALSE(cache.broken);
  EXPECT_EQ(cache.data, flat);
  _save_eval_cache(settings, cache.data, false, now);
  const Json doc = Json::parse(*read_file(root / "app" / "c" / "my_cache.json"));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["saved_at"], "2026-01-02T03:04:05.000007+00:00");
  EXPECT_EQ(doc["items"], flat);
  // Loading unwraps the items, so callers get the same data from the flat and the versioned form.
  EXPECT_EQ(_load_eval_cache(settings).data, flat);
  // A missing file is no error and nothing is kept aside.
  EXPECT_FALSE(_load_eval_cache(Json{{"cache_path", "none.json"}}).broken);
}

TEST_F(OptimizerFiles, CacheEntryRoundTrip) {
  EvalResult r = sample_best();
  r.duration_sec = 12.34567;
  const Json entry = _build_cache_entry(r, "ctx", now);
  for (const char* k : {"symbol", "entry_tf", "lookback_days", "context_hash", "params", "metrics", "score", "run_id",
                        "duration_sec", "saved_at"})
    EXPECT_TRUE(entry.contains(k)) << k;
  // The exact count makes a newly added field fail here until it is listed above.
  EXPECT_EQ(entry.size(), 10u);
  // Stored to three decimals: 12.34567 becomes 12.346.
  EXPECT_DOUBLE_EQ(entry["duration_sec"].get<double>(), 12.346);
  EvalResult candidate;
  candidate.symbol = "X";
  candidate.run_id = "opt_X_15m_009";
  // Where the entry and the candidate differ, the stored symbol and run_id win over "X" and
  // "opt_X_15m_009".
  const EvalResult back = _eval_result_from_cache(entry, candidate, "robust_score");
  EXPECT_TRUE(back.from_cache);
  EXPECT_EQ(back.symbol, "BTCUSDT");
  EXPECT_EQ(back.run_id, "opt_BTCUSDT_15m_004");
  // Unlike the card, the cache entry keeps the score unrounded, so 121.0000004 comes back as it
  // was.
  EXPECT_DOUBLE_EQ(back.score, r.score);
  EXPECT_EQ(back.params, r.params);
  // A score that does not convert is computed from the stored metrics.
  Json bad = entry;
  bad["score"] = "n/a";
  EXPECT_DOUBLE_EQ(_eval_result_from_cache(bad, candidate, "pf").score, 1.5);

  // Only a and b count: c has another context and d has a duration of 0. The mean is (12.346 + 20)
  // / 2 = 16.173 seconds.
  Json entries = Json::object();
  entries["a"] = entry;
  entries["b"] = entry;
  entries["b"]["duration_sec"] = 20.0;
  entries["c"] = entry;
  entries["c"]["context_hash"] = "other";
  entries["d"] = entry;
  entries["d"]["duration_sec"] = 0;
  EXPECT_NEAR(*_average_cached_run_seconds(entries, "ctx", "15m", 90), (12.346 + 20.0) / 2, 1e-9);
  // No entry has a 30-day window, and the result is then empty rather than 0.
  EXPECT_FALSE(_average_cached_run_seconds(entries, "ctx", "15m", 30).has_value());
}

TEST(OptimizerProgress, DurationsAndEstimates) {
  EXPECT_EQ(_format_elapsed_short(0), "0m 00s");
  // Seconds are cut, not rounded, so 75.9 reads 1m 15s. From an hour on they are dropped: 3725
  // seconds are 1h 02m. Negative time counts as 0.
  EXPECT_EQ(_format_elapsed_short(75.9), "1m 15s");
  EXPECT_EQ(_format_elapsed_short(3725), "1h 02m");
  EXPECT_EQ(_format_elapsed_short(-3), "0m 00s");
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("15m", 90, std::nullopt, std::nullopt, "strategy_only"), 1620);
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("15m", 7, std::nullopt, std::nullopt, "strategy_only"), 63);
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("1h", 1, std::nullopt, std::nullopt, "strategy_only"), 45);
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("5m", 30, 12, std::nullopt, "with_ml_existing"), 1800);
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("15m", 30, std::nullopt, std::nullopt, "with_ml_existing"), 220);
  // A duration given as the fourth argument is returned as it is: 7.5 here, where the same
  // timeframe and window give 1620 without it.
  EXPECT_DOUBLE_EQ(_estimate_run_seconds("15m", 90, std::nullopt, 7.5, "strategy_only"), 7.5);
  // Without an average run time there is no estimate at all, which differs from 0 seconds left.
  EXPECT_FALSE(_estimate_remaining_seconds(0, 10, std::nullopt).has_value());
  EXPECT_DOUBLE_EQ(*_estimate_remaining_seconds(3, 10, 10.0), 70);
  // With a run in progress, 7 runs are open: 6 later ones at 10 seconds make 60, and the current
  // one has 12 - 4 = 8 seconds left.
  EXPECT_DOUBLE_EQ(*_estimate_remaining_seconds(3, 10, 10.0, 4, 12.0, true), 60 + 8);
  // More runs completed than planned gives 0, not a negative time.
  EXPECT_DOUBLE_EQ(*_estimate_remaining_seconds(12, 10, 10.0), 0);
  EXPECT_DOUBLE_EQ(_run_percent(45, 100), 45);
  // A run that outlasts its estimate stays at 99, so 100 is never reached by elapsed time alone;
  // an estimate of 0 gives 0 and no division.
  EXPECT_DOUBLE_EQ(_run_percent(300, 100), 99);
  EXPECT_DOUBLE_EQ(_run_percent(3, 0), 0);
}

TEST(OptimizerProgress, FirstTextWithoutCachedDurations) {
  // Before the first run the view has no current symbol, run, estimate or best score. The text
  // then shows the symbol count, leaves out the run and score lines and says that both times are
  // still to be determined.
  ProgressView v;
  v.symbol_count = 2;
  v.tf = "15m";
  v.days = 90;
  v.runs_per_symbol = 10;
  v.total = 20;
  v.status = "подготовка к запуску";
  EXPECT_EQ(_format_progress_text(v),
            "⏳ Оптимизатор\nСимволы: 2\nTF: 15m • Окно: 90 дн.\nРасчетное время: уточняется после первого прогона\n"
            "Общий прогресс: 0% (0/20 завершено)\nПрогонов на символ: 10\nПрошло: 0m 00s\nОсталось: уточняется\n"
            "Статус: подготовка к запуску");
}

// 34.5 and 37.5 go to the even neighbour; with all runs completed no run percentage is shown.
TEST(OptimizerProgress, PercentCases) {
  struct Case {
    long long completed, total, run_index;
    double run_pct;
    std::string percent_line, run_line;
  } cases[] = {{3, 10, 4, 45, "Общий прогресс: 34% (3/10 завершено)", "Прогон: 4/10 (~45%)"},
               {1, 4, 2, 50, "Общий прогресс: 38% (1/4 завершено)", "Прогон: 2/10 (~50%)"},
               {10, 10, 10, 100, "Общий прогресс: 100% (10/10 завершено)", "Прогон: 10/10"},
               {2, 10, 3, 100, "Общий прогресс: 20% (2/10 завершено)", "Прогон: 3/10 (~100%)"}};
  for (const auto& c : cases) {
    ProgressView v;
    v.symbol = "BTCUSDT";
    v.symbol_index = 1;
    v.symbol_count = 1;
    v.tf = "15m";
    v.days = 90;
    v.runs_per_symbol = 10;
    v.run_index = c.run_index;
    v.completed = c.completed;
    v.total = c.total;
    v.elapsed_sec = 75;
    v.remaining_sec = 3725;
    v.total_estimate_sec = 1620;
    v.run_percent = c.run_pct;
    v.status = "идет прогон";
    v.best_score = 121.004;
    const std::string t = _format_progress_text(v);
    // The line breaks in the search text make sure that both lines are complete and adjacent;
    // without the last one "10/10" would also match if a percentage followed.
    EXPECT_NE(t.find("\n" + c.percent_line + "\n" + c.run_line + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Символ: 1/1 • BTCUSDT\nTF: 15m • Окно: 90 дн.\nРасчетное время: ~27m 00s\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nПрошло: 1m 15s\nОсталось: ~1h 02m\nСтатус: идет прогон\nЛучший score: 121.00"), std::string::npos) << t;
  }
}
