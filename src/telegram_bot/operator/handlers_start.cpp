/*
 * Answers /start and /help. The help text is built from one static bilingual table: a language is
 * resolved, a description is picked for each entry, and the finished lines go under a heading with
 * a diagnostics hint at the end, all sent as HTML. The greeting is a separate hand-written pair of
 * texts, so an entry added to the table appears in /help but not in /start.
 */
#include "telegram_bot/operator/handlers_start.hpp"

#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "telegram_bot/handlers_registry.hpp"

namespace qb {

namespace asio = boost::asio;

// The table is built on the first call and lives until the program exits, so callers may keep the
// reference. Row order is the order of the lines in /help.
const std::vector<CommandReferenceEntry>& COMMAND_REFERENCE() {
  static const std::vector<CommandReferenceEntry> table = {
      {"status", {{"ru", "показать статус бота, баланс и позиции"}, {"en", "show bot status, balance, and positions"}}},
      {"search", {{"ru", "найти и добавить монеты в список"}, {"en", "find and add symbols to the list"}}},
      {"edit", {{"ru", "отредактировать список монет"}, {"en", "edit the symbol list"}}},
      {"start_trade", {{"ru", "запустить торговлю"}, {"en", "start trading"}}},
      {"stop_trade", {{"ru", "остановить торговлю"}, {"en", "stop trading"}}},
      {"params", {{"ru", "посмотреть и изменить параметры стратегии"}, {"en", "view and change strategy settings"}}},
      {"reload_config", {{"ru", "перезагрузить конфиг из файла"}, {"en", "reload config from file"}}},
      {"backtest", {{"ru", "запустить бэктест"}, {"en", "run a backtest"}}},
      {"train_model", {{"ru", "переобучить ML-модели"}, {"en", "retrain ML models"}}},
      {"optimize", {{"ru", "запустить оптимизацию параметров"}, {"en", "run parameter optimization"}}},
      {"statistics", {{"ru", "показать торговую статистику"}, {"en", "show trading statistics"}}},
      {"ai", {{"ru", "открыть AI-меню и режимы Guard"}, {"en", "open the AI menu and Guard modes"}}},
      {"send_diagnostics",
       {{"ru", "собрать архив диагностики, проверить его и отправить в поддержку с причиной и комментарием"},
        {"en", "build a diagnostics archive, review it, and send it to support with a reason and comment"}}},
  };
  return table;
}

// _ui_lang() is read only when no language is passed; an empty string counts as passed and goes to
// normalize_language like any other value.
std::string _resolve_lang(std::optional<std::string> lang) {
  return normalize_language(Json(lang ? *lang : _ui_lang()));
}

// Codes are compared exactly, so `lang` should already be normalised. With "ru" and "en" present,
// "en" returns from the first loop, while "de" matches nothing there and gets the "ru" text from
// the second.
std::string _resolve_description(const CommandReferenceEntry& e, const std::string& lang) {
  for (const auto& [l, d] : e.descriptions)
    if (l == lang) return d;
  for (const auto& [l, d] : e.descriptions)
    if (l == "ru") return d;
  // front() on an empty vector is undefined behaviour, hence the check before it.
  return e.descriptions.empty() ? std::string{} : e.descriptions.front().second;
}

// The prefix and the command are inserted unescaped, so a caller that sends the lines as HTML must
// pass a prefix that is valid there. A line looks like "• /edit — edit the symbol list".
std::vector<std::string> build_command_reference_lines(const std::string& prefix, std::optional<std::string> lang) {
  const std::string l = _resolve_lang(std::move(lang));
  std::vector<std::string> out;
  for (const auto& e : COMMAND_REFERENCE())
    out.push_back(prefix + "/" + e.command + " — " + text::html_escape(_resolve_description(e, l)));
  return out;
}

// The heading contains <b> tags, so the result has to be sent with the HTML parse mode. Each line
// brings its own leading newline, which together with the one after the heading leaves a blank
// line between them.
std::string build_help_text(std::optional<std::string> lang) {
  const std::string l = _resolve_lang(std::move(lang));
  std::string text = l == "ru" ? "🤖 <b>Список доступных команд:</b>" : "🤖 <b>Available commands:</b>";
  text += "\n";
  for (const auto& line : build_command_reference_lines("• ", l)) text += "\n" + line;
  return text;
}

// Returns plain text; help_cmd escapes it before putting it inside its tags.
std::string _diagnostics_help_line(std::optional<std::string> lang) {
  return _ui_text(
      "Используй /send_diagnostics, чтобы собрать архив, проверить его и отправить в поддержку с причиной и "
      "комментарием.",
      "Use /send_diagnostics to build an archive, review it, and send it to support with a reason and comment.",
      std::move(lang));
}

// An update without a message gets no answer. The text is sent without a parse mode, so markup
// added to it would need send options as in help_cmd.
asio::awaitable<telegram::HandlerResult> start_cmd(telegram::Update& u, telegram::Context& ctx) {
  if (!u.message()) co_return std::nullopt;
  const std::string text = _ui_text(
      "Привет! Я твой Vederar Evavuvu Rid.\n"
      "Используй /status для проверки состояния.\n"
      "/search и /edit для управления списком монет.\n"
      "/start_trade для начала и /stop_trade для остановки.\n"
      "/params для настройки фильтров и параметров.\n"
      "/backtest для запуска бэктестирования.\n"
      "/train_model для обучения ML-моделей.\n"
      "/optimize для оптимизации параметров.\n"
      "/send_diagnostics чтобы собрать архив диагностики, проверить его и отправить в поддержку с причиной и "
      "комментарием.\n"
      "/reload_config для перезагрузки настроек из файла.\n"
      "/cancel для отмены текущей операции.",
      "Hi! I am your Vederar Evavuvu Rid.\n"
      "Use /status to check the current state.\n"
      "Use /search and /edit to manage the coin list.\n"
      "Use /start_trade to start and /stop_trade to stop trading.\n"
      "Use /params to change filters and parameters.\n"
      "Use /backtest to run a backtest.\n"
      "Use /train_model to train ML models.\n"
      "Use /optimize to optimize parameters.\n"
      "Use /send_diagnostics to build a diagnostics archive, review it, and send it to support with a reason and "
      "comment.\n"
      "Use /reload_config to reload settings from file.\n"
      "Use /cancel to cancel the current operation.");
  co_await ctx.reply_text(u, text);
  co_return std::nullopt;
}

asio::awaitable<telegram::HandlerResult> help_cmd(telegram::Update& u, telegram::Context& ctx) {
  if (!u.message()) co_return std::nullopt;
  const std::string lang = _ui_lang();
  // Only the hint is escaped here. build_help_text already returns markup with escaped
  // descriptions, and escaping it again would show its tags as text.
  const std::string text = build_help_text(lang) + "\n\n<i>" + text::html_escape(_diagnostics_help_line(lang)) + "</i>";
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  co_await ctx.reply_text(u, text, o);
  co_return std::nullopt;
}

}  // namespace qb
