#include "telegram_bot/handler_constants.hpp"

#include "config/config.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(HandlerConstantsTest, FilterLabels) {
  const Json saved = FILTER_NAMES_DISPLAY();
  FILTER_NAMES_DISPLAY() = Json{{"adx_filter", "Custom ADX"}, {"impulse_x", "Impulse!"}};
  EXPECT_EQ(get_filter_label("adx_h1", "en"), "ADX filter");
  EXPECT_EQ(get_filter_label(" adx_filter ", "en"), "ADX filter");  // the label table wins
  EXPECT_EQ(get_filter_label("adaptive_epsilon", "ru"), "Адаптивный ε");
  EXPECT_EQ(get_filter_label("impulse_x", "en"), "Impulse!");
  EXPECT_EQ(get_filter_label("impulse_filter", "en"), "Impulse Filter");
  EXPECT_EQ(get_filter_label("", "en"), "");
  EXPECT_EQ(_CANONICAL_FILTERS().size(), 8u);
  EXPECT_EQ(_ALIAS_TO_CANON().at("epsilon"), "adaptive_epsilon");
  FILTER_NAMES_DISPLAY() = saved;
}

}  // namespace
}  // namespace qb
