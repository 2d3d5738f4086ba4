/*
 * Checks the column table used for candles and the calculations on it: resampling, joins, rolling
 * and exponential means, time text and CSV. Expected values are written out by hand, and
 * expect_col() compares a whole column with them, treating NaN as a missing value. The resampling
 * and join tests share minute_fixture(), whose missing minute 10:20 is what separates a correct
 * bin label from a merely present row. Times are UTC milliseconds throughout.
 */
#include "platform/frame/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace qb::frame;

namespace {

constexpr int64_t T0 = 1704103200000;  // 2024-01-01 10:00:00 UTC

// The hour is the hour of the day, not a distance from T0: at(10, 14) is T0 plus 14 minutes.
int64_t at(int h, int m) { return T0 + (h - 10) * HOUR_MS + m * MINUTE_MS; }

// NaN is unequal to itself, so missing values need a branch of their own. The size check leaves
// this function before the loop could read past a shorter column.
void expect_col(const Column& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " = " << got[i];
    else
      EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " row " << i;
  }
}

// Minutes 10:14 .. 10:26 without 10:20; open = minute, close = minute + 0.5, high/low around it.
Frame minute_fixture() {
  Frame f;
  std::vector<int64_t> idx;
  Column o, h, l, c, v;
  for (int m = 14; m <= 26; ++m) {
    // The gap leaves 12 rows, and the bar starting at 10:20 has no row at its own start time.
    if (m == 20) continue;
    idx.push_back(at(10, m));
    o.push_back(m);
    h.push_back(m + 2);
    l.push_back(m - 1);
    c.push_back(m + 0.5);
    v.push_back(1.0);
  }
  f = Frame(idx);
  f.set("open", o);
  f.set("high", h);
  f.set("low", l);
  f.set("close", c);
  f.set("volume", v);
  return f;
}

// One rule per column. A rule whose column the frame lacks is passed over, so frames with fewer
// columns can use the same list.
const std::vector<AggRule> OHLCV = {
    {"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}, {"volume", Agg::Sum}};

}  // namespace

TEST(Frame, ColumnsAndRows) {
  Frame f({1, 2, 3});
  f.add("a", 0.0);
  f.set("b", {4, 5, 6});
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"a", "b"}));
  f.rename("a", "c");
  EXPECT_TRUE(f.has("c"));
  EXPECT_FALSE(f.has("a"));
  EXPECT_THROW(f["a"], std::out_of_range);
  // A column must have one value per row, here three; a single value is not spread over the rows
  // as add() does with its fill value.
  EXPECT_THROW(f.set("x", {1}), std::invalid_argument);
  f.drop("c");
  EXPECT_EQ(f.num_columns(), 1u);
  Frame t = f.tail(2);
  EXPECT_EQ(t.index(), (std::vector<int64_t>{2, 3}));
  expect_col(t["b"], {5, 6}, "tail");
  EXPECT_EQ(f.row_of(2), 1);
  // A time that is not in the index gives -1, which must be tested before it is used as a row
  // number.
  EXPECT_EQ(f.row_of(7), -1);
}

// The layout value changes with the column names only: adding, dropping and renaming give a new
// one, writing values, rows or the index keep it; a copy shares it, a frame moved from gets a new one.
TEST(Frame, LayoutIdFollowsTheColumnNames) {
  Frame f(std::vector<int64_t>{1, 2});
  f.add("a", 1.0);
  std::vector<uint64_t> seen{f.layout_id()};
  // Compares with every value seen so far and not just the last one, so a value that is reused
  // later is caught too. Each call also records the current value.
  auto changed = [&] {
    const bool fresh = std::find(seen.begin(), seen.end(), f.layout_id()) == seen.end();
    seen.push_back(f.layout_id());
    return fresh;
  };
  // Four kinds of write in a row, none of which touches a name, so a single check after them
  // covers all.
  f["a"][0] = 5;
  f.set("a", Column{3, 4});
  f.append_row(3, std::vector<double>{7});
  f.set_index({4, 5, 6});
  EXPECT_FALSE(changed());
  f.add("b");
  EXPECT_TRUE(changed());
  f.rename("b", "c");
  EXPECT_TRUE(changed());
  f.drop("c");
  EXPECT_TRUE(changed());
  const Frame copy = f;
  EXPECT_EQ(copy.layout_id(), f.layout_id());
  // A slice has the same names and still gets a value of its own: equal values mean equal layouts,
  // but different values do not prove different ones.
  EXPECT_NE(f.slice(0, 1).layout_id(), f.layout_id());
  Frame moved = std::move(f);
  EXPECT_EQ(moved.layout_id(), copy.layout_id());
  EXPECT_TRUE(changed());  // the frame moved from
  f = moved;
  EXPECT_EQ(f.layout_id(), moved.layout_id());
}

TEST(Frame, SortKeepsLastOfEqualTimes) {
  Frame f;
  f.add("v");
  // Time 30 occurs twice, with 1 and then 3. The later append must win, so the sort has to respect
  // the order in which equal times arrived.
  const double r1[] = {1}, r2[] = {2}, r3[] = {3}, r4[] = {4};
  f.append_row(30, r1);
  f.append_row(10, r2);
  f.append_row(30, r3);
  f.append_row(20, r4);
  EXPECT_FALSE(f.index_is_sorted_unique());
  f.sort_index_keep_last();
  EXPECT_EQ(f.index(), (std::vector<int64_t>{10, 20, 30}));
  expect_col(f["v"], {2, 4, 3}, "sorted");
}

TEST(Resample, LeftClosedLeftLabelledFromMidBinWithMissingBarStart) {
  Frame f = minute_fixture();
  Frame r = resample(f, 5 * MINUTE_MS, OHLCV, Side::Left, Side::Left);
  // Bins 10:10 (10:14), 10:15 (15..19), 10:20 (21..24, its start minute missing), 10:25 (25, 26).
  EXPECT_EQ(r.index(), (std::vector<int64_t>{at(10, 10), at(10, 15), at(10, 20), at(10, 25)}));
  expect_col(r["open"], {14, 15, 21, 25}, "open");
  // The high is the minute plus 2 and the low the minute minus 1, so the 10:20 bar made of minutes
  // 21 to 24 has 26 and 20.
  expect_col(r["high"], {16, 21, 26, 28}, "high");
  expect_col(r["low"], {13, 14, 20, 24}, "low");
  expect_col(r["close"], {14.5, 19.5, 24.5, 26.5}, "close");
  expect_col(r["volume"], {1, 5, 4, 2}, "volume");
}

TEST(Resample, RightClosedRightLabelled) {
  Frame f = minute_fixture();
  Frame r = resample(f, 5 * MINUTE_MS, OHLCV, Side::Right, Side::Right);
  // (10:10,10:15] holds 14 and 15; (10:15,10:20] 16..19; (10:20,10:25] 21..25; (10:25,10:30] 26.
  EXPECT_EQ(r.index(), (std::vector<int64_t>{at(10, 15), at(10, 20), at(10, 25), at(10, 30)}));
  expect_col(r["open"], {14, 16, 21, 26}, "open");
  expect_col(r["close"], {15.5, 19.5, 25.5, 26.5}, "close");
  expect_col(r["volume"], {2, 4, 5, 1}, "volume");
  // Only the label side changes: the bin (10:10, 10:15] keeps its rows and is now named after its
  // left edge.
  Frame rl = resample(f, 5 * MINUTE_MS, OHLCV, Side::Right, Side::Left);
  EXPECT_EQ(rl.index().front(), at(10, 10));
}

TEST(Resample, BinsAlignToMidnightOfTheFirstDay) {
  // 7-minute bins from midnight (609 = 87 * 7 minutes): 10:14 lies in [10:09, 10:16).
  Frame f = minute_fixture();
  Frame r = resample(f, 7 * MINUTE_MS, OHLCV);
  EXPECT_EQ(r.index().front(), at(10, 9));
  // 10:14 is minute 614 of the day: rounding down to a multiple of 7 gives 609, or 10:09. For the
  // right side minute 615 rounds up to 616, or 10:16, and a time already on the edge stays there.
  EXPECT_EQ(bin_edge(at(10, 14), floor_to_day(at(10, 14)), 7 * MINUTE_MS, Side::Left), at(10, 9));
  EXPECT_EQ(bin_edge(at(10, 15), floor_to_day(at(10, 15)), 7 * MINUTE_MS, Side::Right), at(10, 16));
  EXPECT_EQ(bin_edge(at(10, 16), floor_to_day(at(10, 16)), 7 * MINUTE_MS, Side::Right), at(10, 16));
}

TEST(Resample, MissingValuesAreSkipped) {
  Frame f({0, MINUTE_MS, 2 * MINUTE_MS});
  f.set("open", {NaN, 2, 3});
  f.set("close", {1, 2, NaN});
  f.set("volume", {NaN, NaN, NaN});
  Frame r = resample(f, 5 * MINUTE_MS, OHLCV);
  ASSERT_EQ(r.size(), 1u);
  expect_col(r["open"], {2}, "first present");
  expect_col(r["close"], {2}, "last present");
  // A sum over no values is 0, not NaN, so a bar without any known volume looks the same as one
  // with no trades.
  expect_col(r["volume"], {0}, "sum of nothing");
  EXPECT_FALSE(r.has("high"));
}

TEST(JoinAndFill, BarValuesCarriedFromTheBarStartRow) {
  Frame f = minute_fixture();
  Frame r = resample(f, 5 * MINUTE_MS, OHLCV);
  Frame m = f;
  // The join matches on equal times, so a bar value lands only on the row at the bar's start;
  // ffill then carries it down to the rows after it.
  left_join(m, r.select({"close"}), "_m5");
  ffill(m);
  // 10:14: its bar starts at 10:10, not a row -> missing; 10:15..10:24 carry the 10:15 bar (the
  // 10:20 bar never shows because its start minute is missing); 10:25, 10:26 the 10:25 bar.
  expect_col(m["close_m5"], {NaN, 19.5, 19.5, 19.5, 19.5, 19.5, 19.5, 19.5, 19.5, 19.5, 26.5, 26.5}, "close_m5");
  // The five original columns plus close_m5, so neither step leaves a helper column behind.
  EXPECT_EQ(m.num_columns(), 6u);
}

TEST(Rolling, Table) {
  // The arguments after the column are the window and the least number of present values. At row 3
  // a window of 3 holds 3, NaN and 2: two values are too few for a minimum of 3, while a minimum
  // of 1 gives 5 / 2 = 2.5.
  const Column x = {1, 3, NaN, 2, 8, 4, 0};
  expect_col(rolling_mean(x, 3, 3), {NaN, NaN, NaN, NaN, NaN, 14.0 / 3, 4}, "mean full window");
  expect_col(rolling_mean(x, 3, 1), {1, 2, 2, 2.5, 5, 14.0 / 3, 4}, "mean min 1");
  expect_col(rolling_sum(x, 2, 2), {NaN, 4, NaN, NaN, 10, 12, 4}, "sum");
  expect_col(rolling_max(x, 3, 1), {1, 3, 3, 3, 8, 8, 8}, "max");
  expect_col(rolling_min(x, 2, 1), {1, 1, 3, 2, 2, 4, 0}, "min");
  expect_col(rolling_max(x, 10, 1), {1, 3, 3, 3, 8, 8, 8}, "window longer than the series");
}

TEST(Rolling, WindowOfZerosIsExactlyZero) {
  Column x(100, 0.0);
  for (int i = 0; i < 50; ++i) x[i] = 1e9 + i * 0.1;
  Column s = rolling_sum(x, 20, 20);
  // From row 69 on the window of 20 holds rows 50 to 69, all zeros. A running sum that adds and
  // subtracts would keep a rounding remainder of the large values, so exact equality is demanded.
  for (int i = 69; i < 100; ++i) EXPECT_EQ(s[i], 0.0) << i;
  // Row 40 averages rows 21 to 40, whose mean number is 30.5, which adds 3.05 to the base.
  EXPECT_NEAR(rolling_mean(x, 20, 20)[40], 1e9 + 3.05, 1e-6);
}

TEST(Ewm, MissingValuesDecayTheOldWeight) {
  // alpha 0.5: after two missing rows the old weight is 0.125: (0.125*1 + 0.5*4) / 0.625 = 3.4.
  expect_col(ewm_mean({NaN, 1, NaN, NaN, 4}, 0.5), {NaN, 1, 1, 1, 3.4}, "gap");
  // Without gaps this is the plain recursion: 0.5 * 2 + 0.5 * 4 = 3, then 0.5 * 3 + 0.5 * 4 = 3.5.
  expect_col(ewm_mean({2, 4, 4}, 0.5), {2, 3, 3.5}, "plain");
  // The factor is 2 / (span + 1), so a span of 9 gives 0.2.
  EXPECT_DOUBLE_EQ(span_alpha(9), 0.2);
}

TEST(Ewm, RepeatEqualsRepeatedPush) {
  for (double x : {0.0, 1.5, NaN, 7.25}) {
    Ewm a(1.0 / 14), b(1.0 / 14);
    for (double v : {3.0, NaN, 5.0}) {
      a.push(v);
      b.push(v);
    }
    for (int k = 0; k < 240; ++k) a.push(x);
    b.push_repeat(x, 240);
    // One more value is pushed into both because value() alone does not show the weight of the
    // past. After a run of NaN the values agree anyway, and only this push reveals a wrong decay.
    a.push(2.0);
    b.push(2.0);
    // The shortcut rounds differently from 240 single steps, so the tolerance is relative to the
    // value.
    EXPECT_NEAR(a.value(), b.value(), 1e-12 * std::fabs(a.value()));
  }
}

TEST(ShiftAndPct, Basic) {
  expect_col(shift({1, 2, 3}, 1), {NaN, 1, 2}, "shift 1");
  // A negative count moves later values to earlier rows and leaves the end missing.
  expect_col(shift({1, 2, 3}, -1), {2, 3, NaN}, "shift -1");
  expect_col(pct_change({100, 110, 99}, 1), {NaN, 0.1 + 1.1 - 1.1, 99.0 / 110 - 1}, "pct");
}

TEST(Times, FormatAndParse) {
  EXPECT_EQ(format_utc(T0), "2024-01-01 10:00:00+00:00");
  EXPECT_EQ(format_utc(0, false), "1970-01-01 00:00:00");
  // 951782400000 is midnight of 29 February 2000, a leap day in a century year, which a simple
  // rule for centuries would miss.
  EXPECT_EQ(format_utc(951782400000 + 59000), "2000-02-29 00:00:59+00:00");
  // An offset is subtracted to reach UTC, so 12:00+02:00 is 10:00, and text without one is taken
  // as UTC. Impossible dates are refused, not rolled into the next month. The cases in years 0000
  // and 9999 are valid as written but leave the four-digit year range once their offset is
  // applied.
  struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2024-01-01 10:00:00+00:00", T0},
      {"2024-01-01T10:00:00Z", T0},
      {"2024-01-01 10:00:00", T0},
      {"2024-01-01 12:00:00+02:00", T0},
      {"2024-01-01 10:00:00.250", T0 + 250},
      {"2024-01-01 10:00", T0},
      {"2024-01-01", T0 - 10 * HOUR_MS},
      {"2024-02-29 10:00", T0 + 59 * DAY_MS},
      {"2024-01-01 10:00:00.5", T0 + 500},
      {"2024-13-01", std::nullopt},
      {"2023-02-31", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-04-31 10:00:00", std::nullopt},
      {"2023-12-31 23:59:60", std::nullopt},
      {"2024-01-01 10:00:00+24:00", std::nullopt},
      {"2024-01-01 10:00:00+01:60", std::nullopt},
      {"0000-01-01 00:30:00+01:00", std::nullopt},
      {"9999-12-31 23:30:00-01:00", std::nullopt},
      {"2024-01-01 10:00:0", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc(c.text), c.ms) << c.text;
}

TEST(Csv, NumberText) {
  // Whole numbers keep a .0 so that they read as floating point. The exponent form starts at 1e16
  // upwards and below 0.0001, and its exponent has at least two digits.
  struct {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
               {123456.789, "123456.789"}, {-2.5, "-2.5"}, {1e15, "1000000000000000.0"},
               {42000.12345678901, "42000.12345678901"}, {0.0, "0.0"}, {1.5e-10, "1.5e-10"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.text);
}

TEST(Csv, RoundTrip) {
  Frame f({T0 + MINUTE_MS, T0});
  f.set("open", {0.1 + 0.2, 1e-7});
  f.set("n_trades", {12, 0});
  f.set("x", {NaN, 3});
  // The second option names the columns written as integers: n_trades gives 12, while x, which is
  // not listed, gives 3.0. A missing value becomes an empty field and rows keep the frame's order.
  const std::string text = to_csv(f, {"open_time", {"n_trades"}});
  EXPECT_EQ(text,
            "open_time,open,n_trades,x\n"
            "2024-01-01 10:01:00+00:00,0.30000000000000004,12,\n"
            "2024-01-01 10:00:00+00:00,1e-07,0,3.0\n");
  Frame g = from_csv(text);
  EXPECT_EQ(g.index(), (std::vector<int64_t>{T0, T0 + MINUTE_MS}));  // sorted on read
  // Exact values come back because 0.1 + 0.2 is written with as many digits as it needs,
  // 0.30000000000000004.
  expect_col(g["open"], {1e-7, 0.1 + 0.2}, "open");
  expect_col(g["x"], {3, NaN}, "x");
}

TEST(Csv, MalformedInputThrows) {
  // In order: no header, a wrong name for the time column, a row with too few fields, a value that
  // is not a number, an unreadable time and a row with too many fields.
  const char* bad[] = {
      "",
      "time,open\n2024-01-01 10:00:00,1\n",
      "open_time,open\n2024-01-01 10:00:00,1\n2024-01-01 10:01:00\n",
      "open_time,open\n2024-01-01 10:00:00,abc\n",
      "open_time,open\nnot a time,1\n",
      "open_time,open\n2024-01-01 10:00:00,1,2\n",
  };
  for (const char* t : bad) EXPECT_THROW(from_csv(t), CsvError) << t;
  EXPECT_EQ(from_csv("open_time,open\r\n2024-01-01 10:00:00,1\r\n").size(), 1u);
}

TEST(Csv, MillisecondsAreWrittenAndKeepRowsApart) {
  Frame f({T0 + 500, T0 + 900, T0 + MINUTE_MS});
  f.set("open", {1, 2, 3});
  // The fraction appears only where it is not zero. Were it dropped, the first two rows would
  // share one time and reading would keep only the second.
  const std::string text = to_csv(f);
  EXPECT_EQ(text,
            "open_time,open\n"
            "2024-01-01 10:00:00.500+00:00,1.0\n"
            "2024-01-01 10:00:00.900+00:00,2.0\n"
            "2024-01-01 10:01:00+00:00,3.0\n");
  Frame g = from_csv(text);
  EXPECT_EQ(g.index(), f.index());
  expect_col(g["open"], {1, 2, 3}, "open");
}

TEST(Csv, RepeatedTimeIsAnErrorWhenTheIndexMustBeUnique) {
  const char* text = "open_time,open\n2024-01-01 10:00:00,1\n2024-01-01 10:01:00,2\n2024-01-01 10:00:00,3\n";
  // Without this option a repeated time is settled silently in favour of the later row, as the
  // second read below shows.
  CsvReadOptions unique;
  unique.unique_index = true;
  EXPECT_THROW(from_csv(text, unique), CsvError);
  Frame g = from_csv(text);  // otherwise the last of equal times is kept
  EXPECT_EQ(g.index(), (std::vector<int64_t>{T0, T0 + MINUTE_MS}));
  expect_col(g["open"], {3, 2}, "open");
}

TEST(Csv, IntegerColumnOutOfRangeIsWrittenAsANumber) {
  Frame f({T0});
  // Both values lie outside int64, whose limits are about 9.22e18 either way. The writer must test
  // the range before converting and fall back to the number form.
  f.set("n_trades", {1e30});
  f.set("m", {-1e19});
  const std::string text = to_csv(f, {"open_time", {"n_trades", "m"}});
  EXPECT_EQ(text, "open_time,n_trades,m\n2024-01-01 10:00:00+00:00,1e+30,-1e+19\n");
}

TEST(Csv, ColumnNamesRoundTrip) {
  // Quotes, commas and outer spaces each need quoting in the header, or the name would be split or
  // trimmed on reading.
  const std::vector<std::string> names = {"\"q\"", "a,b", " padded ", "x\"y", "plain"};
  Frame f({T0});
  for (const auto& n : names) f.set(n, {1});
  const std::string text = to_csv(f);
  Frame g = from_csv(text);
  EXPECT_EQ(g.columns(), names);
  // Writing the frame that was read gives the same text again, so the quoting itself is stable and
  // not just the names.
  EXPECT_EQ(to_csv(g), text);
  Frame bad({T0});
  // A name with a line break is refused on writing, before a file exists whose header could not be
  // read back.
  bad.set("two\nlines", {1});
  EXPECT_THROW(to_csv(bad), CsvError);
}
