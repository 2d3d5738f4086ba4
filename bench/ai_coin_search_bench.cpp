// The AI coin search's candidate block (everything before the AI call) against the fake exchange
// on loopback: 300 TRADING USDT perpetuals, a portfolio of 12, 20 correlation places.
// Targets: at most 300 ms wall, at most 100 request weight, at most 6 kline calls in flight, a
// 1 ms timer on the same loop never more than 20 ms late, the search's caches at most 3 MiB.
#include "config/config.hpp"
#include "fakes/fake_exchange.hpp"
#include "market/client.hpp"
#include "platform/base/files.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/runtime_paths.hpp"
#include "telegram_bot/ai/ai_coin_search.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace qb;
namespace asio = boost::asio;

namespace {

constexpr int LISTED = 300;
// The constructor picks sym(20), sym(40) up to sym(240), so PORTFOLIO * 20 has to stay below
// LISTED or the portfolio would name symbols the fake exchange does not list.
constexpr int PORTFOLIO = 12;

std::string sym(int i) { return "C" + std::to_string(1000 + i) + "USDT"; }

// Heap bytes of a JSON value, roughly as the library lays it out.
std::size_t json_bytes(const Json& v) {
  // Counts only what lies outside the node itself: numbers, booleans and null give 0, because the
  // parent has already counted their sizeof(Json). An array of two numbers gives
  // sizeof(std::vector<Json>) + 2 * sizeof(Json).
  std::size_t n = 0;
  if (v.is_string()) {
    n += sizeof(std::string) + v.get_ref<const std::string&>().capacity();
  } else if (v.is_array()) {
    n += sizeof(std::vector<Json>) + v.size() * sizeof(Json);
    for (const auto& e : v) n += json_bytes(e);
  } else if (v.is_object()) {
    n += sizeof(Json::object_t);
    // The pair's size already includes the value's own node, so the recursion adds only what hangs
    // below it. The map's per-entry links are left out.
    for (auto it = v.begin(); it != v.end(); ++it)
      n += sizeof(std::pair<const std::string, Json>) + it.key().capacity() + json_bytes(it.value());
  }
  return n;
}

// Member order matters: app and client are built on io's executor, so io is declared before them
// and destroyed after them.
struct SearchBench {
  std::filesystem::path root;
  fakes::FakeExchange exchange;
  asio::io_context io;
  std::unique_ptr<telegram::Application> app;
  std::shared_ptr<RuntimeStore> store;
  std::shared_ptr<FuturesClient> client;
  std::vector<std::string> portfolio;

  SearchBench() {
    root = std::filesystem::temp_directory_path() / ("qb_coin_search_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "user");
    // The working directory, the environment variable, the overrides and the log directories are
    // process-wide. They are set, and the config file written, before load_config().
    std::filesystem::current_path(root);
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    atomic_write_file(root / "user" / "config.yaml", "ui:\n  language: en\n");
    load_config();

    exchange.start();
    Json rows = Json::array();
    for (int i = 0; i < LISTED; ++i) {
      // Index 0 becomes BTCUSDT, so sym(0) is never listed. Every name ends in the four letters
      // USDT, and cutting them off gives the base asset: C1020USDT becomes C1020.
      const std::string s = i == 0 ? std::string("BTCUSDT") : sym(i);
      rows.push_back({{"symbol", s}, {"pair", s}, {"contractType", "PERPETUAL"}, {"status", "TRADING"},
                      {"baseAsset", s.substr(0, s.size() - 4)}, {"quoteAsset", "USDT"}, {"onboardDate", 1569398400000LL}});
      const double price = 1.0 + i;
      exchange.set_price(s, price);
      // The figures vary by index so that the candidates differ: the change runs from -12 to +12
      // percent and repeats every 25 symbols, and the quote volume climbs from 5 million to 304
      // million.
      exchange.set_ticker_24h(s, Json{{"symbol", s},
                                      {"lastPrice", std::to_string(price)},
                                      {"openPrice", std::to_string(price)},
                                      {"highPrice", std::to_string(price * 1.05)},
                                      {"lowPrice", std::to_string(price * 0.95)},
                                      {"priceChangePercent", std::to_string(-12.0 + (i % 25))},
                                      {"quoteVolume", std::to_string(5e6 + 1e6 * i)},
                                      {"volume", "100000"},
                                      {"count", 20000 + i}});
      exchange.set_generated_klines(s, "1h", 1'741'000'000'000LL, 168, price);
    }
    exchange.set_exchange_info(Json{{"timezone", "UTC"}, {"symbols", rows}});
    for (int i = 1; i <= PORTFOLIO; ++i) portfolio.push_back(sym(i * 20));

    telegram::ApplicationOptions o;
    o.token = "1:bench";
    // The bot's base URL points at loopback, so this bench does not address the real Telegram
    // service.
    o.bot.base_url = "http://127.0.0.1:9";
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    store = ensure_app_store(*app);
    FuturesClientOptions fo;
    fo.futures_base_url = exchange.http_base();
    fo.spot_base_url = exchange.http_base();
    client = std::make_shared<FuturesClient>(io.get_executor(), fo);
    // The search is handed only the context, so the client that talks to the fake is placed in the
    // application's store.
    store->set(store_keys::EXCHANGE, client);
  }
  ~SearchBench() {
    // The client closes while the fake is still running. The error_code overload below keeps a
    // failed directory removal from throwing out of the destructor.
    client->close_connection();
    exchange.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Adds up the weight from the requests the fake recorded. One ticker call for all symbols and 12
  // kline calls, for example, give 40 + 12 * 2 = 64.
  int weight() const {
    int w = 0;
    for (const auto& r : exchange.requests()) {
      if (r.path == "/fapi/v1/ticker/24hr") w += r.has_param("symbol") ? 1 : 40;
      else if (r.path == "/fapi/v1/klines") w += 2;
      else w += 1;
    }
    return w;
  }
};

// Both references point at the caller's locals, which must outlive the coroutine. Setting stop
// ends it only after the pending tick.
asio::awaitable<void> late_probe(bool& stop, double& worst_ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop) {
    // Each due time is taken afresh from now, so one late tick does not add to the next. A tick
    // due at 5.0 ms that resumes at 8.5 ms counts as 3.5 ms late.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    t.expires_at(due);
    co_await t.async_wait(asio::use_awaitable);
    const double late = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count();
    worst_ms = std::max(worst_ms, late);
  }
}

void BM_CoinSearchCandidateBlock(benchmark::State& state) {
  SearchBench b;
  Json& user = b.app->user_data(1);
  telegram::Context ctx{*b.app, b.app->bot(), b.app->bot_data(), user, {}, nullptr};
  int weight = 0, candidates = 0, scan = 0;
  AIUniverseProbe probe;
  // -1 marks that no search has been measured yet, since a real lateness of 0 is possible.
  double worst_late = 0, first_late = -1;
  std::size_t cache_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    save_selected_symbols(b.portfolio);
    // A fresh search each time: no cached portfolio figures.
    b.store->set_null(store_keys::UNIVERSE_MARKET_STATS_PORT);
    b.store->set_null(store_keys::UNIVERSE_MARKET_STATS_LAST);
    // Only these three keys are reset; the two snapshot keys weighed after the run are left as
    // they are.
    b.store->set_null(AI_UNIVERSE_STATS_TS_KEY);
    // weight() reads the whole request log, so clearing it limits the figure to one search.
    b.exchange.clear_requests();
    probe = {};
    state.ResumeTiming();

    bool done = false, stop = false;
    double late = 0;
    AIUniverseData d;
    // The probe shares the loop with the search, so any stretch where the search holds the thread
    // shows up as timer lateness.
    asio::co_spawn(b.io, late_probe(stop, late), asio::detached);
    asio::co_spawn(b.io, _ai_universe_collect(ctx, "1", 90, 20, 60, &probe),
                   [&](std::exception_ptr e, AIUniverseData r) {
                     // An exception thrown here leaves through io.run() and out of the benchmark
                     // function.
                     if (e) std::rethrow_exception(e);
                     d = std::move(r);
                     done = true;
                     // Without this the probe would keep re-arming its timer and io.run() would
                     // never return.
                     stop = true;
                   });
    // A context whose run() has finished stays stopped, so without restart() the second
    // iteration's run() would return at once.
    b.io.restart();
    b.io.run();

    state.PauseTiming();
    weight = b.weight();
    candidates = static_cast<int>(d.candidates.size());
    scan = static_cast<int>(d.scan_syms.size());
    // The first search also pays for the process's warm-up (page faults, first connections).
    if (first_late < 0) first_late = late;
    else worst_late = std::max(worst_late, late);
    // Starts from zero each time, so the counter shows the store after the last search, not a sum
    // over all ten.
    cache_bytes = 0;
    for (const char* k : {store_keys::UNIVERSE_MARKET_STATS_PORT, store_keys::UNIVERSE_MARKET_STATS_LAST,
                          store_keys::UNIVERSE_MARKET_SNAPSHOT_RAW, store_keys::UNIVERSE_MARKET_SNAPSHOT})
      if (const Json* v = b.store->get<Json>(k)) cache_bytes += json_bytes(*v);
    if (!done) state.SkipWithError("search did not finish");
    state.ResumeTiming();
  }
  state.counters["candidates"] = candidates;
  state.counters["scan"] = scan;
  state.counters["request_weight"] = weight;
  state.counters["kline_calls"] = probe.kline_calls;
  state.counters["klines_in_flight_max"] = probe.klines_in_flight_max;
  state.counters["ticker_calls"] = probe.ticker_calls;
  state.counters["timer_late_ms_first"] = first_late;
  state.counters["timer_late_ms_max"] = worst_late;  // searches after the first
  state.counters["cache_KiB"] = static_cast<double>(cache_bytes) / 1024.0;
}
// With ten fixed iterations, the first fills timer_late_ms_first and the other nine compete for
// timer_late_ms_max.
BENCHMARK(BM_CoinSearchCandidateBlock)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same timer on an idle loop for 100 ms: the machine's own scheduling delay, to read the figure above against.
void BM_IdleLoopTimer(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    asio::io_context io;
    bool stop = false;
    double late = 0;
    asio::co_spawn(io, late_probe(stop, late), asio::detached);
    asio::steady_timer end(io, std::chrono::milliseconds(100));
    // Once stop is set, the probe leaves after its current tick, and run() returns because no work
    // remains. A new io_context each iteration needs no restart().
    end.async_wait([&](boost::system::error_code) { stop = true; });
    io.run();
    worst = std::max(worst, late);
  }
  state.counters["timer_late_ms_max"] = worst;
}
BENCHMARK(BM_IdleLoopTimer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
