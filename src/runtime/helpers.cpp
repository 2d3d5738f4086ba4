#include "runtime/helpers.hpp"

#include "platform/base/text.hpp"

// gcc 12 reports a false -Wrestrict inside the string handling that cpp_dec_float inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <boost/multiprecision/cpp_dec_float.hpp>

#include <cmath>
#include <cstdint>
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


namespace {

Dec floor_dec(const Dec& v) { return Dec(floor(v)); }

Dec round_half_away(const Dec& q) { return q < 0 ? Dec(-floor(-q + Dec("0.5"))) : Dec(floor(q + Dec("0.5"))); }

double clean(double out) { return std::fabs(out) < 1e-18 ? 0.0 : out; }

bool finite_all(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

double dec_add(double a, double b) {
  if (!finite_all(a, b)) return a + b;
  try {
    return to_double(to_dec(a) + to_dec(b));
  } catch (...) {
    return a + b;
  }
}

double dec_sub(double a, double b) {
  if (!finite_all(a, b)) return a - b;
  try {
    return to_double(to_dec(a) - to_dec(b));
  } catch (...) {
    return a - b;
  }
}

double dec_mul(double a, double b) {
  if (!finite_all(a, b)) return a * b;
  try {
    return to_double(to_dec(a) * to_dec(b));
  } catch (...) {
    return a * b;
  }
}

double dec_div(double a, double b) {
  if (!finite_all(a, b) || b == 0) return a / b;
  try {
    return to_double(to_dec(a) / to_dec(b));
  } catch (...) {
    return a / b;
  }
}

double step_difference(double a, double b, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!finite_all(a, b)) return a - b;
  try {
    const Dec d = to_dec(a) - to_dec(b);
    if (!(step > 0)) return clean(to_double(d));
    const Dec s = to_dec(step);
    return clean(to_double(floor_dec(d / s) * s));
  } catch (...) {
    return step > 0 ? round_step_size(a - b, step) : a - b;
  }
}

double scale_to_step(double quantity, double factor, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!finite_all(quantity, factor)) return quantity * factor;
  try {
    const Dec v = to_dec(quantity) * to_dec(factor);
    if (!(step > 0)) return clean(to_double(v));
    const Dec s = to_dec(step);
    return clean(to_double(floor_dec(v / s) * s));
  } catch (...) {
    return step > 0 ? round_step_size(quantity * factor, step) : quantity * factor;
  }
}

double adjust_price_by_ticks(double price, double ticks, double tick_size, std::string_view mode) {
  if (!finite_all(price, ticks) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  try {
    const Dec t = to_dec(tick_size);
    const Dec q = (to_dec(price) + to_dec(ticks) * t) / t;
    Dec n;
    switch (resolve_mode(mode)) {
      case Mode::floor: n = floor_dec(q); break;
      case Mode::ceil: n = Dec(ceil(q)); break;
      case Mode::nearest: n = round_half_away(q); break;
    }
    const double out = to_double(n * t);
    return std::isfinite(out) ? clean(out) : price;
  } catch (...) {
    return price;
  }
}

int64_t whole_steps(double quantity, double step_size) {
  if (!finite_all(quantity, step_size) || !(step_size > 0)) return 0;
  try {
    const Dec n = floor_dec(to_dec(quantity) / to_dec(step_size));
    if (n > Dec(INT64_MAX) || n < Dec(INT64_MIN)) return 0;
    return n.convert_to<int64_t>();
  } catch (...) {
    return 0;
  }
}

int tick_decimal_places(double tick_size) {
  if (!std::isfinite(tick_size) || !(tick_size > 0)) return 0;
  try {
    Dec t = to_dec(tick_size);
    for (int d = 0; d <= 30; ++d, t *= 10)
      if (floor_dec(t) == t) return d;
  } catch (...) {
  }
  return 0;
}

double at_tick_precision(double price, double tick_size) {
  if (!std::isfinite(price) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  try {
    const int d = tick_decimal_places(tick_size);
    Dec scale = 1;
    for (int i = 0; i < d; ++i) scale *= 10;
    const double out = to_double(round_half_away(to_dec(price) * scale) / scale);
    return std::isfinite(out) ? clean(out) : price;
  } catch (...) {
    return price;
  }
}

}  // namespace qb
