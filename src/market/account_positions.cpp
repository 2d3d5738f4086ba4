#include "market/account_positions.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <cmath>
#include <map>

namespace qb {

namespace {

std::optional<double> finite(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null() || o[key].is_boolean()) return std::nullopt;
  auto v = json_to_double(o[key]);
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::string symbol_of(const Json& o) {
  if (!o.is_object() || !o.contains("symbol")) return {};
  return text::to_upper(text::trim(json_to_string(o["symbol"]).value_or("")));
}

std::map<std::string, const Json*> by_symbol(const Json& list) {
  std::map<std::string, const Json*> out;
  if (list.is_object() && list.contains("symbol")) out[symbol_of(list)] = &list;
  if (list.is_array())
    for (const auto& e : list)
      if (auto s = symbol_of(e); !s.empty()) out[s] = &e;
  return out;
}

}  // namespace

std::optional<double> unrealized_profit_of(const Json& entry) {
  if (auto v = finite(entry, "unRealizedProfit")) return v;
  return finite(entry, "unrealizedProfit");
}

std::vector<AccountPosition> read_account_positions(const Json& account, const Json& position_risk,
                                                    const Json& premium_index) {
  const Json* list = &account;
  if (account.is_object() && account.contains("positions")) list = &account["positions"];
  const auto risk = by_symbol(position_risk);
  const auto marks = by_symbol(premium_index);
  std::vector<AccountPosition> out;
  if (!list->is_array()) return out;
  for (const auto& e : *list) {
    AccountPosition p;
    p.symbol = symbol_of(e);
    const auto amt = finite(e, "positionAmt");
    if (p.symbol.empty() || !amt || std::fabs(*amt) <= 1e-12) continue;
    p.amount = *amt;
    p.entry_price = finite(e, "entryPrice").value_or(0.0);
    p.mark_price = finite(e, "markPrice");
    const auto r = risk.find(p.symbol);
    if (!p.mark_price && r != risk.end()) p.mark_price = finite(*r->second, "markPrice");
    if (const auto m = marks.find(p.symbol); !p.mark_price && m != marks.end()) p.mark_price = finite(*m->second, "markPrice");
    if (p.mark_price && !(*p.mark_price > 0)) p.mark_price.reset();
    p.unrealized_profit = unrealized_profit_of(e);
    if (!p.unrealized_profit && r != risk.end()) p.unrealized_profit = unrealized_profit_of(*r->second);
    if (!p.unrealized_profit && p.mark_price && p.entry_price > 0)
      p.unrealized_profit = p.amount * (*p.mark_price - p.entry_price);
    out.push_back(p);
  }
  return out;
}

}  // namespace qb
