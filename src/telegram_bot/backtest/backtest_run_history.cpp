#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/logging_config.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

namespace qb {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> bth_log() { return get_logger("telegram_bot.backtest"); }

std::string bth_strftime(std::chrono::system_clock::time_point t, const char* fmt, bool local) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// The file's object, or the reason it cannot be read (nullopt: missing).
std::optional<Json> bth_read(const fs::path& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open");
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = parse_json(ss.str());
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return Json();  // null: unreadable
}

}  // namespace

fs::path backtest_history_path() { return bot_logs_dir() / "backtest_history.json"; }
fs::path backtest_equity_charts_dir() { return backtest_logs_dir() / "equity_charts"; }

Json _load_backtest_history_from_disk() {
  const fs::path path = backtest_history_path();
  std::string error;
  auto j = bth_read(path, error);
  if (!j) return Json::object();
  if (j->is_null()) {
    QB_LOG_WARNING(bth_log(), "[BT][HIST] Не удалось прочитать {}: {}", path.string(), error);
    return Json::object();
  }
  return *j;
}

BacktestLastRuns& bt_last_runs(telegram::DataMap& bot_data) {
  if (auto* m = bot_data.get<BacktestLastRuns>(BT_LAST_RUNS_KEY)) return *m;
  return bot_data.set(BT_LAST_RUNS_KEY, BacktestLastRuns{});
}

std::shared_ptr<BacktestRunSlot> bt_slot_of(telegram::DataMap& bot_data, int64_t chat_id) {
  auto& runs = bt_last_runs(bot_data);
  auto it = runs.find(chat_id);
  return it == runs.end() ? nullptr : it->second;
}

std::shared_ptr<BacktestHistoryStore> bt_history_store(telegram::DataMap& bot_data) {
  if (auto* s = bot_data.get<std::shared_ptr<BacktestHistoryStore>>(BT_HISTORY_KEY)) return *s;
  return bot_data.set(BT_HISTORY_KEY, std::make_shared<BacktestHistoryStore>());
}

void bt_history_append(telegram::DataMap& bot_data, int64_t chat_id, Json entry, Clock& clock) {
  auto store = bt_history_store(bot_data);
  if (!store->seeded) {
    store->seeded = true;
    const fs::path path = backtest_history_path();
    std::string error;
    auto j = bth_read(path, error);
    if (j && j->is_null()) {
      QB_LOG_WARNING(bth_log(), "[BT][HIST] Не удалось прочитать {}: {}", path.string(), error);
      // Kept beside, so the next rewrite does not lose what it held.
      fs::path bad = path;
      bad += ".bad-" + bth_strftime(clock.now(), "%Y%m%d_%H%M%S", false);
      std::error_code ec;
      fs::rename(path, bad, ec);
      if (ec) QB_LOG_WARNING(bth_log(), "[BT][HIST] Не удалось сохранить копию {}: {}", bad.string(), ec.message());
    } else if (j) {
      Json seeded = Json::object();
      for (auto it = j->begin(); it != j->end(); ++it)
        if (it.value().is_array()) seeded[it.key()] = it.value();
      // Runs of this process recorded before the first append stay after the stored ones.
      for (auto it = store->chats.begin(); it != store->chats.end(); ++it)
        for (const auto& e : it.value()) seeded[it.key()].push_back(e);
      store->chats = std::move(seeded);
    }
  }
  const std::string key = std::to_string(chat_id);
  Json& list = store->chats[key];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(entry));
  if (list.size() > BT_HISTORY_LIMIT) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - BT_HISTORY_LIMIT));
}

asio::awaitable<bool> bt_history_write(std::shared_ptr<BacktestHistoryStore> store) {
  auto guard = co_await store->writer.lock();
  // The snapshot is taken under the lock, so the last writer writes the newest history.
  auto snapshot = std::make_shared<Json>(store->chats);
  const fs::path path = backtest_history_path();
  std::string error;
  auto job = [snapshot, path, &error]() {
    try {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      atomic_write_file(path, snapshot->dump(2, ' ', false, Json::error_handler_t::replace));
      return true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    return false;
  };
  const bool ok = co_await run_blocking(std::move(job));
  if (!ok) QB_LOG_WARNING(bth_log(), "[BT][HIST] Не удалось сохранить историю БТ в файл {}: {}", path.string(), error);
  co_return ok;
}

std::string bt_pad_date(const std::string& date) {
  const std::string t = text::trim(date);
  if (auto ymd = _bt_parse_date(t)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd->year()), static_cast<unsigned>(ymd->month()),
                  static_cast<unsigned>(ymd->day()));
    return buf;
  }
  return t;
}

std::string bt_make_run_id(int64_t chat_id, std::chrono::system_clock::time_point now) {
  return "tg_" + std::to_string(chat_id) + "_" + bth_strftime(now, "%Y%m%d%H%M%S", true);
}

std::string bt_iso_utc(std::chrono::system_clock::time_point t) {
  std::string out = bth_strftime(t, "%Y-%m-%dT%H:%M:%S", false);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  if (us > 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

}  // namespace qb
