/*
 * Leads a user through the choice of symbols, timeframe, history depth and mode, asks for
 * confirmation, then starts the optimizer as a background task. Each handler changes the draft in
 * the user's dialog data, and show_step redraws the message from that draft, so the data and not
 * the keyboard holds the choices. On confirmation the draft is copied into a job and cleared; from
 * then on the task works without the conversation. Its progress goes through a throttle that
 * spaces out edits of the same message and keeps just the newest waiting text. The final text
 * skips the wait and must come last.
 */
#include "telegram_bot/backtest/optimize_dialog.hpp"

#include "backtest/optimizer/optimizer.hpp"
#include "backtest/optimizer/optimizer_values.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/telegram_logger.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_train.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <set>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::inline_keyboard_button;
using telegram::Update;

namespace {

constexpr const char* K_SYMBOLS = "optimize_symbols";
// Written each time the symbol keyboard is built and read back by the toggle handler, so "All /
// Clear" works on the list the user was shown.
constexpr const char* K_ALL = "opt_all_symbols";
constexpr const char* K_PARAMS = "optimize_params";
// Used both to spawn the task and as its key in the background task map; the clean-up at the end
// of a run looks the entry up by it.
constexpr const char* OPT_TASK_NAME = "optimizer_task";
// The order here is the order of the buttons. The same strings travel in the button data, and
// choice_step accepts no mode outside this list.
constexpr const char* MODES[] = {"strategy_only", "with_ml_existing", "with_ml_train_if_missing"};

std::shared_ptr<spdlog::logger> optlog() { return get_logger("telegram_bot.optimize"); }

std::string tx(std::string_view ru, std::string_view en) { return _ui_text(ru, en); }

// Gives a reference into the context itself, so writes through it are the stored draft. Data that
// is not an object is replaced by an empty one.
Json& dialog(Context& ctx) {
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  return ctx.user_data;
}

// Creates the parameters object when it is missing or has another type. Even the wizard_* readers
// below may therefore change the dialog data, which is why they take it non-const.
Json& params_of(Json& ud) {
  Json& p = ud[K_PARAMS];
  if (!p.is_object()) p = Json::object();
  return p;
}

// A null pointer or a non-array gives an empty list, and elements that are not strings are
// skipped, so callers need no check of their own.
std::vector<std::string> string_list(const Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const Json& s : *v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Normalizes before use: " 5M " becomes "5m". A missing, blank or non-string value falls back to
// the configured entry timeframe, lowered as well, because the keyboard compares with lower-case
// names.
std::string wizard_tf(Json& ud) {
  const Json* tf = cfg_child(params_of(ud), "entry_tf");
  std::string s = tf && tf->is_string() ? text::to_lower(text::trim(tf->get<std::string>())) : std::string();
  return s.empty() ? text::to_lower(_get_entry_tf_from_config()) : s;
}
// Falls back to 90 when the value is missing or does not convert; the 7-day minimum is applied
// where the value is stored, not here.
long long wizard_days(Json& ud) {
  const Json* d = cfg_child(params_of(ud), "lookback_days");
  const auto v = d ? json_to_int(*d) : std::nullopt;
  return v.value_or(90);
}
// Lowers and trims, with "strategy_only" for a blank or missing value. Membership in MODES is
// checked by choice_step before it stores a mode.
std::string wizard_mode(Json& ud) {
  const Json* m = cfg_child(params_of(ud), "optimizer_mode");
  std::string s = m && m->is_string() ? text::to_lower(text::trim(m->get<std::string>())) : std::string();
  return s.empty() ? "strategy_only" : s;
}

std::string mark(bool chosen, const std::string& label) { return std::string(chosen ? "✅" : "🔲") + " " + label; }
// Adds the navigation rows below the given ones. An empty next or back leaves that button out, as
// on the first step, which has no Back; Cancel is added in every case.
Json next_back_cancel(const std::string& next, const std::string& back, std::vector<std::vector<Json>> rows) {
  if (!next.empty()) rows.push_back({inline_keyboard_button(tx("➡️ Далее", "➡️ Next"), next)});
  if (!back.empty()) rows.push_back({inline_keyboard_button(tx("⬅️ Назад", "⬅️ Back"), back)});
  rows.push_back({inline_keyboard_button(tx("❌ Отмена", "❌ Cancel"), "opt_cancel_conv")});
  return telegram::inline_keyboard_markup(rows);
}

std::string step_text(int step) {
  switch (step) {
    case 1: return tx("Шаг 1: Выберите символы для оптимизации.", "Step 1: Select symbols for optimization.");
    case 2:
      return tx("Шаг 2: Выберите TF, для которого будет строиться карта параметров.",
                "Step 2: Select the TF for which the parameter map will be built.");
    case 3: return tx("Шаг 3: Выберите глубину истории для оптимизации.", "Step 3: Select history depth for optimization.");
    default: return tx("Шаг 4: Выберите режим оптимизатора.", "Step 4: Select optimizer mode.");
  }
}

// Edits the pressed message; "message is not modified" is ignored, any other refusal raised.
asio::awaitable<void> _safe_optimizer_edit(Context& ctx, const Update& u, const std::string& text,
                                           std::optional<Json> kb = std::nullopt) {
  telegram::EditMessageOptions o;
  o.reply_markup = std::move(kb);
  std::exception_ptr err;
  try {
    co_await ctx.edit_message_text(u, text, o);
  } catch (...) {
    err = std::current_exception();
  }
  if (err && !is_message_not_modified(err)) std::rethrow_exception(err);
}

// Takes the bot and plain ids instead of a Context, since the background run goes on after the
// handler that started it has returned.
asio::awaitable<void> _safe_optimizer_status_edit(telegram::Bot& bot, int64_t chat, int64_t message_id, std::string text) {
  std::exception_ptr err;
  try {
    co_await bot.edit_message_text(chat, message_id, std::move(text));
  } catch (...) {
    err = std::current_exception();
  }
  if (err && !is_message_not_modified(err)) std::rethrow_exception(err);
}

// A failed answer is logged and the press is still processed. An aborted operation is passed on,
// so that cancelling the handler is not mistaken for a failed answer.
asio::awaitable<void> answer(Update& u, Context& ctx) {
  try {
    co_await ctx.answer_callback_query(u);
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_WARNING(optlog(), "[OPTIMIZER] answer failed: {}", e.what());
  }
}

// Builds the keyboard from the draft, so a caller must store a new choice before calling this. A
// button press edits its message; the command and a typed day count have no pressed message and
// get a new one.
asio::awaitable<void> show_step(Update& u, Context& ctx, int step) {
  Json& ud = dialog(ctx);
  std::optional<Json> kb;
  switch (step) {
    case 1: kb = build_optimize_symbol_keyboard(ud); break;
    case 2: kb = build_optimize_tf_keyboard(wizard_tf(ud)); break;
    case 3: kb = build_optimize_lookback_keyboard(wizard_days(ud)); break;
    default: kb = build_optimize_mode_keyboard(wizard_mode(ud)); break;
  }
  if (u.callback_query()) {
    co_await _safe_optimizer_edit(ctx, u, step_text(step), std::move(kb));
  } else {
    telegram::SendMessageOptions o;
    o.reply_markup = std::move(kb);
    co_await ctx.reply_text(u, step_text(step), o);
  }
}

// Replaces the user's whole dialog data, not just the keys of this dialog, and does so before the
// edit, so the draft is gone even when the edit is refused.
asio::awaitable<HandlerResult> cancelled(Update& u, Context& ctx) {
  ctx.user_data = Json::object();
  co_await _safe_optimizer_edit(ctx, u, tx("Оптимизация отменена.", "Optimization cancelled."));
  co_return telegram::END;
}

Json confirm_keyboard() {
  return telegram::inline_keyboard_markup(
      {{inline_keyboard_button(tx("✅ Да, запустить", "✅ Yes, run"), "optimize_confirm|yes"),
        inline_keyboard_button(tx("❌ Отмена", "❌ Cancel"), "optimize_confirm|no")},
       {inline_keyboard_button(tx("⬅️ Назад", "⬅️ Back"), "opt_back|mode")}});
}

// Splits at the first bar: "opt_tf|5m" gives "opt_tf" and "5m". Without a bar the value is empty,
// and further bars stay in the value.
std::pair<std::string, std::string> split_data(const std::string& data) {
  const auto bar = data.find('|');
  if (bar == std::string::npos) return {data, ""};
  return {data.substr(0, bar), data.substr(bar + 1)};
}

// The two callers treat nullopt differently: a depth button falls back to 90, while the typed step
// asks again.
std::optional<long long> whole_text(const std::string& raw) { return optimizer::as_whole(Json(raw)); }

// ---- the background run ----

struct OptimizeJob {
  std::shared_ptr<RuntimeStore> store;
  // The bot and the clock are held by plain pointer, so both must outlive the run; the store is
  // kept by shared ownership.
  telegram::Bot* bot = nullptr;
  Clock* clock = nullptr;
  int64_t chat = 0;
  int64_t message_id = 0;
  std::vector<std::string> symbols;
  std::string tf, mode;
  long long days = 90;
  // Points to the handle that the caller fills in after the spawn. The task needs it at the end to
  // tell its own registry entry from that of another run.
  std::shared_ptr<TaskHandle> self;
};

// Blank progress is dropped. The other lines are logged before the throttle, so the log also has
// those that never reach the chat.
asio::awaitable<void> progress_to_status(std::shared_ptr<ThrottledStatusEdit> status, std::string t) {
  const std::string line = text::trim(t);
  if (line.empty()) co_return;
  QB_LOG_INFO(optlog(), "[OPTIMIZER][TG] {}", line);
  co_await status->update(line);
}

asio::awaitable<void> run_optimizer_task(OptimizeJob job) {
  auto ex = co_await asio::this_coro::executor;
  telegram::Bot* bot = job.bot;
  const int64_t chat = job.chat, mid = job.message_id;
  // This lambda is not a coroutine: it hands the ids and the text as parameters to one, whose
  // frame then owns them. The edit therefore does not depend on the lambda's captures while it is
  // suspended.
  auto status = std::make_shared<ThrottledStatusEdit>(ex, *job.clock, [bot, chat, mid](std::string t) {
    return _safe_optimizer_status_edit(*bot, chat, mid, std::move(t));
  });
  std::string failure;
  try {
    // The caller registers this task before it runs.
    co_await asio::post(ex, asio::use_awaitable);
    send_telegram_log("⏳ Оптимизатор: старт | монет=" + std::to_string(job.symbols.size()) + " | TF=" + job.tf +
                          " | окно=" + std::to_string(job.days) + " дн. | режим=" + _optimize_mode_label(job.mode),
                      "IMPORTANT");
    // Captures the shared pointer, so the throttle lives as long as the optimizer holds the
    // callback.
    optimizer::ProgressTextCallback progress = [status](std::string t) { return progress_to_status(status, std::move(t)); };
    Json result = co_await optimizer::main(job.symbols, job.tf, job.days, std::move(progress), false, job.mode);
    std::string final_text;
    // A result without "ok" counts as failed. That only selects the default text: a non-empty
    // "message" from the optimizer is shown as it is in both cases.
    const bool ok = result.is_object() && cfg_truthy(result.value("ok", Json(false)));
    if (result.is_object())
      if (const Json* m = cfg_child(result, "message"); m && m->is_string()) final_text = m->get<std::string>();
    if (final_text.empty()) final_text = ok ? "Оптимизатор завершен." : "Оптимизатор завершился с ошибкой.";
    send_telegram_log(final_text, "IMPORTANT");
    co_await status->finish(final_text);
  } catch (const std::exception& e) {
    // Cancellation is not reported as an error: waiting progress is dropped and the exception goes
    // on, so the task ends as aborted.
    if (is_operation_aborted(std::current_exception())) {
      QB_LOG_INFO(optlog(), "[OPTIMIZER] Background task cancelled.");
      status->stop();
      throw;
    }
    // C++ forbids co_await inside a catch block, so the text is kept and the status edit is made
    // after it.
    failure = e.what();
  }
  if (!failure.empty()) {
    QB_LOG_ERROR(optlog(), "Критическая ошибка во время оптимизации: {}", failure);
    send_telegram_log("❌ Критическая ошибка во время оптимизации: " + failure, "CRITICAL");
    try {
      co_await status->finish("❌ Оптимизатор остановлен с ошибкой: " + failure);
    } catch (const std::exception& e) {
      // A failed edit is only logged here, so that the removal from the registry below still takes
      // place.
      if (is_operation_aborted(std::current_exception())) throw;
      QB_LOG_ERROR(optlog(), "[OPTIMIZER] status edit failed: {}", e.what());
    }
  }
  // Leaves the registry unless a newer task took the name.
  if (auto* tasks = job.store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS); tasks && job.self) {
    auto it = tasks->find(OPT_TASK_NAME);
    // Equal states mean that the entry is this very run. If another run was registered under the
    // same name meanwhile, its entry must stay.
    if (it != tasks->end() && it->second.state() == job.self->state()) tasks->erase(it);
  }
}

}  // namespace

// ---- throttled status edits ----

struct ThrottledStatusEdit::State {
  asio::any_io_executor ex;
  Clock* clock = nullptr;
  EditFn edit;
  std::chrono::steady_clock::duration gap;
  // Time at which the latest edit was started; empty until the first one, which therefore goes out
  // at once.
  std::optional<std::chrono::steady_clock::time_point> last;
  // Holds at most one text. A newer one overwrites it, so progress in between is skipped and not
  // queued.
  std::optional<std::string> pending;
  TaskHandle flusher;
};

namespace {

// Sends the waiting text once the gap has passed and ends when nothing is waiting. It reads last
// without a check, so it may be started only after a first edit has set it, as update does. It
// shares ownership of the state and so does not need the ThrottledStatusEdit object itself.
asio::awaitable<void> flush_later(std::shared_ptr<ThrottledStatusEdit::State> st) {
  while (st->pending) {
    const auto due = *st->last + st->gap;
    const auto now = st->clock->monotonic();
    if (now < due) co_await st->clock->sleep(due - now);
    // During the sleep a direct update or stop may have taken the text away.
    if (!st->pending) break;
    // The last edit may also have moved during the sleep: a direct update went out and a newer
    // text was stored after it. The wait then starts again from the new time.
    if (st->clock->monotonic() < *st->last + st->gap) continue;
    // The slot is emptied and the time set before the await. A text that arrives while this edit
    // is under way lands in the empty slot and is picked up by the next pass; emptying the slot
    // afterwards would lose it.
    std::string text = std::move(*st->pending);
    st->pending.reset();
    st->last = st->clock->monotonic();
    try {
      co_await st->edit(std::move(text));
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      // A lost progress line does not end the loop; a later text can still go out.
      QB_LOG_DEBUG(optlog(), "[OPTIMIZER] status edit failed: {}", e.what());
    }
  }
}

}  // namespace

// Stores the address of the clock, which must stay valid for as long as this object or a running
// flusher uses it.
ThrottledStatusEdit::ThrottledStatusEdit(asio::any_io_executor ex, Clock& clock, EditFn edit,
                                         std::chrono::steady_clock::duration min_gap)
    : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->clock = &clock;
  st_->edit = std::move(edit);
  st_->gap = min_gap;
}

ThrottledStatusEdit::~ThrottledStatusEdit() { stop(); }

// Clears the slot before cancelling, so a flusher that still gets to run finds nothing to send. It
// can be called repeatedly and before any flusher exists.
void ThrottledStatusEdit::stop() {
  st_->pending.reset();
  if (st_->flusher.valid() && !st_->flusher.done()) st_->flusher.cancel();
}

// Edits at once when the gap has passed, otherwise leaves the text to the flusher. With a gap of 3
// s and an edit at second 10, texts at 11 and 12 both wait, and only the second is sent, at 13. A
// failure of a direct edit reaches the caller; one in the flusher is only logged.
asio::awaitable<void> ThrottledStatusEdit::update(std::string text) {
  const auto now = st_->clock->monotonic();
  if (!st_->last || now - *st_->last >= st_->gap) {
    // An older waiting text must go, or the flusher would later put it over this newer one.
    st_->pending.reset();
    st_->last = now;
    co_await st_->edit(std::move(text));
    co_return;
  }
  st_->pending = std::move(text);
  // One flusher is enough: a running one reads the slot when it wakes, so a new one is started
  // only if there is none or the last has ended.
  if (!st_->flusher.valid() || st_->flusher.done()) st_->flusher = spawn_task(st_->ex, flush_later(st_), "optimizer_status");
}

// Stops the flusher first, so no waiting progress line can replace the final text, then edits
// without regard to the gap. Errors of this edit go to the caller.
asio::awaitable<void> ThrottledStatusEdit::finish(std::string text) {
  stop();
  st_->last = st_->clock->monotonic();
  co_await st_->edit(std::move(text));
}

// ---- keyboards and texts ----

std::string _optimize_mode_label(const std::string& mode, bool keyboard) {
  // The keyboard flag selects the button wording. Any value other than the two ML modes is
  // labelled as strategy only.
  if (mode == "with_ml_existing")
    return keyboard ? tx("С ML: готовая модель", "With ML: existing model")
                    : tx("С ML: только готовая модель", "With ML: existing model only");
  if (mode == "with_ml_train_if_missing")
    return keyboard ? tx("С ML: обучить при отсутствии", "With ML: train if missing")
                    : tx("С ML: обучить, если модели нет", "With ML: train if missing");
  return tx("Чистая стратегия", "Strategy only");
}

// Lists the configured symbols together with the chosen ones, so a chosen symbol that has left the
// configuration is still shown and can be unticked.
Json build_optimize_symbol_keyboard(Json& ud) {
  std::vector<std::string> chosen = string_list(cfg_child(ud, K_SYMBOLS));
  std::vector<std::string> all = SELECTED_SYMBOLS();
  all.insert(all.end(), chosen.begin(), chosen.end());
  all = text::sorted_unique(std::move(all));
  ud[K_ALL] = all;
  // With nothing to list, the single button carries the cancel data, so pressing it leaves the
  // dialog.
  if (all.empty())
    return telegram::inline_keyboard_markup(
        {{inline_keyboard_button(tx("Нет символов для оптимизации", "No symbols for optimization"), "opt_cancel_conv")}});
  const std::set<std::string> picked(chosen.begin(), chosen.end());
  std::vector<std::vector<Json>> rows;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Starts a new row at every third symbol: seven symbols give rows of three, three and one.
    if (i % 3 == 0) rows.emplace_back();
    rows.back().push_back(inline_keyboard_button(mark(picked.count(all[i]) > 0, all[i]), "opt_sym_toggle|" + all[i]));
  }
  rows.push_back({inline_keyboard_button(tx("🔄 Все/Снять все", "🔄 All / Clear"), "opt_sym_toggle_all")});
  return next_back_cancel("opt_sym_confirm", "", std::move(rows));
}

// Expects a lower-case timeframe; one outside the three offered leaves every box unticked.
Json build_optimize_tf_keyboard(const std::string& chosen_tf) {
  std::vector<Json> row;
  for (const char* tf : {"1m", "5m", "15m"})
    row.push_back(inline_keyboard_button(mark(chosen_tf == tf, text::to_upper(tf)), std::string("opt_tf|") + tf));
  return next_back_cancel("opt_tf_confirm", "opt_back|symbols", {row});
}

// A depth typed by hand, such as 45, matches no button, so no box is ticked although the value is
// in the draft.
Json build_optimize_lookback_keyboard(long long chosen_days) {
  std::vector<std::vector<Json>> rows;
  const long long depths[] = {30, 60, 90, 180};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i % 2 == 0) rows.emplace_back();
    const std::string d = std::to_string(depths[i]);
    rows.back().push_back(inline_keyboard_button(mark(chosen_days == depths[i], d + " дн."), "opt_lookback|" + d));
  }
  rows.push_back({inline_keyboard_button(tx("⌨️ Ввести вручную", "⌨️ Enter manually"), "opt_lookback|manual")});
  return next_back_cancel("opt_lookback_confirm", "opt_back|tf", std::move(rows));
}

Json build_optimize_mode_keyboard(const std::string& chosen_mode) {
  std::vector<std::vector<Json>> rows;
  for (const char* m : MODES)
    rows.push_back({inline_keyboard_button(mark(chosen_mode == m, _optimize_mode_label(m, true)), std::string("opt_mode|") + m)});
  return next_back_cancel("opt_mode_confirm", "opt_back|lookback", std::move(rows));
}

std::string _build_optimize_confirm_text(const Json& user_data) {
  // Works on a copy, because the wizard_* readers may insert the parameters object and the
  // argument is const.
  Json ud = user_data.is_object() ? user_data : Json::object();
  const std::vector<std::string> symbols = string_list(cfg_child(ud, K_SYMBOLS));
  std::string preview;
  // Only the first 20 symbols are named: for 23 the line ends with " ... (+3)", while the count
  // above it gives the full number.
  for (std::size_t i = 0; i < symbols.size() && i < 20; ++i) preview += (i ? ", " : "") + symbols[i];
  if (symbols.size() > 20) preview += " ... (+" + std::to_string(symbols.size() - 20) + ")";
  return "Подтвердите запуск оптимизатора.\n\nМонет: " + std::to_string(symbols.size()) +
         "\nTF: " + text::to_upper(wizard_tf(ud)) + "\nОкно: " + std::to_string(wizard_days(ud)) +
         " дн.\n\nРежим: " + _optimize_mode_label(wizard_mode(ud)) + "\n\nСимволы: " + preview +
         "\n\nОптимизатор переберет ключевые параметры пробоя, сохранит лучшую карту в optimal_params.json и она станет "
         "доступна для БТ/торговли.";
}

// ---- handlers ----

asio::awaitable<HandlerResult> optimize_cmd(Update& u, Context& ctx) {
  try {
    // A failed reload is not fatal; the wizard goes on with the settings it can still read.
    load_config(false, quiet_config_logs());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(optlog(), "[OPTIMIZER] config reload failed: {}", e.what());
  }
  if (SELECTED_SYMBOLS().empty()) {
    co_await ctx.reply_text(u, tx("Список торгуемых символов пуст. Сначала /search",
                                  "The trading symbol list is empty. Use /search first."));
    co_return telegram::END;
  }
  Json& ud = dialog(ctx);
  // Each start overwrites the draft: all configured symbols ticked, 90 days, strategy only.
  // Choices from an earlier, unfinished dialog do not carry over.
  ud[K_SYMBOLS] = SELECTED_SYMBOLS();
  ud[K_PARAMS] = Json{{"entry_tf", _get_entry_tf_from_config()}, {"lookback_days", 90}, {"optimizer_mode", "strategy_only"}};
  co_await show_step(u, ctx, 1);
  co_return OPTIMIZE_CHOOSE_SYMBOLS;
}

asio::awaitable<HandlerResult> optimize_symbol_toggle_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  Json& ud = dialog(ctx);
  std::vector<std::string> all = string_list(cfg_child(ud, K_ALL));
  std::vector<std::string> chosen = string_list(cfg_child(ud, K_SYMBOLS));
  // Without a stored list the same union as on the keyboard is rebuilt, so that toggling all still
  // has something to compare with.
  if (all.empty()) {
    all = SELECTED_SYMBOLS();
    all.insert(all.end(), chosen.begin(), chosen.end());
    all = text::sorted_unique(std::move(all));
  }
  const std::string data = u.callback_data();
  if (data == "opt_sym_toggle_all") {
    // The stored list includes the chosen symbols, so equal counts mean that all are ticked. With
    // two of three chosen the press selects all three; the next press finds three of three and
    // clears them.
    chosen = text::sorted_unique(chosen).size() == all.size() ? std::vector<std::string>{} : all;
  } else {
    // Button data is client input: only a well-formed symbol is taken.
    const auto sym = validated_symbol(split_data(data).second);
    // Anything else is ignored: the draft and the step stay as they are and nothing is redrawn.
    if (!sym) co_return std::nullopt;
    auto it = std::find(chosen.begin(), chosen.end(), *sym);
    if (it != chosen.end()) std::erase(chosen, *sym);
    else chosen.push_back(*sym);
  }
  ud[K_SYMBOLS] = text::sorted_unique(std::move(chosen));
  co_await show_step(u, ctx, 1);
  co_return std::nullopt;
}

asio::awaitable<HandlerResult> optimize_symbol_confirm_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  Json& ud = dialog(ctx);
  if (string_list(cfg_child(ud, K_SYMBOLS)).empty()) {
    co_await _safe_optimizer_edit(ctx, u, tx("Не выбрано ни одного символа. Оптимизация отменена.",
                                             "No symbols selected. Optimization cancelled."));
    co_return telegram::END;
  }
  // Writes the normalized timeframe into the draft, so a value taken from the configuration is
  // fixed there for the following steps.
  params_of(ud)["entry_tf"] = wizard_tf(ud);
  co_await show_step(u, ctx, 2);
  co_return OPTIMIZE_CHOOSE_TF;
}

namespace {

// The three choice steps share one rule: same choice, no edit; new choice, redraw; Next moves on.
asio::awaitable<HandlerResult> choice_step(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  Json& ud = dialog(ctx);
  Json& p = params_of(ud);
  const std::string data = u.callback_data();
  const auto [action, value] = split_data(data);
  // The three Next buttons carry no bar and are compared whole. They store nothing, since each
  // choice was already saved when its button was pressed.
  if (data == "opt_tf_confirm") {
    co_await show_step(u, ctx, 3);
    co_return OPTIMIZE_CHOOSE_LOOKBACK;
  }
  if (data == "opt_lookback_confirm") {
    co_await show_step(u, ctx, 4);
    co_return OPTIMIZE_CHOOSE_MODE;
  }
  if (data == "opt_mode_confirm") {
    co_await _safe_optimizer_edit(ctx, u, _build_optimize_confirm_text(ud), confirm_keyboard());
    co_return OPTIMIZE_CONFIRM;
  }
  if (action == "opt_tf") {
    const std::string tf = text::to_lower(text::trim(value));
    if (tf == "1m" || tf == "5m" || tf == "15m") {
      if (tf == wizard_tf(ud)) co_return std::nullopt;
      p["entry_tf"] = tf;
      co_await show_step(u, ctx, 2);
      co_return std::nullopt;
    }
  } else if (action == "opt_lookback" && value == "manual") {
    telegram::EditMessageOptions o;
    co_await _safe_optimizer_edit(
        ctx, u,
        tx("Введите глубину истории в днях для оптимизации (например, 90).",
           "Enter history depth in days for optimization (for example, 90)."),
        next_back_cancel("", "opt_back|lookback", {}));
    co_return OPTIMIZE_ENTER_LOOKBACK;
  } else if (action == "opt_lookback" && data.find('|') != std::string::npos) {
    // Raises small values to the minimum and replaces unreadable ones: 3 becomes 7, and text that
    // is no whole number becomes 90.
    const long long days = std::max(7LL, whole_text(value).value_or(90));
    if (days == wizard_days(ud)) co_return std::nullopt;
    p["lookback_days"] = days;
    co_await show_step(u, ctx, 3);
    co_return std::nullopt;
  } else if (action == "opt_mode") {
    const std::string mode = text::to_lower(text::trim(value));
    if (std::find(std::begin(MODES), std::end(MODES), mode) != std::end(MODES)) {
      if (mode == wizard_mode(ud)) co_return std::nullopt;
      p["optimizer_mode"] = mode;
      co_await show_step(u, ctx, 4);
      co_return std::nullopt;
    }
  }
  // Reached by values that match a registered prefix but fail the checks above, such as
  // "opt_tf|2h"; they end the dialog instead of being stored.
  co_return co_await cancelled(u, ctx);
}

}  // namespace

// All three handlers forward to one function, because the button data already says which step it
// belongs to.
asio::awaitable<HandlerResult> optimize_tf_callback(Update& u, Context& ctx) { return choice_step(u, ctx); }
asio::awaitable<HandlerResult> optimize_lookback_callback(Update& u, Context& ctx) { return choice_step(u, ctx); }
asio::awaitable<HandlerResult> optimize_mode_callback(Update& u, Context& ctx) { return choice_step(u, ctx); }

// Unlike a depth button, a typed value below 7 is not raised but asked for again. Rejected input
// keeps the state, so the next message is read as days too.
asio::awaitable<HandlerResult> optimize_receive_lookback_days(Update& u, Context& ctx) {
  const auto days = whole_text(u.text());
  if (!days) {
    co_await ctx.reply_text(u, tx("Введите целое число дней, например 90.", "Enter an integer number of days, for example 90."));
    co_return std::nullopt;
  }
  if (*days < 7) {
    co_await ctx.reply_text(u, tx("Минимальная глубина для оптимизатора — 7 дней. Повторите ввод.",
                                  "The minimum optimizer depth is 7 days. Please try again."));
    co_return std::nullopt;
  }
  // An accepted value leads straight to the mode step, without a return to the depth keyboard.
  params_of(dialog(ctx))["lookback_days"] = *days;
  co_await show_step(u, ctx, 4);
  co_return OPTIMIZE_CHOOSE_MODE;
}

// Changes only the step, not the draft, so earlier choices appear ticked again. The redrawn step
// and the returned state must belong together, or the buttons shown would have no handler; an
// unknown target cancels.
asio::awaitable<HandlerResult> optimize_back_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  const std::string to = split_data(u.callback_data()).second;
  int step = 0;
  HandlerResult state;
  if (to == "symbols") step = 1, state = OPTIMIZE_CHOOSE_SYMBOLS;
  else if (to == "tf") step = 2, state = OPTIMIZE_CHOOSE_TF;
  else if (to == "lookback") step = 3, state = OPTIMIZE_CHOOSE_LOOKBACK;
  else if (to == "mode") step = 4, state = OPTIMIZE_CHOOSE_MODE;
  if (step == 0) co_return co_await cancelled(u, ctx);
  co_await show_step(u, ctx, step);
  co_return state;
}

asio::awaitable<HandlerResult> optimize_confirm_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  if (u.callback_data() == "optimize_confirm|no") co_return co_await cancelled(u, ctx);
  Json& ud = dialog(ctx);
  OptimizeJob job;
  // Everything the run needs is copied out of the draft here, since the draft is cleared below
  // while the task is still working.
  job.symbols = string_list(cfg_child(ud, K_SYMBOLS));
  job.tf = wizard_tf(ud);
  job.days = wizard_days(ud);
  job.mode = wizard_mode(ud);
  job.chat = u.chat_id().value_or(0);
  job.message_id = u.message_id().value_or(0);
  // Made before the spawn: if this edit is refused, the exception leaves the handler and no run is
  // started.
  co_await _safe_optimizer_edit(ctx, u, "⏳ Оптимизатор\nСтатус: инициализация...");
  job.store = get_app(ctx);
  job.bot = &ctx.bot;
  job.clock = &ctx.application.clock();
  // The handle object has to exist before the spawn, because the job that points to it is moved
  // into the task. The local copies of self and store are needed afterwards for the same reason.
  job.self = std::make_shared<TaskHandle>();
  auto self = job.self;
  auto store = job.store;
  *self = spawn_task(ctx.application.get_executor(), run_optimizer_task(std::move(job)), OPT_TASK_NAME);
  _track_background_task(*store, OPT_TASK_NAME, *self);
  ctx.user_data = Json::object();
  co_return telegram::END;
}

std::shared_ptr<telegram::ConversationHandler> build_optimize_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "optimize_conversation";
  // Sending /optimize in the middle of the dialog starts it over with a fresh draft.
  o.allow_reentry = true;
  o.entry_points = {command_handler("optimize", optimize_cmd)};
  // The prefix covers both the single symbols, "opt_sym_toggle|" with a name, and
  // "opt_sym_toggle_all".
  o.states[OPTIMIZE_CHOOSE_SYMBOLS] = {callback_prefix("opt_sym_toggle", optimize_symbol_toggle_callback),
                                       callback_exact("opt_sym_confirm", optimize_symbol_confirm_callback)};
  o.states[OPTIMIZE_CHOOSE_TF] = {
      callback_handler(CallbackMatch{{"opt_tf_confirm"}, {"opt_tf|"}, false}, optimize_tf_callback),
      callback_exact("opt_back|symbols", optimize_back_callback)};
  o.states[OPTIMIZE_CHOOSE_LOOKBACK] = {
      callback_handler(CallbackMatch{{"opt_lookback_confirm"}, {"opt_lookback|"}, false}, optimize_lookback_callback),
      callback_handler(CallbackMatch{{"opt_back|tf", "opt_back|lookback"}, {}, false}, optimize_back_callback)};
  // The only state with a text handler: typed messages are taken as a day count only after manual
  // entry was chosen.
  o.states[OPTIMIZE_ENTER_LOOKBACK] = {text_handler(optimize_receive_lookback_days),
                                       callback_exact("opt_back|lookback", optimize_back_callback)};
  o.states[OPTIMIZE_CHOOSE_MODE] = {
      callback_handler(CallbackMatch{{"opt_mode_confirm"}, {"opt_mode|"}, false}, optimize_mode_callback),
      callback_exact("opt_back|lookback", optimize_back_callback)};
  o.states[OPTIMIZE_CONFIRM] = {callback_prefix("optimize_confirm|", optimize_confirm_callback),
                                callback_exact("opt_back|mode", optimize_back_callback)};
  // Cancel is registered once as a fallback, which serves the button in every state.
  o.fallbacks = {callback_exact("opt_cancel_conv", universal_cancel_conversation)};
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
