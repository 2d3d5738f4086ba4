#include "launcher/field_validation.hpp"

#include "launcher/field_values.hpp"
#include "launcher/ui_text.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace qb::launcher {
namespace {

struct Text {
  const char* ru;
  const char* en;
};


std::optional<double> number_of(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return numeric_value(v);
}

// A whole number: numbers truncated, texts only when they are written as one.
std::optional<double> whole_number_of(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) return std::trunc(v.get<double>());
  if (v.is_string()) {
    std::string t = text::trim(v.get<std::string>());
    if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return parse_number_text(t, true);
  }
  return std::nullopt;
}

std::string pick(std::string_view lang, const Text& t) { return pick_text(lang, t.ru, t.en); }

}  // namespace

std::string field_warning_text(std::string_view path, const Json& v, std::string_view lang) {
  if (path == "risk_management.risk_amount") {
    auto n = number_of(v);
    if (!n) return {};
    if (*n >= 5)
      return pick(lang, {"Риск на сделку заметно выше базового fixed amount. Повышайте его только после проверки "
                         "исполнения стопов и проскальзывания.",
                         "Fixed-dollar risk is far above the baseline. Increase it only after stop execution and "
                         "slippage are verified."});
    if (*n > 1)
      return pick(lang, {"Риск на сделку выше базового значения. Сначала убедитесь, что аномальные перерасходы риска "
                         "уже устранены.",
                         "Fixed-dollar risk is above the baseline value. First confirm that abnormal risk overruns are "
                         "already resolved."});
    return {};
  }
  if (path == "risk_management.risk_percent") {
    auto n = number_of(v);
    if (!n) return {};
    if (*n >= 0.01)
      return pick(lang, {"Это высокий риск на сделку для percent-режима. Просадка и хвостовой риск могут вырасти резко.",
                         "This is a high per-trade risk for percent mode. Drawdown and tail risk can rise sharply."});
    if (*n >= 0.005)
      return pick(lang, {"Риск на сделку уже агрессивный. Проверьте просадку и серию убытков в БТ до запуска в прод.",
                         "Per-trade risk is already aggressive. Review drawdown and losing streaks in backtests before "
                         "going live."});
    return {};
  }
  if (path == "risk_management.max_total_risk_exposure_percent") {
    auto n = number_of(v);
    if (!n) return {};
    if (*n >= 0.05)
      return pick(lang, {"Суммарный открытый риск высокий. Коррелированные альты могут одновременно усилить просадку.",
                         "Total open risk is high. Correlated alt positions may amplify drawdown at the same time."});
    if (*n >= 0.03)
      return pick(lang, {"Суммарный открытый риск уже повышен. Проверьте, не накладываются ли позиции по одному "
                         "рыночному режиму.",
                         "Total open risk is already elevated. Check whether positions stack on the same market regime."});
    return {};
  }
  if (path == "risk_management.max_margin_allocation_percent") {
    auto n = number_of(v);
    if (!n) return {};
    if (*n >= 0.9)
      return pick(lang, {"Почти весь капитал может быть занят под маржу. Буфер на ошибки исполнения будет минимальным.",
                         "Almost all equity may be tied up as margin. The execution safety buffer will be minimal."});
    if (*n >= 0.75)
      return pick(lang, {"Высокая доля капитала под маржой. Это снижает запас прочности при серии убыточных сделок.",
                         "A large share of equity may be locked in margin. This reduces the buffer during a losing "
                         "streak."});
    return {};
  }
  if (path == "risk_management.max_open_positions") {
    auto n = whole_number_of(v);
    if (n && *n >= 5)
      return pick(lang, {"Много одновременных позиций. Корреляция между монетами может заметно увеличить общий риск.",
                         "Many simultaneous positions are allowed. Correlation across symbols can materially increase "
                         "total risk."});
    return {};
  }
  if (path == "leverage") {
    auto n = number_of(v);
    if (!n) return {};
    if (*n >= 20)
      return pick(lang, {"Высокое плечо усиливает проскальзывание, хвостовой риск и чувствительность к ошибкам исполнения.",
                         "High leverage magnifies slippage, tail risk, and sensitivity to execution errors."});
    if (*n >= 10)
      return pick(lang, {"Плечо уже повышенное. Проверьте, что риск и маржинальные лимиты согласованы между собой.",
                         "Leverage is already elevated. Check that risk settings and margin limits still agree with "
                         "each other."});
    return {};
  }
  if (ends_with(path, ".ml_infer.threshold")) {
    auto n = number_of(v);
    if (n && *n <= 0.55)
      return pick(lang, {"Низкий ML-порог может резко увеличить число шумных сигналов. Меняйте его только сеткой в БТ.",
                         "A low ML threshold may sharply increase noisy signals. Change it only through a backtest "
                         "grid."});
    return {};
  }
  if (path == "ai_assistant.trade_guard.fail_open_on_timeout") {
    if (py_truthy(v))
      return pick(lang, {"При таймауте AI Guard сделка сможет пройти без ответа модели. Это ослабляет защитный слой.",
                         "A trade may pass without an AI Guard answer when the provider times out. This weakens the "
                         "safety layer."});
    return {};
  }
  if (path == "ai_assistant.trade_guard.require_explicit_pass") {
    if (!py_truthy(v))
      return pick(lang, {"Без явного PASS Guard становится мягче. Низкокачественные входы будут проходить легче.",
                         "Without an explicit PASS the Guard becomes softer. Lower-quality entries will pass more "
                         "easily."});
    return {};
  }
  if (path == "ai_assistant.autotuner.auto_apply") {
    if (py_truthy(v))
      return pick(lang, {"Autotuner будет применять изменения автоматически. Для первой проверки безопаснее режим "
                         "рекомендаций без auto-apply.",
                         "Autotuner will apply changes automatically. For the first rollout, recommendation-only mode "
                         "is safer."});
    return {};
  }
  if (path == "position_management.sync_block_entries_on_external") {
    if (!py_truthy(v))
      return pick(lang, {"Новые входы не будут блокироваться при внешней позиции на бирже. Возможны дубли по одному "
                         "символу.",
                         "New entries will not be blocked while an external exchange position exists. Duplicate "
                         "exposure per symbol is possible."});
    return {};
  }
  return {};
}

std::string validation_summary_text(int errors, int warnings, std::string_view lang) {
  if (errors > 0)
    return fmt::format(fmt::runtime(pick_text(lang,
                                              "Невалидных полей: {}. Сохранение будет заблокировано, пока ошибки не "
                                              "исправлены.",
                                              "Invalid fields: {}. Saving stays blocked until they are fixed.")),
                       errors);
  if (warnings > 0)
    return fmt::format(fmt::runtime(pick_text(lang,
                                              "Предупреждений по конфигу: {}. Проверьте рискованные параметры перед "
                                              "запуском.",
                                              "Config warnings: {}. Review risky settings before starting the bot.")),
                       warnings);
  return pick_text(lang, "Критичных замечаний по текущим полям нет.", "No critical issues are currently detected.");
}

std::string initial_validation_summary(std::string_view lang) {
  return pick_text(lang, "Предупреждений по конфигу пока нет", "No config warnings detected yet");
}

}  // namespace qb::launcher
