/*
 * Drives a chat dialog that asks for a timeframe, asks for confirmation and then trains one model
 * per selected symbol in the background. The chosen timeframe travels between the two button steps
 * in the user's dialog data. The confirm step gathers the modules from the runtime store into a
 * job, spawns the parent task and registers it under a fixed name, so a new training replaces one
 * still running. The parent spawns one child task per symbol, waits for them all and reports how
 * many succeeded. The signal source factory has to be installed before a training reaches its
 * children.
 */
#include "telegram_bot/operator/handlers_train.hpp"

#include "config/config.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/telegram_logger.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cmath>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

// Key in the user's dialog data; the timeframe step writes it and the confirm step reads it back.
constexpr const char* K_TRAIN_TF = "tf_to_train";
// Serves both as the spawned task's name and as its registry key, so at most one training is
// registered at a time, whatever its timeframe.
constexpr const char* TRAIN_TASK_NAME = "train_model_task";

std::shared_ptr<spdlog::logger> train_log() { return get_logger("telegram_bot.train"); }

// The function-local static is built on first use, so the setter can run during start-up without
// depending on initialisation order between source files.
TrainingSignalSourceFactory& training_factory() {
  static TrainingSignalSourceFactory f;
  return f;
}

// "train_tf|5m" gives "5m". Data without a bar gives an empty string, which the caller rejects as
// an unknown timeframe.
std::string tf_after_bar(const std::string& data) {
  const auto bar = data.find('|');
  return bar == std::string::npos ? std::string() : data.substr(bar + 1);
}

// Everything the background task needs once the handler has returned. The shared pointers keep the
// modules and the store alive for the whole run; the bot is a bare pointer, so it must outlive the
// task.
struct TrainJob {
  std::shared_ptr<MLManager> ml;
  std::shared_ptr<DataHandler> dh;
  std::shared_ptr<RuntimeStore> store;
  telegram::Bot* bot = nullptr;
  std::optional<int64_t> chat;
  std::string tf;
  // The time of confirmation, so all symbols get the same training window.
  int64_t now_ms = 0;
  // The task's own handle, filled in after the spawn; the clean-up compares it with the registered
  // one.
  std::shared_ptr<TaskHandle> self;
};

// The parent of one training run. It takes the job by value because the coroutine outlives the
// handler that built it. Children are collected outside the try block so that the cancel branch
// can still reach them.
asio::awaitable<void> run_training(TrainJob job) {
  const std::string TF = text::to_upper(job.tf);
  std::vector<TaskHandle> children;
  try {
    // The caller registers this task before it runs.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    send_telegram_log(_ui_text("⏳ Обучение ML моделей для " + TF + "...", "⏳ Training ML models for " + TF + "..."),
                      "IMPORTANT");
    // A zero, negative, infinite or NaN setting falls back to 4 weeks, which keeps the start
    // before the end and the cast to an integer defined for such input.
    const double weeks_raw = cfg_get<double>(CONFIG(), "ml_params.training_data_weeks", 4.0);
    const double weeks = std::isfinite(weeks_raw) && weeks_raw > 0 ? weeks_raw : 4.0;
    // The window ends one day before the confirmation. With 4 weeks its length is 4 * 7 *
    // 86,400,000 = 2,419,200,000 ms, so it starts 29 days before the confirmation.
    const int64_t end_ms = job.now_ms - 86'400'000LL;
    const int64_t start_ms = end_ms - static_cast<int64_t>(weeks * 7 * 86'400'000.0);
    const std::vector<std::string> symbols = SELECTED_SYMBOLS();

    // One slot per symbol, false until its child reports success. Shared ownership keeps the slots
    // valid for children that outlast the parent.
    auto results = std::make_shared<std::vector<bool>>(symbols.size(), false);
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // The lambda captures nothing on purpose: it is destroyed at the end of each loop pass,
      // while its parameters are copied into the coroutine frame and live as long as the child.
      auto body = [](TrainJob j, std::string sym, int64_t s, int64_t e, std::shared_ptr<std::vector<bool>> out,
                     std::size_t idx) -> asio::awaitable<void> {
        (*out)[idx] = co_await j.ml->train_for_symbol(sym, *j.dh, s, e, j.tf, training_factory());
      };
      // All children are spawned before the first wait, so one symbol's training need not finish
      // before the next is started.
      children.push_back(spawn_task(ex, body(job, symbols[i], start_ms, end_ms, results, i), "train:" + symbols[i]));
    }
    // Counting starts only after every child has been waited for. A symbol counts when its slot is
    // true and its task holds no error: slots true, false, true without errors are reported as 2
    // of 3.
    for (auto& c : children) co_await c.wait();
    int count = 0;
    for (std::size_t i = 0; i < children.size(); ++i)
      if ((*results)[i] && !children[i].error()) ++count;

    const std::string done = "✅✅✅ Обучение для " + TF + " завершено.\nУспешно обучено моделей: " + std::to_string(count) +
                             " из " + std::to_string(symbols.size()) + ".";
    send_telegram_log(done, "IMPORTANT");
    // The log notice goes out in any case; the direct message needs a chat id, which the update
    // may not have had.
    if (job.bot && job.chat) co_await job.bot->send_message(*job.chat, done);
  } catch (const boost::system::system_error& e) {
    // Cancelling the parent surfaces here as an aborted wait. The children are tasks of their own
    // and would keep training, so they are cancelled one by one.
    if (e.code() == asio::error::operation_aborted) {
      QB_LOG_INFO(train_log(), "[TRAIN_MODEL] Background task cancelled.");
      for (auto& c : children) c.cancel();
    } else {
      QB_LOG_ERROR(train_log(), "[TRAIN_MODEL] training task failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    QB_LOG_ERROR(train_log(), "[TRAIN_MODEL] training task failed: {}", e.what());
  }
  // Leaves the registry unless a newer task took the name.
  if (auto* tasks = job.store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS); tasks && job.self) {
    // Reached after success, failure and cancellation alike. Comparing the shared state rather
    // than the name keeps a replaced task from erasing its successor's entry.
    auto it = tasks->find(TRAIN_TASK_NAME);
    if (it != tasks->end() && it->second.state() == job.self->state()) tasks->erase(it);
  }
}

}  // namespace

// Each child reads the factory when it begins its training, so a replacement also affects children
// of a running job that have not got that far.
void set_training_signal_source_factory(TrainingSignalSourceFactory factory) { training_factory() = std::move(factory); }
const TrainingSignalSourceFactory& training_signal_source_factory() { return training_factory(); }

void _track_background_task(RuntimeStore& store, const std::string& name, TaskHandle task) {
  auto* tasks = store.get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
  // The map is created on first use, so callers need not prepare the store.
  if (!tasks) tasks = &store.DataMap::set(store_keys::BACKGROUND_TASKS, BackgroundTaskMap{});
  auto it = tasks->find(name);
  // Empty and finished handles are simply overwritten; only a task still running is cancelled.
  // Starting a 5m training during a 1m one therefore stops the 1m one.
  if (it != tasks->end() && it->second.valid() && !it->second.done()) it->second.cancel();
  (*tasks)[name] = task;
  // The entry goes when the task ends, unless a newer task took the name.
  if (!task.valid() || !task.executor()) return;
  // The watcher below keeps the store's bare address, so the store must outlive the tracked task.
  RuntimeStore* where = &store;
  // Unlike the training lambda, this one may capture: co_spawn keeps the function object until its
  // coroutine ends, so the captures are still there after the wait.
  asio::co_spawn(
      task.executor(),
      [where, name, task]() -> asio::awaitable<void> {
        co_await task.wait();
        // The map is fetched again because the store may have changed during the wait. The task
        // may also have removed its own entry already, which the lookup tolerates.
        auto* map = where->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
        if (!map) co_return;
        auto found = map->find(name);
        if (found != map->end() && found->second.state() == task.state()) map->erase(found);
      },
      asio::detached);
}

asio::awaitable<HandlerResult> train_model_cmd(Update& u, Context& ctx) {
  using telegram::inline_keyboard_button;
  telegram::SendMessageOptions o;
  // Every button, cancel included, carries the "train_tf|" prefix, since the next state's handler
  // is routed by it.
  o.reply_markup = telegram::inline_keyboard_markup({{inline_keyboard_button("M1", "train_tf|1m")},
                                                     {inline_keyboard_button("M5", "train_tf|5m")},
                                                     {inline_keyboard_button("M15", "train_tf|15m")},
                                                     {inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel"), "train_tf|cancel")}});
  co_await ctx.reply_text(u, _ui_text("Выберите ТФ для обучения:", "Select a TF for training:"), o);
  co_return TRAIN_MODEL_CHOOSE_TF;
}

// Handles the timeframe buttons. Cancel ends the dialog, an offered timeframe is stored and leads
// to the confirmation, and other data changes nothing.
asio::awaitable<HandlerResult> train_model_choose_tf_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string tf = tf_after_bar(u.callback_data());
  if (tf == "cancel") {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Отменено.", "Cancelled."));
    co_return telegram::END;
  }
  // Button data is client input: only the offered timeframes are taken.
  if (tf != "1m" && tf != "5m" && tf != "15m") {
    QB_LOG_WARNING(train_log(), "[TRAIN_MODEL] unknown timeframe button ignored");
    co_return std::nullopt;
  }
  // Dialog data that is not yet an object is replaced by an empty one, as the keyed write below
  // needs an object.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  ctx.user_data[K_TRAIN_TF] = tf;
  std::string symbols;
  // This list is for display only. The task reads the selection again when it runs, so a change
  // made in between alters what is trained.
  for (const auto& s : SELECTED_SYMBOLS()) symbols += (symbols.empty() ? "" : ", ") + s;
  if (symbols.empty()) symbols = _ui_text("Нет", "None");
  const std::string TF = text::to_upper(tf);
  const std::string msg = _ui_text("Обучить модели для **" + TF + "** на символах:\n`" + symbols +
                                       "`?\n\nБудут использованы параметры из `config.json` (пресет для " + tf + ").",
                                   "Train models for **" + TF + "** on symbols:\n`" + symbols +
                                       "`?\n\nParameters from `config.json` will be used (preset for " + tf + ").");
  using telegram::inline_keyboard_button;
  telegram::EditMessageOptions o;
  o.parse_mode = "Markdown";
  o.reply_markup = telegram::inline_keyboard_markup({{inline_keyboard_button(_ui_text("✅ Да", "✅ Yes"), "train_confirm_yes")},
                                                     {inline_keyboard_button(_ui_text("❌ Нет", "❌ No"), "train_confirm_no")}});
  co_await edit_with_plain_retry(ctx, u, msg, o);
  co_return TRAIN_MODEL_CONFIRM;
}

asio::awaitable<HandlerResult> train_model_confirm_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string data = u.callback_data();
  if (data == "train_confirm_no") {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Отменено.", "Cancelled."));
    co_return telegram::END;
  }
  if (data != "train_confirm_yes") co_return std::nullopt;
  // Missing dialog data or a missing key both give an empty string, which ends the dialog with an
  // error instead of training without a timeframe.
  const std::string tf = ctx.user_data.is_object() ? cfg_get<std::string>(ctx.user_data, K_TRAIN_TF, "") : std::string();
  if (tf.empty()) {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Ошибка: ТФ не выбран.", "Error: TF not selected."));
    co_return telegram::END;
  }
  const std::string TF = text::to_upper(tf);
  co_await edit_with_plain_retry(ctx, u,
                                 _ui_text("⏳ Запущено обучение для " + TF + "... Уведомление придет по окончании.",
                                          "⏳ Training started for " + TF +
                                              "... You will receive a notification when it finishes."));
  auto store = get_app(ctx);
  TrainJob job;
  if (auto* m = store->get<std::shared_ptr<MLManager>>(store_keys::ML_MANAGER)) job.ml = *m;
  if (auto* d = store->get<std::shared_ptr<DataHandler>>(store_keys::DATA_HANDLER)) job.dh = *d;
  // Leaving here happens before anything is spawned or registered, so an earlier training keeps
  // running.
  if (!job.ml || !job.dh) {
    co_await ctx.reply_text(u, _ui_text("❌ Ошибка: ML/Data модули не найдены.", "❌ Error: ML/Data modules were not found."));
    co_return telegram::END;
  }
  job.store = store;
  job.bot = &ctx.bot;
  job.chat = u.chat_id();
  job.tf = tf;
  job.now_ms = ctx.application.clock().now_ms();
  // The job is moved into the coroutine before its handle exists, so both sides share an initially
  // empty handle that the spawn result then fills. The task first posts itself to the executor,
  // which leaves room for this and for the registration.
  job.self = std::make_shared<TaskHandle>();
  auto self = job.self;
  *self = spawn_task(ctx.application.get_executor(), run_training(std::move(job)), TRAIN_TASK_NAME);
  _track_background_task(*store, TRAIN_TASK_NAME, *self);
  co_return telegram::END;
}

std::shared_ptr<telegram::ConversationHandler> build_train_model_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "train_model_conversation";
  o.entry_points = {command_handler("train_model", train_model_cmd)};
  // The prefixes must match the button data built in the handlers above, or the presses would not
  // reach them.
  o.states[TRAIN_MODEL_CHOOSE_TF] = {callback_prefix("train_tf|", train_model_choose_tf_callback)};
  o.states[TRAIN_MODEL_CONFIRM] = {callback_prefix("train_confirm_", train_model_confirm_callback)};
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
