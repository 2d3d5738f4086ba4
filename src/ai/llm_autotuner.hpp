#pragma once
// The configuration auto-tuner: fixed rules that adjust three entry thresholds (the AI trade
// guard's min RR, the active entry timeframe's breakout epsilon and ML threshold) from the recent
// closed trades. Each cycle analyses, proposes bounded steps, checks them and, with auto-apply,
// writes them into "config.yaml" through the configuration service. State in a JSON file, one
// JSON line per event.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <spdlog/fwd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class LLMAutoTuner {
 public:
  // `config`: the configuration it reads (CONFIG when null); after an applied proposal it reads
  // CONFIG. `trade_history`: the history file (the history writer's file when unset).
  // Throws when a setting is not a number or the state file cannot be written.
  explicit LLMAutoTuner(Json* config = nullptr, std::shared_ptr<spdlog::logger> logger = nullptr,
                        const Clock& clock = system_clock(),
                        std::optional<std::filesystem::path> trade_history = std::nullopt);

  // Settings (ai_assistant.autotuner), read at construction and after every applied proposal.
  bool enabled = false;
  bool auto_apply = false;
  long long interval_sec = 10800;
  long long lookback_days = 14;
  long long min_trades = 20;
  long long max_changes_per_run = 3;
  std::vector<std::string> allowed_paths;
  std::filesystem::path state_file, history_file;

  // One cycle: {ok, mode ("analysis_only" | "proposal_only" | "auto_apply"), analysis[, apply]}.
  Json run_cycle();
  // {ok: true, metrics, proposal (or null), safety (or null)}.
  Json run_analysis();
  // The check of `proposal`, or of the stored last proposal when none is given.
  Json safety_check(const Json* proposal = nullptr);
  // {ok: true, applied} | {ok: false, error: "proposal_missing"} |
  // {ok: false, error: "safety_failed", safety}. A failed save throws (state not saved).
  Json apply_last_proposal();
  // A copy of the state plus the settings.
  Json status_snapshot();

  // The metrics record over the history file (exposed for the loop's callers and tests).
  Json _collect_metrics() const;
  // The proposal for `metrics` against the current configuration, or null.
  Json _build_proposal(const Json& metrics) const;

  const Json& state() const { return state_; }

 private:
  void read_settings();
  void load_state();
  void save_state();
  void write_flags();
  void append_event(const std::string& event, const Json& payload);
  std::string now_iso() const;
  Json& config() const;

  Json* config_;
  std::shared_ptr<spdlog::logger> log_;
  const Clock& clock_;
  std::optional<std::filesystem::path> trade_history_;
  Json state_ = Json::object();
};

// The log-channel line the auto-tuner loop sends after an auto-apply cycle: level "IMPORTANT"
// for an applied proposal, "WARNING" for a rejected one; nothing for other modes.
struct AutotunerNotice {
  std::string level;
  std::string text;
};
std::optional<AutotunerNotice> autotuner_cycle_notice(const Json& cycle_result);

}  // namespace qb
