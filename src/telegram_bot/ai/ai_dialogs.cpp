/*
 * Binds the AI dialog table to the functions that do the work, so callers go through
 * `ai_dialog_handlers()` and need no direct dependency on the analyses. Installation just assigns
 * entries; nothing is computed or sent until one is called. Handlers that need the runtime store
 * fetch it from the context on each call, and the statistics source is likewise read from
 * `ai_dialog_hooks()` at call time, so a source set after installation is still picked up.
 */
#include "telegram_bot/ai/ai_dialogs.hpp"

#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_bt_analysis.hpp"
#include "telegram_bot/ai/ai_coin_analysis.hpp"
#include "telegram_bot/ai/ai_coin_context.hpp"
#include "telegram_bot/ai/ai_coin_search.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_local_reports.hpp"
#include "telegram_bot/ai/ai_menu.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/handlers_registry.hpp"

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::Update;

namespace {

std::vector<std::string> dialogs_picker_candidates(const RuntimeStore& store, Context& ctx) {
  return _collect_ai_symbol_candidates(_ai_symbol_sources(store, ctx.bot_data));
}

}  // namespace

Json _build_ai_free_question_meta(Context& ctx) {
  auto store = get_app(ctx);
  Json meta = _build_ai_dialog_meta_common(*store);
  meta["stats_summary"] = _build_ai_statistics_context_summary(ai_dialog_hooks().statistics);
  meta["question_scope"] = "bot_consulting";
  return meta;
}

void install_ai_dialog_handlers() {
  AIDialogHandlers& h = ai_dialog_handlers();
  h.analyze_trade_statistics = _ai_analyze_trade_statistics;
  h.analyze_bt_history = _ai_analyze_bt_history;
  h.analyze_symbol = _ai_analyze_symbol;
  h.universe_search = [](Update& u, Context& ctx, int days, int max_runs, int max_candidates) {
    return ai_universe_search_cmd(u, ctx, days, max_runs, max_candidates);
  };
  // Text and markup each collect the candidates anew; they agree as long as the store and bot data
  // don't change between the two calls.
  h.symbol_picker_text = [](Context& ctx) {
    auto store = get_app(ctx);
    return _build_ai_symbol_picker_text(*store, dialogs_picker_candidates(*store, ctx));
  };
  h.symbol_picker_markup = [](Context& ctx) {
    auto store = get_app(ctx);
    return _build_ai_symbol_picker_markup(*store, dialogs_picker_candidates(*store, ctx));
  };
  h.normalize_symbol = [](const Json& value) { return _normalize_ai_symbol_input(value); };
  // The prefetch is awaited first because the meta is built from what the store holds at that
  // moment; swapping the two would describe the older state.
  h.free_question_meta = [](Update&, Context& ctx) -> asio::awaitable<Json> {
    co_await _ai_prefetch_for_analysis(ctx);
    co_return _build_ai_free_question_meta(ctx);
  };
  h.free_question_local_report = [](Context& ctx, const std::string& question) {
    auto store = get_app(ctx);
    return _build_ai_free_question_local_fallback(store.get(), question, ai_dialog_hooks().statistics);
  };
  h.try_acquire_busy = [](Context& ctx, const Update& u, const std::string& label) {
    return _ai_try_acquire_busy(ctx, u, label);
  };
  h.release_busy = _ai_release_busy;
  // The text is taken by value so that it survives suspension. The last string argument is
  // ignored.
  h.send_long_report = [](Context& ctx, int64_t chat_id, std::string html, std::string) -> asio::awaitable<void> {
    co_await _ai_send_long_html(ctx, chat_id, std::move(html));
  };
}

}  // namespace qb
