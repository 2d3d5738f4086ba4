/*
 * Checks where log records go and how they look there. setup_logging puts a session file and a
 * console behind one shared sink, and setup_backtest_run_logging adds a file per run that receives
 * only records tagged with that run's id. The fixture points both log directories to a temporary
 * folder, resets the session state and drops the sinks afterwards; tests write records and then
 * read the files back. The last two tests drive FilteredSink directly, with fake inner sinks and a
 * hand-moved clock, to check its failure reports.
 */
#include "runtime/logging_config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using qb::Json;

namespace {

std::string slurp(const fs::path& p) {
  // Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  // A final newline does not produce an extra empty entry, so the size equals the number of
  // records when they are single lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LoggingConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of tests running in parallel apart.
    root_ = fs::temp_directory_path() /
            ("qb_logcfg_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Must come before a test calls setup_logging, or its files would land in the real log
    // directories.
    qb::set_log_dirs_for_tests(root_ / "bot_logs", root_ / "backtest_logs");
    qb::reset_session_log_for_tests();
  }
  void TearDown() override {
    // Lets go of the sinks, and the files they hold open, before the folder is deleted.
    qb::shared_log_sink()->set_sinks({});
    qb::reset_session_log_for_tests();
    qb::set_log_dirs_for_tests(std::nullopt, std::nullopt);
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(root_, ec);
  }
  static Json levels(const std::string& console, const std::string& file) {
    return Json{{"logging", {{"console_level", console}, {"file_level", file}}}};
  }
  std::string session_text() {
    // Records below the flush level may still sit in the file buffer, so a test reading DEBUG
    // lines needs this first.
    qb::shared_log_sink()->flush();
    return slurp(qb::session_log_path());
  }
  fs::path root_;
};

TEST_F(LoggingConfigTest, SessionFileNameAndLineFormat) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  const auto name = qb::session_log_path().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(trader_bot_\d{8}_\d{6}\.log)"))) << name;
  EXPECT_EQ(qb::session_log_path().parent_path(), root_ / "bot_logs");

  auto log = qb::get_logger("core.websocket");
  // The expected number is that of the very next line, so nothing may be put between this line and
  // the warning call.
  const int line = __LINE__ + 1;
  QB_LOG_WARNING(log, "[WS] переподключение {}", 3);
  QB_LOG_DEBUG(log, "debug line");
  QB_LOG_ERROR(log, "error line");
  QB_LOG_CRITICAL(log, "critical line");

  const auto text = session_text();
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  // The line number comes from the call site through the macro, and the dot in the logger name is
  // escaped to match literally.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(ts + " - WARNING - \\[core\\.websocket:" + std::to_string(line) + "\\] - \\[WS\\] переподключение 3\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(ts + R"( - DEBUG - \[core\.websocket:\d+\] - debug line)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(ts + R"( - ERROR - \[core\.websocket:\d+\] - error line)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(ts + R"( - CRITICAL - \[core\.websocket:\d+\] - critical line)")));
  // The setup writes this record itself, so it is in the session file before a test logs anything.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(ts + R"( - INFO - \[utils\.logging_config:\d+\] - Логгер настроен\. Уровень консоли: INFO, уровень файла: DEBUG\. Файл: .*trader_bot_\d{8}_\d{6}\.log)")))
      << text;
}

TEST_F(LoggingConfigTest, SessionFileHoldsInfoLinesWithoutAFlush) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  QB_LOG_DEBUG(qb::get_logger("kelvost_bot"), "debug before");
  QB_LOG_INFO(qb::get_logger("kelvost_bot"), "[RUNTIME] written at once");
  // Reads the file directly because session_text would flush and hide what is tested: the INFO
  // record has to push itself and the buffered DEBUG line before it to disk.
  const auto text = slurp(qb::session_log_path());
  EXPECT_NE(text.find("debug before"), std::string::npos) << text;
  EXPECT_NE(text.find("[RUNTIME] written at once\n"), std::string::npos) << text;
}

TEST_F(LoggingConfigTest, ConsoleLineFormat) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  ::testing::internal::CaptureStdout();
  // Capturing began after the setup, so the setup's own record is not in the output, and
  // regex_match then demands that this single line is everything printed. The console format
  // leaves out logger name and line number.
  QB_LOG_INFO(qb::get_logger("kelvost_bot"), "[RUNTIME] hello");
  QB_LOG_DEBUG(qb::get_logger("kelvost_bot"), "not on console");
  qb::shared_log_sink()->flush();
  // The C library buffers stdout, so text still held there would be missing from the capture.
  std::fflush(stdout);
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - \[RUNTIME\] hello\n)")))
      << out;
}

TEST_F(LoggingConfigTest, PrunesToFourNewestOldSessionFiles) {
  const auto dir = root_ / "bot_logs";
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 6; ++i) {
    const auto p = dir / ("trader_bot_2020010" + std::to_string(i) + "_000000.log");
    // The temporary stream closes at the end of this statement, so its write cannot overwrite the
    // time set on the next line.
    std::ofstream(p) << "old " << i;
    fs::last_write_time(p, now - std::chrono::hours(10 - i));  // file 5 is the newest
  }
  // Does not have the name of a session file, so pruning must leave it alone.
  std::ofstream(dir / "other.log") << "kept";
  qb::setup_logging(levels("INFO", "DEBUG"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Four old session files, the new one and other.log. Files 0 and 1 are the oldest and have to be
  // gone.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "other.log");
  for (int i = 2; i < 6; ++i)
    EXPECT_NE(std::find(names.begin(), names.end(), "trader_bot_2020010" + std::to_string(i) + "_000000.log"), names.end());
  EXPECT_TRUE(fs::exists(qb::session_log_path()));
}

// "verbose" is no level and gives INFO for the console. CRITICAL is not accepted for the file and
// gives DEBUG, and missing or null values give the defaults INFO and DEBUG.
TEST_F(LoggingConfigTest, LevelsReadUpperCasedWithFallbacks) {
  struct Case {
    Json config;
    std::string console, file;
  } cases[] = {
      {levels("warning", "info"), "WARNING", "INFO"},
      {levels("INFO", "CRITICAL"), "INFO", "DEBUG"},
      {levels("verbose", "error"), "INFO", "ERROR"},
      {Json::object(), "INFO", "DEBUG"},
      {Json{{"logging", {{"console_level", nullptr}}}}, "INFO", "DEBUG"},
  };
  for (const auto& c : cases) {
    qb::reset_session_log_for_tests();
    std::error_code ec;
    // Session names carry the time only to the second, so two cases can get the same name. Without
    // this, text from the previous case could satisfy the check.
    fs::remove_all(root_ / "bot_logs", ec);
    ::testing::internal::CaptureStdout();
    // the "configured" line is at INFO; make it visible by keeping a DEBUG file sink
    qb::setup_logging(c.config);
    ::testing::internal::GetCapturedStdout();
    qb::shared_log_sink()->flush();
    const auto text = slurp(qb::session_log_path());
    const std::string expect = "Уровень консоли: " + c.console + ", уровень файла: " + c.file + ".";
    if (c.file == "ERROR") {
      EXPECT_EQ(text.find("Логгер настроен"), std::string::npos);  // INFO is below the file level
    } else {
      EXPECT_NE(text.find(expect), std::string::npos) << c.config.dump() << "\n" << text;
    }
  }
}

TEST_F(LoggingConfigTest, SecondSetupAppendsToSameFileWithOneConsoleSink) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  const auto first = qb::session_log_path();
  QB_LOG_INFO(qb::get_logger("a"), "first record");
  qb::setup_logging(levels("ERROR", "DEBUG"));
  EXPECT_EQ(qb::session_log_path(), first);
  // The session file and one console. A setup that added its sinks without replacing the old ones
  // would print records twice.
  EXPECT_EQ(qb::shared_log_sink()->sinks().size(), 2u);
  QB_LOG_INFO(qb::get_logger("a"), "second record");
  const auto text = session_text();
  EXPECT_NE(text.find("first record"), std::string::npos);
  EXPECT_NE(text.find("second record"), std::string::npos);
}

// Filtering goes by dotted name parts: "telegram.bot" is held back, while the bare "telegram" and
// the lookalike "telegramish" pass. A warning level is used so that the quieter levels of library
// loggers cannot be the reason a record is absent.
TEST_F(LoggingConfigTest, NetworkLibraryLoggersStayOutOfSessionFile) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  const std::pair<const char*, bool> cases[] = {
      {"telegram", true},        {"telegram.bot", false},   {"telegram.ext.application", false},
      {"telegram.ext.updater", false}, {"net.http", false}, {"net.transport", false},
      {"net.pool", false},       {"ai_sdk.client", false},  {"net.websocket", true},
      {"exchange", true},        {"telegramish", true},     {"core.client", true},
  };
  for (const auto& [name, visible] : cases) QB_LOG_WARNING(qb::get_logger(name), "net-record-from-{}", name);
  const auto text = session_text();
  // The newline after the name matters: without it, a search for the "telegram" record could match
  // the one from "telegram.bot".
  for (const auto& [name, visible] : cases)
    EXPECT_EQ(text.find(std::string("net-record-from-") + name + "\n") != std::string::npos, visible) << name;
}

// Both outputs are at DEBUG, so a missing debug line can only come from the library's own limit.
// The limit also has to reach child loggers that first appear after the setup.
TEST_F(LoggingConfigTest, LibraryLoggersQuietened) {
  qb::setup_logging(levels("DEBUG", "DEBUG"));
  QB_LOG_DEBUG(qb::get_logger("net.websocket"), "ws-debug");
  QB_LOG_INFO(qb::get_logger("net.websocket"), "ws-info");
  QB_LOG_DEBUG(qb::get_logger("exchange.rest"), "exchange-sub-debug");  // created after the setup
  QB_LOG_DEBUG(qb::get_logger("core.data_handler"), "own-debug");
  const auto text = session_text();
  EXPECT_EQ(text.find("ws-debug"), std::string::npos);
  EXPECT_NE(text.find("ws-info"), std::string::npos);
  EXPECT_EQ(text.find("exchange-sub-debug"), std::string::npos);
  EXPECT_NE(text.find("own-debug"), std::string::npos);
}

TEST_F(LoggingConfigTest, RunIdsKeepBotAndRunRecordsApart) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  auto log = qb::get_logger("app.backtest_runner");
  // Both runs write through the same logger, so only the run id on a record can decide which file
  // gets it.
  auto sink_a = qb::setup_backtest_run_logging("bt_a");
  auto sink_b = qb::setup_backtest_run_logging("bt_b");
  qb::RunLogAdapter run_a(log, "bt_a"), run_b(log, "bt_b");
  QB_LOG_DEBUG(run_a, "record of a");
  QB_LOG_INFO(run_b, "record of b");
  QB_LOG_INFO(log, "record of the bot");
  qb::remove_backtest_run_logging(sink_a);
  qb::remove_backtest_run_logging(sink_b);
  // Removing a null sink must be accepted, so a caller need not check first.
  qb::remove_backtest_run_logging(nullptr);
  QB_LOG_INFO(run_a, "after removal");

  // No flush is requested here: removing a run's sink has to leave its file complete, including
  // the DEBUG record of run a.
  const auto a = slurp(root_ / "backtest_logs" / "bt_a.log");
  const auto b = slurp(root_ / "backtest_logs" / "bt_b.log");
  const auto bot = session_text();
  EXPECT_NE(a.find("record of a"), std::string::npos);
  EXPECT_EQ(a.find("record of b"), std::string::npos);
  EXPECT_EQ(a.find("record of the bot"), std::string::npos);
  EXPECT_EQ(a.find("after removal"), std::string::npos);
  EXPECT_NE(b.find("record of b"), std::string::npos);
  EXPECT_EQ(bot.find("record of a"), std::string::npos);
  EXPECT_EQ(bot.find("record of b"), std::string::npos);
  EXPECT_NE(bot.find("record of the bot"), std::string::npos);
  // Only the session file and the console remain, which shows that both run sinks were really
  // detached.
  EXPECT_EQ(qb::shared_log_sink()->sinks().size(), 2u);

  // run format: the milliseconds appear twice
  EXPECT_TRUE(std::regex_search(
      a, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},(\d{3})\.\1 - DEBUG - \[app\.backtest_runner:\d+\] - record of a\n)")))
      << a;
}

// With both levels at INFO a DEBUG record is stopped before it reaches a sink, so the run file
// cannot get it. In the test above the file level is DEBUG and the run's debug record does arrive.
TEST_F(LoggingConfigTest, RootLevelHoldsBackRunDebugRecords) {
  qb::setup_logging(levels("INFO", "INFO"));
  auto sink = qb::setup_backtest_run_logging("bt_root");
  qb::RunLogAdapter run(qb::get_logger("app.backtest_runner_late"), "bt_root");
  QB_LOG_DEBUG(run, "debug of run");
  QB_LOG_INFO(run, "info of run");
  qb::remove_backtest_run_logging(sink);
  const auto text = slurp(root_ / "backtest_logs" / "bt_root.log");
  EXPECT_EQ(text.find("debug of run"), std::string::npos);
  EXPECT_NE(text.find("info of run"), std::string::npos);
}

TEST_F(LoggingConfigTest, OptimiserRunsDropNoiseAndLowLevels) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  auto log = qb::get_logger("core.backtester");
  // The "opt_" start of the id selects the stricter rules: records below WARNING are dropped, and
  // so are those with a noise marker, whatever their level.
  auto opt = qb::setup_backtest_run_logging("opt_BTCUSDT_1");
  auto bt = qb::setup_backtest_run_logging("bt_plain");
  qb::RunLogAdapter o(log, "opt_BTCUSDT_1"), b(log, "bt_plain");
  QB_LOG_INFO(o, "opt info");
  QB_LOG_WARNING(o, "opt warning");
  QB_LOG_WARNING(o, "[SIG_SKIP] opt noisy warning");
  // An ERROR with a marker in the middle of its text still goes, so the filter searches the whole
  // message and outranks the level.
  QB_LOG_ERROR(o, "x Открыта позиция: y");
  QB_LOG_ERROR(o, "opt error");
  QB_LOG_DEBUG(b, "[SIG_SKIP] bt debug");
  QB_LOG_INFO(b, "Закрыта позиция: bt info");
  qb::remove_backtest_run_logging(opt);
  qb::remove_backtest_run_logging(bt);

  const auto o_text = slurp(root_ / "backtest_logs" / "opt_BTCUSDT_1.log");
  const auto lines = lines_of(o_text);
  // Of five optimiser records only the plain warning and the plain error are left.
  ASSERT_EQ(lines.size(), 2u) << o_text;
  EXPECT_NE(lines[0].find("opt warning"), std::string::npos);
  EXPECT_NE(lines[1].find("opt error"), std::string::npos);
  const auto b_text = slurp(root_ / "backtest_logs" / "bt_plain.log");
  EXPECT_NE(b_text.find("[SIG_SKIP] bt debug"), std::string::npos);
  EXPECT_NE(b_text.find("Закрыта позиция: bt info"), std::string::npos);
}

TEST_F(LoggingConfigTest, RunFileReopenedEmptyAndPrunedToFour) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  const auto dir = root_ / "backtest_logs";
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto p = dir / ("old_" + std::to_string(i) + ".log");
    std::ofstream(p) << "x";
    // Ages run from 10 hours for file 0 down to 6 hours for file 4.
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  std::ofstream(dir / "bt_same.log") << "stale content\n";
  // As the newest file, bt_same takes one of the four places, which leaves room for files 2, 3 and
  // 4.
  fs::last_write_time(dir / "bt_same.log", now);
  auto sink = qb::setup_backtest_run_logging("bt_same");
  qb::remove_backtest_run_logging(sink);
  // Reusing a run id starts the file afresh, unlike the session file, which is appended to.
  EXPECT_EQ(slurp(dir / "bt_same.log"), "");
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".log";
  EXPECT_EQ(n, 4u);  // bt_same plus the three newest old ones
  EXPECT_FALSE(fs::exists(dir / "old_0.log"));
  EXPECT_FALSE(fs::exists(dir / "old_1.log"));
}

// Runs at once: a new run never deletes the file of a run that is still writing, however old.
TEST_F(LoggingConfigTest, PruningSparesTheFilesOfOpenRuns) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  const auto dir = root_ / "backtest_logs";
  const auto now = fs::file_time_type::clock::now();
  auto open_run = qb::setup_backtest_run_logging("tg_open");
  // Makes the open file by far the oldest, so age alone would have it deleted first.
  fs::last_write_time(dir / "tg_open.log", now - std::chrono::hours(100));
  for (int i = 0; i < 6; ++i) {
    const auto p = dir / ("old_" + std::to_string(i) + ".log");
    std::ofstream(p) << "x";
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  // Opening a run is what triggers pruning, so this call is the one that could delete tg_open.log.
  auto opt = qb::setup_backtest_run_logging("opt_BTCUSDT_15m_001");
  qb::remove_backtest_run_logging(opt);
  EXPECT_TRUE(fs::exists(dir / "tg_open.log"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The open run does not use up a place, so the four newest closed files stay. The optimiser file
  // did not exist before the call and comes on top of them, whereas bt_same in the previous test
  // already existed and was counted.
  EXPECT_EQ(names, (std::vector<std::string>{"old_2.log", "old_3.log", "old_4.log", "old_5.log", "opt_BTCUSDT_15m_001.log",
                                      "tg_open.log"}));
  qb::RunLogAdapter run(qb::get_logger("app.backtest_runner"), "tg_open");
  QB_LOG_INFO(run, "still writing");
  qb::remove_backtest_run_logging(open_run);
  EXPECT_NE(slurp(dir / "tg_open.log").find("still writing"), std::string::npos);
  // Once closed, it is old like any other file.
  fs::last_write_time(dir / "tg_open.log", now - std::chrono::hours(100));
  // Closing the run ended its protection, and at 100 hours it is again the oldest file.
  auto next = qb::setup_backtest_run_logging("tg_next");
  qb::remove_backtest_run_logging(next);
  EXPECT_FALSE(fs::exists(dir / "tg_open.log"));
}

TEST_F(LoggingConfigTest, SetupKeepsRunningBacktestSink) {
  qb::setup_logging(levels("INFO", "DEBUG"));
  auto sink = qb::setup_backtest_run_logging("bt_keep");
  // The second setup replaces the session and console sinks, but the sink of a run in progress has
  // to survive it.
  qb::setup_logging(levels("INFO", "DEBUG"));
  qb::RunLogAdapter run(qb::get_logger("app.backtest_runner"), "bt_keep");
  QB_LOG_INFO(run, "after reconfiguration");
  qb::remove_backtest_run_logging(sink);
  EXPECT_NE(slurp(root_ / "backtest_logs" / "bt_keep.log").find("after reconfiguration"), std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Continues behind the last match, so overlapping matches are not counted. part must not be
  // empty, or the position would not advance.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(LoggingConfigTest, FullDiskFileSinkLeavesConsoleLines) {
  // A Linux device that refuses writes as if the disk were full; elsewhere the test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  qb::setup_logging(levels("INFO", "DEBUG"));
  auto dist = qb::shared_log_sink();
  ASSERT_EQ(dist->sinks().size(), 2u);
  // Relies on the order set up by setup_logging: session file first, console second.
  auto console = dist->sinks()[1];
  // the session file on a full disk, before the console as in the real setup
  auto full = std::make_shared<qb::FilteredSink>(std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/full"),
                                                 std::vector<qb::FilteredSink::Filter>{});
  // File output is buffered, so the write error shows only on a flush. Flushing from INFO upward
  // makes the three records below run into it.
  full->set_flush_level(spdlog::level::info);
  full->set_report_name("/dev/full");
  // The failing sink stands first on purpose: if its exception escaped, the console behind it
  // would miss the record.
  dist->set_sinks({full, console});

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto log = qb::get_logger("trading.close_finalizer");
  QB_LOG_INFO(log, "first line");
  QB_LOG_ERROR(log, "[BTCUSDT] Ошибка записи статистики: No space left on device");
  QB_LOG_WARNING(log, "third line");
  dist->flush();
  std::fflush(stdout);
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("INFO - first line\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR - [BTCUSDT] Ошибка записи статистики: No space left on device\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING - third line\n"), std::string::npos) << out;
  // Three records fail but one report is printed, because repeats within the interval are held
  // back.
  EXPECT_EQ(count_of(err, "ERROR: не удалось записать в /dev/full"), 1u) << err;
  // This is the heading of spdlog's built-in error handler. Its absence shows that the sink dealt
  // with the failure itself.
  EXPECT_EQ(err.find("LOG ERROR"), std::string::npos) << err;
}

// Fails while `failing` is set.
class SwitchableSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool failing = false;
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Throws before storing, so lines holds only records that got through.
    if (failing) throw spdlog::spdlog_ex("No space left on device");
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// Both kinds of report follow the failure interval. An outage that starts too soon after a
// reported one stays silent, and so does its recovery, but its lost records are carried over into
// the next recovery report.
TEST(FilteredSinkTest, FailureAndRecoveryReportedAtMostOncePerInterval) {
  auto inner = std::make_shared<SwitchableSink>();
  // The clock moves only when a step advances it. It starts at zero, so the first failure also has
  // to be reported at time zero, with no earlier report to measure from.
  auto now = std::chrono::steady_clock::time_point{};
  qb::FilteredSink sink(inner, {});
  sink.set_report_name("bot.log", [&] { return now; });
  auto record = [&](const char* text) {
    sink.log(spdlog::details::log_msg("x", spdlog::level::info, text));
  };
  struct Step {
    bool failing;
    // Added to the clock before the step's record is written.
    std::chrono::seconds advance;
    const char* report;  // what stderr gets, "" for nothing
  } steps[] = {
      {false, std::chrono::seconds(0), ""},
      {true, std::chrono::seconds(0), "ERROR: не удалось записать в bot.log: No space left on device."},
      {true, std::chrono::seconds(1), ""},
      {false, std::chrono::seconds(1), "INFO: запись в bot.log возобновлена, потеряно записей: 2.\n"},
      {true, std::chrono::seconds(10), ""},  // within the interval of the last failure report
      {false, std::chrono::seconds(1), ""},
      {true, qb::FilteredSink::FAILURE_REPORT_INTERVAL, "ERROR: не удалось записать в bot.log"},
      {false, std::chrono::seconds(1), "INFO: запись в bot.log возобновлена, потеряно записей: 2.\n"},
  };
  // Steps 2 and 3 lose one record each, so step 4 reports 2. Step 5 loses one at 12 seconds, still
  // within the interval, and step 6 recovers in silence. Step 7 loses another, so the final report
  // again says 2.
  for (const auto& step : steps) {
    inner->failing = step.failing;
    now += step.advance;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(record("line"));
    EXPECT_NO_THROW(sink.flush());
    const auto err = ::testing::internal::GetCapturedStderr();
    // Failure reports are compared by their beginning only, so text after the expected part is
    // allowed.
    if (*step.report == '\0')
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(step.report, 0), 0u) << err;
  }
  // The four steps with a working sink each stored one line.
  EXPECT_EQ(inner->lines.size(), 4u);
}

// Keeps records in a buffer until a flush, as a file does; a failing flush drops the buffer.
class BufferingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool failing = false;
  std::vector<std::string> pending, lines;

 protected:
  // Accepting a record does not fail, so an error appears only at a flush, after several records
  // may have gathered.
  void sink_it_(const spdlog::details::log_msg& msg) override { pending.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {
    if (failing) {
      // Cleared before the throw, so a later flush cannot bring the lost records back.
      pending.clear();
      throw spdlog::spdlog_ex("No space left on device");
    }
    lines.insert(lines.end(), pending.begin(), pending.end());
    pending.clear();
  }
};

// The records lost on a full disk are every record of the failed write: those kept unflushed below
// the flush level go with it.
TEST(FilteredSinkTest, TheLostCountHoldsTheBufferedRecordsOfAFailedWrite) {
  auto inner = std::make_shared<BufferingSink>();
  auto now = std::chrono::steady_clock::time_point{};
  qb::FilteredSink sink(inner, {});
  // Records below INFO stay buffered, and an INFO or WARN record triggers the flush that can fail.
  sink.set_flush_level(spdlog::level::info);
  sink.set_report_name("bot.log", [&] { return now; });
  auto record = [&](spdlog::level::level_enum level) { sink.log(spdlog::details::log_msg("x", level, "line")); };
  record(spdlog::level::info);  // written
  inner->failing = true;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) record(spdlog::level::debug);  // buffered
  // The six buffered debug records and this one make 7, and the warning after it makes 8, the
  // number the recovery report must name. Counting failed calls alone would give 2.
  record(spdlog::level::info);                               // the write that fails: 7 records gone
  record(spdlog::level::warn);                               // one more
  inner->failing = false;
  now += std::chrono::seconds(1);
  // The first flush that succeeds again, which is what brings out the recovery report.
  record(spdlog::level::info);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO: запись в bot.log возобновлена, потеряно записей: 8.\n"), std::string::npos) << err;
  // The INFO records written before and after the outage; nothing from the failed writes
  // reappears.
  EXPECT_EQ(inner->lines.size(), 2u);
}

}  // namespace
