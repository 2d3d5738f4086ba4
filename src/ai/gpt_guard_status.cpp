// The AI module's state as plain text for the Telegram AI menu, read from the live "ai_assistant"
// section and the guard's two counters.
#include "ai/gpt_guard.hpp"

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb {

using namespace guard_detail;

namespace {

// A switch: present takes its truth value (py_truthy; null counts as off), missing takes the default.
bool status_switch(const Json& node, const char* key, bool def) {
  // The key is checked before indexing because operator[] on a const object requires it to exist.
  if (!node.is_object() || !node.contains(key)) return def;
  return py_truthy(node[key]);
}

// Texts and numbers: what is not truthy (missing, null, empty text, zero, empty list) takes the default.
std::string status_text_of(const Json& node, const char* key, const std::string& def) {
  const Json& v = jget(node, key);
  return py_truthy(v) ? jtext(v) : def;
}

// Text that is not a number throws instead of taking the default, and get_status_summary lets that
// reach its caller. For min_rr, an empty string or 0 shows 1.50, while "abc" throws.
double status_number(const Json& node, const char* key, double def) {
  const Json& v = jget(node, key);
  if (!py_truthy(v)) return def;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  auto d = number_of(v);
  if (!d) throw std::invalid_argument(fmt::format("could not convert string to float: '{}'", jtext(v)));
  return *d;
}

// Fractions are cut toward zero for JSON numbers, so 2.9 gives 2, but text must be a whole
// integer: "30" is accepted and "30.5" throws because parsing stops after two characters.
long long status_int(const Json& node, const char* key, long long def) {
  const Json& v = jget(node, key);
  if (!py_truthy(v)) return def;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Checked before the cast, since converting an infinity or NaN to an integer is undefined in
    // C++.
    if (!std::isfinite(d)) throw std::invalid_argument(fmt::format("cannot convert float {} to integer", jtext(v)));
    return static_cast<long long>(std::trunc(d));
  }
  std::string t = text::trim(jtext(v));
  std::size_t pos = 0;
  long long n = 0;
  try {
    n = std::stoll(t, &pos);
  } catch (const std::exception&) {
    // Forces the mismatch below when stoll finds no number or overflows, so both cases end in the
    // same error.
    pos = 0;
  }
  // The emptiness test matters for text made of spaces: it passes the truth check, trims to
  // nothing, and would then match a position of 0.
  if (t.empty() || pos != t.size())
    throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: '{}'", jtext(v)));
  return n;
}

}  // namespace

// Resolves every setting to a display value first and formats them all at the end. Settings come
// from the configuration on each call, so the text follows changes to it, and the defaults written
// here are what the user sees for unset keys.
std::string GPTGuard::get_status_summary() const {
  const Json& cfg = config();
  const Json& ai_raw = jget(cfg, "ai_assistant");
  // A section that is missing or of the wrong type is replaced by an empty object, so the summary
  // is still built, from defaults.
  const Json& ai = ai_raw.is_object() ? ai_raw : empty_object();
  const Json& providers = jget(ai, "providers");
  const Json& tg = jget(ai, "trade_guard");
  const Json& at = jget(ai, "autotuner");
  const Json& us = jget(ai, "universe_selector");
  const Json& dl = jget(ai, "dialog");

  // Any language other than "en" gets the Russian texts.
  const bool en = get_ui_language(&cfg) == "en";
  auto L = [en](const char* ru, const char* en_text) { return std::string(en ? en_text : ru); };
  auto sw = [&](bool on) { return on ? L("ВКЛ", "ON") : L("ВЫКЛ", "OFF"); };

  const bool module_on = status_switch(ai, "enabled", false);
  const std::string runtime_model = status_text_of(ai, "runtime_model", "gpt-5.1-mini");
  // Falls back to the runtime model as already resolved, so with neither key set both lines show
  // the same default.
  const std::string dialog_model = status_text_of(ai, "dialog_model", runtime_model);
  // The nested key wins, then the flat one, then on. A nested null defers to the flat key, unlike
  // status_switch, where null means off: nested null with flat false shows OFF.
  auto provider = [&](const char* key, const char* flat) {
    if (providers.is_object() && providers.contains(key) && !providers[key].is_null()) return py_truthy(providers[key]);
    return status_switch(ai, flat, true);
  };
  const bool p_openai = provider("openai_enabled", "provider_openai_enabled");
  const bool p_gemini = provider("gemini_enabled", "provider_gemini_enabled");
  const bool p_cq = provider("cryptoquant_enabled", "provider_cryptoquant_enabled");

  const bool guard_on = status_switch(tg, "enabled", false);
  std::string mode = lower_u(text::trim(status_text_of(tg, "mode", "advisory")));
  std::string mode_label;
  // "guard" is an alias of the corrector mode. Russian mode names are recognised only while the
  // interface is not English, and any unknown mode is shown as the advisor.
  if (mode == "corrector" || mode == "guard" || (!en && mode == "корректор")) mode_label = L("Корректор", "Corrector");
  else if (mode == "strict" || (!en && mode == "строгий")) mode_label = L("Строгий", "Strict");
  else mode_label = L("Советчик", "Advisor");
  const double min_rr = status_number(tg, "min_rr", 1.5);
  const long long cpm = status_int(tg, "max_calls_per_minute", 30);
  const bool news_on = status_switch(tg, "reject_on_high_news_risk", true);
  std::vector<std::string> levels;
  {
    const Json& v = jget(tg, "news_risk_block_levels");
    if (py_truthy(v)) levels = comma_items(v);
    // Also covers a value that is present but splits into no items, so the filter line does not
    // end up with an empty list.
    if (levels.empty()) levels = {"high", "critical"};
  }
  std::string level_text;
  for (const auto& l : levels) {
    // Known levels are translated and unknown ones printed in lowercase as they stand. In English,
    // "High" and "critical" come out as "high,critical".
    std::string k = lower_u(text::trim(l));
    std::string label;
    if (k == "low") label = L("низкий", "low");
    else if (k == "medium") label = L("средний", "medium");
    else if (k == "high") label = L("высокий", "high");
    else if (k == "critical") label = L("критический", "critical");
    else label = k.empty() ? L("не задан", "not set") : k;
    level_text += (level_text.empty() ? "" : ",") + label;
  }

  const bool tuner_on = status_switch(at, "enabled", false);
  const bool auto_apply = status_switch(at, "auto_apply", false);
  const long long interval = status_int(at, "interval_min", 180);
  const long long lookback = status_int(at, "lookback_days", 14);
  const long long min_trades = status_int(at, "min_trades", 20);

  const bool search_on = status_switch(us, "enabled", false);
  const long long max_symbols = status_int(us, "max_symbols", 20);
  // A missing mode shows as "on_search", while one made only of spaces is truthy, trims to empty
  // and shows as "not set".
  std::string run_mode = lower_u(text::trim(status_text_of(us, "run_mode", "on_search")));
  std::string run_label = run_mode == "on_search" ? L("по /search", "via /search")
                          : run_mode.empty()      ? L("не задан", "not set")
                                                  : run_mode;

  const bool dialog_on = status_switch(dl, "enabled", false);
  const long long per_day = status_int(dl, "max_questions_per_day", 20);
  const long long vip = status_int(dl, "max_questions_per_day_vip", 100);
  const bool stats_an = status_switch(dl, "allow_statistics_analysis", true);
  const bool coin_an = status_switch(dl, "allow_symbol_analysis", true);

  // Counts entries by age instead of taking the size of the window, because this const method does
  // not prune old ones. A call exactly 60 seconds old still counts. If the clock throws, the line
  // shows 0 and the rest of the summary survives.
  long long calls = 0;
  try {
    const double now = clock().now_seconds();
    for (double t : _trade_guard_calls_window)
      if (now - t <= 60.0) ++calls;
  } catch (const std::exception&) {
    calls = 0;
  }
  long long today = 0;
  // Uses find because operator[] would insert a day and cannot be used in a const method; a day
  // without questions shows 0.
  if (auto it = _dialog_usage_by_day.find(_local_today()); it != _dialog_usage_by_day.end()) today = it->second;

  // The order here is the order on screen, and each empty string becomes the blank line between
  // two sections. Both languages share this one list, so a new line needs both texts.
  std::vector<std::string> lines = {
      L("AI-модуль: ", "AI module: ") + sw(module_on),
      L("Рабочая модель: ", "Runtime model: ") + runtime_model,
      L("Диалоговая модель: ", "Dialog model: ") + dialog_model,
      fmt::format("{}OpenAI={} Gemini={} CryptoQuant={}", L("Провайдеры: ", "Providers: "), sw(p_openai), sw(p_gemini),
                  sw(p_cq)),
      "",
      L("AI-защита входа:", "AI trade protection:"),
      L("  - Включена: ", "  - Enabled: ") + sw(guard_on),
      L("  - Режим: ", "  - Mode: ") + mode_label,
      L("  - Мин. RR: ", "  - Min RR: ") + text::fmt_fixed(min_rr, 2),
      fmt::format("{}{}{}", L("  - Лимит вызовов: ", "  - Call limit: "), cpm, L("/мин", "/min")),
      fmt::format("{}{}", L("  - Вызовов за минуту: ", "  - Calls in the last minute: "), calls),
      fmt::format("{}{} {}{}", L("  - Фильтр новостей: ", "  - News filter: "), sw(news_on), L("уровни=", "levels="),
                  level_text),
      "",
      L("AI-автотюнер:", "AI autotuner:"),
      L("  - Включен: ", "  - Enabled: ") + sw(tuner_on),
      L("  - Автоприменение: ", "  - Auto-apply: ") + sw(auto_apply),
      fmt::format("{}{}{}", L("  - Интервал: ", "  - Interval: "), interval, L(" мин", " min")),
      fmt::format("{}{}{}", L("  - Окно анализа: ", "  - Analysis window: "), lookback, L(" дн", " d")),
      fmt::format("{}{}", L("  - Мин. сделок: ", "  - Min trades: "), min_trades),
      "",
      L("AI-поиск монет:", "AI coin search:"),
      L("  - Включен: ", "  - Enabled: ") + sw(search_on),
      fmt::format("{}{}", L("  - Макс. монет: ", "  - Max coins: "), max_symbols),
      L("  - Режим запуска: ", "  - Launch mode: ") + run_label,
      "",
      L("Диалог в Telegram:", "Dialog in Telegram:"),
      L("  - Включен: ", "  - Enabled: ") + sw(dialog_on),
      fmt::format("{}{}/{}", L("  - Вопросов сегодня: ", "  - Questions today: "), today, per_day),
      fmt::format("{}{}{}", L("  - VIP-лимит: ", "  - VIP limit: "), vip, L("/день", "/day")),
      L("  - Анализ статистики: ", "  - Statistics analysis: ") + sw(stats_an),
      L("  - Анализ монеты: ", "  - Coin analysis: ") + sw(coin_an),
  };
  std::string out;
  // The separator goes before every line but the first, so the message has no trailing line break.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace qb
