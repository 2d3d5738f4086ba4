#pragma once
// Tick and step rounding in exact decimal arithmetic (40 significant digits).
#include <cstdint>
#include <string_view>

namespace qb {

// Snaps a price to the tick grid. Modes: "floor"/"down", "ceil"/"up", "nearest"/"round" (ties away
// from zero); any case; empty or unknown means "nearest". A tick <= 0, a non-finite input or an
// arithmetic failure returns the price unchanged.
double adjust_price(double price, double tick_size, std::string_view mode = "nearest");

// Floors a quantity to the step grid; a step <= 0 returns the quantity unchanged.
double round_step_size(double quantity, double step_size);

// Exact decimal arithmetic on the floats' shortest texts (0.7 - 0.3 is 0.4, not
// 0.39999999999999997); the result is the float nearest to the exact value. A non-finite input
// falls back to plain float arithmetic.
double dec_add(double a, double b);
double dec_sub(double a, double b);
double dec_mul(double a, double b);
double dec_div(double a, double b);  // b == 0 gives a / b in floats

// a - b floored to the step grid, computed exactly (1.0 - 0.9 at step 0.1 is 0.1). A step <= 0
// gives the exact difference unfloored.
double step_difference(double a, double b, double step_size);

// quantity x factor floored to the step grid, computed exactly (0.2 x 0.85 at step 0.001 is 0.17).
// A step <= 0 gives the exact product unfloored.
double scale_to_step(double quantity, double factor, double step_size);

// price + ticks x tick snapped to the grid in the given mode (as adjust_price), computed exactly:
// the grid price a whole number of ticks away. A tick <= 0 returns the price unchanged.
double adjust_price_by_ticks(double price, double ticks, double tick_size, std::string_view mode);

// Whole steps in a quantity (floored; 0 for a step <= 0 or a non-finite input).
int64_t whole_steps(double quantity, double step_size);

// Decimals of a tick size's shortest text (0.01 -> 2, 0.5 -> 1, 10 -> 0).
int tick_decimal_places(double tick_size);

// A price rounded to the tick's decimals (halves away from zero), so that it is written without
// float noise (3015.9999999999995 at tick 0.01 is 3016.0). A tick <= 0 returns the price unchanged.
double at_tick_precision(double price, double tick_size);

// Exact decimals m x 10^e in integers, for arithmetic whose decimal result is short enough to be
// computed exactly (|m| < 10^36: inside the 40-digit decimal type's exact range at every step).
// Each operation reports false where the result would not be exact; callers then take the decimal path.
namespace exact_decimal {

struct Decimal {
  __int128 m = 0;
  int e = 0;
};

// The float's shortest digits (the digits of text::py_float). False for a non-finite value.
bool from_double(double v, Decimal& out);
// The float nearest to the exact value (ties to even). False when it would overflow or underflow.
bool to_double(const Decimal& d, double& out);
bool add(const Decimal& a, const Decimal& b, Decimal& out);
bool sub(const Decimal& a, const Decimal& b, Decimal& out);
bool mul(const Decimal& a, const Decimal& b, Decimal& out);
int compare(const Decimal& a, const Decimal& b);  // -1, 0, 1
// 1 / v exactly, when the 40-digit decimal type's own quotient x / v is exactly x times it (checked
// once per value in that type): false for a divisor whose quotients it rounds (0.03, 3, ...).
bool exact_inverse(double v, Decimal& out);

// While one is alive, from_double fails on this thread, so every computation built on it takes the
// decimal path (the reference the fast paths are compared with).
class DecimalPathOnly {
 public:
  DecimalPathOnly();
  ~DecimalPathOnly();
  DecimalPathOnly(const DecimalPathOnly&) = delete;
  DecimalPathOnly& operator=(const DecimalPathOnly&) = delete;

 private:
  bool outer_;
};

}  // namespace exact_decimal

// The same computations wholly in the 40-digit decimal type (the fallback of the functions above).
namespace decimal_path {
double adjust_price(double price, double tick_size, std::string_view mode);
double round_step_size(double quantity, double step_size);
double dec_add(double a, double b);
double dec_sub(double a, double b);
double dec_mul(double a, double b);
double step_difference(double a, double b, double step_size);
double scale_to_step(double quantity, double factor, double step_size);
double adjust_price_by_ticks(double price, double ticks, double tick_size, std::string_view mode);
int64_t whole_steps(double quantity, double step_size);
int tick_decimal_places(double tick_size);
}  // namespace decimal_path

}  // namespace qb
