/*
 * Prepares the confirmation text shown before a backtest is launched. A draft is first resolved
 * against the live configuration into a JSON snapshot of display strings and a few raw values, and
 * a second step lays that snapshot out as lines. The two steps meet only through the snapshot's
 * keys, so a key renamed in one must be renamed in the other. Values worded during the build use
 * the UI language, while the renderer applies its own language argument to the labels it adds.
 */
#include "backtest/bt_effective_config.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

namespace qb {

namespace bt_preview_detail {

// English needs exactly "en"; any other language value gives the Russian text.
std::string T(const std::string& lang, std::string_view ru, std::string_view en) {
  return std::string(lang == "en" ? en : ru);
}

// Formats with two decimals and groups the integer part: 1234567.5 gives "1,234,567.50" and
// -1234.5 gives "-1,234.50". The value must be finite, because the text is split at its decimal
// point.
std::string with_thousands(double v) {
  std::string s = fmt::format("{:.2f}", v);
  const bool neg = !s.empty() && s[0] == '-';
  std::string digits = s.substr(neg ? 1 : 0, s.find('.') - (neg ? 1 : 0));
  const std::string frac = s.substr(s.find('.'));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits left is a multiple of three. For seven digits
    // that is before index 1 and index 4; the test on i prevents a leading comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (neg ? "-" : "") + out + frac;
}

// Strings are returned directly because dump() would put quotes around them; numbers and other
// values use their JSON form, so 20 becomes "20".
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}


// Looks up the kind first and then the code, so the same code could carry different labels under
// different kinds. An empty code gives "н/д" or "n/a". An unknown kind or code returns the trimmed
// code itself, which keeps an unlisted source visible in the preview.
std::string source_label(const std::string& kind, const std::string& code, const std::string& lang) {
  using Row = std::pair<std::string, std::string>;
  static const std::map<std::string, std::map<std::string, Row>> table = {
      {"tf",
       {{"temp_config.strategies_config.pivot_breakout.active_tf", {"launcher: active_tf", "launcher active_tf"}},
        {"temp_config.strategies_config.pivot_breakout.entry_logic.timeframe",
         {"launcher: entry_logic.timeframe", "launcher entry_logic.timeframe"}},
        {"config.strategies_config.pivot_breakout.active_tf", {"config: active_tf", "config active_tf"}},
        {"config.strategies_config.pivot_breakout.entry_logic.timeframe",
         {"config: entry_logic.timeframe", "config entry_logic.timeframe"}},
        {"fallback", {"резервный fallback", "fallback"}}}},
      {"risk",
       {{"launcher_root", {"launcher: root risk_management", "launcher root risk"}},
        {"backtest_settings_override",
         {"BT preset: backtest_settings.risk_management", "backtest_settings.risk_management"}},
        {"live_base", {"live base: risk_management", "live base risk"}}}},
      {"threshold",
       {{"launcher_override", {"launcher: ml_infer.threshold", "launcher ml_infer.threshold"}},
        {"launcher_override_feature_sets", {"launcher: feature_sets threshold", "launcher feature_sets threshold"}},
        {"strategy_ml_infer", {"strategy ml_infer.threshold", "strategy ml_infer.threshold"}},
        {"feature_sets", {"feature_sets", "feature_sets"}},
        {"training_presets", {"training_presets", "training_presets"}},
        {"runtime_meta", {"runtime_meta", "runtime_meta"}},
        {"default", {"дефолт", "default"}}}},
  };
  // The code is trimmed before lookup, but its case is kept, so it must match the table exactly.
  const std::string c = text::trim(code);
  if (c.empty()) return T(lang, "н/д", "n/a");
  auto k = table.find(kind);
  if (k == table.end()) return c;
  auto it = k->second.find(c);
  if (it == k->second.end()) return c;
  // In each pair the first text is Russian and the second English.
  return lang == "en" ? it->second.second : it->second.first;
}

// Resolves the draft into the values the preview shows. Missing or wrongly typed parts of the
// draft are replaced by defaults, so a draft that is not an object still gives a full snapshot,
// with "N/A" for symbols and dates.
Json build_snapshot(const Json& draft) {
  const std::string lang = _ui_lang();
  const Json tree = draft.is_object() && draft.contains("temp_config") && draft["temp_config"].is_object()
                        ? draft["temp_config"]
                        : Json::object();
  // Symbol cards are applied unless the draft holds a value that converts to false; one that
  // cannot be converted counts as true.
  bool apply = true;
  if (draft.is_object() && draft.contains("apply_symbol_cards"))
    apply = json_to_bool(draft["apply_symbol_cards"]).value_or(true);

  // The draft's settings and the card choice are merged with the configuration here, and what
  // follows reads from the result. `ctx` supplies the resolved settings and their sources, `run`
  // the configuration tree behind them, with the global configuration taking its place when the
  // context has no run_config object.
  const Json ctx = build_bt_effective_context(CONFIG(), tree, apply);
  const Json run = ctx.contains("run_config") && ctx["run_config"].is_object() ? ctx["run_config"] : CONFIG();

  Json s = Json::object();
  std::string syms;
  if (draft.is_object() && draft.contains("symbols") && draft["symbols"].is_array())
    for (const auto& v : draft["symbols"]) {
      if (!syms.empty()) syms += ", ";
      syms += value_text(v);
    }
  s["symbols_str"] = syms.empty() ? "N/A" : syms;
  s["start_str"] = draft.is_object() && draft.contains("start_date") ? value_text(draft["start_date"]) : "N/A";
  s["end_str"] = draft.is_object() && draft.contains("end_date") ? value_text(draft["end_date"]) : "N/A";

  // The fallback of 1000 is repeated in render_text for a snapshot without a numeric capital; the
  // two should stay equal.
  s["capital"] = cfg_get_nonzero<double>(run, "backtest_initial_capital", 1000.0);
  // Only a missing or null leverage becomes 20. The node is copied as it is, so a number or a
  // string both reach the renderer.
  const Json* lev = cfg_find(run, "leverage");
  s["leverage"] = lev && !lev->is_null() ? *lev : Json(20);

  // The context is asked first, with the run configuration's value passed as its default, and
  // "independent" closes the chain. Both the raw mode and its label are stored. The equity mode
  // below follows the same pattern and ends in "off".
  std::string exec =
      cfg_get_nonempty(ctx, "execution_mode", cfg_get<std::string>(run, "backtest_settings.execution_mode", ""));
  if (exec.empty()) exec = "independent";
  s["execution_mode"] = exec;
  s["execution_mode_label"] = _bt_execution_mode_label(exec, lang);
  std::string eq = cfg_get_nonempty(ctx, "equity_output_mode",
                                    cfg_get<std::string>(run, "backtest_settings.equity_output_mode", ""));
  if (eq.empty()) eq = "off";
  s["equity_output_mode"] = eq;
  s["equity_output_mode_label"] = _bt_equity_output_mode_label(eq, lang);

  // Besides being displayed, this timeframe selects the entry in the ML feature sets further down.
  const std::string tf = cfg_get_nonempty(ctx, "active_tf", "5m");
  s["active_tf"] = tf;
  s["active_tf_source"] = source_label("tf", cfg_get_nonempty(ctx, "active_tf_source", ""), lang);

  // "amount" gives a money figure such as "Фикс: $25.00 | basis=trigger_sl"; any other mode is
  // shown as a percentage.
  std::string mode = text::to_lower(cfg_get_nonempty(ctx, "effective_risk_mode", "amount"));
  const std::string basis = " | basis=" + cfg_get_nonempty(ctx, "risk_sizing_basis", "trigger_sl");
  if (mode == "amount") {
    const double a = cfg_get<double>(ctx, "effective_risk_amount", 0.0);
    s["risk_str"] = T(lang, "Фикс", "Fixed") + ": $" + fmt::format("{:.2f}", a) + basis;
  } else {
    // The percentage is held as a fraction: 0.01 is multiplied by 100 and shown as "1.00%".
    const double p = cfg_get<double>(ctx, "effective_risk_percent", 0.0);
    s["risk_str"] = T(lang, "Проц", "Percent") + ": " + fmt::format("{:.2f}", p * 100.0) + "%" + basis;
  }
  s["risk_source"] = source_label("risk", cfg_get_nonempty(ctx, "bt_risk_source", ""), lang);

  const std::string strategy = cfg_get_nonempty(ctx, "active_strategy", "pivot_breakout");
  // The training window is looked up from specific to general: first the entry for this strategy
  // and timeframe, then ml_params.training_data_weeks, then "N/A". The pointer borrows a node and
  // does not copy it, so `run` must stay alive and unchanged until it has been read.
  const Json* fs = nullptr;
  if (auto* sets = cfg_find(run, "ml_params.feature_sets"); sets && sets->is_object() && sets->contains(strategy)) {
    const Json& st = (*sets)[strategy];
    if (st.is_object() && st.contains(tf) && st[tf].is_object() && st[tf].contains("training_data_weeks"))
      fs = &st[tf]["training_data_weeks"];
  }
  // A null in the specific entry counts as unset and leads to the general value as well.
  if (!fs || fs->is_null()) fs = cfg_find(run, "ml_params.training_data_weeks");
  s["training_weeks"] = fs && !fs->is_null() ? value_text(*fs) : "N/A";

  // Only a numeric threshold is formatted, for example "0.65", with " (cal.)" added when
  // calibrated probabilities are in use. Anything else shows as "N/A".
  const Json* thr = ctx.is_object() && ctx.contains("effective_ml_threshold") ? &ctx["effective_ml_threshold"] : nullptr;
  if (thr && thr->is_number()) {
    std::string t = fmt::format("{:.2f}", thr->get<double>());
    if (ctx.contains("effective_use_calibrated") && json_to_bool(ctx["effective_use_calibrated"]).value_or(false))
      t += " (cal.)";
    s["threshold_str"] = t;
  } else {
    s["threshold_str"] = "N/A";
  }
  s["threshold_source"] = source_label("threshold", cfg_get_nonempty(ctx, "effective_ml_threshold_source", ""), lang);

  const bool gate = ctx.contains("mirror_live_symbol_busy_gate") &&
                    json_to_bool(ctx["mirror_live_symbol_busy_gate"]).value_or(false);
  // Stop slippage is a fraction too, so 0.0005 appears as "stop=0.05%", while the multiplier is
  // printed unscaled.
  const double stop = cfg_get<double>(ctx, "stop_slippage_pct", 0.0);
  const double mult = cfg_get_nonzero<double>(ctx, "backtest_slippage_multiplier", 1.0);
  s["execution_str"] = "intrabar=" + cfg_get_nonempty(ctx, "intrabar_fill_model", "ohlc_path") +
                       ", busy_gate=" + (gate ? T(lang, "вкл.", "on") : T(lang, "выкл.", "off")) +
                       ", stop_model=" + cfg_get_nonempty(ctx, "stop_fill_model_mode", "legacy_fixed") +
                       ", stop=" + fmt::format("{:.2f}", stop * 100.0) + "%" + ", mult=" + fmt::format("{:.2f}", mult);

  // Lists a filter only when its value is the boolean true; a 1 or "true" does not count. The
  // display name, or the key itself if there is none, is handed to the translation as its
  // fallback.
  std::vector<std::string> parts;
  if (ctx.contains("effective_filters") && ctx["effective_filters"].is_object())
    for (const auto& [k, v] : ctx["effective_filters"].items()) {
      if (!(v.is_boolean() && v.get<bool>())) continue;
      const Json& names = FILTER_NAMES_DISPLAY();
      std::string fb = names.is_object() && names.contains(k) && names[k].is_string() ? names[k].get<std::string>() : k;
      parts.push_back(translate_filter_label(k, fb, lang));
    }
  // Joins names with commas and returns the `none` text for an empty list, so these lines of the
  // preview are never left blank.
  auto join = [](const std::vector<std::string>& v, const std::string& none) {
    std::string out;
    for (const auto& p : v) out += (out.empty() ? "" : ", ") + p;
    return out.empty() ? none : out;
  };
  s["filters_str"] = join(parts, T(lang, "Все выключены", "All disabled"));

  // `parts` is shared by the three lists, so it must be emptied before each new one.
  parts.clear();
  const std::pair<const char*, std::pair<const char*, const char*>> adv[] = {
      {"impulse_filter", {"Фильтр импульса (до)", "Impulse Filter (Pre-breakout)"}},
      {"breakout_impulse_check", {"Импульс на пробое", "Breakout Impulse Check"}},
      {"smart_stop_loss", {"Умный SL", "Smart SL"}}};
  // These switches come from the run configuration, not from the context's filter list. Each is an
  // object whose "enabled" must be the boolean true.
  for (const auto& [k, l] : adv) {
    const Json* b = cfg_find(run, std::string("advanced_settings.") + k);
    if (b && b->is_object() && b->contains("enabled") && (*b)["enabled"].is_boolean() && (*b)["enabled"].get<bool>())
      parts.push_back(T(lang, l.first, l.second));
  }
  s["advanced_filters_str"] = join(parts, T(lang, "Все выключены", "All disabled"));

  parts.clear();
  const std::pair<const char*, std::pair<const char*, const char*>> pm[] = {
      {"time_exit_enabled", {"Выход по времени", "Time-Exit"}},
      {"break_even_enabled", {"Перевод в Б/У", "Break-even"}},
      {"trailing_stop_enabled", {"Трейлинг-стоп", "Trailing Stop"}}};
  // Here the flag is the value itself and not an object with "enabled", which is why the check
  // differs from the loop above.
  for (const auto& [k, l] : pm) {
    const Json* b = cfg_find(run, std::string("position_management.") + k);
    if (b && b->is_boolean() && b->get<bool>()) parts.push_back(T(lang, l.first, l.second));
  }
  s["position_management_str"] = join(parts, T(lang, "Выключено", "Disabled"));

  // With no strategy node in the context an empty object is passed, leaving the wording for that
  // case to the helper.
  s["retest_str"] = describe_bt_retest_state(ctx.contains("effective_strategy_node") ? ctx["effective_strategy_node"]
                                                                                       : Json::object(),
                                             lang);
  // The context has the last word on symbol cards; the draft's choice is used if the context lacks
  // the flag or holds something that cannot be converted.
  s["apply_symbol_cards"] =
      ctx.contains("apply_symbol_cards") ? json_to_bool(ctx["apply_symbol_cards"]).value_or(apply) : apply;
  // A fixed explanation, the same for all drafts; no model is looked up to predict whether it will
  // be reused.
  s["expected_ml_action_note"] =
      T(lang, "ML cache: reuse только если совпадают окно обучения и fingerprint конфигурации; иначе retrain.",
        "ML cache: reuse only when both the train window and the config fingerprint match; otherwise retrain.");
  // The full context travels with the snapshot so that a caller can reach the resolved settings
  // behind the strings; render_text does not read it.
  s["effective_ctx"] = ctx;
  return s;
}

// Reads the snapshot without changing it. Labels follow `lang`, but texts such as the risk line or
// the filter lists were worded when the snapshot was built and are inserted as they stand.
std::string render_text(const Json& s, const std::string& lang) {
  // A key absent from the snapshot gives an empty string, so the line is still printed with its
  // label.
  auto g = [&](const char* k) { return s.contains(k) ? value_text(s[k]) : std::string(); };
  auto L = [&](std::string_view ru, std::string_view en) { return T(lang, ru, en) + ": "; };
  // Capital is read as a number and not through `g`, because with_thousands needs a double to
  // group the digits.
  const double cap = s.contains("capital") && s["capital"].is_number() ? s["capital"].get<double>() : 1000.0;
  // The order of this list is the order of lines in the message. Symbol cards count as applied
  // when the snapshot has no boolean for them, matching the default in build_snapshot.
  std::vector<std::string> lines = {
      "🚀 " + T(lang, "Запуск Бэктеста?", "Launch Backtest?"),
      "",
      L("Символы", "Symbols") + g("symbols_str"),
      L("Период теста", "Test period") + g("start_str") + " – " + g("end_str"),
      L("Режим БТ", "BT mode") + g("execution_mode_label"),
      L("Карты монет", "Symbol cards") +
          _symbol_cards_mode_text(s.contains("apply_symbol_cards") && s["apply_symbol_cards"].is_boolean()
                                      ? s["apply_symbol_cards"].get<bool>()
                                      : true),
      L("Капитал", "Capital") + "$" + with_thousands(cap) + " | " + L("Плечо", "Leverage") + g("leverage") + "x",
      L("Риск", "Risk") + g("risk_str") + " (" + g("risk_source") + ")",
      L("Период обучения ML", "ML training window") + g("training_weeks") + " " + T(lang, "нед.", "wk.") + " | " +
          L("Порог", "Threshold") + g("threshold_str") + " (" + g("threshold_source") + ")",
      L("Таймфрейм", "Timeframe") + text::to_upper(g("active_tf")) + " (" + g("active_tf_source") + ")",
      L("Исполнение БТ", "BT execution") + g("execution_str"),
      L("Ретест уровня", "Level retest") + g("retest_str"),
      L("Фильтры", "Filters") + g("filters_str"),
      L("Продвинутые", "Advanced") + g("advanced_filters_str"),
      L("Управление позицией", "Position management") + g("position_management_str"),
      L("Экви", "Equity output") + g("equity_output_mode_label"),
      L("Ожидание по ML", "Expected ML action") + g("expected_ml_action_note"),
  };
  // Newlines go between lines only, so the text has no trailing one.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace bt_preview_detail

// This and the next two functions expose the helpers of bt_preview_detail under the qb namespace
// and add no logic of their own.
std::string _bt_preview_source_label(const std::string& kind, const std::string& code, const std::string& lang) {
  return bt_preview_detail::source_label(kind, code, lang);
}
Json _build_backtest_preview_snapshot(const Json& draft) { return bt_preview_detail::build_snapshot(draft); }
std::string _render_backtest_preview_text(const Json& snapshot, const std::string& lang) {
  return bt_preview_detail::render_text(snapshot, lang);
}

}  // namespace qb
