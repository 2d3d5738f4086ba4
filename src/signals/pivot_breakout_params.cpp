// Parameter resolution: the active strategy branch, the branch of a timeframe with the symbol
// cards, the effective filter switches, the ML threshold with its source, the AI overrides.
#include "config/config.hpp"
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qb {

using namespace pb_detail;

namespace {

// Resolves strategy settings from nested JSON in layers: a preset is picked from
// strategies_config, then the global card and, in the branch resolver, the symbol card are merged
// over it, later layers winning. Merging works on copies, so the configuration stays as it was.
// Filter switches are derived from the settings present, and the ML threshold comes from the first
// source with a number, then is shifted by AI overrides from the process configuration. Lookups
// return pointers into the tree, or null for a missing node, so the tree must outlive them.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is emitted too. Empty pieces are
  // kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Member by key, exact match first, else without regard to case.
const Json* find_ci(const Json& node, const std::string& key) {
  if (!node.is_object()) return nullptr;
  if (auto it = node.find(key); it != node.end()) return &*it;
  // Reached only when the exact key is missing. Among keys that differ just in case, the first in
  // iteration order is taken.
  const std::string low = text::to_lower(key);
  for (auto it = node.begin(); it != node.end(); ++it)
    if (text::to_lower(it.key()) == low) return &*it;
  return nullptr;
}

// Null, non-string and blank values all become nullopt, so callers have a single "not set" case to
// handle.
std::optional<std::string> trimmed_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string s = text::trim(v->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

// The first mapping under the keys.
const Json* first_obj(const Json& node, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* c = cfg_child_obj(node, k)) return c;
  return nullptr;
}

// optimal_params_map.GLOBAL.pivot_breakout.<tf>, with their alternative spellings.
const Json* global_card(const Json& opm, const std::string& tf) {
  // The first mapping settles the choice: if GLOBAL exists but lacks the strategy, __GLOBAL__ is
  // not tried.
  const Json* g = first_obj(opm, {"GLOBAL", "__GLOBAL__"});
  if (!g) return nullptr;
  const Json* s = first_obj(*g, {"pivot_breakout", "pb"});
  if (!s) return nullptr;
  return tf_child_obj(*s, tf);
}

// An empty or non-mapping override counts as none. The result is a reference to one of the
// arguments, so that argument must stay alive while it is used.
const Json& pick_config(const Json* override_cfg, const Json& own) {
  return override_cfg && override_cfg->is_object() && !override_cfg->empty() ? *override_cfg : own;
}

// Entry of signal_filters (or ml_infer) read for its `enabled`; a true value that is not a
// mapping cannot be read.
bool entry_enabled(const Json& node, const char* key) {
  const Json* e = cfg_child(node, key);
  if (!e || !cfg_truthy(*e)) return false;
  // {"adx_h1": {"enabled": true}} is on and {"adx_h1": false} is off, but {"adx_h1": true} throws,
  // and the exception leaves _compose_effective_filters_for_runtime.
  if (!e->is_object()) throw std::runtime_error(fmt::format("'{}' is not a mapping", key));
  const Json* en = cfg_child(*e, "enabled");
  return en && cfg_truthy(*en);
}

// Presence is what counts, not truth: a threshold of 0 is a value, null is not.
bool has_value(const Json& node, const char* key) {
  const Json* v = cfg_child(node, key);
  return v && !v->is_null();
}

// Puts timeframe names into one spelling for lookups: "M15" becomes "15m", "h1" becomes "1h", and
// a blank name becomes "1m". Other names are only trimmed and lower-cased.
std::string normalise_threshold_tf(const std::string& tf) {
  std::string t = text::to_lower(text::trim(tf));
  if (t.empty()) return "1m";
  if (t.size() >= 2 && (t[0] == 'm' || t[0] == 'h') &&
      std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return t.substr(1) + t[0];
  return t;
}

// The order of the keys is their precedence; a key that yields no number is passed over for the
// next.
std::optional<double> first_number(const Json& node, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto v = number_at(node, k)) return v;
  return std::nullopt;
}

}  // namespace

// Gives other code the spelling under which _effective_ml_threshold files its results in
// _ml_thr_last_by_tf.
std::string pb_detail::threshold_tf_key(const std::string& tf) { return normalise_threshold_tf(tf); }

// Joins the keys with dots and only then splits at "|", so each alternative is a full path from
// the root: {"a.b|c", "d"} is tried as a.b, then as c.d. Steps are matched without regard to case.
Json PivotBreakoutStrategy::_get_param(const std::vector<std::string>& keys, const Json& fallback,
                                       const Json* config_override, const ParamCast& cast, bool coalesce) const {
  // Any non-null override is used, even an empty one, unlike in pick_config.
  const Json& root = config_override ? *config_override : *config;
  std::string path;
  for (const std::string& k : keys) path += (path.empty() ? "" : ".") + k;
  for (const std::string& alt : split(path, '|')) {
    const Json* node = &root;
    for (const std::string& step : split(text::trim(alt), '.')) {
      // find_ci returns null for a node that is not a mapping, so a path that runs through a plain
      // value counts as missing.
      node = find_ci(*node, text::trim(step));
      if (!node) break;
    }
    if (!node) continue;
    if (node->is_null()) {
      // With coalesce, a null passes the turn to the next alternative. Without it, the null itself
      // is returned, not the fallback.
      if (coalesce) continue;
      return *node;
    }
    if (!cast) return *node;
    std::optional<Json> v;
    try {
      v = cast(*node);
    } catch (const std::exception&) {
      v.reset();
    }
    if (v) return *v;
    // A cast that throws or gives nothing ends in the fallback, unless coalesce allows the next
    // alternative to be tried.
    if (!coalesce) return fallback;
  }
  return fallback;
}

// Finds the preset of the active strategy and merges the global card of its timeframe over it. The
// result is a copy; with no strategy node, or an empty one, it is an empty object.
Json PivotBreakoutStrategy::_get_strategy_params(const Json* config_override) const {
  const Json& cfg = pick_config(config_override, *config);
  std::string name = "pivot_breakout";
  if (const Json* a = cfg_child(cfg, "active_strategy"))
    if (auto s = json_to_string(*a); s && !s->empty()) name = *s;
  const Json* sc = cfg_child_obj(cfg, "strategies_config");
  const Json* node = sc ? cfg_child_obj(*sc, name) : nullptr;
  const Json& n = node ? *node : empty_object();

  Json branch;
  std::optional<std::string> tf;
  // Both sections directly under the node mark a flat layout, where the node itself is the preset.
  // Otherwise the presets are looked for among its children.
  if (cfg_child_obj(n, "entry_logic") && cfg_child_obj(n, "level_finding")) {
    branch = n;
    tf = trimmed_text(cfg_find(n, "entry_logic.timeframe"));
  } else {
    bool found = false;
    // active_tf is asked before entry_logic.timeframe. A name without a matching child is passed
    // over, and the scan below takes its turn.
    for (const Json* named : {cfg_child(n, "active_tf"), cfg_find(n, "entry_logic.timeframe")}) {
      if (!named || !named->is_string()) continue;
      const std::string key = named->get<std::string>();
      if (const Json* c = cfg_child_obj(n, key)) {
        branch = *c;
        tf = key;
        found = true;
        break;
      }
    }
    if (!found)
      for (auto it = n.begin(); it != n.end(); ++it) {
        // One of the two sections is enough to accept a child, and with several candidates the
        // first in iteration order is used.
        if (!it->is_object() || !(cfg_child_obj(*it, "entry_logic") || cfg_child_obj(*it, "level_finding"))) continue;
        branch = *it;
        const Json* t = cfg_find(*it, "entry_logic.timeframe");
        // The preset's own timeframe is preferred to the key it sits under, because tf selects the
        // card merged below.
        tf = t && t->is_string() ? t->get<std::string>() : it.key();
        found = true;
        break;
      }
    if (!found) {
      if (!n.empty()) {
        QB_LOG_WARNING(logger, "[params] Не удалось однозначно определить пресет — возвращаю узел как есть.");
        branch = n;
      } else {
        QB_LOG_WARNING(logger, "[params] Параметры стратегии не найдены — возвращаю пустой пресет.");
        return Json::object();
      }
    }
  }
  const Json* opm = cfg_child_obj(cfg, "optimal_params_map");
  // tf is empty when the node was returned as it is or a flat preset names no timeframe; there is
  // then no way to choose a card, so none is applied.
  if (opm && !opm->empty() && tf) {
    try {
      if (const Json* card = global_card(*opm, *tf)) {
        // The merge is made on a copy and moved in at the end, so an error halfway leaves the base
        // preset whole.
        Json merged = branch;
        _deep_update(merged, *card);
        branch = std::move(merged);
      }
    } catch (const std::exception&) {
      QB_LOG_DEBUG(logger, "[params] Ошибка применения optimal_params_map, использую базовый пресет.");
    }
  }
  return branch;
}

// Builds the branch for one timeframe, from weakest to strongest: preset, global card, symbol
// card. A parameter set in both cards ends with the symbol's value, because that card is merged
// last.
Json PivotBreakoutStrategy::_resolve_active_pivot_breakout_branch(const std::string& tf_str,
                                                                  const Json* config_override,
                                                                  const std::optional<std::string>& symbol) const {
  const Json& cfg = pick_config(config_override, *config);
  Json branch = _get_strategy_params(&cfg);
  if (!branch.is_object()) branch = Json::object();
  // A branch found for the timeframe replaces the preset outright, so preset keys missing from it
  // do not carry over.
  if (const Json* pb = cfg_find(cfg, "strategies_config.pivot_breakout"))
    if (const Json* node = tf_child_obj(*pb, tf_str)) branch = *node;

  const Json* opm = cfg_child_obj(cfg, "optimal_params_map");
  if (opm && !opm->empty()) {
    try {
      // Merged straight into the branch, so an error in a later card keeps what was applied before
      // it.
      if (const Json* card = global_card(*opm, tf_str)) _deep_update(branch, *card);
      if (symbol) {
        if (const Json* sym = cfg_child_obj(*opm, text::to_upper(*symbol))) {
          const Json* tfnode = tf_child_obj(*sym, tf_str);
          if (tfnode && !tfnode->empty()) {
            // A symbol card may hold its settings under a strategy key or directly under the
            // timeframe; the strategy key is preferred.
            const Json* part = first_obj(*tfnode, {"pb", "pivot_breakout"});
            _deep_update(branch, part ? *part : *tfnode);
          }
        }
      }
    } catch (const std::exception&) {
      QB_LOG_DEBUG(logger, "[PB_BRANCH] Не удалось полностью применить optimal_params_map для tf={} symbol={}.",
                   tf_str, symbol.value_or("None"));
    }
  }
  // operator[] creates a missing key as null, and the test then turns it into an empty mapping, so
  // the code below can rely on both sections.
  for (const char* k : {"entry_logic", "retest"})
    if (!branch[k].is_object()) branch[k] = Json::object();
  Json& el = branch["entry_logic"];
  Json& rt = branch["retest"];
  // confirm_on_retest and retest.enabled are kept in step. If just one is present it fills in the
  // other; if they disagree, enabled wins: confirm true with enabled false ends as false for both.
  const bool has_confirm = el.contains("confirm_on_retest");
  const bool has_enabled = rt.contains("enabled");
  if (!has_enabled && has_confirm) {
    rt["enabled"] = cfg_truthy(el["confirm_on_retest"]);
  } else if (!has_confirm && has_enabled) {
    el["confirm_on_retest"] = cfg_truthy(rt["enabled"]);
  } else if (has_confirm && has_enabled && cfg_truthy(el["confirm_on_retest"]) != cfg_truthy(rt["enabled"])) {
    el["confirm_on_retest"] = cfg_truthy(rt["enabled"]);
  }
  return branch;
}

// Starts from a copy of filters_enabled and switches on the filters whose settings are present in
// the branch. It throws if signal_filters, or an entry it reads, is set to a true value that is
// not a mapping.
Json PivotBreakoutStrategy::_compose_effective_filters_for_runtime(const std::optional<std::string>&) const {
  const Json* fe = cfg_child_obj(*config, "filters_enabled");
  Json out = fe ? *fe : Json::object();
  const Json* branch = nullptr;
  if (_pb.is_object() && !_pb.empty()) branch = &_pb;
  else branch = cfg_find(*config, "strategies_config.pivot_breakout");
  const Json& b0 = branch && branch->is_object() ? *branch : empty_object();
  const Json* b = &b0;
  // If active_tf names a child mapping, that child supplies the settings; otherwise the node
  // itself does.
  if (const Json* a = cfg_child(b0, "active_tf"); a && a->is_string())
    if (const Json* n = cfg_child_obj(b0, a->get<std::string>())) b = n;

  const Json* sfp = cfg_child(*b, "signal_filters");
  if (sfp && cfg_truthy(*sfp) && !sfp->is_object()) throw std::runtime_error("signal_filters is not a mapping");
  const Json& sf = sfp && sfp->is_object() ? *sfp : empty_object();
  const Json* elp = cfg_child(*b, "entry_logic");
  const Json& el = elp && elp->is_object() ? *elp : empty_object();

  auto turn_on = [&](const char* sw, bool cond) {
    if (!cond) return;
    // An explicit false in filters_enabled beats any setting in the branch. A missing, null or
    // non-boolean switch is set to true when the condition holds.
    if (const Json* cur = cfg_child(out, sw); cur && cur->is_boolean() && !cur->get<bool>()) return;
    out[sw] = true;
  };
  // Either an enabled entry or a bare threshold is enough: adx_threshold_h1 = 25 with no
  // adx_filter switch turns the filter on.
  turn_on("adx_filter", entry_enabled(sf, "adx_h1") || has_value(*b, "adx_threshold_h1"));
  turn_on("adx_m5_filter", entry_enabled(sf, "adx_m5") || has_value(*b, "adx_threshold_m5"));
  turn_on("hourly_trend_filter", entry_enabled(sf, "hourly_trend_pct") || has_value(*b, "hourly_change_min_pct"));
  turn_on("daily_trend_filter", entry_enabled(sf, "daily_trend_pct") || has_value(*b, "daily_change_min_pct"));
  turn_on("multi_tf_trend", entry_enabled(sf, "h1_trend_ema"));
  turn_on("ml_signal_filter", entry_enabled(sf, "ml_gate") || entry_enabled(el, "ml_infer"));
  out.erase("epsilon");

  Json shown = Json::object();
  for (const char* k :
       {"adx_filter", "adx_m5_filter", "hourly_trend_filter", "daily_trend_filter", "multi_tf_trend", "ml_signal_filter"})
    if (out.contains(k)) shown[k] = out[k];
  QB_LOG_DEBUG(logger, "[FILTERS_EFF_COMPOSED] {}", shown.dump());
  return out;
}

// Asks the sources in order and stops at the first number: report metadata of the timeframe,
// filters_enabled, the strategy's gate, feature sets, ml_params, then 0.6. The AI override is
// applied last, and the result is also filed in _ml_thr_last_by_tf with its source.
std::pair<double, bool> PivotBreakoutStrategy::_effective_ml_threshold(const std::optional<std::string>& entry_tf_arg,
                                                                       const Json* cfg_arg,
                                                                       const std::optional<std::string>& symbol) {
  const Json& cfg = cfg_arg ? *cfg_arg : *config;
  const std::string tf =
      normalise_threshold_tf(entry_tf_arg.value_or(entry_tf.empty() ? std::string("1m") : entry_tf));

  std::optional<double> thr;
  bool use_cal = false;
  std::string src = "default";
  auto try_source = [&](auto&& fn) {
    // This guard is what gives earlier sources precedence. An exception clears thr, so a source
    // that failed partway does not block the next one.
    if (thr) return;
    try {
      fn();
    } catch (const std::exception&) {
      thr.reset();
    }
  };
  try_source([&] {
    const Json* node = cfg_find(cfg, "report_meta.ml_runtime.by_tf");
    const Json* by_tf = node ? cfg_child_obj(*node, tf) : nullptr;
    if (!by_tf) return;
    if (auto v = first_number(*by_tf, {"threshold_effective", "calibrated_threshold", "threshold", "prediction_threshold"})) {
      thr = v;
      use_cal = bool_setting(*by_tf, "use_calibrated", false);
      src = "report_meta";
    }
  });
  try_source([&] {
    const Json* fe = cfg_child_obj(cfg, "filters_enabled");
    if (!fe) return;
    if (auto v = number_at(*fe, "ml_threshold")) {
      thr = v;
      use_cal = false;
      src = "filters_enabled";
    }
  });
  // Calibrated value when the node says so, else the plain keys.
  auto calibrated_or = [&](const Json& node, std::initializer_list<const char*> plain, const char* name) {
    const bool flag = bool_setting(node, "use_calibrated", false);
    if (flag)
      if (auto v = number_at(node, "calibrated_threshold")) {
        thr = v;
        use_cal = true;
        src = std::string(name) + "_calibrated";
        return;
      }
    // Also reached when calibration is asked for but no calibrated value exists:
    // {"use_calibrated": true, "threshold": 0.7} gives 0.7 with the flag still true and the source
    // name without its suffix.
    if (auto v = first_number(node, plain)) {
      thr = v;
      use_cal = flag;
      src = name;
    }
  };
  try_source([&] {
    const Json* pb = cfg_find(cfg, "strategies_config.pivot_breakout");
    if (!pb || !pb->is_object()) return;
    const Json* preset = pb;
    if (const Json* a = cfg_child(*pb, "active_tf"); a && a->is_string())
      if (const Json* n = cfg_child_obj(*pb, a->get<std::string>())) preset = n;
    if (const Json* g = cfg_find(*preset, "signal_filters.ml_gate"); g && g->is_object())
      calibrated_or(*g, {"threshold"}, "signal_filters");
  });
  try_source([&] {
    const Json* fs = cfg_find(cfg, "ml_params.feature_sets.pivot_breakout");
    const Json* node = fs ? cfg_child_obj(*fs, tf) : nullptr;
    if (node) calibrated_or(*node, {"prediction_threshold", "threshold"}, "feature_sets");
  });
  try_source([&] {
    if (const Json* ml = cfg_child_obj(cfg, "ml_params")) calibrated_or(*ml, {"prediction_threshold", "threshold"}, "global_ml_params");
  });
  // A value that is not finite is replaced by the default, not by a later source.
  if (!thr || !std::isfinite(*thr)) {
    thr = 0.6;
    use_cal = false;
    src = "default";
  }
  double t = std::clamp(*thr, 0.0, 1.0);

  std::optional<std::string> sym = symbol;
  // Without a symbol argument the configuration may name one; if neither does, no AI override is
  // applied.
  if (!sym)
    for (const char* k : {"symbol", "symbol_name"})
      if (const Json* s = cfg_child(cfg, k); s && s->is_string() && !s->get<std::string>().empty()) {
        sym = s->get<std::string>();
        break;
      }
  if (sym) {
    const AiSymbolOverrides ov = _get_ai_overrides_for_symbol(*sym);
    if (ov.ml_gate_mode == "weaker") {
      // The shift is clamped to 0..1: 0.6 becomes 0.55 when weaker and 0.65 when stronger, while
      // 0.98 stops at 1.0.
      t = std::clamp(t - 0.05, 0.0, 1.0);
      src += "+ai_weaker";
    } else if (ov.ml_gate_mode == "stronger") {
      t = std::clamp(t + 0.05, 0.0, 1.0);
      src += "+ai_stronger";
    } else if (ov.ml_gate_mode == "absolute" && ov.ml_gate_thr && std::isfinite(*ov.ml_gate_thr)) {
      // An absolute override discards the resolved number. Without a finite thr this arm is not
      // taken and the resolved value stands.
      t = std::clamp(*ov.ml_gate_thr, 0.0, 1.0);
      src += "+ai_absolute";
    }
  }
  _ml_thr_last_by_tf[tf] = MlThresholdResolution{t, src, use_cal};
  QB_LOG_DEBUG(logger, "[ML_THR_RESOLVE] tf={} thr={:.4f} src={} use_calibrated={}", tf, t, src, text::py_bool(use_cal));
  return {t, use_cal};
}

// Caches the threshold from the report metadata in _ml_thr_runtime_by_tf. The timeframe is only
// lower-cased, so it must already have the spelling used in by_tf. Without a number, an earlier
// cached value is left in place.
void PivotBreakoutStrategy::_inject_ml_runtime_threshold_from_meta(const std::string& tf) {
  try {
    const std::string key = text::to_lower(tf);
    const Json* by_tf = cfg_find(*config, "report_meta.ml_runtime.by_tf");
    const Json* node = by_tf ? cfg_child_obj(*by_tf, key) : nullptr;
    std::optional<double> v;
    if (node)
      for (const char* k : {"threshold_effective", "threshold", "calibrated_threshold", "prediction_threshold"}) {
        const Json* c = cfg_child(*node, k);
        if (c && c->is_number()) {
          v = c->get<double>();
          break;
        }
      }
    if (!v) {
      QB_LOG_DEBUG(logger, "[ML][inject-live] no threshold in meta.by_tf[{}]", key);
      return;
    }
    const bool cal = bool_setting(*node, "use_calibrated", false);
    auto it = _ml_thr_runtime_by_tf.find(key);
    // Compared before the write, so that an info line appears only for a new or altered threshold
    // or flag, and repeats stay at debug level.
    const bool changed = it == _ml_thr_runtime_by_tf.end() || it->second.first != *v || it->second.second != cal;
    _ml_thr_runtime_by_tf[key] = {*v, cal};
    if (changed)
      QB_LOG_INFO(logger, "[ML][inject-live] runtime threshold cached {} := {:.2f} (use_calibrated={})", key, *v,
                  text::py_bool(cal));
    else
      QB_LOG_DEBUG(logger, "[ML][inject-live] runtime threshold unchanged for {}", key);
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(logger, "[ML][inject-live] failed\n{}", e.what());
  }
}

// Reads process_cfg(), not the strategy's own configuration, under the trimmed upper-case symbol.
// An exception returns a fresh default record, so callers do not see a half-filled one.
AiSymbolOverrides PivotBreakoutStrategy::_get_ai_overrides_for_symbol(const std::string& symbol) const {
  AiSymbolOverrides out;
  try {
    const Json* syms = cfg_find(process_cfg(), "ai_bt_overrides.symbols");
    const Json* e = syms ? cfg_child_obj(*syms, text::to_upper(text::trim(symbol))) : nullptr;
    if (!e) return out;
    if (const Json* g = cfg_child(*e, "group"); g && g->is_string()) {
      const std::string v = text::to_lower(text::trim(g->get<std::string>()));
      // Any other group name is ignored and the default stays.
      if (v == "caution" || v == "exclude") out.group = v;
    }
    if (auto m = number_at(*e, "risk_multiplier"); m && std::isfinite(*m)) out.risk_multiplier = *m;
    const Json* f = cfg_child_obj(*e, "filters");
    if (!f) return out;
    if (const Json* ml = cfg_child_obj(*f, "ml_gate")) {
      std::string mode;
      if (const Json* m = cfg_child(*ml, "mode"); m && m->is_string()) mode = text::to_lower(text::trim(m->get<std::string>()));
      // soft and strict are aliases of weaker and stronger. An unknown or missing mode becomes
      // inherit, for which _effective_ml_threshold makes no change.
      if (mode == "soft") mode = "weaker";
      else if (mode == "strict") mode = "stronger";
      else if (mode != "weaker" && mode != "stronger" && mode != "absolute") mode = "inherit";
      out.ml_gate_mode = mode;
      out.ml_gate_thr = number_at(*ml, "thr");
    }
    // A missing or null enabled keeps the default, so only an explicit value changes it.
    if (const Json* s = cfg_child_obj(*f, "smart_sl"))
      if (const Json* en = cfg_child(*s, "enabled"); en && !en->is_null()) out.smart_sl_enabled = cfg_truthy(*en);
    if (const Json* a = cfg_child_obj(*f, "adx")) {
      out.adx_h1_min = number_at(*a, "h1_min");
      out.adx_m5_min = number_at(*a, "m5_min");
    }
  } catch (const std::exception&) {
    return AiSymbolOverrides{};
  }
  return out;
}

// Writes the same key layout that _get_ai_overrides_for_symbol reads. Unset numbers appear as
// null, so the set of keys stays the same.
Json AiSymbolOverrides::to_json() const {
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json ml = {{"mode", ml_gate_mode}, {"thr", opt(ml_gate_thr)}};
  Json filters = {{"ml_gate", ml}, {"smart_sl", {{"enabled", smart_sl_enabled}}},
                  {"adx", {{"h1_min", opt(adx_h1_min)}, {"m5_min", opt(adx_m5_min)}}}};
  return Json{{"group", group}, {"risk_multiplier", risk_multiplier}, {"filters", filters}};
}

}  // namespace qb
