#pragma once
// Trade intent journal: every live entry attempt, phase by phase, in an SQLite database (WAL mode).
// Every operation runs its database work on the worker pool over the store's one connection (opened
// on first use, kept for the store's life, statements prepared once), binds all values as
// parameters, and raises the database error to the caller (after logging it).
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb {

class TradeIntentStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plan of one entry attempt (create_intent's keyword arguments).
struct TradeIntentPlan {
  std::string symbol;
  std::string side;
  double qty = 0.0;
  std::optional<double> planned_sl;
  std::optional<double> planned_tp;
  std::optional<std::string> entry_client_id;
  Json meta;  // object, or null for "{}"
};

class TradeIntentStore {
 public:
  static constexpr const char* DEFAULT_PATH = "trade_history/trade_intents.sqlite3";
  static constexpr std::size_t LAST_ERROR_MAX = 800;
  // Column names of trade_intents in table order.
  static const std::vector<std::string>& columns();

  // Creates the folder of db_path (and missing parents); throws when it cannot.
  explicit TradeIntentStore(std::filesystem::path db_path, std::shared_ptr<spdlog::logger> logger = nullptr,
                            const Clock& clock = system_clock());
  ~TradeIntentStore();
  TradeIntentStore(const TradeIntentStore&) = delete;
  TradeIntentStore& operator=(const TradeIntentStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // WAL mode, table and indexes when missing. Safe to repeat.
  boost::asio::awaitable<void> init();
  // New row with status "created"; returns the new intent id (32 lower-case hex digits).
  boost::asio::awaitable<std::string> create_intent(TradeIntentPlan plan);
  boost::asio::awaitable<void> set_entry_sent(std::string intent_id, std::optional<int64_t> entry_order_id,
                                              std::optional<std::string> entry_client_id);
  boost::asio::awaitable<void> set_entry_filled(std::string intent_id, double avg_price, double filled_qty);
  // Also names the position's current stop when none is named yet (or when sl_client_id is given):
  // the given client id and price, else the stop child of the entry (meta "sl_cid", else the child
  // of entry_client_id) at the planned stop.
  boost::asio::awaitable<void> set_protection_sent(std::string intent_id, std::optional<int64_t> sl_order_id,
                                                   std::optional<int64_t> tp_order_id,
                                                   std::optional<std::string> sl_client_id = std::nullopt,
                                                   std::optional<double> sl_price = std::nullopt);
  // The position's live stop (after a move, or a stop placed again): client id, order id (the algo
  // id of an algo stop) and trigger price. The status stays as it is.
  boost::asio::awaitable<void> set_current_stop(std::string intent_id, std::string client_id,
                                                std::optional<int64_t> order_id, double price);
  boost::asio::awaitable<void> set_done(std::string intent_id);
  boost::asio::awaitable<void> set_needs_attention(std::string intent_id, std::string last_error);
  boost::asio::awaitable<void> set_failed(std::string intent_id, std::string last_error);
  // Marks an intent whose position has been closed and booked.
  boost::asio::awaitable<void> set_closed(std::string intent_id);
  // The rows whose position may still need the bot (status neither "failed" nor "closed"), oldest
  // first, read on the worker pool.
  boost::asio::awaitable<std::vector<Json>> read_unfinished();
  // Sets updated_ts, status and the given columns (names from columns(), never intent_id or
  // created_ts; any other name throws std::invalid_argument). Unknown ids change nothing.
  boost::asio::awaitable<void> _update(std::string intent_id, std::string status, Json fields = Json::object());

  // Synchronous read of one row (for tools and tests); nullopt when absent.
  std::optional<Json> read_intent(const std::string& intent_id) const;
  std::vector<Json> read_all() const;

  static std::string new_intent_id();

 private:
  struct Conn;  // the open database, its prepared statements and the lock around them
  void log_failure(const char* op, const std::exception& e) const;
  std::filesystem::path db_path_;
  std::shared_ptr<spdlog::logger> logger_;
  const Clock* clock_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace qb
