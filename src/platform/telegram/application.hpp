#pragma once
// The handler framework on top of the Bot API client: an Application that takes updates by long
// polling and hands each to the first matching registration (commands, callback data, text,
// conversations keyed by chat and sender), with bot data, per-user dialog data and error handlers.
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/bot_api.hpp"

#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb::telegram {

// A keyed store of values of any kind. A key can be absent, present with null, or hold a value.
class DataMap {
 public:
  bool contains(const std::string& key) const { return items_.count(key) != 0; }
  // Present and null.
  bool is_null(const std::string& key) const {
    auto it = items_.find(key);
    return it != items_.end() && !it->second.has_value();
  }
  // Present with a value.
  bool has_value(const std::string& key) const {
    auto it = items_.find(key);
    return it != items_.end() && it->second.has_value();
  }
  // The value when present and of type T, else nullptr.
  template <class T>
  T* get(const std::string& key) {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* get(const std::string& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  T get_or(const std::string& key, T fallback) const {
    const T* v = get<T>(key);
    return v ? *v : std::move(fallback);
  }
  template <class T>
  T& set(const std::string& key, T value) {
    auto& slot = items_[key];
    slot = std::move(value);
    return *std::any_cast<T>(&slot);
  }
  void set_null(const std::string& key) { items_[key].reset(); }
  std::any* raw(const std::string& key) {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool erase(const std::string& key) { return items_.erase(key) != 0; }
  void clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, std::any> items_;
};

// One incoming update, with the accessors the handlers use.
struct Update {
  Json raw = Json::object();

  Update() = default;
  explicit Update(Json j) : raw(std::move(j)) {}

  std::optional<int64_t> update_id() const;
  // message, edited_message, channel_post or edited_channel_post; null when none.
  const Json* message() const;
  const Json* callback_query() const;
  // The chat: of the message, of a callback query's message, or of a member update.
  std::optional<int64_t> chat_id() const;
  // The sender (the Telegram user).
  std::optional<int64_t> user_id() const;
  // Text of the message (empty when none).
  std::string text() const;
  // True for a text message that begins with a command.
  bool is_command() const;
  // The command name without slash and "@botname" (empty when not a command).
  std::string command() const;
  // The words after the command.
  std::vector<std::string> command_args() const;
  // Callback data (empty when none) and the callback query id.
  std::string callback_data() const;
  std::string callback_query_id() const;
  // Message id of the message (or of the message that carries the pressed button).
  std::optional<int64_t> message_id() const;
  std::string to_string() const { return raw.dump(); }
};

class Application;

// What every handler receives beside the update.
struct Context {
  Application& application;
  Bot& bot;
  DataMap& bot_data;
  Json& user_data;  // dialog data of the sender (a scratch object when the update has no sender)
  std::vector<std::string> args;
  std::exception_ptr error;  // set for error handlers

  // Sends a message to the update's chat.
  boost::asio::awaitable<Json> reply_text(const Update& u, std::string text, SendMessageOptions o = {});
  // Edits the message that carries the pressed button.
  boost::asio::awaitable<Json> edit_message_text(const Update& u, std::string text, EditMessageOptions o = {});
  // Answers the callback query of the update. Never throws for the answer itself: a Bot API error
  // (e.g. a query that is too old) or a missing query is logged and gives false.
  boost::asio::awaitable<bool> answer_callback_query(const Update& u, std::optional<std::string> text = std::nullopt,
                                                     bool show_alert = false);
};

// A handler's outcome: a conversation state, END, or nothing (the state stays).
using HandlerResult = std::optional<int>;
inline constexpr int END = -1;

using HandlerFn = std::function<boost::asio::awaitable<HandlerResult>(Update&, Context&)>;
using ErrorHandlerFn = std::function<boost::asio::awaitable<void>(const Update*, Context&)>;
using AppHook = std::function<boost::asio::awaitable<void>(Application&)>;

class Handler;

// The handler chosen for an update and what happens with its result (conversation bookkeeping).
struct Selection {
  std::shared_ptr<Handler> handler;  // null: declined
  std::function<void(const HandlerResult&)> on_result;
  // Chat and sender of the conversation whose state the handler's result sets.
  std::optional<std::pair<int64_t, int64_t>> conversation;
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// A registration: decides without suspending whether it takes an update.
class BaseHandler {
 public:
  virtual ~BaseHandler() = default;
  virtual Selection select(const Update& u, Application& app) = 0;
};

// A single handler with a trigger (used alone or inside a conversation).
class Handler : public BaseHandler, public std::enable_shared_from_this<Handler> {
 public:
  virtual bool check(const Update& u, const Application& app) const = 0;
  virtual std::vector<std::string> args_of(const Update&) const { return {}; }
  const HandlerFn& callback() const { return fn_; }
  Selection select(const Update& u, Application& app) override;

 protected:
  explicit Handler(HandlerFn fn) : fn_(std::move(fn)) {}
  HandlerFn fn_;
};
using HandlerPtr = std::shared_ptr<Handler>;

// "/name" with optional "@botname" and arguments.
class CommandHandler : public Handler {
 public:
  CommandHandler(std::vector<std::string> commands, HandlerFn fn);
  CommandHandler(std::string command, HandlerFn fn);
  bool check(const Update& u, const Application& app) const override;
  std::vector<std::string> args_of(const Update& u) const override { return u.command_args(); }

 private:
  std::vector<std::string> commands_;
};

// Callback data: any of the exact values, any of the prefixes, or every callback query.
struct CallbackMatch {
  std::vector<std::string> exact;
  std::vector<std::string> prefixes;
  bool any = false;
  static CallbackMatch equals(std::string s) { return {{std::move(s)}, {}, false}; }
  static CallbackMatch starts_with(std::string s) { return {{}, {std::move(s)}, false}; }
  static CallbackMatch all() { return {{}, {}, true}; }
  bool matches(const std::string& data) const;
};

class CallbackQueryHandler : public Handler {
 public:
  CallbackQueryHandler(CallbackMatch match, HandlerFn fn) : Handler(std::move(fn)), match_(std::move(match)) {}
  bool check(const Update& u, const Application& app) const override;

 private:
  CallbackMatch match_;
};

// A text message that is not a command.
class TextMessageHandler : public Handler {
 public:
  explicit TextMessageHandler(HandlerFn fn) : Handler(std::move(fn)) {}
  bool check(const Update& u, const Application& app) const override;
};

HandlerPtr command_handler(std::string command, HandlerFn fn);
HandlerPtr callback_handler(CallbackMatch match, HandlerFn fn);
HandlerPtr callback_exact(std::string data, HandlerFn fn);
HandlerPtr callback_prefix(std::string prefix, HandlerFn fn);
HandlerPtr callback_any(HandlerFn fn);
HandlerPtr text_handler(HandlerFn fn);

// A dialog with one current state per (chat, sender).
class ConversationHandler : public BaseHandler {
 public:
  struct Options {
    std::string name;
    std::vector<HandlerPtr> entry_points;
    std::map<int, std::vector<HandlerPtr>> states;
    std::vector<HandlerPtr> fallbacks;  // tried in every state after the state's own handlers
    std::optional<std::chrono::steady_clock::duration> conversation_timeout;  // idle time-out
    bool allow_reentry = false;
  };
  explicit ConversationHandler(Options o) : o_(std::move(o)) {}

  const std::string& name() const { return o_.name; }
  Selection select(const Update& u, Application& app) override;
  // Current state of a chat and sender (after applying the idle time-out).
  std::optional<int> state_of(int64_t chat_id, int64_t user_id, const Clock& clock);
  // Ends the conversation of a chat and sender; true when one was active.
  bool end(int64_t chat_id, int64_t user_id);

 private:
  using Key = std::pair<int64_t, int64_t>;
  struct Entry {
    int state = 0;
    std::chrono::steady_clock::time_point last{};
  };
  void apply_result(const Key& key, const HandlerResult& r, const Clock& clock);

  Options o_;
  std::map<Key, Entry> active_;
};

struct ApplicationOptions {
  std::string token;
  BotOptions bot;
  bool concurrent_updates = true;
  Clock* clock = nullptr;  // null: the system clock
};

struct PollingOptions {
  int timeout_seconds = 10;  // long-polling time of one getUpdates
  std::optional<std::vector<std::string>> allowed_updates;
  bool drop_pending_updates = false;
  std::chrono::milliseconds initial_backoff{1'000};
  std::chrono::milliseconds max_backoff{30'000};
};

class Application {
 public:
  Application(boost::asio::any_io_executor ex, ApplicationOptions opts);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Bot& bot() { return *bot_; }
  DataMap& bot_data() { return bot_data_; }
  // Dialog data of a user (created empty on first use).
  Json& user_data(int64_t user_id);
  void clear_user_data(int64_t user_id);
  Clock& clock() const { return *clock_; }
  boost::asio::any_io_executor get_executor() const { return ex_; }
  const ApplicationOptions& options() const { return opts_; }
  const std::string& bot_username() const { return username_; }

  // Registrations are tried in the order they were added.
  void add_handler(std::shared_ptr<BaseHandler> h);
  void add_error_handler(ErrorHandlerFn fn);
  std::size_t handler_count() const { return handlers_.size(); }
  std::size_t error_handler_count() const { return error_handlers_.size(); }
  // Applied once to every update before dispatch; a refused update reaches no registration.
  void set_update_filter(std::function<bool(const Update&)> filter) { filter_ = std::move(filter); }

  void set_post_init(AppHook hook) { post_init_ = std::move(hook); }
  void set_post_shutdown(AppHook hook) { post_shutdown_ = std::move(hook); }
  bool has_post_init() const { return static_cast<bool>(post_init_); }
  bool has_post_shutdown() const { return static_cast<bool>(post_shutdown_); }

  // Ends every conversation active for the chat and sender; returns how many ended.
  int end_conversations(int64_t chat_id, int64_t user_id);
  // Conversation registrations by name (null when none).
  std::shared_ptr<ConversationHandler> conversation(const std::string& name) const;

  // Lifecycle, driven by the caller in this order. initialize() asks getMe, then runs post-init.
  boost::asio::awaitable<void> initialize();
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> start_polling(PollingOptions p = {});
  boost::asio::awaitable<void> stop_polling();
  // Cancels the updates being processed, waits for their end, then stops.
  boost::asio::awaitable<void> stop();
  // Runs post-shutdown and drops the Bot API connections.
  boost::asio::awaitable<void> shutdown();
  bool initialized() const { return initialized_; }
  bool running() const { return running_; }
  bool polling() const { return polling_task_.valid() && !polling_task_.done(); }

  // Filters and dispatches one update; returns when its handler has finished.
  boost::asio::awaitable<void> process_update(Update u);
  // Hands an exception to every error handler (their own failures are logged).
  boost::asio::awaitable<void> dispatch_error(const Update* u, std::exception_ptr err);
  // Number of updates being processed right now.
  std::size_t pending_updates() const { return in_flight_.size(); }

 private:
  using ConversationKey = std::pair<int64_t, int64_t>;
  boost::asio::awaitable<void> polling_loop(PollingOptions p);
  Context make_context(const Update& u);
  Selection select_handler(const Update& u);
  // Waits until a conversation handler of the chat and sender has returned; false when none runs.
  boost::asio::awaitable<bool> wait_for_conversation(const ConversationKey& key);

  boost::asio::any_io_executor ex_;
  ApplicationOptions opts_;
  Clock* clock_;
  std::unique_ptr<Bot> bot_;
  DataMap bot_data_;
  std::map<int64_t, Json> user_data_;
  Json scratch_user_data_ = Json::object();
  std::vector<std::shared_ptr<BaseHandler>> handlers_;
  std::vector<ErrorHandlerFn> error_handlers_;
  std::function<bool(const Update&)> filter_;
  AppHook post_init_, post_shutdown_;
  std::string username_;
  bool initialized_ = false;
  bool running_ = false;
  TaskHandle polling_task_;
  uint64_t next_task_id_ = 0;
  std::map<uint64_t, TaskHandle> in_flight_;
  // Conversation handlers still running per chat and sender, and the updates waiting for them.
  // Shared so that a handler's frame destroyed after the Application finds it gone.
  struct ConversationBusy {
    int running = 0;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  using BusyConversations = std::map<ConversationKey, ConversationBusy>;
  std::shared_ptr<BusyConversations> busy_conversations_ = std::make_shared<BusyConversations>();
  // Ends one running handler of `key`; the last one wakes the waiting updates.
  static void conversation_handler_done(BusyConversations& busy, const ConversationKey& key);
};

}  // namespace qb::telegram
