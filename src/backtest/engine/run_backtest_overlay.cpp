// A run's symbol results combined: the independent sum and the fixed-risk shared-account overlay.
#include "backtest/engine/run_backtest_overlay.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <unistd.h>

namespace qb {

namespace bt_overlay_impl {

// Combines the results of separate symbol backtests in two ways and writes a run's configuration
// snapshot. The summary adds up finished results. The overlay flattens their trades into one list
// sorted by entry and replays it on a single account, closing due trades before each entry so that
// freed margin, risk and new equity decide whether the next trade fits. Refused trades are kept
// with a reason. The snapshot writer stands apart: it fills a temporary file and then claims a
// free name, helped by process-wide name state that concurrent callers share.
struct OverlayTrade {
  std::string symbol;
  int64_t entry = 0, exit = 0;
  double pnl = 0, margin = 0, risk = 0, duration = 0, quantity = 0, entry_price = 0, exit_price = 0;
  std::string side, exit_reason;
};

// A single NaN or infinity would spoil every later sum and make the limit comparisons meaningless,
// so such values count as zero.
double safe(double v) { return std::isfinite(v) ? v : 0.0; }

// The last snapshot name handed out and the suffix after it; the counter names temporary files.
struct SnapshotNames {
  // Guards base and next, which must change together; seq is atomic and is used without the lock.
  std::mutex mu;
  std::string base;
  // Suffix to try next for base; 1 stands for the plain name without a suffix.
  int next = 1;
  std::atomic<unsigned long long> seq{0};
};

// The static is built once, on first use, and shared by all threads of the process.
SnapshotNames& snapshot_names() {
  static SnapshotNames names;
  return names;
}

// Position 10 is the blank between date and time: "2024-03-05 14:07:09" becomes
// "2024-03-05T14:07:09".
std::string iso_naive(int64_t ms) { return frame::format_utc(ms, false).replace(10, 1, "T"); }

// The fields common to accepted and skipped trades; the callers add the closing details or the
// reason.
Json trade_record(const OverlayTrade& t) {
  return Json{{"symbol", t.symbol},
              {"entry_time", iso_naive(t.entry)},
              {"exit_time", iso_naive(t.exit)},
              {"pnl_usd", t.pnl},
              {"margin_used_usd", t.margin},
              {"risk_amount_used_for_qty", t.risk}};
}

}  // namespace bt_overlay_impl
using namespace bt_overlay_impl;

// Parsing and formatting again gives one spelling per moment, the same one the overlay's records
// use.
std::optional<std::string> _parse_trade_ts(const std::string& value) {
  auto t = frame::parse_utc(text::trim(value));
  if (!t) return std::nullopt;
  return iso_naive(*t);
}

// Money and counts add up, but peaks are the largest single symbol's: peak margins of 300 and 500
// give 500, not 800, because the symbols are not placed on a common time line here. No results
// give zeros.
Json _build_independent_summary(const std::vector<BacktestResult>& results) {
  long long trades = 0, open_end = 0, max_conc = 0;
  double pnl = 0, realized = 0, unreal = 0, peak_margin = 0, max_dur = 0;
  for (const auto& r : results) {
    trades += static_cast<long long>(r.trades.size());
    pnl += safe(r.total_pnl_usd);
    realized += safe(r.realized_pnl_usd);
    unreal += safe(r.unrealized_pnl_usd_end);
    open_end += r.open_positions_end;
    peak_margin = std::max(peak_margin, safe(r.peak_margin_usage_usd));
    max_conc = std::max(max_conc, r.max_concurrent_positions);
    max_dur = std::max(max_dur, safe(r.max_trade_duration_minutes));
  }
  return Json{{"mode", "independent"},
              {"symbols_count", static_cast<long long>(results.size())},
              {"total_trades", trades},
              {"total_pnl_usd", pnl},
              {"realized_pnl_usd", realized},
              {"unrealized_pnl_usd_end", unreal},
              {"open_positions_end", open_end},
              {"peak_margin_usage_usd", peak_margin},
              {"max_concurrent_positions", max_conc},
              {"max_trade_duration_minutes", max_dur}};
}

// Trades keep the size, profit and margin of their own symbol's backtest; nothing is rescaled to
// the shared equity. Equity moves only on closing, so the drawdown leaves out losses inside open
// positions.
Json _build_portfolio_overlay_fixed(const std::vector<BacktestResult>& results, double initial_capital,
                                    double leverage_fallback, const std::string& start_date_str, const Json& cfg) {
  // 1. Overlay trades, by entry, exit and symbol.
  std::vector<OverlayTrade> trades;
  for (const auto& r : results)
    for (const auto& t : r.trades) {
      auto en = frame::parse_utc(text::trim(t.entry_time));
      auto ex = frame::parse_utc(text::trim(t.exit_time));
      // Without both times a trade has no place in the replay; it is counted neither as input nor
      // as skipped.
      if (!en || !ex) continue;
      OverlayTrade o;
      o.symbol = r.symbol.empty() ? t.symbol : r.symbol;
      o.entry = *en, o.exit = *ex;
      o.pnl = safe(t.pnl_usd);
      o.quantity = safe(t.quantity), o.entry_price = safe(t.entry_price), o.exit_price = safe(t.exit_price);
      double lev = safe(t.leverage);
      // Leverage comes from the trade, then the fallback, then 1.
      if (lev <= 0) lev = leverage_fallback != 0 ? leverage_fallback : 1.0;
      o.margin = safe(t.margin_used_usd);
      // Missing margin is estimated as notional over leverage: 2 units at 100 with leverage 10
      // need 20. The floor of 1 keeps the estimate from exceeding the notional.
      if (o.margin <= 0 && o.quantity > 0 && o.entry_price > 0)
        o.margin = std::fabs(o.entry_price * o.quantity) / std::max(lev, 1.0);
      o.margin = std::max(o.margin, 0.0);
      o.risk = std::max(safe(t.risk_amount_used_for_qty), 0.0);
      o.duration = safe(t.duration_minutes);
      o.side = t.side, o.exit_reason = t.exit_reason;
      trades.push_back(std::move(o));
    }
  // The order decides who gets the budget first, so it must be repeatable: ties in entry go to the
  // earlier exit, then the symbol, and full ties keep their input order.
  std::stable_sort(trades.begin(), trades.end(), [](const OverlayTrade& a, const OverlayTrade& b) {
    return std::tie(a.entry, a.exit, a.symbol) < std::tie(b.entry, b.exit, b.symbol);
  });

  // 2. Limits and start.
  long long max_open = cfg_get<long long>(cfg, "max_open_orders_global", 999999);
  // Zero means practically unlimited, like an absent setting.
  if (max_open == 0) max_open = 999999;
  double margin_frac = cfg_get<double>(cfg, "risk_management.max_margin_allocation_percent", 1.0);
  // Used as a fraction of equity, so 0.5 is half of it. The negated test also catches NaN, which
  // "<= 0" would let through.
  if (!(margin_frac > 0)) margin_frac = 1.0;
  double risk_frac = cfg_get<double>(cfg, "risk_management.max_total_risk_exposure_percent", 1.0);
  if (!(risk_frac > 0)) risk_frac = 1.0;
  // E is realised equity; U and R are the margin and risk held by the trades in open, and must
  // rise and fall together with that list.
  double E = initial_capital, peak = initial_capital, max_dd = 0, U = 0, R = 0, peak_margin = 0, max_dur = 0;
  long long most_open = 0;
  Json curve = Json::array(), trade_map = Json::array(), skipped = Json::array();
  {
    auto d = frame::parse_utc(text::trim(start_date_str));
    // The curve starts at the beginning of the start day; an unreadable date is passed on as
    // given.
    curve.push_back(Json{{"time", d ? iso_naive(frame::floor_to_day(*d)) : start_date_str},
                         {"equity", initial_capital},
                         {"drawdown_pct", 0.0}});
  }
  std::vector<OverlayTrade> open;
  // Closes open trades one by one in exit order, so the curve and drawdown follow time although
  // open is unsorted. No limit means close them all.
  auto close_due = [&](std::optional<int64_t> until) {
    for (;;) {
      auto it = std::min_element(open.begin(), open.end(), [](const OverlayTrade& a, const OverlayTrade& b) {
        return std::tie(a.exit, a.symbol) < std::tie(b.exit, b.symbol);
      });
      // An exit at the limit itself is due: a trade leaving at 10:00 frees its margin for one
      // entering at 10:00.
      if (it == open.end() || (until && it->exit > *until)) return;
      // Copied because erase invalidates the iterator.
      const OverlayTrade t = *it;
      open.erase(it);
      // Repeated adding and subtracting leaves rounding residue, which must not turn into negative
      // usage.
      U = std::max(0.0, U - t.margin);
      R = std::max(0.0, R - t.risk);
      E += t.pnl;
      // The peak is raised first, so a new high has drawdown 0; a peak of 1100 and equity of 990
      // give 10 percent.
      peak = std::max(peak, E);
      const double dd = peak > 0 ? (peak - E) / peak * 100.0 : 0.0;
      max_dd = std::max(max_dd, dd);
      max_dur = std::max(max_dur, t.duration);
      curve.push_back(Json{{"time", iso_naive(t.exit)}, {"equity", E}, {"drawdown_pct", dd}});
      Json rec = trade_record(t);
      rec["duration_minutes"] = t.duration;
      rec["side"] = t.side;
      rec["exit_reason"] = t.exit_reason;
      trade_map.push_back(std::move(rec));
    }
  };

  // 3. Each trade in order.
  long long accepted = 0;
  for (const auto& t : trades) {
    close_due(t.entry);
    // Read after the closings, since they change E. Equity at or below zero leaves no budget for a
    // trade that needs margin.
    const double margin_budget = std::max(0.0, E) * margin_frac;
    const double risk_budget = std::max(0.0, E) * risk_frac;
    const char* reason = nullptr;
    // The first broken limit is the one reported. The 1e-9 lets an exact fit pass despite
    // rounding: with a budget of 500 and 400 in use, a margin of 100 is accepted. A trade without
    // risk skips the risk test.
    if (static_cast<long long>(open.size()) >= max_open) reason = "max_global_orders";
    else if (U + t.margin > margin_budget + 1e-9) reason = "margin_limit";
    else if (t.risk > 0 && R + t.risk > risk_budget + 1e-9) reason = "risk_budget";
    if (reason) {
      Json rec = trade_record(t);
      rec["reason"] = reason;
      skipped.push_back(std::move(rec));
      continue;
    }
    U += t.margin;
    R += t.risk;
    open.push_back(t);
    ++accepted;
    // Usage grows only on acceptance, so the maxima need sampling only here.
    peak_margin = std::max(peak_margin, U);
    most_open = std::max(most_open, static_cast<long long>(open.size()));
  }
  // 4. The rest.
  close_due(std::nullopt);

  // 5. Totals.
  const double pnl = E - initial_capital;
  // All accepted trades are closed by now, hence realised equals total and nothing is left open.
  // Percentages refer to the initial capital, not to the equity of the moment, and are 0 when it
  // is 0.
  return Json{{"mode", "portfolio_overlay_fixed"},
              {"applied", true},
              {"note", "fixed-risk overlay built from independent symbol backtests"},
              {"basis", "realized_only"},
              {"symbols_count", static_cast<long long>(results.size())},
              {"input_trades_count", static_cast<long long>(trades.size())},
              {"accepted_trades_count", accepted},
              {"skipped_trades_count", static_cast<long long>(skipped.size())},
              {"total_trades", accepted},
              {"equity_end_usd", E},
              {"total_pnl_usd", pnl},
              {"total_pnl_pct", initial_capital != 0 ? pnl / initial_capital * 100.0 : 0.0},
              {"realized_pnl_usd", pnl},
              {"unrealized_pnl_usd_end", 0.0},
              {"open_positions_end", 0},
              {"portfolio_peak_margin_usd", peak_margin},
              {"portfolio_peak_margin_pct", initial_capital != 0 ? peak_margin / initial_capital * 100.0 : 0.0},
              {"portfolio_max_concurrent_positions", most_open},
              {"max_trade_duration_minutes", max_dur},
              {"max_drawdown_pct_realized", max_dd},
              {"realized_equity_curve", curve},
              {"trade_map", trade_map},
              {"skipped_trade_map", skipped}};
}

std::optional<std::string> _write_bt_effective_snapshot(const Json& context, const std::filesystem::path& logs_dir,
                                                        const std::string& start_date, const std::string& end_date,
                                                        const std::vector<std::string>& symbols, int64_t now_ms) {
  namespace fs = std::filesystem;
  try {
    fs::create_directories(logs_dir);
    // The configurations are taken out of the diagnostics because these are written as they are;
    // two of them come back below in sanitised form.
    Json diag = context.is_object() ? context : Json::object();
    for (const char* k : {"run_config", "training_config", "risk_management_node", "effective_strategy_node",
                          "effective_strategy_root"})
      diag.erase(k);
    auto sanitized = [&](const char* key) -> Json {
      // The presence test must come first: reading a missing key of a const object is undefined.
      // Absent and null both give null.
      if (!context.is_object() || !context.contains(key) || context[key].is_null()) return nullptr;
      return get_sanitized_config_snapshot(&context[key], false);
    };
    Json doc = Json::object();
    doc["snapshot_created_at_utc"] = frame::format_utc(now_ms).replace(10, 1, "T");
    doc["symbols"] = symbols;
    doc["start_date"] = start_date;
    doc["end_date"] = end_date;
    doc["diagnostics"] = std::move(diag);
    doc["run_config"] = sanitized("run_config");
    doc["training_config"] = sanitized("training_config");
    // Invalid UTF-8 is replaced instead of throwing, so a bad byte in a text does not lose the
    // snapshot.
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);

    // YYYYmmdd_HHMMSS of the UTC time; a taken name gets _2, _3, ...
    std::string stamp = frame::format_utc(now_ms, false);  // "YYYY-MM-DD HH:MM:SS"
    stamp = stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2) + "_" + stamp.substr(11, 2) +
            stamp.substr(14, 2) + stamp.substr(17, 2);
    const std::string base = "bt_effective_config_" + stamp;
    auto name_of = [&](int n) {
      return logs_dir / (n == 1 ? base + ".json" : base + "_" + std::to_string(n) + ".json");
    };
    // Written once under a name of this writer's own, then published under the first free name.
    bt_overlay_impl::SnapshotNames& names = bt_overlay_impl::snapshot_names();
    // The process id separates processes and the counter separates calls within one. It lies in
    // the target folder because links and renames do not cross file systems.
    const fs::path tmp = logs_dir / (base + ".json." + std::to_string(::getpid()) + "_" +
                                     std::to_string(names.seq.fetch_add(1)) + ".tmp");
    // The x mode fails on an existing file instead of truncating it.
    std::FILE* f = std::fopen(tmp.c_str(), "wx");
    if (!f) throw std::runtime_error("cannot create " + tmp.string());
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at closing, so a full disk can show up here first.
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!wrote || !closed) {
      fs::remove(tmp, ec);
      throw std::runtime_error("write failed: " + tmp.string());
    }
    // Includes the folder, so equal stamps in two folders do not share a suffix.
    const std::string key = (logs_dir / base).string();
    int n = 1;
    {
      // Same-second names are handed out in turn: the search starts after the last one taken,
      // unless that one is gone (a cleared folder starts again at the plain name).
      std::lock_guard lk(names.mu);
      if (names.base == key) n = names.next;
    }
    if (n > 1 && !fs::exists(name_of(n - 1), ec)) n = 1;
    for (; n < 10000; ++n) {
      const fs::path target = name_of(n);
      // A link never replaces: a taken name is kept and the next one tried.
      fs::create_hard_link(tmp, target, ec);
      if (ec == std::errc::file_exists) continue;
      if (ec) {
        std::error_code seen;
        // The link may fail with another error although the name is taken; then the next one is
        // tried.
        if (fs::exists(target, seen)) continue;
        fs::rename(tmp, target, ec);  // no hard links here
        if (ec) {
          fs::remove(tmp, seen);
          throw std::runtime_error("cannot publish " + target.string() + ": " + ec.message());
        }
      } else {
        // After linking, the file has two names; dropping this one leaves the published one.
        fs::remove(tmp, ec);
      }
      {
        std::lock_guard lk(names.mu);
        if (names.base != key) {
          names.base = key;
          names.next = n + 1;
        } else {
          // The lock was free while linking, so another writer may already have moved further; the
          // larger value stays.
          names.next = std::max(names.next, n + 1);
        }
      }
      return target.string();
    }
    fs::remove(tmp, ec);
    throw std::runtime_error("no free snapshot name");
  } catch (const std::exception& e) {
    get_logger("run_backtest")->error("[BT][CFG] failed to write effective config snapshot: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace qb
