#pragma once
// Market context for AI dialogs: the coin symbol form, the symbols found in a market snapshot,
// the picker candidates and relevant symbols, reading exchange replies (unwrapping, numbers,
// ticker mappings, order-book digests) and merging one coin's call results into its micro-context
// node. All functions are pure; the store and the exchange are reached by their callers.
#include "platform/base/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Upper-case letters and digits, 4..20 characters, ending in a quote asset ("USDT" appended to a
// bare base of at most 14 characters); the empty text means no symbol.
std::string _normalize_ai_symbol_input(std::string_view value);
std::string _normalize_ai_symbol_input(const Json& value);
inline std::string _normalize_ai_symbol_input(const std::string& value) {
  return _normalize_ai_symbol_input(std::string_view(value));
}
inline std::string _normalize_ai_symbol_input(const char* value) {
  return _normalize_ai_symbol_input(std::string_view(value ? value : ""));
}

// Symbols of a snapshot mapping or list, normalised, in order of first appearance, no repeats.
std::vector<std::string> _iter_ai_market_snapshot_symbols(const Json& snapshot);

// Null, the empty text and anything unreadable give nullopt; text accepts a comma as the point.
std::optional<double> _ai_coerce_float(const Json& value);

// The first of `names` in a mapping that reads as a number.
std::optional<double> _ai_first_number(const Json& node, std::initializer_list<const char*> names);
std::string _ai_join(const std::vector<std::string>& items, std::string_view sep);
// The items joined by `sep` within `max_chars` characters; those that do not fit are counted in a
// last element "… (+N)".
std::string _ai_join_bounded(const std::vector<std::string>& items, std::string_view sep, std::size_t max_chars);

// The innermost payload node (at most 4 steps into data/result/payload/items/rows).
Json _ai_unwrap_payload(const Json& reply);

// Ticker payload -> mapping SYMBOL -> ticker node (later entries replace earlier ones).
Json _ai_coerce_snapshot_dict(const Json& payload);

// best_bid, best_ask, spread_bps, imbalance, top_bid_qty, top_ask_qty over the first 10 entries of
// each side; an empty mapping when neither side has a usable level.
Json _ai_parse_orderbook_payload(const Json& reply);

// Inputs of the symbol lists, as the store and configuration hold them.
struct AISymbolSources {
  std::vector<std::string> selected_symbols;        // SELECTED_SYMBOLS, list order
  std::vector<std::string> active_trading_symbols;  // any order; sorted when read
  std::vector<std::string> card_symbols;            // OPTIMAL_PARAMS_MAP keys, map order
  Json snapshot_raw = nullptr;                      // universe_market_snapshot_raw
  Json snapshot = nullptr;                          // universe_market_snapshot
  Json market_snapshot = nullptr;                   // market_snapshot
  Json memory_backtest_history = nullptr;           // chat -> list of runs
  Json disk_backtest_history = nullptr;             // chat -> list of runs
  std::string btc_symbol;                           // market.btc_symbol; "BTCUSDT" when unset
};

inline constexpr std::size_t AI_SYMBOL_CANDIDATES_MAX = 30;
inline constexpr std::size_t AI_RELEVANT_SYMBOLS_LIMIT = 24;

// At most 30 coin symbols offered by the coin picker.
std::vector<std::string> _collect_ai_symbol_candidates(const AISymbolSources& sources);
// Extra symbols, selected, active (sorted), candidates, BTC last; cut to `limit`.
std::vector<std::string> _ai_collect_relevant_symbols(const AISymbolSources& sources,
                                                      const std::vector<std::string>& extra_symbols = {},
                                                      std::size_t limit = AI_RELEVANT_SYMBOLS_LIMIT);

// ---- one coin's micro-context node --------------------------------------------------------------
// Kinds of calls: "fut", "spot" (books), "derivatives" (mark/funding), "open_interest".
// A non-empty digest sets the kind's flags and prefixed fields; unprefixed copies are written only
// while absent, null or empty text.
void _ai_merge_orderbook_digest(Json& node, std::string_view kind, const Json& digest);
// Mark price and funding rate from a premium-index reply for `symbol`.
void _ai_merge_premium_index(Json& node, const std::string& symbol, const Json& reply);
void _ai_merge_open_interest(Json& node, const Json& reply);
// A failed call: its kind's values and flags go (a failed book also drops the unprefixed copies,
// which are then refilled from the other book still held); the error field is set and stays.
void _ai_record_failed_call(Json& node, std::string_view kind, std::string_view error_name);

// Freshness of a stamp (seconds since the epoch) at `now`: above 0 and at most 120 s old.
inline constexpr double AI_CONTEXT_FRESH_SEC = 120.0;
bool _ai_stamp_is_fresh(const Json& stamp, double now);
// A cached universe snapshot is fresh only when its stamp is fresh and it holds every extra symbol
// (and at least one symbol).
bool _ai_market_snapshot_is_fresh(const Json& stamp, const Json& snapshot,
                                  const std::vector<std::string>& extra_symbols, double now);

}  // namespace qb
