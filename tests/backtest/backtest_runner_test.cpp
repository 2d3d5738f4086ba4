/*
 * Runs main_backtest_runner() end to end against a fake exchange, a fixed clock and a temporary
 * directory tree, then checks what a run leaves behind: results, skipped symbols, progress events,
 * report metadata and the per-run log file. The fixture points the process-wide state
 * (environment, working directory, config, log directories, client state) at that tree and puts it
 * back afterwards, so tests in one process depend on its setup and teardown order. A test writes
 * its config and serves candles first, then runs a request and reads the log by run id. The last
 * test needs no fixture and checks the helper functions for dates, flags and duplicate results
 * directly.
 */
#include "backtest/backtest_runner.hpp"

#include "backtest/engine/backtest_report.hpp"
#include "config/config.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "market/client.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/files.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace qb;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MIN_MS = 60000;
constexpr int64_t MAR29 = 1711670400000;  // 2024-03-29 00:00 UTC

// Short warm-up (30 bars: 20 days) unless a test asks for the default.
std::string yaml_of(const std::string& lookback = "30", const std::string& mode = "independent",
                    const std::string& extra = "") {
  // An empty `lookback` drops the lookback_period line altogether, which is how a test gets the
  // runner's default. `extra` is appended after the last section, so it must start with a
  // top-level key at column zero and supply its own indentation.
  return "ui:\n  language: ru\n"
         "strategies_config:\n  pivot_breakout:\n    active_tf: 5m\n"
         "    entry_logic:\n      timeframe: 5m\n      confirm_on_retest: false\n"
         "    level_finding:\n      timeframe: 5m\n" +
         (lookback.empty() ? std::string() : "      lookback_period: " + lookback + "\n") +
         "backtest_settings:\n  execution_mode: " + mode + "\n" + extra;
}

// A file that can't be opened gives an empty string, not an error. Checks that a text is absent
// therefore also pass when the log was never written; pair them with a check that some other text
// is present.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the progress events of one run in arrival order. The callback keeps a pointer to this
// object, so a Recorder must stay in place and outlive the run it is passed to.
struct Recorder {
  std::vector<Json> events;
  bool throw_after_record = false;
  std::function<void(const Json&)> on_event;
  std::function<asio::awaitable<void>(Json)> callback() {
    // The event is taken by value, so it lives in the coroutine frame. It is stored before the
    // hook and the throw, so `events` is complete even when the callback fails.
    return [this](Json p) -> asio::awaitable<void> {
      events.push_back(p);
      if (on_event) on_event(p);
      if (throw_after_record) throw std::runtime_error("callback broke");
      // The co_return is what makes this lambda a coroutine; without it the body would be an
      // ordinary function that returns no awaitable.
      co_return;
    };
  }
  // Expects a numeric "percent" in each event; positions in the result match positions in
  // `events`, which lets tests use one index for both.
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e["percent"].get<int>());
    return out;
  }
  // Points into `events`, so the result is valid only until another event is recorded. It is null
  // when the phase never came up; tests that dereference it directly rely on the phase having been
  // reported.
  const Json* first(const std::string& phase) const {
    for (const auto& e : events)
      if (e["phase"] == phase) return &e;
    return nullptr;
  }
};

// Holds everything one run needs. The constructor redirects paths and global state before the
// first config load, and the destructor undoes this while the members are still alive.
class BacktestRunnerTest : public ::testing::Test {
 protected:
  BacktestRunnerTest() {
    // The random suffix keeps test processes running at the same time out of each other's
    // directories.
    root = fs::temp_directory_path() / ("qb_btrunner_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "app");
    fs::create_directories(root / "user");
    old_cwd = fs::current_path();
    fs::current_path(root);
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    reset_config_for_tests();
    write_config(yaml_of());
    // Must follow the path overrides, the reset and write_config(); otherwise the load would not
    // start from the file under `root`.
    load_config();
    reset_binance_client_state_for_tests();
    exchange.start();
    exchange.install_env();
    env.clock = &clock;
    env.cache_dir = root / "cache";
    // Returns a zero delay, so tests don't wait in real time between requests. Only the exchange's
    // clock moves; `clock`, which the runner sees, stays put.
    env.request_delay = [this] {
      exchange_clock.advance(std::chrono::minutes(1));
      return 0.0;
    };
  }
  ~BacktestRunnerTest() override {
    drain_worker_pool();  // no worker still handing a result to `io` when it goes
    reset_binance_client_state_for_tests();
    reset_config_for_tests();
    set_log_dirs_for_tests(std::nullopt, std::nullopt);
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (const char* v : {"QUORVEL_USER_DATA_DIR", "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL",
                          "BINANCE_API_KEY", "BINANCE_API_SECRET"})
      ::unsetenv(v);
    exchange.stop();
    // The working directory lies inside the tree about to be deleted, so it is left first. The
    // removal takes an error_code because an exception must not escape a destructor.
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Changes the file only. Tests call this after the constructor has already loaded a config and
  // rely on the run to reload it.
  void write_config(const std::string& yaml) { atomic_write_file(root / "user" / "config.yaml", yaml); }
  // Minute candles of `symbol` from `from` for `days` days.
  void serve(const std::string& symbol, int64_t from = MAR29, int days = 2) {
    // A day is 1440 one-minute candles, so the default two days give 2880, covering 2024-03-29 and
    // 2024-03-30. ETHUSDT gets another base price than the rest.
    exchange.set_generated_klines(symbol, "1m", from, days * 1440, symbol == "ETHUSDT" ? 50.0 : 100.0);
  }
  // The default dates match the default range of serve(). Without a recorder the request carries
  // no progress callback.
  BacktestRunRequest request(std::vector<std::string> symbols, std::string run_id, Recorder* rec = nullptr,
                             std::string start = "2024-03-29", std::string end = "2024-03-30") {
    BacktestRunRequest r;
    r.symbols = std::move(symbols);
    r.start_date_str = std::move(start);
    r.end_date_str = std::move(end);
    r.run_id_for_log = std::move(run_id);
    if (rec) r.progress_cb = rec->callback();
    return r;
  }
  // The exchange lists only these symbols.
  void list_only(const std::vector<std::string>& symbols) {
    Json list = Json::array();
    for (const auto& s : symbols)
      list.push_back(Json{{"symbol", s}, {"status", "TRADING"}, {"pricePrecision", 2}, {"quantityPrecision", 3},
                          {"filters", Json::parse(R"([{"filterType":"PRICE_FILTER","tickSize":"0.01"},
                              {"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}])")}});
    exchange.set_exchange_info(Json{{"symbols", list}});
  }
  // `symbol`'s candles come into the candle cache by a run of its own; then the exchange stops
  // listing it, so a later run loads its candles from the cache but finds no exchange filters.
  void cache_then_delist(const std::string& symbol, const std::vector<std::string>& listed) {
    // Call serve() for the symbol beforehand, or there is nothing to cache. This run uses the
    // default dates, so a later run should stay within them to find its candles. Its own run id
    // keeps its lines out of the log under test.
    run(request({symbol}, "tg_cache_" + symbol));
    list_only(listed);
  }
  BacktestRunOutput run(BacktestRunRequest r) { return qb::testing::run(io, main_backtest_runner(std::move(r), env)); }
  std::string run_log(const std::string& run_id) { return slurp(backtest_logs_dir() / (run_id + ".log")); }
  // Start times of the symbol's candle requests in the order the exchange lists them; a request
  // without startTime counts as 0.
  std::vector<int64_t> kline_starts(const std::string& symbol) {
    std::vector<int64_t> out;
    for (const auto& r : exchange.requests())
      if (r.path.find("klines") != std::string::npos && r.param("symbol") == symbol)
        out.push_back(std::stoll(r.param("startTime").value_or("0")));
    return out;
  }

  fs::path root, old_cwd;
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{1717200000000}}};  // 2024-06-01
  // The fake's own clock moves a minute per history request, so its per-minute weight limit never trips.
  ManualClock exchange_clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{1717200000000}}};
  // The options hold a pointer to exchange_clock, so that clock has to be declared above this
  // member: it is then built earlier and destroyed later.
  fakes::FakeExchange exchange{[this] {
    fakes::FakeExchangeOptions o;
    o.clock = &exchange_clock;
    return o;
  }()};
  asio::io_context io;
  BacktestRunnerEnv env;
};

TEST_F(BacktestRunnerTest, OneSymbolProgressDataLinesAndReportPages) {
  // The constructor's config had a lookback of 30, so the 96-day start date checked below also
  // shows that the run read this new file.
  write_config(yaml_of(""));  // default lookback 192: 96 warm-up days
  serve("BTCUSDT", MAR29, 3);
  Recorder rec;
  rec.throw_after_record = true;  // a failing callback never stops the run
  auto out = run(request({"BTCUSDT"}, "tg_555_1", &rec, "2024-03-01", "2024-03-31"));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].symbol, "BTCUSDT");
  EXPECT_TRUE(out.skipped.empty());

  const auto p = rec.percents();
  // Guards the iterator arithmetic below, which takes five events from the front and three from
  // the back.
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 5), (std::vector<int>{3, 10, 18, 30, 35}));
  EXPECT_EQ(std::vector<int>(p.end() - 3, p.end()), (std::vector<int>{90, 92, 97}));
  // Covers index 5 up to and including the third event from the end, the one at 90. Everything
  // between preparing the symbol (35) and completing it (90) must belong to the running phase.
  for (std::size_t i = 5; i + 2 < p.size(); ++i) {
    EXPECT_GE(p[i], 35);
    EXPECT_LE(p[i], 90);
    EXPECT_EQ(rec.events[i]["phase"], "running_symbols");
  }
  EXPECT_EQ(rec.events[1]["strategy"], "pivot_breakout");
  EXPECT_EQ(rec.events[1]["active_tf"], "5m");
  EXPECT_EQ(rec.events[2]["total_symbols"], 1);
  EXPECT_EQ(rec.events[4]["detail"], "symbol_prepare");
  EXPECT_EQ(rec.events[p.size() - 3]["detail"], "symbol_completed");
  EXPECT_EQ(rec.events.back(), Json::parse(R"({"percent":97,"phase":"runner_completed","completed":1,"total":1})"));
  bool bar_counts = false;
  // Only events with detail_current are asked for detail_unit, since reading a missing key of a
  // const Json is not allowed.
  for (const auto& e : rec.events) bar_counts = bar_counts || (e.contains("detail_current") && e["detail_unit"] == "bars");
  EXPECT_TRUE(bar_counts);

  const std::string log = run_log("tg_555_1");
  EXPECT_NE(log.find("[BT][DATA] timeout_per_job=off, segment_retries=10, segment_error_retries=12, max_api_concurrency=2"),
            std::string::npos)
      << log;
  // 2024-03-01 minus 96 warm-up days is 2023-11-26.
  EXPECT_NE(log.find("Загрузка данных: 2023-11-26 -> 2024-03-31"), std::string::npos);
  EXPECT_NE(log.find("[BT][CFG] strategy=pivot_breakout | tf=5m"), std::string::npos);
  EXPECT_NE(log.find("[COLLECT][5m] Собрано результатов: 1 / 1 — BTCUSDT"), std::string::npos);
  EXPECT_NE(log.find("[BT][PROGRESS] callback failed"), std::string::npos);
  const auto starts = kline_starts("BTCUSDT");
  ASSERT_FALSE(starts.empty());
  // This is 2023-10-22 00:00 UTC, 35 days before the start date printed in the log: the first
  // request reaches further back than the logged range.
  EXPECT_EQ(starts.front(), 1697932800000);

  // The report pages of the results are in the run log.
  Json docs = Json::array({out.results[0].to_json()});
  // Builds the pages again from the returned result and config and looks for each one verbatim, so
  // the log must hold the same report a caller would generate from the output.
  const auto pages = generate_final_report(docs, out.run_config, "2024-03-01", "2024-03-31");
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) EXPECT_NE(log.find(page), std::string::npos) << page;

  const Json& meta = out.run_config["report_meta"];
  EXPECT_EQ(meta["independent_summary"]["symbols_count"], 1);
  EXPECT_FALSE(meta.contains("portfolio_overlay"));
  EXPECT_EQ(meta["apply_symbol_cards"], true);
  EXPECT_TRUE(out.run_config["symbol_info"].contains("BTCUSDT"));
  const std::string snapshot = meta["bt_effective_context"].value("effective_config_snapshot_file", "");
  EXPECT_TRUE(!snapshot.empty() && fs::exists(snapshot)) << snapshot;
}

TEST_F(BacktestRunnerTest, FailingAndRepeatedSymbols) {
  serve("BTCUSDT");
  serve("ETHUSDT");
  cache_then_delist("ETHUSDT", {"BTCUSDT"});
  Recorder rec;
  // Four entries go in, but the repeated BTCUSDT and the blank one are dropped, leaving two
  // symbols to run. That is why total_symbols is 4 when loading starts and 2 once it has
  // completed.
  auto out = run(request({"BTCUSDT", "ETHUSDT", "BTCUSDT", ""}, "tg_555_2", &rec));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].symbol, "BTCUSDT");
  ASSERT_EQ(out.skipped.size(), 1u);
  EXPECT_EQ(out.skipped[0].symbol, "ETHUSDT");
  EXPECT_EQ((*rec.first("loading_data"))["total_symbols"], 4);
  EXPECT_EQ((*rec.first("loading_data_completed"))["total_symbols"], 2);
  // Here "completed" counts symbols with a result, so the skipped ETHUSDT is left out: 1 of 2. In
  // the running_symbols events below a skipped symbol does count as done, which gives 2.
  EXPECT_EQ(*rec.first("building_report"), Json::parse(R"({"percent":92,"phase":"building_report","completed":1,"total":2})"));
  EXPECT_EQ(rec.events.back(), Json::parse(R"({"percent":97,"phase":"runner_completed","completed":1,"total":2})"));
  // Completion events: 35 + floor(c / 2 * 55), the last one at 90 with both symbols done.
  std::vector<Json> running;
  for (const auto& e : rec.events)
    if (e["phase"] == "running_symbols") running.push_back(e);
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.back()["percent"], 90);
  EXPECT_EQ(running.back()["completed"], 2);
  EXPECT_EQ(running.back()["detail"], "symbol_completed");
  // With one of two symbols done, 1 / 2 * 55 is 27.5, floored to 27, and 35 + 27 gives 62. Which
  // symbol finishes first doesn't matter.
  bool first_completion = false;
  for (const auto& e : running)
    first_completion = first_completion || (e["completed"] == 1 && e["percent"] == 62 && e["detail"] == "symbol_completed");
  EXPECT_TRUE(first_completion);
  const std::string log = run_log("tg_555_2");
  EXPECT_NE(log.find("[BT][SKIP] ETHUSDT: Ошибка в run_single_backtest(): "), std::string::npos) << log;
  EXPECT_NE(log.find("[COLLECT][5m] Собрано результатов: 1 / 2 — BTCUSDT"), std::string::npos);
}

TEST_F(BacktestRunnerTest, EarlyEndsWithoutSymbolsOrCandles) {
  struct Case {
    std::vector<std::string> symbols;
    const char* line;
    const char* last_phase;
  } cases[] = {{{"", ""}, "[ABORT] Пустой список символов.", "loading_data"},
               {{"SOLUSDT"}, "[ABORT] Нет доступных данных для выбранных символов.", "loading_data_completed"}};
  int n = 0;
  for (const auto& c : cases) {
    Recorder rec;
    // A separate id per case gives each run its own log, so one case can't pass on the other's
    // abort line.
    const std::string id = "tg_abort_" + std::to_string(++n);
    auto out = run(request(c.symbols, id, &rec));
    EXPECT_TRUE(out.results.empty());
    // Even a run that ends early must return the effective context in its report metadata.
    EXPECT_TRUE(out.run_config["report_meta"].contains("bt_effective_context")) << c.line;
    EXPECT_EQ(rec.events.back()["phase"], c.last_phase) << c.line;
    EXPECT_NE(run_log(id).find(c.line), std::string::npos) << c.line;
  }
}

TEST_F(BacktestRunnerTest, OverlayModeWithoutCards) {
  write_config(yaml_of("30", "portfolio_overlay_fixed"));
  // A card with a lookback of 40 against the config's 30, placed in the app directory the fixture
  // set up. It has to exist before the run, which reloads the cards.
  atomic_write_file(root / "app" / "optimal_params.json",
                    R"({"BTCUSDT":{"5m":{"pb":{"level_finding":{"lookback_period":40}},"ml":{"threshold":0.5}}}})");
  serve("BTCUSDT");
  BacktestRunRequest r = request({"BTCUSDT"}, "tg_555_3");
  r.apply_symbol_cards = false;
  auto out = run(std::move(r));
  ASSERT_EQ(out.results.size(), 1u);
  const Json& meta = out.run_config["report_meta"];
  EXPECT_TRUE(meta.contains("independent_summary"));
  ASSERT_TRUE(meta.contains("portfolio_overlay"));
  EXPECT_TRUE(meta["portfolio_overlay"].is_object());
  EXPECT_EQ(meta["apply_symbol_cards"], false);
  // The run's own config carries an empty card map, while the global map checked next still holds
  // the card: the switch affects this run only.
  EXPECT_EQ(out.run_config["optimal_params_map"], Json::object());
  // The reload saw the card file; the run did not use it.
  EXPECT_TRUE(OPTIMAL_PARAMS_MAP().contains("BTCUSDT"));
  EXPECT_NE(run_log("tg_555_3").find("[CARDS] Символьные карты отключены для этого прогона БТ."), std::string::npos);
}

TEST_F(BacktestRunnerTest, TwoRunsAtOnceLogOnlyIntoTheirOwnFiles) {
  serve("BTCUSDT");
  serve("ETHUSDT");
  serve("XRPUSDT");
  cache_then_delist("XRPUSDT", {"BTCUSDT", "ETHUSDT"});
  // Both shared outputs are opened up to DEBUG, so a run's line missing from them was kept out by
  // routing and not by its level. This comes after the caching run above.
  setup_logging(Json{{"logging", {{"console_level", "DEBUG"}, {"file_level", "DEBUG"}}}});
  ::testing::internal::CaptureStdout();
  // Both runs are spawned before the loop is pumped, so they share one io_context and can
  // interleave, which is what could mix up their log lines.
  auto a = asio::co_spawn(io, main_backtest_runner(request({"BTCUSDT"}, "tg_555_4"), env), asio::use_future);
  // XRPUSDT's single run fails: its skip is a warning, which the optimiser's log keeps.
  auto b = asio::co_spawn(io, main_backtest_runner(request({"ETHUSDT", "XRPUSDT"}, "opt_ETHUSDT_5m_001"), env),
                          asio::use_future);
  // The futures are polled with a zero timeout because this thread also drives `io`; a blocking
  // get() here would wait for work that nobody runs.
  while (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         b.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    qb::testing::pump(io);
  EXPECT_EQ(a.get().results.size(), 1u);
  EXPECT_EQ(b.get().results.size(), 1u);
  // Flush before reading the captured output and the session file, so that records still queued
  // are not mistaken for absent ones.
  shared_log_sink()->flush();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string session = slurp(session_log_path());
  // Sinks and session log are process-wide, so they are cleared for the tests that follow, after
  // session_log_path() has been used.
  shared_log_sink()->set_sinks({});
  reset_session_log_for_tests();

  const std::string tg = run_log("tg_555_4"), opt = run_log("opt_ETHUSDT_5m_001");
  EXPECT_NE(tg.find("[BT][DATA]"), std::string::npos);
  EXPECT_NE(tg.find("BTCUSDT"), std::string::npos);
  EXPECT_EQ(tg.find("ETHUSDT"), std::string::npos);
  EXPECT_EQ(tg.find("XRPUSDT"), std::string::npos);
  // The optimiser's run log keeps warnings only.
  EXPECT_NE(opt.find("[BT][SKIP] XRPUSDT"), std::string::npos) << opt;
  EXPECT_EQ(opt.find("[BT][DATA]"), std::string::npos);
  EXPECT_EQ(opt.find("BTCUSDT"), std::string::npos);
  for (const std::string* other : {&session, &console})
    for (const char* line : {"[BT][DATA]", "Загрузка данных", "[BT][SKIP]", "[COLLECT]", "[BT][CFG]"})
      EXPECT_EQ(other->find(line), std::string::npos) << line;
}

TEST_F(BacktestRunnerTest, PrefetchCoversTheTrainingWindowWheneverModelsArePrepared) {
  // Without data the run ends after the download; its first line shows the prefetch start.
  struct Case {
    const char* name;
    std::string extra;
    Json overrides;
    const char* line;
  } cases[] = {
      {"no models: warm-up only", "", Json(), "Загрузка данных: 2024-02-10 -> 2024-03-02"},
      {"ML filter with 24 feature-set weeks over 4 plain ones",
       "filters_enabled:\n  ml_signal_filter: true\nml_params:\n  training_data_weeks: 4\n"
       "  feature_sets:\n    pivot_breakout:\n      5m:\n        training_data_weeks: 24\n",
       Json(), "Загрузка данных: 2023-09-15 -> 2024-03-02"},
      {"ML filter with 2 weeks: warm-up is earlier", "filters_enabled:\n  ml_signal_filter: true\nml_params:\n  training_data_weeks: 2\n",
       Json(), "Загрузка данных: 2024-02-10 -> 2024-03-02"},
      {"optimiser ML mode, 16 weeks", "ml_params:\n  training_data_weeks: 16\n",
       Json::parse(R"({"optimizer_runtime":{"mode":"with_ml_existing","use_existing_model_only":true}})"),
       "Загрузка данных: 2023-11-10 -> 2024-03-02"},
  };
  int n = 0;
  for (const auto& c : cases) {
    write_config(yaml_of("30", "independent", c.extra));
    // `n` goes up here and is used again unchanged for reading the log, so both lines name the
    // same run.
    BacktestRunRequest r = request({"SOLUSDT"}, "tg_prefetch_" + std::to_string(++n), nullptr, "2024-03-01", "2024-03-02");
    r.temp_config_overrides = c.overrides;
    run(std::move(r));
    EXPECT_NE(run_log("tg_prefetch_" + std::to_string(n)).find(c.line), std::string::npos) << c.name;
  }
}

TEST_F(BacktestRunnerTest, CancellingTheCallerStopsTheRun) {
  serve("BTCUSDT");
  asio::cancellation_signal sig;
  Recorder rec;
  // Cancelled once the symbols have started.
  rec.on_event = [&](const Json& p) {
    if (p["phase"] == "running_symbols" && p.value("detail", "") == "symbol_prepare")
      asio::post(io, [&] { sig.emit(asio::cancellation_type::terminal); });
  };
  std::exception_ptr error;
  bool done = false;
  // The handler writes to locals by reference and the slot belongs to `sig`, so the test must keep
  // pumping until `done` is set before it may return.
  asio::co_spawn(io, main_backtest_runner(request({"BTCUSDT"}, "tg_555_5", &rec), env),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, BacktestRunOutput) {
                   error = e;
                   done = true;
                 }));
  while (!done) qb::testing::pump(io);
  ASSERT_TRUE(error);
  EXPECT_TRUE(is_operation_aborted(error));
  // Neither closing phase may be reported: the cancelled run must end with an error and not as a
  // shortened success.
  EXPECT_EQ(rec.first("building_report"), nullptr);
  EXPECT_EQ(rec.first("runner_completed"), nullptr);
  // The run log was detached: a later record of that run id goes nowhere.
  const std::string before = run_log("tg_555_5");
  {
    ScopedLogRunId scope("tg_555_5");
    QB_LOG_WARNING(get_logger("backtest.test"), "after the run");
  }
  shared_log_sink()->flush();
  EXPECT_EQ(run_log("tg_555_5"), before);
}

TEST(BacktestRunnerPieces, WarmUpPrefetchAndFlags) {
  // The expected values fit half a day per bar, rounded down, with at least 20 days: 251 gives
  // 125, and 30 gives 20 instead of 15. A missing or zero lookback counts as the default 192, so
  // 96, while text that is no number ends at the 20-day minimum.
  EXPECT_EQ(_backtest_warmup_days(Json::object()), 96);
  EXPECT_EQ(_backtest_warmup_days(Json::parse(R"({"level_finding":{"lookback_period":30}})")), 20);
  EXPECT_EQ(_backtest_warmup_days(Json::parse(R"({"level_finding":{"lookback_period":0}})")), 96);
  EXPECT_EQ(_backtest_warmup_days(Json::parse(R"({"level_finding":{"lookback_period":"many"}})")), 20);
  EXPECT_EQ(_backtest_warmup_days(Json::parse(R"({"level_finding":{"lookback_period":251}})")), 125);
  // 12 weeks are 84 days, so the 96-day warm-up decides. 16 weeks are 112 days and move the start
  // to 2023-11-10. With the last argument false the weeks are ignored, even 52 of them.
  EXPECT_EQ(_resolve_prefetch_start_date("2024-03-01", 96, 12, true), "2023-11-26");
  EXPECT_EQ(_resolve_prefetch_start_date("2024-03-01", 96, 16, true), "2023-11-10");
  EXPECT_EQ(_resolve_prefetch_start_date("2024-03-01", 96, 52, false), "2023-11-26");
  EXPECT_THROW(_resolve_prefetch_start_date("soon", 96, 8, false), std::invalid_argument);
  // Among numbers, 1 is on but 25 is off, so this is not a plain non-zero test. Text is matched
  // without regard to case or surrounding spaces, and null is off.
  for (const auto& [v, on] : std::vector<std::pair<Json, bool>>{{true, true}, {1, true}, {25, false}, {0, false},
                                                                 {" Enabled ", true}, {"no", false}, {Json(), false}})
    EXPECT_EQ(_flag_on(v), on) << v.dump();
  // All three share a symbol. The first two name no timeframe and fall back to the "5m" argument,
  // so they collide; the third has its own 15m and stays. The profit of 1 marks the first result,
  // to show which of the pair was kept.
  std::vector<BacktestResult> rs(3);
  rs[0].symbol = rs[1].symbol = "BTCUSDT";
  rs[2].symbol = "BTCUSDT";
  rs[0].total_pnl_usd = 1;
  rs[2].parameters = Json::parse(R"({"level_finding":{"timeframe":"15m"}})");
  const auto kept = _dedup_results_by_symbol_tf(rs, "5m");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].total_pnl_usd, 1);
}

}  // namespace
