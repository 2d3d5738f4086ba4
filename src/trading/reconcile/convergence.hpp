#pragma once
// The check that converges on the exchange: a snapshot of the account (positions, open regular
// and algo orders) compared with what the book and the journal say the bot holds, giving the
// actions that close the difference. Pure: no I/O and no clock; every action is re-checked
// against the next snapshot, so one applied twice is harmless.
#include "platform/base/json.hpp"
#include "trading/session/exchange_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

struct ExchangeSnapshot {
  std::vector<ExchangePosition> positions;
  std::vector<ExchangeOrder> orders;
  // Symbols whose open orders were read (all symbols when all_orders_read): the rules about
  // orders apply to these only.
  std::set<std::string> orders_read;
  bool all_orders_read = false;
  // Untracked positions whose entry order was looked up: true when it carries the bot's prefix.
  std::map<std::string, bool> entry_owner;
  // Entry orders of tracked positions registered while still open (by position key), as read now.
  struct EntryFill {
    double executed_qty = 0;
    double avg_price = 0;  // 0: not given
    bool open = true;      // NEW or PARTIALLY_FILLED: it may fill further
  };
  std::map<std::string, EntryFill> entry_fills;
  bool orders_known(const std::string& symbol) const { return all_orders_read || orders_read.count(symbol) != 0; }
};

// One position the book tracks, with its current stop as the journal has it.
struct TrackedPosition {
  std::string key;
  std::string symbol;
  std::string side = "BUY";
  double qty = 0;
  double external_qty = 0;  // added by hand on the bot's symbol: not the bot's to cover
  double stop_price = 0;
  std::string stop_client_id;
  std::optional<int64_t> stop_id;
  double tp_price = 0;  // 0: none planned (or removed by trailing)
  std::optional<int64_t> tp_id;
  bool busy = false;  // being closed, or a stop move in flight: left to that path
  std::string intent_id;
  // Its entry order was still open when the position was registered: what it fills later is the
  // bot's (looked up by client id, else by order id).
  bool entry_open = false;
  std::string entry_client_id;
  int64_t entry_order_id = 0;
};

// An entry sent and not yet known filled or failed.
struct PendingEntry {
  std::string client_id;
  std::string symbol;
  std::string side;
  double age_sec = 0;
  bool unknown = false;  // its sender gave it up without an outcome
};

// An unfinished intent of the journal.
struct OpenIntent {
  std::string id;
  std::string symbol;
  std::string status;
};

struct BotView {
  std::vector<TrackedPosition> positions;
  std::vector<PendingEntry> pending;
  std::vector<OpenIntent> intents;
  std::set<std::string> busy_symbols;  // an entry is being opened there: the symbol is left to it
  std::string prefix = "QK";
  bool recovery_done = true;  // the startup recovery has run once in full
  std::map<std::string, double> steps;  // quantity step per symbol
};

struct ConvergeSettings {
  int64_t now_ms = 0;  // seeds fresh client ids
  double lookup_after_sec = 120;  // a pending entry this old is looked up even when not given up
};

enum class ConvergeKind {
  PlaceStop,      // a stop of the bot's size held at the position's current price, under a fresh client id
  CloseAtMarket,  // no live stop and the stop is already crossed
  AdoptStop,      // the live stop to keep is not the one the book names: name it
  Cancel,         // a bot order to remove (another stop of a protected position, or on a flat symbol)
  BookClose,      // the exchange holds less than the book on the symbol: book what closed (qty:
                  // the bot's part left; a person's added part is taken first)
  GrowPosition,   // the bot's own entry filled further than the book holds: the book grows to it
  LookUpEntry,    // an entry of unknown outcome on a symbol with an untracked position
  RecoverIntent,  // an untracked position of an unfinished intent: register and protect it
  CheckOwner,     // an untracked position without intent: look its entry order up
  Adopt,          // an untracked position whose entry order is the bot's: register and protect it
  Alert,          // reported only (a missing take-profit, a stop without a price)
};

struct ConvergeAction {
  ConvergeKind kind = ConvergeKind::Alert;
  std::string symbol;
  std::string position_key;
  std::string intent_id;
  std::string client_id;  // PlaceStop: the fresh id; LookUpEntry: the entry's
  std::string side;       // the position's side
  double price = 0;       // PlaceStop/CloseAtMarket: the stop price
  double qty = 0;
  double mark = 0;
  std::optional<ExchangeOrder> order;  // Cancel/AdoptStop
  std::string what;  // stop_missing, stop_short, stop_oversize, tp_missing, no_stop_price, extra_stop, flat_leftover,
                     // reduced, flat, entry_filled
  bool operator==(const ConvergeAction&) const = default;
};

std::vector<ConvergeAction> converge(const ExchangeSnapshot& exchange, const BotView& bot, const ConvergeSettings& settings);

// The id carries the bot's prefix exactly as the bot writes it: PREFIX_ in the configured case.
bool has_own_prefix(const std::string& client_id, const std::string& prefix);

const char* converge_kind_name(ConvergeKind k);

}  // namespace qb
