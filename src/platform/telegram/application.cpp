#include "platform/telegram/application.hpp"

#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

namespace qb::telegram {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> app_log() { return get_logger("telegram.ext.Application"); }

std::optional<int64_t> int_at(const Json& node, const char* key) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return std::nullopt;
  return checked_int<int64_t>(*it);
}

std::optional<int64_t> id_of(const Json& node, const char* child) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(child);
  if (it == node.end()) return std::nullopt;
  return int_at(*it, "id");
}

std::string lower(std::string_view s) { return text::to_lower(s); }
bool is_aborted(const std::exception_ptr& e) { return is_operation_aborted(e); }
std::string what_of(const std::exception_ptr& e) { return exception_text(e); }

asio::awaitable<bool> cancelled_now() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// ---------------- Update ----------------

std::optional<int64_t> Update::update_id() const { return int_at(raw, "update_id"); }

const Json* Update::message() const {
  for (const char* k : {"message", "edited_message"}) {
    auto it = raw.find(k);
    if (it != raw.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

const Json* Update::callback_query() const {
  auto it = raw.find("callback_query");
  return (it != raw.end() && it->is_object()) ? &*it : nullptr;
}

std::optional<int64_t> Update::chat_id() const {
  if (!raw.is_object()) return std::nullopt;
  for (const char* k : {"message", "edited_message", "channel_post", "edited_channel_post", "my_chat_member",
                        "chat_member", "chat_join_request"}) {
    auto it = raw.find(k);
    if (it != raw.end() && it->is_object()) return id_of(*it, "chat");
  }
  if (const Json* cq = callback_query()) {
    auto m = cq->find("message");
    if (m != cq->end()) return id_of(*m, "chat");
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> Update::user_id() const {
  if (!raw.is_object()) return std::nullopt;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (it.key() == "update_id" || !it->is_object()) continue;
    if (auto id = id_of(*it, "from")) return id;
  }
  return std::nullopt;
}

std::string Update::text() const {
  const Json* m = message();
  if (!m) return {};
  auto it = m->find("text");
  return (it != m->end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

bool Update::is_command() const {
  const std::string t = text();
  if (t.size() < 2 || t[0] != '/') return false;
  const unsigned char c = static_cast<unsigned char>(t[1]);
  return std::isalnum(c) || c == '_';
}

std::string Update::command() const {
  if (!is_command()) return {};
  const std::string t = text();
  std::size_t end = t.find_first_of(" \t\n\r");
  std::string word = t.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  const auto at = word.find('@');
  if (at != std::string::npos) word = word.substr(0, at);
  return lower(word);
}

std::vector<std::string> Update::command_args() const {
  std::vector<std::string> out;
  if (!is_command()) return out;
  std::istringstream in(text());
  std::string w;
  in >> w;  // the command itself
  while (in >> w) out.push_back(w);
  return out;
}

std::string Update::callback_data() const {
  const Json* cq = callback_query();
  if (!cq) return {};
  auto it = cq->find("data");
  return (it != cq->end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

std::string Update::callback_query_id() const {
  const Json* cq = callback_query();
  if (!cq) return {};
  auto it = cq->find("id");
  return (it != cq->end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

std::optional<int64_t> Update::message_id() const {
  if (const Json* cq = callback_query()) {
    auto m = cq->find("message");
    return m != cq->end() ? int_at(*m, "message_id") : std::nullopt;
  }
  if (const Json* m = message()) return int_at(*m, "message_id");
  return std::nullopt;
}

// ---------------- Context ----------------

asio::awaitable<Json> Context::reply_text(const Update& u, std::string text, SendMessageOptions o) {
  auto chat = u.chat_id();
  if (!chat) throw TelegramError("The update has no chat to reply to");
  co_return co_await bot.send_message(*chat, std::move(text), std::move(o));
}

asio::awaitable<Json> Context::edit_message_text(const Update& u, std::string text, EditMessageOptions o) {
  auto chat = u.chat_id();
  auto mid = u.message_id();
  if (!chat || !mid) throw TelegramError("The update has no message to edit");
  co_return co_await bot.edit_message_text(*chat, *mid, std::move(text), std::move(o));
}

asio::awaitable<bool> Context::answer_callback_query(const Update& u, std::optional<std::string> text, bool show_alert) {
  const std::string id = u.callback_query_id();
  if (id.empty()) {
    QB_LOG_WARNING(app_log(), "answerCallbackQuery skipped: the update has no callback query");
    co_return false;
  }
  // The answer only stops the button's spinner; a late or refused one never stops the action.
  try {
    co_return co_await bot.answer_callback_query(id, std::move(text), show_alert);
  } catch (const TelegramError& e) {
    QB_LOG_WARNING(app_log(), "answerCallbackQuery failed (ignored): {}", e.what());
  }
  co_return false;
}

// ---------------- handlers ----------------

Selection Handler::select(const Update& u, Application& app) {
  if (!check(u, app)) return {};
  return Selection{shared_from_this(), {}};
}

CommandHandler::CommandHandler(std::vector<std::string> commands, HandlerFn fn)
    : Handler(std::move(fn)), commands_(std::move(commands)) {
  for (auto& c : commands_) c = lower(c);
}

CommandHandler::CommandHandler(std::string command, HandlerFn fn)
    : CommandHandler(std::vector<std::string>{std::move(command)}, std::move(fn)) {}

bool CommandHandler::check(const Update& u, const Application& app) const {
  if (!u.is_command()) return false;
  const std::string cmd = u.command();
  if (std::find(commands_.begin(), commands_.end(), cmd) == commands_.end()) return false;
  // "/cmd@otherbot" is meant for another bot.
  const std::string t = u.text();
  const auto end = t.find_first_of(" \t\n\r");
  const std::string word = t.substr(0, end);
  const auto at = word.find('@');
  if (at != std::string::npos && !app.bot_username().empty())
    return lower(word.substr(at + 1)) == lower(app.bot_username());
  return true;
}

bool CallbackMatch::matches(const std::string& data) const {
  if (any) return true;
  for (const auto& e : exact)
    if (data == e) return true;
  for (const auto& p : prefixes)
    if (data.compare(0, p.size(), p) == 0) return true;
  return false;
}

bool CallbackQueryHandler::check(const Update& u, const Application&) const {
  if (!u.callback_query()) return false;
  return match_.matches(u.callback_data());
}

bool TextMessageHandler::check(const Update& u, const Application&) const {
  const Json* m = u.message();
  if (!m) return false;
  auto it = m->find("text");
  if (it == m->end() || !it->is_string()) return false;
  return !u.is_command();
}

HandlerPtr command_handler(std::string command, HandlerFn fn) {
  return std::make_shared<CommandHandler>(std::move(command), std::move(fn));
}
HandlerPtr callback_handler(CallbackMatch match, HandlerFn fn) {
  return std::make_shared<CallbackQueryHandler>(std::move(match), std::move(fn));
}
HandlerPtr callback_exact(std::string data, HandlerFn fn) {
  return callback_handler(CallbackMatch::equals(std::move(data)), std::move(fn));
}
HandlerPtr callback_prefix(std::string prefix, HandlerFn fn) {
  return callback_handler(CallbackMatch::starts_with(std::move(prefix)), std::move(fn));
}
HandlerPtr callback_any(HandlerFn fn) { return callback_handler(CallbackMatch::all(), std::move(fn)); }
HandlerPtr text_handler(HandlerFn fn) { return std::make_shared<TextMessageHandler>(std::move(fn)); }

// ---------------- conversations ----------------

std::optional<int> ConversationHandler::state_of(int64_t chat_id, int64_t user_id, const Clock& clock) {
  auto it = active_.find({chat_id, user_id});
  if (it == active_.end()) return std::nullopt;
  if (o_.conversation_timeout && clock.monotonic() - it->second.last >= *o_.conversation_timeout) {
    active_.erase(it);
    return std::nullopt;
  }
  return it->second.state;
}

bool ConversationHandler::end(int64_t chat_id, int64_t user_id) { return active_.erase({chat_id, user_id}) != 0; }

void ConversationHandler::apply_result(const Key& key, const HandlerResult& r, const Clock& clock) {
  if (r && *r == END) {
    active_.erase(key);
    return;
  }
  if (r) {
    active_[key] = Entry{*r, clock.monotonic()};
    return;
  }
  auto it = active_.find(key);
  if (it != active_.end()) it->second.last = clock.monotonic();
}

Selection ConversationHandler::select(const Update& u, Application& app) {
  const auto chat = u.chat_id();
  const auto user = u.user_id();
  if (!chat || !user) return {};
  const Key key{*chat, *user};
  const auto current = state_of(*chat, *user, app.clock());
  HandlerPtr chosen;
  if (!current || o_.allow_reentry) {
    for (const auto& h : o_.entry_points)
      if (h->check(u, app)) {
        chosen = h;
        break;
      }
  }
  if (!chosen && current) {
    auto st = o_.states.find(*current);
    if (st != o_.states.end())
      for (const auto& h : st->second)
        if (h->check(u, app)) {
          chosen = h;
          break;
        }
    if (!chosen)
      for (const auto& h : o_.fallbacks)
        if (h->check(u, app)) {
          chosen = h;
          break;
        }
  }
  if (!chosen) return {};
  Clock* clock = &app.clock();
  return Selection{chosen, [this, key, clock](const HandlerResult& r) { apply_result(key, r, *clock); }, key};
}

// ---------------- Application ----------------

Application::Application(asio::any_io_executor ex, ApplicationOptions opts)
    : ex_(ex), opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &system_clock()),
      bot_(std::make_unique<Bot>(ex, opts_.token, opts_.bot)) {}

Application::~Application() {
  if (polling_task_.valid()) polling_task_.cancel();
  for (auto& [id, t] : in_flight_) t.cancel();
}

Json& Application::user_data(int64_t user_id) {
  auto it = user_data_.find(user_id);
  if (it == user_data_.end()) it = user_data_.emplace(user_id, Json::object()).first;
  return it->second;
}

void Application::clear_user_data(int64_t user_id) {
  auto it = user_data_.find(user_id);
  if (it != user_data_.end()) it->second = Json::object();
}

void Application::add_handler(std::shared_ptr<BaseHandler> h) {
  if (h) handlers_.push_back(std::move(h));
}

void Application::add_error_handler(ErrorHandlerFn fn) {
  if (fn) error_handlers_.push_back(std::move(fn));
}

int Application::end_conversations(int64_t chat_id, int64_t user_id) {
  int n = 0;
  for (const auto& h : handlers_)
    if (auto* c = dynamic_cast<ConversationHandler*>(h.get()))
      if (c->end(chat_id, user_id)) ++n;
  return n;
}

std::shared_ptr<ConversationHandler> Application::conversation(const std::string& name) const {
  for (const auto& h : handlers_)
    if (auto c = std::dynamic_pointer_cast<ConversationHandler>(h))
      if (c->name() == name) return c;
  return nullptr;
}

Context Application::make_context(const Update& u) {
  const auto user = u.user_id();
  Json& ud = user ? user_data(*user) : scratch_user_data_;
  if (!user) scratch_user_data_ = Json::object();
  return Context{*this, *bot_, bot_data_, ud, {}, nullptr};
}

asio::awaitable<void> Application::dispatch_error(const Update* u, std::exception_ptr err) {
  if (error_handlers_.empty()) {
    QB_LOG_ERROR(app_log(), "No error handlers are registered, logging exception: {}", what_of(err));
    co_return;
  }
  Update empty;
  Context ctx = make_context(u ? *u : empty);
  ctx.error = err;
  const auto handlers = error_handlers_;
  for (const auto& fn : handlers) {
    try {
      co_await fn(u, ctx);
    } catch (...) {
      auto e = std::current_exception();
      if (is_aborted(e)) throw;
      QB_LOG_ERROR(app_log(), "An error was raised while processing an error: {}", what_of(e));
    }
  }
}

asio::awaitable<void> Application::process_update(Update u) {
  bool accepted = true;
  try {
    accepted = !filter_ || filter_(u);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(app_log(), "Update filter failed: {}", e.what());
    accepted = false;
  }
  if (!accepted) co_return;

  // With updates handled concurrently, a button pressed while the handler that showed it is still
  // running would find the dialog's old state. An update nothing takes now waits for the running
  // conversation handlers of its chat and sender, then is matched again; one that matches now
  // (a stop button) never waits.
  Selection sel = select_handler(u);
  while (!sel) {
    const auto chat = u.chat_id();
    const auto user = u.user_id();
    if (!chat || !user) co_return;
    if (!co_await wait_for_conversation({*chat, *user})) co_return;
    sel = select_handler(u);
  }

  std::exception_ptr err;
  {
    if (sel.conversation) ++(*busy_conversations_)[*sel.conversation].running;
    struct Done {
      std::weak_ptr<BusyConversations> busy;
      std::optional<ConversationKey> key;
      ~Done() {
        if (auto b = busy.lock(); b && key) conversation_handler_done(*b, *key);
      }
    } done{busy_conversations_, sel.conversation};
    Context ctx = make_context(u);
    ctx.args = sel.handler->args_of(u);
    try {
      HandlerResult r = co_await sel.handler->callback()(u, ctx);
      if (sel.on_result) sel.on_result(r);
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) {
    if (is_aborted(err) && co_await cancelled_now()) std::rethrow_exception(err);
    co_await dispatch_error(&u, err);
  }
}

Selection Application::select_handler(const Update& u) {
  for (const auto& h : handlers_)
    if (Selection sel = h->select(u, *this)) return sel;
  return {};
}

asio::awaitable<bool> Application::wait_for_conversation(const ConversationKey& key) {
  auto it = busy_conversations_->find(key);
  if (it == busy_conversations_->end() || it->second.running == 0) co_return false;
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                asio::steady_timer::time_point::max());
  it->second.waiters.push_back(t);
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (co_await cancelled_now()) {
    if (auto b = busy_conversations_->find(key); b != busy_conversations_->end()) std::erase(b->second.waiters, t);
    throw boost::system::system_error(asio::error::operation_aborted, "waiting for a conversation handler");
  }
  co_return true;
}

void Application::conversation_handler_done(BusyConversations& busy, const ConversationKey& key) {
  auto it = busy.find(key);
  if (it == busy.end()) return;
  if (--it->second.running > 0) return;
  // Woken in arrival order; each matches again against the state just set.
  auto waiters = std::move(it->second.waiters);
  busy.erase(it);
  for (auto& t : waiters) t->cancel();
}

asio::awaitable<void> Application::initialize() {
  if (initialized_) co_return;
  Json me = co_await bot_->get_me();
  if (me.is_object()) username_ = me.value("username", std::string{});
  initialized_ = true;
  if (post_init_) co_await post_init_(*this);
}

asio::awaitable<void> Application::start() {
  if (!initialized_) throw std::logic_error("This Application was not initialized via initialize()");
  running_ = true;
  co_return;
}

asio::awaitable<void> Application::start_polling(PollingOptions p) {
  if (polling()) throw std::logic_error("The polling is already running");
  if (!running_) throw std::logic_error("This Application is not running");
  if (p.drop_pending_updates) co_await bot_->delete_webhook(true);
  polling_task_ = spawn_task(ex_, polling_loop(std::move(p)), "telegram_polling");
}

asio::awaitable<void> Application::stop_polling() {
  if (!polling_task_.valid()) co_return;
  polling_task_.cancel();
  co_await polling_task_.wait();
  polling_task_ = TaskHandle{};
}

asio::awaitable<void> Application::stop() {
  co_await stop_polling();
  running_ = false;
  // A handler still running (a download retrying against an unreachable exchange) ends now.
  for (auto& [id, t] : in_flight_) t.cancel();
  while (!in_flight_.empty()) {
    auto it = in_flight_.begin();
    TaskHandle h = it->second;
    const auto id = it->first;
    co_await h.wait();
    in_flight_.erase(id);
  }
}

asio::awaitable<void> Application::shutdown() {
  if (running_) co_await stop();
  if (!initialized_) co_return;
  initialized_ = false;
  if (post_shutdown_) co_await post_shutdown_(*this);
  bot_->close();
}

asio::awaitable<void> Application::polling_loop(PollingOptions p) {
  std::optional<int64_t> offset;
  auto backoff = p.initial_backoff;
  for (;;) {
    Json updates;
    std::exception_ptr err;
    try {
      GetUpdatesParams gp;
      gp.offset = offset;
      gp.timeout = p.timeout_seconds;
      gp.allowed_updates = p.allowed_updates;
      updates = co_await bot_->get_updates(gp);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      if (co_await cancelled_now() || is_aborted(err)) std::rethrow_exception(err);
      std::chrono::milliseconds pause = backoff;
      try {
        std::rethrow_exception(err);
      } catch (const RetryAfter& e) {
        pause = std::chrono::seconds(std::max(1, e.retry_after().value_or(1)));
        QB_LOG_WARNING(app_log(), "Flood control while fetching updates, retrying in {} s", pause.count() / 1000);
      } catch (const NetworkError& e) {
        QB_LOG_WARNING(app_log(), "Network error while fetching updates: {}; retrying in {} ms", e.what(),
                       pause.count());
        backoff = std::min(backoff * 2, p.max_backoff);
      } catch (const std::exception& e) {
        QB_LOG_ERROR(app_log(), "Error while fetching updates: {}; retrying in {} ms", e.what(), pause.count());
        backoff = std::min(backoff * 2, p.max_backoff);
      }
      co_await clock_->sleep(pause);
      continue;
    }
    if (!updates.is_array()) {
      backoff = p.initial_backoff;
      continue;
    }
    bool malformed = false;
    for (auto& raw : updates) {
      Update u(std::move(raw));
      if (u.raw.is_object() && u.raw.contains("update_id")) {
        // An id that is no integer, or one the next offset cannot follow, is a malformed update.
        const auto id = u.update_id();
        if (!id || *id == std::numeric_limits<int64_t>::max()) {
          QB_LOG_WARNING(app_log(), "Malformed update skipped: update_id={}", u.raw["update_id"].dump().substr(0, 100));
          malformed = true;
          continue;
        }
        offset = std::max(offset.value_or(0), *id + 1);
      }
      if (!opts_.concurrent_updates) {
        co_await process_update(std::move(u));
        continue;
      }
      const uint64_t id = next_task_id_++;
      auto run = [](Application* self, uint64_t tid, Update up) -> asio::awaitable<void> {
        try {
          co_await self->process_update(std::move(up));
        } catch (...) {
        }
        self->in_flight_.erase(tid);
      };
      TaskHandle h = spawn_task(ex_, run(this, id, std::move(u)), "telegram_update");
      if (!h.done()) in_flight_[id] = h;
    }
    // The server sends a malformed update again until a later one passes it: back off meanwhile.
    if (malformed) {
      co_await clock_->sleep(backoff);
      backoff = std::min(backoff * 2, p.max_backoff);
    } else {
      backoff = p.initial_backoff;
    }
  }
}

}  // namespace qb::telegram
