// Delivery of a Telegram backtest run. Targets: preparing a 1,000,000-character HTML page for the
// long-message sender at most 30 ms and linear (100,000 measured too); a progress push without
// HTTP at most 5 µs; recording a run into a history of 20 runs x 10 coins x 300 trades at most
// 20 ms on the loop, the file rewrite at most 500 ms on the worker pool (the loop's stall during
// it is a counter); a 5,000-point equity chart at most 100 ms.
#include "accounting/charts.hpp"
#include "backtest/engine/backtester_engine.hpp"
#include "bot/long_message.hpp"
#include "bt_config_fixture.hpp"
#include "config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/logging_config.hpp"
#include "telegram_bot/backtest/backtest_delivery.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"

#include "loop_probe.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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
// slot, summary, entry (in the file's field order), append.
void record_run(qb::telegram::DataMap& bot_data, qb::BacktestRunSlot& slot, const qb::Json& valid,
                const qb::Json& run_config, qb::Clock& clock, int n) {
  slot.symbols_map = qb::_build_bt_symbols_map(valid, "5m");
  slot.selected_symbols.clear();
  for (auto it = slot.symbols_map.begin(); it != slot.symbols_map.end(); ++it)
    if (qb::_bt_symbol_is_good(it.value())) slot.selected_symbols.push_back(it.key());
  const qb::Json snapshot = qb::get_sanitized_config_snapshot(&run_config, false);
  const qb::Json draft = wizard_draft();
  slot.params = {{"raw_params", draft},          {"symbols", draft["symbols"]}, {"start_date", "2024-01-05"},
                 {"end_date", "2024-02-05"},     {"active_tf", "5m"},           {"weeks_requested", 12},
                 {"weeks_effective", 12},        {"overrides", qb::Json::object()}};
  slot.results = valid;
  slot.config = snapshot;
  slot.run_id = "tg_" + std::to_string(kChat) + "_" + std::to_string(20240205120000LL + n);
  slot.run_started_at = "2024-02-05T12:00:00";
  slot.finished = true;
  slot.summary = qb::bt_build_summary(valid, run_config, slot.symbols_map.size());
  slot.portfolio_overlay = qb::Json();
  qb::Json e = qb::Json::object();
  e["run_id"] = slot.run_id;
  e["run_started_at"] = slot.run_started_at;
  e["start_date"] = "2024-01-05";
  e["end_date"] = "2024-02-05";
  e["active_tf"] = "5m";
  e["weeks_requested"] = 12;
  e["weeks_effective"] = 12;
  e["symbols"] = draft["symbols"];
  e["results"] = valid;
  e["config"] = snapshot;
  e["symbols_map"] = slot.symbols_map;
  e["summary"] = slot.summary;
  e["portfolio_overlay"] = slot.portfolio_overlay;
  e["error"] = nullptr;
  qb::bt_history_append(bot_data, kChat, std::move(e), clock);
  slot.recorded = true;
}

// A history already holding 20 runs of the chat (not read from the file).
void fill_history(qb::telegram::DataMap& bot_data, qb::BacktestRunSlot& slot, const qb::Json& valid,
                  const qb::Json& run_config, qb::Clock& clock) {
  auto store = qb::bt_history_store(bot_data);
  store->seeded = true;
  for (int n = 0; n < static_cast<int>(qb::BT_HISTORY_LIMIT); ++n) record_run(bot_data, slot, valid, run_config, clock, n);
}

void BM_RecordRun(benchmark::State& state) {
  scratch_dir();
  qb::ManualClock clock;
  qb::telegram::DataMap bot_data;
  qb::BacktestRunSlot slot;
  const qb::Json valid = run_results();
  const qb::Json run_config = qb::bench_data::realistic_config();
  fill_history(bot_data, slot, valid, run_config, clock);
  int n = 100;
  for (auto _ : state) record_run(bot_data, slot, valid, run_config, clock, n++);
  const auto store = qb::bt_history_store(bot_data);
  state.counters["runs"] = static_cast<double>(store->chats[std::to_string(kChat)].size());
}
BENCHMARK(BM_RecordRun)->Unit(benchmark::kMillisecond);

using qb::bench_probe::LoopProbe;
using qb::bench_probe::probe_loop;

// The whole file rewritten from the loop; the work runs on the worker pool while a 1 ms timer
// on the loop measures how long the loop itself is held.
void BM_HistoryRewrite(benchmark::State& state) {
  scratch_dir();
  qb::ManualClock clock;
  qb::telegram::DataMap bot_data;
  qb::BacktestRunSlot slot;
  fill_history(bot_data, slot, run_results(), qb::bench_data::realistic_config(), clock);
  auto store = qb::bt_history_store(bot_data);
  asio::io_context io;
  steady_clock::duration worst{0};
  bool all_ok = true;
  for (auto _ : state) {
    LoopProbe probe;
    bool ok = false;
    const auto t0 = steady_clock::now();
    auto t1 = t0;
    asio::co_spawn(io, qb::bt_history_write(store), [&](std::exception_ptr e, bool written) {
      t1 = steady_clock::now();
      ok = !e && written;
      probe.stop = true;
    });
    asio::co_spawn(io, probe_loop(probe), asio::detached);
    io.restart();
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    worst = std::max(worst, probe.worst);
    all_ok = all_ok && ok;
  }
  if (!all_ok) state.SkipWithError("the history file was not written");
  std::error_code ec;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(qb::backtest_history_path(), ec)) / (1024.0 * 1024.0);
  state.counters["loop_stall_ms_max"] = qb::bench_probe::worst_ms(worst);
}
BENCHMARK(BM_HistoryRewrite)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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

}  // namespace
