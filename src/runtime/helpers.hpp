#pragma once
// Tick and step rounding in exact decimal arithmetic (40 significant digits).
#include <string_view>

namespace qb {

// Snaps a price to the tick grid. Modes: "floor"/"down", "ceil"/"up", "nearest"/"round" (ties away
// from zero); any case; empty or unknown means "nearest". A tick <= 0, a non-finite input or an
// arithmetic failure returns the price unchanged.
double adjust_price(double price, double tick_size, std::string_view mode = "nearest");

// Floors a quantity to the step grid; a step <= 0 returns the quantity unchanged.
double round_step_size(double quantity, double step_size);

}  // namespace qb
