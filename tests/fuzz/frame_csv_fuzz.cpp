// Frame CSV reader and the candle cache read: any input reads or fails with an error; what reads
// writes back to a text that reads the same; a cache frame holds only finite values at distinct,
// ascending times.
#include "market/data_handler.hpp"
#include "platform/frame/frame.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

using namespace qb;
using frame::Frame;

namespace {

[[noreturn]] void fail(const char* what, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "%s\n--- in:\n%.*s\n--- out:\n%s\n", what, static_cast<int>(in.size()), in.data(), out.c_str());
  std::abort();
}

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

bool same_frame(const Frame& a, const Frame& b) {
  if (a.index() != b.index() || a.columns() != b.columns()) return false;
  for (std::size_t k = 0; k < a.num_columns(); ++k)
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a.at(k)[i], b.at(k)[i])) return false;
  return true;
}

void frame_round_trip(std::string_view text, bool sort) {
  frame::CsvReadOptions opt;
  opt.sort = sort;
  Frame f;
  try {
    f = frame::from_csv(text, opt);
  } catch (const frame::CsvError&) {
    return;
  }
  if (sort && !f.index_is_sorted_unique()) fail("sorted read is not sorted", text, {});
  std::string out;
  try {
    out = frame::to_csv(f);
  } catch (const frame::CsvError&) {
    return;  // a column name that no CSV line can hold
  }
  Frame g;
  try {
    g = frame::from_csv(out, opt);
  } catch (const frame::CsvError& e) {
    fail(e.what(), text, out);
  }
  if (!same_frame(f, g)) fail("written frame reads differently", text, out);
}

void cache_round_trip(std::string_view text) {
  Frame f;
  try {
    f = DataHandler::read_cache_text(text);
  } catch (const std::exception&) {
    return;
  }
  if (!f.index_is_sorted_unique()) fail("cache frame is not sorted", text, {});
  if (f.columns() != CANDLE_COLUMNS) fail("cache frame has other columns", text, {});
  for (std::size_t k = 0; k < f.num_columns(); ++k)
    for (double v : f.at(k))
      if (!std::isfinite(v)) fail("cache frame holds a value that is not finite", text, {});
  const std::string out = frame::to_csv(f, {"open_time", {"n_trades"}});
  Frame g;
  try {
    g = DataHandler::read_cache_text(out);
  } catch (const std::exception& e) {
    fail(e.what(), text, out);
  }
  if (!same_frame(f, g)) fail("written cache reads differently", text, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  frame_round_trip(text, true);
  frame_round_trip(text, false);
  cache_round_trip(text);
  return 0;
}
