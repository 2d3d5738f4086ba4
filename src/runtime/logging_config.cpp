/*
 * Routes log records through one shared sink to a session file, the console and one file per
 * running backtest, each wrapped with its own filters, level and failure handling. A thread-local
 * run id decides the route: records without an id go to the session file and console, records with
 * one go to the run file of that id. Reconfiguring rebuilds the session and console sinks and
 * carries over the live run sinks, which shared state tracks through weak pointers. A backtest
 * opens its run sink first, logs under a matching ScopedLogRunId, and hands the sink back for
 * removal at the end.
 */
#include "runtime/logging_config.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qb {

namespace fs = std::filesystem;

namespace {

// New threads start with an empty id. A worker thread of a run must set its own ScopedLogRunId, or
// its records land in the session file.
thread_local std::string t_run_id;

// The mutex guards all the other fields. The session path is chosen once and survives
// reconfiguration. The run sinks are weak so that this registry does not keep a finished one
// alive; expired entries are swept on later use.
struct LogState {
  std::mutex mu;
  std::optional<fs::path> session_path;
  std::optional<fs::path> bot_logs_override;
  std::optional<fs::path> backtest_logs_override;
  std::vector<std::weak_ptr<FilteredSink>> run_sinks;
};

LogState& state() {
  static LogState s;
  return s;
}

// Matched as case-sensitive substrings anywhere in the message. The array size must equal the
// number of entries: a larger one would leave null pointers, which the search cannot take.
constexpr std::array<const char*, 15> OPT_NOISE_MARKERS = {
    "[SIG_SKIP]",        "[ML_DECISION]",   "[FILTERS_LOGGING]",        "[CONSISTENCY]",
    "[DF_CHECK]",        "[TRADE_PARAMS]",  "[SL_SANITY_CAP]",          "[TRACE] BacktesterEngine",
    "Открыта позиция:",  "Закрыта позиция:", "SL перенесён в безубыток", "BE/TRAIL",
    "Фильтры по сигналу", "Отбраковано:",    "ML=disabled"};

// Minimum levels of the libraries' loggers (they and their sub-loggers).
struct LibraryLevel {
  const char* name;
  spdlog::level::level_enum level;
};
constexpr std::array<LibraryLevel, 8> LIBRARY_LEVELS = {{
    {WEBSOCKET_LIBRARY_LOGGER, spdlog::level::info},
    {EXCHANGE_LIBRARY_LOGGER, spdlog::level::info},
    {TELEGRAM_FRAMEWORK_LOGGER, spdlog::level::info},
    {HTTP_CLIENT_LOGGER, spdlog::level::warn},
    {HTTP_TRANSPORT_LOGGER, spdlog::level::warn},
    {AI_SDK_LOGGER, spdlog::level::warn},
    {HTTP_POOL_LOGGER, spdlog::level::warn},
    {TELEGRAM_UPDATER_LOGGER, spdlog::level::off},
}};

// The most specific library rule for a logger name, if any.
const LibraryLevel* library_rule(std::string_view name) {
  // The longest matching name wins, whatever the table order: with rules for "a" and "a.b", the
  // logger "a.b.c" gets the one for "a.b".
  const LibraryLevel* best = nullptr;
  for (const auto& r : LIBRARY_LEVELS) {
    // A null name cannot be turned into a string_view, so it has to be skipped before the
    // comparison.
    if (r.name == nullptr) continue;
    if (logger_name_under(name, r.name) && (!best || std::string_view(r.name).size() > std::string_view(best->name).size()))
      best = &r;
  }
  return best;
}

// Starts at trace so that nothing is cut before setup_logging sets the real level. Relaxed access
// is enough because no other data depends on this value.
std::atomic<int> g_root_level{spdlog::level::trace};

// The root level, or the library's level for its loggers; also for loggers created after the setup.
bool passes_logger_level(const spdlog::details::log_msg& msg) {
  const auto* rule = library_rule(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  // A library rule replaces the root level instead of adding to it: at root level warn, an info
  // record still passes if its library's rule says info. The sink's own level applies as well.
  if (rule) return rule->level != spdlog::level::off && msg.level >= rule->level;
  return msg.level >= g_root_level.load(std::memory_order_relaxed);
}

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view n = py_level_name(msg.level);
    dest.append(n.data(), n.data() + n.size());
  }
  // spdlog clones custom flags together with the formatter that holds them, so each flag must be
  // able to copy itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

class LineFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto s = std::to_string(msg.source.empty() ? 0 : msg.source.line);
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LineFlag>(); }
};

void use_utf8_console() {
#ifdef _WIN32
  try {
    SetConsoleOutputCP(CP_UTF8);
  } catch (...) {
  }
#endif
}

fs::path runtime_dir_or_cwd() {
  try {
    return get_runtime_data_dir();
  } catch (...) {
    return fs::current_path();
  }
}

// Creation errors are ignored and the path is returned anyway, so a missing directory only shows
// when it is listed or a file is opened in it.
fs::path ensure_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

// The prefix and extension must stay equal to those setup_logging passes to prune_log_files, or
// old session files would no longer be found. The timestamp takes 15 characters plus the
// terminator, well within the buffer.
std::string session_file_name() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string("trader_bot_") + buf + ".log";
}

// Only an absent, null or unconvertible value yields the fallback here; an unknown level name
// passes through and is handled by parse_log_level.
std::string read_level_text(const Json& config, std::string_view key, std::string_view fallback) {
  const Json* node = cfg_find(config, std::string("logging.") + std::string(key));
  if (!node || node->is_null()) return std::string(fallback);
  auto s = json_to_string(*node);
  return s ? *s : std::string(fallback);
}

// The caller must hold the state mutex. The returned strong pointers keep the sinks alive while
// the caller works; a sink can still expire between the sweep and lock(), hence the second check.
std::vector<std::shared_ptr<spdlog::sinks::sink>> live_run_sinks_locked(LogState& st) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> out;
  std::erase_if(st.run_sinks, [](const auto& w) { return w.expired(); });
  for (auto& w : st.run_sinks)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

}  // namespace

const char* py_level_name(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// Case and surrounding blanks do not matter, so " warning " gives warn. Only these four names are
// known: "WARN" or "CRITICAL" gives the fallback.
spdlog::level::level_enum parse_log_level(std::string_view name, spdlog::level::level_enum fallback) {
  const std::string up = text::to_upper(text::trim(name));
  if (up == "DEBUG") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  return fallback;
}

// Any kind other than "console" and "run" gets the session layout. The console layout leaves out
// the logger name and line.
std::unique_ptr<spdlog::formatter> make_log_formatter(std::string_view kind) {
  std::string pattern;
  if (kind == "console")
    pattern = "%Y-%m-%d %H:%M:%S,%e - %* - %v";
  else if (kind == "run")
    pattern = "%Y-%m-%d %H:%M:%S,%e.%e - %* - [%n:%&] - %v";
  else
    pattern = "%Y-%m-%d %H:%M:%S,%e - %* - [%n:%&] - %v";
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flags must be registered before set_pattern, which compiles the pattern and looks up '*'
  // and '&' at that moment.
  f->add_flag<LevelNameFlag>('*');
  f->add_flag<LineFlag>('&');
  f->set_pattern(pattern);
  return f;
}

const std::string& current_log_run_id() { return t_run_id; }

// The former id is moved aside and restored on destruction, so scopes nest: after an inner scope
// "b" ends, the outer "a" applies again. Each object must be destroyed on the thread that created
// it and in reverse order of creation.
ScopedLogRunId::ScopedLogRunId(std::string run_id) : previous_(std::move(t_run_id)) { t_run_id = std::move(run_id); }
ScopedLogRunId::~ScopedLogRunId() { t_run_id = std::move(previous_); }

// Matches whole dotted parts only: "a" and "a.b" are under "a", but "ab" is not. After the prefix
// test a longer name has a character at base.size(), so the index is in range.
bool logger_name_under(std::string_view name, std::string_view base) {
  if (name.size() < base.size() || name.substr(0, base.size()) != base) return false;
  return name.size() == base.size() || name[base.size()] == '.';
}

bool NoTelegramNetworkLogsFilter::operator()(const spdlog::details::log_msg& msg) const {
  std::string_view name(msg.logger_name.data(), msg.logger_name.size());
  // The framework's sub-loggers ("telegram.*", "telegram.ext.*"), not its top-level logger.
  if (name.size() > std::string_view(TELEGRAM_FRAMEWORK_LOGGER).size() && logger_name_under(name, TELEGRAM_FRAMEWORK_LOGGER))
    return false;
  // Dropped at every level, errors included, whatever LIBRARY_LEVELS allows.
  for (const char* n : {HTTP_CLIENT_LOGGER, HTTP_TRANSPORT_LOGGER, AI_SDK_LOGGER, HTTP_POOL_LOGGER})
    if (logger_name_under(name, n)) return false;
  return true;
}

// Together with ContextFilter this splits the records between session and run files. Both read the
// id of the calling thread, so they work only while sinks run on the thread that logs.
bool NoContextFilter::operator()(const spdlog::details::log_msg&) const { return current_log_run_id().empty(); }

bool ContextFilter::operator()(const spdlog::details::log_msg&) const { return current_log_run_id() == run_id; }

// Run ids without the "opt_" prefix pass untouched. For "opt_7" an info record is dropped, a
// warning passes, and a warning containing "[SIG_SKIP]" is dropped, because markers are tested
// before the level.
bool OptimizerBacktestNoiseFilter::operator()(const spdlog::details::log_msg& msg) const {
  const std::string& rid = current_log_run_id();
  if (rid.rfind("opt_", 0) != 0) return true;
  std::string_view text(msg.payload.data(), msg.payload.size());
  for (const char* marker : OPT_NOISE_MARKERS)
    if (text.find(marker) != std::string_view::npos) return false;
  return msg.level >= spdlog::level::warn;
}

FilteredSink::FilteredSink(std::shared_ptr<spdlog::sinks::sink> inner, std::vector<Filter> filters, std::string run_id)
    : inner_(std::move(inner)), filters_(std::move(filters)), run_id_(std::move(run_id)) {}

void FilteredSink::log(const spdlog::details::log_msg& msg) {
  // Levels and filters are checked before the mutex is taken, so rejected records cost no waiting.
  // Filters may therefore run on several threads at once and must not change shared state.
  if (!should_log(msg.level) || !passes_logger_level(msg)) return;
  for (const auto& f : filters_)
    if (!f(msg)) return;
  std::lock_guard lk(mu_);
  // After close() another thread may still hold this sink; its records end here.
  if (!inner_) return;
  try {
    // Counted before the write so that a failing record is included: with three records waiting
    // for a flush, a fourth that throws makes four lost.
    ++unflushed_;
    inner_->log(msg);
    // While failing, every record is flushed: only a record that reached the file ends the failure.
    if (failing_ || (msg.level >= flush_level_.load() && msg.level != spdlog::level::off)) {
      inner_->flush();
      unflushed_ = 0;
    }
  } catch (const std::exception& e) {
    note_failure_locked(e.what());
    return;
  } catch (...) {
    note_failure_locked("unknown error");
    return;
  }
  note_success_locked();
}

// A successful flush clears the pending count but does not end a failure; that is left to the next
// logged record.
void FilteredSink::flush() {
  std::lock_guard lk(mu_);
  if (!inner_) return;
  try {
    inner_->flush();
    unflushed_ = 0;
  } catch (const std::exception& e) {
    note_failure_locked(e.what());
  } catch (...) {
    note_failure_locked("unknown error");
  }
}

void FilteredSink::set_report_name(std::string name, MonotonicNow now) {
  std::lock_guard lk(mu_);
  report_name_ = std::move(name);
  now_ = std::move(now);
}

// Runs with mu_ held. Only the first failure of a series can print; later ones just add to the
// loss count. It writes to stderr because logging from here would come back to this sink while its
// mutex is held.
void FilteredSink::note_failure_locked(const char* what) {
  lost_ += unflushed_;
  unflushed_ = 0;
  if (failing_) return;
  failing_ = true;
  const auto now = now_ ? now_() : std::chrono::steady_clock::now();
  // The interval counts from the last printed report, so a sink that keeps failing and recovering
  // does not flood stderr. The result is remembered so that a recovery is announced only if its
  // failure was.
  failure_reported_ = !last_failure_report_ || now - *last_failure_report_ >= FAILURE_REPORT_INTERVAL;
  if (!failure_reported_) return;
  last_failure_report_ = now;
  const std::string& name = report_name_.empty() ? std::string("журнал") : report_name_;
  std::fprintf(stderr, "ERROR: не удалось записать в %s: %s. Остальные журналы продолжают работу.\n", name.c_str(),
               what ? what : "");
  std::fflush(stderr);
}

void FilteredSink::note_success_locked() {
  if (!failing_) return;
  failing_ = false;
  if (!failure_reported_) return;  // lost records counted on to the next reported recovery
  const std::string& name = report_name_.empty() ? std::string("журнал") : report_name_;
  std::fprintf(stderr, "INFO: запись в %s возобновлена, потеряно записей: %zu.\n", name.c_str(), lost_);
  std::fflush(stderr);
  // Reset only after printing: four records lost in an unreported failure and two in the next
  // reported one are announced as six.
  lost_ = 0;
}

void FilteredSink::set_pattern(const std::string& pattern) {
  std::lock_guard lk(mu_);
  if (inner_) inner_->set_pattern(pattern);
}

void FilteredSink::set_formatter(std::unique_ptr<spdlog::formatter> f) {
  std::lock_guard lk(mu_);
  if (inner_) inner_->set_formatter(std::move(f));
}

// Flush errors are ignored because the sink is going away in any case. Dropping the inner sink
// releases the file once no one else holds it, and the other methods then do nothing.
void FilteredSink::close() {
  std::lock_guard lk(mu_);
  try {
    if (inner_) inner_->flush();
  } catch (...) {
  }
  inner_.reset();
}

// Keeps the newest files and removes the rest: with keep 4 and six matches, the two oldest go
// unless they are in use. An unreadable directory makes the iterator throw, which both callers
// catch.
void prune_log_files(const fs::path& dir, std::string_view prefix, std::string_view suffix, std::size_t keep,
                     const std::vector<fs::path>& in_use) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Keeps prefix and suffix from overlapping in a short name and the subtraction two lines below
    // from wrapping around.
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    auto t = fs::last_write_time(e.path(), ec);
    if (ec) continue;
    files.emplace_back(t, e.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < files.size(); ++i) {
    const bool open = std::any_of(in_use.begin(), in_use.end(), [&](const fs::path& p) {
      std::error_code ec;
      // Compares the files themselves, not the spelling of their paths. On an error, such as a
      // path that does not exist yet, the result is false.
      return fs::equivalent(p, files[i].second, ec);
    });
    if (open) continue;
    std::error_code ec;
    fs::remove(files[i].second, ec);  // a file that cannot be deleted stays
  }
}

fs::path bot_logs_dir() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.bot_logs_override ? *st.bot_logs_override : runtime_folder(RuntimeFolder::bot_logs, runtime_dir_or_cwd());
}

fs::path backtest_logs_dir() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.backtest_logs_override ? *st.backtest_logs_override
                                   : runtime_folder(RuntimeFolder::backtest_logs, runtime_dir_or_cwd());
}

// Empty until setup_logging has chosen a file.
fs::path session_log_path() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.session_path.value_or(fs::path{});
}

void set_log_dirs_for_tests(std::optional<fs::path> bot_logs, std::optional<fs::path> backtest_logs) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.bot_logs_override = std::move(bot_logs);
  st.backtest_logs_override = std::move(backtest_logs);
}

void reset_session_log_for_tests() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  st.session_path.reset();
}

// May be called again to apply changed levels. The directory helpers run first because they lock
// the same non-recursive mutex that is taken further down. Failed pruning is only reported, so
// logging still starts.
void setup_logging(const Json& config) {
  const fs::path logs = ensure_dir(bot_logs_dir());
  ensure_dir(backtest_logs_dir());
  try {
    prune_log_files(logs, "trader_bot_", ".log", 4);
  } catch (const std::exception& e) {
    std::cout << "ERROR: не удалось очистить старые лог-файлы в " << logs.string() << ": " << e.what() << std::endl;
  }
  use_utf8_console();

  auto dist = shared_log_sink();
  dist->set_level(spdlog::level::trace);
  // Running backtests keep their run files across a reconfiguration.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> keep;
  fs::path session;
  {
    auto& st = state();
    std::lock_guard lk(st.mu);
    keep = live_run_sinks_locked(st);
    // Chosen only on the first call, so a reconfiguration goes on writing to the same file, which
    // is opened for appending below.
    if (!st.session_path) st.session_path = logs / session_file_name();
    session = *st.session_path;
  }
  // The old session and console sinks are closed explicitly, which lets go of the session file
  // before it is reopened. Run sinks are skipped because their backtests still write to them.
  for (auto& s : dist->sinks()) {
    if (std::find(keep.begin(), keep.end(), s) != keep.end()) continue;
    if (auto fsink = std::dynamic_pointer_cast<FilteredSink>(s)) fsink->close();
  }
  dist->set_sinks({});

  const std::string console_name = text::to_upper(read_level_text(config, "console_level", "INFO"));
  const std::string file_name = text::to_upper(read_level_text(config, "file_level", "DEBUG"));
  const auto console_level = parse_log_level(console_name, spdlog::level::info);
  const auto file_level = parse_log_level(file_name, spdlog::level::debug);
  // The lower level wins so that no record wanted by either sink is cut early: console INFO and
  // file DEBUG give debug. It also limits run files: with both at WARNING, their non-library
  // records start at warning as well.
  const auto root_level = std::min(console_level, file_level);

  std::vector<FilteredSink::Filter> bot_filters = {NoTelegramNetworkLogsFilter{}, NoContextFilter{}};
  auto file_inner = std::make_shared<spdlog::sinks::basic_file_sink_mt>(session.string(), false);
  auto file_sink = std::make_shared<FilteredSink>(file_inner, bot_filters);
  file_sink->set_formatter(make_log_formatter("session"));
  file_sink->set_level(file_level);
  // A crash must not lose the last informative lines of the session file.
  file_sink->set_flush_level(spdlog::level::info);
  file_sink->set_report_name(session.string());

  auto console_inner = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto console_sink = std::make_shared<FilteredSink>(console_inner, bot_filters);
  console_sink->set_formatter(make_log_formatter("console"));
  console_sink->set_level(console_level);
  console_sink->set_report_name("консоль");

  g_root_level.store(root_level);
  dist->add_sink(file_sink);
  dist->add_sink(console_sink);
  for (auto& s : keep) dist->add_sink(s);

  // This sets the level of every registered logger, so the library levels have to be set after it
  // or they would be overwritten.
  spdlog::set_level(root_level);
  for (const auto& r : LIBRARY_LEVELS) {
    if (r.name == nullptr) continue;
    get_logger(r.name)->set_level(r.level);
  }

  QB_LOG_INFO(get_logger("utils.logging_config"), "Логгер настроен. Уровень консоли: {}, уровень файла: {}. Файл: {}",
              py_level_name(console_level), py_level_name(file_level), session.string());
}

// The id serves as file name and as filter, so records arrive only from threads whose
// ScopedLogRunId is exactly this id. Pass the returned sink to remove_backtest_run_logging when
// the run ends.
LogSinkPtr setup_backtest_run_logging(const std::string& run_id) {
  const fs::path dir = ensure_dir(backtest_logs_dir());
  ensure_dir(bot_logs_dir());
  const fs::path file = dir / (run_id + ".log");
  std::shared_ptr<FilteredSink> sink;
  {
    // Pruning, opening and registering under one lock: a run starting at the same time never
    // deletes a file that another run has just opened.
    auto& st = state();
    std::lock_guard lk(st.mu);
    std::erase_if(st.run_sinks, [](const auto& w) { return w.expired(); });
    // The run's own file is listed too: one left by an earlier run with this id is not deleted
    // here but truncated when opened below.
    std::vector<fs::path> in_use{file};
    for (const auto& w : st.run_sinks)
      if (auto s = w.lock()) in_use.push_back(dir / (s->run_id() + ".log"));
    try {
      // The empty prefix makes every .log file in the directory a candidate. Files of running
      // backtests stay even beyond the four newest.
      prune_log_files(dir, "", ".log", 4, in_use);
    } catch (const std::exception& e) {
      std::cout << "ERROR: не удалось очистить старые лог-файлы в " << dir.string() << ": " << e.what() << std::endl;
    }
    auto inner = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    sink = std::make_shared<FilteredSink>(
        inner, std::vector<FilteredSink::Filter>{ContextFilter{run_id}, OptimizerBacktestNoiseFilter{}}, run_id);
    sink->set_formatter(make_log_formatter("run"));
    sink->set_report_name(file.string());
    // Optimizer runs are cut at warning by the level already, which spares the marker search for
    // lower records.
    sink->set_level(run_id.rfind("opt_", 0) == 0 ? spdlog::level::warn : spdlog::level::debug);
    st.run_sinks.push_back(sink);
  }
  shared_log_sink()->add_sink(sink);
  return sink;
}

// A null sink is ignored. The sink leaves the registry first, so a setup_logging that starts
// afterwards does not carry it over.
void remove_backtest_run_logging(const LogSinkPtr& sink) {
  if (!sink) return;
  {
    auto& st = state();
    std::lock_guard lk(st.mu);
    std::erase_if(st.run_sinks, [&](const auto& w) {
      auto s = w.lock();
      return !s || s == sink;
    });
  }
  try {
    shared_log_sink()->remove_sink(sink);
  } catch (...) {
  }
  // Closed last, after it is detached; a record still on its way from another thread then finds no
  // inner sink and is dropped.
  sink->close();
}

}  // namespace qb
