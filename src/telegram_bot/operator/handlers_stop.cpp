/*
 * Runs a button dialog whose steps keep no data of their own: the chosen symbol travels in the
 * button text, and the rest is read from the runtime store. A press leads either to stopping
 * everything, to stopping one symbol, or to a confirmation when that symbol has open positions.
 * Symbols from buttons are checked again against the active set or the position tracker before
 * they are used. The functions that stop and close are looked up in the store by key and may be
 * absent. Stop-all and closing run as spawned tasks, while stopping one symbol is awaited in the
 * handler.
 */
#include "telegram_bot/operator/handlers_stop.hpp"

#include "accounting/position_tracker.hpp"
#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/trading_calls.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> stop_log() { return get_logger("telegram_bot.stop"); }

// One text covers both malformed button data and a symbol that is no longer known, for example
// after a press on an old menu.
const char* const BAD_DATA = "Ошибка в данных кнопки. Попробуйте снова.";

// Returns a copy, so a caller can loop over it or test it even if the stored set changes
// meanwhile. A missing entry gives an empty set, which the callers read as nothing running.
std::set<std::string> active_set(RuntimeStore& store) {
  if (auto* a = store.get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS)) return *a;
  return {};
}

// Handing out a shared_ptr keeps the tracker alive while the caller works with it. Callers must
// expect null when none is registered.
std::shared_ptr<PositionTracker> tracker_of(RuntimeStore& store) {
  if (auto* t = store.get<std::shared_ptr<PositionTracker>>(store_keys::POSITION_TRACKER)) return *t;
  return nullptr;
}

// "stop_symbol|<SYMBOL>": exactly two fields and a well-formed symbol.
std::optional<std::string> symbol_field(const std::string& data) {
  // For "stop_symbol|BTCUSDT" the bar is at index 11 and the text from index 12 on is validated;
  // "stop_symbol|A|B" has a second bar and is refused. The prefix itself is not looked at, so the
  // same parser serves "stop_confirm_close|".
  const auto bar = data.find('|');
  if (bar == std::string::npos || data.find('|', bar + 1) != std::string::npos) return std::nullopt;
  return validated_symbol(data.substr(bar + 1));
}

telegram::EditMessageOptions markdown(std::optional<Json> kb = std::nullopt) {
  telegram::EditMessageOptions o;
  o.parse_mode = "Markdown";
  o.reply_markup = std::move(kb);
  return o;
}

// Runs after the handler has returned, so the function, the store and the chat id are taken by
// value. The bot is a plain pointer and must outlive the task.
asio::awaitable<void> stop_all_then_notify(dialog_calls::StopTradingFn stop, std::shared_ptr<RuntimeStore> store,
                                           telegram::Bot* bot, std::optional<int64_t> chat) {
  try {
    co_await stop(true);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on so the task really ends. This catch stands before the
    // std::exception one because system_error derives from it and would otherwise be logged as an
    // ordinary failure.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(stop_log(), "[stop_trade_select_symbol] stop failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(stop_log(), "[stop_trade_select_symbol] stop failed: {}", e.what());
  }
  try {
    // A set, so two positions of one symbol are named once in the message, in sorted order.
    std::set<std::string> left;
    if (auto t = tracker_of(*store)) {
      for (const auto& [key, rec] : t->get_all_positions()) {
        // Compared in upper case, so "closed" and "CLOSED" count alike. A record without a status
        // gives an empty string and is therefore reported as still open.
        const std::string st = text::to_upper(rec.extra.value("status", std::string()));
        if (st == "CLOSED" || st == "CANCELLED") continue;
        left.insert(rec.symbol.empty() ? key : rec.symbol);
      }
    }
    std::string msg;
    if (!left.empty()) {
      std::string names;
      // The separator is added only once something is in the string: BTCUSDT and ETHUSDT become
      // "BTCUSDT, ETHUSDT".
      for (const auto& s : left) names += (names.empty() ? "" : ", ") + s;
      msg = "🛑 Торговля остановлена, но в локальном трекере ещё числятся позиции: " + names + ".\nПроверь /status и терминал.";
    } else {
      msg = "🛑 Торговля остановлена. WebSocket выключен, новые сделки не открываются.\nЖду команду /start_trade.";
    }
    if (bot && chat) co_await bot->send_message(*chat, msg);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_WARNING(stop_log(), "[stop_trade_select_symbol] notify failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(stop_log(), "[stop_trade_select_symbol] notify failed: {}", e.what());
  }
}

// Takes its arguments by value because it outlives the handler that spawns it. A failed close is
// written to the log here and not sent to the chat.
asio::awaitable<void> close_in_background(dialog_calls::CloseOnePositionFn close, std::string symbol) {
  try {
    co_await close(symbol, MANUAL_CLOSE_REASON);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(stop_log(), "[stop_trade_confirm_close] close of {} failed: {}", symbol, e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(stop_log(), "[stop_trade_confirm_close] close of {} failed: {}", symbol, e.what());
  }
}

}  // namespace

// Entry step: ends the dialog at once when nothing is active, otherwise shows the menu and returns
// the state in which stop_trade_select_symbol receives the press.
asio::awaitable<HandlerResult> stop_trade_start(Update& u, Context& ctx) {
  auto store = get_app(ctx);
  const auto active = active_set(*store);
  if (active.empty()) {
    co_await ctx.reply_text(u, _ui_text("✅ Торговля не запущена или все циклы уже остановлены.",
                                        "✅ Trading is not running or all cycles have already been stopped."));
    co_return telegram::END;
  }
  using telegram::inline_keyboard_button;
  std::vector<std::vector<Json>> rows;
  for (const auto& s : active) {
    // The set is sorted, so the cap drops symbols from the end of the alphabet: of 120 active
    // symbols the first 98 get a row and the other 22 have no button of their own.
    if (static_cast<int>(rows.size()) >= STOP_MAX_SYMBOL_ROWS) break;
    rows.push_back({inline_keyboard_button(_ui_text("Остановить поиск по " + s, "Stop cycle for " + s), "stop_symbol|" + s)});
  }
  rows.push_back({inline_keyboard_button(_ui_text("⛔️ Остановить ВСЕ циклы", "⛔️ Stop ALL cycles"), "stop_all_cycles")});
  rows.push_back({inline_keyboard_button(_ui_text("◀️ Отмена", "◀️ Cancel"), "stop_cancel")});
  telegram::SendMessageOptions o;
  o.reply_markup = telegram::inline_keyboard_markup(rows);
  co_await ctx.reply_text(u, _ui_text("Выберите торговый цикл для остановки:", "Select a trading cycle to stop:"), o);
  co_return SELECT_SYMBOL_TO_STOP;
}

asio::awaitable<HandlerResult> stop_trade_select_symbol(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  auto store = get_app(ctx);
  const std::string data = u.callback_data();
  if (data == "stop_all_cycles") {
    // Two checks are needed: the key may be missing from the store, or it may hold an empty
    // function.
    auto* fn = store->get<dialog_calls::StopTradingFn>(store_keys::STOP_TRADING_FUNC);
    if (!fn || !*fn) {
      co_await edit_with_plain_retry(ctx, u, "❌ Критическая ошибка: не найдена функция полной остановки торговли.");
      co_return telegram::END;
    }
    co_await edit_with_plain_retry(ctx, u, "🔴 **Принято. Начинаю полную остановку торговли...**", markdown());
    // Spawned so the handler can return while trading winds down. The edit above is awaited first,
    // so the acceptance text comes before the final notice.
    spawn_task(ctx.application.get_executor(), stop_all_then_notify(*fn, store, &ctx.bot, u.chat_id()), "stop_all");
    co_return telegram::END;
  }
  // Button data is client input: only an active symbol of the list shown is taken.
  const auto sym = symbol_field(data);
  // The active set is read anew here, so a button for a symbol that was stopped after the menu was
  // drawn is refused.
  if (!sym || !active_set(*store).count(*sym)) {
    co_await edit_with_plain_retry(ctx, u, BAD_DATA);
    co_return telegram::END;
  }
  auto* stop_one = store->get<dialog_calls::StopOneSymbolFn>(store_keys::STOP_ONE_SYMBOL_FUNC);
  if (!stop_one || !*stop_one) {
    co_await edit_with_plain_retry(ctx, u, "❌ Ошибка: не найдена функция остановки для `" + *sym + "`.", markdown());
    co_return telegram::END;
  }
  // Stays 0 without a tracker, and the symbol is then stopped without a question.
  std::size_t open = 0;
  if (auto t = tracker_of(*store)) open = t->get_open_positions_for_symbol(*sym).size();
  if (open > 0) {
    using telegram::inline_keyboard_button;
    const std::string q = "⚠️ **ВНИМАНИЕ!**\nПо символу `" + *sym + "` найдено " + std::to_string(open) +
                          " открытых позиций.\n\nВы уверены, что хотите **остановить цикл И принудительно закрыть ВСЕ "
                          "позиции** по этой монете?";
    std::vector<std::vector<Json>> rows;
    // Nothing has been stopped yet at this point; the symbol goes into the button so the next step
    // needs no stored state.
    rows.push_back({inline_keyboard_button("Да, закрыть " + *sym, "stop_confirm_close|" + *sym)});
    rows.push_back({inline_keyboard_button("Нет, отмена", "stop_cancel")});
    co_await edit_with_plain_retry(ctx, u, q, markdown(telegram::inline_keyboard_markup(rows)));
    co_return CONFIRM_POSITION_CLOSE;
  }
  // Copied out of the store before the await, so the call does not depend on the stored object
  // staying in place while this coroutine is suspended.
  auto fn = *stop_one;
  co_await fn(*sym);
  co_await edit_with_plain_retry(ctx, u, "✅ Торговый цикл для `" + *sym + "` остановлен. Открытых позиций не было.", markdown());
  send_telegram_log("✅ Торговый цикл для `" + *sym + "` был остановлен вручную.", "IMPORTANT");
  co_return telegram::END;
}

asio::awaitable<HandlerResult> stop_trade_confirm_close(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  auto store = get_app(ctx);
  const auto sym = symbol_field(u.callback_data());
  // Only a symbol that is active or still holds a tracked position may be closed from a button.
  bool known = sym && active_set(*store).count(*sym);
  // The cycle may have ended between the question and the press while its position is still there,
  // so the tracker gets a second say.
  if (sym && !known)
    if (auto t = tracker_of(*store)) known = !t->get_open_positions_for_symbol(*sym).empty();
  if (!known) {
    co_await edit_with_plain_retry(ctx, u, BAD_DATA);
    co_return telegram::END;
  }
  // The stop is awaited, so the close starts after it has returned; if it throws, no close is
  // spawned. A missing stop function is skipped and the close still goes ahead.
  if (auto* stop_one = store->get<dialog_calls::StopOneSymbolFn>(store_keys::STOP_ONE_SYMBOL_FUNC); stop_one && *stop_one) {
    auto fn = *stop_one;
    co_await fn(*sym);
  }
  // Looked up after the await above, so the pointer reflects the store as it is now.
  auto* close = store->get<dialog_calls::CloseOnePositionFn>(store_keys::CLOSE_ONE_POSITION_FUNC);
  if (close && *close) {
    co_await edit_with_plain_retry(ctx, u, "⏳ Останавливаю цикл и закрываю позицию для `" + *sym + "`...", markdown());
    spawn_task(ctx.application.get_executor(), close_in_background(*close, *sym), "close:" + *sym);
  } else {
    co_await edit_with_plain_retry(ctx, u, "❌ Ошибка: не найдена функция закрытия позиции для `" + *sym + "`.", markdown());
  }
  co_return telegram::END;
}

namespace {

// /stop_trade while its menu is still open (re-entry is off): a reply that says why nothing new opens.
asio::awaitable<HandlerResult> stop_menu_busy_cmd(Update& u, Context& ctx) {
  // Returns no next state, so the menu already on screen stays usable.
  co_await ctx.reply_text(u, _ui_text("⚠️ Меню остановки уже открыто: выберите кнопку выше или отправьте /cancel.",
                                      "⚠️ The stop menu is already open: choose a button above or send /cancel."));
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<telegram::ConversationHandler> build_interactive_stop_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "interactive_stop_conversation";
  o.entry_points = {command_handler("stop_trade", stop_trade_start)};
  // This state takes the exact text "stop_all_cycles" or data beginning with "stop_symbol|". Both
  // literals must match what stop_trade_start puts into its buttons.
  o.states[SELECT_SYMBOL_TO_STOP] = {callback_handler(CallbackMatch{{"stop_all_cycles"}, {"stop_symbol|"}, false},
                                                      stop_trade_select_symbol)};
  o.states[CONFIRM_POSITION_CLOSE] = {callback_prefix("stop_confirm_close|", stop_trade_confirm_close)};
  // Cancel is a fallback because both keyboards carry the same "stop_cancel" button.
  o.fallbacks = {callback_exact("stop_cancel", universal_cancel_conversation), command_handler("stop_trade", stop_menu_busy_cmd)};
  o.conversation_timeout = std::chrono::seconds(120);
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
