#pragma once
// The bot's deterministic client order ids: entry ids, stop-loss/take-profit children, stop-move
// ids, their comparison, and the test that tells the bot's own open orders from foreign ones.
#include "platform/base/json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qb {

inline constexpr std::size_t CLIENT_ORDER_ID_MAX_LEN = 32;
inline constexpr std::size_t CLIENT_ALGO_ID_MAX_LEN = 36;

// mode.client_order_id_prefix, else mode.tag, else "QK" (missing or empty values fall through).
std::string client_order_id_prefix(const Json& config);

// Integer part of |price| x 10000 with at least 8 digits; "00000000" for a price of 0 or less.
std::string cid_price_part(double price);

// prefix_SYMBOL10_B|S_<signal ms>_<price part>, cut to 32 characters.
std::string make_entry_client_id(std::string_view prefix, std::string_view symbol, std::string_view side,
                                 int64_t signal_time_ms, double entry_price);

// Signal time in epoch ms for the entry id: the first of signal_ts, timestamp_ms, timestamp that is
// a whole number (or numeric text); else bar_time_sec x 1000; else now_sec x 1000.
int64_t entry_signal_time_ms(const Json& signal, std::optional<int64_t> bar_time_sec, int64_t now_sec);

// Child id: base trimmed plus the first character of suffix ("X" when empty); a base of 32 or more
// characters keeps its first 31. At most 32 characters.
std::string _child_cid(std::string_view base, std::string_view suffix);

// prefix_SYMBOL10_SL_<epoch minute>_<price part>, cut to 32 characters.
std::string make_stop_move_client_id(std::string_view prefix, std::string_view symbol, int64_t epoch_minute,
                                     double stop_price);

// A fresh id for an order placed again for the same position (a stop placed anew, a take-profit
// sent again, an emergency close): prefix_SYMBOL_R<seq>_<kind>, where seq is a number the caller
// never repeats for the position (the clock's epoch ms). The symbol part is shortened to keep it
// within 32 characters, so the prefix, the sequence and the kind always survive.
std::string make_replacement_client_id(std::string_view prefix, std::string_view symbol, std::string_view kind,
                                       int64_t seq_or_time);

// Trimmed and cut to 32 characters; null or missing gives "".
std::string normalize_client_id(const Json& value);
std::string normalize_client_id(std::string_view value);

// Both normalised ids non-empty and equal, or both exactly 32 long with the same first 31.
bool _cid_equiv(std::string_view a, std::string_view b);

// The client id starts with the prefix exactly as the bot writes it (same case), then "_".
bool has_own_client_id_prefix(std::string_view client_id, std::string_view prefix);

// An open order (regular or algo) is the bot's own when its orderId/algoId is in known_order_ids,
// or its clientOrderId/clientAlgoId carries the bot's prefix (has_own_client_id_prefix).
bool is_own_order(const Json& open_order, std::string_view prefix, const std::set<int64_t>& known_order_ids);

}  // namespace qb
