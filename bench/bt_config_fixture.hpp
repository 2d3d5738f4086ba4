#pragma once
// A live configuration of realistic size for the backtest benchmarks: timeframe branches of the
// strategy with their feature sets, exchange filters of many symbols and symbol cards.
#include "platform/base/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qb::bench_data {

inline Json tf_branch(const std::string& tf, double threshold) {
  Json b = Json::parse(R"({
    "level_finding": {"pivot_left": 5, "pivot_right": 5, "min_touches": 2, "cluster_atr_mult": 0.35, "max_levels": 12,
                      "lookback_bars": 600, "merge_pct": 0.15},
    "entry_logic": {"confirm_on_retest": true, "use_adaptive_epsilon": true, "breakout_buffer_atr": 0.1,
                    "retest_timeout_bars": 6, "min_body_ratio": 0.45},
    "retest": {"enabled": true, "within_bars": 6, "max_deviation_atr": 0.4, "need_impulse_after": true},
    "breakout": {"min_close_beyond_atr": 0.15, "max_wick_ratio": 0.6, "volume_mult": 1.3},
    "confirmation": {"bars": 1, "require_close": true},
    "entry_filters": {"min_atr_pct": 0.0015, "max_atr_pct": 0.03, "max_spread_pct": 0.0008},
    "signal_filters": {"ml_gate": {"enabled": true}, "adx_h1": {"enabled": true, "min": 18},
                       "h1_trend_ema": {"enabled": false}, "hourly_change": {"enabled": true, "min_pct": 0.25},
                       "h4_trend": {"enabled": false}},
    "scoring": {"weights": {"level_strength": 0.4, "volume": 0.3, "momentum": 0.3}, "min_score": 0.55},
    "retest_counter": {"max_retests": 3},
    "fallback_settings": {"use_fallback_levels": true, "fallback_lookback": 300},
    "adx_threshold_h1": 20, "atr_period_m5": 14, "atr_period_h1": 14, "h1_ema_long_period": 200,
    "h1_ema_short_period": 50, "atr_epsilon_multiplier": 0.25, "impulse_feature_lookback": 12
  })");
  b["entry_logic"]["timeframe"] = tf;
  b["ml_infer"] = {{"enabled", true}, {"threshold", threshold}, {"use_calibrated", false}};
  return b;
}

// `tfs` gives each branch its ML threshold; the first `cards` of the `symbols` exchange entries have a card.
inline Json realistic_config(const std::vector<std::pair<std::string, double>>& tfs = {{"1m", 0.64}, {"5m", 0.6},
                                                                                      {"15m", 0.58}, {"1h", 0.55}},
                             int symbols = 150, int cards = 30) {
  Json cfg = Json::parse(R"({
    "active_strategy": "pivot_breakout",
    "leverage": 10, "max_open_orders_global": 5, "max_orders_per_coin": 1, "backtest_initial_capital": 1000,
    "ui": {"language": "ru"},
    "logging": {"console_level": "INFO", "file_level": "DEBUG"},
    "market": {"btc_symbol": "BTCUSDT"},
    "filters_enabled": {"adx_filter": true, "adx_m5_filter": false, "multi_tf_trend": true, "h4_trend_filter": false,
                        "adaptive_epsilon": true, "ml_signal_filter": true, "daily_trend_filter": false,
                        "hourly_trend_filter": true, "ml_threshold": 0.6},
    "advanced_settings": {"impulse_filter": {"enabled": true, "min_atr_mult": 1.2},
                          "breakout_impulse_check": {"enabled": false}, "smart_stop_loss": {"enabled": true}},
    "position_management": {"break_even_enabled": true, "trailing_stop_enabled": true, "time_exit_enabled": false,
                            "break_even_trigger_rr": 1.0, "trailing_atr_mult": 1.5},
    "risk_management": {"risk_mode": "percent", "risk_percent": 0.01, "risk_amount": 10, "max_daily_loss_pct": 5},
    "transaction_costs": {"commission_rate": 0.0004, "stop_slippage_pct": 0.0005, "backtest_slippage_multiplier": 1.0,
                          "defaults": {"slippage_pct": 0.0003},
                          "stop_fill_model": {"mode": "size_aware", "participation_ref": 0.002}},
    "backtest_settings": {"execution_mode": "independent", "equity_output_mode": "per_symbol",
                          "intrabar_fill_model": "ohlc_path", "trade_guard_mode": "off",
                          "risk_sizing_basis": "modeled_stop_fill", "ml_models_dir": "models/backtest"},
    "ai_trade_guard": {"enabled": true, "mode": "advisory", "timeout_sec": 20, "min_confidence": 0.6},
    "ml_target": {"min_rr": 1.5},
    "ml_params": {"training_data_weeks": 24, "prediction_threshold": 0.6, "n_estimators": 400, "learning_rate": 0.05,
                  "max_depth": 6}
  })");
  Json& root = cfg["strategies_config"]["pivot_breakout"];
  root["active_tf"] = "5m";
  root["common"] = {{"filters", {{"multi_tf_trend", true}}}, {"risk_reward", 2.0}};
  root["filters_logging"] = {{"enabled", true}, {"verbose", false}};
  for (const auto& [tf, thr] : tfs) {
    root[tf] = tf_branch(tf, thr);
    cfg["ml_params"]["feature_sets"]["pivot_breakout"][tf] = {
        {"prediction_threshold", thr}, {"use_calibrated", false}, {"training_data_weeks", 24},
        {"features", Json::array({"rsi", "atr_pct", "adx", "ema_gap", "vol_z", "level_dist", "body_ratio"})}};
  }
  // In-memory nodes the live configuration carries: exchange filters and symbol cards.
  for (int i = 0; i < symbols; ++i) {
    std::string sym = "SYM" + std::to_string(i) + "USDT";
    cfg["symbol_info"][sym] = {{"tick_size", 0.0001}, {"step_size", 0.1}, {"min_qty", 0.1}, {"min_notional", 5.0},
                               {"price_precision", 4}, {"quantity_precision", 1}};
    if (i < cards)
      cfg["optimal_params_map"][sym] = {{"5m", {{"strategy_params", {{"atr_epsilon_multiplier", 0.3}}},
                                                {"score", 1.2}, {"updated_at", "2024-01-01T00:00:00Z"}}}};
  }
  cfg["env"] = {{"BINANCE_API_KEY", "x"}, {"TELEGRAM_CHAT_ID", "1"}};
  return cfg;
}

}  // namespace qb::bench_data
