/*
 * Rounds prices and quantities to tick and step grids and does arithmetic on doubles, taking each
 * double as its shortest decimal text. Apart from dec_div and at_tick_precision, the public
 * functions first try integers of the form m x 10^e; when a step there returns false, they call
 * their namesake in decimal_path, which works in a 40-digit decimal type. Grid work goes from
 * parsing to a quotient by the step, a snap to a whole number, a product with the step and back to
 * a double. Each thread keeps its own cache of inverses and a flag that forces the decimal path.
 */
#include "runtime/helpers.hpp"

#include "platform/base/text.hpp"

// gcc 12 reports a false -Wrestrict inside the string handling that cpp_dec_float inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <boost/multiprecision/cpp_dec_float.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qb {
namespace {

using Dec = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<40>>;

enum class Mode { floor, ceil, nearest };

bool mode_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed and compared without case, as text::trim and text::to_lower would.
bool mode_is(std::string_view m, std::string_view word) {
  if (m.size() != word.size()) return false;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Only m is folded, so word has to be given in lower case.
    const char c = m[i] >= 'A' && m[i] <= 'Z' ? static_cast<char>(m[i] - 'A' + 'a') : m[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Trims by narrowing the view, so no string is built; "nearest", "round", an empty text and an
// unknown word all reach the last return.
Mode resolve_mode(std::string_view mode) {
  while (!mode.empty() && mode_space(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && mode_space(mode.back())) mode.remove_suffix(1);
  if (mode_is(mode, "floor") || mode_is(mode, "down")) return Mode::floor;
  if (mode_is(mode, "ceil") || mode_is(mode, "up")) return Mode::ceil;
  return Mode::nearest;
}

// Exact decimal value of the float's shortest text (0.1 is exactly one tenth).
Dec to_dec(double v) { return Dec(text::py_float(v)); }

// Correctly rounded float of a decimal value (through its full text).
double to_double(const Dec& d) {
  // 45 digits are more than the 40 the type promises, so the text loses none of those and strtod
  // does the rounding to a double.
  const std::string s = d.str(45, std::ios_base::scientific);
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

namespace {

Dec floor_dec(const Dec& v) { return Dec(floor(v)); }

// Negative values are mirrored first, so -2.5 becomes -floor(2.5 + 0.5) = -3 and not -2.
Dec round_half_away(const Dec& q) { return q < 0 ? Dec(-floor(-q + Dec("0.5"))) : Dec(floor(q + Dec("0.5"))); }

// Also turns -0.0 into 0.0, since its absolute value is below the limit.
double clean(double out) { return std::fabs(out) < 1e-18 ? 0.0 : out; }

bool finite_all(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

namespace {

// floor, ceil or nearest (halves away from zero) of v / s for s > 0. The decimal type divides through
// its own reciprocal, so 9 / 3 can come out a hair below 3: the whole number is checked against v
// with products, which are exact.
Dec whole_quotient(const Dec& v, const Dec& s, Mode m) {
  // q is only an estimate; each mode below takes a whole number from it and moves that by one if
  // the products with s disagree.
  const Dec q = v / s;
  switch (m) {
    case Mode::floor: {
      Dec n = floor(q);
      // If 9 / 3 came out as 2.99...9, n would be 2; (2 + 1) * 3 <= 9 holds, so n becomes 3.
      if ((n + 1) * s <= v) n += 1;
      else if (n * s > v) n -= 1;
      return n;
    }
    case Mode::ceil: {
      Dec n = ceil(q);
      // The mirror case: a quotient a hair above 3 gives n = 4, and (4 - 1) * 3 >= 9 brings it
      // back to 3.
      if ((n - 1) * s >= v) n -= 1;
      else if (n * s < v) n += 1;
      return n;
    }
    case Mode::nearest:
      break;
  }
  // |v| / s rounded half up: the n with (2n - 1) s <= 2 |v| < (2n + 1) s.
  const bool neg = q < 0;
  // Works on the magnitude and puts the sign back at the end, which is what sends halves away from
  // zero on both sides.
  const Dec a = neg ? Dec(-v) : v;
  Dec n = floor((neg ? Dec(-q) : q) + Dec("0.5"));
  // Doubling both sides avoids a fraction in the test. For v = 5 and s = 2, q + 0.5 is 3; 14 <= 10
  // and 10 > 10 are both false, so n stays 3.
  if ((2 * n + 1) * s <= 2 * a) n += 1;
  else if ((2 * n - 1) * s > 2 * a) n -= 1;
  return neg ? Dec(-n) : n;
}

}  // namespace

namespace decimal_path {

double adjust_price(double price, double tick_size, std::string_view mode) {
  try {
    // Written as !(tick_size > 0) rather than tick_size <= 0, the test would reject NaN by itself
    // too. Non-finite values must not get as far as to_dec.
    if (!std::isfinite(price) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
    const Mode m = resolve_mode(mode);
    const Dec p = to_dec(price);
    const Dec t = to_dec(tick_size);
    const Dec ticks = whole_quotient(p, t, m);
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
  // An infinite or NaN step is turned into 0, which then means "no step" and returns the quantity.
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!(step > 0)) return quantity;
  try {
    if (!std::isfinite(quantity)) return quantity;
    const Dec v = to_dec(quantity);
    const Dec s = to_dec(step);
    const Dec product = whole_quotient(v, s, Mode::floor) * s;
    const double out = to_double(product);
    return std::fabs(out) < 1e-18 ? 0.0 : out;
  } catch (...) {
    return quantity;
  }
}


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
    // A quotient such as 1 / 3 has no finite decimal form, so it is rounded to the decimal type's
    // precision first and to a double afterwards.
    return to_double(to_dec(a) / to_dec(b));
  } catch (...) {
    return a / b;
  }
}

double step_difference(double a, double b, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!finite_all(a, b)) return a - b;
  try {
    // The difference is taken in decimals before flooring. In floats 1.0 - 0.9 is slightly below
    // 0.1 and would floor to 0 steps of 0.1; here it is exactly one step.
    const Dec d = to_dec(a) - to_dec(b);
    if (!(step > 0)) return clean(to_double(d));
    const Dec s = to_dec(step);
    // The floor goes toward minus infinity, so a difference of -0.15 at step 0.1 gives -0.2.
    return clean(to_double(whole_quotient(d, s, Mode::floor) * s));
  } catch (...) {
    return step > 0 ? decimal_path::round_step_size(a - b, step) : a - b;
  }
}

double scale_to_step(double quantity, double factor, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!finite_all(quantity, factor)) return quantity * factor;
  try {
    // The product stays in decimals until it is floored, so a double rounded just below a step
    // boundary cannot cost a whole step.
    const Dec v = to_dec(quantity) * to_dec(factor);
    if (!(step > 0)) return clean(to_double(v));
    const Dec s = to_dec(step);
    return clean(to_double(whole_quotient(v, s, Mode::floor) * s));
  } catch (...) {
    return step > 0 ? decimal_path::round_step_size(quantity * factor, step) : quantity * factor;
  }
}

double adjust_price_by_ticks(double price, double ticks, double tick_size, std::string_view mode) {
  if (!finite_all(price, ticks) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  try {
    const Dec t = to_dec(tick_size);
    // The shift comes first and the snap second, so a price off the grid ends on it: 1.004 plus 2
    // ticks of 0.01 is 1.024, which is 102 ticks in nearest mode, or 1.02.
    const Dec n = whole_quotient(to_dec(price) + to_dec(ticks) * t, t, resolve_mode(mode));
    const double out = to_double(n * t);
    return std::isfinite(out) ? clean(out) : price;
  } catch (...) {
    return price;
  }
}

int64_t whole_steps(double quantity, double step_size) {
  if (!finite_all(quantity, step_size) || !(step_size > 0)) return 0;
  try {
    const Dec n = whole_quotient(to_dec(quantity), to_dec(step_size), Mode::floor);
    // The range is checked before the conversion; a count that int64_t cannot hold gives 0, the
    // same as a failure.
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
    // Multiplies by ten until the value is whole: 0.25, 2.5, 25 gives 2. A tick that needs more
    // than 30 decimals gives 0.
    for (int d = 0; d <= 30; ++d, t *= 10)
      if (floor_dec(t) == t) return d;
  } catch (...) {
  }
  return 0;
}

}  // namespace decimal_path

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr u128 pow10_u(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Powers of ten from 10^0 to 10^38, the largest that fits in 128 bits, filled at compile time.
// Code that indexes the table has to bound the exponent first.
struct Pow10 {
  u128 v[39];
  constexpr Pow10() : v() {
    for (int i = 0; i <= 38; ++i) v[i] = pow10_u(i);
  }
};
constexpr Pow10 kPow10;

}  // namespace

namespace exact_decimal {
namespace {

// Mantissas stay below 10^36: every intermediate then has at most 37 digits, which the 40-digit
// decimal type (eight 8-digit limbs) holds exactly, so its results equal the exact ones.
constexpr int kMaxDigits = 36;

// Negates in unsigned arithmetic, because the lowest signed value has no positive counterpart.
u128 mag(i128 m) { return m < 0 ? u128(0) - u128(m) : u128(m); }

// Zero counts as one digit. The bound on n keeps the index inside the table, so the highest result
// is 39.
int digits_of(u128 v) {
  int n = 1;
  while (n <= 38 && v >= kPow10.v[n]) ++n;
  return n;
}

bool fits(u128 v) { return v < kPow10.v[kMaxDigits]; }

// a scaled to exponent e (e <= a.e) exactly, when it fits.
bool align(const Decimal& a, int e, i128& out) {
  const int shift = a.e - e;
  if (shift == 0) {
    out = a.m;
    return true;
  }
  // Keeps the table index below in range.
  if (shift > kMaxDigits) return false;
  const u128 m = mag(a.m);
  // The digit count is checked before multiplying, so the product cannot overflow: 12 scaled down
  // by three exponents has 2 + 3 = 5 digits and becomes 12000.
  if (digits_of(m) + shift > kMaxDigits) return false;
  const i128 v = static_cast<i128>(m * kPow10.v[shift]);
  out = a.m < 0 ? -v : v;
  return true;
}

thread_local bool decimal_path_only = false;

}  // namespace

// The earlier flag is saved and put back by the destructor, so the end of a nested guard leaves
// the outer one in force. Guards must end in reverse order on the thread that made them.
DecimalPathOnly::DecimalPathOnly() : outer_(decimal_path_only) { decimal_path_only = true; }
DecimalPathOnly::~DecimalPathOnly() { decimal_path_only = outer_; }

bool from_double(double v, Decimal& out) {
  if (decimal_path_only || !std::isfinite(v)) return false;
  // Both 0.0 and -0.0 become 0 x 10^0, so the sign of zero is lost here.
  if (v == 0) {
    out = {};
    return true;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const bool neg = *p == '-';
  if (neg) ++p;
  // The shortest form of a double has at most 17 digits, which int64_t holds.
  int64_t m = 0;
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    m = m * 10 + (*p - '0');
    ++n;
  }
  if (p == r.ptr) return false;
  ++p;
  const bool eneg = *p == '-';
  // The scientific form writes a sign before the exponent even when it is positive, so one
  // character is skipped either way.
  ++p;
  int x = 0;
  for (; p < r.ptr; ++p) x = x * 10 + (*p - '0');
  out.m = neg ? -static_cast<i128>(m) : static_cast<i128>(m);
  // The point was dropped while reading, so the n - 1 digits after it come off the exponent:
  // 1.25e-3 gives m = 125, n = 3 and e = -3 - 2 = -5.
  out.e = (eneg ? -x : x) - (n - 1);
  return true;
}

bool to_double(const Decimal& d, double& out) {
  if (d.m == 0) {
    out = 0.0;
    return true;
  }
  // The text is built from the right end, exponent first: m = -125 and e = -5 become "-125e-5".
  // from_chars then does the single rounding.
  char buf[64];
  char* end = buf + sizeof buf;
  char* p = end;
  // exponent
  {
    int x = d.e;
    const bool eneg = x < 0;
    unsigned ux = eneg ? static_cast<unsigned>(-x) : static_cast<unsigned>(x);
    do {
      *--p = static_cast<char>('0' + ux % 10);
      ux /= 10;
    } while (ux);
    if (eneg) *--p = '-';
    *--p = 'e';
  }
  u128 m = mag(d.m);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m);
  if (d.m < 0) *--p = '-';
  double v = 0;
  const auto r = std::from_chars(p, end, v);
  // A value outside the double range is reported through r.ec; out is left untouched then.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool add(const Decimal& a, const Decimal& b, Decimal& out) {
  // Zero is handled before aligning, since a zero with a distant exponent would otherwise make
  // align refuse a sum that is simply the other operand.
  if (a.m == 0) {
    out = b;
    return true;
  }
  if (b.m == 0) {
    out = a;
    return true;
  }
  // The smaller exponent loses no digits: 1.5 + 0.25 is 150 + 25 at exponent -2, or 175 x 10^-2.
  const int e = a.e < b.e ? a.e : b.e;
  i128 x, y;
  if (!align(a, e, x) || !align(b, e, y)) return false;
  const i128 s = x + y;
  // Two aligned values can carry into one more digit, so the sum is checked again.
  if (!fits(mag(s))) return false;
  out = {s, e};
  return true;
}

bool sub(const Decimal& a, const Decimal& b, Decimal& out) { return add(a, Decimal{-b.m, b.e}, out); }

bool mul(const Decimal& a, const Decimal& b, Decimal& out) {
  if (a.m == 0 || b.m == 0) {
    out = {};
    return true;
  }
  const u128 x = mag(a.m), y = mag(b.m);
  // A product has at most as many digits as its factors together (99 x 99 = 9801), so this sum
  // rules out overflow before multiplying. It also refuses some products that would have just
  // fitted.
  if (digits_of(x) + digits_of(y) > kMaxDigits) return false;
  const i128 v = static_cast<i128>(x * y);
  out = {(a.m < 0) != (b.m < 0) ? -v : v, a.e + b.e};
  return true;
}

int compare(const Decimal& a, const Decimal& b) {
  Decimal d;
  if (sub(a, b, d)) return d.m < 0 ? -1 : (d.m > 0 ? 1 : 0);
  // Too far apart to align: the signs and magnitudes decide.
  const int sa = a.m < 0 ? -1 : (a.m > 0), sb = b.m < 0 ? -1 : (b.m > 0);
  if (sa != sb) return sa < sb ? -1 : 1;
  // The digit count plus the exponent gives the place of the leading digit: 5 x 10^40 gives 41 and
  // 3 gives 1.
  const int ma = digits_of(mag(a.m)) + a.e, mb = digits_of(mag(b.m)) + b.e;
  if (ma == mb) {  // same leading exponent yet not alignable cannot happen with |m| < 10^36
    return 0;
  }
  // Among negative numbers the larger magnitude is the smaller value: for -5 x 10^40 against -3,
  // 41 < 1 and sa > 0 are both false, so the result is -1.
  return (ma < mb) == (sa > 0) ? -1 : 1;
}

namespace {

// One remembered divisor. v = 0 marks an unused slot and cannot match, because exact_inverse turns
// away values that are not above zero before it searches.
struct InverseEntry {
  double v = 0;
  bool exact = false;
  Decimal inv;
};

// 1 / (T x 10^b) with T = 2^x 5^y is (10^n / T) x 10^(-n-b), n = max(x, y).
bool terminating_inverse(const Decimal& d, Decimal& inv) {
  if (d.m <= 0) return false;
  u128 t = static_cast<u128>(d.m);
  int x = 0, y = 0;
  while (t % 2 == 0) t /= 2, ++x;
  while (t % 5 == 0) t /= 5, ++y;
  // Another prime factor is left, so the inverse never ends: 3 and 0.03 both stop here.
  if (t != 1) return false;
  const int n = x > y ? x : y;
  // i grows to 10^n / T and is held below 10^18, so exact_inverse can cast it to int64_t for its
  // text.
  u128 i = 1;
  for (int k = 0; k < n - x; ++k)
    if ((i *= 2) >= kPow10.v[18]) return false;
  for (int k = 0; k < n - y; ++k)
    if ((i *= 5) >= kPow10.v[18]) return false;
  // For 0.25, d is 25 x 10^-2, so x = 0, y = 2 and n = 2; i becomes 2 x 2 = 4 and the exponent -2
  // + 2 = 0, which gives 4.
  inv = {static_cast<i128>(i), -n - d.e};
  return true;
}

}  // namespace

bool exact_inverse(double v, Decimal& out) {
  // Kept per thread, so no lock is needed.
  thread_local InverseEntry cache[4];
  thread_local unsigned next = 0;
  if (!(v > 0) || !std::isfinite(v)) return false;
  for (const auto& c : cache)
    if (c.v == v) {
      out = c.inv;
      return c.exact;
    }
  InverseEntry e;
  e.v = v;
  Decimal d;
  if (from_double(v, d) && terminating_inverse(d, e.inv)) {
    // The decimal type divides by multiplying with its own reciprocal: exact only if that is 1/v.
    try {
      const Dec r = Dec(1) / to_dec(v);
      const std::string s = std::to_string(static_cast<int64_t>(e.inv.m)) + "e" + std::to_string(e.inv.e);
      e.exact = r == Dec(s);
    } catch (...) {
      e.exact = false;
    }
  }
  // Refusals are stored as well, so a step such as 3 is not tested again while its entry lasts.
  // The slots are overwritten in turn, oldest first.
  cache[next++ % 4] = e;
  // out is written even when the result is false, so callers must look at the return value before
  // using it.
  out = e.inv;
  return e.exact;
}

}  // namespace exact_decimal

namespace {

namespace xd = exact_decimal;

// floor / ceil / nearest (halves away from zero) of q as a whole number, when it fits.
bool snap_whole(const xd::Decimal& q, Mode mode, i128& n) {
  if (q.e >= 0) {
    const u128 m = q.m < 0 ? u128(0) - u128(q.m) : u128(q.m);
    if (m == 0) return (n = 0, true);
    int digits = 1;
    while (digits <= 38 && m >= kPow10.v[digits]) ++digits;
    // Besides the size limit, this keeps q.e inside the table; 25 x 10^2 passes with 2 + 2 digits
    // and gives 2500.
    if (digits + q.e > 36) return false;
    n = q.m * static_cast<i128>(kPow10.v[q.e]);
    return true;
  }
  if (q.e < -36) return false;
  const i128 d = static_cast<i128>(kPow10.v[-q.e]);
  // Integer division cuts toward zero and the remainder takes the sign of q.m. For -2.5, f = -2
  // and r = -5: floor moves to -3, ceil stays at -2, and nearest has h = 5 and moves to -3.
  i128 f = q.m / d;
  const i128 r = q.m % d;
  switch (mode) {
    case Mode::floor:
      if (r < 0) --f;
      break;
    case Mode::ceil:
      if (r > 0) ++f;
      break;
    case Mode::nearest: {
      const i128 h = d / 2;  // d is a power of ten >= 10: halves are exact
      if (r >= h) ++f;
      else if (-r >= h) --f;
      break;
    }
  }
  n = f;
  return true;
}

// q x inv snapped, times the grid's own value: the grid value, exactly.
bool snap_to_grid(const xd::Decimal& q, const xd::Decimal& grid, Mode mode, xd::Decimal& out) {
  i128 n = 0;
  if (!snap_whole(q, mode, n)) return false;
  // n counts steps, so 102 on a grid of 0.01 gives 102 x 10^-2 with no rounding.
  return xd::mul(xd::Decimal{n, 0}, grid, out);
}

// v snapped to the grid of step (v / step in the decimal type being exact), when exact.
bool fast_snap(const xd::Decimal& v, double step, Mode mode, xd::Decimal& out) {
  xd::Decimal inv, s, q;
  // Multiplying by the inverse replaces the division. For 1.23 at step 0.05, inv is 20 and q is
  // 24.6; floor gives 24, and 24 x 0.05 is 1.2.
  if (!xd::exact_inverse(step, inv) || !xd::from_double(step, s) || !xd::mul(v, inv, q)) return false;
  return snap_to_grid(q, s, mode, out);
}

}  // namespace

double adjust_price(double price, double tick_size, std::string_view mode) {
  if (!std::isfinite(price) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  xd::Decimal p, r;
  double out;
  // The chain stops at the first false, and out is read only when the whole chain holds. A tick of
  // 0.03 has no finite inverse and so goes on to the decimal path.
  if (xd::from_double(price, p) && fast_snap(p, tick_size, resolve_mode(mode), r) && xd::to_double(r, out))
    return clean(out);
  return decimal_path::adjust_price(price, tick_size, mode);
}

double round_step_size(double quantity, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  if (!(step > 0) || !std::isfinite(quantity)) return quantity;
  xd::Decimal v, r;
  double out;
  if (xd::from_double(quantity, v) && fast_snap(v, step, Mode::floor, r) && xd::to_double(r, out)) return clean(out);
  return decimal_path::round_step_size(quantity, step_size);
}

namespace {

// a op b exactly, for a nonzero result (the decimal type's zero carries no sign of its own).
template <class Op>
bool fast_binary(double a, double b, Op op, double& out) {
  xd::Decimal x, y, r;
  return xd::from_double(a, x) && xd::from_double(b, y) && op(x, y, r) && r.m != 0 && xd::to_double(r, out);
}

}  // namespace

double dec_add(double a, double b) {
  double out;
  // 0.1 and 0.2 are read as 1 x 10^-1 and 2 x 10^-1, so the sum is 3 x 10^-1 and comes back as
  // 0.3.
  return fast_binary(a, b, xd::add, out) ? out : decimal_path::dec_add(a, b);
}

double dec_sub(double a, double b) {
  double out;
  return fast_binary(a, b, xd::sub, out) ? out : decimal_path::dec_sub(a, b);
}

double dec_mul(double a, double b) {
  double out;
  return fast_binary(a, b, xd::mul, out) ? out : decimal_path::dec_mul(a, b);
}

// Has no integer attempt, since a quotient need not end as a decimal.
double dec_div(double a, double b) { return decimal_path::dec_div(a, b); }

namespace {

// a op b, floored to the step when there is one (step > 0), exactly.
template <class Op>
bool fast_to_step(double a, double b, Op op, double step, double& out) {
  xd::Decimal x, y, v, r;
  if (!finite_all(a, b) || !xd::from_double(a, x) || !xd::from_double(b, y) || !op(x, y, v)) return false;
  if (!(step > 0)) return xd::to_double(v, out);
  // A zero result is accepted here, unlike in fast_binary, because both callers pass it through
  // clean.
  return fast_snap(v, step, Mode::floor, r) && xd::to_double(r, out);
}

}  // namespace

double step_difference(double a, double b, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  double out;
  // Non-finite a or b also ends up in the decimal path, which answers with the plain float
  // difference.
  if (fast_to_step(a, b, xd::sub, step, out)) return clean(out);
  return decimal_path::step_difference(a, b, step_size);
}

double scale_to_step(double quantity, double factor, double step_size) {
  const double step = std::isfinite(step_size) ? step_size : 0.0;
  double out;
  if (fast_to_step(quantity, factor, xd::mul, step, out)) return clean(out);
  return decimal_path::scale_to_step(quantity, factor, step_size);
}

double adjust_price_by_ticks(double price, double ticks, double tick_size, std::string_view mode) {
  if (!finite_all(price, ticks) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  xd::Decimal p, k, t, kt, v, r;
  double out;
  // The tick count may be negative or fractional. For 100.03, -2 ticks of 0.05 and "floor", kt is
  // -0.10 and v is 99.93, or 1998.6 ticks, which snaps to 1998 and gives 99.9.
  if (xd::from_double(price, p) && xd::from_double(ticks, k) && xd::from_double(tick_size, t) &&
      xd::mul(k, t, kt) && xd::add(p, kt, v) && fast_snap(v, tick_size, resolve_mode(mode), r) &&
      xd::to_double(r, out))
    return clean(out);
  return decimal_path::adjust_price_by_ticks(price, ticks, tick_size, mode);
}

int64_t whole_steps(double quantity, double step_size) {
  if (!finite_all(quantity, step_size) || !(step_size > 0)) return 0;
  xd::Decimal v, inv, q;
  i128 n = 0;
  // The range is compared in 128 bits before the cast; a count outside int64_t goes to the decimal
  // path, which returns 0 for it.
  if (xd::from_double(quantity, v) && xd::exact_inverse(step_size, inv) && xd::mul(v, inv, q) &&
      snap_whole(q, Mode::floor, n) && n <= INT64_MAX && n >= INT64_MIN)
    return static_cast<int64_t>(n);
  return decimal_path::whole_steps(quantity, step_size);
}

int tick_decimal_places(double tick_size) {
  if (!std::isfinite(tick_size) || !(tick_size > 0)) return 0;
  xd::Decimal t;
  // The tick is above zero, so t.m is not zero and stripping its trailing zeros comes to an end.
  if (xd::from_double(tick_size, t)) {
    while (t.m % 10 == 0) t.m /= 10, ++t.e;
    // 0.25 is 25 x 10^-2 and gives 2; 10 has exponent 1 and gives 0. Beyond 30 decimals the answer
    // is 0, matching decimal_path.
    return t.e >= 0 ? 0 : (-t.e <= 30 ? -t.e : 0);
  }
  return decimal_path::tick_decimal_places(tick_size);
}
double at_tick_precision(double price, double tick_size) {
  if (!std::isfinite(price) || !std::isfinite(tick_size) || !(tick_size > 0)) return price;
  try {
    // Only the number of decimals is taken from the tick, so the price is not moved onto the grid:
    // 1.23 at tick 0.05 stays 1.23.
    const int d = tick_decimal_places(tick_size);
    Dec scale = 1;
    for (int i = 0; i < d; ++i) scale *= 10;
    // For 3015.9999999999995 at tick 0.01 the scaled value is 301599.99999999995, which rounds to
    // 301600 and divides back to 3016.
    const double out = to_double(round_half_away(to_dec(price) * scale) / scale);
    return std::isfinite(out) ? clean(out) : price;
  } catch (...) {
    return price;
  }
}

}  // namespace qb
