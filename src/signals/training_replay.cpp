#include "signals/training_replay.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "signals/ml_manager_detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qb::replay {


namespace {

bool non_empty_object(const Json* j) { return j && j->is_object() && !j->empty(); }

bool is_tf_key(const std::string& key) {
  const std::string k = text::to_lower(key);
  if (k == "default") return true;
  if (k.size() < 2) return false;
  const char u = k.back();
  if (u != 'm' && u != 'h' && u != 'd' && u != 'w') return false;
  return std::all_of(k.begin(), k.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

void overlay(Json& dst, const Json& src) {
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    if (it.value().is_object() && dst.contains(it.key()) && dst[it.key()].is_object())
      overlay(dst[it.key()], it.value());
    else
      dst[it.key()] = it.value();
  }
}

// A gate node given as a mapping with `enabled`, or as a plain boolean.
bool gate_enabled(const Json* node) {
  if (!node) return false;
  if (node->is_object()) {
    const Json* e = cfg_child(node, "enabled");
    return e && json_to_bool(*e).value_or(false);
  }
  return json_to_bool(*node).value_or(false);
}

std::optional<int64_t> pivot_time(const Json& p) {
  const Json* t = nullptr;
  if (p.is_object()) {
    for (const char* k : {"time", "timestamp", "ts"})
      if ((t = cfg_child(&p, k))) break;
  } else if (p.is_array() && !p.empty()) {
    t = &p[0];
  }
  if (!t) return std::nullopt;
  if (t->is_number()) return checked_int<int64_t>(t->get<double>());
  if (t->is_string()) return frame::parse_utc(t->get<std::string>());
  return std::nullopt;
}

}  // namespace

TrainingControls read_training_controls(const Json& config) {
  TrainingControls c;
  c.per_bar_max_signals = cfg_get<long long>(config, "ml_params.training_controls.per_bar_max_signals", 1);
  c.per_level_cooldown_bars = cfg_get<long long>(config, "ml_params.training_controls.per_level_cooldown_bars", 12);
  c.per_symbol_cooldown_bars = cfg_get<long long>(config, "ml_params.training_controls.per_symbol_cooldown_bars", 6);
  c.max_signals_per_day = cfg_get<long long>(config, "ml_params.training_controls.max_signals_per_day", 300);
  return c;
}

TrainingQualityGates resolve_training_quality_gates(const Json& config, const std::string& entry_tf) {
  const Json* g = cfg_child(cfg_child(&config, "ml_params"), "training_quality_gates");
  if (!non_empty_object(g)) g = cfg_child(&config, "training_quality_gates");
  Json node = Json::object();
  if (non_empty_object(g)) {
    bool per_tf = false;
    for (auto it = g->begin(); it != g->end(); ++it) per_tf = per_tf || is_tf_key(it.key());
    if (per_tf) {
      if (const Json* d = cfg_child(g, "default"); d && d->is_object()) node = *d;
      const Json* t = cfg_child(g, entry_tf);
      if (!t) t = cfg_child(g, text::to_lower(entry_tf));
      if (!t) t = cfg_child(g, text::to_upper(entry_tf));
      if (t) overlay(node, *t);
    } else {
      node = *g;
    }
  }
  TrainingQualityGates q;
  const Json* pre = cfg_child(&node, "require_impulse_pre");
  q.require_impulse_pre = gate_enabled(pre);
  q.pre_lookback_period = static_cast<long long>(cfg_get<double>(node, "require_impulse_pre.lookback_period", 5));
  q.pre_atr_multiplier = cfg_get<double>(node, "require_impulse_pre.atr_multiplier", 1.2);
  const Json* brk = cfg_child(&node, "require_breakout_impulse");
  q.require_breakout_impulse = gate_enabled(brk);
  q.breakout_atr_multiplier = cfg_get<double>(node, "require_breakout_impulse.breakout_atr_multiplier", 1.2);
  q.level_min_touches = cfg_get<double>(node, "level_min_touches", 2);
  q.level_min_quality_score = cfg_get<double>(node, "level_min_quality_score", 0.0);
  q.fresh_contact_max_age_bars = static_cast<long long>(cfg_get<double>(node, "fresh_contact_max_age_bars", 0));
  q.atr_floor_abs = cfg_get<double>(node, "atr_floor_abs", 0.0);
  q.atr_floor_pct_of_price = cfg_get<double>(node, "atr_floor_pct_of_price", 0.0);
  q.min_rvol_m5 = cfg_get<double>(node, "min_rvol_m5", 0.0);
  q.min_rvol_h1 = cfg_get<double>(node, "min_rvol_h1", 0.0);
  return q;
}

bool confirm_on_retest(const Json& branch) {
  const Json* el = cfg_child(&branch, "entry_logic");
  bool on = true;
  if (const Json* c = cfg_child(el, "confirm_on_retest"))
    on = json_to_bool(*c).value_or(true);
  else if (const Json* b = cfg_child(el, "breakout_confirm_by_close"))
    on = !json_to_bool(*b).value_or(false);
  if (const Json* r = cfg_child(&branch, "retest"); r && r->is_object())
    if (const Json* e = cfg_child(r, "enabled"); e && json_to_bool(*e) == false) on = false;
  return on;
}

long long Counters::get(const std::string& name) const {
  auto it = c_.find(name);
  return it == c_.end() ? 0 : it->second;
}

std::string Counters::format_sorted(const std::map<std::string, long long>& m, std::size_t top) {
  std::vector<std::pair<std::string, long long>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < top; ++i) out += (i ? ", " : "") + v[i].first + "=" + std::to_string(v[i].second);
  return out.empty() ? "-" : out;
}

std::string level_source_counter(const std::string& source) {
  std::string s = text::to_lower(source);
  for (char& c : s)
    if (c == '-' || c == '/' || c == ' ' || c == '.') c = '_';
  return "rebuild_levels_source_" + s;
}

bool Quotas::day_full(int64_t t) const {
  auto it = per_day_.find(frame::floor_to_day(t));
  return (it == per_day_.end() ? 0 : it->second) >= c_.max_signals_per_day;
}

bool Quotas::bar_full(int64_t t) const {
  auto it = per_bar_.find(t);
  return (it == per_bar_.end() ? 0 : it->second) >= c_.per_bar_max_signals;
}

bool Quotas::symbol_cooling(std::size_t row) const {
  return last_row_ && static_cast<long long>(row - *last_row_) < c_.per_symbol_cooldown_bars;
}

bool Quotas::level_cooling(double level_price, std::size_t row) const {
  auto it = level_row_.find(level_key(level_price));
  return it != level_row_.end() && static_cast<long long>(row - it->second) < c_.per_level_cooldown_bars;
}

void Quotas::accept(int64_t t, std::size_t row, std::optional<double> level_price) {
  ++per_bar_[t];
  ++per_day_[frame::floor_to_day(t)];
  if (level_price) level_row_[level_key(*level_price)] = row;
  last_row_ = row;
}

std::string Quotas::level_key(double price) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", price);
  return buf;
}

Json filter_levels(const Json& levels, const std::string& side, const std::string& rebuild_source,
                   const TrainingQualityGates& gates, const std::function<std::optional<long long>(int64_t)>& rows_since,
                   Counters& counters) {
  Json kept = Json::array();
  if (!levels.is_array()) return kept;
  for (const Json& lv : levels) {
    if (!lv.is_object()) continue;
    std::string source = rebuild_source;
    if (const Json* s = cfg_child(&lv, "source"); s && s->is_string()) source = s->get<std::string>();
    else if (const Json* s2 = cfg_child(&lv, "src"); s2 && s2->is_string()) source = s2->get<std::string>();
    source = text::to_lower(source);
    const bool assumed_source = source == "fallback" || source == "failsafe" || source == "legacy";
    const Json* pivots = cfg_child(&lv, "pivots");

    std::optional<double> touches;
    const Json* t = cfg_child(&lv, "touch_count");
    if (!t) t = cfg_child(&lv, "touches");
    if (t) {
      touches = json_to_double(*t).value_or(0.0);
    } else if (pivots && pivots->is_array() && !pivots->empty()) {
      touches = static_cast<double>(pivots->size());
      counters.add("level_touch_from_pivots_" + side);
    }
    if (assumed_source && (!touches || *touches <= 1)) {
      touches = gates.level_min_touches;
      counters.add("level_touch_assumed_" + side);
    }
    const Json* qs = cfg_child(&lv, "quality_score");
    if (!qs) qs = cfg_child(&lv, "qscore");
    double score = 0.0;
    if (qs) {
      score = json_to_double(*qs).value_or(0.0);
    } else if (assumed_source) {
      score = gates.level_min_quality_score;
      counters.add("level_qscore_assumed_" + side);
    }
    if (touches.value_or(0.0) < gates.level_min_touches) {
      counters.add("level_reject_touches_" + side);
      continue;
    }
    if (score < gates.level_min_quality_score) {
      counters.add("level_reject_qscore_" + side);
      continue;
    }
    if (gates.fresh_contact_max_age_bars > 0 && pivots && pivots->is_array()) {
      std::optional<int64_t> latest;
      for (const auto& p : *pivots)
        if (auto pt = pivot_time(p)) latest = latest ? std::max(*latest, *pt) : *pt;
      if (latest) {
        const long long age = rows_since ? rows_since(*latest).value_or(1) - 1 : 0;
        if (age > gates.fresh_contact_max_age_bars) {
          counters.add("level_reject_fresh_" + side);
          continue;
        }
      }
    }
    counters.add("level_keep_" + side);
    kept.push_back(lv);
  }
  return kept;
}

}  // namespace qb::replay
