#pragma once
// The runtime configuration of a trading session: a deep copy of the configuration with the
// symbol cards kept or emptied, handed to the components; the card lookup and the timeframe
// normalisation that the trading start and the startup report share.
#include "platform/base/json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

struct TradingServices;

// Timeframe code of a value of any kind: "M15", "15", "15 minutes" -> "15m"; "h4", "4 hr" -> "4h";
// null, false, 0 or an empty text -> `def`; any other text trimmed and lower-cased.
// `with_days` false leaves day forms other than "1d" itself as written (the trading start's rule).
std::string _normalize_runtime_tf(const Json& value, std::string_view def = "1m", bool with_days = true);

// The card map (`optimal_params_map`) of a configuration, or an empty mapping.
const Json& _runtime_optimal_params_map(const Json* config);
bool _has_runtime_symbol_card(const Json& config, std::string_view symbol, const Json& entry_tf);
// (with a card, without), both sorted, from the trimmed, upper-cased, de-duplicated symbols.
std::pair<std::vector<std::string>, std::vector<std::string>> _split_symbols_by_card(
    const Json& config, const std::vector<std::string>& symbols, const Json& entry_tf);

// A runtime configuration built from `base` when it is a mapping, else from `fallback`, else {}.
Json _build_runtime_config(const Json* base, bool apply_symbol_cards, const Json* fallback);

// Stores the runtime configuration (runtime_config, runtime_base_config, runtime_apply_symbol_cards)
// and points every component of the session at it. Returns the mapping now in force.
std::shared_ptr<Json> _apply_runtime_config(TradingServices& s, Json runtime_config, bool apply_symbol_cards,
                                            const Json* base_config = nullptr);
// Builds and applies in one step; the source is the base given, else the stored base, else the
// stored runtime configuration, else the process configuration.
std::shared_ptr<Json> _set_runtime_cards_mode(TradingServices& s, bool apply_symbol_cards,
                                              const Json* base_config = nullptr);

// "A, B, C" of the first `limit` symbols, then "… +N" for the rest; "—" for none.
std::string _preview_runtime_symbols(const std::vector<std::string>& symbols, std::size_t limit = 8);

}  // namespace qb
