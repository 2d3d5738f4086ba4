#pragma once
// The ML signal gate: one gradient-boosted binary classifier (XGBoost) per symbol and entry
// timeframe, loaded from the models folder on first use; predictions that fail open, their
// records; training from the strategy's raw training signals.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/frame/frame.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

class DataHandler;

namespace ml {
class Booster;
}

// Timeframe forms of the manager: "m5" -> "5m", "H1" -> "1h", other texts only trimmed and lowered.
std::string ml_norm_tf(std::string_view tf);
// Column suffix: "5m" -> "m5", "1h" -> "h1"; nullopt for anything else.
std::optional<std::string> ml_tf_suffix(std::string_view tf);

// The record of the latest prediction of one symbol and timeframe.
struct PredMeta {
  std::string ts;
  std::string symbol;
  std::string tf;
  double proba = 0;
  double threshold = 0;
  std::string threshold_source;
  bool passed = true;
  int features_present = 0;
  int features_total = 0;
  bool skipped = false;
  std::optional<std::string> skip_reason;
  Json to_json() const;
};

// What training needs of the strategy: the raw entry signals of a history frame and the smart
// stop-loss of one signal. The strategy object implements it; one object per training run.
class TrainingSignalSource {
 public:
  virtual ~TrainingSignalSource() = default;
  // Raw signals in time order. Each is a mapping with at least `timestamp` (epoch ms of the replay
  // row; for an entry timeframe above one minute the start of the entry bar), `side`, `price` and
  // `stop_loss_price`; other fields are kept.
  virtual std::vector<Json> generate_all_signals_for_training(const frame::Frame& history,
                                                              const std::string& symbol, const Json& config) = 0;
  // The smart stop-loss price of `signal` computed on history rows [0, end_row); nullopt when the
  // computation fails.
  virtual std::optional<double> smart_stop_loss(const frame::Frame& history, std::size_t end_row, const Json& signal,
                                                const std::string& entry_tf, const Json& config) = 0;
};

// Builds the signal source of one training run from the training configuration and the logger.
using TrainingSignalSourceFactory =
    std::function<std::unique_ptr<TrainingSignalSource>(const Json& config, std::shared_ptr<spdlog::logger> logger)>;

// The effective backtest context and the model fingerprint, which live in a higher layer; the
// owner installs them. Both are pure functions of their inputs and may run on any thread.
struct EffectiveContextHooks {
  // (configuration, apply_symbol_cards) -> flat context mapping; may throw on a malformed configuration.
  std::function<Json(const Json& config, bool apply_symbol_cards)> build_context;
  // (context, upper-cased symbol) -> fingerprint mapping.
  std::function<Json(const Json& context, const std::string& symbol)> build_fingerprint;
};

class MLManager {
 public:
  // `config` is held, not copied: owners replace its content or point the manager at another
  // mapping with set_config. Null gives an empty mapping of the manager's own. The models folder
  // (ml_params.models_dir, default "models") is created now and kept for the manager's life.
  explicit MLManager(Json* config, std::shared_ptr<spdlog::logger> logger = nullptr,
                     EffectiveContextHooks hooks = {}, Clock& clock = system_clock());
  ~MLManager();
  MLManager(const MLManager&) = delete;
  MLManager& operator=(const MLManager&) = delete;

  Json& config() { return *config_; }
  const Json& config() const { return *config_; }
  void set_config(Json* config);
  const std::filesystem::path& model_dir() const { return model_dir_; }
  std::shared_ptr<spdlog::logger> logger;

  // Model file "<SYMBOL>_<tf>.json" (XGBoost's JSON model format) and meta file
  // "<SYMBOL>_<tf>.meta.json"; nullopt for a symbol or timeframe that is not letters and digits.
  struct ModelPaths {
    std::filesystem::path model, meta;
  };
  std::optional<ModelPaths> _model_paths(const std::string& symbol, const std::string& tf) const;

  // ---- prediction ----
  // True lets the signal pass. The row is one signal-frame row, or a mapping of column to value.
  bool predict(const std::string& symbol, const frame::Frame& frame, std::size_t row,
               const Json* config_override = nullptr, const std::string& tf = "1m",
               const Json& threshold_override = nullptr);
  bool predict(const std::string& symbol, const Json& last_row, const Json* config_override = nullptr,
               const std::string& tf = "1m", const Json& threshold_override = nullptr);
  Json get_last_pred_meta(const std::string& symbol, const std::string& tf = "1m") const;
  bool check_model_exists(const std::string& symbol, const std::string& tf) const;
  // A copy of the latest training passport of the key, or an empty mapping.
  Json get_last_train_meta(const std::string& symbol, const std::string& tf) const;
  // Label counters of the latest labelling of the key, or an empty mapping.
  Json get_label_diag(const std::string& symbol, const std::string& tf) const;

  std::shared_ptr<ml::Booster> _load_model_if_needed(const std::string& symbol, const std::string& tf);
  // Feature order and merged meta of a loaded model (empty when none).
  std::vector<std::string> model_features(const std::string& symbol, const std::string& tf) const;
  Json model_meta(const std::string& symbol, const std::string& tf) const;

  std::pair<double, std::string> _resolve_pred_threshold(const Json& config, const std::string& symbol,
                                                         const std::string& tf_norm, const Json& threshold_override);
  std::pair<double, std::string> _get_pred_threshold_with_source(const Json& config,
                                                                 const std::optional<std::string>& tf = std::nullopt);
  double _get_pred_threshold(const Json& config, const std::optional<std::string>& tf = std::nullopt);
  std::vector<std::string> _get_enabled_features_for_tf(const std::string& tf, const Json* config_override = nullptr) const;
  Json _bt_effective_context(const Json& config) const;
  std::string _active_tf(const Json& config) const;

  // ---- training ----
  // Trains the model of one symbol and entry timeframe on the look-ahead-free history frame of
  // the candle store, rows start_ms..end_ms inclusive. The work runs on the worker pool; the
  // runtime threshold node is written here on the caller's loop afterwards. `config_override` is
  // the training configuration (used whenever given, also empty) and receives the same node.
  boost::asio::awaitable<bool> train_for_symbol(std::string symbol, DataHandler& data_handler, int64_t start_ms,
                                                int64_t end_ms, std::string tf, TrainingSignalSourceFactory strategy_class,
                                                Json* config_override = nullptr);
  // Where train_for_symbol runs the fitting; unset: the worker pool.
  std::optional<boost::asio::any_io_executor> training_executor;
  // Asked to stop: train_for_symbol ends with operation_aborted at its next stage or fitting
  // round, and writes nothing.
  std::stop_token training_stop;
  // The same on a history window already taken, without the worker pool (benchmarks, tests).
  struct TrainOutcome {
    bool ok = false;
    Json runtime_node;  // what goes into ml_params.runtime.pivot_breakout.by_tf.<tf> on success
  };
  TrainOutcome _run_training_sync(const std::string& symbol, const frame::Frame& history, const std::string& tf,
                                  const TrainingSignalSourceFactory& strategy_class, const Json& train_config,
                                  const Json& manager_ml_params, double tp_rr_ratio);
  // Writes the runtime threshold node into a configuration (event loop only).
  static void write_runtime_threshold(Json& config, const std::string& tf, const Json& node);
  // XGBoost threads per training.
  static int training_nthread();

  // ---- counters and the latest call ----
  std::atomic<long long> total_predictions{0};
  std::atomic<long long> rejected_predictions{0};
  std::optional<double> last_proba, last_threshold;
  std::optional<std::string> last_threshold_source;
  int last_features_present = 0, last_features_total = 0;
  std::optional<bool> last_passed;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Row;
  bool predict_row(const std::string& symbol, const Row& row, const Json* config_override, const std::string& tf,
                   const Json& threshold_override);
  bool fail_open(const std::string& rec_key, const std::string& sym, const std::string& tf, const std::string& reason,
                 int present, int total);
  void store_record(const std::string& rec_key, PredMeta m);
  void record_train_failure(const std::string& symbol, const std::string& tf, const std::string& reason, Json extra);
  void set_passport(const std::string& symbol, const std::string& tf, Json passport);
  std::string now_iso() const;

  Json own_config_ = Json::object();
  Json* config_;
  EffectiveContextHooks hooks_;
  Clock& clock_;
  std::filesystem::path model_dir_;

  mutable std::mutex mu_;  // guards the maps below
  std::map<Key, std::shared_ptr<ml::Booster>> models_;
  std::map<Key, std::vector<std::string>> model_features_;
  std::map<Key, Json> model_meta_;
  std::map<std::string, PredMeta> pred_meta_;
  std::map<std::string, Json> train_meta_;
  std::map<std::string, Json> label_diag_;
  std::map<Key, bool> mismatch_logged_;
};

}  // namespace qb
