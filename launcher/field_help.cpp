#include "launcher/field_help.hpp"

#include "launcher/field_validation.hpp"
#include "launcher/field_values.hpp"
#include "launcher/text_util.hpp"
#include "launcher/ui_text.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <QString>

#include <array>

namespace qb::launcher {
namespace {

constexpr std::array<std::string_view, 11> kFractionPaths = {
    "voice.volume",
    "risk_management.risk_percent",
    "transaction_costs.commission_rate",
    "risk_management.risk_per_trade_pct",
    "transaction_costs.stop_slippage_pct",
    "transaction_costs.defaults.spread_pct",
    "transaction_costs.defaults.slippage_pct",
    "position_management.initial_sl.max_dist_pct",
    "risk_management.max_margin_allocation_percent",
    "risk_management.max_total_risk_exposure_percent",
    "position_management.initial_sl.max_risk_expand_pct",
};

bool help_starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool help_contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Lower case of any script (the help texts are Russian or English).
std::string help_lower(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<int>(s.size())).toLower().toStdString();
}

bool help_contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (help_contains(s, p)) return true;
  return false;
}

std::string storage_note(const FieldSpec& field_spec, std::string_view base_lower, std::string_view lang) {
  if (!is_percent_like_field(field_spec)) return {};
  bool listed = false;
  for (auto p : kFractionPaths) listed = listed || field_spec.path == p;
  if (!listed && help_contains_any(base_lower, {"доля", "долю", "fraction", "процент", "percent", "%"})) return {};
  if (field_spec.path == "voice.volume")
    return pick_text(lang, "Launcher редактирует это значение как 1..100%, а в config сохраняет как долю 0.01..1.0.",
                     "The launcher edits this value as 1..100%, but stores it in config as a 0.01..1.0 fraction.");
  return pick_text(lang,
                   "Launcher показывает и редактирует это значение в процентах, а в config сохраняет как долю. "
                   "Пример: 0.036% будет записано как 0.00036.",
                   "The launcher shows and edits this value as percent, but stores it in config as a fraction. "
                   "Example: 0.036% is stored as 0.00036.");
}

// Russian labels count minutes with "минут" or a trailing ", мин"; "Мин." and "Минимум" mean minimum.
bool label_marks_minutes(std::string_view label_lower) {
  return help_contains(label_lower, "minutes") || help_contains(label_lower, "минут") || ends_with(label_lower, ", мин") ||
         help_contains(label_lower, "(мин)") || help_contains(label_lower, ", мин ");
}

}  // namespace

std::string context_hint(const FieldSpec& field_spec, std::string_view lang) {
  const std::string& p = field_spec.path;
  auto t = [&](const char* ru, const char* en) { return pick_text(lang, ru, en); };
  if (ends_with(p, "active_tf"))
    return t("Влияние: переключает активную торговую ветку и набор runtime-настроек, используемых при живой торговле.",
             "Impact: switches the active trading branch and the runtime settings used in live trading.");
  if (p == "trade_sides")
    return t("Влияние: ограничивает, может ли бот открывать long, short или обе стороны.",
             "Impact: limits whether the bot may open long, short, or both sides.");
  if (help_starts_with(p, "voice."))
    return t("Влияние: управляет голосовыми уведомлениями в launcher и во время работы бота.",
             "Impact: controls spoken notifications in the launcher and during bot runtime.");
  if (ends_with(p, ".breakout_epsilon") || ends_with(p, ".breakout_epsilon_pct"))
    return t("Влияние: большее значение допускает более шумный пробой, меньшее требует более чистого выхода из уровня.",
             "Impact: higher values accept noisier breaks, while lower values require a cleaner breakout through the level.");
  if (help_contains(p, ".level_finding."))
    return t("Влияние: эти параметры управляют тем, как стратегия строит уровни и насколько шумные касания она игнорирует.",
             "Impact: these parameters control how the strategy builds levels and how much noisy touch data it ignores.");
  if (help_contains(p, "entry_logic."))
    return t("Влияние: определяет, насколько строгим должен быть вход после пробоя и ретеста.",
             "Impact: defines how strict the entry confirmation must be after a breakout and retest.");
  if (p == "risk_management.risk_amount")
    return t("Влияние: используется только в fixed-amount режиме. Не увеличивайте, пока не проверено качество исполнения стопов.",
             "Impact: used only in fixed-amount mode. Do not increase it until stop execution quality is verified.");
  if (help_starts_with(p, "risk_management.") || help_starts_with(p, "transaction_costs.") || p == "backtest_initial_capital")
    return t("Влияние: напрямую влияет на размер позиции, лимиты экспозиции и реалистичность расчётов PnL.",
             "Impact: directly affects position sizing, exposure limits, and the realism of PnL calculations.");
  if (help_starts_with(p, "filters_enabled.") || help_starts_with(p, "advanced_settings.prebreak_exhaustion_filter.") ||
      help_starts_with(p, "advanced_settings.breakout_impulse_check."))
    return t("Влияние: включает или настраивает фильтры, которые решают, пропускать ли сигнал дальше к открытию сделки.",
             "Impact: enables or tunes filters that decide whether a signal is allowed to reach the entry stage.");
  if (p == "ai_assistant.request_timeout_sec")
    return t("Влияние: задаёт, сколько ждать ответ AI-модуля до fallback-логики.",
             "Impact: sets how long the bot waits for the AI module before fallback logic takes over.");
  if (help_starts_with(p, "ai_assistant.providers."))
    return t("Влияние: определяет, какие внешние провайдеры доступны AI-слою и preflight-проверке.",
             "Impact: determines which upstream providers are available to the AI layer and preflight checks.");
  if (help_starts_with(p, "ai_assistant.trade_guard."))
    return t("Влияние: управляет тем, как AI Guard допускает, блокирует или логирует новые входы.",
             "Impact: controls how AI Guard approves, blocks, or logs new trade entries.");
  if (help_starts_with(p, "ai_assistant.autotuner."))
    return t("Влияние: определяет, когда AutoTuner анализирует статистику и сколько правок он может предложить.",
             "Impact: defines when AutoTuner analyzes statistics and how many changes it may propose.");
  if (ends_with(p, ".ml_infer.threshold")) {
    const std::string tag = extract_tf_tag(p);
    const std::string branch = tag.empty() ? t("текущей", "current") : tag;
    return t("Влияние: более высокий ML-порог для ", "Impact: a higher runtime ML threshold for the ") + branch +
           t(" ветки обычно даёт меньше сигналов, но более жёсткий отбор.",
             " branch usually means fewer signals and stricter selection.");
  }
  if (help_starts_with(p, "position_management.break_even_") || help_starts_with(p, "position_management.trailing_"))
    return t("Влияние: управляет тем, когда стоп переводится в безубыток и как он сопровождает прибыльную сделку.",
             "Impact: controls when the stop moves to break-even and how it trails a profitable trade.");
  if (help_starts_with(p, "position_management.time_exit"))
    return t("Влияние: ограничивает время жизни сделки, если рынок перестал двигаться.",
             "Impact: limits trade lifetime when the market stops moving.");
  if (help_starts_with(p, "advanced_settings.smart_stop_loss.") || help_starts_with(p, "position_management.initial_sl."))
    return t("Влияние: задаёт правила расчёта и ограничения для начального защитного стопа.",
             "Impact: defines the calculation rules and limits for the initial protective stop.");
  if (help_starts_with(p, "position_management.sync_"))
    return t("Влияние: управляет тем, как бот реагирует на внешние позиции, найденные на бирже вне локального трекера.",
             "Impact: controls how the bot reacts to external exchange positions found outside the local tracker.");
  return {};
}

std::string expected_value_hint(const FieldSpec& field_spec, std::string_view lang) {
  switch (field_spec.kind) {
    case FieldKind::boolean: return pick_text(lang, "Переключатель: вкл/выкл.", "Toggle: on/off.");
    case FieldKind::choice: return pick_text(lang, "Ожидается: выбор из списка.", "Expected: select one of the listed options.");
    case FieldKind::integer: return pick_text(lang, "Ожидается: целое число.", "Expected: integer.");
    default: return pick_text(lang, "Ожидается: число.", "Expected: number.");
  }
}

std::string allowed_values_hint(const FieldSpec& field_spec, std::string_view lang) {
  if (field_spec.kind != FieldKind::choice || !field_spec.has_choices()) return {};
  const ChoiceList list = field_spec.choice_list();
  if (list.empty()) return {};
  std::string shown;
  for (const auto& c : list) shown += (shown.empty() ? "" : ", ") + c.second;
  return pick_text(lang, "Допустимые значения: ", "Allowed: ") + shown + ".";
}

std::string compose_field_help(const FieldSpec& field_spec, const Json& default_value, std::string_view lang) {
  const std::string base = text::trim(field_spec.help);
  const std::string low = help_lower(base);
  std::vector<std::string> pieces = {base, storage_note(field_spec, low, lang), context_hint(field_spec, lang),
                                     expected_value_hint(field_spec, lang)};
  if (!help_contains_any(low, {"диапазон", "range"})) pieces.push_back(range_hint(field_spec, lang));
  if (!help_contains_any(low, {"допустим", "allowed"})) pieces.push_back(allowed_values_hint(field_spec, lang));
  if (!help_contains_any(low, {"по умолчанию", "default"})) pieces.push_back(default_hint(field_spec, default_value, lang));
  std::string out;
  for (const auto& p : pieces)
    if (!p.empty()) out += (out.empty() ? "" : " ") + p;
  return text::trim(out);
}

std::string short_help(const FieldSpec& field_spec) {
  std::string h = text::trim(field_spec.help);
  if (h.empty()) return {};
  if (auto cut = h.find(". "); cut != std::string::npos) h = text::trim(h.substr(0, cut));
  if (!h.empty() && h.back() != '.') h += '.';
  if (text::utf8_length(h) > 150) {
    std::string head = text::utf8_slice(h, 0, 147);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
    h = head + "...";
  }
  return h;
}

std::string plain_field_unit(const FieldSpec& field_spec, std::string_view lang) {
  if (field_spec.kind == FieldKind::boolean || field_spec.kind == FieldKind::choice) return {};
  const std::string& p = field_spec.path;
  const std::string label = help_lower(field_spec.label);
  auto t = [&](const char* ru, const char* en) { return pick_text(lang, ru, en); };
  if (ends_with(p, "_bars") || help_contains(label, "бар") || help_contains(label, "bars")) return t("бар", "bars");
  if (ends_with(p, "_minutes") || label_marks_minutes(label)) return t("мин", "min");
  if (ends_with(p, "_weeks") || help_contains(label, "нед") || help_contains(label, "weeks")) return t("нед", "weeks");
  if (ends_with(p, "_sec") || ends_with(p, "_seconds") || help_contains(label, "сек") || help_contains(label, "sec"))
    return t("сек", "sec");
  if (ends_with(p, "_pct") || help_contains(p, "percent") || help_contains(label, "%")) return "%";
  if (p == "risk_management.risk_amount" || p == "backtest_initial_capital") return "USD";
  if (ends_with(p, "min_rr")) return "R";
  if (help_contains(help_lower(p), "atr") || help_contains(label, "atr")) return "ATR";
  if (ends_with(p, "leverage")) return "x";
  return {};
}

std::string field_display_value(const FieldSpec& field_spec, const Json& working_config, std::string_view lang) {
  const Json d = format_config_value(field_spec, working_config);
  if (field_spec.kind == FieldKind::boolean) return py_truthy(d) ? pick_text(lang, "Вкл", "On") : pick_text(lang, "Выкл", "Off");
  const std::string v = value_text(d);
  if (field_spec.kind == FieldKind::choice && field_spec.has_choices())
    for (const auto& c : field_spec.choice_list())
      if (c.first == v) return c.second;
  return v;
}

std::string full_tooltip_text(const FieldSpec& field_spec, const Json& working_config, const Json& default_value,
                              std::string_view lang) {
  std::string out = field_spec.label.empty() ? field_spec.path : field_spec.label;
  out += "\n" + pick_text(lang, "Текущее значение", "Current value") + ": " +
         field_display_value(field_spec, working_config, lang);
  const std::string help = compose_field_help(field_spec, default_value, lang);
  if (!help.empty()) out += "\n\n" + help;
  const std::string warning = field_warning_text(field_spec.path, stored_or_default(field_spec, working_config), lang);
  if (!warning.empty()) out += "\n\n" + warning;
  return text::trim(out);
}

}  // namespace qb::launcher
