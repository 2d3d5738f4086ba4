#pragma once
// The pivot-breakout strategy object: construction and presets, parameter resolution, timeframe
// columns with ATR, significant levels and their cache, impulse and quality gates.
// One class; its methods live in pivot_breakout_*.cpp by concern.
//
// Frames are read through row ranges (FrameRows) and timeframe views (TfColumns): no operation
// copies the frame it is given, and a level rebuild reads only the bars it looks back over.
#include "market/market_types.hpp"
#include "platform/base/json.hpp"
#include "platform/frame/frame.hpp"
#include "signals/signal_record.hpp"
#include "signals/skip_count_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

class Clock;
class DataHandler;
class FuturesClient;
class PositionTracker;
class MLManager;

// Rows [begin, end) of a frame; the frame must outlive the view.
struct FrameRows {
  const frame::Frame* frame = nullptr;
  std::size_t begin = 0, end = 0;

  FrameRows() = default;
  FrameRows(const frame::Frame& f) : frame(&f), begin(0), end(f.size()) {}  // NOLINT: a whole frame is a range
  FrameRows(const frame::Frame& f, std::size_t b, std::size_t e);

  std::size_t size() const { return end - begin; }
  bool empty() const { return end <= begin; }
  int64_t time(std::size_t i) const { return frame->time_at(begin + i); }
  // The range's values of a column; empty when the column is missing.
  std::span<const double> col(std::string_view name) const;
  bool has(std::string_view name) const;
  // The last n rows (all when fewer).
  FrameRows tail(std::size_t n) const;
  // Rows [b, e) of this range.
  FrameRows sub(std::size_t b, std::size_t e) const;
  // The range's values of the frame's column at position `pos` (empty when negative).
  std::span<const double> col_at(std::ptrdiff_t pos) const {
    if (!frame || pos < 0) return {};
    return std::span<const double>(frame->at(static_cast<std::size_t>(pos)).data() + begin, end - begin);
  }
};

// Position of a frame's column by name, -1 when missing.
std::ptrdiff_t column_position(const frame::Frame& f, std::string_view name);

// Positions of N columns in one frame layout, looked up again only when the layout changes
// (a new Frame::layout_id): columns read by name on every row are found once. The caller resets
// the slots when the columns it asks for change.
template <std::size_t N>
struct ColumnSlots {
  uint64_t layout = 0;  // the layout the positions were found in (0: none yet)
  std::array<std::ptrdiff_t, N> pos{};
  void reset() { layout = 0; }
  // `position_of(i)`: the position of the i-th column in `f` (-1 when missing).
  template <class PositionOf>
  const std::array<std::ptrdiff_t, N>& of(const frame::Frame& f, PositionOf&& position_of) {
    if (layout != f.layout_id()) {
      for (std::size_t i = 0; i < N; ++i) pos[i] = position_of(i);
      layout = f.layout_id();
    }
    return pos;
  }
};

// One timeframe's candle columns (open_, high_, low_, close_, volume_, atr_ + suffix) over rows of
// a frame. Columns the frame holds are views into it; columns that had to be made (resampled,
// ATR, collapsed bars) live in the object. Movable, not copyable (the views may point inside).
class TfColumns {
 public:
  TfColumns() = default;
  TfColumns(TfColumns&&) = default;
  TfColumns& operator=(TfColumns&&) = default;
  TfColumns(const TfColumns&) = delete;
  TfColumns& operator=(const TfColumns&) = delete;

  // A view of the suffixed columns a frame already holds (missing ones stay empty).
  static TfColumns of(const FrameRows& rows, const std::string& suffix);

  std::string suffix;
  std::span<const int64_t> time;
  std::span<const double> open, high, low, close, volume, atr;  // empty: the column is missing
  std::size_t source_rows = 0;  // rows of the range the view was made from
  // Names the bars' series (0: none): views with the same nonzero id hold bars of one series, row i
  // being its bar first_bar + i, and a bar with a later one has the same values in all of them.
  uint64_t bars_id = 0, first_bar = 0;

  std::size_t size() const { return time.size(); }
  bool empty() const { return time.empty(); }

  // Storage of columns made here.
  std::vector<int64_t> own_time;
  std::vector<double> own_open, own_high, own_low, own_close, own_volume, own_atr;
};

// One swing point of a level.
struct LevelPivot {
  int64_t timestamp = 0;  // bar time, epoch ms
  double price = 0;
  Json to_json() const;
};

// One support or resistance level. Only `price` is required.
struct LevelRecord {
  double price = 0;
  std::optional<int> touches;
  std::vector<LevelPivot> pivots;
  std::optional<std::string> src;     // "strict", "relax1", "relax2"
  std::optional<int> cluster_n;
  std::optional<std::string> source;  // "fallback"
  Json extra;                         // further fields of a level given as a mapping, carried along (null: none)

  Json to_json() const;
  // A level from a mapping (price under price, level, value or px, or the single key) or a bare
  // number; nullopt when there is no numeric price.
  static std::optional<LevelRecord> from_json(const Json& v);
};

struct LevelLists {
  std::vector<LevelRecord> support, resistance;
  bool empty() const { return support.empty() && resistance.empty(); }
  Json to_json() const;
};

// Cache entry of one symbol and level timeframe.
struct LevelSet {
  std::vector<LevelRecord> support, resistance;
  double updated_at = 0;  // epoch seconds
  std::string source;     // primary, fallback, failsafe, legacy, init_empty, runtime
  bool has_levels() const { return !support.empty() || !resistance.empty(); }
  Json to_json() const;
};

// A symbol's AI recommendation overrides, normalised.
struct AiSymbolOverrides {
  std::string group = "main";          // main, caution, exclude
  double risk_multiplier = 1.0;
  std::string ml_gate_mode = "inherit";  // inherit, weaker, stronger, absolute
  std::optional<double> ml_gate_thr;
  bool smart_sl_enabled = true;
  std::optional<double> adx_h1_min, adx_m5_min;
  Json to_json() const;
};

// Last ML threshold resolution of a timeframe.
struct MlThresholdResolution {
  double threshold = 0.6;
  std::string source = "default";
  bool use_calibrated = false;
};

// Column suffix of a timeframe text: "5m" -> "m5", "1h" -> "h1", "15" -> "m15", "m5" stays, else "m1".
std::string _get_tf_suffix(const Json& tf_str);
std::string _get_tf_suffix(std::string_view tf_str);
inline std::string _get_tf_suffix(const std::string& tf_str) { return _get_tf_suffix(std::string_view(tf_str)); }
inline std::string _get_tf_suffix(const char* tf_str) { return _get_tf_suffix(std::string_view(tf_str)); }
// Timeframe as milliseconds: number (default 1) times s, m, h or d; one minute otherwise.
int64_t _tf_to_duration_ms(std::string_view tf);

// Stop-distance cap: ("pct" | "atr", distance) or nothing.
std::optional<std::pair<std::string, double>> _pick_signal_sl_distance_cap(std::optional<double> entry_price,
                                                                           std::optional<double> atr_val,
                                                                           double max_dist_pct, double max_atr_mult);

// Outcome of one evaluation of the adaptive epsilon gate.
struct EpsilonDiagnostics {
  std::string entry_tf, side;
  double close_price = 0, level_price = 0, dist = 0, epsilon_val = 0, epsilon_limit = 0;
  std::optional<double> effective_eps_pct, effective_limit_pct;
  std::string eps_src = "base";
  double slack_mult = 1, base_eps_pct = 0, eps_abs_min = 0;
  std::optional<double> atr_val;
  double k_min = 0, k_max = 0, tick_size = 0;
  long long nudge_ticks = 0;
  bool passed = false;
  Json to_json() const;
};

// ---- live candle hook: runtime diagnostics record ----
// The strategy's counters and last-signal information for heartbeats, /status and backtest results.
struct StrategyDiagnostics {
  using Counts = std::vector<std::pair<std::string, long long>>;
  long long signals_total = 0;
  long long skip_total = 0;
  std::map<std::string, long long> retest_counters;  // the eight retest counters by key
  Counts skip_top, skip_symbols_top, last_skip_symbol_reasons;
  double last_skip_ts = 0.0;  // epoch seconds, 0 when none
  std::string last_skip_symbol, last_skip_reason;
  Json last_epsilon_diag = Json::object();  // only after an "epsilon_reject"
  double last_signal_ts = 0.0;
  std::string last_signal_symbol;
  std::string entry_tf, level_tf;
  Json to_json() const;
};

class BaseStrategy {
 public:
  explicit BaseStrategy(Json* config) : config(config) {}
  virtual ~BaseStrategy() = default;
  Json* config;  // the configuration given at construction; replaced from outside
  // Nested look-up through mappings of `config`; the default as soon as a step is missing or null.
  Json base_get_param(const std::vector<std::string>& keys, const Json& fallback) const;
};

class PivotBreakoutStrategy : public BaseStrategy {
 public:
  // `config` must outlive the strategy (the live process gives CONFIG, which is never written
  // with the derived filter switches: those stay in filters_enabled_runtime).
  explicit PivotBreakoutStrategy(Json& config, MLManager* ml_manager = nullptr, bool training_mode = false,
                                 std::shared_ptr<spdlog::logger> logger_adapter = nullptr,
                                 PositionTracker* position_tracker = nullptr, Clock* clock = nullptr);
  ~PivotBreakoutStrategy() override;

  // ---- fields ----
  std::shared_ptr<spdlog::logger> logger;
  MLManager* ml_manager = nullptr;
  PositionTracker* position_tracker = nullptr;
  bool training_mode = false;
  DataHandler* data_handler = nullptr;  // set by the owner
  Clock* clock = nullptr;
  // The process configuration that carries ai_bt_overrides (CONFIG unless set).
  const Json* process_config = nullptr;

  Json _pb = Json::object();
  std::string entry_tf, level_tf, active_tf;
  // The effective filter switches composed at construction (never written into `config`).
  Json filters_enabled_runtime = Json::object();

  std::map<std::string, std::map<std::string, LevelSet>> _levels_cache;  // SYMBOL -> tf -> levels
  std::map<std::string, LevelLists> _cached_levels;                     // SYMBOL -> latest build
  std::map<std::string, double> _level_check_timestamps;
  std::map<std::string, Json> _active_setups;
  std::map<std::string, std::string> _last_retest_diag_reason;
  std::map<std::string, double> _cooldown_until;
  std::map<std::string, int64_t> _last_breakout_bar;

  bool _filters_logging_enabled = true;
  std::string _filters_logging_mode = "all";
  bool _filters_logging_dedupe = true;
  std::set<std::string> _logged_filter_signals;

  long long rejected_by_impulse = 0;
  long long rejected_by_classic_filters = 0;

  // Runtime counters.
  long long _runtime_signals_total = 0;
  long long _runtime_skip_total = 0;
  SkipCountMap<long long> _runtime_skip_reasons;
  SkipCountMap<long long> _runtime_skip_symbols;
  SkipCountMap<std::map<std::string, long long>> _runtime_skip_symbol_reasons;
  double _runtime_last_skip_ts = 0.0;
  std::string _runtime_last_skip_symbol, _runtime_last_skip_reason;
  double _runtime_last_signal_ts = 0.0;
  std::string _runtime_last_signal_symbol;
  long long _runtime_retest_waiting_next_bar = 0, _runtime_retest_no_signal = 0, _runtime_retest_timeout_reject = 0,
            _runtime_retest_close_reject = 0, _runtime_retest_deviation_reject = 0,
            _runtime_retest_impulse_reject = 0, _runtime_signals_from_retest = 0,
            _runtime_signals_from_direct_breakout = 0;
  std::map<std::string, long long> _training_skip_reasons;  // skip reasons in training mode

  std::map<std::string, MlThresholdResolution> _ml_thr_last_by_tf;
  std::map<std::string, std::pair<double, bool>> _ml_thr_runtime_by_tf;  // run threshold log cache

  // ---- parameters (pivot_breakout_params.cpp) ----
  // Value along the key path (keys joined by "."; alternatives separated by "|"), keys matched
  // without regard to case; null values and failed casts are skipped when coalescing.
  using ParamCast = std::function<std::optional<Json>(const Json&)>;
  Json _get_param(const std::vector<std::string>& keys, const Json& fallback, const Json* config_override = nullptr,
                  const ParamCast& cast = nullptr, bool coalesce = true) const;
  Json _get_strategy_params(const Json* config_override = nullptr) const;
  Json _resolve_active_pivot_breakout_branch(const std::string& tf_str, const Json* config_override = nullptr,
                                             const std::optional<std::string>& symbol = std::nullopt) const;
  Json _compose_effective_filters_for_runtime(const std::optional<std::string>& symbol = std::nullopt) const;
  // (threshold, use_calibrated). With a symbol (given, or `symbol`/`symbol_name` of the
  // configuration) that symbol's AI ML gate mode applies.
  std::pair<double, bool> _effective_ml_threshold(const std::optional<std::string>& entry_tf = std::nullopt,
                                                  const Json* cfg = nullptr,
                                                  const std::optional<std::string>& symbol = std::nullopt);
  void _inject_ml_runtime_threshold_from_meta(const std::string& tf);
  AiSymbolOverrides _get_ai_overrides_for_symbol(const std::string& symbol) const;

  // ---- timeframe columns (pivot_breakout_tf.cpp) ----
  // The columns of `tf` over the rows: as held, from the other suffix form, or resampled from
  // the plain columns (bins closed and labelled right, filled forward); ATR added when missing.
  // With collapse_to_tf one row per timeframe bucket (its last row, under the bucket start) with
  // the ATR recomputed on those rows; `max_bars` > 0 keeps only the last max_bars buckets (their
  // ATR is the one of the whole collapse). Nothing when no price columns can be had.
  std::optional<TfColumns> _ensure_tf_columns_with_atr(const FrameRows& rows, const std::string& tf,
                                                       bool collapse_to_tf = false,
                                                       const std::string& collapse_log_tag = {},
                                                       std::size_t max_bars = 0) const;
  // The collapsed level bars of a rebuild (the last max_bars buckets), as
  // _ensure_tf_columns_with_atr(rows, tf, true, tag, max_bars) gives them (null: none). With debug
  // lines off they are kept per tag and extended when the rows are the last call's rows plus one;
  // the view is then the store's own and holds until the next call with the same tag. Otherwise
  // they are made into `store`.
  const TfColumns* _level_bars(const FrameRows& rows, const std::string& tf, const std::string& tag,
                               std::size_t max_bars, std::unique_ptr<TfColumns>& store) const;
  mutable std::shared_ptr<void> _level_bar_tracks;

  // ---- levels (pivot_breakout_levels.cpp) ----
  LevelLists _find_significant_levels(const TfColumns& bars, const std::string& symbol, const std::string& tf_str,
                                      const Json* config_override = nullptr) const;
  // The same, held in the finder's memo with debug lines off (valid until the next call for the
  // symbol@tf), else computed into `own`.
  // `result_id` (when given) is set to a value naming the held result's content, unique in the
  // process and new whenever that content changes; 0 when the result is in `own`.
  const LevelLists& _find_significant_levels_ref(const TfColumns& bars, const std::string& symbol,
                                                 const std::string& tf_str, LevelLists& own,
                                                 const Json* config_override = nullptr,
                                                 uint64_t* result_id = nullptr) const;
  // The finder's last inputs and result per symbol@tf (a type of pivot_breakout_levels.cpp): a
  // call whose pivots and other inputs equal the last ones returns the last result.
  mutable std::shared_ptr<void> _level_finder_memo;
  // Swing points of the fallback (with debug lines off kept per level timeframe: a call whose level
  // bars share most bars with the last call's redoes only the swings near the changed bars).
  std::optional<LevelLists> _build_fallback_levels(const FrameRows& rows, const std::string& level_tf,
                                                   std::size_t lookback_bars = 600, int swing = 3,
                                                   double min_distance_atr = 0.5, int max_levels = 8) const;
  mutable std::shared_ptr<void> _fallback_swing_tracks;
  // The failsafe extremes over already prepared level bars.
  LevelLists _build_failsafe_levels(const TfColumns& bars) const;
  bool _ensure_levels_cached(const std::string& symbol, const FrameRows& rows, const std::string& level_tf,
                             bool force_rebuild = false);
  LevelLists _get_levels_for_symbol(const std::string& symbol, const std::string& level_tf) const;
  // Whether _get_levels_for_symbol would give any level (without copying them).
  bool _has_levels_for_symbol(const std::string& symbol, const std::string& level_tf) const;
  // The lists _get_levels_for_symbol would give, by reference, when it would copy them unchanged
  // (no level without a price); nothing otherwise. They hold until the levels are committed again.
  std::optional<std::pair<const std::vector<LevelRecord>*, const std::vector<LevelRecord>*>> _levels_in_place(
      const std::string& symbol, const std::string& level_tf) const;
  void _commit_levels_to_cache(const std::string& symbol, const std::string& level_tf, const LevelLists& levels,
                               const std::optional<std::string>& source = std::nullopt);
  void _commit_levels_to_cache(const std::string& symbol, const std::string& level_tf, const Json& levels);

  // ---- gates (pivot_breakout_gates.cpp) ----
  bool _apply_impulse_filter(const FrameRows& df_slice, const std::string& side, const std::string& symbol,
                             const std::string& tf, const Json* config_override = nullptr);
  bool _quality_floor_ok(const FrameRows& sl, const std::string& esuf, double atr_floor_abs, double atr_floor_pct,
                         double min_rvol_m5, double min_rvol_h1, const std::optional<std::string>& symbol = std::nullopt,
                         const std::optional<std::string>& entry_tf = std::nullopt) const;
  bool _pre_impulse_ok(const FrameRows& window, const std::string& esuf, double mult) const;
  // `bar`: the last row of the range is the breakout bar.
  bool _bar_impulse_ok(const FrameRows& bar, const std::string& esuf, double mult) const;

  // ---- breakout scan (pivot_breakout_breakout.cpp) ----
  // Judges the last row of the entry rows against the levels; may create the symbol's setup in
  // _active_setups, sets the alert cooldown and drops an expired setup.
  void _check_for_breakouts(const FrameRows& entry, const std::vector<LevelRecord>& supports,
                            const std::vector<LevelRecord>& resistances, const std::string& symbol,
                            const std::string& tf, const Json* cfg = nullptr);
  // Cooldown in bar time (epoch seconds).
  bool _cooldown_ok(const std::string& symbol, double now_ts) const;
  void _set_cooldown(const std::string& symbol, long long bars, const std::string& tf, double start_ts);

  // ---- signal check (pivot_breakout_check.cpp) ----
  // Verdict of the ML gate for one candidate.
  struct MlGateVerdict {
    bool passed = true;
    std::optional<double> proba;
    std::optional<std::string> source;
    std::optional<int> features_present, features_total;
  };
  // The ML manager's verdict on the frame's last row at the given threshold, with the probability,
  // threshold source and feature counts of its last prediction record. The manager fails open
  // (no model, too few features); without a manager everything passes.
  MlGateVerdict _ml_gate_verdict(const std::string& symbol, const FrameRows& frame, const Json& cfg,
                                 const std::string& entry_tf, double threshold);
  // The ML decision line of a retest candidate before any prediction (threshold, no decision).
  void _log_ml_preview(const std::string& symbol, const std::string& tf, const std::string& side, const Json& cfg);
  // The debug line of the check's filter switches and their thresholds.
  void _log_filters_effective(const Json& flags, const Json& branch, double ml_thr) const;
  // The per-bar decision on the symbol's frame (newest row last).
  std::optional<SignalRecord> check_signal(const FrameRows& frame, const std::string& symbol,
                                           const Json* config_override = nullptr, bool is_backtest = false);
  // A replay's configuration read once: while the scope lives, check_signal given this same
  // configuration object takes the branch, timeframes, filter switches, ML threshold and the
  // scan's, retest's and level finder's settings as its first call for the symbol read them,
  // instead of reading them on every row. Neither the configurations, nor the strategy's filter
  // switches, nor the frames given (which may grow by rows) may change in place while it is open,
  // and the level cache (_levels_cache, _cached_levels) is written only by the strategy meanwhile.
  class FrozenConfigScope {
   public:
    FrozenConfigScope(PivotBreakoutStrategy& strategy, const Json& cfg);
    ~FrozenConfigScope();
    FrozenConfigScope(const FrozenConfigScope&) = delete;
    FrozenConfigScope& operator=(const FrozenConfigScope&) = delete;

   private:
    PivotBreakoutStrategy& strategy_;
    std::shared_ptr<void> outer_;
  };
  std::shared_ptr<void> _frozen_config;  // of the open scope (a type of pivot_breakout_check.cpp)
  // Stop of a candidate (adds stop_loss_price and sl_reason): the smart stop on the stop
  // timeframe's bars of the frame, or the pivot level when it is off or lacks its columns or ATR.
  // A setting that does not convert raises.
  void _calculate_smart_stop_loss(const FrameRows& frame, Json& candidate, const std::string& entry_tf, const Json& cfg);
  // Stop timeframe of an entry timeframe under a smart_stop_loss node ("15m" when none is set).
  static std::string _smart_stop_tf(const Json& smart_stop_loss, const std::string& entry_tf);
  // Entry rows: the frame itself for "1m", else one row per entry bar (the bar's last row, under
  // the bar start) holding the entry-suffixed, plain and rvol columns. The rows live in a
  // per-symbol cache until the next call; with extend_cut a frame that only grew since the last
  // call (a backtest's cut) extends the bars made then.
  FrameRows _normalize_runtime_entry_frame(const FrameRows& rows, const std::string& tf, const std::string& symbol,
                                           bool extend_cut = false);
  // The rows whose four entry prices are present: the range itself when its last 512 rows are
  // complete, else a copy without the incomplete rows in `store`.
  FrameRows _rows_with_prices(const FrameRows& rows, const std::string& suffix, frame::Frame& store) const;
  // Missing columns by kind (levels, entry, optional, ml), logged once per instance by the check.
  Json debug_check_required_columns(const FrameRows& frame, const Json& cfg, const std::string& entry_tf = "1m",
                                    bool check_ml = true);
  bool _df_schema_checked = false;
  struct EntryFrameCache {
    const frame::Frame* src = nullptr;
    std::size_t begin = 0, end = 0, ncols = 0;
    int64_t first_t = 0, last_t = 0, w = 0;
    std::vector<std::size_t> cols;
    frame::Frame out;
  };
  std::map<std::string, EntryFrameCache> _entry_frames;
  std::map<std::string, int64_t> _last_level_bar_ts;
  std::map<std::string, double> _level_check_wallclock;
  // Announced block notices (symbol|breakout time|reason), bounded like _logged_filter_signals.
  std::set<std::string> _brk_block_notified;
  std::deque<std::string> _brk_block_order;

  // ---- retest confirmation (pivot_breakout_retest.cpp) ----
  // The entry candidate of the symbol's setup when the last entry row retests its level
  // (symbol, side, price, pivot_level_for_sl, next_target_level, retest_time), else null; the
  // outcome is left in _last_retest_diag_reason. `df_retest` holds one row per entry bar.
  Json _check_for_retests(const FrameRows& df_retest, const std::string& symbol, const std::string& tf_str,
                          const Json* config_override = nullptr);

  // ---- training replay (training_replay_loop.cpp) ----
  // The raw entry signals of a history window, bar by bar with the strategy's own levels, breakout,
  // retest, gates and stop, under the training quotas and gates; in time order.
  std::vector<Json> generate_all_signals_for_training(const frame::Frame& history, const std::string& symbol,
                                                      const Json* config_override = nullptr);

  // ---- epsilon gate (pivot_breakout_epsilon.cpp) ----
  // `bar`: its last row is the bar judged (close_/atr_ with the entry suffix, else close/atr).
  bool _apply_adaptive_epsilon_filter(const FrameRows& bar, double level_price, const std::string& side,
                                      const std::string& symbol, const std::string& entry_tf, const Json& cfg);
  std::map<std::string, EpsilonDiagnostics> _last_epsilon_diag_by_symbol;

  // ---- classic filter chain and summaries (pivot_breakout_filters.cpp) ----
  // The filter switches of the check: filters_enabled_runtime (composed at construction), else
  // composed again for the symbol, else a copy of filters_enabled of `cfg`.
  Json _filter_switches(const std::string& symbol, const Json& cfg) const;
  // Whether the filter switches turn the ML gate on (the gate still needs an ML manager).
  static bool ml_filter_switch_on(const Json& flags);
  bool _apply_filters(const FrameRows& frame, const std::string& side, const std::string& symbol,
                      const Json* config_override = nullptr);
  Json _collect_filter_details(const FrameRows& frame, const std::string& entry_tf, const std::string& side,
                               const Json& cfg, const std::string& symbol) const;
  std::optional<std::string> _log_filter_summary(const std::string& symbol, const std::string& side, Json& details);
  void _log_ml_decision(const std::string& stage, const std::string& symbol, const std::string& tf,
                        const std::string& side, const Json& thr, std::optional<double> proba,
                        std::optional<bool> passed, const std::optional<std::string>& src,
                        std::optional<bool> use_calibrated);
  std::map<std::string, Json> _filters_snapshot;  // symbol -> FilterSnapshot
  // The dedupe keys of _logged_filter_signals in insertion order; the oldest go beyond the cap.
  std::deque<std::string> _logged_filter_order;
  static constexpr std::size_t kLoggedFilterSignalsCap = 4096;

  // ---- live candle hook, cooldown and runtime diagnostics (pivot_breakout_live.cpp) ----
  // The order manager's entry routine (client, the signal record, the frame's last 600 rows),
  // installed by the owner; the hook does nothing while it is unset.
  using PlaceTrade = std::function<boost::asio::awaitable<void>(std::shared_ptr<FuturesClient>, SignalRecord,
                                                                std::shared_ptr<const frame::Frame>)>;
  PlaceTrade order_manager;
  // How the hook gets the exchange client it hands on (the process's shared client when unset).
  std::function<boost::asio::awaitable<std::shared_ptr<FuturesClient>>()> client_provider;
  std::shared_ptr<FuturesClient> _shared_client;
  std::map<std::string, int64_t> _last_processed_bar_ms;  // symbol -> batch close time taken
  std::map<std::string, double> _last_diag_log_ts;        // symbol -> last scan line
  std::set<std::string> _placing_symbols;                 // symbols whose entry task runs
  // One batch of closed candles of a symbol: at most one signal check, at most one entry task per
  // symbol. Never lets an error out except cancellation.
  boost::asio::awaitable<void> on_kline_batch(std::string symbol, std::vector<KlineEvent> items);
  boost::asio::awaitable<void> on_kline_batch(std::string symbol, std::vector<Json> items);
  boost::asio::awaitable<void> on_kline(std::string symbol, KlineEvent item);
  boost::asio::awaitable<void> on_kline(std::string symbol, Json item);
  // The hook on a batch of `batch_size` items whose latest close time (epoch ms) is `close_ms`.
  boost::asio::awaitable<void> _on_kline_batch_at(std::string symbol, std::size_t batch_size,
                                                  std::optional<int64_t> close_ms);
  // Adds `value` (a whole number above zero) to the retest counter `key`; nothing in training.
  void _runtime_retest_inc(const std::string& key, const Json& value = 1);
  void _runtime_mark_signal(const std::string& symbol);
  // `top_n`: a whole number, at least 1; zero or unreadable gives 5.
  StrategyDiagnostics get_runtime_diagnostics(const Json& top_n = 5) const;
  // The cooldown at the current time; an empty symbol has none.
  bool _cooldown_ok(const std::string& symbol) const;
  // `bars` must be a number above zero (cut to whole); from `now_ts` (epoch s), else now.
  void _set_cooldown(const std::string& symbol, const Json& bars, const std::string& tf,
                     std::optional<double> now_ts = std::nullopt);

  // ---- runtime counters (pivot_breakout_strategy.cpp) ----
  void _log_skip_throttled(const std::string& symbol, const std::string& reason, double period_sec = 60.0,
                           const Json* details = nullptr, const std::string& level = kSkipLevelDebug);
  static const std::string kSkipLevelDebug;  // "debug", made once

  Json& cfg() const { return *config; }
  const Json& process_cfg() const;

 private:
  // _commit_levels_to_cache of lists already without missing prices.
  void commit_levels(const std::string& symbol, const std::string& level_tf, const LevelLists& levels,
                     const std::string& stage);
  std::map<std::pair<std::string, std::string>, double> skip_log_times_;  // entries are never removed
  // Recent skip keys with pointers to their counts and log time, valid while the count maps keep
  // the epochs read with them (a copy starts empty).
  struct SkipSlot {
    std::string symbol, reason;
    long long *by_reason = nullptr, *by_symbol = nullptr, *by_symbol_reason = nullptr;
    double* log_time = nullptr;
    uint64_t epochs[3] = {};
  };
  struct SkipSlots {
    std::vector<SkipSlot> recent;  // most recent first
    SkipSlots() = default;
    SkipSlots(const SkipSlots&) {}
    SkipSlots& operator=(const SkipSlots&) {
      recent.clear();
      return *this;
    }
  } skip_slots_;
  uint64_t level_writes_ = 0;  // counts the strategy's writes to the level cache
  double now_seconds() const;
  double stamp_seconds() const;  // a stamp of when something last happened (see Clock)
};

}  // namespace qb
