#include "signals/ml_manager.hpp"

#include "signals/ml_booster.hpp"

#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "market/data_handler.hpp"
#include "platform/base/files.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <xgboost/c_api.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace qb;
using frame::DAY_MS;
using frame::MINUTE_MS;
using frame::NaN;

namespace {

namespace asio = boost::asio;
constexpr int64_t T0 = 1704067200000;  // 2024-01-01 00:00 UTC

std::filesystem::path temp_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("qb_ml_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Raw signals from a function of the history; the stop is the signal's own.
struct ScriptedSource : TrainingSignalSource {
  std::function<std::vector<Json>(const frame::Frame&)> gen;
  std::vector<Json> generate_all_signals_for_training(const frame::Frame& h, const std::string&, const Json&) override {
    return gen(h);
  }
  std::optional<double> smart_stop_loss(const frame::Frame&, std::size_t, const Json& s, const std::string&,
                                        const Json&) override {
    if (!s.contains("stop_loss_price") || !s["stop_loss_price"].is_number()) return std::nullopt;
    return s["stop_loss_price"].get<double>();
  }
};

TrainingSignalSourceFactory source(std::function<std::vector<Json>(const frame::Frame&)> gen) {
  return [gen](const Json&, std::shared_ptr<spdlog::logger>) {
    auto s = std::make_unique<ScriptedSource>();
    s->gen = gen;
    return s;
  };
}

// A BUY every `every` rows at the 1m close, risk 0.2% of the price.
std::vector<Json> every_n(const frame::Frame& h, std::size_t every, std::size_t from = 30) {
  std::vector<Json> out;
  const auto& c = h["close_m1"];
  for (std::size_t i = from; i < h.size(); i += every)
    out.push_back(Json{{"timestamp", h.time_at(i)}, {"side", i % 2 ? "SELL" : "BUY"}, {"price", c[i]},
                       {"stop_loss_price", i % 2 ? c[i] * 1.002 : c[i] * 0.998}});
  return out;
}

// Random-walk minute history: 1m bars and three feature columns, one of which tells the future.
frame::Frame synthetic_history(std::size_t rows, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 0.05);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::vector<int64_t> idx(rows);
  frame::Column o(rows), h(rows), l(rows), c(rows), fa(rows), fb(rows), fc(rows);
  double p = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    idx[i] = T0 + static_cast<int64_t>(i) * MINUTE_MS;
    const double np = p + step(rng);
    o[i] = p;
    c[i] = np;
    h[i] = std::max(p, np) + 0.02;
    l[i] = std::min(p, np) - 0.02;
    p = np;
    fb[i] = noise(rng);
    fc[i] = static_cast<double>(i % 7);
  }
  for (std::size_t i = 0; i < rows; ++i) fa[i] = i + 20 < rows ? c[i + 20] - c[i] : 0.0;
  frame::Frame f(idx);
  f.set("open_m1", o);
  f.set("high_m1", h);
  f.set("low_m1", l);
  f.set("close_m1", c);
  f.set("f_a", fa);
  f.set("f_b", fb);
  f.set("f_c", fc);
  return f;
}

struct Fixture {
  std::filesystem::path dir;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  Json cfg;
  explicit Fixture(const std::string& name) : dir(temp_dir(name)) {
    log = std::make_shared<spdlog::logger>("ml_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    log->set_level(spdlog::level::trace);
    log->set_pattern("%l|%v");
    cfg = Json{{"ml_params", {{"models_dir", (dir / "models").string()}, {"features", {"f_a", "f_b", "f_c"}}}},
               {"strategies_config", {{"pivot_breakout", {{"active_tf", "1m"}}}}}};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  bool logged(const std::string& t) const { return log_text.str().find(t) != std::string::npos; }
};

// XGBoost's own class-1 probability of one row, through a fresh booster loaded from the file.
double xgb_reference(const std::filesystem::path& model, const std::vector<float>& row) {
  BoosterHandle b = nullptr;
  DMatrixHandle d = nullptr;
  EXPECT_EQ(XGBoosterCreate(nullptr, 0, &b), 0);
  EXPECT_EQ(XGBoosterLoadModel(b, model.string().c_str()), 0);
  EXPECT_EQ(XGDMatrixCreateFromMat(row.data(), 1, row.size(), NAN, &d), 0);
  const bst_ulong* shape = nullptr;
  bst_ulong dim = 0;
  const float* out = nullptr;
  EXPECT_EQ(XGBoosterPredictFromDMatrix(b, d, R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,"strict_shape":false})",
                                        &shape, &dim, &out),
            0);
  const double p = out ? out[0] : NaN;
  XGDMatrixFree(d);
  XGBoosterFree(b);
  return p;
}

// The manager's booster wrapper over a saved model: one row to the class-1 probability.
std::function<double(const float*)> ml_booster_for_test(const std::filesystem::path& model) {
  auto b = ml::Booster::load(model);
  return [b](const float* row) { return b->predict_one(row, 3); };
}

std::vector<float> row_of(const frame::Frame& f, std::size_t r, const std::vector<std::string>& names) {
  std::vector<float> out;
  for (const auto& n : names) out.push_back(static_cast<float>(f[n][r]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Training on a synthetic history window, then the files, the reload and the prediction.

TEST(MLTrain, SyntheticWindowFilesReloadAndPrediction) {
  Fixture fx("synthetic");
  fx.cfg["report_meta"]["bt_effective_context"] = Json{{"active_tf", "1m"},
                                                       {"effective_ml_threshold", 0.55},
                                                       {"effective_ml_threshold_source", "strategy_ml_infer"},
                                                       {"active_strategy", "pivot_breakout"},
                                                       {"runtime_strategy_hash", "r1"},
                                                       {"training_strategy_hash", "t1"},
                                                       {"effective_feature_set_hash", "f1"},
                                                       {"effective_filters_hash", "x1"},
                                                       {"effective_use_calibrated", false},
                                                       {"model_fingerprint_hash", "fp1"}};
  EffectiveContextHooks hooks;
  hooks.build_fingerprint = [](const Json& ctx, const std::string& sym) {
    return Json{{"fingerprint_schema_version", 1}, {"symbol", sym}, {"effective_threshold", ctx["effective_ml_threshold"]}};
  };
  MLManager mgr(&fx.cfg, fx.log, hooks);
  const frame::Frame h = synthetic_history(3000);
  auto out = mgr._run_training_sync("BTCUSDT", h, "1m", source([](const frame::Frame& f) { return every_n(f, 7); }), fx.cfg,
                                    fx.cfg["ml_params"], 2.0);
  ASSERT_TRUE(out.ok) << fx.log_text.str();
  EXPECT_EQ(out.runtime_node["threshold_effective"], 0.55);
  EXPECT_EQ(out.runtime_node["threshold_source"], "strategy_ml_infer");

  const auto paths = *mgr._model_paths("BTCUSDT", "1m");
  EXPECT_EQ(paths.model.filename(), "BTCUSDT_1m.json");
  ASSERT_TRUE(mgr.check_model_exists("BTCUSDT", "m1"));
  Json meta = parse_json(*read_file(paths.meta));
  for (const char* k : {"symbol", "tf", "features_used", "train_raw_signals", "train_signals", "baseline_winrate",
                        "class_distribution", "num_trees", "trained_window", "lgbm_params_effective", "xgb_params_effective",
                        "feature_importance_gain", "threshold_effective", "threshold_source", "active_strategy",
                        "effective_runtime_strategy_hash", "effective_training_strategy_hash", "effective_feature_set_hash",
                        "effective_filters_hash", "use_calibrated", "model_fingerprint", "model_fingerprint_hash"})
    EXPECT_TRUE(meta.contains(k)) << k;
  EXPECT_EQ(meta["features_used"], Json::array({"f_a", "f_b", "f_c"}));
  EXPECT_EQ(meta["num_trees"], 300);
  EXPECT_EQ(meta["trained_window"]["start"], "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(meta["train_raw_signals"], (3000 - 30 + 6) / 7);
  EXPECT_EQ(meta["model_fingerprint"]["symbol"], "BTCUSDT");
  EXPECT_EQ(meta["effective_runtime_strategy_hash"], "r1");
  EXPECT_EQ(meta["model_fingerprint_hash"], "fp1");
  // Enough rows for LightGBM's leaf size of 100: the parameter stays absent; XGBoost gets the mapped ones.
  const long long n = meta["train_signals"].get<long long>();
  ASSERT_GE(n, 200);
  EXPECT_FALSE(meta["lgbm_params_effective"].contains("min_data_in_leaf"));
  EXPECT_FALSE(meta["xgb_params_effective"].contains("min_child_weight"));
  EXPECT_FALSE(meta.contains("train_quality_flags"));
  EXPECT_EQ(meta["xgb_params_effective"]["objective"], "binary:logistic");
  EXPECT_EQ(meta["xgb_params_effective"]["max_leaves"], 31);
  EXPECT_EQ(meta["xgb_params_effective"]["grow_policy"], "lossguide");
  EXPECT_EQ(meta["xgb_params_effective"]["eta"], 0.05);
  EXPECT_EQ(meta["xgb_params_effective"]["lambda"], 5.0);
  EXPECT_EQ(meta["xgb_params_effective"]["subsample"], 0.8);
  const auto cd = meta["class_distribution"];
  EXPECT_DOUBLE_EQ(meta["xgb_params_effective"]["scale_pos_weight"].get<double>(),
                   cd["neg"].get<double>() / cd["pos"].get<double>());
  EXPECT_TRUE(fx.logged("✅ ML-модель для BTCUSDT (1m) обучена и сохранена: BTCUSDT_1m.json (trees=300"));

  Json pass = mgr.get_last_train_meta("BTCUSDT", "1m");
  EXPECT_EQ(pass["ok"], true);
  EXPECT_EQ(pass["features_count"], 3);
  EXPECT_EQ(pass["threshold"], 0.55);
  EXPECT_EQ(pass["class_pos"].get<long long>() + pass["class_neg"].get<long long>(), n);
  EXPECT_EQ(mgr.get_label_diag("BTCUSDT", "1m")["valid"], n);

  // A new manager loads the files; its prediction is XGBoost's own for the same row.
  Json cfg2 = fx.cfg;
  cfg2.erase("report_meta");
  MLManager fresh(&cfg2, fx.log);
  int passed = 0, rejected = 0;
  for (std::size_t r : {100u, 777u, 1500u, 2222u}) {
    const bool ok = fresh.predict("BTCUSDT", h, r, nullptr, "1m", 0.5);
    ASSERT_TRUE(fresh.last_proba.has_value());
    EXPECT_FALSE(fresh.get_last_pred_meta("BTCUSDT", "1m")["skipped"].get<bool>()) << fx.log_text.str();
    EXPECT_EQ(*fresh.last_proba, xgb_reference(paths.model, row_of(h, r, {"f_a", "f_b", "f_c"})));
    EXPECT_EQ(ok, *fresh.last_proba >= 0.5);
    (ok ? passed : rejected)++;
  }
  EXPECT_EQ(fresh.total_predictions, 4);
  // Over many rows, the manager's single-row walk equals XGBoost's batch prediction bit for bit.
  {
    BoosterHandle b = nullptr;
    DMatrixHandle d = nullptr;
    ASSERT_EQ(XGBoosterCreate(nullptr, 0, &b), 0);
    ASSERT_EQ(XGBoosterLoadModel(b, paths.model.string().c_str()), 0);
    std::vector<float> all;
    for (std::size_t r = 0; r < h.size(); ++r)
      for (const char* n : {"f_a", "f_b", "f_c"}) all.push_back(static_cast<float>(h[n][r]));
    all[4] = NAN;  // a missing value takes the default branch
    ASSERT_EQ(XGDMatrixCreateFromMat(all.data(), h.size(), 3, NAN, &d), 0);
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* out = nullptr;
    ASSERT_EQ(XGBoosterPredictFromDMatrix(b, d, R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,"strict_shape":false})",
                                          &shape, &dim, &out),
              0);
    auto own = ml_booster_for_test(paths.model);
    for (std::size_t r = 0; r < h.size(); ++r) ASSERT_EQ(own(&all[3 * r]), static_cast<double>(out[r])) << "row " << r;
    XGDMatrixFree(d);
    XGBoosterFree(b);
  }
  EXPECT_EQ(fresh.rejected_predictions, rejected);
  EXPECT_GT(passed, 0);
  EXPECT_GT(rejected, 0);

  // A tie passes; just above the probability rejects.
  const double p = *fresh.last_proba;
  EXPECT_TRUE(fresh.predict("BTCUSDT", h, 2222, nullptr, "1m", p));
  EXPECT_FALSE(fresh.predict("BTCUSDT", h, 2222, nullptr, "1m", std::nextafter(p, 2.0)));
  const Json rec = fresh.get_last_pred_meta("btcusdt", "m1");
  EXPECT_EQ(rec["threshold_source"], "override");
  EXPECT_EQ(rec["passed"], false);
  EXPECT_EQ(rec["features_present"], 3);
  EXPECT_EQ(rec["skip_reason"], nullptr);
}

// The effective context of the owner's hook gives the threshold chain; the write-back goes into
// both configurations on the loop after the worker is done.
TEST(MLTrain, OnFakeExchangeCandles) {
  Fixture fx("fake_exchange");
  ManualClock clock;
  fakes::FakeExchange fake{[&] {
    fakes::FakeExchangeOptions o;
    o.clock = &clock;
    return o;
  }()};
  fake.start();
  fake.set_exchange_info(Json::parse(R"({"symbols":[{"symbol":"BTCUSDT","pricePrecision":2,"quantityPrecision":3,
    "filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},{"filterType":"LOT_SIZE","stepSize":"0.001"}]}]})"));
  const int64_t now = clock.now_ms();
  const int64_t first = (now - 3 * DAY_MS) / MINUTE_MS * MINUTE_MS;
  fake.set_klines("BTCUSDT", "1m", fakes::FakeExchange::generate_klines("1m", first, 3 * 1440 + 10, 100));
  asio::io_context ioc;
  FuturesClientOptions co;
  co.futures_base_url = fake.http_base();
  co.spot_base_url = fake.http_base();
  co.clock = &clock;
  auto client = std::make_shared<FuturesClient>(ioc.get_executor(), co);
  fx.cfg["data_handler_required_history_days"] = 3;
  fx.cfg["ml_params"]["features"] = Json::array({"adx_m5", "rvol_m5", "hourly_pct_change", "atr_m5", "impulse_strength", "close_m5"});
  DataHandler dh(fx.cfg, fx.log, clock, fx.dir / "cache");
  dh.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  const std::vector<std::string> syms = {"BTCUSDT"};
  qb::testing::run(ioc, dh.initialize_data(syms));
  ASSERT_GT(dh.symbol_data_m1["BTCUSDT"].size(), 3000u);

  EffectiveContextHooks hooks;
  int built = 0;
  hooks.build_context = [&built](const Json& c, bool apply_cards) {
    ++built;
    EXPECT_TRUE(apply_cards);
    return Json{{"active_tf", "1m"}, {"effective_ml_threshold", c["ml_params"].value("prediction_threshold", 0.6)},
                {"effective_ml_threshold_source", "default"}};
  };
  hooks.build_fingerprint = [](const Json& ctx, const std::string& sym) { return Json{{"symbol", sym}, {"tf", ctx["active_tf"]}}; };
  Json train_cfg = fx.cfg;
  train_cfg["ml_params"]["prediction_threshold"] = 0.65;
  MLManager mgr(&fx.cfg, fx.log, hooks);
  const int64_t start = dh.symbol_data_m1["BTCUSDT"].time_at(0) + 60 * MINUTE_MS;
  const int64_t end = now;
  // The replay runs on a worker thread and sees no write-back yet; the write-back happens on the loop.
  std::thread::id replay_thread;
  bool node_during_replay = true;
  auto src = source([&](const frame::Frame& f) {
    replay_thread = std::this_thread::get_id();
    node_during_replay = fx.cfg["ml_params"].contains("runtime");
    return every_n(f, 9, 1500);
  });
  bool ok = qb::testing::run(ioc, mgr.train_for_symbol("BTCUSDT", dh, start, end, "1m", src, &train_cfg));
  EXPECT_NE(replay_thread, std::this_thread::get_id());
  EXPECT_FALSE(node_during_replay);
  fake.stop();
  ASSERT_TRUE(ok) << fx.log_text.str();
  EXPECT_GT(built, 0);
  Json pass = mgr.get_last_train_meta("BTCUSDT", "1m");
  EXPECT_EQ(pass["threshold"], 0.65);
  EXPECT_EQ(pass["threshold_source"], "default");
  EXPECT_EQ(pass["features_count"], 6);
  EXPECT_EQ(pass["train_start"], frame::format_utc(start, false).replace(10, 1, "T") + "+00:00");
  for (Json* c : {&fx.cfg, &train_cfg}) {
    const Json& node = (*c)["ml_params"]["runtime"]["pivot_breakout"]["by_tf"]["1m"];
    EXPECT_EQ(node["threshold_effective"], 0.65);
    EXPECT_EQ(node["threshold"], 0.65);
    EXPECT_EQ(node["use_calibrated"], false);
    EXPECT_EQ(node["threshold_source"], "default");
    EXPECT_EQ(node["trained_range"][0], pass["train_start"]);
  }
  EXPECT_TRUE(fx.logged("[ML] Паспорт обучения сохранён: BTCUSDT/1m ("));
  Json meta = mgr.model_meta("BTCUSDT", "1m");
  EXPECT_EQ(meta["model_fingerprint"]["symbol"], "BTCUSDT");

  // Reload and predict on the last row of the live signal frame.
  MLManager fresh(&fx.cfg, fx.log, hooks);
  auto live = dh.get_full_history_for_signal("BTCUSDT");
  ASSERT_TRUE(live);
  const std::size_t r = live->size() - 1;
  fresh.predict("BTCUSDT", *live, r);
  ASSERT_FALSE(fresh.get_last_pred_meta("BTCUSDT", "1m")["skipped"].get<bool>()) << fx.log_text.str();
  EXPECT_EQ(fresh.last_threshold_source, "default");  // the hook's context, without an override
  EXPECT_EQ(*fresh.last_threshold, 0.6);
  EXPECT_EQ(*fresh.last_proba, xgb_reference(fresh._model_paths("BTCUSDT", "1m")->model, row_of(*live, r, meta["features_used"].get<std::vector<std::string>>())));
}

// Every failure reason that a run can meet, with the passport's fields.
TEST(MLTrain, FailureReasons) {
  Fixture fx("failures");
  asio::io_context ioc;
  ManualClock clock;
  DataHandler dh(fx.cfg, fx.log, clock, fx.dir / "cache");
  {
    // Candles of two days for the store.
    const frame::Frame s = synthetic_history(2 * 1440);
    frame::Frame m1(s.index());
    m1.set("open", s["open_m1"]);
    m1.set("high", s["high_m1"]);
    m1.set("low", s["low_m1"]);
    m1.set("close", s["close_m1"]);
    m1.set("volume", frame::Column(s.size(), 10.0));
    m1.set("n_trades", frame::Column(s.size(), 5.0));
    dh.symbol_data_m1["BTCUSDT"] = m1;
  }
  fx.cfg["ml_params"]["features"] = Json::array({"close_m5", "atr_m5", "adx_m5"});
  auto good = source([](const frame::Frame& f) { return every_n(f, 11); });
  struct Case {
    std::string name, symbol;
    int64_t start, end;
    TrainingSignalSourceFactory src;
    std::function<void(Json&)> edit;
    std::string reason;
    std::vector<std::string> fields;
  };
  const int64_t end = T0 + 2 * DAY_MS;
  const std::vector<Case> cases = {
      {"no history", "ETHUSDT", T0, end, good, nullptr, "no_history", {}},
      {"empty window", "BTCUSDT", T0 + 5 * DAY_MS, T0 + 6 * DAY_MS, good, nullptr, "empty_train_window", {"train_start", "train_end"}},
      {"no raw signals", "BTCUSDT", T0, end, source([](const frame::Frame&) { return std::vector<Json>{}; }), nullptr,
       "no_raw_signals", {"n_raw_signals"}},
      {"no enabled features", "BTCUSDT", T0, end, good,
       [](Json& c) { c["ml_params"]["feature_flags"] = {{"close_m5", false}, {"atr_m5", "off"}, {"adx_m5", 0}}; },
       "no_enabled_features", {"n_raw_signals"}},
      {"nothing labelled", "BTCUSDT", T0, end,
       source([](const frame::Frame& f) {
         auto s = every_n(f, 11);
         for (auto& j : s) j["side"] = "HOLD";
         return s;
       }),
       nullptr, "empty_after_labeling", {"n_raw_signals", "n_train_rows", "label_diag"}},
      {"insufficient features", "BTCUSDT", T0, end, good,
       [](Json& c) { c["ml_params"]["features"] = {"close_m5", "nope_a", "nope_b", "nope_c"}; }, "insufficient_features",
       {"features_present", "features_total", "min_present_features_ratio"}},
      {"empty after dropna", "BTCUSDT", T0, end,
       source([](const frame::Frame& f) {
         auto s = every_n(f, 11);
         for (auto& j : s) j["own"] = nullptr;
         return s;
       }),
       [](Json& c) { c["ml_params"]["features"] = {"own"}; }, "empty_after_dropna", {"n_train_rows"}},
      {"exception in the worker", "BTCUSDT", T0, end,
       source([](const frame::Frame&) -> std::vector<Json> { throw std::runtime_error("replay broke"); }), nullptr,
       "training_exception", {"error"}},
      {"symbol that is no file name", "../BTC", T0, end, good, nullptr, "train_wrapper_exception", {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = fx.cfg;
    if (c.edit) c.edit(cfg);
    MLManager mgr(&cfg, fx.log);
    const bool ok = qb::testing::run(ioc, mgr.train_for_symbol(c.symbol, dh, c.start, c.end, "1m", c.src, &cfg));
    EXPECT_FALSE(ok);
    const Json p = mgr.get_last_train_meta(c.symbol, "1m");
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["failure_reason"], c.reason) << p.dump();
    EXPECT_TRUE(p.contains("ts") && p.contains("symbol") && p["tf"] == "1m");
    for (const auto& f : c.fields) EXPECT_TRUE(p.contains(f)) << f << " in " << p.dump();
    EXPECT_FALSE(mgr.check_model_exists(c.symbol, "1m"));
    EXPECT_FALSE(cfg["ml_params"].contains("runtime"));
  }
  EXPECT_TRUE(fx.logged("[ETHUSDT] Не удалось получить данные для обучения."));
  EXPECT_TRUE(fx.logged("[BTCUSDT] Нет данных в окне обучения (2024-01-06 → 2024-01-07)."));
  EXPECT_TRUE(fx.logged("[BTCUSDT/1m] Недостаточно признаков для обучения: 1/4 (min_ratio=30%)."));
  EXPECT_TRUE(fx.logged("[ML] Критическая ошибка обучения для BTCUSDT/1m: replay broke"));
}

// The configured horizon labels nothing: the longer ones are tried in order, without repeats.
TEST(MLTrain, HorizonRetries) {
  Fixture fx("retries");
  fx.cfg["ml_params"]["labeling_lookahead_bars"] = 2;
  fx.cfg["ml_params"]["labeling_no_hit_policy"] = "none";
  fx.cfg["ml_params"]["labeling_retry_lookahead_bars"] = {1, 3, 3, 400};
  // Flat history: every signal's outcome comes only after 3 rows.
  frame::Frame h = synthetic_history(600);
  for (auto col : {"high_m1", "low_m1", "close_m1"}) std::fill(h[col].begin(), h[col].end(), 100.0);
  for (std::size_t i = 0; i < h.size(); ++i)
    if (i % 10 == 4) {
      h["high_m1"][i] = i % 20 == 4 ? 103.0 : 100.0;
      h["low_m1"][i] = i % 20 == 4 ? 100.0 : 98.0;
    }
  auto src = source([](const frame::Frame& f) {
    std::vector<Json> out;
    for (std::size_t i = 50; i + 10 < f.size(); i += 10)
      out.push_back(Json{{"timestamp", f.time_at(i)}, {"side", "BUY"}, {"price", 100.0}, {"stop_loss_price", 99.0}});
    return out;
  });
  MLManager mgr(&fx.cfg, fx.log);
  auto out = mgr._run_training_sync("BTCUSDT", h, "1m", src, fx.cfg, fx.cfg["ml_params"], 2.0);
  EXPECT_TRUE(fx.logged("[BTCUSDT/1m] Разметка пустая на lookahead=2. Повторяем с lookahead=3."));
  EXPECT_TRUE(fx.logged("[BTCUSDT/1m] Разметка пустая на lookahead=2. Повторяем с lookahead=400."));
  EXPECT_TRUE(fx.logged("[ML][LABEL_DIAG] BTCUSDT: lookahead=400 raw=54 valid=54 tp=27 sl=27"));
  EXPECT_FALSE(fx.logged("lookahead=1 "));
  const Json d = mgr.get_label_diag("BTCUSDT", "1m");
  EXPECT_EQ(d["lookahead"], 400);
  EXPECT_EQ(d["labeled_tp"].get<int>() + d["labeled_sl"].get<int>(), 54);
  ASSERT_TRUE(out.ok);
  // 54 rows: the leaf size becomes max(5, 5) and the flag tells of too few signals.
  const Json meta = mgr.model_meta("BTCUSDT", "1m");
  EXPECT_EQ(meta["lgbm_params_effective"]["min_data_in_leaf"], 5);
  EXPECT_EQ(meta["xgb_params_effective"]["min_child_weight"], 1.25);
  EXPECT_EQ(meta["train_quality_flags"], Json::array({"low_signals(54<80)"}));
  EXPECT_TRUE(fx.logged("[ML] min_data_in_leaf=100 > n_train/2=27 → используем 5"));
}

// A failed retraining keeps the previous pair of files; a successful one replaces both.
TEST(MLTrain, RetrainingReplacesModelAndMetaTogether) {
  Fixture fx("retrain");
  const frame::Frame h = synthetic_history(2000);
  MLManager mgr(&fx.cfg, fx.log);
  ASSERT_TRUE(mgr._run_training_sync("BTCUSDT", h, "1m", source([](const frame::Frame& f) { return every_n(f, 7); }), fx.cfg,
                                     fx.cfg["ml_params"], 2.0)
                  .ok);
  const auto paths = *mgr._model_paths("BTCUSDT", "1m");
  const auto model1 = *read_file(paths.model), meta1 = *read_file(paths.meta);
  EXPECT_FALSE(mgr._run_training_sync("BTCUSDT", h, "1m",
                                      source([](const frame::Frame&) -> std::vector<Json> { throw std::runtime_error("x"); }),
                                      fx.cfg, fx.cfg["ml_params"], 2.0)
                   .ok);
  EXPECT_EQ(*read_file(paths.model), model1);
  EXPECT_EQ(*read_file(paths.meta), meta1);
  Json cfg2 = fx.cfg;
  cfg2["ml_params"]["features"] = {"f_a", "f_c"};
  ASSERT_TRUE(mgr._run_training_sync("BTCUSDT", h, "1m", source([](const frame::Frame& f) { return every_n(f, 5); }), cfg2,
                                     cfg2["ml_params"], 2.0)
                  .ok);
  EXPECT_EQ(parse_json(*read_file(paths.meta))["features_used"], Json::array({"f_a", "f_c"}));
  EXPECT_NE(*read_file(paths.model), model1);
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(paths.model.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // no temporary left behind
}

// ---------------------------------------------------------------------------------------------
// Prediction: fail-open reasons and the vector in the model's own feature order.

class MLPredict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx = new Fixture("predict");
    history = new frame::Frame(synthetic_history(2000));
    MLManager mgr(&fx->cfg, fx->log);
    ASSERT_TRUE(mgr._run_training_sync("BTCUSDT", *history, "5m", source([](const frame::Frame& f) { return every_n(f, 7); }),
                                       fx->cfg, fx->cfg["ml_params"], 2.0)
                    .ok);
  }
  static void TearDownTestSuite() {
    delete history;
    delete fx;
  }
  static Fixture* fx;
  static frame::Frame* history;
};
Fixture* MLPredict::fx = nullptr;
frame::Frame* MLPredict::history = nullptr;

TEST_F(MLPredict, FailOpenReasons) {
  Json cfg = fx->cfg;
  MLManager mgr(&cfg, fx->log);
  struct Case {
    std::string name, symbol;
    Json row;
    std::function<void(Json&)> edit;
    std::string reason;
    int present, total;
  };
  const std::vector<Case> cases = {
      {"no model", "ETHUSDT", Json{{"f_a", 1}, {"f_b", 2}, {"f_c", 3}}, nullptr, "no-model", 0, 0},
      {"low coverage", "BTCUSDT", Json{{"f_a", 1}, {"f_b", nullptr}, {"f_c", NaN}}, nullptr, "low-feature-coverage", 1, 3},
      {"constant vector", "BTCUSDT", Json{{"f_a", 2}, {"f_b", 2}, {"f_c", 2}}, nullptr, "low-feature-coverage", 3, 3},
      {"row lacks a model column", "BTCUSDT", Json{{"f_a", 1}, {"f_b", 2}}, nullptr, "missing-features", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long long before = mgr.total_predictions;
    EXPECT_TRUE(mgr.predict(c.symbol, c.row, nullptr, "5m", 0.99));
    const Json rec = mgr.get_last_pred_meta(c.symbol, "5m");
    EXPECT_EQ(rec["skipped"], true);
    EXPECT_EQ(rec["skip_reason"], c.reason);
    EXPECT_EQ(rec["proba"], 0.99);
    EXPECT_EQ(rec["features_present"], c.present);
    EXPECT_EQ(rec["features_total"], c.total);
    EXPECT_EQ(mgr.total_predictions, before);
    EXPECT_EQ(*mgr.last_passed, true);
  }
  EXPECT_TRUE(fx->logged("[ML] Модель не найдена для ETHUSDT/5m. Пропускаю ML-фильтр (fail-open)."));
  EXPECT_TRUE(fx->logged("[ML] BTCUSDT/5m: недостаточно валидных фич (1/3, 33%); constant=False. Fail-open (пропускаю сигнал). "
                         "Отсутствуют: f_b, f_c"));
  EXPECT_TRUE(fx->logged("constant=True"));
  // An empty model file: no model for the check, a logged load error and a "no-model" pass.
  const auto p = *mgr._model_paths("SOLUSDT", "5m");
  { std::ofstream(p.model).flush(); }
  EXPECT_FALSE(mgr.check_model_exists("SOLUSDT", "5m"));
  EXPECT_TRUE(mgr.predict("SOLUSDT", Json{{"f_a", 1}}, nullptr, "5m"));
  EXPECT_TRUE(fx->logged("[ML] Ошибка загрузки SOLUSDT_5m.json:"));
  EXPECT_EQ(mgr.get_last_pred_meta("SOLUSDT", "5m")["skip_reason"], "no-model");
  std::filesystem::remove(p.model);
  EXPECT_EQ(mgr.get_last_pred_meta("NEVER", "5m"), Json::object());
}

// The configuration now enables other features than the model knows: the vector still follows
// the model, the mismatch is logged once, and the row's extra columns play no part.
TEST_F(MLPredict, VectorInModelOrder) {
  Json cfg = fx->cfg;
  cfg["ml_params"]["features"] = {"f_c", "f_b", "f_d"};
  MLManager mgr(&cfg, fx->log);
  const Json row{{"f_d", 5}, {"f_c", 3}, {"f_b", -0.5}, {"f_a", 0.7}};
  mgr.predict("BTCUSDT", row, nullptr, "5m", 0.0);
  mgr.predict("BTCUSDT", row, nullptr, "5m", 0.0);
  const Json rec = mgr.get_last_pred_meta("BTCUSDT", "5m");
  EXPECT_EQ(rec["skipped"], false) << fx->log_text.str();
  EXPECT_EQ(rec["features_total"], 3);
  EXPECT_EQ(*mgr.last_proba, xgb_reference(mgr._model_paths("BTCUSDT", "5m")->model, {0.7f, -0.5f, 3.0f}));
  const std::string logs = fx->log_text.str();
  const std::string warn = "[ML] BTCUSDT/5m: рассинхрон набора фичей с обученной моделью; missing_from_used=f_a missing_from_cached=f_d";
  EXPECT_NE(logs.find(warn), std::string::npos);
  EXPECT_EQ(logs.find(warn), logs.rfind(warn));
  // Aliases and suffix swaps find the columns of a row named differently.
  EXPECT_EQ(mgr.model_features("BTCUSDT", "5m"), (std::vector<std::string>{"f_a", "f_b", "f_c"}));
}

// A feature without a value goes to the booster as missing (its default branches), never as a
// made-up 0: the training never saw a row with a missing value filled in.
TEST_F(MLPredict, MissingFeaturesGoInAsMissing) {
  Json cfg = fx->cfg;
  MLManager mgr(&cfg, fx->log);
  const auto model = mgr._model_paths("BTCUSDT", "5m")->model;
  const std::vector<std::string> names = {"f_a", "f_b", "f_c"};
  int differs_from_zero = 0;
  for (std::size_t r : {100u, 500u, 900u, 1300u}) {
    for (std::size_t gone = 0; gone < names.size(); ++gone) {
      Json row = Json::object();
      std::vector<float> as_missing, as_zero;
      for (std::size_t k = 0; k < names.size(); ++k) {
        const float v = static_cast<float>((*history)[names[k]][r]);
        if (k == gone) row[names[k]] = nullptr;
        else row[names[k]] = v;
        as_missing.push_back(k == gone ? NAN : v);
        as_zero.push_back(k == gone ? 0.0f : v);
      }
      SCOPED_TRACE(row.dump());
      mgr.predict("BTCUSDT", row, nullptr, "5m", 0.0);
      const Json rec = mgr.get_last_pred_meta("BTCUSDT", "5m");
      ASSERT_EQ(rec["skipped"], false) << fx->log_text.str();
      EXPECT_EQ(rec["features_present"], 2);
      EXPECT_EQ(*mgr.last_proba, xgb_reference(model, as_missing));
      differs_from_zero += xgb_reference(model, as_zero) != *mgr.last_proba;
    }
  }
  EXPECT_GT(differs_from_zero, 0);  // the cases tell a missing value from a zero
}

TEST_F(MLPredict, MetaWithAnotherFeatureListGivesPredictError) {
  const auto dir = fx->dir / "edited";
  Json cfg = fx->cfg;
  cfg["ml_params"]["models_dir"] = dir.string();
  MLManager mgr(&cfg, fx->log);
  const auto src = *MLManager(&fx->cfg, fx->log)._model_paths("BTCUSDT", "5m");
  const auto dst = *mgr._model_paths("BTCUSDT", "5m");
  std::filesystem::copy_file(src.model, dst.model);
  Json meta = parse_json(*read_file(src.meta));
  meta["features_used"] = {"f_a", "f_b", "f_c", "f_a2"};
  atomic_write_file(dst.meta, meta.dump());
  EXPECT_TRUE(mgr.predict("BTCUSDT", Json{{"f_a", 1}, {"f_b", 2}, {"f_c", 3}, {"f_a2", 4}}, nullptr, "5m", 0.99));
  const Json rec = mgr.get_last_pred_meta("BTCUSDT", "5m");
  EXPECT_EQ(rec["skip_reason"], "predict-error");
  EXPECT_EQ(rec["features_total"], 0);
  EXPECT_TRUE(fx->logged("[ML] Ошибка предсказания BTCUSDT/5m: feature shape mismatch"));
}

// ---------------------------------------------------------------------------------------------
// Thresholds.

TEST(MLThreshold, ConfigurationChain) {
  struct Case {
    const char* name;
    Json cfg;
    double value;
    const char* source;
  };
  const Json base = Json{{"strategies_config", {{"pivot_breakout", {{"active_tf", "m5"}}}}}};
  auto with = [&](const char* path_json) {
    Json c = base;
    c.update(Json::parse(path_json), true);
    return c;
  };
  const std::vector<Case> cases = {
      {"nothing", base, 0.6, "default"},
      {"global", with(R"({"ml_params":{"prediction_threshold":0.7}})"), 0.7, "global"},
      {"text is no number", with(R"({"ml_params":{"prediction_threshold":"0.7"}})"), 0.6, "default"},
      {"feature sets", with(R"({"ml_params":{"prediction_threshold":0.7,"feature_sets":{"pivot_breakout":{"5m":{"threshold":0.4}}}}})"),
       0.4, "feature_sets"},
      {"training presets", with(R"({"ml_params":{"training_presets":{"pivot_breakout":{"5m":{"calibrated_threshold":0.45}}},
          "feature_sets":{"pivot_breakout":{"5m":{"threshold":0.4}}}}})"), 0.45, "training_presets"},
      {"runtime node", with(R"({"ml_params":{"runtime":{"pivot_breakout":{"by_tf":{"5m":{"threshold":0.52}}}},
          "training_presets":{"pivot_breakout":{"5m":{"threshold":0.45}}}}})"), 0.52, "runtime"},
      {"report meta", with(R"({"report_meta":{"ml_runtime":{"by_tf":{"5m":{"threshold_effective":0.0}}}},
          "ml_params":{"runtime":{"pivot_breakout":{"by_tf":{"5m":{"threshold":0.52}}}}}})"), 0.0, "report_meta"},
      {"stored context", with(R"({"report_meta":{"bt_effective_context":{"active_tf":"5m","effective_ml_threshold":1.7,
          "effective_ml_threshold_source":""}}})"), 1.0, "default"},
  };
  Fixture fx("chain");
  MLManager mgr(&fx.cfg, fx.log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [v, s] = mgr._get_pred_threshold_with_source(c.cfg);
    EXPECT_DOUBLE_EQ(v, c.value);
    EXPECT_EQ(s, c.source);
  }
}

TEST(MLThreshold, PredictionThresholdOrder) {
  Fixture fx("threshold");
  MLManager mgr(&fx.cfg, fx.log);
  Json cfg = fx.cfg;
  cfg["ml_params"]["prediction_threshold"] = 0.3;
  cfg["optimal_params_map"] = Json::parse(R"({
    "BTCUSDT": {"5m": {"ml": {"use_calibrated": true, "calibrated_threshold": 0.41, "threshold": 0.5}}},
    "ethusdt": {"5m": {"ml_params": {"use_calibrated": true, "calibrated_threshold": "x", "threshold": 0.51}}},
    "SOLUSDT|5m": {"threshold": 0.52}
  })");
  struct Case {
    const char* symbol;
    Json over;
    double value;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"BTCUSDT", 0.7, 0.7, "override"},
      {"BTCUSDT", "0.7", 0.7, "override"},
      {"BTCUSDT", 1.5, 1.0, "override"},
      {"BTCUSDT", "abc", 0.41, "optimal_params_calibrated"},
      {"BTCUSDT", nullptr, 0.41, "optimal_params_calibrated"},
      {"ETHUSDT", nullptr, 0.51, "optimal_params"},
      {"SOLUSDT", nullptr, 0.52, "optimal_params"},
      {"XRPUSDT", nullptr, 0.3, "global"},
      {"XRPUSDT", "inf", 0.6, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.over.dump());
    const auto [v, s] = mgr._resolve_pred_threshold(cfg, c.symbol, "5m", c.over);
    EXPECT_DOUBLE_EQ(v, c.value);
    EXPECT_EQ(s, c.source);
  }
}

TEST(MLConfig, TimeframesFeaturesAndFiles) {
  EXPECT_EQ(ml_norm_tf(" M5 "), "5m");
  EXPECT_EQ(ml_norm_tf("h1"), "1h");
  EXPECT_EQ(ml_norm_tf("d1"), "d1");
  EXPECT_EQ(ml_norm_tf("15m"), "15m");
  EXPECT_EQ(ml_tf_suffix("15m"), "m15");
  EXPECT_EQ(ml_tf_suffix("1d"), std::nullopt);

  Fixture fx("features");
  fx.cfg["ml_params"]["feature_flags"] = {{"f_b", "no"}};
  fx.cfg["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["features"] = {"x", "y", "z"};
  fx.cfg["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["feature_flags"] = {{"y", false}};
  MLManager mgr(&fx.cfg, fx.log);
  EXPECT_EQ(mgr._get_enabled_features_for_tf("1m"), (std::vector<std::string>{"f_a", "f_c"}));
  EXPECT_EQ(mgr._get_enabled_features_for_tf("m5"), (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(std::filesystem::is_directory(fx.dir / "models"));
  EXPECT_FALSE(mgr._model_paths("../../etc", "5m"));
  EXPECT_FALSE(mgr._model_paths("BTCUSDT", "5m/.."));
  EXPECT_FALSE(mgr.check_model_exists("BTC/USDT", "5m"));
  EXPECT_EQ(mgr._active_tf(Json::object()), "5m");
}
