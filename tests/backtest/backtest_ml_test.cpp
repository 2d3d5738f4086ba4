/*
 * These tests drive the ML side of a single backtest: deciding whether a stored model can be
 * reused, training one when it cannot, and writing or withholding the model pair on disk. The
 * first test calls the decision and settings helpers directly. The run tests serve minute candles
 * from a fake exchange, load the tested days, run run_single_backtest on the store's loop and read
 * the outcome's ml_model_diag, the log and the models directory. The last two cover a cancellation
 * during training and the lock that makes runs of one model take turns.
 */
#include "backtest/engine/backtest_ml.hpp"

#include "bt_fake_store.hpp"

#include "platform/base/async.hpp"

#include "backtest/bt_effective_config.hpp"
#include "backtest/engine/backtest_pool.hpp"
#include "backtest/engine/run_single_backtest.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qb;
using namespace qb::bt_test;
namespace asio = boost::asio;

namespace {

constexpr int64_t MIN = 60000;
constexpr int64_t DAY = 1440 * MIN;
constexpr int64_t JAN2 = 1704153600000;  // 2024-01-02 00:00 UTC

// The ML filter is on, so a run has to find or train a model. One training week keeps the data
// small: a test on 2024-01-10 trains from 2024-01-02 23:59, which the ten served days cover.
Json run_config(const std::filesystem::path& models) {
  Json c = Json::parse(R"({"strategies_config":{"pivot_breakout":{
      "entry_logic":{"timeframe":"1m","confirm_on_retest":false},"level_finding":{"timeframe":"5m"}}},
      "advanced_settings":{"breakout_ttl_bars":0},
      "filters_enabled":{"ml_signal_filter":true},
      "ml_params":{"training_data_weeks":1,
                   "features":["adx_m5","rvol_m5","hourly_pct_change","atr_m5","impulse_strength","close_m5"]}})");
  // The model directory comes from the caller, who puts it under the store's own directory, so
  // tests do not see one another's models.
  c["backtest_settings"]["ml_models_dir"] = models.string();
  return c;
}

// Minute candles of the fake exchange from 2024-01-02 for ten days.
void serve_candles(FakeStore& fs, int64_t from = JAN2, int days = 10) {
  // 1440 minute candles make a day, so the defaults give 14400 rows, the last opening at
  // 2024-01-11 23:59.
  fs.fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", from, days * 1440, 100));
}

// Records the progress events of a run for later lookup. The callback keeps a pointer to this
// object, so it has to outlive the run.
struct Seen {
  std::vector<std::pair<int, std::string>> events;
  bool off_loop = false;
  BacktesterEngine::ProgressCallback callback() {
    // The loop thread is taken to be the one calling callback(), so call it from the thread that
    // then pumps the io_context. A progress call from a pool thread sets off_loop, and the flag
    // stays set.
    const auto loop = std::this_thread::get_id();
    return [this, loop](SymbolProgress p) -> asio::awaitable<void> {
      off_loop = off_loop || std::this_thread::get_id() != loop;
      // Events of the running backtester that carry a current position are dropped. The plain
      // stage event, without detail_current, is kept, so has(80, "backtester_running") can find
      // it.
      if (p.detail != "backtester_running" || !p.detail_current) events.emplace_back(p.symbol_progress, p.detail);
      co_return;
    };
  }
  bool has(int pct, const std::string& d) const {
    return std::find(events.begin(), events.end(), std::make_pair(pct, d)) != events.end();
  }
};

// The start date is also passed as the end date, so the run tests one day: for 2024-01-10 the
// window is 00:00 to 23:59. The same config serves as both config arguments, and without a Seen no
// progress is reported.
SingleBacktestOutcome run_one(FakeStore& fs, const Json& cfg, const std::string& start, Seen* seen = nullptr) {
  return qb::testing::run(fs.ioc, run_single_backtest("BTCUSDT", start, start, *fs.dh, cfg, cfg, fs.log,
                                                      seen ? seen->callback() : nullptr));
}

// Returns a reference into the outcome, so pass a named outcome that lives as long as the
// reference, not a temporary. An outcome holding neither type gives a shared null document.
const Json& diag_of(const SingleBacktestOutcome& o) {
  static const Json none;
  if (const auto* r = std::get_if<BacktestResult>(&o)) return r->ml_model_diag;
  if (const auto* e = std::get_if<BacktestErrorDoc>(&o)) return e->ml_model_diag;
  return none;
}

}  // namespace

TEST(BacktestMl, ReuseDecisionSettingsAndTexts) {
  // A test from 2024-02-26 with 8 weeks wants 2023-12-31 23:59 .. 2024-02-25 23:59.
  const BacktestTrainWindow w = _bt_ml_training_window("2024-02-26", Json::object(), "1m");
  // The window ends one minute before the test day begins, and its start is 56 days before that:
  // 2024-02-26 minus 56 days is 2024-01-01, minus a minute is 2023-12-31 23:59.
  EXPECT_EQ(frame::format_utc(w.start), "2023-12-31 23:59:00+00:00");
  EXPECT_EQ(frame::format_utc(w.end), "2024-02-25 23:59:00+00:00");
  // The 5m feature set is found although the timeframe is spelled 5M, and its zero counts as
  // unset. The result is then the default 8, not the general 3, which applies only when no feature
  // set speaks for the timeframe.
  EXPECT_EQ(_bt_ml_training_window("2024-02-26", Json::parse(R"({"ml_params":{"training_data_weeks":3,
      "feature_sets":{"pivot_breakout":{"5m":{"training_data_weeks":0}}}}})"), "5M").weeks, 8);
  EXPECT_EQ(_bt_ml_training_window("2024-02-26", Json::parse(R"({"ml_params":{"training_data_weeks":3}})"), "5m").weeks, 3);

  const Json ctx = Json::parse(R"({"active_strategy":"pivot_breakout","active_tf":"1m","runtime_strategy_hash":"r",
      "training_strategy_hash":"t","effective_feature_set_hash":"f","effective_ml_threshold":0.6,
      "effective_ml_threshold_source":"default","effective_use_calibrated":false,"effective_filters_hash":"x"})");
  const Json fp = build_bt_model_fingerprint(ctx, "BTCUSDT");
  // Builds the stored description of a model. With with_fp false it has a window but no
  // fingerprint, as a legacy model does.
  auto meta = [&](const std::string& s, const std::string& e, bool with_fp = true) {
    Json m{{"symbol", "BTCUSDT"}, {"trained_window", {{"start", s}, {"end", e}}}};
    if (with_fp) m["model_fingerprint"] = fp;
    return m;
  };
  // Only the filters hash differs from ctx, so the decision has to name that field as the reason.
  Json other_filters = ctx;
  other_filters["effective_filters_hash"] = "y";
  const std::string S = "2023-12-31T23:59:00+00:00", E = "2024-02-25T23:59:00+00:00";
  // Both bounds are compared with the wanted window. In the first row they are 9 hours 1 minute
  // off, inside the 10 allowed; in the second they are 24 hours off. With a tolerance of 0 a start
  // one minute late is already refused. A null ctx skips the fingerprint check, and legacy lets a
  // model without a fingerprint pass on its window alone.
  struct Case {
    const char* name;
    Json meta;
    long long tol;
    const Json* ctx;
    bool legacy;
    bool ok;
    std::string reason;
  } cases[] = {
      {"within 10 hours, same fingerprint", meta("2024-01-01T09:00:00+00:00", "2024-02-26T09:00:00+00:00"), 10, &ctx,
       false, true, "compatible_fingerprint"},
      {"a day later", meta("2024-01-01T23:59:00+00:00", "2024-02-26T23:59:00+00:00"), 10, &ctx, false, false,
       "incompatible_window"},
      {"exact match wanted", meta("2024-01-01T00:00:00+00:00", E), 0, &ctx, false, false, "incompatible_window"},
      {"no context", meta(S, E), 10, nullptr, false, true, "compatible_window"},
      {"window not a mapping", Json{{"trained_window", "2024"}}, 10, &ctx, false, false, "missing_trained_window"},
      {"no meta at all", Json::object(), 10, &ctx, false, false, "invalid_trained_window"},
      {"unreadable bound", meta("soon", E), 10, &ctx, false, false, "invalid_trained_window"},
      {"legacy model", meta(S, E, false), 10, &ctx, false, false, "legacy_model_no_fingerprint"},
      {"legacy window-only mode", meta(S, E, false), 10, &ctx, true, true, "legacy_window_only_mode"},
      {"filters changed", meta(S, E), 10, &other_filters, false, false, "filters_hash_changed"},
  };
  for (const auto& c : cases) {
    const auto [ok, reason] = _backtest_model_reuse_decision(c.meta, w.start, w.end, c.tol, c.ctx, c.legacy);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // trained_range stands in for a missing trained_window.
  EXPECT_TRUE(_backtest_model_reuse_decision(Json{{"trained_range", {{"start", S}, {"end", E}}}}, w.start, w.end, 10,
                                             nullptr, false).first);

  // Zero, null and unreadable text fall back to 10 hours, and a numeric string is read as a
  // number. A negative value becomes 0, so -1 is the way to ask for an exact window match.
  struct Tol {
    Json v;
    long long hours;
  } tols[] = {{nullptr, 10}, {0, 10}, {-1, 0}, {"x", 10}, {24, 24}, {"6", 6}};
  for (const auto& t : tols) {
    Json c{{"backtest_settings", {{"ml_model_reuse_tolerance_hours", t.v}}}};
    EXPECT_EQ(_get_backtest_ml_reuse_tolerance_hours(c), t.hours) << t.v.dump();
  }
  // A directory of blanks counts as unset. The default is returned and also written to
  // ml_params.models_dir, while a config that is not a mapping still gets the default back.
  Json blank{{"backtest_settings", {{"ml_models_dir", "  "}}}};
  EXPECT_EQ(_apply_backtest_ml_models_dir(blank), "models/backtest");
  EXPECT_EQ(blank["ml_params"]["models_dir"], "models/backtest");
  Json not_map = Json::array();
  EXPECT_EQ(_apply_backtest_ml_models_dir(not_map), "models/backtest");
  // Reason codes are matched after trimming and without regard to case. An unknown code comes back
  // unchanged, so a new reason still shows up in messages.
  EXPECT_EQ(_ml_reason_human(" Filters_Hash_Changed "), "изменились классические фильтры");
  EXPECT_EQ(_ml_reason_human(""), "обучение завершилось без результата");
  EXPECT_EQ(_ml_reason_human("something_new"), "something_new");
  EXPECT_FALSE(_parse_utc_ts("").has_value());
  EXPECT_FALSE(_parse_utc_ts(nullptr).has_value());
}

TEST(BacktestMl, TrainThenReuseThenRetrainOnAnotherWindowOrFilters) {
  FakeStore fs("ml_cycle", JAN2 + 11 * DAY);
  serve_candles(fs);
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-11");
  const auto models = fs.dir / "models";
  const Json cfg = run_config(models);
  // This copy is compared with cfg after the run, to catch a run that writes into its caller's
  // config.
  const Json cfg_before = cfg;

  // First run: no model, trained on the week before the test.
  Seen first;
  const SingleBacktestOutcome a = run_one(fs, cfg, "2024-01-10", &first);
  ASSERT_TRUE(std::holds_alternative<BacktestResult>(a)) << single_backtest_to_json(a).dump();
  // This refers into a, and the reuse check below compares against it, so a has to stay alive and
  // unmoved.
  const Json& da = diag_of(a);
  EXPECT_EQ(da["action"], "retrain");
  EXPECT_EQ(da["reason"], "train_missing_model");
  EXPECT_EQ(da["models_dir"], models.string());
  EXPECT_EQ(da["requested_window"], (Json{{"start", "2024-01-10T00:00:00+00:00"}, {"end", "2024-01-10T23:59:00+00:00"}}));
  // Training stops at the minute before the test day, so the model has not seen the candles it is
  // tested on.
  EXPECT_EQ(da["trained_window"]["end"], "2024-01-09T23:59:00+00:00");
  EXPECT_FALSE(da["fingerprint_hash"].is_null());
  for (const auto& [pct, d] : std::vector<std::pair<int, std::string>>{
           {5, "symbol_prepare"}, {30, "ml_prepare"}, {40, "ml_reuse_check"}, {60, "ml_training"}, {72, "ml_ready"},
           {80, "backtester_running"}, {95, "symbol_completed"}})
    EXPECT_TRUE(first.has(pct, d)) << pct << " " << d;
  EXPECT_FALSE(first.off_loop);
  EXPECT_TRUE(std::filesystem::exists(models / "BTCUSDT_1m.json"));
  EXPECT_TRUE(std::filesystem::exists(models / "BTCUSDT_1m.meta.json"));
  // Exactly two entries: the model and its meta file. A leftover temporary file would raise the
  // count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(models), std::filesystem::directory_iterator()), 2);
  EXPECT_TRUE(fs.logged("[ML][inject-live] ml_gate.enabled := True, threshold := 0.60"));
  EXPECT_TRUE(fs.logged("[ML][BT-MODEL] BTCUSDT/1m | action=retrain | reason=train_missing_model"));
  EXPECT_EQ(cfg, cfg_before);  // the run worked on its own copies
  // The counted phrase is the log line for a model trained and saved, so its count is the number
  // of trainings so far.
  EXPECT_EQ(fs.count("обучена и сохранена"), 1u);

  // The same run again: the stored model serves it, nothing is trained.
  const auto written = std::filesystem::last_write_time(models / "BTCUSDT_1m.json");
  Seen second;
  const SingleBacktestOutcome b = run_one(fs, cfg, "2024-01-10", &second);
  EXPECT_EQ(diag_of(b)["action"], "reuse");
  EXPECT_EQ(diag_of(b)["reason"], "compatible_fingerprint");
  EXPECT_EQ(diag_of(b)["trained_window"], da["trained_window"]);
  // Reuse and training both report 60 percent, so the detail text is what tells the two paths
  // apart.
  EXPECT_TRUE(second.has(60, "ml_reuse"));
  EXPECT_FALSE(second.has(60, "ml_training"));
  EXPECT_EQ(fs.count("обучена и сохранена"), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(models / "BTCUSDT_1m.json"), written);
  // Both runs predicted with the same model: the same trades.
  EXPECT_EQ(std::get<BacktestResult>(b).to_json()["trades"], std::get<BacktestResult>(a).to_json()["trades"]);

  // A day later the stored window is 24 hours off.
  const SingleBacktestOutcome c = run_one(fs, cfg, "2024-01-11");
  EXPECT_EQ(diag_of(c)["action"], "retrain");
  EXPECT_EQ(diag_of(c)["reason"], "train_incompatible_window");
  EXPECT_EQ(diag_of(c)["trained_window"]["end"], "2024-01-10T23:59:00+00:00");

  // Another classic filter: the fingerprint differs.
  Json more_filters = cfg;
  more_filters["filters_enabled"]["adx_filter"] = true;
  // The date stays 2024-01-11, so the window matches the model just trained and only the filters
  // can force the retrain. The reason is the decision's own code with train_ in front.
  const SingleBacktestOutcome d = run_one(fs, more_filters, "2024-01-11");
  EXPECT_EQ(diag_of(d)["action"], "retrain");
  EXPECT_EQ(diag_of(d)["reason"], "train_filters_hash_changed");
  // Three trainings over four runs: the first, the new window and the new filters. The reuse adds
  // none.
  EXPECT_EQ(fs.count("обучена и сохранена"), 3u);
}

TEST(BacktestMl, ExistingOnlyModeWithoutAModelSkipsTheSymbol) {
  FakeStore fs("ml_existing", JAN2 + 11 * DAY);
  serve_candles(fs);
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  Json cfg = run_config(fs.dir / "models");
  // In this mode a missing model ends the run with an error document, where a normal run would
  // train one.
  cfg["optimizer_runtime"]["use_existing_model_only"] = true;
  const SingleBacktestOutcome o = run_one(fs, cfg, "2024-01-10");
  ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(o));
  const BacktestErrorDoc& e = std::get<BacktestErrorDoc>(o);
  EXPECT_EQ(e.error, "ml_model_missing");
  EXPECT_EQ(e.error_reason, "optimizer_ml_model_missing");
  EXPECT_EQ(e.message, "готовая ML-модель не найдена для режима оптимизатора");
  EXPECT_EQ(e.ml_model_diag["action"], "error");
  EXPECT_EQ(e.ml_model_diag["reason"], "optimizer_existing_only_missing");
  EXPECT_TRUE(fs.logged("[ML] BTCUSDT/1m: готовая ML-модель не найдена для режима оптимизатора, символ пропущен."));
  // The phrase belongs to the raw signal count that training logs, so its absence shows the
  // training replay did not get that far.
  EXPECT_FALSE(fs.logged("Сырых сигналов"));  // nothing trained
  EXPECT_FALSE(std::filesystem::exists(fs.dir / "models" / "BTCUSDT_1m.json"));
}

TEST(BacktestMl, NoRawSignalsLeavesNoModel) {
  FakeStore fs("ml_flat", JAN2 + 11 * DAY);
  // Candles begin an hour before the test: the training week holds too few to find a level in.
  serve_candles(fs, JAN2 + 8 * DAY - 60 * MIN, 2);
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  const SingleBacktestOutcome o = run_one(fs, run_config(fs.dir / "models"), "2024-01-10");
  ASSERT_TRUE(std::holds_alternative<BacktestErrorDoc>(o)) << single_backtest_to_json(o).dump();
  const BacktestErrorDoc& e = std::get<BacktestErrorDoc>(o);
  // The error code is the same as in the existing-only mode; error_reason is what separates the
  // two causes.
  EXPECT_EQ(e.error, "ml_model_missing");
  EXPECT_EQ(e.error_reason, "no_raw_signals");
  EXPECT_EQ(e.message, "ML-модель отсутствует: не хватило сырых сигналов");
  EXPECT_EQ(e.ml_model_diag["reason"], "no_raw_signals");
  EXPECT_TRUE(fs.logged("[ML] BTCUSDT/1m: модель отсутствует, символ пропущен. Причина: не хватило сырых сигналов, raw_signals=0"));
  const Json j = e.to_json();
  EXPECT_EQ(j["error_reason"], "no_raw_signals");
}

TEST(BacktestMl, TwoRunsOfOneModelTrainOnceAndTheWaiterReuses) {
  FakeStore fs("ml_two", JAN2 + 11 * DAY);
  serve_candles(fs);
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  const Json cfg = run_config(fs.dir / "models");
  // Both stay empty until their completion handlers run, which is what the pumping loop waits for.
  // The two runs share one loop and interleave at their suspension points.
  std::optional<SingleBacktestOutcome> x, y;
  asio::co_spawn(fs.ioc, run_single_backtest("BTCUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log),
                 [&](std::exception_ptr, SingleBacktestOutcome o) { x = std::move(o); });
  asio::co_spawn(fs.ioc, run_single_backtest("BTCUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log),
                 [&](std::exception_ptr, SingleBacktestOutcome o) { y = std::move(o); });
  while (!x || !y) qb::testing::pump(fs.ioc);
  // Either run may take the lock first, so the reasons are compared as a multiset. One trained;
  // the other waited, looked again and found a fingerprint that matches.
  std::multiset<std::string> actions{diag_of(*x)["reason"].get<std::string>(), diag_of(*y)["reason"].get<std::string>()};
  EXPECT_EQ(actions, (std::multiset<std::string>{"compatible_fingerprint", "train_missing_model"}));
  EXPECT_EQ(fs.count("обучена и сохранена"), 1u);
  EXPECT_EQ(diag_of(*x)["trained_window"], diag_of(*y)["trained_window"]);
  EXPECT_EQ(std::get<BacktestResult>(*x).to_json()["trades"], std::get<BacktestResult>(*y).to_json()["trades"]);
}

namespace {

// A log sink that, on the first line containing `text`, has the loop emit `sig` and holds the
// logging thread until it has: a cancellation that lands while that line's work is under way.
class CancelOnLine : public spdlog::sinks::sink {
 public:
  // The context and the signal are held by reference, so both must outlive the sink's use in the
  // logger.
  CancelOnLine(std::string text, asio::io_context& ioc, asio::cancellation_signal& sig)
      : text_(std::move(text)), ioc_(ioc), sig_(sig) {}
  void log(const spdlog::details::log_msg& msg) override {
    // The payload is not null-terminated, so the view is built with its size.
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos) return;
    // The exchange lets just one thread through, even if several log a matching line at once, so
    // the signal is emitted once.
    if (tripped_.exchange(true)) return;
    std::promise<void> emitted;
    auto done = emitted.get_future();
    // A cancellation signal is not thread-safe, so the emit is posted to the loop that runs the
    // coroutine. The matching line must be logged from another thread: on the loop thread this
    // wait would block the very handler it waits for.
    asio::post(ioc_, [this, &emitted] {
      // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
      // default.
      sig_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    done.wait_for(std::chrono::seconds(60));
  }
  // The sink interface requires these three overrides. They do nothing because log() reads the raw
  // payload and writes nothing out.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  bool tripped() const { return tripped_; }

 private:
  std::string text_;
  asio::io_context& ioc_;
  asio::cancellation_signal& sig_;
  // Atomic because log() sets it on the logging thread while the test reads it from its own.
  std::atomic<bool> tripped_{false};
};

}  // namespace

TEST(BacktestMl, ACancelledRunStopsTrainingAndLeavesNoModel) {
  FakeStore fs("ml_cancel", JAN2 + 11 * DAY);
  serve_candles(fs);
  fs.load({"BTCUSDT"}, "2024-01-10", "2024-01-10");
  const auto models = fs.dir / "models";
  const Json cfg = run_config(models);
  asio::cancellation_signal sig;
  // Cancelled while the training replay runs on the pool (its first progress line).
  auto trip = std::make_shared<CancelOnLine>("[TRAIN_DIAG] progress:", fs.ioc, sig);
  // The sink list is not guarded against concurrent logging, so the sink is added before the run
  // starts and removed after it has finished.
  fs.log->sinks().push_back(trip);
  Seen seen;
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(fs.ioc,
                 run_single_backtest("BTCUSDT", "2024-01-10", "2024-01-10", *fs.dh, cfg, cfg, fs.log, seen.callback()),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, SingleBacktestOutcome) {
                   err = e;
                   done = true;
                 }));
  // A deadline turns a cancellation that never ends the run into a failed assertion instead of an
  // endless loop. It is longer than the sink's own 60 second wait.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < bound) qb::testing::pump(fs.ioc);
  ASSERT_TRUE(done);
  fs.log->sinks().pop_back();
  // Without this check, a run that aborted for another reason could pass for a cancelled one.
  EXPECT_TRUE(trip->tripped());
  EXPECT_TRUE(is_operation_aborted(err));
  // The replay stopped within its next few hundred rows: one progress line, no signals counted,
  // nothing fitted or written, the model pair's lock free again, no result events.
  EXPECT_EQ(fs.count("[TRAIN_DIAG] progress:"), 1u);
  EXPECT_FALSE(fs.logged("Сырых сигналов для"));
  // A cancellation must not be logged as a critical error.
  EXPECT_FALSE(fs.logged("Критическая ошибка"));
  EXPECT_FALSE(std::filesystem::exists(models / "BTCUSDT_1m.json"));
  EXPECT_FALSE(std::filesystem::exists(models / "BTCUSDT_1m.meta.json"));
  // The key is built from the same directory, symbol and timeframe as the run's. A lock left held
  // here would leave the next run waiting.
  EXPECT_FALSE(backtest_model_locks().held(BacktestModelLocks::key_of(models.string(), "BTCUSDT", "1m")));
  // The run did reach training. No closing event follows, neither completed nor failed, because a
  // cancelled run has no result to report.
  EXPECT_TRUE(seen.has(60, "ml_training"));
  EXPECT_FALSE(seen.has(72, "ml_ready"));
  EXPECT_FALSE(seen.has(95, "symbol_failed"));
  EXPECT_FALSE(seen.has(95, "symbol_completed"));

  // The next run of the pair trains as if nothing had happened.
  const SingleBacktestOutcome again = run_one(fs, cfg, "2024-01-10");
  ASSERT_TRUE(std::holds_alternative<BacktestResult>(again)) << single_backtest_to_json(again).dump();
  EXPECT_EQ(diag_of(again)["reason"], "train_missing_model");
  EXPECT_TRUE(std::filesystem::exists(models / "BTCUSDT_1m.json"));
}

TEST(BacktestMl, ModelLockHoldersFollowOneAnotherAcrossThreads) {
  BacktestModelLocks locks;
  const std::string key = BacktestModelLocks::key_of("models/backtest", "btcusdt", "M5");
  // Spellings of one model must share a key or two runs could write it at once. Symbol case, M5
  // against 5m, and relative against absolute paths with .. in them all come to the same key.
  EXPECT_EQ(key, BacktestModelLocks::key_of(std::filesystem::absolute("models/../models/backtest").string(), "BTCUSDT", "5m"));
  EXPECT_NE(key, BacktestModelLocks::key_of("models/backtest", "ETHUSDT", "5m"));
  asio::io_context ioc;
  BacktestPool pool(2);
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](const std::string& s) {
    std::lock_guard lk(order_mu);
    order.push_back(s);
  };
  // Kept in an optional so that the test can release the lock at a chosen moment with reset().
  std::optional<BacktestModelLocks::Guard> held = qb::testing::run(ioc, locks.lock(key));
  EXPECT_TRUE(locks.held(key));
  std::atomic<int> done{0};
  // One waiter on the pool, one on the loop; each holds the lock across a suspension.
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await locks.lock(key);
    note(name + " in");
    auto ex = co_await asio::this_coro::executor;
    // Posting to its own executor suspends the coroutine while it holds the lock. That gives the
    // other waiter a chance to slip in between the two notes if the lock allowed it.
    co_await asio::post(ex, asio::use_awaitable);
    note(name + " out");
  };
  asio::co_spawn(pool.executor(), holder("pool"), [&](std::exception_ptr) { ++done; });
  asio::co_spawn(ioc, holder("loop"), [&](std::exception_ptr) { ++done; });
  // A few turns of the loop let both waiters reach the lock before the order is checked.
  for (int i = 0; i < 5; ++i) qb::testing::pump(ioc);
  {
    std::lock_guard lk(order_mu);
    EXPECT_TRUE(order.empty());  // both wait for the holder
  }
  // Releasing the guard wakes one waiter, and the second gets its turn when the first one's guard
  // is destroyed.
  held.reset();
  while (done < 2) qb::testing::pump(ioc);
  ASSERT_EQ(order.size(), 4u);
  // The first four letters are the holder's name, pool or loop. Each name fills two neighbouring
  // entries, such as "pool in", "pool out", "loop in", "loop out", and which holder goes first is
  // left open.
  EXPECT_EQ(order[0].substr(0, 4), order[1].substr(0, 4));
  EXPECT_EQ(order[2].substr(0, 4), order[3].substr(0, 4));
  EXPECT_NE(order[0].substr(0, 4), order[2].substr(0, 4));
  // Each guard is a local destroyed before its completion handler adds to done, so with done at 2
  // the lock has to be free.
  EXPECT_FALSE(locks.held(key));
}
