// ".env" parser: any input parses; every entry has a key without '=' or a line break, and a
// line inside the text. Every value read, written back by the writer's quoting, reads the same.
#include "platform/dotenv/dotenv.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = qb::dotenv::parse_dotenv(text);
  const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const auto& e : entries) {
    if (e.key.empty() || e.key.find_first_of("=\n") != std::string::npos) std::abort();
    if (e.line < 1 || e.line > lines) std::abort();
    const auto back = qb::dotenv::parse_dotenv("K=" + qb::dotenv::format_dotenv_value(e.value) + "\n");
    if (!e.value.empty() && (back.size() != 1 || back[0].value != e.value)) std::abort();
  }
  return 0;
}
