#pragma once
// Symbol cards (the per-symbol parameter passports of the card map) for an entry timeframe: the
// lookup, the card marks, labels and previews, and the entry-timeframe rule.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

// "m1" -> "1m", "5min" -> "5m", "1H" -> "1h", 15 -> "15m", "h4" -> "4h"; empty gives `def`;
// anything else comes back lower-cased.
std::string _normalize_tf_value(const Json& value, const std::string& def = "1m");
std::string _normalize_tf_value(const std::string& value, const std::string& def = "1m");
// The active strategy's entry timeframe in CONFIG.
std::string _get_entry_tf_from_config();

// The card map: OPTIMAL_PARAMS_MAP when non-empty, else CONFIG's optimal_params_map.
const Json& _passport_map();
std::optional<Json> _passport_payload_for_symbol(const std::string& symbol, const std::string& entry_tf);
bool _has_symbol_passport(const std::string& symbol, const std::string& entry_tf);
// Trimmed, upper-cased, blank entries and repeats dropped, sorted.
std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols);
std::pair<std::vector<std::string>, std::vector<std::string>> _split_symbols_by_passport(
    const std::vector<std::string>& symbols, const std::string& entry_tf);
std::vector<std::string> _filter_symbols_by_passport(const std::vector<std::string>& symbols,
                                                     const std::string& entry_tf, bool cards_only);
std::string _preview_symbols(const std::vector<std::string>& symbols, int limit = 8,
                             const std::optional<std::string>& entry_tf = std::nullopt);
std::string _card_status_lines(const std::vector<std::string>& symbols, const std::string& entry_tf, int limit = 8);
std::string _symbol_cards_mode_text(bool enabled);
std::string _symbol_cards_toggle_label(bool enabled);
std::string _symbol_card_label(const std::string& symbol, bool ticked, const std::string& entry_tf);
// The same label when the caller already knows whether the symbol has a card.
std::string _symbol_card_label_for(const std::string& symbol, bool ticked, bool has_card);

}  // namespace qb
