#pragma once
// The apply button of the AI recommendations: the user's last shortlist becomes the selected
// symbol list and the overrides file "ai_bt_overrides.json", merged into CONFIG and into the
// runtime configuration of the running session.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

// Callback "ai_bt_apply": edits the pressed message with the outcome.
boost::asio::awaitable<telegram::HandlerResult> ai_bt_apply_callback(telegram::Update& u, telegram::Context& ctx);

// The symbols an AI recommendation may name: the exchange's TRADING USDT perpetuals, else the
// keys of the loaded symbol_info; nullopt when neither is known.
boost::asio::awaitable<std::optional<std::set<std::string>>> ai_apply_symbol_universe(telegram::Context& ctx);
// The same over an exchange list already read (TRADING USDT perpetuals, no user filters).
std::optional<std::set<std::string>> ai_symbol_universe_of(const std::vector<std::string>& listed);

// Keeps symbols (trimmed, upper-cased) that have the /search format and are in the universe; a
// universe of nullopt admits none. Refused names are kept as shown in a reply (one printable
// line, at most 40 characters, not HTML-escaped), each once.
class AISymbolGate {
 public:
  explicit AISymbolGate(const std::optional<std::set<std::string>>& universe) : universe_(universe) {}
  std::optional<std::string> admit(const Json& raw);
  // The admitted members of a list, first occurrences; `also_allowed` are taken on form alone.
  std::vector<std::string> admit_list(const Json& list, const std::set<std::string>* also_allowed = nullptr);
  const std::vector<std::string>& dropped() const { return dropped_; }
  bool has_universe() const { return universe_.has_value(); }

 private:
  const std::optional<std::set<std::string>>& universe_;
  std::vector<std::string> dropped_;
};

// One risk key of the shortlist's risk profile that was left out, with the reason shown.
struct AIRiskRefusal {
  std::string key;
  std::string value;  // as the AI gave it
};

// The risk profile without the values that are not positive, lie outside the settings' ranges, or
// reach the high-risk levels (1 % per trade, 5 % in total, 5 positions) while raising the
// configured value. `cfg`: the configuration whose risk_management gives the configured values.
Json ai_checked_risk_profile(const Json& risk_profile, const Json& cfg, std::vector<AIRiskRefusal>& refused);

}  // namespace qb
