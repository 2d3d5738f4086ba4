// The entry's AI trade guard step: ML summary, guard gate, statistics and order-book contexts,
// the guard's verdict copied into the signal and the trade parameters, and the veto.
#include "accounting/symbol_performance.hpp"
#include "ai/gpt_guard.hpp"
#include "ai/gpt_guard_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "trading/ai_decision_texts.hpp"
#include "trading/entry/trade_planner.hpp"
#include "trading/session/exchange_session.hpp"
#include "platform/exchange/futures_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qb {

namespace {

namespace gd = guard_detail;

// Trims and lowercases the text, then maps its aliases to three canonical names: " Hard " becomes
// "corrector" and blank text becomes "advisory". The aliases must be listed in lower case, because
// the comparison comes after lowercasing.
std::string guard_mode_norm(const std::string& raw) {
  std::string s = gd::lower_u(text::trim(raw));
  if (s.empty()) return "advisory";
  for (const char* a : {"advisory", "adv", "советчик", "советник"})
    if (s == a) return "advisory";
  for (const char* a : {"strict", "str", "строгий"})
    if (s == a) return "strict";
  for (const char* a : {"corrector", "corr", "hard", "корректор"})
    if (s == a) return "corrector";
  // An unknown mode is passed on in its trimmed lower-case form rather than replaced by a default,
  // so callers can receive names outside the three above.
  return s;
}

// The first of the signal's fields that is not empty (null or blank text).
const Json& first_set(const Json& sig, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. Zero and false count as set; null and blank text are
  // passed over. The result is a reference, in the normal case into the signal itself, so the
  // signal must outlive it.
  for (const char* k : keys) {
    const Json& v = gd::jget(sig, k);
    if (v.is_null()) continue;
    if (v.is_string() && text::trim(v.get<std::string>()).empty()) continue;
    return v;
  }
  return gd::jget(sig, "");
}

// Brings integers and floats to double so that the ML values compare alike. Text stays text: a
// probability given as "0.62" is not parsed, and _build_ml_info then can't derive a pass from it.
Json as_float_or_same(const Json& v) {
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  return v;
}

// Tells a refused depth limit from other failures by the error text alone. The text is lowercased
// first, so the patterns here must stay lower case. A match makes the order-book fetch try again
// with limit 100.
bool depth_limit_error(const std::string& what) {
  std::string l = text::to_lower(what);
  return l.find("not valid depth limit") != std::string::npos || l.find("invalid depth limit") != std::string::npos ||
         l.find("code=-4021") != std::string::npos;
}

// Both sides must hold at least one row. A one-sided book is treated as a failed answer, which
// costs the fetch one of its attempts.
bool good_depth(const Json& d) {
  return d.is_object() && gd::jget(d, "bids").is_array() && !gd::jget(d, "bids").empty() &&
         gd::jget(d, "asks").is_array() && !gd::jget(d, "asks").empty();
}

}  // namespace

// Counts as taken even when the guard is null, so a deliberate null is not replaced by the
// process-wide guard on first use. Storing the current install count means that just a later
// install can replace that null, and then only with follow_installs true.
void TradePlanner::set_gpt_guard(GPTGuard* guard, bool follow_installs) {
  gpt_guard_ = guard;
  gpt_guard_taken_ = true;
  gpt_guard_follows_installs_ = follow_installs;
  gpt_guard_installs_seen_ = gpt_guard_installs();
}

GPTGuard* TradePlanner::_gpt_guard() {
  // Reads the process-wide guard in two cases: nothing was taken yet, or the held guard is null,
  // installs are followed and the install count has moved since the last look. A non-null guard is
  // kept from then on, whatever is installed later. The count check spares a fresh lookup on each
  // call while no guard exists.
  if (!gpt_guard_taken_ || (!gpt_guard_ && gpt_guard_follows_installs_ && gpt_guard_installs_seen_ != gpt_guard_installs())) {
    gpt_guard_ = GPT_GUARD();
    gpt_guard_taken_ = true;
    gpt_guard_installs_seen_ = gpt_guard_installs();
  }
  return gpt_guard_;
}

// Collects the ML fields under fixed names from their several spellings in the signal. The proba
// and threshold entries must be filled before passed, which may be derived from them.
Json TradePlanner::_build_ml_info(const Json& sig) {
  Json ml = Json::object();
  ml["proba"] = as_float_or_same(first_set(sig, {"ml_proba", "ml_prob", "ml_probability"}));
  ml["threshold"] = as_float_or_same(first_set(sig, {"ml_threshold_used", "ml_thr", "ml_threshold", "ml_thr_used"}));
  // An explicit ml_passed beats the comparison. A boolean is taken as it is, an integer counts as
  // passed when it isn't 0, and another non-null value (text, or a float such as 1.0) is copied
  // unchanged.
  const Json& passed = gd::jget(sig, "ml_passed");
  if (passed.is_boolean()) {
    ml["passed"] = passed.get<bool>();
  } else if (passed.is_number_integer()) {
    ml["passed"] = passed.get<double>() != 0.0;
  } else if (!passed.is_null()) {
    ml["passed"] = passed;
  } else if (ml["proba"].is_number() && ml["threshold"].is_number()) {
    // Equality passes: probability 0.60 against threshold 0.60 gives true, 0.59 gives false. If
    // either value is missing or not numeric, passed stays null, which keeps "unknown" apart from
    // "failed".
    ml["passed"] = ml["proba"].get<double>() >= ml["threshold"].get<double>();
  } else {
    ml["passed"] = nullptr;
  }
  const Json& src = first_set(sig, {"ml_threshold_source", "ml_thr_src", "ml_source", "threshold_source", "ml_threshold_src"});
  ml["source"] = src.is_null() ? Json(nullptr) : Json(gd::jtext(src));
  // Gives an integer, or null when checked_int does not accept the value, so an odd feature count
  // can't fail the whole summary.
  auto whole = [&](std::initializer_list<const char*> keys) -> Json {
    const Json& v = first_set(sig, keys);
    if (auto n = checked_int<long long>(v)) return *n;
    return nullptr;
  };
  ml["features_present"] = whole({"ml_features_present", "ml_feat_present"});
  ml["features_total"] = whole({"ml_features_total", "ml_feat_total"});
  return ml;
}

// Returns null without a manager and an empty object if building the context fails as a whole. The
// inner try blocks keep the two sources apart: a failure of the permission query does not cost the
// statistics, and the reverse.
Json TradePlanner::_build_stats_ctx(const std::string& symbol, const std::string& entry_tf) const {
  SymbolPerformanceManager* symbol_perf_manager = deps_.symbol_perf ? deps_.symbol_perf() : nullptr;
  if (!symbol_perf_manager) return nullptr;
  try {
    Json ctx = Json::object();
    try {
      auto [ok, reason] = symbol_perf_manager->is_symbol_allowed(symbol, entry_tf);
      ctx["symbol_allowed"] = ok;
      ctx["symbol_reason"] = reason;
    } catch (const std::exception&) {
      // A failed permission query is reported as allowed, with "n/a" as the reason, so an error
      // here does not read as a ban on the symbol.
      ctx["symbol_allowed"] = true;
      ctx["symbol_reason"] = "n/a";
    }
    Json perf = Json::object();
    Json gw = nullptr, ga = nullptr;
    try {
      auto all = symbol_perf_manager->get_all_stats();
      // The upper-case symbol is tried first, then the symbol as given. The timeframe must match
      // exactly in both lookups.
      auto it = all.find({text::to_upper(symbol), entry_tf});
      if (it == all.end()) it = all.find({symbol, entry_tf});
      if (it != all.end()) {
        const auto& s = it->second;
        perf = {{"window_trades", s.window_trades}, {"window_pnl", s.window_pnl}, {"total_trades", s.total_trades},
                {"total_pnl", s.total_pnl},         {"win_rate", s.win_rate},     {"expectancy", s.expectancy},
                {"zone", s.zone}};
      }
      // The global figures are averages weighted by trade count over the entries that have trades.
      // With 10 trades at win rate 0.6 and 30 at 0.4 the result is (6 + 12) / 40 = 0.45, not the
      // plain mean 0.5. Without any trades both stay null.
      double trades = 0, wr = 0, ex = 0;
      for (const auto& [key, s] : all) {
        if (s.total_trades <= 0) continue;
        trades += static_cast<double>(s.total_trades);
        wr += s.win_rate * static_cast<double>(s.total_trades);
        ex += s.expectancy * static_cast<double>(s.total_trades);
      }
      if (trades > 0) {
        gw = wr / trades;
        ga = ex / trades;
      }
    } catch (const std::exception&) {
      // Drops a symbol entry that was already filled. The global figures are assigned last, so the
      // fields below then all come out null.
      perf = Json::object();
    }
    ctx["perf"] = perf;
    Json count = nullptr;
    // The total count is used unless it is 0; then the window count stands in for it. Without an
    // entry for the symbol the count stays null.
    if (!perf.empty()) count = perf["total_trades"].get<long long>() != 0 ? perf["total_trades"] : perf["window_trades"];
    ctx["symbol_trades_count"] = count;
    ctx["symbol_winrate"] = perf.empty() ? Json(nullptr) : perf["win_rate"];
    // The _avg_rr fields carry the expectancy, here the symbol's and below the weighted one over
    // all entries.
    ctx["symbol_avg_rr"] = perf.empty() ? Json(nullptr) : perf["expectancy"];
    ctx["global_winrate"] = gw;
    ctx["global_avg_rr"] = ga;
    ctx["losing_streak"] = nullptr;
    // An existing entry for the symbol is enough for has_data even with 0 trades, because its win
    // rate is then a number and not null.
    bool has = (count.is_number() && count.get<double>() != 0) || !ctx["symbol_winrate"].is_null() ||
               !ctx["symbol_avg_rr"].is_null() || !gw.is_null() || !ga.is_null();
    ctx["has_data"] = has;
    return ctx;
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Works on the given depth alone and reads no configuration, so the settings object must hold each
// key used here with the right type; a missing number throws at get. Levels are not sorted: the
// rows must arrive best price first, since row 0 is taken as the best bid or ask.
Json TradePlanner::_orderbook_ctx_from_depth(const Json& depth, const std::string& kind, const std::string& side,
                                             double entry_price, const Json& st) {
  const int top = gd::jget(st, "top_levels").get<int>();
  const int limit = gd::jget(st, "limit").get<int>();
  auto levels = [&](const char* key) {
    std::vector<std::pair<double, double>> out;
    const Json& rows = gd::jget(depth, key);
    if (!rows.is_array()) return out;
    // The limit counts rows read, not rows kept: a malformed row is skipped but still uses up a
    // place. A quantity of 0 is kept, a price of 0 is not.
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < limit; ++i) {
      const Json& r = rows[i];
      if (!r.is_array() || r.size() < 2) continue;
      auto p = gd::finite_of(r[0]);
      auto q = gd::finite_of(r[1]);
      if (!p || !q || *p <= 0 || *q < 0) continue;
      out.emplace_back(*p, *q);
    }
    return out;
  };
  auto bids = levels("bids"), asks = levels("asks");
  Json ctx = Json::object();
  const bool fut = kind == "fut";
  ctx["has_fut_orderbook"] = fut;
  ctx["has_futures_orderbook"] = fut;
  ctx["has_spot_orderbook"] = !fut;
  const bool has_bb = !bids.empty(), has_ba = !asks.empty();
  const double bb = has_bb ? bids[0].first : 0.0;
  const double ba = has_ba ? asks[0].first : 0.0;
  // The entry price stands in for the mid when one side is empty, so bands and walls can still be
  // measured. The spread stays null in that case.
  double mid = has_bb && has_ba ? (bb + ba) / 2.0 : entry_price;
  ctx["best_bid"] = has_bb ? Json(bb) : Json(nullptr);
  ctx["best_ask"] = has_ba ? Json(ba) : Json(nullptr);
  // Basis points of the mid: bid 99.95 and ask 100.05 give 0.10 / 100 * 10000 = 10.
  ctx["spread_bps"] = has_bb && has_ba && mid > 0 ? Json((ba - bb) / mid * 10000.0) : Json(nullptr);
  Json bands = Json::object();
  std::string imb_key;
  // Each band sums the quantity within its distance of the mid. With mid 100, band 10 takes bids
  // from 99.9 up and asks to 100.1. Bands include each other, so a wider one contains the narrower
  // one's quantity.
  for (const Json& b : gd::jget(st, "band_bps")) {
    auto bv = gd::finite_of(b);
    if (!bv || *bv <= 0) continue;
    // The key keeps the whole part only: bands 5 and 5.5 both become "5", and the later one
    // replaces the earlier sums.
    std::string key = std::to_string(static_cast<long long>(*bv));
    double bs = 0, as = 0;
    for (const auto& [p, q] : bids)
      if (p >= mid * (1 - *bv / 10000.0)) bs += q;
    for (const auto& [p, q] : asks)
      if (p <= mid * (1 + *bv / 10000.0)) as += q;
    bands[key] = {{"bid_sum", bs}, {"ask_sum", as}};
    if (imb_key.empty()) imb_key = key;
  }
  // The imbalance comes from the band "10" when there is one, otherwise from the first valid band
  // in the configured order.
  if (bands.contains("10")) imb_key = "10";
  Json imbalance = nullptr;
  if (!imb_key.empty()) {
    double bs = bands[imb_key]["bid_sum"].get<double>(), as = bands[imb_key]["ask_sum"].get<double>();
    // Lies between -1 and 1, positive when bids outweigh asks: sums 30 and 10 give 20 / 40 = 0.5.
    // An empty band on both sides leaves null instead of dividing by zero.
    if (bs + as != 0) imbalance = (bs - as) / (bs + as);
  }
  ctx["imbalance"] = imbalance;
  ctx["top_bid_qty"] = bids.empty() ? Json(nullptr) : Json(bids[0].second);
  ctx["top_ask_qty"] = asks.empty() ? Json(nullptr) : Json(asks[0].second);
  const double wall_mult = gd::jget(st, "wall_mult").get<double>();
  const double max_dist = gd::jget(st, "max_wall_dist_bps").get<double>();
  // A side other than BUY, in any letter case, is treated as selling.
  const bool buying = text::to_upper(side) == "BUY";
  // Finds levels that are large against their own side's median and near the mid. Just the first
  // top_levels rows take part, both in the median and in the search, while the band sums above use
  // all rows up to the limit.
  auto walls_of = [&](const std::vector<std::pair<double, double>>& lv, const char* name) {
    std::vector<double> qs;
    for (int i = 0; i < top && i < static_cast<int>(lv.size()); ++i)
      if (lv[i].second > 0) qs.push_back(lv[i].second);
    Json out = Json::array();
    // Without a positive quantity there is no median, and a mid of 0 would make the distance a
    // division by zero.
    if (qs.empty() || mid <= 0) return out;
    std::sort(qs.begin(), qs.end());
    // For an even count this is the upper of the two middle values. Quantities 1, 2, 3, 20 give 3;
    // with wall_mult 5 a wall needs 15, so only the 20 qualifies.
    double median = qs[qs.size() / 2];
    std::vector<Json> ws;
    for (int i = 0; i < top && i < static_cast<int>(lv.size()); ++i) {
      auto [p, q] = lv[i];
      // Distance in basis points: a level at 100.5 with mid 100 is 50 away and passes a maximum of
      // 80.
      double dist = std::fabs(p - mid) / mid * 10000.0;
      if (q < wall_mult * median || dist > max_dist) continue;
      bool is_ask = std::string(name) == "ask";
      // A wall blocks when it stands in the way of the trade: asks at or above the mid for a buy,
      // bids at or below it for a sell.
      bool blocks = is_ask ? (p >= mid && buying) : (p <= mid && !buying);
      ws.push_back({{"side", name}, {"price", p}, {"qty", q}, {"dist_bps", dist}, {"blocks_direction", blocks}});
    }
    // Nearest first, with the book's order kept on ties. The cut to five below and the single
    // bid_wall and ask_wall rely on this order, so those two are the nearest walls and not the
    // largest.
    std::stable_sort(ws.begin(), ws.end(), [](const Json& a, const Json& b) {
      return a["dist_bps"].get<double>() < b["dist_bps"].get<double>();
    });
    for (std::size_t i = 0; i < ws.size() && i < 5; ++i) out.push_back(ws[i]);
    return out;
  };
  Json bw = walls_of(bids, "bid"), aw = walls_of(asks, "ask");
  ctx["bid_wall"] = bw.empty() ? Json(nullptr) : bw[0];
  ctx["ask_wall"] = aw.empty() ? Json(nullptr) : aw[0];
  ctx["bands"] = bands;
  Json walls = Json::array();
  for (const auto& w : bw) walls.push_back(w);
  for (const auto& w : aw) walls.push_back(w);
  ctx["walls"] = walls;
  ctx["kind"] = kind;
  // Repeats the main figures under the book's prefix, such as fut_best_bid. It must come after the
  // walls are set, or their prefixed copies would be null.
  for (const char* k : {"best_bid", "best_ask", "spread_bps", "imbalance", "top_bid_qty", "top_ask_qty", "bid_wall", "ask_wall"})
    ctx[kind + "_" + k] = ctx[k];
  if (gd::jget(st, "include_levels").get<bool>()) {
    auto rows = [&](const std::vector<std::pair<double, double>>& lv) {
      Json a = Json::array();
      for (int i = 0; i < top && i < static_cast<int>(lv.size()); ++i) a.push_back(Json::array({lv[i].first, lv[i].second}));
      return a;
    };
    ctx[kind + "_bids"] = rows(bids);
    ctx[kind + "_asks"] = rows(asks);
  }
  return ctx;
}

// Accepts either one object or an array, of which the first element is used. An answer of another
// shape ends as an empty object, which the guard step reads as no change and no volume.
boost::asio::awaitable<Json> TradePlanner::_ticker_24h_of(const std::string& symbol, std::shared_ptr<FuturesClient> cl) {
  try {
    const Json params = {{"symbol", symbol}};
    if (!cl || !cl->has_operation("futures_ticker")) co_return Json::object();
    Json t = co_await cl->call("futures_ticker", params);
    if (t.is_array() && !t.empty()) t = t[0];
    if (t.is_object()) co_return t;
  } catch (const boost::system::system_error& e) {
    // A cancelled wait is not a missing ticker, so it is passed on instead of logged. In
    // _ai_trade_guard_step it ends the remaining work through the outer catch.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger->debug("[{}] 24h ticker for the AI guard unavailable: {}", symbol, e.what());
  } catch (const std::exception& e) {
    logger->debug("[{}] 24h ticker for the AI guard unavailable: {}", symbol, e.what());
  }
  co_return Json::object();
}

boost::asio::awaitable<Json> TradePlanner::_build_orderbook_ctx(const std::string& symbol, const std::string& side,
                                                               double entry_price, std::shared_ptr<FuturesClient> cl) {
  const Json& c = cfg();
  // A non-null orderbook.enabled decides alone, and a value that can't be read as a boolean means
  // off. The older-style key include_orderbook_snapshot is asked only when it is absent or null.
  const Json* node = cfg_find(c, "ai_assistant.trade_guard.orderbook.enabled");
  bool enabled = node && !node->is_null() ? json_to_bool(*node).value_or(false)
                                          : cfg_get<bool>(c, "ai_assistant.trade_guard.include_orderbook_snapshot", false);
  bool use_fut = cfg_get<bool>(c, "ai_assistant.trade_guard.include_futures_orderbook", true);
  bool use_spot = cfg_get<bool>(c, "ai_assistant.trade_guard.include_spot_orderbook", false);
  if (!enabled || (!use_fut && !use_spot) || deps_.is_backtest) co_return nullptr;

  const Json* tl = cfg_find(c, "ai_assistant.trade_guard.orderbook.top_levels");
  // An unreadable top_levels falls back to 25, not to max_orderbook_depth; that key is consulted
  // only when top_levels is missing or null.
  long long top = tl && !tl->is_null() ? json_to_int(*tl).value_or(25)
                                       : cfg_get<long long>(c, "ai_assistant.trade_guard.max_orderbook_depth", 25);
  top = std::clamp<long long>(top, 5, 100);
  // The request must cover at least the levels that are shown. With top 25 the default is max(100,
  // 125) = 125, which the list below raises to 500.
  long long limit = cfg_get<long long>(c, "ai_assistant.trade_guard.orderbook.limit", std::max<long long>(100, 5 * top));
  limit = std::clamp<long long>(limit, top, 1000);
  // Rounds up to the next size in the list, which must stay ascending. The clamp to 1000 ensures
  // that a match is found, and rounding up can't push the limit below top.
  for (long long allowed : {5, 10, 20, 50, 100, 500, 1000}) {
    if (limit <= allowed) {
      limit = allowed;
      break;
    }
  }
  Json bands = Json::array({5, 10, 25, 50});
  // A configured array replaces the default bands completely. If it is empty, or holds nothing but
  // nulls and blanks, there are no bands and the imbalance is null.
  if (const Json* b = cfg_find(c, "ai_assistant.trade_guard.orderbook.band_bps"); b && b->is_array()) {
    bands = Json::array();
    for (const Json& x : *b)
      if (!x.is_null() && !(x.is_string() && text::trim(x.get<std::string>()).empty())) bands.push_back(x);
  }
  Json st = {{"top_levels", static_cast<int>(top)},
             {"limit", static_cast<int>(limit)},
             {"include_levels", cfg_get<bool>(c, "ai_assistant.trade_guard.orderbook.include_levels", true)},
             {"wall_mult", cfg_get<double>(c, "ai_assistant.trade_guard.orderbook.wall_mult", 5.0)},
             {"max_wall_dist_bps", cfg_get<double>(c, "ai_assistant.trade_guard.orderbook.max_wall_dist_bps", 80.0)},
             {"band_bps", bands}};

  std::string fut_err, spot_err;
  // Tries up to the given number of times, without a pause, and returns null when no attempt gives
  // a usable book. The coroutine keeps references to op, err and the locals around it, so it must
  // be awaited within the calling expression, as below.
  auto fetch = [&](const std::string& op, int attempts, std::string& err) -> boost::asio::awaitable<Json> {
    for (int a = 0; a < attempts; ++a) {
      Json ans = nullptr;
      auto once = [&](long long lim) -> boost::asio::awaitable<Json> {
        Json params = {{"symbol", symbol}, {"limit", lim}};
        // The given client is preferred; the session's call by name serves when there is no client
        // or it lacks the operation.
        if (cl && cl->has_operation(op)) co_return co_await cl->call(op, params);
        co_return co_await session()._rest_call_by_name(op, params);
      };
      // The second pass, with limit 100, runs only after the chosen limit itself was refused. Any
      // other error, or a refusal of 100, leaves this loop and uses up the attempt.
      for (long long lim : {limit, 100LL}) {
        std::string e;
        try {
          ans = co_await once(lim);
        } catch (const std::exception& ex) {
          e = ex.what();
        }
        if (e.empty()) break;
        err = e;
        ans = nullptr;
        if (!depth_limit_error(e) || lim == 100) break;
      }
      if (good_depth(ans)) co_return ans;
      // Noted only when no earlier error is held, so a concrete failure text is not overwritten.
      // The text also survives a later success: a context with a good book may still carry the
      // error of its first attempt.
      if (!ans.is_null() && err.empty()) err = "empty order book answer";
    }
    co_return nullptr;
  };
  try {
    Json depth = nullptr;
    std::string kind;
    if (use_fut) {
      depth = co_await fetch("futures_order_book", 3, fut_err);
      if (!depth.is_null()) kind = "fut";
    }
    // Spot is a fallback, not an addition: it is fetched when futures are switched off or gave no
    // book. The context therefore describes one book at most.
    if (depth.is_null() && use_spot) {
      depth = co_await fetch("get_order_book", 4, spot_err);
      if (!depth.is_null()) kind = "spot";
    }
    auto err_json = [](const std::string& e) { return e.empty() ? Json(nullptr) : Json(e); };
    // Unlike the null for a snapshot that is switched off, this object says that a book was wanted
    // and not obtained, with the last errors of both sources.
    if (depth.is_null()) {
      co_return Json{{"has_fut_orderbook", false}, {"has_futures_orderbook", false}, {"has_spot_orderbook", false},
                     {"spot_err", err_json(spot_err)},  {"fut_err", err_json(fut_err)},        {"kind", nullptr}};
    }
    Json ctx = _orderbook_ctx_from_depth(depth, kind, side, entry_price, st);
    ctx["spot_err"] = err_json(spot_err);
    ctx["fut_err"] = err_json(fut_err);
    co_return ctx;
  } catch (const std::exception& e) {
    // Reached when building the context throws, for example on a setting of the wrong type. The
    // exception's text goes into fut_err only if that holds no fetch error yet.
    co_return Json{{"has_fut_orderbook", false},
                   {"has_futures_orderbook", false},
                   {"has_spot_orderbook", false},
                   {"spot_err", spot_err.empty() ? Json(nullptr) : Json(spot_err)},
                   {"fut_err", fut_err.empty() ? Json(e.what()) : Json(fut_err)}};
  }
}

// The plan is taken by value, so the references handed to the awaited helpers stay valid while
// this coroutine is suspended. Results go only into the outcome: changes for the signal are
// gathered in signal_updates, and the plan's own signal is just read.
boost::asio::awaitable<AIGuardOutcome> TradePlanner::_ai_trade_guard_step(AIGuardPlan plan) {
  AIGuardOutcome out;
  static const char* const kAiKeys[] = {"ai_decision", "ai_comment", "ai_reason", "ai_mode", "ai_model", "ai_called",
                                        "ai_skip_reason", "ai_effective", "ai_confidence", "ai_reasons",
                                        "ai_recommendations", "ai_reason_code", "ai_raw_json", "ai_provider_score_line",
                                        "ai_provider_votes", "ai_contexts", "ai_final_decision", "ai_aggregator"};
  // Sets each key to null up front, so a reader of the outcome finds the full set even when the
  // guard isn't asked or the step fails midway.
  for (const char* k : kAiKeys) out.ai_fields[k] = nullptr;
  // 1. ML summary, always.
  try {
    out.ml_info = _build_ml_info(plan.signal);
    // A threshold is handed back only when the signal has no ml_thr of its own and the value found
    // under another name is a finite number.
    if (gd::jget(plan.signal, "ml_thr").is_null()) out.ml_thr = gd::finite_of(out.ml_info["threshold"]);
  } catch (const std::exception&) {
  }
  try {
    // 2. Gate.
    const Json& c = cfg();
    GPTGuard* guard = _gpt_guard();
    // Live entries may ask; a backtest may only in the mode mirror_live_if_available with a guard
    // present. The other modes, unknown ones included, just log why the guard is skipped.
    bool may_ask = !plan.is_backtest;
    if (plan.is_backtest) {
      std::string bt_mode = gd::lower_u(text::trim(cfg_get<std::string>(c, "backtest_settings.trade_guard_mode", "off")));
      if (bt_mode == "mirror_live_if_available" && guard) {
        may_ask = true;
      } else if (bt_mode == "mirror_live_if_available") {
        QB_LOG_INFO(logger, "[BT][AI_GUARD] mirror_live_if_available requested, but GPT_GUARD is unavailable; skip");
      } else if (bt_mode == "cached") {
        QB_LOG_INFO(logger, "[BT][AI_GUARD] cached mode requested, deterministic cached path is not configured; skip");
      } else {
        QB_LOG_INFO(logger, "[BT][AI_GUARD] skipped in backtest by config (trade_guard_mode={})",
                    bt_mode.empty() ? "off" : bt_mode);
      }
    }
    const Json* mr = cfg_find(c, "ai_assistant.trade_guard.min_rr");
    double min_rr = mr && !mr->is_null() ? json_to_double(*mr).value_or(1.5) : 1.5;
    // Since force_call is on by default, min_rr matters only once it is switched off: then a plan
    // with rr 1.2 against the default 1.5 is not sent to the guard.
    bool ask = cfg_get<bool>(c, "ai_assistant.enabled", false) &&
               cfg_get<bool>(c, "ai_assistant.trade_guard.enabled", false) && may_ask && guard &&
               (cfg_get<bool>(c, "ai_assistant.trade_guard.force_call", true) || plan.rr >= min_rr);
    // The outcome leaves here with the ML summary, null AI fields, asked false and no guard
    // answer.
    if (!ask) co_return out;
    out.asked = true;

    // 3. Contexts.
    Json filters = gd::jget(plan.signal, "filters_snapshot");
    if (filters.is_null()) filters = gd::jget(plan.signal, "filter_snapshot");
    if (filters.is_null()) filters = Json::object();
    Json extra = {{"entry_tf", plan.entry_tf},         {"stop_tf", plan.stop_tf},
                  {"position_size_usd", plan.position_size_usd}, {"leverage", plan.leverage},
                  {"margin_used", plan.margin_used},   {"is_backtest", plan.is_backtest},
                  {"tp_mode_used", plan.tp_mode_used}, {"sl_reason", plan.sl_reason}};
    // The names the guard's trade setup reads: the notional, the loss at the stop as a share of
    // it, and the symbol's 24-hour change and quote volume (live only).
    extra["position_notional"] = plan.position_size_usd;
    // In percent of the notional and independent of leverage: a loss of 20 on a position of 1000
    // gives 2.0. Null if either amount is not positive, which also avoids the division by zero.
    extra["risk_pct"] = plan.position_size_usd > 0 && plan.risk_usd > 0
                            ? Json(plan.risk_usd / plan.position_size_usd * 100.0)
                            : Json(nullptr);
    extra["ch24_pct"] = nullptr;
    extra["vol24_quote"] = nullptr;
    if (!plan.is_backtest && plan.client) {
      const Json t = co_await _ticker_24h_of(plan.symbol, plan.client);
      // The two ticker figures are taken separately, so an unusable change still lets the volume
      // through.
      if (auto ch = gd::finite_of(gd::jget(t, "priceChangePercent"))) extra["ch24_pct"] = *ch;
      if (auto qv = gd::finite_of(gd::jget(t, "quoteVolume"))) extra["vol24_quote"] = *qv;
    }
    out.stats_ctx = _build_stats_ctx(plan.symbol, plan.entry_tf);
    // A backtest gets no order book (the live book says nothing about a simulated bar).
    if (!plan.is_backtest)
      out.orderbook_ctx = co_await _build_orderbook_ctx(plan.symbol, plan.side, plan.entry_price, plan.client);

    // 9. The guard's verdict.
    TradeGuardRequest req;
    req.symbol = plan.symbol;
    req.side = plan.side;
    req.entry_price = plan.entry_price;
    req.sl_price = plan.sl_price;
    req.tp_price = plan.tp_price;
    req.rr = plan.rr;
    req.rr_net = plan.rr_net;
    req.filters_snapshot = filters;
    req.ml_info = out.ml_info;
    req.extra = extra;
    req.stats_ctx = out.stats_ctx;
    req.orderbook_ctx = out.orderbook_ctx;
    // Timing starts after the contexts are built, so waited leaves out the ticker and depth
    // requests. It does include the switch to the guard's executor.
    const auto started = clock().monotonic();
    AIDecision decision;
    if (guard_executor_) {
      // The request is moved into the coroutine that runs on the guard's executor, so that no
      // reference to this frame crosses over. The guard itself goes as a plain pointer and must
      // outlive the call. In both branches req is spent afterwards.
      auto ask = [guard, req = std::move(req)]() mutable -> boost::asio::awaitable<AIDecision> {
        co_return co_await guard->trade_guard_decide(std::move(req));
      };
      // use_awaitable brings the result, or the guard's exception, back to this coroutine on its
      // own executor, so the code after it needs no locking against the guard's side.
      auto op = boost::asio::co_spawn(*guard_executor_, std::move(ask), boost::asio::use_awaitable);
      decision = co_await std::move(op);
    } else {
      decision = co_await guard->trade_guard_decide(std::move(req));
    }
    out.waited = clock().monotonic() - started;
    // This only marks the delay; the verdict is still read and can still veto.
    out.late = out.waited >= kAIGuardLateAfter;
    Json v = decision.to_json();

    // 10. AI fields, each read on its own.
    Json& f = out.ai_fields;
    auto lower_text = [](const Json& x) { return x.is_null() ? Json(nullptr) : Json(gd::lower_of(x)); };
    auto trimmed = [](const Json& x) -> Json {
      if (x.is_null()) return nullptr;
      std::string t = text::trim(gd::jtext(x));
      return t.empty() ? Json(nullptr) : Json(t);
    };
    // Contains the failure of one field: an unexpected type sets that key to null and the others
    // are still read. Without it, one bad field would end the step in the outer catch and lose the
    // veto.
    auto read = [&](const char* key, auto fn) {
      try {
        f[key] = fn();
      } catch (const std::exception&) {
        f[key] = nullptr;
      }
    };
    read("ai_decision", [&] { return lower_text(v["ai_decision"].is_null() ? v["decision"] : v["ai_decision"]); });
    read("ai_effective", [&] { return lower_text(v["effective_decision"].is_null() ? v["effective"] : v["effective_decision"]); });
    read("ai_comment", [&] { return trimmed(v["comment"]); });
    // A reason for skipping beats the general reason, so ai_reason and ai_skip_reason are equal
    // when the guard was skipped with a text.
    read("ai_reason", [&] { Json r = trimmed(v["skip_reason"]); return r.is_null() ? trimmed(v["reason"]) : r; });
    read("ai_mode", [&] {
      std::string m = text::trim(gd::jtext(v["mode"]));
      // The mode named in the answer wins, then trade_guard.mode, then the assistant's general
      // mode, and last "advisory".
      if (m.empty()) m = cfg_get<std::string>(c, "ai_assistant.trade_guard.mode", cfg_get<std::string>(c, "ai_assistant.mode", "advisory"));
      return Json(guard_mode_norm(m));
    });
    read("ai_model", [&] { return v["model"]; });
    read("ai_called", [&] { return Json(v["called"].is_boolean() && v["called"].get<bool>()); });
    read("ai_skip_reason", [&] { return trimmed(v["skip_reason"]); });
    read("ai_confidence", [&] {
      // The first finite number wins, in the order top level, parsed, raw_json. A confidence of 0
      // counts as found.
      for (const Json* x : std::initializer_list<const Json*>{&v["confidence"], &gd::jget(v["parsed"], "confidence"), &gd::jget(v["raw_json"], "confidence")})
        if (auto d = gd::finite_of(*x)) return Json(*d);
      return Json(nullptr);
    });
    read("ai_reasons", [&] {
      // Any array in the decision is used, even an empty one; raw_json is consulted only when
      // there is no array.
      if (v["reasons"].is_array()) return v["reasons"];
      const Json& r = gd::jget(v["raw_json"], "reasons");
      return r.is_array() ? r : Json(nullptr);
    });
    read("ai_recommendations", [&] {
      if (v["recommendations"].is_array()) return v["recommendations"];
      const Json& r = gd::jget(v["raw_json"], "recommendations");
      return r.is_array() ? r : Json(nullptr);
    });
    read("ai_reason_code", [&] {
      Json r = trimmed(v["reason_code"]);
      return r.is_null() ? trimmed(gd::jget(v["parsed"], "reason_code")) : r;
    });
    read("ai_raw_json", [&] { return v["raw_json"].is_object() ? v["raw_json"] : Json(nullptr); });
    read("ai_provider_score_line", [&] { return trimmed(gd::jget(v, "provider_score_line")); });
    read("ai_provider_votes", [&] {
      const Json& pv = gd::jget(v, "provider_votes");
      return pv.is_array() ? pv : Json(nullptr);
    });
    read("ai_contexts", [&] { return gd::jget(v, "contexts"); });
    read("ai_final_decision", [&] {
      const Json& fd = gd::jget(v, "final_decision");
      if (fd.is_object()) {
        // For an object the first key with usable text gives the decision, so the order matters:
        // "action" is read only if "decision" yields nothing. A value that isn't an object is
        // taken as the text itself.
        for (const char* k : {"decision", "action", "result", "verdict", "final_decision"}) {
          std::string t = gd::lower_of(gd::jget(fd, k));
          if (!t.empty() && !gd::jget(fd, k).is_null()) return Json(t);
        }
        return Json(nullptr);
      }
      std::string t = gd::lower_of(fd);
      return t.empty() ? Json(nullptr) : Json(t);
    });
    read("ai_aggregator", [&] {
      const Json& ag = gd::jget(v, "aggregator");
      if (ag.is_object()) {
        // Condenses an object into a short line of at most two parts, the first non-blank key of
        // each group. With policy "vote", mode "fast" and a winner it reads "vote, provider=" and
        // the winner's label; the mode is left out.
        std::vector<std::string> parts;
        for (const char* k : {"policy", "mode", "strategy"}) {
          std::string t = text::trim(gd::jtext(gd::jget(ag, k)));
          if (!t.empty()) {
            parts.push_back(t);
            break;
          }
        }
        for (const char* k : {"selected_provider", "provider", "winner", "source"}) {
          std::string t = text::trim(gd::jtext(gd::jget(ag, k)));
          if (!t.empty()) {
            parts.push_back("provider=" + ai_decision_texts::_ai_provider_label(t));
            break;
          }
        }
        std::string s;
        for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
        return s.empty() ? Json(nullptr) : Json(s);
      }
      std::string t = text::trim(gd::jtext(ag));
      return t.empty() ? Json(nullptr) : Json(t);
    });

    // The signal takes the first group always, the rest only when present.
    Json& sig = out.signal_updates;
    for (const char* k : {"ai_decision", "ai_effective", "ai_comment", "ai_reason", "ai_mode", "ai_model", "ai_called",
                          "ai_skip_reason", "ai_confidence", "ai_reasons", "ai_raw_json"})
      sig[k] = f[k];
    for (const char* k : {"ai_provider_score_line", "ai_provider_votes", "ai_contexts", "ai_final_decision",
                          "ai_aggregator", "ai_recommendations", "ai_reason_code"})
      if (!f[k].is_null()) sig[k] = f[k];
    // An order-book context that only reports failed fetches is an object too and is copied; a
    // null one, from a switched-off snapshot or a backtest, is not.
    if (out.orderbook_ctx.is_object()) sig["orderbook_ctx"] = out.orderbook_ctx;
    if (out.stats_ctx.is_object()) sig["stats_ctx"] = out.stats_ctx;
    std::string tg = text::trim(gd::jtext(gd::jget(v, "telegram_text")));
    if (!tg.empty()) {
      // The guard's own rejection text travels with its parse mode. Both are set whenever the text
      // is not blank, whether or not the verdict is a veto.
      sig["tg_reject_text"] = tg;
      sig["tg_reject_parse_mode"] = "Markdown";
    }
    // 11. Veto.
    if (f["ai_effective"] == "reject") {
      sig["tp_price"] = plan.tp_price;
      out.veto = true;
    }
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(logger, "[AI_TRADE_GUARD] guard step failed for {}: {}", plan.symbol, e.what());
    // Takes back a veto that may already have been set, so a failed step can't refuse the trade.
    // The AI fields and signal updates gathered so far stay in the outcome.
    out.veto = false;
  }
  co_return out;
}

}  // namespace qb
