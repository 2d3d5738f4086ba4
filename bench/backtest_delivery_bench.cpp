// Delivery of a Telegram backtest run. Targets: preparing a 1,000,000-character HTML page for the
// long-message sender at most 30 ms and linear (100,000 measured too); a progress push without
// HTTP at most 5 µs; recording a run into a history of 20 runs x 10 coins x 300 trades at most
// 20 ms on the loop, the file rewrite at most 500 ms on the worker pool (the loop's stall during
// it is a counter); a 5,000-point equity chart at most 100 ms. A real 4-symbol, 30-day run with ML
// through the Telegram run path over the fake exchange and Bot API: the loop's longest stall (10 ms
// probe) at most 50 ms; from a Stop press to the stopped text at most 2 s, during the engine and
// during training.
#include "accounting/charts.hpp"
#include "backtest/engine/backtester_engine.hpp"
#include "bot/long_message.hpp"
#include "bt_config_fixture.hpp"
#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "market/client.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/runtime_paths.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/backtest/backtest_delivery.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include "loop_probe.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A scratch folder for the history file and the charts, set as the bot's log folders.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qb_bt_delivery_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(d / "bot_logs");
    fs::create_directories(d / "backtest_logs");
    qb::set_log_dirs_for_tests(d / "bot_logs", d / "backtest_logs");
    return d;
  }();
  return dir;
}

// ---- sender preparation -------------------------------------------------------------------------

// A report page: Telegram's tags, a link, entities, Cyrillic, line-break tags and a few things the
// sanitiser must escape or drop.
std::string html_page(std::size_t chars) {
  const std::string block =
      "<b>📊 Итоги бэктеста BTCUSDT</b>\n<i>Период: 2024-01-05 — 2024-02-05</i><br>\n"
      "<code>risk_amount=25</code> PnL: +123.45$ &amp; DD 5.0 % &mdash; win rate 54 %<br/>\n"
      "<pre>2024-01-05 10:00 | BUY  | 42000.5 → 42510.0 | +12.3$ | Take-Profit</pre>\n"
      "<a href=\"https://www.binance.com/en/futures/BTCUSDT\">график</a> <u>итог</u> <s>старый</s> "
      "<span class=\"x\">span</span> <script>x()</script> 5 < 6 & 7 > 3\n\n";
  std::string s;
  for (std::size_t n = 0, per = qb::text::utf8_length(block); n < chars; n += per) s += block;
  return qb::text::utf8_truncate(s, chars);
}

void BM_SenderPreparation(benchmark::State& state) {
  const std::string page = html_page(static_cast<std::size_t>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::long_message::page_has_html_tags(page));
    const auto out = qb::long_message::_split_html_preserving_tags(
        qb::long_message::_sanitize_html_telegram(qb::long_message::_normalize_html(page)),
        qb::long_message::MAX_CHUNK);
    chunks = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SenderPreparation)->Arg(100000)->Arg(1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// ---- progress push ------------------------------------------------------------------------------

qb::Json wizard_draft() {
  return {{"symbols", {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}},
          {"start_date", "2024-01-05"},
          {"end_date", "2024-02-05"},
          {"active_tf", "5m"},
          {"training_weeks", 12},
          {"apply_symbol_cards", true},
          {"temp_config", {{"ml_params", {{"training_data_weeks", 12}}}, {"risk_amount", 25}}}};
}

// The slot update and the status text and keyboard of one runner report (no edit is sent).
void BM_ProgressPush(benchmark::State& state) {
  qb::ManualClock clock;
  qb::BacktestRunSlot slot;
  slot.params = wizard_draft();
  slot.ui_lang = "ru";
  slot.status_message_id = 42;
  slot.run_started_at_monotonic =
      std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
  long long i = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(250));
    qb::BacktestProgressUpdate u;
    u.completed = 1;
    u.total = 4;
    u.symbol = "ETHUSDT";
    u.detail = "ml_training";
    u.detail_current = i % 1000;
    u.detail_total = 1000;
    u.detail_unit = "steps";
    auto edit = qb::bt_push_progress_text(slot, clock, "ru", 30 + static_cast<int>(i % 40), "running_symbols", u);
    benchmark::DoNotOptimize(edit);
    ++i;
  }
}
BENCHMARK(BM_ProgressPush)->Unit(benchmark::kMicrosecond);

// ---- recording and the history file ---------------------------------------------------------------

constexpr int kCoins = 10;
constexpr int kTrades = 300;
constexpr int64_t kChat = 777;

std::string iso_minute(long long minutes) {
  const std::time_t t = static_cast<std::time_t>(1704412800LL + minutes * 60);  // from 2024-01-05
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::vector<qb::BacktestTrade> trades_of(const std::string& symbol, int n) {
  std::vector<qb::BacktestTrade> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    qb::BacktestTrade t;
    t.symbol = symbol;
    t.side = k % 2 ? "SELL" : "BUY";
    t.entry_time = iso_minute(k * 90LL);
    t.exit_time = iso_minute(k * 90LL + 45);
    t.entry_price = 100.0 + k * 0.1;
    t.exit_price = t.entry_price * (k % 3 ? 1.004 : 0.997);
    t.quantity = 2.5;
    t.margin_used_usd = 25.0;
    t.entry_notional_usd = 250.0;
    t.fees_usd = 0.2;
    t.risk_amount_used_for_qty = 10.0;
    t.leverage = 10;
    t.pnl_usd = k % 3 ? 0.8 : -0.95;
    t.exit_reason = k % 3 ? "Take-Profit" : "Stop-Loss";
    t.duration_minutes = 45;
    t.tp_mode_used = "RR";
    t.tp_details = "rr=2.0";
    out.push_back(std::move(t));
  }
  return out;
}

qb::Json result_of(int coin) {
  qb::BacktestResult r;
  r.symbol = "C" + std::to_string(100 + coin) + "USDT";
  r.parameters = {{"entry_tf", "5m"},
                  {"level_tf", "1h"},
                  {"level_finding", {{"min_touches", 2}, {"min_bar_distance", 5}, {"level_min_quality_score", 0.5},
                                     {"quality_threshold", 0.6}, {"timeframe", "1h"}}},
                  {"entry_logic", {{"timeframe", "5m"}, {"retest_confirmation_bars", 1}, {"breakout_epsilon_pct", 0.1}}}};
  r.initial_capital_usd = 1000;
  r.leverage = 10;
  r.trades = trades_of(r.symbol, kTrades);
  for (const auto& t : r.trades) {
    r.total_pnl_usd += t.pnl_usd;
    (t.pnl_usd > 0 ? r.winning_trades : r.losing_trades) += 1;
  }
  r.realized_pnl_usd = r.total_pnl_usd;
  r.equity_end_usd = 1000 + r.total_pnl_usd;
  r.total_pnl_pct = r.total_pnl_usd / 10.0;
  r.win_rate_pct = 100.0 * static_cast<double>(r.winning_trades) / kTrades;
  r.profit_factor = 1.6;
  r.max_drawdown_pct = 4.2;
  r.equity_recent_coeff = 0.73;
  r.equity_recent_zone = "HOT";
  r.exit_reasons_count = {{"Take-Profit", r.winning_trades}, {"Stop-Loss", r.losing_trades}};
  return r.to_json();
}

qb::Json run_results() {
  qb::Json valid = qb::Json::array();
  for (int c = 0; c < kCoins; ++c) valid.push_back(result_of(c));
  return valid;
}

// The steps the run takes on the loop once the runner is done: coin map, configuration snapshot,
// slot, summary, entry (sharing the slot's results), append.
void record_run(qb::telegram::DataMap& bot_data, qb::BacktestRunSlot& slot, std::shared_ptr<const qb::Json> results,
                const qb::Json& run_config, qb::Clock& clock, int n) {
  const qb::Json& valid = *results;
  slot.symbols_map = qb::_build_bt_symbols_map(valid, "5m");
  slot.selected_symbols.clear();
  for (auto it = slot.symbols_map.begin(); it != slot.symbols_map.end(); ++it)
    if (qb::_bt_symbol_is_good(it.value())) slot.selected_symbols.push_back(it.key());
  const qb::Json snapshot = qb::get_sanitized_config_snapshot(&run_config, false);
  const qb::Json draft = wizard_draft();
  slot.params = {{"raw_params", draft},          {"symbols", draft["symbols"]}, {"start_date", "2024-01-05"},
                 {"end_date", "2024-02-05"},     {"active_tf", "5m"},           {"weeks_requested", 12},
                 {"weeks_effective", 12},        {"overrides", qb::Json::object()}};
  slot.results = std::move(results);
  slot.config = snapshot;
  slot.run_id = "tg_" + std::to_string(kChat) + "_" + std::to_string(20240205120000LL + n);
  slot.run_started_at = "2024-02-05T12:00:00";
  slot.finished = true;
  slot.summary = qb::bt_build_summary(valid, run_config, slot.symbols_map.size());
  slot.portfolio_overlay = qb::Json();
  const qb::Json req = {{"symbols", draft["symbols"]}, {"start_date", "2024-01-05"}, {"end_date", "2024-02-05"},
                        {"active_tf", "5m"},           {"weeks_requested", 12}};
  qb::bt_history_append(bot_data, kChat, qb::bt_build_history_entry(slot, req, true, snapshot, 12, ""), clock);
  slot.recorded = true;
}

// A history already holding 20 runs of the chat (not read from the file), each with its own results.
void fill_history(qb::telegram::DataMap& bot_data, qb::BacktestRunSlot& slot, const qb::Json& valid,
                  const qb::Json& run_config, qb::Clock& clock) {
  auto store = qb::bt_history_store(bot_data);
  store->seeded = true;
  for (int n = 0; n < static_cast<int>(qb::BT_HISTORY_LIMIT); ++n)
    record_run(bot_data, slot, std::make_shared<const qb::Json>(valid), run_config, clock, n);
}

std::size_t chat_runs(qb::telegram::DataMap& bot_data) {
  const auto* list = qb::bt_history_store(bot_data)->find(std::to_string(kChat));
  return list ? list->size() : 0;
}

// The runner's results arrive as a fresh value (made outside the timing) and are moved in.
void BM_RecordRun(benchmark::State& state) {
  scratch_dir();
  qb::ManualClock clock;
  qb::telegram::DataMap bot_data;
  qb::BacktestRunSlot slot;
  const qb::Json valid = run_results();
  const qb::Json run_config = qb::bench_data::realistic_config();
  fill_history(bot_data, slot, valid, run_config, clock);
  int n = 100;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_shared<const qb::Json>(valid);
    state.ResumeTiming();
    record_run(bot_data, slot, std::move(fresh), run_config, clock, n++);
  }
  state.counters["runs"] = static_cast<double>(chat_runs(bot_data));
}
BENCHMARK(BM_RecordRun)->Unit(benchmark::kMillisecond);


double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Drops every entry's text, as for a history just read from the file after a restart.
void forget_texts(qb::BacktestHistoryStore& store) {
  for (auto& [key, list] : store.chats)
    for (auto& e : list) e = std::make_shared<const qb::BacktestHistoryEntry>(*e);
}

// The whole file rewritten from the loop; the work runs on the worker pool while a 10 ms timer
// on the loop measures how long the loop itself is held. Arg 0: a run was just recorded into a
// history already written once (the usual case); arg 1: no entry has its text yet (the first
// write after a restart).
void BM_HistoryRewrite(benchmark::State& state) {
  scratch_dir();
  const bool after_restart = state.range(0) == 1;
  qb::ManualClock clock;
  qb::telegram::DataMap bot_data;
  qb::BacktestRunSlot slot;
  const qb::Json valid = run_results();
  const qb::Json run_config = qb::bench_data::realistic_config();
  fill_history(bot_data, slot, valid, run_config, clock);
  auto store = qb::bt_history_store(bot_data);
  asio::io_context io;
  double loop_cpu_ms = 0;  // the loop thread's CPU time during the writes
  auto write_once = [&](steady_clock::duration& took, steady_clock::duration& stall) {
    const double cpu0 = thread_cpu_ms();
    qb::bench_probe::LoopProbe probe;
    probe.period = std::chrono::milliseconds(10);
    bool ok = false;
    const auto t0 = steady_clock::now();
    auto t1 = t0;
    asio::co_spawn(io, qb::bt_history_write(store), [&](std::exception_ptr e, bool written) {
      t1 = steady_clock::now();
      ok = !e && written;
      probe.stop = true;
    });
    asio::co_spawn(io, qb::bench_probe::probe_loop(probe), asio::detached);
    io.restart();
    io.run();
    took = t1 - t0;
    stall = probe.worst;
    loop_cpu_ms = std::max(loop_cpu_ms, thread_cpu_ms() - cpu0);
    return ok;
  };
  steady_clock::duration took{}, stall{}, worst{0};
  bool all_ok = write_once(took, stall);
  int n = 100;
  for (auto _ : state) {
    if (after_restart) forget_texts(*store);
    else record_run(bot_data, slot, std::make_shared<const qb::Json>(valid), run_config, clock, n++);
    all_ok = write_once(took, stall) && all_ok;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    worst = std::max(worst, stall);
  }
  if (!all_ok) state.SkipWithError("the history file was not written");
  std::error_code ec;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(qb::backtest_history_path(), ec)) / (1024.0 * 1024.0);
  state.counters["loop_stall_ms_max"] = qb::bench_probe::worst_ms(worst);
  state.counters["loop_cpu_ms_max"] = loop_cpu_ms;
}
BENCHMARK(BM_HistoryRewrite)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The file's text alone on this thread, no entry having its text yet (the rewrite makes the
// entries' texts in parallel and assembles them on the worker pool).
void BM_HistoryDump(benchmark::State& state) {
  scratch_dir();
  qb::ManualClock clock;
  qb::telegram::DataMap bot_data;
  qb::BacktestRunSlot slot;
  fill_history(bot_data, slot, run_results(), qb::bench_data::realistic_config(), clock);
  const auto store = qb::bt_history_store(bot_data);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_texts(*store);
    state.ResumeTiming();
    const std::string text = qb::bt_history_dump(store->chats);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HistoryDump)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- equity chart -------------------------------------------------------------------------------

void BM_EquityChart5000(benchmark::State& state) {
  const fs::path dir = scratch_dir() / "backtest_logs" / "equity_charts";
  fs::create_directories(dir);
  qb::Json trades = qb::Json::array();
  for (const auto& t : trades_of("BTCUSDT", 5000)) trades.push_back(t.to_json());
  const qb::Json points = qb::_bt_realized_equity_points_from_trades(trades, 1000.0, qb::Json("2024-01-05"),
                                                                     std::chrono::system_clock::now());
  const fs::path path = dir / "tg_777_20240205120000_BTCUSDT_equity.png";
  bool ok = true;
  for (auto _ : state)
    ok = qb::create_backtest_equity_chart(points, "Экви BTCUSDT (2024-01-05 — 2024-02-05)", path,
                                          "Независимый БТ по монете | старт=$1000") && ok;
  if (!ok) state.SkipWithError("the chart was not drawn");
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_EquityChart5000)->Unit(benchmark::kMillisecond);

// ---- a real run through the Telegram run path ------------------------------------------------------

constexpr int64_t kRunChat = 555;
constexpr int64_t kRunUser = 9;
constexpr int64_t kStatusMessage = 4000;
const std::vector<std::string> kRunSymbols = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"};

// The application with every registration against the fake Bot API, the real runner over the
// fake exchange (request pause off; the fake's clock moves a minute per history request so its
// weight limit holds), 1m candles from 2024-12-20 for 80 days.
struct RealRun {
  fs::path root = fs::temp_directory_path() / ("qb_bt_real_run_bench_" + std::to_string(::getpid()));
  // The application and the runner on the real clock (a manual clock's sleep returns at once, so
  // the 3 s heartbeat would spin).
  qb::Clock& clock = qb::system_clock();
  qb::ManualClock exchange_clock{std::chrono::system_clock::time_point{std::chrono::seconds{1741791600}}};
  qb::fakes::FakeBotApi bot_api;
  std::unique_ptr<qb::fakes::FakeExchange> exchange;
  asio::io_context io;
  std::unique_ptr<qb::telegram::Application> app;

  RealRun() {
    fs::remove_all(root);
    fs::create_directories(root / "app");
    fs::create_directories(root / "user");
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    qb::set_runtime_overrides_for_tests(false, root / "app", root / "app");
    qb::set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    qb::reset_config_for_tests();
    qb::atomic_write_file(root / "user" / "config.yaml",
                          "ui:\n  language: en\n"
                          "strategies_config:\n  pivot_breakout:\n"
                          "    entry_logic:\n      timeframe: 5m\n      confirm_on_retest: false\n"
                          "    level_finding:\n      timeframe: 5m\n      lookback_period: 30\n"
                          "advanced_settings:\n  breakout_ttl_bars: 0\n"
                          "ml_params:\n  features: [adx_m5, rvol_m5, hourly_pct_change, atr_m5, impulse_strength, "
                          "close_m5]\n"
                          "backtest_settings:\n  ml_models_dir: " + (root / "models" / "backtest").string() + "\n");
    qb::atomic_write_file(root / "user" / ".env", "TELEGRAM_CHAT_ID=555\n");
    qb::load_config();
    qb::set_dotenv_loader(nullptr);
    qb::reset_binance_client_state_for_tests();
    // Saved as the bot saves it: each run reloads the configuration, the list file included, so a
    // list set only in memory is gone after the first run.
    qb::save_selected_symbols(kRunSymbols);
    qb::fakes::FakeExchangeOptions eo;
    eo.clock = &exchange_clock;
    exchange = std::make_unique<qb::fakes::FakeExchange>(eo);
    exchange->start();
    exchange->install_env();
    double base = 100.0;
    for (const auto& sym : kRunSymbols) {
      exchange->set_generated_klines(sym, "1m", 1734652800000, 80 * 1440, base);
      base *= 3.0;
    }
    qb::telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = bot_api.base_url();
    o.clock = &clock;
    app = std::make_unique<qb::telegram::Application>(io.get_executor(), o);
    qb::register_handlers(*app);
    qb::ensure_app_store(*app);
    qb::BacktestRunnerEnv env;
    env.loop = io.get_executor();
    env.clock = &clock;
    env.cache_dir = root / "cache";
    env.request_delay = [this] {
      exchange_clock.advance(std::chrono::minutes(1));
      return 0.0;
    };
    qb::set_backtest_runner(qb::make_backtest_runner(env));
  }
  ~RealRun() {
    qb::set_backtest_runner(nullptr);
    app.reset();
    exchange->stop();
    qb::reset_binance_client_state_for_tests();
    qb::reset_config_for_tests();
    qb::set_log_dirs_for_tests(std::nullopt, std::nullopt);
    qb::set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    ::unsetenv("QUORVEL_USER_DATA_DIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Handles one update on the loop (what became ready meanwhile runs too).
  void feed(qb::Json u) {
    bool done = false;
    asio::co_spawn(io, app->process_update(qb::telegram::Update(std::move(u))), [&](std::exception_ptr) { done = true; });
    while (!done) {
      io.restart();
      io.run_one();
    }
    io.restart();
    io.poll();
  }
  void message(const std::string& text) {
    feed({{"update_id", 1},
          {"message",
           {{"message_id", 10},
            {"from", {{"id", kRunUser}, {"is_bot", false}}},
            {"chat", {{"id", kRunChat}, {"type", "private"}}},
            {"text", text}}}});
  }
  static qb::Json press_update(const std::string& data) {
    return {{"update_id", 2},
            {"callback_query",
             {{"id", "q"},
              {"from", {{"id", kRunUser}}},
              {"data", data},
              {"message", {{"message_id", kStatusMessage}, {"chat", {{"id", kRunChat}}}, {"text", "m"}}}}}};
  }
  void press(const std::string& data) { feed(press_update(data)); }
  // The press handled while drive() runs the loop (feed() would run the whole run in its poll).
  void press_later(const std::string& data) {
    asio::co_spawn(io, app->process_update(qb::telegram::Update(press_update(data))), asio::detached);
  }

  // /backtest to the Run button: the four coins, 5m, 2025-02-01 to 2025-03-03, two training weeks,
  // the ML filter on.
  bool wizard() {
    message("/backtest");
    press("bt_exec_mode|independent");
    for (const auto& sym : kRunSymbols) press("bt_sym_toggle|" + sym);
    for (const char* d : {"bt_sym_confirm", "bt_tf|5m", "bt_period|manual"}) press(d);
    message("2025-02-01");
    message("2025-03-03");
    press("bt_train_weeks|manual");
    message("2");
    press("bt_capital|500");
    press("bt_leverage|10");
    press("bt_risk_mode|percent");
    message("1");
    for (const char* d : {"bt_filter_toggle|ml_signal_filter", "bt_filter_confirm", "bt_equity_output|per_symbol",
                          "bt_equity_output_continue"})
      press(d);
    return app->conversation("backtest_conversation")->state_of(kRunChat, kRunUser, clock) == qb::BT_CONFIRM_RUN;
  }

  std::shared_ptr<qb::BacktestRunSlot> slot() { return qb::bt_slot_of(app->bot_data(), kRunChat); }
  bool finished() {
    auto s = slot();
    return s && s->finished && s->status_editor && s->status_editor->done();
  }

  // Runs the loop under the 10 ms probe until `until` holds (checked at each tick) or `limit` passed.
  // The probe is shared: it ends at its next tick, on a later turn of the loop.
  static asio::awaitable<void> owned_probe(std::shared_ptr<qb::bench_probe::LoopProbe> p) {
    co_await qb::bench_probe::probe_loop(*p);
  }
  template <class Until>
  qb::bench_probe::LoopProbe drive(Until until, std::chrono::seconds limit) {
    auto probe = std::make_shared<qb::bench_probe::LoopProbe>();
    probe->period = std::chrono::milliseconds(10);
    const auto deadline = steady_clock::now() + limit;
    asio::steady_timer t(io);
    bool done = false;
    auto tick = [&](auto& self) -> void {
      if (until() || steady_clock::now() >= deadline) {
        done = true;
        probe->stop = true;
        return;
      }
      t.expires_after(std::chrono::milliseconds(10));
      t.async_wait([&self](boost::system::error_code) { self(self); });
    };
    asio::co_spawn(io, owned_probe(probe), asio::detached);
    tick(tick);
    while (!done) {
      io.restart();
      io.run_one();
    }
    return *probe;
  }
};

// Each case has its own application, exchange and folders. The whole run, Run press to the
// completed text; the loop's longest stall meanwhile. Then the wizard once more in the same chat
// (it must reach the Run button again).
void BM_RealRunLoopStall(benchmark::State& state) {
  RealRun r;
  for (auto _ : state) {
    if (!r.wizard()) {
      state.SkipWithError("the wizard did not reach the Run button");
      break;
    }
    const auto t0 = steady_clock::now();
    r.press_later("bt_run_confirm");
    const auto probe = r.drive([&] { return r.finished(); }, std::chrono::seconds(1800));
    state.SetIterationTime(std::chrono::duration<double>(steady_clock::now() - t0).count());
    auto slot = r.slot();
    if (!r.finished() || !slot->error.empty() || slot->results->size() != kRunSymbols.size()) {
      const auto calls = r.bot_api.calls();
      const std::string last = calls.empty() ? "" : calls.back().method + " " + calls.back().param("text");
      state.SkipWithError(("the run did not complete with four results: " + (slot ? slot->error : "no run") +
                           " | results " + std::to_string(slot ? slot->results->size() : 0) + " of " +
                           (slot ? slot->params.value("symbols", qb::Json()).dump() : "") + " | last call: " + last)
                              .c_str());
      break;
    }
    state.counters["loop_stall_ms_max"] = qb::bench_probe::worst_ms(probe.worst);
    state.counters["probe_ticks"] = static_cast<double>(probe.ticks);
    state.counters["results"] = static_cast<double>(slot->results->size());
    if (!r.wizard()) {
      state.SkipWithError("the second wizard in the chat did not reach the Run button");
      break;
    }
  }
}
BENCHMARK(BM_RealRunLoopStall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A Stop press once the slot shows `detail` (the engine's "backtester_running" or "ml_training"):
// the time to the stopped text on the status message.
void stop_during(benchmark::State& state, const std::string& detail) {
  RealRun r;
  for (auto _ : state) {
    if (!r.wizard()) {
      const auto calls = r.bot_api.calls();
      std::string tail;
      for (std::size_t i = calls.size() > 3 ? calls.size() - 3 : 0; i < calls.size(); ++i)
        tail += " | " + calls[i].method + " " + qb::text::utf8_truncate(calls[i].param("text"), 80);
      state.SkipWithError(("the wizard did not reach the Run button" + tail).c_str());
      break;
    }
    r.press_later("bt_run_confirm");
    auto reached = [&] {
      auto s = r.slot();
      return s && !s->finished && s->progress_detail == detail;
    };
    r.drive(reached, std::chrono::seconds(600));
    if (!reached()) {
      state.SkipWithError(("the run never reached " + detail).c_str());
      break;
    }
    const std::size_t edits = r.bot_api.call_count("editMessageText");
    const auto t0 = steady_clock::now();
    r.press_later("bt_cancel_run");
    std::size_t seen = edits;
    bool stopped = false;
    const auto probe = r.drive(
        [&] {
          const std::size_t n = r.bot_api.call_count("editMessageText");
          if (n != seen) {
            seen = n;
            const auto calls = r.bot_api.calls("editMessageText");
            for (std::size_t i = edits; i < calls.size(); ++i)
              if (calls[i].param("text").find("Backtest stopped by user.") != std::string::npos) stopped = true;
          }
          return stopped;
        },
        std::chrono::seconds(60));
    const auto t1 = steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The run task itself ends too before the next case.
    r.drive([&] { return r.slot()->finished; }, std::chrono::seconds(600));
    if (!stopped) {
      state.SkipWithError("no stopped text within 60 s");
      break;
    }
    state.counters["stop_to_text_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["loop_stall_ms_max"] = qb::bench_probe::worst_ms(probe.worst);
  }
}

void BM_StopDuringEngine(benchmark::State& state) { stop_during(state, "backtester_running"); }
BENCHMARK(BM_StopDuringEngine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopDuringTraining(benchmark::State& state) { stop_during(state, "ml_training"); }
BENCHMARK(BM_StopDuringTraining)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
