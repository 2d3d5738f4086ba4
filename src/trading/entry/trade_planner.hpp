#pragma once
// The trade plan of one signal: risk sizing, stop and take-profit, the structure stop, the raise to
// the minimum notional and the AI trade guard's step. The backtest calls the same calculation.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/ai_guard_call.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qb {

class ExchangeSession;
class FuturesClient;
class GPTGuard;
class OperatorNotices;
class SymbolPerformanceManager;
namespace frame {
class Frame;
}

class TradePlanner {
 public:
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<SymbolPerformanceManager*()> symbol_perf;  // null: no statistics context
    ExchangeSession* session = nullptr;                      // candles, depth, the account's limits
    OperatorNotices* notices = nullptr;                      // the sizing's refusals
    // A backtest's calculation drops ai_bt_overrides from the running configuration; null: nothing.
    std::function<void()> drop_bt_overrides;
    bool is_backtest = false;
  };
  explicit TradePlanner(Deps deps) : deps_(std::move(deps)) {}
  TradePlanner(const TradePlanner&) = delete;
  TradePlanner& operator=(const TradePlanner&) = delete;

  // One signal (a mapping of the signal record's fields) to a sized trade plan, or the risk rule
  // that refuses it (logged), or neither when the AI guard vetoes it; writes sl_reason, ml_thr and
  // the AI fields into the signal. Only the frame's last row is read (ATR columns). Throws on a
  // signal without symbol, side or a numeric price.
  boost::asio::awaitable<PlanOutcome> _calculate_trade_parameters(std::shared_ptr<FuturesClient> client, Json& signal,
                                                                  const frame::Frame* df_slice, bool is_backtest = false);

  // The caps the sizing of an entry applies, in this order (each logged where it cuts or refuses).
  struct SizingCaps {
    bool risk = true;          // the risk amount at the entry price, both fees included
    bool max_qty = true;       // LOT_SIZE / MARKET_LOT_SIZE maximum
    bool bracket = true;       // the leverage bracket's notional room (reads position and brackets)
    bool margin = true;        // the available balance (reads the account)
    bool min_notional = true;  // the raise to the minimum notional within the caps taken
    bool min_qty = true;       // MARKET_LOT_SIZE / LOT_SIZE minimum
    static SizingCaps none() { return {false, false, false, false, false, false}; }
  };
  void set_sizing_caps(SizingCaps caps) { sizing_caps_ = caps; }
  const SizingCaps& sizing_caps() const { return sizing_caps_; }
  // The planned quantity through the caps taken, floored to the step; as planned with none taken.
  boost::asio::awaitable<SizedEntry> size_entry(EntrySizing in);

  // The backtest's stop-fill model (trade_parameters.hpp).
  using StopFillFigures = qb::StopFillFigures;
  using StopFillSizing = qb::StopFillSizing;
  void set_stop_fill_sizing(StopFillSizing sizing) { stop_fill_sizing_ = std::move(sizing); }

  // (stop, stop metadata) behind the nearest swing or an order block of section ob_stop, with
  // candles fetched now through futures_klines; the default stop when none qualifies.
  boost::asio::awaitable<std::pair<double, Json>> _compute_ob_stop_sl(std::string symbol, std::string side,
                                                                      double entry_price, double default_sl);

  // Raises the quantity to the minimum notional; refuses (with a logged reason and the notice)
  // when the raise would exceed the lot or bracket limits, or the risk or margin caps.
  MinNotionalRaise _raise_to_min_notional(const std::string& symbol, const MinNotionalInputs& in) const;

  // ---- AI trade guard --------------------------------------------------------------------------
  // The process-wide guard, taken once on first use unless set before (null: no guard calls).
  GPTGuard* _gpt_guard();
  // Sets the guard (null: no guard calls); `follow_installs` false keeps it when a guard is
  // installed later (backtests).
  void set_gpt_guard(GPTGuard* guard, bool follow_installs = true);
  bool gpt_guard_taken() const { return gpt_guard_taken_; }
  // Where the guard lives; set when the manager runs elsewhere (a backtest on its pool): the guard
  // is then asked on that executor.
  void set_guard_executor(boost::asio::any_io_executor ex) { guard_executor_ = std::move(ex); }
  // The last step of the trade parameter calculation: the ML summary, the guard gate, the
  // statistics and order-book contexts, the guard's verdict and the veto. Never throws; a failure
  // leaves the plan as it is (no veto, AI fields as far as they were read).
  boost::asio::awaitable<AIGuardOutcome> _ai_trade_guard_step(AIGuardPlan plan);
  // stats_ctx from the symbol performance manager (null without one).
  Json _build_stats_ctx(const std::string& symbol, const std::string& entry_tf) const;
  // orderbook_ctx from one depth snapshot (null when the snapshot is off or in a backtest).
  boost::asio::awaitable<Json> _build_orderbook_ctx(const std::string& symbol, const std::string& side,
                                                    double entry_price, std::shared_ptr<FuturesClient> client);
  // The context of one depth answer of the futures ("fut") or spot ("spot") book.
  static Json _orderbook_ctx_from_depth(const Json& depth, const std::string& kind, const std::string& side,
                                        double entry_price, const Json& settings);

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  ExchangeSession& session() const { return *deps_.session; }
  OperatorNotices& notices() const { return *deps_.notices; }
  // ml_info from the signal's ML fields.
  static Json _build_ml_info(const Json& signal);
  // The symbol's 24-hour ticker from the client (an empty object without one or on an error).
  boost::asio::awaitable<Json> _ticker_24h_of(const std::string& symbol, std::shared_ptr<FuturesClient> client);

  Deps deps_;
  std::shared_ptr<spdlog::logger>& logger = deps_.logger;
  StopFillSizing stop_fill_sizing_;
  SizingCaps sizing_caps_;
  GPTGuard* gpt_guard_ = nullptr;
  bool gpt_guard_taken_ = false;
  uint64_t gpt_guard_installs_seen_ = 0;   // a guard installed later replaces a null one
  bool gpt_guard_follows_installs_ = true;  // false: the guard set by the owner stays (backtests)
  std::optional<boost::asio::any_io_executor> guard_executor_;
};

}  // namespace qb
