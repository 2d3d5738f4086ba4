#pragma once
// What the entry routine calls, and its own records: what it sent, what it is still looking up,
// and the positions it protects again.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry/entry_work.hpp"
#include "trading/trade_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qb {

class ExchangeSession;
class FuturesClient;
class OperatorNotices;
class PositionBook;
class PositionTracker;
class TradeJournal;
namespace frame {
class Frame;
}

// What the entry routine calls: the shared services, and its peers as functions.
struct EntryExecutorDeps {
  template <class T>
  using Task = boost::asio::awaitable<T>;
  std::function<const Json&()> config;
  std::function<Clock&()> clock;
  std::shared_ptr<spdlog::logger> logger;
  std::function<PositionTracker*()> tracker;  // null: no positions
  ExchangeSession* session = nullptr;
  PositionBook* book = nullptr;
  TradeJournal* journal = nullptr;
  OperatorNotices* notices = nullptr;
  // The plan (client, signal, frame) and the structure stop (symbol, side, entry, stop).
  std::function<Task<PlanOutcome>(std::shared_ptr<FuturesClient>, Json&, const frame::Frame*)> plan;
  std::function<Task<std::pair<double, Json>>(std::string, std::string, double, double)> structure_stop;
  // The planned quantity through the exchange's and the account's caps (the planner's sizing).
  std::function<Task<SizedEntry>(EntrySizing)> size_entry;
  // The open guard: begin (symbol, side, bar, level) -> (accepted, key), end (symbol, key, success).
  std::function<std::pair<bool, std::string>(const std::string&, const std::string&, std::optional<double>,
                                             std::optional<double>)> begin_open;
  std::function<void(const std::string&, const std::string&, bool)> end_open;
  std::function<int64_t()> open_positions_with_inflight;
  // The rejected-signal observer: its due evaluations, and a refused signal to follow.
  std::function<Task<void>(bool)> observe_due;
  std::function<Task<void>(Json)> track_rejected;
  // Entry notices: the refusal (signal, symbol, side, mode), phase one (cid, reused), the fill
  // (order, qty, avg, cid), the open banner (key, order, qty, avg, fill scale, cid) and the chart.
  std::function<Task<void>(const Json&, const std::string&, const std::string&, const std::string&)> notify_refusal;
  std::function<Task<void>(const EntryWork&, const std::string&, bool)> notify_phase_one;
  std::function<Task<void>(const EntryWork&, int64_t, double, double, const std::string&)> notify_filled;
  std::function<Task<void>(const EntryWork&, const std::string&, int64_t, double, double, double, const std::string&)>
      notify_opened;
  std::function<Task<void>(const EntryWork&, std::chrono::system_clock::time_point, double)> draw_entry_chart;
  // Protection: (client, symbol, side, qty, sl, tp, entry cid, sl cid, tp cid, position key).
  std::function<Task<ProtectiveOrderIds>(std::shared_ptr<FuturesClient>, std::string, std::string, std::string,
                                         std::string, std::optional<std::string>, std::string, std::string,
                                         std::string, std::string)> place_protection;
  std::function<Task<void>(std::string)> start_monitor;
  // The close of an unprotected entry (key, cid, what, qty, avg), and the bare reduce-only close.
  std::function<Task<bool>(const EntryWork&, std::string, std::string, std::string, double, double)> close_unprotected;
  std::function<Task<std::optional<int64_t>>(const EntryWork&, double, double*)> emergency_close;
};


// What the exchange shows for an entry whose outcome is unknown (its create answer was lost, or
// the first fill query did not know it): the order found by its client id, else the position
// amount in the entry's direction that no tracked position accounts for.
struct UnknownEntry {
  Json order;              // null when not found
  double exposure = 0.0;   // floored to the step
  double exposure_price = 0.0;
};

// What registration needs of a sent entry.
struct SentEntry {
  int64_t order_id = 0;
  std::string entry_cid, sl_cid, tp_cid;
  int64_t entry_ms = 0;
  double submitted_qty = 0.0;
  double sig_price = 0.0;
};

// An entry of unknown outcome, kept until the exchange tells what became of it.
struct UnresolvedEntry {
  EntryWork w;
  std::shared_ptr<Json> signal;  // w.signal points here
  SentEntry e;
  double since_s = 0.0;        // when its wait gave up
  double last_lookup_s = 0.0;  // its last look-up (0: none yet)
};

// A registered position left without (part of) its protection.
struct UnprotectedPosition {
  std::string symbol, side, entry_cid, what;
  std::optional<std::string> intent_id;
  std::shared_ptr<FuturesClient> client;
  double last_try_s = 0.0;
  int64_t seq = 0;  // replacement client ids sent so far
};

}  // namespace qb
