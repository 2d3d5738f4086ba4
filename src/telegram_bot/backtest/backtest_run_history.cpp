/*
 * Keeps each chat's backtest history in memory and in one JSON file, and issues run ids. The store
 * lives in bot_data: the first append merges the file into it, later appends touch memory alone,
 * and bt_history_write rewrites the whole file from a snapshot. Entries are shared by pointer and
 * replaced instead of edited, so a snapshot stays valid while the store moves on. An entry caches
 * its own JSON text, and bth_pieces puts these texts together with the punctuation between them,
 * so an unchanged entry is not serialized twice.
 */
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/logging_config.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace qb {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> bth_log() { return get_logger("telegram_bot.backtest"); }

// The formatted text must fit in 63 characters plus the terminator; if it does not, strftime
// leaves the buffer's contents unspecified.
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
  // A failed check counts as missing too: exists() then returns false and ec is not examined.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open");
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = parse_json(ss.str());
    // Callers walk the result as pairs of chat and list, so a well-formed array or number is
    // reported like a parse failure.
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return Json();  // null: unreadable
}

using BthSerializer = nlohmann::detail::serializer<Json>;

void bth_indent(std::string& out, unsigned n) { out.append(n, ' '); }

// One value at `indent`, as Json::dump(2) writes it at that depth.
void bth_value(BthSerializer& s, const Json& v, unsigned indent) { s.dump(v, true, false, 2, indent); }

// Depth of the entries in the file: top object, chat's list, entry.
constexpr unsigned BTH_ENTRY_INDENT = 4;

// Writes the entry as bth_value would, but with the shared results in place of the null kept under
// "results". s must write into the same string as out, because serializer output and hand-written
// punctuation alternate. At indent 4 the keys stand at column 6 and the closing brace at column 4.
void bth_entry(BthSerializer& s, std::string& out, const BacktestHistoryEntry& e, unsigned indent) {
  // The loop below would split an empty object over two lines; the serializer writes it as {}.
  if (!e.fields.is_object() || e.fields.empty()) {
    bth_value(s, e.fields, indent);
    return;
  }
  out += "{\n";
  bool first = true;
  for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    bth_indent(out, indent + 2);
    bth_value(s, Json(it.key()), 0);
    out += ": ";
    bth_value(s, it.key() == "results" && e.results ? *e.results : it.value(), indent + 2);
  }
  out += '\n';
  bth_indent(out, indent);
  out += '}';
}

// Entries dropped from the history are freed on the worker pool: a run's results are large.
void bth_release(std::vector<BacktestHistoryEntryPtr> dropped) {
  if (!dropped.empty()) destroy_on(worker_pool().get_executor(), std::move(dropped));
}

}  // namespace

// Keeps the results outside fields, where several holders can share them without a copy. The null
// left under "results" holds the key's place, so the loops in to_json() and bth_entry() meet the
// key and substitute the real value. Fields that are not an object have no such place, and results
// is then dropped.
BacktestHistoryEntryPtr bt_make_history_entry(Json fields, std::shared_ptr<const Json> results) {
  auto e = std::make_shared<BacktestHistoryEntry>();
  e->fields = std::move(fields);
  if (results && e->fields.is_object()) {
    e->fields["results"] = nullptr;
    e->results = std::move(results);
  }
  return e;
}

// Copies the shared results in full, which is costly for a large run; text() serializes them
// without that copy.
Json BacktestHistoryEntry::to_json() const {
  if (!results || !fields.is_object()) return fields;
  Json out = Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it)
    out[it.key()] = it.key() == "results" ? *results : it.value();
  return out;
}

// The reference points into the entry or its shared results, so the caller must keep the entry
// alive while using it. A missing key and non-object fields both give the same static null.
const Json& BacktestHistoryEntry::field(const std::string& key) const {
  static const Json none;
  if (!fields.is_object()) return none;
  if (key == "results" && results) return *results;
  auto it = fields.find(key);
  return it == fields.end() ? none : it.value();
}

// Serializes on first use, at the depth the entry has in the file, and caches the string. The
// returned pointer keeps that string alive independently of the entry. Invalid UTF-8 becomes the
// replacement character instead of an exception that would fail the whole write.
std::shared_ptr<const std::string> BacktestHistoryEntry::text() const {
  {
    std::lock_guard lock(text_mu_);
    if (text_) return text_;
  }
  // Made outside the lock, so a check for it never waits; the first one made is kept.
  auto t = std::make_shared<std::string>();
  BthSerializer s(nlohmann::detail::output_adapter<char, std::string>(*t), ' ', Json::error_handler_t::replace);
  bth_entry(s, *t, *this, BTH_ENTRY_INDENT);
  std::lock_guard lock(text_mu_);
  // Two threads may both arrive with a finished text; the later one discards its own and returns
  // the stored one.
  if (!text_) text_ = std::move(t);
  return text_;
}

bool BacktestHistoryEntry::has_text() const {
  std::lock_guard lock(text_mu_);
  return text_ != nullptr;
}

// Null means the chat has no list; unlike list(), the lookup does not add one.
const std::vector<BacktestHistoryEntryPtr>* BacktestHistoryStore::find(const std::string& chat) const {
  for (const auto& [key, list] : chats)
    if (key == chat) return &list;
  return nullptr;
}

// A new chat goes to the end, so the file lists chats in the order they first appeared.
std::vector<BacktestHistoryEntryPtr>& BacktestHistoryStore::list(const std::string& chat) {
  for (auto& [key, l] : chats)
    if (key == chat) return l;
  return chats.emplace_back(chat, std::vector<BacktestHistoryEntryPtr>{}).second;
}

Json BacktestHistoryStore::to_json() const {
  Json out = Json::object();
  for (const auto& [key, list] : chats) {
    Json arr = Json::array();
    for (const auto& e : list) arr.push_back(e->to_json());
    out[key] = std::move(arr);
  }
  return out;
}

// Anything but an object leaves the store empty, and a chat whose value is not an array is
// skipped. The seeded flag is untouched, so a first append can still put the file's entries in
// front of these.
void BacktestHistoryStore::assign(const Json& history) {
  chats.clear();
  if (!history.is_object()) return;
  for (auto it = history.begin(); it != history.end(); ++it) {
    if (!it.value().is_array()) continue;
    auto& l = list(it.key());
    for (const auto& e : it.value()) l.push_back(bt_make_history_entry(e));
  }
}

namespace {

// The file's text as consecutive pieces: the entries' texts (held in `texts`) and the text
// between them (held in `glue`).
std::vector<std::string_view> bth_pieces(const BacktestHistoryChats& chats,
                                         std::vector<std::shared_ptr<const std::string>>& texts,
                                         std::deque<std::string>& glue) {
  // The views point into texts and glue, so both must outlive the result. glue is a deque because
  // growing it at the end leaves earlier strings in place; in a vector, a short string would move
  // along with its inline buffer and its view would dangle. One chat with one entry gives three
  // pieces: the opening up to the entry's indent, the entry's text, and the closing brackets.
  std::vector<std::string_view> pieces;
  if (chats.empty()) {
    pieces.emplace_back("{}");
    return pieces;
  }
  std::string cur = "{\n";
  BthSerializer s(nlohmann::detail::output_adapter<char, std::string>(cur), ' ', Json::error_handler_t::replace);
  auto flush = [&] {
    pieces.emplace_back(glue.emplace_back(std::move(cur)));
    // A moved-from string has an unspecified value, so it is cleared before reuse; s goes on
    // writing into this same object.
    cur.clear();
  };
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const auto& [key, list] = chats[i];
    bth_indent(cur, 2);
    bth_value(s, Json(key), 0);
    cur += ": ";
    if (list.empty()) {
      cur += "[]";
    } else {
      cur += "[\n";
      for (std::size_t k = 0; k < list.size(); ++k) {
        bth_indent(cur, BTH_ENTRY_INDENT);
        flush();
        pieces.emplace_back(*texts.emplace_back(list[k]->text()));
        cur += k + 1 < list.size() ? ",\n" : "\n";
      }
      bth_indent(cur, 2);
      cur += ']';
    }
    cur += i + 1 < chats.size() ? ",\n" : "\n";
  }
  cur += '}';
  flush();
  return pieces;
}

}  // namespace

std::string bt_history_dump(const BacktestHistoryChats& chats) {
  std::vector<std::shared_ptr<const std::string>> texts;
  std::deque<std::string> glue;
  const auto pieces = bth_pieces(chats, texts, glue);
  std::size_t size = 0;
  for (const auto p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto p : pieces) out += p;
  return out;
}

fs::path backtest_history_path() { return bot_logs_dir() / "backtest_history.json"; }
fs::path backtest_equity_charts_dir() { return backtest_logs_dir() / "equity_charts"; }

// Does not touch the store. A missing and an unreadable file both give an empty object, but only
// the latter is logged.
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

// The shared pointer lets a write in progress hold the store itself.
std::shared_ptr<BacktestHistoryStore> bt_history_store(telegram::DataMap& bot_data) {
  if (auto* s = bot_data.get<std::shared_ptr<BacktestHistoryStore>>(BT_HISTORY_KEY)) return *s;
  return bot_data.set(BT_HISTORY_KEY, std::make_shared<BacktestHistoryStore>());
}

// Adds the entry as the chat's newest and trims the oldest. The first call also reads the file, on
// the calling thread; saving is left to bt_history_write.
void bt_history_append(telegram::DataMap& bot_data, int64_t chat_id, BacktestHistoryEntryPtr entry, Clock& clock) {
  auto store = bt_history_store(bot_data);
  if (!store->seeded) {
    // Set before the read, so a missing or unreadable file is tried once and not on each append.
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
      BacktestHistoryStore seeded;
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it.value().is_array()) continue;
        auto& l = seeded.list(it.key());
        for (auto& e : it.value()) l.push_back(bt_make_history_entry(std::move(e)));
      }
      // Runs of this process recorded before the first append stay after the stored ones.
      for (auto& [key, l] : store->chats) {
        auto& to = seeded.list(key);
        to.insert(to.end(), l.begin(), l.end());
      }
      store->chats = std::move(seeded.chats);
    }
  }
  auto& list = store->list(std::to_string(chat_id));
  list.push_back(std::move(entry));
  if (list.size() > BT_HISTORY_LIMIT) {
    const auto cut = list.begin() + static_cast<std::ptrdiff_t>(list.size() - BT_HISTORY_LIMIT);
    // If the limit were 50 and the list held 53, the first 3 are taken. Moving them out leaves
    // null pointers for erase(), so no large entry is destroyed on this thread.
    std::vector<BacktestHistoryEntryPtr> dropped(std::make_move_iterator(list.begin()), std::make_move_iterator(cut));
    list.erase(list.begin(), cut);
    bth_release(std::move(dropped));
  }
}

void bt_history_append(telegram::DataMap& bot_data, int64_t chat_id, Json entry, Clock& clock) {
  bt_history_append(bot_data, chat_id, bt_make_history_entry(std::move(entry)), clock);
}

bool bt_history_set_field(telegram::DataMap& bot_data, int64_t chat_id, const std::string& run_id,
                          const std::string& key, Json value) {
  auto store = bt_history_store(bot_data);
  auto& list = store->list(std::to_string(chat_id));
  // Searches from the newest run back. The matching entry is copied and its pointer swapped,
  // because a snapshot being written may still share the old one. Only entries in memory are
  // searched; the file is not read here.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const Json& id = (*it)->field("run_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != run_id) continue;
    auto changed = std::make_shared<BacktestHistoryEntry>(**it);
    changed->fields[key] = std::move(value);
    *it = std::move(changed);
    return true;
  }
  return false;
}

asio::awaitable<bool> bt_history_write(std::shared_ptr<BacktestHistoryStore> store) {
  auto guard = co_await store->writer.lock();
  // The snapshot is taken under the lock, so the last writer writes the newest history. Entries
  // are immutable: the snapshot copies pointers only.
  auto snapshot = std::make_shared<const BacktestHistoryChats>(store->chats);
  const fs::path path = backtest_history_path();
  std::string error;
  bool ok = true;

  // Entries new to the file get their text in parallel on the worker pool; the others keep theirs.
  std::vector<BacktestHistoryEntryPtr> fresh;
  for (const auto& [key, list] : *snapshot)
    for (const auto& e : list)
      if (!e->has_text()) fresh.push_back(e);
  if (!fresh.empty()) {
    auto ex = co_await asio::this_coro::executor;
    // hardware_concurrency() may return 0, hence the minimum of 2. Entries are dealt out in
    // strides: 7 entries in 3 parts go as 0,3,6 then 1,4 then 2,5.
    const std::size_t parts = std::min<std::size_t>(fresh.size(), std::max(2u, std::thread::hardware_concurrency()));
    using Op = decltype(asio::co_spawn(ex, run_blocking(std::function<void()>{}), asio::deferred));
    // Deferred operations do not run when created; the parallel group starts them together, and
    // wait_for_all resumes here once the last has ended.
    std::vector<Op> ops;
    ops.reserve(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      std::vector<BacktestHistoryEntryPtr> mine;
      for (std::size_t i = p; i < fresh.size(); i += parts) mine.push_back(fresh[i]);
      std::function<void()> job = [mine = std::move(mine)] {
        for (const auto& e : mine) e->text();
      };
      ops.push_back(asio::co_spawn(ex, run_blocking(std::move(job)), asio::deferred));
    }
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& e : errors)
      if (e && ok) {
        ok = false;
        error = exception_text(e);
      }
  }

  if (ok) {
    // error is captured by reference, which relies on this coroutine awaiting the job before its
    // frame goes away.
    auto job = [snapshot = std::move(snapshot), path, &error]() mutable {
      bool written = false;
      try {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // Both must live until the write returns, since the pieces are views into them.
        std::vector<std::shared_ptr<const std::string>> texts;
        std::deque<std::string> glue;
        atomic_write_file(path, bth_pieces(*snapshot, texts, glue));
        written = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Entries dropped meanwhile are freed here, not on the loop.
      snapshot.reset();
      return written;
    };
    ok = co_await run_blocking(std::move(job));
  }
  if (!ok) QB_LOG_WARNING(bth_log(), "[BT][HIST] Не удалось сохранить историю БТ в файл {}: {}", path.string(), error);
  co_return ok;
}

// Rewrites a parsed date with zero padding, so 5 January 2024 becomes 2024-01-05; text that does
// not parse comes back trimmed.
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

// Built from local time to the second, so two calls within one second give the same id;
// bt_next_run_id resolves that.
std::string bt_make_run_id(int64_t chat_id, std::chrono::system_clock::time_point now) {
  return "tg_" + std::to_string(chat_id) + "_" + bth_strftime(now, "%Y%m%d%H%M%S", true);
}

// Moves the time on by a second until the id is new for this chat. Two runs asked for at 12:00:00
// get ids ending in 120000 and 120001. Issued ids are remembered in bot_data, not in the file.
std::string bt_next_run_id(telegram::DataMap& bot_data, int64_t chat_id, std::chrono::system_clock::time_point now) {
  using IssuedRunIds = std::map<int64_t, std::set<std::string>>;
  auto* issued = bot_data.get<IssuedRunIds>(BT_RUN_IDS_KEY);
  if (!issued) issued = &bot_data.set(BT_RUN_IDS_KEY, IssuedRunIds{});
  auto& taken = (*issued)[chat_id];
  std::string id = bt_make_run_id(chat_id, now);
  while (!taken.insert(id).second) id = bt_make_run_id(chat_id, now += std::chrono::seconds(1));
  return id;
}

// Adds six fraction digits when the microseconds are above zero: 1500 gives .001500, a whole
// second gives none. No zone mark is appended.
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
