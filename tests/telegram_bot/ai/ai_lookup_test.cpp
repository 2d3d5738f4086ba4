// Finding a coin's market node and its best order-book / on-chain node in the runtime store:
// snapshot forms, classifiers, hints, the walk's bounds and the scores.
#include "telegram_bot/ai/ai_lookup.hpp"

#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

namespace keys = ai_context_keys;

TEST(AILookupMarketNode, SnapshotFormsAndOrder) {
  struct Case {
    const char* name;
    const char* key;
    Json snapshot;
    std::string symbol;
    Json expect_last;  // null: no node
  };
  const std::vector<Case> cases = {
      {"mapping by key", keys::UNIVERSE_SNAPSHOT, Json{{"ETHUSDT", {{"last", 1}}}, {"BTCUSDT", {{"last", 2}}}}, "btc", 2},
      {"mapping by symbol member", keys::UNIVERSE_SNAPSHOT, Json{{"x", {{"symbol", "btc"}, {"last", 3}}}}, "BTCUSDT", 3},
      {"mapping by s member", keys::MARKET_SNAPSHOT, Json{{"x", {{"s", "BTCUSDT"}, {"last", 4}}}}, "BTCUSDT", 4},
      {"mapping by spelled key", keys::UNIVERSE_SNAPSHOT, Json{{"btc-usdt", {{"last", 5}}}}, "BTCUSDT", 5},
      {"key entry not a mapping", keys::UNIVERSE_SNAPSHOT, Json{{"BTCUSDT", 7}}, "BTCUSDT", nullptr},
      {"list of tickers", keys::UNIVERSE_SNAPSHOT_RAW,
       Json::array({Json{{"symbol", "ETHUSDT"}, {"last", 1}}, 5, Json{{"symbol", "BTCUSDT"}, {"last", 6}}}), "BTC", 6},
      {"list by s", keys::UNIVERSE_SNAPSHOT_RAW, Json::array({Json{{"s", "btcusdt"}, {"last", 8}}}), "BTC", 8},
      {"other form", keys::UNIVERSE_SNAPSHOT_RAW, Json("BTCUSDT"), "BTC", nullptr},
      {"missing coin", keys::UNIVERSE_SNAPSHOT, Json{{"ETHUSDT", {{"last", 1}}}}, "SOL", nullptr},
  };
  for (const auto& c : cases) {
    RuntimeStore store;
    store.set<Json>(c.key, c.snapshot);
    const Json* node = _extract_symbol_market_snapshot(store, c.symbol);
    if (c.expect_last.is_null()) {
      EXPECT_EQ(node, nullptr) << c.name;
    } else {
      ASSERT_NE(node, nullptr) << c.name;
      EXPECT_EQ((*node)["last"], c.expect_last) << c.name;
    }
  }
}

TEST(AILookupMarketNode, FirstNonEmptySnapshotWins) {
  RuntimeStore store;
  store.set<Json>(keys::UNIVERSE_SNAPSHOT_RAW, Json::array());
  store.set<Json>(keys::UNIVERSE_SNAPSHOT, Json{{"ETHUSDT", {{"last", 1}}}});
  store.set<Json>(keys::MARKET_SNAPSHOT, Json{{"BTCUSDT", {{"last", 2}}}});
  // The universe snapshot is the first non-empty one; it lacks the coin, and the plain market
  // snapshot is not consulted.
  EXPECT_EQ(_extract_symbol_market_snapshot(store, "BTCUSDT"), nullptr);
  EXPECT_NE(_extract_symbol_market_snapshot(store, "ETHUSDT"), nullptr);
  EXPECT_EQ(_extract_symbol_market_snapshot(RuntimeStore(), "BTCUSDT"), nullptr);
}

TEST(AILookupClassifiers, KeysAndHints) {
  EXPECT_TRUE(_looks_like_ai_orderbook_context(Json{{"fut_err", nullptr}}));
  EXPECT_TRUE(_looks_like_ai_orderbook_context(Json{{"has_futures_orderbook", false}}));
  EXPECT_FALSE(_looks_like_ai_orderbook_context(Json{{"funding", 1}}));
  EXPECT_FALSE(_looks_like_ai_orderbook_context(Json::array({"err"})));
  EXPECT_TRUE(_looks_like_ai_onchain_context(Json{{"openInterest", "1"}}));
  EXPECT_TRUE(_looks_like_ai_onchain_context(Json{{"exchange_outflow", nullptr}}));
  EXPECT_FALSE(_looks_like_ai_onchain_context(Json{{"best_bid", 1}}));
  EXPECT_FALSE(_looks_like_ai_onchain_context(Json("oi")));

  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"btc", "BTCUSDT"},
                                         {"ETHUSDC", ""},
                                         {"ai_preflight", "AIPREFLIGHTUSDT"},
                                         {"symbol_runtime_cache", ""},
                                         {"", ""},
                                         {"BTCUSD", ""}})
    EXPECT_EQ(_normalize_ai_symbol_hint(c.in), c.out) << c.in;
  EXPECT_EQ(_normalize_ai_symbol_hint(Json::object()), "");
}

TEST(AILookupWalk, OrderHintsAndBounds) {
  Json v = {{"BTCUSDT", {{"a", {{"b", 1}}}, {"list", Json::array({Json{{"c", 1}}, 3})}}},
            {"x", {{"symbol", "eth"}, {"inner", Json::object()}}}};
  auto nodes = _iter_ai_nested_context_nodes(v);
  std::vector<std::string> hints;
  for (const auto& [n, h] : nodes) hints.push_back(h);
  // root, BTCUSDT node, its "a" (key "a" is a hint: AUSDT), list item, x (own symbol), inner
  EXPECT_EQ(hints, (std::vector<std::string>{"", "BTCUSDT", "AUSDT", "LISTUSDT", "ETHUSDT", "INNERUSDT"}));

  // Depth: a mapping 6 levels below the root is seen, 7 levels below is not.
  auto nest = [](int levels) {
    Json leaf = {{"best_bid", 1}};
    for (int i = 0; i < levels; ++i) leaf = Json::array({leaf});
    return leaf;
  };
  auto count_books = [](const Json& root) {
    int n = 0;
    for (const auto& [node, h] : _iter_ai_nested_context_nodes(root))
      if (_looks_like_ai_orderbook_context(*node)) ++n;
    return n;
  };
  EXPECT_EQ(count_books(nest(6)), 1);
  EXPECT_EQ(count_books(nest(7)), 0);

  // Entries: the 128th item is walked, the 129th is not.
  Json list = Json::array();
  for (int i = 0; i < 129; ++i) list.push_back(Json{{"i", i}});
  list[127] = Json{{"best_bid", 1}};
  EXPECT_EQ(count_books(list), 1);
  list[127] = Json{{"i", 0}};
  list[128] = Json{{"best_bid", 1}};
  EXPECT_EQ(count_books(list), 0);
}

TEST(AILookupScore, Table) {
  struct Case {
    const char* name;
    Json node;
    std::string hint;
    int score;
  };
  const std::string t = "BTCUSDT";
  const std::vector<Case> cases = {
      {"own micro-context", Json{{"symbol", "BTCUSDT"}, {"best_bid", 1}}, t, 180},
      {"own, book parsed", Json{{"symbol", "BTCUSDT"}, {"has_fut_orderbook", true}}, t, 195},
      {"other coin", Json{{"symbol", "ETHUSDT"}, {"best_bid", 1}}, "ETHUSDT", -65},
      {"other coin with book", Json{{"symbol", "ETHUSDT"}, {"has_data", true}}, "ETHUSDT", -50},
      {"no hint", Json{{"best_bid", 1}}, "", 0},
      {"no hint, flag", Json{{"has_data", true}}, "", 15},
      {"flag not exactly true", Json{{"has_data", 1}}, "", 0},
      {"no hint, error", Json{{"err", "x"}}, "", -5},
      {"empty error", Json{{"err", ""}, {"error", nullptr}}, "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_score_ai_context_node(c.node, c.hint, t), c.score) << c.name;
}

TEST(AILookupSearch, OwnNodeFirstAndNegativeScoresGiveNull) {
  RuntimeStore store;
  store.set<Json>(keys::SYMBOL_RUNTIME_CACHE,
                  Json{{"ETHUSDT", {{"symbol", "ETHUSDT"}, {"best_bid", 1}, {"has_fut_orderbook", true}}},
                       {"BTCUSDT", {{"symbol", "BTCUSDT"}, {"best_bid", 2}, {"markPrice", 3}}}});
  const Json* book = _extract_symbol_orderbook_context(store, "btc");
  ASSERT_NE(book, nullptr);
  EXPECT_EQ((*book)["best_bid"], 2);
  const Json* onchain = _extract_symbol_onchain_context(store, "BTCUSDT");
  ASSERT_NE(onchain, nullptr);
  EXPECT_EQ((*onchain)["markPrice"], 3);
  // Only other coins: null.
  EXPECT_EQ(_extract_symbol_orderbook_context(store, "SOLUSDT"), nullptr);
  // A coin not quoted in USDT has no hint; the other coins' nodes score negative.
  EXPECT_EQ(_extract_symbol_orderbook_context(store, "ETHUSDC"), nullptr);
}

TEST(AILookupSearch, UnhintedNodeAnywhereInStore) {
  // Keys longer than 14 letters and digits give no hint; the node has no symbol: score 15.
  RuntimeStore store;
  store.set<Json>("ai_preflight_snapshot",
                  Json{{"returned_contexts", {{"orderbook_context_latest", {{"has_data", true}, {"bands", 1}}}}}});
  const Json* book = _extract_symbol_orderbook_context(store, "BTCUSDT");
  ASSERT_NE(book, nullptr);
  EXPECT_EQ((*book)["bands"], 1);
  // With a non-empty error it scores -5 and is not returned.
  store.set<Json>("ai_preflight_snapshot", Json{{"returned_contexts", {{"orderbook_context_latest", {{"err", "down"}}}}}});
  EXPECT_EQ(_extract_symbol_orderbook_context(store, "BTCUSDT"), nullptr);
  // A short key acts as a hint of another coin ("orderbook" -> ORDERBOOKUSDT): -25.
  store.set<Json>("ai_preflight_snapshot", Json{{"returned_contexts", {{"orderbook", {{"bands", 1}}}}}});
  EXPECT_EQ(_extract_symbol_orderbook_context(store, "BTCUSDT"), nullptr);
}

TEST(AILookupSearch, CoinBeyondTheWalkBoundIsFoundByKey) {
  // Over 128 coins in the cache: the walk sees only the first 128 entries, the coin's own node
  // is still found.
  RuntimeStore store;
  Json cache = Json::object();
  for (int i = 0; i < 200; ++i) {
    std::string s = "C" + std::to_string(1000 + i) + "USDT";
    cache[s] = Json{{"symbol", s}, {"best_bid", i}, {"has_fut_orderbook", true}};
  }
  store.set<Json>(keys::SYMBOL_RUNTIME_CACHE, cache);
  const Json* book = _extract_symbol_orderbook_context(store, "C1199USDT");
  ASSERT_NE(book, nullptr);
  EXPECT_EQ((*book)["best_bid"], 199);
  EXPECT_EQ(_collect_ai_context_symbols(store, &_looks_like_ai_orderbook_context),
            (std::vector<std::string>{"C1000USDT", "C1001USDT", "C1002USDT", "C1003USDT", "C1004USDT", "C1005USDT"}));
  EXPECT_TRUE(_collect_ai_context_symbols(store, &_looks_like_ai_onchain_context).empty());
}

}  // namespace
}  // namespace qb
