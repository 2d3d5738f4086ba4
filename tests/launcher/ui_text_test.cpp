#include "launcher/ui_text.hpp"

#include <gtest/gtest.h>

using namespace qb::launcher;

TEST(RepairRuText, RepairsWhatItCanAndKeepsGoodText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Р¤Р°Р№Р»", "Файл"},            // UTF-8 read as Windows-1251
      {"Ð¤Ð°Ð¹Ð»", "Файл"},            // UTF-8 read as Latin-1
      {"Файл не найден", "Файл не найден"},  // correct Russian
      {"Config saved", "Config saved"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_ru_text(c.in), c.out) << c.in;
}

TEST(RepairRuText, CandidatesAndQuality) {
  auto c = repair_ru_candidates("Р¤Р°Р№Р»");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "Р¤Р°Р№Р»");
  EXPECT_LT(repair_ru_quality("Файл"), repair_ru_quality("Р¤Р°Р№Р»"));
  EXPECT_EQ(repair_ru_quality("Файл"), (std::array<int, 4>{0, 0, 0, -4}));
}

TEST(PickText, EnglishIsTakenAsIsEvenWhenRussianIsGarbled) {
  EXPECT_EQ(pick_text("en", "Р¤Р°Р№Р»", "File"), "File");
  EXPECT_EQ(pick_text("ru", "Р¤Р°Р№Р»", "File"), "Файл");
}
