#pragma once
// The AI analysis of one coin: the caches are refreshed for the coin, its snapshot goes to the AI
// dialog as kind "symbol", and a thin answer is replaced by a local eight-section report built
// from the bot's own data. The result is sent to the chat as one long HTML message.
#include "platform/telegram/application.hpp"
#include "telegram_bot/ai/ai_coin_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qb {

class RuntimeStore;

// The local coin report (eight numbered sections) in the UI language.
std::string _build_ai_symbol_local_fallback(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                            const std::string& symbol, int days = 90,
                                            const AICoinContextSources& src = {});

// `symbol` as given; normalised here (an empty form gets the cannot-recognise reply).
boost::asio::awaitable<void> _ai_analyze_symbol(telegram::Update& u, telegram::Context& ctx, std::string symbol);

}  // namespace qb
