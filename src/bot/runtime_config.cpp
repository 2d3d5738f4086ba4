#include "bot/runtime_config.hpp"

#include "backtest/bt_config_detail.hpp"
#include "bot/trading_control.hpp"
#include "market/websocket.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace qb {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string drop_leading_zeros(std::string_view digits) {
  const auto p = digits.find_first_not_of('0');
  return p == std::string_view::npos ? std::string("0") : std::string(digits.substr(p));
}

bool is_unit_letter(char c, bool with_days) { return c == 'm' || c == 'h' || (with_days && c == 'd'); }

bool falsy(const Json& v) { return !py_truthy(v); }

template <class T>
std::shared_ptr<T> stored(RuntimeStore& store, const char* key) {
  auto* p = store.get<std::shared_ptr<T>>(key);
  return p ? *p : nullptr;
}

}  // namespace

std::string _normalize_runtime_tf(const Json& value, std::string_view def, bool with_days) {
  if (falsy(value)) return std::string(def);
  const std::string s = text::to_lower(text::trim(json_scalar_text(value)));
  if (s.empty()) return std::string(def);
  // letter then digits: m15, h1, d1
  if (s.size() > 1 && is_unit_letter(s[0], with_days) && all_digits(std::string_view(s).substr(1)))
    return drop_leading_zeros(std::string_view(s).substr(1)) + s[0];
  // digits then letter: 15m, 4h, 1d
  if (s.size() > 1 && is_unit_letter(s.back(), with_days) && all_digits(std::string_view(s).substr(0, s.size() - 1)))
    return drop_leading_zeros(std::string_view(s).substr(0, s.size() - 1)) + s.back();
  // digits, optional blanks, optional unit word
  std::size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0) return s;
  std::size_t j = i;
  while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
  const std::string word = s.substr(j);
  if (!std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) return s;
  static const std::set<std::string> minutes = {"", "m", "min", "mins", "minute", "minutes"};
  static const std::set<std::string> hours = {"h", "hr", "hrs", "hour", "hours"};
  static const std::set<std::string> days = {"d", "day", "days"};
  const std::string n = drop_leading_zeros(std::string_view(s).substr(0, i));
  if (minutes.count(word)) return n + "m";
  if (hours.count(word)) return n + "h";
  if (with_days && days.count(word)) return n + "d";
  return s;
}

const Json& _runtime_optimal_params_map(const Json* config) {
  if (!config) return empty_object();
  const Json* m = cfg_child(*config, "optimal_params_map");
  return m && m->is_object() ? *m : empty_object();
}

bool _has_runtime_symbol_card(const Json& config, std::string_view symbol, const Json& entry_tf) {
  const std::string sym = text::to_upper(text::trim(symbol));
  if (sym.empty()) return false;
  const std::string tf = _normalize_runtime_tf(entry_tf, "1m");
  const Json& cards = _runtime_optimal_params_map(&config);
  const Json* node = cfg_child(cards, sym);
  if (!node || falsy(*node)) node = cfg_child(cards, text::to_lower(sym));
  if (!node || !node->is_object()) return false;
  for (const std::string& key : {tf, text::to_lower(tf), text::to_upper(tf)}) {
    const Json* card = cfg_child(*node, key);
    if (card && card->is_object() && !card->empty()) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _split_symbols_by_card(
    const Json& config, const std::vector<std::string>& symbols, const Json& entry_tf) {
  std::set<std::string> uniq;
  for (const auto& s : symbols) {
    std::string v = text::to_upper(text::trim(s));
    if (!v.empty()) uniq.insert(std::move(v));
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& s : uniq) (_has_runtime_symbol_card(config, s, entry_tf) ? out.first : out.second).push_back(s);
  return out;
}

Json _build_runtime_config(const Json* base, bool apply_symbol_cards, const Json* fallback) {
  const Json* src = base && base->is_object() ? base : (fallback && fallback->is_object() ? fallback : nullptr);
  Json out = src ? *src : Json::object();
  out["optimal_params_map"] = apply_symbol_cards ? _runtime_optimal_params_map(src) : Json::object();
  auto it = out.find("runtime");
  if (it == out.end() || it->is_null()) out["runtime"] = Json{{"apply_symbol_cards", apply_symbol_cards}};
  else if (it->is_object()) (*it)["apply_symbol_cards"] = apply_symbol_cards;
  return out;
}

std::shared_ptr<Json> _apply_runtime_config(TradingServices& s, Json runtime_config, bool apply_symbol_cards,
                                            const Json* base_config) {
  auto in_force = std::make_shared<Json>(runtime_config.is_object() ? std::move(runtime_config) : Json::object());
  const Json& base = base_config && base_config->is_object() ? *base_config : *in_force;
  namespace k = store_keys;
  if (auto* prev = s.store.get<std::shared_ptr<Json>>(k::RUNTIME_CONFIG); prev && *prev)
    s.retired_runtime_configs.push_back(*prev);
  s.store.set(k::RUNTIME_BASE_CONFIG, std::make_shared<Json>(base));
  s.store.set(k::RUNTIME_CONFIG, in_force);
  s.store.set(k::RUNTIME_APPLY_SYMBOL_CARDS, apply_symbol_cards);
  // In the order strategy, ml_manager, order_manager, websocket_manager; the symbol performance
  // manager copies its settings when built and holds no configuration.
  Json* cfg = in_force.get();
  if (s.strategy) s.strategy->config = cfg;
  if (s.ml_manager) s.ml_manager->set_config(cfg);
  if (s.order_manager) s.order_manager->set_config(cfg);
  if (s.websocket_manager) s.websocket_manager->config = cfg;
  return in_force;
}

std::shared_ptr<Json> _set_runtime_cards_mode(TradingServices& s, bool apply_symbol_cards, const Json* base_config) {
  namespace k = store_keys;
  auto held = [&](const char* key) -> std::shared_ptr<Json> {
    auto p = stored<Json>(s.store, key);
    return p && p->is_object() ? p : nullptr;
  };
  std::shared_ptr<Json> keep;  // holds the stored source while it is replaced
  const Json* src = base_config && base_config->is_object() ? base_config : nullptr;
  if (!src && (keep = held(k::RUNTIME_BASE_CONFIG))) src = keep.get();
  if (!src && (keep = held(k::RUNTIME_CONFIG))) src = keep.get();
  if (!src) src = &s.config;
  Json built = _build_runtime_config(src, apply_symbol_cards, &s.config);
  return _apply_runtime_config(s, std::move(built), apply_symbol_cards, src);
}

std::string _preview_runtime_symbols(const std::vector<std::string>& symbols, std::size_t limit) {
  if (symbols.empty()) return "—";
  std::string out;
  const std::size_t shown = std::min(limit, symbols.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += symbols[i];
  }
  if (symbols.size() > shown) out += (shown ? ", " : "") + std::string("… +") + std::to_string(symbols.size() - shown);
  return out;
}

}  // namespace qb
