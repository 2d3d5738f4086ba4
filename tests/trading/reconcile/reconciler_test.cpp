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
#include "platform/base/async.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/order_manager.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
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
  // The exchange's net result of the symbol's trades since `since_ms_`: realized PnL less every
  // commission.
  double exchange_net(const std::string& symbol) {
    double net = 0;
    for (const auto& t : fake_.user_trades())
      if (t["symbol"] == symbol && t["time"].get<int64_t>() >= since_ms_)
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
    EXPECT_TRUE(tracker_->external_symbols.empty());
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
// belongs, so it is closed at market and booked; a position someone else opened stays external.
TEST_F(SyncTest, WithoutItsJournalTheBotsEntryIsKnownByItsClientId) {
  struct Case {
    const char* name;
    const char* prefix;
    bool target_left;  // its take-profit is still open, its stop is not
    bool bots;
  };
  for (const Case& c : {Case{"bare entry", "QK", false, true}, Case{"only its target left", "QK", true, true},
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
    if (c.target_left) algo("TAKE_PROFIT_MARKET", _child_cid(cid, "T"), 110.0, 1.0);
    restart();
    if (c.bots) {
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0) << logs_.str();
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_TRUE(notice("🔥 **АВАРИЯ!** Не удалось выставить SL для `ETHUSDT`. ENTRY уже есть, защиты нет.")) << logs_.str();
      ASSERT_EQ(rows().size(), 1u) << logs_.str();
      EXPECT_NEAR(*rows()[0].pnl_net, exchange_net(kSym), 1e-6);
      EXPECT_EQ(live_algos(), 0u);
      EXPECT_TRUE(tracker_->external_symbols.empty());
    } else {
      EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 1.0);
      EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
      EXPECT_TRUE(tracker_->external_symbols.count(kSym));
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

// A moved stop that filled while the bot was away is booked as a stop-loss.
TEST_F(SyncTest, MovedStopFilledWhileAwayIsBookedAsAStopLoss) {
  const std::string id = entry_killed_after(2);
  const int64_t old_sl = live_algo("STOP_MARKET").value()["algoId"];
  fake_.set_price(kSym, 102.0);
  const std::string move_cid = make_stop_move_client_id("QK", kSym, clock_.now_ms() / 60000, 100.08);
  const int64_t moved = algo("STOP_MARKET", move_cid, 100.08, 1.0);
  run(om_->journal().store()->set_current_stop(id, move_cid, moved, 100.08));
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
    if (c.overdue)
      om_->book().add_pending_cid("QK_LATE", Json{{"symbol", "BTCUSDT"}, {"type", "SL"},
                                                    {"ts", clock_.now_ms() / 1000.0 - 40}});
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

// Seeded random schedules of lost answers, unknown outcomes, error bursts, lost stream events and
// kills with restarts around one trade each. After each: the position had its stop whenever the
// bot was up, the close is booked once with the exchange's result, there was one entry at most,
// and nothing is left on the flat symbol.
TEST_F(SyncTest, ChaosSchedulesKeepTheMoneyPathWhole) {
  cfg_["risk_management"] = {{"risk_amount", 10}, {"trade_cooldown_minutes", 0}};
  cfg_["tp_management"] = {{"mode", "RR"}, {"tp_rr_ratio", 2}, {"tp_order_type", "TAKE_PROFIT_MARKET"}};
  cfg_["leverage"] = 10;
  cfg_["ai_assistant"] = {{"trade_guard", {{"rejected_signal_observer", {{"enabled", false}}}}}};
  cfg_["symbol_info"][kSym]["minQty"] = "0.001";
  constexpr int kSchedules = 20;
  int kills = 0, faults = 0, booked = 0;
  for (int seed = 1; seed <= kSchedules; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    clock_.advance(std::chrono::minutes(3));
    since_ms_ = clock_.now_ms();
    fake_.set_price(kSym, 100.0);
    fake_.clear_scripts();
    fs::remove(dir_ / "history.csv");
    om_->set_gpt_guard(nullptr);
    // The entry with its fault.
    const int fault = pick(6);
    faults += fault != 0;
    switch (fault) {
      case 1: fake_.script("/fapi/v1/order", ScriptedReply::answer_lost(), 1, "POST"); break;
      case 2: fake_.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1007, "execution status unknown"), 1, "POST"); break;
      case 3: fake_.script("/fapi/v1/order", ScriptedReply::handled_then_error(-1000, "Bad Gateway", 502), 1, "POST"); break;
      case 4: fake_.script("/fapi/v1/algoOrder", ScriptedReply::answer_lost(), 1, "POST"); break;
      case 5: fake_.script("/fapi/v1/order", ScriptedReply::error(-1000, "busy", 503).when_param("orderId"), 2, "GET"); break;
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
    const bool kill = pick(2) == 0;
    if (kill) {
      ++kills;
      run_killed_after(io_, om_->place_trade(nullptr, sig), 5 + pick(200));
      fake_.clear_scripts();
      restart();
    } else {
      run(om_->place_trade(nullptr, sig));
      fake_.clear_scripts();
    }
    auto entries = [&] {
      std::size_t n = 0;
      for (const auto& o : fake_.orders())
        if (o["symbol"] == kSym && o["type"] == "MARKET" && !o["reduceOnly"].get<bool>() &&
            o["updateTime"].get<int64_t>() >= since_ms_ && std::stod(o["executedQty"].get<std::string>()) > 0)
          ++n;
      return n;
    };
    EXPECT_LE(entries(), 1u) << logs_.str();
    const bool entered = entries() == 1;
    // Whenever a position is open the bot is up with it protected.
    if (std::fabs(fake_.position_amount(kSym)) > 1e-9) {
      ASSERT_TRUE(live_algo("STOP_MARKET").has_value()) << logs_.str();
      ASSERT_EQ(tracker_->get_open_positions_count(), 1u) << logs_.str();
      // The close, and how the bot learns of it.
      const bool take = pick(2) == 0;
      const auto order = live_algo(take ? "TAKE_PROFIT_MARKET" : "STOP_MARKET");
      ASSERT_TRUE(order.has_value()) << logs_.str();
      const double px = std::stod((*order)["triggerPrice"].get<std::string>());
      const int how = pick(4);
      if (how == 3) stop_bot();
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
        default:  // while the bot was down
          clock_.advance(std::chrono::minutes(1));
          start_bot();
          run(om_->sync_open_positions());
          break;
      }
      if (tracker_->get_open_positions_count() > 0) run(om_->reconcile_positions_with_exchange());  // after a burst
      fake_.clear_scripts();
    }
    // A further restart books nothing more.
    restart();
    EXPECT_DOUBLE_EQ(fake_.position_amount(kSym), 0.0) << logs_.str();
    EXPECT_EQ(tracker_->get_open_positions_count(), 0u);
    const auto r = rows();
    ASSERT_EQ(r.size(), entered ? 1u : 0u) << logs_.str();
    if (entered) {
      EXPECT_NEAR(*r[0].pnl_net, exchange_net(kSym), 1e-6) << logs_.str();
      ++booked;
    }
    EXPECT_EQ(live_algos(), 0u) << logs_.str();
    for (const auto& o : fake_.orders())
      EXPECT_FALSE(o["symbol"] == kSym && (o["status"] == "NEW" || o["status"] == "PARTIALLY_FILLED")) << o.dump();
  }
  std::cout << "[ CHAOS ] schedules=" << kSchedules << " kills=" << kills << " entry faults=" << faults
            << " closes booked=" << booked << "\n";
}
