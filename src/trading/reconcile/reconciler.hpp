#pragma once
// Reconciliation with the exchange, which is the truth: the startup sync (journal recovery,
// adoption of the bot's own positions, external positions, protection put back or the position
// closed), and the check after a user-stream gap, on every reconnect and periodically.
#include "platform/base/json.hpp"
#include "trading/reconcile/convergence.hpp"
#include "trading/trading_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

class Reconciler : public TradingPart {
 public:
  explicit Reconciler(TradingContext& ctx) : TradingPart(ctx) {}

  // Startup sync of the tracker with the exchange account, and linking of adopted protection.
  boost::asio::awaitable<void> sync_open_positions();
  // The check that converges on the exchange: reads the account (positions; open orders and algo
  // orders of the symbols that matter), compares it with the book and the journal (convergence.hpp)
  // and applies the actions: positions the exchange shows closed or reduced are finalized from
  // their filled protective order (a triggered algo order's actual order), else, when the symbol is
  // flat, as a manual exit at the mark price; each position keeps exactly one covering stop (placed
  // again, or the position closed when crossed); the bot's positions outside the book are taken
  // over; entries of unknown outcome looked up; the bot's orders on flat symbols cancelled. Each
  // action is re-checked by the next check. Never throws.
  boost::asio::awaitable<void> reconcile_positions_with_exchange();
  // The user-data stream (re)connected: the same check, since events of the gap may be lost.
  boost::asio::awaitable<void> user_stream_connected();
  // The same check every position_management.reconcile_interval_sec (60 s; 0 turns it off) while
  // trading or while anything of the bot's is held, awaited or left to clean up; whenever an order
  // sent by the bot is overdue or a check was requested; and the startup sync again until it has
  // run once in full. Runs until cancelled.
  boost::asio::awaitable<void> reconcile_loop();
  // A check at the loop's next look (at most 5 s): after an answer of unknown outcome, a cancel
  // or a close that did not complete.
  void request_check(std::string reason);
  // A tracked position's stop was cancelled or expired, not by the bot: checked at once.
  boost::asio::awaitable<void> stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                            std::string status);
  // A tracked position grew by a later fill of its entry order: checked at once, so its stop
  // covers the new size (the smaller one goes at the next look).
  boost::asio::awaitable<void> position_grew(std::string position_key);
  // No entry is sent while the startup sync has begun and not yet run once in full.
  bool entries_blocked(const std::string& symbol) const;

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

  // ---- the convergence check ---------------------------------------------------------------------
  struct Snapshot {
    bool ok = false;
    ExchangeSnapshot ex;
    std::map<std::string, Json> positions;  // positionRisk entries by symbol
    std::vector<Json> open_orders;          // the same orders in the recovery's shape
  };
  boost::asio::awaitable<Snapshot> _read_snapshot();
  boost::asio::awaitable<BotView> _bot_view();
  boost::asio::awaitable<void> _converge_once();
  boost::asio::awaitable<void> _adopt_symbol(ConvergeAction action, const Snapshot& snap, std::string prefix);
  boost::asio::awaitable<void> _look_up_entry(std::string symbol, std::string cid, const Snapshot& snap);
  // What the exchange shows closed or reduced on the symbol, booked.
  boost::asio::awaitable<void> _book_closes_of_symbol(std::string symbol);
  // An exchange position of a symbol the book does not hold: the bot's (its orders or its entry
  // order carry the prefix) or, with `adopt`, anyone's is registered; else it is named in `ignored`.
  boost::asio::awaitable<void> _take_exchange_position(std::string symbol, Json position, std::vector<Json> orders,
                                                       std::string prefix, bool adopt, std::vector<std::string>* ignored,
                                                       int* added);
  boost::asio::awaitable<void> _journal_current_stop(std::string intent_id, std::string client_id,
                                                     std::optional<int64_t> order_id, double price);
  // Logged, and told to the log chat in the configured language.
  boost::asio::awaitable<void> _tell(std::string ru, std::string en);

  bool recovery_started_ = false, recovery_done_ = false;
  bool check_requested_ = false;
  bool checking_ = false;
  std::set<std::string> dirty_;  // symbols to look at until no order of the bot is left there
  // Every symbol the bot holds a position on is looked at until it is flat and clean.
  void _note_held_symbols();
  std::set<std::string> held_last_;
  std::map<std::string, std::pair<double, bool>> owner_memo_;  // symbol -> (amount, the bot's entry)
  std::set<std::string> alerted_;
  std::set<std::string> recovering_;
  std::map<std::string, std::string> removed_stops_;  // position -> the stop that went missing
  // The stops the unfinished intents of the running recovery name (kept for their own positions).
  std::set<std::string> recovery_stop_cids_;
};

}  // namespace qb
