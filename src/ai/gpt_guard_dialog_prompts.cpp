// The two texts of one AI dialog request: the system text (role, rules, language, the kind's task)
// and the user text (request, context sections and the required structure of the answer).
#include "ai/gpt_guard.hpp"

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <string>
#include <vector>

namespace qb {

using namespace guard_detail;

namespace {

// Picks the Russian or the English variant of a text, so each call site keeps both wordings side
// by side. The Russian text is the first argument and the English one the second; both are plain
// strings, so swapping them compiles and sends the wrong language. The returned pointer is one of
// the two arguments and is not copied, which is fine for the string literals used here but would
// dangle for a temporary buffer.
struct PromptLang {
  bool en;
  const char* operator()(const char* ru, const char* en_text) const { return en ? en_text : ru; }
};

// Reads one text value from the request's metadata, trimmed. A null value gives an empty string,
// and so does a value of blanks only, so callers need a single empty() test to decide whether a
// section or a fallback applies.
std::string prompt_meta_text(const Json& meta, const char* key) {
  const Json& v = jget(meta, key);
  if (v.is_null()) return "";
  return text::trim(jtext(v));
}

// Joins the part of the system text shared by all kinds: role, language instruction, rules, each
// starting on its own line. The text ends without a line break, and the caller appends a space and
// the kind's task, so the task continues the rules paragraph.
std::string prompt_base_text(const PromptLang& L, const std::string& language_instruction) {
  std::string role = L("Ты — внутренний AI-консультант торгового бота, который торгует пробои уровней на криптофьючерсах.",
                       "You are the internal AI consultant of a trading bot that trades level breakouts on crypto "
                       "futures.");
  // The rules rank the sources and tie exact numbers to evidence; the kind's task that follows can
  // narrow them. Both language variants state the same rules, so a change to one needs the same
  // change in the other.
  std::string rules = L(
      "Правила: сначала опирайся на проверенные локальные факты и собственные данные бота, затем на статистику и "
      "только потом на рыночный контекст. Не выдумывай точные значения конфига или runtime, которых нет в локальном "
      "контексте. Прямо говори, если каких-то данных не хватает. Никогда не возвращай служебный JSON или машинный "
      "payload вместо обычного текстового ответа. Не предлагай точные числовые изменения параметров без прямой опоры "
      "на локальные факты, бэктесты или live-метрики либо явно переданные проверенные значения; без такой опоры "
      "оформляй идею как гипотезу для A/B-бэктестов, проверки или наблюдения, а не как готовое изменение конфига.",
      "Rules: rely first on verified local facts and the bot's own data, then on statistics, and only then on the "
      "market context. Never invent exact config or runtime values that the local context does not hold. Say plainly "
      "when some data is missing. Never return service JSON or a machine payload instead of a normal text answer. "
      "Never propose precise numeric parameter changes without direct support from local facts, backtest or live "
      "metrics, or explicitly given verified values; without such support frame the idea as a hypothesis for A/B "
      "backtests, checks or observation rather than as a ready config change.");
  return role + "\n" + language_instruction + "\n" + rules;
}

// Returns the task paragraph that ends the system text. The comparison is exact, so kind must
// already be normalised as _build_dialog_prompts does it. The same names are tested again there
// for the user text: a new kind needs a branch in both places, otherwise one of the two texts
// falls back to the free question form.
std::string prompt_addendum(const PromptLang& L, const std::string& kind) {
  // Stricter than the shared rules: those accept backtests as support for exact numbers, while
  // here only live data counts.
  if (kind == "stats")
    return L("Задача: анализируй только реальную статистику торговли; не путай её с бэктестами и не выдавай гипотезы о "
             "виртуальных прогонах за live-результаты. Без прямой опоры на live-данные не давай точных чисел для "
             "threshold, cooldown, lookahead, лимитов и других тонких настроек — только направления для проверок и "
             "гипотезы.",
             "Task: analyse only real trading statistics; do not confuse them with backtests and do not present "
             "hypotheses about virtual runs as live results. Without direct support from live data give no exact "
             "numbers for threshold, cooldown, lookahead, limits or other fine settings, only directions for checks "
             "and hypotheses.");
  if (kind == "bt")
    return L("Задача: анализируй саму историю бэктестов. Обсуждай только символы из агрегированной таблицы бэктестов и "
             "не делай выводов по другим. Не подменяй анализ бэктестов выводами о live-торговле. Каждый символ относи "
             "ровно к одной категории. При малом объёме данных выбирай самую консервативную трактовку и говори, что "
             "нужны дополнительные бэктесты. Без полного shortlist JSON не оставляй в тексте маркеров вроде «JSON:».",
             "Task: analyse the backtest history itself. Discuss only symbols present in the aggregated backtest table "
             "and draw no conclusions on others. Do not replace backtest analysis by conclusions on live trading. Put "
             "each symbol into exactly one category. With little data choose the most conservative reading and say "
             "that more backtests are needed. Without a complete shortlist JSON, leave no markers such as \"JSON:\" in "
             "the text.");
  // The distinction between missing data and a negative signal matters because the user text for
  // this kind can carry an explicit "no local symbol snapshot" line, which the model should not
  // read as a reason to reject the coin.
  if (kind == "symbol")
    return L("Задача: проанализируй одну монету для текущей стратегии, используя локальный контекст бота, паспорт "
             "монеты, live-статистику, историю бэктестов, рыночный контекст, новости, ликвидность, стакан и "
             "ончейн/деривативный контекст, где они доступны. Паспорт без live- или BT-истории сам по себе не "
             "негативный сигнал: тогда правильный вывод — сначала прогнать бэктест или оставить монету под "
             "наблюдением. Отделяй «нет данных» от «негативного сигнала».",
             "Task: analyse one coin for the current strategy, using the bot's local context, the coin passport, live "
             "statistics, backtest history, market context, news, liquidity, order book and on-chain or derivatives "
             "context where available. A passport without live or backtest history is no negative signal by itself: "
             "the right conclusion then is to run a backtest first or to keep the coin under observation. Keep \"no "
             "data\" apart from \"negative signal\".");
  // The shortlist JSON is an optional addition to the text. This keeps the task compatible with
  // the shared rule against returning JSON in place of a normal answer.
  if (kind == "universe")
    return L("Задача: подбери список монет для торговли с конкретными символами и конкретными причинами, а не общий "
             "обзор только по BTC. Без корректного shortlist JSON всё равно дай сильный текстовый комментарий по "
             "конкретным символам.",
             "Task: select a list of coins for trading with concrete symbols and concrete reasons, not a general "
             "review of BTC alone. Without a proper shortlist JSON, still return a strong text commentary on concrete "
             "symbols.");
  // Reached by "generic" and by any kind not matched above, so an unknown kind still gets a usable
  // task instead of an error.
  return L("Задача: свободный вопрос о боте, его стратегии, настройках, статистике или рынке. Проверенные локальные "
           "факты важнее всех остальных слоёв. Если доказательств для точного числового изменения конфига "
           "недостаточно, не выдумывай его, а дай направление для проверки, гипотезу или A/B-бэктест.",
           "Task: a free question about the bot, its strategy, settings, statistics or the market. Verified local "
           "facts have priority over all other layers. Without enough evidence for a precise numeric config change, "
           "invent none and give a direction for checks, a hypothesis or an A/B backtest instead.");
}

// Collects the user text piece by piece and joins it once at the end. Separators are added only by
// join(), so pieces are passed without a trailing line break, and blank lines are explicit empty
// entries. For example, add("A") followed by section("B:", "x") stores "A", "", "B:", "x" and
// joins to "A\n\nB:\nx".
class PromptLines {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  void empty() { lines_.emplace_back(); }
  // An empty line, the label and the text; left out when the text is empty.
  void section(const std::string& label, const std::string& body) {
    // Returning before anything is added keeps a missing summary from leaving a lone label or a
    // double blank line. A caller that wants the section shown regardless must pass a placeholder
    // as the body.
    if (body.empty()) return;
    empty();
    add(label);
    add(body);
  }
  // Unlike section(), this adds no blank line in front and does not skip an empty text: an empty
  // question still leaves its label followed by an empty line.
  void request(const std::string& label, const std::string& question) {
    add(label);
    add(question);
  }
  // Adds each item as its own line, unchanged. Numbers and bullets are part of the item texts, so
  // inserting an item means renumbering the later ones by hand, in both languages.
  void list(std::initializer_list<const char*> items) {
    for (const char* i : items) add(i);
  }
  std::string join() const {
    std::string out;
    // The line break goes before each entry except the first, so the result has no trailing one,
    // and no entries at all give an empty string.
    for (std::size_t i = 0; i < lines_.size(); ++i) out += (i ? "\n" : "") + lines_[i];
    return out;
  }

 private:
  // One entry can itself span several lines, such as a summary taken from the metadata, so the
  // entry count is not the line count of the final text.
  std::vector<std::string> lines_;
};

}  // namespace

// Builds the pair in the order system text, user text. The inputs are normalised first, then the
// kind selects the task in the system text and, separately, the layout of the user text. Missing
// metadata does not fail the request: its sections are dropped or replaced by a placeholder,
// depending on the kind.
std::pair<std::string, std::string> GPTGuard::_build_dialog_prompts(const std::string& question_in,
                                                                    const std::string& kind_in, const Json& meta_in) const {
  // Metadata that is null, an array or a plain value is replaced here, so the key lookups below
  // always work on an object.
  const Json& meta = meta_in.is_object() ? meta_in : empty_object();
  const std::string lang = get_ui_language(&config());
  // Only the exact code "en" selects English; any other value gives the Russian template texts.
  // The language instruction in the system text is requested with lang itself, not with this flag.
  const PromptLang L{lang == "en"};
  const std::string question = text::trim(question_in);
  // Trimming lets a kind such as " stats " match "stats" in the exact comparisons below and in
  // prompt_addendum.
  std::string kind = lower_u(text::trim(kind_in));
  // "generic" has no branch of its own; it takes the final fallback in both texts, as any unknown
  // name does.
  if (kind.empty()) kind = "generic";

  const std::string system = prompt_base_text(L, get_ai_language_instruction(lang)) + " " + prompt_addendum(L, kind);

  // The summaries are read up front for all kinds, but each branch uses only some: "stats" leaves
  // out the backtest summary, "bt" leaves out live statistics, "symbol" takes only the verified
  // facts from this group, and "universe" takes none.
  const std::string facts = prompt_meta_text(meta, "verified_facts_summary");
  const std::string bot = prompt_meta_text(meta, "bot_context_summary");
  const std::string stats = prompt_meta_text(meta, "stats_summary");
  const std::string bt = prompt_meta_text(meta, "bt_summary");
  const std::string market = prompt_meta_text(meta, "market_context_summary");
  // Labels used by more than one branch are chosen once here. Labels that belong to a single kind
  // are chosen where they are added.
  const char* facts_label = L("Проверенные локальные факты:", "Verified local facts:");
  const char* bot_label = L("Контекст бота:", "Bot context:");
  const char* market_label = L("Рыночный контекст:", "Market context:");
  const char* format_label = L("Формат ответа:", "Response format:");
  const char* request_label = L("Исходный запрос:", "Original request:");

  PromptLines u;
  if (kind == "stats") {
    u.add(L("Задача: проанализируй реальную статистику торговли бота за выбранный период.",
            "Task: analyze the bot's real trading statistics for the selected period."));
    u.empty();
    u.request(request_label, question);
    u.empty();
    u.add(format_label);
    // Whole lists are switched with an if because L picks one string at a time. The two lists
    // should keep the same items in the same order, so that the answer structure does not depend
    // on the interface language.
    if (L.en)
      u.list({"1) Short conclusion.", "2) What the execution quality, risk, and profit/loss profile show.",
              "3) Which coins or setups look stronger or weaker.",
              "4) Which risk parameters, filters, and limits should be checked.",
              "5) Practical action plan for the next period."});
    else
      u.list({"1) Краткий вывод.", "2) Что видно по качеству исполнения, риску и соотношению прибыль/убыток.",
              "3) Какие монеты или сетапы выглядят сильнее или слабее.",
              "4) Какие параметры риска, фильтры и лимиты стоит проверить.",
              "5) Практический план действий на следующий период."});
    // In this kind the context follows the answer format, while "bt" puts its context first. Each
    // section brings its own leading blank line, so none is added between them.
    u.section(facts_label, facts);
    u.section(bot_label, bot);
    // The placeholder keeps this section present even without statistics, so the model is told
    // that the main data is absent. With all summaries empty, this is the only section after the
    // format list and its body is "no data".
    u.section(L("Статистика реальной торговли:", "Real trading statistics:"),
              stats.empty() ? L("нет данных", "no data") : stats);
    u.section(market_label, market);
  } else if (kind == "bt") {
    u.add(L("Задача: проанализируй историю бэктестов и подготовь рекомендации по символам, фильтрам и риску.",
            "Task: analyze backtest history and prepare recommendations for symbols, filters, and risk."));
    u.empty();
    u.request(request_label, question);
    u.section(facts_label, facts);
    u.section(bot_label, bot);
    // No placeholder here: with an empty backtest summary the label disappears as well, and the
    // model gets no explicit note about it.
    u.section(L("Сводка по бэктестам:", "Backtest summary:"), bt);
    u.section(market_label, market);
    // The format heading is added with add(), not section(), so its blank line has to be written
    // out.
    u.empty();
    u.add(format_label);
    if (L.en)
      u.list({"1) Short backtest conclusion.", "2) Which symbols to keep, move to caution mode, or exclude.",
              "3) Which BT metrics support the conclusion: runs, pnl, trades, avg_pf, avg_win.",
              "4) Which filters, ML settings, and risk controls should be reviewed.",
              "5) If data for a symbol is sparse, state explicitly: `additional BT required`.",
              "6) Suggest exact numeric changes only as hypotheses for the next BT cycle, not as ready production "
              "changes."});
    else
      u.list({"1) Краткий вывод по бэктестам.",
              "2) Какие символы оставить, какие перевести в осторожный режим, какие исключить.",
              "3) На каких BT-метриках основан вывод: runs, pnl, trades, avg_pf, avg_win.",
              "4) Какие фильтры, ML-настройки и риск стоит пересмотреть.",
              "5) Если данных по символу мало — прямо напиши «нужен дополнительный БТ».",
              "6) Точные числовые правки предлагай только как гипотезы для следующего BT-цикла, а не как готовый "
              "прод-изменение."});
  } else if (kind == "symbol") {
    std::string sym = prompt_meta_text(meta, "symbol");
    // The second key is tried only when the first is missing or blank. With "symbol" blank and
    // "symbol_name" set to " btcusdt ", the line below becomes "Coin: BTCUSDT"; with neither set
    // it reads "Coin: UNKNOWN".
    if (sym.empty()) sym = prompt_meta_text(meta, "symbol_name");
    sym = sym.empty() ? "UNKNOWN" : text::to_upper(sym);
    u.add(std::string(L("Монета: ", "Coin: ")) + sym);
    u.empty();
    u.request(request_label, question);
    u.section(facts_label, facts);
    // Apart from the verified facts, this snapshot is the only metadata text placed in the coin
    // prompt. Bot, statistics, backtest and market details reach the model only if the snapshot or
    // the question contains them.
    const std::string snap = prompt_meta_text(meta, "symbol_snapshot");
    u.section(L("Контекст по монете:", "Coin context:"),
              snap.empty() ? L("нет локального среза по символу", "no local symbol snapshot") : snap);
    u.empty();
    u.add(format_label);
    if (L.en)
      u.list({"1) Short conclusion for the coin.", "2) What the bot/config shows specifically for this coin.",
              "3) What live statistics and BT history show.",
              "4) What the market, liquidity, order book, news, and on-chain data show.",
              "5) Main risks for the breakout strategy.",
              "6) Final recommendation: add / keep / do not add / temporarily exclude / run BT first.",
              "7) Which filters, risk limits, or thresholds to review if the coin is kept."});
    else
      u.list({"1) Краткий вывод по монете.", "2) Что видно по боту/конфигу именно для этой монеты.",
              "3) Что видно по live-статистике и истории БТ.",
              "4) Что видно по рынку, ликвидности, стакану, новостям и ончейну.",
              "5) Основные риски для стратегии пробоя уровней.",
              "6) Итоговая рекомендация: добавить / оставить / не добавлять / временно исключить / сначала прогнать БТ.",
              "7) Какие фильтры, риск или лимиты менять, если монету всё же оставлять."});
  } else if (kind == "universe") {
    u.add(L("Задача: проанализируй кандидатов для торгового списка.", "Task: analyze candidates for the trading list."));
    u.empty();
    // The question is the only caller data in this branch, since no summary section is added.
    // Candidates and any live, backtest or market figures the requirements refer to must therefore
    // already be part of the question text.
    u.request(request_label, question);
    u.empty();
    u.add(L("Требования к ответу:", "Response requirements:"));
    if (L.en)
      u.list({"1) Start with a text conclusion about concrete symbols.",
              "2) Rely on live / BT / market / overrides / cooldown if they are provided.",
              "3) If a source is unavailable, state that directly.",
              "4) Do not limit the answer to a general BTC-only comment.",
              "5) At the end, return shortlist JSON main/caution/exclude if possible."});
    else
      u.list({"1) Сначала дай текстовый вывод по конкретным символам.",
              "2) Опирайся на live / BT / market / overrides / cooldown, если они переданы.",
              "3) Если источник недоступен — прямо это укажи.", "4) Не ограничивайся общим комментарием только по BTC.",
              "5) В конце, если это возможно, верни shortlist JSON main/caution/exclude."});
  } else {
    // The fallback for free questions. It has two lists: the priority list before the context
    // tells the model which source to weigh first, and the bulleted list after the context sets
    // the shape of the answer.
    u.request(L("Вопрос пользователя:", "User question:"), question);
    u.empty();
    u.add(L("Приоритет ответа:", "Answer priority:"));
    if (L.en)
      u.list({"1) Verified local facts from config and runtime.", "2) What the current bot state shows.",
              "3) What local statistics show.", "4) What the market shows from available API context.",
              "5) Practical conclusion: what it means for the strategy and what to change."});
    else
      u.list({"1) Проверенные локальные факты из конфига и runtime.", "2) Что видно по текущему состоянию бота.",
              "3) Что видно по локальной статистике.", "4) Что видно по рынку из доступного API-контекста.",
              "5) Практический вывод: что это значит для стратегии и что менять."});
    // All four sections are optional here, including the statistics, which get no placeholder as
    // they do in "stats". With no metadata the text goes straight from the priority list to the
    // answer format.
    u.section(facts_label, facts);
    u.section(bot_label, bot);
    u.section(L("Локальная статистика:", "Local statistics:"), stats);
    u.section(market_label, market);
    u.empty();
    u.add(format_label);
    if (L.en)
      u.list({"• Short conclusion for the question.", "• What the bot/config shows.", "• What the statistics show.",
              "• What the market context shows.", "• What should be changed or checked."});
    else
      u.list({"• Краткий вывод по вопросу.", "• Что видно по боту/конфигу.", "• Что видно по статистике.",
              "• Что видно по рынку.", "• Что рекомендовано изменить или проверить."});
  }
  return {system, u.join()};
}

}  // namespace qb
