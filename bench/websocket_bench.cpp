// Kline stream ingest: one raw combined-stream frame parsed into a KlineEvent and put on the kline
// queue, which a consumer drains. Items per second is the figure to watch.
#include "market/websocket.hpp"
#include "platform/base/clock.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

namespace {

std::string kline_frame(int64_t event_ms, bool closed) {
  const int64_t open = event_ms - 60'000;
  return fmt::format(
      R"({{"stream":"btcusdt@kline_1m","data":{{"e":"kline","E":{},"s":"BTCUSDT","k":{{"t":{},"T":{},)"
      R"("s":"BTCUSDT","i":"1m","f":4870315541,"L":4870317162,"o":"64213.40","c":"64229.90","h":"64236.00",)"
      R"("l":"64201.10","v":"84.512","n":1622,"x":{},"q":"5427931.47360","V":"41.907","Q":"2691579.09080","B":"0"}}}}}})",
      event_ms, open, open + 59'999, closed ? "true" : "false");
}

void run(benchmark::State& state, bool closed, bool only_closed) {
  qb::ManualClock clock;
  const std::string frame = kline_frame(clock.now_ms(), closed);
  qb::Json cfg = qb::Json::object();
  auto queue = std::make_shared<qb::WebSocketManager::KlineQueue>(qb::KLINE_QUEUE_MAXSIZE);
  qb::WebSocketManager m(queue, std::make_shared<qb::WebSocketManager::UserQueue>(qb::USER_QUEUE_MAXSIZE), &cfg,
                         nullptr, &clock);
  m.only_closed_candles = only_closed;
  int64_t items = 0;
  for (auto _ : state) {
    const bool queued = m._handle_kline_message(frame);
    if (queued) benchmark::DoNotOptimize(queue->try_get());
    ++items;
  }
  if (m.kline_drop_count) state.SkipWithError("klines were dropped");
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * static_cast<int64_t>(frame.size()));
}

void BM_KlineFrameToQueue(benchmark::State& state) { run(state, true, true); }
// An open candle with only closed candles wanted: parsed, then skipped.
void BM_OpenKlineFrameSkipped(benchmark::State& state) { run(state, false, true); }

}  // namespace

BENCHMARK(BM_KlineFrameToQueue);
BENCHMARK(BM_OpenKlineFrameSkipped);
