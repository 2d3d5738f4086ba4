#pragma once
// /status: one HTML report of the bot's state with the action keyboard under it.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/runtime_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// One open position on the exchange as the report shows it.
struct ExchangePositionRow {
  std::string symbol;
  double amount = 0.0;
  double entry_price = 0.0;
  double mark_price = 0.0;
  double upnl = 0.0;
};

// What the report reads besides CONFIG, gathered before it is built.
struct StatusInputs {
  std::string ping;     // "12 мс", or the error text
  std::string balance;  // "100.00 USDT", "N/A", or the error text
  bool is_trading = false;
  std::optional<Json> preflight;          // the stored pre-start snapshot
  std::optional<Json> autotuner_snapshot; // the tuner's status snapshot (absent: the configuration's values)
  std::optional<Json> diagnostics;        // the strategy's runtime diagnostics (absent: zeros)
  std::optional<Json> symbol_perf;        // {"window": n, "stats": [{symbol, tf, window_trades, ...}]}
  std::optional<std::vector<std::string>> tracker_keys;  // absent: no tracker in the store
  std::vector<ExchangePositionRow> exchange_positions;
  double now_seconds = 0.0;
};

// Replacements of the report's own sources (the store's strategy diagnostics and tuner snapshot).
struct StatusSources {
  std::function<std::optional<Json>(RuntimeStore&, int top_n)> runtime_diagnostics;
  std::function<std::optional<Json>(RuntimeStore&)> autotuner_snapshot;
};
void set_status_sources(StatusSources sources);

Json _build_status_action_keyboard(std::optional<std::string> lang = std::nullopt);
// The report text (HTML) from CONFIG and the inputs. Throws when a configured value cannot be read.
std::string build_status_report(const StatusInputs& in);
// The plain form of an HTML report: <b> tags dropped, <code> as backquotes, entities unescaped.
std::string status_report_plain(const std::string& html);
// "2025-03-12 15:00 UTC" for an ISO 8601 time; "не указано" / "not specified" for empty.
std::string _format_autotuner_time(const std::string& iso);

boost::asio::awaitable<telegram::HandlerResult> status_cmd(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
