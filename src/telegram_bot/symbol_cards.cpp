/*
 * Answers whether a symbol has a parameter card for an entry timeframe, and builds the lists,
 * previews and button labels that show it. Symbols are trimmed and upper-cased and timeframes
 * brought to one short form before lookup, so differently typed input meets the same card. Single
 * checks search the card map directly, while list checks build a temporary index over it; both go
 * through one lookup routine and so agree. Cards and the active strategy are read from the
 * configuration at each call, and nothing is cached between calls.
 */
#include "telegram_bot/symbol_cards.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <string_view>
#include <unordered_map>

namespace qb {

namespace {

// The entry-timeframe rule logs under the symbol picker's logger.
std::shared_ptr<spdlog::logger> cards_log() { return get_logger("telegram_bot.symbols"); }

// "015" becomes "15"; a string of zeros alone becomes "0" rather than empty.
std::string cards_strip_zeros(const std::string& digits) {
  const auto p = digits.find_first_not_of('0');
  return p == std::string::npos ? std::string("0") : digits.substr(p);
}

// The first mapping under the timeframe key as normalised, lower-cased or upper-cased.
const Json* cards_tf_entry(const Json& node, const std::string& tf) {
  for (const std::string& k : {tf, text::to_lower(tf), text::to_upper(tf)})
    if (const Json* v = cfg_child_obj(node, k)) return v;
  return nullptr;
}

}  // namespace

// Brings the spellings of a timeframe to number plus letter: " 05 Min " gives "5m", "H4" gives
// "4h" and a bare "15" gives "15m". Units are not converted, so "60" becomes "60m" and not "1h".
// The default is used only for blank input.
std::string _normalize_tf_value(const std::string& value, const std::string& def) {
  const std::string s = text::to_lower(text::trim(value));
  if (s.empty()) return def;
  // Already normal ("5m", "15m", "1h"): what the first pattern would give back.
  if (s.size() >= 2 && s[0] >= '1' && s[0] <= '9' && (s.back() == 'm' || s.back() == 'h' || s.back() == 'd') &&
      std::all_of(s.begin() + 1, s.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
    return s;
  // Both patterns are static because compiling a regex is costly; they are built once, and only
  // when some input misses the shortcut above.
  static const std::regex num_unit(R"(^(\d+)\s*(m|min|mins|minute|minutes|h|hr|hrs|hour|hours|d|day|days)?$)");
  static const std::regex unit_num(R"(^([mhd])\s*(\d+)$)");
  std::smatch m;
  if (std::regex_match(s, m, num_unit)) {
    // An absent unit leaves this group empty, which keeps the letter at minutes. The first letter
    // is enough to tell the accepted units apart.
    const std::string unit = m[2].str();
    char letter = 'm';
    if (!unit.empty() && unit[0] == 'h') letter = 'h';
    else if (!unit.empty() && unit[0] == 'd') letter = 'd';
    return cards_strip_zeros(m[1].str()) + letter;
  }
  if (std::regex_match(s, m, unit_num)) return cards_strip_zeros(m[2].str()) + m[1].str();
  // Unrecognised text such as "1w" comes back trimmed and lower-cased, not replaced by the
  // default, so callers can receive values outside the usual form.
  return s;
}

// Null and values that cannot be turned into text end up at the default, the latter by way of an
// empty string.
std::string _normalize_tf_value(const Json& value, const std::string& def) {
  if (value.is_null()) return def;
  auto s = json_to_string(value);
  return _normalize_tf_value(s ? *s : std::string(), def);
}

// Finds the entry timeframe in the active strategy's branch. The first source that is set wins:
// active_tf, then entry_logic.timeframe, then a branch key that is itself a timeframe, and finally
// "1m".
std::string _get_entry_tf_from_config() {
  const Json& cfg = CONFIG();
  std::string name = cfg_get<std::string>(cfg, "active_strategy", "pivot_breakout");
  if (name.empty()) name = "pivot_breakout";
  const Json* branch = nullptr;
  if (const Json* sc = cfg_child_obj(cfg, "strategies_config")) branch = cfg_child_obj(*sc, name);
  // A static empty object stands in for a missing branch, so the lookups below need no null checks
  // and the reference binds without copying the configuration.
  static const Json empty = Json::object();
  const Json& b = branch ? *branch : empty;
  // Null and the empty string count as not set, so such a value lets the next source decide.
  auto set_value = [](const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()); };
  if (const Json* v = cfg_find(b, "active_tf"); set_value(v)) {
    const std::string tf = _normalize_tf_value(*v);
    QB_LOG_DEBUG(cards_log(), "[TF] Using active_tf from config: {}", tf);
    return tf;
  }
  if (const Json* v = cfg_find(b, "entry_logic.timeframe"); set_value(v)) {
    const std::string tf = _normalize_tf_value(*v);
    QB_LOG_DEBUG(cards_log(), "[TF] Using legacy entry_logic.timeframe: {}", tf);
    return tf;
  }
  // The order decides when several keys exist: a branch holding both "5m" and "1h" gives "5m".
  for (const char* tf : {"1m", "5m", "15m", "30m", "1h", "4h"}) {
    if (b.contains(tf)) {
      QB_LOG_DEBUG(cards_log(), "[TF] Using branch name as TF: {}", tf);
      return tf;
    }
  }
  QB_LOG_DEBUG(cards_log(), "[TF] Fallback to default TF: 1m");
  return "1m";
}

// The separately held map wins when it has entries; otherwise the one inside the configuration is
// used. The result is a reference, so callers must not keep it across a configuration change.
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
  // A blank symbol has no card. The upper-case key is tried first, so it wins if the map holds
  // both spellings.
  const std::string sym = text::to_upper(text::trim(symbol));
  if (sym.empty()) return nullptr;
  const Json* node = find(sym);
  if (!node) node = find(text::to_lower(sym));
  if (!node) return nullptr;
  const Json* card = cards_tf_entry(*node, tf);
  // An empty card under the timeframe also triggers the fallback. With {"5m": {},
  // "pivot_breakout": {"5m": {...}}} and that strategy active, the inner card is used. If the
  // strategy's node exists but lacks the timeframe, the result is null even where an empty card
  // was found before.
  if (!card || card->empty()) {
    std::string strat = cfg_get<std::string>(CONFIG(), "active_strategy", "pivot_breakout");
    if (strat.empty()) strat = "pivot_breakout";
    if (const Json* sn = cfg_child_obj(*node, strat)) card = cards_tf_entry(*sn, tf);
  }
  return card;
}

// An empty object counts as no card, so the marks and filters treat it like a missing one.
bool sym_card_present(const Json* card) { return card && card->is_object() && !card->empty(); }

// Card checks of a whole list: the map's keys hashed once instead of a search per symbol.
class SymCardIndex {
 public:
  // The index stores views of the map's keys and pointers to its values, not copies. It must
  // therefore stay short-lived, and the map must not change while it exists.
  explicit SymCardIndex(const std::string& entry_tf) : tf_(_normalize_tf_value(entry_tf, "1m")) {
    const Json& map = _passport_map();
    if (map.is_object())
      for (auto it = map.begin(); it != map.end(); ++it) nodes_.emplace(it.key(), &it.value());
  }
  bool has(const std::string& symbol) const {
    return sym_card_present(sym_card_lookup(symbol, tf_, [this](const std::string& k) -> const Json* {
      // An entry that is not an object is reported as absent, so the lookup goes on to the
      // lower-case key.
      auto it = nodes_.find(k);
      return it != nodes_.end() && it->second->is_object() ? it->second : nullptr;
    }));
  }

 private:
  // Normalised once here, so the checks of a long list do not repeat that work for each symbol.
  std::string tf_;
  std::unordered_map<std::string_view, const Json*> nodes_;
};

}  // namespace

// Returns a copy, which stays valid after a configuration change. An empty card can come back as
// an empty object, so a value here does not prove that _has_symbol_passport is true.
std::optional<Json> _passport_payload_for_symbol(const std::string& symbol, const std::string& entry_tf) {
  const Json& map = _passport_map();
  const Json* card = sym_card_lookup(symbol, _normalize_tf_value(entry_tf, "1m"),
                                     [&map](const std::string& k) { return cfg_child_obj(map, k); });
  if (!card) return std::nullopt;
  return *card;
}

// Searches the map directly, which suits single symbols; for whole lists the index above avoids
// repeated searches.
bool _has_symbol_passport(const std::string& symbol, const std::string& entry_tf) {
  const Json& map = _passport_map();
  return sym_card_present(sym_card_lookup(symbol, _normalize_tf_value(entry_tf, "1m"),
                                          [&map](const std::string& k) { return cfg_child_obj(map, k); }));
}

// The set both sorts and removes duplicates: " btcusdt", "BTCUSDT" and "" give the single entry
// "BTCUSDT". The functions below rely on this for stable order and honest counts.
std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols) {
  std::set<std::string> s;
  for (const auto& raw : symbols) {
    std::string v = text::to_upper(text::trim(raw));
    if (!v.empty()) s.insert(std::move(v));
  }
  return {s.begin(), s.end()};
}

// The first list holds the symbols with a card, the second those without. Both are sorted, and no
// symbol is in both.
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
  // Without the filter the timeframe is not used and no index is built; the caller still gets a
  // normalised list.
  if (!cards_only) return all;
  std::vector<std::string> out;
  const SymCardIndex cards(entry_tf);
  for (const auto& s : all)
    if (cards.has(s)) out.push_back(s);
  return out;
}

// Shows at most `limit` symbols and the number left out: five symbols with a limit of 3 end in "…
// +2". A negative limit acts as 0, leaving only that remainder, and an empty list gives a dash.
std::string _preview_symbols(const std::vector<std::string>& symbols, int limit, const std::optional<std::string>& entry_tf) {
  const auto syms = normalize_symbol_list(symbols);
  if (syms.empty()) return "—";
  const std::size_t n = static_cast<std::size_t>(std::max(0, limit));
  std::vector<std::string> items;
  for (std::size_t i = 0; i < syms.size() && i < n; ++i) {
    // With a timeframe given, each shown symbol costs one direct card search, so the limit bounds
    // the work too.
    if (entry_tf) items.push_back(std::string(_has_symbol_passport(syms[i], *entry_tf) ? "🟢" : "⚪") + " " + syms[i]);
    else items.push_back(syms[i]);
  }
  if (syms.size() > n) items.push_back("… +" + std::to_string(syms.size() - n));
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The counts in brackets cover the whole groups, even where the limit shortens the preview.
// Duplicates are already gone, so a symbol passed twice counts once.
std::string _card_status_lines(const std::vector<std::string>& symbols, const std::string& entry_tf, int limit) {
  const auto [with, without] = _split_symbols_by_passport(symbols, entry_tf);
  return _ui_text("С картами", "With cards") + " (" + std::to_string(with.size()) + "): " + _preview_symbols(with, limit) +
         "\n" + _ui_text("Без карты", "Without card") + " (" + std::to_string(without.size()) +
         "): " + _preview_symbols(without, limit);
}

std::string _symbol_cards_mode_text(bool enabled) {
  return enabled ? _ui_text("применяются", "enabled") : _ui_text("не применяются", "disabled");
}

// The label states the mode now in force, not what a press would change it to.
std::string _symbol_cards_toggle_label(bool enabled) {
  return enabled ? _ui_text("✅ Применять карты", "✅ Apply cards") : _ui_text("☑️ Не применять карты", "☑️ Ignore cards");
}

// Looks the card up for every call; a caller that already knows the answer can use
// _symbol_card_label_for instead.
std::string _symbol_card_label(const std::string& symbol, bool ticked, const std::string& entry_tf) {
  return _symbol_card_label_for(symbol, ticked, _has_symbol_passport(symbol, entry_tf));
}

// The first mark is the selection and the second the card, so a ticked symbol without a card reads
// "✅⚪ BTCUSDT". The symbol is shown as passed, without normalisation.
std::string _symbol_card_label_for(const std::string& symbol, bool ticked, bool has_card) {
  return std::string(ticked ? "✅" : "🔲") + (has_card ? "🟢" : "⚪") + " " + symbol;
}

}  // namespace qb
