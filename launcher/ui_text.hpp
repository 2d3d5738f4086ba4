#pragma once
// The launcher's text picker and the repair of Russian texts that went through a wrong code page.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qb::launcher {

// The candidates the repair compares: the text itself, then the text re-decoded through the pairs
// (Latin-1 -> Windows-1251), (Latin-1 -> UTF-8), (Windows-1251 -> UTF-8), (Windows-1252 -> UTF-8);
// a pair that fails to encode or decode gives no candidate.
std::vector<std::string> repair_ru_candidates(std::string_view text);
// Smaller is better: characters U+00C0..U+00FF, replacement characters, garbling markers, minus
// the Cyrillic letters.
std::array<int, 4> repair_ru_quality(std::string_view text);
// The best candidate; the earliest among equals, so good text comes back unchanged.
std::string repair_ru_text(std::string_view text);

// The Russian text (repaired) for "ru", the English text otherwise.
std::string pick_text(std::string_view language, std::string_view ru, std::string_view en);

}  // namespace qb::launcher
