#include "telegram_bot/handlers_symbols.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string_view>
#include <unordered_map>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> sym_log() { return get_logger("telegram_bot.symbols"); }

std::map<std::string, PickerConfirmStep>& confirm_steps() {
  static std::map<std::string, PickerConfirmStep> m;
  return m;
}

std::string strip_zeros(const std::string& digits) {
  const auto p = digits.find_first_not_of('0');
  return p == std::string::npos ? std::string("0") : digits.substr(p);
}

std::string default_confirm_label(const std::string& flow) {
  return flow == "start" ? "➡️ Далее" : "✅ Добавить выбранные";
}

std::vector<std::string> json_strings(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (auto s = json_to_string(v)) out.push_back(*s);
  return out;
}

Json sym_to_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The first mapping under the timeframe key as normalised, lower-cased or upper-cased.
const Json* tf_entry(const Json& node, const std::string& tf) {
  for (const std::string& k : {tf, text::to_lower(tf), text::to_upper(tf)})
    if (const Json* v = cfg_child_obj(node, k)) return v;
  return nullptr;
}

}  // namespace

std::string _normalize_tf_value(const std::string& value, const std::string& def) {
  const std::string s = text::to_lower(text::trim(value));
  if (s.empty()) return def;
  // Already normal ("5m", "15m", "1h"): what the first pattern would give back.
  if (s.size() >= 2 && s[0] >= '1' && s[0] <= '9' && (s.back() == 'm' || s.back() == 'h' || s.back() == 'd') &&
      std::all_of(s.begin() + 1, s.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
    return s;
  static const std::regex num_unit(R"(^(\d+)\s*(m|min|mins|minute|minutes|h|hr|hrs|hour|hours|d|day|days)?$)");
  static const std::regex unit_num(R"(^([mhd])\s*(\d+)$)");
  std::smatch m;
  if (std::regex_match(s, m, num_unit)) {
    const std::string unit = m[2].str();
    char letter = 'm';
    if (!unit.empty() && unit[0] == 'h') letter = 'h';
    else if (!unit.empty() && unit[0] == 'd') letter = 'd';
    return strip_zeros(m[1].str()) + letter;
  }
  if (std::regex_match(s, m, unit_num)) return strip_zeros(m[2].str()) + m[1].str();
  return s;
}

std::string _normalize_tf_value(const Json& value, const std::string& def) {
  if (value.is_null()) return def;
  auto s = json_to_string(value);
  return _normalize_tf_value(s ? *s : std::string(), def);
}

std::string _get_entry_tf_from_config() {
  const Json& cfg = CONFIG();
  std::string name = cfg_get<std::string>(cfg, "active_strategy", "pivot_breakout");
  if (name.empty()) name = "pivot_breakout";
  const Json* branch = nullptr;
  if (const Json* sc = cfg_child_obj(cfg, "strategies_config")) branch = cfg_child_obj(*sc, name);
  static const Json empty = Json::object();
  const Json& b = branch ? *branch : empty;
  auto set_value = [](const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()); };
  if (const Json* v = cfg_find(b, "active_tf"); set_value(v)) {
    const std::string tf = _normalize_tf_value(*v);
    QB_LOG_DEBUG(sym_log(), "[TF] Using active_tf from config: {}", tf);
    return tf;
  }
  if (const Json* v = cfg_find(b, "entry_logic.timeframe"); set_value(v)) {
    const std::string tf = _normalize_tf_value(*v);
    QB_LOG_DEBUG(sym_log(), "[TF] Using legacy entry_logic.timeframe: {}", tf);
    return tf;
  }
  for (const char* tf : {"1m", "5m", "15m", "30m", "1h", "4h"}) {
    if (b.contains(tf)) {
      QB_LOG_DEBUG(sym_log(), "[TF] Using branch name as TF: {}", tf);
      return tf;
    }
  }
  QB_LOG_DEBUG(sym_log(), "[TF] Fallback to default TF: 1m");
  return "1m";
}

const Json& _passport_map() {
  const Json& m = OPTIMAL_PARAMS_MAP();
  if (m.is_object() && !m.empty()) return m;
  if (const Json* c = cfg_child_obj(CONFIG(), "optimal_params_map")) return *c;
  static const Json empty = Json::object();
  return empty;
}

namespace {

// The card of a symbol: its map entry found by `find` (the symbol upper-cased, then lower-cased),
// then the entry of the normalised timeframe, else that of the active strategy's node.
template <class Find>
const Json* sym_card_lookup(const std::string& symbol, const std::string& tf, Find&& find) {
  const std::string sym = text::to_upper(text::trim(symbol));
  if (sym.empty()) return nullptr;
  const Json* node = find(sym);
  if (!node) node = find(text::to_lower(sym));
  if (!node) return nullptr;
  const Json* card = tf_entry(*node, tf);
  if (!card || card->empty()) {
    std::string strat = cfg_get<std::string>(CONFIG(), "active_strategy", "pivot_breakout");
    if (strat.empty()) strat = "pivot_breakout";
    if (const Json* sn = cfg_child_obj(*node, strat)) card = tf_entry(*sn, tf);
  }
  return card;
}

bool sym_card_present(const Json* card) { return card && card->is_object() && !card->empty(); }

// Card checks of a whole list: the map's keys hashed once instead of a search per symbol.
class SymCardIndex {
 public:
  explicit SymCardIndex(const std::string& entry_tf) : tf_(_normalize_tf_value(entry_tf, "1m")) {
    const Json& map = _passport_map();
    if (map.is_object())
      for (auto it = map.begin(); it != map.end(); ++it) nodes_.emplace(it.key(), &it.value());
  }
  bool has(const std::string& symbol) const {
    return sym_card_present(sym_card_lookup(symbol, tf_, [this](const std::string& k) -> const Json* {
      auto it = nodes_.find(k);
      return it != nodes_.end() && it->second->is_object() ? it->second : nullptr;
    }));
  }

 private:
  std::string tf_;
  std::unordered_map<std::string_view, const Json*> nodes_;
};

}  // namespace

std::optional<Json> _passport_payload_for_symbol(const std::string& symbol, const std::string& entry_tf) {
  const Json& map = _passport_map();
  const Json* card = sym_card_lookup(symbol, _normalize_tf_value(entry_tf, "1m"),
                                     [&map](const std::string& k) { return cfg_child_obj(map, k); });
  if (!card) return std::nullopt;
  return *card;
}

bool _has_symbol_passport(const std::string& symbol, const std::string& entry_tf) {
  const Json& map = _passport_map();
  return sym_card_present(sym_card_lookup(symbol, _normalize_tf_value(entry_tf, "1m"),
                                          [&map](const std::string& k) { return cfg_child_obj(map, k); }));
}

std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols) {
  std::set<std::string> s;
  for (const auto& raw : symbols) {
    std::string v = text::to_upper(text::trim(raw));
    if (!v.empty()) s.insert(std::move(v));
  }
  return {s.begin(), s.end()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> _split_symbols_by_passport(
    const std::vector<std::string>& symbols, const std::string& entry_tf) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  const SymCardIndex cards(entry_tf);
  for (const auto& s : normalize_symbol_list(symbols)) (cards.has(s) ? out.first : out.second).push_back(s);
  return out;
}

std::vector<std::string> _filter_symbols_by_passport(const std::vector<std::string>& symbols,
                                                     const std::string& entry_tf, bool cards_only) {
  auto all = normalize_symbol_list(symbols);
  if (!cards_only) return all;
  std::vector<std::string> out;
  const SymCardIndex cards(entry_tf);
  for (const auto& s : all)
    if (cards.has(s)) out.push_back(s);
  return out;
}

std::string _preview_symbols(const std::vector<std::string>& symbols, int limit, const std::optional<std::string>& entry_tf) {
  const auto syms = normalize_symbol_list(symbols);
  if (syms.empty()) return "—";
  const std::size_t n = static_cast<std::size_t>(std::max(0, limit));
  std::vector<std::string> items;
  for (std::size_t i = 0; i < syms.size() && i < n; ++i) {
    if (entry_tf) items.push_back(std::string(_has_symbol_passport(syms[i], *entry_tf) ? "🟢" : "⚪") + " " + syms[i]);
    else items.push_back(syms[i]);
  }
  if (syms.size() > n) items.push_back("… +" + std::to_string(syms.size() - n));
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string _card_status_lines(const std::vector<std::string>& symbols, const std::string& entry_tf, int limit) {
  const auto [with, without] = _split_symbols_by_passport(symbols, entry_tf);
  return _ui_text("С картами", "With cards") + " (" + std::to_string(with.size()) + "): " + _preview_symbols(with, limit) +
         "\n" + _ui_text("Без карты", "Without card") + " (" + std::to_string(without.size()) +
         "): " + _preview_symbols(without, limit);
}

std::string _symbol_cards_mode_text(bool enabled) {
  return enabled ? _ui_text("применяются", "enabled") : _ui_text("не применяются", "disabled");
}

std::string _symbol_cards_toggle_label(bool enabled) {
  return enabled ? _ui_text("✅ Применять карты", "✅ Apply cards") : _ui_text("☑️ Не применять карты", "☑️ Ignore cards");
}

std::string _symbol_card_label(const std::string& symbol, bool ticked, const std::string& entry_tf) {
  return _symbol_card_label_for(symbol, ticked, _has_symbol_passport(symbol, entry_tf));
}

std::string _symbol_card_label_for(const std::string& symbol, bool ticked, bool has_card) {
  return std::string(ticked ? "✅" : "🔲") + (has_card ? "🟢" : "⚪") + " " + symbol;
}

int _clamp_picker_page(int count, int page, int per_page) {
  const int pp = std::max(1, per_page);
  const int pages = std::max(1, (std::max(0, count) + pp - 1) / pp);
  return std::clamp(page, 0, pages - 1);
}

Json SymbolPickerState::to_json() const {
  return Json{{"flow", flow},           {"candidates", sym_to_array(candidates)},
              {"selected", sym_to_array(selected)}, {"active_now", sym_to_array(active_now)},
              {"entry_tf", entry_tf},   {"page", page},
              {"cards_only", cards_only}, {"apply_symbol_cards", apply_symbol_cards},
              {"confirm_label", confirm_label}};
}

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

SymbolPickerState _init_symbol_picker_state(Context& ctx, const PickerInit& init) {
  SymbolPickerState s;
  s.flow = init.flow.empty() ? "add" : init.flow;
  s.candidates = normalize_symbol_list(init.candidates);
  s.selected = normalize_symbol_list(init.selected);
  s.active_now = normalize_symbol_list(init.active_now);
  s.entry_tf = _normalize_tf_value(init.entry_tf, "1m");
  s.page = 0;
  s.cards_only = init.cards_only;
  s.apply_symbol_cards = init.apply_symbol_cards;
  s.confirm_label = init.confirm_label ? *init.confirm_label : default_confirm_label(s.flow);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  ctx.user_data[ADD_SYM_NS] = s.to_json();
  return s;
}

std::string _build_add_symbols_text(const std::vector<std::string>& candidates, const std::vector<std::string>& selected,
                                    const std::vector<std::string>& active_now, const std::string& entry_tf,
                                    bool cards_only, const std::string& flow, bool apply_symbol_cards) {
  const bool start = flow == "start";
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
  const auto visible = _filter_symbols_by_passport(candidates, entry_tf, cards_only);
  const int count = static_cast<int>(visible.size());
  const int p = _clamp_picker_page(count, page, ADD_SYM_PER_PAGE);
  const int pages = std::max(1, (count + ADD_SYM_PER_PAGE - 1) / ADD_SYM_PER_PAGE);
  const std::string ns = std::string(ADD_SYM_NS) + ":";
  const std::string ps = std::to_string(p);
  std::vector<std::vector<Json>> rows;
  const int from = p * ADD_SYM_PER_PAGE;
  for (int i = from; i < std::min(count, from + ADD_SYM_PER_PAGE); ++i) {
    const auto& s = visible[static_cast<std::size_t>(i)];
    rows.push_back({inline_keyboard_button(_symbol_card_label(s, selected.count(s) != 0, entry_tf),
                                           ns + "toggle:" + s + ":" + ps)});
  }
  if (rows.empty())
    rows.push_back({inline_keyboard_button(cards_only ? "Нет монет с картами для этого TF" : "Нет доступных монет для выбора",
                                           ns + "noop:" + ps)});
  std::vector<Json> nav;
  if (p > 0) nav.push_back(inline_keyboard_button("« Назад", ns + "page:" + std::to_string(p - 1)));
  if (p < pages - 1) nav.push_back(inline_keyboard_button("Вперёд »", ns + "page:" + std::to_string(p + 1)));
  if (!nav.empty()) rows.push_back(nav);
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
  const std::string label = s.confirm_label.empty() ? default_confirm_label(s.flow) : s.confirm_label;
  return _build_add_symbols_keyboard(s.candidates, {s.selected.begin(), s.selected.end()}, s.active_now, s.page,
                                     s.entry_tf, s.cards_only, label, s.apply_symbol_cards);
}

int flow_state(const std::string& flow) { return flow == "start" ? START_TRADE_ADD_SYMBOLS : ADD_SYMBOLS_SELECT; }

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

asio::awaitable<void> reply_with_picker(Context& ctx, const Update& u, const SymbolPickerState& state) {
  telegram::SendMessageOptions o;
  o.reply_markup = picker_keyboard(state);
  co_await ctx.reply_text(u, picker_text(state), o);
}

void set_picker_confirm_step(const std::string& flow, PickerConfirmStep step) { confirm_steps()[flow] = std::move(step); }

asio::awaitable<HandlerResult> add_symbols_callback(Update& u, Context& ctx) {
  const std::string data = u.callback_data();
  if (!u.callback_query() || data.empty()) co_return ADD_SYMBOLS_SELECT;
  co_await ctx.answer_callback_query(u);
  const std::string ns = std::string(ADD_SYM_NS) + ":";
  if (data.rfind(ns, 0) != 0) co_return ADD_SYMBOLS_SELECT;

  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  const bool stored = ctx.user_data.contains(ADD_SYM_NS) && ctx.user_data[ADD_SYM_NS].is_object();
  SymbolPickerState st = stored ? SymbolPickerState::from_json(ctx.user_data[ADD_SYM_NS]) : SymbolPickerState{};
  if (st.entry_tf.empty()) st.entry_tf = _get_entry_tf_from_config();
  st.entry_tf = _normalize_tf_value(st.entry_tf, "1m");
  if (st.confirm_label.empty()) st.confirm_label = default_confirm_label(st.flow);
  std::set<std::string> selection(st.selected.begin(), st.selected.end());

  std::vector<std::string> parts;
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
    st.page = n && *n >= 0 && *n < 1'000'000 ? static_cast<int>(*n) : 0;
  } else if (action == "toggle") {
    // Only a symbol the picker offers reaches the selection.
    const auto& c = st.candidates;
    if (std::find(c.begin(), c.end(), arg) != c.end()) {
      if (!selection.erase(arg)) selection.insert(arg);
    }
  } else if (action == "filter") {
    st.cards_only = arg == "cards";
    st.page = 0;
  } else if (action == "apply") {
    st.apply_symbol_cards = arg.empty() || arg == "on";
  } else if (action == "confirm") {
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
      ctx.user_data.erase(ADD_SYM_NS);
      co_return telegram::END;
    }
    std::vector<std::string> sel(selection.begin(), selection.end());
    auto step = it->second;
    co_return co_await step(u, ctx, std::move(sel), st.entry_tf, st.apply_symbol_cards);
  } else if (action == "cancel") {
    for (const char* k : {ADD_SYM_NS, "start_trade_symbols", "start_trade_apply_symbol_cards"}) ctx.user_data.erase(k);
    co_await edit_picker(ctx, u, _ui_text("Операция отменена.", "The operation was cancelled."), std::nullopt);
    co_return telegram::END;
  } else if (action != "noop") {
    co_return state_id;
  }

  const auto visible = _filter_symbols_by_passport(st.candidates, st.entry_tf, st.cards_only);
  st.page = _clamp_picker_page(static_cast<int>(visible.size()), st.page, ADD_SYM_PER_PAGE);
  st.selected.assign(selection.begin(), selection.end());
  if (stored) ctx.user_data[ADD_SYM_NS] = st.to_json();
  co_await edit_picker(ctx, u, picker_text(st), picker_keyboard(st));
  co_return state_id;
}

}  // namespace qb
