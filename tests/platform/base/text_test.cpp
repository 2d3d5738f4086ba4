#include "platform/base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qb::text;

namespace {
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Text, PyFloat) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1234567.0, "1234567.0"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNan, "nan"},
      {-kNan, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {1.5e-07, "1.5e-07"},
      {123456789012345.6, "123456789012345.6"},
      {1e15 + 0.5, "1000000000000000.5"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.3, "0.3"},
      {2.0 / 3, "0.6666666666666666"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
      {-0.00012, "-0.00012"},
      {1.5e-4, "0.00015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-42.0, "-42.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.v), c.want) << c.want;
}

TEST(Text, FmtG) {
  struct Case {
    double v;
    int prec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1e-05, 6, "1e-05"},        {0.0001, 6, "0.0001"}, {100000.0, 6, "100000"}, {1e6, 6, "1e+06"},
      {123456789.0, 6, "1.23457e+08"}, {0.5, 6, "0.5"},  {3.14159, 3, "3.14"},    {-0.0, 6, "-0"},
      {1.5, 0, "2"},              {2.5e-5, 2, "2.5e-05"}, {kNan, 6, "nan"},       {-kNan, 6, "nan"},
      {-kInf, 6, "-inf"},         {1234.5, 10, "1234.5"}, {0.0, 6, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_g(c.v, c.prec), c.want) << c.want;
  EXPECT_EQ(fmt_g(0.000123456789), "0.000123457");
}

TEST(Text, FmtFixed) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1.0, 2, "1.00"},    {2.675, 2, "2.67"},   {0.125, 2, "0.12"},  {0.375, 2, "0.38"},  {-1.5, 0, "-2"},
      {2.5, 0, "2"},       {1234.5678, 1, "1234.6"}, {-0.0, 1, "-0.0"}, {1e-7, 3, "0.000"},  {kNan, 2, "nan"},
      {kInf, 2, "inf"},    {-kInf, 2, "-inf"},   {12.0, -1, "12"},    {65.0, 8, "65.00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_fixed(c.v, c.decimals), c.want) << c.want;
}

TEST(Text, PyRepr) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\tnl\nret\r", "'tab\\tnl\\nret\\r'"},
      {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
      {"привет", "'привет'"},
      {"€", "'€'"},
      {"\xC2\xA0nbsp", "'\\xa0nbsp'"},
      {"\xE2\x80\x8Bzw", "'\\u200bzw'"},
      {"😀", "'😀'"},
      {"\xC2\x85", "'\\x85'"},
      {"\xFF ok", "'\\xff ok'"},  // a byte that is not UTF-8
      {"BTCUSDT", "'BTCUSDT'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.in), c.want) << c.want;
  EXPECT_STREQ(py_bool(true), "True");
  EXPECT_STREQ(py_bool(false), "False");
}

TEST(Text, RoundHalfEvenLikeScriptingRound) {
  struct Case {
    double v;
    int n;
    double want;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},  // the binary value is below the tie
      {0.5, 0, 0.0},      {1.5, 0, 2.0},       {2.5, 0, 2.0},      {-2.5, 0, -2.0},     {3.5, 0, 4.0},
      {0.125, 2, 0.12},   {0.375, 2, 0.38},    {1.005, 2, 1.0},    {0.285, 2, 0.28},    {1.15, 1, 1.1},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {1250.0000001, -2, 1300.0}, {123.456, -1, 120.0},
      {0.0001, 2, 0.0},   {5e-324, 300, 0.0},  {1e300, 2, 1e300},  {2.5e-8, 8, 2e-08},  {99.5, 0, 100.0},
      {0.3, 20, 0.3},     {123.456, 1, 123.5}, {-123.456, 2, -123.46}, {9.995, 2, 9.99}, {1e16, -16, 1e16},
      {5e15, -16, 0.0}, {1.5e16, -16, 2e16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.v, c.n), c.want) << py_float(c.v) << " n=" << c.n;
  }
  // Signs of zero follow the input, as the scripting round() does.
  EXPECT_TRUE(std::signbit(round_half_even(-0.5, 0)));
  EXPECT_TRUE(std::signbit(round_half_even(-40.0, -2)));
  EXPECT_FALSE(std::signbit(round_half_even(0.4, 0)));
  EXPECT_TRUE(std::isnan(round_half_even(kNan, 2)));
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
}

// Against the C library's exact decimal formatting (ties to even on the exact binary value) over
// prices, exact ties and values of many magnitudes, at the decimals prices and quantities use.
TEST(Text, RoundHalfEvenAgreesWithExactDecimalFormatting) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> mag(-12, 16), nd(0, 22);
  std::vector<double> values = {0.125, 0.375, 2.5, -2.5, 1e-7, 4503599627370495.5, 9007199254740991.0, 40000.05};
  for (int i = 0; i < 20000; ++i) values.push_back(mant(rng) * std::pow(10.0, mag(rng)));
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(static_cast<int>(rng() % 200001) - 100000) / 8.0);
  char buf[512];
  for (double v : values)
    for (int n : {0, 1, 2, 3, 4, 6, 8, nd(rng)}) {
      std::snprintf(buf, sizeof buf, "%.*f", n, v);
      const double want = std::strtod(buf, nullptr);
      const double got = round_half_even(v, n);
      ASSERT_EQ(got, want) << py_float(v) << " n=" << n;
      ASSERT_EQ(std::signbit(got), std::signbit(v)) << py_float(v) << " n=" << n;
    }
}

TEST(Text, RoundHalfAwayOnShortestDecimal) {
  struct Case {
    double v;
    int n;
    double want;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.68},  // halves of the written decimal go away from zero
      {0.5, 0, 1.0},     {-0.5, 0, -1.0},   {2.5, 0, 3.0},     {-2.5, 0, -3.0},   {0.125, 2, 0.13},
      {1.005, 2, 1.01},  {1.15, 1, 1.2},    {0.285, 2, 0.29},  {-1.0025, 3, -1.003}, {0.4, 0, 0.0},
      {1250.0, -2, 1300.0}, {1249.0, -2, 1200.0}, {9.995, 2, 10.0}, {0.0049, 2, 0.0}, {0.005, 2, 0.01},
      {123.456, 5, 123.456}, {0.1 + 0.2, 2, 0.3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_away(c.v, c.n), c.want) << py_float(c.v) << " n=" << c.n;
  }
  EXPECT_TRUE(std::signbit(round_half_away(-0.4, 0)));
  EXPECT_TRUE(std::isnan(round_half_away(kNan, 0)));
}

TEST(Text, Utf8) {
  struct Case {
    std::string s;
    std::size_t length;
  };
  const std::vector<Case> lengths = {
      {"", 0}, {"abc", 3}, {"привет", 6}, {"a€b", 3}, {"😀x", 2}, {"\xFF\xFE", 2}, {"\xD0", 1}, {"\xE2\x82", 2},
  };
  for (const auto& c : lengths) EXPECT_EQ(utf8_length(c.s), c.length) << c.s;

  struct Slice {
    std::string s;
    std::size_t start, count;
    std::string want;
  };
  const std::vector<Slice> slices = {
      {"привет", 0, 3, "при"},
      {"привет", 2, std::string::npos, "ивет"},
      {"привет", 4, 10, "ет"},
      {"привет", 10, 2, ""},
      {"a😀b€", 1, 2, "😀b"},
      {"abc", 1, 0, ""},
  };
  for (const auto& c : slices) EXPECT_EQ(utf8_slice(c.s, c.start, c.count), c.want) << c.s;

  EXPECT_EQ(utf8_truncate("привет мир", 6), "привет");
  EXPECT_EQ(utf8_truncate("ab", 5), "ab");
  EXPECT_EQ(utf8_truncate("€€€", 2), "€€");
  EXPECT_EQ(utf8_truncate("€€€", 0), "");
}

TEST(Text, HtmlEscape) {
  EXPECT_EQ(html_escape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#x27;s&lt;/a&gt;");
  EXPECT_EQ(html_escape("<b>\"q\" 'a' &</b>", false), "&lt;b&gt;\"q\" 'a' &amp;&lt;/b&gt;");
  EXPECT_EQ(html_escape("plain текст"), "plain текст");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
}

TEST(Text, Thousands) {
  struct Case {
    double v;
    int decimals;
    const char* sep;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1234567.891, 2, ",", "1,234,567.89"}, {-1234.5, 0, ",", "-1,234"}, {999.5, 0, ",", "1,000"},
      {0.0, 2, ",", "0.00"},                 {-0.0, 0, ",", "-0"},       {1e21, 0, ",", "1,000,000,000,000,000,000,000"},
      {12.0, 3, ",", "12.000"},              {1234567.0, 0, " ", "1 234 567"}, {123.0, 1, ",", "123.0"},
      {-999999.99, 2, "'", "-999'999.99"},   {kNan, 2, ",", "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(thousands(c.v, c.decimals, c.sep), c.want) << c.want;

  struct IntCase {
    int64_t v;
    const char* want;
  };
  const std::vector<IntCase> ints = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1000, "-1,000"}, {1234567, "1,234,567"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : ints) EXPECT_EQ(thousands(c.v), c.want) << c.want;
  EXPECT_EQ(thousands(int64_t{1234567}, "."), "1.234.567");
}

TEST(Text, TrimAndCase) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"  a b  ", "a b"}, {"\t\n x\r\n", "x"}, {"", ""}, {"   ", ""}, {"ok", "ok"}})
    EXPECT_EQ(trim(c.in), c.want);
  EXPECT_EQ(to_lower("BtcUSDT Привет"), "btcusdt Привет");
  EXPECT_EQ(to_upper("btcusdt привет"), "BTCUSDT привет");

  struct Prefix {
    const char* s;
    const char* prefix;
    bool want;
  };
  const std::vector<Prefix> prefixes = {
      {"BTCUSDT", "btc", true}, {"btcusdt", "BTCUSDT", true}, {"BTC", "btcusdt", false},
      {"ETHUSDT", "btc", false}, {"", "", true}, {"abc", "", true},
  };
  for (const auto& c : prefixes) EXPECT_EQ(starts_with_ci(c.s, c.prefix), c.want) << c.s << " " << c.prefix;
}
