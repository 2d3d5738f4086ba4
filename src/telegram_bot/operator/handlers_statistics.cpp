/*
 * Runs the statistics dialog and sends the list of per-symbol figures. The menu leads either to a
 * report, which is built on the worker pool from the trade history file, localised and cut into
 * message-sized pieces, or to one of two resets that ask for confirmation first. A confirmed reset
 * checks again that trading is idle, deletes its file, shows the result and then schedules the
 * replacement of the process. Handlers steer the dialog through the state they return: period
 * choice, day entry or END. One static hooks object can replace the history path, clock, zone and
 * restart.
 */
#include "telegram_bot/operator/handlers_statistics.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace qb {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> stats_log() { return get_logger("telegram_bot.statistics"); }

// One function-local object, returned by reference so that set_statistics_hooks_for_tests can
// assign it. It has no lock, and report building reads it on the worker pool, so hooks have to be
// set before a report is started.
StatisticsTestHooks& hooks() {
  static StatisticsTestHooks h;
  return h;
}

// Takes the part of the callback data after the first bar, trimmed and in lower case:
// "stats_period|Day " gives "day". Data without a bar gives an empty string, which the reset
// handlers answer as an unknown operation.
std::string after_bar(const std::string& data) {
  const auto bar = data.find('|');
  return text::to_lower(text::trim(bar == std::string::npos ? std::string() : data.substr(bar + 1)));
}

std::string menu_text(const std::string& lang) {
  return _ui_text("Выберите период для получения статистики:", "Select a period for statistics:", lang);
}

// A configured but empty name falls back to the default just as a missing key does. Otherwise the
// path built for the reset would be the working directory itself and not a file in it.
std::string state_file_name() {
  const std::string v = cfg_get<std::string>(CONFIG(), "symbol_performance.state_file", "symbol_performance_state.json");
  return v.empty() ? std::string("symbol_performance_state.json") : v;
}

// Both the report and the history reset get their path here, so they address the same file, with
// or without a hook.
fs::path history_path() { return hooks().history_path ? *hooks().history_path : history_file(); }

// Trading runs, starts or stops, or the tracker holds positions: a reset followed by a restart
// would leave those positions unaccounted, so it is refused.
bool trading_busy(Context& ctx) {
  // The flags and the tracker are read afresh on each call, because the reset asks twice with a
  // user's answer in between.
  auto store = get_app(ctx);
  // A start or stop that is still in progress blocks a reset as much as running trading does. A
  // flag absent from the store reads as false.
  for (const char* k : {store_keys::IS_TRADING, store_keys::START_IN_PROGRESS, store_keys::STOP_IN_PROGRESS})
    if (store->get_or<bool>(k, false)) return true;
  // Reached with all three flags off: positions can outlive the trading run, so the tracker is
  // asked as well. Without a tracker there is nothing to lose and the answer is false.
  if (auto* pt = store->get<std::shared_ptr<PositionTracker>>(store_keys::POSITION_TRACKER); pt && *pt)
    return (*pt)->get_open_positions_count() > 0;
  return false;
}

std::string busy_text(const std::string& lang) {
  return _ui_text(
      "⛔ Сброс недоступен: идёт торговля или в трекере есть позиции. Остановите торговлю (/stop_trade), "
      "дождитесь закрытия позиций и повторите.",
      "⛔ Reset is not available while trading runs or positions are tracked. Stop trading (/stop_trade), "
      "wait until the positions are closed and try again.",
      lang);
}

// Shows the refusal with the menu when a reset may not run now.
asio::awaitable<bool> refused_while_busy(Context& ctx, Update& u, const std::string& lang) {
  // True means that the refusal has already been shown, so the caller just returns its state. The
  // menu is attached to the refusal to let the user choose something else from the same message.
  if (!trading_busy(ctx)) co_return false;
  telegram::EditMessageOptions o;
  o.reply_markup = _build_statistics_menu_keyboard(lang);
  co_await edit_with_plain_retry(ctx, u, busy_text(lang), o);
  co_return true;
}

// Escapes first and wraps afterwards, so a value containing "<" or "&" cannot break the markup.
// The result is meant for messages sent with HTML parse mode.
std::string code(const std::string& v) { return "<code>" + text::html_escape(v) + "</code>"; }

// Runs on a worker thread through report_text. The report is generated in Russian and translated
// as finished text; the footer is added afterwards, so the replacement table does not touch it.
std::string build_report_text(const std::string& period, std::optional<double> days, const std::string& lang) {
  const Clock& clock = hooks().clock ? *hooks().clock : system_clock();
  const std::string report = generate_statistics_report(period, days, history_path(), clock, hooks().tz);
  return _append_bot_version_footer(_localize_statistics_report_text(report, lang), lang);
}

// The report on the worker pool (it reads the whole history file).
asio::awaitable<std::string> report_text(std::string period, std::optional<double> days, std::string lang) {
  // The lambda copies its arguments, so the job on the other thread holds no reference into the
  // frame of this coroutine.
  auto fn = [period, days, lang] { return build_report_text(period, days, lang); };
  co_return co_await run_blocking(std::move(fn));
}

// Pieces of at most MAX_CHUNK characters, cut at line ends (a longer line is cut where it must).
std::vector<std::string> report_pieces(const std::string& report) {
  std::vector<std::string> out;
  std::string cur;
  // Closes the current piece. An empty one is not stored, so calling this twice in a row adds
  // nothing.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  std::size_t start = 0;
  // The comparison includes the end of the text, so a report that ends in a newline gets one more
  // pass with an empty line and keeps that newline. The break below ends the loop at the last
  // line.
  while (start <= report.size()) {
    auto end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(start, end - start);
    start = end + 1;
    // Lengths are counted in characters, since a Cyrillic letter takes two bytes in UTF-8 and a
    // byte cut could split it. What was collected so far is flushed first to keep the order; the
    // rest of the long line goes on like an ordinary line and may share a piece with the lines
    // after it.
    while (text::utf8_length(line) > static_cast<std::size_t>(MAX_CHUNK)) {
      flush();
      out.push_back(text::utf8_slice(line, 0, MAX_CHUNK));
      line = text::utf8_slice(line, MAX_CHUNK);
    }
    // The extra one is the newline that joins the line to the piece. With a limit of 10 and 6
    // characters collected, a line of 3 makes 6 + 4 = 10 and fits, while a line of 4 makes 11 and
    // starts a new piece.
    const std::size_t extra = (cur.empty() ? 0 : 1) + text::utf8_length(line);
    if (!cur.empty() && text::utf8_length(cur) + extra > static_cast<std::size_t>(MAX_CHUNK)) flush();
    // No newline is put before the first line of a piece, so an empty line at that place
    // disappears.
    cur += (cur.empty() ? "" : "\n") + line;
    if (end == report.size()) break;
  }
  flush();
  // An empty report still yields one element, because statistics_period_callback reads pieces[0]
  // without asking for the size.
  if (out.empty()) out.push_back(report);
  return out;
}

// The report as escaped HTML; refused formatting is retried as the plain text.
telegram::EditMessageOptions html_edit() {
  telegram::EditMessageOptions o;
  o.parse_mode = "HTML";
  return o;
}

// Reads the arguments this process was started with. The kernel separates them by NUL bytes, so
// each NUL closes one argument and an empty argument is kept as an empty string. An unreadable
// file gives an empty list, which replace_process treats as an error.
std::vector<std::string> program_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last argument that has no NUL after it.
  if (!cur.empty()) args.push_back(cur);
  return args;
}

// Starts the same program anew inside the current process, with the same arguments. On success
// execv does not return: the process id stays, while the memory, threads and objects of the old
// run vanish without destructors. On failure the error is logged and the old run goes on. A
// restart hook replaces all of this.
void replace_process() {
  if (hooks().restart) {
    hooks().restart();
    return;
  }
  try {
    std::vector<std::string> args = program_arguments();
    if (args.empty()) throw std::runtime_error("command line unknown");
    // The pointers refer to the strings in args, which therefore must stay unchanged until execv
    // is called.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached just when execv has failed, so no check of its return value is needed.
    throw std::runtime_error(std::string("execv: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    QB_LOG_ERROR(stats_log(), "Не удалось перезапустить процесс: {}", e.what());
  }
}

// Tells three results apart: deleted; nothing to delete, with both fields at their defaults; and a
// failed removal, with the system's message in error.
struct DeleteOutcome {
  bool deleted = false;
  std::string error;
};
DeleteOutcome delete_file(const fs::path& p) {
  DeleteOutcome out;
  std::error_code ec;
  // The overloads with an error code do not throw for file system errors. A path whose existence
  // cannot be determined ends here as well, like a missing file.
  if (!fs::exists(p, ec)) return out;
  // remove may also return false without an error when the file vanished after the check above;
  // that counts as nothing to delete.
  if (fs::remove(p, ec)) out.deleted = true;
  else if (ec) out.error = ec.message();
  return out;
}

// Russian only, as the result texts of the resets are; values in <code>.
std::string reset_result(const std::string& head, const std::string& shown_path, const DeleteOutcome& d) {
  std::string t = head + "\n";
  t += d.deleted ? "Файл удалён: " + code(shown_path) + "\n"
                 : "Файл не найден (возможно уже пусто): " + code(shown_path) + "\n";
  if (!d.error.empty()) t += "⚠️ Ошибка при удалении файла: " + code(d.error) + "\n";
  t += "\n\n♻️ Бот будет перезапущен для очистки кэшей.";
  return t;
}

// Sort key of a zone: A comes before B and B before C. Anything else, including the "?" put in for
// an empty zone, goes last.
int zone_rank(const std::string& z) {
  if (z == "A") return 0;
  if (z == "B") return 1;
  if (z == "C") return 2;
  return 3;
}

// Whole number typed by the user; nullopt for anything else (also out of range).
std::optional<long long> whole_number(const std::string& raw) {
  std::string s = text::trim(raw);
  // from_chars accepts a minus sign but no plus sign, so one leading plus is removed: " +30 "
  // gives 30.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  long long v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text has to be consumed: "30d" stops at the "d" and is refused, and so is "1.5".
  // Negative numbers pass here and are turned down by the caller with a message of their own.
  if (s.empty() || ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

// Replaces all hooks at once, so a field left at its default switches that hook off.
void set_statistics_hooks_for_tests(StatisticsTestHooks h) { hooks() = std::move(h); }

std::string _localize_statistics_report_text(const std::string& text_in, const std::string& lang) {
  if (lang != "en" || text_in.empty()) return text_in;
  // The pairs are applied in this order, each to the result of the one before, as plain substrings
  // of the finished report. A sentence with a number in it is covered by two entries: "Итоги за
  // последние " and " дн. ---" are replaced separately and the number between them stays. A
  // Russian phrase of the report that is not listed here stays Russian.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"❌ История сделок ещё не найдена. Бот должен совершить хотя бы одну сделку.",
       "❌ Trade history has not been found yet. The bot needs to make at least one trade."},
      {"--- 📊 Итоги за сегодня ---", "--- 📊 Results for today ---"},
      {"--- 📊 Итоги за текущую неделю ---", "--- 📊 Results for the current week ---"},
      {"--- 📊 Итоги за текущий месяц ---", "--- 📊 Results for the current month ---"},
      {"--- 📊 Итоги за последние ", "--- 📊 Results for the last "},
      {" дн. ---", " days ---"},
      {"Период (лок): ", "Period (local): "},
      {"Символ | PnL (USD) | Сделок | Win% | PF | BUY PnL | SELL PnL | Ср. длит.",
       "Symbol | PnL (USD) | Trades | Win% | PF | BUY PnL | SELL PnL | Avg dur."},
      {"ИТОГО: PnL=", "TOTAL: PnL="},
      {", Сделок=", ", Trades="},
      {"Не найдено сделок ", "No trades found "},
      {"(файл: ", "(file: "},
      {", строк всего: ", ", total rows: "},
      {", окно: ", ", window: "},
      {", диапазон CSV(лок): ", ", CSV range (local): "},
      {"Ошибка при генерации отчёта по статистике: ", "Error while generating statistics report: "},
      {" мин", " min"},
  };
  std::string out = text_in;
  for (const auto& [ru, en] : table) {
    std::size_t pos = 0;
    while ((pos = out.find(ru, pos)) != std::string::npos) {
      out.replace(pos, ru.size(), en);
      // Continues behind the inserted text, so a replacement is not searched again for the same
      // phrase.
      pos += en.size();
    }
  }
  return out;
}

// The part of the data up to the bar has to match a prefix registered in
// build_statistics_conversation, and the part behind it is what after_bar returns. A new button
// needs both sides changed together.
Json _build_statistics_menu_keyboard(const std::string& lang) {
  auto b = [&](const char* ru, const char* en, const char* data) {
    return telegram::inline_keyboard_button(_ui_text(ru, en, lang), data);
  };
  return telegram::inline_keyboard_markup({
      {b("За день", "Day", "stats_period|day"), b("За неделю", "Week", "stats_period|week"),
       b("За месяц", "Month", "stats_period|month")},
      {b("Ввести количество дней", "Enter number of days", "stats_period|custom")},
      {b("🧹 Очистить AI-статистику", "🧹 Clear AI statistics", "stats_reset|ai"),
       b("🧹 Очистить /statistics", "🧹 Clear /statistics", "stats_reset|history")},
      {b("❌ Отмена", "❌ Cancel", "stats_period|cancel")},
  });
}

// Turns the statistics map into ready HTML messages in three steps: drop rows that cannot be
// shown, sort by zone and then by window PnL, and pack the rows into messages that each begin with
// the header.
std::vector<std::string> build_perf_details_messages(
    const std::map<std::pair<std::string, std::string>, SymbolPerfStats>& stats, const std::string& lang) {
  struct Row {
    std::string symbol, tf, zone;
    SymbolPerfStats s;
  };
  std::vector<Row> rows;
  for (const auto& [key, s] : stats) {
    if (s.window_trades <= 0) continue;
    // Beyond looking odd in the text, a NaN would break the comparison below, which needs a
    // consistent order.
    if (!std::isfinite(s.window_pnl) || !std::isfinite(s.total_pnl) || !std::isfinite(s.win_rate) ||
        !std::isfinite(s.expectancy))
      continue;
    std::string zone = text::to_upper(s.zone);
    if (zone.empty()) zone = "?";
    rows.push_back({key.first, key.second, zone, s});
  }
  // The better zone comes first, and within a zone the higher window PnL. The sort is stable, so
  // equal rows keep the order of the map: by symbol, then by timeframe.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (zone_rank(a.zone) != zone_rank(b.zone)) return zone_rank(a.zone) < zone_rank(b.zone);
    return a.s.window_pnl > b.s.window_pnl;
  });
  const std::string header = "<b>📈 " + _ui_text("Производительность символов", "Symbol Performance", lang) + " (" +
                             _ui_text("локальное окно", "local window", lang) + "):</b>\n";
  std::vector<std::string> out;
  std::string cur = header;
  bool has_rows = false;
  for (const Row& r : rows) {
    // win_rate is handled as a fraction: 0.625 is printed as "62.5%". Each variable value goes
    // through code(), which escapes it.
    const std::string row =
        "• " + code(r.symbol) + "@" + code(r.tf) + " | " + _ui_text("зона", "zone", lang) + "=" + code(r.zone) + "\n" +
        "    " + _ui_text("окно", "window", lang) + ": trades=" + code(std::to_string(r.s.window_trades)) +
        ", PnL=" + code(fmt::format("{:.2f}", r.s.window_pnl)) + "\n" + "    " + _ui_text("всего", "total", lang) +
        ": trades=" + code(std::to_string(r.s.total_trades)) + ", PnL=" + code(fmt::format("{:.2f}", r.s.total_pnl)) +
        ", Win%=" + code(fmt::format("{:.1f}%", r.s.win_rate * 100.0)) +
        ", Exp=" + code(fmt::format("{:.2f}", r.s.expectancy)) + "\n";
    // The length includes the tags, as the row is already HTML. Requiring a row first prevents a
    // message that consists of the header alone.
    if (has_rows && text::utf8_length(cur) + text::utf8_length(row) > 3500) {
      out.push_back(cur);
      cur = header;
      has_rows = false;
    }
    cur += row;
    has_rows = true;
  }
  // Sends off the last, partly filled message. With no usable rows the result stays empty, and
  // perf_details_callback then explains that there is nothing to show.
  if (has_rows) out.push_back(cur);
  return out;
}

// Opens the dialog. The returned state is the one in which the menu buttons are accepted.
asio::awaitable<HandlerResult> statistics_cmd(Update& u, Context& ctx) {
  const std::string lang = _ui_lang();
  telegram::SendMessageOptions o;
  o.reply_markup = _build_statistics_menu_keyboard(lang);
  co_await ctx.reply_text(u, menu_text(lang), o);
  co_return STATS_CHOOSE_PERIOD;
}

// Handles the period buttons. "cancel" ends the dialog and "custom" moves on to the day entry; any
// other value is passed to the report generator as the name of the period.
asio::awaitable<HandlerResult> statistics_period_callback(Update& u, Context& ctx) {
  // Answering the query first stops the progress indicator on the button before the slower work
  // begins.
  co_await ctx.answer_callback_query(u);
  const std::string value = after_bar(u.callback_data());
  const std::string lang = _ui_lang();
  if (value == "cancel") {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Операция отменена.", "The operation was cancelled.", lang));
    co_return telegram::END;
  }
  if (value == "custom") {
    telegram::EditMessageOptions o;
    o.parse_mode = "HTML";
    // The second text has no tags, because it is what gets shown if the formatted version is
    // refused.
    co_await edit_with_plain_retry(ctx, u,
                                   _ui_text("Введите количество дней для отчета (например, <code>30</code>):",
                                            "Enter the number of days for the report (for example, <code>30</code>):",
                                            lang),
                                   o,
                                   _ui_text("Введите количество дней для отчета (например, 30):",
                                            "Enter the number of days for the report (for example, 30):", lang));
    co_return STATS_ENTER_DAYS;
  }
  // Shown before the report is built, since reading the history may take a while; the first piece
  // of the report then replaces it.
  co_await edit_with_plain_retry(ctx, u, _ui_text("⏳ Генерирую отчет...", "⏳ Generating the report...", lang));
  const std::string report = co_await report_text(value, std::nullopt, lang);
  // A long report: the first piece replaces the status message, the rest follow as messages.
  const auto pieces = report_pieces(report);
  co_await edit_with_plain_retry(ctx, u, text::html_escape(pieces[0], false), html_edit(), pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    telegram::SendMessageOptions o;
    o.parse_mode = "HTML";
    co_await reply_with_plain_retry(ctx, u, text::html_escape(pieces[i], false), o, pieces[i]);
  }
  co_return telegram::END;
}

// Takes the typed number of days. Wrong input leaves the dialog in the same state, so the user can
// type again without reopening the menu.
asio::awaitable<HandlerResult> statistics_receive_days(Update& u, Context& ctx) {
  const std::string lang = _ui_lang();
  const auto days = whole_number(u.text());
  if (!days) {
    co_await ctx.reply_text(u, _ui_text("❌ Пожалуйста, введите целое число. Попробуйте еще раз.",
                                        "❌ Please enter an integer. Try again.", lang));
    co_return STATS_ENTER_DAYS;
  }
  if (*days <= 0) {
    co_await ctx.reply_text(u, _ui_text("❌ Количество дней должно быть положительным. Попробуйте еще раз.",
                                        "❌ The number of days must be positive. Try again.", lang));
    co_return STATS_ENTER_DAYS;
  }
  co_await ctx.reply_text(u, _ui_text("⏳ Генерирую отчет...", "⏳ Generating the report...", lang));
  const std::string report = co_await report_text("custom", static_cast<double>(*days), lang);
  for (const auto& piece : report_pieces(report)) {
    telegram::SendMessageOptions o;
    o.parse_mode = "HTML";
    co_await reply_with_plain_retry(ctx, u, text::html_escape(piece, false), o, piece);
  }
  co_return telegram::END;
}

// First step of a reset: it asks the question and changes nothing. The deletion is done by
// statistics_reset_confirm_callback.
asio::awaitable<HandlerResult> statistics_reset_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string value = after_bar(u.callback_data());
  const std::string lang = _ui_lang();
  // After this check value is one of two known words, so it can be appended to the data of the
  // confirm button below.
  if (value != "ai" && value != "history") {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Неизвестная операция.", "Unknown operation.", lang));
    co_return STATS_CHOOSE_PERIOD;
  }
  // Asked before the question too, so that the user does not confirm something that would then be
  // refused.
  if (co_await refused_while_busy(ctx, u, lang)) co_return STATS_CHOOSE_PERIOD;
  std::string q;
  if (value == "ai") {
    const std::string f = code(state_file_name());
    q = _ui_text("⚠️ Очистить AI-статистику?\n\nЭто сбросит SymbolPerformanceManager (баны, кулдауны, метрики).\nФайл: " +
                     f + "\n\nОперация необратима.",
                 "⚠️ Clear AI statistics?\n\nThis will reset SymbolPerformanceManager (bans, cooldowns, metrics).\nFile: " +
                     f + "\n\nThis action cannot be undone.",
                 lang);
  } else {
    q = _ui_text(
        "⚠️ Очистить историю команды /statistics?\n\nЭто удалит файл истории сделок, используемый для отчётов.\n"
        "Файл: <code>trade_history/trade_history.csv</code>\n\nОперация необратима.",
        "⚠️ Clear /statistics history?\n\nThis will delete the trade history file used for reports.\n"
        "File: <code>trade_history/trade_history.csv</code>\n\nThis action cannot be undone.",
        lang);
  }
  telegram::EditMessageOptions o;
  o.parse_mode = "HTML";
  // The confirm and back buttons lead to the confirm handler. Cancel uses the data of the main
  // menu's cancel button, so statistics_period_callback ends the dialog in the same way.
  o.reply_markup = telegram::inline_keyboard_markup(
      {{telegram::inline_keyboard_button(_ui_text("✅ Да, очистить", "✅ Yes, clear", lang), "stats_reset_confirm|" + value)},
       {telegram::inline_keyboard_button(_ui_text("⬅️ Назад", "⬅️ Back", lang), "stats_reset_confirm|back")},
       {telegram::inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel", lang), "stats_period|cancel")}});
  co_await edit_with_plain_retry(ctx, u, q, o);
  co_return STATS_CHOOSE_PERIOD;
}

// Second step of a reset: deletes the file, reports the result and schedules the restart. "back"
// returns to the menu without changing anything.
asio::awaitable<HandlerResult> statistics_reset_confirm_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string value = after_bar(u.callback_data());
  const std::string lang = _ui_lang();
  if (value == "back") {
    telegram::EditMessageOptions o;
    o.reply_markup = _build_statistics_menu_keyboard(lang);
    co_await edit_with_plain_retry(ctx, u, menu_text(lang), o);
    co_return STATS_CHOOSE_PERIOD;
  }
  if (value != "ai" && value != "history") {
    co_await edit_with_plain_retry(ctx, u, _ui_text("Неизвестная операция.", "Unknown operation.", lang));
    co_return STATS_CHOOSE_PERIOD;
  }
  // Checked again: trading may have started since the question.
  if (co_await refused_while_busy(ctx, u, lang)) co_return STATS_CHOOSE_PERIOD;
  std::string result;
  if (value == "ai") {
    const std::string name = state_file_name();
    // A relative name is taken from the working directory; an absolute one replaces it, as the
    // path operator does.
    const DeleteOutcome d = delete_file(fs::current_path() / name);
    // The manager in memory is cleared as well. A failure is logged and no more, because the
    // process is replaced shortly afterwards and its memory goes with it.
    try {
      auto store = get_app(ctx);
      if (auto* m = store->get<std::shared_ptr<SymbolPerformanceManager>>(store_keys::SYMBOL_PERF_MANAGER); m && *m)
        (*m)->reset();
    } catch (const std::exception& e) {
      QB_LOG_DEBUG(stats_log(), "symbol performance reset failed: {}", e.what());
    }
    result = reset_result("✅ AI-статистика очищена.", name, d);
  } else {
    const fs::path p = history_path();
    const DeleteOutcome d = delete_file(p);
    result = reset_result("✅ История /statistics очищена.", p.string(), d);
  }
  telegram::EditMessageOptions o;
  o.parse_mode = "HTML";
  co_await edit_with_plain_retry(ctx, u, result, o);
  // Comes after the result has been sent, since nothing can be sent by this run once the process
  // is replaced. The two seconds leave room for work that is still under way.
  _schedule_self_restart(ctx, 2.0);
  co_return telegram::END;
}

void _schedule_self_restart(Context& ctx, double delay_seconds) {
  // The lower bound applies to zero and negative delays too: 0 becomes 0.5 seconds.
  const double wait = std::max(0.5, delay_seconds);
  Clock& clock = ctx.application.clock();
  try {
    // The lambda captures nothing and receives its values as parameters, which live in the
    // coroutine frame. Captures would belong to the lambda object, which is gone before the sleep
    // ends. The clock is passed by reference and has to outlive the wait.
    auto task = [](Clock& c, double w) -> asio::awaitable<void> {
      co_await c.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(w)));
      replace_process();
    };
    spawn_task(ctx.application.get_executor(), task(clock, wait), "self_restart");
  } catch (const std::exception& e) {
    QB_LOG_WARNING(stats_log(), "self-restart task not started ({}); restarting now", e.what());
    // Without the task nobody would restart the process after a reset, so it is done at once,
    // without the delay.
    replace_process();
  }
}

// Sends the per-symbol figures from the performance manager. The reasons for having nothing to
// send are told apart for the user: no manager, a failed read, no statistics yet, or no row that
// can be shown.
asio::awaitable<HandlerResult> perf_details_callback(Update& u, Context& ctx) {
  // A query that can no longer be answered must not keep the user from getting the list, so this
  // error is dropped.
  try {
    co_await ctx.answer_callback_query(u);
  } catch (const telegram::TelegramError&) {
  }
  const std::string lang = _ui_lang();
  auto store = get_app(ctx);
  auto* m = store->get<std::shared_ptr<SymbolPerformanceManager>>(store_keys::SYMBOL_PERF_MANAGER);
  if (!m || !*m) {
    co_await ctx.reply_text(u, _ui_text("❌ Менеджер производительности не инициализирован.",
                                        "❌ Symbol performance manager is not initialized.", lang));
    co_return std::nullopt;
  }
  std::map<std::pair<std::string, std::string>, SymbolPerfStats> stats;
  // co_await is not allowed inside a catch block, so the exception is stored and the reply is sent
  // after it.
  std::exception_ptr err;
  try {
    stats = (*m)->get_all_stats();
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    QB_LOG_ERROR(stats_log(), "[PERF] Ошибка получения статистики: {}", exception_text(err));
    co_await ctx.reply_text(u, _ui_text("❌ Не удалось получить статистику по символам.",
                                        "❌ Failed to load symbol statistics.", lang));
    co_return std::nullopt;
  }
  if (stats.empty()) {
    co_await ctx.reply_text(u, _ui_text("Пока нет накопленной статистики по символам (нужно больше сделок).",
                                        "No accumulated symbol statistics yet (more trades are needed).", lang));
    co_return std::nullopt;
  }
  const auto messages = build_perf_details_messages(stats, lang);
  // Possible although stats has entries: rows without trades in the window or with non-finite
  // figures are left out.
  if (messages.empty()) {
    co_await ctx.reply_text(u, _ui_text("Нет достаточной статистики для отображения (все окна пустые).",
                                        "Not enough statistics to display yet (all windows are empty).", lang));
    co_return std::nullopt;
  }
  for (const auto& msg : messages) {
    telegram::SendMessageOptions o;
    o.parse_mode = "HTML";
    co_await ctx.reply_text(u, msg, o);
  }
  co_return std::nullopt;
}

// Wires the handlers to the states they return. In the period state the three kinds of button are
// accepted, in the day state typed text.
std::shared_ptr<telegram::ConversationHandler> build_statistics_conversation() {
  telegram::ConversationHandler::Options o;
  o.name = "statistics_conversation";
  o.entry_points = {telegram::command_handler("statistics", statistics_cmd)};
  // The bar belongs to the prefix: without it "stats_reset" would also match the data of the
  // confirm buttons.
  o.states[STATS_CHOOSE_PERIOD] = {telegram::callback_prefix("stats_period|", statistics_period_callback),
                                   telegram::callback_prefix("stats_reset|", statistics_reset_callback),
                                   telegram::callback_prefix("stats_reset_confirm|", statistics_reset_confirm_callback)};
  o.states[STATS_ENTER_DAYS] = {telegram::text_handler(statistics_receive_days)};
  // An unanswered menu or day question does not stay open without end; the limit is two minutes.
  o.conversation_timeout = std::chrono::seconds(120);
  o.allow_reentry = false;
  return std::make_shared<telegram::ConversationHandler>(o);
}

}  // namespace qb
