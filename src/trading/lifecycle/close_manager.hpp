#pragma once
// Closes of positions: the single close finalization (fills, fees, PnL, the history row, the close
// notice, chart and voice, the leftover orders, the journal), the manual close of one symbol and
// the close of all bot positions, and the exchange reads they rest on.
#include "accounting/position_record.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/lifecycle/close_order.hpp"
#include "trading/lifecycle/close_types.hpp"
#include "trading/session/exchange_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class DataHandler;
class ExchangeSession;
class OperatorNotices;
class PositionBook;
class PositionTracker;
class RuntimeStore;
class SymbolPerformanceManager;
class TradeJournal;
struct CloseChartInput;
struct TradeHistoryRow;

class CloseManager {
 public:
  struct Settings {
    int64_t closeall_concurrency = 3;  // closeall_concurrency
    // Where close rows go (none: the default trade history file).
    std::optional<std::filesystem::path> trade_history_path;
  };
  struct Deps {
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<PositionTracker*()> tracker;
    std::function<DataHandler*()> data_handler;         // candles of the close chart (null: none)
    std::function<RuntimeStore*()> runtime_store;       // where the performance manager may be found
    std::function<SymbolPerformanceManager*()> symbol_perf;
    ExchangeSession* session = nullptr;
    PositionBook* book = nullptr;
    TradeJournal* journal = nullptr;  // learns each position closed (null: none)
    OperatorNotices* notices = nullptr;
    PlaceProtectionFn place_protection;  // after a failed close
    std::function<boost::asio::awaitable<void>(const std::string& path, const std::string& caption)> send_photo_main;
    std::function<void(const std::string& symbol, double pnl_net)> say_trade_close;
  };
  CloseManager(Deps deps, Settings settings);
  CloseManager(const CloseManager&) = delete;
  CloseManager& operator=(const CloseManager&) = delete;

  Settings settings;

  // The single close path. `exit_kind` empty: read from the reason. Never throws.
  boost::asio::awaitable<void> _finalize_position_from_order_fill(
      std::string position_key, std::string symbol, double filled_delta_qty, double exit_price, UtcTime when_dt,
      std::string reason, std::optional<int64_t> order_id, bool is_full_close,
      std::optional<double> pnl_close_override = std::nullopt, std::string exit_kind = {}, bool tp_linked = false);

  // Manual close of one symbol, and the close of all bot positions (each symbol's bot quantity).
  boost::asio::awaitable<bool> close_position_by_symbol(std::string symbol, std::string reason = "Остановка торговли",
                                                        std::shared_ptr<FuturesClient> client = nullptr,
                                                        CloseScope scope = CloseScope::BotQuantity);
  boost::asio::awaitable<void> close_all_open_positions(std::string reason = "Закрытие всех позиций",
                                                        std::optional<bool> allow_charts = std::nullopt);
  bool mass_close_in_progress() const { return _mass_close_in_progress; }

  // Cancels the bot's own open orders of the symbol (regular and algo, one by one: a client id
  // under the bot's prefix, or an id the book links to a position), leaves every other order, and
  // checks that none of the bot's is left. Says what was cancelled and what was left.
  boost::asio::awaitable<bool> cancel_own_orders_for_symbol(std::string symbol);
  using CloseFills = qb::CloseFills;
  using ResolvedReason = ResolvedCloseReason;
  // The closing order's trades so far: cumulative quantity, average price, fees in USDT.
  boost::asio::awaitable<CloseFills> _wait_and_collect_close_fills(std::string symbol, std::optional<int64_t> close_order_id,
                                                                   double expected_abs_qty, double timeout_sec = 2.0,
                                                                   double poll_interval_sec = 0.2);
  static ResolvedReason _resolve_close_reason(const std::string& reason, const std::string& side,
                                              std::optional<double> entry_px, std::optional<double> exit_px,
                                              std::optional<double> sl_price, std::optional<double> tp_price,
                                              std::optional<double> pnl_total_net, std::string exit_kind = {});
  static std::string _classify_exit_kind_from_reason(const std::string& reason);

  // Replace the voice announcement and the photo delivery of a close (empty: the Deps' own).
  using VoiceHook = std::function<boost::asio::awaitable<void>(std::string symbol, double pnl_net)>;
  using PhotoHook = std::function<boost::asio::awaitable<void>(std::string path, std::string caption)>;
  void set_close_hooks(VoiceHook voice, PhotoHook photo = nullptr);

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  PositionTracker* tracker() const { return deps_.tracker ? deps_.tracker() : nullptr; }
  ExchangeSession& session() const { return *deps_.session; }
  PositionBook& book() const { return *deps_.book; }
  OperatorNotices& notices() const { return *deps_.notices; }

  // The close chart step of a full close (writes close_chart_sent). Never throws.
  boost::asio::awaitable<void> _close_chart_step(std::string position_key, CloseChartInput in);
  boost::asio::awaitable<void> _close_voice(std::string symbol, double pnl_net);
  // Appends a closed trade's history row; a failed write (the store keeps the row for its next
  // write) is one operator notice. Never throws; false when the row is not written yet.
  boost::asio::awaitable<bool> _append_history_row(std::string symbol, TradeHistoryRow row);
  // An open order of the symbol as listed: read, and as the exchange gave it.
  struct SymbolOrder {
    ExchangeOrder order;
    Json raw;
  };
  // The symbol's open regular and algo orders; none when either list cannot be read.
  boost::asio::awaitable<std::optional<std::vector<SymbolOrder>>> _open_orders_of_symbol(std::string symbol);
  bool _is_bots_order(const ExchangeOrder& o) const;
  // One order's cancel; false when it failed or the order was gone already.
  boost::asio::awaitable<bool> _cancel_one_order(const SymbolOrder& o);
  // Cancels the position's own protective orders (ids, algo ids and client ids). Never throws.
  boost::asio::awaitable<void> _cancel_position_protection(const PositionRecord& rec);
  // Realized PnL minus commissions of one closing order's trades.
  boost::asio::awaitable<double> _net_close_from_trades(std::string symbol, int64_t order_id, int64_t around_ms,
                                                        bool* approximate = nullptr);
  // `close_order_id`: the order that closed it (booked in the history row).
  boost::asio::awaitable<void> _finalize_manual_close(std::string position_key, PositionRecord snapshot, double exit_price,
                                                      std::optional<UtcTime> exit_time, std::string reason = "Остановка торговли",
                                                      std::optional<double> pnl_close_override = std::nullopt,
                                                      std::optional<int64_t> close_order_id = std::nullopt);
  boost::asio::awaitable<void> close_all_worker(std::shared_ptr<std::vector<std::string>> list, std::shared_ptr<std::size_t> next,
                                                std::shared_ptr<std::map<std::string, bool>> results, std::string reason,
                                                std::chrono::milliseconds delay);
  // After a failed close: the positions still open get their protection again, else a CRITICAL notice.
  boost::asio::awaitable<void> _restore_protection_after_failed_close(
      std::string symbol, std::vector<std::pair<std::string, PositionRecord>> snapshots);

  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  VoiceHook close_voice_hook;
  PhotoHook close_photo_hook;
  std::map<std::string, std::shared_ptr<AsyncMutex>> _finalize_locks;
  // Positions whose exit fees were estimated because a commission asset had no USDT price.
  std::set<std::string> _fees_approximate;
  std::set<std::string> _close_text_sent_runtime;
  std::set<std::string> _manual_close_done;
  bool _mass_close_in_progress = false;
  bool _mass_close_allow_charts_runtime = false;
  CloseClientIds close_ids_;
  // What the last close of a symbol left on the exchange as not the bot's (signed amount).
  std::map<std::string, double> left_to_others_;
};

}  // namespace qb
