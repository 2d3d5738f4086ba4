#include "backtest/optimizer/optimizer.hpp"

#include "backtest/backtest_runner.hpp"
#include "config/config.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/stepped_clock.hpp"
#include "market/client.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

using namespace qb;
using namespace qb::optimizer;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// What the fake runner answers for one symbol and strategy node; nullopt: no result.
using ResultFn = std::function<std::optional<BacktestResult>(const std::string& symbol, const Json& pb)>;

struct FakeRunner {
  ResultFn fn;
  std::string skip_message;  // given for a symbol without a result
  std::mutex mu;
  std::vector<std::string> run_ids;
  std::vector<BacktestRunRequest> requests;
  std::atomic<int> started{0};
  // Calls after the first `free_calls` wait until they are cancelled.
  int free_calls = 1 << 30;

  std::set<std::string> ids() {
    std::lock_guard lk(mu);
    return {run_ids.begin(), run_ids.end()};
  }
};

BacktestResult result_with(double pnl, double pf, double wr, double dd, int trades) {
  BacktestResult r;
  r.total_pnl_usd = pnl;
  r.profit_factor = pf;
  r.win_rate_pct = wr;
  r.max_drawdown_pct = dd;
  r.trades.resize(trades);
  return r;
}

asio::awaitable<BacktestRunOutput> fake_run(std::shared_ptr<FakeRunner> f, BacktestRunRequest req) {
  const int n = f->started++;
  if (n >= f->free_calls) {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }
  const std::string symbol = req.symbols.at(0);
  const Json pb = req.temp_config_overrides["strategies_config"]["pivot_breakout"]["15m"];
  BacktestRunOutput out;
  if (auto r = f->fn(symbol, pb)) {
    r->symbol = symbol;
    out.results.push_back(std::move(*r));
  } else if (!f->skip_message.empty()) {
    BacktestErrorDoc d;
    d.symbol = symbol;
    d.error = "ml_model_missing";
    d.message = f->skip_message;
    out.skipped.push_back(d);
  }
  {
    std::lock_guard lk(f->mu);
    f->run_ids.push_back(req.run_id_for_log.value_or(""));
    f->requests.push_back(req);
  }
  co_return out;
}

// Additive in the coordinates, so the one-pass search finds: 4 touches, distance tied (base 7 kept),
// epsilon 0.0008, 1 retest bar, atr 0.48.
double num(const Json& pb, const char* path) {
  const Json* v = cfg_find(pb, path);
  return v && v->is_number() ? v->get<double>() : -1.0;
}

std::optional<BacktestResult> additive(const std::string&, const Json& pb) {
  const double touches = num(pb, "level_finding.min_touches");
  const double eps = num(pb, "entry_logic.breakout_epsilon_pct");
  const double bars = num(pb, "entry_logic.retest_confirmation_bars");
  const double atr = num(pb, "atr_epsilon_multiplier");
  return result_with(touches * 10 + (std::abs(eps - 0.0008) < 1e-12 ? 5 : 0) - bars + atr * 10, 1.5, 50, 10, 20);
}

// Turns `io` until `done` holds. The trials may run on other threads, which a busy machine may not
// schedule for a while: the limit only ends a wait that would never end.
template <class Done>
bool turn_io_until(asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Runs an optimiser call on `io` until it ends (or `limit` passes); its error is rethrown.
Json drive_main(asio::io_context& io, asio::awaitable<Json> task, std::chrono::seconds limit) {
  Json out;
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr ex, Json r) {
    err = ex;
    out = std::move(r);
    done = true;
  });
  EXPECT_TRUE(turn_io_until(io, [&] { return done; }, limit));
  if (err) std::rethrow_exception(err);
  return out;
}

class Optimizer : public ::testing::Test {
 protected:
  Optimizer() {
    root = fs::temp_directory_path() / ("qb_opt_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "app");
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    reset_config_for_tests();
    CONFIG() = Json::object();
    CONFIG()["optimizer_params"] = Json{{"metric_to_optimize", "pnl"}};
    CONFIG()["strategies_config"]["pivot_breakout"]["15m"] = Json::parse(
        R"({"level_finding":{"min_touches":3,"min_bar_distance":7},
            "entry_logic":{"breakout_epsilon_pct":0.001,"retest_confirmation_bars":1},"atr_epsilon_multiplier":0.4})");
    runner = std::make_shared<FakeRunner>();
    runner->fn = additive;
  }
  ~Optimizer() override {
    reset_config_for_tests();
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  OptimizerEnv env(asio::any_io_executor trials = {}) {
    OptimizerEnv e;
    auto f = runner;
    e.runner = [f](BacktestRunRequest req) { return fake_run(f, std::move(req)); };
    e.trial_executor = trials;
    e.clock = &clock;
    e.reload_config = [] {};
    return e;
  }

  Json run(std::vector<std::string> symbols, OptimizerEnv e, bool dry_run = false, std::string mode = "strategy_only",
           Json days = 90) {
    return drive_main(io,
                      optimizer::main(std::move(symbols), "15m", std::move(days), progress_cb(), dry_run,
                                      std::move(mode), std::move(e)),
                      std::chrono::seconds(120));
  }
  ProgressTextCallback progress_cb() {
    return [this](std::string t) -> asio::awaitable<void> {
      texts.push_back(std::move(t));
      co_return;
    };
  }
  Json cards_file() { return Json::parse(*read_file(root / "app" / "optimal_params.json")); }
  Json cache_items() {
    return Json::parse(*read_file(root / "app" / "optimizer_results" / "eval_cache.json"))["items"];
  }
  // A result record without the fields that differ between runs.
  static Json stable(Json j) {
    if (j.is_object()) {
      j.erase("duration_sec");
      j.erase("saved_at");
      for (auto& [k, v] : j.items()) v = stable(v);
    } else if (j.is_array()) {
      for (auto& v : j) v = stable(v);
    }
    return j;
  }

  fs::path root;
  asio::io_context io;
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1767323045}}};  // 2026-01-02
  std::shared_ptr<FakeRunner> runner;
  std::vector<std::string> texts;
};

std::vector<Json> values(std::initializer_list<Json> v) { return v; }

// Every logged line with its level.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

}  // namespace

TEST(OptimizerSpace, DefaultSpaceAroundTheBaseNode) {
  const SearchSpace space = _build_search_space("15m", Json::object(), Json::object());
  const SearchSpace want = {{"level_finding.min_touches", values({2, 3, 4})},
                            {"level_finding.min_bar_distance", values({5, 7, 9})},
                            {"entry_logic.breakout_epsilon_pct", values({0.0008, 0.001, 0.0012})},
                            {"entry_logic.retest_confirmation_bars", values({1, 2})},
                            {"atr_epsilon_multiplier", values({0.32, 0.4, 0.48})}};
  EXPECT_EQ(space, want);
  EXPECT_EQ(runs_per_symbol(space), 10);
  // v = 2 touches gives 2, 3; the branch of the timeframe is read.
  const Json cfg = Json::parse(R"({"strategies_config":{"pivot_breakout":{"15m":{"level_finding":{"min_touches":2}}}}})");
  EXPECT_EQ(_build_search_space("15m", Json::object(), cfg).front().second, values({2, 3}));
}

TEST(OptimizerSpace, ExplicitGridIsFlattenedAndNormalised) {
  const Json settings = Json::parse(R"({"grid":{"pivot_breakout":{
      "level_finding":{"min_touches":[" 3","3.0",3,"4"]},
      "ml":{"prediction_threshold":[0.5,0.6],"threshold":["0.5"]},
      "pb.use_x":["TRUE","false"," name "]}}})");
  const SearchSpace space = _build_search_space("15m", settings, Json::object());
  const SearchSpace want = {{"level_finding.min_touches", values({3, 4})},
                            {"ml.threshold", values({0.5})},
                            {"pb.use_x", values({true, false, "name"})}};
  EXPECT_EQ(space, want);
  // "pb." addresses the same value as the key without it; "ml." the ml part.
  Json params = Json::parse(R"({"pb":{"use_x":1},"ml":{"threshold":0.6}})");
  EXPECT_EQ(_get_param(params, "pb.use_x"), _get_param(params, "use_x"));
  _set_param(params, "pb.a.b", 5);
  _set_param(params, "ml.threshold", 0.7);
  EXPECT_EQ(params, Json::parse(R"({"pb":{"use_x":1,"a":{"b":5}},"ml":{"threshold":0.7}})"));
  EXPECT_TRUE(_get_param(params, "missing.key").is_null());
}

TEST(OptimizerSpace, OverridesOfACandidate) {
  const Json cfg = Json::parse(R"({"ml_params":{"prediction_threshold":0.7,"training_data_weeks":30,"other":1}})");
  const Json params = Json::parse(R"({"pb":{"filters_logging":{"mode":"all"},"x":1},"ml":{"training_weeks":40}})");
  const Json o = _build_overrides("15M", params, Json::object(), "with_ml_existing", cfg);
  EXPECT_EQ(o["strategies_config"]["pivot_breakout"]["15m"],
            Json::parse(R"({"filters_logging":{"mode":"all","enabled":false,"dedupe_per_signal":true},"x":1})"));
  EXPECT_EQ(o["ml_params"], Json::parse(R"({"prediction_threshold":0.7,"training_data_weeks":16,"other":1,
      "feature_sets":{"pivot_breakout":{"15m":{"prediction_threshold":0.7,"training_data_weeks":16}}}})"));
  EXPECT_EQ(o["filters_enabled"], Json::parse(R"({"ml_signal_filter":true})"));
  EXPECT_EQ(o["optimizer_runtime"], Json::parse(R"({"mode":"with_ml_existing","use_existing_model_only":true,
      "train_if_missing_once":false,"quiet_logging":true,"progress_friendly":true})"));
  EXPECT_EQ(_build_overrides("15m", Json::object(), Json::object(), "nonsense", cfg)["optimizer_runtime"]["mode"],
            "strategy_only");
}

// One pass of coordinate search: run ids in candidate order, equal candidates skipped, ties keep
// the earlier set; the card holds the winner.
TEST_F(Optimizer, CoordinateSearchFindsTheBestSetAndSavesItsCard) {
  atomic_write_file(root / "app" / "optimal_params.json",
                    R"({"ETHUSDT":{"5m":{"pb":{"a":1}}},"BTCUSDT":{"1m":{"pb":{"b":2}}}})");
  Json& live = OPTIMAL_PARAMS_MAP();
  live = Json::object();
  const Json r = run({"btcusdt "}, env());
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  std::set<std::string> want;
  for (int i = 1; i <= 10; ++i) want.insert("opt_BTCUSDT_15m_" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  EXPECT_EQ(runner->ids(), want);
  const Json& best = r["payload"]["results"][0];
  EXPECT_EQ(best["run_id"], "opt_BTCUSDT_15m_010");
  EXPECT_EQ(best["params"]["pb"], Json::parse(R"({"level_finding":{"min_touches":4,"min_bar_distance":7},
      "entry_logic":{"breakout_epsilon_pct":0.0008,"retest_confirmation_bars":1},"atr_epsilon_multiplier":0.48})"));
  EXPECT_NEAR(best["score"].get<double>(), 48.8, 1e-9);
  const Json cards = cards_file();
  EXPECT_EQ(cards["ETHUSDT"], Json::parse(R"({"5m":{"pb":{"a":1}}})"));
  EXPECT_EQ(cards["BTCUSDT"]["1m"], Json::parse(R"({"pb":{"b":2}})"));
  EXPECT_EQ(cards["BTCUSDT"]["15m"]["meta"]["run_id"], "opt_BTCUSDT_15m_010");
  EXPECT_EQ(cards["BTCUSDT"]["15m"]["ml"]["training_weeks"], 16);
  // The process-wide map is the same object, refilled with the written cards.
  EXPECT_EQ(&live, &OPTIMAL_PARAMS_MAP());
  EXPECT_EQ(live, cards);
  EXPECT_EQ(CONFIG()["optimal_params_map"], cards);
  EXPECT_EQ(cache_items().size(), 10u);
  // Every trial covers the last `days` days up to today.
  EXPECT_EQ(runner->requests.front().start_date_str, "2025-10-04");
  EXPECT_EQ(runner->requests.front().end_date_str, "2026-01-02");
}

TEST_F(Optimizer, TiesKeepTheBaseAndTheMessageSummarises) {
  CONFIG()["optimizer_params"] = Json::object();
  runner->fn = [](const std::string&, const Json&) { return result_with(100, 1.5, 50, 10, 20); };
  const Json r = run({"BTCUSDT"}, env());
  EXPECT_EQ(r["message"],
            "Оптимизатор завершен: сохранено 1 карт(ы) | TF=15m | окно=90 дн. | режим=strategy_only\n"
            "Файл карты: optimal_params.json\n"
            "• BTCUSDT 15m | score=121.00 | PF=1.50 | PnL=100.00 | trades=20");
  EXPECT_EQ(r["payload"]["results"][0]["run_id"], "opt_BTCUSDT_15m_001");
  // The same run again on a later day: every trial from the cache, no backtest.
  clock.set_now(clock.now() + std::chrono::hours(24 * 3));
  const int calls = runner->started;
  const Json again = run({"BTCUSDT"}, env(), true);
  EXPECT_EQ(runner->started, calls);
  EXPECT_EQ(again["payload"]["cache_hits"], 10);
  EXPECT_TRUE(again["payload"]["saved_path"].is_null());
  EXPECT_NE(again["message"].get<std::string>().find("\nКэш: 10 прогон(ов) взято из кэша.\n"), std::string::npos);
}

// A trial without a result is not cached and never leads; a symbol whose trials all lack one fails
// with the runner's reason, gets no card and counts in the errors; 0 trades is still a result.
TEST_F(Optimizer, SymbolsWithoutAResultFail) {
  runner->skip_message = "no compatible model";
  runner->fn = [](const std::string& symbol, const Json& pb) -> std::optional<BacktestResult> {
    if (symbol == "ETHUSDT") return std::nullopt;
    if (symbol == "SOLUSDT") return result_with(0, 0, 0, 0, 0);
    // BTCUSDT: only the base set has no result, so a candidate leads.
    if (num(pb, "level_finding.min_touches") == 3 && num(pb, "level_finding.min_bar_distance") == 7 &&
        num(pb, "entry_logic.breakout_epsilon_pct") == 0.001 && num(pb, "entry_logic.retest_confirmation_bars") == 1 &&
        num(pb, "atr_epsilon_multiplier") == 0.4)
      return std::nullopt;
    return result_with(1, 1, 0, 0, 1);
  };
  const Json r = run({"ETHUSDT", "BTCUSDT", "SOLUSDT"}, env());
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["payload"]["failures"], Json::parse(R"(["ETHUSDT: no compatible model"])"));
  const std::string msg = r["message"];
  EXPECT_NE(msg.find("сохранено 2 карт(ы)"), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), "Ошибки: 1");
  const Json cards = cards_file();
  EXPECT_FALSE(cards.contains("ETHUSDT"));
  EXPECT_EQ(cards["SOLUSDT"]["15m"]["meta"]["trades"], 0);
  EXPECT_EQ(cards["BTCUSDT"]["15m"]["meta"]["run_id"], "opt_BTCUSDT_15m_002");
  const Json items = cache_items();
  for (const auto& [k, e] : items.items()) EXPECT_NE(e["symbol"], "ETHUSDT");
  EXPECT_EQ(items.size(), 19u);  // BTCUSDT's base is not cached
  bool failure_text = false;
  for (const auto& t : texts) failure_text |= t.find("Статус: ошибка по ETHUSDT: no compatible model") != std::string::npos;
  EXPECT_TRUE(failure_text);

  runner->skip_message.clear();
  const Json none = run({"ETHUSDT"}, env());
  EXPECT_FALSE(none["ok"].get<bool>());
  EXPECT_EQ(none["message"], "Оптимизатор: не удалось получить ни одного результата. Ошибки: ETHUSDT: нет результата бэктеста");
  EXPECT_EQ(run({" ", ""}, env())["message"], "Оптимизатор: не выбраны монеты.");
}

// Trials on one worker, on several and on the loop give the same leaders, run ids, cards and keys.
TEST_F(Optimizer, ParallelTrialsEqualTheSequentialSearch) {
  runner->fn = [](const std::string& symbol, const Json& pb) {
    auto r = additive(symbol, pb);
    if (symbol == "ETHUSDT") r->total_pnl_usd = -r->total_pnl_usd;  // prefers the lowest values
    return r;
  };
  CONFIG()["optimizer_params"]["cache_enabled"] = false;
  std::vector<Json> payloads, cards;
  std::vector<std::set<std::string>> ids;
  for (int workers : {0, 1, 4}) {
    std::optional<asio::thread_pool> pool;
    if (workers) pool.emplace(workers);
    runner->run_ids.clear();
    const Json r = run({"SOLUSDT", "ETHUSDT", "BTCUSDT"}, env(pool ? pool->get_executor() : asio::any_io_executor{}));
    if (pool) pool->join();
    payloads.push_back(stable(r["payload"]));
    cards.push_back(stable(cards_file()));
    ids.push_back(runner->ids());
  }
  EXPECT_EQ(ids[0].size(), 30u);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(payloads[i], payloads[0]);
    EXPECT_EQ(cards[i], cards[0]);
    EXPECT_EQ(ids[i], ids[0]);
  }
  EXPECT_EQ(payloads[0]["results"][0]["symbol"], "BTCUSDT");
  EXPECT_EQ(payloads[0]["results"][1]["params"]["pb"]["level_finding"]["min_touches"], 2);

  // With the cache on, the cache keys are the same whatever runs the trials.
  CONFIG()["optimizer_params"]["cache_enabled"] = true;
  std::vector<std::set<std::string>> keys;
  for (int workers : {1, 4}) {
    fs::remove_all(root / "app" / "optimizer_results");
    asio::thread_pool pool(workers);
    run({"ETHUSDT", "BTCUSDT"}, env(pool.get_executor()));
    pool.join();
    std::set<std::string> k;
    const Json items = cache_items();
    for (const auto& [key, e] : items.items()) k.insert(key);
    keys.push_back(k);
  }
  EXPECT_EQ(keys[0].size(), 20u);
  EXPECT_EQ(keys[0], keys[1]);
}

// A cancelled run stops its trials, writes no card and keeps the finished cache entries.
TEST_F(Optimizer, CancelStopsTrialsAndKeepsFinishedCacheEntries) {
  asio::thread_pool pool(2);
  runner->free_calls = 1;  // the base set finishes, its coordinate's candidates hang
  auto body = [](ProgressTextCallback cb, OptimizerEnv e) -> asio::awaitable<void> {
    std::vector<std::string> symbols{"BTCUSDT"};
    co_await optimizer::main(std::move(symbols), "15m", 90, std::move(cb), false, "strategy_only", std::move(e));
  };
  // The trials' heartbeats wait on a clock nobody moves on: they never spin beside the trials.
  qb::testing::SteppedClock still;
  OptimizerEnv e = env(pool.get_executor());
  e.clock = &still;
  TaskHandle task = spawn_task(io.get_executor(), body(progress_cb(), std::move(e)));
  turn_io_until(io, [&] { return runner->started >= 3; });
  ASSERT_EQ(runner->started, 3);
  task.cancel();
  ASSERT_TRUE(turn_io_until(io, [&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled() || is_operation_aborted(task.error()));
  pool.join();
  EXPECT_EQ(runner->started, 3);
  EXPECT_FALSE(fs::exists(root / "app" / "optimal_params.json"));
  EXPECT_EQ(cache_items().size(), 1u);
}

// A cancelled run is one stop, not a failure of each symbol whose trials it stopped.
TEST_F(Optimizer, CancelIsNoFailureOfTheSymbols) {
  auto sink = std::make_shared<LineSink>();
  shared_log_sink()->add_sink(sink);
  asio::thread_pool pool(2);
  runner->free_calls = 0;  // both base sets hang beside their heartbeats
  auto body = [](ProgressTextCallback cb, OptimizerEnv e) -> asio::awaitable<void> {
    std::vector<std::string> symbols{"BTCUSDT", "ETHUSDT"};
    co_await optimizer::main(std::move(symbols), "15m", 90, std::move(cb), false, "strategy_only", std::move(e));
  };
  // The trials' heartbeats wait on a clock nobody moves on: they never spin beside the trials.
  qb::testing::SteppedClock still;
  OptimizerEnv e = env(pool.get_executor());
  e.clock = &still;
  TaskHandle task = spawn_task(io.get_executor(), body(progress_cb(), std::move(e)));
  turn_io_until(io, [&] { return runner->started >= 2; });
  ASSERT_EQ(runner->started, 2);
  task.cancel();
  ASSERT_TRUE(turn_io_until(io, [&] { return task.done(); }));
  pool.join();
  shared_log_sink()->remove_sink(sink);
  EXPECT_TRUE(task.cancelled() || is_operation_aborted(task.error()));
  for (const auto& [level, line] : sink->lines()) {
    EXPECT_LT(level, spdlog::level::err) << line;
    EXPECT_EQ(line.find("failed for"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(root / "app" / "optimal_params.json"));
}

// The heartbeat's first text comes 30 s after the trial started, then one every interval.
TEST_F(Optimizer, HeartbeatDuringALongTrial) {
  CONFIG()["optimizer_params"]["progress_heartbeat_sec"] = 45;
  auto beats = std::make_shared<int>(0);
  OptimizerEnv e = env();
  auto f = runner;
  e.runner = [f, beats](BacktestRunRequest req) -> asio::awaitable<BacktestRunOutput> {
    return [](std::shared_ptr<FakeRunner> f, std::shared_ptr<int> beats, BacktestRunRequest req) -> asio::awaitable<BacktestRunOutput> {
      if (req.run_id_for_log == "opt_BTCUSDT_15m_001")
        while (*beats < 2) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      BacktestRunOutput out = co_await fake_run(f, std::move(req));
      co_return out;
    }(f, beats, std::move(req));
  };
  auto cb = progress_cb();
  auto counting = [this, beats](std::string t) -> asio::awaitable<void> {
    if (t.find("Статус: идет прогон") != std::string::npos) ++*beats;
    texts.push_back(std::move(t));
    co_return;
  };
  Json out;
  bool done = false;
  asio::co_spawn(io, optimizer::main({"BTCUSDT"}, "15m", 90, counting, true, "strategy_only", e),
                 [&](std::exception_ptr, Json r) {
                   out = std::move(r);
                   done = true;
                 });
  ASSERT_TRUE(turn_io_until(io, [&] { return done; }));
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(30));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(45));
  ASSERT_GE(texts.size(), 4u);
  EXPECT_NE(texts[0].find("Символы: 1\n"), std::string::npos);
  EXPECT_NE(texts[0].find("Статус: подготовка к запуску"), std::string::npos);
  EXPECT_NE(texts[1].find("Прогон: 1/10 (~0%)\n"), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("Статус: выполняю прогон"), std::string::npos);
  EXPECT_NE(texts[2].find("Прогон: 1/10 (~1%)\n"), std::string::npos) << texts[2];
  EXPECT_NE(texts[2].find("Прошло: 0m 30s\n"), std::string::npos) << texts[2];
  EXPECT_NE(texts[2].find("Статус: идет прогон"), std::string::npos);
  EXPECT_NE(texts.back().find("Статус: символ завершен: BTCUSDT\nЛучший score: "), std::string::npos) << texts.back();
  EXPECT_NE(texts.back().find("Общий прогресс: 100% (10/10 завершено)"), std::string::npos) << texts.back();
}

TEST_F(Optimizer, WindowAndModeInputs) {
  runner->fn = [](const std::string&, const Json&) { return result_with(1, 1, 1, 1, 1); };
  const Json r = run({"BTCUSDT"}, env(), true, " WITH_ML_EXISTING ", 3);
  EXPECT_EQ(r["payload"]["lookback_days"], 7);
  EXPECT_EQ(r["payload"]["optimizer_mode"], "with_ml_existing");
  EXPECT_EQ(runner->requests.front().start_date_str, "2025-12-26");
  EXPECT_EQ(runner->requests.front().temp_config_overrides["filters_enabled"]["ml_signal_filter"], true);
  CONFIG()["optimizer_params"]["duration_days"] = 30;
  EXPECT_EQ(run({"BTCUSDT"}, env(), true, "x", "abc")["payload"]["lookback_days"], 30);
}

namespace {

// The optimiser on the real runner over the fake exchange (a short window, a candle cache that
// cannot be written, so any second load would ask the exchange again).
class OptimizerOverTheExchange : public ::testing::Test {
 protected:
  static constexpr int64_t NOW = 1712750400000;  // 2024-04-10 12:00 UTC
  OptimizerOverTheExchange() {
    root = fs::temp_directory_path() / ("qb_optx_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "app");
    fs::create_directories(root / "user");
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    reset_config_for_tests();
    atomic_write_file(root / "user" / "config.yaml",
                      "ui:\n  language: ru\n"
                      "optimizer_params:\n  cache_enabled: false\n"
                      "  grid:\n    pivot_breakout:\n      level_finding:\n        min_touches: [1, 2]\n"
                      "strategies_config:\n  pivot_breakout:\n    active_tf: 5m\n"
                      "    entry_logic:\n      timeframe: 5m\n      confirm_on_retest: false\n"
                      "    level_finding:\n      timeframe: 5m\n      lookback_period: 30\n");
    load_config();
    reset_binance_client_state_for_tests();
    exchange.start();
    exchange.install_env();
    // From a day before the 7-day window to now (enough for levels of 30 five-minute bars).
    exchange.set_generated_klines("BTCUSDT", "1m", 1712016000000, 8 * 1440 + 720, 100.0);
    atomic_write_file(root / "no_cache", "a file, not a folder\n");
    renv.loop = io.get_executor();
    renv.clock = &clock;
    renv.cache_dir = root / "no_cache";
    renv.request_delay = [this] {
      exchange_clock.advance(std::chrono::minutes(1));
      return 0.0;
    };
    renv.reload_config = [](const QuietConfigLogs&) {};
  }
  ~OptimizerOverTheExchange() override {
    reset_binance_client_state_for_tests();
    reset_config_for_tests();
    set_log_dirs_for_tests(std::nullopt, std::nullopt);
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (const char* v : {"QUORVEL_USER_DATA_DIR", "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL",
                          "BINANCE_API_KEY", "BINANCE_API_SECRET"})
      ::unsetenv(v);
    exchange.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // `shared` false: every trial loads its own candles (the runner without a candle share).
  Json run(bool shared, asio::any_io_executor trials) {
    OptimizerEnv e;
    BacktestRunner real = make_backtest_runner(renv);
    auto seen = std::make_shared<std::map<std::string, Json>>();
    auto seen_mu = std::make_shared<std::mutex>();  // parallel trials record from their own threads
    trial_results = seen;
    e.runner = [real, shared, seen, seen_mu](BacktestRunRequest req) -> asio::awaitable<BacktestRunOutput> {
      if (!shared) req.candle_share = nullptr;
      const std::string id = req.run_id_for_log.value_or("");
      BacktestRunOutput out = co_await real(std::move(req));
      Json r = Json::array();
      for (const auto& x : out.results) r.push_back(x.to_json());
      for (const auto& d : out.skipped) r.push_back(d.error + " " + d.message);
      {
        std::lock_guard lk(*seen_mu);
        (*seen)[id] = std::move(r);
      }
      co_return out;
    };
    e.trial_executor = trials;
    e.clock = &clock;
    e.reload_config = [] {};
    return drive_main(io, optimizer::main({"BTCUSDT"}, "5m", 3, {}, false, "strategy_only", std::move(e)), std::chrono::seconds(900));
  }
  static Json stable(Json j) {
    if (j.is_object()) {
      for (const char* k : {"duration_sec", "saved_at", "from_cache", "last_skip_ts"}) j.erase(k);  // wall-clock times
      for (auto& [k, v] : j.items()) v = stable(v);
    } else if (j.is_array()) {
      for (auto& v : j) v = stable(v);
    }
    return j;
  }

  fs::path root;
  asio::io_context io;
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{NOW}}};
  ManualClock exchange_clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{NOW}}};
  fakes::FakeExchange exchange{[this] {
    fakes::FakeExchangeOptions o;
    o.clock = &exchange_clock;
    return o;
  }()};
  BacktestRunnerEnv renv;
  std::shared_ptr<std::map<std::string, Json>> trial_results;  // the runner's results by run id
};

}  // namespace

// The trials of a symbol share one candle load and see the same candles: the search, its leaders
// and its card equal those of trials that each load their own.
TEST_F(OptimizerOverTheExchange, TrialsShareOneCandleLoadAndGiveTheSameSearch) {
  asio::thread_pool pool(3);
  const Json own = run(false, pool.get_executor());
  const auto own_trials = trial_results;
  const std::size_t own_klines = exchange.count("/fapi/v1/klines");
  const std::size_t own_info = exchange.count("/fapi/v1/exchangeInfo");
  const Json own_card = Json::parse(*read_file(root / "app" / "optimal_params.json"));
  fs::remove(root / "app" / "optimal_params.json");
  refill_optimal_params_map(Json::object());  // the second run starts without the first one's card
  exchange.clear_requests();

  const Json shared = run(true, pool.get_executor());
  pool.join();
  const std::size_t klines = exchange.count("/fapi/v1/klines");
  ASSERT_TRUE(cfg_truthy(shared.value("ok", Json(false)))) << shared.dump();
  ASSERT_EQ(shared["payload"]["results"].size(), 1u) << shared.dump();
  const Json& best = shared["payload"]["results"][0];
  EXPECT_EQ(best["run_id"], own["payload"]["results"][0]["run_id"]) << best.dump();  // the same leader
  EXPECT_GT(klines, 0u);
  EXPECT_EQ(own_klines, 3 * klines);  // three trials, one load each
  EXPECT_EQ(own_info, 3u);
  EXPECT_EQ(exchange.count("/fapi/v1/exchangeInfo"), 1u);
  // Every trial's own result, trades included, is what it was with its own candles.
  ASSERT_EQ(trial_results->size(), 3u);
  for (const auto& [id, r] : *trial_results) {
    ASSERT_TRUE(own_trials->count(id)) << id;
    EXPECT_EQ(stable(r), stable(own_trials->at(id))) << id;
  }
  EXPECT_FALSE(trial_results->at("opt_BTCUSDT_5m_001").at(0).at("trades").empty());
  EXPECT_EQ(stable(shared["payload"]), stable(own["payload"]));
  EXPECT_EQ(stable(Json::parse(*read_file(root / "app" / "optimal_params.json"))), stable(own_card));
}
