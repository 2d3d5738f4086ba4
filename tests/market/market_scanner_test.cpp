#include "market/market_scanner.hpp"

#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/log.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;

namespace {

// Exchange-shaped 24-hour tickers (REST form).
Json rest_ticker(const std::string& sym, const std::string& qvol, const std::string& pct = "1.500") {
  return Json{{"symbol", sym},          {"priceChange", "15.0"}, {"priceChangePercent", pct},
              {"lastPrice", "101.5"},   {"openPrice", "100.0"},  {"highPrice", "103.25"},
              {"lowPrice", "99.75"},    {"volume", "1000"},      {"quoteVolume", qvol},
              {"count", 4321}};
}

Json stream_ticker(const std::string& sym, const std::string& qvol, const std::string& pct = "1.500") {
  return Json{{"e", "24hrTicker"}, {"s", sym}, {"P", pct}, {"c", "101.5"}, {"o", "100.0"},
              {"h", "103.25"}, {"l", "99.75"}, {"q", qvol}, {"n", 4321}};
}

// An exchange object whose operations are test functions; counts calls in flight.
class FakeSource : public MarketStatsSource {
 public:
  using Op = std::function<Json(const Json& params)>;
  std::map<std::string, Op, std::less<>> ops;
  std::vector<std::pair<std::string, Json>> calls;
  std::chrono::milliseconds delay{0};
  // The first `meet` calls for one symbol wait until that many have been in flight at once (a
  // deadline only ends a wait that never would), so they overlap however the loop's turns fall.
  int meet = 0;
  int symbol_calls = 0;
  int in_flight = 0;
  int max_in_flight = 0;

  bool has_operation(std::string_view name) const override { return ops.find(name) != ops.end(); }

  boost::asio::awaitable<Json> call(std::string_view name, Json params) override {
    std::string op(name);
    calls.emplace_back(op, params);
    max_in_flight = std::max(max_in_flight, ++in_flight);
    if (params.contains("symbol") && ++symbol_calls <= meet) {
      auto ex = co_await boost::asio::this_coro::executor;
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           max_in_flight < meet && std::chrono::steady_clock::now() < end;)
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    if (delay.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    co_return ops.at(op)(params);
  }

  std::size_t count(const std::string& op) const {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == op; });
  }
};

// Per-symbol answers from a table of tickers; unknown symbols fail like the exchange.
FakeSource::Op per_symbol_from(std::map<std::string, Json> table) {
  return [table](const Json& p) -> Json {
    if (!p.contains("symbol")) return Json::array();
    auto it = table.find(p["symbol"].get<std::string>());
    if (it == table.end()) throw ExchangeApiError("Invalid symbol.", -1121, 400);
    return it->second;
  };
}

class MarketScannerTest : public ::testing::Test {
 protected:
  MarketSnapshots fetch(std::vector<std::string> symbols, std::shared_ptr<MarketStatsSource> src) {
    return qb::testing::run(io_, fetch_universe_market_stats_from_exchange(std::move(symbols), std::move(src)));
  }

  // Runs `fn` with the scanner's log captured.
  template <class F>
  std::string captured_log(F fn) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    shared_log_sink()->add_sink(sink);
    fn();
    shared_log_sink()->remove_sink(sink);
    return out.str();
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
};

}  // namespace

// ---- normalising ------------------------------------------------------------------------------

TEST(NormalizeMarketSnapshot, ExchangeTickerFillsEveryFieldBut7dAndCorrelation) {
  auto res = normalize_market_snapshot(Json::array({rest_ticker("BTCUSDT", "5000000.5")}), {"BTCUSDT"});
  ASSERT_EQ(res.size(), 1u);
  const MarketSnapshot& s = res.at("BTCUSDT");
  EXPECT_DOUBLE_EQ(s.vol_quote_24h, 5000000.5);
  EXPECT_DOUBLE_EQ(s.price_ch_24h, 1.5);
  EXPECT_EQ(s.price_ch_7d, 0.0);
  EXPECT_FALSE(s.corr_btc_7d.has_value());
  EXPECT_EQ(s.vol_rank, 0.0);
  EXPECT_EQ(s.trades_24h, 4321);
  EXPECT_DOUBLE_EQ(s.open_24h, 100.0);
  EXPECT_DOUBLE_EQ(s.high_24h, 103.25);
  EXPECT_DOUBLE_EQ(s.low_24h, 99.75);
  EXPECT_DOUBLE_EQ(s.last, 101.5);
  EXPECT_EQ(s.to_json().dump(),
            R"({"vol_quote_24h":5000000.5,"price_ch_24h":1.5,"price_ch_7d":0.0,"corr_btc_7d":null,)"
            R"("vol_rank":0.0,"trades_24h":4321,"open_24h":100.0,"high_24h":103.25,"low_24h":99.75,"last":101.5})");
}

TEST(NormalizeMarketSnapshot, InputShapesGiveTheSameRecords) {
  const Json btc = rest_ticker("BTCUSDT", "3000", "2.5");
  const Json eth = rest_ticker("ETHUSDT", "1000", "-1.25");
  const std::vector<std::string> both = {"BTCUSDT", "ETHUSDT"};
  const MarketSnapshots expected = normalize_market_snapshot(Json::array({btc, eth}), both);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_DOUBLE_EQ(expected.at("BTCUSDT").vol_rank, 1.0);

  struct Case {
    const char* name;
    Json raw;
  } cases[] = {
      {"mapping", Json{{"BTCUSDT", btc}, {"ETHUSDT", eth}}},
      {"data list", Json{{"data", Json::array({btc, eth})}}},
      {"result list", Json{{"result", Json::array({eth, btc})}}},
      {"data mapping", Json{{"data", Json{{"ethusdt ", eth}, {"BTCUSDT", btc}}}}},
      {"stream form", Json::array({stream_ticker("BTCUSDT", "3000", "2.5"), stream_ticker("ETHUSDT", "1000", "-1.25")})},
      {"duplicate: later wins", Json::array({rest_ticker("BTCUSDT", "1"), btc, eth})},
      {"non-mapping items skipped", Json::array({1, "x", nullptr, btc, eth})},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_market_snapshot(c.raw, both), expected) << c.name;

  const MarketSnapshots one = normalize_market_snapshot(Json::array({btc}), {"BTCUSDT"});
  EXPECT_EQ(normalize_market_snapshot(btc, {"BTCUSDT"}), one);
  EXPECT_EQ(normalize_market_snapshot(Json{{"data", btc}}, {"BTCUSDT"}), one);
  EXPECT_EQ(normalize_market_snapshot(Json{{"result", btc}}, {" btcusdt"}), one);
}

TEST(NormalizeMarketSnapshot, MissingSymbolIsZeroAndDragsTheSmallestVolume) {
  Json raw = Json::array({rest_ticker("AUSDT", "100"), rest_ticker("BUSDT", "300")});
  auto res = normalize_market_snapshot(raw, {"busdt", "CUSDT", "AUSDT"});
  EXPECT_EQ(res.symbols(), (std::vector<std::string>{"BUSDT", "CUSDT", "AUSDT"}));
  EXPECT_EQ(res.at("CUSDT"), MarketSnapshot{});
  EXPECT_DOUBLE_EQ(res.at("AUSDT").vol_rank, 100.0 / 300.0);
  EXPECT_DOUBLE_EQ(res.at("BUSDT").vol_rank, 1.0);
  EXPECT_EQ(res.at("CUSDT").vol_rank, 0.0);
  EXPECT_TRUE(res.to_json()["CUSDT"]["corr_btc_7d"].is_null());
}

TEST(NormalizeMarketSnapshot, EqualVolumesRankZero) {
  Json raw = Json::array({rest_ticker("AUSDT", "500"), rest_ticker("BUSDT", "500,0")});
  auto res = normalize_market_snapshot(raw, {"AUSDT", "BUSDT"});
  for (const auto& [sym, s] : res) {
    EXPECT_DOUBLE_EQ(s.vol_quote_24h, 500.0) << sym;
    EXPECT_EQ(s.vol_rank, 0.0) << sym;
  }
}

TEST(NormalizeMarketSnapshot, ValueReadingRules) {
  struct Case {
    const char* name;
    Json node;
    std::function<double(const MarketSnapshot&)> field;
    double expected;
  };
  auto vol = [](const MarketSnapshot& s) { return s.vol_quote_24h; };
  auto last = [](const MarketSnapshot& s) { return s.last; };
  auto trades = [](const MarketSnapshot& s) { return static_cast<double>(s.trades_24h); };
  auto ch7 = [](const MarketSnapshot& s) { return s.price_ch_7d; };
  const Case cases[] = {
      {"decimal comma", {{"lastPrice", "101,25"}}, last, 101.25},
      {"decimal point", {{"lastPrice", "101.25"}}, last, 101.25},
      {"not a number", {{"lastPrice", "abc"}}, last, 0.0},
      {"not a number stops the search", {{"last", "abc"}, {"lastPrice", "5"}}, last, 0.0},
      {"numeric 0 falls through", {{"quoteVolume", 0}, {"quoteAssetVolume", "77"}}, vol, 77.0},
      {"numeric 0.0 falls through", {{"quoteVolume", 0.0}, {"q", 12.5}}, vol, 12.5},
      {"text 0 stops", {{"quoteVolume", "0"}, {"quoteAssetVolume", "77"}}, vol, 0.0},
      {"empty text falls through", {{"lastPrice", ""}, {"close", "9"}}, last, 9.0},
      {"null falls through", {{"lastPrice", nullptr}, {"c", 8}}, last, 8.0},
      {"own key first", {{"vol_quote_24h", 5}, {"quoteVolume", "99"}}, vol, 5.0},
      {"trades cut to integer", {{"count", "1234.9"}}, trades, 1234.0},
      {"trades with comma", {{"tradeCount", "12,7"}}, trades, 12.0},
      {"trades 0 falls through", {{"count", 0}, {"n", 55}}, trades, 55.0},
      {"7d change", {{"pct_change_7d", "-3,5"}}, ch7, -3.5},
      {"node not a mapping", Json(), last, 0.0},
  };
  for (const auto& c : cases) {
    Json raw = c.node.is_object() ? Json{{"XUSDT", c.node}} : Json{{"XUSDT", 42}};
    EXPECT_DOUBLE_EQ(c.field(normalize_market_snapshot(raw, {"XUSDT"}).at("XUSDT")), c.expected) << c.name;
  }

  struct CorrCase {
    Json value;
    std::optional<double> expected;
  } corr[] = {{0.42, 0.42}, {"0,5", 0.5}, {"x", std::nullopt}, {nullptr, std::nullopt}, {Json::array(), std::nullopt}};
  for (const auto& c : corr) {
    Json raw{{"XUSDT", {{"corr_btc_7d", c.value}}}};
    EXPECT_EQ(normalize_market_snapshot(raw, {"XUSDT"}).at("XUSDT").corr_btc_7d, c.expected) << c.value.dump();
  }
}

TEST(NormalizeMarketSnapshot, NormalisedResultReadsBackUnchanged) {
  Json raw = Json::array({rest_ticker("AUSDT", "100"), rest_ticker("BUSDT", "300")});
  raw[0]["price_change_7d"] = "4.5";
  raw[0]["corr_btc_7d"] = 0.8;
  auto first = normalize_market_snapshot(raw, {"AUSDT", "BUSDT"});
  EXPECT_DOUBLE_EQ(first.at("AUSDT").price_ch_7d, 4.5);
  EXPECT_EQ(normalize_market_snapshot(first.to_json(), {"AUSDT", "BUSDT"}), first);
}

TEST(NormalizeMarketSnapshot, MalformedInputNeverThrows) {
  const Json inputs[] = {Json(),
                         Json(5),
                         Json("text"),
                         Json::array({1, 2, Json::array()}),
                         Json{{"data", 5}},
                         Json{{"data", nullptr}, {"result", "x"}},
                         Json{{"symbol", 7}},
                         Json{{"code", -1121}, {"msg", "Invalid symbol."}},
                         Json::array({Json{{"symbol", nullptr}, {"s", 3}}})};
  for (const auto& raw : inputs) {
    MarketSnapshots res;
    EXPECT_NO_THROW(res = normalize_market_snapshot(raw, {"AUSDT", "BUSDT", "AUSDT", " "})) << raw.dump();
    EXPECT_EQ(res.symbols(), (std::vector<std::string>{"AUSDT", "BUSDT"})) << raw.dump();
    for (const auto& [sym, s] : res) EXPECT_EQ(s, MarketSnapshot{}) << raw.dump();
  }
}

// ---- fetching from an exchange object ---------------------------------------------------------------

TEST_F(MarketScannerTest, AllSymbolsAnswerCostsOneCall) {
  src_->ops["futures_ticker"] = [](const Json&) {
    return Json::array({rest_ticker("BTCUSDT", "300"), rest_ticker("ETHUSDT", "100"), rest_ticker("XRPUSDT", "200")});
  };
  auto res = fetch({"ethusdt", " BTCUSDT ", "ETHUSDT", "", "DOGEUSDT"}, src_);
  ASSERT_EQ(src_->calls.size(), 1u);
  EXPECT_EQ(src_->calls[0].second, Json::object());
  // Only the requested symbols the exchange returned, ranked among themselves.
  EXPECT_EQ(res.symbols(), (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  EXPECT_EQ(res.at("ETHUSDT").vol_rank, 0.0);
  EXPECT_EQ(res.at("BTCUSDT").vol_rank, 1.0);
}

TEST_F(MarketScannerTest, SourcesAreTriedInOrder) {
  struct Case {
    std::vector<std::string> offered;
    std::string used;
  } cases[] = {
      {{"futures_ticker_24hr", "ticker_24hr", "futures_ticker", "get_24h_stats_batch", "get_24h_ticker"},
       "futures_ticker_24hr"},
      {{"ticker_24hr", "futures_ticker", "get_24h_ticker"}, "ticker_24hr"},
      {{"futures_ticker", "get_24h_stats_batch"}, "futures_ticker"},
      {{"get_24h_stats_batch", "get_24h_ticker"}, "get_24h_stats_batch"},
      {{"get_24h_ticker"}, "get_24h_ticker"},
  };
  const Json all = Json::array({rest_ticker("BTCUSDT", "300"), rest_ticker("ETHUSDT", "100")});
  for (const auto& c : cases) {
    auto src = std::make_shared<FakeSource>();
    for (const auto& op : c.offered) {
      src->ops[op] = [all](const Json& p) -> Json {
        if (p.contains("symbol")) {
          for (const auto& t : all)
            if (t["symbol"] == p["symbol"]) return t;
          return Json::object();
        }
        return all;
      };
    }
    auto res = fetch({"BTCUSDT", "ETHUSDT"}, src);
    EXPECT_EQ(res.size(), 2u) << c.used;
    ASSERT_FALSE(src->calls.empty());
    for (const auto& call : src->calls) EXPECT_EQ(call.first, c.used);
  }
}

TEST_F(MarketScannerTest, ErrorAnswerToAllSymbolsCallLeadsToPerSymbolCalls) {
  const std::map<std::string, Json> table = {{"BTCUSDT", rest_ticker("BTCUSDT", "300")},
                                             {"ETHUSDT", Json::array({rest_ticker("ETHUSDT", "100")})}};
  auto per_symbol = per_symbol_from(table);
  src_->ops["futures_ticker"] = [per_symbol](const Json& p) -> Json {
    if (!p.contains("symbol")) return Json{{"code", -1003}, {"msg", "Too many requests."}};
    return per_symbol(p);
  };
  // Also: a failing call drops only its symbol; a list answer stands for its first element.
  auto res = fetch({"BTCUSDT", "NOPEUSDT", "ETHUSDT"}, src_);
  EXPECT_EQ(src_->calls.size(), 4u);
  EXPECT_EQ(src_->calls[1].second, (Json{{"symbol", "BTCUSDT"}}));
  EXPECT_EQ(res.symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_DOUBLE_EQ(res.at("ETHUSDT").vol_quote_24h, 100.0);
}

TEST_F(MarketScannerTest, PerSymbolCallsRunAtMostEightAtATime) {
  std::map<std::string, Json> table;
  std::vector<std::string> symbols;
  for (int i = 0; i < 20; ++i) {
    std::string s = std::string("C").append(std::to_string(i)).append("USDT");
    table[s] = rest_ticker(s, std::to_string(100 + i));
    symbols.push_back(s);
  }
  src_->ops["get_24h_ticker"] = per_symbol_from(table);
  src_->meet = 8;
  auto res = fetch(symbols, src_);
  EXPECT_EQ(src_->calls.size(), 20u);
  EXPECT_EQ(src_->max_in_flight, 8);
  EXPECT_EQ(res.symbols(), symbols);
}

TEST_F(MarketScannerTest, BatchGetsTheSymbolList) {
  src_->ops["get_24h_stats_batch"] = [](const Json& p) {
    Json out = Json::object();
    for (const auto& s : p.at("symbols")) out[s.get<std::string>()] = Json{{"quote_volume_24h", 10.0}};
    out["ETHUSDT"] = Json::object();  // empty nodes are dropped here
    return Json{{"items", out}};
  };
  auto res = fetch({"BTCUSDT", "ETHUSDT"}, src_);
  ASSERT_EQ(src_->calls.size(), 1u);
  EXPECT_EQ(src_->calls[0].second, (Json{{"symbols", {"BTCUSDT", "ETHUSDT"}}}));
  EXPECT_EQ(res.symbols(), (std::vector<std::string>{"BTCUSDT"}));
}

TEST_F(MarketScannerTest, LooksValidNeedsAVolume) {
  struct Case {
    const char* name;
    Json all_answer;
    bool first_source_used;
  } cases[] = {
      {"positive volume", Json::array({rest_ticker("BTCUSDT", "5")}), true},
      {"volume key with 0", Json::array({Json{{"symbol", "BTCUSDT"}, {"quoteVolume", "0"}}}), true},
      {"no volume at all", Json::array({Json{{"symbol", "BTCUSDT"}, {"lastPrice", "5"}, {"volume", "9"}}}), false},
      {"symbol not returned", Json::array({rest_ticker("ETHUSDT", "5")}), false},
      {"empty list", Json::array(), false},
      {"wrapped in tickers", Json{{"tickers", Json::array({rest_ticker("BTCUSDT", "5")})}}, true},
      {"wrapped in rows", Json{{"rows", Json::array({rest_ticker("BTCUSDT", "5")})}}, true},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<FakeSource>();
    const Json answer = c.all_answer;
    src->ops["ticker_24hr"] = [answer](const Json& p) { return p.contains("symbol") ? Json::object() : answer; };
    src->ops["get_24h_ticker"] = [](const Json& p) { return Json{{"symbol", p["symbol"]}, {"q", "1"}}; };
    auto res = fetch({"BTCUSDT"}, src);
    EXPECT_EQ(res.size(), 1u) << c.name;
    EXPECT_EQ(src->count("get_24h_ticker"), c.first_source_used ? 0u : 1u) << c.name;
  }
}

TEST_F(MarketScannerTest, FailuresAreLoggedAndTheNextSourceIsTried) {
  src_->ops["futures_ticker_24hr"] = [](const Json& p) -> Json {
    if (p.contains("symbol")) throw std::runtime_error("per-symbol boom");
    throw ExchangeArgumentError("takes no call without symbol");  // passed over silently
  };
  src_->ops["futures_ticker"] = [](const Json&) -> Json { throw std::runtime_error("network down"); };
  src_->ops["get_24h_stats_batch"] = [](const Json&) -> Json { throw ExchangeArgumentError("bad symbols"); };
  MarketSnapshots res;
  const std::string log = captured_log([&] { res = fetch({"BTCUSDT", "ETHUSDT"}, src_); });
  EXPECT_TRUE(res.empty());
  EXPECT_EQ(src_->calls.size(), 1u + 2u + 1u + 2u + 1u);
  EXPECT_EQ(log.find("24hr one-shot failed"), std::string::npos) << log;
  EXPECT_NE(log.find("debug market_scanner: futures_ticker one-shot failed: network down"), std::string::npos) << log;
  EXPECT_NE(log.find("debug market_scanner: get_24h_stats_batch failed: bad symbols"), std::string::npos) << log;
}

TEST_F(MarketScannerTest, NothingToAskGivesEmptyMapping) {
  src_->ops["futures_ticker"] = [](const Json&) { return Json::array({rest_ticker("BTCUSDT", "5")}); };
  EXPECT_TRUE(fetch({}, src_).empty());
  EXPECT_TRUE(fetch({" ", ""}, src_).empty());
  EXPECT_TRUE(src_->calls.empty());
  EXPECT_TRUE(fetch({"BTCUSDT"}, nullptr).empty());
  EXPECT_TRUE(qb::testing::run(io_, fetch_universe_market_stats_from_exchange({"BTCUSDT"}, std::shared_ptr<FuturesClient>()))
                  .empty());
  EXPECT_TRUE(fetch({"BTCUSDT"}, std::make_shared<FakeSource>()).empty());
}

// ---- through the futures client against the fake exchange ------------------------------------------

class MarketScannerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    fake_.set_price("BTCUSDT", 60000);
    fake_.set_price("ETHUSDT", 3000);
    fake_.set_ticker_24h("BTCUSDT", rest_ticker("BTCUSDT", "2500000.75", "-2.10"));
    FuturesClientOptions o;
    o.futures_base_url = fake_.http_base();
    o.spot_base_url = fake_.http_base();
    client_ = std::make_shared<FuturesClient>(io_.get_executor(), o);
  }
  void TearDown() override {
    client_->close_connection();
    fake_.stop();
  }

  MarketSnapshots fetch(std::vector<std::string> symbols) {
    return qb::testing::run(io_, fetch_universe_market_stats_from_exchange(std::move(symbols), client_));
  }

  boost::asio::io_context io_;
  FakeExchange fake_;
  std::shared_ptr<FuturesClient> client_;
};

TEST_F(MarketScannerExchangeTest, OneTickerRequestForTheUniverse) {
  auto res = fetch({"ETHUSDT", "btcusdt"});
  EXPECT_EQ(fake_.count("/fapi/v1/ticker/24hr"), 1u);
  ASSERT_EQ(res.symbols(), (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  const MarketSnapshot& btc = res.at("BTCUSDT");
  EXPECT_DOUBLE_EQ(btc.vol_quote_24h, 2500000.75);
  EXPECT_DOUBLE_EQ(btc.price_ch_24h, -2.1);
  EXPECT_EQ(btc.trades_24h, 4321);
  EXPECT_DOUBLE_EQ(btc.last, 101.5);
  EXPECT_DOUBLE_EQ(res.at("ETHUSDT").vol_quote_24h, 3000.0 * 1000);
  EXPECT_DOUBLE_EQ(res.at("ETHUSDT").last, 3000.0);
  EXPECT_DOUBLE_EQ(res.at("ETHUSDT").vol_rank, 1.0);
  EXPECT_EQ(btc.vol_rank, 0.0);
}

TEST_F(MarketScannerExchangeTest, ErrorOnTheAllSymbolsRequestFallsBackToPerSymbolRequests) {
  fake_.script("/fapi/v1/ticker/24hr", ScriptedReply::error(-1003, "Too many requests.", 429));
  auto res = fetch({"BTCUSDT", "ETHUSDT", "NOPEUSDT"});
  const auto reqs = fake_.requests_to("/fapi/v1/ticker/24hr");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].has_param("symbol"));
  EXPECT_EQ(res.symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_DOUBLE_EQ(res.at("BTCUSDT").vol_quote_24h, 2500000.75);
}
