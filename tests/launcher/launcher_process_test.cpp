#include "launcher/launcher_window.hpp"
#include "launcher/process_control.hpp"

#include "launcher/status_checks.hpp"
#include "launcher_test_support.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"

#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace qb::launcher;
using namespace qb::launcher::test;
using qb::Json;

namespace {

std::unique_ptr<QuorvelLauncher> window(LauncherSandbox& sb, const QString& mode = "wait") {
  LauncherOptions o = sb.options();
  o.bot_command = QStringList{QB_STAND_IN_BOT, mode};
  o.stop_timings.timeout = std::chrono::milliseconds(3000);
  o.stop_timings.poll = std::chrono::milliseconds(20);
  o.stop_timings.after_kill = std::chrono::milliseconds(100);
  return std::make_unique<QuorvelLauncher>(std::move(o));
}

// What the stand-in wrote about itself: "cwd" and the environment as "env:NAME".
std::map<std::string, std::string> stand_in_report(const LauncherSandbox& sb) {
  std::map<std::string, std::string> out;
  const fs::path p = sb.user() / "stand_in_report.txt";
  if (!wait_until([&] { return fs::exists(p); })) return out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::int64_t recorded_pid(const LauncherSandbox& sb) {
  return state_pid(load_state(sb.user() / "data" / "launcher_state.json"));
}

// Options that start the real bot program, linked into the sandbox's install folder laid out like a
// project folder, so that whatever it writes stays in the sandbox.
LauncherOptions real_bot_options(const LauncherSandbox& sb) {
  LauncherOptions o = sb.options();
  fs::create_directories(sb.app() / "src" / "runtime");
  std::ofstream(sb.app() / "CMakeLists.txt") << "# stand-in project folder\n";
  const fs::path program = sb.app() / "QuorvelBot";
  std::error_code link_error;
  fs::create_hard_link(QB_REAL_BOT, program, link_error);
  if (link_error) fs::copy_file(QB_REAL_BOT, program, fs::copy_options::overwrite_existing);
  o.bot_command = QStringList{QString::fromStdString(program.string())};
  return o;
}

void kill_quietly(std::int64_t pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace

TEST(ProcessControl, EnvFileForTheStartCheck) {
  LauncherSandbox sb;
  sb.write_user(".env",
                "# comment\n  BINANCE_API_KEY = abc  \nBINANCE_API_SECRET=   \nTELEGRAM_TOKEN=\"\"\nexport LOG_CHAT_ID=1\n"
                "noequals\nTELEGRAM_CHAT_ID=1\nTELEGRAM_CHAT_ID=2=3\n\xff\xfeLOG_BOT_TOKEN=t\xff\n");
  auto env = parse_env(sb.user() / ".env");
  EXPECT_EQ(env["BINANCE_API_KEY"], "abc");
  EXPECT_EQ(env["TELEGRAM_TOKEN"], "\"\"");  // quotes stay
  EXPECT_EQ(env["TELEGRAM_CHAT_ID"], "2=3");
  EXPECT_EQ(env["LOG_BOT_TOKEN"], "t");  // undecodable bytes dropped
  EXPECT_EQ(env.count("LOG_CHAT_ID"), 0u);  // "export " is part of the key
  EXPECT_EQ(missing_required_env_keys(env), (std::vector<std::string>{"BINANCE_API_SECRET"}));  // the log channel is optional
  EXPECT_TRUE(parse_env(sb.user() / "absent").empty());
}

TEST(ProcessControl, RecordReading) {
  LauncherSandbox sb;
  const struct {
    const char* json;
    std::int64_t pid;
  } cases[] = {{R"({"pid": 123})", 123}, {R"({"pid": "77"})", 77}, {R"({"pid": "abc"})", 0},
               {R"({"pid": ""})", 0},    {R"({"pid": null})", 0},  {R"({})", 0},
               {R"({"pid": true})", 0},  {R"({"pid": 12.0})", 12}};
  for (const auto& c : cases) EXPECT_EQ(state_pid(Json::parse(c.json)), c.pid) << c.json;
  const fs::path p = sb.user() / "data" / "launcher_state.json";
  sb.write_user("data/launcher_state.json", "[1, 2]");
  EXPECT_TRUE(load_state(p).empty());
  sb.write_user("data/launcher_state.json", "{broken");
  EXPECT_TRUE(load_state(p).empty());
  save_state(p, Json::parse(R"({"pid": 5, "cwd": "Папка"})"));
  EXPECT_EQ(read_text(p), "{\n  \"pid\": 5,\n  \"cwd\": \"Папка\"\n}");
  clear_state(p);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(pid_running(0));
  EXPECT_FALSE(pid_running(-1));
  EXPECT_TRUE(pid_running(::getpid()));
}

TEST(ProcessControl, StartShowsRunningAndStopShowsStopped) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto w = window(sb);
  EXPECT_EQ(w->process_var->text(), "Stopped");
  const std::int64_t before = unix_now();
  w->start_bot();
  const std::int64_t after = unix_now();
  EXPECT_EQ(sb.dialogs->count("yes_no"), 0u);  // every required key is filled
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_GT(pid, 0);
  auto report = stand_in_report(sb);
  EXPECT_EQ(report["cwd"], sb.user().string());
  const Json record = load_state(sb.user() / "data" / "launcher_state.json");
  EXPECT_EQ(record["cmd"], Json::array({QB_STAND_IN_BOT, "wait"}));
  EXPECT_EQ(record["cwd"], sb.user().string());
  EXPECT_GE(record["started_at"].get<std::int64_t>(), before);
  EXPECT_LE(record["started_at"].get<std::int64_t>(), after);
  EXPECT_EQ(w->bottom_status_var->text(), "Bot started");
  EXPECT_EQ(w->process_var->text(), "Running (PID " + std::to_string(pid) + ")");
  EXPECT_FALSE(w->action_buttons["start"]->isEnabled());
  EXPECT_TRUE(w->action_buttons["stop"]->isEnabled());

  w->start_bot();  // a second start starts nothing
  ASSERT_NE(sb.dialogs->last("information"), nullptr);
  EXPECT_EQ(sb.dialogs->last("information")->title, "Bot already running");
  EXPECT_EQ(sb.dialogs->last("information")->text, "The bot is already running. PID: " + std::to_string(pid));
  EXPECT_EQ(recorded_pid(sb), pid);

  stop_and_wait(*w);
  EXPECT_EQ(sb.dialogs->last("information")->title, "Done");
  EXPECT_EQ(sb.dialogs->last("information")->text, "The bot has been stopped.");
  EXPECT_FALSE(pid_running(pid));
  EXPECT_FALSE(fs::exists(sb.user() / "data" / "launcher_state.json"));
  EXPECT_EQ(w->process_var->text(), "Stopped");
  EXPECT_EQ(w->bottom_status_var->text(), "Bot stopped");
  EXPECT_TRUE(w->action_buttons["start"]->isEnabled());
  EXPECT_FALSE(w->action_buttons["stop"]->isEnabled());

  stop_and_wait(*w);
  EXPECT_EQ(sb.dialogs->last("information")->title, "Bot is not running");
}

TEST(ProcessControl, CurrentEnvValuesReachEachNewStart) {
  LauncherSandbox sb;
  sb.write_user(".env", std::string(kFullEnv) + "STAND_IN_MARKER=first\n");
  LauncherOptions o = sb.options();
  o.bot_command = QStringList{QB_STAND_IN_BOT};
  o.child_base_environment.insert("LOG_CHAT_ID", "from-environment");
  QuorvelLauncher w(std::move(o));  // the launcher started with the first values
  for (const char* value : {"second", "third"}) {
    sb.write_user(".env", std::string(kFullEnv) + "TELEGRAM_TOKEN=t-" + value + "\nSTAND_IN_MARKER=" + value + "\n");
    fs::remove(sb.user() / "stand_in_report.txt");
    w.start_bot();
    auto report = stand_in_report(sb);
    EXPECT_EQ(report["env:STAND_IN_MARKER"], value);
    EXPECT_EQ(report["env:TELEGRAM_TOKEN"], std::string("t-") + value);
    EXPECT_EQ(report["env:LOG_CHAT_ID"], "from-environment");  // the environment wins, as in the bot
    EXPECT_EQ(report["env:QUORVEL_APP_DIR"], sb.app().string());
    EXPECT_EQ(report["env:QUORVEL_USER_DATA_DIR"], sb.user().string());
    stop_and_wait(w);
  }
}

TEST(ProcessControl, MissingKeysAskBeforeStarting) {
  LauncherSandbox sb;
  sb.write_user(".env", "BINANCE_API_KEY=k\nTELEGRAM_TOKEN=   \n");
  auto w = window(sb);
  sb.dialogs->yes_no.push_back(false);
  w->start_bot();
  const auto* q = sb.dialogs->last("yes_no");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->title, ".env is incomplete");
  EXPECT_EQ(q->text,
            "Required .env fields are missing:\n\nBINANCE_API_SECRET\nTELEGRAM_TOKEN\nTELEGRAM_CHAT_ID\n\nStart the bot anyway?");
  EXPECT_EQ(recorded_pid(sb), 0);
  EXPECT_FALSE(fs::exists(sb.user() / "stand_in_report.txt"));

  sb.dialogs->yes_no.push_back(true);
  w->start_bot();
  EXPECT_GT(recorded_pid(sb), 0);
  stop_and_wait(*w);
}

TEST(ProcessControl, ABotKilledElsewhereIsReapedAndShownStopped) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto w = window(sb);
  w->start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(stand_in_report(sb).empty());
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Without the event loop nobody has reaped it yet: it is a zombie, and counts as ended.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       ::kill(static_cast<pid_t>(pid), 0) == 0 && pid_running(pid) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pid_running(pid));
  w->refresh_status(false);
  EXPECT_EQ(w->process_var->text(), "Stopped");
  EXPECT_FALSE(fs::exists(sb.user() / "data" / "launcher_state.json"));
  // The child's end is reaped by the event loop, so the pid is free again.
  EXPECT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  stop_and_wait(*w);
  EXPECT_EQ(sb.dialogs->last("information")->title, "Bot is not running");
}

TEST(ProcessControl, StopLeavesAProcessThatIsNotTheRecordedBot) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  QProcess other;  // stands for a program that got the bot's old pid
  other.start("sleep", {"30"});
  ASSERT_TRUE(other.waitForStarted());
  const std::int64_t pid = other.processId();
  const std::int64_t started = unix_now();  // as the launcher records it, right after the start
  auto w = window(sb);
  const struct {
    std::string exe;
    std::int64_t started_at;
  } records[] = {{QB_STAND_IN_BOT, started},  // another program
                 {"/usr/bin/sleep", started - 3600}};  // the program, but started at another time
  for (const auto& r : records) {
    Json rec = {{"pid", pid}, {"started_at", r.started_at}, {"cmd", Json::array({r.exe})}, {"cwd", sb.user().string()}};
    save_state(sb.user() / "data" / "launcher_state.json", rec);
    stop_and_wait(*w);
    EXPECT_EQ(sb.dialogs->last("information")->title, "Bot already stopped");
    EXPECT_EQ(sb.dialogs->last("information")->text, "The process is already inactive.");
    EXPECT_TRUE(pid_running(pid));
    EXPECT_FALSE(fs::exists(sb.user() / "data" / "launcher_state.json"));
  }
  // The same record with the right program and time is the bot.
  Json rec = {{"pid", pid}, {"started_at", started}, {"cmd", Json::array({"/usr/bin/sleep"})}};
  EXPECT_TRUE(is_recorded_bot(rec));
  other.kill();
  other.waitForFinished();
}

TEST(ProcessControl, ABotIgnoringThePoliteStopIsForced) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto w = window(sb, "ignore-term");
  w->options.stop_timings.timeout = std::chrono::milliseconds(300);
  w->start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_FALSE(stand_in_report(sb).empty());  // its handler is in place
  const auto t0 = std::chrono::steady_clock::now();
  stop_and_wait(*w);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(sb.dialogs->last("information")->title, "Done");
  EXPECT_FALSE(pid_running(pid));
}

// The wait for a bot that does not answer the polite stop runs off the window thread: the window
// keeps serving events and shows "Stopping…" until the forced stop ends it.
TEST(ProcessControl, StoppingWaitsOffTheWindowThread) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto w = window(sb, "ignore-term");
  w->start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_FALSE(stand_in_report(sb).empty());
  w->stop_bot();
  EXPECT_TRUE(w->stop_running);
  EXPECT_EQ(w->bottom_status_var->text(), "Stopping…");
  EXPECT_EQ(w->process_var->text(), "Stopping…");
  EXPECT_FALSE(w->action_buttons["start"]->isEnabled());
  EXPECT_FALSE(w->action_buttons["stop"]->isEnabled());
  bool served = false;
  QTimer::singleShot(0, w.get(), [&] { served = true; });
  EXPECT_TRUE(wait_until([&] { return served; }));
  w->refresh_status(false);  // the 4 s refresh keeps the stop's state
  EXPECT_EQ(w->process_var->text(), "Stopping…");
  EXPECT_FALSE(w->action_buttons["start"]->isEnabled());
  EXPECT_TRUE(wait_until([&] { return !w->stop_running; }, std::chrono::seconds(60)));
  EXPECT_EQ(sb.dialogs->last("information")->title, "Done");
  EXPECT_FALSE(pid_running(pid));
  EXPECT_EQ(w->process_var->text(), "Stopped");
  EXPECT_TRUE(w->action_buttons["start"]->isEnabled());
}

// The first ERROR or CRITICAL message of the newest session log written since the start: the cause.
TEST(ProcessControl, FirstBotErrorLine) {
  LauncherSandbox sb;
  const fs::path logs = sb.user() / "bot_logs";
  const auto since = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  EXPECT_EQ(first_bot_error_line(logs, since), "");
  sb.write_user("bot_logs/trader_bot_20261216_100000.log",
                "2026-12-16 10:00:00,001 - INFO - [app:1] - start\n"
                "2026-12-16 10:00:00,002 - CRITICAL - [tg:100] - Токен не найден\n"
                "2026-12-16 10:00:00,003 - ERROR - [app:9] - Не удалось создать Telegram Application.\n"
                "2026-12-16 10:00:00,004 - INFO - [app:2] - stop\n");
  sb.write_user("bot_logs/other.log", "x - ERROR - [a:1] - not a session log\n");
  EXPECT_EQ(first_bot_error_line(logs, since), "Токен не найден");
  EXPECT_EQ(first_bot_error_line(logs, since + std::chrono::hours(1)), "");  // written before the start

  const struct {
    const char* bot, *en;
  } twins[] = {
      {"Токен Telegram бота не найден (ENV TELEGRAM_TOKEN или CONFIG).",
       "Telegram bot token not found (ENV TELEGRAM_TOKEN or CONFIG)."},
      {"Остановка бота: невозможно загрузить config: x: 1", "Bot stopped: cannot load config: x: 1"},
      {"Не удалось создать Telegram Application.", "Could not create the Telegram Application."},
      {"Что-то иное", "Что-то иное"},  // no twin: as it is
  };
  for (const auto& t : twins) {
    EXPECT_EQ(bot_text_for_window(t.bot, "en"), t.en);
    EXPECT_EQ(bot_text_for_window(t.bot, "ru"), t.bot);
  }
}

// A start the bot gives up on names its real cause in the footer, in the window's language where
// the bot's text has a twin: the first error line of its log, or, where it ended before its log
// existed, what it could not read. The card shows it stopped.
TEST(ProcessControl, AStartThatFailsNamesItsCause) {
  const std::string keys = "BINANCE_API_KEY=k\nBINANCE_API_SECRET=s\n";
  const std::string telegram = "TELEGRAM_TOKEN=111:token\nTELEGRAM_CHAT_ID=42\n";
  const struct {
    const char* name;
    std::string env, config;  // config "" keeps the sandbox's; "<folder>" makes config.yaml a folder
    std::string shown;        // the footer's text begins with it
  } cases[] = {
      {"missing token", keys, "", "The bot did not start: Telegram bot token not found (ENV TELEGRAM_TOKEN or CONFIG). (exit code 1)"},
      {"missing token, Russian window", keys, "ui:\n  language: ru\n",
       "Бот не запустился: Токен Telegram бота не найден (ENV TELEGRAM_TOKEN или CONFIG). (код выхода 1)"},
      {"missing key", telegram, "",
       "The bot did not start: Could not load exchange_info: Binance keys are missing in .env: set BINANCE_API_KEY and "
       "BINANCE_API_SECRET"},
      {"unreadable config", keys + telegram, "<folder>", "The bot did not start: Cannot read "},
      {"YAML error", keys + telegram, "ui:\n  language: en\nextra: [unclosed\n",
       "The bot did not start: config.yaml: YAML error at line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sb;
    sb.write_user(".env", c.env);
    if (c.config == "<folder>") fs::create_directories(sb.user() / "config.yaml");
    else if (!c.config.empty()) sb.write_user("config.yaml", c.config);
    QuorvelLauncher w(real_bot_options(sb));
    sb.dialogs->yes_no_default = true;  // start anyway
    w.start_bot();
    ASSERT_GT(recorded_pid(sb), 0);
    const std::string stopped = c.config.find("ru") != std::string::npos ? "Остановлен" : "Stopped";
    EXPECT_TRUE(wait_until([&] { return w.process_var->text() == stopped; }, std::chrono::seconds(60)));
    const std::string footer = w.footer_status_var->text();
    EXPECT_EQ(footer.rfind(c.shown, 0), 0u) << footer;
    EXPECT_EQ(footer.find("file not found"), std::string::npos) << footer;
    EXPECT_EQ(footer.find("файл не найден"), std::string::npos) << footer;
  }
}

// A bot the exchange refuses keeps running: the card, the footer and the Binance card all say so.
TEST(ProcessControl, ARefusedKeyIsShownAlikeEverywhere) {
  LauncherSandbox sb;
  qb::fakes::FakeExchange exchange;
  exchange.start();
  qb::fakes::FakeBotApi tg;
  sb.write_user(".env", "BINANCE_API_KEY=not-the-key\nBINANCE_API_SECRET=not-the-secret\nTELEGRAM_TOKEN=111:token\n"
                        "TELEGRAM_CHAT_ID=42\n");
  LauncherOptions o = real_bot_options(sb);
  for (const char* v : {"QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL"})
    o.child_base_environment.insert(v, QString::fromStdString(exchange.http_base()));
  o.child_base_environment.insert("QUORVEL_EXCHANGE_WS_URL", QString::fromStdString(exchange.ws_base()));
  o.child_base_environment.insert("QUORVEL_TELEGRAM_API_URL", QString::fromStdString(tg.base_url()));
  QuorvelLauncher w(std::move(o));
  w.start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        w.refresh_status(false);
        return w.process_var->text().find("(-2015)") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << w.process_var->text();
  const std::string card = w.process_var->text();
  EXPECT_EQ(card.rfind("Running with errors (PID " + std::to_string(pid) + "): ", 0), 0u) << card;
  EXPECT_NE(card.find("the exchange refuses the API key (-2015)"), std::string::npos) << card;
  EXPECT_EQ(w.footer_status_var->text(), card);
  EXPECT_EQ(w.binance_status_var->text(), "Error: the exchange refuses the API key (-2015)");
  EXPECT_EQ(status_level(w.binance_status_var->text()), "error");
  stop_and_wait(w);
  EXPECT_EQ(w.binance_status_var->text().find("refuses"), std::string::npos) << w.binance_status_var->text();
  exchange.stop();
}

TEST(ProcessControl, AReopenedLauncherFindsTheRunningBot) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto first = window(sb);
  first->start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_FALSE(stand_in_report(sb).empty());
  first.reset();  // closing the launcher leaves the bot running
  pump_events();
  EXPECT_TRUE(pid_running(pid));
  auto second = window(sb);
  EXPECT_EQ(second->process_var->text(), "Running (PID " + std::to_string(pid) + ")");
  stop_and_wait(*second);
  EXPECT_EQ(sb.dialogs->last("information")->title, "Done");
  EXPECT_FALSE(pid_running(pid));
  kill_quietly(pid);
}

TEST(ProcessControl, TheRealBotProgramRunsAndEnds) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  QuorvelLauncher w(real_bot_options(sb));
  w.start_bot();
  ASSERT_GT(recorded_pid(sb), 0) << (sb.dialogs->last("error") ? sb.dialogs->last("error")->text : "");
  // It prepares its folders and ends; the finished child is noticed without a refresh by hand.
  EXPECT_TRUE(wait_until([&] { return w.process_var->text() == "Stopped"; }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(sb.user() / "data" / "launcher_state.json"));
}

TEST(ProcessControl, AProgramThatCannotStartIsReported) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  LauncherOptions o = sb.options();
  o.bot_command = QStringList{QString::fromStdString((sb.app() / "missing_bot").string())};
  QuorvelLauncher w(std::move(o));
  w.start_bot();
  ASSERT_NE(sb.dialogs->last("error"), nullptr);
  EXPECT_EQ(sb.dialogs->last("error")->title, "Start error");
  EXPECT_EQ(recorded_pid(sb), 0);
}

// A bot that runs but cannot work is not shown as plainly running: its session log tells that it
// gave up on Telegram or that the exchange refuses its key; the log is read on from the last scan.
TEST(ProcessControl, ABotThatCannotWorkIsNotShownAsRunning) {
  LauncherSandbox sb;
  sb.write_user(".env", kFullEnv);
  auto w = window(sb);
  w->start_bot();
  const std::int64_t pid = recorded_pid(sb);
  ASSERT_GT(pid, 0);
  const std::string id = std::to_string(pid);
  EXPECT_EQ(w->process_var->text(), "Running (PID " + id + ")");
  const std::string log = "bot_logs/trader_bot_20261217_100000.log";
  std::string text = "2026-12-17 10:00:00,001 - INFO - [app:1] - СТАРТ БОТА\n";
  sb.write_user(log, text);
  w->refresh_status(false);
  EXPECT_EQ(w->process_var->text(), "Running (PID " + id + ")");
  const struct {
    const char* line;
    const char* shown;
  } steps[] = {
      {"2026-12-17 10:00:05,000 - ERROR - [telegram_app:1] - Telegram не инициализировался после ретраев — продолжаем без UI бота.\n",
       "Running with errors (PID {}): Telegram is not connected: the chat cannot control the bot"},
      {"2026-12-17 10:00:06,000 - ERROR - [balance:1] - balance failed: APIError(code=-2015): Invalid API-key, IP, or permissions for action.\n",
       "Running with errors (PID {}): Telegram is not connected: the chat cannot control the bot; the exchange refuses the API key (-2015)"},
  };
  for (const auto& s : steps) {
    text += s.line;
    sb.write_user(log, text);
    w->refresh_status(false);
    std::string shown = s.shown;
    shown.replace(shown.find("{}"), 2, id);
    EXPECT_EQ(w->process_var->text(), shown);
  }
  EXPECT_EQ(status_level(w->process_var->text()), "error");
  stop_and_wait(*w);
}
