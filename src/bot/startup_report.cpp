#include "bot/startup_report.hpp"

#include "backtest/bt_config_detail.hpp"
#include "bot/runtime_config.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "signals/pivot_breakout_detail.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <utility>

namespace qb {

namespace {


const Json& obj_or_empty(const Json* v) { return v && v->is_object() ? *v : empty_object(); }
const Json& sub(const Json& node, std::string_view key) { return obj_or_empty(cfg_child(node, key)); }

// Signal-filter names and their switches in filters_enabled, read in this order (a canonical
// name after its alias wins).
const std::vector<std::pair<const char*, const char*>>& signal_filter_aliases() {
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"adaptive_epsilon", "adaptive_epsilon"}, {"multi_tf_trend", "multi_tf_trend"},
      {"adx_h1", "adx_filter"},                 {"adx_filter", "adx_filter"},
      {"adx_m5", "adx_m5_filter"},              {"adx_m5_filter", "adx_m5_filter"},
      {"hourly_trend", "hourly_trend_filter"},  {"hourly_trend_filter", "hourly_trend_filter"},
      {"daily_trend", "daily_trend_filter"},    {"daily_trend_filter", "daily_trend_filter"},
      {"h4_trend", "h4_trend_filter"},          {"h4_trend_filter", "h4_trend_filter"},
      {"ml_gate", "ml_signal_filter"},          {"ml_signal_filter", "ml_signal_filter"},
  };
  return rows;
}

// Overlays the signal filters on the switches: a boolean as it is, a mapping by its `enabled`.
void fold_signal_filters(Json& switches, const Json& signal_filters) {
  if (!signal_filters.is_object() || signal_filters.empty()) return;
  for (const auto& [name, target] : signal_filter_aliases()) {
    const Json* v = cfg_child(signal_filters, name);
    if (!v) continue;
    if (v->is_boolean()) switches[target] = v->get<bool>();
    else if (const Json* en = v->is_object() ? cfg_child(*v, "enabled") : nullptr) switches[target] = py_truthy(*en);
  }
}

struct Lang {
  bool en;
  std::string operator()(std::string_view ru, std::string_view eng) const { return std::string(en ? eng : ru); }
};

const char* mark(bool on) { return on ? "✅" : "❌"; }

std::string item(std::string_view label, std::string_view value) {
  return fmt::format("  ∙ {}: {}", label, value);
}

// A number setting: the default when missing or null, a failure for a value that is no number.
double number_or(const Json& node, std::string_view key, double fallback) {
  return pb_detail::num_setting(node, key, fallback);
}

std::string guard_label(const Json& config, const Lang& L) {
  try {
    const Json& ai = sub(config, "ai_assistant");
    const Json* mode = cfg_child(sub(ai, "trade_guard"), "mode");
    if (!mode || !py_truthy(*mode)) mode = cfg_child(ai, "mode");
    const std::string m = mode && py_truthy(*mode) ? text::to_lower(text::trim(json_scalar_text(*mode))) : "advisory";
    if (m == "strict" || m == "строгий") return L("Строгий", "Strict");
    if (m == "corrector" || m == "корректор") return L("Корректор", "Corrector");
  } catch (...) {
  }
  return L("Советник", "Advisor");
}

std::string side_label(const std::string& side, const Lang& L) {
  if (side == "both") return "Long & Short";
  if (side == "long_only") return L("Только Long", "Long Only");
  if (side == "short_only") return L("Только Short", "Short Only");
  if (side == "auto") return L("Авто", "Auto");
  std::string out;
  bool word_start = true;
  for (char c : side) {
    if (c == '_') c = ' ';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else out += c;
    word_start = !alpha && !(c >= '0' && c <= '9');
  }
  return out;
}

std::string risk_text(const Json& config, const Lang& L) {
  const Json& rm = sub(config, "risk_management");
  const Json* mode = cfg_child(rm, "risk_mode");
  const std::string m = mode && !mode->is_null() ? text::to_lower(json_scalar_text(*mode)) : "amount";
  if (m == "percent") return L("Проц", "Percent") + ": " + text::fmt_fixed(number_or(rm, "risk_percent", 0) * 100, 2) + "%";
  return L("Фикс", "Fixed") + ": $" + text::fmt_fixed(number_or(rm, "risk_amount", 0), 2);
}

std::string tp_text(const Json& config) {
  const Json& tp = sub(config, "tp_management");
  const Json* mode = cfg_child(tp, "mode");
  const std::string m = text::to_upper(mode && py_truthy(*mode) ? json_scalar_text(*mode) : "RR");
  const Json* rr_v = cfg_child(tp, "tp_rr_ratio");
  if (!rr_v || !py_truthy(*rr_v)) rr_v = cfg_child(tp, "rr");
  const double rr = rr_v && py_truthy(*rr_v) ? number_or(Json{{"v", *rr_v}}, "v", 2.0) : 2.0;
  auto cap = [](const Json& n) { return text::py_bool(pb_detail::bool_setting(n, "use_next_level_if_closer", true)); };
  if (m == "MLT") {
    const Json& mt = sub(tp, "ml_target");
    return fmt::format("MLT (minRR={}..{}, capByLevel={})", text::fmt_fixed(number_or(mt, "min_rr", 1.2), 2),
                       text::fmt_fixed(number_or(mt, "max_rr", 3.0), 2), cap(mt));
  }
  if (m == "HYB") return fmt::format("HYB (RR={}, capByLevel={})", text::fmt_fixed(rr, 2), cap(sub(tp, "hybrid")));
  if (m == "ATRX") {
    const Json& ab = sub(tp, "atr_band");
    const Json* tf = cfg_child(ab, "tf");
    return fmt::format("ATRX (k={}, TF={})", text::fmt_fixed(number_or(ab, "k", 2.0), 2),
                       tf && !tf->is_null() ? json_scalar_text(*tf) : std::string("m15"));
  }
  return "RR=" + text::fmt_fixed(rr, 2);
}

// The first key whose value is truthy, shown as written; "-" when none.
std::string first_written(const Json& node, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = cfg_child(node, k); v && py_truthy(*v)) return json_scalar_text(*v);
  return "-";
}

std::string advanced_text(const Json& config, const EffectiveStrategySettings& eff, const Lang& L) {
  bool ssl_on = false, exh_on = false, imp_on = false;
  std::string tf = "-", lb = "-", k = "-";
  try {
    const Json* adv = cfg_child_obj(eff.params, "advanced_settings");
    if (!adv || adv->empty()) adv = cfg_child_obj(config, "advanced_settings");
    const Json& a = obj_or_empty(adv);
    const Json& ssl = sub(a, "smart_stop_loss");
    ssl_on = pb_detail::bool_setting(ssl, "enabled", false);
    exh_on = pb_detail::bool_setting(sub(a, "prebreak_exhaustion_filter"), "enabled", false);
    imp_on = pb_detail::bool_setting(sub(a, "breakout_impulse_check"), "enabled", false);
    const Json& map = sub(ssl, "stop_tf_map");
    for (const std::string& key : {eff.entry_tf, text::to_lower(eff.entry_tf), text::to_upper(eff.entry_tf)}) {
      const Json* v = cfg_child(map, key);
      if (v && v->is_string() && !text::trim(v->get<std::string>()).empty()) {
        tf = v->get<std::string>();
        break;
      }
    }
    if (tf == "-")
      for (const char* key : {"stop_tf", "atr_timeframe", "atr_tf"})
        if (const Json* v = cfg_child(ssl, key); v && v->is_string() && !text::trim(v->get<std::string>()).empty()) {
          tf = _normalize_runtime_tf(*v);
          break;
        }
    lb = first_written(ssl, {"lookback_period", "lookback"});
    k = first_written(ssl, {"atr_offset_multiplier", "atr_mult", "atr_buffer_k"});
  } catch (...) {
  }
  return fmt::format("SmartSL={}(tf={}, lb={}, k={}) | {}={} | {}={}", mark(ssl_on), tf, lb, k,
                     L("Анти-истощение", "Anti-Exhaustion"), mark(exh_on), L("Импульс на пробое", "Breakout impulse"),
                     mark(imp_on));
}

std::string classic_text(const EffectiveStrategySettings& eff, const Lang& L) {
  static const std::vector<std::tuple<const char*, const char*, const char*>> labels = {
      {"adaptive_epsilon", "ε-допуск", "Adaptive ε"},
      {"multi_tf_trend", "МультиТФ тренд", "Multi-TF trend"},
      {"adx_filter", "ADX(H1)", "ADX(H1)"},
      {"adx_m5_filter", "ADX(M5)", "ADX(M5)"},
      {"hourly_trend_filter", "Часовой тренд", "Hourly trend"},
      {"daily_trend_filter", "Дневной тренд", "Daily trend"},
      {"h4_trend_filter", "H4 тренд", "H4 trend"},
      {"ml_signal_filter", "ML-гейт", "ML gate"},
  };
  std::string on;
  for (const auto& [key, ru, en] : labels)
    if (const Json* v = cfg_child(eff.filters_enabled, key); v && strict_switch_on(*v)) on += (on.empty() ? "" : ", ") + L(ru, en);
  if (on.empty()) on = L("Выключены", "Disabled");
  if (text::to_lower(eff.strategy) == "pivot_breakout")
    on += " | " + L("Ретест уровня", "Level retest") + ": " +
          mark(pb_detail::bool_setting(sub(eff.params, "entry_logic"), "confirm_on_retest", true));
  return on;
}

const Json* tf_entry(const Json& node, const std::string& tf) { return pb_detail::tf_child_obj(node, tf); }

// The ML section's two values, or nullopt when it cannot be built.
std::optional<std::pair<std::string, std::string>> ml_values(const Json& config, const EffectiveStrategySettings& eff) {
  try {
    const Json& mp = sub(config, "ml_params");
    const Json& fs = obj_or_empty(tf_entry(sub(sub(mp, "feature_sets"), "pivot_breakout"), eff.entry_tf));
    std::string weeks = "N/A";
    const Json* w = cfg_child(fs, "training_data_weeks");
    if (!w || w->is_null()) w = cfg_child(mp, "training_data_weeks");
    if (w && !w->is_boolean())
      if (auto d = json_to_double(*w))
        if (auto i = checked_int<long long>(*d)) weeks = std::to_string(*i);
    const Json* thr = cfg_child(sub(eff.params, "ml_infer"), "threshold");
    auto missing = [](const Json* v) { return !v || v->is_null(); };
    if (missing(thr)) {
      const Json& by_tf = sub(sub(sub(sub(mp, "runtime"), "pivot_breakout"), "by_tf"), eff.entry_tf);
      thr = cfg_child(by_tf, "threshold_effective");
    }
    if (missing(thr)) thr = cfg_child(fs, "prediction_threshold");
    if (missing(thr)) thr = cfg_child(mp, "prediction_threshold");
    std::string threshold = "N/A";
    if (!missing(thr) && !thr->is_boolean())
      if (auto d = json_to_double(*thr)) threshold = text::fmt_fixed(*d, 2);
    return std::make_pair(weeks, threshold);
  } catch (...) {
    return std::nullopt;
  }
}

std::string as_written_or_na(const Json& node, const char* key) {
  const Json* v = cfg_child(node, key);
  return v && !v->is_null() ? json_scalar_text(*v) : "N/A";
}

std::string side_of(const std::string& sym, const Json& config, const Json& side_map) {
  if (const Json* v = cfg_child(side_map, sym); v && py_truthy(*v)) return json_scalar_text(*v);
  if (const Json* v = cfg_child(config, "trade_sides"); v && py_truthy(*v)) return json_scalar_text(*v);
  return "both";
}

std::string build_report(const std::vector<std::string>& symbols, const EffectiveStrategySettings& eff,
                         const Json& config, const Json& side_map, const Lang& L) {
  const std::string tf_up = text::to_upper(eff.entry_tf);
  const auto [with_cards, without_cards] = _split_symbols_by_card(config, symbols, eff.entry_tf);
  const bool cards_on = pb_detail::bool_setting(sub(config, "runtime"), "apply_symbol_cards", true);
  std::vector<std::string> lines;
  lines.push_back(L("✅ Торговля запущена с настройками", "✅ Trading started with settings") + " (" + tf_up + ")");
  lines.emplace_back();
  lines.push_back(L("Стратегия", "Strategy") + ": " + eff.strategy);
  lines.push_back(L("Карты монет", "Symbol cards") + ": " + (cards_on ? L("применяются", "enabled") : L("не применяются", "disabled")));
  lines.push_back("AI Trade Guard: " + guard_label(config, L));
  lines.push_back(L("Риск", "Risk") + ": " + risk_text(config, L) + " | TP: " + tp_text(config));
  lines.push_back(L("Продвинутые фильтры", "Advanced filters") + ": " + advanced_text(config, eff, L));
  lines.push_back(L("Классические фильтры", "Classic filters") + ": " + classic_text(eff, L));
  if (eff.ml_configured)
    if (auto ml = ml_values(config, eff)) {
      lines.emplace_back();
      lines.push_back(L("Модуль ML", "ML module") + ":");
      lines.push_back(item(L("Количество недель для обучения", "Training data weeks"), ml->first));
      lines.push_back(item(L("Порог уверенности", "Confidence threshold"), ml->second));
    }
  const Json& lf = sub(eff.params, "level_finding");
  const Json* px = cfg_child(lf, "prominence_price_pct");
  double px_pct = 0;
  if (px && px->is_number()) px_pct = px->get<double>();
  else if (px && px->is_string())
    if (auto d = json_to_double(*px)) px_pct = *d;
  lines.push_back(L("Ключевые параметры поиска уровней", "Key level-finding parameters") + ":");
  lines.push_back(item(L("Порог от цены (%)", "Price threshold (%)"), text::fmt_fixed(px_pct * 100, 4) + "%"));
  lines.push_back(item(L("Порог от волатильности (ATR x)", "Volatility threshold (ATR x)"),
                       as_written_or_na(lf, "prominence_atr_multiplier")));
  lines.push_back(item(L("Min касаний", "Min touches"), as_written_or_na(lf, "min_touches")));
  lines.push_back(item(L("Min дистанция (свечей)", "Min distance (bars)"), as_written_or_na(lf, "min_bar_distance")));
  lines.emplace_back();
  const Json& pm = sub(config, "position_management");
  long long exit_min = 0;
  if (const Json* v = cfg_child(pm, "time_exit_minutes"); v && !v->is_boolean())
    if (auto d = json_to_double(*v))
      if (auto i = checked_int<long long>(*d)) exit_min = *i;
  const Json* te = cfg_child(pm, "time_exit_enabled");
  const bool time_exit = te && te->is_boolean() && te->get<bool>() && exit_min > 0;
  lines.push_back(L("Управление позицией", "Position management") + ":");
  lines.push_back(item(L("Выход по времени", "Time exit"), mark(time_exit)));
  lines.push_back(item(L("Перевод в Б/У", "Break-even"), mark(pb_detail::bool_setting(pm, "break_even_enabled", false))));
  lines.push_back(item(L("Трейлинг-стоп", "Trailing stop"), mark(pb_detail::bool_setting(pm, "trailing_stop_enabled", false))));
  lines.emplace_back();
  lines.push_back("--- " + L("Монеты в работе", "Symbols in session") + " (" + std::to_string(symbols.size()) + ") ---");
  for (const auto& sym : symbols) lines.push_back(item(sym, side_label(side_of(sym, config, side_map), L)));
  lines.emplace_back();
  lines.push_back("--- " + L("Карты параметров", "Symbol cards") + " (" + tf_up + ") ---");
  lines.push_back(L("С картами", "With cards") + " (" + std::to_string(with_cards.size()) +
                  "): " + _preview_runtime_symbols(with_cards));
  lines.push_back(L("Без карты", "Without cards") + " (" + std::to_string(without_cards.size()) +
                  "): " + _preview_runtime_symbols(without_cards));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::shared_ptr<spdlog::logger> report_log() { return get_logger("kelvost_bot"); }

}  // namespace

bool strict_switch_on(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    static const std::set<std::string> on = {"true", "on", "yes", "1", "enabled", "enable"};
    return on.count(text::to_lower(text::trim(v.get<std::string>()))) != 0;
  }
  return false;
}

EffectiveStrategySettings resolve_effective_settings(const Json& config, const std::optional<std::string>& tf_override) {
  EffectiveStrategySettings e;
  if (const Json* s = cfg_child(config, "active_strategy"); s && py_truthy(*s)) e.strategy = json_scalar_text(*s);
  e.branch = sub(sub(config, "strategies_config"), e.strategy);
  Json tf = nullptr;
  if (tf_override && !text::trim(*tf_override).empty()) tf = text::trim(*tf_override);
  else if (const Json* a = cfg_child(e.branch, "active_tf"); a && py_truthy(*a)) tf = *a;
  else if (const Json* t = cfg_child(sub(e.branch, "entry_logic"), "timeframe"); t && py_truthy(*t)) tf = *t;
  e.entry_tf = _normalize_runtime_tf(tf, "1m", false);
  e.params = e.branch;
  if (const Json* node = tf_entry(e.branch, e.entry_tf)) _deep_update(e.params, *node);
  e.filters_enabled = sub(config, "filters_enabled");
  try {
    const Json* sf = cfg_child_obj(e.params, "signal_filters");
    if (!sf || sf->empty()) sf = cfg_child_obj(e.branch, "signal_filters");
    if (sf) fold_signal_filters(e.filters_enabled, *sf);
  } catch (...) {
  }
  const Json* ml_sw = cfg_child(e.filters_enabled, "ml_signal_filter");
  e.ml_configured = pb_detail::bool_setting(sub(e.params, "ml_infer"), "enabled", false) || (ml_sw && strict_switch_on(*ml_sw));
  return e;
}

std::string generate_startup_report_text(const std::vector<std::string>& symbols, const EffectiveStrategySettings& eff,
                                         const Json& config, const Json& side_map, std::string_view lang) {
  const Lang L{lang == "en"};
  try {
    return build_report(symbols, eff, config, side_map, L);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(report_log(), "Ошибка при формировании отчета о запуске: {}", e.what());
  }
  return L("❌ Не удалось сформировать отчёт о параметрах запуска.", "❌ Failed to build the startup settings report.");
}

std::string generate_startup_report_text(const std::vector<std::string>& symbols,
                                         const std::optional<std::string>& tf_override, const Json* config_override) {
  const Json* cfg = config_override && config_override->is_object() ? config_override : nullptr;
  try {
    if (!cfg) {
      load_config();
      cfg = &CONFIG();
    }
    const EffectiveStrategySettings eff = resolve_effective_settings(*cfg, tf_override);
    return generate_startup_report_text(symbols, eff, *cfg, AUTO_SIDES_MAP(), get_ui_language());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(report_log(), "Ошибка при формировании отчета о запуске: {}", e.what());
  }
  return get_ui_language() == "en" ? "❌ Failed to build the startup settings report."
                                   : "❌ Не удалось сформировать отчёт о параметрах запуска.";
}

std::string startup_report_html(const std::string& plain) {
  std::string html = text::html_escape(plain);
  const std::string from = "  ∙ ";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = html.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out += html.substr(pos, hit - pos) + "• ";
  return out + html.substr(pos);
}

// ---- configuration log ----

namespace {

std::string short_tf(const Json& v) {
  std::string s = text::to_lower(text::trim(v.is_null() ? std::string() : json_scalar_text(v)));
  if (s.empty()) return "1m";
  if (s.size() > 1 && (s[0] == 'm' || s[0] == 'h') &&
      std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return s.substr(1) + s[0];
  return s;
}

// Python's str() of a configuration value; "None" when absent.
std::string py_s(const Json* v) { return !v || v->is_null() ? "None" : json_scalar_text(*v); }

double num_or_zero(const Json* v, double fallback) {
  if (!v) return fallback;
  if (v->is_null()) return 0;
  auto d = v->is_boolean() ? std::optional<double>(v->get<bool>() ? 1 : 0) : json_to_double(*v);
  return d ? *d : 0;
}

}  // namespace

void _log_active_pivot_breakout_config(const Json& config, const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return;
  try {
    const Json& branch = sub(sub(config, "strategies_config"), "pivot_breakout");
    const Json* etf_v = cfg_child(config, "entry_tf");
    if (!etf_v || !py_truthy(*etf_v)) etf_v = cfg_child(branch, "active_tf");
    if (!etf_v || !py_truthy(*etf_v)) etf_v = cfg_child(sub(branch, "entry_logic"), "timeframe");
    const std::string entry_tf = etf_v && py_truthy(*etf_v) ? short_tf(*etf_v) : "1m";
    const Json* atf_v = cfg_child(branch, "active_tf");
    const std::string active_tf = atf_v && py_truthy(*atf_v) ? short_tf(*atf_v) : entry_tf;
    const Json* section = nullptr;
    for (const std::string& k : {entry_tf, text::to_upper(entry_tf), text::to_lower(entry_tf), active_tf,
                                 text::to_upper(active_tf), text::to_lower(active_tf)})
      if ((section = cfg_child_obj(branch, k))) break;
    const Json& sec = section ? *section : branch;
    const Json& lf = sub(sec, "level_finding");
    const Json& el = sub(sec, "entry_logic");

    static const std::map<std::string, std::string> fe_alias = {{"adx_h1", "adx_filter"},
                                                                {"adx_m5", "adx_m5_filter"},
                                                                {"hourly_change", "hourly_trend_filter"},
                                                                {"daily_change", "daily_trend_filter"},
                                                                {"epsilon", "adaptive_epsilon"}};
    Json sw = Json::object();
    for (const auto& [name, value] : sub(config, "filters_enabled").items()) {
      auto a = fe_alias.find(name);
      const std::string canon = a == fe_alias.end() ? name : a->second;
      sw[canon] = (sw.contains(canon) && sw[canon].get<bool>()) || strict_switch_on(value);
    }
    const Json* sf = cfg_child_obj(sec, "signal_filters");
    if (!sf) sf = cfg_child_obj(branch, "signal_filters");
    if (sf) fold_signal_filters(sw, *sf);
    auto on = [&](const char* k) {
      const Json* v = cfg_child(sw, k);
      return text::py_bool(v && strict_switch_on(*v));
    };

    const Json& mp = sub(config, "ml_params");
    const Json* thr = cfg_child(sub(sec, "ml_infer"), "threshold");
    auto missing = [](const Json* v) { return !v || v->is_null(); };
    if (missing(thr)) thr = cfg_child(sub(sub(sub(sub(mp, "runtime"), "pivot_breakout"), "by_tf"), entry_tf), "threshold_effective");
    if (missing(thr)) thr = cfg_child(obj_or_empty(tf_entry(sub(sub(mp, "feature_sets"), "pivot_breakout"), entry_tf)), "prediction_threshold");
    if (missing(thr)) thr = cfg_child(mp, "prediction_threshold");
    double ml_thr = 0.55;
    if (!missing(thr) && !thr->is_boolean())
      if (auto d = json_to_double(*thr)) ml_thr = *d;

    auto pct = [](const Json& n, const char* k, double def) { return num_or_zero(cfg_child(n, k), def) * 100; };
    const Json* merge = cfg_child(lf, "merge_close_levels");
    const Json* wicks = cfg_child(lf, "use_wicks_only");
    const Json* lvl_tf = cfg_child(lf, "timeframe");
    const Json* rcb = cfg_child(el, "retest_confirmation_bars");
    const std::string retest_bars = rcb && py_truthy(*rcb) ? json_scalar_text(*rcb) : "1";
    const Json* bcc = cfg_child(el, "breakout_confirm_by_close");

    QB_LOG_INFO(logger,
                "[PB_CONFIG] entry_tf={} | active_tf={} | level_tf={} | lookback={} | min_touches={} | min_bar_dist={} | "
                "prox={:.4f}% | prom_atr={:.3f} | prom_px={:.4f}% | top_k={} | merge={} within={:.4f}% | wicks_only={}",
                entry_tf, active_tf, lvl_tf && !lvl_tf->is_null() ? json_scalar_text(*lvl_tf) : "15m",
                py_s(cfg_child(lf, "lookback_period")), py_s(cfg_child(lf, "min_touches")), py_s(cfg_child(lf, "min_bar_distance")),
                pct(lf, "proximity_pct", 0.003), num_or_zero(cfg_child(lf, "prominence_atr_multiplier"), 0.2),
                pct(lf, "prominence_price_pct", 0.003), py_s(cfg_child(lf, "top_k_per_side")),
                merge ? py_s(merge) : "True", pct(lf, "merge_within_pct", 0.005), wicks ? py_s(wicks) : "True");
    QB_LOG_INFO(logger,
                "[PB_CONFIG] entry_tf={} | epsilon={:.4f}% | confirm_by_close={} | retest_confirm_bars={} | "
                "retest_invalidation_ATR={:.2f}",
                entry_tf, pct(el, "breakout_epsilon_pct", 0.0005), bcc ? py_s(bcc) : "False", retest_bars,
                num_or_zero(cfg_child(el, "retest_invalidation_atr_multiplier"), 2.5));
    QB_LOG_INFO(logger,
                "[PB_CONFIG] filters: multi_tf_trend={} | adx_h1({})={} | adx_m5({})={} | hourly({}%)={} | daily({}%)={} | "
                "ml_gate={} ml_thr={:.2f}",
                on("multi_tf_trend"), py_s(cfg_child(sec, "adx_threshold_h1")), on("adx_filter"),
                py_s(cfg_child(sec, "adx_threshold_m5")), on("adx_m5_filter"), py_s(cfg_child(sec, "hourly_change_min_pct")),
                on("hourly_trend_filter"), py_s(cfg_child(sec, "daily_change_min_pct")), on("daily_trend_filter"),
                on("ml_signal_filter"), ml_thr);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(logger, "[PB_CONFIG] Не удалось вывести конфиг: {}", e.what());
  }
}

}  // namespace qb
