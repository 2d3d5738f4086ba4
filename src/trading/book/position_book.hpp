#pragma once
// The position book: the one registry of what the bot holds and waits for besides the position
// records and their regular orders (the position tracker): algo orders linked to positions, entries
// awaiting their fill (by order id and client id), the entry orders recovered from the stream,
// the journal intent of each position, the per-position monitor tasks, the moves in flight, the
// per-symbol locks and the cancels the bot asked for. No other trading component keeps a map of
// orders.
#include "platform/base/async.hpp"
#include "platform/base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb {

// An order the bot awaits: an entry ("ENTRY") or a protective order ("SL", "TP") not yet known by id.
struct PendingOrder {
  std::string symbol;
  std::string side;
  std::string type;
  int64_t order_id = 0;
  std::string client_order_id;
  std::optional<double> ts;  // epoch seconds when recorded
  std::string position_key;  // a protective order's position
  std::string base_cid;      // a protective order's entry client id
  std::string intent_id;
  std::optional<double> planned_sl;
  std::optional<double> planned_tp;
  bool abandoned = false;        // given up on by its sender: a late fill is recovered
  bool recovered = false;        // pending again after a restart
  bool unresolved = false;       // its outcome is looked up by the entry's resolver
  // The fill the user stream reported; the status is set once one arrived.
  std::optional<std::string> stream_status;
  double stream_executed_qty = 0;
  double stream_avg_price = 0;
  int64_t stream_update_ms = 0;
  int64_t stream_order_id = 0;
};

class PositionBook {
 public:
  // ---- algo orders linked to positions (regular orders: the position tracker) ---------------------
  // An algo (conditional) order of a position.
  void link_algo(int64_t algo_id, const std::string& position_key) { algo_links_[algo_id] = position_key; }
  bool is_algo(int64_t id) const { return algo_links_.count(id) != 0; }
  std::optional<std::string> position_of_algo(int64_t algo_id) const;
  const std::unordered_map<int64_t, std::string>& algo_links() const { return algo_links_; }
  // Drops every algo link of a closed position.
  void unlink_algos_of(const std::string& position_key);

  // ---- entries awaiting their fill ---------------------------------------------------------------
  // Metadata of an awaited order, by order id and by client id; both are dropped together.
  void add_pending(int64_t order_id, PendingOrder meta) { pending_by_id_[order_id] = std::move(meta); }
  void add_pending_cid(const std::string& cid, PendingOrder meta) { pending_by_cid_[cid] = std::move(meta); }
  // The metadata under the order id, else under either client id (null when none).
  const PendingOrder* pending(int64_t order_id, const std::string& cid = {}, const std::string& orig_cid = {}) const;
  PendingOrder* pending_of(int64_t order_id);
  PendingOrder* pending_cid(const std::string& cid);
  bool is_pending(int64_t order_id) const { return pending_by_id_.count(order_id) != 0; }
  bool is_pending_cid(const std::string& cid) const { return !cid.empty() && pending_by_cid_.count(cid) != 0; }
  // Drops the entry under the order id (and the client id its metadata names) and under the ids given.
  void drop_pending(int64_t order_id, const std::string& cid = {}, const std::string& orig_cid = {});
  void drop_pending_cid(const std::string& cid) { pending_by_cid_.erase(cid); }
  const std::map<std::string, PendingOrder>& pending_by_cid() const { return pending_by_cid_; }

  // ---- entry fills recovered from the stream -----------------------------------------------------
  bool entry_recovered(int64_t order_id) const { return recovered_entry_orders_.count(order_id) != 0; }
  void mark_entry_recovered(int64_t order_id) { recovered_entry_orders_.insert(order_id); }

  // ---- journal intents of positions --------------------------------------------------------------
  void set_intent(const std::string& position_key, const std::string& intent_id) { intents_[position_key] = intent_id; }
  // The position's intent id, removed from the book.
  std::optional<std::string> take_intent(const std::string& position_key);
  void drop_intent(const std::string& position_key) { intents_.erase(position_key); }
  // Every position's intent id (position_key -> intent id).
  const std::map<std::string, std::string>& intents() const { return intents_; }
  // The position's intent id, left in the book.
  std::optional<std::string> intent_of(const std::string& position_key) const {
    auto it = intents_.find(position_key);
    return it == intents_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // ---- per-position monitor tasks ----------------------------------------------------------------
  // Starts a monitor's task under the key (a running one is cancelled first); the task drops its
  // own entry through drop_monitor when it ends by itself.
  void set_monitor(const std::string& position_key, TaskHandle task);
  void cancel_monitor(const std::string& position_key);
  void drop_monitor(const std::string& position_key) { monitors_.erase(position_key); }
  bool monitor_running(const std::string& position_key) const;

  // ---- moves in flight ---------------------------------------------------------------------------
  // Closing: a close of the position's symbol is running (its orders cancelled, then closed at
  // market); nothing puts the position's stop back meanwhile.
  enum class Move { BreakEven, StopMove, TakeProfitCancel, ManualClose, Closing };
  // False when a move of that kind is already in flight for the key; else marks it.
  bool begin(Move kind, const std::string& key) { return inflight_[static_cast<int>(kind)].insert(key).second; }
  void end(Move kind, const std::string& key) { inflight_[static_cast<int>(kind)].erase(key); }
  bool in_flight(Move kind, const std::string& key) const { return inflight_[static_cast<int>(kind)].count(key) != 0; }

  // ---- the bot's own reduce-only closes at market, by client id ------------------------------------
  // The reason a close is booked under; `followed` while its sender follows it to its outcome and
  // books it itself (the order-event handler leaves its fills to the sender meanwhile).
  struct BotClose {
    std::string symbol;
    std::string reason;
    bool followed = true;
  };
  void note_close(const std::string& client_id, BotClose close);
  // The sender has its outcome: a later event of the order is booked under its reason.
  void close_followed(const std::string& client_id);
  // The close under either client id (null when none).
  const BotClose* bot_close(const std::string& cid, const std::string& orig_cid = {}) const;

  // ---- per-symbol locks --------------------------------------------------------------------------
  AsyncMutex& symbol_lock(const std::string& symbol);

  // ---- cancels the bot asked for -----------------------------------------------------------------
  // Every cancel the bot sends is noted before it goes out, so that the stream's report of it is
  // known as the bot's own doing. An order is named by any of its ids (0 / empty: not given); a
  // cancel of all orders of a symbol names none. Notes live kCancelNoteMs (a whole symbol's
  // kSymbolCancelNoteMs) and at most kCancelNotesMax are kept.
  struct CancelAsked {
    std::string symbol;
    int64_t order_id = 0;
    int64_t algo_id = 0;
    std::string client_id;
    int64_t at_ms = 0;
  };
  static constexpr int64_t kCancelNoteMs = 10 * 60 * 1000;
  static constexpr int64_t kSymbolCancelNoteMs = 60 * 1000;
  static constexpr std::size_t kCancelNotesMax = 4096;
  void note_cancel_asked(CancelAsked c);
  // The bot asked for this order's cancel (by one of these ids, or for its whole symbol) lately.
  bool cancel_asked(const std::string& symbol, int64_t order_id, int64_t algo_id, const std::string& client_id,
                    int64_t now_ms) const;

 private:
  std::unordered_map<int64_t, std::string> algo_links_;   // algo order id -> position_key
  std::map<int64_t, PendingOrder> pending_by_id_;
  std::map<std::string, PendingOrder> pending_by_cid_;
  std::set<int64_t> recovered_entry_orders_;
  std::map<std::string, std::string> intents_;  // position_key -> intent id
  std::map<std::string, TaskHandle> monitors_;
  std::set<std::string> inflight_[5];
  std::map<std::string, std::shared_ptr<AsyncMutex>> symbol_locks_;
  std::deque<CancelAsked> cancels_asked_;  // oldest first
  std::map<std::string, BotClose> closes_;  // client id -> close (the oldest dropped past a bound)
  std::vector<std::string> close_order_;
};

}  // namespace qb
