#pragma once
// Market data records shared by the streams, the kline loop and the candle store.
#include "platform/base/json.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace qb {

// One kline of the exchange's kline stream (the "k" object of a kline event).
struct KlineEvent {
  std::string s;         // symbol, upper case
  int64_t t = 0;         // open time, ms
  int64_t T = 0;         // close time, ms
  std::string i = "1m";  // interval
  int64_t f = 0;         // first trade id
  int64_t L = 0;         // last trade id
  double o = 0, h = 0, l = 0, c = 0;  // prices
  double v = 0;          // base asset volume
  int64_t n = 0;         // number of trades
  bool x = false;        // kline closed
  double q = 0;          // quote asset volume
  double V = 0, Q = 0;   // taker buy base / quote volume

  // Reads the exchange's fields (numbers given as text or as numbers; missing ones stay 0). A
  // mapping holding the kline under "k" is unwrapped; "s" and "t" fall back to the enclosing
  // event's "s" and "E". Throws std::invalid_argument when a present field cannot be read.
  static KlineEvent from_json(const Json& j);
  // The exchange's field layout (prices as decimal text).
  Json to_json() const;
};

// A REST answer wrapped in a mapping that holds a list or a mapping under the first of `keys`
// having one stands for that content; any other answer stands for itself.
const Json& unwrap_answer(const Json& answer, std::initializer_list<const char*> keys);

}  // namespace qb
