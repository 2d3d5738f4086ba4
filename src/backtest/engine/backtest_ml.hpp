#pragma once
// The ML step of a single-symbol backtest: the backtest models folder, whether the stored model may
// serve the run, training when it may not, the model diagnostics and the ML gate of the run.
#include "backtest/engine/run_single_backtest.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace spdlog {
class logger;
}

namespace qb {

class BacktestPool;
class DataHandler;
class MLManager;

// backtest_settings.ml_models_dir, "models/backtest" when absent or blank.
std::string _resolve_backtest_ml_models_dir(const Json& config);
// Writes the folder into ml_params.models_dir and returns it ("models/backtest" for a non-mapping).
std::string _apply_backtest_ml_models_dir(Json& config);
// backtest_settings.ml_model_reuse_tolerance_hours as whole hours: 10 when absent, 0 or unreadable;
// a negative value gives 0.
long long _get_backtest_ml_reuse_tolerance_hours(const Json& config);
// Null or empty text: nullopt; otherwise the value read as a UTC time (epoch ms), nullopt when unreadable.
std::optional<int64_t> _parse_utc_ts(const Json& value);
// (reusable, reason code) for a stored model's meta against the wanted training window.
std::pair<bool, std::string> _backtest_model_reuse_decision(const Json& meta, int64_t want_start, int64_t want_end,
                                                            long long tolerance_hours, const Json* context,
                                                            bool legacy_window_only);
// The Russian text of a reason code (trimmed, lower-cased; unknown codes as they are).
std::string _ml_reason_human(const std::string& code);

// Training window of a run: it ends one minute before the test's first day; `weeks` from the
// training configuration (8 when absent or 0).
struct BacktestTrainWindow {
  int64_t start = 0, end = 0;  // epoch ms, both included
  long long weeks = 8;
};
BacktestTrainWindow _bt_ml_training_window(const std::string& start_date_str, const Json& training_config,
                                           const std::string& tf);

// ml_model_diag before the step: filter off "disabled"/"disabled"; on with a manager
// "unknown"/"unknown"; on without one "disabled"/"not_initialized". Windows null.
Json _initial_ml_model_diag(bool ml_filter_on, bool have_manager, const std::string& models_dir,
                            const Json& context_diagnostics);

// One lock per model file pair (folder, symbol, timeframe), shared by every run of the process and
// usable from any thread. Waiters are served in arrival order on their own executors.
class BacktestModelLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(BacktestModelLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(key_);
    }

   private:
    BacktestModelLocks* owner_ = nullptr;
    std::string key_;
  };
  static std::string key_of(const std::string& folder, const std::string& symbol, const std::string& tf);
  boost::asio::awaitable<Guard> lock(std::string key);
  bool held(const std::string& key) const;

 private:
  struct Entry {
    bool held = false;
    std::size_t refs = 0;
    std::deque<std::function<void()>> waiters;
  };
  void release(const std::string& key);
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};
BacktestModelLocks& backtest_model_locks();

// What the step works on; everything belongs to one single-symbol run.
struct BacktestMlStep {
  std::string symbol, tf;                 // tf lower-cased
  std::string start_date_str, end_date_str;
  DataHandler* data_handler = nullptr;
  MLManager* ml_manager = nullptr;        // null: the step logs the error and ends
  Json* run_config = nullptr;
  Json* training_config = nullptr;
  Json* diag = nullptr;                   // ml_model_diag, filled here
  std::shared_ptr<spdlog::logger> logger;
  std::function<boost::asio::awaitable<void>(int, std::string)> progress;  // may be null
  BacktestPool* pool = nullptr;           // where training runs (null: the process-wide backtest pool)
  std::stop_source stop;                  // asked when the caller is cancelled; training watches it
};

// Runs the step: reuse or training under the model file lock, the diagnostics and, with a model,
// the ML gate injection. Returns the error document of a refused symbol, else nullopt.
boost::asio::awaitable<std::optional<BacktestErrorDoc>> _prepare_backtest_ml_model(BacktestMlStep step);

}  // namespace qb
