#include "trading/journal/trade_intent_store.hpp"

#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "trading/journal/client_order_id.hpp"

#include <sqlite3.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace qb {

// One connection for the store's life. WAL with synchronous=NORMAL: a commit is in the WAL file
// before the call returns, so it survives a crash of this process; only an OS crash or power loss
// can lose the last commits (the WAL is synced at checkpoints, not on every commit).
struct TradeIntentStore::Conn {
  std::mutex mu;
  sqlite3* h = nullptr;
  bool schema_ready = false;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts;

  ~Conn() { close(); }

  // Runs fn on the open connection, one caller at a time.
  template <class F>
  void use(const std::filesystem::path& path, F&& fn) {
    std::lock_guard<std::mutex> lock(mu);
    open(path);
    fn(*this);
  }

  void close() {
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    stmts.clear();
    if (h) sqlite3_close_v2(h);
    h = nullptr;
    schema_ready = false;
  }

  // Opens the database when it is not open yet (a failed open is tried again by the next call).
  void open(const std::filesystem::path& path) {
    if (h) return;
    int rc = sqlite3_open_v2(path.string().c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
      sqlite3_close_v2(h);
      h = nullptr;
      throw TradeIntentStoreError(fmt::format("cannot open {}: {}", path.string(), msg));
    }
    sqlite3_busy_timeout(h, 30000);
    try {
      exec("PRAGMA journal_mode=WAL;");
      exec("PRAGMA synchronous=NORMAL;");
    } catch (...) {
      close();
      throw;
    }
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(h);
      sqlite3_free(err);
      if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr);
      throw TradeIntentStoreError(msg);
    }
  }

  sqlite3_stmt* prepared(const std::string& sql) {
    if (auto it = stmts.find(sql); it != stmts.end()) return it->second;
    if (stmts.size() >= 64) {  // update statements vary with their columns; keep the cache small
      for (auto& [k, st] : stmts) sqlite3_finalize(st);
      stmts.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(h, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(h);
      sqlite3_finalize(st);
      throw TradeIntentStoreError(msg);
    }
    stmts.emplace(sql, st);
    return st;
  }

  // Runs one statement with bound values; rows go to on_row when given.
  template <class OnRow>
  void run(const std::string& sql, const std::vector<Json>& binds, OnRow&& on_row) {
    sqlite3_stmt* st = prepared(sql);
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{st};
    for (std::size_t i = 0; i < binds.size(); ++i) bind(st, static_cast<int>(i + 1), binds[i]);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        on_row(st);
        continue;
      }
      throw TradeIntentStoreError(sqlite3_errmsg(h));
    }
  }
  void run(const std::string& sql, const std::vector<Json>& binds) {
    run(sql, binds, [](sqlite3_stmt*) {});
  }
  // The rows of a query, each as a mapping of the table's columns.
  std::vector<Json> rows(const std::string& sql, const std::vector<Json>& binds);
  // A file made before the current-stop columns gets them (null in its old rows).
  void add_missing_columns() {
    std::set<std::string> have;
    run("PRAGMA table_info(trade_intents)", {}, [&](sqlite3_stmt* st) {
      if (const unsigned char* t = sqlite3_column_text(st, 1)) have.insert(reinterpret_cast<const char*>(t));
    });
    for (const auto& [name, type] : {std::pair{"current_sl_client_id", "TEXT"}, std::pair{"current_sl_order_id", "INTEGER"},
                                     std::pair{"current_sl_price", "REAL"}})
      if (!have.count(name)) exec(fmt::format("ALTER TABLE trade_intents ADD COLUMN {} {};", name, type).c_str());
  }

 private:
  void bind(sqlite3_stmt* st, int i, const Json& v) {
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(st, i);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
      rc = sqlite3_bind_int64(st, i, v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
      rc = sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(v.get<uint64_t>()));
    } else if (v.is_number_float()) {
      rc = sqlite3_bind_double(st, i, v.get<double>());
    } else {
      std::string s = v.is_string() ? v.get<std::string>() : v.dump();
      rc = sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw TradeIntentStoreError(sqlite3_errmsg(h));
  }
};

namespace {

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const unsigned char* t = sqlite3_column_text(st, i);
      return std::string(t ? reinterpret_cast<const char*>(t) : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
  }
}

// The database work of one operation on the worker pool. The lambda is moved into a named
// awaitable before it is awaited (no temporaries with destructors inside co_await expressions).
boost::asio::awaitable<void> on_worker(std::function<void()> fn) { return run_blocking(std::move(fn)); }

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const std::vector<std::string>& TradeIntentStore::columns() {
  static const std::vector<std::string> cols = {
      "intent_id",      "created_ts",  "updated_ts",   "status",          "symbol",    "side",
      "qty",            "planned_sl",  "planned_tp",   "entry_client_id", "entry_order_id",
      "entry_avg_price", "filled_qty", "sl_order_id",  "tp_order_id",     "last_error", "meta_json",
      "current_sl_client_id", "current_sl_order_id", "current_sl_price"};
  return cols;
}

std::vector<Json> TradeIntentStore::Conn::rows(const std::string& sql, const std::vector<Json>& binds) {
  std::vector<Json> out;
  const auto& cols = columns();
  run(sql, binds, [&](sqlite3_stmt* st) {
    // By name: a file not migrated yet has fewer columns; those it lacks read as null.
    Json row = Json::object();
    for (const auto& c : cols) row[c] = nullptr;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i)
      if (const char* name = sqlite3_column_name(st, i)) row[name] = column_value(st, i);
    out.push_back(std::move(row));
  });
  return out;
}

TradeIntentStore::TradeIntentStore(std::filesystem::path db_path, std::shared_ptr<spdlog::logger> logger,
                                   const Clock& clock)
    : db_path_(std::move(db_path)), logger_(std::move(logger)), clock_(&clock), conn_(std::make_unique<Conn>()) {
  if (!logger_) logger_ = get_logger("trade_intent_store");
  std::filesystem::path dir = db_path_.parent_path();
  if (dir.empty()) dir = std::filesystem::current_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw TradeIntentStoreError(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  }
}

TradeIntentStore::~TradeIntentStore() = default;

std::string TradeIntentStore::new_intent_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char x : b) {
    s.push_back(hex[x >> 4]);
    s.push_back(hex[x & 0x0f]);
  }
  return s;
}

void TradeIntentStore::log_failure(const char* op, const std::exception& e) const {
  try {
    logger_->warn("[INTENT] {} failed: {}", op, e.what());
  } catch (...) {
  }
}

boost::asio::awaitable<void> TradeIntentStore::init() {
  Conn* conn = conn_.get();
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    if (conn->schema_ready) co_return;
  }
  auto path = db_path_;
  std::function<void()> work = [conn, path] {
    conn->use(path, [](Conn& db) {
      if (db.schema_ready) return;
      db.exec(
          "BEGIN;"
          "CREATE TABLE IF NOT EXISTS trade_intents ("
          "intent_id TEXT PRIMARY KEY,"
          "created_ts INTEGER NOT NULL,"
          "updated_ts INTEGER NOT NULL,"
          "status TEXT NOT NULL,"
          "symbol TEXT NOT NULL,"
          "side TEXT NOT NULL,"
          "qty REAL NOT NULL,"
          "planned_sl REAL,"
          "planned_tp REAL,"
          "entry_client_id TEXT,"
          "entry_order_id INTEGER,"
          "entry_avg_price REAL,"
          "filled_qty REAL,"
          "sl_order_id INTEGER,"
          "tp_order_id INTEGER,"
          "last_error TEXT,"
          "meta_json TEXT NOT NULL,"
          "current_sl_client_id TEXT,"
          "current_sl_order_id INTEGER,"
          "current_sl_price REAL);"
          "CREATE INDEX IF NOT EXISTS idx_trade_intents_status ON trade_intents(status);"
          "CREATE INDEX IF NOT EXISTS idx_trade_intents_symbol ON trade_intents(symbol);"
          "COMMIT;");
      db.add_missing_columns();
      db.schema_ready = true;
    });
  };
  auto aw = on_worker(std::move(work));
  try {
    co_await std::move(aw);
  } catch (const std::exception& e) {
    log_failure("init", e);
    throw;
  }
}

boost::asio::awaitable<std::string> TradeIntentStore::create_intent(TradeIntentPlan plan) {
  auto path = db_path_;
  const int64_t now = clock_->now_ms() / 1000;
  std::string id = new_intent_id();
  std::string meta = (plan.meta.is_null() ? Json::object() : plan.meta).dump();
  std::vector<Json> binds;
  for (Json v : {Json(id), Json(now), Json(now), Json("created"), Json(plan.symbol), Json(plan.side), Json(plan.qty),
                 opt(plan.planned_sl), opt(plan.planned_tp), opt(plan.entry_client_id), Json(meta)})
    binds.push_back(std::move(v));
  Conn* conn = conn_.get();
  std::function<void()> work = [conn, path, binds] {
    conn->use(path, [&](Conn& db) {
      db.run(
          "INSERT INTO trade_intents (intent_id, created_ts, updated_ts, status, symbol, side, qty, planned_sl, "
          "planned_tp, entry_client_id, meta_json) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
          binds);
    });
  };
  auto aw = on_worker(std::move(work));
  try {
    co_await std::move(aw);
  } catch (const std::exception& e) {
    log_failure("create_intent", e);
    throw;
  }
  co_return id;
}

boost::asio::awaitable<void> TradeIntentStore::_update(std::string intent_id, std::string status, Json fields) {
  if (fields.is_null()) fields = Json::object();
  if (!fields.is_object()) throw std::invalid_argument("intent fields must be a mapping");
  const auto& cols = columns();
  std::string sql = "UPDATE trade_intents SET updated_ts=?, status=?";
  std::vector<Json> binds;
  binds.push_back(clock_->now_ms() / 1000);
  binds.push_back(status);
  for (const auto& [k, v] : fields.items()) {
    if (k == "intent_id" || k == "created_ts" || k == "updated_ts" || k == "status" ||
        std::find(cols.begin(), cols.end(), k) == cols.end())
      throw std::invalid_argument(fmt::format("not an updatable intent column: {}", k));
    sql += fmt::format(", {}=?", k);
    binds.push_back(v);
  }
  sql += " WHERE intent_id=?";
  binds.push_back(intent_id);
  auto path = db_path_;
  Conn* conn = conn_.get();
  std::function<void()> work = [conn, path, sql, binds] {
    conn->use(path, [&](Conn& db) { db.run(sql, binds); });
  };
  auto aw = on_worker(std::move(work));
  try {
    co_await std::move(aw);
  } catch (const std::exception& e) {
    log_failure("update", e);
    throw;
  }
}

boost::asio::awaitable<void> TradeIntentStore::set_entry_sent(std::string intent_id, std::optional<int64_t> entry_order_id,
                                                              std::optional<std::string> entry_client_id) {
  Json f = Json::object();
  f["entry_order_id"] = opt(entry_order_id);
  f["entry_client_id"] = opt(entry_client_id);
  co_await _update(std::move(intent_id), "entry_sent", std::move(f));
}

boost::asio::awaitable<void> TradeIntentStore::set_entry_filled(std::string intent_id, double avg_price, double filled_qty) {
  Json f = Json::object();
  f["entry_avg_price"] = avg_price;
  f["filled_qty"] = filled_qty;
  co_await _update(std::move(intent_id), "entry_filled", std::move(f));
}

boost::asio::awaitable<void> TradeIntentStore::set_protection_sent(std::string intent_id, std::optional<int64_t> sl_order_id,
                                                                   std::optional<int64_t> tp_order_id,
                                                                   std::optional<std::string> sl_client_id,
                                                                   std::optional<double> sl_price) {
  co_await init();  // an older file gets the current-stop columns first
  Json f = Json::object();
  f["sl_order_id"] = opt(sl_order_id);
  f["tp_order_id"] = opt(tp_order_id);
  if (sl_order_id || sl_client_id) {
    std::optional<Json> row;
    {
      // Read on the worker pool like every other operation.
      auto path = db_path_;
      Conn* conn = conn_.get();
      auto out = std::make_shared<std::optional<Json>>();
      std::function<void()> work = [conn, path, intent_id, out] {
        conn->use(path, [&](Conn& db) {
          auto rows = db.rows("SELECT * FROM trade_intents WHERE intent_id=?", {intent_id});
          if (!rows.empty()) *out = std::move(rows.back());
        });
      };
      auto aw = on_worker(std::move(work));
      try {
        co_await std::move(aw);
      } catch (const std::exception& e) {
        log_failure("set_protection_sent", e);
        throw;
      }
      row = std::move(*out);
    }
    const bool named = row && (*row)["current_sl_client_id"].is_string();
    if (row && (sl_client_id || !named)) {
      Json meta;
      try {
        if ((*row)["meta_json"].is_string()) meta = Json::parse((*row)["meta_json"].get<std::string>());
      } catch (const std::exception&) {
      }
      std::string cid = sl_client_id.value_or("");
      if (cid.empty() && meta.is_object() && meta.contains("sl_cid") && meta["sl_cid"].is_string())
        cid = meta["sl_cid"].get<std::string>();
      if (cid.empty() && (*row)["entry_client_id"].is_string())
        cid = _child_cid((*row)["entry_client_id"].get<std::string>(), "S");
      std::optional<double> price = sl_price;
      if (!price && meta.is_object() && meta.contains("planned_sl_str") && meta["planned_sl_str"].is_string())
        price = json_to_double(meta["planned_sl_str"]);
      if (!price && (*row)["planned_sl"].is_number()) price = (*row)["planned_sl"].get<double>();
      if (!cid.empty()) {
        f["current_sl_client_id"] = cid;
        f["current_sl_order_id"] = opt(sl_order_id);
        f["current_sl_price"] = opt(price);
      }
    }
  }
  co_await _update(std::move(intent_id), "protection_sent", std::move(f));
}

boost::asio::awaitable<void> TradeIntentStore::set_current_stop(std::string intent_id, std::string client_id,
                                                                std::optional<int64_t> order_id, double price) {
  co_await init();
  auto path = db_path_;
  std::vector<Json> binds{Json(clock_->now_ms() / 1000), Json(client_id), opt(order_id), Json(price), Json(intent_id)};
  Conn* conn = conn_.get();
  std::function<void()> work = [conn, path, binds] {
    conn->use(path, [&](Conn& db) {
      db.run(
          "UPDATE trade_intents SET updated_ts=?, current_sl_client_id=?, current_sl_order_id=?, current_sl_price=? "
          "WHERE intent_id=?",
          binds);
    });
  };
  auto aw = on_worker(std::move(work));
  try {
    co_await std::move(aw);
  } catch (const std::exception& e) {
    log_failure("set_current_stop", e);
    throw;
  }
}

boost::asio::awaitable<void> TradeIntentStore::set_done(std::string intent_id) {
  co_await _update(std::move(intent_id), "done");
}

boost::asio::awaitable<void> TradeIntentStore::set_needs_attention(std::string intent_id, std::string last_error) {
  Json f = Json::object();
  f["last_error"] = text::utf8_truncate(last_error, LAST_ERROR_MAX);
  co_await _update(std::move(intent_id), "needs_attention", std::move(f));
}

boost::asio::awaitable<void> TradeIntentStore::set_failed(std::string intent_id, std::string last_error) {
  Json f = Json::object();
  f["last_error"] = text::utf8_truncate(last_error, LAST_ERROR_MAX);
  co_await _update(std::move(intent_id), "failed", std::move(f));
}

boost::asio::awaitable<void> TradeIntentStore::set_closed(std::string intent_id) {
  co_await _update(std::move(intent_id), "closed");
}

boost::asio::awaitable<std::vector<Json>> TradeIntentStore::read_unfinished() {
  co_await init();
  auto out = std::make_shared<std::vector<Json>>();
  auto path = db_path_;
  Conn* conn = conn_.get();
  std::function<void()> work = [conn, path, out] {
    conn->use(path, [&](Conn& db) {
      *out = db.rows("SELECT * FROM trade_intents WHERE status NOT IN ('failed','closed') ORDER BY created_ts, rowid", {});
    });
  };
  auto aw = on_worker(std::move(work));
  try {
    co_await std::move(aw);
  } catch (const std::exception& e) {
    log_failure("read_unfinished", e);
    throw;
  }
  co_return std::move(*out);
}

std::vector<Json> TradeIntentStore::read_all() const {
  std::vector<Json> out;
  conn_->use(db_path_, [&](Conn& db) { out = db.rows("SELECT * FROM trade_intents ORDER BY created_ts, rowid", {}); });
  return out;
}

std::optional<Json> TradeIntentStore::read_intent(const std::string& intent_id) const {
  std::optional<Json> out;
  conn_->use(db_path_, [&](Conn& db) {
    auto rows = db.rows("SELECT * FROM trade_intents WHERE intent_id=?", {intent_id});
    if (!rows.empty()) out = std::move(rows.back());
  });
  return out;
}

}  // namespace qb
