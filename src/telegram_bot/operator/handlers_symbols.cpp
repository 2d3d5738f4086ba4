/*
 * Shows a paged list of coins with tick marks and handles the presses on it. The whole picker
 * lives as one JSON object in the user's data: _init_symbol_picker_state writes it, and
 * add_symbols_callback loads it, applies one action, stores it and redraws the message. The key of
 * that object is also the prefix of the button data. Two flows, "start" and "add", share the code
 * and differ in their texts, their dialog state and the step run on confirmation. That step must
 * be registered with set_picker_confirm_step before a user can confirm.
 */
#include "telegram_bot/operator/handlers_symbols.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <algorithm>
#include <map>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> sym_log() { return get_logger("telegram_bot.symbols"); }

// Keyed by flow name. Being a function-local static, the map exists at its first use, so steps can
// be registered even during static initialization.
std::map<std::string, PickerConfirmStep>& confirm_steps() {
  static std::map<std::string, PickerConfirmStep> m;
  return m;
}

// Any flow other than "start" gets the label for adding.
std::string default_confirm_label(const std::string& flow) {
  return flow == "start" ? "➡️ Далее" : "✅ Добавить выбранные";
}

// Tolerates stored data of the wrong shape: a value that is not an array gives an empty list, and
// elements that do not convert to a string are skipped.
std::vector<std::string> json_strings(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (auto s = json_to_string(v)) out.push_back(*s);
  return out;
}

// Starts from an explicit array so that an empty list is stored as [] and not as null.
Json sym_to_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// With 25 items and 10 per page there are (25 + 9) / 10 = 3 pages, so page 7 becomes 2 and page -1
// becomes 0. An empty list still has one page, and a page size of 0 counts as 1, which avoids a
// division by zero.
int _clamp_picker_page(int count, int page, int per_page) {
  const int pp = std::max(1, per_page);
  const int pages = std::max(1, (std::max(0, count) + pp - 1) / pp);
  return std::clamp(page, 0, pages - 1);
}

// The key names are shared with from_json; a field added here is lost on the next press unless it
// is read there too.
Json SymbolPickerState::to_json() const {
  return Json{{"flow", flow},           {"candidates", sym_to_array(candidates)},
              {"selected", sym_to_array(selected)}, {"active_now", sym_to_array(active_now)},
              {"entry_tf", entry_tf},   {"page", page},
              {"cards_only", cards_only}, {"apply_symbol_cards", apply_symbol_cards},
              {"confirm_label", confirm_label}};
}

// Missing fields take defaults, with cards applied and the filter off, so an incomplete object
// still gives a usable picker. The page is not checked here; the keyboard builder and the callback
// clamp it.
SymbolPickerState SymbolPickerState::from_json(const Json& j) {
  SymbolPickerState s;
  if (!j.is_object()) return s;
  s.flow = cfg_get<std::string>(j, "flow", "add");
  if (s.flow.empty()) s.flow = "add";
  if (auto it = j.find("candidates"); it != j.end()) s.candidates = json_strings(*it);
  if (auto it = j.find("selected"); it != j.end()) s.selected = json_strings(*it);
  if (auto it = j.find("active_now"); it != j.end()) s.active_now = json_strings(*it);
  s.entry_tf = cfg_get<std::string>(j, "entry_tf", "");
  s.page = static_cast<int>(cfg_get<long long>(j, "page", 0));
  s.cards_only = cfg_get<bool>(j, "cards_only", false);
  s.apply_symbol_cards = cfg_get<bool>(j, "apply_symbol_cards", true);
  s.confirm_label = cfg_get<std::string>(j, "confirm_label", "");
  return s;
}

// Starts a picker and overwrites the user's previous one, so buttons of an older picker message
// act on the new state from then on.
SymbolPickerState _init_symbol_picker_state(Context& ctx, const PickerInit& init) {
  SymbolPickerState s;
  s.flow = init.flow.empty() ? "add" : init.flow;
  // The lists are normalized once at the start, since later presses compare symbols by exact text.
  s.candidates = normalize_symbol_list(init.candidates);
  s.selected = normalize_symbol_list(init.selected);
  s.active_now = normalize_symbol_list(init.active_now);
  s.entry_tf = _normalize_tf_value(init.entry_tf, "1m");
  s.page = 0;
  s.cards_only = init.cards_only;
  s.apply_symbol_cards = init.apply_symbol_cards;
  // A label that was not given is chosen by flow. One given as an empty string is stored as it is
  // and replaced when the keyboard is drawn.
  s.confirm_label = init.confirm_label ? *init.confirm_label : default_confirm_label(s.flow);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  ctx.user_data[ADD_SYM_NS] = s.to_json();
  return s;
}

std::string _build_add_symbols_text(const std::vector<std::string>& candidates, const std::vector<std::string>& selected,
                                    const std::vector<std::string>& active_now, const std::string& entry_tf,
                                    bool cards_only, const std::string& flow, bool apply_symbol_cards) {
  const bool start = flow == "start";
  // Counted over all candidates and not over the filtered view, so the numbers in the text stay
  // the same when the filter is switched.
  const auto [with, without] = _split_symbols_by_passport(candidates, entry_tf);
  std::vector<std::string> lines;
  lines.push_back("🔵 " + (start ? _ui_text("Запуск торговли", "Start Trading") : _ui_text("Добавление монет", "Add Coins")));
  lines.push_back("Card TF: " + text::to_upper(entry_tf));
  lines.push_back(_ui_text("В списке: ", "In list: ") + std::to_string(candidates.size()) +
                  _ui_text(" | С картами: ", " | With cards: ") + std::to_string(with.size()) +
                  _ui_text(" | Без карты: ", " | Without card: ") + std::to_string(without.size()));
  lines.push_back(_ui_text("Выбрано: ", "Selected: ") + std::to_string(selected.size()));
  lines.push_back(_ui_text("Карты: ", "Cards: ") + _symbol_cards_mode_text(apply_symbol_cards) + ".");
  lines.push_back(_ui_text("Пометки: 🟢 карта есть, ⚪ карты нет.", "Legend: 🟢 has card, ⚪ no card."));
  lines.push_back(_card_status_lines(selected, entry_tf, 8));
  if (cards_only)
    lines.push_back(_ui_text("Фильтр: показаны только монеты с картами.", "Filter: only coins with cards are shown."));
  // Exactly one of four notes is added. Disabled cards are tested first because they put every
  // coin on the base config, which makes the note about coins without a card pointless.
  if (!apply_symbol_cards && start) {
    lines.push_back(_ui_text("Карты отключены: все выбранные монеты будут запущены с базовым конфигом.",
                             "Cards disabled: all selected coins will run with the base config."));
  } else if (!apply_symbol_cards) {
    lines.push_back(_ui_text("Карты отключены: после подтверждения текущая сессия перейдет на базовый конфиг.",
                             "Cards disabled: after confirmation the current session will switch to the base config."));
  } else if (start) {
    lines.push_back(_ui_text("Монеты без карты будут запущены с базовым конфигом.",
                             "Coins without cards will run with the base config."));
  } else {
    lines.push_back(_ui_text("Монеты без карты будут добавлены с базовым конфигом.",
                             "Coins without cards will be added with the base config."));
    const auto active = normalize_symbol_list(active_now);
    // The coins already trading are listed only in the add flow with cards enabled.
    if (!active.empty())
      lines.push_back("Уже в торговле (" + std::to_string(active.size()) + "): " + _preview_symbols(active, 6, entry_tf));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

Json _build_add_symbols_keyboard(const std::vector<std::string>& candidates, const std::set<std::string>& selected,
                                 const std::vector<std::string>&, int page, const std::string& entry_tf, bool cards_only,
                                 const std::string& confirm_label, bool apply_symbol_cards) {
  using telegram::inline_keyboard_button;
  // Filtering comes before paging, so the page count and the row indexes refer to what the user
  // actually sees.
  const auto visible = _filter_symbols_by_passport(candidates, entry_tf, cards_only);
  const int count = static_cast<int>(visible.size());
  // Clamped here as well, so a stale page number cannot push the row loop outside the list.
  const int p = _clamp_picker_page(count, page, ADD_SYM_PER_PAGE);
  const int pages = std::max(1, (count + ADD_SYM_PER_PAGE - 1) / ADD_SYM_PER_PAGE);
  // Button data has the form prefix:action:argument:page, for example prefix:toggle:BTCUSDT:2. The
  // callback reads the action and the argument by position, so neither may contain a colon.
  const std::string ns = std::string(ADD_SYM_NS) + ":";
  const std::string ps = std::to_string(p);
  std::vector<std::vector<Json>> rows;
  const int from = p * ADD_SYM_PER_PAGE;
  // With 25 visible coins, 10 per page and page 2, this runs from 20 to 24; the min stops it at
  // the end of a short last page.
  for (int i = from; i < std::min(count, from + ADD_SYM_PER_PAGE); ++i) {
    const auto& s = visible[static_cast<std::size_t>(i)];
    rows.push_back({inline_keyboard_button(_symbol_card_label(s, selected.count(s) != 0, entry_tf),
                                           ns + "toggle:" + s + ":" + ps)});
  }
  // An empty list still gets one row that explains why; its "noop" action just redraws the picker.
  if (rows.empty())
    rows.push_back({inline_keyboard_button(cards_only ? "Нет монет с картами для этого TF" : "Нет доступных монет для выбора",
                                           ns + "noop:" + ps)});
  std::vector<Json> nav;
  // An arrow appears only if there is a page in that direction, so a single page has no navigation
  // row.
  if (p > 0) nav.push_back(inline_keyboard_button("« Назад", ns + "page:" + std::to_string(p - 1)));
  if (p < pages - 1) nav.push_back(inline_keyboard_button("Вперёд »", ns + "page:" + std::to_string(p + 1)));
  if (!nav.empty()) rows.push_back(nav);
  // This button and the next one offer the opposite of the current setting, and their data names
  // the new value.
  rows.push_back({cards_only ? inline_keyboard_button(_ui_text("📋 Показать все", "📋 Show all"), ns + "filter:all:" + ps)
                             : inline_keyboard_button(_ui_text("🟢 Только с картами", "🟢 Only with cards"),
                                                      ns + "filter:cards:" + ps)});
  rows.push_back({inline_keyboard_button(_symbol_cards_toggle_label(apply_symbol_cards),
                                         ns + (apply_symbol_cards ? "apply:off:" : "apply:on:") + ps)});
  rows.push_back({inline_keyboard_button(confirm_label, ns + "confirm:" + ps),
                  inline_keyboard_button(_ui_text("Отмена", "Cancel"), ns + "cancel:" + ps)});
  return telegram::inline_keyboard_markup(rows);
}

namespace {

std::string picker_text(const SymbolPickerState& s) {
  return _build_add_symbols_text(s.candidates, s.selected, s.active_now, s.entry_tf, s.cards_only, s.flow,
                                 s.apply_symbol_cards);
}
Json picker_keyboard(const SymbolPickerState& s) {
  // Covers states whose label is empty, for instance because it was missing from the stored
  // object.
  const std::string label = s.confirm_label.empty() ? default_confirm_label(s.flow) : s.confirm_label;
  return _build_add_symbols_keyboard(s.candidates, {s.selected.begin(), s.selected.end()}, s.active_now, s.page,
                                     s.entry_tf, s.cards_only, label, s.apply_symbol_cards);
}

int flow_state(const std::string& flow) { return flow == "start" ? START_TRADE_ADD_SYMBOLS : ADD_SYMBOLS_SELECT; }

// Telegram refuses an edit that changes nothing, which is normal here after a press that leaves
// the picker as it was. That refusal is ignored; other errors are logged and the dialog goes on.
asio::awaitable<void> edit_picker(Context& ctx, Update& u, const std::string& text, std::optional<Json> kb) {
  telegram::EditMessageOptions o;
  o.reply_markup = std::move(kb);
  try {
    co_await ctx.edit_message_text(u, text, o);
  } catch (const std::exception& e) {
    if (!is_message_not_modified(std::current_exception()))
      QB_LOG_ERROR(sym_log(), "[ADD] Не удалось обновить picker монет: {}", e.what());
  }
}

}  // namespace

// Sends the picker as a new message; later changes edit that message through edit_picker.
asio::awaitable<void> reply_with_picker(Context& ctx, const Update& u, const SymbolPickerState& state) {
  telegram::SendMessageOptions o;
  o.reply_markup = picker_keyboard(state);
  co_await ctx.reply_text(u, picker_text(state), o);
}

// A second registration for the same flow replaces the first.
void set_picker_confirm_step(const std::string& flow, PickerConfirmStep step) { confirm_steps()[flow] = std::move(step); }

// The actions fall into two groups: confirm and cancel return from inside their branches, while
// page, toggle, filter, apply and noop change the state and share the redraw at the end.
asio::awaitable<HandlerResult> add_symbols_callback(Update& u, Context& ctx) {
  const std::string data = u.callback_data();
  if (!u.callback_query() || data.empty()) co_return ADD_SYMBOLS_SELECT;
  co_await ctx.answer_callback_query(u);
  const std::string ns = std::string(ADD_SYM_NS) + ":";
  if (data.rfind(ns, 0) != 0) co_return ADD_SYMBOLS_SELECT;

  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // Remembers whether a picker was really stored. Without one the press is handled on defaults,
  // and nothing is written back, so an old button does not bring a finished picker back to life.
  const bool stored = ctx.user_data.contains(ADD_SYM_NS) && ctx.user_data[ADD_SYM_NS].is_object();
  SymbolPickerState st = stored ? SymbolPickerState::from_json(ctx.user_data[ADD_SYM_NS]) : SymbolPickerState{};
  // The config is consulted before normalizing, so its value passes through the same normalization
  // as a stored one.
  if (st.entry_tf.empty()) st.entry_tf = _get_entry_tf_from_config();
  st.entry_tf = _normalize_tf_value(st.entry_tf, "1m");
  if (st.confirm_label.empty()) st.confirm_label = default_confirm_label(st.flow);
  // As a set the selection has no duplicates, and it is written back in sorted order, not in the
  // order of the presses.
  std::set<std::string> selection(st.selected.begin(), st.selected.end());

  std::vector<std::string> parts;
  // Splits at each colon and keeps empty fields, so positions stay fixed: prefix:filter:cards:0
  // gives four parts with the action at index 1 and its argument at index 2.
  for (std::size_t b = 0;;) {
    const auto e = data.find(':', b);
    parts.push_back(data.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  const std::string action = parts.size() > 1 ? parts[1] : std::string();
  const std::string arg = parts.size() > 2 ? parts[2] : std::string();
  const int state_id = flow_state(st.flow);

  if (action == "page") {
    const auto n = json_to_int(Json(arg));
    // Text that is no number, a negative number or one from 1,000,000 up becomes page 0. The bound
    // keeps the cast to int in range; the real upper limit is applied by the clamp below.
    st.page = n && *n >= 0 && *n < 1'000'000 ? static_cast<int>(*n) : 0;
  } else if (action == "toggle") {
    // Only a symbol the picker offers reaches the selection.
    const auto& c = st.candidates;
    if (std::find(c.begin(), c.end(), arg) != c.end()) {
      // erase returns how many elements it removed: 1 means the coin was ticked and is now off, 0
      // means it was not ticked and is inserted.
      if (!selection.erase(arg)) selection.insert(arg);
    }
  } else if (action == "filter") {
    st.cards_only = arg == "cards";
    // The filter changes the length of the list, so the old page number no longer means the same
    // coins.
    st.page = 0;
  } else if (action == "apply") {
    st.apply_symbol_cards = arg.empty() || arg == "on";
  } else if (action == "confirm") {
    // Confirming nothing keeps the dialog in its current state and repeats the picker with a
    // warning under the text.
    if (selection.empty()) {
      st.selected.clear();
      telegram::EditMessageOptions o;
      o.reply_markup = picker_keyboard(st);
      co_await edit_picker(ctx, u, picker_text(st) + "\n\n⚠️ Вы не выбрали ни одной монеты.", *o.reply_markup);
      co_return state_id;
    }
    auto it = confirm_steps().find(st.flow);
    if (it == confirm_steps().end() || !it->second) {
      QB_LOG_ERROR(sym_log(), "[ADD] No confirm step for flow {}", st.flow);
      // With no step to run, the picker is dropped and the dialog ended, so the user is not left
      // with a button that cannot succeed.
      ctx.user_data.erase(ADD_SYM_NS);
      co_return telegram::END;
    }
    std::vector<std::string> sel(selection.begin(), selection.end());
    // Copied so the function stays alive in this coroutine's frame even if the registration is
    // replaced while it runs. Its result becomes the next dialog state, and the picker's stored
    // state is not erased here.
    auto step = it->second;
    co_return co_await step(u, ctx, std::move(sel), st.entry_tf, st.apply_symbol_cards);
  } else if (action == "cancel") {
    // Also clears the two entries of the start flow, so cancelling there leaves no half-made
    // choice behind. Erasing a key that is absent does nothing.
    for (const char* k : {ADD_SYM_NS, "start_trade_symbols", "start_trade_apply_symbol_cards"}) ctx.user_data.erase(k);
    co_await edit_picker(ctx, u, _ui_text("Операция отменена.", "The operation was cancelled."), std::nullopt);
    co_return telegram::END;
  } else if (action != "noop") {
    // An unknown action changes nothing and does not redraw.
    co_return state_id;
  }

  const auto visible = _filter_symbols_by_passport(st.candidates, st.entry_tf, st.cards_only);
  // Done after the action because a new filter may have shortened the list, and before saving so
  // that the stored page is a valid one.
  st.page = _clamp_picker_page(static_cast<int>(visible.size()), st.page, ADD_SYM_PER_PAGE);
  st.selected.assign(selection.begin(), selection.end());
  if (stored) ctx.user_data[ADD_SYM_NS] = st.to_json();
  co_await edit_picker(ctx, u, picker_text(st), picker_keyboard(st));
  co_return state_id;
}

}  // namespace qb
