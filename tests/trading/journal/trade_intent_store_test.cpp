#include "trading/journal/trade_intent_store.hpp"

#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qb;
namespace fs = std::filesystem;

namespace {

template <class T>
T await_run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

class TradeIntentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_intent_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> sqlite_names(const fs::path& db, const char* type) {
    sqlite3* h = nullptr;
    sqlite3_open(db.string().c_str(), &h);
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT name FROM sqlite_master WHERE type='") + type + "' ORDER BY name";
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  std::string journal_mode(const fs::path& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.string().c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr);
    std::string mode;
    if (sqlite3_step(st) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return mode;
  }

  fs::path dir_;
};

TradeIntentPlan plan() {
  TradeIntentPlan p;
  p.symbol = "BTCUSDT";
  p.side = "BUY";
  p.qty = 0.012;
  p.planned_sl = 64000.5;
  p.planned_tp = std::nullopt;
  p.entry_client_id = "QK_BTCUSDT_B_1718000000000_65000";
  p.meta = Json{{"strategy", "pivot_breakout"}, {"entry_tf", "5m"}, {"note", "проверка"}};
  return p;
}

}  // namespace

TEST_F(TradeIntentStoreTest, CreatesFolderTableIndexesAndWal) {
  fs::path db = dir_ / "trade_history" / "trade_intents.sqlite3";
  TradeIntentStore store(db);
  EXPECT_TRUE(fs::is_directory(dir_ / "trade_history"));
  EXPECT_FALSE(fs::exists(db));
  await_run(store.init());
  await_run(store.init());
  std::string id = await_run(store.create_intent(plan()));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(sqlite_names(db, "table"), std::vector<std::string>{"trade_intents"});
  EXPECT_EQ(sqlite_names(db, "index"),
            (std::vector<std::string>{"idx_trade_intents_status", "idx_trade_intents_symbol", "sqlite_autoindex_trade_intents_1"}));
  EXPECT_EQ(journal_mode(db), "wal");

  auto row = store.read_intent(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"], "created");
  EXPECT_EQ((*row)["symbol"], "BTCUSDT");
  EXPECT_DOUBLE_EQ((*row)["qty"].get<double>(), 0.012);
  EXPECT_DOUBLE_EQ((*row)["planned_sl"].get<double>(), 64000.5);
  EXPECT_TRUE((*row)["planned_tp"].is_null());
  EXPECT_TRUE((*row)["entry_order_id"].is_null());
  EXPECT_EQ(Json::parse((*row)["meta_json"].get<std::string>())["note"], "проверка");
  EXPECT_NE((*row)["meta_json"].get<std::string>().find("проверка"), std::string::npos);
  EXPECT_EQ((*row)["created_ts"], (*row)["updated_ts"]);
}

TEST_F(TradeIntentStoreTest, ColumnsInOrder) {
  TradeIntentStore store(dir_ / "x.sqlite3");
  await_run(store.init());
  sqlite3* h = nullptr;
  sqlite3_open((dir_ / "x.sqlite3").string().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA table_info(trade_intents)", -1, &st, nullptr);
  std::vector<std::string> names, types;
  std::vector<int> notnull;
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    types.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    notnull.push_back(sqlite3_column_int(st, 3));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(names, TradeIntentStore::columns());
  EXPECT_EQ(types, (std::vector<std::string>{"TEXT", "INTEGER", "INTEGER", "TEXT", "TEXT", "TEXT", "REAL", "REAL", "REAL",
                                             "TEXT", "INTEGER", "REAL", "REAL", "INTEGER", "INTEGER", "TEXT", "TEXT",
                                             "TEXT", "INTEGER", "REAL"}));
  EXPECT_EQ(notnull, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(TradeIntentStoreTest, SuccessfulPathEndsDone) {
  TradeIntentStore store(dir_ / "j.sqlite3");
  await_run(store.init());
  std::string id = await_run(store.create_intent(plan()));
  await_run(store._update(id, "created", Json{{"qty", 0.010}}));
  await_run(store.set_entry_sent(id, 12345, std::string("QK_BTCUSDT_B_1718000000000_65000")));
  await_run(store.set_entry_filled(id, 65010.0, 0.010));
  await_run(store.set_protection_sent(id, 111, std::nullopt));
  auto mid = store.read_intent(id);
  EXPECT_EQ((*mid)["status"], "protection_sent");
  EXPECT_TRUE((*mid)["tp_order_id"].is_null());
  await_run(store.set_protection_sent(id, 111, 222));
  await_run(store.set_done(id));
  auto row = store.read_intent(id);
  EXPECT_EQ((*row)["status"], "done");
  EXPECT_EQ((*row)["entry_order_id"], 12345);
  EXPECT_DOUBLE_EQ((*row)["qty"].get<double>(), 0.010);
  EXPECT_DOUBLE_EQ((*row)["entry_avg_price"].get<double>(), 65010.0);
  EXPECT_DOUBLE_EQ((*row)["filled_qty"].get<double>(), 0.010);
  EXPECT_EQ((*row)["sl_order_id"], 111);
  EXPECT_EQ((*row)["tp_order_id"], 222);
  EXPECT_TRUE((*row)["last_error"].is_null());
}

// The position's current stop: named by the first protection, moved by set_current_stop without a
// change of status, read back by both readers; null for rows of a file made before the columns.
TEST_F(TradeIntentStoreTest, CurrentStopFollowsEveryMove) {
  struct Case {
    const char* name;
    bool old_file;                         // made with the table of the previous layout
    std::optional<std::string> given_cid;  // set_protection_sent's own client id
    std::string want_cid;
    double want_price;
  };
  const std::string child = "QK_BTCUSDT_B_1718000000000_6500S";
  for (const Case& c : {Case{"new file, derived child", false, std::nullopt, child, 64000.5},
                        Case{"old file, derived child", true, std::nullopt, child, 64000.5},
                        Case{"given id", false, std::string("QK_BTCUSDT_SL_28633333_640000000"), "QK_BTCUSDT_SL_28633333_640000000", 64000.5}}) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir_ / (std::string(c.old_file ? "old" : "new") + (c.given_cid ? "g" : "") + ".sqlite3");
    std::string old_id;
    if (c.old_file) {
      sqlite3* h = nullptr;
      sqlite3_open(db.string().c_str(), &h);
      sqlite3_exec(h,
                   "CREATE TABLE trade_intents (intent_id TEXT PRIMARY KEY, created_ts INTEGER NOT NULL, updated_ts "
                   "INTEGER NOT NULL, status TEXT NOT NULL, symbol TEXT NOT NULL, side TEXT NOT NULL, qty REAL NOT NULL, "
                   "planned_sl REAL, planned_tp REAL, entry_client_id TEXT, entry_order_id INTEGER, entry_avg_price REAL, "
                   "filled_qty REAL, sl_order_id INTEGER, tp_order_id INTEGER, last_error TEXT, meta_json TEXT NOT NULL);"
                   "INSERT INTO trade_intents VALUES ('old1', 1, 1, 'done', 'ETHUSDT', 'BUY', 1.0, 95.0, 110.0, "
                   "'QK_ETHUSDT_B_1_100', 7, 100.0, 1.0, 8, 9, NULL, '{}');",
                   nullptr, nullptr, nullptr);
      sqlite3_close(h);
      old_id = "old1";
    }
    TradeIntentStore store(db);
    if (c.old_file) {
      // Read before anything migrated the file, then after.
      auto before = store.read_intent(old_id);
      ASSERT_TRUE(before);
      EXPECT_TRUE((*before)["current_sl_client_id"].is_null());
      EXPECT_EQ((*before)["sl_order_id"], 8);
      auto unfinished = await_run(store.read_unfinished());
      ASSERT_EQ(unfinished.size(), 1u);
      EXPECT_TRUE(unfinished[0]["current_sl_price"].is_null());
      EXPECT_EQ(unfinished[0]["status"], "done");
    }
    await_run(store.init());
    TradeIntentPlan p = plan();
    p.entry_client_id = child.substr(0, 31);
    const std::string id = await_run(store.create_intent(p));
    EXPECT_TRUE(store.read_intent(id).value()["current_sl_order_id"].is_null());
    await_run(store.set_entry_sent(id, 12345, p.entry_client_id));
    await_run(store.set_protection_sent(id, 111, std::nullopt, c.given_cid));
    auto row = store.read_intent(id).value();
    EXPECT_EQ(row["status"], "protection_sent");
    EXPECT_EQ(row["current_sl_client_id"], c.want_cid);
    EXPECT_EQ(row["current_sl_order_id"], 111);
    EXPECT_DOUBLE_EQ(row["current_sl_price"].get<double>(), c.want_price);
    // A later protection write (the take-profit) keeps the stop already named.
    await_run(store.set_current_stop(id, "QK_BTCUSDT_SL_28633334_650100000", 333, 65010.0));
    await_run(store.set_protection_sent(id, 111, 222));
    await_run(store.set_done(id));
    await_run(store.set_current_stop(id, "QK_BTCUSDT_SL_28633335_650500000", std::nullopt, 65050.0));
    for (const Json& r : {store.read_intent(id).value(), await_run(store.read_unfinished()).back()}) {
      EXPECT_EQ(r["intent_id"], id);
      EXPECT_EQ(r["status"], "done");
      EXPECT_EQ(r["current_sl_client_id"], "QK_BTCUSDT_SL_28633335_650500000");
      EXPECT_TRUE(r["current_sl_order_id"].is_null());
      EXPECT_DOUBLE_EQ(r["current_sl_price"].get<double>(), 65050.0);
      EXPECT_EQ(r["sl_order_id"], 111);
    }
    if (c.old_file) {
      auto migrated = store.read_intent(old_id).value();
      EXPECT_EQ(migrated["status"], "done");
      EXPECT_TRUE(migrated["current_sl_client_id"].is_null());
      EXPECT_EQ(migrated["tp_order_id"], 9);
    }
  }
}

TEST_F(TradeIntentStoreTest, LastErrorCutAndUnknownIdIgnored) {
  TradeIntentStore store(dir_ / "j.sqlite3");
  await_run(store.init());
  std::string id = await_run(store.create_intent(plan()));
  await_run(store.set_failed(id, std::string(2000, 'e')));
  EXPECT_EQ((*store.read_intent(id))["last_error"].get<std::string>().size(), 800u);
  await_run(store.set_needs_attention(id, "protection missing after placement: SL+TP"));
  EXPECT_EQ((*store.read_intent(id))["status"], "needs_attention");
  EXPECT_NO_THROW(await_run(store.set_done("00000000000000000000000000000000")));
  EXPECT_EQ(store.read_all().size(), 1u);
}

TEST_F(TradeIntentStoreTest, UpdateRejectsForeignColumnNames) {
  TradeIntentStore store(dir_ / "j.sqlite3");
  await_run(store.init());
  std::string id = await_run(store.create_intent(plan()));
  EXPECT_THROW(await_run(store._update(id, "created", Json{{"qty=0; DROP TABLE trade_intents; --", 1}})), std::invalid_argument);
  EXPECT_THROW(await_run(store._update(id, "created", Json{{"intent_id", "x"}})), std::invalid_argument);
  // Values are bound: text that looks like SQL is stored as it is.
  await_run(store.set_failed(id, "x'); DROP TABLE trade_intents; --"));
  EXPECT_EQ((*store.read_intent(id))["last_error"], "x'); DROP TABLE trade_intents; --");
}

TEST_F(TradeIntentStoreTest, FailedWriteIsLoggedAndRaised) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("intent_test", sink);
  fs::path db = dir_ / "sub" / "j.sqlite3";
  TradeIntentStore store(db, logger);
  fs::remove_all(dir_ / "sub");
  fs::create_directories(db);  // a folder where the database file should be
  EXPECT_THROW(await_run(store.init()), TradeIntentStoreError);
  EXPECT_THROW(await_run(store.create_intent(plan())), TradeIntentStoreError);
  logger->flush();
  EXPECT_NE(out.str().find("[INTENT] init failed:"), std::string::npos);
  EXPECT_NE(out.str().find("[INTENT] create_intent failed:"), std::string::npos);
}

TEST_F(TradeIntentStoreTest, RowSurvivesProcessDyingBeforeShutdown) {
  // The child process runs this test again from the start: it takes the parent's folder from the environment.
  const char* env_key = "QB_INTENT_CRASH_DB";
  const char* inherited = std::getenv(env_key);
  const bool in_child = inherited != nullptr;
  fs::path db = in_child ? fs::path(inherited) : dir_ / "j.sqlite3";
  if (in_child) fs::remove_all(dir_);
  ::setenv(env_key, db.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child writes a row and ends without closing the store (no destructors, no checkpoint).
  EXPECT_EXIT(
      {
        TradeIntentStore store(db);
        await_run(store.init());
        std::string id = await_run(store.create_intent(plan()));
        await_run(store.set_entry_sent(id, 777, std::nullopt));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  ::unsetenv(env_key);
  EXPECT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
  TradeIntentStore again(db);
  await_run(again.init());
  auto rows = again.read_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "entry_sent");
  EXPECT_EQ(rows[0]["entry_order_id"], 777);
  EXPECT_EQ(rows[0]["symbol"], "BTCUSDT");
}

TEST_F(TradeIntentStoreTest, ConstructorFailsWhenFolderCannotBeMade) {
  fs::path file = dir_ / "plainfile";
  { std::ofstream(file) << "x"; }
  EXPECT_THROW(TradeIntentStore(file / "trade_history" / "t.sqlite3"), TradeIntentStoreError);
}
