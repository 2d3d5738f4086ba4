#pragma once
// Random-walk minute candles for the benchmarks: from 2024-01-01 00:00 UTC at 40,000, steps of
// up to ±0.1 %, wicks up to 0.05 %, volume 0..100.
#include "platform/frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace qb::bench_data {

inline frame::Frame minute_walk(std::size_t rows) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int64_t> t(rows);
  for (std::size_t i = 0; i < rows; ++i) t[i] = 1704067200000 + static_cast<int64_t>(i) * frame::MINUTE_MS;
  frame::Frame f(t);
  frame::Column o(rows), h(rows), l(rows), c(rows), v(rows);
  double p = 40000;
  for (std::size_t i = 0; i < rows; ++i) {
    o[i] = p;
    p *= std::exp((u(rng) - 0.5) * 0.002);
    c[i] = p;
    h[i] = std::max(o[i], c[i]) * (1 + u(rng) * 0.0005);
    l[i] = std::min(o[i], c[i]) * (1 - u(rng) * 0.0005);
    v[i] = u(rng) * 100;
  }
  f.set("open", o), f.set("high", h), f.set("low", l), f.set("close", c), f.set("volume", v);
  return f;
}

}  // namespace qb::bench_data
