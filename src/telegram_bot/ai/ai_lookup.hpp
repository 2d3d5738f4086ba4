#pragma once
// Finding one coin's context in the runtime store: its entry in the cached market snapshot, and
// the best order-book or on-chain / derivatives node anywhere in the store's nested mappings.
#include "platform/base/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

class RuntimeStore;

// The coin's node in the first non-empty of the raw, universe and plain market snapshots; null
// when there is none. Points into the store.
const Json* _extract_symbol_market_snapshot(const RuntimeStore& store, std::string_view symbol);

bool _looks_like_ai_orderbook_context(const Json& value);
bool _looks_like_ai_onchain_context(const Json& value);
using AIContextClassifier = bool (*)(const Json&);

// A normalised symbol ending in USDT and at most 24 characters, else "".
std::string _normalize_ai_symbol_hint(std::string_view value);
std::string _normalize_ai_symbol_hint(const Json& value);
inline std::string _normalize_ai_symbol_hint(const std::string& value) {
  return _normalize_ai_symbol_hint(std::string_view(value));
}
inline std::string _normalize_ai_symbol_hint(const char* value) {
  return _normalize_ai_symbol_hint(std::string_view(value ? value : ""));
}

// Depth first over mappings (yielded with their hint) and lists (walked, not yielded): at most
// 6 levels below `value`, the first 128 entries of each container.
inline constexpr int AI_CONTEXT_WALK_MAX_DEPTH = 6;
inline constexpr std::size_t AI_CONTEXT_WALK_MAX_ENTRIES = 128;
using AIContextNode = std::pair<const Json*, std::string>;
std::vector<AIContextNode> _iter_ai_nested_context_nodes(const Json& value, int depth = 0,
                                                         const std::string& hint = {});
// The same walk over the store itself: its JSON values are the root's entries.
std::vector<AIContextNode> _iter_ai_store_context_nodes(const RuntimeStore& store);

// Score of a node for `target` (the coin's hint) given the hint the walk gave it.
int _score_ai_context_node(const Json& node, const std::string& walk_hint, const std::string& target);

// The best node the classifier accepts (score 0 or more), else null. The coin's own node of
// symbol_runtime_cache is scored first, so a cache larger than the walk's bound still finds it.
const Json* _extract_symbol_context_node(const RuntimeStore& store, std::string_view symbol,
                                         AIContextClassifier classifier);
const Json* _extract_symbol_orderbook_context(const RuntimeStore& store, std::string_view symbol);
const Json* _extract_symbol_onchain_context(const RuntimeStore& store, std::string_view symbol);

// Symbols of the nodes the classifier accepts (their `symbol`, else `s`, else the walk's hint),
// over the cache and then the store, no repeats, at most `limit`.
std::vector<std::string> _collect_ai_context_symbols(const RuntimeStore& store, AIContextClassifier classifier,
                                                     std::size_t limit = 6);

}  // namespace qb
