#pragma once
// The candle store: one-minute candles per symbol from history downloads, the disk cache and the
// kline stream; the multi-timeframe signal frame with its indicators; the indicator functions.
#include "market/market_types.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/frame/frame.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qb {

class FuturesClient;

using frame::Column;
using frame::Frame;
// Minute-indexed frame of one symbol: one-minute candles, higher-timeframe bars and indicators.
using SignalFrame = frame::Frame;

// ---- indicators (Wilder smoothing; the result lies on the inputs' index) ----
// A period below 1 throws std::invalid_argument.
Column RSI(const Column& close, double timeperiod = 14);
Column ATR(const Column& high, const Column& low, const Column& close, double timeperiod = 14);
Column ADX(const Column& high, const Column& low, const Column& close, double timeperiod = 14);

// The store's exchange filters of one symbol.
struct SymbolFilters {
  double tickSize = 0;
  double stepSize = 0;
  double minQty = 0;
  int pricePrecision = 0;
  int quantityPrecision = 0;
  Json to_json() const;
};

// One candle row as the store keeps it.
struct CandleRow {
  int64_t open_time = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
  int64_t n_trades = 0;
};

// Counting semaphore for coroutines of one event loop.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int slots) : free_(slots < 1 ? 1 : slots), size_(free_) {}
  boost::asio::awaitable<void> acquire();
  void release();
  int size() const { return size_; }
  int available() const { return free_; }

 private:
  int free_;
  int size_;
  std::deque<std::shared_ptr<void>> waiters_;
};

class DataHandler {
 public:
  // `config` is the process configuration (CONFIG); it must outlive the store.
  // `cache_dir` overrides "historical_data" in the writable code folder.
  explicit DataHandler(const Json& config, std::shared_ptr<spdlog::logger> logger = nullptr,
                       Clock& clock = system_clock(),
                       std::optional<std::filesystem::path> cache_dir = std::nullopt);
  ~DataHandler();

  // ---- fields ----
  std::shared_ptr<spdlog::logger> logger;
  std::map<std::string, Frame> symbol_data_m1;
  std::map<std::string, std::map<std::string, Frame>> symbol_data_by_tf;
  std::map<std::string, SymbolFilters> symbol_info;
  int required_history_days_live = 35;
  // Threads that build one signal frame (the calling one included); 0: up to 4, by the hardware.
  int signal_frame_threads = 0;
  std::filesystem::path cache_dir;
  std::shared_ptr<AsyncSemaphore> semaphore;

  // Download settings (read when used).
  double history_download_timeout_sec = 600;
  int history_segment_retries = 4;
  int history_segment_error_retries = 8;
  // Pause before each history request, in seconds; empty: uniform 0.8 .. 2.5 s.
  std::function<double()> request_delay;
  // Where cache files are read and parsed; empty: on the caller's executor.
  std::optional<boost::asio::any_io_executor> cache_executor;
  // A history frame shared by several runs (read-only), for the backtest engine; a null answer
  // (or no function) means the engine builds its own with get_history_signal_frame.
  std::function<std::shared_ptr<const SignalFrame>(const std::string& symbol, const Json& config)> shared_history_frame;

  // The shared exchange client: how to get it and how to close it (wired by the owner).
  std::function<boost::asio::awaitable<std::shared_ptr<FuturesClient>>()> client_provider;
  std::function<boost::asio::awaitable<void>()> close_client;

  // Rate-limit gate: open while requests may go out.
  bool api_go() const { return api_go_; }

  // ---- history and symbol filters ----
  boost::asio::awaitable<void> initialize_symbol_info(std::vector<std::string> symbols, bool keep_client_open = true);
  // A load whose wait timed out goes on in the background and still fills the store and the
  // cache; an owner that ends before the loop does calls `stop_background_downloads` first. When
  // the call itself fails or is cancelled, its downloads have ended before it throws. Throws
  // std::invalid_argument for a date that doesn't read.
  boost::asio::awaitable<std::vector<std::string>> initialize_data(std::vector<std::string> symbols,
                                                                   std::string timeframe = "1m",
                                                                   std::optional<std::string> start_date_str = std::nullopt,
                                                                   std::optional<std::string> end_date_str = std::nullopt);
  // Cancels the loads that outran their wait and waits until they have ended.
  boost::asio::awaitable<void> stop_background_downloads();
  std::size_t background_downloads() const;
  boost::asio::awaitable<Frame> _fetch_and_cache_history(std::shared_ptr<FuturesClient> client, std::string symbol,
                                                         int64_t start_ms, int64_t end_ms, std::string timeframe = "1m");
  // Rows and status "ok", "empty" or "error".
  boost::asio::awaitable<std::pair<std::vector<CandleRow>, std::string>> _fetch_historical_klines_segment(
      std::shared_ptr<FuturesClient> client, std::string symbol, std::string interval, int64_t start_ms, int64_t end_ms,
      int retries = 4);
  // Sorts the frame by time (keeping the later of equal times) when needed.
  Frame& _ensure_datetime_index(Frame& f) const;
  // The minute candles a signal frame is built from: the override, else the stored frame (sorted
  // in place when needed; an unsorted override is sorted into `sorted`). Null, with the warning,
  // when there are none.
  const Frame* _signal_source(const std::string& symbol, const Frame* df_m1_override, Frame& sorted);

  // Cache file of a symbol and timeframe; nullopt for a symbol that is not upper-case letters and digits.
  std::optional<std::filesystem::path> cache_path(const std::string& symbol, const std::string& timeframe) const;
  // Reads a cache file; nullopt when missing. Throws on a truncated or malformed file.
  std::optional<Frame> read_cache(const std::filesystem::path& path) const;
  // The candle frame of a cache file's text. Throws on a truncated or malformed text: a missing
  // column or price, a value that is not finite, a trade count that is no integer, a repeated time.
  static Frame read_cache_text(std::string_view text);
  void write_cache(const std::filesystem::path& path, const Frame& f) const;

  // ---- live ingest ----
  void on_kline_batch(const std::string& symbol, const std::vector<Json>& klines);
  void ingest_kline_batch(const std::string& symbol, const std::vector<Json>& klines) { on_kline_batch(symbol, klines); }
  void on_kline_batch(const std::string& symbol, const std::vector<KlineEvent>& klines);
  void on_kline(const std::string& symbol, const Json& kline);
  void ingest_kline(const std::string& symbol, const Json& kline) { on_kline(symbol, kline); }
  void on_kline(const std::string& symbol, const KlineEvent& kline);
  void update_data_from_kline(const std::string& symbol, const KlineEvent& kline);

  // ---- signal frame ----
  // Every row carries the whole higher-timeframe bar containing its minute (as the live bot reads it).
  std::optional<SignalFrame> get_full_history_for_signal(const std::string& symbol, const Frame* df_m1_override = nullptr,
                                                         const Json* config_override = nullptr);
  // History form for backtests and training: row t holds exactly the last row of
  // get_full_history_for_signal over the candles up to and including t (columns the live frame
  // would not have yet hold their fill values). Linear in the number of rows. Between its stages it
  // ends with operation_aborted when the thread's stop token asks (StopScope).
  std::optional<SignalFrame> get_history_signal_frame(const std::string& symbol, const Frame* df_m1_override = nullptr,
                                                      const Json* config_override = nullptr);
  // What of a configuration the history frame depends on, as a text: equal texts give equal frames
  // of the same candles.
  std::string history_frame_key(const Json* config_override = nullptr) const;
  std::optional<Frame> _aggregate_to_timeframe(const Frame& df_m1, const std::string& timeframe);
  Json _get_strategy_params(const Json* config = nullptr) const;

  const Json& config() const { return *config_; }
  Clock& clock() const { return clock_; }

 private:
  struct Impl;
  const Json* config_;
  Clock& clock_;
  bool api_go_ = true;
  uint64_t rate_limit_generation_ = 0;
  std::shared_ptr<AsyncSemaphore> rate_limit_lock_ = std::make_shared<AsyncSemaphore>(1);
  std::size_t progress_done_ = 0;
  std::vector<TaskHandle> background_downloads_;  // loads that outran their wait
  std::unique_ptr<Impl> impl_;

  double random_request_delay();  // uniform 0.8 .. 2.5 s

  boost::asio::awaitable<void> rate_limit_pause(std::optional<double> retry_after_sec);
  boost::asio::awaitable<Frame> load_one_symbol(std::shared_ptr<FuturesClient> client, std::string symbol,
                                                std::string timeframe, int64_t start_ms, int64_t end_ms,
                                                std::size_t total);
  void put_frame(const std::string& symbol, const std::string& timeframe, Frame f);
};

// Store's one-minute frame columns, in order.
extern const std::vector<std::string> CANDLE_COLUMNS;

}  // namespace qb
