#pragma once
// After a Telegram backtest run: equity charts and the choice of trading coins from its results.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qb {

struct BacktestRunSlot;

// A date or date-time (with or without zone; a date alone is midnight) as UTC.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> _bt_parse_ts_local(const Json& value);
// Realized equity curve of one coin: points {time, equity, drawdown_pct}.
Json _bt_realized_equity_points_from_trades(const Json& trades, double initial_capital, const Json& start_time,
                                            std::chrono::system_clock::time_point now);
// Sends the charts the run configuration asks for; never throws.
boost::asio::awaitable<void> _send_backtest_equity_outputs(telegram::Application& app, int64_t chat_id,
                                                           const std::string& run_id, const Json& valid_results,
                                                           const Json& run_config, const std::string& start_date,
                                                           const std::string& end_date);
// True for file-name-safe symbols ([A-Z0-9]{2,30}).
bool bt_chart_symbol_ok(const std::string& symbol);

// symbol -> {pnl, equity_optima, zone, total_trades, has_passport}, in order of first appearance.
Json _build_bt_symbols_map(const Json& results, const std::string& entry_tf);
bool _bt_symbol_is_good(const Json& entry);
Json _build_bt_symbols_keyboard(const Json& symbols_map, const std::vector<std::string>& selected,
                                std::optional<std::string> lang = std::nullopt);
std::string bt_coin_offer_text(const std::string& lang);
// The offer message under the run's coins; sets the slot's coin map and selection.
boost::asio::awaitable<void> bt_send_coin_offer(telegram::Application& app, int64_t chat_id, BacktestRunSlot& slot);
// "bt_sym_toggle:<SYMBOL>", "bt_sym_save", "bt_sym_skip".
boost::asio::awaitable<telegram::HandlerResult> backtest_symbols_callback(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
