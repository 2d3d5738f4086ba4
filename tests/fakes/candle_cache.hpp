#pragma once
// The real program's candle cache file for a test: the rows the fake exchange generates, written
// where the bot keeps its history, so that a start downloads only the newest minutes.
#include "fakes/fake_exchange.hpp"
#include "platform/base/files.hpp"
#include "platform/frame/frame.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qb::testing {

// The bot's candle cache file of the first `count` rows the fake generates from `start_ms`.
inline void write_candle_cache(const std::filesystem::path& user_dir, const std::string& symbol, int64_t start_ms, int count, double base) {
  std::vector<int64_t> idx;
  std::vector<qb::frame::Column> cols(6);
  for (int i = 0; i < count; ++i) {
    const qb::Json row = qb::fakes::FakeExchange::generated_kline("1m", start_ms, i, base);
    idx.push_back(row[0].get<int64_t>());
    for (std::size_t c = 0; c < 5; ++c) cols[c].push_back(std::stod(row[c + 1].get<std::string>()));
    cols[5].push_back(static_cast<double>(row[8].get<int64_t>()));
  }
  qb::frame::Frame f(idx);
  const char* names[] = {"open", "high", "low", "close", "volume", "n_trades"};
  for (std::size_t c = 0; c < 6; ++c) f.set(names[c], cols[c]);
  std::filesystem::create_directories(user_dir / "historical_data");
  qb::atomic_write_file(user_dir / "historical_data" / (symbol + "_1m.csv"), qb::frame::to_csv(f, {"open_time", {"n_trades"}}));
}

}  // namespace qb::testing
