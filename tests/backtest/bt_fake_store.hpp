/*
 * Ties a fake exchange, a futures client and a candle store to one manual clock, so runs see the
 * same time and data on each execution. The constructor starts the exchange and points the client
 * at it. load() then drives the store's coroutines on the io_context to fill it, and logged() and
 * count() search the log text gathered since construction.
 */
#pragma once
// A run's candle store loaded from the fake exchange over loopback, with a manual clock and a
// captured log, for the single-symbol run tests.
#include "fakes/fake_exchange.hpp"
#include "fakes/loop_runner.hpp"
#include "market/data_handler.hpp"
#include "platform/base/clock.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qb::bt_test {

struct FakeStore {
  std::filesystem::path dir;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  // Declared before fake, whose options take this clock's address during construction.
  ManualClock clock;
  fakes::FakeExchange fake;
  boost::asio::io_context ioc;
  std::shared_ptr<FuturesClient> client;
  Json dh_cfg = Json::object();
  std::unique_ptr<DataHandler> dh;

  FakeStore(const std::string& name, int64_t now_ms)
      : dir(std::filesystem::temp_directory_path() / ("qb_bt_" + name + "_" + std::to_string(::getpid()))),
        clock(std::chrono::system_clock::time_point{std::chrono::milliseconds{now_ms}}),
        fake([this] {
          fakes::FakeExchangeOptions o;
          o.clock = &clock;
          return o;
        }()) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    log = std::make_shared<spdlog::logger>("bt_" + name, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    log->set_level(spdlog::level::info);
    // The level comes before the text, so a test can match both in one search.
    log->set_pattern("%l|%v");
    fake.start();
    fake.set_exchange_info(Json::parse(R"({"symbols":[
      {"symbol":"BTCUSDT","pricePrecision":2,"quantityPrecision":3,
       "filters":[{"filterType":"PRICE_FILTER","tickSize":"0.01"},{"filterType":"LOT_SIZE","stepSize":"0.001"}]}]})"));
    FuturesClientOptions co;
    // Both base URLs lead to the fake and are read after start().
    co.futures_base_url = fake.http_base();
    co.spot_base_url = fake.http_base();
    co.clock = &clock;
    client = std::make_shared<FuturesClient>(ioc.get_executor(), co);
    dh = std::make_unique<DataHandler>(dh_cfg, log, clock, dir / "cache");
    // The client pointer is held by the stored lambda, not by the coroutine frame, so the provider
    // must stay in place while a call is pending.
    dh->client_provider = [c = client]() -> boost::asio::awaitable<std::shared_ptr<FuturesClient>> { co_return c; };
  }
  ~FakeStore() {
    // The store is released before the directory holding its cache is deleted.
    dh.reset();
    client.reset();
    std::filesystem::remove_all(dir);
  }

  // The store as the runner leaves it: minute candles of the window (and the days before it) and
  // the symbols' exchange filters.
  void load(const std::vector<std::string>& symbols, const std::string& start, const std::string& end) {
    qb::testing::run(ioc, dh->initialize_data(symbols, "1m", start, end));
    qb::testing::run(ioc, dh->initialize_symbol_info(symbols));
  }
  bool logged(const std::string& t) const { return log_text.str().find(t) != std::string::npos; }
  // Counts without overlap: "aa" occurs twice in "aaaa". t must not be empty, as the search
  // advances by its length.
  std::size_t count(const std::string& t) const {
    const std::string s = log_text.str();
    std::size_t n = 0;
    for (auto p = s.find(t); p != std::string::npos; p = s.find(t, p + t.size())) ++n;
    return n;
  }
};

}  // namespace qb::bt_test
