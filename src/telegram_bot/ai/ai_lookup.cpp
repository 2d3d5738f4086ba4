/*
 * Finds the data of one coin inside loosely structured JSON in the runtime store. A bounded
 * depth-first walk hands each mapping to a visitor together with a coin hint, taken from the
 * mapping itself, the key that led to it or an ancestor. Classifiers recognise order-book and
 * on-chain mappings by their key names, and a score picks the one that fits the requested coin
 * best. The lookups return pointers into the store's own JSON, so a result must not be used after
 * the value it came from is replaced or removed.
 */
#include "telegram_bot/ai/ai_lookup.hpp"

#include "platform/base/cfg.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>

namespace qb {
namespace ai_lookup_detail {

namespace keys = ai_context_keys;

// One of these names is enough to classify a mapping. The array size has to equal the number of
// names: a larger one would leave null pointers at the end, which `KeySet` cannot turn into string
// views.
constexpr std::array<const char*, 25> kOrderbookKeys = {
    "err",           "bands",         "error",          "walls",           "fut_err",
    "ask_wall",      "best_ask",      "best_bid",       "bid_wall",        "has_data",
    "spot_err",      "imbalance",     "wall_hint",      "spread_bps",      "fut_best_ask",
    "fut_best_bid",  "fut_imbalance", "spot_best_ask",  "spot_best_bid",   "fut_spread_bps",
    "spot_imbalance", "spot_spread_bps", "has_fut_orderbook", "has_spot_orderbook", "has_futures_orderbook"};

constexpr std::array<const char*, 21> kOnchainKeys = {
    "oi",           "nvt",          "mvrv",          "sopr",           "funding",         "holders",
    "tx_count",     "markPrice",    "mark_price",    "fundingRate",    "whale_ratio",     "funding_rate",
    "openInterest", "realized_cap", "transactions",  "open_interest",  "activeAddresses", "exchange_inflow",
    "active_addresses", "exchange_balance", "exchange_outflow"};

// Whether a mapping has one of the names: one pass over its members, each looked up in a set
// (a member lookup on the ordered mapping would compare every name against every member).
// Key names as a set; a (length, first letter) filter spares the hash for most other names.
class KeySet {
 public:
  template <std::size_t N>
  explicit KeySet(const std::array<const char*, N>& names) : names_(names.begin(), names.end()) {
    // Each name has to be non-empty and shorter than `kMaxLen`, since its length is used as an
    // index and its first letter is read.
    for (std::string_view n : names_) first_[n.size()] |= bit(n[0]);
  }
  bool has(std::string_view k) const {
    // For the order-book set, "bid" is turned down without hashing: the one name of length 3 is
    // "err", so the bit for 'b' is not set there. A passing bit proves nothing, because other
    // names can share length and letter; the set decides.
    if (k.empty() || k.size() >= kMaxLen || !(first_[k.size()] & bit(k[0]))) return false;
    return names_.count(k) != 0;
  }

 private:
  static constexpr std::size_t kMaxLen = 32;
  static std::uint64_t bit(char c) { return std::uint64_t{1} << (static_cast<unsigned char>(c) & 63); }
  std::unordered_set<std::string_view> names_;
  std::array<std::uint64_t, kMaxLen> first_{};
};
const KeySet kOrderbookKeySet(kOrderbookKeys);
const KeySet kOnchainKeySet(kOnchainKeys);

bool has_any_key(const Json& value, const KeySet& set) {
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (set.has(it.key())) return true;
  return false;
}

// The `symbol` (else `s`) member, or null.
const Json* own_symbol(const Json& node) {
  if (!node.is_object()) return nullptr;
  // A `symbol` member wins even if its value is null or unusable; `s` is tried only when `symbol`
  // is missing.
  if (auto it = node.find("symbol"); it != node.end()) return &*it;
  if (auto it = node.find("s"); it != node.end()) return &*it;
  return nullptr;
}

std::string own_hint(const Json& node) {
  const Json* s = own_symbol(node);
  return s ? _normalize_ai_symbol_hint(*s) : std::string();
}

bool is_container(const Json& v) { return v.is_object() || v.is_array(); }

// Calls visit(node, hint) for every mapping of the bounded walk; the hint view lives for the call.
template <class Visit>
void walk(const Json& value, int depth, std::string_view hint, Visit& visit) {
  if (depth > AI_CONTEXT_WALK_MAX_DEPTH) return;
  if (value.is_object()) {
    const std::string own = own_hint(value);
    // The mapping's own symbol overrides the inherited hint. `mine` may point into `own`, which
    // stays alive in this frame while the children are walked.
    const std::string_view mine = own.empty() ? hint : std::string_view(own);
    visit(value, mine);
    std::size_t n = 0;
    // `n` counts all members, including the scalars skipped below, so a wide mapping can reach the
    // limit before its later containers are seen.
    for (auto it = value.begin(); it != value.end() && n < AI_CONTEXT_WALK_MAX_ENTRIES; ++it, ++n) {
      if (!is_container(it.value())) continue;
      const std::string child = _normalize_ai_symbol_hint(std::string_view(it.key()));
      walk(it.value(), depth + 1, child.empty() ? mine : std::string_view(child), visit);
    }
  } else if (value.is_array()) {
    std::size_t n = 0;
    // Arrays are not visited themselves; their elements inherit the hint unchanged, having no key
    // to take one from.
    for (auto it = value.begin(); it != value.end() && n < AI_CONTEXT_WALK_MAX_ENTRIES; ++it, ++n)
      if (is_container(*it)) walk(*it, depth + 1, hint, visit);
  }
}

const Json* lookup_store_json(const RuntimeStore& store, const char* key) {
  const Json* v = store.get<Json>(key);
  return v && !v->is_null() ? v : nullptr;
}

template <class Visit>
void store_walk(const RuntimeStore& store, Visit& visit) {
  std::size_t n = 0;
  for (const std::string& key : store.keys()) {
    if (n++ >= AI_CONTEXT_WALK_MAX_ENTRIES) break;
    const Json* v = store.get<Json>(key);
    if (!v || !is_container(*v)) continue;
    const std::string hint = _normalize_ai_symbol_hint(std::string_view(key));
    // Starts at depth 1 because the store itself counts as the outermost level.
    walk(*v, 1, hint, visit);
  }
}

// Walk of the cache root (when present) and then of the store.
template <class Visit>
void context_walk(const RuntimeStore& store, Visit&& visit) {
  // Going first keeps the cache from being crowded out by the entry limit on store keys. The store
  // walk may meet the same nodes again, so visitors have to tolerate repeats.
  if (const Json* cache = lookup_store_json(store, keys::SYMBOL_RUNTIME_CACHE)) walk(*cache, 0, {}, visit);
  store_walk(store, visit);
}

}  // namespace ai_lookup_detail

using namespace ai_lookup_detail;

// Searches only the first non-empty snapshot of the three; a coin missing there is not looked for
// in the others. Returns null when nothing matches.
const Json* _extract_symbol_market_snapshot(const RuntimeStore& store, std::string_view symbol) {
  const Json* snapshot = nullptr;
  for (const char* k : {keys::UNIVERSE_SNAPSHOT_RAW, keys::UNIVERSE_SNAPSHOT, keys::MARKET_SNAPSHOT}) {
    const Json* v = lookup_store_json(store, k);
    if (v && !v->empty()) {
      snapshot = v;
      break;
    }
  }
  const std::string target = _normalize_ai_symbol_input(symbol);
  if (!snapshot || target.empty()) return nullptr;
  if (snapshot->is_object()) {
    if (auto it = snapshot->find(target); it != snapshot->end() && it->is_object()) return &*it;
    for (auto it = snapshot->begin(); it != snapshot->end(); ++it) {
      if (!it->is_object()) continue;
      const Json* s = own_symbol(*it);
      // Without a symbol member the key names the coin; with one, the member decides even if the
      // key differs.
      std::string name = s ? _normalize_ai_symbol_input(*s) : _normalize_ai_symbol_input(std::string_view(it.key()));
      if (name == target) return &*it;
    }
    return nullptr;
  }
  if (snapshot->is_array()) {
    for (const Json& item : *snapshot) {
      if (!item.is_object()) continue;
      const Json* s = own_symbol(item);
      if (s && _normalize_ai_symbol_input(*s) == target) return &item;
    }
  }
  return nullptr;
}

bool _looks_like_ai_orderbook_context(const Json& value) { return has_any_key(value, kOrderbookKeySet); }
bool _looks_like_ai_onchain_context(const Json& value) { return has_any_key(value, kOnchainKeySet); }

// Gives an empty string unless the normalized text has 4 to 24 characters and ends in USDT. The
// length test comes first, so `size() - 4` cannot wrap.
std::string _normalize_ai_symbol_hint(std::string_view value) {
  std::string s = _normalize_ai_symbol_input(value);
  if (s.size() < 4 || s.size() > 24 || s.compare(s.size() - 4, 4, "USDT") != 0) return {};
  return s;
}

std::string _normalize_ai_symbol_hint(const Json& value) {
  if (value.is_string()) return _normalize_ai_symbol_hint(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number()) return _normalize_ai_symbol_hint(std::string_view(value.dump()));
  return {};
}

std::vector<AIContextNode> _iter_ai_nested_context_nodes(const Json& value, int depth, const std::string& hint) {
  std::vector<AIContextNode> out;
  // The hint is copied because the view ends with the visit; the node stays a pointer into the
  // caller's JSON.
  auto add = [&](const Json& node, std::string_view h) { out.emplace_back(&node, std::string(h)); };
  walk(value, depth, hint, add);
  return out;
}

std::vector<AIContextNode> _iter_ai_store_context_nodes(const RuntimeStore& store) {
  std::vector<AIContextNode> out;
  auto add = [&](const Json& node, std::string_view h) { out.emplace_back(&node, std::string(h)); };
  store_walk(store, add);
  return out;
}

namespace {
// Matching hint and own symbol plus a data flag give 100 + 80 + 15 = 195. Another coin in both
// places gives -25 - 40 = -65. A node naming no coin starts at 0.
int score_node(const Json& node, std::string_view walk_hint, std::string_view target) {
  int score = 0;
  if (!target.empty() && walk_hint == target) score += 100;
  else if (!walk_hint.empty()) score -= 25;
  // One pass over the members for the symbol, the data flags and the error fields.
  const Json* symbol = nullptr;
  const Json* s_member = nullptr;
  bool flagged = false, failed = false;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string_view k = it.key();
      if (k == "symbol") symbol = &*it;
      else if (k == "s") s_member = &*it;
      else if (k == "err" || k == "error") failed = failed || py_truthy(*it);
      else if (k == "has_data" || k == "has_spot_orderbook" || k == "has_fut_orderbook" || k == "has_futures_orderbook")
        flagged = flagged || (it->is_boolean() && it->get<bool>());
    }
  }
  // Settled after the loop so that `symbol` beats `s` in either member order.
  if (!symbol) symbol = s_member;
  const std::string mine = symbol ? _normalize_ai_symbol_hint(*symbol) : std::string();
  if (!target.empty() && mine == target) score += 80;
  else if (!mine.empty()) score -= 40;
  if (flagged) score += 15;
  if (failed) score -= 5;
  return score;
}
}  // namespace

int _score_ai_context_node(const Json& node, const std::string& walk_hint, const std::string& target) {
  return score_node(node, walk_hint, target);
}

const Json* _extract_symbol_context_node(const RuntimeStore& store, std::string_view symbol,
                                         AIContextClassifier classifier) {
  const std::string target = _normalize_ai_symbol_hint(symbol);
  const Json* best = nullptr;
  int best_score = 0;
  auto consider = [&](const Json& node, std::string_view hint) {
    if (!classifier(node)) return;
    const int s = score_node(node, hint, target);
    // The strict comparison keeps the earlier node on a tie, which favours the cache and makes
    // repeat visits harmless.
    if (best == nullptr || s > best_score) {
      best = &node;
      best_score = s;
    }
  };
  const Json* cache = lookup_store_json(store, keys::SYMBOL_RUNTIME_CACHE);
  if (cache && cache->is_object() && !target.empty()) {
    if (auto it = cache->find(target); it != cache->end() && it->is_object()) consider(*it, target);
  }
  context_walk(store, consider);
  // Drops nodes that point to another coin. One that names no coin scores 0 and can still be
  // returned, but with an error field it falls to -5 and is rejected.
  return best && best_score >= 0 ? best : nullptr;
}

const Json* _extract_symbol_orderbook_context(const RuntimeStore& store, std::string_view symbol) {
  return _extract_symbol_context_node(store, symbol, &_looks_like_ai_orderbook_context);
}

const Json* _extract_symbol_onchain_context(const RuntimeStore& store, std::string_view symbol) {
  return _extract_symbol_context_node(store, symbol, &_looks_like_ai_onchain_context);
}

std::vector<std::string> _collect_ai_context_symbols(const RuntimeStore& store, AIContextClassifier classifier,
                                                     std::size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  context_walk(store, [&](const Json& node, std::string_view hint) {
    // Reaching the limit does not stop the walk; the remaining visits just return here.
    if (out.size() >= limit || !classifier(node)) return;
    std::string h = own_hint(node);
    if (h.empty()) h = hint;
    if (!h.empty() && seen.insert(h).second) out.push_back(h);
  });
  return out;
}

}  // namespace qb
