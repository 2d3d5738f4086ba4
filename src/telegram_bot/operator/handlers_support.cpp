/*
 * Leads one user from building a diagnostics bundle to sending it, with the position in the flow
 * held in that user's dialog data instead of a conversation state. build_step stores the bundle,
 * the review and reason buttons lead to the comment step, and deliver uploads the bundle and
 * clears the stored entries. Buttons stay clickable in old messages, so the callbacks check the
 * stored entries before acting on them. Building, reading and uploading are handed to the worker
 * pool with copied inputs. Failures there become a chat reply, while cancellation is passed on.
 */
#include "telegram_bot/operator/handlers_support.hpp"

#include "config/config.hpp"
#include "diagnostics/diagnostics_bundle.hpp"
#include "diagnostics/support_delivery.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <chrono>
#include <ctime>

namespace qb {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> support_log() { return get_logger("telegram_bot.support"); }

// One instance for the whole process, created on first use. The flow reads it before handing work
// to the pool, so the workers see copies.
SupportTestHooks& support_hooks() {
  static SupportTestHooks h;
  return h;
}

// For a button press the "from" of the query is the person who pressed, whereas the message inside
// the query belongs to whoever posted the buttons. The result points into the update's JSON and
// must not outlive it.
const Json* sender_of(const Update& u) {
  if (const Json* m = u.message(); m && m->contains("from")) return &(*m)["from"];
  if (const Json* q = u.callback_query(); q && q->contains("from")) return &(*q)["from"];
  return nullptr;
}
// A press carries its chat inside the message that holds the button. A query without such a
// message gives null.
const Json* chat_of(const Update& u) {
  if (const Json* m = u.message(); m && m->contains("chat")) return &(*m)["chat"];
  if (const Json* q = u.callback_query(); q && q->contains("message") && (*q)["message"].contains("chat"))
    return &(*q)["message"]["chat"];
  return nullptr;
}

std::string first_build_text() {
  return _ui_text("Сначала собери пакет диагностики через /send_diagnostics.",
                  "Build a diagnostics bundle first with /send_diagnostics.");
}
std::string cancelled_text() { return _ui_text("Отправка в поддержку отменена.", "Support delivery cancelled."); }

// The pointer aims into user_data, so it dies when the entry is erased or replaced; copy what is
// needed before an await. Lookup goes through find because operator[] would insert the missing
// key.
Json* prepared(Context& ctx) {
  if (!ctx.user_data.is_object()) return nullptr;
  auto it = ctx.user_data.find(_PREPARED_SUPPORT_BUNDLE_KEY);
  return it != ctx.user_data.end() && it->is_object() ? &*it : nullptr;
}
// Both entries go together: a comment step left behind without its bundle would still capture the
// user's next text. The guard matters because erasing by key on a value that is not an object
// throws.
void forget_both(Context& ctx) {
  if (!ctx.user_data.is_object()) return;
  ctx.user_data.erase(_PREPARED_SUPPORT_BUNDLE_KEY);
  ctx.user_data.erase(_PREPARED_SUPPORT_COMMENT_KEY);
}

// "support_reason|Startup " yields "startup". Data without a bar yields an empty string, which the
// callbacks treat as an unknown action.
std::string action_of(const Update& u) {
  const std::string data = u.callback_data();
  const auto bar = data.find('|');
  return text::to_lower(text::trim(bar == std::string::npos ? std::string() : data.substr(bar + 1)));
}

// Replies need a chat; an update without one gets nothing.
asio::awaitable<void> say(Context& ctx, const Update& u, std::string text, std::optional<Json> keyboard = std::nullopt) {
  if (!u.chat_id()) co_return;
  telegram::SendMessageOptions o;
  if (keyboard) o.reply_markup = *keyboard;
  co_await ctx.reply_text(u, std::move(text), o);
}

// Acknowledging a press is a courtesy to the client, and Telegram rejects it for old queries. The
// failure is swallowed so the step behind the button still runs.
asio::awaitable<void> answer_quietly(Context& ctx, const Update& u) {
  try {
    co_await ctx.answer_callback_query(u);
  } catch (const std::exception&) {
  }
}

// gmtime_r fills a local struct instead of the shared buffer of gmtime. The offset can be a
// literal because the time is UTC; the result has 25 characters, so 40 bytes leave room for the
// terminator.
std::string utc_now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Builds the bundle, stores it, shows the file to the user and ends with the review keyboard,
// whose presses go to prepared_support_callback.
asio::awaitable<void> build_step(Update& u, Context& ctx) {
  if (!u.chat_id()) co_return;
  co_await say(ctx, u, _ui_text("Собираю пакет диагностики...", "Building diagnostics bundle..."));
  // C++ forbids co_await inside a catch block, so the exception is parked here and the reply is
  // sent after the try.
  std::exception_ptr err;
  try {
    diagnostics::SupportBundleOptions o;
    o.case_type = "telegram_diagnostics";
    o.source = "telegram_bot";
    // The same folder is the root and the sole search root, so a test that sets the hook keeps the
    // whole build inside its own folder.
    const fs::path root = support_hooks().bundle_root ? *support_hooks().bundle_root : get_writable_code_dir();
    o.root_dir = root;
    o.search_roots = {root};
    // Config and user context are collected here on the loop; the worker then gets them inside its
    // copy of the options.
    o.runtime_config = _build_support_runtime_config_snapshot();
    const Json user_context = _build_support_user_context(u);
    o.user_context = user_context;
    // Copying and zipping block: the worker pool does it while the loop serves other updates.
    auto build = [o] { return diagnostics::create_support_bundle(o); };
    const diagnostics::SupportBundle bundle = co_await run_blocking(std::move(build));

    // Stored only after the build has succeeded. It replaces an earlier bundle, and the erase
    // below drops a comment step that was waiting for that one.
    ctx.user_data[_PREPARED_SUPPORT_BUNDLE_KEY] =
        Json{{"bundle", bundle.to_json()}, {"user_context", user_context}, {"prepared_at", utc_now_iso()}};
    ctx.user_data.erase(_PREPARED_SUPPORT_COMMENT_KEY);

    const std::string id = bundle.report_id.empty() ? "-" : bundle.report_id;
    const std::string zip_name = fs::path(bundle.zip_path).filename().string();
    co_await say(ctx, u,
                 _ui_text("Пакет диагностики готов.\n- Report ID: ", "Diagnostics bundle is ready.\n- Report ID: ") + id +
                     _ui_text("\n- Файл: ", "\n- File: ") + zip_name);
    // With an error_code the check returns false for a missing or unreadable path instead of
    // throwing. The document is then left out, and the user still gets the review question.
    std::error_code ec;
    if (!bundle.zip_path.empty() && fs::is_regular_file(bundle.zip_path, ec)) {
      const fs::path zip = bundle.zip_path;
      // Loading the archive is disk work too, so it also goes to the pool; the path is captured by
      // value.
      auto read = [zip] { return telegram::InputFile::from_path(zip, "application/zip"); };
      telegram::InputFile file = co_await run_blocking(std::move(read));
      telegram::SendFileOptions fo;
      fo.caption = _ui_text("Пакет диагностики.", "Diagnostics bundle.");
      co_await ctx.bot.send_document(*u.chat_id(), std::move(file), fo);
    }
    co_await say(ctx, u,
                 _ui_text("Проверь файл. Если всё в порядке, нажми кнопку ниже, и я отправлю этот пакет в поддержку.",
                          "Review the file. If everything looks correct, use the button below and I will send this "
                          "bundle to support."),
                 support_review_keyboard(_ui_lang()));
  } catch (const boost::system::system_error& e) {
    // A cancelled operation is shutdown, not a failed build: it must pass through without an error
    // reply or cleared entries.
    if (e.code() == asio::error::operation_aborted) throw;
    err = std::current_exception();
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    QB_LOG_ERROR(support_log(), "support bundle build failed err={}", exception_text(err));
    // The failure may have come after the bundle was stored, for example while sending the
    // document. Clearing both entries makes the next /send_to_support build afresh.
    forget_both(ctx);
    co_await say(ctx, u,
                 _ui_text("Не удалось собрать пакет диагностики.\n- Причина: ",
                          "Failed to build diagnostics bundle.\n- Reason: ") +
                     exception_text(err));
  }
}

// Common end of the comment step: skipping arrives with an empty comment, a text message with the
// trimmed text. The strings are taken by value so the coroutine owns them across its awaits.
asio::awaitable<void> deliver(Update& u, Context& ctx, std::string case_type, std::string comment) {
  Json* p = prepared(ctx);
  if (!p) {
    co_await say(ctx, u, first_build_text());
    co_return;
  }
  // The bundle and the user context are copied out before the first await below, because p points
  // into user_data, which another update may change while this one is suspended.
  const diagnostics::SupportBundle bundle = diagnostics::SupportBundle::from_json(p->value("bundle", Json::object()));
  // Prefers the context saved when the bundle was built, and falls back to the current update when
  // the saved one is missing or not an object.
  Json user_context = p->contains("user_context") && (*p)["user_context"].is_object() ? (*p)["user_context"]
                                                                                      : _build_support_user_context(u);
  co_await say(ctx, u, _ui_text("Отправляю подготовленный пакет в поддержку...", "Sending the prepared bundle to support..."));
  // Same pattern as in build_step: the error is kept and answered outside the catch block.
  std::exception_ptr err;
  diagnostics::SupportDeliveryResult result;
  try {
    diagnostics::SupportSendOptions o;
    o.case_type = case_type;
    o.source = "telegram_bot";
    o.user_context = user_context;
    o.comment = comment;
    o.api_base = support_hooks().api_base;
    auto send = [bundle, o] { return diagnostics::send_support_bundle(bundle, o); };
    result = co_await run_blocking(std::move(send));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    err = std::current_exception();
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    QB_LOG_ERROR(support_log(), "support bundle delivery failed err={}", exception_text(err));
    co_await say(ctx, u,
                 _ui_text("Не удалось отправить пакет в поддержку.\n- Причина: ",
                          "Failed to send bundle to support.\n- Reason: ") +
                     exception_text(err));
    // Returns with both entries intact, so after a failed upload the user can press skip or send a
    // comment again without rebuilding.
    co_return;
  }
  const std::string id = bundle.report_id.empty() ? "-" : bundle.report_id;
  const std::string chat = result.target.chat_id.empty() ? "-" : result.target.chat_id;
  // Without a support chat the bundle went to the user's own log or control chat: say so.
  std::string text = result.target.support_chat
                         ? _ui_text("Пакет отправлен в поддержку.", "Support bundle sent.")
                         : _ui_text("Пакет отправлен в ваш собственный чат: чат поддержки не настроен.",
                                    "Bundle sent to your own chat: no support chat is configured.");
  text += "\n- Report ID: " + id + "\n- Chat: " + chat;
  // The topic line appears only when the target has a thread id.
  if (result.target.message_thread_id) text += "\n- Topic ID: " + std::to_string(*result.target.message_thread_id);
  // Cleared before the reply, so a reply that fails does not leave an already delivered bundle
  // waiting to be sent again.
  forget_both(ctx);
  co_await say(ctx, u, text);
}

}  // namespace

// Replaces the whole set of hooks, so passing a default-constructed value restores normal
// behaviour.
void set_support_hooks_for_tests(SupportTestHooks hooks) { support_hooks() = std::move(hooks); }

// Collects sender and chat fields for the support case. The full name stays JSON null, not an
// empty string, when neither name part is present.
Json _build_support_user_context(const Update& u) {
  const Json* from = sender_of(u);
  const Json* chat = chat_of(u);
  Json full = nullptr;
  std::string name;
  for (const char* k : {"first_name", "last_name"}) {
    const Json& v = cfg_member(from, k);
    // The space goes in only between two parts: "A" and "B" give "A B", while a last name alone
    // gives "B".
    if (v.is_string() && !v.get<std::string>().empty()) name += (name.empty() ? "" : " ") + v.get<std::string>();
  }
  if (!name.empty()) full = name;
  return Json{{"tg_user_id", cfg_member(from, "id")},   {"tg_username", cfg_member(from, "username")},
              {"tg_full_name", full},                    {"chat_id", cfg_member(chat, "id")},
              {"chat_type", cfg_member(chat, "type")}};
}

// Falls back step by step: the sanitized snapshot, then the loaded config if the snapshot throws
// or is not an object, then an empty object. A broken config therefore does not stop the bundle
// from being built.
Json _build_support_runtime_config_snapshot() {
  try {
    Json s = get_sanitized_config_snapshot();
    if (s.is_object()) return s;
  } catch (const std::exception& e) {
    QB_LOG_WARNING(support_log(), "support config snapshot build failed: {}", e.what());
  }
  try {
    // The bundle builder masks secret keys again.
    return CONFIG().is_object() ? CONFIG() : Json::object();
  } catch (...) {
    return Json::object();
  }
}

// The labels follow the language, but the data does not, so a button keeps working after a
// language change. "send" and "keep" are the words prepared_support_callback compares.
Json support_review_keyboard(const std::string& lang) {
  return telegram::inline_keyboard_markup(
      {{telegram::inline_keyboard_button(_ui_text("📨 Отправить в поддержку", "📨 Send to Support", lang),
                                         "support_prepared|send"),
        telegram::inline_keyboard_button(_ui_text("✅ Оставить у себя", "✅ Keep Only", lang), "support_prepared|keep")}});
}

// "startup", "backtest" and "other" are stored as the case type by support_reason_callback, so a
// new reason must be added in both places.
Json support_reason_keyboard(const std::string& lang) {
  return telegram::inline_keyboard_markup(
      {{telegram::inline_keyboard_button(_ui_text("🚀 Ошибка запуска", "🚀 Startup issue", lang), "support_reason|startup"),
        telegram::inline_keyboard_button(_ui_text("📉 Проблема БТ", "📉 Backtest issue", lang), "support_reason|backtest")},
       {telegram::inline_keyboard_button(_ui_text("📝 Другое", "📝 Other", lang), "support_reason|other")},
       {telegram::inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel", lang), "support_reason|cancel")}});
}

// Typing a message is the third way on from here; it arrives through support_comment_text_handler.
Json support_comment_keyboard(const std::string& lang) {
  return telegram::inline_keyboard_markup(
      {{telegram::inline_keyboard_button(_ui_text("⏭ Пропустить комментарий", "⏭ Skip Comment", lang),
                                         "support_comment|skip"),
        telegram::inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel", lang), "support_comment|cancel")}});
}

asio::awaitable<HandlerResult> send_diagnostics_cmd(Update& u, Context& ctx) {
  co_await build_step(u, ctx);
  co_return std::nullopt;
}

asio::awaitable<HandlerResult> status_send_diagnostics_callback(Update& u, Context& ctx) {
  co_await answer_quietly(ctx, u);
  co_await build_step(u, ctx);
  co_return std::nullopt;
}

// A stored bundle goes straight to the choice of reason. Without one this only builds; the user
// then continues from the review keyboard that build_step sends.
asio::awaitable<HandlerResult> send_to_support_cmd(Update& u, Context& ctx) {
  if (prepared(ctx)) {
    co_await say(ctx, u,
                 _ui_text("Пакет уже подготовлен. Выбери причину обращения.",
                          "A bundle is already prepared. Choose the support reason."),
                 support_reason_keyboard(_ui_lang()));
  } else {
    co_await build_step(u, ctx);
  }
  co_return std::nullopt;
}

asio::awaitable<HandlerResult> status_send_support_callback(Update& u, Context& ctx) {
  co_await answer_quietly(ctx, u);
  co_return co_await send_to_support_cmd(u, ctx);
}

asio::awaitable<HandlerResult> prepared_support_callback(Update& u, Context& ctx) {
  co_await answer_quietly(ctx, u);
  const std::string action = action_of(u);
  // The button may belong to a message whose bundle has since been sent or dropped.
  if (!prepared(ctx)) {
    co_await say(ctx, u, first_build_text());
    co_return std::nullopt;
  }
  if (action == "keep") {
    // Forgets the dialog entries only; the archive on disk is not touched here.
    forget_both(ctx);
    co_await say(ctx, u,
                 _ui_text("Пакет оставлен только у тебя. Отправка в поддержку отменена.",
                          "The bundle was kept locally only. Support delivery was cancelled."));
  } else if (action == "send") {
    co_await say(ctx, u,
                 _ui_text("Выбери причину обращения, чтобы я отправил уже подготовленный пакет в нужную тему поддержки.",
                          "Choose the reason so I can send the prepared bundle to the correct support topic."),
                 support_reason_keyboard(_ui_lang()));
  } else {
    co_await say(ctx, u, _ui_text("Неизвестное действие поддержки.", "Unknown support action."));
  }
  co_return std::nullopt;
}

// Cancel is tested first, so it works even without a bundle, and it leaves a prepared bundle in
// place for a later attempt. An unknown reason is rejected before anything is stored.
asio::awaitable<HandlerResult> support_reason_callback(Update& u, Context& ctx) {
  co_await answer_quietly(ctx, u);
  const std::string reason = action_of(u);
  if (reason == "cancel") {
    co_await say(ctx, u, cancelled_text());
  } else if (reason != "startup" && reason != "backtest" && reason != "other") {
    co_await say(ctx, u, _ui_text("Неизвестная причина отправки.", "Unknown support reason."));
  } else if (!prepared(ctx)) {
    co_await say(ctx, u, first_build_text());
  } else {
    // Writing this entry opens the comment step: from now on the user's next plain text is taken
    // as the comment. Choosing another reason overwrites it.
    ctx.user_data[_PREPARED_SUPPORT_COMMENT_KEY] = Json{{"case_type", reason}};
    co_await say(ctx, u,
                 _ui_text("Можешь добавить одним сообщением короткий комментарий к заявке или нажать «Пропустить "
                          "комментарий».",
                          "You can send one short comment for the case or press “Skip Comment”."),
                 support_comment_keyboard(_ui_lang()));
  }
  co_return std::nullopt;
}

// contains must come before the index, because operator[] on a const object requires the key to
// exist.
bool has_pending_support_comment(const Context& ctx) {
  return ctx.user_data.is_object() && ctx.user_data.contains(_PREPARED_SUPPORT_COMMENT_KEY) &&
         ctx.user_data[_PREPARED_SUPPORT_COMMENT_KEY].is_object();
}

namespace {
// Call only after has_pending_support_comment has returned true, since the index relies on the
// key. A missing, non-string or blank case type becomes "other".
std::string pending_case_type(const Context& ctx) {
  const Json& p = ctx.user_data[_PREPARED_SUPPORT_COMMENT_KEY];
  const Json& c = p.contains("case_type") ? p["case_type"] : empty_object();
  const std::string v = c.is_string() ? text::trim(c.get<std::string>()) : std::string();
  return v.empty() ? std::string("other") : v;
}
}  // namespace

asio::awaitable<HandlerResult> support_comment_callback(Update& u, Context& ctx) {
  co_await answer_quietly(ctx, u);
  const std::string action = action_of(u);
  if (!has_pending_support_comment(ctx)) {
    co_await say(ctx, u,
                 _ui_text("Нет подготовленной отправки. Сначала собери пакет диагностики.",
                          "There is no prepared support delivery. Build a diagnostics bundle first."));
  } else if (action == "cancel") {
    // Drops the comment step but keeps the bundle, so the user can choose a reason again without a
    // rebuild.
    ctx.user_data.erase(_PREPARED_SUPPORT_COMMENT_KEY);
    co_await say(ctx, u, cancelled_text());
  } else if (action == "skip") {
    // An empty comment marks the skipped step; the entry is cleared by deliver once the upload
    // succeeds.
    co_await deliver(u, ctx, pending_case_type(ctx), {});
  } else {
    co_await say(ctx, u, _ui_text("Неизвестное действие комментария.", "Unknown comment action."));
  }
  co_return std::nullopt;
}

asio::awaitable<HandlerResult> support_comment_message(Update& u, Context& ctx) {
  // Checked again because the handler can be called without going through the selection below.
  if (!has_pending_support_comment(ctx)) co_return std::nullopt;
  const std::string comment = text::trim(u.text());
  // A text of blanks leaves the step open and repeats the keyboard, so the next message gets
  // another chance.
  if (comment.empty()) {
    co_await say(ctx, u,
                 _ui_text("Комментарий пустой. Отправь текстом комментарий или нажми «Пропустить комментарий».",
                          "The comment is empty. Send a text comment or press “Skip Comment”."),
                 support_comment_keyboard(_ui_lang()));
    co_return std::nullopt;
  }
  co_await deliver(u, ctx, pending_case_type(ctx), comment);
  co_return std::nullopt;
}

namespace {
// The decision is made in select, before the update is claimed: a handler that merely returned
// early would already have taken the text away from the handlers after it.
class SupportCommentTextHandler : public telegram::TextMessageHandler {
 public:
  SupportCommentTextHandler() : TextMessageHandler(support_comment_message) {}
  telegram::Selection select(const Update& u, telegram::Application& app) override {
    const auto user = u.user_id();
    // The cheap tests come first, so user data is looked up only for an update that has a sender
    // and passes the base check.
    if (!user || !check(u, app)) return {};
    const Json& data = app.user_data(*user);
    // The same condition as has_pending_support_comment, written out because no Context exists yet
    // at selection time. The two must be changed together.
    if (!data.is_object() || !data.contains(_PREPARED_SUPPORT_COMMENT_KEY) || !data[_PREPARED_SUPPORT_COMMENT_KEY].is_object())
      return {};
    return TextMessageHandler::select(u, app);
  }
};
}  // namespace

telegram::HandlerPtr support_comment_text_handler() { return std::make_shared<SupportCommentTextHandler>(); }

}  // namespace qb
