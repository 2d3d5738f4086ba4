// The training replay: the history visited row by row through the strategy's level cache, retest
// and breakout checks, under the training quotas and gates; and training's signal source on it.
//
// Every check gets row ranges of frames made once per call (the replay rows, and the rows with
// the entry or level columns present), so a visited row costs what its checks read, not the length
// of its prefix.
#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "signals/training_replay.hpp"
#include "signals/training_replay_source.hpp"

#include <algorithm>

namespace qb {

using namespace pb_detail;

namespace {

// The rows of a frame whose required columns are all present: the frame itself when every row
// is complete and nothing else asks for a copy, else a copy of those rows (of `keep` columns, all
// when empty). upto[i] is the number of such rows among rows 0..i.
struct CompleteRows {
  const frame::Frame* rows = nullptr;
  frame::Frame own;
  std::vector<std::size_t> upto;

  CompleteRows(const frame::Frame& src, const std::vector<std::string>& required, const std::vector<std::string>& keep,
               bool force_copy) {
    const std::size_t n = src.size();
    std::vector<const frame::Column*> req;
    for (const std::string& c : required)
      if (const frame::Column* col = src.find(c)) req.push_back(col);
    std::vector<char> ok(n, 1);
    std::size_t good = 0;
    upto.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (const frame::Column* c : req)
        if (std::isnan((*c)[i])) {
          ok[i] = 0;
          break;
        }
      good += ok[i];
      upto[i] = good;
    }
    if (good == n && !force_copy) {
      rows = &src;
      return;
    }
    std::vector<int64_t> idx;
    idx.reserve(good);
    for (std::size_t i = 0; i < n; ++i)
      if (ok[i]) idx.push_back(src.time_at(i));
    own = frame::Frame(std::move(idx));
    auto copy = [&](const std::string& name, const frame::Column& c) {
      frame::Column v;
      v.reserve(good);
      for (std::size_t i = 0; i < n; ++i)
        if (ok[i]) v.push_back(c[i]);
      own.set(name, std::move(v));
    };
    if (keep.empty()) {
      for (std::size_t k = 0; k < src.num_columns(); ++k) copy(src.columns()[k], src.at(k));
    } else {
      for (const std::string& name : keep)
        if (const frame::Column* c = src.find(name)) copy(name, *c);
    }
    rows = &own;
  }
};

// One row per bucket of w ms (aligned to midnight UTC of the first row): the bucket's last row,
// indexed by the bucket start. The history must be in time order.
std::optional<frame::Frame> collapse_to_last_rows(const frame::Frame& h, int64_t w) {
  if (h.empty() || w <= 0) return std::nullopt;
  const int64_t origin = frame::floor_to_day(h.time_at(0));
  std::vector<int64_t> starts;
  std::vector<std::size_t> last;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const int64_t b = frame::bin_edge(h.time_at(i), origin, w, frame::Side::Left);
    if (starts.empty() || starts.back() != b) {
      starts.push_back(b);
      last.push_back(i);
    } else {
      last.back() = i;
    }
  }
  frame::Frame out(std::move(starts));
  for (std::size_t k = 0; k < h.num_columns(); ++k) {
    const frame::Column& src = h.at(k);
    frame::Column v(last.size());
    for (std::size_t j = 0; j < last.size(); ++j) v[j] = src[last[j]];
    out.set(h.columns()[k], std::move(v));
  }
  return out;
}

std::string num_text(double v) {
  return v == std::floor(v) && std::fabs(v) < 1e15 ? std::to_string(static_cast<long long>(v)) : text::fmt_g(v, 6);
}

Json levels_json(const std::vector<LevelRecord>& side) {
  Json a = Json::array();
  for (const LevelRecord& r : side) a.push_back(r.to_json());
  return a;
}

std::vector<LevelRecord> levels_from_json(const Json& a) {
  std::vector<LevelRecord> out;
  for (const Json& e : a)
    if (auto r = LevelRecord::from_json(e)) out.push_back(std::move(*r));
  return out;
}

// Training mode on and an empty skip-reason map for one call; both restored on the way out.
class TrainingModeScope {
 public:
  explicit TrainingModeScope(PivotBreakoutStrategy& s)
      : s_(s), mode_(s.training_mode), reasons_(std::move(s._training_skip_reasons)) {
    s_.training_mode = true;
    s_._training_skip_reasons.clear();
  }
  ~TrainingModeScope() {
    s_.training_mode = mode_;
    s_._training_skip_reasons = std::move(reasons_);
  }
  TrainingModeScope(const TrainingModeScope&) = delete;
  TrainingModeScope& operator=(const TrainingModeScope&) = delete;

 private:
  PivotBreakoutStrategy& s_;
  bool mode_;
  std::map<std::string, long long> reasons_;
};

}  // namespace

std::vector<Json> PivotBreakoutStrategy::generate_all_signals_for_training(const frame::Frame& history_in,
                                                                           const std::string& symbol_in,
                                                                           const Json* config_override) {
  const Json& cfg = config_override && config_override->is_object() && !config_override->empty() ? *config_override : *config;
  const std::string sym = text::to_upper(text::trim(symbol_in));
  QB_LOG_INFO(logger, "[{}] Генерация сырых сигналов для обучения…", sym);
  _active_setups.clear();
  _cached_levels.clear();
  ++level_writes_;
  _level_check_timestamps.clear();
  _last_level_bar_ts.clear();
  _level_check_wallclock.clear();
  TrainingModeScope mode(*this);

  std::vector<Json> signals;
  if (history_in.empty()) {
    QB_LOG_WARNING(logger, "[{}] История пуста, сырые сигналы для обучения не будут сгенерированы.", sym);
    return signals;
  }
  frame::Frame sorted;
  const frame::Frame* hist = &history_in;
  if (!history_in.index_is_sorted_unique()) {
    sorted = history_in;
    sorted.sort_index_keep_last();
    hist = &sorted;
  }
  const frame::Frame& history = *hist;

  // Controls, parameters, entry mode, gates.
  const replay::TrainingControls controls = replay::read_training_controls(cfg);
  const Json params = _get_strategy_params(&cfg);
  std::string rtf;
  if (const Json* el = cfg_child_obj(params, "entry_logic"); el && cfg_child(*el, "timeframe") && (*el)["timeframe"].is_string())
    rtf = (*el)["timeframe"].get<std::string>();
  if (rtf.empty())
    if (const Json* a = cfg_find(cfg, "strategies_config.pivot_breakout.active_tf"); a && a->is_string()) rtf = a->get<std::string>();
  if (rtf.empty()) rtf = "1m";
  Json branch = _resolve_active_pivot_breakout_branch(rtf, &cfg, sym);
  if (!branch.is_object() || branch.empty()) {
    const Json* root = cfg_find(cfg, "strategies_config.pivot_breakout");
    branch = params.is_object() && !params.empty() ? params : root && root->is_object() ? *root : Json::object();
  }
  auto branch_text = [&](const char* node, const char* fallback) {
    const Json* n = cfg_child_obj(branch, node);
    const Json* t = n ? cfg_child(*n, "timeframe") : nullptr;
    return t && t->is_string() && !t->get_ref<const std::string&>().empty() ? t->get<std::string>() : std::string(fallback);
  };
  const std::string level_tf = branch_text("level_finding", "15m");
  const std::string entry_tf = branch_text("entry_logic", "1m");
  const std::string esuf = _get_tf_suffix(entry_tf), lsuf = _get_tf_suffix(level_tf);
  const bool retest_mode = replay::confirm_on_retest(branch);
  const replay::TrainingQualityGates gates = replay::resolve_training_quality_gates(cfg, entry_tf);
  replay::Counters counters;

  // Required columns and their coverage.
  std::vector<std::string> entry_cols, level_cols, missing;
  for (const char* b : {"open_", "high_", "low_", "close_"}) entry_cols.push_back(b + esuf), level_cols.push_back(b + lsuf);
  auto coverage = [&](const std::vector<std::string>& cols) {
    Json cov = Json::object();
    for (const std::string& c : cols) {
      const frame::Column* col = history.find(c);
      if (!col) {
        cov[c] = nullptr;
        missing.push_back(c);
        continue;
      }
      std::size_t present = 0;
      for (double v : *col) present += !std::isnan(v);
      cov[c] = std::round(static_cast<double>(present) / static_cast<double>(history.size()) * 1e4) / 1e4;
    }
    return cov.dump();
  };
  const std::string entry_cov = coverage(entry_cols), level_cov = coverage(level_cols);
  QB_LOG_INFO(logger,
              "[{}][TRAIN_DIAG] history_rows={} entry_tf={} level_tf={} entry_cov={} level_cov={} "
              "level_gates={{min_touches:{},min_qscore:{},fresh_bars:{}}}",
              sym, history.size(), entry_tf, level_tf, entry_cov, level_cov, num_text(gates.level_min_touches),
              num_text(gates.level_min_quality_score), gates.fresh_contact_max_age_bars);
  const int64_t level_ms = _tf_to_duration_ms(level_tf);
  // Level-timeframe buckets among rows in time order: uniq[i] counts them over the complete rows 0..i.
  auto bucket_counts = [&](const frame::Frame& f, const CompleteRows& complete) {
    std::vector<std::size_t> uniq(f.size(), 0);
    const int64_t origin = f.empty() ? 0 : frame::floor_to_day(f.time_at(0));
    std::optional<int64_t> prev;
    std::size_t u = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (complete.upto[i] != (i ? complete.upto[i - 1] : 0)) {
        const int64_t b = frame::bin_edge(f.time_at(i), origin, level_ms, frame::Side::Left);
        if (!prev || *prev != b) ++u, prev = b;
      }
      uniq[i] = u;
    }
    return uniq;
  };
  if (missing.empty()) {
    const CompleteRows hl(history, level_cols, {"__none__"}, false);
    const std::vector<std::size_t> hu = bucket_counts(history, hl);
    QB_LOG_INFO(logger, "[{}][TRAIN_DIAG] level_input_rows_all: raw={} unique={} tf={}", sym, hl.upto.back(), hu.back(),
                level_tf);
  }
  if (!missing.empty()) {
    counters.add("early_missing_required_columns");
    std::vector<std::string> need = entry_cols;
    need.insert(need.end(), level_cols.begin(), level_cols.end());
    QB_LOG_WARNING(logger, "[{}] Недостаточно колонок для {}/{}. Нужны: {}", sym, entry_tf, level_tf, fmt::join(need, ", "));
    return signals;
  }

  // Replay rows: the minutes, or one row per entry bar.
  std::optional<frame::Frame> collapsed;
  if (esuf != "m1") {
    try {
      collapsed = collapse_to_last_rows(history, _tf_to_duration_ms(entry_tf));
    } catch (const std::exception& e) {
      QB_LOG_DEBUG(logger, "[{}] collapse to {} failed: {}", sym, entry_tf, e.what());
      collapsed.reset();
    }
  }
  const frame::Frame& R = collapsed ? *collapsed : history;
  const std::size_t n = R.size();
  if (n == 0) {
    counters.add("iter_df_empty");
    QB_LOG_WARNING(logger, "[{}] Пустой набор для итерации по {} после нормализации.", sym, entry_tf);
    return signals;
  }
  QB_LOG_INFO(logger, "[{}][TRAIN_DIAG] iter_rows: raw={} collapsed={} entry_tf={}", sym, history.size(), n, entry_tf);

  // The entry frame (entry prices, with ATR and volume when present) and the level rows.
  std::vector<std::string> entry_keep = entry_cols;
  bool entry_copy = false;
  for (const char* b : {"atr", "volume"}) {
    const std::string c = std::string(b) + "_" + esuf;
    if (R.has(c)) entry_keep.push_back(c);
    else if (R.has(b)) entry_copy = true;  // the checks would read the plain column instead
  }
  const CompleteRows entry(R, entry_keep, entry_keep, entry_copy);
  const CompleteRows level(R, level_cols, {}, false);
  const std::vector<std::size_t> level_buckets = bucket_counts(R, level);
  const auto& ridx = R.index();
  const frame::Column* close_col = R.find("close_" + esuf);

  replay::Quotas quotas(controls);
  std::vector<LevelRecord> supports, resistances;
  const std::size_t start = replay::first_visited_row(n), every = replay::progress_every(n);
  const std::size_t total = n > start ? n - start : 0;
  std::optional<std::size_t> last_rebuild;
  long long rebuilds = 0;
  const std::string ltf_key = text::to_lower(level_tf);
  const std::size_t pre_lb = static_cast<std::size_t>(std::max<long long>(0, gates.pre_lookback_period));

  auto emit = [&](Json cand, std::size_t i, int64_t bar_t, std::optional<double> level_price) {
    quotas.accept(bar_t, i, level_price);
    signals.push_back(std::move(cand));
  };

  for (std::size_t i = start; i < n; ++i) {
    if (((i - start) & 255) == 0) stop_point();
    counters.add("bars_total");
    if ((i - start) % every == 0) {
      const std::size_t done = i - start + 1;
      QB_LOG_INFO(logger, "[{}][TRAIN_DIAG] progress: {}/{} ({}%) signals={} rebuilds={}", sym, done, total,
                  text::fmt_fixed(100.0 * static_cast<double>(done) / static_cast<double>(total), 1), signals.size(),
                  rebuilds);
    }
    const int64_t t = ridx[i];
    if (quotas.day_full(t)) {
      counters.add("reject_day_quota");
      continue;
    }

    // Levels every 5 rows.
    if (!last_rebuild || i - *last_rebuild >= 5) {
      last_rebuild = i;
      ++rebuilds;
      const std::size_t k = level.upto[i];
      if (k == 0) {
        counters.add("rebuild_levels_htf_empty");
      } else {
        const std::size_t uniq = level_buckets[i];
        counters.add("rebuild_levels_htf_rows_raw", static_cast<long long>(k));
        counters.add("rebuild_levels_htf_rows_unique", static_cast<long long>(uniq));
        counters.add("rebuild_levels_htf_rows_dropped", static_cast<long long>(k - uniq));
        if (uniq == 0) {
          counters.add("rebuild_levels_htf_empty_after_collapse");
          continue;
        }
        counters.add("rebuild_levels_attempt");
        LevelLists got;
        std::string source = "unknown";
        try {
          if (_ensure_levels_cached(sym, FrameRows(*level.rows, 0, k), level_tf, true))
            got = _get_levels_for_symbol(sym, level_tf);
          if (auto it = _levels_cache.find(sym); it != _levels_cache.end())
            if (auto jt = it->second.find(ltf_key); jt != it->second.end() && !jt->second.source.empty())
              source = jt->second.source;
        } catch (const std::exception& e) {
          QB_LOG_DEBUG(logger, "[{}] training level rebuild failed: {}", sym, e.what());
          got = {};
          source = "error";
        }
        counters.add(replay::level_source_counter(source));
        counters.add("levels_raw_support", static_cast<long long>(got.support.size()));
        counters.add("levels_raw_resistance", static_cast<long long>(got.resistance.size()));
        // Prefix rows from a time to the current row.
        auto rows_since = [&](int64_t from) -> std::optional<long long> {
          const auto first = std::lower_bound(ridx.begin(), ridx.begin() + static_cast<std::ptrdiff_t>(i + 1), from);
          return static_cast<long long>(ridx.begin() + static_cast<std::ptrdiff_t>(i + 1) - first);
        };
        const Json ks = replay::filter_levels(levels_json(got.support), "support", source, gates, rows_since, counters);
        const Json kr = replay::filter_levels(levels_json(got.resistance), "resistance", source, gates, rows_since, counters);
        counters.add("levels_kept_support", static_cast<long long>(ks.size()));
        counters.add("levels_kept_resistance", static_cast<long long>(kr.size()));
        if (!ks.empty() || !kr.empty()) {
          supports = levels_from_json(ks);
          resistances = levels_from_json(kr);
          counters.add("rebuild_levels_ok");
        } else {
          counters.add("rebuild_levels_empty_after_filter");
        }
      }
    }

    const std::size_t ke = entry.upto[i];
    const FrameRows ef(*entry.rows, 0, ke);
    const FrameRows prefix(R, 0, i + 1);
    auto pre_impulse_fails = [&] {
      return gates.require_impulse_pre &&
             !_pre_impulse_ok(FrameRows(R, i >= pre_lb ? i - pre_lb : 0, i), esuf, gates.pre_atr_multiplier);
    };
    auto quality_ok = [&] {
      return _quality_floor_ok(prefix, esuf, gates.atr_floor_abs, gates.atr_floor_pct_of_price, gates.min_rvol_m5,
                               gates.min_rvol_h1, sym, entry_tf);
    };
    auto finish = [&](Json& cand) {
      _calculate_smart_stop_loss(prefix, cand, entry_tf, cfg);
      cand["timestamp"] = t;
      cand["entry_tf"] = entry_tf;
    };

    // Retest of a waiting setup.
    if (_active_setups.count(sym)) {
      counters.add("active_setup_seen");
      counters.add("active_setups_seen");
      if (ke == 0) {
        counters.add("retest_skip_empty_df");
      } else {
        Json cand = _check_for_retests(ef, sym, entry_tf, &cfg);
        if (cand.is_object()) {
          const int64_t bar_t = ef.time(ke - 1);
          if (quotas.bar_full(bar_t)) {
            counters.add("retest_reject_per_bar_limit");
            continue;
          }
          if (quotas.symbol_cooling(i)) {
            counters.add("retest_reject_symbol_cooldown");
            continue;
          }
          if (pre_impulse_fails()) {
            counters.add("retest_reject_pre_impulse");
            continue;
          }
          finish(cand);
          if (!quality_ok()) {
            counters.add("retest_reject_quality_floor");
            continue;
          }
          counters.add("signals_from_retest");
          emit(std::move(cand), i, bar_t, std::nullopt);
          continue;
        }
        counters.add("retest_no_signal");
        auto r = _last_retest_diag_reason.find(sym);
        const std::string reason = r == _last_retest_diag_reason.end() ? std::string() : r->second;
        if (reason == "timeout") counters.add("retest_timeout_reject");
        else if (reason == "deviation_reject") counters.add("retest_deviation_reject");
        else if (reason == "impulse_reject") counters.add("retest_impulse_reject");
        else if (reason == "close_reject") counters.add("retest_close_reject");
      }
    }

    // Breakout scan.
    if (supports.empty() && resistances.empty()) {
      counters.add("breakout_skip_no_levels");
      continue;
    }
    if (ke == 0) {
      counters.add("breakout_skip_empty_entry_df");
      continue;
    }
    if (pre_impulse_fails()) {
      counters.add("breakout_reject_pre_impulse");
      continue;
    }
    std::optional<Json> before;
    if (auto it = _active_setups.find(sym); it != _active_setups.end()) before = it->second.value("breakout_time", Json());
    _check_for_breakouts(ef, supports, resistances, sym, entry_tf, &cfg);
    auto it = _active_setups.find(sym);
    if (it != _active_setups.end() && (!before || *before != it->second.value("breakout_time", Json()))) {
      counters.add("raw_breakouts_seen");
      counters.add("retest_wait_started");
    }
    if (retest_mode) continue;
    if (it == _active_setups.end()) {
      counters.add("breakout_no_active_setup");
      continue;
    }
    const int64_t bar_t = ef.time(ke - 1);
    const Json& setup = it->second;
    const double lvl = cfg_child_obj(setup, "level") ? number_at(setup["level"], "price").value_or(0) : 0;
    auto reject = [&](const char* counter) {
      counters.add(counter);
      _active_setups.erase(sym);
    };
    if (gates.require_breakout_impulse && !_bar_impulse_ok(ef, esuf, gates.breakout_atr_multiplier)) {
      reject("breakout_reject_bar_impulse");
      continue;
    }
    if (quotas.bar_full(bar_t)) {
      reject("breakout_reject_per_bar_limit");
      continue;
    }
    if (quotas.symbol_cooling(i)) {
      reject("breakout_reject_symbol_cooldown");
      continue;
    }
    if (quotas.level_cooling(lvl, i)) {
      reject("breakout_reject_level_cooldown");
      continue;
    }
    if (!quality_ok()) {
      reject("breakout_reject_quality_floor");
      continue;
    }
    Json cand = Json::object();
    cand["symbol"] = sym;
    cand["side"] = setup.value("side", Json("BUY"));
    cand["price"] = close_col ? (*close_col)[i] : frame::NaN;
    cand["pivot_level_for_sl"] = lvl;
    cand["next_target_level"] = setup.value("next_target_level", Json());
    finish(cand);
    _active_setups.erase(sym);
    counters.add("signals_from_breakout");
    counters.add("signals_from_direct_breakout");
    emit(std::move(cand), i, bar_t, lvl);
  }

  QB_LOG_INFO(logger, "[{}] Генерация сырых сигналов завершена: {} штук (TF={}, период={} → {})", sym, signals.size(),
              entry_tf, frame::format_utc(history.time_at(0)), frame::format_utc(history.time_at(history.size() - 1)));
  counters.add("signals_total", static_cast<long long>(signals.size()));
  QB_LOG_INFO(logger, "[{}][TRAIN_DIAG] counters: {}", sym, replay::Counters::format_sorted(counters.all()));
  QB_LOG_INFO(logger, "[{}][TRAIN_DIAG] skip_reasons_top: {}", sym,
              replay::Counters::format_sorted(_training_skip_reasons, 15));
  return signals;
}

// ---- training's signal source ----

namespace {

class PivotBreakoutTrainingSource : public TrainingSignalSource {
 public:
  PivotBreakoutTrainingSource(const Json& config, std::shared_ptr<spdlog::logger> logger)
      : config_(config.is_object() ? config : Json::object()), strategy_(config_, nullptr, true, std::move(logger)) {}

  std::vector<Json> generate_all_signals_for_training(const frame::Frame& history, const std::string& symbol,
                                                      const Json& config) override {
    return strategy_.generate_all_signals_for_training(history, symbol, &config);
  }

  std::optional<double> smart_stop_loss(const frame::Frame& history, std::size_t end_row, const Json& signal,
                                        const std::string& entry_tf, const Json& config) override {
    Json cand = signal;
    const Json& cfg = config.is_object() && !config.empty() ? config : config_;
    strategy_._calculate_smart_stop_loss(FrameRows(history, 0, std::min(end_row, history.size())), cand, entry_tf, cfg);
    const Json* sl = cfg_child(cand, "stop_loss_price");
    auto v = sl ? number(*sl) : std::nullopt;
    return v && std::isfinite(*v) ? v : std::nullopt;
  }

 private:
  Json config_;  // the strategy holds it by reference
  PivotBreakoutStrategy strategy_;
};

}  // namespace

TrainingSignalSourceFactory pivot_breakout_training_source() {
  return [](const Json& config, std::shared_ptr<spdlog::logger> logger) -> std::unique_ptr<TrainingSignalSource> {
    return std::make_unique<PivotBreakoutTrainingSource>(config, std::move(logger));
  };
}

}  // namespace qb
