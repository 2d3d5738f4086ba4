// The AI coin search against the fake exchange, the fake Bot API and the fake AI service (through
// the real AI service client and guard): the candidates block, the requests it costs, the cache
// ages, one search per chat, the prompt, the cleaning of the AI's shortlist, the local scoring and
// the display with its records and button.
#include "telegram_bot/ai/ai_coin_search.hpp"

#include "accounting/symbol_performance.hpp"
#include "config/config.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/futures_client.hpp"
#include "telegram_bot/ai/ai_dialog_fixture.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"

#include "fakes/loop_runner.hpp"

#include <boost/asio/co_spawn.hpp>

namespace qb {
namespace {

using namespace qb::testing;
using fakes::FakeAIReply;
using fakes::FakeAIService;
// The same path is used to script the AI's replies and to read back what it was asked.
constexpr const char* SEARCH_CHAT = FakeAIService::CHAT_PATH;

// `extra` is appended after the ai_assistant section, so it must start at column zero and form a
// top-level section of its own, ending with a newline.
std::string search_yaml(const std::string& lang, const std::string& extra = "") {
  return "ui:\n  language: " + lang +
         "\n"
         "ai_assistant:\n"
         "  enabled: true\n"
         "  dialog:\n"
         "    enabled: true\n" +
         extra;
}

// A coin as the fake exchange shows it. With `listed` false it still has a price and a ticker but
// is missing from exchangeInfo.
struct Coin {
  std::string symbol;
  double quote_volume = 0;
  double change_pct = 0;
  double price = 10;
  bool listed = true;  // a TRADING USDT perpetual of exchangeInfo
};

// Keeps empty lines. Text that ends with a newline gives one more, empty, element: "a\n" becomes
// "a" and "". Callers that count lines have to allow for this.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find('\n', from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// Drives the whole search through a button press. A test sets up the market, the selected coins
// and the AI's answer, presses the button, then reads the sent messages, the AI's request and the
// stored records.
class CoinSearchTest : public AIDialogTest {
 protected:
  explicit CoinSearchTest(const std::string& yaml = search_yaml("ru")) : AIDialogTest(yaml) {
    install_ai_dialog_handlers();
  }
  // This body runs before the base class is torn down, so the connection is closed while the rest
  // of the fixture still stands. A test that never called market() has no client.
  ~CoinSearchTest() override {
    if (client) client->close_connection();
  }

  // The exchange lists `coins` (and BTCUSDT, whose hourly klines exist) with their 24 h figures.
  void market(const std::vector<Coin>& coins, bool with_btc = true) {
    // The exchange is started on the first call, so a test needs no separate step for it.
    if (!exchange) exchange_up();
    Json rows = Json::array();
    std::vector<Coin> all = coins;
    // The volume of 900 million is above that of the other coins used in these tests, which puts
    // BTCUSDT at the top of the volume ranking.
    if (with_btc) all.push_back({"BTCUSDT", 900e6, 1.0, 60000});
    for (const auto& c : all) {
      // The base asset is the symbol without its last four characters, so the names given here
      // must end in USDT.
      if (c.listed)
        rows.push_back({{"symbol", c.symbol},
                        {"pair", c.symbol},
                        {"contractType", "PERPETUAL"},
                        {"status", "TRADING"},
                        {"baseAsset", c.symbol.substr(0, c.symbol.size() - 4)},
                        {"quoteAsset", "USDT"},
                        {"onboardDate", 1569398400000LL}});
      // Set for unlisted coins too. That way a coin can have market figures and still be absent
      // from exchangeInfo.
      exchange->set_price(c.symbol, c.price);
      ticker(c);
    }
    exchange->set_exchange_info(Json{{"timezone", "UTC"}, {"symbols", rows}});
    // Rounds the clock down to the full hour and goes back 168 hours, so the 168 hourly candles
    // cover seven days and end where the current hour begins.
    const int64_t start = (clock.now_ms() / 3'600'000 - 168) * 3'600'000;
    // BTCUSDT alone gets candles here. A test that wants a correlation or a 7-day change for
    // another coin has to add that coin's candles itself.
    if (with_btc) exchange->set_generated_klines("BTCUSDT", "1h", start, 168, 60000);
    // Built once and put in the store, where the search finds it. The futures and spot addresses
    // both point at the one fake server.
    if (!client) {
      FuturesClientOptions o;
      o.futures_base_url = exchange->http_base();
      o.spot_base_url = exchange->http_base();
      client = std::make_shared<FuturesClient>(io.get_executor(), o);
      store->set(store_keys::EXCHANGE, client);
    }
  }
  // The figures are sent as text, as the exchange does. The open price equals the last price, so a
  // change shown by the search must come from priceChangePercent. Calling this again replaces a
  // coin's figures in mid-test.
  void ticker(const Coin& c) {
    exchange->set_ticker_24h(c.symbol, Json{{"symbol", c.symbol},
                                            {"lastPrice", std::to_string(c.price)},
                                            {"openPrice", std::to_string(c.price)},
                                            {"priceChangePercent", std::to_string(c.change_pct)},
                                            {"quoteVolume", std::to_string(c.quote_volume)},
                                            {"volume", "1000"},
                                            {"count", 5000}});
  }
  // ASSERT_TRUE inside a helper leaves the helper alone. If saving fails, the test is marked as
  // failed but runs on.
  void select(std::vector<std::string> symbols) { ASSERT_TRUE(save_selected_symbols(symbols)); }
  // Scripts one reply, so a test that searches several times calls this before each search.
  void answer(const std::string& text) { ai_fake.script(SEARCH_CHAT, FakeAIReply::json(ai_reply(text))); }

  // Presses the menu button and handles the update to its end, so the results can be checked right
  // after it returns.
  void search() { feed(tg_press("ai_universe_search")); }
  // The message texts in the order they were sent. Earlier messages stay in the list until
  // clear_calls() is used.
  std::vector<std::string> sent() {
    std::vector<std::string> v;
    for (const auto& c : fake.calls("sendMessage")) v.push_back(c.param("text"));
    return v;
  }
  // Joins the messages with a separator, for checks that a text appears in some message or in
  // none.
  std::string all_sent() {
    std::string s;
    for (const auto& t : sent()) s += t + "\n----\n";
    return s;
  }
  // The candidates block as the AI was asked.
  std::vector<std::string> asked_block() {
    // Takes the newest request, so after several searches it shows what the last one asked. It
    // returns an empty list if the AI was not asked or the block is missing.
    const auto reqs = ai_fake.requests(SEARCH_CHAT);
    if (reqs.empty()) return {};
    std::string content;
    // All messages are joined first, so the result does not depend on which of them carries the
    // block.
    for (const auto& m : reqs.back().body["payload"]["messages"]) content += m.value("content", "") + "\n";
    const auto at = content.find("# DEBUG: ");
    if (at == std::string::npos) return {};
    std::vector<std::string> out;
    // The block starts at its debug header and ends at the first empty line. This relies on the
    // prompt putting an empty line straight after the block.
    for (const auto& line : split_lines(content.substr(at))) {
      if (line.empty()) break;
      out.push_back(line);
    }
    return out;
  }
  // Adds up the request cost: a ticker for all symbols counts 40, for one symbol 1, candles 2 and
  // the rest 1. A search with one full ticker, one exchangeInfo and five candle calls costs 40 + 1
  // + 10 = 51.
  int weight_used() {
    int w = 0;
    for (const auto& r : exchange->requests()) {
      if (r.path == "/fapi/v1/ticker/24hr") w += r.has_param("symbol") ? 1 : 40;
      else if (r.path == "/fapi/v1/klines") w += 2;
      else w += 1;
    }
    return w;
  }
  // Null when no search has stored a result for this user.
  Json reco() { return user_data().value("ai_bt_last_reco", Json()); }

  std::shared_ptr<FuturesClient> client;
};

// ---- candidates ----------------------------------------------------------------------------------

TEST_F(CoinSearchTest, PortfolioAndScanLinesFromOneTickerReadAndBoundedRequests) {
  // The comments beside the coins give the scan's verdicts. SOLUSDT with -6.0 shows that a fall
  // counts as much as a rise, while 4.9 is just too little.
  market({{"ETHUSDT", 400e6, 2.0, 3000},
          {"SOLUSDT", 25e6, -6.0, 150},   // qualifies
          {"XRPUSDT", 25e6, 4.9},         // change too small
          {"DOGEUSDT", 19e6, 9.0},        // volume too small
          {"ADAUSDT", 60e6, 12.0}});      // qualifies, larger score
  // Selected in reverse alphabetical order, while the block is expected to list BTCUSDT before
  // ETHUSDT.
  select({"ETHUSDT", "BTCUSDT"});
  // Covers two shapes of override. "symbols" gives ETHUSDT a group and a multiplier, shown as
  // group=main, rm=0.70, and "per_symbol" gives LINKUSDT a high risk, shown as group=other,
  // rm=1.50.
  CONFIG()["ai_bt_overrides"] = Json{{"symbols", {{"ETHUSDT", {{"group", "main"}, {"risk_multiplier", 0.7}}}}},
                                     {"per_symbol", {{"LINKUSDT", {{"risk", "high"}}}}}};
  // Live figures and a cooldown from the symbol performance manager.
  Json perf_cfg = {{"symbol_performance", {{"enabled", true}, {"state_file", (root / "perf.json").string()}}},
                   {"signal_cooldown", {{"enabled", true}, {"bars", 10}}}};
  auto perf = std::make_shared<SymbolPerformanceManager>(perf_cfg, nullptr, clock);
  // One win of 5.0 and one loss of 2.0 should appear in the block as pnl=+3.0, wr=0.50, tr=2.
  perf->register_trade("BTCUSDT", "1m", 5.0, "tp", clock.now_seconds() - 3600);
  perf->register_trade("BTCUSDT", "1m", -2.0, "sl", clock.now_seconds() - 1800);
  // Writes the state directly instead of playing twenty losing trades. The key has to be built
  // with _make_key and the manager's own scope, or the search would not find the entry.
  SymbolState& banned = perf->_symbols[perf->_make_key("ETHUSDT", "1m", perf->scope)];
  banned.status = "banned";
  banned.total_trades = 20;
  banned.recent_coeff = 0.1;
  // Stored before the search starts, since the search takes the live figures from there.
  store->set(store_keys::SYMBOL_PERF_MANAGER, perf);
  answer("Итог: всё в main.\n{\"main\":[\"BTCUSDT\"],\"caution\":[],\"exclude\":[]}");

  search();
  const auto block = asked_block();
  // The header and five coins. ASSERT stops here if lines are missing, because the checks below
  // index into the block.
  ASSERT_EQ(block.size(), 6u) << all_sent();
  // LINKUSDT (overrides only) is in the portfolio but no exchange figures exist for it.
  EXPECT_EQ(block[0],
            "# DEBUG: port=3 scan=2 total=5 | bt_runs_used=0 | bt_syms=0 | mkt_syms=4 mkt_nonzero=4");
  EXPECT_EQ(block[1].rfind("- BTCUSDT (src=PORT): live[pnl=+3.0, wr=0.50, tr=2, zone=", 0), 0u) << block[1];
  // The largest volume gives rank 1.00. The correlation with BTC is left as n/a for BTCUSDT
  // itself.
  EXPECT_NE(block[1].find("| bt90d[n/a] | mkt[vol24=900000000, ch24=+1.0%, ch7=+0.0%, volRank=1.00, corrBTC7d=n/a]"),
            std::string::npos)
      << block[1];
  EXPECT_EQ(block[2].rfind("- ETHUSDT (src=PORT): live[", 0), 0u) << block[2];
  EXPECT_NE(block[2].find("| bt90d[n/a] | mkt[vol24=400000000, ch24=+2.0%"), std::string::npos) << block[2];
  // The banned state written above shows up here as COOLDOWN.
  EXPECT_NE(block[2].find("corrBTC7d=n/a] | ov[group=main, rm=0.70] | allow=COOLDOWN"), std::string::npos) << block[2];
  EXPECT_EQ(block[3], "- LINKUSDT (src=PORT): live[pnl=+0.0, wr=0.00, tr=0, zone=?] | bt90d[n/a] | mkt[n/a] | "
                      "ov[group=other, rm=1.50] | allow=OK");
  // The coins found by the scan follow the portfolio coins, and ADAUSDT leads SOLUSDT by its
  // higher score.
  EXPECT_EQ(block[4].rfind("- ADAUSDT (src=SCAN): ", 0), 0u) << block[4];
  EXPECT_NE(block[4].find("mkt[vol24=60000000, ch24=+12.0%"), std::string::npos) << block[4];
  EXPECT_EQ(block[5].rfind("- SOLUSDT (src=SCAN): ", 0), 0u) << block[5];
  EXPECT_NE(block[5].find("ch24=-6.0%"), std::string::npos) << block[5];

  // One all-symbols ticker, one exchangeInfo, klines for BTC and the ranked candidates; no per-symbol ticker.
  EXPECT_EQ(exchange->count("/fapi/v1/ticker/24hr"), 1u);
  // A request with a symbol would mean one call per coin, whose cost grows with the list.
  for (const auto& r : exchange->requests_to("/fapi/v1/ticker/24hr")) EXPECT_FALSE(r.has_param("symbol"));
  EXPECT_EQ(exchange->count("/fapi/v1/exchangeInfo"), 1u);
  const auto klines = exchange->requests_to("/fapi/v1/klines");
  EXPECT_EQ(klines.size(), 5u);  // BTC, then ETH, ADA, SOL and LINK (no figures, but a place)
  for (const auto& r : klines) {
    EXPECT_EQ(r.param("interval"), "1h");
    EXPECT_EQ(r.param("limit"), "168");
  }
  // The calls checked above cost 40 + 1 + 5 * 2 = 51, so the limit leaves some room for other
  // small requests.
  EXPECT_LE(weight_used(), 100);
  // The progress reply counts what was collected.
  ASSERT_FALSE(sent().empty());
  // The progress message goes out first, so it stands at index 0, and its counts must agree with
  // the debug header: 3 + 2 = 5.
  EXPECT_EQ(sent()[0], "🔍 <b>AI-поиск монет</b>\n\nСобрал кандидатов: <b>5</b> (PORT=3, SCAN=2)\nEntry-TF: "
                       "<b>1m</b>\nБэктест-окно: <b>90</b> дн (до <b>20</b> последних запусков)\n\nЗапускаю AI-анализ…");
}

TEST_F(CoinSearchTest, EmptyPortfolioGivesThirtyScanCoinsWithEmptyFigures) {
  // Volumes rise from 30 to 64 million with the same change of 7.0 for each coin, so volume alone
  // decides which 30 of the 35 get in.
  std::vector<Coin> coins;
  for (int i = 0; i < 35; ++i) coins.push_back({"C" + std::to_string(100 + i) + "USDT", 30e6 + i * 1e6, 7.0});
  market(coins);
  // An empty selection is saved on purpose, so that the portfolio is empty and not merely unset.
  select({});
  answer("Нет JSON.");
  search();
  const auto block = asked_block();
  // One header line and the 30 coins that the scan lets through.
  ASSERT_EQ(block.size(), 31u) << all_sent();
  EXPECT_EQ(block[0].rfind("# DEBUG: port=0 scan=30 total=30 |", 0), 0u) << block[0];
  // Coins without a live record, a backtest or an override still get a full line, with zeroes, n/a
  // and a multiplier of 1.00, so the line format does not change.
  for (std::size_t i = 1; i < block.size(); ++i) {
    EXPECT_NE(block[i].find("(src=SCAN): live[pnl=+0.0, wr=0.00, tr=0, zone=?] | bt90d[n/a] | mkt["), std::string::npos)
        << block[i];
    EXPECT_NE(block[i].find("| ov[group=other, rm=1.00] | allow=OK"), std::string::npos) << block[i];
  }
  // Largest volume first; the BTC symbol is not a candidate, 20 correlation places, 21 kline calls.
  EXPECT_EQ(block[1].rfind("- C134USDT", 0), 0u);
  EXPECT_EQ(exchange->count("/fapi/v1/klines"), 21u);
  // One full ticker, one exchangeInfo and 21 candle calls come to 40 + 1 + 42 = 83.
  EXPECT_LE(weight_used(), 100);
}

TEST_F(CoinSearchTest, AtMostSixKlineCallsInFlight) {
  std::vector<Coin> coins;
  for (int i = 0; i < 30; ++i) coins.push_back({"C" + std::to_string(100 + i) + "USDT", 30e6 + i * 1e6, 7.0});
  market(coins);
  // The delay keeps calls open long enough to overlap, otherwise the peak could stay below the
  // limit. The 21 scripted replies cover BTCUSDT and the twenty ranked coins.
  exchange->script("/fapi/v1/klines", fakes::ScriptedReply::delayed(std::chrono::milliseconds(20)), 21);
  select({});
  // The collector is called directly here, without a button press, so the handler context has to
  // be built by hand. No AI request is made.
  telegram::Context ctx{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
  AIUniverseProbe probe;
  const AIUniverseData d = qb::testing::run(io, _ai_universe_collect(ctx, "555", 90, 20, 60, &probe));
  EXPECT_EQ(d.candidates.size(), 30u);
  EXPECT_EQ(probe.kline_calls, 21);
  EXPECT_EQ(probe.ticker_calls, 1);
  EXPECT_EQ(probe.exchange_info_calls, 1);
  // Checked for equality, not as an upper bound: a lower peak would mean the calls are not made
  // side by side as far as the limit allows.
  EXPECT_EQ(probe.klines_in_flight_max, 6);
  EXPECT_EQ(exchange->count("/fapi/v1/klines"), 21u);
}

TEST_F(CoinSearchTest, CorrelationFillsOnlyWithTwentyClosesAndBtcTakesAPlace) {
  // Three correlation places for four coins, so one coin has to go without. The file must be
  // written and loaded before the search reads the setting.
  write_config(search_yaml("ru", "ai_universe_scan:\n  corr_limit: 3\n"));
  load_config();
  market({{"ETHUSDT", 400e6, 2.0, 3000}, {"SOLUSDT", 300e6, 1.0, 150}, {"XRPUSDT", 200e6, 1.0}});
  // The changes of 1.0 and 2.0 are too small for the scan, so all four coins enter through the
  // portfolio.
  select({"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"});
  const int64_t start = (clock.now_ms() / 3'600'000 - 168) * 3'600'000;
  exchange->set_generated_klines("ETHUSDT", "1h", start, 168, 3000);
  // 19 closes are one short of the twenty that are needed, which tests the boundary from below.
  exchange->set_generated_klines("SOLUSDT", "1h", start, 19, 150);  // too few closes
  answer("Нет JSON.");
  search();
  const auto block = asked_block();
  ASSERT_EQ(block.size(), 5u) << all_sent();
  EXPECT_NE(block[2].find("ETHUSDT (src=PORT)"), std::string::npos);
  // The coin with a full week of candles must have real values, so the check is that the
  // placeholders are absent.
  EXPECT_EQ(block[2].find("corrBTC7d=n/a"), std::string::npos) << block[2];
  EXPECT_EQ(block[2].find("ch7=+0.0%"), std::string::npos) << block[2];
  EXPECT_NE(block[3].find("SOLUSDT (src=PORT)"), std::string::npos);
  // With too few closes both figures keep their placeholders, although a candle request was made
  // for the coin.
  EXPECT_NE(block[3].find("ch7=+0.0%, volRank="), std::string::npos) << block[3];
  EXPECT_NE(block[3].find("corrBTC7d=n/a"), std::string::npos) << block[3];
  // Places: BTC, ETH, SOL; XRP gets no kline call.
  EXPECT_EQ(exchange->count("/fapi/v1/klines"), 3u);
  for (const auto& r : exchange->requests_to("/fapi/v1/klines")) EXPECT_NE(r.param("symbol"), "XRPUSDT");
}

// ---- cache ages ------------------------------------------------------------------------------------

TEST_F(CoinSearchTest, PortfolioStatisticsAndSnapshotAreUsedOnlyUpTo120Seconds) {
  // Without the correlation and without BTCUSDT no candles are needed, so the ticker figures alone
  // are under test.
  write_config(search_yaml("ru", "ai_universe_scan:\n  compute_corr_btc_7d: false\n"));
  load_config();
  market({{"ETHUSDT", 400e6, 2.0, 3000}}, false);
  select({"ETHUSDT"});
  // Cuts the number between "vol24=" (six characters) and the next comma out of the ETHUSDT line
  // of the last block. It returns "none" if the coin is not in the block.
  auto eth_volume = [&]() {
    const auto block = asked_block();
    for (const auto& l : block)
      if (l.find("ETHUSDT") != std::string::npos) {
        const auto at = l.find("vol24=");
        return l.substr(at + 6, l.find(',', at) - at - 6);
      }
    return std::string("none");
  };
  answer("x");
  search();
  EXPECT_EQ(eth_volume(), "400000000");

  // A minute later the cache stands; after more than 120 s the exchange's new figure shows.
  ticker({"ETHUSDT", 500e6, 2.0, 3000});
  clock.advance(std::chrono::seconds(60));
  answer("x");
  search();
  EXPECT_EQ(eth_volume(), "400000000");
  // 60 + 61 = 121 seconds since the first search, just past the limit of 120.
  clock.advance(std::chrono::seconds(61));
  answer("x");
  search();
  EXPECT_EQ(eth_volume(), "500000000");

  // A raw snapshot in the store is used while its stamp is fresh, not once it is older.
  for (const int age : {10, 200}) {
    // Ten seconds is within the limit and 200 is beyond it. The three resets below remove the
    // computed statistics, which would otherwise be used before the raw snapshot is looked at.
    SCOPED_TRACE(age);
    store->set_null(store_keys::UNIVERSE_MARKET_STATS_PORT);
    store->set_null(store_keys::UNIVERSE_MARKET_STATS_LAST);
    store->set_null(AI_UNIVERSE_STATS_TS_KEY);
    store->set<Json>(store_keys::UNIVERSE_MARKET_SNAPSHOT,
                     Json{{"ETHUSDT", {{"symbol", "ETHUSDT"}, {"quoteVolume", "777"}, {"priceChangePercent", "1"}}}});
    // The stamp is stored apart from the snapshot and is what decides its age.
    store->set<Json>(store_keys::UNIVERSE_MARKET_SNAPSHOT_TS, Json(clock.now_seconds() - age));
    answer("x");
    search();
    // The volume 777 exists in the snapshot alone and 500 million on the exchange alone, so the
    // figure names its source.
    EXPECT_EQ(eth_volume(), age == 10 ? "777" : "500000000");
  }
}

// ---- one search per chat ---------------------------------------------------------------------------

TEST_F(CoinSearchTest, SecondSearchOfTheChatWhileOneRunsGetsTheBusyText) {
  market({{"ETHUSDT", 400e6, 2.0, 3000}});
  select({"ETHUSDT"});
  // The slow reply holds the first search open while the second press is handled.
  ai_fake.script(SEARCH_CHAT, FakeAIReply::slow(std::chrono::milliseconds(400), ai_reply("Нет JSON.")));
  bool first_done = false;
  // Started in the background, because search() would wait for the end. The callback writes to a
  // local variable by reference, so the test has to wait for first_done before it leaves.
  boost::asio::co_spawn(io, app->process_update(telegram::Update(tg_press("ai_universe_search"))),
                        [&](std::exception_ptr) { first_done = true; });
  // Waits until the AI has been asked, so that the second press certainly meets a running search.
  ASSERT_TRUE(run_until([&] { return !ai_fake.requests(SEARCH_CHAT).empty(); }));
  // The user's AI busy mark is free: other analyses still run alongside.
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));

  search();
  EXPECT_EQ(last_text("sendMessage"), AI_BUSY_TEXT);
  // The refused press must not cost another AI request.
  EXPECT_EQ(ai_fake.requests(SEARCH_CHAT).size(), 1u);
  // Lets the first search finish normally. The refused press must not have cancelled it.
  ASSERT_TRUE(run_until([&] { return first_done; }));
  EXPECT_EQ(last_buttons("sendMessage").size(), 1u);

  // Once it ended, the chat may search again.
  answer("Нет JSON.");
  // Shows that the mark for a running search is released at its end. If it stayed set, this press
  // would get the busy text again.
  search();
  EXPECT_EQ(ai_fake.requests(SEARCH_CHAT).size(), 2u);
  EXPECT_EQ(button_data("sendMessage"), std::vector<std::string>{"ai_bt_apply"});
}

// ---- backtest aggregate ------------------------------------------------------------------------------

TEST(CoinSearchBacktest, RunsOfTheWindowOrTheNewestWithTimeframeAndFieldVariants) {
  // A fixed time in seconds, handed to the function, so the 90-day window does not depend on the
  // real clock.
  const double now = 1'741'791'600;
  // XRPUSDT has a result in the runs but is not in this set, so it must not appear in the
  // aggregate.
  const std::set<std::string> cands = {"BTCUSDT", "ETHUSDT"};
  auto run = [](Json fields) {
    Json r = Json::object();
    for (auto& [k, v] : fields.items()) r[k] = v;
    return r;
  };
  // Two recent runs (one on 5m), a run with a per-symbol map only, results in several spellings.
  Json runs = Json::array({
      run({{"run_id", "r1"},
           {"run_started_at", "2025-03-10T00:00:00Z"},
           {"params", {{"active_tf", "1m"}}},
           {"results",
            {{{"symbol", "btcusdt"}, {"total_pnl_usd", 10.0}, {"total_trades", 10}, {"win_rate_pct", 55.0}, {"pf", 1.5}},
             {{"sym", "ETHUSDT"}, {"pnl", "-2,5"}, {"trades", 4}, {"wins", 1}, {"profit_factor", 0.5}},
             {{"symbol", "XRPUSDT"}, {"pnl", 99.0}},
             {{"symbol", "BTCUSDT"}, {"error", "boom"}, {"pnl", 50.0}}}}}),
      run({{"id", "r2"}, {"timestamp", (now - 3600) * 1000}, {"entry_tf", "5m"},
           {"results", {{{"symbol", "BTCUSDT"}, {"pnl", 1000.0}}}}}),
      run({{"run_id", "r3"},
           {"created_at", now - 7200},
           {"per_symbol", {{"BTCUSDT", {{"pnl_usd", 5.0}, {"n_trades", 10}, {"wr", 0.45}, {"pf", 1.1}}}}}}),
      run({{"run_id", "old"}, {"finished_at", "2020-01-01 00:00:00"}, {"results", {{{"symbol", "ETHUSDT"}, {"pnl", 7.0}}}}}),
  });
  // Asked for timeframe 1m. r2 is marked 5m and is left out of the figures, while r3 names no
  // timeframe and is accepted.
  const auto bt = _ai_universe_backtest_aggregate(Json{{"555", runs}}, "555", cands, "1m", 90, 20, now);
  EXPECT_FALSE(bt.fallback);
  // Counts the runs inside the window before the timeframe check, so r2 is still among the three
  // while run_ids lists two.
  EXPECT_EQ(bt.runs_selected, 3);
  EXPECT_EQ(bt.run_ids, (std::vector<std::string>{"r3", "r1"}));  // newest first; the 5m run left out
  const Json& btc = bt.aggregate["BTCUSDT"];
  // 10.0 from r1 and 5.0 from r3. The BTCUSDT result that carries an error is skipped, or 50.0
  // more would be counted.
  EXPECT_DOUBLE_EQ(btc["pnl"].get<double>(), 15.0);
  EXPECT_DOUBLE_EQ(btc["trades"].get<double>(), 20.0);
  // 55.0 in win_rate_pct and 0.45 in wr are brought to the same scale. Both runs have ten trades,
  // so a plain mean gives the same 0.5 here, and likewise 1.3 for the profit factor below.
  EXPECT_DOUBLE_EQ(btc["win_rate"].get<double>(), (0.55 * 10 + 0.45 * 10) / 20);
  EXPECT_DOUBLE_EQ(btc["pf"].get<double>(), 1.3);
  const Json& eth = bt.aggregate["ETHUSDT"];
  // The text "-2,5" is read with a comma as the decimal sign.
  EXPECT_DOUBLE_EQ(eth["pnl"].get<double>(), -2.5);
  // No win rate is given for ETHUSDT, so it is derived from the counts: 1 win of 4 trades is 0.25.
  EXPECT_DOUBLE_EQ(eth["win_rate"].get<double>(), 0.25);
  EXPECT_FALSE(bt.aggregate.contains("XRPUSDT"));

  // Only old runs: the newest of all, marked as a fallback; the same from "runs" and from a bare list.
  Json old = Json::array();
  // All 25 runs lie 200 days back, outside the window, and each is a second older than the one
  // before, so o0 is the newest.
  for (int i = 0; i < 25; ++i)
    old.push_back(run({{"run_id", "o" + std::to_string(i)}, {"dt", now - 200 * 86400.0 - i}}));
  // Three layouts must give the same answer: a "runs" key, a bare list, and a map that holds
  // another chat's id but not the one asked for.
  for (const Json& history : {Json{{"runs", old}}, old, Json{{"777", old}}}) {
    const auto fb = _ai_universe_backtest_aggregate(history, "555", cands, "1m", 90, 20, now);
    EXPECT_TRUE(fb.fallback);
    // The run limit of 20 also holds for the fallback, which finds 25.
    EXPECT_EQ(fb.runs_selected, 20);
    ASSERT_FALSE(fb.run_ids.empty());
    EXPECT_EQ(fb.run_ids.front(), "o0");
  }
  EXPECT_EQ(_ai_universe_backtest_aggregate(Json(), "555", cands, "1m", 90, 20, now).runs_selected, 0);
  // A run limit of 0 does not switch the history off: five runs are still selected.
  EXPECT_EQ(_ai_universe_backtest_aggregate(Json{{"runs", old}}, "555", cands, "1m", 90, 0, now).runs_selected, 5);
}

// The search reads the history file where the backtest run writes it, whatever the working folder.
TEST_F(CoinSearchTest, HistoryFileFeedsTheBacktestFiguresAndTheFallbackMark) {
  // BTCUSDT is left out, so the block is the header and one coin.
  market({{"ETHUSDT", 400e6, 2.0, 3000}}, false);
  select({"ETHUSDT"});
  Json runs = Json::array();
  for (int i = 0; i < 3; ++i)
    runs.push_back({{"run_id", "r" + std::to_string(i)},
                    {"run_started_at", "2020-01-0" + std::to_string(i + 1) + "T00:00:00"},
                    {"results", {{{"symbol", "ETHUSDT"}, {"total_pnl", 12.5}, {"total_trades", 41}, {"wr", 0.56},
                                  {"profit_factor", 1.34}}}}});
  // Written through the same path function the backtest run uses, so the test fails if the search
  // looks somewhere else.
  atomic_write_file(backtest_history_path(), Json{{"555", runs}}.dump());
  // Guards the test itself: if the path happened to be bot_logs in the working folder, a search
  // with a relative path would pass as well.
  ASSERT_NE(backtest_history_path().parent_path(), std::filesystem::current_path() / "bot_logs");
  answer("Нет JSON.");
  search();
  const auto block = asked_block();
  ASSERT_EQ(block.size(), 2u) << all_sent();
  // The runs date from 2020, far outside the window, so they are used under the fallback mark.
  EXPECT_NE(block[0].find("| bt_runs_used=3(fallback) | bt_syms=1 |"), std::string::npos) << block[0];
  // Three equal runs: 3 * 12.5 = 37.5 and 3 * 41 = 123 trades, while the averaged profit factor
  // and win rate stay as they are.
  EXPECT_NE(block[1].find("| bt90d[pnl=+37.5, pf=1.34, wr=0.56, tr=123] |"), std::string::npos) << block[1];
  // The ids are stored with the newest run first, and r2 started on the latest day.
  EXPECT_EQ(reco()["run_ids"], Json::array({"r2", "r1", "r0"}));
}

// ---- prompt ------------------------------------------------------------------------------------------

TEST(CoinSearchPrompt, FortyThreeLinesAroundTheBlockInBothLanguages) {
  const std::string block = "# DEBUG: port=0 scan=0 total=0 | bt_runs_used=0 | bt_syms=0 | mkt_syms=0 mkt_nonzero=0";
  struct Case {
    const char* lang;
    const char* first;
    const char* line33;
    const char* last;
  };
  // Samples the first line, the last line and one rule in the middle. Together with the line
  // count, they show if a line is added, lost or moved in either language.
  const Case cases[] = {
      {"en", "You are the trading AI assistant.",
       "- DO NOT use zeroes as placeholders in risk_profile. If you are not confident in the numbers, return "
       "\"risk_profile\":{}.",
       "In per_symbol include ONLY symbols that are actually present in the candidates."},
      {"ru", "Ты — AI-помощник трейдинга.",
       "- НЕ используй нули как заглушку в risk_profile. Если не уверен в числах — верни \"risk_profile\":{}.",
       "В per_symbol указывай ТОЛЬКО символы, которые реально присутствуют в кандидатах."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string p = _build_ai_universe_prompt(block, c.lang);
    ASSERT_EQ(p.back(), '\n');
    // The final newline is cut off first, since split_lines would otherwise return an empty 44th
    // element.
    const auto lines = split_lines(p.substr(0, p.size() - 1));
    ASSERT_EQ(lines.size(), 43u);
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines[32], c.line33);
    EXPECT_EQ(lines[35], block);
    // asked_block() above stops at this empty line, so it is part of the format and not mere
    // spacing.
    EXPECT_EQ(lines[36], "");
    EXPECT_EQ(lines[40],
              "{\"main\":[...],\"caution\":[...],\"exclude\":[...],\"risk_profile\":{...},\"per_symbol\":{\"XXXUSDT\":{"
              "\"risk\":\"low|medium|high\",\"filters\":\"soft|medium|hard\"}}}");
    EXPECT_EQ(lines[42], c.last);
    // The block itself is plain ASCII, so Russian letters can come from the prompt's own text
    // alone.
    EXPECT_EQ(has_cyrillic(p), std::string(c.lang) == "ru");
  }
  // A block of several lines stays line 36 onwards.
  const auto two = _build_ai_universe_prompt(block + "\n- BTCUSDT (src=PORT): x", "en");
  // 43 lines, one more for the second block line and one empty element, because the final newline
  // is not cut off here.
  EXPECT_EQ(split_lines(two).size(), 45u);
}

// ---- sanitising --------------------------------------------------------------------------------------

TEST(CoinSearchSanitize, GroupsExclusiveCandidatesOnlyRiskProfileAndPerSymbol) {
  const std::vector<std::string> cands = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
  // The first three expected values are checked in each case. The last two are checked unless they
  // are null, so an expected empty profile is written as Json::object().
  struct Case {
    const char* name;
    Json in;
    Json main, caution, exclude;
    Json risk_profile;  // null: not checked
    Json per_symbol;    // null: not checked
  };
  // Zero in three spellings: a number, a text and a text with a decimal comma. Each must count as
  // zero for the profile to be dropped.
  const Json zero_rp = {{"base_risk_pct", 0}, {"max_positions", "0"}, {"max_total_risk_pct", "0,0"}};
  // A coin named in several groups ends up in one: exclude wins over main, and main wins over
  // caution. Names are trimmed and put in upper case before they are compared, and repeated or
  // empty names are dropped.
  const Case cases[] = {
      {"main and exclude: exclude only", {{"main", {"btcusdt", "ETHUSDT"}}, {"exclude", {" BTCUSDT "}}},
       {"ETHUSDT"}, Json::array(), {"BTCUSDT"}, nullptr, nullptr},
      {"main and caution: main only", {{"main", {"SOLUSDT"}}, {"caution", {"SOLUSDT", "ETHUSDT", "ETHUSDT", ""}}},
       {"SOLUSDT"}, {"ETHUSDT"}, Json::array(), nullptr, nullptr},
      {"not a candidate: dropped from groups and per_symbol",
       {{"main", {"DOGEUSDT", "BTCUSDT"}}, {"per_symbol", {{"dogeusdt", {{"risk", "low"}}}, {"btcusdt", {{"risk", "low"}}},
                                                           {"ETHUSDT", "soft"}}}},
       {"BTCUSDT"}, Json::array(), Json::array(), nullptr, {{"BTCUSDT", {{"risk", "low"}}}}},
      {"all-zero risk profile (texts with a comma) becomes empty", {{"main", {"BTCUSDT"}}, {"risk_profile", zero_rp}},
       {"BTCUSDT"}, Json::array(), Json::array(), Json::object(), nullptr},
      {"max_positions 0 with base 0.5 stays", {{"main", {"BTCUSDT"}}, {"risk_profile", {{"max_positions", 0}, {"base_risk_pct", 0.5}}}},
       {"BTCUSDT"}, Json::array(), Json::array(), {{"max_positions", 0}, {"base_risk_pct", 0.5}}, nullptr},
      {"a null leaves it", {{"main", {"BTCUSDT"}}, {"risk_profile", {{"base_risk_pct", 0}, {"max_positions", nullptr}}}},
       {"BTCUSDT"}, Json::array(), Json::array(), {{"base_risk_pct", 0}, {"max_positions", nullptr}}, nullptr},
      {"profile and per_symbol of the wrong type", {{"main", "BTCUSDT"}, {"risk_profile", "low"}, {"per_symbol", {1, 2}}},
       Json::array(), Json::array(), Json::array(), Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = _sanitize_ai_json(c.in, cands);
    // ASSERT and not EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["main"], c.main);
    EXPECT_EQ((*out)["caution"], c.caution);
    EXPECT_EQ((*out)["exclude"], c.exclude);
    if (!c.risk_profile.is_null()) {
      EXPECT_EQ((*out)["risk_profile"], c.risk_profile);
    }
    if (!c.per_symbol.is_null()) {
      EXPECT_EQ((*out)["per_symbol"], c.per_symbol);
    }
  }
  // The answer must be an object at the top level. A bare list of coins gives no result at all,
  // not three empty groups.
  EXPECT_FALSE(_sanitize_ai_json(Json::array({"BTCUSDT"}), cands).has_value());
  // Keys it does not know stay as given.
  EXPECT_EQ((*_sanitize_ai_json(Json{{"main", {"BTCUSDT"}}, {"note", "<b>"}}, cands))["note"], "<b>");
}

// ---- local scoring -----------------------------------------------------------------------------------

Json mkt(double vol, double rank, double ch24, double ch7 = 0) {
  // The market figures the scoring reads for one coin. The 7-day change is 0 unless a test cares
  // about it.
  return {{"vol_quote_24h", vol}, {"vol_rank", rank}, {"price_ch_24h", ch24}, {"price_ch_7d", ch7}};
}

TEST(CoinSearchLocal, ScoringAndPlacingEdgeCases) {
  // A portfolio coin with a good live record; SCAN coins without history, overheated and moving.
  AIUniverseLocalInputs in;
  // Each coin stands for one path through the scoring: a proven one, one in cooldown, a middling
  // one, an overheated newcomer and a moderate newcomer.
  in.portfolio_syms = {"AAAUSDT", "CDUSDT", "MIDUSDT"};
  in.scan_syms = {"HOTUSDT", "NEWUSDT"};
  in.allowed_syms = {"AAAUSDT", "CDUSDT", "MIDUSDT", "HOTUSDT", "NEWUSDT"};
  in.live_by_symbol = {{"AAAUSDT", {{"total_trades", 10}, {"total_pnl", 40}, {"win_rate", 0.6}, {"zone", "a"}}}};
  // CDUSDT gets the same market figures as AAAUSDT, which went to main, yet its cooldown must put
  // it in exclude.
  in.market_stats = {{"AAAUSDT", mkt(30e6, 0.5, 4)},
                     {"CDUSDT", mkt(30e6, 0.5, 4)},
                     {"MIDUSDT", mkt(10e6, 0.3, 1)},
                     {"HOTUSDT", mkt(50e6, 1.0, 25)},
                     {"NEWUSDT", mkt(50e6, 1.0, 6)}};
  in.cooldown_by_symbol = {{"CDUSDT", {{"allowed", false}, {"reason", "cooldown"}}}};
  const Json sl = _build_ai_universe_local_fallback_json(in);
  EXPECT_EQ(sl["main"], Json::array({"AAAUSDT"}));                 // score 6.7
  EXPECT_EQ(sl["caution"], Json::array({"MIDUSDT", "NEWUSDT"}));    // scored 0.4 first, unscored after
  EXPECT_EQ(sl["exclude"], Json::array({"CDUSDT", "HOTUSDT"}));     // cooldown; overheated without history
  // The per-coin advice follows the placement: soft filters for the coin in main, hard ones for
  // the two excluded coins and for the newcomer without history.
  EXPECT_EQ(sl["per_symbol"]["AAAUSDT"], (Json{{"risk", "medium"}, {"filters", "soft"}}));
  EXPECT_EQ(sl["per_symbol"]["HOTUSDT"], (Json{{"risk", "high"}, {"filters", "hard"}}));
  EXPECT_EQ(sl["per_symbol"]["NEWUSDT"], (Json{{"risk", "medium"}, {"filters", "hard"}}));
  EXPECT_EQ(sl["per_symbol"]["CDUSDT"], (Json{{"risk", "high"}, {"filters", "hard"}}));
  // The result text looks at this mark to tell the reader that the selection was made locally.
  EXPECT_EQ(sl["_source"], "local_fallback");
  // The local scoring proposes no account-wide risk figures, so the profile stays empty.
  EXPECT_EQ(sl["risk_profile"], Json::object());

  struct SizeCase {
    int main_coins, caution_coins;
    std::size_t main, caution;
    const char* caution_first;
  };
  // 25 coins for main: the best 20 stay, the other five lead caution. 11 for caution only: 8 move up.
  for (const SizeCase c : {SizeCase{25, 3, 20, 8, "M20USDT"}, SizeCase{0, 11, 8, 3, "K08USDT"}}) {
    AIUniverseLocalInputs s;
    for (int i = 0; i < c.main_coins; ++i) {
      const std::string sym = fmt::format("M{:02d}USDT", i);
      s.portfolio_syms.push_back(sym);
      s.allowed_syms.push_back(sym);
      // Falling volume, so the score orders them M00 first.
      s.bt_agg[sym] = {{"trades", 20}, {"pnl", 10}, {"pf", 1.2}, {"win_rate", 0.6}};
      // Volume falls from 100 to 76 million and the rank from 0.90 to 0.66, all else being equal,
      // so the expected order is known.
      s.market_stats[sym] = mkt(100e6 - i * 1e6, 0.9 - i * 0.01, 4);
    }
    for (int i = 0; i < c.caution_coins; ++i) {
      const std::string sym = fmt::format("K{:02d}USDT", i);
      s.portfolio_syms.push_back(sym);
      s.allowed_syms.push_back(sym);
      // Weak market figures and no backtest, which is enough for caution but not for main.
      s.market_stats[sym] = mkt(1e6, 0.3, 0.5);
    }
    const Json r = _build_ai_universe_local_fallback_json(s);
    EXPECT_EQ(r["main"].size(), c.main);
    ASSERT_EQ(r["caution"].size(), c.caution);
    EXPECT_EQ(r["caution"][0], c.caution_first);
    // Skipped for the second case, which has no M coins to look for.
    if (c.main_coins) {
      EXPECT_EQ(r["main"][0], "M00USDT");
      EXPECT_EQ(r["per_symbol"]["M00USDT"], (Json{{"risk", "low"}, {"filters", "soft"}}));
    }
  }

  // No candidates: three empty groups.
  const Json none = _build_ai_universe_local_fallback_json({});
  for (const char* g : {"main", "caution", "exclude"}) EXPECT_EQ(none[g], Json::array());
}

TEST(CoinSearchDisplay, SummaryAndCommentaryListTheGroupsInBothLanguages) {
  // What the local selection returns when there was nothing to choose from.
  const Json local = {{"main", Json::array()},     {"caution", Json::array()}, {"exclude", Json::array()},
                      {"_bt_first", Json::array()}, {"risk_profile", Json::object()}, {"per_symbol", Json::object()},
                      {"_source", "local_fallback"}};
  // The timeframe is given with angle brackets to show that it is escaped before it goes into the
  // HTML message.
  const std::string ru = _build_ai_universe_result_summary_html(local, "<1m>", 90, 20, {}, "ru");
  EXPECT_EQ(ru, "<b>На каких данных основан анализ:</b>\n• Entry-TF: <code>&lt;1m&gt;</code>\n"
                "• последние бэктесты за 90 дн. (до 20 запусков)\n• live-статистика исполнения по кандидатам\n"
                "• рыночные метрики 24ч/7д, overrides, cooldown и разделение PORT / SCAN\n\n"
                "<b>Structured selection:</b>\n"
                "• AI не вернул пригодный shortlist, поэтому применен локальный отбор по live / BT / market данным.\n\n"
                "<b>Final coin selection:</b>\n• Ядро (0): —\n• Осторожно (0): —\n• Исключить (0): —\n"
                "• Из SCAN сначала прогнать БТ: —");
  // Has no "_source" key, which is how an answer from the AI looks, so the note on the local
  // selection must not appear.
  const Json ai = {{"main", {"BTCUSDT"}}, {"caution", {"SOLUSDT", "NEWUSDT"}}, {"exclude", {"XRPUSDT"}}};
  const std::string en = _build_ai_universe_result_summary_html(ai, "1m", 30, 10, {"NEWUSDT"}, "en");
  EXPECT_FALSE(has_cyrillic(en)) << en;
  EXPECT_EQ(en.find("Structured selection"), std::string::npos);
  // NEWUSDT is listed twice on purpose: once in its group and once among the scan coins to
  // backtest first.
  EXPECT_NE(en.find("• Core (1): <code>BTCUSDT</code>\n• Caution (2): <code>SOLUSDT</code>, <code>NEWUSDT</code>\n"
                    "• Exclude (1): <code>XRPUSDT</code>\n• BT first from SCAN: <code>NEWUSDT</code>"),
            std::string::npos)
      << en;
  const std::string comment = _build_ai_universe_shortlist_commentary_html(ai, {"NEWUSDT"}, "en");
  EXPECT_FALSE(has_cyrillic(comment)) << comment;
  EXPECT_EQ(comment.rfind("<b>Aligned shortlist conclusion:</b>\n", 0), 0u);
  EXPECT_NE(comment.find("• BT first from new market candidates: <code>NEWUSDT</code>"), std::string::npos);
  // With nothing in main, the sentence about the core coins is left out instead of ending in an
  // empty list.
  const std::string empty = _build_ai_universe_shortlist_commentary_html(local, {}, "ru");
  EXPECT_EQ(empty.rfind("<b>Локальный вывод:</b>\n", 0), 0u);
  EXPECT_EQ(empty.find("Ядро сейчас"), std::string::npos);
}

// ---- answers end to end --------------------------------------------------------------------------------

TEST_F(CoinSearchTest, AIShortlistCleanedAgainstListedCandidatesThenStoredWithButton) {
  // OLDUSDT has a price and a ticker but is not listed on the exchange, so it must drop out
  // although the user selected it and the AI names it.
  market({{"ETHUSDT", 400e6, 2.0, 3000}, {"SOLUSDT", 25e6, -6.0, 150}, {"OLDUSDT", 30e6, 1.0, 1, false}});
  select({"ETHUSDT", "OLDUSDT", "BTCUSDT"});
  // The main list mixes one good name with a path, markup, two names joined by a newline, a coin
  // that is no candidate and the unlisted one. ETHUSDT also stands in caution, and the risk
  // profile is all zeroes.
  answer("Итог выбора: <b>всё</b> хорошо <script>alert(1)</script>\n"
         "{\"main\":[\"ETHUSDT\",\"../../MODELS/XUSDT\",\"<b>FOOUSDT\",\"BTCUSDT\\nETHUSDT\",\"DOGEUSDT\",\"OLDUSDT\"],"
         "\"caution\":[\"SOLUSDT\",\"ETHUSDT\"],\"exclude\":[\"btcusdt\"],"
         "\"risk_profile\":{\"base_risk_pct\":0,\"max_positions\":0,\"max_total_risk_pct\":0},"
         "\"per_symbol\":{\"../../MODELS/XUSDT\":{\"risk\":\"low\"},\"SOLUSDT\":{\"risk\":\"high\",\"filters\":\"hard\"}}}");
  search();
  const Json sl = reco()["symbols"];
  // Just ETHUSDT survives. Its second mention in caution is dropped, because main takes precedence
  // there.
  EXPECT_EQ(sl["main"], Json::array({"ETHUSDT"}));
  EXPECT_EQ(sl["caution"], Json::array({"SOLUSDT"}));
  EXPECT_EQ(sl["exclude"], Json::array({"BTCUSDT"}));
  EXPECT_EQ(sl["risk_profile"], Json::object());
  EXPECT_EQ(sl["per_symbol"], (Json{{"SOLUSDT", {{"risk", "high"}, {"filters", "hard"}}}}));
  // The missing key marks the selection as the AI's own and not the local one.
  EXPECT_FALSE(sl.contains("_source"));
  EXPECT_EQ(reco()["source"], "universe");
  EXPECT_EQ(reco()["days"], 90);
  // The same search also writes a second record, with the groups gathered under one key. Both
  // records must agree.
  const Json old = user_data()["bt_ai_recommendations"];
  EXPECT_EQ(old["groups"], (Json{{"main", {"ETHUSDT"}}, {"caution", {"SOLUSDT"}}, {"exclude", {"BTCUSDT"}}}));
  EXPECT_EQ(old["per_symbol"], sl["per_symbol"]);

  const std::string shown = all_sent();
  EXPECT_NE(shown.find("<b>Согласованный вывод по shortlist:</b>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("• Ядро (1): <code>ETHUSDT</code>"), std::string::npos) << shown;
  // Neither the dropped names nor the AI's free text and raw JSON may reach the chat. The reader
  // sees the bot's own commentary on the cleaned groups.
  for (const char* hidden : {"<script>", "FOOUSDT", "MODELS", "Итог выбора", "\"main\""})
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(last_text("sendMessage"), "Готово. Если устраивает результат — применяй подбор:");
  EXPECT_EQ(button_texts("sendMessage"), std::vector<std::string>{"⚙️ Применить AI-подбор монет"});
  EXPECT_EQ(button_data("sendMessage"), std::vector<std::string>{"ai_bt_apply"});
  // The question went as a heavy "universe" analysis under the chat's id.
  const Json p = ai_fake.requests(SEARCH_CHAT).back().body["payload"];
  // Checks the token limit that was sent for this kind of question.
  EXPECT_EQ(p["max_tokens"], 4000);
}

TEST_F(CoinSearchTest, UnusableAnswersFallBackToTheLocalSelection) {
  market({{"ETHUSDT", 400e6, 2.0, 3000}});
  select({"ETHUSDT"});
  // The first answer has no JSON, the second has JSON without groups, and in the third the groups
  // are empty once the names that are no candidates are gone.
  const std::string cases[] = {
      "Просто текст без JSON.",
      "Только риск {\"risk_profile\":{\"base_risk_pct\":0.5},\"per_symbol\":{\"ETHUSDT\":{\"risk\":\"low\"}}}",
      "Не кандидаты {\"main\":[\"DOGEUSDT\",\"../x/ZUSDT\"],\"caution\":[],\"exclude\":[]}",
      FakeAIService::hostile_dialog_text(),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // Drops the messages of the previous round, so all_sent() covers this answer alone.
    fake.clear_calls();
    answer(text);
    search();
    // Each of these answers still ends in a stored selection, marked as local, and in the button
    // below.
    EXPECT_EQ(reco()["symbols"]["_source"], "local_fallback");
    EXPECT_EQ(reco()["symbols"]["main"], Json::array({"ETHUSDT"}));
    const std::string shown = all_sent();
    EXPECT_NE(shown.find("<b>Локальный вывод:</b>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("• AI не вернул пригодный shortlist"), std::string::npos);
    for (const char* hidden : {"<script", "<a ", "DOGEUSDT"}) EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(button_data("sendMessage"), std::vector<std::string>{"ai_bt_apply"});
  }
}

TEST_F(CoinSearchTest, NoCandidatesShowsDashesAndStillOffersTheButton) {
  // XRPUSDT is too small for the scan and nothing is selected, so neither source yields a
  // candidate.
  market({{"XRPUSDT", 1e6, 1.0}});
  select({});
  answer("Нечего выбирать.");
  search();
  const std::string shown = all_sent();
  // Each empty group is shown with a dash, so the layout of the message stays the same.
  for (const char* line : {"• Ядро (0): —", "• Осторожно (0): —", "• Исключить (0): —", "• Из SCAN сначала прогнать БТ: —"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  EXPECT_EQ(button_data("sendMessage"), std::vector<std::string>{"ai_bt_apply"});
}

TEST_F(CoinSearchTest, FailedOrRefusedAnswersKeepTheRecordsAndOfferNoButton) {
  market({{"ETHUSDT", 400e6, 2.0, 3000}});
  select({"ETHUSDT"});
  // An earlier result the user may still want to apply. A failed search must leave it as it is.
  user_data()["ai_bt_last_reco"] = Json{{"symbols", {{"main", {"BTCUSDT"}}}}, {"source", "earlier"}};
  struct Case {
    FakeAIReply reply;
    const char* shown;
  };
  const Case cases[] = {
      {FakeAIService::canned_dialog(fakes::CannedDialog::quota_with_text), "🔍 <b>AI-поиск монет</b>\n\n"},
      {FakeAIService::canned_dialog(fakes::CannedDialog::quota_without_text), "🔍 <b>AI-поиск монет</b>\n\n"},
      {FakeAIService::canned_dialog(fakes::CannedDialog::malformed_body), "🔍 <b>AI-поиск монет</b>\n\n"},
  };
  for (const auto& c : cases) {
    // Without this, messages from the round before could satisfy the checks on this one.
    fake.clear_calls();
    ai_fake.script(SEARCH_CHAT, c.reply);
    search();
    const std::string shown = all_sent();
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown.find("<script"), std::string::npos);
    // The source still reads "earlier", so the failed search wrote nothing over the record.
    EXPECT_EQ(reco()["source"], "earlier");
    // Looks at each message, since a button anywhere would offer to apply a selection that this
    // search did not make.
    for (const auto& call : fake.calls("sendMessage")) EXPECT_FALSE(call.has("reply_markup")) << call.param("text");
  }
}

// The language is part of the configuration text passed to the constructor, so English needs a
// fixture class of its own.
class CoinSearchEnTest : public CoinSearchTest {
 protected:
  CoinSearchEnTest() : CoinSearchTest(search_yaml("en")) {}
};

TEST_F(CoinSearchEnTest, EnglishTextsCarryNoCyrillic) {
  market({{"ETHUSDT", 400e6, 2.0, 3000}, {"SOLUSDT", 25e6, -6.0, 150}});
  select({"ETHUSDT"});
  answer("Text {\"main\":[\"ETHUSDT\"],\"caution\":[\"SOLUSDT\"],\"exclude\":[]}");
  search();
  const auto texts = sent();
  // At least the progress message, the result and the closing line with the button.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("🔍 <b>AI Coin Search</b>\n\nCollected candidates: <b>2</b> (PORT=1, SCAN=1)\nEntry TF: <b>1m</b>", 0),
            0u)
      << texts[0];
  // Just the progress message is checked for Cyrillic. The closing line and the button are
  // compared word for word below.
  EXPECT_FALSE(has_cyrillic(texts[0]));
  EXPECT_EQ(texts.back(), "Done. If the result looks good, apply the shortlist:");
  EXPECT_EQ(button_texts("sendMessage"), std::vector<std::string>{"⚙️ Apply AI coin shortlist"});
  // The AI was asked in English.
  const auto reqs = ai_fake.requests(SEARCH_CHAT);
  ASSERT_FALSE(reqs.empty());
  std::string content;
  // Joins all messages of the request, so the check holds whichever of them carries the
  // instructions.
  for (const auto& m : reqs.back().body["payload"]["messages"]) content += m.value("content", "");
  EXPECT_NE(content.find("You are the trading AI assistant."), std::string::npos);
}

}  // namespace
}  // namespace qb
