/*
 * Exercises the training replay at two levels: its small parts (quotas, quality gates, entry mode,
 * level filter, counter text) get hand-made JSON and row numbers, and the full replay loop gets
 * synthetic minute candles with one planted breakout. For the loop tests, ReplayFixture turns the
 * minutes into a history frame through DataHandler, runs a fresh strategy over it, and parses the
 * counters out of the captured log. The wording of the logged lines is therefore part of what
 * these tests pin. History has to be built from the same config that is then passed to the run,
 * since that config names the entry and level timeframes.
 */
#include "signals/training_replay.hpp"

#include "market/data_handler.hpp"
#include "platform/base/text.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "signals/training_replay_source.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <unistd.h>

using namespace qb;
using namespace qb::replay;

namespace {
constexpr int64_t DAY0 = 1704067200000;  // 2024-01-01 00:00 UTC
constexpr int64_t MIN = 60000;
}  // namespace

// Cooldowns count rows from the accepted one and end exactly at their length. After an accept at
// row 100, the symbol cooldown of 6 blocks up to row 105 and frees 106, while the level cooldown
// of 12 blocks up to 111 and frees 112. The bar limit is keyed by timestamp instead, and one
// accept fills it at the default of 1.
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

// The quota follows the UTC calendar day, not a rolling 24 hours. Accepts at 00:00, 00:10 and
// 00:20 use up the limit of 3, so 23:00 is still full, and midnight starts a new count.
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
  // The timeframe block is laid over "default" key by key, nested objects included. The 5m touches
  // of 2 replace 3, while require_impulse_pre takes enabled and lookback 7 from the default and
  // the multiplier 1.5 from 5m. Replacing the nested object whole would lose the first two.
  const auto g5 = resolve_training_quality_gates(cfg, "5m");
  EXPECT_EQ(g5.level_min_touches, 2);
  EXPECT_TRUE(g5.require_impulse_pre);
  EXPECT_EQ(g5.pre_lookback_period, 7);
  EXPECT_EQ(g5.pre_atr_multiplier, 1.5);
  // With no block of its own, 1m gets the default values.
  EXPECT_EQ(resolve_training_quality_gates(cfg, "1m").level_min_touches, 3);
  // A flat mapping at the top level serves when ml_params has none.
  const auto flat = resolve_training_quality_gates(Json::parse(R"({"training_quality_gates":{"min_rvol_m5":1.1}})"), "1m");
  EXPECT_EQ(flat.min_rvol_m5, 1.1);
  EXPECT_EQ(flat.level_min_touches, 2);
  EXPECT_FALSE(flat.require_breakout_impulse);
}

// Retest is the mode when nothing is configured. An explicit confirm_on_retest outranks
// breakout_confirm_by_close, which decides only when the former is absent, and a disabled retest
// section overrides an explicit true.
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
  // The levels meet the gates in turn: touches, then score, then freshness. Level 2 fails with 1
  // touch, level 4 has two pivots but a score of 0.2, and level 5 has its latest pivot at minute
  // 2, which is 19 rows counted inclusively and so an age of 18. Level 6 has age 10, equal to the
  // limit, and stays. Level 1 lists no pivots and is not rejected for freshness.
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
  // Levels 4, 5 and 6 have no touch field, so their pivots are counted. The counter rises even for
  // the two that a later gate rejects. Pivots may be objects with a time or [time, price] pairs.
  EXPECT_EQ(c.get("level_touch_from_pivots_support"), 3);
  EXPECT_EQ(c.get("level_keep_support"), 3);
}

TEST(Replay, CounterTexts) {
  EXPECT_EQ(level_source_counter("Fall-Back/v2 x.y"), "rebuild_levels_source_fall_back_v2_x_y");
  // Higher counts come first and ties go by name, which keeps the text stable between runs. The
  // optional second argument cuts the list after sorting.
  EXPECT_EQ(Counters::format_sorted({{"b", 2}, {"a", 2}, {"c", 5}}), "c=5, a=2, b=2");
  EXPECT_EQ(Counters::format_sorted({{"b", 2}, {"a", 2}, {"c", 5}}, 2), "c=5, a=2");
  EXPECT_EQ(Counters::format_sorted({}), "-");
  EXPECT_EQ(first_visited_row(10000), 100u);
  // The start does not drop below 50, so a 40-row history starts past its own end and no row is
  // visited.
  EXPECT_EQ(first_visited_row(40), 50u);
  EXPECT_EQ(progress_every(10000), 500u);
  EXPECT_EQ(progress_every(1000), 250u);
}

namespace {

// Minutes of a slowly damped wave around 100 (period 60 min, each top a little lower, each bottom a
// little higher, so the first top in view is the resistance and the next ones stay under it).
// From row `jump`: one bar up through the top, then `pullbacks` bars that dip back to 101.0 and
// close at 101.3, then flat at 101.4 (above the old top, below the jump's high).
frame::Frame planted_minutes(std::size_t rows, std::size_t jump, std::size_t pullbacks) {
  std::vector<int64_t> t(rows);
  frame::Column o(rows), h(rows), l(rows), c(rows), v(rows, 10.0);
  // Carries the last close forward as the next open, so the wave has no gaps and the jump bar
  // starts from inside the range.
  double prev = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    t[i] = DAY0 + static_cast<int64_t>(i) * MIN;
    double oo = prev, cc, hh, ll;
    if (i < jump) {
      // The amplitude loses 0.0005 per period: at row 555, the last top before a jump at 600, it
      // is about 0.9954, and the 0.1 wick puts that high near 101.095, just under the first top
      // near 101.1.
      const double amp = 1.0 - 0.0005 * static_cast<double>(i) / 60.0;
      cc = 100 + amp * std::sin(2 * M_PI * static_cast<double>(i) / 60.0);
      hh = std::max(oo, cc) + 0.1, ll = std::min(oo, cc) - 0.1;
    } else if (i == jump) {
      cc = 101.5, hh = 101.6, ll = std::min(oo, cc) - 0.05;
    } else if (i <= jump + pullbacks) {
      // The low of 101.0 goes under the old top near 101.1 and the close of 101.3 ends above it,
      // so the bar touches the level without falling back through it.
      oo = 101.3, cc = 101.3, hh = 101.5, ll = 101.0;
    } else {
      // The low of 101.35 stays clear of the old top, so these bars give no further retest.
      oo = 101.4, cc = 101.4, hh = 101.45, ll = 101.35;
    }
    o[i] = oo, h[i] = hh, l[i] = ll, c[i] = cc;
    prev = cc;
  }
  frame::Frame f(t);
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
  return f;
}

// Entries run on 1m bars and levels come from 5m bars unless a test edits the result. The 12-bar
// retest window is set in both modes, but the retest test is the one that relies on it.
Json replay_config(bool retest) {
  Json cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{
      "entry_logic":{"timeframe":"1m"},"level_finding":{"timeframe":"5m"}}},
      "advanced_settings":{"breakout_ttl_bars":0}})");
  cfg["strategies_config"]["pivot_breakout"]["entry_logic"]["confirm_on_retest"] = retest;
  cfg["strategies_config"]["pivot_breakout"]["retest"] = Json{{"within_bars", 12}};
  return cfg;
}

// Owns the scratch directory and the captured log for one test. The directory name holds the
// process id, so test processes running side by side don't share it; two fixtures alive in one
// process would. log_text must stay declared before log, because the sink keeps a reference to the
// stream and members are destroyed in reverse order.
struct ReplayFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qb_replay_" + std::to_string(::getpid()));
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  ReplayFixture() {
    std::filesystem::create_directories(dir);
    log = std::make_shared<spdlog::logger>("replay_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    log->set_level(spdlog::level::info);
    // Writes the bare message, without time or level, so the text searches depend only on the
    // message itself.
    log->set_pattern("%v");
  }
  ~ReplayFixture() { std::filesystem::remove_all(dir); }

  frame::Frame history(const frame::Frame& m1, const Json& cfg) {
    DataHandler dh(cfg, log, system_clock(), dir / "cache");
    return *dh.get_history_signal_frame("BTCUSDT", &m1, &cfg);
  }
  // Clears the log first, so that counters() and the text searches see this run alone. A new
  // strategy each time keeps state from leaking between runs, and cfg is a copy, so the caller's
  // config stays as it was. The symbol goes in as lower case on purpose: the signals and log lines
  // are expected to carry BTCUSDT.
  std::vector<Json> run(const frame::Frame& hist, Json cfg) {
    log_text.str("");
    PivotBreakoutStrategy s(cfg, nullptr, false, log);
    return s.generate_all_signals_for_training(hist, "btcusdt", &cfg);
  }
  // The counters of the last run's closing line.
  std::map<std::string, long long> counters() const {
    std::map<std::string, long long> out;
    const std::string text = log_text.str(), tag = "[BTCUSDT][TRAIN_DIAG] counters: ";
    const auto at = text.find(tag);
    // A run that logged no closing line gives an empty map, which differs from a run that counted
    // zero signals.
    if (at == std::string::npos) return out;
    // Takes the text from the tag to the end of its line. The items are separated by a comma and a
    // space, hence the trim on names below; an item without "=" is skipped.
    std::istringstream line(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));
    std::string item;
    while (std::getline(line, item, ','))
      if (auto eq = item.find('='); eq != std::string::npos)
        out[std::string(text::trim(item.substr(0, eq)))] = std::stoll(item.substr(eq + 1));
    return out;
  }
};

// A multiple of both 60 and 5: the wave is back at its midline here, and the jump minute is the
// first of its five-minute bar, so both entry timeframes expect the same signal timestamp.
constexpr std::size_t JUMP = 600;

}  // namespace

TEST(ReplayLoop, PlantedBreakoutCloseSignal) {
  ReplayFixture fx;
  const Json cfg = replay_config(false);
  const frame::Frame hist = fx.history(planted_minutes(900, JUMP, 0), cfg);
  const std::vector<Json> sig = fx.run(hist, cfg);
  ASSERT_FALSE(sig.empty());
  const Json& s = sig.front();
  EXPECT_EQ(s["timestamp"], DAY0 + static_cast<int64_t>(JUMP) * MIN);  // the breakout bar itself, nothing earlier
  EXPECT_EQ(s["symbol"], "BTCUSDT");
  EXPECT_EQ(s["side"], "BUY");
  EXPECT_EQ(s["entry_tf"], "1m");
  EXPECT_DOUBLE_EQ(s["price"].get<double>(), 101.5);
  // The level is the wick high of an old top, about 101.1, not the close of about 101.0.
  const double lvl = s["pivot_level_for_sl"].get<double>();
  EXPECT_GT(lvl, 101.0);
  EXPECT_LT(lvl, 101.2);
  EXPECT_EQ(s["stop_loss_price"], s["pivot_level_for_sl"]);  // smart stop off
  EXPECT_EQ(s["sl_reason"], "Pivot Level");
  EXPECT_FALSE(s.contains("retest_time"));
  const auto c = fx.counters();
  EXPECT_EQ(c.at("signals_total"), static_cast<long long>(sig.size()));
  EXPECT_EQ(c.at("signals_from_direct_breakout"), static_cast<long long>(sig.size()));
  // Rows 50 to 899 are visited, which makes 850. Levels are rebuilt on every fifth of them,
  // rounded up: 170 attempts.
  EXPECT_EQ(c.at("bars_total"), 900 - 50);
  EXPECT_EQ(c.at("rebuild_levels_attempt"), (900 - 50 + 4) / 5);
  EXPECT_GT(c.at("rebuild_levels_source_primary"), 0);
  EXPECT_NE(fx.log_text.str().find("[BTCUSDT][TRAIN_DIAG] iter_rows: raw=900 collapsed=900 entry_tf=1m"), std::string::npos);
  EXPECT_NE(fx.log_text.str().find("level_gates={min_touches:2,min_qscore:0,fresh_bars:0}"), std::string::npos);
}

TEST(ReplayLoop, FiveMinuteEntryReplaysOneRowPerBar) {
  ReplayFixture fx;
  Json cfg = replay_config(false);
  cfg["strategies_config"]["pivot_breakout"]["entry_logic"]["timeframe"] = "5m";
  const frame::Frame hist = fx.history(planted_minutes(900, JUMP, 0), cfg);
  const std::vector<Json> sig = fx.run(hist, cfg);
  // 900 minutes make 180 five-minute bars. The 50-row start applies to the collapsed rows, which
  // leaves 130 visited.
  EXPECT_NE(fx.log_text.str().find("[BTCUSDT][TRAIN_DIAG] iter_rows: raw=900 collapsed=180 entry_tf=5m"), std::string::npos);
  ASSERT_FALSE(sig.empty());
  // The bar of the jump, under its start; its price is the bar's close (the flat minutes after the jump).
  EXPECT_EQ(sig.front()["timestamp"], DAY0 + static_cast<int64_t>(JUMP) * MIN);
  EXPECT_EQ(sig.front()["entry_tf"], "5m");
  EXPECT_DOUBLE_EQ(sig.front()["price"].get<double>(), 101.4);
  EXPECT_EQ(fx.counters().at("bars_total"), 180 - 50);
}

TEST(ReplayLoop, RetestSignalsUnderTheSymbolCooldown) {
  ReplayFixture fx;
  const Json cfg = replay_config(true);
  // The 14 dips cover rows 601 to 614 and outlast the 12-bar window, so the setup ends by timeout
  // and not for lack of touches.
  const frame::Frame hist = fx.history(planted_minutes(900, JUMP, 14), cfg);
  const std::vector<Json> sig = fx.run(hist, cfg);
  // The breakout opens a setup; every later bar dips into the level. The first retest signals,
  // the next five wait out the symbol cooldown, the seventh signals again, and 12 bars after the
  // breakout the setup times out.
  std::vector<int64_t> rows;
  for (const Json& s : sig) {
    EXPECT_TRUE(s.contains("retest_time"));
    rows.push_back((s["timestamp"].get<int64_t>() - DAY0) / MIN);
  }
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], static_cast<int64_t>(JUMP) + 1);
  EXPECT_EQ(rows[1], static_cast<int64_t>(JUMP) + 7);
  EXPECT_EQ(sig[0]["retest_time"], sig[0]["timestamp"]);
  EXPECT_EQ(sig[0]["side"], "BUY");
  EXPECT_DOUBLE_EQ(sig[0]["price"].get<double>(), 101.3);
  for (int64_t r : rows) EXPECT_FALSE(r > static_cast<int64_t>(JUMP) + 7 && r <= static_cast<int64_t>(JUMP) + 12) << r;
  const auto c = fx.counters();
  // Rows 602 to 606 wait after the signal at 601, and rows 608 to 612 after the one at 607.
  EXPECT_EQ(c.at("retest_reject_symbol_cooldown"), 5 + 5);
  EXPECT_GE(c.at("retest_timeout_reject"), 1);
  EXPECT_GE(c.at("retest_wait_started"), 1);
}

TEST(ReplayLoop, NoLookAhead) {
  // The signals up to a row are the same whatever follows it.
  ReplayFixture fx;
  for (bool retest : {false, true}) {
    SCOPED_TRACE(retest);
    const Json cfg = replay_config(retest);
    const frame::Frame m1 = planted_minutes(900, JUMP, 14);
    const std::vector<Json> full = fx.run(fx.history(m1, cfg), cfg);
    // The cuts end the data on the breakout bar, on the first retest bar, and one bar after the
    // second retest signal. The slice takes cut + 1 rows so that row cut itself is the last one.
    for (std::size_t cut : {JUMP, JUMP + 1, JUMP + 8}) {
      const std::vector<Json> part = fx.run(fx.history(m1.slice(0, cut + 1), cfg), cfg);
      std::vector<Json> expect;
      for (const Json& s : full)
        if (s["timestamp"].get<int64_t>() <= DAY0 + static_cast<int64_t>(cut) * MIN) expect.push_back(s);
      // Comparing as JSON checks order and every field, so a price or stop that depended on later
      // rows would fail too.
      EXPECT_EQ(Json(part), Json(expect)) << cut;
    }
  }
}

TEST(ReplayLoop, EdgeCases) {
  ReplayFixture fx;
  const Json base = replay_config(false);
  const frame::Frame m1 = planted_minutes(900, JUMP, 0);
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::size_t rows;
    std::vector<std::string> counters;  // present and above zero
  };
  const std::vector<Case> cases = {
      {"per-bar limit 0 rejects every candidate",
       [](Json& c) { c["ml_params"]["training_controls"]["per_bar_max_signals"] = 0; }, 900,
       {"breakout_reject_per_bar_limit"}},

      {"day quota", [](Json& c) { c["ml_params"]["training_controls"]["max_signals_per_day"] = 0; }, 900,
       {"reject_day_quota"}},
      {"50 rows: no row visited", [](Json&) {}, 50, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts from a fresh copy, so one case's edit can't reach the next.
    Json cfg = base;
    k.edit(cfg);
    const std::vector<Json> sig = fx.run(fx.history(m1.slice(0, k.rows), cfg), cfg);
    EXPECT_TRUE(sig.empty());
    const auto c = fx.counters();
    // A missing counter reads as 0 and fails under its name, where at() would throw and end the
    // test.
    for (const std::string& name : k.counters) EXPECT_GT(c.count(name) ? c.at(name) : 0, 0) << name;
    if (k.rows == 50) {
      // The exact map shows that the closing line is written even when no row was visited, and
      // that nothing else was counted.
      EXPECT_EQ(c, (std::map<std::string, long long>{{"signals_total", 0}}));
    }
  }
  // The day quota skips the whole row: no rebuild, no check.
  Json cfg = base;
  cfg["ml_params"]["training_controls"]["max_signals_per_day"] = 0;
  fx.run(fx.history(m1, cfg), cfg);
  // Counters appear once they are raised, so absence is the proof that no rebuild was tried.
  EXPECT_EQ(fx.counters().count("rebuild_levels_attempt"), 0u);
}

TEST(ReplayLoop, TouchGate) {
  // The finder's levels fall short of 99 touches; the early fallback levels, which carry no real
  // touch count, are taken at the gate and still serve.
  ReplayFixture fx;
  Json cfg = replay_config(false);
  cfg["ml_params"]["training_quality_gates"]["level_min_touches"] = 99;
  fx.run(fx.history(planted_minutes(900, JUMP, 0), cfg), cfg);
  const auto c = fx.counters();
  EXPECT_GT(c.at("level_reject_touches_resistance"), 0);
  // As in the level filter test, a level without a touch count is taken as having exactly the
  // required number, so even a gate of 99 lets it through.
  EXPECT_GT(c.at("level_touch_assumed_resistance"), 0);
  EXPECT_GT(c.at("rebuild_levels_empty_after_filter"), 0);
  EXPECT_GT(c.at("rebuild_levels_source_fallback") + c.count("rebuild_levels_source_failsafe"), 0);
  // A rebuild that keeps nothing leaves the earlier set in use: the scan never runs out of levels.
  EXPECT_EQ(c.count("breakout_skip_no_levels"), 0u);
}

TEST(ReplayLoop, MissingColumnsAndEmptyHistory) {
  ReplayFixture fx;
  const Json cfg = replay_config(false);
  // 300 rows are well past the 50-row start, so the history is long enough for rows to be visited.
  // Dropping one column is enough to stop the run, and the message lists the whole required set,
  // not just the missing name.
  frame::Frame hist = fx.history(planted_minutes(300, 250, 0), cfg);
  hist.drop("open_m1");
  EXPECT_TRUE(fx.run(hist, cfg).empty());
  EXPECT_NE(fx.log_text.str().find("[BTCUSDT] Недостаточно колонок для 1m/5m. Нужны: open_m1, high_m1, low_m1, close_m1, "
                                   "open_m5, high_m5, low_m5, close_m5"),
            std::string::npos);
  // An empty frame has no columns either, yet it is expected to report an empty history.
  EXPECT_TRUE(fx.run(frame::Frame(), cfg).empty());
  EXPECT_NE(fx.log_text.str().find("[BTCUSDT] История пуста, сырые сигналы для обучения не будут сгенерированы."),
            std::string::npos);
}

TEST(ReplayLoop, TrainingModeRestoredAndSourceAdapter) {
  ReplayFixture fx;
  Json cfg = replay_config(false);
  const frame::Frame hist = fx.history(planted_minutes(900, JUMP, 0), cfg);
  PivotBreakoutStrategy s(cfg, nullptr, false, fx.log);
  // Plants an entry beforehand: afterwards the map must hold just this one, so a run has to put
  // the earlier reasons back and leave none of its own.
  s._training_skip_reasons["kept"] = 3;
  const std::vector<Json> direct = s.generate_all_signals_for_training(hist, "BTCUSDT", &cfg);
  EXPECT_FALSE(s.training_mode);
  EXPECT_EQ(s._training_skip_reasons, (std::map<std::string, long long>{{"kept", 3}}));

  // The factory's source must give the same signals as the direct call on the same history and
  // config.
  auto src = pivot_breakout_training_source()(cfg, fx.log);
  const std::vector<Json> via = src->generate_all_signals_for_training(hist, "BTCUSDT", cfg);
  EXPECT_EQ(Json(via), Json(direct));
  ASSERT_FALSE(via.empty());
  const auto stop = src->smart_stop_loss(hist, JUMP + 1, via.front(), "1m", cfg);
  ASSERT_TRUE(stop);
  // With no smart stop configured the answer is the broken level, in line with the stop_loss_price
  // that the signals carry.
  EXPECT_EQ(*stop, via.front()["pivot_level_for_sl"].get<double>());
}
