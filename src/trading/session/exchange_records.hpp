#pragma once
// The exchange's answers as typed records, parsed once where they arrive: open orders (regular and
// algo), positions, one order's status and the account's trades. Anything unreadable is left out.
#include "platform/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// One open position of the account (non-zero).
struct ExchangePosition {
  std::string symbol;
  double amount = 0;  // signed: > 0 long, < 0 short
  double entry_price = 0;
  double mark_price = 0;  // 0: not known
  double initial_margin = 0;  // initialMargin; 0: not given
};

// One open order, regular or algo (conditional).
struct ExchangeOrder {
  std::string symbol;
  int64_t id = 0;  // orderId, or the algoId of an algo order
  bool algo = false;
  std::string type;  // STOP_MARKET, STOP, TAKE_PROFIT_MARKET, TAKE_PROFIT, LIMIT, MARKET, ...
  std::string side;
  bool reduce_only = false;  // reduceOnly or closePosition
  bool close_position = false;
  double stop_price = 0;  // trigger price
  double price = 0;
  double qty = 0;  // what is left to fill; 0: not given (a closePosition order)
  std::string client_id;
  int64_t actual_order_id = 0;  // an algo order's triggered order (actualOrderId); 0: none yet
  bool operator==(const ExchangeOrder&) const = default;
};

std::optional<ExchangeOrder> exchange_order_of(const Json& regular_order);
std::optional<ExchangeOrder> exchange_algo_order_of(const Json& algo_order);
std::optional<ExchangePosition> exchange_position_of(const Json& position_risk_entry);

// One order as a status query (or the create answer, or a stream update's order part) reports it.
struct OrderReport {
  int64_t order_id = 0;  // 0: not given
  std::string client_id;
  std::string symbol;
  std::string side;
  std::string type;
  std::string status;  // upper-cased; empty: not given
  double orig_qty = 0;
  double executed_qty = 0;
  double cum_quote = 0;
  double avg_price = 0;  // avgPrice when above 0, else cumQuote / executedQty, else 0
  int64_t update_ms = 0;
  bool reduce_only = false;
  std::string orig_type;  // origType, upper-cased (a triggered stop's order keeps STOP_MARKET here)
  int64_t time_ms = 0;    // time (the order's creation); 0: not given
  bool close_position = false;
  int64_t first_time_ms = 0;  // time, else transactTime, else updateTime (the first above 0); 0: none
  double size = 0;            // |origQty|, else |quantity| (0: not given)
};
// None when the answer is not a mapping.
std::optional<OrderReport> order_report_of(const Json& order);
// avgPrice when above 0, else cumQuote / executedQty, else 0.
double order_avg_price(const Json& order);

// One trade of the account (userTrades).
struct UserTrade {
  std::string id;  // id, else tradeId, as text; empty: not given
  std::optional<int64_t> order_id;
  std::string symbol;
  std::string side;
  double price = 0;
  double qty = 0;           // qty, else quantity
  double realized_pnl = 0;  // realizedPnl, else realizedProfit, else pnl
  double commission = 0;    // as given (the sign kept)
  std::string commission_asset;
  int64_t time_ms = 0;
  // Identity for de-duplication: the id, else the trade's time, size, price and fee as given.
  std::string dedupe_key;
  double quote_qty = 0;            // quoteQty, else quoteQuantity (0: not given)
  bool commission_given = false;   // the commission is a finite number
  bool qty_given = false;          // qty (else quantity) is a finite number
  bool price_given = false;        // the price is a finite number
};
std::optional<UserTrade> user_trade_of(const Json& trade);
// The readable trades of a userTrades answer (anything but a list gives none).
std::vector<UserTrade> user_trades_of(const Json& answer);

}  // namespace qb
