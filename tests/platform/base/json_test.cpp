#include "platform/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qb {
namespace {

TEST(JsonParse, DepthBoundRefusesDeepDocumentsAndKeepsStringsOutOfTheCount) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_THROW(parse_json(deep), JsonInputError);
  std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(at_limit));
  EXPECT_FALSE(json_depth_exceeds(R"({"s":"[[[[[[\"[[[["})", 2));
  std::string err;
  EXPECT_FALSE(try_parse_json("{\"a\":", &err).has_value());
  EXPECT_FALSE(err.empty());
}

TEST(JsonParse, InvalidUtf8IsRefusedOrDroppedOnRequest) {
  const std::string bad = "{\"s\":\"a\xff" "b\"}";
  EXPECT_THROW(parse_json(bad), JsonInputError);
  JsonParseOptions o;
  o.drop_invalid_utf8 = true;
  EXPECT_EQ(parse_json(bad, o)["s"], "ab");
  EXPECT_EQ(parse_json("{\"s\":\"\xd0\x96\"}", o)["s"], "\xd0\x96");
}

TEST(JsonParse, NumbersBeyondDoubleRangeAreKeptAsText) {
  struct Case {
    std::string text;
    Json want;
  };
  const std::string digits400 = "1" + std::string(400, '0');
  const Case cases[] = {
      {R"({"p":1e400})", Json{{"p", "1e400"}}},
      {R"({"p":-1.5E+400,"q":2})", Json{{"p", "-1.5E+400"}, {"q", 2}}},
      {"[" + digits400 + "]", Json::array({digits400})},
      {R"([1e-400])", Json::array({0.0})},                     // tiny: reads as zero
      {R"([1e308,"1e400",0.5])", Json::array({1e308, "1e400", 0.5})},  // strings untouched
      {R"({"s":"\"1e400"})", Json{{"s", "\"1e400"}}},      // an escaped quote does not end the string
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text), c.want) << c.text;
  // The text of a big number fails a numeric read instead of becoming infinite.
  EXPECT_FALSE(checked_int<long long>(parse_json(R"({"p":1e400})")["p"]));
  // Malformed numbers stay errors of the parser.
  for (const char* bad : {"[1.e400]", "[01e400]", "[1e400e1]", "[-]"}) EXPECT_THROW(parse_json(bad), JsonInputError) << bad;
}

TEST(CheckedInt, OutOfRangeNonFiniteAndFractions) {
  EXPECT_FALSE(checked_int<std::int64_t>(1e300));
  EXPECT_FALSE(checked_int<std::int64_t>(9223372036854775808.0));
  EXPECT_TRUE(checked_int<std::int64_t>(-9223372036854775808.0));
  EXPECT_FALSE(checked_int<std::int32_t>(1.5e20));
  EXPECT_FALSE(checked_int<int>(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(checked_int<std::uint32_t>(-1.0));
  EXPECT_EQ(checked_int<int>(5.7), 5);
  EXPECT_FALSE(checked_int<int>(5.7, /*whole_only=*/true));
  EXPECT_EQ(checked_int<int>(-5.0, true), -5);
}

TEST(CheckedInt, JsonNumbersAndText) {
  struct Case {
    Json v;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {Json(42), 42},
      {Json(9223372036854775807LL), 9223372036854775807LL},
      {Json(9223372036854775808ULL), std::nullopt},
      {Json(1e30), std::nullopt},
      {Json("1e300"), std::nullopt},
      {Json("123"), 123},
      {Json("9223372036854775807"), 9223372036854775807LL},
      {Json("-5"), -5},
      {Json("abc"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_int<long long>(c.v), c.want) << c.v.dump();
  EXPECT_FALSE(checked_int<std::int32_t>(Json(1LL << 40)));
  EXPECT_FALSE(checked_int<unsigned>(Json(-1)));
}

}  // namespace
}  // namespace qb
