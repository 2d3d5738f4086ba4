// Backtest engine: the per-symbol result record, its parameters block and the recent-equity coefficient.
#include "backtest/engine/backtester_engine.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qb {

namespace bt_result_impl {

// A linear scan keeps keys in the order they were first seen. An empty list gets its first entry
// through emplace_back, so no key is stored with a count of zero.
void count(std::vector<std::pair<std::string, long long>>& dist, const std::string& key) {
  for (auto& [k, n] : dist)
    if (k == key) {
      ++n;
      return;
    }
  dist.emplace_back(key, 1);
}

Json dist_json(const std::vector<std::pair<std::string, long long>>& dist) {
  Json j = Json::object();
  for (const auto& [k, n] : dist) j[k] = n;
  return j;
}

// Gives a pointer into root itself, so root must outlive it. A missing path and a value that is
// not an object both give nullptr, which lets callers fall through to their next source with one
// test.
const Json* object_at(const Json& root, std::string_view path) {
  const Json* n = cfg_find(root, path);
  return n && n->is_object() ? n : nullptr;
}

// A missing node, a JSON null and a value that cannot be turned into text all come back as an
// empty string. The fallback chains in parameters_block depend on this, because they test only for
// empty.
std::string text_of(const Json* n) {
  if (!n || n->is_null()) return {};
  return text::trim(json_to_string(*n).value_or(""));
}

// "default", or at least two characters: digits and a final m, h, d or w.
bool is_tf_key(const std::string& raw) {
  const std::string k = text::to_lower(text::trim(raw));
  if (k == "default") return true;
  if (k.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < k.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(k[i]))) return false;
  const char u = k.back();
  return u == 'm' || u == 'h' || u == 'd' || u == 'w';
}

// Finds the gates under ml_params first, then at the root, and returns them as they are unless
// some key reads as a timeframe. In per-timeframe form, the entry timeframe's settings are laid
// over "default" key by key: default {a:1, b:2} with 5m {b:3} gives {a:1, b:3}. The merge is
// shallow, so a nested object is replaced whole.
Json quality_gates_for(const Json& cfg, const std::string& entry_tf) {
  const Json* g = object_at(cfg, "ml_params.training_quality_gates");
  if (!g) g = object_at(cfg, "training_quality_gates");
  if (!g) return Json::object();
  bool per_tf = false;
  // One timeframe-like key is enough to switch the whole object to the per-timeframe reading; its
  // other keys are then left out of the result.
  for (auto it = g->begin(); it != g->end(); ++it) per_tf = per_tf || is_tf_key(it.key());
  if (!per_tf) return *g;
  Json out = g->contains("default") && (*g)["default"].is_object() ? (*g)["default"] : Json::object();
  // The spelling as given is tried first, then lower and upper case. The first one that holds an
  // object wins, and the others are not merged.
  for (const std::string& k : {entry_tf, text::to_lower(entry_tf), text::to_upper(entry_tf)})
    if (g->contains(k) && (*g)[k].is_object()) {
      for (auto it = (*g)[k].begin(); it != (*g)[k].end(); ++it) out[it.key()] = it.value();
      break;
    }
  return out;
}

// Picks one strategy node, derives the entry and level timeframes from it, then copies selected
// sections into the report. The order of preference is the effective node recorded in report_meta,
// a flat strategy branch, and last a branch keyed by timeframe. get_results catches whatever this
// throws.
Json parameters_block(const Json& cfg) {
  const std::string strat = cfg_get<std::string>(cfg, "active_strategy", "pivot_breakout");
  const Json* sc = object_at(cfg, "strategies_config");
  const Json* branch = sc && sc->contains(strat) && (*sc)[strat].is_object() ? &(*sc)[strat] : nullptr;
  const Json* ctx = object_at(cfg, "report_meta.bt_effective_context");
  Json node = Json::object();
  std::string entry_tf, level_tf;
  const Json* eff = ctx ? object_at(*ctx, "effective_strategy_node") : nullptr;
  // An empty effective node counts as absent, so the configured branch is used instead of
  // reporting blank sections.
  if (eff && !eff->empty()) {
    node = *eff;
    entry_tf = text_of(cfg_find(node, "entry_logic.timeframe"));
    if (entry_tf.empty()) entry_tf = text_of(cfg_find(*ctx, "active_tf"));
    if (entry_tf.empty()) entry_tf = text_of(cfg_find(*ctx, "effective_active_tf"));
    level_tf = text_of(cfg_find(node, "level_finding.timeframe"));
  } else if (branch && object_at(*branch, "entry_logic") && object_at(*branch, "level_finding")) {
    node = *branch;
    entry_tf = text_of(cfg_find(node, "entry_logic.timeframe"));
    level_tf = text_of(cfg_find(node, "level_finding.timeframe"));
  } else if (branch) {
    const std::string active = text_of(cfg_find(*branch, "active_tf"));
    if (!active.empty() && branch->contains(active) && (*branch)[active].is_object()) {
      node = (*branch)[active];
    } else {
      bool found = false;
      // Without a usable active_tf, the first child holding an entry_logic object is taken. Its
      // key supplies the timeframe when the child states none: a child "5m" without
      // entry_logic.timeframe gives entry_tf "5m".
      for (auto it = branch->begin(); it != branch->end(); ++it)
        if (it.value().is_object() && object_at(it.value(), "entry_logic")) {
          node = it.value();
          entry_tf = text_of(cfg_find(node, "entry_logic.timeframe"));
          if (entry_tf.empty()) entry_tf = it.key();
          found = true;
          break;
        }
      if (!found) node = *branch;
    }
    if (entry_tf.empty()) entry_tf = text_of(cfg_find(node, "entry_logic.timeframe"));
    level_tf = text_of(cfg_find(node, "level_finding.timeframe"));
  }
  // This default has to be set before the gates and ML lookups below, since both use entry_tf as a
  // key.
  if (entry_tf.empty()) entry_tf = "1m";

  Json p = Json::object();
  p["entry_tf"] = entry_tf;
  p["level_tf"] = level_tf.empty() ? Json(nullptr) : Json(level_tf);
  const Json* lf = object_at(node, "level_finding");
  const Json* el = object_at(node, "entry_logic");
  p["level_finding"] = lf ? *lf : Json::object();
  p["entry_logic"] = el ? *el : Json::object();
  // A non-empty retest section is copied whole. Otherwise a boolean effective_retest_enabled from
  // the context is reported as a small object with just "enabled", and failing both, the key is
  // left out.
  if (const Json* rt = object_at(node, "retest"); rt && !rt->empty()) p["retest"] = *rt;
  else if (const Json* e = ctx ? cfg_find(*ctx, "effective_retest_enabled") : nullptr; e && e->is_boolean())
    p["retest"] = Json{{"enabled", *e}};
  if (const Json* q = object_at(node, "quality_filters"); q && !q->empty()) p["quality_filters"] = *q;
  if (Json g = quality_gates_for(cfg, entry_tf); !g.empty()) p["training_quality_gates"] = std::move(g);

  Json ml = Json::object();
  ml["enabled"] = cfg_get<bool>(cfg, "filters_enabled.ml_signal_filter", false);
  const Json* rt = object_at(cfg, "report_meta.ml_runtime");
  const Json* by = rt ? object_at(*rt, "by_tf") : nullptr;
  // by_tf is looked up with the lower-cased timeframe only, so its keys must be lower case to
  // match.
  const std::string tfl = text::to_lower(entry_tf);
  const Json* t = by && by->contains(tfl) && (*by)[tfl].is_object() ? &(*by)[tfl] : nullptr;
  // The per-timeframe value comes first, and a null there counts as absent. Only keys asked for
  // with record_too may fall back to the run-wide record; the rest become null, so the four ML
  // keys are present either way.
  auto pick = [&](const char* key, bool record_too) -> Json {
    if (t && t->contains(key) && !(*t)[key].is_null()) return (*t)[key];
    if (record_too && rt && rt->contains(key)) return (*rt)[key];
    return nullptr;
  };
  ml["threshold_effective"] = pick("threshold_effective", true);
  ml["threshold"] = pick("threshold", false);
  ml["use_calibrated"] = pick("use_calibrated", false);
  ml["training_weeks"] = pick("training_weeks", true);
  p["ml"] = std::move(ml);
  return p;
}

}  // namespace bt_result_impl
using namespace bt_result_impl;

// Only the prefix matters, after trimming and upper-casing: " hybrid_x" gives HYB and "atr" gives
// ATRX. Empty or unknown text falls to RR. get_results relies on the exact tag "MLT" to decide
// whether mlt_used_tag is called.
std::string tp_mode_tag(const std::string& tp_mode_used) {
  const std::string u = text::to_upper(text::trim(tp_mode_used));
  if (u.rfind("HYB", 0) == 0) return "HYB";
  if (u.rfind("ATR", 0) == 0) return "ATRX";
  if (u.rfind("MLT", 0) == 0) return "MLT";
  return "RR";
}

// Searches the details and the mode joined by a space, and the order of the tests sets the
// precedence. Text with both "MLT(" and "used=MIN_RR" gives MIN_RR, because PROBA is tried only
// after the more specific markers.
std::string mlt_used_tag(const std::string& tp_mode_used, const std::string& tp_details) {
  const std::string raw = tp_details + " " + tp_mode_used;
  const std::string u = text::to_upper(raw);
  auto has = [&](const char* s) { return u.find(s) != std::string::npos; };
  if (has("USED=CAP_LEVEL") || has("LEVEL_CAP") || has(" LEVEL ")) return "CAP_LEVEL";
  // The arrow form is searched in the raw text, so unlike the other markers it is case-sensitive.
  if (has("USED=RR_FALLBACK") || has("SANITY") || has("->RR(") || raw.find("→RR(") != std::string::npos)
    return "RR_FALLBACK";
  if (has("USED=MIN_RR")) return "MIN_RR";
  if (has("USED=MAX_RR")) return "MAX_RR";
  if (has("MLT(")) return "PROBA";
  return "OTHER";
}

// Splits the trades, in the order given, into three consecutive parts and weighs the profit of
// each against the total, with the latest part weighing most by default. With default settings and
// 12 trades whose parts earn 10, -5 and 15, the total is 20 and the result is (0.2*10 + 0 +
// 0.5*15)/20 = 0.475, which is "hot".
EquityRecent equity_recent_coefficient(const std::vector<double>& pnls, const Json& sp) {
  const Json* node = sp.is_object() ? &sp : nullptr;
  const double min_trades = cfg_get_nonzero<double>(sp, "min_trades_to_evaluate", 10);
  const double warmup = cfg_get_nonzero<double>(sp, "warmup_trades", 5);
  const Json* th = node ? object_at(*node, "equity_zones.thresholds") : nullptr;
  if (!th && node) th = object_at(*node, "thresholds");
  // Static, so the reference bound on the next line stays valid when no thresholds are configured.
  static const Json no_thresholds = Json::object();
  const Json& ths = th ? *th : no_thresholds;
  const double early = cfg_get_nonzero<double>(sp, "equity_zones.weights.early", 0.2);
  const double mid = cfg_get_nonzero<double>(sp, "equity_zones.weights.mid", 0.3);
  const double late = cfg_get_nonzero<double>(sp, "equity_zones.weights.late", 0.5);
  const double min_recent = cfg_get_nonzero<double>(ths, "min_recent_coeff", 0.3);
  const double ban_below = cfg_get_nonzero<double>(ths, "ban_below", 0.2);
  const double unban_above = cfg_get_nonzero<double>(ths, "unban_above", 0.45);

  const std::size_t n = pnls.size();
  std::vector<double> e(n + 1, 0.0);
  // e[i] holds the sum of the first i results, so the profit of any stretch is a difference of two
  // entries.
  for (std::size_t i = 0; i < n; ++i) e[i + 1] = e[i] + pnls[i];
  const double total = e[n];
  const double dn = static_cast<double>(n);
  // Too few trades give a fixed answer instead of a ratio: 0.5 when the total is not negative, 0
  // when it is. With the defaults, 9 trades stop here and 10 go on.
  if (dn < min_trades || dn <= warmup) return {total >= 0 ? 0.5 : 0.0, "warmup"};
  // The cut points are integers: 10 trades give a = 3 and b = 6, so the last part has four trades.
  // The max and min keep the first part non-empty and b within the list.
  const std::size_t a = std::max<std::size_t>(1, n / 3);
  const std::size_t b = std::min(n, std::max(a + 1, 2 * n / 3));
  const double p1 = e[a], p2 = e[b] - e[a], p3 = e[n] - e[b];
  double coeff = 0.0;
  // A total of zero or less leaves the coefficient at 0. Losing parts count as 0 in the numerator
  // but still lower the total, so the ratio can pass 1: parts of -80, 0 and 100 give 50/20 = 2.5,
  // clamped to 1.
  if (total > 0)
    coeff = std::clamp((early * std::max(p1, 0.0) + mid * std::max(p2, 0.0) + late * std::max(p3, 0.0)) /
                           (total + 0.000000001),
                       0.0, 1.0);
  // The tests run from the top and the first match wins. With the default thresholds, 0.45 is hot,
  // 0.3 is warm, 0.25 is neutral and 0.1 is cold.
  std::string zone = coeff >= unban_above ? "hot" : coeff >= min_recent ? "warm" : coeff < ban_below ? "cold" : "neutral";
  return {coeff, zone};
}

// Copies the engine's end state and makes one pass over the closed trades for the counts. The
// equity figures are those set by _finalize_end_of_test; before that call they still hold the
// constructor's values, and total profit reads 0.
BacktestResult BacktesterEngine::get_results() const {
  BacktestResult r;
  r.symbol = symbol;
  // Parameters and diagnostics are descriptive, so a failure in either leaves an empty object and
  // the numeric results are still returned.
  try {
    r.parameters = parameters_block(config);
  } catch (...) {
    r.parameters = Json::object();
  }
  try {
    r.runtime_diagnostics = strategy ? strategy->get_runtime_diagnostics().to_json() : Json::object();
  } catch (...) {
    r.runtime_diagnostics = Json::object();
  }
  r.initial_capital_usd = initial_capital;
  r.leverage = leverage;
  r.trades = trades_history;
  r.max_concurrent_positions = max_concurrent_positions;
  r.end_of_test_position_handling = end_of_test_position_handling;
  if (ml_manager) {
    r.ml_total_signals = ml_manager->total_predictions.load();
    r.ml_rejected_count = ml_manager->rejected_predictions.load();
  }
  // Guards the division: with no ML signals the rate is 0 instead of NaN.
  r.ml_rejected_pct = r.ml_total_signals > 0 ? static_cast<double>(r.ml_rejected_count) * 100.0 /
                                                   static_cast<double>(r.ml_total_signals)
                                             : 0.0;
  r.rejected_by_classic_filters = strategy ? strategy->rejected_by_classic_filters : 0;
  r.total_pnl_usd = equity_end_usd - initial_capital;
  r.total_pnl_pct = initial_capital != 0 ? r.total_pnl_usd * 100.0 / initial_capital : 0.0;
  r.realized_pnl_usd = trades_history.empty() ? 0.0 : closed_pnl_usd_end;
  r.unrealized_pnl_usd_end = unrealized_pnl_usd_end;
  r.equity_end_usd = equity_end_usd;
  r.open_positions_end = static_cast<long long>(open_positions_snapshot_end.size());
  r.open_positions_snapshot_end = open_positions_snapshot_end;
  // The engine keeps drawdown as a fraction, and the report wants percent: 0.1 becomes 10.
  r.max_drawdown_pct = max_drawdown_pct * 100.0;
  double gains = 0, losses = 0;
  std::vector<double> pnls;
  pnls.reserve(trades_history.size());
  for (const auto& t : trades_history) {
    pnls.push_back(t.pnl_usd);
    // A trade at exactly zero counts as losing but adds nothing to losses. Results of 30, 0 and
    // -10 give 1 win, 2 losses, a win rate of 33.3 and a profit factor of 30/10 = 3.
    if (t.pnl_usd > 0) ++r.winning_trades, gains += t.pnl_usd;
    else ++r.losing_trades;
    if (t.pnl_usd < 0) losses += t.pnl_usd;
    // A side other than BUY or SELL enters the overall totals but neither the long nor the short
    // ones.
    const std::string side = text::to_upper(t.side);
    if (side == "BUY") {
      ++r.long_trades_count, r.long_trades_pnl_usd += t.pnl_usd;
      if (t.pnl_usd > 0) ++r.long_wins_count;
    } else if (side == "SELL") {
      ++r.short_trades_count, r.short_trades_pnl_usd += t.pnl_usd;
      if (t.pnl_usd > 0) ++r.short_wins_count;
    }
    const std::string tag = tp_mode_tag(t.tp_mode_used);
    count(r.tp_mode_dist, tag);
    if (!t.exit_reason.empty()) count(r.exit_reasons_count, t.exit_reason);
    if (tag == "MLT") count(r.mlt_used_dist, mlt_used_tag(t.tp_mode_used, t.tp_details));
  }
  const auto n = static_cast<double>(trades_history.size());
  r.win_rate_pct = n > 0 ? static_cast<double>(r.winning_trades) * 100.0 / n : 0.0;
  // Without a losing amount the factor is reported as 0, even when there are gains, so 0 does not
  // by itself mean a bad run.
  r.profit_factor = losses < 0 ? gains / std::fabs(losses) : 0.0;
  r.peak_margin_usage_usd = peak_margin_usage_usd;
  r.peak_margin_usage_pct = initial_capital != 0 ? peak_margin_usage_usd * 100.0 / initial_capital : 0.0;
  r.max_trade_duration_minutes = max_trade_duration_minutes;
  // With no trades, or when the calculation throws, the coefficient stays unset and to_json leaves
  // its keys out.
  if (!trades_history.empty()) {
    try {
      const Json* sp = cfg_find(config, "symbol_performance");
      const EquityRecent er = equity_recent_coefficient(pnls, sp ? *sp : Json::object());
      r.equity_recent_coeff = er.coeff;
      r.equity_recent_zone = er.zone;
    } catch (...) {
    }
  }
  return r;
}

// Values are written as get_results left them, already in percent where the name says so; only the
// trade count is derived here.
Json BacktestResult::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["parameters"] = parameters;
  j["runtime_diagnostics"] = runtime_diagnostics;
  j["initial_capital_usd"] = initial_capital_usd;
  j["leverage"] = leverage;
  Json tl = Json::array();
  for (const auto& t : trades) tl.push_back(t.to_json());
  // The same array goes out under two keys, so a change to one must be made to both for them to
  // stay equal.
  j["trades"] = tl;
  j["trades_history"] = tl;
  j["total_trades"] = static_cast<long long>(trades.size());
  j["max_concurrent_positions"] = max_concurrent_positions;
  j["end_of_test_position_handling"] = end_of_test_position_handling;
  j["ml_total_signals"] = ml_total_signals;
  j["ml_rejected_count"] = ml_rejected_count;
  j["ml_rejected_pct"] = ml_rejected_pct;
  j["rejected_by_classic_filters"] = rejected_by_classic_filters;
  j["total_pnl_usd"] = total_pnl_usd;
  j["total_pnl_pct"] = total_pnl_pct;
  j["realized_pnl_usd"] = realized_pnl_usd;
  j["unrealized_pnl_usd_end"] = unrealized_pnl_usd_end;
  j["equity_end_usd"] = equity_end_usd;
  j["open_positions_end"] = open_positions_end;
  Json snaps = Json::array();
  for (const auto& s : open_positions_snapshot_end) snaps.push_back(s.to_json());
  j["open_positions_snapshot_end"] = snaps;
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["winning_trades"] = winning_trades;
  j["losing_trades"] = losing_trades;
  j["win_rate_pct"] = win_rate_pct;
  j["profit_factor"] = profit_factor;
  j["long_trades_count"] = long_trades_count;
  j["long_trades_pnl_usd"] = long_trades_pnl_usd;
  j["long_wins_count"] = long_wins_count;
  j["short_trades_count"] = short_trades_count;
  j["short_trades_pnl_usd"] = short_trades_pnl_usd;
  j["short_wins_count"] = short_wins_count;
  j["peak_margin_usage_usd"] = peak_margin_usage_usd;
  j["peak_margin_usage_pct"] = peak_margin_usage_pct;
  j["max_trade_duration_minutes"] = max_trade_duration_minutes;
  j["tp_mode_dist"] = dist_json(tp_mode_dist);
  j["exit_reasons_count"] = dist_json(exit_reasons_count);
  j["mlt_used_dist"] = dist_json(mlt_used_dist);
  // These three keys appear together or not at all, and equity_optima repeats the coefficient.
  if (equity_recent_coeff) {
    j["equity_recent_coeff"] = *equity_recent_coeff;
    j["equity_recent_zone"] = equity_recent_zone.value_or("");
    j["equity_optima"] = *equity_recent_coeff;
  }
  // get_results does not fill this field, so the key is written only when something else has set
  // it.
  if (!ml_model_diag.is_null()) j["ml_model_diag"] = ml_model_diag;
  return j;
}

}  // namespace qb
