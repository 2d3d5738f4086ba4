// The ML gate: one prediction from a signal-frame row, and a full training of four weeks of minutes.
#include "signals/ml_booster.hpp"
#include "signals/ml_manager.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace qb;

namespace {

constexpr int64_t T0 = 1704067200000;
constexpr std::size_t FOUR_WEEKS = 40320;
constexpr int FEATURES = 12;

std::string feature(int i) { return "f_" + std::to_string(i); }

// Random-walk minutes with 1m bars and FEATURES columns (the first tells the future), plus 40 more
// columns so that look-ups search a frame of signal-frame width.
frame::Frame history(std::size_t rows) {
  std::mt19937 rng(11);
  std::normal_distribution<double> step(0.0, 0.05);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::vector<int64_t> idx(rows);
  frame::Column h(rows), l(rows), c(rows);
  double p = 100;
  for (std::size_t i = 0; i < rows; ++i) {
    idx[i] = T0 + static_cast<int64_t>(i) * frame::MINUTE_MS;
    const double np = p + step(rng);
    c[i] = np;
    h[i] = std::max(p, np) + 0.02;
    l[i] = std::min(p, np) - 0.02;
    p = np;
  }
  frame::Frame f(idx);
  for (int k = 0; k < 40; ++k) f.set("other_" + std::to_string(k), frame::Column(rows, 1.0));
  f.set("high_m1", h);
  f.set("low_m1", l);
  f.set("close_m1", c);
  for (int k = 0; k < FEATURES; ++k) {
    frame::Column v(rows);
    for (std::size_t i = 0; i < rows; ++i) v[i] = k == 0 ? (i + 20 < rows ? c[i + 20] - c[i] : 0.0) : noise(rng);
    f.set(feature(k), std::move(v));
  }
  return f;
}

struct Source : TrainingSignalSource {
  std::vector<Json> generate_all_signals_for_training(const frame::Frame& h, const std::string&, const Json&) override {
    std::vector<Json> out;
    const auto& c = h["close_m1"];
    for (std::size_t i = 60; i < h.size(); i += 30)
      out.push_back(Json{{"timestamp", h.time_at(i)}, {"side", i % 60 ? "SELL" : "BUY"}, {"price", c[i]},
                         {"stop_loss_price", i % 60 ? c[i] * 1.002 : c[i] * 0.998}});
    return out;
  }
  std::optional<double> smart_stop_loss(const frame::Frame&, std::size_t, const Json& s, const std::string&,
                                        const Json&) override {
    return s["stop_loss_price"].get<double>();
  }
};

TrainingSignalSourceFactory factory() {
  return [](const Json&, std::shared_ptr<spdlog::logger>) { return std::make_unique<Source>(); };
}

struct Setup {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qb_ml_bench_" + std::to_string(::getpid()));
  std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("ml_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  Json cfg;
  Setup() {
    Json features = Json::array();
    for (int k = 0; k < FEATURES; ++k) features.push_back(feature(k));
    cfg = Json{{"ml_params", {{"models_dir", (dir / "models").string()}, {"features", features}}},
               {"strategies_config", {{"pivot_breakout", {{"active_tf", "1m"}}}}}};
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  bool train(const frame::Frame& h) {
    MLManager trainer(&cfg, log);
    return trainer._run_training_sync("BTCUSDT", h, "1m", factory(), cfg, cfg["ml_params"], 2.0).ok;
  }
};

void BM_PredictOneSignal(benchmark::State& st) {
  Setup s;
  const frame::Frame h = history(FOUR_WEEKS);
  if (!s.train(h)) {
    st.SkipWithError("training failed");
    return;
  }
  MLManager mgr(&s.cfg, s.log);
  const Json thr = 0.5;
  std::size_t row = 1000;
  for (auto _ : st) {
    benchmark::DoNotOptimize(mgr.predict("BTCUSDT", h, row, nullptr, "1m", thr));
    row = row + 7 < h.size() ? row + 7 : 1000;
  }
}
BENCHMARK(BM_PredictOneSignal)->Unit(benchmark::kMicrosecond);

// The booster's share of it: the tree walk of one row (arg 0), or XGBoost's in-place prediction (arg 1).
void BM_BoosterOneRow(benchmark::State& st) {
  Setup s;
  const frame::Frame h = history(FOUR_WEEKS);
  if (!s.train(h)) {
    st.SkipWithError("training failed");
    return;
  }
  auto b = ml::Booster::load(MLManager(&s.cfg, s.log)._model_paths("BTCUSDT", "1m")->model);
  std::vector<float> row(FEATURES, 0.5f);
  const bool xgb = st.range(0) == 1;
  for (auto _ : st)
    benchmark::DoNotOptimize(xgb ? b->predict_one_xgb(row.data(), row.size()) : b->predict_one(row.data(), row.size()));
}
BENCHMARK(BM_BoosterOneRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TrainFourWeeks(benchmark::State& st) {
  Setup s;
  const frame::Frame h = history(FOUR_WEEKS);
  MLManager mgr(&s.cfg, s.log);
  for (auto _ : st) {
    const bool ok = mgr._run_training_sync("BTCUSDT", h, "1m", factory(), s.cfg, s.cfg["ml_params"], 2.0).ok;
    if (!ok) st.SkipWithError("training failed");
  }
  st.counters["signals"] = static_cast<double>((FOUR_WEEKS - 60 + 29) / 30);
}
BENCHMARK(BM_TrainFourWeeks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
