// Sizing of a planned entry against the exchange: the risk cap at the entry price, the lot
// maximum, the leverage bracket, the margin, the raise to the minimum notional within the caps
// taken and the minimum quantity.
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

namespace {
// Rounds up to a step multiple using round_step_size, whose result below q means something was cut
// off. The added step and a half lands between two multiples, so floating error cannot drop it
// back to f. With q 0.0123 and step 0.001, f is 0.012, the sum is 0.0135 and the result is 0.013.
// A step that is zero, negative or NaN returns q unchanged.
double step_ceil(double q, double step) {
  if (!(step > 0)) return q;
  const double f = round_step_size(q, step);
  return f < q ? round_step_size(f + step * 1.5, step) : f;
}

// The bracket cap: the smallest positive cap among the brackets that allow the leverage.
std::optional<double> sz_bracket_cap(const Json& answer, int64_t leverage) {
  const Json* holder = nullptr;
  if (answer.is_array() && !answer.empty()) holder = &answer[0];
  else if (answer.is_object()) holder = &answer;
  // An answer of another shape gives nullopt, which size_entry takes as no bracket limit rather
  // than as a cap of zero.
  if (!holder || !holder->is_object() || !holder->contains("brackets") || !(*holder)["brackets"].is_array())
    return std::nullopt;
  const Json& br = (*holder)["brackets"];
  if (br.empty()) return std::nullopt;
  auto cap_of = [](const Json& b) {
    auto c = json_field_finite(b, "notionalCap");
    if (!c) c = json_field_finite(b, "capNotional");
    return c.value_or(0.0);
  };
  // Leverage of zero or less counts as 1.
  const double need = static_cast<double>(std::max<int64_t>(1, leverage));
  std::optional<double> best;
  double largest = 0;
  for (const auto& b : br) {
    const double c = cap_of(b);
    largest = std::max(largest, c);
    if (json_field_finite(b, "initialLeverage").value_or(0.0) >= need && c > 0 && (!best || c < *best)) best = c;
  }
  if (best) return best;
  if (largest > 0) return largest;
  return std::nullopt;
}

}  // namespace

// Works only on the values in the struct and makes no exchange calls. size_entry passes the limits
// it gathered on the way down, and a refusal comes back with the notice text for it to send.
MinNotionalRaise TradePlanner::_raise_to_min_notional(const std::string& symbol, const MinNotionalInputs& in) const {
  MinNotionalRaise out;
  out.quantity = in.quantity;
  // The quantity also passes through unchanged when the minimum or the entry price is not
  // positive, which keeps the division below valid.
  if (!(in.min_notional > 0) || !(in.entry > 0) || in.quantity * in.entry >= in.min_notional) return out;
  // Rounding must go up here. For a minimum of 5 at price 30 with step 0.01, 0.1667 becomes 0.17,
  // worth 5.10, while 0.16 would be worth only 4.80.
  const double needed = step_ceil(in.min_notional / in.entry, in.step);
  // A max_qty of 0 means no lot limit, whereas a bracket_room of 0 is a real limit and an unset
  // one is not.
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
  if (in.available_balance && *in.available_balance >= 0) {
    const double lev = std::max(1.0, in.leverage);
    const double notional = needed * in.entry;
    // Same formula as the margin cap in size_entry, so the two must change together. A notional of
    // 100 at leverage 10 and rate 0.001 needs 10 + 0.15 = 10.15.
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

// R is the running quantity. The risk, lot, bracket and margin steps bring it down and keep their
// limits in risk_qty, max_cap, bracket_room and avail. The minimum-notional step can then raise R,
// so it has to come after them and be checked against those same limits.
boost::asio::awaitable<SizedEntry> TradePlanner::size_entry(EntrySizing in) {
  const Json& C = cfg();
  // Copied so that one set of switches holds for the whole run, even if the member changes while
  // the coroutine is suspended.
  const SizingCaps caps = sizing_caps_;
  const std::string& sym = in.symbol;
  const double E = in.entry;
  SizedEntry out;
  // A positive market minimum wins over the lot minimum, and 0 means there is none.
  const double min_cap = in.mkt_min > 0 ? in.mkt_min : (in.lot_min > 0 ? in.lot_min : 0.0);
  out.min_qty_cap = min_cap;
  double R = in.quantity;
  // With every cap off, the quantity goes back exactly as given, without step rounding.
  if (!(caps.risk || caps.max_qty || caps.bracket || caps.margin || caps.min_notional || caps.min_qty)) {
    out.quantity = R;
    co_return out;
  }
  auto refuse = [&] {
    out.refused = true;
    return out;
  };

  // Risk cap.
  std::optional<double> risk_qty;
  if (caps.risk) {
    const double D = std::fabs(E - in.sl_price);
    // Without a positive risk amount and stop distance, risk_qty stays unset and the later raise
    // has no risk limit.
    if (in.risk_usd > 0 && D > 0) {
      const double factor = 1 + 2 * in.fee_rate;
      const double q = round_step_size(in.risk_usd / (D * factor), in.step);
      if (!(q > 0)) {
        logger->info("[{}] qty_by_risk≈0 (risk={}, dist={}) — пропуск входа.", sym, text::py_float(in.risk_usd),
                     text::py_float(D));
        co_return refuse();
      }
      // Recorded even when q is not below R, because the raise to minimum notional must still
      // respect it.
      risk_qty = q;
      if (q < R) {
        logger->info("[{}] qty ↓ под риск: {} → {} (risk={:.2f}, dist={:.8f}, fee×={:.6f})", sym, text::py_float(R),
                     text::py_float(q), in.risk_usd, D, factor);
        R = q;
      }
    }
  }

  // Maximum quantity.
  double max_cap = 0.0;
  if (caps.max_qty) {
    max_cap = in.lot_max > 0 ? in.lot_max : 0.0;
    // The smaller positive maximum applies: lot 1000 and market 120 give 120, while a market value
    // of 0 is ignored.
    if (in.mkt_max > 0 && (max_cap == 0 || in.mkt_max < max_cap)) max_cap = in.mkt_max;
    if (max_cap > 0 && R > max_cap) {
      logger->info("[{}] qty>{} → даунскейлим до лимита LOT_SIZE/MARKET_LOT_SIZE", sym, text::py_float(max_cap));
      R = max_cap;
    }
  }

  // Leverage and current exposure.
  int64_t acc_lev = cfg_get<long long>(C, "leverage", 0);
  double exposure = 0.0;
  if (caps.bracket || caps.margin || caps.min_notional) {
    std::string err;
    try {
      Json pi = co_await session()._rest_call_by_name("futures_position_information", trading_util::symbol_params(sym));
      if (pi.is_array() && !pi.empty()) {
        const Json& p0 = pi[0];
        if (auto l = json_field_finite(p0, "leverage")) acc_lev = static_cast<int64_t>(*l);
        double mark = json_field_finite(p0, "markPrice").value_or(0.0);
        if (!(mark > 0)) mark = E;
        // The absolute value makes a short use up bracket room like a long: -0.5 at mark 200
        // counts as 100.
        exposure = std::fabs(json_field_finite(p0, "positionAmt").value_or(0.0) * mark);
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] Не удалось получить position_information: {}", sym, err);
  }

  // Bracket cap.
  std::optional<double> bracket_room;
  if (caps.bracket) {
    std::optional<double> cap;
    std::string err;
    try {
      Json br = co_await session()._rest_call_by_name("futures_leverage_bracket", trading_util::symbol_params(sym));
      cap = sz_bracket_cap(br, acc_lev);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] Не удалось получить leverage_bracket: {}", sym, err);
    if (cap && *cap > 0) {
      // A cap of 50000 with 48000 exposed leaves 2000, so at price 100 a quantity of 30 is cut to
      // 20. The room is kept even when R fits, for the later raise.
      const double room = std::max(0.0, *cap - exposure);
      bracket_room = room;
      if (E * R > room) {
        if (room == 0) {
          co_await notices()._tg_send_text(
              "⚠️ `" + sym + "`: позиция уже на максимальном notional для текущего плеча. Вход пропущен.", "WARNING");
          logger->info("[{}] bracket cap reached: allowed_extra_notional=0", sym);
          co_return refuse();
        }
        const double q = round_step_size(room / std::max(1e-12, E), in.step);
        if (!(q > 0)) {
          co_await notices()._tg_send_text(
              "⚠️ `" + sym + "`: брайкеты не позволяют увеличить позицию (too small after step). Пропуск.", "WARNING");
          logger->info("[{}] bracket cap forces qty→0", sym);
          co_return refuse();
        }
        logger->info("[{}] даунскейл qty под брайкет: {} → {}", sym, text::py_float(R), text::py_float(q));
        R = q;
      }
    }
  }
  R = round_step_size(R, in.step);

  // Margin cap.
  std::optional<double> avail;
  // Never below 1, since the margin formula divides by it.
  const double L = static_cast<double>(std::max<int64_t>(1, acc_lev > 0 ? acc_lev : cfg_get<long long>(C, "leverage", 1)));
  if (caps.margin) {
    std::string err;
    try {
      Json acc = co_await session()._rest_call_by_name("futures_account");
      if (acc.is_object() && acc.contains("assets") && acc["assets"].is_array())
        for (const auto& a : acc["assets"])
          if (json_field_text(a, "asset") == "USDT") {
            avail = json_field_finite(a, "availableBalance");
            break;
          }
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) logger->debug("[{}] Не удалось получить availableBalance: {}", sym, err);
    // If the balance is missing or negative, the margin cap is skipped.
    if (avail && *avail >= 0) {
      const double A = *avail;
      const double N = R * E;
      const double F = N * in.fee_rate * 1.5;
      if (N / L + F > A) {
        // The fee F is taken at the uncut notional, so the result leans low. With A 100, E 100, R
        // 20, L 10 and rate 0.001, F is 3 and q is 97 * 10 / 100 = 9.7.
        const double q = round_step_size(std::max(0.0, A - F) * L / std::max(1e-12, E), in.step);
        // The minimum quantity is tested here too, so that the operator is told about margin
        // rather than about minQty.
        if (!(q > 0) || (min_cap > 0 && q < min_cap)) {
          co_await notices()._notify("⚠️ `" + sym + "`: Недостаточно маржи для входа. Доступно: " + text::fmt_fixed(A, 2) +
                                     " USDT — пропуск.");
          logger->info("[{}] skip: margin insufficient (avail={:.2f} USDT)", sym, A);
          co_return refuse();
        }
        logger->info("[{}] qty ↓ по марже: {} → {}", sym, text::py_float(R), text::py_float(q));
        R = q;
      }
    }
  }

  // Minimum notional, refused when it would exceed a cap taken (lot, bracket, risk, margin).
  if (caps.min_notional) {
    MinNotionalInputs mn;
    mn.quantity = R;
    mn.entry = E;
    mn.min_notional = in.min_notional;
    mn.step = in.step;
    mn.max_qty = max_cap;
    mn.bracket_room = bracket_room;
    mn.risk_qty_cap = risk_qty;
    mn.available_balance = avail;
    mn.leverage = L;
    mn.commission_rate = in.fee_rate;
    MinNotionalRaise r = _raise_to_min_notional(sym, mn);
    if (r.refused) {
      co_await notices()._tg_send_text(r.notice, "WARNING");
      co_return refuse();
    }
    R = r.quantity;
  }

  // Minimum quantity.
  if (caps.min_qty && min_cap > 0 && R < min_cap) {
    co_await notices()._tg_send_text(
        "⚠️ `" + sym + "`: расчётный объём меньше minQty (" + text::py_float(min_cap) + "). Пропуск.", "WARNING");
    logger->info("[{}] qty<{}; skip", sym, text::py_float(min_cap));
    co_return refuse();
  }
  // Refused results leave through refuse() without reaching this assignment, so callers must look
  // at refused before using quantity.
  out.quantity = round_step_size(R, in.step);
  co_return out;
}

}  // namespace qb
