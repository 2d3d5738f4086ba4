#include "telegram_bot/symbol_cards.hpp"

#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

const char* const kYaml =
    "ui:\n"
    "  language: ru\n"
    "strategies_config:\n"
    "  pivot_breakout:\n"
    "    active_tf: M15\n";

class SymbolCardsTest : public DialogTest {
 protected:
  SymbolCardsTest() : DialogTest(kYaml) {
    // Cards: A under the lower-case symbol key, B under the upper-case timeframe, C under the
    // strategy's node, D with an empty card.
    refill_optimal_params_map(Json{{"aaausdt", {{"15m", {{"pb", {{"x", 1}}}}}}},
                                   {"BBBUSDT", {{"15M", {{"pb", {{"x", 1}}}}}}},
                                   {"CCCUSDT", {{"pivot_breakout", {{"15m", {{"ml", {{"y", 2}}}}}}}}},
                                   {"DDDUSDT", {{"15m", Json::object()}}}});
  }
};

TEST_F(SymbolCardsTest, TimeframeNormalisationAndEntryTimeframe) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"m1", "1m"}, {"5min", "5m"}, {"1H", "1h"}, {15, "15m"}, {"h4", "4h"}, {"  D1 ", "1d"}, {"015 minutes", "15m"},
      {"", "1m"},   {"1w", "1w"},   {"2 days", "2d"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_tf_value(in), out) << in.dump();
  EXPECT_EQ(_get_entry_tf_from_config(), "15m");
  struct Case {
    Json branch;
    std::string tf;
  };
  const std::vector<Case> entry = {{{{"entry_logic", {{"timeframe", "M5"}}}}, "5m"},
                                   {{{"15m", Json::object()}, {"5m", Json::object()}}, "5m"},
                                   {Json::object(), "1m"}};
  for (const auto& c : entry) {
    CONFIG()["strategies_config"]["pivot_breakout"] = c.branch;
    EXPECT_EQ(_get_entry_tf_from_config(), c.tf) << c.branch.dump();
  }
}

TEST_F(SymbolCardsTest, CardLookupAndPreviews) {
  EXPECT_TRUE(_has_symbol_passport("AAAUSDT", "15m"));
  EXPECT_TRUE(_has_symbol_passport(" bbbusdt", "m15"));
  EXPECT_TRUE(_has_symbol_passport("CCCUSDT", "15m"));
  EXPECT_FALSE(_has_symbol_passport("DDDUSDT", "15m"));
  EXPECT_FALSE(_has_symbol_passport("AAAUSDT", "5m"));
  const auto [with, without] = _split_symbols_by_passport({"dddusdt", "AAAUSDT", "aaausdt", ""}, "15m");
  EXPECT_EQ(with, std::vector<std::string>{"AAAUSDT"});
  EXPECT_EQ(without, std::vector<std::string>{"DDDUSDT"});
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("S" + std::to_string(i) + "USDT");
  EXPECT_EQ(_preview_symbols(ten, 8), "S0USDT, S1USDT, S2USDT, S3USDT, S4USDT, S5USDT, S6USDT, S7USDT, … +2");
  EXPECT_EQ(_preview_symbols({}, 8), "—");
  EXPECT_EQ(_preview_symbols({"AAAUSDT", "DDDUSDT"}, 8, std::string("15m")), "🟢 AAAUSDT, ⚪ DDDUSDT");
  EXPECT_EQ(_card_status_lines({"AAAUSDT", "DDDUSDT"}, "15m"), "С картами (1): AAAUSDT\nБез карты (1): DDDUSDT");
  EXPECT_EQ(_symbol_card_label("AAAUSDT", true, "15m"), "✅🟢 AAAUSDT");
}

}  // namespace
}  // namespace qb
