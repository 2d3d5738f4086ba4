#pragma once
// Working values of one entry, from the gates and sizing to the execution and its notices. Below
// both the entry and the notices, which read it.
#include "platform/base/json.hpp"
#include "trading/trade_parameters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qb {

class FuturesClient;

// What the gates and sizing hand to the execution: filters, plan, texts and the guard's key.
struct EntryWork {
  std::string symbol;
  std::string side;
  std::optional<int64_t> signal_bar_ts;  // epoch seconds
  std::optional<double> level_price;
  std::string idem_key;
  std::shared_ptr<FuturesClient> client;
  Json* signal = nullptr;
  TradeParameters params;
  std::string guard_mode;  // normalised trade-guard mode
  double tick = 0.0001;
  double step = 1.0;
  int precision = 6;
  double min_qty_cap = 0.0;
  double entry_price = 0.0;  // the signal's planned entry (re-read after a late AI answer)
  std::string qty_str;
  std::string sl_str;
  std::string tp_str;
  std::optional<std::string> intent_id;
  bool success = false;
};

}  // namespace qb
