/*
 * Adds symbols to a trading run that is already going, from the opening of a picker to the restart
 * of the market streams. The command offers the configured symbols that are not yet traded, the
 * confirmation checks that the same run is still on, and the finalizing step loads history, trains
 * missing models and activates what is ready. Shared state sits in the runtime store, while the
 * number of the run the picker was opened in travels in the user's dialog data. That number is
 * compared before the preparation, and a number taken at its start is compared again after it,
 * because trading can stop or start anew during any wait.
 */
#include "config/config.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "signals/ml_manager.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_start_trade.hpp"
#include "telegram_bot/operator/handlers_symbols.hpp"
#include "telegram_bot/operator/handlers_train.hpp"
#include "telegram_bot/operator/trading_calls.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> add_log() { return get_logger("telegram_bot.add"); }

// Whether the running dialog itself has been cancelled (not merely an operation it awaited).
asio::awaitable<bool> cancelled_here() {
  // A coroutine awaited directly shares the cancellation state of its caller, so the answer read
  // here holds for the dialog that asks.
  const auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::string utc_date(int64_t ms) {
  // Whole seconds are enough for a date: 86400000 ms becomes 86400 s and prints as 1970-01-02. The
  // text takes 10 characters plus the terminator, which fits the buffer.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::vector<std::string> store_active(RuntimeStore& store) {
  // Returns a copy, so the caller's list stays as it was even if the stored set is replaced while
  // a coroutine waits.
  if (auto* a = store.get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS)) return {a->begin(), a->end()};
  return {};
}

// The training configuration: the runtime one with the strategy's preset for the timeframe.
Json training_config(const Json& runtime, const std::string& tf) {
  // Works on a copy; each early return below hands it back unchanged when there is no usable
  // preset, so training then runs on the plain runtime settings.
  Json cfg = runtime;
  std::string strat = cfg_get<std::string>(runtime, "active_strategy", "pivot_breakout");
  if (strat.empty()) strat = "pivot_breakout";
  const Json* presets = cfg_find(runtime, "ml_params.training_presets");
  if (!presets || !presets->is_object() || !presets->contains(strat) || !(*presets)[strat].is_object()) return cfg;
  const Json& by_tf = (*presets)[strat];
  // The contains test has to come first: operator[] on a const JSON object requires the key to
  // exist.
  if (!by_tf.contains(tf) || !by_tf[tf].is_object() || by_tf[tf].empty()) return cfg;
  Json preset = by_tf[tf];
  // The filter switches live at the top level of the configuration, not inside the strategy's
  // branch. They replace the whole top-level block and are then removed from the preset, so that
  // the merge below does not also write them into the strategy.
  if (preset.contains("filters_enabled")) {
    cfg["filters_enabled"] = preset["filters_enabled"];
    preset.erase("filters_enabled");
  }
  // Creates the missing levels, so the merge has an object to write into. For pivot_breakout, a
  // preset of {"x": 5} ends up as strategies_config.pivot_breakout.x = 5.
  if (!cfg.contains("strategies_config") || !cfg["strategies_config"].is_object()) cfg["strategies_config"] = Json::object();
  Json& branch = cfg["strategies_config"][strat];
  if (!branch.is_object()) branch = Json::object();
  _deep_update(branch, preset);
  return cfg;
}

// The preparation's two parts, run as tasks that own what they use (a stop leaves them behind).
asio::awaitable<void> add_history_load(std::shared_ptr<DataHandler> dh, std::vector<std::string> symbols,
                                       std::string tf, std::string from, std::string to) {
  co_await dh->initialize_data(std::move(symbols), tf, from, to);
}

// The result goes out through a shared flag because the task may outlive the dialog that started
// it. The configuration is passed on as a raw pointer, which stays valid since this coroutine's
// own shared_ptr holds it until the training returns.
asio::awaitable<void> add_train_one(std::shared_ptr<MLManager> ml, std::shared_ptr<DataHandler> dh,
                                    std::string symbol, int64_t start_ms, int64_t end_ms, std::string tf,
                                    std::shared_ptr<Json> train_cfg, std::shared_ptr<bool> ok) {
  *ok = co_await ml->train_for_symbol(symbol, *dh, start_ms, end_ms, tf, training_signal_source_factory(), train_cfg.get());
}

// Shared by the three exits of the finalizing step that find trading stopped: after the history
// load, during a training and just before activation.
const char* STOPPED_DURING_PREPARATION = "⚠️ Торговля остановлена во время подготовки — монеты не добавлены.";

}  // namespace

// Stamps the dialog with the current run number, which the confirmation compares later: opened in
// run 3 and confirmed in run 4, the choice is refused. Dialog data that is not an object is
// replaced by an empty one, so the key can be set.
void remember_add_trading_run(Context& ctx, const RuntimeStore& store) {
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  ctx.user_data[ADD_TRADING_RUN_KEY] = trading_run(store);
}

asio::awaitable<HandlerResult> add_symbols_cmd(Update& u, Context& ctx) {
  auto store = get_app(ctx);
  if (!store->get_or<bool>(store_keys::IS_TRADING, false)) {
    co_await ctx.reply_text(u, _ui_text("⚠️ Торговля не запущена. Сначала используйте /start_trade.",
                                        "⚠️ Trading is not running. Use /start_trade first."));
    co_return telegram::END;
  }
  const auto active = store_active(*store);
  std::vector<std::string> candidates;
  for (const auto& s : normalize_symbol_list(SELECTED_SYMBOLS()))
    if (std::find(active.begin(), active.end(), s) == active.end()) candidates.push_back(s);
  // An empty picker would leave the user nothing to choose, so the dialog ends here.
  if (candidates.empty()) {
    co_await ctx.reply_text(u, "✅ Все монеты из вашего списка уже торгуются.");
    co_return telegram::END;
  }
  PickerInit init;
  init.flow = "add";
  init.candidates = candidates;
  init.active_now = active;
  const std::string tf = store->get_or<std::string>(store_keys::ENTRY_TF, "");
  // The timeframe of the running session wins; the configured one only fills in when the store
  // holds none.
  init.entry_tf = tf.empty() ? _get_entry_tf_from_config() : tf;
  init.apply_symbol_cards = store->get_or<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, true);
  // Must be recorded before the reply is awaited: a stop during that wait then already makes the
  // choice outdated.
  remember_add_trading_run(ctx, *store);
  co_await reply_with_picker(ctx, u, _init_symbol_picker_state(ctx, init));
  co_return ADD_SYMBOLS_SELECT;
}

asio::awaitable<HandlerResult> add_flow_confirm(Update& u, Context& ctx, std::vector<std::string> selection, std::string,
                                                bool cards) {
  // A picker opened in a trading run that has been stopped since adds nothing to a later run.
  auto store = get_app(ctx);
  // When no run number was recorded, or it is not an unsigned number, the comparison is skipped
  // and the confirmation goes on.
  const Json* opened_in = ctx.user_data.is_object() ? cfg_child(ctx.user_data, ADD_TRADING_RUN_KEY) : nullptr;
  if (opened_in && opened_in->is_number_unsigned() && opened_in->get<uint64_t>() != trading_run(*store)) {
    co_await ctx.reply_text(u, _ui_text("⚠️ Торговля была остановлена после открытия /add — выбор устарел, монеты не добавлены. "
                                        "Отправьте /add заново.",
                                        "⚠️ Trading was stopped after /add was opened, so this choice is out of date and no "
                                        "coins were added. Send /add again."));
    ctx.user_data.erase(ADD_SYM_NS);
    ctx.user_data.erase(ADD_TRADING_RUN_KEY);
    co_return telegram::END;
  }
  try {
    co_await ctx.edit_message_text(u, "⏳ Обрабатываю выбор…");
  } catch (const boost::system::system_error& e) {
    // A cancelled operation must end the dialog, so it is passed on. Any other failure here costs
    // only the progress message, and the adding continues.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception& e) {
    QB_LOG_WARNING(add_log(), "[ADD] progress edit failed: {}", e.what());
  }
  co_await _finalize_add_symbols(u, ctx, std::move(selection), cards);
  // Clears the picker state and the run number after the finalizing step returns, whichever of its
  // replies ended it, so the next dialog starts afresh.
  if (ctx.user_data.is_object()) {
    ctx.user_data.erase(ADD_SYM_NS);
    ctx.user_data.erase(ADD_TRADING_RUN_KEY);
  }
  co_return telegram::END;
}

// Prepares the chosen symbols and activates those that are ready. Settings and managers are
// gathered first, then history is loaded, then missing models are trained, and only after a last
// check of the run is the active set changed. A failed load or training does not stop the rest,
// whereas a stop of trading ends everything with nothing added.
asio::awaitable<void> _finalize_add_symbols(Update& u, Context& ctx, std::vector<std::string> symbols,
                                            std::optional<bool> apply_cards) {
  auto store = get_app(ctx);
  // The trading run this preparation belongs to: it activates nothing in another one.
  const uint64_t run = trading_run(*store);
  // An explicit choice from the picker overrides the mode stored for the session.
  const bool cards = apply_cards ? *apply_cards : store->get_or<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, true);

  std::shared_ptr<Json> runtime;
  try {
    // Switching the card mode can yield a fresh runtime configuration. If the function is absent,
    // returns nothing or throws, the stored runtime configuration is used, and after that the
    // global one.
    auto* fn = store->get<dialog_calls::SetRuntimeCardsModeFn>(store_keys::SET_RUNTIME_CARDS_MODE_FUNC);
    if (fn && *fn) runtime = (*fn)(cards, std::nullopt);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(add_log(), "[ADD] Не удалось переключить runtime-режим карт: {}", e.what());
  }
  if (!runtime)
    if (auto* rc = store->get<std::shared_ptr<Json>>(store_keys::RUNTIME_CONFIG); rc && *rc) runtime = *rc;
  // A copy, so the load, the training and the gate below all work from the same settings across
  // the waits.
  const Json cfg = runtime ? *runtime : CONFIG();

  const std::string stored_tf = store->get_or<std::string>(store_keys::ENTRY_TF, "");
  const std::string tf = _normalize_tf_value(stored_tf.empty() ? _get_entry_tf_from_config() : stored_tf, "1m");

  // Shared ownership is taken for both managers, which keeps them alive while this coroutine is
  // suspended even if the store drops them.
  std::shared_ptr<MLManager> ml;
  if (auto* m = store->get<std::shared_ptr<MLManager>>(store_keys::ML_MANAGER)) ml = *m;
  std::shared_ptr<DataHandler> dh;
  if (auto* d = store->get<std::shared_ptr<DataHandler>>(store_keys::DATA_HANDLER)) dh = *d;
  // The gate is on only when a manager exists and the filter is enabled, so code behind it may use
  // ml without another null test.
  const bool gate = ml && cfg_get<bool>(cfg, "filters_enabled.ml_signal_filter", false);

  // History for every symbol being added, as a trading start loads it: the strategy reads it at
  // the data base timeframe, a training over its window.
  if (dh) {
    const int64_t now_ms = ctx.application.clock().now_ms();
    const double days = cfg_get<double>(cfg, "data_handler_required_history_days", 35.0);
    // A zero, negative or non-finite setting falls back to 35 days. 35 days are 3024000000 ms,
    // beyond a 32-bit integer, hence the 64-bit arithmetic.
    int64_t hist_start = now_ms - static_cast<int64_t>((std::isfinite(days) && days > 0 ? days : 35.0) * 86'400'000.0);
    if (gate) {
      const double w = cfg_get<double>(cfg, "ml_params.training_data_weeks", 4.0);
      // The earlier start wins: 4 weeks are 28 days and leave a 35-day start in place, while 6
      // weeks move it back to 42 days.
      hist_start = std::min(hist_start, now_ms - static_cast<int64_t>((std::isfinite(w) && w > 0 ? w : 4.0) * 7 * 86'400'000.0));
    }
    std::string base_tf = store->get_or<std::string>(store_keys::DATA_BASE_TF, "");
    if (base_tf.empty()) base_tf = "1m";
    // co_await is not allowed inside a catch handler, so the exception is kept here and the
    // question whether the dialog was cancelled is asked after the try block.
    std::exception_ptr aborted;
    // Starts as true so that a load that throws counts as failed, not as a stop of trading; only a
    // returned false ends the adding.
    bool finished = true;
    try {
      finished = co_await run_preparation(*store, add_history_load(dh, symbols, base_tf, utc_date(hist_start), utc_date(now_ms)),
                                          "add_history");
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) aborted = std::current_exception();
      else QB_LOG_WARNING(add_log(), "[ADD] Не удалось заранее актуализировать данные для обучения: {}", e.what());
    } catch (const std::exception& e) {
      QB_LOG_WARNING(add_log(), "[ADD] Не удалось заранее актуализировать данные для обучения: {}", e.what());
    }
    // Only a cancellation of this dialog ends it silently; a load torn down under it (a stop
    // meanwhile) is a failed load and the dialog still closes with a reply.
    if (aborted) {
      if (co_await cancelled_here()) std::rethrow_exception(aborted);
      QB_LOG_WARNING(add_log(), "[ADD] Не удалось заранее актуализировать данные для обучения: {}", "operation aborted");
    }
    if (!finished) {
      QB_LOG_WARNING(add_log(), "[ADD] trading stopped during the history load; nothing is added");
      co_await ctx.reply_text(u, STOPPED_DURING_PREPARATION);
      co_return;
    }
  }

  std::vector<std::string> ready, need;
  // With the gate off, each symbol is ready at once and ml, possibly null, is not touched.
  // Otherwise symbols without a model for this timeframe wait for training.
  for (const auto& s : symbols) (!gate || ml->check_model_exists(s, tf) ? ready : need).push_back(s);

  if (gate && !need.empty()) {
    co_await ctx.reply_text(u, "🤖 У " + std::to_string(need.size()) + " монет нет модели (TF: " + tf + "). Запускаю обучение…");
    const double w = cfg_get<double>(cfg, "ml_params.training_data_weeks", 4.0);
    const double weeks = std::isfinite(w) && w > 0 ? w : 4.0;
    // The window ends one day before now. With 4 weeks it covers 28 days and so begins 29 days
    // ago.
    const int64_t end_ms = ctx.application.clock().now_ms() - 86'400'000LL;
    const int64_t start_ms = end_ms - static_cast<int64_t>(weeks * 7 * 86'400'000.0);
    auto train_cfg = std::make_shared<Json>(training_config(cfg, tf));
    for (const auto& s : need) {
      // A new flag per symbol, false until the training reports success, so an exception or a
      // missing data handler leaves the symbol out.
      auto trained = std::make_shared<bool>(false);
      bool finished = true;
      std::exception_ptr aborted;
      try {
        if (dh)
          finished = co_await run_preparation(*store, add_train_one(ml, dh, s, start_ms, end_ms, tf, train_cfg, trained),
                                              "add_train_" + s);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) aborted = std::current_exception();
        else QB_LOG_ERROR(add_log(), "[ADD] training {} failed: {}", s, e.what());
      } catch (const std::exception& e) {
        QB_LOG_ERROR(add_log(), "[ADD] training {} failed: {}", s, e.what());
      }
      if (aborted) {
        if (co_await cancelled_here()) std::rethrow_exception(aborted);
        QB_LOG_ERROR(add_log(), "[ADD] training {} failed: {}", s, "operation aborted");
      }
      // A stop abandons the whole request, including symbols that already had a model or were
      // trained earlier in this loop.
      if (!finished) {
        QB_LOG_WARNING(add_log(), "[ADD] trading stopped during the training of {}; nothing is added", s);
        co_await ctx.reply_text(u, STOPPED_DURING_PREPARATION);
        co_return;
      }
      // A failed training drops this symbol alone; the loop goes on with the next one.
      const bool ok = *trained;
      if (ok) ready.push_back(s);
      else send_telegram_log("❌ Не удалось обучить модель для " + s + " (" + tf + "). Монета не будет добавлена.", "WARNING");
    }
  }
  // A stop during the preparation wins, also when trading was started again meanwhile: nothing
  // is activated in a run other than the one the preparation began in.
  if (!store->get_or<bool>(store_keys::IS_TRADING, false) || trading_run(*store) != run) {
    QB_LOG_WARNING(add_log(), "[ADD] trading stopped during the preparation; nothing is added");
    co_await ctx.reply_text(u, STOPPED_DURING_PREPARATION);
    co_return;
  }
  if (ready.empty()) {
    co_await ctx.reply_text(u, "Ни одна монета не готова к добавлению.");
    co_return;
  }
  // Trained symbols were appended behind those that already had models, so sorting gives the reply
  // one alphabetical order.
  std::sort(ready.begin(), ready.end());
  dialog_calls::ActiveSymbols active;
  // The active set is read again here, not carried over from the start, because it may have
  // changed during the preparation. No wait lies between this read and the write below.
  if (auto* a = store->get<dialog_calls::ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS)) active = *a;
  active.insert(ready.begin(), ready.end());
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, active);

  auto* restart = store->get<dialog_calls::RestartStreamsFn>(store_keys::RESTART_WS_MANAGER);
  if (restart && *restart) {
    // The callable is copied before the wait, since the pointer leads into the store and the entry
    // could be replaced meanwhile. It receives the full active list, old symbols and new.
    auto fn = *restart;
    co_await fn(std::vector<std::string>(active.begin(), active.end()));
  } else {
    QB_LOG_WARNING(add_log(), "[ADD] Restart WS-менеджера недоступен: не удалось обновить подписки на символы.");
  }

  std::string joined;
  for (const auto& s : ready) joined += (joined.empty() ? "" : ", ") + s;
  std::string t = "✅ В торговлю добавлены: " + joined + "\nTF: " + tf + "\nКарты монет: " + _symbol_cards_mode_text(cards) +
                  ".\n" + _card_status_lines(ready, tf, 10);
  const auto [with, without] = _split_symbols_by_passport(ready, tf);
  // The session-wide notice comes first: with cards switched off, a hint about symbols lacking one
  // would say nothing useful.
  if (!cards) t += "\nКарты отключены для текущей сессии: все монеты работают по базовому конфигу.";
  else if (!without.empty()) t += "\nМонеты без карты добавлены с базовым конфигом.";
  if (gate) t += "\n(Модель использована, где была; недостающие обучены автоматически)";
  co_await ctx.reply_text(u, t);
}

}  // namespace qb
