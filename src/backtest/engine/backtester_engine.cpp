// Backtest engine: construction, settings and the arithmetic every simulated trade goes through.
#include "backtest/engine/backtester_engine.hpp"

#include "accounting/position_tracker.hpp"
#include "ai/gpt_guard.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"
#include "trading/entry/trade_planner.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qb {

namespace bt_engine_impl {

// Turns NaN and infinities into nullopt, so bar readers can use value_or to choose a substitute.
std::optional<double> finite(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// Any rate or multiplier that is negative, NaN or infinite becomes 0, which switches that cost off
// instead of turning it into a gain.
double non_negative(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

// A date "YYYY-MM-DD" at 00:00:00 UTC.
int64_t parse_day(const std::string& s) {
  // Unreadable text throws, and since the constructor calls this for both dates, no engine is
  // built with a broken window.
  auto t = frame::parse_utc(text::trim(s));
  if (!t) throw std::invalid_argument("date does not read: " + s);
  return frame::floor_to_day(*t);
}

// Decimal places the shortest text of a tick shows (1e-05: 5, 0.5: 1, 1.0: 1).
int tick_decimals(double tick) {
  const std::string s = text::py_float(tick);
  const auto e = s.find_first_of("eE");
  const std::string mant = e == std::string::npos ? s : s.substr(0, e);
  const long exp = e == std::string::npos ? 0 : std::strtol(s.c_str() + e + 1, nullptr, 10);
  const auto dot = mant.find('.');
  // Counts the digits after the point in the mantissa, then moves by the exponent: 2.5e-05 has one
  // digit and exponent -5, so 1 + 5 = 6 places. A large positive exponent would go below zero and
  // is clamped to 0.
  long places = dot == std::string::npos ? 0 : static_cast<long>(mant.size() - dot - 1);
  places -= exp;
  return static_cast<int>(std::clamp(places, 0L, 18L));
}

// The node's value of `key` in the first place that holds it: (found, value or nullopt when unreadable).
std::optional<std::optional<double>> rate_in(const Json* node, const char* key) {
  if (!node || !node->is_object() || !node->contains(key)) return std::nullopt;
  const Json& v = (*node)[key];
  // A null is reported as found but without a value, which differs from an absent key. The caller
  // then stops searching and uses its own fallback.
  if (v.is_null()) return std::optional<double>{};
  return json_to_double(v);
}

}  // namespace bt_engine_impl
using namespace bt_engine_impl;

Json BacktestTrade::to_json() const {
  return Json{{"symbol", symbol},
              {"side", side},
              {"entry_time", entry_time},
              {"exit_time", exit_time},
              {"entry_price", entry_price},
              {"exit_price", exit_price},
              {"quantity", quantity},
              {"margin_used_usd", margin_used_usd},
              {"entry_notional_usd", entry_notional_usd},
              {"fees_usd", fees_usd},
              {"risk_amount_used_for_qty", risk_amount_used_for_qty},
              {"leverage", leverage},
              {"pnl_usd", pnl_usd},
              {"exit_reason", exit_reason},
              {"duration_minutes", duration_minutes},
              {"tp_mode_used", tp_mode_used},
              {"tp_details", tp_details}};
}

Json OpenPositionSnapshot::to_json() const {
  return Json{{"side", side},           {"entry_time", entry_time}, {"entry_price", entry_price},
              {"mark_price", mark_price}, {"sl_price", sl_price},     {"tp_price", tp_price},
              {"quantity", quantity},   {"unrealized_pnl_usd", unrealized_pnl_usd}};
}

// The three optional fields are left out when unset, so a reader can tell "no counter" from a
// counter at 0.
Json SymbolProgress::to_json() const {
  Json j{{"symbol", symbol}, {"symbol_progress", symbol_progress}, {"detail", detail}};
  if (detail_current) j["detail_current"] = *detail_current;
  if (detail_total) j["detail_total"] = *detail_total;
  if (detail_unit) j["detail_unit"] = *detail_unit;
  return j;
}

// Builds the engine in dependent steps: the configuration is completed first, then the components
// that read it are created, then the costs are derived. It throws when a date does not read or
// when the data handler has no entry for the symbol.
BacktesterEngine::BacktesterEngine(std::string symbol_, const std::string& start_date_str,
                                   const std::string& end_date_str, const Json& config_, DataHandler& data_handler_,
                                   MLManager* ml_manager_, std::shared_ptr<spdlog::logger> logger_adapter,
                                   ProgressCallback progress_cb_, Clock* clock)
    : clock_(clock ? clock : &system_clock()) {
  // 1. Logger, progress, symbol and window.
  logger = logger_adapter ? std::move(logger_adapter) : get_logger("BacktesterEngine");
  progress_cb = std::move(progress_cb_);
  symbol = std::move(symbol_);
  start_date_dt = parse_day(start_date_str);
  // The end day is included up to its last second, so equal start and end dates cover 00:00:00 to
  // 23:59:59 of that day.
  end_date_dt = parse_day(end_date_str) + frame::DAY_MS - frame::SECOND_MS;

  // 2. The run's own configuration, without AI recommendation overrides.
  config = config_.is_object() ? config_ : Json::object();
  config.erase("ai_bt_overrides");

  // 3. Trace of the timeframe received.
  {
    // Only logs what arrived. A missing or null timeframe is shown as "None" and does not stop the
    // construction.
    const std::string strat = cfg_get<std::string>(config, "active_strategy", "pivot_breakout");
    std::string tf_received = "None";
    if (const Json* sc = cfg_find(config, "strategies_config"); sc && sc->is_object() && sc->contains(strat))
      if (const Json* tf = cfg_find((*sc)[strat], "entry_logic.timeframe"); tf && !tf->is_null())
        tf_received = json_to_string(*tf).value_or("None");
    logger->info("[TRACE] BacktesterEngine получил пресет, entry_logic.timeframe={}", tf_received);
  }

  // 4. Exchange filters of the symbol.
  data_handler = &data_handler_;
  ml_manager = ml_manager_;
  auto it = data_handler->symbol_info.find(symbol);
  if (it == data_handler->symbol_info.end())
    throw std::runtime_error("Не удалось получить symbol_info для " + symbol + " из DataHandler.");
  symbol_info = it->second.to_json();
  // Puts the symbol's filters into the run's own configuration before the components are
  // constructed from it. Entries for other symbols are kept, while a value that is not an object
  // is replaced.
  if (!config.contains("symbol_info") || !config["symbol_info"].is_object()) config["symbol_info"] = Json::object();
  config["symbol_info"][symbol] = symbol_info;
  // A tick of zero or less falls back to 0.0001. The decimals are derived from the value chosen
  // here, so the two must be set in this order.
  tick_size_ = it->second.tickSize > 0 ? it->second.tickSize : 0.0001;
  price_decimals_ = tick_decimals(tick_size_);

  // 5. Capital, metrics, leverage.
  initial_capital = cfg_get<double>(config, "backtest_initial_capital", 1000.0);
  // Drawdown is measured from the peak, so the peak starts at the initial capital and a first
  // losing trade already counts.
  current_capital = peak_capital = initial_capital;
  // The margin formulas divide by leverage, so it is held at 1 or more.
  leverage = static_cast<int>(std::max(1LL, cfg_get<long long>(config, "leverage", 10)));

  // 6. The live components, over the run's configuration.
  position_tracker = std::make_unique<PositionTracker>(config, logger);
  // Takes a raw pointer to the tracker and the address of this engine's config member, so the
  // tracker has to be created first and both must stay in place while the order manager uses them.
  order_manager = std::make_unique<OrderManager>(data_handler, position_tracker.get(), &config, logger, true);
  install_modeled_stop_fill_sizing(*order_manager);
  // The entry's caps against the exchange's filters and the account: a backtest takes none (the
  // plan sizes it at the signal's price, its own margin check takes the account's part).
  {
    TradePlanner::SizingCaps caps;
    caps.risk = false;
    caps.max_qty = false;
    caps.bracket = false;
    caps.margin = false;
    caps.min_notional = false;
    caps.min_qty = false;
    order_manager->planner().set_sizing_caps(caps);
  }
  // The AI trade guard is taken here, where the engine is built: only a backtest that mirrors the
  // live guard gets it, and the bar loop never reaches for the process-wide one.
  {
    // Only this one mode, after trimming and lower-casing, fetches the guard. Any other text,
    // including a misspelling, gives a null guard.
    const std::string mode =
        text::to_lower(text::trim(cfg_get<std::string>(config, "backtest_settings.trade_guard_mode", "off")));
    // A guard installed later is the live bot's.
    order_manager->set_gpt_guard(mode == "mirror_live_if_available" ? GPT_GUARD() : nullptr, false);
  }
  // The strategy is wired up after construction: its data handler and process_config are assigned
  // separately, and process_config points at the member config, which must not move while the
  // strategy lives.
  strategy = std::make_unique<PivotBreakoutStrategy>(config, ml_manager, false, logger);
  strategy->data_handler = data_handler;
  // AI overrides come from the run's configuration (which has none), never from the process one.
  strategy->process_config = &config;

  // 7. Backtest settings, costs, stop-fill model, take-profit kind.
  const Json bs = config.contains("backtest_settings") && config["backtest_settings"].is_object()
                      ? config["backtest_settings"]
                      : Json::object();
  enter_on_next_open = cfg_get<bool>(bs, "enter_on_next_open", true);
  intrabar_fill_model = text::to_lower(text::trim(cfg_get<std::string>(bs, "intrabar_fill_model", "ohlc_path")));
  end_of_test_position_handling =
      text::to_lower(text::trim(cfg_get<std::string>(bs, "end_of_test_position_handling", "mark_to_market")));
  mirror_live_symbol_busy_gate = cfg_get<bool>(bs, "mirror_live_symbol_busy_gate", false);
  slippage_bps = cfg_get<double>(bs, "slippage_bps", 0.0);
  spread_bps = cfg_get<double>(bs, "spread_bps", 0.0);
  {
    // Only a finite positive cap is stored. Otherwise the optional keeps its prior state, and when
    // that is unset _can_add_position_by_margin skips the total check.
    const double cap = cfg_get<double>(config, "risk_management.max_total_risk_usd", 0.0);
    if (std::isfinite(cap) && cap > 0) max_total_risk_usd = cap;
  }
  const Json* tx = cfg_find(config, "transaction_costs");
  // A transaction_costs value that is not an object is treated as missing, so the tests below need
  // only look for null.
  if (tx && !tx->is_object()) tx = nullptr;
  backtest_slippage_multiplier = non_negative(tx ? cfg_get<double>(*tx, "backtest_slippage_multiplier", 1.0) : 1.0);
  {
    const Json* ov = nullptr;
    if (const Json* o = tx ? cfg_find(*tx, "overrides") : nullptr; o && o->is_object()) {
      // The upper-case symbol is tried before the spelling given. An entry that is not an object
      // is dropped, and the rates then come from the defaults.
      const std::string up = text::to_upper(symbol);
      if (o->contains(up)) ov = &(*o)[up];
      else if (o->contains(symbol)) ov = &(*o)[symbol];
      if (ov && !ov->is_object()) ov = nullptr;
    }
    const Json* defaults = tx ? cfg_find(*tx, "defaults") : nullptr;
    // Looks for a rate in the symbol's overrides, then the defaults, then converts the basis
    // points: 5 bps gives 5/10000 = 0.0005. A key that is present but null ends the search too, so
    // a null override uses the basis points even when the defaults hold a number.
    auto rate = [&](const char* key, double bps) {
      for (const Json* node : {ov, defaults})
        if (auto found = rate_in(node, key)) return non_negative(found->value_or(bps / 10000.0));
      return non_negative(bps / 10000.0);
    };
    entry_slippage_pct = rate("slippage_pct", slippage_bps);
    exit_spread_pct = rate("spread_pct", spread_bps);
  }
  // Must follow the entry slippage, which it copies when the key is absent. A key that is present
  // but null or unreadable gives 0 instead of that copy.
  if (auto found = rate_in(tx, "stop_slippage_pct")) stop_slippage_pct = non_negative(found->value_or(0.0));
  else stop_slippage_pct = entry_slippage_pct;
  // Takes the stop slippage and the multiplier worked out above, so it has to come after both.
  stop_fill_model = normalize_stop_fill_model(tx ? *tx : Json(nullptr), stop_slippage_pct, backtest_slippage_multiplier);
  tp_order_type = text::to_upper(cfg_get<std::string>(config, "tp_management.tp_order_type", "LIMIT"));
  // Starting values for a run with no result yet: equity equals the initial capital, so
  // get_results would report no profit. _finalize_end_of_test overwrites all three.
  closed_pnl_usd_end = 0;
  unrealized_pnl_usd_end = 0;
  equity_end_usd = initial_capital;
}

// Destroying the unique_ptr members needs their complete types, which the includes of this file
// supply.
BacktesterEngine::~BacktesterEngine() = default;

// ---- rows ----

double BacktesterEngine::Bar::get(std::string_view col) const {
  // A bar without a frame and a column that does not exist both read as NaN. Callers must test
  // with isfinite, as _bar_atr_value does.
  if (!frame) return frame::NaN;
  const auto* c = frame->find(col);
  return c ? (*c)[row] : frame::NaN;
}

// Wraps the row in a lookup function for the stop-fill model. The lambda copies the frame pointer
// and the row number, so it may outlive the Bar but not the frame. A bar without a frame gives a
// default StopFillBar.
StopFillBar BacktesterEngine::Bar::stop_fill_bar() const {
  if (!frame) return StopFillBar();
  const frame::Frame* f = frame;
  const std::size_t r = row;
  return StopFillBar([f, r](std::string_view field) -> std::optional<double> {
    const auto* c = f->find(field);
    if (!c) c = f->find(std::string(field) + "_m1");  // a minute row: the minute columns
    if (!c) return std::nullopt;
    return finite((*c)[r]);
  });
}

// Resolves the four price columns once, so a loop over rows need not search by name each time. The
// minute column wins over the plain one, and a column missing under both names stays null. The
// pointers are good only while the frame and its columns stay in place.
BacktesterEngine::BarColumns BacktesterEngine::bar_columns(const frame::Frame& f) {
  auto find = [&](const char* minute, const char* plain) {
    const auto* c = f.find(minute);
    return c ? c : f.find(plain);
  };
  return {&f, find("open_m1", "open"), find("high_m1", "high"), find("low_m1", "low"), find("close_m1", "close")};
}

// Reads one row through resolved columns. A missing column or a non-finite price becomes nullopt,
// which is why later code uses value_or. The row number is not checked here and must lie inside
// the frame.
BacktesterEngine::Bar BacktesterEngine::bar_at(const BarColumns& cols, std::size_t row) {
  Bar b;
  b.frame = cols.frame;
  b.row = row;
  b.time = cols.frame->time_at(row);
  auto read = [&](const frame::Column* c) -> std::optional<double> { return c ? finite((*c)[row]) : std::nullopt; };
  b.open = read(cols.open);
  b.high = read(cols.high);
  b.low = read(cols.low);
  b.close = read(cols.close);
  return b;
}

// Repeats the column lookup on each call, so it suits single rows; a loop should resolve
// BarColumns once and use the other overload.
BacktesterEngine::Bar BacktesterEngine::bar_at(const frame::Frame& f, std::size_t row) const {
  return bar_at(bar_columns(f), row);
}

// ---- arithmetic ----

std::vector<std::string> BacktesterEngine::_colnames_for_tf(const std::string& tf) const {
  const std::string s = _get_tf_suffix(tf);
  return {"high_" + s, "low_" + s, "open_" + s, "close_" + s};
}

// The side is that of the order, not of the position: SELL rounds down and anything else rounds
// up, so rounding works against the trade. Code that closes a position must therefore pass
// exit_side. A non-finite price is returned untouched.
double BacktesterEngine::_round_price_to_tick(double price, const std::string& side) const {
  if (!std::isfinite(price)) return price;
  const double unit = std::pow(10.0, -price_decimals_);
  return adjust_price(price, unit, side == "SELL" ? "floor" : "ceil");
}

// A step that is missing, unreadable or not positive is replaced by 0.0001, so round_step_size
// does not receive a zero step.
double BacktesterEngine::_round_qty_to_step(double qty) const {
  double step = 0.0001;
  if (auto s = json_to_double(symbol_info.value("stepSize", Json(nullptr))); s && *s > 0) step = *s;
  return round_step_size(qty, step);
}

// A commission held in the loop state takes precedence and saves the configuration lookup; outside
// that, the configured rate or 0.0004 applies.
double BacktesterEngine::_commission_rate() const {
  if (loop.commission) return *loop.commission;
  return cfg_get<double>(config, "transaction_costs.commission_rate", 0.0004);
}

// The first column with a finite positive value wins, in the order listed, not the largest or the
// longest timeframe. With none, 0 makes the ATR part of the break-even padding vanish.
double BacktesterEngine::_bar_atr_value(const Bar& row) {
  for (const char* c : {"atr", "atr_1m", "atr_5m", "atr_15m", "atr_h1", "atr_1h", "atr_m15"}) {
    const double v = row.get(c);
    if (std::isfinite(v) && v > 0) return v;
  }
  return 0.0;
}

// Moves the price against the order: up for BUY, down otherwise. The multiplier scales slippage
// but not the spread. With slippage 0.0005, multiplier 2 and spread 0.0002, the shift is 0.0012,
// so 100 becomes 100.12 for BUY and 99.88 for SELL.
double BacktesterEngine::_apply_price_adjustment(double price, const std::string& side, std::optional<double> slippage,
                                                 bool spread) const {
  double adj = slippage.value_or(entry_slippage_pct) * backtest_slippage_multiplier;
  if (spread) adj += exit_spread_pct;
  return side == "BUY" ? price * (1 + adj) : price * (1 - adj);
}

// Takes the side of the position and turns it round itself. A stop first asks the stop-fill model;
// when that gives no positive price, or the exit is no stop, fixed percentages including the
// spread apply. The result is not rounded to the tick here.
double BacktesterEngine::_market_exit_price(double base_price, const std::string& position_side, bool stop,
                                            const Bar& row, std::optional<double> quantity, std::optional<double> open,
                                            std::optional<double> stop_price) const {
  if (stop) {
    // Missing details get neutral substitutes: the base price stands in for the stop and the open,
    // and 0 for the quantity.
    const StopFillEstimate est = estimate_stop_fill_for_qty(stop_price.value_or(base_price), position_side,
                                                            quantity.value_or(0.0), row.stop_fill_bar(),
                                                            stop_fill_model, open.value_or(base_price));
    if (est.fill_price > 0) return est.fill_price;
  }
  return _apply_price_adjustment(base_price, exit_side(position_side), stop ? stop_slippage_pct : entry_slippage_pct,
                                 true);
}

// Shifts both levels by the gap between fill and signal, keeping their distances in price. Signal
// 100, fill 100.2, stop 99 and target 102 give 99.2 and 102.2. A signal price that is zero,
// negative or NaN leaves them unchanged.
std::pair<double, double> BacktesterEngine::_recalibrate_exit_levels(double fill_price, double sl, double tp,
                                                                     double signal_price) const {
  if (!(signal_price > 0)) return {sl, tp};
  const double shift = fill_price - signal_price;
  return {sl + shift, tp + shift};
}

// Finds the price at which a close covers its costs, plus padding. With entry 100, commission
// 0.0004, slippage 0.0005, multiplier 1, spread 0.0002 and both fees covered, the cost is
// 100*(0.0008 + 0.001 + 0.0002) = 0.2, so a BUY breaks even at 100.2 and a SELL at 99.8, before
// padding.
double BacktesterEngine::_breakeven_price(const BacktestPosition& pos, const Bar& row) const {
  const Json* be = cfg_find(config, "position_management.breakeven");
  const Json node = be && be->is_object() ? *be : Json::object();
  const double f = cfg_get<bool>(node, "cover_both_fees", true) ? 2.0 : 1.0;
  const double e = pos.entry_price;
  const double per_unit =
      e * (_commission_rate() * f + entry_slippage_pct * backtest_slippage_multiplier * f + exit_spread_pct);
  const double ticks = static_cast<double>(std::max(0LL, cfg_get<long long>(node, "padding_ticks", 0)));
  const double pad_pct = non_negative(cfg_get<double>(node, "padding_pct", 0.0));
  const double atr_mult = non_negative(cfg_get<double>(node, "atr_padding_mult", 0.0));
  // The largest of the three paddings is used, not their sum, so raising a smaller one changes
  // nothing until it exceeds the others.
  const double padding = std::max({ticks * tick_size_, e * pad_pct, _bar_atr_value(row) * atr_mult});
  return pos.side == "BUY" ? e + per_unit + padding : e - per_unit - padding;
}

// Takes commission for both entry and exit, as if the position closed at the mark. A BUY of 2 from
// 100 to 110 at 0.0004 earns 20 gross, less 0.08 and 0.088, so 19.832. Slippage and spread are not
// included.
double BacktesterEngine::_unrealized_pnl(const BacktestPosition& pos, double mark) const {
  const double gross = pos.side == "BUY" ? (mark - pos.entry_price) * pos.quantity : (pos.entry_price - mark) * pos.quantity;
  const double c = _commission_rate();
  return gross - (std::fabs(pos.entry_price * pos.quantity * c) + std::fabs(mark * pos.quantity * c));
}

std::tuple<double, double, std::vector<OpenPositionSnapshot>> BacktesterEngine::_mark_to_market(const Bar& row) const {
  double unreal = 0;
  std::vector<OpenPositionSnapshot> snaps;
  snaps.reserve(open_positions.size());
  for (const auto& p : open_positions) {
    // Without a close the position is marked at its entry price, so it shows just the two
    // commissions as a loss.
    const double mark = row.close.value_or(p.entry_price);
    const double u = _unrealized_pnl(p, mark);
    unreal += u;
    // Position 10 is the separator between date and time; replacing it with T gives the ISO form.
    snaps.push_back({p.side, frame::format_utc(p.entry_time).replace(10, 1, "T"), p.entry_price, mark, p.sl_price,
                     p.tp_price, p.quantity, u});
  }
  return {current_capital + unreal, unreal, std::move(snaps)};
}

// Uses the same valuation as _mark_to_market but builds no snapshots, which keeps it cheap to
// repeat per bar.
void BacktesterEngine::_update_equity_metrics(const Bar& row) {
  double equity = current_capital;
  for (const auto& p : open_positions) equity += _unrealized_pnl(p, row.close.value_or(p.entry_price));
  // The peak is raised before the drawdown is taken, so the fraction cannot be negative. A peak of
  // 1200 and equity of 1080 give 120/1200 = 0.1.
  peak_capital = std::max(peak_capital, equity);
  if (peak_capital > 0) max_drawdown_pct = std::max(max_drawdown_pct, (peak_capital - equity) / peak_capital);
}

// Tells whether this row closes the position, at what price and for which reason; two nullopts
// mean it stays open. It changes no state, so closing is left to the caller. Touching a level
// exactly counts as a hit.
std::pair<std::optional<double>, std::optional<std::string>> BacktesterEngine::_resolve_exit_fill(
    const BacktestPosition& pos, const Bar& row) const {
  const double high = row.high.value_or(0.0), low = row.low.value_or(0.0);
  const double open = row.open.value_or(pos.entry_price);
  const double close = row.close.value_or(open);
  const bool is_long = pos.side == "BUY";
  const bool sl_hit = is_long ? low <= pos.sl_price : high >= pos.sl_price;
  const bool tp_hit = is_long ? high >= pos.tp_price : low <= pos.tp_price;
  if (!sl_hit && !tp_hit) return {std::nullopt, std::nullopt};
  bool take_stop = sl_hit;
  // One row can span both levels without showing which came first, so the configured fill model
  // decides.
  if (sl_hit && tp_hit) {
    if (intrabar_fill_model == "optimistic") {
      take_stop = false;
    } else if (intrabar_fill_model == "ohlc_path") {
      // Rising row: open, low, high, close; falling row: open, high, low, close.
      const bool rising = close >= open;
      // A long's stop lies on the low side, which a rising row visits first, so the stop wins
      // there. A short is the mirror image. An unchanged row, with close equal to open, counts as
      // rising.
      take_stop = is_long ? rising : !rising;
    } else {
      // Any other setting, including an unknown word, takes the stop, which is the cautious
      // outcome.
      take_stop = true;
    }
  }
  if (take_stop) {
    // A row that opens beyond the stop starts from its open, since the stop price was already
    // passed. For a long with its stop at 95, an open of 93 gives a trigger of 93, while an open
    // of 97 gives 95.
    const double trigger = is_long ? (open <= pos.sl_price ? open : pos.sl_price)
                                   : (open >= pos.sl_price ? open : pos.sl_price);
    return {_market_exit_price(trigger, pos.side, true, row, pos.quantity, open, pos.sl_price), "Stop-Loss"};
  }
  // A market target pays slippage and spread like any other market exit. Any other order type
  // fills exactly at the target, with no price adjustment and no gain from a better open.
  if (tp_order_type == "MARKET")
    return {_market_exit_price(pos.tp_price, pos.side, false, row, pos.quantity, std::nullopt, std::nullopt),
            "Take-Profit"};
  return {pos.tp_price, "Take-Profit"};
}

// Settles the run and fixes the figures get_results reads, so it must run first. Open positions
// are closed only under "force_close"; otherwise they stay open and are valued at the last close.
void BacktesterEngine::_finalize_end_of_test(const Bar& last_row, double commission) {
  if (end_of_test_position_handling == "force_close") {
    // Loops over a copy, so closing a position may change open_positions without disturbing the
    // iteration.
    const std::vector<BacktestPosition> open = open_positions;
    for (const auto& p : open) {
      const double base = last_row.close.value_or(p.entry_price);
      const double px = _round_price_to_tick(
          _market_exit_price(base, p.side, false, last_row, std::nullopt, std::nullopt, std::nullopt), exit_side(p.side));
      _finalize_close(p, last_row, px, "End-Of-Test", commission);
    }
  }
  // Valued after any forced closes, so that capital and the remaining positions describe the same
  // moment. Equity equals initial capital plus the closed and unrealized amounts set below.
  auto [equity, unreal, snaps] = _mark_to_market(last_row);
  closed_pnl_usd_end = current_capital - initial_capital;
  unrealized_pnl_usd_end = unreal;
  equity_end_usd = equity;
  open_positions_snapshot_end = std::move(snaps);
}

// Slippage is applied first and rounding last, both against the order, so the fill lands on a
// rounded price. With slippage 0.0005 and multiplier 1, a BUY at 100 becomes 100.05 before
// rounding.
double BacktesterEngine::_entry_fill_price(double reference, const std::string& side) const {
  const double slip = entry_slippage_pct * backtest_slippage_multiplier;
  return _round_price_to_tick(side == "BUY" ? reference * (1 + slip) : reference * (1 - slip), side);
}

// A price of 100, quantity 5 and leverage 10 need a margin of 50. It must fit into
// current_capital, and with a cap set, the margins of all open positions plus this one must fit
// under the cap. Both tests use a strict comparison, so an exact fit is accepted.
bool BacktesterEngine::_can_add_position_by_margin(double entry_price, double quantity) const {
  const double margin = entry_price * quantity / leverage;
  if (margin > current_capital) return false;
  if (max_total_risk_usd) {
    double used = 0;
    for (const auto& p : open_positions) used += p.entry_price * p.quantity / leverage;
    if (used + margin > *max_total_risk_usd) return false;
  }
  return true;
}

// Cleans the values, drops repeats and over-frequent counter updates, then awaits the callback.
// Without a callback it does nothing. An ordinary callback failure is logged at debug level and
// does not end the backtest.
boost::asio::awaitable<void> BacktesterEngine::_emit_progress(std::string detail, std::optional<int> percent,
                                                              std::optional<long long> current,
                                                              std::optional<long long> total,
                                                              std::optional<std::string> unit, bool force) {
  if (!progress_cb) co_return;
  detail = text::to_lower(text::trim(detail));
  if (detail.empty()) detail = "backtester_running";
  const int pct = std::clamp(percent.value_or(0), 0, 100);
  if (current) current = std::max(0LL, *current);
  if (total) total = std::max(0LL, *total);
  if (unit) unit = text::to_lower(text::trim(*unit));
  // Built after trimming, lower-casing and clamping, so two calls that differ only in form count
  // as the same message.
  auto combo = std::make_tuple(detail, pct, current, total, unit);
  const auto now = clock_->monotonic();
  if (!force && _progress_last_payload) {
    if (*_progress_last_payload == combo) co_return;
    const auto& [ld, lp, lc, lt, lu] = *_progress_last_payload;
    // Within 400 ms, a message is dropped if just its counter moved forward. After 5 of 10, a
    // quick 6 of 10 is skipped, but 10 of 10 passes because current equals total. A new stage or
    // percentage also passes at once, as does a counter that goes back.
    if (now - _progress_last_emit_monotonic < std::chrono::milliseconds(400) && ld == detail && lp == pct && lc &&
        current && *current > *lc && current != total)
      co_return;
  }
  SymbolProgress sp;
  sp.symbol = text::to_upper(symbol);
  sp.symbol_progress = pct;
  sp.detail = detail;
  sp.detail_current = current;
  sp.detail_total = total;
  sp.detail_unit = unit;
  bool ok = true;
  try {
    co_await progress_cb(std::move(sp));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on to the caller; swallowing it as an ordinary callback failure
    // would let the run continue.
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the run is being cancelled
    ok = false;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    logger->debug("[BT][ENGINE_PROGRESS] callback failed");
    co_return;
  }
  // Recorded only after a successful delivery, so a message whose callback failed is not taken for
  // a repeat when it is sent again.
  _progress_last_emit_monotonic = now;
  _progress_last_payload = std::move(combo);
}

}  // namespace qb
