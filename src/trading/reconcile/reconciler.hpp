#pragma once
// Reconciliation with the exchange, which is the truth: the startup sync (journal recovery,
// adoption of the bot's own positions, external positions, protection put back or the position
// closed), and the check after a user-stream gap, on every reconnect and periodically.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qb {

class ExchangeSession;
class OperatorNotices;
class PositionBook;
class PositionTracker;
class RuntimeStore;
class TradeJournal;

class Reconciler {
 public:
  struct Settings {
    // Where booked closes are looked up (none: the default trade history file).
    std::optional<std::filesystem::path> trade_history_path;
    double look_every_sec = 5.0;  // between looks of the loop
    double overdue_sec = 30.0;    // an order sent this long ago without its outcome is overdue
    std::size_t per_symbol_reads = 20;  // more symbols than this: the all-symbol order reads
    int sync_read_attempts = 4;         // the startup sync's account reads: 1 + retries, doubling apart
    std::chrono::milliseconds sync_retry_first{500};
  };
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<PositionTracker*()> tracker;  // null: nothing to reconcile
    std::function<RuntimeStore*()> app_data;    // the trading flag; null: not trading
    ExchangeSession* session = nullptr;
    PositionBook* book = nullptr;
    TradeJournal* journal = nullptr;
    OperatorNotices* notices = nullptr;
    // A backtest has no exchange to converge on: the check, its loop and the checks on stream
    // events return at once (the journal there has no store, so nothing is recovered either).
    bool is_backtest = false;

    // The closes: a commission in USDT, the mark price (0: unknown), the close finalization (with
    // the close's net PnL when the exchange's trades give it), and the manual close of a symbol
    // (true: closed).
    std::function<boost::asio::awaitable<double>(double amount, std::string asset, std::optional<double> price)>
        fee_to_usdt;
    std::function<boost::asio::awaitable<double>(std::string symbol)> mark_price;
    std::function<boost::asio::awaitable<void>(
        std::string position_key, std::string symbol, double qty, double price, std::chrono::system_clock::time_point when,
        std::string reason, std::optional<int64_t> order_id, bool full_close, std::string exit_kind, bool tp_linked,
        std::optional<double> pnl_override)>
        finalize_close;
    std::function<boost::asio::awaitable<bool>(std::string symbol, std::string reason)> close_symbol;
    // The entries: the reduce-only close of a position without protection (true: booked), whether
    // a position waits for its protection again, and the resolution of entries of unknown outcome.
    std::function<boost::asio::awaitable<bool>(EntryWork& work, std::string position_key, std::string entry_cid,
                                               std::string what, double qty, double avg)>
        close_unprotected;
    std::function<bool(const std::string& position_key)> awaits_reprotection;
    std::function<boost::asio::awaitable<void>()> resolve_pending_entries;
    // The protection: stop and take-profit placed (tp none: the stop only), the position's monitor.
    std::function<boost::asio::awaitable<ProtectiveOrderIds>(
        std::string symbol, std::string side, std::string qty, std::string sl_price, std::optional<std::string> tp_price,
        std::string base_cid, std::string sl_cid, std::string tp_cid, std::string position_key)>
        place_protection;
    std::function<boost::asio::awaitable<void>(std::string position_key)> start_monitor;
    // The open guard: symbols an entry is being opened on, and the exchange's amounts as read.
    std::function<std::set<std::string>()> opening_symbols;
    std::function<void(std::map<std::string, double> amounts)> note_exchange_positions;
  };
  Reconciler(Deps deps, Settings settings);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  Settings settings;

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
  class Impl;  // the sync, the check and the recovery (reconcile_internal.hpp)
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb
