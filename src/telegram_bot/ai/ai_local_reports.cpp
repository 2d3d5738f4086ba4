/*
 * Builds three numbered plain-text reports from fixed advice and from summaries of the runtime
 * store. Each builder follows the same path: replace a null store with an empty one, read the UI
 * language once, append lines in display order to a `Lines` buffer, and join them at the end.
 * Fixed text exists as Russian and English pairs, while the store and statistics summaries arrive
 * as ready blocks. The section numbers are part of the heading strings, so inserting or moving a
 * section means renumbering the headings by hand in both languages.
 */
#include "telegram_bot/ai/ai_local_reports.hpp"

#include <array>
#include <vector>

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/handlers_registry.hpp"

namespace qb {
namespace ai_local_reports_detail {

// One text in both languages. The pointers are not owned, so they have to refer to string literals
// or other storage that outlives the pair.
struct Pair {
  const char* ru;
  const char* en;
};

// Each language's own text.
std::string pick(const Pair& p, bool en) { return en ? p.en : p.ru; }

// The report under construction, with the language fixed when it is created. An entry is usually
// one line, but the body of a section may hold several. Use `add` for text that exists in both
// languages and `put` for text already chosen or assembled.
struct Lines {
  bool en;
  std::vector<std::string> out;
  void add(const Pair& p) { out.push_back(pick(p, en)); }
  void put(std::string s) { out.push_back(std::move(s)); }
  void blank() { out.emplace_back(); }
  // An empty line, the heading and the block.
  void section(const Pair& heading, std::string body) {
    blank();
    add(heading);
    put(std::move(body));
  }
  // Newlines go between entries, with none after the last: the entries "a", "" and "b" give
  // "a\n\nb", so an empty entry shows up as one blank line. An empty buffer gives an empty string.
  std::string text() const {
    std::string s;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i) s += '\n';
      s += out[i];
    }
    return s;
  }
};

// Lines both the statistics report and the configuration-question report hold.
const Pair kCooldownLine = {
    "• Сколько сетапов теряется на cooldown: min_gap_bars_between_signals, per_level_cooldown_bars, "
    "per_symbol_cooldown_bars.",
    "• How many setups are lost to cooldown: min_gap_bars_between_signals, per_level_cooldown_bars, "
    "per_symbol_cooldown_bars."};
const Pair kRejectLine = {"• Есть ли reject по no levels / spread / liquidity / data unavailable.",
                          "• Whether there are rejects due to no levels / spread / liquidity / data unavailable."};

// Lets the builders run without a store: a null pointer is swapped for one shared empty store, so
// the summary functions that take a reference still have a valid object. The static lives until
// the program ends, which keeps the returned reference usable after the call.
const RuntimeStore& store_or_empty(const RuntimeStore* store) {
  static const RuntimeStore kEmpty;
  return store ? *store : kEmpty;
}

// Applied to the statistics report and the backtest summary, the two texts that callers pass in
// ready-made. The free question is trimmed but does not go through this cut.
std::string cut_input(std::string_view text) { return _truncate_ai_context_text(text, AI_LOCAL_REPORT_INPUT_MAX); }

// Decides which advice the free-question report gives. Words are matched as substrings, so a stem
// such as "стратег" also catches its inflected forms and "config" catches "configuration". Words
// of both languages are tried whatever the UI language is, because a user may ask in either.
bool is_configuration_question(std::string_view question) {
  // The word list is in lower case, so the question has to be lowered before the search; otherwise
  // "Config" at the start of a sentence would not match.
  const std::string q = guard_detail::lower_u(question);
  for (const char* w : {"профит", "конфиг", "стратег", "параметр", "profit", "config", "strategy", "parameter"})
    if (q.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace ai_local_reports_detail

using namespace ai_local_reports_detail;

// Sections 5 to 8 carry the data: verified facts, runtime state, the caller's statistics report
// and market context. The other sections are fixed guidance, the same for each store. `days` is
// only printed in the opening sentence and filters nothing here, so the caller has to pass a
// report that already covers that period.
std::string _build_ai_trade_statistics_local_fallback(const RuntimeStore* store_in, int days,
                                                      std::string_view statistics_report) {
  const RuntimeStore& store = store_or_empty(store_in);
  // Read once and kept in `Lines`, so the headings and fixed lines of one report cannot end up in
  // different languages if the setting changes meanwhile.
  const bool en = _ui_lang() == "en";
  const std::string d = std::to_string(days);
  Lines l{en, {}};
  l.add({"1) Краткий вывод.", "1) Short conclusion."});
  // Assembled with `put` because the day count sits inside the sentence, which a pair of literals
  // cannot express. With `days` = 30 the English text reads "for the last 30 days". A change of
  // wording has to be made in both branches.
  l.put(
      en ? "Local trading statistics for the last " + d +
               " days have been collected, but a sound AI assessment depends not only on PnL totals. Signal reject "
               "reasons, realized RR, fees, and execution quality matter as well. Below is an expanded local snapshot "
               "without guesswork."
         : "Локальная статистика торговли за последние " + d +
               " дней собрана, но для точной AI-оценки критичны не только итоги PnL, а ещё и причины отклонения "
               "сигналов, реализованный RR, комиссии и качество исполнения. Ниже приведён расширенный локальный срез "
               "без домыслов.");
  l.blank();
  l.add({"2) Что менять сначала.", "2) What to change first."});
  l.add(
      {"• После этого запускать только один A/B тест за раз: либо ML filter ON/OFF, либо один тренд-фильтр, но не всё "
       "сразу.",
       "• After that run only one A/B test at a time: either ML filter ON/OFF or one trend filter, but not everything "
       "at once."});
  l.blank();
  l.add({"3) Что не трогать пока.", "3) What not to change yet."});
  l.add(
      {"• Не ослаблять одновременно ML, Trade Guard и cooldown-параметры: иначе пропадёт понимание, что именно "
       "повлияло "
       "на PnL.",
       "• Do not loosen ML, Trade Guard, and cooldown parameters at the same time, or you will lose attribution for "
       "what changed PnL."});
  l.add({"• Не включать auto_apply у автотюнера, пока нет стабильного BT/live-подтверждения.",
         "• Do not enable autotuner auto_apply until there is stable BT/live confirmation."});
  l.blank();
  l.add({"4) Почему сейчас сделок мало: что проверить в логах.",
         "4) Why trade count is low right now: what to inspect in the logs."});
  l.add({"• Сколько сигналов отклоняет ML filter.", "• How many signals are rejected by the ML filter."});
  l.add({"• Сколько сигналов режет Trade Guard по min_rr / режиму guard.",
         "• How many signals are filtered out by Trade Guard due to min_rr / guard mode."});
  // Shared with the configuration branch of the free-question report, so an edit to either
  // constant changes both reports.
  l.add(kCooldownLine);
  l.add(kRejectLine);
  l.add({"• Попадают ли все selected_symbols в реальный runtime и обновляются ли по ним market / orderbook данные.",
         "• Whether all selected_symbols enter the actual runtime and receive market / orderbook updates."});
  // `section` adds the empty line before its heading itself. A `blank()` in front of it would
  // leave two empty lines, whereas the sections made of single bullets need their own `blank()`.
  l.section({"5) Проверенные локальные факты по боту и риску.", "5) Verified local facts about the bot and risk."},
            _build_ai_verified_facts_summary(store));
  l.section({"6) Что видно по runtime-состоянию бота.", "6) What is visible from the bot runtime state."},
            _build_ai_runtime_context_summary(store));
  l.blank();
  l.add({"7) Полный локальный отчёт статистики торговли.", "7) Full local trading statistics report."});
  // Cut first and checked for emptiness afterwards, so the placeholder also covers a text that the
  // cutter returns empty. Heading 7 therefore never stands over an empty body.
  const std::string report = cut_input(statistics_report);
  l.put(report.empty() ? pick({"Локальный отчёт статистики пуст.", "The local statistics report is empty."}, en)
                       : report);
  // Passes the address of the substituted store rather than `store_in`, so the summary gets a
  // valid pointer even when the caller had no store.
  l.section({"8) Доступность рыночного / стаканного / on-chain контекста.",
             "8) Availability of market / orderbook / on-chain context."},
            _build_ai_market_context_summary(&store));
  l.blank();
  l.add({"9) Что обязательно проверить дальше.", "9) What must be checked next."});
  l.add({"• Сопоставить planned RR и realized RR по каждой убыточной сделке.",
         "• Compare planned RR and realized RR for each losing trade."});
  l.add({"• Проверить причины reject по ML / Trade Guard / cooldown, если сделок мало.",
         "• Check ML / Trade Guard / cooldown reject reasons if the trade count is low."});
  l.add({"• Разобрать сделки с аномально большим убытком относительно risk_amount.",
         "• Review trades with abnormally large losses relative to risk_amount."});
  l.add(
      {"• Если нужны точные правки threshold, cooldown или риска — делать это только через A/B БТ и "
       "форвард-наблюдение.",
       "• If you need precise threshold, cooldown, or risk changes, do them only through A/B backtests and forward "
       "observation."});
  return l.text();
}

// The kind of question selects the wording of sections 1 to 4, while sections 5 to 8 and the
// closing line are built the same way for both kinds. The question is not answered individually:
// its words choose between two sets of advice, and its text is repeated at the end.
std::string _build_ai_free_question_local_fallback(const RuntimeStore* store_in, std::string_view question_in,
                                                   const AIStatisticsSource& statistics) {
  const RuntimeStore& store = store_or_empty(store_in);
  const bool en = _ui_lang() == "en";
  // Trimmed before use, so a question made of whitespace counts as empty: it takes the general
  // branch and is reported as not provided.
  const std::string question = text::trim(question_in);
  // Evaluated once and reused by the four branching sections, which keeps their advice consistent.
  // For example, "Which parameter matters?" contains "parameter" and gets the configuration
  // wording, while "Why no trades today?" matches none of the words and gets the general one.
  const bool config_q = is_configuration_question(question);
  Lines l{en, {}};
  l.add({"1) Краткий вывод по вопросу.", "1) Short conclusion for the question."});
  if (config_q)
    l.add(
        {"Быстрее всего на профит сейчас влияют не точечные числа в конфиге, а качество исполнения, хвостовой риск на "
         "отдельных монетах и достаточная частота валидных сделок.",
         "Profit is currently driven more by execution quality, tail risk on individual coins, and a sufficient flow "
         "of valid trades than by tweaking individual config numbers."});
  else
    l.add(
        {"По локальным данным ответ надо строить от фактов самого бота: runtime-состояния, статистики, доступности "
         "market/orderbook/on-chain контекста и только потом от общих рыночных идей.",
         "Based on local data, the answer should be built from the bot's own facts first: runtime state, statistics, "
         "and availability of market / orderbook / on-chain context, and only then from broader market ideas."});
  l.blank();
  l.add({"2) Что менять сначала.", "2) What to change first."});
  // The configuration branch proposes concrete experiments in order, each changing one thing
  // against the baseline. The general branch starts from finding the bottleneck and sends
  // coin-specific questions to the separate coin analysis.
  if (config_q) {
    l.add(
        {"• Первый A/B БТ: baseline vs ML filter OFF, чтобы понять, даёт ли ML edge или только режет частоту сигналов.",
         "• First A/B backtest: baseline vs ML filter OFF, to determine whether ML adds edge or only cuts signal "
         "frequency."});
    l.add(
        {"• Второй A/B БТ: baseline vs + один тренд-фильтр (multi_tf_trend или hourly_trend_filter), а не включать все "
         "фильтры сразу.",
         "• Second A/B backtest: baseline vs + one trend filter (multi_tf_trend or hourly_trend_filter), instead of "
         "enabling everything at once."});
    l.add(
        {"• Автотюнер включать сначала только в режиме рекомендаций, без auto_apply, чтобы не вносить слепые правки в "
         "прод.",
         "• Enable the autotuner only in recommendation mode first, without auto_apply, to avoid blind production "
         "changes."});
  } else {
    l.add(
        {"• Сначала найти узкое место: нет сигналов, слишком жёсткие фильтры, плохое исполнение или токсичные монеты.",
         "• First identify the bottleneck: no signals, filters that are too strict, poor execution, or toxic coins."});
    l.add({"• Точные числа для threshold / cooldown / risk менять только после A/B БТ или форвард-проверки.",
           "• Change exact threshold / cooldown / risk values only after A/B backtests or forward validation."});
    l.add(
        {"• Если вопрос про профит, отдельно сверять realized RR, комиссии и проскальзывание с planned RR.",
         "• If the question is about profit, compare realized RR, fees, and slippage against planned RR separately."});
    l.add(
        {"• Если вопрос про конкретную монету, лучше запускать отдельный AI-анализ монеты с локальным snapshot и "
         "стаканом.",
         "• If the question is about a specific coin, run a dedicated AI coin analysis with local snapshot and "
         "orderbook data."});
  }
  l.blank();
  l.add({"3) Что не трогать пока.", "3) What not to change yet."});
  // Both branches warn against changing several settings at once and against auto_apply; the
  // general one adds a warning about raising risk. Keep the branches in step when that policy
  // changes.
  if (config_q) {
    l.add(
        {"• Не ослаблять одновременно Trade Guard, ML filter и cooldown-параметры: потом нельзя будет понять, что "
         "реально повлияло на профит.",
         "• Do not loosen Trade Guard, ML filter, and cooldown parameters at the same time, or you will not know what "
         "actually affected profit."});
    l.add({"• Не включать auto_apply у автотюнера, пока не будет A/B БТ и форвард-подтверждения.",
           "• Do not enable autotuner auto_apply until there is A/B backtest and forward confirmation."});
  } else {
    l.add({"• Не менять сразу несколько фильтров и лимитов одновременно.",
           "• Do not change several filters and limits at the same time."});
    l.add({"• Не повышать риск до проверки исполнения и хвостовых лоссов.",
           "• Do not raise risk before checking execution quality and tail losses."});
    l.add({"• Не включать auto_apply у автотюнера без отдельной валидации.",
           "• Do not enable autotuner auto_apply without separate validation."});
  }
  l.blank();
  l.add({"4) Почему сейчас сделок мало: что проверить в логах.",
         "4) Why trade count is low right now: what to inspect in the logs."});
  // The configuration branch lists the reject sources one by one and reuses the shared cooldown
  // and reject lines. The general branch condenses them and adds the comparison of planned and
  // realized RR.
  if (config_q) {
    l.add({"• Сколько сигналов реально отклоняет ML filter.",
           "• How many signals are actually rejected by the ML filter."});
    l.add({"• Сколько сигналов режет Trade Guard по min_rr / режиму guard.",
           "• How many signals are filtered by Trade Guard due to min_rr / guard mode."});
    l.add(kCooldownLine);
    l.add(kRejectLine);
  } else {
    l.add({"• Reject reasons по ML / Trade Guard / cooldown.", "• Reject reasons from ML / Trade Guard / cooldown."});
    l.add({"• Сколько сетапов теряется по no levels / spread / liquidity / data unavailable.",
           "• How many setups are lost due to no levels / spread / liquidity / data unavailable."});
    l.add({"• Planned RR vs realized RR по каждой убыточной сделке.",
           "• Planned RR vs realized RR for each losing trade."});
  }
  l.section({"5) Проверенные локальные факты.", "5) Verified local facts."}, _build_ai_verified_facts_summary(store));
  l.section({"6) Что видно по текущему состоянию бота и конфигу.",
             "6) What is visible from the current bot state and config."},
            _build_ai_runtime_context_summary(store));
  // Unlike the trade report, which is handed finished text, this section builds its summary here
  // from the statistics source. The declaration defaults that source to an empty one, so callers
  // may leave it out.
  l.section({"7) Что видно по локальной статистике.", "7) What is visible from local statistics."},
            _build_ai_statistics_context_summary(statistics));
  l.section({"8) Что видно по рынку и доступным данным контекста.",
             "8) What is visible from the market and available context data."},
            _build_ai_market_context_summary(&store));
  l.blank();
  // Repeats the trimmed question at its full length. An empty one gives "Original question: not
  // provided" in English, so the label is not left without a value.
  l.put(pick({"Исходный вопрос", "Original question"}, en) + ": " +
        (question.empty() ? pick({"не указан", "not provided"}, en) : question));
  return l.text();
}

// Same scheme as the trade report with six sections: facts and runtime state come before the
// aggregated summary, so the figures are read against the settings in force. `days` again affects
// the opening sentence alone, and `bt_summary` has to match that period already.
std::string _build_ai_bt_local_fallback(const RuntimeStore* store_in, int days, std::string_view bt_summary) {
  const RuntimeStore& store = store_or_empty(store_in);
  const bool en = _ui_lang() == "en";
  const std::string d = std::to_string(days);
  Lines l{en, {}};
  l.add({"1) Краткий вывод по бэктестам.", "1) Short conclusion on backtests."});
  l.put(en ? "A local BT summary for the last " + d +
                 " days has been collected, but sound conclusions on symbols, filters, and risk require more than "
                 "final pnl/pf values: you also need runs across multiple windows, coverage for all selected_symbols, "
                 "and risk metrics."
           : "Локальная BT-сводка за последние " + d +
                 " дней собрана, но для уверенных выводов по символам, фильтрам и риску нужны не только итоговые "
                 "pnl/pf, а ещё runs по нескольким окнам, покрытие всех selected_symbols и риск-метрики.");
  l.section(
      {"2) Проверенные локальные факты по боту и фильтрам.", "2) Verified local facts about the bot and filters."},
      _build_ai_verified_facts_summary(store));
  l.section({"3) Что видно по runtime-состоянию бота.", "3) What is visible from the bot runtime state."},
            _build_ai_runtime_context_summary(store));
  l.blank();
  l.add({"4) Агрегированная BT-сводка.", "4) Aggregated BT summary."});
  // The same cut and placeholder as for the statistics report: an overlong summary is shortened,
  // an empty one is replaced by a sentence saying so.
  const std::string summary = cut_input(bt_summary);
  l.put(summary.empty() ? pick({"Локальная BT-сводка пуста.", "The local BT summary is empty."}, en) : summary);
  l.section({"5) Что видно по рынку и доступности доп. контекста.",
             "5) What is visible from the market and extra context availability."},
            _build_ai_market_context_summary(&store));
  l.blank();
  l.add({"6) Что обязательно проверить следующим BT-циклом.", "6) What must be checked in the next BT cycle."});
  // Fixed advice that does not depend on the summary above, so it appears even when no backtest
  // data was passed in.
  l.add({"• Добрать runs по всем selected_symbols, а не только по одному символу.",
         "• Add runs for all selected_symbols, not just a single symbol."});
  l.add({"• Для каждого символа собрать runs, pnl, trades, avg_pf и avg_win на одинаковом окне.",
         "• For each symbol, collect runs, pnl, trades, avg_pf, and avg_win on the same window."});
  l.add({"• Любые правки ML / Trade Guard / риска подтверждать только через A/B БТ.",
         "• Confirm any ML / Trade Guard / risk changes only through A/B backtests."});
  return l.text();
}

}  // namespace qb
