/*
 * Lets an operator drop symbols from the saved trading list through inline buttons. The /edit
 * command copies the saved list into the dialog's user_data, and later presses change only that
 * copy or its page number before the keyboard is drawn again from both. Done cleans the copy and
 * saves it, while Cancel goes to the shared cancel handler. The saved list is therefore written in
 * one place, the Done handler, which first checks that the copy still exists.
 */
#include "telegram_bot/operator/handlers_edit.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <algorithm>
#include <set>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

constexpr const char* K_WORKING = "symbols_for_editing";
constexpr const char* K_PAGE = "symbols_for_editing_page";

std::shared_ptr<spdlog::logger> edit_log() { return get_logger("telegram_bot.edit"); }

// Returns a reference into user_data, replacing a missing or wrongly typed node with an empty
// array, so callers can edit the list in place. Because it creates the list, it cannot tell
// whether one existed.
Json& working(Context& ctx) {
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  Json& w = ctx.user_data[K_WORKING];
  if (!w.is_array()) w = Json::array();
  return w;
}

// Rounds up: 180 symbols give 2 pages and 181 give 3. An empty list still counts as one page,
// which keeps the upper clamp bound, pages - 1, from falling below 0.
int page_count(std::size_t n) { return std::max(1, static_cast<int>((n + EDIT_PER_PAGE - 1) / EDIT_PER_PAGE)); }

telegram::EditMessageOptions keyboard_of(Context& ctx) {
  telegram::EditMessageOptions o;
  o.reply_markup = build_edit_keyboard(ctx);
  return o;
}

}  // namespace

Json build_edit_keyboard(Context& ctx) {
  using telegram::inline_keyboard_button;
  const Json& list = working(ctx);
  const int pages = page_count(list.size());
  // Deletions can shrink the list under the stored page. With 91 symbols on page 1, removing one
  // leaves a single page, and the clamp shows page 0 instead of an empty one.
  const int page = std::clamp(static_cast<int>(cfg_get<long long>(ctx.user_data, K_PAGE, 0)), 0, pages - 1);
  std::vector<std::vector<Json>> rows;
  std::vector<Json> row;
  const std::size_t from = static_cast<std::size_t>(page) * EDIT_PER_PAGE;
  for (std::size_t i = from; i < list.size() && i < from + EDIT_PER_PAGE; ++i) {
    const std::string s = json_to_string(list[i]).value_or("");
    // The button carries the symbol itself, not its index, so a press still names the right entry
    // after earlier deletions have shifted the list.
    row.push_back(inline_keyboard_button("❌ " + s, "edit_del|" + s));
    if (row.size() == 3) rows.push_back(std::move(row)), row.clear();
  }
  if (!row.empty()) rows.push_back(std::move(row));
  if (pages > 1) {
    std::vector<Json> nav;
    if (page > 0) nav.push_back(inline_keyboard_button("« Назад", "edit_page|" + std::to_string(page - 1)));
    if (page < pages - 1) nav.push_back(inline_keyboard_button("Вперёд »", "edit_page|" + std::to_string(page + 1)));
    rows.push_back(std::move(nav));
  }
  rows.push_back({inline_keyboard_button(_ui_text("✅ Готово", "✅ Done"), "edit_done")});
  rows.push_back({inline_keyboard_button(_ui_text("Отмена", "Cancel"), "edit_cancel")});
  return telegram::inline_keyboard_markup(rows);
}

asio::awaitable<HandlerResult> edit_cmd(Update& u, Context& ctx) {
  if (SELECTED_SYMBOLS().empty()) {
    co_await ctx.reply_text(u, _ui_text("Список торгуемых монет пуст.", "The trading coin list is empty."));
    co_return telegram::END;
  }
  Json& w = working(ctx);
  w = Json::array();
  for (const auto& s : SELECTED_SYMBOLS()) w.push_back(s);
  ctx.user_data[K_PAGE] = 0;
  telegram::SendMessageOptions o;
  o.reply_markup = build_edit_keyboard(ctx);
  co_await ctx.reply_text(u,
                          _ui_text("Выберите монеты для удаления (нажмите 'Готово' для сохранения):",
                                   "Select coins to remove (press 'Done' to save):"),
                          o);
  co_return EDIT_CHOICE;
}

asio::awaitable<HandlerResult> edit_delete_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string data = u.callback_data();
  const auto bar = data.find('|');
  // Takes the text between the first and second bar, or up to the end: "edit_del|BTCUSDT" gives
  // BTCUSDT.
  const std::string sym = bar == std::string::npos ? std::string() : data.substr(bar + 1, data.find('|', bar + 1) - bar - 1);
  Json& w = working(ctx);
  // Only the first match goes; a symbol already gone, as after a double press, changes nothing.
  // Leaving the loop at once matters because erase invalidates the iterator.
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (it->is_string() && it->get<std::string>() == sym) {
      w.erase(it);
      break;
    }
  }
  co_await edit_with_plain_retry(ctx, u, _ui_text("Выберите монеты для удаления:", "Select coins to remove:"), keyboard_of(ctx));
  co_return EDIT_CHOICE;
}

asio::awaitable<HandlerResult> edit_page_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const std::string data = u.callback_data();
  const auto n = json_to_int(Json(data.substr(data.find('|') + 1)));
  const int pages = page_count(working(ctx).size());
  // The range check runs in long long, before the narrowing to int; text that is no number leads
  // to page 0.
  ctx.user_data[K_PAGE] = n ? std::clamp(static_cast<int>(std::clamp<long long>(*n, 0, pages - 1)), 0, pages - 1) : 0;
  co_await edit_with_plain_retry(ctx, u, _ui_text("Выберите монеты для удаления:", "Select coins to remove:"), keyboard_of(ctx));
  co_return EDIT_CHOICE;
}

// Checks the stored node directly instead of calling working(), which would create an empty list
// and let it overwrite the saved one.
asio::awaitable<HandlerResult> edit_done_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  // The working list went with the dialog data: the saved list stays as it is.
  if (!ctx.user_data.is_object() || !ctx.user_data.contains(K_WORKING) || !ctx.user_data[K_WORKING].is_array()) {
    QB_LOG_WARNING(edit_log(), "[EDIT] done without a working list: the saved list is kept");
    co_await edit_with_plain_retry(ctx, u,
                                   _ui_text("⚠️ Список для редактирования не найден (диалог был сброшен). Сохранённый "
                                            "список не изменён. Откройте /edit заново.",
                                            "⚠️ The list being edited is gone (the dialog was reset). The saved list "
                                            "was not changed. Open /edit again."));
    co_return telegram::END;
  }
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& v : ctx.user_data[K_WORKING]) {
    if (!v.is_string()) continue;
    // Trimming and upper-casing come before the duplicate check, so " btcusdt" and "BTCUSDT"
    // become one entry, at the place of the first.
    std::string s = text::to_upper(text::trim(v.get<std::string>()));
    if (!s.empty() && seen.insert(s).second) list.push_back(std::move(s));
  }
  save_selected_symbols(list);
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) joined += (i ? ", `" : "`") + list[i] + "`";
  const std::string t =
      _ui_text("✅ **Список сохранен!**", "✅ **List saved!**") + "\n\n" +
      _ui_text("Новый список монет для торговли: ", "New trading coin list: ") + (list.empty() ? _ui_text("пусто", "empty") : joined);
  telegram::EditMessageOptions o;
  o.parse_mode = "Markdown";
  co_await edit_with_plain_retry(ctx, u, t, o);
  // Clears the whole dialog data, not just the two edit keys, once the result is shown.
  ctx.user_data = Json::object();
  co_return telegram::END;
}

std::shared_ptr<telegram::ConversationHandler> build_edit_symbols_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "edit_symbols_conversation";
  o.entry_points = {command_handler("edit", edit_cmd)};
  o.states[EDIT_CHOICE] = {callback_prefix("edit_del|", edit_delete_callback),
                           callback_prefix("edit_page|", edit_page_callback)};
  o.fallbacks = {callback_exact("edit_done", edit_done_callback),
                 callback_exact("edit_cancel", universal_cancel_conversation)};
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
