#include "telegram_bot/ai/ai_coin_analysis.hpp"

#include "ai/gpt_guard.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <algorithm>
#include <vector>

namespace qb {

namespace asio = boost::asio;

namespace ai_coin_analysis_detail {

std::shared_ptr<spdlog::logger> coin_analysis_log() { return get_logger("telegram_bot.ai"); }

const Json* coin_member(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

bool coin_in_selected(const std::string& symbol) {
  for (const auto& s : SELECTED_SYMBOLS()) {
    const std::string n = text::to_upper(text::trim(s));
    if (!n.empty() && n == symbol) return true;
  }
  return false;
}

// levels TF, touches and proximity of the level finding, the breakout epsilon of the entry logic.
std::vector<std::string> passport_items(const Json& passport, bool en) {
  const Json* pb = coin_member(passport, "pb");
  const Json& root = pb && pb->is_object() ? *pb : passport;
  std::vector<std::string> items;
  auto set = [](const Json* v) { return v && !v->is_null(); };
  if (const Json* lf = coin_member(root, "level_finding")) {
    if (const Json* tf = coin_member(*lf, "timeframe"); set(tf) && !json_scalar_text(*tf).empty())
      items.push_back(std::string(en ? "levels TF=" : "TF уровней=") + json_scalar_text(*tf));
    if (const Json* v = coin_member(*lf, "min_touches"); set(v)) items.push_back("min_touches=" + json_scalar_text(*v));
    if (const Json* v = coin_member(*lf, "proximity_pct"); set(v)) items.push_back("proximity=" + json_scalar_text(*v));
  }
  if (const Json* el = coin_member(root, "entry_logic"))
    if (const Json* v = coin_member(*el, "breakout_epsilon_pct"); set(v))
      items.push_back("breakout_epsilon=" + json_scalar_text(*v));
  return items;
}

// Where the coin context reads the trade history and the time: the dialogs' sources, else the
// application's clock.
AICoinContextSources coin_sources(telegram::Context& ctx) {
  AICoinContextSources src;
  const AIStatisticsSource& stats = ai_dialog_hooks().statistics;
  src.trade_history_path = stats.history_path;
  src.clock = stats.clock ? stats.clock : &ctx.application.clock();
  return src;
}

}  // namespace ai_coin_analysis_detail

using namespace ai_coin_analysis_detail;

std::string _build_ai_symbol_local_fallback(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                            const std::string& symbol, int days, const AICoinContextSources& src) {
  const bool en = _ui_lang() == "en";
  auto pick = [en](const char* ru, const char* e) { return std::string(en ? e : ru); };
  auto yes_no = [&](bool v) { return v ? pick("да", "yes") : pick("нет", "no"); };
  auto on_off = [&](bool v) { return v ? pick("вкл", "on") : pick("выкл", "off"); };

  const std::string tf = _ai_entry_tf(store);
  const bool in_selected = coin_in_selected(symbol);
  const std::optional<Json> passport = _passport_payload_for_symbol(symbol, tf);
  const bool has_passport = passport.has_value();
  const AIBlock live = _build_ai_symbol_live_summary(symbol, days, src);
  const AIBlock bt = _build_ai_symbol_bt_summary(bot_data, symbol, days, src);
  const AIBlock market = _build_ai_symbol_market_context_summary(store, symbol);
  const AIBlock book = _build_ai_symbol_orderbook_context_summary(store, symbol);
  const AIBlock onchain = _build_ai_symbol_onchain_context_summary(store, symbol);
  const std::vector<std::string> pb = has_passport ? passport_items(*passport, en) : std::vector<std::string>{};

  std::string recommendation;
  if (has_passport && bt.second)
    recommendation = pick("Оставить под наблюдением и прогнать дополнительные бэктесты.",
                          "Keep under observation and run additional backtests.");
  else if (has_passport)
    recommendation = pick("Сначала прогнать БТ по этой монете, затем решать по включению.",
                          "Run BT for this coin first, then decide whether to include it.");
  else if (live.second && !bt.second)
    recommendation = pick("Сначала прогнать БТ: live-истории недостаточно для уверенного решения.",
                          "Run BT first: live history alone is not enough for a confident decision.");
  else
    recommendation = pick("Сначала прогнать БТ и собрать больше локальных данных по монете.",
                          "Run BT first and collect more local data for the coin.");

  std::vector<std::string> risks;
  if (!live.second)
    risks.push_back(pick("• Нет live-статистики, поэтому качество реального исполнения пока не подтверждено.",
                         "• There is no live history yet, so real execution quality is still unconfirmed."));
  if (!bt.second)
    risks.push_back(pick("• Нет серии бэктестов по монете, поэтому устойчивость стратегии не подтверждена.",
                         "• There is no series of backtests for this coin, so strategy robustness is not confirmed."));
  if (!book.second)
    risks.push_back(pick("• Нет локального стакана, поэтому нельзя оценить спред, глубину и риск проскальзывания.",
                         "• There is no local orderbook, so spread, depth, and slippage risk cannot be assessed."));
  if (!market.second)
    risks.push_back(
        pick("• Нет локального market snapshot по монете, значит не видно текущий режим цены и ликвидности.",
             "• There is no local market snapshot for the coin, so the current price and liquidity regime is unclear."));
  if (!onchain.second)
    risks.push_back(pick("• Нет локального on-chain / derivatives контекста по монете.",
                         "• There is no local on-chain / derivatives context for the coin."));
  if (risks.empty())
    risks.push_back(pick("• Ключевой риск сейчас не в отсутствии данных, а в том, что подтверждений по монете всё ещё мало.",
                         "• The key risk now is not missing data itself, but the still-limited amount of confirmation "
                         "for this coin."));

  std::string conclusion;
  if (en)
    conclusion = symbol + " " + (in_selected ? "is already" : "is not yet") +
                 " in the trading list. Based on local data, it does not look like a ready candidate for aggressive "
                 "expansion: " +
                 (has_passport ? "a passport is available" : "no passport is available") + ", " +
                 (bt.second ? "there is" : "there is no") + " BT confirmation, live statistics are " +
                 (live.second ? "available" : "not available") + ", and a local orderbook is " +
                 (book.second ? "available" : "not available") + ".";
  else
    conclusion = symbol + " " + (in_selected ? "уже находится" : "пока не находится") +
                 " в торговом списке. По локальным данным это не выглядит как готовый кандидат для агрессивного "
                 "расширения: " +
                 (has_passport ? "есть паспорт" : "нет паспорта") + ", " + (bt.second ? "есть" : "нет") +
                 " подтверждение БТ, live-статистика " + (live.second ? "есть" : "нет") + ", локальный стакан " +
                 (book.second ? "есть" : "нет") + ".";

  const Json& cfg = CONFIG();
  auto risk_value = [&](const char* key) {
    const Json* rm = cfg_child_obj(cfg, "risk_management");
    const Json* v = rm ? coin_member(*rm, key) : nullptr;
    return v ? json_scalar_text(*v) : std::string("n/a");
  };
  const Json* ml = cfg_find(cfg, "filters_enabled.ml_signal_filter");
  const bool ml_on = ml && cfg_truthy(*ml);
  const bool cards_on = store.get_or<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, true);

  std::vector<std::string> lines = {
      pick("1) Краткий вывод по монете.", "1) Short conclusion for the coin."),
      conclusion,
      "",
      pick("2) Что видно по боту/конфигу именно для этой монеты.", "2) What is visible in the bot/config for this coin."),
      pick("• Монета в selected_symbols: ", "• Coin in selected_symbols: ") + yes_no(in_selected),
      "• Entry-TF: " + (tf.empty() ? std::string("n/a") : tf),
      "• Trade Guard: " + _build_ai_trade_guard_summary(),
      pick("• Карты монет: ", "• Coin cards: ") + on_off(cards_on),
      pick("• Паспорт монеты: ", "• Coin passport: ") + yes_no(has_passport),
      "• ML filter: " + on_off(ml_on),
      "• Risk mode / amount: " + risk_value("risk_mode") + " / " + risk_value("risk_amount"),
  };
  if (!pb.empty()) lines.push_back(pick("• Паспорт PB: ", "• PB passport: ") + _ai_join(pb, ", "));
  for (auto l : {std::string(), pick("3) Доступность ключевых источников для решения.",
                                     "3) Availability of key inputs for the decision."),
                 pick("• Паспорт монеты: ", "• Coin passport: ") + yes_no(has_passport),
                 pick("• Live-статистика: ", "• Live statistics: ") + yes_no(live.second),
                 pick("• История БТ: ", "• BT history: ") + yes_no(bt.second),
                 "• Market snapshot: " + yes_no(market.second),
                 pick("• Стакан / orderbook-cache: ", "• Orderbook / orderbook-cache: ") + yes_no(book.second),
                 "• On-chain / derivatives cache: " + yes_no(onchain.second), std::string(),
                 pick("4) Что видно по live-статистике и истории БТ.",
                      "4) What is visible in live statistics and BT history."),
                 live.first, std::string(), bt.first, std::string(),
                 pick("5) Что видно по рынку, ликвидности, стакану, новостям и ончейну.",
                      "5) What is visible in the market, liquidity, orderbook, news, and on-chain data."),
                 market.first, std::string(), book.first, std::string(), onchain.first, std::string(),
                 pick("6) Основные риски для стратегии пробоя уровней.", "6) Main risks for the breakout strategy.")})
    lines.push_back(std::move(l));
  lines.insert(lines.end(), risks.begin(), risks.end());
  for (auto l : {std::string(), pick("7) Итоговая рекомендация.", "7) Final recommendation."), recommendation,
                 std::string(),
                 pick("8) Какие фильтры, риск или лимиты менять, если монету всё же оставлять.",
                      "8) Which filters, risk settings, or limits to change if the coin is still kept."),
                 book.second ? pick("• Без дополнительного БТ и подтверждённого live-исполнения не ослаблять защитные "
                                    "фильтры только ради частоты.",
                                    "• Without additional BT and confirmed live execution, do not weaken protective "
                                    "filters just to increase trade frequency.")
                             : pick("• Без дополнительного БТ и локального стакана не ослаблять защитные фильтры только "
                                    "ради частоты.",
                                    "• Without additional BT and a local orderbook, do not weaken protective filters "
                                    "just to increase trade frequency."),
                 pick("• Сначала проверить качество исполнения и рыночный режим, затем уже решать про риск, ML и guard.",
                      "• First check execution quality and the market regime, then decide on risk, ML, and guard "
                      "settings."),
                 pick("• Если монета остаётся в selected, держать её под наблюдением и добрать BT/live-подтверждение.",
                      "• If the coin remains in selected_symbols, keep it under observation and gather more BT/live "
                      "confirmation.")})
    lines.push_back(std::move(l));
  return _ai_join(lines, "\n");
}

asio::awaitable<void> _ai_analyze_symbol(telegram::Update& u, telegram::Context& ctx, std::string symbol_in) {
  const auto chat_id = u.chat_id();
  if (!u.message() && !u.callback_query()) co_return;
  if (!chat_id) co_return;
  const bool en = _ui_lang() == "en";
  const std::string header = en ? "📊 AI Coin Analysis" : "📊 AI-анализ монеты";
  const std::string symbol = _normalize_ai_symbol_input(symbol_in);
  if (symbol.empty()) {
    const std::string notice =
        en ? "Could not recognize the symbol. Enter it as <code>BTCUSDT</code> or simply <code>BTC</code>."
           : "Не удалось распознать символ. Введи монету в формате <code>BTCUSDT</code> или просто <code>BTC</code>.";
    co_await _ai_reply_notice(ctx, u, header, notice);
    co_return;
  }
  const std::string label = "symbol:" + std::to_string(*chat_id) + ":" + symbol;
  if (!co_await _ai_try_acquire_busy(ctx, u, label)) co_return;
  AIBusyRelease release(ctx, label);

  GPTGuard* guard = co_await _ai_guard_or_notice(ctx, u, header);
  if (!guard) co_return;

  co_await _ai_prefetch_for_analysis(ctx, symbol);
  auto store = get_app(ctx);
  const AICoinContextSources src = coin_sources(ctx);
  std::string snapshot = _build_ai_symbol_snapshot(*store, ctx.bot_data, symbol, src);

  const std::string shown = text::html_escape(symbol);
  {
    const std::string progress =
        en ? "🤖 Collected context for <b>" + shown + "</b>.\nRequesting AI analysis from all available sources..."
           : "🤖 Собрал контекст по <b>" + shown + "</b>.\nЗапрашиваю AI-анализ по всем доступным источникам...";
    co_await _ai_reply_progress(ctx, u, progress);
  }

  Json meta = _build_ai_dialog_meta_common(*store);
  meta["symbol"] = symbol;
  meta["symbol_snapshot"] = std::move(snapshot);
  const std::string question =
      en ? "Analyze the coin " + symbol +
               " for the current breakout strategy. Provide a full assessment of the bot config, live statistics, BT "
               "history, market context, liquidity, orderbook, news, and on-chain data when available. If the coin "
               "has a passport but no live/BT history, do not treat that by itself as a negative signal: in that case "
               "the correct conclusion is to run BT first or keep it under observation. Finish with an explicit "
               "recommendation: add / keep / do not add / temporarily exclude."
         : "Проанализируй монету " + symbol +
               " для текущей стратегии пробоя уровней. Нужен полный вывод по конфигу бота, live-статистике, истории "
               "БТ, рыночному контексту, ликвидности, стакану, новостям и ончейну, если эти источники доступны. Если "
               "у монеты есть паспорт, но нет live/BT-истории, не называй это негативным сигналом само по себе: в "
               "таком случае корректный вывод — сначала прогнать БТ или оставить под наблюдением. В конце дай явную "
               "рекомендацию: добавить / оставить / не добавлять / временно исключить.";

  AIDialogOutcome outcome = co_await _ai_dialog_ask(*guard, u, question, "symbol", std::move(meta));
  const std::optional<std::string>& ask_error = outcome.error;
  const std::optional<DialogAnswer>& result = outcome.result;
  const std::string source_line = en ? "<i>Response source: AI module.</i>" : "<i>Источник ответа: AI-модуль.</i>";
  if (ask_error) {
    QB_LOG_ERROR(coin_analysis_log(), "[AI][SYMBOL] Ошибка dialog_ask для {}: {}", symbol, *ask_error);
    const std::string notice = en ? "An error occurred while contacting AI. Try again later."
                                  : "При обращении к AI произошла ошибка. Попробуйте позже.";
    co_await _ai_reply_notice(ctx, u, header, notice + "\n\n" + source_line);
    co_return;
  }
  if (outcome.empty()) {
    const std::string notice =
        en ? "AI did not return an answer. Try again later." : "AI не вернул ответ. Попробуйте ещё раз позже.";
    co_await _ai_reply_notice(ctx, u, header, notice + "\n\n" + source_line);
    co_return;
  }

  const bool ok = result->ok;
  std::string answer = _extract_ai_human_answer_text(_bound_ai_answer_text(result->answer));
  if (_should_use_local_symbol_fallback(answer)) {
    const std::string local = _build_ai_symbol_local_fallback(*store, ctx.bot_data, symbol, 90, src);
    const std::string reason =
        ok ? (en ? "AI returned a too-short or incomplete review. Below is an expanded local snapshot based on bot data."
                 : "AI вернул слишком краткий или неполный разбор. Ниже расширенный локальный срез по данным бота.")
           : (en ? "AI did not return a complete review. Below is an expanded local snapshot based on bot data."
                 : "AI не вернул полноценный разбор. Ниже расширенный локальный срез по данным бота.");
    answer = _merge_ai_answer_with_local_fallback(answer, local, reason);
  }
  const std::string body = ok ? _beautify_ai_markdown(answer) : text::html_escape(answer);
  std::string report = std::string(en ? "📊 <b>AI Coin Analysis" : "📊 <b>AI-анализ монеты") + " " + shown + "</b>\n\n" +
                       body + "\n\n" + _build_ai_response_footer_html(&*result);
  co_await _ai_send_long_html(ctx, *chat_id, std::move(report));
}

}  // namespace qb
