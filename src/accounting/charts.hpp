#pragma once
// Trade pictures as PNG: the entry chart, the close chart and equity curves. Nothing here throws:
// every failure is logged and gives false.
#include "platform/base/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::frame {
class Frame;
}

namespace qb {

using UtcTime = std::chrono::system_clock::time_point;

// Candle charts are 16:9 at 110 dpi; the equity curve is 10.5 x 4.8 inches at the given dpi.
inline constexpr int TRADE_CHART_WIDTH_PX = 1120;
inline constexpr int TRADE_CHART_HEIGHT_PX = 630;
inline constexpr double EQUITY_CHART_WIDTH_IN = 10.5;
inline constexpr double EQUITY_CHART_HEIGHT_IN = 4.8;

// An entry or exit time: a UTC time, epoch seconds, or ISO-8601 text (without offset = UTC).
struct ChartTime {
  ChartTime(UtcTime t) : value(t) {}
  ChartTime(double epoch_seconds);
  ChartTime(const std::string& text);
  ChartTime(const char* text) : ChartTime(std::string(text ? text : "")) {}
  std::optional<UtcTime> value;  // nullopt when the text could not be read
};

struct TradeChartOptions {
  std::optional<double> sl_price;
  std::optional<double> tp_price;
  std::optional<double> breakout_level;
  std::string entry_tf;
  std::filesystem::path output_path;
  int min_window_bars = 80;
};

struct CloseChartOptions {
  std::string exit_kind;  // empty: "tp" for a PnL >= 0, else "sl"
  bool connect_entry_exit = true;
  int min_window_bars = 80;
  int right_pad_bars = 10;
};

// Entry chart (mode "entry"): candles around the entry with the entry, stop and target levels.
bool create_trade_chart(const std::string& mode, const std::string& symbol, const frame::Frame& df_history,
                        const std::string& side, const ChartTime& entry_time, double entry_price,
                        const TradeChartOptions& opt = {});

// Close chart: candles from before the entry to after the exit, connector and exit mark.
bool create_close_chart(const std::string& symbol, const frame::Frame& df_history, const std::string& side,
                        const ChartTime& entry_time, const ChartTime& exit_time, double entry_price, double exit_price,
                        std::optional<double> sl_price, std::optional<double> tp_price,
                        std::optional<double> breakout_level, double pnl_net,
                        const std::filesystem::path& output_path, const CloseChartOptions& opt = {});

// Equity curve with its high-water line; points: [{"time": ISO text or epoch seconds, "equity": number}].
bool create_equity_curve_chart(const Json& points, const std::string& title, const std::filesystem::path& output_path,
                               const std::string& subtitle = {}, double dpi = 110.0);
bool create_backtest_equity_chart(const Json& points, const std::string& title,
                                  const std::filesystem::path& output_path, const std::string& subtitle = {},
                                  double dpi = 110.0);

// ---- helpers of the charts above ----
struct CandleColumns {
  std::string open, high, low, close, volume;  // volume empty: none (0)
  std::string label;                           // timeframe label of the title
};
// Entry-chart column choice, first match wins: plain lower-case, plain capitalised, suffixed
// (hint's suffix first, then m1 m3 m5 m15 m30 h1 h2 h4), then any letter case.
std::optional<CandleColumns> _select_candle_columns(const frame::Frame& df, const std::string& entry_tf);
// "5m" -> "m5", "4h" -> "h4", other codes -> "".
std::string _tf_suffix(const std::string& tf);

struct PriceLine {
  double price;
  std::string colour;
};
// Breakout, entry, stop-loss, take-profit: missing, non-positive and repeated levels left out.
std::vector<PriceLine> _build_trade_hlines(std::optional<double> breakout_level, std::optional<double> entry,
                                           std::optional<double> sl, std::optional<double> tp);

// Bar windows as [first, last) over n bars.
std::pair<std::size_t, std::size_t> _entry_window(std::size_t n, std::size_t entry_bar, int min_window_bars);
std::pair<std::size_t, std::size_t> _close_window(std::size_t n, std::size_t entry_bar, std::size_t exit_bar,
                                                  int min_window_bars, int right_pad_bars);

}  // namespace qb
