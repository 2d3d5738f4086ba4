#pragma once
// The reconciler's inside, shared by its sources: its state and the steps of the startup sync,
// the journal's recovery, the convergence check and the booking of closes found on the exchange.
#include "accounting/position_record.hpp"
#include "trading/reconcile/convergence.hpp"
#include "trading/reconcile/reconciler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class Reconciler::Impl {
 public:
  Impl(Deps deps, const Settings& settings) : deps_(std::move(deps)), settings(settings), logger(deps_.logger) {}

  Deps deps_;
  const Settings& settings;
  std::shared_ptr<spdlog::logger> logger;

  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  PositionTracker* tracker() const { return deps_.tracker ? deps_.tracker() : nullptr; }
  RuntimeStore* app_data() const { return deps_.app_data ? deps_.app_data() : nullptr; }
  ExchangeSession& session() const { return *deps_.session; }
  PositionBook& book() const { return *deps_.book; }
  TradeJournal& journal() const { return *deps_.journal; }
  OperatorNotices& notices() const { return *deps_.notices; }

  // ---- the startup sync (reconcile_startup.cpp) ------------------------------------------------
  boost::asio::awaitable<void> sync_open_positions();
  // The bot's own reduce-only orders left on symbols where neither the exchange nor the tracker
  // holds a position are cancelled.
  boost::asio::awaitable<void> _cancel_leftover_own_orders(std::set<std::string> open_symbols, std::string prefix);
  void link_open_orders(const std::string& symbol, const std::vector<ExchangeOrder>& orders);
  // Entry time and fee (USDT) of an adopted position, from the account's trades of the symbol
  // that built its open quantity; time 0 when they cannot be read.
  struct AdoptedEntry {
    int64_t time_ms = 0;
    double fee = 0.0;
  };
  boost::asio::awaitable<AdoptedEntry> _adopted_entry_from_trades(std::string symbol, std::string side, double qty);
  // Client ids (and algo ids) of the linked protective orders of an adopted position of the bot.
  void _link_own_client_ids(const std::string& key, const std::vector<ExchangeOrder>& orders);
  // The bot's newest filled order that opened on `side` among the symbol's recent orders: its
  // client id (empty when none), filled quantity, whether a newer opening order is someone else's,
  // and whether the journal's recovery found it closed.
  struct OwnEntry {
    std::string client_id;
    double qty = 0;
    bool newest_foreign = false;
    bool closed = false;
  };
  boost::asio::awaitable<OwnEntry> _own_entry_of(std::string symbol, std::string side, std::string prefix);
  // The client id of the newest filled order that opened on `side` among the symbol's recent
  // orders when it carries the bot's prefix (the bot's entry, journal or not) and the journal does
  // not know it closed, else empty.
  boost::asio::awaitable<std::string> _own_entry_among_recent_orders(std::string symbol, std::string side,
                                                                     std::string prefix);
  // An exchange position of a symbol the book does not hold: the bot's (its orders or its entry
  // order carry the prefix) or, with `adopt`, anyone's is registered; else it is named in `ignored`.
  boost::asio::awaitable<void> _take_exchange_position(std::string symbol, ExchangePosition position,
                                                       std::vector<ExchangeOrder> orders, std::string prefix, bool adopt,
                                                       std::vector<std::string>* ignored, int* added);

  // ---- the journal's recovery (reconcile_intents.cpp) -------------------------------------------
  // Every unfinished intent is matched with the exchange (its entry order by client id, the
  // position, the trades since the entry). An open match is registered as the bot's and gets its
  // missing protection (or is closed at market when its stop is already crossed); one that closed
  // while the bot was away is booked once. Returns the symbols registered.
  using Positions = std::map<std::string, ExchangePosition>;  // the account's open positions by symbol
  boost::asio::awaitable<std::set<std::string>> _recover_journal_intents(Positions positions,
                                                                         std::vector<ExchangeOrder> open_orders);
  boost::asio::awaitable<void> _recover_one_intent(Json intent, Positions positions,
                                                   std::vector<ExchangeOrder> open_orders, std::set<std::string>* adopted);
  // An entry of the journal still open at the restart, pending again: looked up by its client id
  // (every second at first, less often later) until it ends; a fill is recovered as the intent's
  // position with the intent's protection, an end without a fill fails the intent.
  boost::asio::awaitable<void> _watch_recovered_entry(Json intent, int64_t order_id, std::string cid);

  // ---- the convergence check (reconcile_check.cpp) ----------------------------------------------
  struct Snapshot {
    bool ok = false;
    ExchangeSnapshot ex;
    Positions positions;  // the same positions by symbol
  };
  boost::asio::awaitable<void> reconcile_positions_with_exchange();
  boost::asio::awaitable<Snapshot> _read_snapshot();
  boost::asio::awaitable<BotView> _bot_view();
  boost::asio::awaitable<void> _converge_once();
  boost::asio::awaitable<void> _adopt_symbol(ConvergeAction action, const Snapshot& snap, std::string prefix);
  boost::asio::awaitable<void> _look_up_entry(std::string symbol, std::string cid, const Snapshot& snap);
  // What the exchange shows closed or reduced on the symbol, booked (reconcile_closes.cpp); false
  // while something of it could not be read or explained (tried again with back-off).
  boost::asio::awaitable<bool> _book_closes_of_symbol(std::string symbol);
  // A reduction of a symbol that stays open (`amt` held): a person's added part first, the bot's
  // part booked as a partial close from the symbol's newest closing trades with the exchange's PnL.
  boost::asio::awaitable<bool> _book_reduction(std::string symbol, double amt);
  // The tracked positions whose entry was still open when they were registered: their entry order
  // read when the exchange holds another size than the book.
  boost::asio::awaitable<void> _read_entry_fills(Snapshot& snap, const BotView& view);
  // A grown position's take-profit for its whole size, then the smaller one cancelled.
  boost::asio::awaitable<void> _grow_take_profit(std::string position_key);

  // ---- the loop and the checks on events (reconciler.cpp) ---------------------------------------
  boost::asio::awaitable<void> reconcile_loop();
  boost::asio::awaitable<void> user_stream_connected();
  void request_check(std::string reason);
  // A change the check could not book yet is due to be tried again.
  bool _retry_due() const;
  bool entries_blocked(const std::string& symbol) const;
  boost::asio::awaitable<void> stop_removed(std::string position_key, std::string client_id, int64_t algo_id,
                                            std::string status);
  boost::asio::awaitable<void> position_grew(std::string position_key);
  boost::asio::awaitable<void> _journal_current_stop(std::string intent_id, std::string client_id,
                                                     std::optional<int64_t> order_id, double price);
  // Cancels one open order (an algo order by its algo id); false when the answer is not known good.
  boost::asio::awaitable<bool> _cancel_order(std::string symbol, int64_t id, bool algo);
  // Logged, and told to the log chat in the configured language.
  boost::asio::awaitable<void> _tell(std::string ru, std::string en);
  // Every symbol the bot holds a position on is looked at until it is flat and clean.
  void _note_held_symbols();

  bool recovery_started_ = false, recovery_done_ = false;
  bool check_requested_ = false;
  bool checking_ = false;
  std::set<std::string> dirty_;  // symbols to look at until no order of the bot is left there
  std::set<std::string> held_last_;
  std::map<std::string, std::pair<double, bool>> owner_memo_;  // symbol -> (amount, the bot's entry)
  std::set<std::string> alerted_;
  std::set<std::string> recovering_;
  std::map<std::string, std::string> removed_stops_;  // position -> the stop that went missing
  // Symbols whose change the check could not book yet: told once, tried again with back-off.
  struct Unresolved {
    int tries = 0;
    int64_t next_ms = 0;
    bool told = false;
  };
  std::map<std::string, Unresolved> unresolved_;
  std::set<std::string> stop_failure_told_;  // positions whose failed stop placement was told
  // The stops the unfinished intents of the running recovery name (kept for their own positions).
  std::set<std::string> recovery_stop_cids_;
  // Entries (client id, else order id) the journal's recovery found closed or not open: what the
  // exchange holds on their symbols is not taken for theirs.
  std::set<std::string> closed_entries_;
};

// Helpers of the reconciler's sources.
namespace reconcile_detail {

// The readable orders of an open-orders answer and of an open-algo-orders answer, appended.
void add_open_orders(const Json& regular, const Json& algos, std::vector<ExchangeOrder>& out);
// The bot's client-id prefix: mode.client_order_id_prefix, else mode.tag, else QK.
std::string bot_prefix(const Json& config);
// The position's symbol: its record's, else its key's.
std::string symbol_of(const std::string& key, const PositionRecord& record);
// What the tracker's field writes keep: a finite number or 0, a positive id or none.
double finite_or_zero(double v);
std::optional<int64_t> positive_id(int64_t id);

}  // namespace reconcile_detail

}  // namespace qb
