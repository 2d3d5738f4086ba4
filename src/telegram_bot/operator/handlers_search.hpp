#pragma once
// The exchange's USDT perpetual universe with the `symbol_search` filters, and the /search dialog
// that builds the saved symbol list.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// The search settings as read for one use.
struct SymbolSearchSettings {
  double min_volume = 0.0;
  long long min_trades_24h = 0;
  long long min_age_days = 0;
  bool ignore_new = false;
  std::vector<std::string> exclude_keywords;
  std::vector<std::string> exclude_suffixes;
  std::vector<std::string> blacklist;
};
SymbolSearchSettings read_symbol_search_settings(const Json& cfg);
// " (фильтры: ...)" / " (filters: ...)" as the /search status line shows it.
std::string search_filter_summary(const SymbolSearchSettings& s);

// Sorted unique upper-case symbols; never throws (empty on failure). The listing age is measured
// on the application's clock.
boost::asio::awaitable<std::vector<std::string>> get_all_usdt_futures_symbols_from_exchange(telegram::Context& ctx,
                                                                                          bool apply_filters = true);
// Replies the caller has already read; each one given is used instead of a request.
struct SymbolUniverseReplies {
  std::optional<Json> exchange_info;
  std::optional<Json> tickers_24h;  // the all-symbols 24-hour ticker
};
boost::asio::awaitable<std::vector<std::string>> get_all_usdt_futures_symbols_from_exchange(
    telegram::Context& ctx, bool apply_filters, const SymbolUniverseReplies& replies);

std::string normalize_search_symbol(const std::string& text);
bool is_valid_search_symbol_format(const std::string& symbol);
std::vector<std::string> _normalize_search_selection(const Json& items);
std::vector<std::string> _search_initial_selection(const std::vector<std::string>& pool);
std::vector<std::string> _search_current_selection(telegram::Context& ctx, const std::vector<std::string>& pool,
                                                   bool allow_initial_on_empty = false);

Json build_search_symbol_keyboard(const std::vector<std::string>& pool, const std::vector<std::string>& selection);
Json build_search_manual_input_keyboard();
std::string build_search_selection_text(const std::vector<std::string>& pool, const std::vector<std::string>& selection);

boost::asio::awaitable<telegram::HandlerResult> search_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_toggle_symbol_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_manual_input_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_manual_symbol_message(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_manual_back_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_confirm_selection_callback(telegram::Update& u,
                                                                                   telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> search_cancel_selection_callback(telegram::Update& u,
                                                                                  telegram::Context& ctx);
std::shared_ptr<telegram::ConversationHandler> build_search_conversation();

}  // namespace qb
