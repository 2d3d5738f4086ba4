#include "launcher/field_catalogue.hpp"

#include "config/config_limits.hpp"
#include "launcher/field_values.hpp"
#include "launcher/ui_text.hpp"

#include <array>

namespace qb::launcher {
namespace {

struct SectionTitle {
  const char* en;
  const char* ru;
  bool tf_prefix;  // the title of a timeframe branch carries its tag
};

constexpr SectionTitle kSections[] = {
    {"Voice alerts", "Голосовые уведомления", false},
    {"Execution scope", "Торговая ветка", false},
    {"Trade direction", "Торговое направление", false},
    {"Active strategy", "Активная стратегия", false},
    {"Breakout validation", "Проверка пробоя", true},
    {"Level discovery", "Поиск уровней", true},
    {"Entry confirmation", "Подтверждение входа", true},
    {"Risk and limits", "Риск и лимиты", false},
    {"Execution costs", "Издержки исполнения", false},
    {"Backtest and execution", "Бэктест и исполнение", false},
    {"Core filters", "Базовые фильтры", false},
    {"Pre-breakout exhaustion", "Истощение до пробоя", false},
    {"Breakout impulse", "Импульс свечи пробоя", false},
    {"AI layer", "AI-слой", false},
    {"AI Trade Guard", "AI Trade Guard", false},
    {"AutoTuner", "AutoTuner", false},
    {"Providers and context", "Провайдеры и контекст", false},
    {"Runtime ML thresholds", "Runtime ML thresholds", true},
    {"Break-even and trailing", "Break-even и trailing", false},
    {"Time-based exit", "Выход по времени", false},
    {"Smart stop-loss", "Smart stop-loss", false},
    {"Initial stop", "Первичный стоп", false},
    {"External position sync", "Синхронизация внешних позиций", false},
};

enum class Choices {
  none,
  voice,
  active_tf,
  trade_sides,
  active_strategy,
  level_tf_1m,
  level_tf_5m,
  level_tf_15m,
  risk_mode,
  ai_mode,
  guard_mode,
  trailing_mode,
};

struct Row {
  int number;
  const char* path;
  const char* tab;
  int section;
  FieldKind kind;
  double min;
  double max;
  bool has_bounds;
  const char* default_value;  // nullptr: none
  bool working_default;       // the working value at the path, else default_value
  Choices choices;
  const char* label_en;
  const char* label_ru;
  const char* help_en;
  const char* help_ru;
};

// clang-format off
constexpr Row kRows[] = {
    {1, "voice.enabled", "main", 0, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable voice alerts", "Включить голосовые уведомления",
     "Enables spoken alerts for status updates, trades, and service messages.",
     "Включает озвучивание статусов, сделок и сервисных сообщений бота."},
    {2, "voice.voice_name", "main", 0, FieldKind::choice, 0, 0, false, "Irina", false, Choices::voice,
     "System voice", "Системный голос",
     "Selects the system TTS voice. Russian and English locales usually expose different voices.",
     "Выбирает голос системного TTS. Для русской и английской локали обычно доступны разные голоса."},
    {3, "voice.rate", "main", 0, FieldKind::integer, 80, 300, true, "180", false, Choices::none,
     "Speech rate", "Скорость речи",
     "Playback speed for spoken notifications.",
     "Скорость воспроизведения голосовых уведомлений."},
    {4, "voice.volume", "main", 0, FieldKind::real, 0.01, 1.0, true, "1.0", false, Choices::none,
     "Speech volume", "Громкость речи",
     "System TTS volume used for spoken notifications.",
     "Громкость системного TTS для голосовых уведомлений."},
    {5, "strategies_config.pivot_breakout.active_tf", "main", 1, FieldKind::choice, 0, 0, false, "1m", false, Choices::active_tf,
     "Active execution timeframe", "Активный торговый ТФ",
     "Selects the strategy branch used for live trading and the runtime settings tied to it.",
     "Выбирает ветку стратегии, которая используется для живой торговли и связанных runtime-параметров."},
    {6, "trade_sides", "main", 2, FieldKind::choice, 0, 0, false, "auto", false, Choices::trade_sides,
     "Allowed entry sides", "Разрешённые стороны входа",
     "Defines whether the bot may open long, short, or both sides.",
     "Определяет, может ли бот открывать long, short или обе стороны."},
    {7, "active_strategy", "strategy", 3, FieldKind::choice, 0, 0, false, "pivot_breakout", false, Choices::active_strategy,
     "Current strategy", "Текущая стратегия",
     "Primary strategy that the launcher treats as the default working branch.",
     "Основная стратегия, которую launcher считает рабочей веткой по умолчанию."},
    {8, "strategies_config.pivot_breakout.1m.entry_logic.breakout_epsilon_pct", "strategy", 4, FieldKind::real, 0.0, 0.05, true, "0.001", false, Choices::none,
     "1M breakout tolerance", "1M допуск пробоя",
     "Price tolerance used when confirming that a level breakout is valid.",
     "Допуск отклонения цены при подтверждении пробоя уровня."},
    {9, "strategies_config.pivot_breakout.5m.entry_logic.breakout_epsilon_pct", "strategy", 4, FieldKind::real, 0.0, 0.05, true, "0.001", false, Choices::none,
     "5M breakout tolerance", "5M допуск пробоя",
     "Price tolerance used when confirming that a level breakout is valid.",
     "Допуск отклонения цены при подтверждении пробоя уровня."},
    {10, "strategies_config.pivot_breakout.15m.entry_logic.breakout_epsilon_pct", "strategy", 4, FieldKind::real, 0.0, 0.05, true, "0.001", false, Choices::none,
     "15M breakout tolerance", "15M допуск пробоя",
     "Price tolerance used when confirming that a level breakout is valid.",
     "Допуск отклонения цены при подтверждении пробоя уровня."},
    {11, "strategies_config.pivot_breakout.1m.level_finding.timeframe", "strategy", 5, FieldKind::choice, 0, 0, false, "5m", false, Choices::level_tf_1m,
     "1M level timeframe", "1M level timeframe",
     "Higher timeframe used to build levels for the 1m branch.",
     "На каком старшем ТФ искать уровни для ветки 1m."},
    {12, "strategies_config.pivot_breakout.1m.level_finding.min_touches", "strategy", 5, FieldKind::integer, 1, 20, true, "3", false, Choices::none,
     "Minimum touches", "Минимум касаний",
     "How many independent touches are required before a level is considered usable.",
     "Сколько независимых касаний нужно, чтобы уровень считался рабочим."},
    {13, "strategies_config.pivot_breakout.1m.level_finding.proximity_pct", "strategy", 5, FieldKind::real, 0.0, 0.05, true, "0.0018", false, Choices::none,
     "1M level merge tolerance", "Допуск склейки уровней 1M",
     "Tolerance used to merge nearby 1M levels into one cluster.",
     "Допуск, с которым близкие уровни на 1m объединяются в один кластер."},
    {14, "strategies_config.pivot_breakout.5m.level_finding.timeframe", "strategy", 5, FieldKind::choice, 0, 0, false, "15m", false, Choices::level_tf_5m,
     "5M level timeframe", "5M level timeframe",
     "Higher timeframe used to build levels for the 5m branch.",
     "На каком старшем ТФ искать уровни для ветки 5m."},
    {15, "strategies_config.pivot_breakout.5m.level_finding.min_touches", "strategy", 5, FieldKind::integer, 1, 20, true, "3", false, Choices::none,
     "Minimum touches", "Минимум касаний",
     "How many independent touches are required before a level is considered usable.",
     "Сколько независимых касаний нужно, чтобы уровень считался рабочим."},
    {16, "strategies_config.pivot_breakout.5m.level_finding.proximity_pct", "strategy", 5, FieldKind::real, 0.0, 0.05, true, "0.0022", false, Choices::none,
     "5M level merge tolerance", "Допуск склейки уровней 5M",
     "Tolerance used to merge nearby 5M levels into one cluster.",
     "Допуск, с которым близкие уровни на 5m объединяются в один кластер."},
    {17, "strategies_config.pivot_breakout.15m.level_finding.timeframe", "strategy", 5, FieldKind::choice, 0, 0, false, "1h", false, Choices::level_tf_15m,
     "15M level timeframe", "15M level timeframe",
     "Higher timeframe used to build levels for the 15m branch.",
     "На каком старшем ТФ искать уровни для ветки 15m."},
    {18, "strategies_config.pivot_breakout.15m.level_finding.min_touches", "strategy", 5, FieldKind::integer, 1, 20, true, "3", false, Choices::none,
     "Minimum touches", "Минимум касаний",
     "How many independent touches are required before a level is considered usable.",
     "Сколько независимых касаний нужно, чтобы уровень считался рабочим."},
    {19, "strategies_config.pivot_breakout.15m.level_finding.proximity_pct", "strategy", 5, FieldKind::real, 0.0, 0.05, true, "0.0028", false, Choices::none,
     "15M level merge tolerance", "Допуск склейки уровней 15M",
     "Tolerance used to merge nearby 15M levels into one cluster.",
     "Допуск, с которым близкие уровни на 15m объединяются в один кластер."},
    {20, "strategies_config.pivot_breakout.1m.level_finding.lookback_period", "strategy", 5, FieldKind::integer, 10, 5000, true, "120", false, Choices::none,
     "Level lookback bars", "История уровней, баров",
     "How many historical bars to inspect when searching for local levels.",
     "Сколько исторических баров использовать для поиска локальных уровней."},
    {21, "strategies_config.pivot_breakout.1m.level_finding.min_bar_distance", "strategy", 5, FieldKind::integer, 0, 500, true, "14", false, Choices::none,
     "Minimum distance between touches", "Мин. расстояние между касаниями",
     "Minimum spacing between touches so the same cluster is not counted twice.",
     "Минимальный интервал между касаниями уровня, чтобы не считать один кластер повторно."},
    {22, "strategies_config.pivot_breakout.5m.level_finding.lookback_period", "strategy", 5, FieldKind::integer, 10, 5000, true, "120", false, Choices::none,
     "Level lookback bars", "История уровней, баров",
     "How many historical bars to inspect when searching for local levels.",
     "Сколько исторических баров использовать для поиска локальных уровней."},
    {23, "strategies_config.pivot_breakout.5m.level_finding.min_bar_distance", "strategy", 5, FieldKind::integer, 0, 500, true, "14", false, Choices::none,
     "Minimum distance between touches", "Мин. расстояние между касаниями",
     "Minimum spacing between touches so the same cluster is not counted twice.",
     "Минимальный интервал между касаниями уровня, чтобы не считать один кластер повторно."},
    {24, "strategies_config.pivot_breakout.15m.level_finding.lookback_period", "strategy", 5, FieldKind::integer, 10, 5000, true, "120", false, Choices::none,
     "Level lookback bars", "История уровней, баров",
     "How many historical bars to inspect when searching for local levels.",
     "Сколько исторических баров использовать для поиска локальных уровней."},
    {25, "strategies_config.pivot_breakout.15m.level_finding.min_bar_distance", "strategy", 5, FieldKind::integer, 0, 500, true, "14", false, Choices::none,
     "Minimum distance between touches", "Мин. расстояние между касаниями",
     "Minimum spacing between touches so the same cluster is not counted twice.",
     "Минимальный интервал между касаниями уровня, чтобы не считать один кластер повторно."},
    {26, "strategies_config.pivot_breakout.1m.entry_logic.retest_confirmation_bars", "strategy", 6, FieldKind::integer, 0, 100, true, "2", false, Choices::none,
     "Retest confirmation bars", "Свечей для подтверждения ретеста",
     "How many bars are allowed for retest confirmation after the breakout.",
     "Сколько свечей выделяется на подтверждение ретеста после пробоя."},
    {27, "strategies_config.pivot_breakout.1m.entry_logic.confirm_on_retest", "strategy", 6, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Level retest", "Ретест уровня",
     "When enabled, the entry waits for a confirmed level retest; when disabled, the strategy may enter on the breakout itself.",
     "Если включено, вход выполняется только после подтверждённого ретеста уровня; если выключено, допускается вход на пробое."},
    {28, "strategies_config.pivot_breakout.1m.entry_logic.breakout_confirm_by_close", "strategy", 6, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Require candle-close confirmation", "Подтверждать закрытием свечи",
     "Open a trade only when the breakout is confirmed by a candle close beyond the level.",
     "Открывать сделку только если пробой подтверждён закрытием свечи за уровнем."},
    {29, "strategies_config.pivot_breakout.1m.entry_logic.retest_timeout_bars", "strategy", 6, FieldKind::integer, 0, 500, true, "12", false, Choices::none,
     "Retest timeout bars", "Таймаут ретеста, баров",
     "How many bars to wait for a retest before the signal is cancelled.",
     "Сколько баров ждать ретест до отмены сигнала."},
    {30, "strategies_config.pivot_breakout.1m.entry_logic.retest_epsilon_pct", "strategy", 6, FieldKind::real, 0.0, 0.05, true, "0.001", false, Choices::none,
     "Retest tolerance, %", "Допуск ретеста, %",
     "Price tolerance used to decide whether the return to the level counts as a valid retest.",
     "Ценовой допуск для того, чтобы считать возврат к уровню полноценным ретестом."},
    {31, "risk_management.risk_mode", "risk", 7, FieldKind::choice, 0, 0, false, "amount", false, Choices::risk_mode,
     "Risk sizing mode", "Режим расчёта риска",
     "Controls whether risk is sized as a fixed amount or a balance fraction.",
     "Определяет, рассчитывается ли риск фиксированной суммой или долей от баланса."},
    {32, "risk_management.risk_amount", "risk", 7, FieldKind::real, 0, 0, false, "1.0", false, Choices::none,
     "Risk per trade, USD", "Риск на сделку, USD",
     "Fixed cash risk per trade. Do not increase it until stop execution quality and slippage are verified.",
     "Фиксированный денежный риск на одну сделку. Не увеличивайте его, пока не проверено качество исполнения стопов и проскальзывания."},
    {33, "risk_management.risk_percent", "risk", 7, FieldKind::real, 0, 0, false, "0.004", false, Choices::none,
     "Risk per trade, balance fraction", "Риск на сделку, доля баланса",
     "Fraction of balance the strategy may lose on a single trade when percent risk mode is active.",
     "Доля баланса, которую стратегия готова потерять в одной сделке, если выбран процентный режим риска."},
    {34, "risk_management.max_open_positions", "risk", 7, FieldKind::integer, 0, 0, false, "3", false, Choices::none,
     "Maximum open positions", "Макс. открытых позиций",
     "Hard cap on how many positions may stay open at the same time.",
     "Жёсткий лимит количества одновременно открытых позиций."},
    {35, "risk_management.trade_cooldown_minutes", "risk", 7, FieldKind::integer, 0, 0, false, "2", false, Choices::none,
     "Post-trade cooldown, min", "Кулдаун после сделки, мин",
     "Cooldown after a trade closes before the bot may open a new position under the same workflow.",
     "Пауза после закрытия сделки, в течение которой бот не будет открывать новую позицию по тому же сценарию."},
    {36, "risk_management.max_total_risk_exposure_percent", "risk", 7, FieldKind::real, 0, 0, false, "0.02", false, Choices::none,
     "Maximum total risk exposure", "Макс. совокупный риск",
     "Total risk cap across all open positions relative to account capital.",
     "Лимит суммарного риска по всем открытым позициям относительно капитала."},
    {37, "risk_management.max_margin_allocation_percent", "risk", 7, FieldKind::real, 0, 0, false, "0.85", false, Choices::none,
     "Maximum margin allocation", "Макс. доля маржи",
     "Limits what share of available margin may be consumed by all positions combined.",
     "Ограничивает, какую часть доступной маржи можно занять всеми позициями вместе."},
    {38, "risk_management.risk_per_trade_pct", "risk", 7, FieldKind::real, 0, 0, false, "0.005", false, Choices::none,
     "Auxiliary risk per trade", "Доп. риск на сделку",
     "Auxiliary per-trade risk fraction kept for compatibility with legacy sizing logic.",
     "Вспомогательный процент риска для совместимости старых веток стратегии и расчётов размера позиции."},
    {39, "transaction_costs.commission_rate", "risk", 8, FieldKind::real, 0.0, 0.1, true, "0.0004", false, Choices::none,
     "Exchange commission rate", "Комиссия биржи",
     "Commission rate used in backtests and trade-result estimates.",
     "Комиссия, учитываемая в бэктестах и оценке фактического результата сделки."},
    {40, "transaction_costs.stop_slippage_pct", "risk", 8, FieldKind::real, 0.0, 0.1, true, "0.0005", false, Choices::none,
     "Stop slippage", "Проскальзывание стопа",
     "Estimated extra price drift when a stop-loss is executed.",
     "Оценка дополнительного отклонения цены при срабатывании стоп-лосса."},
    {41, "transaction_costs.backtest_slippage_multiplier", "risk", 8, FieldKind::real, 0.0, 20.0, true, "1.0", false, Choices::none,
     "Backtest slippage multiplier", "Множитель проскальзывания БТ",
     "Scales the base slippage model used in backtests.",
     "Усиливает или ослабляет базовую модель проскальзывания в бэктесте."},
    {42, "backtest_initial_capital", "risk", 9, FieldKind::real, 0.0, 1000000000.0, true, "1000.0", false, Choices::none,
     "Backtest starting capital", "Стартовый капитал БТ",
     "Base capital used to size positions and compute performance in backtests.",
     "Базовый капитал, относительно которого считаются проценты, размеры позиций и итоговая доходность в БТ."},
    {43, "leverage", "risk", 9, FieldKind::integer, 0, 0, false, "20", false, Choices::none,
     "Leverage", "Плечо",
     "Leverage assumed when sizing positions and running backtests.",
     "Плечо, которое учитывается в расчёте позиции и сценариях бэктеста."},
    {44, "filters_enabled.adaptive_epsilon", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Adaptive epsilon", "Адаптивный epsilon",
     "Adjusts breakout and retest tolerances to current market volatility.",
     "Подстраивает допуск пробоя и ретеста под текущую волатильность рынка."},
    {45, "filters_enabled.multi_tf_trend", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Multi-timeframe trend", "Мульти-TF тренд",
     "Checks whether the lower-timeframe setup agrees with higher-timeframe trend direction.",
     "Проверяет, совпадает ли сигнал младшего ТФ с направлением более старших таймфреймов."},
    {46, "filters_enabled.adx_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "ADX H1", "ADX H1",
     "Uses hourly ADX to avoid trading in overly weak trend conditions.",
     "Использует ADX на часовом таймфрейме, чтобы избегать слишком слабого тренда."},
    {47, "filters_enabled.adx_m5_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "ADX M5", "ADX M5",
     "Uses local M5 ADX to filter impulses that lack sufficient strength.",
     "Использует локальный ADX на M5 для фильтрации импульсов с недостаточной силой."},
    {48, "filters_enabled.hourly_trend_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Hourly trend", "Часовой тренд",
     "Allows trades only in the direction of the hourly trend.",
     "Пропускает сделки только в направлении часового тренда."},
    {49, "filters_enabled.daily_trend_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Daily trend", "Дневной тренд",
     "Restricts trades to the direction of the higher daily trend.",
     "Ограничивает сделки направлением старшего дневного тренда."},
    {50, "filters_enabled.h4_trend_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "H4 trend", "H4 тренд",
     "Adds an additional directional check against the H4 trend.",
     "Добавляет дополнительную проверку направления по четырёхчасовому тренду."},
    {51, "filters_enabled.ml_signal_filter", "filters", 10, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "ML signal gate", "ML-гейт сигналов",
     "Requires the runtime ML model to approve the signal.",
     "Требует, чтобы ML-модель пропустила сигнал в runtime."},
    {52, "advanced_settings.prebreak_exhaustion_filter.enabled", "filters", 11, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable exhaustion filter", "Включить фильтр истощения",
     "Enables the check for an overextended move before the breakout even happens.",
     "Включает проверку, не выдохся ли импульс ещё до пробоя уровня."},
    {53, "advanced_settings.prebreak_exhaustion_filter.lookback_bars", "filters", 11, FieldKind::integer, 1, 500, true, "30", false, Choices::none,
     "Lookback window, bars", "Окно анализа, баров",
     "How many recent bars to inspect before the breakout.",
     "Сколько последних баров анализировать перед пробоем."},
    {54, "advanced_settings.prebreak_exhaustion_filter.same_color_min", "filters", 11, FieldKind::integer, 0, 50, true, "3", false, Choices::none,
     "Minimum same-direction candles", "Мин. однонаправленных свечей",
     "How many consecutive same-direction candles count as a pre-breakout stretch.",
     "Сколько подряд однонаправленных свечей считать признаком перегрева."},
    {55, "advanced_settings.prebreak_exhaustion_filter.min_body_k_atr", "filters", 11, FieldKind::real, 0.0, 20.0, true, "0.9", false, Choices::none,
     "Minimum body size, ATR", "Мин. размер тела, ATR",
     "Minimum candle body size in ATR terms required to treat the move as meaningful.",
     "Минимальный размер тела свечи в ATR, чтобы считать импульс значимым."},
    {56, "advanced_settings.prebreak_exhaustion_filter.cum_body_k_atr", "filters", 11, FieldKind::real, 0.0, 50.0, true, "2.8", false, Choices::none,
     "Minimum cumulative body, ATR", "Мин. суммарное тело, ATR",
     "Cumulative candle-body threshold expressed in ATR units.",
     "Порог по суммарному телу свечей относительно ATR."},
    {57, "advanced_settings.breakout_impulse_check.enabled", "filters", 12, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable breakout impulse filter", "Включить impulse-check",
     "Enables a quality filter for the breakout candle itself.",
     "Включает фильтр качества самой свечи пробоя."},
    {58, "advanced_settings.breakout_impulse_check.breakout_atr_multiplier", "filters", 12, FieldKind::real, 0.0, 20.0, true, "1.2", false, Choices::none,
     "Minimum breakout ATR multiple", "Мин. breakout ATR multiple",
     "Minimum impulse required from the breakout candle relative to ATR.",
     "Какой минимум импульса нужен относительно ATR для свечи пробоя."},
    {59, "advanced_settings.breakout_impulse_check.min_body_to_range", "filters", 12, FieldKind::real, 0.0, 1.0, true, "0.6", false, Choices::none,
     "Minimum body / range", "Мин. body / range",
     "Minimum share of the candle range that must come from the candle body.",
     "Минимальная доля тела свечи в её полном диапазоне."},
    {60, "advanced_settings.breakout_impulse_check.max_wick_frac", "filters", 12, FieldKind::real, 0.0, 1.0, true, "0.35", false, Choices::none,
     "Maximum wick fraction", "Макс. доля тени",
     "Maximum wick share allowed on the breakout candle.",
     "Максимальная допустимая доля тени у свечи пробоя."},
    {61, "advanced_settings.breakout_impulse_check.min_rvol", "filters", 12, FieldKind::real, 0.0, 100.0, true, "1.5", false, Choices::none,
     "Minimum relative volume", "Мин. относительный объём",
     "Minimum relative volume required to confirm breakout impulse.",
     "Минимальный относительный объём для подтверждения импульса."},
    {62, "ai_assistant.enabled", "ai_ml", 13, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable AI layer", "Включить AI-модуль",
     "Master switch for the AI layer: Guard, assistant, autotuner, and analysis flows.",
     "Общий переключатель AI-функций: Guard, помощник, autotuner и анализ."},
    {63, "ai_assistant.mode", "ai_ml", 13, FieldKind::choice, 0, 0, false, "corrector", false, Choices::ai_mode,
     "AI operating mode", "Режим AI-модуля",
     "Defines how AI components operate in runtime and assistant workflows.",
     "Определяет, как AI-компоненты работают в runtime и вспомогательных сценариях."},
    {64, "ai_assistant.trade_guard.enabled", "ai_ml", 14, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable AI Trade Guard", "Включить AI Trade Guard",
     "Enables the AI layer that decides whether new trade entries may pass.",
     "Включает AI-слой, который решает, допускать ли новые входы."},
    {65, "ai_assistant.trade_guard.min_rr", "ai_ml", 14, FieldKind::real, 0.0, 10.0, true, "0.0", false, Choices::none,
     "Minimum risk/reward", "Мин. риск/прибыль",
     "Minimum risk/reward ratio that AI Guard will accept.",
     "Минимальное отношение риск/прибыль, которое AI Guard считает приемлемым."},
    {66, "ai_assistant.autotuner.enabled", "ai_ml", 15, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable AutoTuner", "Включить AutoTuner",
     "Enables the analyzer that proposes config changes from live statistics and backtests.",
     "Включает анализатор, который предлагает изменения по статистике и БТ."},
    {67, "ai_assistant.autotuner.auto_apply", "ai_ml", 15, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Auto-apply changes", "Автоприменение правок",
     "Allows proposals to be applied automatically without manual approval.",
     "Разрешает автоматически применять предложения без ручного подтверждения."},
    {68, "ai_assistant.autotuner.interval_min", "ai_ml", 15, FieldKind::integer, 1, 10080, true, "180", false, Choices::none,
     "Run interval, min", "Интервал запуска, мин",
     "How often AutoTuner should run its analysis cycle.",
     "Как часто запускать цикл анализа AutoTuner."},
    {69, "ai_assistant.auto_select_models", "ai_ml", 13, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Auto-select models", "Автовыбор моделей",
     "Allows the system to choose the active AI model for the current task automatically.",
     "Разрешает системе самой выбирать рабочую AI-модель под текущую задачу."},
    {70, "ai_assistant.request_timeout_sec", "ai_ml", 13, FieldKind::integer, 1, 600, true, "20", false, Choices::none,
     "AI request timeout, sec", "Таймаут AI-запроса, сек",
     "How long to wait for an AI provider response before fallback logic is used.",
     "Сколько ждать ответа AI-провайдера до fallback-логики."},
    {71, "ai_assistant.trade_guard.mode", "ai_ml", 14, FieldKind::choice, 0, 0, false, "advisory", false, Choices::guard_mode,
     "Guard decision mode", "Режим решений Guard",
     "Determines how aggressively Guard corrects or blocks trade setups.",
     "Определяет, насколько жёстко Guard корректирует или блокирует сигналы."},
    {72, "ai_assistant.trade_guard.reject_on_high_news_risk", "ai_ml", 14, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Block on high news risk", "Блокировать при high news risk",
     "Blocks new entries when news risk is considered too high.",
     "Блокирует новые входы, если новостной риск считается слишком высоким."},
    {73, "ai_assistant.trade_guard.require_explicit_pass", "ai_ml", 14, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Require explicit PASS", "Требовать явный PASS",
     "Without an explicit PASS the trade will not be approved.",
     "Без явного PASS сделка не будет одобрена."},
    {74, "ai_assistant.trade_guard.fail_open_on_timeout", "ai_ml", 14, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Allow entries when AI times out", "Разрешить вход при timeout",
     "Decides whether a trade may open when Guard does not answer in time.",
     "Решает, можно ли открыть сделку, если Guard не ответил вовремя."},
    {75, "ai_assistant.trade_guard.max_latency_sec", "ai_ml", 14, FieldKind::real, 0.1, 120.0, true, "8.0", false, Choices::none,
     "Maximum accepted latency, sec", "Макс. допустимая задержка, сек",
     "Latency threshold after which the AI response is treated as too slow.",
     "Порог задержки, после которого ответ AI считается слишком медленным."},
    {76, "ai_assistant.trade_guard.log_to_telegram", "ai_ml", 14, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Log decisions to Telegram", "Логировать решения в Telegram",
     "Sends Guard decisions and explanations to the Telegram log.",
     "Отправляет решения Guard и объяснения в Telegram-лог."},
    {77, "ai_assistant.providers.openai_enabled", "ai_ml", 16, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable OpenAI", "Разрешить OpenAI",
     "Makes OpenAI available to the AI layer and preflight checks.",
     "Делает OpenAI доступным для AI-слоя и preflight-проверки."},
    {78, "ai_assistant.providers.gemini_enabled", "ai_ml", 16, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable Gemini", "Разрешить Gemini",
     "Makes Gemini available to the AI layer and preflight checks.",
     "Делает Gemini доступным для AI-слоя и preflight-проверки."},
    {79, "ai_assistant.providers.cryptoquant_enabled", "ai_ml", 16, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable CryptoQuant", "Разрешить CryptoQuant",
     "Allows CryptoQuant market context to be used in AI workflows.",
     "Разрешает использовать рыночный контекст CryptoQuant в AI-сценариях."},
    {80, "ai_assistant.autotuner.lookback_days", "ai_ml", 15, FieldKind::integer, 1, 365, true, "14", false, Choices::none,
     "Analysis window, days", "Окно анализа, дней",
     "How many recent days to include in the analysis window.",
     "Сколько последних дней брать для анализа результатов."},
    {81, "ai_assistant.autotuner.min_trades", "ai_ml", 15, FieldKind::integer, 1, 10000, true, "20", false, Choices::none,
     "Minimum trades required", "Мин. сделок для запуска",
     "Minimum trade count required so AutoTuner does not operate on overly noisy data.",
     "Минимальный объём сделок, чтобы AutoTuner не работал по слишком шумной выборке."},
    {82, "ai_assistant.autotuner.max_changes_per_run", "ai_ml", 15, FieldKind::integer, 1, 50, true, "3", false, Choices::none,
     "Maximum changes per cycle", "Макс. правок за цикл",
     "Caps how many parameters AutoTuner may propose or change in a single cycle.",
     "Ограничивает, сколько параметров AutoTuner может предлагать или применять за один цикл."},
    {83, "strategies_config.pivot_breakout.1m.ml_infer.threshold", "ai_ml", 17, FieldKind::real, 0.0, 1.0, true, "0.65", false, Choices::none,
     "1M runtime ML threshold", "ML-порог 1M",
     "Confidence threshold that the runtime ML model must pass before a trade is allowed.",
     "Порог уверенности ML-модели, который используется в runtime перед открытием сделки."},
    {84, "strategies_config.pivot_breakout.5m.ml_infer.threshold", "ai_ml", 17, FieldKind::real, 0.0, 1.0, true, "0.65", false, Choices::none,
     "5M runtime ML threshold", "ML-порог 5M",
     "Confidence threshold that the runtime ML model must pass before a trade is allowed.",
     "Порог уверенности ML-модели, который используется в runtime перед открытием сделки."},
    {85, "strategies_config.pivot_breakout.15m.ml_infer.threshold", "ai_ml", 17, FieldKind::real, 0.0, 1.0, true, "0.58", false, Choices::none,
     "15M runtime ML threshold", "ML-порог 15M",
     "Confidence threshold that the runtime ML model must pass before a trade is allowed.",
     "Порог уверенности ML-модели, который используется в runtime перед открытием сделки."},
    {86, "position_management.break_even_enabled", "position", 18, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Move stop to the break-even point", "Переводить стоп в точку безубытка",
     "Allows the stop to move to break-even after the required RR has been reached.",
     "Разрешает перевод стопа в точку безубытка после достижения нужного RR."},
    {87, "position_management.break_even_activation_rr", "position", 18, FieldKind::real, 0.0, 10.0, true, "0.6", false, Choices::none,
     "Break-even activation RR", "Активация BE по RR",
     "RR level at which the position may be moved to break-even.",
     "На каком RR позиция может быть переведена в безубыток."},
    {88, "position_management.trailing_stop_enabled", "position", 18, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable trailing stop", "Включить trailing-stop",
     "Enables dynamic stop adjustment while the trade moves in profit.",
     "Включает динамическое подтягивание стопа в прибыльной сделке."},
    {89, "position_management.time_exit_enabled", "position", 19, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable time-based exit", "Включить выход по времени",
     "Close trades by timeout when the market stops providing follow-through.",
     "Закрывать сделку по таймеру, если рынок перестал давать продолжение."},
    {90, "position_management.time_exit_minutes", "position", 19, FieldKind::integer, 1, 10080, true, "240", false, Choices::none,
     "Maximum trade duration, min", "Макс. длительность сделки, мин",
     "How many minutes a trade may stay open before a forced time exit.",
     "Сколько минут сделка может жить до принудительного выхода по времени."},
    {91, "position_management.trailing_mode", "position", 18, FieldKind::choice, 0, 0, false, "ATR", false, Choices::trailing_mode,
     "Trailing mode", "Режим trailing",
     "ATR mode follows volatility, while R mode advances the stop in risk-multiple steps.",
     "ATR-режим следует за волатильностью, а R-режим двигает стоп по шагам риска."},
    {92, "position_management.trailing_stop_distance_atr", "position", 18, FieldKind::real, 0.0, 20.0, true, "2.5", false, Choices::none,
     "Trailing distance, ATR", "Дистанция trailing, ATR",
     "Trailing-stop distance in ATR units when ATR mode is active.",
     "Отступ trailing-стопа в ATR, когда выбран ATR-режим."},
    {93, "advanced_settings.smart_stop_loss.enabled", "position", 20, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Enable smart stop-loss", "Включить Smart SL",
     "Uses a more structure-aware stop instead of the basic ATR calculation.",
     "Использует более структурный стоп вместо базового ATR-расчёта."},
    {94, "advanced_settings.smart_stop_loss.lookback_period", "position", 20, FieldKind::integer, 1, 5000, true, "120", false, Choices::none,
     "Smart SL lookback bars", "История Smart SL, баров",
     "How many bars to inspect when calculating the smart stop.",
     "Сколько баров анализировать для расчёта Smart SL."},
    {95, "advanced_settings.smart_stop_loss.atr_offset_multiplier", "position", 20, FieldKind::real, 0.0, 20.0, true, "0.6", false, Choices::none,
     "Smart SL ATR offset", "Смещение Smart SL по ATR",
     "ATR-based offset added to the structure-aware stop.",
     "ATR-смещение, которое добавляется к структурному стопу."},
    {96, "advanced_settings.smart_stop_loss.atr_buffer_k", "position", 20, FieldKind::real, 0.0, 20.0, true, "0.0", false, Choices::none,
     "Smart SL ATR buffer", "Буфер Smart SL по ATR",
     "Extra buffer around the smart stop expressed in ATR units.",
     "Дополнительный буфер вокруг Smart SL в долях ATR."},
    {97, "position_management.initial_sl.min_atr_mult", "position", 21, FieldKind::real, 0.0, 20.0, true, "0.8", false, Choices::none,
     "Minimum stop ATR multiplier", "Мин. ATR-множитель стопа",
     "Lower ATR-multiplier bound for the initial stop.",
     "Нижняя граница ATR-множителя для начального стопа."},
    {98, "position_management.initial_sl.max_atr_mult", "position", 21, FieldKind::real, 0.0, 50.0, true, "2.4", false, Choices::none,
     "Maximum stop ATR multiplier", "Макс. ATR-множитель стопа",
     "Upper ATR-multiplier bound for the initial stop.",
     "Верхняя граница ATR-множителя для начального стопа."},
    {99, "position_management.initial_sl.max_dist_pct", "position", 21, FieldKind::real, 0.0, 1.0, true, "0.03", false, Choices::none,
     "Maximum stop distance", "Макс. дистанция стопа",
     "Maximum allowed stop distance as a fraction of price.",
     "Максимально допустимая дистанция стопа как доля цены."},
    {100, "position_management.initial_sl.max_risk_expand_pct", "position", 21, FieldKind::real, 0.0, 5.0, true, "0.25", false, Choices::none,
     "Maximum risk expansion", "Макс. расширение риска",
     "How much risk may expand in order to keep the stop technically valid.",
     "Насколько риск можно расширить ради технически корректного стопа."},
    {101, "position_management.sync_adopt_external_positions", "position", 22, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Adopt external exchange positions", "Подхватывать внешние позиции",
     "Adds exchange-side positions to the local bot tracker.",
     "Добавляет внешние позиции биржи в локальный трекер бота."},
    {102, "position_management.sync_notify_external", "position", 22, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Notify about external positions", "Уведомлять о внешних позициях",
     "Sends a notification when an external position is detected.",
     "Отправляет уведомление, когда обнаружена внешняя позиция."},
    {103, "position_management.sync_block_entries_on_external", "position", 22, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Block entries when an external position exists", "Блокировать входы при внешней позиции",
     "Prevents a new entry when an external exchange position already exists for the symbol.",
     "Не даёт открыть новую сделку, если по символу уже есть внешняя позиция."},
    {104, "strategies_config.pivot_breakout.5m.entry_logic.confirm_on_retest", "strategy", 6, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Level retest", "Ретест уровня",
     "When enabled, the entry waits for a confirmed level retest; when disabled, the strategy may enter on the breakout itself.",
     "Если включено, вход выполняется только после подтверждённого ретеста уровня; если выключено, допускается вход на пробое."},
    {105, "strategies_config.pivot_breakout.5m.entry_logic.retest_confirmation_bars", "strategy", 6, FieldKind::integer, 0, 100, true, "2", true, Choices::none,
     "Retest confirmation bars", "Свечей для подтверждения ретеста",
     "How many bars are allowed for retest confirmation after the breakout.",
     "Сколько свечей выделяется на подтверждение ретеста после пробоя."},
    {106, "strategies_config.pivot_breakout.5m.entry_logic.retest_timeout_bars", "strategy", 6, FieldKind::integer, 0, 500, true, "12", true, Choices::none,
     "Retest timeout bars", "Таймаут ретеста, баров",
     "How many bars to wait for a retest before the signal is cancelled.",
     "Сколько баров ждать ретест до отмены сигнала."},
    {107, "strategies_config.pivot_breakout.5m.entry_logic.retest_epsilon_pct", "strategy", 6, FieldKind::real, 0.0, 0.05, true, "0.001", true, Choices::none,
     "Retest tolerance, %", "Допуск ретеста, %",
     "Price tolerance used to decide whether the return to the level counts as a valid retest.",
     "Ценовой допуск для того, чтобы считать возврат к уровню полноценным ретестом."},
    {108, "strategies_config.pivot_breakout.15m.entry_logic.confirm_on_retest", "strategy", 6, FieldKind::boolean, 0, 0, false, nullptr, false, Choices::none,
     "Level retest", "Ретест уровня",
     "When enabled, the entry waits for a confirmed level retest; when disabled, the strategy may enter on the breakout itself.",
     "Если включено, вход выполняется только после подтверждённого ретеста уровня; если выключено, допускается вход на пробое."},
    {109, "strategies_config.pivot_breakout.15m.entry_logic.retest_confirmation_bars", "strategy", 6, FieldKind::integer, 0, 100, true, "2", true, Choices::none,
     "Retest confirmation bars", "Свечей для подтверждения ретеста",
     "How many bars are allowed for retest confirmation after the breakout.",
     "Сколько свечей выделяется на подтверждение ретеста после пробоя."},
    {110, "strategies_config.pivot_breakout.15m.entry_logic.retest_timeout_bars", "strategy", 6, FieldKind::integer, 0, 500, true, "12", true, Choices::none,
     "Retest timeout bars", "Таймаут ретеста, баров",
     "How many bars to wait for a retest before the signal is cancelled.",
     "Сколько баров ждать ретест до отмены сигнала."},
    {111, "strategies_config.pivot_breakout.15m.entry_logic.retest_epsilon_pct", "strategy", 6, FieldKind::real, 0.0, 0.05, true, "0.001", true, Choices::none,
     "Retest tolerance, %", "Допуск ретеста, %",
     "Price tolerance used to decide whether the return to the level counts as a valid retest.",
     "Ценовой допуск для того, чтобы считать возврат к уровню полноценным ретестом."},
};
// clang-format on

ChoiceList plain(std::initializer_list<const char*> values) {
  ChoiceList out;
  for (const char* v : values) out.emplace_back(v, v);
  return out;
}

ChoiceList choice_list_of(Choices c, std::string_view lang) {
  auto t = [&](const char* ru, const char* en) { return pick_text(lang, ru, en); };
  switch (c) {
    case Choices::none:
    case Choices::voice: return {};
    case Choices::active_tf: return {{"1m", "1M"}, {"5m", "5M"}, {"15m", "15M"}};
    case Choices::trade_sides:
      return {{"auto", t("Авто", "Auto")},
              {"both", t("Обе стороны", "Both directions")},
              {"long", t("Только long", "Long only")},
              {"short", t("Только short", "Short only")}};
    case Choices::active_strategy: return plain({"pivot_breakout"});
    // A branch may find its levels on its own timeframe (the shipped file does), or on a longer one.
    case Choices::level_tf_1m: return plain({"1m", "5m", "15m", "1h", "4h"});
    case Choices::level_tf_5m: return plain({"5m", "15m", "1h", "4h"});
    case Choices::level_tf_15m: return plain({"15m", "1h", "4h", "1d"});
    case Choices::risk_mode:
      return {{"amount", t("Фиксированная сумма", "Fixed amount")},
              {"percent", t("Процент от капитала", "Percent of equity")}};
    case Choices::ai_mode:
      return {{"advisor", t("Советник", "Advisor")},
              {"corrector", t("Корректор", "Corrector")},
              {"off", t("Выключен", "Off")}};
    case Choices::guard_mode:
      // "strict" is a mode the bot's AI menu writes; without it such a configuration could not be saved.
      return {{"advisory", t("Советник", "Advisory")},
              {"corrector", t("Корректор", "Corrector")},
              {"strict", t("Строгий", "Strict")},
              {"off", t("Выключен", "Off")}};
    case Choices::trailing_mode: return plain({"ATR", "R"});
  }
  return {};
}

// The working value at the path as the row's default text, when it reads as the row's kind.
std::optional<std::string> working_default(const Row& row, const Json& working) {
  const Json* v = deep_find(working, row.path);
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  if (v->is_number()) return value_text(*v);
  if (v->is_string()) {
    std::string t = value_text(*v);
    if (parse_number_text(t, row.kind == FieldKind::integer)) return t;
  }
  return std::nullopt;
}

}  // namespace

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::boolean: return "bool";
    case FieldKind::choice: return "choice";
    case FieldKind::integer: return "int";
    case FieldKind::real: return "float";
  }
  return "float";
}

ChoiceList FieldSpec::choice_list() const {
  if (const auto* list = std::get_if<ChoiceList>(&choices)) return *list;
  if (const auto* source = std::get_if<ChoiceSource>(&choices)) return *source ? (*source)() : ChoiceList{};
  return {};
}

std::string extract_tf_tag(std::string_view path) {
  for (const char* tf : {"1m", "5m", "15m"}) {
    std::string needle = std::string(".") + tf + ".";
    if (path.find(needle) != std::string_view::npos) {
      std::string tag = tf;
      for (char& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return tag;
    }
  }
  return std::string();
}

const std::vector<std::string>& FORM_TABS() {
  static const std::vector<std::string> tabs = {"main", "strategy", "risk", "filters", "ai_ml", "position"};
  return tabs;
}

std::vector<FieldSpec> field_specs(std::string_view language, const Json& working_config, ChoiceSource voice_choices) {
  static constexpr std::string_view kBranchPrefix = "strategies_config.pivot_breakout.";
  const Json& working = working_config.is_object() ? working_config : empty_object();
  std::vector<FieldSpec> out;
  out.reserve(std::size(kRows));
  for (const Row& row : kRows) {
    FieldSpec s;
    s.tab = row.tab;
    s.path = row.path;
    s.kind = row.kind;
    s.label = pick_text(language, row.label_ru, row.label_en);
    s.help = pick_text(language, row.help_ru, row.help_en);

    const SectionTitle& title = kSections[row.section];
    std::string base = pick_text(language, title.ru, title.en);
    const std::string tag = extract_tf_tag(s.path);
    const bool branch_row = s.path.rfind(kBranchPrefix, 0) == 0 && s.path != "strategies_config.pivot_breakout.active_tf";
    if (title.tf_prefix && branch_row && !tag.empty() && base.rfind(tag + " \u2022", 0) != 0)
      base = tag + " \u2022 " + base;
    s.section = std::move(base);

    if (row.choices == Choices::voice) s.choices = voice_choices;
    else if (row.choices != Choices::none) s.choices = choice_list_of(row.choices, language);

    if (const qb::SettingRange* shared = qb::find_setting_range(s.path)) {
      // The risk and limit rows share their bounds with the bot's load check.
      if (shared->integer) {
        s.min = static_cast<std::int64_t>(shared->min);
        s.max = static_cast<std::int64_t>(shared->max);
      } else {
        s.min = shared->min;
        s.max = shared->max;
      }
    } else if (row.has_bounds) {
      if (row.kind == FieldKind::integer) {
        s.min = static_cast<std::int64_t>(row.min);
        s.max = static_cast<std::int64_t>(row.max);
      } else {
        s.min = row.min;
        s.max = row.max;
      }
    }
    if (row.default_value) {
      s.default_value = row.default_value;
      if (row.working_default)
        if (auto w = working_default(row, working)) s.default_value = *w;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qb::launcher
