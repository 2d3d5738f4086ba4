#pragma once
// One coin's context for the AI coin analysis: the picker, the market, order-book, on-chain, live
// and backtest blocks (each a text with a has-data flag), the per-coin snapshot, the compact
// backtest summary, the backtest history file and the symbol sources of the AI caches.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "telegram_bot/ai/ai_context.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class Clock;
class RuntimeStore;

// Text and has-data flag.
using AIBlock = std::pair<std::string, bool>;

// "bot_logs/backtest_history.json" of the working folder (or `path`) as chat id (text) -> list of
// runs; an empty mapping when missing, unreadable (logged) or not a mapping. Never writes.
Json _load_backtest_history_from_disk(const std::optional<std::filesystem::path>& path = std::nullopt);
// The in-memory history of the bot data ("backtest_history": the backtest run's history store,
// or a plain mapping): chat id -> list of runs, as JSON.
Json _ai_memory_backtest_history(const telegram::DataMap& bot_data);

// What the symbol lists read: configuration, store, and both backtest histories.
AISymbolSources _ai_symbol_sources(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                   const std::optional<std::filesystem::path>& history_path = std::nullopt);

// Where the coin context reads from; unset fields take the real files and the system clock.
struct AICoinContextSources {
  std::optional<std::filesystem::path> trade_history_path;
  std::optional<std::filesystem::path> backtest_history_path;
  const Clock* clock = nullptr;
};

std::string _build_ai_symbol_picker_text(const RuntimeStore& store, const std::vector<std::string>& candidates);
Json _build_ai_symbol_picker_markup(const RuntimeStore& store, const std::vector<std::string>& candidates);

AIBlock _build_ai_symbol_market_context_summary(const RuntimeStore& store, const std::string& symbol);
AIBlock _build_ai_symbol_orderbook_context_summary(const RuntimeStore& store, const std::string& symbol);
AIBlock _build_ai_symbol_onchain_context_summary(const RuntimeStore& store, const std::string& symbol);
inline AIBlock _build_ai_symbol_market_summary(const RuntimeStore& s, const std::string& sym) {
  return _build_ai_symbol_market_context_summary(s, sym);
}
inline AIBlock _build_ai_symbol_orderbook_summary(const RuntimeStore& s, const std::string& sym) {
  return _build_ai_symbol_orderbook_context_summary(s, sym);
}
inline AIBlock _build_ai_symbol_onchain_summary(const RuntimeStore& s, const std::string& sym) {
  return _build_ai_symbol_onchain_context_summary(s, sym);
}
AIBlock _build_ai_symbol_live_summary(const std::string& symbol, int days = 90, const AICoinContextSources& src = {});
// Runs of the in-memory history first, then of the file.
AIBlock _build_ai_symbol_bt_summary(const telegram::DataMap& bot_data, const std::string& symbol, int days = 90,
                                    const AICoinContextSources& src = {});
inline AIBlock _load_recent_backtest_summary(const telegram::DataMap& bot_data, const std::string& symbol,
                                             int days = 90, const AICoinContextSources& src = {}) {
  return _build_ai_symbol_bt_summary(bot_data, symbol, days, src);
}
// (text, every ranked symbol)
std::pair<std::string, std::vector<std::string>> _build_ai_bt_compact_summary(const Json& runs, int days,
                                                                              int max_symbols = 24);
std::string _build_ai_symbol_snapshot(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                      const std::string& symbol, const AICoinContextSources& src = {});

}  // namespace qb
