// The backtest report pages.
#include "backtest/engine/backtest_report.hpp"

#include "backtest/bt_effective_config.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/app_version.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace qb {

namespace bt_report_impl {

// Turns a JSON array of per-symbol backtest results and the run's config into report pages with
// bold tags, in English or Russian. generate_final_report drives it: it picks the language, builds
// the header, one block per result without an error, a summary and a footer, and has
// _bt_pack_pages join them into pages of limited length. The header step also normalises the
// timeframe, which the symbol blocks reuse. Values are read through small helpers that turn a
// missing or mistyped field into an empty object, a null pointer or a default, so an incomplete
// config still gives a report.
const Json& node(const Json& parent, const char* key) {
  if (!parent.is_object()) return empty_object();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty_object();
  return *it;
}

// A JSON null counts as absent here. The pointer refers into the parent, so it holds only while
// the parent lives and is not changed.
const Json* get(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  return &*it;
}

// Strings come back without quotes, null as empty text and booleans as True or False; arrays and
// objects fall through to their JSON dump.
std::string report_str_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return frame::format_number(v.get<double>());
  return v.dump();
}

// A value as stored; "N/A" when absent.
std::string stored(const Json& parent, const char* key, const char* absent = "N/A") {
  // A present but empty string is returned as it is, unlike in str(), which replaces it with the
  // default.
  const Json* v = get(parent, key);
  return v ? report_str_of(*v) : absent;
}

// Numeric strings are not parsed, so "5" gives no value. NaN and infinity count as absent too,
// which keeps them out of the sums and the printed text; booleans read as 1 or 0.
std::optional<double> num_opt(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

// A number; absent, zero or unreadable give `def`... only when `zero_is_default`.
double num(const Json& parent, const char* key, double def = 0.0, bool zero_is_default = false) {
  auto v = num_opt(get(parent, key));
  if (!v) return def;
  // Used for settings where a stored 0 should read as unset: with a default of 5.0, a risk amount
  // of 0 is shown as 5.00.
  if (zero_is_default && *v == 0.0) return def;
  return *v;
}

// The fraction is dropped, so 12.9 counts as 12, and an absent field counts as 0.
long long cnt(const Json& parent, const char* key) { return static_cast<long long>(num(parent, key)); }

// Numbers and booleans are turned into text first, and the default replaces both an absent value
// and an empty string. Calls are nested as defaults elsewhere to build a chain of fallbacks.
std::string str(const Json& parent, const char* key, const std::string& def = "") {
  const Json* v = get(parent, key);
  std::string s = v ? report_str_of(*v) : "";
  return s.empty() ? def : s;
}

std::string f2(double v) {
  char b[64];
  // The comparison also holds for negative zero, which would otherwise print with a minus sign.
  std::snprintf(b, sizeof b, "%.2f", v == 0.0 ? 0.0 : v);
  return b;
}
std::string fd(double v, int d) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", d, v == 0.0 ? 0.0 : v);
  return b;
}
// f2 already writes the minus of a negative number, so only the plus is added: 12.5 gives +12.50,
// -3 gives -3.00 and zero gives +0.00.
std::string signed2(double v) { return (v >= 0 || v == 0.0 ? "+" : "") + f2(v); }
// Up to six significant digits with no trailing zeros, so 2.5 stays 2.5 and 1.0 becomes 1.
std::string general(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

std::string H(std::string_view s) { return _bt_report_html(s); }

// Starts with a line break because _bt_pack_pages joins blocks with nothing in between.
const std::string kSep = "\n———\n";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Letters after the first of a word are lowered as well, so "RSI_filter" becomes "Rsi Filter".
std::string capitalize_words(std::string s) {
  bool start = true;
  for (char& c : s) {
    if (c == '_') c = ' ';
    if (c == ' ') {
      start = true;
    } else {
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return s;
}

std::string strategy_label(const Json& v, bool E) {
  std::string s = text::to_lower(text::trim(report_str_of(v)));
  // A null or blank strategy is shown as the pivot breakout one. Other names are capitalised in
  // English, while in Russian they stay in lower case with spaces for underscores.
  if (s.empty()) s = "pivot_breakout";
  if (s == "pivot_breakout") return "Pivot Breakout";
  if (E) return capitalize_words(s);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Translates the origin of a setting into a short label. Any kind other than "tf" uses the risk
// table, and a value missing from the table is returned trimmed but otherwise unchanged, so a new
// source shows up under its raw name.
std::string source_label(const std::string& kind, const std::string& value, bool E) {
  const std::string s = text::trim(value);
  if (s.empty()) return E ? "n/a" : "н/д";
  static const std::map<std::string, std::string> kTf = {
      {"temp_config.strategies_config.pivot_breakout.active_tf", "launcher: active_tf"},
      {"temp_config.strategies_config.pivot_breakout.entry_logic.timeframe", "launcher: entry timeframe"},
      {"config.strategies_config.pivot_breakout.active_tf", "config: active_tf"},
      {"config.strategies_config.pivot_breakout.entry_logic.timeframe", "config: entry timeframe"},
      {"fallback", "fallback"},
      {"config", "config"}};
  static const std::map<std::string, std::string> kRisk = {{"launcher_root", "launcher BT override"},
                                                          {"backtest_settings_override", "backtest settings override"},
                                                          {"live_base", "live base config"}};
  const auto& table = kind == "tf" ? kTf : kRisk;
  auto it = table.find(s);
  return it == table.end() ? s : it->second;
}

std::string intrabar_label(const std::string& v, bool E) {
  const std::string s = text::to_lower(text::trim(v));
  // A blank value is labelled as the OHLC path, the same default that header_block passes in. An
  // unknown model is shown by its own name in lower case.
  if (s.empty() || s == "ohlc_path") return E ? "OHLC path" : "маршрут OHLC";
  if (s == "conservative") return E ? "conservative" : "консервативная модель";
  return s;
}
std::string risk_basis_label(const std::string& v, bool E) {
  const std::string s = text::to_lower(text::trim(v));
  // Blank means the trigger stop basis, again matching the default given by header_block.
  if (s.empty() || s == "trigger_sl") return E ? "trigger SL" : "от trigger SL";
  if (s == "modeled_stop_fill") return E ? "modeled stop fill" : "от моделируемого стоп-исполнения";
  return s;
}
std::string stop_model_label(const std::string& v) {
  const std::string s = text::to_lower(text::trim(v));
  // These labels are the same in both languages, hence no language argument.
  if (s.empty() || s == "legacy_fixed") return "legacy fixed";
  if (s == "size_aware") return "size-aware";
  return s;
}
// Unlike the label helpers above, this one neither trims nor lowers its input; header_block does
// both before the call.
std::string equity_label(const std::string& s, bool E) {
  if (s.empty() || s == "off") return E ? "off" : "выкл.";
  if (s == "per_symbol") return E ? "per symbol" : "по каждой монете";
  if (s == "portfolio") return E ? "portfolio" : "общая по счёту";
  return s;
}

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// Byte offset of code point `cp`.
std::size_t cp_offset(std::string_view s, std::size_t cp) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The offset is where a character starts, so cutting there cannot split one: for "Итог" and
      // code point 2 it is byte 4. Text with fewer code points gives its full size.
      if (n == cp) return i;
      ++n;
    }
  }
  return s.size();
}

// Canonical filter keys that are on, in report order.
std::vector<std::string> filters_on(const Json& flags) {
  // Short flag names are mapped to the canonical ones, so adx_h1 and adx_filter share one entry.
  // When both are present, either being on is enough.
  static const std::map<std::string, std::string> kAlias = {{"adx_h1", "adx_filter"},
                                                           {"adx_m5", "adx_m5_filter"},
                                                           {"hourly_change", "hourly_trend_filter"},
                                                           {"daily_change", "daily_trend_filter"},
                                                           {"epsilon", "adaptive_epsilon"}};
  static const std::vector<std::string> kOrder = {"adaptive_epsilon", "multi_tf_trend", "adx_filter",
                                                  "adx_m5_filter", "hourly_trend_filter", "daily_trend_filter",
                                                  "h4_trend_filter", "ml_signal_filter"};
  std::set<std::string> on;
  if (flags.is_object())
    for (auto it = flags.begin(); it != flags.end(); ++it) {
      auto a = kAlias.find(it.key());
      const std::string key = a == kAlias.end() ? it.key() : a->second;
      if (py_truthy(it.value())) on.insert(key);
    }
  std::vector<std::string> out;
  // erase returns 1 for a key that was in the set, so known filters are taken out in report order
  // and only unknown ones remain for the alphabetical tail.
  for (const auto& k : kOrder)
    if (on.erase(k)) out.push_back(k);
  out.insert(out.end(), on.begin(), on.end());  // std::set: alphabetical
  return out;
}

// Last resort when the config names no stop timeframe: a short trading timeframe maps to a longer
// one, such as 5m to 15m, and others such as 1h are kept.
std::string tf_default_stop(const std::string& tf) {
  if (tf == "1m") return "5m";
  if (tf == "3m" || tf == "5m") return "15m";
  if (tf == "15m") return "1h";
  return tf;
}

std::string unit_first(std::string s) {
  s = text::to_lower(text::trim(s));
  if (s.empty()) return "N/A";
  // Moves the unit to the front, so "15m" becomes "m15". Only minutes and hours are handled; "1d"
  // and an already turned "m15" pass through.
  if (s.size() >= 2 && std::isdigit(static_cast<unsigned char>(s.front())) && (s.back() == 'm' || s.back() == 'h'))
    return std::string(1, s.back()) + s.substr(0, s.size() - 1);
  return s;
}

// The timeframe travels with the text because generate_final_report hands it on to each symbol
// block, which keeps the header and the blocks on the same value.
struct Header {
  std::string tf;  // normalised
  std::string block;
};

// First resolves each setting by trying its possible places in a fixed order, then writes the
// lines. The context of the run comes before the plain config where both are consulted, so the
// header shows what was in effect. The order of the pushes into L is the order on the page.
Header header_block(const Json& cfg, const Json& ctx, const Json& meta, bool E, const std::string& lang,
                    const std::string& start, const std::string& end) {
  Header h;
  // node gives an empty object when a level is missing, so the chained lookups need no checks and
  // end in their defaults.
  const Json& pb = node(node(cfg, "strategies_config"), "pivot_breakout");
  // Stays in place when none of the four fields has text; it then normalises to "n/a" and is shown
  // as "N/A".
  Json tf_raw = "N/A";
  // The context's timeframe wins over the strategy's own settings, and an empty string is passed
  // over like a missing field.
  for (const Json* v : {get(ctx, "active_tf"), get(pb, "active_tf"), get(node(pb, "entry_logic"), "timeframe"),
                        get(pb, "timeframe")})
    if (v && !report_str_of(*v).empty()) {
      tf_raw = *v;
      break;
    }
  // Normalised before use because this value is also the key into the per-timeframe maps below:
  // "M15" and "15m" must both find the entry "15m".
  h.tf = _bt_norm_tf(tf_raw);
  const std::string TF = text::to_upper(h.tf);

  // Risk and take-profit.
  const Json& rm = node(cfg, "risk_management");
  // Any mode other than "amount" is shown as a percentage. The stored risk_percent is a fraction,
  // so 0.01 is printed as 1.00%.
  const std::string risk_mode = text::to_lower(str(rm, "risk_mode", "amount"));
  const std::string risk = risk_mode == "amount"
                               ? std::string(E ? "Fixed: $" : "Фикс: $") + f2(num(rm, "risk_amount", 5.0, true))
                               : std::string(E ? "Percent: " : "Проц: ") +
                                     f2(num(rm, "risk_percent", 0.01, true) * 100.0) + "%";
  const Json& tp = node(cfg, "tp_management");
  const std::string mode = text::to_upper(text::trim(str(tp, "mode", "RR")));
  const std::string ratio = f2(num(tp, "tp_rr_ratio", 2.0, true));
  // These starting values remain for a mode that has no branch below: it appears under its own
  // name with the RR ratio as its detail.
  std::string tag = mode, tp_text = "RR=" + ratio;
  if (mode == "RR" || mode == "RR_RATIO") {
    tag = "RR";
  } else if (mode == "HYB") {
    // The padding is printed as stored, with four decimals, because a small fraction such as
    // 0.0015 would vanish with two.
    tp_text = "RR=" + ratio + ", pad=" + fd(num(node(tp, "hybrid"), "level_padding_pct", 0.0), 4);
  } else if (mode == "ATRX") {
    const Json& ab = node(tp, "atr_band");
    tp_text = "tf=" + str(ab, "tf", "m15") + ", k=" + f2(num(ab, "k", 2.5, true));
    // The pointer test must come first, since the flag may be absent.
    if (const Json* u = get(node(ab, "trend_adjust"), "use_adx"); u && py_truthy(*u)) tp_text += ", ADX";
  } else if (mode == "MLT") {
    const Json& mt = node(tp, "ml_target");
    // Both bounds treat a stored 0 as unset, so an empty ml_target node shows minRR=1.20..3.00.
    tp_text = "minRR=" + f2(num(mt, "min_rr", 1.2, true)) + ".." + f2(num(mt, "max_rr", 3.0, true));
  }

  // Smart stop.
  const Json& ss = node(node(cfg, "advanced_settings"), "smart_stop_loss");
  std::string stop_tf;
  // The most specific setting is tried first: the map entry for the trading timeframe, then
  // stop_tf, then atr_timeframe, then a derived default. With 5m and none of them set, the derived
  // value is 15m, shown as T=m15.
  if (const Json* m = get(ss, "stop_tf_map"); m && m->is_object()) stop_tf = str(*m, h.tf.c_str());
  if (stop_tf.empty()) stop_tf = str(ss, "stop_tf");
  if (stop_tf.empty()) stop_tf = str(ss, "atr_timeframe");
  if (stop_tf.empty()) stop_tf = tf_default_stop(h.tf);
  const std::string smart = std::string(E ? "Smart SL: T=" : "УмныйSL: T=") + unit_first(stop_tf) +
                            ", L=" + stored(ss, "lookback_period") + ", M=" + stored(ss, "atr_offset_multiplier");

  // Position management.
  const Json& pm = node(cfg, "position_management");
  // Each feature adds its part only when its switch is present and truthy. With no parts the line
  // says that position management is off.
  std::vector<std::string> parts;
  if (const Json* v = get(pm, "break_even_enabled"); v && py_truthy(*v))
    parts.push_back(std::string(E ? "BE @ " : "Б/У @ ") + general(num(pm, "break_even_activation_rr", 1.0, true)) + "R");
  if (const Json* v = get(pm, "trailing_stop_enabled"); v && py_truthy(*v))
    parts.push_back(std::string(E ? "Trailing " : "Трейлинг ") +
                    general(num(pm, "trailing_stop_distance_atr", 2.5, true)) + "xATR");
  // Minutes are cut to a whole number, and a stored 0 shows the default of 240.
  if (const Json* v = get(pm, "time_exit_enabled"); v && py_truthy(*v))
    parts.push_back(std::string(E ? "Time exit " : "Тайм-выход ") +
                    std::to_string(static_cast<long long>(num(pm, "time_exit_minutes", 240, true))) +
                    (E ? " min" : " мин"));
  const std::string pm_line = std::string(E ? "Position management: " : "Управление позицией: ") +
                              (parts.empty() ? std::string(E ? "off." : "выкл.") : join(parts, ", "));

  // Filters.
  const Json* flags = nullptr;
  // The first object found is used whole, with no merging. An empty object also counts, so empty
  // effective filters mean that none are on and the later sources are not consulted.
  for (const Json* v : {get(ctx, "effective_filters"), get(meta, "filters_enabled"), get(cfg, "filters_enabled")})
    if (v && v->is_object()) {
      flags = v;
      break;
    }
  const auto on = filters_on(flags ? *flags : empty_object());
  std::vector<std::string> labels;
  for (const auto& k : on) labels.push_back(_bt_filter_label(k, lang));
  const std::string filters = labels.empty() ? std::string(E ? "Off" : "Выключены") : join(labels, ", ");
  // Tested on the canonical keys rather than the labels, which change with the language.
  const bool ml_on = std::find(on.begin(), on.end(), "ml_signal_filter") != on.end();

  // ML threshold.
  const Json& ml = node(cfg, "ml_params");
  const Json& rt_tf = node(node(node(meta, "ml_runtime"), "by_tf"), h.tf.c_str());
  // The run's effective threshold wins over the runtime value for this timeframe, and that over
  // the configured one. A stored 0 is a real threshold here and does not fall through.
  std::optional<double> thr = num_opt(get(ctx, "effective_ml_threshold"));
  if (!thr) thr = num_opt(get(rt_tf, "threshold_effective"));
  if (!thr) thr = num_opt(get(ml, "prediction_threshold"));
  const std::string thr_src = str(ctx, "effective_ml_threshold_source", "default");
  bool calibrated = false;
  if (const Json* v = get(ctx, "effective_use_calibrated")) calibrated = py_truthy(*v);
  // Either source can set the mark: a false in the context does not outweigh a true in the runtime
  // data for the timeframe.
  if (!calibrated)
    if (const Json* v = get(rt_tf, "use_calibrated")) calibrated = py_truthy(*v);
  const std::string thr_text = thr ? f2(*thr) + (calibrated ? " (cal.)" : "") : "N/A";

  // Settings for this timeframe are preferred, and each missing one falls back by itself to the
  // general value in ml_params. The weeks may therefore come from one place and the features from
  // the other.
  const Json& fs_tf = node(node(node(ml, "feature_sets"), "pivot_breakout"), h.tf.c_str());
  std::string weeks = "N/A";
  if (const Json* v = get(fs_tf, "training_data_weeks")) weeks = report_str_of(*v);
  else if (const Json* v2 = get(ml, "training_data_weeks")) weeks = report_str_of(*v2);
  const Json* feats = get(fs_tf, "features");
  if (!feats) feats = get(ml, "features");
  const Json* fflags = get(fs_tf, "feature_flags");
  if (!fflags) fflags = get(ml, "feature_flags");
  std::vector<std::string> enabled;
  if (feats && feats->is_array())
    for (const auto& f : *feats) {
      const std::string name = report_str_of(f);
      // A feature without a flag counts as enabled; only a falsy flag drops it. The contains check
      // has to precede the lookup, because operator[] on a const object must not be given a
      // missing key.
      if (fflags && fflags->is_object() && fflags->contains(name) && !py_truthy((*fflags)[name])) continue;
      enabled.push_back(name);
    }
  std::vector<std::string> top;
  // Takes the first five in the order of the list. The passport line still gives the full count
  // through enabled.size().
  for (std::size_t i = 0; i < enabled.size() && i < 5; ++i) top.push_back("`" + enabled[i] + "`");
  const std::string top5 = top.empty() ? "—" : join(top, ", ");

  const Json* gates = get(ml, "training_quality_gates");
  // Gates inside ml_params win, and those at the top level of the config are used only when the
  // former are missing or not an object.
  if (!gates || !gates->is_object()) gates = get(cfg, "training_quality_gates");
  std::vector<std::string> gparts;
  if (gates && gates->is_object()) {
    // A copy, since the values for the timeframe are laid over it key by key. With defaults of 2
    // touches and quality 0.5, and 0.7 as quality for this timeframe, the line shows T≥2 and
    // Q≥0.70.
    Json g = node(*gates, "default");
    for (const auto& [k, v] : node(*gates, h.tf.c_str()).items()) g[k] = v;
    if (auto t = num_opt(get(g, "level_min_touches")))
      gparts.push_back("T≥" + std::to_string(static_cast<long long>(*t)));
    if (auto q = num_opt(get(g, "level_min_quality_score"))) gparts.push_back("Q≥" + f2(*q));
  }
  std::string ml_line = std::string(E ? "ML settings: Training=" : "Настройки ML: Обучение=") + weeks +
                        (E ? " wk., Threshold=" : " нед., Порог=") + thr_text + " (src=" + thr_src + ")";
  // With neither gate set the line ends after the threshold source.
  if (!gparts.empty()) ml_line += std::string(E ? ", Level gating: " : ", Отбор уровней: ") + join(gparts, ", ");
  const std::string passport = std::string(E ? "ML passport: " : "ML-паспорт: ") +
                               (ml_on ? (E ? "on." : "вкл.") : (E ? "off." : "выкл.")) +
                               (E ? "; feats: " : "; фич: ") + std::to_string(enabled.size()) +
                               (E ? "; top-5: " : "; топ-5: ") + top5;

  // Execution.
  std::string exec = text::to_lower(text::trim(str(ctx, "execution_mode", str(node(cfg, "backtest_settings"), "execution_mode", "independent"))));
  // An unknown mode is treated as independent, the same outcome that the comparison in
  // generate_final_report gives for the summary.
  if (exec != "portfolio_overlay_fixed") exec = "independent";
  // The inner call supplies the default of the outer one: context first, then backtest_settings,
  // then "off". Trimming and lowering here is what equity_label relies on.
  const std::string equity = text::to_lower(text::trim(
      str(ctx, "equity_output_mode", str(node(cfg, "backtest_settings"), "equity_output_mode", "off"))));
  const std::string retest = describe_bt_retest_state(_bt_effective_retest_report_node(ctx), lang);
  // When the flags are absent, symbol cards count as applied and the launcher overrides as fully
  // applied, while the hash match and the busy gate count as false.
  bool cards = true;
  if (const Json* v = get(meta, "apply_symbol_cards")) cards = py_truthy(*v);
  bool match = false;
  if (const Json* v = get(ctx, "training_runtime_hash_match")) match = py_truthy(*v);
  const std::string risk_src = str(ctx, "bt_risk_source", "live_base");
  // Without a source of its own, quantity sizing is reported with the same source as the risk.
  const std::string qty_src = str(ctx, "risk_source_used_for_qty", risk_src);
  bool busy = false;
  if (const Json* v = get(ctx, "mirror_live_symbol_busy_gate")) busy = py_truthy(*v);
  bool applied = true;
  if (const Json* v = get(ctx, "expert_launcher_overrides_fully_applied")) applied = py_truthy(*v);

  std::vector<std::string> L;
  // The lines contain bold tags, so the dates are escaped before they go between them; a raw angle
  // bracket would be read as markup.
  L.push_back(std::string(E ? "<b>— 📊 Backtest Results (" : "<b>— 📊 Итоги Бэктеста (") + H(start) + " — " + H(end) +
              ") —</b>");
  // A stored capital of 0 is shown as 1000, while the leverage is printed as stored, or N/A when
  // absent.
  L.push_back(std::string(E ? "Capital: <b>$" : "Капитал: <b>$") +
              text::thousands(num(cfg, "backtest_initial_capital", 1000.0, true), 2) +
              (E ? "</b> | Leverage: <b>" : "</b> | Плечо: <b>") + H(stored(cfg, "leverage")) +
              (E ? "x</b> | TF: <b>" : "x</b> | ТФ: <b>") + H(TF) + "</b>");
  L.push_back(std::string(E ? "Risk: <b>" : "Риск: <b>") + H(risk) + "</b> | TP: <b>" + H(tag) + "</b> (" + H(tp_text) +
              ")");
  L.push_back(std::string(E ? "Advanced filters: <b>" : "Продв. фильтры: <b>") + H(smart) + "</b>");
  L.push_back(H(pm_line));
  L.push_back(E ? "Limits: global=" + stored(cfg, "max_open_orders_global") + ", per symbol=" +
                      stored(cfg, "max_orders_per_coin")
                : "Лимиты: глоб.= " + stored(cfg, "max_open_orders_global") + ", на монету= " +
                      stored(cfg, "max_orders_per_coin"));
  L.push_back(std::string(E ? "Symbol cards: " : "Карты монет: ") +
              (cards ? (E ? "apply" : "применять") : (E ? "ignore" : "не применять")));
  L.push_back(std::string(E ? "Level retest: <b>" : "Ретест уровня: <b>") + H(retest) + "</b>");
  L.push_back(std::string(E ? "Classic filters: <b>" : "Классич. фильтры: <b>") + H(filters) + "</b>");
  L.push_back(H(ml_line));
  L.push_back(H(passport));
  // value() throws on anything but an object; ctx comes from node(), so it is one even when the
  // context is missing.
  L.push_back(std::string(E ? "BT profile: <b>" : "BT-профиль: <b>") + strategy_label(ctx.value("active_strategy", Json()), E) +
              (E ? "</b> | TF source: <b>" : "</b> | Источник ТФ: <b>") +
              source_label("tf", str(ctx, "active_tf_source", "config"), E) + "</b> | Train/runtime: <b>" +
              (match ? (E ? "match" : "совпадает") : (E ? "mismatch" : "расходится")) + "</b>");
  L.push_back(std::string(E ? "BT risk: source=<b>" : "BT-риск: источник=<b>") + source_label("risk", risk_src, E) +
              (E ? "</b> | Qty sizing: <b>" : "</b> | Расчёт объёма: <b>") + source_label("risk", qty_src, E) + "</b>");
  // The slippage is stored as a fraction and shown as a percentage, so 0.0005 reads 0.05%. The
  // multiplier shows 1.00 when it is absent or 0.
  L.push_back(std::string(E ? "BT execution: intrabar=<b>" : "BT-исполнение: intrabar=<b>") +
              intrabar_label(str(ctx, "intrabar_fill_model", "ohlc_path"), E) + "</b> | busy gate=<b>" +
              (busy ? (E ? "on" : "вкл.") : (E ? "off" : "выкл.")) +
              (E ? "</b> | risk basis=<b>" : "</b> | база риска=<b>") +
              risk_basis_label(str(ctx, "risk_sizing_basis", "trigger_sl"), E) + "</b> | stop fill=<b>" +
              stop_model_label(str(ctx, "stop_fill_model_mode", "legacy_fixed")) +
              (E ? "</b> | stop slip=<b>" : "</b> | стоп-проскальзывание=<b>") +
              f2(num(ctx, "stop_slippage_pct") * 100.0) + (E ? "%</b> | slippage x<b>" : "%</b> | множитель x<b>") +
              f2(num(ctx, "backtest_slippage_multiplier", 1.0, true)) + "</b>");
  // The snapshot line appears only when a file name was recorded.
  if (const std::string snap = str(ctx, "effective_config_snapshot_file"); !snap.empty())
    L.push_back(std::string(E ? "BT snapshot: " : "BT-снимок: ") + snap);
  const std::string mode_label = exec == "portfolio_overlay_fixed"
                                     ? (E ? "Portfolio overlay (shared account, fixed-risk)"
                                          : "Портфельный overlay (общий счёт, fixed-risk)")
                                     : (E ? "Independent by symbol" : "Независимый по монетам");
  L.push_back(std::string(E ? "Execution mode: <b>" : "Режим БТ: <b>") + mode_label +
              (E ? "</b> | Equity output: <b>" : "</b> | Экви: <b>") + equity_label(equity, E) + "</b>");
  L.push_back("AI Trade Guard BT: <b>" + str(ctx, "ai_trade_guard_bt_mode", "off") + "</b>; Expert overrides: <b>" +
              (applied ? (E ? "fully applied" : "полностью применены") : (E ? "partially applied" : "частично применены")) +
              "</b>");
  h.block = join(L, "\n");
  return h;
}

// Builds a bold headline with the totals and then the detail lines. Parameters are read from the
// result itself, with the header's timeframe as fallback for the entry. The shared retest node is
// only read, and lines for optional data are left out when there is nothing to show.
std::string symbol_block(const Json& r, const Json& cfg, const Json& retest_node, const std::string& tf, bool E,
                         const std::string& lang, const Json& requested) {
  const std::string TF = text::to_upper(tf);
  const double pnl = num(r, "total_pnl_usd");
  // Exactly zero profit gets the neutral mark, which is also what a result without the field
  // shows.
  const char* mark = pnl > 0 ? "🟢" : (pnl < 0 ? "🔴" : "⚪");
  std::string head = kSep + "<b>" + H(str(r, "symbol", "N/A")) + " [" + TF + "] — " + (E ? "TOTAL: " : "ИТОГ: ") +
                     signed2(pnl) + " USD (" + signed2(num(r, "total_pnl_pct")) + "%) | PF " +
                     f2(num(r, "profit_factor")) + " | Win " + f2(num(r, "win_rate_pct")) + "% | DD " +
                     f2(num(r, "max_drawdown_pct")) + "% " + mark + "</b>";
  std::vector<std::string> L;
  const Json& params = node(r, "parameters");
  const Json& lf = node(params, "level_finding");
  const Json& el = node(params, "entry_logic");
  // Looks at entry_tf, then at the timeframe of the entry logic, then takes the header's. The
  // level timeframe has no such last source and ends in N/A.
  std::string entry_tf = str(params, "entry_tf", str(el, "timeframe", tf));
  std::string level_tf = str(params, "level_tf", str(lf, "timeframe", "N/A"));
  std::optional<double> q = num_opt(get(lf, "level_min_quality_score"));
  // The second key is consulted only when the first holds no number. With neither, the Q part is
  // left out rather than shown as zero.
  if (!q) q = num_opt(get(lf, "quality_threshold"));
  std::string lvl = "Lvl(T:" + stored(lf, "min_touches") + ", D:" + stored(lf, "min_bar_distance") +
                    (q ? ", Q:" + f2(*q) : std::string()) + ")";
  const Json* eps = get(el, "breakout_epsilon_pct");
  if (!eps) eps = get(el, "epsilon_pct");
  // Epsilon is printed as stored, without scaling or rounding to two decimals, so a small value
  // stays readable.
  const std::string p = "TF(entry=" + entry_tf + ", lvl=" + level_tf + ") | " + lvl + " | Entry(C:" +
                        stored(el, "retest_confirmation_bars") + ", eps=" + (eps ? report_str_of(*eps) : "N/A") + ")";
  L.push_back(std::string(E ? "• Parameters: " : "• Параметры: ") + H(p));

  // Works on a copy because the overrides below belong to this symbol alone; the caller passes the
  // same node for the next one.
  Json rn = retest_node.is_object() ? retest_node : Json::object();
  for (const char* k : {"entry_logic", "retest"}) {
    const Json& over = node(params, k);
    // Skipping an empty override keeps the shared section as it is and avoids adding an empty one.
    if (over.empty()) continue;
    Json base = rn.contains(k) && rn[k].is_object() ? rn[k] : Json::object();
    // Merged key by key, so a symbol that sets only "enabled" keeps the other shared retest
    // settings. Replacing the whole section would lose them.
    for (const auto& [kk, vv] : over.items()) base[kk] = vv;
    rn[k] = base;
  }
  L.push_back(std::string(E ? "• Level retest: " : "• Ретест уровня: ") + describe_bt_retest_state(rn, lang));

  const long long n = cnt(r, "total_trades");
  std::string note;
  // Below 15 trades the stronger warning is given, from 15 to 39 the milder one, and from 40 on
  // none.
  if (n < 15) note = E ? " ⚠ low sample" : " ⚠ мало статистики";
  else if (n < 40) note = E ? " ⚠ small sample" : " ⚠ выборка небольшая";
  L.push_back(std::string(E ? "• Trades: " : "• Сделок: ") + std::to_string(n) + (E ? " | Win rate: " : " | Винрейт: ") +
              f2(num(r, "win_rate_pct")) + "% (" + std::to_string(cnt(r, "winning_trades")) + " W / " +
              std::to_string(cnt(r, "losing_trades")) + " L)" + note);
  const char* tr = E ? " tr, PnL: " : " сд, PnL: ";
  L.push_back("• Long: " + std::to_string(cnt(r, "long_trades_count")) + tr + f2(num(r, "long_trades_pnl_usd")) +
              " USD | Short: " + std::to_string(cnt(r, "short_trades_count")) + tr +
              f2(num(r, "short_trades_pnl_usd")) + " USD");
  // Only these two reasons are printed, so their sum can be less than the number of trades.
  const Json& ex = node(r, "exit_reasons_count");
  L.push_back(std::string(E ? "• Exits: TP=" : "• Выходы: TP=") + std::to_string(cnt(ex, "Take-Profit")) +
              ", SL=" + std::to_string(cnt(ex, "Stop-Loss")));
  const Json& tpd = node(r, "tp_mode_dist");
  L.push_back(std::string(E ? "• TP modes: RR=" : "• TP-режимы: RR=") + std::to_string(cnt(tpd, "RR")) +
              ", HYB=" + std::to_string(cnt(tpd, "HYB")) + ", ATRX=" + std::to_string(cnt(tpd, "ATRX")) +
              ", MLT=" + std::to_string(cnt(tpd, "MLT")));
  // Falls back to the total when the field is absent. The test is for presence, not value, so a
  // stored realized profit of 0 is kept.
  const double realized = get(r, "realized_pnl_usd") ? num(r, "realized_pnl_usd") : pnl;
  L.push_back("• PnL split: realized=" + signed2(realized) + " USD | unrealized=" +
              signed2(num(r, "unrealized_pnl_usd_end")) + " USD | equity_end=" + f2(num(r, "equity_end_usd")) +
              " USD");
  L.push_back("• End of test: " + H(str(r, "end_of_test_position_handling", "mark_to_market")) +
              " | open positions left: " + std::to_string(cnt(r, "open_positions_end")));
  // num_opt also accepts booleans, so the second test keeps a stored true from being printed as a
  // coefficient of 1.00.
  if (auto c = num_opt(get(r, "equity_recent_coeff")); c && get(r, "equity_recent_coeff")->is_number()) {
    std::string line = std::string(E ? "• Equity coefficient (optima): " : "• Экви-коэф (оптима): ") + f2(*c);
    const std::string zone = text::to_upper(str(r, "equity_recent_zone"));
    if (!zone.empty()) line += std::string(E ? " | Zone: " : " | Зона: ") + zone;
    L.push_back(line);
  }
  const Json& qf = node(params, "quality_filters");
  // The first name that holds a number wins, even with 0; the second is tried only when the first
  // gives nothing. With neither, the result is 0, which the tests below read as "no limit set".
  auto first_num = [&](const char* a, const char* b) {
    auto v = num_opt(get(qf, a));
    if (!v) v = num_opt(get(qf, b));
    return v.value_or(0.0);
  };
  std::vector<std::string> bq;
  if (double v = first_num("atr_floor_abs", "atr_floor_abs_usd"); v > 0) bq.push_back("ATR ≥ " + general(v));
  // Stored as a fraction of the price: 0.002 is shown as 0.20%.
  if (double v = first_num("atr_floor_pct", "atr_floor_pct_of_price"); v > 0)
    bq.push_back("ATR ≥ " + f2(v * 100.0) + (E ? "% of price" : "% от цены"));
  if (double v = num(qf, "min_rvol_m5"); v > 0) bq.push_back("rVol M5 ≥ " + general(v));
  if (double v = num(qf, "min_rvol_h1"); v > 0) bq.push_back("rVol H1 ≥ " + general(v));
  if (!bq.empty()) L.push_back(std::string(E ? "• Bar quality: " : "• Качество бара: ") + H(join(bq, ", ")));
  if (const Json& mlt = node(r, "mlt_used_dist"); !mlt.empty()) {
    std::vector<std::string> items;
    // Both key and value come from the result data, so both are escaped.
    for (const auto& [k, v] : mlt.items()) items.push_back(H(k) + "=" + H(report_str_of(v)));
    L.push_back("• MLT used: " + join(items, ", "));
  }
  // The percentage is taken from the result rather than worked out from the two counts beside it.
  L.push_back(std::string(E ? "• Rejected: ML: " : "• Отбраковано: ML: ") + std::to_string(cnt(r, "ml_rejected_count")) +
              (E ? " of " : " из ") + std::to_string(cnt(r, "ml_total_signals")) + " (" +
              fd(num(r, "ml_rejected_pct"), 1) + (E ? "%) | Classic: " : "%) | Классика: ") +
              std::to_string(cnt(r, "rejected_by_classic_filters")));
  // value() needs an object, which holds because generate_final_report passes on only results that
  // are objects. A missing field becomes a JSON null for the helper.
  for (auto& l : _bt_runtime_diag_lines(r.value("runtime_diagnostics", Json()), lang)) L.push_back(std::move(l));
  // The quality note is optional, and no line is added when the helper returns none.
  if (auto note_q = _bt_load_train_quality_note(str(r, "symbol"), tf, cfg, lang)) L.push_back(H(*note_q));
  // The requested window is passed by address and stays owned by the caller, which keeps it alive
  // over all the symbol blocks.
  for (auto& l : _bt_ml_diag_lines(r.value("ml_model_diag", Json()), lang, &requested)) L.push_back(std::move(l));
  return head + "\n" + join(L, "\n");
}

// Chooses between two summaries. The overlay one prints figures already worked out for a shared
// account, while the plain one adds up or takes the maximum over the symbols given, so results
// left out by the caller do not count in it.
std::string summary_block(const std::vector<const Json*>& rs, const Json& meta, bool overlay_mode, bool E,
                          const std::string& lang) {
  long long trades = 0, open = 0, conc = 0;
  double pnl = 0, realized = 0, unreal = 0, peak = 0, life = 0;
  for (const Json* r : rs) {
    trades += cnt(*r, "total_trades");
    const double p = num(*r, "total_pnl_usd");
    pnl += p;
    // Same fallback as in symbol_block, so this total agrees with the realized values shown per
    // symbol.
    realized += get(*r, "realized_pnl_usd") ? num(*r, "realized_pnl_usd") : p;
    unreal += num(*r, "unrealized_pnl_usd_end");
    open += cnt(*r, "open_positions_end");
    // Margin, concurrent positions and trade lifetime are maxima over the symbols, not sums: peaks
    // of 300 and 500 give 500.
    peak = std::max(peak, num(*r, "peak_margin_usage_usd"));
    conc = std::max(conc, cnt(*r, "max_concurrent_positions"));
    life = std::max(life, num(*r, "max_trade_duration_minutes"));
  }
  std::vector<std::string> L;
  const Json& ov = node(meta, "portfolio_overlay");
  // The mode alone is not enough: without overlay data the plain summary is shown instead of a
  // list of zeros.
  if (overlay_mode && !ov.empty()) {
    const Json& ind = node(meta, "independent_summary");
    // Prefers the stored independent total and otherwise uses the sum just computed. It is printed
    // only as a reference beside the portfolio's own profit.
    const double s = get(ind, "total_pnl_usd") ? num(ind, "total_pnl_usd") : pnl;
    if (E) {
      L = {"<b>— 📈 Portfolio Overlay Summary —</b>",
           "Trades accepted into shared account: " + std::to_string(cnt(ov, "total_trades")),
           "Portfolio peak margin: $" + f2(num(ov, "portfolio_peak_margin_usd")) + " USD",
           "Portfolio max concurrent positions: " + std::to_string(cnt(ov, "portfolio_max_concurrent_positions")),
           "Portfolio max DD (realized): " + f2(num(ov, "max_drawdown_pct_realized")) + "%",
           "<b>Portfolio PnL: " + signed2(num(ov, "total_pnl_usd")) + " USD</b>",
           "Portfolio equity end: " + f2(num(ov, "equity_end_usd")) + " USD",
           "Reference independent-symbol sum: " + signed2(s) + " USD",
           "Mode note: overlay built from independent symbol trade maps with fixed-risk settings"};
    } else {
      L = {"<b>— 📈 Портфельный overlay —</b>",
           "Сделок принято в общий счёт: " + std::to_string(cnt(ov, "total_trades")),
           "Пиковая маржа портфеля: $" + f2(num(ov, "portfolio_peak_margin_usd")) + " USD",
           "Макс. одновременных позиций портфеля: " + std::to_string(cnt(ov, "portfolio_max_concurrent_positions")),
           "Макс. просадка портфеля (realized): " + f2(num(ov, "max_drawdown_pct_realized")) + "%",
           "<b>PnL портфеля: " + signed2(num(ov, "total_pnl_usd")) + " USD</b>",
           "Итоговая equity портфеля: " + f2(num(ov, "equity_end_usd")) + " USD",
           "Справочно: сумма независимых БТ: " + signed2(s) + " USD",
           "Примечание: overlay построен поверх карт сделок независимых БТ при fixed-risk настройках"};
    }
  } else {
    // With no results the totals are all zero and the lifetime reads 0.0, so the block is still
    // complete.
    L = {E ? "<b>— 📈 Overall Summary —</b>" : "<b>— 📈 Общий итог —</b>",
         std::string(E ? "Total trades: " : "Всего сделок: ") + std::to_string(trades),
         std::string(E ? "Max peak margin per symbol: $" : "Макс. пиковая маржа по монете: $") + f2(peak) + " USD",
         std::string(E ? "Max concurrent orders: " : "Макс. одновременных ордеров: ") + std::to_string(conc),
         std::string(E ? "Max trade lifetime: " : "Макс. время жизни сделки: ") + H(_bt_fmt_duration(life, lang)),
         std::string(E ? "<b>Total PnL: " : "<b>Общий PnL: ") + signed2(pnl) + " USD</b>",
         "Realized PnL: " + signed2(realized) + " USD",
         "Unrealized PnL at end: " + signed2(unreal) + " USD",
         "Open positions at end: " + std::to_string(open),
         E ? "Mode note: sum of independent symbol backtests, not a shared-capital portfolio result"
           : "Примечание: сумма независимых symbol backtests, а не результат одного общего счёта"};
  }
  return kSep + join(L, "\n");
}

}  // namespace bt_report_impl
using namespace bt_report_impl;

std::string _bt_report_lang(const Json& config) {
  const Json* v = get(node(config, "ui"), "language");
  // Only a string that reads "en" after trimming and lowering selects English. A missing, mistyped
  // or different value gives Russian, so later code can compare with "en" alone.
  if (v && v->is_string() && text::to_lower(text::trim(v->get<std::string>())) == "en") return "en";
  return "ru";
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// is already escaped would be changed a second time, hence a value should pass through here once.
// Quotes are left alone, so the result suits text between tags, not attribute values.
std::string _bt_report_html(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Fills pages greedily in the given order, measuring in code points rather than bytes because
// Russian letters take two bytes each. With a limit of 10, blocks of 4, 5 and 3 become pages of 9
// and 3.
std::vector<std::string> _bt_pack_pages(const std::vector<std::string>& blocks, std::size_t limit) {
  std::vector<std::string> pages;
  std::string cur;
  for (const auto& b : blocks) {
    if (cur.empty()) cur = b;
    else if (cp_len(cur) + cp_len(b) <= limit) cur += b;
    else {
      pages.push_back(std::move(cur));
      // Assigning here gives cur a known value again after it was moved from.
      cur = b;
    }
    // Cuts a block that is too long by itself: 25 code points at a limit of 10 give two full
    // pages, and the last 5 stay in cur, where the next block may join them. The limit must be
    // above zero, since each pass has to remove at least one code point.
    while (cp_len(cur) > limit) {
      const std::size_t cut = cp_offset(cur, limit);
      pages.push_back(cur.substr(0, cut));
      cur.erase(0, cut);
    }
  }
  // The last page is still in cur when the loop ends. An empty input leaves it empty and gives no
  // pages.
  if (!cur.empty()) pages.push_back(std::move(cur));
  return pages;
}

// Brings both spellings to number first: "M15" becomes "15m" and "H1" becomes "1h". Blank or null
// gives "1m", and text of any other shape, such as "15m", is only trimmed and lowered.
std::string _bt_norm_tf(const Json& value) {
  std::string s = text::to_lower(text::trim(report_str_of(value)));
  if (s.empty()) return "1m";
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) &&
      std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return s.substr(1) + s[0];
  return s;
}

std::string _bt_fmt_duration(double minutes, std::string_view lang) {
  const bool E = lang == "en";
  // Written as a negation so that NaN lands here as well as zero and negative values.
  if (!(minutes > 0)) return E ? "0.0 min" : "0.0 мин.";
  const double hours = minutes / 60.0, days = hours / 24.0;
  // From one day on, both units are shown: 1440 minutes read 24.0 hours (1.0 days). Shorter times
  // use one unit, so 90 minutes read 1.5 hours and 45 read 45.0 min.
  if (days >= 1) return fd(hours, 1) + (E ? " hours (" : " часов (") + fd(days, 1) + (E ? " days)" : " дн.)");
  if (hours >= 1) return fd(hours, 1) + (E ? " hours" : " часов");
  return fd(minutes, 1) + (E ? " min" : " мин.");
}

std::string _bt_filter_label(const std::string& key, std::string_view lang) {
  if (lang != "en") {
    const Json& names = FILTER_NAMES_DISPLAY();
    // The name table comes from the config module, so its shape is checked before the lookup. A
    // key without a text entry is shown as it is.
    if (names.is_object() && names.contains(key) && names[key].is_string()) return names[key].get<std::string>();
    return key;
  }
  static const std::map<std::string, std::string> kEn = {
      {"adaptive_epsilon", "Adaptive ε"},   {"multi_tf_trend", "Multi-TF trend"},
      {"adx_filter", "ADX filter"},         {"adx_m5_filter", "ADX M5 filter"},
      {"hourly_trend_filter", "Hourly trend"}, {"daily_trend_filter", "Daily trend"},
      {"h4_trend_filter", "H4 trend"},      {"ml_signal_filter", "ML filter"}};
  auto it = kEn.find(key);
  // An unlisted filter still gets a readable name, such as "My Filter" for my_filter.
  return it == kEn.end() ? capitalize_words(key) : it->second;
}

// Rebuilds the run's retest settings with the sections "retest" and "entry_logic", the same two
// that symbol_block overlays with a symbol's own parameters. An empty object means that the
// context says nothing about the retest.
Json _bt_effective_retest_report_node(const Json& context) {
  if (!context.is_object()) return Json::object();
  const Json* en = get(context, "effective_retest_enabled");
  // Only a real boolean counts; a number or a string is treated as if the switch were not given.
  const bool has_bool = en && en->is_boolean();
  const Json& rc = node(context, "effective_retest_config");
  if (!rc.empty()) {
    Json n = Json::object();
    n["retest"] = rc;
    if (has_bool) {
      // The effective switch overrides any "enabled" inside the stored config, and
      // confirm_on_retest is set to the same value so that the two sections cannot disagree.
      n["retest"]["enabled"] = *en;
      n["entry_logic"] = Json{{"confirm_on_retest", *en}};
    }
    return n;
  }
  // With the switch alone, both sections carry just that value: false gives a confirm_on_retest of
  // false and an enabled of false.
  if (has_bool) return Json{{"entry_logic", {{"confirm_on_retest", *en}}}, {"retest", {{"enabled", *en}}}};
  return Json::object();
}

// Block order is page order: header, symbols as they stand in the input, summary, footer. The
// nodes taken here are references into the config argument, and the reported list holds pointers
// into the results, so neither may change during the call.
std::vector<std::string> generate_final_report(const Json& all_results, const Json& config_in,
                                               const std::string& start_date, const std::string& end_date) {
  const Json& config = config_in.is_object() ? config_in : empty_object();
  const std::string lang = _bt_report_lang(config);
  const bool E = lang == "en";
  const Json& meta = node(config, "report_meta");
  const Json& ctx = node(meta, "bt_effective_context");
  Header h = header_block(config, ctx, meta, E, lang, start_date, end_date);

  std::vector<const Json*> reported;
  // Anything but an array is treated as no results. Entries that are not objects or carry an
  // "error" key are left out, and so are missing from the summary's totals too.
  if (all_results.is_array())
    for (const auto& r : all_results)
      if (r.is_object() && !r.contains("error")) reported.push_back(&r);

  std::vector<std::string> blocks{h.block};
  if (!reported.empty()) {
    // Worked out once, since the window and the retest settings are the same for all symbols.
    const Json requested = _bt_requested_window_for_period(start_date, end_date);
    const Json retest_node = _bt_effective_retest_report_node(ctx);
    for (const Json* r : reported) blocks.push_back(symbol_block(*r, config, retest_node, h.tf, E, lang, requested));
  }
  std::string exec = text::to_lower(
      text::trim(str(ctx, "execution_mode", str(node(config, "backtest_settings"), "execution_mode", "independent"))));
  // Added even when no symbol was reported. The mode is trimmed and lowered as in header_block, so
  // the summary and the header's mode line agree.
  blocks.push_back(summary_block(reported, meta, exec == "portfolio_overlay_fixed", E, lang));
  blocks.push_back(kSep + H(get_bot_version_footer(lang)));
  return _bt_pack_pages(blocks);
}

}  // namespace qb
