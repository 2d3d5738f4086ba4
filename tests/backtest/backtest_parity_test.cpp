// The backtest against the live bot on the same candles: the live path (exchange history and
// kline stream, candle store, kline loop, the strategy's live hook) and run_single_backtest over
// the same window must hand the same signals to the order manager.
#include "backtest/engine/run_single_backtest.hpp"

#include "bt_fake_store.hpp"

#include "app/kelvost_bot.hpp"
#include "bot/bot_loops.hpp"
#include "market/websocket.hpp"
#include "platform/base/async.hpp"
#include "runtime/runtime_context.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "signals/signal_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace qb;
using namespace qb::bt_test;
namespace asio = boost::asio;

namespace {

constexpr int64_t MIN_MS = 60000;
constexpr int64_t DAY_MS = 1440 * MIN_MS;
constexpr int64_t FIRST_MINUTE = 1704153600000;  // 2024-01-02 00:00 UTC: the first candle
constexpr int64_t WINDOW = FIRST_MINUTE + 8 * DAY_MS;  // 2024-01-10: the window, after a training week
constexpr int WINDOW_DAYS = 1;
constexpr int TOTAL_MINUTES = (8 + WINDOW_DAYS) * 1440;

struct Candle {
  int64_t t;
  double o, h, l, c, v;
  int64_t n;
};

double cents(double x) { return std::round(x * 100.0) / 100.0; }

// A wave around 100 (about 2 h per swing, ±1 %) whose level steps by ±2.5 % at planted minutes:
// each step closes one bar through the swing's extreme, then the wave pulls back towards it.
std::vector<Candle> planted_candles() {
  // (minute of the window, factor from then on); the training week gets steps of its own.
  std::vector<std::pair<int64_t, double>> steps;
  for (int d = 0; d < 8 + WINDOW_DAYS; ++d) {
    const int64_t day = static_cast<int64_t>(d) * 1440;
    steps.push_back({day + 7 * 60 + 13, 1.025});
    steps.push_back({day + 13 * 60 + 41, 1.0});
    steps.push_back({day + 18 * 60 + 7, 0.975});
    steps.push_back({day + 22 * 60 + 29, 1.0});
  }
  auto factor = [&](int64_t i) {
    double f = 1.0;
    for (const auto& [at, v] : steps)
      if (i >= at) f = v;
    return f;
  };
  auto wave = [](int64_t i) {
    const double x = static_cast<double>(i);
    return 100.0 * (1.0 + 0.01 * std::sin(x / 20.0) + 0.002 * std::sin(x / 3.0));
  };
  std::vector<Candle> out;
  out.reserve(TOTAL_MINUTES);
  for (int64_t i = 0; i < TOTAL_MINUTES; ++i) {
    Candle k;
    k.t = FIRST_MINUTE + i * MIN_MS;
    k.o = cents(i == 0 ? 100.0 : wave(i - 1) * factor(i - 1));
    k.c = cents(wave(i) * factor(i));
    k.h = cents(std::max(k.o, k.c) * 1.0008);
    k.l = cents(std::min(k.o, k.c) * 0.9992);
    k.v = 100.0 + static_cast<double>(i % 10) * 5.0;
    k.n = 50 + i % 7;
    out.push_back(k);
  }
  return out;
}

std::string txt(double v) { return fmt::format("{}", v); }

// Exchange rows of the candles opening before `until_ms`.
Json kline_rows(const std::vector<Candle>& cs, int64_t until_ms) {
  Json rows = Json::array();
  for (const auto& k : cs) {
    if (k.t >= until_ms) break;
    rows.push_back(Json::array({k.t, txt(k.o), txt(k.h), txt(k.l), txt(k.c), txt(k.v), k.t + MIN_MS - 1,
                                txt(k.v * k.c), k.n, txt(k.v / 2), txt(k.v * k.c / 2), "0"}));
  }
  return rows;
}

// The exchange's filters of the symbol, the same for both sides.
void serve_exchange_info(FakeStore& fs) {
  fs.fake.set_exchange_info(Json::parse(R"({"symbols":[
    {"symbol":"BTCUSDT","pricePrecision":2,"quantityPrecision":3,
     "filters":[{"filterType":"PRICE_FILTER","tickSize":"0.01","minPrice":"0.01","maxPrice":"1000000"},
                {"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"1000"},
                {"filterType":"MIN_NOTIONAL","notional":"5"}]}]})"));
}

struct Case {
  const char* name;
  const char* entry_tf;
  bool retest;
};

// Without level settings: both sides build the swing fallback levels (the level finder's own
// settings are compared by the config-forms case below).
Json parity_config(const Case& c, const std::filesystem::path& models) {
  Json cfg = Json::parse(R"({
    "strategies_config":{"pivot_breakout":{"retest":{"enabled":true,"within_bars":12}}},
    "filters_enabled":{"ml_signal_filter":true},
    "advanced_settings":{"smart_stop_loss":{"enabled":true}},
    "ml_params":{"training_data_weeks":1,
                 "features":["adx_m5","rvol_m5","hourly_pct_change","atr_m5","impulse_strength","close_m5"]},
    "websocket_settings":{"max_processing_lag_sec":20}})");
  Json& pb = cfg["strategies_config"]["pivot_breakout"];
  pb["active_tf"] = c.entry_tf;
  pb["entry_logic"] = {{"timeframe", c.entry_tf}, {"confirm_on_retest", c.retest}};
  cfg["backtest_settings"]["ml_models_dir"] = models.string();
  return cfg;
}

// What the parity compares of a signal.
using SeenSignal = std::tuple<int64_t, std::string, double, double, double>;
SeenSignal seen_of(const SignalRecord& s) { return {s.timestamp, s.side, s.price, s.pivot_level_for_sl, s.stop_loss_price}; }
std::string show(const std::vector<SeenSignal>& v) {
  std::string out;
  for (const auto& [t, side, entry, level, stop] : v)
    out += fmt::format("{} {} entry={} level={} stop={}\n", frame::format_utc(t), side, entry, level, stop);
  return out;
}

bool pump_until(asio::io_context& ioc, const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    qb::testing::pump(ioc);
  }
  return true;
}

// The live bot's path over the window: history from the exchange up to the window, then one closed
// minute after another from the kline stream, the clock a moment after each close.
std::vector<SeenSignal> live_signals(const std::vector<Candle>& cs, Json live_cfg, const std::filesystem::path& models) {
  FakeStore fs("parity_live", WINDOW);
  serve_exchange_info(fs);
  fs.fake.set_klines("BTCUSDT", "1m", kline_rows(cs, WINDOW));
  live_cfg["ml_params"]["models_dir"] = models.string();
  fs.dh_cfg = live_cfg;
  qb::testing::run(fs.ioc, fs.dh->initialize_data({"BTCUSDT"}, "1m"));
  qb::testing::run(fs.ioc, fs.dh->initialize_symbol_info({"BTCUSDT"}));

  FuturesClientOptions co;
  co.futures_base_url = fs.fake.http_base();
  co.spot_base_url = fs.fake.http_base();
  co.futures_ws_base_url = fs.fake.ws_base();
  co.api_key = fs.fake.api_key();
  co.api_secret = fs.fake.api_secret();
  // The stream has a clock of its own: its waits (reconnect and listen-key back-off) move it, and
  // must not move the bot's. It never drops a kline as stale or reconnects for silence here.
  ManualClock stream_clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{WINDOW}}};
  co.clock = &stream_clock;
  auto client = std::make_shared<FuturesClient>(fs.ioc.get_executor(), co);
  fs.dh_cfg["websocket_settings"]["queue_lag_drop_seconds"] = 0;
  // The exchange filters in the configuration, as the bot puts them there at start.
  fs.dh_cfg["symbol_info"] = build_config_symbol_info(qb::testing::run(fs.ioc, client->futures_exchange_info()));

  MLManager ml(&fs.dh_cfg, fs.log);
  PivotBreakoutStrategy strategy(fs.dh_cfg, &ml, false, fs.log, nullptr, &fs.clock);
  strategy.data_handler = fs.dh.get();
  strategy.client_provider = []() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return nullptr; };
  std::vector<SeenSignal> got;
  // Where the order manager takes the signal.
  strategy.order_manager = [&got](std::shared_ptr<FuturesClient>, SignalRecord sig,
                                  std::shared_ptr<const frame::Frame>) -> asio::awaitable<void> {
    got.push_back(seen_of(sig));
    co_return;
  };

  auto queue = std::make_shared<KlineQueue>(2000);
  WebSocketManager ws(queue, std::make_shared<UserQueue>(100), &fs.dh_cfg, nullptr, &stream_clock);
  ws.kline_silence_limit = std::chrono::hours(24 * 365);
  ws.client_provider = [client]() -> asio::awaitable<std::shared_ptr<FuturesClient>> { co_return client; };
  auto store = std::make_shared<RuntimeStore>();
  store->set(store_keys::KLINE_QUEUE, queue);
  store->set(store_keys::IS_TRADING, true);
  store->set(store_keys::ACTIVE_TRADING_SYMBOLS, std::set<std::string>{"BTCUSDT"});
  long long hooked = 0;
  KlineLoopHooks hooks;
  hooks.ingest = [&fs](const std::string& s, const KlineGroup& g) { fs.dh->on_kline_batch(s, g); };
  hooks.strategy = [&strategy, &hooked](const std::string& s, const KlineGroup& g) -> asio::awaitable<void> {
    co_await strategy.on_kline_batch(s, g);
    ++hooked;
  };
  TaskHandle stream = spawn_task(fs.ioc.get_executor(), ws.start({"BTCUSDT"}), "websocket_manager");
  TaskHandle loop = spawn_task(fs.ioc.get_executor(), kline_data_handler(store, hooks, fs.clock), "kline_data_handler");
  EXPECT_TRUE(pump_until(fs.ioc, [&] { return fs.fake.market_connection_count() > 0; }, std::chrono::seconds(30)));

  for (const auto& k : cs) {
    if (k.t < WINDOW) continue;
    fs.clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(k.t + MIN_MS + 200)));
    fakes::FakeKline fk;
    fk.open_time_ms = k.t;
    fk.open = k.o, fk.high = k.h, fk.low = k.l, fk.close = k.c, fk.volume = k.v, fk.trades = k.n;
    fk.event_time_ms = k.t + MIN_MS;
    const long long want = hooked + 1;
    if (fs.fake.send_kline(fk) == 0) {
      ADD_FAILURE() << "no stream connection at " << frame::format_utc(k.t);
      break;
    }
    // The minute's check is done and its entry task (if any) has handed the signal over.
    if (!pump_until(fs.ioc, [&] { return hooked >= want && strategy._placing_symbols.empty(); },
                    std::chrono::seconds(60))) {
      const std::string text = fs.log_text.str();
      ADD_FAILURE() << "the live hook did not see " << frame::format_utc(k.t) << "; queue=" << queue->size()
                    << " hooked=" << hooked << " dropped=" << ws.kline_drop_count
                    << " connections=" << fs.fake.market_connection_count()
                    << " events=" << store->get_or<long long>(store_keys::KLINE_EVENTS_COUNT, -1)
                    << " last_row=" << frame::format_utc(fs.dh->symbol_data_m1["BTCUSDT"].index().back())
                    << " loop_done=" << loop.done() << " stream_done=" << stream.done()
                    << " stream_error=" << exception_text(stream.error()) << " placing=" << strategy._placing_symbols.size() << "\n"
                    << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
      break;
    }
  }
  loop.cancel();
  ws.stop();
  stream.cancel();
  pump_until(fs.ioc, [&] { return loop.done() && stream.done(); }, std::chrono::seconds(30));
  return got;
}

}  // namespace

class BacktestParity : public ::testing::TestWithParam<Case> {};

TEST_P(BacktestParity, LiveAndBacktestHandTheOrderManagerTheSameSignals) {
  const std::vector<Candle> cs = planted_candles();
  const Case& c = GetParam();
  const std::string first_day = frame::format_utc(WINDOW).substr(0, 10);
  const std::string last_day = frame::format_utc(WINDOW + (WINDOW_DAYS - 1) * DAY_MS).substr(0, 10);
  {
    // The backtest first: its ML step trains the model that the live bot then uses.
    FakeStore bt("parity_bt", WINDOW + (WINDOW_DAYS + 1) * DAY_MS);
    serve_exchange_info(bt);
    bt.fake.set_klines("BTCUSDT", "1m", kline_rows(cs, WINDOW + WINDOW_DAYS * DAY_MS));
    bt.load({"BTCUSDT"}, first_day, last_day);
    const auto models = bt.dir / "models";
    const Json cfg = parity_config(c, models);
    std::vector<SeenSignal> backtest;
    const SingleBacktestOutcome o = qb::testing::run(
        bt.ioc, run_single_backtest("BTCUSDT", first_day, last_day, *bt.dh, cfg, cfg, bt.log, nullptr,
                                    [&backtest](const SignalRecord& s) { backtest.push_back(seen_of(s)); }));
    ASSERT_TRUE(std::holds_alternative<BacktestResult>(o)) << single_backtest_to_json(o).dump();
    const BacktestResult& r = std::get<BacktestResult>(o);
    EXPECT_EQ(r.ml_model_diag["action"], "retrain");
    ASSERT_TRUE(std::filesystem::exists(models / ("BTCUSDT_" + std::string(c.entry_tf) + ".json")));
    EXPECT_GT(r.ml_total_signals, 0);

    std::vector<SeenSignal> live = live_signals(cs, cfg, models);
    // The backtest never asks on the window's last minute (its entry would fall outside).
    const int64_t last_minute = WINDOW + WINDOW_DAYS * DAY_MS - MIN_MS;
    std::erase_if(live, [&](const SeenSignal& s) { return std::get<0>(s) == last_minute; });
    EXPECT_GE(backtest.size(), 3u) << show(backtest);
    EXPECT_EQ(live, backtest) << "live:\n" << show(live) << "backtest:\n" << show(backtest);
  }
}

INSTANTIATE_TEST_SUITE_P(EntryModes, BacktestParity,
                         ::testing::Values(Case{"retest_1m", "1m", true}, Case{"breakout_close_5m", "5m", false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The same settings written flat (no timeframe branch, as a user may write them) and in a
// timeframe branch: the live bot and the backtest read the same level settings and hand the order
// manager the same signals, and both forms give the same ones.
TEST(BacktestParityConfigForms, FlatAndBranchSettingsGiveTheSameSignalsLiveAndInTheBacktest) {
  const std::vector<Candle> cs = planted_candles();
  const Json settings = Json::parse(R"({"entry_logic":{"timeframe":"5m","confirm_on_retest":false},
      "level_finding":{"timeframe":"5m","lookback_period":40},"retest":{"enabled":true,"within_bars":12}})");
  const std::string first_day = frame::format_utc(WINDOW).substr(0, 10);
  const std::string last_day = frame::format_utc(WINDOW + (WINDOW_DAYS - 1) * DAY_MS).substr(0, 10);
  std::vector<std::vector<SeenSignal>> by_form;
  for (const Json& pb : {settings, Json{{"active_tf", "5m"}, {"5m", settings}}}) {
    SCOPED_TRACE(pb.contains("5m") ? "branch" : "flat");
    FakeStore bt("parity_forms_bt", WINDOW + (WINDOW_DAYS + 1) * DAY_MS);
    serve_exchange_info(bt);
    bt.fake.set_klines("BTCUSDT", "1m", kline_rows(cs, WINDOW + WINDOW_DAYS * DAY_MS));
    bt.load({"BTCUSDT"}, first_day, last_day);
    const auto models = bt.dir / "models";
    Json cfg = Json::parse(R"({"filters_enabled":{"ml_signal_filter":false},
        "advanced_settings":{"smart_stop_loss":{"enabled":true}},"websocket_settings":{"max_processing_lag_sec":20}})");
    cfg["strategies_config"]["pivot_breakout"] = pb;
    cfg["backtest_settings"]["ml_models_dir"] = models.string();
    std::vector<SeenSignal> backtest;
    const SingleBacktestOutcome o = qb::testing::run(
        bt.ioc, run_single_backtest("BTCUSDT", first_day, last_day, *bt.dh, cfg, cfg, bt.log, nullptr,
                                    [&backtest](const SignalRecord& s) { backtest.push_back(seen_of(s)); }));
    ASSERT_TRUE(std::holds_alternative<BacktestResult>(o)) << single_backtest_to_json(o).dump();

    std::vector<SeenSignal> live = live_signals(cs, cfg, models);
    const int64_t last_minute = WINDOW + WINDOW_DAYS * DAY_MS - MIN_MS;
    std::erase_if(live, [&](const SeenSignal& s) { return std::get<0>(s) == last_minute; });
    EXPECT_GE(backtest.size(), 3u) << show(backtest);
    EXPECT_EQ(live, backtest) << "live:\n" << show(live) << "backtest:\n" << show(backtest);
    by_form.push_back(std::move(backtest));
  }
  ASSERT_EQ(by_form.size(), 2u);
  EXPECT_EQ(by_form[0], by_form[1]) << "flat:\n" << show(by_form[0]) << "branch:\n" << show(by_form[1]);
}
