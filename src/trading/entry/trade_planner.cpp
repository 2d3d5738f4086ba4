// Trade entry: the trade parameter calculation and the protective price texts.
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "runtime/helpers.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/trade_parameters.hpp"

// gcc 12 reports a false -Wrestrict inside the string handling that cpp_dec_float inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <boost/multiprecision/cpp_dec_float.hpp>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace qb {

namespace {

using Dec = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<40>>;
namespace xd = exact_decimal;

Dec dec_of_text(double v) { return Dec(text::py_float(v)); }
double dbl_of(const Dec& d) {
  const std::string s = d.str(45, std::ios_base::scientific);
  return std::strtod(s.c_str(), nullptr);
}

Dec exact_to_dec(const xd::Decimal& x) {
  unsigned __int128 m = x.m < 0 ? (unsigned __int128)0 - (unsigned __int128)x.m : (unsigned __int128)x.m;
  char buf[64];
  char* p = buf + sizeof buf;
  *--p = '\0';
  const std::string e = "e" + std::to_string(x.e);
  p -= e.size();
  std::memcpy(p, e.data(), e.size());
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m);
  if (x.m < 0) *--p = '-';
  return Dec(p);
}

// A planner value: exact integers while each step is exact and nonzero, else the 40-digit decimal
// (the same value: the decimal type computes these steps exactly too). A step that is not exact
// in integers is computed in the decimal type from then on.
class Num {
 public:
  Num(int v) : exact_(true), x_{v, 0} {}
  explicit Num(Dec d) : d_(std::in_place, std::move(d)) {}
  static Num of(double v) {
    Num n;
    if (v != 0 && xd::from_double(v, n.x_)) {
      n.exact_ = true;
      n.src_ = v;
      n.from_double_ = true;
    } else {
      n.d_.emplace(dec_of_text(v));
    }
    return n;
  }
  bool exact() const { return exact_; }
  Dec dec() const { return exact_ ? exact_to_dec(x_) : *d_; }
  double to_double() const {
    double out;
    if (exact_ && x_.m != 0 && xd::to_double(x_, out)) return out;
    return dbl_of(dec());
  }

  friend Num operator+(const Num& a, const Num& b) {
    return combine(a, b, xd::add, [](const Dec& x, const Dec& y) { return Dec(x + y); });
  }
  friend Num operator-(const Num& a, const Num& b) {
    return combine(a, b, xd::sub, [](const Dec& x, const Dec& y) { return Dec(x - y); });
  }
  friend Num operator*(const Num& a, const Num& b) {
    return combine(a, b, xd::mul, [](const Dec& x, const Dec& y) { return Dec(x * y); });
  }
  // The decimal type divides by multiplying with its reciprocal: exact here only for a divisor
  // straight from a float whose reciprocal it holds exactly.
  friend Num operator/(const Num& a, const Num& b) {
    xd::Decimal inv, r;
    if (a.exact_ && b.exact_ && b.from_double_ && xd::exact_inverse(b.src_, inv) && xd::mul(a.x_, inv, r) && r.m != 0)
      return exact_num(r);
    return Num(Dec(a.dec() / b.dec()));
  }
  friend Num abs(const Num& a) {
    if (a.exact_) return exact_num(xd::Decimal{a.x_.m < 0 ? -a.x_.m : a.x_.m, a.x_.e});
    return Num(Dec(abs(*a.d_)));
  }
  friend bool operator<(const Num& a, const Num& b) { return cmp(a, b) < 0; }
  friend bool operator>(const Num& a, const Num& b) { return cmp(a, b) > 0; }
  friend bool operator<=(const Num& a, const Num& b) { return cmp(a, b) <= 0; }
  friend bool operator>=(const Num& a, const Num& b) { return cmp(a, b) >= 0; }

 private:
  Num() = default;
  static Num exact_num(const xd::Decimal& x) {
    Num n;
    n.exact_ = true;
    n.x_ = x;
    return n;
  }
  template <class Exact, class Decimal>
  static Num combine(const Num& a, const Num& b, Exact exact, Decimal decimal) {
    xd::Decimal r;
    if (a.exact_ && b.exact_ && exact(a.x_, b.x_, r) && r.m != 0) return exact_num(r);
    return Num(decimal(a.dec(), b.dec()));
  }
  static int cmp(const Num& a, const Num& b) {
    if (a.exact_ && b.exact_) return xd::compare(a.x_, b.x_);
    const Dec x = a.dec(), y = b.dec();
    return x < y ? -1 : (x > y ? 1 : 0);
  }

  bool exact_ = false;
  xd::Decimal x_;
  std::optional<Dec> d_;  // when not exact
  double src_ = 0;
  bool from_double_ = false;
};

Num dec(double v) { return Num::of(v); }
bool planner_same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
double dbl(const Num& n) { return n.to_double(); }
Dec dd(double v) { return dec_of_text(v); }

// A compound expression: its exact value when every step of it stayed exact, else the decimal
// type's own evaluation of the whole expression (which may order its steps differently).
template <class F>
Num exact_or(const Num& n, F decimal) {
  return n.exact() ? n : Num(Dec(decimal()));
}

bool is_buy(const std::string& side) { return side == "BUY"; }

// Stops snap away from the entry: floor for BUY, ceil for SELL; targets the other way.
double snap_stop(double p, double tick, bool buy) { return adjust_price(p, tick, buy ? "floor" : "ceil"); }
double snap_target(double p, double tick, bool buy) { return adjust_price(p, tick, buy ? "ceil" : "floor"); }

std::optional<double> num(const Json& v) {
  if (v.is_null()) return std::nullopt;
  auto d = json_to_double(v);
  if (d && std::isfinite(*d)) return d;
  return std::nullopt;
}

std::string str_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return json_to_string(*it).value_or("");
}

std::string tf_suffix(const std::string& tf_raw) {
  std::string tf = text::to_lower(text::trim(tf_raw));
  if (tf.empty()) return "m15";
  if (tf[0] == 'm' || tf[0] == 'h') return tf;
  const std::size_t digits = tf.find_first_not_of("0123456789");
  if (digits == std::string::npos) return "m" + tf;
  if (digits > 0 && digits + 1 == tf.size() && (tf.back() == 'm' || tf.back() == 'h'))
    return std::string(1, tf.back()) + tf.substr(0, digits);
  return tf;
}

// The last row's value of a column, when positive.
std::optional<double> last_positive(const frame::Frame* df, const std::string& col) {
  if (!df || df->empty()) return std::nullopt;
  const auto* c = df->find(col);
  if (!c || c->empty()) return std::nullopt;
  const double v = c->back();
  if (std::isfinite(v) && v > 0) return v;
  return std::nullopt;
}

std::optional<double> first_positive(const frame::Frame* df, std::initializer_list<std::string> cols) {
  for (const auto& c : cols)
    if (auto v = last_positive(df, c)) return v;
  return std::nullopt;
}

std::string fx(double v, int d) { return text::fmt_fixed(v, d); }
std::string opt_fx(std::optional<double> v, int d) { return v ? fx(*v, d) : "n/a"; }
std::string or_default(const std::string& s, const char* dflt) { return s.empty() ? std::string(dflt) : s; }

struct Reject {
  const char* code;
  std::string text;
  spdlog::level::level_enum level;
};

}  // namespace

Json TradeParameters::to_json() const {
  Json j = {{"quantity", quantity},     {"sl_price", sl_price},         {"tp_price", tp_price},
            {"risk_usd", risk_usd},     {"margin_used", margin_used},   {"tp_mode_used", tp_mode_used},
            {"tp_details", tp_details}, {"rr", rr},                     {"rr_net", rr_net}};
  if (ai_fields.is_object())
    for (auto& [k, v] : ai_fields.items()) j[k] = v;
  return j;
}

std::optional<std::pair<std::string, double>> _pick_max_sl_distance_cap(double entry_price, std::optional<double> atr_val,
                                                                        double max_dist_pct, double max_atr_mult) {
  const double e = std::fabs(entry_price);
  if (!(e > 0)) return std::nullopt;
  std::optional<std::pair<std::string, double>> best;
  if (max_dist_pct > 0) {
    const double d = dbl(dec(e) * dec(max_dist_pct));
    if (d > 0) best = {"pct", d};
  }
  if (max_atr_mult > 0 && atr_val && *atr_val > 0) {
    const double d = dbl(abs(dec(*atr_val) * dec(max_atr_mult)));
    if (d > 0 && (!best || d < best->second)) best = {"atr", d};
  }
  return best;
}

ProtectivePriceTexts force_protective_prices(const std::string& side, double entry, double sl, double tp, double tick,
                                             int precision) {
  const bool buy = is_buy(side);
  const Num e = dec(entry), t2 = dec(tick) * 2;
  Num s = dec(sl), g = dec(tp);
  if (buy) {
    if (s >= e) s = e - t2;
    if (g <= e) g = e + t2;
  } else {
    if (s <= e) s = e + t2;
    if (g >= e) g = e - t2;
  }
  const double sl_r = snap_stop(dbl(s), tick, buy);
  const double tp_r = snap_target(dbl(g), tick, buy);
  return {fx(sl_r, precision), fx(tp_r, precision)};
}

ProtectivePriceTexts reanchor_protective_prices(const std::string& side, double planned_entry, double fill_price,
                                                double sl, double tp, double tick, int precision) {
  if (!(fill_price > 0)) return force_protective_prices(side, planned_entry, sl, tp, tick, precision);
  const double p = planned_entry > 0 ? planned_entry : fill_price;
  const Num shift = dec(fill_price) - dec(p);
  return force_protective_prices(side, fill_price, dbl(dec(sl) + shift), dbl(dec(tp) + shift), tick, precision);
}

void write_refusal(Json& signal, const TradeRefusal& r) {
  signal["reject_source"] = "risk_engine";
  signal["reject_code"] = r.code;
  signal["reject_reason"] = r.text;
  signal["reject_text"] = r.text;
  for (const char* k : {"tg_reject_text", "tg_reject_parse_mode", "ai_decision", "ai_effective", "ai_comment",
                        "ai_reason", "ai_model", "ai_called", "ai_skip_reason", "ai_confidence", "ai_reasons",
                        "ai_recommendations", "ai_reason_code"})
    signal.erase(k);
}

boost::asio::awaitable<PlanOutcome> TradePlanner::_calculate_trade_parameters(
    std::shared_ptr<FuturesClient> client, Json& signal, const frame::Frame* df_slice, bool is_backtest_call) {
  const Json& C = cfg();
  if (!signal.contains("symbol") || !signal.contains("side") || !signal.contains("price"))
    throw std::invalid_argument("signal without symbol, side or price");
  const std::string symbol = signal.at("symbol").get<std::string>();
  const std::string side = text::to_upper(signal.at("side").get<std::string>());
  const auto entry_opt = num(signal.at("price"));
  if (!entry_opt) throw std::invalid_argument("signal price is not a number");
  const double entry = *entry_opt;
  const bool buy = is_buy(side);

  auto reject = [&](const Reject& r) -> PlanOutcome {
    PlanOutcome out;
    out.refusal = TradeRefusal{r.code, text::trim(r.text), r.level};
    logger->log(r.level, "[{}] ОТКЛОНЕНО: {}", symbol, out.refusal->text);
    return out;
  };

  // 1. Timeframes.
  std::string entry_tf = text::to_lower(text::trim(str_of(signal, "tf")));
  if (entry_tf.empty()) {
    const std::string strat = cfg_get<std::string>(C, "active_strategy", "pivot_breakout");
    const Json* branch = cfg_find(C, "strategies_config");
    const Json* b = branch && branch->is_object() && branch->contains(strat) ? &(*branch)[strat] : nullptr;
    if (b) {
      entry_tf = text::trim(str_of(*b, "active_tf"));
      if (entry_tf.empty()) entry_tf = text::trim(cfg_get<std::string>(*b, "entry_logic.timeframe", ""));
    }
    if (entry_tf.empty()) entry_tf = "1m";
  }
  std::string stop_tf;
  {
    const Json* ss = cfg_find(C, "advanced_settings.smart_stop_loss");
    if (ss && ss->is_object()) {
      const Json* map = cfg_find(*ss, "stop_tf_map");
      if (map && map->is_object()) {
        stop_tf = text::trim(str_of(*map, text::to_lower(entry_tf).c_str()));
        if (stop_tf.empty()) stop_tf = text::trim(str_of(*map, text::to_upper(entry_tf).c_str()));
      }
      if (stop_tf.empty()) stop_tf = text::trim(str_of(*ss, "stop_tf"));
      if (stop_tf.empty()) stop_tf = text::trim(str_of(*ss, "atr_timeframe"));
    }
    if (stop_tf.empty()) {
      const std::string e = text::to_lower(entry_tf);
      if (e == "1m" || e == "3m" || e == "5m") stop_tf = "15m";
      else if (e == "15m") stop_tf = "1h";
      else stop_tf = or_default(entry_tf, "15m");
    }
  }
  const std::string atr_entry_col = "atr_" + tf_suffix(entry_tf);
  const std::string atr_stop_col = "atr_" + tf_suffix(stop_tf);

  // 2. Filters.
  const Json* si = cfg_find(C, "symbol_info");
  if (!si || !si->is_object() || !si->contains(symbol) || !(*si)[symbol].is_object())
    co_return reject({"symbol_info_missing", "Нет symbol_info для расчёта параметров сделки.", spdlog::level::err});
  const Json& info = (*si)[symbol];
  const double tick = num(info.value("tickSize", Json(0.0001))).value_or(0.0001);
  const double step = num(info.value("stepSize", Json(0.001))).value_or(0.001);
  const double min_qty = num(info.value("minQty", Json(0.001))).value_or(0.001);
  const int prec = static_cast<int>(num(info.value("pricePrecision", Json(6))).value_or(6));

  // 3. Stop sanity.
  const double f = cfg_get<double>(C, "sl_management.fallback_sl_pct", 0.01);
  const double fallback_sl = snap_stop(
      dbl(buy ? exact_or(dec(entry) * (1 - dec(f)), [&] { return Dec(dd(entry) * (1 - dd(f))); })
              : exact_or(dec(entry) * (1 + dec(f)), [&] { return Dec(dd(entry) * (1 + dd(f))); })),
      tick, buy);
  std::string sl_reason = str_of(signal, "sl_reason");
  double sl = fallback_sl;
  if (auto s = num(signal.value("stop_loss_price", Json(nullptr)))) sl = snap_stop(*s, tick, buy);
  if (buy ? sl >= entry : sl <= entry) {
    sl = fallback_sl;
    sl_reason = or_default(sl_reason, "sanity") + "|fallback_wrong_side";
  }

  // 4. ATR floor and distance cap.
  std::optional<double> atr_last;
  {
    double min_atr_mult = cfg_get<double>(C, "position_management.initial_sl.min_atr_mult", 0.0);
    double max_atr_mult = cfg_get<double>(C, "position_management.initial_sl.max_atr_mult", 0.0);
    double max_dist_pct = cfg_get<double>(C, "position_management.initial_sl.max_dist_pct", 0.0);
    double max_expand = cfg_get<double>(C, "position_management.initial_sl.max_risk_expand_pct", 0.0);
    if (const Json* ov = cfg_find(C, "position_management.initial_sl.overrides");
        ov && ov->is_object() && ov->contains(text::to_upper(symbol))) {
      const Json& o = (*ov)[text::to_upper(symbol)];
      min_atr_mult = cfg_get<double>(o, "min_atr_mult", min_atr_mult);
      max_atr_mult = cfg_get<double>(o, "max_atr_mult", max_atr_mult);
      max_dist_pct = cfg_get<double>(o, "max_dist_pct", max_dist_pct);
      max_expand = cfg_get<double>(o, "max_risk_expand_pct", max_expand);
    }
    try {
      std::optional<double> floor_atr, cap_atr;
      if (min_atr_mult > 0) floor_atr = first_positive(df_slice, {atr_stop_col, atr_entry_col, "atr"});
      if (max_atr_mult > 0) cap_atr = first_positive(df_slice, {atr_entry_col, "atr", atr_stop_col});
      atr_last = floor_atr;
      if (min_atr_mult > 0 && floor_atr) {
        const Num dist = abs(dec(entry) - dec(sl));
        const Num min_dist = dec(*floor_atr) * dec(min_atr_mult);
        if (dist < min_dist) {
          const Num allowed =
              max_expand > 0 ? exact_or(dist * (1 + dec(max_expand)), [&] { return Dec(dist.dec() * (1 + dd(max_expand))); })
                             : min_dist;
          if (min_dist > allowed)
            co_return reject({"sl_too_close_min_atr",
                              "SL слишком близко: dist=" + fx(dbl(dist), prec) + " < min_atr_mult*ATR=" +
                                  fx(dbl(min_dist), prec) + "; расширение ограничено " + fx(max_expand * 100.0, 2) +
                                  "%.",
                              spdlog::level::warn});
          sl = snap_stop(dbl(buy ? dec(entry) - min_dist : dec(entry) + min_dist), tick, buy);
          sl_reason = or_default(sl_reason, "default") + "|minATR(" + fx(min_atr_mult, 2) + ")";
        }
      }
      const Num dist = abs(dec(entry) - dec(sl));
      if (auto cap = _pick_max_sl_distance_cap(entry, cap_atr ? cap_atr : floor_atr, max_dist_pct, max_atr_mult);
          cap && dist > dec(cap->second)) {
        const double sl_old = sl;
        sl = snap_stop(dbl(buy ? dec(entry) - dec(cap->second) : dec(entry) + dec(cap->second)), tick, buy);
        sl_reason = or_default(sl_reason, "default") + "|maxSLcap(" + cap->first + "=" +
                    fx(cap->second, prec) + ")";
        const auto a = cap_atr ? cap_atr : floor_atr;
        logger->warn(
            "[SL_SANITY_CAP] symbol={} side={} entry={} sl_old={} sl_new={} dist_old={} dist_new={} cap_src={} "
            "cap_val={} atr={}",
            symbol, side, fx(entry, prec), fx(sl_old, prec), fx(sl, prec), fx(dbl(dist), prec),
            fx(std::fabs(entry - sl), prec), cap->first, fx(cap->second, prec), opt_fx(a, prec));
      }
    } catch (const std::exception&) {
      // keeps the stop reached so far
    }
  }
  signal["sl_reason"] = sl_reason;

  // 5. Distance checks.
  const Num D = abs(dec(entry) - dec(sl));
  const double dist = dbl(D);
  if (D < dec(tick) * 2)
    co_return reject({"sl_too_close_ticks", "SL слишком близкий к цене входа (меньше 2 тиков).", spdlog::level::warn});
  if (!(D > 0)) co_return reject({"sl_zero_distance", "Нулевая дистанция до SL.", spdlog::level::warn});

  // 6. Risk amount.
  const Json* run_ctx = cfg_find(C, "report_meta.bt_effective_context");
  if (run_ctx && !run_ctx->is_object()) run_ctx = nullptr;
  double risk = cfg_get<double>(C, "risk_management.risk_amount", 1.0);
  if (run_ctx && run_ctx->contains("risk_amount_used_for_qty"))
    risk = num((*run_ctx)["risk_amount_used_for_qty"]).value_or(0.0);
  if (risk == 0.0) risk = 1.0;
  std::string risk_basis = run_ctx ? text::to_lower(str_of(*run_ctx, "risk_sizing_basis")) : "";
  if (risk_basis.empty()) risk_basis = "trigger_sl";
  std::string risk_src = run_ctx ? str_of(*run_ctx, "risk_source_used_for_qty") : "";
  if (risk_src.empty() && run_ctx) risk_src = str_of(*run_ctx, "bt_risk_source");
  if (risk_src.empty()) risk_src = "live_base";
  if (is_backtest_call && deps_.drop_bt_overrides) deps_.drop_bt_overrides();
  try {
    const Json* prof = nullptr;
    for (const char* node : {"ai_bt_overrides.symbols", "ai_bt_overrides.per_symbol"}) {
      const Json* tbl = cfg_find(C, node);
      if (!tbl || !tbl->is_object()) continue;
      if (tbl->contains(text::to_upper(symbol))) prof = &(*tbl)[text::to_upper(symbol)];
      else if (tbl->contains(symbol)) prof = &(*tbl)[symbol];
      if (prof) break;
    }
    if (prof && prof->is_object()) {
      const std::string group = or_default(str_of(*prof, "group"), "main");
      const double mult = cfg_get<double>(*prof, "risk_multiplier", 1.0);
      if (text::to_lower(group) == "exclude" || mult <= 0)
        co_return reject({"ai_profile_exclude",
                          "Символ исключён AI-профилем: group=" + group + ", risk_multiplier=" + text::py_float(mult) +
                              ".",
                          spdlog::level::info});
      risk = dbl(abs(dec(risk) * dec(mult)));
    }
  } catch (const std::exception&) {
    // the risk stays as it is
  }
  if (!(risk > 0)) co_return reject({"risk_usd_non_positive", "Итоговый risk_usd <= 0.", spdlog::level::warn});

  // 7. Quantity: a fill at the stop costs the risk amount including both fees.
  const double c = cfg_get<double>(C, "transaction_costs.commission_rate", 0.0004);
  const Num denom = exact_or(D + dec(c) * (dec(entry) + dec(sl)), [&] { return Dec(D.dec() + dd(c) * (dd(entry) + dd(sl))); });
  if (!(denom > 0))
    co_return reject(
        {"risk_denom_non_positive", "Некорректный знаменатель расчёта риска (denom <= 0).", spdlog::level::warn});
  double raw_qty = dbl(dec(risk) / denom);
  if (is_backtest_call && risk_basis == "modeled_stop_fill") {
    try {
      if (!stop_fill_sizing_.solve_qty) throw std::runtime_error("no stop-fill model");
      const double q = stop_fill_sizing_.solve_qty(risk, entry, sl, side, df_slice, c, step);
      if (q > 0) raw_qty = q;
    } catch (const std::exception& e) {
      logger->error("[{}] BT modeled_stop_fill qty sizing failed, fallback to trigger_sl basis. {}", symbol, e.what());
      risk_basis = "trigger_sl_fallback";
    }
  }
  const double qty = round_step_size(raw_qty, step);
  if (!(qty > 0))
    co_return reject(
        {"qty_rounded_to_zero", "Объём округлился в 0 (stepSize=" + text::py_float(step) + ").", spdlog::level::warn});
  if (qty < min_qty)
    co_return reject({"qty_below_min", "Объём " + text::py_float(qty) + " < minQty " + text::py_float(min_qty) + ".",
                      spdlog::level::warn});
  const double trigger_risk = dbl(denom * dec(qty));

  // 8. Take-profit.
  const double R = cfg_get<double>(C, "tp_management.tp_rr_ratio", 2.0);
  const Num E = dec(entry), Q = dec(qty), Cr = dec(c);
  auto r_price = [&](double m) {
    return snap_target(dbl(buy ? exact_or(E + D * dec(m), [&] { return Dec(E.dec() + D.dec() * dd(m)); })
                               : exact_or(E - D * dec(m), [&] { return Dec(E.dec() - D.dec() * dd(m)); })),
                       tick, buy);
  };
  auto net_r = [&](double t) {
    const Num T = dec(t);
    const Num n = exact_or(abs(T - E) * Q - (E * Q * Cr + T * Q * Cr), [&] {
      const Dec t = T.dec(), e = E.dec(), q = Q.dec(), cr = Cr.dec();
      return Dec(abs(t - e) * q - (e * q * cr + t * q * cr));
    });
    return dbl(n / dec(risk));
  };
  // Asked for the chosen target more than once: the last answer is kept.
  std::optional<std::pair<double, double>> gross_last;
  auto gross_r = [&](double t) {
    if (gross_last && planner_same_bits(gross_last->first, t)) return gross_last->second;
    const double r = dbl(abs(dec(t) - E) / D);
    gross_last.emplace(t, r);
    return r;
  };
  auto level_of = [&]() -> std::optional<double> {
    const Json& L = signal.value("next_target_level", Json(nullptr));
    if (L.is_object()) return num(L.value("price", Json(nullptr)));
    return num(L);
  };
  std::string mode = text::to_lower(text::trim(cfg_get<std::string>(C, "tp_management.mode", "RR")));
  if (mode == "hybrid" || mode == "hyb") mode = "HYB";
  else if (mode == "atr_band" || mode == "atrx") mode = "ATRX";
  else if (mode == "ml_target" || mode == "mlt") mode = "MLT";
  else mode = "RR";

  const double base_tp = r_price(R);
  const double base_net = net_r(base_tp);
  std::optional<double> cand;
  std::string cand_label;
  if (mode == "HYB") {
    if (cfg_get<bool>(C, "tp_management.hybrid.use_next_level", true))
      if (auto L = level_of()) {
        const Num off = dec(cfg_get<double>(C, "tp_management.hybrid.level_padding_pct", 0.0));
        const double lv =
            buy ? adjust_price(dbl(exact_or(dec(*L) * (1 - off), [&] { return Dec(dd(*L) * (1 - off.dec())); })), tick, "floor")
                : adjust_price(dbl(exact_or(dec(*L) * (1 + off), [&] { return Dec(dd(*L) * (1 + off.dec())); })), tick, "ceil");
        if (gross_r(lv) >= R) {
          cand = lv;
          cand_label = "HYB(level rr=" + fx(gross_r(lv), 2) + ")";
        }
      }
  } else if (mode == "ATRX") {
    const std::string band_tf = cfg_get<std::string>(C, "tp_management.atr_band.tf", "m15");
    if (auto a = last_positive(df_slice, "atr_" + tf_suffix(band_tf))) {
      atr_last = a;
      const Num k = dec(cfg_get<double>(C, "tp_management.atr_band.k", 2.5));
      const double t = snap_target(dbl(buy ? exact_or(E + k * dec(*a), [&] { return Dec(E.dec() + k.dec() * dd(*a)); })
                                             : exact_or(E - k * dec(*a), [&] { return Dec(E.dec() - k.dec() * dd(*a)); })),
                                     tick, buy);
      if (gross_r(t) >= R) {
        cand = t;
        cand_label = "ATRX(rr=" + fx(gross_r(t), 2) + ")";
      }
    }
  } else if (mode == "MLT") {
    std::optional<double> p;
    for (const char* k : {"ml_proba", "ml_prob", "ml_probability"})
      if ((p = num(signal.value(k, Json(nullptr))))) break;
    if (p) {
      const double lo = cfg_get<double>(C, "tp_management.ml_target.min_rr", 1.2);
      const double hi = cfg_get<double>(C, "tp_management.ml_target.max_rr", 3.0);
      double target = dbl(exact_or(dec(lo) + dec(*p) * (dec(hi) - dec(lo)), [&] { return Dec(dd(lo) + dd(*p) * (dd(hi) - dd(lo))); }));
      if (target < R) target = R;
      double t = r_price(target);
      if (cfg_get<bool>(C, "tp_management.ml_target.use_next_level_if_closer", true))
        if (auto L = level_of(); L && gross_r(*L) >= target) {
          const double lv = snap_target(*L, tick, buy);
          if (gross_r(lv) >= R) t = lv;
        }
      cand = t;
      cand_label = "MLT(p=" + fx(*p, 3) + ", rr>=" + fx(target, 2) + ")";
    }
  }
  double tp = base_tp;
  std::string label = "RR(" + fx(R, 2) + ")";
  if (cand && gross_r(*cand) >= R && net_r(*cand) > base_net) {
    tp = *cand;
    label = cand_label + "|net>" + fx(base_net, 2);
  }
  std::string details = "RR_min=" + fx(R, 2) + "; RR_used=" + fx(gross_r(tp), 2) + "; RR_net=" + fx(net_r(tp), 2);
  if (buy ? tp <= entry : tp >= entry) {
    tp = base_tp;
    label += "→RR(sanity)";
    details += buy ? " | sanity: BUY tp<=entry -> RR" : " | sanity: SELL tp>=entry -> RR";
  }

  TradeParameters out;
  out.quantity = qty;
  out.sl_price = sl;
  out.tp_price = tp;
  out.risk_usd = risk;
  out.tp_mode_used = label;
  out.tp_details = details;
  out.rr = gross_r(tp);
  out.rr_net = net_r(tp);

  // 9. Size figures.
  const double leverage = cfg_get<double>(C, "leverage", 10.0);
  const double notional = dbl(Q * E);
  out.margin_used = leverage > 0 ? dbl(Q * E / dec(leverage)) : notional;
  const double dist_pct = dist / entry * 100.0;
  std::optional<double> dist_atr;
  if (atr_last && *atr_last > 0) dist_atr = dist / *atr_last;

  // 10. ML summary and AI trade guard.
  {
    AIGuardPlan plan;
    plan.symbol = symbol;
    plan.side = side;
    plan.entry_price = entry;
    plan.sl_price = sl;
    plan.tp_price = tp;
    plan.rr = out.rr;
    plan.rr_net = out.rr_net;
    plan.position_size_usd = notional;
    plan.leverage = leverage;
    plan.margin_used = out.margin_used;
    plan.risk_usd = trigger_risk;
    plan.entry_tf = entry_tf;
    plan.stop_tf = stop_tf;
    plan.tp_mode_used = label;
    plan.sl_reason = sl_reason;
    plan.signal = signal;
    plan.client = client;
    plan.is_backtest = is_backtest_call;
    AIGuardOutcome g = co_await _ai_trade_guard_step(std::move(plan));
    if (g.ml_thr && !signal.contains("ml_thr")) signal["ml_thr"] = *g.ml_thr;
    if (g.signal_updates.is_object())
      for (auto& [k, v] : g.signal_updates.items()) signal[k] = v;
    if (g.ai_fields.is_object()) out.ai_fields = g.ai_fields;
    out.ai_late = g.late;
    if (g.veto) co_return PlanOutcome{};
  }

  // 11. Log. Without a stop-fill model the expected stop fill is the stop itself.
  try {
    StopFillFigures fill{sl, 0.0, 0.0, 0.0, "trigger"};
    double modeled_risk = trigger_risk;
    if (stop_fill_sizing_.estimate) {
      fill = stop_fill_sizing_.estimate(sl, side, qty, df_slice, entry);
      modeled_risk = dbl(exact_or((abs(E - dec(fill.fill_price)) + Cr * (E + dec(fill.fill_price))) * Q, [&] {
        const Dec e = E.dec(), f = dd(fill.fill_price);
        return Dec((abs(e - f) + Cr.dec() * (e + f)) * Q.dec());
      }));
    }
    logger->info(
        "[TRADE_PARAMS] symbol={} side={} entry={:.6f} sl={:.6f} tp={:.6f} dist={:.6f} dist_pct={:.3f}% dist_atr={} "
        "qty={:.8f} notional={:.2f} margin={:.2f} rr={:.2f} rr_net={:.2f} sl_reason={} tp_mode={} risk_src={} "
        "risk_usd={:.4f} risk_basis={} trigger_risk={:.4f} modeled_stop_risk={:.4f} stop_fill={:.6f} "
        "stop_slip={:.5f} bar_quote_vol={:.2f} participation={:.6f} stop_model={}",
        symbol, side, entry, sl, tp, dist, dist_pct, opt_fx(dist_atr, 2), qty, notional,
        out.margin_used, out.rr, out.rr_net, sl_reason, label, risk_src, risk, risk_basis, trigger_risk, modeled_risk,
        fill.fill_price, fill.slippage_pct, fill.bar_quote_volume, fill.participation_ratio, fill.mode);
    if (dist_pct >= 5.0 || (dist_atr && *dist_atr >= 5.0))
      logger->warn("[SL_SANITY] symbol={} side={} entry_tf={} stop_tf={} dist_pct={:.3f}% dist_atr={} sl_reason={}",
                   symbol, side, entry_tf, stop_tf, dist_pct, opt_fx(dist_atr, 2), sl_reason);
  } catch (...) {
  }
  co_return PlanOutcome{std::move(out), std::nullopt};
}

}  // namespace qb
