#include "telegram_bot/backtest/backtest_run.hpp"

#include "backtest/backtest_runner.hpp"

#include "../dialog_fixture.hpp"
#include "fakes/loop_runner.hpp"
#include "fakes/stepped_clock.hpp"
#include "platform/base/files.hpp"
#include "runtime/logging_config.hpp"
#include "telegram_bot/backtest/backtest_delivery.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"
#include "telegram_bot/operator/handlers_train.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <sstream>

using namespace qb;
using namespace qb::testing;

namespace {

// ---- estimates and texts ----

TEST(BacktestProgressEstimates, ExpectedAndRemainingSeconds) {
  const Json none = Json::object();
  EXPECT_DOUBLE_EQ(*_estimate_backtest_detail_expected_seconds("ml_training", none), 208.75);
  EXPECT_DOUBLE_EQ(*_estimate_backtest_remaining_seconds("running_symbols", std::string("ml_training"), std::nullopt,
                                                         std::nullopt, 250.0, none),
                   50.0);
  struct Case {
    Json params;
    double expected;
  };
  const Case cases[] = {
      {{{"start_date", "2024-05-01"}, {"end_date", "2024-05-31"}, {"active_tf", "15m"}}, 35.05},
      {{{"start_date", "2024-05-01"}, {"end_date", "2024-05-08"}, {"active_tf", "1m"}}, 36.4},
      {{{"start_date", "2024-05-01"}, {"end_date", "2024-05-01"}, {"active_tf", "15m"}}, 25.0},
      {{{"raw_params", {{"start_date", "2024-05-01"}, {"end_date", "2024-05-31"}, {"active_tf", "15M"}}}}, 35.05},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(*_estimate_backtest_detail_expected_seconds("backtester_running", c.params), c.expected, 1e-9)
        << c.params.dump();
  EXPECT_EQ(_extract_backtest_training_weeks(Json{{"weeks_effective", "8"}}), 8);
  EXPECT_EQ(_extract_backtest_training_weeks(Json{{"raw_params", {{"temp_config", {{"ml_params", {{"training_data_weeks", 24.7}}}}}}}}), 24);
  EXPECT_EQ(_extract_backtest_training_weeks(Json{{"weeks_effective", 0}, {"training_weeks", "x"}}), 12);
  EXPECT_EQ(_estimate_backtest_days(Json{{"start_date", "bad"}}), 30);
  EXPECT_FALSE(_estimate_backtest_remaining_seconds("loading_data", std::string("ml_training"), {}, {}, 1.0, none));
  EXPECT_FALSE(_estimate_backtest_detail_expected_seconds("running_symbols", none));
}

TEST(BacktestProgressEstimates, DurationTexts) {
  struct Case {
    double s;
    const char* en;
    const char* ru;
  };
  const Case cases[] = {{45, "45 sec", "45 сек"},        {125, "2 min 5 sec", "2 мин 5 сек"}, {120, "2 min", "2 мин"},
                        {3725, "1 hr 2 min", "1 ч 2 мин"}, {59.5, "1 min", "1 мин"},          {0.4, "", ""},
                        {3600, "1 hr", "1 ч"},            {2.5, "2 sec", "2 сек"}};
  for (const auto& c : cases) {
    EXPECT_EQ(_format_backtest_duration(c.s, true), c.en) << c.s;
    EXPECT_EQ(_format_backtest_duration(c.s, false), c.ru) << c.s;
  }
}

TEST(BacktestProgressEstimates, ShownPercent) {
  BacktestDisplayInputs a;
  a.percent = 40;
  a.phase = "running_symbols";
  a.run_elapsed = 60;
  a.remaining = 4;
  EXPECT_EQ(_estimate_backtest_display_percent(a, Json::object()), 94);
  BacktestDisplayInputs b;
  b.percent = 40;
  b.phase = "running_symbols";
  b.detail = "ml_training";
  b.completed = 1;
  b.total = 4;
  b.detail_current = 1;
  b.detail_total = 2;
  EXPECT_EQ(_estimate_backtest_display_percent(b, Json::object()), 54);
  BacktestDisplayInputs c = a;
  c.phase = "sending_report";
  c.percent = 96;
  EXPECT_EQ(_estimate_backtest_display_percent(c, Json::object()), 96);
  BacktestDisplayInputs d = b;
  d.detail = "symbol_completed";
  d.completed = 2;
  EXPECT_EQ(_estimate_backtest_display_percent(d, Json::object()), 62);  // 62.5, halves to even
}

TEST(BacktestProgressText, LinesInOrderAndEndPhasesWithoutHeartbeatAge) {
  BacktestProgressText t;
  t.lang = "ru";
  t.percent = 140;
  t.phase = "running_symbols";
  t.detail = "backtester_running";
  t.detail_current = 500;
  t.detail_total = 2000;
  t.detail_unit = "bars";
  t.completed = 1;
  t.total = 4;
  t.symbol = "btcusdt";
  t.eta_seconds = 30;
  t.elapsed_seconds = 125;
  t.heartbeat_age_seconds = 3;
  EXPECT_EQ(_format_backtest_progress_text(t),
            "🔄 Идёт расчёт бэктеста по монетам...\nПрогресс: 100%\nЭтап: расчёт сделок и equity\n"
            "Прогресс этапа: 500/2000 баров\nМонеты: 1/4\nПоследняя монета: BTCUSDT\nОсталось примерно: 30 сек\n"
            "Прошло: 2 мин 5 сек\nБез нового шага: 3 сек");
  t.lang = "en";
  t.phase = "cancelled";
  t.percent = 42;
  t.detail_unit = "rows";
  const std::string en = _format_backtest_progress_text(t);
  EXPECT_EQ(en.substr(0, en.find('\n')), "⛔ Backtest stopped by user.");
  EXPECT_NE(en.find("Stage progress: 500/2000 steps"), std::string::npos);
  EXPECT_EQ(en.find("No new internal update"), std::string::npos);
  BacktestProgressText u;
  u.lang = "en";
  u.phase = "weird";
  u.total = 0;
  u.completed = 0;
  EXPECT_EQ(_format_backtest_progress_text(u), "🔄 Running the backtest across symbols...\nProgress: 0%");
}

TEST(BacktestProgressPush, StageCountsGiveRemainingTimeAndTheStageClockRestarts) {
  ManualClock clock;
  BacktestRunSlot slot;
  slot.run_started_at_monotonic = std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
  BacktestProgressUpdate u;
  u.symbol = "btcusdt";
  u.detail = "backtester_running";
  u.detail_current = 0;
  u.detail_total = 2000;
  u.detail_unit = "BARS";
  u.completed = 0;
  u.total = 2;
  bt_push_progress_text(slot, clock, "en", 57, "running_symbols", u);
  clock.advance(std::chrono::seconds(10));
  u.detail_current = 500;
  auto edit = bt_push_progress_text(slot, clock, "ru", 60, "running_symbols", u);
  EXPECT_FALSE(edit);  // no status message
  ASSERT_TRUE(slot.progress_eta_seconds);
  EXPECT_DOUBLE_EQ(*slot.progress_eta_seconds, 30.0);
  EXPECT_EQ(slot.progress_symbol, "BTCUSDT");
  EXPECT_EQ(slot.progress_detail_unit, "bars");
  slot.status_message_id = 5;
  clock.advance(std::chrono::seconds(5));
  edit = bt_push_progress_text(slot, clock, "ru", 60, "running_symbols", u);
  ASSERT_TRUE(edit);
  EXPECT_NE(edit->first.find("Прогресс этапа: 500/2000 баров"), std::string::npos) << edit->first;
  EXPECT_TRUE(edit->second);  // Stop keyboard
  // Another phase without a stage drops the stage.
  edit = bt_push_progress_text(slot, clock, "en", 96, "sending_report", {});
  EXPECT_FALSE(slot.progress_detail);
  EXPECT_EQ(edit->first.find("Symbols:"), std::string::npos);
  EXPECT_FALSE(edit->second);  // sending_report never carries Stop
  edit = bt_push_progress_text(slot, clock, "en", 97, "runner_completed", {});
  EXPECT_FALSE(edit->second);
  EXPECT_FALSE(slot.progress_eta_seconds);
}

// ---- history ----

class BacktestHistory : public ::testing::Test {
 protected:
  BacktestHistory() {
    root = std::filesystem::temp_directory_path() / ("qb_bth_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root / "logs");
    set_log_dirs_for_tests(root / "logs", root / "bt");
  }
  ~BacktestHistory() override {
    set_log_dirs_for_tests(std::nullopt, std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string file() {
    std::ifstream in(backtest_history_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(telegram::DataMap& data) {
    EXPECT_TRUE(qb::testing::run(io, bt_history_write(bt_history_store(data))));
  }
  std::filesystem::path root;
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1741791600}}};
  boost::asio::io_context io;  // outlives the worker-pool jobs that post back to it
};

Json entry(const std::string& id) { return Json{{"run_id", id}, {"run_started_at", "x"}, {"note", "ёж"}}; }

TEST_F(BacktestHistory, TwentyOneRunsKeepTheNewestTwentyAndOtherChatsStay) {
  telegram::DataMap data;
  bt_history_append(data, 7, entry("b0"), clock);
  for (int i = 0; i < 21; ++i) bt_history_append(data, -100, entry("a" + std::to_string(i)), clock);
  write(data);
  const Json j = Json::parse(file());
  ASSERT_EQ(j["-100"].size(), 20u);
  EXPECT_EQ(j["-100"][0]["run_id"], "a1");
  EXPECT_EQ(j["7"].size(), 1u);
  const std::string f = file();
  EXPECT_EQ(f.substr(0, 14), "{\n  \"7\": [\n   ");
  EXPECT_NE(f.find("\"note\": \"ёж\""), std::string::npos);
  EXPECT_LT(f.find("\"run_id\""), f.find("\"run_started_at\""));
}

TEST_F(BacktestHistory, RestartFillsFromTheFileBeforeTheFirstAppend) {
  {
    telegram::DataMap before;
    for (int i = 0; i < 20; ++i) bt_history_append(before, 1, entry("a" + std::to_string(i)), clock);
    for (int i = 0; i < 3; ++i) bt_history_append(before, 2, entry("b" + std::to_string(i)), clock);
    write(before);
  }
  telegram::DataMap after;
  bt_history_append(after, 1, entry("new"), clock);
  write(after);
  const Json j = Json::parse(file());
  ASSERT_EQ(j["1"].size(), 20u);
  EXPECT_EQ(j["1"][0]["run_id"], "a1");
  EXPECT_EQ(j["1"][19]["run_id"], "new");
  EXPECT_EQ(j["2"].size(), 3u);
  EXPECT_EQ(j.begin().key(), "1");
}

TEST_F(BacktestHistory, AnUnreadableFileIsKeptBeside) {
  atomic_write_file(backtest_history_path(), "{not json");
  telegram::DataMap data;
  bt_history_append(data, 3, entry("r"), clock);
  write(data);
  EXPECT_EQ(Json::parse(file())["3"].size(), 1u);
  const auto bad = root / "logs" / "backtest_history.json.bad-20250312_150000";
  ASSERT_TRUE(std::filesystem::exists(bad));
  std::ifstream in(bad);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{not json");
  EXPECT_TRUE(_load_backtest_history_from_disk().contains("3"));
}

// The file holds exactly what the history's JSON object dumps to (2-space indent, raw UTF-8,
// invalid bytes replaced), whatever the entries hold, also when results are shared.
TEST_F(BacktestHistory, TheFileIsTheDumpOfTheWholeHistory) {
  EXPECT_EQ(bt_history_dump({}), "{}");
  {
    BacktestHistoryStore small;
    small.assign(Json::parse(R"({"1":[{"a":1,"results":[],"b":{}}],"2":[]})"));
    EXPECT_EQ(bt_history_dump(small.chats),
              "{\n  \"1\": [\n    {\n      \"a\": 1,\n      \"results\": [],\n      \"b\": {}\n    }\n  ],\n"
              "  \"2\": []\n}");
  }
  Json stored = Json::parse(R"({
    "-100": [{"run_id": "r1", "note": "ёж \u0001\t\n\"q\"", "pnl": [0.1, -1e-07, 123456789.125, 3, -4, true, null],
              "nested": {"a": [], "b": {}, "c": [{"d": [1, [2, {}]]}]}},
             5, "text", {}, []],
    "9": [],
    "7": [{"run_id": "r2"}]
  })");
  stored["-100"][0]["bad"] = std::string("a\xff" "b");
  telegram::DataMap data;
  auto store = bt_history_store(data);
  store->assign(stored);
  auto results = std::make_shared<const Json>(Json::parse(R"([{"symbol": "BTCUSDT", "trades": [{"pnl_usd": 1.5}]}])"));
  Json fields = {{"run_id", "r3"}, {"results", nullptr}, {"error", nullptr}, {"extra", "Ünïcode"}};
  bt_history_append(data, 7, bt_make_history_entry(fields, results), clock);

  Json expected = stored;
  fields["results"] = *results;
  expected["7"].push_back(fields);
  write(data);
  const std::string f = file();
  EXPECT_EQ(f, expected.dump(2, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(f, store->to_json().dump(2, ' ', false, Json::error_handler_t::replace));
  EXPECT_NE(f.find("\"extra\": \"Ünïcode\""), std::string::npos);
}

// A run's entry shares the slot's results; a later note is a new entry, so an earlier snapshot
// of the history still holds the entry as it was.
TEST_F(BacktestHistory, EntriesShareResultsAndChangesMakeNewEntries) {
  BacktestRunSlot slot;
  slot.run_id = "tg_5_1";
  slot.run_started_at = "2025-03-12T15:00:00";
  slot.results = std::make_shared<const Json>(Json::parse(R"([{"symbol": "ETHUSDT"}])"));
  slot.symbols_map = Json{{"ETHUSDT", {{"pnl", 1}}}};
  slot.summary = Json{{"total_trades", 1}};
  const Json req = {{"symbols", {"ETHUSDT"}}, {"start_date", "2024-01-05"}, {"end_date", "2024-02-05"},
                    {"active_tf", "5m"}, {"weeks_requested", nullptr}};
  const auto ok = bt_build_history_entry(slot, req, true, Json{{"k", 1}}, 6, "");
  EXPECT_EQ(ok->results.get(), slot.results.get());
  const Json j = ok->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> order = {"run_id",          "run_started_at", "start_date", "end_date",
                                          "active_tf",       "weeks_requested", "weeks_effective", "symbols",
                                          "results",         "config",         "symbols_map", "summary",
                                          "portfolio_overlay", "error"};
  EXPECT_EQ(keys, order);
  EXPECT_EQ(j["results"][0]["symbol"], "ETHUSDT");
  EXPECT_EQ(j["weeks_effective"], 6);
  const auto failed = bt_build_history_entry(slot, req, false, Json{{"k", 1}}, 6, "boom");
  EXPECT_FALSE(failed->results);
  EXPECT_TRUE(failed->to_json()["results"].is_null());
  EXPECT_EQ(failed->field("error"), "boom");

  telegram::DataMap data;
  bt_history_append(data, 5, ok, clock);
  const BacktestHistoryChats before = bt_history_store(data)->chats;
  ASSERT_TRUE(bt_history_set_field(data, 5, "tg_5_1", "delivery_error", "Forbidden"));
  EXPECT_FALSE(bt_history_set_field(data, 5, "tg_5_other", "delivery_error", "x"));
  const auto& now = *bt_history_store(data)->find("5");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->field("delivery_error"), "Forbidden");
  EXPECT_EQ(now[0]->results.get(), slot.results.get());
  EXPECT_EQ(std::prev(now[0]->fields.end()).key(), "delivery_error");
  EXPECT_TRUE(before[0].second[0]->field("delivery_error").is_null());
}

// A write that starts while another is in flight waits for it and writes the newer history.
TEST_F(BacktestHistory, OverlappingWritesLandInOrderAndTheLastWins) {
  telegram::DataMap data;
  auto store = bt_history_store(data);
  bt_history_append(data, 1, entry("a"), clock);
  std::vector<int> done;
  boost::asio::co_spawn(io, bt_history_write(store), [&](std::exception_ptr e, bool ok) {
    EXPECT_TRUE(!e && ok);
    done.push_back(1);
  });
  io.poll();  // the first writer holds the lock with its snapshot
  bt_history_append(data, 1, entry("b"), clock);
  boost::asio::co_spawn(io, bt_history_write(store), [&](std::exception_ptr e, bool ok) {
    EXPECT_TRUE(!e && ok);
    done.push_back(2);
  });
  io.restart();
  io.run();
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  const Json j = Json::parse(file());
  ASSERT_EQ(j["1"].size(), 2u);
  EXPECT_EQ(j["1"][1]["run_id"], "b");
}

TEST(BacktestRunIds, DatesAndIds) {
  EXPECT_EQ(bt_pad_date("2024-1-5"), "2024-01-05");
  EXPECT_EQ(bt_pad_date(" 2024-12-31 "), "2024-12-31");
  EXPECT_EQ(bt_pad_date("yesterday"), "yesterday");
  const auto t = std::chrono::system_clock::time_point{std::chrono::seconds{1741791600}};
  EXPECT_EQ(bt_iso_utc(t), "2025-03-12T15:00:00");
  EXPECT_EQ(bt_iso_utc(t + std::chrono::microseconds(1500)), "2025-03-12T15:00:00.001500");
  EXPECT_EQ(bt_make_run_id(-42, t).rfind("tg_-42_2025031", 0), 0u);
  EXPECT_EQ(bt_make_run_id(-42, t).size(), std::string("tg_-42_").size() + 14);
}

// ---- the run from Telegram ----

const char* const kRunYaml =
    "ui:\n  language: en\n"
    "strategies_config:\n  pivot_breakout:\n    active_tf: 5m\n"
    "backtest_settings:\n  execution_mode: independent\n  equity_output_mode: per_symbol\n";

BacktestResult result(const std::string& sym, double pnl, std::optional<double> coeff, int trades) {
  BacktestResult r;
  r.symbol = sym;
  for (int i = 0; i < trades; ++i) {
    BacktestTrade t;
    t.exit_time = "2024-05-0" + std::to_string(1 + i % 9) + "T10:00:00+00:00";
    t.pnl_usd = pnl / trades;
    r.trades.push_back(t);
  }
  r.total_pnl_usd = pnl;
  r.parameters = Json{{"entry_tf", "5m"}};
  r.ml_model_diag = Json{{"action", "reuse"}, {"reason", "compatible_window"}};
  r.equity_recent_coeff = coeff;
  return r;
}

class BacktestRun : public DialogTest {
 protected:
  BacktestRun() : DialogTest(kRunYaml) {
    SELECTED_SYMBOLS() = {"BTCUSDT"};
    set_backtest_report_builder([](const Json& results, const Json&, const std::string&, const std::string&) {
      return std::vector<std::string>{"<b>— 📊 Backtest Results</b>\nSymbols: " + std::to_string(results.size()),
                                      "Настройки ML: Обучение=3 нед."};
    });
    set_backtest_runner([this](BacktestRunRequest rq) -> boost::asio::awaitable<BacktestRunOutput> {
      requests.push_back(rq);
      Json loading{{"percent", 18}, {"phase", "loading_data"}};
      co_await rq.progress_cb(std::move(loading));
      if (block) {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, boost::asio::steady_timer::time_point::max());
        runner_waiting = true;
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      if (fail) throw std::runtime_error("runner broke");
      Json completed{{"percent", 97}, {"phase", "runner_completed"}};
      co_await rq.progress_cb(std::move(completed));
      BacktestRunOutput out;
      out.results = results;
      out.run_config = run_config;
      co_return out;
    });
  }
  ~BacktestRun() override {
    set_backtest_runner(nullptr);
    set_backtest_report_builder(nullptr);
  }
  void run_press(int64_t msg, Json draft = Json{{"symbols", {"btcusdt", "ETHUSDT"}}, {"start_date", "2024-5-1"},
                                                    {"end_date", "2024-05-31"}}) {
    user_data()["backtest_params"] = draft;
    Json u = tg_press("bt_run_confirm");
    u["callback_query"]["message"]["message_id"] = msg;
    // The wizard dialog is not open here: the Run step is called as the wizard calls it.
    telegram::Update up(u);
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      telegram::Context ctx{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
      co_await backtest_run_confirmed_callback(up, ctx);
    }, [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
  }
  void stop_press(int64_t msg) {
    Json u = tg_press("bt_cancel_run");
    u["callback_query"]["message"]["message_id"] = msg;
    feed(u);
  }
  std::shared_ptr<BacktestRunSlot> slot() { return bt_slot_of(app->bot_data(), MAIN_CHAT); }
  bool finished() {
    auto s = slot();
    return s && s->finished && (!s->status_editor || s->status_editor->done());
  }
  std::vector<std::string> edits_of(int64_t msg) {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("editMessageText"))
      if (c.param("message_id") == std::to_string(msg)) out.push_back(c.param("text"));
    return out;
  }
  Json history_file() {
    std::ifstream in(backtest_history_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }
  std::vector<BacktestResult> results{result("BTCUSDT", 50.0, 0.5, 20), result("ETHUSDT", -10.0, std::nullopt, 5)};
  Json run_config = Json::parse(R"({"ui": {"language": "en"}, "backtest_settings": {"execution_mode": "independent",
      "equity_output_mode": "per_symbol"}, "ml_params": {"training_data_weeks": 8},
      "env": {"telegram": {"token": "SECRET-TOKEN"}}})");
  std::vector<BacktestRunRequest> requests;
  bool block = false, fail = false, runner_waiting = false;
};

TEST_F(BacktestRun, SuccessfulRunDeliversInOrderAndIsRecordedOnce) {
  run_press(300, Json{{"symbols", {"btcusdt", "ETHUSDT"}}, {"start_date", "2024-5-1"}, {"end_date", "2024-05-31"},
                      {"temp_config", {{"ml_params", {{"training_data_weeks", 8}}}}}});
  ASSERT_TRUE(run_until([&] { return finished(); }));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(requests[0].start_date_str, "2024-05-01");
  EXPECT_EQ(requests[0].temp_config_overrides["ml_params"]["feature_sets"]["pivot_breakout"]["5m"]["training_data_weeks"], 8);
  const auto edits = edits_of(300);
  ASSERT_GE(edits.size(), 2u);
  EXPECT_EQ(edits.front(), "✅ Command accepted. Backtest was queued.\nProgress: 0%");
  const auto first = fake.calls("editMessageText").front();
  EXPECT_NE(first.param("reply_markup").find("bt_cancel_run"), std::string::npos);
  EXPECT_EQ(edits.back().substr(0, edits.back().find('\n')), "✅ Backtest completed.");
  EXPECT_NE(edits.back().find("Progress: 100%"), std::string::npos);
  EXPECT_FALSE(fake.calls("editMessageText").back().has("reply_markup"));
  // Messages: diagnostics, report pages, charts, offer.
  const auto sends = fake.calls("sendMessage");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0].param("text").substr(0, sends[0].param("text").find('\n')), "🧠 ML BT diagnostics");
  EXPECT_EQ(sends[1].param("parse_mode"), "HTML");
  EXPECT_EQ(sends[2].param("text"), "ML settings: Training=8 wk.");
  EXPECT_EQ(sends[3].param("text").substr(0, 9), "💡 Coin");
  const auto kb = keyboard_buttons(sends[3].params["reply_markup"]);
  ASSERT_EQ(kb.size(), 4u);
  EXPECT_EQ(kb[0]["text"], "✅ BTCUSDT (+50.00$, eq=0.50) | ⚪ no card ⚠ small sample");
  EXPECT_EQ(kb[1]["text"], "⬜ ETHUSDT (-10.00$) | ⚪ no card ⚠ low sample");
  ASSERT_EQ(fake.call_count("sendPhoto"), 2u);
  EXPECT_EQ(fake.calls("sendPhoto")[0].param("caption"), "📈 Equity: BTCUSDT");
  const auto charts = backtest_equity_charts_dir();
  EXPECT_TRUE(std::filesystem::exists(charts / (slot()->run_id + "_BTCUSDT_equity.png")));
  // History: one entry, secrets left out.
  const Json h = history_file();
  ASSERT_EQ(h[std::to_string(MAIN_CHAT)].size(), 1u);
  const Json e = h[std::to_string(MAIN_CHAT)][0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "run_started_at", "start_date", "end_date", "active_tf",
                                            "weeks_requested", "weeks_effective", "symbols", "results", "config",
                                            "symbols_map", "summary", "portfolio_overlay", "error"}));
  EXPECT_EQ(e["start_date"], "2024-05-01");
  EXPECT_EQ(e["weeks_effective"], 8);
  EXPECT_EQ(e["summary"], Json::parse(R"({"mode":"independent","total_trades":25,"total_pnl_usd":40.0,"symbols_count":2})"));
  std::ifstream in(backtest_history_path());
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(slot()->selected_symbols, std::vector<std::string>{"BTCUSDT"});
  // The task left the registry.
  ASSERT_TRUE(run_until([&] {
    auto* t = store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
    return !t || !t->count("backtest_task:555");
  }));
}

TEST_F(BacktestRun, RunnerFailureIsShownAndRecordedAsFailed) {
  fail = true;
  run_press(301);
  ASSERT_TRUE(run_until([&] { return finished() && fake.call_count("sendMessage") >= 1; }));
  EXPECT_EQ(edits_of(301).back().substr(0, edits_of(301).back().find('\n')), "❌ Backtest failed.");
  EXPECT_EQ(fake.calls("sendMessage").back().param("text"), "❌ Произошла критическая ошибка при запуске бэктеста.");
  const Json e = history_file()["555"][0];
  EXPECT_EQ(e["error"], "runner broke");
  EXPECT_TRUE(e["results"].is_null());
  EXPECT_EQ(e["summary"], Json::parse(R"({"total_trades":0,"total_pnl_usd":0.0,"symbols_count":0})"));
}

TEST_F(BacktestRun, FailureAfterRecordingKeepsOneEntryWithTheDeliveryError) {
  fake.fail_next("sendMessage", qb::fakes::FakeBotFailure::forbidden());
  run_press(302);
  ASSERT_TRUE(run_until([&] { return finished() && fake.call_count("sendMessage") >= 2; }));
  const Json list = history_file()["555"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["error"].is_null());
  EXPECT_EQ(list[0]["delivery_error"], "Forbidden: bot was blocked by the user");
  EXPECT_EQ(slot()->results->size(), 2u);
  EXPECT_EQ(edits_of(302).back().substr(0, edits_of(302).back().find('\n')), "❌ Backtest failed.");
}

TEST_F(BacktestRun, StopDuringTheRunnerShowsTheStoppedTextAndRecordsNothing) {
  block = true;
  run_press(303);
  ASSERT_TRUE(run_until([&] { return runner_waiting; }));
  stop_press(303);
  const auto edits = edits_of(303);
  EXPECT_EQ(edits.back().substr(0, edits.back().find('\n')), "⛔ Backtest stopped by user.");
  EXPECT_FALSE(fake.calls("editMessageText").back().has("reply_markup"));
  EXPECT_EQ(slot()->error, "Backtest stopped by user.");
  EXPECT_TRUE(slot()->finished);
  EXPECT_EQ(fake.call_count("sendMessage"), 0u);
  EXPECT_FALSE(std::filesystem::exists(backtest_history_path()));
  const std::size_t n = fake.call_count("editMessageText");
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_EQ(fake.call_count("editMessageText"), n);  // nothing after the stopped text
}

TEST_F(BacktestRun, StopAfterRecordingLeavesTheRunToComplete) {
  fake.fail_next("sendMessage", qb::fakes::FakeBotFailure::slow(std::chrono::milliseconds(200)));
  run_press(304);
  ASSERT_TRUE(run_until([&] { return slot()->recorded; }));
  stop_press(304);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(slot()->progress_phase, "completed");
  EXPECT_EQ(history_file()["555"].size(), 1u);
  EXPECT_EQ(edits_of(304).back().substr(0, edits_of(304).back().find('\n')), "✅ Backtest completed.");
}

TEST_F(BacktestRun, SecondRunInTheChatStopsTheFirst) {
  block = true;
  run_press(305);
  ASSERT_TRUE(run_until([&] { return runner_waiting; }));
  block = false;
  run_press(306);
  ASSERT_TRUE(run_until([&] { return finished() && slot()->status_message_id == 306; }));
  ASSERT_TRUE(run_until([&] {
    const auto e = edits_of(305);
    return !e.empty() && e.back().rfind("⛔ Backtest stopped by user.", 0) == 0;
  }));
  EXPECT_EQ(edits_of(306).back().substr(0, edits_of(306).back().find('\n')), "✅ Backtest completed.");
  EXPECT_EQ(history_file()["555"].size(), 1u);
}

TEST_F(BacktestRun, StopAfterARestartMarksAnEmptySlot) {
  CONFIG()["ui"]["language"] = "ru";
  stop_press(307);
  EXPECT_EQ(last_text("editMessageText"), "⛔ Бэктест остановлен пользователем.\nПрогресс: 0%");
  EXPECT_TRUE(slot()->finished);
}

TEST_F(BacktestRun, CoinSelectionTogglesOnlyTheRunsCoinsAndSaves) {
  run_press(308);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  feed(tg_press("bt_sym_toggle:../../EVIL"));
  EXPECT_EQ(slot()->selected_symbols, std::vector<std::string>{"BTCUSDT"});
  feed(tg_press("bt_sym_toggle:ethusdt"));
  EXPECT_EQ(slot()->selected_symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  feed(tg_press("bt_sym_save"));
  EXPECT_EQ(last_text("editMessageText"), "✅ Trading coin list updated:\nBTCUSDT, ETHUSDT");
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
}

TEST_F(BacktestRun, FailedSaveOfTheCoinListIsShown) {
  run_press(309);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  // A folder where the file should go: the write fails.
  std::filesystem::create_directories(root / "user" / "selected_symbols.json" / "x");
  feed(tg_press("bt_sym_save"));
  EXPECT_EQ(last_text("editMessageText"),
            "✅ Trading coin list updated:\nBTCUSDT\n⚠️ selected_symbols.json could not be written: the list applies "
            "until restart.");
}

TEST_F(BacktestRun, CoinButtonsWithoutDataAndSkip) {
  feed(tg_press("bt_sym_toggle:BTCUSDT"));
  EXPECT_EQ(last_text("editMessageText"), "⚠️ No last backtest data is available for this chat.");
  run_press(310);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  feed(tg_press("bt_sym_skip"));
  EXPECT_EQ(last_text("editMessageText"), "⏭ Coin selection was left unchanged.\nThe current trading list was not modified.");
}

// The whole wizard through the application twice in one chat: after a delivered run the second
// pass reaches the Run button too and its run is delivered and recorded.
TEST_F(BacktestRun, SecondWizardPassAfterADeliveredRunReachesRunAndDelivers) {
  auto press_on = [&](const std::string& data, int64_t msg) {
    Json u = tg_press(data);
    u["callback_query"]["message"]["message_id"] = msg;
    feed(u);
  };
  auto pass = [&](int64_t msg) {
    feed(tg_message("/backtest"));
    for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|5m",
                          "bt_period|manual"})
      press_on(d, msg);
    feed(tg_message("2025-02-01"));
    feed(tg_message("2025-03-03"));
    press_on("bt_train_weeks|manual", msg);
    feed(tg_message("2"));
    for (const char* d : {"bt_capital|500", "bt_leverage|10", "bt_risk_mode|percent"}) press_on(d, msg);
    feed(tg_message("1"));
    for (const char* d : {"bt_filter_toggle|ml_signal_filter", "bt_filter_confirm", "bt_equity_output|per_symbol",
                          "bt_equity_output_continue"})
      press_on(d, msg);
    EXPECT_EQ(app->conversation("backtest_conversation")->state_of(MAIN_CHAT, USER_ID, clock), BT_CONFIRM_RUN)
        << "pass on message " << msg;
    press_on("bt_run_confirm", msg);
    return run_until([&] { return finished() && slot()->status_message_id == msg; });
  };
  ASSERT_TRUE(pass(320));
  EXPECT_EQ(edits_of(320).back().substr(0, edits_of(320).back().find('\n')), "✅ Backtest completed.");
  const std::size_t offers = fake.calls("sendMessage").size();
  ASSERT_TRUE(pass(320));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].symbols, std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(edits_of(320).back().substr(0, edits_of(320).back().find('\n')), "✅ Backtest completed.");
  EXPECT_GT(fake.calls("sendMessage").size(), offers);
  EXPECT_EQ(fake.calls("sendMessage").back().param("text").substr(0, 9), "💡 Coin");
  EXPECT_EQ(history_file()["555"].size(), 2u);
}

// Two runs of one chat started within one second: each keeps its own id in the history and its
// own chart files; the second id is the next free second.
TEST_F(BacktestRun, RunsOfOneChatInTheSameSecondGetTheirOwnIds) {
  // The heartbeat's sleeps move the test clock; each run starts once the last one's heartbeat ended.
  auto delivered_at = [&](int64_t msg, std::chrono::system_clock::time_point start) {
    EXPECT_TRUE(run_until([&] {
      auto* beats = app->bot_data().get<BacktestHeartbeats>(BT_HEARTBEAT_KEY);
      return !beats || !beats->count(MAIN_CHAT) || beats->at(MAIN_CHAT).done();
    }));
    clock.set_now(start);
    run_press(msg);
    EXPECT_TRUE(run_until([&] { return finished() && slot()->status_message_id == msg; }));
    return slot()->run_id;
  };
  const auto t0 = clock.now();
  const std::string first = delivered_at(330, t0);
  const std::string second = delivered_at(331, t0 + std::chrono::milliseconds(900));
  EXPECT_EQ(first, bt_make_run_id(MAIN_CHAT, t0));
  EXPECT_EQ(second, bt_make_run_id(MAIN_CHAT, t0 + std::chrono::seconds(1)));
  const Json list = history_file()["555"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["run_id"], first);
  EXPECT_EQ(list[1]["run_id"], second);
  for (const auto& id : {first, second})
    EXPECT_TRUE(std::filesystem::exists(backtest_equity_charts_dir() / (id + "_BTCUSDT_equity.png"))) << id;
  // The next second is taken now too; a later one is used as it is.
  EXPECT_EQ(delivered_at(332, t0 + std::chrono::seconds(1)), bt_make_run_id(MAIN_CHAT, t0 + std::chrono::seconds(2)));
  EXPECT_EQ(delivered_at(333, t0 + std::chrono::seconds(5)), bt_make_run_id(MAIN_CHAT, t0 + std::chrono::seconds(5)));
  EXPECT_EQ(history_file()["555"].size(), 4u);
}

// ---- wizard to Run with the real runner, strategy and ML manager over the fake exchange ----

// The clock of the application and the runner below, built before them. Its sleeps last until the
// test's loop moves it on: with a clock whose sleeps pass at once the status heartbeat would edit
// the message in a busy loop for as long as the run's work is on the pool.
struct BacktestRunE2eClock {
  SteppedClock stepped;
};

class BacktestRunEndToEnd : protected BacktestRunE2eClock, public DialogTest {
 protected:
  BacktestRunEndToEnd()
      : DialogTest("ui:\n  language: en\n"
                   "strategies_config:\n  pivot_breakout:\n"
                   "    entry_logic:\n      timeframe: 5m\n      confirm_on_retest: false\n"
                   "    level_finding:\n      timeframe: 5m\n      lookback_period: 30\n"
                   "advanced_settings:\n  breakout_ttl_bars: 0\n"
                   "ml_params:\n  features: [adx_m5, rvol_m5, hourly_pct_change, atr_m5, impulse_strength, close_m5]\n"
                   "backtest_settings:\n  ml_models_dir: models/backtest\n",
                   &stepped) {
    // Saved as the bot saves it: each run reloads the configuration, the list file included.
    EXPECT_TRUE(save_selected_symbols(std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
    auto& ex = exchange_up();
    // Minute candles from 2025-03-02 for ten days: the training week and the test days.
    ex.set_generated_klines("BTCUSDT", "1m", 1740873600000, 10 * 1440, 100.0);
    BacktestRunnerEnv env;
    env.loop = io.get_executor();
    env.clock = &stepped;
    env.cache_dir = root / "cache";
    env.request_delay = [] { return 0.0; };
    set_backtest_runner(make_backtest_runner(env));
  }
  ~BacktestRunEndToEnd() override { set_backtest_runner(nullptr); }
  // Bounded by loop turns: the engine and the training run on the backtest pool meanwhile. Each
  // turn moves the clock on by a second (the status edits' gap and the heartbeat pass in turns).
  template <class Pred>
  void run_loop_until(Pred done) {
    for (int i = 0; i < 60000 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      stepped.advance(std::chrono::seconds(1));
    }
  }
  void press(const std::string& data) {
    Json u = tg_press(data);
    u["callback_query"]["message"]["message_id"] = msg_id;
    feed(u);
  }
  // /backtest to the Run button: BTCUSDT, 1m, two test days, one training week, the ML filter on.
  void walk_to_run() {
    feed(tg_message("/backtest"));
    for (const char* d : {"bt_exec_mode|independent", "bt_sym_toggle|BTCUSDT", "bt_sym_confirm", "bt_tf|1m",
                          "bt_period|manual"})
      press(d);
    feed(tg_message("2025-03-10"));
    feed(tg_message("2025-03-11"));
    press("bt_train_weeks|manual");
    feed(tg_message("1"));
    press("bt_capital|500");
    press("bt_leverage|10");
    press("bt_risk_mode|percent");
    feed(tg_message("1"));
    press("bt_filter_toggle|ml_signal_filter");
    press("bt_filter_confirm");
    press("bt_equity_output|per_symbol");
    press("bt_equity_output_continue");
  }
  int64_t msg_id = 4000;
};

TEST_F(BacktestRunEndToEnd, WizardToDeliveredReport) {
  walk_to_run();
  ASSERT_EQ(app->conversation("backtest_conversation")->state_of(MAIN_CHAT, USER_ID, stepped), BT_CONFIRM_RUN);
  ASSERT_TRUE(user_data()["backtest_params"]["temp_config"]["filters_enabled"].value("ml_signal_filter", false));

  const std::size_t before = fake.calls().size();
  press("bt_run_confirm");
  auto done = [&] {
    auto s = bt_slot_of(app->bot_data(), MAIN_CHAT);
    return s && s->finished && s->status_editor && s->status_editor->done();
  };
  run_loop_until(done);
  ASSERT_TRUE(done());
  auto slot = bt_slot_of(app->bot_data(), MAIN_CHAT);
  ASSERT_TRUE(slot->error.empty()) << slot->error;
  ASSERT_EQ(slot->results->size(), 1u);
  EXPECT_EQ((*slot->results)[0]["symbol"], "BTCUSDT");
  EXPECT_TRUE((*slot->results)[0]["ml_model_diag"].is_object());
  EXPECT_NE((*slot->results)[0]["ml_model_diag"].value("action", ""), "disabled");

  std::vector<qb::fakes::FakeBotCall> calls;
  {
    auto all = fake.calls();
    calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // The status message: accepted with Stop, then the phases in their order, last the completed text.
  const std::vector<std::string> order = {"✅ Command accepted. Backtest was queued.",
                                          "⚙️ Preparing effective backtest config...",
                                          "📥 Loading market data...",
                                          "📦 Market data loaded, starting calculations.",
                                          "🔄 Running the backtest across symbols...",
                                          "🧾 Building the final report...",
                                          "✅ Calculations finished. Preparing Telegram output...",
                                          "📤 Sending report and charts...",
                                          "✅ Backtest completed."};
  std::vector<std::size_t> phases;
  const qb::fakes::FakeBotCall* last_edit = nullptr;
  for (const auto& c : calls) {
    if (c.method != "editMessageText" || c.param("message_id") != std::to_string(msg_id)) continue;
    const std::string text = c.param("text");
    const auto it = std::find(order.begin(), order.end(), text.substr(0, text.find('\n')));
    ASSERT_NE(it, order.end()) << text;
    phases.push_back(static_cast<std::size_t>(it - order.begin()));
    last_edit = &c;
  }
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), 0u);
  EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end()));
  EXPECT_EQ(phases.back(), order.size() - 1);
  EXPECT_NE(std::find(phases.begin(), phases.end(), 4u), phases.end());
  ASSERT_NE(last_edit, nullptr);
  EXPECT_NE(last_edit->param("text").find("Progress: 100%"), std::string::npos) << last_edit->param("text");
  EXPECT_FALSE(last_edit->has("reply_markup"));

  // Then, in order: the ML diagnostics, the report pages, the chart, the offer.
  std::vector<std::string> kinds;
  for (const auto& c : calls) {
    if (c.method == "sendPhoto") {
      EXPECT_EQ(c.param("caption"), "📈 Equity: BTCUSDT");
      kinds.push_back("chart");
    } else if (c.method == "sendMessage") {
      const std::string t = c.param("text");
      if (t.rfind("🧠 ML BT diagnostics", 0) == 0) kinds.push_back("diag");
      else if (t.rfind("💡 Coin", 0) == 0) kinds.push_back("offer");
      else if (c.param("parse_mode") == "HTML") kinds.push_back("page");
      else kinds.push_back("other: " + t);
    }
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "diag");
  EXPECT_EQ(kinds[1], "page");
  EXPECT_EQ(kinds[kinds.size() - 2], "chart");
  EXPECT_EQ(kinds.back(), "offer");
  for (std::size_t i = 1; i + 2 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "page") << i;
  EXPECT_TRUE(std::filesystem::exists(backtest_equity_charts_dir() / (slot->run_id + "_BTCUSDT_equity.png")));
  // The run's own log holds its report; the history holds the run once.
  std::ifstream in(backtest_logs_dir() / (slot->run_id + ".log"));
  const std::string run_log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(run_log.find("[COLLECT][1m] Собрано результатов: 1 / 1 — BTCUSDT"), std::string::npos) << run_log;
  std::ifstream hin(backtest_history_path());
  const Json history = Json::parse(std::string((std::istreambuf_iterator<char>(hin)), {}));
  EXPECT_EQ(history[std::to_string(MAIN_CHAT)].size(), 1u);

  // The run reloaded the configuration; the wizard in the same chat lists the saved coins again.
  walk_to_run();
  EXPECT_EQ(app->conversation("backtest_conversation")->state_of(MAIN_CHAT, USER_ID, stepped), BT_CONFIRM_RUN);
  EXPECT_EQ(user_data()["backtest_params"]["symbols"], Json::array({"BTCUSDT"}));
}

}  // namespace

namespace {

// The real runner through the wizard, without the ML filter: a two-coin portfolio overlay run and
// a run whose window holds no candle.
class BacktestRunRealRunner : public BacktestRunEndToEnd {
 protected:
  BacktestRunRealRunner() { exchange->set_generated_klines("ETHUSDT", "1m", 1740873600000, 10 * 1440, 2000.0); }
  void walk(const std::string& exec, const std::vector<std::string>& coins, const std::string& start,
            const std::string& end, const std::string& equity) {
    feed(tg_message("/backtest"));
    press("bt_exec_mode|" + exec);
    for (const auto& c : coins) press("bt_sym_toggle|" + c);
    for (const char* d : {"bt_sym_confirm", "bt_tf|1m", "bt_period|manual"}) press(d);
    feed(tg_message(start));
    feed(tg_message(end));
    press("bt_train_weeks|manual");
    feed(tg_message("1"));
    press("bt_capital|500");
    press("bt_leverage|10");
    press("bt_risk_mode|amount");
    feed(tg_message("10"));
    press("bt_filter_confirm");
    press("bt_equity_output|" + equity);
    press("bt_equity_output_continue");
    ASSERT_EQ(app->conversation("backtest_conversation")->state_of(MAIN_CHAT, USER_ID, stepped), BT_CONFIRM_RUN);
  }
  // Run pressed; the slot once the delivery is over.
  std::shared_ptr<BacktestRunSlot> run() {
    press("bt_run_confirm");
    auto done = [&] {
      auto s = bt_slot_of(app->bot_data(), MAIN_CHAT);
      return s && s->finished && s->status_editor && s->status_editor->done();
    };
    run_loop_until(done);
    EXPECT_TRUE(done());
    return bt_slot_of(app->bot_data(), MAIN_CHAT);
  }
  Json history() {
    std::ifstream in(backtest_history_path());
    return Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  std::string run_log(const std::string& run_id) {
    std::ifstream in(backtest_logs_dir() / (run_id + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> sent_texts(std::size_t from) {
    std::vector<std::string> out;
    const auto all = fake.calls();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].method == "sendMessage") out.push_back(all[i].param("text"));
    return out;
  }
};

}  // namespace

// The overlay's summary is recorded with the run (it was read through a dangling pointer).
TEST_F(BacktestRunRealRunner, PortfolioOverlayRunDeliversItsReportChartOfferAndHistory) {
  walk("portfolio_overlay_fixed", {"BTCUSDT", "ETHUSDT"}, "2025-03-10", "2025-03-11", "portfolio");
  const std::size_t before = fake.calls().size();
  auto slot = run();
  ASSERT_TRUE(slot);
  ASSERT_TRUE(slot->error.empty()) << slot->error;
  ASSERT_EQ(slot->results->size(), 2u);
  ASSERT_TRUE(slot->portfolio_overlay.is_object());
  EXPECT_EQ(slot->portfolio_overlay.value("mode", ""), "portfolio_overlay_fixed");
  EXPECT_EQ(slot->portfolio_overlay.value("symbols_count", 0), 2);

  std::size_t pages = 0, photos = 0, offers = 0;
  const auto all = fake.calls();
  for (std::size_t i = before; i < all.size(); ++i) {
    const auto& c = all[i];
    if (c.method == "sendPhoto") {
      EXPECT_EQ(c.param("caption"), "📈 Portfolio equity (overlay)");
      ++photos;
    } else if (c.method == "sendMessage") {
      if (c.param("text").rfind("💡 Coin", 0) == 0) ++offers;
      else if (c.param("parse_mode") == "HTML") ++pages;
    }
  }
  EXPECT_GE(pages, 1u);
  EXPECT_EQ(photos, 1u);
  EXPECT_EQ(offers, 1u);
  EXPECT_TRUE(std::filesystem::exists(backtest_equity_charts_dir() / (slot->run_id + "_portfolio_equity.png")));
  const Json entries = history()[std::to_string(MAIN_CHAT)];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["run_id"], slot->run_id);
  EXPECT_EQ(entries[0]["portfolio_overlay"], slot->portfolio_overlay);
  EXPECT_EQ(entries[0]["summary"].value("mode", ""), "portfolio_overlay_fixed");
}

// A window after the coin's last candle is a skipped symbol, not a result without trades.
TEST_F(BacktestRunRealRunner, WindowWithoutCandlesIsSkippedNotAResult) {
  walk("independent", {"BTCUSDT"}, "2025-03-12", "2025-03-12", "per_symbol");
  const std::size_t before = fake.calls().size();
  auto slot = run();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->error.empty()) << slot->error;
  EXPECT_TRUE(slot->results->empty()) << slot->results->dump();
  const std::string log = run_log(slot->run_id);
  EXPECT_NE(log.find("[BTCUSDT] После обрезки по датам данных нет."), std::string::npos) << log;
  EXPECT_NE(log.find("[BT][SKIP] BTCUSDT: После обрезки по датам данных нет."), std::string::npos) << log;
  EXPECT_NE(log.find("[COLLECT][1m] Собрано результатов: 0 / 1"), std::string::npos) << log;
  for (const auto& t : sent_texts(before)) EXPECT_NE(t.rfind("💡 Coin", 0), 0u) << t;  // nothing to choose
  EXPECT_TRUE(fake.calls("sendPhoto").empty());
}
