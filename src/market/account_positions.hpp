#pragma once
// Open positions of the futures account with mark price and unrealized profit. The account's own
// positions (v2) carry "unrealizedProfit" and no "markPrice"; position risk carries "markPrice"
// and "unRealizedProfit"; the premium index carries "markPrice". Any of them may be missing.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qb {

struct AccountPosition {
  std::string symbol;
  double amount = 0.0;  // signed, negative for a short
  double entry_price = 0.0;
  std::optional<double> mark_price;
  std::optional<double> unrealized_profit;
};

// "unRealizedProfit", else "unrealizedProfit", as a finite number.
std::optional<double> unrealized_profit_of(const Json& entry);

// Positions with a non-zero amount from the account answer's "positions" (or a position risk
// list given as `account`); the mark price from the entry itself, else position risk, else the
// premium index (a list or one mapping); the profit from the entry, else position risk, else
// amount x (mark - entry) when a mark price is known.
std::vector<AccountPosition> read_account_positions(const Json& account, const Json& position_risk = Json(),
                                                    const Json& premium_index = Json());

}  // namespace qb
