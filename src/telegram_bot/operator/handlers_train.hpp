#pragma once
// /train_model: the ML gate models of every selected symbol trained for one entry timeframe in a
// background task.
#include "platform/base/async.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/runtime_context.hpp"
#include "signals/ml_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace qb {

// The store's `background_tasks`: task name -> task.
using BackgroundTaskMap = std::map<std::string, TaskHandle>;

// Keeps `task` under `name` in the store's background tasks, cancelling a still-running task of
// that name first.
void _track_background_task(RuntimeStore& store, const std::string& name, TaskHandle task);

// The signal source the trainings label with (the strategy's replay); installed by the main routine.
void set_training_signal_source_factory(TrainingSignalSourceFactory factory);
const TrainingSignalSourceFactory& training_signal_source_factory();

boost::asio::awaitable<telegram::HandlerResult> train_model_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> train_model_choose_tf_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> train_model_confirm_callback(telegram::Update& u, telegram::Context& ctx);
std::shared_ptr<telegram::ConversationHandler> build_train_model_conversation();

}  // namespace qb
