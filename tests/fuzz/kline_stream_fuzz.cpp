// Kline stream message, the candle-store ingest and klines reply rows: any message is queued or
// skipped, any row converts or is refused; a queued kline, a converted row and what the store
// keeps hold only finite prices; the store's times stay sorted and unique.
#include "market/data_handler.hpp"
#include "market/data_handler_detail.hpp"
#include "market/websocket.hpp"
#include "platform/base/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qb;

namespace {

struct World {
  // Lag checks measure against this time: 2023-11-14 22:13:20 UTC.
  ManualClock clock;
  Json config = Json::object({{"websocket_settings", {{"only_closed_candles", false}}}});
  std::filesystem::path cache = std::filesystem::temp_directory_path() / "qb_kline_fuzz_cache";
  std::shared_ptr<WebSocketManager::KlineQueue> queue = std::make_shared<WebSocketManager::KlineQueue>(16);
  WebSocketManager ws{queue, std::make_shared<WebSocketManager::UserQueue>(16), &config, nullptr, &clock};
  DataHandler store{config, nullptr, clock, cache};
  World() { ws.only_closed_candles = false; }
};

World& world() {
  static World w;
  return w;
}

void check_store(const DataHandler& dh) {
  for (const auto& [sym, f] : dh.symbol_data_m1) {
    if (!f.index_is_sorted_unique()) std::abort();
    for (std::size_t k = 0; k < f.num_columns(); ++k)
      for (double v : f.at(k))
        if (!std::isfinite(v)) {
          std::fprintf(stderr, "store of %s holds a value that is not finite\n", sym.c_str());
          std::abort();
        }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  World& w = world();
  const std::string text(reinterpret_cast<const char*>(data), size);
  w.store.symbol_data_m1.clear();

  if (w.ws._handle_kline_message(text)) {
    std::vector<KlineEvent> got = w.queue->get_nowait_batch(16);
    if (got.size() != 1) std::abort();
    const KlineEvent& k = got.front();
    for (double v : {k.o, k.h, k.l, k.c, k.v, k.q, k.V, k.Q})
      if (!std::isfinite(v)) std::abort();
    (void)k.to_json().dump();
    w.store.on_kline("", k);
    w.store.on_kline_batch("BTCUSDT", got);
  }
  // The same text as the ingest's mapping or list of mappings.
  JsonParseOptions po;
  po.drop_invalid_utf8 = true;
  if (auto j = try_parse_json(text, nullptr, po)) {
    if (j->is_array()) {
      std::vector<Json> items(j->begin(), j->end());
      w.store.on_kline_batch("ETHUSDT", items);
      for (const Json& r : items) {
        CandleRow c;
        try {
          c = dh_detail::convert_row(r.is_object() ? dh_detail::mapping_row_to_array(r, frame::MINUTE_MS) : r);
        } catch (const std::invalid_argument&) {
          continue;
        } catch (const std::out_of_range&) {
          continue;
        }
        for (double v : {c.open, c.high, c.low, c.close, c.volume})
          if (!std::isfinite(v)) std::abort();
      }
    } else {
      w.store.on_kline("", *j);
      w.store.on_kline("SOLUSDT", *j);
    }
  }
  check_store(w.store);
  return 0;
}
