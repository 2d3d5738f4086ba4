/*
 * Runs the AI review of the live trading statistics and provides the helpers around it: notices,
 * guard lookup, cache refresh, the dialog call and long HTML sending. The analysis claims the
 * user's busy label, builds the report, looks up the guard, refreshes the context caches, asks the
 * question, fills out a weak answer from the local report and sends the result to the chat. One
 * static hooks object is the shared state, and the helpers read it at the moment of the call. The
 * order matters: the label is claimed before the slow work, and the metadata is built after the
 * refresh because its summaries read the runtime store.
 */
#include "telegram_bot/ai/ai_stats.hpp"

#include "accounting/statistics.hpp"
#include "ai/gpt_guard.hpp"
#include "bot/long_message.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_coin_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_local_reports.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qb {

namespace asio = boost::asio;

namespace ai_stats_detail {

// A function-local static is built on first use, so callers do not depend on the start-up order of
// globals. The reference is mutable and stays valid for the life of the process.
AIDialogHooks& hooks() {
  static AIDialogHooks h;
  return h;
}

std::shared_ptr<spdlog::logger> stats_log() { return get_logger("telegram_bot.ai"); }

// Returns a reference to the hook's own clock when one is set, so that clock has to outlive the
// report and the refresh that run on it.
const Clock& hooks_clock() { return hooks().statistics.clock ? *hooks().statistics.clock : system_clock(); }

// The title, a blank line and the notice, as an HTML reply to the user's message.
asio::awaitable<void> reply_notice(telegram::Context& ctx, const telegram::Update& u, const std::string& title,
                                   const std::string& notice) {
  // Title and notice go into the HTML as they are; a caller that inserts outside text must escape
  // it first, as the statistics failure below does.
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  o.reply_to_message_id = u.message_id();
  std::string text = title + "\n\n" + notice;
  co_await ctx.reply_text(u, std::move(text), o);
}

}  // namespace ai_stats_detail

using namespace ai_stats_detail;

// Replaces the whole object, so a field left unset in `h` returns to its default; passing a
// default-constructed AIDialogHooks restores the normal behaviour.
void set_ai_dialog_hooks_for_tests(AIDialogHooks h) { hooks() = std::move(h); }
const AIDialogHooks& ai_dialog_hooks() { return hooks(); }

asio::awaitable<void> _ai_reply_notice(telegram::Context& ctx, const telegram::Update& u, const std::string& title,
                                       const std::string& notice) {
  co_await reply_notice(ctx, u, title, notice);
}

asio::awaitable<void> _ai_reply_progress(telegram::Context& ctx, const telegram::Update& u, std::string text) {
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  o.reply_to_message_id = u.message_id();
  co_await ctx.reply_text(u, std::move(text), o);
}

// The notice is sent before null is returned, so a caller only has to stop on null and must not
// send a second message.
asio::awaitable<GPTGuard*> _ai_guard_or_notice(telegram::Context& ctx, const telegram::Update& u,
                                               const std::string& title) {
  GPTGuard* guard = _ai_dialog_guard();
  if (!guard) {
    const std::string notice = _ui_lang() == "en" ? "The GPTGuard AI module is not initialized on the server."
                                                  : "AI-модуль GPTGuard не инициализирован на сервере.";
    co_await reply_notice(ctx, u, title, notice);
  }
  co_return guard;
}

// The separate flag lets a test ask for a missing guard: with `replace_guard` set and `guard` null
// the result is null, not the process guard.
GPTGuard* _ai_dialog_guard() { return hooks().replace_guard ? hooks().guard : GPT_GUARD(); }

asio::awaitable<void> _ai_send_long_html(telegram::Context& ctx, int64_t chat_id, std::string html) {
  // Line breaks are converted ahead of the branch, so a replaced sender receives the same text as
  // the real one.
  html = ai_html_line_breaks(std::move(html));
  if (hooks().send_long) {
    co_await hooks().send_long(ctx, chat_id, std::move(html));
    co_return;
  }
  std::optional<std::string> mode = std::string("HTML");
  co_await long_message::_send_long_report(ctx.bot, chat_id, std::move(html), std::move(mode), std::nullopt,
                                           &ctx.application.clock());
}

// The refresh is best effort: a failure is logged and the analysis goes on with what the caches
// already hold. A cancelled wait ends here too, since system_error derives from std::exception.
asio::awaitable<void> _ai_prefetch_for_analysis(telegram::Context& ctx, std::string coin) {
  try {
    std::vector<std::string> extra;
    if (!coin.empty()) extra.push_back(coin);
    if (hooks().prefetch) {
      auto store = get_app(ctx);
      auto sources = _ai_symbol_sources(*store, ctx.bot_data);
      // With a coin, the micro list is that coin alone; without one, it is at most four symbols
      // picked from the sources.
      std::vector<std::string> micro = coin.empty() ? _ai_collect_relevant_symbols(sources, {}, 4) : extra;
      co_await hooks().prefetch(ctx, std::move(micro));
      co_return;
    }
    auto store = get_app(ctx);
    std::shared_ptr<FuturesClient> client;
    // Copying the shared pointer keeps the client alive while the refresh is suspended, even if
    // the store's entry is replaced meanwhile. Without a client there is nothing to fetch, and the
    // function returns quietly.
    if (auto* c = store->get<std::shared_ptr<FuturesClient>>(store_keys::EXCHANGE)) client = *c;
    if (!client) co_return;
    AISymbolSources sources = _ai_symbol_sources(*store, ctx.bot_data);
    auto relevant = _ai_collect_relevant_symbols(sources, extra, AI_RELEVANT_SYMBOLS_LIMIT);
    // `extra` is copied here because the call below moves it away. For the coin ETHUSDT both lists
    // hold just ETHUSDT, while `relevant` may hold more symbols up to its limit.
    std::vector<std::string> micro = coin.empty() ? _ai_collect_relevant_symbols(sources, {}, 4) : extra;
    co_await _ai_prefetch_context_caches(*store, client, std::move(relevant), std::move(extra), std::move(micro),
                                         sources.btc_symbol, hooks_clock());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(stats_log(), "[AI] context refresh failed: {}", e.what());
  } catch (...) {
  }
}

asio::awaitable<AIDialogOutcome> _ai_dialog_ask(GPTGuard& guard, const telegram::Update& u, std::string question,
                                                std::string kind, Json meta) {
  const auto user = u.user_id();
  std::string user_id = user ? std::to_string(*user) : std::string("unknown");
  AIDialogOutcome out;
  try {
    out.result = co_await guard.dialog_ask(std::move(user_id), std::move(question), std::move(kind), std::move(meta));
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so that it is not reported as an AI error. This handler has to
    // stand before the std::exception one, which would catch the same object.
    if (e.code() == asio::error::operation_aborted) throw;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

asio::awaitable<void> _ai_analyze_trade_statistics(telegram::Update& u, telegram::Context& ctx, int days) {
  const auto chat_id = u.chat_id();
  // Updates that are neither a message nor a button press, or have no chat, leave before the busy
  // label is claimed, so there is nothing to release.
  if (!u.message() && !u.callback_query()) co_return;
  if (!chat_id) co_return;
  const std::string lang = _ui_lang();
  const bool en = lang == "en";
  // Chat 42 with 7 days gives "stats:42:7"; the same string is needed to release the label.
  const std::string label = "stats:" + std::to_string(*chat_id) + ":" + std::to_string(days);
  if (!co_await _ai_try_acquire_busy(ctx, u, label)) co_return;
  // Created only after a successful claim, so a refused run cannot release the label that another
  // run holds.
  AIBusyRelease release(ctx, label);

  const std::string title = en ? "📈 AI Trading Statistics Analysis" : "📈 AI-анализ статистики торговли";
  const std::string d = std::to_string(days);

  std::string report;
  // The error text is kept and answered after the try block, because a coroutine may not co_await
  // inside a catch handler.
  std::optional<std::string> failure;
  try {
    const AIStatisticsSource& src = hooks().statistics;
    if (hooks().statistics_report) report = hooks().statistics_report(days);
    else {
      std::string period = "custom";
      std::optional<double> window = static_cast<double>(days);
      std::optional<std::filesystem::path> path = src.history_path;
      std::optional<std::string> tz = src.tz;
      report = co_await generate_statistics_report_async(std::move(period), window, std::move(path), hooks_clock(),
                                                         std::move(tz));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // An exception text may contain < or &, which would break the HTML reply, hence the escaping.
    const std::string code = "<code>" + text::html_escape(*failure) + "</code>";
    {
      const std::string notice = en ? "Failed to load statistics: " + code : "Не удалось собрать статистику: " + code;
      co_await reply_notice(ctx, u, title, notice);
    };
    co_return;
  }
  // Trimming first makes a report of nothing but whitespace count as empty.
  report = text::trim(report);
  if (report.empty()) {
    {
      const std::string notice = en ? "Trading statistics for the last <b>" + d +
                                   "</b> days are empty.\nAccumulate some trades first, then run the analysis again."
                             : "За последние <b>" + d +
                                   "</b> дн. статистика торговли пуста.\nСначала накопите сделки, затем повторите анализ.";
      co_await reply_notice(ctx, u, title, notice);
    };
    co_return;
  }
  // Only the shortened block goes to the AI; the full `report` is kept for the local fallback
  // further down.
  const std::string block = _truncate_ai_context_text(report, 12000);

  {
    std::string progress =
        en ? "🤖 Collected trading statistics for the last <b>" + d + "</b> days.\nStarting AI analysis..."
           : "🤖 Собрал статистику торговли за последние <b>" + d + "</b> дн.\nНачинаю AI-анализ...";
    co_await _ai_reply_progress(ctx, u, std::move(progress));
  }

  GPTGuard* guard = co_await _ai_guard_or_notice(ctx, u, title);
  if (!guard) co_return;

  // Has to run before the metadata is built, or the market summary would describe the caches as
  // they were before the refresh.
  co_await _ai_prefetch_for_analysis(ctx);

  auto store = get_app(ctx);
  Json meta = _build_ai_dialog_meta_common(*store);
  // The figures travel in the metadata under these two keys; the question text itself names only
  // the number of days.
  meta["stats_days"] = days;
  meta["stats_summary"] = block;
  const std::string question =
      en ? "Analyze the bot's real trading statistics for the last " + d +
               " days and give recommendations on risk, coins, execution quality, and filters."
         : "Проанализируй реальную статистику торговли бота за последние " + d +
               " дней и дай рекомендации по риску, монетам, качеству исполнения и фильтрам.";
  const auto user = u.user_id();
  const std::string user_id = user ? std::to_string(*user) : std::string("unknown");

  std::optional<DialogAnswer> result;
  std::optional<std::string> ask_error;
  try {
    result = co_await guard->dialog_ask(user_id, question, "stats", std::move(meta));
  } catch (const std::exception& e) {
    ask_error = e.what();
  } catch (...) {
    ask_error = "unknown error";
  }
  if (ask_error) {
    // The log gets the real error, while the user gets a general notice without its details.
    QB_LOG_ERROR(stats_log(), "[AI][STATS] Ошибка dialog_ask: {}", *ask_error);
    {
      const std::string notice = en ? "An error occurred while contacting AI. Try again later.\n\n<i>Response source: AI "
                               "module.</i>"
                             : "При обращении к AI произошла ошибка. Попробуйте позже.\n\n<i>Источник ответа: "
                               "AI-модуль.</i>";
      co_await reply_notice(ctx, u, title, notice);
    };
    co_return;
  }
  // A failed result that carries a reason or a text is not treated as empty. With ok false, reason
  // "timeout" and no answer the code goes on, the body turns out blank and is replaced by the
  // fixed sentence below, with the footer built from the result.
  if (!result || (result->reason.empty() && result->answer.empty() && !result->ok)) {
    {
      const std::string notice = en ? "AI did not return an answer. Try again later.\n\n<i>Response source: AI module.</i>"
                             : "AI не вернул ответ. Попробуйте ещё раз позже.\n\n<i>Источник ответа: AI-модуль.</i>";
      co_await reply_notice(ctx, u, title, notice);
    };
    co_return;
  }

  const bool ok = result->ok;
  // Works from the inside out: the raw text is bounded first, then the human answer is extracted,
  // then its precision is cleaned up. Failed answers take the same path.
  std::string answer = _sanitize_ai_recommendation_precision(
      _extract_ai_human_answer_text(_bound_ai_answer_text(result->answer)), "stats");
  // Only a successful answer is judged for weakness and merged with the local report; a failure
  // keeps its own text.
  if (ok) {
    const std::string local = _build_ai_trade_statistics_local_fallback(store.get(), days, report);
    if (_should_use_local_stats_fallback(answer))
      answer = _merge_ai_answer_with_local_fallback(
          answer, local,
          en ? "AI returned a too-short or incomplete trading statistics review. Below is an expanded local snapshot "
               "based on bot data."
             : "AI вернул слишком краткий или неполный разбор статистики. Ниже расширенный локальный срез по данным "
               "бота.");
  }
  // A successful answer is markdown and is turned into markup, while a failure text is plain and
  // must be escaped, since the message is sent as HTML.
  std::string body = ok ? _beautify_ai_markdown(answer) : text::html_escape(answer);
  if (text::trim(body).empty())
    body = en ? "AI could not formulate a conclusion for the trading statistics."
              : "AI не смог сформулировать вывод по статистике торговли.";
  std::string message = title + "\n\n" + body + "\n\n" + _build_ai_response_footer_html(&*result);
  // An answer that cannot be delivered is logged; the handler goes on.
  try {
    co_await _ai_send_long_html(ctx, *chat_id, std::move(message));
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on; other delivery errors are only logged, as the analysis is already
    // finished at this point.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(stats_log(), "[AI][STATS] answer not sent: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(stats_log(), "[AI][STATS] answer not sent: {}", e.what());
  }
}

}  // namespace qb
