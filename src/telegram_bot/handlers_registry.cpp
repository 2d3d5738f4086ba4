#include "telegram_bot/handlers_registry.hpp"

#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/app_version.hpp"
#include "runtime/i18n.hpp"
#include "telegram_bot/ai/ai_apply.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"
#include "telegram_bot/ai/ai_menu.hpp"
#include "telegram_bot/ai/ai_router.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"
#include "telegram_bot/backtest/optimize_dialog.hpp"
#include "telegram_bot/operator/handlers_edit.hpp"
#include "telegram_bot/operator/handlers_params.hpp"
#include "telegram_bot/operator/handlers_reload.hpp"
#include "telegram_bot/operator/handlers_search.hpp"
#include "telegram_bot/operator/handlers_start.hpp"
#include "telegram_bot/operator/handlers_start_trade.hpp"
#include "telegram_bot/operator/handlers_statistics.hpp"
#include "telegram_bot/operator/handlers_status.hpp"
#include "telegram_bot/operator/handlers_stop.hpp"
#include "telegram_bot/operator/handlers_support.hpp"
#include "telegram_bot/operator/handlers_train.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <cmath>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> hlog() { return get_logger("telegram_bot.handlers"); }

using text::trim;
std::string error_text(const std::exception_ptr& e) { return exception_text(e); }

}  // namespace

std::optional<int64_t> configured_main_chat_id(const Json* cfg) {
  const Json& root = cfg ? *cfg : CONFIG();
  const Json* v = cfg_find(root, "env.telegram.chat_ids.main");
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v->is_string()) {
    const std::string s = trim(v->get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size() || s.size() > 20) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    try {
      return static_cast<int64_t>(std::stoll(s));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_update_from_main_chat(const Update& u, const Json* cfg) {
  const auto main_chat = configured_main_chat_id(cfg);
  if (!main_chat) return false;
  const auto chat = u.chat_id();
  return chat && *chat == *main_chat;
}

std::string _ui_lang(const Json* cfg) { return get_ui_language(cfg ? cfg : &CONFIG()); }

std::string _ui_text(std::string_view ru, std::string_view en, std::optional<std::string> lang) {
  const std::string l = lang ? *lang : _ui_lang();
  return std::string(l == "en" ? en : ru);
}

std::string _append_bot_version_footer(std::string_view text, std::optional<std::string> lang) {
  const std::string footer = get_bot_version_footer(lang ? *lang : _ui_lang());
  std::string body(text);
  const auto e = body.find_last_not_of(" \t\r\n\f\v");
  body = e == std::string::npos ? std::string{} : body.substr(0, e + 1);
  if (body.empty()) return footer;
  return body + "\n\n" + footer;
}

std::shared_ptr<RuntimeStore> get_app(Context& ctx) {
  if (auto s = find_app_store(ctx.bot_data)) return s;
  return std::make_shared<RuntimeStore>();
}

std::optional<std::string> validated_symbol(std::string_view raw) {
  std::string s = trim(raw);
  if (s.size() < 2 || s.size() > 30) return std::nullopt;
  for (auto& c : s) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (std::isalpha(uc)) c = static_cast<char>(std::toupper(uc));
    else if (!std::isdigit(uc)) return std::nullopt;
  }
  return s;
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (!(std::isalnum(uc) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

asio::awaitable<HandlerResult> universal_cancel_conversation(Update& u, Context& ctx) {
  const std::string text = _ui_text("Текущая операция отменена.", "The current operation was cancelled.");
  const auto user = u.user_id();
  QB_LOG_INFO(hlog(), "Пользователь {} отменил операцию.", user ? std::to_string(*user) : std::string("Unknown"));

  // The command ends every active dialog of this chat and sender; a button ends its own (END).
  const auto chat = u.chat_id();
  if (chat && user && !u.callback_query()) ctx.application.end_conversations(*chat, *user);
  ctx.user_data = Json::object();

  std::exception_ptr failure;
  try {
    if (u.callback_query()) {
      co_await ctx.edit_message_text(u, text);
    } else {
      telegram::SendMessageOptions o;
      o.reply_markup = telegram::reply_keyboard_remove();
      co_await ctx.reply_text(u, text, o);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QB_LOG_WARNING(hlog(), "Ошибка при отмене: {}", error_text(failure));
    if (chat) {
      telegram::SendMessageOptions o;
      o.reply_markup = telegram::reply_keyboard_remove();
      co_await ctx.bot.send_message(*chat, text, o);
    }
  }

  co_return telegram::END;
}

asio::awaitable<void> error_handler(const Update* u, Context& ctx) {
  QB_LOG_ERROR(hlog(), "Exception while handling an update: update={} error={}",
               u ? u->to_string() : std::string("None"), error_text(ctx.error));
  co_return;
}

void register_handlers(telegram::Application& app) {
  using namespace telegram;
  // Only the configured main chat is served; read at each update so a reload applies at once.
  app.set_update_filter([](const Update& u) { return is_update_from_main_chat(u); });

  // Registration order decides which handler takes an update.
  app.add_error_handler(error_handler);                                // 1
  app.add_handler(command_handler("start", start_cmd));                // 2
  app.add_handler(command_handler("help", help_cmd));                  // 3
  app.add_handler(command_handler("status", status_cmd));              // 4
  app.add_handler(command_handler("send_diagnostics", send_diagnostics_cmd));  // 5
  app.add_handler(command_handler("send_to_support", send_to_support_cmd));    // 6
  app.add_handler(command_handler("reload_config", reload_config_cmd));  // 7
  app.add_handler(command_handler("cancel", universal_cancel_conversation));  // 8
  app.add_handler(callback_exact("status_send_diag", status_send_diagnostics_callback));   // 9
  app.add_handler(callback_exact("status_send_support", status_send_support_callback));  // 10
  app.add_handler(callback_prefix("support_prepared|", prepared_support_callback));      // 11
  app.add_handler(callback_prefix("support_reason|", support_reason_callback));          // 12
  app.add_handler(callback_prefix("support_comment|", support_comment_callback));        // 13
  app.add_handler(command_handler("ai", ai_cmd));                       // 14
  app.add_handler(build_statistics_conversation());                     // 15
  app.add_handler(callback_exact("perf_details", perf_details_callback));  // 16
  app.add_handler(build_start_and_add_conversation());                   // 17
  app.add_handler(build_optimize_conversation());                       // 18
  app.add_handler(build_search_conversation());                         // 19
  app.add_handler(build_edit_symbols_conversation());                   // 20
  app.add_handler(build_interactive_stop_conversation());                // 21
  app.add_handler(build_params_conversation());                         // 22
  app.add_handler(build_backtest_conversation());                       // 23
  register_backtest_run_handlers(app, 24);                              // 24
  register_backtest_run_handlers(app, 25);                              // 25
  app.add_handler(build_train_model_conversation());                    // 26
  app.add_handler(callback_exact("ai_bt_apply", ai_bt_apply_callback));  // 27
  app.add_handler(callback_prefix("ai_", ai_menu_callback));           // 28
  // 29 text router: a pending support comment takes the text; any other goes on to the AI text router.
  app.add_handler(support_comment_text_handler());
  app.add_handler(ai_text_router_handler());
  install_ai_dialog_handlers();

  QB_LOG_INFO(hlog(), "Обработчики команд и диалогов Telegram зарегистрированы.");
}

}  // namespace qb
