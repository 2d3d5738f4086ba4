#pragma once
// User-data stream events: order, algo and trigger-reject events matched to the positions they
// belong to (the book's links, pending entries, client ids, the symbol), then handed to the close
// finalization; fills of the bot's own entries that nobody owns are recovered; fills of orders
// that are not the bot's are noticed and block the symbol.
#include "accounting/position_record.hpp"
#include "market/user_event_router.hpp"
#include "market/user_stream_event.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/lifecycle/close_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qb {

class ExchangeSession;
class OperatorNotices;
class PositionBook;
class PositionTracker;
struct EntryWork;

class OrderEvents {
 public:
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<PositionTracker*()> tracker;
    ExchangeSession* session = nullptr;
    PositionBook* book = nullptr;
    OperatorNotices* notices = nullptr;
    FinalizeCloseFn finalize_close;
    // Alarm, reduce-only close and booking of an executed entry without protection.
    std::function<boost::asio::awaitable<bool>(EntryWork& w, const std::string& position_key,
                                               const std::string& entry_cid, const std::string& what, double qty,
                                               double avg)>
        close_unprotected_entry;
    // A pending entry's fill seen on the stream; true when its routine gave the wait up.
    std::function<bool(int64_t order_id, const std::string& client_id, const Json& order, int64_t event_ms)>
        record_stream_fill;
    std::function<boost::asio::awaitable<void>(bool now)> resolve_pending_entries;
    // The reconciliation's checks at once (empty: none).
    std::function<boost::asio::awaitable<void>(const std::string& position_key)> position_grew;
    std::function<boost::asio::awaitable<void>(const std::string& position_key, const std::string& client_id,
                                               int64_t algo_id, const std::string& status)>
        stop_removed;
  };
  explicit OrderEvents(Deps deps);
  OrderEvents(const OrderEvents&) = delete;
  OrderEvents& operator=(const OrderEvents&) = delete;

  // The single entry point of user-data stream events (a queue item, a mapping, JSON text): order,
  // algo and trigger-reject events go to _handle_order_trade_update, the rest is ignored. Never throws.
  boost::asio::awaitable<void> handle_user_update(const UserStreamEvent& item);
  boost::asio::awaitable<void> handle_user_update(const Json& item);
  // One user-data event mapping; acts on ORDER_TRADE_UPDATE, ALGO_UPDATE and
  // CONDITIONAL_ORDER_TRIGGER_REJECT (type from "e", else "eventType"). Logs its own errors.
  boost::asio::awaitable<void> _handle_order_trade_update(const Json& event);
  // "bound" for an order of a registered position, "pending" for an entry awaiting its fill, else
  // "unknown" (the stream manager's delegation debug line).
  std::string order_state(const std::string& symbol, int64_t order_id, const std::string& client_order_id) const;
  // Observer of every order, algo and trigger-reject event the handler receives (diagnostics,
  // tests); its errors are logged and never stop the handling.
  void set_event_observer(OrderEventHandler observer) { order_trade_update_target_ = std::move(observer); }
  static std::optional<std::string> _infer_exit_kind_from_child_cid(const std::string& cid);

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  PositionTracker* tracker() const { return deps_.tracker ? deps_.tracker() : nullptr; }
  ExchangeSession& session() const { return *deps_.session; }
  PositionBook& book() const { return *deps_.book; }
  OperatorNotices& notices() const { return *deps_.notices; }

  boost::asio::awaitable<void> _process_otu_with_pos(const Json& event, std::string position_key);
  std::optional<std::string> _pick_position_by_symbol_strict(const std::string& symbol, const std::string& order_side = {},
                                                             const std::string& position_side = {});
  std::optional<std::string> _find_position_by_cid(const std::string& cid);
  boost::asio::awaitable<void> _handle_trigger_reject(const Json& event);
  // The unmapped-fill notice (at most once per symbol in 300 s) and the entry block of the symbol.
  boost::asio::awaitable<void> _notify_external_fill(std::string symbol, int64_t order_id, std::string type,
                                                     std::string side, std::string status, std::string exec);
  // The fill is of one of the bot's own orders (the position's, a pending or recovered entry, or
  // one under the bot's client-id prefix).
  bool _own_order_fill(const PositionRecord& rec, int64_t order_id, const std::string& c, const std::string& C) const;
  boost::asio::awaitable<void> _handle_algo_update(const Json& event);
  boost::asio::awaitable<void> _stop_removed_by_someone_else(const std::string& position_key, const std::string& status,
                                                             const std::string& client_algo_id, int64_t algo_id);
  boost::asio::awaitable<void> _handle_otu(const Json& event);
  // A fill of the bot's own entry order that no position and no running entry owns: registered,
  // announced, closed and booked once per order.
  boost::asio::awaitable<void> _recover_own_entry_fill(const Json& event);

  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  OrderEventHandler order_trade_update_target_;
  // "SYMBOL:orderId" -> (ORDER_TRADE_UPDATE, deferred at epoch seconds).
  std::map<std::string, std::pair<Json, double>> _ws_deferred_otu;
  std::unordered_map<std::string, double> _ws_cum_filled_seen;
  std::map<std::string, double> _external_runtime_alert_ts;
};

}  // namespace qb
