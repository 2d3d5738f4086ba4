#include "bot/start_message.hpp"

#include "backtest/bt_config_detail.hpp"
#include "bot/runtime_text.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "bot/bot_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <cstdlib>
#include <exception>

namespace qb {

using bot_detail::log;
using bot_detail::secs;

namespace {

std::string word(const Json& v) {
  if (v.is_string()) return text::to_lower(text::trim(v.get<std::string>()));
  if (v.is_null()) return {};
  return text::to_lower(text::trim(v.dump()));
}

const Json& at(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}


std::string provider_text(const Json& snap, const char* name, bool en) {
  const std::string st = word(at(at(snap, "provider_status"), name));
  std::string out;
  if (st == "ok" || st == "success" || st == "ready" || st == "available" || st == "healthy") out = en ? "ok" : "ок";
  else if (st == "error" || st == "failed" || st == "fail") out = en ? "error" : "ошибка";
  else if (st == "temporary_unavailable" || st == "service_unavailable" || st == "upstream_error")
    out = en ? "temporarily unavailable" : "временно недоступен";
  else if (st == "timeout") out = en ? "timeout" : "таймаут";
  else if (st == "unreachable") out = en ? "unreachable" : "нет связи";
  else if (st == "disabled") out = en ? "disabled" : "выключен";
  else if (st == "skipped") out = en ? "skipped" : "пропущен";
  else if (st.empty() || st == "unknown") out = en ? "no data" : "нет данных";
  else out = st;
  const Json& model = at(at(snap, "provider_models"), name);
  if (model.is_string()) {
    const std::string m = text::trim(model.get<std::string>());
    if (!m.empty()) out += " (" + m + ")";
  }
  return out;
}

}  // namespace

std::vector<std::string> _build_startup_preflight_lines(const Json* preflight, std::optional<std::string> lang) {
  const std::string l = lang ? (*lang == "en" ? "en" : "ru") : _runtime_ui_lang();
  const bool en = l == "en";
  const Json empty = Json::object();
  const bool ran = preflight && preflight->is_object() && !preflight->empty();
  const Json& snap = ran ? *preflight : empty;

  std::string result = word(at(snap, "result"));
  if (result.empty()) result = "unknown";
  const Json& health = at(snap, "context_health");
  const bool cq_ok = py_truthy(at(health, "cryptoquant_ok"));
  const bool news_ok = py_truthy(at(health, "news_ok"));

  std::string status;
  if (!ran) status = en ? "not run" : "не выполнена";
  else if (at(snap, "ok").is_boolean() && at(snap, "ok").get<bool>()) status = en ? "OK" : "ОК";
  else if (result == "timeout") status = en ? "timeout" : "таймаут";
  else if (result == "unreachable") status = en ? "unreachable" : "нет связи";
  else if (result == "token_missing") status = en ? "not configured" : "не настроена";  // no AI_SERVICE_TOKEN
  else {
    const Json& ps = at(snap, "provider_status");
    const bool any_ok = word(at(ps, "openai")) == "ok" || word(at(ps, "gemini")) == "ok";
    status = (any_ok || cq_ok || news_ok) ? (en ? "partial" : "частично") : (en ? "error" : "ошибка");
  }

  std::string source = "-";
  if (ran) {
    const Json& s = at(snap, "source");
    if (s.is_string() && !text::trim(s.get<std::string>()).empty()) source = text::trim(s.get<std::string>());
  }

  std::string risk = word(at(snap, "news_risk"));
  std::string risk_text;
  if (risk == "low") risk_text = en ? "low" : "низкий";
  else if (risk == "medium" || risk == "moderate") risk_text = en ? "medium" : "средний";
  else if (risk == "high") risk_text = en ? "high" : "высокий";
  else if (risk == "critical") risk_text = en ? "critical" : "критический";
  else if (news_ok) risk_text = en ? "low (default)" : "низкий (по умолчанию)";
  else risk_text = en ? "no data" : "нет данных";

  const char* ok_word = en ? "ok" : "ок";
  const char* none_word = en ? "no data" : "нет данных";
  const bool block = py_truthy(at(snap, "should_block_new_trades"));

  std::vector<std::string> lines;
  lines.push_back(en ? "<b>🔎 Pre-start check</b>" : "<b>🔎 Предстартовая проверка</b>");
  lines.push_back((en ? "• Check status: " : "• Статус проверки: ") + status);
  lines.push_back((en ? "• Source: " : "• Источник: ") + source);
  lines.push_back((en ? "1) AI assistant OpenAI: " : "1) AI-ассистент OpenAI: ") + provider_text(snap, "openai", en));
  lines.push_back((en ? "2) AI assistant Gemini: " : "2) AI-ассистент Gemini: ") + provider_text(snap, "gemini", en));
  lines.push_back(std::string("• CryptoQuant context: ") + (cq_ok ? ok_word : none_word));
  lines.push_back(std::string("• News context: ") + (news_ok ? ok_word : none_word));
  lines.push_back((en ? "• News risk: " : "• Риск новостей: ") + risk_text);
  if (block)
    lines.push_back(en ? "• New entries by news filter: restricted (high/critical news risk)"
                       : "• Новые входы по новостному фильтру: ограничены (высокий/критический риск новостей)");
  else
    lines.push_back(en ? "• New entries by news filter: allowed" : "• Новые входы по новостному фильтру: разрешены");
  return lines;
}

std::string build_startup_message_text(const std::string& lang, const Json* preflight,
                                       const std::vector<std::string>& command_lines,
                                       const std::vector<std::string>& configured_symbols) {
  const bool en = lang == "en";
  std::vector<std::string> lines;
  lines.push_back(en ? "<b>🚀 First launch completed</b>" : "<b>🚀 Первый запуск выполнен</b>");
  lines.emplace_back();
  lines.push_back(en ? "Auto-trading status: <b>DISABLED</b>" : "Состояние автоторговли: <b>ВЫКЛЮЧЕНО</b>");
  lines.emplace_back();
  for (auto& l : _build_startup_preflight_lines(preflight, lang)) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(en ? "<b>Commands:</b>" : "<b>Команды:</b>");
  for (const auto& l : command_lines) lines.push_back(l);
  if (!configured_symbols.empty()) {
    std::string preview;
    for (std::size_t i = 0; i < configured_symbols.size() && i < 10; ++i) {
      if (i) preview += ", ";
      preview += configured_symbols[i];
    }
    lines.emplace_back();
    lines.push_back((en ? "<b>Symbols in config:</b> " : "<b>Монеты в конфиге:</b> ") +
                    std::to_string(configured_symbols.size()));
    lines.push_back((en ? "Example: " : "Пример: ") + preview);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string startup_fallback_text(const std::string& lang) {
  if (lang == "en") return "Bot started.\nAuto-trading status: DISABLED.\n\nUse /start_trade to begin and /status to check runtime.";
  return "Бот запущен.\nСостояние автоторговли: ВЫКЛЮЧЕНО.\n\nЧтобы запустить — /start_trade, статус — /status.";
}

std::optional<int64_t> resolve_startup_chat_id() {
  std::optional<std::string> raw;
  try {
    const Json* v = cfg_find(get_env_secrets(), "telegram.chat_ids.main");
    if (v && !v->is_null()) {
      auto t = json_to_string(*v);
      if (t && !text::trim(*t).empty()) raw = *t;
    }
  } catch (...) {
  }
  if (!raw) {
    if (const char* e = std::getenv("TELEGRAM_CHAT_ID"); e && *e) raw = e;
  }
  if (!raw) return std::nullopt;
  const std::string t = text::trim(*raw);
  auto id = checked_int64_json(Json(t), true);
  if (!id || t.empty() || t.find_first_not_of("+-0123456789") != std::string::npos) {
    QB_LOG_ERROR(log(), "[TG_STARTUP] Invalid TELEGRAM_CHAT_ID: {}", text::py_repr(*raw));
    return std::nullopt;
  }
  return static_cast<int64_t>(*id);
}

asio::awaitable<void> send_startup_message(telegram::Bot& bot, const Json* preflight,
                                           const CommandLinesFn& command_lines) {
  try {
    const auto chat = resolve_startup_chat_id();
    if (!chat) {
      QB_LOG_WARNING(log(),
                     "[TG_STARTUP] main chat id не задан (env.telegram.chat_ids.main / TELEGRAM_CHAT_ID) — "
                     "стартовое сообщение не отправлено.");
      co_return;
    }
    const std::string lang = _runtime_ui_lang();
    std::string msg;
    try {
      msg = build_startup_message_text(lang, preflight, command_lines ? command_lines(lang) : std::vector<std::string>{},
                                       SELECTED_SYMBOLS());
    } catch (const std::exception&) {
      QB_LOG_ERROR(log(), "[TG_STARTUP] Ошибка подготовки текста старта, отправляю простой текст.");
      msg = startup_fallback_text(lang);
    }
    bool sent = false;
    try {
      telegram::SendMessageOptions o;
      o.parse_mode = "HTML";
      co_await bot.send_message(*chat, msg, o);
      sent = true;
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      QB_LOG_ERROR(log(), "[TG_STARTUP] Не удалось отправить стартовое сообщение в Telegram.\n{}", e.what());
    }
    if (sent) QB_LOG_INFO(log(), "[TG_STARTUP] Стартовое сообщение отправлено в chat_id={}", *chat);
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_ERROR(log(), "[TG_STARTUP] Критическая ошибка блока стартового сообщения.\n{}", e.what());
  }
}

}  // namespace qb
