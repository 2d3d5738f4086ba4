/*
 * Runs the /backtest dialog as a chain of steps from backtest mode through symbols, timeframe,
 * period, training weeks, capital, leverage, risk, filters and equity output to a final preview.
 * Handlers check the pressed button or typed text, write it into one draft kept in ctx.user_data,
 * draw the next step and return its state constant. Config overrides collect under temp_config in
 * that draft and are read with CONFIG() as fallback. The draft must be looked up again after
 * sibling keys are written, because inserting into this Json moves its values. make_conversation
 * ties callback data and typed text to states, and the last press goes to an installed run step.
 */
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include "backtest/bt_effective_config.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_params.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::inline_keyboard_button;
using telegram::inline_keyboard_markup;
using telegram::Update;

namespace bt_wizard_detail {

std::shared_ptr<spdlog::logger> btlog() { return get_logger("telegram_bot.backtest"); }

// Key of the draft inside ctx.user_data. The bt_all_symbols, bt_visible_symbols and bt_cards_only
// entries sit beside it, so writing one of those for the first time can move the draft and leave
// earlier references to it dangling.
constexpr const char* K_DRAFT = "backtest_params";
using Rows = std::vector<std::vector<Json>>;

std::string T(std::string_view ru, std::string_view en) { return _ui_text(ru, en); }

// Holds the handler that starts the run, as a function-local static so it exists on first use
// whatever the initialization order. It is empty until set_backtest_run_confirmed_step fills it,
// and run_confirmed_callback tests for that.
telegram::HandlerFn& run_step() {
  static telegram::HandlerFn f;
  return f;
}

// ---- draft access ----

Json* draft_of(Context& ctx) {
  // Looks without creating: nullptr means that no draft exists or that the stored value is not an
  // object. Handlers that must report a lost session use this instead of draft_or_new, which would
  // hide the loss behind an empty draft.
  if (!ctx.user_data.is_object() || !ctx.user_data.contains(K_DRAFT)) return nullptr;
  Json& d = ctx.user_data[K_DRAFT];
  return d.is_object() ? &d : nullptr;
}
Json& draft_or_new(Context& ctx) {
  // Anything that is not an object is overwritten, so callers get a writable draft in all cases. A
  // draft made here is empty and lacks the defaults of fresh_draft; the readers therefore supply
  // their own, such as cards on and independent mode.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  Json& d = ctx.user_data[K_DRAFT];
  if (!d.is_object()) d = Json::object();
  return d;
}
// Walks the path from root and creates what is missing, replacing a non-object on the way with an
// empty object, so a scalar at an inner key is lost. The path ends at an object, and the caller
// then sets a leaf on it. The returned reference lasts only until a sibling is inserted at any
// level above it.
Json& obj_at(Json& root, std::initializer_list<std::string> path) {
  Json* cur = &root;
  for (const auto& k : path) {
    // A fresh or null root is turned into an object before operator[] with a string key, which
    // throws on arrays and scalars.
    if (!cur->is_object()) *cur = Json::object();
    Json& next = (*cur)[k];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  return *cur;
}
// The override tree has the same layout as CONFIG(), which lets one dotted path or one helper
// serve both of them.
Json& tree_of(Json& draft) { return obj_at(draft, {"temp_config"}); }

Json fresh_draft() {
  // Starting state of the dialog. The mode and equity values sit in the tree under
  // backtest_settings, so the tree is non-empty from the start and wizard_tf reads it rather than
  // CONFIG(). Symbols, dates and the card switch stay outside the tree, directly in the draft.
  return Json{{"symbols", Json::array()},
              {"temp_config",
               {{"backtest_settings", {{"execution_mode", "independent"}, {"equity_output_mode", "off"}}}}},
              {"start_date", ""},
              {"end_date", ""},
              {"apply_symbol_cards", true}};
}

// Tolerant read: a value that is not an array gives an empty list, and elements that are not
// strings are skipped instead of throwing.
std::vector<std::string> str_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
std::vector<std::string> selection(const Json& draft) {
  return draft.contains("symbols") ? str_list(draft["symbols"]) : std::vector<std::string>{};
}
// Cards count as applied when the key is missing or cannot be read as a boolean; cards_only makes
// the opposite choice and defaults to false.
bool apply_cards(const Json& draft) {
  return draft.contains("apply_symbol_cards") ? json_to_bool(draft["apply_symbol_cards"]).value_or(true) : true;
}
bool cards_only(const Context& ctx) {
  return ctx.user_data.is_object() && ctx.user_data.contains("bt_cards_only") &&
         json_to_bool(ctx.user_data["bt_cards_only"]).value_or(false);
}

// Takes the payload after the first bar: "bt_tf|5m" gives "5m". Data without a bar gives an empty
// string, which the handlers' lists of accepted values then reject.
std::string after_bar(const std::string& data) {
  const auto p = data.find('|');
  return p == std::string::npos ? std::string() : data.substr(p + 1);
}

// Wizard timeframe: of the override tree, or of CONFIG while the tree is empty.
std::string wizard_tf(const Json& draft) {
  // The tree pointer stays null for a draft without temp_config, and both that case and an empty
  // tree end in the CONFIG() lookup below.
  const Json* tree = draft.is_object() && draft.contains("temp_config") ? &draft["temp_config"] : nullptr;
  if (tree && tree->is_object() && !tree->empty()) return _bt_active_tf_from_cfg(*tree);
  return _bt_active_tf_from_cfg(CONFIG());
}

// Finds the timeframe against which symbol cards are matched. The draft's strategies_config comes
// first, then the draft's entry_tf, then the configuration. After M15 is picked in step 3 and the
// user goes back to step 2, the tree holds pivot_breakout.entry_logic.timeframe = 15m, and the
// card counts follow it as long as the active strategy has no node of its own in the tree.
std::string resolve_entry_tf(const Json& draft) {
  try {
    const Json* sc = cfg_find(draft, "temp_config.strategies_config");
    if (sc && sc->is_object()) {
      // The active strategy comes from CONFIG(), not from the draft. When the tree has no object
      // for it, the pivot_breakout node is used, which is where tf_choice_callback writes.
      std::string strat = cfg_get<std::string>(CONFIG(), "active_strategy", "pivot_breakout");
      const Json* node = sc->contains(strat) ? &(*sc)[strat] : nullptr;
      if (!node || !node->is_object()) node = sc->contains("pivot_breakout") ? &(*sc)["pivot_breakout"] : nullptr;
      if (node && node->is_object()) {
        // entry_logic.timeframe outranks active_tf, and a null in either counts as not set.
        if (const Json* t = cfg_find(*node, "entry_logic.timeframe"); t && !t->is_null()) return _normalize_tf_value(*t);
        if (const Json* t = cfg_find(*node, "active_tf"); t && !t->is_null()) return _normalize_tf_value(*t);
      }
    }
    // An exception from a lookup or a normalization lands in the empty catch below, so a malformed
    // draft falls through to the configured timeframe instead of breaking the symbol step.
    if (draft.contains("entry_tf") && !draft["entry_tf"].is_null()) return _normalize_tf_value(draft["entry_tf"]);
  } catch (...) {
  }
  return _normalize_tf_value(_get_entry_tf_from_config());
}

bool not_modified(const std::exception& e) {
  // Telegram answers an edit that would leave a message the same with an error holding this
  // phrase. The text is lowercased first, so the match does not depend on its capitals.
  return text::to_lower(e.what()).find("message is not modified") != std::string::npos;
}

// Edits the pressed message; a redraw that changes nothing ("message is not modified") counts as done.
asio::awaitable<void> edit(Update& u, Context& ctx, std::string text, telegram::EditMessageOptions o = {}) {
  // The exception is kept and judged after the catch block. Everything but the "not modified" case
  // is rethrown, cancellation included, so callers of edit see real failures.
  std::exception_ptr err;
  try {
    co_await ctx.edit_message_text(u, std::move(text), std::move(o));
  } catch (...) {
    err = std::current_exception();
  }
  if (err && !is_message_not_modified(err)) std::rethrow_exception(err);
}

// Acknowledges the button press, which stops the client's progress indicator. A failure here must
// not stop the step, so it is logged and dropped.
asio::awaitable<void> answer(Update& u, Context& ctx) {
  try {
    co_await ctx.answer_callback_query(u);
  } catch (const boost::system::system_error& e) {
    // operation_aborted is how asio reports a cancelled operation. It has to travel on so that the
    // coroutine unwinds; swallowing it would let the handler run on after a cancel.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_WARNING(btlog(), "[BT] answer failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(btlog(), "[BT] answer failed: {}", e.what());
  }
}

// A step from a button edits the pressed message; from typed text it is a new message.
asio::awaitable<void> show(Update& u, Context& ctx, const std::string& text, std::optional<Json> kb,
                           std::optional<std::string> parse_mode = std::nullopt) {
  // The presence of a callback query decides the route, so one show_ function serves both a
  // pressed button and the typed input that leads to the same step.
  if (u.callback_query()) {
    telegram::EditMessageOptions o;
    o.reply_markup = std::move(kb);
    o.parse_mode = std::move(parse_mode);
    co_await edit(u, ctx, text, std::move(o));
  } else {
    telegram::SendMessageOptions o;
    o.reply_markup = std::move(kb);
    o.parse_mode = std::move(parse_mode);
    co_await ctx.reply_text(u, text, o);
  }
}

// Common exit for callback data a handler does not accept. The press is still answered, the draft
// is not changed by this function, and nullopt names no next state, just as the typed-input
// handlers return it when they ask again.
asio::awaitable<HandlerResult> unexpected(Update& u, Context& ctx) {
  QB_LOG_WARNING(btlog(), "[BT] unexpected callback: {}", u.callback_data());
  co_await answer(u, ctx);
  co_return std::nullopt;
}

// Ends the conversation with a last message. The edit is sent without a reply markup, while a
// typed update gets a new message instead.
asio::awaitable<HandlerResult> end_with(Update& u, Context& ctx, const std::string& text) {
  if (u.callback_query()) {
    co_await answer(u, ctx);
    co_await edit(u, ctx, text);
  } else {
    co_await ctx.reply_text(u, text);
  }
  co_return telegram::END;
}

// ---- keyboards and texts ----

Json exec_mode_keyboard(const std::string& mode) {
  const std::string lang = _ui_lang();
  // mark compares the current mode with the button's own value, so one button carries the check
  // mark. _bt_get_execution_mode returns nothing but the two values used here, so a mode taken
  // from it matches one of them.
  auto mark = [&](const char* m) { return std::string(mode == m ? "✅" : "🔲") + " " + _bt_execution_mode_label(m, lang); };
  return inline_keyboard_markup({{inline_keyboard_button(mark("independent"), "bt_exec_mode|independent")},
                                 {inline_keyboard_button(mark("portfolio_overlay_fixed"),
                                                         "bt_exec_mode|portfolio_overlay_fixed")},
                                 {inline_keyboard_button(T("❌ Отмена", "❌ Cancel"), "bt_cancel_conv")}});
}
std::string exec_mode_text() {
  return T("Шаг 1: Выберите режим бэктеста\n\nНезависимый режим считает каждую монету отдельно.\nПортфельный overlay "
           "строит общий счёт поверх карты сделок и пока поддерживает только fixed-risk.",
           "Step 1: Choose the backtest mode\n\nIndependent mode evaluates each coin separately.\nPortfolio overlay "
           "builds a shared account from the trade map and currently supports fixed-risk only.");
}

// Puts the draft's selection ahead of SELECTED_SYMBOLS(), so a chosen symbol stays listed even
// when the shared list does not hold it. Duplicates are likely and left in; the callers sort and
// deduplicate or normalize the result.
std::vector<std::string> listed_symbols(const Json& draft) {
  std::vector<std::string> all = selection(draft);
  for (const auto& s : SELECTED_SYMBOLS()) all.push_back(s);
  return all;
}

std::string symbol_text(Context& ctx) {
  // Works on a copy of the draft, so nothing in the text depends on references into ctx.user_data.
  const Json draft = draft_or_new(ctx);
  const std::string lang = _ui_lang();
  const auto list = normalize_symbol_list(listed_symbols(draft));
  const std::string tf = resolve_entry_tf(draft);
  // The split depends on the timeframe: changing it in step 3 can move a symbol between the two
  // counts.
  const auto [with, without] = _split_symbols_by_passport(list, tf);
  const auto sel = selection(draft);
  std::string t = T("Шаг 2: Выберите символы для бэктеста.", "Step 2: Select symbols for backtest.") + "\n";
  t += T("Режим БТ", "BT mode") + ": " + _bt_execution_mode_label(_bt_get_execution_mode(draft), lang) + "\n";
  t += "Card TF: " + text::to_upper(tf) + "\n";
  t += T("В списке", "In list") + ": " + std::to_string(list.size()) + " | " + T("С картами", "With cards") + ": " +
       std::to_string(with.size()) + " | " + T("Без карты", "Without card") + ": " + std::to_string(without.size()) +
       "\n";
  t += T("Выбрано", "Selected") + ": " + std::to_string(sel.size()) + "\n";
  t += T("Карты", "Cards") + ": " + _symbol_cards_mode_text(apply_cards(draft)) + ".\n";
  t += T("Пометки: 🟢 карта есть, ⚪ карты нет.", "Legend: 🟢 has card, ⚪ no card.") + "\n";
  t += _card_status_lines(sel, tf, 6);
  if (cards_only(ctx)) t += "\n" + T("Фильтр: показаны только монеты с картами.", "Filter: only coins with cards are shown.");
  if (!apply_cards(draft))
    t += "\n" + T("Монеты с картами будут протестированы по базовому конфигу.",
                  "Coins with cards will be backtested using the base config.");
  return t;
}

// Builds the symbol step's buttons and also stores two lists in ctx.user_data: everything on offer
// and what the filter leaves visible. symbol_toggle_callback reads both back to check a pressed
// symbol and to decide what "all" covers, so the keyboard has to be built again after a change of
// filter.
Json symbol_keyboard(Context& ctx) {
  const Json draft = draft_or_new(ctx);  // a copy: writing the dialog data below moves the draft
  std::vector<std::string> syms = listed_symbols(draft);
  std::sort(syms.begin(), syms.end());
  // std::unique removes adjacent repeats only, so the sort before it is needed. The order also
  // keeps buttons in place between redraws.
  syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  // With nothing to offer, the sole button carries the cancel callback. The return comes before
  // the stored lists are touched.
  if (syms.empty())
    return inline_keyboard_markup({{inline_keyboard_button(T("Нет символов. /search", "No symbols. /search"), "bt_cancel_conv")}});
  ctx.user_data["bt_all_symbols"] = syms;
  const std::string tf = resolve_entry_tf(draft);
  const bool only = cards_only(ctx);
  const auto visible = _filter_symbols_by_passport(syms, tf, only);
  ctx.user_data["bt_visible_symbols"] = visible;
  const auto selv = selection(draft);
  // Sets make the selected and carded checks below cheap, since both are done for each visible
  // symbol.
  const std::set<std::string> sel(selv.begin(), selv.end());
  const auto with_cards = _split_symbols_by_passport(visible, tf).first;
  const std::set<std::string> carded(with_cards.begin(), with_cards.end());
  Rows rows;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    // Starts a new row at indexes 0, 3, 6 and so on: seven symbols give rows of three, three and
    // one. No row is opened when the filter leaves nothing visible, and the control rows below
    // still appear.
    if (i % 3 == 0) rows.emplace_back();
    rows.back().push_back(inline_keyboard_button(
        _symbol_card_label_for(visible[i], sel.count(visible[i]) != 0, carded.count(visible[i]) != 0),
        "bt_sym_toggle|" + visible[i]));
  }
  // The filter button shows the opposite of the current view, and its callback data names the view
  // to switch to, not the present one.
  rows.push_back({inline_keyboard_button(T("🔄 Все/Снять все", "🔄 All / Clear"), "bt_sym_toggle_all"),
                  only ? inline_keyboard_button(T("📋 Показать все", "📋 Show all"), "bt_sym_filter|all")
                       : inline_keyboard_button(T("🟢 Только с картами", "🟢 Cards only"), "bt_sym_filter|cards")});
  const bool apply = apply_cards(draft);
  // As with the filter, the data carries the new value: while cards are applied the button sends
  // "off".
  rows.push_back({inline_keyboard_button(_symbol_cards_toggle_label(apply), apply ? "bt_sym_apply|off" : "bt_sym_apply|on")});
  rows.push_back({inline_keyboard_button(T("➡️ Далее", "➡️ Next"), "bt_sym_confirm")});
  rows.push_back({inline_keyboard_button(T("⬅️ Назад (Режим БТ)", "⬅️ Back (BT mode)"), "bt_back|to_exec_mode")});
  rows.push_back({inline_keyboard_button(T("❌ Отмена", "❌ Cancel"), "bt_cancel_conv")});
  return inline_keyboard_markup(rows);
}

Json cancel_row_button() { return inline_keyboard_button(T("❌ Отмена", "❌ Cancel"), "bt_cancel_conv"); }

Json tf_keyboard() {
  // The values after the bar are the exact strings that tf_choice_callback accepts; a new button
  // needs its value added there too.
  return inline_keyboard_markup({{inline_keyboard_button("M1", "bt_tf|1m"), inline_keyboard_button("M5", "bt_tf|5m"),
                                  inline_keyboard_button("M15", "bt_tf|15m")},
                                 {inline_keyboard_button(T("⬅️ Назад (Символы)", "⬅️ Back (Symbols)"), "bt_back|to_symbols")},
                                 {cancel_row_button()}});
}
Json period_keyboard() {
  // The payloads here are matched by name in period_choice_callback. Only "manual" leads to typed
  // dates; the others are turned into a start and an end at once.
  return inline_keyboard_markup(
      {{inline_keyboard_button(T("Неделя", "Week"), "bt_period|7d"), inline_keyboard_button(T("Месяц", "Month"), "bt_period|30d")},
       {inline_keyboard_button(T("С начала месяца", "From month start"), "bt_period|month_start"),
        inline_keyboard_button(T("С начала года", "From year start"), "bt_period|year_start")},
       {inline_keyboard_button(T("⌨️ Ввести даты", "⌨️ Enter dates"), "bt_period|manual")},
       {inline_keyboard_button(T("⬅️ Назад (Таймфрейм)", "⬅️ Back (Timeframe)"), "bt_back|to_tf")},
       {cancel_row_button()}});
}
Json weeks_keyboard() {
  // Preset weeks must stay in step with the list checked in train_weeks_callback, which converts
  // the text only after that check.
  return inline_keyboard_markup({{inline_keyboard_button(T("12 нед.", "12 weeks"), "bt_train_weeks|12"),
                                  inline_keyboard_button(T("24 нед.", "24 weeks"), "bt_train_weeks|24"),
                                  inline_keyboard_button(T("48 нед.", "48 weeks"), "bt_train_weeks|48")},
                                 {inline_keyboard_button(T("⌨️ Ввести вручную", "⌨️ Enter manually"), "bt_train_weeks|manual")},
                                 {inline_keyboard_button(T("⬅️ Назад", "⬅️ Back"), "bt_back|to_period")},
                                 {cancel_row_button()}});
}
Json capital_keyboard(const std::string& back) {
  // The back target is passed in rather than fixed, and the state that shows this keyboard has to
  // list that target in its back_handler, or the press is rejected as unexpected.
  return inline_keyboard_markup({{inline_keyboard_button("$300", "bt_capital|300"), inline_keyboard_button("$500", "bt_capital|500"),
                                  inline_keyboard_button("$1000", "bt_capital|1000")},
                                 {inline_keyboard_button(T("⌨️ Ввести вручную", "⌨️ Enter manually"), "bt_capital|manual")},
                                 {inline_keyboard_button(T("⬅️ Назад", "⬅️ Back"), back)}});
}
Json leverage_keyboard(const std::string& back) {
  return inline_keyboard_markup({{inline_keyboard_button("1x", "bt_leverage|1"), inline_keyboard_button("10x", "bt_leverage|10"),
                                  inline_keyboard_button("20x", "bt_leverage|20")},
                                 {inline_keyboard_button(T("⌨️ Ввести вручную", "⌨️ Enter manually"), "bt_leverage|manual")},
                                 {inline_keyboard_button(T("⬅️ Назад", "⬅️ Back"), back)},
                                 {cancel_row_button()}});
}
Json confirm_keyboard() {
  return inline_keyboard_markup({{inline_keyboard_button(T("✅ Запустить", "✅ Run"), "bt_run_confirm")},
                                 {inline_keyboard_button(T("⬅️ Назад (Экви)", "⬅️ Back (Equity)"), "bt_back|to_equity")},
                                 {inline_keyboard_button(T("🔄 Начать сначала", "🔄 Start over"), "bt_restart_conv")}});
}
// Offers "off" plus the one chart type that fits the mode: portfolio for the overlay, per_symbol
// otherwise. _bt_set_equity_output_mode enforces the same pairing when a value is stored, so the
// two must change together.
Json equity_keyboard(Context& ctx) {
  const Json& draft = draft_or_new(ctx);
  const std::string mode = _bt_get_equity_output_mode(draft);
  const bool overlay = _bt_get_execution_mode(draft) == "portfolio_overlay_fixed";
  auto mark = [&](const char* m, std::string label) { return std::string(mode == m ? "✅" : "🔲") + " " + label; };
  Rows rows;
  rows.push_back({inline_keyboard_button(mark("off", T("Не строить экви", "No equity chart")), "bt_equity_output|off")});
  if (overlay)
    rows.push_back({inline_keyboard_button(mark("portfolio", T("Общая экви по счёту", "Portfolio equity")),
                                           "bt_equity_output|portfolio")});
  else
    rows.push_back({inline_keyboard_button(mark("per_symbol", T("Экви по каждой монете", "Per-symbol equity")),
                                           "bt_equity_output|per_symbol")});
  rows.push_back({inline_keyboard_button(T("➡️ Продолжить", "➡️ Continue"), "bt_equity_output_continue")});
  rows.push_back({inline_keyboard_button(T("⬅️ Назад", "⬅️ Back"), "bt_back|to_filters")});
  rows.push_back({cancel_row_button()});
  return inline_keyboard_markup(rows);
}
std::string equity_text() { return T("Шаг 10: Построить экви по итогам БТ?", "Step 10: Build equity from backtest results?"); }

// ---- step 9 switches ----

const std::vector<std::pair<std::string, std::string>>& classic_rows() {
  // Keys of the plain filters in display order, each with a label used when FILTER_NAMES_DISPLAY()
  // has no string for it. The keys have to match those in filters_enabled, since classic_state
  // looks them up unchanged.
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"adx_filter", "ADX Фильтр (H1)(Тренд)"}, {"adx_m5_filter", "ADX Фильтр (M5)(Тренд)"},
      {"multi_tf_trend", "H1 Тренд (EMA)"},     {"hourly_trend_filter", "Часовой Тренд (%)"},
      {"daily_trend_filter", "Дневной Тренд (%)"}, {"h4_trend_filter", "H4 Тренд (EMA)"},
      {"ml_signal_filter", "ML-фильтр"},        {"adaptive_epsilon", "Адаптивный ε"}};
  return v;
}
// These switches live at advanced_settings.<key>.enabled, one object per filter.
const std::vector<std::string> ADVANCED = {"impulse_filter", "breakout_impulse_check", "smart_stop_loss"};
// These switches are plain booleans directly under position_management, unlike the advanced ones.
// classify_switch uses the two lists to pick the right layout for a write.
const std::vector<std::string> POSITION = {"time_exit_enabled", "break_even_enabled", "trailing_stop_enabled"};

// Passes filters_enabled through _normalize_filters before a lookup. A missing or malformed
// section becomes an empty object, so a key lookup yields nullopt and the caller's fallback
// applies.
Json normalized_filters(const Json& root) {
  const Json* f = cfg_find(root, "filters_enabled");
  return f && f->is_object() ? _normalize_filters(*f) : Json::object();
}
// A missing node and a value that cannot be read as a boolean both become nullopt, which leaves
// the default to the caller.
std::optional<bool> flag(const Json* v) { return v ? json_to_bool(*v) : std::nullopt; }
std::optional<bool> flag_in(const Json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) ? json_to_bool(obj[key]) : std::nullopt;
}

// The draft wins if it holds a readable value; an unreadable one falls through to CONFIG(), and a
// filter found in neither is off.
bool classic_state(const Json& tree, const std::string& key) {
  if (auto v = flag_in(normalized_filters(tree), key)) return *v;
  return flag_in(normalized_filters(CONFIG()), key).value_or(false);
}
bool advanced_state(const Json& tree, const std::string& key) {
  const Json* b = cfg_find(tree, "advanced_settings." + key);
  // Once the draft has an "enabled" entry it decides alone: an unreadable value there means off
  // and CONFIG() is not asked. A node without the entry still falls back, so creating an empty
  // node does not change the state shown.
  if (b && b->is_object() && b->contains("enabled")) return json_to_bool((*b)["enabled"]).value_or(false);
  return flag(cfg_find(CONFIG(), "advanced_settings." + key + ".enabled")).value_or(false);
}
// The retest the run will use: resolved as the run resolves it (on unless a setting turns it off).
bool retest_state(const Json& tree) {
  try {
    const Json& base = CONFIG();
    const std::string strategy = resolve_bt_active_strategy(base, tree);
    // The timeframe is resolved after the strategy because it depends on it, and the merge needs
    // both.
    const Json tf = resolve_bt_active_tf(base, tree, strategy, "5m");
    const Json merged = merge_bt_strategy_overrides(base, tree, strategy, tf["active_tf"].get<std::string>());
    if (const Json* on = cfg_child(merged, "effective_retest_enabled"); on && on->is_boolean()) return on->get<bool>();
  } catch (const std::exception& e) {
    // Failure to resolve is logged at debug level and not passed on, since the keyboard can still
    // be drawn from the raw settings below.
    QB_LOG_DEBUG(btlog(), "[BT] retest state not resolved: {}", e.what());
  }
  const Json el = _bt_entry_logic_cfg(tree);
  if (el.is_object() && el.contains("confirm_on_retest")) return json_to_bool(el["confirm_on_retest"]).value_or(false);
  return flag_in(_bt_entry_logic_cfg(CONFIG()), "confirm_on_retest").value_or(false);
}
// Same precedence as advanced_state, with the boolean stored directly under the key: a key present
// in the draft hides the one in CONFIG(), even when its value is unreadable.
bool position_state(const Json& tree, const std::string& key) {
  const Json* pm = cfg_find(tree, "position_management");
  if (pm && pm->is_object() && pm->contains(key)) return json_to_bool((*pm)[key]).value_or(false);
  return flag(cfg_find(CONFIG(), "position_management." + key)).value_or(false);
}

Json filter_keyboard(Context& ctx) {
  Json& draft = draft_or_new(ctx);
  // A copy of the tree, or an empty object if there is none, so the state functions can be called
  // without checks and drawing never alters the draft.
  const Json tree = draft.contains("temp_config") && draft["temp_config"].is_object() ? draft["temp_config"] : Json::object();
  Rows rows;
  auto heading = [&](std::string_view ru, std::string_view en) {
    // Headings are buttons too, since an inline keyboard has no plain labels. Their shared "noop"
    // payload is routed to noop_callback.
    rows.push_back({inline_keyboard_button(T(ru, en), "bt_filter_toggle|noop")});
  };
  // The button sends just the key, not the wanted value. filter_toggle_callback works out the
  // current state again and flips it, so an older keyboard flips the present value rather than the
  // one it displays.
  auto sw = [&](bool on, const std::string& label, const std::string& key) {
    rows.push_back({inline_keyboard_button(std::string(on ? "✅" : "❌") + " " + label, "bt_filter_toggle|" + key)});
  };
  heading("--- Фильтры ---", "--- Filters ---");
  const Json& names = FILTER_NAMES_DISPLAY();
  for (const auto& [key, fb] : classic_rows()) {
    // The label comes from FILTER_NAMES_DISPLAY() when it has a string for the key, otherwise from
    // the table, and translate_filter_label has the last word.
    std::string fallback = names.is_object() && names.contains(key) && names[key].is_string() ? names[key].get<std::string>() : fb;
    sw(classic_state(tree, key), translate_filter_label(key, fallback), key);
  }
  heading("--- Продвинутые фильтры ---", "--- Advanced Filters ---");
  sw(advanced_state(tree, "impulse_filter"), T("Фильтр импульса (до)", "Impulse Filter (Pre-breakout)"), "impulse_filter");
  sw(advanced_state(tree, "breakout_impulse_check"), T("Импульс на пробое", "Breakout Impulse Check"), "breakout_impulse_check");
  sw(advanced_state(tree, "smart_stop_loss"), T("Умный SL", "Smart SL"), "smart_stop_loss");
  heading("--- Логика входа ---", "--- Entry Logic ---");
  sw(retest_state(tree), T("Ретест уровня", "Level retest"), "confirm_on_retest");
  heading("--- Управление позицией ---", "--- Position Management ---");
  sw(position_state(tree, "time_exit_enabled"), T("Выход по времени", "Time-Exit"), "time_exit_enabled");
  sw(position_state(tree, "break_even_enabled"), T("Перевод в Б/У", "Break-even"), "break_even_enabled");
  sw(position_state(tree, "trailing_stop_enabled"), T("Трейлинг-стоп", "Trailing Stop"), "trailing_stop_enabled");
  rows.push_back({inline_keyboard_button(T("➡️ Далее", "➡️ Next"), "bt_filter_confirm")});
  rows.push_back({inline_keyboard_button(T("⬅️ Назад", "⬅️ Back"), "bt_back|to_risk_mode")});
  rows.push_back({cancel_row_button()});
  return inline_keyboard_markup(rows);
}
std::string filters_text() {
  return T("Шаг 9: Настройте фильтры и перейдите к экви/запуску", "Step 9: Configure filters and continue to equity/run");
}
std::string filters_back_text() { return T("Шаг 9: Настройте фильтры:", "Step 9: Configure filters:"); }

enum class SwitchKind { none, classic, advanced, retest, position };
// Decides where a switch is stored. The retest, advanced and position keys are tested first,
// before the wider search through filter names, so they are never written into filters_enabled. A
// key counts as classic if it is canonical, configured or already in the draft; "none" makes the
// toggle handler reject the press.
SwitchKind classify_switch(const Json& tree, const std::string& key) {
  if (key == "confirm_on_retest") return SwitchKind::retest;
  if (std::find(ADVANCED.begin(), ADVANCED.end(), key) != ADVANCED.end()) return SwitchKind::advanced;
  if (std::find(POSITION.begin(), POSITION.end(), key) != POSITION.end()) return SwitchKind::position;
  if (_CANONICAL_FILTERS().count(key)) return SwitchKind::classic;
  if (normalized_filters(CONFIG()).contains(key)) return SwitchKind::classic;
  const Json* f = cfg_find(tree, "filters_enabled");
  if (f && f->is_object() && f->contains(key)) return SwitchKind::classic;
  return SwitchKind::none;
}

// Replaces the keyboard only; on a refusal other than "not modified" edits the whole message.
asio::awaitable<void> redraw_filter_keyboard(Update& u, Context& ctx) {
  const Json kb = filter_keyboard(ctx);
  const auto chat = u.chat_id();
  const auto mid = u.message_id();
  // Without both identifiers there is no message to address, so the redraw is skipped; the draft
  // already holds the new state.
  if (!chat || !mid) co_return;
  std::exception_ptr failure;
  try {
    co_await ctx.bot.edit_message_reply_markup(*chat, *mid, kb);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // An unchanged keyboard needs no further work, so this leaves before the heavier fallback
    // edit.
    if (not_modified(e)) co_return;
    // co_await is not allowed inside a catch block, so the handler just records the failure and
    // the fallback edit runs after the try statement. Success has already returned by then.
    failure = std::current_exception();
  } catch (const std::exception& e) {
    if (not_modified(e)) co_return;
    failure = std::current_exception();
  }
  std::string text;
  // Reuses the text the pressed message already carries, so the fallback edit keeps its wording;
  // the step's own text serves when the update holds none.
  if (const Json* q = u.callback_query(); q && q->contains("message")) {
    const Json& m = (*q)["message"];
    if (m.contains("text") && m["text"].is_string()) text = m["text"].get<std::string>();
  }
  if (text.empty()) text = filters_back_text();
  telegram::EditMessageOptions o;
  o.reply_markup = kb;
  co_await edit(u, ctx, text, std::move(o));
}

// ---- risk menu ----

asio::awaitable<HandlerResult> risk_mode_menu(Update& u, Context& ctx) {
  // This step answers the callback query itself. leverage_callback and back_handler therefore do
  // not answer before calling it on their accepted path, and a new caller should not either.
  if (u.callback_query()) co_await answer(u, ctx);
  Json& draft = draft_or_new(ctx);
  const std::string back = T("⬅️ Назад к плечу", "⬅️ Back to leverage");
  std::string text;
  Json kb;
  // The overlay works with a fixed amount, so the percent choice is not offered.
  // risk_mode_callback applies the same rule again, which covers a press on a keyboard drawn
  // before the mode was changed.
  if (_bt_get_execution_mode(draft) == "portfolio_overlay_fixed") {
    text = T("**Шаг 8: Режим управления риском**\n\nДля портфельного overlay пока поддерживается только фиксированный "
             "риск на сделку.",
             "**Step 8: Risk mode**\n\nPortfolio overlay currently supports fixed amount risk per trade only.");
    kb = inline_keyboard_markup({{inline_keyboard_button(T("✅ Фикс. сумма в USDT", "✅ Fixed amount in USDT"), "bt_risk_mode|amount")},
                                 {inline_keyboard_button(back, "bt_back|to_leverage")}});
  } else {
    text = T("**Шаг 8: Режим управления риском**\n\nВыберите, как будет рассчитываться риск для каждой сделки:",
             "**Step 8: Risk mode**\n\nChoose how risk should be calculated for each trade:");
    kb = inline_keyboard_markup({{inline_keyboard_button(T("Процент от капитала", "Percent of balance"), "bt_risk_mode|percent")},
                                 {inline_keyboard_button(T("Фикс. сумма в USDT", "Fixed amount in USDT"), "bt_risk_mode|amount")},
                                 {inline_keyboard_button(back, "bt_back|to_leverage")}});
  }
  // The Markdown mode is needed for the bold heading in both texts.
  co_await show(u, ctx, text, kb, std::string("Markdown"));
  co_return BT_CHOOSE_RISK_MODE;
}

// ---- typed numbers ----

// Whole number of the text (after trimming), nullopt when it is not one.
std::optional<long long> parse_int(const std::string& raw) {
  // Accepts "12" and " +12 ", and refuses "12.5", "12abc" and an empty text.
  const std::string s = text::trim(raw);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars takes a minus but no plus sign, so a leading plus is stepped over by hand.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // ec covers text without digits and values too large for long long; p != e catches trailing
  // characters such as the "abc" in "12abc".
  if (ec != std::errc{} || p != e || b == e) return std::nullopt;
  return v;
}

// A plain decimal ("1", "0.5", "0,5"); no exponents, hex, inf or nan.
std::optional<double> parse_positive_decimal(const std::string& raw) {
  std::string s = text::trim(raw);
  // A comma is read as the decimal mark, so "0,5" becomes "0.5". A text with both marks, such as
  // "1,000.5", then has two dots and is refused by the scan below.
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return std::nullopt;
  // The sign is skipped by the scan alone. "-1" therefore passes the character check, is parsed as
  // -1 and is refused later by v <= 0.
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool digit = false, dot = false;
  for (std::size_t k = i; k < s.size(); ++k) {
    // from_chars in its general format would also accept exponents and words such as "inf", so the
    // characters are checked first. The cast to unsigned char is required because std::isdigit is
    // undefined for negative char values, which UTF-8 text can produce.
    if (std::isdigit(static_cast<unsigned char>(s[k]))) digit = true;
    else if (s[k] == '.' && !dot) dot = true;
    else return std::nullopt;
  }
  // Refuses a lone dot or sign, which the scan itself lets through.
  if (!digit) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

std::chrono::year_month_day local_today(Context& ctx) {
  // Takes the time from the application's clock rather than the system, so both typed-date
  // handlers follow whatever clock the application was given. The day is the calendar day in the
  // host's local time zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(ctx.application.clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  // struct tm counts years from 1900 and months from 0, hence the two corrections: tm_year 124
  // with tm_mon 2 means March 2024.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}
std::string ymd_text(std::chrono::year_month_day d) {
  // Pads to the YYYY-MM-DD form that _bt_parse_date reads back, for example 2024-03-04.
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// ---- the steps ----

asio::awaitable<HandlerResult> show_symbols(Update& u, Context& ctx, const std::string& suffix = {}) {
  // The keyboard is built before the message goes out, and building it refreshes the stored symbol
  // lists. The suffix carries a warning below the normal text when the user tries to go on without
  // a selection.
  const Json kb = symbol_keyboard(ctx);
  co_await show(u, ctx, symbol_text(ctx) + suffix, kb);
  co_return BT_CHOOSE_SYMBOLS;
}
asio::awaitable<HandlerResult> show_tf(Update& u, Context& ctx) {
  co_await show(u, ctx, T("Шаг 3: Выберите таймфрейм для бэктеста.", "Step 3: Select a timeframe for backtest."), tf_keyboard());
  co_return BT_CHOOSE_TF;
}
asio::awaitable<HandlerResult> show_period(Update& u, Context& ctx, bool back) {
  std::string text = T("Шаг 4: Выберите период для бэктеста", "Step 4: Select a period for backtest");
  if (back) text += ".";
  co_await show(u, ctx, text, period_keyboard());
  co_return BT_CHOOSE_PERIOD_METHOD;
}
asio::awaitable<HandlerResult> show_weeks(Update& u, Context& ctx) {
  co_await show(u, ctx, T("Шаг 5: Период обучения для ML?", "Step 5: ML training period?"), weeks_keyboard());
  co_return BT_CHOOSE_TRAIN_WEEKS;
}
asio::awaitable<HandlerResult> show_capital(Update& u, Context& ctx, bool back) {
  std::string text = T("Шаг 6: Выберите начальный капитал для бэктеста", "Step 6: Select the initial capital for backtest");
  if (back) text = T("Шаг 6: Выберите начальный капитал:", "Step 6: Select the initial capital:");
  co_await show(u, ctx, text, capital_keyboard("bt_back|to_train_weeks"));
  co_return BT_CHOOSE_CAPITAL;
}
asio::awaitable<HandlerResult> show_leverage(Update& u, Context& ctx, bool back) {
  std::string text = T("Шаг 7: Выберите кредитное плечо", "Step 7: Select leverage");
  if (back) text += ":";
  co_await show(u, ctx, text, leverage_keyboard("bt_back|to_capital"));
  co_return BT_CHOOSE_LEVERAGE;
}
asio::awaitable<HandlerResult> show_filters(Update& u, Context& ctx, bool back) {
  // Draws from the draft's present state, so returning from the equity step shows the switches as
  // they were left.
  const Json kb = filter_keyboard(ctx);
  std::string text = filters_text();
  if (back) text = filters_back_text();
  co_await show(u, ctx, text, kb);
  co_return BT_CONFIG_FILTERS;
}
asio::awaitable<HandlerResult> show_equity(Update& u, Context& ctx) {
  const Json kb = equity_keyboard(ctx);
  co_await show(u, ctx, equity_text(), kb);
  co_return BT_CHOOSE_EQUITY_OUTPUT;
}

asio::awaitable<HandlerResult> show_final_confirmation(Update& u, Context& ctx) {
  // Uses the non-creating lookup, because an empty draft made on the spot would yield a preview of
  // nothing the user chose. A missing or empty draft ends the conversation.
  const Json* draft = draft_of(ctx);
  if (!draft || draft->empty())
    co_return co_await end_with(u, ctx,
                                T("Ошибка: параметры бэктеста потеряны. Начните заново с /backtest.",
                                  "Error: backtest parameters were lost. Start again with /backtest."));
  // The snapshot is a separate value built before the first co_await, so the text does not depend
  // on the draft once sending has begun.
  const Json snap = _build_backtest_preview_snapshot(*draft);
  QB_LOG_DEBUG(btlog(), "[BT] preview tf={} capital={} leverage={} weeks={} filters={} pm={} threshold={}",
               snap["active_tf"].dump(), snap["capital"].dump(), snap["leverage"].dump(), snap["training_weeks"].dump(),
               snap["filters_str"].dump(), snap["position_management_str"].dump(), snap["threshold_str"].dump());
  co_await show(u, ctx, _render_backtest_preview_text(snap, _ui_lang()), confirm_keyboard());
  co_return BT_CONFIRM_RUN;
}

// Writes the weeks twice: as the general ml_params value and under pivot_breakout for the wizard's
// timeframe. With 5m chosen and 24 weeks, ml_params.training_data_weeks and
// ml_params.feature_sets.pivot_breakout.5m.training_data_weeks both become 24. tf_choice_callback
// copies the general value when the timeframe changes later.
void store_weeks(Json& draft, long long weeks) {
  Json& tree = tree_of(draft);
  obj_at(tree, {"ml_params"})["training_data_weeks"] = weeks;
  obj_at(tree, {"ml_params", "feature_sets", "pivot_breakout", wizard_tf(draft)})["training_data_weeks"] = weeks;
}

// ---- handlers ----

asio::awaitable<HandlerResult> backtest_start_cmd(Update& u, Context& ctx) {
  // Serves both the /backtest command and the "Start over" button. The whole draft is replaced, so
  // no earlier answers survive, and the card filter and visible list are reset with it.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  ctx.user_data[K_DRAFT] = fresh_draft();
  ctx.user_data["bt_cards_only"] = false;
  ctx.user_data["bt_visible_symbols"] = Json::array();
  const auto uid = u.user_id();
  const std::string uid_text = uid ? std::to_string(*uid) : std::string("None");
  QB_LOG_INFO(btlog(), "[BT] /backtest invoked (uid={})", uid_text);
  // Answering is needed only on the button route; a typed command has no callback query.
  if (u.callback_query()) co_await answer(u, ctx);
  try {
    telegram::SendMessageOptions o;
    o.reply_markup = exec_mode_keyboard(_bt_get_execution_mode(ctx.user_data[K_DRAFT]));
    // The first step is sent as a new message even on a restart, not as an edit. An update without
    // a message of its own is served through its chat id.
    if (u.message()) {
      co_await ctx.reply_text(u, exec_mode_text(), o);
    } else if (auto chat = u.chat_id()) {
      co_await ctx.bot.send_message(*chat, exec_mode_text(), o);
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on. Any other send failure ends the conversation, since the user has
    // no keyboard to continue with.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(btlog(), "[BT] step 1 could not be sent: {}", e.what());
    co_return telegram::END;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(btlog(), "[BT] step 1 could not be sent: {}", e.what());
    co_return telegram::END;
  }
  co_return BT_CHOOSE_EXEC_MODE;
}

asio::awaitable<HandlerResult> execution_mode_callback(Update& u, Context& ctx) {
  const std::string mode = after_bar(u.callback_data());
  // The mode is checked here although the setter would turn an unknown value into "independent";
  // without the check a malformed press would silently pick a mode.
  if (mode != "independent" && mode != "portfolio_overlay_fixed") co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  // Choosing the mode also adjusts the risk and equity settings in the draft, so a mode change
  // after going back cannot leave a combination from the other mode behind.
  _bt_set_execution_mode(draft_or_new(ctx), mode);
  co_return co_await show_symbols(u, ctx);
}

// Handles all presses of the symbol step that keep the user in it: one symbol, all or none, the
// card filter and the card switch. The press is checked first, then the selection is changed in a
// local list, stored sorted, and the step is drawn again.
asio::awaitable<HandlerResult> symbol_toggle_callback(Update& u, Context& ctx) {
  const std::string data = u.callback_data();
  // A copy, because the writes to ctx.user_data further down can move the stored draft. Changes go
  // through a new draft_or_new call instead.
  const Json draft = draft_or_new(ctx);
  std::vector<std::string> all = str_list(ctx.user_data.value("bt_all_symbols", Json::array()));
  // Rebuilds the list of offered symbols the way symbol_keyboard does when none is stored.
  if (all.empty()) {
    all = listed_symbols(draft);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
  }
  std::optional<std::string> toggled;
  if (data.rfind("bt_sym_toggle|", 0) == 0) {
    const std::string raw = after_bar(data);
    const auto v = validated_symbol(raw);
    // A symbol must pass validation unchanged and be among those offered. Comparing with raw
    // refuses a payload that validation would have to rewrite, so the selection holds the same
    // spelling as the buttons.
    if (!v || *v != raw || std::find(all.begin(), all.end(), raw) == all.end()) co_return co_await unexpected(u, ctx);
    toggled = raw;
  } else if (data != "bt_sym_toggle_all" && data != "bt_sym_filter|cards" && data != "bt_sym_filter|all" &&
             data != "bt_sym_apply|on" && data != "bt_sym_apply|off") {
    co_return co_await unexpected(u, ctx);
  }
  co_await answer(u, ctx);
  QB_LOG_INFO(btlog(), "[BT] toggle click: '{}'", data);
  ctx.user_data["bt_all_symbols"] = all;
  std::vector<std::string> visible = str_list(ctx.user_data.value("bt_visible_symbols", Json::array()));
  // When no visible list is stored, the full list stands in for it.
  if (visible.empty()) visible = all;
  std::vector<std::string> sel = selection(draft);
  if (toggled) {
    auto it = std::find(sel.begin(), sel.end(), *toggled);
    if (it != sel.end()) sel.erase(it);
    else sel.push_back(*toggled);
  } else if (data == "bt_sym_toggle_all") {
    // "All" refers to the visible symbols. With A and B visible and A and C selected, a press adds
    // B and gives A, B, C; the next press finds A and B both selected and removes them, leaving
    // the hidden C.
    const bool every = !visible.empty() && std::all_of(visible.begin(), visible.end(), [&](const std::string& s) {
      return std::find(sel.begin(), sel.end(), s) != sel.end();
    });
    if (every) {
      sel.erase(std::remove_if(sel.begin(), sel.end(),
                               [&](const std::string& s) { return std::find(visible.begin(), visible.end(), s) != visible.end(); }),
                sel.end());
    } else {
      // May insert symbols that are already selected; the sort and unique below remove the
      // repeats.
      sel.insert(sel.end(), visible.begin(), visible.end());
    }
  } else if (data == "bt_sym_filter|cards" || data == "bt_sym_filter|all") {
    ctx.user_data["bt_cards_only"] = data == "bt_sym_filter|cards";
  } else {
    draft_or_new(ctx)["apply_symbol_cards"] = data == "bt_sym_apply|on";
  }
  std::sort(sel.begin(), sel.end());
  sel.erase(std::unique(sel.begin(), sel.end()), sel.end());
  // The draft is looked up again here, after the writes to its neighbours. The selection is stored
  // before the redraw, so a failed edit does not lose the press.
  draft_or_new(ctx)["symbols"] = sel;
  try {
    const Json kb = symbol_keyboard(ctx);
    telegram::EditMessageOptions o;
    o.reply_markup = kb;
    co_await ctx.edit_message_text(u, symbol_text(ctx), o);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // A failed redraw is logged and the step goes on, because the selection has been saved and the
    // next press draws it again. An unchanged message is not even logged.
    if (!not_modified(e)) QB_LOG_WARNING(btlog(), "[BT] step 2 redraw failed: {}", e.what());
  } catch (const std::exception& e) {
    if (!not_modified(e)) QB_LOG_WARNING(btlog(), "[BT] step 2 redraw failed: {}", e.what());
  }
  co_return BT_CHOOSE_SYMBOLS;
}

asio::awaitable<HandlerResult> symbol_confirm_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  Json& draft = draft_or_new(ctx);
  // An empty selection keeps the user in the symbol step with a warning added to the usual text;
  // the timeframe step needs at least one symbol.
  if (selection(draft).empty())
    co_return co_await show_symbols(u, ctx, "\n\n" + T("⚠️ Не выбрано ни одного символа.", "⚠️ No symbols selected."));
  co_return co_await show_tf(u, ctx);
}

asio::awaitable<HandlerResult> tf_choice_callback(Update& u, Context& ctx) {
  const std::string tf = after_bar(u.callback_data());
  if (tf != "1m" && tf != "5m" && tf != "15m") co_return co_await unexpected(u, ctx);
  Json* draft = draft_of(ctx);
  // A lost draft ends the dialog instead of being recreated, since a new one would lack the
  // symbols already chosen.
  if (!draft)
    co_return co_await end_with(u, ctx,
                                T("Ошибка: сессия бэктеста потеряна. Начните заново с /backtest.",
                                  "Error: the backtest session was lost. Start again with /backtest."));
  co_await answer(u, ctx);
  Json& tree = tree_of(*draft);
  // Written below pivot_breakout, the last of the places _bt_active_tf_from_cfg checks, so an
  // active_tf present in the tree would win over it. resolve_entry_tf finds it in this node as
  // well.
  obj_at(tree, {"strategies_config", "pivot_breakout", "entry_logic"})["timeframe"] = tf;
  long long weeks = 0;
  if (const Json* w = cfg_find(tree, "ml_params.training_data_weeks")) weeks = json_to_int(*w).value_or(0);
  // Carries over weeks chosen on an earlier pass. If 24 weeks were set for 5m and the user goes
  // back to pick 15m, the 15m entry gets 24 as well. Zero means that nothing has been chosen yet,
  // and no entry is made.
  if (weeks > 0) obj_at(tree, {"ml_params", "feature_sets", "pivot_breakout", tf})["training_data_weeks"] = weeks;
  co_return co_await show_period(u, ctx, false);
}

asio::awaitable<HandlerResult> period_choice_callback(Update& u, Context& ctx) {
  using namespace std::chrono;
  const std::string p = after_bar(u.callback_data());
  if (p == "manual") {
    co_await answer(u, ctx);
    co_await edit(u, ctx, T("Введите дату начала в формате ГГГГ-ММ-ДД:", "Enter the start date in YYYY-MM-DD format:"));
    co_return BT_ENTER_START_DATE;
  }
  // floor to days on the system clock's time point gives the UTC calendar day, used here for both
  // ends of the preset period.
  const auto now_day = floor<days>(ctx.application.clock().now());
  const year_month_day today{now_day};
  std::optional<year_month_day> start;
  // Both ends belong to the period, so a week goes back six days and a month 29. With today at
  // 2024-03-10, "7d" starts on 2024-03-04 and "30d" on 2024-02-10; "month_start" gives 2024-03-01
  // and "year_start" 2024-01-01.
  if (p == "7d") start = year_month_day{now_day - days{6}};
  else if (p == "30d") start = year_month_day{now_day - days{29}};
  else if (p == "month_start") start = today.year() / today.month() / day{1};
  else if (p == "year_start") start = today.year() / January / day{1};
  // start stays empty for a payload that none of the branches knows, so the press is refused
  // before the draft is touched.
  if (!start) co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  Json& draft = draft_or_new(ctx);
  draft["start_date"] = ymd_text(*start);
  draft["end_date"] = ymd_text(today);
  co_return co_await show_weeks(u, ctx);
}

asio::awaitable<HandlerResult> receive_start_date(Update& u, Context& ctx) {
  const std::string s = text::trim(u.text());
  const auto d = _bt_parse_date(s);
  if (!d) {
    telegram::SendMessageOptions o;
    o.parse_mode = "Markdown";
    co_await ctx.reply_text(
        u, "❌ Неверный формат даты. Пожалуйста, введите дату в формате ГГГГ-ММ-ДД (например, `2023-01-15`):", o);
    // Bad input is answered with a hint and returns nullopt instead of a state, so the user can
    // type the date again.
    co_return std::nullopt;
  }
  // sys_days turns both dates into day counts that can be compared directly. Today itself is
  // allowed.
  if (std::chrono::sys_days{*d} > std::chrono::sys_days{local_today(ctx)}) {
    co_await ctx.reply_text(u, "❌ Дата начала не может быть в будущем. Пожалуйста, введите корректную дату:");
    co_return std::nullopt;
  }
  draft_or_new(ctx)["start_date"] = s;
  co_await ctx.reply_text(u, "Отлично! Теперь введите дату окончания (ГГГГ-ММ-ДД):");
  co_return BT_ENTER_END_DATE;
}

asio::awaitable<HandlerResult> receive_end_date(Update& u, Context& ctx) {
  Json* draft = draft_of(ctx);
  std::optional<std::chrono::year_month_day> start;
  if (draft && draft->contains("start_date") && (*draft)["start_date"].is_string())
    start = _bt_parse_date((*draft)["start_date"].get<std::string>());
  // An end date has no meaning without a start, so a missing draft, a missing value or an
  // unreadable one ends the dialog. Past this check draft is known to be non-null, which the later
  // write relies on.
  if (!start) {
    co_await ctx.reply_text(u, "❌ Ошибка: потеряна дата начала. Начните заново с /backtest.");
    co_return telegram::END;
  }
  const std::string s = text::trim(u.text());
  const auto d = _bt_parse_date(s);
  if (!d) {
    telegram::SendMessageOptions o;
    o.parse_mode = "Markdown";
    co_await ctx.reply_text(
        u, "❌ Неверный формат даты. Пожалуйста, введите дату в формате ГГГГ-ММ-ДД (например, `2023-01-31`):", o);
    co_return std::nullopt;
  }
  if (std::chrono::sys_days{*d} > std::chrono::sys_days{local_today(ctx)}) {
    co_await ctx.reply_text(u, "❌ Дата окончания не может быть в будущем. Пожалуйста, введите корректную дату:");
    co_return std::nullopt;
  }
  // Only an earlier end is refused; an end equal to the start gives a one-day period.
  if (std::chrono::sys_days{*d} < std::chrono::sys_days{*start}) {
    co_await ctx.reply_text(u, "❌ Дата окончания не может быть раньше даты начала. Пожалуйста, введите еще раз:");
    co_return std::nullopt;
  }
  (*draft)["end_date"] = s;
  co_return co_await show_weeks(u, ctx);
}

asio::awaitable<HandlerResult> train_weeks_callback(Update& u, Context& ctx) {
  const std::string v = after_bar(u.callback_data());
  if (v == "cancel") co_return co_await universal_cancel_conversation(u, ctx);
  if (v == "manual") {
    co_await answer(u, ctx);
    telegram::EditMessageOptions o;
    o.parse_mode = "Markdown";
    co_await edit(
        u, ctx, T("Введите количество недель для обучения (например, `8`):", "Enter the number of training weeks (for example, `8`):"), o);
    co_return BT_ENTER_TRAIN_WEEKS;
  }
  // The check against the three presets also guarantees that std::stoll below gets plain digits
  // and cannot throw.
  if (v != "12" && v != "24" && v != "48") co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  store_weeks(draft_or_new(ctx), std::stoll(v));
  co_return co_await show_capital(u, ctx, false);
}

// A typed whole number in [lo, hi]; replies with the range or the integer message otherwise.
asio::awaitable<std::optional<long long>> typed_int(Update& u, Context& ctx, long long lo, long long hi,
                                                    const std::string& range_msg, const std::string& int_msg) {
  // Shared by the weeks, capital and leverage inputs. Both bounds are inclusive, and nullopt tells
  // the caller that the user already has a reply and that nothing should be stored.
  const auto v = parse_int(u.text());
  if (!v) {
    telegram::SendMessageOptions o;
    // Markdown is set for the integer hint because its example number is in backticks; the range
    // message goes out as plain text.
    o.parse_mode = "Markdown";
    co_await ctx.reply_text(u, int_msg, o);
    co_return std::nullopt;
  }
  if (*v < lo || *v > hi) {
    co_await ctx.reply_text(u, range_msg);
    co_return std::nullopt;
  }
  co_return v;
}

asio::awaitable<HandlerResult> receive_train_weeks(Update& u, Context& ctx) {
  const auto v = co_await typed_int(u, ctx, 1, 52,
                                    T("❌ Недели должны быть в диапазоне от 1 до 52. Попробуйте еще раз.",
                                      "❌ Weeks must be in the range from 1 to 52. Try again."),
                                    T("❌ Пожалуйста, введите целое число (например, `8`).",
                                      "❌ Please enter an integer (for example, `8`)."));
  // On refusal the handler leaves without naming a state or touching the draft. receive_capital
  // and receive_leverage follow the same pattern.
  if (!v) co_return std::nullopt;
  store_weeks(draft_or_new(ctx), *v);
  co_return co_await show_capital(u, ctx, false);
}

asio::awaitable<HandlerResult> capital_callback(Update& u, Context& ctx) {
  const std::string v = after_bar(u.callback_data());
  if (v == "manual") {
    co_await answer(u, ctx);
    co_await edit(
        u, ctx, T("Введите сумму капитала (целое число, например, 300):", "Enter the capital amount (whole number, e.g. 300):"));
    co_return BT_ENTER_CAPITAL;
  }
  if (v != "300" && v != "500" && v != "1000") co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  // Stored as a number, not as the button's text, which matches the type that receive_capital
  // stores for a typed amount.
  tree_of(draft_or_new(ctx))["backtest_initial_capital"] = std::stoll(v);
  co_return co_await show_leverage(u, ctx, false);
}

asio::awaitable<HandlerResult> receive_capital(Update& u, Context& ctx) {
  const auto v = co_await typed_int(u, ctx, 10, 100000,
                                    T("❌ Капитал должен быть в диапазоне от 10 до 100,000. Попробуйте еще раз.",
                                      "❌ Capital must be between 10 and 100,000. Please try again."),
                                    T("❌ Пожалуйста, введите целое число (например, `1000`).",
                                      "❌ Please enter a whole number (for example, `1000`)."));
  if (!v) co_return std::nullopt;
  tree_of(draft_or_new(ctx))["backtest_initial_capital"] = *v;
  co_return co_await show_leverage(u, ctx, false);
}

asio::awaitable<HandlerResult> leverage_callback(Update& u, Context& ctx) {
  const std::string v = after_bar(u.callback_data());
  if (v == "manual") {
    co_await answer(u, ctx);
    co_await edit(
        u, ctx, T("Введите значение плеча (целое число от 1 до 125):", "Enter the leverage value (whole number from 1 to 125):"));
    co_return BT_ENTER_LEVERAGE;
  }
  if (v != "1" && v != "10" && v != "20") co_return co_await unexpected(u, ctx);
  // No answer call here on purpose: risk_mode_menu answers the query, and a call here would answer
  // the same press twice. The "manual" branch above does not reach the menu and so answers for
  // itself.
  tree_of(draft_or_new(ctx))["leverage"] = std::stoll(v);
  co_return co_await risk_mode_menu(u, ctx);
}

asio::awaitable<HandlerResult> receive_leverage(Update& u, Context& ctx) {
  const auto v = co_await typed_int(u, ctx, 1, 125,
                                    T("❌ Плечо должно быть в диапазоне от 1 до 125. Попробуйте еще раз.",
                                      "❌ Leverage must be between 1 and 125. Please try again."),
                                    T("❌ Пожалуйста, введите целое число (например, `20`).",
                                      "❌ Please enter a whole number (for example, `20`)."));
  if (!v) co_return std::nullopt;
  tree_of(draft_or_new(ctx))["leverage"] = *v;
  co_return co_await risk_mode_menu(u, ctx);
}

asio::awaitable<HandlerResult> risk_mode_callback(Update& u, Context& ctx) {
  std::string mode = after_bar(u.callback_data());
  if (mode != "percent" && mode != "amount") co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  Json& draft = draft_or_new(ctx);
  // Overrides a percent press in overlay mode. The prompt below is chosen from the corrected mode,
  // so the user is asked for a USDT amount.
  if (_bt_get_execution_mode(draft) == "portfolio_overlay_fixed") mode = "amount";
  // The mode is stored before the value is typed, because receive_risk_value reads it back to
  // learn the unit of the number.
  obj_at(tree_of(draft), {"risk_management"})["risk_mode"] = mode;
  QB_LOG_DEBUG(btlog(), "[BT] Выбран режим риска: {}", mode);
  telegram::EditMessageOptions o;
  o.parse_mode = "Markdown";
  std::string prompt = T("**Шаг 8.1: Размер риска**\n\nВведите сумму риска в USDT (например, `10`):",
                         "**Step 8.1: Risk size**\n\nEnter the risk amount in USDT (for example, `10`):");
  if (mode == "percent")
    prompt = T("**Шаг 8.1: Размер риска**\n\nВведите процент риска на сделку (например, `1` для 1%):",
               "**Step 8.1: Risk size**\n\nEnter the risk percent per trade (for example, `1` for 1%):");
  co_await edit(u, ctx, prompt, std::move(o));
  co_return BT_ENTER_RISK_VALUE;
}

asio::awaitable<HandlerResult> receive_risk_value(Update& u, Context& ctx) {
  const auto v = parse_positive_decimal(u.text());
  if (!v) {
    telegram::SendMessageOptions o;
    o.parse_mode = "Markdown";
    co_await ctx.reply_text(u,
                            T("❌ Ошибка: введите положительное число (например, `1` или `0.5`). Попробуйте ещё раз.",
                              "❌ Error: enter a positive number (for example, `1` or `0.5`). Please try again."),
                            o);
    // Names its own state again instead of returning nullopt; either way the user is asked for
    // another number.
    co_return BT_ENTER_RISK_VALUE;
  }
  Json& rm = obj_at(tree_of(draft_or_new(ctx)), {"risk_management"});
  // Without a stored mode the number is taken as an amount in USDT.
  const std::string mode = rm.contains("risk_mode") && rm["risk_mode"].is_string() ? rm["risk_mode"].get<std::string>() : "amount";
  if (mode == "percent") {
    // A percent is stored as a fraction: typing 1 gives 0.01 and "0,5" gives 0.005. An amount is
    // stored as typed. The other key is erased in both branches, so the tree never holds two risk
    // sizes at once.
    rm["risk_percent"] = *v / 100.0;
    rm.erase("risk_amount");
  } else {
    rm["risk_amount"] = *v;
    rm.erase("risk_percent");
  }
  QB_LOG_DEBUG(btlog(), "Бэктест: установлено значение риска - {} ({})", text::py_float(*v), mode);
  co_return co_await show_filters(u, ctx, false);
}

asio::awaitable<HandlerResult> noop_callback(Update& u, Context& ctx) {
  // Section headings are buttons without an action. The press is answered, and the keyboard is
  // redrawn if there is a draft to draw it from.
  co_await answer(u, ctx);
  if (draft_of(ctx)) co_await redraw_filter_keyboard(u, ctx);
  co_return BT_CONFIG_FILTERS;
}

// Flips one filter switch in the draft. The key is mapped to its canonical name, classify_switch
// picks the storage layout, and the new value is the opposite of what the matching state function
// reports, so a switch still at its CONFIG() value becomes an explicit override.
asio::awaitable<HandlerResult> filter_toggle_callback(Update& u, Context& ctx) {
  std::string key = after_bar(u.callback_data());
  if (auto it = _ALIAS_TO_CANON().find(key); it != _ALIAS_TO_CANON().end()) key = it->second;
  Json& draft = draft_or_new(ctx);
  Json& tree = tree_of(draft);
  const SwitchKind kind = classify_switch(tree, key);
  // The press is refused before any switch is written; at this point no more than an empty
  // override tree can have been added to the draft.
  if (kind == SwitchKind::none) co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  // fe is used up to the classic case and not beyond. The other cases insert siblings into the
  // tree, which can move this object.
  Json& fe = obj_at(tree, {"filters_enabled"});
  fe.erase("epsilon");
  switch (kind) {
    case SwitchKind::classic:
      // The right side of an assignment is evaluated first, so classic_state sees the tree before
      // fe[key] creates the entry. Were the empty entry there first, the draft would appear to
      // have an opinion of its own.
      fe[key] = !classic_state(tree, key);
      break;
    case SwitchKind::advanced: {
      Json& node = obj_at(tree, {"advanced_settings", key});
      // The node may have just been created empty, so its "enabled" entry is tested and CONFIG()
      // supplies the current value if it is missing.
      const bool cur = node.contains("enabled")
                           ? json_to_bool(node["enabled"]).value_or(false)
                           : flag(cfg_find(CONFIG(), "advanced_settings." + key + ".enabled")).value_or(false);
      node["enabled"] = !cur;
      break;
    }
    case SwitchKind::retest: {
      const std::string tf = wizard_tf(draft);
      const bool cur = retest_state(tree);  // the value shown
      // The new value goes under the timeframe branch, which _bt_entry_logic_cfg checks before the
      // general entry_logic.
      Json& el = obj_at(tree, {"strategies_config", "pivot_breakout", tf, "entry_logic"});
      el["confirm_on_retest"] = !cur;
      // confirm_on_retest and retest.enabled are written with the same value so that they cannot
      // disagree. el must not be used after this line, since adding "retest" beside entry_logic
      // can move it.
      obj_at(tree, {"strategies_config", "pivot_breakout", tf, "retest"})["enabled"] = !cur;
      break;
    }
    case SwitchKind::position: {
      Json& pm = obj_at(tree, {"position_management"});
      pm[key] = !position_state(tree, key);
      break;
    }
    case SwitchKind::none:
      break;
  }
  co_await redraw_filter_keyboard(u, ctx);
  co_return BT_CONFIG_FILTERS;
}

asio::awaitable<HandlerResult> confirm_run_start(Update& u, Context& ctx) {
  const Json* draft = draft_of(ctx);
  // Checks that the draft survived before moving on. Despite the function's name nothing is
  // started here; the equity step comes next, and the preview after it.
  if (!draft || draft->empty())
    co_return co_await end_with(u, ctx,
                                T("Ошибка: параметры бэктеста потеряны. Начните заново.",
                                  "Error: backtest parameters were lost. Start again."));
  co_await answer(u, ctx);
  co_return co_await show_equity(u, ctx);
}

asio::awaitable<HandlerResult> equity_output_callback(Update& u, Context& ctx) {
  const std::string mode = after_bar(u.callback_data());
  if (mode != "off" && mode != "per_symbol" && mode != "portfolio") co_return co_await unexpected(u, ctx);
  co_await answer(u, ctx);
  Json& draft = draft_or_new(ctx);
  const std::string before = _bt_get_equity_output_mode(draft);
  // The setter may store something other than what was pressed: "portfolio" in independent mode is
  // stored as "off". The stored value is the one logged and compared.
  const std::string stored = _bt_set_equity_output_mode(draft, mode);
  QB_LOG_INFO(btlog(), "[BT] equity_output_mode={}", stored);
  // Redraws only after a real change, because pressing the option already marked would produce an
  // identical message.
  if (stored != before) co_await show_equity(u, ctx);
  co_return BT_CHOOSE_EQUITY_OUTPUT;
}

asio::awaitable<HandlerResult> equity_continue_callback(Update& u, Context& ctx) {
  co_await answer(u, ctx);
  co_return co_await show_final_confirmation(u, ctx);
}

asio::awaitable<HandlerResult> run_confirmed_callback(Update& u, Context& ctx) {
  // The installed step receives the press unanswered and decides the next state itself. With none
  // installed, the press is just answered.
  if (run_step()) co_return co_await run_step()(u, ctx);
  co_await answer(u, ctx);
  co_return std::nullopt;
}

using StepFn = asio::awaitable<HandlerResult> (*)(Update&, Context&);
asio::awaitable<HandlerResult> back_exec(Update& u, Context& ctx) {
  // Unlike "Start over", going back keeps the draft: symbols and later answers remain, and the
  // current mode is shown as marked.
  co_await show(u, ctx, exec_mode_text(), exec_mode_keyboard(_bt_get_execution_mode(draft_or_new(ctx))));
  co_return BT_CHOOSE_EXEC_MODE;
}

// Back buttons accepted by a state: target -> step.
telegram::HandlerPtr back_handler(std::vector<std::string> targets) {
  // Makes one handler per state with its own list of allowed targets, so a press on a back button
  // from another step's message is refused. targets is captured by value because the handler
  // outlives this call. The lambda is a coroutine, whose captures live in the closure and not in
  // its frame, so the closure must exist until the call finishes.
  return telegram::callback_prefix("bt_back|", [targets](Update& u, Context& ctx) -> asio::awaitable<HandlerResult> {
    const std::string t = after_bar(u.callback_data());
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) co_return co_await unexpected(u, ctx);
    // risk_mode_menu answers the query itself, so that target is left out here to avoid answering
    // twice.
    if (t != "to_risk_mode") co_await answer(u, ctx);
    if (t == "to_exec_mode") co_return co_await back_exec(u, ctx);
    if (t == "to_symbols") co_return co_await show_symbols(u, ctx);
    if (t == "to_tf") co_return co_await show_tf(u, ctx);
    if (t == "to_period") co_return co_await show_period(u, ctx, true);
    if (t == "to_train_weeks") co_return co_await show_weeks(u, ctx);
    if (t == "to_capital") co_return co_await show_capital(u, ctx, true);
    if (t == "to_leverage") co_return co_await show_leverage(u, ctx, true);
    if (t == "to_risk_mode") co_return co_await risk_mode_menu(u, ctx);
    if (t == "to_filters") co_return co_await show_filters(u, ctx, true);
    // Reached for "to_equity", the one remaining target used in make_conversation. A new target
    // needs its own line above, or it would open the equity step.
    co_return co_await show_equity(u, ctx);
  });
}

std::shared_ptr<telegram::ConversationHandler> make_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "backtest_conversation";
  // Goes with backtest_start_cmd replacing the draft: a repeated /backtest begins again from the
  // defaults and does not continue half-filled answers.
  o.allow_reentry = true;
  o.entry_points = {command_handler("backtest", backtest_start_cmd)};
  auto cb = [](const char* prefix, HandlerFn fn) { return callback_prefix(prefix, std::move(fn)); };
  auto exact = [](const char* data, HandlerFn fn) { return callback_exact(data, std::move(fn)); };
  // Each state lists the callbacks its own keyboard sends plus the back targets it allows.
  // Callback strings are repeated between keyboards, handlers and this table, so a renamed one has
  // to change in all three places.
  o.states[BT_CHOOSE_EXEC_MODE] = {cb("bt_exec_mode|", execution_mode_callback)};
  // The prefix ends in the bar and so does not match "bt_sym_toggle_all", which therefore needs
  // its own exact entry.
  o.states[BT_CHOOSE_SYMBOLS] = {cb("bt_sym_toggle|", symbol_toggle_callback), exact("bt_sym_toggle_all", symbol_toggle_callback),
                                 cb("bt_sym_filter|", symbol_toggle_callback), cb("bt_sym_apply|", symbol_toggle_callback),
                                 exact("bt_sym_confirm", symbol_confirm_callback), back_handler({"to_exec_mode"})};
  o.states[BT_CHOOSE_TF] = {cb("bt_tf|", tf_choice_callback), back_handler({"to_symbols"})};
  o.states[BT_CHOOSE_PERIOD_METHOD] = {cb("bt_period|", period_choice_callback), back_handler({"to_tf"})};
  o.states[BT_ENTER_START_DATE] = {text_handler(receive_start_date)};
  o.states[BT_ENTER_END_DATE] = {text_handler(receive_end_date)};
  o.states[BT_CHOOSE_TRAIN_WEEKS] = {cb("bt_train_weeks|", train_weeks_callback), back_handler({"to_period"})};
  o.states[BT_ENTER_TRAIN_WEEKS] = {text_handler(receive_train_weeks)};
  o.states[BT_CHOOSE_CAPITAL] = {cb("bt_capital|", capital_callback), back_handler({"to_train_weeks"})};
  o.states[BT_ENTER_CAPITAL] = {text_handler(receive_capital)};
  o.states[BT_CHOOSE_LEVERAGE] = {cb("bt_leverage|", leverage_callback), back_handler({"to_capital"})};
  o.states[BT_ENTER_LEVERAGE] = {text_handler(receive_leverage)};
  o.states[BT_CHOOSE_RISK_MODE] = {cb("bt_risk_mode|", risk_mode_callback), back_handler({"to_leverage"})};
  o.states[BT_ENTER_RISK_VALUE] = {text_handler(receive_risk_value)};
  // The exact "noop" entry stands before the prefix entry because that prefix matches the same
  // data, and headings are meant for noop_callback.
  o.states[BT_CONFIG_FILTERS] = {exact("bt_filter_toggle|noop", noop_callback), cb("bt_filter_toggle|", filter_toggle_callback),
                                 exact("bt_filter_confirm", confirm_run_start), back_handler({"to_risk_mode"})};
  o.states[BT_CHOOSE_EQUITY_OUTPUT] = {cb("bt_equity_output|", equity_output_callback),
                                       exact("bt_equity_output_continue", equity_continue_callback), back_handler({"to_filters"})};
  o.states[BT_CONFIRM_RUN] = {exact("bt_run_confirm", run_confirmed_callback), exact("bt_restart_conv", backtest_start_cmd),
                              back_handler({"to_equity"})};
  // Cancelling is placed in the fallbacks rather than in each state, since most keyboards carry
  // the same cancel button.
  o.fallbacks = {command_handler("cancel", universal_cancel_conversation),
                 exact("bt_cancel_conv", universal_cancel_conversation)};
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace bt_wizard_detail

// ---- public helpers ----

void set_backtest_run_confirmed_step(telegram::HandlerFn step) { bt_wizard_detail::run_step() = std::move(step); }

std::string _bt_get_execution_mode(const Json& draft) {
  // Case and surrounding spaces are ignored, and anything but the overlay name, a missing value
  // included, reads as "independent". Callers can therefore compare with the two names directly.
  const Json* v = cfg_find(draft, "temp_config.backtest_settings.execution_mode");
  const std::string m = v && v->is_string() ? text::to_lower(text::trim(v->get<std::string>())) : std::string();
  return m == "portfolio_overlay_fixed" ? m : "independent";
}

// Stores the mode and brings the dependent settings in line. The overlay forces an amount-based
// risk and drops risk_percent; the equity output is changed if it does not fit the mode. With
// equity at "per_symbol", a switch to the overlay gives "portfolio", and a switch back gives
// "off".
std::string _bt_set_execution_mode(Json& draft, const std::string& raw) {
  std::string mode = text::to_lower(text::trim(raw));
  if (mode != "portfolio_overlay_fixed") mode = "independent";
  Json& tree = bt_wizard_detail::tree_of(draft);
  // Sibling inserts move the values of an ordered mapping: look nodes up again after each.
  bt_wizard_detail::obj_at(tree, {"backtest_settings"})["execution_mode"] = mode;
  const Json& bs = bt_wizard_detail::obj_at(tree, {"backtest_settings"});
  // eq is a copy of the text, so it survives the insertion of risk_management below, which can
  // move bs.
  std::string eq = bs.contains("equity_output_mode") && bs["equity_output_mode"].is_string()
                       ? text::to_lower(text::trim(bs["equity_output_mode"].get<std::string>()))
                       : std::string();
  if (eq.empty()) eq = "off";
  if (mode == "portfolio_overlay_fixed") {
    Json& rm = bt_wizard_detail::obj_at(tree, {"risk_management"});
    rm["risk_mode"] = "amount";
    // An amount already in the draft is kept. Otherwise the configured one is used, and 10 takes
    // over when that is missing, zero or not finite.
    if (!rm.contains("risk_amount")) {
      double a = cfg_get<double>(CONFIG(), "risk_management.risk_amount", 0.0);
      if (!std::isfinite(a) || a == 0.0) a = 10.0;
      rm["risk_amount"] = a;
    }
    rm.erase("risk_percent");
    if (eq != "off" && eq != "portfolio") eq = "portfolio";
  } else if (eq != "off" && eq != "per_symbol") {
    eq = "off";
  }
  // A fresh lookup, not the bs reference from above, because risk_management may have been added
  // in between.
  bt_wizard_detail::obj_at(tree, {"backtest_settings"})["equity_output_mode"] = eq;
  QB_LOG_INFO(bt_wizard_detail::btlog(), "[BT] execution_mode={}", mode);
  return mode;
}

std::string _bt_get_equity_output_mode(const Json& draft) {
  const Json* v = cfg_find(draft, "temp_config.backtest_settings.equity_output_mode");
  const std::string m = v && v->is_string() ? text::to_lower(text::trim(v->get<std::string>())) : std::string();
  return m == "portfolio" || m == "per_symbol" ? m : "off";
}

std::string _bt_set_equity_output_mode(Json& draft, const std::string& raw) {
  std::string mode = text::to_lower(text::trim(raw));
  const std::string exec = _bt_get_execution_mode(draft);
  // "off" fits both modes, while each chart type belongs to one. Any other pair is stored as
  // "off", and the result is returned so the caller can see what was really kept.
  const bool ok = mode == "off" || (exec == "independent" && mode == "per_symbol") ||
                  (exec == "portfolio_overlay_fixed" && mode == "portfolio");
  if (!ok) mode = "off";
  bt_wizard_detail::obj_at(bt_wizard_detail::tree_of(draft), {"backtest_settings"})["equity_output_mode"] = mode;
  return mode;
}

std::string _bt_execution_mode_label(const std::string& mode, const std::string& lang) {
  if (mode == "portfolio_overlay_fixed")
    return lang == "en" ? "Portfolio overlay (shared account, fixed-risk)" : "Портфельный overlay (общий счёт, fixed-risk)";
  // Any mode other than the overlay gets the independent label, and any language other than "en"
  // gets the Russian text.
  return lang == "en" ? "Independent per coin" : "Независимый по монетам";
}

std::string _bt_equity_output_mode_label(const std::string& mode, const std::string& lang) {
  if (mode == "per_symbol") return lang == "en" ? "Per symbol" : "По каждой монете";
  if (mode == "portfolio") return lang == "en" ? "Portfolio" : "Общая по счёту";
  return lang == "en" ? "Do not build" : "Не строить";
}

std::string _bt_active_tf_from_cfg(const Json& cfg) {
  try {
    if (!cfg.is_object()) return "1m";
    // The first of these paths with a usable value wins, so an explicit active_tf outranks the
    // entry timeframe. Null and blank strings are skipped rather than normalized.
    for (const char* p : {"strategies_config.pivot_breakout.active_tf", "strategy_params.active_tf",
                          "strategies_config.pivot_breakout.entry_logic.timeframe"}) {
      const Json* v = cfg_find(cfg, p);
      if (v && !v->is_null() && !(v->is_string() && text::trim(v->get<std::string>()).empty()))
        return _normalize_tf_value(*v);
    }
  } catch (...) {
  }
  // Reached when no path holds a value, or when the lookup or the normalization throws.
  return "1m";
}

Json _bt_entry_logic_cfg(const Json& cfg) {
  try {
    const Json* pb = cfg_find(cfg, "strategies_config.pivot_breakout");
    if (!pb || !pb->is_object()) return Json::object();
    const std::string tf = _bt_active_tf_from_cfg(cfg);
    // Branches may be keyed in either case, so "5m" and "5M" are both tried. An empty entry_logic
    // in a branch does not count, and the search goes on to the general one under pivot_breakout.
    for (const std::string& k : {tf, text::to_lower(tf), text::to_upper(tf)}) {
      if (!pb->contains(k)) continue;
      const Json& br = (*pb)[k];
      if (br.is_object() && br.contains("entry_logic") && br["entry_logic"].is_object() && !br["entry_logic"].empty())
        return br["entry_logic"];
    }
    if (pb->contains("entry_logic") && (*pb)["entry_logic"].is_object()) return (*pb)["entry_logic"];
  } catch (...) {
  }
  // An empty object stands for "nothing configured", so callers can test for a key without a null
  // check.
  return Json::object();
}

// Strict YYYY-MM-DD reader in which month and day may have one digit: "2024-1-5" is accepted.
// "24-01-05" fails on the year's length, "2024-01-05x" on the trailing character and "2023-02-30"
// on the calendar check.
std::optional<std::chrono::year_month_day> _bt_parse_date(const std::string& raw) {
  const std::string s = text::trim(raw);
  // Reads between min_len and max_len digits and moves the shared index past them. The upper limit
  // also keeps the number small enough that unsigned cannot overflow.
  auto part = [&](std::size_t& i, std::size_t min_len, std::size_t max_len) -> std::optional<unsigned> {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < max_len)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i - start < min_len) return std::nullopt;
    return v;
  };
  std::size_t i = 0;
  const auto y = part(i, 4, 4);
  // The bounds check comes before s[i++], so the text is never read past its end, and the dash is
  // consumed by the same test. A five-digit year stops here, since its fifth digit stands where
  // the dash is expected.
  if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
  const auto m = part(i, 1, 2);
  if (!m || i >= s.size() || s[i++] != '-') return std::nullopt;
  const auto d = part(i, 1, 2);
  if (!d || i != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m}, std::chrono::day{*d}};
  // year_month_day stores impossible dates without complaint; ok() is what checks the month length
  // and leap years.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::shared_ptr<telegram::ConversationHandler> build_backtest_conversation() {
  return bt_wizard_detail::make_conversation();
}

}  // namespace qb
