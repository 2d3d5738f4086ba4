#pragma once
// Rejected-signal observer: follows AI-rejected plans on one-minute bars, records whether the
// take-profit or the stop-loss would have come first, and warns about missed wins. Its state
// lives in one JSON file; the entry routine drives it (a tick per entry attempt, a tracking per
// refused signal).
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qb {

// Section `rejected_signal_observer` of `ai_assistant.trade_guard`.
struct RejectedSignalObserverSettings {
  bool enabled = true;
  int64_t horizon_minutes = 180;   // at least 10
  int64_t eval_interval_sec = 60;  // at least 10
  int64_t max_pending = 500;       // at least 50
  int64_t max_eval_per_tick = 6;   // at least 1
  std::string storage_file = "data/rejected_signal_observer.json";  // relative to the code folder

  // Whole numbers truncated, unreadable values the default, then the floors.
  static RejectedSignalObserverSettings from_config(const Json& cfg);
};

class RejectedSignalObserver {
 public:
  // What the observer needs from its owner.
  struct Deps {
    // REST dispatcher by operation name ("futures_klines").
    std::function<boost::asio::awaitable<Json>(std::string name, Json params)> rest_call;
    // Operator notice at a level ("WARNING").
    std::function<boost::asio::awaitable<void>(std::string text, std::string level)> send_notice;
    std::function<Clock&()> clock;
    std::function<std::filesystem::path()> code_dir;  // base of a relative storage file
    std::shared_ptr<spdlog::logger> logger;
    bool is_backtest = false;  // the observer is off in backtests
  };

  RejectedSignalObserver(Deps deps, RejectedSignalObserverSettings settings);

  // Read once at construction and again on each configuration reload.
  RejectedSignalObserverSettings settings;
  void reload(const Json& cfg) { settings = RejectedSignalObserverSettings::from_config(cfg); }

  // Tracks a signal whose plan the AI guard rejected (anything else is ignored).
  boost::asio::awaitable<void> _reject_obs_track_signal(Json signal);
  // The tick: evaluates the due events (throttled), saves them and sends missed-win notices.
  boost::asio::awaitable<void> _reject_obs_process_due(bool have_rest_call = true);
  // One event against the bars up to `now_s`: the event with its outcome.
  boost::asio::awaitable<Json> _reject_obs_evaluate_event(Json event, int64_t now_s);
  // The missed-win notice for an evaluated event, with the symbol's counters.
  std::string _reject_obs_missed_win_text(const Json& ev) const;
  // The state as loaded (pending, recent, by_symbol, stats); empty before the first load.
  const Json& state() const { return _reject_obs_state; }

  // A value as a finite number; none when missing, not a number or not finite.
  static std::optional<double> _to_float_safe(const Json& v);

 private:
  static Json _reject_obs_default_state(const std::string& now_iso);
  std::filesystem::path _reject_obs_path() const;
  void _reject_obs_load_if_needed();
  void _reject_obs_save();
  boost::asio::awaitable<Json> _reject_obs_fetch_1m_bars(std::string symbol, int64_t start_ms, int64_t end_ms);
  std::string _now_iso() const;

  Deps deps_;
  AsyncMutex _reject_obs_lock;  // over the state
  bool _reject_obs_loaded = false;
  double _reject_obs_last_eval_ts = 0.0;
  std::map<std::string, double> _reject_obs_last_symbol_warn_ts;
  std::set<std::string> _reject_obs_inflight;  // decision keys being evaluated by a tick
  Json _reject_obs_state = Json::object();
};

}  // namespace qb
