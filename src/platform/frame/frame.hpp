#pragma once
// Time-indexed columnar frame: an index of UTC open times (epoch ms) and named double columns
// (NaN is missing), each column contiguous. Plus the column operations the market data needs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::frame {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr int64_t SECOND_MS = 1000;
inline constexpr int64_t MINUTE_MS = 60 * SECOND_MS;
inline constexpr int64_t HOUR_MS = 60 * MINUTE_MS;
inline constexpr int64_t DAY_MS = 24 * HOUR_MS;

using Column = std::vector<double>;

// A value naming a frame's column layout (the names and their positions), unique in the process:
// a copy shares it, a frame moved from and any frame whose names change get a new one.
class LayoutId {
 public:
  LayoutId() : v_(next()) {}
  LayoutId(const LayoutId&) = default;
  LayoutId& operator=(const LayoutId&) = default;
  LayoutId(LayoutId&& o) noexcept : v_(o.v_) { o.v_ = next(); }
  LayoutId& operator=(LayoutId&& o) noexcept {
    v_ = o.v_;
    o.v_ = next();
    return *this;
  }
  void renew() { v_ = next(); }
  uint64_t value() const { return v_; }

 private:
  static uint64_t next();
  uint64_t v_;
};

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::vector<int64_t> index) : index_(std::move(index)) {}

  std::string name;  // e.g. the symbol of a signal frame

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  std::size_t num_columns() const { return cols_.size(); }

  const std::vector<int64_t>& index() const { return index_; }
  int64_t time_at(std::size_t row) const { return index_[row]; }
  const std::vector<std::string>& columns() const { return names_; }
  // While this value is unchanged, columns() is unchanged (column positions found under it hold).
  uint64_t layout_id() const { return layout_.value(); }

  bool has(std::string_view col) const { return pos(col) >= 0; }
  // Column by name; throws std::out_of_range when missing.
  Column& operator[](std::string_view col);
  const Column& operator[](std::string_view col) const;
  Column* find(std::string_view col);
  const Column* find(std::string_view col) const;
  Column& at(std::size_t i) { return cols_[i]; }
  const Column& at(std::size_t i) const { return cols_[i]; }

  // Adds a column filled with `fill` (or resets an existing one) and returns it.
  Column& add(std::string col, double fill = NaN);
  // Sets a column from values (size must equal the row count); replaces an existing column in place.
  Column& set(std::string col, Column values);
  void drop(std::string_view col);
  void rename(std::string_view from, std::string to);
  // Replaces the index (size must equal the row count of existing columns).
  void set_index(std::vector<int64_t> index);

  void reserve(std::size_t rows);
  // Appends one row; `values` follows the column order.
  void append_row(int64_t t, std::span<const double> values);
  void clear_rows();

  Frame slice(std::size_t begin, std::size_t end) const;
  Frame tail(std::size_t n) const { return slice(n >= size() ? 0 : size() - n, size()); }
  Frame head(std::size_t n) const { return slice(0, std::min(n, size())); }
  // Only the given columns (missing ones skipped), in that order.
  Frame select(const std::vector<std::string>& cols) const;

  bool index_is_sorted_unique() const;
  // Sorts rows by time (stable) and keeps the last row of equal times.
  void sort_index_keep_last();

  // Row of an exact time, or -1 (index must be sorted).
  std::ptrdiff_t row_of(int64_t t) const;
  // First row with time >= t (index must be sorted).
  std::size_t lower_bound(int64_t t) const;

 private:
  std::ptrdiff_t pos(std::string_view col) const;

  std::vector<int64_t> index_;
  std::vector<std::string> names_;
  std::vector<Column> cols_;
  LayoutId layout_;  // renewed whenever names_ changes
};

// ---- resampling ----

enum class Agg { First, Last, Max, Min, Sum, Mean, Count };
enum class Side { Left, Right };

struct AggRule {
  std::string column;
  Agg agg;
};

// Bins of `width_ms` aligned to midnight UTC of the first row's day. `closed` picks which edge
// belongs to a bin ([a, b) for Left, (a, b] for Right); `label` names the bin by its start or end.
// NaN values are skipped (first/last take the first/last present value; a sum of nothing is 0).
// Bins without any row are dropped. Output columns follow `rules`, skipping missing inputs.
// The input index must be sorted.
Frame resample(const Frame& f, int64_t width_ms, const std::vector<AggRule>& rules,
               Side closed = Side::Left, Side label = Side::Left);

// Bin start (Left closed) or end (Right closed) edge of time t for bins aligned at `origin_ms`.
int64_t bin_edge(int64_t t, int64_t origin_ms, int64_t width_ms, Side closed);
inline int64_t floor_to_day(int64_t t) {
  int64_t d = t / DAY_MS;
  if (t % DAY_MS < 0) --d;
  return d * DAY_MS;
}

// Joins `right`'s columns onto `left` by exact index match; rows of `left` without a match get NaN.
// `suffix` is appended to every joined column name. Existing columns of the same name are replaced.
void left_join(Frame& left, const Frame& right, std::string_view suffix = {});

// ---- column operations ----

void ffill(Column& c);
void ffill(Frame& f);
void fillna(Column& c, double value);

Column shift(const Column& c, std::ptrdiff_t periods);
// x[i] / x[i - periods] - 1 (NaN where the earlier row is missing).
Column pct_change(const Column& c, std::size_t periods);

// Rolling windows over the last `window` rows; a row needs at least `min_periods` present values
// (NaN is not counted). Sums and means are exact sums of each window (no running subtraction), so a
// window of zeros gives exactly 0.
Column rolling_sum(const Column& c, std::size_t window, std::size_t min_periods);
Column rolling_mean(const Column& c, std::size_t window, std::size_t min_periods);
Column rolling_max(const Column& c, std::size_t window, std::size_t min_periods);
Column rolling_min(const Column& c, std::size_t window, std::size_t min_periods);

// Exponentially weighted mean with factor alpha, no adjustment: the first present value starts it;
// a missing value keeps the previous result while the old weight keeps decaying, so the next value
// after k missing rows is weighted by absolute position.
class EwmPowers;

class Ewm {
 public:
  explicit Ewm(double alpha) : alpha_(alpha), decay_(1.0 - alpha) {}
  void push(double x);
  // Same as push(x) m times; `powers` (made for the same alpha) saves the pow() calls.
  void push_repeat(double x, std::size_t m, const EwmPowers* powers = nullptr);
  double value() const { return started_ ? w_ : NaN; }
  bool started() const { return started_; }

 private:
  double alpha_, decay_;
  double w_ = NaN;
  double old_wt_ = 1.0;
  bool started_ = false;
};

// Cached powers for Ewm::push_repeat: step(k) = (d / (d + alpha))^k and decay(k) = d^k, d = 1 - alpha.
class EwmPowers {
 public:
  EwmPowers(double alpha, std::size_t n);
  double step(std::size_t k) const;
  double decay(std::size_t k) const;

 private:
  double step_base_, decay_base_;
  std::vector<double> step_, decay_;
};

Column ewm_mean(const Column& c, double alpha);
// alpha = 2 / (span + 1)
inline double span_alpha(double span) { return 2.0 / (span + 1.0); }

// ---- times and CSV ----

// "2024-01-02 03:04:05+00:00" (with_offset) or "2024-01-02 03:04:05".
std::string format_utc(int64_t ms, bool with_offset = true);
// Parses "YYYY-MM-DD[ T]HH:MM[:SS[.fff]][Z|+HH:MM|+HHMM]" or "YYYY-MM-DD"; no offset means UTC.
std::optional<int64_t> parse_utc(std::string_view text);

// Shortest text that reads back to the same double, in the scripting style (1.0, 1e-05, 1e+16).
std::string format_number(double v);

struct CsvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CsvWriteOptions {
  std::string index_label = "open_time";
  std::vector<std::string> int_columns;  // written as integers
};

struct CsvReadOptions {
  std::string index_col = "open_time";
  bool sort = true;  // sort by time, keeping the last of equal times
  bool unique_index = false;  // a time given twice is an error
};

std::string to_csv(const Frame& f, const CsvWriteOptions& opt = {});
// Throws CsvError on a missing index column, a row with the wrong number of fields, a time or a
// number that doesn't parse (an empty field is NaN).
Frame from_csv(std::string_view text, const CsvReadOptions& opt = {});

}  // namespace qb::frame
