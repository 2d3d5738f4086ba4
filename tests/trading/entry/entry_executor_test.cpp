/*
 * Drives the order manager's entry path against a fake exchange and checks what the exchange
 * received, what the tracker holds, what the intent journal says and which notices were queued. A
 * test first edits the shared config or scripts exchange replies, then calls the placing helper,
 * which builds the tracker and manager on first use and runs the coroutine on the test's own loop.
 * Scripted replies are consumed in request order, so a test that scripts several has to follow the
 * order in which entry, target and emergency close go out. Time comes from manual clocks, so
 * timeouts and repeated notices are reached by advancing them. A derived fixture cuts REST off
 * after the entry and feeds the fill in as a user stream event, and the last test builds the entry
 * routine alone from recording callbacks to check the order of its calls.
 */
#include "accounting/position_tracker.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/runtime_folders.hpp"
#include "fakes/stepped_clock.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/telegram_logger.hpp"
#include "market/client.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_executor.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::RecordedRequest;
using qb::fakes::ScriptedReply;
using qb::testing::run;
namespace fs = std::filesystem;

namespace {

// Looks for a fragment inside the queued messages, so a test can pin the meaningful part of a
// notice and ignore the rest. Also used with a one-element list holding the whole log text.
bool has_line(const std::vector<std::string>& q, const std::string& part) {
  return std::any_of(q.begin(), q.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

// Shared ground for the entry tests: fake exchange, manual clock, temporary runtime folder, config
// and the two callbacks that stand for monitoring and booking. The tracker and manager are not
// built in SetUp, so a test can still change cfg_ before they read it.
class PlaceTradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    // Market orders in these tests fill at this price, so 100.0 is both the planned price of
    // signal() and the fill price unless a test sets another one.
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}) fake_.set_price(s, 100.0);
    dir_ = qb::testing::fresh_test_dir("qb_om_place");
    folders_ = std::make_unique<qb::testing::ScopedRuntimeFolders>(dir_);
    logger_ = qb::testing::string_logger("om_place", logs_);
    Json info = Json::object();
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"})
      info[s] = {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"minQty", "0.001"}, {"pricePrecision", 2}};
    // The numbers the expectations rest on: 10 at risk per trade, commission 0.0004 per side,
    // target at twice the stop distance, leverage 10, quantity step 0.001 and tick 0.01. The
    // intent database sits inside dir_, so every test starts with an empty journal.
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "intents.sqlite3").string()}}},
                {"symbol_info", info},
                {"risk_management", {{"risk_amount", 10}, {"trade_cooldown_minutes", 0}}},
                {"transaction_costs", {{"commission_rate", 0.0004}}},
                {"tp_management", {{"mode", "RR"}, {"tp_rr_ratio", 2}}},
                {"leverage", 10},
                {"ai_assistant", {{"trade_guard", {{"rejected_signal_observer", {{"enabled", false}}}}}}}};
    // The queue is global to the process, so lines left by an earlier test would otherwise satisfy
    // or break the checks on notices.
    LOG_QUEUE.clear();
  }
  // Builds the tracker first because the manager receives a raw pointer to it, together with the
  // address of cfg_. Config edits made after this call can therefore still reach the manager,
  // which the guard mode test relies on.
  void make() {
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    om_ = std::make_unique<OrderManager>(nullptr, tracker_.get(), &cfg_, logger_, false,
                                         [this](std::string key) -> boost::asio::awaitable<void> {
                                           // Monitoring is replaced by a record of the position
                                           // key, so a test can tell that a position was handed
                                           // over without running a real monitor.
                                           monitored_.push_back(key);
                                           co_return;
                                         });
    om_->set_clock(clock_);
    om_->set_gpt_guard(nullptr);  // no AI guard
    // Emergency closes end here instead of in the real finalization. The booking is kept for
    // inspection and the position is dropped from the tracker, so after a booked close the tracker
    // is empty as it would be after a real one.
    om_->entry().set_close_booking([this](EntryCloseBooking b) -> boost::asio::awaitable<void> {
      bookings_.push_back(b);
      tracker_->remove_position(b.position_key);
      co_return;
    });
  }
  // Order matters: the manager's shared client is closed on the loop while the manager still
  // exists, then the global client, and only then does the fake exchange they talk to go away. The
  // folder is removed last because the journal's database file lives in it.
  void TearDown() override {
    if (om_) run(ioc_, om_->_close_shared_client());
    om_.reset();
    run(ioc_, close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
    folders_.reset();
    fs::remove_all(dir_);
  }
  // The default signal risks 2.0 per unit (100 minus 98). Symbol, side, bar time and price feed
  // the entry's client id, so two calls with the same symbol yield the same id, which is what the
  // repeat and reuse tests depend on.
  static Json signal(const std::string& sym = "ETHUSDT", double stop = 98.0) {
    return Json{{"symbol", sym},          {"side", "BUY"},         {"price", 100.0},
                {"stop_loss_price", stop}, {"entry_tf", "1m"},      {"bar_ts", 1'718'000'000'000LL},
                {"timestamp", 1'718'000'000'000LL}, {"breakout_msg", "breakout up"}};
  }
  // Builds the manager lazily, then runs one entry to its end on the loop. Later calls in a test
  // reuse the same manager, so positions, guard state and journal rows carry over between them.
  void place(Json sig) {
    if (!om_) make();
    run(ioc_, om_->place_trade(nullptr, std::move(sig)));
  }
  // Collects entry attempts as the exchange received them, including refused ones. Orders with
  // reduceOnly are left out, because an emergency close is a MARKET order on the same path and
  // would be counted as a second entry.
  std::vector<RecordedRequest> market_orders() {
    std::vector<RecordedRequest> v;
    for (auto& r : fake_.requests_to("/fapi/v1/order", "POST"))
      if (r.param("type") == "MARKET" && !r.has_param("reduceOnly")) v.push_back(r);
    return v;
  }
  // Uses EXPECT instead of ASSERT because a function returning a value cannot hold a fatal
  // assertion. On an empty journal it returns a null Json, so the caller's field checks fail
  // instead of reading past the end.
  Json only_intent() {
    auto rows = om_->journal().store()->read_all();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Json() : rows[0];
  }
  // Expects exactly one tracked position. The result is null when there is none, so callers assert
  // on it before they dereference.
  const PositionRecord* only_position() {
    EXPECT_EQ(tracker_->get_all_positions().size(), 1u);
    return tracker_->get_all_positions().empty() ? nullptr : &tracker_->get_all_positions().begin()->second;
  }
  // The order query by id runs `fn` first (the call count is per test); by client id as usual.
  void route_order_query(std::function<void(int64_t id, int call)> fn) {
    // The handler outlives this function and is stored by the fake, so the counter is shared
    // rather than a local captured by reference.
    auto calls = std::make_shared<int>(0);
    fake_.add_route("GET", "/fapi/v1/order", [fn, calls](const net::ServerRequest& req, FakeExchange& fx) {
      // Look-ups by client id keep their normal behaviour and are not counted, so the call number
      // given to fn means the n-th query by order id. An unknown id gets the exchange's own "does
      // not exist" code.
      if (auto cid = req.param("origClientOrderId")) {
        if (auto o = fx.order_by_client_id(*cid)) return FakeExchange::json_response(*o);
        return FakeExchange::error_response(-2013, "Order does not exist.");
      }
      const int64_t id = std::stoll(req.param("orderId").value_or("0"));
      // Runs before the order is read, so a fill made by fn is already visible in the answer to
      // the same query.
      fn(id, ++*calls);
      return FakeExchange::json_response(fx.order(id).value_or(Json::object()));
    });
  }
  // For tests that journal several symbols, where only_intent() would fail on the row count.
  // Returns a null Json if the symbol has no row.
  Json intent_of(const std::string& symbol) {
    for (auto& r : om_->journal().store()->read_all())
      if (r["symbol"] == symbol) return r;
    return Json();
  }
  // The quantities of the entry attempts on one symbol, kept as the text that was sent. This makes
  // both the number of attempts and the rounding to the step visible.
  std::vector<std::string> market_qty(const std::string& symbol) {
    std::vector<std::string> v;
    for (auto& r : market_orders())
      if (r.param("symbol") == symbol) v.push_back(r.param("quantity").value_or(""));
    return v;
  }

  qb::testing::ScopedTelegramEnv telegram_env_;  // no Telegram tokens or chats
  // Declared ahead of fake_, whose initializer takes its options from this clock; members are
  // initialized in declaration order.
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context ioc_;
  fs::path dir_;
  std::unique_ptr<qb::testing::ScopedRuntimeFolders> folders_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  // The manager keeps the address of this object, so it has to be declared before om_ and outlive
  // it.
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<OrderManager> om_;
  // Keys handed to the monitoring callback. Staying empty after an entry means that no position
  // was left to watch.
  std::vector<std::string> monitored_;
  // Closes the entry routine asked to have booked, in the order they were requested.
  std::vector<EntryCloseBooking> bookings_;
};

// The reference case: one signal followed through sizing, client ids, protective orders,
// registration, journal, notices and chart. Other tests check only where they differ from it.
TEST_F(PlaceTradeTest, FullEntryIsSizedSentConfirmedRegisteredProtectedAndJournalled) {
  cfg_["chart_settings"] = {{"enabled", true}, {"when", "entry"}, {"charts_directory", (dir_ / "charts").string()}};
  make();
  DataHandler dh(cfg_, logger_, clock_, dir_ / "cache");
  {
    std::vector<int64_t> idx;
    std::vector<double> o, h, l, c, v;
    // Gives the chart 240 one-minute bars: the first opens 240 minutes before the signal's bar and
    // the last one minute before it. Prices cycle between 99.0 and 100.2, so they stay around the
    // entry price.
    for (int i = 0; i < 240; ++i) {
      idx.push_back(1'718'000'000'000LL - (240 - i) * 60'000LL);
      const double base = 99.0 + (i % 7) * 0.2;
      o.push_back(base), h.push_back(base + 0.5), l.push_back(base - 0.5), c.push_back(base + 0.1), v.push_back(10);
    }
    frame::Frame f(idx);
    f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
    dh.symbol_data_m1["ETHUSDT"] = f;
  }
  om_->set_data_handler(&dh);
  place(signal());

  // Sizing: the worked example (risk 10, stop 2 away, fee 0.0004) gives 4.809.
  auto mk = market_orders();
  ASSERT_EQ(mk.size(), 1u) << logs_.str();
  EXPECT_EQ(mk[0].param("side"), "BUY");
  // Worked through: the loss per unit is 2.0 plus commission on the entry (100 * 0.0004 = 0.04)
  // and on the stop (98 * 0.0004 = 0.0392), that is 2.0792. 10 / 2.0792 = 4.8095, floored to the
  // 0.001 step gives 4.809.
  EXPECT_EQ(mk[0].param("quantity"), "4.809");
  const std::string cid = mk[0].param("newClientOrderId").value_or("");
  // The id is rebuilt from the signal alone. Being deterministic is what lets a repeated or
  // interrupted entry be found on the exchange instead of being sent twice.
  EXPECT_EQ(cid, make_entry_client_id("QK", "ETHUSDT", "BUY", 1'718'000'000'000LL, 100.0));
  EXPECT_LE(cid.size(), 32u);
  // No leverage or margin-type change is sent: the leverage is read from the position information.
  EXPECT_EQ(fake_.count("/fapi/v1/leverage"), 0u);
  EXPECT_EQ(fake_.count("/fapi/v1/marginType"), 0u);
  for (const char* p : {"/fapi/v1/openOrders", "/fapi/v1/openAlgoOrders", "/fapi/v1/exchangeInfo",
                        "/fapi/v1/leverageBracket"})
    EXPECT_GE(fake_.count(p), 1u) << p;

  // Protective orders on the filled quantity, stop as an algo order, target as a LIMIT.
  auto algo = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_EQ(algo.size(), 1u);
  // Compared as text because the wire format matters: the trigger price carries the symbol's two
  // decimals. A missing parameter shows up as "-" and so fails with its name printed.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"side", "SELL"}, {"type", "STOP_MARKET"}, {"algoType", "CONDITIONAL"}, {"triggerPrice", "98.00"},
           {"quantity", "4.809"}, {"reduceOnly", "true"}, {"workingType", "MARK_PRICE"}, {"clientAlgoId", _child_cid(cid, "S")}})
    EXPECT_EQ(algo[0].param(k).value_or("-"), v) << k;
  std::vector<RecordedRequest> lim;
  for (auto& r : fake_.requests_to("/fapi/v1/order", "POST"))
    if (r.param("type") == "LIMIT") lim.push_back(r);
  ASSERT_EQ(lim.size(), 1u);
  // The stop distance is 2.0 and tp_rr_ratio is 2, so the target is 100 + 2 * 2.0 = 104.
  EXPECT_EQ(lim[0].param("price"), "104.00");
  EXPECT_EQ(lim[0].param("newClientOrderId"), _child_cid(cid, "T"));

  // Registration.
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->symbol, "ETHUSDT");
  EXPECT_DOUBLE_EQ(p->quantity, 4.809);
  EXPECT_DOUBLE_EQ(p->entry_price, 100.0);
  EXPECT_DOUBLE_EQ(p->sl_price_for_check, 98.0);
  EXPECT_DOUBLE_EQ(p->tp_price_for_check, 104.0);
  // Entry commission on the filled notional: 480.9 * 0.0004 = 0.19236.
  EXPECT_NEAR(p->commission_entry, 100.0 * 4.809 * 0.0004, 1e-12);
  EXPECT_EQ(p->sl_cid, _child_cid(cid, "S"));
  EXPECT_EQ(p->entry_tf, "1m");
  EXPECT_EQ(p->tp_mode_used, "RR(2.00)");
  ASSERT_TRUE(p->sl_id && p->tp_id && p->entry_id);
  const std::string key = tracker_->get_all_positions().begin()->first;
  // rfind with position 0 is a starts-with test; the part of the key after the symbol is not fixed
  // here.
  EXPECT_EQ(key.rfind("ETHUSDT_", 0), 0u);
  // Later exchange events carry only an order id, so both the entry and the stop must lead back to
  // the position's key.
  EXPECT_EQ(tracker_->position_of_order(*p->entry_id), key);
  EXPECT_EQ(tracker_->position_of_order(*p->sl_id), key);
  // A finished entry must leave no pending record behind, neither under its client id nor under
  // its order id; otherwise a later event could be taken for an entry still in flight.
  EXPECT_TRUE(om_->book().pending_by_cid().empty());
  EXPECT_FALSE(om_->book().is_pending(*p->entry_id));
  // The monitoring callback may not have run by the time place() returns, so the loop is pumped a
  // few more times, at most five.
  for (int i = 0; i < 5 && monitored_.empty(); ++i) qb::testing::pump(ioc_);
  EXPECT_EQ(monitored_, std::vector<std::string>{key});

  // Journal: one intent through to done, with the ids.
  Json in = only_intent();
  EXPECT_EQ(in["status"], "done");
  EXPECT_EQ(in["symbol"], "ETHUSDT");
  EXPECT_EQ(in["entry_client_id"], cid);
  EXPECT_EQ(in["entry_order_id"], *p->entry_id);
  EXPECT_EQ(in["sl_order_id"], *p->sl_id);
  EXPECT_EQ(in["tp_order_id"], *p->tp_id);
  EXPECT_DOUBLE_EQ(in["entry_avg_price"].get<double>(), 100.0);
  const Json meta = parse_json(in["meta_json"].get<std::string>());
  EXPECT_EQ(meta["signal_bar_ts"], 1'718'000'000);  // the bar time in milliseconds taken as seconds
  EXPECT_EQ(meta["planned_sl_str"], "98.00");
  EXPECT_EQ(meta["sl_cid"], _child_cid(cid, "S"));
  EXPECT_EQ(meta["reused_existing_entry"], false);

  // Notices: phase one, filled, banner; the chart file.
  auto q = LOG_QUEUE.snapshot();
  EXPECT_TRUE(has_line(q, "IMPORTANT: 🟡 Открываю позицию…\n\nСимвол: `ETHUSDT`\nСторона: `BUY`\nQty: `4.809`\n"
                          "План SL: `98.00`\nПлан TP: `104.00`\nCID: `" + cid + "`\n"));
  EXPECT_TRUE(has_line(q, "breakout up"));
  EXPECT_TRUE(has_line(q, "✅ ENTRY FILLED\n\nСимвол: `ETHUSDT`\nСторона: `BUY`\nQty: `4.80900000`\n"
                          "AvgPrice: `100.0000000000`"));
  // The figures in the banner follow from the fill: 4.809 * 100 = 480.90 notional, divided by
  // leverage 10 gives 48.09 margin. The net ratio takes commissions off the gain and adds them to
  // the loss: (4 - 0.0816) / 2.0792 = 1.88.
  EXPECT_TRUE(has_line(q, "IMPORTANT: ✅ SL/TP выставлены\n🔵 Открыта новая позиция\n\nСимвол: `ETHUSDT`\n"
                          "Сторона: `BUY`\nОбъем: `4.809` (480.90 USDT)\nЦена входа: `100.00`\n\nПлечо: `10x`\n"
                          "Маржа: `$48.09`\n\nTake-Profit: `104.00`\nStop-Loss: `98.00`\nTP режим: `RR(2.00)` "
                          "(RR_min=2.00; RR_used=2.00; RR_net=1.88) (RR=2.00; RR_net=1.88)\nCID: `" + cid + "`"))
      << ::testing::PrintToString(q);
  std::vector<fs::path> charts;
  for (auto& e : fs::directory_iterator(dir_ / "charts")) charts.push_back(e.path());
  ASSERT_EQ(charts.size(), 1u) << logs_.str();
  EXPECT_NE(charts[0].filename().string().find("ETHUSDT_"), std::string::npos);
  EXPECT_NE(charts[0].filename().string().find("_entry.png"), std::string::npos);

  // The same signal again: the guard's cooldown refuses it; nothing new is sent.
  place(signal());
  EXPECT_EQ(market_orders().size(), 1u);
}

TEST_F(PlaceTradeTest, FillAwayFromThePlanMovesStopAndTarget) {
  fake_.set_price("ETHUSDT", 101.0);
  place(signal());
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->entry_price, 101.0);
  EXPECT_DOUBLE_EQ(p->sl_price_for_check, 99.0);
  EXPECT_DOUBLE_EQ(p->tp_price_for_check, 105.0);
  auto algo = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_EQ(algo.size(), 1u);
  EXPECT_EQ(algo[0].param("triggerPrice"), "99.00");
}

// With ob_stop on, the stop is placed behind a recent swing low taken from candles. Here it lands
// 0.02 under the low of 97.9, at 97.88; the distance of 2.12 stays within the budget of 2.7, so
// the wider stop is accepted.
TEST_F(PlaceTradeTest, OrderBlockStopWidensTheStopBehindTheSwing) {
  cfg_["ob_stop"] = {{"enabled", true}};
  // The timeframe has to match the one the candles are stored under below, or the entry would find
  // no bars to read.
  cfg_["strategies_config"] = {{"pivot_breakout", {{"active_tf", "5m"}}}};
  // Lows fall to a swing at 97.9 and rise again; the default stop is 98 (risk 2, budget 2.7).
  Json rows = Json::array();
  int64_t t = 1'717'990'000'000LL;
  // Each row is one five-minute bar derived from its low: open 0.1, close 0.4 and high 0.5 above
  // it. 97.9 is the lowest value with higher lows on both sides, which makes it the swing.
  for (double l : {100.0, 99.8, 99.6, 97.9, 99.7, 99.75, 99.8, 99.85, 99.9, 99.95, 99.99}) {
    rows.push_back({t, std::to_string(l + 0.1), std::to_string(l + 0.5), std::to_string(l), std::to_string(l + 0.4), "10"});
    t += 300'000;
  }
  fake_.set_klines("ETHUSDT", "5m", rows);
  place(signal());
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->sl_price_for_check, 97.88);
  auto algo = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_FALSE(algo.empty());
  EXPECT_EQ(algo[0].param("triggerPrice"), "97.88");
  EXPECT_FALSE(has_line({logs_.str()}, "smart-SL skipped"));

  // Candles that cannot be read keep the default stop, with the reason in the log.
  logs_.str("");
  // The first position is dropped so that only_position() can speak about the second entry alone.
  tracker_->remove_position(tracker_->get_all_positions().begin()->first);
  fake_.set_klines("SOLUSDT", "5m", Json::array());
  // Replaces the whole candle path with a rate-limit error. The entry must still go out, with the
  // plain stop of 98 from the signal.
  fake_.add_route("GET", "/fapi/v1/klines", [](const net::ServerRequest&, FakeExchange&) {
    return FakeExchange::error_response(-1003, "Too many requests.");
  });
  place(signal("SOLUSDT"));
  const PositionRecord* q = only_position();
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->sl_price_for_check, 98.0);
}

// An entry refused for lack of margin is retried at 85 percent of the previous size, at most three
// attempts in all. Floored to the step: 4.809 * 0.85 = 4.08765 gives 4.087, and 4.087 * 0.85 =
// 3.47395 gives 3.473.
TEST_F(PlaceTradeTest, MarginRefusalsDownscaleTheEntry) {
  // Three refusals: Q, 0.85 Q, 0.85 of that (each floored to the step), then the entry fails.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2019, "Margin is insufficient."), 3, "POST");
  place(signal("ETHUSDT"));
  EXPECT_EQ(market_qty("ETHUSDT"), (std::vector<std::string>{"4.809", "4.087", "3.473"}));
  EXPECT_EQ(intent_of("ETHUSDT")["status"], "failed");
  // The attempts are used up, so the intent ends as failed and nothing is registered in the
  // tracker.
  EXPECT_EQ(intent_of("ETHUSDT")["last_error"], "entry failed: no response after retries");
  EXPECT_TRUE(tracker_->get_all_positions().empty());
  // Two refusals: the third size goes through and is what the position and the journal hold.
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2019, "Margin is insufficient."), 2, "POST");
  place(signal("BTCUSDT"));
  EXPECT_EQ(market_qty("BTCUSDT"), (std::vector<std::string>{"4.809", "4.087", "3.473"}));
  EXPECT_EQ(intent_of("BTCUSDT")["status"], "done");
  // The journal has to follow the size that was accepted, not the one first planned, since it is
  // what later describes the position.
  EXPECT_DOUBLE_EQ(intent_of("BTCUSDT")["qty"].get<double>(), 3.473);
  ASSERT_TRUE(only_position());
  EXPECT_DOUBLE_EQ(only_position()->quantity, 3.473);
  EXPECT_DOUBLE_EQ(only_position()->risk_usd, 10.0);  // fill scale 1 against the last size sent
}

// A filled entry whose stop cannot be placed must not stay open. The emergency close goes down the
// same 85 percent ladder when the exchange refuses its size, and the booking names the order that
// did close.
TEST_F(PlaceTradeTest, UnprotectableEntryIsClosedWithTheReductionLadderAndBookedByItsCloseOrder) {
  // With trailing on, no LIMIT target is sent. That leaves the entry and the closes as the POST
  // requests on the order path, which the scripted replies below count on.
  cfg_["position_management"] = {{"trailing_stop_enabled", true}};  // no take-profit
  // The stop is refused for every quantity; the close is refused once at full size.
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-2027, "Exceeded the maximum allowable position."), 500,
               "POST");
  // Two replies queue up for the order path: the first lets the entry through without delay, the
  // second refuses the first close attempt.
  fake_.script("/fapi/v1/order", ScriptedReply::delayed(std::chrono::milliseconds(0)), 1, "POST");
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2027, "Exceeded the maximum allowable position."), 1, "POST");
  place(signal());
  std::vector<RecordedRequest> closes;
  for (auto& r : fake_.requests_to("/fapi/v1/order", "POST"))
    if (r.param("reduceOnly") == "true") closes.push_back(r);
  ASSERT_EQ(closes.size(), 2u) << logs_.str();
  EXPECT_EQ(closes[0].param("quantity"), "4.809");
  EXPECT_EQ(closes[1].param("quantity"), "4.087");
  EXPECT_EQ(closes[1].param("side"), "SELL");
  ASSERT_EQ(bookings_.size(), 1u);
  ASSERT_TRUE(bookings_[0].order_id);
  // Looks the booked id up on the exchange and checks its side. The entry was a BUY, so SELL shows
  // that the booking refers to the close and not to the entry.
  EXPECT_EQ(fake_.order(*bookings_[0].order_id).value_or(Json())["side"], "SELL");
  EXPECT_EQ(bookings_[0].reason, "Аварийное закрытие (нет SL/TP)");
  EXPECT_DOUBLE_EQ(bookings_[0].filled_qty, 4.809);
  EXPECT_TRUE(bookings_[0].full_close);
  Json in = only_intent();
  EXPECT_EQ(in["status"], "failed");
  EXPECT_EQ(in["last_error"], "emergency close due to missing SL");
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "CRITICAL: 🔥 **АВАРИЯ!** Не удалось выставить SL для `ETHUSDT`. ENTRY уже "
                                             "есть, защиты нет."));
  // Monitoring starts only for an entry that ended up protected; here the position is already
  // gone.
  EXPECT_TRUE(monitored_.empty());
}

// Without trailing, the target is required too. The order path sees three POST requests in turn:
// the entry is accepted, the LIMIT target is refused, and the reduce-only close is refused as
// well. The stop uses the algo path and takes none of these replies.
TEST_F(PlaceTradeTest, MissingTakeProfitWithoutTrailingClosesEvenWhenTheExchangeRefusesTheClose) {
  fake_.script("/fapi/v1/order", ScriptedReply::delayed(std::chrono::milliseconds(0)), 1, "POST");  // entry
  fake_.script("/fapi/v1/order", ScriptedReply::error(-4164, "Order's notional must be no smaller than 5."), 1, "POST");
  fake_.script("/fapi/v1/order", ScriptedReply::error(-2022, "ReduceOnly Order is rejected."), 1, "POST");
  place(signal());
  EXPECT_NE(logs_.str().find("reduceOnly MARKET reject на аварийном закрытии (code -2022)"), std::string::npos);
  ASSERT_EQ(bookings_.size(), 1u);
  // The booking carries no order id, so there is no fill to look up, and the exit price falls back
  // to 100.0, which here equals the market price.
  EXPECT_FALSE(bookings_[0].order_id);  // nothing closed by us: nothing to collect
  EXPECT_DOUBLE_EQ(bookings_[0].exit_price, 100.0);
  EXPECT_EQ(only_intent()["last_error"], "emergency close due to missing TP");
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "Не удалось выставить TP для `ETHUSDT`"));
}

// Simulates an entry sent earlier whose follow-up never ran: an order with exactly the id this
// signal would produce is already on the exchange. The routine has to find it, then register and
// protect it without buying a second time.
TEST_F(PlaceTradeTest, AnEntryTheExchangeAlreadyHoldsIsReusedNotSentAgain) {
  make();
  const std::string cid = make_entry_client_id("QK", "ETHUSDT", "BUY", 1'718'000'000'000LL, 100.0);
  Json o = {{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "4.809"}, {"newClientOrderId", cid}};
  run(ioc_, om_->session()._rest_call_by_name("futures_create_order", o));
  // Forgets the request made by the setup, so an empty market_orders() below speaks only about
  // what place() sent.
  fake_.clear_requests();
  place(signal());
  EXPECT_TRUE(market_orders().empty());
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "IMPORTANT: 🟡 Продолжаю сделку по существующему ENTRY…"));
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->quantity, 4.809);
  EXPECT_EQ(fake_.requests_to("/fapi/v1/algoOrder", "POST").size(), 1u);
  EXPECT_EQ(only_intent()["status"], "done");
}

// Raising the size to the exchange's minimum is allowed only within the risk limit. Here 20 / 100
// = 0.2 units over a 2.0 stop would risk 0.4, more than the configured 0.3, so the entry is
// skipped.
TEST_F(PlaceTradeTest, MinNotionalRaisePastTheRiskCapIsRefused) {
  // Risk 0.3 over a 2.0 stop: 0.149 at most; the exchange's minimum notional of 20 needs 0.2.
  cfg_["risk_management"]["risk_amount"] = 0.3;
  place(signal());
  EXPECT_TRUE(market_orders().empty());
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(),
                       "WARNING: ⚠️ `ETHUSDT`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск."));
  EXPECT_NE(logs_.str().find("cannot meet MIN_NOTIONAL within the risk cap"), std::string::npos);
  // A refusal has to take the symbol out of the set of openings in progress; left there, it would
  // block later signals on it.
  EXPECT_TRUE(om_->open_guard().opening_symbols().empty());
  EXPECT_TRUE(om_->open_guard().open_idempotency().empty());  // refused: the same signal may be tried again
}

// The limit's notice is throttled across symbols, not per symbol. The second symbol is refused and
// reported; the third, ten seconds later, is refused silently.
TEST_F(PlaceTradeTest, GlobalLimitNoticeIsSharedBySymbols) {
  cfg_["max_open_orders_global"] = 1;
  place(signal("ETHUSDT"));
  ASSERT_EQ(tracker_->get_all_positions().size(), 1u);
  LOG_QUEUE.clear();
  place(signal("BTCUSDT"));
  clock_.advance(std::chrono::seconds(10));
  place(signal("SOLUSDT"));
  auto q = LOG_QUEUE.snapshot();
  // Compares the whole queue instead of searching it, so an additional notice for SOLUSDT would
  // fail the test.
  EXPECT_EQ(q, std::vector<std::string>{"WARNING: ⛔ Достигнут глобальный лимит позиций (1). Открытие по `BTCUSDT` "
                                        "пропущено."});
  EXPECT_EQ(market_orders().size(), 1u);
}

// An order already resting on the symbol, whoever placed it, stops the entry before anything is
// sent. Two blocked attempts ten seconds apart yield a single notice.
TEST_F(PlaceTradeTest, AnyOpenOrderOnTheSymbolBlocksTheEntry) {
  make();
  Json lim = {{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"type", "LIMIT"}, {"quantity", "1"},
              {"price", "120"},      {"timeInForce", "GTC"}};
  run(ioc_, om_->session()._rest_call_by_name("futures_create_order", lim));
  fake_.clear_requests();
  place(signal());
  clock_.advance(std::chrono::seconds(10));
  place(signal());
  EXPECT_TRUE(market_orders().empty());
  auto q = LOG_QUEUE.snapshot();
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const std::string& s) { return s.find("OPEN") == std::string::npos &&
                                                                                 s.find("⛔ Вход по ETHUSDT") != std::string::npos; }),
            1);
  EXPECT_TRUE(has_line(q, "WARNING: ⛔ Вход по ETHUSDT пропущен: найдены активные ордера по монете. Regular=1, Algo=0. "
                          "Типы regular: LIMIT."));
  // Unreadable order lists let the entry go on.
  run(ioc_, om_->session()._rest_call_by_name("futures_cancel_all_open_orders", Json{{"symbol", "ETHUSDT"}}));
  // A single server error for the open-orders request. The check is a precaution, so when its
  // answer is missing the entry proceeds and only a log line remains.
  fake_.script("/fapi/v1/openOrders", ScriptedReply::error(-1000, "boom", 500), 1);
  place(signal("ETHUSDT"));
  EXPECT_EQ(market_orders().size(), 1u);
  EXPECT_NE(logs_.str().find("open-orders precheck failed"), std::string::npos);
}

// A symbol marked as traded from outside must stay blocked under each cooldown setting tried:
// zero, positive, negative, and with the separate signal cooldown absent or present.
TEST_F(PlaceTradeTest, AnExternalSymbolBlocksTheEntryWhateverTheCooldowns) {
  struct Case {
    Json trade_cooldown, signal_cooldown;
  };
  const Case cases[] = {{0, nullptr}, {0, 0}, {5, nullptr}, {-1, 3}};
  for (const auto& c : cases) {
    cfg_["risk_management"]["trade_cooldown_minutes"] = c.trade_cooldown;
    // A null in the table stands for "key absent", which is a different case from an explicit
    // zero.
    if (c.signal_cooldown.is_null()) cfg_.erase("signal_cooldown");
    else cfg_["signal_cooldown"] = {{"cooldown_minutes", c.signal_cooldown}};
    if (om_) run(ioc_, om_->_close_shared_client());
    // The old manager goes first, after closing its client, because make() replaces the tracker it
    // points to.
    om_.reset();
    make();
    // Needed in every round: make() builds a fresh tracker that knows nothing of the previous
    // mark.
    tracker_->mark_external("ETHUSDT");
    fake_.clear_requests();
    place(signal("ETHUSDT"));
    EXPECT_TRUE(market_orders().empty()) << c.trade_cooldown << " / " << c.signal_cooldown;
    EXPECT_TRUE(tracker_->get_all_positions().empty());
  }
  EXPECT_NE(logs_.str().find("Пропуск входа: обнаружен внешний ордер/позиция (manual/other bot)."), std::string::npos);
  // Another symbol is not blocked.
  place(signal("BTCUSDT"));
  EXPECT_EQ(market_orders().size(), 1u);
}

// Checks the text builder alone. An empty result means the entry is not blocked, so the wording
// and the decision come from the same function.
TEST_F(PlaceTradeTest, OpenOrdersBlockText) {
  auto orders = [](std::vector<const char*> types) {
    Json a = Json::array();
    // A null entry in the list makes an order without a type field, to exercise that case in the
    // summary.
    for (auto t : types) a.push_back(t ? Json{{"type", t}, {"status", "NEW"}} : Json{{"status", "NEW"}});
    return a;
  };
  EXPECT_EQ(EntryExecutor::_open_orders_block_text("X", orders({}), Json::array()), "");
  // A filled order is no longer working on the book and must not block.
  EXPECT_EQ(EntryExecutor::_open_orders_block_text("X", Json::array({{{"type", "LIMIT"}, {"status", "FILLED"}}}),
                                                  Json::array()),
            "");
  // An algo order alone is enough to block. There are no regular types to list then, hence "n/a".
  EXPECT_EQ(EntryExecutor::_open_orders_block_text("X", Json::array(), Json::array({Json::object()})),
            "⛔ Вход по X пропущен: найдены активные ордера по монете. Regular=0, Algo=1. Типы regular: n/a.");
  // Seven orders hold six distinct types: "limit" and "LIMIT" merge, and the order without a type
  // counts as one. The names are sorted, the first four are printed and the other two are summed
  // up as (+2).
  EXPECT_EQ(EntryExecutor::_open_orders_block_text(
                "X", orders({"limit", "STOP", nullptr, "TAKE_PROFIT", "MARKET", "TRAILING", "LIMIT"}), Json::array()),
            "⛔ Вход по X пропущен: найдены активные ордера по монете. Regular=7, Algo=0. Типы regular: LIMIT, "
            "MARKET, STOP, TAKE_PROFIT (+2).");
}

// Only 2.000 of 4.809 executes. When the wait ends, the remaining 2.809 is cancelled and the
// executed part is treated as the position, so its stop must cover 2 and not the planned size.
TEST_F(PlaceTradeTest, PartialFillIsWaitedOutThenTheRestCancelledAndTheExecutedPartProtected) {
  fake_.set_fill_market_orders(false);
  // The MARKET answer says NEW; the query then shows 2.000 executed and it never fills further.
  route_order_query([this](int64_t id, int call) {
    // The first query by order id still finds nothing executed; the fill shows from the second on.
    // This makes the routine wait through an unfilled state before it sees the partial one.
    if (call == 2) fake_.fill_order(id, 100.0, 2.0);
  });
  place(signal());
  auto mk = market_orders();
  ASSERT_EQ(mk.size(), 1u);
  EXPECT_EQ(fake_.count("/fapi/v1/order", "DELETE"), 1u);
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p) << logs_.str();
  EXPECT_DOUBLE_EQ(p->quantity, 2.0);
  // 10 * 2.0 / 4.809 is about 4.16: the position records the risk it really carries, not the
  // planned 10.
  EXPECT_NEAR(p->risk_usd, 10.0 * 2.0 / 4.809, 1e-9);  // scaled by the fill
  auto algo = fake_.requests_to("/fapi/v1/algoOrder", "POST");
  ASSERT_EQ(algo.size(), 1u);
  // Quantities go out without trailing zeros, so 2.0 is sent as "2".
  EXPECT_EQ(algo[0].param("quantity"), "2");
  EXPECT_EQ(only_intent()["status"], "done");
}

// A cancel can lose the race against a fill. The routine has to read what executed after
// cancelling before it may call the entry failed; otherwise the 1.5 bought on ETHUSDT would stay
// without a stop.
TEST_F(PlaceTradeTest, TimeoutWithAnExecutionFoundAfterTheCancelIsProtected) {
  fake_.set_fill_market_orders(false);
  // Nothing shows during the wait; on ETHUSDT the cancel races a fill of 1.5, on BTCUSDT nothing fills.
  fake_.add_route("DELETE", "/fapi/v1/order", [](const net::ServerRequest& req, FakeExchange& fx) {
    const int64_t id = std::stoll(req.param("orderId").value_or("0"));
    // The fill is applied before the status changes, so the reply shows a cancelled order that
    // nevertheless has an executed quantity.
    if (req.param("symbol") == "ETHUSDT") fx.fill_order(id, 100.0, 1.5);
    fx.set_order_status(id, "CANCELED");
    return FakeExchange::json_response(fx.order(id).value_or(Json::object()));
  });
  place(signal("ETHUSDT"));
  place(signal("BTCUSDT"));
  EXPECT_NE(logs_.str().find("[ENTRY_TIMEOUT] ETHUSDT order"), std::string::npos);
  EXPECT_EQ(fake_.count("/fapi/v1/order", "DELETE"), 2u);
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p) << logs_.str();
  EXPECT_EQ(p->symbol, "ETHUSDT");
  EXPECT_DOUBLE_EQ(p->quantity, 1.5);
  EXPECT_EQ(fake_.requests_to("/fapi/v1/algoOrder", "POST").at(0).param("quantity"), "1.5");
  EXPECT_EQ(intent_of("ETHUSDT")["status"], "done");
  // The contrasting case: the cancel went through with nothing executed, so this intent ends as
  // failed and no position appears.
  EXPECT_EQ(intent_of("BTCUSDT")["status"], "failed");
  EXPECT_EQ(intent_of("BTCUSDT")["last_error"], "entry await fill timeout");
}

// Four entries run interleaved on one loop with a limit of two. Each could see zero open positions
// when it checks, so openings still in progress have to count against the limit as well.
TEST_F(PlaceTradeTest, ConcurrentEntriesGetUniqueIdsAndStayWithinTheGlobalLimit) {
  cfg_["max_open_orders_global"] = 2;
  make();
  int done = 0;
  // All four are spawned before the loop runs, so none finishes before the others begin. The
  // handler counts a coroutine that ended with an exception too, which keeps the wait below from
  // hanging on a failure.
  for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"})
    boost::asio::co_spawn(ioc_, om_->place_trade(nullptr, signal(s)), [&done](std::exception_ptr) { ++done; });
  while (done < 4) qb::testing::pump(ioc_);
  auto mk = market_orders();
  EXPECT_EQ(mk.size(), 2u);
  EXPECT_EQ(tracker_->get_all_positions().size(), 2u);
  // Ids of all four (the two refused would have used theirs): unique, within the exchange's limit.
  std::set<std::string> ids;
  for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}) {
    const std::string id = make_entry_client_id("QK", s, "BUY", 1'718'000'000'000LL, 100.0);
    EXPECT_LE(id.size(), 36u);
    EXPECT_LE(_child_cid(id, "S").size(), 36u);
    ids.insert(id);
    ids.insert(_child_cid(id, "S"));
    ids.insert(_child_cid(id, "T"));
  }
  // Four symbols with three ids each (entry, stop, target); a smaller set would mean that two
  // orders share an id.
  EXPECT_EQ(ids.size(), 12u);
  for (auto& r : mk) EXPECT_TRUE(ids.count(r.param("newClientOrderId").value_or("")));
  EXPECT_TRUE(om_->open_guard().opening_symbols().empty());
}

// When the AI answer comes late, the price is read again against the stop. The result is the new
// price if the entry still makes sense and empty if it should be dropped.
TEST_F(PlaceTradeTest, LateAiAnswerRereadsThePrice) {
  make();
  struct Case {
    double now;
    std::optional<double> result;
  };
  // With the stop at 98.0 and a tick of 0.01, a price of 98.01 is one tick away and already counts
  // as too close; 97.0 is beyond the stop.
  for (const Case& c : std::vector<Case>{{100.5, 100.5}, {98.01, std::nullopt}, {97.0, std::nullopt}}) {
    fake_.set_price("ETHUSDT", c.now);
    EXPECT_EQ(run(ioc_, om_->entry()._recheck_after_late_ai("ETHUSDT", "BUY", 98.0, 0.01)), c.result) << c.now;
  }
  // If the price cannot be read, the answer is 0.0 and not empty: "price unknown" must stay
  // distinct from "drop the entry".
  fake_.script("/fapi/v1/ticker/price", ScriptedReply::error(-1000, "down", 500), 5);
  EXPECT_EQ(run(ioc_, om_->entry()._recheck_after_late_ai("ETHUSDT", "SELL", 102.0, 0.01)), std::optional<double>(0.0));
}

// The price is text, so the failure arises after the open guard was taken. The error must be
// reported, the guard released and no cooldown set, because nothing was opened.
TEST_F(PlaceTradeTest, AnErrorInsideTheGuardedBodyIsReportedAndReleasesTheGuard) {
  Json sig = signal();
  sig["price"] = "n/a";
  place(sig);
  EXPECT_NE(logs_.str().find("error [ETHUSDT] place_trade критическая ошибка: signal price is not a number"),
            std::string::npos);
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "INFO: ❌ Ошибка входа по `ETHUSDT`: signal price is not a number"));
  EXPECT_TRUE(om_->open_guard().opening_symbols().empty());
  EXPECT_TRUE(om_->open_guard().last_open_ts_by_symbol().empty());  // no cooldown stamped
  place(signal());  // the next signal goes through
  EXPECT_EQ(market_orders().size(), 1u);
}

// Covers two things: how mode names are normalized, and how a refusal by the risk engine is
// reported depending on the mode.
TEST_F(PlaceTradeTest, GuardModesAndRefusals) {
  // Names are trimmed and compared without regard to case, Russian words included. Empty text
  // falls back to advisory, and an unknown word is returned as it is.
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"", "advisory"}, {" ADV ", "advisory"}, {"советник", "advisory"}, {"enforce", "strict"},
           {"строгий", "strict"}, {"hard", "corrector"}, {"корректор", "corrector"}, {"other", "other"}})
    EXPECT_EQ(EntryExecutor::_normalize_guard_mode(in), out) << in;

  // A risk refusal in strict mode with the guard on: the technical refusal notice.
  cfg_["ai_assistant"]["trade_guard"]["enabled"] = true;
  cfg_["ai_assistant"]["trade_guard"]["mode"] = "strict";
  // 0.0001 / 2.0792 is about 0.00005 units, which the 0.001 step floors to zero. That produces the
  // qty_rounded_to_zero refusal without any AI call.
  cfg_["risk_management"]["risk_amount"] = 0.0001;
  place(signal());
  EXPECT_TRUE(market_orders().empty());
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "WARNING: ⛔️ Вход отменён (технический риск-фильтр)\n\nСимвол: `ETHUSDT`\n"
                                             "Сторона: `BUY`\nРежим: `strict`\nAI: не вызывался для этого отклонения\n"
                                             "Entry: `100.0`\nSL: `98.0`\nПричина: "))
      << ::testing::PrintToString(LOG_QUEUE.snapshot());
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "code=qty_rounded_to_zero source=risk_engine"));
  // Advisory mode: log lines only.
  LOG_QUEUE.clear();
  // Changed without rebuilding the manager: it reads the mode from the config at each entry.
  cfg_["ai_assistant"]["trade_guard"]["mode"] = "advisory";
  place(signal());
  EXPECT_FALSE(has_line(LOG_QUEUE.snapshot(), "Вход отменён"));
}

}  // namespace

// The exchange executed the entry, but the bot did not learn it from the answer it waited for.
TEST_F(PlaceTradeTest, EntryWithAnUnknownOutcomeIsLookedUpByItsIdRegisteredAndProtected) {
  // One way for the bot to miss the outcome of an order that the exchange did accept. The fault is
  // scripted right before the entry, on a symbol of its own.
  struct Case {
    const char* symbol;
    std::function<void(FakeExchange&)> fault;
  };
  const std::vector<Case> cases = {
      {"ETHUSDT",  // the create answer is lost
       [](FakeExchange& fx) { fx.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST"); }},
      {"SOLUSDT",  // the first fill query does not know the accepted order yet
       [](FakeExchange& fx) {
         // Limited to queries that carry orderId, so look-ups by client id are answered as usual
         // and can settle the question.
         fx.script("/fapi/v1/order", ScriptedReply::error(-2013, "Order does not exist.").when_param("orderId"), 1,
                   "GET");
       }},
      {"BTCUSDT",  // executed, then answered "status unknown"
       [](FakeExchange& fx) {
         fx.script("/fapi/v1/order",
                   ScriptedReply::handled_then_error(-1007, "Timeout waiting for response from backend server. Send "
                                                            "status unknown; execution status unknown."),
                   1, "POST");
       }},
      {"XRPUSDT",  // executed, then a 502; the stop-loss's answer is then lost as well
       [](FakeExchange& fx) {
         fx.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1000, "Bad Gateway", 502), 1, "POST");
         // The stop's answer is lost after the exchange took the order. The routine must find that
         // stop by its id, since sending it again would leave two stops on one position.
         fx.script("/fapi/v1/algoOrder", ScriptedReply::answer_lost(), 1, "POST");
       }},
  };
  make();
  // All cases share one manager and positions accumulate, which is why the totals after the loop
  // are compared with the number of cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    c.fault(fake_);
    place(signal(c.symbol));
    const auto sent = market_qty(c.symbol);
    ASSERT_EQ(sent.size(), 1u) << logs_.str();
    const double qty = std::stod(sent[0]);
    // The holding on the exchange equals a single order's quantity, so the uncertainty did not
    // lead to a second purchase.
    EXPECT_DOUBLE_EQ(fake_.position_amount(c.symbol), qty);
    const PositionRecord* p = nullptr;
    // Several positions are tracked by now, so the record is picked by symbol instead of through
    // only_position().
    for (auto& [k, r] : tracker_->get_all_positions())
      if (r.symbol == c.symbol) p = &r;
    ASSERT_TRUE(p) << logs_.str();
    EXPECT_DOUBLE_EQ(p->quantity, qty);
    EXPECT_EQ(fake_.order(p->entry_id.value_or(0)).value_or(Json())["symbol"], c.symbol);
    EXPECT_TRUE(p->sl_id && p->tp_id);
    EXPECT_EQ(intent_of(c.symbol)["status"], "done");
    EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "🔵 Открыта новая позиция\n\nСимвол: `" + std::string(c.symbol)));
  }
  EXPECT_EQ(fake_.requests_to("/fapi/v1/algoOrder", "POST").size(), cases.size());  // the lost one is found, not resent
  EXPECT_EQ(monitored_.size(), cases.size());
  EXPECT_TRUE(bookings_.empty());
}

// The entry routine gave its order up; the fill of that order then arrives on the stream.
TEST_F(PlaceTradeTest, LateFillOfTheBotsOwnEntryIsRecoveredClosedAndBookedOnce) {
  make();
  // Keeps entries open on the exchange, so the fill can be made by hand later, once the routine
  // has stopped waiting.
  fake_.set_fill_market_orders(false);
  struct Case {
    const char* symbol;
    bool through_entry;  // the entry routine sent it and gave up, else nothing of the bot knows it
    double qty;
  };
  for (const Case c : {Case{"ETHUSDT", true, 4.809}, Case{"BTCUSDT", false, 2.0}}) {
    SCOPED_TRACE(c.symbol);
    // Bookings are counted per case; the previous round's close would otherwise break the check
    // for exactly one.
    bookings_.clear();
    int64_t id = 0;
    const std::string cid = make_entry_client_id("QK", c.symbol, "BUY", 1'718'000'000'000LL, 100.0);
    if (c.through_entry) {
      // The entry never fills within the wait and its cancel is lost: the routine gives it up.
      fake_.script("/fapi/v1/order", ScriptedReply::dropped(), 50, "DELETE");
      place(signal(c.symbol));
      fake_.clear_scripts();
      EXPECT_TRUE(tracker_->get_all_positions().empty());
      EXPECT_EQ(intent_of(c.symbol)["last_error"], "entry await fill timeout");
    } else {
      // Sent straight through the session: the client id has the bot's form, but no entry routine
      // ran and so none is waiting for the fill.
      Json p = {{"symbol", c.symbol}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "2"}, {"newClientOrderId", cid}};
      run(ioc_, om_->session()._rest_call_by_name("futures_create_order", p));
    }
    for (const auto& o : fake_.orders())
      if (o["symbol"] == c.symbol) id = o["orderId"].get<int64_t>();
    ASSERT_NE(id, 0);
    // No quantity is given, so the order fills in full, at a price other than the planned 100.
    fake_.fill_order(id, 101.0);
    const Json ev = fake_.order_update_of(id).value();
    // The stream reports a fill nobody waits for. The handler recovers the position, finds it
    // without protection and closes it, instead of treating the order as foreign.
    run(ioc_, om_->_handle_order_trade_update(ev));
    run(ioc_, om_->_handle_order_trade_update(ev));  // delivered twice
    std::vector<RecordedRequest> closes;
    for (auto& r : fake_.requests_to("/fapi/v1/order", "POST"))
      if (r.param("reduceOnly") == "true" && r.param("symbol") == c.symbol) closes.push_back(r);
    // The event came twice, yet there is one close. A second one would act on a position that has
    // already been dealt with.
    ASSERT_EQ(closes.size(), 1u) << logs_.str();
    EXPECT_EQ(closes[0].param("side"), "SELL");
    ASSERT_EQ(bookings_.size(), 1u);
    EXPECT_EQ(bookings_[0].reason, "Аварийное закрытие (нет SL/TP)");
    EXPECT_DOUBLE_EQ(bookings_[0].filled_qty, c.qty);
    EXPECT_EQ(bookings_[0].position_key.rfind(std::string(c.symbol) + "_", 0), 0u);
    EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "CRITICAL: 🔥 **АВАРИЯ!** Не удалось выставить SL+TP для `" +
                                                   std::string(c.symbol) + "`. ENTRY уже есть, защиты нет.\nCID: `" +
                                                   cid + "`"))
        << logs_.str();
    EXPECT_TRUE(tracker_->external().empty());  // the bot's own order blocks nothing
  }
}

namespace {

// REST down right after the entry is accepted, the fill delivered on the user stream.
class EntryOutageTest : public PlaceTradeTest {
 protected:
  // Order queries by id answer 503; the first one hands the order's event, as the stream delivers
  // it, to the bot's loop (and, with `outage`, takes every REST path down from then on).
  void stream_fill_at_first_query(bool outage) {
    // Shared because the route handler outlives this call; it makes the event go out once, on the
    // first query by order id.
    auto first = std::make_shared<bool>(true);
    fake_.add_route("GET", "/fapi/v1/order", [this, first, outage](const net::ServerRequest& req, FakeExchange& fx) {
      if (auto id = req.param("orderId"); id && *first) {
        *first = false;
        // The event is built while the fake can still be read and then copied into the posted
        // task, so a later change of the order does not alter what the stream delivers.
        if (auto ev = fx.order_update_of(std::stoll(*id)))
          boost::asio::post(ioc_, [this, ev = *ev] {
            boost::asio::co_spawn(ioc_, om_->_handle_order_trade_update(ev), boost::asio::detached);
          });
        if (outage) fx.set_rest_outage(true);
      }
      return FakeExchange::error_response(-1000, "Service Unavailable", 503);
    });
  }
  // The entry routine's closes go through the real close finalization.
  void real_close_booking() {
    // Replaces the recording callback that make() installs, so it has to be called after make().
    // Closes then go through the manager's own finalization and bookings_ stays empty.
    om_->entry().set_close_booking([this](EntryCloseBooking b) {
      return om_->closes()._finalize_position_from_order_fill(b.position_key, b.symbol, b.filled_qty, b.exit_price,
                                                              b.when, b.reason, b.order_id, b.full_close, std::nullopt,
                                                              "manual");
    });
  }
  // Finds the entry on the exchange rather than in the bot, for cases where the bot has not
  // registered it. Closes are skipped by their reduceOnly flag; 0 means not found.
  int64_t entry_order_id(const std::string& symbol = "ETHUSDT") {
    for (const auto& o : fake_.orders())
      if (o["symbol"] == symbol && o.value("reduceOnly", false) == false && o["type"] == "MARKET")
        return o["orderId"].get<int64_t>();
    return 0;
  }
};

// The fill wait's order queries fail; the fill on the stream is recorded on the pending entry and
// ends the wait: the entry is registered and protected with the stream's quantity and price.
TEST_F(EntryOutageTest, AFillOnTheStreamEndsTheWaitWhenTheOrderCannotBeRead) {
  make();
  stream_fill_at_first_query(false);
  place(signal());
  ASSERT_EQ(market_orders().size(), 1u);
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p) << logs_.str();
  EXPECT_DOUBLE_EQ(p->quantity, 4.809);
  EXPECT_DOUBLE_EQ(p->entry_price, 100.0);
  EXPECT_TRUE(p->sl_id && p->tp_id);
  EXPECT_EQ(only_intent()["status"], "done");
  // The wait must have ended because of the stream's fill. A timeout line would mean that it ran
  // to its deadline first.
  EXPECT_EQ(logs_.str().find("[ENTRY_TIMEOUT]"), std::string::npos) << logs_.str();
}

// Neither the wait nor the re-query can read the order and the stream says nothing: the outcome
// is unknown. The entry stays pending (its intent not failed), no new entry goes out on the
// symbol, and once it is overdue it is looked up by its client id and settled by what is found.
TEST_F(EntryOutageTest, AnEntryOfUnknownOutcomeStaysPendingAndIsSettledByItsLookUp) {
  // The outcomes an unresolved entry can turn out to have: filled and found by the look-up, filled
  // and reported by the stream, or still open.
  struct Case {
    const char* symbol;
    bool filled;       // the exchange filled it meanwhile (else it is still open)
    bool via_stream;   // its fill arrives on the stream (else the look-up finds it)
  };
  make();
  fake_.set_fill_market_orders(false);
  // monitored_ grows over all cases, so the expected length is carried along and raised only for
  // entries that became positions.
  std::size_t monitors = 0;
  for (const Case c : {Case{"ETHUSDT", true, false}, Case{"BTCUSDT", true, true}, Case{"SOLUSDT", false, false}}) {
    SCOPED_TRACE(c.symbol);
    // The exchange accepts the order and goes silent afterwards, so the bot knows it sent
    // something but not what became of it.
    fake_.rest_outage_after_next_entry();
    place(signal(c.symbol));
    ASSERT_EQ(market_qty(c.symbol).size(), 1u);
    // Neither done nor failed: marking the intent as failed would let another entry out while the
    // first may have filled.
    EXPECT_EQ(intent_of(c.symbol)["status"], "entry_sent") << logs_.str();
    EXPECT_EQ(om_->entry().unresolved_count(), 1u);
    // The changed stop makes this a different signal on the same symbol. The pending entry must
    // hold it back all the same.
    place(signal(c.symbol, 97.0));  // another signal on the symbol meanwhile
    EXPECT_EQ(market_qty(c.symbol).size(), 1u);

    fake_.set_rest_outage(false);
    const int64_t id = entry_order_id(c.symbol);
    ASSERT_NE(id, 0);
    if (c.filled) fake_.fill_order(id, 100.5);
    if (c.via_stream) {
      run(ioc_, om_->_handle_order_trade_update(fake_.order_update_of(id).value()));
    } else {
      // The check leaves a fresh entry alone; only after the clock moves on by 11 seconds is it
      // overdue and looked up.
      run(ioc_, om_->entry().resolve_pending_entries());  // not overdue yet
      EXPECT_EQ(om_->entry().unresolved_count(), 1u);
      clock_.advance(std::chrono::seconds(11));
      run(ioc_, om_->entry().resolve_pending_entries());
    }
    EXPECT_EQ(om_->entry().unresolved_count(), 0u) << logs_.str();
    const PositionRecord* p = nullptr;
    for (auto& [k, r] : tracker_->get_all_positions())
      if (r.symbol == c.symbol) p = &r;
    if (c.filled) {
      ASSERT_TRUE(p) << logs_.str();
      EXPECT_DOUBLE_EQ(p->quantity, 4.809);
      EXPECT_DOUBLE_EQ(p->entry_price, 100.5);
      EXPECT_TRUE(p->sl_id && p->tp_id);
      EXPECT_EQ(intent_of(c.symbol)["status"], "done");
      // Raised before the comparison: 1 after the first filled case, 2 after the second.
      EXPECT_EQ(monitored_.size(), ++monitors);
    } else {
      EXPECT_FALSE(p);
      // Still open when looked up, so it is cancelled. Left on the exchange, it could fill later
      // with no routine around to protect it.
      EXPECT_EQ(fake_.order(id).value_or(Json())["status"], "CANCELED");
      EXPECT_EQ(intent_of(c.symbol)["status"], "failed");
    }
    EXPECT_TRUE(bookings_.empty());
  }
}

// The fill is confirmed, then the stop, the target and the emergency close all fail on 503: the
// close is not booked. The position stays in the book marked unprotected, the alarm says the close
// failed, and the next check places its protection under fresh client ids.
TEST_F(EntryOutageTest, AFailedEmergencyCloseIsNotBookedAndTheChecksProtectThePositionAgain) {
  make();
  // The real finalization is used so that a wrongly booked close would show up as a "position
  // closed" notice, which is checked for below.
  real_close_booking();
  // The fill reaches the bot by the stream and from then on every request fails, so the position
  // is known but can be neither protected nor closed.
  stream_fill_at_first_query(true);
  place(signal());
  const std::string cid = market_orders().at(0).param("newClientOrderId").value_or("");
  const PositionRecord* p = only_position();
  ASSERT_TRUE(p) << logs_.str();
  EXPECT_FALSE(p->sl_id);
  // The mark names what is missing. It keeps the position in the count of unprotected ones until a
  // later check has placed the orders.
  EXPECT_EQ(json_field_text(p->extra, "protection_missing"), "SL+TP");
  EXPECT_FALSE(has_line(LOG_QUEUE.snapshot(), "Закрыта позиция")) << logs_.str();
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "CRITICAL: 🔥 **АВАРИЯ!** Аварийное закрытие `ETHUSDT` не удалось: позиция "
                                             "остаётся открытой без SL+TP."));
  // Not failed, because the exchange still holds the position.
  EXPECT_EQ(only_intent()["status"], "needs_attention");
  EXPECT_EQ(om_->entry().unprotected_count(), 1u);

  // Still down at the next check: nothing changes.
  clock_.advance(std::chrono::seconds(6));
  run(ioc_, om_->entry().resolve_pending_entries());
  EXPECT_EQ(om_->entry().unprotected_count(), 1u);

  fake_.set_rest_outage(false);
  clock_.advance(std::chrono::seconds(6));
  run(ioc_, om_->entry().resolve_pending_entries());
  EXPECT_EQ(om_->entry().unprotected_count(), 0u) << logs_.str();
  p = only_position();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->sl_id && p->tp_id);
  // Read back from the exchange, so the checks concern the stop that really stands there and not
  // only what the tracker believes.
  const auto stop = fake_.algo_order(*p->sl_id).value_or(Json());
  EXPECT_EQ(stop["algoStatus"], "NEW");
  EXPECT_EQ(stop["quantity"], "4.809");
  EXPECT_NE(stop["clientAlgoId"], _child_cid(cid, "S"));  // an id already sent is never sent again
  EXPECT_EQ(stop["clientAlgoId"].get<std::string>().rfind("QK_ETHUSDT_R", 0), 0u);
  EXPECT_EQ(p->sl_cid, stop["clientAlgoId"]);
  // The full holding is still there: recovery added protection and neither closed nor enlarged the
  // position.
  EXPECT_DOUBLE_EQ(fake_.position_amount("ETHUSDT"), 4.809);
  EXPECT_EQ(only_intent()["status"], "done");
  EXPECT_TRUE(has_line(LOG_QUEUE.snapshot(), "✅ Защита `ETHUSDT` восстановлена: SL `98`")) << logs_.str();
  EXPECT_EQ(monitored_.size(), 1u);
}

}  // namespace

namespace {

// The stop with an entry still working (a MARKET order the exchange keeps open): the bot's own
// entry that the exchange still shows open is cancelled at once, a person's order on the symbol is
// left alone, what executed is protected by the entry's routine, and what cannot be settled within
// the limit is named in the log chat and the main chat.
TEST_F(PlaceTradeTest, TheStopCancelsTheBotsOpenEntryAndNamesWhatItCouldNotSettle) {
  // What happens between the cancel request and the exchange: the cancel succeeds, a fill gets
  // there first, part has already executed, or no answer comes at all.
  enum class Race { cancel_wins, fill_wins, partly_filled, exchange_silent };
  struct Case {
    const char* symbol;
    Race race;
    bool settled;
    double position;  // the bot's position after the stop (protected by a stop of that size)
  };
  // This clock also knows how many coroutines sleep on it, which lets the test move time only when
  // nothing else can proceed.
  qb::testing::SteppedClock stepped(clock_.now());
  fakes::FakeBotApi bot_api;
  ::setenv("QUORVEL_TELEGRAM_API_URL", bot_api.base_url().c_str(), 1);
  fake_.set_fill_market_orders(false);
  // One route serves all cases, so the current case is passed to it through a shared value that
  // the loop below changes.
  auto race = std::make_shared<Race>(Race::cancel_wins);
  // The cancel of an order: with fill_wins the exchange filled it just before the cancel came.
  fake_.add_route("DELETE", "/fapi/v1/order", [race](const net::ServerRequest& req, FakeExchange& fx) {
    std::optional<Json> o;
    if (auto id = req.param("orderId")) o = fx.order(std::stoll(*id));
    else if (auto cid = req.param("origClientOrderId")) o = fx.order_by_client_id(*cid);
    // As on the exchange, only a working order can be cancelled; one that is filled, cancelled or
    // unknown gets code -2011.
    if (!o || ((*o)["status"] != "NEW" && (*o)["status"] != "PARTIALLY_FILLED"))
      return FakeExchange::error_response(-2011, "Unknown order sent.");
    const int64_t id = (*o)["orderId"].get<int64_t>();
    if (*race == Race::fill_wins) {
      // The caller sees the same -2011 as for an unknown order and has to query the order to learn
      // that it filled.
      fx.fill_order(id, 100.0);
      return FakeExchange::error_response(-2011, "Unknown order sent.");
    }
    fx.set_order_status(id, "CANCELED");
    return FakeExchange::json_response(fx.order(id).value_or(Json::object()));
  });
  // Runs the loop; the time moves on only while every coroutine sleeps.
  bool placed = false, settling = false;
  // Expected sleepers are one for an entry not yet finished plus one for a running settlement.
  // With both active, time moves only at two sleepers; after the entry ends, one is enough.
  // Advancing earlier would run a deadline down while a request is in flight. The round limit
  // turns a hang into a failure.
  auto drive = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      qb::testing::pump(ioc_);
      if (!done() && stepped.sleepers() >= (placed ? 0u : 1u) + (settling ? 1u : 0u) && stepped.sleepers() > 0) {
        stepped.advance(std::chrono::milliseconds(100));
        // Both clocks move together, because the manager reads the stepped one while the fake
        // exchange was built on the manual one.
        clock_.advance(std::chrono::milliseconds(100));
      }
    }
    return done();
  };
  // Picks the bot's own entry by type and by the QK prefix of its client id, so the person's LIMIT
  // order on the same symbol is never returned.
  auto entry_of = [&](const std::string& sym) -> Json {
    for (const auto& o : fake_.orders())
      if (o["symbol"] == sym && o["type"] == "MARKET" && o["clientOrderId"].get<std::string>().rfind("QK", 0) == 0)
        return o;
    return Json();
  };
  const std::vector<Case> cases = {{"BTCUSDT", Race::cancel_wins, true, 0.0},
                                   {"ETHUSDT", Race::fill_wins, true, 4.809},
                                   {"SOLUSDT", Race::partly_filled, true, 2.0},
                                   {"XRPUSDT", Race::exchange_silent, false, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    *race = c.race;
    if (c.race == Race::exchange_silent)
      cfg_["telegram"] = {{"token", "111:main"}, {"main_chat_id", 4242}, {"log_bot_token", "222:log"}, {"log_chat_id", 4343}};
    make();  // a bot of its own for each stop
    om_->set_clock(stepped);
    placed = false;
    // Only started here, not run to its end: the stop has to arrive while this entry is still
    // waiting for its fill.
    boost::asio::co_spawn(ioc_, om_->place_trade(nullptr, signal(c.symbol)), [&](std::exception_ptr) { placed = true; });
    // Until the entry is sent and its fill wait sleeps (the time stands still meanwhile).
    for (int i = 0; i < 5000 && !(market_qty(c.symbol).size() == 1u && stepped.sleepers() == 1); ++i) qb::testing::pump(ioc_);
    ASSERT_EQ(market_qty(c.symbol).size(), 1u) << logs_.str();
    const int64_t entry_id = entry_of(c.symbol).value("orderId", int64_t{0});
    ASSERT_NE(entry_id, 0);
    // A person's resting order on the same symbol, placed by hand meanwhile.
    Json person = {{"symbol", c.symbol}, {"side", "BUY"},         {"type", "LIMIT"},
                   {"quantity", "1"},    {"price", "90"},         {"timeInForce", "GTC"},
                   {"newClientOrderId", std::string("web_") + c.symbol}};
    // Sent through the bot's session for convenience; what makes it a person's order is the client
    // id, which lacks the bot's prefix.
    const Json mine = run(ioc_, om_->session()._rest_call_by_name("futures_create_order", person));
    const int64_t person_id = mine.value("orderId", int64_t{0});
    ASSERT_NE(person_id, 0);
    // Executed before the stop begins, so the settlement meets an order with 2.0 filled and must
    // keep that part while cancelling the rest.
    if (c.race == Race::partly_filled) fake_.fill_order(entry_id, 100.0, 2.0);
    if (c.race == Race::exchange_silent) {
      // Queries and cancels both fail for the rest of the case, so the entry cannot be settled
      // whatever is tried within the limit.
      fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "Service Unavailable", 503), 100000, "GET");
      fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "Service Unavailable", 503), 100000, "DELETE");
    }
    // Stays unset until the settlement returns. An empty list, by contrast, is a result:
    // everything was settled.
    std::optional<std::vector<std::string>> left;
    settling = true;
    // The limit counts in stepped time: 2500 ms are at most 25 advances of 100 ms, so the test
    // does not wait for real.
    boost::asio::co_spawn(ioc_, om_->entry().settle_for_stop(std::chrono::milliseconds(2500)),
                          [&](std::exception_ptr, std::vector<std::string> l) { left = std::move(l); });
    ASSERT_TRUE(drive([&] { return left.has_value(); })) << logs_.str();
    settling = false;
    EXPECT_EQ(fake_.order(person_id).value_or(Json())["status"], "NEW");  // never the person's order
    const PositionRecord* p = nullptr;
    for (auto& [k, r] : tracker_->get_all_positions())
      if (r.symbol == c.symbol) p = &r;
    if (c.settled) {
      EXPECT_TRUE(left->empty()) << logs_.str();
      EXPECT_TRUE(placed);
      const std::string status = fake_.order(entry_id).value_or(Json())["status"];
      EXPECT_EQ(status, c.race == Race::fill_wins ? "FILLED" : "CANCELED");
      EXPECT_DOUBLE_EQ(fake_.position_amount(c.symbol), c.position);
      if (c.position > 0) {
        ASSERT_TRUE(p) << logs_.str();
        EXPECT_DOUBLE_EQ(p->quantity, c.position);
        ASSERT_TRUE(p->sl_id && p->tp_id);
        // The stop must match the size that executed: 4.809 after the full fill and 2 after the
        // partial one.
        EXPECT_DOUBLE_EQ(std::stod(fake_.algo_order(*p->sl_id).value_or(Json())["quantity"].get<std::string>()),
                         c.position);
      } else {
        EXPECT_FALSE(p);
      }
    } else {
      EXPECT_EQ(*left, std::vector<std::string>{c.symbol});
      EXPECT_NE(logs_.str().find("[SHUTDOWN]"), std::string::npos);
      const std::string text = "⚠️ Остановка с незавершёнными входами: XRPUSDT. Будут защищены при следующем запуске.";
      // A set, so a repeated delivery to the same chat does not matter. What counts is that the
      // main chat and the log chat both got the text, each through its own token.
      std::set<std::pair<std::string, std::string>> to;  // token, chat
      for (const auto& call : bot_api.calls("sendMessage"))
        if (call.param("text") == text) to.insert({call.token, call.param("chat_id")});
      EXPECT_EQ(to, (std::set<std::pair<std::string, std::string>>{{"111:main", "4242"}, {"222:log", "4343"}}))
          << logs_.str();
      // The entry ends by itself later; nothing is left running.
      fake_.clear_scripts();
      // Fills the order so that the waiting entry can finish. Its completion handler writes to a
      // local of this test, so it must not outlive the test body.
      fake_.fill_order(entry_id, 100.0);
      ASSERT_TRUE(drive([&] { return placed; }));
    }
    EXPECT_TRUE(om_->entry().stopping());
  }
  // Once stopping, no new entry starts.
  const std::size_t sent = market_orders().size();
  // The manager still in place is the one that was told to stop in the last case; its refusal
  // lasts beyond the settlement itself.
  place(signal("SOLUSDT"));
  EXPECT_EQ(market_orders().size(), sent);
  ::unsetenv("QUORVEL_TELEGRAM_API_URL");
}

}  // namespace

namespace {

// The strategy's record crosses the door as it is: its fields size and name the entry.
TEST_F(PlaceTradeTest, TheSignalRecordCrossesTheDoor) {
  // Passes the typed record instead of Json. The result must equal that of the default signal, so
  // no field may be lost or altered in the conversion.
  make();
  SignalRecord r;
  r.symbol = "ETHUSDT";
  r.side = "BUY";
  r.price = 100.0;
  r.stop_loss_price = 98.0;
  r.entry_tf = "5m";
  // No bar time is set on this record; the client id checked below is built from the timestamp.
  r.timestamp = 1'718'000'000'000LL;
  r.breakout_msg = "breakout up";
  run(ioc_, om_->place_trade(nullptr, r));
  auto mk = market_orders();
  ASSERT_EQ(mk.size(), 1u) << logs_.str();
  EXPECT_EQ(mk[0].param("quantity"), "4.809");
  EXPECT_EQ(mk[0].param("newClientOrderId").value_or(""),
            make_entry_client_id("QK", "ETHUSDT", "BUY", 1'718'000'000'000LL, 100.0));
  ASSERT_EQ(tracker_->get_all_positions().size(), 1u);
  // "5m" differs from the "1m" used by signal(), so the value can only have come from this record.
  EXPECT_EQ(tracker_->get_all_positions().begin()->second.entry_tf, "5m");
}

}  // namespace

namespace {

// The entry routine built alone from its Deps on the fake exchange: a plan refused in strict
// guard mode goes to the observer and the refusal notice, and the open guard is released
// without success; no order is sent.
TEST(EntryExecutorAlone, RefusedPlanReachesItsPeersInOrder) {
  // Everything the entry routine refers to is a local declared before it, so it is destroyed after
  // it. The callbacks capture these by reference and depend on that order.
  ManualClock clock;
  FakeExchange fake;
  qb::testing::ScopedFakeExchangeClient exchange(fake, clock);
  fake.set_price("ETHUSDT", 100.0);
  std::ostringstream logs;
  auto logger = qb::testing::string_logger("entry_alone", logs, "%v");
  Json cfg = {{"ai_assistant", {{"trade_guard", {{"enabled", true}, {"mode", "strict"}}}}}};
  ExchangeSession::Deps sd;
  sd.config = [&]() -> const Json& { return cfg; };
  sd.clock = [&]() -> Clock& { return clock; };
  sd.logger = logger;
  ExchangeSession session(std::move(sd), ExchangeSession::Settings{});
  PositionBook book;
  // Each replaced dependency appends one line here, so a single comparison checks which were
  // called, with what arguments and in what order.
  std::vector<std::string> calls;
  EntryExecutor::Deps d;
  d.config = [&]() -> const Json& { return cfg; };
  d.clock = [&]() -> Clock& { return clock; };
  d.logger = logger;
  // Without a tracker the routine must still get as far as the plan and its refusal, since nothing
  // is registered on this path.
  d.tracker = [] { return static_cast<PositionTracker*>(nullptr); };
  d.session = &session;
  d.book = &book;
  d.open_positions_with_inflight = [] { return int64_t{0}; };
  d.observe_due = [&](bool) -> boost::asio::awaitable<void> {
    calls.push_back("observe");
    co_return;
  };
  d.begin_open = [&](const std::string& sym, const std::string& side, std::optional<double>, std::optional<double>) {
    calls.push_back("begin " + sym + " " + side);
    // Grants the opening and hands out a key. The same key must come back in end_open, otherwise
    // the guard would release something else.
    return std::pair<bool, std::string>{true, "key-1"};
  };
  d.end_open = [&](const std::string& sym, const std::string& key, bool ok) {
    calls.push_back("end " + sym + " " + key + (ok ? " ok" : " refused"));
  };
  d.plan = [&](std::shared_ptr<FuturesClient> client, Json&,
               const frame::Frame*) -> boost::asio::awaitable<PlanOutcome> {
    // Notes whether a client was supplied. place_trade is given none, so "plan client" shows that
    // the routine obtained one before planning.
    calls.push_back(std::string("plan") + (client ? " client" : ""));
    PlanOutcome out;
    // The plan ends in a refusal and no trade parameters, which decides the rest of the run:
    // observer, notice and release.
    out.refusal = TradeRefusal{"test_rule", "refused by the test", spdlog::level::warn};
    co_return out;
  };
  // The refusal reaches the observer written into the signal.
  d.track_rejected = [&](Json signal) -> boost::asio::awaitable<void> {
    // Reads the source, code and text back out of the signal, because that is how the refusal
    // travels to the observer.
    calls.push_back("track " + json_field_text(signal, "reject_source") + " " + json_field_text(signal, "reject_code") +
                    " " + json_field_text(signal, "reject_text"));
    co_return;
  };
  d.notify_refusal = [&](const Json&, const std::string& sym, const std::string& side,
                         const std::string& mode) -> boost::asio::awaitable<void> {
    calls.push_back("refusal " + sym + " " + side + " " + mode);
    co_return;
  };
  EntryExecutor entry(std::move(d), EntryExecutor::Settings{});
  boost::asio::io_context ioc;
  // Symbol and side are in lower case on purpose; the recorded calls show them in upper case, so
  // they are normalized before the first dependency sees them.
  Json sig = {{"symbol", "ethusdt"}, {"side", "buy"}, {"price", 100.0}, {"stop_loss_price", 98.0}};
  qb::testing::run_to_idle(ioc, entry.place_trade(nullptr, sig));
  // The guard is released last, after the observer and the notice, and with a false flag, so the
  // attempt does not count as an opened trade.
  EXPECT_EQ(calls, (std::vector<std::string>{"observe", "begin ETHUSDT BUY", "plan client",
                                             "track risk_engine test_rule refused by the test",
                                             "refusal ETHUSDT BUY strict", "end ETHUSDT key-1 refused"}));
  EXPECT_TRUE(fake.requests_to("/fapi/v1/order", "POST").empty());
  EXPECT_FALSE(entry.has_unsettled());
  EXPECT_NE(logs.str().find("[ETHUSDT] trade_params пустой → пропуск входа"), std::string::npos);
  // The session's client and the global one are closed on the loop before the fake exchange and
  // the loop itself go out of scope.
  qb::testing::run_to_idle(ioc, session._close_shared_client());
  qb::testing::run_to_idle(ioc, close_binance_client());
}

}  // namespace
