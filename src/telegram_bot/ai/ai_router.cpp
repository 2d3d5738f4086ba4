#include "telegram_bot/ai/ai_router.hpp"

#include "ai/gpt_guard.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_menu.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> router_log() { return get_logger("telegram_bot.ai"); }

bool router_flag_set(const Json& ud, const char* key) {
  if (!ud.is_object()) return false;
  auto it = ud.find(key);
  return it != ud.end() && py_truthy(*it);
}

asio::awaitable<void> router_reply_html(Context& ctx, const Update& u, std::string text) {
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  co_await ctx.reply_text(u, std::move(text), o);
}

// The installed busy mark (unset: the dialogs' own).
asio::awaitable<bool> router_try_acquire_busy(Context& ctx, const Update& u, const std::string& label) {
  AIDialogHandlers& h = ai_dialog_handlers();
  if (h.try_acquire_busy) co_return co_await h.try_acquire_busy(ctx, u, label);
  co_return co_await _ai_try_acquire_busy(ctx, u, label);
}

void router_release_busy(Context& ctx, const std::string& label) {
  AIDialogHandlers& h = ai_dialog_handlers();
  if (h.release_busy) return h.release_busy(ctx, label);
  _ai_release_busy(ctx, label);
}

// Releases the busy mark on every way out of the scope that took it.
class BusyScope {
 public:
  BusyScope(Context& ctx, std::string label) : ctx_(ctx), label_(std::move(label)) {}
  ~BusyScope() {
    try {
      router_release_busy(ctx_, label_);
    } catch (...) {
    }
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Context& ctx_;
  std::string label_;
};

std::string days_error_text(bool stats) {
  return std::string("Нужно отправить <b>целое число дней</b> от 1 до 90.\n") +
         (stats ? "Например: <b>30</b>" : "Например: <b>7</b>");
}

std::string chat_or_user(const Update& u) {
  if (auto c = u.chat_id()) return std::to_string(*c);
  if (auto uid = u.user_id()) return std::to_string(*uid);
  return "unknown";
}

asio::awaitable<void> run_free_question(Update& u, Context& ctx, const std::string& question) {
  const std::string lang = _ui_lang();
  GPTGuard* guard = GPT_GUARD();
  if (!guard) {
    co_await ctx.reply_text(u, "AI-модуль недоступен на сервере (GPTGuard не инициализирован).");
    co_return;
  }
  if (question.empty()) {
    co_await ctx.reply_text(u, "Вопрос пустой. Попробуй ещё раз через /ai.");
    co_return;
  }
  AIDialogHandlers& h = ai_dialog_handlers();
  if (!h.free_question_meta || !h.free_question_local_report) {
    co_await ai_section_unavailable(u, ctx, false);
    co_return;
  }
  const std::string label = "generic:" + chat_or_user(u);
  if (!co_await router_try_acquire_busy(ctx, u, label)) co_return;
  BusyScope busy(ctx, label);

  co_await ctx.reply_text(u, "🤖 Думаю над ответом...");
  Json meta = co_await h.free_question_meta(u, ctx);
  const auto user = u.user_id();
  const std::string user_id = user ? std::to_string(*user) : std::string("unknown");

  std::optional<DialogAnswer> result;
  try {
    result = co_await guard->dialog_ask(user_id, question, "generic", std::move(meta), false);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(router_log(), "[AI] Ошибка dialog_ask (generic): {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(router_log(), "[AI] Ошибка dialog_ask (generic): {}", e.what());
  }
  if (!result) {
    co_await ctx.reply_text(u, lang == "en" ? "An error occurred while contacting AI. Try again later."
                                            : "Произошла ошибка при обращении к AI. Попробуй позже.");
    co_return;
  }

  const std::string reply =
      ai_free_question_reply(*result, [&] { return h.free_question_local_report(ctx, question); }, lang);

  const auto chat = u.chat_id();
  bool sent = false;
  if (chat && h.send_long_report) {
    const std::string run_id =
        "ai_free_" + std::to_string(*chat) + "_" + std::to_string(ctx.application.clock().now_ms() / 1000);
    try {
      co_await h.send_long_report(ctx, *chat, reply, run_id);
      sent = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      QB_LOG_WARNING(router_log(), "[AI] Не удалось отправить ответ AI длинным сообщением: {}", e.what());
    } catch (const std::exception& e) {
      QB_LOG_WARNING(router_log(), "[AI] Не удалось отправить ответ AI длинным сообщением: {}", e.what());
    }
  }
  if (!sent) co_await router_reply_html(ctx, u, ai_html_line_breaks(reply));
}

class AITextRouterHandler : public telegram::TextMessageHandler {
 public:
  AITextRouterHandler() : TextMessageHandler(ai_free_question_handler) {}
  telegram::Selection select(const Update& u, telegram::Application& app) override {
    const auto user = u.user_id();
    if (!user || !check(u, app)) return {};
    const Json& ud = app.user_data(*user);
    for (const char* k : {AI_STATS_WAITING_DAYS, AI_BT_WAITING_DAYS, AI_SYMBOL_WAITING_MANUAL, AI_WAITING_QUESTION})
      if (router_flag_set(ud, k)) return TextMessageHandler::select(u, app);
    return {};
  }
};

}  // namespace

std::string ai_free_question_reply(const DialogAnswer& result, const std::function<std::string()>& local_report,
                                   const std::string& lang) {
  const bool ok = result.ok;
  std::string answer =
      _sanitize_ai_recommendation_precision(_extract_ai_human_answer_text(_bound_ai_answer_text(result.answer)), "generic");
  if (ok && _should_use_local_generic_fallback(answer)) {
    const std::string reason =
        lang == "en" ? "AI returned a too-short or incomplete answer. Below is an expanded local analysis based on bot data."
                     : "AI вернул слишком краткий или неполный ответ. Ниже расширенный локальный разбор по данным бота.";
    answer = _merge_ai_answer_with_local_fallback(answer, local_report ? local_report() : std::string(), reason);
  }
  const std::string empty_text = lang == "en" ? "AI could not formulate an answer." : "AI не смог сформулировать ответ.";
  std::string body;
  if (!ok) body = text::trim(answer).empty() ? empty_text : text::html_escape(answer, false);
  else if (text::trim(answer).empty()) body = empty_text;
  else body = _beautify_ai_markdown(answer);
  return std::string(lang == "en" ? "<b>🤖 AI Answer</b>" : "<b>🤖 Ответ АИ</b>") + "\n\n" + body + "\n\n" +
         _build_ai_response_footer_html(&result);
}

std::optional<int> parse_ai_days(std::string_view raw) {
  const std::string s = text::trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  long long value = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isdigit(c)) return std::nullopt;
    if (value <= 1000) value = value * 10 + (c - '0');  // anything past 90 reads as 90
  }
  if (negative || value <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(value, 90));
}

std::string ai_symbol_form(const Json& value) {
  AIDialogHandlers& h = ai_dialog_handlers();
  if (h.normalize_symbol) return h.normalize_symbol(value);
  return _normalize_ai_symbol_input(value);
}

asio::awaitable<HandlerResult> ai_free_question_handler(Update& u, Context& ctx) {
  if (!u.message() || !u.user_id()) co_return std::nullopt;
  const Json* msg = u.message();
  if (!msg->contains("text") || !(*msg)["text"].is_string()) co_return std::nullopt;
  const std::string t = text::trim(u.text());
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  AIDialogHandlers& h = ai_dialog_handlers();

  if (router_flag_set(ctx.user_data, AI_STATS_WAITING_DAYS)) {
    ctx.user_data.erase(AI_STATS_WAITING_DAYS);
    const auto days = parse_ai_days(t);
    if (!days) {
      ctx.user_data[AI_STATS_WAITING_DAYS] = true;
      co_await router_reply_html(ctx, u, days_error_text(true));
      co_return std::nullopt;
    }
    if (h.analyze_trade_statistics) co_await h.analyze_trade_statistics(u, ctx, *days);
    else co_await ai_section_unavailable(u, ctx, false);
  } else if (router_flag_set(ctx.user_data, AI_BT_WAITING_DAYS)) {
    ctx.user_data.erase(AI_BT_WAITING_DAYS);
    const auto days = parse_ai_days(t);
    if (!days) {
      ctx.user_data[AI_BT_WAITING_DAYS] = true;
      co_await router_reply_html(ctx, u, days_error_text(false));
      co_return std::nullopt;
    }
    const std::string label = "bt:" + chat_or_user(u) + ":" + std::to_string(*days);
    if (!co_await router_try_acquire_busy(ctx, u, label)) co_return std::nullopt;
    BusyScope busy(ctx, label);
    if (h.analyze_bt_history) co_await h.analyze_bt_history(u, ctx, *days);
    else co_await ai_section_unavailable(u, ctx, false);
  } else if (router_flag_set(ctx.user_data, AI_SYMBOL_WAITING_MANUAL)) {
    ctx.user_data.erase(AI_SYMBOL_WAITING_MANUAL);
    const std::string symbol = ai_symbol_form(Json(t));
    if (symbol.empty()) {
      ctx.user_data[AI_SYMBOL_WAITING_MANUAL] = true;
      co_await router_reply_html(ctx, u, "Нужно отправить символ монеты в формате <b>BTCUSDT</b> или просто <b>BTC</b>.");
      co_return std::nullopt;
    }
    if (h.analyze_symbol) co_await h.analyze_symbol(u, ctx, symbol);
    else co_await ai_section_unavailable(u, ctx, false);
  } else if (router_flag_set(ctx.user_data, AI_WAITING_QUESTION)) {
    ctx.user_data.erase(AI_WAITING_QUESTION);
    co_await run_free_question(u, ctx, t);
  }
  co_return std::nullopt;
}

telegram::HandlerPtr ai_text_router_handler() { return std::make_shared<AITextRouterHandler>(); }

}  // namespace qb
