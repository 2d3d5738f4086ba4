#pragma once
// The open guard: in-memory checks before an entry (live position, per-symbol limit, cooldown after
// an entry, entry in progress, duplicate signal key), and the open positions with entries in flight.
#include "accounting/position_record.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class PositionTracker;

class OpenGuard {
 public:
  struct Settings {
    int64_t symbol_open_cooldown_sec = 20;  // orders.symbol_open_cooldown_sec
    bool allow_pyramiding = false;          // orders.allow_pyramiding
  };
  struct Deps {
    std::function<const Json&()> config;  // the running configuration (symbol filters, limits, ttl)
    std::function<Clock&()> clock;
    std::function<PositionTracker*()> tracker;  // null: no positions
    // Symbols of the entries sent and not settled yet (the book's pending entries); empty when unset.
    std::function<std::vector<std::string>()> pending_entry_symbols;
    std::shared_ptr<spdlog::logger> logger;
  };
  OpenGuard(Deps deps, Settings settings) : settings(settings), deps_(std::move(deps)) {}

  Settings settings;

  // (accepted, key): refuses a live position (without pyramiding), the per-symbol limit, the
  // cooldown after a successful entry, an entry in progress and a duplicate signal key (the only
  // refusal that returns its key). An acceptance marks the symbol opening until _end_open_guard.
  std::pair<bool, std::string> _begin_open_guard(const std::string& symbol, const std::string& side,
                                                 std::optional<double> signal_bar_ts = std::nullopt,
                                                 std::optional<double> level_price = std::nullopt);
  // Ends the symbol's opening; a success stamps its cooldown and keeps the key for its ttl.
  void _end_open_guard(const std::string& symbol, const std::string& idem_key = {}, bool success = true);
  std::string _mk_open_idem_key(const std::string& symbol, const std::string& side,
                                std::optional<double> signal_bar_ts, std::optional<double> level_price) const;
  // True also while an entry of the symbol is pending, and while the last exchange snapshot shows
  // a position there that the book held neither then nor holds now.
  bool _has_live_position_for_symbol(const std::string& symbol) const;
  // The exchange's signed position amounts by symbol, as last read (replaces the previous ones).
  void note_exchange_positions(std::map<std::string, double> amounts);
  std::vector<std::pair<std::string, PositionRecord>> _iter_positions_safe() const;
  // Registered positions plus entries in flight on symbols without one: what the global
  // open-position limit is checked against, so concurrent entries cannot overshoot it.
  int64_t _open_positions_with_inflight() const;

  // What the guard holds now.
  const std::set<std::string>& opening_symbols() const { return _opening_symbols; }
  const std::set<std::string>& open_idempotency() const { return _open_idempotency; }
  const std::map<std::string, double>& last_open_ts_by_symbol() const { return _last_open_ts_by_symbol; }

 private:
  const Json& cfg() const { return deps_.config(); }
  Deps deps_;
  std::map<std::string, double> _last_open_ts_by_symbol;  // epoch seconds of the last successful entry
  std::set<std::string> _open_idempotency;
  std::map<std::string, double> _open_idem_expiry;
  std::set<std::string> _opening_symbols;
  // Symbols of the last snapshot where the exchange held a position the book did not.
  std::set<std::string> _unbooked_exchange_symbols;
};

}  // namespace qb
