// AI market context: symbol form, snapshot symbols, candidate and relevant lists, reply reading,
// order-book digests and one coin's node under successes and failures.
#include "telegram_bot/ai/ai_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

using Strings = std::vector<std::string>;

// Symbols are upper-cased and stripped of everything but Latin letters and digits, then get USDT
// unless they already end in a known quote. The rows fix the edges: 14 letters pass and become 18
// with the suffix, 15 are refused, and a bare quote such as USD has no coin in front of it and
// gives an empty string. Callers must treat the empty string as "no symbol".
TEST(AIContextSymbols, NormalizeTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"btc", "BTCUSDT"},          {"  bTc ", "BTCUSDT"},          {"BTC-USDT", "BTCUSDT"},
      {"btc/usdt", "BTCUSDT"},     {"BTCUSD", "BTCUSD"},           {"ETHUSDC", "ETHUSDC"},
      {"USD", ""},                 {"ABCDEFGHIJKLMNO", ""},        {"ABCDEFGHIJKLMN", "ABCDEFGHIJKLMNUSDT"},
      {"ABCDEFGHIJKLMNOPQUSDT", ""}, {"", ""},                     {"биткоин", ""},
      {"1000PEPE", "1000PEPEUSDT"}, {"../../etc/passwd", "ETCPASSWDUSDT"}, {"SOLFDUSD", "SOLFDUSD"},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_ai_symbol_input(c.in), c.out) << c.in;
  EXPECT_EQ(_normalize_ai_symbol_input(Json(nullptr)), "");
}

TEST(AIContextSymbols, SnapshotSymbolsFromMappingsAndLists) {
  // An inner symbol field wins over the key, so "X" gives ETHUSDT. The key is used when the value
  // has no such field, as with 5 for SOLUSDT. The second BTCUSDT repeats the normalized "btcusdt"
  // and is dropped, and the order of first appearance is kept.
  Json m = {{"btcusdt", {{"last", 1}}}, {"X", {{"symbol", "eth"}}}, {"SOLUSDT", 5}, {"BTCUSDT", {}}};
  EXPECT_EQ(_iter_ai_market_snapshot_symbols(m), (Strings{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  // List entries may be objects with "s" or "symbol", plain strings or even numbers: 7 becomes
  // "7USDT". An entry with an empty symbol is skipped.
  Json l = Json::array({Json{{"s", "xrp"}}, "ada", Json{{"symbol", ""}}, 7});
  EXPECT_EQ(_iter_ai_market_snapshot_symbols(l), (Strings{"XRPUSDT", "ADAUSDT", "7USDT"}));
  EXPECT_TRUE(_iter_ai_market_snapshot_symbols(Json("BTC")).empty());
}

TEST(AIContextSymbols, CandidatesOrderAndCut) {
  AISymbolSources src;
  src.selected_symbols = {"eth", "BTCUSDT"};
  // Active symbols come out sorted, ADAUSDT before XRPUSDT, although they are listed the other way
  // round; the selected ones keep their given order. The repeated "eth" adds nothing, since it was
  // already taken from the selection.
  src.active_trading_symbols = {"XRPUSDT", "ADAUSDT", "eth"};
  src.card_symbols = {"SOLUSDT"};
  // DOGEUSDT is absent from the expected list: when the raw snapshot yields symbols, this one is
  // not consulted.
  src.snapshot = Json{{"DOGEUSDT", Json::object()}};
  src.snapshot_raw = Json::array({Json{{"symbol", "LINKUSDT"}}});
  src.memory_backtest_history = {{"1", Json::array({Json{{"results", Json::array({Json{{"symbol", "bnb"}}})}}})}};
  // Backtests held in memory come before those from disk, and a result that is not an object, like
  // the 3 here, is skipped.
  src.disk_backtest_history = {{"2", Json::array({Json{{"results", Json::array({Json{{"symbol", "TRX"}}, 3})}}})}};
  EXPECT_EQ(_collect_ai_symbol_candidates(src),
            (Strings{"ETHUSDT", "BTCUSDT", "ADAUSDT", "XRPUSDT", "SOLUSDT", "LINKUSDT", "BNBUSDT", "TRXUSDT"}));
  // Forty more distinct coins push the list over its maximum, which must cut it rather than let it
  // grow.
  for (int i = 0; i < 40; ++i) src.card_symbols.push_back("C" + std::to_string(i));
  EXPECT_EQ(_collect_ai_symbol_candidates(src).size(), AI_SYMBOL_CANDIDATES_MAX);
}

TEST(AIContextSymbols, RelevantSymbolsPutBtcLastAndLoseItPastTheLimit) {
  AISymbolSources src;
  src.selected_symbols = {"ETHUSDT"};
  // An empty BTC symbol falls back to BTCUSDT, while a set one, such as XBTUSD below, is used as
  // given.
  src.btc_symbol = "";
  // Extra symbols go first. "ETH" names the same coin as the selected ETHUSDT, so it appears once.
  EXPECT_EQ(_ai_collect_relevant_symbols(src, {"sol", "ETH"}), (Strings{"SOLUSDT", "ETHUSDT", "BTCUSDT"}));
  src.btc_symbol = "XBTUSD";
  EXPECT_EQ(_ai_collect_relevant_symbols(src).back(), "XBTUSD");
  // With ETHUSDT this makes 31 coins before BTC. The cut to 24 comes after BTC is appended, so BTC
  // is the first to be lost; code that needs it must not rely on this list holding it.
  for (int i = 0; i < 30; ++i) src.card_symbols.push_back("A" + std::to_string(i));
  auto rel = _ai_collect_relevant_symbols(src);
  EXPECT_EQ(rel.size(), 24u);
  EXPECT_EQ(std::count(rel.begin(), rel.end(), "XBTUSD"), 0);
  EXPECT_EQ(_ai_collect_relevant_symbols(src, {}, 4).size(), 4u);
}

TEST(AIContextReplies, CoerceFloatTable) {
  // A decimal comma is read as a point, and surrounding spaces are ignored. Text that is only
  // partly a number gives no value instead of its leading digits, and empty text is "no value",
  // not zero.
  EXPECT_EQ(_ai_coerce_float(Json("1,5")), 1.5);
  EXPECT_EQ(_ai_coerce_float(Json(" 2.25 ")), 2.25);
  EXPECT_EQ(_ai_coerce_float(Json(3)), 3.0);
  EXPECT_FALSE(_ai_coerce_float(Json("")));
  EXPECT_FALSE(_ai_coerce_float(Json(nullptr)));
  EXPECT_FALSE(_ai_coerce_float(Json("12abc")));
  EXPECT_FALSE(_ai_coerce_float(Json::array()));
}

TEST(AIContextReplies, UnwrapAndTickerMapping) {
  Json wrapped = {{"data", {{"result", {{"payload", {{"symbol", "BTCUSDT"}, {"lastPrice", "1"}}}}}}}};
  EXPECT_EQ(_ai_unwrap_payload(wrapped)["lastPrice"], "1");
  // Five nested wrappers: after four steps one "data" is still left, which the check below looks
  // for. The bound keeps the unwrapping finite on odd replies.
  Json deep = {{"data", {{"data", {{"data", {{"data", {{"data", {{"s", "X"}}}}}}}}}}}};
  EXPECT_TRUE(_ai_unwrap_payload(deep).contains("data"));  // four steps at most
  EXPECT_EQ(_ai_unwrap_payload(Json::array({1})), Json::array({1}));

  // Of the five rows two remain: 5 is not an object, "/" normalizes to nothing, and the second
  // BTCUSDT replaces the first, so v is 2.
  Json list = {{"rows", Json::array({Json{{"symbol", "btcusdt"}, {"v", 1}}, Json{{"s", "ETHUSDT"}}, 5,
                                     Json{{"symbol", "BTCUSDT"}, {"v", 2}}, Json{{"symbol", "/"}}})}};
  Json m = _ai_coerce_snapshot_dict(list);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["BTCUSDT"]["v"], 2);
  Json one = _ai_coerce_snapshot_dict(Json{{"symbol", "sol"}, {"lastPrice", "3"}});
  EXPECT_EQ(one.begin().key(), "SOLUSDT");
  // In a reply keyed by symbol, only entries whose value is an object count. "skip" would
  // otherwise pass as a coin name.
  Json keyed = _ai_coerce_snapshot_dict(Json{{"ada", {{"lastPrice", "1"}}}, {"skip", 3}});
  EXPECT_EQ(keyed.size(), 1u);
  EXPECT_TRUE(keyed.contains("ADAUSDT"));
}

TEST(AIContextReplies, OrderBookDigest) {
  // "bad" and the ask priced -1 are ignored together with their quantities. That leaves bids of 3
  // + 1 = 4 and asks of 2, so the imbalance is (4 - 2) / 6, about 0.33. The spread of 1 is
  // measured against the mid price 100.5, giving about 99.5 basis points.
  Json book = {{"bids", Json::array({Json::array({"100", "3"}), Json::array({"99", "1"}), "bad"})},
               {"asks", Json::array({Json::array({"101", "2"}), Json::array({"-1", "9"})})}};
  Json d = _ai_parse_orderbook_payload(Json{{"data", book}});
  EXPECT_DOUBLE_EQ(d["best_bid"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(d["best_ask"].get<double>(), 101);
  EXPECT_NEAR(d["spread_bps"].get<double>(), 1.0 / 100.5 * 10000, 1e-9);
  EXPECT_DOUBLE_EQ(d["imbalance"].get<double>(), (4.0 - 2.0) / 6.0);
  EXPECT_DOUBLE_EQ(d["top_bid_qty"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(d["top_ask_qty"].get<double>(), 2);

  // only the first 10 entries count, invalid ones included
  Json deep = {{"bids", Json::array()}, {"asks", Json::array()}};
  for (int i = 0; i < 10; ++i) deep["bids"].push_back("x");
  deep["bids"].push_back(Json::array({"5", "1"}));
  EXPECT_TRUE(_ai_parse_orderbook_payload(deep).empty());
  // With no asks there is no spread, and with a total quantity of zero no ratio can be formed, so
  // both are null rather than a misleading 0.
  Json one_side = {{"bids", Json::array({Json::array({"5", "0"})})}};
  Json d1 = _ai_parse_orderbook_payload(one_side);
  EXPECT_TRUE(d1["best_ask"].is_null());
  EXPECT_TRUE(d1["spread_bps"].is_null());
  EXPECT_TRUE(d1["imbalance"].is_null());
  EXPECT_TRUE(_ai_parse_orderbook_payload(Json("x")).empty());
}

// Builds the digest through the real parser, so the node tests merge the same shape as the live
// path. Each side has one level of quantity 1.
Json book_digest(double bid, double ask) {
  return _ai_parse_orderbook_payload(
      Json{{"bids", Json::array({Json::array({bid, 1.0})})}, {"asks", Json::array({Json::array({ask, 1.0})})}});
}

TEST(AIContextNode, SpotFirstKeepsUnprefixedAndEmptyBookChangesNothing) {
  Json node = Json::object();
  _ai_record_failed_call(node, "fut", "ConnectionError");
  _ai_merge_orderbook_digest(node, "spot", book_digest(10, 11));
  _ai_merge_orderbook_digest(node, "fut", book_digest(20, 21));
  // The unprefixed copies belong to the book merged first, here spot, so a later futures book
  // fills only its own fut_ fields.
  EXPECT_EQ(node["best_bid"], 10.0);
  EXPECT_EQ(node["fut_best_bid"], 20.0);
  EXPECT_EQ(node["fut_err"], "ConnectionError");  // stays after a later success
  EXPECT_TRUE(node["has_futures_orderbook"].get<bool>());
  Json before = node;
  // An empty book gives an empty digest, and merging that must leave the held values and flags as
  // they were. Only a recorded failure removes them.
  _ai_merge_orderbook_digest(node, "fut", _ai_parse_orderbook_payload(Json{{"bids", Json::array()}, {"asks", Json::array()}}));
  EXPECT_EQ(node, before);
}

TEST(AIContextNode, FailedCallDropsItsKindOnly) {
  Json node = Json::object();
  _ai_merge_orderbook_digest(node, "fut", book_digest(20, 21));
  _ai_merge_orderbook_digest(node, "spot", book_digest(10, 11));
  _ai_merge_premium_index(node, "BTCUSDT", Json{{"symbol", "BTCUSDT"}, {"markPrice", "20.5"}, {"lastFundingRate", "0.0001"}});
  _ai_merge_open_interest(node, Json{{"openInterest", "1234.5"}});
  EXPECT_EQ(node["funding"], 0.0001);
  EXPECT_EQ(node["oi"], 1234.5);

  // Works on a copy, so the failures are applied to a node that holds all four kinds of data.
  Json failed = node;
  _ai_record_failed_call(failed, "fut", "TimeoutError");
  EXPECT_FALSE(failed.contains("fut_best_bid"));
  EXPECT_FALSE(failed.contains("has_fut_orderbook"));
  EXPECT_FALSE(failed.contains("has_futures_orderbook"));
  EXPECT_EQ(failed["best_bid"], 10.0);  // the spot book still held fills the copies
  EXPECT_EQ(failed["spot_best_bid"], 10.0);
  // Now neither book is held, so the unprefixed copies have no source and must go too.
  _ai_record_failed_call(failed, "spot", "TimeoutError");
  EXPECT_FALSE(failed.contains("best_bid"));
  EXPECT_FALSE(failed.contains("has_spot_orderbook"));
  _ai_record_failed_call(failed, "derivatives", "HTTPError");
  _ai_record_failed_call(failed, "open_interest", "HTTPError");
  // Each value is stored under several names. All of them must be dropped together, or a reader
  // using another name would still see the old number.
  for (const char* k : {"mark_price", "markPrice", "funding_rate", "fundingRate", "funding", "open_interest",
                        "openInterest", "oi"})
    EXPECT_FALSE(failed.contains(k)) << k;
  EXPECT_EQ(failed["derivatives_err"], "HTTPError");
  EXPECT_EQ(failed["open_interest_err"], "HTTPError");
}

TEST(AIContextNode, FundingZeroPassesToTheNextName) {
  Json node = {{"funding_rate", 0.5}};
  // A list reply is searched for the asked coin, here found through a lower-case "s". A rate of 0
  // counts as missing, so fundingRate supplies 0.002. The mark price of ETHUSDT must not leak into
  // this node.
  _ai_merge_premium_index(node, "BTCUSDT", Json::array({Json{{"symbol", "ETHUSDT"}, {"markPrice", "1"}},
                                                        Json{{"s", "btcusdt"}, {"lastFundingRate", 0},
                                                             {"fundingRate", "0.002"}}}));
  EXPECT_EQ(node["funding_rate"], 0.002);
  EXPECT_FALSE(node.contains("mark_price"));
  Json keep = {{"funding_rate", 0.5}};
  // Zero is the only rate offered, so nothing replaces the 0.5 already held.
  _ai_merge_premium_index(keep, "BTCUSDT", Json{{"symbol", "BTCUSDT"}, {"lastFundingRate", 0}});
  EXPECT_EQ(keep["funding_rate"], 0.5);
}

TEST(AIContextFreshness, SnapshotFreshOnlyWhenItHoldsTheExtraSymbols) {
  Json snap = {{"BTCUSDT", Json::object()}, {"ETHUSDT", Json::object()}};
  const double now = 1000;
  // The limit includes 120 s exactly; half a second more is stale.
  EXPECT_TRUE(_ai_market_snapshot_is_fresh(Json(now - 120), snap, {}, now));
  EXPECT_FALSE(_ai_market_snapshot_is_fresh(Json(now - 120.5), snap, {}, now));
  EXPECT_FALSE(_ai_market_snapshot_is_fresh(Json(0), snap, {}, now));
  EXPECT_TRUE(_ai_market_snapshot_is_fresh(Json(now - 1), snap, {"eth"}, now));
  // The stamp is only one second old, so it is the missing coin alone that makes the snapshot
  // unusable. An empty snapshot is likewise refused whatever its age.
  EXPECT_FALSE(_ai_market_snapshot_is_fresh(Json(now - 1), snap, {"SOLUSDT"}, now));
  EXPECT_FALSE(_ai_market_snapshot_is_fresh(Json(now - 1), Json::object(), {}, now));
  // Stamps may also be numeric text; this one is 0.5 s old.
  EXPECT_TRUE(_ai_stamp_is_fresh(Json("999.5"), now));
}

}  // namespace
}  // namespace qb
