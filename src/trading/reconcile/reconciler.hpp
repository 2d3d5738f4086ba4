#pragma once
// Reconciliation with the exchange, which is the truth: the startup sync (journal recovery,
// adoption of the bot's own positions, external positions, protection put back or the position
// closed), and the check after a user-stream gap, on every reconnect and periodically.
#include "platform/base/json.hpp"
#include "trading/trading_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qb {

class Reconciler : public TradingPart {
 public:
  explicit Reconciler(TradingContext& ctx) : TradingPart(ctx) {}

  // Startup sync of the tracker with the exchange account, and linking of adopted protection.
  boost::asio::awaitable<void> sync_open_positions();
  // The REST check after a user-stream gap: positions the exchange shows closed or reduced are
  // finalized from their filled protective order (a triggered algo order's actual order), else,
  // when the symbol is flat, as a manual exit at the mark price. Never throws.
  boost::asio::awaitable<void> reconcile_positions_with_exchange();
  // The user-data stream (re)connected: the same check, since events of the gap may be lost.
  boost::asio::awaitable<void> user_stream_connected();
  // The same check while any position is tracked: every position_management.reconcile_interval_sec
  // (60 s; 0 turns it off) and whenever an order sent by the bot is overdue. Runs until cancelled.
  boost::asio::awaitable<void> reconcile_loop();

 private:
  // Startup recovery from the trade intent journal: every unfinished intent is matched with the
  // exchange (its entry order by client id, the position, the trades since the entry). An open
  // match is registered as the bot's and gets its missing protection (or is closed at market when
  // its stop is already crossed); one that closed while the bot was away is booked once. Returns
  // the symbols registered.
  boost::asio::awaitable<std::set<std::string>> _recover_journal_intents(std::map<std::string, Json> positions,
                                                                         std::vector<Json> open_orders);
  boost::asio::awaitable<void> _recover_one_intent(Json intent, std::map<std::string, Json> positions,
                                                   std::vector<Json> open_orders, std::set<std::string>* adopted);
  // An entry of the journal still open at the restart, pending again: looked up by its client id
  // (every second at first, less often later) until it ends; a fill is recovered as the intent's
  // position with the intent's protection, an end without a fill fails the intent.
  boost::asio::awaitable<void> _watch_recovered_entry(Json intent, int64_t order_id, std::string cid);
  // The bot's own reduce-only orders left on symbols where neither the exchange nor the tracker
  // holds a position are cancelled.
  boost::asio::awaitable<void> _cancel_leftover_own_orders(std::set<std::string> open_symbols, std::string prefix);
  void link_open_orders(const std::string& symbol, const std::vector<Json>& orders);
  // Entry time and fee (USDT) of an adopted position, from the account's trades of the symbol
  // that built its open quantity; time 0 when they cannot be read.
  struct AdoptedEntry {
    int64_t time_ms = 0;
    double fee = 0.0;
  };
  boost::asio::awaitable<AdoptedEntry> _adopted_entry_from_trades(std::string symbol, std::string side, double qty);
  // Client ids (and algo ids) of the linked protective orders of an adopted position of the bot.
  void _link_own_client_ids(const std::string& key, const std::vector<Json>& orders);
  // The client id of the newest filled order that opened on `side` among the symbol's recent
  // orders when it carries the bot's prefix (the bot's entry, journal or not), else empty.
  boost::asio::awaitable<std::string> _own_entry_among_recent_orders(std::string symbol, std::string side,
                                                                     std::string prefix);
  // The stops the unfinished intents of the running recovery name (kept for their own positions).
  std::set<std::string> recovery_stop_cids_;
};

}  // namespace qb
