// The open guard.
#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "trading/entry/open_guard.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

namespace {

const Json* symbol_filters(const Json& cfg, const std::string& sym) {
  const Json* si = cfg_find(cfg, "symbol_info");
  if (!si || !si->is_object()) return nullptr;
  auto it = si->find(sym);
  return it != si->end() && it->is_object() ? &*it : nullptr;
}

bool counts_for(const std::string& key, const PositionRecord& rec, const std::string& sym) {
  if (text::to_upper(text::trim(rec.symbol)) == sym) return true;
  return key == sym || (key.size() > sym.size() && key.compare(0, sym.size(), sym) == 0 && key[sym.size()] == '_');
}

double record_qty(const PositionRecord& rec) {
  if (rec.quantity != 0.0) return rec.quantity;
  if (rec.extra.is_object() && rec.extra.contains("positionAmt"))
    return json_to_double(rec.extra["positionAmt"]).value_or(0.0);
  return 0.0;
}

std::string strip_fixed8(double v) {
  std::string s = text::fmt_fixed(v, 8);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() || s == "-" ? "0" : s;
}

}  // namespace

std::vector<std::pair<std::string, PositionRecord>> OpenGuard::_iter_positions_safe() const {
  std::vector<std::pair<std::string, PositionRecord>> out;
  PositionTracker* tracker = deps_.tracker ? deps_.tracker() : nullptr;
  if (!tracker) return out;
  try {
    for (const auto& [k, r] : tracker->get_all_positions()) out.emplace_back(k, r);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

bool OpenGuard::_has_live_position_for_symbol(const std::string& symbol_in) const {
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
    tol = std::max(tol, 1e-12);
    for (const auto& [k, r] : _iter_positions_safe())
      if (counts_for(k, r, sym) && std::fabs(record_qty(r)) > tol) return true;
    if (deps_.pending_entry_symbols)
      for (const auto& s : deps_.pending_entry_symbols())
        if (text::to_upper(text::trim(s)) == sym) return true;
    if (_unbooked_exchange_symbols.count(sym)) return true;
  } catch (const std::exception&) {
  }
  return false;
}

void OpenGuard::note_exchange_positions(std::map<std::string, double> amounts) {
  _unbooked_exchange_symbols.clear();
  // A symbol whose position someone else holds on purpose is left to the external-position rule.
  if (!cfg_get<bool>(cfg(), "position_management.sync_block_entries_on_external", true)) return;
  for (const auto& [symbol, amt] : amounts) {
    const std::string sym = text::to_upper(text::trim(symbol));
    if (sym.empty() || !(std::fabs(amt) > 1e-12)) continue;
    bool booked = false;
    for (const auto& [k, r] : _iter_positions_safe())
      if (counts_for(k, r, sym) && std::fabs(record_qty(r)) > 1e-12) booked = true;
    if (!booked) _unbooked_exchange_symbols.insert(sym);
  }
}

std::string OpenGuard::_mk_open_idem_key(const std::string& symbol, const std::string& side,
                                            std::optional<double> signal_bar_ts,
                                            std::optional<double> level_price) const {
  const std::string sym = text::to_upper(text::trim(symbol));
  const std::string sd = text::to_upper(text::trim(side));
  std::string bar = "-";
  if (signal_bar_ts && std::isfinite(*signal_bar_ts) && *signal_bar_ts > 0)
    bar = std::to_string(static_cast<int64_t>(*signal_bar_ts));
  double grid = 0.000001;
  try {
    if (auto g = cfg_read(cfg(), "entry_control.idem_price_grid", json_to_double); g && *g > 0) grid = *g;
    else if (const Json* f = symbol_filters(cfg(), sym); f && cfg_read(*f, "tickSize", json_to_double).value_or(0) > 0)
      grid = *cfg_read(*f, "tickSize", json_to_double);
  } catch (const std::exception&) {
    grid = 0.000001;
  }
  std::string level = "-";
  if (level_price && std::isfinite(*level_price) && *level_price > 0)
    level = strip_fixed8(std::nearbyint(*level_price / grid) * grid);  // ties to even
  if (sym.empty() || sd.empty() || (bar == "-" && level == "-")) return {};
  return sym + "|" + sd + "|" + bar + "|" + level;
}

std::pair<bool, std::string> OpenGuard::_begin_open_guard(const std::string& symbol_in, const std::string& side,
                                                             std::optional<double> signal_bar_ts,
                                                             std::optional<double> level_price) {
  const std::string sym = text::to_upper(text::trim(symbol_in));
  if (!settings.allow_pyramiding && _has_live_position_for_symbol(sym)) {
    deps_.logger->debug("[{}] open_guard: already has live position — block", sym);
    return {false, {}};
  }
  int64_t limit = 0;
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
      deps_.logger->debug("[{}] open_guard: limit per symbol reached ({}) — block", sym, limit);
      return {false, {}};
    }
  }
  if (auto it = _last_open_ts_by_symbol.find(sym); it != _last_open_ts_by_symbol.end()) {
    const double elapsed = deps_.clock().now_seconds() - it->second;
    if (elapsed < static_cast<double>(settings.symbol_open_cooldown_sec)) {
      deps_.logger->debug("[{}] open_guard: cooldown {:.1f}s < {:.1f}s — block", sym, elapsed,
                    static_cast<double>(settings.symbol_open_cooldown_sec));
      return {false, {}};
    }
  }
  if (_opening_symbols.count(sym)) {
    deps_.logger->debug("[{}] open_guard: another open in progress — block", sym);
    return {false, {}};
  }
  std::string key;
  try {
    key = _mk_open_idem_key(sym, side, signal_bar_ts, level_price);
  } catch (const std::exception&) {
    key.clear();
  }
  if (!key.empty() && _open_idempotency.count(key)) {
    deps_.logger->debug("[{}] open_guard: duplicate signal key={} — block", sym, key);
    return {false, key};
  }
  _opening_symbols.insert(sym);
  if (!key.empty()) _open_idempotency.insert(key);
  return {true, key};
}

void OpenGuard::_end_open_guard(const std::string& symbol_in, const std::string& idem_key, bool success) {
  const std::string sym = text::to_upper(text::trim(symbol_in));
  _opening_symbols.erase(sym);
  const double now = deps_.clock().now_seconds();
  if (success) _last_open_ts_by_symbol[sym] = now;
  double ttl = 0.0;
  for (const char* k : {"entry_control.open_idem_ttl_sec", "orders.open_idem_ttl_sec"}) {
    const double v = cfg_read(cfg(), k, json_to_double).value_or(0.0);
    if (v != 0.0) {
      ttl = v > 0 ? v : 0.0;
      break;
    }
  }
  if (!idem_key.empty()) {
    if (success) {
      if (ttl > 0) _open_idem_expiry[idem_key] = now + ttl;
    } else {
      _open_idempotency.erase(idem_key);
      _open_idem_expiry.erase(idem_key);
    }
  }
  for (auto it = _open_idem_expiry.begin(); it != _open_idem_expiry.end();) {
    if (it->second <= now) {
      _open_idempotency.erase(it->first);
      it = _open_idem_expiry.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t OpenGuard::_open_positions_with_inflight() const {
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
