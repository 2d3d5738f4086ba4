#pragma once
// Trade history file (one row per closed position) and the period statistics report built from it.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

using UtcTime = std::chrono::system_clock::time_point;

// ---- UTC time text -------------------------------------------------------------------------
// ISO-8601 date-time text to UTC: "2025-01-01", "2025-01-01 10:00", "2025-01-01T10:00:00.5Z",
// "...+03:00" / "+0300" / "+03". Text without an offset counts as UTC. nullopt when unreadable.
std::optional<UtcTime> parse_utc_time(std::string_view text);
// A number counts as epoch seconds, a text as ISO-8601; anything else is nullopt.
std::optional<UtcTime> json_to_utc_time(const Json& v);
// "2025-03-01T12:34:56.789000+00:00"; no fraction when it is zero.
std::string format_iso_utc(UtcTime t);
double to_epoch_seconds(UtcTime t);
UtcTime from_epoch_seconds(double s);

// ---- Local time zone -----------------------------------------------------------------------
// The zone name from BOT_TZ, LOCAL_TZ, TZ, then app.timezone, app.local_timezone,
// runtime.timezone, runtime.local_timezone of `config`, then the operating system's zone, else "UTC".
std::string resolve_local_tz(const Json* config = nullptr);
// The process's zone (LOCAL_TZ): fixed by the first call of either function.
const std::string& init_local_tz(const Json& config);
const std::string& local_tz();

// ---- Trade history -------------------------------------------------------------------------
inline constexpr std::array<const char*, 12> CSV_FIELDS_STD = {
    "symbol", "side",     "entry_time", "entry_price", "exit_time", "exit_price",
    "pnl_net", "reason", "order_id",   "entry_tf",    "exit_kind", "quantity"};

// HISTORY_FILE: "trade_history/trade_history.csv" in the user data folder, fixed at first use
// (its folder is created then).
const std::filesystem::path& history_file();

// One closed trade; also a row of the typed history table. Missing values are empty fields.
struct TradeHistoryRow {
  std::optional<std::string> symbol;
  std::optional<std::string> side;
  std::optional<UtcTime> entry_time;
  std::optional<double> entry_price;
  std::optional<UtcTime> exit_time;
  std::optional<double> exit_price;
  std::optional<double> pnl_net;
  std::optional<std::string> reason;
  std::optional<std::string> order_id;
  std::optional<std::string> entry_tf;
  std::optional<std::string> exit_kind;
  std::optional<double> quantity;

  bool operator==(const TradeHistoryRow&) const = default;
};

// A row that could not be written (a full disk): it is kept, with the earlier kept rows of the
// same file, and written before the next row appended to that file.
class TradeHistoryWriteError : public std::runtime_error {
 public:
  TradeHistoryWriteError(const std::string& what, std::size_t kept_rows)
      : std::runtime_error(what), kept_rows_(kept_rows) {}
  std::size_t kept_rows() const { return kept_rows_; }

 private:
  std::size_t kept_rows_;
};

// Appends one row (header first when the file is missing or empty), after the rows kept from
// failed writes of that file. A failed write throws TradeHistoryWriteError; other faults throw too.
void append_trade_stat(const TradeHistoryRow& row, const std::optional<std::filesystem::path>& path = std::nullopt);
// Row mapping form: the twelve columns by name, other keys ignored; times given as text are read
// and rewritten in ISO form (unreadable text is written as given), numbers in shortest form.
void append_trade_stat(const Json& row, const std::optional<std::filesystem::path>& path = std::nullopt);

// The history file as the typed table: aliases, cp1251 fall-back, ragged rows, duplicates.
std::vector<TradeHistoryRow> _robust_read_history(const std::filesystem::path& path);

// A CSV file as text rows (comma, double quote, doubled quotes inside quotes; blank lines skipped):
// UTF-8 when the bytes are valid UTF-8 (a byte-order mark skipped), else Windows-1251. nullopt
// when the file cannot be read.
std::optional<std::vector<std::vector<std::string>>> read_csv_rows(const std::filesystem::path& path);

// Row of the statistics view.
struct StatViewRow {
  std::optional<UtcTime> timestamp_utc;   // exit_time
  std::optional<UtcTime> entry_time_utc;  // entry_time
  std::string symbol;                     // upper-cased, trimmed
  std::string side;                       // upper-cased, trimmed
  std::optional<double> quantity;
  std::optional<double> entry_price;
  std::optional<double> exit_price;
  std::optional<double> pnl_usd;  // pnl_net
  double commission_usd = 0.0;
  std::string exit_reason;
};
std::vector<StatViewRow> _to_stat_view(const std::vector<TradeHistoryRow>& table);

// Period report: "day", "week", "month" or "custom" (with `days`); never throws.
// `tz` overrides the process zone (LOCAL_TZ).
std::string generate_statistics_report(const std::string& period, std::optional<double> days = std::nullopt,
                                       const std::optional<std::filesystem::path>& path = std::nullopt,
                                       const Clock& clock = system_clock(),
                                       const std::optional<std::string>& tz = std::nullopt);

// The read and the report on the worker pool, so that a long file never holds up the event loop.
boost::asio::awaitable<std::vector<TradeHistoryRow>> robust_read_history_async(std::filesystem::path path);
boost::asio::awaitable<std::string> generate_statistics_report_async(
    std::string period, std::optional<double> days = std::nullopt, std::optional<std::filesystem::path> path = std::nullopt,
    const Clock& clock = system_clock(), std::optional<std::string> tz = std::nullopt);

}  // namespace qb
