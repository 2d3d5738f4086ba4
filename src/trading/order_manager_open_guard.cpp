// The open guard: in-memory checks before an entry (live position, per-symbol limit, cooldown,
// entry in progress, duplicate signal key), and the global limit with entries in flight.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "trading/order_manager.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

namespace {

// The result points into `cfg`, so it is valid only while that configuration stays unchanged.
// `sym` must already be in the upper-case form used as the key.
const Json* symbol_filters(const Json& cfg, const std::string& sym) {
  const Json* si = cfg_find(cfg, "symbol_info");
  if (!si || !si->is_object()) return nullptr;
  auto it = si->find(sym);
  return it != si->end() && it->is_object() ? &*it : nullptr;
}

// A position counts by its record's symbol or by its key. The underscore test keeps BTCUSD from
// matching the key BTCUSDT_1700000000, while BTCUSDT matches it.
bool counts_for(const std::string& key, const PositionRecord& rec, const std::string& sym) {
  if (text::to_upper(text::trim(rec.symbol)) == sym) return true;
  return key == sym || (key.size() > sym.size() && key.compare(0, sym.size(), sym) == 0 && key[sym.size()] == '_');
}

// A zero quantity falls back to positionAmt, which can be negative for a short, so the callers
// compare the absolute value.
double record_qty(const PositionRecord& rec) {
  if (rec.quantity != 0.0) return rec.quantity;
  if (rec.extra.is_object() && rec.extra.contains("positionAmt"))
    return json_to_double(rec.extra["positionAmt"]).value_or(0.0);
  return 0.0;
}

// Gives equal prices equal text inside a key: 0.10000000 becomes 0.1 and 5.00000000 becomes 5.
std::string strip_fixed8(double v) {
  std::string s = text::fmt_fixed(v, 8);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() || s == "-" ? "0" : s;
}

}  // namespace

// Copies the records, so callers hold no references into the tracker. An exception midway gives an
// empty list rather than a partial one.
std::vector<std::pair<std::string, PositionRecord>> OrderManager::_iter_positions_safe() const {
  std::vector<std::pair<std::string, PositionRecord>> out;
  if (!position_tracker) return out;
  try {
    for (const auto& [k, r] : position_tracker->get_all_positions()) out.emplace_back(k, r);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// A position is live when its size exceeds half a lot step, so rounding dust does not block a new
// entry. With stepSize 0.001 the tolerance is 0.0005; without it, quantityPrecision 3 gives the
// same value.
bool OrderManager::_has_live_position_for_symbol(const std::string& symbol_in) const {
  try {
    const std::string sym = text::to_upper(text::trim(symbol_in));
    if (sym.empty()) return false;
    double tol = 0.0;
    if (const Json* f = symbol_filters(cfg(), sym)) {
      if (auto st = cfg_read(*f, "stepSize", json_to_double); st && *st > 0) {
        tol = *st / 2.0;
      } else if (auto p = cfg_read(*f, "quantityPrecision", json_to_double); p && *p >= 0 && std::floor(*p) == *p) {
        tol = std::pow(10.0, -*p) / 2.0;
      }
    }
    // Without usable filters this floor still keeps float noise around zero from counting as a
    // position.
    tol = std::max(tol, 1e-12);
    for (const auto& [k, r] : _iter_positions_safe())
      if (counts_for(k, r, sym) && std::fabs(record_qty(r)) > tol) return true;
  } catch (const std::exception&) {
  }
  return false;
}

// Builds the key by which a repeated signal is recognised: symbol, side, bar time and level
// snapped to the price grid. For btcusdt, buy, bar 1700000000 and level 100.04 on a grid of 0.1,
// the level becomes 1000 steps and the key is BTCUSDT|BUY|1700000000|100.
std::string OrderManager::_mk_open_idem_key(const std::string& symbol, const std::string& side,
                                            std::optional<double> signal_bar_ts,
                                            std::optional<double> level_price) const {
  const std::string sym = text::to_upper(text::trim(symbol));
  const std::string sd = text::to_upper(text::trim(side));
  std::string bar = "-";
  if (signal_bar_ts && std::isfinite(*signal_bar_ts) && *signal_bar_ts > 0)
    bar = std::to_string(static_cast<int64_t>(*signal_bar_ts));
  double grid = 0.000001;
  try {
    // The configured grid goes before the symbol's tickSize; the built-in value stays when neither
    // is positive. A coarser grid makes more nearby levels share one key.
    if (auto g = cfg_read(cfg(), "entry_control.idem_price_grid", json_to_double); g && *g > 0) grid = *g;
    else if (const Json* f = symbol_filters(cfg(), sym); f && cfg_read(*f, "tickSize", json_to_double).value_or(0) > 0)
      grid = *cfg_read(*f, "tickSize", json_to_double);
  } catch (const std::exception&) {
    grid = 0.000001;
  }
  std::string level = "-";
  if (level_price && std::isfinite(*level_price) && *level_price > 0)
    level = strip_fixed8(std::nearbyint(*level_price / grid) * grid);  // ties to even
  // An empty key means the signal cannot be identified, and _begin_open_guard then skips the
  // duplicate check. Either the bar or the level is enough.
  if (sym.empty() || sd.empty() || (bar == "-" && level == "-")) return {};
  return sym + "|" + sd + "|" + bar + "|" + level;
}

// Checks and reservation run without a suspension point, so on one thread no other coroutine can
// get between them. After a true result the symbol stays reserved until _end_open_guard is called
// with the returned key.
std::pair<bool, std::string> OrderManager::_begin_open_guard(const std::string& symbol_in, const std::string& side,
                                                             std::optional<double> signal_bar_ts,
                                                             std::optional<double> level_price) {
  const std::string sym = text::to_upper(text::trim(symbol_in));
  if (!allow_pyramiding && _has_live_position_for_symbol(sym)) {
    logger->debug("[{}] open_guard: already has live position — block", sym);
    return {false, {}};
  }
  int64_t limit = 0;
  // The first setting that is non-zero after truncation decides: 2.9 means 2, while 0.5 becomes 0
  // and the next setting is read. A negative value ends the search and leaves the limit off.
  for (const char* k : {"positions.max_per_symbol", "risk_management.max_positions_per_symbol"}) {
    const auto v = cfg_read(cfg(), k, json_to_double);
    const int64_t n = v ? static_cast<int64_t>(std::trunc(*v)) : 0;
    if (n != 0) {
      limit = n;
      break;
    }
  }
  if (limit > 0) {
    int64_t live = 0;
    for (const auto& [k, r] : _iter_positions_safe())
      if (counts_for(k, r, sym) && std::fabs(record_qty(r)) > 1e-12) ++live;
    if (live >= limit) {
      logger->debug("[{}] open_guard: limit per symbol reached ({}) — block", sym, limit);
      return {false, {}};
    }
  }
  // The cooldown counts from the last entry that ended with success; a failed one does not start
  // it.
  if (auto it = _last_open_ts_by_symbol.find(sym); it != _last_open_ts_by_symbol.end()) {
    const double elapsed = clock().now_seconds() - it->second;
    if (elapsed < static_cast<double>(symbol_open_cooldown_sec)) {
      logger->debug("[{}] open_guard: cooldown {:.1f}s < {:.1f}s — block", sym, elapsed,
                    static_cast<double>(symbol_open_cooldown_sec));
      return {false, {}};
    }
  }
  if (_opening_symbols.count(sym)) {
    logger->debug("[{}] open_guard: another open in progress — block", sym);
    return {false, {}};
  }
  std::string key;
  try {
    key = _mk_open_idem_key(sym, side, signal_bar_ts, level_price);
  } catch (const std::exception&) {
    key.clear();
  }
  // The refusal returns the key of the earlier signal. Ending this attempt as failed with that key
  // would release the earlier signal's reservation.
  if (!key.empty() && _open_idempotency.count(key)) {
    logger->debug("[{}] open_guard: duplicate signal key={} — block", sym, key);
    return {false, key};
  }
  _opening_symbols.insert(sym);
  if (!key.empty()) _open_idempotency.insert(key);
  return {true, key};
}

// Closes what _begin_open_guard reserved. Success starts the cooldown and keeps the key against
// repeats; failure frees the key, so the same signal may be tried again.
void OrderManager::_end_open_guard(const std::string& symbol_in, const std::string& idem_key, bool success) {
  const std::string sym = text::to_upper(text::trim(symbol_in));
  _opening_symbols.erase(sym);
  const double now = clock().now_seconds();
  if (success) _last_open_ts_by_symbol[sym] = now;
  double ttl = 0.0;
  for (const char* k : {"entry_control.open_idem_ttl_sec", "orders.open_idem_ttl_sec"}) {
    const double v = cfg_read(cfg(), k, json_to_double).value_or(0.0);
    if (v != 0.0) {
      // A negative value ends the search with a ttl of zero instead of falling through to the
      // second setting.
      ttl = v > 0 ? v : 0.0;
      break;
    }
  }
  if (!idem_key.empty()) {
    if (success) {
      // Only a positive ttl records an expiry; the sweep below goes by these records alone.
      if (ttl > 0) _open_idem_expiry[idem_key] = now + ttl;
    } else {
      _open_idempotency.erase(idem_key);
      _open_idem_expiry.erase(idem_key);
    }
  }
  // Expired keys leave both containers together. The sweep covers the keys of other symbols too,
  // not just the one being ended.
  for (auto it = _open_idem_expiry.begin(); it != _open_idem_expiry.end();) {
    if (it->second <= now) {
      _open_idempotency.erase(it->first);
      it = _open_idem_expiry.erase(it);
    } else {
      ++it;
    }
  }
}

// With positions on BTCUSDT and ETHUSDT and entries in flight on ETHUSDT and SOLUSDT the result is
// 3: ETHUSDT is not counted twice.
int64_t OrderManager::_open_positions_with_inflight() const {
  std::set<std::string> symbols_with_positions;
  int64_t n = 0;
  for (const auto& [k, r] : _iter_positions_safe()) {
    ++n;
    symbols_with_positions.insert(position_key_symbol(k));
  }
  // An entry in flight on a symbol without a registered position yet will add one.
  for (const auto& s : _opening_symbols)
    if (!symbols_with_positions.count(s)) ++n;
  return n;
}

}  // namespace qb

namespace qb {

namespace {
// Rounds up to the lot step; a non-positive step returns q unchanged. When the first rounding
// lands below q, 1.5 steps are added so the value sits mid-step, where float error cannot pull it
// back: 0.0123 with step 0.001 goes to 0.012, then 0.0135, then 0.013 when rounded down.
double step_ceil(double q, double step) {
  if (!(step > 0)) return q;
  const double f = round_step_size(q, step);
  return f < q ? round_step_size(f + step * 1.5, step) : f;
}
}  // namespace

// Returns the quantity unchanged when no minimum or price is given or the minimum is already met;
// otherwise a raised quantity or a refusal with its notice. For a minimum of 5 at price 40, 0.1 is
// worth 4, so 0.125 is needed and step 0.01 makes it 0.13.
MinNotionalRaise OrderManager::_raise_to_min_notional(const std::string& symbol, const MinNotionalInputs& in) const {
  MinNotionalRaise out;
  out.quantity = in.quantity;
  if (!(in.min_notional > 0) || !(in.entry > 0) || in.quantity * in.entry >= in.min_notional) return out;
  const double needed = step_ceil(in.min_notional / in.entry, in.step);
  // A max_qty of zero or less switches the lot limit off. An absent bracket_room skips its check,
  // but a room of zero refuses the raise.
  const bool over_lot = in.max_qty > 0 && needed > in.max_qty;
  const bool over_bracket = in.bracket_room && needed * in.entry > *in.bracket_room;
  if (over_lot || over_bracket) {
    out.refused = true;
    out.notice = "⚠️ `" + symbol + "`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.";
    logger->info("[{}] cannot meet MIN_NOTIONAL due to caps; skip", symbol);
    return out;
  }
  // The raise must not take the trade past the risk or margin caps already applied.
  const bool over_risk = in.risk_qty_cap && needed > *in.risk_qty_cap + 1e-12;
  bool over_margin = false;
  // An absent or negative balance skips the margin check.
  if (in.available_balance && *in.available_balance >= 0) {
    const double lev = std::max(1.0, in.leverage);
    const double notional = needed * in.entry;
    // Initial margin plus one and a half commissions on the notional. For 5.2 at leverage 10 and
    // rate 0.0004 that is 0.52 + 0.00312 = 0.52312.
    const double need_margin = notional / lev + notional * in.commission_rate * 1.5;
    over_margin = need_margin > *in.available_balance;
  }
  if (over_risk || over_margin) {
    out.refused = true;
    out.notice = "⚠️ `" + symbol + "`: размер меньше MIN_NOTIONAL, а повысить нельзя (лимиты). Пропуск.";
    logger->info("[{}] cannot meet MIN_NOTIONAL within the {} cap: needed={} notional={:.2f} min_notional={}; skip",
                 symbol, over_risk ? "risk" : "margin", text::py_float(needed), needed * in.entry,
                 text::py_float(in.min_notional));
    return out;
  }
  logger->info("[{}] увеличиваем qty до MIN_NOTIONAL: {} → {}", symbol, text::py_float(in.quantity),
               text::py_float(needed));
  out.quantity = needed;
  return out;
}

}  // namespace qb
