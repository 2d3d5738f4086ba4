/*
 * Resolves which UI language applies and looks up user-facing texts in static Russian and English
 * tables. Readers take a configuration mapping or, failing that, the one from the installed
 * accessor, prefer ui.language over the older russian_language flags, and turn "auto" into a
 * concrete language from environment variables and the system locale. A lookup tries the chosen
 * language, then Russian, and ends in the key or a caller's fallback. The setter writes the
 * setting and keeps the nested russian_language flag in step with it. Until an accessor is
 * installed, a lookup with neither a language nor a mapping resolves to Russian.
 */
#include "runtime/i18n.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qb {

// The normalizers below compare against literals, not these lists, so a further language also has
// to be added there, in prefix_language and in each table.
const std::vector<std::string> SUPPORTED_LANGUAGES = {"ru", "en"};
const std::vector<std::string> SUPPORTED_LANGUAGE_SETTINGS = {"ru", "en", "auto"};

namespace {

using Table = std::map<std::string, std::map<std::string, std::string>>;

// Constant initialization means a static initializer elsewhere may install the accessor early
// without this definition resetting it later. Null stands for no accessor yet.
constinit std::atomic<UiConfigSource> ui_config_source{nullptr};

// Returns a reference to the argument, to the accessor's object or to the shared empty object, so
// it lives only as long as that owner. An accessor that throws or yields a non-mapping ends in the
// empty object.
const Json& resolve_config(const Json* cfg) {
  if (cfg && cfg->is_object()) return *cfg;
  try {
    if (UiConfigSource source = ui_config_source.load()) {
      const Json& c = source();
      if (c.is_object()) return c;
    }
  } catch (...) {
  }
  return empty_object();
}

// First real boolean among the legacy russian_language flags.
std::optional<bool> legacy_russian_flag(const Json& cfg) {
  // The order is a priority: "ai", then "ai_assistant", then the top-level flag. A non-boolean
  // value is skipped rather than converted, so "yes" under "ai" with a top-level false gives
  // false.
  for (const char* section : {"ai", "ai_assistant"}) {
    const Json* s = cfg_child(cfg, section);
    const Json* tg = s ? cfg_child(*s, "trade_guard") : nullptr;
    const Json* flag = tg ? cfg_child(*tg, "russian_language") : nullptr;
    if (flag && flag->is_boolean()) return flag->get<bool>();
  }
  const Json* top = cfg_child(cfg, "russian_language");
  if (top && top->is_boolean()) return top->get<bool>();
  return std::nullopt;
}

// A null language counts as absent, which lets the callers go on to the legacy flags. A value of
// another type is returned and left to normalize_language_setting.
const Json* ui_language_value(const Json& cfg) {
  const Json* ui = cfg_child(cfg, "ui");
  const Json* lang = ui ? cfg_child(*ui, "language") : nullptr;
  return (lang && !lang->is_null()) ? lang : nullptr;
}

// Reduces a locale name to a table language: "ru_RU.UTF-8" becomes "ru_ru.utf_8", loses the part
// from the dot, and its prefix "ru" matches; "en-US" gives "en" the same way. Belarusian and
// Ukrainian map to Russian, and "de_DE" yields nothing so that the caller can try its next
// candidate.
std::optional<std::string> prefix_language(std::string candidate) {
  candidate = text::to_lower(candidate);
  for (char& c : candidate)
    if (c == '-') c = '_';
  if (auto dot = candidate.find('.'); dot != std::string::npos) candidate = candidate.substr(0, dot);
  // Without an underscore find returns npos and substr keeps the whole string, so a bare "en"
  // works too.
  std::string prefix = candidate.substr(0, candidate.find('_'));
  if (prefix == "be" || prefix == "ru" || prefix == "uk") return "ru";
  if (prefix == "en") return "en";
  return std::nullopt;
}

std::vector<std::string> system_locale_codes() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) {
    std::wstring w(name);
    // Narrowing each wide character loses nothing because locale names such as "en-US" are plain
    // ASCII.
    out.emplace_back(w.begin(), w.end());
  }
#else
  // Current locale of the process, then the default one from the environment.
  if (const char* cur = std::setlocale(LC_CTYPE, nullptr)) {
    // Copied at once because a later setlocale call may overwrite the returned string.
    std::string c = cur;
    if (c != "C" && c != "POSIX") out.push_back(c);
  }
  // The first non-empty variable ends this loop even when its value is "C" and nothing is added,
  // so LC_ALL=C hides LANG here.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      std::string c = v;
      if (c != "C" && c != "POSIX") out.push_back(c);
      break;
    }
  }
#endif
  return out;
}

// Looks in the requested language first, then in the default one. The flag tells a stored empty
// text from a miss. The result refers into the table or to the static empty string, so the table
// must outlive it; the function-local static tables do.
const std::string& pick(const Table& table, const std::string& lang, std::string_view key, bool& found) {
  static const std::string empty;
  found = false;
  for (const std::string& l : {lang, std::string(DEFAULT_LANGUAGE)}) {
    auto t = table.find(l);
    if (t == table.end()) continue;
    // The map's default comparator takes only std::string, so the view has to be converted for the
    // lookup.
    auto it = t->second.find(std::string(key));
    if (it != t->second.end()) {
      found = true;
      return it->second;
    }
  }
  return empty;
}

// An explicit language goes through normalize_language, which does not know "auto": passing "auto"
// here gives Russian, not the detected language. Only an absent language consults the
// configuration.
std::string resolve_lang(const std::optional<std::string>& language) {
  return language ? normalize_language(Json(*language)) : get_ui_language(nullptr);
}

// Makes a readable label from a key: "ml_signal_filter" becomes "Ml Signal Filter". Later letters
// of a word are lowered, so "ADX_x" becomes "Adx X".
std::string title_case_key(std::string_view key) {
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '_') c = ' ';
    if (c == ' ') {
      start = true;
      out += c;
      continue;
    }
    // The cast to unsigned char is required because toupper and tolower are undefined for negative
    // char values.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

// Since pick already falls back to Russian, a Russian label wins over the caller's fallback when
// the requested language lacks the key. The fallback and then the title-cased key serve only keys
// missing from both.
std::string translate_label(const Table& table, std::string_view key, std::string_view fallback,
                            const std::optional<std::string>& language) {
  bool found = false;
  const std::string& label = pick(table, resolve_lang(language), key, found);
  if (found) return label;
  if (!fallback.empty()) return std::string(fallback);
  return title_case_key(key);
}

}  // namespace

// Built once on the first call and kept until exit, so references into it stay valid. Keep the key
// sets of both languages equal: a key missing in English shows Russian text, one missing in both
// shows the key itself. Placeholder names must match those the callers of tr pass, and any opening
// brace in a text is taken for a placeholder.
const Table& TEXTS() {
  static const Table t = {
      {"ru",
       {
           {"params.title", "⚙️ Настройка:"},
           {"params.section.strategy", "--- Стратегия ---"},
           {"params.section.filters", "--- Фильтры ---"},
           {"params.section.advanced_filters", "--- Продвинутые фильтры ---"},
           {"params.section.position_management", "--- Управление позицией ---"},
           {"params.section.smart_sl", "--- Smart SL ---"},
           {"params.section.logging", "--- Управление логированием ---"},
           {"params.section.presets", "--- Пресеты ---"},
           {"params.button.tf", "ТФ: {value}"},
           {"params.button.language", "🌐 Язык: {value}"},
           {"params.button.console", "Консоль: {value}"},
           {"params.button.file", "Файл: {value}"},
           {"params.button.presets", "📦 Пресеты"},
           {"params.button.save", "💾 Сохранить и Перезагрузить"},
           {"params.button.cancel", "❌ Отмена"},
           {"params.button.retest", "Ретест уровня"},
           {"params.button.prebreak_impulse", "Фильтр импульса до пробоя"},
           {"params.button.breakout_impulse", "Импульс на пробое"},
           {"params.button.break_even", "Перевод в Б/У"},
           {"params.button.trailing_stop", "Трейлинг Стоп"},
           {"params.button.time_exit", "Выход по времени"},
           {"params.button.smart_sl", "Умный SL (OB/Imbalance)"},
           {"params.updated", "Изменено."},
           {"params.save_success", "✅ Настройки сохранены и применены!\nБот продолжит работу с новой конфигурацией."},
           {"params.cancelled", "❌ Изменения отменены."},
           {"params.error.menu", "❌ Ошибка меню параметров: {error}"},
           {"params.error.save", "❌ Ошибка при сохранении: `{error}`"},
           {"params.edit_value", "Введите новое значение для '{key}':"},
           {"params.presets.title", "📦 *Пресеты*"},
           {"params.presets.warning",
            "Здесь можно загрузить предустановленный пресет или свой снапшот настроек.\n\n⚠️ *Важно:* при выборе "
            "пресета/снапшота изменения *сразу применяются* к основному конфигу, сохраняются на диск и "
            "подхватываются активной торговлей. Черновик (staging) будет перезаписан."},
           {"params.presets.none", "📂 Снапшоты не найдены."},
           {"params.presets.select", "📂 Выберите файл для загрузки:"},
           {"params.presets.loaded_factory", "✅ Пресет «{preset}» применён и сохранён."},
           {"params.presets.loaded_snapshot", "✅ Загружен снапшот: `{filename}`"},
           {"params.presets.saved_snapshot", "💾 Конфиг сохранён как: `{filename}`"},
           {"params.presets.menu_header", "— Выбрать пресет —"},
           {"params.presets.factory.aggressive", "⚡ Агрессивный"},
           {"params.presets.factory.neutral", "⚖️ Нейтральный"},
           {"params.presets.factory.conservative", "🛡️ Консервативный"},
           {"params.presets.load_file", "📂 Загрузить из файла…"},
           {"params.presets.save_current", "💾 Сохранить тек. конфиг"},
           {"params.presets.error", "❌ Ошибка: `{error}`"},
           {"params.presets.back", "⬅️ Назад"},
           {"trade_sides.both", "↔️ Long & Short"},
           {"trade_sides.long_only", "⬆️ Long Only"},
           {"trade_sides.short_only", "⬇️ Short Only"},
           {"trade_sides.auto", "🧠 Auto (by filters/ML)"},
       }},
      {"en",
       {
           {"params.title", "⚙️ Settings:"},
           {"params.section.strategy", "--- Strategy ---"},
           {"params.section.filters", "--- Filters ---"},
           {"params.section.advanced_filters", "--- Advanced Filters ---"},
           {"params.section.position_management", "--- Position Management ---"},
           {"params.section.smart_sl", "--- Smart SL ---"},
           {"params.section.logging", "--- Logging ---"},
           {"params.section.presets", "--- Presets ---"},
           {"params.button.tf", "TF: {value}"},
           {"params.button.language", "🌐 Language: {value}"},
           {"params.button.console", "Console: {value}"},
           {"params.button.file", "File: {value}"},
           {"params.button.presets", "📦 Presets"},
           {"params.button.save", "💾 Save and Reload"},
           {"params.button.cancel", "❌ Cancel"},
           {"params.button.retest", "Level Retest"},
           {"params.button.prebreak_impulse", "Pre-breakout impulse filter"},
           {"params.button.breakout_impulse", "Breakout impulse"},
           {"params.button.break_even", "Break-even"},
           {"params.button.trailing_stop", "Trailing Stop"},
           {"params.button.time_exit", "Time Exit"},
           {"params.button.smart_sl", "Smart SL (OB/Imbalance)"},
           {"params.updated", "Updated."},
           {"params.save_success", "✅ Settings saved and applied!\nThe bot will continue with the updated configuration."},
           {"params.cancelled", "❌ Changes cancelled."},
           {"params.error.menu", "❌ Parameters menu error: {error}"},
           {"params.error.save", "❌ Save error: `{error}`"},
           {"params.edit_value", "Enter a new value for '{key}':"},
           {"params.presets.title", "📦 *Presets*"},
           {"params.presets.warning",
            "Here you can load a built-in preset or your own configuration snapshot.\n\n⚠️ *Important:* choosing a "
            "preset/snapshot applies it to the main config immediately, saves it to disk, and the running bot will "
            "pick it up. The staging draft will be overwritten."},
           {"params.presets.none", "📂 No snapshots found."},
           {"params.presets.select", "📂 Choose a snapshot to load:"},
           {"params.presets.loaded_factory", "✅ Preset '{preset}' has been applied and saved."},
           {"params.presets.loaded_snapshot", "✅ Snapshot loaded: `{filename}`"},
           {"params.presets.saved_snapshot", "💾 Config saved as: `{filename}`"},
           {"params.presets.menu_header", "— Choose preset —"},
           {"params.presets.factory.aggressive", "⚡ Aggressive"},
           {"params.presets.factory.neutral", "⚖️ Neutral"},
           {"params.presets.factory.conservative", "🛡️ Conservative"},
           {"params.presets.load_file", "📂 Load from file…"},
           {"params.presets.save_current", "💾 Save current config"},
           {"params.presets.error", "❌ Error: `{error}`"},
           {"params.presets.back", "⬅️ Back"},
           {"trade_sides.both", "↔️ Long & Short"},
           {"trade_sides.long_only", "⬆️ Long Only"},
           {"trade_sides.short_only", "⬇️ Short Only"},
           {"trade_sides.auto", "🧠 Auto (filters/ML)"},
       }},
  };
  return t;
}

const Table& FILTER_LABELS() {
  static const Table t = {
      {"ru",
       {{"adaptive_epsilon", "Адаптивный ε"},
        {"multi_tf_trend", "МультиТФ тренд"},
        {"adx_filter", "ADX фильтр"},
        {"adx_m5_filter", "ADX M5 фильтр"},
        {"hourly_trend_filter", "Часовой тренд"},
        {"daily_trend_filter", "Дневной тренд"},
        {"h4_trend_filter", "H4 тренд"},
        {"ml_signal_filter", "ML filter"}}},
      {"en",
       {{"adaptive_epsilon", "Adaptive ε"},
        {"multi_tf_trend", "Multi-TF trend"},
        {"adx_filter", "ADX filter"},
        {"adx_m5_filter", "ADX M5 filter"},
        {"hourly_trend_filter", "Hourly trend"},
        {"daily_trend_filter", "Daily trend"},
        {"h4_trend_filter", "H4 trend"},
        {"ml_signal_filter", "ML filter"}}},
  };
  return t;
}

// Copies the wording from TEXTS so that labels and parameter buttons cannot drift apart. The at()
// calls throw when one of these button keys is missing in either language, so a key renamed there
// must be renamed here.
const Table& POSITION_LABELS() {
  static const Table t = [] {
    Table out;
    for (const char* lang : {"ru", "en"}) {
      const auto& texts = TEXTS().at(lang);
      out[lang] = {{"break_even_enabled", texts.at("params.button.break_even")},
                   {"trailing_stop_enabled", texts.at("params.button.trailing_stop")},
                   {"time_exit_enabled", texts.at("params.button.time_exit")}};
    }
    return out;
  }();
  return t;
}

// Trims and lowercases, so " EN " gives "en". Anything else, "auto" included, becomes the default,
// which makes the result usable as a table key.
std::string normalize_language(const Json& value) {
  std::string v = text::to_lower(text::trim(json_scalar_text(value)));
  if (v.empty()) return DEFAULT_LANGUAGE;
  return (v == "ru" || v == "en") ? v : DEFAULT_LANGUAGE;
}

// Unlike normalize_language this keeps "auto", so the result must be resolved before it can select
// a table.
std::string normalize_language_setting(const Json& value) {
  std::string v = text::to_lower(text::trim(json_scalar_text(value)));
  if (v.empty()) return DEFAULT_LANGUAGE;
  return (v == "ru" || v == "en" || v == "auto") ? v : DEFAULT_LANGUAGE;
}

// Candidates are tried in order and unrecognised ones are skipped, not treated as a decision: with
// LANGUAGE=de and LANG=ru_RU.UTF-8 the result is "ru". APP_UI_LANGUAGE comes first and so
// overrides the system. The last resort is "en", whereas a bad stored setting falls back to
// Russian.
std::string detect_system_language() {
  std::vector<std::string> candidates;
  for (const char* name : {"APP_UI_LANGUAGE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name)) candidates.emplace_back(v);
  }
  for (auto& c : system_locale_codes()) candidates.push_back(std::move(c));
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (auto lang = prefix_language(c)) return *lang;
  }
  return "en";
}

// The accessor's reference must stay valid after it returns, because resolve_config passes it on
// to the readers.
void set_ui_config_source(UiConfigSource source) { ui_config_source.store(source); }

// An unknown ui.language such as "de" becomes Russian at once; the legacy flags are read only when
// the value is absent or null. Any exception on the way also ends in the default, so callers get a
// usable language.
std::string get_ui_language(const Json* config_dict) {
  try {
    const Json& cfg = resolve_config(config_dict);
    if (const Json* lang = ui_language_value(cfg)) {
      std::string setting = normalize_language_setting(*lang);
      return setting == "auto" ? detect_system_language() : setting;
    }
    if (auto flag = legacy_russian_flag(cfg)) return *flag ? "ru" : "en";
  } catch (...) {
  }
  return DEFAULT_LANGUAGE;
}

// Follows the same lookup as get_ui_language but leaves "auto" unresolved, which
// toggle_ui_language needs to find its place in the cycle.
std::string get_ui_language_setting(const Json* config_dict) {
  try {
    const Json& cfg = resolve_config(config_dict);
    if (const Json* lang = ui_language_value(cfg)) return normalize_language_setting(*lang);
    if (auto flag = legacy_russian_flag(cfg)) return *flag ? "ru" : "en";
  } catch (...) {
  }
  return DEFAULT_LANGUAGE;
}

// Stores the setting in ui.language but the resolved language in the boolean flags, which cannot
// express "auto". On a system detected as English, "auto" leaves ui.language at "auto" and
// russian_language at false.
std::string set_ui_language(Json* config_dict, const Json& language) {
  const std::string setting = normalize_language_setting(language);
  const std::string resolved = setting == "auto" ? detect_system_language() : setting;
  if (!config_dict || !config_dict->is_object()) return resolved;
  Json& cfg = *config_dict;
  // A value under "ui" that is not a mapping is replaced, while an existing mapping keeps its
  // other entries.
  if (!cfg.contains("ui") || !cfg["ui"].is_object()) cfg["ui"] = Json::object();
  cfg["ui"]["language"] = setting;
  bool mirrored = false;
  // Both sections are updated when both hold a trade_guard mapping, so neither keeps an outdated
  // flag.
  for (const char* section : {"ai", "ai_assistant"}) {
    auto it = cfg.find(section);
    if (it == cfg.end() || !it->is_object()) continue;
    auto tg = it->find("trade_guard");
    if (tg == it->end() || !tg->is_object()) continue;
    (*tg)["russian_language"] = resolved == "ru";
    mirrored = true;
  }
  // With no trade_guard mapping found, one is created under "ai", the section legacy_russian_flag
  // reads first.
  if (!mirrored) {
    if (!cfg.contains("ai") || !cfg["ai"].is_object()) cfg["ai"] = Json::object();
    if (!cfg["ai"].contains("trade_guard") || !cfg["ai"]["trade_guard"].is_object())
      cfg["ai"]["trade_guard"] = Json::object();
    cfg["ai"]["trade_guard"]["russian_language"] = resolved == "ru";
  }
  return resolved;
}

// Cycles ru, en, auto and back to ru. A null mapping still advances from the loaded
// configuration's setting, but nothing is stored. The result is the resolved language, so stepping
// from "en" to "auto" returns the detected one.
std::string toggle_ui_language(Json* config_dict) {
  const std::string current = get_ui_language_setting(config_dict);
  std::string next = "auto";
  if (current == "auto") next = "ru";
  else if (current == "ru") next = "en";
  else if (current == "en") next = "auto";
  return set_ui_language(config_dict, Json(next));
}

// Without a UI language the name is given in the language itself: "ru" alone gives "Русский", "ru"
// with UI "en" gives "Russian". English has the same name in both.
std::string language_name(std::string_view language, std::optional<std::string> ui_language) {
  const std::string lang = normalize_language(Json(std::string(language)));
  const std::string ui = ui_language ? normalize_language(Json(*ui_language)) : lang;
  if (lang == "en") return "English";
  return ui == "en" ? "Russian" : "Русский";
}

// For "auto" the active language is appended: setting "auto", active "en" and UI "ru" give "Авто
// -> English". For a fixed setting the active language matters only as the default for the UI
// language.
std::string language_setting_name(std::string_view setting, std::optional<std::string> active_language,
                                  std::optional<std::string> ui_language) {
  const std::string active = active_language ? normalize_language(Json(*active_language)) : get_ui_language(nullptr);
  const std::string ui = ui_language ? normalize_language(Json(*ui_language)) : active;
  const std::string s = normalize_language_setting(Json(std::string(setting)));
  if (s == "auto") return std::string(ui == "en" ? "Auto" : "Авто") + " -> " + language_name(active, ui);
  return language_name(s, ui);
}

std::string get_ai_language_instruction(std::optional<std::string> language) {
  return resolve_lang(language) == "en" ? "Answer only in English." : "Отвечай только на русском языке.";
}

// Fills placeholders in one pass over the raw text, so "TF: {value}" with value "5m" gives "TF:
// 5m". Inserted values are not scanned again, so braces inside them come out as they are.
std::string tr(std::string_view key, std::optional<std::string> language, const TextValues& values) {
  bool found = false;
  const std::string& raw = pick(TEXTS(), resolve_lang(language), key, found);
  if (!found) return std::string(key);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '{') {
      auto close = raw.find('}', i + 1);
      // An unclosed brace gives up on filling altogether: the raw text is returned and what was
      // built so far is dropped.
      if (close == std::string::npos) return raw;
      const std::string name = raw.substr(i + 1, close - i - 1);
      // With duplicate names the first pair wins, and values the text does not mention are
      // ignored.
      auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
      if (it == values.end()) return raw;  // a placeholder without a value: the unfilled text
      out += it->second;
      i = close + 1;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

std::string translate_filter_label(std::string_view key, std::string_view fallback, std::optional<std::string> language) {
  return translate_label(FILTER_LABELS(), key, fallback, language);
}

std::string translate_position_label(std::string_view key, std::string_view fallback,
                                     std::optional<std::string> language) {
  return translate_label(POSITION_LABELS(), key, fallback, language);
}

}  // namespace qb
