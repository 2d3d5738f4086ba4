// Startup recovery from the trade intent journal and the reconciliation with the exchange: a
// restart after a kill at each point of an entry, closes made while the bot was away, the bot's
// orders left on flat symbols, partial closes before a restart and the periodic check.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/fake_exchange_client.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/runtime_folders.hpp"
#include "market/client.hpp"
#include "market/websocket.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/base/async.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"
#include "trading/reconcile/reconciler.hpp"
#include "trading/session/exchange_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

using namespace qb;
using qb::fakes::FakeExchange;
using qb::fakes::ScriptedReply;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSym = "ETHUSDT";

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    dir_ = qb::testing::fresh_test_dir("qb_om_sync");
    folders_ = std::make_unique<qb::testing::ScopedRuntimeFolders>(dir_);
    logger_ = qb::testing::string_logger("om_sync", logs_);
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "intents.sqlite3").string()}}},
                {"transaction_costs", {{"commission_rate", 0.0004}}},
                {"tp_management", {{"tp_order_type", "TAKE_PROFIT_MARKET"}}},
                {"chart_settings", {{"enabled", false}}},
                {"symbol_info", {{kSym, {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}},
                                 {"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    for (const char* s : {kSym, "BTCUSDT"}) fake_.set_price(s, 100.0);
    start_bot();
    LOG_QUEUE.clear();
  }
  void TearDown() override {
    if (om_) run(om_->_close_shared_client());
    stop_bot();
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
    folders_.reset();
    fs::remove_all(dir_);
  }
  // A fresh process: nothing of the bot's memory is left, the journal and the history are.
  void start_bot() {
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    om_ = std::make_unique<OrderManager>(nullptr, tracker_.get(), &cfg_, logger_, false);
    om_->set_clock(clock_);
    om_->closes().settings.trade_history_path = dir_ / "history.csv";
    om_->reconciler().settings.trade_history_path = dir_ / "history.csv";
    om_->closes().set_close_hooks([](std::string, double) -> boost::asio::awaitable<void> { co_return; });
    om_->set_manage_position_callback([this](std::string key) -> boost::asio::awaitable<void> {
      monitored_.push_back(std::move(key));
      co_return;
    });
    om_->entry().set_close_booking([this](EntryCloseBooking b) -> boost::asio::awaitable<void> {
      co_await om_->closes()._finalize_position_from_order_fill(b.position_key, b.symbol, b.filled_qty, b.exit_price, b.when,
                                                       b.reason, b.order_id, b.full_close, std::nullopt, "");
    });
  }
  // The shared exchange client is the test's: it stays open for the next process.
  void stop_bot() {
    om_.reset();
    tracker_.reset();
  }
  void restart() {
    stop_bot();
    clock_.advance(std::chrono::minutes(2));
    start_bot();
    run(om_->sync_open_positions());
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  Json rest(const char* op, Json p) { return run(om_->session()._rest_call_by_name(op, std::move(p))); }

  // What a kill right after the entry's ACK leaves behind: the journal's intent at "entry_sent"
  // and the exchange's entry order, not yet filled. Returns the intent id and the order id.
  std::pair<std::string, int64_t> entry_sent_unfilled() {
    fake_.set_price(kSym, 100.0);
    fake_.set_fill_market_orders(false);
    cid_ = make_entry_client_id("QK", kSym, "BUY", clock_.now_ms(), 100.0);
    TradeIntentPlan plan;
    plan.symbol = kSym;
    plan.side = "BUY";
    plan.qty = 1.0;
    plan.planned_sl = 95.0;
    plan.planned_tp = 110.0;
    plan.entry_client_id = cid_;
    plan.meta = Json{{"planned_sl_str", "95.00"}, {"planned_tp_str", "110.00"}};
    run(om_->journal().store()->init());
    const std::string id = run(om_->journal().store()->create_intent(plan));
    const int64_t entry = rest("futures_create_order", Json{{"symbol", kSym}, {"side", "BUY"}, {"type", "MARKET"},
                                                            {"quantity", "1"}, {"newClientOrderId", cid_}})["orderId"];
    run(om_->journal().store()->set_entry_sent(id, entry, cid_));
    return {id, entry};
  }

  // An entry filled 0.4 of 1 before a kill, still open at the restart, which registers that part:
  // the intent id, the entry order id and the position key.
  struct PartlyFilled {
    std::string id;
    int64_t entry = 0;
    std::string key;
  };
  PartlyFilled entry_partly_filled_at_restart() {
    clock_.advance(std::chrono::minutes(1));
    since_ms_ = clock_.now_ms();
    const auto [id, entry] = entry_sent_unfilled();
    EXPECT_TRUE(fake_.fill_order(entry, 100.0, 0.4));
    fake_.set_fill_market_orders(true);
    restart();
    EXPECT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const std::string key = tracker_->get_all_positions().empty() ? std::string() : tracker_->get_all_positions().begin()->first;
    return {id, entry, key};
  }
  // The symbol's live stops on the exchange.
  std::vector<Json> live_stops() const {
    std::vector<Json> v;
    for (const auto& a : fake_.algo_orders())
      if (a["symbol"] == kSym && a["orderType"] == "STOP_MARKET" && a["algoStatus"] == "NEW") v.push_back(a);
    return v;
  }

  // What the entry routine leaves behind when it is killed after `placed` of "SL", "TP": the
  // journal's intent and the exchange's orders. Returns the intent id.
  std::string entry_killed_after(int placed, double qty = 1.0, double sl = 95.0, double tp = 110.0) {
    clock_.advance(std::chrono::minutes(1));
    since_ms_ = clock_.now_ms();
    fs::remove(dir_ / "history.csv");
    cid_ = make_entry_client_id("QK", kSym, "BUY", clock_.now_ms(), 100.0);
    sl_cid_ = _child_cid(cid_, "S");
    tp_cid_ = _child_cid(cid_, "T");
    TradeIntentPlan plan;
    plan.symbol = kSym;
    plan.side = "BUY";
    plan.qty = qty;
    plan.planned_sl = sl;
    plan.planned_tp = tp;
    plan.entry_client_id = cid_;
    plan.meta = Json{{"sl_cid", sl_cid_}, {"tp_cid", tp_cid_}, {"entry_tf", "5m"},
                     {"planned_sl_str", fmt::format("{:.2f}", sl)}, {"planned_tp_str", fmt::format("{:.2f}", tp)}};
    run(om_->journal().store()->init());
    const std::string id = run(om_->journal().store()->create_intent(plan));
    const Json entry = rest("futures_create_order", Json{{"symbol", kSym}, {"side", "BUY"}, {"type", "MARKET"},
                                                         {"quantity", fmt::format("{}", qty)}, {"newClientOrderId", cid_}});
    entry_id_ = entry["orderId"].get<int64_t>();
    run(om_->journal().store()->set_entry_sent(id, entry_id_, cid_));
    run(om_->journal().store()->set_entry_filled(id, 100.0, qty));
    std::optional<int64_t> sl_id, tp_id;
    if (placed >= 1) sl_id = algo("STOP_MARKET", sl_cid_, sl, qty);
    if (placed >= 2) tp_id = algo("TAKE_PROFIT_MARKET", tp_cid_, tp, qty);
    if (placed >= 2) {
      run(om_->journal().store()->set_protection_sent(id, sl_id, tp_id));
      run(om_->journal().store()->set_done(id));
    }
    return id;
  }
  int64_t algo(const char* type, const std::string& cid, double trigger, double qty) {
    return rest("futures_create_algo_order",
                Json{{"symbol", kSym}, {"side", "SELL"}, {"type", type}, {"algoType", "CONDITIONAL"},
                     {"quantity", fmt::format("{}", qty)}, {"triggerPrice", fmt::format("{:.2f}", trigger)},
                     {"reduceOnly", "true"}, {"clientAlgoId", cid}})["algoId"]
        .get<int64_t>();
  }
  std::optional<Json> live_algo(const std::string& type) {
    for (const auto& a : fake_.algo_orders())
      if (a["symbol"] == kSym && a["orderType"] == type && a["algoStatus"] == "NEW") return a;
    return std::nullopt;
  }
  std::size_t live_algos() {
    std::size_t n = 0;
    for (const auto& a : fake_.algo_orders()) n += a["algoStatus"] == "NEW";
    return n;
  }
  std::vector<TradeHistoryRow> rows() {
    if (!fs::exists(dir_ / "history.csv")) return {};
    return _robust_read_history(dir_ / "history.csv");
  }
  std::string status_of(const std::string& id) { return om_->journal().store()->read_intent(id).value_or(Json())["status"]; }
  bool notice(const std::string& part) {
    for (const auto& l : LOG_QUEUE.snapshot())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The exchange's net result of the symbol's trades since `since_ms_` (but for the trades of the
  // orders in `except`): realized PnL less every commission.
  double exchange_net(const std::string& symbol, const std::set<int64_t>& except = {}) {
    double net = 0;
    for (const auto& t : fake_.user_trades())
      if (t["symbol"] == symbol && t["time"].get<int64_t>() >= since_ms_ && !except.count(t["orderId"].get<int64_t>()))
        net += std::stod(t["realizedPnl"].get<std::string>()) - std::stod(t["commission"].get<std::string>());
    return net;
  }
  void feed(const Json& ev) { run(om_->handle_user_update(ev)); }
  // Runs the periodic check until `done` holds or `limit` of virtual time has passed; returns the
  // virtual time it ran.
  std::chrono::milliseconds run_reconcile_loop(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    io_.restart();
    const int64_t start = clock_.now_ms();
    TaskHandle t = spawn_task(io_.get_executor(), om_->reconcile_loop(), "reconcile");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && clock_.now_ms() - start < limit.count() && std::chrono::steady_clock::now() < end)
      io_.run_one_for(std::chrono::milliseconds(10));
    t.cancel();
    while (!t.done()) io_.run_one_for(std::chrono::milliseconds(10));
    return std::chrono::milliseconds(clock_.now_ms() - start);
  }

  qb::testing::ScopedTelegramEnv telegram_env_;
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  fs::path dir_;
  std::unique_ptr<qb::testing::ScopedRuntimeFolders> folders_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  std::unique_ptr<OrderManager> om_;
  std::vector<std::string> monitored_;  // positions whose monitor was started
  std::string cid_, sl_cid_, tp_cid_;
  int64_t entry_id_ = 0;
  int64_t since_ms_ = 0;
};

}  // namespace

// A kill between the entry fill and its stop (or between the stop and the take-profit): after the
// restart the position is the bot's, with the missing protection from the intent's plan.
TEST_F(SyncTest, RestartProtectsTheBotsEntryFromItsJournal) {
  for (const int placed : {0, 1}) {
    SCOPED_TRACE(placed);
    const std::string id = entry_killed_after(placed);
    const auto stop_before = live_algo("STOP_MARKET");
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const PositionRecord& r = tracker_->get_all_positions().begin()->second;
    EXPECT_EQ(r.symbol, kSym);
    EXPECT_DOUBLE_EQ(r.quantity, 1.0);
    EXPECT_EQ(r.entry_id, entry_id_);
    EXPECT_TRUE(tracker_->external().empty());
    const auto stop = live_algo("STOP_MARKET"), target = live_algo("TAKE_PROFIT_MARKET");
    ASSERT_TRUE(stop && target) << logs_.str();
    EXPECT_EQ((*stop)["clientAlgoId"], sl_cid_);
    EXPECT_EQ((*stop)["triggerPrice"], "95");
    EXPECT_EQ((*target)["clientAlgoId"], tp_cid_);
    EXPECT_EQ((*target)["triggerPrice"], "110");
    if (stop_before) {
      EXPECT_EQ((*stop)["algoId"], (*stop_before)["algoId"]);
    }
    EXPECT_EQ(live_algos(), 2u);
    EXPECT_EQ(r.sl_id, (*stop)["algoId"].get<int64_t>());
    EXPECT_EQ(r.tp_id, (*target)["algoId"].get<int64_t>());
    EXPECT_EQ(status_of(id), "done");
    EXPECT_NE(logs_.str().find("Подхвачено 1 открытых позиций (добавлено: 1, внешних проигнорировано: 0)"),
              std::string::npos);
    // Break-even and trailing follow it as they follow a fresh entry.
    EXPECT_EQ(monitored_, std::vector<std::string>{tracker_->get_all_positions().begin()->first});
    monitored_.clear();
    // Its stop fills later: one row, and the journal knows it is closed.
    for (const auto& e : fake_.trigger_algo_order_events((*stop)["algoId"].get<int64_t>(), 95.0)) feed(e);
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u);
  }
}

// Without its journal (lost or unreadable) the bot's position is still known as the bot's by its
// entry order's client id, also when no open order of the bot is left. Nothing says where its stop
// belongs (a person's stop beside it is not the bot's), so it is closed at market and booked; a
// position someone else opened stays external.
TEST_F(SyncTest, WithoutItsJournalTheBotsEntryIsKnownByItsClientId) {
  struct Case {
    const char* name;
    const char* prefix;
    bool target_left;  // its take-profit is still open, its stop is not
    bool bots;
    bool person_stop = false;  // a person's reduce-only stop rests on the symbol
    double person_add = 0;     // a person added to the bot's position
  };
  for (const Case& c : {Case{"bare entry", "QK", false, true}, Case{"only its target left", "QK", true, true},
                        Case{"a person's quantity beside it", "QK", true, true, false, 0.5},
                        Case{"a person's stop beside it", "QK", true, true, true},
                        Case{"someone else's", "web", false, false}}) {
    SCOPED_TRACE(c.name);
    fake_.set_price(kSym, 100.0);
    clock_.advance(std::chrono::minutes(1));
    since_ms_ = clock_.now_ms();
    fs::remove(dir_ / "history.csv");
    LOG_QUEUE.clear();
    const std::string cid = make_entry_client_id(c.prefix, kSym, "BUY", clock_.now_ms(), 100.0);
    rest("futures_create_order", Json{{"symbol", kSym}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"},
                                      {"newClientOrderId", cid}});
    std::optional<int64_t> person;
    if (c.person_stop) person = fake_.place_person_order(kSym, "SELL", "STOP_MARKET", 0.5, 70.0, true);
    if (c.target_left) algo("TAKE_PROFIT_MARKET", _child_cid(cid, "T"), 110.0, 1.0);
    std::set<int64_t> person_fills;
    if (c.person_add > 0) person_fills.insert(fake_.place_market_order(kSym, "BUY", c.person_add).value()["orderId"].get<int64_t>());
    restart();
    if (c.bots) {
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), c.person_add) << logs_.str();
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_TRUE(notice("🔥 **АВАРИЯ!** Не удалось выставить SL для `ETHUSDT`. ENTRY уже есть, защиты нет.")) << logs_.str();
      ASSERT_EQ(rows().size(), 1u) << logs_.str();
      EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym, person_fills), 1e-6);
      if (c.person_add > 0) fake_.place_market_order(kSym, "SELL", c.person_add, true);
      if (person) {
        EXPECT_EQ(fake_.algo_order(*person).value()["algoStatus"], "NEW");
        fake_.set_algo_status(*person, "CANCELED");
      }
      EXPECT_EQ(live_algos(), 0u);
      EXPECT_TRUE(tracker_->external().empty());
    } else {
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 1.0);
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_TRUE(tracker_->external().count(kSym));
      EXPECT_TRUE(rows().empty());
    }
  }
}

// The stop of the unprotected entry was crossed while the bot was away: closed at market at once.
TEST_F(SyncTest, RestartClosesTheBotsEntryWhoseStopIsAlreadyCrossed) {
  const std::string id = entry_killed_after(0);
  fake_.set_price(kSym, 94.0);
  restart();
  EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0);
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
  EXPECT_TRUE(notice("🔥 **АВАРИЯ!** Не удалось выставить SL для `ETHUSDT`. ENTRY уже есть, защиты нет.")) << logs_.str();
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
  EXPECT_EQ(status_of(id), "closed");
  EXPECT_EQ(live_algos(), 0u);
}

// The take-profit filled while the bot was away (killed, or stopped cleanly): booked once from its
// real fills with the close notice, and the stop left on the flat symbol is cancelled.
TEST_F(SyncTest, CloseWhileTheBotWasAwayIsBookedOnceAndItsStopCancelled) {
  const std::string id = entry_killed_after(2);
  const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
  const int64_t stop = live_algo("STOP_MARKET").value()["algoId"];
  clock_.advance(std::chrono::minutes(5));
  fake_.set_price(kSym, 110.0);
  ASSERT_FALSE(fake_.trigger_algo_order_events(target, 110.0).empty());
  restart();
  auto r = rows();
  ASSERT_EQ(r.size(), 1u) << logs_.str();
  EXPECT_EQ(r[0].exit_kind.value_or(""), "tp");
  EXPECT_NEAR(*r[0].exit_price, 110.0, 1e-9);
  EXPECT_NEAR(*r[0].pnl_net, exchange_net(kSym), 1e-6);
  EXPECT_TRUE(notice("🎯 Закрыта позиция 🟢")) << logs_.str();
  EXPECT_EQ(fake_.algo_order(stop).value()["algoStatus"], "CANCELED");
  EXPECT_EQ(status_of(id), "closed");
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
  restart();
  EXPECT_EQ(rows().size(), 1u);
}

// Orders of the bot on a symbol where nobody holds anything are cancelled after the sync notice;
// foreign ones stay.
TEST_F(SyncTest, TheBotsOrdersLeftOnAFlatSymbolAreCancelled) {
  const int64_t own = algo("STOP_MARKET", "QK_ETHUSDT_B_1718000000000_S", 95.0, 1.0);
  const int64_t foreign = algo("STOP_MARKET", "web_stop_1", 95.0, 1.0);
  restart();
  EXPECT_TRUE(notice("ℹ️ Синхронизация: открытых позиций не найдено.") ||
              logs_.str().find("ℹ️ Синхронизация: открытых позиций не найдено.") != std::string::npos);
  EXPECT_EQ(fake_.algo_order(own).value()["algoStatus"], "CANCELED");
  EXPECT_EQ(fake_.algo_order(foreign).value()["algoStatus"], "NEW");
}

// A partial close made before the kill is part of the trade's row after the restart, whether the
// rest closes after the restart or while the bot is away.
TEST_F(SyncTest, PartialCloseBeforeTheRestartIsBookedIntoTheTrade) {
  for (const bool closed_while_away : {false, true}) {
    SCOPED_TRACE(closed_while_away);
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    clock_.advance(std::chrono::minutes(1));
    fake_.set_price(kSym, 105.0);
    rest("futures_create_order", Json{{"symbol", kSym}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.4"},
                                      {"reduceOnly", "true"}});
    const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
    clock_.advance(std::chrono::minutes(1));
    fake_.set_price(kSym, 110.0);
    if (closed_while_away) {
      fake_.trigger_algo_order_events(target, 110.0);
      restart();
    } else {
      restart();
      ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
      EXPECT_DOUBLE_EQ(tracker_->get_all_positions().begin()->second.quantity, 0.6);
      for (const auto& e : fake_.trigger_algo_order_events(target, 110.0)) feed(e);
    }
    auto r = rows();
    ASSERT_EQ(r.size(), 1u) << logs_.str();
    EXPECT_NEAR(*r[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u);
  }
}

// A stop moved before the kill (break-even), with or without the old stop still live, and with the
// journal up to date or one move behind: after the restart exactly one stop, the better one, is
// live and tracked; no client id is sent again and nothing is closed at market.
TEST_F(SyncTest, RestartKeepsTheMovedStopAndOnlyIt) {
  struct Case {
    const char* name;
    bool old_live;        // killed between placing the moved stop and cancelling the old one
    bool journal_moved;   // the move reached the journal
  };
  for (const Case& c : {Case{"moved, old cancelled", false, true}, Case{"moved, old still live", true, true},
                        Case{"journal one move behind", true, false}}) {
    SCOPED_TRACE(c.name);
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    const int64_t old_sl = live_algo("STOP_MARKET").value()["algoId"];
    fake_.set_price(kSym, 102.0);
    const std::string move_cid = make_stop_move_client_id("QK", kSym, clock_.now_ms() / 60000, 100.08);
    const int64_t moved = algo("STOP_MARKET", move_cid, 100.08, 1.0);
    if (c.journal_moved) run(om_->journal().store()->set_current_stop(id, move_cid, moved, 100.08));
    if (!c.old_live) fake_.set_algo_status(old_sl, "CANCELED");
    fake_.clear_requests();
    LOG_QUEUE.clear();
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const PositionRecord& r = tracker_->get_all_positions().begin()->second;
    EXPECT_EQ(r.sl_id, moved);
    EXPECT_EQ(r.sl_cid, move_cid);
    EXPECT_DOUBLE_EQ(r.sl_price_for_check, 100.08);
    EXPECT_EQ(fake_.algo_order(moved).value()["algoStatus"], "NEW");
    EXPECT_EQ(fake_.algo_order(old_sl).value()["algoStatus"], "CANCELED");
    std::size_t stops = 0;
    for (const auto& a : fake_.algo_orders()) stops += a["orderType"] == "STOP_MARKET" && a["algoStatus"] == "NEW";
    EXPECT_EQ(stops, 1u);
    EXPECT_TRUE(live_algo("TAKE_PROFIT_MARKET").has_value());
    // Nothing placed again, nothing closed.
    EXPECT_TRUE(fake_.requests_to("/fapi/v1/algoOrder", "POST").empty()) << logs_.str();
    EXPECT_TRUE(fake_.requests_to("/fapi/v1/order", "POST").empty()) << logs_.str();
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 1.0);
    EXPECT_FALSE(notice("АВАРИЯ")) << logs_.str();
    const Json row = om_->journal().store()->read_intent(id).value();
    EXPECT_EQ(row["current_sl_client_id"], move_cid);
    EXPECT_EQ(row["current_sl_order_id"], moved);
    EXPECT_EQ(status_of(id), "done");
    // Its moved stop fills later: one stop-loss row.
    for (const auto& e : fake_.trigger_algo_order_events(moved, 100.08)) feed(e);
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(live_algos(), 0u);
  }
}

// The position's stop is gone at the restart (cancelled by someone), after a move: it is placed
// again at the journal's current price under a fresh client id, never under one already used.
TEST_F(SyncTest, RestartPlacesAMissingStopAgainUnderAFreshId) {
  const std::string id = entry_killed_after(2);
  const int64_t old_sl = live_algo("STOP_MARKET").value()["algoId"];
  fake_.set_price(kSym, 102.0);
  const std::string move_cid = make_stop_move_client_id("QK", kSym, clock_.now_ms() / 60000, 100.08);
  const int64_t moved = algo("STOP_MARKET", move_cid, 100.08, 1.0);
  run(om_->journal().store()->set_current_stop(id, move_cid, moved, 100.08));
  fake_.set_algo_status(old_sl, "CANCELED");
  fake_.set_algo_status(moved, "CANCELED");
  fake_.clear_requests();
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  const auto stop = live_algo("STOP_MARKET");
  ASSERT_TRUE(stop) << logs_.str();
  EXPECT_EQ((*stop)["triggerPrice"], "100.08");
  const std::string fresh = (*stop)["clientAlgoId"];
  EXPECT_NE(fresh, move_cid);
  EXPECT_NE(fresh, sl_cid_);
  EXPECT_TRUE(is_own_order(Json{{"clientAlgoId", fresh}}, "QK", {}));
  for (const auto& rq : fake_.requests_to("/fapi/v1/algoOrder", "POST")) {
    EXPECT_NE(rq.param("clientAlgoId").value_or(""), move_cid);
    EXPECT_NE(rq.param("clientAlgoId").value_or(""), sl_cid_);
  }
  const PositionRecord& r = tracker_->get_all_positions().begin()->second;
  EXPECT_EQ(r.sl_id, (*stop)["algoId"].get<int64_t>());
  EXPECT_EQ(r.sl_cid, fresh);
  EXPECT_EQ(om_->journal().store()->read_intent(id).value()["current_sl_client_id"], fresh);
  EXPECT_FALSE(notice("АВАРИЯ")) << logs_.str();
}

// A moved stop that filled while the bot was away is booked as a stop-loss, also when the kill
// came before the move reached the journal.
TEST_F(SyncTest, MovedStopFilledWhileAwayIsBookedAsAStopLoss) {
  for (const bool journalled : {true, false}) {
    SCOPED_TRACE(journalled);
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    const int64_t old_sl = live_algo("STOP_MARKET").value()["algoId"];
    fake_.set_price(kSym, 102.0);
    const std::string move_cid = make_stop_move_client_id("QK", kSym, clock_.now_ms() / 60000, 100.08);
    const int64_t moved = algo("STOP_MARKET", move_cid, 100.08, 1.0);
    if (journalled) run(om_->journal().store()->set_current_stop(id, move_cid, moved, 100.08));
    fake_.set_algo_status(old_sl, "CANCELED");
    clock_.advance(std::chrono::minutes(2));
    fake_.set_price(kSym, 100.08);
    ASSERT_FALSE(fake_.trigger_algo_order_events(moved, 100.08).empty());
    restart();
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
    EXPECT_NEAR(*rows()[0].exit_price, 100.08, 1e-9);
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u);
  }
}

// A partial close by hand at an awkward size: the rest is tracked and booked on exactly what the
// exchange holds, on every step size.
TEST_F(SyncTest, PartialCloseBeforeTheRestartLeavesTheExactRest) {
  struct Case {
    const char* step;
    double qty, sold, rest;
  };
  for (const Case& c : {Case{"0.001", 1.326, 1.092, 0.234}, Case{"0.01", 0.3, 0.1, 0.2}, Case{"0.1", 0.7, 0.3, 0.4},
                        Case{"1", 3.0, 1.0, 2.0}}) {
    SCOPED_TRACE(c.step);
    cfg_["symbol_info"][kSym]["stepSize"] = c.step;
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2, c.qty);
    fake_.set_price(kSym, 101.0);
    rest("futures_create_order", Json{{"symbol", kSym}, {"side", "SELL"}, {"type", "MARKET"},
                                      {"quantity", fmt::format("{}", c.sold)}, {"reduceOnly", "true"}});
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    EXPECT_DOUBLE_EQ(tracker_->get_all_positions().begin()->second.quantity, c.rest);
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), c.rest);
    const int64_t stop = live_algo("STOP_MARKET").value()["algoId"];
    fake_.set_price(kSym, 95.0);
    for (const auto& e : fake_.trigger_algo_order_events(stop, 95.0)) feed(e);
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    for (const auto& a : fake_.algo_orders())
      if (a["algoStatus"] == "NEW") fake_.set_algo_status(a["algoId"], "CANCELED");
  }
}

// An entry still open at the restart is the bot's pending entry again: no other entry on the
// symbol meanwhile; its late fill gets the intent's stop and take-profit, its cancel fails the intent.
TEST_F(SyncTest, EntryStillOpenAtTheRestartIsPendingAndItsFillProtected) {
  for (const bool fills : {true, false}) {
    SCOPED_TRACE(fills);
    clock_.advance(std::chrono::minutes(1));
    since_ms_ = clock_.now_ms();
    fs::remove(dir_ / "history.csv");
    const auto [id, entry] = entry_sent_unfilled();
    fake_.set_fill_market_orders(true);
    // The restart, run until the entry is pending again (its watch keeps looking it up).
    stop_bot();
    clock_.advance(std::chrono::minutes(2));
    start_bot();
    io_.restart();
    TaskHandle sync = spawn_task(io_.get_executor(), om_->sync_open_positions(), "sync");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sync.done() && std::chrono::steady_clock::now() < end) io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sync.done()) << logs_.str();
    EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
    EXPECT_TRUE(om_->book().is_pending_cid(cid_)) << logs_.str();
    EXPECT_TRUE(om_->open_guard()._has_live_position_for_symbol(kSym));
    EXPECT_FALSE(om_->open_guard()._begin_open_guard(kSym, "BUY").first);
    EXPECT_EQ(status_of(id), "entry_sent");
    // The exchange fills it (or it is cancelled) some seconds later; the watch ends with it.
    if (fills) fake_.fill_order(entry, 100.0);
    else fake_.set_order_status(entry, "CANCELED");
    io_.run();
    EXPECT_FALSE(om_->book().is_pending_cid(cid_));
    if (!fills) {
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_EQ(status_of(id), "failed");
      EXPECT_EQ(live_algos(), 0u);
      continue;
    }
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const PositionRecord& r = tracker_->get_all_positions().begin()->second;
    EXPECT_EQ(r.entry_id, entry);
    EXPECT_DOUBLE_EQ(r.quantity, 1.0);
    const auto stop = live_algo("STOP_MARKET"), target = live_algo("TAKE_PROFIT_MARKET");
    ASSERT_TRUE(stop && target) << logs_.str();
    EXPECT_EQ((*stop)["triggerPrice"], "95");
    EXPECT_EQ((*target)["triggerPrice"], "110");
    EXPECT_EQ(r.sl_id, (*stop)["algoId"].get<int64_t>());
    EXPECT_EQ(status_of(id), "done");
    std::size_t entries = 0;
    for (const auto& o : fake_.orders()) entries += o["symbol"] == kSym && o["type"] == "MARKET" && !o["reduceOnly"].get<bool>() &&
                                                    o["updateTime"].get<int64_t>() >= since_ms_;
    EXPECT_EQ(entries, 1u);
    // Closed by its stop: booked, and nothing left for the next case.
    fake_.set_price(kSym, 95.0);
    for (const auto& e : fake_.trigger_algo_order_events((*stop)["algoId"].get<int64_t>(), 95.0)) feed(e);
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(live_algos(), 0u);
  }
}

// An entry partly filled and still open at the restart: the filled part is registered and
// protected at once, and what fills after the restart grows the position and its stop.
TEST_F(SyncTest, EntryPartlyFilledAtTheRestartGrowsWithItsLaterFills) {
  const auto [id, entry, key] = entry_partly_filled_at_restart();
  ASSERT_FALSE(key.empty()) << logs_.str();
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 0.4);
  auto stop = live_algo("STOP_MARKET");
  ASSERT_TRUE(stop) << logs_.str();
  EXPECT_EQ((*stop)["quantity"], "0.4");

  // The rest fills after the restart and the stream says so.
  ASSERT_TRUE(fake_.fill_order(entry, 100.0));
  feed(*fake_.order_update_of(entry));
  ASSERT_TRUE(tracker_->get_position(key)) << logs_.str();
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 1.0);
  run_reconcile_loop([&] { return live_stops().size() == 1 && live_stops()[0]["quantity"] == "1"; }, std::chrono::seconds(30));
  ASSERT_EQ(live_stops().size(), 1u) << logs_.str();
  EXPECT_EQ(live_stops()[0]["quantity"], "1");
  EXPECT_EQ((*live_stops()[0].find("triggerPrice")), "95");
  EXPECT_EQ(tracker_->get_position(key)->sl_id, live_stops()[0]["algoId"].get<int64_t>());
  std::vector<Json> targets;
  for (const auto& a : fake_.algo_orders())
    if (a["symbol"] == kSym && a["orderType"] == "TAKE_PROFIT_MARKET" && a["algoStatus"] == "NEW") targets.push_back(a);
  ASSERT_EQ(targets.size(), 1u) << logs_.str();
  EXPECT_EQ(targets[0]["quantity"], "1");
  EXPECT_EQ(tracker_->get_position(key)->tp_id, targets[0]["algoId"].get<int64_t>());

  // Closed by that stop: one row, on the full size, with the exchange's result.
  fake_.set_price(kSym, 95.0);
  for (const auto& e : fake_.trigger_algo_order_events(live_stops()[0]["algoId"].get<int64_t>(), 95.0)) feed(e);
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
}

// The take-profit fills and its event is lost while the stream stays connected: the periodic
// check books it (every 60 s by default; also when an order's outcome is overdue).
TEST_F(SyncTest, PeriodicCheckBooksACloseWhoseEventWasLost) {
  struct Case {
    const char* name;
    Json interval;  // position_management.reconcile_interval_sec; null: the default
    bool overdue;   // an order sent 40 s ago still waits for its outcome
    bool booked;
    int min_s, max_s;
  };
  for (const Case& c : {Case{"default", Json(nullptr), false, true, 60, 75}, Case{"off", Json(0), false, false, 0, 0},
                        Case{"off but overdue", Json(0), true, true, 30, 45}}) {
    SCOPED_TRACE(c.name);
    if (c.interval.is_null()) cfg_.erase("position_management");
    else cfg_["position_management"] = {{"reconcile_interval_sec", c.interval}};
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
    fake_.set_price(kSym, 110.0);
    fake_.trigger_algo_order_events(target, 110.0);  // nothing reaches the bot
    if (c.overdue) {
      PendingOrder late;
      late.symbol = "BTCUSDT";
      late.type = "SL";
      late.ts = clock_.now_ms() / 1000.0 - 40;
      om_->book().add_pending_cid("QK_LATE", late);
    }
    const auto took = run_reconcile_loop([&] { return status_of(id) == "closed"; }, std::chrono::minutes(10));
    if (!c.booked) {
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(tracker_->get_open_positions_count(), 1u);
      run(om_->reconcile_positions_with_exchange());  // booked by the next check all the same
    } else {
      EXPECT_GE(took, std::chrono::seconds(c.min_s));
      EXPECT_LT(took, std::chrono::seconds(c.max_s));
    }
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "tp");
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(live_algos(), 0u);
    EXPECT_EQ(status_of(id), "closed");
    // The algo take-profit's id is no regular order's: never looked up as one.
    for (const auto& q : fake_.requests_to("/fapi/v1/order", "GET"))
      EXPECT_NE(q.param("orderId").value_or(""), std::to_string(target));
    om_->book().drop_pending_cid("QK_LATE");
  }
}

// A check that finds everything as the book holds it leaves the user stream alone; one that finds
// a close the stream did not deliver asks for a fresh user stream.
TEST_F(SyncTest, CheckThatFindsALostCloseAsksForAFreshUserStream) {
  entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  std::vector<std::string> asked;
  om_->session().set_user_stream_restart([&](std::string reason) { asked.push_back(std::move(reason)); });
  run(om_->reconcile_positions_with_exchange());
  EXPECT_TRUE(asked.empty());
  fake_.set_price(kSym, 110.0);
  fake_.trigger_algo_order_events(live_algo("TAKE_PROFIT_MARKET").value()["algoId"], 110.0);
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(kSym), std::string::npos) << asked[0];
}

// A listen key that ends without listenKeyExpired: the periodic check books the close the stream
// never delivered and renews the stream at once, long before the keep-alive is due; the new key's
// stream delivers the next event.
TEST_F(SyncTest, SilentlyExpiredListenKeyIsRenewedByTheCheckThatFindsTheLostClose) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  const std::string id = entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  FuturesClientOptions o;
  o.api_key = fake_.api_key();
  o.api_secret = fake_.api_secret();
  o.futures_base_url = fake_.http_base();
  o.futures_ws_base_url = fake_.ws_base();
  o.clock = &clock_;
  auto client = std::make_shared<FuturesClient>(io_.get_executor(), o);
  Json ws_cfg = Json::object();
  WebSocketManager ws(std::make_shared<WebSocketManager::KlineQueue>(KLINE_QUEUE_MAXSIZE),
                      std::make_shared<WebSocketManager::UserQueue>(USER_QUEUE_MAXSIZE), &ws_cfg, nullptr, &clock_);
  ws.order_manager = om_.get();
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  ws.read_timeout = 20ms;
  ws.kline_silence_limit = std::chrono::hours(48);
  om_->session().set_user_stream_restart([&ws](std::string reason) { ws.request_user_stream_restart(std::move(reason)); });
  auto pump_until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
    return done();
  };
  io_.restart();
  TaskHandle streams = spawn_task(io_.get_executor(), ws.start({kSym}), "websocket_manager");
  ASSERT_TRUE(pump_until([&] { return ws.user_connect_checks >= 1; }));
  const std::string first_key = fake_.listen_key();

  fake_.expire_listen_key(false);
  fake_.set_price(kSym, 110.0);
  fake_.trigger_algo_order_events(live_algo("TAKE_PROFIT_MARKET").value()["algoId"], 110.0);
  EXPECT_EQ(fake_.send_user_event(FakeExchange::account_update_event({}, clock_.now_ms())), 0u);  // nothing arrives
  const auto took = run_reconcile_loop([&] { return status_of(id) == "closed"; }, 10min);
  EXPECT_LT(took, 75s);
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_EQ(rows()[0].exit_kind.value_or(""), "tp");

  ASSERT_TRUE(pump_until([&] { return ws.user_connect_checks >= 2; })) << logs_.str();
  EXPECT_EQ(fake_.count("/fapi/v1/listenKey", "PUT"), 0u);  // not the keep-alive's doing
  const auto keys = fake_.listen_keys_issued();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], first_key);
  EXPECT_EQ(fake_.listen_key(), keys[1]);
  EXPECT_EQ(fake_.market_connection_count(), 1u);  // the market stream stays as it is
  // (The streams keep the loop busy: calls run until they finish, not until the loop idles.)
  const Json next = qb::testing::run(io_, om_->session()._rest_call_by_name(
                                              "futures_create_order", Json{{"symbol", "BTCUSDT"}, {"side", "BUY"},
                                                                           {"type", "MARKET"}, {"quantity", "0.01"}}));
  const Json update = fake_.order_update_of(next["orderId"].get<int64_t>()).value();
  EXPECT_EQ(fake_.send_user_event(update), 1u);
  io_.restart();
  ASSERT_TRUE(pump_until([&] { return ws.user_queue->size() >= 1; }));
  EXPECT_EQ(normalize_user_event(*ws.user_queue->try_get())["o"]["i"], next["orderId"]);
  qb::testing::run(io_, ws.stop_and_await(streams, 2.0));
  om_->session().set_user_stream_restart(nullptr);
}

namespace {

// Runs `aw` for at most `steps` loop handlers, then cancels it as a kill would stop it.
void run_killed_after(boost::asio::io_context& io, boost::asio::awaitable<void> aw, int steps) {
  io.restart();
  // The signal outlives this call: the spawned frame's forwarding of it may still be queued.
  static std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
  signals.push_back(std::make_unique<boost::asio::cancellation_signal>());
  boost::asio::cancellation_signal& sig = *signals.back();
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, std::move(aw), boost::asio::bind_cancellation_slot(sig.slot(), [done](std::exception_ptr) {
                          *done = true;
                        }));
  for (int i = 0; i < steps && !*done; ++i) io.run_one_for(std::chrono::milliseconds(10));
  if (!*done) sig.emit(boost::asio::cancellation_type::terminal);
  while (!*done) io.run_one_for(std::chrono::milliseconds(10));
}

}  // namespace

namespace {

// The longest time inside one of the symbol's positions (from the fake's trades, but for those of
// the orders in `not_bots`) that no reduce-only stop of the fake's (but for the algo orders in
// `not_cover`) covered the position's size of that moment and the bot was up, in ms.
int64_t longest_unprotected_ms(const FakeExchange& fake, const std::string& symbol, int64_t since_ms,
                               const std::vector<std::pair<int64_t, int64_t>>& down, int64_t now_ms,
                               const std::set<int64_t>& not_bots = {}, const std::set<int64_t>& not_cover = {}) {
  std::vector<Json> trades;
  for (const auto& t : fake.user_trades())
    if (t["symbol"] == symbol && t["time"].get<int64_t>() >= since_ms && !not_bots.count(t["orderId"].get<int64_t>()))
      trades.push_back(t);
  std::stable_sort(trades.begin(), trades.end(),
                   [](const Json& x, const Json& y) { return x["time"].get<int64_t>() < y["time"].get<int64_t>(); });
  // The stretches of one size: from a trade to the next (a reduction by hand makes the size smaller).
  struct Span {
    int64_t from, to;
    double size;
  };
  std::vector<Span> held;
  double amt = 0;
  for (const auto& t : trades) {
    const int64_t at = t["time"].get<int64_t>();
    amt += std::stod(t["qty"].get<std::string>()) * (t["side"] == "BUY" ? 1 : -1);
    if (std::fabs(amt) < 1e-9) amt = 0;
    if (!held.empty() && held.back().to == now_ms) held.back().to = at;
    if (amt != 0) held.push_back(Span{at, now_ms, std::fabs(amt)});
  }
  std::vector<std::pair<int64_t, int64_t>> bare;  // uncovered stretches
  for (const Span& h : held) {
    std::vector<std::pair<int64_t, int64_t>> cover = down;
    for (const auto& a : fake.algo_orders()) {
      if (a["symbol"] != symbol || a["orderType"] != "STOP_MARKET" || !a["reduceOnly"].get<bool>()) continue;
      if (not_cover.count(a["algoId"].get<int64_t>())) continue;
      if (std::stod(a["quantity"].get<std::string>()) < h.size - 1e-9) continue;
      const int64_t to = a["algoStatus"] == "NEW" ? now_ms : a["updateTime"].get<int64_t>();
      cover.emplace_back(a["createTime"].get<int64_t>(), to);
    }
    std::sort(cover.begin(), cover.end());
    int64_t at = h.from;
    for (const auto& [f, t] : cover) {
      if (t <= at) continue;
      if (f >= h.to) break;
      if (f > at) bare.emplace_back(at, f);
      at = std::max(at, t);
    }
    if (at < h.to) bare.emplace_back(at, h.to);
  }
  // Stretches that meet across a change of size are one.
  int64_t longest = 0;
  for (std::size_t i = 0; i < bare.size();) {
    int64_t from = bare[i].first, to = bare[i].second;
    std::size_t j = i + 1;
    for (; j < bare.size() && bare[j].first <= to; ++j) to = std::max(to, bare[j].second);
    longest = std::max(longest, to - from);
    i = j;
  }
  return longest;
}

}  // namespace

// Seeded random schedules of lost answers, unknown outcomes, error bursts, lost stream events and
// kills with restarts around one trade each, and after the entry: stop moves killed at each step,
// a REST outage of every path, a stop cancelled by someone else (now and then with the price
// already past it), a silent listen-key expiry, a delayed fill across a kill and 5xx on a
// restart's first reads. A person trades the same symbol beside the bot: resting orders of their
// own (a far LIMIT, a far reduce-only stop) placed before or after the entry, quantity added to
// the bot's position, or a part of the bot's position closed by hand with its stream events lost.
// Judged from the fake's records: no order or quantity of the person's ever changed by the bot, no
// open position of the bot's without a covering stop for more than 10 s while the bot was up,
// exactly one covering stop (of the bot's exact size after a hand reduction), rows whose result
// is the exchange's for the bot's fills only, at most one entry, nothing of the bot's left on the
// symbol. QB_CHAOS_SCHEDULES sets how many schedules run (20 by default).
TEST_F(SyncTest, ChaosSchedulesKeepTheMoneyPathWhole) {
  cfg_["risk_management"] = {{"risk_amount", 10}, {"trade_cooldown_minutes", 0}};
  cfg_["tp_management"] = {{"mode", "RR"}, {"tp_rr_ratio", 2}, {"tp_order_type", "TAKE_PROFIT_MARKET"}};
  cfg_["leverage"] = 10;
  cfg_["ai_assistant"] = {{"trade_guard", {{"rejected_signal_observer", {{"enabled", false}}}}}};
  cfg_["symbol_info"][kSym]["minQty"] = "0.001";
  int schedules = 20;
  if (const char* n = std::getenv("QB_CHAOS_SCHEDULES"); n && std::atoi(n) > 0) schedules = std::atoi(n);
  int kills = 0, faults = 0, booked = 0;
  std::map<std::string, int> later_kinds;
  for (int seed = 1; seed <= schedules; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The person's doings are drawn from a stream of their own: the other kinds keep theirs.
    std::mt19937 person_rng(static_cast<unsigned>(seed) * 2654435761u + 12345u);
    auto draw = [&](int n) { return static_cast<int>(person_rng() % static_cast<unsigned>(n)); };
    // The person's resting orders: none, before the entry (which they block), after it.
    const int resting_when = std::array<int, 6>{0, 0, 0, 1, 2, 2}[static_cast<std::size_t>(draw(6))];
    const int resting_what = draw(3);  // a far LIMIT, a far reduce-only stop of their own, both
    const bool add_drawn = draw(3) == 0;
    const double add_share = std::array<double, 3>{0.25, 0.5, 0.663}[static_cast<std::size_t>(draw(3))];
    const bool hand_drawn = draw(2) == 0;
    const double hand_share = std::array<double, 3>{0.2, 0.37, 0.5}[static_cast<std::size_t>(draw(3))];
    const bool crossed_drawn = draw(3) == 0;
    clock_.advance(std::chrono::minutes(3));
    since_ms_ = clock_.now_ms();
    fake_.set_price(kSym, 100.0);
    fake_.clear_scripts();
    fake_.set_fill_market_orders(true);
    fs::remove(dir_ / "history.csv");
    om_->set_gpt_guard(nullptr);
    std::vector<std::pair<int64_t, int64_t>> down;  // the bot's down times on the fake's clock
    // What is the person's: resting orders as placed, the MARKET orders (whose trades are not the
    // bot's) and the quantity they hold on the symbol.
    struct PersonOrder {
      bool algo;
      int64_t id;
      Json placed;
    };
    std::vector<PersonOrder> person_resting;
    std::set<int64_t> person_fills, person_algos, person_regular;
    double person_qty = 0;
    bool hand = false;  // a part of the bot's position was closed by hand, its events lost
    auto place_resting = [&] {
      ++later_kinds[resting_when == 1 ? "person's orders before the entry" : "person's orders after the entry"];
      if (resting_what != 1)
        if (auto id = fake_.place_person_order(kSym, "BUY", "LIMIT", 0.5, 60.0)) {
          person_regular.insert(*id);
          person_resting.push_back(PersonOrder{false, *id, *fake_.order(*id)});
        }
      if (resting_what != 0)
        if (auto id = fake_.place_person_order(kSym, "SELL", "STOP_MARKET", 0.5, 70.0, true)) {
          person_algos.insert(*id);
          person_resting.push_back(PersonOrder{true, *id, *fake_.algo_order(*id)});
        }
    };
    auto person_untouched = [&](const char* when) {
      for (const auto& p : person_resting) {
        const auto now = p.algo ? fake_.algo_order(p.id) : fake_.order(p.id);
        EXPECT_TRUE(now && *now == p.placed) << when << ": the person's " << (p.algo ? "algo order " : "order ") << p.id
                                             << " was " << p.placed.dump() << " and is now "
                                             << (now ? now->dump() : "gone") << "\n" << logs_.str();
      }
    };
    auto bot_amount = [&] { return fake_.position_amount(kSym) - person_qty; };
    auto bot_algo = [&](const std::string& type) -> std::optional<Json> {
      for (const auto& a : fake_.algo_orders())
        if (a["symbol"] == kSym && a["orderType"] == type && a["algoStatus"] == "NEW" &&
            !person_algos.count(a["algoId"].get<int64_t>()))
          return a;
      return std::nullopt;
    };
    auto bot_stop_sizes = [&] {
      std::vector<double> sizes;
      for (const auto& a : fake_.algo_orders())
        if (a["symbol"] == kSym && a["orderType"] == "STOP_MARKET" && a["algoStatus"] == "NEW" &&
            !person_algos.count(a["algoId"].get<int64_t>()))
          sizes.push_back(std::stod(a["quantity"].get<std::string>()));
      return sizes;
    };
    // From a hand reduction on: exactly one stop of the bot's, of what is left.
    auto one_stop_of_what_is_left = [&](const char* when) {
      const auto sizes = bot_stop_sizes();
      EXPECT_EQ(sizes.size(), 1u) << when << "\n" << logs_.str();
      if (sizes.size() == 1) {
        EXPECT_NEAR(sizes[0], bot_amount(), 1e-9) << when << ": the stop's size\n" << logs_.str();
      }
    };
    // A kill and restart, with 5xx on the restart's first reads now and then.
    auto restart_logged = [&] {
      const int64_t from = clock_.now_ms();
      if (pick(3) == 0) {
        ++later_kinds["5xx on the restart's reads"];
        fake_.script("/fapi/v2/positionRisk", ScriptedReply::error(-1000, "Service Unavailable", 503), 1 + pick(3), "GET");
      }
      stop_bot();
      clock_.advance(std::chrono::minutes(2));
      down.emplace_back(from, clock_.now_ms());
      start_bot();
      run(om_->sync_open_positions());
      fake_.clear_scripts();
      person_untouched("after a restart");
    };
    if (resting_when == 1) place_resting();
    // The entry with its fault.
    const int fault = pick(7);
    faults += fault != 0;
    switch (fault) {
      case 1: fake_.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST"); break;
      case 2: fake_.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1007, "execution status unknown"), 1, "POST"); break;
      case 3: fake_.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1000, "Bad Gateway", 502), 1, "POST"); break;
      case 4: fake_.script("/fapi/v1/algoOrder", ScriptedReply::answer_lost(), 1, "POST"); break;
      case 5: fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "busy", 503).when_param("orderId"), 2, "GET"); break;
      case 6:  // the fill comes after a kill
        ++later_kinds["delayed fill across a kill"];
        fake_.set_fill_market_orders(false);
        break;
      default: break;
    }
    const Json sig = {{"symbol", kSym},
                      {"side", "BUY"},
                      {"price", 100.0},
                      {"stop_loss_price", 98.0},
                      {"entry_tf", "1m"},
                      {"bar_ts", clock_.now_ms()},
                      {"timestamp", clock_.now_ms()},
                      {"breakout_msg", "breakout up"}};
    const bool kill = fault == 6 || pick(2) == 0;
    if (kill) {
      ++kills;
      const int64_t from = clock_.now_ms();
      run_killed_after(io_, om_->place_trade(nullptr, sig), 5 + pick(200));
      fake_.clear_scripts();
      if (fault == 6) {
        // The entry fills while the bot is down, or seconds after it is back (on the stream).
        fake_.set_fill_market_orders(true);
        const bool after = pick(2) == 0;
        std::optional<int64_t> entry;
        for (const auto& o : fake_.orders())
          if (o["symbol"] == kSym && o["type"] == "MARKET" && o["status"] == "NEW") entry = o["orderId"].get<int64_t>();
        if (entry && !after) fake_.fill_order(*entry, 100.0);
        if (entry && after) {
          // The restart, run until the entry is pending again (its watch keeps looking it up).
          stop_bot();
          clock_.advance(std::chrono::minutes(2));
          down.emplace_back(from, clock_.now_ms());
          start_bot();
          io_.restart();
          TaskHandle sync = spawn_task(io_.get_executor(), om_->sync_open_positions(), "sync");
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!sync.done() && std::chrono::steady_clock::now() < end) io_.run_one_for(std::chrono::milliseconds(10));
          ASSERT_TRUE(sync.done()) << logs_.str();
          person_untouched("after a restart with the entry pending");
          clock_.advance(std::chrono::seconds(3));
          fake_.fill_order(*entry, 100.0);
          feed(*fake_.order_update_of(*entry));
          run(om_->reconcile_positions_with_exchange());
        } else {
          restart_logged();
          down.front().first = from;
        }
      } else {
        restart_logged();
        down.front().first = from;
      }
    } else {
      run(om_->place_trade(nullptr, sig));
      fake_.clear_scripts();
    }
    auto entries = [&] {
      std::size_t n = 0;
      for (const auto& o : fake_.orders())
        if (o["symbol"] == kSym && o["type"] == "MARKET" && !o["reduceOnly"].get<bool>() &&
            !person_fills.count(o["orderId"].get<int64_t>()) && o["updateTime"].get<int64_t>() >= since_ms_ &&
            std::stod(o["executedQty"].get<std::string>()) > 0)
          ++n;
      return n;
    };
    auto covering_stops = [&] {
      std::size_t n = 0;
      const double size = std::fabs(bot_amount());
      for (const double q : bot_stop_sizes()) n += q >= size - 1e-9;
      return n;
    };
    EXPECT_LE(entries(), 1u) << logs_.str();
    // Any open order on the symbol blocks an entry there.
    if (resting_when == 1) {
      EXPECT_EQ(entries(), 0u) << logs_.str();
    }
    const bool entered = entries() == 1;
    if (resting_when == 2) place_resting();
    person_untouched("after the entry");
    // The person beside the bot's open position: adds to it (the stream tells the bot), or closes
    // a part of it by hand while the stream loses the events (a check follows).
    if (bot_amount() > 1e-9 && tracker_->get_open_positions_count() == 1) {
      const double bot_qty = std::fabs(bot_amount());
      if (add_drawn) {
        ++later_kinds["person's quantity added"];
        clock_.advance(std::chrono::seconds(1));
        if (auto o = fake_.place_market_order(kSym, "BUY", std::floor(bot_qty * add_share * 1000 + 1e-6) / 1000)) {
          person_fills.insert((*o)["orderId"].get<int64_t>());
          person_qty = std::stod((*o)["executedQty"].get<std::string>());
          feed(*fake_.order_update_of((*o)["orderId"].get<int64_t>()));
        }
      } else if (hand_drawn) {
        ++later_kinds["hand reduction, events lost"];
        clock_.advance(std::chrono::seconds(1));
        fake_.set_price(kSym, 100.8);
        hand = fake_.place_market_order(kSym, "SELL", std::floor(bot_qty * hand_share * 1000 + 1e-6) / 1000, true)
                   .has_value();
        clock_.advance(std::chrono::seconds(1));
        run(om_->reconcile_positions_with_exchange());
        one_stop_of_what_is_left("after the hand reduction's check");
      }
    }
    // After the entry: a fault of the running position.
    int how = -1;
    if (bot_amount() > 1e-9 && tracker_->get_open_positions_count() == 1) {
      const std::string key = tracker_->get_all_positions().begin()->first;
      switch (pick(6)) {
        case 1: {  // a stop move, killed at some step or not
          ++later_kinds["stop move"];
          fake_.set_price(kSym, 103.5);
          if (pick(2) == 0) {
            const int64_t from = clock_.now_ms();
            auto move = [](OrderManager* om, std::string k) -> boost::asio::awaitable<void> {
              co_await om->protection().maybe_move_sl_to_breakeven(std::move(k), 0, false);
            };
            run_killed_after(io_, move(om_.get(), key), 1 + pick(60));
            restart_logged();
            down.back().first = from;
          } else {
            run(om_->protection().maybe_move_sl_to_breakeven(key, 0, false));
          }
          run(om_->reconcile_positions_with_exchange());
          break;
        }
        case 2: {  // someone else cancels the stop; the exchange tells the stream
          ++later_kinds["stop cancelled by someone else"];
          if (auto st = bot_algo("STOP_MARKET")) {
            fake_.set_algo_status((*st)["algoId"].get<int64_t>(), "CANCELED");
            clock_.advance(std::chrono::milliseconds(200));
            feed(*fake_.algo_update_of((*st)["algoId"].get<int64_t>()));
          }
          break;
        }
        case 3: {  // every REST path down for a minute while the checks run
          ++later_kinds["REST outage"];
          fake_.set_rest_outage(true);
          run_reconcile_loop([] { return false; }, std::chrono::seconds(60));
          fake_.set_rest_outage(false);
          run(om_->reconcile_positions_with_exchange());
          break;
        }
        case 4:  // the listen key expires silently: the close's events never arrive
          ++later_kinds["silent listen-key expiry"];
          fake_.expire_listen_key(false);
          how = 4;
          break;
        default:
          // Now and then the stop is cancelled by someone else with the price already past it: the
          // check closes the bot's position at market.
          if (auto st = bot_algo("STOP_MARKET"); st && crossed_drawn) {
            ++later_kinds["stop cancelled, price past it"];
            fake_.set_price(kSym, std::stod((*st)["triggerPrice"].get<std::string>()) - 0.5);
            fake_.set_algo_status((*st)["algoId"].get<int64_t>(), "CANCELED");
            clock_.advance(std::chrono::milliseconds(200));
            feed(*fake_.algo_update_of((*st)["algoId"].get<int64_t>()));
            if (tracker_->get_open_positions_count() > 0) run(om_->reconcile_positions_with_exchange());
          }
          break;
      }
      if (bot_amount() > 1e-9) {
        EXPECT_EQ(covering_stops(), 1u) << logs_.str();
        EXPECT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
        if (hand) one_stop_of_what_is_left("after the position's fault");
      }
      person_untouched("after the position's fault");
    }
    // Whenever a position of the bot's is open the bot is up with it protected.
    if (bot_amount() > 1e-9) {
      ASSERT_TRUE(bot_algo("STOP_MARKET").has_value()) << logs_.str();
      ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
      // The close, and how the bot learns of it.
      const bool take = pick(2) == 0;
      const auto order = bot_algo(take ? "TAKE_PROFIT_MARKET" : "STOP_MARKET");
      ASSERT_TRUE(order.has_value()) << logs_.str();
      const double px = std::stod((*order)["triggerPrice"].get<std::string>());
      if (how < 0) how = pick(4);
      if (how == 3) {
        down.emplace_back(clock_.now_ms(), 0);
        stop_bot();
      }
      fake_.set_price(kSym, px);
      const auto events = fake_.trigger_algo_order_events((*order)["algoId"].get<int64_t>(), px);
      switch (how) {
        case 0:  // on the stream
          for (const auto& e : events) feed(e);
          break;
        case 1:  // lost while the stream was down; the reconnect checks, through an error burst
          fake_.script("/fapi/v1/userTrades", ScriptedReply::error(-1000, "busy", 503), 1, "GET");
          run(om_->user_stream_connected());
          break;
        case 2:  // lost on a connected stream: the periodic check
          run(om_->reconcile_positions_with_exchange());
          break;
        case 4:  // lost for good: the periodic check finds it
          run_reconcile_loop([&] { return tracker_->get_open_positions_count() == 0; }, std::chrono::minutes(3));
          break;
        default:  // while the bot was down
          clock_.advance(std::chrono::minutes(1));
          down.back().second = clock_.now_ms();
          start_bot();
          run(om_->sync_open_positions());
          break;
      }
      if (tracker_->get_open_positions_count() > 0) run(om_->reconcile_positions_with_exchange());  // after a burst
      fake_.clear_scripts();
      person_untouched("after the bot's close");
    }
    EXPECT_LE(longest_unprotected_ms(fake_, kSym, since_ms_, down, clock_.now_ms(), person_fills, person_algos), 10'000)
        << logs_.str();
    // The bot's close leaves exactly the person's quantity.
    EXPECT_NEAR(fake_.position_amount(kSym), person_qty, 1e-9) << "after the bot's close\n" << logs_.str();
    // A further restart books nothing more and changes nothing of the person's.
    restart();
    person_untouched("after the last restart");
    EXPECT_NEAR(fake_.position_amount(kSym), person_qty, 1e-9) << "after the last restart\n" << logs_.str();
    EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
    const auto r = rows();
    // A hand reduction is a partial close of the bot's position: booked into the trade or as a row of its own.
    if (entered && hand) {
      ASSERT_GE(r.size(), 1u) << logs_.str();
      ASSERT_LE(r.size(), 2u) << logs_.str();
    } else {
      ASSERT_EQ(r.size(), entered ? 1u : 0u) << logs_.str();
    }
    if (entered) {
      // The rows carry the bot's fills only: every trade of the symbol but the person's.
      double net = 0;
      for (const auto& row : r) net += *row.pnl_net;
      EXPECT_NEAR(net, exchange_net(kSym, person_fills), 1e-6) << logs_.str();
      ++booked;
    }
    // Nothing of the bot's is left on the symbol.
    for (const auto& a : fake_.algo_orders())
      EXPECT_FALSE(a["symbol"] == kSym && a["algoStatus"] == "NEW" && !person_algos.count(a["algoId"].get<int64_t>()))
          << a.dump();
    for (const auto& o : fake_.orders())
      EXPECT_FALSE(o["symbol"] == kSym && (o["status"] == "NEW" || o["status"] == "PARTIALLY_FILLED") &&
                   !person_regular.count(o["orderId"].get<int64_t>()))
          << o.dump();
    // The person clears up: closes what they hold and cancels their orders, as the exchange tells.
    if (fake_.position_amount(kSym) > 1e-9 && person_qty > 0)
      if (auto o = fake_.place_market_order(kSym, "SELL", person_qty, true)) {
        person_fills.insert((*o)["orderId"].get<int64_t>());
        feed(*fake_.order_update_of((*o)["orderId"].get<int64_t>()));
      }
    person_qty = 0;
    for (const auto& p : person_resting) {
      if (p.algo && fake_.set_algo_status(p.id, "CANCELED")) feed(*fake_.algo_update_of(p.id));
      if (!p.algo && fake_.set_order_status(p.id, "CANCELED")) feed(*fake_.order_update_of(p.id));
    }
    EXPECT_EQ(rows().size(), r.size()) << "the person's own close is booked by the bot\n" << logs_.str();
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0) << logs_.str();
    EXPECT_EQ(live_algos(), 0u) << logs_.str();
    for (const auto& o : fake_.orders())
      EXPECT_FALSE(o["symbol"] == kSym && (o["status"] == "NEW" || o["status"] == "PARTIALLY_FILLED")) << o.dump();
    if (HasFailure()) break;  // one schedule's story is enough to read
  }
  std::string kinds;
  for (const auto& [k, n] : later_kinds) kinds += fmt::format(" {}={}", k, n);
  std::cout << "[ CHAOS ] schedules=" << schedules << " kills=" << kills << " entry faults=" << faults
            << " closes booked=" << booked << kinds << "\n";
}

// A stop cancelled by someone else (its ALGO_UPDATE, or no event at all and the periodic check):
// placed again at the position's current stop price under a fresh client id, or the position
// closed at market when the price is past it; the log chat is told which stop went missing.
TEST_F(SyncTest, AStopCancelledBySomeoneElseIsPutBack) {
  struct Case {
    const char* name;
    bool event;   // the ALGO_UPDATE reaches the bot
    double mark;  // the price when it is seen
    bool closed;
  };
  for (const Case& c : {Case{"event", true, 100.0, false}, Case{"check", false, 100.0, false},
                        Case{"event, crossed", true, 94.0, true}, Case{"check, crossed", false, 94.0, true}}) {
    SCOPED_TRACE(c.name);
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    const int64_t old_stop = live_algo("STOP_MARKET").value()["algoId"];
    LOG_QUEUE.clear();
    fake_.set_price(kSym, c.mark);
    ASSERT_TRUE(fake_.set_algo_status(old_stop, "CANCELED"));
    if (c.event) feed(*fake_.algo_update_of(old_stop));
    else run(om_->reconcile_positions_with_exchange());
    if (c.closed) {
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0) << logs_.str();
      ASSERT_EQ(rows().size(), 1u) << logs_.str();
      EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
      EXPECT_TRUE(notice("позиция закрыта по рынку")) << logs_.str();
      run(om_->reconcile_positions_with_exchange());
      EXPECT_EQ(live_algos(), 0u) << logs_.str();
      continue;
    }
    const auto stop = live_algo("STOP_MARKET");
    ASSERT_TRUE(stop.has_value()) << logs_.str();
    EXPECT_NE((*stop)["clientAlgoId"], sl_cid_);
    EXPECT_EQ((*stop)["triggerPrice"], "95");
    EXPECT_TRUE(is_own_order(*stop, "QK", {}));
    const PositionRecord& r = tracker_->get_all_positions().begin()->second;
    EXPECT_EQ(r.sl_id, (*stop)["algoId"].get<int64_t>());
    EXPECT_TRUE(notice(sl_cid_ + " позиции пропал — выставлен заново по 95")) << logs_.str();
    // Seen again: nothing more is placed, and it still closes as a stop-loss.
    run(om_->reconcile_positions_with_exchange());
    EXPECT_EQ(live_algos(), 2u);
    for (const auto& e : fake_.trigger_algo_order_events((*stop)["algoId"].get<int64_t>(), 95.0)) feed(e);
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u);
  }
}

// The stream's CANCELED of a stop the bot cancelled itself (one by one, or with the symbol's
// orders in bulk) is the bot's own doing, and a position being closed gets no stop back: nothing
// is put back and nothing is said to be "without the bot".
enum class OwnCancel { ByAlgoId, ByClientId, InBulk, SomeoneElseWhileClosing };
class OwnCancelTest : public SyncTest, public ::testing::WithParamInterface<OwnCancel> {};

TEST_P(OwnCancelTest, AStopTheBotCancelledItselfOrOfAClosingPositionIsNotPutBack) {
  entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  const std::string key = tracker_->get_all_positions().begin()->first;
  const int64_t old_stop = live_algo("STOP_MARKET").value()["algoId"];
  logs_.str("");
  LOG_QUEUE.clear();
  switch (GetParam()) {
    case OwnCancel::ByAlgoId: rest("futures_cancel_algo_order", Json{{"symbol", kSym}, {"algoId", old_stop}}); break;
    case OwnCancel::ByClientId: rest("futures_cancel_algo_order", Json{{"symbol", kSym}, {"clientAlgoId", sl_cid_}}); break;
    case OwnCancel::InBulk: rest("futures_cancel_all_open_algo_orders", Json{{"symbol", kSym}}); break;
    case OwnCancel::SomeoneElseWhileClosing:
      om_->book().begin(PositionBook::Move::Closing, key);
      ASSERT_TRUE(fake_.set_algo_status(old_stop, "CANCELED"));
      break;
  }
  ASSERT_EQ(fake_.algo_order(old_stop).value()["algoStatus"], "CANCELED");
  feed(*fake_.algo_update_of(old_stop));
  EXPECT_FALSE(live_algo("STOP_MARKET").has_value()) << logs_.str();
  EXPECT_EQ(logs_.str().find("without the bot"), std::string::npos) << logs_.str();
  EXPECT_FALSE(notice("позиции пропал"));
  om_->book().end(PositionBook::Move::Closing, key);
}

INSTANTIATE_TEST_SUITE_P(Cancels, OwnCancelTest,
                         ::testing::Values(OwnCancel::ByAlgoId, OwnCancel::ByClientId, OwnCancel::InBulk,
                                           OwnCancel::SomeoneElseWhileClosing));

// A person sells part of the bot's position by hand and the stream loses the events; later they
// cancel the stop, again without an event. The check books the reduction once as a partial close
// with the exchange's result, the book follows the new size, a stop of what is left is placed, and
// the stream is asked for again at most once a minute; the rest closes by that stop into one row.
TEST_F(SyncTest, AHandReductionWhoseEventsWereLostIsBookedAndTheStopFollows) {
  const std::string id = entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  const std::string key = tracker_->get_all_positions().begin()->first;
  const int64_t old_stop = live_algo("STOP_MARKET").value()["algoId"];
  std::vector<std::string> asked;
  om_->session().set_user_stream_restart([&](std::string reason) { asked.push_back(std::move(reason)); });

  fake_.set_price(kSym, 102.0);
  const Json sold = fake_.place_market_order(kSym, "SELL", 0.4, true).value();  // no event reaches the bot
  double sold_net = 0;
  for (const auto& t : fake_.user_trades())
    if (t["orderId"] == sold["orderId"])
      sold_net += std::stod(t["realizedPnl"].get<std::string>()) - std::stod(t["commission"].get<std::string>());
  for (int i = 0; i < 3; ++i) {
    run(om_->reconcile_positions_with_exchange());
    clock_.advance(std::chrono::seconds(5));
  }
  ASSERT_TRUE(tracker_->get_position(key)) << logs_.str();
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 0.6) << logs_.str();
  EXPECT_NEAR(tracker_->get_position(key)->realized_partial_pnl, sold_net, 1e-9);
  EXPECT_TRUE(rows().empty());
  // The larger stop is replaced by one of what is left, at its price, and then cancelled.
  const auto resized = live_algo("STOP_MARKET");
  ASSERT_TRUE(resized) << logs_.str();
  EXPECT_NE((*resized)["algoId"], old_stop);
  EXPECT_EQ((*resized)["quantity"], "0.6");
  EXPECT_EQ((*resized)["triggerPrice"], "95");
  EXPECT_EQ(fake_.algo_order(old_stop).value()["algoStatus"], "CANCELED");
  EXPECT_EQ(live_algos(), 2u);  // that stop and the take-profit
  EXPECT_EQ(om_->journal().store()->read_intent(id).value()["current_sl_client_id"], (*resized)["clientAlgoId"]);
  EXPECT_EQ(asked.size(), 1u);

  ASSERT_TRUE(fake_.set_algo_status((*resized)["algoId"].get<int64_t>(), "CANCELED"));  // no event either
  run(om_->reconcile_positions_with_exchange());
  const auto stop = live_algo("STOP_MARKET");
  ASSERT_TRUE(stop) << logs_.str();
  EXPECT_EQ((*stop)["quantity"], "0.6");
  EXPECT_EQ((*stop)["triggerPrice"], "95");
  EXPECT_NE((*stop)["clientAlgoId"], sl_cid_);
  EXPECT_NE((*stop)["clientAlgoId"], (*resized)["clientAlgoId"]);
  EXPECT_EQ(tracker_->get_position(key)->sl_id, (*stop)["algoId"].get<int64_t>());
  EXPECT_EQ(om_->journal().store()->read_intent(id).value()["current_sl_client_id"], (*stop)["clientAlgoId"]);
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(live_algos(), 2u);  // that stop and the take-profit
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 0.6);
  EXPECT_EQ(asked.size(), 1u);

  fake_.set_price(kSym, 95.0);
  for (const auto& e : fake_.trigger_algo_order_events((*stop)["algoId"].get<int64_t>(), 95.0)) feed(e);
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_EQ(rows()[0].exit_kind.value_or(""), "sl");
  EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
  EXPECT_EQ(status_of(id), "closed");
}

// A reduction the check cannot book yet (the exchange's trades do not answer) is told once and
// tried again with back-off, not on every look; the stop of what is left is placed meanwhile.
TEST_F(SyncTest, AReductionThatCannotBeBookedYetIsToldOnceAndTriedAgainWithBackOff) {
  entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  const std::string key = tracker_->get_all_positions().begin()->first;
  const int64_t old_stop = live_algo("STOP_MARKET").value()["algoId"];
  fake_.set_price(kSym, 102.0);
  ASSERT_TRUE(fake_.place_market_order(kSym, "SELL", 0.4, true));
  ASSERT_TRUE(fake_.set_algo_status(old_stop, "CANCELED"));
  fake_.script("/fapi/v1/userTrades", ScriptedReply::error(-1000, "unavailable", 503), 1000);
  LOG_QUEUE.clear();
  const std::size_t reads_before = fake_.count("/fapi/v1/userTrades");
  run(om_->reconcile_positions_with_exchange());
  const auto stop = live_algo("STOP_MARKET");
  ASSERT_TRUE(stop) << logs_.str();
  EXPECT_EQ((*stop)["quantity"], "0.6");
  const std::size_t first = fake_.count("/fapi/v1/userTrades") - reads_before;
  EXPECT_GE(first, 1u);
  for (int i = 0; i < 10; ++i) run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(fake_.count("/fapi/v1/userTrades") - reads_before, first);  // waiting out its back-off
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 1.0);
  // Retried when its back-off has passed, and again later, told once.
  const auto took = run_reconcile_loop([&] { return fake_.count("/fapi/v1/userTrades") - reads_before >= 3 * first; },
                                       std::chrono::minutes(5));
  EXPECT_GE(took, std::chrono::seconds(10));
  std::size_t told = 0;
  for (const auto& l : LOG_QUEUE.snapshot()) told += l.find("записать это пока не удалось") != std::string::npos;
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(live_algos(), 2u);
  fake_.clear_scripts();
  run_reconcile_loop([&] { return tracker_->get_position(key) && tracker_->get_position(key)->quantity == 0.6; },
                     std::chrono::minutes(10));
  ASSERT_TRUE(tracker_->get_position(key));
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 0.6) << logs_.str();
}

// An entry partly filled and still open at the restart fills its rest while the user stream is
// down: the check reads the entry by its client id, the book and the stop grow to its executed
// quantity (the smaller stop cancelled), and the trade closes into one row with the exchange's
// result.
TEST_F(SyncTest, EntryPartlyFilledAtTheRestartWhoseRestFillsUnseenIsCovered) {
  const auto [id, entry, key] = entry_partly_filled_at_restart();
  ASSERT_FALSE(key.empty()) << logs_.str();
  ASSERT_TRUE(live_algo("STOP_MARKET")) << logs_.str();
  ASSERT_TRUE(fake_.fill_order(entry, 100.0));  // the stream says nothing
  run(om_->reconcile_positions_with_exchange());
  ASSERT_TRUE(tracker_->get_position(key)) << logs_.str();
  EXPECT_DOUBLE_EQ(tracker_->get_position(key)->quantity, 1.0) << logs_.str();
  run_reconcile_loop([&] { return live_stops().size() == 1 && live_stops()[0]["quantity"] == "1"; }, std::chrono::seconds(30));
  ASSERT_EQ(live_stops().size(), 1u) << logs_.str();
  EXPECT_EQ(live_stops()[0]["quantity"], "1");
  EXPECT_EQ(live_stops()[0]["triggerPrice"], "95");
  EXPECT_EQ(tracker_->get_position(key)->sl_id, live_stops()[0]["algoId"].get<int64_t>());
  std::vector<Json> targets;
  for (const auto& a : fake_.algo_orders())
    if (a["symbol"] == kSym && a["orderType"] == "TAKE_PROFIT_MARKET" && a["algoStatus"] == "NEW") targets.push_back(a);
  ASSERT_EQ(targets.size(), 1u) << logs_.str();
  EXPECT_EQ(targets[0]["quantity"], "1");
  // The entry has ended: it is not read again.
  const std::size_t reads = fake_.count("/fapi/v1/order", "GET");
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(fake_.count("/fapi/v1/order", "GET"), reads);

  fake_.set_price(kSym, 95.0);
  for (const auto& e : fake_.trigger_algo_order_events(live_stops()[0]["algoId"].get<int64_t>(), 95.0)) feed(e);
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
}

// A kill between placing a moved stop and cancelling the old one leaves two full-size stops: the
// check keeps the tighter (the move's) one, names it in the book and cancels the other. A missing
// take-profit is reported, not placed.
TEST_F(SyncTest, TheCheckKeepsExactlyOneStopPerPosition) {
  const std::string id = entry_killed_after(2);
  const int64_t old_stop = live_algo("STOP_MARKET").value()["algoId"];
  const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
  const std::string moved_cid = make_stop_move_client_id("QK", kSym, clock_.now_ms() / 60'000, 99.0);
  const int64_t moved = algo("STOP_MARKET", moved_cid, 99.0, 1.0);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
  ASSERT_TRUE(fake_.set_algo_status(target, "CANCELED"));
  LOG_QUEUE.clear();
  run(om_->reconcile_positions_with_exchange());
  EXPECT_EQ(fake_.algo_order(old_stop).value()["algoStatus"], "CANCELED") << logs_.str();
  EXPECT_EQ(fake_.algo_order(moved).value()["algoStatus"], "NEW");
  EXPECT_EQ(live_algos(), 1u);
  const PositionRecord& r = tracker_->get_all_positions().begin()->second;
  EXPECT_EQ(r.sl_id, moved);
  EXPECT_EQ(r.sl_cid, moved_cid);
  EXPECT_DOUBLE_EQ(r.sl_price_for_check, 99.0);
  EXPECT_TRUE(notice("тейк-профит позиции 110 на бирже не найден")) << logs_.str();
  // Told once, not at every check.
  LOG_QUEUE.clear();
  run(om_->reconcile_positions_with_exchange());
  EXPECT_FALSE(notice("тейк-профит"));
  EXPECT_EQ(live_algos(), 1u);
  (void)id;
}

// The bot's own position on the exchange that the book lacks while running (its intent, or only
// its entry order's prefix) is registered and protected by the check; someone else's is left alone.
TEST_F(SyncTest, TheCheckTakesOverTheBotsPositionsOutsideTheBook) {
  struct Case {
    const char* name;
    const char* prefix;
    bool intent;
  };
  for (const Case& c : {Case{"with its intent", "QK", true}, Case{"someone else's", "web", false}}) {
    SCOPED_TRACE(c.name);
    fake_.set_price(kSym, 100.0);
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 0u);
    if (c.intent) {
      entry_killed_after(0);
    } else {
      clock_.advance(std::chrono::minutes(1));
      since_ms_ = clock_.now_ms();
      rest("futures_create_order", Json{{"symbol", kSym}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "1"},
                                        {"newClientOrderId", make_entry_client_id(c.prefix, kSym, "BUY", 1, 100.0)}});
    }
    fake_.clear_requests();
    run(om_->reconcile_positions_with_exchange());
    if (c.intent) {
      ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
      ASSERT_TRUE(live_algo("STOP_MARKET").has_value());
      EXPECT_EQ((*live_algo("STOP_MARKET"))["triggerPrice"], "95");
      EXPECT_TRUE(live_algo("TAKE_PROFIT_MARKET").has_value());
      for (const auto& e : fake_.trigger_algo_order_events(live_algo("STOP_MARKET").value()["algoId"].get<int64_t>(), 95.0))
        feed(e);
      ASSERT_EQ(rows().size(), 1u) << logs_.str();
      EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    } else {
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 1.0);
      EXPECT_EQ(fake_.count("/fapi/v1/order", "POST") + fake_.count("/fapi/v1/algoOrder", "POST"), 0u);
      // Looked up once, then known as someone else's.
      fake_.clear_requests();
      run(om_->reconcile_positions_with_exchange());
      EXPECT_EQ(fake_.count("/fapi/v1/allOrders"), 0u);
      rest("futures_create_order", Json{{"symbol", kSym}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "1"},
                                        {"reduceOnly", "true"}});
    }
  }
}

// After a close whose cancels all failed (REST down), the bot's stop left on the flat symbol is
// cancelled by the check that follows a close at once, although no position is tracked any more;
// an idle check costs one request (weight 5).
TEST_F(SyncTest, TheBotsOrdersOnAFlatSymbolAreCancelledWhileRunning) {
  const std::string id = entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u);
  const int64_t stop = live_algo("STOP_MARKET").value()["algoId"];
  const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
  fake_.set_price(kSym, 110.0);
  fake_.script("/fapi/v1/algoOrder", ScriptedReply::error(-1000, "down", 503), 50, "DELETE");
  fake_.script("/fapi/v1/allOpenOrders", ScriptedReply::error(-1000, "down", 503), 50, "DELETE");
  fake_.script("/fapi/v1/algoOpenOrders", ScriptedReply::error(-1000, "down", 503), 50, "DELETE");
  for (const auto& e : fake_.trigger_algo_order_events(target, 110.0)) feed(e);
  ASSERT_EQ(rows().size(), 1u) << logs_.str();
  ASSERT_EQ(tracker_->get_open_positions_count(), 0u);
  ASSERT_EQ(fake_.algo_order(stop).value()["algoStatus"], "NEW");
  fake_.clear_scripts();
  const auto took =
      run_reconcile_loop([&] { return fake_.algo_order(stop).value()["algoStatus"] == "CANCELED"; }, std::chrono::minutes(5));
  EXPECT_EQ(fake_.algo_order(stop).value()["algoStatus"], "CANCELED") << logs_.str();
  EXPECT_LT(took, std::chrono::seconds(30));  // at once, well before the 60 s interval
  // Found clean by the next check; after that an idle check reads the positions only.
  run(om_->reconcile_positions_with_exchange());
  fake_.clear_requests();
  run(om_->reconcile_positions_with_exchange());
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/fapi/v2/positionRisk");
  EXPECT_EQ(status_of(id), "closed");
}

// A check with a protected position costs 3 requests of weight 7: all positions (5), and the
// symbol's open orders and algo orders (1 each).
TEST_F(SyncTest, ACheckOfAProtectedPositionCostsThreeRequests) {
  entry_killed_after(2);
  restart();
  ASSERT_EQ(tracker_->get_open_positions_count(), 1u);
  fake_.clear_requests();
  run(om_->reconcile_positions_with_exchange());
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u) << logs_.str();
  int weight = 0;
  for (const auto& q : reqs) {
    if (q.path == "/fapi/v2/positionRisk") weight += 5;
    else {
      EXPECT_EQ(q.param("symbol").value_or(""), kSym) << q.path;
      weight += 1;
    }
  }
  EXPECT_LE(weight, 20);
}

// One 5xx on the startup sync's first reads: retried, and the close made while the bot was away
// is booked. When every read fails the recovery runs again on the check's interval and no entry
// is sent before it has run in full.
TEST_F(SyncTest, AFailedStartupReadIsRetriedAndEntriesWaitForTheRecovery) {
  for (const int failures : {1, 20}) {
    SCOPED_TRACE(failures);
    const std::string id = entry_killed_after(2);
    const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
    fake_.set_price(kSym, 110.0);
    fake_.trigger_algo_order_events(target, 110.0);
    stop_bot();
    clock_.advance(std::chrono::minutes(2));
    start_bot();
    fake_.script("/fapi/v2/positionRisk", ScriptedReply::error(-1000, "Service Unavailable", 503), failures, "GET");
    run(om_->sync_open_positions());
    if (failures > 1) {
      EXPECT_TRUE(rows().empty());
      EXPECT_FALSE(om_->open_guard()._begin_open_guard(kSym, "BUY").first);
      fake_.clear_scripts();
      run_reconcile_loop([&] { return status_of(id) == "closed" && !om_->reconciler().entries_blocked(kSym); },
                         std::chrono::minutes(5));
    }
    ASSERT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_EQ(rows()[0].exit_kind.value_or(""), "tp");
    EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u);
    const auto [ok, key] = om_->open_guard()._begin_open_guard(kSym, "BUY");
    EXPECT_TRUE(ok);
    om_->open_guard()._end_open_guard(kSym, key, false);
    fake_.clear_scripts();
  }
}

// A close booked just before a kill, its intent not yet marked: the restart finds its row in the
// history the reconciler is given and only marks the intent, without a second row.
TEST_F(SyncTest, ACloseAlreadyInTheHistoryIsNotBookedAgainAtTheRestart) {
  const std::string id = entry_killed_after(2);
  const int64_t target = live_algo("TAKE_PROFIT_MARKET").value()["algoId"];
  fake_.set_price(kSym, 110.0);
  fake_.trigger_algo_order_events(target, 110.0);
  TradeHistoryRow row;
  row.symbol = kSym;
  row.side = "BUY";
  row.entry_time = UtcTime(std::chrono::milliseconds(since_ms_));
  row.exit_time = clock_.now();
  row.entry_price = 100.0;
  row.exit_price = 110.0;
  row.quantity = 1.0;
  row.exit_kind = "tp";
  append_trade_stat(row, dir_ / "history.csv");
  restart();
  EXPECT_EQ(status_of(id), "closed");
  EXPECT_EQ(rows().size(), 1u) << logs_.str();
  EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
}

// A person added to the bot's position (the stream told the bot), then the bot's stop or
// take-profit filled while the bot was down: the restart books the bot's close once with its own
// fills, cancels what is left of the bot's orders, and leaves the person's quantity as it is,
// neither taken over nor closed; a further check and restart change nothing.
TEST_F(SyncTest, ABotsCloseWhileAwayBesideAPersonsQuantityIsBookedAndTheRestLeft) {
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "take-profit" : "stop");
    fake_.set_price(kSym, 100.0);
    const std::string id = entry_killed_after(2);
    restart();
    ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
    clock_.advance(std::chrono::seconds(5));
    const Json add = fake_.place_market_order(kSym, "BUY", 0.5).value();
    const int64_t person = add["orderId"].get<int64_t>();
    feed(*fake_.order_update_of(person));
    ASSERT_DOUBLE_EQ(tracker_->get_all_positions().begin()->second.quantity, 1.0) << logs_.str();
    stop_bot();
    clock_.advance(std::chrono::minutes(1));
    const double px = take ? 110.0 : 95.0;
    const int64_t closing = live_algo(take ? "TAKE_PROFIT_MARKET" : "STOP_MARKET").value()["algoId"];
    fake_.set_price(kSym, px);
    ASSERT_TRUE(fake_.trigger_algo_order(closing, px).has_value());
    clock_.advance(std::chrono::minutes(1));
    start_bot();
    run(om_->sync_open_positions());
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.5) << logs_.str();
    EXPECT_EQ(tracker_->get_open_positions_count(), 0u) << logs_.str();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u) << logs_.str();
    EXPECT_EQ(r[0].exit_kind.value_or(""), take ? "tp" : "sl");
    EXPECT_NEAR(*r[0].quantity, 1.0, 1e-9);
    EXPECT_NEAR(*r[0].pnl_net, exchange_net(kSym, {person}), 1e-6) << logs_.str();
    EXPECT_EQ(status_of(id), "closed");
    EXPECT_EQ(live_algos(), 0u) << logs_.str();
    for (const auto& o : fake_.orders())
      EXPECT_FALSE(o["symbol"] == kSym && (o["status"] == "NEW" || o["status"] == "PARTIALLY_FILLED")) << o.dump();
    run(om_->reconcile_positions_with_exchange());
    restart();
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.5) << logs_.str();
    EXPECT_EQ(tracker_->get_open_positions_count(), 0u) << logs_.str();
    EXPECT_EQ(rows().size(), 1u) << logs_.str();
    // The person closes their part: nothing of it is the bot's.
    const Json out = fake_.place_market_order(kSym, "SELL", 0.5, true).value();
    feed(*fake_.order_update_of(out["orderId"].get<int64_t>()));
    EXPECT_EQ(rows().size(), 1u) << logs_.str();
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0);
  }
}

// ---- the reconciler built alone from its parts: the exchange session on the fake exchange, the
// tracker, the book, and its peers as recorded lambdas ------------------------------------------

namespace {

class ReconcilerAloneTest : public ::testing::Test {
 protected:
  struct Finalized {
    std::string key, symbol, reason, kind;
    double qty = 0, price = 0;
    std::optional<int64_t> order_id;
    bool full = false, tp_linked = false;
  };
  struct Placed {
    std::string symbol, side, qty, sl, sl_cid, key;
    std::optional<std::string> tp;
  };

  void SetUp() override {
    exchange_ = std::make_unique<qb::testing::ScopedFakeExchangeClient>(fake_, clock_);
    logger_ = qb::testing::string_logger("reconciler_alone", logs_);
    cfg_ = Json{{"symbol_info", {{"BTCUSDT", {{"tickSize", "0.01"}, {"stepSize", "0.001"}, {"pricePrecision", 2}}}}}};
    tracker_ = std::make_unique<PositionTracker>(cfg_, logger_, clock_);
    ExchangeSession::Deps sd{[this]() -> const Json& { return cfg_; }, [this]() -> Clock& { return clock_; }, logger_, {}};
    session_ = std::make_unique<ExchangeSession>(std::move(sd), ExchangeSession::Settings{});
    journal_ = std::make_unique<TradeJournal>(TradeJournal::Deps{logger_, &book_, [this] { return tracker_.get(); }},
                                              TradeJournal::Settings{});
    notices_ = std::make_unique<OperatorNotices>(
        OperatorNotices::Deps{[this]() -> const Json& { return cfg_; }, [this]() -> Clock& { return clock_; }, logger_});
    Reconciler::Deps d;
    d.config = [this]() -> const Json& { return cfg_; };
    d.clock = [this]() -> Clock& { return clock_; };
    d.logger = logger_;
    d.tracker = [this] { return tracker_.get(); };
    d.session = session_.get();
    d.book = &book_;
    d.journal = journal_.get();
    d.notices = notices_.get();
    d.finalize_close = [this](std::string key, std::string symbol, double qty, double price, UtcTime, std::string reason,
                              std::optional<int64_t> order_id, bool full, std::string kind, bool tp_linked,
                              std::optional<double>) -> boost::asio::awaitable<void> {
      finalized_.push_back({key, symbol, reason, kind, qty, price, order_id, full, tp_linked});
      tracker_->remove_position(key);
      co_return;
    };
    d.close_symbol = [this](std::string symbol, std::string reason) -> boost::asio::awaitable<bool> {
      closed_.push_back(symbol + "|" + reason);
      co_return true;
    };
    d.place_protection = [this](std::string symbol, std::string side, std::string qty, std::string sl,
                                std::optional<std::string> tp, std::string, std::string sl_cid, std::string,
                                std::string key) -> boost::asio::awaitable<ProtectiveOrderIds> {
      placed_.push_back({symbol, side, qty, sl, sl_cid, key, tp});
      ProtectiveOrderIds ids;
      if (!placement_refused_) ids.sl_id = 4242;
      co_return ids;
    };
    reconciler_ = std::make_unique<Reconciler>(std::move(d), Reconciler::Settings{});
  }
  void TearDown() override {
    run(session_->_close_shared_client());
    reconciler_.reset();
    run(close_binance_client());
    exchange_.reset();
    LOG_QUEUE.clear();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return qb::testing::run_to_idle(io_, std::move(aw));
  }
  // The book's long BTCUSDT position of 1 @ 100 with its stop at 95 (not on the exchange).
  void track_long() {
    PositionOpenArgs a;
    a.sl_price_for_check = 95.0;
    ASSERT_TRUE(tracker_->add_position("BTCUSDT_1", "BUY", 1.0, 100.0, a));
  }

  qb::testing::ScopedTelegramEnv telegram_env_;
  ManualClock clock_;
  FakeExchange fake_{qb::testing::fake_exchange_options(clock_)};
  std::unique_ptr<qb::testing::ScopedFakeExchangeClient> exchange_;
  boost::asio::io_context io_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  std::unique_ptr<PositionTracker> tracker_;
  PositionBook book_;
  std::unique_ptr<ExchangeSession> session_;
  std::unique_ptr<TradeJournal> journal_;
  std::unique_ptr<OperatorNotices> notices_;
  std::unique_ptr<Reconciler> reconciler_;
  std::vector<Finalized> finalized_;
  std::vector<std::string> closed_;
  std::vector<Placed> placed_;
  bool placement_refused_ = false;
};

}  // namespace

// A position without a live stop: the stop goes back through the protection at its price, and
// the book names it; when the price is already past it, the symbol is closed at market instead.
TEST_F(ReconcilerAloneTest, AMissingStopIsPlacedAgainOrTheSymbolClosedWhenCrossed) {
  struct Case {
    double mark;
    bool placed;
  };
  for (const Case c : {Case{100.0, true}, Case{90.0, false}}) {
    SCOPED_TRACE(c.mark);
    placed_.clear();
    closed_.clear();
    tracker_->remove_position("BTCUSDT_1");
    fake_.set_price("BTCUSDT", c.mark);
    fake_.set_position("BTCUSDT", 1.0, 100.0);
    track_long();
    run(reconciler_->reconcile_positions_with_exchange());
    const PositionRecord* r = tracker_->get_position("BTCUSDT_1");
    ASSERT_TRUE(r);
    if (c.placed) {
      ASSERT_EQ(placed_.size(), 1u) << logs_.str();
      EXPECT_EQ(placed_[0].symbol, "BTCUSDT");
      EXPECT_EQ(placed_[0].side, "BUY");
      EXPECT_EQ(placed_[0].qty, "1");
      EXPECT_EQ(placed_[0].sl, "95");
      EXPECT_FALSE(placed_[0].tp);
      EXPECT_EQ(placed_[0].key, "BTCUSDT_1");
      EXPECT_EQ(r->sl_id, 4242);
      EXPECT_EQ(r->sl_cid, placed_[0].sl_cid);
      EXPECT_TRUE(book_.is_algo(4242));
      EXPECT_TRUE(closed_.empty());
    } else {
      EXPECT_TRUE(placed_.empty());
      EXPECT_EQ(closed_, std::vector<std::string>{"BTCUSDT|SL missing"});
    }
  }
}

// A missing stop the exchange refuses is tried again at every look, and told once until it is in
// place.
TEST_F(ReconcilerAloneTest, AStopThatCannotBePlacedIsTriedAgainAndToldOnce) {
  fake_.set_price("BTCUSDT", 100.0);
  fake_.set_position("BTCUSDT", 1.0, 100.0);
  track_long();
  placement_refused_ = true;
  auto told = [] {
    std::size_t n = 0;
    for (const auto& l : LOG_QUEUE.snapshot()) n += l.find("новый выставить не удалось") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 4; ++i) {
    run(reconciler_->reconcile_positions_with_exchange());
    clock_.advance(std::chrono::seconds(5));  // the loop's next look
  }
  EXPECT_EQ(placed_.size(), 4u);
  EXPECT_EQ(told(), 1u);
  std::set<std::string> ids;
  for (const auto& p : placed_) ids.insert(p.sl_cid);
  EXPECT_EQ(ids.size(), 4u);  // never one id twice
  placement_refused_ = false;
  run(reconciler_->reconcile_positions_with_exchange());
  EXPECT_EQ(tracker_->get_position("BTCUSDT_1")->sl_id, 4242);
  EXPECT_EQ(told(), 1u);
}

// The exchange shows the symbol flat and no order of the bot closed it: the close is booked as a
// manual exit at the mark price, for the whole position.
TEST_F(ReconcilerAloneTest, APositionTheExchangeShowsFlatIsBookedAsAManualExitAtTheMark) {
  fake_.set_price("BTCUSDT", 97.0);
  track_long();
  run(reconciler_->reconcile_positions_with_exchange());
  ASSERT_EQ(finalized_.size(), 1u) << logs_.str();
  const Finalized& f = finalized_[0];
  EXPECT_EQ(f.key, "BTCUSDT_1");
  EXPECT_EQ(f.symbol, "BTCUSDT");
  EXPECT_DOUBLE_EQ(f.qty, 1.0);
  EXPECT_DOUBLE_EQ(f.price, 97.0);
  EXPECT_EQ(f.reason, "manual/market_exit");
  EXPECT_EQ(f.kind, "manual");
  EXPECT_FALSE(f.order_id);
  EXPECT_TRUE(f.full);
  EXPECT_FALSE(f.tp_linked);
}

// In a backtest there is no exchange to converge on: the check, its events and its loop leave the
// book and the exchange alone.
TEST_F(ReconcilerAloneTest, ABacktestsReconcilerNeitherReadsNorChangesAnything) {
  Reconciler::Deps d;
  d.config = [this]() -> const Json& { return cfg_; };
  d.clock = [this]() -> Clock& { return clock_; };
  d.logger = logger_;
  d.tracker = [this] { return tracker_.get(); };
  d.session = session_.get();
  d.book = &book_;
  d.journal = journal_.get();
  d.notices = notices_.get();
  d.is_backtest = true;
  Reconciler backtest(std::move(d), Reconciler::Settings{});
  fake_.set_price("BTCUSDT", 100.0);
  fake_.set_position("BTCUSDT", 1.0, 100.0);
  track_long();
  fake_.clear_requests();
  run(backtest.reconcile_positions_with_exchange());
  run(backtest.stop_removed("BTCUSDT_1", "QK_S_1", 7, "CANCELED"));
  run(backtest.position_grew("BTCUSDT_1"));
  run(backtest.reconcile_loop());
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(tracker_->get_position("BTCUSDT_1")->sl_id);
}
