#pragma once
// /optimize: a four-step wizard (symbols, timeframe, depth, mode) and a confirmation; the optimiser
// then runs as the background task "optimizer_task" and reports by editing one status message.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb {

// "optimize_conversation": entry /optimize, re-entry on, no time-out.
std::shared_ptr<telegram::ConversationHandler> build_optimize_conversation();

boost::asio::awaitable<telegram::HandlerResult> optimize_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_symbol_toggle_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_symbol_confirm_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_tf_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_lookback_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_receive_lookback_days(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_mode_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_back_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> optimize_confirm_callback(telegram::Update& u, telegram::Context& ctx);

Json build_optimize_symbol_keyboard(Json& user_data);
Json build_optimize_tf_keyboard(const std::string& chosen_tf);
Json build_optimize_lookback_keyboard(long long chosen_days);
Json build_optimize_mode_keyboard(const std::string& chosen_mode);
std::string _build_optimize_confirm_text(const Json& user_data);
// Summary label of a mode (confirmation, log line); keyboard label when `keyboard`.
std::string _optimize_mode_label(const std::string& mode, bool keyboard = false);

// Edits of the status message as progress arrives: at most one every `min_gap`, always with the
// newest text (a text that has to wait goes out when the gap has passed); the final text always.
class ThrottledStatusEdit {
 public:
  using EditFn = std::function<boost::asio::awaitable<void>(std::string)>;
  ThrottledStatusEdit(boost::asio::any_io_executor ex, Clock& clock, EditFn edit,
                      std::chrono::steady_clock::duration min_gap = std::chrono::seconds(3));
  ~ThrottledStatusEdit();
  ThrottledStatusEdit(const ThrottledStatusEdit&) = delete;
  ThrottledStatusEdit& operator=(const ThrottledStatusEdit&) = delete;

  // A progress text: edited now when the gap has passed, else kept for the next edit. A refused
  // immediate edit reaches the caller.
  boost::asio::awaitable<void> update(std::string text);
  // The final text: a waiting text is dropped and this one edited at once.
  boost::asio::awaitable<void> finish(std::string text);
  // Drops a waiting text (the message keeps what it shows).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qb
