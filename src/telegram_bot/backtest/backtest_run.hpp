#pragma once
// A backtest started from Telegram: the chat's last run (slot), the stored history of runs and its
// file, the live status message with its progress texts and estimates, and the run task itself.
#include "backtest/backtest_runner.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

inline constexpr std::size_t BT_HISTORY_LIMIT = 20;
inline constexpr double BT_HEARTBEAT_SECONDS = 3.0;
// Shortest time between two intermediate edits of a status message (Telegram's per-chat limit).
inline constexpr double BT_STATUS_EDIT_GAP_SECONDS = 3.0;
inline constexpr const char* BT_LAST_RUNS_KEY = "backtest_last_runs";
inline constexpr const char* BT_HISTORY_KEY = "backtest_history";
inline constexpr const char* BT_HEARTBEAT_KEY = "_backtest_heartbeat_tasks";
inline constexpr const char* BT_RUN_IDS_KEY = "_backtest_run_ids";

// Edits of one status message, one at a time and at most one per BT_STATUS_EDIT_GAP_SECONDS: a newer
// text replaces one still waiting, nothing goes out after the final text (which never waits for the
// gap), and while flood control holds only the final text is sent (late).
class BacktestStatusEditor : public std::enable_shared_from_this<BacktestStatusEditor> {
 public:
  BacktestStatusEditor(telegram::Bot& bot, int64_t chat_id, int64_t message_id, Clock& clock);
  // Queues an intermediate text (errors are logged at debug level).
  void request(std::string text, std::optional<Json> keyboard, const char* what);
  // The last text; waits for edits in flight. Errors other than "not modified" reach the caller.
  boost::asio::awaitable<void> finish(std::string text, std::optional<Json> keyboard = std::nullopt);
  bool closed() const { return closed_; }
  // The final text went out (or failed).
  bool done() const { return done_; }
  int64_t message_id() const { return message_id_; }

 private:
  struct Pending {
    std::string text;
    std::optional<Json> keyboard;
    const char* what;
  };
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> send(const Pending& p);

  telegram::Bot& bot_;
  int64_t chat_id_, message_id_;
  Clock& clock_;
  AsyncMutex mu_;
  std::optional<Pending> latest_;
  bool draining_ = false;
  bool closed_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point flood_until_{};
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// The chat's last run.
struct BacktestRunSlot {
  Json params = Json::object();
  // Shared with the run's history entry; replaced, never changed in place.
  std::shared_ptr<const Json> results = std::make_shared<const Json>(Json::array());
  std::string ui_lang;
  std::optional<int64_t> status_message_id;
  double run_started_at_monotonic = 0;
  int progress_percent = 0;
  std::string progress_phase = "accepted";
  double progress_updated_at_monotonic = 0;
  std::optional<long long> progress_completed, progress_total;
  std::optional<std::string> progress_symbol, progress_detail;
  std::optional<long long> progress_detail_current, progress_detail_total;
  std::optional<std::string> progress_detail_unit;
  std::optional<double> progress_detail_started_at_monotonic, progress_eta_seconds;
  bool finished = false;
  std::string error;
  std::string run_id, run_started_at;
  Json config = Json::object();
  Json symbols_map = Json::object();
  std::vector<std::string> selected_symbols;
  Json summary = Json::object();
  Json portfolio_overlay;  // null: not an overlay run
  bool recorded = false;   // the history holds the run
  bool stop_requested = false;  // the Stop button cancelled it (the button's handler draws the text)
  std::shared_ptr<BacktestStatusEditor> status_editor;
};
using BacktestLastRuns = std::map<int64_t, std::shared_ptr<BacktestRunSlot>>;
using BacktestHeartbeats = std::map<int64_t, TaskHandle>;

// One stored run. Immutable once stored (a change stores a new entry), so snapshots share it.
// `fields` is the entry in the file's field order; when `results` is set it stands for the
// "results" field (shared with the run's slot) and `fields` holds null there.
struct BacktestHistoryEntry {
  Json fields = Json::object();
  std::shared_ptr<const Json> results;

  BacktestHistoryEntry() = default;
  // A copy to change before storing it (without the text of the original).
  BacktestHistoryEntry(const BacktestHistoryEntry& o) : fields(o.fields), results(o.results) {}
  BacktestHistoryEntry& operator=(const BacktestHistoryEntry&) = delete;

  // The entry as one JSON value (a deep copy).
  Json to_json() const;
  // A top-level field (null when absent or not an object).
  const Json& field(const std::string& key) const;
  // The entry's text at its depth in the file; made once (any thread) and kept.
  std::shared_ptr<const std::string> text() const;
  bool has_text() const;

 private:
  mutable std::mutex text_mu_;
  mutable std::shared_ptr<const std::string> text_;
};
using BacktestHistoryEntryPtr = std::shared_ptr<const BacktestHistoryEntry>;
BacktestHistoryEntryPtr bt_make_history_entry(Json fields, std::shared_ptr<const Json> results = nullptr);

// The stored runs of every chat: chat id text -> entries, oldest first, chats in file order.
using BacktestHistoryChats = std::vector<std::pair<std::string, std::vector<BacktestHistoryEntryPtr>>>;
struct BacktestHistoryStore {
  BacktestHistoryChats chats;
  bool seeded = false;
  AsyncMutex writer;

  // The chat's list (nullptr: none).
  const std::vector<BacktestHistoryEntryPtr>* find(const std::string& chat) const;
  std::vector<BacktestHistoryEntryPtr>& list(const std::string& chat);
  // The whole history as one JSON object (a deep copy), and back.
  Json to_json() const;
  void assign(const Json& history);
};
// The file's text of a history: what the JSON object of it dumps to with a 2-space indent
// (entries without their text yet get it made here).
std::string bt_history_dump(const BacktestHistoryChats& chats);

std::filesystem::path backtest_history_path();
std::filesystem::path backtest_equity_charts_dir();
// The history file's object; empty when missing or unreadable (logged).
Json _load_backtest_history_from_disk();

BacktestLastRuns& bt_last_runs(telegram::DataMap& bot_data);
std::shared_ptr<BacktestRunSlot> bt_slot_of(telegram::DataMap& bot_data, int64_t chat_id);
std::shared_ptr<BacktestHistoryStore> bt_history_store(telegram::DataMap& bot_data);

// Appends the entry to the chat's list (filling the history from the file first, once per
// process; an unreadable file is kept beside as ".bad-<YYYYmmdd_HHMMSS>"), keeps the newest 20.
void bt_history_append(telegram::DataMap& bot_data, int64_t chat_id, BacktestHistoryEntryPtr entry, Clock& clock);
void bt_history_append(telegram::DataMap& bot_data, int64_t chat_id, Json entry, Clock& clock);
// Stores a copy of the chat's newest entry with this run id with `key` set to `value`.
bool bt_history_set_field(telegram::DataMap& bot_data, int64_t chat_id, const std::string& run_id,
                          const std::string& key, Json value);
// Rewrites the file with the whole history (temporary file and rename, one writer at a time; the
// snapshot is taken on the loop, the text is built and written on the worker pool). Failures are logged; returns whether the file was written.
boost::asio::awaitable<bool> bt_history_write(std::shared_ptr<BacktestHistoryStore> store);

// "YYYY-M-D" as "YYYY-MM-DD"; anything else unchanged.
std::string bt_pad_date(const std::string& date);
// "tg_<chat>_<local YYYYmmddHHMMSS>" and the UTC ISO start time.
std::string bt_make_run_id(int64_t chat_id, std::chrono::system_clock::time_point now);
// The chat's next run id: that of `now`, or of the next second no run of the chat in this process
// has taken yet (two runs started within one second keep their own history entries and files).
std::string bt_next_run_id(telegram::DataMap& bot_data, int64_t chat_id, std::chrono::system_clock::time_point now);
std::string bt_iso_utc(std::chrono::system_clock::time_point t);

// ---- progress display ----
std::string _format_backtest_duration(double seconds, bool en);
struct BacktestProgressText {
  std::string lang;
  int percent = 0;
  std::string phase;
  std::optional<long long> completed, total;
  std::optional<std::string> symbol;
  std::optional<double> eta_seconds;
  std::optional<std::string> detail;
  std::optional<long long> detail_current, detail_total;
  std::optional<std::string> detail_unit;
  std::optional<double> elapsed_seconds, heartbeat_age_seconds;
};
std::string _format_backtest_progress_text(const BacktestProgressText& p);
bool bt_is_end_phase(const std::string& phase);

std::optional<double> _estimate_backtest_detail_expected_seconds(const std::string& detail, const Json& params);
std::optional<double> _estimate_backtest_stage_ratio(const std::optional<std::string>& detail,
                                                     std::optional<long long> current, std::optional<long long> total,
                                                     std::optional<double> elapsed, const Json& params);
std::optional<double> _estimate_backtest_remaining_seconds(const std::string& phase,
                                                           const std::optional<std::string>& detail,
                                                           std::optional<long long> current,
                                                           std::optional<long long> total,
                                                           std::optional<double> stage_elapsed, const Json& params);
struct BacktestDisplayInputs {
  int percent = 0;
  std::string phase;
  std::optional<std::string> detail;
  std::optional<long long> completed, total, detail_current, detail_total;
  std::optional<double> run_elapsed, remaining, stage_elapsed, since_push;
};
int _estimate_backtest_display_percent(const BacktestDisplayInputs& in, const Json& params);
int _extract_backtest_training_weeks(const Json& params);
std::string _extract_backtest_active_tf(const Json& params);
int _estimate_backtest_days(const Json& params);

// One progress report; absent fields are not given.
struct BacktestProgressUpdate {
  std::optional<long long> completed, total;
  std::optional<std::string> symbol;
  std::optional<std::string> detail;  // given (even empty) or not
  std::optional<long long> detail_current, detail_total;
  std::optional<std::string> detail_unit;
};
// Updates the slot; the status text and keyboard to show (nullopt without a status message).
std::optional<std::pair<std::string, std::optional<Json>>> bt_push_progress_text(BacktestRunSlot& slot, Clock& clock,
                                                                                  const std::string& lang, int percent,
                                                                                  const std::string& phase,
                                                                                  const BacktestProgressUpdate& u = {});
// The same with the end phases' text sent as the status message's last edit (awaited).
boost::asio::awaitable<void> bt_push_final(BacktestRunSlot& slot, Clock& clock, const std::string& lang, int percent,
                                           const std::string& phase, const BacktestProgressUpdate& u = {});
// Updates the slot and edits its status message (through its editor) in `lang`.
void _push_backtest_progress(BacktestRunSlot& slot, Clock& clock, const std::string& lang, int percent,
                             const std::string& phase, const BacktestProgressUpdate& u = {});
// The Stop keyboard.
Json build_backtest_running_keyboard(std::optional<std::string> lang = std::nullopt);
// Edits text and keyboard; "message is not modified" is no error.
boost::asio::awaitable<void> _safe_backtest_status_edit(telegram::Bot& bot, int64_t chat_id, int64_t message_id,
                                                        std::string text, std::optional<Json> keyboard);
// The heartbeat task of one chat.
boost::asio::awaitable<void> _backtest_progress_heartbeat_loop(telegram::Application& app, int64_t chat_id,
                                                               std::string lang);

// ---- the run ----
// The run calls the installed backtest runner (set_backtest_runner) and report builder.
// Summary record and coin map of a run.
Json bt_build_summary(const Json& valid_results, const Json& run_config, std::size_t symbols_count);
// The history entry of a run from its filled slot and request (symbols, dates, timeframe, requested
// weeks); a successful run's entry shares the slot's results.
BacktestHistoryEntryPtr bt_build_history_entry(const BacktestRunSlot& s, const Json& req, bool ok,
                                               const Json& cfg_snapshot, const std::optional<int>& weeks_eff,
                                               const std::string& error);
// The run task of a chat, for a copy of the wizard draft.
boost::asio::awaitable<void> _run_and_report_backtest(telegram::Application& app, int64_t chat_id, Json backtest_params,
                                                      std::shared_ptr<BacktestRunSlot> slot);
// The Run press, the Stop press.
boost::asio::awaitable<telegram::HandlerResult> backtest_run_confirmed_callback(telegram::Update& u,
                                                                               telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> backtest_cancel_run_callback(telegram::Update& u,
                                                                            telegram::Context& ctx);
// A backtest button that nothing else takes: only answered.
boost::asio::awaitable<telegram::HandlerResult> backtest_stale_button_callback(telegram::Update& u,
                                                                              telegram::Context& ctx);
// Registrations: place 24 the Run step of the wizard and the Stop button, 25 the coin selection and
// the answer to stale backtest buttons.
void register_backtest_run_handlers(telegram::Application& app, int place);

}  // namespace qb
