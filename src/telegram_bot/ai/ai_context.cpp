/*
 * Reads loosely shaped JSON from the exchange and the store into normalised coin symbols, finite
 * numbers, order-book digests and per-coin nodes. Symbols pass through _normalize_ai_symbol_input
 * before they are compared or used as keys, so different spellings of a coin meet in one form.
 * Reply readers peel envelopes with _ai_unwrap_payload and read values with _ai_coerce_float, and
 * the merge functions then write into a node owned by the caller. Merge order matters: the first
 * book merged into a new node fills the unprefixed fields, and a later book adds only its prefixed
 * ones. Nothing is kept between calls.
 */
#include "telegram_bot/ai/ai_context.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

namespace qb {
namespace ai_context_detail {

// A symbol ending in one of these is left as it is, so "BTCUSD" does not become "BTCUSDUSDT". Only
// a suffix match is asked for, so the order of the entries has no effect.
constexpr std::array<std::string_view, 5> kQuotes = {"USDT", "USDC", "BUSD", "FDUSD", "USD"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Appends each normalised symbol once, in order.
struct SymbolList {
  std::vector<std::string> items;
  std::set<std::string> seen;
  void add(const std::string& raw) {
    std::string s = _normalize_ai_symbol_input(raw);
    // The set takes its own copy of the text, which is why the string can still be moved into the
    // list afterwards.
    if (!s.empty() && seen.insert(s).second) items.push_back(std::move(s));
  }
  void add(const Json& raw) {
    std::string s = _normalize_ai_symbol_input(raw);
    if (!s.empty() && seen.insert(s).second) items.push_back(std::move(s));
  }
};

// The pointer refers into `m`, so it holds only while `m` lives and that member stays in place. A
// member that is present but null gives a non-null pointer; callers that care test it with
// is_empty_value.
const Json* ctx_member(const Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &*it;
}

// The `symbol` (else `s`) member of a mapping, or null.
Json symbol_field(const Json& m) {
  // Presence decides, not content: a `symbol` member that is null is returned as null and `s` is
  // not consulted.
  if (const Json* v = ctx_member(m, "symbol")) return *v;
  if (const Json* v = ctx_member(m, "s")) return *v;
  return nullptr;
}

// Zero and false count as values here; only a missing member, null and the empty text are gaps
// that may be filled.
bool is_empty_value(const Json* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty());
}

// These must match the fields written by _ai_parse_orderbook_payload. A digest field missing from
// this list would survive a failed call, because the cleanup and the refill both walk this list.
constexpr std::array<std::string_view, 6> kDigestFields = {"best_bid",  "best_ask",    "spread_bps",
                                                           "imbalance", "top_bid_qty", "top_ask_qty"};

// Writes the same value under each accepted spelling, so readers using either naming style agree.
void write_number(Json& node, std::initializer_list<const char*> names, double value) {
  for (const char* n : names) node[n] = value;
}

// Fills gaps only, so the first kind copied takes precedence over the next one.
void copy_unprefixed_from(Json& node, std::string_view kind) {
  for (auto field : kDigestFields) {
    std::string prefixed = std::string(kind) + "_" + std::string(field);
    const Json* v = ctx_member(node, prefixed);
    if (v == nullptr) continue;
    if (is_empty_value(ctx_member(node, field))) node[std::string(field)] = *v;
  }
}

}  // namespace ai_context_detail

using namespace ai_context_detail;

// Drops everything but ASCII letters and digits, then completes a bare base: "btc/usdt" gives
// "BTCUSDT", "eth" gives "ETHUSDT" and "--" gives the empty text.
std::string _normalize_ai_symbol_input(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  if (out.empty()) return {};
  bool quoted = std::any_of(kQuotes.begin(), kQuotes.end(), [&](auto q) { return ends_with(out, q); });
  if (!quoted) {
    // Checked before the quote is added: 14 characters plus "USDT" make 18, within the general
    // limit of 20.
    if (out.size() > 14) return {};
    out += "USDT";
  }
  // A completed base has 5 to 18 characters by now, so this rejects only names that arrived with a
  // quote, such as "USD" alone, which is 3 characters long.
  if (out.size() < 4 || out.size() > 20) return {};
  return out;
}

std::string _normalize_ai_symbol_input(const Json& value) {
  if (value.is_null()) return {};
  // Strings are read raw because dump() would escape control characters: a newline would become a
  // backslash and an "n", and that letter would end up in the symbol.
  if (value.is_string()) return _normalize_ai_symbol_input(value.get_ref<const std::string&>());
  // Other types go through their JSON text, so the number 1000 gives "1000USDT".
  return _normalize_ai_symbol_input(value.dump());
}

// Accepts a mapping of coins or a list. List items may be objects or bare symbols; an object in a
// list without a symbol gives null, which normalises to nothing and is skipped.
std::vector<std::string> _iter_ai_market_snapshot_symbols(const Json& snapshot) {
  SymbolList list;
  if (snapshot.is_object()) {
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
      // The symbol inside an entry wins over its key; the key serves only when the entry is not an
      // object or names no symbol.
      Json sym = it.value().is_object() ? symbol_field(it.value()) : Json(nullptr);
      if (sym.is_null()) list.add(it.key());
      else list.add(sym);
    }
  } else if (snapshot.is_array()) {
    for (const Json& item : snapshot) {
      if (item.is_object()) list.add(symbol_field(item));
      else list.add(item);
    }
  }
  return list.items;
}

std::optional<double> _ai_first_number(const Json& node, std::initializer_list<const char*> names) {
  if (!node.is_object()) return std::nullopt;
  for (const char* n : names) {
    auto it = node.find(n);
    if (it == node.end()) continue;
    // A name whose value cannot be read does not end the search; the next name is tried.
    if (auto v = _ai_coerce_float(*it)) return v;
  }
  return std::nullopt;
}

std::string _ai_join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Adds items while they fit and keeps enough room to close with the count at any point. With items
// AAA, BBB, CCC, separator ", " and a limit of 12, the tail reserve is 2 + 5 + 1 = 8. AAA needs 3
// + 8 = 11 and fits; BBB would need 3 + 5 + 8 = 16, so the result is "AAA, … (+2)", 11 characters
// long. If the first item does not fit, the marker stands alone.
std::string _ai_join_bounded(const std::vector<std::string>& items, std::string_view sep, std::size_t max_chars) {
  const std::size_t sep_len = text::utf8_length(sep);
  // Room kept for the tail ", … (+N)" (the widest N).
  const std::size_t tail = sep_len + text::utf8_length("… (+)") + std::to_string(items.size()).size();
  std::string out;
  std::size_t len = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t add = (i ? sep_len : 0) + text::utf8_length(items[i]);
    const bool last = i + 1 == items.size();
    // The last item needs no room for the tail, since nothing can be left out after it. Without
    // this exception a list that fits exactly would be shortened.
    if (len + add + (last ? 0 : tail) > max_chars) {
      if (i) out += sep;
      out += "… (+" + std::to_string(items.size() - i) + ")";
      return out;
    }
    if (i) out += sep;
    out += items[i];
    // `add` includes the separator, so `len` stays equal to the length of `out` in characters, not
    // bytes.
    len += add;
  }
  return out;
}

std::optional<double> _ai_coerce_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string s = value.get<std::string>();
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  // Every comma becomes a point: "1,5" reads as 1.5, while "1,234.5" turns into "1.234.5", which
  // the full-length check below refuses.
  std::replace(s.begin(), s.end(), ',', '.');
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12abc" is refused rather than read as 12. The finite
  // check drops "nan", "inf" and overflowing text such as "1e999".
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Walks down with a pointer into `reply` and copies only the node it settles on. A node that is
// not an object, or has no usable wrapper, is returned as it stands.
Json _ai_unwrap_payload(const Json& reply) {
  static constexpr std::array<std::string_view, 10> kPayloadKeys = {
      "bids", "asks", "symbol", "s", "openInterest", "open_interest", "markPrice", "mark_price",
      "fundingRate", "funding_rate"};
  static constexpr std::array<std::string_view, 5> kWrappers = {"data", "result", "payload", "items", "rows"};
  const Json* cur = &reply;
  for (int step = 0; step < 4; ++step) {
    if (!cur->is_object()) return *cur;
    // Tested before the wrappers, so an object holding both "symbol" and "data" is taken as the
    // payload itself.
    for (auto k : kPayloadKeys)
      if (ctx_member(*cur, k)) return *cur;
    const Json* next = nullptr;
    for (auto w : kWrappers) {
      const Json* v = ctx_member(*cur, w);
      // Scalar wrappers are passed over: in {"result": "ok", "rows": [...]} the walk goes on into
      // "rows".
      if (v && (v->is_object() || v->is_array())) {
        next = v;
        break;
      }
    }
    if (!next) return *cur;
    cur = next;
  }
  return *cur;
}

// Handles three shapes after unwrapping: a single ticker, a mapping of tickers and a list of
// tickers.
Json _ai_coerce_snapshot_dict(const Json& payload) {
  Json out = Json::object();
  Json node = _ai_unwrap_payload(payload);
  // Keys are normalised first, so entries for "BTC" and "BTCUSDT" fall on the same key and the
  // later one stays.
  auto put = [&](const Json& key, const Json& value) {
    std::string s = _normalize_ai_symbol_input(key);
    if (s.empty()) return;
    out.erase(s);  // a later entry moves to its own place
    out[s] = value;
  };
  if (node.is_object()) {
    Json named = symbol_field(node);
    // A node that names its own symbol is one ticker, so its members must not be walked as if they
    // were coins.
    if (!named.is_null()) {
      put(named, node);
      return out;
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it.value().is_object()) continue;
      Json sym = symbol_field(it.value());
      put(sym.is_null() ? Json(it.key()) : sym, it.value());
    }
  } else if (node.is_array()) {
    for (const Json& item : node) {
      if (!item.is_object()) continue;
      // A list entry has no key to fall back on, so one without a symbol is left out.
      Json sym = symbol_field(item);
      if (!sym.is_null()) put(sym, item);
    }
  }
  return out;
}

// Digests a book whose sides are lists of [price, quantity] entries. The levels are not sorted:
// the first usable entry of each side is taken as the best, so the reply must list the best price
// first.
Json _ai_parse_orderbook_payload(const Json& reply) {
  Json book = _ai_unwrap_payload(reply);
  if (!book.is_object()) return Json::object();
  struct Side {
    std::vector<std::pair<double, double>> levels;
  };
  auto read_side = [&](std::string_view key) {
    Side side;
    const Json* v = ctx_member(book, key);
    if (!v || !v->is_array()) return side;
    // The cut comes before the filter below, so unusable entries among the first 10 are not
    // replaced by later ones.
    std::size_t n = std::min<std::size_t>(v->size(), 10);
    for (std::size_t i = 0; i < n; ++i) {
      const Json& e = (*v)[i];
      if (!e.is_array() || e.size() < 2) continue;
      auto p = _ai_coerce_float(e[0]);
      auto q = _ai_coerce_float(e[1]);
      // A price must be above zero, while a quantity of zero is accepted.
      if (!p || !q || *p <= 0 || *q < 0) continue;
      side.levels.emplace_back(*p, *q);
    }
    return side;
  };
  Side bids = read_side("bids");
  Side asks = read_side("asks");
  if (bids.levels.empty() && asks.levels.empty()) return Json::object();
  Json out = Json::object();
  Json best_bid = bids.levels.empty() ? Json(nullptr) : Json(bids.levels[0].first);
  Json best_ask = asks.levels.empty() ? Json(nullptr) : Json(asks.levels[0].first);
  Json spread = nullptr;
  if (!bids.levels.empty() && !asks.levels.empty()) {
    double mid = (bids.levels[0].first + asks.levels[0].first) / 2.0;
    // Spread over the mid price in basis points: bid 99.95 and ask 100.05 give 0.10 / 100 * 10000
    // = 10. It stays null when a side is empty.
    if (mid != 0) spread = (asks.levels[0].first - bids.levels[0].first) / mid * 10000.0;
  }
  double bid_sum = 0, ask_sum = 0;
  for (auto& l : bids.levels) bid_sum += l.second;
  for (auto& l : asks.levels) ask_sum += l.second;
  Json imbalance = nullptr;
  // Ranges from -1 (asks only) to 1 (bids only): 30 bid against 10 asked gives 20 / 40 = 0.5. The
  // guard keeps two zero sums from dividing by zero, leaving null.
  if (bid_sum + ask_sum > 0) imbalance = (bid_sum - ask_sum) / (bid_sum + ask_sum);
  out["best_bid"] = best_bid;
  out["best_ask"] = best_ask;
  out["spread_bps"] = spread;
  out["imbalance"] = imbalance;
  out["top_bid_qty"] = bids.levels.empty() ? Json(nullptr) : Json(bids.levels[0].second);
  out["top_ask_qty"] = asks.levels.empty() ? Json(nullptr) : Json(asks.levels[0].second);
  return out;
}

// The sources are added in order of priority, because the cut at the end keeps the front of the
// list.
std::vector<std::string> _collect_ai_symbol_candidates(const AISymbolSources& src) {
  SymbolList list;
  for (const auto& s : src.selected_symbols) list.add(s);
  std::vector<std::string> active = src.active_trading_symbols;
  // The input has no fixed order; sorting a copy makes the list, and what the cut removes,
  // repeatable.
  std::sort(active.begin(), active.end());
  for (const auto& s : active) list.add(s);
  for (const auto& s : src.card_symbols) list.add(s);
  auto non_empty = [](const Json& j) { return !j.is_null() && !j.empty(); };
  // Only the first non-empty snapshot is used; the three are not combined.
  const Json* snap = non_empty(src.snapshot_raw)      ? &src.snapshot_raw
                     : non_empty(src.snapshot)        ? &src.snapshot
                     : non_empty(src.market_snapshot) ? &src.market_snapshot
                                                      : nullptr;
  if (snap)
    for (const auto& s : _iter_ai_market_snapshot_symbols(*snap)) list.add(s);
  for (const Json* history : {&src.memory_backtest_history, &src.disk_backtest_history}) {
    if (!history->is_object()) continue;
    for (const auto& [chat, runs] : history->items()) {
      if (!runs.is_array()) continue;
      for (const Json& run : runs) {
        const Json* results = ctx_member(run, "results");
        if (!results || !results->is_array()) continue;
        for (const Json& row : *results)
          if (const Json* sym = ctx_member(row, "symbol")) list.add(*sym);
      }
    }
  }
  if (list.items.size() > AI_SYMBOL_CANDIDATES_MAX) list.items.resize(AI_SYMBOL_CANDIDATES_MAX);
  return list.items;
}

std::vector<std::string> _ai_collect_relevant_symbols(const AISymbolSources& src,
                                                      const std::vector<std::string>& extra_symbols,
                                                      std::size_t limit) {
  SymbolList list;
  for (const auto& s : extra_symbols) list.add(s);
  for (const auto& s : src.selected_symbols) list.add(s);
  std::vector<std::string> active = src.active_trading_symbols;
  std::sort(active.begin(), active.end());
  for (const auto& s : active) list.add(s);
  // This repeats the selected and active symbols already added; SymbolList drops the duplicates,
  // so only new ones are appended.
  for (const auto& s : _collect_ai_symbol_candidates(src)) list.add(s);
  // Being last, BTC can fall to the cut when `limit` other symbols come before it.
  list.add(src.btc_symbol.empty() ? std::string("BTCUSDT") : src.btc_symbol);
  if (list.items.size() > limit) list.items.resize(limit);
  return list.items;
}

void _ai_merge_orderbook_digest(Json& node, std::string_view kind, const Json& digest) {
  // An unusable book leaves the node as it was, flags included.
  if (!digest.is_object() || digest.empty()) return;
  if (kind == "fut") {
    // Both names are set together, and _ai_record_failed_call must erase both.
    node["has_fut_orderbook"] = true;
    node["has_futures_orderbook"] = true;
  } else {
    node["has_" + std::string(kind) + "_orderbook"] = true;
  }
  for (const auto& [field, value] : digest.items()) {
    node[std::string(kind) + "_" + field] = value;
    // In a new node, a futures best_bid of 100 also fills `best_bid`; a spot bid of 101 merged
    // later is written only to `spot_best_bid`.
    if (is_empty_value(ctx_member(node, field))) node[field] = value;
  }
}

void _ai_merge_premium_index(Json& node, const std::string& symbol, const Json& reply) {
  Json data = _ai_unwrap_payload(reply);
  if (data.is_array()) {
    // Stays null when the list lacks the coin, and the object check below then leaves the node
    // untouched. `symbol` must already be in normalised form to match.
    Json found = nullptr;
    for (const Json& item : data) {
      if (item.is_object() && _normalize_ai_symbol_input(symbol_field(item)) == symbol) {
        found = item;
        break;
      }
    }
    data = found;
  }
  if (!data.is_object()) return;
  for (const char* name : {"markPrice", "mark_price"}) {
    const Json* v = ctx_member(data, name);
    if (is_empty_value(v)) continue;
    if (auto d = _ai_coerce_float(*v)) write_number(node, {"mark_price", "markPrice"}, *d);
    // The first non-empty name settles it: if its value cannot be read, no other spelling is
    // tried.
    break;
  }
  for (const char* name : {"lastFundingRate", "fundingRate", "funding_rate", "funding"}) {
    const Json* v = ctx_member(data, name);
    // A numeric zero gives way to the next name, so {"lastFundingRate": 0, "fundingRate": 0.0001}
    // yields 0.0001. A zero sent as text is not skipped and is written as 0.
    if (is_empty_value(v) || (v->is_number() && v->get<double>() == 0.0)) continue;
    if (auto d = _ai_coerce_float(*v)) write_number(node, {"funding_rate", "fundingRate", "funding"}, *d);
    break;
  }
}

void _ai_merge_open_interest(Json& node, const Json& reply) {
  Json data = _ai_unwrap_payload(reply);
  for (const char* name : {"openInterest", "open_interest", "oi"}) {
    // ctx_member gives null for anything but an object, so a list reply writes nothing.
    const Json* v = ctx_member(data, name);
    if (is_empty_value(v)) continue;
    if (auto d = _ai_coerce_float(*v)) write_number(node, {"open_interest", "openInterest", "oi"}, *d);
    break;
  }
}

void _ai_record_failed_call(Json& node, std::string_view kind, std::string_view error_name) {
  if (!node.is_object()) node = Json::object();
  if (kind == "fut" || kind == "spot") {
    std::string k(kind);
    for (auto field : kDigestFields) node.erase(k + "_" + std::string(field));
    if (kind == "fut") {
      node.erase("has_fut_orderbook");
      node.erase("has_futures_orderbook");
    } else {
      node.erase("has_spot_orderbook");
    }
    // Unprefixed fields do not record which book they came from, so all are dropped and rebuilt
    // from the prefixed ones.
    for (auto field : kDigestFields) node.erase(std::string(field));
    // Futures go first because the copy fills only gaps. If the futures call failed, its prefixed
    // fields are already gone and a held `spot_best_bid` becomes `best_bid`.
    copy_unprefixed_from(node, "fut");
    copy_unprefixed_from(node, "spot");
    node[k + "_err"] = std::string(error_name);
  } else if (kind == "derivatives") {
    for (const char* n : {"mark_price", "markPrice", "funding_rate", "fundingRate", "funding"}) node.erase(n);
    node["derivatives_err"] = std::string(error_name);
  } else if (kind == "open_interest") {
    for (const char* n : {"open_interest", "openInterest", "oi"}) node.erase(n);
    node["open_interest_err"] = std::string(error_name);
  }
}

bool _ai_stamp_is_fresh(const Json& stamp, double now) {
  auto ts = _ai_coerce_float(stamp);
  // The limit is inclusive: a stamp of 1000 is fresh at 1120 and stale at 1120.5. A stamp later
  // than `now` has a negative age and counts as fresh.
  return ts && *ts > 0 && now - *ts <= AI_CONTEXT_FRESH_SEC;
}

bool _ai_market_snapshot_is_fresh(const Json& stamp, const Json& snapshot,
                                  const std::vector<std::string>& extra_symbols, double now) {
  if (!_ai_stamp_is_fresh(stamp, now)) return false;
  auto held = _iter_ai_market_snapshot_symbols(snapshot);
  if (held.empty()) return false;
  std::set<std::string> have(held.begin(), held.end());
  for (const auto& s : extra_symbols) {
    std::string n = _normalize_ai_symbol_input(s);
    // Text that normalises to nothing is ignored, since no snapshot could ever hold it and the
    // cache would never count as fresh.
    if (!n.empty() && !have.count(n)) return false;
  }
  return true;
}

}  // namespace qb
