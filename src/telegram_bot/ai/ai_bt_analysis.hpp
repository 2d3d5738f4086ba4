#pragma once
// The AI analysis of the stored backtest runs of the last N days: the ten latest runs of the chat
// (memory and the history file) go to the AI dialog as kind "bt", a weak answer is replaced by the
// local analysis, and a coin shortlist at the end of the answer is kept for the apply button.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

// Runs of the chat within the window: the bot data's history first, then the file's (an object
// gives the chat's list, a bare list all its entries); a run without a readable time stays in; a
// run id seen before is skipped. Sorted by start time (runs without one first) and cut to the
// `max_runs` latest.
Json _ai_collect_bt_history_runs(const telegram::DataMap& bot_data, int64_t chat_id, int days,
                                 std::chrono::system_clock::time_point now, const std::filesystem::path& history_file,
                                 std::size_t max_runs = 10);

// The two dialog-state records of a shortlist the AI wrote: `bt_ai_recommendations` and
// `ai_bt_last_reco`. Symbols pass the gate of the apply step against `universe` (nullopt: none
// pass); the refused ones are added to `dropped`. Null when no group keeps a symbol.
struct AIBtRecords {
  Json recommendations = nullptr;
  Json last_reco = nullptr;
};
AIBtRecords _ai_bt_shortlist_records(const Json& shortlist, const std::optional<std::set<std::string>>& universe,
                                     int days, const Json& run_ids, std::chrono::system_clock::time_point now,
                                     std::vector<std::string>& dropped);

// `days` 1..90; the caller holds the busy mark.
boost::asio::awaitable<void> _ai_analyze_bt_history(telegram::Update& u, telegram::Context& ctx, int days);

}  // namespace qb
