#pragma once
// Per-symbol (or per symbol and entry timeframe) closed-trade results: the recent coefficient,
// ban hysteresis, zones, summary figures and the registered signal cooldown, kept in a JSON state file.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <spdlog/fwd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

struct TradeRecord {
  double exit_ts = 0.0;  // epoch seconds
  double pnl_net = 0.0;  // USDT after fees
};

struct SymbolState {
  std::vector<TradeRecord> trades;
  double recent_coeff = 0.5;
  long long total_trades = 0;
  std::string status = "active";  // or "banned"
  double last_update_ts = 0.0;
  double cooldown_until_ts = 0.0;
};

struct SymbolPerfStats {
  long long window_trades = 0;
  double window_pnl = 0.0;
  long long total_trades = 0;
  double total_pnl = 0.0;
  double win_rate = 0.0;
  double expectancy = 0.0;
  std::string zone = "?";
};

class SymbolPerformanceManager {
 public:
  explicit SymbolPerformanceManager(const Json& config, std::shared_ptr<spdlog::logger> logger = nullptr,
                                    const Clock& clock = system_clock());

  void register_trade(const std::string& symbol, const std::string& entry_tf, double pnl_net,
                      const std::string& exit_kind, std::optional<double> exit_ts = std::nullopt);
  std::pair<bool, std::string> is_symbol_allowed(const std::string& symbol, const std::string& entry_tf,
                                                 std::optional<double> now_ts = std::nullopt) const;
  // (symbol, timeframe) -> figures; empty when tracking is off.
  std::map<std::pair<std::string, std::string>, SymbolPerfStats> get_all_stats() const;
  // Throws std::invalid_argument for a timeframe whose count is not a number.
  void register_cooldown(const std::string& symbol, const std::string& entry_tf, const std::string& exit_kind,
                         std::optional<double> now_ts = std::nullopt);
  // Statistics reset: empties the map and writes the empty state.
  void reset();

  void _save_state();
  std::string _make_key(const std::string& symbol, const std::string& entry_tf, const std::string& scope) const;
  static double _tf_to_seconds(const std::string& tf);

  std::map<std::string, SymbolState> _symbols;

  // Settings, copied at construction.
  bool enabled = false;
  std::string scope = "per_tf";
  long long window_trades = 20;  // lookback_trades_min
  double lookback_days_max = 30;
  long long min_trades_to_evaluate = 10;
  long long warmup_trades = 5;
  double w_early = 0.2, w_mid = 0.3, w_late = 0.5;
  double min_recent_coeff = 0.3;
  double ban_below = 0.2;
  double unban_above = 0.45;
  std::filesystem::path state_file = "symbol_performance_state.json";
  bool cooldown_enabled = false;
  std::string cooldown_mode = "per_tf";
  long long cooldown_bars = 10;
  std::vector<std::string> cooldown_apply_on = {"tp", "sl", "manual", "be"};

 private:
  void load_state();
  void recompute(const std::string& key, SymbolState& st);

  std::shared_ptr<spdlog::logger> logger_;
  const Clock& clock_;
};

}  // namespace qb
