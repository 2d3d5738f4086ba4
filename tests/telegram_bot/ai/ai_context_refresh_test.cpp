// AI context caches filled from the fake exchange on an injected clock: freshness, the coin's node
// under successes and failures, the snapshot's extra symbols, and the exchange's request weights.
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/runtime_context.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

namespace keys = ai_context_keys;
using fakes::FakeExchange;
using fakes::FakeExchangeOptions;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// The fixture runs the prefetch coroutines against a fake exchange through a real FuturesClient
// and reads the results back from store_. clock_ is shared by the fake exchange and the prefetch
// calls, so advancing it both ages the cached stamps and moves the exchange's request-weight
// minute. GoogleTest builds a new fixture object for each test, so every test starts with an empty
// store and an empty request log.
class AIContextRefreshTest : public ::testing::Test {
 protected:
  // The fake is started before its base address is read. Futures and spot share that address, so
  // one request log covers both markets and the tests tell them apart by path.
  void SetUp() override {
    FakeExchangeOptions fo;
    fo.clock = &clock_;
    fake_ = std::make_unique<FakeExchange>(fo);
    fake_->start();
    fake_->set_price("BTCUSDT", 60000);
    fake_->set_price("ETHUSDT", 3000);
    fake_->set_price("SOLUSDT", 150);
    FuturesClientOptions o;
    o.futures_base_url = fake_->http_base();
    o.spot_base_url = fake_->http_base();
    client_ = std::make_shared<FuturesClient>(io_.get_executor(), o);
  }
  // The client closes its connection while the server is still running; stopping the fake first
  // would cut the connection from the other side.
  void TearDown() override {
    client_->close_connection();
    fake_->stop();
  }

  // Runs one coin's refresh to its end on io_, so the store can be read as soon as this returns.
  // The symbol is passed as typed, which lets tests use spellings such as "btc".
  void micro(const std::string& symbol) {
    qb::testing::run(io_, _ai_prefetch_symbol_microcontext(store_, client_, symbol, clock_));
  }
  // The first list names the coins the snapshot is built for; the second names those that must
  // already be in a cached snapshot for it to be reused.
  void snapshot(std::vector<std::string> relevant, std::vector<std::string> extra = {}) {
    qb::testing::run(io_, _ai_prefetch_market_snapshot(store_, client_, std::move(relevant), std::move(extra), "", clock_));
  }
  // Returns a copy, so a node read before a later refresh keeps its old values. The key must be
  // the full form, such as BTCUSDT.
  Json node(const std::string& symbol) { return _ai_store_json(store_, keys::SYMBOL_RUNTIME_CACHE)[symbol]; }
  // A refresh of one coin calls each of these four paths once, so the sum grows in steps of four
  // and stays put when the cached node is reused.
  std::size_t micro_requests() {
    return fake_->count("/fapi/v1/depth") + fake_->count("/api/v3/depth") + fake_->count("/fapi/v1/premiumIndex") +
           fake_->count("/fapi/v1/openInterest");
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes before the
  // io_context whose executor it was given, and the fake goes before the clock it points to.
  ManualClock clock_;
  boost::asio::io_context io_;
  std::unique_ptr<FakeExchange> fake_;
  std::shared_ptr<FuturesClient> client_;
  RuntimeStore store_;
};

TEST_F(AIContextRefreshTest, CoinNodeFromFourCallsFuturesBookFirstAndFreshFor120s) {
  fake_->set_spot_book("BTCUSDT", Json{{"bids", Json::array({Json::array({"59990", "4"})})},
                                       {"asks", Json::array({Json::array({"60010", "1"})})}});
  fake_->set_open_interest("BTCUSDT", 81234.5);
  micro("btc");
  Json n = node("BTCUSDT");
  EXPECT_EQ(n["symbol"], "BTCUSDT");
  EXPECT_TRUE(n["has_futures_orderbook"].get<bool>());
  EXPECT_TRUE(n["has_spot_orderbook"].get<bool>());
  EXPECT_DOUBLE_EQ(n["spot_best_bid"].get<double>(), 59990);
  // Bids hold 4 and asks hold 1, so the imbalance is (4 - 1) / (4 + 1) = 0.6.
  EXPECT_DOUBLE_EQ(n["spot_imbalance"].get<double>(), 0.6);
  EXPECT_LT(n["fut_best_bid"].get<double>(), 60000);
  EXPECT_EQ(n["best_bid"], n["fut_best_bid"]);  // futures merged before spot
  EXPECT_DOUBLE_EQ(n["markPrice"].get<double>(), 60000);
  EXPECT_DOUBLE_EQ(n["funding"].get<double>(), 0.0001);
  EXPECT_DOUBLE_EQ(n["oi"].get<double>(), 81234.5);
  EXPECT_DOUBLE_EQ(n["_fetched_at_ts"].get<double>(), clock_.now_seconds());
  ASSERT_EQ(micro_requests(), 4u);
  for (const auto& r : fake_->requests()) {
    if (r.path == "/fapi/v1/depth" || r.path == "/api/v3/depth") {
      EXPECT_EQ(r.param("limit"), "20");
    }
  }

  // The age limit is inclusive: at exactly 120 s the node is reused and the count stays at 4, and
  // one second more brings four new calls. The node was stored for "btc" and is found again as
  // "BTCUSDT".
  clock_.advance(120s);
  micro("BTCUSDT");
  EXPECT_EQ(micro_requests(), 4u);
  clock_.advance(1s);
  micro("BTCUSDT");
  EXPECT_EQ(micro_requests(), 8u);
}

TEST_F(AIContextRefreshTest, FailedCallsDropTheirValuesAndAnAllFailCoinWaits120s) {
  micro("ETHUSDT");
  ASSERT_TRUE(node("ETHUSDT").contains("fut_best_bid"));
  // One second past the limit, so the next call really refetches and meets the scripted errors.
  clock_.advance(121s);
  fake_->script("/fapi/v1/depth", ScriptedReply::error(-1000, "boom", 500));
  fake_->script("/fapi/v1/openInterest", ScriptedReply::error(-1000, "boom", 500));
  micro("ETHUSDT");
  Json n = node("ETHUSDT");
  EXPECT_FALSE(n.contains("fut_best_bid"));
  EXPECT_FALSE(n.contains("has_futures_orderbook"));
  EXPECT_FALSE(n.contains("oi"));
  EXPECT_FALSE(n["fut_err"].get<std::string>().empty());
  EXPECT_FALSE(n["open_interest_err"].get<std::string>().empty());
  EXPECT_EQ(n["best_bid"], n["spot_best_bid"]);  // copies now from the book still held
  // The premium index call was not scripted to fail, so its values survive the failures of the
  // other kinds.
  EXPECT_TRUE(n.contains("mark_price"));

  // an unknown coin: every call fails, the node holds only symbol, errors and stamp
  micro("NOPEUSDT");
  Json all = node("NOPEUSDT");
  std::set<std::string> got;
  for (auto& [k, v] : all.items()) got.insert(k);
  // The exact key set is compared, so a leftover value, a has_ flag or a null placeholder would
  // fail here.
  EXPECT_EQ(got, (std::set<std::string>{"symbol", "fut_err", "spot_err", "derivatives_err", "open_interest_err",
                                        "_fetched_at_ts"}));
  const auto before = fake_->requests().size();
  clock_.advance(60s);
  // The stamp is written even when all four calls fail, so 60 s later the coin still counts as
  // fresh and no request is sent. Without it, an unknown coin would cost four calls each time it
  // is asked for.
  micro("nope");
  EXPECT_EQ(fake_->requests().size(), before);
}

TEST_F(AIContextRefreshTest, SnapshotIsReusedOnlyWhenItHoldsTheAskedCoin) {
  snapshot({"BTCUSDT", "ETHUSDT"});
  Json snap = _ai_store_json(store_, keys::UNIVERSE_SNAPSHOT);
  ASSERT_TRUE(snap.contains("BTCUSDT"));
  EXPECT_EQ(_ai_store_json(store_, keys::MARKET_SNAPSHOT), snap);
  EXPECT_DOUBLE_EQ(_ai_store_json(store_, keys::UNIVERSE_SNAPSHOT_TS).get<double>(), clock_.now_seconds());
  const auto fetches = fake_->count("/fapi/v1/ticker/24hr");

  clock_.advance(100s);
  snapshot({"BTCUSDT", "ETHUSDT"}, {"ETHUSDT"});
  EXPECT_EQ(fake_->count("/fapi/v1/ticker/24hr"), fetches);  // fresh and holds the coin

  // The clock has not moved since the previous call, so only the missing SOLUSDT can cause this
  // refetch.
  snapshot({"SOLUSDT", "BTCUSDT", "ETHUSDT"}, {"sol"});
  EXPECT_GT(fake_->count("/fapi/v1/ticker/24hr"), fetches);
  EXPECT_TRUE(_ai_store_json(store_, keys::UNIVERSE_SNAPSHOT).contains("SOLUSDT"));
}

TEST_F(AIContextRefreshTest, ContextCachesRefreshOneCoinOncePerSpelling) {
  // All three spellings normalize to BTCUSDT. Open interest is asked once per coin refresh, so a
  // count of 1 proves they were merged before any call went out.
  qb::testing::run(io_, _ai_prefetch_context_caches(store_, client_, {"BTCUSDT"}, {}, {"btc", "BTCUSDT", "btc/usdt"},
                                                    "", clock_));
  EXPECT_EQ(fake_->count("/fapi/v1/openInterest"), 1u);
  EXPECT_TRUE(_ai_store_json(store_, keys::UNIVERSE_SNAPSHOT).contains("BTCUSDT"));
}

TEST_F(AIContextRefreshTest, CoinsRefreshedTogetherGiveTheNodesOfOneByOne) {
  fake_->set_open_interest("ETHUSDT", 5000.0);
  // Three errors for three coins: whichever order the concurrent requests arrive in, each coin
  // gets one, so the result does not depend on timing.
  fake_->script("/api/v3/depth", ScriptedReply::error(-1121, "Invalid symbol."), 3);  // every spot book fails
  qb::testing::run(io_, _ai_prefetch_context_caches(store_, client_, {"BTCUSDT"}, {}, {"sol", "ETHUSDT", "btc"},
                                                    "BTCUSDT", clock_));
  const Json together = _ai_store_json(store_, keys::SYMBOL_RUNTIME_CACHE);
  // Read before the sequential run below, so it counts only connections opened by the concurrent
  // refresh.
  const std::size_t connections = fake_->server().connections_accepted();

  // A separate store is needed because the nodes in store_ are still fresh and would be reused.
  // The clock stays still, so the stamps of both runs are equal and the dumps can match.
  RuntimeStore one_by_one;
  fake_->script("/api/v3/depth", ScriptedReply::error(-1121, "Invalid symbol."), 3);
  for (const char* c : {"sol", "ETHUSDT", "btc"})
    qb::testing::run(io_, _ai_prefetch_symbol_microcontext(one_by_one, client_, c, clock_));
  const Json single = _ai_store_json(one_by_one, keys::SYMBOL_RUNTIME_CACHE);

  ASSERT_EQ(together.size(), 3u);
  EXPECT_EQ(together.dump(), single.dump());  // same nodes, same order
  std::vector<std::string> order;
  for (auto it = together.begin(); it != together.end(); ++it) order.push_back(it.key());
  // The nodes keep the order in which the coins were asked for, neither alphabetical nor by which
  // reply came first.
  EXPECT_EQ(order, (std::vector<std::string>{"SOLUSDT", "ETHUSDT", "BTCUSDT"}));
  EXPECT_GT(connections, 1u);  // calls were in flight together
  EXPECT_LE(connections, 8u);
}

TEST_F(AIContextRefreshTest, RequestWeightsAndTheMinuteLimit) {
  struct Case {
    const char* op;
    Json params;
    int weight;
  };
  const std::vector<Case> cases = {
      {"futures_ticker", Json::object(), 40},
      {"futures_ticker", Json{{"symbol", "BTCUSDT"}}, 1},
      {"futures_order_book", Json{{"symbol", "BTCUSDT"}, {"limit", 20}}, 2},
      {"futures_klines", Json{{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"limit", 100}}, 2},
      {"futures_klines", Json{{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"limit", 499}}, 2},
      {"futures_mark_price", Json{{"symbol", "BTCUSDT"}}, 1},
      {"futures_open_interest", Json{{"symbol", "BTCUSDT"}}, 1},
      {"futures_exchange_info", Json::object(), 1},
  };
  for (const auto& c : cases) {
    // Resetting the counter before each call makes the reported total equal to the weight of that
    // single call.
    fake_->set_used_weight_1m(0);
    qb::testing::run(io_, client_->call(c.op, c.params));
    EXPECT_EQ(client_->last_used_weight_1m(), c.weight) << c.op << " " << c.params.dump();
  }
  // An order book with limit 20 weighs 2, so 2399 + 2 = 2401 goes over the minute's limit and the
  // call throws. Advancing the shared clock by 60 s starts a new minute, and the same call passes.
  fake_->set_used_weight_1m(2399);
  EXPECT_THROW(qb::testing::run(io_, client_->call("futures_order_book", Json{{"symbol", "BTCUSDT"}, {"limit", 20}})),
               std::exception);
  clock_.advance(60s);
  EXPECT_NO_THROW(qb::testing::run(io_, client_->call("futures_order_book", Json{{"symbol", "BTCUSDT"}, {"limit", 20}})));
}

}  // namespace
}  // namespace qb
