#pragma once
// The sized and vetted trade plan of one signal.
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qb {

namespace frame {
class Frame;
}

// What a started position monitor runs (tests; by default the protection's own task).
using ManagePositionCallback = std::function<boost::asio::awaitable<void>(std::string position_key)>;

// Stop-fill figures of one stop on a bar (the backtest's stop-fill model).
struct StopFillFigures {
  double fill_price = 0, slippage_pct = 0, bar_quote_volume = 0, participation_ratio = 0;
  std::string mode;
};
// The stop-fill model for backtest sizing, installed by the backtest layer: the quantity whose
// modelled stop loss with both fees meets the risk (risk, entry, stop, side, bar, commission,
// step), and the expected fill of a stop for the log (stop, side, quantity, bar, open).
struct StopFillSizing {
  std::function<double(double, double, double, const std::string&, const frame::Frame*, double, double)> solve_qty;
  std::function<StopFillFigures(double, const std::string&, double, const frame::Frame*, double)> estimate;
};

struct TradeParameters {
  double quantity = 0.0;  // floored to the step, at least minQty
  double sl_price = 0.0;  // on the tick grid
  double tp_price = 0.0;  // on the tick grid
  double risk_usd = 0.0;
  double margin_used = 0.0;
  std::string tp_mode_used;
  std::string tp_details;
  double rr = 0.0;
  double rr_net = 0.0;
  Json ai_fields = Json::object();  // ai_* values (null when the guard was not asked)
  // The guard held the entry long enough that the price must be re-read before the order.
  bool ai_late = false;

  Json to_json() const;
};

// The tighter of the percentage and ATR caps of the stop distance: ("pct"|"atr", distance).
std::optional<std::pair<std::string, double>> _pick_max_sl_distance_cap(double entry_price, std::optional<double> atr_val,
                                                                        double max_dist_pct, double max_atr_mult);

// The exchange ids of a position's protective orders (none: not placed).
struct ProtectiveOrderIds {
  std::optional<int64_t> tp_id;
  std::optional<int64_t> sl_id;
  // The client ids the placed orders carry: a fresh one where the asked id had been used already.
  std::string tp_cid;
  std::string sl_cid;
  bool sl_reduced = false;  // placed only after -2027 quantity reductions
  bool tp_reduced = false;
  // A placed order covers less than the position: the operator is told (attention_text).
  bool needs_attention = false;
  std::string attention_text;
};

// The entry's raise to the exchange's minimum notional, with the caps it must stay within.
struct MinNotionalInputs {
  double quantity = 0.0;      // after the earlier caps
  double entry = 0.0;
  double min_notional = 0.0;  // 0: none
  double step = 0.0;
  double max_qty = 0.0;       // LOT_SIZE / MARKET_LOT_SIZE maximum (0: none)
  std::optional<double> bracket_room;     // notional left under the bracket cap
  std::optional<double> risk_qty_cap;     // the risk cap's quantity
  std::optional<double> available_balance;  // USDT available for margin (none: not read)
  double leverage = 1.0;
  double commission_rate = 0.0004;
};

struct MinNotionalRaise {
  double quantity = 0.0;
  bool refused = false;
  std::string notice;  // the operator notice of a refusal
};

// Shortest decimal text that reads back as the same value, whole numbers with one decimal ("12.0"),
// never in exponent form (quantities and prices sent to the exchange).
std::string decimal_text(double v);

struct ProtectivePriceTexts {
  std::string sl;
  std::string tp;
};

// Stop and target forced to their trigger sides of `entry` (2 ticks away when on the wrong side),
// rounded to the tick away from it and written with `precision` decimals.
ProtectivePriceTexts force_protective_prices(const std::string& side, double entry, double sl, double tp,
                                             double tick, int precision);

// Stop and target moved by the fill's offset from the planned entry (each keeps its distance),
// then forced and rounded against the fill as force_protective_prices does. A planned entry of 0
// counts as the fill; a fill of 0 or less keeps the planned prices (forced against the entry).
ProtectivePriceTexts reanchor_protective_prices(const std::string& side, double planned_entry, double fill_price,
                                                double sl, double tp, double tick, int precision);

// A risk rule's refusal of a plan: its code, the text logged at `level`.
struct TradeRefusal {
  std::string code;
  std::string text;
  spdlog::level::level_enum level;
};

// The planner's answer: the plan, or none with the rule that refused it (no refusal: the AI guard
// vetoed, its verdict in the signal's AI fields).
struct PlanOutcome {
  std::optional<TradeParameters> plan;
  std::optional<TradeRefusal> refusal;
};

// The refusal as the signal carries it (reject_source, reject_code, reject_reason, reject_text),
// the guard's AI fields and prepared reject text removed.
void write_refusal(Json& signal, const TradeRefusal& refusal);

// The sizing of a planned entry against the exchange's limits and the account.
struct EntrySizing {
  std::string symbol;
  double quantity = 0.0;  // the plan's
  double entry = 0.0;     // the price the entry is sized at
  double sl_price = 0.0;
  double risk_usd = 0.0;  // 0: no risk cap
  double fee_rate = 0.0004;
  double step = 1.0;
  double min_notional = 0.0, lot_min = 0.0, lot_max = 0.0, mkt_min = 0.0, mkt_max = 0.0;
};

struct SizedEntry {
  double quantity = 0.0;
  double min_qty_cap = 0.0;  // MARKET_LOT_SIZE minimum, else LOT_SIZE (0: none)
  bool refused = false;      // logged and noticed
};

}  // namespace qb
