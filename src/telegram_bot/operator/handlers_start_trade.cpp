/*
 * Runs the /start_trade dialog, from choosing symbols to launching the trading task. The command
 * opens a symbol picker; confirming it launches at once or, when the ML signal filter is on, first
 * asks whether to retrain the models. Choices travel between these steps in ctx.user_data, while
 * the runtime store holds the flag, start time and handle of the launch, which runs in the
 * background after the handler returns. If trading is already active, the same command offers the
 * saved symbols that are not yet running. The conversation builder also registers the picker's
 * confirm steps, so it has to run before a picker is confirmed.
 */
#include "telegram_bot/operator/handlers_start_trade.hpp"

#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_symbols.hpp"
#include "telegram_bot/operator/trading_calls.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <regex>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> start_log() { return get_logger("telegram_bot.start_trade"); }

// Keys in ctx.user_data. start_trade_cmd writes the timeframe, start_flow_confirm writes the other
// two, and the retrain answer reads all three.
constexpr const char* K_START_SYMBOLS = "start_trade_symbols";
constexpr const char* K_START_CARDS = "start_trade_apply_symbol_cards";
constexpr const char* K_START_TF = "tf_override";

// Erasing by key needs a JSON object, so any other value is left alone; a missing key is harmless.
// `picker_too` also drops the picker's own state, which must stay while the picker is in use.
void forget_start_values(Context& ctx, bool picker_too) {
  if (!ctx.user_data.is_object()) return;
  for (const char* k : {K_START_SYMBOLS, K_START_CARDS, K_START_TF}) ctx.user_data.erase(k);
  if (picker_too) ctx.user_data.erase(ADD_SYM_NS);
}

std::vector<std::string> active_symbols(RuntimeStore& store) {
  if (auto* a = store.get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS)) return {a->begin(), a->end()};
  return {};
}

// An empty stored timeframe counts as unset and falls back to the config.
std::string store_entry_tf(RuntimeStore& store) {
  const std::string tf = store.get_or<std::string>(store_keys::ENTRY_TF, "");
  return tf.empty() ? _get_entry_tf_from_config() : tf;
}

// Shows a text in place of the pressed button's message, else as a new reply.
asio::awaitable<void> show(Context& ctx, Update& u, const std::string& t) {
  // C++ does not allow co_await inside a catch block, so the handlers only record the failure and
  // the fallback reply is sent after them.
  bool failed = false;
  try {
    co_await ctx.edit_message_text(u, t);
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the caller; taken for a failed edit, it would lead to a new reply
    // from a coroutine that is being stopped.
    if (e.code() == asio::error::operation_aborted) throw;
    failed = true;
  } catch (const std::exception&) {
    // Telegram rejects an edit that changes nothing. The wanted text is then already on screen,
    // and a reply would only duplicate it.
    failed = !is_message_not_modified(std::current_exception());
  }
  if (failed) co_await ctx.reply_text(u, t);
}

// The choices collected by the dialog, as run_start hands them on. An optional left empty reaches
// the start function empty, meaning no override was chosen.
struct StartRequest {
  bool force_retrain = false;
  std::optional<std::string> tf_override;
  std::optional<std::vector<std::string>> symbols;
  bool apply_symbol_cards = true;
  std::string launch_text;  // shown just before the task starts (the retrain path); empty: none
};

// Runs the orchestrator's start in the background unless one is running.
asio::awaitable<void> run_start(Context& ctx, Update& u, StartRequest req, bool replies_as_new) {
  auto store = get_app(ctx);
  // The direct path asks for new replies because its summary already stands in the picker's
  // message and an edit would overwrite it. The retrain path replaces its question instead.
  auto tell = [&](const std::string& t) -> asio::awaitable<void> {
    if (replies_as_new) co_await ctx.reply_text(u, t);
    else co_await show(ctx, u, t);
  };
  // The entry can be absent or hold an empty function. Both cases return before any start flag is
  // touched.
  auto* fn = store->get<dialog_calls::StartTradingFn>(store_keys::START_TRADING_FUNC);
  if (!fn || !*fn) {
    co_await tell("❌ Ошибка: функция запуска торговли не найдена.");
    co_return;
  }
  // A set flag counts only while its task handle is valid and unfinished. Otherwise the three
  // entries are dropped together, since a leftover flag would block later starts.
  if (store->get_or<bool>(store_keys::START_IN_PROGRESS, false)) {
    auto* t = store->get<TaskHandle>(store_keys::START_TASK);
    if (!t || !t->valid() || t->done()) {
      store->set(store_keys::START_IN_PROGRESS, false);
      store->erase(store_keys::START_TASK);
      store->erase(store_keys::START_STARTED_AT);
    }
  }
  // The flag is read again because the block above may just have cleared it.
  if (store->get_or<bool>(store_keys::START_IN_PROGRESS, false)) {
    co_await tell("⏳ Запуск уже в процессе…");
    co_return;
  }
  store->set(store_keys::START_IN_PROGRESS, true);
  store->set(store_keys::START_STARTED_AT, ctx.application.clock().now_seconds());
  if (!req.launch_text.empty()) co_await tell(req.launch_text);

  dialog_calls::StartTradingArgs args;
  // An update without a chat passes 0 as the chat id.
  args.chat_id = u.chat_id().value_or(0);
  args.force_retrain = req.force_retrain;
  args.tf_override = req.tf_override;
  args.symbols_override = req.symbols;
  args.apply_symbol_cards = req.apply_symbol_cards;
  // The task must compare its own handle with the stored one, but that handle exists only once
  // spawn_task returns. An empty shared handle is therefore passed in and filled afterwards.
  auto self = std::make_shared<TaskHandle>();
  // The lambda captures nothing and takes everything as parameters. Parameters are moved or copied
  // into the coroutine frame, while captures would stay in the closure, which is destroyed when
  // run_start returns.
  auto body = [](dialog_calls::StartTradingFn start, dialog_calls::StartTradingArgs a, std::shared_ptr<RuntimeStore> st,
                 std::shared_ptr<TaskHandle> me) -> asio::awaitable<void> {
    // Cancellation is kept here so that the flags are cleared first; it is rethrown as the last
    // step, and the task still ends as cancelled.
    std::exception_ptr cancelled;
    try {
      // The caller registers this task before it runs.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await start(std::move(a));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) cancelled = std::current_exception();
      else {
        QB_LOG_ERROR(start_log(), "Ошибка фонового запуска торговли: {}", e.what());
        // run_start does not wait for this task, so a failure cannot come back as a dialog reply
        // and is reported through the log and the Telegram logger.
        send_telegram_log(std::string("❌ Ошибка запуска торговли: ") + e.what(), "ERROR");
      }
    } catch (const std::exception& e) {
      QB_LOG_ERROR(start_log(), "Ошибка фонового запуска торговли: {}", e.what());
      send_telegram_log(std::string("❌ Ошибка запуска торговли: ") + e.what(), "ERROR");
    }
    // A newer start owns the flags once it has replaced this task.
    auto* t = st->get<TaskHandle>(store_keys::START_TASK);
    // Equal states mean the stored handle is this very task. A missing or invalid handle names no
    // newer start, so the flags are cleared in that case too.
    if (!t || !t->valid() || t->state() == me->state()) {
      st->set(store_keys::START_IN_PROGRESS, false);
      st->erase(store_keys::START_TASK);
      st->erase(store_keys::START_STARTED_AT);
    }
    if (cancelled) std::rethrow_exception(cancelled);
  };
  *self = spawn_task(ctx.application.get_executor(), body(*fn, std::move(args), store, self), "start_task");
  store->set(store_keys::START_TASK, *self);
}

// The picker's confirm step of the start flow.
asio::awaitable<HandlerResult> start_flow_confirm(Update& u, Context& ctx, std::vector<std::string> selection,
                                                  std::string entry_tf, bool cards) {
  // Indexing by key below needs an object, so any other value is replaced by an empty one.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  Json sel = Json::array();
  for (const auto& s : selection) sel.push_back(s);
  ctx.user_data[K_START_SYMBOLS] = sel;
  ctx.user_data[K_START_CARDS] = cards;
  // A missing setting counts as off, which takes the direct path without the retrain question.
  const bool ml = cfg_get<bool>(CONFIG(), "filters_enabled.ml_signal_filter", false);
  if (!ml) {
    std::string t = "▶️ Запускаю торговлю…\nКарты монет: " + _symbol_cards_mode_text(cards) + ".\n" +
                    _card_status_lines(selection, entry_tf, 8);
    const auto [with, without] = _split_symbols_by_passport(selection, entry_tf);
    // With cards off, the base config applies to all chosen symbols, so the hint about symbols
    // without a card would add nothing and is skipped.
    if (!cards) t += "\nКарты отключены: все выбранные монеты пойдут по базовому конфигу.";
    else if (!without.empty()) t += "\nМонеты без карты будут запущены с базовым конфигом.";
    co_await show(ctx, u, t);
    StartRequest req;
    // The override is set only if the command named a timeframe. The picker's `entry_tf` serves
    // the card texts here and is not passed on as an override.
    req.tf_override = ctx.user_data.contains(K_START_TF) ? std::optional<std::string>(cfg_get<std::string>(ctx.user_data, K_START_TF, ""))
                                                   : std::nullopt;
    req.symbols = selection;
    req.apply_symbol_cards = cards;
    // The request now holds its own copies, so the stored choices and the picker state can go
    // before the launch. Erasing the timeframe any earlier would lose the override.
    forget_start_values(ctx, true);
    co_await run_start(ctx, u, std::move(req), true);
    co_return telegram::END;
  }
  using telegram::inline_keyboard_button;
  telegram::EditMessageOptions o;
  // The part before the bar must match the prefix registered for START_CONFIRM_RETRAIN, and the
  // part after it is the word that start_trade_retrain_choice_callback compares.
  o.reply_markup = telegram::inline_keyboard_markup(
      {{inline_keyboard_button(_ui_text("✅ Да, обновить", "✅ Yes, refresh"), "start_retrain|yes")},
       {inline_keyboard_button(_ui_text("☑️ Нет, использовать существующие", "☑️ No, use existing ones"), "start_retrain|no")},
       {inline_keyboard_button(_ui_text("◀️ Отмена", "◀️ Cancel"), "start_retrain|cancel")}});
  co_await edit_with_plain_retry(ctx, u, _build_start_trade_retrain_text(selection, entry_tf, cards), o);
  // Only the picker state is dropped. The stored symbols, card mode and timeframe must survive
  // until the retrain question is answered.
  ctx.user_data.erase(ADD_SYM_NS);
  co_return START_CONFIRM_RETRAIN;
}

}  // namespace

// The first match wins, in any letter case and with optional spaces around "=". "/start_trade TF =
// 15m" captures "15m", while "xtf=15m" gives nothing because "tf" may not follow a letter, digit
// or underscore. The group before "tf" consumes that preceding character, so only the capture is
// used.
std::optional<std::string> parse_tf_override(const std::string& t) {
  static const std::regex re(R"((?:^|[^A-Za-z0-9_])tf\s*=\s*([A-Za-z0-9]+))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(t, m, re)) return std::nullopt;
  return _normalize_tf_value(m[1].str(), "1m");
}

// The count is taken from the normalised list, while the card lines and the split receive the
// symbols as passed. The result is plain text apart from whatever the helpers add.
std::string _build_start_trade_retrain_text(const std::vector<std::string>& symbols, const std::string& entry_tf,
                                            bool cards) {
  const std::string tf = _normalize_tf_value(entry_tf, "1m");
  std::string t = _ui_text("🔵 Запуск торговли", "🔵 Start Trading") + "\nCard TF: " + text::to_upper(tf) + "\n" +
                  _ui_text("Выбрано монет", "Selected coins") + ": " + std::to_string(normalize_symbol_list(symbols).size()) +
                  "\n" + _ui_text("Карты: ", "Cards: ") + _symbol_cards_mode_text(cards) + ".\n" +
                  _card_status_lines(symbols, tf, 8);
  const auto [with, without] = _split_symbols_by_passport(symbols, tf);
  if (!cards)
    t += "\n" + _ui_text("Карты отключены: все выбранные монеты будут запущены с базовым конфигом.",
                         "Cards disabled: all selected coins will run with the base config.");
  else if (!without.empty())
    t += "\n" + _ui_text("Монеты без карты будут запущены с базовым конфигом.", "Coins without cards will run with the base config.");
  t += "\n\n" + _ui_text("Обновить ML-модели перед началом? (Рекомендуется, если были изменения в данных или конфиге.)",
                         "Refresh ML models before start? (Recommended if data or config changed.)");
  return t;
}

asio::awaitable<HandlerResult> start_trade_cmd(Update& u, Context& ctx) {
  // A dialog that ended without a confirmation can leave its choices behind. Without this reset,
  // an old timeframe would apply to a start that names none.
  forget_start_values(ctx, false);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  std::string args;
  // Joining with single spaces lets a split argument still match: "tf", "=", "5m" become "tf =
  // 5m". Without arguments the whole message text is searched instead.
  for (const auto& a : u.command_args()) args += (args.empty() ? "" : " ") + a;
  const auto tf = parse_tf_override(args.empty() ? u.text() : args);
  if (tf) ctx.user_data[K_START_TF] = *tf;
  auto store = get_app(ctx);
  const bool cards = store->get_or<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, true);
  const auto saved = normalize_symbol_list(SELECTED_SYMBOLS());

  // While trading runs, the command turns into adding symbols. With BTCUSDT and ETHUSDT saved and
  // BTCUSDT active, only ETHUSDT is offered; if nothing is left, the dialog ends.
  if (store->get_or<bool>(store_keys::IS_TRADING, false)) {
    const auto active = active_symbols(*store);
    std::vector<std::string> candidates;
    for (const auto& s : saved)
      if (std::find(active.begin(), active.end(), s) == active.end()) candidates.push_back(s);
    if (candidates.empty()) {
      co_await ctx.reply_text(u, _ui_text("✅ Торговля уже активна. Все монеты из вашего списка в работе.",
                                          "✅ Trading is already active. All coins from your list are already running."));
      co_return telegram::END;
    }
    PickerInit init;
    init.flow = "add";
    init.candidates = candidates;
    init.active_now = active;
    // Added symbols take the timeframe from the store or the config; one typed in the command is
    // not used for this picker.
    init.entry_tf = store_entry_tf(*store);
    init.apply_symbol_cards = cards;
    remember_add_trading_run(ctx, *store);
    co_await reply_with_picker(ctx, u, _init_symbol_picker_state(ctx, init));
    co_return ADD_SYMBOLS_SELECT;
  }
  if (saved.empty()) {
    co_await ctx.reply_text(u, _ui_text("⚠️ Список монет пуст. Сначала сформируйте его через /search.",
                                        "⚠️ The coin list is empty. Build it first via /search."));
    co_return telegram::END;
  }
  // The start picker opens with the whole saved list preselected, so confirming it unchanged
  // starts all of it. A timeframe typed in the command takes precedence over the config here.
  PickerInit init;
  init.flow = "start";
  init.candidates = saved;
  init.selected = saved;
  init.entry_tf = tf ? *tf : _get_entry_tf_from_config();
  init.confirm_label = "➡️ Далее";
  init.apply_symbol_cards = cards;
  co_await reply_with_picker(ctx, u, _init_symbol_picker_state(ctx, init));
  co_return START_TRADE_ADD_SYMBOLS;
}

asio::awaitable<HandlerResult> start_trade_retrain_choice_callback(Update& u, Context& ctx) {
  // Telegram clients show a progress indicator on the pressed button until the query is answered,
  // so this comes before the slower work.
  co_await ctx.answer_callback_query(u);
  const std::string data = u.callback_data();
  const auto bar = data.find('|');
  // Data without a bar is treated as a cancel; "start_retrain|yes" yields "yes".
  const std::string choice = bar == std::string::npos ? std::string("cancel") : data.substr(bar + 1);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  if (choice == "cancel") {
    co_await show(ctx, u, _ui_text("❌ Запуск торговли отменён.", "❌ Start trading cancelled."));
    forget_start_values(ctx, false);
    co_return telegram::END;
  }
  // Only the two offered answers start trading.
  if (choice != "yes" && choice != "no") co_return std::nullopt;
  StartRequest req;
  req.force_retrain = choice == "yes";
  req.launch_text = req.force_retrain ? "🔁 Обновляю модели и запускаю торговлю…" : "▶️ Запускаю торговлю (без обновления моделей)…";
  // The key is checked first so that a missing timeframe stays an empty optional and does not
  // become an empty string.
  if (ctx.user_data.contains(K_START_TF)) req.tf_override = cfg_get<std::string>(ctx.user_data, K_START_TF, "");
  std::vector<std::string> syms;
  if (ctx.user_data.contains(K_START_SYMBOLS) && ctx.user_data[K_START_SYMBOLS].is_array())
    for (const auto& s : ctx.user_data[K_START_SYMBOLS])
      if (s.is_string()) syms.push_back(s.get<std::string>());
  // Non-string items were skipped above. If nothing remains, the override stays unset, which is
  // different from passing an empty list.
  if (!syms.empty()) req.symbols = syms;
  req.apply_symbol_cards = cfg_get<bool>(ctx.user_data, K_START_CARDS, true);
  // All choices are already copied into the request. The picker state needs no erasing here
  // because start_flow_confirm removed it before asking the question.
  forget_start_values(ctx, false);
  co_await run_start(ctx, u, std::move(req), false);
  co_return telegram::END;
}

// Picks the explanation by whether symbol preparations are still running: if so, the user is told
// to wait or stop trading, otherwise to finish or cancel the open dialog. It changes no stored
// state itself.
asio::awaitable<HandlerResult> start_and_add_busy_cmd(Update& u, Context& ctx) {
  auto store = get_app(ctx);
  if (symbol_preparations(*store)->running() > 0)
    co_await ctx.reply_text(u, _ui_text("⏳ Монеты для /add ещё готовятся (загрузка истории, обучение моделей). "
                                        "Дождитесь ответа или остановите торговлю через /stop_trade.",
                                        "⏳ The coins for /add are still being prepared (history download, model "
                                        "training). Wait for the reply or stop trading with /stop_trade."));
  else
    co_await ctx.reply_text(u, _ui_text("⚠️ Диалог запуска или добавления монет ещё открыт: завершите его кнопками "
                                        "выше или отправьте /cancel.",
                                        "⚠️ The start or add dialog is still open: finish it with the buttons above "
                                        "or send /cancel."));
  co_return std::nullopt;
}

std::shared_ptr<telegram::ConversationHandler> build_start_and_add_conversation() {
  using namespace telegram;
  // The names must equal the `flow` values that start_trade_cmd puts into PickerInit, as they link
  // a picker to its confirm step.
  set_picker_confirm_step("start", start_flow_confirm);
  set_picker_confirm_step("add", add_flow_confirm);
  ConversationHandler::Options o;
  o.name = "start_and_add_conversation";
  o.entry_points = {command_handler("start_trade", start_trade_cmd), command_handler("add", add_symbols_cmd)};
  // Both picker states use the same prefix and callback; the flows differ in the confirm step
  // registered above.
  o.states[START_TRADE_ADD_SYMBOLS] = {callback_prefix(std::string(ADD_SYM_NS) + ":", add_symbols_callback)};
  o.states[START_CONFIRM_RETRAIN] = {callback_prefix("start_retrain|", start_trade_retrain_choice_callback)};
  o.states[ADD_SYMBOLS_SELECT] = {callback_prefix(std::string(ADD_SYM_NS) + ":", add_symbols_callback)};
  // The entry commands while the dialog holds the chat (re-entry is off): a reply that says why.
  o.fallbacks = {command_handler("start_trade", start_and_add_busy_cmd), command_handler("add", start_and_add_busy_cmd)};
  // Five minutes. Choices left in user_data after a timeout are cleared when /start_trade next
  // opens the dialog.
  o.conversation_timeout = std::chrono::seconds(300);
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
