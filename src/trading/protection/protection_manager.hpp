#pragma once
// Protection of open positions: the reduce-only stop-loss and take-profit of a fresh position, the
// stop moves (break-even, trailing: the new stop before the old one is cancelled), the take-profit
// removal while trailing, and the per-position monitor that drives them.
#include "platform/base/async.hpp"
#include "platform/base/json.hpp"
#include "platform/base/clock.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qb {

class FuturesClient;
class ExchangeSession;
class OperatorNotices;
class PositionBook;
class PositionTracker;
class TradeJournal;
struct ProtectiveCtx;

class ProtectionManager {
 public:
  struct Settings {
    Json order_price_validation = Json::object();  // section order_price_validation
  };
  // What a started monitor runs for a position.
  using MonitorBody = ManagePositionCallback;
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<PositionTracker*()> tracker;
    ExchangeSession* session = nullptr;
    PositionBook* book = nullptr;
    TradeJournal* journal = nullptr;  // learns each new stop (null: none)
    OperatorNotices* notices = nullptr;
  };
  ProtectionManager(Deps deps, Settings settings);
  ProtectionManager(const ProtectionManager&) = delete;
  ProtectionManager& operator=(const ProtectionManager&) = delete;

  Settings settings;

  // The reduce-only stop-loss (conditional algo order) and take-profit (LIMIT, or a conditional
  // algo order) of a fresh position, reusing live orders under the same client ids. Never throws.
  // With `position_key`, a reduced quantity marks the registered position needs_attention; the
  // algo orders are linked to it in the book. An asked id whose order has fired or ended is never
  // sent again: a fresh one is, and the ids returned name the orders placed.
  boost::asio::awaitable<ProtectiveOrderIds> _place_tp_sl_orders(
      std::shared_ptr<FuturesClient> client, std::string symbol, std::string side, std::string quantity_str,
      std::string sl_price, std::optional<std::string> tp_price, std::string base_cid = {}, std::string sl_cid = {},
      std::string tp_cid = {}, std::string position_key = {});
  // An algo order still waiting for its trigger (status NEW).
  static bool _algo_order_is_live(const Json& order);

  // Stop moves (one of each kind in flight per position).
  boost::asio::awaitable<bool> maybe_move_sl_to_breakeven(std::string position_key, double pad_ticks = 0,
                                                         bool notify = true);
  boost::asio::awaitable<bool> update_trailing_sl(std::string position_key, double new_sl_price,
                                                 std::string source = "TRAIL",
                                                 std::optional<std::string> notify_text = std::nullopt);

  // The per-position monitor (break-even, trailing, take-profit removal).
  boost::asio::awaitable<void> manage_position_task(std::string position_key);
  // Starts manage_position_task for a registered position (a running monitor is replaced).
  boost::asio::awaitable<void> _start_position_monitor(std::string position_key);
  // Tests: what a started monitor runs instead of manage_position_task (empty: the task itself).
  void set_monitor_body(MonitorBody body) { monitor_body_ = std::move(body); }
  struct PriceSample {
    std::chrono::steady_clock::time_point at{};
    std::optional<double> mark, last;
  };
  // Mark and last price of a symbol, read at most once per second for all monitors.
  boost::asio::awaitable<PriceSample> _monitor_prices(std::string symbol);

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  PositionTracker* tracker() const { return deps_.tracker ? deps_.tracker() : nullptr; }
  ExchangeSession& session() const { return *deps_.session; }
  PositionBook& book() const { return *deps_.book; }
  OperatorNotices& notices() const { return *deps_.notices; }

  boost::asio::awaitable<std::optional<int64_t>> _place_protective_algo(const ProtectiveCtx& ctx, std::string kind,
                                                                       std::string cid, std::string type,
                                                                       double trigger, bool* reduced,
                                                                       std::string* used_cid);
  // A client id not used before for a protective order of this symbol ("S" stop, "T" take-profit).
  std::string _fresh_protective_cid(const std::string& symbol, const char* kind);
  boost::asio::awaitable<void> cancel_tp_if_trailing_on(std::string position_key, std::string reason = "trailing_on");

  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  MonitorBody monitor_body_;
  std::set<std::string> _sl_move_note_keys;
  std::set<std::string> _tp_cancel_note;
  std::set<std::string> _tp_cancel_once;
  std::map<std::string, PriceSample> _monitor_price_cache;
  std::map<std::string, std::shared_ptr<AsyncMutex>> _monitor_price_locks;
  int64_t _last_fresh_seq = 0;
};

}  // namespace qb
