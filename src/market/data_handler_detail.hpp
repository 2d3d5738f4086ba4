#pragma once
// Shared pieces of the signal frame builders (live and history form).
#include "market/data_handler.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qb::dh_detail {

struct TfSpec {
  const char* key;  // column suffix
  int minutes;
};
inline constexpr std::array<TfSpec, 5> HIGHER_TFS = {{{"m5", 5}, {"m15", 15}, {"m30", 30}, {"h1", 60}, {"h4", 240}}};
inline constexpr std::array<const char*, 5> ATR_SUFFIXES = {"m1", "m5", "m15", "h1", "h4"};
inline constexpr std::array<const char*, 6> BAR_COLUMNS = {"open", "high", "low", "close", "volume", "n_trades"};

// Periods and spans of the signal frame's indicators; a value that is not positive makes its
// computation fail, which leaves its columns out.
struct FrameParams {
  std::array<double, 5> atr_period{};  // by ATR_SUFFIXES
  double h1_ema_short = 9, h1_ema_long = 21;
  double rsi_period_1h = 14, adx_period_1h = 14, adx_period_m5 = 14;
  double h4_ema_short = 9, h4_ema_long = 21;
  double impulse_lookback = 5;
  double rvol_period = 20, rtrades_period = 20;
};

// A candle row of a klines reply given as a mapping, turned into the array form.
Json mapping_row_to_array(const Json& m, int64_t bar);
// A klines reply row in the array form as a candle; throws std::invalid_argument for a row
// without time or prices, a price that is not a finite number or a time or count out of range.
CandleRow convert_row(const Json& r);

FrameParams read_frame_params(const Json& config, const Json& strategy_params);

// Minutes of an aggregation code ("m5", "5m", "5t", "h1", "1h", "15min", "1d"); the normalised
// code text for the log. Throws std::invalid_argument for a code it cannot read.
int64_t parse_resample_code(const std::string& code, std::string& normalised);

// Aggregation rules of the candle columns.
const std::vector<frame::AggRule>& candle_agg_rules();

bool is_candle_column(const std::string& c);

// Indicator columns of a signal frame whose candle and bar columns are in place and filled,
// built on `threads` threads (the calling one included).
void add_indicators(SignalFrame& f, const FrameParams& p, spdlog::logger& log, int threads = 1);

// Smoothing factor 1 / period of the Wilder averages; a period below 1 throws std::invalid_argument.
inline double wilder_alpha(double period) {
  if (!(period >= 1.0)) throw std::invalid_argument("timeperiod must be at least 1");
  return 1.0 / period;
}

// Largest of |h - l|, |h - prev_c|, |l - prev_c|, missing terms ignored.
inline double true_range(double h, double l, double prev_c) {
  if (!std::isnan(h) && !std::isnan(l) && !std::isnan(prev_c)) {
    const double a = std::fabs(h - l), b = std::fabs(h - prev_c), c = std::fabs(l - prev_c);
    const double m = b > a ? b : a;
    return c > m ? c : m;
  }
  double r = frame::NaN;
  auto take = [&r](double v) {
    if (!std::isnan(v) && (std::isnan(r) || v > r)) r = v;
  };
  take(std::fabs(h - l));
  take(std::fabs(h - prev_c));
  take(std::fabs(l - prev_c));
  return r;
}

// Division-heavy row loops get an AVX2 build next to the baseline one (same IEEE results). Not
// under ThreadSanitizer: its instrumented ifunc resolvers run before the runtime is up.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QB_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QB_VECTOR_CLONES
#endif

// ATR, ADX, RSI over raw rows (the functions of data_handler.hpp use them), and the exponential
// average of the signal frame, written to out[0..n). A period below 1 throws std::invalid_argument.
void atr_rows(const double* h, const double* l, const double* c, std::size_t n, double period, double* out);
void adx_rows(const double* h, const double* l, const double* c, std::size_t n, double period, double* out);
void rsi_rows(const double* c, std::size_t n, double period, double* out);
void ema_rows(const double* c, std::size_t n, double alpha, double* out);

// ASCII helpers.
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string trim(std::string_view s);
// A number as the scripting language prints it: integers without a fraction, else the shortest form.
std::string num_text(double v);

}  // namespace qb::dh_detail
