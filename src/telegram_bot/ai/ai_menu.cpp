#include "telegram_bot/ai/ai_menu.hpp"

#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_router.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <array>
#include <vector>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> menu_log() { return get_logger("telegram_bot.ai"); }

std::string menu_pick(const std::string& lang, std::string_view ru, std::string_view en) {
  return std::string(lang == "en" ? en : ru);
}

std::string lines_of(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += "\n";
    out += l;
    first = false;
  }
  return out;
}

// The guard's status, HTML-escaped; the failure text in its place when it fails.
std::string menu_status_text(const GPTGuard& guard, const std::string& lang) {
  try {
    return text::html_escape(guard.get_status_summary(), false);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(menu_log(), "[AI] Ошибка get_status_summary: {}", e.what());
    return menu_pick(lang, "❗ Не удалось получить статус AI-модуля.", "❗ Failed to get AI module status.");
  }
}

std::string not_initialised_text(const std::string& lang) {
  return lang == "en" ? lines_of({"The AI module is not initialized yet or failed to start.", "",
                                  "Check the <code>ai_assistant</code> section in config.yaml and the bot logs."})
                      : lines_of({"AI-модуль ещё не инициализирован или произошла ошибка запуска.", "",
                                  "Проверь секцию <code>ai_assistant</code> в config.yaml и логи бота."});
}

std::string disabled_menu_text(const std::string& lang) {
  return lang == "en" ? lines_of({"The AI module is currently disabled (<code>ai_assistant.enabled = false</code>).", "",
                                  "Enable it in config.yaml and restart the bot."})
                      : lines_of({"AI-модуль сейчас отключён (<code>ai_assistant.enabled = false</code>).", "",
                                  "Включи его в config.yaml и перезапусти бота."});
}

std::string assistant_headline(const std::string& lang) {
  return menu_pick(lang, "🤖 <b>AI-помощник</b>", "🤖 <b>AI Assistant</b>");
}

std::string status_view(const GPTGuard& guard, const std::string& lang, bool switched, bool save_failed) {
  const std::string mode = ai_current_trade_guard_mode();
  struct ModeLine {
    const char* key;
    std::string_view ru_name, en_name, ru_desc, en_desc;
  };
  static const std::array<ModeLine, 3> modes = {{
      {"advisory", "Советчик", "Advisor", "AI даёт рекомендацию, но сделку НЕ блокирует.",
       "AI gives guidance but does NOT block the trade."},
      {"corrector", "Корректор", "Corrector", "AI блокирует сделку при сигналах <code>reject</code> и <code>warn</code>.",
       "AI blocks the trade on <code>reject</code> and <code>warn</code> signals."},
      {"strict", "Строгий", "Strict", "AI блокирует сделку только при сигнале <code>reject</code>.",
       "AI blocks the trade only on a <code>reject</code> signal."},
  }};
  std::string out = switched ? menu_pick(lang, "🔁 Режим переключён.", "🔁 Mode switched.") : assistant_headline(lang);
  if (save_failed)
    out += "\n" + menu_pick(lang, "⚠️ Режим не удалось сохранить в config.yaml: он действует только до перезапуска бота.",
                            "⚠️ The mode could not be saved to config.yaml: it holds only until the bot restarts.");
  out += "\n\n" + menu_status_text(guard, lang) + "\n\n";
  out += menu_pick(lang, "<b>Режим AI-защиты</b>:", "<b>AI Protection Mode</b>:");
  for (const auto& m : modes) {
    out += "\n";
    out += mode == m.key ? "✅" : "⬜️";
    out += " <b>" + menu_pick(lang, m.ru_name, m.en_name) + "</b> — " + menu_pick(lang, m.ru_desc, m.en_desc);
  }
  out += "\n\n" + menu_pick(lang, "Текущий", "Current") + ": <b>" + _ai_trade_guard_mode_label(Json(mode), lang) + "</b>";
  out += "\n" + menu_pick(lang, "Кнопка режима переключает цикл: Советчик → Корректор → Строгий.",
                          "The mode button cycles: Advisor → Corrector → Strict.");
  return out;
}

std::string settings_view(const GPTGuard& guard, const std::string& lang) {
  return menu_pick(lang, "⚙ <b>Настройки и лимиты AI</b>", "⚙ <b>AI Settings and Limits</b>") + "\n\n" +
         menu_status_text(guard, lang) + "\n\n" +
         (lang == "en" ? lines_of({"Settings are currently changed through config.yaml.",
                                   "Interactive control of limits and modes will be added here later."})
                       : lines_of({"Изменение настроек пока делается через config.yaml.",
                                   "В будущем здесь появится интерактивное управление лимитами и режимами."}));
}

std::string stats_prompt(const std::string& lang) {
  return lang == "en" ? lines_of({"📈 <b>AI Trade Statistics Analysis</b>", "",
                                  "In this mode the bot will read real trading statistics for the selected period",
                                  "and prepare a summary of execution quality, coins, risk, and filters.", "",
                                  "Send the number of recent days to analyze",
                                  "(for example, <b>30</b>). Maximum is 90 days.", "", "To cancel, send /cancel."})
                      : lines_of({"📈 <b>AI-анализ статистики торговли</b>", "",
                                  "В этом режиме бот прочитает статистику реальной торговли за выбранный период",
                                  "и подготовит вывод по качеству исполнения, монетам, риску и фильтрам.", "",
                                  "Отправь <b>числом</b>, за сколько последних дней нужно анализировать",
                                  "статистику торговли (например, <b>30</b>). Максимум — 90 дней.", "",
                                  "Для отмены — команда /cancel."});
}

std::string bt_prompt(const std::string& lang) {
  return lang == "en"
             ? lines_of({"📊 <b>AI Backtest Analysis</b>", "",
                         "In this mode the bot will read saved backtest reports (from runtime memory and file)",
                         "for the selected period and prepare coin and filter recommendations.", "",
                         "Send the number of recent days to analyze", "(for example, <b>7</b>). Maximum is 90 days.", "",
                         "To cancel, send /cancel."})
             : lines_of({"📊 <b>AI-анализ БТ</b>", "",
                         "В этом режиме бот прочитает сохранённые БТ-отчёты (в памяти бота и из файла)",
                         "за указанный период и подготовит рекомендации по монетам и фильтрам.", "",
                         "Отправь <b>числом</b>, за сколько последних дней нужно анализировать",
                         "БТ-отчёты (например, <b>7</b>). Максимум — 90 дней.", "", "Для отмены — команда /cancel."});
}

std::string coin_prompt(const std::string& lang) {
  return lang == "en" ? lines_of({"⌨️ <b>AI Coin Analysis</b>", "", "Send the coin symbol in the next message.",
                                  "You can enter <code>BTCUSDT</code> or just <code>BTC</code>.", "",
                                  "To cancel, send /cancel."})
                      : lines_of({"⌨️ <b>AI-анализ монеты</b>", "", "Отправь следующим сообщением символ монеты.",
                                  "Можно ввести <code>BTCUSDT</code> или просто <code>BTC</code>.", "",
                                  "Для отмены — команда /cancel."});
}

std::string question_prompt(const std::string& lang) {
  return lang == "en" ? lines_of({"❓ <b>Freeform AI Question</b>", "", "Send your question in the next message.",
                                  "It can be:", "• a market/coin question,", "• a strategy/filter question,",
                                  "• any technical trading question.", "",
                                  "Just send plain text (without commands). To exit, send /cancel."})
                      : lines_of({"❓ <b>Произвольный вопрос АИ</b>", "",
                                  "Отправь <b>следующим сообщением</b> свой вопрос в чат.", "Это может быть:",
                                  "• вопрос по рынку/монете,", "• вопрос по стратегии/фильтрам,",
                                  "• любой технический вопрос по торговле.", "",
                                  "Напиши просто текстом (без команд). Для выхода — отправь /cancel."});
}

bool starts_with_text(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

void arm_wait(Context& ctx, const char* flag) {
  clear_ai_wait_flags(ctx.user_data);
  ctx.user_data[flag] = true;
}

}  // namespace

void clear_ai_wait_flags(Json& user_data) {
  if (!user_data.is_object()) user_data = Json::object();
  for (const char* k : {AI_STATS_WAITING_DAYS, AI_BT_WAITING_DAYS, AI_SYMBOL_WAITING_MANUAL, AI_WAITING_QUESTION})
    user_data.erase(k);
}

asio::awaitable<void> ai_edit_html(Context& ctx, const Update& u, std::string text, std::optional<Json> markup) {
  telegram::EditMessageOptions o;
  o.parse_mode = "HTML";
  o.reply_markup = std::move(markup);
  try {
    co_await ctx.edit_message_text(u, std::move(text), o);
  } catch (...) {
    if (!is_message_not_modified(std::current_exception())) throw;
  }
}

AIDialogHandlers& ai_dialog_handlers() {
  static AIDialogHandlers handlers;
  return handlers;
}

asio::awaitable<void> ai_section_unavailable(Update& u, Context& ctx, bool edit) {
  const std::string lang = _ui_lang();
  const std::string text = menu_pick(lang, "🤖 Этот раздел AI пока недоступен.", "🤖 This AI section is not available yet.");
  if (edit && u.callback_query()) {
    co_await ai_edit_html(ctx, u, text, build_ai_main_menu(lang));
  } else {
    co_await ctx.reply_text(u, text);
  }
}

GPTGuard* ai_process_guard(Context& ctx) {
  AIServiceClient* client = nullptr;
  if (auto store = find_app_store(ctx.bot_data)) {
    if (auto* p = store->get<std::shared_ptr<AIServiceClient>>(store_keys::AI_SERVICE_CLIENT); p && *p) client = p->get();
  }
  GPTGuard* guard = GPT_GUARD();
  if (!guard) {
    auto made = std::make_unique<GPTGuard>(&CONFIG(), get_logger("GPTGuard"));
    if (client) made->set_ai_service_client(client);
    guard = install_gpt_guard(std::move(made));
    QB_LOG_INFO(menu_log(), "[AI] GPTGuard создан из CONFIG и установлен как глобальный (клиент AI-сервиса: {}).",
                client ? "есть" : "нет");
  } else if (!guard->ai_service_client() && client) {
    guard->set_ai_service_client(client);
  }
  return guard;
}

std::string ai_current_trade_guard_mode() {
  const Json* m = cfg_find(CONFIG(), "ai_assistant.trade_guard.mode");
  return _normalize_ai_trade_guard_mode(m ? *m : Json());
}

bool ai_store_trade_guard_mode(GPTGuard& guard, const std::string& raw_mode) {
  std::string mode = _normalize_ai_trade_guard_mode(Json(raw_mode));
  if (mode.empty()) mode = "advisory";
  Json& cfg = CONFIG();
  if (!cfg.is_object()) cfg = Json::object();
  Json& ai = cfg["ai_assistant"];
  if (!ai.is_object()) ai = Json::object();
  Json& tg = ai["trade_guard"];
  if (!tg.is_object()) tg = Json::object();
  tg["mode"] = mode;
  guard.trade_guard_mode = mode;
  bool saved = true;
  try {
    update_and_save_config(Json{{"ai_assistant", {{"trade_guard", {{"mode", mode}}}}}});
  } catch (const std::exception& e) {
    saved = false;
    QB_LOG_WARNING(menu_log(), "[AI] Не удалось сохранить режим AI-защиты в config.yaml: {}", e.what());
    // The reload of a failed save may have put the file's mode back: the switch holds in memory.
    Json& ai2 = CONFIG()["ai_assistant"];
    if (!ai2.is_object()) ai2 = Json::object();
    Json& tg2 = ai2["trade_guard"];
    if (!tg2.is_object()) tg2 = Json::object();
    tg2["mode"] = mode;
  }
  guard.set_config_reference(&CONFIG());
  return saved;
}

Json build_ai_main_menu(std::optional<std::string> language) {
  const std::string lang = language ? *language : _ui_lang();
  using telegram::inline_keyboard_button;
  const std::string label = _ai_trade_guard_mode_label(Json(ai_current_trade_guard_mode()), lang);
  return telegram::inline_keyboard_markup({
      {inline_keyboard_button(menu_pick(lang, "🧩 Режим ИИ: ", "🧩 AI Mode: ") + label, "ai_menu_mode")},
      {inline_keyboard_button(menu_pick(lang, "📈 AI-анализ статистики торговли", "📈 AI Trading Statistics Analysis"),
                              "ai_menu_stats")},
      {inline_keyboard_button(menu_pick(lang, "📊 Анализ бэктеста", "📊 Backtest Analysis"), "ai_menu_bt_analyze")},
      {inline_keyboard_button(menu_pick(lang, "📊 AI-анализ монеты", "📊 AI Coin Analysis"), "ai_menu_symbol")},
      {inline_keyboard_button(menu_pick(lang, "🔍 AI-поиск монет", "🔍 AI Coin Search"), "ai_universe_search")},
      {inline_keyboard_button(menu_pick(lang, "❓ Произвольный вопрос АИ", "❓ Freeform AI Question"), "ai_question")},
      {inline_keyboard_button(menu_pick(lang, "⚙ Настройки / лимиты", "⚙ Settings / Limits"), "ai_menu_settings")},
  });
}

asio::awaitable<HandlerResult> ai_cmd(Update& u, Context& ctx) {
  const std::string lang = _ui_lang();
  clear_ai_wait_flags(ctx.user_data);
  GPTGuard* guard = nullptr;
  try {
    guard = ai_process_guard(ctx);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(menu_log(), "[AI] Не удалось создать GPTGuard: {}", e.what());
  }
  if (!guard) {
    co_await ctx.reply_text(u, menu_pick(lang,
                                         "🧠 AI-модуль сейчас недоступен на сервере.\nПроверь, инициализируется ли "
                                         "GPTGuard при старте бота.",
                                         "🧠 The AI module is currently unavailable on the server.\nCheck whether "
                                         "GPTGuard is initialized during bot startup."));
    co_return std::nullopt;
  }
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  if (!guard->ai_cfg.enabled) {
    co_await ctx.reply_text(u,
                            menu_pick(lang,
                                      "🧠 AI-модуль сейчас отключён в конфиге.\n\nПроверь секцию <code>ai_assistant</code> "
                                      "в config.yaml.",
                                      "🧠 The AI module is currently disabled in the config.\n\nCheck the "
                                      "<code>ai_assistant</code> section in config.yaml."),
                            o);
    co_return std::nullopt;
  }
  guard->set_config_reference(&CONFIG());
  const std::string status = menu_status_text(*guard, lang);
  o.reply_markup = build_ai_main_menu(lang);
  co_await ctx.reply_text(u,
                          menu_pick(lang, "<b>🤖 AI-помощник</b>", "<b>🤖 AI Assistant</b>") + "\n\n" + status + "\n\n" +
                              menu_pick(lang, "Выберите раздел:", "Choose a section:"),
                          o);
  co_return std::nullopt;
}

asio::awaitable<HandlerResult> ai_menu_callback(Update& u, Context& ctx) {
  if (!u.callback_query()) co_return std::nullopt;
  co_await ctx.answer_callback_query(u);
  const std::string lang = _ui_lang();
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();

  GPTGuard* guard = nullptr;
  try {
    guard = ai_process_guard(ctx);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(menu_log(), "[AI] Не удалось создать GPTGuard: {}", e.what());
  }
  if (!guard) {
    co_await ai_edit_html(ctx, u, not_initialised_text(lang), std::nullopt);
    co_return std::nullopt;
  }
  if (!guard->ai_cfg.enabled) {
    co_await ai_edit_html(ctx, u, disabled_menu_text(lang), std::nullopt);
    co_return std::nullopt;
  }
  guard->set_config_reference(&CONFIG());

  const std::string data = text::trim(u.callback_data());
  AIDialogHandlers& h = ai_dialog_handlers();

  if (starts_with_text(data, "ai_menu_mode") || starts_with_text(data, "ai_status") ||
      starts_with_text(data, "ai_menu_status")) {
    const bool switching = starts_with_text(data, "ai_menu_mode");
    bool save_failed = false;
    if (switching) {
      const std::string next = _next_ai_trade_guard_mode(Json(ai_current_trade_guard_mode()));
      save_failed = !ai_store_trade_guard_mode(*guard, next);
    }
    co_await ai_edit_html(ctx, u, status_view(*guard, lang, switching, save_failed), build_ai_main_menu(lang));
  } else if (starts_with_text(data, "ai_menu_stats") || starts_with_text(data, "ai_stats")) {
    arm_wait(ctx, AI_STATS_WAITING_DAYS);
    co_await ai_edit_html(ctx, u, stats_prompt(lang), std::nullopt);
  } else if (starts_with_text(data, "ai_menu_bt_analyze") || starts_with_text(data, "ai_bt_analyze")) {
    arm_wait(ctx, AI_BT_WAITING_DAYS);
    co_await ai_edit_html(ctx, u, bt_prompt(lang), std::nullopt);
  } else if (data == "ai_universe_search") {
    clear_ai_wait_flags(ctx.user_data);
    if (h.universe_search) co_await h.universe_search(u, ctx, 90, 20, 60);
    else co_await ai_section_unavailable(u, ctx, false);
  } else if (data == "ai_menu_symbol") {
    clear_ai_wait_flags(ctx.user_data);
    if (!h.symbol_picker_text || !h.symbol_picker_markup) {
      co_await ai_section_unavailable(u, ctx, true);
      co_return std::nullopt;
    }
    co_await ai_edit_html(ctx, u, h.symbol_picker_text(ctx), std::nullopt);
    try {
      const auto chat = u.chat_id();
      const auto mid = u.message_id();
      if (chat && mid) co_await ctx.bot.edit_message_reply_markup(*chat, *mid, h.symbol_picker_markup(ctx));
    } catch (const std::exception& e) {
      QB_LOG_DEBUG(menu_log(), "[AI] Клавиатура выбора монеты не обновлена: {}", e.what());
    }
  } else if (data == "ai_symbol_manual") {
    arm_wait(ctx, AI_SYMBOL_WAITING_MANUAL);
    co_await ai_edit_html(ctx, u, coin_prompt(lang), std::nullopt);
  } else if (starts_with_text(data, "ai_symbol_pick:")) {
    clear_ai_wait_flags(ctx.user_data);
    const std::string raw = data.substr(data.find(':') + 1);
    if (h.analyze_symbol) {
      co_await h.analyze_symbol(u, ctx, ai_symbol_form(Json(raw)));
    } else {
      co_await ai_section_unavailable(u, ctx, false);
    }
  } else if (data == "ai_symbol_back") {
    clear_ai_wait_flags(ctx.user_data);
    co_await ai_edit_html(ctx, u,
                       assistant_headline(lang) + "\n\n" + menu_status_text(*guard, lang) + "\n\n" +
                           menu_pick(lang, "Выберите раздел:", "Choose a section:"),
                       build_ai_main_menu(lang));
  } else if (starts_with_text(data, "ai_menu_settings")) {
    co_await ai_edit_html(ctx, u, settings_view(*guard, lang), build_ai_main_menu(lang));
  } else if (starts_with_text(data, "ai_question") || starts_with_text(data, "ai_menu_universe")) {
    arm_wait(ctx, AI_WAITING_QUESTION);
    co_await ai_edit_html(ctx, u, question_prompt(lang), std::nullopt);
  } else {
    co_await ai_edit_html(ctx, u, assistant_headline(lang) + "\n\n" + menu_status_text(*guard, lang),
                       build_ai_main_menu(lang));
  }
  co_return std::nullopt;
}

}  // namespace qb
