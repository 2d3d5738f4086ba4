#include "runtime/helpers.hpp"

#include "platform/base/text.hpp"

// gcc 12 reports a false -Wrestrict inside the string handling that cpp_dec_float inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <boost/multiprecision/cpp_dec_float.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace qb {
namespace {

using Dec = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<40>>;

enum class Mode { floor, ceil, nearest };

Mode resolve_mode(std::string_view mode) {
  std::string m = text::to_lower(text::trim(mode));
  if (m == "floor" || m == "down") return Mode::floor;
  if (m == "ceil" || m == "up") return Mode::ceil;
  return Mode::nearest;
}

// Exact decimal value of the float's shortest text (0.1 is exactly one tenth).
Dec to_dec(double v) { return Dec(text::py_float(v)); }

// Correctly rounded float of a decimal value (through its full text).
double to_double(const Dec& d) {
  const std::string s = d.str(45, std::ios_base::scientific);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

double adjust_price(double price, double tick_size, std::string_view mode) {
  try {
    if (!std::isfinite(price) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
    const Mode m = resolve_mode(mode);
    const Dec p = to_dec(price);
    const Dec t = to_dec(tick_size);
    const Dec q = p / t;
    Dec ticks;
    switch (m) {
      case Mode::floor: ticks = floor(q); break;
      case Mode::ceil: ticks = ceil(q); break;
      case Mode::nearest: ticks = q < 0 ? Dec(-floor(-q + Dec("0.5"))) : Dec(floor(q + Dec("0.5"))); break;
    }
    // ticks * tick is exact at this precision, so it already lies on the tick's own exponent.
    const Dec product = ticks * t;
    const double out = to_double(product);
    if (!std::isfinite(out)) return price;
    return std::fabs(out) < 1e-18 ? 0.0 : out;
  } catch (...) {
    return price;
  }
}

double round_step_size(double quantity, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!(step > 0)) return quantity;
  try {
    if (!std::isfinite(quantity)) return quantity;
    const Dec v = to_dec(quantity);
    const Dec s = to_dec(step);
    const Dec product = Dec(floor(v / s)) * s;
    const double out = to_double(product);
    return std::fabs(out) < 1e-18 ? 0.0 : out;
  } catch (...) {
    return quantity;
  }
}

}  // namespace qb
